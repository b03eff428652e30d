// A Lightning node over a real wallet for tests: what the wallet's own
// Lightning node does for its channels, over a wallet file and a real
// network (litecoind -regtest through the test wallet server).  The channel
// table lives in the wallet file's "channels" (one record per channel, the
// Channel built over it), payment records and preimages in
// "lightning_payments" and "lightning_preimages"; the chain watcher runs
// over the wallet's network, and a reestablish loop reconnects channel
// peers every second.  A node is rebuilt from its wallet file alone.
//
//   RegtestWatchHarness chain;                   // litecoind, server, network
//   LnNodeHarness h(get_event_loop());           // the network's loop
//   TempDir files;
//   auto& a = h.add_node(LnNodeOptions().listening().with_worker(
//       TestLNWallet::factory((files / "a").string(), chain.network())));
//   auto& wallet = dynamic_cast<TestLNWallet&>(*a.worker);
//   auto [chan, tx] = wallet.open_channel(b.connect_string(), 300000, 0);
//
// The node's key is the wallet's Lightning key ("lightning_privkey2"), so a
// node rebuilt from the same file has the same node id.  Blocking calls
// (open_channel, stop) are for the test thread, never the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asyncio.h"
#include "core/psbt.h"
#include "lightning/lnpeer.h"  // PeerTimings
#include "lightning/lnpeer_worker.h"
#include "lightning/lnworker.h"

namespace vantorel {
class Abstract_Wallet;
class Network;
class SimpleConfig;
}  // namespace vantorel

namespace vantorel::ln {
class LNWalletWatcher;
}

namespace vantorel::test_support {

class TestLNWallet : public ln::LNWorker, public ln::LNPeerWorker {
 public:
  // Opens the p2wpkh wallet file at `path`, creating it (unencrypted, a
  // fresh seed) when there is none; the Lightning records are read typed.
  static std::shared_ptr<Abstract_Wallet> open_wallet_file(const std::string& path, SimpleConfig& config);
  // The node over the wallet of `wallet_path` on `network`, for
  // LnNodeOptions::with_worker (the harness's root key is not used: the
  // wallet's Lightning key is).  The harness must run on the network's
  // loop (LnNodeHarness(network loop)).
  static std::function<std::unique_ptr<ln::LNWorker>(const BIP32Node&, SimpleConfig&)> factory(
      std::string wallet_path, Network& network);

  // Loads the channels of the wallet file.  The wallet goes online on
  // `network` at start.
  TestLNWallet(std::shared_ptr<Abstract_Wallet> wallet, Network& network);
  ~TestLNWallet() override;

  std::string class_name() const override { return "TestLNWallet"; }
  std::string diagnostic_name() const override;
  Abstract_Wallet& wallet() const { return *wallet_; }
  std::shared_ptr<Abstract_Wallet> wallet_ptr() const { return wallet_; }
  Network& wallet_network() const { return *net_; }
  // The wallet file's path.
  std::string wallet_path() const;

  // ---- Lifecycle
  // The base worker's start, then the wallet online, the chain watcher
  // over every channel and the reestablish loop.
  void start_with(EventLoop& loop, SimpleConfig& config, std::shared_ptr<ln::ChannelDB> channel_db) override;
  // Ends the peers and tasks, stops the watcher and the wallet, and writes
  // the wallet file.  Idempotent; not on the loop.
  void stop() override;

  // ---- Channels (any thread)
  std::map<Bytes, std::shared_ptr<ln::Channel>> channels() const;
  std::shared_ptr<ln::Channel> get_channel_by_id(ByteSpan channel_id) const;
  // Opens a channel to the node of `connect_str` ("<node id>@host:port"),
  // funded from the wallet: the funding transaction goes into the wallet
  // and is broadcast.  Blocks the calling thread (not the loop) at most
  // `timeout_s`; raises the flow's error.
  std::pair<std::shared_ptr<ln::Channel>, PartialTransaction> open_channel(const std::string& connect_str,
                                                                          std::int64_t funding_sat,
                                                                          std::int64_t push_sat,
                                                                          double timeout_s = 30);
  Awaitable<std::pair<std::shared_ptr<ln::Channel>, PartialTransaction>> open_channel_async(
      std::string connect_str, PartialTransaction funding_tx, std::int64_t funding_sat, std::int64_t push_sat);
  // The unsigned funding transaction: `funding_sat` to the placeholder
  // address from the wallet's coins, replace-by-fee off.
  PartialTransaction mktx_for_open_channel(std::int64_t funding_sat);
  // One pass of the reestablish loop.
  void reestablish_peers_and_channels_once();

  // ---- Payment records (for tests of the HTLC flows)
  void add_payment(ByteSpan payment_hash, std::optional<std::int64_t> amount_sat, ln::Direction direction,
                   int status);
  void set_payment_status(ByteSpan payment_hash, int status);

  // The fee rate new channels propose (45000 unless set).
  void set_feerate(std::int64_t feerate) { feerate_ = feerate; }

  // ---- Test controls (set on the loop, or before the start)
  // Timings given to every peer once its init arrives.
  void set_peer_timings(const ln::PeerTimings& timings) { peer_timings_ = timings; }
  // The reestablish loop's pause; `without_retry_delay` dials a channel
  // peer on every pass instead of after the worker's growing retry delays.
  void set_reestablish_interval(double seconds, bool without_retry_delay) {
    reestablish_interval_ = seconds;
    reconnect_without_delay_ = without_retry_delay;
  }
  // While paused the reestablish loop dials no channel peer.
  void pause_reconnecting(bool paused) { reconnect_paused_ = paused; }
  // Called with each peer's message_hook calls (from init on).
  std::function<void(ln::Peer& peer, std::string_view name, bool sent)> message_hook;
  // What a killed process leaves: copies the wallet file as it is on disk
  // now to `copy_path`, then the node goes silent (every connection
  // closed, new ones dropped at init, no reconnection, no payment events
  // recorded) until it is stopped.  On the loop.
  void simulate_crash(const std::string& copy_path);
  bool crashed() const { return crashed_; }
  // Copies the wallet file as it is on disk now (an atomic rename writes
  // it, so the copy is a whole file).
  void copy_wallet_file(const std::string& copy_path) const;

  // Payment outcomes as the channels report them, in order (none after a
  // simulated crash).
  struct PaymentEvent {
    enum Kind { Sent, Received, Failed };
    Bytes payment_hash;
    Kind kind = Sent;
    std::optional<Bytes> error_bytes;
    std::shared_ptr<const ln::OnionRoutingFailureMessage> failure_message;
  };
  std::vector<PaymentEvent> payment_events() const;

  // ---- LNWorker
  std::map<Bytes, std::shared_ptr<ln::Channel>> channels_for_peer(ByteSpan node_id) const override;
  void peer_closed(ln::Peer& peer) override;
  void on_peer_successfully_established(ln::Peer& peer) override;
  ln::LNPeerWorker* peer_worker() override { return this; }
  // LightningError "Tried to save channel with next_point == current_point,
  // this should not happen"; else writes the wallet file and fires
  // "channel".
  void save_channel(ln::Channel& chan) override;

  // ---- LNChannelWorker
  const SimpleConfig& config() const override;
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
  void wallet_updated() override;

  // ---- LNPeerWorker
  std::int64_t current_feerate_per_kw() const override { return feerate_; }
  std::string sweep_address() const override { return sweep_address_; }
  Bytes new_static_remotekey() override;
  void sign_funding_transaction(PartialTransaction& tx, const std::optional<std::string>& password) override;
  bool is_change_address(const std::string& address) const override;
  void set_address_reserved(const std::string& address, bool reserved) override;
  void add_new_channel(std::shared_ptr<ln::Channel> chan) override;
  std::shared_ptr<ln::Channel> get_channel_by_short_id(const ln::ShortChannelID& scid) const override;
  void try_force_closing(ByteSpan channel_id) override;
  Awaitable<void> add_and_broadcast(Transaction tx) override;
  std::optional<ln::PaymentInfo> get_payment_info(ByteSpan payment_hash) const override;
  Event& enable_htlc_settle() override { return htlc_settle_; }
  std::int64_t local_height() const override;
  bool is_tip_stale() const override;
  void notify_channel(ln::Channel& chan) override;

 private:
  std::shared_ptr<ln::Channel> find_channel(ByteSpan channel_id) const;
  void fire_channel(const std::shared_ptr<ln::Channel>& chan);
  void watch_channel(const ln::Channel& chan);
  void connect_to_channel_peer(const ln::Channel& chan);
  Awaitable<void> reestablish_loop();
  Awaitable<void> broadcast_logged(Transaction tx, std::string what);

  std::shared_ptr<Abstract_Wallet> wallet_;
  Network* net_;
  std::string sweep_address_;
  std::int64_t feerate_ = 45000;
  std::map<Bytes, std::shared_ptr<ln::Channel>> channels_;  // under lock()
  std::shared_ptr<ln::LNWalletWatcher> watcher_;
  Event htlc_settle_;
  bool wallet_started_ = false;
  bool stopped_here_ = false;
  std::optional<ln::PeerTimings> peer_timings_;
  double reestablish_interval_ = 1;
  bool reconnect_without_delay_ = false;
  bool crashed_ = false;
  bool reconnect_paused_ = false;
  std::vector<PaymentEvent> payment_events_;  // under lock()
  void record_payment_event(PaymentEvent event);
};

}  // namespace vantorel::test_support
