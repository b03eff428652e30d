/*
 * Proves announced channels against the chain before the sink hears of them. main() runs a pass
 * each loop interval; the pass picks queued ids whose block our chain has reached, reads the
 * header and spawns one verify_channel() task per id, up to the in-flight limit. An id under way
 * stays in the queue and is marked in started_verifying_channel, which keeps later passes off it
 * until an outcome (blacklist, refuse, retry_later, drop_from_queue) or _reset() takes the mark
 * away. Queue, marks, retry times and refusals are touched under `lock`.
 */
#include "lightning/lnverifier.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bytes.h"
#include "core/threads.h"
#include "core/transaction.h"
#include "lightning/gossip_graph.h"
#include "lightning/lnutil_tx.h"
#include "network/blockchain.h"
#include "network/interface_base.h"
#include "network/network.h"
#include "network/verifier.h"

namespace vantorel::ln {

namespace {

// The server error code of a well-formed request that cannot be answered.
constexpr long long kBadRequest = 1;

// Folds the ASCII capitals of `text` alone, so `prefix` has to be given in lower case: "No TX at
// position 7" matches "no tx at position ", but a prefix with a capital would match nothing.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A 33-byte key of the announcement, or no value.
std::optional<Bytes> funding_key(const json& payload, const char* name) {
  // Accepts a binary JSON value of exactly 33 bytes; the same key as a hex string gives no value.
  // add_new_channel_info() tests both keys with this before queueing, which is why
  // verify_channel_steps() may dereference the results unchecked.
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(name);
  if (it == payload.end() || !it->is_binary() || it->get_binary().size() != 33) return std::nullopt;
  const auto& b = it->get_binary();
  return Bytes(b.begin(), b.end());
}

// The error reply behind a server request's failure, if it was one.
std::optional<std::pair<long long, std::string>> server_error_of(std::exception_ptr error) {
  // Peels wrappers one at a time: a wrapper is replaced by the exception it carries and the loop
  // rethrows that one, until an RPCError yields its code and message. Another type, or a null
  // pointer, ends with no value.
  while (error) {
    try {
      std::rethrow_exception(error);
    } catch (const UntrustedServerReturnedError& e) {
      error = e.original_exception();
    } catch (const RPCError& e) {
      return std::make_pair(e.code(), e.message());
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_definite_no_tx_at_position(long long code, std::string_view message) {
  if (code != kBadRequest) return false;
  return starts_with_ignoring_case(message, "no tx at position ") ||
         starts_with_ignoring_case(message, "no transaction at position ");
}

LNChannelVerifier::LNChannelVerifier(Network& network, VerifiedChannelSink& channel_db)
    : NetworkJobOnDefaultServer(network, "lnverifier.LNChannelVerifier"), network_(network), channel_db_(channel_db) {}

LNChannelVerifier::~LNChannelVerifier() = default;

void LNChannelVerifier::set_retry_delay(std::chrono::milliseconds delay) {
  std::lock_guard guard(lock);
  retry_delay_ = delay;
}

bool LNChannelVerifier::add_new_channel_info(const ShortChannelID& short_channel_id, const json& payload) {
  if (!funding_key(payload, "bitcoin_key_1") || !funding_key(payload, "bitcoin_key_2")) {
    logger().debug(fmt::format("announcement of {} has no funding keys, ignored", short_channel_id.to_string()));
    return false;
  }
  std::lock_guard guard(lock);
  // An id being verified is still in the queue map, so a second announcement arriving meanwhile is
  // turned away here and cannot replace the payload under check.
  if (unverified_channel_info.count(short_channel_id) || blacklist_.count(short_channel_id)) return false;
  if (unverified_channel_info.size() >= kMaxQueued) {
    if (!queue_full_logged_)
      logger().info(fmt::format("verification queue full ({} channels): newer announcements are dropped", kMaxQueued));
    queue_full_logged_ = true;
    return false;
  }
  queue_full_logged_ = false;
  unverified_channel_info.emplace(short_channel_id, payload);
  return true;
}

bool LNChannelVerifier::is_queued(const ShortChannelID& short_channel_id) const {
  std::lock_guard guard(lock);
  return unverified_channel_info.count(short_channel_id) != 0;
}

bool LNChannelVerifier::is_blacklisted(const ShortChannelID& short_channel_id) const {
  std::lock_guard guard(lock);
  return blacklist_.count(short_channel_id) != 0;
}

std::size_t LNChannelVerifier::num_queued() const {
  std::lock_guard guard(lock);
  return unverified_channel_info.size();
}

std::size_t LNChannelVerifier::num_in_flight() const {
  std::lock_guard guard(lock);
  return in_flight_;
}

void LNChannelVerifier::_reset() {
  NetworkJobOnDefaultServer::_reset();
  // The queue and the blacklist stay; the verifications of the last server
  // are over (its tasks ended before this restart).
  std::lock_guard guard(lock);
  // Ids that were under way are still queued, so without their marks and waits the first pass on
  // the new server can pick them at once. in_flight_ is left alone, as each task's token lowers
  // it; zeroing it with a token alive would wrap the unsigned count.
  started_verifying_channel.clear();
  retry_after_.clear();
}

Awaitable<void> LNChannelVerifier::_start_tasks() {
  auto self = std::static_pointer_cast<LNChannelVerifier>(shared_from_this());
  // The job is passed as a parameter, which the coroutine frame copies and owns. A capture would
  // live in the lambda object, which is gone once this function returns.
  auto run = [](std::shared_ptr<LNChannelVerifier> job) -> asio::awaitable<void> { co_await job->main(); };
  taskgroup().spawn(run(self));
  co_return;
}

Awaitable<void> LNChannelVerifier::main() {
  while (true) {
    co_await _verify_some_channels();
    co_await sleep(loop_interval_);
  }
}

Awaitable<void> LNChannelVerifier::_verify_some_channels() {
  std::shared_ptr<Blockchain> chain = network_.blockchain();
  if (!chain) co_return;
  const std::int64_t local_height = chain->height();
  const auto now = std::chrono::steady_clock::now();
  // Ids are copied out first so that header reads and spawning run without `lock`. Whatever was
  // true here is therefore tested again before an id is started.
  std::vector<ShortChannelID> candidates;
  {
    std::lock_guard guard(lock);
    if (in_flight_ >= kMaxVerificationsInFlight) co_return;
    for (const auto& [scid, payload] : unverified_channel_info) {
      if (started_verifying_channel.count(scid)) continue;
      const std::int64_t block_height = scid.block_height();
      if (block_height <= 0 || block_height > local_height) continue;
      if (auto retry = retry_after_.find(scid); retry != retry_after_.end()) {
        // With the default delay a failure at second 100 is entered as 130: passes before that
        // skip the id, the first at or after it erases the entry and takes the id as a candidate.
        if (retry->second > now) continue;
        retry_after_.erase(retry);
      }
      candidates.push_back(scid);
    }
  }
  // Each missing chunk of headers is asked for once a pass.
  std::set<std::int64_t> chunks_asked;
  for (const ShortChannelID& scid : candidates) {
    const std::int64_t block_height = scid.block_height();
    std::optional<BlockHeader> header;
    try {
      header = chain->read_header(block_height);
    } catch (const BlockchainError&) {
    }
    if (!header) {
      // Headers below max_checkpoint() are asked for on demand. Ids of one chunk share
      // block_height / CHUNK_SIZE, so insert() succeeds for the first of them and the rest send
      // nothing. Either way the id stays unmarked and a later pass looks again.
      if (block_height < chain->max_checkpoint() && chunks_asked.insert(block_height / CHUNK_SIZE).second) {
        auto fetch = [](std::shared_ptr<LNChannelVerifier> job, std::int64_t height) -> asio::awaitable<void> {
          try {
            co_await job->network_.request_chunk(height, std::nullopt, /*can_return_early=*/true);
          } catch (...) {
            if (is_cancellation(std::current_exception())) throw;
            job->logger().info(fmt::format("could not fetch headers around {}: {}", height,
                                           describe_exception(std::current_exception())));
          }
        };
        taskgroup().spawn(fetch(std::static_pointer_cast<LNChannelVerifier>(shared_from_this()), block_height));
      }
      continue;
    }
    json payload;
    {
      std::lock_guard guard(lock);
      // Tested again because this very loop raises the count: with 8 under way and a limit of 10,
      // two candidates start and the third breaks off.
      if (in_flight_ >= kMaxVerificationsInFlight) break;
      const auto it = unverified_channel_info.find(scid);
      if (it == unverified_channel_info.end() || started_verifying_channel.count(scid)) continue;
      payload = it->second;
      started_verifying_channel.insert(scid);
      ++in_flight_;
    }
    // Counted until the task's frame goes, however it ends (also when it
    // never ran).
    auto self = std::static_pointer_cast<LNChannelVerifier>(shared_from_this());
    // A shared_ptr made from null with a deleter still runs the deleter when the last copy goes,
    // which pairs the increment above with one decrement. The deleter takes `lock`, so the token
    // must not be released while that mutex is held.
    std::shared_ptr<void> in_flight(nullptr, [self](void*) {
      std::lock_guard guard(self->lock);
      --self->in_flight_;
    });
    taskgroup().spawn(verify_channel(scid, std::move(payload), std::move(in_flight)));
  }
}

Awaitable<void> LNChannelVerifier::verify_channel(ShortChannelID short_channel_id, json payload,
                                                  std::shared_ptr<void> /*in_flight*/) {
  auto self = shared_from_this();
  try {
    co_await verify_channel_steps(short_channel_id, payload);
  } catch (const GracefulDisconnect&) {
    // Ends the main server's connection and with it this run.
    throw;
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (is_cancellation(error)) throw;
    logger().info(fmt::format("verifying {} failed: {}", short_channel_id.to_string(), describe_exception(error)));
    retry_later(short_channel_id);
  }
}

// Runs the checks in order, each resting on the one before: what may change is retried, a proven
// mismatch is blacklisted or refused, a server that fails its proof is disconnected, and success
// drops the id from the queue.
Awaitable<void> LNChannelVerifier::verify_channel_steps(const ShortChannelID& short_channel_id, const json& payload) {
  const std::string scid_text = short_channel_id.to_string();
  const std::int64_t block_height = short_channel_id.block_height();
  const std::int64_t tx_pos = short_channel_id.txpos();

  // 1. The transaction at that position, with its Merkle branch.
  json result;
  std::exception_ptr request_error;
  try {
    result = co_await network_.get_txid_from_txpos(block_height, tx_pos, /*merkle=*/true);
  } catch (...) {
    request_error = std::current_exception();
    if (is_cancellation(request_error)) throw;
  }
  if (request_error) {
    const auto server_error = server_error_of(request_error);
    if (server_error && is_definite_no_tx_at_position(server_error->first, server_error->second)) {
      logger().info(fmt::format("no transaction at {}: blacklisted", scid_text));
      blacklist(short_channel_id);
    } else {
      // A time-out, a lost connection, a server that is behind: it may be
      // there, so it stays queued.
      logger().info(fmt::format("could not get the transaction at {}: {}", scid_text,
                                server_error ? "[DO NOT TRUST THIS MESSAGE] " + server_error->second
                                             : describe_exception(request_error)));
      retry_later(short_channel_id);
    }
    co_return;
  }
  const std::string tx_hash = result.at("tx_hash").get<std::string>();

  // 2. The branch against our own header, which header synchronisation must
  // not change meanwhile.
  {
    EventLoopLock::Guard guard = co_await network_.bhi_lock().lock();
    std::optional<BlockHeader> header;
    if (std::shared_ptr<Blockchain> chain = network_.blockchain()) {
      try {
        header = chain->read_header(block_height);
      } catch (const BlockchainError&) {
      }
    }
    if (!header) {
      // Our chain changed under us; the server is not to blame.
      retry_later(short_channel_id);
      co_return;
    }
    try {
      verify_tx_is_in_block(tx_hash, result.at("merkle"), json(tx_pos), header, block_height);
    } catch (const MerkleVerificationFailure& e) {
      logger().error(e.what());
      // The id keeps its mark here; _reset() clears it for the next server.
      throw GracefulDisconnect("merkle verification failed: " + std::string(e.what()), LogLevel::ERROR);
    }
  }

  // 3. The transaction itself.
  std::string raw;
  try {
    raw = co_await network_.get_transaction(tx_hash, static_cast<double>(network_.get_network_timeout_seconds()));
  } catch (const UntrustedServerReturnedError& e) {
    logger().info(fmt::format("error getting transaction {}: {}", tx_hash, e.get_untrusted_message()));
    throw GracefulDisconnect("server could not give transaction " + tx_hash);
  }

  // 4. A transaction we cannot read, or another one, stays queued and
  // started until the next server.
  Transaction tx;
  try {
    tx = Transaction(raw);
    tx.deserialize();
  } catch (const std::exception&) {
    logger().info("cannot deserialize transaction, skipping " + tx_hash);
    co_return;
  }
  const std::string got = tx.txid().value_or("None");
  if (got != tx_hash) {
    logger().info(fmt::format("received tx does not match expected txid ({} != {})", tx_hash, got));
    co_return;
  }

  // 5. The funding output.
  const Bytes witness_script =
      bfh(funding_output_script_from_keys(*funding_key(payload, "bitcoin_key_1"), *funding_key(payload, "bitcoin_key_2")));
  const Bytes expected_script = p2wsh_output_script(witness_script);
  const auto outputs = tx.outputs();
  const std::int64_t output_index = short_channel_id.output_index();
  // For a transaction with two outputs, indexes 0 and 1 pass and an id naming output 2 ends here.
  // The block fixes the transaction, so asking again would give the same count.
  if (output_index >= static_cast<std::int64_t>(outputs.size())) {
    logger().info(fmt::format("transaction {} has no output {}: {} blacklisted", tx_hash, output_index, scid_text));
    blacklist(short_channel_id);
    co_return;
  }
  const TxOutput& output = outputs[static_cast<std::size_t>(output_index)];
  if (output.scriptpubkey != expected_script) {
    logger().info("funding output script mismatch for " + scid_text);
    // Refused for a time and not blacklisted: the keys came from this announcement, and another
    // one for the same id may carry the keys that match.
    refuse(short_channel_id);
    co_return;
  }

  // 6. Proved.
  const std::int64_t capacity_sat = output.value.sats();
  try {
    channel_db_.add_verified_channel_info(payload, capacity_sat);
  } catch (const std::exception& e) {
    logger().info(fmt::format("the store refused {}: {}", scid_text, e.what()));
  }
  drop_from_queue(short_channel_id);
}

// The caller holds `lock`; std::mutex is not recursive, so this must not take it. Set and deque
// hold the same ids: one already present returns early and gets no second deque entry, and beyond
// kMaxBlacklisted the front of the deque leaves both.
void LNChannelVerifier::blacklist_locked(const ShortChannelID& short_channel_id) {
  unverified_channel_info.erase(short_channel_id);
  started_verifying_channel.erase(short_channel_id);
  retry_after_.erase(short_channel_id);
  if (!blacklist_.insert(short_channel_id).second) return;
  blacklist_order_.push_back(short_channel_id);
  while (blacklist_order_.size() > kMaxBlacklisted) {
    blacklist_.erase(blacklist_order_.front());
    blacklist_order_.pop_front();
  }
}

bool LNChannelVerifier::refused_lately(const ShortChannelID& short_channel_id) const {
  std::lock_guard guard(lock);
  if (blacklist_.count(short_channel_id)) return true;
  const auto it = refused_.find(short_channel_id);
  // Strictly younger: refused at second 0, an id counts at 3599 and no longer at 3600. Expired
  // entries are not erased here but by a later refuse().
  return it != refused_.end() && std::chrono::steady_clock::now() - it->second < kRefusalMemory;
}

void LNChannelVerifier::refuse(const ShortChannelID& short_channel_id) {
  {
    std::lock_guard guard(lock);
    const auto now = std::chrono::steady_clock::now();
    // The map keeps the latest refusal, the deque each of them. An id refused at second 0 and
    // again at 100 has two deque entries; when the first expires, its time 0 differs from the
    // map's 100, so the map entry stays until the second goes.
    refused_[short_channel_id] = now;
    refused_order_.emplace_back(short_channel_id, now);
    // Forget the oldest refusals (an entry refused again later stays).
    while (refused_order_.size() > kMaxRefused ||
           (!refused_order_.empty() && now - refused_order_.front().second >= kRefusalMemory)) {
      const auto& [id, when] = refused_order_.front();
      const auto it = refused_.find(id);
      if (it != refused_.end() && it->second == when) refused_.erase(it);
      refused_order_.pop_front();
    }
  }
  // Takes `lock` itself, hence after the scope above has released it.
  drop_from_queue(short_channel_id);
}

void LNChannelVerifier::blacklist(const ShortChannelID& short_channel_id) {
  std::lock_guard guard(lock);
  blacklist_locked(short_channel_id);
}

void LNChannelVerifier::drop_from_queue(const ShortChannelID& short_channel_id) {
  std::lock_guard guard(lock);
  // retry_after_ needs no erase: the pass removed the entry before it started this id.
  unverified_channel_info.erase(short_channel_id);
  started_verifying_channel.erase(short_channel_id);
}

void LNChannelVerifier::retry_later(const ShortChannelID& short_channel_id) {
  std::lock_guard guard(lock);
  // The id has not left the queue; without its mark it is a candidate again as soon as the time
  // entered here has come.
  started_verifying_channel.erase(short_channel_id);
  retry_after_[short_channel_id] = std::chrono::steady_clock::now() + retry_delay_;
}

}  // namespace vantorel::ln
