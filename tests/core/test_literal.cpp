/*
 * Checks the conversion between JSON values and Python-style literal text in both directions. The
 * writer tests cover quoting, escapes, containers and the shortest float text; the reader tests
 * cover scalars, strings, containers, refused input and limits, and one test feeds the writer's
 * output back to the reader. Values that JSON lacks travel as tagged decimals or byte strings, so
 * many checks look at the kind of a value as well as its content. Tables of cases use SCOPED_TRACE
 * to name the failing entry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/json.h"
#include "core/literal.h"

using namespace vantorel;

namespace {
json dec(const char* text) { return json_decimal(Decimal::from_string(text)); }
// Gives the scientific form, where the exponent stays visible: 1e400 reads back as 1E+400 instead
// of 400 zeros.
std::string dec_text(const json& v) { return json_to_decimal(v).to_sci_string(); }
}  // namespace

// Single quotes are the default. Double quotes are used when the text has an apostrophe but no
// double quote; with both present, single quotes stay and the apostrophe is escaped.
TEST(LiteralWrite, TextQuotingAndEscapes) {
  struct {
    const char* text;
    const char* literal;
  } cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"a\"b", "'a\"b'"},
      {"a'b\"c", "'a\\'b\"c'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\t\n\r", "'\\t\\n\\r'"},
      // Printable non-ASCII stays; separators, format and private-use
      // characters are escaped by their code point.
      {"\xc3\xa9\xf0\x9f\x98\x80", "'\xc3\xa9\xf0\x9f\x98\x80'"},
      {"\xc2\x80\xc2\xa0\xc2\xad", "'\\x80\\xa0\\xad'"},
      {"\xe2\x80\xa8\xee\x80\x80", "'\\u2028\\ue000'"},
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},
      // Bytes that are not UTF-8.
      {"a\xff", "'a\\udcff'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_literal_string(c.text), c.literal);
  }
  // The explicit length is needed because the text starts with a zero byte, where a plain C string
  // would end.
  EXPECT_EQ(to_literal_string(std::string("\x00\x1f\x7f", 3)), "'\\x00\\x1f\\x7f'");
  // The source literal is split after \x00 because the following a is a hex digit and would join
  // the escape. The length 6 counts the zero byte, a, the apostrophe, the backslash, 0x7f and
  // 0xff.
  EXPECT_EQ(to_literal_bytes(std::string("\x00" "a'\\\x7f\xff", 6)), "b\"\\x00a'\\\\\\x7f\\xff\"");
  EXPECT_EQ(to_literal_bytes("it's"), "b\"it's\"");
}

TEST(LiteralWrite, Values) {
  json v = json::object();
  v["a"] = json::array({1, json::array({2}), json::array(), json::array({3, 4})});
  v["b"] = nullptr;
  v["c"] = true;
  v["d"] = 1.5;
  v["e"] = "it's";
  v["f"] = dec("1.50");
  const std::uint8_t raw[] = {0, 'a'};
  v["g"] = json_bytes(raw);
  EXPECT_EQ(to_literal(v),
            "{'a': [1, [2], [], [3, 4]], 'b': None, 'c': True, 'd': 1.5, 'e': \"it's\", 'f': Decimal('1.50'), "
            "'g': b'\\x00a'}");
  LiteralWriteOptions tuples;
  // As tuples, a one-item array needs its trailing comma: (2) would read back as the bare number
  // 2.
  tuples.arrays_as_tuples = true;
  EXPECT_EQ(to_literal(json::array({json::array({2}), json::array(), json::array({3, 4})}), tuples),
            "((2,), (), (3, 4))");
  EXPECT_EQ(to_literal(json::array({"127.0.0.1", 7777}), tuples), "('127.0.0.1', 7777)");
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal
  // before the minus is applied.
  EXPECT_EQ(to_literal(json(-9223372036854775807LL - 1)), "-9223372036854775808");
  EXPECT_EQ(to_literal(json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(to_literal(json::object()), "{}");
  // Absurd nesting is cut off rather than overflowing the stack.
  json deep = json::array();
  // Each pass wraps the previous value in one more array, giving 1501 levels in the end.
  for (int i = 0; i < 1500; ++i) deep = json::array({deep});
  EXPECT_NE(to_literal(deep).find("..."), std::string::npos);
}

// The text is the shortest that reads back as the same double. Plain notation runs from 0.0001 to
// below 1e16 and has at least one decimal; outside that range an exponent of at least two digits
// is used, hence 1e-05 but 1000000000000000.0.
TEST(LiteralWrite, FloatRepr) {
  struct {
    double v;
    const char* text;
  } cases[] = {
      {60.0, "60.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.0001, "0.0001"},
      {-0.0, "-0.0"},
      {1.5e-07, "1.5e-07"},
      {2.5e300, "2.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {100.0, "100.0"},
      {1234.5678, "1234.5678"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(float_repr(c.v), c.text);
  }
}

TEST(LiteralEval, Scalars) {
  EXPECT_EQ(literal_eval("None"), json(nullptr));
  EXPECT_EQ(literal_eval("True"), json(true));
  EXPECT_EQ(literal_eval(" False "), json(false));
  EXPECT_EQ(literal_eval("7777"), json(7777));
  EXPECT_EQ(literal_eval("-5"), json(-5));
  EXPECT_EQ(literal_eval("+5"), json(5));
  EXPECT_EQ(literal_eval("- 5"), json(-5));
  EXPECT_EQ(literal_eval("1_000"), json(1000));
  EXPECT_EQ(literal_eval("0x_1F"), json(31));
  EXPECT_EQ(literal_eval("0o17"), json(15));
  EXPECT_EQ(literal_eval("0b101"), json(5));
  // A run of zeros is a valid zero, whereas 01 is refused in the error cases below.
  EXPECT_EQ(literal_eval("000"), json(0));
  // The digits alone exceed the signed 64-bit range, so the sign has to count before the range is
  // judged.
  EXPECT_EQ(literal_eval("-9223372036854775808"), json(std::numeric_limits<int64_t>::min()));
  // The largest unsigned 64-bit value is still an integer; one more would make it a decimal.
  EXPECT_TRUE(literal_eval("18446744073709551615").is_number_unsigned());
  // Beyond 64 bits: an exact decimal.
  json big = literal_eval("12345678901234567890123456789");
  ASSERT_TRUE(is_json_decimal(big));
  EXPECT_EQ(dec_text(big), "12345678901234567890123456789");
  // Hex 1 followed by sixteen zeros is 2^64, one past the unsigned range, so its negative is also
  // kept as a decimal.
  EXPECT_EQ(dec_text(literal_eval("-0x10000000000000000")), "-18446744073709551616");
  // Floats keep their exact text.
  EXPECT_EQ(dec_text(literal_eval("1.10")), "1.10");
  EXPECT_EQ(dec_text(literal_eval(".5")), "0.5");
  EXPECT_EQ(dec_text(literal_eval("5.")), "5");
  EXPECT_EQ(dec_text(literal_eval("1e-3")), "0.001");
  EXPECT_EQ(dec_text(literal_eval("-1.5E+3")), "-1.5E+3");
  // As a double this would overflow to infinity; as a decimal the exponent survives.
  EXPECT_EQ(dec_text(literal_eval("1e400")), "1E+400");
}

TEST(LiteralEval, Texts) {
  EXPECT_EQ(literal_eval("'abc'"), json("abc"));
  EXPECT_EQ(literal_eval("\"it's\""), json("it's"));
  EXPECT_EQ(literal_eval("u'x'"), json("x"));
  // Covers hex, four-digit, eight-digit, named and octal escapes in one go: \101 is octal for 65,
  // the letter A. An unknown escape such as \q keeps its backslash.
  EXPECT_EQ(literal_eval(R"('\x41\u00e9\U0001F600\N{EURO SIGN}\101\n\q')"),
            json("A\xc3\xa9\xf0\x9f\x98\x80\xe2\x82\xac" "A\n\\q"));
  EXPECT_EQ(literal_eval(R"(r"\n")"), json("\\n"));
  // In a raw string the backslash still stops the quote from ending the text, yet both characters
  // remain in the result.
  EXPECT_EQ(literal_eval(R"(r'\'')"), json("\\'"));
  EXPECT_EQ(literal_eval("'''a\nb'''"), json("a\nb"));
  EXPECT_EQ(literal_eval("\"\"\"q\"q\"\"\""), json("q\"q"));
  // A backslash before a line break removes both, joining the two lines.
  EXPECT_EQ(literal_eval("'a\\\nb'"), json("ab"));
  EXPECT_EQ(literal_eval("'\xc3\xa9'"), json("\xc3\xa9"));
  EXPECT_EQ(literal_eval(R"('\ud83d\ude00')"), json("\xf0\x9f\x98\x80"));
  json b = literal_eval(R"(b"\xff\x00a")");
  ASSERT_TRUE(is_json_bytes(b));
  EXPECT_EQ(b.get_binary(), (std::vector<std::uint8_t>{0xff, 0x00, 'a'}));
  EXPECT_TRUE(is_json_bytes(literal_eval("Rb'\\d'")));
}

TEST(LiteralEval, Containers) {
  EXPECT_EQ(literal_eval("[1, 'a', None]"), json::array({1, "a", nullptr}));
  EXPECT_EQ(literal_eval("[1,]"), json::array({1}));
  EXPECT_EQ(literal_eval("[]"), json::array());
  // Parentheses alone only group; the comma makes the tuple, which becomes an array.
  EXPECT_EQ(literal_eval("(1)"), json(1));
  EXPECT_EQ(literal_eval("(1,)"), json::array({1}));
  EXPECT_EQ(literal_eval("()"), json::array());
  EXPECT_EQ(literal_eval("('127.0.0.1', 7777)"), json::array({"127.0.0.1", 7777}));
  EXPECT_EQ(literal_eval("  [1, # a comment\n 2]"), json::array({1, 2}));
  json m = literal_eval("{'b': {'x': (1, [2])}, 'a': 3,}");
  // Comparing the dumped text also fixes the order of the keys, b before a as written.
  EXPECT_EQ(json_dumps(m), R"({"b": {"x": [1, [2]]}, "a": 3})");
  // Scalar keys take their JSON key text; a repeated key keeps its place.
  json k = literal_eval("{2: 1000, 'z': 0, True: 1, None: 2, 1.5: 3, 2: 500}");
  // The key 2 comes first and last: its value becomes 500, but it stays in front of z.
  EXPECT_EQ(json_dumps(k), R"({"2": 500, "z": 0, "true": 1, "null": 2, "1.5": 3})");
}

TEST(LiteralEval, RoundTripsTheWriter) {
  json v = json::object();
  v["labels"] = json::object({{"addr", "it's \"quoted\" \xc3\xa9\t\x01"}});
  v["n"] = json::array({-1, 0, std::numeric_limits<uint64_t>::max(), dec("1.10"), nullptr, true});
  // These two bytes are not UTF-8. They leave the writer as surrogate escapes, and the reader has
  // to turn those back into the same bytes.
  v["raw"] = std::string("\xfe\xff", 2);
  std::string text = to_literal(v);
  // Decimals are written as Decimal('..'), which is no literal: swap them out.
  json plain = v;
  plain["n"][3] = "1.10";
  EXPECT_EQ(literal_eval(to_literal(plain)), plain);
  EXPECT_EQ(literal_eval(to_literal(json::array({json::array({1})}), {true})), json::array({json::array({1})}));
  EXPECT_THROW(literal_eval(text), LiteralError);
}

TEST(LiteralEval, Errors) {
  for (const char* bad : {"", "01", "1 2", "x", "[1", "{1}", "{1, 2}", "1+2j", "1j", "--1", "-True", "set()",
                          "'a' 'b'", "f'a'", "1_", "0x", "'\\x4'", "'abc", "'a\nb'", "[1,,2]", "[,]", "(,)",
                          "{'a' 1}", "{[1]: 2}", "{{}: 2}", "{(1, 2): 3}", "Decimal('1')", "inf", "nan",
                          "'\\ud800'", "'\\U00110000'", "'\\N{NO SUCH NAME}'", "b'\xc3\xa9'", "'\xff'",
                          "ub'x'", "rr'x'", "0o8", "0b2", "1e", "1e+", "True False"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(literal_eval(bad), LiteralError);
  }
  // The length 5 carries the zero byte into the view. Without it the text would end after 'a and
  // test an unclosed string instead.
  EXPECT_THROW(literal_eval(std::string_view("'a\0b'", 5)), LiteralError);
  // The 29-digit integer above is accepted as a decimal, but 5000 digits are too many.
  EXPECT_THROW(literal_eval(std::string(5000, '9')), LiteralError);
}

TEST(LiteralEval, Limits) {
  LiteralLimits limits;
  limits.max_depth = 3;
  EXPECT_EQ(literal_eval("[[[1]]]", limits), json::array({json::array({json::array({1})})}));
  EXPECT_THROW(literal_eval("[[[[1]]]]", limits), LiteralError);
  // Grouping parentheses add no value to the result but still count towards the depth.
  EXPECT_THROW(literal_eval("((((1))))", limits), LiteralError);
  // Under the default limits, deep nesting has to end in a LiteralError, not in an exhausted
  // stack.
  EXPECT_THROW(literal_eval(std::string(100000, '['), {}), LiteralError);
  // Back to the defaults, so the next checks depend on the size alone: four characters pass and
  // five do not.
  limits = {};
  limits.max_size = 4;
  EXPECT_EQ(literal_eval("1234", limits), json(1234));
  EXPECT_THROW(literal_eval("12345", limits), LiteralError);
}

TEST(LiteralEval, DropsTopLevelItemsWithoutJsonKeys) {
  std::vector<std::string> dropped;
  LiteralLimits limits;
  // Setting this callback changes the outcome: without it a tuple as a top-level key is an error,
  // with it the item is left out and its key reported. The lambda refers to dropped, which must
  // outlive the calls.
  limits.on_dropped_top_level_item = [&](const std::string& key) { dropped.push_back(key); };
  json v = literal_eval("{'labels': {'a': 'b'}, (1, 'x'): 5, b'k': 1, 'ok': (1,)}", limits);
  EXPECT_EQ(json_dumps(v), R"({"labels": {"a": "b"}, "ok": [1]})");
  // Keys are reported as literal text in the order they appear; their values 5 and 1 are gone.
  EXPECT_EQ(dropped, (std::vector<std::string>{"(1, 'x')", "b'k'"}));
  // Nested maps still refuse such keys.
  EXPECT_THROW(literal_eval("{'a': {(1,): 2}}", limits), LiteralError);
}
