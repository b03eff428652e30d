// libFuzzer target: onion packets and error onions as peers send them.
//
// The first input byte picks what the rest is read as:
//   0: packet bytes, parsed and peeled with a fixed node key (the BOLT 4
//      route's first node, so the published onion peels);
//   1: the decrypted area of a packet whose HMAC is right (made here for
//      that node key), so the entry parser meets any bytes;
//   2: an error onion of any length, decoded over the BOLT 4 route;
//   3: the plaintext after the HMAC of an error onion that a hop of that
//      route authenticates (the byte after the selector picks the hop).
// Refusals must be the documented errors (anything else escapes and is
// reported); what peels must re-encode consistently.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/exceptions.h"
#include "lightning/lnmsg.h"
#include "lightning/lnonion.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const Bytes& node_key() {
  static const Bytes k(32, 0x41);
  return k;
}
const Bytes& associated_data() {
  static const Bytes a(32, 0x42);
  return a;
}
const std::vector<Bytes>& path() {
  static const std::vector<Bytes> p = [] {
    std::vector<Bytes> keys;
    for (std::uint8_t i = 0; i < 5; ++i) keys.push_back(ECPrivkey(Bytes(32, 0x41 + i)).get_public_key_bytes(true));
    return keys;
  }();
  return p;
}
const Bytes& session_key() { return node_key(); }
const std::vector<Bytes>& secrets() {
  static const std::vector<Bytes> s = get_shared_secrets_along_route(path(), session_key());
  return s;
}

void peeled(const ProcessedOnionPacket& p) {
  check(p.are_we_final == std::all_of(p.hop_data.hmac.begin(), p.hop_data.hmac.end(), [](auto b) { return b == 0; }));
  check(p.next_packet.has_valid_public_key());
  Bytes entry;
  try {
    entry = p.hop_data.to_bytes();
  } catch (const ValueError&) {
    // A TLV entry made only of unknown odd records writes no record.
    check(p.hop_data.is_tlv_payload);
    return;
  }
  LNByteReader in(entry);
  const OnionHopsDataSingle again = OnionHopsDataSingle::from_fd(in);
  check(in.at_end());
  check(again.is_tlv_payload == p.hop_data.is_tlv_payload);
  check(again.payload == p.hop_data.payload);
  check(again.hmac == p.hop_data.hmac);
}

void peel(const OnionPacket& packet) {
  try {
    peeled(process_onion_packet(packet, associated_data(), node_key()));
  } catch (const InvalidOnionMac&) {
  } catch (const InvalidOnionPubkey&) {
  } catch (const MalformedMsg&) {
  }
}

void packet_bytes(ByteSpan data) {
  try {
    const OnionPacket packet = OnionPacket::from_bytes(data);
    check(packet.to_bytes() == Bytes(data.begin(), data.end()));
    peel(packet);
  } catch (const ValueError&) {
    check(data.size() != 1366);
  } catch (const UnsupportedOnionPacketVersion&) {
    check(data.size() == 1366 && data[0] != 0);
  }
}

void area_plaintext(ByteSpan data) {
  static const Bytes rho = generate_cipher_stream(get_bolt04_onion_key("rho", secrets()[0]), HOPS_DATA_SIZE);
  static const Bytes mu = get_bolt04_onion_key("mu", secrets()[0]);
  Bytes area(HOPS_DATA_SIZE, 0);
  std::copy_n(data.begin(), std::min(data.size(), area.size()), area.begin());
  for (std::size_t i = 0; i < area.size(); ++i) area[i] ^= rho[i];
  Bytes mac_input = area;
  mac_input.insert(mac_input.end(), associated_data().begin(), associated_data().end());
  const Bytes hmac = hmac_oneshot(mu, mac_input, "sha256");
  peel(OnionPacket(path()[0], area, hmac));
}

void error_onion(ByteSpan data, std::optional<std::size_t> expected_hop) {
  try {
    const auto [message, index] = decode_onion_error(data, path(), session_key());
    check(index < path().size());
    if (expected_hop) check(index <= *expected_hop);
    check(message.to_bytes().size() >= 2);
    check(!message.code_name().empty());
  } catch (const FailedToDecodeOnionError&) {
  }
}

void authenticated_error(ByteSpan data) {
  if (data.empty()) return;
  const std::size_t hop = data[0] % path().size();
  const Bytes body(data.begin() + 1, data.end());
  Bytes packet = hmac_oneshot(get_bolt04_onion_key("um", secrets()[hop]), body, "sha256");
  packet.insert(packet.end(), body.begin(), body.end());
  for (std::size_t i = hop + 1; i-- > 0;) {
    const Bytes stream = generate_cipher_stream(get_bolt04_onion_key("ammag", secrets()[i]), packet.size());
    for (std::size_t j = 0; j < packet.size(); ++j) packet[j] ^= stream[j];
  }
  error_onion(packet, hop);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      packet_bytes(in);
      break;
    case 1:
      area_plaintext(in);
      break;
    case 2:
      error_onion(in, std::nullopt);
      break;
    default:
      authenticated_error(in);
      break;
  }
  return 0;
}
