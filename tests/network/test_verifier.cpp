// Merkle proofs: roots folded from branches of trees built here and of real
// regtest blocks, every kind of refusal, and proofs served by the test
// wallet server (also a lying one).
#include "network/verifier.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "core/util.h"
#include "network/blockchain.h"
#include "network/interface.h"
#include "network/network.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/network_env.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"

namespace vantorel {
namespace {

using test::LitecoindNode;
using test::WalletServer;
using test_support::NetScope;
using test_support::NetworkEnv;
using test_support::TempDir;
using namespace std::chrono_literals;

// Takes its argument by value, so the reversal works on a copy and the caller's digest keeps its
// internal byte order.
std::string reversed_hex(Bytes b) {
  std::reverse(b.begin(), b.end());
  return bh2u(b);
}
// The inverse of reversed_hex: hashing needs the internal byte order, while ids are passed around
// as display hex.
Bytes internal_of(const std::string& display_hex) {
  Bytes b = bfh(display_hex);
  std::reverse(b.begin(), b.end());
  return b;
}

// A Merkle tree over display-order leaf ids, built the way blocks build
// theirs (an odd level repeats its last node).
struct MerkleTree {
  // levels[0] holds the leaves and the last level the root alone, in internal byte order. The
  // repeated last node is never stored, so an odd level keeps its odd size and branch() has to
  // allow for that.
  std::vector<std::vector<Bytes>> levels;

  // Needs at least one leaf, because root() reads the front of the last level. Five leaves give
  // levels of 5, 3, 2 and 1 nodes.
  explicit MerkleTree(const std::vector<std::string>& leaves) {
    std::vector<Bytes> level;
    for (const auto& id : leaves) level.push_back(internal_of(id));
    levels.push_back(level);
    while (levels.back().size() > 1) {
      // A reference into levels, valid only until the push_back below, which may reallocate. That
      // is why the next level is built in a vector of its own and appended last.
      const auto& cur = levels.back();
      std::vector<Bytes> next;
      for (std::size_t i = 0; i < cur.size(); i += 2) {
        Bytes pair = cur[i];
        const Bytes& right = i + 1 < cur.size() ? cur[i + 1] : cur[i];
        pair.insert(pair.end(), right.begin(), right.end());
        next.push_back(sha256d(ByteSpan(pair)));
      }
      levels.push_back(next);
    }
  }
  std::string root() const { return reversed_hex(levels.back().front()); }
  // Lists the siblings from the leaf level upwards, in display hex, leaving out the root level; a
  // tree of one leaf gives an empty branch. With five leaves and pos 4, the sibling is node 4
  // itself, then at pos 2 node 2 itself, then at pos 1 node 0: three items.
  std::vector<std::string> branch(std::size_t pos) const {
    std::vector<std::string> out;
    for (std::size_t l = 0; l + 1 < levels.size(); ++l) {
      const auto& level = levels[l];
      // Flipping the lowest bit gives the other node of the pair. If that falls past the end, the
      // node was paired with itself and is its own sibling.
      const std::size_t sibling = (pos ^ 1) < level.size() ? (pos ^ 1) : pos;
      out.push_back(reversed_hex(level[sibling]));
      pos >>= 1;
    }
    return out;
  }
};

// A fixed seed gives the same ids on every run, so a failing size and position can be reproduced.
std::vector<std::string> random_ids(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) {
    Bytes b(32);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    ids.push_back(bh2u(b));
  }
  return ids;
}

// Only the root and the height are set. The default of 7 agrees with the height that the tests on
// made-up trees pass to verify_tx_is_in_block.
BlockHeader header_with_root(const std::string& root, std::int64_t height = 7) {
  BlockHeader h;
  h.merkle_root = root;
  h.block_height = height;
  return h;
}

// 64 bytes that are one whole transaction: one input with an empty script,
// one output with a 4-byte script.
Bytes sixty_four_byte_transaction() {
  // The sizes add up to 64: version 4 and input count 1, previous id 32, then index 4, script
  // length 1, sequence 4, output count 1, value 8, script length 1, script 4 and lock time 4.
  Bytes tx = bfh("01000000" "01");
  for (int i = 0; i < 32; ++i) tx.push_back(static_cast<std::uint8_t>(0x11 + i));
  const Bytes rest = bfh("00000000" "00" "ffffffff" "01" "e803000000000000" "04" "51515151" "00000000");
  tx.insert(tx.end(), rest.begin(), rest.end());
  return tx;
}

TEST(HashMerkleRoot, BranchesOfEveryLeafInTreesOfManySizes) {
  // The odd sizes exercise the repeated last node, also on several levels of one tree: 17 leaves
  // shrink to 9, 5, 3, 2 and 1, with a repeat on the first four levels.
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 17u}) {
    const auto ids = random_ids(n, static_cast<unsigned>(n));
    const MerkleTree tree(ids);
    for (std::size_t pos = 0; pos < n; ++pos) {
      const auto branch = tree.branch(pos);
      EXPECT_EQ(hash_merkle_root(branch, ids[pos], static_cast<std::int64_t>(pos)), tree.root())
          << "n=" << n << " pos=" << pos;
      EXPECT_NO_THROW(verify_tx_is_in_block(ids[pos], branch, static_cast<std::int64_t>(pos),
                                            header_with_root(tree.root()), 7));
      // The same proof through the reply values a server sends.
      EXPECT_EQ(hash_merkle_root(json(branch), ids[pos], json(pos)), tree.root());
      // Another position on the same path gives another root (unless the
      // leaf's sibling is the leaf itself, the repeated last node).
      if (!branch.empty() && branch[0] != ids[pos]) {
        // pos ^ 1 changes only the order of the first pair and stays within the range of the
        // branch, so the refusal is a mismatch of roots and not a position error.
        EXPECT_THROW(verify_tx_is_in_block(ids[pos], branch, static_cast<std::int64_t>(pos ^ 1),
                                           header_with_root(tree.root()), 7),
                     MerkleRootMismatch);
      }
    }
  }
  // A block of one transaction: its root is the transaction's id.
  const auto one = random_ids(1, 99);
  EXPECT_EQ(hash_merkle_root(std::vector<std::string>{}, one[0], 0), one[0]);
}

// Six leaves give a branch of three items, which can address positions 0 to 7; position 8 is
// therefore the first one too large. Each row spoils one thing in the valid proof of leaf 3, or
// replaces the branch, and names the exception expected.
TEST(VerifyTxIsInBlock, EveryRefusal) {
  const auto ids = random_ids(6, 5);
  const MerkleTree tree(ids);
  const std::string tx = ids[3];
  const auto good = tree.branch(3);
  auto wrong = good;
  // Still a well-formed hash, so the folding runs to the end and only the comparison with the
  // header's root can fail.
  wrong[1] = ids[0];
  auto short_item = good;
  // Dropping two hex digits leaves 31 bytes of valid hex, so the length check is what refuses it.
  short_item[0] = short_item[0].substr(2);
  auto not_hex = good;
  // Has the right length but no hex digits, so it gets past a check of the length alone.
  not_hex[2] = std::string(64, 'z');
  // Its items are valid hashes and position 0 fits any branch, which leaves the number of items as
  // the only fault.
  const std::vector<std::string> thirty_one(31, ids[0]);

  // One value for each handler below. No row expects InnerTx, so a row that raised it would fail
  // on its kind; the next test covers that refusal.
  enum class Kind { Failure, Missing, Mismatch, InnerTx };
  struct Case {
    const char* name;
    std::string tx_hash;
    std::vector<std::string> branch;
    std::int64_t pos;
    bool header;
    Kind kind;
    std::string text;  // empty: only the kind is checked
  } cases[] = {
      {"wrong branch item", tx, wrong, 3, true, Kind::Mismatch, ""},
      {"missing header", tx, good, 3, false, Kind::Missing,
       "merkle verification failed for " + tx + " (missing header 7)"},
      {"negative position", tx, good, -1, true, Kind::Failure, "leaf_pos_in_tree must be non-negative"},
      {"position 2^n with n items", tx, good, 8, true, Kind::Failure, "leaf_pos_in_tree too large for branch"},
      {"position past the branch", tx, good, 1 << 20, true, Kind::Failure, "leaf_pos_in_tree too large for branch"},
      {"31 items", tx, thirty_one, 0, true, Kind::Failure, "merkle branch too long: 31"},
      {"item of 31 bytes", tx, short_item, 3, true, Kind::Failure, "all merkle branch items have to 32 bytes long"},
      {"item not hex", tx, not_hex, 3, true, Kind::Failure, ""},
      {"id not hex", "xyz", good, 3, true, Kind::Failure, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BlockHeader> header;
    if (c.header) header = header_with_root(tree.root());
    try {
      verify_tx_is_in_block(c.tx_hash, c.branch, c.pos, header, 7);
      // Reached only if no exception was thrown. The failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const MissingBlockHeader& e) {
      EXPECT_EQ(c.kind, Kind::Missing) << e.what();
      if (!c.text.empty()) {
        EXPECT_EQ(std::string(e.what()), c.text);
      }
    } catch (const MerkleRootMismatch& e) {
      EXPECT_EQ(c.kind, Kind::Mismatch) << e.what();
      // The message gives the header's root first and the computed one second. The latter can be
      // recomputed here because hash_merkle_root only folds the branch and compares nothing with a
      // header.
      EXPECT_EQ(std::string(e.what()), "merkle verification failed for " + tx + " (" + tree.root() + " != " +
                                           hash_merkle_root(c.branch, c.tx_hash, c.pos) + ")");
    } catch (const InnerNodeOfSpvProofIsValidTx& e) {
      EXPECT_EQ(c.kind, Kind::InnerTx) << e.what();
    } catch (const MerkleVerificationFailure& e) {
      // Handlers are tried in order, so the general kind has to stay last: placed earlier it would
      // also catch any kind derived from it.
      EXPECT_EQ(c.kind, Kind::Failure) << e.what();
      if (!c.text.empty()) {
        EXPECT_EQ(std::string(e.what()), c.text);
      }
    }
  }
  // Reply values of the wrong type are refusals too, never crashes.
  EXPECT_THROW(hash_merkle_root(json("abc"), tx, json(3)), MerkleVerificationFailure);
  // An array, as it should be, but of numbers where hex strings are needed.
  EXPECT_THROW(hash_merkle_root(json::array({1, 2}), tx, json(3)), MerkleVerificationFailure);
  // A position given as a string is refused, even though its text is a number.
  EXPECT_THROW(hash_merkle_root(json(good), tx, json("3")), MerkleVerificationFailure);
  // 2^63 is one more than a signed 64-bit position can hold; it must be refused, not wrapped to a
  // negative number.
  EXPECT_THROW(hash_merkle_root(json(good), tx, json(std::uint64_t{1} << 63)), MerkleVerificationFailure);
  // The proof itself is good, so the absent header is the only reason to refuse. Note that the id
  // comes first here, whereas hash_merkle_root takes the branch first.
  EXPECT_THROW(verify_tx_is_in_block(tx, json(good), json(3), std::nullopt, 7), MissingBlockHeader);
}

TEST(VerifyTxIsInBlock, InnerNodeThatIsATransactionIsRefused) {
  const Bytes inner = sixty_four_byte_transaction();
  ASSERT_EQ(inner.size(), 64u);
  {
    // Checks the premise of the test: if these bytes did not parse, the refusals below would prove
    // nothing.
    Transaction parsed{ByteSpan(inner)};
    ASSERT_NO_THROW(parsed.deserialize()) << "the test's 64 bytes must be a whole transaction";
  }
  // Both halves are turned into display hex because that is the form the verifier takes; it
  // reverses them again, so that joining them restores the original 64 bytes.
  const std::string leaf = reversed_hex(Bytes(inner.begin(), inner.begin() + 32));
  const std::string item = reversed_hex(Bytes(inner.begin() + 32, inner.end()));
  // Leaf first (position 0), the first inner node is exactly those 64
  // bytes: refused before it is hashed, whatever the header says.
  const std::string root = hash_merkle_root(std::vector<std::string>{}, leaf, 0);
  EXPECT_THROW(hash_merkle_root({item}, leaf, 0), InnerNodeOfSpvProofIsValidTx);
  EXPECT_THROW(verify_tx_is_in_block(leaf, {item}, 0, header_with_root(root), 7), InnerNodeOfSpvProofIsValidTx);
  // The same 64 bytes the other way round are no transaction: plain hashing.
  EXPECT_NO_THROW(hash_merkle_root({item}, leaf, 1));
}

// ---------------------------------------------------------------------------
// Real blocks of a regtest node, and proofs served by the test wallet server.

class RegtestBlock : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so the tests may use node without checking
  // it for null.
  void SetUp() override {
    if (!LitecoindNode::available()) GTEST_SKIP() << LitecoindNode::kMissingMessage;
    node = &LitecoindNode::shared();
    node->create_wallet("w");
    address = node->get_new_address("bech32", "w");
    // The node is shared, so blocks are mined only if the chain is still short. Coinbase outputs
    // need 100 blocks to mature, and 110 leave several to pay from.
    if (node->rpc("getblockcount").get<int>() < 110) node->generate_to_address(110, address);
  }
  // Mines a block holding the coinbase and `n` payments; its hash.
  std::string block_with_payments(int n) {
    // The payments wait in the mempool until the one block mined below takes them in.
    for (int i = 0; i < n; ++i)
      node->rpc("sendtoaddress", json::array({node->get_new_address("legacy", "w"), "0.01"}), "w");
    return node->generate_to_address(1, address).front();
  }
  BlockHeader header_of(const std::string& block_hash, std::int64_t height) {
    // With false the node returns the serialised header as hex instead of a JSON object. Those
    // bytes carry no height, which is why the caller supplies it.
    const std::string raw = node->rpc("getblockheader", json::array({block_hash, false})).get<std::string>();
    return deserialize_header(ByteSpan(bfh(raw)), height);
  }

  // Points to the shared node and does not own it; stays null when SetUp skips.
  LitecoindNode* node = nullptr;
  std::string address;
};

TEST_F(RegtestBlock, BranchesOfARealBlockProveEveryTransaction) {
  const std::string hash = block_with_payments(6);
  const json block = node->rpc("getblock", json::array({hash, 1}));
  const std::int64_t height = block["height"].get<std::int64_t>();
  std::vector<std::string> ids;
  for (const auto& t : block["tx"]) ids.push_back(t.get<std::string>());
  // The coinbase and six payments. Seven leaves also make the first level odd, so a real block
  // tests the repeated last node.
  ASSERT_EQ(ids.size(), 7u);
  const BlockHeader header = header_of(hash, height);
  ASSERT_EQ(header.merkle_root, block["merkleroot"].get<std::string>());
  // The tree comes from the node's transaction list but the header's root from the node itself, so
  // this also checks the MerkleTree helper against real blocks.
  const MerkleTree tree(ids);
  for (std::size_t pos = 0; pos < ids.size(); ++pos) {
    EXPECT_NO_THROW(verify_tx_is_in_block(ids[pos], tree.branch(pos), static_cast<std::int64_t>(pos), header, height))
        << pos;
  }
  // A transaction of another block is not proven by this block's branch.
  const std::string other = node->rpc("getblock", json::array({block["previousblockhash"], 1}))["tx"][0];
  // The foreign id is a coinbase at position 0, just like the leaf it replaces, so nothing but the
  // root gives it away.
  EXPECT_THROW(verify_tx_is_in_block(other, tree.branch(0), 0, header, height), MerkleRootMismatch);
}


TEST_F(RegtestBlock, ProofsOfTheWalletServerAreCheckedAndALyingOneRefused) {
  if (!WalletServer::available()) GTEST_SKIP() << WalletServer::kMissingMessage;
  WalletServer server(*node);
  server.start();
  const std::string hash = block_with_payments(4);
  // The server has to catch up with the new block before it can be asked for proofs from it.
  server.wait_synced();
  const json block = node->rpc("getblock", json::array({hash, 1}));
  const std::int64_t height = block["height"].get<std::int64_t>();
  const BlockHeader header = header_of(hash, height);

  NetworkEnv env;
  env.start_network();
  auto iface = Interface::create(*env.network, ServerAddr::from_str(server.server_string('t')));
  run_sync(*env.loop, iface->wait_ready(), 30s);
  for (std::size_t pos = 0; pos < block["tx"].size(); ++pos) {
    const std::string txid = block["tx"][pos].get<std::string>();
    const json proof = env.run(iface->get_merkle_for_transaction(txid, height));
    // The position must be the index in the block's own list, as it decides on which side each
    // sibling is hashed.
    EXPECT_EQ(proof["pos"].get<std::size_t>(), pos);
    EXPECT_EQ(proof["block_height"].get<std::int64_t>(), height);
    EXPECT_NO_THROW(verify_tx_is_in_block(txid, proof["merkle"], proof["pos"], header, height)) << txid;
  }
  server.control("misbehave", {{"mode", "bad_merkle"}});
  const std::string txid = block["tx"][1].get<std::string>();
  const json lie = env.run(iface->get_merkle_for_transaction(txid, height));
  // The height is still right, so the refusal below comes from the branch or position and not from
  // a proof for another block.
  ASSERT_EQ(lie["block_height"].get<std::int64_t>(), height);
  EXPECT_THROW(verify_tx_is_in_block(txid, lie["merkle"], lie["pos"], header, height), MerkleRootMismatch);
  server.control("clear");
  // Closing runs on the environment's loop, so it has to happen while env is still alive.
  env.run(iface->close());
}

}  // namespace
}  // namespace vantorel
