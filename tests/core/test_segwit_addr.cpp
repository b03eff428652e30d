/*
 * Tests the Bech32 and Bech32m text codec and the SegWit address functions that go with it. Tables
 * of known strings are decoded, compared with the expected kind, prefix or script, and encoded
 * again, so the two directions are checked against each other and against fixed values. Tables of
 * bad strings must be refused. Later tests build their own inputs for the length limit, letter
 * case, program sizes and bit regrouping. Decoders report bad text through empty optionals, while
 * encoders given unusable values throw ValueError.
 */
#include "core/segwit_addr.h"

#include <gtest/gtest.h>

#include <string>

#include "core/util.h"

using namespace vantorel;
using segwit_addr::Encoding;

namespace {

// Works on its own copy, so table entries keep their case. Only ASCII A to Z change, whatever the
// locale; bytes such as 0x80 pass through.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// scriptPubKey of a witness version and program: OP_n then a direct push.
std::string witness_script_hex(int witver, const Bytes& prog) {
  Bytes s;
  // Version 0 is the byte 00, not 0x50; versions 1 to 16 become 0x51 to 0x60.
  s.push_back(static_cast<std::uint8_t>(witver == 0 ? 0 : 0x50 + witver));
  // One length byte is enough as a push opcode because direct pushes reach 75 bytes and a witness
  // program has at most 40.
  s.push_back(static_cast<std::uint8_t>(prog.size()));
  s.insert(s.end(), prog.begin(), prog.end());
  return bh2u(s);
}

// A string and the one checksum kind under which it is valid.
struct ChecksumCase {
  std::string text;
  Encoding encoding;
};

// Valid strings of both documents; each is valid only with its own kind.
const ChecksumCase kValidChecksums[] = {
    {"A12UEL5L", Encoding::BECH32},
    {"a12uel5l", Encoding::BECH32},
    {"an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs", Encoding::BECH32},
    {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", Encoding::BECH32},
    {"11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j", Encoding::BECH32},
    {"split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", Encoding::BECH32},
    {"?1ezyfcl", Encoding::BECH32},
    {"A1LQFN3A", Encoding::BECH32M},
    {"a1lqfn3a", Encoding::BECH32M},
    {"an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6", Encoding::BECH32M},
    {"abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx", Encoding::BECH32M},
    {"11llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllludsr8", Encoding::BECH32M},
    {"split1checkupstagehandshakeupstreamerranterredcaperredlc445v", Encoding::BECH32M},
    {"?1v759aa", Encoding::BECH32M},
};

// The text is a std::string because some rows hold bytes such as 0x80 or 0xff. The reason is
// printed in the trace only; the tests check that the text is refused, not why.
struct InvalidCase {
  std::string text;
  const char* reason;
};

// The first byte is joined with + because a '1' written straight after "\x20" would be read as
// part of the hex escape.
const InvalidCase kInvalidChecksums[] = {
    // BIP173
    {std::string("\x20") + "1nwldj5", "HRP character out of range"},
    {std::string("\x7f") + "1axkwrx", "HRP character out of range"},
    {std::string("\x80") + "1eym55h", "HRP character out of range"},
    {"an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx",
     "overall max length exceeded"},
    {"pzry9x0s0muk", "No separator character"},
    {"1pzry9x0s0muk", "Empty HRP"},
    {"x1b4n0q5v", "Invalid data character"},
    {"li1dgmt3", "Too short checksum"},
    {std::string("de1lg7wt") + "\xff", "Invalid character in checksum"},
    {"A1G7SGD8", "checksum calculated with uppercase form of HRP"},
    {"10a06t8", "empty HRP"},
    {"1qzzfhee", "empty HRP"},
    // BIP350
    {std::string("\x20") + "1xj0phk", "HRP character out of range"},
    {std::string("\x7f") + "1g6xzxy", "HRP character out of range"},
    {std::string("\x80") + "1vctc34", "HRP character out of range"},
    {"an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4",
     "overall max length exceeded"},
    {"qyrz8wqd2c9m", "No separator character"},
    {"1qyrz8wqd2c9m", "Empty HRP"},
    {"y1b0jsk6g", "Invalid data character"},
    {"lt1igcx5c0", "Invalid data character"},
    {"in1muywd", "Too short checksum"},
    {"mm1crxm3i", "Invalid character in checksum"},
    {"au1s5cgom", "Invalid character in checksum"},
    {"M1VUXWEZ", "checksum calculated with uppercase form of HRP"},
    {"16plkw9", "empty HRP"},
    {"1p2gdwpf", "empty HRP"},
};

// The script is the whole scriptPubKey in hex, not just the program.
struct AddressCase {
  const char* address;
  const char* script_hex;
};

// In BC1SW50QGDZ25J the 's' after the separator stands for 16, so the script is 60 (version 16),
// 02 (length), then the program 751e.
const AddressCase kValidAddresses[] = {
    // BIP173 (v0 entries; its v1+ entries use the old checksum, see below)
    {"BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", "0014751e76e8199196d454941c45d1b3a323f1433bd6"},
    {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7",
     "00201863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262"},
    {"tb1qqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesrxh6hy",
     "0020000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"},
    // BIP350
    {"bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kt5nd6y",
     "5128751e76e8199196d454941c45d1b3a323f1433bd6751e76e8199196d454941c45d1b3a323f1433bd6"},
    {"BC1SW50QGDZ25J", "6002751e"},
    {"bc1zw508d6qejxtdg4y5r3zarvaryvaxxpcs", "5210751e76e8199196d454941c45d1b3a323"},
    {"tb1pqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesf3hn0c",
     "5120000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"},
    {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0",
     "512079be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
};

const InvalidCase kInvalidAddresses[] = {
    // BIP173
    {"tc1qw508d6qejxtdg4y5r3zarvary0c5xw7kg3g4ty", "Invalid human-readable part"},
    {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t5", "Invalid checksum"},
    {"BC13W508D6QEJXTDG4Y5R3ZARVARY0C5XW7KN40WF2", "Invalid witness version"},
    {"bc1rw5uspcuh", "Invalid program length"},
    {"bc10w508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kw5rljs90", "Invalid program length"},
    {"BC1QR508D6QEJXTDG4Y5R3ZARVARYV98GJ9P", "Invalid program length for witness version 0"},
    {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sL5k7", "Mixed case"},
    {"bc1zw508d6qejxtdg4y5r3zarvaryvqyzf3du", "zero padding of more than 4 bits"},
    {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3pjxtptv", "Non-zero padding in 8-to-5 conversion"},
    {"bc1gmk9yu", "Empty data section"},
    // BIP350
    {"tc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq5zuyut", "Invalid human-readable part"},
    {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqh2y7hd", "Bech32 instead of Bech32m"},
    {"tb1z0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqglt7rf", "Bech32 instead of Bech32m"},
    {"BC1S0XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ54WELL", "Bech32 instead of Bech32m"},
    {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kemeawh", "Bech32m instead of Bech32"},
    {"tb1q0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq24jc47", "Bech32m instead of Bech32"},
    {"bc1p38j9r5y49hruaue7wxjce0updqjuyyx0kh56v8s25huc6995vvpql3jow4", "Invalid character in checksum"},
    {"BC130XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ7ZWS8R", "Invalid witness version"},
    {"bc1pw5dgrnzv", "Invalid program length (1 byte)"},
    {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v8n0nx0muaewav253zgeav",
     "Invalid program length (41 bytes)"},
    {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq47Zagq", "Mixed case"},
    {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v07qwwzcrf", "zero padding of more than 4 bits"},
    {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vpggkg4j", "Non-zero padding in 8-to-5 conversion"},
    // v1+ addresses of the first document, written with the old checksum.
    {"bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7k7grplx", "v1 with bech32 checksum"},
    {"BC1SW50QA3JX3S", "v16 with bech32 checksum"},
    {"bc1zw508d6qejxtdg4y5r3zarvaryvg6kdaj", "v2 with bech32 checksum"},
};

// The separator is the last '1': the data alphabet has no '1', but a human-readable part may
// contain one. The result is lower case, so "BC1SW50QGDZ25J" gives "bc".
std::string hrp_of(const std::string& address) {
  return lower(address.substr(0, address.rfind('1')));
}

}  // namespace

TEST(Bech32, ValidChecksumsDecodeWithTheirKindAndReencode) {
  for (const auto& c : kValidChecksums) {
    SCOPED_TRACE(c.text);
    auto dec = segwit_addr::bech32_decode(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the optional. A failure here
    // ends the whole test, so later rows are not run.
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(dec->encoding, c.encoding);
    EXPECT_EQ(dec->hrp, lower(c.text.substr(0, c.text.rfind('1'))));
    // The decoded data leaves out the six checksum characters, and encoding computes them anew. A
    // match therefore checks the checksum as well as the data, in lower case even for upper-case
    // input.
    EXPECT_EQ(segwit_addr::bech32_encode(c.encoding, dec->hrp, dec->data), lower(c.text));
    // The other kind's checksum over the same data is a different string.
    const Encoding other = c.encoding == Encoding::BECH32 ? Encoding::BECH32M : Encoding::BECH32;
    EXPECT_NE(segwit_addr::bech32_encode(other, dec->hrp, dec->data), lower(c.text));
  }
}

TEST(Bech32, InvalidChecksumStringsAreRefused) {
  for (const auto& c : kInvalidChecksums) {
    // The text goes into the trace as hex because some rows hold unprintable or non-ASCII bytes.
    SCOPED_TRACE(std::string(c.reason) + ": " + bh2u(Bytes(c.text.begin(), c.text.end())));
    EXPECT_FALSE(segwit_addr::bech32_decode(c.text).has_value());
  }
}

TEST(Bech32, LengthLimitCanBeLifted) {
  // 91 characters with valid checksums of each kind.
  const std::string long32 =
      "an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx";
  const std::string long32m =
      "an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4";
  // 84 characters of human-readable part, the separator and 6 of checksum make 91, one above the
  // limit. The data part is empty.
  ASSERT_EQ(long32.size(), 91u);
  for (const auto& [text, encoding] : {std::pair{long32, Encoding::BECH32}, std::pair{long32m, Encoding::BECH32M}}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(segwit_addr::bech32_decode(text).has_value());
    // Passing false must act like leaving the argument out: the limit applies.
    EXPECT_FALSE(segwit_addr::bech32_decode(text, false).has_value());
    auto dec = segwit_addr::bech32_decode(text, true);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(dec->encoding, encoding);
    // The human-readable part of long32 itself contains a '1', so searching from the front would
    // cut it too early.
    EXPECT_EQ(dec->hrp, text.substr(0, text.rfind('1')));
  }
  // Exactly 90 characters is still within the limit.
  const std::string exact90 =
      "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j";
  // One character for the human-readable part, the separator, 82 data characters and 6 of
  // checksum.
  ASSERT_EQ(exact90.size(), 90u);
  EXPECT_TRUE(segwit_addr::bech32_decode(exact90).has_value());
  // A long Lightning-style payload round-trips through the lifted decoder.
  std::vector<std::uint8_t> data(300);
  // 7 and 32 share no factor, so the first 32 elements (0, 7, 14, 21, 28, 3, ...) already take
  // every 5-bit value once.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 7) % 32);
  // The length is 5 + 1 + 300 + 6 = 312 characters, so encoding itself must not apply the
  // 90-character limit.
  const std::string lnlike = segwit_addr::bech32_encode(Encoding::BECH32, "lnltc", data);
  EXPECT_FALSE(segwit_addr::bech32_decode(lnlike).has_value());
  auto dec = segwit_addr::bech32_decode(lnlike, true);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->data, data);
  // The limit is lifted, the other rules are not.
  std::string bad = lnlike;
  // Data starts at index 6, so index 40 is data[34], which is 238 % 32 = 14, written 'w'. It
  // becomes 'q', also a legal character, so only the checksum can reveal the change. The
  // conditional makes sure the character really differs if the payload is edited.
  bad[40] = bad[40] == 'q' ? 'p' : 'q';
  EXPECT_FALSE(segwit_addr::bech32_decode(bad, true).has_value());
}

TEST(Bech32, CaseRules) {
  EXPECT_TRUE(segwit_addr::bech32_decode("A12UEL5L").has_value());
  EXPECT_TRUE(segwit_addr::bech32_decode("a12uel5l").has_value());
  EXPECT_FALSE(segwit_addr::bech32_decode("A12uEL5L").has_value());
  // Here each side of the separator has a single case, yet the string as a whole is mixed and must
  // be refused.
  EXPECT_FALSE(segwit_addr::bech32_decode("a12UEL5L").has_value());
  // Encoders write lower case only.
  auto dec = segwit_addr::bech32_decode("A12UEL5L");
  EXPECT_EQ(segwit_addr::bech32_encode(dec->encoding, dec->hrp, dec->data), "a12uel5l");
}

// Each value picks one of 32 characters, so 31 is the highest; 32 must throw rather than wrap or
// index past the alphabet.
TEST(Bech32, EncodeRefusesValuesAbove31) {
  const std::vector<std::uint8_t> data = {1, 2, 32};
  EXPECT_THROW(segwit_addr::bech32_encode(Encoding::BECH32, "a", data), ValueError);
}

TEST(SegwitAddress, ValidAddressesDecodeToTheirScripts) {
  for (const auto& c : kValidAddresses) {
    SCOPED_TRACE(c.address);
    const std::string hrp = hrp_of(c.address);
    // The result is a pair of optionals, version and program. Both are checked before they are
    // dereferenced below.
    auto [witver, prog] = segwit_addr::decode(hrp, c.address);
    ASSERT_TRUE(witver.has_value());
    ASSERT_TRUE(prog.has_value());
    EXPECT_EQ(witness_script_hex(*witver, *prog), c.script_hex);
    // Encoding gives the lower-case form back.
    EXPECT_EQ(segwit_addr::encode(hrp, *witver, *prog), lower(c.address));
    // Another human-readable part is refused.
    auto [v2, p2] = segwit_addr::decode(hrp == "bc" ? "tb" : "bc", c.address);
    // On refusal both halves must be empty, so a caller never gets a version without a program.
    EXPECT_FALSE(v2.has_value());
    EXPECT_FALSE(p2.has_value());
  }
}

TEST(SegwitAddress, InvalidAddressesAreRefusedUnderBothPrefixes) {
  for (const auto& c : kInvalidAddresses) {
    SCOPED_TRACE(std::string(c.reason) + ": " + c.text);
    // Trying both prefixes keeps a plain prefix mismatch from hiding the defect: a bad "tb" string
    // is refused under "bc" anyway, and only the "tb" pass reaches its real fault.
    for (const char* hrp : {"bc", "tb"}) {
      auto [witver, prog] = segwit_addr::decode(hrp, c.text);
      EXPECT_FALSE(witver.has_value()) << hrp;
      EXPECT_FALSE(prog.has_value()) << hrp;
    }
  }
}

TEST(SegwitAddress, EncodingKindFollowsTheVersion) {
  // Version 0 takes only 20 or 32 bytes and later versions 2 to 40, so one 20-byte program serves
  // every version in the loop.
  const Bytes prog20 = bfh("751e76e8199196d454941c45d1b3a323f1433bd6");
  for (int witver = 0; witver <= 16; ++witver) {
    SCOPED_TRACE(witver);
    const std::string addr = segwit_addr::encode("ltc", witver, prog20);
    auto dec = segwit_addr::bech32_decode(addr);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(dec->encoding, witver == 0 ? Encoding::BECH32 : Encoding::BECH32M);
    auto [v, p] = segwit_addr::decode("ltc", addr);
    // Comparing an optional with a plain value also fails when the optional is empty, so no
    // separate has_value check is needed.
    EXPECT_EQ(v, witver);
    EXPECT_EQ(p, prog20);
    // The same data with the other checksum kind is no address.
    const std::string wrong =
        segwit_addr::bech32_encode(witver == 0 ? Encoding::BECH32M : Encoding::BECH32, "ltc", dec->data);
    // The version and program are unchanged here, so the refusal can only come from the checksum
    // kind not matching the version.
    EXPECT_FALSE(segwit_addr::decode("ltc", wrong).second.has_value());
  }
}

TEST(SegwitAddress, EncodeRefusesWhatCannotDecode) {
  // The sizes sit on the limits: 2 and 40 are the shortest and longest programs, 1 and 41 lie just
  // outside, and 19 is one short of a version 0 size.
  const Bytes p1(1, 0xab), p2(2, 0xab), p19(19, 0xab), p20(20, 0xab), p32(32, 0xab), p40(40, 0xab), p41(41, 0xab);
  struct Case {
    int witver;
    const Bytes* prog;
    bool ok;
  };
  // Two bytes are fine for version 1 but not for version 0. Version 31 would fit in a 5-bit
  // character, yet versions end at 16, so it must throw like 17 and -1.
  const Case cases[] = {
      {0, &p20, true}, {0, &p32, true}, {0, &p19, false}, {0, &p2, false}, {1, &p2, true},  {1, &p40, true},
      {1, &p1, false}, {1, &p41, false}, {16, &p32, true}, {17, &p32, false}, {-1, &p32, false}, {31, &p20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.witver) + "/" + std::to_string(c.prog->size()));
    if (c.ok) {
      EXPECT_NO_THROW(segwit_addr::encode("tltc", c.witver, *c.prog));
    } else {
      EXPECT_THROW(segwit_addr::encode("tltc", c.witver, *c.prog), ValueError);
    }
  }
}

TEST(SegwitAddress, DecodeIsCaseInsensitiveButNotMixed) {
  const std::string addr = segwit_addr::encode("ltc", 0, bfh("751e76e8199196d454941c45d1b3a323f1433bd6"));
  std::string upper = addr;
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The prefix argument stays lower case while the whole address, its prefix included, is upper
  // case.
  EXPECT_TRUE(segwit_addr::decode("ltc", upper).second.has_value());
  std::string mixed = addr;
  // Index 5 follows "ltc1" and the version character. The program starts with 0x75, whose top five
  // bits are 14, so the character is 'w' and becomes 'W'.
  mixed[5] = static_cast<char>(mixed[5] >= 'a' && mixed[5] <= 'z' ? mixed[5] - 'a' + 'A' : mixed[5]);
  // A digit has no case and would leave the string unchanged, which would make the next check
  // meaningless; this stops the test if the program is ever changed that way.
  ASSERT_NE(mixed, addr);
  EXPECT_FALSE(segwit_addr::decode("ltc", mixed).second.has_value());
}

TEST(SegwitAddress, AddressesAreNeverLongerThan90) {
  // decode() never lifts the limit: a 40-byte program under a long prefix
  // that pushes the string beyond 90 characters is refused.
  const Bytes p40(40, 0x11);
  const std::string hrp(24, 'x');
  // 40 bytes are 320 bits, exactly 64 groups of five, so no padding arises.
  const auto data = segwit_addr::convertbits(p40, 8, 5);
  // The version goes in front as a 5-bit value of its own; it is not regrouped with the program.
  std::vector<std::uint8_t> d = {1};
  d.insert(d.end(), data->begin(), data->end());
  const std::string s = segwit_addr::bech32_encode(Encoding::BECH32M, hrp, d);
  // 24 + 1 + 1 + 64 + 6 = 96 characters. Version, program size and checksum kind are all valid,
  // which leaves the length as the ground for refusal.
  ASSERT_GT(s.size(), 90u);
  EXPECT_FALSE(segwit_addr::decode(hrp, s).second.has_value());
}

TEST(ConvertBits, Regrouping) {
  struct Case {
    std::vector<std::uint8_t> in;
    int from, to;
    bool pad;
    // nullopt means the input was refused, which differs from an empty vector, the proper result
    // for empty input.
    std::optional<std::vector<std::uint8_t>> out;
  };
  // 0xff splits into 11111 and 111; padding fills the second group to 11100, giving 31 and 28.
  // Going back, 31 and 28 are ten bits: one byte and two zero bits that may be dropped. With 29
  // those two bits are 01, so it is refused. The last row packs the bits 101 and pads to 10100000,
  // 0xa0.
  const Case cases[] = {
      {{0xff}, 8, 5, true, std::vector<std::uint8_t>{31, 28}},
      {{0xff}, 8, 5, false, std::nullopt},             // 3 non-zero leftover bits
      {{31, 28}, 5, 8, false, std::vector<std::uint8_t>{0xff}},
      {{31, 29}, 5, 8, false, std::nullopt},           // non-zero padding
      {{31, 28, 0}, 5, 8, false, std::nullopt},        // 7 leftover bits: too much padding
      {{32}, 5, 8, true, std::nullopt},                // value does not fit 5 bits
      {{}, 8, 5, true, std::vector<std::uint8_t>{}},
      {{0x00, 0x01}, 8, 5, true, std::vector<std::uint8_t>{0, 0, 0, 16}},
      {{1, 0, 1}, 1, 8, true, std::vector<std::uint8_t>{0xa0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segwit_addr::convertbits(c.in, c.from, c.to, c.pad), c.out) << bh2u(c.in);
  }
  // Nine bits can't come from a byte, so an impossible group width throws, unlike bad data, which
  // gives nullopt.
  EXPECT_THROW(segwit_addr::convertbits(std::vector<std::uint8_t>{1}, 9, 5), ValueError);
}

// Expansion writes the high bits of each character, a zero, then the low five bits: 'a' is 0x61,
// or 3 * 32 + 1, and 'b' ends in 2.
TEST(Bech32, PolymodAndExpandMatchTheDefinitions) {
  // hrp_expand("ab") = [3, 3, 0, 1, 2]
  EXPECT_EQ(segwit_addr::bech32_hrp_expand("ab"), (std::vector<std::uint8_t>{3, 3, 0, 1, 2}));
  auto dec = segwit_addr::bech32_decode("a12uel5l");
  ASSERT_TRUE(dec);
  std::vector<std::uint8_t> all = segwit_addr::bech32_hrp_expand("a");
  // "a12uel5l" carries no data, only a checksum, so dec->data is empty and the expanded prefix
  // followed by the checksum is the complete polymod input.
  const auto checksum = segwit_addr::bech32_create_checksum(Encoding::BECH32, "a", dec->data);
  all.insert(all.end(), checksum.begin(), checksum.end());
  EXPECT_EQ(segwit_addr::bech32_polymod(all), segwit_addr::BECH32_CONST);
  const auto checksum_m = segwit_addr::bech32_create_checksum(Encoding::BECH32M, "a", dec->data);
  // For the same reason the checksum alone can be passed as the data part. The call returns the
  // kind it recognised, not just a yes or no.
  EXPECT_EQ(segwit_addr::bech32_verify_checksum("a", checksum_m), Encoding::BECH32M);
}
