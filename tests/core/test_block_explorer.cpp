// Block-explorer tables and links.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "core/block_explorer.h"
#include "core/constants.h"
#include "core/simple_config.h"
#include "tests/support/test_util.h"

using namespace vantorel;

using vantorel::test_support::NetScope;

namespace {

using vantorel::test_support::TempDir;

// Switches the active network and returns to mainnet afterwards.

std::unique_ptr<SimpleConfig> make_config(const TempDir& dir, json options = json::object()) {
  // The path is copied into a string that the lambda captures by value, so the callback stays
  // usable without holding a reference to dir. The default-constructed ReadUserConfig passes no
  // reader.
  std::string d = dir.str();
  return std::make_unique<SimpleConfig>(options, SimpleConfig::ReadUserConfig{},
                                        [d] { return std::optional<std::string>(d); });
}

// Keeps the table's own order, so comparing the result checks sequence as well as membership.
std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& e : block_explorer_info()) out.push_back(e.name);
  return out;
}

}  // namespace

TEST(BlockExplorer, TablesPerNetwork) {
  // No NetScope here, so this expects mainnet to be active already. The expected order ignores
  // case: Blockchair comes before BlockCypher, which a plain byte sort would reverse.
  EXPECT_EQ(names(), (std::vector<std::string>{"Bchain", "Bitaps", "Bitupper Explorer", "Blockchair",
                                                "Blockchair (Tor)", "BlockCypher", "Litecoin Explorer", "LiteCore",
                                                "SoChain", "system default"}));
  {
    NetScope scope(set_testnet);
    EXPECT_EQ(names(), (std::vector<std::string>{"Bitaps", "LiteCore", "SoChain", "system default"}));
  }
  // Regtest and simnet are test networks too.
  for (auto select : {set_regtest, set_simnet}) {
    NetScope scope(select);
    EXPECT_EQ(names(), (std::vector<std::string>{"Bitaps", "LiteCore", "SoChain", "system default"}));
  }
}

TEST(BlockExplorer, PathPieces) {
  struct {
    void (*select)();
    const char* name;
    const char* tx;
    const char* addr;
  } cases[] = {
      {set_mainnet, "Bchain", "LTC/tx/", "LTC/addr/"},
      {set_mainnet, "Bitaps", "", ""},
      {set_mainnet, "Bitupper Explorer", "transactions/", "addresses/"},
      {set_mainnet, "Blockchair", "transaction/", "address/"},
      {set_mainnet, "Blockchair (Tor)", "transaction/", "address/"},
      {set_mainnet, "BlockCypher", "tx/", "address/"},
      {set_mainnet, "Litecoin Explorer", "tx/", "address/"},
      {set_mainnet, "LiteCore", "tx/", "address/"},
      {set_mainnet, "SoChain", "tx/LTC/", "address/LTC/"},
      {set_mainnet, "system default", "tx/", "address/"},
      {set_testnet, "Bitaps", "", ""},
      {set_testnet, "LiteCore", "tx/", "address/"},
      {set_testnet, "SoChain", "tx/LTCTEST/", "address/LTCTEST/"},
      {set_testnet, "system default", "tx/", "address/"},
  };
  // Each row selects its own network, since one name can have different pieces: SoChain uses
  // tx/LTC/ on mainnet but tx/LTCTEST/ on testnet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetScope scope(c.select);
    bool found = false;
    for (const auto& e : block_explorer_info()) {
      if (e.name != c.name) continue;
      found = true;
      // A piece is optional, and an empty one differs from a missing one. Bitaps must return a
      // present empty string here, while the unknown kind "block" must return no value.
      EXPECT_EQ(e.piece("tx"), c.tx);
      EXPECT_EQ(e.piece("addr"), c.addr);
      EXPECT_FALSE(e.piece("block").has_value());
      // This must be a fatal check, because calling back() on an empty string is undefined. The
      // trailing slash matters because URLs are formed by joining base, piece and item.
      ASSERT_FALSE(e.base.empty());
      EXPECT_EQ(e.base.back(), '/');
    }
    // Without this flag, a row whose name is absent from the table would pass with nothing
    // checked.
    EXPECT_TRUE(found);
  }
}

TEST(BlockExplorer, SystemDefaultUsesTheGenesisOfTheActiveNetwork) {
  for (auto select : {set_mainnet, set_testnet, set_regtest}) {
    NetScope scope(select);
    // Fetched after the network switch, because the last entry's base embeds the active network's
    // genesis hash.
    const auto info = block_explorer_info();
    ASSERT_EQ(info.back().name, "system default");
    EXPECT_EQ(info.back().base, "blockchain://" + net().GENESIS + "/");
    // A 32-byte hash written in hex has 64 digits.
    EXPECT_EQ(net().GENESIS.size(), 64u);
  }
}

TEST(BlockExplorer, SettingAndFallback) {
  TempDir dir;
  struct {
    void (*select)();
    // Null means the key is left unset, which exercises the default. Unknown names, wrong types
    // and entries from another network must end at that same default.
    json setting;
    const char* chosen;
  } cases[] = {
      {set_mainnet, nullptr, "Blockchair"},
      {set_mainnet, "Bitaps", "Bitaps"},
      {set_mainnet, "SoChain", "SoChain"},
      {set_mainnet, "No Such Explorer", "Blockchair"},
      {set_mainnet, "blockchair", "Blockchair"},  // names are exact
      {set_mainnet, 42, "Blockchair"},
      {set_testnet, nullptr, "LiteCore"},
      {set_testnet, "Blockchair", "LiteCore"},  // a mainnet-only entry
      {set_testnet, "SoChain", "SoChain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    NetScope scope(c.select);
    // A new config for each row keeps the previous row's choice from carrying over.
    auto config = make_config(dir);
    if (!c.setting.is_null()) config->set_key("block_explorer", c.setting, false);
    EXPECT_EQ(block_explorer(*config), c.chosen);
    EXPECT_EQ(block_explorer_tuple(*config).name, c.chosen);
  }
}

TEST(BlockExplorer, Urls) {
  TempDir dir;
  const std::string txid = "aa" + std::string(62, '0');
  const std::string addr = "ltc1qexampleaddress";
  {
    auto config = make_config(dir, {{"block_explorer", "Bitaps"}});
    // Reading the base from the table makes the next checks about joining, not about a particular
    // address.
    const std::string base = block_explorer_tuple(*config).base;
    // Empty pieces: the bare base followed by the item, for both kinds.
    EXPECT_EQ(block_explorer_URL(*config, "tx", txid), base + txid);
    EXPECT_EQ(block_explorer_URL(*config, "addr", addr), base + addr);
    EXPECT_FALSE(block_explorer_URL(*config, "block", "1").has_value());
  }
  {
    auto config = make_config(dir);
    EXPECT_EQ(block_explorer_URL(*config, "tx", txid), "https://blockchair.com/litecoin/transaction/" + txid);
    EXPECT_EQ(block_explorer_URL(*config, "addr", addr), "https://blockchair.com/litecoin/address/" + addr);
    // An empty kind is unknown, not a kind with an empty piece, so no URL results.
    EXPECT_FALSE(block_explorer_URL(*config, "", addr).has_value());
  }
  {
    auto config = make_config(dir, {{"block_explorer", "system default"}});
    // The base already ends in a slash and the piece is "tx/", so exactly one slash separates the
    // parts.
    EXPECT_EQ(block_explorer_URL(*config, "tx", txid), "blockchain://" + net().GENESIS + "/tx/" + txid);
  }
  {
    // The scope must cover the URL call too, since the name is looked up in the active network's
    // table.
    NetScope scope(set_testnet);
    auto config = make_config(dir, {{"block_explorer", "SoChain"}});
    EXPECT_EQ(block_explorer_URL(*config, "addr", addr), "https://sochain.com/address/LTCTEST/" + addr);
  }
}

TEST(BlockExplorer, NamesAreUnique) {
  for (auto select : {set_mainnet, set_testnet}) {
    NetScope scope(select);
    std::set<std::string> seen;
    // The second member of insert's result is false for a repeated name. Explorers are chosen by
    // name, so a duplicate would make the choice ambiguous.
    for (const auto& e : block_explorer_info()) EXPECT_TRUE(seen.insert(e.name).second) << e.name;
  }
}
