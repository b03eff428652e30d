// A node killed at each point of a channel open, in either role, through
// daemons of the real binary on litecoind -regtest: the dying node kills
// itself (the test setting "test_kill_during_open") or the test kills it,
// and both come back.  Afterwards the two sides agree: either the channel
// is kept by the funder, its funding reaches the chain without any help
// and it opens on both sides, or the funder has no channel and every coin
// back while the fundee's record never becomes usable.  The funder's
// wallet counts the funding transaction once, from the moment the channel
// is on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <ostream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/ln_daemon_net.h"
#include "tests/support/test_util.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;
using test_support::LnDaemon;
using test_support::LnDaemonNet;
using test_support::Outcome;

constexpr std::int64_t kFundingSat = 500'000;
constexpr const char* kFundingCoins = "0.005";
constexpr const char* kKillSetting = "test_kill_during_open";

std::string txid_of(const std::string& point) { return point.substr(0, point.find(':')); }

std::set<std::string> channel_points(const LnDaemon& d, bool offline = false) {
  std::set<std::string> points;
  const json all = offline ? d.run_json({"--offline", "list_channels"}) : d.run_json({"list_channels"});
  if (all.is_array())
    for (const json& c : all) points.insert(c.value("channel_point", ""));
  return points;
}

// The one channel point of `now` that is not in `before` ("" when none).
std::string new_point(const std::set<std::string>& before, const std::set<std::string>& now) {
  std::string found;
  for (const std::string& p : now)
    if (!before.count(p)) {
      EXPECT_TRUE(found.empty()) << "more than one new channel: " << found << ", " << p;
      found = p;
    }
  return found;
}

// The txids of an onchain_history result.
std::set<std::string> wallet_txids(const json& history) {
  std::set<std::string> txids;
  if (history.is_object() && history.contains("transactions"))
    for (const json& item : history["transactions"]) txids.insert(item.value("txid", ""));
  return txids;
}

// Drops the kill setting from a stopped daemon's configuration file, so
// that it does not die again on the next open.
void clear_kill_setting(const LnDaemon& d) {
  const std::filesystem::path path = d.home->net_dir() / "config";
  json config = json::parse(std::ifstream(path), nullptr, false);
  ASSERT_TRUE(config.is_object()) << path;
  config.erase(kKillSetting);
  std::ofstream(path) << config.dump(4);
}

struct KillCase {
  const char* name;
  bool funder_dies;
  // The point the dying node kills itself at; empty: the test kills the
  // fundee as soon as the funder holds the channel (funding_signed arrived).
  const char* point;
  // The funder keeps the channel, which then opens.
  bool channel_kept;
  // Without a kept channel: the fundee stored its (never funded) record.
  bool fundee_record;
};

void PrintTo(const KillCase& k, std::ostream* os) { *os << k.name; }

const KillCase kKillCases[] = {
    {"FundeeOnFundingCreated", false, "funding_created_received", false, false},
    {"FunderOnFundingSigned", true, "funding_signed_received", false, true},
    {"FunderOnceTheChannelIsSaved", true, "channel_saved", true, true},
    {"FunderAfterTheBroadcast", true, "funding_broadcast", true, true},
    // funding_signed is still queued when the fundee dies: it never leaves.
    {"FundeeOnceTheChannelIsSaved", false, "channel_saved", false, true},
    {"FundeeAfterFundingSigned", false, "", true, true},
};

class LnOpenKill : public ::testing::TestWithParam<KillCase> {
 protected:
  static void SetUpTestSuite() { net_ = new LnDaemonNet; }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  void SetUp() override {
    if (!net_->ready()) GTEST_SKIP() << net_->skip_reason();
  }

  static LnDaemonNet* net_;
};

LnDaemonNet* LnOpenKill::net_ = nullptr;

TEST_P(LnOpenKill, BothSidesAgreeAfterTheRestartAndNoCoinIsLost) {
  const KillCase& k = GetParam();
  LnDaemonNet& net = *net_;
  const std::string suffix = std::string("_") + k.name;
  LnDaemon& a = net.add("a" + suffix);
  LnDaemon& b = net.add("b" + suffix);
  ASSERT_FALSE(::testing::Test::HasFailure());
  net.fund(a, "0.02");
  const std::int64_t a_before = net.confirmed_sat(a).value_or(-1);
  ASSERT_GT(a_before, kFundingSat);
  LnDaemon& dying = k.funder_dies ? a : b;
  if (*k.point) {
    ASSERT_EQ(dying.run({"setconfig", kKillSetting, k.point}).status, 0);
  }

  auto opening = std::async(std::launch::async, [&] { return a.run({"open_channel", b.connect_string(), kFundingCoins}); });
  if (*k.point) {
    EXPECT_TRUE(net.wait([&] { return !dying.running(); }, 40s)) << dying.name << " did not die at " << k.point;
  } else {
    EXPECT_TRUE(net.wait([&] { return !channel_points(a).empty(); }, 30s, 20ms)) << "A never held the channel";
  }
  // Whichever way it died, the process is gone for good now.
  net.kill(dying);
  const Outcome opened = opening.get();
  if (*k.point) clear_kill_setting(dying);

  // What the funder's wallet file holds before it runs again: a channel on
  // disk comes with its funding transaction.
  if (k.funder_dies) {
    const std::string point = new_point({}, channel_points(a, /*offline=*/true));
    EXPECT_EQ(!point.empty(), k.channel_kept) << "channel on disk: " << point;
    if (!point.empty()) {
      const json history = a.run_json({"--offline", "onchain_history"});
      EXPECT_EQ(wallet_txids(history).count(txid_of(point)), 1u)
          << "the funding transaction was not saved with the channel: " << history.dump();
    }
  }
  net.start(dying);

  const std::string point = new_point({}, channel_points(a));
  SCOPED_TRACE("open_channel answered: " + opened.out + opened.err + " / channel: " + point);
  ASSERT_EQ(!point.empty(), k.channel_kept);
  if (point.empty()) {
    // No channel at the funder: nothing went out, every coin is spendable,
    // and whatever the fundee keeps is never funded.
    EXPECT_TRUE(net.wait_confirmed_sat(a, a_before, 30s));
    const json balance = a.run_json({"getbalance"});
    EXPECT_FALSE(balance.contains("unconfirmed")) << balance.dump();
    const std::set<std::string> b_points = channel_points(b);
    EXPECT_EQ(b_points.size(), k.fundee_record ? 1u : 0u);
    for (const std::string& p : b_points) {
      const json c = net.channel(b, p);
      EXPECT_EQ(c.value("state", ""), "OPENING") << c.dump();
      EXPECT_FALSE(net.in_mempool(txid_of(p)));
      EXPECT_LT(net.confirmations(txid_of(p)), 0);
    }
    return;
  }
  // The funder kept the channel: the funding reaches the node by itself,
  // the channel opens on both sides and the funder's wallet holds the
  // funding transaction exactly once.
  const std::string txid = txid_of(point);
  ASSERT_TRUE(net.wait([&] { return net.in_mempool(txid) || net.confirmations(txid) > 0; }, 30s))
      << net.channel(a, point).dump();
  EXPECT_TRUE(net.wait([&] { return !net.channel(b, point).is_null(); }, 30s)) << "B has no channel " << point;
  net.mine(3);
  for (LnDaemon* d : {&a, &b})
    EXPECT_TRUE(net.wait_channel(*d, point, [](const json& c) {
      return c.value("state", "") == "OPEN" && c.value("peer_state", "") == "GOOD";
    })) << d->name << ": " << net.channel(*d, point).dump();
  EXPECT_EQ(wallet_txids(a.run_json({"onchain_history"})).count(txid), 1u);
  EXPECT_TRUE(net.wait_confirmed_sat(a, a_before - kFundingSat - net.node_fee(txid), 30s));
}

INSTANTIATE_TEST_SUITE_P(EachPointOfTheOpen, LnOpenKill, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantorel::ln
