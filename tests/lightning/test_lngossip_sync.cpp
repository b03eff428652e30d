// The gossip worker end to end: litecoind -regtest funds real 2-of-2
// outputs of test keys, a scripted remote node announces them (signed
// announcements, updates both ways, node announcements) among forged
// channels and answers our range and id queries; the worker, dialling it
// from `lightning_peers` over the real network with its gossip store and
// channel verifier, keeps exactly the funded channels with their capacity.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/simple_config.h"
#include "wallet/wallet_services.h"
#include "lightning/channel_db.h"
#include "lightning/gossip_graph.h"
#include "lightning/ln_services.h"
#include "lightning/lnfeatures.h"
#include "lightning/lnutil_tx.h"
#include "lightning/lnverifier.h"
#include "lightning/lnworker.h"
#include "network/network.h"
#include "tests/lightning/ln_regtest_funding.h"
#include "tests/network/sync_test_env.h"
#include "tests/support/gossip_messages.h"
#include "tests/support/ln_scripted_peer.h"
#include "tests/support/test_util.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;
using test_support::GossipNode;
using test_support::gossip_node;
using test_support::LnScriptedPeer;
using test_support::wait_until;

// Keeps the Lightning services installed for the test.
class ServicesScope {
 public:
  ServicesScope()
      : previous_(lightning_services()),
        previous_worker_(lightning_worker_factory()),
        previous_backups_(channel_backups_factory()) {
    register_lightning_services();
  }
  ~ServicesScope() {
    set_lightning_services(previous_);
    set_lightning_worker_factory(previous_worker_);
    set_channel_backups_factory(previous_backups_);
  }

 private:
  std::shared_ptr<LightningServices> previous_;
  LightningWorkerFactory previous_worker_;
  ChannelBackupsFactory previous_backups_;
};

// The two ends of a channel in announcement order.
struct Ends {
  GossipNode node1;
  GossipNode node2;
};

Ends ordered(const GossipNode& a, const GossipNode& b) { return a.id() < b.id() ? Ends{a, b} : Ends{b, a}; }

// A node's alias in its announcement.
std::string alias_of(const GossipNode& node) { return "node " + bh2u(node.id()).substr(0, 8); }

// The announcement, both updates and both node announcements of a channel.
std::vector<Bytes> channel_gossip(const GossipNode& a, const GossipNode& b, const ShortChannelID& scid,
                                  std::int64_t now) {
  const Ends e = ordered(a, b);
  std::vector<Bytes> out;
  out.push_back(test_support::channel_announcement_raw(e.node1, e.node2, scid));
  test_support::UpdateFields u;
  u.timestamp = now - 60;
  u.channel_flags = 0;
  u.fee_base_msat = 1100;
  out.push_back(test_support::channel_update_raw(e.node1.node_key, scid, u));
  u.channel_flags = 1;
  u.fee_base_msat = 1200;
  out.push_back(test_support::channel_update_raw(e.node2.node_key, scid, u));
  out.push_back(test_support::node_announcement_raw(e.node1.node_key, now - 30, alias_of(e.node1)));
  out.push_back(test_support::node_announcement_raw(e.node2.node_key, now - 30, alias_of(e.node2)));
  return out;
}

Awaitable<void> accept_and_init(std::shared_ptr<LnScriptedPeer> peer) {
  co_await peer->accept();
  peer->send_init(LnFeatures::OPTION_DATA_LOSS_PROTECT_OPT | LnFeatures::OPTION_STATIC_REMOTEKEY_OPT |
                  LnFeatures::VAR_ONION_OPT | LnFeatures::PAYMENT_SECRET_OPT | LnFeatures::GOSSIP_QUERIES_OPT);
}

class GossipSyncTest : public testing::RegtestFundingTest {
 protected:
  void TearDown() override {
    if (env && env->network) env->network->stop_gossip();
    if (peer && env) env->run([](std::shared_ptr<LnScriptedPeer> p) -> Awaitable<void> {
      p->close();
      co_return;
    }(peer));
    peer.reset();
    RegtestFundingTest::TearDown();
  }

  // Pays `amount` to the 2-of-2 over the bitcoin keys of the two nodes.
  Funding fund(const GossipNode& a, const GossipNode& b, const std::string& amount) {
    const Ends e = ordered(a, b);
    return RegtestFundingTest::fund(e.node1.funding_key.get_public_key_bytes(),
                                    e.node2.funding_key.get_public_key_bytes(), amount);
  }

  std::size_t received(const std::string& name) {
    return env->run([](std::shared_ptr<LnScriptedPeer> p, std::string n) -> Awaitable<std::size_t> {
      co_return p->count(n);
    }(peer, name));
  }

  ServicesScope services;
  std::shared_ptr<LnScriptedPeer> peer;
};

TEST_F(GossipSyncTest, TheWorkerKeepsExactlyTheFundedChannelsWithTheirCapacity) {
  start_server();
  Network& n = start_network();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));

  // Funded channels: 1-2, 2-3, 3-4.
  struct Real {
    GossipNode a, b;
    std::string amount;
    Funding funding;
    ShortChannelID scid{Bytes(8, 0)};
  };
  const auto channel = [](std::uint32_t a, std::uint32_t b, std::string amount) {
    return Real{gossip_node(a), gossip_node(b), std::move(amount), Funding{}, ShortChannelID(Bytes(8, 0))};
  };
  std::vector<Real> real = {channel(1, 2, "0.011"), channel(2, 3, "0.0234"), channel(3, 4, "0.05")};
  for (Real& r : real) r.funding = fund(r.a, r.b, r.amount);
  // A real 2-of-2 of nodes 9 and 10, announced with the keys of 7 and 8.
  const Funding other = fund(gossip_node(9), gossip_node(10), "0.03");
  // Announced once deeply enough buried, as nodes do.
  const std::string block = mine(6).at(0);
  ASSERT_TRUE(wait_until([&] { return n.get_local_height() >= node_height(); }, 30s));
  for (Real& r : real) r.scid = scid_of(r.funding, block);
  const std::int64_t height = real[0].scid.block_height();

  struct Forged {
    const char* name;
    GossipNode a, b;
    ShortChannelID scid;
  };
  const std::vector<Forged> forged = {
      {"no transaction at that position", gossip_node(5), gossip_node(6),
       ShortChannelID::from_components(height, 500, 0)},
      {"2-of-2 of other keys", gossip_node(7), gossip_node(8), scid_of(other, block)},
      {"change output of a funding transaction", gossip_node(11), gossip_node(12),
       ShortChannelID::from_components(height, real[0].scid.txpos(), 1 - real[0].funding.vout)},
  };

  std::vector<Bytes> gossip;
  for (const Real& r : real) {
    auto g = channel_gossip(r.a, r.b, r.scid, now);
    gossip.insert(gossip.end(), g.begin(), g.end());
  }
  for (const Forged& f : forged) {
    auto g = channel_gossip(f.a, f.b, f.scid, now);
    gossip.insert(gossip.end(), g.begin(), g.end());
  }

  peer = LnScriptedPeer::create();
  peer->serve_gossip(gossip);
  const std::uint16_t port = env->run(peer->listen());
  spawn_detached(*env->loop, accept_and_init(peer));
  env->config->set_key("lightning_peers",
                       json::array({json::array({"127.0.0.1", port, bh2u(peer->node_id())})}), false);

  test_support::LogCapture log(/*debug=*/true);
  n.init_channel_db();
  n.start_gossip();
  const std::shared_ptr<ChannelDB> db = channel_db(n);
  const std::shared_ptr<LNChannelVerifier> verifier = lightning_objects(n)->channel_verifier;
  ASSERT_TRUE(db);
  ASSERT_TRUE(verifier);
  ASSERT_TRUE(lngossip(n));

  std::set<ShortChannelID> funded;
  for (const Real& r : real) funded.insert(r.scid);
  const auto synced = [&] {
    if (db->get_channel_ids() != funded) return false;
    if (db->get_node_policies().size() != 2 * funded.size()) return false;
    // Node announcements are kept only for nodes with a channel: they come
    // again with the ids queried once more for the orphaned updates.
    if (db->get_node_infos().size() != 4) return false;
    for (const Forged& f : forged)
      if (verifier->is_queued(f.scid)) return false;
    return verifier->num_in_flight() == 0;
  };
  ASSERT_TRUE(wait_until(synced, 25s)) << db->get_channel_ids().size() << " channels, "
                                       << db->get_node_policies().size() << " policies, "
                                       << db->get_node_infos().size() << " nodes";

  EXPECT_GE(received("query_channel_range"), 1u);
  EXPECT_GE(received("query_short_channel_ids"), 1u);
  // The forged ones are not asked for again, however often their updates
  // come back orphaned: the queries stop once the store is in sync.
  const std::size_t queries = received("query_short_channel_ids");
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(received("query_short_channel_ids"), queries);
  EXPECT_EQ(lngossip(n)->num_unknown_ids(), 0u);

  for (const Real& r : real) {
    SCOPED_TRACE(r.scid.to_string());
    const auto info = db->get_channel_info(r.scid);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->capacity_sat, r.funding.value_sat);
    const Ends e = ordered(r.a, r.b);
    EXPECT_EQ(info->node1_id, e.node1.id());
    EXPECT_EQ(info->node2_id, e.node2.id());
    const auto out1 = db->get_policy_for_node(r.scid, e.node1.id());
    const auto out2 = db->get_policy_for_node(r.scid, e.node2.id());
    ASSERT_TRUE(out1);
    ASSERT_TRUE(out2);
    EXPECT_EQ(out1->fee_base_msat, 1100);
    EXPECT_EQ(out2->fee_base_msat, 1200);
    for (const GossipNode* end : {&e.node1, &e.node2}) {
      const auto node_info = db->get_node_info_for_node_id(end->id());
      ASSERT_TRUE(node_info);
      EXPECT_EQ(node_info->alias, alias_of(*end));
    }
  }
  for (const Forged& f : forged) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(db->get_channel_info(f.scid));
    EXPECT_FALSE(db->get_policy_for_node(f.scid, f.a.id()));
    EXPECT_FALSE(db->get_policy_for_node(f.scid, f.b.id()));
    EXPECT_FALSE(db->get_node_info_for_node_id(f.a.id()));
    EXPECT_FALSE(db->get_node_info_for_node_id(f.b.id()));
    EXPECT_TRUE(db->graph()->channels.find(f.scid) == db->graph()->channels.end());
  }
  // Each forged one was refused by the chain check, for its own reason.
  EXPECT_TRUE(verifier->is_blacklisted(forged[0].scid));
  for (const Forged& f : {forged[1], forged[2]}) {
    EXPECT_FALSE(verifier->is_blacklisted(f.scid)) << f.name;
    EXPECT_TRUE(log.contains("funding output script mismatch for " + f.scid.to_string())) << f.name;
  }
  EXPECT_EQ(db->num_channels(), static_cast<std::int64_t>(funded.size()));
}

}  // namespace
}  // namespace vantorel::ln
