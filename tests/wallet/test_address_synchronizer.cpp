/*
 * Checks a wallet's bookkeeping of transactions, coins, balances and history, using hand-built raw
 * transactions over an in-memory database instead of a live server. A test usually gets an object
 * from make_adb, feeds it through add_at, add_proved or the server callbacks, and then compares
 * the stored tables with the answers derived from them. The order of calls matters: a claimed
 * height is registered before the transaction is added, and a proof comes after the claim.
 * Reloading is played through by building a second object over the same database. Tests with a
 * network get one whose verifier and synchronizer only record calls, and tests that wait for
 * events first make sure the process's event bus has a running loop.
 */
#include "wallet/address_synchronizer.h"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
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
#include "core/callback_mgr.h"
#include "core/ecc.h"
#include "core/exceptions.h"
#include "core/psbt.h"
#include "core/transaction.h"
#include "core/util.h"
#include "tests/support/test_util.h"
#include "wallet/wallet_db.h"

namespace vantorel {
namespace {

using test_support::error_text;

// ---------------------------------------------------------------------------
// Addresses, transactions and the object under test.

std::string address_from_key(std::uint8_t tag) {
  Bytes secret(32, 0);
  secret[31] = tag;
  // Read big-endian, the leading 0x11 keeps the secret nonzero for every tag, even 0, and below
  // the curve order, which starts with 0xFF. Different tags give different keys, and the same tag
  // gives the same address again.
  secret[0] = 0x11;
  ECPrivkey key(secret);
  return public_key_to_p2wpkh(key.get_public_key_bytes(true));
}

// Built on first use and kept until the program ends, so the key derivation runs once and the
// reference stays valid. Initialisation of a local static is thread-safe, which matters to the
// reader threads of the last test.
const std::string& addr_a() {
  static const std::string a = address_from_key(1);
  return a;
}
const std::string& addr_b() {
  static const std::string b = address_from_key(2);
  return b;
}
// Not the wallet's.
const std::string& addr_x() {
  static const std::string x = address_from_key(3);
  return x;
}

// A txid outside the wallet (never stored).
std::string foreign_txid(std::uint8_t tag) { return std::string(62, 'e') + bh2u(Bytes{tag}); }

// The coin to spend, with the txid as 64 hex digits. foreign_txid gives such a string: 62 times e
// plus the tag as two digits, so tag 1 ends in "ee01".
struct In {
  std::string txid;
  std::uint32_t n = 0;
};
// One output to pay, with the value in satoshis.
struct Out {
  std::string address;
  std::int64_t value = 0;
};

// A raw transaction with empty scriptSigs (its txid is known).  `tag` goes
// into the lock time, so otherwise equal transactions differ.
Transaction make_tx(const std::vector<In>& ins, const std::vector<Out>& outs, std::uint32_t tag = 0) {
  // The fields must be written in the order of the legacy network format: version, inputs,
  // outputs, lock time. There is no witness part, and the scripts stay empty because the tests
  // check bookkeeping, not signatures.
  BCDataStream s;
  s.write_int32(2);
  s.write_compact_size(static_cast<std::int64_t>(ins.size()));
  for (const auto& in : ins) {
    s.write(TxOutpoint(bfh(in.txid), in.n).serialize_to_network());
    s.write_compact_size(0);
    // Any sequence other than 0xFFFFFFFF leaves the lock time in force, and the lock time carries
    // the tag here.
    s.write_uint32(0xFFFFFFFDu);
  }
  s.write_compact_size(static_cast<std::int64_t>(outs.size()));
  for (const auto& out : outs) s.write(TxOutput::from_address_and_value(out.address, out.value).serialize_to_network());
  // Being part of the hashed bytes, the tag changes the txid while inputs and outputs stay the
  // same.
  s.write_uint32(tag);
  return Transaction(ByteSpan(*s.input));
}

// The one input carries a default-constructed outpoint, and that is what makes the result count as
// a coinbase. Here the tag goes into the input script and not into the lock time, which stays 0.
Transaction make_coinbase(const std::vector<Out>& outs, std::uint32_t tag) {
  BCDataStream s;
  s.write_int32(1);
  s.write_compact_size(1);
  s.write(TxOutpoint().serialize_to_network());
  // The first byte pushes the three that follow. The cast keeps only the low byte of the tag, so
  // tags 1 and 257 would give the same script.
  const Bytes script{0x03, static_cast<std::uint8_t>(tag), 0x01, 0x02};
  s.write_compact_size(static_cast<std::int64_t>(script.size()));
  s.write(script);
  s.write_uint32(0xFFFFFFFFu);
  s.write_compact_size(static_cast<std::int64_t>(outs.size()));
  for (const auto& out : outs) s.write(TxOutput::from_address_and_value(out.address, out.value).serialize_to_network());
  s.write_uint32(0);
  return Transaction(ByteSpan(*s.input));
}

// Needs a transaction whose txid is already known, as the optional is dereferenced without a
// check. Results of make_tx and make_coinbase qualify; an unsigned partial transaction with a
// legacy input does not.
std::string txid_of(const Transaction& tx) { return *tx.txid(); }

// Block data as a checked proof would deliver it. The number of confirmations is not set here,
// because it depends on the local height and is worked out when the height is asked for.
// Timestamps rise with the height, so block order and time order agree.
TxMinedInfo mined(int height, int txpos, std::string header_hash = "") {
  TxMinedInfo info;
  info.height = height;
  info.timestamp = 1600000000 + height;
  info.txpos = txpos;
  info.header_hash = header_hash.empty() ? std::string(64, 'a') : header_hash;
  return info;
}

// The bookkeeping over an in-memory database.  By default an address is
// the object's when it has a server history; `mine` replaces that rule.
class TestAdb : public AddressSynchronizer, public std::enable_shared_from_this<AddressSynchronizer> {
 public:
  explicit TestAdb(std::shared_ptr<WalletDB> db) : AddressSynchronizer(std::move(db), "tests.TestAdb") {}

  // Once `mine` is set, server histories no longer matter and a missing address is never the
  // wallet's. While it is unset the base class decides.
  bool is_mine(const std::optional<std::string>& address) const override {
    if (mine) return address && mine->count(*address);
    return AddressSynchronizer::is_mine(address);
  }
  bool trusts_unproved_heights() const override { return trust; }
  using AddressSynchronizer::clear_balance_cache;
  using AddressSynchronizer::on_blockchain_updated;

  // Unset and empty differ: unset means the normal rule, an empty set means that no address
  // belongs to the wallet.
  std::optional<std::set<std::string>> mine;
  bool trust = false;  // claimed heights count unproved (skipmerklecheck)
};

std::shared_ptr<WalletDB> new_db() { return std::make_shared<WalletDB>("", /*manual_upgrades=*/false); }

// An object whose addresses A and B are the wallet's.
std::shared_ptr<TestAdb> make_adb(std::shared_ptr<WalletDB> db = nullptr) {
  // A fresh database gets empty histories for A and B, which is enough to make them the wallet's.
  // A database passed in is used as it is, so the caller must have seeded it; passing one that was
  // used before acts like reopening the wallet.
  if (!db) {
    db = new_db();
    db->set_addr_history(addr_a(), {});
    db->set_addr_history(addr_b(), {});
  }
  auto adb = std::make_shared<TestAdb>(db);
  // Loading is a separate step after construction, because the overridden is_mine takes effect
  // only once the TestAdb part exists. It also leaves room to set `mine` first.
  adb->load_and_cleanup();
  return adb;
}

// Without a network the local height comes from this stored value. The second call is needed
// because balances cached under the old height would otherwise still be returned, for instance for
// a coinbase that has matured since.
void set_stored_height(TestAdb& adb, int height) {
  adb.db()->put("stored_height", height);
  adb.on_blockchain_updated();
}

// Adds `tx` as the server would report it at `height` (a positive height,
// 0 or -1), or as a local transaction (TX_HEIGHT_LOCAL).
bool add_at(TestAdb& adb, const Transaction& tx, int height) {
  // The claim has to come first: add_transaction settles conflicts by the height known for the
  // txid, and with no claim it would treat the transaction as local. The result is false when the
  // transaction loses to one already stored.
  if (height != TX_HEIGHT_LOCAL) adb.add_unverified_tx(txid_of(tx), height);
  return adb.add_transaction(tx);
}

// Adds `tx` as the server reports it at a positive height, with its proof
// checked there.
bool add_proved(TestAdb& adb, const Transaction& tx, int height, int txpos = 0) {
  // A refused transaction gets no proof, so the caller's ASSERT_TRUE reports the refusal and no
  // verified entry is left for something that was not stored.
  if (!add_at(adb, tx, height)) return false;
  adb.add_verified_tx(txid_of(tx), mined(height, txpos));
  return true;
}

// A confirmed funding transaction paying A 100,000 (output 0) and B
// 50,000 (output 1).
Transaction funding_tx() { return make_tx({{foreign_txid(1), 0}}, {{addr_a(), 100000}, {addr_b(), 50000}}, 1); }

// ---------------------------------------------------------------------------
// Conflicts

struct ConflictCase {
  // Used as the suffix of the generated test name, so it must be unique within the suite and
  // consist of letters, digits and underscores.
  const char* name;
  int existing_height;  // TX_HEIGHT_FUTURE: added with add_future_tx
  int new_height;
  // True when the newcomer gets in, which also means that the old transaction and its child leave.
  bool replaced;
};

class ConflictRules : public ::testing::TestWithParam<ConflictCase> {};

// Builds a chain: the funding output of 100,000 to A, old_tx spending it (60,000 to X, 39,000 back
// to A), and a child spending that change (38,000 to B). Then new_tx tries to spend the same
// funding output and pay B 99,000.
TEST_P(ConflictRules, TablesAfterTheDecision) {
  const ConflictCase& c = GetParam();
  auto adb = make_adb();
  const Transaction fund = funding_tx();
  ASSERT_TRUE(add_at(*adb, fund, 100));
  const std::string f = txid_of(fund);
  const Transaction old_tx = make_tx({{f, 0}}, {{addr_x(), 60000}, {addr_a(), 39000}}, 2);
  const Transaction child = make_tx({{txid_of(old_tx), 1}}, {{addr_b(), 38000}}, 3);
  // A future transaction has its own entry point, which takes the number of blocks still to wait;
  // no server ever claims that height.
  if (c.existing_height == TX_HEIGHT_FUTURE) {
    ASSERT_TRUE(adb->add_future_tx(old_tx, 5));
  } else {
    ASSERT_TRUE(add_at(*adb, old_tx, c.existing_height));
  }
  // The child is local in every case, so whether it survives depends only on its parent.
  ASSERT_TRUE(add_at(*adb, child, TX_HEIGHT_LOCAL));
  EXPECT_EQ(adb->get_depending_transactions(txid_of(old_tx)), std::set<std::string>{txid_of(child)});

  const Transaction new_tx = make_tx({{f, 0}}, {{addr_b(), 99000}}, 4);
  // Asked before new_tx is added: the query works from the coins the transaction spends, so it can
  // name the rival of a transaction that is not stored.
  EXPECT_EQ(adb->get_conflicting_transactions(txid_of(new_tx), new_tx), std::set<std::string>{txid_of(old_tx)});
  if (c.new_height != TX_HEIGHT_LOCAL) adb->add_unverified_tx(txid_of(new_tx), c.new_height);
  const bool added = adb->add_transaction(new_tx);
  ASSERT_EQ(added, c.replaced);
  const auto& db = *adb->db();
  const std::string winner = c.replaced ? txid_of(new_tx) : txid_of(old_tx);
  // A coin has one recorded spender, so this entry shows who won. If the old spender stayed
  // recorded after a replacement, the coin would point to a transaction that is gone.
  EXPECT_EQ(db.get_spent_outpoint(f, 0u), winner);
  if (c.replaced) {
    EXPECT_EQ(db.get_transaction(txid_of(old_tx)), nullptr);
    EXPECT_EQ(db.get_transaction(txid_of(child)), nullptr);
    EXPECT_TRUE(db.get_txi_addresses(txid_of(old_tx)).empty());
    EXPECT_TRUE(db.get_txo_addresses(txid_of(child)).empty());
    // Removing the parent must also clear the links that start from it, here the child's spend of
    // its change output.
    EXPECT_EQ(db.get_spent_outpoint(txid_of(old_tx), 1u), std::nullopt);
    // A txid with no claim, proof or future entry reports as local, so a leftover future entry
    // would show up here as TX_HEIGHT_FUTURE.
    EXPECT_EQ(adb->get_tx_height(txid_of(old_tx)).height, TX_HEIGHT_LOCAL);  // no future entry left
    EXPECT_NE(db.get_transaction(txid_of(new_tx)), nullptr);
    // A spent, B got 50,000 + 99,000.
    EXPECT_EQ(adb->get_addr_balance(addr_a()).total(), 0);
    EXPECT_EQ(adb->get_addr_balance(addr_b()).total(), 149000);
  } else {
    EXPECT_EQ(db.get_transaction(txid_of(new_tx)), nullptr);
    EXPECT_TRUE(db.get_txi_addresses(txid_of(new_tx)).empty());
    EXPECT_NE(db.get_transaction(txid_of(child)), nullptr);
    // The loser leaves no trace, so B has 50,000 from the funding and 38,000 from the child,
    // 88,000 together.
    EXPECT_EQ(adb->get_addr_balance(addr_b()).total(), 50000 + 38000);
  }
}

// The cases rank transactions in three levels: confirmed beats mempool, and mempool beats local
// and future. Mempool includes one with an unconfirmed parent. Within a level the newcomer wins,
// so 501 replaces 500 and a local transaction replaces another local one.
INSTANTIATE_TEST_SUITE_P(
    AddressSynchronizer, ConflictRules,
    ::testing::Values(ConflictCase{"local_replaces_local", TX_HEIGHT_LOCAL, TX_HEIGHT_LOCAL, true},
                      ConflictCase{"local_replaces_future", TX_HEIGHT_FUTURE, TX_HEIGHT_LOCAL, true},
                      ConflictCase{"local_loses_to_mempool", TX_HEIGHT_UNCONFIRMED, TX_HEIGHT_LOCAL, false},
                      ConflictCase{"local_loses_to_unconf_parent", TX_HEIGHT_UNCONF_PARENT, TX_HEIGHT_LOCAL, false},
                      ConflictCase{"local_loses_to_confirmed", 500, TX_HEIGHT_LOCAL, false},
                      ConflictCase{"mempool_replaces_local", TX_HEIGHT_LOCAL, TX_HEIGHT_UNCONFIRMED, true},
                      ConflictCase{"mempool_replaces_future", TX_HEIGHT_FUTURE, TX_HEIGHT_UNCONFIRMED, true},
                      ConflictCase{"mempool_replaces_mempool", TX_HEIGHT_UNCONFIRMED, TX_HEIGHT_UNCONFIRMED, true},
                      ConflictCase{"mempool_loses_to_confirmed", 500, TX_HEIGHT_UNCONFIRMED, false},
                      ConflictCase{"unconf_parent_loses_to_confirmed", 500, TX_HEIGHT_UNCONF_PARENT, false},
                      ConflictCase{"confirmed_replaces_mempool", TX_HEIGHT_UNCONFIRMED, 501, true},
                      ConflictCase{"confirmed_replaces_local", TX_HEIGHT_LOCAL, 501, true},
                      ConflictCase{"confirmed_replaces_confirmed", 500, 501, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Transactions can arrive in any order. The child's spend is remembered by outpoint alone, and its
// value and address are filled in when the parent arrives.
TEST(AddressSynchronizer, ChildBeforeParentGetsItsInputWhenParentArrives) {
  auto adb = make_adb();
  const Transaction parent = funding_tx();
  const std::string p = txid_of(parent);
  const Transaction child = make_tx({{p, 0}}, {{addr_x(), 90000}}, 7);
  const std::string c = txid_of(child);

  // Nothing links the child to the wallet yet.
  EXPECT_THROW(adb->add_transaction(child), UnrelatedTransactionException);
  // Storing it by explicit permission records that p:0 is spent, but the input has no address or
  // amount yet, so the table of wallet inputs stays empty.
  ASSERT_TRUE(adb->add_transaction(child, /*allow_unrelated=*/true));
  EXPECT_TRUE(adb->db()->get_txi_addresses(c).empty());
  EXPECT_FALSE(adb->is_used(addr_a()));

  // Adding the parent finds p:0 already spent and completes the child's input entry afterwards.
  // Without that step A would still seem to own 100,000.
  ASSERT_TRUE(add_proved(*adb, parent, 100));
  EXPECT_EQ(adb->db()->get_txi_addr(c, addr_a()),
            (std::vector<std::pair<std::string, std::int64_t>>{{p + ":0", 100000}}));
  // Both transactions now touch A: the parent pays it and the child spends from it.
  EXPECT_EQ(adb->get_address_history_len(addr_a()), 2u);
  EXPECT_EQ(adb->get_tx_delta(c, addr_a()), -100000);
  // Confirmed coin, spent by a local transaction.
  EXPECT_EQ(adb->get_addr_balance(addr_a()), (Balance{100000, -100000, 0}));
  EXPECT_TRUE(adb->get_addr_utxo(addr_a()).empty());
  // The single input is A's 100,000 and the single output goes to X, so the wallet loses the full
  // amount, fee included.
  EXPECT_EQ(adb->get_wallet_delta(child).delta, -100000);
  EXPECT_TRUE(adb->get_wallet_delta(child).is_all_input_ismine);
}

TEST(AddressSynchronizer, AddingTheSameTransactionTwiceChangesNothing) {
  auto adb = make_adb();
  const Transaction fund = funding_tx();
  ASSERT_TRUE(add_proved(*adb, fund, 100));
  // The dump covers the whole database as text, so the comparison would catch a duplicate entry or
  // a lost proof in any table.
  const std::string before = adb->db()->dump();
  // Adding it again succeeds rather than failing: a transaction does not conflict with itself.
  ASSERT_TRUE(adb->add_transaction(fund));
  EXPECT_EQ(adb->db()->dump(), before);
  EXPECT_EQ(adb->get_balance(), (Balance{150000, 0, 0}));
}

// ---------------------------------------------------------------------------
// Server history and verification

class RecordingVerifier : public SPVVerifierBase {
 public:
  // Keeps each txid whose proof is to be forgotten. The lock allows one thread to report while
  // another reads the list.
  void remove_spv_proof_for_tx(const std::string& txid) override {
    std::lock_guard g(mu);
    forgotten.push_back(txid);
  }
  // A promise can be fulfilled only once and a second stop would throw, so each object supports
  // one start and stop of the network.
  asio::awaitable<void> stop() override {
    stopped.set_value();
    co_return;
  }
  // Returns a copy, so the caller can search it without holding the lock.
  std::vector<std::string> forgotten_txids() {
    std::lock_guard g(mu);
    return forgotten;
  }
  std::mutex mu;
  std::vector<std::string> forgotten;
  std::promise<void> stopped;
};

class RecordingSynchronizer : public HistorySynchronizerBase {
 public:
  void add(const std::string& address) override {
    std::lock_guard g(mu);
    added.push_back(address);
  }
  // Two different fixed numbers, so a test can tell that they were passed on unchanged and in the
  // right order; without a synchronizer the answer is {0, 0}.
  std::pair<std::int64_t, std::int64_t> num_requests_sent_and_answered() const override { return {7, 5}; }
  asio::awaitable<void> stop() override {
    stopped.set_value();
    co_return;
  }
  mutable std::mutex mu;
  std::vector<std::string> added;
  std::promise<void> stopped;
};

// A network without traffic. The test sets the height, and the synchronizer and verifier it hands
// out stay reachable as members, so their records can be read even after the object under test has
// let go of them.
class JobNetwork : public WalletNetwork {
 public:
  explicit JobNetwork(std::shared_ptr<EventLoop> loop) : loop_(std::move(loop)) {}
  EventLoop& event_loop() override { return *loop_; }
  int get_local_height() const override { return height; }
  bool is_connected() const override { return true; }
  bool is_tip_stale() const override { return false; }
  std::optional<std::int64_t> relay_fee() const override { return std::nullopt; }
  void notify(const std::string& event) override {
    std::lock_guard g(mu);
    notified.push_back(event);
  }
  // Both requests finish at once with an empty answer, so nothing that awaits them can block.
  asio::awaitable<std::string> get_transaction(std::string, double) override { co_return std::string(); }
  asio::awaitable<json> listunspent_for_scripthash(std::string) override { co_return json::array(); }
  // The same object is returned on every call, not a new one, so a network instance is meant for
  // one start_network.
  std::shared_ptr<HistorySynchronizerBase> make_synchronizer(AddressSynchronizer&) override { return sync; }
  std::shared_ptr<SPVVerifierBase> make_verifier(AddressSynchronizer&) override { return verifier; }

  std::vector<std::string> notified_events() {
    std::lock_guard g(mu);
    return notified;
  }

  // Atomic because a test changes it while the loop's thread may be reading it.
  std::atomic<int> height{0};
  std::shared_ptr<RecordingSynchronizer> sync = std::make_shared<RecordingSynchronizer>();
  std::shared_ptr<RecordingVerifier> verifier = std::make_shared<RecordingVerifier>();
  std::mutex mu;
  std::vector<std::string> notified;

 private:
  std::shared_ptr<EventLoop> loop_;
};

// The caller must stop and then join the loop, after the objects that use it have been stopped.
std::shared_ptr<EventLoop> started_loop() {
  auto loop = std::make_shared<EventLoop>();
  loop->start();
  return loop;
}

// The process's event bus needs a running loop to deliver events.  One loop
// for the whole test program, never stopped.
EventLoop& bus_loop() {
  // The initialiser runs once. It keeps a running loop that the bus already has and otherwise
  // installs a new one; the static pointer then keeps that loop alive for every later test.
  static const std::shared_ptr<EventLoop> loop = [] {
    if (auto existing = callback_mgr().loop(); existing && existing->is_running()) return existing;
    auto fresh = started_loop();
    callback_mgr().set_loop(fresh);
    return fresh;
  }();
  return *loop;
}

// A transaction that the server's history of an address no longer lists
// loses its claim and its proof.  One that spends none of the wallet's coins
// and that no server history lists any more goes; the wallet's own stays,
// as a local transaction, and so does one the wallet spends.  A local
// transaction no server ever listed stays in any case.
struct DroppedCase {
  const char* name;
  bool own;          // the dropped transaction spends a coin of the wallet
  bool listed_by_b;  // B's history goes on listing it
  bool child;        // a local transaction of the wallet spends its output to A
  // In the table this is true when at least one of the three flags above is set; only the plain
  // incoming transaction goes.
  bool stays;
};

// Each case takes a transaction through history, delivery and proof, then shortens the histories
// and looks at what is left.
class ServerHistoryDrops : public ::testing::TestWithParam<DroppedCase> {};

TEST_P(ServerHistoryDrops, ATransaction) {
  const DroppedCase& c = GetParam();
  auto loop = started_loop();
  auto network = std::make_shared<JobNetwork>(loop);
  // With the tip at 110, the funding transaction at 100 has 110 - 100 + 1 = 11 confirmations.
  network->height = 110;
  auto adb = make_adb();
  adb->start_network(network);

  const Transaction fund = funding_tx();
  const std::string f = txid_of(fund);
  adb->receive_history_callback(addr_b(), {{f, 100}}, {});
  // The last argument carries fees reported by the server. The wallet can't work this one out, as
  // the funding transaction spends a coin from outside.
  adb->receive_history_callback(addr_a(), {{f, 100}}, {{f, 1200}});
  adb->receive_tx_callback(f, fund, 100);
  EXPECT_EQ(adb->get_unverified_txs(), (std::map<std::string, int>{{f, 100}}));
  // The proof moves the txid from the unverified claims to the verified table; it is not in both
  // at once.
  adb->add_verified_tx(f, mined(100, 3));
  EXPECT_TRUE(adb->get_unverified_txs().empty());
  EXPECT_EQ(adb->get_tx_height(f).conf, 11);
  EXPECT_EQ(adb->db()->get_tx_fee(f, /*trust_server=*/true), 1200);

  // Spends A's coin of the funding transaction, or pays A and B.
  const Transaction dropped = c.own ? make_tx({{f, 0}}, {{addr_x(), 60000}, {addr_a(), 39000}}, 2)
                                    : make_tx({{foreign_txid(3), 0}}, {{addr_a(), 7000}, {addr_b(), 3000}}, 3);
  const std::string d = txid_of(dropped);
  adb->receive_history_callback(addr_a(), {{f, 100}, {d, 105}}, {});
  // The wallet's own transaction pays X and A only, so B's history would not list it.
  if (!c.own) adb->receive_history_callback(addr_b(), {{f, 100}, {d, 105}}, {});
  adb->receive_tx_callback(d, dropped, 105);
  adb->add_verified_tx(d, mined(105, 1));
  // A local transaction that spends the dropped one's output to A.
  const Transaction child = make_tx({{d, c.own ? 1u : 0u}}, {{addr_x(), 1000}}, 4);
  if (c.child) {
    ASSERT_TRUE(adb->add_transaction(child));
  }
  // A local payment of 800 to A that no history ever lists. It must survive, because shortening a
  // history may only remove what a server had claimed.
  const Transaction keeper = make_tx({{foreign_txid(5), 0}}, {{addr_a(), 800}}, 5);
  ASSERT_TRUE(adb->add_transaction(keeper));

  // B's list is shortened before A's, so in these cases the update for A takes away the last
  // listing and decides whether the transaction goes.
  if (!c.own && !c.listed_by_b) adb->receive_history_callback(addr_b(), {{f, 100}}, {});
  adb->receive_history_callback(addr_a(), {{f, 100}}, {});

  const WalletDB& db = *adb->db();
  EXPECT_FALSE(db.is_in_verified_tx(d));
  EXPECT_EQ(adb->get_unverified_txs().count(d), 0u);
  const auto forgotten = network->verifier->forgotten_txids();
  // The verifier has to be told as well, or it would still hold a proof for a transaction that the
  // database no longer counts as verified.
  EXPECT_NE(std::find(forgotten.begin(), forgotten.end(), d), forgotten.end());
  EXPECT_EQ(db.get_transaction(d) != nullptr, c.stays);
  // In every case with a child the dropped transaction stays, so the child keeps its parent.
  EXPECT_EQ(db.get_transaction(txid_of(child)) != nullptr, c.child);
  EXPECT_NE(db.get_transaction(txid_of(keeper)), nullptr);
  EXPECT_EQ(adb->get_tx_height(txid_of(keeper)).height, TX_HEIGHT_LOCAL);
  EXPECT_TRUE(db.is_in_verified_tx(f));
  std::set<std::string> history;
  for (const auto& item : adb->get_history()) history.insert(item.txid);
  if (c.stays) {
    EXPECT_EQ(adb->get_tx_height(d).height, TX_HEIGHT_LOCAL);
    EXPECT_TRUE(history.count(d));
  } else {
    EXPECT_FALSE(history.count(d));
    EXPECT_TRUE(db.get_txo_addresses(d).empty());
    // The outside coin is free again, so another transaction can spend it without meeting a
    // conflict.
    EXPECT_EQ(db.get_spent_outpoint(foreign_txid(3), 0u), std::nullopt);
    // What remains is the proved funding of 150,000 and the local 800, which counts as
    // unconfirmed.
    EXPECT_EQ(adb->get_balance(), (Balance{150000, 800, 0}));
  }
  if (!c.own && c.stays) {
    // The transaction still pays 7,000 + 3,000, now as a local one. With the child spending A's
    // 7,000, the unconfirmed part is 800 + 10,000 - 7,000 = 3,800; without it, 10,800.
    const std::int64_t spent = c.child ? 7000 : 0;
    EXPECT_EQ(adb->get_balance(), (Balance{150000, 800 + 10000 - spent, 0}));
  }
  if (c.own) {
    // The funding coin it spends stays spent: by a local spend now.
    const std::int64_t change = c.child ? 0 : 39000;
    EXPECT_EQ(adb->get_addr_balance(addr_a()), (Balance{100000, change - 100000 + 800, 0}));
  }
  // The object is stopped before its loop, since stopping it starts coroutines that need the loop
  // to run.
  adb->stop();
  loop->stop();
  loop->join();
}

INSTANTIATE_TEST_SUITE_P(AddressSynchronizer, ServerHistoryDrops,
                         ::testing::Values(DroppedCase{"incoming", false, false, false, false},
                                           DroppedCase{"incoming_spent_by_the_wallet", false, false, true, true},
                                           DroppedCase{"incoming_still_listed_for_b", false, true, false, true},
                                           DroppedCase{"own", true, false, false, true},
                                           DroppedCase{"own_with_a_local_child", true, false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A claim can exist without its transaction. It then lasts only as long as at least one address
// history lists the txid.
TEST(AddressSynchronizer, AClaimNeverFetchedGoesWithItsHistoryEntry) {
  auto adb = make_adb();
  const std::string t = foreign_txid(6);
  adb->receive_history_callback(addr_a(), {{t, 100}}, {});
  adb->receive_history_callback(addr_b(), {{t, 100}}, {});
  EXPECT_EQ(adb->get_unverified_txs(), (std::map<std::string, int>{{t, 100}}));
  adb->receive_history_callback(addr_a(), {}, {});
  EXPECT_EQ(adb->get_unverified_txs().count(t), 1u);  // B still lists it
  adb->receive_history_callback(addr_b(), {}, {});
  EXPECT_TRUE(adb->get_unverified_txs().empty());
}

struct ReReportCase {
  const char* name;
  bool through_history;  // receive_history_callback, else add_unverified_tx
  int reported;
  int height_after;
  bool still_verified;
};

class ReReportedHeight : public ::testing::TestWithParam<ReReportCase> {};

// The two ways in treat a new positive height differently. add_unverified_tx leaves a proved
// transaction alone, while a history with another height discards the proof and takes the new
// claim.
TEST_P(ReReportedHeight, OfAVerifiedTransaction) {
  const ReReportCase& c = GetParam();
  auto adb = make_adb();
  const Transaction fund = funding_tx();
  const std::string f = txid_of(fund);
  adb->receive_history_callback(addr_a(), {{f, 100}}, {});
  ASSERT_TRUE(adb->add_transaction(fund));
  adb->add_verified_tx(f, mined(100, 3));

  if (c.through_history) {
    adb->receive_history_callback(addr_a(), {{f, c.reported}}, {});
  } else {
    adb->add_unverified_tx(f, c.reported);
  }
  EXPECT_EQ(adb->db()->is_in_verified_tx(f), c.still_verified);
  EXPECT_EQ(adb->get_tx_height(f).height, c.height_after);
  // The txid is in exactly one of the two tables, whichever way the report went.
  EXPECT_EQ(adb->get_unverified_txs().count(f), c.still_verified ? 0u : 1u);
}

// Compare other_height with history_other_height: both report 105 for a transaction proved at 100,
// but the first stays at 100 and verified, and the second moves to 105 and needs a new proof. A
// mempool height discards the proof both ways.
INSTANTIATE_TEST_SUITE_P(AddressSynchronizer, ReReportedHeight,
                         ::testing::Values(ReReportCase{"mempool", false, 0, 0, false},
                                           ReReportCase{"unconf_parent", false, -1, -1, false},
                                           ReReportCase{"same_height", false, 100, 100, true},
                                           ReReportCase{"other_height", false, 105, 100, true},
                                           ReReportCase{"history_same_height", true, 100, 100, true},
                                           ReReportCase{"history_mempool", true, 0, 0, false},
                                           ReReportCase{"history_other_height", true, 105, 105, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A header chain that knows only the blocks put into the map. A height not in it means there is no
// block there, so an empty map undoes every proof above the given height.
class MapChain : public HeaderChainView {
 public:
  std::optional<std::string> header_hash_at(int height) const override {
    auto it = hashes.find(height);
    if (it == hashes.end()) return std::nullopt;
    return it->second;
  }
  std::map<int, std::string> hashes;
};

struct UndoCase {
  const char* name;
  // Exclusive bound: a proof at exactly this height is not looked at.
  int above_height;
  std::set<int> undone_heights;
};

class UndoVerifications : public ::testing::TestWithParam<UndoCase> {};

TEST_P(UndoVerifications, AfterReorganisation) {
  const UndoCase& c = GetParam();
  auto adb = make_adb();
  const std::map<int, std::string> stored{{100, std::string(64, '1')}, {200, std::string(64, '2')},
                                          {300, std::string(64, '3')}};
  std::map<int, std::string> txid_at;
  // One proved transaction for each height, paying A as many satoshis as the height. Dividing by
  // 100 gives tags 1, 2 and 3, so they spend different outside coins and don't conflict.
  for (const auto& [height, hash] : stored) {
    const Transaction tx = make_tx({{foreign_txid(static_cast<std::uint8_t>(height / 100)), 0}}, {{addr_a(), height}},
                                   static_cast<std::uint32_t>(height));
    ASSERT_TRUE(add_at(*adb, tx, height));
    // The header hash is kept with the proof and is what undo_verifications compares with the
    // chain.
    adb->add_verified_tx(txid_of(tx), mined(height, 0, hash));
    txid_at[height] = txid_of(tx);
  }
  MapChain chain;
  chain.hashes = {{100, stored.at(100)}, {200, std::string(64, 'f')}};  // 200 differs, 300 is missing

  std::set<std::string> expected;
  for (int h : c.undone_heights) expected.insert(txid_at[h]);
  // The result holds exactly the txids whose proofs were undone, so a caller can go on to verify
  // those again.
  EXPECT_EQ(adb->undo_verifications(chain, c.above_height), expected);
  for (const auto& [height, txid] : txid_at) {
    const bool undone = c.undone_heights.count(height) > 0;
    EXPECT_EQ(adb->db()->is_in_verified_tx(txid), !undone) << height;
    EXPECT_EQ(adb->get_unverified_txs().count(txid), undone ? 1u : 0u) << height;
    // Undoing a proof does not lose the height; the transaction falls back to an unverified claim
    // at the same one.
    EXPECT_EQ(adb->get_tx_height(txid).height, height);
  }
}

// Height 100 survives even above_50 because its hash still matches. In above_200 the changed block
// at 200 itself is out of reach, so only the missing block at 300 counts.
INSTANTIATE_TEST_SUITE_P(AddressSynchronizer, UndoVerifications,
                         ::testing::Values(UndoCase{"above_50", 50, {200, 300}}, UndoCase{"above_150", 150, {200, 300}},
                                           UndoCase{"above_200", 200, {300}}, UndoCase{"above_300", 300, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The height acts as a guard: a request made for a claim that has since moved must not remove the
// newer one.
TEST(AddressSynchronizer, RemoveUnverifiedOnlyAtTheSameHeight) {
  auto adb = make_adb();
  const std::string t = foreign_txid(9);
  adb->add_unverified_tx(t, 120);
  adb->remove_unverified_tx(t, 121);
  EXPECT_EQ(adb->get_unverified_txs(), (std::map<std::string, int>{{t, 120}}));
  adb->remove_unverified_tx(t, 120);
  EXPECT_TRUE(adb->get_unverified_txs().empty());
}

TEST(AddressSynchronizer, VerifiedEventCarriesTheObjectAndHeight) {
  // Called for its effect: it makes sure that the bus has a running loop before the event is sent.
  EventLoop& loop = bus_loop();
  (void)loop;
  auto adb = make_adb();
  // The stored height gives the expected confirmations: 109 - 100 + 1 = 10.
  set_stored_height(*adb, 109);
  std::promise<std::tuple<AddressSynchronizer*, std::string, TxMinedInfo>> got;
  // The callback runs on the bus's loop, so the promise carries the result over to the test's
  // thread. The arguments are the object, the txid and a shared pointer to the block data.
  auto handle = register_callback({"verified"}, [&](const std::string&, const EventArgs& args) {
    got.set_value({event_arg<std::shared_ptr<AddressSynchronizer>>(args, 0).get(), event_arg<std::string>(args, 1),
                   *event_arg<std::shared_ptr<const TxMinedInfo>>(args, 2)});
  });
  const std::string t = foreign_txid(4);
  adb->add_unverified_tx(t, 100);
  adb->add_verified_tx(t, mined(100, 2));
  auto future = got.get_future();
  // The time limit turns an event that never comes into a failed test rather than a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [who, txid, info] = future.get();
  EXPECT_EQ(who, adb.get());
  EXPECT_EQ(txid, t);
  EXPECT_EQ(info.height, 100);
  EXPECT_EQ(info.conf, 10);
  EXPECT_EQ(info.txpos, 2);
}

TEST(AddressSynchronizer, NetworkLifecycle) {
  auto loop = started_loop();
  auto network = std::make_shared<JobNetwork>(loop);
  network->height = 321;
  auto adb = make_adb();
  EXPECT_EQ(adb->get_history_sync_state_details(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(adb->get_local_height(), 0);

  // Counted relative to the start, because the bus belongs to the whole process and may hold
  // subscriptions from elsewhere.
  const auto before = callback_mgr().callback_count("blockchain_updated");
  adb->start_network(network);
  EXPECT_EQ(callback_mgr().callback_count("blockchain_updated"), before + 1);
  EXPECT_EQ(adb->synchronizer(), network->sync);
  EXPECT_EQ(adb->verifier(), network->verifier);
  // While a network is attached its height is used, not the stored one, which was still 0 a moment
  // ago.
  EXPECT_EQ(adb->get_local_height(), 321);
  EXPECT_EQ(adb->get_history_sync_state_details(), (std::pair<std::int64_t, std::int64_t>{7, 5}));

  // A new address: empty server history, not up to date, handed on.
  adb->set_up_to_date(true);
  EXPECT_TRUE(adb->is_up_to_date());
  const std::string fresh = address_from_key(40);
  // The empty history that this stores makes the address the wallet's under the default rule of
  // is_mine.
  adb->add_address(fresh);
  EXPECT_FALSE(adb->is_up_to_date());
  EXPECT_TRUE(adb->is_mine(fresh));
  // A known address with a history keeps it.
  adb->db()->set_addr_history(addr_b(), {{foreign_txid(5), 10}});
  adb->add_address(addr_b());
  EXPECT_EQ(adb->db()->get_addr_history(addr_b()).size(), 1u);
  {
    std::lock_guard g(network->sync->mu);
    // Known addresses are handed on too, in the order of the calls. A and B from the setup don't
    // appear on their own, so start_network itself passes no addresses to the synchronizer.
    EXPECT_EQ(network->sync->added, (std::vector<std::string>{fresh, addr_b()}));
  }
  // "status" on every call, changed or not.
  adb->set_up_to_date(false);
  EXPECT_EQ(network->notified_events(), (std::vector<std::string>{"status", "status", "status"}));

  adb->stop();
  EXPECT_EQ(adb->synchronizer(), nullptr);
  EXPECT_EQ(adb->verifier(), nullptr);
  EXPECT_EQ(callback_mgr().callback_count("blockchain_updated"), before);
  // Stopping saves the last height seen on the network, so a later session without a network
  // starts from 321 and not from 0.
  EXPECT_EQ(adb->db()->get("stored_height").as_json(), 321);
  // The two stops run as coroutines on the loop, so it may be shut down only once both promises
  // are fulfilled.
  EXPECT_EQ(network->sync->stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(network->verifier->stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  loop->stop();
  loop->join();
}

TEST(AddressSynchronizer, BlockchainUpdatedDropsTheBalanceCache) {
  EventLoop& loop = bus_loop();
  (void)loop;
  // The network's loop is separate from the bus's, so it can be stopped at the end while the bus
  // goes on.
  auto net_loop = started_loop();
  auto network = std::make_shared<JobNetwork>(net_loop);
  network->height = 1098;
  auto adb = make_adb();
  adb->start_network(network);
  const Transaction cb = make_coinbase({{addr_a(), 5000}}, 1);
  ASSERT_TRUE(add_proved(*adb, cb, 1000));
  // The three numbers of a Balance are confirmed, unconfirmed and unmatured. At 1098 the coinbase
  // from block 1000 has 99 confirmations, one too few.
  EXPECT_EQ(adb->get_addr_balance(addr_a()), (Balance{0, 0, 5000}));
  network->height = 1099;
  EXPECT_EQ(adb->get_addr_balance(addr_a()), (Balance{0, 0, 5000}));  // cached
  // The event reaches the object through the subscription made by start_network, on another
  // thread, so the new balance is polled for rather than read at once.
  trigger_callback("blockchain_updated");
  EXPECT_TRUE(test_support::wait_until([&] { return adb->get_addr_balance(addr_a()) == Balance{5000, 0, 0}; }));
  adb->stop();
  net_loop->stop();
  net_loop->join();
}

// ---------------------------------------------------------------------------
// Fees

struct FeeCase {
  const char* name;
  // One input of unknown value is enough to make the fee impossible to compute from the wallet's
  // own data.
  bool foreign_input;      // a second input from outside the wallet
  int height;              // as reported by the server; positive: verified there
  // Unset means that the server reported no fee.
  std::optional<std::int64_t> server_fee;
  std::optional<std::int64_t> expected;
};

class TxFee : public ::testing::TestWithParam<FeeCase> {};

// The wallet's input brings 100,000 and the outputs take 90,000 + 9,000, which leaves a fee of
// 1,000 when no foreign input is added.
TEST_P(TxFee, WhoseFeeCounts) {
  const FeeCase& c = GetParam();
  auto adb = make_adb();
  set_stored_height(*adb, 200);
  const Transaction fund = funding_tx();
  ASSERT_TRUE(add_at(*adb, fund, 100));
  std::vector<In> ins{{txid_of(fund), 0}};
  if (c.foreign_input) ins.push_back({foreign_txid(8), 3});
  const Transaction spend = make_tx(ins, {{addr_x(), 90000}, {addr_b(), 9000}}, 11);
  const std::string s = txid_of(spend);
  adb->add_unverified_tx(s, c.height);
  ASSERT_TRUE(adb->add_transaction(spend));
  if (c.height > 0) adb->add_verified_tx(s, mined(c.height, 1));
  // Stored after the proof, so in the confirmed case it is there when the fee is asked for.
  if (c.server_fee) adb->db()->add_tx_fee_from_server(s, c.server_fee);

  // This query has to come before the database checks, since they look at what it leaves behind:
  // no server fee for a confirmed transaction with a foreign input.
  EXPECT_EQ(adb->get_tx_fee(s), c.expected);
  if (c.height > 0) {
    EXPECT_EQ(adb->db()->get_tx_fee(s, /*trust_server=*/true), c.foreign_input ? std::nullopt : c.expected);
  }
  if (!c.foreign_input) {
    EXPECT_EQ(adb->db()->get_tx_fee(s, /*trust_server=*/false), c.expected);  // stored as ours
  }
}

// A fee computed from the wallet's own inputs beats the server's, so 777 is ignored in favour of
// 1,000. The server's 500 counts only while the transaction is unconfirmed and has a foreign
// input.
INSTANTIATE_TEST_SUITE_P(
    AddressSynchronizer, TxFee,
    ::testing::Values(FeeCase{"own_inputs_unconfirmed", false, 0, std::nullopt, 1000},
                      FeeCase{"own_inputs_confirmed", false, 150, std::nullopt, 1000},
                      FeeCase{"own_inputs_ignore_server", false, 0, 777, 1000},
                      FeeCase{"foreign_unconfirmed_server", true, 0, 500, 500},
                      FeeCase{"foreign_unconfirmed_no_server", true, 0, std::nullopt, std::nullopt},
                      FeeCase{"foreign_confirmed_server_forgotten", true, 150, 500, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing in this transaction lets the wallet compute a fee, so the server's 300 is used in the
// mempool and no longer once the proof is in.
TEST(AddressSynchronizer, FeeOfIncomingTransactionTrustsServerOnlyUnconfirmed) {
  auto adb = make_adb();
  set_stored_height(*adb, 200);
  const Transaction fund = funding_tx();
  const std::string f = txid_of(fund);
  ASSERT_TRUE(add_at(*adb, fund, 0));
  adb->db()->add_tx_fee_from_server(f, 300);
  EXPECT_EQ(adb->get_tx_fee(f), 300);
  adb->add_verified_tx(f, mined(150, 0));
  EXPECT_EQ(adb->get_tx_fee(f), std::nullopt);
  EXPECT_EQ(adb->get_tx_fee(foreign_txid(77)), std::nullopt);  // nothing known
}

TEST(AddressSynchronizer, WalletDeltaOfPartialTransactionWithUnknownInput) {
  auto adb = make_adb();
  const Transaction fund = funding_tx();
  ASSERT_TRUE(add_at(*adb, fund, 100));
  // This input carries no amount of its own; its value of 100,000 and its owner A come from the
  // stored funding transaction.
  auto own = std::make_shared<PartialTxInput>(TxOutpoint(bfh(txid_of(fund)), 0));
  auto other = std::make_shared<PartialTxInput>(TxOutpoint(bfh(foreign_txid(6)), 1));
  auto out = PartialTxOutput::from_address_and_value(addr_x(), 120000);
  PartialTransaction ptx = PartialTransaction::from_io({own, other}, {out}, std::nullopt, std::nullopt, false);
  TxWalletDelta d = adb->get_wallet_delta(ptx);
  EXPECT_TRUE(d.is_relevant);
  EXPECT_TRUE(d.is_any_input_ismine);
  EXPECT_FALSE(d.is_all_input_ismine);
  // The delta counts only the wallet's side, so it is known even though the other input's value is
  // not.
  EXPECT_EQ(d.delta, -100000);
  EXPECT_EQ(d.fee, std::nullopt);  // the partial transaction does not know it either
  // The partial transaction shares this input object, so the value set here reaches it. The fee
  // becomes 100,000 + 30,000 - 120,000 = 10,000.
  other->trusted_value_sats = 30000;
  d = adb->get_wallet_delta(ptx);
  EXPECT_EQ(d.fee, 10000);
}

// ---------------------------------------------------------------------------
// Coins and balances

struct MaturityCase {
  int local_height;
  Balance balance;
  bool mature;
};

class CoinbaseMaturity : public ::testing::TestWithParam<MaturityCase> {};

// The boundary is 100 confirmations for a coinbase in block 1000: 1098 gives 99 and 1099 gives
// 100.
TEST_P(CoinbaseMaturity, AtLocalHeight) {
  const MaturityCase& c = GetParam();
  auto adb = make_adb();
  set_stored_height(*adb, c.local_height);
  const Transaction cb = make_coinbase({{addr_a(), 5000}}, 2);
  ASSERT_TRUE(add_at(*adb, cb, 1000));
  adb->add_verified_tx(txid_of(cb), mined(1000, 0));
  EXPECT_EQ(adb->get_addr_balance(addr_a()), c.balance);
  EXPECT_EQ(adb->get_utxos(std::nullopt, nullptr, /*mature_only=*/true).size(), c.mature ? 1u : 0u);
  // By default immature coins are listed as well; a caller that wants spendable ones must ask for
  // mature_only.
  const auto all = adb->get_utxos();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0]->is_coinbase_output());
  EXPECT_EQ(all[0]->block_height, 1000);
}

INSTANTIATE_TEST_SUITE_P(AddressSynchronizer, CoinbaseMaturity,
                         ::testing::Values(MaturityCase{1098, {0, 0, 5000}, false},
                                           MaturityCase{1099, {5000, 0, 0}, true},
                                           MaturityCase{1500, {5000, 0, 0}, true}));

// A proved 100,000 to A is spent in the mempool, with 60,000 to X, 39,000 back to A and 1,000 as
// the fee; B's 50,000 stays untouched.
TEST(AddressSynchronizer, CoinsAndBalancesFollowSpends) {
  auto adb = make_adb();
  set_stored_height(*adb, 150);
  const Transaction fund = funding_tx();
  const std::string f = txid_of(fund);
  ASSERT_TRUE(add_proved(*adb, fund, 100));
  const Transaction spend = make_tx({{f, 0}}, {{addr_x(), 60000}, {addr_a(), 39000}}, 2);
  const std::string s = txid_of(spend);
  ASSERT_TRUE(add_at(*adb, spend, 0));

  const AddrIO io = adb->get_addr_io(addr_a());
  EXPECT_EQ(io.received.size(), 2u);
  // The key is "txid:index", and the tuple holds the height, the value and whether it is a
  // coinbase output.
  EXPECT_EQ(io.received.at(f + ":0"), std::make_tuple(100, std::int64_t{100000}, false));
  EXPECT_EQ(io.received.at(s + ":1"), std::make_tuple(0, std::int64_t{39000}, false));
  // Maps each spent coin to the height of its spender, where 0 means the mempool.
  EXPECT_EQ(io.sent, (std::map<std::string, int>{{f + ":0", 0}}));

  const auto outputs = adb->get_addr_outputs(addr_a());
  ASSERT_EQ(outputs.size(), 2u);
  // A spent height of 0 is a real value and differs from an unset one, so test for presence and
  // not for zero: unset means unspent, as for the change below.
  EXPECT_EQ(outputs.at(f + ":0")->spent_height, 0);
  EXPECT_EQ(outputs.at(f + ":0")->trusted_address, addr_a());
  EXPECT_EQ(outputs.at(f + ":0")->trusted_value_sats, 100000);
  EXPECT_EQ(outputs.at(s + ":1")->spent_height, std::nullopt);
  EXPECT_EQ(adb->get_addr_utxo(addr_a()).size(), 1u);
  // Everything ever received counts, spent or not: 100,000 + 39,000.
  EXPECT_EQ(adb->get_addr_received(addr_a()), 139000);
  // Confirmed 100,000 spent by an unconfirmed transaction.
  EXPECT_EQ(adb->get_addr_balance(addr_a()), (Balance{100000, 39000 - 100000, 0}));
  // The unconfirmed part is 39,000 - 100,000 = -61,000. The confirmed part still includes the coin
  // being spent, so only the total, 89,000, is what the wallet has left.
  EXPECT_EQ(adb->get_balance(), (Balance{150000, -61000, 0}));
  const std::set<std::string> excluded_addresses{addr_b()};
  EXPECT_EQ(adb->get_balance(std::nullopt, &excluded_addresses), (Balance{100000, -61000, 0}));
  const std::set<std::string> excluded_coins{s + ":1"};
  // Leaving out the 39,000 change makes the unconfirmed part the bare spend of -100,000.
  EXPECT_EQ(adb->get_addr_balance(addr_a(), &excluded_coins), (Balance{100000, -100000, 0}));
  EXPECT_EQ(adb->get_addr_balance(addr_a()), (Balance{100000, -61000, 0}));  // the cache is not the excluded one

  // The unspent coins are A's change in the mempool and B's proved 50,000, so confirmed_only
  // leaves B's and the domain of A leaves the change.
  EXPECT_EQ(adb->get_utxos().size(), 2u);
  EXPECT_EQ(adb->get_utxos(std::nullopt, nullptr, false, /*confirmed_only=*/true).size(), 1u);
  EXPECT_EQ(adb->get_utxos(AddressDomain(std::vector<std::string>{addr_a()})).size(), 1u);
  EXPECT_FALSE(adb->is_empty(addr_a()));
  EXPECT_TRUE(adb->is_used(addr_a()));
  EXPECT_FALSE(adb->is_used(address_from_key(50)));
  // An address without any history is unused and counts as empty too, so emptiness alone does not
  // show that it was ever used.
  EXPECT_TRUE(adb->is_empty(address_from_key(50)));
}

TEST(AddressSynchronizer, NonLocalOnlySkipsLocalAndFutureCoins) {
  auto adb = make_adb();
  const Transaction local = make_tx({{foreign_txid(20), 0}}, {{addr_a(), 1000}}, 20);
  const Transaction future = make_tx({{foreign_txid(21), 0}}, {{addr_a(), 2000}}, 21);
  const Transaction mempool = make_tx({{foreign_txid(22), 0}}, {{addr_a(), 4000}}, 22);
  ASSERT_TRUE(adb->add_transaction(local));
  ASSERT_TRUE(adb->add_future_tx(future, 3));
  ASSERT_TRUE(add_at(*adb, mempool, 0));
  EXPECT_EQ(adb->get_tx_height(txid_of(future)).height, TX_HEIGHT_FUTURE);
  // Negative confirmations count the blocks still to wait.
  EXPECT_EQ(adb->get_tx_height(txid_of(future)).conf, -3);
  EXPECT_EQ(adb->get_utxos().size(), 3u);
  const auto nonlocal = adb->get_utxos(std::nullopt, nullptr, false, false, /*nonlocal_only=*/true);
  ASSERT_EQ(nonlocal.size(), 1u);
  EXPECT_EQ(nonlocal[0]->trusted_value_sats, 4000);
  // Zero blocks to wait is refused with an exception, not with a false result.
  EXPECT_THROW(adb->add_future_tx(future, 0), std::invalid_argument);
}

TEST(AddressSynchronizer, BalanceCacheIsDroppedPerAddress) {
  auto adb = make_adb();
  // These first queries put both zero balances into the cache, so the later checks fail if a
  // change does not drop the right entries.
  EXPECT_EQ(adb->get_addr_balance(addr_a()), Balance{});
  EXPECT_EQ(adb->get_addr_balance(addr_b()), Balance{});
  const Transaction pay_a = make_tx({{foreign_txid(30), 0}}, {{addr_a(), 1234}}, 30);
  ASSERT_TRUE(add_at(*adb, pay_a, 0));
  EXPECT_EQ(adb->get_addr_balance(addr_a()), (Balance{0, 1234, 0}));
  EXPECT_EQ(adb->get_addr_balance(addr_b()), Balance{});
  const Transaction spend = make_tx({{txid_of(pay_a), 0}}, {{addr_b(), 1200}}, 31);
  // A spend changes both ends: the address it takes the coin from and the one it pays.
  ASSERT_TRUE(add_at(*adb, spend, 0));
  EXPECT_EQ(adb->get_addr_balance(addr_a()), Balance{});
  EXPECT_EQ(adb->get_addr_balance(addr_b()), (Balance{0, 1200, 0}));
  // Removing the spend frees A's coin again, so the cached balances of both addresses have to go
  // once more.
  adb->remove_transaction(txid_of(spend));
  EXPECT_EQ(adb->get_addr_balance(addr_a()), (Balance{0, 1234, 0}));
  EXPECT_EQ(adb->get_addr_balance(addr_b()), Balance{});
  // Heights change with blocks, which drop the whole cache.
  adb->add_verified_tx(txid_of(pay_a), mined(10, 0));
  adb->on_blockchain_updated();
  // The local height was never set and is 0 here, yet the payment counts as confirmed: a proof is
  // enough, wherever the tip is.
  EXPECT_EQ(adb->get_addr_balance(addr_a()), (Balance{1234, 0, 0}));
}

// A height a server claims counts (balance, coins) only once its proof has
// been checked, or when claims are trusted and the local chain reaches it;
// until then the transaction counts as unconfirmed.  Its history entry
// carries the claimed height all the same, without confirmations.
struct ClaimCase {
  const char* name;
  int claimed;
  bool proved;
  bool trusted;
  bool counts_confirmed;
};

class ClaimedHeights : public ::testing::TestWithParam<ClaimCase> {};

// Local height is 110 throughout. The height as reported and the height that counts for money are
// checked separately, because they differ for an unproved claim.
TEST_P(ClaimedHeights, CountAsConfirmedOnlyOnceProved) {
  const ClaimCase& c = GetParam();
  auto adb = make_adb();
  adb->trust = c.trusted;
  set_stored_height(*adb, 110);
  const Transaction pay = make_tx({{foreign_txid(12), 0}}, {{addr_a(), 7000}}, 12);
  const std::string t = txid_of(pay);
  adb->receive_history_callback(addr_a(), {{t, c.claimed}}, {});
  adb->receive_tx_callback(t, pay, c.claimed);
  if (c.proved) adb->add_verified_tx(t, mined(c.claimed, 1));

  EXPECT_EQ(adb->get_tx_height(t).height, c.claimed);
  // Proved at 100 gives 110 - 100 + 1 = 11 and at the tip gives 1; every unproved claim gives 0,
  // trusted or not.
  EXPECT_EQ(adb->get_tx_height(t).conf, c.proved ? 110 - c.claimed + 1 : 0);
  ASSERT_EQ(adb->get_history().size(), 1u);
  EXPECT_EQ(adb->get_history()[0].tx_mined_status.height, c.claimed);
  // Sorting uses the claimed height even when it is unproved. A mempool transaction gets
  // 1000000000 so that it comes after everything with a block height.
  EXPECT_EQ(adb->get_txpos(t).first, c.claimed > 0 ? c.claimed : 1000000000);

  // An unproved claim enters balances and coins as if it were in the mempool; the checks below
  // expect the same height from each of the coin queries.
  const int counted = c.counts_confirmed ? c.claimed : TX_HEIGHT_UNCONFIRMED;
  EXPECT_EQ(adb->get_addr_balance(addr_a()), c.counts_confirmed ? (Balance{7000, 0, 0}) : (Balance{0, 7000, 0}));
  EXPECT_EQ(std::get<0>(adb->get_addr_io(addr_a()).received.at(t + ":0")), counted);
  const auto coins = adb->get_utxos();
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0]->block_height, counted);
  EXPECT_EQ(adb->get_addr_utxo(addr_a()).at(t + ":0")->block_height, counted);
  EXPECT_EQ(adb->get_utxos(std::nullopt, nullptr, false, /*confirmed_only=*/true).size(), c.counts_confirmed ? 1u : 0u);

  // A mempool spend of it is unconfirmed either way.
  const Transaction spend = make_tx({{t, 0}}, {{addr_x(), 6000}}, 13);
  ASSERT_TRUE(add_at(*adb, spend, 0));
  // If the claim counts, 7,000 is confirmed and -7,000 unconfirmed; if not, both are unconfirmed
  // and cancel out to 0.
  EXPECT_EQ(adb->get_addr_balance(addr_a()),
            c.counts_confirmed ? (Balance{7000, -7000, 0}) : (Balance{0, 0, 0}));
}

// Trust does not go past the local chain: 1110 with the tip at 110 stays unconfirmed, while 100
// counts without a proof.
INSTANTIATE_TEST_SUITE_P(AddressSynchronizer, ClaimedHeights,
                         ::testing::Values(ClaimCase{"mempool", 0, false, false, false},
                                           ClaimCase{"below_the_tip", 100, false, false, false},
                                           ClaimCase{"at_the_tip", 110, false, false, false},
                                           ClaimCase{"above_the_tip", 1110, false, false, false},
                                           ClaimCase{"proved", 100, true, false, true},
                                           ClaimCase{"proved_at_the_tip", 110, true, false, true},
                                           ClaimCase{"trusted_below_the_tip", 100, false, true, true},
                                           ClaimCase{"trusted_above_the_tip", 1110, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each step moves the same 7,000 between confirmed and unconfirmed after it was cached, so a
// change of state that forgets the cache shows as an old balance.
TEST(AddressSynchronizer, ProofsAndTheirUndoingMoveCachedBalances) {
  auto adb = make_adb();
  set_stored_height(*adb, 110);
  const Transaction pay = make_tx({{foreign_txid(14), 0}}, {{addr_a(), 7000}}, 14);
  const std::string t = txid_of(pay);
  ASSERT_TRUE(add_at(*adb, pay, 100));
  EXPECT_EQ(adb->get_addr_balance(addr_a()), (Balance{0, 7000, 0}));  // now cached
  adb->add_verified_tx(t, mined(100, 1, std::string(64, '1')));
  EXPECT_EQ(adb->get_addr_balance(addr_a()), (Balance{7000, 0, 0}));
  MapChain other;  // has no block at 100
  EXPECT_EQ(adb->undo_verifications(other, 50), std::set<std::string>{t});
  EXPECT_EQ(adb->get_addr_balance(addr_a()), (Balance{0, 7000, 0}));
  EXPECT_EQ(adb->get_tx_height(t).height, 100);
  // The server moves the claim into the mempool and back.
  adb->add_unverified_tx(t, 0);
  EXPECT_EQ(adb->get_addr_balance(addr_a()), (Balance{0, 7000, 0}));
  // Without any claim the stored transaction turns local; its coin still counts in the unconfirmed
  // part.
  adb->remove_unverified_tx(t, 0);
  EXPECT_EQ(adb->get_tx_height(t).height, TX_HEIGHT_LOCAL);
  EXPECT_EQ(adb->get_addr_balance(addr_a()), (Balance{0, 7000, 0}));
}

// A failed proof takes the claim back: a transaction that spends none of
// the wallet's coins goes with what spends it; the wallet's own stays
// unverified, and so does one the wallet spends; a claim that moved
// meanwhile, or that is proved, stays.
struct DropCase {
  const char* name;
  bool stored;
  bool own;               // spends a coin of the wallet
  bool wallet_spends_it;  // a local transaction spends its output to A
  bool proved;
  // The height at which the proof failed. Nothing is dropped unless it equals the present claim,
  // so 101 leaves a claim at 100 alone.
  int drop_height;
  bool dropped;
};

class DropUnproved : public ::testing::TestWithParam<DropCase> {};

// The funding of 150,000 is proved first, so whatever the claim adds can be told apart in the
// final balance.
TEST_P(DropUnproved, Claim) {
  const DropCase& c = GetParam();
  auto adb = make_adb();
  set_stored_height(*adb, 110);
  const Transaction fund = funding_tx();
  ASSERT_TRUE(add_proved(*adb, fund, 90));
  const Transaction claim = c.own ? make_tx({{txid_of(fund), 0}}, {{addr_x(), 99000}}, 15)
                                  : make_tx({{foreign_txid(15), 0}}, {{addr_a(), 7000}, {addr_x(), 3000}}, 15);
  const std::string t = txid_of(claim);
  adb->add_unverified_tx(t, 100);
  if (c.stored) {
    ASSERT_TRUE(adb->add_transaction(claim));
  }
  // Spends the claim's foreign output and pays B: not the wallet's own.
  const Transaction foreign_child = make_tx({{t, 1}}, {{addr_b(), 2000}}, 16);
  const Transaction own_child = make_tx({{t, 0}}, {{addr_x(), 6000}}, 17);
  // Only the incoming claim has an output 1 and pays A, so children make no sense for the own one,
  // nor for a claim whose transaction was never stored.
  const bool children = c.stored && !c.own;
  if (children) {
    ASSERT_TRUE(adb->add_transaction(foreign_child));
  }
  if (children && c.wallet_spends_it) {
    ASSERT_TRUE(adb->add_transaction(own_child));
  }
  if (c.proved) adb->add_verified_tx(t, mined(100, 1));

  EXPECT_EQ(adb->drop_unproved_tx(t, c.drop_height), c.dropped);
  // A claim can be dropped without a transaction to remove, as when it was never fetched.
  const bool removed = c.dropped && c.stored;
  // A refused drop leaves the claim in place; a proved transaction had already left the unverified
  // claims.
  const bool still_claimed = !c.dropped && !c.proved;
  EXPECT_EQ(adb->db()->get_transaction(t) != nullptr, c.stored && !removed);
  EXPECT_EQ(adb->get_unverified_txs().count(t), still_claimed ? 1u : 0u);
  if (children) {
    EXPECT_EQ(adb->db()->get_transaction(txid_of(foreign_child)) != nullptr, !removed);
  }
  if (removed) {
    // The claim's 7,000 and the child's 2,000 to B are both gone, which leaves only the funding.
    EXPECT_EQ(adb->get_balance(), (Balance{150000, 0, 0}));
    EXPECT_TRUE(adb->db()->get_txo_addresses(t).empty());
    EXPECT_EQ(adb->db()->get_spent_outpoint(t, 1u), std::nullopt);
  }
  // get_history throws when its running balance and the coins disagree, so this catches a
  // half-done removal.
  EXPECT_NO_THROW(adb->get_history());
}

INSTANTIATE_TEST_SUITE_P(AddressSynchronizer, DropUnproved,
                         ::testing::Values(DropCase{"incoming", true, false, false, false, 100, true},
                                           DropCase{"spent_by_the_wallet", true, false, true, false, 100, false},
                                           DropCase{"claim_moved", true, false, false, false, 101, false},
                                           DropCase{"proved", true, false, false, true, 100, false},
                                           DropCase{"own", true, true, false, false, 100, false},
                                           DropCase{"never_fetched", false, false, false, false, 100, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A claim counts as kept when its transaction is stored, and as provable when its height is also
// positive and within the local chain.
TEST(AddressSynchronizer, CountsTheUnprovedTransactionsItKeeps) {
  auto db = new_db();
  db->set_addr_history(addr_a(), {});
  db->set_addr_history(addr_b(), {});
  auto adb = make_adb(db);
  set_stored_height(*adb, 110);
  std::vector<std::pair<std::string, int>> history;
  std::map<std::string, Transaction> txs;
  // Adds the claim to the history list in any case, but keeps the transaction for delivery only
  // when `fetched` is set.
  const auto claim = [&](std::uint8_t tag, int height, bool fetched) {
    const Transaction tx = make_tx({{foreign_txid(tag), 0}}, {{addr_a(), 1000 + tag}}, tag);
    history.emplace_back(txid_of(tx), height);
    if (fetched) txs.emplace(txid_of(tx), tx);
    return txid_of(tx);
  };
  const std::string mempool = claim(20, 0, true);
  const std::string low = claim(21, 100, true);
  const std::string high = claim(22, 1110, true);
  const std::string missing = claim(23, 105, false);
  const std::string proved = claim(24, 90, true);
  adb->receive_history_callback(addr_a(), history, {});
  for (const auto& [txid, height] : history)
    if (txs.count(txid)) adb->receive_tx_callback(txid, txs.at(txid), height);
  adb->add_verified_tx(proved, mined(90, 0));

  const auto check = [](const AddressSynchronizer& a, int height, std::size_t kept, std::size_t provable) {
    const UnprovedTxs n = a.count_unproved_txs(height);
    EXPECT_EQ(n.kept, kept) << height;
    EXPECT_EQ(n.provable, provable) << height;
  };
  // The one missing its transaction is not kept, and the one at 90 is proved. Of the other three,
  // 0 is no block height and 1110 lies above the tip.
  check(*adb, 110, 3, 1);   // the mempool one, low and high; low provable
  check(*adb, 2000, 3, 2);  // the chain reaches the high one
  adb->add_verified_tx(low, mined(100, 0));
  check(*adb, 110, 2, 0);
  MapChain empty;
  // The empty chain undoes the proof at 100, as it is above 95; the one at 90 stays, so the count
  // goes back to 3 and not 4.
  adb->undo_verifications(empty, 95);
  check(*adb, 110, 3, 1);
  // Loaded again: the same from the stored tables.
  auto again = make_adb(db);
  check(*again, 110, 3, 1);
  again->remove_transaction(mempool);
  check(*again, 110, 2, 1);
  // Rebuilt with the same input, amount and tag as in claim(23), so it has the same txid. The
  // claim at 105 survived the reload and now counts as kept and provable.
  again->receive_tx_callback(missing, make_tx({{foreign_txid(23), 0}}, {{addr_a(), 1023}}, 23), 105);
  check(*again, 110, 3, 2);
  EXPECT_TRUE(again->drop_unproved_tx(high, 1110));
  // Left are the claims at 100 and 105, both within the chain.
  check(*again, 2000, 2, 2);
}

// The counts follow every way a claim or a stored transaction changes: at
// each step they equal a recount over the claims and the stored
// transactions, at heights below, between and above the claims.
TEST(AddressSynchronizer, UnprovedCountsEqualARecountThroughEveryChange) {
  auto db = new_db();
  db->set_addr_history(addr_a(), {});
  auto adb = make_adb(db);
  set_stored_height(*adb, 110);
  // The slow definition of the same counts, taken only from the claims and the stored
  // transactions, against which the object's own counts are held.
  const auto recount = [&](int local_height) {
    UnprovedTxs n;
    for (const auto& [txid, height] : adb->get_unverified_txs()) {
      if (!db->get_transaction(txid)) continue;
      ++n.kept;
      if (height > 0 && height <= local_height) ++n.provable;
    }
    return n;
  };
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    // The heights sit on and just beside the claims, such as 104 and 105 or 1109 and 1110, to
    // catch a bound that is off by one; at 0 and below nothing may be provable.
    for (int h : {-5, 0, 1, 95, 100, 104, 105, 110, 1109, 1110, 5000}) {
      const UnprovedTxs got = adb->count_unproved_txs(h);
      const UnprovedTxs want = recount(h);
      EXPECT_EQ(got.kept, want.kept) << h;
      EXPECT_EQ(got.provable, want.provable) << h;
    }
  };
  std::vector<std::pair<std::string, int>> history;
  std::map<std::string, Transaction> txs;
  for (std::uint8_t tag = 30; tag < 40; ++tag) {
    const Transaction tx = make_tx({{foreign_txid(tag), 0}}, {{addr_a(), 2000 + tag}}, tag);
    // Mixes the three kinds of height. Tags 30 to 39 give 0, 103, 1110, 0, 106, 1110, 0, 102,
    // 1110, 0, in the order of the history entries.
    const int height = tag % 3 == 0 ? 0 : (tag % 3 == 1 ? 100 + tag % 7 : 1110);
    history.emplace_back(txid_of(tx), height);
    txs.emplace(txid_of(tx), tx);
  }
  adb->receive_history_callback(addr_a(), history, {});
  check("claimed, nothing fetched");
  for (std::size_t i = 0; i < history.size(); i += 2)
    adb->receive_tx_callback(history[i].first, txs.at(history[i].first), history[i].second);
  check("half fetched");
  for (std::size_t i = 1; i < history.size(); i += 2)
    adb->receive_tx_callback(history[i].first, txs.at(history[i].first), history[i].second);
  check("all fetched");
  // Claims move: into the mempool, to another height, to an unconfirmed parent.
  adb->add_unverified_tx(history[1].first, 0);
  // From 1110 down to 104, so the claim becomes provable at the local height of 110.
  adb->add_unverified_tx(history[2].first, 104);
  adb->add_unverified_tx(history[3].first, TX_HEIGHT_UNCONF_PARENT);
  check("claims moved");
  adb->add_verified_tx(history[4].first, mined(history[4].second > 0 ? history[4].second : 100, 0));
  // Claimed at 1110 but proved at 101, so the count has to let go of the claim at its old height,
  // not at the proof's.
  adb->add_verified_tx(history[5].first, mined(101, 0));
  check("two proved");
  adb->add_unverified_tx(history[5].first, 0);  // back in the mempool
  check("one back in the mempool");
  MapChain empty;
  // Only the transaction proved at 106 is affected, since the other proof was already given up for
  // the mempool.
  adb->undo_verifications(empty, 50);
  check("proofs undone");
  // The height must equal the present claim to take effect; entry 6 was never moved, so its
  // original 0 still fits.
  adb->remove_unverified_tx(history[6].first, history[6].second);
  check("a claim withdrawn");
  adb->remove_transaction(history[7].first);
  check("a transaction removed");
  (void)adb->drop_unproved_tx(history[8].first, history[8].second);
  check("an unproved one dropped");
  // The server's new history no longer lists some of them.
  history.resize(5);
  adb->receive_history_callback(addr_a(), history, {});
  check("history shortened");
  auto again = make_adb(db);
  // The lambdas hold `adb` by reference, so from here on they check the reloaded object.
  adb = again;
  check("loaded again");
  adb->clear_history();
  check("history cleared");
}

// ---------------------------------------------------------------------------
// Ordering and history

struct TxPosCase {
  const char* name;
  int height;  // TX_HEIGHT_FUTURE: future; TX_HEIGHT_LOCAL: local; 1000+: verified at height-1000
  TxPos expected;
};

class TxPosKey : public ::testing::TestWithParam<TxPosCase> {};

// The sort key is a height and a position within the block, compared in that order.
TEST_P(TxPosKey, ByState) {
  const TxPosCase& c = GetParam();
  auto adb = make_adb();
  const Transaction tx = make_tx({{foreign_txid(40), 0}}, {{addr_a(), 1000}}, 40);
  const std::string t = txid_of(tx);
  if (c.height == TX_HEIGHT_FUTURE) {
    ASSERT_TRUE(adb->add_future_tx(tx, 2));
  } else if (c.height >= 1000) {
    ASSERT_TRUE(add_at(*adb, tx, c.height - 1000));
    adb->add_verified_tx(t, mined(c.height - 1000, 7));
  } else {
    ASSERT_TRUE(add_at(*adb, tx, c.height));
  }
  EXPECT_EQ(adb->get_txpos(t), c.expected);
}

// Position -1 puts an unproved transaction ahead of the proved ones in the same block. Mempool
// comes after all blocks, and those with an unconfirmed parent, local and future ones share the
// last key.
INSTANTIATE_TEST_SUITE_P(AddressSynchronizer, TxPosKey,
                         ::testing::Values(TxPosCase{"verified", 1100, {100, 7}},
                                           TxPosCase{"unverified_confirmed", 50, {50, -1}},
                                           TxPosCase{"mempool", 0, {1000000000, -1}},
                                           TxPosCase{"unconf_parent", -1, {1000000001, -1}},
                                           TxPosCase{"local", TX_HEIGHT_LOCAL, {1000000001, -1}},
                                           TxPosCase{"future", TX_HEIGHT_FUTURE, {1000000001, -1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AddressSynchronizer, HistoryOrderDeltasAndBalances) {
  auto adb = make_adb();
  set_stored_height(*adb, 120);
  const Transaction fund = funding_tx();  // A 100,000, B 50,000; block 100 position 2
  // Added after the funding but placed before it in the block, so the expected order follows the
  // block position and not the order of arrival.
  const Transaction g = make_tx({{foreign_txid(50), 0}}, {{addr_b(), 5000}}, 50);  // block 100 position 1
  ASSERT_TRUE(add_at(*adb, fund, 100));
  ASSERT_TRUE(add_at(*adb, g, 100));
  adb->add_verified_tx(txid_of(fund), mined(100, 2));
  adb->add_verified_tx(txid_of(g), mined(100, 1));
  const Transaction s = make_tx({{txid_of(fund), 0}}, {{addr_x(), 30000}, {addr_a(), 69000}}, 51);  // mempool
  ASSERT_TRUE(add_at(*adb, s, 0));
  const Transaction l = make_tx({{foreign_txid(52), 0}}, {{addr_b(), 7000}}, 52);  // local
  ASSERT_TRUE(add_at(*adb, l, TX_HEIGHT_LOCAL));

  struct Row {
    std::string txid;
    std::int64_t delta;
    std::int64_t balance;
    int height;
  };
  // The balance in a row is the running total over the chosen addresses, so the last row must
  // equal the balance worked out from the coins.
  const auto check = [&](const AddressDomain& domain, const std::vector<Row>& expected) {
    const auto history = adb->get_history(domain);
    ASSERT_EQ(history.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(history[i].txid, expected[i].txid) << i;
      EXPECT_EQ(history[i].delta, expected[i].delta) << i;
      EXPECT_EQ(history[i].balance, expected[i].balance) << i;
      EXPECT_EQ(history[i].tx_mined_status.height, expected[i].height) << i;
    }
    if (!history.empty()) {
      EXPECT_EQ(history.back().balance, adb->get_balance(domain).total());
    }
  };
  // Spending A's 100,000 with 69,000 back gives -31,000. The totals run 5,000, then 155,000, then
  // 124,000, then 131,000.
  check(std::nullopt, {{txid_of(g), 5000, 5000, 100},
                       {txid_of(fund), 150000, 155000, 100},
                       {txid_of(s), -31000, 124000, 0},
                       {txid_of(l), 7000, 131000, TX_HEIGHT_LOCAL}});
  // The mempool transaction touches only A and X, so it is absent here and the total runs 5,000,
  // 55,000, 62,000.
  check(AddressDomain(std::vector<std::string>{addr_b()}),
        {{txid_of(g), 5000, 5000, 100}, {txid_of(fund), 50000, 55000, 100}, {txid_of(l), 7000, 62000, TX_HEIGHT_LOCAL}});
  // An empty domain means no addresses, whereas std::nullopt stands for all of the wallet's.
  check(AddressDomain(std::vector<std::string>{}), {});

  const auto history = adb->get_history();
  // 100,000 in and 99,000 out.
  EXPECT_EQ(history[2].fee, 1000);
  EXPECT_EQ(history[0].tx_mined_status.conf, 21);
  EXPECT_EQ(history[0].tx_mined_status.txpos, 1);
}

TEST(AddressSynchronizer, HistorySanityCheckOnInconsistentTables) {
  auto db = new_db();
  db->set_addr_history(addr_a(), {});
  {
    auto adb = make_adb(db);
    const Transaction fund = funding_tx();
    ASSERT_TRUE(add_at(*adb, fund, 100));
    // Lists the funding in A's stored history, so its claim is there when the next object loads
    // these tables.
    db->set_addr_history(addr_a(), {{txid_of(fund), 100}});
    // An input entry for a coin that no output entry holds.
    db->add_txi_addr(txid_of(fund), addr_a(), foreign_txid(60) + ":0", 500);
  }
  // A second object reads the altered tables from the start, so nothing remembered by the first
  // one hides the mismatch.
  auto adb = make_adb(db);
  EXPECT_EQ(error_text([&] { adb->get_history(); }), "wallet.get_history() failed balance sanity-check");
}

// ---------------------------------------------------------------------------
// Refusals and load

TEST(AddressSynchronizer, UnrelatedTransactionStoresNothing) {
  auto adb = make_adb();
  const Transaction tx = make_tx({{foreign_txid(70), 0}}, {{addr_x(), 1000}}, 70);
  // Taken before the attempt: the refusal must come before anything is written, or a rejected
  // transaction would leave parts behind.
  const std::string before = adb->db()->dump();
  EXPECT_EQ(error_text<UnrelatedTransactionException>([&] { adb->add_transaction(tx); }),
            UnrelatedTransactionException().what());
  EXPECT_EQ(adb->db()->dump(), before);
  EXPECT_TRUE(adb->db()->list_spent_outpoints().empty());
  EXPECT_TRUE(adb->db()->get_prevouts_by_scripthash(address_to_scripthash(addr_x())).empty());

  // With permission the transaction, its spent outpoint and the index by script are stored, but
  // the table of wallet outputs stays empty because X is not the wallet's.
  ASSERT_TRUE(adb->add_transaction(tx, /*allow_unrelated=*/true));
  EXPECT_NE(adb->db()->get_transaction(txid_of(tx)), nullptr);
  EXPECT_EQ(adb->db()->get_spent_outpoint(foreign_txid(70), 0u), txid_of(tx));
  EXPECT_EQ(adb->db()->get_prevouts_by_scripthash(address_to_scripthash(addr_x())).size(), 1u);
  EXPECT_TRUE(adb->db()->list_txo().empty());
  // Removal has to clear the same indexes that adding filled, for unrelated transactions as well.
  adb->remove_transaction(txid_of(tx));
  EXPECT_TRUE(adb->db()->list_spent_outpoints().empty());
  EXPECT_TRUE(adb->db()->get_prevouts_by_scripthash(address_to_scripthash(addr_x())).empty());
}

TEST(AddressSynchronizer, TransactionWithoutTxid) {
  auto adb = make_adb();
  // A legacy input without signature: the txid is not known yet.
  auto txin = std::make_shared<PartialTxInput>(TxOutpoint(bfh(foreign_txid(71)), 0));
  PartialTransaction ptx =
      PartialTransaction::from_io({txin}, {PartialTxOutput::from_address_and_value(addr_a(), 1000)});
  // Makes sure that the premise holds; with a txid the next check would test something else.
  ASSERT_EQ(ptx.txid(), std::nullopt);
  EXPECT_EQ(error_text([&] { adb->add_transaction(ptx); }), "cannot add tx without txid to wallet history");
  EXPECT_TRUE(adb->db()->list_transactions().empty());
}

// The tables are altered by hand here to reach states that normal calls would not produce.
TEST(AddressSynchronizer, InconsistentSpentOutpoints) {
  auto adb = make_adb();
  const Transaction fund = funding_tx();
  const std::string f = txid_of(fund);
  ASSERT_TRUE(add_at(*adb, fund, 100));

  // A spender that is not stored.
  adb->db()->set_spent_outpoint(f, 1u, foreign_txid(72));
  const Transaction spend_b = make_tx({{f, 1}}, {{addr_x(), 1000}}, 72);
  // The recorded spender can't be compared with the newcomer when its transaction is not stored,
  // so this is an error and not a lost conflict.
  EXPECT_EQ(error_text<std::logic_error>([&] { adb->add_transaction(spend_b); }), "spending tx not in wallet db");
  // Restores the table for the next part.
  adb->db()->remove_spent_outpoint(f, 1u);

  // The transaction itself among several spenders.
  const Transaction spend_a = make_tx({{f, 0}}, {{addr_x(), 1000}}, 73);
  ASSERT_TRUE(add_at(*adb, spend_a, 0));
  // Spends both funding outputs: the first is already spent by spend_a, and the second is set to
  // be spent by this very transaction, which is stored directly and not through add_transaction.
  const Transaction both = make_tx({{f, 0}, {f, 1}}, {{addr_x(), 2000}}, 74);
  adb->db()->add_transaction(txid_of(both), both);
  adb->db()->set_spent_outpoint(f, 1u, txid_of(both));
  EXPECT_EQ(error_text<AddTransactionException>([&] { adb->add_transaction(both); }),
            "Found conflicting transactions already in wallet history.");
  EXPECT_EQ(adb->db()->get_spent_outpoint(f, 0u), txid_of(spend_a));  // left as it was

  // Alone, the transaction itself is no conflict (unless asked for).
  const Transaction solo = make_tx({{f, 1}}, {{addr_x(), 3000}}, 76);
  adb->db()->add_transaction(txid_of(solo), solo);
  // Overwrites the previous spender of f:1, so the recorded one is now the transaction being asked
  // about.
  adb->db()->set_spent_outpoint(f, 1u, txid_of(solo));
  EXPECT_TRUE(adb->get_conflicting_transactions(txid_of(solo), solo).empty());
  EXPECT_EQ(adb->get_conflicting_transactions(txid_of(solo), solo, /*include_self=*/true),
            std::set<std::string>{txid_of(solo)});
}

TEST(AddressSynchronizer, LoadRebuildsAndCleansUp) {
  auto db = new_db();
  db->set_addr_history(addr_a(), {});
  db->set_addr_history(addr_b(), {});
  std::string f, local_missing;
  {
    auto adb = make_adb(db);
    const Transaction fund = funding_tx();
    f = txid_of(fund);
    adb->receive_history_callback(addr_a(), {{f, 100}}, {});
    ASSERT_TRUE(adb->add_transaction(fund));
    // A local transaction whose stored form went missing.
    const Transaction lost = make_tx({{foreign_txid(80), 0}}, {{addr_b(), 700}}, 80);
    local_missing = txid_of(lost);
    ASSERT_TRUE(adb->add_transaction(lost));
    // Deleted directly in the database, so its output entry and spent coin remain without a
    // transaction for the next load to clean up.
    db->remove_transaction(local_missing);
  }
  // Not made with make_adb, because `mine` has to be set before load_and_cleanup runs.
  auto adb = std::make_shared<TestAdb>(db);
  adb->mine = std::set<std::string>{addr_a()};  // B is no longer the wallet's
  adb->load_and_cleanup();
  EXPECT_FALSE(db->is_addr_in_history(addr_b()));
  EXPECT_TRUE(db->is_addr_in_history(addr_a()));
  // Claims are rebuilt from the stored address histories, so the unproved funding is waiting for
  // its proof again.
  EXPECT_EQ(adb->get_unverified_txs(), (std::map<std::string, int>{{f, 100}}));
  EXPECT_EQ(adb->get_address_history_len(addr_a()), 1u);
  EXPECT_EQ(adb->get_address_history(addr_a()), (std::vector<std::pair<std::string, int>>{{f, 100}}));
  EXPECT_TRUE(db->get_txo_addresses(local_missing).empty());
  EXPECT_EQ(adb->get_address_history_len(addr_b()), 1u);  // the funding transaction's output to B
  EXPECT_EQ(db->get_spent_outpoint(foreign_txid(80), 0u), std::nullopt);
}

TEST(AddressSynchronizer, ClearHistoryEmptiesTablesAndMemory) {
  auto adb = make_adb();
  const Transaction fund = funding_tx();
  ASSERT_TRUE(add_at(*adb, fund, 100));
  // Also fills the balance cache, so an old cached value would show in the last check.
  EXPECT_EQ(adb->get_balance().total(), 150000);
  adb->clear_history();
  EXPECT_TRUE(adb->db()->list_transactions().empty());
  EXPECT_TRUE(adb->db()->list_txo().empty());
  EXPECT_TRUE(adb->db()->get_history().empty());
  EXPECT_EQ(adb->get_address_history_len(addr_a()), 0u);
  EXPECT_TRUE(adb->get_unverified_txs().empty());
  // The addresses are named because clearing also emptied the histories that made them the
  // wallet's; the default domain would not cover them.
  EXPECT_EQ(adb->get_balance(AddressDomain(std::vector<std::string>{addr_a(), addr_b()})), Balance{});
}

// Goes through the sources for an input's address and value: the wallet's own outputs, a stored
// parent paying someone else, nothing at all, and what a partial input carries itself.
TEST(AddressSynchronizer, TxinAddressAndValueLookups) {
  auto adb = make_adb();
  const Transaction fund = funding_tx();
  const std::string f = txid_of(fund);
  const Transaction foreign_parent = make_tx({{foreign_txid(90), 0}}, {{addr_x(), 4444}}, 90);
  ASSERT_TRUE(add_at(*adb, fund, 100));
  ASSERT_TRUE(adb->add_transaction(foreign_parent, true));

  const TxInput own(TxOutpoint(bfh(f), 1));
  EXPECT_EQ(adb->get_txin_address(own), addr_b());
  EXPECT_EQ(adb->get_txin_value(own), 50000);
  const TxInput stored(TxOutpoint(bfh(txid_of(foreign_parent)), 0));
  EXPECT_EQ(adb->get_txin_address(stored), addr_x());
  EXPECT_EQ(adb->get_txin_value(stored), 4444);
  const TxInput unknown(TxOutpoint(bfh(foreign_txid(91)), 0));
  EXPECT_EQ(adb->get_txin_address(unknown), std::nullopt);
  EXPECT_EQ(adb->get_txin_value(unknown), std::nullopt);
  PartialTxInput trusted(TxOutpoint(bfh(foreign_txid(91)), 0));
  trusted.trusted_address = addr_a();
  trusted.trusted_value_sats = 12;
  EXPECT_EQ(adb->get_txin_address(trusted), addr_a());
  EXPECT_EQ(adb->get_txin_value(trusted), 12);
}

// ---------------------------------------------------------------------------
// Concurrency (meant to be run under ThreadSanitizer too)

TEST(AddressSynchronizer, QueriesWhileAnotherThreadAddsAndRemoves) {
  auto adb = make_adb();
  set_stored_height(*adb, 500);
  const Transaction fund = funding_tx();
  ASSERT_TRUE(add_at(*adb, fund, 100));
  adb->add_verified_tx(txid_of(fund), mined(100, 0));

  // All of them pay B from different outside coins, so none conflicts with another and A is never
  // touched.
  std::vector<Transaction> extra;
  for (std::uint32_t i = 0; i < 20; ++i)
    extra.push_back(make_tx({{foreign_txid(static_cast<std::uint8_t>(100 + i)), 0}}, {{addr_b(), 1000 + i}}, 100 + i));

  std::atomic<bool> done{false};
  // The reader threads only count mismatches, and the main thread reports them after the join.
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    // Captures locals by reference, so the threads must be joined before the test returns.
    readers.emplace_back([&] {
      while (!done.load()) {
        const Balance b = adb->get_balance();
        const auto history = adb->get_history();
        const auto coins = adb->get_utxos();
        // A itself never changes.
        if (adb->get_addr_balance(addr_a()) != Balance{100000, 0, 0}) ++failures;
        // The extra transactions are local or in the mempool, so the confirmed sum is 150,000 at
        // every moment; the unconfirmed part keeps changing and is left unchecked.
        if (b.confirmed != 150000) ++failures;
        if (history.empty() || coins.empty()) ++failures;
      }
    });
  }
  for (int round = 0; round < 5; ++round) {
    for (std::size_t i = 0; i < extra.size(); ++i) EXPECT_TRUE(add_at(*adb, extra[i], i % 2 ? 0 : TX_HEIGHT_LOCAL));
    // Every round ends with all of them removed, so the next one adds them anew and must succeed
    // each time.
    for (const auto& tx : extra) adb->remove_transaction(txid_of(tx));
  }
  // Has to be set before the joins, as the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(adb->get_balance(), (Balance{150000, 0, 0}));
  EXPECT_EQ(adb->get_history().size(), 1u);
}

}  // namespace
}  // namespace vantorel
