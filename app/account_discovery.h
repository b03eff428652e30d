// BIP39 account discovery: which known wallet layouts of a BIP39 seed have
// history on the servers.
//
// The layouts come from the resource file "bip39_wallet_formats.json", a
// JSON list of {"description", "derivation_path" (the first account),
// "script_type" ("p2pkh", "p2wpkh-p2sh" or "p2wpkh"), "iterate_accounts"}.
// The file lists the BIP44-family layouts for every coin type; the loader
// keeps those of the active network's BIP44 coin type.
//
// Discovery scans every layout at once.  One layout's scan tests account
// after account (for an iterating layout) and stops at the first account
// without history, or after MAX_DISCOVERED_ACCOUNTS accounts.  An account
// has history when any of its first 20 receiving addresses has a non-empty
// history on the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/asyncio_fwd.h"
#include <nlohmann/json_fwd.hpp>

namespace vantorel {

using json = nlohmann::ordered_json;

class EventLoop;
class Network;

// One known wallet layout.
struct Bip39WalletFormat {
  std::string description;
  std::vector<std::uint32_t> derivation_path;  // of the first account
  std::string script_type;                      // "p2pkh", "p2wpkh-p2sh", "p2wpkh"
  bool iterate_accounts = false;
};

// An account found with history.
struct DiscoveredAccount {
  std::string description;      // with " (Account <n>)" for iterating layouts
  std::string derivation_path;  // "m/84'/2'/1'"
  std::string script_type;
  // {"description", "derivation_path", "script_type"}
  json to_json() const;
  friend bool operator==(const DiscoveredAccount&, const DiscoveredAccount&) = default;
};

// Receiving addresses tested per account.
inline constexpr int ACCOUNT_DISCOVERY_GAP_LIMIT = 20;
// Accounts tested per layout at most; a layout with history on every one of
// them stops there (logged).
inline constexpr int MAX_DISCOVERED_ACCOUNTS = 100;

// The layouts of a table (the file's contents) for one BIP44 coin type:
// entries of purpose 44', 49' or 84' whose coin-type level differs from
// `coin_type` are left out; any other entry is kept.  Malformed entries (not
// an object, a missing or mistyped key, a path that does not parse, another
// script type, an iterating layout without a path) are skipped with a
// warning.  A table that is not a list gives no layouts.
std::vector<Bip39WalletFormat> bip39_wallet_formats_from_json(const json& table, int coin_type);
// The program's table (BIP39_WALLET_FORMATS) for the active network.
std::vector<Bip39WalletFormat> bip39_wallet_formats();

// Returns the account's extended public key (any script type: only its key
// and chain code are used) for the account path as integers; for a BIP39
// seed, the node at that private derivation of the seed's root.  Called on
// the event loop's thread, one call at a time: it must be quick (key
// derivation, no input or output).
using GetAccountXpub = std::function<std::string(const std::vector<std::uint32_t>& account_path)>;
// The history of a script hash, as the server's get_history answers it.
using ScripthashHistory = std::function<Awaitable<json>(std::string scripthash)>;

// Runs on the event loop.  The accounts with history, layout after layout in
// table order.  The first failure of a query (or of get_account_xpub) ends
// the discovery with that error; cancelling the coroutine cancels every
// query in flight.
Awaitable<std::vector<DiscoveredAccount>> account_discovery(Network& network,
                                                                         GetAccountXpub get_account_xpub);
// The same over the given layouts and history source.
Awaitable<std::vector<DiscoveredAccount>> account_discovery(std::vector<Bip39WalletFormat> formats,
                                                                         ScripthashHistory get_history,
                                                                         GetAccountXpub get_account_xpub);

// A discovery started on the event loop by a front end, which waits for it
// without blocking (polls ready(), then takes get()).  Destroying the task
// (the wizard page closing) cancels the discovery and waits until it has
// ended, so that get_account_xpub is not called afterwards.  Not to be made,
// waited for or destroyed on the loop thread.
class AccountDiscoveryTask {
 public:
  AccountDiscoveryTask(EventLoop& loop, Network& network, GetAccountXpub get_account_xpub);
  AccountDiscoveryTask(EventLoop& loop, std::vector<Bip39WalletFormat> formats, ScripthashHistory get_history,
                       GetAccountXpub get_account_xpub);
  ~AccountDiscoveryTask();
  AccountDiscoveryTask(const AccountDiscoveryTask&) = delete;
  AccountDiscoveryTask& operator=(const AccountDiscoveryTask&) = delete;

  bool ready() const;
  // Blocks until the discovery ends: its accounts, or its error
  // (CancelledError after cancel()).  Once only.
  std::vector<DiscoveredAccount> get();
  // Requests cancellation; returns at once.
  void cancel();

 private:
  void start(Awaitable<std::vector<DiscoveredAccount>> task);

  EventLoop& loop_;
  std::future<std::vector<DiscoveredAccount>> future_;
  std::function<void()> cancel_;
};

}  // namespace vantorel
