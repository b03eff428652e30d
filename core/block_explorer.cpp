/*
 * Builds web links to transactions and addresses from one of two service tables, chosen by the
 * active network's TESTNET flag. A link request first resolves the configured name, falling back
 * to the network's default, then looks up the entry with that name and joins its base, the path
 * piece for the kind of item and the item. The tables are rebuilt on each call and no state is
 * kept here, so the result follows whatever net() returns at that moment.
 */
#include "core/block_explorer.h"

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/simple_config.h"

namespace vantorel {

namespace {

// The services' public base URLs.
std::vector<BlockExplorer> mainnet_explorers(const std::string& genesis) {
  // The parts of a link are joined with no separator added, so every base and every non-empty
  // piece must end in a slash.
  return {
      {"Bchain", "https://bchain.info/", {{"tx", "LTC/tx/"}, {"addr", "LTC/addr/"}}},
      {"Bitaps", "https://ltc.bitaps.com/", {{"tx", ""}, {"addr", ""}}},
      {"Bitupper Explorer",
       "https://bitupper.com/en/explorer/litecoin/",
       {{"tx", "transactions/"}, {"addr", "addresses/"}}},
      {"Blockchair", "https://blockchair.com/litecoin/", {{"tx", "transaction/"}, {"addr", "address/"}}},
      {"Blockchair (Tor)",
       "http://blkchairbknpn73cfjhevhla7rkp4ed5gg2knctvv7it4lioy22defid.onion/litecoin/",
       {{"tx", "transaction/"}, {"addr", "address/"}}},
      {"BlockCypher", "https://live.blockcypher.com/ltc/", {{"tx", "tx/"}, {"addr", "address/"}}},
      {"Litecoin Explorer", "https://explorer.litecoin.net/", {{"tx", "tx/"}, {"addr", "address/"}}},
      {"LiteCore", "https://insight.litecore.io/", {{"tx", "tx/"}, {"addr", "address/"}}},
      {"SoChain", "https://sochain.com/", {{"tx", "tx/LTC/"}, {"addr", "address/LTC/"}}},
      {"system default", "blockchain://" + genesis + "/", {{"tx", "tx/"}, {"addr", "address/"}}},
  };
}

// A name that only mainnet has, such as "Blockchair", matches nothing here, so that setting yields
// the default while a test network is active.
std::vector<BlockExplorer> testnet_explorers(const std::string& genesis) {
  return {
      {"Bitaps", "https://tltc.bitaps.com/", {{"tx", ""}, {"addr", ""}}},
      {"LiteCore", "https://testnet.litecore.io/", {{"tx", "tx/"}, {"addr", "address/"}}},
      {"SoChain", "https://sochain.com/", {{"tx", "tx/LTCTEST/"}, {"addr", "address/LTCTEST/"}}},
      {"system default", "blockchain://" + genesis + "/", {{"tx", "tx/"}, {"addr", "address/"}}},
  };
}

}  // namespace

std::optional<std::string> BlockExplorer::piece(std::string_view kind) const {
  for (const auto& [k, p] : pieces)
    if (k == kind) return p;
  return std::nullopt;
}

std::vector<BlockExplorer> block_explorer_info() {
  const AbstractNet& n = net();
  return n.TESTNET ? testnet_explorers(n.GENESIS) : mainnet_explorers(n.GENESIS);
}

// Both names must match an entry of their table exactly, since block_explorer_tuple finds the
// default by name.
std::string default_block_explorer() { return net().TESTNET ? "LiteCore" : "Blockchair"; }

std::string block_explorer(const SimpleConfig& config) {
  // A setting that is not a string, or names no entry of the current table, falls through to the
  // default without an error.
  const json value = config.get("block_explorer");
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    for (const auto& entry : block_explorer_info())
      if (entry.name == name) return name;
  }
  return default_block_explorer();
}

BlockExplorer block_explorer_tuple(const SimpleConfig& config) {
  const std::string name = block_explorer(config);
  for (auto& entry : block_explorer_info())
    if (entry.name == name) return entry;
  // Not reached: the default is always in the table.
  return block_explorer_info().front();
}

std::optional<std::string> block_explorer_URL(const SimpleConfig& config, std::string_view kind,
                                              std::string_view item) {
  const BlockExplorer entry = block_explorer_tuple(config);
  const auto piece = entry.piece(kind);
  // An empty piece is still a value and passes this test; only an unknown kind gives no link.
  if (!piece) return std::nullopt;
  return entry.base + *piece + std::string(item);
}

}  // namespace vantorel
