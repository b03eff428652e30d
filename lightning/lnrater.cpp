/*
 * Turns the channel policies of the gossip graph into per-node statistics, rates the nodes against
 * each other and draws one to open a channel with. A suggestion first refreshes the results if
 * enough time or sync progress has passed, then draws from the stored ratings, which may include
 * nodes from earlier runs. Statistics and ratings are two maps written together under one mutex,
 * so a rated node has statistics too. That mutex is never held across a co_await: the analysis
 * takes it itself once the blocking pool has finished.
 */
#include "lightning/lnrater.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "core/asyncio.h"
#include "core/exceptions.h"
#include "lightning/lnrouter.h"

namespace vantorel::ln {

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The generator sits behind a shared pointer because std::function may be copied: copies then
// advance one sequence instead of replaying the same numbers.
LNRater::Random default_random() {
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [rng] { return std::uniform_real_distribution<double>(0.0, 1.0)(*rng); };
}

}  // namespace

// An empty random source is replaced here, while an empty clock is kept and handled by now(). The
// host is held by reference and must outlive the rater.
LNRater::LNRater(LNRaterHost& host, Clock clock, Random random)
    : Logger("lnrater.LNRater"),
      host_(host),
      clock_(std::move(clock)),
      random_(random ? std::move(random) : default_random()) {}

LNRater::~LNRater() = default;

std::int64_t LNRater::now() const { return clock_ ? clock_() : unix_now(); }

std::map<Bytes, NodeStats> LNRater::node_stats() const {
  std::lock_guard lock(mutex_);
  return node_stats_;
}

std::map<Bytes, double> LNRater::node_ratings() const {
  std::lock_guard lock(mutex_);
  return node_ratings_;
}

// Exclusion rules run before the sums that can throw, so a node already ruled out by size or age
// gives no value rather than an error. Passing the first check also guarantees at least 15
// policies, which keeps the divisions by n and the median lookup valid.
std::optional<NodeStats> LNRater::compute_node_stats(const std::vector<std::pair<ShortChannelID, Policy>>& policies,
                                                     std::int64_t height) {
  using i128 = __int128;
  const std::int64_t n = static_cast<std::int64_t>(policies.size());
  if (n < EXCLUDE_NUM_CHANNELS) return std::nullopt;

  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  std::int64_t highest = std::numeric_limits<std::int64_t>::min();
  i128 height_sum = 0;
  for (const auto& [scid, policy] : policies) {
    const std::int64_t h = scid.block_height();
    lowest = std::min(lowest, h);
    highest = std::max(highest, h);
    height_sum += h;
  }
  // Age counts from the oldest channel. At height 800000 that channel must be at block 791360 or
  // lower, since the limit is 8640 blocks.
  const std::int64_t node_age = height - lowest;
  if (node_age < EXCLUDE_NODE_AGE) return std::nullopt;
  // The mean channel age h - sum / n compared in integers: h x n - sum.
  if (static_cast<i128>(height) * n - height_sum < static_cast<i128>(EXCLUDE_MEAN_CHANNEL_AGE) * n)
    return std::nullopt;
  // Activity counts from the newest channel: at height 800000 it must be at block 787040 or
  // higher, as exactly 12960 blocks still passes.
  const std::int64_t blocks_since_last = height - highest;
  if (blocks_since_last > EXCLUDE_BLOCKS_LAST_CHANNEL) return std::nullopt;

  // The maximum HTLC stands for the capacity.
  std::vector<std::int64_t> capacities;
  capacities.reserve(policies.size());
  i128 capacity_sum = 0;
  for (const auto& [scid, policy] : policies) {
    // A single policy without a maximum leaves out the whole node, because the sum, mean and
    // median need a value from each policy.
    if (!policy.htlc_maximum_msat) return std::nullopt;
    capacities.push_back(*policy.htlc_maximum_msat);
    capacity_sum += *policy.htlc_maximum_msat;
  }
  if (capacity_sum < static_cast<i128>(EXCLUDE_MEAN_CAPACITY_MSAT) * n) return std::nullopt;
  // The sum is kept in 128 bits so that it cannot wrap before this check, which makes the later
  // narrowing to 64 bits lossless.
  if (capacity_sum > std::numeric_limits<std::int64_t>::max()) throw ValueError("total capacity out of range");

  i128 fee_sum = 0;
  for (const auto& [scid, policy] : policies) {
    // Fees are compared for one fixed amount, which folds base and proportional parts into a
    // single rate. A base of 1000 msat and 100 millionths on 100000000 msat cost 1000 + 10000 =
    // 11000 msat, a rate of 0.00011.
    const std::optional<std::int64_t> fee =
        fee_for_edge_msat(FEE_AMOUNT_MSAT, policy.fee_base_msat, policy.fee_proportional_millionths);
    if (!fee) throw ValueError("fee out of range");
    fee_sum += *fee;
  }
  // Fees are integers: the mean rate is one correctly rounded division, so
  // a mean exactly at the limit compares equal to it.
  const double mean_fee_rate =
      static_cast<double>(fee_sum) / (static_cast<double>(FEE_AMOUNT_MSAT) * static_cast<double>(n));
  if (mean_fee_rate > EXCLUDE_EFFECTIVE_FEE_RATE) return std::nullopt;

  std::sort(capacities.begin(), capacities.end());
  // With 15 capacities the median is the one at index 7; with 16 it is the mean of those at 7 and
  // 8.
  const std::size_t mid = capacities.size() / 2;
  const double median = capacities.size() % 2 == 1
                            ? static_cast<double>(capacities[mid])
                            : (static_cast<double>(capacities[mid - 1]) + static_cast<double>(capacities[mid])) / 2.0;

  NodeStats stats;
  stats.number_channels = n;
  stats.total_capacity_msat = static_cast<std::int64_t>(capacity_sum);
  stats.median_capacity_msat = median;
  stats.mean_capacity_msat = static_cast<double>(capacity_sum) / static_cast<double>(n);
  stats.node_age_block_height = node_age;
  stats.mean_channel_age_block_height =
      static_cast<double>(height) - static_cast<double>(height_sum) / static_cast<double>(n);
  stats.blocks_since_last_channel = blocks_since_last;
  stats.mean_fee_rate = mean_fee_rate;
  return stats;
}

// Ratings are relative to the best values in the given map, so adding one node can shift the
// others. For statistics from compute_node_stats they lie between 0 and 1. A node alone in the map
// with a fee rate of 0.0001 gets (0.2 + 0.8 + 0.01) / 2 = 0.505.
std::map<Bytes, double> LNRater::compute_ratings(const std::map<Bytes, NodeStats>& stats) {
  std::map<Bytes, double> ratings;
  if (stats.empty()) return ratings;
  std::int64_t max_channels = 0;
  std::int64_t max_capacity = 0;
  double min_fee_rate = std::numeric_limits<double>::infinity();
  for (const auto& [id, s] : stats) {
    max_channels = std::max(max_channels, s.number_channels);
    max_capacity = std::max(max_capacity, s.total_capacity_msat);
    min_fee_rate = std::min(min_fee_rate, s.mean_fee_rate);
  }
  for (const auto& [id, s] : stats) {
    const double channels = max_channels > 0 ? static_cast<double>(s.number_channels) / max_channels : 0.0;
    const double capacity =
        max_capacity > 0 ? static_cast<double>(s.total_capacity_msat) / static_cast<double>(max_capacity) : 0.0;
    // The numerator never exceeds the node's own rate, which caps this term at 1; the floor in the
    // divisor avoids dividing by zero for a node that charges nothing.
    const double fees = std::min(0.000001, min_fee_rate) / std::max(0.0000000001, s.mean_fee_rate);
    ratings[id] = (0.2 * channels + 0.8 * capacity + 1.0 * fees) / 2.0;
  }
  return ratings;
}

Awaitable<void> LNRater::analyze_graph_async() {
  co_await host_.wait_gossip_loaded();
  const std::shared_ptr<const GossipGraph> graph = host_.graph_source().graph();
  auto lists = std::make_shared<PoliciesByNode>();
  for (const auto& [index, policy] : graph->policies) (*lists)[index.first].emplace_back(index.second, policy);
  const std::int64_t height = host_.local_height();

  // Named before the co_await: a temporary inside the awaited expression is
  // not safe across the suspension with g++ 12.
  std::function<std::map<Bytes, NodeStats>()> work = [this, lists, height] {
    std::map<Bytes, NodeStats> out;
    for (const auto& [node_id, policies] : *lists) {
      // Caught per node, so unusable policies cost only that node its statistics and not the whole
      // analysis.
      try {
        if (std::optional<NodeStats> s = compute_node_stats(policies, height)) out.emplace(node_id, *s);
      } catch (const std::exception&) {
        logger().exception("Could not use channel policies for calculating statistics.");
      }
    }
    return out;
  };
  std::map<Bytes, NodeStats> stats = co_await run_blocking(std::move(work));

  // Locked only after the pool work is done, so readers are not blocked during the statistics and
  // no lock spans a suspension.
  std::lock_guard lock(mutex_);
  policies_by_nodes_ = std::move(*lists);
  // Earlier results are overwritten per node, not cleared.
  for (auto& [node_id, s] : stats) node_stats_[node_id] = s;
  // Rated over the merged map, not just this run's nodes, so that old and new entries are scaled
  // by the same maxima.
  for (const auto& [node_id, rating] : compute_ratings(node_stats_)) node_ratings_[node_id] = rating;
  last_analyzed_ = now();
}

Awaitable<void> LNRater::maybe_analyze_graph_async() {
  const std::optional<int> progress = host_.get_sync_progress_estimate();
  const std::size_t known_nodes = host_.graph_source().graph()->nodes.size();
  // Without a progress estimate a graph of up to 500 nodes is not analysed. A larger one goes on
  // with 0 percent, which leaves only the time rule to trigger a run.
  if (!progress && known_nodes <= 500) co_return;
  const int percent = progress.value_or(0);
  const std::int64_t t = now();
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    // Progress triggers a run from 30 percent and then after 10 more points: after a run at 30,
    // the next comes at 40. Otherwise more than 600 seconds must have passed.
    due = (percent >= 30 && percent >= last_progress_percent_ + 10) || t - last_analyzed_ > RATER_UPDATE_TIME_SEC;
  }
  if (!due) co_return;
  co_await analyze_graph_async();
  std::lock_guard lock(mutex_);
  // Recorded only after the analysis succeeded, so one that throws does not use up the progress
  // step. The time stored is that from before the run, replacing the later one the analysis set.
  last_progress_percent_ = percent;
  last_analyzed_ = t;
}

std::optional<std::pair<Bytes, NodeStats>> LNRater::suggest_node_channel_open() {
  const std::vector<Bytes> peers = host_.channel_peers();
  std::vector<std::pair<Bytes, double>> candidates;
  std::map<Bytes, NodeStats> stats;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [node_id, rating] : node_ratings_)
      if (std::find(peers.begin(), peers.end(), node_id) == peers.end()) candidates.emplace_back(node_id, rating);
    // Copied under the same lock as the ratings, so the lookup of the chosen node below cannot
    // miss.
    stats = node_stats_;
  }
  if (candidates.empty()) return std::nullopt;
  double total = 0;
  for (const auto& c : candidates) total += c.second;
  // Weighted choice; the last candidate takes what rounding leaves.
  const double target = random_() * total;
  std::size_t chosen = candidates.size() - 1;
  double running = 0;
  // Walks the running sum until it passes the target. Ratings 0.2, 0.3 and 0.5 with a draw of 0.4
  // give sums 0.2, then 0.5, so the second candidate is chosen.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    running += candidates[i].second;
    if (target < running) {
      chosen = i;
      break;
    }
  }
  const Bytes& node_id = candidates[chosen].first;
  const NodeStats& s = stats.at(node_id);
  const NodeInfo* info = host_.graph_source().graph()->get_node_info_for_node_id(node_id);
  const std::string alias = info != nullptr ? info->alias : "unknown node alias";
  logger().infof(
      "node alias: {}, channels: {}, total capacity: {} msat, median capacity: {} msat, mean capacity: {} msat, "
      "node age: {} blocks, mean channel age: {} blocks, blocks since last channel: {}, mean fee rate: {}, "
      "score: {}",
      alias, s.number_channels, s.total_capacity_msat, s.median_capacity_msat, s.mean_capacity_msat,
      s.node_age_block_height, s.mean_channel_age_block_height, s.blocks_since_last_channel, s.mean_fee_rate,
      candidates[chosen].second);
  return std::make_pair(node_id, s);
}

Awaitable<std::optional<Bytes>> LNRater::suggest_peer_async() {
  co_await maybe_analyze_graph_async();
  bool rated = false;
  {
    std::lock_guard lock(mutex_);
    rated = !node_ratings_.empty();
  }
  if (!rated) co_return std::nullopt;
  const auto suggestion = suggest_node_channel_open();
  if (!suggestion) co_return std::nullopt;
  co_return suggestion->first;
}

// The calling thread waits for the coroutine, so it must not be the loop's own thread, which has
// to run it.
std::optional<Bytes> LNRater::suggest_peer() { return run_sync(host_.event_loop(), suggest_peer_async()); }
void LNRater::maybe_analyze_graph() { run_sync(host_.event_loop(), maybe_analyze_graph_async()); }
void LNRater::analyze_graph() { run_sync(host_.event_loop(), analyze_graph_async()); }

}  // namespace vantorel::ln
