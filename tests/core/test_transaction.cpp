/*
 * Checks the transaction code from the bottom up: the byte stream, script parsing and templates,
 * outputs, outpoints and inputs, then whole transactions and their text forms. Fixed transactions
 * are parsed, written back and compared digit for digit. A transaction parses on first use and
 * caches its text and txid, so several tests depend on the order of reading, changing a field and
 * invalidating the cache. Refusals are mostly compared by their exact message, through error_text
 * with the expected exception type.
 */
#include "core/transaction.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "core/constants.h"
#include "core/crypto.h"
#include "core/psbt.h"
#include "core/util.h"
#include "tests/support/test_util.h"

using namespace vantorel;

using vantorel::test_support::error_text;

namespace {


// BIP143, native P2WPKH example: unsigned and signed forms.
const char* const kUnsignedP2wpkh =
    "0100000002fff7f7881a8099afa6940d42d1e7f6362bec38171ea3edf433541db4e4ad969f0000000000eeffffffef51e1b804"
    "cc89d182d279655c3aa89e815b1b309fe287d9b2b55d57b90ec68a0100000000ffffffff02202cb206000000001976a9148280"
    "b37df378db99f66f85c95a783a76ac7a6d5988ac9093510d000000001976a9143bde42dbee7e4dbe6a21b2d50ce2f0167faa81"
    "5988ac11000000";
const char* const kSignedP2wpkh =
    "01000000000102fff7f7881a8099afa6940d42d1e7f6362bec38171ea3edf433541db4e4ad969f00000000494830450221008b"
    "9d1dc26ba6a9cb62127b02742fa9d754cd3bebf337f7a55d114c8e5cdd30be022040529b194ba3f9281a99f2b1c0a19c0489bc"
    "22ede944ccf4ecbab4cc618ef3ed01eeffffffef51e1b804cc89d182d279655c3aa89e815b1b309fe287d9b2b55d57b90ec68a"
    "0100000000ffffffff02202cb206000000001976a9148280b37df378db99f66f85c95a783a76ac7a6d5988ac9093510d000000"
    "001976a9143bde42dbee7e4dbe6a21b2d50ce2f0167faa815988ac000247304402203609e17b84f6a7d30c80bfa610b5b4542f"
    "32a8a0d5447a12fb1366d7f01cc44a0220573a954c4518331561406f90300e8f3358f51928d43c212a8caed02de67eebee0121"
    "025476c2e83188368da1ff3e292e7acafcdb3566bb0ad253f62fc70f07aeee635711000000";

// Previous transactions of the BIP174 updater example: a segwit one and a
// legacy one, spent by outpoints whose txids the document gives.
const char* const kPrevSegwit =
    "0200000000010158e87a21b56daf0c23be8e7070456c336f7cbaa5c8757924f545887bb2abdd7501000000171600145f275f43"
    "6b09a8cc9a2eb2a2f528485c68a56323feffffff02d8231f1b0100000017a914aed962d6654f9a2b36608eb9d64d2b260db4f1"
    "118700c2eb0b0000000017a914b7f5faf40e3d40a5a459b1db3535f2b72fa921e88702483045022100a22edcc6e5bc511af4cc"
    "4ae0de0fcd75c7e04d8c1c3a8aa9d820ed4b967384ec02200642963597b9b1bc22c75e9f3e117284a962188bf5e8a74c895089"
    "046a20ad770121035509a48eb623e10aace8bfd0212fdb8a8e5af3c94b0b133b95e114cab89e4f7965000000";
const char* const kPrevLegacy =
    "0200000001aad73931018bd25f84ae400b68848be09db706eac2ac18298babee71ab656f8b0000000048473044022058f6fc7c"
    "6a33e1b31548d481c826c015bd30135aad42cd67790dab66d2ad243b02204a1ced2604c6735b6393e5b41691dd78b00f0c5942"
    "fb9f751856faa938157dba01feffffff0280f0fa020000000017a9140fb9463421696b82c833af241c78c17ddbde493487d0f2"
    "0a270100000017a91429ca74f8a08f81999428185c97b5d852e4063f618765000000";

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// A minimal legacy transaction with the given output value bytes.
std::string one_in_one_out(const std::string& value_le_hex, const std::string& script_hex = "00") {
  // The fields are version 2, one input with an empty scriptSig, one output and locktime 0. The
  // value is taken as eight raw little-endian bytes, so that callers can pass amounts out of
  // range. Two hex digits make a byte, so the default script "00" gets length 1; script_hex needs
  // an even number of digits.
  return "02000000" "01" + std::string(64, '1') + "00000000" "00" "ffffffff" "01" + value_le_hex +
         var_int(script_hex.size() / 2) + script_hex + "00000000";
}

}  // namespace

// ---------------------------------------------------------------------------
// BCDataStream

TEST(BCDataStream, IntegersRoundTripLittleEndian) {
  BCDataStream s;
  s.write_boolean(true);
  s.write_int16(-2);
  s.write_uint16(0xBEEF);
  s.write_int32(-5);
  s.write_uint32(0xDEADBEEF);
  s.write_int64(-7);
  s.write_uint64(0x0102030405060708ull);
  // The 29 bytes are 1+2+2+4+4+8+8. Negative numbers are in two's complement: -2 is 0xfffe in 16
  // bits and is written as fe ff.
  EXPECT_EQ(bh2u(*s.input), "01feffefbefbffffffefbeaddef9ffffffffffffff0807060504030201");
  // Writing has not moved the read position, so reading starts at the first byte and must follow
  // the order of the writes.
  EXPECT_TRUE(s.read_boolean());
  EXPECT_EQ(s.read_int16(), -2);
  EXPECT_EQ(s.read_uint16(), 0xBEEF);
  EXPECT_EQ(s.read_int32(), -5);
  EXPECT_EQ(s.read_uint32(), 0xDEADBEEFu);
  EXPECT_EQ(s.read_int64(), -7);
  EXPECT_EQ(s.read_uint64(), 0x0102030405060708ull);
  EXPECT_FALSE(s.can_read_more());
}

TEST(BCDataStream, CompactSizeBoundaries) {
  // The values sit on both sides of each change of width. Up to 252 the number is a single byte;
  // 253 needs the prefix fd and two bytes, 65536 the prefix fe and four, and 0x100000000 the
  // prefix ff and eight.
  struct Case {
    std::uint64_t n;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {252, "fc"},
      {253, "fdfd00"},
      {65535, "fdffff"},
      {65536, "fe00000100"},
      {0xFFFFFFFFull, "feffffffff"},
      {0x100000000ull, "ff0000000001000000"},
      {0xFFFFFFFFFFFFFFFFull, "ffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    // A new stream for each case, so that the buffer holds this one number.
    BCDataStream s;
    s.write_compact_size(c.n);
    EXPECT_EQ(bh2u(*s.input), c.hex) << c.n;
    EXPECT_EQ(s.read_compact_size(), c.n) << c.n;
  }
  // A non-minimal encoding reads as its value.
  BCDataStream s;
  // The prefix fd with 0500 is 5 in three bytes, where one would do. Reading has to accept it,
  // since a raw transaction may contain such counts.
  s.write(bfh("fd0500"));
  EXPECT_EQ(s.read_compact_size(), 5u);
}

TEST(BCDataStream, Refusals) {
  // A stream that was never written to has its own message, apart from running out of data.
  EXPECT_EQ(error_text<SerializationError>([] {
              BCDataStream s;
              s.read_bytes(1);
            }),
            "call write(bytes) before trying to deserialize");
  EXPECT_EQ(error_text<SerializationError>([] {
              BCDataStream s;
              s.write(bfh("0102"));
              s.read_uint32();
            }),
            "attempt to read past end of buffer");
  EXPECT_EQ(error_text<SerializationError>([] {
              BCDataStream s;
              // The prefix fd announces two more bytes and one follows.
              s.write(bfh("fd01"));
              s.read_compact_size();
            }),
            "attempt to read past end of buffer");
  EXPECT_EQ(error_text<SerializationError>([] {
              BCDataStream s;
              s.write_compact_size(-1);
            }),
            "attempt to write size < 0");
  EXPECT_EQ(error_text<SerializationError>([] {
              BCDataStream s;
              // The argument is a BigInt, so 2^64 arrives as it is and can be refused; in 64 bits
              // it would have wrapped to 0.
              s.write_compact_size(BigInt(1) << 64);
            }),
            "size 18446744073709551616 too large for compact_size");
  // A length beyond the data is refused before anything is copied.
  EXPECT_EQ(error_text<SerializationError>([] {
              BCDataStream s;
              // The length is 2^64-1 with a single byte behind it. Adding such a length to a
              // 64-bit position would wrap around, so a check on that sum could pass by mistake.
              s.write(bfh("ffffffffffffffffff41"));
              s.read_string();
            }),
            "attempt to read past end of buffer");
  // The second argument is the length the data must have; two bytes against three raise
  // ValueError.
  EXPECT_THROW(
      {
        BCDataStream s;
        s.write_bytes(bfh("0102"), 3);
      },
      ValueError);
}

TEST(BCDataStream, StringsAndBooleans) {
  BCDataStream s;
  s.write_string("hello");
  // This byte follows the string directly, so it also shows that read_string stops after the
  // length it read.
  s.write(bfh("02"));
  EXPECT_EQ(s.read_string(), "hello");
  EXPECT_TRUE(s.read_boolean());  // any non-zero byte
  EXPECT_FALSE(s.can_read_more());
}

// ---------------------------------------------------------------------------
// Scripts and templates

TEST(ScriptGetOp, DecodesPushesAndOpcodes) {
  // OP_0, push 2, PUSHDATA1 1, PUSHDATA2 1, PUSHDATA4 1, OP_DUP
  const Bytes script = bfh("00" "02aabb" "4c01cc" "4d0100dd" "4e01000000ee" "76");
  const auto ops = script_GetOp(script);
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(ops[0].opcode, 0);
  // OP_0 pushes an empty value, which differs from having no data: OP_DUP below has no value at
  // all.
  EXPECT_EQ(ops[0].data, Bytes{});
  // The position is the offset just behind the operation, so the first one-byte operation gives 1
  // and the last gives the script size.
  EXPECT_EQ(ops[0].pos, 1u);
  EXPECT_EQ(ops[1].data, bfh("aabb"));
  // The opcode of a PUSHDATA form is kept as it stands, not replaced by the length of the push.
  EXPECT_EQ(ops[2].opcode, 0x4c);
  EXPECT_EQ(ops[2].data, bfh("cc"));
  EXPECT_EQ(ops[3].data, bfh("dd"));
  EXPECT_EQ(ops[4].data, bfh("ee"));
  EXPECT_EQ(ops[5].opcode, 0x76);
  EXPECT_FALSE(ops[5].data.has_value());
  EXPECT_EQ(ops[5].pos, script.size());
}

TEST(ScriptGetOp, TruncatedPushesAreMalformed) {
  // Two kinds of damage: length bytes that are missing, as in 4c alone or 4d01, and lengths beyond
  // the data, as in 02aa, which announces two bytes and has one.
  for (const char* hex : {"02aa", "4c", "4c02aa", "4d01", "4d0200aa", "4e010000", "4e02000000aa"})
    EXPECT_THROW(script_GetOp(bfh(hex)), MalformedBitcoinScript) << hex;
}

TEST(ScriptTemplates, Matching) {
  const Bytes h20(20, 0x11);
  const std::string h = bh2u(h20);
  // The 40 digits of h are 20 bytes, and 24 more make the 64 digits of a 32-byte program. Version
  // 0 matches 20 or 32 bytes but not 21 (0x15). The any-segwit template leaves version 0 out and
  // takes a two-byte program, though not one of a single byte.
  struct Case {
    std::string script;
    const ScriptTemplate* tmpl;
    bool match;
  } cases[] = {
      {"76a914" + h + "88ac", &SCRIPTPUBKEY_TEMPLATE_P2PKH(), true},
      {"76a94c14" + h + "88ac", &SCRIPTPUBKEY_TEMPLATE_P2PKH(), false},  // PUSHDATA1 counts as 76
      {"a914" + h + "87", &SCRIPTPUBKEY_TEMPLATE_P2SH(), true},
      {"0014" + h, &SCRIPTPUBKEY_TEMPLATE_WITNESS_V0(), true},
      {"0020" + h + h.substr(0, 24), &SCRIPTPUBKEY_TEMPLATE_WITNESS_V0(), true},
      {"0015" + h + "00", &SCRIPTPUBKEY_TEMPLATE_WITNESS_V0(), false},
      {"5120" + h + h.substr(0, 24), &SCRIPTPUBKEY_TEMPLATE_ANYSEGWIT(), true},
      {"6002aabb", &SCRIPTPUBKEY_TEMPLATE_ANYSEGWIT(), true},
      {"0014" + h, &SCRIPTPUBKEY_TEMPLATE_ANYSEGWIT(), false},
      {"5101aa", &SCRIPTPUBKEY_TEMPLATE_ANYSEGWIT(), false},
      {"0014" + h.substr(0, 38), &SCRIPTPUBKEY_TEMPLATE_WITNESS_V0(), false},  // malformed
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_script_against_template(ByteSpan(bfh(c.script)), *c.tmpl), c.match) << c.script;
  // No script at all is simply no match, not an error.
  EXPECT_FALSE(match_script_against_template(std::nullopt, SCRIPTPUBKEY_TEMPLATE_P2SH()));

  const ScriptTemplate with_pubkey = {OPPushDataPubkey(), opcodes::OP_CHECKSIG};
  // The length decides: 0x21 announces 33 bytes and matches, although 0x22 is no valid first byte
  // of a public key. The 32-byte push below does not match.
  EXPECT_TRUE(match_script_against_template(ByteSpan(bfh("21" + std::string(66, '2') + "ac")), with_pubkey));
  EXPECT_FALSE(match_script_against_template(ByteSpan(bfh("20" + std::string(64, '2') + "ac")), with_pubkey));
  // A generic push covers PUSHDATA1 and OP_0, but not 0x51, which puts a number on the stack
  // without carrying data.
  const ScriptTemplate generic = {OPPushDataGeneric{}};
  EXPECT_TRUE(match_script_against_template(ByteSpan(bfh("4c01aa")), generic));
  EXPECT_TRUE(match_script_against_template(ByteSpan(bfh("00")), generic));
  EXPECT_FALSE(match_script_against_template(ByteSpan(bfh("51")), generic));
}

TEST(ScriptTemplates, AddressesOfOutputScripts) {
  const std::string h = std::string(40, '1');
  // 0x00 0x14 with 19 bytes is malformed; with 20 it is p2wpkh.
  EXPECT_EQ(TxOutput(bfh("0014" + h.substr(0, 38)), 0).address(), std::nullopt);
  EXPECT_EQ(TxOutput(bfh("0014" + h), 0).address(), hash_to_segwit_addr(bfh(h), 0));
  // OP_1 and a 32-byte push: witness version 1.
  const std::string h32 = std::string(64, '2');
  EXPECT_EQ(TxOutput(bfh("5120" + h32), 0).address(), hash_to_segwit_addr(bfh(h32), 1));
  // A p2pkh hash pushed with OP_PUSHDATA1 has no address.
  EXPECT_EQ(TxOutput(bfh("76a94c14" + h + "88ac"), 0).address(), std::nullopt);
  EXPECT_EQ(TxOutput(bfh("76a914" + h + "88ac"), 0).address(), hash160_to_p2pkh(bfh(h)));
  // Without an address, the display falls back to the script in hex.
  EXPECT_EQ(TxOutput(bfh("6a"), 0).get_ui_address_str(), "SCRIPT 6a");
  EXPECT_TRUE(is_witness_program_script(bfh("0014" + h)));
  EXPECT_FALSE(is_witness_program_script(bfh("a914" + h + "87")));
}

// ---------------------------------------------------------------------------
// Outputs, outpoints, inputs

TEST(TxOutput, SerialisationAndForms) {
  const std::string addr = hash160_to_p2pkh(bfh(std::string(40, 'a')));
  const TxOutput o = TxOutput::from_address_and_value(addr, 150000000);
  // The value 150000000 is 0x08f0d180, written low byte first in eight bytes. The 19 after it is
  // the script length, 25 bytes: three opcodes before the hash, the 20 bytes of hash and two
  // opcodes after it.
  EXPECT_EQ(bh2u(o.serialize_to_network()), "80d1f00800000000" "1976a914" + std::string(40, 'a') + "88ac");
  EXPECT_EQ(TxOutput::from_network_bytes(o.serialize_to_network()), o);
  // The bytes must hold exactly one output; a single byte left over is refused.
  EXPECT_EQ(error_text<SerializationError>([&] {
              Bytes b = o.serialize_to_network();
              b.push_back(0);
              TxOutput::from_network_bytes(b);
            }),
            "extra junk at the end of TxOutput bytes");
  EXPECT_EQ(o.to_legacy_tuple(), std::make_tuple(TYPE_ADDRESS, addr, TxOutputValue(150000000)));
  EXPECT_EQ(TxOutput::from_legacy_tuple(TYPE_ADDRESS, addr, 150000000), o);
  const TxOutput op_return(bfh("6a0102"), 0);
  // A script without an address becomes TYPE_SCRIPT, with its hex in place of the address.
  EXPECT_EQ(op_return.to_legacy_tuple(), std::make_tuple(TYPE_SCRIPT, std::string("6a0102"), TxOutputValue(0)));
  EXPECT_EQ(TxOutput::from_legacy_tuple(TYPE_SCRIPT, "6a0102", 0), op_return);
  EXPECT_EQ(error_text<ValueError>([&] { TxOutput::from_legacy_tuple(TYPE_PUBKEY, "00", 0); }),
            "unexptected legacy address type: 1");
  EXPECT_EQ(o.get_ui_address_str(), addr);
  const json j = o.to_json();
  EXPECT_EQ(j["address"], addr);
  EXPECT_EQ(j["value_sats"], 150000000);
  EXPECT_EQ(j["scriptpubkey"], "76a914" + std::string(40, 'a') + "88ac");
  // The key is present and null, so readers of the JSON can look it up without checking first.
  EXPECT_TRUE(op_return.to_json()["address"].is_null());
  EXPECT_FALSE(o == op_return);
  // Same script with another value: equality takes both fields into account.
  EXPECT_FALSE(o == TxOutput(o.scriptpubkey, 1));
}

TEST(TxOutput, SpendMaxValueCannotBeSerialised) {
  // The spend-max value is a marker, written "!", and not an amount. It can be compared, printed
  // and parsed, but asking for its sats or writing it to network bytes raises ValueError.
  TxOutput o(bfh("6a"), TxOutputValue::spend_max());
  EXPECT_TRUE(o.value.is_max());
  EXPECT_EQ(o.value.to_string(), "!");
  EXPECT_EQ(TxOutputValue::from_string("!"), TxOutputValue::spend_max());
  EXPECT_EQ(TxOutputValue::from_string("12"), TxOutputValue(12));
  EXPECT_THROW(TxOutputValue::from_string("1.5"), ValueError);
  EXPECT_THROW(o.serialize_to_network(), ValueError);
  EXPECT_THROW(o.value.sats(), ValueError);
  EXPECT_FALSE(TxOutputValue::spend_max() == TxOutputValue(0));
  EXPECT_EQ(o.to_json()["value_sats"], "!");
}

TEST(TxOutpoint, TextForms) {
  const std::string zeros64(64, '0');
  // The index is 0 here, so the 0xffffffff found in real coinbase inputs is not required for
  // is_coinbase.
  const TxOutpoint cb = TxOutpoint::from_str(zeros64 + ":0");
  EXPECT_TRUE(cb.is_coinbase());
  const TxOutpoint op = TxOutpoint::from_str(std::string(62, 'a') + "01:7");
  EXPECT_FALSE(op.is_coinbase());
  EXPECT_EQ(op.to_str(), std::string(62, 'a') + "01:7");
  EXPECT_EQ(op.to_json(), json::array({std::string(62, 'a') + "01", 7}));
  // The txid travels reversed.
  EXPECT_EQ(bh2u(op.serialize_to_network()), "01" + std::string(62, 'a') + "07000000");
  // In turn: an extra part, no index, an empty index, a negative one, 2^32 (one above the largest
  // 32-bit index), a txid of 62 digits, and one with a digit that is not hex.
  for (const std::string& bad : {zeros64 + ":0:1", zeros64, zeros64 + ":", zeros64 + ":-1", zeros64 + ":4294967296",
                                std::string(62, '0') + ":0", std::string(63, '0') + "g:0"})
    EXPECT_THROW(TxOutpoint::from_str(bad), ValueError) << bad;
  // With equal txids the index decides the order.
  EXPECT_LT(TxOutpoint::from_str(zeros64 + ":1"), TxOutpoint::from_str(zeros64 + ":2"));
}

TEST(TxInput, SegwitDetectionAndWitnessItems) {
  const TxOutpoint op = TxOutpoint::from_str(std::string(64, '1') + ":0");
  // A witness begins with its item count. Being absent, empty or a bare count of 0 all mean no
  // segwit; 0101aa is one item of one byte.
  struct Case {
    std::optional<Bytes> witness;
    bool segwit;
  } cases[] = {{std::nullopt, false}, {Bytes{}, false}, {bfh("00"), false}, {bfh("0101aa"), true}};
  for (const auto& c : cases) EXPECT_EQ(TxInput(op, Bytes{}, 0, c.witness).is_segwit(), c.segwit);
  TxInput txin(op, bfh("51"), 5, bfh("0201aa00"), /*is_coinbase_output=*/true);
  // 0201aa00 reads as two items: length 1 with aa, then length 0, which is kept as an empty item.
  EXPECT_EQ(txin.witness_elements(), (std::vector<Bytes>{bfh("aa"), Bytes{}}));
  // Two separate questions: whether this input is itself a coinbase, judged by its outpoint, and
  // whether the output it spends came from one, as the constructor was told. The JSON field
  // "coinbase" below reports the second.
  EXPECT_FALSE(txin.is_coinbase_input());
  EXPECT_TRUE(txin.is_coinbase_output());
  const json j = txin.to_json();
  EXPECT_EQ(j["prevout_hash"], std::string(64, '1'));
  EXPECT_EQ(j["prevout_n"], 0);
  EXPECT_EQ(j["coinbase"], true);
  EXPECT_EQ(j["nsequence"], 5);
  EXPECT_EQ(j["scriptSig"], "51");
  EXPECT_EQ(j["witness"], "0201aa00");
  EXPECT_FALSE(TxInput(op).to_json().contains("scriptSig"));
  // The default is one below the maximum, which keeps the locktime in force without signalling
  // replacement.
  EXPECT_EQ(TxInput(op).nsequence, 0xFFFFFFFEu);
  // Building the input does not look into the witness; the length 5 with one byte behind it shows
  // up when the items are read.
  EXPECT_THROW(TxInput(op, std::nullopt, 0, bfh("0205aa")).witness_elements(), SerializationError);
}

// ---------------------------------------------------------------------------
// Parsing and serialising

TEST(Transaction, ParsesAndKeepsTheRawText) {
  const Transaction tx(kSignedP2wpkh);
  EXPECT_FALSE(tx.is_parsed());
  EXPECT_EQ(tx.serialize(), kSignedP2wpkh);  // no parse needed
  EXPECT_FALSE(tx.is_parsed());
  // Asking for the inputs triggers the parse, even on a const object.
  ASSERT_EQ(tx.inputs().size(), 2u);
  EXPECT_TRUE(tx.is_parsed());
  EXPECT_EQ(tx.version(), 1);
  EXPECT_EQ(tx.locktime(), 17u);
  // The txid is shown in reverse byte order: the raw text begins its first outpoint with fff7f7,
  // and the shown id ends in f7f7ff.
  EXPECT_EQ(tx.inputs()[0].prevout.txid_hex(), "9f96ade4b41d5433f4eda31e1738ec2b36f6e7d1420d94a6af99801a88f7f7ff");
  EXPECT_EQ(tx.inputs()[0].nsequence, 0xffffffeeu);
  EXPECT_EQ(tx.inputs()[1].prevout.out_idx, 1u);
  EXPECT_EQ(tx.inputs()[1].script_sig, Bytes{});
  // The first input has a witness of zero items; the second, with a real one, is enough to make
  // the whole transaction segwit.
  EXPECT_EQ(tx.inputs()[0].witness, bfh("00"));
  EXPECT_TRUE(tx.inputs()[1].is_segwit());
  ASSERT_EQ(tx.outputs().size(), 2u);
  EXPECT_EQ(tx.outputs()[0].value, TxOutputValue(112340000));
  EXPECT_TRUE(tx.is_segwit());
  // Rebuilding from the fields gives the same bytes.
  EXPECT_EQ(tx.serialize_to_network(), kSignedP2wpkh);
  EXPECT_EQ(tx.serialize_as_bytes(), bfh(kSignedP2wpkh));
}

TEST(Transaction, TextInputIsNormalised) {
  std::string upper = kUnsignedP2wpkh;
  // The cast to unsigned char is needed, because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Transaction("  \n" + upper + "\t").serialize(), kUnsignedP2wpkh);
  EXPECT_EQ(Transaction(bfh(kUnsignedP2wpkh)).serialize(), kUnsignedP2wpkh);
  // Text that is not hex is refused by the constructor, without waiting for the parse.
  EXPECT_EQ(error_text<SerializationError>([] { Transaction t("xyz"); }), "cannot initialize transaction from xyz");
  // An empty text means an empty transaction.
  const Transaction empty("");
  EXPECT_EQ(empty.inputs().size(), 0u);
  EXPECT_EQ(empty.version(), 2);
  EXPECT_EQ(empty.locktime(), 0u);
}

TEST(Transaction, NonMinimalCompactSizeKeptByteForByte) {
  // The input count written as fd0100 instead of 01.
  const std::string non_minimal = "02000000" "fd0100" + std::string(kPrevLegacy).substr(10);
  // The first ten digits of kPrevLegacy, its version and input count, were replaced, and the rest
  // is unchanged.
  const Transaction tx(non_minimal);
  ASSERT_EQ(tx.inputs().size(), 1u);
  EXPECT_EQ(tx.serialize(), non_minimal);
  // The txid hashes the minimal re-encoding.
  const std::string minimal = "02000000" "01" + std::string(kPrevLegacy).substr(10);
  // Guards the fixture: it shows that the longer count is the sole difference between the two
  // texts.
  EXPECT_EQ(minimal, kPrevLegacy);
  EXPECT_EQ(tx.txid(), Transaction(kPrevLegacy).txid());
  EXPECT_EQ(tx.serialize_to_network(), kPrevLegacy);
}

TEST(Transaction, IdentifiersOfLegacyAndSegwit) {
  // Known from the outpoints that spend them.
  const Transaction legacy(kPrevLegacy);
  EXPECT_EQ(legacy.txid(), "75ddabb27b8845f5247975c8a5ba7c6f336c4570708ebe230caf6db5217ae858");
  // Without a witness both identifiers hash the same bytes.
  EXPECT_EQ(legacy.wtxid(), legacy.txid());
  const Transaction segwit(kPrevSegwit);
  EXPECT_EQ(segwit.txid(), "1dea7cd05979072a3578cab271c02244ea8a090bbb46aa680a65ecd027048d83");
  // txid: the legacy form; wtxid: the full form.
  EXPECT_EQ(segwit.txid(), hash_encode(sha256d(bfh(segwit.serialize_to_network(false, true, true)))));
  EXPECT_EQ(segwit.wtxid(), hash_encode(sha256d(bfh(kPrevSegwit))));
  EXPECT_NE(segwit.wtxid(), segwit.txid());
  // include_sigs false: the legacy form without scriptSigs.
  const std::string bare = segwit.serialize_to_network(false, false);
  // Leaving out the signatures empties the scriptSig and drops the witness, so the result reads as
  // a legacy transaction.
  EXPECT_EQ(Transaction(bare).inputs()[0].script_sig, Bytes{});
  EXPECT_FALSE(Transaction(bare).is_segwit());
}

TEST(Transaction, ParseRefusals) {
  // Values are low byte first. The limit is 84,000,000 times 10^8 units, raising the lowest byte
  // from 00 to 01 gives one more, and eight bytes of ff read as -1.
  const std::string max_value = "00001d68c1d71d00";  // 84,000,000 coins
  const std::string over_max = "01001d68c1d71d00";  // one base unit more
  const std::string negative = "ffffffffffffffff";
  // The case cut at 100 digits keeps 50 bytes: 47 up to and including the output count, then three
  // of the eight value bytes.
  struct Case {
    std::string raw;
    const char* text;
  } cases[] = {
      // zero inputs in legacy form: the zero is read as the segwit marker
      {"02000000" "00" "01" + std::string(66, '0') + "00000000", "tx needs to have at least 1 input"},
      {"02000000" "00" "00" "01", "invalid txn marker byte: b'\\x00'"},
      {"02000000" "01" + std::string(64, '1') + "00000000" "00" "ffffffff" "00" "00000000",
       "tx needs to have at least 1 output"},
      {one_in_one_out(over_max), "invalid output amount (too large)"},
      {one_in_one_out(negative), "invalid output amount (negative)"},
      {one_in_one_out(max_value) + "00", "extra junk at the end"},
      {one_in_one_out(max_value).substr(0, 100), "attempt to read past end of buffer"},
      // counts and lengths far beyond the data are refused, not allocated
      {"02000000" "ffffffffffffffffff" + std::string(64, '1'), "attempt to read past end of buffer"},
      {"02000000" "01" + std::string(64, '1') + "00000000" "ffffffffffffffff7f", "attempt to read past end of buffer"},
      {"02000000" "01" + std::string(64, '1') + "00000000" "00" "ffffffff" "ffffffffffffffffff" "00",
       "attempt to read past end of buffer"},
      {"02000000" "0001" "01" + std::string(64, '1') + "00000000" "00" "ffffffff" "01" + max_value +
           "0100" "ffffffffffffffffff",
       "attempt to read past end of buffer"},
      {"02000000" "0001" "01" + std::string(64, '1') + "00000000" "00" "ffffffff" "01" + max_value +
           "0100" "01" "feffffff7f00",
       "attempt to read past end of buffer"},
  };
  for (const auto& c : cases) {
    // The constructor accepts these texts because they are valid hex; the faults appear in
    // deserialize().
    const Transaction tx(c.raw);
    std::string got;
    try {
      tx.deserialize();
      // Makes an unexpected success visible as a mismatch with the expected message.
      got = "<parsed>";
    } catch (const VantorelError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.text) << c.raw;
    EXPECT_FALSE(tx.is_parsed());
    EXPECT_THROW(tx.inputs(), VantorelError);  // stays unparsed and raises again
  }
  EXPECT_THROW(Transaction("02000000000000").deserialize(), ValueError);
  // The largest output value parses.
  EXPECT_EQ(Transaction(one_in_one_out(max_value)).outputs()[0].value, TxOutputValue(MAX_OUTPUT_VALUE));
}

TEST(Transaction, ChangingFieldsClearsTheCaches) {
  Transaction tx(kPrevLegacy);
  // Read before the change, so the comparison further down shows that a cached txid is dropped.
  const auto txid = tx.txid();
  tx.set_locktime(500000);
  EXPECT_NE(tx.serialize(), kPrevLegacy);
  // The locktime is the last four bytes: 500000 is 0x0007a120, written 20 a1 07 00.
  EXPECT_EQ(tx.serialize().substr(tx.serialize().size() - 8), "20a10700");
  EXPECT_NE(tx.txid(), txid);
  tx.set_version(-1);
  // The version is signed, and -1 fills its four bytes with ff.
  EXPECT_EQ(tx.serialize().substr(0, 8), "ffffffff");
  EXPECT_EQ(Transaction(tx.serialize()).version(), -1);
  // In-place changes need an explicit invalidation.
  tx.inputs()[0].nsequence = 1;
  // Writing through inputs() bypasses the setters, so serialize() still returns the cached text
  // with the old sequence.
  EXPECT_EQ(Transaction(tx.serialize()).inputs()[0].nsequence, 0xfffffffeu);
  tx.invalidate_ser_cache();
  EXPECT_EQ(Transaction(tx.serialize()).inputs()[0].nsequence, 1u);
  // A sequence of 1 is not final, whereas the 0xfffffffe this input had before counts as final.
  EXPECT_FALSE(tx.is_final());
}

TEST(Transaction, CopiesAreDeep) {
  const Transaction a(kPrevLegacy);
  Transaction b = a;
  // Changes the copy after the fact: if the outputs were shared, the value of a would change with
  // it.
  b.outputs()[0].value = 1;
  b.invalidate_ser_cache();
  EXPECT_EQ(a.serialize(), kPrevLegacy);
  EXPECT_EQ(a.outputs()[0].value, TxOutputValue(50000000));
  auto c = a.clone();
  EXPECT_EQ(c->serialize(), kPrevLegacy);
  // The move has to carry over the edited output, not the one from the original text.
  Transaction moved = std::move(b);
  EXPECT_EQ(moved.outputs()[0].value, TxOutputValue(1));
}

TEST(Transaction, ConcurrentReadersOfOneTransaction) {
  // Reading a const transaction still parses it and fills caches behind the scenes. All eight
  // threads start from an unparsed object, so the first readers compete to build that state.
  const auto tx = std::make_shared<const Transaction>(kPrevSegwit);
  std::vector<std::thread> threads;
  // Each thread writes to its own element, so the vectors need no lock; they are compared after
  // all joins.
  std::vector<std::string> ids(8), sers(8);
  std::vector<std::size_t> n_in(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        ids[t] = *tx->txid();
        sers[t] = tx->serialize();
        n_in[t] = tx->inputs().size();
        // Adds the script lookup table to the state that the threads build at the same time.
        tx->get_output_idxs_from_scriptpubkey(tx->outputs()[0].scriptpubkey);
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(ids[t], "1dea7cd05979072a3578cab271c02244ea8a090bbb46aa680a65ecd027048d83");
    EXPECT_EQ(sers[t], kPrevSegwit);
    EXPECT_EQ(n_in[t], 1u);
  }
}

TEST(Transaction, LookupsAndJson) {
  const Transaction tx(kPrevLegacy);
  const auto& out0 = tx.outputs()[0];
  EXPECT_EQ(tx.get_output_idxs_from_scriptpubkey(bh2u(out0.scriptpubkey)), std::set<std::size_t>{0});
  EXPECT_EQ(tx.get_output_idxs_from_address(*out0.address()), std::set<std::size_t>{0});
  // This amount does not fit in 32 bits, so it also covers the full width of values.
  EXPECT_EQ(tx.output_value_for_address(*tx.outputs()[1].address()), 4949996240);
  const std::string other = hash160_to_p2sh(bfh(std::string(40, '3')));
  // An unknown address gives an empty set of indices, but asking for its value raises an error, so
  // that absence cannot be taken for an amount of 0.
  EXPECT_TRUE(tx.get_output_idxs_from_address(other).empty());
  EXPECT_EQ(error_text<VantorelError>([&] { tx.output_value_for_address(other); }), "output not found: " + other);
  const TxOutpoint spent = tx.inputs()[0].prevout;
  EXPECT_EQ(tx.get_input_idx_that_spent_prevout(spent), 0u);
  // No match gives nullopt, which stays apart from the valid index 0.
  EXPECT_EQ(tx.get_input_idx_that_spent_prevout(TxOutpoint(zeros(32), 0)), std::nullopt);
  EXPECT_TRUE(tx.is_final());
  EXPECT_TRUE(tx.is_complete());
  const json j = tx.to_json();
  EXPECT_EQ(j["version"], 2);
  EXPECT_EQ(j["locktime"], 101);
  EXPECT_EQ(j["inputs"].size(), 1u);
  EXPECT_EQ(j["outputs"][1]["value_sats"], 4949996240);
}

TEST(Transaction, LookupTablesFollowChanges) {
  // Fault: the tables were built once and never again, so indices went
  // stale after inputs or outputs were added or re-sorted.
  auto in_b = std::make_shared<PartialTxInput>(TxOutpoint(Bytes(32, 0xbb), 0));
  auto out_5 = std::make_shared<PartialTxOutput>(bfh("6a05"), 5);
  PartialTransaction tx = PartialTransaction::from_io({in_b}, {out_5});
  // Queried before anything is added, so that the tables exist and could go stale.
  EXPECT_EQ(tx.get_input_idx_that_spent_prevout(in_b->prevout), 0u);
  EXPECT_EQ(tx.get_output_idxs_from_scriptpubkey("6a05"), std::set<std::size_t>{0});
  auto in_a = std::make_shared<PartialTxInput>(TxOutpoint(Bytes(32, 0xaa), 0));
  tx.add_inputs({in_a});  // sorts before in_b
  EXPECT_EQ(tx.get_input_idx_that_spent_prevout(in_a->prevout), 0u);
  EXPECT_EQ(tx.get_input_idx_that_spent_prevout(in_b->prevout), 1u);
  tx.add_outputs({std::make_shared<PartialTxOutput>(bfh("6a03"), 3)});
  // The new output of value 3 sorts before the one of value 5, moving that one to index 1.
  EXPECT_EQ(tx.get_output_idxs_from_scriptpubkey("6a05"), std::set<std::size_t>{1});
  EXPECT_EQ(tx.get_output_idxs_from_scriptpubkey("6a03"), std::set<std::size_t>{0});
  // Raises the 6a03 output from 3 to 9 in place. After sorting, 5 comes before 9 and the script is
  // found at index 1.
  tx.outputs()[0].value = 9;
  tx.BIP69_sort();
  EXPECT_EQ(tx.get_output_idxs_from_scriptpubkey("6a03"), std::set<std::size_t>{1});
}

// ---------------------------------------------------------------------------
// Text forms

TEST(TextForms, ConvertRawTxToHex) {
  const Bytes raw = bfh(kPrevLegacy);
  EXPECT_EQ(convert_raw_tx_to_hex(std::string(" ") + kPrevLegacy + "\n"), kPrevLegacy);
  // The same bytes written in base 43, another text form that is recognised.
  EXPECT_EQ(convert_raw_tx_to_hex(base_encode(raw, 43)), kPrevLegacy);
  EXPECT_EQ(convert_raw_tx_to_hex(ByteSpan(raw)), kPrevLegacy);
  const PartialTransaction ptx = PartialTransaction::from_tx(Transaction(kPrevLegacy));
  const std::string b64 = base64_encode(ptx.serialize_as_bytes(true));
  // Base64 of the PSBT magic bytes begins this way, which tells the format apart from hex and base
  // 43.
  ASSERT_EQ(b64.substr(0, 6), "cHNidP");
  // For a PSBT the result is the hex of the PSBT itself, not of the network transaction inside it.
  EXPECT_EQ(convert_raw_tx_to_hex(b64), bh2u(ptx.serialize_as_bytes(true)));
  EXPECT_EQ(error_text<ValueError>([] { convert_raw_tx_to_hex(std::string_view("")); }), "empty string");
  // The message quotes the first 30 characters of the text and then adds three dots.
  EXPECT_EQ(error_text<ValueError>([] { convert_raw_tx_to_hex(std::string_view("this is not any transaction at all!")); }),
            "failed to recognize transaction encoding for txt: this is not any transaction at...");
}

TEST(TextForms, TxFromAnyAcceptsEveryForm) {
  const Bytes raw = bfh(kPrevSegwit);
  const std::vector<std::shared_ptr<Transaction>> txs = {
      tx_from_any(kPrevSegwit), tx_from_any(base_encode(raw, 43)), tx_from_any(ByteSpan(raw)),
      tx_from_any(Transaction(kPrevSegwit).to_qr_data())};
  for (const auto& t : txs) {
    // A null cast shows that complete network bytes give a plain Transaction, not a partial one.
    EXPECT_EQ(dynamic_cast<PartialTransaction*>(t.get()), nullptr);
    EXPECT_EQ(t->serialize(), kPrevSegwit);
    EXPECT_TRUE(t->is_parsed());
  }
  const PartialTransaction ptx = PartialTransaction::from_tx(Transaction(kPrevSegwit));
  auto from_b64 = tx_from_any(ptx.serialize());
  // ASSERT stops the test here, so the checks below do not work on an object of the wrong kind.
  ASSERT_NE(dynamic_cast<PartialTransaction*>(from_b64.get()), nullptr);
  // Compared without signatures, since turning the transaction into a partial one has removed its
  // scripts.
  EXPECT_EQ(from_b64->serialize_to_network(false, false), Transaction(kPrevSegwit).serialize_to_network(false, false));
  // Stripped of its scripts and without the wallet's hints, the input is not
  // known to be segwit: no txid yet.
  EXPECT_EQ(from_b64->txid(), std::nullopt);
  // With deserialize off, parsing is left to the first access, so errors in the fields would also
  // surface later.
  EXPECT_FALSE(tx_from_any(kPrevSegwit, /*deserialize=*/false)->is_parsed());
}

TEST(TextForms, TxFromAnyRefusals) {
  EXPECT_EQ(error_text<SerializationError>([] { tx_from_any("56505446ff0001"); }),
            "Partial transactions generated with old Vantorel versions (< 4.0) are no longer supported. Please "
            "upgrade Vantorel on the other machine where this transaction was created.");
  // The text is valid hex but no valid transaction; the failed parse is reported as this general
  // error, again quoting 30 characters.
  EXPECT_EQ(error_text<SerializationError>([] { tx_from_any("0200000000000000000000000000000000000000"); }),
            "Failed to recognise tx encoding, or to parse transaction. raw: 020000000000000000000000000000...");
  // A damaged PSBT does not fall back to a raw transaction.
  EXPECT_THROW(tx_from_any("70736274ff01"), UnexpectedEndOfStream);
}
