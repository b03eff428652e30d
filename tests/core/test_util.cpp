/*
 * Pins down exact results of the core helpers: error texts, amount and time formatting, the
 * indexed ordered map, byte and hex conversion, number checks, random draws and console input.
 * Expected strings are literal, so a change in wording, spacing or rounding shows up here. Three
 * tests touch process-wide state, namely the TZ variable, the line input hook and file descriptor
 * 0, and each resets it at its end because later tests run in the same process.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/util.h"

using namespace vantorel;

namespace {
// Parses from text so that a value such as 2.345 reaches the test exactly and not through a binary
// double.
Decimal D(const char* s) { return Decimal::from_string(s); }
// Takes ints so that characters and values such as 0xc3 can share one list; each is narrowed to
// its low eight bits.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}
}  // namespace

TEST(Exceptions, TextsAndKinds) {
  // The fixed first line ends in a newline even without a detail. what() appends the detail to it,
  // while message() returns the detail alone.
  EXPECT_STREQ(FileImportFailed().what(), "Failed to import from file.\n");
  EXPECT_STREQ(FileImportFailed("bad").what(), "Failed to import from file.\nbad");
  EXPECT_EQ(FileImportFailed("bad").message(), "bad");
  EXPECT_STREQ(FileExportFailed("disk full").what(), "Failed to export to file.\ndisk full");
  EXPECT_STREQ(NotEnoughFunds().what(), "Insufficient funds");
  EXPECT_STREQ(UnrelatedTransactionException().what(), "Transaction is unrelated to this wallet.");
  // The kind is the bare class name, with no namespace, for standard exceptions too.
  EXPECT_EQ(exception_kind(FileImportFailed()), "FileImportFailed");
  EXPECT_EQ(exception_kind(InvoiceError("x")), "InvoiceError");
  EXPECT_EQ(exception_kind(std::out_of_range("x")), "out_of_range");
  EXPECT_EQ(exception_kind(DecimalError("x")), "DecimalError");
  // The derived classes are caught by their bases.
  try {
    throw InvoiceError("expired");
  } catch (const UserFacingException& e) {
    EXPECT_STREQ(e.what(), "expired");
  }
}

TEST(Satoshis, Forms) {
  Satoshis s{150000000};
  // The text is the amount divided by 100000000 without trailing zeros, so 150000000 gives 1.5. A
  // single unit must still print in plain digits, not with an exponent.
  EXPECT_EQ(s.to_string(), "1.5");
  EXPECT_EQ(s.debug_string(), "Satoshis(150000000)");
  EXPECT_EQ(Satoshis{1}.to_string(), "0.00000001");
  EXPECT_EQ(s + Satoshis{50000000}, Satoshis{200000000});
  EXPECT_FALSE(s == Satoshis{1});
  json j = s;
  EXPECT_EQ(j, json("1.5"));
}

TEST(Fiat, TextAndEquality) {
  // A missing value and a NaN print alike, yet they differ in arithmetic and are built
  // differently, so both are checked.
  EXPECT_EQ(Fiat(std::nullopt, "USD").to_string(), "No Data");
  EXPECT_EQ(Fiat(Decimal::nan(), "USD").to_string(), "No Data");
  EXPECT_EQ(Fiat(D("1.5"), "USD").to_string(), "1.50");
  EXPECT_EQ(Fiat(D("2.345"), "USD").to_string(), "2.34");  // half to even
  EXPECT_EQ(Fiat(D("1234.5"), "EUR").to_ui_string(), "1234.50 EUR");
  EXPECT_EQ(Fiat(D("1"), "EUR").debug_string(), "Fiat(1.00)");
  // Two NaN values of one currency are equal; different currencies never are.
  EXPECT_EQ(Fiat(Decimal::nan(), "USD"), Fiat(Decimal::nan(), "USD"));
  EXPECT_FALSE(Fiat(Decimal::nan(), "USD") == Fiat(Decimal::nan(), "EUR"));
  EXPECT_FALSE(Fiat(D("1"), "USD") == Fiat(D("1"), "EUR"));
  // Equality goes by numeric value, not by the digits written, and a missing value is not the same
  // as zero.
  EXPECT_EQ(Fiat(D("1.0"), "USD"), Fiat(D("1"), "USD"));
  EXPECT_EQ(Fiat(std::nullopt, "USD"), Fiat(std::nullopt, "USD"));
  EXPECT_FALSE(Fiat(std::nullopt, "USD") == Fiat(D("0"), "USD"));
  EXPECT_FALSE(Fiat(Decimal::nan(), "USD") == Fiat(D("1"), "USD"));
  // Sums need the same currency and known values.
  Fiat sum = Fiat(D("1.25"), "USD") + Fiat(D("2.5"), "USD");
  EXPECT_EQ(sum.value()->to_sci_string(), "3.75");
  EXPECT_EQ(sum.ccy(), "USD");
  EXPECT_THROW(Fiat(D("1"), "USD") + Fiat(D("1"), "EUR"), ValueError);
  // The currencies match here, so the missing value alone must cause the TypeError.
  EXPECT_THROW(Fiat(std::nullopt, "USD") + Fiat(D("1"), "USD"), TypeError);
  json j = Fiat(D("3"), "USD");
  EXPECT_EQ(j, json("3.00"));
}

TEST(TxMinedInfo, JsonForm) {
  TxMinedInfo info;
  // Two of the five slots stay unset. They must appear as null so that the header hash keeps its
  // place at the end of the array.
  info.height = 100;
  info.conf = 3;
  info.header_hash = "ab";
  json j = info;
  EXPECT_EQ(j, json::parse(R"([100, 3, null, null, "ab"])"));
  EXPECT_EQ(info, info);
}

TEST(DateTimeText, EncoderRule) {
  // 2 January 2020, 03:04:05 UTC.
  const auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1577934245));
  DateTime dt = utc_datetime(tp);
  EXPECT_EQ(datetime_isoformat(dt), "2020-01-02 03:04:05");
  // The JSON text is the ISO text less its last three characters. Without a fraction that drops
  // the seconds, ":05"; with one, .123456 becomes .123.
  EXPECT_EQ(datetime_to_json_text(dt), "2020-01-02 03:04");
  DateTime us = utc_datetime(tp + std::chrono::microseconds(123456));
  EXPECT_EQ(us.microsecond, 123456);
  EXPECT_EQ(datetime_to_json_text(us), "2020-01-02 03:04:05.123");
  json j = us;
  EXPECT_EQ(j, json("2020-01-02 03:04:05.123"));
  // An aware time carries its offset, of which the last three characters go.
  EXPECT_EQ(datetime_to_json_text(utc_datetime(tp, true)), "2020-01-02 03:04:05+00");
  // Before the epoch the microseconds still count forward.
  DateTime before = utc_datetime(std::chrono::system_clock::time_point(std::chrono::microseconds(-1)));
  // One microsecond before the epoch rounds down to second -1, which is 23:59:59, leaving 999999
  // microseconds. Rounding toward zero would give second 0 and a negative remainder.
  EXPECT_EQ(datetime_isoformat(before), "1969-12-31 23:59:59.999999");
  // Local time follows TZ.
  const char* old_tz = std::getenv("TZ");
  // The old value is copied because setenv may invalidate the pointer from getenv. Afterwards
  // old_tz serves only to tell whether TZ was set at all.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC-2", 1);
  ::tzset();
  // POSIX zone strings count westward, so "UTC-2" lies two hours east of UTC and 03:04 reads as
  // 05:04.
  EXPECT_EQ(datetime_to_json_text(local_datetime(tp)), "2020-01-02 05:04");
  // An unset TZ differs from an empty one, so it is removed again and not set to "". The tzset
  // call after it makes the C library take up the change.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(OrderedDictWithIndex, PositionsFollowChanges) {
  OrderedDictWithIndex<std::string, int> d;
  d.set("a", 1);
  d.set("b", 2);
  // Writing through the index operator appends a new key, just as set does.
  d["c"] = 3;
  EXPECT_EQ(d.pos_from_key("c"), 2u);
  EXPECT_EQ(d.value_from_pos(1), 2);
  d.set("a", 10);  // an update keeps the place
  EXPECT_EQ(d.pos_from_key("a"), 0u);
  EXPECT_EQ(d.value_from_pos(0), 10);
  EXPECT_TRUE(d.erase("a"));
  EXPECT_FALSE(d.erase("a"));
  // Removing "a" from the front moves each later key down by one place.
  EXPECT_EQ(d.pos_from_key("b"), 0u);
  EXPECT_EQ(d.pos_from_key("c"), 1u);
  d.move_to_end("b");
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(d.pos_from_key("b"), 1u);
  // Passing false moves the key to the front instead of the end.
  d.move_to_end("b", false);
  EXPECT_EQ(d.pos_from_key("b"), 0u);
  // The existing "b" keeps position 0 and only changes its value, while the new "z" goes to the
  // end.
  d.update({{"z", 26}, {"b", 20}});
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "c", "z"}));
  EXPECT_EQ(d.value_from_pos(0), 20);
  auto last = d.popitem();
  EXPECT_EQ(last.first, "z");
  EXPECT_EQ(d.pop("b"), 20);
  EXPECT_EQ(d.pos_from_key("c"), 0u);
  EXPECT_THROW(d.pos_from_key("b"), std::out_of_range);
  EXPECT_THROW(d.value_from_pos(5), std::out_of_range);
  d.clear();
  EXPECT_TRUE(d.empty());
  EXPECT_THROW(d.popitem(), std::out_of_range);
}

TEST(TextAndBytes, Conversions) {
  EXPECT_EQ(to_bytes("h\xc3\xa9"), B({'h', 0xc3, 0xa9}));
  EXPECT_EQ(to_bytes("abc", "ascii"), B({'a', 'b', 'c'}));
  // The input is UTF-8: its two bytes are one character, U+00E9, which Latin-1 writes as the
  // single byte 0xe9. ASCII has no such character and must throw.
  EXPECT_EQ(to_bytes("\xc3\xa9", "latin-1"), B({0xe9}));
  EXPECT_THROW(to_bytes("\xc3\xa9", "ascii"), ValueError);
  EXPECT_THROW(to_bytes("x", "ebcdic"), ValueError);
  EXPECT_EQ(to_string(B({0xe9}), "latin1"), "\xc3\xa9");
  EXPECT_EQ(to_string(B({'o', 'k'})), "ok");
  // The byte 0xff cannot occur in UTF-8, so decoding must fail and not substitute a character.
  EXPECT_THROW(to_string(B({0xff})), ValueError);
  const std::uint8_t raw[] = {1, 2};
  EXPECT_EQ(to_bytes(json_bytes(raw)), B({1, 2}));
  EXPECT_EQ(to_bytes(json("ab")), B({'a', 'b'}));
  EXPECT_EQ(json_to_string(json("ab")), "ab");
  EXPECT_EQ(json_to_string(json_bytes(raw)), std::string("\x01\x02"));
  // A try block is used instead of EXPECT_THROW so that the message can be compared; FAIL reports
  // the case where nothing is thrown.
  try {
    to_bytes(json(5));
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Not a string or bytes like object");
  }
  EXPECT_THROW(json_to_string(json::array()), TypeError);
  EXPECT_THROW(json_to_string(json_decimal(D("1"))), TypeError);
  EXPECT_THROW(json_to_string(json_bytes(std::vector<std::uint8_t>{0xff})), ValueError);
}

TEST(TextAndBytes, Hex) {
  EXPECT_EQ(bfh("00ffA0"), B({0, 0xff, 0xa0}));
  // Whitespace is skipped before, between and after pairs of digits.
  EXPECT_EQ(bfh(" 00 ff\n10 "), B({0, 0xff, 0x10}));
  EXPECT_EQ(bfh(""), Bytes{});
  EXPECT_EQ(bh2u(B({0, 0xab, 0xff})), "00abff");
  // Positions count from 0 in the whole text. For "0" the missing second digit is reported at 1,
  // where it was expected; in "0 1" the space at 1 splits a pair, which is not allowed.
  struct {
    const char* text;
    const char* error;
  } bad[] = {{"0", "position 1"}, {"zz", "position 0"}, {"0 1", "position 1"}, {"00g0", "position 2"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    try {
      bfh(c.text);
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("non-hexadecimal number found in fromhex() arg at ") + c.error);
    }
    EXPECT_FALSE(is_hex_str(c.text));
  }
  EXPECT_TRUE(is_hex_str(""));
  EXPECT_TRUE(is_hex_str("ab cd"));
  // A JSON value that is not a string gives false and does not throw.
  EXPECT_FALSE(is_hex_str(json(12)));
  EXPECT_TRUE(is_hex_str(json("0a")));
  const std::string h64(64, 'a');
  // The near misses are 63 digits, 66 valid digits, and 64 characters of which the last is no hex
  // digit.
  EXPECT_TRUE(is_hash256_str(h64));
  EXPECT_FALSE(is_hash256_str(h64.substr(1)));
  EXPECT_FALSE(is_hash256_str(h64 + "aa"));
  EXPECT_FALSE(is_hash256_str(std::string(63, 'a') + "g"));
  EXPECT_TRUE(is_hash256_str(json(h64)));
  EXPECT_FALSE(is_hash256_str(json(nullptr)));
}

TEST(TextAndBytes, XorAndCompare) {
  // The result is as long as the shorter input: 1^1=0, 2^1=3, 3^1=2, and the two extra bytes are
  // ignored.
  EXPECT_EQ(xor_bytes(B({1, 2, 3}), B({1, 1, 1, 1, 1})), B({0, 3, 2}));
  EXPECT_EQ(xor_bytes(B({}), B({1})), Bytes{});
  EXPECT_TRUE(constant_time_compare("secret", "secret"));
  EXPECT_FALSE(constant_time_compare("secret", "secreT"));
  EXPECT_FALSE(constant_time_compare("secret", "secret2"));
  EXPECT_TRUE(constant_time_compare("", ""));
}

TEST(TextAndBytes, Utf8) {
  EXPECT_TRUE(is_valid_utf8("a\xc3\xa9\xf0\x9f\x98\x80"));
  // In order: a byte UTF-8 never uses, an overlong form, a surrogate, a value above U+10FFFF, a
  // sequence cut short and a stray continuation byte.
  for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid_utf8(bad));
  }
  // Characters are counted, not bytes: sequences of 1, 2 and 4 bytes give 3.
  EXPECT_EQ(utf8_length("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
  std::string out;
  utf8_append(out, 0x1F600);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80");
}

TEST(Numbers, IntegerChecks) {
  // Booleans count as integers, while a decimal held in JSON counts as no number at all. The
  // largest uint64_t guards against reading an unsigned value as a negative signed one.
  struct {
    json v;
    bool integer, non_negative_integer, int_or_float, non_negative_int_or_float;
  } cases[] = {
      {json(3), true, true, true, true},
      {json(-3), true, false, true, false},
      {json(std::numeric_limits<uint64_t>::max()), true, true, true, true},
      {json(true), true, true, true, true},
      {json(false), true, true, true, true},
      {json(1.5), false, false, true, true},
      {json(-0.5), false, false, true, false},
      {json("3"), false, false, false, false},
      {json(nullptr), false, false, false, false},
      {json_decimal(D("3")), false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.dump());
    EXPECT_EQ(is_integer(c.v), c.integer);
    EXPECT_EQ(is_non_negative_integer(c.v), c.non_negative_integer);
    EXPECT_EQ(is_int_or_float(c.v), c.int_or_float);
    EXPECT_EQ(is_non_negative_int_or_float(c.v), c.non_negative_int_or_float);
  }
}

TEST(Numbers, ChunksVersionsMultisigBits) {
  auto c = chunks(std::vector<int>{1, 2, 3, 4, 5}, 2);
  EXPECT_EQ(c, (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));
  // Empty input gives no chunks, not one empty chunk.
  EXPECT_TRUE(chunks(std::vector<int>{}, 3).empty());
  try {
    chunks(std::vector<int>{1}, 0);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "size must be positive, not 0");
  }

  EXPECT_EQ(versiontuple("4.0.9"), (std::vector<int64_t>{4, 0, 9}));
  // Parts compare as numbers; as text, "4.0.10" would sort before "4.0.9". Where one version is
  // the start of the other, the shorter is the smaller.
  EXPECT_LT(versiontuple("4.0.9"), versiontuple("4.0.10"));
  EXPECT_LT(versiontuple("4.0"), versiontuple("4.0.0"));
  EXPECT_EQ(versiontuple("10"), (std::vector<int64_t>{10}));
  try {
    versiontuple("4.x.1");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'x'");
  }
  EXPECT_THROW(versiontuple("4..1"), ValueError);

  EXPECT_EQ(multisig_type("2of3"), std::make_pair(2, 3));
  EXPECT_EQ(multisig_type("15of15"), std::make_pair(15, 15));
  // The pattern is tied to the start of the text only: trailing characters are ignored, but
  // leading ones prevent a match.
  EXPECT_EQ(multisig_type("1of2x"), std::make_pair(1, 2));
  EXPECT_FALSE(multisig_type("standard").has_value());
  EXPECT_FALSE(multisig_type("of3").has_value());
  EXPECT_FALSE(multisig_type("2of").has_value());
  EXPECT_FALSE(multisig_type("x2of3").has_value());

  // 77 is 64 + 8 + 4 + 1, hence bits 6, 3, 2 and 0, listed from the lowest up.
  EXPECT_EQ(list_enabled_bits(uint64_t{77}), (std::vector<int>{0, 2, 3, 6}));
  EXPECT_TRUE(list_enabled_bits(uint64_t{0}).empty());
  EXPECT_EQ(list_enabled_bits(uint64_t{1} << 63), (std::vector<int>{63}));
  EXPECT_EQ(list_enabled_bits((Decimal::Int(1) << 100) + 5), (std::vector<int>{0, 2, 100}));
  EXPECT_THROW(list_enabled_bits(Decimal::Int(-1)), ValueError);
}

TEST(Randomness, Randrange) {
  // Draws run from 1 to the bound less one, so a bound of 2 can only give 1, and bounds of 1 or 0
  // leave nothing to draw and throw.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(randrange(uint64_t{2}), 1u);
  EXPECT_THROW(randrange(uint64_t{1}), ValueError);
  EXPECT_THROW(randrange(uint64_t{0}), ValueError);
  std::set<uint64_t> seen;
  for (int i = 0; i < 400; ++i) {
    uint64_t k = randrange(uint64_t{5});
    EXPECT_GE(k, 1u);
    EXPECT_LT(k, 5u);
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 4u);  // every value turns up (failure odds ~ 4 * 0.75^400)
  EXPECT_EQ(randrange(Decimal::Int(2)), 1);
  EXPECT_THROW(randrange(Decimal::Int(1)), ValueError);
  const Decimal::Int order("115792089237316195423570985008687907852837564279074904382605163141518161494337");
  for (int i = 0; i < 20; ++i) {
    auto k = randrange(order);
    EXPECT_GE(k, 1);
    EXPECT_LT(k, order);
  }
  // Large bounds use the full range (not just the low bits).
  bool high = false;
  // About half of all draws should exceed half the bound, so twenty misses in a row happen by
  // chance about once in a million runs.
  for (int i = 0; i < 20 && !high; ++i) high = randrange(order) > (order >> 1);
  EXPECT_TRUE(high);
}

TEST(Randomness, ShuffledCopy) {
  std::vector<int> items(50);
  for (int i = 0; i < 50; ++i) items[static_cast<std::size_t>(i)] = i;
  auto copy = random_shuffled_copy(items);
  EXPECT_NE(copy, items);  // 1 / 50! chance of a false failure
  // The input is ascending, so sorting the copy must give it back. This shows that no element was
  // lost or repeated and that the input itself was not shuffled.
  std::sort(copy.begin(), copy.end());
  EXPECT_EQ(copy, items);
}

TEST(Console, PrintAndInput) {
  // Values print in Python style, with True and single quotes inside an object, but a string at
  // the top level has no quotes and the decimal keeps its trailing zero.
  EXPECT_EQ(detail::join_text_forms("a", 1, 2.5, true, json::object({{"k", "v"}}), json("t"), Satoshis{150000000},
                                    D("1.10")),
            "a 1 2.5 True {'k': 'v'} t 1.5 1.10");
  testing::internal::CaptureStdout();
  print_msg("hello", 42);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello 42\n");
  testing::internal::CaptureStderr();
  print_stderr("oops");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "oops\n");

  set_line_input([](std::string_view prompt) -> std::optional<std::string> { return "answer to " + std::string(prompt); });
  EXPECT_EQ(line_input("q? "), "answer to q? ");
  // An empty function removes the hook, so the lambda does not answer prompts in later tests.
  set_line_input({});
}

TEST(Console, RawInputReadsOneLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const char data[] = "first line\nsecond";
  // Leaves out the terminating NUL. The write end is closed next, since otherwise the third read
  // would wait for more data and never see the end of input.
  ASSERT_EQ(::write(fds[1], data, sizeof data - 1), static_cast<ssize_t>(sizeof data - 1));
  ::close(fds[1]);
  // Keeps a duplicate of the real standard input, because dup2 replaces descriptor 0 with the
  // pipe.
  int saved = ::dup(0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  testing::internal::CaptureStdout();
  auto a = raw_input("> ");
  auto b = raw_input();
  auto c = raw_input();
  std::string out = testing::internal::GetCapturedStdout();
  ::dup2(saved, 0);
  ::close(saved);
  // The end-of-file mark on stdin outlives the switch back of the descriptor and could make later
  // reads fail at once.
  clearerr(stdin);
  EXPECT_EQ(out, "> ");
  EXPECT_EQ(a, "first line");
  // Text that ends without a newline still counts as a line; only the read after it reports the
  // end of input, as no value.
  EXPECT_EQ(b, "second");
  EXPECT_FALSE(c.has_value());
}
