/*
 * Checks the built-in parameter sets of the four networks, the checkpoint arithmetic, the JSON
 * file loader and the switch of the active set. Each network function returns a reference to one
 * built-in object, so tests that change parameters first take a copy. The table kNets feeds the
 * checks that hold for every network. The last test changes the active set for the whole process,
 * so it expects mainnet on entry and puts it back at the end.
 */
#include "core/constants.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantorel {
namespace {

namespace fs = std::filesystem;

// A scratch directory that lives as long as the object. The object's address is part of the name,
// so two instances alive at once in a process get different directories.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("vantorel-constants-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    // Binary mode writes the text unchanged. The stream closes when the function returns, so the
    // file is complete before a test reads it.
    std::ofstream out(path_ / name, std::ios::binary);
    out << text;
  }

 private:
  fs::path path_;
};

// One row of expected values. set is the function that returns the network's built-in object, so a
// row always looks at the live set and not at a copy.
struct NetRow {
  const AbstractNet& (*set)();
  const char* name;
  bool testnet;
  int wif;
  int p2pkh;
  int p2sh;
  const char* hrp;
  const char* genesis;
  const char* tcp_port;
  const char* ssl_port;
  int first_ln_height;
  int coin_type;
  int realm;
};

const NetRow kNets[] = {
    {BitcoinMainnet, "mainnet", false, 128, 48, 50, "ltc",
     "12a765e31ffd4059bada1e25190f6e98c99d9714d334efa41a195a7e7e04bfe2", "50001", "50002", 497000, 2, 0},
    {BitcoinTestnet, "testnet", true, 191, 111, 58, "tltc",
     "4966625a4b2851d9fdee139e56211a0d88575f59ed816ff5e6a63deb4e3e29a0", "51001", "51002", 0, 1, 1},
    {BitcoinRegtest, "regtest", true, 191, 111, 58, "rltc",
     "530827f38f93b43ed12af0b3ad25a288dc02ed74d6d7857862df51fc56c416f9", "51001", "51002", 0, 1, 1},
    {BitcoinSimnet, "simnet", true, 100, 63, 123, "sb",
     "683e86bd5c6d110d91b94b97137ba6bfe02dbbdb8e3dff722a669b5d69d77af6", "51001", "51002", 0, 1, 1},
};

TEST(NetworkParameters, TableOfEveryNetwork) {
  for (const auto& row : kNets) {
    // Adds the network name to any failure in this pass of the loop.
    SCOPED_TRACE(row.name);
    const AbstractNet& n = row.set();
    EXPECT_EQ(n.NET_NAME, row.name);
    EXPECT_EQ(n.TESTNET, row.testnet);
    EXPECT_EQ(n.WIF_PREFIX, row.wif);
    EXPECT_EQ(n.ADDRTYPE_P2PKH, row.p2pkh);
    EXPECT_EQ(n.ADDRTYPE_P2SH, row.p2sh);
    EXPECT_EQ(n.SEGWIT_HRP, row.hrp);
    EXPECT_EQ(n.GENESIS, row.genesis);
    // With the size fixed at two, the lookups of "t" and "s" below cover the whole map.
    EXPECT_EQ(n.DEFAULT_PORTS.size(), 2u);
    EXPECT_EQ(n.DEFAULT_PORTS.at("t"), row.tcp_port);
    EXPECT_EQ(n.DEFAULT_PORTS.at("s"), row.ssl_port);
    EXPECT_EQ(n.BLOCK_HEIGHT_FIRST_LIGHTNING_CHANNELS, row.first_ln_height);
    EXPECT_EQ(n.BIP44_COIN_TYPE, row.coin_type);
    EXPECT_EQ(n.LN_REALM_BYTE, row.realm);
    EXPECT_TRUE(n.DEFAULT_SERVERS().is_object());
    EXPECT_TRUE(n.CHECKPOINTS().is_array());
  }
  // The mainnet p2pkh WIF byte is 0xb0, the testnet one 0xef.
  EXPECT_EQ(BitcoinMainnet().WIF_PREFIX + 48, 0xb0);
  // 191 + 48 = 239 = 0xef, and for mainnet 128 + 48 = 176 = 0xb0. The same 48 is added on testnet,
  // although its p2pkh address type is 111.
  EXPECT_EQ(BitcoinTestnet().WIF_PREFIX + 48, 0xef);
  EXPECT_TRUE(BitcoinTestnet().LN_DNS_SEEDS.empty());
  EXPECT_TRUE(BitcoinSimnet().LN_DNS_SEEDS.empty());
}

TEST(NetworkParameters, ExtendedKeyHeadersAndInverses) {
  const std::map<std::string, std::uint32_t> main_xprv = {
      {"standard", 0x0488ade4}, {"p2wpkh-p2sh", 0x049d7878}, {"p2wsh-p2sh", 0x0295b005},
      {"p2wpkh", 0x04b2430c},   {"p2wsh", 0x02aa7a99}};
  const std::map<std::string, std::uint32_t> main_xpub = {
      {"standard", 0x0488b21e}, {"p2wpkh-p2sh", 0x049d7cb2}, {"p2wsh-p2sh", 0x0295b43f},
      {"p2wpkh", 0x04b24746},   {"p2wsh", 0x02aa7ed3}};
  const std::map<std::string, std::uint32_t> test_xprv = {
      {"standard", 0x04358394}, {"p2wpkh-p2sh", 0x044a4e28}, {"p2wsh-p2sh", 0x024285b5},
      {"p2wpkh", 0x045f18bc},   {"p2wsh", 0x02575048}};
  const std::map<std::string, std::uint32_t> test_xpub = {
      {"standard", 0x043587cf}, {"p2wpkh-p2sh", 0x044a5262}, {"p2wsh-p2sh", 0x024289ef},
      {"p2wpkh", 0x045f1cf6},   {"p2wsh", 0x02575483}};

  EXPECT_EQ(BitcoinMainnet().XPRV_HEADERS, main_xprv);
  EXPECT_EQ(BitcoinMainnet().XPUB_HEADERS, main_xpub);
  // These three networks share one set of headers, so a header value alone cannot tell them apart.
  for (const AbstractNet* n : {&BitcoinTestnet(), &BitcoinRegtest(), &BitcoinSimnet()}) {
    SCOPED_TRACE(n->NET_NAME);
    EXPECT_EQ(n->XPRV_HEADERS, test_xprv);
    EXPECT_EQ(n->XPUB_HEADERS, test_xpub);
  }
  for (const auto& row : kNets) {
    SCOPED_TRACE(row.name);
    const AbstractNet& n = row.set();
    // Equal sizes matter because two types with the same header would collapse into one inverse
    // entry. The loops below then check that each value leads back to its type.
    ASSERT_EQ(n.XPRV_HEADERS_INV.size(), n.XPRV_HEADERS.size());
    ASSERT_EQ(n.XPUB_HEADERS_INV.size(), n.XPUB_HEADERS.size());
    for (const auto& [type, value] : n.XPRV_HEADERS) EXPECT_EQ(n.XPRV_HEADERS_INV.at(value), type);
    for (const auto& [type, value] : n.XPUB_HEADERS) EXPECT_EQ(n.XPUB_HEADERS_INV.at(value), type);
  }
  // This is the testnet "standard" xpub header, which the mainnet lookup must not know.
  EXPECT_EQ(BitcoinMainnet().XPUB_HEADERS_INV.count(0x043587cf), 0u);
}

TEST(NetworkParameters, RevGenesisBytesIsReversedDisplayHash) {
  const auto bytes = BitcoinMainnet().rev_genesis_bytes();
  ASSERT_EQ(bytes.size(), 32u);
  // The displayed mainnet hash starts with 12 and ends with bf e2, so the reversed bytes start e2
  // bf and end with 12.
  EXPECT_EQ(bytes.front(), 0xe2);
  EXPECT_EQ(bytes[1], 0xbf);
  EXPECT_EQ(bytes.back(), 0x12);
  const auto regtest = BitcoinRegtest().rev_genesis_bytes();
  EXPECT_EQ(regtest.front(), 0xf9);
  EXPECT_EQ(regtest.back(), 0x53);
}

TEST(NetworkParameters, MaxCheckpoint) {
  // A copy, so that setting checkpoints leaves the built-in mainnet object as it was.
  AbstractNet n = BitcoinMainnet();
  n.set_checkpoints(json::array());
  EXPECT_EQ(n.max_checkpoint(), 0);

  // Only the number of entries decides the height: each stands for 2016 blocks and the last
  // covered height is count * 2016 - 1. One entry gives 2015 and three give 6047, while an empty
  // list gives 0 and not -1.
  json entry = json::array({std::string(64, '0'), 1, 1317972665});
  n.set_checkpoints(json::array({entry}));
  EXPECT_EQ(n.max_checkpoint(), 2015);
  n.set_checkpoints(json::array({entry, entry, entry}));
  EXPECT_EQ(n.max_checkpoint(), 6047);

  // Not a list: no checkpoints.
  n.set_checkpoints(json::object({{"a", 1}}));
  // An object with one member must not count as one checkpoint, which would have given 2015.
  EXPECT_TRUE(n.CHECKPOINTS().is_array());
  EXPECT_EQ(n.max_checkpoint(), 0);

  // A copy's data is its own; the built-in set is untouched.
  const auto before = BitcoinMainnet().CHECKPOINTS().size();
  n.set_checkpoints(json::array({entry, entry}));
  EXPECT_EQ(BitcoinMainnet().CHECKPOINTS().size(), before);

  // Each built-in set follows the same rule for whatever file is shipped.
  for (const auto& row : kNets) {
    const AbstractNet& net_set = row.set();
    const auto entries = static_cast<std::int64_t>(net_set.CHECKPOINTS().size());
    EXPECT_EQ(net_set.max_checkpoint(), entries == 0 ? 0 : entries * 2016 - 1) << row.name;
  }
}

TEST(NetworkParameters, RegtestAndSimnetHaveNoCheckpoints) {
  EXPECT_TRUE(BitcoinRegtest().CHECKPOINTS().empty());
  EXPECT_TRUE(BitcoinSimnet().CHECKPOINTS().empty());
  EXPECT_EQ(BitcoinRegtest().max_checkpoint(), 0);
  EXPECT_EQ(BitcoinSimnet().max_checkpoint(), 0);
  // Both read the same server list.
  EXPECT_EQ(BitcoinRegtest().DEFAULT_SERVERS(), BitcoinSimnet().DEFAULT_SERVERS());
}

TEST(NetworkParameters, DefaultServersMustBeAnObject) {
  AbstractNet n = BitcoinTestnet();
  // A list is the wrong shape here and is replaced by an empty object, not stored.
  n.set_default_servers(json::array({1, 2}));
  EXPECT_TRUE(n.DEFAULT_SERVERS().is_object());
  EXPECT_TRUE(n.DEFAULT_SERVERS().empty());
  json servers = {{"ex.example", {{"s", "51002"}, {"pruning", "-"}, {"version", "1.4"}}}};
  n.set_default_servers(servers);
  EXPECT_EQ(n.DEFAULT_SERVERS(), servers);
}

TEST(NetworkParameters, Bip39WalletFormatsIsAList) {
  EXPECT_TRUE(BIP39_WALLET_FORMATS().is_array());
  // The same address twice means that callers share one object instead of getting a new list each
  // time.
  EXPECT_EQ(&BIP39_WALLET_FORMATS(), &BIP39_WALLET_FORMATS());
}

TEST(NetworkParameters, ReadJsonFallsBackOnEveryError) {
  TempDir dir;
  const json fallback = json::array({"default"});

  EXPECT_EQ(read_json("missing.json", fallback, dir.path()), fallback);

  // Cut off in the middle of an array, so parsing fails after the file has been opened.
  dir.write("bad.json", "{\"a\": [1, 2");
  EXPECT_EQ(read_json("bad.json", fallback, dir.path()), fallback);

  // An empty file is no valid JSON and must give the fallback, not a null value.
  dir.write("empty.json", "");
  EXPECT_EQ(read_json("empty.json", fallback, dir.path()), fallback);

  // The path exists but is a directory, so a check for existence alone would not be enough.
  fs::create_directories(dir.path() / "dir.json");
  EXPECT_EQ(read_json("dir.json", fallback, dir.path()), fallback);

  // Any valid top-level value is returned as parsed, even a bare string with spaces around it. The
  // fallback is for errors, not for unexpected types.
  dir.write("text.json", " \"just a text\" ");
  EXPECT_EQ(read_json("text.json", fallback, dir.path()), json("just a text"));

  // The second element is far above 2^64. The JSON library would by default turn such an integer
  // into a double and lose digits, so the loader has to treat it specially.
  dir.write("good.json",
            "[[\"" + std::string(64, 'a') +
                "\", 26959946667150639794667015087019630673637144422540572481103610249215, 1]]");
  json good = read_json("good.json", fallback, dir.path());
  ASSERT_TRUE(good.is_array());
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(good[0][0], std::string(64, 'a'));
  // A target beyond 64 bits survives exactly (not as a binary float).
  EXPECT_FALSE(good[0][1].is_number_float());

  // Files of the resource directory that do not exist give the default.
  EXPECT_EQ(read_json("no-such-file-here.json", fallback), fallback);
}

TEST(NetworkParameters, ActiveSetSwitchAndConcurrentReads) {
  // Mainnet unless changed; every switch makes exactly that set active.
  EXPECT_EQ(&net(), &BitcoinMainnet());
  // Addresses are compared, not contents, because testnet, regtest and simnet have many values in
  // common.
  set_simnet();
  EXPECT_EQ(&net(), &BitcoinSimnet());
  EXPECT_EQ(net().SEGWIT_HRP, "sb");
  set_regtest();
  EXPECT_EQ(&net(), &BitcoinRegtest());
  set_testnet();
  EXPECT_EQ(&net(), &BitcoinTestnet());

  // Four threads read 10000 times each while testnet stays active. The counter is atomic because
  // they share it, and it is checked only after the joins.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 10000; ++i)
        if (net().SEGWIT_HRP != "tltc") mismatches.fetch_add(1);
    });
  // All readers must be done before the switch below, or they would see the mainnet prefix and
  // count it as a mismatch.
  for (auto& r : readers) r.join();
  EXPECT_EQ(mismatches.load(), 0);

  // Restores the default, since the active set is shared by every test in the process.
  set_mainnet();
  EXPECT_EQ(&net(), &BitcoinMainnet());
}

}  // namespace
}  // namespace vantorel
