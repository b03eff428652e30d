// What the chain-watcher tests share, and what a test of real channels can
// reuse: P2WPKH keys and signed spends for hand-made sweep plans, a channel
// whose plans the test sets, a channel worker whose wallet side is a real
// wallet (or only recorded), a scriptable network for unit tests, and a
// real network on `litecoind -regtest` through the test wallet server.
//
//   RegtestWatchHarness h;                        // node, server, network
//   if (!h.ready()) GTEST_SKIP() << h.skip_reason();
//   auto wallet = h.make_online_wallet();
//   FakeChannelWorker worker(h.config(), wallet);
//   const TestKey f = TestKey::from_seed(1);
//   const Funding funding = h.fund(f.address, "0.01");
//   auto chan = std::make_shared<PlannedChannel>(funding.outpoint, f.address, &worker);
//   worker.add_channel(chan);
//   auto watcher = h.start_wallet_watcher(worker);
//   watcher->add_channel(funding.outpoint, f.address);
//   h.send(closing_tx); h.mine(1);
//   h.wait([&] { return watcher->get_channel_status(funding.outpoint) == "closed (1)"; });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/psbt.h"
#include "core/transaction.h"
#include "lightning/lnchannel_base.h"
#include "lightning/lnchannel_worker.h"
#include "lightning/lnsweep.h"
#include "lightning/lnwatcher.h"
#include "tests/support/fake_network.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/network_env.h"
#include "tests/support/wallet_server.h"
#include "wallet/wallet.h"

namespace vantorel::ln::watch_test {

using json = nlohmann::ordered_json;

// A P2WPKH key; the address is of the active network.
struct TestKey {
  Bytes secret;
  Bytes pubkey;
  std::string address;
  static TestKey from_seed(std::uint8_t seed);
};

// A signed version-2 spend of `prevout` (an output of `value_sat` paying to
// `key`'s address) to `to_address`, less `fee_sat`.
PartialTransaction sign_p2wpkh_spend(const TestKey& key, const std::string& prevout, std::int64_t value_sat,
                                     const std::string& to_address, std::int64_t fee_sat,
                                     std::uint32_t nsequence = 0xFFFFFFFD, std::uint32_t locktime = 0);
// The same in network form.
Transaction signed_p2wpkh_spend(const TestKey& key, const std::string& prevout, std::int64_t value_sat,
                                const std::string& to_address, std::int64_t fee_sat);

// A plan entry whose builder signs that spend; a dust entry's builder
// gives none.
SweepInfo p2wpkh_sweep_entry(std::string name, const TestKey& key, const std::string& prevout,
                             std::int64_t value_sat, const std::string& to_address, std::int64_t fee_sat,
                             std::int64_t csv_delay = 0, std::int64_t cltv_expiry = 0);
SweepInfo dust_sweep_entry(std::string name, std::int64_t csv_delay = 0);

// A channel known from a made-up backup with the given funding outpoint and
// address.  The plan of a closing transaction is the one the test set for
// its txid (taken as our own commitment); without one it is empty.
class PlannedChannel : public ChannelBackup {
 public:
  PlannedChannel(const std::string& funding_outpoint, const std::string& funding_address,
                 LNChannelWorker* worker);
  void set_plan(const std::string& closing_txid, SweepPlan plan);
  std::optional<SweepPlan> create_sweeptxs_for_our_ctx(const Transaction& ctx,
                                                       std::set<Bytes>* awaiting_preimages = nullptr) const override;
  // (closing txid, spender txid) -> entry: the peer's HTLC transaction on
  // a revoked commitment.
  void set_revoked_htlc_entry(const std::string& closing_txid, const std::string& htlc_txid, SweepInfo entry);
  std::optional<SweepInfo> maybe_sweep_revoked_htlc(const Transaction& ctx, const Transaction& htlc_tx) const override;
  // Inputs handed to extract_preimage_from_htlc_txin.
  void extract_preimage_from_htlc_txin(const TxInput& txin) override;
  int preimage_extractions() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SweepPlan> plans_;
  std::map<std::pair<std::string, std::string>, SweepInfo> htlc_entries_;
  int extractions_ = 0;
};

// A worker of channels.  Its wallet side (labels, future transactions,
// "wallet_updated") goes to a real wallet when one is given; everything is
// recorded.
class FakeChannelWorker : public LNChannelWorker {
 public:
  explicit FakeChannelWorker(const SimpleConfig& config, std::shared_ptr<Abstract_Wallet> wallet = nullptr,
                             std::string name = "fake_worker");

  void add_channel(std::shared_ptr<AbstractChannel> chan);
  // Future transactions are refused (false) while set.
  void refuse_future_txs(bool refuse);
  // A preimage the worker knows from now on (save_preimage adds too).
  void add_preimage(ByteSpan preimage);

  struct FutureTx {
    Transaction tx;
    int num_blocks = 0;
  };
  std::vector<FutureTx> future_txs() const;
  std::map<std::string, std::string> labels() const;
  int channel_updates() const;
  int wallet_updates() const;

  // ---- LNChannelWorker
  std::string diagnostic_name() const override { return name_; }
  const SimpleConfig& config() const override { return *config_; }
  Bytes node_pubkey() const override;
  Bytes sign_with_node_key(ByteSpan msg_hash) const override;
  std::optional<Bytes> get_preimage(ByteSpan payment_hash) const override;
  void save_preimage(ByteSpan payment_hash, ByteSpan preimage) override;
  std::optional<int> get_payment_status(ByteSpan) const override { return std::nullopt; }
  void payment_sent(Channel&, ByteSpan) override {}
  void payment_received(Channel&, ByteSpan) override {}
  void payment_failed(Channel&, ByteSpan, const std::optional<Bytes>&,
                      const std::shared_ptr<const OnionRoutingFailureMessage>&) override {}
  void channel_state_changed(AbstractChannel&) override {}
  bool remove_channel(ByteSpan) override { return false; }
  std::shared_ptr<AbstractChannel> channel_by_txo(const std::string& outpoint) const override;
  void on_channel_update(AbstractChannel& chan) override;
  void save_db() override {}
  void schedule_force_close(ByteSpan) override {}
  std::shared_ptr<Transaction> get_watched_transaction(const std::string&) const override { return nullptr; }
  std::optional<std::string> wallet_spender_of(const std::string& outpoint) const override;
  TxMinedInfo wallet_tx_height(const std::string& txid) const override;
  bool is_wallet_address(const std::string& address) const override;
  void set_wallet_label(const std::string& txid, const std::string& label) override;
  bool add_future_tx(const Transaction& tx, int num_blocks) override;
  void remove_wallet_tx(const std::string& txid) override;
  void wallet_updated() override;

 private:
  const SimpleConfig* config_;
  std::shared_ptr<Abstract_Wallet> wallet_;
  std::string name_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<AbstractChannel>> channels_;
  std::vector<FutureTx> future_txs_;
  std::map<std::string, std::string> labels_;
  std::map<Bytes, Bytes> preimages_;  // payment hash -> preimage
  int channel_updates_ = 0;
  int wallet_updates_ = 0;
  bool refuse_future_ = false;
};

// ---------------------------------------------------------------------------
// Unit tests: a scriptable network

// The watchers' network over FakeNetwork: its height, the broadcasts made
// (a broadcast fails while an error is set), and, when asked, an idle
// history synchroniser so that the watcher handles events.
class RecordingWatcherNetwork : public WatcherNetwork {
 public:
  explicit RecordingWatcherNetwork(std::shared_ptr<EventLoop> loop, bool with_synchronizer = false);

  std::shared_ptr<WalletNetwork> wallet_network() override { return fake_; }
  EventLoop& event_loop() override { return fake_->event_loop(); }
  int get_local_height() const override { return fake_->get_local_height(); }
  Awaitable<void> broadcast_transaction(Transaction tx) override;
  Awaitable<void> try_broadcasting(Transaction tx, std::string name) override;

  FakeNetwork& fake() { return *fake_; }
  void set_height(int height) { fake_->set_height(height); }
  void fail_broadcasts(bool fail);
  // Txids sent, in order (try_broadcasting ones too).
  std::vector<std::string> broadcasts() const;

 private:
  std::shared_ptr<FakeNetwork> fake_;
  mutable std::mutex mutex_;
  std::vector<std::string> broadcasts_;
  bool fail_ = false;
};

// A transaction as the synchroniser hands it to a bookkeeper: at `height`
// (0 mempool), and verified in a block when the height is positive.
void deliver(AddressSynchronizer& adb, const Transaction& tx, int height);

// ---------------------------------------------------------------------------
// A real network on litecoind -regtest

struct Funding {
  std::string txid;
  std::string outpoint;
  std::int64_t value_sat = 0;
};

// The node's wallet "w" pays `coins` (a decimal text) to the address.
Funding fund_address(test::LitecoindNode& node, const std::string& address, const std::string& coins);

class RegtestWatchHarness {
 public:
  // Starts the shared node (with mature coins), a wallet server and a
  // network whose only server it is; `options` add to the configuration.
  // `before_network` runs once the configuration exists, before the
  // network is built.  Skips (ready() false) without litecoind or python3.
  explicit RegtestWatchHarness(json options = json::object(),
                               std::function<void(SimpleConfig&)> before_network = {});
  ~RegtestWatchHarness();
  RegtestWatchHarness(const RegtestWatchHarness&) = delete;
  RegtestWatchHarness& operator=(const RegtestWatchHarness&) = delete;

  bool ready() const { return ready_; }
  std::string skip_reason() const { return skip_reason_; }

  Network& network() { return *env_->network; }
  SimpleConfig& config() { return *env_->config; }
  EventLoop& loop() { return *env_->loop; }
  test::LitecoindNode& node() { return *node_; }
  test::WalletServer& server() { return *server_; }

  // A fresh p2wpkh wallet online on the network (stopped at the end).
  std::shared_ptr<Abstract_Wallet> make_online_wallet();
  // Watchers started on the network (stopped at the end).
  std::shared_ptr<LNWalletWatcher> start_wallet_watcher(LNChannelWorker& worker);

  // The node's wallet pays `coins` to the address.
  Funding fund(const std::string& address, const std::string& coins);
  // Sends a raw transaction through the node: its txid.
  std::string send(const Transaction& tx);
  std::vector<std::string> mine(int n);
  int node_height() const;
  bool in_node_mempool(const std::string& txid) const;
  // Confirmations the node counts (0 in the mempool, -1 unknown).
  int node_confirmations(const std::string& txid) const;
  // A transaction as the node knows it, decoded (getrawtransaction).
  json node_tx(const std::string& txid) const;
  // The fee (sat) of a transaction the node knows: its inputs' values, read
  // from their own transactions, less its outputs.
  std::int64_t node_fee(const std::string& txid) const;
  // Until the predicate holds or the limit passes.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Until the bookkeeper's local height is the node's and it is up to date.
  bool wait_synced(const AddressSynchronizer& adb, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Until the bookkeeper holds the transaction mined and proved (at least
  // one confirmation), and is synced as above: its coins can be spent as
  // confirmed coins.
  bool wait_confirmed(const AddressSynchronizer& adb, const std::string& txid,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  bool ready_ = false;
  std::string skip_reason_;
  test::LitecoindNode* node_ = nullptr;
  std::string node_address_;
  std::unique_ptr<test::WalletServer> server_;
  std::unique_ptr<test_support::NetworkEnv> env_;
  std::vector<std::shared_ptr<Abstract_Wallet>> wallets_;
  std::vector<std::shared_ptr<LNWatcher>> watchers_;
};

}  // namespace vantorel::ln::watch_test
