// Route searches on worker threads over the real gossip store while gossip
// batches land on the event loop: every search sees one consistent graph.
// `make tsan` runs this under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "lightning/channel_db.h"
#include "lightning/lnrouter.h"
#include "tests/support/gossip_messages.h"
#include "tests/support/test_util.h"

namespace vantorel::ln {
namespace {

using test_support::channel_announcement_raw;
using test_support::channel_update_raw;
using test_support::decoded_gossip;
using test_support::gossip_node;
using test_support::GossipNode;
using test_support::TempDir;
using test_support::UpdateFields;

constexpr std::int64_t kStart = 1'700'000'000;

ShortChannelID chain_scid(int n) { return ShortChannelID::from_components(200000 + n, n, 0); }

TEST(GossipRouting, SearchesOnWorkerThreadsWhileBatchesLand) {
  auto loop = std::make_shared<EventLoop>();
  loop->start();
  const auto previous_bus_loop = callback_mgr().loop();
  callback_mgr().set_loop(loop);
  TempDir dir;
  std::atomic<std::int64_t> now{kStart};
  {
    ChannelDB db(*loop, (dir.path() / "gossip_db").string(), [&] { return now.load(); });
    db.load_data().get();
    LNPathFinder finder(db);

    // A line of nodes 0 - 1 - ... - kNodes-1; each round re-announces the
    // fees of every channel and adds one side channel off the line.
    constexpr int kNodes = 12;
    std::vector<GossipNode> nodes;
    for (int i = 0; i < kNodes; ++i) nodes.push_back(gossip_node(static_cast<std::uint32_t>(i + 1)));
    auto updates_for = [&](int channel, std::int64_t timestamp, std::int64_t fee) {
      const GossipNode& a = nodes[static_cast<std::size_t>(channel)];
      const GossipNode& b = nodes[static_cast<std::size_t>(channel + 1)];
      std::vector<json> out;
      for (const GossipNode* from : {&a, &b}) {
        const GossipNode& other = from == &a ? b : a;
        UpdateFields u;
        u.timestamp = timestamp;
        u.channel_flags = from->id() < other.id() ? 0 : 1;
        u.fee_base_msat = fee;
        json p = decoded_gossip(channel_update_raw(from->node_key, chain_scid(channel), u));
        out.push_back(std::move(p));
      }
      return out;
    };
    run_sync(*loop, [&]() -> asio::awaitable<void> {
      std::vector<json> anns, ups;
      for (int c = 0; c + 1 < kNodes; ++c) {
        anns.push_back(decoded_gossip(channel_announcement_raw(nodes[static_cast<std::size_t>(c)],
                                                               nodes[static_cast<std::size_t>(c + 1)], chain_scid(c))));
        for (json& u : updates_for(c, kStart, 1000)) ups.push_back(std::move(u));
      }
      db.add_channel_announcement(anns, /*trusted=*/true);
      db.add_channel_updates(ups, 1209600);
      co_return;
    }());
    ASSERT_EQ(db.graph()->channels.size(), static_cast<std::size_t>(kNodes - 1));

    std::atomic<bool> done{false};
    std::atomic<int> searches{0}, bad{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
      workers.emplace_back([&] {
        while (!done) {
          // 10,000,000 msat may pay the ten forwarding fees of about 1000
          // msat each (at most 1 %).
          const auto path = finder.find_path_for_payment(nodes.front().id(), nodes.back().id(), 10'000'000);
          // The line is always there, whatever the fees of the moment.
          if (!path || path->size() != static_cast<std::size_t>(kNodes - 1)) ++bad;
          ++searches;
        }
      });
    }
    for (int round = 1; round <= 60; ++round) {
      now += 61;
      const std::int64_t ts = now.load();
      run_sync(*loop, [&]() -> asio::awaitable<void> {
        std::vector<json> ups;
        for (int c = 0; c + 1 < kNodes; ++c)
          for (json& u : updates_for(c, ts, 1000 + round)) ups.push_back(std::move(u));
        // A side channel from a node of the line to a new node.
        const GossipNode extra = gossip_node(static_cast<std::uint32_t>(100 + round));
        const ShortChannelID side = ShortChannelID::from_components(300000 + round, 1, 0);
        db.add_channel_announcement(
            decoded_gossip(channel_announcement_raw(nodes[static_cast<std::size_t>(round % kNodes)], extra, side)),
            /*trusted=*/true);
        db.add_channel_updates(ups, 1209600);
        co_return;
      }());
      finder.add_to_blacklist(ShortChannelID::from_components(300000 + round, 1, 0));
    }
    // Let the workers see the last snapshots too.
    while (searches.load() < 30) std::this_thread::yield();
    done = true;
    for (auto& t : workers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(db.graph()->channels.size(), static_cast<std::size_t>(kNodes - 1 + 60));
    const auto policy = db.graph()->get_policy_for_node(chain_scid(0), nodes[0].id());
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->fee_base_msat, 1060);
  }
  callback_mgr().set_loop(previous_bus_loop);
  loop->stop();
  loop->join();
}

}  // namespace
}  // namespace vantorel::ln
