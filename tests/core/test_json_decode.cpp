// The hand-written JSON reader against the nlohmann-based one: the same
// accept/refuse decision and the same value, types included, for tricky
// inputs and for generated documents.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/json_reference.h"

using namespace vantorel;
using vantorel::detail::json_decode_reference;
using vantorel::detail::json_identical;

namespace {

// What json_decode made of `text`; nothing when it came back unchanged.
// (No accepted document decodes to a text equal to the whole document.)
std::optional<json> decode_new(std::string_view text) {
  // json_decode signals refusal by returning its input as a string, so the result has to be
  // compared with the input to learn the verdict. The document "abc" with its quotes decodes to
  // three characters without them and therefore counts as accepted.
  json v = json_decode(text);
  // The type test must come first, because get_ref throws when the value is not a string.
  if (v.is_string() && v.get_ref<const std::string&>() == text) return std::nullopt;
  return v;
}

// Makes a document printable in failure messages: bytes outside 0x20 to 0x7E become \x and two hex
// digits, so 0xC3 reads \xc3. Output beyond 200 characters is cut.
std::string shown(std::string_view text) {
  std::string out;
  // The bytes are taken as unsigned, since a negative char would give a negative index into hex.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

// Both readers agree on `text`; returns whether they accepted it.
bool check_agree(std::string_view text) {
  // Both readers get the same bytes. Values are compared only if both accepted, as dereferencing
  // an empty optional would be undefined.
  const auto fresh = decode_new(text);
  const auto old = json_decode_reference(text);
  // EXPECT is needed in place of ASSERT here, because ASSERT macros work only in functions that
  // return void.
  EXPECT_EQ(fresh.has_value(), old.has_value()) << shown(text);
  if (fresh && old) {
    EXPECT_TRUE(json_identical(*fresh, *old))
        << shown(text) << "\nnew: " << json_encode(*fresh) << "\nold: " << json_encode(*old);
  }
  return fresh.has_value();
}

// Builds depth opening characters, the inner text and as many closing ones: nested(3, '[', ']',
// "1") is [[[1]]].
std::string nested(std::size_t depth, char open, char close, const std::string& inner = "") {
  return std::string(depth, open) + inner + std::string(depth, close);
}

}  // namespace

// Checks the comparison that the other tests rest on. Ordinary equality treats a signed and an
// unsigned 1 as equal, so it would hide a reader that picks the wrong number type.
TEST(JsonDecodeFast, IdenticalTellsTypesAndOrderApart) {
  EXPECT_TRUE(json_identical(json::parse(R"({"a": [1, "x"], "b": null})"), json::parse(R"({"a": [1, "x"], "b": null})")));
  EXPECT_FALSE(json_identical(json(std::int64_t{1}), json(std::uint64_t{1})));
  EXPECT_FALSE(json_identical(json(std::int64_t{1}), json(1.0)));
  EXPECT_FALSE(json_identical(json::parse(R"({"a": 1, "b": 2})"), json::parse(R"({"b": 2, "a": 1})")));
  const std::uint8_t raw[] = {'1', '.', '5'};
  // The raw bytes spell 1.5, yet bytes and a decimal must stay distinct.
  EXPECT_FALSE(json_identical(json_bytes(raw), json_decode("1.5")));
  // Two spellings of one number may compare as identical when they give the same decimal: 15e-1
  // has the digits 15 and exponent -1, just as 1.5 does.
  EXPECT_TRUE(json_identical(json_decode("1.5"), json_decode("15e-1")));
  EXPECT_FALSE(json_identical(json::array({1, 2}), json::array({1})));
}

TEST(JsonDecodeFast, TrickyInputsTable) {
  // The text is a std::string because some inputs contain NUL bytes and are built with an explicit
  // length, which a C string would cut short.
  struct Case {
    std::string text;
    bool accepted;
  };
  // Many cases come in pairs around a limit. An exponent of 999999999999999999 is accepted and
  // 1000000000000000000 is refused. For depth, 999 brackets around {} make 1000 containers and
  // pass, 1000 around {} make 1001 and fail, and a number inside 1000 brackets adds none. In
  // UTF-8, ed 9f bf is the last code point before the surrogates and ed a0 80 the first of them.
  const Case cases[] = {
      // Numbers.
      {"0", true}, {"-0", true}, {"7", true}, {"-7", true}, {"0.0", true}, {"-0.0", true}, {"1.10", true},
      {"1.5e10", true}, {"1E5", true}, {"1e+5", true}, {"1e-5", true}, {"0e0", true}, {"-0E-0", true},
      {"9223372036854775807", true}, {"9223372036854775808", true}, {"-9223372036854775808", true},
      {"-9223372036854775809", true}, {"18446744073709551615", true}, {"18446744073709551616", true},
      {"1000000000000000000", true}, {"9999999999999999999", true}, {"10000000000000000000", true},
      {"-1000000000000000000", true}, {"-9999999999999999999", true}, {"00000", false},
      {"1e400", true}, {"-1e400", true}, {"1e-400", true}, {"[1e400, 2, 1.5e-999, -3e308]", true},
      {std::string(400, '9'), true}, {"-" + std::string(400, '9'), true}, {"1e999999999999999999", true},
      {"1e9999999999999999999", false}, {"1e1000000000000000000", false}, {"[1e999, 1e9999999999999999999]", false},
      {"-", false}, {"+1", false}, {"01", false}, {"-01", false}, {"00", false}, {"1.", false}, {".5", false},
      {"-.5", false}, {"1e", false}, {"1e+", false}, {"1E-", false}, {"1.e5", false}, {"0x10", false},
      {"1 2", false}, {"--1", false}, {"1e5.5", false}, {"1.5.5", false}, {"[1e999, 1.e999]", false},
      {"[1e999, 01e999]", false}, {"[1e999, -.5e999]", false}, {"[1e999-5]", false}, {"[1e400 1]", false},
      // Literals.
      {"true", true}, {"false", true}, {"null", true}, {"tru", false}, {"truex", false}, {"nul", false},
      {"True", false}, {"NULL", false}, {"NaN", false}, {"Infinity", false}, {"-Infinity", false}, {"nan", false},
      // Containers.
      {"[]", true}, {"{}", true}, {"[[]]", true}, {"[{}]", true}, {" [ 1 , [ 2 , { \"a\" : [ ] } ] ] ", true},
      {"{\"a\":{\"b\":{\"c\":[1,{\"d\":null}]}}}", true}, {"[1,]", false}, {"[,1]", false}, {"[,]", false},
      {"{\"a\":1,}", false}, {"{,}", false}, {"{\"a\" 1}", false}, {"{\"a\":}", false}, {"{1:2}", false},
      {"{'a':1}", false}, {"{a:1}", false}, {"[1]]", false}, {"[1", false}, {"{\"a\":1", false}, {"{\"a\"", false},
      {"[1}", false}, {"{\"a\":1]", false}, {"[", false}, {"]", false}, {"{", false}, {"}", false},
      // Repeated keys: first position, last value.
      {R"({"b": 1, "a": 2, "b": 3})", true}, {R"({"a": 1, "a": {"x": 1}, "a": [2]})", true},
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k3":33,"k0":{}})", true},
      {R"({"": 1, "": 2})", true}, {R"({"a\u0000": 1, "a": 2, "a\u0000": 3})", true},
      // Whitespace and what surrounds the value.
      {" \t\r\n1 \t\r\n", true}, {"", false}, {" ", false}, {"\t\n", false}, {"\v1", false}, {"\f1", false},
      {"1\v", false}, {"\xc2\xa0" "1", false}, {std::string("\0", 1), false}, {std::string(" \0", 2), false},
      // A NUL byte after the value ends the input, as it does for nlohmann;
      // before or inside the value it is a fault.
      {std::string("1\0", 2), true}, {std::string("[1] \0 garbage", 13), true}, {std::string("\0" "1", 2), false},
      {std::string("[1\0]", 4), false}, {std::string("[1,\0]", 5), false}, {std::string("tru\0", 4), false},
      {std::string("{\0}", 3), false}, {std::string("-\0", 2), false},
      {"\xef\xbb\xbf[]", false}, {"\xef\xbb\xbf", false}, {"\xef[]", false}, {"/*c*/1", false},
      {"// c\n1", false}, {"1 // c", false}, {"1 /**/", false}, {"[1] x", false},
      // Strings and escapes.
      {"\"\"", true}, {"\"abc\"", true}, {"\"\\u0000\"", true}, {"\"\\ud83d\\ude00\"", true},
      {"\"\\uD83D\\uDE00\"", true}, {"\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", true}, {"\"\\u00e9\\u20AC\\uffff\"", true},
      {"\"\\udbff\\udfff\"", true}, {"\"\\ud800\\udc00\"", true}, {"\"\x7f\"", true},
      {"\"a long text that runs past eight bytes \\n and \\u0041 an escape\"", true},
      {"\"abc", false}, {"\"abc\\\"", false}, {"\"\\x\"", false}, {"\"\\'\"", false}, {"\"\\u12\"", false},
      {"\"\\u12g4\"", false}, {"\"\\u\"", false}, {"\"\\ud83d\"", false}, {"\"\\ud83d\\u0041\"", false},
      {"\"\\ud83d\\ud83d\"", false}, {"\"\\ude00\"", false}, {"\"\\ud83dx\"", false}, {"\"\\ud83d\\\"", false},
      {"\"\\ud83d\\n\"", false}, {"\"\x01\"", false}, {"\"\n\"", false}, {"\"\t\"", false}, {"\"\x1f\"", false},
      {std::string("\"\0\"", 3), false}, {"\"0123456789abcdef\x1f\"", false}, {"\"\\", false}, {"\"\\u00", false},
      // UTF-8 inside strings: the well-formed ranges and their neighbours.
      {"\"\xc2\x80\"", true}, {"\"\xdf\xbf\"", true}, {"\"\xe0\xa0\x80\"", true}, {"\"\xed\x9f\xbf\"", true},
      {"\"\xee\x80\x80\"", true}, {"\"\xef\xbf\xbf\"", true}, {"\"\xf0\x90\x80\x80\"", true},
      {"\"\xf4\x8f\xbf\xbf\"", true}, {"\"\xf3\xbf\xbf\xbf\"", true}, {"\"0123456789\xc3\xa9" "0123456789\"", true},
      {"\"\xc0\x80\"", false}, {"\"\xc1\xbf\"", false}, {"\"\xe0\x80\x80\"", false}, {"\"\xe0\x9f\xbf\"", false},
      {"\"\xed\xa0\x80\"", false}, {"\"\xed\xbf\xbf\"", false}, {"\"\xf0\x80\x80\x80\"", false},
      {"\"\xf0\x8f\xbf\xbf\"", false}, {"\"\xf4\x90\x80\x80\"", false}, {"\"\xf5\x80\x80\x80\"", false},
      {"\"\xff\"", false}, {"\"\x80\"", false}, {"\"\xbf\"", false}, {"\"\xe2\x82\"", false}, {"\"\xe2\x82", false},
      {"\"\xc3\"", false}, {"\"\xc3\x28\"", false}, {"\"\xf0\x9f\x98\"", false}, {"\xc3\xa9", false},
      // Keys follow the same string rules.
      {"{\"\\u00e9\": 1}", true}, {"{\"\xc3\xa9\": 1}", true}, {"{\"\\ud800\": 1}", false}, {"{\"\xff\": 1}", false},
      // Nesting: 1000 containers decode, 1001 do not.
      {nested(1000, '[', ']'), true}, {nested(1001, '[', ']'), false}, {nested(999, '[', ']', "{}"), true},
      {nested(1000, '[', ']', "{}"), false}, {nested(999, '[', ']', "[1e400]"), true},
      {nested(1000, '[', ']', "1"), true}, {nested(1000, '[', ']', "1,"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.text));
    // The verdict written in the table is needed beside the comparison, since a mistake shared by
    // both readers would otherwise go unnoticed.
    EXPECT_EQ(check_agree(c.text), c.accepted);
  }
}

// Pins the storage type as well as the text. Whole numbers are signed up to 9223372036854775807,
// unsigned up to 18446744073709551615, and decimals beyond that. Negative ones turn into decimals
// below -9223372036854775808. A decimal has type binary and is dumped in quotes.
TEST(JsonDecodeFast, ValuesAndTypes) {
  struct Case {
    const char* text;
    const char* encoded;  // json_dumps of the result
    json::value_t type;
  };
  const Case cases[] = {
      {"-0", "0", json::value_t::number_integer},
      {"9223372036854775807", "9223372036854775807", json::value_t::number_integer},
      {"9223372036854775808", "9223372036854775808", json::value_t::number_unsigned},
      {"18446744073709551615", "18446744073709551615", json::value_t::number_unsigned},
      {"-9223372036854775808", "-9223372036854775808", json::value_t::number_integer},
      {"-9223372036854775809", "\"-9223372036854775809\"", json::value_t::binary},
      {"18446744073709551616", "\"18446744073709551616\"", json::value_t::binary},
      {"1.10", "\"1.10\"", json::value_t::binary},
      {"-1e400", "\"-1E+400\"", json::value_t::binary},
      {"0E-0", "\"0\"", json::value_t::binary},
      {"\"\\ud83d\\ude00\\u0041\\/\"", "\"\\ud83d\\ude00A/\"", json::value_t::string},
      {R"({"b": 1, "a": 2, "b": [3]})", R"({"b": [3], "a": 2})", json::value_t::object},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // ASSERT ends the test at a refused document, whose result would be the input text and would
    // make the following checks meaningless.
    ASSERT_TRUE(check_agree(c.text));
    const json v = json_decode(c.text);
    // The type is checked on its own because the dumped text of a signed and an unsigned integer
    // looks the same.
    EXPECT_EQ(v.type(), c.type);
    EXPECT_EQ(json_dumps(v), c.encoded);
  }
  // An escaped NUL stays in the text.
  EXPECT_EQ(json_decode("\"a\\u0000b\"").get_ref<const std::string&>(), std::string("a\0b", 3));
  // A file is read with the same reader.
  EXPECT_TRUE(json_identical(json_decode("[1.5, {\"x\": 18446744073709551615}]"),
                             *json_decode_reference("[1.5, {\"x\": 18446744073709551615}]")));
}

namespace {

// Random documents: mostly valid JSON with every kind of value, number
// form, escape and UTF-8 length, sometimes with a fault put in.
class DocGen {
 public:
  // A fixed seed repeats the same run with the same standard library. Another library may give
  // other documents, as the standard leaves the algorithm of uniform_int_distribution open.
  explicit DocGen(std::uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    ws(out);
    value(out, 0);
    ws(out);
    return out;
  }

  // A copy of `doc` with one byte changed, removed or inserted.
  std::string mutate(std::string doc) {
    static const char kBytes[] = "{}[],:\"\\0123456789-+.eEtrufalsn \t\n\r\x01\x7f\xc3\xa9\xed\xf0\xff/u";
    // The subtraction leaves out the literal's final NUL, so that byte is never put in.
    const char b = kBytes[pick(sizeof kBytes - 1)];
    // Handled first, because pick(0) has no valid range.
    if (doc.empty()) return std::string(1, b);
    const std::size_t at = pick(doc.size());
    // The result is not certain to be faulty: swapping one digit for another, or a byte for
    // itself, leaves valid JSON. Callers must therefore take the verdict from the readers.
    switch (pick(3)) {
      case 0: doc[at] = b; break;
      case 1: doc.erase(at, 1); break;
      default: doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), b); break;
    }
    return doc;
  }

 private:
  // Gives a number from 0 to n - 1 and needs n of at least 1, since for zero the unsigned n - 1
  // would wrap to the largest value.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void ws(std::string& out) {
    static const char kWs[] = " \t\n\r";
    // Two calls in three add nothing. The rest add one to three characters from the four that JSON
    // allows as whitespace.
    if (pick(3) != 0) return;
    for (std::size_t n = pick(3) + 1; n > 0; --n) out.push_back(kWs[pick(4)]);
  }

  void value(std::string& out, int depth) {
    // Kinds 6 to 8 are the containers, so beyond depth 5 the smaller range leaves only scalars.
    // This ends the recursion: containers stand at depths 0 to 5, at most six inside one another,
    // far below the reader's limit of 1000.
    const std::size_t kind = depth > 5 ? pick(6) : pick(9);
    switch (kind) {
      case 0: out += "null"; break;
      case 1: out += pick(2) ? "true" : "false"; break;
      case 2:
      case 3: number(out); break;
      case 4:
      case 5: string(out); break;
      case 6:
      case 7: object(out, depth); break;
      default: array(out, depth); break;
    }
  }

  void digits(std::string& out, std::size_t n, bool lead_nonzero) {
    // With lead_nonzero the first digit is 1 to 9, because JSON refuses a number such as 01.
    // Fractions and exponents may start with zero and pass false.
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + (i == 0 && lead_nonzero ? 1 + pick(9) : pick(10))));
  }

  void number(std::string& out) {
    static const char* const kEdges[] = {"9223372036854775807", "9223372036854775808", "-9223372036854775808",
                                         "-9223372036854775809", "18446744073709551615", "18446744073709551616",
                                         "1e308", "1.8e308", "-1.8e308", "1e-400", "4.9e-324", "0", "-0"};
    // One number in six is taken from the edge list, as random digits would almost never hit the
    // exact integer limits.
    if (pick(6) == 0) {
      out += kEdges[pick(std::size(kEdges))];
      return;
    }
    if (pick(2)) out.push_back('-');
    if (pick(4) == 0) {
      out.push_back('0');
    } else {
      // One integer in eight gets 18 to 22 digits, a span around the 19 and 20 digits at which
      // 64-bit storage ends. The others have one to eight.
      const std::size_t n = pick(8) == 0 ? 18 + pick(5) : 1 + pick(8);
      digits(out, n, true);
    }
    if (pick(3) == 0) {
      out.push_back('.');
      // At least one digit must follow the point, since "1." is refused. The same holds for the
      // exponent below.
      digits(out, 1 + pick(6), false);
    }
    if (pick(4) == 0) {
      out.push_back("eE"[pick(2)]);
      if (pick(2)) out.push_back("+-"[pick(2)]);
      // Up to four digits allow exponents as far as 9999, well past the range of a double but
      // within what the reader accepts as a decimal.
      digits(out, 1 + pick(4), false);
    }
  }

  void string(std::string& out) {
    out.push_back('"');
    for (std::size_t n = pick(24); n > 0; --n) {
      switch (pick(12)) {
        case 0: {
          static const char* const kEsc[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
                                             "\\u0000", "\\u00e9", "\\u20AC", "\\ud83d\\ude00", "\\uFFFF"};
          // Each item is a complete escape. The surrogate pair is a single item, so its halves are
          // never separated, which would make the string invalid.
          out += kEsc[pick(std::size(kEsc))];
          break;
        }
        case 1: {
          static const char* const kUtf8[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\x9f\xbf",
                                              "\xf4\x8f\xbf\xbf", "\x7f"};
          out += kUtf8[pick(std::size(kUtf8))];
          break;
        }
        default:
          // The 32 characters include brackets, commas and colons, which must lose their meaning
          // inside a string. Quote and backslash are left out, because they would end the string
          // or start an unintended escape.
          out.push_back("0123456789abcdefABCDEF xyz:,{}[]"[pick(32)]);
          break;
      }
    }
    out.push_back('"');
  }

  void object(std::string& out, int depth) {
    out.push_back('{');
    ws(out);
    // Most objects have up to three members, but one in four may have up to 19, so that larger
    // objects and their key handling are exercised too.
    const std::size_t n = pick(4) == 0 ? pick(20) : pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) {
        out.push_back(',');
        ws(out);
      }
      if (pick(5) == 0) {
        // With only four such names, k0 to k3, an object with several of them soon repeats one.
        // That exercises the rule that the first position and the last value win.
        out += "\"k" + std::to_string(pick(4)) + "\"";  // repeats now and then
      } else {
        string(out);
      }
      ws(out);
      out.push_back(':');
      ws(out);
      value(out, depth + 1);
      ws(out);
    }
    out.push_back('}');
  }

  void array(std::string& out, int depth) {
    out.push_back('[');
    ws(out);
    // As with objects, most arrays stay short and one in four may reach 15 elements. Without this
    // the documents would grow quickly with depth.
    const std::size_t n = pick(4) == 0 ? pick(16) : pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) {
        out.push_back(',');
        ws(out);
      }
      value(out, depth + 1);
      ws(out);
    }
    out.push_back(']');
  }

  std::mt19937 rng_;
};

}  // namespace

TEST(JsonDecodeFast, RandomDocumentsAgree) {
  DocGen gen(20240611);
  int accepted = 0;
  int mutated_refused = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string doc = gen.document();
    if (check_agree(doc)) ++accepted;
    for (int m = 0; m < 4; ++m) {
      // mutate works on its own copy, so each of the four variants differs from doc by a single
      // change. Variants that are still valid are compared in full but not counted.
      if (!check_agree(gen.mutate(doc))) ++mutated_refused;
    }
    // Stops at the first disagreement instead of reporting thousands. The counters then stay low,
    // so the two checks below may fail as a consequence.
    if (::testing::Test::HasFailure()) break;
  }
  // The generator makes valid documents unless a fault is put in.
  EXPECT_GT(accepted, 2900);
  // Of the 12000 changed documents more than a quarter must be refused. A lower count would mean
  // that the changes rarely produce the faults this test is meant to compare.
  EXPECT_GT(mutated_refused, 3000);
}
