// The wallet's Lightning node over real wallet files: the fee rate it
// proposes, the channel table's removal rule, static channel backups
// (export, import, refusals, the wallet password), and the watchtower sync
// (which commitments reach a tower, which tower URLs are used).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bytes.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/http_session.h"
#include "core/simple_config.h"
#include "lightning/lnchannel.h"
#include "lightning/lnchannel_base.h"
#include "lightning/lnutil.h"
#include "lightning/lnwallet.h"
#include "tests/lightning/ln_channel_fixture.h"
#include "tests/lightning/ln_watch_harness.h"
#include "tests/support/loop_scope.h"
#include "tests/support/http_test_server.h"
#include "tests/support/ln_test_wallet.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"
#include "wallet/wallet_services.h"

namespace vantorel::ln {
namespace {

using test_support::LogCapture;
using test_support::NetScope;
using test_support::TempDir;
using test_support::TestLNWallet;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using test_support::LoopScope;

// ---------------------------------------------------------------------------
// Fee rate

TEST(LNWalletFeerate, TheRateFollowsTheNetworkAndTheTwoBlockEstimate) {
  struct Case {
    void (*net)();
    std::optional<std::int64_t> estimate_per_kb;
    std::int64_t expected;
  };
  const Case cases[] = {
      {set_regtest, std::nullopt, 45000},
      {set_regtest, 1000, 45000},      // regtest ignores the estimate
      {set_mainnet, 1000, 253},        // 250 is raised to the floor
      {set_mainnet, std::nullopt, 25000},
      {set_mainnet, 400000, 100000},
      {set_testnet, 1013, 253},
      {set_testnet, 1015, 253},
      {set_testnet, 1016, 254},        // rounded down
  };
  for (const Case& c : cases) {
    NetScope scope(c.net);
    test_support::WalletTestConfig cfg;
    if (c.estimate_per_kb) cfg.config().update_fee_estimates(2, *c.estimate_per_kb);
    // Another target's estimate does not count.
    cfg.config().update_fee_estimates(25, 5000);
    EXPECT_EQ(feerate_per_kw_for(cfg.config()), c.expected)
        << net().NET_NAME << " estimate " << c.estimate_per_kb.value_or(-1);
  }
}

// ---------------------------------------------------------------------------
// A wallet file with one channel in it

class LNWalletFile : public ::testing::Test {
 protected:
  void SetUp() override {
    register_lnutil_stored_converters();
    path = (files / "wallet").string();
    wallet = TestLNWallet::open_wallet_file(path, cfg.config());
    testing::ChannelPairOptions o;
    o.start_ctn = 6;
    o.alice_sweep_address = wallet->get_receiving_address();
    pair = testing::make_channel_pair(o, wallet->db().get());
    wallet->save_db();
    node = make_node(*wallet);
    chan = node->get_channel_by_id(pair.alice->channel_id());
    ASSERT_NE(chan, nullptr);
    chan->add_or_update_peer_addr(LNPeerAddr("127.0.0.1", 9735, chan->node_id()));
    wallet->save_db();
  }
  void TearDown() override {
    node.reset();
  }

  static std::string xprv_of(Abstract_Wallet& w) {
    return w.db()->get("lightning_privkey2").as_json().get<std::string>();
  }
  static std::unique_ptr<LNWallet> make_node(Abstract_Wallet& w) {
    return std::make_unique<LNWallet>(w, xprv_of(w));
  }
  // A copy of the wallet file without its channels: the same seed and
  // fingerprint, as a wallet restored from the seed would be.
  std::shared_ptr<Abstract_Wallet> restored_copy(const std::string& name) {
    const std::string copy = (files / name).string();
    test_support::copy_wallet_file(path, copy);
    auto w = TestLNWallet::open_wallet_file(copy, cfg.config());
    auto records = w->db()->get_dict("channels");
    for (const auto& [key, value] : records->items()) {
      (void)value;
      records->erase(std::string(key));
    }
    return w;
  }

  test_support::WalletTestConfig cfg;
  TempDir files;
  std::string path;
  std::shared_ptr<Abstract_Wallet> wallet;
  testing::ChannelPair pair;
  std::unique_ptr<LNWallet> node;
  std::shared_ptr<Channel> chan;
};

TEST_F(LNWalletFile, TheTableIsLoadedFromTheFileAndAnOpenChannelIsNotRemoved) {
  EXPECT_EQ(node->channels().size(), 1u);
  EXPECT_TRUE(node->has_channels());
  EXPECT_EQ(node->channel_peers(), std::vector<Bytes>{chan->node_id()});
  EXPECT_EQ(node->channel_by_txo(chan->funding_outpoint().to_str()), chan);
  EXPECT_EQ(node->channel_funding_txids(), std::vector<std::string>{chan->funding_outpoint().txid()});

  const std::string before = read_file(path);
  EXPECT_FALSE(node->remove_channel(chan->channel_id()));
  wallet->save_db();
  EXPECT_EQ(read_file(path), before);
  EXPECT_NE(node->get_channel_by_id(chan->channel_id()), nullptr);
  EXPECT_TRUE(wallet->db()->get_dict("channels")->contains(bh2u(chan->channel_id())));
}

// ---------------------------------------------------------------------------
// Backups

TEST_F(LNWalletFile, ABackupRoundTripsIntoAWalletOfTheSameSeedOnly) {
  LoopScope loop;  // the events fired
  const std::string text = node->export_channel_backup(chan->channel_id());
  ASSERT_EQ(text.rfind("channel_backup:", 0), 0u);

  // The wallet that has the channel refuses its backup.
  LNBackups own(*wallet);
  EXPECT_EQ(test_support::error_text([&] { own.import_channel_backup(text); }), "Channel already in wallet");
  EXPECT_TRUE(own.channel_backups().empty());

  // A wallet of the same seed takes it, with every field as exported.
  auto restored = restored_copy("restored");
  LNBackups backups(*restored);
  backups.import_channel_backup(text);
  const auto all = backups.channel_backups();
  ASSERT_EQ(all.size(), 1u);
  const auto& backup = all.begin()->second;
  EXPECT_EQ(backup->channel_id(), chan->channel_id());
  const auto f = backup->cb().fields();
  EXPECT_EQ(f.node_id, chan->node_id());
  EXPECT_EQ(f.privkey, node->node_keypair().privkey);
  EXPECT_EQ(f.funding_txid, chan->funding_outpoint().txid());
  EXPECT_EQ(f.funding_address, chan->get_funding_address());
  EXPECT_EQ(f.host, "127.0.0.1");
  EXPECT_EQ(f.port, 9735);
  EXPECT_EQ(f.is_initiator, chan->is_initiator());
  EXPECT_EQ(f.channel_seed, chan->local_config().channel_seed());
  EXPECT_EQ(f.local_delay, chan->local_config().to_self_delay());
  EXPECT_EQ(f.remote_delay, chan->remote_config().to_self_delay());
  EXPECT_EQ(backup->funding_outpoint().to_str(), chan->funding_outpoint().to_str());
  // One sweep address per backup, a wallet address, the same on every read.
  const std::string sweep = backup->sweep_address();
  EXPECT_TRUE(restored->is_mine(sweep));
  EXPECT_EQ(backup->sweep_address(), sweep);
  EXPECT_EQ(backups.channel_by_txo(chan->funding_outpoint().to_str()), backup);

  // The record is in the file; a second load finds it.
  restored->save_db();
  LNBackups reloaded(*restored);
  EXPECT_EQ(reloaded.channel_backups().size(), 1u);

  // Removal: unknown, then the real one.
  EXPECT_EQ(test_support::error_text([&] { backups.remove_channel_backup(Bytes(32, 7)); }), "Channel not found");
  backups.remove_channel_backup(chan->channel_id());
  EXPECT_TRUE(backups.channel_backups().empty());
  EXPECT_FALSE(restored->db()->get_dict("channel_backups")->contains(bh2u(chan->channel_id())));

  // Another wallet (another fingerprint) cannot read it.
  auto other = TestLNWallet::open_wallet_file((files / "other").string(), cfg.config());
  LNBackups foreign(*other);
  EXPECT_THROW(foreign.import_channel_backup(text), InvalidPassword);
  EXPECT_TRUE(foreign.channel_backups().empty());
  EXPECT_THROW(foreign.import_channel_backup("not a backup"), ValueError);
}

TEST_F(LNWalletFile, ExportingFromAWalletWithAPasswordAsksForIt) {
  LoopScope loop;
  wallet->update_password(std::nullopt, std::string("correct horse"), /*encrypt_storage=*/false);
  ASSERT_TRUE(wallet->has_password());
  EXPECT_THROW(node->export_channel_backup(chan->channel_id()), InvalidPassword);
  EXPECT_THROW(node->export_channel_backup(chan->channel_id(), std::string("wrong")), InvalidPassword);
  const std::string text = node->export_channel_backup(chan->channel_id(), std::string("correct horse"));
  // Still encrypted under the fingerprint: a wallet of the same seed reads it.
  auto restored = restored_copy("restored");
  LNBackups backups(*restored);
  backups.import_channel_backup(text);
  EXPECT_EQ(backups.channel_backups().size(), 1u);
}

// ---------------------------------------------------------------------------
// Watchtower sync

// A tower that holds sweeps up to `ctn` and records what it is given.
class FakeTower final : public WatchtowerClient {
 public:
  explicit FakeTower(std::int64_t ctn) : ctn_(ctn) {}
  Awaitable<std::int64_t> get_ctn(std::string outpoint, std::string address) override {
    asked.emplace_back(outpoint, address);
    co_return ctn_;
  }
  Awaitable<void> add_sweep_tx(std::string outpoint, std::int64_t ctn, std::string prevout,
                               std::string raw_tx) override {
    added.push_back({outpoint, ctn, prevout, raw_tx});
    co_return;
  }
  struct Added {
    std::string outpoint;
    std::int64_t ctn;
    std::string prevout;
    std::string raw_tx;
  };
  std::vector<std::pair<std::string, std::string>> asked;
  std::vector<Added> added;

 private:
  std::int64_t ctn_;
};

TEST_F(LNWalletFile, ATowerAtCommitmentThreeGetsTheSweepsOfFourAndFiveOnly) {
  ASSERT_EQ(chan->get_oldest_unrevoked_ctn(REMOTE), 6);
  LoopScope loop;
  struct Case {
    std::int64_t tower_ctn;
    std::vector<std::int64_t> expected_ctns;
  };
  const Case cases[] = {{3, {4, 5}}, {5, {}}, {7, {}}};
  for (const Case& c : cases) {
    FakeTower tower(c.tower_ctn);
    loop.run(node->sync_channel_with_watchtower(chan, tower));
    ASSERT_EQ(tower.asked.size(), 1u);
    EXPECT_EQ(tower.asked[0].first, chan->funding_outpoint().to_str());
    EXPECT_EQ(tower.asked[0].second, chan->get_funding_address());
    std::vector<std::int64_t> ctns;
    for (const auto& a : tower.added) {
      if (ctns.empty() || ctns.back() != a.ctn) ctns.push_back(a.ctn);
      EXPECT_EQ(a.outpoint, chan->funding_outpoint().to_str());
      const Transaction tx(a.raw_tx);
      ASSERT_FALSE(tx.inputs().empty());
      EXPECT_EQ(a.prevout, tx.inputs().front().prevout.to_str());
      // Each sweep spends an output of the peer's revoked commitment a.ctn.
      EXPECT_EQ(tx.inputs().front().prevout.txid_hex(), chan->get_commitment(REMOTE, a.ctn).txid().value());
    }
    EXPECT_EQ(ctns, c.expected_ctns) << "tower at " << c.tower_ctn;
    if (!c.expected_ctns.empty()) {
      EXPECT_GE(tower.added.size(), c.expected_ctns.size());
    }
  }
}

// A JSON-RPC tower on 127.0.0.1 (a private address): answers get_ctn with 3
// and records every call.
struct JsonRpcTower {
  JsonRpcTower()
      : server([this](const test::TestHttpRequest& req) {
          const json body = json::parse(req.body);
          std::lock_guard guard(mutex);
          calls.push_back(body);
          auth.push_back(req.header("Authorization").value_or(""));
          json reply = {{"jsonrpc", "2.0"}, {"id", body["id"]}};
          reply["result"] = body["method"] == "get_ctn" ? json(3) : json(nullptr);
          return test::TestHttpResponse{200, {{"Content-Type", "application/json"}}, reply.dump()};
        }) {}
  std::vector<json> snapshot() {
    std::lock_guard guard(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<json> calls;
  std::vector<std::string> auth;
  test::HttpTestServer server;
};

TEST_F(LNWalletFile, OnlyAnHttpsOrPrivateTowerIsContactedAndItsCredentialsAreNotLogged) {
  LoopScope loop;
  std::vector<std::string> made;
  // Public hosts over plain HTTP are never used: no client is even made.
  node->set_remote_tower_factory([&](const WatchtowerUrl& url) -> std::shared_ptr<WatchtowerClient> {
    made.push_back(url.url);
    return std::make_shared<FakeTower>(3);
  });
  for (const char* url : {"http://8.8.8.8:12345/", "http://example.com/", "http://user:pw@93.184.216.34/"}) {
    LogCapture log;
    cfg.config().set_key("watchtower_url", url);
    EXPECT_FALSE(loop.run(node->sync_with_remote_watchtower_once())) << url;
    EXPECT_TRUE(log.contains("can only use HTTPS (except if private IP): not using")) << url;
    EXPECT_FALSE(log.contains(":pw@")) << url;
  }
  EXPECT_TRUE(made.empty());
  // HTTPS, or a private address, is used.
  for (const char* url : {"https://tower.example.com/", "http://10.1.2.3:8080/", "http://[::1]:1/"}) {
    cfg.config().set_key("watchtower_url", url);
    EXPECT_TRUE(loop.run(node->sync_with_remote_watchtower_once())) << url;
  }
  EXPECT_EQ(made.size(), 3u);

  // The real client against a JSON-RPC tower on loopback, with credentials
  // from the URL's user part.
  node->set_remote_tower_factory(nullptr);
  JsonRpcTower tower;
  const std::string url = "http://watch:s3cret@127.0.0.1:" + std::to_string(tower.server.port()) + "/";
  cfg.config().set_key("watchtower_url", url);
  LogCapture log(/*debug=*/true);
  EXPECT_TRUE(loop.run(node->sync_with_remote_watchtower_once()));
  const auto calls = tower.snapshot();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "get_ctn");
  EXPECT_EQ(calls[0]["params"], json::array({chan->funding_outpoint().to_str(), chan->get_funding_address()}));
  std::vector<std::int64_t> ctns;
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i]["method"], "add_sweep_tx");
    ctns.push_back(calls[i]["params"][1].get<std::int64_t>());
  }
  EXPECT_EQ(ctns.front(), 4);
  EXPECT_EQ(ctns.back(), 5);
  EXPECT_EQ(tower.auth.front(), basic_auth_header_value("watch", "s3cret"));
  EXPECT_FALSE(log.contains("s3cret"));

  // A tower that cannot be reached is logged and skipped, not fatal.
  LogCapture log2(/*debug=*/true);
  cfg.config().set_key("watchtower_url", std::string("http://127.0.0.1:1/"));
  EXPECT_FALSE(loop.run(node->sync_with_remote_watchtower_once()));
  EXPECT_TRUE(log2.contains("could not contact remote watchtower http://127.0.0.1:1/"))
      << ::testing::PrintToString(log2.lines());
}

TEST(LNWatchtowerUrl, TheUserPartBecomesCredentialsAndLeavesTheUrl) {
  const auto u = parse_watchtower_url("https://al%40ice:p%3Ass@tower.example:8443/rpc?x=1");
  EXPECT_EQ(u.url, "https://tower.example:8443/rpc?x=1");
  EXPECT_EQ(u.host, "tower.example");
  ASSERT_TRUE(u.credentials);
  EXPECT_EQ(u.credentials->first, "al@ice");
  EXPECT_EQ(u.credentials->second, "p:ss");
  EXPECT_TRUE(u.usable());
  EXPECT_FALSE(parse_watchtower_url("http://tower.example/").usable());
  EXPECT_TRUE(parse_watchtower_url("http://192.168.1.5/").usable());
  EXPECT_THROW(parse_watchtower_url("ftp://x/"), ValueError);
  EXPECT_THROW(parse_watchtower_url("tower.example"), ValueError);
}

// ---------------------------------------------------------------------------
// Two wallets on litecoind -regtest, each with its own LNWallet as the
// wallet's Lightning worker

// Installs the wallet factories for the test and restores the previous ones.
class FactoriesScope {
 public:
  FactoriesScope() : worker_(lightning_worker_factory()), backups_(channel_backups_factory()) {
    register_lnutil_stored_converters();
    register_wallet_lightning_factories();
  }
  ~FactoriesScope() {
    set_lightning_worker_factory(worker_);
    set_channel_backups_factory(backups_);
  }

 private:
  LightningWorkerFactory worker_;
  ChannelBackupsFactory backups_;
};

class LNWalletRegtest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!chain.ready()) GTEST_SKIP() << chain.skip_reason();
    path_a = (files / "wallet_a").string();
    path_b = (files / "wallet_b").string();
    a = open(path_a);
    b = open(path_b);
    chain.fund(a->get_receiving_address(), "0.05");
    chain.mine(1);
    ASSERT_TRUE(chain.wait([&] { return on_loop([&] { return a->get_balance().confirmed == 5'000'000; }); }));
  }
  void TearDown() override {
    for (auto* w : {&a, &b})
      if (*w) (*w)->stop();
  }

  std::shared_ptr<Abstract_Wallet> open(const std::string& path) {
    auto w = TestLNWallet::open_wallet_file(path, chain.config());
    EXPECT_NE(std::dynamic_pointer_cast<LNWallet>(w->lnworker()), nullptr);
    w->start_network(std::shared_ptr<WalletNetwork>(&chain.network(), [](WalletNetwork*) {}));
    return w;
  }
  static LNWallet& ln(Abstract_Wallet& w) { return dynamic_cast<LNWallet&>(*w.lnworker()); }
  std::string connect_string(Abstract_Wallet& w) {
    EXPECT_TRUE(chain.wait([&] { return ln(w).listening_port().has_value(); }));
    return bh2u(ln(w).node_keypair().pubkey) + "@127.0.0.1:" + std::to_string(ln(w).listening_port().value_or(0));
  }
  template <typename F>
  std::invoke_result_t<F> on_loop(F fn) {
    return run_sync(chain.loop(), [](F f) -> Awaitable<decltype(f())> { co_return f(); }(std::move(fn)),
                    std::chrono::seconds(20));
  }
  bool both_open(const Bytes& id) {
    return on_loop([&] {
      const auto ca = ln(*a).get_channel_by_id(id);
      const auto cb = ln(*b).get_channel_by_id(id);
      return ca && cb && ca->is_active() && cb->is_active();
    });
  }

  FactoriesScope factories;
  watch_test::RegtestWatchHarness chain{json{{"lightning_listen", "127.0.0.1:0"}}};
  TempDir files;
  std::string path_a, path_b;
  std::shared_ptr<Abstract_Wallet> a, b;
};

TEST_F(LNWalletRegtest, OpenRestartReestablishAndForceClose) {
  // Over the protocol's limit: refused before anything is sent.
  EXPECT_EQ(test_support::error_text([&] {
              ln(*a).open_channel(connect_string(*b), PartialTransaction(), LN_MAX_FUNDING_SAT + 1, 0);
            }),
            "Requested channel capacity is over protocol allowed maximum.");

  const std::int64_t funding_sat = 300'000;
  auto funding = ln(*a).mktx_for_open_channel(a->get_spendable_coins(std::nullopt, true), funding_sat);
  auto [chan, tx] = ln(*a).open_channel(connect_string(*b), std::move(funding), funding_sat, 0);
  const Bytes id = chan->channel_id();
  const std::string funding_txid = tx.txid().value();
  EXPECT_EQ(a->get_label(funding_txid), "Open channel");
  ASSERT_TRUE(chain.wait([&] { return chain.in_node_mempool(funding_txid); }));
  ASSERT_TRUE(chain.wait([&] { return ln(*b).get_channel_by_id(id) != nullptr; }));
  chain.mine(3);
  ASSERT_TRUE(chain.wait([&] { return both_open(id); }));
  EXPECT_TRUE(a->db()->get_dict("channels")->contains(bh2u(id)));

  // A's wallet restarts from its file: the channel is back and its peer
  // reconnected by A's reestablish loop.
  a->stop();
  a.reset();
  a = open(path_a);
  ASSERT_NE(ln(*a).get_channel_by_id(id), nullptr);
  ASSERT_TRUE(chain.wait([&] {
    return on_loop([&] { return ln(*a).get_channel_by_id(id)->peer_state() == PeerState::GOOD; });
  }));
  ASSERT_TRUE(chain.wait([&] { return both_open(id); }));

  // Force close: FORCE_CLOSING is set by the time the broadcast returns,
  // and the commitment is mined.
  const std::string closing_txid = run_sync(chain.loop(), ln(*a).force_close_channel(id), std::chrono::seconds(30));
  EXPECT_EQ(on_loop([&] { return ln(*a).get_channel_by_id(id)->get_state(); }), ChannelState::FORCE_CLOSING);
  ASSERT_TRUE(chain.wait([&] { return chain.in_node_mempool(closing_txid); }));
  chain.mine(1);
  ASSERT_TRUE(chain.wait([&] { return chain.node_confirmations(closing_txid) >= 1; }));
  ASSERT_TRUE(chain.wait([&] {
    return on_loop([&] { return ln(*a).get_channel_by_id(id)->get_state() >= ChannelState::CLOSED; });
  }));
}

}  // namespace
}  // namespace vantorel::ln
