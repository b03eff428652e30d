// Chain watchers and the local watchtower: the sweep store's schema, its
// requests and the raw bytes it keeps; channel statuses by depth; plan
// entries that wait for their locks, are ready, are dust or are spent
// already; the watchtower sending a stored transaction once; and, against
// litecoind -regtest through the test wallet server, the network's local
// watchtower punishing a closing transaction and a wallet watcher sweeping
// into a real wallet.
#include "wallet/wallet_services.h"
#include "lightning/lnwatcher.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/asyncio.h"
#include "core/bytes.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/simple_config.h"
#include "lightning/ln_services.h"
#include "network/network.h"
#include "tests/lightning/ln_watch_harness.h"
#include "tests/support/loop_scope.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/wallet_db.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;
using namespace watch_test;
using test_support::LogCapture;
using test_support::TempDir;

std::string random_txid() {
  Bytes b(32);
  random_bytes(b);
  return bh2u(b);
}

// A funding transaction paying `value` to the address (its input made up).
Transaction funding_tx(const std::string& address, std::int64_t value) {
  return test_support::make_test_tx({random_txid() + ":0"}, {{address, value}});
}

std::string outpoint_of(const Transaction& tx, int index) { return *tx.txid() + ":" + std::to_string(index); }

// ---------------------------------------------------------------------------
// A loop made the process's loop, for unit tests.

using test_support::LoopScope;

// ---------------------------------------------------------------------------
// SweepStore

class SweepStoreTest : public ::testing::Test {
 protected:
  SweepStoreTest() : store_(std::make_unique<SweepStore>(*env_.loop, path())) {}
  ~SweepStoreTest() override { store_.reset(); }
  std::string path() const { return (dir_.path() / "watchtower_db").string(); }

  // Rows of a query read through another connection (committed rows only).
  std::vector<std::vector<std::string>> query(const std::string& sql) const {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 2000);
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          row.emplace_back(text ? text : "NULL");
        }
        rows.push_back(std::move(row));
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  test_support::NetScope net_{set_regtest};
  TempDir dir_;
  LoopScope env_;
  std::unique_ptr<SweepStore> store_;
};

TEST_F(SweepStoreTest, SchemaIsTheTwoTablesInOrder) {
  store_->get_num_tx("x:0").get();  // the worker has created the tables
  const auto tables = query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0][0], "channel_info");
  EXPECT_EQ(tables[1][0], "sweep_txs");
  // name, declared type, not null, primary key position.
  const std::vector<std::vector<std::string>> channel_info = {{"outpoint", "VARCHAR(34)", "1", "1"},
                                                              {"address", "VARCHAR(32)", "0", "0"}};
  const std::vector<std::vector<std::string>> sweep_txs = {{"funding_outpoint", "VARCHAR(34)", "1", "0"},
                                                           {"ctn", "INTEGER", "1", "0"},
                                                           {"prevout", "VARCHAR(34)", "0", "0"},
                                                           {"tx", "VARCHAR", "0", "0"}};
  EXPECT_EQ(query("SELECT name, type, \"notnull\", pk FROM pragma_table_info('channel_info')"), channel_info);
  EXPECT_EQ(query("SELECT name, type, \"notnull\", pk FROM pragma_table_info('sweep_txs')"), sweep_txs);
}

TEST_F(SweepStoreTest, RequestsAnswerWhatWasStoredAndEachWriteIsCommittedAtOnce) {
  const TestKey k = TestKey::from_seed(1);
  const TestKey to = TestKey::from_seed(2);
  const std::string a = random_txid() + ":0";
  const std::string b = random_txid() + ":1";
  const std::string p1 = random_txid() + ":0";
  const std::string p2 = random_txid() + ":1";
  const Transaction t1 = signed_p2wpkh_spend(k, p1, 100000, to.address, 1000);
  const Transaction t2 = signed_p2wpkh_spend(k, p2, 200000, to.address, 1000);

  // An unknown channel: 0, and nothing written.
  EXPECT_EQ(store_->get_ctn(a, "other").get(), 0);
  EXPECT_EQ(store_->get_ctn(a, "addr_a").get(), 0);
  EXPECT_EQ(query("SELECT count(*) FROM channel_info")[0][0], "0");
  EXPECT_EQ(store_->get_address(a).get(), std::nullopt);
  // A sweep of a channel never asked about has no address to watch.
  EXPECT_THROW(store_->add_sweep_tx(b, 7, p1, t1.serialize()).get(), ValueError);
  EXPECT_EQ(query("SELECT count(*) FROM sweep_txs")[0][0], "0");

  // The first sweep enters the channel with the address it was last asked
  // with; later questions keep it.
  store_->add_sweep_tx(a, 3, p1, t1.serialize()).get();
  EXPECT_EQ(query("SELECT outpoint, address FROM channel_info"),
            (std::vector<std::vector<std::string>>{{a, "addr_a"}}));
  EXPECT_EQ(store_->get_ctn(a, "other").get(), 3);
  EXPECT_EQ(store_->get_address(a).get(), "addr_a");
  EXPECT_EQ(store_->get_address(b).get(), std::nullopt);
  store_->add_sweep_tx(a, 5, p2, t2.serialize()).get();
  EXPECT_EQ(store_->get_ctn(b, "addr_b").get(), 0);
  store_->add_sweep_tx(b, 7, p1, t1.serialize()).get();
  // Committed without closing the store.
  EXPECT_EQ(query("SELECT count(*) FROM sweep_txs")[0][0], "3");

  EXPECT_EQ(store_->get_ctn(a, "addr_a").get(), 5);
  EXPECT_EQ(store_->get_num_tx(a).get(), 2);
  EXPECT_EQ(store_->list_sweep_tx().get(), (std::set<std::string>{a, b}));
  const auto txs = store_->get_sweep_tx(a, p2).get();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].txid(), t2.txid());
  EXPECT_TRUE(store_->get_sweep_tx(a, random_txid() + ":0").get().empty());
  EXPECT_EQ(store_->list_channels().get(),
            (std::vector<std::pair<std::string, std::string>>{{a, "addr_a"}, {b, "addr_b"}}));

  store_->remove_sweep_tx(a).get();
  EXPECT_EQ(store_->get_num_tx(a).get(), 0);
  EXPECT_EQ(store_->list_sweep_tx().get(), (std::set<std::string>{b}));
  store_->remove_channel(a).get();
  EXPECT_EQ(store_->list_channels().get(), (std::vector<std::pair<std::string, std::string>>{{b, "addr_b"}}));
  EXPECT_EQ(query("SELECT count(*) FROM channel_info")[0][0], "1");
}

// A client re-sends the sweeps of commitment 0 while the tower answers 0
// (which also means "none"): each is kept once, and the sweep of another
// output of the same commitment still goes in.  Another transaction for a
// (commitment, output) already held leaves the first one.
TEST_F(SweepStoreTest, ASweepHandedOverAgainIsKeptOnce) {
  const TestKey k = TestKey::from_seed(1);
  const TestKey to = TestKey::from_seed(2);
  const std::string funding = random_txid() + ":0";
  const std::string p1 = random_txid() + ":0";
  const std::string p2 = random_txid() + ":1";
  const Transaction t1 = signed_p2wpkh_spend(k, p1, 100000, to.address, 1000);
  const Transaction t2 = signed_p2wpkh_spend(k, p2, 100000, to.address, 1000);
  EXPECT_EQ(store_->get_ctn(funding, "addr").get(), 0);
  for (int round = 0; round < 3; ++round) store_->add_sweep_tx(funding, 0, p1, t1.serialize()).get();
  EXPECT_EQ(store_->get_num_tx(funding).get(), 1);
  EXPECT_EQ(store_->get_ctn(funding, "addr").get(), 0);
  store_->add_sweep_tx(funding, 0, p2, t2.serialize()).get();
  store_->add_sweep_tx(funding, 1, p1, t1.serialize()).get();
  EXPECT_EQ(store_->get_num_tx(funding).get(), 3);
  EXPECT_EQ(store_->get_sweep_tx(funding, p1).get().size(), 2u);
  const Transaction other = signed_p2wpkh_spend(k, p1, 100000, to.address, 5000);
  ASSERT_NE(other.txid(), t1.txid());
  EXPECT_NO_THROW(store_->add_sweep_tx(funding, 0, p1, other.serialize()).get());
  EXPECT_EQ(store_->get_num_tx(funding).get(), 3);
  for (const Transaction& kept : store_->get_sweep_tx(funding, p1).get()) EXPECT_EQ(kept.txid(), t1.txid());
}

TEST_F(SweepStoreTest, KeepsRawBytesAsABlobAndRefusesIncompleteTransactions) {
  const TestKey k = TestKey::from_seed(3);
  const TestKey to = TestKey::from_seed(4);
  const std::string prevout = random_txid() + ":2";
  PartialTransaction signed_psbt = sign_p2wpkh_spend(k, prevout, 50000, to.address, 500);
  const Bytes network_bytes = signed_psbt.serialize_to_network_bytes();
  PartialTransaction unsigned_psbt = signed_psbt;
  unsigned_psbt.remove_signatures();
  // The network form with the witness taken out.
  Transaction unsigned_raw(bh2u(network_bytes));
  unsigned_raw.inputs()[0].witness.reset();
  unsigned_raw.invalidate_ser_cache();

  struct Case {
    const char* what;
    std::string raw_hex;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"signed, network form", bh2u(network_bytes), true},
      {"signed PSBT", bh2u(signed_psbt.serialize_psbt()), true},
      {"PSBT without signatures", bh2u(unsigned_psbt.serialize_psbt()), false},
      {"network form without witness", unsigned_raw.serialize_to_network(), false},
  };
  const std::string funding = random_txid() + ":0";
  EXPECT_EQ(store_->get_ctn(funding, "addr").get(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_->remove_sweep_tx(funding).get();
    auto future = store_->add_sweep_tx(funding, 1, prevout, c.raw_hex);
    if (c.stored) {
      EXPECT_NO_THROW(future.get());
      const auto rows = query("SELECT typeof(tx), hex(tx), prevout, ctn FROM sweep_txs");
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0][0], "blob");
      std::string upper = bh2u(network_bytes);
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      EXPECT_EQ(rows[0][1], upper);
      EXPECT_EQ(rows[0][2], prevout);
      EXPECT_EQ(rows[0][3], "1");
    } else {
      EXPECT_THROW(future.get(), ValueError);
      EXPECT_EQ(store_->get_num_tx(funding).get(), 0);
    }
  }
}

// A legacy transaction of `inputs` inputs (scriptSig OP_TRUE) paying one
// output: 4 weight units a byte, about 168 per input.
std::string wide_tx(int inputs) {
  std::vector<std::string> outpoints;
  for (int i = 0; i < inputs; ++i) outpoints.push_back(random_txid() + ":" + std::to_string(i % 7));
  return test_support::make_test_tx(outpoints, {{TestKey::from_seed(5).address, 1000}}).serialize();
}

TEST_F(SweepStoreTest, RefusesWhatDoesNotParseOrExceedsTheStandardWeight) {
  const std::string funding = random_txid() + ":0";
  const std::string prevout = random_txid() + ":0";
  ASSERT_EQ(store_->get_ctn(funding, "addr").get(), 0);
  const std::string below = wide_tx(2300);  // ~386,000 weight units
  const std::string above = wide_tx(2400);  // ~403,000
  ASSERT_LT(above.size() / 2, static_cast<std::size_t>(MAX_SWEEP_TX_WEIGHT));  // refused by weight, not by bytes
  struct Case {
    const char* what;
    std::string raw_hex;
    std::string error;  // empty: stored
  };
  const std::vector<Case> cases = {
      {"not hex", "zz", "sweep transaction does not parse"},
      {"one byte", "00", "sweep transaction does not parse"},
      {"truncated", below.substr(0, below.size() / 2), "sweep transaction does not parse"},
      {"above the weight limit", above, "sweep transaction is too large: "},
      {"more bytes than the limit", std::string(2 * MAX_SWEEP_TX_WEIGHT + 2, '0'), "sweep transaction is too large: "},
      {"below the weight limit", below, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto future = store_->add_sweep_tx(funding, 1, prevout, c.raw_hex);
    if (c.error.empty()) {
      EXPECT_NO_THROW(future.get());
      EXPECT_EQ(store_->get_num_tx(funding).get(), 1);
      continue;
    }
    try {
      future.get();
      ADD_FAILURE() << "stored";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
    EXPECT_EQ(store_->get_num_tx(funding).get(), 0);
  }
}

// 10,000 requests of a client that hands over sweeps for many channels and
// commitments, repeats some and asks about channels the tower never held:
// the store keeps within each bound, refuses beyond it with a clear error,
// and a question writes nothing.
TEST_F(SweepStoreTest, StaysWithinItsBoundsUnderManyRequests) {
  SweepStoreLimits limits;
  limits.max_sweeps_per_channel = 40;
  limits.max_bytes_per_channel = 30 * 200;  // fewer than 40 sweeps of ~190 bytes
  limits.max_sweeps = 300;
  limits.max_bytes = 1'000'000;
  limits.max_channels = 12;
  limits.max_pending_channels = 20;
  store_.reset();
  store_ = std::make_unique<SweepStore>(*env_.loop, path(), limits);

  const TestKey k = TestKey::from_seed(6);
  const TestKey to = TestKey::from_seed(7);
  std::vector<std::string> channels;
  for (int i = 0; i < 20; ++i) channels.push_back(random_txid() + ":" + std::to_string(i));
  const std::string prevout = random_txid() + ":0";
  const std::string sweep = signed_p2wpkh_spend(k, prevout, 100000, to.address, 1000).serialize();
  const std::int64_t sweep_size = static_cast<std::int64_t>(sweep.size() / 2);

  // Groups of four: the question of a sync round about one channel; a
  // question about a channel nobody hands sweeps for, or a sweep of a
  // channel never asked about; a sweep of the round's channel (commitment
  // 0 handed over again now and then); a sweep of one busy channel.
  std::vector<SqlFuture<void>> adds;
  int questions = 0;
  for (int call = 0; call < 10'000; ++call) {
    const int m = call / 4;
    const std::string& channel = channels[m % channels.size()];
    switch (call % 4) {
      case 0:
        store_->get_ctn(channel, "addr" + std::to_string(m % channels.size()));
        ++questions;
        break;
      case 1:
        if (m % 2 == 0) {
          store_->get_ctn(random_txid() + ":0", "stranger");
          ++questions;
        } else {
          adds.push_back(store_->add_sweep_tx(random_txid() + ":1", call, prevout, sweep));
        }
        break;
      case 2:
        adds.push_back(store_->add_sweep_tx(channel, m % 3 == 0 ? 0 : call, prevout, sweep));
        break;
      default:
        adds.push_back(store_->add_sweep_tx(channels[0], call, prevout, sweep));
    }
  }
  std::map<std::string, int> errors;
  for (SqlFuture<void>& f : adds) {
    try {
      f.get();
    } catch (const SweepStoreFull& e) {
      const std::string text = e.what();
      errors[text.substr(0, text.find(" ("))]++;
    } catch (const ValueError& e) {
      const std::string text = e.what();
      errors[text.substr(0, 15)]++;
    }
  }
  EXPECT_EQ(questions, 3750);
  EXPECT_EQ(adds.size(), 6250u);
  // Every kind of refusal came up.
  EXPECT_GT(errors["the watchtower holds the most channels it keeps"], 0) << fmt::format("{}", errors);
  EXPECT_GT(errors["unknown channel"], 0) << fmt::format("{}", errors);
  bool per_channel = false, total = false;
  for (const auto& [text, n] : errors) {
    per_channel = per_channel || text.rfind("the watchtower holds the most it keeps for channel", 0) == 0;
    total = total || text == "the watchtower's store is full";
  }
  EXPECT_TRUE(per_channel) << fmt::format("{}", errors);
  EXPECT_TRUE(total) << fmt::format("{}", errors);

  // Within every bound, and only channels that were handed sweeps.
  EXPECT_EQ(query("SELECT count(*) FROM sweep_txs")[0][0], std::to_string(limits.max_sweeps));
  EXPECT_LE(std::stoll(query("SELECT sum(length(tx)) FROM sweep_txs")[0][0]), limits.max_bytes);
  EXPECT_EQ(std::stoll(query("SELECT count(*) FROM channel_info")[0][0]), limits.max_channels);
  for (const auto& row : query("SELECT funding_outpoint, count(*), sum(length(tx)) FROM sweep_txs "
                               "GROUP BY funding_outpoint")) {
    SCOPED_TRACE(row[0]);
    EXPECT_NE(std::find(channels.begin(), channels.end(), row[0]), channels.end());
    EXPECT_LE(std::stoll(row[1]), limits.max_sweeps_per_channel);
    EXPECT_LE(std::stoll(row[2]), limits.max_bytes_per_channel);
    EXPECT_EQ(std::stoll(row[1]) * sweep_size, std::stoll(row[2]));
  }
  // One sweep per (channel, commitment, output).
  EXPECT_TRUE(query("SELECT 1 FROM sweep_txs GROUP BY funding_outpoint, ctn, prevout HAVING count(*) > 1").empty());
  for (const auto& [outpoint, address] : store_->list_channels().get())
    EXPECT_NE(std::find(channels.begin(), channels.end(), outpoint), channels.end()) << outpoint << " " << address;

  // Room again once a channel goes; a repeat of a held sweep still
  // succeeds while the store is full.
  const auto held = query("SELECT funding_outpoint, ctn FROM sweep_txs LIMIT 1");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NO_THROW(store_->add_sweep_tx(held[0][0], std::stoll(held[0][1]), prevout, sweep).get());
  const std::string gone = held[0][0];
  const std::int64_t freed = store_->get_num_tx(gone).get();
  store_->remove_sweep_tx(gone).get();
  store_->remove_channel(gone).get();
  const std::string fresh = random_txid() + ":0";
  store_->get_ctn(fresh, "fresh").get();
  for (std::int64_t n = 0; n < std::min<std::int64_t>(freed, 25); ++n)
    EXPECT_NO_THROW(store_->add_sweep_tx(fresh, n, prevout, sweep).get()) << n;
  EXPECT_EQ(store_->get_address(fresh).get(), "fresh");
}

// Each bound in turn: the sweeps that fit are kept, the next is refused
// with the error that names the bound, and nothing of it is stored.
TEST_F(SweepStoreTest, EachBoundRefusesTheSweepBeyondIt) {
  const TestKey k = TestKey::from_seed(6);
  const std::string prevout = random_txid() + ":0";
  const std::string sweep = signed_p2wpkh_spend(k, prevout, 100000, k.address, 1000).serialize();
  const std::int64_t size = static_cast<std::int64_t>(sweep.size() / 2);
  struct Case {
    const char* what;
    SweepStoreLimits limits;
    int channels;     // sweeps go to this many channels in turn
    int kept;         // sweeps stored before the first refusal
    std::string error;
  };
  const auto limits = [](auto change) {
    SweepStoreLimits l;
    change(l);
    return l;
  };
  const std::vector<Case> cases = {
      {"sweeps of a channel", limits([](SweepStoreLimits& l) { l.max_sweeps_per_channel = 5; }), 1, 5,
       "the watchtower holds the most it keeps for channel "},
      {"bytes of a channel", limits([&](SweepStoreLimits& l) { l.max_bytes_per_channel = 3 * size + size / 2; }), 1,
       3, "the watchtower holds the most it keeps for channel "},
      {"sweeps in all", limits([](SweepStoreLimits& l) { l.max_sweeps = 7; }), 3, 7,
       "the watchtower's store is full (7 sweeps, "},
      {"bytes in all", limits([&](SweepStoreLimits& l) { l.max_bytes = 4 * size; }), 2, 4,
       "the watchtower's store is full (4 sweeps, "},
      {"channels", limits([](SweepStoreLimits& l) { l.max_channels = 2; }), 3, 2,
       "the watchtower holds the most channels it keeps (2)"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_.reset();
    store_ = std::make_unique<SweepStore>(*env_.loop, (dir_.path() / ("bounds_" + std::to_string(run++))).string(),
                                          c.limits);
    std::vector<std::string> channels;
    for (int i = 0; i < c.channels; ++i) {
      channels.push_back(random_txid() + ":0");
      store_->get_ctn(channels.back(), "addr").get();
    }
    int kept = 0;
    std::string error;
    for (int n = 0; n < 50 && error.empty(); ++n) {
      try {
        store_->add_sweep_tx(channels[n % c.channels], n, prevout, sweep).get();
        ++kept;
      } catch (const SweepStoreFull& e) {
        error = e.what();
      }
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    std::int64_t stored = 0;
    for (const std::string& channel : channels) stored += store_->get_num_tx(channel).get();
    EXPECT_EQ(stored, c.kept);
  }
}

// Questions about channels the store does not hold write nothing; only the
// last few addresses asked with are remembered for a first sweep.
TEST_F(SweepStoreTest, QuestionsAboutUnknownChannelsWriteNothing) {
  SweepStoreLimits limits;
  limits.max_pending_channels = 100;
  store_.reset();
  store_ = std::make_unique<SweepStore>(*env_.loop, path(), limits);
  store_->get_num_tx("x:0").get();
  const std::int64_t size_before = store_->filesize();
  std::vector<std::string> asked;
  for (int i = 0; i < 5000; ++i) {
    asked.push_back(random_txid() + ":0");
    store_->get_ctn(asked.back(), TestKey::from_seed(8).address);
  }
  EXPECT_EQ(store_->get_ctn(asked.back(), "again").get(), 0);
  EXPECT_EQ(query("SELECT count(*) FROM channel_info")[0][0], "0");
  EXPECT_TRUE(store_->list_channels().get().empty());
  EXPECT_EQ(store_->filesize(), size_before);
  // The oldest addresses are forgotten, the newest still enter a channel.
  const TestKey k = TestKey::from_seed(9);
  const std::string prevout = random_txid() + ":0";
  const std::string sweep = signed_p2wpkh_spend(k, prevout, 100000, k.address, 1000).serialize();
  EXPECT_THROW(store_->add_sweep_tx(asked.front(), 1, prevout, sweep).get(), ValueError);
  EXPECT_THROW(store_->add_sweep_tx(asked[asked.size() - 101], 1, prevout, sweep).get(), ValueError);
  store_->add_sweep_tx(asked[asked.size() - 100], 1, prevout, sweep).get();
  store_->add_sweep_tx(asked.back(), 1, prevout, sweep).get();
  EXPECT_EQ(store_->get_address(asked.back()).get(), "again");
  EXPECT_EQ(store_->list_channels().get().size(), 2u);
}

TEST(SweepStoreLimitsTest, DefaultsAreTheConstants) {
  const SweepStoreLimits d;
  EXPECT_EQ(d.max_sweeps_per_channel, WATCHTOWER_MAX_SWEEPS_PER_CHANNEL);
  EXPECT_EQ(d.max_bytes_per_channel, WATCHTOWER_MAX_BYTES_PER_CHANNEL);
  EXPECT_EQ(d.max_sweeps, WATCHTOWER_MAX_SWEEPS);
  EXPECT_EQ(d.max_bytes, WATCHTOWER_MAX_BYTES);
  EXPECT_EQ(d.max_channels, WATCHTOWER_MAX_CHANNELS);
  EXPECT_EQ(d.max_pending_channels, WATCHTOWER_MAX_PENDING_CHANNELS);
  EXPECT_EQ(MAX_SWEEP_TX_WEIGHT, 400'000);
  // A channel's bound holds more than one of the largest transactions, the
  // store's more than one channel's.
  EXPECT_GT(WATCHTOWER_MAX_BYTES_PER_CHANNEL, MAX_SWEEP_TX_WEIGHT);
  EXPECT_GE(WATCHTOWER_MAX_BYTES, WATCHTOWER_MAX_BYTES_PER_CHANNEL);
  EXPECT_GE(WATCHTOWER_MAX_SWEEPS, WATCHTOWER_MAX_SWEEPS_PER_CHANNEL);
}

// ---------------------------------------------------------------------------
// Watchers over a scriptable network

// One channel: funding output to key F, closed by a transaction paying
// everything to key K (output 0).
struct Scenario {
  TestKey f = TestKey::from_seed(10);
  TestKey k = TestKey::from_seed(11);
  TestKey dest = TestKey::from_seed(12);
  std::int64_t value = 1000000;
  Transaction funding = funding_tx(f.address, value);
  std::string funding_outpoint = outpoint_of(funding, 0);
  Transaction closing = signed_p2wpkh_spend(f, funding_outpoint, value, k.address, 1000);
  std::string to_local = outpoint_of(closing, 0);
  std::int64_t to_local_value = value - 1000;
};

class WalletWatcherUnitTest : public ::testing::Test {
 protected:
  WalletWatcherUnitTest() {
    network_ = std::make_shared<RecordingWatcherNetwork>(env_.loop);
    worker_ = std::make_unique<FakeChannelWorker>(cfg_.config(), nullptr, "w1");
    chan_ = std::make_shared<PlannedChannel>(s_.funding_outpoint, s_.f.address, worker_.get());
    worker_->add_channel(chan_);
    watcher_ = std::make_shared<LNWalletWatcher>(*worker_, network_);
    // No history synchroniser on this network: events are only logged and
    // each pass is run by the test.
    watcher_->start_network();
    watcher_->add_channel(s_.funding_outpoint, s_.f.address);
  }
  ~WalletWatcherUnitTest() override {
    watcher_->stop();
    watcher_.reset();
  }

  void set_height(int height) { network_->set_height(height); }
  // One pass over the channel as an event would run it, with the
  // bookkeeping up to date.
  void pass() {
    watcher_->set_up_to_date(true);
    env_.run(watcher_->check_onchain_situation(s_.f.address, s_.funding_outpoint));
  }
  // Funding mined at 100; the closing transaction with `conf`
  // confirmations (0: in the mempool); two passes, so that the closing
  // transaction's outputs are followed.
  void close_with_confirmations(int conf, int local_height = 300) {
    set_height(local_height);
    deliver(*watcher_, s_.funding, 100);
    pass();
    deliver(*watcher_, s_.closing, conf == 0 ? 0 : local_height - conf + 1);
    pass();
    pass();
  }
  std::string entry_name(const std::string& name) const { return name + " " + chan_->get_id_for_log(); }

  test_support::NetScope net_{set_regtest};
  test_support::WalletTestConfig cfg_;
  LoopScope env_;
  Scenario s_;
  std::shared_ptr<RecordingWatcherNetwork> network_;
  std::unique_ptr<FakeChannelWorker> worker_;
  std::shared_ptr<PlannedChannel> chan_;
  std::shared_ptr<LNWalletWatcher> watcher_;
};

TEST_F(WalletWatcherUnitTest, NamesItselfAfterItsWorkerAndIgnoresEventsWithoutASynchronizer) {
  EXPECT_EQ(watcher_->diagnostic_name(), "w1-LNW");
  LogCapture log(/*debug=*/true);
  trigger_callback("network_updated");
  EXPECT_TRUE(test_support::wait_until([&] { return log.contains("synchronizer not set yet"); }));
  EXPECT_EQ(worker_->channel_updates(), 0);
  EXPECT_EQ(watcher_->get_channel_status(s_.funding_outpoint), "unknown");
}

TEST_F(WalletWatcherUnitTest, StatusFollowsTheClosingTransactionsDepth) {
  set_height(300);
  deliver(*watcher_, s_.funding, 100);
  pass();
  EXPECT_EQ(watcher_->get_channel_status(s_.funding_outpoint), "open");
  EXPECT_EQ(chan_->get_state(), ChannelState::FUNDED);
  EXPECT_EQ(watcher_->get_channel_status(s_.to_local), "unknown");
  // Closed in the mempool, then mined; nothing to sweep: watched until
  // the closing transaction is deep.
  deliver(*watcher_, s_.closing, 0);
  pass();
  pass();
  EXPECT_EQ(watcher_->get_channel_status(s_.funding_outpoint), "closed (0)");
  EXPECT_EQ(watcher_->get_channel_status(s_.to_local), "open");
  EXPECT_EQ(watcher_->get_tx_mined_depth(*s_.closing.txid()), TxMinedDepth::MEMPOOL);
  struct Step {
    int local_height;
    const char* status;
    bool watched;
    ChannelState state;
    TxMinedDepth depth;
  };
  // The closing transaction is mined at 301.
  deliver(*watcher_, s_.closing, 301);
  const std::vector<Step> steps = {
      {301, "closed (1)", true, ChannelState::CLOSED, TxMinedDepth::SHALLOW},
      {303, "closed (3)", true, ChannelState::CLOSED, TxMinedDepth::SHALLOW},
      {400, "closed (100)", true, ChannelState::CLOSED, TxMinedDepth::SHALLOW},
      {401, "closed (deep)", false, ChannelState::REDEEMED, TxMinedDepth::DEEP},
  };
  LogCapture log(/*debug=*/true);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.status);
    set_height(step.local_height);
    pass();
    EXPECT_EQ(watcher_->get_channel_status(s_.funding_outpoint), step.status);
    EXPECT_EQ(watcher_->is_watching(s_.f.address), step.watched);
    EXPECT_EQ(chan_->get_state(), step.state);
    EXPECT_EQ(watcher_->get_tx_mined_depth(*s_.closing.txid()), step.depth);
  }
  EXPECT_TRUE(log.contains("unwatching " + s_.funding_outpoint));
  EXPECT_EQ(watcher_->get_tx_mined_depth(std::nullopt), TxMinedDepth::FREE);
  EXPECT_EQ(watcher_->get_tx_mined_depth(random_txid()), TxMinedDepth::FREE);
}

TEST_F(WalletWatcherUnitTest, AnEntryWaitsForItsLocksAsAFutureTransactionOrIsBroadcast) {
  struct Case {
    const char* what;
    int conf;             // of the closing transaction
    std::int64_t csv;     // of the entry
    std::int64_t cltv;    // of the entry (0: none); local height 300
    int future_blocks;    // 0: broadcast
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"csv 144 at 10 confirmations", 10, 144, 0, 134, "waiting for {}: CSV (10 >= 144), prevout: {}"},
      {"csv 144 in the mempool", 0, 144, 0, 144, "waiting for {}: CSV (0 >= 144), prevout: {}"},
      {"csv 144 at 144 confirmations", 144, 144, 0, 0, "trying to redeem {}: {}"},
      {"cltv 310 at 300", 5, 0, 310, 10, "waiting for {}: CLTV (300 > 310), prevout {}"},
      {"cltv 300 at 300", 5, 0, 300, 0, "trying to redeem {}: {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh worker and watcher for each case.
    watcher_->stop();
    watcher_.reset();
    worker_ = std::make_unique<FakeChannelWorker>(cfg_.config(), nullptr, "w1");
    chan_ = std::make_shared<PlannedChannel>(s_.funding_outpoint, s_.f.address, worker_.get());
    worker_->add_channel(chan_);
    network_ = std::make_shared<RecordingWatcherNetwork>(env_.loop);
    watcher_ = std::make_shared<LNWalletWatcher>(*worker_, network_);
    watcher_->start_network();
    watcher_->add_channel(s_.funding_outpoint, s_.f.address);

    const SweepInfo entry =
        p2wpkh_sweep_entry("to_local", s_.k, s_.to_local, s_.to_local_value, s_.dest.address, 500, c.csv, c.cltv);
    const std::string sweep_txid = *entry.gen_tx()->txid();
    chan_->set_plan(*s_.closing.txid(), {{s_.to_local, entry}});
    LogCapture log(/*debug=*/true);
    close_with_confirmations(c.conf);
    const std::string name = entry_name("to_local");
    EXPECT_TRUE(log.contains(fmt::format(fmt::runtime(c.log_line), name, s_.to_local)))
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_EQ(worker_->labels().count(sweep_txid), 1u);
    EXPECT_EQ(worker_->labels()[sweep_txid], name);
    if (c.future_blocks > 0) {
      EXPECT_TRUE(network_->broadcasts().empty());
      const auto future = worker_->future_txs();
      ASSERT_FALSE(future.empty());
      for (const auto& f : future) {
        EXPECT_EQ(f.tx.txid(), sweep_txid);
        EXPECT_EQ(f.num_blocks, c.future_blocks);
      }
      EXPECT_TRUE(log.contains("added future tx: " + name + ". prevout: " + s_.to_local));
      EXPECT_GE(worker_->wallet_updates(), 1);
    } else {
      EXPECT_TRUE(worker_->future_txs().empty());
      const auto sent = network_->broadcasts();
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back(), sweep_txid);
    }
    // Something is left to sweep: still watched.
    EXPECT_TRUE(watcher_->is_watching(s_.f.address));
  }
}

TEST_F(WalletWatcherUnitTest, ARefusedFutureTransactionIsLogged) {
  chan_->set_plan(*s_.closing.txid(), {{s_.to_local, p2wpkh_sweep_entry("to_local", s_.k, s_.to_local,
                                                                         s_.to_local_value, s_.dest.address, 500, 144)}});
  worker_->refuse_future_txs(true);
  LogCapture log(/*debug=*/true);
  close_with_confirmations(10);
  EXPECT_TRUE(log.contains("could not add future tx: " + entry_name("to_local") + ". prevout: " + s_.to_local));
  EXPECT_FALSE(log.contains("added future tx"));
  EXPECT_EQ(worker_->wallet_updates(), 0);
  EXPECT_TRUE(network_->broadcasts().empty());
}

TEST_F(WalletWatcherUnitTest, ADustEntryIsLoggedAndNothingIsStored) {
  chan_->set_plan(*s_.closing.txid(), {{s_.to_local, dust_sweep_entry("to_local", 144)}});
  LogCapture log(/*debug=*/true);
  close_with_confirmations(10);
  EXPECT_TRUE(log.contains("w1-LNW"));
  EXPECT_TRUE(log.contains(entry_name("to_local") + " could not claim output: " + s_.to_local + ", dust"));
  EXPECT_TRUE(worker_->future_txs().empty());
  EXPECT_TRUE(worker_->labels().empty());
  EXPECT_TRUE(network_->broadcasts().empty());
  EXPECT_EQ(worker_->wallet_updates(), 0);
}

TEST_F(WalletWatcherUnitTest, AnOutputSpentAlreadyIsNotRedeemedAndItsSpenderIsReadForPreimages) {
  const SweepInfo entry =
      p2wpkh_sweep_entry("htlc", s_.k, s_.to_local, s_.to_local_value, s_.dest.address, 500);
  chan_->set_plan(*s_.closing.txid(), {{s_.to_local, entry}});
  // Someone else spent the output first.
  const Transaction other = signed_p2wpkh_spend(s_.k, s_.to_local, s_.to_local_value, s_.f.address, 2000);
  set_height(300);
  deliver(*watcher_, s_.funding, 100);
  pass();
  deliver(*watcher_, s_.closing, 290);
  pass();
  deliver(*watcher_, other, 295);
  LogCapture log(/*debug=*/true);
  pass();
  EXPECT_TRUE(log.contains("outpoint already spent " + entry_name("htlc") + ": " + s_.to_local));
  EXPECT_FALSE(log.contains("trying to redeem"));
  EXPECT_TRUE(network_->broadcasts().empty());
  EXPECT_EQ(chan_->preimage_extractions(), 1);
  // Its spender is not deep yet.
  EXPECT_TRUE(watcher_->is_watching(s_.f.address));
  set_height(295 + 100);
  pass();
  EXPECT_FALSE(watcher_->is_watching(s_.f.address));
}

// Events run a pass over the channels; "verified" and "wallet_updated" only
// when they are about this watcher.
TEST(WatcherEvents, CountOnlyTheWatchersOwnWalletEvents) {
  test_support::NetScope net{set_regtest};
  test_support::WalletTestConfig cfg;
  LoopScope env;
  const Scenario s;
  auto network = std::make_shared<RecordingWatcherNetwork>(env.loop, /*with_synchronizer=*/true);
  FakeChannelWorker worker(cfg.config());
  auto chan = std::make_shared<PlannedChannel>(s.funding_outpoint, s.f.address, &worker);
  worker.add_channel(chan);
  auto watcher = std::make_shared<LNWalletWatcher>(worker, network);
  auto other = std::make_shared<LNWalletWatcher>(worker, network);
  network->set_height(300);
  watcher->add_channel(s.funding_outpoint, s.f.address);
  deliver(*watcher, s.funding, 100);  // nobody listens yet
  watcher->start_network();
  watcher->set_up_to_date(true);

  const std::shared_ptr<AddressSynchronizer> self = watcher;
  const std::shared_ptr<AddressSynchronizer> stranger = other;
  const auto info = std::make_shared<const TxMinedInfo>();
  // Delivered in order: the ignored ones come first.
  trigger_callback("wallet_updated", stranger);
  trigger_callback("verified", stranger, std::string("00"), info);
  trigger_callback("wallet_updated", self);
  EXPECT_TRUE(test_support::wait_until([&] { return worker.channel_updates() >= 1; }));
  EXPECT_EQ(worker.channel_updates(), 1);
  struct Event {
    const char* name;
    EventArgs args;
  };
  const std::vector<Event> counted = {
      {"verified", {self, std::string("00"), info}},
      {"network_updated", {}},
      {"blockchain_updated", {}},
      {"fee", {json_arg(json::object())}},
  };
  int expected = 1;
  for (const Event& e : counted) {
    SCOPED_TRACE(e.name);
    callback_mgr().trigger_callback(e.name, e.args);
    ++expected;
    EXPECT_TRUE(test_support::wait_until([&] { return worker.channel_updates() >= expected; }));
  }
  EXPECT_EQ(watcher->get_channel_status(s.funding_outpoint), "open");
  watcher->stop();
  EXPECT_EQ(worker.channel_updates(), expected);
}

// ---------------------------------------------------------------------------
// The watchtower over a scriptable network

class WatchTowerUnitTest : public ::testing::Test {
 protected:
  WatchTowerUnitTest() {
    network_ = std::make_shared<RecordingWatcherNetwork>(env_.loop);
    tower_ = std::make_shared<WatchTower>(cfg_.config(), network_, (dir_.path() / "watchtower_db").string());
    tower_->start_network();
  }
  ~WatchTowerUnitTest() override {
    tower_->stop();
    tower_.reset();
  }
  void pass() {
    tower_->set_up_to_date(true);
    env_.run(tower_->check_onchain_situation(s_.f.address, s_.funding_outpoint));
  }

  test_support::NetScope net_{set_regtest};
  test_support::WalletTestConfig cfg_;
  TempDir dir_;
  LoopScope env_;
  Scenario s_;
  std::shared_ptr<RecordingWatcherNetwork> network_;
  std::shared_ptr<WatchTower> tower_;
};

TEST_F(WatchTowerUnitTest, AChannelIsWatchedFromItsFirstSweepAndTheWrappersRefuseTheLoop) {
  EXPECT_EQ(tower_->diagnostic_name(), "local_tower");
  EXPECT_TRUE(tower_->list_channels().empty());
  // A question stores and watches nothing.
  EXPECT_EQ(tower_->get_ctn(s_.funding_outpoint, s_.f.address), 0);
  EXPECT_TRUE(tower_->list_channels().empty());
  EXPECT_FALSE(tower_->is_watching(s_.f.address));
  EXPECT_EQ(tower_->get_num_tx(s_.funding_outpoint), 0);
  EXPECT_TRUE(tower_->list_sweep_tx().empty());
  auto on_loop = [](std::shared_ptr<WatchTower> t, std::string op) -> Awaitable<std::int64_t> {
    co_return t->get_num_tx(op);
  };
  EXPECT_THROW(env_.run(on_loop(tower_, s_.funding_outpoint)), std::logic_error);
  // The first sweep enters the channel, watched at once.
  const Transaction sweep = signed_p2wpkh_spend(s_.k, s_.to_local, s_.to_local_value, s_.dest.address, 700);
  tower_->sweepstore().add_sweep_tx(s_.funding_outpoint, 0, s_.to_local, sweep.serialize()).get();
  EXPECT_EQ(tower_->list_channels(),
            (std::vector<std::pair<std::string, std::string>>{{s_.funding_outpoint, s_.f.address}}));
  EXPECT_TRUE(tower_->is_watching(s_.f.address));
  // And from the store at start.
  const std::string other_db = (dir_.path() / "other_db").string();
  {
    SweepStore store(*env_.loop, other_db);
    EXPECT_EQ(store.get_ctn(s_.funding_outpoint, s_.f.address).get(), 0);
    store.add_sweep_tx(s_.funding_outpoint, 0, s_.to_local, sweep.serialize()).get();
  }
  auto started = std::make_shared<WatchTower>(cfg_.config(), network_, other_db);
  started->start_network();
  EXPECT_FALSE(started->is_watching(s_.f.address));
  env_.run(started->start_watching());
  EXPECT_TRUE(started->is_watching(s_.f.address));
  started->stop();
}

TEST_F(WatchTowerUnitTest, SendsAStoredTransactionUntilItIsSeenAndForgetsTheChannelWhenDeep) {
  const Transaction sweep = signed_p2wpkh_spend(s_.k, s_.to_local, s_.to_local_value, s_.dest.address, 700);
  EXPECT_EQ(tower_->get_ctn(s_.funding_outpoint, s_.f.address), 0);
  tower_->sweepstore().add_sweep_tx(s_.funding_outpoint, 4, s_.to_local, sweep.serialize()).get();
  EXPECT_EQ(tower_->get_ctn(s_.funding_outpoint, s_.f.address), 4);
  env_.run(tower_->start_watching());

  network_->set_height(300);
  deliver(*tower_, s_.funding, 100);
  pass();
  EXPECT_EQ(tower_->get_channel_status(s_.funding_outpoint), "open");
  EXPECT_TRUE(network_->broadcasts().empty());

  LogCapture log(/*debug=*/true);
  deliver(*tower_, s_.closing, 0);
  pass();  // follows the closing transaction's outputs
  EXPECT_TRUE(network_->broadcasts().empty());
  network_->fail_broadcasts(true);
  pass();
  EXPECT_TRUE(log.contains("broadcast failure: txid=" + *sweep.txid() + ", funding_outpoint=" + s_.funding_outpoint));
  network_->fail_broadcasts(false);
  pass();
  EXPECT_TRUE(log.contains("broadcast success: txid=" + *sweep.txid() + ", funding_outpoint=" + s_.funding_outpoint));
  ASSERT_EQ(network_->broadcasts().size(), 2u);

  // Seen in the mempool: not sent again, neither by a pass nor when asked.
  deliver(*tower_, sweep, 0);
  pass();
  env_.run(tower_->broadcast_or_log(s_.funding_outpoint, sweep));
  EXPECT_EQ(network_->broadcasts().size(), 2u);
  EXPECT_TRUE(tower_->is_watching(s_.f.address));

  // Both deep: the channel and its transactions go.
  deliver(*tower_, s_.closing, 150);
  deliver(*tower_, sweep, 160);
  network_->set_height(160 + 100);
  pass();
  EXPECT_FALSE(tower_->is_watching(s_.f.address));
  EXPECT_TRUE(log.contains("unwatching " + s_.funding_outpoint));
  EXPECT_TRUE(test_support::wait_until([&] { return tower_->list_channels().empty(); }));
  EXPECT_EQ(tower_->get_num_tx(s_.funding_outpoint), 0);
  EXPECT_EQ(network_->broadcasts().size(), 2u);
}

// ---------------------------------------------------------------------------
// Against litecoind -regtest

// Restores the process's Lightning services.
class LightningServicesScope {
 public:
  LightningServicesScope()
      : previous_(lightning_services()),
        previous_worker_(lightning_worker_factory()),
        previous_backups_(channel_backups_factory()) {
    register_lightning_services();
  }
  ~LightningServicesScope() {
    set_lightning_services(previous_);
    set_lightning_worker_factory(previous_worker_);
    set_channel_backups_factory(previous_backups_);
  }

 private:
  std::shared_ptr<LightningServices> previous_;
  LightningWorkerFactory previous_worker_;
  ChannelBackupsFactory previous_backups_;
};

TEST(WatchTowerRegtest, TheNetworksTowerPunishesAClosingTransactionOnceAndForgetsTheChannelWhenDeep) {
  if (!test::WalletServer::available()) GTEST_SKIP() << test::WalletServer::kMissingMessage;
  LightningServicesScope services;
  test_support::NetScope net{set_regtest};
  const TestKey f = TestKey::from_seed(20);
  const TestKey k = TestKey::from_seed(21);
  const TestKey dest = TestKey::from_seed(22);
  Funding funding;
  std::optional<Transaction> closing, sweep;
  // The store holds the channel and its punishment before the network
  // (and so the tower) starts.
  RegtestWatchHarness h(json{{"run_local_watchtower", true}}, [&](SimpleConfig& config) {
    funding = fund_address(test::LitecoindNode::shared(), f.address, "0.01");
    closing = signed_p2wpkh_spend(f, funding.outpoint, funding.value_sat, k.address, 1000);
    sweep = signed_p2wpkh_spend(k, outpoint_of(*closing, 0), funding.value_sat - 1000, dest.address, 1000);
    SweepStore store(*get_event_loop(), watchtower_db_path(config));
    EXPECT_EQ(store.get_ctn(funding.outpoint, f.address).get(), 0);
    store.add_sweep_tx(funding.outpoint, 1, outpoint_of(*closing, 0), sweep->serialize()).get();
  });
  if (!h.ready()) GTEST_SKIP() << h.skip_reason();
  const std::shared_ptr<WatchTower> tower = local_watchtower(h.network());
  ASSERT_TRUE(tower);
  ASSERT_TRUE(h.wait([&] { return tower->is_watching(f.address); }));
  EXPECT_EQ(tower->get_num_tx(funding.outpoint), 1);

  h.mine(1);
  ASSERT_TRUE(h.wait([&] { return tower->get_channel_status(funding.outpoint) == "open"; }));

  LogCapture log(/*debug=*/true);
  const std::string success = "broadcast success: txid=" + *sweep->txid() + ", funding_outpoint=" + funding.outpoint;
  h.send(*closing);
  ASSERT_TRUE(h.wait([&] { return log.contains(success); })) << h.server().log_tail();
  ASSERT_TRUE(h.wait([&] { return h.in_node_mempool(*sweep->txid()); }));
  // Its parent is unconfirmed too.
  ASSERT_TRUE(h.wait([&] { return tower->get_tx_height(*sweep->txid()).height == TX_HEIGHT_UNCONF_PARENT; }));
  auto sends = [&] {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("local_tower") != std::string::npos &&
                                                           l.find("broadcasting: txid=") != std::string::npos; });
  };
  const auto sent = sends();
  EXPECT_EQ(sent, 1);
  // More events while it waits in the mempool send nothing.
  for (int i = 0; i < 3; ++i) run_sync(h.loop(), tower->on_event("network_updated", {}));
  run_sync(h.loop(), tower->broadcast_or_log(funding.outpoint, *sweep));
  EXPECT_EQ(sends(), sent);

  h.mine(1);
  EXPECT_EQ(h.node_confirmations(*sweep->txid()), 1);
  ASSERT_TRUE(h.wait([&] { return tower->get_channel_status(funding.outpoint) == "closed (1)"; }));
  // Deep: the tower lets the channel go and deletes what it stored.
  h.mine(100);
  ASSERT_TRUE(h.wait([&] { return !tower->is_watching(f.address); }));
  EXPECT_TRUE(h.wait([&] { return tower->list_channels().empty(); }));
  EXPECT_EQ(tower->get_num_tx(funding.outpoint), 0);
  EXPECT_EQ(sends(), sent);
}

// Our sweep of a delayed output waits in the wallet as a future
// transaction and goes out once the delay has passed; or, when another
// transaction spends the output first (the peer's punishment of a revoked
// commitment), the wallet forgets it and counts nothing of it.
class WalletWatcherRegtest : public ::testing::TestWithParam<bool> {};

TEST_P(WalletWatcherRegtest, SweepsIntoARealWalletOnceTheDelayHasPassed) {
  const bool spent_by_another = GetParam();
  if (!test::WalletServer::available()) GTEST_SKIP() << test::WalletServer::kMissingMessage;
  test_support::NetScope net{set_regtest};
  RegtestWatchHarness h;
  if (!h.ready()) GTEST_SKIP() << h.skip_reason();
  const auto wallet = h.make_online_wallet();
  FakeChannelWorker worker(h.config(), wallet, "regtest_worker");
  const TestKey f = TestKey::from_seed(30);
  const TestKey k = TestKey::from_seed(31);
  const Funding funding = h.fund(f.address, "0.02");
  auto chan = std::make_shared<PlannedChannel>(funding.outpoint, f.address, &worker);
  const Transaction closing = signed_p2wpkh_spend(f, funding.outpoint, funding.value_sat, k.address, 1000);
  const std::string to_local = outpoint_of(closing, 0);
  const std::string wallet_address = wallet->get_receiving_address();
  const SweepInfo entry =
      p2wpkh_sweep_entry("to_local", k, to_local, funding.value_sat - 1000, wallet_address, 1000, /*csv=*/2);
  const std::string sweep_txid = *entry.gen_tx()->txid();
  chan->set_plan(*closing.txid(), {{to_local, entry}});

  const auto watcher = h.start_wallet_watcher(worker);
  watcher->add_channel(funding.outpoint, f.address);
  // The backup, which says we funded it, joins the worker once the watcher
  // has seen its funding: a funding we are not shown yet (the wallet server
  // may index the node's mempool a moment later) counts as never made, and
  // the backup would be redeemed for the rest of the run.
  ASSERT_TRUE(h.wait([&] { return watcher->get_tx_height(funding.txid).height != TX_HEIGHT_LOCAL; }));
  worker.add_channel(chan);
  h.mine(2);
  ASSERT_TRUE(h.wait([&] { return watcher->get_channel_status(funding.outpoint) == "open"; }));
  ASSERT_TRUE(h.wait([&] { return chan->get_state() == ChannelState::FUNDED; }));

  // Closed: the sweep waits in the wallet as a future transaction.
  h.send(closing);
  h.mine(1);
  ASSERT_TRUE(h.wait([&] { return wallet->get_tx_height(sweep_txid).height == TX_HEIGHT_FUTURE; }));
  EXPECT_EQ(wallet->get_label_for_txid(sweep_txid), "to_local " + chan->get_id_for_log());
  EXPECT_FALSE(h.in_node_mempool(sweep_txid));
  // The channel's state follows its sweeps on the loop thread.
  EXPECT_TRUE(h.wait([&] { return chan->get_state() == ChannelState::CLOSED; }));
  if (spent_by_another) {
    const TestKey thief = TestKey::from_seed(32);
    const Transaction other = signed_p2wpkh_spend(k, to_local, funding.value_sat - 1000, thief.address, 2000);
    h.send(other);
    ASSERT_TRUE(h.wait([&] { return watcher->get_tx_height(*other.txid()).height != TX_HEIGHT_LOCAL; }));
    h.mine(1);
    ASSERT_TRUE(h.wait([&] { return wallet->db()->get_transaction(sweep_txid) == nullptr; }));
    EXPECT_TRUE(worker.future_txs().empty());
    h.mine(1);
    EXPECT_TRUE(h.wait([&] { return watcher->get_tx_height(*other.txid()).conf.value_or(0) >= 2; }));
    EXPECT_FALSE(h.in_node_mempool(sweep_txid));
    const Balance balance = wallet->get_balance();
    EXPECT_EQ(balance.confirmed, 0);
    EXPECT_EQ(balance.unconfirmed, 0);
    return;
  }
  // One more block and it is sent, then mined into the wallet.
  h.mine(1);
  ASSERT_TRUE(h.wait([&] { return h.in_node_mempool(sweep_txid); }));
  h.mine(1);
  ASSERT_TRUE(h.wait([&] { return wallet->get_tx_height(sweep_txid).conf.value_or(0) >= 1; }));
  EXPECT_EQ(wallet->get_balance().confirmed, funding.value_sat - 2000);
}

INSTANTIATE_TEST_SUITE_P(OursOrAnothers, WalletWatcherRegtest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("AnotherSpendsFirst") : std::string("OursGoesOut");
                         });

}  // namespace
}  // namespace vantorel::ln
