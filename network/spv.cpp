/*
 * Proves the wallet's unverified transactions against the network's header chain and withdraws
 * proofs after a change of chain. One loop first compares the current chain with the one last
 * worked on, then starts a task per transaction that fetches the Merkle branch, checks it and
 * hands the mined information to the wallet. The maps under mutex_ decide what is asked for: a
 * transaction with a pending request or a recorded root is skipped, and one with a retry time
 * waits for it. Each request carries a token, so a reply whose entry was removed or replaced
 * meanwhile records nothing.
 */
#include "network/spv.h"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/util.h"
#include "network/blockchain.h"
#include "network/interface.h"
#include "network/network.h"
#include "wallet/address_synchronizer.h"

namespace vantorel {

// No chain, no header at that height and a failed read all come back as nullopt, so the caller has
// one case to handle and no BlockchainError to catch.
std::optional<std::string> BlockchainHeaderView::header_hash_at(int height) const {
  if (!chain_) return std::nullopt;
  try {
    std::optional<BlockHeader> header = chain_->read_header(height);
    if (!header) return std::nullopt;
    return hash_header(header);
  } catch (const BlockchainError&) {
    return std::nullopt;
  }
}

SPV::SPV(Network& network, AddressSynchronizer& wallet)
    : NetworkJobOnDefaultServer(network, "verifier.SPV"), network_(network), wallet_(wallet) {}

SPV::~SPV() = default;

std::string SPV::diagnostic_name() const { return wallet_.diagnostic_name(); }

std::string SPV::hash_merkle_root(const std::vector<std::string>& merkle_branch, const std::string& tx_hash,
                                  std::int64_t leaf_pos_in_tree) {
  return vantorel::hash_merkle_root(merkle_branch, tx_hash, leaf_pos_in_tree);
}

void SPV::_reset() {
  NetworkJobOnDefaultServer::_reset();
  // blockchain_ stays: verifications made on it must be checked against
  // the chain of the next main server too.
  std::lock_guard lock(mutex_);
  // With these empty, what the wallet still lists as unverified is asked for afresh, without an
  // old delay or error count. next_token_ is left alone, so a request of the earlier run cannot
  // match a new one.
  merkle_roots_.clear();
  requested_merkle_.clear();
  retry_after_.clear();
  proof_errors_.clear();
}

asio::awaitable<void> SPV::_start_tasks() {
  auto self = std::static_pointer_cast<SPV>(shared_from_this());
  // The job is a parameter, not a capture: a coroutine keeps its parameters in its own frame,
  // while a closure's captures would be gone once this function returns.
  auto run = [](std::shared_ptr<SPV> job) -> asio::awaitable<void> { co_await job->main(); };
  taskgroup().spawn(run(self));
  co_return;
}

// Erasing the requested_merkle_ entry is what cancels a request under way: its task finds its
// token missing and records nothing. Erasing the root lets the transaction be requested again.
void SPV::remove_spv_proof_for_tx(const std::string& tx_hash) {
  std::lock_guard lock(mutex_);
  merkle_roots_.erase(tx_hash);
  requested_merkle_.erase(tx_hash);
  retry_after_.erase(tx_hash);
  proof_errors_.erase(tx_hash);
}

bool SPV::is_up_to_date() const {
  std::lock_guard lock(mutex_);
  return requested_merkle_.empty();
}

std::size_t SPV::num_proof_requests() const {
  std::lock_guard lock(mutex_);
  return requested_merkle_.size();
}

std::map<std::string, std::string> SPV::merkle_roots() const {
  std::lock_guard lock(mutex_);
  return merkle_roots_;
}

bool SPV::end_request(const std::string& tx_hash, std::uint64_t token) {
  std::lock_guard lock(mutex_);
  auto it = requested_merkle_.find(tx_hash);
  // The token tells two requests of one transaction apart. If request 7 was forgotten and 8
  // started since, the late reply to 7 finds 8 here, gets false and leaves the entry of 8 in
  // place.
  if (it == requested_merkle_.end() || it->second != token) return false;
  requested_merkle_.erase(it);
  return true;
}

void SPV::retry_later(const std::string& tx_hash) {
  std::lock_guard lock(mutex_);
  retry_after_[tx_hash] = std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_delay_ms_.load());
}

void SPV::proof_refused(const std::string& tx_hash, int tx_height) {
  logger().info(fmt::format("tx {} not at height {}", tx_hash, tx_height));
  int errors = 0;
  {
    // The lock covers the count alone: mutex_ is not recursive, and both remove_spv_proof_for_tx()
    // and retry_later() take it themselves.
    std::lock_guard lock(mutex_);
    errors = ++proof_errors_[tx_hash];
  }
  // With three attempts, errors 1 and 2 only set a delay, and error 3 asks the wallet to drop the
  // claim. If the wallet declines, the count stays, so error 4 asks it again.
  if (errors >= kProofAttempts && wallet_.drop_unproved_tx(tx_hash, tx_height)) {
    logger().info(fmt::format("no proof of tx {} after {} tries: claim dropped", tx_hash, errors));
    remove_spv_proof_for_tx(tx_hash);
    return;
  }
  retry_later(tx_hash);
}

asio::awaitable<void> SPV::main() {
  auto self = shared_from_this();
  // Set here only when no earlier run left a chain. Otherwise the old one stays, so that the first
  // round compares it with the chain of the new server.
  if (!blockchain_) blockchain_ = network_.blockchain();
  while (true) {
    co_await _maybe_undo_verifications();
    co_await _request_proofs();
    co_await sleep(loop_interval_);
  }
}

asio::awaitable<void> SPV::_request_proofs() {
  if (!blockchain_) co_return;
  // Nothing is proved on a chain that lacks the minimum work: a server can
  // make up such a chain with a payment in it.
  if (!blockchain_->has_minimum_work()) co_return;
  const std::int64_t local_height = blockchain_->height();
  const std::map<std::string, int> unverified = wallet_.get_unverified_txs();
  const auto now = std::chrono::steady_clock::now();
  // Each missing chunk is asked for once a round.
  std::set<std::int64_t> chunks_asked;
  for (const auto& [tx_hash, tx_height] : unverified) {
    // A height of zero or less means not yet in a block, and a height above the local tip has no
    // header to check against yet.
    if (tx_height <= 0 || tx_height > local_height) continue;
    {
      std::lock_guard lock(mutex_);
      // The rest waits for a later round.
      if (requested_merkle_.size() >= kMaxProofRequests) break;
      // A recorded root blocks any further request, so whoever undoes a proof must also erase it
      // here, as _maybe_undo_verifications() does.
      if (requested_merkle_.count(tx_hash) || merkle_roots_.count(tx_hash)) continue;
      auto retry = retry_after_.find(tx_hash);
      if (retry != retry_after_.end()) {
        if (retry->second > now) continue;
        // Only the delay ends here. The count in proof_errors_ stays, so the attempts add up
        // across delays.
        retry_after_.erase(retry);
      }
    }
    std::optional<BlockHeader> header;
    try {
      header = blockchain_->read_header(tx_height);
    } catch (const BlockchainError&) {
    }
    if (!header) {
      // Integer division gives heights of one chunk the same quotient, and insert() reports true
      // only for the first of them. No request entry or delay is made, so the transaction is
      // looked at again next round.
      if (tx_height < blockchain_->max_checkpoint() && chunks_asked.insert(tx_height / CHUNK_SIZE).second) {
        auto fetch = [](Network* network, std::int64_t height) -> asio::awaitable<void> {
          co_await network->request_chunk(height, std::nullopt, /*can_return_early=*/true);
        };
        taskgroup().spawn(fetch(&network_, tx_height));
      }
      continue;
    }
    std::uint64_t token = 0;
    {
      std::lock_guard lock(mutex_);
      token = ++next_token_;
      // Entered before the task is spawned: the task takes a missing entry as a sign that it was
      // forgotten, and the limit above counts these entries.
      requested_merkle_[tx_hash] = token;
    }
    logger().info("requested merkle " + tx_hash);
    taskgroup().spawn(_request_and_verify_single_proof(tx_hash, tx_height, token));
  }
}

// The arguments are taken by value because the task outlives the round that started it, and with
// it the map the hash came from.
asio::awaitable<void> SPV::_request_and_verify_single_proof(std::string tx_hash, int tx_height,
                                                            std::uint64_t token) {
  auto self = shared_from_this();
  json merkle;
  try {
    merkle = co_await network_.get_merkle_for_transaction(tx_hash, tx_height);
  } catch (const UntrustedServerReturnedError&) {
    // The server does not have it at that height.  Kept unverified for a
    // while: the synchroniser may correct the height, or the server was
    // only behind.
    if (end_request(tx_hash, token)) proof_refused(tx_hash, tx_height);
    co_return;
  } catch (const RPCError&) {
    if (end_request(tx_hash, token)) proof_refused(tx_hash, tx_height);
    co_return;
  } catch (const SessionClosed&) {
    // The connection ends, and the job with it.
    end_request(tx_hash, token);
    std::rethrow_exception(make_cancellation());
  }
  // Recorded only while the request is still the current one: the wallet
  // may have forgotten the proof (a new height) while it was under way.
  auto still_current = [this, tx_hash, token] {
    std::lock_guard lock(mutex_);
    auto it = requested_merkle_.find(tx_hash);
    return it != requested_merkle_.end() && it->second == token;
  };
  // Spares the check of a proof that is no longer wanted. verify_proof() asks again before
  // recording, since it may wait for the lock in between.
  if (!still_current()) co_return;
  bool recorded = false;
  try {
    recorded = co_await verify_proof(tx_hash, tx_height, std::move(merkle), still_current);
  } catch (...) {
    end_request(tx_hash, token);
    throw;
  }
  const bool current = end_request(tx_hash, token);
  // Without a delay the next round would ask for the same proof again at once. A request that was
  // forgotten meanwhile gets none, so its replacement is not held back.
  if (!recorded && current) retry_later(tx_hash);
}

asio::awaitable<bool> SPV::verify_proof(std::string tx_hash, int tx_height, json merkle,
                                        std::function<bool()> still_wanted) {
  auto self = shared_from_this();
  // The reply was validated by the request; its height may differ.
  const std::int64_t block_height = merkle.at("block_height").get<std::int64_t>();
  if (block_height != tx_height)
    logger().info(fmt::format("requested tx_height {} differs from received tx_height {} for txid {}", tx_height,
                              block_height, tx_hash));
  const json& branch = merkle.at("merkle");
  const json& pos = merkle.at("pos");

  std::optional<BlockHeader> header;
  {
    // The chain is looked up only once the lock is held, and the header is read and used under it,
    // so header processing cannot change the chain between the two steps.
    EventLoopLock::Guard guard = co_await network_.bhi_lock().lock();
    std::shared_ptr<Blockchain> chain = network_.blockchain();
    if (chain && !chain->has_minimum_work()) {
      // The main server moved to a chain without enough work meanwhile.
      logger().info(fmt::format("chain lacks the minimum work; {} not verified", tx_hash));
      co_return false;
    }
    if (chain) {
      try {
        header = chain->read_header(block_height);
      } catch (const BlockchainError&) {
      }
    }
    try {
      verify_tx_is_in_block(tx_hash, branch, pos, header, block_height);
    } catch (const MerkleVerificationFailure& e) {
      if (!network_.config().get_bool("skipmerklecheck", false)) {
        logger().error(e.what());
        // The server lied about it: its claim goes with the connection.
        if (wallet_.drop_unproved_tx(tx_hash, tx_height)) remove_spv_proof_for_tx(tx_hash);
        throw GracefulDisconnect("merkle verification failed: " + std::string(e.what()), LogLevel::ERROR);
      }
      logger().info("skipping merkle proof check " + tx_hash);
    }
  }
  if (!header) {
    // Only with skipmerklecheck: without a header there is nothing to
    // record; the transaction stays unverified until the header is here.
    logger().info(fmt::format("no header at height {} for {}; not verified", block_height, tx_hash));
    co_return false;
  }
  // An empty function counts as wanted. The question comes before mutex_ is taken because the
  // caller's function locks it too.
  if (still_wanted && !still_wanted()) co_return false;
  {
    std::lock_guard lock(mutex_);
    merkle_roots_[tx_hash] = header->merkle_root;
  }
  logger().info("verified " + tx_hash);
  TxMinedInfo info;
  // The recorded height is the one the header was read at, not the one asked for: asked for 100
  // and answered with 101, the wallet gets 101.
  info.height = static_cast<int>(block_height);
  info.timestamp = header->timestamp;
  info.txpos = pos.get<int>();
  info.header_hash = hash_header(header);
  wallet_.add_verified_tx(tx_hash, info);
  co_return true;
}

asio::awaitable<void> SPV::_maybe_undo_verifications() {
  std::shared_ptr<Blockchain> chain = network_.blockchain();
  // Chains are compared by identity, so one that merely grew longer needs no undoing.
  if (!chain || chain == blockchain_) co_return;
  if (!blockchain_) {
    blockchain_ = chain;
    co_return;
  }
  EventLoopLock::Guard guard = co_await network_.bhi_lock().lock();
  // If both chains share their blocks up to 800, a proof at 800 holds on either, while those from
  // 801 on are in question.
  const std::int64_t above_height = blockchain_->get_height_of_last_common_block_with_chain(*chain);
  logger().info(fmt::format("undoing verifications above height {}", above_height));
  const std::set<std::string> undone =
      wallet_.undo_verifications(BlockchainHeaderView(chain), static_cast<int>(above_height));
  for (const std::string& tx_hash : undone) {
    logger().info("redoing " + tx_hash);
    remove_spv_proof_for_tx(tx_hash);
  }
  // Set last: if a step above throws, the old chain stays on record and the comparison is made
  // again in the next run.
  blockchain_ = chain;
}

}  // namespace vantorel
