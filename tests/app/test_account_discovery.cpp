// BIP39 account discovery: the wallet-format table, the scan over a
// scripted history source (bounds, failures, cancellation), and a real scan
// against the test wallet server over litecoind -regtest.
#include "app/account_discovery.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/util.h"
#include "tests/network/sync_test_env.h"
#include "tests/support/test_util.h"
#include "wallet/keystore.h"
#include "wallet/mnemonic.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::NetScope;
using test_support::TempDir;
using test_support::wait_until;

// The hardened bit of a BIP32 step: 84 | H is the step written 84'.
constexpr std::uint32_t H = 0x80000000u;

// A fresh 12-word English BIP39 phrase (128 bits of entropy and its 4-bit
// checksum).
std::string random_bip39_phrase() {
  Bytes entropy(16);
  random_bytes(entropy);
  const Bytes digest = sha256(ByteSpan(entropy));
  std::vector<bool> bits;
  for (std::uint8_t b : entropy)
    for (int i = 7; i >= 0; --i) bits.push_back((b >> i) & 1);
  // Only the top four bits of the digest are added: 128 + 4 = 132 bits, which is exactly twelve
  // groups of 11.
  for (int i = 7; i >= 4; --i) bits.push_back((digest[0] >> i) & 1);
  const auto words = Wordlist::from_file("english.txt");
  std::string phrase;
  for (std::size_t w = 0; w < 12; ++w) {
    std::size_t index = 0;
    // Reads 11 bits, highest first, so the index lies between 0 and 2047 and fits the 2048 words
    // of the list.
    for (std::size_t i = 0; i < 11; ++i) index = index * 2 + bits[w * 11 + i];
    if (!phrase.empty()) phrase += ' ';
    phrase += words->at(index);
  }
  return phrase;
}

// What the wizard hands to discovery for a BIP39 seed: the standard xpub at
// the private derivation of the seed's root.  Counts its calls.
struct AccountXpubs {
  // The root is always of the standard type, whatever script type a layout has, because the getter
  // is given nothing but a path.
  AccountXpubs(const std::string& phrase, const std::string& passphrase)
      : root(BIP32Node::from_rootseed(bip39_to_seed(phrase, passphrase), "standard")) {}
  // The returned function holds a pointer to this object, which must therefore outlive every
  // discovery that uses the getter.
  GetAccountXpub getter() {
    return [this](const std::vector<std::uint32_t>& path) {
      // Counted before the derivation, so a call that throws is counted as well.
      ++calls;
      return root.subkey_at_private_derivation(path).to_xpub();
    };
  }
  BIP32Node root;
  // Atomic because the getter can run on the event loop while the test thread reads the count.
  std::atomic<int> calls{0};
};

// The script hashes of an account's first `count` receiving addresses,
// through the keystore of the BIP39 seed at that account.
std::vector<std::string> receiving_scripthashes(const std::string& phrase, const std::string& passphrase,
                                                const std::string& account_path, const std::string& script_type,
                                                int count) {
  // The keystore calls the legacy type "standard" where addresses say "p2pkh"; the two segwit
  // types have the same name in both.
  const std::string xtype = script_type == "p2pkh" ? "standard" : script_type;
  auto ks = from_bip39_seed(phrase, passphrase, account_path, xtype);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    // The first argument picks the receiving chain and the second the address on it, so the
    // result's index i is the address number the tests refer to.
    const Bytes pubkey = ks->derive_pubkey(0, static_cast<std::uint32_t>(i));
    out.push_back(address_to_scripthash(pubkey_to_address(script_type, bh2u(pubkey))));
  }
  return out;
}

// Follows the same derivation as receiving_scripthashes, so paying the address at an index gives
// history to the script hash found there at the same index.
std::string receiving_address(const std::string& phrase, const std::string& passphrase,
                              const std::string& account_path, const std::string& script_type, int index) {
  const std::string xtype = script_type == "p2pkh" ? "standard" : script_type;
  auto ks = from_bip39_seed(phrase, passphrase, account_path, xtype);
  return pubkey_to_address(script_type, bh2u(ks->derive_pubkey(0, static_cast<std::uint32_t>(index))));
}

std::vector<std::string> descriptions(const std::vector<DiscoveredAccount>& accounts) {
  std::vector<std::string> out;
  for (const auto& a : accounts) out.push_back(a.description);
  return out;
}

// ---------------------------------------------------------------------------
// The table

TEST(Bip39WalletFormats, ShippedTableHoldsTheThreeLitecoinLayoutsPerCoinType) {
  // An empty path list means that no layout is expected for the coin type: the size check then
  // does all the work and the inner loop does not run.
  struct Case {
    int coin_type;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {2, {"m/44'/2'/0'", "m/49'/2'/0'", "m/84'/2'/0'"}},
      {1, {"m/44'/1'/0'", "m/49'/1'/0'", "m/84'/1'/0'"}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coin_type);
    const auto formats = bip39_wallet_formats_from_json(BIP39_WALLET_FORMATS(), c.coin_type);
    ASSERT_EQ(formats.size(), c.paths.size());
    // The order matters as well: script type i must belong to path i, from legacy through wrapped
    // segwit to native segwit.
    const std::vector<std::string> script_types{"p2pkh", "p2wpkh-p2sh", "p2wpkh"};
    for (std::size_t i = 0; i < formats.size(); ++i) {
      EXPECT_EQ(convert_bip32_intpath_to_strpath(formats[i].derivation_path), c.paths[i]);
      EXPECT_EQ(formats[i].script_type, script_types[i]);
      EXPECT_TRUE(formats[i].iterate_accounts);
      EXPECT_FALSE(formats[i].description.empty());
    }
  }
}

TEST(Bip39WalletFormats, ActiveNetworkPicksItsCoinType) {
  {
    // The inner block ends the scope, so the lookup after it runs on mainnet again.
    NetScope scope(set_regtest);
    const auto formats = bip39_wallet_formats();
    ASSERT_EQ(formats.size(), 3u);
    // Step 1 of the path is the coin type: m/84'/1'/0' holds 1 | H there.
    for (const auto& f : formats) EXPECT_EQ(f.derivation_path.at(1), 1u | H);
  }
  const auto formats = bip39_wallet_formats();  // mainnet
  ASSERT_EQ(formats.size(), 3u);
  for (const auto& f : formats) EXPECT_EQ(f.derivation_path.at(1), 2u | H);
}

TEST(Bip39WalletFormats, MalformedEntriesAreSkippedOthersKept) {
  // The log names entries by their index from 0, so "not an object" is 0, "root iterating" is 5
  // and "other coin" is 6. Seven entries fall away and the last three stay in table order.
  const json table = json::parse(R"([
    "not an object",
    {"description": "no path", "script_type": "p2wpkh", "iterate_accounts": true},
    {"description": "bad path", "derivation_path": "m/x'", "script_type": "p2wpkh", "iterate_accounts": true},
    {"description": "multisig", "derivation_path": "m/48'/2'/0'/2'", "script_type": "p2wsh", "iterate_accounts": true},
    {"description": "flag as text", "derivation_path": "m/84'/2'/0'", "script_type": "p2wpkh", "iterate_accounts": "yes"},
    {"description": "root iterating", "derivation_path": "m", "script_type": "p2pkh", "iterate_accounts": true},
    {"description": "other coin", "derivation_path": "m/84'/1'/0'", "script_type": "p2wpkh", "iterate_accounts": true},
    {"description": "other wallet", "derivation_path": "m/0'", "script_type": "p2wpkh", "iterate_accounts": false},
    {"description": "root", "derivation_path": "m", "script_type": "p2pkh", "iterate_accounts": false},
    {"description": "ours", "derivation_path": "m/49'/2'/3'", "script_type": "p2wpkh-p2sh", "iterate_accounts": true}
  ])");
  LogCapture log;
  const auto formats = bip39_wallet_formats_from_json(table, 2);
  std::vector<std::string> kept;
  for (const auto& f : formats) kept.push_back(f.description);
  // "other wallet" and "root" have no second step that could name a coin, and both are kept for
  // coin type 2.
  EXPECT_EQ(kept, (std::vector<std::string>{"other wallet", "root", "ours"}));
  // The account number in the table is kept as the starting point: 3 stays 3 and is not set back
  // to 0.
  EXPECT_EQ(formats.back().derivation_path, (std::vector<std::uint32_t>{49 | H, 2 | H, 3 | H}));
  EXPECT_TRUE(log.contains("bip39 wallet format 0 skipped"));
  EXPECT_TRUE(log.contains("bip39 wallet format 5 skipped"));
  EXPECT_FALSE(log.contains("bip39 wallet format 6 skipped"));  // another coin is not an error

  // A table that is no list at all, here an object and then a null, gives no layouts and does not
  // throw.
  EXPECT_TRUE(bip39_wallet_formats_from_json(json::object(), 2).empty());
  EXPECT_TRUE(bip39_wallet_formats_from_json(json(nullptr), 2).empty());
}

TEST(Bip39WalletFormats, MissingFileGivesNoLayouts) {
  TempDir dir;
  // The temporary directory holds no such file, so read_json hands back the empty list given as
  // its default.
  const json table = read_json("bip39_wallet_formats.json", json::array(), dir.path());
  EXPECT_TRUE(bip39_wallet_formats_from_json(table, 2).empty());
}

// ---------------------------------------------------------------------------
// The scan over a scripted history source

// Histories by script hash; records every query and how many are running.
class ScriptedHistory {
 public:
  // Queries on the loop read with_history, history_everywhere and failing without the mutex. A
  // test must therefore change them only before a scan starts or once no query is in flight.
  std::set<std::string> with_history;
  bool history_everywhere = false;
  std::set<std::string> failing;  // these raise UntrustedServerReturnedError
  // Atomic, unlike the fields above, since a test switches it between scans while the loop is
  // running.
  std::atomic<bool> hang{false};  // queries never answer

  ScripthashHistory fn() {
    // A coroutine lambda reaches its captures through the lambda object, so the returned function
    // must live until its last query has ended, and this source must outlive both.
    return [this](std::string sh) -> asio::awaitable<json> {
      // The guard lives in the coroutine's frame, so the count drops on an answer, on an exception
      // and on a cancellation alike. The tests rely on that when they expect in_flight to be 0.
      struct InFlight {
        std::atomic<int>& n;
        explicit InFlight(std::atomic<int>& c) : n(c) { ++n; }
        ~InFlight() { --n; }
      } guard(in_flight);
      {
        // The lock is released before the first co_await; held across it, it could block the other
        // queries and asked().
        std::lock_guard lock(mutex_);
        asked_.push_back(sh);
      }
      // Every answer comes from the loop, as a server's would.
      co_await sleep(std::chrono::milliseconds(0));
      // One hour is far beyond each time limit in these tests, so in practice only a cancellation
      // ends such a query.
      if (hang) co_await sleep(std::chrono::hours(1));
      // Failure comes before history: a hash in both failing and with_history raises the error.
      if (failing.count(sh)) throw UntrustedServerReturnedError(std::make_exception_ptr(std::runtime_error("no history")));
      if (history_everywhere || with_history.count(sh))
        co_return json::parse(R"([{"tx_hash": "00", "height": 1}])");
      co_return json::array();
    };
  }
  // Gives a copy in the order of the queries with repeats kept, so its size also shows whether a
  // hash was asked for twice.
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::atomic<int> in_flight{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

class DiscoveryScanTest : public ::testing::Test {
 protected:
  void SetUp() override { loop->start(); }
  // The loop's thread must have ended before the members go away, because coroutines on it use
  // history and xpubs.
  void TearDown() override {
    loop->stop();
    loop->join();
  }

  // Blocks the test thread until the scan ends and passes the scan's exception on, which the
  // failure test depends on.
  std::vector<DiscoveredAccount> discover(std::vector<Bip39WalletFormat> formats, std::chrono::seconds limit = 60s) {
    return run_sync(*loop, account_discovery(std::move(formats), history.fn(), xpubs.getter()), limit);
  }
  // The receiving script hashes of account `n` of a layout.
  std::vector<std::string> account_hashes(const Bip39WalletFormat& f, std::uint32_t n, int count = 20) {
    std::vector<std::uint32_t> path = f.derivation_path;
    // The last step is the account number, and adding n leaves the hardened bit in place:
    // m/49'/2'/0' with n = 1 becomes m/49'/2'/1'.
    path.back() += n;
    return receiving_scripthashes(phrase, passphrase, convert_bip32_intpath_to_strpath(path), f.script_type, count);
  }
  // Which accounts of the layout were queried, by the script hashes asked.
  std::set<std::uint32_t> accounts_asked(const Bip39WalletFormat& f, std::uint32_t up_to) {
    const auto asked = history.asked();
    const std::set<std::string> asked_set(asked.begin(), asked.end());
    std::set<std::uint32_t> out;
    // up_to is included. Callers pass a number beyond the last account they expect, such as 4
    // where 0 to 2 are expected, so that a scan running too far shows up.
    for (std::uint32_t n = 0; n <= up_to; ++n) {
      const auto hashes = account_hashes(f, n);
      std::size_t hit = 0;
      for (const auto& sh : hashes) hit += asked_set.count(sh);
      if (hit) {
        // An account is tested on all 20 addresses or on none; a partial hit fails the test here
        // but still counts the account as asked.
        EXPECT_EQ(hit, hashes.size()) << "account " << n << " was tested on only some addresses";
        out.insert(n);
      }
    }
    return out;
  }

  std::shared_ptr<EventLoop> loop = std::make_shared<EventLoop>();
  const std::string phrase = random_bip39_phrase();
  const std::string passphrase = "extra words";
  // Members are initialised in the order of declaration, so phrase and passphrase must stay above
  // this line, which reads both.
  AccountXpubs xpubs{phrase, passphrase};
  ScriptedHistory history;
  const Bip39WalletFormat bip84{"BIP84 native segwit", {84 | H, 2 | H, 0 | H}, "p2wpkh", true};
  const Bip39WalletFormat bip49{"BIP49 p2sh-segwit", {49 | H, 2 | H, 0 | H}, "p2wpkh-p2sh", true};
  const Bip39WalletFormat bip44{"BIP44 legacy", {44 | H, 2 | H, 0 | H}, "p2pkh", true};
  // A layout that does not iterate: its path is used as it stands, and its description gets no
  // account number.
  const Bip39WalletFormat single{"Single account", {0 | H}, "p2wpkh", false};
};

TEST_F(DiscoveryScanTest, FindsAccountsInTableOrderAndStopsAtTheFirstEmptyOne) {
  // BIP49: history on account 0 (first address) and 1 (last address of the
  // gap); account 3 has history too, but account 2 is empty.  BIP84: only
  // beyond the gap limit.  Single: its only account.
  history.with_history.insert(account_hashes(bip49, 0)[0]);
  // Index 19 is the twentieth address, the last one tested, so a scan that stopped one short would
  // miss this account.
  history.with_history.insert(account_hashes(bip49, 1)[19]);
  history.with_history.insert(account_hashes(bip49, 3)[5]);
  // Asks for 21 hashes to reach index 20, the first address the scan does not look at.
  history.with_history.insert(account_hashes(bip84, 0, 21)[20]);
  history.with_history.insert(account_hashes(single, 0)[7]);

  const auto found = discover({bip49, bip84, bip44, single});
  std::vector<json> as_json;
  for (const auto& a : found) as_json.push_back(a.to_json());
  EXPECT_EQ(as_json, (std::vector<json>{
                         json::parse(R"J({"description": "BIP49 p2sh-segwit (Account 0)",
                                         "derivation_path": "m/49'/2'/0'", "script_type": "p2wpkh-p2sh"})J"),
                         json::parse(R"J({"description": "BIP49 p2sh-segwit (Account 1)",
                                         "derivation_path": "m/49'/2'/1'", "script_type": "p2wpkh-p2sh"})J"),
                         json::parse(R"J({"description": "Single account",
                                         "derivation_path": "m/0'", "script_type": "p2wpkh"})J"),
                     }));
  // Account 2 is queried although it is empty, since only its lack of history ends the layout;
  // account 3 stays unseen despite its history.
  EXPECT_EQ(accounts_asked(bip49, 4), (std::set<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(accounts_asked(bip84, 2), (std::set<std::uint32_t>{0}));
  EXPECT_EQ(accounts_asked(bip44, 2), (std::set<std::uint32_t>{0}));
  // Three accounts of BIP49 and one of each other layout make 6 accounts and 120 queries. The
  // exact number also rules out repeated queries.
  EXPECT_EQ(history.asked().size(), 20u * (3 + 1 + 1 + 1));
  EXPECT_EQ(xpubs.calls, 3 + 1 + 1 + 1);
}

TEST_F(DiscoveryScanTest, NoLayoutsGiveNoAccounts) {
  EXPECT_TRUE(discover({}).empty());
  EXPECT_TRUE(history.asked().empty());
}

TEST_F(DiscoveryScanTest, LayoutWithHistoryEverywhereStopsAfterTheBound) {
  history.history_everywhere = true;
  LogCapture log;
  const auto found = discover({bip84, single});
  // The bound is per layout, not per scan: after 100 accounts of BIP84 the single account is still
  // found, at index 100.
  ASSERT_EQ(found.size(), static_cast<std::size_t>(MAX_DISCOVERED_ACCOUNTS) + 1);
  EXPECT_EQ(found[0].description, "BIP84 native segwit (Account 0)");
  EXPECT_EQ(found[99].description, "BIP84 native segwit (Account 99)");
  EXPECT_EQ(found[99].derivation_path, "m/84'/2'/99'");
  EXPECT_EQ(found[100].description, "Single account");
  EXPECT_EQ(xpubs.calls, MAX_DISCOVERED_ACCOUNTS + 1);
  // 101 accounts of 20 addresses are 2020 queries, so the account after the bound is not even
  // asked for.
  EXPECT_EQ(history.asked().size(), 20u * (MAX_DISCOVERED_ACCOUNTS + 1));
  EXPECT_TRUE(log.contains("account discovery of 'BIP84 native segwit' stopped after 100 accounts"));
}

TEST_F(DiscoveryScanTest, LastAccountNumberEndsTheLayout) {
  history.history_everywhere = true;
  Bip39WalletFormat last = bip84;
  last.derivation_path.back() = 0xFFFFFFFFu;  // 2^31 - 1, hardened
  LogCapture log;
  // One more step would wrap 0xFFFFFFFF round to 0, an unhardened step, so the layout has to end
  // here although the account has history.
  const auto found = discover({last});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].description, "BIP84 native segwit (Account 2147483647)");
  EXPECT_TRUE(log.contains("stopped at the last account number"));
}

TEST_F(DiscoveryScanTest, FailingQueryEndsTheDiscoveryWithItsError) {
  // The first layout does find an account, which shows that a failure elsewhere discards results
  // already found and does not return a partial list.
  history.with_history.insert(account_hashes(bip84, 0)[0]);
  history.failing.insert(account_hashes(bip49, 0)[3]);
  EXPECT_THROW(discover({bip84, bip49}), UntrustedServerReturnedError);
  // Read without waiting: the sibling queries must have ended by the time the error reaches the
  // caller.
  EXPECT_EQ(history.in_flight, 0);

  // A getter that fails does the same.
  auto bad_xpub = [](const std::vector<std::uint32_t>&) -> std::string { throw std::runtime_error("no key"); };
  // The getter throws before there is an xpub to make addresses from, so this error takes a path
  // that no history query is part of.
  EXPECT_THROW(run_sync(*loop, account_discovery({bip84}, history.fn(), bad_xpub), 30s), std::runtime_error);
}

TEST_F(DiscoveryScanTest, ClosingTheTaskCancelsEveryQueryInFlight) {
  history.hang = true;
  history.with_history.insert(account_hashes(bip84, 0)[0]);
  {
    AccountDiscoveryTask task(*loop, {bip84, bip49, bip44}, history.fn(), xpubs.getter());
    // Three layouts of 20 addresses make 60. No query is answered, so all of them can be in flight
    // only if the layouts are scanned side by side.
    ASSERT_TRUE(wait_until([&] { return history.in_flight == 60; }, 30s));
    EXPECT_FALSE(task.ready());
  }  // the wizard page closes
  // There is no wait before this check, so the task's destructor must itself wait until the
  // cancelled queries are gone.
  EXPECT_EQ(history.in_flight, 0);
  const int calls = xpubs.calls;
  // One xpub for each layout: without answers no layout gets past its first account.
  EXPECT_EQ(calls, 3);
  // Nothing of the discovery runs on afterwards.
  run_sync(*loop, sleep(std::chrono::milliseconds(20)));
  EXPECT_EQ(xpubs.calls, calls);
  EXPECT_EQ(history.asked().size(), 60u);
}

TEST_F(DiscoveryScanTest, CancelledTaskReportsCancellationAndFinishedTaskItsResult) {
  history.hang = true;
  AccountDiscoveryTask hanging(*loop, {bip84}, history.fn(), xpubs.getter());
  ASSERT_TRUE(wait_until([&] { return history.in_flight == 20; }, 30s));
  hanging.cancel();
  // The result of a cancelled task is the cancellation itself, not an empty list that could be
  // taken for "no accounts found".
  EXPECT_THROW(hanging.get(), CancelledError);
  EXPECT_EQ(history.in_flight, 0);

  history.hang = false;
  // The set may be changed here because the check above showed that no query is left to read it.
  history.with_history.insert(account_hashes(bip84, 0)[0]);
  AccountDiscoveryTask task(*loop, {bip84}, history.fn(), xpubs.getter());
  ASSERT_TRUE(wait_until([&] { return task.ready(); }, 30s));
  EXPECT_EQ(descriptions(task.get()), (std::vector<std::string>{"BIP84 native segwit (Account 0)"}));
}

// ---------------------------------------------------------------------------
// Against the wallet server

class DiscoveryServerTest : public sync_test::OnlineWalletTest {};

TEST_F(DiscoveryServerTest, FindsExactlyThePaidAccountsOfTwoLayouts) {
  start_server();
  Network& n = start_network();
  const std::string phrase = random_bip39_phrase();
  // Checks the phrase helper itself, so a mistake in its checksum bits fails here and not later as
  // a puzzling scan result.
  ASSERT_TRUE(bip39_is_checksum_valid(phrase).first);
  const std::string passphrase = "correct horse";
  // On regtest the layouts use coin type 1.
  const auto formats = bip39_wallet_formats();
  ASSERT_EQ(formats.size(), 3u);

  // Accounts 0 and 1 of BIP49 and BIP84 are paid: the first address, the
  // last one of the gap, and one in between.  BIP44's account 0 is paid just
  // beyond the gap limit, which discovery does not see.
  pay(receiving_address(phrase, passphrase, "m/49'/1'/0'", "p2wpkh-p2sh", 0), "0.1");
  pay(receiving_address(phrase, passphrase, "m/49'/1'/1'", "p2wpkh-p2sh", 19), "0.1");
  pay(receiving_address(phrase, passphrase, "m/84'/1'/0'", "p2wpkh", 3), "0.1");
  pay(receiving_address(phrase, passphrase, "m/84'/1'/1'", "p2wpkh", 0), "0.1");
  pay(receiving_address(phrase, passphrase, "m/44'/1'/0'", "p2pkh", 20), "0.1");
  // One block confirms all five payments.
  mine(1);

  AccountXpubs xpubs(phrase, passphrase);
  // This overload is given no layouts: it takes those of the active network and asks the network
  // for the histories.
  const auto found = env->run(account_discovery(n, xpubs.getter()), 120s);
  std::vector<json> as_json;
  for (const auto& a : found) as_json.push_back(a.to_json());
  EXPECT_EQ(as_json, (std::vector<json>{
                         json::parse(R"J({"description": "BIP49 p2sh-segwit (Account 0)",
                                         "derivation_path": "m/49'/1'/0'", "script_type": "p2wpkh-p2sh"})J"),
                         json::parse(R"J({"description": "BIP49 p2sh-segwit (Account 1)",
                                         "derivation_path": "m/49'/1'/1'", "script_type": "p2wpkh-p2sh"})J"),
                         json::parse(R"J({"description": "BIP84 native segwit (Account 0)",
                                         "derivation_path": "m/84'/1'/0'", "script_type": "p2wpkh"})J"),
                         json::parse(R"J({"description": "BIP84 native segwit (Account 1)",
                                         "derivation_path": "m/84'/1'/1'", "script_type": "p2wpkh"})J"),
                     }));
  // Tested: accounts 0 to 2 of the paid layouts, account 0 of BIP44.
  EXPECT_EQ(xpubs.calls, 3 + 3 + 1);

  // The same scan through a recorder shows which accounts were queried.
  std::mutex mutex;
  // A multiset keeps repeats, so the size check at the end would notice a hash that was queried
  // twice.
  std::multiset<std::string> asked;
  ScripthashHistory recorder = [&](std::string sh) -> asio::awaitable<json> {
    {
      // The inner block frees the mutex before the network call is awaited.
      std::lock_guard lock(mutex);
      asked.insert(sh);
    }
    co_return co_await n.get_history_for_scripthash(sh);
  };
  AccountXpubs again(phrase, passphrase);
  // The scan is repeated with the layouts and the history source passed explicitly, and must give
  // the same accounts as the network overload.
  EXPECT_EQ(env->run(account_discovery(formats, recorder, again.getter()), 120s), found);
  std::map<std::string, std::set<int>> tested;
  for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"m/44'/1'/", "p2pkh"}, {"m/49'/1'/", "p2wpkh-p2sh"}, {"m/84'/1'/", "p2wpkh"}}) {
    // Goes one account past the last one expected, so a query for account 3 would appear in the
    // sets below.
    for (int account = 0; account < 4; ++account) {
      const auto hashes = receiving_scripthashes(phrase, passphrase, path + std::to_string(account) + "'", type, 20);
      std::size_t hits = 0;
      for (const auto& sh : hashes) hits += asked.count(sh);
      if (hits) {
        EXPECT_EQ(hits, 20u) << path << account;
        tested[path].insert(account);
      }
    }
  }
  // Indexing a path that was not queried adds an empty set, so a layout left out fails the
  // comparison and does not throw.
  EXPECT_EQ(tested["m/44'/1'/"], (std::set<int>{0}));
  EXPECT_EQ(tested["m/49'/1'/"], (std::set<int>{0, 1, 2}));
  EXPECT_EQ(tested["m/84'/1'/"], (std::set<int>{0, 1, 2}));
  // One account of BIP44 and three of each paid layout are 7 accounts, or 140 queries with no
  // repeats.
  EXPECT_EQ(asked.size(), 20u * 7);
}

TEST_F(DiscoveryServerTest, ClosingTheTaskCancelsQueriesTheServerNeverAnswers) {
  start_server();
  Network& n = start_network();
  // Only history requests go unanswered; other methods are not named here.
  server->control("misbehave", {{"mode", "no_reply"}, {"method", "blockchain.scripthash.get_history"}});
  AccountXpubs xpubs(random_bip39_phrase(), "");
  // started only grows while running also falls, so the pair tells queries that were cancelled
  // from queries that did not begin. Both are declared before the task because its coroutines
  // refer to them.
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  ScripthashHistory counted = [&](std::string sh) -> asio::awaitable<json> {
    struct Running {
      std::atomic<int>& n;
      explicit Running(std::atomic<int>& c) : n(c) { ++n; }
      ~Running() { --n; }
    } guard(running);
    ++started;
    co_return co_await n.get_history_for_scripthash(sh);
  };
  {
    AccountDiscoveryTask task(*env->loop, bip39_wallet_formats(), counted, xpubs.getter());
    // Again three layouts of 20 addresses, now waiting for a server and not for a timer.
    ASSERT_TRUE(wait_until([&] { return started == 60; }, 30s));
    EXPECT_FALSE(task.ready());
  }
  EXPECT_EQ(running, 0);
  // Still 60 after the task has closed: the cancellation did not lead to a retry or to the next
  // account.
  EXPECT_EQ(started, 60);

  // The network serves the next query as usual.
  server->control("clear");
  // A fresh random phrase has an address nobody has paid, so the expected answer is an empty list.
  // That it arrives at all shows the cancelled requests did not block the connection.
  const auto sh = receiving_scripthashes(random_bip39_phrase(), "", "m/84'/1'/0'", "p2wpkh", 1)[0];
  EXPECT_EQ(env->run(n.get_history_for_scripthash(sh), 60s), json::array());
}

}  // namespace
}  // namespace vantorel
