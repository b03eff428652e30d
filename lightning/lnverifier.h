// The channel announcement verifier: before a channel heard of through
// gossip enters the graph, it proves that the channel's funding output
// exists on chain.  The short channel id names a block, a transaction
// position and an output; the verifier asks the main wallet server for the
// transaction id at that position with its Merkle branch, checks the branch
// against our own header chain, fetches the transaction and compares the
// output with the P2WSH of the 2-of-2 funding script over the two announced
// bitcoin keys.  A proved channel goes to the store with the output's value
// as its capacity.
//
// The verifier is a job on the main server: it restarts whenever the main
// server changes.  Its queue survives restarts; only the set of ids whose
// verification has started is cleared, so that what one server left
// unfinished is tried on the next.
//
// Bounds: at most kMaxVerificationsInFlight verifications run at once, so a
// peer's gossip costs a bounded number of server requests, and at most
// kMaxQueued announcements wait (newer ones are refused).  Only a server's
// definite answer that no transaction sits at the named position (or a
// transaction without the named output) blacklists an id; a time-out, a
// lost connection or any other failure leaves it queued.
//
// Threads: add_new_channel_info() and the read accessors may be called from
// any thread (they take `lock`); everything else runs on the event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/asyncio_fwd.h"
#include "core/network_job.h"
#include "lightning/gossip_graph.h"
#include "lightning/lnutil.h"

namespace vantorel {
class Network;
}

namespace vantorel::ln {

using json = nlohmann::ordered_json;

class VerifiedChannelSink;

// Whether a wallet server's error reply to "blockchain.transaction.id_from_pos"
// says for certain that the block has no transaction at the asked position.
//
// Servers answer such a request with the error code 1 (a well-formed request
// that cannot be answered) and a message naming the position: the test
// server says "no transaction at position <pos> in block <height>", servers
// indexing a litecoind node say "no tx at position <pos> in block at height
// <height>".  Every other error is not definite: the same code with "block at
// height <h> not found" (or a database error) comes from a server that is
// behind or broken, other codes mean a bad request or a busy server.  Such
// an id is asked again, never blacklisted.
bool is_definite_no_tx_at_position(long long code, std::string_view message);

class LNChannelVerifier : public NetworkJobOnDefaultServer, public UnverifiedChannelQueue {
 public:
  // Verifications under way at once; the others wait for later passes.
  static constexpr std::size_t kMaxVerificationsInFlight = 10;
  // Announcements waiting at most; newer ones are refused.
  static constexpr std::size_t kMaxQueued = 10000;
  // Blacklisted ids remembered at most (the oldest are forgotten first;
  // a forgotten id only costs a request again).
  static constexpr std::size_t kMaxBlacklisted = 100000;
  // How long an id refused for its funding script is not queried again,
  // and how many such ids are remembered.
  static constexpr std::chrono::seconds kRefusalMemory{3600};
  static constexpr std::size_t kMaxRefused = 100000;

  LNChannelVerifier(Network& network, VerifiedChannelSink& channel_db);
  ~LNChannelVerifier() override;

  // Queues an announcement (a decoded channel_announcement with its
  // 33-byte `bitcoin_key_1` and `bitcoin_key_2`).  False when the id is
  // already queued or blacklisted, when the queue is full or the payload
  // lacks the keys; true when queued.  Any thread.
  bool add_new_channel_info(const ShortChannelID& short_channel_id, const json& payload) override;

  // Any thread.
  bool is_queued(const ShortChannelID& short_channel_id) const;
  bool is_blacklisted(const ShortChannelID& short_channel_id) const;
  // Blacklisted, or refused for a wrong funding script within the last
  // kRefusalMemory (a correct announcement of the same id pushed to us is
  // still checked; only our own queries skip it meanwhile).
  bool refused_lately(const ShortChannelID& short_channel_id) const override;
  std::size_t num_queued() const;
  std::size_t num_in_flight() const;

  // How often the main pass runs (0.1 s).
  void set_loop_interval(std::chrono::milliseconds interval) { loop_interval_ = interval; }
  // How long an id whose check failed for a passing reason waits before it
  // is tried again on the same server (30 s); a new main server tries it at
  // once.
  void set_retry_delay(std::chrono::milliseconds delay);

 protected:
  void _reset() override;
  Awaitable<void> _start_tasks() override;

 private:
  Awaitable<void> main();
  // One pass over the queue.
  Awaitable<void> _verify_some_channels();
  // `in_flight` counts the verification while the task lives.
  Awaitable<void> verify_channel(ShortChannelID short_channel_id, json payload, std::shared_ptr<void> in_flight);
  Awaitable<void> verify_channel_steps(const ShortChannelID& short_channel_id, const json& payload);

  // Outcomes of one verification (each takes `lock`).
  void blacklist_locked(const ShortChannelID& short_channel_id);
  void blacklist(const ShortChannelID& short_channel_id);
  void drop_from_queue(const ShortChannelID& short_channel_id);
  // Dropped from the queue and remembered as refused.
  void refuse(const ShortChannelID& short_channel_id);
  // Still queued; tried again after the retry delay, or on the next server.
  void retry_later(const ShortChannelID& short_channel_id);

  Network& network_;
  VerifiedChannelSink& channel_db_;
  std::chrono::milliseconds loop_interval_{100};
  std::chrono::milliseconds retry_delay_{30000};

  mutable std::mutex lock;
  // Kept across restarts.
  std::map<ShortChannelID, json> unverified_channel_info;
  std::set<ShortChannelID> blacklist_;
  std::deque<ShortChannelID> blacklist_order_;
  std::map<ShortChannelID, std::chrono::steady_clock::time_point> refused_;
  std::deque<std::pair<ShortChannelID, std::chrono::steady_clock::time_point>> refused_order_;
  bool queue_full_logged_ = false;
  // Per run.
  std::set<ShortChannelID> started_verifying_channel;
  std::map<ShortChannelID, std::chrono::steady_clock::time_point> retry_after_;
  std::size_t in_flight_ = 0;
};

}  // namespace vantorel::ln
