#include "core/payment_uri.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/util.h"
#include "tests/support/test_util.h"

using namespace vantorel;
using namespace std::chrono_literals;

using vantorel::test_support::error_text;
using vantorel::test_support::LogCapture;
using vantorel::test_support::NetScope;
using vantorel::test_support::wait_until;

namespace {

// Addresses of the active network made from fixed hashes.
std::string p2pkh_address(std::uint8_t fill = 0x11) { return hash160_to_p2pkh(Bytes(20, fill)); }
std::string p2sh_address(std::uint8_t fill = 0x22) { return hash160_to_p2sh(Bytes(20, fill)); }
std::string p2wpkh_address(std::uint8_t fill = 0x33) { return hash_to_segwit_addr(Bytes(20, fill), 0); }
std::string p2wsh_address(std::uint8_t fill = 0x44) { return hash_to_segwit_addr(Bytes(32, fill), 0); }

std::string parse_error(const json& uri) {
  return error_text<InvalidBitcoinURI>([&] { parse_URI(uri); });
}

// The parse of "litecoin:<address>?<query>" without the address entry.
json parse_query(const std::string& query) {
  json out = parse_URI("litecoin:" + p2pkh_address() + "?" + query);
  EXPECT_EQ(out.value("address", ""), p2pkh_address()) << query;
  out.erase("address");
  return out;
}

std::string query_error(const std::string& query) {
  return parse_error("litecoin:" + p2pkh_address() + "?" + query);
}

}  // namespace

// ---------------------------------------------------------------------------
// Addresses and schemes

TEST(ParseUri, BareAddressOfTheActiveNetwork) {
  for (auto select : {set_mainnet, set_testnet}) {
    NetScope scope(select);
    for (const std::string& addr : {p2pkh_address(), p2sh_address(), p2wpkh_address(), p2wsh_address()}) {
      ASSERT_TRUE(is_address(addr)) << addr;
      json out = parse_URI(addr);
      EXPECT_EQ(out, json({{"address", addr}})) << addr;
      EXPECT_EQ(parse_URI("litecoin:" + addr), json({{"address", addr}})) << addr;
    }
  }
}

TEST(ParseUri, AddressOfAnotherNetworkOrNoAddress) {
  std::string mainnet_addr = p2pkh_address();
  std::string mainnet_segwit = p2wpkh_address();
  std::string testnet_addr, testnet_segwit;
  {
    NetScope scope(set_testnet);
    testnet_addr = p2pkh_address();
    testnet_segwit = p2wpkh_address();
    EXPECT_EQ(parse_error(mainnet_addr), "Not a litecoin address");
    EXPECT_EQ(parse_error("litecoin:" + mainnet_segwit), "Invalid litecoin address: " + mainnet_segwit);
  }
  struct Case {
    std::string uri;
    std::string error;
  };
  const std::vector<Case> cases = {
      {testnet_addr, "Not a litecoin address"},
      {testnet_segwit, "Not a litecoin address"},
      {"", "Not a litecoin address"},
      {"hello", "Not a litecoin address"},
      {" " + mainnet_addr, "Not a litecoin address"},
      {"litecoin:" + testnet_addr, "Invalid litecoin address: " + testnet_addr},
      {"litecoin:xyz?amount=1", "Invalid litecoin address: xyz"},
      {"litecoin://" + mainnet_addr, "Invalid litecoin address: //" + mainnet_addr},
      // The address is checked before the amount.
      {"litecoin:xyz?amount=abc", "Invalid litecoin address: xyz"},
      {"bitcoin:" + mainnet_addr, "Not a litecoin URI"},
      {"litecoins:" + mainnet_addr, "Not a litecoin URI"},
      {":" + mainnet_addr, "Not a litecoin URI"},
      {"lightning:lnltc1", "Not a litecoin URI"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.uri), c.error) << c.uri;
}

TEST(ParseUri, SchemeIgnoresCase) {
  std::string addr = p2wpkh_address();
  for (const char* scheme : {"litecoin", "LITECOIN", "LiteCoin"}) {
    json out = parse_URI(std::string(scheme) + ":" + addr + "?amount=2");
    EXPECT_EQ(out, json({{"amount", 200000000}, {"address", addr}})) << scheme;
  }
}

TEST(ParseUri, EmptyPathKeepsOnlyTheQuery) {
  json out = parse_URI("litecoin:?r=https://example.com/pr/1&name=shop");
  EXPECT_EQ(out, json({{"r", "https://example.com/pr/1"}, {"name", "shop"}}));
  // An "address" parameter is replaced by the path's address.
  std::string addr = p2pkh_address();
  EXPECT_EQ(parse_URI("litecoin:" + addr + "?address=other"), json({{"address", addr}}));
}

// A pasted or scanned URI may give its address in the query instead of the
// path: it is what the caller pays to, so it is checked as a path's would
// be, and a URI built from the result is the same payment.
TEST(ParseUri, AddressInTheQueryIsCheckedLikeThePath) {
  std::string testnet_addr;
  {
    NetScope scope(set_testnet);
    testnet_addr = p2wpkh_address();
  }
  const std::string addr = p2wpkh_address();
  struct Case {
    std::string uri;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"litecoin:?address=x", "Invalid litecoin address: x"},
      {"litecoin:?address=" + testnet_addr, "Invalid litecoin address: " + testnet_addr},
      {"litecoin:?amount=1&address=%20" + addr, "Invalid litecoin address:  " + addr},
      // Refused before a payment request would be fetched.
      {"litecoin:?address=x&r=https://example.com/pr/1", "Invalid litecoin address: x"},
  };
  for (const auto& c : refused) EXPECT_EQ(parse_error(c.uri), c.error) << c.uri;

  const json out = parse_URI("litecoin:?amount=0.5&address=" + uri_quote(addr));
  EXPECT_EQ(out, json({{"amount", 50000000}, {"address", addr}}));
  const std::string built = create_bip21_uri(out["address"].get<std::string>(), out["amount"].get<std::int64_t>(), "");
  EXPECT_EQ(built, "litecoin:" + addr + "?amount=0.5");
  EXPECT_EQ(parse_URI(built), out);
}

TEST(ParseUri, ValueThatIsNotText) {
  struct Case {
    json value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json(5), "expected string, not 5"},
      {json(nullptr), "expected string, not None"},
      {json(true), "expected string, not True"},
      {json::array({"litecoin:x"}), "expected string, not ['litecoin:x']"},
      {json({{"uri", 1}}), "expected string, not {'uri': 1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.value), c.error) << c.value.dump();
}

// ---------------------------------------------------------------------------
// Query decoding

TEST(ParseUri, QueryDecoding) {
  struct Case {
    std::string query;
    json expected;
  };
  const std::vector<Case> cases = {
      {"label=Luke-Jr", {{"label", "Luke-Jr"}}},
      {"label=a+b", {{"label", "a b"}}},
      {"label=a%20b%2Bc", {{"label", "a b+c"}}},
      {"label=%C3%A9t%C3%A9%20%E2%82%AC", {{"label", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"}}},
      {"label=%c3%a9", {{"label", "\xC3\xA9"}}},
      // Ill-formed UTF-8: one replacement character per maximal bad part.
      {"label=%FF", {{"label", "\xEF\xBF\xBD"}}},
      {"label=a%E2%82b", {{"label", "a\xEF\xBF\xBD" "b"}}},
      {"label=%ED%A0%80", {{"label", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"label=%F0%9F%98%80", {{"label", "\xF0\x9F\x98\x80"}}},
      // Malformed escapes stay as they are.
      {"label=100%", {{"label", "100%"}}},
      {"label=%zz%4", {{"label", "%zz%4"}}},
      // Separators, empty and incomplete pairs.
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1;b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1;b=2&c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"a=&b=2", {{"b", "2"}}},
      {"a&b=2", {{"b", "2"}}},
      {"&&;b=2&", {{"b", "2"}}},
      {"", json::object()},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=+", {{"a", " "}}},
      {"=x", {{"", "x"}}},
      // Names are decoded too.
      {"a%20b=c", {{"a b", "c"}}},
      {"a+b=c", {{"a b", "c"}}},
      // Unknown parameters, also required ones, stay as text.
      {"req-somethingyoudontunderstand=50&other=999",
       {{"req-somethingyoudontunderstand", "50"}, {"other", "999"}}},
      {"r=https%3A%2F%2Fshop.example%2Fpr%3Fid%3D7", {{"r", "https://shop.example/pr?id=7"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query(c.query), c.expected) << c.query;
}

TEST(ParseUri, DuplicateKeys) {
  struct Case {
    std::string query;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"amount=1&amount=2", "Duplicate Key: 'amount'"},
      {"amount=1;amount=1", "Duplicate Key: 'amount'"},
      {"message=a&label=b&message=c", "Duplicate Key: 'message'"},
      // The first name (by first occurrence) that repeats is named.
      {"a=1&b=1&b=2&a=2", "Duplicate Key: 'a'"},
      // Different escapes of one name.
      {"a+b=1&a%20b=2", "Duplicate Key: 'a b'"},
      // Duplicates are found before the address and the fields are checked.
      {"amount=x&amount=y", "Duplicate Key: 'amount'"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_error(c.query), c.error) << c.query;
  EXPECT_EQ(parse_error("litecoin:xyz?a=1&a=2"), "Duplicate Key: 'a'");
  // Dropped pairs do not count.
  EXPECT_EQ(parse_query("amount=&amount=1&amount"), json({{"amount", 100000000}}));
}

// ---------------------------------------------------------------------------
// Fields with meaning

TEST(ParseUri, Amounts) {
  struct Case {
    std::string amount;
    std::int64_t sat;
  };
  const std::vector<Case> cases = {
      {"0.5", 50000000},
      {"1", 100000000},
      {"20.3", 2030000000},
      {"50.00", 5000000000},
      {"0.00000001", 1},
      {"0.000000019", 1},  // truncated
      {"1.", 100000000},
      {".5", 50000000},
      {"1e-3", 100000},
      {"+2+", 200000000},  // blanks around the number
      {"84000000", 8400000000000000},
      {"0", 0},
      // Extreme exponents stay cheap.
      {"0e999999999", 0},
      {"1e-999999", 0},
      // d...Xn: the number times 10^(n - 8) base units.
      {"1.5X8", 1},
      {"1X9", 10},
      {"25X8", 25},
      {"100000000X0", 1},
      {"199999999X0", 1},
      {"5.X90", 50},  // one digit after X, the rest ignored
      {"5.X10", 0},   // 5 x 10^-7, truncated
      {"3X8extra", 3},
  };
  for (const auto& c : cases) {
    json out = parse_query("amount=" + c.amount);
    EXPECT_EQ(out, json({{"amount", c.sat}})) << c.amount;
    EXPECT_TRUE(out["amount"].is_number_integer()) << c.amount;
  }
}

TEST(ParseUri, BadAmounts) {
  struct Case {
    std::string amount;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"abc", "invalid decimal text: 'abc'"},
      {"1,5", "invalid decimal text: '1,5'"},
      {"50,000.00", "invalid decimal text: '50,000.00'"},
      {"1.5.X8", "invalid decimal text: '1.5.'"},
      {"..X8", "invalid decimal text: '..'"},
      {"X8", "invalid decimal text: 'X8'"},
      {"1.5X", "invalid decimal text: '1.5X'"},
      {"1.5XA", "invalid decimal text: '1.5XA'"},
      {"1.5x8", "invalid decimal text: '1.5x8'"},
      {"NaN", "amount is not a number: 'NaN'"},
      {"Infinity", "amount is not a number: 'Infinity'"},
      {"-Infinity", "amount is not a number: '-Infinity'"},
      {"-1", "amount must not be negative: '-1'"},
      {"-0.00000001", "amount must not be negative: '-0.00000001'"},
      {"-1X8", "invalid decimal text: '-1X8'"},
      {"84000000.00000001", "amount exceeds the coin supply: '84000000.00000001'"},
      {"8400000000000001X8", "amount exceeds the coin supply: '8400000000000001X8'"},
      {"1e30", "amount exceeds the coin supply: '1e30'"},
      {"100000000000", "amount exceeds the coin supply: '100000000000'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(query_error("amount=" + c.amount), "failed to parse 'amount' field: " + c.error) << c.amount;
}

TEST(ParseUri, MessageIsCopiedToMemo) {
  EXPECT_EQ(parse_query("message=Donation%20for%20project%20xyz"),
            json({{"message", "Donation for project xyz"}, {"memo", "Donation for project xyz"}}));
  // The copy wins over a memo of the URI's own.
  EXPECT_EQ(parse_query("memo=old&message=new"), json({{"memo", "new"}, {"message", "new"}}));
  EXPECT_EQ(parse_query("memo=only"), json({{"memo", "only"}}));
}

TEST(ParseUri, TimeAndExpiry) {
  struct Case {
    std::string text;
    std::int64_t value;
  };
  const std::vector<Case> cases = {
      {"1700000000", 1700000000},
      {"0", 0},
      {"%2B12", 12},
      {"-5", -5},
      {"+7+", 7},
      {"1_000", 1000},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_query("time=" + c.text), json({{"time", c.value}})) << c.text;
    EXPECT_EQ(parse_query("exp=" + c.text), json({{"exp", c.value}})) << c.text;
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"abc", "invalid literal for int() with base 10: 'abc'"},
      {"1.5", "invalid literal for int() with base 10: '1.5'"},
      {"1e3", "invalid literal for int() with base 10: '1e3'"},
      {"0x10", "invalid literal for int() with base 10: '0x10'"},
      {"1__0", "invalid literal for int() with base 10: '1__0'"},
      {"_1", "invalid literal for int() with base 10: '_1'"},
      {"1_", "invalid literal for int() with base 10: '1_'"},
      {"%2D", "invalid literal for int() with base 10: '-'"},
      {"1+2", "invalid literal for int() with base 10: '1 2'"},
      {"9223372036854775808", "integer out of range: '9223372036854775808'"},
      {"99999999999999999999999", "integer out of range: '99999999999999999999999'"},
  };
  for (const auto& [text, error] : bad) {
    EXPECT_EQ(query_error("time=" + text), "failed to parse 'time' field: " + error) << text;
    EXPECT_EQ(query_error("exp=" + text), "failed to parse 'exp' field: " + error) << text;
  }
}

TEST(ParseUri, Signature) {
  const Bytes sig = bfh("1f00ab" "0000000000000000000000000000000000000000000000000000000000ff");
  std::string b58 = base_encode(sig, 58);
  EXPECT_EQ(parse_query("sig=" + b58), json({{"sig", bh2u(sig)}}));
  // Leading zero bytes survive ("1" digits).
  EXPECT_EQ(parse_query("sig=11" + b58), json({{"sig", "0000" + bh2u(sig)}}));
  EXPECT_EQ(query_error("sig=ab0c"), "failed to parse 'sig' field: Forbidden character 48 for base 58");
  EXPECT_EQ(query_error("sig=ab+c"), "failed to parse 'sig' field: Forbidden character 32 for base 58");
}

TEST(ParseUri, AllFieldsTogether) {
  std::string addr = p2wpkh_address();
  const Bytes sig(65, 0x42);
  std::string uri = "litecoin:" + addr + "?amount=0.001&message=rent+%E2%82%AC&time=1700000000&exp=86400&sig=" +
                    base_encode(sig, 58) + "&name=shop.example&r=https://shop.example/pr";
  json out = parse_URI(uri);
  json expected = {{"amount", 100000},
                   {"message", "rent \xE2\x82\xAC"},
                   {"time", 1700000000},
                   {"exp", 86400},
                   {"sig", bh2u(sig)},
                   {"name", "shop.example"},
                   {"r", "https://shop.example/pr"},
                   {"address", addr},
                   {"memo", "rent \xE2\x82\xAC"}};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(json_dumps(out), json_dumps(expected));  // same order
}

// ---------------------------------------------------------------------------
// Building

TEST(CreateBip21Uri, Parts) {
  std::string addr = p2pkh_address();
  std::string segwit = p2wsh_address();
  struct Case {
    std::string addr;
    std::optional<std::int64_t> amount;
    std::string message;
    json extra;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {addr, 150000000, "a b", nullptr, "litecoin:" + addr + "?amount=1.5&message=a%20b"},
      {addr, std::nullopt, "", nullptr, "litecoin:" + addr},
      {addr, 0, "", nullptr, "litecoin:" + addr},
      {segwit, 1, "", nullptr, "litecoin:" + segwit + "?amount=0.00000001"},
      {addr, 100000000, "", nullptr, "litecoin:" + addr + "?amount=1"},
      {addr, 8400000000000000, "", nullptr, "litecoin:" + addr + "?amount=84000000"},
      {addr, std::nullopt, "rent", nullptr, "litecoin:" + addr + "?message=rent"},
      {addr, std::nullopt, "\xC3\xA9t\xC3\xA9", nullptr, "litecoin:" + addr + "?message=%C3%A9t%C3%A9"},
      {addr, std::nullopt, "keep_.-~/Az09", nullptr, "litecoin:" + addr + "?message=keep_.-~/Az09"},
      {addr, std::nullopt, "&=?#+%;:", nullptr, "litecoin:" + addr + "?message=%26%3D%3F%23%2B%25%3B%3A"},
      {addr, 0, "", json({{"time", "1700000000"}, {"exp", "3600"}}),
       "litecoin:" + addr + "?time=1700000000&exp=3600"},
      {addr, 2500000, "m", json({{"z", "1"}, {"a", "x y"}}), "litecoin:" + addr + "?amount=0.025&message=m&z=1&a=x%20y"},
      {addr, std::nullopt, "", json({{"exp", 3600}, {"ok", true}}), "litecoin:" + addr + "?exp=3600&ok=True"},
      {addr, std::nullopt, "", json::array({json::array({"b", "2"}), json::array({"a", "1"})}),
       "litecoin:" + addr + "?b=2&a=1"},
      {addr, std::nullopt, "", json({{"", "v"}, {"k-_.~/", "v"}}), "litecoin:" + addr + "?=v&k-_.~/=v"},
      // Invalid addresses give the empty text, before anything else.
      {"", 100, "m", nullptr, ""},
      {"xyz", 100, "m", json({{"a b", "1"}}), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(create_bip21_uri(c.addr, c.amount, c.message, c.extra), c.expected) << c.expected;
}

TEST(CreateBip21Uri, IllegalKeys) {
  std::string addr = p2pkh_address();
  struct Case {
    json extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json({{"a b", "1"}}), "illegal key for URI: 'a b'"},
      {json({{"ok", "1"}, {"a&b", "1"}}), "illegal key for URI: 'a&b'"},
      {json({{"a=b", "1"}}), "illegal key for URI: 'a=b'"},
      {json({{"\xC3\xA9", "1"}}), "illegal key for URI: '\xC3\xA9'"},
      {json({{"it's", "1"}}), "illegal key for URI: \"it's\""},
      {json::array({json::array({1, "x"})}), "illegal key for URI: 1"},
      {json::array({json::array({nullptr, "x"})}), "illegal key for URI: None"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text<VantorelError>([&] { create_bip21_uri(addr, 1000, "m", c.extra); }), c.error)
        << c.extra.dump();
  EXPECT_THROW(create_bip21_uri(addr, 1, "", json::array({"ab"})), TypeError);
  EXPECT_THROW(create_bip21_uri(addr, 1, "", json("a=b")), TypeError);
}

TEST(CreateBip21Uri, RoundTripsThroughTheParser) {
  for (auto select : {set_mainnet, set_testnet}) {
    NetScope scope(select);
    struct Case {
      std::string addr;
      std::optional<std::int64_t> amount;
      std::string message;
    };
    const std::vector<Case> cases = {
        {p2pkh_address(), 123456789, "lunch & coffee; 100% + tip"},
        {p2sh_address(), 1, "\xE2\x82\xAC \xF0\x9F\x98\x80"},
        {p2wpkh_address(), 8400000000000000, ""},
        {p2wsh_address(), std::nullopt, "x"},
    };
    for (const auto& c : cases) {
      std::string uri = create_bip21_uri(c.addr, c.amount, c.message, json({{"time", "5"}, {"exp", "60"}}));
      json out = parse_URI(uri);
      EXPECT_EQ(out["address"], c.addr) << uri;
      EXPECT_EQ(out.contains("amount"), c.amount.has_value()) << uri;
      if (c.amount) {
        EXPECT_EQ(out["amount"], *c.amount) << uri;
      }
      EXPECT_EQ(out.value("message", ""), c.message) << uri;
      EXPECT_EQ(out.value("memo", ""), c.message) << uri;
      EXPECT_EQ(out["time"], 5) << uri;
      EXPECT_EQ(out["exp"], 60) << uri;
    }
  }
}

TEST(UriQuoting, QuoteAndUnquote) {
  EXPECT_EQ(uri_quote("a b"), "a%20b");
  EXPECT_EQ(uri_quote(std::string("\x00\x7f\xff", 3)), "%00%7F%FF");
  EXPECT_EQ(uri_quote("AZaz09_.-~/"), "AZaz09_.-~/");
  // Every byte survives quoting and form decoding (valid UTF-8 only).
  std::string all;
  for (int c = 1; c < 128; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(form_unquote(uri_quote(all)), all);
  EXPECT_EQ(form_unquote("%00"), std::string(1, '\0'));
}

// ---------------------------------------------------------------------------
// Lightning texts

TEST(Bolt11Text, Extraction) {
  const std::string invoice39 = "lnltc1" + std::string(33, 'q');  // 39 characters
  const std::string invoice40 = invoice39 + "p";
  const std::string upper40 = "LNLTC1" + std::string(33, 'Q') + "P";
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {invoice40, invoice40},
      {upper40, invoice40},
      {"LIGHTNING:" + upper40, invoice40},
      {"Lightning:" + invoice40, invoice40},
      {"lightning:" + invoice39, invoice39},  // the scheme counts for the length
      {"  \t" + invoice40 + "\n ", invoice40},
      {invoice39, std::nullopt},
      {"  " + invoice39 + "  ", std::nullopt},
      {"lightning:" + std::string(30, 'a'), std::nullopt},
      {"lightning:x" + invoice40, std::nullopt},
      {"litecoin:" + invoice40, std::nullopt},
      {"xln" + invoice40, std::nullopt},
      {"", std::nullopt},
      {"LN" + std::string(37, 'A') + "\xC3\x89", "ln" + std::string(37, 'a') + "\xC3\xA9"},
      // 38 characters in 39 bytes: too short.
      {"ln" + std::string(35, 'a') + "\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(maybe_extract_bolt11_invoice(c.text), c.expected) << c.text;
}

// ---------------------------------------------------------------------------
// Payment requests

namespace {

// A started loop of its own and a clean obtainer slot for each test.
class PaymentRequestScheduling : public ::testing::Test {
 protected:
  void SetUp() override {
    set_payment_request_obtainer(nullptr);
    loop = std::make_shared<EventLoop>();
    loop->start();
    run_sync(*loop, noop(), 2s);
  }
  void TearDown() override {
    loop->stop();
    loop->join();
    loop.reset();
    set_payment_request_obtainer(nullptr);
  }
  static asio::awaitable<void> noop() { co_return; }
  // Waits until everything posted to the loop before now has run.
  void drain() { run_sync(*loop, noop(), 2s); }

  struct Calls {
    std::mutex mutex;
    std::vector<std::any> requests;
    std::atomic<bool> on_loop_thread{true};
    std::size_t count() {
      std::lock_guard lock(mutex);
      return requests.size();
    }
  };
  OnPaymentRequest recorder(std::shared_ptr<Calls> calls) {
    return [calls, l = loop](std::any request) {
      if (!l->is_loop_thread()) calls->on_loop_thread = false;
      std::lock_guard lock(calls->mutex);
      calls->requests.push_back(std::move(request));
    };
  }

  std::shared_ptr<EventLoop> loop;
};

}  // namespace

TEST_F(PaymentRequestScheduling, WithoutObtainerTheFailureIsLogged) {
  LogCapture logs;
  auto calls = std::make_shared<Calls>();
  ASSERT_FALSE(has_payment_request_obtainer());
  json out = parse_URI("litecoin:?r=https://shop.example/pr", recorder(calls), loop.get());
  EXPECT_EQ(out, json({{"r", "https://shop.example/pr"}}));
  EXPECT_TRUE(wait_until([&] { return logs.contains("no payment request handler is registered"); }));
  drain();
  EXPECT_EQ(calls->count(), 0u);
  EXPECT_TRUE(logs.contains("failed to obtain the payment request"));
}

TEST_F(PaymentRequestScheduling, ObtainedRequestReachesTheCallback) {
  auto seen = std::make_shared<std::vector<json>>();
  set_payment_request_obtainer([seen](json uri_map) -> asio::awaitable<std::any> {
    seen->push_back(uri_map);  // on the loop thread only
    co_return std::any(std::string("request for ") + uri_map.value("r", uri_map.value("name", "")));
  });
  ASSERT_TRUE(has_payment_request_obtainer());
  const Bytes sig(65, 7);
  struct Case {
    std::string uri;
    bool fetches;
  };
  std::string addr = p2pkh_address();
  const std::vector<Case> cases = {
      {"litecoin:?r=https://shop.example/pr", true},
      {"litecoin:" + addr + "?amount=1&r=https://shop.example/pr", true},
      {"litecoin:" + addr + "?name=shop.example&sig=" + base_encode(sig, 58), true},
      {"litecoin:" + addr + "?name=shop.example", false},
      {"litecoin:" + addr + "?sig=" + base_encode(sig, 58), false},
      {"litecoin:" + addr + "?amount=1", false},
      {addr, false},
  };
  std::size_t expected_calls = 0;
  for (const auto& c : cases) {
    auto calls = std::make_shared<Calls>();
    json out = parse_URI(c.uri, recorder(calls), loop.get());
    drain();
    drain();
    if (c.fetches) {
      ++expected_calls;
      ASSERT_EQ(calls->count(), 1u) << c.uri;
      EXPECT_TRUE(calls->on_loop_thread) << c.uri;
      std::string want = "request for " + out.value("r", out.value("name", ""));
      EXPECT_EQ(std::any_cast<std::string>(calls->requests[0]), want) << c.uri;
    } else {
      EXPECT_EQ(calls->count(), 0u) << c.uri;
    }
  }
  std::vector<json> maps = run_sync(*loop, [seen]() -> asio::awaitable<std::vector<json>> { co_return *seen; }(), 2s);
  ASSERT_EQ(maps.size(), expected_calls);
  // The obtainer sees the parsed map (the signature already as hex).
  EXPECT_EQ(maps[2]["sig"], bh2u(sig));
  EXPECT_EQ(maps[2]["address"], addr);
  EXPECT_EQ(maps[1]["amount"], 100000000);

  // Without a callback nothing is obtained.
  parse_URI("litecoin:?r=https://shop.example/pr", nullptr, loop.get());
  drain();
  EXPECT_EQ(run_sync(*loop, [seen]() -> asio::awaitable<std::size_t> { co_return seen->size(); }(), 2s),
            expected_calls);
}

TEST_F(PaymentRequestScheduling, ParseReturnsBeforeTheRequestArrives) {
  // The obtainer waits for an event that is set only after parse_URI has returned.
  auto release = std::make_shared<Event>();
  set_payment_request_obtainer([release](json) -> asio::awaitable<std::any> {
    co_await release->wait();
    co_return std::any(42);
  });
  auto calls = std::make_shared<Calls>();
  parse_URI("litecoin:?r=https://shop.example/slow", recorder(calls), loop.get());
  drain();
  EXPECT_EQ(calls->count(), 0u);
  call_soon_threadsafe(*loop, [release] { release->set(); });
  EXPECT_TRUE(wait_until([&] { return calls->count() == 1; }));
  EXPECT_EQ(std::any_cast<int>(calls->requests[0]), 42);
}

TEST_F(PaymentRequestScheduling, FailingObtainerIsLoggedAndSkipsTheCallback) {
  LogCapture logs;
  set_payment_request_obtainer([](json) -> asio::awaitable<std::any> {
    throw VantorelError("payment URL not pointing to a payment request handling server");
    co_return std::any();
  });
  auto calls = std::make_shared<Calls>();
  parse_URI("litecoin:?r=https://shop.example/pr", recorder(calls), loop.get());
  EXPECT_TRUE(wait_until([&] { return logs.contains("payment URL not pointing to a payment request handling server"); }));
  drain();
  EXPECT_EQ(calls->count(), 0u);
}

TEST_F(PaymentRequestScheduling, ParseErrorsScheduleNothing) {
  auto count = std::make_shared<std::atomic<int>>(0);
  set_payment_request_obtainer([count](json) -> asio::awaitable<std::any> {
    ++*count;
    co_return std::any();
  });
  auto calls = std::make_shared<Calls>();
  EXPECT_THROW(parse_URI("litecoin:?r=https://x&time=abc", recorder(calls), loop.get()), InvalidBitcoinURI);
  drain();
  EXPECT_EQ(*count, 0);
  EXPECT_EQ(calls->count(), 0u);
}
