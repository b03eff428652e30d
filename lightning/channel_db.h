// The gossip store: the node's picture of the public Lightning graph (BOLT
// 7), in memory and mirrored as raw messages in the SQLite file "gossip_db".
//
// Gossip changes the maps on the event loop under `lock()` (re-entrant).
// Readers on other threads (route searches, views) never touch the live
// maps: they take graph(), an immutable snapshot rebuilt after a change, or
// the copies that the view reads return.
//
// Nothing unproved enters the graph.  Announcements from peers are
// untrusted: their signatures are checked here and they wait in the channel
// verifier until their funding output is proved on chain; without a
// verifier they are dropped.  Updates for a channel that waits there are
// kept as bounded orphans and applied once it is admitted.  Our own
// channels never enter the graph; routing sees them through `my_channels`.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/asyncio_fwd.h"
#include "core/callback_mgr.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/json.h"
#include "lightning/gossip_graph.h"
#include "lightning/lnutil.h"
#include "lightning/sqldb.h"

namespace vantorel {
class Event;
}

namespace vantorel::ln {

// How many recent peers the store remembers.
inline constexpr std::size_t NUM_MAX_RECENT_PEERS = 20;
// Channels handed to the verifier whose updates we keep meanwhile, and the
// orphaned updates kept for them (one per direction).
inline constexpr std::size_t MAX_CHANNELS_AWAITING_VERIFICATION = 5000;
// The gossip worker's maximum age of a channel update: 14 days.
inline constexpr std::int64_t GOSSIP_MAX_AGE = 1209600;

enum class UpdateStatus : int { ORPHANED = 0, EXPIRED = 1, DEPRECATED = 2, UNCHANGED = 3, GOOD = 4 };

struct CategorizedChannelUpdates {
  std::vector<json> orphaned;
  std::vector<json> expired;
  std::vector<json> deprecated;
  std::vector<json> unchanged;
  std::vector<json> good;
};


// ---------------------------------------------------------------------------
// Node announcement fields (outside input; fuzzed)

// The address descriptors of a node_announcement (BOLT 7), read until the
// field ends or a descriptor of unknown type (which ends the parse).
// Type 0 is one byte of padding; IPv4 and IPv6 with port 0 are dropped;
// Tor v2 and v3 become lower-case base32 + ".onion".
std::vector<std::pair<std::string, int>> parse_node_addresses(ByteSpan field);
// The 32-byte alias without trailing zero bytes, as UTF-8; empty text when
// it is not valid UTF-8.
std::string parse_node_alias(ByteSpan alias);
// Lower-case RFC 4648 base32 without padding.
std::string base32_lower(ByteSpan data);

class ChannelDB : public SqlDB, public GossipGraphSource, public VerifiedChannelSink {
 public:
  using Clock = std::function<std::int64_t()>;

  // Opens (or creates) the database at `path` and starts the worker; call
  // load_data() to read it.  `clock` gives Unix seconds (tests inject one).
  ChannelDB(EventLoop& loop, std::string path, Clock clock = {});
  ~ChannelDB() override;

  // The queue untrusted announcements go to.  Without one they are dropped.
  void set_channel_verifier(std::shared_ptr<UnverifiedChannelQueue> verifier);

  // ---- Gossip in.
  // Each announcement of a known channel, of another chain, with features
  // we cannot accept or with node ids out of order is skipped.  `trusted`
  // (our own or otherwise vouched-for data) adds at once, without capacity.
  // Untrusted ones (the default: every announcement from a peer) must carry
  // valid signatures and go to the verifier; without a verifier they are
  // dropped.  `signatures_checked`: the caller has checked every signature
  // of the payloads already (a peer checks a whole batch before it hands
  // any of it over), so they are not checked twice.  Recounts once.
  void add_channel_announcement(const std::vector<json>& payloads, bool trusted = false,
                                bool signatures_checked = false);
  void add_channel_announcement(const json& payload, bool trusted = false);
  // A channel proved on chain (by the verifier), with its capacity.
  void add_verified_channel_info(const json& payload, std::optional<std::int64_t> capacity_sat) override;

  // One update; with `verify`, a bad chain hash or signature raises.
  UpdateStatus add_channel_update(json payload, std::optional<std::int64_t> max_age = std::nullopt,
                                  bool verify = false, bool verbose = true);
  // A batch from gossip: signatures checked, an update that fails them is
  // in none of the lists.  Recounts once.  Payloads handed over by move are
  // not copied.
  CategorizedChannelUpdates add_channel_updates(std::vector<json> payloads,
                                                std::optional<std::int64_t> max_age = std::nullopt);
  // ValueError "wrong chain hash" or "failed verifying channel update for
  // <scid>".
  void verify_channel_update(const json& payload) const;

  // Node announcements with valid signatures of nodes that have a channel
  // and are newer than the stored one.  Recounts once.
  void add_node_announcement(const std::vector<json>& payloads, bool signatures_checked = false);
  void add_node_announcement(const json& payload);

  // An update of a private channel (memory only); dropped silently unless
  // signed by `start_node_id`.
  void add_channel_update_for_private_channel(json payload, ByteSpan start_node_id);

  // ---- Peers and addresses.
  void add_recent_peer(const LNPeerAddr& peer);
  // VantorelError "channelDB data not loaded yet!" before loading.
  std::vector<LNPeerAddr> get_recent_peers() const;
  std::optional<LNPeerAddr> get_last_good_address(ByteSpan node_id) const;
  std::vector<NodeAddress> get_node_addresses(ByteSpan node_id) const;
  std::vector<Bytes> get_200_randomly_sorted_nodes_not_in(const std::set<Bytes>& node_ids) const;

  // ---- Pruning.
  // Removes every policy at most now - delta old; logs "Deleting <n> old
  // policies".
  void prune_old_policies(std::int64_t delta);
  std::vector<PolicyIndex> get_old_policies(std::int64_t delta) const;
  // Removes every channel without a known policy; logs "Deleting <n>
  // orphaned channels".
  void prune_orphaned_channels();
  // The channel leaves memory and file; its policies stay until they age.
  void remove_channel(const ShortChannelID& short_channel_id);

  // ---- Loading.
  // Reads the file on the worker thread, skipping (and logging) rows that
  // do not decode; then sets data_loaded and fires "gossip_db_loaded".
  SqlFuture<void> load_data();
  bool data_loaded() const noexcept { return data_loaded_.load(); }
  // On the event loop: returns once the data is loaded.
  Awaitable<void> wait_data_loaded();

  // ---- Reads.
  std::shared_ptr<const GossipGraph> graph() const override;
  std::optional<ChannelInfo> get_channel_info(const ShortChannelID& scid,
                                              const MyChannels* my_channels = nullptr) const;
  std::optional<Policy> get_policy_for_node(const ShortChannelID& scid, ByteSpan node_id,
                                            const MyChannels* my_channels = nullptr) const;
  std::set<ShortChannelID> get_channels_for_node(ByteSpan node_id, const MyChannels* my_channels = nullptr) const;
  std::optional<std::pair<Bytes, Bytes>> get_endnodes_for_chan(const ShortChannelID& scid,
                                                               const MyChannels* my_channels = nullptr) const;
  std::set<ShortChannelID> get_channel_ids() const;
  // The ids of `ids` the store does not know and the chain check has not
  // refused lately, in their order.
  std::vector<ShortChannelID> unknown_channel_ids(const std::vector<ShortChannelID>& ids) const;
  std::optional<NodeInfo> get_node_info_for_node_id(ByteSpan node_id) const;
  std::map<Bytes, NodeInfo> get_node_infos() const;
  std::map<PolicyIndex, Policy> get_node_policies() const;
  // Channels with 0, 1 and 2 known policies.
  std::array<std::size_t, 3> get_num_channels_partitioned_by_policy_count() const;
  // Sets the counters; fires "channel_db" (nodes, channels, policies), then
  // "ln_gossip_sync_progress".
  void update_counts();
  std::int64_t num_nodes() const noexcept { return num_nodes_.load(); }
  std::int64_t num_channels() const noexcept { return num_channels_.load(); }
  std::int64_t num_policies() const noexcept { return num_policies_.load(); }
  // {"nodes": [...], "channels": [...]}, bytes as hex.
  json to_dict() const;

  // Channels whose announcement waits in the verifier (bounded).
  std::size_t num_awaiting_verification() const;
  std::size_t num_orphaned_updates() const;

  std::recursive_mutex& lock() const { return lock_; }

 protected:
  void create_database(sqlite3* db) override;

 private:
  // The parsed key of a node id; no value when it is no valid point.
  std::optional<ECPubkey> node_key(const Bytes& node_id) const;
  std::int64_t now() const { return clock_ ? clock_() : unix_time(); }
  static std::int64_t unix_time();

  UpdateStatus add_channel_update_impl(json& payload, std::optional<std::int64_t> max_age, bool verify,
                                       bool verbose);
  bool add_verified_locked(const json& payload, std::optional<std::int64_t> capacity_sat);
  void update_policy_count_locked(const ShortChannelID& scid);
  void remove_channel_locked(const ShortChannelID& scid);
  void remember_awaiting_locked(const ShortChannelID& scid);
  void keep_orphan_locked(const json& payload);
  void changed_locked() { dirty_ = true; }
  // Builds the ChannelInfo of an announcement, or logs why not.
  std::optional<ChannelInfo> channel_info_of(const json& payload) const;

  // Writes (requests nobody awaits; failures are logged).
  void save_channel(const ShortChannelID& scid, Bytes raw);
  void save_policy(Bytes key, Bytes raw);
  void delete_policy(Bytes key);
  void delete_channel(const ShortChannelID& scid);
  void save_node_info(Bytes node_id, Bytes raw);
  void save_node_addresses(Bytes node_id, std::vector<NodeAddress> addresses);
  void save_recent_peer(Bytes node_id, NodeAddress address);

  void load_on_worker(sqlite3* db);
  void fire(std::string_view event, EventArgs args = {}) const;

  Clock clock_;
  mutable std::recursive_mutex lock_;
  // Parsed keys of the nodes whose updates were checked (under lock_).
  static constexpr std::size_t kMaxCachedNodeKeys = 100000;
  mutable std::map<Bytes, ECPubkey> node_keys_;
  // The live graph (channels, policies, nodes, the node index, private
  // channel policies); only ever read or changed under lock_.  Readers on
  // other threads get copies of it (graph()).
  GossipGraph g_;
  std::map<Bytes, std::set<NodeAddress>> addresses_;
  std::vector<Bytes> recent_peers_;
  std::map<PolicyIndex, json> private_updates_;
  std::set<ShortChannelID> chans_with_0_policies_;
  std::set<ShortChannelID> chans_with_1_policies_;
  std::set<ShortChannelID> chans_with_2_policies_;

  std::shared_ptr<UnverifiedChannelQueue> verifier_;
  std::set<ShortChannelID> awaiting_;
  std::deque<ShortChannelID> awaiting_order_;
  // Per channel waiting in the verifier: the newest update per direction.
  std::map<ShortChannelID, std::map<int, json>> orphans_;

  std::atomic<std::int64_t> num_nodes_{0};
  std::atomic<std::int64_t> num_channels_{0};
  std::atomic<std::int64_t> num_policies_{0};
  std::atomic<bool> data_loaded_{false};
  // Shared with the wake-up posted to the loop, which may run after the
  // store is gone.
  std::shared_ptr<Event> data_loaded_event_;

  // Set while a batch of updates runs: their rows are written together.
  std::vector<std::pair<Bytes, Bytes>>* pending_policy_writes_ = nullptr;
  mutable bool dirty_ = true;
  mutable std::shared_ptr<const GossipGraph> snapshot_;
};

}  // namespace vantorel::ln
