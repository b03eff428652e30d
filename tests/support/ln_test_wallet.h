// The wallet's own Lightning node (LNWallet) over a wallet file, as a test
// node of LnNodeHarness: everything the node does is LNWallet's; this class
// adds only what tests need around it.
//
//   RegtestWatchHarness chain;                   // litecoind, server, network
//   LnNodeHarness h(get_event_loop());           // the network's loop
//   TempDir files;
//   auto& a = h.add_node(LnNodeOptions().listening().with_worker(
//       TestLNWallet::factory((files / "a").string(), chain.network())));
//   auto& node = dynamic_cast<TestLNWallet&>(*a.worker);
//   auto [chan, tx] = node.open_channel(b.connect_string(), 300000, 0);
//
// The node is built as a wallet builds its own (the wallet's Lightning key
// "lightning_privkey2"), so a node rebuilt from the same file has the same
// node id.  It owns its wallet and goes online with it on the network at
// start; stop() also stops the wallet and writes its file.  The wallet is
// opened without a Lightning node of its own (`lnworker()` stays empty), so
// that only this node runs over its channels.
//
// Beyond LNWallet: a harness factory, a blocking open from the wallet's
// coins, and test settings (peer timings, a faster reestablish loop, a
// fixed fee rate, a message hook, a simulated crash, payment outcomes
// recorded in order).  Blocking calls are for the test thread, never the
// loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lightning/lnpeer.h"  // PeerTimings
#include "lightning/lnwallet.h"
#include "wallet/wallet_services.h"

namespace vantorel {
class Abstract_Wallet;
class BIP32Node;
class Network;
class SimpleConfig;
}  // namespace vantorel

namespace vantorel::test_support {

// Copies a wallet file as it is on disk: the file and the journal of saves
// beside it ("<path>.journal"), replacing both at the target (a target
// journal goes when the source has none).
void copy_wallet_file(const std::string& from, const std::string& to);

namespace detail {
// Holds the node's wallet: a base before LNWallet, so that the wallet
// outlives the node built over it.
struct HeldWallet {
  std::shared_ptr<Abstract_Wallet> held_wallet;
};
}  // namespace detail

class TestLNWallet : private detail::HeldWallet, public ln::LNWallet {
 public:
  // Opens the p2wpkh wallet file at `path`, creating it (unencrypted, a
  // fresh seed) when there is none; the Lightning records are read typed.
  // With the wallet factories installed the wallet has its own node.
  static std::shared_ptr<Abstract_Wallet> open_wallet_file(const std::string& path, SimpleConfig& config);
  // The node of the wallet file at `wallet_path` on `network`, for
  // LnNodeOptions::with_worker; the wallet is opened with the harness
  // node's configuration (the harness's root key is not used).  The
  // harness must run on the network's loop (LnNodeHarness(network loop)).
  static std::function<std::unique_ptr<ln::LNWorker>(const BIP32Node&, SimpleConfig&)> factory(
      std::string wallet_path, Network& network);

  // std::logic_error when the wallet has a node of its own.
  TestLNWallet(std::shared_ptr<Abstract_Wallet> wallet, Network& network);
  ~TestLNWallet() override;

  // ---- Lifecycle
  // LNWallet's start on `network` (the loop must be the network's), then
  // the wallet online on it.
  void start_with(EventLoop& loop, SimpleConfig& config, std::shared_ptr<ln::ChannelDB> channel_db) override;
  // LNWallet's stop, then the wallet's (which writes its file).
  // Idempotent; not on the loop.
  void stop() override;

  // ---- Blocking helpers (test thread)
  using ln::LNWallet::open_channel;
  // Opens a channel funded from the wallet's confirmed coins.
  OpenResult open_channel(const std::string& connect_str, std::int64_t funding_sat, std::int64_t push_sat);

  // ---- Test settings (on the loop, or before the start)
  // Timings given to every peer once its init arrives.
  void set_peer_timings(const ln::PeerTimings& timings) { peer_timings_ = timings; }
  // A second reestablish loop with this pause; `without_retry_delay`
  // forgets the retry times before each dial.
  void set_reestablish_interval(double seconds, bool without_retry_delay) {
    reestablish_interval_ = seconds;
    reconnect_without_delay_ = without_retry_delay;
  }
  // While paused no channel peer is dialled.
  void pause_reconnecting(bool paused) { reconnect_paused_ = paused; }
  // The fee rate proposed for channels and fee updates, instead of the
  // network's.
  void set_feerate(std::int64_t feerate) { feerate_ = feerate; }
  // Called with each peer's message_hook calls (from init on).
  std::function<void(ln::Peer& peer, std::string_view name, bool sent)> message_hook;

  // What a killed process leaves: copies the wallet file as it is on disk
  // now to `copy_path`, then the node goes silent (every connection
  // closed, new ones dropped at init, no dialling, no payment outcomes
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

  // ---- LNWallet hooks
  void on_peer_successfully_established(ln::Peer& peer) override;
  void reestablish_peer_for_given_channel(const ln::Channel& chan) override;
  std::int64_t current_feerate_per_kw() const override;
  void payment_sent(ln::Channel& chan, ByteSpan payment_hash) override;
  void payment_received(ln::Channel& chan, ByteSpan payment_hash) override;
  void payment_failed(ln::Channel& chan, ByteSpan payment_hash, const std::optional<Bytes>& error_bytes,
                      const std::shared_ptr<const ln::OnionRoutingFailureMessage>& failure_message) override;

 private:
  Awaitable<void> fast_reestablish_loop();
  void record_payment_event(PaymentEvent event);

  Network* net_;
  bool wallet_started_ = false;
  bool stopped_here_ = false;
  std::optional<ln::PeerTimings> peer_timings_;
  std::optional<double> reestablish_interval_;
  bool reconnect_without_delay_ = false;
  bool reconnect_paused_ = false;
  bool crashed_ = false;
  std::optional<std::int64_t> feerate_;
  std::vector<PaymentEvent> payment_events_;  // under lock()
};

// Installs the wallet node factories for a test and puts back the previous
// ones after it.
class LightningFactoryScope {
 public:
  LightningFactoryScope() : workers_(lightning_worker_factory()), backups_(channel_backups_factory()) {
    ln::register_wallet_lightning_factories();
  }
  ~LightningFactoryScope() {
    set_lightning_worker_factory(workers_);
    set_channel_backups_factory(backups_);
  }
  LightningFactoryScope(const LightningFactoryScope&) = delete;
  LightningFactoryScope& operator=(const LightningFactoryScope&) = delete;

 private:
  LightningWorkerFactory workers_;
  ChannelBackupsFactory backups_;
};

}  // namespace vantorel::test_support
