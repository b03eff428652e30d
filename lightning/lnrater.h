// Node rating: scores well-connected nodes of the public graph from their
// channel policies and suggests one as the partner of a new channel.
//
// The rater reads one graph snapshot per analysis.  It lists each node's
// policies, computes per-node statistics on the blocking pool (leaving out
// young, small, dear or inactive nodes), rates the rest by channel count,
// capacity and fee rate, and picks a suggestion at random, weighted by the
// rating, among the nodes we have no channel with.
//
// The analysis itself runs on the event loop; `maybe_analyze_graph`,
// `analyze_graph` and `suggest_peer` are called from other threads (the GUI,
// commands) and wait for it.  The rater's results are read under its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/asyncio_fwd.h"
#include "core/crypto.h"
#include "core/logging.h"
#include "lightning/gossip_graph.h"
#include "lightning/lnutil.h"

namespace vantorel::ln {

inline constexpr std::int64_t MONTH_IN_BLOCKS = 4320;
inline constexpr std::int64_t RATER_UPDATE_TIME_SEC = 600;
inline constexpr std::int64_t FEE_AMOUNT_MSAT = 100000000;
inline constexpr std::int64_t EXCLUDE_NUM_CHANNELS = 15;
inline constexpr std::int64_t EXCLUDE_MEAN_CAPACITY_MSAT = 1000000000;
inline constexpr std::int64_t EXCLUDE_NODE_AGE = 2 * MONTH_IN_BLOCKS;
inline constexpr std::int64_t EXCLUDE_MEAN_CHANNEL_AGE = EXCLUDE_NODE_AGE;
inline constexpr double EXCLUDE_EFFECTIVE_FEE_RATE = 0.0015;
inline constexpr std::int64_t EXCLUDE_BLOCKS_LAST_CHANNEL = 3 * MONTH_IN_BLOCKS;

struct NodeStats {
  std::int64_t number_channels = 0;
  std::int64_t total_capacity_msat = 0;  // the sum of the maximum HTLCs
  double median_capacity_msat = 0;
  double mean_capacity_msat = 0;
  std::int64_t node_age_block_height = 0;
  double mean_channel_age_block_height = 0;
  std::int64_t blocks_since_last_channel = 0;
  double mean_fee_rate = 0;

  friend bool operator==(const NodeStats&, const NodeStats&) = default;
};

// What the rater needs of the node: the Lightning worker's channel peers,
// the gossip worker's sync progress, the chain height, the graph and the
// loop.  The workers implement it.
class LNRaterHost {
 public:
  virtual ~LNRaterHost() = default;
  // Node ids of the peers we have channels with (called on the loop).
  virtual std::vector<Bytes> channel_peers() const = 0;
  // The gossip worker's estimate of its sync progress in percent, or no
  // value while it cannot tell (called on the loop).
  virtual std::optional<int> get_sync_progress_estimate() const = 0;
  // The local chain height.
  virtual std::int64_t local_height() const = 0;
  virtual GossipGraphSource& graph_source() = 0;
  virtual EventLoop& event_loop() = 0;
  // Completes once the gossip store has loaded its file (awaited on the loop).
  virtual Awaitable<void> wait_gossip_loaded() = 0;
};

// node id -> (short channel id, policy) of every policy the node announced.
using PoliciesByNode = std::map<Bytes, std::vector<std::pair<ShortChannelID, Policy>>>;

class LNRater : public Logger {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix time in seconds
  using Random = std::function<double()>;       // uniform in [0, 1)

  explicit LNRater(LNRaterHost& host, Clock clock = {}, Random random = {});
  ~LNRater() override;

  // Blocking calls for threads other than the loop's: they run on the loop
  // and wait.  suggest_peer analyses when due and returns a suggested node
  // id, or no value when there is none.
  std::optional<Bytes> suggest_peer();
  void maybe_analyze_graph();
  void analyze_graph();

  // The same on the loop.
  Awaitable<std::optional<Bytes>> suggest_peer_async();
  Awaitable<void> maybe_analyze_graph_async();
  Awaitable<void> analyze_graph_async();

  // A rated node we have no channel with, chosen with a probability
  // proportional to its rating, with its statistics; no value when every
  // rated node is a channel peer (or none is rated).  On the loop.
  std::optional<std::pair<Bytes, NodeStats>> suggest_node_channel_open();

  // Copies of the results.
  std::map<Bytes, NodeStats> node_stats() const;
  std::map<Bytes, double> node_ratings() const;

  // The statistics of one node at chain height `height`, or no value when a
  // rule leaves it out.  ValueError for data that cannot be used (a fee or
  // a capacity sum beyond 64 bits).
  static std::optional<NodeStats> compute_node_stats(const std::vector<std::pair<ShortChannelID, Policy>>& policies,
                                                     std::int64_t height);
  // The ratings of every node with statistics.
  static std::map<Bytes, double> compute_ratings(const std::map<Bytes, NodeStats>& stats);

 private:
  std::int64_t now() const;

  LNRaterHost& host_;
  Clock clock_;
  Random random_;
  mutable std::mutex mutex_;
  PoliciesByNode policies_by_nodes_;
  std::map<Bytes, NodeStats> node_stats_;
  std::map<Bytes, double> node_ratings_;
  std::int64_t last_analyzed_ = 0;
  int last_progress_percent_ = 0;
};

}  // namespace vantorel::ln
