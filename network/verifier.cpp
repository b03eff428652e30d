/*
 * Folds a branch of sibling hashes into a Merkle root and compares it with the root in the header
 * the caller supplies. The JSON overloads turn a reply's values into strings and a signed
 * position, then call the typed overloads, so both forms meet the same checks. Hashes are reversed
 * to internal byte order for the hashing and the result is reversed back, so the final comparison
 * is between two hex texts. Nothing is kept between calls, and a refusal is an exception, so a
 * caller of verify_tx_is_in_block must not swallow it.
 */
#include "network/verifier.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/transaction.h"
#include "core/util.h"

namespace vantorel {

namespace {

// Internal byte order of a display-order hex hash.
Bytes decode_reversed_hex(const std::string& hex) {
  Bytes out;
  try {
    out = bfh(hex);
  } catch (const std::exception& e) {
    // Bad hex becomes the module's own error type, so a caller that catches
    // MerkleVerificationFailure sees it too. The length is left to hash_merkle_root.
    throw MerkleVerificationFailure(e.what());
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Whether 64 bytes read as one whole transaction, nothing left over.
bool is_whole_transaction(const Bytes& data) {
  // Every input takes at least 41 bytes (outpoint, script length, sequence),
  // so a 64-byte transaction has no more than one: the input count after the
  // 4-byte version is 0 (a segwit marker), 1, or a long-form size.  Any
  // other byte there rules the parse out without trying it.
  if (data.size() == 64) {
    // The values 2 to 0xfc are 251 of the 256 a byte can take, so few pairs of hashes reach the
    // full parse.
    const std::uint8_t count = data[4];
    if (count > 1 && count < 0xfd) return false;
  }
  try {
    Transaction tx{ByteSpan(data)};
    tx.deserialize();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> branch_from_json(const json& merkle_branch) {
  if (!merkle_branch.is_array()) throw MerkleVerificationFailure("merkle branch must be a list");
  std::vector<std::string> out;
  out.reserve(merkle_branch.size());
  for (const auto& item : merkle_branch) {
    if (!item.is_string()) throw MerkleVerificationFailure("merkle branch items must be hex strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::int64_t position_from_json(const json& leaf_pos_in_tree) {
  if (leaf_pos_in_tree.is_number_integer()) return leaf_pos_in_tree.get<std::int64_t>();
  if (leaf_pos_in_tree.is_number_unsigned()) {
    // Too large for any branch we accept; keep it out of the signed range.
    throw MerkleVerificationFailure("leaf_pos_in_tree too large for branch");
  }
  throw MerkleVerificationFailure("leaf_pos_in_tree must be an integer");
}

}  // namespace

std::string hash_merkle_root(const std::vector<std::string>& merkle_branch, const std::string& tx_hash,
                             std::int64_t leaf_pos_in_tree) {
  Bytes h = decode_reversed_hex(tx_hash);
  if (h.size() != 32) throw MerkleVerificationFailure("tx_hash must be 32 bytes long");
  std::vector<Bytes> items;
  items.reserve(merkle_branch.size());
  // All items are decoded before the position is looked at: bad hex in the last item is reported
  // ahead of a negative position.
  for (const auto& item : merkle_branch) items.push_back(decode_reversed_hex(item));
  if (leaf_pos_in_tree < 0) throw MerkleVerificationFailure("leaf_pos_in_tree must be non-negative");

  // Each bit of the position, lowest first, tells the side at one level. Position 5 (binary 101)
  // with three items puts the running hash right, left, then right, and leaves index at 0; with
  // two items index would end at 1 and the proof is refused.
  std::int64_t index = leaf_pos_in_tree;
  Bytes inner(64);
  for (const auto& item : items) {
    // Both halves must be exactly 32 bytes, or the copies below would overrun or only partly fill
    // the 64-byte buffer.
    if (item.size() != 32) throw MerkleVerificationFailure("all merkle branch items have to 32 bytes long");
    const Bytes& left = (index & 1) ? item : h;
    const Bytes& right = (index & 1) ? h : item;
    std::copy(left.begin(), left.end(), inner.begin());
    std::copy(right.begin(), right.end(), inner.begin() + 32);
    if (is_whole_transaction(inner)) {
      throw InnerNodeOfSpvProofIsValidTx("inner node of merkle branch is a valid transaction: " + bh2u(inner));
    }
    h = sha256d(ByteSpan(inner));
    index >>= 1;
  }
  // An empty branch skips the loop, so it is accepted only with position 0 and gives the
  // transaction's own hash as the root.
  if (index != 0) throw MerkleVerificationFailure("leaf_pos_in_tree too large for branch");
  std::reverse(h.begin(), h.end());
  return bh2u(h);
}

std::string hash_merkle_root(const json& merkle_branch, const std::string& tx_hash, const json& leaf_pos_in_tree) {
  return hash_merkle_root(branch_from_json(merkle_branch), tx_hash, position_from_json(leaf_pos_in_tree));
}

void verify_tx_is_in_block(const std::string& tx_hash, const std::vector<std::string>& merkle_branch,
                           std::int64_t leaf_pos_in_tree, const std::optional<BlockHeader>& block_header,
                           std::int64_t block_height) {
  if (!block_header) {
    throw MissingBlockHeader(
        fmt::format("merkle verification failed for {} (missing header {})", tx_hash, block_height));
  }
  if (merkle_branch.size() > MAX_MERKLE_BRANCH_LENGTH) {
    throw MerkleVerificationFailure(fmt::format("merkle branch too long: {}", merkle_branch.size()));
  }
  const std::string calc_merkle_root = hash_merkle_root(merkle_branch, tx_hash, leaf_pos_in_tree);
  if (block_header->merkle_root != calc_merkle_root) {
    throw MerkleRootMismatch(fmt::format("merkle verification failed for {} ({} != {})", tx_hash,
                                         block_header->merkle_root, calc_merkle_root));
  }
}

void verify_tx_is_in_block(const std::string& tx_hash, const json& merkle_branch, const json& leaf_pos_in_tree,
                           const std::optional<BlockHeader>& block_header, std::int64_t block_height) {
  // Checked before the conversions below, which would otherwise throw first and hide the missing
  // header behind a malformed reply.
  if (!block_header) {
    throw MissingBlockHeader(
        fmt::format("merkle verification failed for {} (missing header {})", tx_hash, block_height));
  }
  verify_tx_is_in_block(tx_hash, branch_from_json(merkle_branch), position_from_json(leaf_pos_in_tree),
                        block_header, block_height);
}

}  // namespace vantorel
