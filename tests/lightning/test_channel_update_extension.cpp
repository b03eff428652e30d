// channel_update messages with bytes after their last field (a newer
// sender's extension): the fields decode as sent, htlc_maximum_msat only
// when bit 0 of message_flags announces it, the signature covers the whole
// message, and the gossip store keeps the message as signed, across a
// restart of its file too.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bytes.h"
#include "core/callback_mgr.h"
#include "lightning/channel_db.h"
#include "lightning/gossip_graph.h"
#include "lightning/lnmsg.h"
#include "lightning/sqldb.h"
#include "tests/support/gossip_messages.h"
#include "tests/support/test_util.h"

namespace vantorel::ln {
namespace {

using test_support::channel_announcement_raw;
using test_support::decoded_gossip;
using test_support::gossip_node;
using test_support::GossipNode;
using test_support::sign_into;
using test_support::TempDir;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::uint64_t kHtlcMax = 777'000'000;

struct Case {
  std::size_t extra;  // bytes after fee_proportional_millionths (after htlc_maximum_msat when flagged)
  bool flagged;       // bit 0 of message_flags
  std::string name() const { return std::to_string(extra) + (flagged ? " extra bytes, flagged" : " extra bytes"); }
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const std::size_t extra : {0, 2, 4, 8, 9})
    for (const bool flagged : {false, true}) out.push_back({extra, flagged});
  return out;
}

// The extension: bytes that read as a large htlc_maximum_msat if taken
// for one.
Bytes extension(std::size_t n) {
  Bytes b;
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(0x51 + i));
  return b;
}

json update_fields(const ShortChannelID& scid, int direction, const Case& c) {
  json f = json::object();
  f["signature"] = json_bytes(Bytes(64, 0));
  f["chain_hash"] = json_bytes(net().rev_genesis_bytes());
  f["short_channel_id"] = json_bytes(scid.to_bytes());
  f["timestamp"] = kNow - 10;
  // Bit 1 (the disable bit) is 0; the other bits of message_flags are
  // left to the case.
  f["message_flags"] = json_bytes(Bytes{static_cast<std::uint8_t>(c.flagged ? 1 : 0)});
  f["channel_flags"] = json_bytes(Bytes{static_cast<std::uint8_t>(direction)});
  f["cltv_expiry_delta"] = 40;
  f["htlc_minimum_msat"] = 1000;
  f["fee_base_msat"] = 1500;
  f["fee_proportional_millionths"] = 250;
  if (c.flagged) f["htlc_maximum_msat"] = kHtlcMax;
  return f;
}

// The update as its sender makes it: the fields, the extension, then the
// signature over every byte from 66 on.
Bytes signed_update(const ECPrivkey& key, const ShortChannelID& scid, int direction, const Case& c) {
  Bytes raw = encode_msg("channel_update", update_fields(scid, direction, c));
  const Bytes ext = extension(c.extra);
  raw.insert(raw.end(), ext.begin(), ext.end());
  sign_into(raw, 66, 2, key);
  return raw;
}

// Runs `body` for each case; an error it raises fails that case only.
template <typename F>
void for_each_case(const std::vector<Case>& all, F&& body) {
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name());
    try {
      body(i, all[i]);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(ChannelUpdateExtension, FieldsFlagAndSignatureForEveryExtensionLength) {
  const GossipNode alice = gossip_node(1);
  const ShortChannelID scid = ShortChannelID::from_components(700, 1, 0);
  for_each_case(cases(), [&](std::size_t, const Case& c) {
    const Bytes raw = signed_update(alice.node_key, scid, 0, c);
    ASSERT_EQ(raw.size(), (c.flagged ? 138u : 130u) + c.extra);
    const auto [name, fields] = decode_msg(raw);
    EXPECT_EQ(name, "channel_update");
    EXPECT_EQ(Bytes(fields.at("short_channel_id").get_binary().begin(), fields.at("short_channel_id").get_binary().end()),
              scid.to_bytes());
    EXPECT_EQ(fields.at("timestamp"), kNow - 10);
    EXPECT_EQ(fields.at("cltv_expiry_delta"), 40);
    EXPECT_EQ(fields.at("htlc_minimum_msat"), 1000);
    EXPECT_EQ(fields.at("fee_base_msat"), 1500);
    EXPECT_EQ(fields.at("fee_proportional_millionths"), 250);
    EXPECT_EQ(fields.contains("htlc_maximum_msat"), c.flagged);
    if (c.flagged) {
      EXPECT_EQ(fields.at("htlc_maximum_msat"), kHtlcMax);
    }
    // Nothing of the extension shows up as a field.
    EXPECT_EQ(fields.size(), c.flagged ? 11u : 10u);

    // The signature covers the extension: it verifies over the whole
    // message, with either form of the key, and not once a byte of the
    // extension changed.
    json payload = decoded_gossip(raw);
    EXPECT_TRUE(verify_sig_for_channel_update(payload, alice.id()));
    EXPECT_TRUE(verify_sig_for_channel_update(payload, ECPubkey(alice.id())));
    if (c.extra > 0) {
      Bytes changed = raw;
      changed.back() ^= 0x01;
      const json tampered = decoded_gossip(changed);
      EXPECT_FALSE(verify_sig_for_channel_update(tampered, alice.id()));
      EXPECT_FALSE(verify_sig_for_channel_update(tampered, ECPubkey(alice.id())));
    }

    // What the path finder gets: a limit only where the sender set one.
    const Policy policy = Policy::from_raw_msg(policy_key(scid, alice.id()), raw);
    EXPECT_EQ(policy.htlc_maximum_msat, c.flagged ? std::optional<std::int64_t>(kHtlcMax) : std::nullopt);
    EXPECT_EQ(policy.fee_base_msat, 1500);
    EXPECT_EQ(policy.message_flags, c.flagged ? 1 : 0);
  });
}

// The rows of the store's policy table: key -> message.
std::map<Bytes, Bytes> stored_policies(const std::string& path) {
  std::map<Bytes, Bytes> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  {
    SqlStatement stmt(db, "SELECT key, msg FROM policy");
    while (stmt.step()) out.emplace(stmt.column_blob(0), stmt.column_blob(1));
  }
  sqlite3_close(db);
  return out;
}

TEST(ChannelUpdateExtension, TheStoreKeepsTheSignedBytesAcrossARestart) {
  auto loop = std::make_shared<EventLoop>();
  loop->start();
  const auto previous_bus_loop = callback_mgr().loop();
  callback_mgr().set_loop(loop);
  TempDir dir;
  const std::string path = (dir / "gossip_db").string();
  const auto open = [&] {
    auto db = std::make_unique<ChannelDB>(*loop, path, [] { return kNow; });
    db->load_data().get();
    return db;
  };

  const GossipNode alice = gossip_node(1);
  const GossipNode bob = gossip_node(2);
  const int direction = alice.id() < bob.id() ? 0 : 1;
  const std::vector<Case> all = cases();
  std::vector<ShortChannelID> scids;
  std::vector<Bytes> raws;
  for (std::size_t i = 0; i < all.size(); ++i) {
    scids.push_back(ShortChannelID::from_components(800 + static_cast<int>(i), 1, 0));
    raws.push_back(signed_update(alice.node_key, scids[i], direction, all[i]));
  }
  {
    auto db = open();
    for_each_case(all, [&](std::size_t i, const Case& c) {
      db->add_channel_announcement(decoded_gossip(channel_announcement_raw(alice, bob, scids[i])), /*trusted=*/true);
      EXPECT_EQ(db->add_channel_update(decoded_gossip(raws[i]), std::nullopt, /*verify=*/true), UpdateStatus::GOOD);
      const auto policy = db->get_policy_for_node(scids[i], alice.id());
      ASSERT_TRUE(policy);
      EXPECT_EQ(policy->htlc_maximum_msat, c.flagged ? std::optional<std::int64_t>(kHtlcMax) : std::nullopt);
    });
  }  // closed: everything is written

  // The message as signed, extension included: passed on as it is stored,
  // it still verifies.
  const std::map<Bytes, Bytes> rows = stored_policies(path);
  EXPECT_EQ(rows.size(), all.size());
  for_each_case(all, [&](std::size_t i, const Case&) {
    const auto it = rows.find(policy_key(scids[i], alice.id()));
    ASSERT_NE(it, rows.end());
    EXPECT_EQ(bh2u(it->second), bh2u(raws[i]));
    EXPECT_TRUE(verify_sig_for_channel_update(decoded_gossip(it->second), alice.id()));
  });

  // Read back from the file, the policies are the ones sent.
  {
    auto db = open();
    for_each_case(all, [&](std::size_t i, const Case& c) {
      const auto policy = db->get_policy_for_node(scids[i], alice.id());
      ASSERT_TRUE(policy);
      EXPECT_EQ(policy->htlc_maximum_msat, c.flagged ? std::optional<std::int64_t>(kHtlcMax) : std::nullopt);
      EXPECT_EQ(policy->fee_proportional_millionths, 250);
    });
  }
  callback_mgr().set_loop(previous_bus_loop);
  loop->stop();
  loop->join();
}

}  // namespace
}  // namespace vantorel::ln
