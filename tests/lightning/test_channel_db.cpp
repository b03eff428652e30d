// The gossip store: BOLT 7 checks on gossip signed with test keys, the
// update rules at their time boundaries, node announcements and their
// address descriptors, admission through the verifier, and the store
// across restarts of its file.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bytes.h"
#include "core/callback_mgr.h"
#include "lightning/channel_db.h"
#include "lightning/gossip_graph.h"
#include "tests/support/gossip_messages.h"
#include "tests/support/test_util.h"

namespace vantorel::ln {
namespace {

using test_support::channel_announcement_raw;
using test_support::channel_update_raw;
using test_support::decoded_gossip;
using test_support::gossip_node;
using test_support::GossipNode;
using test_support::LogCapture;
using test_support::node_announcement_raw;
using test_support::TempDir;
using test_support::UpdateFields;

// Drives a ChannelDB with gossip messages that are built and signed in the test itself, then
// compares its queries, its log and its SQLite file with what went in. The fixture gives each test
// an event loop, a temporary file and a clock it can move, and open() replaces the store on that
// same file, which is how a restart is played. Messages are made as raw bytes, decoded to json and
// handed to the store, either as trusted or through a fake verifier queue. Timestamps are offsets
// from this one fixed instant, so no result depends on the real time.
constexpr std::int64_t kNow = 1'700'000'000;

// Distinct numbers give distinct ids because the block height alone differs: scid_of(77) is block
// 100077, transaction 77, output 1. Tests use a number they never announced, such as 9 or 999, to
// stand for an unknown channel.
ShortChannelID scid_of(int n) { return ShortChannelID::from_components(100000 + n, n % 1000, n % 4); }

// Records what the store hands to the verifier.
class FakeQueue : public UnverifiedChannelQueue {
 public:
  // The first payload for an id wins and a repeat is refused with false. Nothing is verified here:
  // a test takes the payload out of the map and passes it to add_verified_channel_info to play the
  // successful proof.
  bool add_new_channel_info(const ShortChannelID& scid, const json& payload) override {
    if (queued.contains(scid)) return false;
    queued.emplace(scid, payload);
    return true;
  }
  std::map<ShortChannelID, json> queued;
};

// Runs SQL against the file through a connection of its own.
std::int64_t count_rows(const std::string& path, const std::string& table) {
  // This second connection sees just what has been committed to the file, so it can tell rows
  // still inside the store's open transaction from rows really written. The result stays -1 if the
  // query gives no row, which can't be mistaken for an empty table.
  sqlite3* db = nullptr;
  // EXPECT rather than ASSERT, since the fatal gtest macros return without a value and so only
  // compile in functions returning void.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::int64_t n = -1;
  {
    // Finalised before the close, which refuses a connection with a live
    // statement (and would leave it open).
    SqlStatement stmt(db, "SELECT count(*) FROM " + table);  // fixed table names of the test
    if (stmt.step()) n = stmt.column_int(0);
  }
  sqlite3_close(db);
  return n;
}

// Runs one statement, with the blob bound to its first parameter when there is one. Callers close
// the store first, so that the next open() is what reads the change. A failed open ends this
// helper but not the test that called it.
void exec_on_file(const std::string& path, const std::string& sql, ByteSpan blob = {}) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  {
    // The inner block finalises the statement before the connection is closed, as in count_rows.
    SqlStatement stmt(db, sql);
    if (!blob.empty()) stmt.bind(1, blob);
    stmt.run();
  }
  sqlite3_close(db);
}

// Fixture for the store tests. The store holds a reference to the loop and its events travel over
// the process-wide callback bus, so both are set up before the store opens and outlive it in
// TearDown.
class ChannelDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_->start();
    // The bus is shared by the whole process, so its former loop is remembered here and put back
    // in TearDown; otherwise later tests would post events to a loop that has stopped.
    previous_bus_loop_ = callback_mgr().loop();
    callback_mgr().set_loop(loop_);
    open();
  }
  void TearDown() override {
    // The store goes first because it was built on a reference to the loop. Only then is the bus
    // pointed away from that loop, and last the loop is stopped and its thread joined.
    db_.reset();
    callback_mgr().set_loop(previous_bus_loop_);
    loop_->stop();
    loop_->join();
  }

  // Opens the store on the test's file, or opens it again to play a restart. With load false the
  // data stays unread, for the tests of queries made too early.
  void open(bool load = true) {
    // The old store must be gone before the new one is built. A plain assignment would construct
    // the new one first, and two stores would then hold the same file for a moment.
    db_.reset();
    // The clock is read from now_ at each call, so a test that writes now_ moves the time of a
    // store already open.
    db_ = std::make_unique<ChannelDB>(*loop_, path(), [this] { return now_.load(); });
    if (load) db_->load_data().get();
  }
  // Every request queued so far has run (the queue is in order).
  void flush() { db_->sql<void>([](sqlite3*) {}).get(); }
  std::string path() const { return (dir_ / "gossip_db").string(); }

  // A channel between nodes a and b, admitted as trusted.
  json add_channel(const GossipNode& a, const GossipNode& b, const ShortChannelID& scid) {
    json ann = decoded_gossip(channel_announcement_raw(a, b, scid));
    db_->add_channel_announcement(ann, /*trusted=*/true);
    return ann;
  }
  // Signs with the key of `from` whatever direction the fields claim, so the caller must set
  // channel_flags to match. Some tests leave them mismatched on purpose to reach the signature
  // check.
  json update(const GossipNode& from, const ShortChannelID& scid, UpdateFields u) {
    return decoded_gossip(channel_update_raw(from.node_key, scid, u));
  }
  // The update direction of `from` in a channel with `other`.
  static int direction(const GossipNode& from, const GossipNode& other) { return from.id() < other.id() ? 0 : 1; }

  std::shared_ptr<EventLoop> loop_ = std::make_shared<EventLoop>();
  std::shared_ptr<EventLoop> previous_bus_loop_;
  TempDir dir_;
  std::atomic<std::int64_t> now_{kNow};
  std::unique_ptr<ChannelDB> db_;
  GossipNode alice_ = gossip_node(1);
  GossipNode bob_ = gossip_node(2);
  GossipNode carol_ = gossip_node(3);
};

// ---------------------------------------------------------------------------
// Signatures (BOLT 7): what is signed, and what is not.

TEST(GossipSignatures, SignedBytesStartAfterTheSignatures) {
  const GossipNode a = gossip_node(1), b = gossip_node(2);
  const ShortChannelID scid = scid_of(1);
  UpdateFields u;
  u.timestamp = kNow;
  const Bytes ann = channel_announcement_raw(a, b, scid);
  const Bytes upd = channel_update_raw(a.node_key, scid, u);
  const Bytes node = node_announcement_raw(a.node_key, kNow, "alice");
  const auto ann_ok = [](const Bytes& raw) { return verify_sigs_for_channel_announcement(decoded_gossip(raw)); };
  const auto upd_ok = [&](const Bytes& raw) { return verify_sig_for_channel_update(decoded_gossip(raw), a.id()); };
  const auto node_ok = [](const Bytes& raw) { return verify_sig_for_node_announcement(decoded_gossip(raw)); };
  struct Case {
    const char* what;
    const Bytes* raw;
    std::function<bool(const Bytes&)> ok;
    std::size_t flip;  // byte to flip; SIZE_MAX: none
    bool expected;
  };
  const std::size_t none = SIZE_MAX;
  // The offsets follow from the layout: a 2-byte type, then 64 bytes a signature. An announcement
  // carries four, so its signed part starts at 2 + 4 * 64 = 258 and byte 257 ends the last
  // signature. An update or node announcement carries one, so theirs starts at 2 + 64 = 66 and
  // byte 65 is still signature.
  const Case cases[] = {
      {"announcement as signed", &ann, ann_ok, none, true},
      {"announcement first signed byte (258)", &ann, ann_ok, 258, false},
      {"announcement chain hash", &ann, ann_ok, 260, false},
      {"announcement last byte", &ann, ann_ok, ann.size() - 1, false},
      {"announcement node signature 1", &ann, ann_ok, 10, false},
      {"announcement bitcoin signature 2", &ann, ann_ok, 257, false},
      {"update as signed", &upd, upd_ok, none, true},
      {"update first signed byte (66)", &upd, upd_ok, 66, false},
      {"update last byte", &upd, upd_ok, upd.size() - 1, false},
      {"update signature", &upd, upd_ok, 65, false},
      {"node announcement as signed", &node, node_ok, none, true},
      {"node announcement first signed byte (66)", &node, node_ok, 66, false},
      {"node announcement signature", &node, node_ok, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes raw = *c.raw;
    // Flips a single bit in a copy, so the message shared by the other cases stays as signed.
    if (c.flip != none) raw[c.flip] ^= 0x01;
    bool ok = false;
    try {
      ok = c.ok(raw);
    } catch (const std::exception&) {
      ok = false;  // a flipped byte may also make the message undecodable
    }
    EXPECT_EQ(ok, c.expected);
  }
  // The signature fields are not hashed: every signature was made over the
  // message while its signature fields were still zero.
  Bytes zeroed = ann;
  std::fill(zeroed.begin() + 2, zeroed.begin() + 258, 0);
  EXPECT_EQ(sha256d(ByteSpan(zeroed).subspan(258)), sha256d(ByteSpan(ann).subspan(258)));
  // An update checked against the other end's key fails.
  EXPECT_FALSE(verify_sig_for_channel_update(decoded_gossip(upd), b.id()));
}

// ---------------------------------------------------------------------------
// Channel announcements

TEST_F(ChannelDBTest, AnnouncementsThatAreSkipped) {
  const Bytes other_chain(32, 0x42);
  struct Case {
    const char* what;
    Bytes raw;
  };
  const Case cases[] = {
      {"wrong chain hash", channel_announcement_raw(alice_, bob_, scid_of(1), other_chain)},
      {"node ids out of order",
       channel_announcement_raw(alice_.id() < bob_.id() ? bob_ : alice_, alice_.id() < bob_.id() ? alice_ : bob_,
                                scid_of(2), {}, {}, /*keep_order=*/true)},
      {"unknown even feature bit (120)", channel_announcement_raw(alice_, bob_, scid_of(3), {}, [] {
         // Feature bits are counted from the end of the field. Of 16 bytes, byte 0 holds bits 120
         // to 127, so 0x01 there is bit 15 * 8 = 120. An even bit marks a feature the reader must
         // understand, which is why an unknown one rules the channel out.
         Bytes f(16, 0);
         f[0] = 0x01;
         return f;
       }())},
  };
  LogCapture log(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Passed as trusted, a well-formed announcement would be admitted at once, so it is the one
    // spoiled property of each case that keeps the channel out, not a missing verifier.
    db_->add_channel_announcement(decoded_gossip(c.raw), /*trusted=*/true);
    EXPECT_FALSE(db_->get_channel_info(ShortChannelID(decoded_gossip(c.raw)["short_channel_id"].get_binary())));
  }
  EXPECT_TRUE(log.contains("ChanAnn has unexpected chain_hash " + bh2u(other_chain)));
  EXPECT_EQ(db_->num_channels(), 0);
}

TEST_F(ChannelDBTest, UntrustedAnnouncementsOnlyThroughTheVerifier) {
  const json ann = decoded_gossip(channel_announcement_raw(alice_, bob_, scid_of(1)));
  // The default is untrusted; without a verifier nothing is admitted.
  db_->add_channel_announcement(ann);
  EXPECT_FALSE(db_->get_channel_info(scid_of(1)));
  // The announcement was dropped, not parked: nothing waits for a verifier that might be set
  // later. That is why the same one is sent again below.
  EXPECT_EQ(db_->num_awaiting_verification(), 0u);

  auto queue = std::make_shared<FakeQueue>();
  db_->set_channel_verifier(queue);
  // Bad signatures never reach the queue.
  Bytes forged = channel_announcement_raw(alice_, bob_, scid_of(2));
  // Byte 300 lies behind the four signatures, which end at 257, so it is signed content and the
  // signatures no longer fit it.
  forged[300] ^= 1;
  // The good and the forged announcement go in as one batch, which shows that a bad signature
  // costs only its own entry.
  db_->add_channel_announcement(std::vector<json>{ann, decoded_gossip(forged)});
  // Being queued is not being admitted: the channel stays invisible to queries until the verifier
  // reports back.
  EXPECT_FALSE(db_->get_channel_info(scid_of(1)));
  ASSERT_EQ(queue->queued.size(), 1u);
  EXPECT_TRUE(queue->queued.contains(scid_of(1)));

  // An update meanwhile is an orphan, kept for the waiting channel.
  UpdateFields u;
  u.timestamp = kNow;
  u.channel_flags = direction(alice_, bob_);
  EXPECT_EQ(db_->add_channel_update(update(alice_, scid_of(1), u)), UpdateStatus::ORPHANED);
  EXPECT_EQ(db_->num_orphaned_updates(), 1u);

  // The verifier proves it: admitted with its capacity, the orphan applied.
  db_->add_verified_channel_info(queue->queued.at(scid_of(1)), 250000);
  // Admission replays the orphan as well, so the policy is there without the update being sent a
  // second time, and both the orphan and the waiting counts fall back to zero.
  const auto info = db_->get_channel_info(scid_of(1));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->capacity_sat, 250000);
  EXPECT_TRUE(db_->get_policy_for_node(scid_of(1), alice_.id()));
  EXPECT_EQ(db_->num_orphaned_updates(), 0u);
  EXPECT_EQ(db_->num_awaiting_verification(), 0u);
}

TEST_F(ChannelDBTest, OrphansAreKeptOnlyForWaitingChannelsAndOnePerDirection) {
  auto queue = std::make_shared<FakeQueue>();
  db_->set_channel_verifier(queue);
  db_->add_channel_announcement(decoded_gossip(channel_announcement_raw(alice_, bob_, scid_of(1))));
  UpdateFields u;
  u.channel_flags = direction(alice_, bob_);
  for (int i = 0; i < 10; ++i) {
    // Ten updates of one direction, one second apart, from kNow - 1000 to kNow - 991. Each takes
    // the place of the one before, although a stored policy would refuse a successor that is not
    // more than 60 s newer.
    u.timestamp = kNow - 1000 + i;
    db_->add_channel_update(update(alice_, scid_of(1), u));
    // A channel nobody waits for keeps nothing.
    db_->add_channel_update(update(alice_, scid_of(9), u));
  }
  EXPECT_EQ(db_->num_orphaned_updates(), 1u);
  db_->add_verified_channel_info(queue->queued.at(scid_of(1)), 1000);
  const auto policy = db_->get_policy_for_node(scid_of(1), alice_.id());
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->timestamp, kNow - 1000 + 9);  // the newest one
}

// ---------------------------------------------------------------------------
// Channel updates

TEST_F(ChannelDBTest, UpdateRulesAtTheirBoundaries) {
  // A case may first store an update at stored_at, then sends the one under test. The outcome
  // depends on the timestamp against the clock, against max_age, and against the stored update of
  // that direction.
  struct Case {
    const char* what;
    std::optional<std::int64_t> stored_at;  // an earlier update of the same direction
    std::int64_t timestamp;
    std::optional<std::int64_t> max_age;
    std::int64_t fee_base;  // the stored update has 1000
    UpdateStatus expected;
  };
  // The limits sit one second apart. An update may be 60 s ahead of the clock but not 61. A
  // successor must be more than 60 s newer: from kNow - 100, kNow - 40 is refused and kNow - 39
  // taken. With the maximum age of 1209600 s, 14 days, an update of exactly that age still passes
  // and one second more expires it.
  const Case cases[] = {
      {"first update", std::nullopt, kNow, std::nullopt, 1000, UpdateStatus::GOOD},
      {"60 s in the future", std::nullopt, kNow + 60, std::nullopt, 1000, UpdateStatus::GOOD},
      {"61 s in the future", std::nullopt, kNow + 61, std::nullopt, 1000, UpdateStatus::DEPRECATED},
      {"1209600 s old", std::nullopt, kNow - 1209600, GOSSIP_MAX_AGE, 1000, UpdateStatus::GOOD},
      {"1209601 s old", std::nullopt, kNow - 1209601, GOSSIP_MAX_AGE, 1000, UpdateStatus::EXPIRED},
      {"same timestamp", kNow - 100, kNow - 100, std::nullopt, 2000, UpdateStatus::DEPRECATED},
      {"60 s newer", kNow - 100, kNow - 40, std::nullopt, 2000, UpdateStatus::DEPRECATED},
      {"61 s newer, new fee", kNow - 100, kNow - 39, std::nullopt, 2000, UpdateStatus::GOOD},
      {"61 s newer, same values", kNow - 100, kNow - 39, std::nullopt, 1000, UpdateStatus::UNCHANGED},
      {"older", kNow - 100, kNow - 200, std::nullopt, 2000, UpdateStatus::DEPRECATED},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a channel of its own, so no policy left by an earlier case can affect it.
    const ShortChannelID scid = scid_of(++n);
    add_channel(alice_, bob_, scid);
    UpdateFields u;
    u.channel_flags = direction(alice_, bob_);
    if (c.stored_at) {
      u.timestamp = *c.stored_at;
      // Sent with the default base fee of 1000, so a later fee of 1000 makes the values equal and
      // 2000 makes them differ.
      ASSERT_EQ(db_->add_channel_update(update(alice_, scid, u)), UpdateStatus::GOOD);
    }
    u.timestamp = c.timestamp;
    u.fee_base_msat = c.fee_base;
    EXPECT_EQ(db_->add_channel_update(update(alice_, scid, u), c.max_age), c.expected);
    const auto stored = db_->get_policy_for_node(scid, alice_.id());
    // These are the two outcomes that write to the store. For the others the earlier policy must
    // be untouched, or still be absent if there was none.
    const bool applied = c.expected == UpdateStatus::GOOD || c.expected == UpdateStatus::UNCHANGED;
    if (applied) {
      ASSERT_TRUE(stored);
      // UNCHANGED still moves the stored timestamp forward.
      EXPECT_EQ(stored->timestamp, c.timestamp);
      EXPECT_EQ(stored->fee_base_msat, c.fee_base);
    } else if (c.stored_at) {
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->timestamp, *c.stored_at);
    } else {
      EXPECT_FALSE(stored);
    }
  }
  // An update for a channel nobody announced.
  UpdateFields u;
  u.timestamp = kNow;
  EXPECT_EQ(db_->add_channel_update(update(alice_, scid_of(999), u)), UpdateStatus::ORPHANED);
}

TEST_F(ChannelDBTest, TheDirectionPicksTheStartNode) {
  add_channel(alice_, bob_, scid_of(1));
  UpdateFields u;
  u.timestamp = kNow;
  u.channel_flags = direction(bob_, alice_);
  json payload = update(bob_, scid_of(1), u);
  // The signature is checked only on request here. The store takes the signer's key from the
  // channel: the direction bit selects the start node, whose id is the public key to check
  // against.
  EXPECT_EQ(db_->add_channel_update(payload, std::nullopt, /*verify=*/true), UpdateStatus::GOOD);
  EXPECT_TRUE(db_->get_policy_for_node(scid_of(1), bob_.id()));
  EXPECT_FALSE(db_->get_policy_for_node(scid_of(1), alice_.id()));
  // Signed by bob but flagged as alice's direction: the check fails.
  u.timestamp = kNow + 10;
  u.channel_flags = direction(alice_, bob_);
  const std::string error = test_support::error_text([&] {
    db_->add_channel_update(update(bob_, scid_of(1), u), std::nullopt, true);
  });
  EXPECT_EQ(error, "failed verifying channel update for " + scid_of(1).to_string());
  // Another chain.
  Bytes other = channel_update_raw(bob_.node_key, scid_of(1), u, Bytes(32, 7));
  // This update is also signed by bob under alice's direction, so its signature would fail too.
  // Getting the chain error instead shows that the chain hash is compared first.
  EXPECT_EQ(test_support::error_text([&] { db_->add_channel_update(decoded_gossip(other), std::nullopt, true); }),
            "wrong chain hash");
}

TEST_F(ChannelDBTest, ABatchDropsTheUpdateWithABadSignatureOnly) {
  add_channel(alice_, bob_, scid_of(1));
  add_channel(bob_, carol_, scid_of(2));
  UpdateFields a, b, c;
  a.timestamp = b.timestamp = c.timestamp = kNow;
  a.channel_flags = direction(alice_, bob_);
  b.channel_flags = direction(bob_, carol_);
  c.channel_flags = direction(carol_, bob_);
  json bad = update(alice_, scid_of(1), a);
  // Only the raw bytes change, while the decoded fields still name scid_of(1), a known channel.
  // The update therefore gets as far as the signature check and fails there.
  bad["raw"].get_binary()[100] ^= 1;  // the fee bytes no longer match the signature
  UpdateFields orphan;
  orphan.timestamp = kNow;
  UpdateFields expired = b;
  expired.timestamp = kNow - GOSSIP_MAX_AGE - 1;
  // Of these five, two are good, one is an orphan and one has expired. The one with the bad
  // signature is in none of the lists, so the lists add up to four.
  const std::vector<json> batch = {bad, update(bob_, scid_of(2), b), update(carol_, scid_of(2), c),
                                   update(alice_, scid_of(77), orphan), update(carol_, scid_of(2), expired)};
  const CategorizedChannelUpdates got = db_->add_channel_updates(batch, GOSSIP_MAX_AGE);
  EXPECT_EQ(got.good.size(), 2u);
  EXPECT_EQ(got.orphaned.size(), 1u);
  // The expired update carries bob's direction but carol's signature. It is still counted as
  // expired, so age is decided before the signature is looked at.
  EXPECT_EQ(got.expired.size(), 1u);
  EXPECT_TRUE(got.deprecated.empty());
  EXPECT_TRUE(got.unchanged.empty());
  // The store adds the start node to each update it accepts, sparing the caller a lookup by
  // direction.
  for (const auto& g : got.good) EXPECT_TRUE(g.contains("start_node"));
  EXPECT_FALSE(db_->get_policy_for_node(scid_of(1), alice_.id()));
  EXPECT_EQ(db_->num_policies(), 2);
  // Waits until the queued writes have run, so that the zero below means uncommitted rows and not
  // writes that have yet to start.
  flush();
  EXPECT_EQ(count_rows(path(), "policy"), 0);  // not committed yet: below the commit interval
}

TEST_F(ChannelDBTest, PrivateChannelUpdatesNeedTheStartNodesSignature) {
  UpdateFields u;
  u.timestamp = kNow;
  // Channel 5 was never announced, and a private channel needs no announcement. The caller names
  // the start node, so an update signed by alice fails when bob is named and is stored when alice
  // is.
  db_->add_channel_update_for_private_channel(update(alice_, scid_of(5), u), bob_.id());
  EXPECT_FALSE(db_->get_policy_for_node(scid_of(5), bob_.id()));
  db_->add_channel_update_for_private_channel(update(alice_, scid_of(5), u), alice_.id());
  EXPECT_TRUE(db_->get_policy_for_node(scid_of(5), alice_.id()));
  EXPECT_TRUE(db_->graph()->get_policy_for_node(scid_of(5), alice_.id()));
}

// ---------------------------------------------------------------------------
// Node announcements

TEST(NodeAddresses, DescriptorsOfEveryType) {
  const Bytes tor_v2 = bfh("00112233445566778899");
  const Bytes tor_v3 = bfh("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122");
  using Got = std::vector<std::pair<std::string, int>>;
  struct Case {
    const char* what;
    std::string hex;
    Got expected;
  };
  // A descriptor is a type byte, the address, then a 2-byte big-endian port, so 0x2607 is 9735 and
  // 0x0050 is 80. Type 0 is a single padding byte. A port of 0 drops its entry but parsing goes
  // on, whereas an unknown type ends it, since its length can't be known; entries read before that
  // are kept.
  const Case cases[] = {
      {"IPv4", "017f000001" "2607", {{"127.0.0.1", 9735}}},
      {"IPv4 port 0 dropped", "01c0a80101" "0000", {}},
      {"IPv6", "02" "20010db8000000000000000000000001" "2607", {{"2001:0db8:0000:0000:0000:0000:0000:0001", 9735}}},
      {"padding then IPv4", "00" "00" "010a000001" "0050", {{"10.0.0.1", 80}}},
      {"Tor v2", "03" + bh2u(tor_v2) + "0050", {{base32_lower(tor_v2) + ".onion", 80}}},
      {"Tor v3", "04" + bh2u(tor_v3) + "2607", {{base32_lower(tor_v3) + ".onion", 9735}}},
      {"0, 1 with port 0, 9 stops", "00" "017f000001" "0000" "09" "017f000001" "2607", {}},
      {"unknown type ends the parse", "017f000001" "2607" "05" "017f000002" "2607", {{"127.0.0.1", 9735}}},
      {"truncated descriptor", "017f0000", {}},
      {"empty field", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_node_addresses(bfh(c.hex)), c.expected);
  }
  // RFC 4648 vectors, lower case without padding.
  const std::pair<const char*, const char*> base32[] = {
      {"", ""}, {"f", "my"}, {"fo", "mzxq"}, {"foo", "mzxw6"}, {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"}};
  for (const auto& [in, out] : base32) {
    const std::string text(in);
    EXPECT_EQ(base32_lower(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())), out);
  }
  // Base32 puts 5 bits in a character: 35 bytes make 280 / 5 = 56 characters, and 10 bytes make 80
  // / 5 = 16.
  EXPECT_EQ(base32_lower(tor_v3).size(), 56u);
  EXPECT_EQ(base32_lower(tor_v2).size(), 16u);
}

TEST(NodeAddresses, Aliases) {
  struct Case {
    Bytes alias;
    std::string expected;
  };
  Bytes utf8(32, 0);
  // Five bytes for four characters, as the third character takes two bytes in UTF-8. The other 27
  // bytes of the field stay zero and must be trimmed.
  const std::string snow = "sn\xc3\xb8w";
  std::copy(snow.begin(), snow.end(), utf8.begin());
  // A zero between two letters is part of the alias. The expected string is built with an explicit
  // length of 3, because a plain literal would end at that zero.
  Bytes inner_zero(32, 0);
  inner_zero[0] = 'a';
  inner_zero[2] = 'b';
  const Case cases[] = {
      {Bytes(32, 0), ""},
      {utf8, snow},
      {Bytes{'a', 'b', 0, 0}, "ab"},
      {Bytes{0xff, 0xfe, 0}, ""},          // not UTF-8
      {Bytes{0xc0, 0x80}, ""},             // overlong
      {Bytes{0xed, 0xa0, 0x80}, ""},       // surrogate
      {inner_zero, std::string("a\0b", 3)},  // only trailing zeros go
  };
  for (const auto& c : cases) EXPECT_EQ(parse_node_alias(c.alias), c.expected);
}

TEST_F(ChannelDBTest, NodeAnnouncements) {
  const Bytes addresses = bfh("017f000001" "2607");
  // No channel yet: ignored.
  db_->add_node_announcement(decoded_gossip(node_announcement_raw(alice_.node_key, kNow - 10, "alice", addresses)));
  EXPECT_FALSE(db_->get_node_info_for_node_id(alice_.id()));
  add_channel(alice_, bob_, scid_of(1));
  db_->add_node_announcement(decoded_gossip(node_announcement_raw(alice_.node_key, kNow - 10, "alice", addresses)));
  auto info = db_->get_node_info_for_node_id(alice_.id());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->alias, "alice");
  // The announced address comes back with 0 in its last field, not with the announcement's time of
  // kNow - 10.
  EXPECT_EQ(db_->get_node_addresses(alice_.id()), (std::vector<NodeAddress>{{"127.0.0.1", 9735, 0}}));
  // Same timestamp (or older): ignored; newer: taken.
  struct Case {
    std::int64_t timestamp;
    std::string expected_alias;
  };
  // One second newer is enough here; the 60 s spacing of channel updates does not apply to node
  // announcements. The two that must be ignored carry the alias "x", so taking either by mistake
  // would show.
  const Case cases[] = {{kNow - 10, "alice"}, {kNow - 20, "alice"}, {kNow - 9, "alice2"}};
  for (const auto& c : cases) {
    db_->add_node_announcement(
        decoded_gossip(node_announcement_raw(alice_.node_key, c.timestamp, c.timestamp == kNow - 9 ? "alice2" : "x")));
    EXPECT_EQ(db_->get_node_info_for_node_id(alice_.id())->alias, c.expected_alias);
  }
  // A bad signature is not taken.
  Bytes forged = node_announcement_raw(bob_.node_key, kNow, "bob");
  // Bob has had a channel since scid_of(1) was added, so a missing channel can't be the reason he
  // is turned away: only the broken signature is.
  forged[110] ^= 1;  // in the alias
  db_->add_node_announcement(decoded_gossip(forged));
  EXPECT_FALSE(db_->get_node_info_for_node_id(bob_.id()));
  EXPECT_EQ(db_->num_nodes(), 1);
}

// ---------------------------------------------------------------------------
// Peers

TEST_F(ChannelDBTest, RecentPeersAndLastGoodAddress) {
  add_channel(alice_, bob_, scid_of(1));
  db_->add_node_announcement(
      decoded_gossip(node_announcement_raw(alice_.node_key, kNow, "alice", bfh("010a000001" "2607"))));
  // Until a connection has been recorded, the address from the node's own announcement is the
  // fallback.
  EXPECT_EQ(db_->get_last_good_address(alice_.id())->host(), "10.0.0.1");
  // Time moves on before the connection is recorded, which gives that address a later time than
  // anything announced.
  now_ = kNow + 5;
  db_->add_recent_peer(LNPeerAddr("192.168.1.9", 9736, alice_.id()));
  const auto good = db_->get_last_good_address(alice_.id());
  ASSERT_TRUE(good);
  EXPECT_EQ(good->net_addr_str(), "192.168.1.9:9736");
  db_->add_recent_peer(LNPeerAddr("10.1.1.1", 9735, bob_.id()));
  // The latest peer comes first, although both were recorded at the same clock value of kNow + 5.
  // Alice is listed once even though two addresses are known for her.
  const auto recent = db_->get_recent_peers();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].pubkey(), bob_.id());
  EXPECT_EQ(recent[1].pubkey(), alice_.id());
  EXPECT_FALSE(db_->get_last_good_address(carol_.id()));
}

TEST_F(ChannelDBTest, PeerQueriesNeedTheDataLoaded) {
  open(/*load=*/false);
  EXPECT_EQ(test_support::error_text([&] { db_->get_recent_peers(); }), "channelDB data not loaded yet!");
  EXPECT_EQ(test_support::error_text([&] { db_->get_channels_for_node(alice_.id()); }),
            "channelDB data not loaded yet!");
  // Loading the same store lifts the refusal; it need not be opened again.
  db_->load_data().get();
  EXPECT_TRUE(db_->get_recent_peers().empty());
}

TEST_F(ChannelDBTest, RandomNodesLeaveOutTheGivenOnes) {
  std::vector<GossipNode> nodes;
  for (int i = 0; i < 6; ++i) nodes.push_back(gossip_node(10 + i));
  for (int i = 0; i < 6; ++i) {
    // The channels form a ring, each node joined to the next and the last to the first. A node's
    // channel is added before its announcement because an announcement from a node without
    // channels is ignored.
    add_channel(nodes[i], nodes[(i + 1) % 6], scid_of(i));
    db_->add_node_announcement(decoded_gossip(node_announcement_raw(nodes[i].node_key, kNow, "n")));
  }
  const auto got = db_->get_200_randomly_sorted_nodes_not_in({nodes[0].id(), nodes[1].id()});
  // Compared as sets, since the order is random.
  EXPECT_EQ(std::set<Bytes>(got.begin(), got.end()),
            (std::set<Bytes>{nodes[2].id(), nodes[3].id(), nodes[4].id(), nodes[5].id()}));
}

// ---------------------------------------------------------------------------
// Pruning

TEST_F(ChannelDBTest, PruningOldPoliciesThenOrphanedChannels) {
  add_channel(alice_, bob_, scid_of(1));
  add_channel(bob_, carol_, scid_of(2));
  add_channel(alice_, carol_, scid_of(3));  // never gets an update
  UpdateFields old_u, fresh;
  old_u.timestamp = kNow - 1000;
  old_u.channel_flags = direction(alice_, bob_);
  fresh.timestamp = kNow - 10;
  fresh.channel_flags = direction(bob_, carol_);
  db_->add_channel_update(update(alice_, scid_of(1), old_u));
  db_->add_channel_update(update(bob_, scid_of(2), fresh));
  // The cutoff is the clock less the given age. The policy is from kNow - 1000, so an age of 1000
  // includes it and 1001 does not.
  EXPECT_EQ(db_->get_old_policies(1000).size(), 1u);  // at most now - delta: the boundary counts
  EXPECT_EQ(db_->get_old_policies(1001).size(), 0u);
  LogCapture log(true);
  // The cutoff is now kNow - 500: the policy from kNow - 1000 goes and the one from kNow - 10
  // stays.
  db_->prune_old_policies(500);
  EXPECT_TRUE(log.contains("Deleting 1 old policies"));
  EXPECT_EQ(db_->num_policies(), 1);
  // The array counts channels with no, one and two policies. Channel 1 has just lost its policy
  // and channel 3 never had one, which makes two with none; channel 2 has one.
  EXPECT_EQ(db_->get_num_channels_partitioned_by_policy_count(), (std::array<std::size_t, 3>{2, 1, 0}));
  // Runs after the policies are pruned because it removes channels left without a policy; before
  // that step channel 1 would still have counted as alive. One policy in one direction is enough
  // to keep channel 2.
  db_->prune_orphaned_channels();
  EXPECT_TRUE(log.contains("Deleting 2 orphaned channels"));
  EXPECT_EQ(db_->get_channel_ids(), std::set<ShortChannelID>{scid_of(2)});
  EXPECT_EQ(db_->get_channels_for_node(alice_.id()), std::set<ShortChannelID>{});
  // The file follows after a restart.
  open();
  EXPECT_EQ(db_->get_channel_ids(), std::set<ShortChannelID>{scid_of(2)});
  EXPECT_EQ(db_->num_policies(), 1);
}

// ---------------------------------------------------------------------------
// The store across restarts

TEST_F(ChannelDBTest, ASyntheticGraphSurvivesARestart) {
  std::vector<GossipNode> nodes;
  for (int i = 0; i < 12; ++i) nodes.push_back(gossip_node(100 + i));
  auto queue = std::make_shared<FakeQueue>();
  int n = 0;
  for (int i = 0; i < 12; ++i) {
    // The step of 3 gives a sparse graph of 26 channels. Node 0 is joined to nodes 1, 4, 7 and 10,
    // the four channels checked at the end.
    for (int j = i + 1; j < 12; j += 3) {
      const ShortChannelID scid = scid_of(++n);
      add_channel(nodes[i], nodes[j], scid);
      UpdateFields u;
      u.timestamp = kNow - n;
      u.fee_base_msat = n;
      // The two conditions together give every mix of policies: channel 1 has one, channel 2 both,
      // channel 3 none, and channel 6 only the reverse direction. The timestamp and fee depend on
      // n, so policies swapped between channels after the restart would not compare equal.
      if (n % 3 != 0) {
        u.channel_flags = direction(nodes[i], nodes[j]);
        db_->add_channel_update(update(nodes[i], scid, u));
      }
      if (n % 2 == 0) {
        u.channel_flags = direction(nodes[j], nodes[i]);
        db_->add_channel_update(update(nodes[j], scid, u));
      }
    }
    db_->add_node_announcement(decoded_gossip(node_announcement_raw(nodes[i].node_key, kNow, "node" + std::to_string(i))));
  }
  // One channel with a capacity from the verifier.
  db_->set_channel_verifier(queue);
  // Not trusted this time: the verifier is the way a capacity gets in, and the assertion below
  // makes sure it was there before the restart.
  db_->add_channel_announcement(decoded_gossip(channel_announcement_raw(alice_, bob_, scid_of(500))));
  db_->add_verified_channel_info(queue->queued.at(scid_of(500)), 123456);
  ASSERT_EQ(db_->get_channel_info(scid_of(500))->capacity_sat, 123456);

  const auto nodes_before = db_->num_nodes(), channels_before = db_->num_channels(),
             policies_before = db_->num_policies();
  const auto partition_before = db_->get_num_channels_partitioned_by_policy_count();
  const auto policies = db_->get_node_policies();
  ASSERT_GT(channels_before, 20);
  open();
  EXPECT_EQ(db_->num_nodes(), nodes_before);
  EXPECT_EQ(db_->num_channels(), channels_before);
  EXPECT_EQ(db_->num_policies(), policies_before);
  EXPECT_EQ(db_->get_num_channels_partitioned_by_policy_count(), partition_before);
  EXPECT_EQ(db_->get_node_policies(), policies);
  EXPECT_EQ(db_->get_channel_info(scid_of(500))->capacity_sat, std::nullopt);  // capacities are not stored
  EXPECT_EQ(db_->get_node_info_for_node_id(nodes[3].id())->alias, "node3");
  EXPECT_EQ(db_->get_channels_for_node(nodes[0].id()).size(), 4u);
}

TEST_F(ChannelDBTest, HostsComeBackAsText) {
  // Hosts that look like numbers: through the store's own write path, and
  // (for one LNPeerAddr refuses) bound as text by another writer.
  const std::string hosts[] = {"1e5", "10.0.0.1", "example.org"};
  int port = 9000;
  for (const auto& host : hosts) db_->add_recent_peer(LNPeerAddr(host, ++port, alice_.id()));
  db_.reset();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    // The statement is a temporary that ends with this expression, so it is finalised before the
    // connection is closed.
    SqlStatement(db, "INSERT INTO address (node_id, host, port, timestamp) VALUES (?, ?, 9735, 1)")
        .bind(1, bob_.id())
        .bind(2, std::string_view("0123"))
        .run();
    sqlite3_close(db);
  }
  open();
  std::set<std::string> got;
  for (const auto& a : db_->get_node_addresses(alice_.id())) got.insert(a.host);
  EXPECT_EQ(got, std::set<std::string>(std::begin(hosts), std::end(hosts)));
  const auto bob = db_->get_node_addresses(bob_.id());
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0].host, "0123");
  db_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
  {
    // DISTINCT folds equal types together, so a single row reading "text" proves it for every host
    // in the table. A second row would mean that some host was stored as another type.
    SqlStatement stmt(db, "SELECT DISTINCT typeof(host) FROM address");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_text(0), "text");
    EXPECT_FALSE(stmt.step());
  }
  sqlite3_close(db);
}

TEST_F(ChannelDBTest, ARowThatDoesNotDecodeIsSkipped) {
  add_channel(alice_, bob_, scid_of(1));
  add_channel(bob_, carol_, scid_of(2));
  db_.reset();
  // The bad rows are written straight into the file while the store is closed: a channel
  // announcement cut short, an update with no body, and a message of no known type.
  exec_on_file(path(), "INSERT INTO channel_info (short_channel_id, msg) VALUES (x'0102030405060708', ?)",
               bfh("0100deadbeef"));
  exec_on_file(path(), "INSERT INTO policy (key, msg) VALUES (x'00', ?)", bfh("0102"));
  exec_on_file(path(), "INSERT INTO node_info (node_id, msg) VALUES (x'00', ?)", bfh("ffff"));
  // Set up before the store opens, since the messages appear while it loads.
  LogCapture log(true);
  open();
  // The two good channels still load, so a bad row costs only itself.
  EXPECT_EQ(db_->num_channels(), 2);
  EXPECT_TRUE(log.contains("skipping a row of channel_info that does not decode"));
  EXPECT_TRUE(log.contains("skipping a row of policy that does not decode"));
  EXPECT_TRUE(log.contains("skipping a row of node_info that does not decode"));
  EXPECT_TRUE(db_->data_loaded());
}

TEST_F(ChannelDBTest, AnUnreadableFileIsMovedAsideAndAFreshStoreWorks) {
  db_.reset();
  {
    // The block closes the stream, and so flushes the file, before the store opens it. The content
    // has no SQLite header, so it can't be taken for a database.
    std::ofstream out(path(), std::ios::binary | std::ios::trunc);
    out << std::string(4096, 'x') << "this is not a database";
  }
  LogCapture log(true);
  open();
  EXPECT_TRUE(db_->data_loaded());
  bool moved = false;
  // The old file is kept under a new name that begins with this prefix; the rest of the name
  // varies, so the directory is searched.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    moved |= entry.path().filename().string().starts_with("gossip_db.corrupt-");
  EXPECT_TRUE(moved);
  EXPECT_TRUE(log.contains("cannot be read"));
  add_channel(alice_, bob_, scid_of(1));
  // Opening once more shows that the new store was really written to disk and did not merely work
  // in memory.
  open();
  EXPECT_EQ(db_->num_channels(), 1);
}

// ---------------------------------------------------------------------------
// Snapshot and events

TEST_F(ChannelDBTest, SnapshotsDoNotChangeUnderTheirReaders) {
  add_channel(alice_, bob_, scid_of(1));
  // A snapshot is held by pointer and not altered afterwards. A change to the store leads to a new
  // snapshot on the next call, so `before` still has one channel when `after` has two.
  const auto before = db_->graph();
  EXPECT_EQ(db_->graph(), before);  // nothing changed: the same snapshot
  add_channel(bob_, carol_, scid_of(2));
  const auto after = db_->graph();
  EXPECT_EQ(before->channels.size(), 1u);
  EXPECT_EQ(after->channels.size(), 2u);
  EXPECT_TRUE(after->data_loaded);
  EXPECT_EQ(after->get_channels_for_node(bob_.id()).size(), 2u);
}

TEST_F(ChannelDBTest, CountsAreAnnouncedOnTheBus) {
  // The callback writes the vectors while the test's own thread reads them, so each access on
  // either side takes this lock.
  std::mutex m;
  std::vector<std::string> events;
  std::vector<std::int64_t> last;
  auto handle = register_callback({"channel_db", "ln_gossip_sync_progress", "gossip_db_loaded"},
                                  [&](const std::string& event, const EventArgs& args) {
                                    std::lock_guard lock(m);
                                    events.push_back(event);
                                    if (event == "channel_db")
                                      last = {event_arg<std::int64_t>(args, 0), event_arg<std::int64_t>(args, 1),
                                              event_arg<std::int64_t>(args, 2)};
                                  });
  // Opened again after the callback is registered, because the load done in SetUp came too early
  // for it to hear.
  open();
  add_channel(alice_, bob_, scid_of(1));
  ASSERT_TRUE(test_support::wait_until([&] {
    std::lock_guard lock(m);
    // One channel, no announced node and no policy, hence 1 in the middle and 0 on both sides.
    // Events arrive later than the call that causes them, so the test waits for this state.
    return last == std::vector<std::int64_t>{0, 1, 0};
  }));
  std::lock_guard lock(m);
  EXPECT_NE(std::find(events.begin(), events.end(), "gossip_db_loaded"), events.end());
  const auto at = std::find(events.begin(), events.end(), "channel_db");
  ASSERT_NE(at, events.end());
  // Checked before the entry after the first "channel_db" is read, which must be the sync
  // progress: the two are announced as a pair in this order.
  ASSERT_NE(at + 1, events.end());
  EXPECT_EQ(*(at + 1), "ln_gossip_sync_progress");
}

TEST_F(ChannelDBTest, GraphExport) {
  add_channel(alice_, bob_, scid_of(1));
  UpdateFields u;
  u.timestamp = kNow;
  u.channel_flags = direction(alice_, bob_);
  db_->add_channel_update(update(alice_, scid_of(1), u));
  db_->add_node_announcement(decoded_gossip(node_announcement_raw(alice_.node_key, kNow, "alice", bfh("017f000001" "2607"))));
  const json d = db_->to_dict();
  ASSERT_EQ(d["channels"].size(), 1u);
  const json& chan = d["channels"][0];
  EXPECT_EQ(chan["short_channel_id"], scid_of(1).hex());
  // policy1 belongs to the end with the lower id. Alice's update is thus under policy1 or policy2
  // depending on how the two keys sort, and the other one is null because bob sent nothing.
  const bool alice_is_1 = alice_.id() < bob_.id();
  EXPECT_EQ(chan[alice_is_1 ? "policy1" : "policy2"]["start_node"], bh2u(alice_.id()));
  EXPECT_TRUE(chan[alice_is_1 ? "policy2" : "policy1"].is_null());
  // Bob is an end of the channel but never announced himself, so alice is the only node exported.
  ASSERT_EQ(d["nodes"].size(), 1u);
  EXPECT_EQ(d["nodes"][0]["alias"], "alice");
  EXPECT_EQ(d["nodes"][0]["addresses"][0]["host"], "127.0.0.1");
}

}  // namespace
}  // namespace vantorel::ln
