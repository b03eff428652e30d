// Parameters of the coin networks.  Exactly one set is active in a process;
// it is chosen once at start-up, before any wallet, network or header code
// runs, and read everywhere else through net().
//
// The server lists, the checkpoints and the BIP39 wallet-format table are
// data files in the program's "data" resource directory, read once, on first
// use.  A missing, unreadable or malformed file gives an empty map (server
// lists) or an empty list (checkpoints, wallet formats), without a message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/version.h"

namespace vantorel {

using json = nlohmann::ordered_json;

// Addresses of the source repository and of its issue page, shown by the
// crash reporter and the log banner.
inline constexpr const char* GIT_REPO_URL = VANTOREL_SOURCE_REPOSITORY;
inline constexpr const char* GIT_REPO_ISSUES_URL = "https://vantorel-ltc.example.org/source/issues";

// Blocks per difficulty retarget period; one checkpoint entry covers one.
inline constexpr int CHECKPOINT_PERIOD = 2016;

// One network's parameter set.  The four sets are built once; a set derived
// from another starts as a copy of it and changes only what differs.
struct AbstractNet {
  std::string NET_NAME;   // "mainnet", "testnet", "regtest", "simnet"
  bool TESTNET = false;

  // Base to which a private key's script-type number is added in WIF.
  int WIF_PREFIX = 0;
  int ADDRTYPE_P2PKH = 0;
  int ADDRTYPE_P2SH = 0;
  std::string SEGWIT_HRP;
  // Genesis block hash, hex, display order.
  std::string GENESIS;

  // Decimal port texts keyed by protocol letter ("t" plain TCP, "s" TLS).
  std::map<std::string, std::string> DEFAULT_PORTS;

  int BLOCK_HEIGHT_FIRST_LIGHTNING_CHANNELS = 0;
  int BIP44_COIN_TYPE = 0;
  int LN_REALM_BYTE = 0;
  std::vector<std::string> LN_DNS_SEEDS;

  // Extended-key version bytes keyed by script type ("standard",
  // "p2wpkh-p2sh", "p2wsh-p2sh", "p2wpkh", "p2wsh"), and their inverses.
  std::map<std::string, std::uint32_t> XPRV_HEADERS;
  std::map<std::uint32_t, std::string> XPRV_HEADERS_INV;
  std::map<std::string, std::uint32_t> XPUB_HEADERS;
  std::map<std::uint32_t, std::string> XPUB_HEADERS_INV;

  // Built-in server list: host -> {"s": port, "t": port, "pruning": ...,
  // "version": ...}; always a JSON object.
  const json& DEFAULT_SERVERS() const;
  // Checkpoints: a list of [hash, target, timestamp] entries, one per
  // retarget period; always a JSON array.
  const json& CHECKPOINTS() const;

  // Replace the data of this (copied) set.  A server list that is not an
  // object, or checkpoints that are not an array, become empty.
  void set_default_servers(const json& servers);
  void set_checkpoints(const json& checkpoints);

  // The least accumulated work (lower-case hex digits of the number, no
  // "0x"; empty: none) a header chain must carry before the wallet takes it
  // as its chain: below it nothing on the chain counts as confirmed.
  std::string MINIMUM_CHAIN_WORK;
  // Block hashes (display order hex) that a chain must have at the given
  // heights, from "checkpoint_hashes.json" (or "..._testnet.json").
  const std::map<std::int64_t, std::string>& CHECKPOINT_HASHES() const;
  void set_checkpoint_hashes(std::map<std::int64_t, std::string> hashes);

  // Height of the last block covered by the checkpoints:
  // max(0, entries * 2016 - 1).
  std::int64_t max_checkpoint() const;

  // The 32 genesis hash bytes in internal (reversed) order, as Lightning
  // messages carry the chain hash.
  std::vector<std::uint8_t> rev_genesis_bytes() const;

  // Shared, immutable data; copying a set shares it.
  std::shared_ptr<const json> default_servers_data;
  std::shared_ptr<const json> checkpoints_data;
  std::shared_ptr<const std::map<std::int64_t, std::string>> checkpoint_hashes_data;
};

const AbstractNet& BitcoinMainnet();
const AbstractNet& BitcoinTestnet();
const AbstractNet& BitcoinRegtest();  // derives from testnet
const AbstractNet& BitcoinSimnet();   // derives from testnet

// The active set (mainnet unless changed).  Cheap and safe to call from any
// thread; the set is chosen once, before other threads start.
const AbstractNet& net();

void set_mainnet();
void set_testnet();
void set_regtest();
void set_simnet();

// A list of block hashes by height in its file shape: an object whose keys
// are heights in decimal and whose values are 64 hexadecimal digits, e.g.
// {"1500": "841a...2967"}.  Anything else gives an empty map and, when
// `error` is given, the reason there (a list is taken whole or not at all).
// Hashes come back in lower case.
std::map<std::int64_t, std::string> parse_checkpoint_hashes(const json& value, std::string* error = nullptr);

// Known wallet layouts for BIP39 account discovery, from
// "bip39_wallet_formats.json"; always a JSON array.
const json& BIP39_WALLET_FORMATS();

// Reads a JSON data file of the program's resources ("data" directory);
// any error (missing file, unreadable, bad JSON) yields `default_value`.
json read_json(const std::string& filename, const json& default_value);
// The same, for a file in the given directory.
json read_json(const std::string& filename, const json& default_value,
               const std::filesystem::path& directory);

}  // namespace vantorel
