/*
 * Checks script building, number and length encoding, base58 and base43 text, addresses, private
 * key text and signed messages against known values. In the usual pattern a local table pairs an
 * input with a literal expected result, and one loop runs it through the function and often back
 * through its inverse. Refusals are checked by exception type and often by exact text, obtained
 * through error_text. Many cases start from one key pair: the generator point leads to its hash,
 * then to addresses, scripts and WIF text, so the same literals recur and must agree between
 * tests. Network pointers are mostly passed explicitly, which keeps those results independent of
 * the active network.
 */
#include "core/bitcoin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/segwit_addr.h"
#include "core/util.h"
#include "tests/support/test_util.h"

using namespace vantorel;

using vantorel::test_support::error_text;

namespace {


// The parentheses matter: Bytes(n, b) makes n copies of b, while braces would make a two-element
// list holding n and b.
Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

// These point at the network objects that the accessor functions return by reference, so tables
// can hold them and loops can walk them. Nothing here owns or frees them.
const AbstractNet* kMain = &BitcoinMainnet();
const AbstractNet* kTest = &BitcoinTestnet();
const AbstractNet* kReg = &BitcoinRegtest();
const AbstractNet* kSim = &BitcoinSimnet();

// The generator's encodings (the public key of secret 1) and its hash160.
const char* kPubG = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// The 04 form carries x and then y, whereas the 02 form above carries x and the parity of y. The
// two encodings hash differently, so the same secret has two p2pkh addresses.
const char* kPubGUncompressed =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// This is the hash of the compressed encoding, 20 bytes long. It therefore appears after a 14
// length byte in the scripts below, and it does not match addresses made from the uncompressed
// key.
const char* kHashG = "751e76e8199196d454941c45d1b3a323f1433bd6";
// push(G) OP_CHECKSIG, a witness/redeem script.
const char* kScriptG = "210279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798ac";

// A well-known test secret.
const char* kSecret = "0c286a0e33cc963f0f756b34407511ffb0218e930fb39d63403e69533909a611";

}  // namespace

// ---------------------------------------------------------------------------
// Constants and opcodes

TEST(BitcoinConstants, Values) {
  // Literal values are used so that a changed constant fails here first, before it shows up as odd
  // amounts or lock times elsewhere.
  EXPECT_EQ(COIN, 100000000);
  EXPECT_EQ(COINBASE_MATURITY, 100);
  EXPECT_EQ(TOTAL_COIN_SUPPLY_LIMIT_IN_BTC, 84000000);
  EXPECT_EQ(NLOCKTIME_MIN, 0);
  // Lock times up to this value are read as block heights and larger ones as timestamps, so the
  // limit sits one below 500000000.
  EXPECT_EQ(NLOCKTIME_BLOCKHEIGHT_MAX, 499999999);
  // This is 2^32 - 1, the largest value of the four-byte field. It does not fit a signed 32-bit
  // integer, hence the LL suffix.
  EXPECT_EQ(NLOCKTIME_MAX, 4294967295LL);
  EXPECT_EQ(TYPE_ADDRESS, 0);
  EXPECT_EQ(TYPE_PUBKEY, 1);
  EXPECT_EQ(TYPE_SCRIPT, 2);
  EXPECT_EQ(DUST_LIMIT_DEFAULT_SAT_LEGACY, 546);
}

// Checks opcode numbers in both directions, from enumerator to hex and from byte to name. Aliases
// share one byte, so a name lookup can return just one of them: OP_FALSE comes back as OP_0, and
// OP_NOP2 as OP_CHECKLOCKTIMEVERIFY.
TEST(Opcodes, BytesHexAndNames) {
  struct Case {
    opcodes op;
    const char* hex;
    const char* name;
  };
  const Case cases[] = {
      {opcodes::OP_0, "00", "OP_0"},
      {opcodes::OP_FALSE, "00", "OP_0"},
      {opcodes::OP_PUSHDATA1, "4c", "OP_PUSHDATA1"},
      {opcodes::OP_PUSHDATA2, "4d", "OP_PUSHDATA2"},
      {opcodes::OP_PUSHDATA4, "4e", "OP_PUSHDATA4"},
      {opcodes::OP_1NEGATE, "4f", "OP_1NEGATE"},
      {opcodes::OP_1, "51", "OP_1"},
      {opcodes::OP_TRUE, "51", "OP_1"},
      {opcodes::OP_16, "60", "OP_16"},
      {opcodes::OP_NOP, "61", "OP_NOP"},
      {opcodes::OP_RETURN, "6a", "OP_RETURN"},
      {opcodes::OP_DUP, "76", "OP_DUP"},
      {opcodes::OP_EQUAL, "87", "OP_EQUAL"},
      {opcodes::OP_EQUALVERIFY, "88", "OP_EQUALVERIFY"},
      {opcodes::OP_WITHIN, "a5", "OP_WITHIN"},
      {opcodes::OP_HASH160, "a9", "OP_HASH160"},
      {opcodes::OP_CHECKSIG, "ac", "OP_CHECKSIG"},
      {opcodes::OP_CHECKMULTISIG, "ae", "OP_CHECKMULTISIG"},
      {opcodes::OP_NOP1, "b0", "OP_NOP1"},
      {opcodes::OP_CHECKLOCKTIMEVERIFY, "b1", "OP_CHECKLOCKTIMEVERIFY"},
      {opcodes::OP_NOP2, "b1", "OP_CHECKLOCKTIMEVERIFY"},
      {opcodes::OP_CHECKSEQUENCEVERIFY, "b2", "OP_CHECKSEQUENCEVERIFY"},
      {opcodes::OP_NOP3, "b2", "OP_CHECKSEQUENCEVERIFY"},
      {opcodes::OP_NOP10, "b9", "OP_NOP10"},
      {opcodes::OP_INVALIDOPCODE, "ff", "OP_INVALIDOPCODE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opcode_hex(c.op), c.hex);
    auto name = opcode_name(opcode_byte(c.op));
    // The next line dereferences the optional, so an absent name has to stop the test here instead
    // of being read.
    ASSERT_TRUE(name.has_value()) << c.hex;
    EXPECT_EQ(*name, c.name);
  }
  // Direct pushes and the unassigned range have no names.
  for (int b : {0x01, 0x14, 0x4b, 0xba, 0xfe}) EXPECT_FALSE(opcode_name(static_cast<std::uint8_t>(b))) << b;
  // Every byte from OP_1NEGATE to OP_NOP10 is named.
  for (int b = 0x4c; b <= 0xb9; ++b) EXPECT_TRUE(opcode_name(static_cast<std::uint8_t>(b))) << b;
  // The numbers 1 to 16 map to 0x50 + n, so 16 gives 0x60. Zero falls outside that formula because
  // OP_0 is byte 0x00, and it needs its own branch. The two throws below probe the first value
  // past either end.
  EXPECT_EQ(opcode_for_small_int(0), opcodes::OP_0);
  EXPECT_EQ(opcode_for_small_int(1), opcodes::OP_1);
  EXPECT_EQ(opcode_for_small_int(16), opcodes::OP_16);
  EXPECT_THROW(opcode_for_small_int(17), ValueError);
  EXPECT_THROW(opcode_for_small_int(-1), ValueError);
}

// ---------------------------------------------------------------------------
// Hex and numbers

TEST(ScriptKit, VarInt) {
  struct Case {
    std::uint64_t n;
    const char* hex;
  };
  // The rows sit on both sides of each change of width. Up to 252 the value is its own byte; from
  // there fd, fe and ff announce two, four and eight little-endian bytes. For example 0x1234
  // becomes fd 34 12, and 253 already needs the long form because its own byte is the first
  // marker.
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {252, "fc"},
      {253, "fdfd00"},
      {255, "fdff00"},
      {0x1234, "fd3412"},
      {65535, "fdffff"},
      {65536, "fe00000100"},
      {4294967295ULL, "feffffffff"},
      {4294967296ULL, "ff0000000001000000"},
      {0xffffffffffffffffULL, "ffffffffffffffffff"},
  };
  // The hex and the byte variants are separate entry points and must give the same encoding.
  for (const auto& c : cases) {
    EXPECT_EQ(var_int(c.n), c.hex) << c.n;
    EXPECT_EQ(var_int_bytes(c.n), bfh(c.hex)) << c.n;
  }
}

// Script numbers are little-endian magnitudes of minimal length, with the sign in the top bit of
// the last byte. 127 fits in 7f, but the byte 80 for 128 would already have the sign bit set, so
// an extra 00 follows. For -128 the extra byte is 80 instead. Zero is the empty string.
TEST(ScriptKit, ScriptNumToHex) {
  struct Case {
    std::int64_t n;
    const char* hex;
  };
  const Case cases[] = {
      {0, ""},       {1, "01"},     {16, "10"},       {127, "7f"},     {128, "8000"},   {255, "ff00"},
      {256, "0001"}, {-1, "81"},    {-127, "ff"},     {-128, "8080"},  {-255, "ff80"},  {-256, "0081"},
      {32767, "ff7f"}, {32768, "008000"}, {-32768, "008080"},
      {2147483647, "ffffff7f"}, {-2147483648LL, "0000008080"},
      {500000000, "0065cd1d"},
  };
  for (const auto& c : cases) {
    // The 64-bit and the BigInt overloads run on the same rows, so a change to one that is not
    // made in the other fails here.
    EXPECT_EQ(script_num_to_hex(c.n), c.hex) << c.n;
    EXPECT_EQ(script_num_to_hex(BigInt(c.n)), c.hex) << c.n;
  }
  // Beyond 64 bits.
  EXPECT_EQ(script_num_to_hex(BigInt(1) << 64), "000000000000000001");
  // The magnitude 2^63 fills eight bytes and has its top bit set, so a ninth byte carries the
  // sign. That gives seven 00 bytes, 80 for the magnitude and 80 for the sign.
  EXPECT_EQ(script_num_to_hex(-(BigInt(1) << 63)), "000000000000008080");
}

// Fixed-width little-endian encoding, with negatives in two's complement. A width of L bytes takes
// values from -2^(8L-1) up to 2^(8L) - 1, so signed and unsigned readings share one function. As a
// result -1 and 255 both encode to ff in one byte, and the text alone does not tell which was
// meant.
TEST(ScriptKit, IntToHex) {
  struct Case {
    std::int64_t n;
    int length;
    const char* hex;
  };
  const Case cases[] = {
      {0, 1, "00"},        {1, 1, "01"},          {255, 1, "ff"},         {-1, 1, "ff"},
      {-128, 1, "80"},     {127, 1, "7f"},        {256, 2, "0001"},       {0x1234, 2, "3412"},
      {-1, 2, "ffff"},     {-32768, 2, "0080"},   {65535, 2, "ffff"},     {1, 4, "01000000"},
      {4294967295LL, 4, "ffffffff"}, {-2147483648LL, 4, "00000080"},     {1, 8, "0100000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(int_to_hex(c.n, c.length), c.hex) << c.n << "/" << c.length;
  // Without a length argument the width is one byte.
  EXPECT_EQ(int_to_hex(7), "07");

  struct Bad {
    std::int64_t n;
    int length;
    const char* text;
  };
  // These values lie one step outside the accepted range for their width. One byte takes -128 to
  // 255, so 256 and -129 are the nearest failures.
  const Bad bad[] = {
      {256, 1, "cannot convert int 256 to hex (1 bytes)"},
      {-129, 1, "cannot convert int -129 to hex (1 bytes)"},
      {65536, 2, "cannot convert int 65536 to hex (2 bytes)"},
      {-32769, 2, "cannot convert int -32769 to hex (2 bytes)"},
      {4294967296LL, 4, "cannot convert int 4294967296 to hex (4 bytes)"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(error_text<OverflowError>([&] { int_to_hex(b.n, b.length); }), b.text);
  }
  // An OverflowError is a ValueError for callers that catch those.
  EXPECT_THROW(int_to_hex(256, 1), ValueError);
  // Big integers.
  EXPECT_EQ(int_to_hex((BigInt(1) << 64) - 1, 8), "ffffffffffffffff");
  // 2^64 is one more than the value that fitted just above. The message must print the number in
  // full although it no longer fits a 64-bit integer.
  EXPECT_EQ(error_text<OverflowError>([] { int_to_hex(BigInt(1) << 64, 8); }),
            "cannot convert int 18446744073709551616 to hex (8 bytes)");
}

TEST(ScriptKit, RevHexAndHashEncoding) {
  // The reversal goes byte by byte, so the two digits of a pair keep their order: 01 02 ab ff
  // becomes ff ab 02 01.
  EXPECT_EQ(rev_hex("0102abff"), "ffab0201");
  EXPECT_EQ(rev_hex(""), "");
  const std::string txid = "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b";
  // Transaction ids are displayed in the reverse of their internal byte order. The last pair of
  // the text, 3b, therefore comes first after decoding, and encoding turns the order back.
  const Bytes internal = hash_decode(txid);
  EXPECT_EQ(internal.front(), 0x3b);
  EXPECT_EQ(internal.back(), 0x4a);
  EXPECT_EQ(hash_encode(internal), txid);
}

TEST(ScriptKit, PushScriptSizes) {
  struct Case {
    std::size_t size;
    std::uint8_t fill;
    const char* prefix;  // the opcode and length bytes before the data
  };
  // Sizes up to 75 are their own opcode. From 76 on OP_PUSHDATA1, 2 or 4 comes first, followed by
  // a length of one, two or four little-endian bytes. In 4c4c the first byte is the opcode and the
  // second is the length 76. The table starts at size 2 because a single byte can collapse into an
  // opcode, which PushScriptSingleBytes covers.
  const Case cases[] = {
      {2, 0xab, "02"},
      {20, 0xab, "14"},
      {75, 0xab, "4b"},
      {76, 0xab, "4c4c"},
      {255, 0xab, "4cff"},
      {256, 0xab, "4d0001"},
      {65535, 0xab, "4dffff"},
      {65536, 0xab, "4e00000100"},
  };
  for (const auto& c : cases) {
    const Bytes data = repeat(c.fill, c.size);
    const Bytes pushed = push_script_bytes(data);
    const Bytes prefix = bfh(c.prefix);
    // The size is asserted first because the comparisons below read prefix.size() + c.size bytes
    // from pushed and would run past the end of a shorter result.
    ASSERT_EQ(pushed.size(), prefix.size() + c.size) << c.size;
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), pushed.begin())) << c.size;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), pushed.begin() + static_cast<std::ptrdiff_t>(prefix.size())));
    // The hex variant must match the byte variant whose layout was just checked.
    EXPECT_EQ(push_script(bh2u(data)), bh2u(pushed));
  }
}

// Data that a one-byte opcode can stand for is pushed as that opcode: 01 to 10 hex become 51 to
// 60, and 81, which is the script number -1, becomes 4f. Empty data and a single 00 both give
// OP_0, so the script does not show which was pushed. Two zero bytes are pushed as they are, after
// their length.
TEST(ScriptKit, PushScriptSingleBytes) {
  struct Case {
    const char* data;
    const char* script;
  };
  const Case cases[] = {
      {"", "00"},     {"00", "00"},   {"01", "51"},   {"02", "52"},   {"10", "60"},
      {"11", "0111"}, {"81", "4f"},   {"80", "0180"}, {"ff", "01ff"}, {"0000", "020000"},
  };
  for (const auto& c : cases) EXPECT_EQ(push_script(c.data), c.script) << c.data;
}

// A number is turned into its script number bytes and then pushed by the rules above. 0, 1 to 16
// and -1 end up as single opcodes. 1000 is 0x03e8, so it becomes the bytes e8 03 behind a length
// of 02. 128 takes two bytes because of its sign byte.
TEST(ScriptKit, AddNumberToScript) {
  struct Case {
    std::int64_t n;
    const char* script;
  };
  const Case cases[] = {
      {0, "00"}, {1, "51"}, {16, "60"}, {17, "0111"}, {-1, "4f"}, {-2, "0182"}, {128, "028000"}, {1000, "02e803"},
  };
  for (const auto& c : cases) EXPECT_EQ(bh2u(add_number_to_script(c.n)), c.script) << c.n;
}

// A script is built from a mixed list. Opcodes are written as their own byte, while numbers, byte
// strings and hex text go through the push rules, so callers do not add lengths themselves.
TEST(ScriptKit, ConstructScript) {
  EXPECT_EQ(construct_script({16}), "60");
  EXPECT_EQ(construct_script({17}), "0111");
  EXPECT_EQ(construct_script({0}), "00");
  EXPECT_EQ(construct_script({-1}), "4f");
  // 2^64 needs eight 00 bytes and a final 01, which makes nine bytes and a push length of 09.
  EXPECT_EQ(construct_script({BigInt(1) << 64}), "09000000000000000001");
  EXPECT_EQ(construct_script({opcodes::OP_DUP, opcodes::OP_HASH160, bfh(kHashG), opcodes::OP_EQUALVERIFY,
                              opcodes::OP_CHECKSIG}),
            std::string("76a914") + kHashG + "88ac");
  // Hex text is pushed like bytes.
  EXPECT_EQ(construct_script({std::string(kHashG)}), std::string("14") + kHashG);
  // An empty text is still an item and pushes OP_0, while an empty list has no items and gives an
  // empty script.
  EXPECT_EQ(construct_script({std::string("")}), "00");
  EXPECT_EQ(construct_script({}), "");
  // 2-of-2 multisig: numbers, keys, opcode.
  EXPECT_EQ(construct_script({2, std::string(kPubG), std::string(kPubG), 2, opcodes::OP_CHECKMULTISIG}),
            std::string("5221") + kPubG + "21" + kPubG + "52ae");
  EXPECT_EQ(construct_script_bytes({opcodes::OP_RETURN, Bytes{0xde, 0xad}}), bfh("6a02dead"));
  // Text that is not hex is refused.
  EXPECT_EQ(error_text<ValueError>([] { construct_script({std::string("xyz")}); }),
            "unexpected item for script: 'xyz'");
  // These are valid hex digits, but an odd count does not form whole bytes, so the item is refused
  // instead of being padded.
  EXPECT_EQ(error_text<ValueError>([] { construct_script({std::string("abc")}); }),
            "unexpected item for script: 'abc'");
}

// A witness is a count followed by length-prefixed items. It is not a script, so numbers do not
// turn into opcodes here: -1 is written as 01 81 where a script would hold 4f. Zero is an empty
// item, which is just the length 00.
TEST(ScriptKit, ConstructWitness) {
  EXPECT_EQ(construct_witness({}), "00");
  EXPECT_EQ(construct_witness({Bytes{}, std::string("ab"), 0, -1, 17, Bytes{0x01, 0x02}}),
            "06" "00" "01ab" "00" "0181" "0111" "020102");
  // 300 bytes is past the one-byte length limit, so the item length is fd 2c 01, since 300 is
  // 0x012c. With the leading item count the total is 1 + 3 + 300 bytes.
  const Bytes big = repeat(0x55, 300);
  EXPECT_EQ(construct_witness_bytes({big}).size(), 1u + 3u + 300u);
  EXPECT_EQ(bh2u(construct_witness_bytes({big})).substr(0, 8), "01fd2c01");
  EXPECT_EQ(witness_push("abcd"), "02abcd");
  EXPECT_EQ(witness_push(""), "00");
  EXPECT_THROW(construct_witness({std::string("zz")}), ValueError);
  // An opcode has no meaning as a witness item, so it is refused instead of being stored as a
  // byte.
  EXPECT_THROW(construct_witness({opcodes::OP_CHECKSIG}), ValueError);
}

// ---------------------------------------------------------------------------
// Relay fee and dust

TEST(Fees, RelayFeeAndDust) {
  struct Case {
    std::optional<std::int64_t> relay_fee;
    std::int64_t relay;
    std::int64_t dust;
  };
  // The fee rate is first clamped to the range 1000 to 50000, and an absent rate gives 1000. The
  // dust limit is then 546 * rate / 1000, rounded up: 1001 gives 546.546 and so 547, while 1500
  // gives exactly 819. Clamping has to come first, otherwise 100000 would yield 54600 instead of
  // 27300.
  const Case cases[] = {
      {std::nullopt, 1000, 546},
      {1000, 1000, 546},
      {0, 1000, 546},       // clamped up
      {500, 1000, 546},
      {1001, 1001, 547},    // rounded up
      {1500, 1500, 819},
      {2000, 2000, 1092},
      {50000, 50000, 27300},
      {100000, 50000, 27300},  // clamped down first
  };
  for (const auto& c : cases) {
    // The -1 just labels the row without a rate in a failure message; it is not passed to the
    // functions.
    EXPECT_EQ(relayfee(c.relay_fee), c.relay) << c.relay_fee.value_or(-1);
    EXPECT_EQ(dust_threshold(c.relay_fee), c.dust) << c.relay_fee.value_or(-1);
  }
  EXPECT_EQ(dust_threshold(), 546);
}

// ---------------------------------------------------------------------------
// Base58 and base43

TEST(BaseEncoding, Base58Table) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // A leading zero byte becomes one '1', because it would vanish from the number itself. The rest
  // is converted as one big number: 0x61 is 97, or 1 * 58 + 39, which gives the digits 2 and g. In
  // 000001 the two zeros give 11 and the value 1 gives the digit 2.
  const Case cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"000001", "112"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"00ff", "15Q"},
      {"ffffffff", "7YXq9G"},
      {"0000ffffffffff", "11VtB5VXc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_encode(bfh(c.hex), 58), c.text) << c.hex;
    EXPECT_EQ(bh2u(base_decode(c.text, 58)), c.hex) << c.text;
  }
}

TEST(BaseEncoding, Base43Table) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // Base 43 treats leading zeros the same way, with '0' as its zero digit. 0xffff is 65535, or 35
  // * 1849 + 19 * 43 + 3, which gives Z, J and 3. The value 42 is the last digit, the colon.
  const Case cases[] = {
      {"01", "1"}, {"00", "0"}, {"002a", "0:"}, {"ffff", "ZJ3"}, {"0100000001", "T9B:NH"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_encode(bfh(c.hex), 43), c.text) << c.hex;
    EXPECT_EQ(bh2u(base_decode(c.text, 43)), c.hex) << c.text;
  }
}

TEST(BaseEncoding, RoundTripsOfManyLengths) {
  // Lengths around the limb and five-digit group boundaries, with and
  // without leading zeros.
  for (int base : {58, 43}) {
    for (std::size_t len = 0; len <= 70; ++len) {
      for (std::size_t zeros : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        Bytes b(zeros, 0);
        // The cast wraps the value to one byte. The first byte is 1 + len, at most 71 and so not
        // zero, which means that for len above 0 the number of leading zeros is exactly the one
        // chosen by the loop.
        for (std::size_t i = 0; i < len; ++i) b.push_back(static_cast<std::uint8_t>(i * 37 + 1 + len));
        const std::string text = base_encode(b, base);
        EXPECT_EQ(base_decode(text, base), b) << base << "/" << len << "/" << zeros;
        // One first-alphabet character per leading zero byte.
        const char zero_char = base == 58 ? '1' : '0';
        std::size_t lead = 0;
        while (lead < text.size() && text[lead] == zero_char) ++lead;
        std::size_t zero_bytes = 0;
        while (zero_bytes < b.size() && b[zero_bytes] == 0) ++zero_bytes;
        // The counts match because the first digit of a nonzero number is not the zero digit, so
        // the zero characters at the front come just from zero bytes. An empty text and empty data
        // both count 0.
        EXPECT_EQ(lead, zero_bytes);
      }
    }
  }
  // All 0xff bytes exercise full limbs.
  const Bytes ff(64, 0xff);
  EXPECT_EQ(base_decode(base_encode(ff, 58), 58), ff);
}

TEST(BaseEncoding, Errors) {
  // Just 58 and 43 are used as bases in these tests. An unknown base is a plain ValueError, unlike
  // the BaseDecodeError that bad text raises.
  EXPECT_EQ(error_text<ValueError>([] { base_encode(Bytes{1}, 59); }), "not supported base: 59");
  EXPECT_EQ(error_text<ValueError>([] { base_decode("1", 64); }), "not supported base: 64");
  struct Case {
    const char* text;
    int base;
    const char* error;
  };
  const Case cases[] = {
      {"0", 58, "Forbidden character 48 for base 58"},
      {"O", 58, "Forbidden character 79 for base 58"},
      {"I", 58, "Forbidden character 73 for base 58"},
      {"abcl", 58, "Forbidden character 108 for base 58"},
      {"11 1", 58, "Forbidden character 32 for base 58"},
      {"a", 43, "Forbidden character 97 for base 43"},
      {"12#", 43, "Forbidden character 35 for base 43"},
      // bytes of non-ASCII text are forbidden characters too; the last one is named
      {"1\xc3\xa9", 58, "Forbidden character 169 for base 58"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text<BaseDecodeError>([&] { base_decode(c.text, c.base); }), c.error);
  // BaseDecodeError is a BitcoinException.
  EXPECT_THROW(base_decode("0", 58), BitcoinException);
}

TEST(BaseEncoding, DecodeWithLength) {
  // The third argument is the exact number of decoded bytes wanted. "112" decodes to three, so
  // asking for 2 or 4 gives an empty optional, not an exception, and callers have to test the
  // result.
  EXPECT_EQ(base_decode("112", 58, 3), bfh("000001"));
  EXPECT_FALSE(base_decode("112", 58, 2).has_value());
  EXPECT_FALSE(base_decode("112", 58, 4).has_value());
}

TEST(BaseEncoding, Base58Check) {
  // The payload is the type byte 0x30, which is 48, followed by the 20-byte hash. The result is
  // the mainnet p2pkh address of the generator key that the address tests use.
  const Bytes payload = bfh(std::string("30") + kHashG);
  const std::string text = EncodeBase58Check(payload);
  EXPECT_EQ(text, "LVuDpNCSSj6pQ7t9Pv6d6sUkLKoqDEVUnJ");
  EXPECT_EQ(DecodeBase58Check(text), payload);
  // Empty payload.
  EXPECT_EQ(EncodeBase58Check(Bytes{}), "3QJmnh");
  // Here the text carries four checksum bytes and nothing else, so decoding succeeds with an empty
  // payload. The empty text further down has no checksum at all and is refused.
  EXPECT_EQ(DecodeBase58Check("3QJmnh"), Bytes{});

  // A changed character breaks the checksum.
  std::string bad = text;
  // The replacement depends on the present last character so that the text really changes. Both
  // letters belong to base 58, which makes the checksum the check that fails and not the alphabet.
  bad.back() = bad.back() == 'J' ? 'K' : 'J';
  EXPECT_THROW(DecodeBase58Check(bad), InvalidChecksum);
  const std::string msg = error_text<InvalidChecksum>([&] { DecodeBase58Check(bad); });
  // rfind with position 0 can match at the very start or not at all, so this is a prefix test.
  EXPECT_EQ(msg.rfind("calculated ", 0), 0u) << msg;
  EXPECT_NE(msg.find(", found "), std::string::npos) << msg;
  // Two checksums of four bytes print as eight hex digits each. Comparing the length checks that
  // format without fixing the checksum values.
  EXPECT_EQ(msg.size(), std::string("calculated 01234567, found 01234567").size());
  // Fewer than four bytes cannot carry a checksum.
  EXPECT_THROW(DecodeBase58Check("2g"), InvalidChecksum);
  // Empty text decodes to zero bytes, which is again fewer than four.
  EXPECT_THROW(DecodeBase58Check(""), InvalidChecksum);
  // InvalidChecksum is a BaseDecodeError.
  EXPECT_THROW(DecodeBase58Check(bad), BaseDecodeError);
}

// ---------------------------------------------------------------------------
// Addresses

TEST(Addresses, KeyAddressesOnTheFourNetworks) {
  const Bytes pub = bfh(kPubG);
  struct Case {
    const AbstractNet* n;
    const char* p2pkh;
    const char* p2wpkh;
    const char* p2wpkh_p2sh;
  };
  // The testnet and regtest rows share their base58 addresses and differ just in the bech32
  // prefix. A base58 address therefore cannot tell these two networks apart.
  const Case cases[] = {
      {kMain, "LVuDpNCSSj6pQ7t9Pv6d6sUkLKoqDEVUnJ", "ltc1qw508d6qejxtdg4y5r3zarvary0c5xw7kgmn4n9",
       "MR8UQSBr5ULwWheBHznrHk2jxyxkHQu8vB"},
      {kTest, "mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r", "tltc1qw508d6qejxtdg4y5r3zarvary0c5xw7klfsuq0",
       "QdqJHJa9kv3x4AksVMTQAkD3122J1Pbb8p"},
      {kReg, "mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r", "rltc1qw508d6qejxtdg4y5r3zarvary0c5xw7k693xs3",
       "QdqJHJa9kv3x4AksVMTQAkD3122J1Pbb8p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n->NET_NAME);
    // The same address is reached from key bytes, from key hex with a type name, and from the bare
    // hash. These routes must stay in agreement, since callers may mix them.
    EXPECT_EQ(public_key_to_p2pkh(pub, c.n), c.p2pkh);
    EXPECT_EQ(public_key_to_p2wpkh(pub, c.n), c.p2wpkh);
    EXPECT_EQ(pubkey_to_address("p2pkh", kPubG, c.n), c.p2pkh);
    EXPECT_EQ(pubkey_to_address("p2wpkh", kPubG, c.n), c.p2wpkh);
    EXPECT_EQ(pubkey_to_address("p2wpkh-p2sh", kPubG, c.n), c.p2wpkh_p2sh);
    EXPECT_EQ(hash160_to_p2pkh(bfh(kHashG), c.n), c.p2pkh);
  }
  // Simnet has its own prefixes.
  EXPECT_EQ(public_key_to_p2pkh(pub, kSim), "SXyGazfm6S3xfcySmD6QNkZYmtfysC2jvc");
  // The uncompressed key has its own address.
  EXPECT_EQ(public_key_to_p2pkh(bfh(kPubGUncompressed), kMain), "LYWKqJhtPeGyBAw7WC8R3F7ovxtzAiubdM");
  // This is the witness program that the p2sh form wraps: version 0, then a push of the 20-byte
  // key hash. The p2wpkh-p2sh addresses above are made from the hash of this script, not from the
  // key hash itself.
  EXPECT_EQ(p2wpkh_nested_script(kPubG), std::string("0014") + kHashG);
}

TEST(Addresses, ActiveNetworkIsTheDefault) {
  // Tests run on mainnet unless a test switches (none does).
  ASSERT_EQ(net().NET_NAME, "mainnet");
  EXPECT_EQ(public_key_to_p2pkh(bfh(kPubG)), "LVuDpNCSSj6pQ7t9Pv6d6sUkLKoqDEVUnJ");
  // With no network argument the active one decides, so the mainnet prefix passes and the testnet
  // prefix for the same key fails.
  EXPECT_TRUE(is_address("ltc1qw508d6qejxtdg4y5r3zarvary0c5xw7kgmn4n9"));
  EXPECT_FALSE(is_address("tltc1qw508d6qejxtdg4y5r3zarvary0c5xw7klfsuq0"));
}

TEST(Addresses, ScriptAddresses) {
  // The plain p2sh form commits to the 20-byte hash of the script and p2wsh to its 32-byte
  // SHA-256, which is why the second address is so much longer.
  EXPECT_EQ(redeem_script_to_address("p2sh", kScriptG, kMain), "MB9sXrAAMyKpMT46Xma9uYxzRDy4Sw1bC4");
  EXPECT_EQ(redeem_script_to_address("p2wsh", kScriptG, kMain),
            "ltc1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3qmu8tk5");
  EXPECT_EQ(script_to_p2wsh(kScriptG, kMain), "ltc1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3qmu8tk5");
  // The span refers to a temporary, which is fine here because the temporary lives until the end
  // of the full expression, after the call has returned.
  EXPECT_EQ(script_to_p2wsh(ByteSpan(bfh(kScriptG)), kMain),
            "ltc1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3qmu8tk5");
  // The nested form hashes the script 0020 followed by the SHA-256, which the next check spells
  // out, so it differs from the plain p2sh address of the same script.
  EXPECT_EQ(redeem_script_to_address("p2wsh-p2sh", kScriptG, kMain), "MUhhpg7HqBuLYqCxWe1LwCzURwpaTmnqvy");
  EXPECT_EQ(p2wsh_nested_script(kScriptG), "0020" + bh2u(sha256(bfh(kScriptG))));
  // The script is a push of the 33 key bytes (21 hex) followed by OP_CHECKSIG (ac).
  EXPECT_EQ(public_key_to_p2pk_script(kPubG), kScriptG);
  EXPECT_EQ(pubkeyhash_to_p2pkh_script(kHashG), std::string("76a914") + kHashG + "88ac");
}

TEST(Addresses, UnhandledScriptTypes) {
  // A key alone cannot give a p2wsh address, which needs a script, and below a script cannot give
  // the single-key types. The exception text is nothing more than the type name.
  EXPECT_EQ(error_text<NotImplementedError>([] { pubkey_to_address("p2wsh", kPubG); }), "p2wsh");
  EXPECT_EQ(error_text<NotImplementedError>([] { pubkey_to_address("p2pk", kPubG); }), "p2pk");
  EXPECT_EQ(error_text<NotImplementedError>([] { redeem_script_to_address("p2pkh", kScriptG); }), "p2pkh");
  EXPECT_EQ(error_text<NotImplementedError>([] { redeem_script_to_address("p2wpkh", kScriptG); }), "p2wpkh");
}

TEST(Addresses, RoundTripsOfEveryTypeOnLitecoinNetworks) {
  const std::string h20 = kHashG;
  const std::string h32 = bh2u(sha256(bfh(kScriptG)));
  // The expected scripts and hashes are the same on the four networks; just the address text
  // depends on the network.
  for (const AbstractNet* n : {kMain, kTest, kReg, kSim}) {
    SCOPED_TRACE(n->NET_NAME);
    struct Case {
      std::string address;
      std::string script;
      OnchainOutputType type;
      std::string hash;
    };
    // p2sh and p2wpkh carry hashes of equal length here, so the output type has to be derived from
    // the address form. Between the two witness version 0 types it is the length that decides: 20
    // bytes for p2wpkh and 32 for p2wsh.
    const std::vector<Case> cases = {
        {hash160_to_p2pkh(bfh(h20), n), "76a914" + h20 + "88ac", OnchainOutputType::P2PKH, h20},
        {hash160_to_p2sh(bfh(h20), n), "a914" + h20 + "87", OnchainOutputType::P2SH, h20},
        {hash_to_segwit_addr(bfh(h20), 0, n), "0014" + h20, OnchainOutputType::WITVER0_P2WPKH, h20},
        {hash_to_segwit_addr(bfh(h32), 0, n), "0020" + h32, OnchainOutputType::WITVER0_P2WSH, h32},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.address);
      EXPECT_TRUE(is_address(c.address, n));
      // The address goes to a script and back, then to its type and hash. A change to one template
      // must therefore be made in the parser and in the builder together.
      EXPECT_EQ(address_to_script(c.address, n), c.script);
      EXPECT_EQ(address_to_script_bytes(c.address, n), bfh(c.script));
      EXPECT_EQ(script_to_address(c.script, n), c.address);
      const auto [type, hash] = address_to_hash(c.address, n);
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(bh2u(hash), c.hash);
      EXPECT_EQ(address_to_scripthash(c.address, n), script_to_scripthash(c.script));
    }
    // Witness versions 1..16 with programs of 2 to 40 bytes.
    for (int witver : {1, 2, 16}) {
      for (std::size_t len : {std::size_t{2}, std::size_t{32}, std::size_t{40}}) {
        // The filler depends on the length, for example 0x12 for 2 bytes and 0x38 for 40, so
        // programs of different lengths differ in content as well.
        const Bytes prog = repeat(static_cast<std::uint8_t>(0x10 + len), len);
        const std::string addr = hash_to_segwit_addr(prog, witver, n);
        const Bytes script = address_to_script_bytes(addr, n);
        // Asserted because the next lines index the first two bytes. The layout is one version
        // opcode, one length byte and the program, and 40 bytes still fit a direct push.
        ASSERT_EQ(script.size(), 2 + len);
        // Versions 1 to 16 are stored as the opcodes OP_1 to OP_16, so version 1 is 0x51 and
        // version 16 is 0x60.
        EXPECT_EQ(script[0], 0x50 + witver);
        EXPECT_EQ(static_cast<std::size_t>(script[1]), len);
        EXPECT_EQ(get_address_from_output_script(script, n), addr);
        EXPECT_TRUE(is_segwit_address(addr, n));
      }
    }
  }
}

TEST(Addresses, BitcoinStyleCasesOnTheLitecoinPrefix) {
  // The same program as v1 with bech32m is valid; with bech32 it is not.
  const std::string v1m = "ltc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqpj6zg2";
  const std::string v1_bech32 = "ltc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq5w2wdg";
  // Skipping two hex digits removes the 02 parity byte and leaves the 32-byte x coordinate, which
  // serves as the version 1 program.
  const std::string x_only = std::string(kPubG).substr(2);
  EXPECT_EQ(hash_to_segwit_addr(bfh(x_only), 1, kMain), v1m);
  EXPECT_TRUE(is_address(v1m, kMain));
  // 51 is version 1 and 20 hex is the program length of 32.
  EXPECT_EQ(address_to_script(v1m, kMain), "5120" + x_only);
  EXPECT_FALSE(is_address(v1_bech32, kMain));
  EXPECT_EQ(error_text<BitcoinException>([&] { address_to_script(v1_bech32, kMain); }),
            "invalid bitcoin address: " + v1_bech32);
  // A v0 program with the bech32m checksum is no address either.
  EXPECT_FALSE(is_address("ltc1qw508d6qejxtdg4y5r3zarvary0c5xw7ka8rek8", kMain));
  // v1 addresses have a script but no opaque output type yet.
  EXPECT_EQ(error_text<BitcoinException>([&] { address_to_hash(v1m, kMain); }), "not implemented handling for witver=1");
  // Upper case decodes; mixed case does not.
  std::string upper = "LTC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KGMN4N9";
  EXPECT_TRUE(is_address(upper, kMain));
  EXPECT_EQ(address_to_script(upper, kMain), std::string("0014") + kHashG);
  EXPECT_FALSE(is_address("ltc1qw508d6qejxtdg4y5r3zarvary0c5xw7kgmn4N9", kMain));
}

TEST(Addresses, WrongNetworkAndBrokenAddressesAreRefused) {
  struct Case {
    std::string address;
    const AbstractNet* n;
  };
  const Case cases[] = {
      // mainnet addresses on testnet and the reverse
      {"LVuDpNCSSj6pQ7t9Pv6d6sUkLKoqDEVUnJ", kTest},
      {"MR8UQSBr5ULwWheBHznrHk2jxyxkHQu8vB", kTest},
      {"ltc1qw508d6qejxtdg4y5r3zarvary0c5xw7kgmn4n9", kTest},
      {"mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r", kMain},
      {"QdqJHJa9kv3x4AksVMTQAkD3122J1Pbb8p", kMain},
      {"tltc1qw508d6qejxtdg4y5r3zarvary0c5xw7klfsuq0", kMain},
      // regtest bech32 prefix on testnet
      {"rltc1qw508d6qejxtdg4y5r3zarvary0c5xw7k693xs3", kTest},
      // Bitcoin addresses of the same key
      {"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH", kMain},
      {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", kMain},
      // corrupted checksums
      {"LVuDpNCSSj6pQ7t9Pv6d6sUkLKoqDEVUnK", kMain},
      {"ltc1qw508d6qejxtdg4y5r3zarvary0c5xw7kgmn4n8", kMain},
      // 20-byte payload with a valid checksum
      {"5RDjnAne2kXKSdT65HZYHjhizPqg6qEVc", kMain},
      // not base58, empty, garbage
      {"LVuDpNCSSj6pQ7t9Pv6d6sUkLKoqDEVUn0", kMain},
      {"", kMain},
      {"ltc1", kMain},
      {"hello world", kMain},
  };
  for (const auto& c : cases) {
    // The trace names both the address and the network, because the same address may be valid on
    // another network.
    SCOPED_TRACE(c.address + " on " + c.n->NET_NAME);
    // The base58 and the segwit checks are tested separately as well, so a refusal by is_address
    // does not depend on the order in which it tries the two formats.
    EXPECT_FALSE(is_address(c.address, c.n));
    EXPECT_FALSE(is_b58_address(c.address, c.n));
    EXPECT_FALSE(is_segwit_address(c.address, c.n));
    // Whatever the cause, such as network, checksum, length or alphabet, the caller sees one
    // message that contains the address as it was given.
    EXPECT_EQ(error_text<BitcoinException>([&] { address_to_script(c.address, c.n); }),
              "invalid bitcoin address: " + c.address);
    EXPECT_EQ(error_text<BitcoinException>([&] { address_to_hash(c.address, c.n); }),
              "invalid bitcoin address: " + c.address);
  }
  // The checksum of this text is valid, so decoding gets as far as the length check. A type byte
  // and a 20-byte hash make 21 bytes, and this payload has 20.
  EXPECT_EQ(error_text<BitcoinException>([] { b58_address_to_hash160("5RDjnAne2kXKSdT65HZYHjhizPqg6qEVc"); }),
            "expected 21 payload bytes in base58 address. got: 20");
  EXPECT_THROW(b58_address_to_hash160("LVuDpNCSSj6pQ7t9Pv6d6sUkLKoqDEVUnK"), InvalidChecksum);
  // The Bitcoin address still decodes as base58: only the type byte differs.
  const auto [addrtype, h] = b58_address_to_hash160("1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH");
  // The function hands the type byte back without comparing it to a network. A caller that needs
  // an address of one network has to compare the byte itself.
  EXPECT_EQ(addrtype, 0);
  EXPECT_EQ(bh2u(h), kHashG);
}

TEST(Addresses, OutputScriptTemplates) {
  const std::string h20 = kHashG;
  const std::string h32 = bh2u(sha256(bfh(kScriptG)));
  // An empty optional means that the script has no address form. That is an ordinary result here
  // and not an error.
  struct Case {
    std::string script;
    std::optional<std::string> address;
  };
  // Recognition demands a whole template: exact opcodes, exact lengths and nothing left over. In
  // 5129 the length is 41, one above the limit for a witness program. The last four rows end
  // inside a push, such as a four-byte length of 4294967295 with one byte of data behind it, and
  // must give no address without reading past the end.
  const Case cases[] = {
      {"76a914" + h20 + "88ac", "LVuDpNCSSj6pQ7t9Pv6d6sUkLKoqDEVUnJ"},
      {"a914" + h20 + "87", hash160_to_p2sh(bfh(h20), kMain)},
      {"0014" + h20, "ltc1qw508d6qejxtdg4y5r3zarvary0c5xw7kgmn4n9"},
      {"0020" + h32, "ltc1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3qmu8tk5"},
      {"5120" + std::string(kPubG).substr(2), "ltc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqpj6zg2"},
      {"6002751e", hash_to_segwit_addr(bfh("751e"), 16, kMain)},
      // a p2wpkh script cut short by one byte is malformed
      {"0014" + h20.substr(0, 38), std::nullopt},
      // the p2pkh hash pushed with OP_PUSHDATA1
      {"76a94c14" + h20 + "88ac", std::nullopt},
      {"a94c14" + h20 + "87", std::nullopt},
      // v0 programs of other lengths, v1+ programs outside 2..40
      {"0013" + h20.substr(0, 38), std::nullopt},
      {"0002abcd", std::nullopt},
      {"5101ab", std::nullopt},
      {"5129" + std::string(82, 'a'), std::nullopt},
      // OP_1NEGATE is no witness version; neither is a push of 1
      {"4f02abcd", std::nullopt},
      {"0101" + std::string("02abcd"), std::nullopt},
      // extra bytes after a template
      {"0014" + h20 + "00", std::nullopt},
      {"76a914" + h20 + "88acac", std::nullopt},
      // others
      {"", std::nullopt},
      {kScriptG, std::nullopt},
      {"6a04deadbeef", std::nullopt},
      {"4d", std::nullopt},
      {"4dff", std::nullopt},
      {"4e01000000", std::nullopt},
      {"4effffffff00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The hex and the byte entry points have to agree, also on the malformed rows.
    EXPECT_EQ(script_to_address(c.script, kMain), c.address);
    EXPECT_EQ(get_address_from_output_script(bfh(c.script), kMain), c.address);
  }
  // Text that is not hex gives an empty result as well, unlike construct_script, which throws for
  // it.
  EXPECT_EQ(script_to_address("not hex", kMain), std::nullopt);
}

TEST(Addresses, ScriptHash) {
  // The output script of the first block reward's key hash.
  EXPECT_EQ(script_to_scripthash("76a91462e907b15cbf27d5425399ebf6f0fb50ebb88f1888ac"),
            "8b01df4e368ea28f8dc0423bcf7a4923e3a12d307c875e47a0cfbf90b5c39161");
  const std::string addr = hash160_to_p2pkh(bfh("62e907b15cbf27d5425399ebf6f0fb50ebb88f18"), kMain);
  // The address is turned into its output script before hashing, so it gives the same value as the
  // script above.
  EXPECT_EQ(address_to_scripthash(addr, kMain), "8b01df4e368ea28f8dc0423bcf7a4923e3a12d307c875e47a0cfbf90b5c39161");
}

TEST(Addresses, SegwitScriptTypes) {
  // The comparison is case-sensitive and takes whole names, so P2WPKH is not recognised. The
  // nested types count as segwit although their addresses look like p2sh.
  for (const char* t : {"p2wpkh", "p2wpkh-p2sh", "p2wsh", "p2wsh-p2sh"}) EXPECT_TRUE(is_segwit_script_type(t)) << t;
  for (const char* t : {"p2pkh", "p2sh", "p2pk", "", "P2WPKH", "standard"}) EXPECT_FALSE(is_segwit_script_type(t)) << t;
}

// ---------------------------------------------------------------------------
// Private keys

TEST(PrivateKeys, ScriptTypeTable) {
  // The first byte of a private key payload is the network's prefix plus the number of the type.
  // On mainnet 176 - 48 makes the prefix 128, so byte 129 stands for p2wpkh. Changing one of these
  // numbers would make keys that were already exported read as another type or fail.
  const std::pair<const char*, int> expected[] = {{"p2pkh", 48}, {"p2wpkh", 1}, {"p2wpkh-p2sh", 2},
                                                  {"p2sh", 50},  {"p2wsh", 6},  {"p2wsh-p2sh", 7}};
  // The loop below indexes six entries, so a different size has to stop the test before that.
  ASSERT_EQ(WIF_SCRIPT_TYPES.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(WIF_SCRIPT_TYPES[i].first, expected[i].first);
    EXPECT_EQ(WIF_SCRIPT_TYPES[i].second, expected[i].second);
    EXPECT_EQ(wif_script_type_number(expected[i].first), expected[i].second);
    EXPECT_EQ(wif_script_type_from_number(expected[i].second), expected[i].first);
  }
  // Unknown names and numbers give an empty optional, and it is the callers that turn this into an
  // error.
  EXPECT_FALSE(wif_script_type_number("p2tr"));
  EXPECT_FALSE(wif_script_type_from_number(0));
  // Key bytes of p2pkh keys.
  EXPECT_EQ(BitcoinMainnet().WIF_PREFIX + 48, 176);
  EXPECT_EQ(BitcoinTestnet().WIF_PREFIX + 48, 239);
}

TEST(PrivateKeys, SerializeTable) {
  const Bytes secret = bfh(kSecret);
  struct Case {
    const AbstractNet* n;
    const char* txin_type;
    bool compressed;
    // The external form writes the type as text before a colon and uses the p2pkh byte whatever
    // the type. The internal form has no text and puts the type into the first byte.
    bool internal;
    std::string wif;
  };
  // One text serves three external rows and the internal p2pkh row, because their payloads are the
  // same: byte 176, the secret and the compression marker.
  const std::string ext_c = "T3TccUZx4EXBZaHnFiP9eTr8igDEZoqSjNvbA56Z8vV74oyAcjTK";
  const Case cases[] = {
      {kMain, "p2pkh", true, false, "p2pkh:" + ext_c},
      {kMain, "p2pkh", false, false, "p2pkh:6uDNfQ1fknCphurZuj12xcY51qJj3T21Pk2iivwjAxAYHHxwEEr"},
      {kMain, "p2wpkh", true, false, "p2wpkh:" + ext_c},
      {kMain, "p2wpkh-p2sh", true, false, "p2wpkh-p2sh:" + ext_c},
      {kMain, "p2pkh", true, true, ext_c},
      {kMain, "p2wpkh", true, true, "L6Cyjtdfq1TimFfgG9qBEHQF2FmaL96H5ceTrip74S4eqFapbcDJ"},
      {kMain, "p2wpkh-p2sh", true, true, "LEncK3za1ANrjmgSpEE52TVjGgyEAZN1F4GbRBACYupN7ao1BVeh"},
      {kMain, "p2sh", true, true, "TLcskoHkQYMTWcKKMsAwEp37DYcYEeNu4GArGynk7szXdUH9ay9E"},
      {kMain, "p2wsh", true, true, "Lq78bhSAhn3QdqjX2XoeD9sgGRmqWESutpm7ezYaWpqDEuYfi2Sc"},
      {kMain, "p2wsh-p2sh", true, true, "LygmAro4svxYcMkHacCY1KyAWryVLeie4GPFDStg1JavXEn8H9X5"},
      {kTest, "p2pkh", true, false, "p2pkh:cMhDozPt8pFymN1T0HGByGagV1fFNNiKbHHxIkeR35fveuPWt6as"},
      {kTest, "p2wpkh", true, true, "VQjhm4LLrhBP9rW56vhSPFMvhdRfvWB5LStg7Le4zaYVa73uEVrr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.txin_type) + (c.internal ? " internal" : " external"));
    EXPECT_EQ(serialize_privkey(secret, c.compressed, c.txin_type, c.internal, c.n), c.wif);
    // Reading the text back has to recover the type, the secret and the compression flag, wherever
    // the type was stored.
    const auto key = deserialize_privkey(c.wif, c.n);
    EXPECT_EQ(key.txin_type, c.txin_type);
    EXPECT_EQ(bh2u(key.secret_bytes), kSecret);
    EXPECT_EQ(key.compressed, c.compressed);
    EXPECT_TRUE(is_private_key(c.wif, false, c.n));
    EXPECT_EQ(is_compressed_privkey(c.wif, c.n), c.compressed);
  }
  EXPECT_EQ(error_text<BitcoinException>([&] { serialize_privkey(secret, true, "p2tr"); }), "unknown script type: p2tr");
}

TEST(PrivateKeys, SecretsAreReducedModuloTheOrder) {
  // n + 1 reduces to 1; n reduces to zero and is refused.
  const Bytes n_plus_1 = bfh("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142");
  const Bytes n = bfh("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  const Bytes one = bfh("0000000000000000000000000000000000000000000000000000000000000001");
  // A secret and the same secret plus the group order name the same key, so they must serialize to
  // the same text.
  EXPECT_EQ(serialize_privkey(n_plus_1, true, "p2pkh", true, kMain), serialize_privkey(one, true, "p2pkh", true, kMain));
  EXPECT_ANY_THROW(serialize_privkey(n, true, "p2pkh", true, kMain));
  // A WIF payload above the order decodes to the reduced secret.
  Bytes vch = {176};
  // The payload is put together by hand because serialize_privkey reduces the secret first and
  // could not produce this text. Its 34 bytes are the type byte, the secret and a final 1 for a
  // compressed key.
  vch.insert(vch.end(), n_plus_1.begin(), n_plus_1.end());
  vch.push_back(1);
  EXPECT_EQ(deserialize_privkey(EncodeBase58Check(vch), kMain).secret_bytes, one);
}

TEST(PrivateKeys, DeserializeRefusals) {
  const Bytes secret = bfh(kSecret);
  // Builds key text from chosen parts and adds a correct checksum, so the refusals below come from
  // the checks after base58 decoding. The secret holds 32 bytes, so secret_len must not exceed 32.
  auto wif_of = [&](std::vector<std::uint8_t> prefix, std::size_t secret_len, std::vector<std::uint8_t> suffix) {
    Bytes vch = prefix;
    vch.insert(vch.end(), secret.begin(), secret.begin() + static_cast<std::ptrdiff_t>(secret_len));
    vch.insert(vch.end(), suffix.begin(), suffix.end());
    return EncodeBase58Check(vch);
  };
  const std::string p2wpkh_internal = wif_of({129}, 32, {1});
  // This ties the helper to the literal in SerializeTable. If it built something else, the
  // refusals below would prove little.
  ASSERT_EQ(p2wpkh_internal, "L6Cyjtdfq1TimFfgG9qBEHQF2FmaL96H5ceTrip74S4eqFapbcDJ");

  // Without a colon the first byte names the type: read as p2wpkh.
  EXPECT_EQ(deserialize_privkey(p2wpkh_internal, kMain).txin_type, "p2wpkh");
  EXPECT_EQ(address_from_private_key(p2wpkh_internal, kMain).rfind("ltc1q", 0), 0u);

  struct Case {
    std::string key;
    std::string error;
  };
  // A valid payload has 33 bytes for an uncompressed key or 34 for a compressed one, counting the
  // type byte. The number in brackets at the end of a prefix error tells the two paths apart: 2
  // when the type was written before a colon, 1 when it was to be read from the first byte.
  const Case cases[] = {
      // with a prefix the key must carry the p2pkh byte
      {"p2wpkh:" + p2wpkh_internal, "invalid prefix (129) for WIF key (2)"},
      {"p2pkh:" + p2wpkh_internal, "invalid prefix (129) for WIF key (2)"},
      // a first byte that is no type on this network (a Bitcoin key)
      {"KwdMAjGmerYanjeui5SHS7JkmpZvVipYvB2LJGU1ZxJwYvP98617", "invalid prefix (128) for WIF key (1)"},
      {"p2tr:T3TccUZx4EXBZaHnFiP9eTr8igDEZoqSjNvbA56Z8vV74oyAcjTK", "unknown script type: p2tr"},
      {":T3TccUZx4EXBZaHnFiP9eTr8igDEZoqSjNvbA56Z8vV74oyAcjTK", "unknown script type: "},
      // 33 bytes for a segwit type: uncompressed
      {wif_of({129}, 32, {}), "only compressed public keys can be used in segwit scripts"},
      {"p2wpkh:6uDNfQ1fknCphurZuj12xcY51qJj3T21Pk2iivwjAxAYHHxwEEr",
       "only compressed public keys can be used in segwit scripts"},
      // 34 bytes whose last byte is not 0x01
      {wif_of({176}, 32, {2}), "invalid WIF key. length suggests compressed pubkey, but last byte is 2 != 0x01"},
      // wrong lengths
      {wif_of({176}, 31, {}), "invalid vch len for WIF key: 32"},
      {wif_of({176}, 32, {1, 1}), "invalid vch len for WIF key: 35"},
      {wif_of({176}, 0, {}), "invalid vch len for WIF key: 1"},
      {EncodeBase58Check(Bytes{}), "invalid vch len for WIF key: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The same refusal is seen in three ways. deserialize_privkey throws, while is_private_key
    // returns false or throws, depending on its second argument.
    EXPECT_EQ(error_text<BitcoinException>([&] { deserialize_privkey(c.key, kMain); }), c.error);
    EXPECT_FALSE(is_private_key(c.key, false, kMain));
    EXPECT_THROW(is_private_key(c.key, true, kMain), BitcoinException);
  }
  // The testnet key is not a mainnet key.
  EXPECT_FALSE(is_private_key("cMhDozPt8pFymN1T0HGByGagV1fFNNiKbHHxIkeR35fveuPWt6as", false, kMain));
}

TEST(PrivateKeys, ErrorTextsNeverHoldTheKey) {
  const std::string good = "T3TccUZx4EXBZaHnFiP9eTr8igDEZoqSjNvbA56Z8vV74oyAcjTK";
  std::string broken = good;
  // Using 'b' when the character is already 'a' guarantees a real change. Both letters belong to
  // base 58, so the checksum fails and not the alphabet.
  broken[10] = broken[10] == 'a' ? 'b' : 'a';  // breaks the checksum
  struct Case {
    std::string key;
    std::string error;
  };
  // The message shows the first three and the last two characters of the key, without the type
  // prefix, which keeps the secret out of logs and dialogs. Short keys overlap, so abc prints as
  // abc..bc. The split string literal is needed because a hex escape takes in the hex digits that
  // follow, so the c of cdefgh would otherwise become part of it.
  const Case cases[] = {
      {broken, "cannot deserialize privkey T3T..TK"},
      {"p2wpkh:" + broken, "cannot deserialize privkey T3T..TK"},
      {broken + "0", "cannot deserialize privkey T3T..K0"},  // forbidden character
      {"abc", "cannot deserialize privkey abc..bc"},
      {"", "cannot deserialize privkey .."},
      // characters, not bytes, are counted
      {"ab\xc3\xa9" "cdefgh\xe2\x82\xacx", "cannot deserialize privkey ab\xc3\xa9..\xe2\x82\xacx"},
      {"p2sh:\xc3\xa9", "cannot deserialize privkey \xc3\xa9..\xc3\xa9"},
  };
  for (const auto& c : cases) {
    const std::string text = error_text<BaseDecodeError>([&] { deserialize_privkey(c.key, kMain); });
    EXPECT_EQ(text, c.error);
    // Short keys are skipped because the excerpt can cover them entirely. With an empty key
    // substr(3) would also throw, and with abc it would give an empty string, which is found in
    // any text.
    if (c.key.size() > 10) {
      EXPECT_EQ(text.find(c.key.substr(3, 20)), std::string::npos);
    }
  }
}

TEST(PrivateKeys, AddressFromPrivateKey) {
  const Bytes one = bfh("0000000000000000000000000000000000000000000000000000000000000001");
  struct Case {
    const char* txin_type;
    bool compressed;
    const char* address;
  };
  // Secret 1 belongs to the generator point, so these addresses are the mainnet ones from the
  // address tests.
  const Case cases[] = {
      {"p2pkh", true, "LVuDpNCSSj6pQ7t9Pv6d6sUkLKoqDEVUnJ"},
      {"p2pkh", false, "LYWKqJhtPeGyBAw7WC8R3F7ovxtzAiubdM"},
      {"p2wpkh", true, "ltc1qw508d6qejxtdg4y5r3zarvary0c5xw7kgmn4n9"},
      {"p2wpkh-p2sh", true, "MR8UQSBr5ULwWheBHznrHk2jxyxkHQu8vB"},
  };
  for (const auto& c : cases) {
    // The internal and the external text differ, but both carry the type and must lead to the same
    // address.
    for (bool internal : {false, true}) {
      const std::string wif = serialize_privkey(one, c.compressed, c.txin_type, internal, kMain);
      EXPECT_EQ(address_from_private_key(wif, kMain), c.address) << wif;
    }
  }
  // p2sh keys have no single-key address.
  EXPECT_THROW(address_from_private_key(serialize_privkey(one, true, "p2sh", false, kMain), kMain), NotImplementedError);
}

namespace {

// Looks for a text of `length` characters beginning with `first` whose
// SHA-256 with "?" appended starts with a zero byte.
std::string find_minikey_like(char first, std::size_t length) {
  // Writes the counter in base 58 digits after the first character, lowest digit first, so
  // different counters give different texts and each run finds the same one. Once n reaches zero
  // the rest is filled with the zero digit. There is no upper limit, but about one text in 256
  // fits, so the search ends quickly.
  for (std::uint64_t i = 0;; ++i) {
    std::string t(1, first);
    std::uint64_t n = i;
    while (t.size() < length) {
      t.push_back(BASE58_ALPHABET[n % 58]);
      n /= 58;
    }
    // The question mark goes into this test hash alone. The secret itself is the hash of the text
    // without it.
    if (sha256(std::string_view(t + "?"))[0] == 0) return t;
  }
}

}  // namespace

TEST(PrivateKeys, Minikeys) {
  // A known one (the hash condition holds), its secret is SHA-256 of the text.
  EXPECT_TRUE(is_minikey("SZ1111111111111111111111111111"));
  auto known = deserialize_privkey("SZ1111111111111111111111111111", kMain);
  EXPECT_EQ(known.txin_type, "p2pkh");
  // A minikey carries no compression flag, so the key is taken as uncompressed, and that decides
  // its address.
  EXPECT_FALSE(known.compressed);
  EXPECT_EQ(bh2u(known.secret_bytes), "83eb7e7329431b49e61a461246af7d41e6dd1891eaf16d8fb417e46e44e9eac8");

  // 20 is the shortest length accepted here, as the 19-character case below shows. Lengths 22 and
  // 30 lie above that limit.
  for (std::size_t len : {std::size_t{20}, std::size_t{22}, std::size_t{30}}) {
    const std::string mini = find_minikey_like('S', len);
    SCOPED_TRACE(mini);
    EXPECT_TRUE(is_minikey(mini));
    EXPECT_EQ(minikey_to_private_key(mini), sha256(std::string_view(mini)));
    const auto key = deserialize_privkey(mini, kMain);
    EXPECT_EQ(key.txin_type, "p2pkh");
    EXPECT_EQ(key.secret_bytes, sha256(std::string_view(mini)));
    EXPECT_FALSE(key.compressed);
    EXPECT_TRUE(is_private_key(mini, false, kMain));
    // Uncompressed p2pkh address of that secret.
    const std::string pub = ECPrivkey(key.secret_bytes).get_public_key_hex(false);
    // Goes from the minikey to an address in one call and compares it with the address of the
    // uncompressed public key, which was derived separately.
    EXPECT_EQ(address_from_private_key(mini, kMain), pubkey_to_address("p2pkh", pub, kMain));
    // Dropping the hash condition: the same text with one character changed
    // almost surely fails it; find one that does.
    std::string other = mini;
    // A replacement meets the hash condition by chance about once in 256 times, so several
    // characters are tried until one does not.
    for (char c : std::string_view("23456789")) {
      other.back() = c;
      if (sha256(std::string_view(other + "?"))[0] != 0) break;
    }
    EXPECT_FALSE(is_minikey(other));
  }
  // 19 characters, even when the hash condition holds.
  const std::string short_one = find_minikey_like('S', 19);
  // Confirms the length, so that the refusal that follows can be put down to the one missing
  // character, as the first letter, the alphabet and the hash condition are all in order.
  EXPECT_EQ(short_one.size(), 19u);
  EXPECT_FALSE(is_minikey(short_one));
  EXPECT_FALSE(is_private_key(short_one));
  // Not starting with "S", even when the hash condition holds.
  const std::string t_one = find_minikey_like('T', 30);
  EXPECT_FALSE(is_minikey(t_one));
  // A character outside base58.
  std::string with_zero = find_minikey_like('S', 30);
  with_zero[5] = '0';
  EXPECT_FALSE(is_minikey(with_zero));
  EXPECT_FALSE(is_minikey(""));
}

// ---------------------------------------------------------------------------
// Signed messages

TEST(SignedMessages, VerifyWithAddress) {
  const ECPrivkey key(bfh(kSecret));
  const std::string message = "Vantorel test message";
  // The second argument records in the signature whether the key is compressed. The verifier needs
  // this to rebuild the right address, as the uncompressed cases below show.
  const Bytes sig = key.sign_message(std::string_view(message), true);
  const std::string pub = key.get_public_key_hex(true);

  // One signature serves three address types. The verifier is given no public key, so the key has
  // to come from the signature, and the address is then compared with the forms that key can have.
  for (const char* txin_type : {"p2pkh", "p2wpkh", "p2wpkh-p2sh"}) {
    const std::string addr = pubkey_to_address(txin_type, pub, kMain);
    EXPECT_TRUE(verify_message_with_address(addr, sig, std::string_view(message), kMain)) << txin_type;
    const Bytes msg_bytes(message.begin(), message.end());
    // The text and the byte overloads must hash the same message.
    EXPECT_TRUE(verify_message_with_address(addr, sig, ByteSpan(msg_bytes), kMain)) << txin_type;
    // Another message, another network.
    EXPECT_FALSE(verify_message_with_address(addr, sig, std::string_view("other"), kMain)) << txin_type;
    // The address belongs to the right key but to testnet, so checking it against mainnet has to
    // fail.
    EXPECT_FALSE(verify_message_with_address(pubkey_to_address(txin_type, pub, kTest), sig,
                                             std::string_view(message), kMain))
        << txin_type;
  }
  // The uncompressed key's address does not match a compressed signature.
  const std::string uncompressed_addr = pubkey_to_address("p2pkh", key.get_public_key_hex(false), kMain);
  // The header says compressed, so the key is encoded in its short form, which hashes to a
  // different address.
  EXPECT_FALSE(verify_message_with_address(uncompressed_addr, sig, std::string_view(message), kMain));
  // An uncompressed signature verifies for the uncompressed address.
  const Bytes sig_u = key.sign_message(std::string_view(message), false);
  EXPECT_TRUE(verify_message_with_address(uncompressed_addr, sig_u, std::string_view(message), kMain));
  // Another key's address.
  const std::string other_addr = public_key_to_p2pkh(bfh(kPubG), kMain);
  EXPECT_FALSE(verify_message_with_address(other_addr, sig, std::string_view(message), kMain));
  // The signature is checked against the network given, the active one by default.
  EXPECT_TRUE(verify_message_with_address(pubkey_to_address("p2wpkh", pub), sig, std::string_view(message)));
}

TEST(SignedMessages, GarbageIsFalseNotAnError) {
  const ECPrivkey key(bfh(kSecret));
  const std::string addr = pubkey_to_address("p2pkh", key.get_public_key_hex(true), kMain);
  const Bytes good = key.sign_message(std::string_view("m"), true);
  // A proper signature has 65 bytes: a header followed by two 32-byte numbers. These rows are
  // empty, one byte short, one byte long, or of the right length with a useless header.
  std::vector<Bytes> sigs = {
      Bytes{}, Bytes(64, 1), Bytes(65, 0), Bytes(66, 0x1f), Bytes(65, 0xff),
  };
  Bytes bad_header = good;
  // Valid header values run from 27 to 34, so 26 and 35 are the nearest ones outside. The buffer
  // can be reused because push_back stores a copy.
  bad_header[0] = 26;
  sigs.push_back(bad_header);
  bad_header[0] = 35;
  sigs.push_back(bad_header);
  Bytes flipped = good;
  // Byte 10 lies in the first of the two numbers. Length and header stay valid, so this case gets
  // past the format checks and has to fail in the signature arithmetic or in the address
  // comparison.
  flipped[10] ^= 0x01;
  sigs.push_back(flipped);
  for (const auto& s : sigs) {
    // Starting from true means that a call that throws, and so leaves the variable unset, fails
    // the second expectation too.
    bool result = true;
    EXPECT_NO_THROW(result = verify_message_with_address(addr, s, std::string_view("m"), kMain)) << bh2u(s);
    EXPECT_FALSE(result) << bh2u(s);
  }
  // Garbage addresses too.
  EXPECT_FALSE(verify_message_with_address("", good, std::string_view("m"), kMain));
  EXPECT_FALSE(verify_message_with_address("not an address", good, std::string_view("m"), kMain));
  // The undamaged signature still verifies for this address, which shows that the refusals above
  // come from the damage and not from a wrong setup.
  EXPECT_TRUE(verify_message_with_address(addr, good, std::string_view("m"), kMain));
}
