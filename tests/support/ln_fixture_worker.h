// An in-memory node worker that owns channels, for tests of the channel
// flows: no wallet and no network.  Channels are handed in (for example the
// two sides of make_channel_pair, one to each node's worker); preimages and
// payment records live in memory; the height, a stale tip and the fee rate
// are settable; broadcasts, force closes, saves and payment outcomes are
// recorded.
//
//   LnNodeHarness h;
//   auto& a = h.add_node(LnNodeOptions().listening().with_worker(FixtureWorker::factory()));
//   auto& w = FixtureWorker::of(a);          // the node's FixtureWorker
//   w.add_channel(chan);                     // the channel is now a's
//
// The fixture runs no reestablish flow: when a peer's init completes, that
// peer's channels become GOOD (mark_channels_good_on_init, on by default);
// when the peer closes they become DISCONNECTED, as with the wallet's node.
//
// Everything but the constructor runs on the event loop; the recorded lists
// may be read from the test thread once the loop is idle (through
// LnNodeHarness::on_loop).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bip32.h"
#include "core/crypto.h"
#include "core/simple_config.h"
#include "lightning/lnpeer_worker.h"
#include "lightning/lnworker.h"

namespace vantorel {
class Event;
}

namespace vantorel::test_support {

struct LnTestNode;

class FixtureWorker : public ln::LNWorker, public ln::LNPeerWorker {
 public:
  FixtureWorker(const BIP32Node& root, SimpleConfig& config, ln::LnFeatures features = ln::LNWorker::default_features());
  ~FixtureWorker() override;

  // For LnNodeOptions::with_worker; `setup` runs on the new worker.
  static std::function<std::unique_ptr<ln::LNWorker>(const BIP32Node&, SimpleConfig&)> factory(
      std::function<void(FixtureWorker&)> setup = {});
  // The node's worker as a FixtureWorker (std::logic_error for another).
  static FixtureWorker& of(LnTestNode& node);

  std::string class_name() const override { return "FixtureWorker"; }

  // ---- Channels
  // Takes the channel (its worker becomes this one).
  void add_channel(std::shared_ptr<ln::Channel> chan);
  std::shared_ptr<ln::Channel> channel(ByteSpan channel_id) const;
  std::vector<std::shared_ptr<ln::Channel>> all_channels() const;
  // The connected peer of that node id, or null.
  std::shared_ptr<ln::Peer> peer(ByteSpan node_id) const;
  bool mark_channels_good_on_init = true;

  // ---- Payments
  void add_payment(ByteSpan payment_hash, std::optional<std::int64_t> amount_sat, ln::Direction direction,
                   int status);
  void add_preimage(ByteSpan preimage);  // under its hash
  struct Failed {
    Bytes payment_hash;
    std::optional<Bytes> error_bytes;
    std::shared_ptr<const ln::OnionRoutingFailureMessage> failure_message;
  };
  std::vector<Bytes> sent_payments;      // payment_sent, in order
  std::vector<Bytes> received_payments;  // payment_received
  std::vector<Failed> failed_payments;   // payment_failed

  // ---- Chain and fees
  std::int64_t height = 1000;
  bool tip_stale = false;
  std::int64_t feerate_per_kw = 2500;

  // ---- Records
  std::vector<Transaction> broadcasts;  // add_and_broadcast
  std::vector<Bytes> force_closed;      // channel ids of try_force_closing / schedule_force_close
  int saves = 0;                        // save_channel and save_db
  int state_changes = 0;                // channel_state_changed
  // Called in get_channel_by_short_id, before the lookup (tests break a
  // connection at that moment).
  std::function<void(const ln::ShortChannelID&)> on_channel_lookup;

  // ---- LNWorker
  std::map<Bytes, std::shared_ptr<ln::Channel>> channels_for_peer(ByteSpan node_id) const override;
  void peer_closed(ln::Peer& peer) override;
  void on_peer_successfully_established(ln::Peer& peer) override;
  ln::LNPeerWorker* peer_worker() override { return this; }
  void save_channel(ln::Channel& chan) override;

  // ---- LNChannelWorker
  std::string diagnostic_name() const override { return class_name(); }
  SimpleConfig& config() const override { return ln::LNWorker::config(); }
  Bytes node_pubkey() const override;
  Bytes sign_with_node_key(ByteSpan msg_hash) const override;
  std::optional<Bytes> get_preimage(ByteSpan payment_hash) const override;
  void save_preimage(ByteSpan payment_hash, ByteSpan preimage) override;
  std::optional<int> get_payment_status(ByteSpan payment_hash) const override;
  void payment_sent(ln::Channel& chan, ByteSpan payment_hash) override;
  void payment_received(ln::Channel& chan, ByteSpan payment_hash) override;
  void payment_failed(ln::Channel& chan, ByteSpan payment_hash, const std::optional<Bytes>& error_bytes,
                      const std::shared_ptr<const ln::OnionRoutingFailureMessage>& failure_message) override;
  void channel_state_changed(ln::AbstractChannel& chan) override;
  bool remove_channel(ByteSpan channel_id) override;
  std::shared_ptr<ln::AbstractChannel> channel_by_txo(const std::string& outpoint) const override;
  void on_channel_update(ln::AbstractChannel& chan) override;
  void save_db() override;
  void schedule_force_close(ByteSpan channel_id) override;
  std::shared_ptr<Transaction> get_watched_transaction(const std::string& txid) const override;
  std::optional<std::string> wallet_spender_of(const std::string& outpoint) const override;
  TxMinedInfo wallet_tx_height(const std::string& txid) const override;
  bool is_wallet_address(const std::string& address) const override;
  void set_wallet_label(const std::string& txid, const std::string& label) override;
  bool add_future_tx(const Transaction& tx, int num_blocks) override;
  void remove_wallet_tx(const std::string&) override {}
  void wallet_updated() override;

  // ---- LNPeerWorker
  std::int64_t current_feerate_per_kw() const override { return feerate_per_kw; }
  std::string sweep_address() const override { return sweep_address_; }
  Bytes new_static_remotekey() override;
  void sign_funding_transaction(PartialTransaction& tx, const std::optional<std::string>& password) override;
  bool is_change_address(const std::string& address) const override;
  void set_address_reserved(const std::string& address, bool reserved) override;
  void add_new_channel(std::shared_ptr<ln::Channel> chan, const PartialTransaction* funding_tx) override;
  std::shared_ptr<ln::Channel> get_channel_by_short_id(const ln::ShortChannelID& scid) const override;
  void try_force_closing(ByteSpan channel_id) override;
  Awaitable<void> add_and_broadcast(Transaction tx) override;
  std::optional<ln::PaymentInfo> get_payment_info(ByteSpan payment_hash) const override;
  Event& enable_htlc_settle() override;
  std::int64_t local_height() const override { return height; }
  bool is_tip_stale() const override { return tip_stale; }

  // The sweep address new channels get (a regtest P2WPKH address of a key
  // derived from the node key by default).
  void set_sweep_address(std::string address) { sweep_address_ = std::move(address); }
  std::map<std::string, bool> reserved_addresses;

  // Called on every save_channel and save_db, after the count (for example
  // to write a wallet database that holds the channel records to its file,
  // as a wallet's node does).
  std::function<void()> on_save;

 private:
  std::map<Bytes, std::shared_ptr<ln::Channel>> channels_;
  std::map<Bytes, Bytes> preimages_;
  std::map<Bytes, ln::PaymentInfo> payments_;
  std::unique_ptr<Event> settle_;
  std::string sweep_address_;
};

}  // namespace vantorel::test_support
