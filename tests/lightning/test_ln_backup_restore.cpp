// A wallet lost with its channel comes back through the channel's static
// backup.  On litecoind -regtest, two wallet nodes of this program: A opens
// a channel to B and pays B, exports the channel's backup, and its wallet
// file is deleted.  A wallet restored from A's seed imports the backup and
// asks B, over the backup's own connection, to force-close; B broadcasts
// its commitment, and A's side of the channel (the to_remote output, paid
// to an address of A's seed) arrives in the restored wallet.  A wallet of
// another seed cannot import the backup.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "lightning/lnchannel.h"
#include "lightning/lnchannel_base.h"
#include "lightning/lnpeer.h"
#include "lightning/lnrouter.h"
#include "lightning/lnutil.h"
#include "lightning/lnwallet.h"
#include "tests/lightning/ln_channel_fixture.h"
#include "tests/lightning/ln_fixture_net.h"
#include "tests/lightning/ln_watch_harness.h"
#include "tests/support/ln_node_harness.h"
#include "tests/support/ln_test_wallet.h"
#include "tests/support/test_util.h"
#include "wallet/invoices.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"
#include "wallet/wallet_services.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;
using test_support::LnNodeHarness;
using test_support::LnNodeOptions;
using test_support::LnTestNode;
using test_support::LogCapture;
using test_support::TestLNWallet;
using testing::edge_to;

// Wallets opened in the test get the backup worker every wallet has, and no
// Lightning node of their own; the previous factories come back after it.
class BackupWorkersScope {
 public:
  BackupWorkersScope() : workers_(lightning_worker_factory()), backups_(channel_backups_factory()) {
    register_lnutil_stored_converters();
    set_lightning_worker_factory({});
    set_channel_backups_factory([](Abstract_Wallet& wallet) {
      return std::static_pointer_cast<ChannelBackupsBase>(std::make_shared<LNBackups>(wallet));
    });
  }
  ~BackupWorkersScope() {
    set_lightning_worker_factory(workers_);
    set_channel_backups_factory(backups_);
  }
  BackupWorkersScope(const BackupWorkersScope&) = delete;
  BackupWorkersScope& operator=(const BackupWorkersScope&) = delete;

 private:
  LightningWorkerFactory workers_;
  ChannelBackupsFactory backups_;
};

std::shared_ptr<LNBackups> backups_of(const Abstract_Wallet& wallet) {
  return std::dynamic_pointer_cast<LNBackups>(wallet.lnbackups());
}

class RegtestBackupRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!chain.ready()) GTEST_SKIP() << chain.skip_reason();
    h = std::make_unique<LnNodeHarness>(get_event_loop());
    path_a = (files / "wallet_a").string();
    a = &add_wallet_node(path_a);
    b = &add_wallet_node((files / "wallet_b").string());
    chain.fund(wa().wallet().get_receiving_address(), "0.05");
    chain.mine(1);
    ASSERT_TRUE(chain.wait([&] { return h->on_loop([&] { return wa().wallet().get_balance().confirmed; }) == 5'000'000; }));
  }
  void TearDown() override {
    // The backup's connection ends with B; the wallets stop before the
    // nodes and the loop go.
    if (h && b) h->stop_node(*b);
    if (request.valid()) {
      EXPECT_EQ(request.wait_for(20s), std::future_status::ready) << "the request outlived B's connection";
    }
    for (auto& w : {restored, other}) {
      if (w) w->stop();
    }
  }

  LnTestNode& add_wallet_node(const std::string& path) {
    return h->add_node(LnNodeOptions().listening().with_worker(TestLNWallet::factory(path, chain.network())));
  }
  static TestLNWallet& wallet_of(LnTestNode& n) { return dynamic_cast<TestLNWallet&>(*n.worker); }
  TestLNWallet& wa() { return wallet_of(*a); }
  TestLNWallet& wb() { return wallet_of(*b); }
  std::shared_ptr<Channel> chan_of(LnTestNode& n) { return wallet_of(n).get_channel_by_id(chan_id); }
  template <typename F>
  auto on_loop(F fn) {
    return h->on_loop(std::move(fn));
  }

  // A funds a channel to B, mined to OPEN on both sides.
  void open_channel(std::int64_t funding_sat) {
    auto [chan, tx] = wa().open_channel(b->connect_string(), funding_sat, 0);
    chan_id = chan->channel_id();
    funding_txid = tx.txid().value();
    ASSERT_TRUE(chain.wait([&] { return chain.in_node_mempool(funding_txid); }));
    ASSERT_TRUE(chain.wait([&] { return wb().get_channel_by_id(chan_id) != nullptr; }));
    chain.mine(3);
    ASSERT_TRUE(chain.wait([&] {
      return on_loop([&] { return chan_of(*a)->is_active() && chan_of(*b)->is_active(); });
    }));
  }

  // A pays B over the channel, settled in every commitment of both sides.
  void pay_b(std::int64_t amount_sat) {
    const Bytes preimage = testing::preimage_of(1);
    const Bytes hash = sha256(preimage);
    on_loop([&] {
      wb().add_payment(hash, amount_sat, Direction::RECEIVED, PR_UNPAID);
      wb().save_preimage(hash, preimage);
      wa().add_payment(hash, amount_sat, Direction::SENT, PR_INFLIGHT);
      const auto peers = wa().peers();
      const auto it = peers.find(b->node_id());
      ASSERT_NE(it, peers.end());
      const auto chan = chan_of(*a);
      it->second->pay({edge_to(b->node_id(), *chan->short_channel_id())}, *chan, amount_sat * 1000, hash, 600);
    });
    ASSERT_TRUE(chain.wait([&] { return on_loop([&] { return wa().get_payment_status(hash) == PR_PAID; }); }));
    ASSERT_TRUE(chain.wait([&] {
      return on_loop([&] {
        for (LnTestNode* n : {a, b}) {
          const auto c = chan_of(*n);
          for (HTLCOwner s : {LOCAL, REMOTE})
            if (c->get_oldest_unrevoked_ctn(s) != c->get_latest_ctn(s) || c->has_pending_changes(s) ||
                !c->hm().get_htlcs_in_oldest_unrevoked_ctx(s).empty())
              return false;
        }
        return true;
      });
    }));
  }

  std::int64_t confirmed(Abstract_Wallet& w) {
    return on_loop([&] { return w.get_balance().confirmed; });
  }

  watch_test::RegtestWatchHarness chain;
  test_support::TempDir files;  // outlives the nodes, which write their files when they stop
  BackupWorkersScope workers;
  std::unique_ptr<LnNodeHarness> h;
  std::string path_a;
  LnTestNode* a = nullptr;
  LnTestNode* b = nullptr;
  Bytes chan_id;
  std::string funding_txid;
  std::shared_ptr<Abstract_Wallet> restored;
  std::shared_ptr<Abstract_Wallet> other;
  std::future<void> request;
};

TEST_F(RegtestBackupRestore, TheRestoredWalletGetsItsCoinsBackThroughThePeersForceClose) {
  open_channel(300'000);
  pay_b(50'000);
  const std::int64_t a_msat = on_loop([&] { return chan_of(*a)->balance(LOCAL); });
  ASSERT_EQ(a_msat, 250'000'000);
  const std::string text = wa().export_channel_backup(chan_id);
  const std::string seed = wa().wallet().get_seed(std::nullopt);
  const Bytes a_node_id = a->node_id();

  // A is lost: its node stops and its wallet file goes.
  h->stop_node(*a);
  ASSERT_TRUE(chain.wait([&] { return on_loop([&] { return chan_of(*b)->peer_state() == PeerState::DISCONNECTED; }); }));
  std::filesystem::remove(path_a);

  // A wallet of another seed cannot read the backup.
  other = TestLNWallet::open_wallet_file((files / "other").string(), chain.config());
  ASSERT_TRUE(backups_of(*other));
  EXPECT_EQ(test_support::error_text([&] { on_loop([&] { backups_of(*other)->import_channel_backup(text); }); }),
            "Incorrect password");
  EXPECT_TRUE(backups_of(*other)->channel_backups().empty());
  EXPECT_FALSE(other->db()->get_dict("channel_backups")->contains(bh2u(chan_id)));

  // A's seed in a new file, online.
  restored = restore_wallet_from_text(seed, (files / "restored").string(), chain.config(), std::nullopt, std::nullopt,
                                      /*encrypt_file=*/false)
                 .wallet;
  ASSERT_TRUE(restored);
  restored->start_network(std::shared_ptr<WalletNetwork>(&chain.network(), [](WalletNetwork*) {}));
  // The funding's change, as litecoind holds it, comes back with the seed.
  const Transaction funding(chain.node_tx(funding_txid).at("hex").get<std::string>());
  const std::int64_t before = on_loop([&] {
    std::int64_t sum = 0;
    for (const TxOutput& out : funding.outputs())
      if (const auto address = out.address(); address && restored->is_mine(*address)) sum += out.value.sats();
    return sum;
  });
  EXPECT_GT(before, 0) << "the funding's change is the seed's";
  ASSERT_TRUE(chain.wait([&] { return confirmed(*restored) == before; })) << confirmed(*restored) << " != " << before;
  const auto backups = backups_of(*restored);
  ASSERT_TRUE(backups);
  on_loop([&] { backups->import_channel_backup(text); });
  ASSERT_EQ(backups->channel_backups().size(), 1u);
  const std::shared_ptr<ChannelBackup> backup = backups->channel_backups().begin()->second;
  EXPECT_EQ(backup->channel_id(), chan_id);

  // The backup connects as A's node and asks B to close.
  LogCapture log(true);
  request = run_coroutine_threadsafe(h->loop(), backups->request_force_close(chan_id));
  ASSERT_TRUE(chain.wait([&] { return on_loop([&] { return chan_of(*b)->get_state() == ChannelState::FORCE_CLOSING; }); }))
      << channel_state_name(on_loop([&] { return chan_of(*b)->get_state(); }));
  EXPECT_TRUE(log.contains("we are ahead of remote! trying to force-close."));
  const std::string ctx = on_loop([&] { return chan_of(*b)->force_close_tx().txid().value(); });
  ASSERT_TRUE(chain.wait([&] { return chain.in_node_mempool(ctx); }));
  chain.mine(1);

  // The to_remote output of B's commitment, as litecoind holds it: A's
  // balance less the commitment fee A pays as funder, to an address of
  // A's seed.
  const Transaction mined(chain.node_tx(ctx).at("hex").get<std::string>());
  const std::int64_t fee = chain.node_fee(ctx);
  std::optional<std::int64_t> to_a;
  on_loop([&] {
    for (const TxOutput& out : mined.outputs())
      if (const auto address = out.address(); address && restored->is_mine(*address)) {
        EXPECT_FALSE(to_a) << "one output of B's commitment is A's";
        to_a = out.value.sats();
      }
  });
  ASSERT_TRUE(to_a) << "no output of B's commitment pays the restored wallet";
  EXPECT_EQ(*to_a, a_msat / 1000 - fee);
  ASSERT_TRUE(chain.wait_synced(*restored));
  ASSERT_TRUE(chain.wait([&] { return confirmed(*restored) == before + *to_a; }))
      << confirmed(*restored) << " != " << before << " + " << *to_a;
  // The backup's watcher follows the close.
  EXPECT_TRUE(chain.wait([&] { return on_loop([&] { return backup->get_state() >= ChannelState::CLOSED; }); }))
      << channel_state_name(on_loop([&] { return backup->get_state(); }));

  // Stopping the restored wallet ends the request's connection, which is
  // still up, before the backup worker goes.
  ASSERT_EQ(request.wait_for(0s), std::future_status::timeout) << "the connection ended early";
  restored->stop();
  EXPECT_EQ(request.wait_for(20s), std::future_status::ready) << "the request outlived its wallet";
  EXPECT_TRUE(chain.wait([&] { return on_loop([&] { return wb().peers().count(a_node_id) == 0; }); }))
      << "B still sees the backup's connection";
}

}  // namespace
}  // namespace vantorel::ln
