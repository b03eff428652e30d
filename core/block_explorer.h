// Links to block-explorer web sites for transactions and addresses.
//
// One table per kind of network: mainnet, and the test networks (every
// network whose parameters are marked TESTNET).  An entry names a service,
// its base URL and the path piece for each kind of item ("tx" for a
// transaction id, "addr" for an address); a link is base + piece + item.
// "system default" links with the scheme "blockchain://<genesis hex>/" so
// that the operating system's handler for that scheme opens the item.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel {

class SimpleConfig;

struct BlockExplorer {
  std::string name;
  std::string base;  // ends in "/"
  // (kind, piece); a piece may be empty (the item follows the base).
  std::vector<std::pair<std::string, std::string>> pieces;

  // The piece of a kind, or no value when the entry has none for it.
  std::optional<std::string> piece(std::string_view kind) const;
};

// The table of the active network, in menu order.
std::vector<BlockExplorer> block_explorer_info();
// The name of the default entry of the active network.
std::string default_block_explorer();
// The setting `block_explorer` when it names an entry of the active
// network's table, else the default ("Blockchair" on mainnet, "LiteCore" on
// the test networks).
std::string block_explorer(const SimpleConfig& config);
// The entry block_explorer(config) names.
BlockExplorer block_explorer_tuple(const SimpleConfig& config);
// base + the kind's piece + item, or no value when the configured entry has
// no piece for `kind`.
std::optional<std::string> block_explorer_URL(const SimpleConfig& config, std::string_view kind,
                                              std::string_view item);

}  // namespace vantorel
