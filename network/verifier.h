// Merkle proofs of transactions against the local header chain.
//
// A server proves that a transaction is in a block by sending the sibling
// hashes on the path from the transaction's leaf to the block's Merkle root
// (the branch) and the leaf's position.  hash_merkle_root folds the branch
// into a root; verify_tx_is_in_block compares that root with the header the
// wallet verified itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/exceptions.h"
#include "network/blockchain.h"

namespace vantorel {

using json = nlohmann::ordered_json;

// Every refusal of a proof is a MerkleVerificationFailure or one of its kinds.
VANTOREL_DEFINE_ERROR(MerkleVerificationFailure, VantorelError)
// The header at the proof's height is not in the local chain.
VANTOREL_DEFINE_ERROR(MissingBlockHeader, MerkleVerificationFailure)
// The root the branch implies is not the header's.
VANTOREL_DEFINE_ERROR(MerkleRootMismatch, MerkleVerificationFailure)
// An inner node of the branch is 64 bytes that parse as a transaction: such
// a node could pass a forged transaction off as a leaf.
VANTOREL_DEFINE_ERROR(InnerNodeOfSpvProofIsValidTx, MerkleVerificationFailure)

// Longest branch accepted (a block would need more than 2^30 transactions).
inline constexpr std::size_t MAX_MERKLE_BRANCH_LENGTH = 30;

// The Merkle root implied by a branch, as display-order hex.  The id and
// the branch items are display-order hex.  MerkleVerificationFailure for
// text that is not hex, "leaf_pos_in_tree must be non-negative", "all
// merkle branch items have to 32 bytes long", "leaf_pos_in_tree too large
// for branch"; InnerNodeOfSpvProofIsValidTx.
std::string hash_merkle_root(const std::vector<std::string>& merkle_branch, const std::string& tx_hash,
                             std::int64_t leaf_pos_in_tree);
// The same over a server's reply values: the branch must be a list of texts
// and the position an integer (MerkleVerificationFailure otherwise).
std::string hash_merkle_root(const json& merkle_branch, const std::string& tx_hash, const json& leaf_pos_in_tree);

// Returns normally when the branch proves the transaction is in the block.
// MissingBlockHeader "merkle verification failed for <id> (missing header
// <height>)" without a header; MerkleVerificationFailure "merkle branch too
// long: <n>" for more than MAX_MERKLE_BRANCH_LENGTH items (before any
// hashing); MerkleRootMismatch "merkle verification failed for <id>
// (<header root> != <computed root>)"; the failures of hash_merkle_root.
void verify_tx_is_in_block(const std::string& tx_hash, const std::vector<std::string>& merkle_branch,
                           std::int64_t leaf_pos_in_tree, const std::optional<BlockHeader>& block_header,
                           std::int64_t block_height);
void verify_tx_is_in_block(const std::string& tx_hash, const json& merkle_branch, const json& leaf_pos_in_tree,
                           const std::optional<BlockHeader>& block_header, std::int64_t block_height);

}  // namespace vantorel
