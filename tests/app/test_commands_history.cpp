// Coins, server queries, fee rates, history, watching and payment requests:
// the commands run in-process over in-memory wallets, and through the real
// daemon against the test wallet server over a regtest node, where each
// figure is checked against the node's own view.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/daemon_rpc.h"
#include "core/decimal.h"
#include "core/fee_policy.h"
#include "core/simple_config.h"
#include "network/synchronizer.h"
#include "network/verifier.h"
#include "tests/support/http_test_server.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/program_runner.h"
#include "tests/support/regtest_home.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/contacts.h"
#include "wallet/invoices.h"
#include "wallet/wallet.h"

namespace fs = std::filesystem;

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::LitecoindNode;
using test::NodePayer;
using test::WalletServer;
using test_support::Outcome;
using test_support::RegtestHome;
using test_support::run_program;
using test_support::Stdin;
using test_support::TempDir;

// Runs the coroutine on the calling thread: co_spawn queues it, io.run() works until nothing is
// left, and future.get() returns the result or rethrows the command's exception.
json run_now(boost::asio::awaitable<json> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Runs commands in-process with one deterministic wallet and no daemon. The config is declared
// before the runner and the wallet, which both refer to it, and so it is destroyed after them.
class HistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override { init_command_table(); }

  // The wallet object is attached to each call, so the commands need no path and no daemon to find
  // it.
  json call(const std::string& name, json values = json::object()) {
    return run_now(runner_.call(name, CommandArgs{.values = std::move(values), .wallet = wallet_}));
  }
  // Gives the text of the error a command raises, so that tests can compare the exact wording a
  // user would see.
  std::string error_of(const std::string& name, json values = json::object()) {
    return test_support::error_text([&] { call(name, std::move(values)); });
  }

  test_support::WalletTestConfig env_;
  // Only a config is supplied. Commands flagged "n", such as getfeerate, can still be called here.
  Commands runner_{{.config = &env_.config()}};
  // Built from fixed bytes, so the wallet derives the same addresses in each run.
  std::shared_ptr<Abstract_Wallet> wallet_ =
      test_support::make_standard_wallet(Bytes(32, 9), "p2wpkh", env_.config());
};

// A fixed invoice clock for the duration of a test.
class ClockScope {
 public:
  // The installed function keeps its own shared pointer to the time, so it stays valid
  // independently of this object, and advance() is seen through the same integer.
  explicit ClockScope(std::int64_t start) : now_(std::make_shared<std::int64_t>(start)) {
    auto shared = now_;
    set_invoice_clock([shared] { return *shared; });
  }
  // Clears the override instead of putting back an earlier one, so two scopes must not be nested.
  ~ClockScope() { set_invoice_clock(nullptr); }
  void advance(std::int64_t seconds) { *now_ += seconds; }

 private:
  std::shared_ptr<std::int64_t> now_;
};

// The process's time zone for the duration of a test.
class TimeZoneScope {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned. TZ belongs to the whole process, and tzset makes the C library read it again.
  explicit TimeZoneScope(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // If TZ was unset before, it is unset again, since an empty TZ means something different from a
  // missing one.
  ~TimeZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The timestamp of a wall-clock minute in the process's current zone, so a TimeZoneScope must be
// in place before the call.
std::int64_t local_time(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  // struct tm counts years from 1900 and months from 0: December 2020 becomes 120 and 11.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // A negative value lets mktime work out for itself whether daylight saving time applies.
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t));
}

// A set, so the comparison does not depend on the order of the history. A missing "transactions"
// or "txid" throws instead of passing as empty.
std::set<std::string> txids_of(const json& history) {
  std::set<std::string> out;
  for (const auto& item : history.at("transactions")) out.insert(item.at("txid").get<std::string>());
  return out;
}

// ---------------------------------------------------------------------------
// The table

TEST_F(HistoryCommands, TableDeclaresEachCommandWithItsFlagsAndDefaults) {
  struct Row {
    const char* name;
    const char* flags;
    std::vector<std::string> params;
    json defaults;  // option -> default
  };
  const json none = nullptr;
  // One row for each command: name, flags (n network, w wallet, p password), positional
  // parameters, and options with their defaults. A changed default is a change for callers, so it
  // fails here.
  const std::vector<Row> rows = {
      {"listunspent", "w", {}, {{"wallet", none}}},
      {"getaddresshistory", "n", {"address"}, json::object()},
      {"getaddressunspent", "n", {"address"}, json::object()},
      {"getaddressbalance", "n", {"address"}, json::object()},
      {"getmerkle", "n", {"txid", "height"}, json::object()},
      {"getservers", "n", {}, json::object()},
      {"is_synchronized", "wn", {}, {{"wallet", none}}},
      {"getfeerate", "n", {}, {{"fee_method", none}, {"fee_level", none}}},
      {"onchain_history",
       "w",
       {},
       {{"year", none}, {"show_addresses", false}, {"show_fiat", false}, {"wallet", none}}},
      {"lightning_history", "w", {}, {{"show_fiat", false}, {"wallet", none}}},
      {"notify", "n", {"address", "URL"}, json::object()},
      {"getrequest", "w", {"key"}, {{"wallet", none}}},
      {"list_requests", "w", {}, {{"pending", false}, {"expired", false}, {"paid", false}, {"wallet", none}}},
      {"add_request", "w", {"amount"}, {{"memo", ""}, {"expiration", 3600}, {"force", false}, {"wallet", none}}},
      {"add_lightning_request", "wn", {"amount"}, {{"memo", ""}, {"expiration", 3600}, {"wallet", none}}},
      {"signrequest", "wp", {"address"}, {{"password", none}, {"wallet", none}}},
      {"rmrequest", "w", {"address"}, {{"wallet", none}}},
      {"clear_requests", "w", {}, {{"wallet", none}}},
      {"clear_invoices", "w", {}, {{"wallet", none}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Command* c = find_command(row.name);
    ASSERT_NE(c, nullptr);
    const std::string flags = row.flags;
    // Checked in both directions: a letter that is absent from the row means the requirement must
    // be false.
    EXPECT_EQ(c->requires_network, flags.find('n') != std::string::npos);
    EXPECT_EQ(c->requires_wallet, flags.find('w') != std::string::npos);
    EXPECT_EQ(c->requires_password, flags.find('p') != std::string::npos);
    EXPECT_EQ(c->params, row.params);
    json defaults = json::object();
    // Options and defaults are parallel lists. Joining them into an object compares each name with
    // its value and ignores the order of declaration.
    for (std::size_t i = 0; i < c->options.size(); ++i) defaults[c->options[i]] = c->defaults[i];
    EXPECT_EQ(defaults, row.defaults);
    ASSERT_TRUE(c->help.has_value());
    EXPECT_FALSE(c->help->empty());
  }
}

// ---------------------------------------------------------------------------
// Fee rates

TEST_F(HistoryCommands, GetFeeRateFollowsMethodAndLevel) {
  SimpleConfig& config = env_.config();
  // Each estimate pairs a target in blocks with a rate per kilobyte. The targets 25, 10, 5 and 2
  // are the first four positions of the "eta" scale; a fifth, the next block, is derived from the
  // 2-block rate.
  config.update_fee_estimates(25, 5000);
  config.update_fee_estimates(10, 10000);
  config.update_fee_estimates(5, 20000);
  config.update_fee_estimates(2, 40000);
  // Pairs of fee rate and size in vbytes, highest rate first. A depth of 100000 falls inside the
  // first 1500000, hence the rate of 100 below; the whole histogram is 3500000 deep.
  config.set_mempool_fees(FeeHistogram{{100, 1500000}, {50, 2000000}});
  struct Case {
    json method;
    json level;
    json expected;
  };
  const json none = nullptr;
  // A level from 0 to 1 is scaled to the positions of the chosen method. For "eta" these are 0 to
  // 4, so 0.75 is position 3; for "static" they are 0 to 9, so 0.55 gives 4.95 and rounds to 5.
  // The method name is matched without regard to case.
  const std::vector<Case> cases = {
      // The configured choice: static, with the test's fee_per_kb of 10000.
      {none, none, 10000},
      {"static", none, 10000},
      {"static", "0", 10000},
      {"static", "1", 500000},
      {"STATIC", "0.5", 70000},       // position 4.5 rounds half to even: 4
      {"static", "0.55", 100000},     // 4.95 -> 5
      {"eta", none, 20000},           // the fee_level setting, 2: five blocks
      {"ETA", "0", 5000},             // 25 blocks
      {"eta", "1", 60000},            // next block: the 2-block rate and a half
      {"Eta", "0.75", 40000},         // position 3: two blocks
      {"mempool", "0", 1000},         // deeper than the whole histogram: the floor
      {"mempool", "1", 101000},       // 100 kvB from the tip: (100 + 1) * 1000
      {"mempool", json(1), 101000},   // a JSON integer level
      {"eta", json_decimal(Decimal::from_string("0.75")), 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method.dump() + " " + json_dumps(c.level));
    EXPECT_EQ(call("getfeerate", {{"fee_method", c.method}, {"fee_level", c.level}}), c.expected);
  }

  struct Refused {
    json method;
    json level;
    std::string error;
  };
  // A level may be text, an integer or an exact decimal, but it must be a number within the range.
  // "NaN" and a boolean are refused as well. The message quotes text and shows other values bare,
  // as in '1.5' against 2.
  const std::vector<Refused> refused = {
      {"fast", none, "Invalid fee estimation method: fast"},
      {"", none, "Invalid fee estimation method: "},
      {"static", "1.5", "fee_level must be a number between 0 and 1 instead of '1.5'"},
      {"eta", "-0.1", "fee_level must be a number between 0 and 1 instead of '-0.1'"},
      {"eta", "NaN", "fee_level must be a number between 0 and 1 instead of 'NaN'"},
      {"eta", "half", "fee_level must be a number between 0 and 1 instead of 'half'"},
      {"eta", json(true), "fee_level must be a number between 0 and 1 instead of True"},
      {"eta", json(2), "fee_level must be a number between 0 and 1 instead of 2"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.method.dump() + " " + json_dumps(r.level));
    EXPECT_EQ(error_of("getfeerate", {{"fee_method", r.method}, {"fee_level", r.level}}), r.error);
  }
}

// With no estimates and no histogram the answer is null, not an error and not a made-up rate.
TEST_F(HistoryCommands, GetFeeRateWithoutEstimatesHasNoValue) {
  EXPECT_EQ(call("getfeerate", {{"fee_method", "eta"}}), json(nullptr));
  EXPECT_EQ(call("getfeerate", {{"fee_method", "mempool"}, {"fee_level", "0.5"}}), json(nullptr));
}

// ---------------------------------------------------------------------------
// Requests and invoices

TEST_F(HistoryCommands, RequestsAreMadeListedFilteredAndRemoved) {
  // All expiry in this test is measured on this clock, which moves only through advance().
  ClockScope clock(1700000000);
  const std::vector<std::string> receiving = wallet_->get_receiving_addresses();
  ASSERT_GE(receiving.size(), 3u);

  // 0.01 coin is 1000000 base units. No expiration is given, so the default of 3600 seconds shows
  // in the result.
  const json paid = call("add_request", {{"amount", "0.01"}, {"memo", "coffee"}});
  EXPECT_EQ(paid.at("address"), receiving[0]);
  EXPECT_EQ(paid.at("amount_sat"), 1000000);
  EXPECT_EQ(paid.at("amount_LTC"), "0.01");
  EXPECT_EQ(paid.at("message"), "coffee");
  EXPECT_EQ(paid.at("expiration"), 3600);
  EXPECT_EQ(paid.at("status"), PR_UNPAID);
  // Each request is made one second after the one before, so their creation times differ and the
  // listing below has a definite order.
  clock.advance(1);
  // The expiration is given as text here, as the command line would pass it, and must be read as
  // an integer.
  const json expiring = call("add_request", {{"amount", "2"}, {"expiration", "600"}});
  EXPECT_EQ(expiring.at("address"), receiving[1]);
  clock.advance(1);
  // An expiration of 0 means that the request does not run out; it is still pending when the clock
  // has moved past the others.
  const json forever = call("add_request", {{"amount", "0.5"}, {"expiration", 0}});
  EXPECT_EQ(forever.at("address"), receiving[2]);
  EXPECT_EQ(forever.at("expiration"), 0);
  clock.advance(1);
  const json in_mempool = call("add_request", {{"amount", "0.2"}, {"expiration", 0}});
  EXPECT_EQ(in_mempool.at("address"), receiving[3]);

  // The first request is paid by a transaction proved by its Merkle branch;
  // the fourth by one still in the mempool, which can be double-spent and
  // leaves it pending; the second runs out.
  const int height = wallet_->get_local_height();
  // With the chain six blocks higher and the payment mined in the first of them, the payment has
  // six confirmations.
  test_support::set_local_height(*wallet_, height + 6);
  TxMinedInfo proved;
  proved.height = height + 1;
  proved.timestamp = 1700000000;
  proved.txpos = 1;
  proved.header_hash = std::string(64, 'b');
  // The input spends a made-up outpoint; what matters is the output, which pays exactly the
  // requested 1000000 units to the first request's address.
  test_support::deliver_mined_tx(
      *wallet_, test_support::make_test_tx({std::string(64, 'a') + ":0"}, {{receiving[0], 1000000}}), proved);
  // Delivered with height 0, which marks it as unconfirmed. It pays the full 0.2 coin, so only the
  // missing confirmation separates it from a paid request.
  test_support::deliver_tx(*wallet_,
                           test_support::make_test_tx({std::string(64, 'c') + ":0"}, {{receiving[3], 20000000}}), 0);
  // The clock now stands at 1700000604. The second request was made at 1700000001 for 600 seconds,
  // so it ended at 1700000601.
  clock.advance(601);

  // Keeps the order of the listing, so the filters below check order as well as membership.
  auto addresses = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.at("address").get<std::string>());
    return out;
  };
  struct Filter {
    json options;
    std::vector<std::string> expected;
  };
  // A request paid only in the mempool belongs to "pending", not to "paid". When several flags are
  // set, pending goes before expired, and expired before paid.
  const std::vector<Filter> filters = {
      {json::object(), {receiving[0], receiving[1], receiving[2], receiving[3]}},
      {{{"pending", true}}, {receiving[2], receiving[3]}},
      {{{"expired", true}}, {receiving[1]}},
      {{{"paid", true}}, {receiving[0]}},
      // The first flag set wins.
      {{{"paid", true}, {"pending", true}}, {receiving[2], receiving[3]}},
      {{{"expired", true}, {"paid", true}}, {receiving[1]}},
  };
  for (const auto& f : filters) {
    SCOPED_TRACE(f.options.dump());
    EXPECT_EQ(addresses(call("list_requests", f.options)), f.expected);
  }

  EXPECT_EQ(call("getrequest", {{"key", receiving[0]}}).at("status"), PR_PAID);
  EXPECT_EQ(call("getrequest", {{"key", receiving[1]}}).at("status"), PR_EXPIRED);
  // Listed as pending, yet its own status is PR_UNCONFIRMED: the payment has been seen but has no
  // confirmations.
  const json unconfirmed = call("getrequest", {{"key", receiving[3]}});
  EXPECT_EQ(unconfirmed.at("status"), PR_UNCONFIRMED);
  EXPECT_EQ(unconfirmed.at("status_str"), "Unconfirmed");
  EXPECT_EQ(unconfirmed.at("confirmations"), 0);
  // This address belongs to the wallet, but no request was made for it.
  EXPECT_EQ(error_of("getrequest", {{"key", receiving[5]}}), "Request not found");

  // The result says whether something was removed, so a repeated removal gives false and not an
  // error.
  EXPECT_EQ(call("rmrequest", {{"address", receiving[2]}}), true);
  EXPECT_EQ(call("rmrequest", {{"address", receiving[2]}}), false);
  EXPECT_EQ(error_of("getrequest", {{"key", receiving[2]}}), "Request not found");
  EXPECT_EQ(call("clear_requests"), true);
  EXPECT_EQ(call("list_requests"), json::array());
}

TEST_F(HistoryCommands, AddRequestWithEveryAddressUsedNeedsForce) {
  ClockScope clock(1700000000);
  const std::vector<std::string> receiving = wallet_->get_receiving_addresses();
  // Each request holds its address until it expires.
  for (std::size_t i = 0; i < receiving.size(); ++i) {
    // The addresses are handed out in order, and one with a live request is skipped.
    const json r = call("add_request", {{"amount", "0.001"}});
    ASSERT_TRUE(r.is_object()) << i;
    EXPECT_EQ(r.at("address"), receiving[i]);
  }
  // Running out of addresses is reported as false, not as an error, and no request is made.
  EXPECT_EQ(call("add_request", {{"amount", "0.001"}}), false);
  const json forced = call("add_request", {{"amount", "0.001"}, {"force", true}});
  ASSERT_TRUE(forced.is_object());
  const std::string fresh = forced.at("address").get<std::string>();
  // The list was read before the forced call, so an address that is missing from it was newly
  // created; is_mine then confirms that it belongs to this wallet.
  EXPECT_EQ(std::count(receiving.begin(), receiving.end(), fresh), 0);
  EXPECT_TRUE(wallet_->is_mine(fresh));
  // One request for each original address plus the forced one; the refused call added nothing.
  EXPECT_EQ(call("list_requests").size(), receiving.size() + 1);
  // Once a request has expired, its address is free again.
  EXPECT_EQ(call("add_request", {{"amount", "0.001"}}), false);
  // One second more than the default of 3600. The clock stood still while the requests were made,
  // so they all expire together and the first address comes up again.
  clock.advance(3601);
  EXPECT_EQ(call("add_request", {{"amount", "0.001"}}).at("address"), receiving[0]);
}

TEST_F(HistoryCommands, AddRequestRefusesAmountsAndExpiriesThatMeanNothing) {
  // "!" gets through the conversion to base units unchanged, so add_request has to refuse it
  // itself. Text is quoted in the message, while the integer -5 is not.
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"amount", "!"}}, "amount must be a non-negative number of coins instead of '!'"},
      {{{"amount", "-1"}}, "amount must be a non-negative number of coins instead of '-1'"},
      {{{"amount", "1"}, {"expiration", -5}}, "expiration must not be negative: -5"},
      {{{"amount", "1"}, {"expiration", "soon"}}, "expiration must be an integer instead of 'soon'"},
  };
  for (const auto& [values, error] : refused) {
    SCOPED_TRACE(values.dump());
    EXPECT_EQ(error_of("add_request", values), error);
  }
  // A refused request must leave nothing in the wallet.
  EXPECT_EQ(call("list_requests"), json::array());
}

TEST_F(HistoryCommands, SignRequestNeedsAnAliasAndSignsWithItsAddress) {
  const std::string address = wallet_->get_receiving_addresses().at(0);
  ASSERT_TRUE(call("add_request", {{"amount", "0.01"}}).is_object());
  EXPECT_EQ(error_of("signrequest", {{"address", address}}), "No alias in your configuration");
  // An empty alias gives the same error as one that was not set.
  env_.config().set_key("alias", "");
  EXPECT_EQ(error_of("signrequest", {{"address", address}}), "No alias in your configuration");

  // The alias resolves through the contacts to a key of this wallet.
  const std::string alias_address = wallet_->get_receiving_addresses().at(4);
  env_.config().set_key("alias", "shop@example.org");
  wallet_->contacts().set("shop@example.org", ContactEntry{"address", alias_address});
  // The command returns null; its effect is the signed data kept with the request, which is read
  // back from the wallet below.
  EXPECT_EQ(call("signrequest", {{"address", address}}), json(nullptr));
  // The wallet returns the general request type, and the signed data is on the on-chain kind, so
  // the cast has to succeed first.
  const auto request = std::dynamic_pointer_cast<OnchainInvoice>(wallet_->get_request(address));
  ASSERT_TRUE(request);
  ASSERT_TRUE(request->bip70().has_value());
  EXPECT_FALSE(request->bip70()->empty());
}

TEST_F(HistoryCommands, ClearInvoicesEmptiesTheTable) {
  auto invoice = wallet_->create_invoice(
      {PartialTxOutput::from_address_and_value(wallet_->get_receiving_addresses().at(0), 5000)}, "pay me", nullptr,
      json::object());
  // Creating an invoice does not put it in the table; saving does. The count of 1 makes sure that
  // there is something to clear.
  wallet_->save_invoice(invoice);
  ASSERT_EQ(wallet_->get_invoices().size(), 1u);
  EXPECT_EQ(call("clear_invoices"), true);
  EXPECT_TRUE(wallet_->get_invoices().empty());
}

TEST_F(HistoryCommands, LightningWithoutAWorker) {
  // Without Lightning the history is an empty list, with or without fiat values, while making a
  // request is an error.
  EXPECT_EQ(call("lightning_history"), json::array());
  EXPECT_EQ(call("lightning_history", {{"show_fiat", true}}), json::array());
  EXPECT_EQ(error_of("add_lightning_request", {{"amount", "0.01"}}), "Lightning is not available for this wallet.");
}

// ---------------------------------------------------------------------------
// History

class OnchainHistory : public HistoryCommands {
 protected:
  // A confirmed payment of `value` to the first receiving address, mined at
  // `height` with a block time of `timestamp`.
  std::string add_mined_payment(int n, std::int64_t value, int height, std::int64_t timestamp) {
    const std::string address = wallet_->get_receiving_addresses().at(0);
    // The digit completes a made-up 64-character transaction id, 63 letters and one digit. So n
    // must be a single digit, and it must differ between payments or they would spend the same
    // coin.
    const Transaction tx =
        test_support::make_test_tx({std::string(63, 'b') + std::to_string(n) + ":0"}, {{address, value}});
    EXPECT_TRUE(wallet_->add_transaction(tx));
    const std::string txid = tx.txid().value();
    // The wallet is given the address's complete history on each call, so earlier payments have to
    // stay in the list.
    history_.emplace_back(txid, height);
    wallet_->receive_history_callback(address, history_, {});
    // The transaction is added and placed in the history first; this step supplies the block time
    // that the year filter and the fiat rates depend on.
    wallet_->add_verified_tx(txid, TxMinedInfo{height, 1, timestamp, 1, std::string(64, '0')});
    return txid;
  }
  std::vector<std::pair<std::string, int>> history_;
};

TEST_F(OnchainHistory, YearBoundariesAreLocalTime) {
  // Three hours east of Greenwich: 1 January 00:30 local time is still
  // 31 December in UTC.
  TimeZoneScope tz("XYZ-3");
  // In UTC the two payments fall at 20:30 and 21:30 on 31 December 2020. A filter working in UTC
  // would put both in 2020, so the results below hold only for local time.
  const std::string old_year = add_mined_payment(2, 50000000, 100, local_time(2020, 12, 31, 23, 30));
  const std::string new_year = add_mined_payment(1, 150000000, 101, local_time(2021, 1, 1, 0, 30));
  ASSERT_LT(local_time(2021, 1, 1, 0, 30), local_time(2021, 1, 1, 3, 0));

  EXPECT_EQ(txids_of(call("onchain_history")), (std::set<std::string>{new_year, old_year}));
  // The year is accepted as a number and, on the next line, as text, which is how the command line
  // passes it.
  EXPECT_EQ(txids_of(call("onchain_history", {{"year", 2021}})), std::set<std::string>{new_year});
  EXPECT_EQ(txids_of(call("onchain_history", {{"year", "2020"}})), std::set<std::string>{old_year});
  const json none = call("onchain_history", {{"year", 2019}});
  EXPECT_EQ(none.at("transactions"), json::array());
  // With no transactions in the year the summary is an empty object, not one filled with zeros.
  EXPECT_EQ(none.at("summary"), json::object());

  const json y2021 = call("onchain_history", {{"year", 2021}});
  const json& item = y2021.at("transactions").at(0);
  EXPECT_EQ(item.at("bc_value"), "1.5");
  // Inputs and fiat values are left out unless they are asked for.
  EXPECT_FALSE(item.contains("inputs"));
  EXPECT_FALSE(item.contains("fiat_value"));
  const json& summary = y2021.at("summary");
  EXPECT_EQ(summary.at("incoming"), "1.5");
  // The 0.5 coin of the earlier year becomes the opening balance of 2021; with the 1.5 received
  // the year ends at 2.
  EXPECT_EQ(summary.at("start_balance"), "0.5");
  EXPECT_EQ(summary.at("end_balance"), "2.");  // the display form of whole coins

  const json with_addresses = call("onchain_history", {{"year", 2021}, {"show_addresses", true}});
  const json& outputs = with_addresses.at("transactions").at(0).at("outputs");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].at("address"), wallet_->get_receiving_addresses().at(0));
  EXPECT_EQ(outputs[0].at("value"), "1.5");
  EXPECT_EQ(with_addresses.at("transactions").at(0).at("inputs").size(), 1u);

  EXPECT_EQ(error_of("onchain_history", {{"year", "twenty"}}), "year must be an integer instead of 'twenty'");
}

TEST_F(OnchainHistory, FiatValuesComeFromTheRateCache) {
  TimeZoneScope tz("XYZ-3");
  SimpleConfig& config = env_.config();
  // These settings turn on exchange rates and their history and choose the exchange and currency;
  // the cache file below is named after those two.
  config.set_key("use_exchange_rate", true);
  config.set_key("use_exchange", "CoinCap");
  config.set_key("currency", "USD");
  config.set_key("history_rates", true);
  const fs::path cache = fs::path(config.path()) / "cache";
  fs::create_directories(cache);
  // The rates by date are written before the command reads them. The unnamed stream is closed at
  // the end of this statement, so the file is complete by then.
  std::ofstream(cache / "CoinCap_USD") << R"({"2020-12-31": "120.5", "2021-01-01": "130"})";

  const std::string old_year = add_mined_payment(2, 50000000, 100, local_time(2020, 12, 31, 23, 30));
  const std::string new_year = add_mined_payment(1, 150000000, 101, local_time(2021, 1, 1, 0, 30));

  // Without show_fiat the settings alone add nothing.
  const json plain = call("onchain_history");
  EXPECT_FALSE(plain.at("transactions").at(0).contains("fiat_value"));

  const json history = call("onchain_history", {{"show_fiat", true}});
  // Keyed by transaction id, so the checks do not depend on the order of the history.
  std::map<std::string, json> by_txid;
  for (const auto& item : history.at("transactions")) by_txid[item.at("txid").get<std::string>()] = item;
  ASSERT_EQ(by_txid.size(), 2u);
  // The rate of each transaction's local date.
  EXPECT_EQ(by_txid[new_year].at("fiat_value"), "195.00");
  EXPECT_EQ(by_txid[new_year].at("fiat_rate"), "130.00");
  // 0.5 coin at 120.5 is 60.25, and 1.5 coins at 130 are 195.00. Had the UTC date been used, the
  // second payment would have taken the rate of 31 December and come to 180.75.
  EXPECT_EQ(by_txid[old_year].at("fiat_value"), "60.25");
  EXPECT_EQ(by_txid[old_year].at("fiat_currency"), "USD");
  EXPECT_EQ(history.at("summary").at("fiat_currency"), "USD");
  // The sum of both payments: 195.00 + 60.25.
  EXPECT_EQ(history.at("summary").at("fiat_incoming"), "255.25");
}

// ---------------------------------------------------------------------------
// Through the daemon, against the node

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  // Tries the condition every 100 ms until it holds or the limit is reached, and reports which of
  // the two happened.
  return test_support::wait_until(pred, limit, 100ms);
}


// Base units of an amount the node reports in coins.
std::int64_t sats_of(const json& coins) {
  // Text, exact decimals and integers are exact; a binary float goes
  // through its shortest text.
  const json s = satoshis(coins.is_number_float() ? json(json_dumps(coins)) : coins);
  return s.get<std::int64_t>();
}

// Runs the real program against a wallet server on a regtest node. The node is shared by the whole
// test program, while the server and the home directory are new for each test. On failure the logs
// of both processes are printed.
class HistoryDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but TearDown still runs, with server_ left null.
    if (!WalletServer::available()) GTEST_SKIP() << WalletServer::kMissingMessage;
    node_ = &LitecoindNode::shared();
    // Created here and not as a plain member, because it needs the node, which is known only at
    // this point.
    payer_.emplace(*node_);
    // Other tests of the program may have mined already, to their own wallets.
    if (node_->rpc("getblockcount").get<int>() < 101 || node_->rpc("listunspent", json::array(), "payer").empty())
      node_->generate_to_address(101, payer_->miner());
    // The node is shared, so its mempool is emptied before the server starts to index it.
    payer_->clear_mempool();
    server_ = std::make_unique<WalletServer>(*node_);
    server_->start();
  }
  void TearDown() override {
    if (!HasFailure()) return;
    if (server_) std::cerr << "--- wallet server output ---\n" << server_->log_tail() << "\n";
    std::cerr << "--- daemon log ---\n" << home_.log_text().substr(0, 20000) << "\n";
  }

  // The node's unspent outputs of some addresses: "txid:n" -> base units.
  std::map<std::string, std::int64_t> node_utxos(const std::vector<std::string>& addresses) {
    // scantxoutset takes output descriptors, and addr(...) selects outputs by address. It looks at
    // the confirmed set, so payments must be mined before they show up here.
    json descriptors = json::array();
    for (const auto& a : addresses) descriptors.push_back("addr(" + a + ")");
    const json scan = node_->rpc("scantxoutset", json::array({"start", descriptors}));
    std::map<std::string, std::int64_t> out;
    for (const auto& u : scan.at("unspents"))
      out[u.at("txid").get<std::string>() + ":" + std::to_string(u.at("vout").get<int>())] = sats_of(u.at("amount"));
    return out;
  }

  // Not owned: the node outlives the test. The members below are destroyed in reverse order, so
  // the home goes before the server.
  LitecoindNode* node_ = nullptr;
  std::optional<NodePayer> payer_;
  std::unique_ptr<WalletServer> server_;
  RegtestHome home_;
};

TEST_F(HistoryDaemon, QueriesCoinsHistoryAndWatchingMatchTheNode) {
  // Set before the daemon starts, so that its log exists for TearDown to print.
  ASSERT_EQ(home_.run({"--offline", "setconfig", "log_to_file", "true"}).status, 0);
  const std::string path = home_.wallet_path("history_wallet");
  ASSERT_EQ(home_.run({"--offline", "create", "-w", path}).status, 0);
  const json receiving = home_.run_decoded({"--offline", "listaddresses", "--receiving", "-w", path});
  ASSERT_TRUE(receiving.is_array() && receiving.size() >= 2) << receiving.dump();
  const std::string a0 = receiving[0].get<std::string>();
  const std::string a1 = receiving[1].get<std::string>();

  // Two payments to separate addresses, mined together in the next block, so one height applies to
  // both.
  const std::string tx0 = payer_->pay(a0, "1.5");
  const std::string tx1 = payer_->pay(a1, "0.3");
  node_->generate_to_address(1, payer_->miner());
  const int paid_height = payer_->height();
  // The server has to have indexed the block before the daemon asks it, or the first answers could
  // lack the payments.
  server_->wait_synced();

  // With one server only, each answer of the daemon comes from this test's own server.
  const pid_t pid = home_.start_daemon({"--server", server_->server_string('t'), "--oneserver"});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(home_.run({"load_wallet", "-w", path}).out, "true\n");
  // Loading the wallet does not wait for its history, so the command is repeated until the wallet
  // reports that it is in step with the server.
  ASSERT_TRUE(eventually([&] { return home_.run({"is_synchronized", "-w", path}).out == "true\n"; }, 60s));

  // Walletless queries: the node's view of its own payment.
  const json history = home_.run_decoded({"getaddresshistory", a0});
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0].at("tx_hash"), tx0);
  EXPECT_EQ(history[0].at("height"), paid_height);

  // Only the first address is scanned, since the queries here are about a0 alone; both addresses
  // are scanned for the wallet's coins further down.
  const auto node_coins = node_utxos({a0});
  ASSERT_EQ(node_coins.size(), 1u);
  const json unspent = home_.run_decoded({"getaddressunspent", a0});
  ASSERT_EQ(unspent.size(), 1u) << unspent.dump();
  const std::string outpoint =
      unspent[0].at("tx_hash").get<std::string>() + ":" + std::to_string(unspent[0].at("tx_pos").get<int>());
  ASSERT_TRUE(node_coins.count(outpoint)) << outpoint;
  EXPECT_EQ(unspent[0].at("value"), node_coins.at(outpoint));
  EXPECT_EQ(unspent[0].at("height"), paid_height);

  // The amounts are text in coins, and with nothing in the mempool the unconfirmed part is "0".
  EXPECT_EQ(home_.run_decoded({"getaddressbalance", a0}),
            (json{{"confirmed", commands::format_satoshis(node_coins.at(outpoint))}, {"unconfirmed", "0"}}));

  const json merkle = home_.run_decoded({"getmerkle", tx0, std::to_string(paid_height)});
  const json block = node_->rpc("getblock", json::array({node_->rpc("getblockhash", json::array({paid_height}))}));
  const json& block_txids = block.at("tx");
  const auto at = std::find(block_txids.begin(), block_txids.end(), json(tx0));
  ASSERT_NE(at, block_txids.end());
  EXPECT_EQ(merkle.at("block_height"), paid_height);
  EXPECT_EQ(merkle.at("pos"), at - block_txids.begin());
  // Folding the branch from tx0 at the reported position must give the block's own Merkle root,
  // which checks the hashes, their order and the position together.
  EXPECT_EQ(hash_merkle_root(merkle.at("merkle"), tx0, merkle.at("pos")), block.at("merkleroot").get<std::string>());

  EXPECT_TRUE(home_.run_decoded({"getservers"}).is_object());
  const Outcome bad = home_.run({"getaddressbalance", "not-an-address"});
  // The message is searched for in both output streams, so the test does not depend on which one
  // carries it.
  EXPECT_NE((bad.out + bad.err).find("invalid address: not-an-address"), std::string::npos) << bad.out << bad.err;

  // The wallet's coins and balance are the node's.
  const auto wallet_coins = node_utxos({a0, a1});
  std::map<std::string, std::int64_t> listed;
  for (const auto& coin : home_.run_decoded({"listunspent", "-w", path})) {
    const std::string op =
        coin.at("prevout_hash").get<std::string>() + ":" + std::to_string(coin.at("prevout_n").get<int>());
    // listunspent gives coins and the node's map holds base units, so the value is converted
    // before the two are compared.
    listed[op] = sats_of(coin.at("value"));
    EXPECT_FALSE(coin.contains("value_sats"));
    EXPECT_EQ(coin.at("height"), paid_height);
  }
  // Comparing the whole maps catches a missing coin, an extra coin and a wrong value alike.
  EXPECT_EQ(listed, wallet_coins);
  std::int64_t total = 0;
  for (const auto& [op, v] : wallet_coins) total += v;
  // The object must hold "confirmed" alone: with nothing pending, no other part is listed.
  EXPECT_EQ(home_.run_decoded({"getbalance", "-w", path}), (json{{"confirmed", commands::format_satoshis(total)}}));

  // History through the daemon: both payments, in this year and not in 2020.
  EXPECT_EQ(txids_of(home_.run_decoded({"onchain_history", "-w", path})), (std::set<std::string>{tx0, tx1}));
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The year is taken from local time, as the command does, and tm_year counts from 1900.
  EXPECT_EQ(txids_of(home_.run_decoded({"onchain_history", "--year", std::to_string(local.tm_year + 1900), "-w", path})),
            (std::set<std::string>{tx0, tx1}));
  EXPECT_TRUE(home_.run_decoded({"onchain_history", "--year", "2020", "-w", path}).at("transactions").empty());

  // Fee rates on regtest: always the one fixed rate, once the arguments
  // are valid.
  for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
           {}, {"--fee_method", "static"}, {"--fee_method", "ETA", "--fee_level", "0.3"},
           {"--fee_method", "mempool", "--fee_level", "1"}}) {
    std::vector<std::string> args{"getfeerate"};
    args.insert(args.end(), options.begin(), options.end());
    EXPECT_EQ(home_.run(args).out, std::to_string(FEERATE_REGTEST_HARDCODED) + "\n");
  }
  const Outcome unknown = home_.run({"getfeerate", "--fee_method", "fast"});
  EXPECT_NE((unknown.out + unknown.err).find("Invalid fee estimation method: fast"), std::string::npos);
  // The fixed regtest rate does not bypass the checks: a level out of range is still refused.
  const Outcome too_high = home_.run({"getfeerate", "--fee_level", "1.5"});
  EXPECT_NE((too_high.out + too_high.err).find("fee_level must be a number between 0 and 1"), std::string::npos);

  // Watching: each new status of a watched address is posted to its URL,
  // until it is dropped.
  std::mutex mu;
  // Written by the server's handler and read by the test, so it is used under the lock. It is
  // declared before the server and so outlives it.
  std::vector<json> posts;
  test::HttpTestServer sink([&](const test::TestHttpRequest& request) {
    std::lock_guard lock(mu);
    json body = json_decode(request.body);
    // The request path is stored with the body, so a post can be traced to the URL it was sent to.
    body["_target"] = request.target;
    posts.push_back(body);
    return test::TestHttpResponse{200, {}, "ok"};
  });
  // Returns a copy made under the lock, so a caller can walk through it while new posts arrive.
  auto received = [&] {
    std::lock_guard lock(mu);
    return posts;
  };
  // The expected status is computed from a history with this single transaction, so the helper
  // fits an address that has received exactly one payment.
  auto posted = [&](const std::string& address, const std::string& txid) {
    for (const auto& p : received()) {
      // The node may pay from its own unconfirmed change: height -1.
      if (p.value("address", "") == address && (p.at("status") == *history_status({{txid, 0}}) ||
                                                p.at("status") == *history_status({{txid, -1}})))
        return true;
    }
    return false;
  };
  // Both addresses belong to the node's wallet and not to the daemon's: watching needs no wallet
  // that owns the address.
  const std::string watched = node_->get_new_address("bech32", "payer");
  const std::string barrier = node_->get_new_address("bech32", "payer");
  EXPECT_EQ(home_.run({"notify", watched, sink.url("/watched")}).out, "true\n");
  // Left unmined, so the status comes from the mempool.
  const std::string watched_tx = payer_->pay(watched, "0.01");
  server_->wait_synced();
  EXPECT_TRUE(eventually([&] { return posted(watched, watched_tx); }, 30s));
  EXPECT_EQ(received().at(0).at("_target"), "/watched");

  EXPECT_EQ(home_.run({"notify", watched, ""}).out, "true\n");
  // Posts up to here may still concern the watched address; only later ones are checked.
  const std::size_t before = received().size();
  payer_->pay(watched, "0.01");
  EXPECT_EQ(home_.run({"notify", barrier, sink.url("/barrier")}).out, "true\n");
  // That nothing was posted cannot be waited for directly. This payment is made after the one to
  // the dropped address, so once it has been posted, the earlier change has had its chance to show
  // up.
  const std::string barrier_tx = payer_->pay(barrier, "0.01");
  server_->wait_synced();
  EXPECT_TRUE(eventually([&] { return posted(barrier, barrier_tx); }, 30s));
  const auto after = received();
  // Starts at the count taken after the watch ended, so the first post for this address does not
  // fail the check.
  for (std::size_t i = before; i < after.size(); ++i) EXPECT_NE(after[i].value("address", ""), watched);
  const Outcome foreign = home_.run({"notify", "not-an-address", sink.url("/x")});
  EXPECT_NE((foreign.out + foreign.err).find("invalid bitcoin address not-an-address"), std::string::npos);

  // Confirms the payments that are still waiting, so they do not stay in the mempool of the shared
  // node.
  node_->generate_to_address(1, payer_->miner());
  ASSERT_EQ(home_.run({"stop"}).status, 0);
  // The stop command can return before the process has ended, so its exit is polled for.
  EXPECT_TRUE(eventually([&] { return !test_support::process_alive(pid); }, 15s));
}

}  // namespace
}  // namespace vantorel
