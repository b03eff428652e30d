/*
 * Builds the parameter sets of four networks and tells the program which one is in use. Testnet
 * starts as a copy of mainnet, regtest and simnet as copies of testnet, and each replaces the
 * fields that differ, so a field left alone is inherited. Servers, checkpoints and checkpoint
 * hashes are read from data files through read_json, which answers a failure with the caller's
 * default. Each set is built on first use and kept in a function-local static; the active one is
 * an atomic pointer to such a static, and net() falls back to mainnet while none is selected.
 */
#include "core/constants.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/logging.h"
#include "core/simple_config.h"

namespace vantorel {

namespace {

// Static, because DEFAULT_SERVERS() returns a reference and needs something lasting to refer to
// when a network has no data.
const json& empty_object() {
  static const json value = json::object();
  return value;
}

const json& empty_array() {
  static const json value = json::array();
  return value;
}

// A value of another type becomes an empty object, so readers of DEFAULT_SERVERS() can count on an
// object; checkpoints_from does the same for arrays.
std::shared_ptr<const json> servers_from(const json& value) {
  return std::make_shared<const json>(value.is_object() ? value : json::object());
}

std::shared_ptr<const json> checkpoints_from(const json& value) {
  return std::make_shared<const json>(value.is_array() ? value : json::array());
}

using HashMap = std::map<std::int64_t, std::string>;

// The checkpoint hashes of a data file.  A missing file means none; a file
// that is there but malformed is ignored as a whole, with a warning, so that
// a damaged file cannot half-apply.
std::shared_ptr<const HashMap> checkpoint_hashes_from_file(const std::string& filename) {
  // Null covers a missing file, text that is not JSON and a file holding null; these give an empty
  // map silently. The warning below is for JSON of the wrong shape, for which the parser returns
  // an empty map.
  const json value = read_json(filename, json());
  if (value.is_null()) return std::make_shared<const HashMap>();
  std::string error;
  HashMap hashes = parse_checkpoint_hashes(value, &error);
  if (!error.empty()) get_logger("constants").warningf("ignoring {}: {}", filename, error);
  return std::make_shared<const HashMap>(std::move(hashes));
}

// When two keys share a value, emplace keeps the first, which is the smaller key in map order.
template <typename K, typename V>
std::map<V, K> inverse(const std::map<K, V>& forward) {
  std::map<V, K> result;
  for (const auto& [key, value] : forward) result.emplace(value, key);
  return result;
}

// The inverse maps are derived from the members, not from the parameters, which are empty after
// the move. Setting headers through this function keeps both directions in step: "standard" to
// 0x0488b21e also gives 0x0488b21e to "standard".
void set_xkey_headers(AbstractNet& n, std::map<std::string, std::uint32_t> xprv,
                      std::map<std::string, std::uint32_t> xpub) {
  n.XPRV_HEADERS = std::move(xprv);
  n.XPRV_HEADERS_INV = inverse(n.XPRV_HEADERS);
  n.XPUB_HEADERS = std::move(xpub);
  n.XPUB_HEADERS_INV = inverse(n.XPUB_HEADERS);
}

AbstractNet make_mainnet() {
  AbstractNet n;
  n.NET_NAME = "mainnet";
  n.TESTNET = false;
  n.WIF_PREFIX = 128;
  n.ADDRTYPE_P2PKH = 48;
  n.ADDRTYPE_P2SH = 50;
  n.SEGWIT_HRP = "ltc";
  n.GENESIS = "12a765e31ffd4059bada1e25190f6e98c99d9714d334efa41a195a7e7e04bfe2";
  n.DEFAULT_PORTS = {{"t", "50001"}, {"s", "50002"}};
  n.default_servers_data = servers_from(read_json("servers.json", json::object()));
  n.checkpoints_data = checkpoints_from(read_json("checkpoints.json", json::array()));
  // The chain work and the block hashes that the reference node's chain
  // parameters publish (its assumed-valid block is at height 2,772,730).
  n.MINIMUM_CHAIN_WORK = "146878abee06fa883e0a";
  n.checkpoint_hashes_data = checkpoint_hashes_from_file("checkpoint_hashes.json");
  n.BLOCK_HEIGHT_FIRST_LIGHTNING_CHANNELS = 497000;
  n.BIP44_COIN_TYPE = 2;
  n.LN_REALM_BYTE = 0;
  // The seed host for Lightning node discovery is a deployment setting; none
  // is configured yet.
  n.LN_DNS_SEEDS = {};
  set_xkey_headers(n,
                   {{"standard", 0x0488ade4},
                    {"p2wpkh-p2sh", 0x049d7878},
                    {"p2wsh-p2sh", 0x0295b005},
                    {"p2wpkh", 0x04b2430c},
                    {"p2wsh", 0x02aa7a99}},
                   {{"standard", 0x0488b21e},
                    {"p2wpkh-p2sh", 0x049d7cb2},
                    {"p2wsh-p2sh", 0x0295b43f},
                    {"p2wpkh", 0x04b24746},
                    {"p2wsh", 0x02aa7ed3}});
  return n;
}

// Replaces every field that make_mainnet sets. A field added only there would carry its mainnet
// value into testnet, and from there into regtest and simnet.
AbstractNet make_testnet() {
  AbstractNet n = make_mainnet();
  n.NET_NAME = "testnet";
  n.TESTNET = true;
  n.WIF_PREFIX = 191;
  n.ADDRTYPE_P2PKH = 111;
  n.ADDRTYPE_P2SH = 58;
  n.SEGWIT_HRP = "tltc";
  n.GENESIS = "4966625a4b2851d9fdee139e56211a0d88575f59ed816ff5e6a63deb4e3e29a0";
  n.DEFAULT_PORTS = {{"t", "51001"}, {"s", "51002"}};
  n.default_servers_data = servers_from(read_json("servers_testnet.json", json::object()));
  n.checkpoints_data = checkpoints_from(read_json("checkpoints_testnet.json", json::array()));
  // Height 1,737,876.
  n.MINIMUM_CHAIN_WORK = "4260a1758f04aa";
  n.checkpoint_hashes_data = checkpoint_hashes_from_file("checkpoint_hashes_testnet.json");
  n.BLOCK_HEIGHT_FIRST_LIGHTNING_CHANNELS = 0;
  n.BIP44_COIN_TYPE = 1;
  n.LN_REALM_BYTE = 1;
  n.LN_DNS_SEEDS = {};
  set_xkey_headers(n,
                   {{"standard", 0x04358394},
                    {"p2wpkh-p2sh", 0x044a4e28},
                    {"p2wsh-p2sh", 0x024285b5},
                    {"p2wpkh", 0x045f18bc},
                    {"p2wsh", 0x02575048}},
                   {{"standard", 0x043587cf},
                    {"p2wpkh-p2sh", 0x044a5262},
                    {"p2wsh-p2sh", 0x024289ef},
                    {"p2wpkh", 0x045f1cf6},
                    {"p2wsh", 0x02575483}});
  return n;
}

// Keeps testnet's WIF and address prefixes, ports, coin type and extended key headers.
AbstractNet make_regtest() {
  AbstractNet n = make_testnet();
  n.NET_NAME = "regtest";
  n.SEGWIT_HRP = "rltc";
  n.GENESIS = "530827f38f93b43ed12af0b3ad25a288dc02ed74d6d7857862df51fc56c416f9";
  n.default_servers_data = servers_from(read_json("servers_regtest.json", json::object()));
  // Testnet's checkpoints, chain work and block hashes describe another chain, so they are emptied
  // here rather than inherited.
  n.checkpoints_data = checkpoints_from(json::array());
  n.MINIMUM_CHAIN_WORK.clear();
  n.checkpoint_hashes_data = std::make_shared<const HashMap>();
  return n;
}

// Has its own prefixes but keeps testnet's ports and extended key headers, and reads the same
// server file as regtest.
AbstractNet make_simnet() {
  AbstractNet n = make_testnet();
  n.NET_NAME = "simnet";
  n.WIF_PREFIX = 100;
  n.ADDRTYPE_P2PKH = 63;
  n.ADDRTYPE_P2SH = 123;
  n.SEGWIT_HRP = "sb";
  n.GENESIS = "683e86bd5c6d110d91b94b97137ba6bfe02dbbdb8e3dff722a669b5d69d77af6";
  n.default_servers_data = servers_from(read_json("servers_regtest.json", json::object()));
  n.checkpoints_data = checkpoints_from(json::array());
  n.MINIMUM_CHAIN_WORK.clear();
  n.checkpoint_hashes_data = std::make_shared<const HashMap>();
  return n;
}

// Returns -1 for anything that is not a hexadecimal digit, so callers can test and convert in one
// step.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Null until one of the set_ functions is called. It points only at the function-local statics
// below, so the target lasts until the program ends.
std::atomic<const AbstractNet*> active_net{nullptr};

}  // namespace

const json& AbstractNet::DEFAULT_SERVERS() const {
  return default_servers_data ? *default_servers_data : empty_object();
}

const json& AbstractNet::CHECKPOINTS() const {
  return checkpoints_data ? *checkpoints_data : empty_array();
}

// Replaces the whole value instead of editing it. A reference taken from DEFAULT_SERVERS() earlier
// may dangle afterwards, since the old value goes with its last owner.
void AbstractNet::set_default_servers(const json& servers) {
  default_servers_data = servers_from(servers);
}

void AbstractNet::set_checkpoints(const json& checkpoints) {
  checkpoints_data = checkpoints_from(checkpoints);
}

const std::map<std::int64_t, std::string>& AbstractNet::CHECKPOINT_HASHES() const {
  static const HashMap none;
  return checkpoint_hashes_data ? *checkpoint_hashes_data : none;
}

void AbstractNet::set_checkpoint_hashes(std::map<std::int64_t, std::string> hashes) {
  checkpoint_hashes_data = std::make_shared<const HashMap>(std::move(hashes));
}

// All or nothing: the first bad entry drops what was collected and returns an empty map. An empty
// object also returns an empty map, so only the error text, cleared at the start, tells the two
// apart.
std::map<std::int64_t, std::string> parse_checkpoint_hashes(const json& value, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return HashMap{};
  };
  if (error) error->clear();
  if (!value.is_object()) return fail("not an object of heights and block hashes");
  HashMap out;
  for (const auto& [key, hash] : value.items()) {
    // Ten digits at most keep std::stoll from overflowing, as 9999999999 fits in 64 bits.
    const bool digits = !key.empty() && key.size() <= 10 &&
                        std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Leading zeros are refused so that "7" and "07" cannot both name height 7; "0" alone is
    // accepted.
    if (!digits || (key.size() > 1 && key[0] == '0')) return fail("\"" + key + "\" is not a block height");
    const std::int64_t height = std::stoll(key);
    if (!hash.is_string()) return fail("the hash at height " + key + " is not a text");
    std::string text = hash.get<std::string>();
    if (text.size() != 64 || !std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; }))
      return fail("the hash at height " + key + " is not 64 hexadecimal digits");
    // Upper-case digits pass the check above and are folded here, so stored hashes have one
    // spelling whatever the input used.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    out[height] = std::move(text);
  }
  return out;
}

// Gives the last height the checkpoints cover, counting from 0: three entries reach 3 *
// CHECKPOINT_PERIOD - 1. Without entries the formula gives -1, which becomes 0; the cast to a
// signed type is what makes that -1 possible.
std::int64_t AbstractNet::max_checkpoint() const {
  const auto entries = static_cast<std::int64_t>(CHECKPOINTS().size());
  const std::int64_t height = entries * CHECKPOINT_PERIOD - 1;
  return height > 0 ? height : 0;
}

std::vector<std::uint8_t> AbstractNet::rev_genesis_bytes() const {
  if (GENESIS.size() != 64) throw std::logic_error("genesis hash must be 64 hex digits");
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit(GENESIS[2 * i]);
    const int lo = hex_digit(GENESIS[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::logic_error("genesis hash must be 64 hex digits");
    // Pair i lands in byte 31 - i, reversing the written order. For mainnet the first pair "12"
    // becomes byte 31 with 1 * 16 + 2 = 18, and the last pair "e2" becomes byte 0 with 14 * 16 + 2
    // = 226.
    bytes[31 - i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return bytes;
}

// The language makes this initialization run once even with several threads calling. The data
// files are read at that moment, so later changes to them go unnoticed by this set.
const AbstractNet& BitcoinMainnet() {
  static const AbstractNet value = make_mainnet();
  return value;
}

const AbstractNet& BitcoinTestnet() {
  static const AbstractNet value = make_testnet();
  return value;
}

const AbstractNet& BitcoinRegtest() {
  static const AbstractNet value = make_regtest();
  return value;
}

const AbstractNet& BitcoinSimnet() {
  static const AbstractNet value = make_simnet();
  return value;
}

const AbstractNet& net() {
  // Acquire pairs with the release in the set_ functions, so a thread that sees the new pointer
  // also sees the finished object behind it.
  const AbstractNet* current = active_net.load(std::memory_order_acquire);
  return current ? *current : BitcoinMainnet();
}

// The set is built before the pointer is stored. References from earlier net() calls stay valid
// after a switch but still describe the former network.
void set_mainnet() { active_net.store(&BitcoinMainnet(), std::memory_order_release); }
void set_testnet() { active_net.store(&BitcoinTestnet(), std::memory_order_release); }
void set_regtest() { active_net.store(&BitcoinRegtest(), std::memory_order_release); }
void set_simnet() { active_net.store(&BitcoinSimnet(), std::memory_order_release); }

const json& BIP39_WALLET_FORMATS() {
  static const json value = [] {
    json formats = read_json("bip39_wallet_formats.json", json::array());
    return formats.is_array() ? formats : json::array();
  }();
  return value;
}

// Every failure ends in default_value, so a caller that must tell "missing" from "empty" has to
// pass a default it can recognize, as checkpoint_hashes_from_file does with null.
json read_json(const std::string& filename, const json& default_value,
               const std::filesystem::path& directory) {
  try {
    std::error_code ec;
    const std::filesystem::path path = directory / filename;
    // The error_code form reports a missing or unreadable path as false instead of throwing.
    // Directories are turned away here as well.
    if (!std::filesystem::is_regular_file(path, ec)) return default_value;
    std::ifstream in(path, std::ios::binary);
    if (!in) return default_value;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return default_value;
    const std::string text = buffer.str();
    json value = json_decode(text);
    // Text that is not JSON comes back unchanged as a text; a JSON text
    // value always decodes to something shorter than its source.
    if (value.is_string() && value.get_ref<const std::string&>() == text) return default_value;
    return value;
  } catch (...) {
    return default_value;
  }
}

json read_json(const std::string& filename, const json& default_value) {
  std::filesystem::path directory;
  try {
    // Looking up the data directory may itself throw; catching it here gives the same default as a
    // missing file.
    directory = resource_path({"data"});
  } catch (...) {
    return default_value;
  }
  return read_json(filename, default_value, directory);
}

}  // namespace vantorel
