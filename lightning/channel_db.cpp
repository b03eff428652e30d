/*
 * Keeps the Lightning channel graph in memory and mirrors it to SQLite through requests that run
 * on a worker thread. Announcements and updates are parsed, checked and put into `g_` under
 * `lock_`, and the raw message is what gets saved; load_on_worker decodes those messages again and
 * merges them beneath any gossip already received. Untrusted channels first wait in the verifier,
 * while their early updates are held as orphans. Methods ending in `_locked` expect `lock_` to be
 * held. Locking methods also call one another with it held, so it has to be a recursive mutex.
 */
#include "lightning/channel_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bytes.h"
#include "core/constants.h"
#include "core/ecc.h"
#include "core/exceptions.h"
#include "lightning/lnfeatures.h"
#include "lightning/lnmsg.h"

namespace vantorel::ln {

namespace {

// Leaves the timestamp out, so one endpoint seen at two different times counts as the same
// address.
bool same_host_port(const NodeAddress& a, const std::string& host, std::int64_t port) {
  return a.host == host && a.port == port;
}

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, at
// most U+10FFFF).
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  while (i < s.size()) {
    const std::uint8_t c = byte(i);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte with no lead byte before it, or a lead byte of 0xF8 and above.
      return false;
    }
    // The sequence runs past the end of the string; this test has to precede the reads below.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    // Smallest code point that needs each length, indexed by `len`. The bytes C0 80 decode to 0,
    // which is below 0x80, and are refused as overlong; ED A0 80 decodes to U+D800 and is refused
    // as a surrogate.
    static constexpr std::uint32_t min_of_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_of_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// The addresses are held apart from the node's info because the store keeps them in a map and a
// table of their own, together with connection times.
struct ParsedNodeAnnouncement {
  NodeInfo info;
  std::vector<NodeAddress> addresses;
};

// IncompatibleOrInsaneFeatures for features we cannot accept.
ParsedNodeAnnouncement parse_node_announcement(const json& payload) {
  ParsedNodeAnnouncement out;
  out.info.node_id = payload_bytes(payload, "node_id");
  if (out.info.node_id.size() != 33) throw ValueError("node id must be 33 bytes");
  out.info.features = LnFeatures::from_bytes(payload_bytes(payload, "features"));
  validate_features(out.info.features);
  out.info.timestamp = payload_int(payload, "timestamp");
  out.info.alias = parse_node_alias(payload_bytes(payload, "alias"));
  for (auto& [host, port] : parse_node_addresses(payload_bytes(payload, "addresses"))) {
    try {
      // Built only to validate the host and port. The 0 stored with the address means "announced,
      // never connected", which load_on_worker relies on when it picks recent peers.
      const LNPeerAddr checked(host, port, out.info.node_id);
      out.addresses.push_back(NodeAddress{checked.host(), checked.port(), 0});
    } catch (const std::exception&) {
      // An address LNPeerAddr refuses is dropped.
    }
  }
  return out;
}

json decode_typed(ByteSpan raw, std::string_view expected) {
  auto [type, fields] = decode_msg(raw);
  if (type != expected) throw ValueError(fmt::format("expected {}, got {}", expected, type));
  // Puts the message's own bytes beside its decoded fields, under the key "raw".
  fields["raw"] = json_bytes(raw);
  return fields;
}

}  // namespace

// ---------------------------------------------------------------------------
// Node announcement fields

std::string base32_lower(ByteSpan data) {
  // Unpadded base32 in lower case, as onion host names are written.
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  // Rounds up to whole characters: 10 bytes give 16 and 35 bytes give 56.
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    // Old bits fall off the top of the 32-bit buffer harmlessly, since at most 4 are left over
    // from the last round and only the low 12 are ever read.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
  }
  // Left-over bits are filled with zeros on the right. The single byte 0xFF gives "7" for its
  // first five bits, then 111 becomes 11100 and gives "4". The 10 and 35 byte onion keys divide
  // evenly and never get here.
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

// Reads a run of entries, each a type byte followed by an address and a port whose sizes depend on
// the type. Entries carry no length, so a truncated or unknown one ends the parse, and the
// addresses read before it are still returned.
std::vector<std::pair<std::string, int>> parse_node_addresses(ByteSpan field) {
  std::vector<std::pair<std::string, int>> out;
  std::size_t i = 0;
  // Big-endian: the bytes 0x26 0x07 give port 9735.
  const auto port_at = [&](std::size_t k) { return (static_cast<int>(field[k]) << 8) | field[k + 1]; };
  while (i < field.size()) {
    const std::uint8_t type = field[i++];
    switch (type) {
      case 0:  // padding: the type byte alone
        break;
      case 1: {
        // Four address bytes and two port bytes must remain.
        if (i + 6 > field.size()) return out;
        const int port = port_at(i + 4);
        if (port != 0)
          out.emplace_back(fmt::format("{}.{}.{}.{}", field[i], field[i + 1], field[i + 2], field[i + 3]), port);
        // Runs for port 0 as well: the entry is left out of the result, but its bytes must be
        // passed over to reach the next one.
        i += 6;
        break;
      }
      case 2: {
        if (i + 18 > field.size()) return out;
        const int port = port_at(i + 16);
        if (port != 0) {
          std::string host;
          // Eight groups of four hex digits in full, without the "::" shortening.
          for (int g = 0; g < 8; ++g) {
            if (g) host.push_back(':');
            host += fmt::format("{:02x}{:02x}", field[i + 2 * g], field[i + 2 * g + 1]);
          }
          out.emplace_back(std::move(host), port);
        }
        i += 18;
        break;
      }
      case 3:
      case 4: {
        // Type 3 is a Tor v2 name of 10 bytes, type 4 a v3 name of 35.
        const std::size_t len = type == 3 ? 10 : 35;
        if (i + len + 2 > field.size()) return out;
        out.emplace_back(base32_lower(field.subspan(i, len)) + ".onion", port_at(i + len));
        i += len + 2;
        break;
      }
      default:  // a type we do not know: its length is unknown, stop
        return out;
    }
  }
  return out;
}

std::string parse_node_alias(ByteSpan alias) {
  // The alias field is padded with zero bytes at the end. Only those are cut; a zero in the middle
  // stays.
  std::size_t end = alias.size();
  while (end > 0 && alias[end - 1] == 0) --end;
  std::string text(reinterpret_cast<const char*>(alias.data()), end);
  // An alias that is not valid UTF-8 becomes empty, and the announcement carrying it is still
  // accepted.
  return is_utf8(text) ? text : std::string();
}

// ---------------------------------------------------------------------------
// Construction

ChannelDB::ChannelDB(EventLoop& loop, std::string path, Clock clock)
    : SqlDB(loop, std::move(path), 100, "channel_db.ChannelDB"),
      clock_(std::move(clock)),
      data_loaded_event_(std::make_shared<Event>()) {
  // Comes last, once the clock and the event exist, because requests run by the worker use them.
  start_worker();
}

// Closed here, while the members still exist, because load_data gives the worker a request that
// captures `this`.
ChannelDB::~ChannelDB() { close(); }

std::int64_t ChannelDB::unix_time() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ChannelDB::create_database(sqlite3* db) {
  // `host` is TEXT: a column declared STRING would have numeric affinity
  // and turn "1e5" or "0123" into numbers.
  sql_exec(db, "CREATE TABLE IF NOT EXISTS node_info (node_id BLOB(33), msg BLOB, PRIMARY KEY(node_id))");
  // The three-column key allows one row for each endpoint of a node. Both INSERT OR IGNORE in
  // save_node_addresses and REPLACE in save_recent_peer depend on it.
  sql_exec(db,
           "CREATE TABLE IF NOT EXISTS address (node_id BLOB(33), host TEXT, port INTEGER NOT NULL, "
           "timestamp INTEGER, PRIMARY KEY(node_id, host, port))");
  // 41 bytes is a 33-byte node id plus an 8-byte short channel id, the same pair that indexes
  // policies in memory. SQLite does not enforce these declared lengths, so loading checks what it
  // reads.
  sql_exec(db, "CREATE TABLE IF NOT EXISTS policy (key BLOB(41), msg BLOB, PRIMARY KEY(key))");
  sql_exec(db, "CREATE TABLE IF NOT EXISTS channel_info (short_channel_id BLOB(8), msg BLOB, PRIMARY KEY(short_channel_id))");
}

void ChannelDB::set_channel_verifier(std::shared_ptr<UnverifiedChannelQueue> verifier) {
  std::lock_guard guard(lock_);
  verifier_ = std::move(verifier);
}

void ChannelDB::fire(std::string_view event, EventArgs args) const {
  // A missing event loop must not make a store operation fail, so the logic error is only logged.
  // Other exceptions pass through.
  try {
    callback_mgr().trigger_callback(event, std::move(args));
  } catch (const std::logic_error& e) {
    // No running event loop (a store used outside the program).
    logger().debugf("event {} not delivered: {}", event, e.what());
  }
}

// ---------------------------------------------------------------------------
// Writes

void ChannelDB::save_channel(const ShortChannelID& scid, Bytes raw) {
  // The request owns copies of the key and the message, since it runs on the worker after this
  // call may have returned.
  sql<void>([key = scid.to_bytes(), raw = std::move(raw)](sqlite3* db) {
    SqlStatement(db, "REPLACE INTO channel_info (short_channel_id, msg) VALUES (?, ?)").bind(1, key).bind(2, raw).run();
  });
}

void ChannelDB::save_policy(Bytes key, Bytes raw) {
  // While add_channel_updates runs, rows are collected in its vector rather than queued one by
  // one. The pointer is guarded by `lock_`, so call this with the lock held.
  if (pending_policy_writes_ != nullptr) {
    pending_policy_writes_->emplace_back(std::move(key), std::move(raw));
    return;
  }
  sql<void>([key = std::move(key), raw = std::move(raw)](sqlite3* db) {
    SqlStatement(db, "REPLACE INTO policy (key, msg) VALUES (?, ?)").bind(1, key).bind(2, raw).run();
  });
}

void ChannelDB::delete_policy(Bytes key) {
  sql<void>([key = std::move(key)](sqlite3* db) {
    SqlStatement(db, "DELETE FROM policy WHERE key = ?").bind(1, key).run();
  });
}

void ChannelDB::delete_channel(const ShortChannelID& scid) {
  sql<void>([key = scid.to_bytes()](sqlite3* db) {
    SqlStatement(db, "DELETE FROM channel_info WHERE short_channel_id = ?").bind(1, key).run();
  });
}

void ChannelDB::save_node_info(Bytes node_id, Bytes raw) {
  sql<void>([node_id = std::move(node_id), raw = std::move(raw)](sqlite3* db) {
    SqlStatement(db, "REPLACE INTO node_info (node_id, msg) VALUES (?, ?)").bind(1, node_id).bind(2, raw).run();
  });
}

void ChannelDB::save_node_addresses(Bytes node_id, std::vector<NodeAddress> addresses) {
  if (addresses.empty()) return;
  sql<void>([node_id = std::move(node_id), addresses = std::move(addresses)](sqlite3* db) {
    // Announced addresses get timestamp 0, and OR IGNORE leaves an existing row alone, so an
    // announcement cannot erase the time of a real connection.
    SqlStatement stmt(db, "INSERT OR IGNORE INTO address (node_id, host, port, timestamp) VALUES (?, ?, ?, 0)");
    for (const auto& a : addresses) {
      // The statement is prepared once and must be reset before each new set of values.
      stmt.reset();
      stmt.bind(1, node_id).bind(2, std::string_view(a.host)).bind(3, a.port).run();
    }
  });
}

void ChannelDB::save_recent_peer(Bytes node_id, NodeAddress address) {
  sql<void>([node_id = std::move(node_id), address = std::move(address)](sqlite3* db) {
    // REPLACE, unlike the insert for announced addresses, because a connection time has to
    // overwrite the 0 or the older time already there.
    SqlStatement(db, "REPLACE INTO address (node_id, host, port, timestamp) VALUES (?, ?, ?, ?)")
        .bind(1, node_id)
        .bind(2, std::string_view(address.host))
        .bind(3, address.port)
        .bind(4, address.timestamp)
        .run();
  });
}

// ---------------------------------------------------------------------------
// Channel announcements

std::optional<ChannelInfo> ChannelDB::channel_info_of(const json& payload) const {
  // Turns every parse failure into a logged nullopt, so one bad message does not end the batch it
  // came in.
  try {
    return ChannelInfo::from_msg(payload);
  } catch (const IncompatibleOrInsaneFeatures& e) {
    logger().infof("skipping channel announcement with incompatible features: {}", e.what());
  } catch (const std::exception& e) {
    logger().infof("skipping channel announcement: {}", e.what());
  }
  return std::nullopt;
}

void ChannelDB::add_channel_announcement(const json& payload, bool trusted) {
  add_channel_announcement(std::vector<json>{payload}, trusted);
}

// Works in two passes. The first, under the lock, drops known, foreign and malformed announcements
// and stores trusted ones directly, with no signature check and no capacity. The second takes the
// rest without holding the lock, checks signatures unless the caller already has, and hands them
// to the verifier.
void ChannelDB::add_channel_announcement(const std::vector<json>& payloads, bool trusted, bool signatures_checked) {
  const Bytes genesis = net().rev_genesis_bytes();
  // Points into `payloads`, which outlives both passes, so the messages are not copied.
  std::vector<std::pair<ShortChannelID, const json*>> untrusted;
  {
    std::lock_guard guard(lock_);
    for (const json& payload : payloads) {
      try {
        const ShortChannelID scid(payload_bytes(payload, "short_channel_id"));
        // Tested first because a channel already stored needs no parsing and no signature check.
        if (g_.channels.contains(scid)) continue;
        const Bytes chain_hash = payload_bytes(payload, "chain_hash");
        if (chain_hash != genesis) {
          logger().infof("ChanAnn has unexpected chain_hash {}", bh2u(chain_hash));
          continue;
        }
        // The parsed result is thrown away; this only refuses malformed messages before the
        // costlier work on signatures.
        if (!channel_info_of(payload)) continue;
        if (trusted) {
          add_verified_locked(payload, std::nullopt);
        } else if (!verifier_) {
          logger().debugf("no channel verifier: dropping the announcement of {}", scid.to_string());
        } else if (!awaiting_.contains(scid)) {
          untrusted.emplace_back(scid, &payload);
        }
      } catch (const std::exception& e) {
        logger().infof("skipping channel announcement: {}", e.what());
      }
    }
  }
  // Signatures and the verifier's queue outside the lock: the verifier
  // takes its own lock and later calls back into the store.
  std::shared_ptr<UnverifiedChannelQueue> verifier;
  {
    std::lock_guard guard(lock_);
    verifier = verifier_;
  }
  for (const auto& [scid, payload] : untrusted) {
    if (!signatures_checked && !verify_sigs_for_channel_announcement(*payload)) {
      logger().infof("dropping channel announcement with bad signatures for {}", scid.to_string());
      continue;
    }
    if (verifier && verifier->add_new_channel_info(scid, *payload)) {
      std::lock_guard guard(lock_);
      // The lock was free while the verifier took the channel, so it may have been admitted
      // already. Marking it as awaited now would leave an entry that its admission can no longer
      // clear.
      if (!g_.channels.contains(scid)) remember_awaiting_locked(scid);
    }
  }
  update_counts();
}

void ChannelDB::remember_awaiting_locked(const ShortChannelID& scid) {
  // An id that is already waiting keeps its place in the order queue.
  if (!awaiting_.insert(scid).second) return;
  awaiting_order_.push_back(scid);
  // Evicts from the oldest end. The queue may name ids that have since been admitted; erasing
  // those changes nothing, so the loop goes on until a waiting one is removed.
  while (awaiting_.size() > MAX_CHANNELS_AWAITING_VERIFICATION && !awaiting_order_.empty()) {
    const ShortChannelID oldest = awaiting_order_.front();
    awaiting_order_.pop_front();
    awaiting_.erase(oldest);
    // Held updates go with their channel, which keeps orphans_ bounded by awaiting_.
    orphans_.erase(oldest);
  }
  // Admitted ids leave awaiting_ but stay in the order queue; keep it from
  // growing past twice the bound.
  if (awaiting_order_.size() > 2 * MAX_CHANNELS_AWAITING_VERIFICATION) {
    // Rebuilds the queue from the ids still waiting, in their old order, so eviction still starts
    // with the oldest.
    std::deque<ShortChannelID> kept;
    for (const auto& id : awaiting_order_)
      if (awaiting_.contains(id)) kept.push_back(id);
    awaiting_order_.swap(kept);
  }
}

void ChannelDB::keep_orphan_locked(const json& payload) {
  try {
    const ShortChannelID scid(payload_bytes(payload, "short_channel_id"));
    // Updates are kept only for channels in the verifier; any other unknown id is ignored, so
    // arbitrary ids cannot fill the map.
    if (!awaiting_.contains(scid)) return;
    const int direction = payload_flags(payload, "channel_flags") & FLAG_DIRECTION;
    // One slot for each direction, newest timestamp first in line, so a channel holds at most two
    // updates. Their signatures are not checked until add_verified_locked replays them.
    auto& slot = orphans_[scid];
    const auto it = slot.find(direction);
    if (it == slot.end() || payload_int(it->second, "timestamp") < payload_int(payload, "timestamp"))
      slot[direction] = payload;
  } catch (const std::exception&) {
  }
}

void ChannelDB::add_verified_channel_info(const json& payload, std::optional<std::int64_t> capacity_sat) {
  {
    std::lock_guard guard(lock_);
    add_verified_locked(payload, capacity_sat);
  }
  // Outside the lock block, because update_counts fires events whose handlers may call back into
  // the store.
  update_counts();
}

// Returns false and changes nothing when the announcement does not parse. Otherwise it stores the
// channel, queues its row and replays the updates that were waiting for it.
bool ChannelDB::add_verified_locked(const json& payload, std::optional<std::int64_t> capacity_sat) {
  std::optional<ChannelInfo> info = channel_info_of(payload);
  if (!info) return false;
  info->capacity_sat = capacity_sat;
  const ShortChannelID scid = info->short_channel_id;
  g_.channels_for_node[info->node1_id].insert(scid);
  g_.channels_for_node[info->node2_id].insert(scid);
  g_.channels.insert_or_assign(scid, *info);
  // Needs the channel to be in g_.channels already; before that it would be put in none of the
  // count sets.
  update_policy_count_locked(scid);
  changed_locked();
  // A payload without its raw bytes lives in memory only and is gone after a restart.
  if (const Bytes raw = raw_of(payload); !raw.empty()) save_channel(scid, raw);
  // Updates that arrived while the channel waited in the verifier.
  awaiting_.erase(scid);
  if (const auto it = orphans_.find(scid); it != orphans_.end()) {
    // Taken out of the map before the replay, so each update is tried once, whatever comes of it.
    std::map<int, json> waiting = std::move(it->second);
    orphans_.erase(it);
    for (auto& [direction, update] : waiting) {
      (void)direction;
      try {
        // Must follow the insertion of the channel, or the update would be found orphaned again.
        // There is no age limit, and the signature, unchecked until now, is verified.
        add_channel_update_impl(update, std::nullopt, true, false);
      } catch (const std::exception& e) {
        logger().debugf("orphaned update for {} dropped: {}", scid.to_string(), e.what());
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Channel updates

void ChannelDB::verify_channel_update(const json& payload) const {
  // Throws on any failure. The "start_node" field is not part of the received message:
  // add_channel_update_impl has to add it before calling this.
  if (payload_bytes(payload, "chain_hash") != net().rev_genesis_bytes()) throw ValueError("wrong chain hash");
  const Bytes start_node = payload_bytes(payload, "start_node");
  const std::optional<ECPubkey> key = node_key(start_node);
  if (!key || !verify_sig_for_channel_update(payload, *key)) {
    const ShortChannelID scid(payload_bytes(payload, "short_channel_id"));
    throw ValueError(fmt::format("failed verifying channel update for {}", scid.to_string()));
  }
}

// Caches parsed public keys, so that repeated updates from one node do not parse its id again. An
// id that is not a valid key gives nullopt and is not cached.
std::optional<ECPubkey> ChannelDB::node_key(const Bytes& node_id) const {
  std::lock_guard guard(lock_);
  if (const auto it = node_keys_.find(node_id); it != node_keys_.end()) return it->second;
  try {
    ECPubkey key(node_id);
    // Bounded: a graph has far fewer nodes; past that, start again.
    if (node_keys_.size() >= kMaxCachedNodeKeys) node_keys_.clear();
    node_keys_.emplace(node_id, key);
    return key;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

UpdateStatus ChannelDB::add_channel_update(json payload, std::optional<std::int64_t> max_age, bool verify,
                                           bool verbose) {
  // The payload was taken by value because the implementation writes "start_node" into it.
  return add_channel_update_impl(payload, max_age, verify, verbose);
}

UpdateStatus ChannelDB::add_channel_update_impl(json& payload, std::optional<std::int64_t> max_age, bool verify,
                                                bool verbose) {
  const std::int64_t timestamp = payload_int(payload, "timestamp");
  const ShortChannelID scid(payload_bytes(payload, "short_channel_id"));
  const std::int64_t now_s = now();
  // With now = 1000 and max_age = 100, a timestamp of 899 is expired and 900 still passes.
  if (max_age && timestamp < now_s - *max_age) return UpdateStatus::EXPIRED;
  // Allows clocks to differ by up to a minute. A timestamp further ahead is refused, since once
  // stored it would block the node's genuine later updates.
  if (timestamp > now_s + 60) return UpdateStatus::DEPRECATED;
  // Taken again when called from add_channel_updates or add_verified_locked, which already hold
  // it.
  std::lock_guard guard(lock_);
  const auto chan = g_.channels.find(scid);
  if (chan == g_.channels.end()) {
    // Kept only if the channel is waiting in the verifier; the status is ORPHANED either way.
    keep_orphan_locked(payload);
    return UpdateStatus::ORPHANED;
  }
  const int channel_flags = payload_flags(payload, "channel_flags");
  // The message names a direction, not a node: bit 0 means node1 sent it, bit 1 means node2. The
  // stored channel supplies the id.
  const Bytes start_node = (channel_flags & FLAG_DIRECTION) == 0 ? chan->second.node1_id : chan->second.node2_id;
  payload["start_node"] = json_bytes(start_node);
  const PolicyIndex index{start_node, scid};
  std::optional<Policy> old;
  if (const auto it = g_.policies.find(index); it != g_.policies.end()) old = it->second;
  // A replacement has to be more than 60 seconds newer: with an old timestamp of 1000, 1060 is
  // refused and 1061 is taken. Standing before the signature check, this makes repeated gossip
  // cheap to reject.
  if (old && old->timestamp + 60 >= timestamp) return UpdateStatus::DEPRECATED;
  if (verify) verify_channel_update(payload);
  // Parsed before anything is stored, so a throw here or in the verification leaves the old policy
  // in place.
  Policy policy = Policy::from_msg(payload);
  g_.policies.insert_or_assign(index, policy);
  update_policy_count_locked(scid);
  changed_locked();
  if (Bytes raw = raw_of(payload); !raw.empty()) save_policy(policy.key, std::move(raw));
  // The first policy for a direction has nothing to be compared with and always counts as GOOD.
  if (!old) return UpdateStatus::GOOD;
  bool differs = false;
  // Notes whether any field differs and, if verbose, logs each change. The timestamp is not among
  // the compared fields, so a plain refresh is stored and saved but reported as UNCHANGED.
  const auto compare = [&](const char* name, const auto& a, const auto& b) {
    if (a == b) return;
    differs = true;
    if (verbose) {
      const auto text = [](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<std::int64_t>>)
          return v ? std::to_string(*v) : std::string("None");
        else
          return std::to_string(v);
      };
      logger().infof("{}: {} -> {}", name, text(a), text(b));
    }
  };
  compare("cltv_expiry_delta", old->cltv_expiry_delta, policy.cltv_expiry_delta);
  compare("htlc_minimum_msat", old->htlc_minimum_msat, policy.htlc_minimum_msat);
  compare("htlc_maximum_msat", old->htlc_maximum_msat, policy.htlc_maximum_msat);
  compare("fee_base_msat", old->fee_base_msat, policy.fee_base_msat);
  compare("fee_proportional_millionths", old->fee_proportional_millionths, policy.fee_proportional_millionths);
  compare("channel_flags", old->channel_flags, policy.channel_flags);
  compare("message_flags", old->message_flags, policy.message_flags);
  return differs ? UpdateStatus::GOOD : UpdateStatus::UNCHANGED;
}

// Sorts a batch by outcome, moving each payload into its list. One that throws appears in no list.
CategorizedChannelUpdates ChannelDB::add_channel_updates(std::vector<json> payloads,
                                                         std::optional<std::int64_t> max_age) {
  CategorizedChannelUpdates out;
  std::vector<std::pair<Bytes, Bytes>> writes;
  {
    // Held for the whole batch, so no other thread can reach save_policy while the pointer below
    // is set.
    std::lock_guard guard(lock_);
    // The batch's rows go to the file as one request.
    pending_policy_writes_ = &writes;
    for (json& payload : payloads) {
      try {
        switch (add_channel_update_impl(payload, max_age, true, false)) {
          case UpdateStatus::ORPHANED: out.orphaned.push_back(std::move(payload)); break;
          case UpdateStatus::EXPIRED: out.expired.push_back(std::move(payload)); break;
          case UpdateStatus::DEPRECATED: out.deprecated.push_back(std::move(payload)); break;
          case UpdateStatus::UNCHANGED: out.unchanged.push_back(std::move(payload)); break;
          case UpdateStatus::GOOD: out.good.push_back(std::move(payload)); break;
        }
      } catch (const std::exception& e) {
        // Bad signature, wrong chain or a malformed payload: stored nowhere.
        logger().debugf("dropping channel update: {}", e.what());
      }
    }
    // Must be cleared before the lock goes: it points at a local vector that is about to be moved
    // from and then destroyed.
    pending_policy_writes_ = nullptr;
  }
  if (!writes.empty()) {
    // One request and one prepared statement serve all rows, queued once the lock has been
    // released.
    sql<void>([writes = std::move(writes)](sqlite3* db) {
      SqlStatement stmt(db, "REPLACE INTO policy (key, msg) VALUES (?, ?)");
      for (const auto& [key, raw] : writes) {
        stmt.reset();
        stmt.bind(1, key).bind(2, raw).run();
      }
    });
  }
  update_counts();
  return out;
}

// The caller names the start node because the channel need not be in the public graph. The update
// is kept in memory only and replaces any earlier one for the same node and channel.
void ChannelDB::add_channel_update_for_private_channel(json payload, ByteSpan start_node_id) {
  if (!verify_sig_for_channel_update(payload, start_node_id)) return;
  try {
    payload["start_node"] = json_bytes(start_node_id);
    const Policy policy = Policy::from_msg(payload);
    // Built before the payload is moved into private_updates_ below, as is the policy.
    const PolicyIndex index{Bytes(start_node_id.begin(), start_node_id.end()), policy.short_channel_id()};
    std::lock_guard guard(lock_);
    private_updates_.insert_or_assign(index, std::move(payload));
    g_.private_policies.insert_or_assign(index, policy);
    changed_locked();
  } catch (const std::exception& e) {
    logger().debugf("dropping private channel update: {}", e.what());
  }
}

// Moves a channel into the set that matches its number of public policies, 0, 1 or 2. Clearing all
// three first means callers need not know the old count, and a removed channel ends up in none.
// Run it after every change to a channel or its policies.
void ChannelDB::update_policy_count_locked(const ShortChannelID& scid) {
  chans_with_0_policies_.erase(scid);
  chans_with_1_policies_.erase(scid);
  chans_with_2_policies_.erase(scid);
  const auto chan = g_.channels.find(scid);
  if (chan == g_.channels.end()) return;
  const int count = static_cast<int>(g_.policies.contains(PolicyIndex{chan->second.node1_id, scid})) +
                    static_cast<int>(g_.policies.contains(PolicyIndex{chan->second.node2_id, scid}));
  (count == 0 ? chans_with_0_policies_ : count == 1 ? chans_with_1_policies_ : chans_with_2_policies_).insert(scid);
}

// ---------------------------------------------------------------------------
// Node announcements

void ChannelDB::add_node_announcement(const json& payload) { add_node_announcement(std::vector<json>{payload}); }

void ChannelDB::add_node_announcement(const std::vector<json>& payloads, bool signatures_checked) {
  {
    std::lock_guard guard(lock_);
    for (const json& payload : payloads) {
      try {
        ParsedNodeAnnouncement parsed;
        try {
          parsed = parse_node_announcement(payload);
        } catch (const IncompatibleOrInsaneFeatures& e) {
          logger().infof("skipping node announcement with incompatible features: {}", e.what());
          continue;
        }
        const Bytes& node_id = parsed.info.node_id;
        const auto chans = g_.channels_for_node.find(node_id);
        // A node without a known channel is ignored, so its channel announcement has to be stored
        // first.
        if (chans == g_.channels_for_node.end() || chans->second.empty()) continue;
        // An equal timestamp is refused too. The test stands ahead of the signature check, so
        // repeats cost little.
        if (const auto it = g_.nodes.find(node_id); it != g_.nodes.end() && it->second.timestamp >= parsed.info.timestamp)
          continue;
        if (!signatures_checked && !verify_sig_for_node_announcement(payload)) {
          logger().infof("dropping node announcement with a bad signature from {}", bh2u(node_id));
          continue;
        }
        g_.nodes.insert_or_assign(node_id, parsed.info);
        changed_locked();
        if (Bytes raw = raw_of(payload); !raw.empty()) save_node_info(node_id, std::move(raw));
        // Addresses only accumulate here; those missing from a newer announcement stay known.
        auto& known = addresses_[node_id];
        std::vector<NodeAddress> added;
        for (const auto& a : parsed.addresses) {
          // Compared without the timestamp, so an address we have connected to is not added a
          // second time with timestamp 0.
          if (std::any_of(known.begin(), known.end(), [&](const NodeAddress& k) { return same_host_port(k, a.host, a.port); }))
            continue;
          known.insert(a);
          added.push_back(a);
        }
        save_node_addresses(node_id, std::move(added));
      } catch (const std::exception& e) {
        logger().infof("skipping node announcement: {}", e.what());
      }
    }
  }
  update_counts();
}

// ---------------------------------------------------------------------------
// Peers and addresses

void ChannelDB::add_recent_peer(const LNPeerAddr& peer) {
  const NodeAddress address{peer.host(), peer.port(), now()};
  {
    std::lock_guard guard(lock_);
    auto& known = addresses_[peer.pubkey()];
    // The old entry has to go first: a plain insert could leave the same endpoint in the set
    // twice, with two different times.
    std::erase_if(known, [&](const NodeAddress& a) { return same_host_port(a, address.host, address.port); });
    known.insert(address);
    // Removing the id before putting it at the front keeps the list free of duplicates, newest
    // first, and makes the cut below drop the oldest peer.
    std::erase(recent_peers_, peer.pubkey());
    recent_peers_.insert(recent_peers_.begin(), peer.pubkey());
    if (recent_peers_.size() > NUM_MAX_RECENT_PEERS) recent_peers_.resize(NUM_MAX_RECENT_PEERS);
  }
  save_recent_peer(peer.pubkey(), address);
}

std::optional<LNPeerAddr> ChannelDB::get_last_good_address(ByteSpan node_id) const {
  const Bytes id(node_id.begin(), node_id.end());
  std::lock_guard guard(lock_);
  const auto it = addresses_.find(id);
  if (it == addresses_.end() || it->second.empty()) return std::nullopt;
  // The address with the latest connection wins. If the node was never connected to, all
  // timestamps are 0 and an address that was merely announced is returned.
  const auto best = std::max_element(it->second.begin(), it->second.end(), [](const NodeAddress& a, const NodeAddress& b) {
    return a.timestamp < b.timestamp;
  });
  try {
    return LNPeerAddr(best->host, best->port, id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<LNPeerAddr> ChannelDB::get_recent_peers() const {
  // Before loading, the list would lack the peers from the file, so the call throws rather than
  // give a partial answer.
  if (!data_loaded()) throw VantorelError("channelDB data not loaded yet!");
  std::lock_guard guard(lock_);
  std::vector<LNPeerAddr> out;
  // Calls a method that takes `lock_` again. Nodes without a usable address are left out, so the
  // result can be shorter than recent_peers_.
  for (const Bytes& node_id : recent_peers_)
    if (auto addr = get_last_good_address(node_id)) out.push_back(std::move(*addr));
  return out;
}

std::vector<NodeAddress> ChannelDB::get_node_addresses(ByteSpan node_id) const {
  std::lock_guard guard(lock_);
  const auto it = addresses_.find(Bytes(node_id.begin(), node_id.end()));
  if (it == addresses_.end()) return {};
  return std::vector<NodeAddress>(it->second.begin(), it->second.end());
}

// Draws only from nodes whose announcement is stored. The ids are copied under the lock and
// shuffled after its release; a small graph gives fewer than 200.
std::vector<Bytes> ChannelDB::get_200_randomly_sorted_nodes_not_in(const std::set<Bytes>& node_ids) const {
  std::vector<Bytes> candidates;
  {
    std::lock_guard guard(lock_);
    for (const auto& [node_id, info] : g_.nodes)
      if (!node_ids.contains(node_id)) candidates.push_back(node_id);
  }
  std::mt19937_64 rng(std::random_device{}());
  std::shuffle(candidates.begin(), candidates.end(), rng);
  if (candidates.size() > 200) candidates.resize(200);
  return candidates;
}

// ---------------------------------------------------------------------------
// Pruning

std::vector<PolicyIndex> ChannelDB::get_old_policies(std::int64_t delta) const {
  // A policy exactly `delta` seconds old already counts as old, because the comparison below
  // includes the cutoff.
  const std::int64_t cutoff = now() - delta;
  std::lock_guard guard(lock_);
  std::vector<PolicyIndex> out;
  for (const auto& [index, policy] : g_.policies)
    if (policy.timestamp <= cutoff) out.push_back(index);
  return out;
}

void ChannelDB::prune_old_policies(std::int64_t delta) {
  const std::vector<PolicyIndex> old = get_old_policies(delta);
  if (!old.empty()) {
    std::lock_guard guard(lock_);
    for (const auto& index : old) {
      const auto it = g_.policies.find(index);
      // The list was made under an earlier hold of the lock, so an entry may be gone by now.
      if (it == g_.policies.end()) continue;
      // Reads the key from the entry, so it has to come before the erase.
      delete_policy(it->second.key);
      g_.policies.erase(it);
      update_policy_count_locked(index.second);
    }
    changed_locked();
    logger().infof("Deleting {} old policies", old.size());
  }
  update_counts();
}

// Removes every channel with no public policy, whether its policies were pruned or none ever
// arrived. Run after prune_old_policies, it also collects the channels which that call has
// emptied.
void ChannelDB::prune_orphaned_channels() {
  std::size_t n = 0;
  {
    std::lock_guard guard(lock_);
    // A copy, because each removal takes the id out of chans_with_0_policies_ and would upset a
    // loop over the set itself.
    const std::set<ShortChannelID> orphaned = chans_with_0_policies_;
    for (const auto& scid : orphaned) remove_channel_locked(scid);
    n = orphaned.size();
    if (n) logger().infof("Deleting {} orphaned channels", n);
  }
  update_counts();
}

void ChannelDB::remove_channel(const ShortChannelID& short_channel_id) {
  std::lock_guard guard(lock_);
  remove_channel_locked(short_channel_id);
}

void ChannelDB::remove_channel_locked(const ShortChannelID& scid) {
  const auto it = g_.channels.find(scid);
  if (it == g_.channels.end()) return;
  // The pointers lead into the channel's entry, so both nodes must be handled before the channel
  // is erased.
  for (const Bytes* node : {&it->second.node1_id, &it->second.node2_id}) {
    const auto entry = g_.channels_for_node.find(*node);
    if (entry == g_.channels_for_node.end()) continue;
    entry->second.erase(scid);
    // Drops a node's empty set, so channels_for_node lists only nodes that have a channel.
    if (entry->second.empty()) g_.channels_for_node.erase(entry);
  }
  g_.channels.erase(it);
  // After the erase, so the channel is taken out of the count sets and not put back.
  update_policy_count_locked(scid);
  changed_locked();
  delete_channel(scid);
}

// ---------------------------------------------------------------------------
// Loading

SqlFuture<void> ChannelDB::load_data() {
  return sql<void>([this](sqlite3* db) {
    // Tested on the worker, so a second request queued before the first has finished still finds
    // the data loaded and does nothing.
    if (data_loaded()) return;
    load_on_worker(db);
  });
}

Awaitable<void> ChannelDB::wait_data_loaded() {
  // Covers data loaded while no loop was running, when the event is never set.
  if (data_loaded()) co_return;
  co_await data_loaded_event_->wait();
}

// Reads the four tables into local maps without holding the lock, so the store stays usable
// meanwhile, then merges them in one locked step.
void ChannelDB::load_on_worker(sqlite3* db) {
  std::map<Bytes, std::set<NodeAddress>> addresses;
  std::map<ShortChannelID, ChannelInfo> channels;
  std::map<Bytes, NodeInfo> nodes;
  std::map<PolicyIndex, Policy> policies;
  std::size_t skipped = 0;

  // One table: each row through `row`; a row that does not decode is
  // skipped and logged; a table SQLite cannot read is logged and left.
  const auto read_table = [&](const char* table, const char* query, const auto& row) {
    // Two levels of try: the inner one loses a single row, the outer one ends a single table, and
    // in either case the remaining tables are still read.
    try {
      SqlStatement stmt(db, query);
      while (stmt.step()) {
        try {
          row(stmt);
        } catch (const std::exception& e) {
          ++skipped;
          logger().warningf("skipping a row of {} that does not decode: {}", table, e.what());
        }
      }
    } catch (const SqlError& e) {
      logger().errorf("cannot read table {}: {}", table, e.what());
    }
  };

  read_table("address", "SELECT node_id, host, port, timestamp FROM address", [&](SqlStatement& s) {
    const Bytes node_id = s.column_blob(0);
    if (node_id.size() != 33) throw ValueError("node id must be 33 bytes");
    // A NULL timestamp is read as 0, the mark of an address never connected to.
    addresses[node_id].insert(NodeAddress{s.column_text(1), s.column_int(2), s.is_null(3) ? 0 : s.column_int(3)});
  });
  read_table("channel_info", "SELECT short_channel_id, msg FROM channel_info", [&](SqlStatement& s) {
    // The table holds only the message, so a capacity passed to add_verified_channel_info does not
    // survive a restart.
    ChannelInfo info = ChannelInfo::from_raw_msg(s.column_blob(1));
    if (info.short_channel_id.to_bytes() != s.column_blob(0)) throw ValueError("key does not match the message");
    channels.insert_or_assign(info.short_channel_id, std::move(info));
  });
  read_table("node_info", "SELECT node_id, msg FROM node_info", [&](SqlStatement& s) {
    // Goes through the same parser as live gossip, so a node with features we cannot accept is
    // skipped here too. The parsed addresses are ignored, as they come from their own table.
    ParsedNodeAnnouncement parsed = parse_node_announcement(decode_typed(s.column_blob(1), "node_announcement"));
    if (parsed.info.node_id != s.column_blob(0)) throw ValueError("key does not match the message");
    nodes.insert_or_assign(parsed.info.node_id, std::move(parsed.info));
  });
  read_table("policy", "SELECT key, msg FROM policy", [&](SqlStatement& s) {
    const Bytes key = s.column_blob(0);
    // The start node comes from the key, since the stored message gives only a direction.
    Policy policy = Policy::from_raw_msg(key, s.column_blob(1));
    policies.insert_or_assign(PolicyIndex{policy.start_node(), policy.short_channel_id()}, std::move(policy));
  });

  // Recent peers: the nodes we last connected to (an address only
  // announced, timestamp 0, is no connection).
  std::vector<std::pair<std::int64_t, Bytes>> newest;
  for (const auto& [node_id, set] : addresses) {
    std::int64_t best = 0;
    // A node's latest connection over all its addresses decides its place among the recent peers.
    for (const auto& a : set) best = std::max(best, a.timestamp);
    if (best > 0) newest.emplace_back(best, node_id);
  }
  std::sort(newest.begin(), newest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (newest.size() > NUM_MAX_RECENT_PEERS) newest.resize(NUM_MAX_RECENT_PEERS);

  {
    std::lock_guard guard(lock_);
    // Gossip that arrived before loading is newer than the file: it wins.
    for (auto& [node_id, set] : addresses) addresses_[node_id].insert(set.begin(), set.end());
    for (auto& [scid, info] : channels) {
      // emplace leaves an existing channel alone, and one already present has its
      // channels_for_node entries, so the rest can be skipped.
      if (!g_.channels.emplace(scid, info).second) continue;
      g_.channels_for_node[info.node1_id].insert(scid);
      g_.channels_for_node[info.node2_id].insert(scid);
    }
    for (auto& [id, info] : nodes) g_.nodes.emplace(id, std::move(info));
    for (auto& [index, policy] : policies) g_.policies.emplace(index, std::move(policy));
    // Peers connected to before loading take precedence; the list from the file is used only if
    // there are none.
    if (recent_peers_.empty())
      for (auto& [ts, node_id] : newest) recent_peers_.push_back(node_id);
    // Covers all channels, not just the loaded ones, because a policy from the file may belong to
    // a channel that gossip delivered first.
    for (const auto& [scid, info] : g_.channels) update_policy_count_locked(scid);
    // This flag travels with copies of the graph; data_loaded_ below is the one the store tests
    // without the lock, and it is set after the merge is complete.
    g_.data_loaded = true;
    changed_locked();
    logger().infof("num_channels_partitioned_by_policy_count. 0: {}, 1: {}, 2: {}", chans_with_0_policies_.size(),
                   chans_with_1_policies_.size(), chans_with_2_policies_.size());
    if (skipped) logger().warningf("{} rows of the gossip database were skipped", skipped);
    data_loaded_.store(true);
  }
  update_counts();
  if (loop().is_running()) {
    // The event is set on the loop's own thread, not on this worker. The callback holds a shared
    // pointer, so the event outlives the store if need be.
    call_soon_threadsafe(loop(), [event = data_loaded_event_] { event->set(); });
  }
  fire("gossip_db_loaded");
}

// ---------------------------------------------------------------------------
// Reads

std::shared_ptr<const GossipGraph> ChannelDB::graph() const {
  // Copies the whole graph only when it has changed since the last copy. Callers share the result
  // and can read it without the lock; one they already hold never changes under them.
  std::lock_guard guard(lock_);
  if (dirty_ || !snapshot_) {
    snapshot_ = std::make_shared<const GossipGraph>(g_);
    dirty_ = false;
  }
  return snapshot_;
}

std::optional<ChannelInfo> ChannelDB::get_channel_info(const ShortChannelID& scid, const MyChannels* my_channels) const {
  std::lock_guard guard(lock_);
  return g_.get_channel_info(scid, my_channels);
}

std::optional<Policy> ChannelDB::get_policy_for_node(const ShortChannelID& scid, ByteSpan node_id,
                                                     const MyChannels* my_channels) const {
  const std::int64_t now_s = now();
  std::lock_guard guard(lock_);
  return g_.get_policy_for_node(scid, node_id, my_channels, now_s);
}

std::set<ShortChannelID> ChannelDB::get_channels_for_node(ByteSpan node_id, const MyChannels* my_channels) const {
  std::lock_guard guard(lock_);
  return g_.get_channels_for_node(node_id, my_channels);
}

std::optional<std::pair<Bytes, Bytes>> ChannelDB::get_endnodes_for_chan(const ShortChannelID& scid,
                                                                        const MyChannels* my_channels) const {
  std::lock_guard guard(lock_);
  return g_.get_endnodes_for_chan(scid, my_channels);
}

std::set<ShortChannelID> ChannelDB::get_channel_ids() const {
  std::lock_guard guard(lock_);
  std::set<ShortChannelID> out;
  for (const auto& [scid, info] : g_.channels) out.insert(scid);
  return out;
}

std::vector<ShortChannelID> ChannelDB::unknown_channel_ids(const std::vector<ShortChannelID>& ids) const {
  std::shared_ptr<UnverifiedChannelQueue> verifier;
  std::vector<ShortChannelID> out;
  {
    std::lock_guard guard(lock_);
    // Copied here and asked after the lock is released, because the verifier has a lock of its
    // own.
    verifier = verifier_;
    for (const auto& id : ids)
      if (!g_.channels.contains(id)) out.push_back(id);
  }
  // Ids the chain check refused are not worth asking for again.
  if (verifier) std::erase_if(out, [&](const ShortChannelID& id) { return verifier->refused_lately(id); });
  return out;
}

std::optional<NodeInfo> ChannelDB::get_node_info_for_node_id(ByteSpan node_id) const {
  std::lock_guard guard(lock_);
  const NodeInfo* info = g_.get_node_info_for_node_id(node_id);
  if (info == nullptr) return std::nullopt;
  // Returned as a copy, since the pointer leads into the graph and is good only while the lock is
  // held.
  return *info;
}

std::map<Bytes, NodeInfo> ChannelDB::get_node_infos() const {
  std::lock_guard guard(lock_);
  return g_.nodes;
}

std::map<PolicyIndex, Policy> ChannelDB::get_node_policies() const {
  std::lock_guard guard(lock_);
  return g_.policies;
}

std::array<std::size_t, 3> ChannelDB::get_num_channels_partitioned_by_policy_count() const {
  std::lock_guard guard(lock_);
  return {chans_with_0_policies_.size(), chans_with_1_policies_.size(), chans_with_2_policies_.size()};
}

std::size_t ChannelDB::num_awaiting_verification() const {
  std::lock_guard guard(lock_);
  return awaiting_.size();
}

std::size_t ChannelDB::num_orphaned_updates() const {
  std::lock_guard guard(lock_);
  std::size_t n = 0;
  // Counts updates, not channels: one channel contributes up to two.
  for (const auto& [scid, slot] : orphans_) n += slot.size();
  return n;
}

// Takes the three counts under one hold of the lock, so they agree with each other, and fires the
// events after releasing it. Call it without holding `lock_`, or handlers would run inside the
// caller's locked section.
void ChannelDB::update_counts() {
  std::int64_t nodes = 0, channels = 0, policies = 0;
  {
    std::lock_guard guard(lock_);
    nodes = static_cast<std::int64_t>(g_.nodes.size());
    channels = static_cast<std::int64_t>(g_.channels.size());
    policies = static_cast<std::int64_t>(g_.policies.size());
    num_nodes_.store(nodes);
    num_channels_.store(channels);
    num_policies_.store(policies);
  }
  fire("channel_db", EventArgs{nodes, channels, policies});
  fire("ln_gossip_sync_progress");
}

json ChannelDB::to_dict() const {
  // Held for the whole dump, so nodes, channels and policies describe the same moment.
  std::lock_guard guard(lock_);
  json nodes = json::array();
  for (const auto& [node_id, info] : g_.nodes) {
    json entry = info.to_json();
    json addrs = json::array();
    if (const auto it = addresses_.find(node_id); it != addresses_.end()) {
      for (const auto& a : it->second) {
        json addr = json::object();
        addr["host"] = a.host;
        addr["port"] = a.port;
        addr["timestamp"] = a.timestamp;
        addrs.push_back(std::move(addr));
      }
    }
    entry["addresses"] = std::move(addrs);
    nodes.push_back(std::move(entry));
  }
  json channels = json::array();
  for (const auto& [id, info] : g_.channels) {
    const ShortChannelID scid = id;
    json entry = info.to_json();
    const auto policy_json = [&](const Bytes& node) -> json {
      const auto it = g_.policies.find(PolicyIndex{node, scid});
      // A direction without a policy is written as null, so "policy1" and "policy2" are present
      // for every channel.
      return it == g_.policies.end() ? json() : it->second.to_json();
    };
    entry["policy1"] = policy_json(info.node1_id);
    entry["policy2"] = policy_json(info.node2_id);
    channels.push_back(std::move(entry));
  }
  json out = json::object();
  out["nodes"] = std::move(nodes);
  out["channels"] = std::move(channels);
  return out;
}

}  // namespace vantorel::ln
