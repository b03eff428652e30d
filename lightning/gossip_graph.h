// The public channel graph as gossip (BOLT 7) builds it: channels, the
// policy of each channel direction, node information, and what our own
// channels add to it for routing.
//
// The gossip store changes its maps on the event loop; the path finder and
// the views read them from other threads.  They never share the live maps:
// the store publishes an immutable `GossipGraph` snapshot, and every reader
// takes a `std::shared_ptr<const GossipGraph>` and reads it without a lock.
// The lookups below are pure functions of a snapshot and, where given, our
// own channels.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "lightning/lnfeatures.h"
#include "lightning/lnutil.h"

namespace vantorel {
class ECPubkey;
}

namespace vantorel::ln {

// Bits of a channel_update's channel_flags.
inline constexpr int FLAG_DIRECTION = 1;  // 0: the update is from node1, 1: from node2
inline constexpr int FLAG_DISABLE = 2;

// One address of a node, with the time of our last successful connection
// to it (0 for an address that was only announced).
struct NodeAddress {
  std::string host;
  std::int64_t port = 0;
  std::int64_t timestamp = 0;

  friend auto operator<=>(const NodeAddress&, const NodeAddress&) = default;
  friend bool operator==(const NodeAddress&, const NodeAddress&) = default;
};

struct ChannelInfo {
  ShortChannelID short_channel_id{Bytes(8, 0)};
  Bytes node1_id;  // 33 bytes; node1_id < node2_id byte-wise
  Bytes node2_id;
  // Known only for channels proved on chain and for our own channels.
  std::optional<std::int64_t> capacity_sat;

  // From a decoded channel_announcement.  IncompatibleLightningFeatures (or
  // another IncompatibleOrInsaneFeatures) for features we cannot accept,
  // ValueError for node ids that are not 33 bytes in ascending order.
  static ChannelInfo from_msg(const json& payload);
  // From the raw message (type included).
  static ChannelInfo from_raw_msg(ByteSpan raw);

  // The fields, bytes as hex.
  json to_json() const;

  friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

// One direction of a channel: the policy its start node announced.
struct Policy {
  Bytes key;  // 41 bytes: short channel id (8), start node id (33)
  std::int64_t cltv_expiry_delta = 0;
  std::int64_t htlc_minimum_msat = 0;
  std::optional<std::int64_t> htlc_maximum_msat;
  std::int64_t fee_base_msat = 0;
  std::int64_t fee_proportional_millionths = 0;
  int channel_flags = 0;
  int message_flags = 0;
  std::int64_t timestamp = 0;

  ShortChannelID short_channel_id() const;
  Bytes start_node() const;
  bool is_disabled() const noexcept { return (channel_flags & FLAG_DISABLE) != 0; }

  // From a decoded channel_update whose "start_node" entry is set.
  // ValueError when it is missing or not 33 bytes.
  static Policy from_msg(const json& payload);
  // From the raw message (type included) and its 41-byte key.
  static Policy from_raw_msg(ByteSpan key, ByteSpan raw);

  // The fields (with short_channel_id and start_node), bytes as hex.
  json to_json() const;

  friend bool operator==(const Policy&, const Policy&) = default;
};

Bytes policy_key(const ShortChannelID& scid, ByteSpan start_node);

struct NodeInfo {
  Bytes node_id;  // 33 bytes
  LnFeatures features;
  std::int64_t timestamp = 0;
  std::string alias;

  json to_json() const;

  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// ---------------------------------------------------------------------------
// Our own channels, as routing and the store see them

class OwnChannelView {
 public:
  virtual ~OwnChannelView() = default;
  // No value until the funding transaction is mined deep enough.
  virtual std::optional<ShortChannelID> short_channel_id() const = 0;
  // The peer's node id, and ours.
  virtual Bytes node_id() const = 0;
  virtual Bytes get_local_pubkey() const = 0;
  // The channel's capacity from its constraints.
  virtual std::int64_t capacity_sat() const = 0;
  // The unsigned channel_announcement (raw, type included).
  virtual Bytes construct_channel_announcement_without_sigs() const = 0;
  // The peer's last channel_update (raw), if any.
  virtual std::optional<Bytes> get_remote_update() const = 0;
  // Our channel_update towards the peer (raw), if any.
  virtual std::optional<Bytes> get_outgoing_gossip_channel_update() const = 0;
  virtual bool can_pay(std::int64_t amount_msat, bool check_frozen) const = 0;
  virtual bool can_receive(std::int64_t amount_msat, bool check_frozen) const = 0;
};

// Our open channels that have a short channel id.
using MyChannels = std::map<ShortChannelID, std::shared_ptr<const OwnChannelView>>;

// The unsigned channel_announcement of a channel between two nodes (raw,
// type included): signatures zero, no features, the active network's chain
// hash, node ids in ascending order and each funding key beside its node.
// Never sent; it stands for our own channels in the graph.
Bytes construct_channel_announcement_without_sigs(ByteSpan node_id_a, ByteSpan funding_key_a, ByteSpan node_id_b,
                                                  ByteSpan funding_key_b, const ShortChannelID& scid);

// ---------------------------------------------------------------------------
// Snapshot

// (start node id, short channel id).
using PolicyIndex = std::pair<Bytes, ShortChannelID>;

struct GossipGraph {
  std::map<ShortChannelID, ChannelInfo> channels;
  std::map<PolicyIndex, Policy> policies;
  std::map<Bytes, NodeInfo> nodes;
  std::map<Bytes, std::set<ShortChannelID>> channels_for_node;
  // Updates of private channels that were handed to us (memory only).
  std::map<PolicyIndex, Policy> private_policies;
  bool data_loaded = false;

  // The graph's record; else, for one of our channels, a record built from
  // its unsigned announcement with its capacity; else no value.
  std::optional<ChannelInfo> get_channel_info(const ShortChannelID& scid, const MyChannels* my_channels = nullptr) const;
  // The graph's policy of `node_id` for a channel in the graph; for a
  // channel not in the graph, a private-channel update; else, for our own
  // channel, the peer's last update (timestamp `now`) in the peer's
  // direction and our outgoing update in ours; else no value.
  std::optional<Policy> get_policy_for_node(const ShortChannelID& scid, ByteSpan node_id,
                                            const MyChannels* my_channels = nullptr, std::int64_t now = 0) const;
  // The node's graph channels and our own channels it is an end of.
  // VantorelError "channelDB data not loaded yet!" before loading.
  std::set<ShortChannelID> get_channels_for_node(ByteSpan node_id, const MyChannels* my_channels = nullptr) const;
  // (node1, node2) of the graph; (our node id, peer node id) for our own
  // channel; else no value.
  std::optional<std::pair<Bytes, Bytes>> get_endnodes_for_chan(const ShortChannelID& scid,
                                                               const MyChannels* my_channels = nullptr) const;
  const NodeInfo* get_node_info_for_node_id(ByteSpan node_id) const;
};

// Where the path finder and the views take their snapshot from.
class GossipGraphSource {
 public:
  virtual ~GossipGraphSource() = default;
  // The graph as it stands after the last change; never null.
  virtual std::shared_ptr<const GossipGraph> graph() const = 0;
};

// What the channel verifier feeds: announcements whose funding output it
// proved, with the output's value.
class VerifiedChannelSink {
 public:
  virtual ~VerifiedChannelSink() = default;
  virtual void add_verified_channel_info(const json& payload, std::optional<std::int64_t> capacity_sat) = 0;
};

// Where untrusted channel announcements wait until their funding output is
// proved on chain (the channel verifier).  It calls the store's
// add_verified_channel_info when a channel is proved.
class UnverifiedChannelQueue {
 public:
  virtual ~UnverifiedChannelQueue() = default;
  // False when the id is already queued or known not to exist.
  virtual bool add_new_channel_info(const ShortChannelID& short_channel_id, const json& payload) = 0;
  // The chain check refused an announcement of this id lately (no such
  // output, or another script): the gossip worker does not ask for it again
  // meanwhile, however often its updates come.
  virtual bool refused_lately(const ShortChannelID& short_channel_id) const {
    (void)short_channel_id;
    return false;
  }
};

// ---------------------------------------------------------------------------
// Gossip signatures (BOLT 7).  Each takes a decoded message with its "raw"
// entry (the message bytes, type included) and checks the signatures over
// the double SHA-256 of the bytes after the signature fields.  False on any
// failure, a missing or short "raw" included.

// channel_update: the bytes from offset 66, `signature` by `node_id`.
bool verify_sig_for_channel_update(const json& payload, ByteSpan node_id);
// The same with the node's key already parsed (the store keeps the keys of
// the nodes it checks, so that a batch does not parse one per update).
bool verify_sig_for_channel_update(const json& payload, const ECPubkey& node_key);
// channel_announcement: the bytes from offset 258, the two node signatures
// and the two funding-key signatures.
bool verify_sigs_for_channel_announcement(const json& payload);
// node_announcement: the bytes from offset 66, `signature` by `node_id`.
bool verify_sig_for_node_announcement(const json& payload);

// The raw bytes of a decoded message's "raw" entry (empty when missing).
Bytes raw_of(const json& payload);

// Fields of a decoded message.  ValueError "missing field <name>" when the
// field is absent or of another kind; an integer above the signed 64-bit
// range is ValueError "field <name> out of range".
Bytes payload_bytes(const json& payload, const char* name);
std::int64_t payload_int(const json& payload, const char* name);
// A byte string (big-endian, as channel_flags and message_flags are) or an
// integer, as a number.
int payload_flags(const json& payload, const char* name);

}  // namespace vantorel::ln
