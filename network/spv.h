// The SPV verifier of one wallet: a job on the main server that proves
// every confirmed transaction of the wallet by its Merkle branch against the
// header chain the network verified itself, and undoes the proofs that a
// switch of chains invalidated.
//
// Every 0.1 s it asks for the proofs of the wallet's unverified
// transactions that are confirmed at or below the local tip (at most
// kMaxProofRequests under way at once), checks each
// under the network's header-processing lock and hands the mined
// information to the wallet.  A wrong proof ends the main connection (the
// server lied) unless `skipmerklecheck` is set, and the claim goes: the
// wallet drops a transaction that spends none of its coins.  A server that
// cannot give a proof (an error reply) leaves the transaction unverified; it
// is asked again after a delay, at once when the main server changes or
// when the wallet sees it at another height.  After kProofAttempts error
// replies in one run the claim goes as after a wrong proof (the wallet's own
// transactions stay and are asked for again after the delay).  With
// `skipmerklecheck` and no header at the reported height nothing is
// recorded: the transaction stays unverified and is asked again once that
// delay has passed.
//
// Threads: remove_spv_proof_for_tx() may be called from any thread;
// everything else runs on the event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/asyncio.h"
#include "core/network_job.h"
#include "network/verifier.h"

#include <nlohmann/json_fwd.hpp>
#include "wallet/wallet_services.h"

namespace vantorel {

class AddressSynchronizer;
class Blockchain;
class Network;

// A header chain as the wallet's reorganisation check reads it.
class BlockchainHeaderView : public HeaderChainView {
 public:
  explicit BlockchainHeaderView(std::shared_ptr<Blockchain> chain) : chain_(std::move(chain)) {}
  std::optional<std::string> header_hash_at(int height) const override;

 private:
  std::shared_ptr<Blockchain> chain_;
};

class SPV : public NetworkJobOnDefaultServer, public SPVVerifierBase {
 public:
  // Error replies to the proof request of one claim, in one run, after
  // which the claim is taken as not at that height.
  static constexpr int kProofAttempts = 3;
  // Proof requests under way at once; the others wait for later rounds.
  static constexpr std::size_t kMaxProofRequests = 100;

  SPV(Network& network, AddressSynchronizer& wallet);
  ~SPV() override;

  std::string diagnostic_name() const override;
  asio::awaitable<void> stop() override { return NetworkJobOnDefaultServer::stop(); }

  // Forgets the proof and any pending request of a transaction (any
  // thread).
  void remove_spv_proof_for_tx(const std::string& tx_hash) override;
  // No proof request outstanding (any thread).
  bool is_up_to_date() const;
  // Proof requests under way (any thread).
  std::size_t num_proof_requests() const;
  // The Merkle root implied by a branch, as display-order hex.
  static std::string hash_merkle_root(const std::vector<std::string>& merkle_branch, const std::string& tx_hash,
                                      std::int64_t leaf_pos_in_tree);

  // Transaction id -> Merkle root of its verified block, in this run.
  std::map<std::string, std::string> merkle_roots() const;

  // Checks a validated "blockchain.transaction.get_merkle" reply against
  // the network's current chain, under the header-processing lock, and
  // records the proof (the wallet gets the mined information): true.  False
  // when nothing was recorded: with `skipmerklecheck` and no header at the
  // reply's height, or when `still_wanted` says no before recording.  A
  // proof that fails raises GracefulDisconnect (unless `skipmerklecheck`).
  asio::awaitable<bool> verify_proof(std::string tx_hash, int tx_height, json merkle,
                                     std::function<bool()> still_wanted = {});

  // How often the main loop runs (0.1 s).
  void set_loop_interval(std::chrono::milliseconds interval) { loop_interval_ = interval; }
  // How long a transaction whose proof could not be had waits before it is
  // asked for again (30 s).
  void set_retry_delay(std::chrono::milliseconds delay) { retry_delay_ms_.store(delay.count()); }

 protected:
  void _reset() override;
  asio::awaitable<void> _start_tasks() override;

 private:
  asio::awaitable<void> main();
  asio::awaitable<void> _request_proofs();
  asio::awaitable<void> _request_and_verify_single_proof(std::string tx_hash, int tx_height, std::uint64_t token);
  asio::awaitable<void> _maybe_undo_verifications();
  // The request of a transaction ends: true when it is still the current
  // one (not forgotten or replaced meanwhile).
  bool end_request(const std::string& tx_hash, std::uint64_t token);
  void retry_later(const std::string& tx_hash);
  // An error reply to the proof request of a claim: asked again later, or
  // dropped after kProofAttempts of them.
  void proof_refused(const std::string& tx_hash, int tx_height);

  Network& network_;
  AddressSynchronizer& wallet_;
  std::chrono::milliseconds loop_interval_{100};
  std::atomic<std::int64_t> retry_delay_ms_{30000};

  // The chain the verifier last worked on, kept across runs (loop thread).
  std::shared_ptr<Blockchain> blockchain_;
  // Per run, under mutex_.
  mutable std::mutex mutex_;
  std::map<std::string, std::string> merkle_roots_;
  // Transaction id -> the token of its pending request.
  std::map<std::string, std::uint64_t> requested_merkle_;
  std::map<std::string, std::chrono::steady_clock::time_point> retry_after_;
  // Transaction id -> error replies to its proof requests.
  std::map<std::string, int> proof_errors_;
  std::uint64_t next_token_ = 0;
};

}  // namespace vantorel
