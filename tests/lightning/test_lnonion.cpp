// Onion packets and failures: the BOLT 4 vectors (packet creation from the
// session key and peeling hop by hop, the variable-size payloads, the
// returned-error trace), the filler of a one-hop onion, failures at the
// 256-byte limit, routes at the 20-edge limit, hop payloads that do not fit
// the area, hostile lengths in peeled entries and in error onions, failure
// code names, and edge fees beyond 64 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "lightning/lnfeatures.h"
#include "lightning/lnmsg.h"
#include "lightning/lnonion.h"
#include "lightning/lnrouter.h"
#include "lightning/lnutil.h"

namespace vantorel::ln {
namespace {

// Builds payment onions and error onions from fixed keys and checks them, byte for byte or by
// error text, against the BOLT 4 vectors and hand-made cases. The helpers at the top make the
// keys, entries and packets that the tests share. A payment onion is built from node keys, session
// key and entries, then peeled by feeding next_packet of one step into the next. Errors run the
// other way: the failing node makes one, the nodes before it wrap it from last to first, and
// decoding needs the session key. Fee arithmetic, code names and key derivation are checked
// without packets.
Bytes H(std::string_view hex) { return bfh(hex); }
Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }
// Takes the left operand by value, so the caller's bytes stay as they were and nested calls can
// build on the result of the inner one.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// "<error kind>: <text>" of the error that f raises, "" when it returns.
template <typename F>
std::string failure(F&& f) {
  // Catches VantorelError and types derived from it; any other exception leaves this helper and
  // fails the running test. Kind and text come back as one string, so a single comparison pins
  // both, and changing the wording of an error means changing the expectations here.
  try {
    f();
  } catch (const VantorelError& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  // The empty string stands for success, which lets tables hold accepted and refused inputs side
  // by side and compare both with the same line.
  return "";
}

// Throws when the fixture cannot be opened, because the ASSERT macros of gtest return without a
// value and so cannot be used in a function that returns one. VANTOREL_FIXTURES must be defined by
// the build as the fixture directory.
nlohmann::json load_vector(const char* name) {
  std::ifstream in(std::filesystem::path(VANTOREL_FIXTURES) / "bolt04" / name);
  if (!in) throw std::runtime_error(std::string("missing fixture ") + name);
  return nlohmann::json::parse(in);
}

// Expects a JSON string; get() throws on a missing (null) or differently typed value, so a changed
// fixture stops the test here.
Bytes hex_of(const nlohmann::json& j) { return bfh(j.get<std::string>()); }

// The BOLT 4 test route: node keys 0x41.., 0x42.., ... 0x45.. (the first
// also being the session key), associated data 0x42...
const Bytes kSessionKey = repeat(0x41, 32);
const Bytes kBadPoint = cat(H("02"), repeat(0xff, 32));  // x beyond the field: no point
const Bytes kAssocData = repeat(0x42, 32);
// Index 0 is the first hop: i = 4 gives 32 bytes of 0x45. These keys must agree with the ones in
// the vector files, because packets from the files are peeled with them.
Bytes node_privkey(std::size_t i) { return repeat(static_cast<std::uint8_t>(0x41 + i), 32); }
Bytes node_pubkey(std::size_t i) { return ECPrivkey(node_privkey(i)).get_public_key_bytes(true); }
// Keys repeat after five nodes, so a route of 20 visits each node four times. Whoever peels such
// an onion must pick the private key with the same i % 5.
std::vector<Bytes> node_pubkeys(std::size_t n) {
  std::vector<Bytes> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back(node_pubkey(i % 5));
  return keys;
}

// The payload goes through from_bytes, which wants exactly 32 bytes, and is stored as the same
// dictionary of records that TLV hops use; is_tlv_payload alone then decides how the entry is
// written.
OnionHopsDataSingle legacy_hop(const Bytes& payload32) {
  OnionHopsDataSingle hop;
  hop.is_tlv_payload = false;
  hop.payload = LegacyHopDataPayload::from_bytes(payload32).to_tlv_dict();
  return hop;
}

// The packets that reach each hop of the BOLT 4 route (v0 vector).
std::vector<OnionPacket> v0_packets_along_route() {
  // Starts from the packet in the file and peels it with the keys of nodes 0 to 3. The result has
  // five packets, and packets[i] is the one node i receives, which is what building or wrapping an
  // error at node i needs.
  const auto v = load_vector("onion-test-v0.json");
  std::vector<OnionPacket> packets{OnionPacket::from_bytes(hex_of(v["onion"]))};
  // Four rounds, not five: peeling at node 4 would give a packet that no node receives.
  for (std::size_t i = 0; i + 1 < 5; ++i)
    packets.push_back(process_onion_packet(packets.back(), kAssocData, node_privkey(i)).next_packet);
  return packets;
}

// A hop entry exactly as the multi-frame vector gives it: a legacy payload
// padded to 32 bytes behind a 0x00, any other payload behind its BigSize
// length; then an empty HMAC slot.
Bytes raw_entry(const std::string& type, const Bytes& payload) {
  Bytes out;
  if (type == "legacy") {
    // A first byte of 0x00 marks a legacy entry. For any other entry the same position starts the
    // BigSize length, so a TLV payload of length zero could not be told apart from a legacy one.
    out.push_back(0x00);
    out = cat(out, payload);
    // Pads to 33 bytes, the marker included, so a 20-byte payload gains 12 zero bytes. A payload
    // over 32 bytes would be cut short here.
    out.resize(1 + 32, 0);
  } else {
    write_bigsize_int(out, payload.size());
    out = cat(out, payload);
  }
  // The slot is left zero because the HMAC depends on the layers inside this one; the packet
  // builder fills it for every hop but the last, whose zero HMAC marks the end of the route.
  return cat(out, repeat(0, 32));
}

// ---------------------------------------------------------------------------
// BOLT 4 vectors

TEST(LnOnionVectors, V0PacketFromSessionKeyPeelsHopByHop) {
  // Checks the derivation in the order it is used: shared secrets, then the rho and mu keys, then
  // the whole packet, then each peeled layer. The first failing check therefore shows which stage
  // went wrong.
  const auto v = load_vector("onion-test-v0.json");
  const auto& hops = v["generate"]["hops"];
  ASSERT_EQ(hops.size(), 5u);
  std::vector<Bytes> pubkeys;
  std::vector<OnionHopsDataSingle> hops_data;
  for (const auto& hop : hops) {
    pubkeys.push_back(hex_of(hop["pubkey"]));
    hops_data.push_back(legacy_hop(hex_of(hop["payload"])));
  }
  EXPECT_EQ(hex_of(v["generate"]["session_key"]), kSessionKey);
  EXPECT_EQ(hex_of(v["generate"]["associated_data"]), kAssocData);

  const std::vector<Bytes> secrets = get_shared_secrets_along_route(pubkeys, kSessionKey);
  ASSERT_EQ(secrets.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bh2u(secrets[i]), hops[i]["hop_shared_secret"].get<std::string>());
    EXPECT_EQ(bh2u(get_bolt04_onion_key("rho", secrets[i])), hops[i]["rhokey"].get<std::string>());
    EXPECT_EQ(bh2u(get_bolt04_onion_key("mu", secrets[i])), hops[i]["mukey"].get<std::string>());
    // Ties the helper keys to the file: other tests use node_pubkey and node_privkey together with
    // packets that come from this vector.
    EXPECT_EQ(pubkeys[i], node_pubkey(i));
  }

  const OnionPacket packet = new_onion_packet(pubkeys, kSessionKey, hops_data, kAssocData);
  EXPECT_EQ(bh2u(packet.to_bytes()), v["onion"].get<std::string>());

  // Peeling starts from the file's bytes rather than from the packet built above, so reading and
  // writing are tested apart; the comparison that follows also covers operator== on the two.
  OnionPacket current = OnionPacket::from_bytes(hex_of(v["onion"]));
  EXPECT_EQ(current, packet);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // The HMAC listed for hop i is the one carried by the packet that reaches hop i, so it has to
    // be read before that packet is peeled.
    EXPECT_EQ(bh2u(current.hmac()), hops[i]["hmac"].get<std::string>());
    const ProcessedOnionPacket p = process_onion_packet(current, kAssocData, hex_of(v["decode"][i]));
    EXPECT_FALSE(p.hop_data.is_tlv_payload);
    EXPECT_EQ(p.hop_data.payload, hops_data[i].payload);
    EXPECT_EQ(LegacyHopDataPayload::from_tlv_dict(p.hop_data.payload).to_bytes(), hex_of(hops[i]["payload"]));
    // Finality is not stored as a flag: a hop is the last one when the HMAC in its decrypted entry
    // is all zero, which happens here at i = 4.
    EXPECT_EQ(p.are_we_final, i == 4);
    current = p.next_packet;
  }
}

// Goes through the detail functions because the entries are given as raw bytes; the normal entry
// type would have to decode payloads that are not valid records. Building and peeling are thus
// checked apart from the payload codec.
TEST(LnOnionVectors, MultiFramePayloadsAsGiven) {
  const auto v = load_vector("onion-test-multi-frame.json");
  const auto& hops = v["generate"]["hops"];
  ASSERT_EQ(hops.size(), 5u);
  std::vector<Bytes> pubkeys, entries, payloads;
  std::vector<std::string> types;
  for (const auto& hop : hops) {
    pubkeys.push_back(hex_of(hop["pubkey"]));
    types.push_back(hop["type"].get<std::string>());
    payloads.push_back(hex_of(hop["payload"]));
    entries.push_back(raw_entry(types.back(), payloads.back()));
  }
  // A BigSize holds values below 253 in one byte; 256 needs the marker fd and two big-endian
  // bytes, hence fd0100.
  EXPECT_EQ(payloads[2].size(), 256u);  // written behind a 3-byte BigSize
  EXPECT_EQ(bh2u(ByteSpan(entries[2]).first(3)), "fd0100");

  const OnionPacket packet =
      detail::new_onion_packet_from_entries(pubkeys, hex_of(v["generate"]["session_key"]), entries,
                                            hex_of(v["generate"]["associated_data"]));
  EXPECT_EQ(bh2u(packet.to_bytes()), v["onion"].get<std::string>());

  // Each hop finds its entry as written and the packet for the next.
  OnionPacket current = packet;
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // The decrypted stream starts with this hop's entry and goes on with the area for the next
    // hop, so it has to reach at least the entry size plus 1300 bytes.
    const auto layer = detail::peel_onion_layer(current, kAssocData, hex_of(v["decode"][i]));
    const std::size_t size = entries[i].size();
    // Leaves out the last 32 bytes of the entry: that slot was zero when the entry was handed in
    // and now holds the HMAC for the next hop, checked separately below.
    ASSERT_EQ(bh2u(ByteSpan(layer.stream).first(size - 32)), bh2u(ByteSpan(entries[i]).first(size - 32)));
    const ByteSpan hmac = ByteSpan(layer.stream).subspan(size - 32, 32);
    EXPECT_EQ(std::all_of(hmac.begin(), hmac.end(), [](std::uint8_t b) { return b == 0; }), i == 4);
    // Does by hand what process_onion_packet does when it makes next_packet: the blinded key, the
    // 1300 bytes after this entry, and the HMAC found inside the entry. Starting at any other
    // offset would break the HMAC check at the next hop.
    current = OnionPacket(layer.next_public_key, ByteSpan(layer.stream).subspan(size, HOPS_DATA_SIZE), hmac);
  }

  // The legacy first hop peels through the entry type too; the "tlv" and
  // "raw" payloads of the vector are not valid hop-payload streams, so the
  // codec refuses them.
  const ProcessedOnionPacket first = process_onion_packet(packet, kAssocData, hex_of(v["decode"][0]));
  EXPECT_FALSE(first.hop_data.is_tlv_payload);
  EXPECT_EQ(LegacyHopDataPayload::from_tlv_dict(first.hop_data.payload).to_bytes(),
            cat(payloads[0], repeat(0, 12)));
  // The second payload has two records of type 1. Types must strictly increase, so a repeated type
  // is refused with the same error as a falling one.
  EXPECT_EQ(failure([&] { process_onion_packet(first.next_packet, kAssocData, hex_of(v["decode"][1])); }),
            "MsgInvalidFieldOrder: TLV records must be monotonically increasing by type. cur: 1. prev: 1");
}

// The "Returning Errors" trace: node 4 fails the payment, each hop back
// wraps the error in its own layer, the payer finds node 4 and its code.
struct ErrorTraceStep {
  // Zero-based position on the route, used as index into the secrets, the packets and the hops of
  // the vector file.
  std::size_t node;
  const char* shared_secret;
  const char* ammag_key;
  const char* error_packet;  // after this node's layer
};
// Runs from the failing node 4 back to the payer's first hop. The order matters: the test carries
// one error buffer through the rows, and each error_packet is the result of all the layers up to
// that row.
const ErrorTraceStep kErrorTrace[] = {
    {4, "b5756b9b542727dbafc6765a49488b023a725d631af688fc031217e90770c328",
     "2f36bb8822e1f0d04c27b7d8bb7d7dd586e032a3218b8d414afbba6f169a4d68",
         "a5e6bd0c74cb347f10cce367f949098f2457d14c046fd8a22cb96efb30b0fdcda8cb9168b50f2fd45edd73c1b0c8b330"
         "02df376801ff58aaa94000bf8a86f92620f343baef38a580102395ae3abf9128d1047a0736ff9b83d456740ebbb4aeb3"
         "aa9737f18fb4afb4aa074fb26c4d702f42968888550a3bded8c05247e045b866baef0499f079fdaeef6538f31d44deaf"
         "ffdfd3afa2fb4ca9082b8f1c465371a9894dd8c243fb4847e004f5256b3e90e2edde4c9fb3082ddfe4d1e734cacd96ef"
         "0706bf63c9984e22dc98851bcccd1c3494351feb458c9c6af41c0044bea3c47552b1d992ae542b17a2d0bba1a096c78d"
         "169034ecb55b6e3a7263c26017f033031228833c1daefc0dedb8cf7c3e37c9c37ebfe42f3225c326e8bcfd338804c145"
         "b16e34e4"},
    {3, "21e13c2d7cfe7e18836df50872466117a295783ab8aab0e7ecc8c725503ad02d",
     "cd9ac0e09064f039fa43a31dea05f5fe5f6443d40a98be4071af4a9d704be5ad",
         "c49a1ce81680f78f5f2000cda36268de34a3f0a0662f55b4e837c83a8773c22aa081bab1616a0011585323930fa5b9fa"
         "e0c85770a2279ff59ec427ad1bbff9001c0cd1497004bd2a0f68b50704cf6d6a4bf3c8b6a0833399a24b3456961ba007"
         "36785112594f65b6b2d44d9f5ea4e49b5e1ec2af978cbe31c67114440ac51a62081df0ed46d4a3df295da0b0fe25c011"
         "5019f03f15ec86fabb4c852f83449e812f141a9395b3f70b766ebbd4ec2fae2b6955bd8f32684c15abfe8fd3a6261e52"
         "650e8807a92158d9f1463261a925e4bfba44bd20b166d532f0017185c3a6ac7957adefe45559e3072c8dc35abeba835a"
         "8cb01a71a15c736911126f27d46a36168ca5ef7dccd4e2886212602b181463e0dd30185c96348f9743a02aca8ec27c0b"
         "90dca270"},
    {2, "3a6b412548762f0dbccce5c7ae7bb8147d1caf9b5471c34120b30bc9c04891cc",
     "1bf08df8628d452141d56adfd1b25c1530d7921c23cecfc749ac03a9b694b0d3",
         "a5d3e8634cfe78b2307d87c6d90be6fe7855b4f2cc9b1dfb19e92e4b79103f61ff9ac25f412ddfb7466e74f81b3e5455"
         "63cdd8f5524dae873de61d7bdfccd496af2584930d2b566b4f8d3881f8c043df92224f38cf094cfc09d9265598953152"
         "4593ec6d6caec1863bdfaa79229b5020acc034cd6deeea1021c50586947b9b8e6faa83b81fbfa6133c0af5d6b07c017f"
         "7158fa94f0d206baf12dda6b68f785b773b360fd0497e16cc402d779c8d48d0fa6315536ef0660f3f4e1865f5b38ea49"
         "c7da4fd959de4e83ff3ab686f059a45c65ba2af4a6a79166aa0f496bf04d06987b6d2ea205bdb0d347718b9aeff5b61d"
         "fff344993a275b79717cd815b6ad4c0beb568c4ac9c36ff1c315ec1119a1993c4b61e6eaa0375e0aaf738ac691abd326"
         "3bf937e3"},
    {1, "a6519e98832a0b179f62123b3567c106db99ee37bef036e783263602f3488fae",
     "59ee5867c5c151daa31e36ee42530f429c433836286e63744f2020b980302564",
         "aac3200c4968f56b21f53e5e374e3a2383ad2b1b6501bbcc45abc31e59b26881b7dfadbb56ec8dae8857add94e6702fb"
         "4c3a4de22e2e669e1ed926b04447fc73034bb730f4932acd62727b75348a648a1128744657ca6a4e713b9b646c3ca66c"
         "ac02cdab44dd3439890ef3aaf61708714f7375349b8da541b2548d452d84de7084bb95b3ac2345201d624d31f4d52078"
         "aa0fa05a88b4e20202bd2b86ac5b52919ea305a8949de95e935eed0319cf3cf19ebea61d76ba92532497fcdc9411d06b"
         "cd4275094d0a4a3c5d3a945e43305a5a9256e333e1f64dbca5fcd4e03a39b9012d197506e06f29339dfee3331995b216"
         "15337ae060233d39befea925cc262873e0530408e6990f1cbd233a150ef7b004ff6166c70c68d9f8c853c1abca640b86"
         "60db2921"},
    {0, "53ee7fd1fc28d31adeff45cbf4a06724f28d5ba8f7a487ecdb0efc907992daa3",
     "3761ba4d3e726d8abb16cba5950ee976b84937b61b7ad09e741724d7dee12eb5",
         "9c5add3963fc7f6ed7f148623c84134b5647e1306419dbe2174e523fa9e2fbed3a06a19f899145610741c83ad40b7712"
         "aefaddec8c6baf7325d92ea4ca4d1df8bce517f7e54554608bf2bd8071a4f52a7a2f7ffbb1413edad81eeea5785aa9d9"
         "90f2865dc23b4bc3c301a94eec4eabebca66be5cf638f693ec256aec514620cc28ee4a94bd9565bc4d4962b9d3641d42"
         "78fb319ed2b84de5b665f307a2db0f7fbb757366067d88c50f7e829138fde4f78d39b5b5802f1b92a8a820865af5cc79"
         "f9f30bc3f461c66af95d13e5e1f0381c184572a91dee1c849048a647a1158cf884064deddbf1b0b88dfe2f791428d0ba"
         "0f6fb2f04e14081f69165ae66d9297c118f0907705c9c4954a199bae0bb96fad763d690e7daa6cfda59ba7f2c8d11448"
         "b604d12d"},
};

TEST(LnOnionVectors, ReturnedErrorTraceAndDecode) {
  const auto v = load_vector("onion-error-test.json");
  const auto& hops = v["generate"]["hops"];
  const std::vector<OnionPacket> packets = v0_packets_along_route();
  const std::vector<Bytes> pubkeys = node_pubkeys(5);
  const std::vector<Bytes> secrets = get_shared_secrets_along_route(pubkeys, kSessionKey);

  const OnionRoutingFailureMessage reason = OnionRoutingFailureMessage::from_bytes(
      hex_of(v["generate"]["failure_message"]));
  // The message is two bytes of code followed by optional data. This one is just 2002, so the data
  // has to be empty and not missing or padded.
  EXPECT_EQ(reason.code(), OnionFailureCode::TEMPORARY_NODE_FAILURE);
  EXPECT_TRUE(reason.data().empty());

  // The failing node's plaintext: HMAC ("um") and the padded failure.
  EXPECT_EQ(bh2u(get_bolt04_onion_key("um", secrets[4])), hops[4]["um_key"].get<std::string>());
  // Already carries node 4's own layer. The size is 292 whatever the failure: 32 bytes of HMAC, 2
  // of failure length, 256 shared by failure and pad, and 2 of pad length. A 2-byte failure thus
  // gets 254 bytes of pad.
  Bytes error = construct_onion_error(reason, packets[4], node_privkey(4));
  ASSERT_EQ(error.size(), 292u);
  // The layer is a plain XOR with the ammag stream, so applying the same stream again removes it.
  // The stream must be as long as the packet.
  const Bytes plain = xor_bytes(error, generate_cipher_stream(get_bolt04_onion_key("ammag", secrets[4]), 292));
  EXPECT_EQ(bh2u(ByteSpan(plain).subspan(32)), hops[4]["payload"].get<std::string>());
  EXPECT_EQ(bh2u(ByteSpan(plain).first(32)), "4c2fc8bc08510334b6833ad9c3e79cd1b52ae59dfe5c2a4b23ead50f09f7ee0b");

  for (const ErrorTraceStep& step : kErrorTrace) {
    SCOPED_TRACE(step.node);
    EXPECT_EQ(bh2u(secrets[step.node]), step.shared_secret);
    EXPECT_EQ(bh2u(secrets[step.node]), hops[step.node]["hop_shared_secret"].get<std::string>());
    EXPECT_EQ(bh2u(get_bolt04_onion_key("ammag", secrets[step.node])), step.ammag_key);
    EXPECT_EQ(bh2u(get_bolt04_onion_key("ammag", secrets[step.node])),
              hops[step.node]["ammag_key"].get<std::string>());
    // Node 4 is skipped because construct_onion_error has added its layer; a second XOR with the
    // same stream would cancel it and expose the plaintext.
    if (step.node != 4) error = obfuscate_onion_error(error, packets[step.node], node_privkey(step.node));
    EXPECT_EQ(bh2u(error), step.error_packet);
  }
  EXPECT_EQ(bh2u(error), v["errorpacket"].get<std::string>());

  // The payer has no packets, just the route keys and the session key. It derives the shared
  // secrets again, and the layer at which the um HMAC matches names the failing hop.
  const auto [message, index] = decode_onion_error(error, pubkeys, kSessionKey);
  EXPECT_EQ(index, 4u);
  EXPECT_EQ(message.code_value(), 0x2002);
  EXPECT_EQ(message.code_name(), "TEMPORARY_NODE_FAILURE");
  EXPECT_EQ(message, reason);
}

// ---------------------------------------------------------------------------
// Building and peeling

TEST(LnOnionBuild, OneHopHasNoFillerAndItsEntryLeadsTheArea) {
  const std::vector<Bytes> path{node_pubkey(0)};
  OnionHopsDataSingle hop;
  hop.is_tlv_payload = true;
  hop.payload = {{"amt_to_forward", {{"amt_to_forward", 15000}}},
                 {"outgoing_cltv_value", {{"outgoing_cltv_value", 600}}}};
  const Bytes entry = hop.to_bytes();
  // Reads as length 8, then type 2 with 2 bytes 3a98 (15000), then type 4 with 2 bytes 0258 (600),
  // then the empty HMAC slot of 32 bytes. Integers are written without leading zero bytes.
  EXPECT_EQ(bh2u(entry), "08" "02023a98" "04020258" + std::string(64, '0'));

  const Bytes session_key = repeat(0x07, 32);
  const OnionPacket packet = new_onion_packet(path, session_key, {hop}, kAssocData);
  // Derived with this test's own session key, not kSessionKey; the rho key that decrypts the area
  // depends on it.
  const Bytes secret = get_shared_secrets_along_route(path, session_key)[0];
  // Decrypted, the area is the entry followed by the session key's "pad"
  // stream: no filler has overwritten its tail.
  const Bytes area = xor_bytes(packet.hops_data(), generate_cipher_stream(get_bolt04_onion_key("rho", secret), 1300));
  const Bytes pad = generate_cipher_stream(get_bolt04_onion_key("pad", session_key), 1300);
  EXPECT_EQ(bh2u(ByteSpan(area).first(entry.size())), bh2u(entry));
  // The entry is pushed in at the front and shifts the padding right. With an entry of 1 + 8 + 32
  // = 41 bytes, the first 1259 bytes of the pad stream remain and its last 41 fall off the end.
  EXPECT_EQ(bh2u(ByteSpan(area).subspan(entry.size())), bh2u(ByteSpan(pad).first(1300 - entry.size())));

  const ProcessedOnionPacket p = process_onion_packet(packet, kAssocData, node_privkey(0));
  EXPECT_TRUE(p.are_we_final);
  EXPECT_TRUE(p.hop_data.is_tlv_payload);
  EXPECT_EQ(p.hop_data.payload, hop.payload);
}

TEST(LnOnionBuild, EntriesMustFitTheArea) {
  // 20 legacy entries fill the 1300 bytes exactly and peel to the end;
  // a 21st, or TLV entries of the same total, do not fit and are refused.
  const Bytes payload = cat(H("0000000000000001" "0000000000002710" "00000190"), repeat(0, 12));
  // Each legacy entry takes 1 + 32 + 32 = 65 bytes, and 20 x 65 = 1300 leaves no byte of padding.
  // This is the case where an error of one byte in the filler or in the shifting would show.
  std::vector<OnionHopsDataSingle> hops(20, legacy_hop(payload));
  const std::vector<Bytes> keys = node_pubkeys(20);
  OnionPacket packet = new_onion_packet(keys, kSessionKey, hops, kAssocData);
  for (std::size_t i = 0; i < 20; ++i) {
    const ProcessedOnionPacket p = process_onion_packet(packet, kAssocData, node_privkey(i % 5));
    // ASSERT rather than EXPECT, since a wrong layer would make the remaining hops fail as well
    // and bury the first cause.
    ASSERT_EQ(p.are_we_final, i == 19) << i;
    ASSERT_EQ(p.hop_data.payload, hops[i].payload) << i;
    packet = p.next_packet;
  }

  // 21 x 65 = 1365. The total is compared with the area before anything is built, so no entry is
  // cut off silently.
  hops.push_back(legacy_hop(payload));
  EXPECT_EQ(failure([&] { new_onion_packet(node_pubkeys(21), kSessionKey, hops, kAssocData); }),
            "ValueError: hop entries take 1365 bytes; the onion holds 1300");
  // Raw entries of 635 + 665 bytes fit; one byte more does not.
  const std::vector<Bytes> fits{raw_entry("raw", repeat(0x11, 600)), raw_entry("raw", repeat(0x22, 630))};
  EXPECT_EQ(failure([&] { detail::new_onion_packet_from_entries(node_pubkeys(2), kSessionKey, fits, kAssocData); }),
            "");
  const std::vector<Bytes> too_big{raw_entry("raw", repeat(0x11, 600)), raw_entry("raw", repeat(0x22, 631))};
  EXPECT_EQ(failure([&] { detail::new_onion_packet_from_entries(node_pubkeys(2), kSessionKey, too_big, kAssocData); }),
            "ValueError: hop entries take 1301 bytes; the onion holds 1300");
  // Keys and entries are matched by position, so differing counts are refused instead of using the
  // shorter list.
  EXPECT_EQ(failure([&] { new_onion_packet(node_pubkeys(2), kSessionKey, {hops[0]}, kAssocData); }),
            "ValueError: onion with 2 node keys and 1 hop entries");
  EXPECT_EQ(failure([&] { new_onion_packet({}, kSessionKey, {}, kAssocData); }),
            "ValueError: an onion needs at least one hop");
  EXPECT_EQ(failure([&] { new_onion_packet({kBadPoint}, kSessionKey, {hops[0]}, kAssocData); }),
            "ValueError: invalid node public key in payment path: " + bh2u(kBadPoint));
  // Zero is outside the range of private keys on the curve. The session key is checked like any
  // private key before it is multiplied with the node keys.
  EXPECT_EQ(failure([&] { new_onion_packet(node_pubkeys(1), repeat(0, 32), {hops[0]}, kAssocData); }),
            "ValueError: invalid session key");
}

// Entries whose bytes claim more than the area holds, or that break the
// entry and TLV rules, peeled from an onion whose HMAC is right.
struct HostileEntryCase {
  const char* name;
  Bytes entry_without_hmac;
  std::string error;  // expected "<kind>: <text>" prefix; "" for a clean peel
};

TEST(LnOnionPeel, EntriesAreReadInsideTheAreaOnly) {
  // Record 2 holds 5 in 3 bytes; record 3 has one type byte, the length fd04ea (1258) and its
  // data: 3 + 1 + 3 + 1258 = 1265. With a 3-byte length in front and 32 bytes of HMAC behind, the
  // entry is exactly 1300 bytes long.
  const Bytes fitting_stream = cat(H("020105" "03fd04ea"), repeat(0x33, 1258));  // 1265 bytes
  ASSERT_EQ(fitting_stream.size(), 1265u);
  // The lengths are chosen around the edge of the area. Length fd04f1 is 1265 and ends at 1300;
  // fd04f2 is 1266 and would need 1301. Length fd0500 needs 3 + 1280 + 32 = 1315. The largest
  // BigSize is 2^64 - 1, where adding the HMAC size before comparing would wrap around to a small
  // number.
  const HostileEntryCase cases[] = {
      {"length 1280 past the area", cat(H("fd0500"), repeat(0x33, 40)), "UnexpectedEndOfStream: unexpected EOF"},
      {"entry of exactly 1300 bytes", cat(H("fd04f1"), fitting_stream), ""},
      {"HMAC one byte past the area", cat(H("fd04f2"), fitting_stream), "UnexpectedEndOfStream: unexpected EOF"},
      {"largest BigSize", cat(H("ffffffffffffffffff"), repeat(0x33, 8)), "UnexpectedEndOfStream: unexpected EOF"},
      {"reserved length byte", cat(H("01"), repeat(0x33, 8)), "MalformedMsg: unsupported hop payload: length==1"},
      {"BigSize not minimal", cat(H("fd0010"), repeat(0x33, 16)), "FieldEncodingNotMinimal: "},
      {"truncated integer with a zero byte", H("04" "02020000"), "FieldEncodingNotMinimal: "},
      {"unknown even record", H("03" "0a0100"), "UnknownMandatoryTLVRecordType: tlv_payload/10"},
      {"records out of order", H("06" "040101" "020101"), "MsgInvalidFieldOrder: "},
      {"record longer than the payload", H("03" "020500"), "UnexpectedEndOfStream: "},
  };
  for (const HostileEntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes entry = cat(c.entry_without_hmac, repeat(0, 32));
    // The builder takes the bytes as they are and computes a correct HMAC over them, so the
    // refusal has to come from reading the entry and not from the HMAC check.
    const OnionPacket packet = detail::new_onion_packet_from_entries(node_pubkeys(1), kSessionKey, {entry}, kAssocData);
    const std::string error = failure([&] { process_onion_packet(packet, kAssocData, node_privkey(0)); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      // Compares just the beginning, since some rows give the kind alone; a full text in the table
      // still has to match up to its end.
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    }
  }
  // The entry of exactly 1300 bytes: final, the next area is all padding.
  const Bytes entry = cat(cat(H("fd04f1"), fitting_stream), repeat(0, 32));
  const OnionPacket packet = detail::new_onion_packet_from_entries(node_pubkeys(1), kSessionKey, {entry}, kAssocData);
  const ProcessedOnionPacket p = process_onion_packet(packet, kAssocData, node_privkey(0));
  EXPECT_TRUE(p.are_we_final);
  // Record 3 is unknown, and its type is odd, so it is skipped and does not show up in the
  // payload. An unknown even type, such as 10 in the table above, refuses the whole entry.
  EXPECT_EQ(p.hop_data.payload, json({{"amt_to_forward", {{"amt_to_forward", 5}}}}));
}

TEST(LnOnionPeel, PacketRefusals) {
  // A full packet is 1 byte of version, 33 of public key, 1300 of hop data and 32 of HMAC: 1366
  // bytes. The length cases below sit one byte to either side of that.
  const Bytes good = v0_packets_along_route()[0].to_bytes();
  Bytes v1 = good;
  v1[0] = 1;
  Bytes v255 = good;
  v255[0] = 255;
  struct ParseCase {
    Bytes bytes;
    std::string error;
  };
  const ParseCase parse_cases[] = {
      {Bytes(), "ValueError: unexpected length 0"},
      {Bytes(good.begin(), good.end() - 1), "ValueError: unexpected length 1365"},
      {cat(good, H("00")), "ValueError: unexpected length 1367"},
      {v1, "UnsupportedOnionPacketVersion: version 1 is not supported"},
      {v255, "UnsupportedOnionPacketVersion: version 255 is not supported"},
  };
  for (const ParseCase& c : parse_cases) EXPECT_EQ(failure([&] { OnionPacket::from_bytes(c.bytes); }), c.error);

  // A key off the curve parses (the peer answers with the packet's hash)
  // but is refused when the packet is peeled or an error is built for it.
  Bytes bad_key = good;
  // The key starts right after the version byte and keeps its length of 33, so nothing else in the
  // packet moves.
  std::copy(kBadPoint.begin(), kBadPoint.end(), bad_key.begin() + 1);
  const OnionPacket off_curve = OnionPacket::from_bytes(bad_key);
  EXPECT_FALSE(off_curve.has_valid_public_key());
  EXPECT_EQ(off_curve.to_bytes(), bad_key);
  EXPECT_EQ(failure([&] { process_onion_packet(off_curve, kAssocData, node_privkey(0)); }),
            "InvalidOnionPubkey: invalid onion public key: " + bh2u(kBadPoint));
  EXPECT_EQ(failure([&] {
              construct_onion_error(OnionRoutingFailureMessage(OnionFailureCode::TEMPORARY_NODE_FAILURE, {}),
                                    off_curve, node_privkey(0));
            }),
            "InvalidOnionPubkey: invalid onion public key: " + bh2u(kBadPoint));

  // Anything that changes what the HMAC covers.
  Bytes flipped = good;
  // Offset 34 skips version and key, so this flips one bit of byte 700 in the hop data. That is
  // enough to fail the HMAC, which is checked before any decrypted byte is used.
  flipped[34 + 700] ^= 0x01;
  const OnionPacket packet = OnionPacket::from_bytes(good);
  EXPECT_EQ(failure([&] { process_onion_packet(OnionPacket::from_bytes(flipped), kAssocData, node_privkey(0)); }),
            "InvalidOnionMac: invalid onion HMAC");
  // The associated data is covered by the HMAC but is not part of the packet, so an onion is bound
  // to the value it was made with and cannot be peeled under another.
  EXPECT_EQ(failure([&] { process_onion_packet(packet, repeat(0x43, 32), node_privkey(0)); }),
            "InvalidOnionMac: invalid onion HMAC");
  // A wrong private key is not recognised as such: it leads to another shared secret and another
  // mu key, so it looks the same as altered bytes.
  EXPECT_EQ(failure([&] { process_onion_packet(packet, kAssocData, node_privkey(1)); }),
            "InvalidOnionMac: invalid onion HMAC");
  EXPECT_EQ(failure([&] { process_onion_packet(packet, kAssocData, repeat(0, 32)); }),
            "ValueError: invalid node private key");
  EXPECT_EQ(failure([&] { OnionPacket(repeat(2, 32), repeat(0, 1300), repeat(0, 32)); }),
            "ValueError: onion public key must be 33 bytes, not 32");
}

// ---------------------------------------------------------------------------
// Error onions

TEST(LnOnionErrors, FailureOfExactly256BytesHasNoPad) {
  const std::vector<OnionPacket> packets = v0_packets_along_route();
  const std::vector<Bytes> pubkeys = node_pubkeys(5);
  // Two bytes of code and 254 of data give 256, the most that failure and pad share; one more byte
  // of data is refused at the end of this test.
  const OnionRoutingFailureMessage longest(OnionFailureCode::TEMPORARY_CHANNEL_FAILURE, repeat(0x5a, 254));
  ASSERT_EQ(longest.to_bytes().size(), 256u);

  Bytes error = construct_onion_error(longest, packets[2], node_privkey(2));
  ASSERT_EQ(error.size(), 292u);
  const Bytes secret = get_shared_secrets_along_route(pubkeys, kSessionKey)[2];
  const Bytes plain = xor_bytes(error, generate_cipher_stream(get_bolt04_onion_key("ammag", secret), 292));
  // 0100 is the length 256, and 1007 is the failure code that starts the message.
  EXPECT_EQ(bh2u(ByteSpan(plain).subspan(32, 4)), "0100" "1007");
  EXPECT_EQ(bh2u(ByteSpan(plain).subspan(32 + 2 + 256)), "0000");  // pad length 0, no pad

  // The decrement in the condition makes the body run for hop 1 and then hop 0, and ends cleanly
  // with an unsigned counter. Node 2 is left out because its layer is already on.
  for (std::size_t hop = 2; hop-- > 0;) error = obfuscate_onion_error(error, packets[hop], node_privkey(hop));
  const auto [message, index] = decode_onion_error(error, pubkeys, kSessionKey);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(message, longest);

  const OnionRoutingFailureMessage too_long(OnionFailureCode::TEMPORARY_CHANNEL_FAILURE, repeat(0x5a, 255));
  EXPECT_EQ(failure([&] { construct_onion_error(too_long, packets[2], node_privkey(2)); }),
            "ValueError: failure message too long: 257 bytes > 256");
}

// An error onion that hop `hop` of the BOLT 4 route authenticates, with any
// body after the HMAC, wrapped by the hops before it.
Bytes forged_error(const Bytes& body, std::size_t hop) {
  const std::vector<Bytes> secrets = get_shared_secrets_along_route(node_pubkeys(5), kSessionKey);
  // The HMAC is right for any body, so decoding gets past authentication and the checks on the
  // length field are what the tests reach.
  Bytes packet = cat(hmac_oneshot(get_bolt04_onion_key("um", secrets[hop]), body, "sha256"), body);
  // Runs from hop down to 0 and includes the hop's own layer, since no call to
  // construct_onion_error has put it on.
  for (std::size_t i = hop + 1; i-- > 0;)
    packet = xor_bytes(packet, generate_cipher_stream(get_bolt04_onion_key("ammag", secrets[i]), packet.size()));
  return packet;
}

TEST(LnOnionErrors, FailureLengthIsCheckedAgainstTheBytesPresent) {
  struct Case {
    const char* name;
    Bytes body;
    std::string error;  // "" when it decodes
  };
  // The first two bytes of a body give the failure length, checked against what follows and not
  // against the usual 256, so short errors without a pad still decode. For 0003 2002 the field
  // claims 3 and 2 bytes follow. A length below 2 leaves no room for the code.
  const Case cases[] = {
      {"short but consistent", H("0002" "2002"), ""},
      {"unknown code, data to the end", H("0004" "5000abcd"), ""},
      {"one byte more than present", H("0003" "2002"), "FailedToDecodeOnionError: failure length 3 exceeds the 2 bytes present"},
      {"largest length", cat(H("ffff"), repeat(0, 258)),
       "FailedToDecodeOnionError: failure length 65535 exceeds the 258 bytes present"},
      {"no room for a code", H("0001" "20"), "FailedToDecodeOnionError: failure message too short: 1 bytes"},
      {"zero length", cat(H("0000"), repeat(0, 256)), "FailedToDecodeOnionError: failure message too short: 0 bytes"},
      {"no length at all", H("00"), "FailedToDecodeOnionError: error onion without failure length"},
      {"HMAC alone", Bytes(), "FailedToDecodeOnionError: error onion without failure length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hop 0 has a single layer, while hop 3 has three more around its own, so the same body is
    // also read after several layers are removed.
    for (std::size_t hop : {0u, 3u}) {
      const Bytes packet = forged_error(c.body, hop);
      // A value no hop can have, so an index that was not assigned cannot pass for hop 0.
      std::size_t index = 99;
      const std::string error = failure([&] { index = decode_onion_error(packet, node_pubkeys(5), kSessionKey).second; });
      EXPECT_EQ(error, c.error);
      if (c.error.empty()) {
        EXPECT_EQ(index, hop);
      }
    }
  }
  const auto [message, index] = decode_onion_error(forged_error(H("0004" "5000abcd"), 1), node_pubkeys(5), kSessionKey);
  EXPECT_EQ(message.code_value(), 0x5000);
  EXPECT_FALSE(message.is_known_code());
  EXPECT_EQ(message.data(), H("abcd"));
  EXPECT_EQ(index, 1u);

  // No hop authenticates it: random bytes, a packet for another route.
  EXPECT_EQ(failure([&] { decode_onion_error(repeat(0x99, 292), node_pubkeys(5), kSessionKey); }),
            "FailedToDecodeOnionError: no hop of the route authenticates the error onion");
  // Hop 4 made the error, but the route given here ends at hop 3, so no um key of that route
  // matches. The session key alone is not enough to decode.
  EXPECT_EQ(failure([&] { decode_onion_error(forged_error(H("00022002"), 4), node_pubkeys(4), kSessionKey); }),
            "FailedToDecodeOnionError: no hop of the route authenticates the error onion");
  // 31 bytes cannot hold the HMAC. With 32 bytes the HMAC fits and the complaint is about the
  // missing length field, as in the last row of the table above.
  EXPECT_EQ(failure([&] { decode_onion_error(repeat(0x99, 31), node_pubkeys(5), kSessionKey); }),
            "FailedToDecodeOnionError: error onion too short: 31 bytes");
  EXPECT_EQ(failure([&] { decode_onion_error(Bytes(), node_pubkeys(5), kSessionKey); }),
            "FailedToDecodeOnionError: error onion too short: 0 bytes");
}

// ---------------------------------------------------------------------------
// Hop entries

TEST(LnOnionHops, LegacyPayloadForms) {
  // The 32 bytes are 8 of channel id, 8 of amount (f4240 is 1000000), 4 of expiry (7a120 is
  // 500000) and 12 of zero padding, integers big-endian and at full width.
  const Bytes bytes = cat(H("0102030405060708" "00000000000f4240" "0007a120"), repeat(0, 12));
  const LegacyHopDataPayload p = LegacyHopDataPayload::from_bytes(bytes);
  EXPECT_EQ(bh2u(p.short_channel_id), "0102030405060708");
  EXPECT_EQ(p.amt_to_forward, 1000000u);
  EXPECT_EQ(p.outgoing_cltv_value, 500000u);
  EXPECT_EQ(p.to_bytes(), bytes);
  const json d = p.to_tlv_dict();
  EXPECT_EQ(d, json({{"amt_to_forward", {{"amt_to_forward", 1000000}}},
                     {"outgoing_cltv_value", {{"outgoing_cltv_value", 500000}}},
                     {"short_channel_id", {{"short_channel_id", json_bytes(H("0102030405060708"))}}}}));
  EXPECT_EQ(LegacyHopDataPayload::from_tlv_dict(d), p);

  // No short channel id: eight zero bytes.
  const LegacyHopDataPayload final_hop = LegacyHopDataPayload::from_tlv_dict(
      {{"amt_to_forward", {{"amt_to_forward", 7}}}, {"outgoing_cltv_value", {{"outgoing_cltv_value", 9}}}});
  // The amount 7 and the expiry 9 keep their full widths of 8 and 4 bytes, unlike in a TLV entry,
  // and the 12 bytes of padding are written even though no field names them.
  EXPECT_EQ(bh2u(final_hop.to_bytes()), "0000000000000000" "0000000000000007" "00000009" + std::string(24, '0'));

  struct Refusal {
    json d;
    std::string error;
  };
  // The expiry has 4 bytes, so 4294967296, which is 2^32, is the first value that does not fit; it
  // is refused and not wrapped to 0. A number given as a string is refused too, with no
  // conversion.
  const Refusal refusals[] = {
      {{{"outgoing_cltv_value", {{"outgoing_cltv_value", 9}}}}, "ValueError: hop payload without amt_to_forward"},
      {{{"amt_to_forward", {{"amt_to_forward", 7}}}}, "ValueError: hop payload without outgoing_cltv_value"},
      {{{"amt_to_forward", {{"amt_to_forward", -7}}}, {"outgoing_cltv_value", {{"outgoing_cltv_value", 9}}}},
       "ValueError: amt_to_forward must not be negative: -7"},
      {{{"amt_to_forward", {{"amt_to_forward", 7}}}, {"outgoing_cltv_value", {{"outgoing_cltv_value", 4294967296}}}},
       "OverflowError: outgoing_cltv_value out of range: 4294967296"},
      {{{"amt_to_forward", {{"amt_to_forward", "7"}}}, {"outgoing_cltv_value", {{"outgoing_cltv_value", 9}}}},
       "ValueError: amt_to_forward must be an integer"},
      {{{"amt_to_forward", {{"amt_to_forward", 7}}},
        {"outgoing_cltv_value", {{"outgoing_cltv_value", 9}}},
        {"short_channel_id", {{"short_channel_id", json_bytes(H("0102"))}}}},
       "ValueError: short_channel_id must be 8 bytes"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(failure([&] { LegacyHopDataPayload::from_tlv_dict(r.d); }), r.error);
  EXPECT_EQ(failure([&] { LegacyHopDataPayload::from_bytes(repeat(0, 31)); }), "ValueError: unexpected length 31");
}

TEST(LnOnionHops, EntriesRoundTripAndShortInputsFail) {
  OnionHopsDataSingle tlv;
  tlv.is_tlv_payload = true;
  tlv.payload = {{"amt_to_forward", {{"amt_to_forward", 15000}}},
                 {"outgoing_cltv_value", {{"outgoing_cltv_value", 600}}},
                 {"payment_data", {{"payment_secret", json_bytes(repeat(0xee, 32))}, {"total_msat", 15000}}}};
  // A value other than zero, so the round trip shows that the HMAC is stored and not just skipped
  // over.
  tlv.hmac.fill(0xab);
  const Bytes bytes = tlv.to_bytes();
  // The length 2c is 44: 4 bytes for each integer record and 36 for payment_data. That record has
  // length 22, which is 34: the 32 bytes of secret and 3a98 for the total, whose length is implied
  // by the end of the record. The length does not count the HMAC.
  EXPECT_EQ(bh2u(bytes), "2c" "02023a98" "04020258" "0822" + bh2u(repeat(0xee, 32)) + "3a98" + bh2u(repeat(0xab, 32)));
  LNByteReader in(bytes);
  const OnionHopsDataSingle back = OnionHopsDataSingle::from_fd(in);
  // The reader must stand right after the HMAC, since in a packet the bytes behind it belong to
  // the next hop.
  EXPECT_TRUE(in.at_end());
  EXPECT_TRUE(back.is_tlv_payload);
  EXPECT_EQ(back.payload, tlv.payload);
  EXPECT_EQ(back.hmac, tlv.hmac);

  const OnionHopsDataSingle legacy = legacy_hop(cat(H("0102030405060708" "00000000000f4240" "0007a120"), repeat(0, 12)));
  EXPECT_EQ(legacy.to_bytes().size(), LEGACY_PER_HOP_FULL_SIZE);

  OnionHopsDataSingle empty;
  empty.is_tlv_payload = true;
  // Such an entry would start with the length 0, and that byte marks the legacy form, so it would
  // be read back as something else.
  EXPECT_EQ(failure([&] { empty.to_bytes(); }), "ValueError: a TLV hop payload needs at least one record");

  struct Short {
    Bytes bytes;
    std::string error;
  };
  // Each row breaks off at another point: before the length, in the legacy payload, in the HMAC
  // after it (8 of 32 bytes left), inside the BigSize, inside the TLV payload (3 of 5 bytes), and
  // one byte before the end of the HMAC.
  const Short shorts[] = {
      {Bytes(), "UnexpectedEndOfStream: unexpected EOF"},
      {cat(H("00"), repeat(0, 10)), "UnexpectedEndOfStream: unexpected length 10"},
      {cat(H("00"), repeat(0, 40)), "UnexpectedEndOfStream: unexpected EOF"},
      {H("fd01"), "UnexpectedEndOfStream: unexpected EOF"},
      {H("05020100"), "UnexpectedEndOfStream: unexpected EOF"},
      {cat(H("03020100"), repeat(0, 31)), "UnexpectedEndOfStream: unexpected EOF"},
  };
  for (const Short& s : shorts) {
    LNByteReader r(s.bytes);
    EXPECT_EQ(failure([&] { OnionHopsDataSingle::from_fd(r); }), s.error) << bh2u(s.bytes);
  }
}

// ---------------------------------------------------------------------------
// Hop entries for a payment

Bytes test_node(std::uint8_t i) { return ECPrivkey(repeat(i, 32)).get_public_key_bytes(true); }
ShortChannelID test_scid(int i) { return ShortChannelID::from_components(500000 + i, i, 0); }
// The edge is named by the node it leads to, and its fee and delta are what the node at its start
// asks for forwarding over it.
RouteEdge edge(std::uint8_t node, int scid, std::int64_t base, std::int64_t proportional, std::int64_t delta,
               bool varonion) {
  RouteEdge e{PathEdge{test_node(node), test_scid(scid)}, base, proportional, delta, LnFeatures()};
  if (varonion) e.node_features = LnFeatures::VAR_ONION_OPT;
  return e;
}

TEST(LnOnionRoute, HopsDataCarryAmountsExpiriesAndChannels) {
  // The edges lead from us to nodes 1, 2 and 3. Node 2 lacks the var-onion feature, so the route
  // mixes both entry forms.
  const LNPaymentRoute route{edge(1, 0, 0, 0, 0, true), edge(2, 1, 1000, 100, 40, false),
                             edge(3, 2, 500, 1, 144, true)};
  const Bytes secret = repeat(0xcd, 32);
  // Works from the last edge back to the first, because the amount a node must receive depends on
  // what it passes on. It returns the entries in route order, then the amount and expiry for our
  // own HTLC.
  const auto [hops, amount, cltv] = calc_hops_data_for_payment(route, 1000000, 600000, secret);
  ASSERT_EQ(hops.size(), 3u);
  // Node 3 (final, var-onion): the invoice's amount and expiry, the secret.
  EXPECT_TRUE(hops[2].is_tlv_payload);
  EXPECT_EQ(hops[2].payload, json({{"amt_to_forward", {{"amt_to_forward", 1000000}}},
                                   {"outgoing_cltv_value", {{"outgoing_cltv_value", 600000}}},
                                   {"payment_data", {{"payment_secret", json_bytes(secret)}, {"total_msat", 1000000}}}}));
  // Node 2 (legacy): forwards over edge 2; node 1 (TLV): over edge 1 with
  // edge 2's fee 500 + 1 and delta 144 added.
  EXPECT_FALSE(hops[1].is_tlv_payload);
  // A node is told the channel to use next, so its entry names the following edge. Amount and
  // expiry equal those of the final node, as they are what node 2 has to send and not what it
  // gets.
  EXPECT_EQ(hops[1].payload, json({{"amt_to_forward", {{"amt_to_forward", 1000000}}},
                                   {"outgoing_cltv_value", {{"outgoing_cltv_value", 600000}}},
                                   {"short_channel_id", {{"short_channel_id", json_bytes(test_scid(2).bytes())}}}}));
  EXPECT_TRUE(hops[0].is_tlv_payload);
  EXPECT_EQ(hops[0].payload, json({{"amt_to_forward", {{"amt_to_forward", 1000501}}},
                                   {"outgoing_cltv_value", {{"outgoing_cltv_value", 600144}}},
                                   {"short_channel_id", {{"short_channel_id", json_bytes(test_scid(1).bytes())}}}}));
  // Our own HTLC adds edge 1's fee 1000 + 100 and delta 40; our channel is free.
  EXPECT_EQ(amount, 1001601);
  EXPECT_EQ(cltv, 600184);

  // The entries make an onion that each node peels to its own entry.
  const std::vector<Bytes> keys{test_node(1), test_node(2), test_node(3)};
  OnionPacket packet = new_onion_packet(keys, kSessionKey, hops, kAssocData);
  for (std::uint8_t i = 0; i < 3; ++i) {
    // Node i + 1 holds the key of 32 bytes i + 1, matching test_node above.
    const ProcessedOnionPacket p = process_onion_packet(packet, kAssocData, repeat(i + 1, 32));
    EXPECT_EQ(p.hop_data.payload, hops[i].payload) << int(i);
    EXPECT_EQ(p.are_we_final, i == 2);
    packet = p.next_packet;
  }

  // Without a secret the final entry has no payment data; a legacy final
  // node gets the zero channel id.
  const auto [plain, a2, c2] = calc_hops_data_for_payment({edge(9, 9, 0, 0, 0, false)}, 5000, 144);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_FALSE(plain[0].is_tlv_payload);
  // The first 42 hex digits are 21 bytes: the marker, the channel id, 1388 (5000) in 8 bytes and
  // 90 (144) in 4.
  EXPECT_EQ(bh2u(plain[0].to_bytes()).substr(0, 42), "00" "0000000000000000" "0000000000001388" "00000090");
  EXPECT_EQ(a2, 5000);
  EXPECT_EQ(c2, 144);
}

TEST(LnOnionRoute, TwentyEdgesAtMost) {
  for (std::size_t n : {1u, 19u, 20u}) {
    LNPaymentRoute route;
    for (std::size_t i = 0; i < n; ++i) route.push_back(edge(static_cast<std::uint8_t>(i + 1), int(i), 1000, 1, 10, i % 2 == 0));
    const auto [hops, amount, cltv] = calc_hops_data_for_payment(route, 100000, 100);
    EXPECT_EQ(hops.size(), n);
    // The delta of the first edge is not counted, since the channel is ours: 20 edges give 100 +
    // 19 x 10 = 290, and a single edge leaves the expiry at 100.
    EXPECT_EQ(cltv, 100 + 10 * static_cast<std::int64_t>(n - 1));
    std::vector<Bytes> keys;
    for (const RouteEdge& e : route) keys.push_back(e.node_id);
    // The longest allowed route must also fit the 1300 bytes, here with legacy and TLV entries
    // taking turns.
    EXPECT_EQ(failure([&] { new_onion_packet(keys, kSessionKey, hops, kAssocData); }), "") << n;
  }
  LNPaymentRoute route21;
  for (int i = 0; i < 21; ++i) route21.push_back(edge(static_cast<std::uint8_t>(i + 1), i, 0, 0, 0, true));
  EXPECT_EQ(failure([&] { calc_hops_data_for_payment(route21, 100000, 100); }), "PaymentFailure: too long route (21 edges)");
  EXPECT_THROW(calc_hops_data_for_payment(route21, 100000, 100), UserFacingException);  // shown by its text
  EXPECT_EQ(failure([&] { calc_hops_data_for_payment({}, 1, 1); }), "ValueError: empty route");
  // Both the route and the secret are wrong; the expected text shows that the route length is
  // checked first.
  EXPECT_EQ(failure([&] { calc_hops_data_for_payment(route21, 1, 1, repeat(0, 31)); }),
            "PaymentFailure: too long route (21 edges)");
  EXPECT_EQ(failure([&] { calc_hops_data_for_payment({edge(1, 0, 0, 0, 0, true)}, 1, 1, repeat(0, 31)); }),
            "ValueError: payment secret must be 32 bytes, not 31");
}

TEST(LnOnionRoute, FeesBeyondSixtyFourBitsMakeTheRouteUnpayable) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const LNPaymentRoute route{edge(1, 0, 0, 0, 0, true), edge(2, 1, 0, 4294967295, 0, true)};
  // 2^62 x 4294967295 / 1000000 is about 2 x 10^22, while 64 signed bits end near 9.2 x 10^18. The
  // error names the edge that asks for the fee.
  EXPECT_EQ(failure([&] { calc_hops_data_for_payment(route, std::int64_t(1) << 62, 100); }),
            "PaymentFailure: fees of route edge " + test_scid(1).to_string() + " do not fit 64 bits");
  // A fee that fits, but not with the amount it is added to.
  const LNPaymentRoute route2{edge(1, 0, 0, 0, 0, true), edge(2, 1, max - 10, 0, 0, true)};
  // The fee is max - 10. Adding 11 would pass the limit by one, so the sum has to be checked as
  // well as the fee; adding 10 lands exactly on max and is accepted below.
  EXPECT_EQ(failure([&] { calc_hops_data_for_payment(route2, 11, 100); }),
            "PaymentFailure: fees of route edge " + test_scid(1).to_string() + " do not fit 64 bits");
  EXPECT_EQ(failure([&] { calc_hops_data_for_payment(route2, 10, 100); }), "");
}

// ---------------------------------------------------------------------------
// Fees and routes

TEST(LnRouterFees, ProportionalFeeInOneHundredTwentyEightBits) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t amount, base, proportional;
    std::optional<std::int64_t> fee;
  };
  // The fee is base + amount x proportional / 1000000, rounded down, with the product formed in
  // more than 64 bits. For example, 100000000 x 1500 / 1000000 + 1000 = 151000. With amount max
  // and rate 1000000 the fee is max itself, and one more unit of base gives no value.
  const Case cases[] = {
      {1000000, 1000, 1, 1001},
      {999999, 0, 1, 0},  // integer division
      {100000000, 1000, 1500, 151000},
      // amount x proportional is about 2^65; the fee itself fits.
      {10000000000000, 0, 4294967295, 42949672950000000},
      {10000000000000, 7, 4294967295, 42949672950000007},
      {max, 0, 1000000, max},
      {max, 1, 1000000, std::nullopt},
      {std::int64_t(1) << 62, 0, 4294967295, std::nullopt},
      {0, max, 4294967295, max},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fee_for_edge_msat(c.amount, c.base, c.proportional), c.fee) << c.amount << " " << c.proportional;
  // Negative input is a mistake of the caller and raises an error, unlike a fee that is too large,
  // which comes back as nullopt for the caller to handle.
  EXPECT_EQ(failure([] { fee_for_edge_msat(-1, 0, 0); }),
            "ValueError: negative amount or fee: amount -1, base 0, proportional 0");

  const RouteEdge e = edge(1, 1, 1000, 4294967295, 40, false);
  // An amount of 1000000 makes the proportional part equal to the rate itself, so the expected sum
  // needs no division.
  EXPECT_EQ(e.fee_for_edge(1000000), 1000 + 4294967295);
  EXPECT_EQ(e.fee_for_edge(max), std::nullopt);
}

TEST(LnRouterFees, VarOnionAndRouteView) {
  RouteEdge e = edge(1, 3, 0, 0, 0, false);
  EXPECT_FALSE(e.has_feature_varonion());
  // The required and the optional bit count alike, as each says that the node can read TLV
  // entries; other bits next to them change nothing.
  e.node_features = LnFeatures::VAR_ONION_REQ;
  EXPECT_TRUE(e.has_feature_varonion());
  e.node_features = LnFeatures::VAR_ONION_OPT | LnFeatures::PAYMENT_SECRET_OPT;
  EXPECT_TRUE(e.has_feature_varonion());
  e.node_features = LnFeatures::PAYMENT_SECRET_OPT;
  EXPECT_FALSE(e.has_feature_varonion());

  const std::shared_ptr<const PaymentRouteView> view =
      std::make_shared<LNPaymentRouteView>(LNPaymentRoute{edge(1, 3, 0, 0, 0, false), edge(2, 4, 0, 0, 0, true)});
  EXPECT_EQ(view->edge_count(), 2u);
  EXPECT_EQ(view->edge_short_channel_id(1), test_scid(4));
  // The route has edges 0 and 1; an index past the end gives no value instead of reading outside
  // the route.
  EXPECT_EQ(view->edge_short_channel_id(2), std::nullopt);
}

// ---------------------------------------------------------------------------
// Failure messages, keys and streams

TEST(LnOnionFailures, CodeNames) {
  struct Case {
    std::uint16_t code;
    const char* name;
  };
  // The BOLT 4 codes with their decimal values.
  const Case cases[] = {
      {16385, "INVALID_REALM"},
      {8194, "TEMPORARY_NODE_FAILURE"},
      {24578, "PERMANENT_NODE_FAILURE"},
      {24579, "REQUIRED_NODE_FEATURE_MISSING"},
      {49156, "INVALID_ONION_VERSION"},
      {49157, "INVALID_ONION_HMAC"},
      {49158, "INVALID_ONION_KEY"},
      {4103, "TEMPORARY_CHANNEL_FAILURE"},
      {16392, "PERMANENT_CHANNEL_FAILURE"},
      {16393, "REQUIRED_CHANNEL_FEATURE_MISSING"},
      {16394, "UNKNOWN_NEXT_PEER"},
      {4107, "AMOUNT_BELOW_MINIMUM"},
      {4108, "FEE_INSUFFICIENT"},
      {4109, "INCORRECT_CLTV_EXPIRY"},
      {4110, "EXPIRY_TOO_SOON"},
      {16399, "INCORRECT_OR_UNKNOWN_PAYMENT_DETAILS"},
      {16400, "_LEGACY_INCORRECT_PAYMENT_AMOUNT"},
      {17, "FINAL_EXPIRY_TOO_SOON"},
      {18, "FINAL_INCORRECT_CLTV_EXPIRY"},
      {19, "FINAL_INCORRECT_HTLC_AMOUNT"},
      {4116, "CHANNEL_DISABLED"},
      {21, "EXPIRY_TOO_FAR"},
      {16406, "INVALID_ONION_PAYLOAD"},
      {0x5000, "Unknown error (20480)"},
      {23, "Unknown error (23)"},
      {0, "Unknown error (0)"},
      {65535, "Unknown error (65535)"},
  };
  for (const Case& c : cases) {
    // Read through the base class pointer, so the test covers the virtual call; the message is
    // made from a raw number, which also allows codes the enum does not have.
    const std::shared_ptr<const OnionFailureView> view = std::make_shared<OnionRoutingFailureMessage>(c.code, Bytes());
    EXPECT_EQ(view->code_name(), c.name) << c.code;
  }
  // Flags sit in the high bits and the code number in the low ones: 0x8000 + 0x4000 + 4 = 49156,
  // and for CHANNEL_DISABLED 4096 + 20 = 4116.
  EXPECT_EQ(static_cast<std::uint16_t>(OnionFailureCode::INVALID_ONION_VERSION),
            OnionFailureCodeMetaFlag::BADONION | OnionFailureCodeMetaFlag::PERM | 4);
  EXPECT_EQ(static_cast<std::uint16_t>(OnionFailureCode::CHANNEL_DISABLED), OnionFailureCodeMetaFlag::UPDATE | 20);

  // 100c is 4108, and the 8 bytes after it stay raw in data(): they are kept as received, so
  // writing the message again gives the same bytes.
  const OnionRoutingFailureMessage m = OnionRoutingFailureMessage::from_bytes(H("100c" "00000000000003e8"));
  EXPECT_EQ(m.code(), OnionFailureCode::FEE_INSUFFICIENT);
  EXPECT_EQ(m.data(), H("00000000000003e8"));
  EXPECT_EQ(m.to_bytes(), H("100c" "00000000000003e8"));
  EXPECT_EQ(failure([] { OnionRoutingFailureMessage::from_bytes(H("10")); }),
            "ValueError: failure message too short: 1 bytes");
}

TEST(LnOnionKeys, KeyTypesAndStream) {
  const Bytes secret = H("53ee7fd1fc28d31adeff45cbf4a06724f28d5ba8f7a487ecdb0efc907992daa3");
  EXPECT_EQ(bh2u(get_bolt04_onion_key("ammag", secret)),
            "3761ba4d3e726d8abb16cba5950ee976b84937b61b7ad09e741724d7dee12eb5");
  // The name of the key type is the HMAC key and the secret is the message; 706164 is "pad" in
  // ASCII. Swapping the two would still give 32 bytes, but no other node could read the onion.
  EXPECT_EQ(get_bolt04_onion_key("pad", secret), hmac_oneshot(H("706164"), secret, "sha256"));
  // Names must match exactly, in case and in length, so a misspelt type raises an error instead of
  // giving a key that works nowhere.
  for (const char* bad : {"gamma", "", "RHO", "rhoo"})
    EXPECT_EQ(failure([&] { get_bolt04_onion_key(bad, secret); }), std::string("ValueError: invalid key_type ") + bad);
  EXPECT_EQ(failure([&] { get_bolt04_onion_key("rho", repeat(0, 31)); }),
            "ValueError: onion key secret must be 32 bytes, not 31");
  // ChaCha20, zero key and zero nonce: the first block of the original
  // (64-bit nonce) cipher's published test.
  const Bytes stream = generate_cipher_stream(repeat(0, 32), 64);
  EXPECT_EQ(bh2u(stream),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
  // Twice the size of the hop area and not a multiple of the 64-byte block, so the last block is
  // used in part.
  const Bytes long_stream = generate_cipher_stream(repeat(0, 32), 2600);
  EXPECT_EQ(long_stream.size(), 2600u);
  EXPECT_EQ(Bytes(long_stream.begin(), long_stream.begin() + 64), stream);  // a prefix of the longer stream
  EXPECT_TRUE(generate_cipher_stream(repeat(0, 32), 0).empty());
}

}  // namespace
}  // namespace vantorel::ln
