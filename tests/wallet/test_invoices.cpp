// Invoices and payment requests: the records and their stored forms,
// status texts and expiry, paid detection from the wallet's own history,
// ids that never overwrite another invoice, the exported maps with and
// without a pay server, import and export files, the wallet file, the
// receiving-address choice, labels of paying transactions and the
// "request_status" event.
#include <condition_variable>
#include <mutex>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/callback_mgr.h"
#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "tests/network/sync_test_env.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/bip70.h"
#include "wallet/invoices.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel {
namespace {

using test_support::error_text;
using test_support::TempDir;
using test_support::WalletTestConfig;
using namespace std::chrono_literals;

// The moment the tests count from. It is both the time of the fixed clock and the creation time in
// the sample records, so expiry checks can be written as kNow plus some seconds.
constexpr std::int64_t kNow = 1'700'000'000;

// Fixes the invoice clock for the life of the scope.
class ClockScope {
 public:
  // The installed function holds its own share of the time value, not a pointer to this object, so
  // it stays valid however long the function is kept, and set() changes what it returns without
  // installing it again.
  explicit ClockScope(std::int64_t now) : now_(std::make_shared<std::int64_t>(now)) {
    auto shared = now_;
    set_invoice_clock([shared] { return *shared; });
  }
  // This removes the clock and does not bring back an earlier one, so scopes must not nest. The
  // InvoicesTest fixture already owns one, and its tests move that one with set().
  ~ClockScope() { set_invoice_clock(nullptr); }
  ClockScope(const ClockScope&) = delete;
  ClockScope& operator=(const ClockScope&) = delete;
  void set(std::int64_t now) { *now_ = now; }

 private:
  std::shared_ptr<std::int64_t> now_;
};

// The 20-byte hash is the byte n repeated, so different n from 0 to 255 give different addresses,
// while 256 would equal 0 again. The text is encoded for the network selected at the time of the
// call.
std::string foreign_address(int n) { return hash_to_segwit_addr(Bytes(20, static_cast<std::uint8_t>(n)), 0); }

// A transaction from a made-up foreign outpoint (one per salt).
Transaction funding_tx(const std::vector<std::pair<std::string, std::int64_t>>& outs, int salt) {
  // The spent outpoint depends on the salt alone. Two transactions with the same salt would spend
  // the same coin and conflict, so tests that deliver several payments to one wallet count the
  // salt up.
  return test_support::make_test_tx({bh2u(sha256("invoice funding " + std::to_string(salt))) + ":0"}, outs);
}

// Only the height varies. The header hash is a filler of the right length, 64 hex digits.
TxMinedInfo mined(int height) {
  TxMinedInfo info;
  info.height = height;
  info.timestamp = kNow;
  info.txpos = 1;
  info.header_hash = std::string(64, 'b');
  return info;
}

// Delivers a transaction at a height: 0 in the mempool, else mined and
// verified there.
void deliver_at(Abstract_Wallet& wallet, const Transaction& tx, int height) {
  // A positive height goes in together with its block data, so the wallet counts the payment as
  // verified. Calling deliver_tx directly with a positive height gives a payment that is mined but
  // not proved, which the expiry test below uses.
  if (height > 0)
    test_support::deliver_mined_tx(wallet, tx, mined(height));
  else
    test_support::deliver_tx(wallet, tx, height);
}

// The value may be an amount or TxOutputValue::spend_max(), so the same helper serves invoices
// that send everything.
TxOutputs outputs_to(const std::string& address, TxOutputValue value) {
  return {PartialTxOutput::from_address_and_value(address, value)};
}

// Builds a valid stored record and then applies the changes key by key, so a test names just the
// field it is about. The amount 150000 is the sum of the two outputs, 100000 and 50000; the first
// output is given by address, the second by its script in hex.
json onchain_record(const json& changes = json::object()) {
  json r = {{"type", 0},
            {"message", "two coffees"},
            {"amount_sat", 150000},
            {"exp", 3600},
            {"time", kNow},
            {"id", "0123456789"},
            {"outputs", json::array({json::array({0, foreign_address(7), 100000}),
                                     json::array({2, "6a0474657374", 50000})})},
            {"bip70", nullptr},
            {"requestor", nullptr},
            {"height", 100}};
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    // A null is itself a value under test, as in "height null", so leaving a key out needs a
    // marker of its own.
    if (it.value().is_string() && it.value().get<std::string>() == "<drop>")
      r.erase(it.key());
    else
      r[it.key()] = it.value();
  }
  return r;
}

// Keys for Lightning records, 64 hex digits as in a SHA-256 payment hash.
const std::string kHashA = std::string(64, 'a');
const std::string kHashB = std::string(64, 'b');

// The record holds neither a key nor a payment hash; its key is the one it is stored under in the
// map. A null amount_msat means an invoice without an amount.
json lightning_record(std::string invoice, json amount_msat) {
  return json{{"type", 2}, {"invoice", std::move(invoice)}, {"amount_msat", std::move(amount_msat)}};
}

// Each test gets a new wallet from the same seed at local height 110, with the clock fixed at
// kNow. The members are destroyed in reverse order, so the wallet goes before the clock and the
// configuration.
class InvoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The converters are registered for the whole process and some tests below remove them, so
    // they are registered again before each test.
    register_invoice_converters();
    wallet = test_support::make_standard_wallet(Bytes(32, 21), "p2wpkh", env.config());
    test_support::set_local_height(*wallet, 110);
  }

  // Uses at(), so an index past the generated addresses throws instead of reading beyond the list.
  std::string address(int i) const { return wallet->get_receiving_addresses().at(static_cast<std::size_t>(i)); }

  WalletTestConfig env;
  ClockScope clock{kNow};
  std::shared_ptr<Standard_Wallet> wallet;
};

// ---------------------------------------------------------------------------
// Records

TEST(InvoiceRecords, StatusTextsAndColours) {
  struct Case {
    int status;
    const char* text;
    PrColor colour;
  };
  // The last row uses a number that is no known status: it must give the text and colour of
  // "Unknown", not an error.
  const std::vector<Case> cases = {
      {PR_UNPAID, "Unpaid", {0.7, 0.7, 0.7, 1}},     {PR_EXPIRED, "Expired", {0.9, 0.2, 0.2, 1}},
      {PR_UNKNOWN, "Unknown", {0.7, 0.7, 0.7, 1}},   {PR_PAID, "Paid", {0.2, 0.9, 0.2, 1}},
      {PR_INFLIGHT, "In progress", {0.9, 0.6, 0.3, 1}}, {PR_FAILED, "Failed", {0.9, 0.2, 0.2, 1}},
      {PR_ROUTING, "Computing route...", {0.9, 0.6, 0.3, 1}}, {PR_UNCONFIRMED, "Unconfirmed", {0.9, 0.6, 0.3, 1}},
      {99, "Unknown", {0.7, 0.7, 0.7, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(pr_tooltip(c.status), c.text);
    const PrColor got = pr_color(c.status);
    EXPECT_EQ(std::make_tuple(got.red, got.green, got.blue, got.alpha),
              std::make_tuple(c.colour.red, c.colour.green, c.colour.blue, c.colour.alpha));
  }
  const std::vector<std::pair<std::int64_t, std::string>> expiries = {
      {0, "Never"}, {600, "10 minutes"}, {3600, "1 hour"}, {86400, "1 day"}, {604800, "1 week"}};
  EXPECT_EQ(pr_expiration_values(), expiries);
  // The default has to be one of the choices listed above; 86400 is the "1 day" entry.
  EXPECT_EQ(PR_DEFAULT_EXPIRATION_WHEN_CREATING, 86400);
}

// Reading a record and writing it again must give the same text. The "!" stands for an amount of
// "everything" and has to be written back as "!", not as a number.
TEST(InvoiceRecords, OnchainStoredFormRoundTripsWithLegacyOutputs) {
  const json stored = onchain_record({{"amount_sat", "!"}});
  const auto record = Invoice::from_json(stored);
  ASSERT_FALSE(record->is_lightning());
  const auto onchain = std::dynamic_pointer_cast<OnchainInvoice>(record);
  ASSERT_NE(onchain, nullptr);
  EXPECT_EQ(json_encode(onchain->to_json()), json_encode(stored));
  ASSERT_EQ(onchain->outputs().size(), 2u);
  EXPECT_EQ(onchain->get_address(), foreign_address(7));
  // The output stored as a script in hex comes back as those very bytes. It has no part in
  // get_address(), which answers from the first output.
  EXPECT_EQ(bh2u(onchain->outputs()[1]->scriptpubkey), "6a0474657374");
  EXPECT_TRUE(onchain->get_amount_sat().is_max());
  EXPECT_EQ(onchain->key(), "0123456789");
  // Without an amount the amount is 0.
  const auto none = OnchainInvoice::from_stored(onchain_record({{"amount_sat", nullptr}}));
  // amount_sat() keeps a missing amount apart from zero, whereas get_amount_sat() gives 0 for it.
  EXPECT_FALSE(none->amount_sat().has_value());
  EXPECT_EQ(none->get_amount_sat(), TxOutputValue(0));
}

// The address is remembered between calls (the request list asks for it on
// every tick); it must still follow the output's script and the network.
TEST(InvoiceRecords, AddressFollowsTheScriptAndTheNetwork) {
  const auto onchain = OnchainInvoice::from_stored(onchain_record({}));
  // This shares the record's own output, so writing to its script below changes the invoice behind
  // the remembered address.
  const std::shared_ptr<PartialTxOutput> first = onchain->outputs().front();
  EXPECT_EQ(onchain->get_address(), foreign_address(7));
  // The second call with nothing changed may answer from memory and must agree with the first.
  EXPECT_EQ(onchain->get_address(), foreign_address(7));
  const std::string mainnet = foreign_address(9);
  first->scriptpubkey = address_to_script_bytes(mainnet);
  EXPECT_EQ(onchain->get_address(), mainnet);
  {
    // The script stays the same and only the network changes, so the remembered text must not be
    // reused: the same hash is now written with the "rltc1" prefix. After the block the mainnet
    // form has to come back.
    const test_support::NetScope regtest(set_regtest);
    EXPECT_EQ(onchain->get_address(), hash_to_segwit_addr(Bytes(20, 9), 0));
    EXPECT_EQ(onchain->get_address().rfind("rltc1", 0), 0u);
  }
  EXPECT_EQ(onchain->get_address(), mainnet);
  // A script without an address must give an empty text and not the address remembered from
  // before.
  first->scriptpubkey = bfh("6a0474657374");
  EXPECT_EQ(onchain->get_address(), "");
}

// Each case spoils one field of a valid record. Text that looks like a number, a decimal and a
// boolean are all refused instead of being converted, and a missing or null field is not replaced
// by a default.
TEST(InvoiceRecords, NonIntegerFieldsAreRefused) {
  struct Case {
    const char* name;
    json changes;
  };
  // The decimals are made with json_decode, so they have the form they would have when read from a
  // file.
  const std::vector<Case> cases = {
      {"exp as text", {{"exp", "600"}}},
      {"exp as decimal", {{"exp", json_decode("600.5")}}},
      {"exp as boolean", {{"exp", true}}},
      {"time as text", {{"time", "1700000000"}}},
      {"time missing", {{"time", "<drop>"}}},
      {"height as text", {{"height", "100"}}},
      {"height null", {{"height", nullptr}}},
      {"amount as decimal", {{"amount_sat", json_decode("1.5")}}},
      {"output with a bad address", {{"outputs", json::array({json::array({0, "not an address", 1})})}}},
      {"output that is no triple", {{"outputs", json::array({json::array({0, foreign_address(1)})})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(Invoice::from_json(onchain_record(c.changes)), InvoiceError);
  }
  // A record that is no map, an invoice that is no text and a Lightning amount given as text end
  // in the same exception type as the cases above.
  EXPECT_THROW(Invoice::from_json(json::array()), InvoiceError);
  EXPECT_THROW(Invoice::from_json(json{{"type", 2}, {"invoice", 5}}), InvoiceError);
  EXPECT_THROW(Invoice::from_json(lightning_record("lnltc1x", "1000")), InvoiceError);
}

// Loading a stored Lightning record keeps its text as it is, even if that cannot be decoded, while
// making a new one requires decoding and fails. Old records therefore survive, but no unreadable
// one can be added.
TEST(InvoiceRecords, LightningRecordIsKeptAsStoredAndNewOnesAreRefused) {
  const json stored = lightning_record("lnltc25m1pvjluezpp5qqqsyqcyq5rqwzqfqqq", 2500000);
  const auto record = Invoice::from_json(stored);
  ASSERT_TRUE(record->is_lightning());
  const auto ln = std::dynamic_pointer_cast<LNInvoice>(record);
  ASSERT_NE(ln, nullptr);
  EXPECT_EQ(ln->to_json(), stored);
  EXPECT_EQ(ln->get_amount_msat(), 2500000);
  // A satoshi is 1000 millisatoshi, so 2500000 msat gives 2500.
  EXPECT_EQ(ln->get_amount_sat(), Decimal(2500));
  // Nothing was decoded from the text, so message and payment hash are empty and not guessed.
  EXPECT_EQ(ln->message(), "");
  EXPECT_EQ(ln->rhash(), "");
  // The key is known to the map that holds the record and is given to it afterwards. It must not
  // leak into the stored form, which is checked below; it shows up as "rhash" in the debug form
  // only.
  ln->bind_key(kHashA);
  ln->bind_key(kHashB);  // the first key stays
  EXPECT_EQ(ln->key(), kHashA);
  EXPECT_EQ(ln->to_json(), stored);
  EXPECT_EQ(ln->to_debug_json().at("rhash"), kHashA);

  const std::string refused = error_text<InvoiceError>([] { LNInvoice::from_bech32("lnltc1pvjluezpp5qqqsyqcyq5"); });
  EXPECT_NE(refused.find("Cannot decode Lightning invoice"), std::string::npos) << refused;
  EXPECT_THROW(LNInvoice("lnltc1pvjluezpp5qqqsyqcyq5", 1000), InvoiceError);
}

TEST(InvoiceRecords, StatusTextAndExpiryRule) {
  ClockScope clock(kNow);
  const auto onchain = Invoice::from_json(onchain_record({{"exp", 600}, {"time", kNow}}));
  // The text is computed from the clock: created at kNow with 600 seconds to go gives 10 minutes.
  // A paid invoice gets the plain status text, whatever its expiry.
  EXPECT_EQ(onchain->get_status_str(PR_UNPAID), "Expires in 10 minutes");
  EXPECT_EQ(onchain->get_status_str(PR_PAID), "Paid");
  // For an on-chain invoice an expiry of 0 means that it does not expire, so no remaining time is
  // shown. LN_EXPIRY_NEVER reads the same way.
  EXPECT_EQ(Invoice::from_json(onchain_record({{"exp", 0}}))->get_status_str(PR_UNPAID), "Unpaid");
  EXPECT_EQ(Invoice::from_json(onchain_record({{"exp", LN_EXPIRY_NEVER}}))->get_status_str(PR_UNPAID), "Unpaid");

  // An expiry of 2^63 - 1 (a Lightning invoice's "x" may be that large)
  // never passes: time + exp is not computed where it would overflow.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto forever = Invoice::from_json(onchain_record({{"exp", kMax}, {"time", kNow}}));
  EXPECT_EQ(forever->get_status_str(PR_UNPAID), "Unpaid");
  // Here the expiry itself is ordinary but the creation time is near the limit: kMax - 100 + 600
  // would pass the largest value by 500. Such a record must count as not expired.
  const auto late = Invoice::from_json(onchain_record({{"exp", 600}, {"time", kMax - 100}}));

  // An expiry of 0 means the opposite for a Lightning record: unpaid, it has expired at once, as
  // the cases below show.
  const auto ln = Invoice::from_json(lightning_record("lnltc1pvjluezpp5qqqsyqcyq5", nullptr));  // exp 0
  struct Case {
    const char* name;
    // A plain pointer; the records are owned by the variables above, which outlive the loop.
    const Invoice* record;
    int status;
    std::int64_t now;
    int expected;
  };
  // An invoice expires when the time is past creation plus expiry, not at that moment: with 600
  // seconds it is unpaid at kNow + 600 and expired at kNow + 601. The rule touches only the unpaid
  // status; paid, in flight and unknown pass through unchanged.
  const std::vector<Case> cases = {
      {"unpaid at the expiry moment", onchain.get(), PR_UNPAID, kNow + 600, PR_UNPAID},
      {"unpaid one second later", onchain.get(), PR_UNPAID, kNow + 601, PR_EXPIRED},
      {"paid one second later", onchain.get(), PR_PAID, kNow + 601, PR_PAID},
      {"lightning expiry 0 unpaid", ln.get(), PR_UNPAID, kNow, PR_EXPIRED},
      {"lightning expiry 0 paid", ln.get(), PR_PAID, kNow, PR_PAID},
      {"lightning expiry 0 in flight", ln.get(), PR_INFLIGHT, kNow, PR_INFLIGHT},
      {"lightning without worker", ln.get(), PR_UNKNOWN, kNow, PR_UNKNOWN},
      {"expiry 2^63 - 1 now", forever.get(), PR_UNPAID, kNow, PR_UNPAID},
      {"expiry 2^63 - 1 at the end of time", forever.get(), PR_UNPAID, kMax, PR_UNPAID},
      {"expiry 2^63 - 1 before its time", forever.get(), PR_UNPAID, std::numeric_limits<std::int64_t>::min(),
       PR_UNPAID},
      {"created at the end of time", late.get(), PR_UNPAID, kMax, PR_UNPAID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_expired_status(*c.record, c.status, c.now), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Paid detection

struct Payment {
  // One payment becomes one transaction with a single output to the address under test.
  std::int64_t value;
  int height;  // 0: mempool
};

// The last field is the number of transaction ids the wallet should name as paying the invoice.
struct InvoicePaidCase {
  const char* name;
  TxOutputValue amount;
  std::vector<Payment> payments;
  bool paid;
  std::size_t relevant;
};

// Every case runs in a fixture of its own, so payments delivered for one case are not seen by the
// next.
class InvoicePaid : public InvoicesTest, public ::testing::WithParamInterface<InvoicePaidCase> {};

TEST_P(InvoicePaid, FromTheWalletsHistory) {
  const auto& c = GetParam();
  const std::string payee = foreign_address(9);
  auto invoice = wallet->create_invoice(outputs_to(payee, c.amount), "rent", nullptr, nullptr);
  // A new invoice takes the wallet's local height, 110. Payments count from the block after it,
  // and these tests deliver none above 110, so a copy at height 100 is built to leave room for
  // payments on both sides.
  ASSERT_EQ(invoice->height(), 110);
  // The invoice was made at height 100.
  OnchainInvoice::Fields f{invoice->message(), invoice->amount_sat(), invoice->exp(), invoice->time(),
                           invoice->id(), invoice->outputs(), std::nullopt, std::nullopt, 100};
  auto at_100 = std::make_shared<OnchainInvoice>(f);
  int salt = 0;
  // The salt rises with each payment, so that the payments spend different coins and stand side by
  // side in the wallet.
  for (const auto& p : c.payments) deliver_at(*wallet, funding_tx({{payee, p.value}}, ++salt), p.height);
  // The invoice was not saved; the answer is worked out from the transactions the wallet knows,
  // even though the payee's address is not its own.
  const auto [paid, txids] = wallet->is_onchain_invoice_paid(*at_100);
  EXPECT_EQ(paid, c.paid);
  EXPECT_EQ(txids.size(), c.relevant);
  EXPECT_EQ(wallet->get_invoice_status(*at_100), c.paid ? PR_PAID : PR_UNPAID);
}

// Outputs count if they are in the mempool or mined above the invoice's height of 100. In
// "two_payments_together" 3000 at 105 and 2000 in the mempool reach 5000; in
// "old_coin_does_not_help" the 3000 at 100 are left out, so 2000 remain and the invoice is unpaid.
// An unpaid invoice names no transactions, even if part of the amount came in.
INSTANTIATE_TEST_SUITE_P(
    Invoices, InvoicePaid,
    ::testing::Values(InvoicePaidCase{"nothing_received", 5000, {}, false, 0},
                      InvoicePaidCase{"mined_after_the_invoice", 5000, {{5000, 101}}, true, 1},
                      InvoicePaidCase{"mined_at_the_invoice_height", 5000, {{5000, 100}}, false, 0},
                      InvoicePaidCase{"mined_before_the_invoice", 5000, {{5000, 99}}, false, 0},
                      InvoicePaidCase{"in_the_mempool", 5000, {{5000, 0}}, true, 1},
                      InvoicePaidCase{"too_little", 5000, {{4999, 105}}, false, 0},
                      InvoicePaidCase{"two_payments_together", 5000, {{3000, 105}, {2000, 0}}, true, 2},
                      InvoicePaidCase{"old_coin_does_not_help", 5000, {{3000, 100}, {2000, 0}}, false, 0},
                      InvoicePaidCase{"max_paid_by_one_unit", TxOutputValue::spend_max(), {{1, 0}}, true, 1},
                      InvoicePaidCase{"max_unpaid", TxOutputValue::spend_max(), {}, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The amounts are summed for each address and compared address by address. Here a needs 1000 + 500
// = 1500 and b needs 2000, and what one receives does not help the other.
TEST_F(InvoicesTest, InvoiceWithTwoOutputsNeedsBoth) {
  const std::string a = foreign_address(11);
  const std::string b = foreign_address(12);
  TxOutputs outputs = outputs_to(a, 1000);
  outputs.push_back(PartialTxOutput::from_address_and_value(b, 2000));
  outputs.push_back(PartialTxOutput::from_address_and_value(a, 500));  // a needs 1500 in all
  auto invoice = wallet->create_invoice(outputs, "split", nullptr, nullptr);
  EXPECT_EQ(invoice->get_amount_sat(), TxOutputValue(3500));
  deliver_at(*wallet, funding_tx({{a, 1500}}, 1), 0);
  EXPECT_FALSE(wallet->is_onchain_invoice_paid(*invoice).first);
  // One unit short on b, with a already covered: the invoice must stay unpaid until the last unit
  // arrives.
  deliver_at(*wallet, funding_tx({{b, 1999}}, 2), 0);
  EXPECT_FALSE(wallet->is_onchain_invoice_paid(*invoice).first);
  deliver_at(*wallet, funding_tx({{b, 1}}, 3), 0);
  EXPECT_TRUE(wallet->is_onchain_invoice_paid(*invoice).first);
}

// The number of confirmations is given only for a paid request; an unpaid one has none, which is
// not the same as 0.
struct RequestPaidCase {
  const char* name;
  std::int64_t amount;
  std::vector<Payment> payments;  // local height 110, request height 100
  bool paid;
  std::optional<int> confirmations;
};

class RequestPaid : public InvoicesTest, public ::testing::WithParamInterface<RequestPaidCase> {};

TEST_P(RequestPaid, FromTheAddressCoins) {
  const auto& c = GetParam();
  // The request remembers the local height at which it is made, so the height is 100 for that step
  // and goes up to 110 before the payments come in.
  test_support::set_local_height(*wallet, 100);
  auto request = wallet->make_payment_request(address(0), c.amount, "dinner", 0);
  ASSERT_EQ(request->height(), 100);
  test_support::set_local_height(*wallet, 110);
  int salt = 0;
  for (const auto& p : c.payments) deliver_at(*wallet, funding_tx({{address(0), p.value}}, ++salt), p.height);
  const auto [paid, conf] = wallet->get_onchain_request_status(*request);
  EXPECT_EQ(paid, c.paid);
  EXPECT_EQ(conf, c.confirmations);
}

// Coins are added from the most confirmed down until the amount is reached, and the last one added
// gives the confirmations. In "most_confirmations_first" the coin at height 108 is enough by
// itself, giving 110 - 108 + 1 = 3, and the mempool coin is not needed. A request without an
// amount takes one coin of any size, but not none.
INSTANTIATE_TEST_SUITE_P(
    Invoices, RequestPaid,
    ::testing::Values(
        // 2 confirmations (height 109 of 110) and one unconfirmed reach it
        // together: paid with the confirmations of the last one added.
        RequestPaidCase{"confirmed_and_unconfirmed_together", 10000, {{6000, 109}, {4000, 0}}, true, 0},
        RequestPaidCase{"only_the_confirmed_one", 10000, {{6000, 109}}, false, std::nullopt},
        RequestPaidCase{"coin_at_the_request_height", 10000, {{10000, 100}}, false, std::nullopt},
        RequestPaidCase{"coin_below_the_request_height", 10000, {{10000, 90}}, false, std::nullopt},
        RequestPaidCase{"most_confirmations_first", 10000, {{10000, 108}, {10000, 0}}, true, 3},
        RequestPaidCase{"larger_value_first_on_equal_confirmations", 10000, {{4000, 0}, {10000, 0}}, true, 0},
        RequestPaidCase{"no_amount_no_coin", 0, {}, false, std::nullopt},
        RequestPaidCase{"no_amount_any_coin", 0, {{1, 105}}, true, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InvoicesTest, RequestExpiresOnlyWhileUnpaid) {
  auto request = wallet->make_payment_request(address(0), 10000, "later", 600);
  const std::string key = wallet->add_payment_request(request);
  ASSERT_EQ(key, address(0));
  // Storing a request also labels its address with the message.
  EXPECT_EQ(wallet->get_label(address(0)), "later");
  clock.set(kNow + 600);
  // The expiry moment itself still counts as unpaid; one second later the request has expired.
  EXPECT_EQ(wallet->get_request_status(key), PR_UNPAID);
  clock.set(kNow + 601);
  EXPECT_EQ(wallet->get_request_status(key), PR_EXPIRED);
  // A payment in the mempool is not a paid request yet, and it does not
  // expire either.
  const Transaction payment = funding_tx({{address(0), 10000}}, 1);
  // The payment comes after the expiry, and the status leaves "expired" all the same: a request
  // that has received its money is not reported as expired.
  deliver_at(*wallet, payment, 0);
  EXPECT_EQ(wallet->get_request_status(key), PR_UNCONFIRMED);
  EXPECT_EQ(wallet->export_request(*wallet->get_request(key)).at("status_str"), "Unconfirmed");
  // Mined but not proved yet: still unconfirmed.
  test_support::deliver_tx(*wallet, payment, 111);
  EXPECT_EQ(wallet->get_request_status(key), PR_UNCONFIRMED);
  // The chain is moved past the payment's block first; then the same transaction is delivered
  // again with its block data, which is what turns the status to paid.
  test_support::set_local_height(*wallet, 112);
  test_support::deliver_mined_tx(*wallet, payment, mined(111));
  EXPECT_EQ(wallet->get_request_status(key), PR_PAID);
  EXPECT_EQ(wallet->get_request_status("no such request"), PR_UNKNOWN);
}

// Two different refusals: a valid address that belongs to somebody else, and an output whose
// script has no address at all. A text that is no address is refused earlier, when the request is
// made.
TEST_F(InvoicesTest, AddPaymentRequestRefusesForeignAndInvalidAddresses) {
  auto foreign = wallet->make_payment_request(foreign_address(3), 1000, "x", 0);
  EXPECT_EQ(error_text([&] { wallet->add_payment_request(foreign); }), "Address not in wallet.");
  auto bad = Invoice::from_json(onchain_record({{"outputs", json::array({json::array({2, "6a00", 1})})}}));
  EXPECT_EQ(error_text([&] { wallet->add_payment_request(bad); }), "Invalid Litecoin address.");
  EXPECT_EQ(error_text([&] { wallet->make_payment_request("nonsense", 1, "", 0); }), "Invalid Litecoin address.");
  // A refused request must leave nothing in the wallet.
  EXPECT_TRUE(wallet->get_sorted_requests().empty());
}

// ---------------------------------------------------------------------------
// Ids

TEST_F(InvoicesTest, CreateInvoiceTakesTimesFromTheUriAndHashesItsId) {
  const TxOutputs outputs = outputs_to(foreign_address(4), 12345);
  auto plain = wallet->create_invoice(outputs, "m", nullptr, nullptr);
  EXPECT_EQ(plain->time(), kNow);
  EXPECT_EQ(plain->exp(), 0);
  // The id is the first 10 hex digits of a hash. Saving may lengthen it, as the next test shows.
  EXPECT_EQ(plain->id().size(), 10u);
  EXPECT_EQ(plain->get_amount_sat(), TxOutputValue(12345));
  // Equal outputs at the same time give the same id; another time another.
  EXPECT_EQ(wallet->create_invoice(outputs_to(foreign_address(4), 12345), "other", nullptr, nullptr)->id(),
            plain->id());
  // The time and expiry given by a payment URI replace the clock and the default of 0. As the time
  // goes into the hash, the id differs from the plain invoice's.
  auto from_uri = wallet->create_invoice(outputs, "m", nullptr, json{{"time", kNow - 50}, {"exp", 900}});
  EXPECT_EQ(from_uri->time(), kNow - 50);
  EXPECT_EQ(from_uri->exp(), 900);
  EXPECT_NE(from_uri->id(), plain->id());
  // The expiry must be a number here too; text is refused as in a stored record.
  EXPECT_THROW(wallet->create_invoice(outputs, "m", nullptr, json{{"exp", "900"}}), InvoiceError);
  TxOutputs with_max = outputs;
  // A single output that takes everything makes the whole amount "max", whatever the other outputs
  // add up to.
  with_max.push_back(PartialTxOutput::from_address_and_value(foreign_address(5), TxOutputValue::spend_max()));
  EXPECT_TRUE(wallet->create_invoice(with_max, "all", nullptr, nullptr)->get_amount_sat().is_max());
}

// Invoices with equal outputs and time start with the same id, because the message is not part of
// the hash. Saving settles the clash: it writes a longer id into the invoice it is given, so an id
// read before saving may no longer be the one it is stored under.
TEST_F(InvoicesTest, DifferentInvoicesNeverShareAnId) {
  const TxOutputs outputs = outputs_to(foreign_address(4), 12345);
  auto first = wallet->create_invoice(outputs, "first", nullptr, nullptr);
  auto second = wallet->create_invoice(outputs, "second", nullptr, nullptr);
  auto third = wallet->create_invoice(outputs, "third", nullptr, nullptr);
  const std::string id = first->id();
  ASSERT_EQ(second->id(), id);
  wallet->save_invoice(first);
  wallet->save_invoice(second);
  wallet->save_invoice(third);
  // The later ones take more hex digits of the same hash.
  EXPECT_EQ(first->id(), id);
  // Two more digits for each id already taken: the first keeps 10, the second gets 12 and the
  // third 14.
  EXPECT_EQ(second->id().size(), 12u);
  EXPECT_EQ(third->id().size(), 14u);
  EXPECT_TRUE(second->id().starts_with(id));
  EXPECT_TRUE(third->id().starts_with(second->id()));
  // Saving the same invoice again changes nothing.
  auto again = wallet->create_invoice(outputs, "second", nullptr, nullptr);
  // This copy starts with the short id again. At 10 digits it meets a different invoice and at 12
  // its equal, so it takes that id and no fourth record appears.
  wallet->save_invoice(again);
  EXPECT_EQ(again->id(), second->id());
  ASSERT_EQ(wallet->get_invoices().size(), 3u);
  EXPECT_EQ(wallet->get_invoice(second->id())->message(), "second");

  // An id that is no prefix of the hash (a merchant's) gets a suffix.
  auto merchant_a = Invoice::from_json(onchain_record({{"id", "order-7"}, {"message", "a"}}));
  auto merchant_b = Invoice::from_json(onchain_record({{"id", "order-7"}, {"message", "b"}}));
  wallet->save_invoice(merchant_a);
  wallet->save_invoice(merchant_b);
  // The first invoice keeps the merchant's id unchanged, and counting starts at 2 for the next
  // one.
  EXPECT_EQ(merchant_b->key(), "order-7-2");
  EXPECT_EQ(wallet->get_invoice("order-7")->message(), "a");
  EXPECT_EQ(wallet->get_invoice("order-7-2")->message(), "b");
}

// ---------------------------------------------------------------------------
// Exported maps

TEST(InvoiceExport, RequestWithAndWithoutPayServer) {
  // The links are made from the settings alone. A key file switches the view link to https and is
  // also what brings the BIP70 link; without a pay server neither link appears. The path starts
  // with /r unless the settings name a root.
  register_invoice_converters();
  struct Case {
    const char* name;
    json settings;
    std::optional<std::string> view_url;  // "<addr>" stands for the address
    std::optional<std::string> bip70_url;
  };
  const std::vector<Case> cases = {
      {"no pay server", json::object(), std::nullopt, std::nullopt},
      {"plain http", {{"payserver_address", "127.0.0.1:8080"}}, "http://127.0.0.1:8080/r/pay?id=<addr>",
       std::nullopt},
      {"https with a key file",
       {{"payserver_address", "127.0.0.1:8080"}, {"ssl_keyfile", "/keys/server.key"}},
       "https://127.0.0.1:8080/r/pay?id=<addr>", "https://127.0.0.1:8080/bip70/<addr>.bip70"},
      {"own root", {{"payserver_address", "pay.example:443"}, {"payserver_root", "/shop"}},
       "http://pay.example:443/shop/pay?id=<addr>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockScope clock(kNow);
    WalletTestConfig env(c.settings);
    auto wallet = test_support::make_standard_wallet(Bytes(32, 22), "p2wpkh", env.config());
    const std::string addr = wallet->get_receiving_addresses().at(0);
    // The address is known only once the wallet of the case has been made, so the expected links
    // carry a marker, 6 characters long, that is replaced here.
    const auto fill = [&](std::string text) {
      const auto at = text.find("<addr>");
      return at == std::string::npos ? text : text.replace(at, 6, addr);
    };
    auto request = wallet->make_payment_request(addr, 250000, "table 4", 3600);
    wallet->add_payment_request(request);
    const json d = wallet->get_formatted_request(addr).value();
    EXPECT_EQ(d.at("is_lightning"), false);
    // 250000 satoshi divided by 100000000 is 0.0025, written without trailing zeros.
    EXPECT_EQ(d.at("amount_LTC"), "0.0025");
    EXPECT_EQ(d.at("amount_sat"), 250000);
    EXPECT_EQ(d.at("message"), "table 4");
    EXPECT_EQ(d.at("timestamp"), kNow);
    EXPECT_EQ(d.at("expiration"), 3600);
    EXPECT_EQ(d.at("status"), PR_UNPAID);
    EXPECT_EQ(d.at("status_str"), "Expires in about 1 hour");
    EXPECT_EQ(d.at("address"), addr);
    // The message is escaped, so its space becomes %20, and creation time and expiry follow in
    // seconds.
    EXPECT_EQ(d.at("URI"), "litecoin:" + addr + "?amount=0.0025&message=table%204&time=" + std::to_string(kNow) +
                               "&exp=3600");
    EXPECT_FALSE(d.contains("confirmations"));
    // The presence of the key is checked as well as its value: without a link the key is left out,
    // not set to null.
    EXPECT_EQ(d.contains("view_url"), c.view_url.has_value());
    if (c.view_url) {
      EXPECT_EQ(d.at("view_url"), fill(*c.view_url));
    }
    EXPECT_EQ(d.contains("bip70_url"), c.bip70_url.has_value());
    if (c.bip70_url) {
      EXPECT_EQ(d.at("bip70_url"), fill(*c.bip70_url));
    }
    // An unknown key gives no map at all instead of an error.
    EXPECT_EQ(wallet->get_formatted_request("unknown"), std::nullopt);
  }
}

TEST_F(InvoicesTest, ExportedInvoiceAndConfirmations) {
  auto invoice = Invoice::from_json(onchain_record({{"bip70", "0a0b"}, {"requestor", "shop.example"}}));
  json d = wallet->export_invoice(*invoice);
  EXPECT_EQ(d.at("is_lightning"), false);
  EXPECT_EQ(d.at("amount_LTC"), "0.0015");
  EXPECT_EQ(d.at("amount_sat"), 150000);
  // The outputs are exported in their stored form, as triples.
  EXPECT_EQ(d.at("outputs"), onchain_record().at("outputs"));
  EXPECT_EQ(d.at("bip70"), "0a0b");
  EXPECT_EQ(d.at("requestor"), "shop.example");
  EXPECT_EQ(d.at("status"), PR_UNPAID);
  // An amount of "everything" has no number: the satoshi field carries the stored "!" and the coin
  // field the word "max". Fields that are null in the record, like bip70 and requestor here, are
  // left out of the map.
  d = wallet->export_invoice(*Invoice::from_json(onchain_record({{"amount_sat", "!"}})));
  EXPECT_EQ(d.at("amount_sat"), "!");
  EXPECT_EQ(d.at("amount_LTC"), "max");
  EXPECT_FALSE(d.contains("bip70"));
  EXPECT_FALSE(d.contains("requestor"));

  auto request = wallet->make_payment_request(address(1), 1000, "", 0);
  wallet->add_payment_request(request);  // at height 110
  // The request was made at height 110, so a coin at 111 counts for it. With the chain at 112 that
  // coin has 112 - 111 + 1 = 2 confirmations.
  test_support::set_local_height(*wallet, 112);
  deliver_at(*wallet, funding_tx({{address(1), 1000}}, 1), 111);
  const json r = wallet->export_request(*request);
  EXPECT_EQ(r.at("status"), PR_PAID);
  EXPECT_EQ(r.at("status_str"), "Paid");
  EXPECT_EQ(r.at("confirmations"), 2);
  // An empty message and an expiry of 0 are left out of the URI altogether.
  EXPECT_EQ(r.at("URI"), "litecoin:" + address(1) + "?amount=0.00001&time=" + std::to_string(kNow));
}

// ---------------------------------------------------------------------------
// Import, export, clearing

TEST_F(InvoicesTest, ImportExportRoundTrip) {
  TempDir dir;
  wallet->save_invoice(wallet->create_invoice(outputs_to(foreign_address(1), 1000), "one", nullptr, nullptr));
  // The second invoice gets a later time than the first, so the comparison below also shows that
  // the files carry each record's own time.
  clock.set(kNow + 10);
  wallet->save_invoice(wallet->create_invoice(outputs_to(foreign_address(2), 2000), "two", nullptr, nullptr));
  wallet->add_payment_request(wallet->make_payment_request(address(0), 3000, "three", 600));
  wallet->add_payment_request(wallet->make_payment_request(address(1), 4000, "four", 0));
  wallet->export_invoices((dir / "invoices.json").string());
  wallet->export_requests((dir / "requests.json").string());

  // The same seed gives the same addresses. This is needed because importing requests refuses
  // addresses that do not belong to the wallet.
  auto other = test_support::make_standard_wallet(Bytes(32, 21), "p2wpkh", env.config());
  other->import_invoices((dir / "invoices.json").string());
  other->import_requests((dir / "requests.json").string());
  // Compares whole lists as text, so the order of the records counts as well as their content.
  const auto forms = [](const std::vector<std::shared_ptr<Invoice>>& records) {
    json list = json::array();
    for (const auto& r : records) list.push_back(r->to_json());
    return json_encode(list);
  };
  EXPECT_EQ(forms(other->get_invoices()), forms(wallet->get_invoices()));
  EXPECT_EQ(forms(other->get_sorted_requests()), forms(wallet->get_sorted_requests()));
  EXPECT_EQ(other->get_invoices().at(0)->message(), "one");
  // Importing a request labels its address just as adding one does.
  EXPECT_EQ(other->get_label(address(0)), "three");
  // The imported invoices are indexed: a payment gets their message.
  const Transaction pay = funding_tx({{foreign_address(2), 2000}}, 5);
  deliver_at(*other, pay, 0);
  EXPECT_EQ(other->get_label(*pay.txid()), "two");
}

// An import first has to accept every record and only then stores them. In each list the good
// record comes first, so a loop that stored as it went would leave it behind.
TEST_F(InvoicesTest, ImportOfAFileWithOneBadRecordIsRefusedWhole) {
  TempDir dir;
  const auto write = [&](const std::string& name, const json& data) {
    std::ofstream(dir / name) << data.dump();
    return (dir / name).string();
  };
  wallet->save_invoice(Invoice::from_json(onchain_record({{"id", "kept"}})));
  const std::string invoices = write("invoices.json", json::array({onchain_record({{"id", "good"}}),
                                                                    onchain_record({{"id", "bad"}, {"exp", "1"}})}));
  const std::string text = error_text<FileImportFailed>([&] { wallet->import_invoices(invoices); });
  // Records are numbered from 1 in the message, and the id is added in brackets, so the user can
  // find the bad one; the faulty field is named too.
  EXPECT_NE(text.find("record 2 (bad)"), std::string::npos) << text;
  EXPECT_NE(text.find("'exp'"), std::string::npos) << text;
  ASSERT_EQ(wallet->get_invoices().size(), 1u);  // nothing of the file was stored
  EXPECT_EQ(wallet->get_invoices().at(0)->key(), "kept");

  // Both records are well formed; the second is refused because its address is foreign, so the
  // check of ownership is part of the test before storing.
  const json good_request = onchain_record({{"outputs", json::array({json::array({0, address(0), 1000})})}});
  const json foreign_request = onchain_record({{"outputs", json::array({json::array({0, foreign_address(8), 1})})}});
  const std::string requests = write("requests.json", json::array({good_request, foreign_request}));
  const std::string refused = error_text<FileImportFailed>([&] { wallet->import_requests(requests); });
  EXPECT_NE(refused.find("record 2"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Address not in wallet."), std::string::npos) << refused;
  EXPECT_TRUE(wallet->get_sorted_requests().empty());

  // A Lightning record that is fine in a wallet file is refused in an import file.
  const std::string ln = write("ln.json", json::array({lightning_record("lnltc1pvjluezpp5qqqsyqcyq5", nullptr)}));
  EXPECT_NE(error_text<FileImportFailed>([&] { wallet->import_invoices(ln); }).find("Lightning"), std::string::npos);
  // The file must hold a list; even an empty map is an error.
  EXPECT_NE(error_text<FileImportFailed>([&] { wallet->import_invoices(write("obj.json", json::object())); })
                .find("Invalid JSON code."),
            std::string::npos);
  EXPECT_THROW(wallet->import_invoices((dir / "missing.json").string()), FileImportFailed);
  EXPECT_THROW(wallet->export_invoices((dir / "no" / "such" / "dir.json").string()), FileExportFailed);
}

// A wallet file on disk, opened as the daemon opens one.
struct FileWallet {
  // The storage stands beside the wallet, so a caller can keep hold of both.
  std::shared_ptr<WalletStorage> storage;
  std::shared_ptr<Abstract_Wallet> wallet;
};

FileWallet open_wallet_file(const std::filesystem::path& path, SimpleConfig& config) {
  FileWallet out;
  // The storage comes first, its text is handed to the database, and the wallet is made over both,
  // which lets later changes find their way back to the same file.
  out.storage = std::make_shared<WalletStorage>(path.string());
  auto db = std::make_shared<WalletDB>(out.storage->take_text(), /*manual_upgrades=*/false);
  out.wallet = Wallet(db, out.storage, config);
  return out;
}

FileWallet new_wallet_file(const std::filesystem::path& path, SimpleConfig& config) {
  FileWallet out;
  out.storage = std::make_shared<WalletStorage>(path.string());
  auto db = test_support::new_wallet_db();
  // The wallet reads its keystore and type from the database when it is made, so both have to be
  // there before. The first save_db then creates the file's content.
  db->put("keystore", StoredValue(test_support::software_keystore(Bytes(32, 23), "p2wpkh")->dump()));
  db->put("wallet_type", "standard");
  out.wallet = Wallet(db, out.storage, config);
  out.wallet->save_db();
  return out;
}

// The saved state: the file with its journal.
json file_document(const std::filesystem::path& path) { return json_decode(WalletStorage(path.string()).read()); }

TEST(InvoiceWalletFile, ClearingRemovesRecordsFromTheFile) {
  register_invoice_converters();
  ClockScope clock(kNow);
  WalletTestConfig env;
  TempDir dir;
  const auto path = dir / "w";
  {
    // The wallet lives in this block only, so it is closed before the file is opened again below.
    auto w = new_wallet_file(path, env.config()).wallet;
    w->save_invoice(w->create_invoice(outputs_to(foreign_address(1), 1000), "one", nullptr, nullptr));
    w->save_invoice(w->create_invoice(outputs_to(foreign_address(2), 2000), "two", nullptr, nullptr));
    w->add_payment_request(w->make_payment_request(w->get_receiving_addresses().at(0), 5, "r", 0));
    w->save_db();
  }
  {
    auto w = open_wallet_file(path, env.config()).wallet;
    ASSERT_EQ(w->get_invoices().size(), 2u);
    ASSERT_EQ(w->get_sorted_requests().size(), 1u);
    w->delete_invoice(w->get_invoices().at(0)->key());
    // Read while the wallet is still open and without a save: deleting an invoice must reach the
    // file by itself.
    EXPECT_EQ(file_document(path).at("invoices").size(), 1u);
    // No save_db call follows, yet once the block has ended the file must show both lists empty.
    w->clear_invoices();
    w->clear_requests();
  }
  const json doc = file_document(path);
  EXPECT_TRUE(doc.at("invoices").empty());
  EXPECT_TRUE(doc.at("payment_requests").empty());
  auto reopened = open_wallet_file(path, env.config()).wallet;
  EXPECT_TRUE(reopened->get_invoices().empty());
  EXPECT_TRUE(reopened->get_sorted_requests().empty());
}

TEST(InvoiceWalletFile, LightningRecordsSurviveASaveUnchanged) {
  WalletTestConfig env;
  TempDir dir;
  const auto path = dir / "w";
  // The result is dropped, so the wallet is closed before the file is rewritten by hand below.
  new_wallet_file(path, env.config());
  // Records written by a version that decodes Lightning invoices.
  json doc = file_document(path);
  const json invoice = lightning_record("lnltc25m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypq", 2500000);
  const json request = lightning_record("lnltc1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5", nullptr);
  doc["invoices"] = json{{kHashA, invoice}};
  doc["payment_requests"] = json{{kHashB, request}};
  // Replaces the file with the full document. What the journal held is included, since
  // file_document has already applied it.
  std::ofstream(path) << json_encode(doc);

  // The second pass opens the file that the first one saved, so a change made by either load or
  // save would be noticed. It also starts without converters, which opening the wallet has to make
  // good.
  for (bool registered : {true, false}) {
    SCOPED_TRACE(registered ? "converters registered" : "loaded before the converters were registered");
    if (!registered) {
      unregister_stored_value_converter("invoices");
      unregister_stored_value_converter("payment_requests");
    } else {
      register_invoice_converters();
    }
    auto w = open_wallet_file(path, env.config()).wallet;
    EXPECT_TRUE(has_stored_value_converter("invoices"));
    ASSERT_EQ(w->get_invoices().size(), 1u);
    const auto listed = w->get_invoices().at(0);
    EXPECT_TRUE(listed->is_lightning());
    // The record does not contain its key; it gets the key of the map entry when the wallet loads.
    EXPECT_EQ(listed->key(), kHashA);
    // The dictionary must hold a real invoice object and not raw JSON, also when the converters
    // were missing at the time the text was parsed.
    EXPECT_NE(w->db()->get_dict("invoices")->get_as<LNInvoice>(kHashA), nullptr);
    EXPECT_EQ(w->get_invoice_status(*listed), PR_UNKNOWN);  // no Lightning worker
    EXPECT_EQ(w->get_request_status(kHashB), PR_UNKNOWN);
    const json exported = w->export_invoice(*listed);
    EXPECT_EQ(exported.at("invoice"), invoice.at("invoice"));
    EXPECT_EQ(exported.at("amount_msat"), 2500000);
    // 2500000 msat are 2500 satoshi, which is 0.000025 coins.
    EXPECT_EQ(exported.at("amount_LTC"), "0.000025");
    EXPECT_EQ(exported.at("status_str"), "Unknown");
    EXPECT_EQ(w->get_formatted_request(kHashB).value().at("rhash"), kHashB);
    // An unrelated change, so that the save that follows has something to write while the
    // Lightning records must stay as they were.
    w->set_label("something", "else");
    w->save_db();
    const json saved = file_document(path);
    EXPECT_EQ(json_encode(saved.at("invoices")), json_encode(json{{kHashA, invoice}}));
    EXPECT_EQ(json_encode(saved.at("payment_requests")), json_encode(json{{kHashB, request}}));
  }
}

// A bad record stops the wallet from opening, with the field named, instead of being dropped in
// silence. That must hold on both paths: when the converters meet the record and when they are
// registered later.
TEST(InvoiceWalletFile, BadRecordInTheFileIsRefused) {
  WalletTestConfig env;
  TempDir dir;
  const auto path = dir / "w";
  new_wallet_file(path, env.config());
  json doc = file_document(path);
  doc["invoices"] = json{{"x1", onchain_record({{"height", "100"}})}};
  std::ofstream(path) << json_encode(doc);
  for (bool registered : {true, false}) {
    SCOPED_TRACE(registered);
    if (registered) {
      register_invoice_converters();
    } else {
      unregister_stored_value_converter("invoices");
      unregister_stored_value_converter("payment_requests");
    }
    const std::string text = error_text<VantorelError>([&] { open_wallet_file(path, env.config()); });
    EXPECT_NE(text.find("'height'"), std::string::npos) << text;
  }
  // The last pass removed the converters and the wallet did not open, so they are put back for the
  // tests that follow.
  register_invoice_converters();
}

// ---------------------------------------------------------------------------
// Receiving addresses

TEST_F(InvoicesTest, ReceivingAddressChoice) {
  const auto receiving = wallet->get_receiving_addresses();
  // The steps below treat the addresses 0, 1 and 2 separately, so at least three are needed.
  ASSERT_GE(receiving.size(), 3u);
  EXPECT_EQ(wallet->get_receiving_address(), receiving[0]);
  EXPECT_EQ(wallet->get_unused_address(), receiving[0]);

  // A request that has not expired holds its address.
  wallet->add_payment_request(wallet->make_payment_request(receiving[0], 1, "held", 600));
  // An unexpired request holds its address back, so the next one is offered, though no coin has
  // arrived on the first.
  EXPECT_EQ(wallet->get_unused_address(), receiving[1]);
  EXPECT_EQ(wallet->get_unused_addresses().size(), receiving.size() - 1);
  clock.set(kNow + 601);
  EXPECT_EQ(wallet->get_unused_address(), receiving[0]);  // expired: free again
  // Back before the expiry, so the first address is held again for the next step.
  clock.set(kNow);

  // Every address without history held: the first one no request holds.
  for (std::size_t i = 1; i < receiving.size(); ++i) {
    // The address at index 2 is left free on purpose, and the new requests have no expiry, so it
    // is the one that must be found.
    if (i == 2) continue;
    wallet->add_payment_request(wallet->make_payment_request(receiving[i], 1, "held", 0));
  }
  EXPECT_EQ(wallet->get_unused_address(), receiving[2]);
  wallet->add_payment_request(wallet->make_payment_request(receiving[2], 1, "held", 0));
  // With every address held there is no unused one, but get_receiving_address still has to return
  // something and repeats an address.
  EXPECT_EQ(wallet->get_unused_address(), std::nullopt);
  // All held: the last one.
  EXPECT_EQ(wallet->get_receiving_address(), receiving.back());
}

TEST_F(InvoicesTest, EveryAddressUsedGivesTheFirst) {
  const auto receiving = wallet->get_receiving_addresses();
  int salt = 0;
  // One mempool payment is enough to count an address as used.
  for (const auto& a : receiving) deliver_at(*wallet, funding_tx({{a, 1000}}, ++salt), 0);
  // The wallet must not have added addresses meanwhile; otherwise the list taken above would not
  // cover them all and the next checks would mean nothing.
  ASSERT_EQ(wallet->get_receiving_addresses().size(), receiving.size());
  EXPECT_EQ(wallet->get_unused_address(), std::nullopt);
  // Used addresses lead to the first in the list, whereas addresses that are merely held by
  // requests lead to the last.
  EXPECT_EQ(wallet->get_receiving_address(), receiving.front());
}

// Without any address the two calls differ: get_receiving_address throws, while get_unused_address
// returns nothing.
TEST(InvoiceAddresses, WalletWithoutReceivingAddresses) {
  WalletTestConfig env;
  auto wallet = test_support::make_imported_wallet({}, env.config());
  EXPECT_EQ(error_text([&] { wallet->get_receiving_address(); }), "no receiving addresses in wallet?!");
  EXPECT_EQ(wallet->get_unused_address(), std::nullopt);
}

// ---------------------------------------------------------------------------
// Labels and events

TEST_F(InvoicesTest, PayingTransactionGetsTheInvoiceMessages) {
  const std::string payee = foreign_address(30);
  wallet->save_invoice(wallet->create_invoice(outputs_to(payee, 1000), "coffee", nullptr, nullptr));
  clock.set(kNow + 1);
  wallet->save_invoice(wallet->create_invoice(outputs_to(payee, 2000), "cake", nullptr, nullptr));
  clock.set(kNow + 2);
  // This invoice has no message. It must count as one that the transaction pays, yet add nothing
  // to the label, not even a separator.
  wallet->save_invoice(wallet->create_invoice(outputs_to(payee, 3000), "", nullptr, nullptr));
  auto gone = wallet->create_invoice(outputs_to(payee, 4000), "deleted", nullptr, nullptr);
  wallet->save_invoice(gone);
  // A deleted invoice must also leave the lookup from address to invoices, or its message would
  // turn up in the label below.
  wallet->delete_invoice(gone->key());

  // Taken one by one, the stored invoices of 1000, 2000 and 3000 are all covered by this payment,
  // so the two messages that are not empty are joined.
  const Transaction pay = funding_tx({{payee, 3000}}, 1);
  deliver_at(*wallet, pay, 0);
  EXPECT_EQ(wallet->get_label(*pay.txid()), "coffee; cake");
  EXPECT_EQ(wallet->get_relevant_invoices_for_tx(pay).size(), 3u);

  // A transaction with a label keeps it; one paying no invoice gets none.
  const Transaction labelled = funding_tx({{payee, 1000}}, 2);
  // The label is set before the transaction arrives, so its arrival must not replace what the user
  // wrote.
  wallet->set_label(*labelled.txid(), "mine");
  deliver_at(*wallet, labelled, 0);
  EXPECT_EQ(wallet->get_label(*labelled.txid()), "mine");
  const Transaction other = funding_tx({{foreign_address(31), 1000}}, 3);
  deliver_at(*wallet, other, 0);
  EXPECT_EQ(wallet->get_label(*other.txid()), "");
}

// The process's event bus needs a running loop to deliver events; other
// tests may have left it a loop that has stopped since.  The loops made
// here run until the program ends.
EventLoop& bus_loop() {
  // Holds a share of each loop made here, so that a loop lives on even if the event bus is given
  // another one.
  static std::vector<std::shared_ptr<EventLoop>> made;
  // A loop is used again only if it is still running; one that has stopped would accept events and
  // not deliver them.
  if (auto existing = callback_mgr().loop(); existing && existing->is_running()) return *existing;
  auto fresh = std::make_shared<EventLoop>();
  fresh->start();
  callback_mgr().set_loop(fresh);
  made.push_back(fresh);
  return *fresh;
}

TEST_F(InvoicesTest, RequestStatusEventsWhenAPaymentArrivesAndWhenItIsProved) {
  (void)bus_loop();
  // The request is made at height 100, so that a payment in block 101 counts for it.
  test_support::set_local_height(*wallet, 100);
  const std::string requested = address(2);
  wallet->add_payment_request(wallet->make_payment_request(requested, 5000, "tip", 0));
  using Got = std::tuple<AddressSynchronizer*, std::string, std::int64_t>;
  // Filled by the callback on the event loop and read by the test, so the list is touched under
  // the mutex only.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Got> events;
  };
  // Shared with the callback, so the data stays alive even if an event is still being handled when
  // the test returns.
  auto seen = std::make_shared<Seen>();
  auto handle = register_callback({"request_status"}, [seen](const std::string&, const EventArgs& args) {
    std::lock_guard guard(seen->mutex);
    seen->events.emplace_back(event_arg<std::shared_ptr<AddressSynchronizer>>(args, 0).get(),
                              event_arg<std::string>(args, 1), event_arg<std::int64_t>(args, 2));
    seen->changed.notify_all();
  });
  auto wait_for = [&](std::int64_t status) {
    std::unique_lock guard(seen->mutex);
    // Looks at the latest event, and the condition is checked under the lock, so an event that
    // came before the wait is not missed. After 10 seconds the wait gives up and returns false,
    // which ends the test at the ASSERT.
    return seen->changed.wait_for(guard, std::chrono::seconds(10), [&] {
      return !seen->events.empty() && std::get<2>(seen->events.back()) == status;
    });
  };
  // Two outputs to the requested address: one event, and the payment is
  // not confirmed yet.
  const Transaction payment = funding_tx({{requested, 3000}, {requested, 2000}, {foreign_address(40), 1}}, 1);
  // 3000 and 2000 go to the same requested address and together make up the 5000; the third output
  // is foreign and must cause no event.
  deliver_at(*wallet, payment, 0);
  ASSERT_TRUE(wait_for(PR_UNCONFIRMED));
  // Claimed in a block, then proved by its Merkle branch: only now is it
  // paid.
  test_support::set_local_height(*wallet, 101);
  test_support::deliver_mined_tx(*wallet, payment, mined(101));
  ASSERT_TRUE(wait_for(PR_PAID));
  std::vector<Got> events;
  {
    // Copied under the lock, after which the callback is removed and the copy can be checked
    // without further locking.
    std::lock_guard guard(seen->mutex);
    events = seen->events;
  }
  handle.reset();
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(std::get<0>(events[i]), wallet.get());
    EXPECT_EQ(std::get<1>(events[i]), requested);
    // There may be more than one unconfirmed event, for instance when the payment is first seen in
    // its block, but "paid" may come only once and as the last.
    EXPECT_EQ(std::get<2>(events[i]), i + 1 < events.size() ? PR_UNCONFIRMED : PR_PAID) << i;
  }
}

// ---------------------------------------------------------------------------
// Lightning records with a worker

class InvoiceTestWorker : public LightningWorkerBase {
 public:
  // The status reported for both invoices and payments. The tests change it directly to play the
  // different outcomes.
  int status = PR_UNPAID;
  std::vector<std::string> deleted;

  void start_network(WalletNetwork&) override {}
  void stop() override {}
  bool has_channels() const override { return false; }
  std::vector<std::string> channel_funding_txids() const override { return {}; }
  json get_onchain_history() const override { return json::object(); }
  json get_lightning_history() const override { return json::object(); }
  std::map<std::string, json> create_channel_backups() const override { return {}; }
  // Ignores the invoice, so the status seen by the wallet depends on the field alone, and any
  // difference in the result comes from the wallet's own expiry rule.
  int get_invoice_status(const LNInvoice&) const override { return status; }
  int get_payment_status(const std::string&) const override { return status; }
  bool can_receive_invoice(const LNInvoice&) const override { return true; }
  // Only notes the key, so a test can tell which deletions were passed on to the worker.
  void delete_payment(const std::string& key) override { deleted.push_back(key); }
};

TEST(InvoiceLightning, PaidRequestWithExpiryZeroStaysPaid) {
  register_invoice_converters();
  ClockScope clock(kNow);
  WalletTestConfig env;
  auto worker = std::make_shared<InvoiceTestWorker>();
  // The factory is shared by the whole process. The old one is kept and put back as soon as the
  // wallet is made, before any assertion could end the test early.
  const LightningWorkerFactory previous = lightning_worker_factory();
  set_lightning_worker_factory([worker](Abstract_Wallet&, const std::string&) { return worker; });
  auto keystore = test_support::software_keystore(Bytes(32, 24), "p2wpkh");
  auto wallet = test_support::wallet_from_records(
      {{"keystore", keystore->dump()},
       {"payment_requests", json{{kHashA, lightning_record("lnltc1pvjluezpp5qqqsyqcyq5", 1000)}}},
       {"invoices", json{{kHashB, lightning_record("lnltc1pvjluezpp5qqqsyqcyq6", nullptr)}}}},
      "standard", env.config());
  set_lightning_worker_factory(previous);
  ASSERT_EQ(wallet->lnworker(), worker);

  struct Case {
    int worker_status;
    int expected;
  };
  // Both records have an expiry of 0, which for Lightning means expired at once. That applies only
  // while the worker says unpaid; paid and in flight must come through as they are.
  for (const auto& c : std::vector<Case>{{PR_PAID, PR_PAID}, {PR_UNPAID, PR_EXPIRED}, {PR_INFLIGHT, PR_INFLIGHT}}) {
    SCOPED_TRACE(c.worker_status);
    worker->status = c.worker_status;
    EXPECT_EQ(wallet->get_request_status(kHashA), c.expected);
    EXPECT_EQ(wallet->get_invoice_status(*wallet->get_invoice(kHashB)), c.expected);
  }
  worker->status = PR_UNPAID;
  const json d = wallet->get_formatted_request(kHashA).value();
  EXPECT_EQ(d.at("status"), PR_EXPIRED);
  EXPECT_FALSE(d.contains("can_receive"));  // only asked while unpaid
  // Keys the wallet does not know are handed to the worker, which may know them as payments.
  wallet->delete_request("not stored");
  wallet->delete_invoice("not stored either");
  EXPECT_EQ(worker->deleted, (std::vector<std::string>{"not stored", "not stored either"}));
  wallet->delete_request(kHashA);
  EXPECT_EQ(wallet->get_request(kHashA), nullptr);
  // The stored request was removed from the wallet itself, so the worker is not asked and its list
  // stays at two.
  EXPECT_EQ(worker->deleted.size(), 2u);
}

// ---------------------------------------------------------------------------
// BIP70

TEST_F(InvoicesTest, SignedRequestCarriesTheAliasAndVerifies) {
  const std::string alias = "shop@example.com";
  // One of the wallet's own addresses, so the wallet has the key to sign in the name of the alias.
  const std::string alias_addr = address(5);
  wallet->add_payment_request(wallet->make_payment_request(address(0), 20000, "signed", 3600));
  wallet->sign_payment_request(address(0), alias, alias_addr, std::nullopt);
  // Read again from the wallet, because signing has to put the signed request into the stored
  // record.
  const auto stored = std::dynamic_pointer_cast<OnchainInvoice>(wallet->get_request(address(0)));
  ASSERT_NE(stored, nullptr);
  ASSERT_TRUE(stored->bip70().has_value());
  PaymentRequest pr(bfh(*stored->bip70()));
  std::string asked;
  // The function passed in takes the place of the alias lookup, so no DNS is needed. It notes the
  // name it was asked for, which must be the alias carried by the signed request.
  EXPECT_TRUE(pr.verify([&](const std::string& name) {
    asked = name;
    return json{{"address", alias_addr}, {"name", "Shop"}, {"type", "openalias"}, {"validated", true}};
  })) << pr.error().value_or("");
  EXPECT_EQ(asked, alias);
  EXPECT_EQ(pr.get_requestor(), alias);
  EXPECT_EQ(pr.get_amount(), 20000);
  EXPECT_EQ(pr.get_memo(), "signed");
  EXPECT_EQ(pr.get_expiration_date(), kNow + 3600);
  // Signed by another key, the alias does not verify.
  PaymentRequest forged(bfh(*stored->bip70()));
  // The same bytes, but the alias now resolves to another address. The signature was made with the
  // key of address 5, so it must not be accepted for address 6.
  EXPECT_FALSE(forged.verify([&](const std::string&) {
    return json{{"address", address(6)}, {"name", "Shop"}, {"type", "openalias"}, {"validated", true}};
  }));

  // No request was stored for this address, so there is nothing to sign.
  EXPECT_THROW(wallet->sign_payment_request(address(3), alias, alias_addr, std::nullopt), VantorelError);
}

TEST_F(InvoicesTest, InvoiceFromAPaymentRequest) {
  struct Case {
    const char* name;
    std::int64_t exp;
  };
  for (const auto& c : std::vector<Case>{{"one hour", 3600}, {"no expiry", 0}}) {
    SCOPED_TRACE(c.name);
    auto request = wallet->make_payment_request(address(0), 7000, "order 12", c.exp);
    // The request is turned into the bytes a merchant would send and parsed again, so the invoice
    // is built from the message alone.
    const Bytes raw = make_unsigned_request(*request);
    PaymentRequest pr(raw);
    // Raised before the invoice is made, to show that it takes the height of the receiving wallet
    // and not one from the request.
    test_support::set_local_height(*wallet, 120);
    // The payment request supplies outputs and message, so the empty list and the text "ignored"
    // must leave no trace.
    auto invoice = wallet->create_invoice({}, "ignored", &pr, nullptr);
    EXPECT_EQ(invoice->get_amount_sat(), TxOutputValue(7000));
    EXPECT_EQ(invoice->message(), "order 12");
    EXPECT_EQ(invoice->time(), kNow);
    // No expiration date is no expiry, not an expiry before the epoch.
    EXPECT_EQ(invoice->exp(), c.exp);
    // The original bytes are kept with the invoice, and its id is the request's own instead of a
    // hash of the outputs.
    EXPECT_EQ(invoice->bip70(), bh2u(raw));
    EXPECT_EQ(invoice->id(), pr.get_id());
    EXPECT_EQ(invoice->requestor(), pr.get_requestor());
    EXPECT_EQ(invoice->height(), 120);
    ASSERT_EQ(invoice->outputs().size(), 1u);
    EXPECT_EQ(invoice->get_address(), address(0));
    const json exported = wallet->export_invoice(*invoice);
    EXPECT_EQ(exported.at("bip70"), bh2u(raw));
    EXPECT_EQ(exported.at("expiration"), c.exp);
  }
  PaymentRequest empty;
  // A payment request without content cannot become an invoice, so this is an error and not an
  // empty record.
  EXPECT_THROW(wallet->create_invoice({}, "", &empty, nullptr), InvoiceError);
}

// ---------------------------------------------------------------------------
// Through the real node

class InvoiceOnlineTest : public sync_test::OnlineWalletTest {};

// The full path with a real node: request, payment in the mempool, then two blocks. Each step
// waits for a state instead of a fixed time, because blocks and transactions arrive on their own
// schedule.
TEST_F(InvoiceOnlineTest, NodePaysARequestAndItBecomesPaidWithConfirmations) {
  start_server();
  start_network();
  auto w = make_wallet();
  go_online(w);
  ASSERT_TRUE(wait_settled(*w));
  const std::string address = w->get_receiving_address();
  auto request = w->make_payment_request(address, 5000000, "from the node", 0);
  EXPECT_EQ(request->height(), w->get_local_height());
  ASSERT_EQ(w->add_payment_request(request), address);
  EXPECT_EQ(w->get_request_status(address), PR_UNPAID);
  // The address is now held by the request, so the wallet must offer another one.
  EXPECT_NE(w->get_receiving_address(), address);

  const std::string txid = pay(address, "0.05");
  server->wait_synced();
  // In the mempool it can still be double-spent: not paid yet.
  ASSERT_TRUE(test_support::wait_until([&] { return w->get_request_status(address) == PR_UNCONFIRMED; }, 30s));
  // This lower call already says paid, with 0 confirmations, as soon as the amount has arrived. It
  // is get_request_status that turns this into "unconfirmed".
  EXPECT_EQ(w->get_onchain_request_status(*request), (std::pair<bool, std::optional<int>>{true, 0}));
  EXPECT_TRUE(w->get_tx_height(txid).height == TX_HEIGHT_UNCONFIRMED);

  // The payment goes into the first of the two blocks, which gives it 2 confirmations.
  mine(2);
  ASSERT_TRUE(test_support::wait_until(
      [&] { return w->get_onchain_request_status(*request).second == std::optional<int>(2) && settled(*w); }, 60s));
  // Exported only once the wallet has settled, so status and confirmations belong to the same
  // state.
  const json d = w->export_request(*request);
  EXPECT_EQ(d.at("status"), PR_PAID);
  EXPECT_EQ(d.at("confirmations"), 2);
  EXPECT_EQ(d.at("amount_sat"), 5000000);
}

// An invoice the wallet files from its text (as lnpay does) is written in
// the stored form and reads back: the wallet opens again.
TEST(InvoiceWalletFile, RecordMadeFromItsTextReadsBackFromTheFile) {
  struct Case {
    const char* what;
    // Null is an invoice that leaves the amount to the payer. It has to be stored as null too, not
    // as 0.
    json own_amount;  // what the decoder reads from the text
  };
  const std::vector<Case> cases = {{"with an amount", 2500000}, {"for any amount", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "lnrltc25m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypq";
    // The decoder refers to the text and case of this pass, so it must be in place for both the
    // saving and the reopening and is removed at the end of the pass.
    set_lightning_invoice_decoder([&](const std::string& invoice) {
      // Refuses anything but the exact text, so the reopened record can be decoded only if its
      // text came through the file unchanged.
      if (invoice != text) throw std::runtime_error("unknown invoice");
      return json{{"rhash", kHashA}, {"message", "coffee"}, {"time", 1700000000}, {"exp", 3600},
                  {"amount_msat", c.own_amount}};
    });
    register_invoice_converters();
    WalletTestConfig env;
    TempDir dir;
    const auto path = dir / "w";
    new_wallet_file(path, env.config());
    {
      auto w = open_wallet_file(path, env.config()).wallet;
      w->save_invoice(LNInvoice::from_bech32(text));
      w->save_db();
    }
    // The file holds type, text and amount and nothing else. Message, time and expiry are left
    // out, as they can be decoded from the text again.
    const json expected = {{"type", PR_TYPE_LN}, {"invoice", text}, {"amount_msat", c.own_amount}};
    EXPECT_EQ(json_encode(file_document(path).at("invoices")), json_encode(json{{kHashA, expected}}));
    auto reopened = open_wallet_file(path, env.config()).wallet;
    ASSERT_EQ(reopened->get_invoices().size(), 1u);
    const auto ln = std::dynamic_pointer_cast<LNInvoice>(reopened->get_invoices().at(0));
    ASSERT_NE(ln, nullptr);
    // The payment hash read by the decoder is the key of the record, both in the file and after
    // loading.
    EXPECT_EQ(ln->key(), kHashA);
    EXPECT_EQ(ln->message(), "coffee");
    EXPECT_EQ(json_encode(ln->to_json()), json_encode(expected));  // the file's key order
    set_lightning_invoice_decoder(nullptr);
  }
}

}  // namespace
}  // namespace vantorel
