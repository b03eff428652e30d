// The wire codec: BigSize and the TLV streams of the BOLT 1 test vectors,
// the init extension vectors, round trips of real messages, optional
// trailing fields, truncated input, encoder refusals, the onion-wire
// schema's failure types and hop payload, and the rules of schema loading.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/json.h"
#include "core/util.h"
#include "lightning/lnmsg.h"
#include "tests/support/test_util.h"

namespace vantorel::ln {
namespace {

// Bytes of hex text with blanks between the pairs, as the BOLTs print them.
Bytes H(std::string_view hex) { return bfh(hex); }
json B(std::string_view hex) { return json_bytes(bfh(hex)); }
json B(const Bytes& bytes) { return json_bytes(bytes); }
Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

// "<error kind>: <text>" of the error that f raises, "" when it returns.
template <typename F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const VantorelError& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "";
}

// The kind of the error that f raises, "" when it returns.
template <typename F>
std::string raised(F&& f) {
  try {
    f();
  } catch (const VantorelError& e) {
    return e.kind();
  }
  return "";
}

// Equal values, and bytes stay bytes (the text comparison shows them as hex).
void expect_same(const json& got, const json& want) {
  EXPECT_EQ(json_dumps(got), json_dumps(want));
  EXPECT_TRUE(got == want);
}

json read_stream(std::string_view stream, const Bytes& data) {
  LNByteReader in(data);
  json records = peer_wire_serializer().read_tlv_stream(in, stream);
  EXPECT_TRUE(in.at_end());
  return records;
}

Bytes write_stream(std::string_view stream, const json& records) {
  Bytes out;
  peer_wire_serializer().write_tlv_stream(out, stream, records);
  return out;
}

// ---------------------------------------------------------------------------
// BigSize

TEST(LnBigSize, Bolt1EncodingVectorsRoundTrip) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},
      {252, "fc"},
      {253, "fd00fd"},
      {65535, "fdffff"},
      {65536, "fe00010000"},
      {4294967295ULL, "feffffffff"},
      {4294967296ULL, "ff0000000100000000"},
      {std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(bh2u(write_bigsize_int(c.value)), c.hex);
    // Decoding reads exactly the number and leaves what follows.
    Bytes data = H(c.hex);
    data.push_back(0xaa);
    LNByteReader in(data);
    EXPECT_EQ(read_bigsize_int(in), c.value);
    EXPECT_EQ(in.remaining(), 1u);
  }
}

TEST(LnBigSize, Bolt1DecodingFailures) {
  struct Case {
    const char* hex;
    const char* kind;
  };
  const Case cases[] = {
      {"fd00fc", "FieldEncodingNotMinimal"},
      {"fe0000ffff", "FieldEncodingNotMinimal"},
      {"ff00000000ffffffff", "FieldEncodingNotMinimal"},
      {"fd00", "UnexpectedEndOfStream"},
      {"feffff", "UnexpectedEndOfStream"},
      {"ffffffffff", "UnexpectedEndOfStream"},
      {"fd", "UnexpectedEndOfStream"},
      {"fe", "UnexpectedEndOfStream"},
      {"ff", "UnexpectedEndOfStream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes data = H(c.hex);
    LNByteReader in(data);
    EXPECT_EQ(raised([&] { (void)read_bigsize_int(in); }), c.kind);
  }
  // At the very end of the input there is no number, and no error.
  LNByteReader empty{ByteSpan()};
  EXPECT_EQ(read_bigsize_int(empty), std::nullopt);
}

// ---------------------------------------------------------------------------
// TLV streams: the BOLT 1 vectors over its test namespaces n1 and n2

TEST(LnTlvStream, Bolt1StreamsInvalidInEitherNamespace) {
  struct Case {
    std::string hex;
    std::string error;  // kind, or "kind: text" with <ns> for the namespace
  };
  const std::vector<Case> cases = {
      {"fd", "UnexpectedEndOfStream"},                   // type truncated
      {"fd01", "UnexpectedEndOfStream"},                 // type truncated
      {"fd0001 00", "FieldEncodingNotMinimal"},          // type not minimal
      {"fd0101", "UnexpectedEndOfStream"},               // missing length
      {"0f fd", "UnexpectedEndOfStream"},                // length truncated
      {"0f fd26", "UnexpectedEndOfStream"},              // length truncated
      {"0f fd2602", "UnexpectedEndOfStream"},            // missing value
      {"0f fd0001 00", "FieldEncodingNotMinimal"},       // length not minimal
      {"0f fd0201 " + std::string(2 * 258, '0'), "UnexpectedEndOfStream"},  // value truncated
      {"12 00", "UnknownMandatoryTLVRecordType: <ns>/18"},
      {"fd0102 00", "UnknownMandatoryTLVRecordType: <ns>/258"},
      {"fe01000002 00", "UnknownMandatoryTLVRecordType: <ns>/16777218"},
      {"ff0100000000000002 00", "UnknownMandatoryTLVRecordType: <ns>/72057594037927938"},
  };
  for (const std::string ns : {"n1", "n2"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(ns + " " + c.hex.substr(0, 20));
      std::string want = c.error;
      if (const auto at = want.find("<ns>"); at != std::string::npos) want.replace(at, 4, ns);
      const std::string got = want.find(':') == std::string::npos ? raised([&] { read_stream(ns, H(c.hex)); })
                                                                  : failure([&] { read_stream(ns, H(c.hex)); });
      EXPECT_EQ(got, want);
      EXPECT_THROW(read_stream(ns, H(c.hex)), MalformedMsg);
    }
  }
}

// The n1 vectors that fail on a record n1 defines.  (The vector with a
// node_id of prefix 04 decodes here: points travel as bytes, and the code
// that uses a point checks it.)
const std::vector<std::pair<std::string, std::string>>& n1_invalid_records() {
  static const std::vector<std::pair<std::string, std::string>> cases = {
      {"01 09 ffffffffffffffffff", "MsgTrailingGarbage: TLV record (n1/tlv1) has extra trailing garbage"},
      {"01 01 00", "FieldEncodingNotMinimal"},
      {"01 02 0001", "FieldEncodingNotMinimal"},
      {"01 03 000100", "FieldEncodingNotMinimal"},
      {"01 04 00010000", "FieldEncodingNotMinimal"},
      {"01 05 0001000000", "FieldEncodingNotMinimal"},
      {"01 06 000100000000", "FieldEncodingNotMinimal"},
      {"01 07 00010000000000", "FieldEncodingNotMinimal"},
      {"01 08 0001000000000000", "FieldEncodingNotMinimal"},
      {"02 07 01010101010101", "UnexpectedEndOfStream"},
      {"02 09 010101010101010101", "MsgTrailingGarbage: TLV record (n1/tlv2) has extra trailing garbage"},
      {"03 21 023da092f6980e58d2c037173180e9a465476026ee50f96695963e8efe436f54eb", "UnexpectedEndOfStream"},
      {"03 29 023da092f6980e58d2c037173180e9a465476026ee50f96695963e8efe436f54eb0000000000000001",
       "UnexpectedEndOfStream"},
      {"03 30 023da092f6980e58d2c037173180e9a465476026ee50f96695963e8efe436f54eb000000000000000100000000000001",
       "UnexpectedEndOfStream"},
      {"03 32 023da092f6980e58d2c037173180e9a465476026ee50f96695963e8efe436f54eb0000000000000001000000000000000001",
       "MsgTrailingGarbage: TLV record (n1/tlv3) has extra trailing garbage"},
      {"fd00fe 00", "UnexpectedEndOfStream"},
      {"fd00fe 01 01", "UnexpectedEndOfStream"},
      {"fd00fe 03 010101", "MsgTrailingGarbage: TLV record (n1/tlv4) has extra trailing garbage"},
      {"00 00", "UnknownMandatoryTLVRecordType: n1/0"},
  };
  return cases;
}

TEST(LnTlvStream, Bolt1StreamsInvalidInN1) {
  for (const auto& [hex, want] : n1_invalid_records()) {
    SCOPED_TRACE(hex);
    const std::string got = want.find(':') == std::string::npos ? raised([&] { read_stream("n1", H(hex)); })
                                                                : failure([&] { read_stream("n1", H(hex)); });
    EXPECT_EQ(got, want);
  }
}

TEST(LnTlvStream, Bolt1UnknownOddRecordsAreSkippedInEitherNamespace) {
  for (const char* ns : {"n1", "n2"}) {
    for (const char* hex : {"", "21 00", "fd0201 00", "fd00fd 00", "fd00ff 00", "fe02000001 00",
                            "ff0200000000000001 00"}) {
      SCOPED_TRACE(std::string(ns) + " " + hex);
      expect_same(read_stream(ns, H(hex)), json::object());
    }
  }
}

const std::string kNodeId = "023da092f6980e58d2c037173180e9a465476026ee50f96695963e8efe436f54eb";

// The n1 vectors that decode to values, one record each.
struct N1Record {
  std::string hex;
  json records;
};
const std::vector<N1Record>& n1_valid_records() {
  static const std::vector<N1Record> cases = {
      {"01 00", {{"tlv1", {{"amount_msat", 0}}}}},
      {"01 01 01", {{"tlv1", {{"amount_msat", 1}}}}},
      {"01 02 0100", {{"tlv1", {{"amount_msat", 256}}}}},
      {"01 03 010000", {{"tlv1", {{"amount_msat", 65536}}}}},
      {"01 04 01000000", {{"tlv1", {{"amount_msat", 16777216}}}}},
      {"01 05 0100000000", {{"tlv1", {{"amount_msat", 4294967296ULL}}}}},
      {"01 06 010000000000", {{"tlv1", {{"amount_msat", 1099511627776ULL}}}}},
      {"01 07 01000000000000", {{"tlv1", {{"amount_msat", 281474976710656ULL}}}}},
      {"01 08 0100000000000000", {{"tlv1", {{"amount_msat", 72057594037927936ULL}}}}},
      {"02 08 0000000000000226", {{"tlv2", {{"scid", B("0000000000000226")}}}}},  // 0x0x550
      {"03 31 " + kNodeId + "00000000000000010000000000000002",
       {{"tlv3", {{"node_id", B(kNodeId)}, {"amount_msat_1", 1}, {"amount_msat_2", 2}}}}},
      {"fd00fe 02 0226", {{"tlv4", {{"cltv_delta", 550}}}}},
  };
  return cases;
}

TEST(LnTlvStream, Bolt1N1ValuesDecodeAndEncodeBackToTheSameBytes) {
  for (const auto& c : n1_valid_records()) {
    SCOPED_TRACE(c.hex);
    expect_same(read_stream("n1", H(c.hex)), c.records);
    EXPECT_EQ(bh2u(write_stream("n1", c.records)), bh2u(H(c.hex)));
  }
}

std::uint64_t first_type(const std::string& hex) {
  const Bytes data = H(hex);
  LNByteReader in(data);
  return *read_bigsize_int(in);
}

TEST(LnTlvStream, Bolt1AppendedStreams) {
  const auto& valid = n1_valid_records();
  // A valid stream followed by a higher-numbered valid stream decodes to
  // both records.
  for (const auto& a : valid) {
    for (const auto& b : valid) {
      if (first_type(a.hex) >= first_type(b.hex)) continue;
      SCOPED_TRACE(a.hex + " | " + b.hex);
      json both = a.records;
      both.update(b.records);
      expect_same(read_stream("n1", H(a.hex + b.hex)), both);
    }
  }
  // An invalid stream after a valid one fails, whatever comes first.
  for (const auto& a : valid) {
    for (const auto& [bad, error] : n1_invalid_records()) {
      SCOPED_TRACE(a.hex + " | " + bad);
      EXPECT_THROW(read_stream("n1", H(a.hex + bad)), MalformedMsg);
    }
  }
}

TEST(LnTlvStream, Bolt1RecordsOutOfOrderOrRepeated) {
  struct Case {
    const char* ns;
    const char* hex;
    const char* cur_prev;
  };
  const Case cases[] = {
      {"n1", "02 08 0000000000000226 01 01 2a", "cur: 1. prev: 2"},
      {"n1", "02 08 0000000000000231 02 08 0000000000000451", "cur: 2. prev: 2"},
      {"n1", "1f 00 0f 01 2a", "cur: 15. prev: 31"},  // ignored records are ordered too
      {"n1", "1f 00 1f 01 2a", "cur: 31. prev: 31"},
      {"n2", "ffffffffffffffffff 00 00 00", "cur: 0. prev: 18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(failure([&] { read_stream(c.ns, H(c.hex)); }),
              std::string("MsgInvalidFieldOrder: TLV records must be monotonically increasing by type. ") +
                  c.cur_prev);
  }
}

TEST(LnTlvStream, TruncatedIntegersAreWrittenWithoutLeadingZeros) {
  struct Case {
    const char* record;
    const char* field;
    std::uint64_t value;
    const char* hex;
  };
  const Case cases[] = {
      {"tlv1", "amount_msat", 0, "00 00"},
      {"tlv1", "amount_msat", 1, "00 01 01"},
      {"tlv1", "amount_msat", 256, "00 02 0100"},
      {"tlv1", "amount_msat", std::numeric_limits<std::uint64_t>::max(), "00 08 ffffffffffffffff"},
      {"tlv2", "cltv_expiry", 0xffffffff, "0b 04 ffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const json records = {{c.record, {{c.field, c.value}}}};
    EXPECT_EQ(bh2u(write_stream("n2", records)), bh2u(H(c.hex)));
    expect_same(read_stream("n2", H(c.hex)), records);
  }
  // A tu32 holds at most four bytes.
  EXPECT_THROW(write_stream("n2", {{"tlv2", {{"cltv_expiry", 0x100000000ULL}}}}), OverflowError);
  EXPECT_EQ(raised([] { read_stream("n2", H("00 02 0001")); }), "FieldEncodingNotMinimal");
  // Records are written in type order whatever the order given, and names
  // the stream does not define are not written.
  const json unordered = {{"tlv4", {{"cltv_delta", 550}}}, {"nonsense", {{"x", 1}}}, {"tlv1", {{"amount_msat", 1}}}};
  EXPECT_EQ(bh2u(write_stream("n1", unordered)),
            "010101fd00fe020226");
}

// ---------------------------------------------------------------------------
// Messages

const std::string kChainHash = "6fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000";

TEST(LnMessages, Bolt1InitExtensions) {
  struct Case {
    const char* hex;
    const char* error;  // "" for a valid message
  };
  const Case cases[] = {
      {"001000000000", ""},
      {"00100000000001012a030104", ""},  // two odd records
      {"00100000000001", "UnexpectedEndOfStream: unexpected end of data"},
      {"00100000000002012a", "UnknownMandatoryTLVRecordType: init_tlvs/2"},
      {"001000000000010101010102",
       "MsgInvalidFieldOrder: TLV records must be monotonically increasing by type. cur: 1. prev: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(failure([&] { decode_msg(H(c.hex)); }), c.error);
  }
  // No extension: an empty stream under the stream's name.
  const auto [name, fields] = decode_msg(H("001000000000"));
  EXPECT_EQ(name, "init");
  expect_same(fields, {{"gflen", 0},
                       {"globalfeatures", B("")},
                       {"flen", 0},
                       {"features", B("")},
                       {"init_tlvs", json::object()}});
  // Record 1 is the list of chains, here one byte long; record 3 is skipped.
  expect_same(decode_msg(H("00100000000001012a030104")).second["init_tlvs"], {{"networks", {{"chains", B("2a")}}}});
}

TEST(LnMessages, InitWithFeaturesAndNetworksRoundTrips) {
  const json fields = {{"gflen", 0},
                       {"globalfeatures", B("")},
                       {"flen", 2},
                       {"features", B("8a0a")},
                       {"init_tlvs", {{"networks", {{"chains", B(kChainHash)}}}}}};
  const Bytes wire = encode_msg("init", fields);
  EXPECT_EQ(bh2u(wire), "0010" "0000" "0002" "8a0a" "0120" + kChainHash);
  const auto [name, decoded] = decode_msg(wire);
  EXPECT_EQ(name, "init");
  expect_same(decoded, fields);
  // Feature bits may be given as a number, written big-endian over flen.
  json as_number = fields;
  as_number["features"] = 0x8a0a;
  EXPECT_EQ(encode_msg("init", as_number), wire);
  // Without the stream nothing follows the features.
  json bare = fields;
  bare.erase("init_tlvs");
  EXPECT_EQ(bh2u(encode_msg("init", bare)), "0010000000028a0a");
}

TEST(LnMessages, PingAndPongCarryThePaddingTheSenderGives) {
  EXPECT_EQ(bh2u(encode_msg("ping", {{"num_pong_bytes", 4}, {"byteslen", 3}, {"ignored", B("000000")}})),
            "00120004" "0003" "000000");
  EXPECT_EQ(bh2u(encode_msg("pong", {{"byteslen", 4}, {"ignored", B("00000000")}})), "0013000400000000");
  const auto [name, fields] = decode_msg(H("0012 0004 0003 abcdef"));
  EXPECT_EQ(name, "ping");
  expect_same(fields, {{"num_pong_bytes", 4}, {"byteslen", 3}, {"ignored", B("abcdef")}});
  // No padding needs no padding field.
  EXPECT_EQ(bh2u(encode_msg("pong", {{"byteslen", 0}})), "00130000");
  // A field not given is not made up as zeros: the sender gives them.
  EXPECT_EQ(failure([] { encode_msg("ping", {{"num_pong_bytes", 4}, {"byteslen", 3}}); }),
            "MissingMsgField: missing field ping.ignored");
  EXPECT_EQ(failure([] { encode_msg("pong", json::object()); }), "MissingMsgField: missing field pong.byteslen");
}

json open_channel_fields() {
  auto point = [](std::uint8_t last) {
    Bytes p = repeat(0x02, 33);
    p[32] = last;
    return B(p);
  };
  return {{"chain_hash", B(kChainHash)},
          {"temporary_channel_id", B(repeat(0x11, 32))},
          {"funding_satoshis", 200000},
          {"push_msat", 0},
          {"dust_limit_satoshis", 546},
          {"max_htlc_value_in_flight_msat", 4294967295ULL},
          {"channel_reserve_satoshis", 2000},
          {"htlc_minimum_msat", 1},
          {"feerate_per_kw", 2500},
          {"to_self_delay", 144},
          {"max_accepted_htlcs", 483},
          {"funding_pubkey", point(1)},
          {"revocation_basepoint", point(2)},
          {"payment_basepoint", point(3)},
          {"delayed_payment_basepoint", point(4)},
          {"htlc_basepoint", point(5)},
          {"first_per_commitment_point", point(6)},
          {"channel_flags", B("00")},
          {"open_channel_tlvs",
           {{"upfront_shutdown_script", {{"shutdown_scriptpubkey", B("0014" + std::string(40, 'a'))}}}}}};
}

TEST(LnMessages, OpenChannelWithAnUpfrontShutdownScript) {
  const json fields = open_channel_fields();
  const Bytes wire = encode_msg("open_channel", fields);
  // 319 bytes of fixed fields after the type, then record 0 of 22 bytes.
  ASSERT_EQ(wire.size(), 2u + 319u + 2u + 22u);
  EXPECT_EQ(bh2u(ByteSpan(wire).subspan(0, 2)), "0020");
  EXPECT_EQ(bh2u(ByteSpan(wire).subspan(66, 8)), "0000000000030d40");  // funding_satoshis
  EXPECT_EQ(bh2u(ByteSpan(wire).subspan(114, 4)), "000009c4");         // feerate_per_kw
  EXPECT_EQ(bh2u(ByteSpan(wire).subspan(320, 5)), "00" "0016" "0014");  // channel_flags, record 0
  const auto [name, decoded] = decode_msg(wire);
  EXPECT_EQ(name, "open_channel");
  expect_same(decoded, fields);

  // Every cut inside the message is refused, except the one right after the
  // fixed fields: the stream is empty there.
  for (std::size_t n = 0; n < wire.size(); ++n) {
    SCOPED_TRACE(n);
    const ByteSpan cut(wire.data(), n);
    if (n == 2 + 319) {
      expect_same(decode_msg(cut).second["open_channel_tlvs"], json::object());
    } else {
      EXPECT_EQ(raised([&] { decode_msg(cut); }), "UnexpectedEndOfStream");
    }
  }
}

json channel_update_fields() {
  return {{"signature", B(repeat(0x5a, 64))},
          {"chain_hash", B(kChainHash)},
          {"short_channel_id", B("0007d00000010000")},
          {"timestamp", 1600000000},
          {"message_flags", B("01")},
          {"channel_flags", B("01")},
          {"cltv_expiry_delta", 576},
          {"htlc_minimum_msat", 1000},
          {"fee_base_msat", 1000},
          {"fee_proportional_millionths", 1},
          {"htlc_maximum_msat", 16777215000ULL}};
}

TEST(LnMessages, ChannelUpdateEndsBeforeItsOptionalMaximum) {
  json fields = channel_update_fields();
  const Bytes full = encode_msg("channel_update", fields);
  ASSERT_EQ(full.size(), 138u);
  // The signed part starts after the type and the signature.
  EXPECT_EQ(bh2u(ByteSpan(full).subspan(2, 64)), bh2u(repeat(0x5a, 64)));
  EXPECT_EQ(bh2u(ByteSpan(full).subspan(66, 32)), kChainHash);
  expect_same(decode_msg(full).second, fields);

  // Without the maximum, bit 0 of message_flags is clear.
  json without = fields;
  without.erase("htlc_maximum_msat");
  without["message_flags"] = B("00");
  const Bytes short_form = encode_msg("channel_update", without);
  ASSERT_EQ(short_form.size(), 130u);
  const std::size_t flags_at = 2 + 64 + 32 + 8 + 4;
  EXPECT_EQ(bh2u(ByteSpan(short_form).subspan(0, flags_at)), bh2u(ByteSpan(full).subspan(0, flags_at)));
  EXPECT_EQ(short_form[flags_at], 0x00);
  EXPECT_EQ(full[flags_at], 0x01);
  EXPECT_EQ(bh2u(ByteSpan(short_form).subspan(flags_at + 1)), bh2u(ByteSpan(full).subspan(flags_at + 1, 19)));
  expect_same(decode_msg(short_form).second, without);

  // The flag announces the field: with bit 0 set (other bits as they are)
  // the maximum must be given and must be there.
  for (const char* flags : {"01", "03"}) {
    SCOPED_TRACE(flags);
    json announced = without;
    announced["message_flags"] = B(flags);
    EXPECT_EQ(failure([&] { encode_msg("channel_update", announced); }),
              "MissingMsgField: missing field channel_update.htlc_maximum_msat");
  }
  for (std::size_t n = 0; n <= full.size() + 2; ++n) {
    SCOPED_TRACE(n);
    Bytes data(full.begin(), full.begin() + std::min(n, full.size()));
    if (n > full.size()) data.resize(n, 0xee);  // bytes after the last field are ignored
    if (n < 138) {
      // Ending before or inside the announced field.
      EXPECT_EQ(raised([&] { decode_msg(data); }), "UnexpectedEndOfStream");
    } else {
      expect_same(decode_msg(data).second, fields);
    }
  }
  // Without the flag the field is never there: whatever follows the fee
  // fields is the message's extension, however long.
  for (std::size_t n = 130; n <= 140; ++n) {
    SCOPED_TRACE(n);
    Bytes data = short_form;
    data.resize(n, 0x00);
    expect_same(decode_msg(data).second, without);
  }
  // Nor is it written: a flagged field given with its flag clear.
  json unannounced = fields;
  unannounced["message_flags"] = B("02");
  EXPECT_EQ(failure([&] { encode_msg("channel_update", unannounced); }),
            "ValueError: field channel_update.htlc_maximum_msat is given but its flag in "
            "channel_update.message_flags is clear");
}

TEST(LnMessages, OptionalFieldsAreWholeOrAbsent) {
  const json base = {{"channel_id", B(repeat(0x01, 32))}, {"next_commitment_number", 7}, {"next_revocation_number", 6}};
  const std::size_t head = 2 + 32 + 8 + 8;
  json full = base;
  full["your_last_per_commitment_secret"] = B(repeat(0x33, 32));
  full["my_current_per_commitment_point"] = B(repeat(0x02, 33));
  const Bytes wire = encode_msg("channel_reestablish", full);
  EXPECT_EQ(wire.size(), head + 32 + 33);
  expect_same(decode_msg(wire).second, full);
  // Without the optional fields the message ends after the head.
  const Bytes cut = encode_msg("channel_reestablish", base);
  EXPECT_EQ(cut.size(), head);
  expect_same(decode_msg(cut).second, base);
  // Without the secret, the message ends there although the point is
  // given; the secret without the point is half an option.
  json no_secret = full;
  no_secret.erase("your_last_per_commitment_secret");
  EXPECT_EQ(encode_msg("channel_reestablish", no_secret), cut);
  json no_point = full;
  no_point.erase("my_current_per_commitment_point");
  EXPECT_EQ(failure([&] { encode_msg("channel_reestablish", no_point); }),
            "MissingMsgField: missing field channel_reestablish.my_current_per_commitment_point");
  // A message cut anywhere inside the two fields is refused, in the middle
  // of your_last_per_commitment_secret too, and so is one that ends
  // between them.
  for (std::size_t n = head + 1; n < wire.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(raised([&] { decode_msg(ByteSpan(wire.data(), n)); }), "UnexpectedEndOfStream");
  }
}

TEST(LnMessages, CountsTakeTheValueOfAnEarlierField) {
  const json fields = {{"channel_id", B(repeat(0x09, 32))},
                       {"signature", B(repeat(0x01, 64))},
                       {"num_htlcs", 2},
                       {"htlc_signature", B(repeat(0x02, 128))}};
  const Bytes wire = encode_msg("commitment_signed", fields);
  EXPECT_EQ(wire.size(), 2u + 32 + 64 + 2 + 128);
  expect_same(decode_msg(wire).second, fields);
  // A count the data cannot hold.
  Bytes lying = wire;
  lying[2 + 32 + 64 + 1] = 3;
  EXPECT_EQ(raised([&] { decode_msg(lying); }), "UnexpectedEndOfStream");
  json zero = fields;
  zero["num_htlcs"] = 0;
  zero["htlc_signature"] = B("");
  expect_same(decode_msg(encode_msg("commitment_signed", zero)).second, zero);
}

TEST(LnMessages, EncoderRefusals) {
  struct Case {
    const char* msg;
    json fields;
    const char* error;
  };
  const json channel = B(repeat(0x09, 32));
  json open_channel = open_channel_fields();
  open_channel["channel_flags"] = 256;
  const std::vector<Case> cases = {
      {"funding_signed", {{"channel_id", B(repeat(0, 31))}}, "UnexpectedFieldSizeForEncoder: expected: 32, got 31"},
      {"commitment_signed",
       {{"channel_id", channel}, {"signature", B(repeat(1, 64))}, {"num_htlcs", 2}, {"htlc_signature", B(repeat(0, 64))}},
       "UnexpectedFieldSizeForEncoder: expected: 128, got 64"},
      {"update_fee", {{"channel_id", channel}, {"feerate_per_kw", B("0001")}},
       "UnexpectedFieldSizeForEncoder: expected: 4, got 2"},
      {"update_fee", {{"channel_id", channel}, {"feerate_per_kw", "2500"}},
       "TypeError: can only write bytes into fd. got: '2500'"},
      {"update_fee", {{"channel_id", channel}, {"feerate_per_kw", 1.5}},
       "TypeError: can only write bytes into fd. got: 1.5"},
      {"update_fee", {{"channel_id", channel}, {"feerate_per_kw", nullptr}},
       "TypeError: can only write bytes into fd. got: None"},
      {"funding_signed", {{"channel_id", "00"}}, "TypeError: can only write bytes into fd. got: '00'"},
      {"update_fee", {{"channel_id", channel}, {"feerate_per_kw", 4294967296ULL}},
       "OverflowError: int too big to convert"},
      {"update_fee", {{"channel_id", channel}, {"feerate_per_kw", -1}},
       "OverflowError: can't convert negative int to unsigned"},
      {"open_channel", open_channel, "OverflowError: int too big to convert"},
      {"no_such_message", json::object(), "UnknownMsgType: unknown message name no_such_message"},
      // A field not given, or given under a misspelt name, is refused, not
      // written as zeros: a zero signature is no signature.
      {"funding_signed", {{"channel_id", channel}, {"signatur", B(repeat(0x5a, 64))}},
       "MissingMsgField: missing field funding_signed.signature"},
      {"update_fee", {{"feerate_per_kw", 2500}}, "MissingMsgField: missing field update_fee.channel_id"},
      {"shutdown", {{"channel_id", channel}, {"len", 22}}, "MissingMsgField: missing field shutdown.scriptpubkey"},
      {"commitment_signed", {{"channel_id", channel}, {"signature", B(repeat(1, 64))}},
       "MissingMsgField: missing field commitment_signed.num_htlcs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.msg) + " " + json_dumps(c.fields));
    EXPECT_EQ(failure([&] { encode_msg(c.msg, c.fields); }), c.error);
  }
  // What does fit: integers for byte fields, written big-endian over them.
  EXPECT_EQ(bh2u(encode_msg("update_fee", {{"channel_id", 1}, {"feerate_per_kw", B("000009c4")}})),
            "0086" + std::string(62, '0') + "01" + "000009c4");
  // A field of no elements may be left out.
  EXPECT_EQ(bh2u(encode_msg("commitment_signed", {{"channel_id", channel}, {"signature", B(repeat(1, 64))},
                                                  {"num_htlcs", 0}})),
            "0084" + bh2u(repeat(0x09, 32)) + bh2u(repeat(1, 64)) + "0000");
  // In a TLV record as in a message.
  Bytes out;
  EXPECT_EQ(failure([&] {
              OnionWireSerializer().write_tlv_stream(out, "tlv_payload",
                                                     {{"payment_data", {{"payment_secret", B(repeat(7, 32))}}}});
            }),
            "MissingMsgField: missing field tlv_payload/payment_data.total_msat");
}

TEST(LnMessages, DecodingNeedsAKnownType) {
  EXPECT_EQ(raised([] { decode_msg(Bytes{}); }), "UnexpectedEndOfStream");
  EXPECT_EQ(raised([] { decode_msg(H("00")); }), "UnexpectedEndOfStream");
  try {
    decode_msg(H("ffff0000"));
    ADD_FAILURE() << "decoded an unknown type";
  } catch (const MalformedMsg&) {
    ADD_FAILURE() << "an unknown type is no malformed message";
  } catch (const UnknownMsgType& e) {
    EXPECT_EQ(std::string(e.what()), "unknown message type 65535");
    EXPECT_EQ(e.msg_type(), 65535);
  }
}

TEST(LnMessages, GossipQueryStreamsWithBigSizeAndRawRecords) {
  // query_option is a BigSize; the checksums are a list of a type the
  // codec does not know, carried as raw bytes.
  const Bytes query = H("0107" + kChainHash + "00000064 000003e8 01 01 03");
  expect_same(decode_msg(query).second, {{"chain_hash", B(kChainHash)},
                                         {"first_blocknum", 100},
                                         {"number_of_blocks", 1000},
                                         {"query_channel_range_tlvs", {{"query_option", {{"query_option_flags", 3}}}}}});
  const json reply = {{"chain_hash", B(kChainHash)},
                      {"first_blocknum", 100},
                      {"number_of_blocks", 1000},
                      {"complete", B("01")},
                      {"len", 9},
                      {"encoded_short_ids", B("00 0007d00000010000")},
                      {"reply_channel_range_tlvs", {{"checksums_tlv", {{"checksums", B("0102030405060708")}}}}}};
  const Bytes wire = encode_msg("reply_channel_range", reply);
  EXPECT_EQ(bh2u(ByteSpan(wire).last(10)), "03080102030405060708");
  expect_same(decode_msg(wire).second, reply);
}

// The messages and fields the node relies on, their type numbers and where
// the signed part of a gossip message starts.
TEST(LnMessages, ThePeerWireSchemaDefinesWhatTheNodeUses) {
  struct Case {
    const char* name;
    std::uint16_t type;
    std::vector<const char*> fields;
  };
  const std::vector<Case> cases = {
      {"init", 16, {"gflen", "globalfeatures", "flen", "features", "init_tlvs"}},
      {"error", 17, {"channel_id", "len", "data"}},
      {"ping", 18, {"num_pong_bytes", "byteslen"}},
      {"pong", 19, {"byteslen"}},
      {"open_channel", 32, {"chain_hash", "temporary_channel_id", "funding_satoshis", "push_msat", "dust_limit_satoshis",
                            "max_htlc_value_in_flight_msat", "channel_reserve_satoshis", "htlc_minimum_msat",
                            "feerate_per_kw", "to_self_delay", "max_accepted_htlcs", "funding_pubkey",
                            "revocation_basepoint", "payment_basepoint", "delayed_payment_basepoint", "htlc_basepoint",
                            "first_per_commitment_point", "channel_flags"}},
      {"accept_channel", 33, {"temporary_channel_id", "dust_limit_satoshis", "max_htlc_value_in_flight_msat",
                              "channel_reserve_satoshis", "htlc_minimum_msat", "minimum_depth", "to_self_delay",
                              "max_accepted_htlcs", "funding_pubkey", "revocation_basepoint", "payment_basepoint",
                              "delayed_payment_basepoint", "htlc_basepoint", "first_per_commitment_point"}},
      {"funding_created", 34, {"temporary_channel_id", "funding_txid", "funding_output_index", "signature"}},
      {"funding_signed", 35, {"channel_id", "signature"}},
      {"funding_locked", 36, {"channel_id", "next_per_commitment_point"}},
      {"shutdown", 38, {"channel_id", "len", "scriptpubkey"}},
      {"closing_signed", 39, {"channel_id", "fee_satoshis", "signature"}},
      {"update_add_htlc", 128, {"channel_id", "id", "amount_msat", "payment_hash", "cltv_expiry", "onion_routing_packet"}},
      {"update_fulfill_htlc", 130, {"channel_id", "id", "payment_preimage"}},
      {"update_fail_htlc", 131, {"channel_id", "id", "len", "reason"}},
      {"commitment_signed", 132, {"channel_id", "signature", "num_htlcs", "htlc_signature"}},
      {"revoke_and_ack", 133, {"channel_id", "per_commitment_secret", "next_per_commitment_point"}},
      {"update_fee", 134, {"channel_id", "feerate_per_kw"}},
      {"update_fail_malformed_htlc", 135, {"channel_id", "id", "sha256_of_onion", "failure_code"}},
      {"channel_reestablish", 136, {"channel_id", "next_commitment_number", "next_revocation_number",
                                    "your_last_per_commitment_secret", "my_current_per_commitment_point"}},
      {"channel_announcement", 256, {"node_signature_1", "node_signature_2", "bitcoin_signature_1",
                                     "bitcoin_signature_2", "len", "features", "chain_hash", "short_channel_id",
                                     "node_id_1", "node_id_2", "bitcoin_key_1", "bitcoin_key_2"}},
      {"node_announcement", 257, {"signature", "flen", "features", "timestamp", "node_id", "rgb_color", "alias",
                                  "addrlen", "addresses"}},
      {"channel_update", 258, {"signature", "chain_hash", "short_channel_id", "timestamp", "message_flags",
                               "channel_flags", "cltv_expiry_delta", "htlc_minimum_msat", "fee_base_msat",
                               "fee_proportional_millionths", "htlc_maximum_msat"}},
      {"announcement_signatures", 259, {"channel_id", "short_channel_id", "node_signature", "bitcoin_signature"}},
      {"query_short_channel_ids", 261, {"chain_hash", "len", "encoded_short_ids"}},
      {"reply_short_channel_ids_end", 262, {"chain_hash", "full_information"}},
      {"query_channel_range", 263, {"chain_hash", "first_blocknum", "number_of_blocks"}},
      {"reply_channel_range", 264, {"chain_hash", "first_blocknum", "number_of_blocks", "complete", "len",
                                    "encoded_short_ids"}},
      {"gossip_timestamp_filter", 265, {"chain_hash", "first_timestamp", "timestamp_range"}},
  };
  const LNSerializer& wire = peer_wire_serializer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire.msg_type_of(c.name), c.type);
    EXPECT_EQ(wire.msg_name_of(c.type), c.name);
    // Every named field given (zero), every one decoded back.
    json given = json::object();
    for (const char* f : c.fields) given[f] = std::string_view(f).ends_with("_tlvs") ? json::object() : json(0);
    // htlc_maximum_msat is there only when bit 0 of message_flags says so.
    if (std::string_view(c.name) == "channel_update") given["message_flags"] = 1;
    const auto [name, decoded] = decode_msg(encode_msg(c.name, given));
    EXPECT_EQ(name, c.name);
    for (const char* f : c.fields) EXPECT_TRUE(decoded.contains(f)) << f;
  }
  // Fixed field sizes put the signed data of the gossip messages at 258,
  // 66 and 66 bytes, and the onion packet of an HTLC at 1366 bytes.  (Each
  // message of zeros decodes to all its fields; bytes after the last field
  // are ignored.)
  const auto zero_fields = [](const char* msg) {
    const std::uint16_t type = *peer_wire_serializer().msg_type_of(msg);
    Bytes zeros(2000, 0);
    zeros[0] = static_cast<std::uint8_t>(type >> 8);
    zeros[1] = static_cast<std::uint8_t>(type);
    return decode_msg(zeros).second;
  };
  json announcement_fields = zero_fields("channel_announcement");
  announcement_fields["bitcoin_signature_2"] = B(repeat(0xbb, 64));
  announcement_fields["len"] = 1;
  announcement_fields["features"] = 0xff;
  const Bytes announcement = encode_msg("channel_announcement", announcement_fields);
  EXPECT_EQ(announcement[257], 0xbb);
  EXPECT_EQ(bh2u(ByteSpan(announcement).subspan(258, 3)), "0001ff");
  json node_fields = zero_fields("node_announcement");
  node_fields["signature"] = B(repeat(0xcc, 64));
  const Bytes node = encode_msg("node_announcement", node_fields);
  EXPECT_EQ(node[65], 0xcc);
  EXPECT_EQ(bh2u(ByteSpan(node).subspan(66, 2)), "0000");
  json htlc = zero_fields("update_add_htlc");
  EXPECT_EQ(encode_msg("update_add_htlc", htlc).size(), 2u + 32 + 8 + 8 + 32 + 4 + 1366);
  htlc["onion_routing_packet"] = B(repeat(0, 1365));
  EXPECT_EQ(raised([&] { encode_msg("update_add_htlc", htlc); }), "UnexpectedFieldSizeForEncoder");
}

// ---------------------------------------------------------------------------
// The onion-wire schema

TEST(LnOnionWire, FailureTypesAreTheirFlagsOred) {
  struct Case {
    const char* name;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"invalid_realm", 0x4001},
      {"temporary_node_failure", 0x2002},  // the failure of the BOLT 4 error test
      {"permanent_node_failure", 0x6002},
      {"invalid_onion_version", 0xc004},
      {"invalid_onion_hmac", 0xc005},
      {"invalid_onion_key", 0xc006},
      {"temporary_channel_failure", 0x1007},
      {"incorrect_or_unknown_payment_details", 0x400f},
      {"final_incorrect_cltv_expiry", 18},
      {"channel_disabled", 0x1014},
      {"mpp_timeout", 23},
  };
  const LNSerializer& onion = OnionWireSerializer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(onion.msg_type_of(c.name), c.code);
    EXPECT_EQ(onion.msg_name_of(c.code), c.name);
  }
  const auto [name, fields] = onion.decode_msg(H("c004" + kChainHash));
  EXPECT_EQ(name, "invalid_onion_version");
  expect_same(fields, {{"sha256_of_onion", B(kChainHash)}});
  // The failure types are not peer messages.
  EXPECT_EQ(peer_wire_serializer().msg_type_of("invalid_realm"), std::nullopt);
}

// BOLT 4: channel_disabled carries the flags and the channel's current
// channel_update, like the other UPDATE failures carry theirs.
TEST(LnOnionWire, ChannelDisabledCarriesItsFlagsAndChannelUpdate) {
  const LNSerializer& onion = OnionWireSerializer();
  const Bytes update = encode_msg("channel_update", channel_update_fields());
  const json fields = {{"flags", 2}, {"len", update.size()}, {"channel_update", B(update)}};
  const Bytes wire = onion.encode_msg("channel_disabled", fields);
  EXPECT_EQ(bh2u(ByteSpan(wire).subspan(0, 6)), "1014" "0002" "008a");
  EXPECT_EQ(wire.size(), 6 + update.size());
  const auto [name, decoded] = onion.decode_msg(wire);
  EXPECT_EQ(name, "channel_disabled");
  expect_same(decoded, fields);
  EXPECT_EQ(raised([&] { onion.decode_msg(ByteSpan(wire.data(), wire.size() - 1)); }), "UnexpectedEndOfStream");
  EXPECT_EQ(raised([&] { onion.decode_msg(H("1014")); }), "UnexpectedEndOfStream");
  // Like every failure with an update, the update is given or refused.
  EXPECT_EQ(failure([&] { onion.encode_msg("channel_disabled", {{"flags", 0}, {"len", 1}}); }),
            "MissingMsgField: missing field channel_disabled.channel_update");
}

TEST(LnOnionWire, HopPayloadStreamRoundTrips) {
  const std::string secret(64, 'e');
  // Given out of order; written by record type.
  const json payload = {{"payment_data", {{"payment_secret", B(secret)}, {"total_msat", 150000}}},
                        {"short_channel_id", {{"short_channel_id", B("0007d00000010000")}}},
                        {"outgoing_cltv_value", {{"outgoing_cltv_value", 600}}},
                        {"amt_to_forward", {{"amt_to_forward", 15000}}}};
  Bytes out;
  OnionWireSerializer().write_tlv_stream(out, "tlv_payload", payload);
  EXPECT_EQ(bh2u(out), "02023a98" "04020258" "06080007d00000010000" "0823" + secret + "0249f0");
  LNByteReader in(out);
  expect_same(OnionWireSerializer().read_tlv_stream(in, "tlv_payload"),
              {{"amt_to_forward", payload["amt_to_forward"]},
               {"outgoing_cltv_value", payload["outgoing_cltv_value"]},
               {"short_channel_id", payload["short_channel_id"]},
               {"payment_data", payload["payment_data"]}});
  // A stream the schema does not define.
  Bytes unused;
  EXPECT_THROW(OnionWireSerializer().write_tlv_stream(unused, "n1", json::object()), ValueError);
}

// ---------------------------------------------------------------------------
// Schema loading

TEST(LnWireSchema, LoadingRefusesCollisionsAndDisorder) {
  struct Case {
    const char* csv;
    const char* error;  // ValueError text, or a prefix ending in "*"
  };
  const Case cases[] = {
      {"msgtype,a,1\nmsgtype,b,1\n", "type collision? for b"},
      {"msgtype,a,1\nmsgtype,a,2\n", "type collision? for a"},
      {"tlvtype,s,r1,1\ntlvtype,s,r1,3\n", "type collision? for s/r1"},
      {"tlvtype,s,r1,1\ntlvtype,s,r2,1\n", "type collision? for s/r2"},
      {"tlvtype,s,r1,3\ntlvtype,t,r1,1\ntlvtype,s,r2,1\n",
       "tlv record types must be listed in monotonically increasing order for stream. stream=s"},
      {"msgtype,a,1\nmsgdata,b,x,u8,\n", "msgdata row does not follow*"},
      {"tlvtype,s,r,1\ntlvdata,s,q,x,u8,\n", "tlvdata row does not follow*"},
      {"msgtype,a,1\nmsgdata,a,x,byte,...\n", "count \"...\" outside a TLV record*"},
      {"msgtype,a,1\nmsgdata,a,x,u16,2\n", "integer field with a count other than 1*"},
      {"msgtype,a,1\nmsgdata,a,x,byte,len\n", "count of a.x names no earlier field: len"},
      {"msgtype,a,1\nmsgdata,a,x,u8,\nmsgdata,a,x,u16,\n", "duplicate field in wire schema: a.x"},
      {"msgtype,a,1\nmsgdata,a,tlvs,a_tlvs,\nmsgdata,a,x,u8,\n", "field after the TLV stream of a*"},
      {"msgtype,a,65536\n", "invalid message type in wire schema: 65536"},
      {"msgtype,a,PERM|1\n", "invalid message type in wire schema: PERM|1"},  // flags are onion-wire only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv);
    const std::string text = failure([&] { LNSerializer::from_csv(c.csv, false); });
    std::string want = std::string("ValueError: ") + c.error;
    if (want.back() == '*') {
      want.pop_back();
      EXPECT_EQ(text.substr(0, want.size()), want);
    } else {
      EXPECT_EQ(text, want);
    }
  }
  // Other row kinds and blank lines are skipped; CRLF line ends are read.
  const LNSerializer s = LNSerializer::from_csv("subtype,x\r\n\r\nmsgtype,a,PERM|NODE|3\r\nmsgdata,a,x,u8,\r\n", true);
  EXPECT_EQ(s.msg_type_of("a"), 0x6003);
  EXPECT_EQ(bh2u(s.encode_msg("a", {{"x", 7}})), "600307");
}

TEST(LnWireSchema, ByteStringCountsAndFieldsOfUnknownType) {
  const LNSerializer s = LNSerializer::from_csv(
      "msgtype,m,1\n"
      "msgdata,m,n,byte,2\n"
      "msgdata,m,data,byte,n\n"
      "msgtype,w,3\n"
      "msgdata,w,x,widget,\n"
      "tlvtype,w_tlvs,raw,1\n"
      "tlvdata,w_tlvs,raw,items,widget,...\n",
      false);
  // A byte-string count is a big-endian number.
  expect_same(s.decode_msg(H("0001 0003 aabbcc")).second, {{"n", B("0003")}, {"data", B("aabbcc")}});
  EXPECT_EQ(bh2u(s.encode_msg("m", {{"n", B("0002")}, {"data", B("abcd")}})), "00010002abcd");
  // A field of unknown type is refused both ways, except as the rest of a
  // TLV record, where it is raw bytes.
  EXPECT_EQ(failure([&] { s.decode_msg(H("0003 00")); }), "UnknownMsgFieldType: unknown field type: widget");
  EXPECT_EQ(raised([&] { s.encode_msg("w", {{"x", B("00")}}); }), "UnknownMsgFieldType");
  const Bytes record = H("01 03 a1a2a3");
  LNByteReader in(record);
  expect_same(s.read_tlv_stream(in, "w_tlvs"), {{"raw", {{"items", B("a1a2a3")}}}});
}

}  // namespace
}  // namespace vantorel::ln
