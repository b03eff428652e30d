// Gossip messages (BOLT 7) signed with test keys, decoded the way peers
// hand them to the gossip store: the codec's fields plus "raw".
// Header-only, for the Lightning tests and the gossip benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/json.h"
#include "lightning/lnmsg.h"
#include "lightning/lnutil.h"

namespace vantorel::test_support {

// A deterministic key from a small number (1 .. 2^32).
inline ECPrivkey test_key(std::uint32_t n) {
  // The number fills the last four bytes in big-endian order: 258 gives 1 in byte 30 and 2 in byte
  // 31. Zero would leave an all-zero secret, which is not a valid private key.
  Bytes secret(32, 0);
  secret[28] = static_cast<std::uint8_t>(n >> 24);
  secret[29] = static_cast<std::uint8_t>(n >> 16);
  secret[30] = static_cast<std::uint8_t>(n >> 8);
  secret[31] = static_cast<std::uint8_t>(n);
  return ECPrivkey(secret);
}

// Decodes the message and keeps the exact bytes beside its fields, so that signatures can still be
// checked against what was signed.
inline json decoded_gossip(const Bytes& raw) {
  auto [type, fields] = ln::decode_msg(raw);
  fields["raw"] = json_bytes(raw);
  return fields;
}

// Signs the double SHA-256 of raw[offset:] into the 64 bytes at `at`.
inline void sign_into(Bytes& raw, std::size_t offset, std::size_t at, const ECPrivkey& key) {
  // The signed range must start after every signature field, or writing the result would change
  // the data just signed. The 64 bytes at the target must already exist, since they are
  // overwritten and not inserted.
  const Bytes sig = key.sign(sha256d(ByteSpan(raw).subspan(offset)));
  std::copy(sig.begin(), sig.end(), raw.begin() + static_cast<std::ptrdiff_t>(at));
}

// The node key yields the node id and its signature; the funding key does the same for the bitcoin
// key fields.
struct GossipNode {
  ECPrivkey node_key;
  ECPrivkey funding_key;
  Bytes id() const { return node_key.get_public_key_bytes(); }
};

// Each number gets its own pair of keys: 0 uses keys 1 and 2, and 1 uses keys 3 and 4. Stay below
// 2^31 - 1, where the 32-bit arithmetic wraps to key 0.
inline GossipNode gossip_node(std::uint32_t n) { return GossipNode{test_key(2 * n + 1), test_key(2 * n + 2)}; }

// A channel_announcement between two nodes, node ids put in ascending order
// unless `keep_order`; signed unless `sign` is false.
inline Bytes channel_announcement_raw(const GossipNode& a, const GossipNode& b, const ln::ShortChannelID& scid,
                                      Bytes chain_hash = {}, Bytes features = {}, bool keep_order = false,
                                      bool sign = true) {
  // Whole nodes are swapped, not just ids, so each funding key and signature stays with its node
  // id.
  const bool a_first = keep_order || a.id() < b.id();
  const GossipNode& n1 = a_first ? a : b;
  const GossipNode& n2 = a_first ? b : a;
  // An empty chain hash means the active network's genesis block.
  if (chain_hash.empty()) chain_hash = net().rev_genesis_bytes();
  // Zero placeholders give the signature fields their full size before encoding; they remain when
  // signing is off.
  const Bytes zero(64, 0);
  json f = json::object();
  f["node_signature_1"] = json_bytes(zero);
  f["node_signature_2"] = json_bytes(zero);
  f["bitcoin_signature_1"] = json_bytes(zero);
  f["bitcoin_signature_2"] = json_bytes(zero);
  f["len"] = features.size();
  f["features"] = json_bytes(features);
  f["chain_hash"] = json_bytes(chain_hash);
  f["short_channel_id"] = json_bytes(scid.to_bytes());
  f["node_id_1"] = json_bytes(n1.id());
  f["node_id_2"] = json_bytes(n2.id());
  f["bitcoin_key_1"] = json_bytes(n1.funding_key.get_public_key_bytes());
  f["bitcoin_key_2"] = json_bytes(n2.funding_key.get_public_key_bytes());
  Bytes raw = ln::encode_msg("channel_announcement", f);
  if (sign) {
    // The message type takes 2 bytes and the four signatures 64 each, so the signed part starts at
    // 2 + 4 * 64 = 258. The slots begin at 2, 66, 130 and 194, in the order of the fields above.
    sign_into(raw, 258, 2, n1.node_key);
    sign_into(raw, 258, 66, n2.node_key);
    sign_into(raw, 258, 130, n1.funding_key);
    sign_into(raw, 258, 194, n2.funding_key);
  }
  return raw;
}

struct UpdateFields {
  std::int64_t timestamp = 0;
  int channel_flags = 0;  // bit 0: direction
  std::int64_t cltv_expiry_delta = 144;
  std::int64_t htlc_minimum_msat = 1000;
  std::int64_t fee_base_msat = 1000;
  std::int64_t fee_proportional_millionths = 1;
  std::int64_t htlc_maximum_msat = 1'000'000'000;
};

// A channel_update signed by `key` (the direction's start node).
inline Bytes channel_update_raw(const ECPrivkey& key, const ln::ShortChannelID& scid, const UpdateFields& u,
                                Bytes chain_hash = {}, bool sign = true) {
  // As in the announcement, an empty hash selects the active network's chain.
  if (chain_hash.empty()) chain_hash = net().rev_genesis_bytes();
  json f = json::object();
  f["signature"] = json_bytes(Bytes(64, 0));
  f["chain_hash"] = json_bytes(chain_hash);
  f["short_channel_id"] = json_bytes(scid.to_bytes());
  f["timestamp"] = u.timestamp;
  f["message_flags"] = json_bytes(Bytes{1});
  // Only the low eight bits of the flags are kept.
  f["channel_flags"] = json_bytes(Bytes{static_cast<std::uint8_t>(u.channel_flags)});
  f["cltv_expiry_delta"] = u.cltv_expiry_delta;
  f["htlc_minimum_msat"] = u.htlc_minimum_msat;
  f["fee_base_msat"] = u.fee_base_msat;
  f["fee_proportional_millionths"] = u.fee_proportional_millionths;
  f["htlc_maximum_msat"] = u.htlc_maximum_msat;
  Bytes raw = ln::encode_msg("channel_update", f);
  // One signature follows the 2-byte type, so the signed part starts at 2 + 64 = 66.
  if (sign) sign_into(raw, 66, 2, key);
  return raw;
}

// A node_announcement signed by `key`.
inline Bytes node_announcement_raw(const ECPrivkey& key, std::int64_t timestamp, std::string alias,
                                   Bytes addresses = {}, Bytes features = {}) {
  // The alias field has a fixed width: shorter names are padded with zeros, and longer ones are
  // cut at 32 bytes, even within a UTF-8 character.
  Bytes alias32(32, 0);
  std::copy_n(alias.begin(), std::min<std::size_t>(alias.size(), 32), alias32.begin());
  json f = json::object();
  f["signature"] = json_bytes(Bytes(64, 0));
  f["flen"] = features.size();
  f["features"] = json_bytes(features);
  f["timestamp"] = timestamp;
  f["node_id"] = json_bytes(key.get_public_key_bytes());
  f["rgb_color"] = json_bytes(Bytes{1, 2, 3});
  f["alias"] = json_bytes(alias32);
  // The length field has to agree with the bytes that follow it, so it is taken from the same
  // argument.
  f["addrlen"] = addresses.size();
  f["addresses"] = json_bytes(addresses);
  Bytes raw = ln::encode_msg("node_announcement", f);
  sign_into(raw, 66, 2, key);
  return raw;
}

}  // namespace vantorel::test_support
