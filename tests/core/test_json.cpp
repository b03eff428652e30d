/*
 * JSON writing, reading and file handling are checked against exact text, since both key order and
 * number spelling matter. One nested fixture runs through most of the writer tests, the round trip
 * and the file test, and is compared with kFixtureEncoded byte for byte. The reader tests
 * establish that fractions and oversized integers become exact decimals instead of binary floats,
 * and that undecodable input comes back as the text it was. The file tests add the exact error
 * messages and what remains on disk after a failed write.
 */
#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "core/util.h"

using namespace vantorel;

namespace {

json dec(const char* text) { return json_decimal(Decimal::from_string(text)); }

// A nested value with every kind the writer knows, built in insertion order
// that differs from the sorted order.
json nested_fixture() {
  json v = json::object();
  // The floats cover the spellings that are easy to get wrong: an exponent for 1e-05 and 1e16, a
  // kept ".0" in 60.0, and the sign of -0.0. The string holds UTF-8 sequences of two, three and
  // four bytes, then DEL, a control character and characters with short escapes.
  v["zeta"] = json::array({1, json::object(), json::array(), 2.5, 1e-05, 1e16, 60.0, 0.1, -0.0,
                           "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\x01\"\\\t/"});
  json alpha = json::object();
  alpha["z"] = nullptr;
  alpha["y"] = true;
  alpha["x"] = false;
  alpha["amount"] = dec("1.10");
  alpha["tiny"] = dec("0.00000001");
  const std::uint8_t raw[] = {0x00, 0xff, 0x10};
  alpha["raw"] = json_bytes(raw);
  v["alpha"] = alpha;
  // Together with the unsigned maximum in the next member, this marks both ends of the integer
  // range that is written as plain numbers.
  v["Beta"] = std::numeric_limits<int64_t>::min();
  v["big"] = std::numeric_limits<uint64_t>::max();
  v["\xc3\xbc"] = "\xc3\xbc";
  v[""] = json::object();
  return v;
}

const char* const kFixtureEncoded = R"({
    "": {},
    "Beta": -9223372036854775808,
    "alpha": {
        "amount": "1.10",
        "raw": "00ff10",
        "tiny": "1E-8",
        "x": false,
        "y": true,
        "z": null
    },
    "big": 18446744073709551615,
    "zeta": [
        1,
        {},
        [],
        2.5,
        1e-05,
        1e+16,
        60.0,
        0.1,
        -0.0,
        "\u00e9\u20ac\ud83d\ude00\u007f\u0001\"\\\t/"
    ],
    "\u00fc": "\u00fc"
})";

using vantorel::test_support::TempDir;

}  // namespace

TEST(JsonEncode, NestedFixtureIsByteExact) { EXPECT_EQ(json_encode(nested_fixture()), kFixtureEncoded); }

TEST(JsonEncode, OtherLayouts) {
  const json v = nested_fixture();
  JsonWriteOptions one_line;
  one_line.sort_keys = true;
  EXPECT_EQ(json_dumps(v, one_line),
            R"({"": {}, "Beta": -9223372036854775808, "alpha": {"amount": "1.10", "raw": "00ff10", "tiny": "1E-8", )"
            R"("x": false, "y": true, "z": null}, "big": 18446744073709551615, "zeta": [1, {}, [], 2.5, 1e-05, )"
            R"(1e+16, 60.0, 0.1, -0.0, "\u00e9\u20ac\ud83d\ude00\u007f\u0001\"\\\t/"], "\u00fc": "\u00fc"})");
  JsonWriteOptions compact;
  compact.sort_keys = true;
  compact.compact = true;
  compact.ensure_ascii = false;
  EXPECT_EQ(json_dumps(v, compact),
            "{\"\":{},\"Beta\":-9223372036854775808,\"alpha\":{\"amount\":\"1.10\",\"raw\":\"00ff10\",\"tiny\":"
            "\"1E-8\",\"x\":false,\"y\":true,\"z\":null},\"big\":18446744073709551615,\"zeta\":[1,{},[],2.5,1e-05,"
            "1e+16,60.0,0.1,-0.0,\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\\u0001\\\"\\\\\\t/\"],"
            "\"\xc3\xbc\":\"\xc3\xbc\"}");
  // Insertion order is kept without sort_keys.
  json ordered = json::object();
  ordered["b"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(json_dumps(ordered), R"({"b": 1, "a": 2})");
  // Decimals as numbers on request.
  JsonWriteOptions numbers;
  numbers.decimals_as_text = false;
  EXPECT_EQ(json_dumps(json::array({dec("1.10"), dec("1e5")}), numbers), "[1.10, 1E+5]");
}

TEST(JsonEncode, ScalarsAndSpecialFloats) {
  EXPECT_EQ(json_encode(json(nullptr)), "null");
  EXPECT_EQ(json_encode(json("a\nb")), "\"a\\nb\"");
  EXPECT_EQ(json_encode(json::array()), "[]");
  EXPECT_EQ(json_encode(json::object()), "{}");
  // NaN and infinities have no JSON form, so this output cannot be decoded again: json_decode
  // returns "NaN" as text.
  EXPECT_EQ(json_encode(json(std::nan(""))), "NaN");
  EXPECT_EQ(json_encode(json(-std::numeric_limits<double>::infinity())), "-Infinity");
  EXPECT_EQ(json_encode(json(1e22)), "1e+22");
  // The expected digits are the shortest that read back as the same double, so the last digits of
  // the literal do not reappear.
  EXPECT_EQ(json_encode(json(123456789012345678.0)), "1.2345678901234568e+17");
  EXPECT_EQ(json_encode(json("\b\f\x1f")), "\"\\b\\f\\u001f\"");
}

TEST(JsonEncode, ModelTypesAsText) {
  // A Satoshis of one and a half coins is written as the JSON text 1.5.
  json v = json::object();
  // The amount is held in units of which 100000000 make one coin, so 150000000 gives 1.5. The fiat
  // value 12.345 comes out with two places as 12.34, and the plain decimal keeps its trailing
  // zero.
  v["amount"] = Satoshis{150000000};
  v["fiat"] = Fiat(Decimal::from_string("12.345"), "EUR");
  v["dec"] = Decimal::from_string("0.50");
  EXPECT_EQ(json_encode(v), "{\n    \"amount\": \"1.5\",\n    \"dec\": \"0.50\",\n    \"fiat\": \"12.34\"\n}");
}

TEST(JsonEncode, FallsBackToLiteralForm) {
  // Text that is not UTF-8 cannot be JSON; the writer refuses, the encoder
  // gives the literal form instead.
  json bad = json::object();
  bad["k"] = std::string("\xff");
  EXPECT_THROW(json_dumps(bad), TypeError);
  EXPECT_EQ(json_encode(bad), "{'k': '\\udcff'}");
}

TEST(JsonDecode, NumbersKeepTheirExactText) {
  EXPECT_EQ(json_decode("abc"), json("abc"));
  json d = json_decode("1.10");
  ASSERT_TRUE(is_json_decimal(d));
  EXPECT_EQ(json_to_decimal(d).to_sci_string(), "1.10");
  EXPECT_EQ(json_decode("3"), json(3));
  EXPECT_TRUE(json_decode("3").is_number_integer());
  // In nlohmann's types is_number_integer is also true for unsigned values, so this second check
  // is what proves that a small number is stored as signed.
  EXPECT_FALSE(json_decode("3").is_number_unsigned());
  EXPECT_TRUE(json_decode("18446744073709551615").is_number_unsigned());
  EXPECT_EQ(json_decode("-0"), json(0));
  struct {
    const char* in;
    const char* text;
  } cases[] = {
      {"1e400", "1E+400"},         {"-0.0", "-0.0"},      {"1E-8", "1E-8"},        {"2.50", "2.50"},
      {"0.000001", "0.000001"},    {"1e5", "1E+5"},
      // Integers beyond 64 bits are exact decimals (digits kept).
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-18446744073709551616", "-18446744073709551616"},
  };
  // Exponents appear by size: 0.000001 stays plain, 1E-8 does not, and a positive exponent such as
  // 1e5 is kept as 1E+5 and not written out in zeros.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    json v = json_decode(c.in);
    ASSERT_TRUE(is_json_decimal(v));
    EXPECT_EQ(json_to_decimal(v).to_sci_string(), c.text);
  }
  // Numbers beyond the range of a binary float keep their text wherever
  // they stand, also beside ordinary ones and inside keys' strings.
  json far = json_decode(R"({"1e400": [1.5, -1e400, 2.5, 1e-400, 3], "x": 1)" + std::string(400, '0') + "}");
  // The key "1e400" is a string and must stay untouched, while the number -1e400 is respelled as
  // -1E+400. The 401-digit integer has no exponent, so its digits come back unchanged, and 3
  // remains a plain integer.
  EXPECT_EQ(json_dumps(far), R"({"1e400": ["1.5", "-1E+400", "2.5", "1E-400", 3], "x": "1)" + std::string(400, '0') +
                                 "\"}");
  // Inside containers too, and never as a binary float.
  json v = json_decode(R"({"a": [1.5, 2, {"b": 1e-3}]})");
  EXPECT_TRUE(is_json_decimal(v["a"][0]));
  EXPECT_TRUE(v["a"][1].is_number_integer());
  EXPECT_EQ(json_to_decimal(v["a"][2]["b"]).to_sci_string(), "0.001");
}

TEST(JsonDecode, InvalidInputComesBackUnchanged) {
  for (const char* bad : {"", "abc", "{", "[1,]", "{'a': 1}", "NaN", "1 2", "\"\\ud800\"", "tru",
                          "\xef\xbb\xbf{}", "\"\xff\"", "1e99999999999999999999"}) {
    SCOPED_TRACE(bad);
    // Refusal is not an exception: the caller gets its own input back as a JSON string, with bad
    // bytes still in it.
    EXPECT_EQ(json_decode(bad), json(bad));
  }
  // Too deep to decode: returned as it came.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_EQ(json_decode(deep), json(deep));
  // A value that is not text is returned as it is.
  EXPECT_EQ(json_decode(json(5)), json(5));
  EXPECT_EQ(json_decode(json("[1]")), json::array({1}));
}

TEST(JsonDecode, KeysAndStrings) {
  json v = json_decode(R"({"b": 1, "a": 2, "b": 3})");
  // A repeated key keeps its first place and takes the last value.
  EXPECT_EQ(json_dumps(v), R"({"b": 3, "a": 2})");
  std::string many = "{";
  // Twenty members share ten keys, so k0 is set by i = 0 and again by i = 10. The last comma is
  // then overwritten with the closing brace.
  for (int i = 0; i < 20; ++i) many += "\"k" + std::to_string(i % 10) + "\": " + std::to_string(i) + ",";
  many.back() = '}';
  json m = json_decode(many);
  ASSERT_EQ(m.size(), 10u);
  EXPECT_EQ(m.begin().key(), "k0");
  EXPECT_EQ(m["k0"], json(10));
  EXPECT_EQ(json_decode(R"("\u00e9\ud83d\ude00")"), json("\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_EQ(json_decode(" [true, false, null] "), json::array({true, false, nullptr}));
}

TEST(JsonDecode, RoundTrips) {
  const json v = nested_fixture();
  json no_floats = v;
  // The floats in "zeta" would return as decimals and be written in quotes, so the text could not
  // match with them in place.
  no_floats.erase("zeta");
  const std::string text = json_encode(no_floats);
  // Decoding the writer's output and writing it again gives the same text.
  EXPECT_EQ(json_encode(json_decode(text)), text);
  // Binary floats come back as exact decimals of their shortest text.
  json floats = json_decode(json_encode(json::array({60.0, 1e-05, 0.1})));
  EXPECT_EQ(json_encode(floats), "[\n    \"60.0\",\n    \"0.00001\",\n    \"0.1\"\n]");
  // Decimals survive as decimals with their exact text; bytes become hex text.
  json n = json_normalize(v);
  // The decimal member is plain text after normalizing, because the default layout writes it in
  // quotes. The float 2.5 is written bare, so it does come back as a decimal.
  EXPECT_EQ(n["alpha"]["amount"], json("1.10"));
  EXPECT_EQ(n["alpha"]["raw"], json("00ff10"));
  EXPECT_TRUE(is_json_decimal(n["zeta"][3]));
  JsonWriteOptions numbers;
  numbers.decimals_as_text = false;
  // Written without quotes, decimals are read as numbers again and keep both the trailing zero of
  // 1.10 and the exponent of -1E-30.
  json back = json_decode(json_dumps(json::array({dec("1.10"), dec("-1E-30")}), numbers));
  EXPECT_EQ(json_to_decimal(back[0]).to_sci_string(), "1.10");
  EXPECT_EQ(json_to_decimal(back[1]).to_sci_string(), "-1E-30");
}

TEST(JsonValues, DecimalAndBytesHelpers) {
  json d = Decimal::from_string("1.10");
  EXPECT_TRUE(is_json_decimal(d));
  EXPECT_FALSE(is_json_bytes(d));
  EXPECT_EQ(d.get<Decimal>().to_sci_string(), "1.10");
  EXPECT_EQ(json(7).get<Decimal>(), Decimal(7));
  EXPECT_EQ(json_to_decimal(json(std::numeric_limits<uint64_t>::max())).to_sci_string(), "18446744073709551615");
  // A binary float is refused even though 1.5 is exact, and so is numeric text. Integers are the
  // only plain JSON values converted here.
  EXPECT_THROW(json_to_decimal(json(1.5)), TypeError);
  EXPECT_THROW(json_to_decimal(json("1.5")), TypeError);
  const std::uint8_t raw[] = {1, 2};
  json b = json_bytes(raw);
  EXPECT_TRUE(is_json_bytes(b));
  EXPECT_FALSE(is_json_decimal(b));
}

TEST(JsonFiles, WriteAndRead) {
  TempDir dir;
  const auto path = dir / "data.json";
  write_json_file(path, nested_fixture());
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first argument stop the line from being parsed as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, kFixtureEncoded);
  json back = read_json_file(path);
  EXPECT_EQ(back["alpha"]["amount"], json("1.10"));
  EXPECT_EQ(json_to_decimal(back["zeta"][4]).to_sci_string(), "0.00001");
  EXPECT_EQ(back["\xc3\xbc"], json("\xc3\xbc"));
  // Rewriting truncates.
  write_json_file(path, json::array());
  EXPECT_EQ(read_json_file(path), json::array());
}

TEST(JsonFiles, ErrorTexts) {
  TempDir dir;
  const auto bad = dir / "bad.json";
  {
    std::ofstream(bad) << "{not json";
  }
  try {
    read_json_file(bad);
    // FAIL returns from the test when no exception arrives, so a missing error cannot slip past
    // the catch block.
    FAIL() << "no error";
  } catch (const FileImportFailed& e) {
    EXPECT_STREQ(e.what(), "Failed to import from file.\nInvalid JSON code.");
  }
  const auto missing = dir / "missing.json";
  try {
    read_json_file(missing);
    FAIL() << "no error";
  } catch (const FileImportFailed& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to import from file.\n[Errno 2] No such file or directory: '" + missing.string() + "'");
  }
  const auto binary = dir / "binary.json";
  {
    std::ofstream(binary, std::ios::binary) << "[\"\xff\"]";
  }
  try {
    read_json_file(binary);
    FAIL() << "no error";
  } catch (const FileImportFailed& e) {
    // The bytes are [, a quote and then 0xff, which puts the faulty one at position 2, counted
    // from zero.
    EXPECT_NE(std::string(e.what()).find("can't decode byte 0xff in position 2"), std::string::npos) << e.what();
  }
  try {
    write_json_file(dir / "no-such-dir" / "x.json", json::object());
    FAIL() << "no error";
  } catch (const FileExportFailed& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to export to file.\n[Errno 2] No such file or directory: '", 0),
              0u)
        << e.what();
  }
  // A value that cannot be written leaves the old file untouched.
  const auto keep = dir / "keep.json";
  write_json_file(keep, json::array({1}));
  json unwritable = json::array({std::string("\xff")});
  // The error is a TypeError and not FileExportFailed, because the value and not the file is at
  // fault. Reading [1] back shows that the file was not emptied before the value turned out to be
  // unwritable.
  EXPECT_THROW(write_json_file(keep, unwritable), TypeError);
  EXPECT_EQ(read_json_file(keep), json::array({1}));
}
