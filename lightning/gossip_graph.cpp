/*
 * Turns raw or decoded gossip messages into graph records, answers lookups on the graph and checks
 * message signatures. Raw bytes pass decoded_with_raw, which tests the message type, and then the
 * from_msg builders, which throw on a missing or malformed field. Channel and policy lookups try
 * the graph's maps first and fall back to the caller's own channels, whose raw messages go through
 * the same builders. The signature checks hash the payload's "raw" entry and return false on bad
 * input instead of throwing. No lock is taken here, so a graph that can still change must be
 * guarded by the caller.
 */
#include "lightning/gossip_graph.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/constants.h"
#include "core/ecc.h"
#include "core/exceptions.h"
#include "lightning/lnmsg.h"

namespace vantorel::ln {

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The type test keeps a valid message of another kind from being read as the expected one. The
// original bytes are put back under "raw", the entry the signature checks hash, because the
// decoded fields alone do not preserve them.
json decoded_with_raw(ByteSpan raw, std::string_view expected_type) {
  auto [type, fields] = decode_msg(raw);
  if (type != expected_type) throw ValueError(fmt::format("expected {}, got {}", expected_type, type));
  fields["raw"] = json_bytes(raw);
  return fields;
}

// The sizes are tested first because subspan must not start past the end of the message. `offset`
// skips the type and the signatures: 2 + 64 = 66 for one signature. A message of exactly `offset`
// bytes passes the length test and hashes an empty remainder.
bool verify_over(ByteSpan raw, std::size_t offset, ByteSpan pubkey, ByteSpan sig64) {
  if (raw.size() < offset || sig64.size() != 64 || pubkey.size() != 33) return false;
  const Bytes digest = sha256d(raw.subspan(offset));
  return verify_signature(pubkey, sig64, digest);
}

}  // namespace

Bytes payload_bytes(const json& payload, const char* name) {
  const auto it = payload.find(name);
  if (it == payload.end() || !it->is_binary()) throw ValueError(fmt::format("missing field {}", name));
  const auto& b = it->get_binary();
  return Bytes(b.begin(), b.end());
}

std::int64_t payload_int(const json& payload, const char* name) {
  const auto it = payload.find(name);
  if (it == payload.end() || !it->is_number_integer()) throw ValueError(fmt::format("missing field {}", name));
  // The JSON library stores signed and unsigned integers as different kinds. An unsigned value
  // above 2^63 - 1 would turn negative in the cast below, so it is refused; a negative signed
  // value is returned as it is.
  if (it->is_number_unsigned()) {
    const std::uint64_t v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw ValueError(fmt::format("field {} out of range", name));
    return static_cast<std::int64_t>(v);
  }
  return it->get<std::int64_t>();
}

int payload_flags(const json& payload, const char* name) {
  const auto it = payload.find(name);
  if (it != payload.end() && it->is_binary()) {
    const auto& b = it->get_binary();
    int v = 0;
    // Each byte shifts the earlier ones up by eight bits: the bytes 01 02 give (1 << 8) | 2 = 258.
    // An empty byte string gives 0.
    for (std::uint8_t c : b) v = (v << 8) | c;
    return v;
  }
  return static_cast<int>(payload_int(payload, name));
}

// Unlike payload_bytes, a missing entry gives empty bytes and no exception; the signature checks
// then fail on their length test.
Bytes raw_of(const json& payload) {
  if (!payload.is_object()) return {};
  const auto it = payload.find("raw");
  if (it == payload.end() || !it->is_binary()) return {};
  const auto& b = it->get_binary();
  return Bytes(b.begin(), b.end());
}

// ---------------------------------------------------------------------------
// Records

ChannelInfo ChannelInfo::from_msg(const json& payload) {
  const LnFeatures features = LnFeatures::from_bytes(payload_bytes(payload, "features"));
  // Runs before the id checks, so an announcement with both unacceptable features and bad node ids
  // raises the feature error, not ValueError.
  validate_features(features);
  ChannelInfo info;
  info.short_channel_id = ShortChannelID(payload_bytes(payload, "short_channel_id"));
  info.node1_id = payload_bytes(payload, "node_id_1");
  info.node2_id = payload_bytes(payload, "node_id_2");
  if (info.node1_id.size() != 33 || info.node2_id.size() != 33) throw ValueError("node ids must be 33 bytes");
  // Strictly ascending, so two equal ids are refused as well. The comparison is only meaningful
  // once both ids are known to be 33 bytes.
  if (!(info.node1_id < info.node2_id)) throw ValueError("node ids are not in ascending order");
  return info;
}

ChannelInfo ChannelInfo::from_raw_msg(ByteSpan raw) { return from_msg(decoded_with_raw(raw, "channel_announcement")); }

json ChannelInfo::to_json() const {
  json j = json::object();
  j["short_channel_id"] = short_channel_id.hex();
  j["node1_id"] = bh2u(node1_id);
  j["node2_id"] = bh2u(node2_id);
  // An unknown capacity is written as null, which keeps it distinct from a capacity of 0.
  j["capacity_sat"] = capacity_sat ? json(*capacity_sat) : json();
  return j;
}

// The channel id comes first here, while PolicyIndex puts the node first. The length of
// `start_node` is not checked at this point; Policy's accessors refuse a key that is not 8 + 33 =
// 41 bytes.
Bytes policy_key(const ShortChannelID& scid, ByteSpan start_node) {
  Bytes key = scid.to_bytes();
  key.insert(key.end(), start_node.begin(), start_node.end());
  return key;
}

ShortChannelID Policy::short_channel_id() const {
  if (key.size() != 41) throw ValueError("policy key must be 41 bytes");
  return ShortChannelID(ByteSpan(key.data(), 8));
}

Bytes Policy::start_node() const {
  if (key.size() != 41) throw ValueError("policy key must be 41 bytes");
  return Bytes(key.begin() + 8, key.end());
}

Policy Policy::from_msg(const json& payload) {
  const Bytes start = payload_bytes(payload, "start_node");
  // Checked before the key is built, so that a policy made here has a key its accessors can split
  // again.
  if (start.size() != 33) throw ValueError("start_node must be 33 bytes");
  Policy p;
  p.key = policy_key(ShortChannelID(payload_bytes(payload, "short_channel_id")), start);
  p.cltv_expiry_delta = payload_int(payload, "cltv_expiry_delta");
  p.htlc_minimum_msat = payload_int(payload, "htlc_minimum_msat");
  // The maximum is optional: when the field is absent it stays without a value, which readers must
  // not confuse with a maximum of 0.
  if (payload.contains("htlc_maximum_msat")) p.htlc_maximum_msat = payload_int(payload, "htlc_maximum_msat");
  p.fee_base_msat = payload_int(payload, "fee_base_msat");
  p.fee_proportional_millionths = payload_int(payload, "fee_proportional_millionths");
  p.channel_flags = payload_flags(payload, "channel_flags");
  p.message_flags = payload_flags(payload, "message_flags");
  p.timestamp = payload_int(payload, "timestamp");
  return p;
}

Policy Policy::from_raw_msg(ByteSpan key, ByteSpan raw) {
  if (key.size() != 41) throw ValueError("policy key must be 41 bytes");
  json payload = decoded_with_raw(raw, "channel_update");
  // from_msg requires "start_node", and here it is supplied from the key's last 33 bytes. The
  // message's direction flag is not compared with it, so the caller must pair the key with the
  // right node.
  payload["start_node"] = json_bytes(key.subspan(8));
  Policy p = from_msg(payload);
  // from_msg builds its key from the channel id inside the message. Comparing the first 8 bytes
  // stops a message from being filed under another channel's key; the node part needs no
  // comparison because it was copied from `key`.
  if (!std::equal(key.begin(), key.begin() + 8, p.key.begin())) throw ValueError("policy key does not match message");
  return p;
}

json Policy::to_json() const {
  json j = json::object();
  j["key"] = bh2u(key);
  j["short_channel_id"] = short_channel_id().hex();
  j["start_node"] = bh2u(start_node());
  j["cltv_expiry_delta"] = cltv_expiry_delta;
  j["htlc_minimum_msat"] = htlc_minimum_msat;
  j["htlc_maximum_msat"] = htlc_maximum_msat ? json(*htlc_maximum_msat) : json();
  j["fee_base_msat"] = fee_base_msat;
  j["fee_proportional_millionths"] = fee_proportional_millionths;
  j["channel_flags"] = channel_flags;
  j["message_flags"] = message_flags;
  j["timestamp"] = timestamp;
  return j;
}

json NodeInfo::to_json() const {
  json j = json::object();
  j["node_id"] = bh2u(node_id);
  const auto small = features.to_uint64();
  // The JSON type varies: a number when the features convert to 64 bits, otherwise a hex string.
  // Consumers have to accept both.
  j["features"] = small ? json(*small) : json(bh2u(features.to_bytes()));
  j["timestamp"] = timestamp;
  j["alias"] = alias;
  return j;
}

Bytes construct_channel_announcement_without_sigs(ByteSpan node_id_a, ByteSpan funding_key_a, ByteSpan node_id_b,
                                                  ByteSpan funding_key_b, const ShortChannelID& scid) {
  if (node_id_a.size() != 33 || node_id_b.size() != 33 || funding_key_a.size() != 33 || funding_key_b.size() != 33)
    throw ValueError("node ids and funding keys must be 33 bytes");
  // ChannelInfo::from_raw_msg refuses ids that are not ascending, so the ends are sorted here.
  // With a = 03.. and b = 02.., a_first is false and b becomes node 1, taking its funding key
  // along as key 1.
  const bool a_first = std::lexicographical_compare(node_id_a.begin(), node_id_a.end(), node_id_b.begin(),
                                                    node_id_b.end());
  const ByteSpan n1 = a_first ? node_id_a : node_id_b;
  const ByteSpan n2 = a_first ? node_id_b : node_id_a;
  const ByteSpan k1 = a_first ? funding_key_a : funding_key_b;
  const ByteSpan k2 = a_first ? funding_key_b : funding_key_a;
  const Bytes zero_sig(64, 0);
  json fields = json::object();
  fields["node_signature_1"] = json_bytes(zero_sig);
  fields["node_signature_2"] = json_bytes(zero_sig);
  fields["bitcoin_signature_1"] = json_bytes(zero_sig);
  fields["bitcoin_signature_2"] = json_bytes(zero_sig);
  // The length has to agree with the empty feature field set next.
  fields["len"] = 0;
  fields["features"] = json_bytes(Bytes{});
  fields["chain_hash"] = json_bytes(net().rev_genesis_bytes());
  fields["short_channel_id"] = json_bytes(scid.to_bytes());
  fields["node_id_1"] = json_bytes(n1);
  fields["node_id_2"] = json_bytes(n2);
  fields["bitcoin_key_1"] = json_bytes(k1);
  fields["bitcoin_key_2"] = json_bytes(k2);
  return encode_msg("channel_announcement", fields);
}

// ---------------------------------------------------------------------------
// Lookups

std::optional<ChannelInfo> GossipGraph::get_channel_info(const ShortChannelID& scid,
                                                         const MyChannels* my_channels) const {
  if (const auto it = channels.find(scid); it != channels.end()) return it->second;
  if (my_channels == nullptr) return std::nullopt;
  const auto own = my_channels->find(scid);
  // A null entry in my_channels counts as no channel, here and in the other lookups.
  if (own == my_channels->end() || !own->second) return std::nullopt;
  // Parsing the channel's own announcement applies the same feature and id checks as gossip, so a
  // malformed one throws instead of giving no value. The message carries no capacity, which is why
  // it is filled in afterwards.
  ChannelInfo info = ChannelInfo::from_raw_msg(own->second->construct_channel_announcement_without_sigs());
  info.capacity_sat = own->second->capacity_sat();
  return info;
}

std::optional<Policy> GossipGraph::get_policy_for_node(const ShortChannelID& scid, ByteSpan node_id,
                                                       const MyChannels* my_channels, std::int64_t now) const {
  const PolicyIndex index{Bytes(node_id.begin(), node_id.end()), scid};
  // Private updates are consulted only when the channel is absent from the graph. A public channel
  // without a policy for this node skips them and goes on to our own channels.
  if (channels.contains(scid)) {
    if (const auto it = policies.find(index); it != policies.end()) return it->second;
  } else if (const auto it = private_policies.find(index); it != private_policies.end()) {
    return it->second;
  }
  if (my_channels == nullptr) return std::nullopt;
  const auto own = my_channels->find(scid);
  if (own == my_channels->end() || !own->second) return std::nullopt;
  const OwnChannelView& chan = *own->second;
  const Bytes key = policy_key(scid, node_id);
  const Bytes peer = chan.node_id();
  if (std::equal(node_id.begin(), node_id.end(), peer.begin(), peer.end())) {
    const std::optional<Bytes> remote = chan.get_remote_update();
    if (!remote) return std::nullopt;
    // Throws if the stored update does not decode or names a channel id other than `scid`, because
    // the key is built from the requested id.
    Policy p = Policy::from_raw_msg(key, *remote);
    // The peer's own timestamp is replaced, so the policy's age does not reflect when the peer
    // sent it. A `now` of 0 means read the system clock. Our outgoing update below keeps the
    // timestamp in its message.
    p.timestamp = now != 0 ? now : unix_now();
    return p;
  }
  const Bytes local = chan.get_local_pubkey();
  if (std::equal(node_id.begin(), node_id.end(), local.begin(), local.end())) {
    const std::optional<Bytes> outgoing = chan.get_outgoing_gossip_channel_update();
    if (!outgoing) return std::nullopt;
    return Policy::from_raw_msg(key, *outgoing);
  }
  return std::nullopt;
}

std::set<ShortChannelID> GossipGraph::get_channels_for_node(ByteSpan node_id, const MyChannels* my_channels) const {
  // Throwing keeps an unloaded graph from looking like a node without channels.
  if (!data_loaded) throw VantorelError("channelDB data not loaded yet!");
  std::set<ShortChannelID> result;
  const Bytes id(node_id.begin(), node_id.end());
  if (const auto it = channels_for_node.find(id); it != channels_for_node.end()) result = it->second;
  if (my_channels != nullptr) {
    for (const auto& [scid, chan] : *my_channels) {
      if (!chan) continue;
      // Either end matches, so asking for our own node id returns our channels too. A channel that
      // is also in the graph appears once, since the result is a set.
      if (chan->node_id() == id || chan->get_local_pubkey() == id) result.insert(scid);
    }
  }
  return result;
}

std::optional<std::pair<Bytes, Bytes>> GossipGraph::get_endnodes_for_chan(const ShortChannelID& scid,
                                                                          const MyChannels* my_channels) const {
  if (const auto it = channels.find(scid); it != channels.end())
    return std::make_pair(it->second.node1_id, it->second.node2_id);
  if (my_channels == nullptr) return std::nullopt;
  const auto own = my_channels->find(scid);
  if (own == my_channels->end() || !own->second) return std::nullopt;
  // This pair is not sorted: our id comes first even when it is the greater one. Its position
  // therefore does not tell node 1 from node 2, as it does for a pair from the graph.
  return std::make_pair(own->second->get_local_pubkey(), own->second->node_id());
}

// The pointer refers into this graph's map, so the caller must keep the snapshot alive while using
// it.
const NodeInfo* GossipGraph::get_node_info_for_node_id(ByteSpan node_id) const {
  const auto it = nodes.find(Bytes(node_id.begin(), node_id.end()));
  return it == nodes.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// Signatures

bool verify_sig_for_channel_update(const json& payload, ByteSpan node_id) {
  try {
    return verify_over(raw_of(payload), 66, node_id, payload_bytes(payload, "signature"));
  } catch (const std::exception&) {
    return false;
  }
}

bool verify_sig_for_channel_update(const json& payload, const ECPubkey& node_key) {
  try {
    const auto raw = payload.find("raw");
    const auto sig = payload.find("signature");
    if (raw == payload.end() || !raw->is_binary() || sig == payload.end() || !sig->is_binary()) return false;
    // References avoid copying the message for each update in a batch. The sizes are checked
    // before the pointer arithmetic below, which would otherwise run past the buffer or wrap the
    // length.
    const auto& raw_bytes = raw->get_binary();
    const auto& sig_bytes = sig->get_binary();
    if (raw_bytes.size() < 66 || sig_bytes.size() != 64) return false;
    const Bytes digest = sha256d(ByteSpan(raw_bytes.data() + 66, raw_bytes.size() - 66));
    // A signature that does not match surfaces as an exception, which the handler below turns into
    // false.
    node_key.verify_message_hash(ByteSpan(sig_bytes.data(), sig_bytes.size()), digest);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool verify_sigs_for_channel_announcement(const json& payload) {
  try {
    const Bytes raw = raw_of(payload);
    // Two type bytes and four 64-byte signatures give 2 + 4 * 64 = 258; what follows is the part
    // that all four signatures cover, so one digest serves the whole loop.
    if (raw.size() < 258) return false;
    const Bytes digest = sha256d(ByteSpan(raw).subspan(258));
    const std::pair<const char*, const char*> pairs[] = {{"node_id_1", "node_signature_1"},
                                                          {"node_id_2", "node_signature_2"},
                                                          {"bitcoin_key_1", "bitcoin_signature_1"},
                                                          {"bitcoin_key_2", "bitcoin_signature_2"}};
    // All four must hold: the node signatures show that both nodes agreed to the announcement, and
    // the funding signatures tie it to the keys of the funding output. The first failure ends the
    // check.
    for (const auto& [key, sig] : pairs) {
      const Bytes pubkey = payload_bytes(payload, key);
      const Bytes sig64 = payload_bytes(payload, sig);
      if (pubkey.size() != 33 || sig64.size() != 64 || !verify_signature(pubkey, sig64, digest)) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The key comes from the message itself, so success shows only that the holder of that node id
// signed it. Whether the node has a channel is not examined here.
bool verify_sig_for_node_announcement(const json& payload) {
  try {
    return verify_over(raw_of(payload), 66, payload_bytes(payload, "node_id"), payload_bytes(payload, "signature"));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vantorel::ln
