/*
 * Turns a JSON table of wallet layouts into scans that look for accounts with server history, all
 * running together on the event loop. A layout's scan derives one account key after another and,
 * for each, queries the first receiving addresses at once in a nested task group. Each scan fills
 * a list of its own, and the lists are joined in table order once every scan has ended. Errors and
 * cancellation travel up through the task groups to whoever awaits the discovery. A task object
 * lets another thread start this on the loop, poll it, take its result or cancel it.
 */
#include "app/account_discovery.h"

#include <exception>
#include <set>
#include <utility>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/logging.h"
#include "network/network.h"

namespace vantorel {

namespace {

const NamedLogger& logger() { return get_logger("account_discovery"); }

// The top bit of a BIP32 child index marks a hardened step; the other 31 bits are the number
// itself.
constexpr std::uint32_t HARDENED = 0x80000000u;

const std::set<std::string>& supported_script_types() {
  static const std::set<std::string> types{"p2pkh", "p2wpkh-p2sh", "p2wpkh"};
  return types;
}

// Purposes whose second level is the BIP44 coin type.
bool has_coin_type_level(const std::vector<std::uint32_t>& path) {
  // A shorter path has no second level, so a caller may read path[1] only after this function has
  // returned true.
  if (path.size() < 2) return false;
  const std::uint32_t purpose = path[0];
  return purpose == (44 | HARDENED) || purpose == (49 | HARDENED) || purpose == (84 | HARDENED);
}

// Waits for every task of the group.  When the wait is cancelled, the
// tasks are cancelled and waited for before the cancellation passes on, so
// that nothing of the group runs after the caller has ended.
asio::awaitable<void> join_all(TaskGroup& group) {
  // The error is carried out of the handler because co_await is not allowed inside a catch block.
  std::exception_ptr error;
  try {
    co_await group.join();
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  if (is_cancellation(error)) {
    // The request that ended join() may still be recorded in this coroutine; without the reset,
    // the next co_await could throw at once and the remaining tasks would not be waited for.
    co_await asio::this_coro::reset_cancellation_state();
    co_await group.cancel_remaining();
  }
  std::rethrow_exception(error);
}

// Whether any of the account's first receiving addresses has history.
asio::awaitable<bool> account_has_history(const std::string& account_xpub, const std::string& script_type,
                                          const ScripthashHistory& get_history) {
  const BIP32Node account = BIP32Node::from_xkey(account_xpub);
  std::vector<std::string> scripthashes;
  scripthashes.reserve(ACCOUNT_DISCOVERY_GAP_LIMIT);
  for (std::uint32_t index = 0; index < static_cast<std::uint32_t>(ACCOUNT_DISCOVERY_GAP_LIMIT); ++index) {
    // Index 3 of account m/84'/2'/0' is m/84'/2'/0'/0/3. Neither of the two steps is hardened, so
    // the account's public key is enough to derive them.
    const BIP32Node child = account.subkey_at_public_derivation(std::vector<std::uint32_t>{0, index});
    const std::string address = pubkey_to_address(script_type, child.eckey().get_public_key_hex(true));
    scripthashes.push_back(address_to_scripthash(address));
  }
  // Each query task shares ownership of the flag. They only ever set it to true, so the order in
  // which they finish does not matter.
  auto found = std::make_shared<bool>(false);
  TaskGroup group(co_await asio::this_coro::executor);
  for (std::string& sh : scripthashes) {
    // The lambda captures nothing and takes its inputs as parameters: those are kept in the
    // coroutine's frame, while captures would die with the lambda object at the end of this
    // statement, with the coroutine still suspended.
    group.spawn([](ScripthashHistory get, std::string sh, std::shared_ptr<bool> found) -> asio::awaitable<void> {
      const json history = co_await get(std::move(sh));
      if (history.is_array() && !history.empty()) *found = true;
    }(get_history, std::move(sh), found));
  }
  // One positive answer does not cut the other queries short; the flag is read only after the
  // whole group has ended.
  co_await join_all(group);
  co_return *found;
}

// Whether the next account's path exists (the last element plus one, with
// its hardened bit unchanged).
bool advance_account(std::vector<std::uint32_t>& path) {
  std::uint32_t& last = path.back();
  const std::uint32_t next = last + 1;
  // 0x80000000 (account 0') moves on to 0x80000001 (1'). From 0xFFFFFFFF the sum wraps to 0, and
  // from 0x7FFFFFFF it becomes 0x80000000; in both cases the top bit flips and the path is left as
  // it was.
  if ((next & HARDENED) != (last & HARDENED)) return false;
  last = next;
  return true;
}

// Appends the accounts of one layout to `out`, which the caller reads after joining. If accounts
// 0' and 1' have history and 2' has none, three accounts are tested and two are stored.
asio::awaitable<void> scan_format(Bip39WalletFormat format, ScripthashHistory get_history,
                                  std::shared_ptr<const GetAccountXpub> get_account_xpub,
                                  std::shared_ptr<std::vector<DiscoveredAccount>> out) {
  std::vector<std::uint32_t> path = format.derivation_path;
  for (int tested = 1;; ++tested) {
    // A quick computation, done on the loop: a call handed to a worker
    // thread could not be cancelled cleanly while it waits to start.
    const std::string xpub = (*get_account_xpub)(path);
    // An account used after an unused one is therefore not found.
    if (!co_await account_has_history(xpub, format.script_type, get_history)) break;
    DiscoveredAccount account;
    account.description = format.description;
    if (format.iterate_accounts)
      account.description += " (Account " + std::to_string(path.back() & ~HARDENED) + ")";
    account.derivation_path = convert_bip32_intpath_to_strpath(path);
    account.script_type = format.script_type;
    out->push_back(std::move(account));
    if (!format.iterate_accounts) break;
    // Checked after the account is stored, so the one that reaches the limit is still reported.
    if (tested >= MAX_DISCOVERED_ACCOUNTS) {
      logger().warning(fmt::format("account discovery of '{}' stopped after {} accounts, all with history",
                                   format.description, MAX_DISCOVERED_ACCOUNTS));
      break;
    }
    // On failure the path still names the account just tested, which is the one the warning
    // prints.
    if (!advance_account(path)) {
      logger().warning(fmt::format("account discovery of '{}' stopped at the last account number {}",
                                   format.description, convert_bip32_intpath_to_strpath(path)));
      break;
    }
  }
}

}  // namespace

json DiscoveredAccount::to_json() const {
  // The json type keeps insertion order, so the keys appear in the order they are assigned here.
  json j = json::object();
  j["description"] = description;
  j["derivation_path"] = derivation_path;
  j["script_type"] = script_type;
  return j;
}

std::vector<Bip39WalletFormat> bip39_wallet_formats_from_json(const json& table, int coin_type) {
  std::vector<Bip39WalletFormat> formats;
  if (!table.is_array()) return formats;
  // Coin types are hardened in a path, so coin type 2 is compared as 0x80000002.
  const std::uint32_t wanted_coin = static_cast<std::uint32_t>(coin_type) | HARDENED;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const json& entry = table[i];
    const auto skip = [&](const std::string& why) {
      logger().warning(fmt::format("bip39 wallet format {} skipped: {}", i, why));
    };
    if (!entry.is_object()) {
      skip("not an object");
      continue;
    }
    // Gives null for a missing key and for a value that is not a string, so one test below covers
    // both. The pointer refers into the table and no text is copied.
    const auto text_of = [&](const char* key) -> const std::string* {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* description = text_of("description");
    const std::string* derivation = text_of("derivation_path");
    const std::string* script_type = text_of("script_type");
    auto iterate = entry.find("iterate_accounts");
    if (!description || !derivation || !script_type || iterate == entry.end() || !iterate->is_boolean()) {
      skip("missing or mistyped key");
      continue;
    }
    if (!supported_script_types().count(*script_type)) {
      skip("unsupported script type " + *script_type);
      continue;
    }
    Bip39WalletFormat format;
    // The parser throws on a malformed path; catching it here costs the table only this one entry.
    try {
      format.derivation_path = convert_bip32_path_to_list_of_uint32(*derivation);
    } catch (const std::exception&) {
      skip("bad derivation path " + *derivation);
      continue;
    }
    format.description = *description;
    format.script_type = *script_type;
    format.iterate_accounts = iterate->get<bool>();
    // scan_format() reads and advances the last path element, which an empty path does not have.
    if (format.iterate_accounts && format.derivation_path.empty()) {
      skip("an iterating layout needs an account level");
      continue;
    }
    // Entries for other coins are expected, so they are dropped without a warning. For coin type
    // 2, m/44'/0'/0' goes, while m/0' has no coin-type level and stays.
    if (has_coin_type_level(format.derivation_path) && format.derivation_path[1] != wanted_coin) continue;
    formats.push_back(std::move(format));
  }
  return formats;
}

std::vector<Bip39WalletFormat> bip39_wallet_formats() {
  return bip39_wallet_formats_from_json(BIP39_WALLET_FORMATS(), net().BIP44_COIN_TYPE);
}

asio::awaitable<std::vector<DiscoveredAccount>> account_discovery(std::vector<Bip39WalletFormat> formats,
                                                                  ScripthashHistory get_history,
                                                                  GetAccountXpub get_account_xpub) {
  auto getter = std::make_shared<const GetAccountXpub>(std::move(get_account_xpub));
  std::vector<std::shared_ptr<std::vector<DiscoveredAccount>>> found;
  found.reserve(formats.size());
  TaskGroup group(co_await asio::this_coro::executor);
  for (Bip39WalletFormat& format : formats) {
    // With a list for each scan, scans that run together cannot mix their accounts, and the
    // position in `found` keeps the table order.
    found.push_back(std::make_shared<std::vector<DiscoveredAccount>>());
    group.spawn(scan_format(std::move(format), get_history, getter, found.back()));
  }
  co_await join_all(group);
  // Reached only when no scan failed; an error thrown by the join discards what the other scans
  // had found.
  std::vector<DiscoveredAccount> result;
  for (const auto& accounts : found) result.insert(result.end(), accounts->begin(), accounts->end());
  co_return result;
}

asio::awaitable<std::vector<DiscoveredAccount>> account_discovery(Network& network, GetAccountXpub get_account_xpub) {
  // Captured by reference, so the network must outlive the discovery.
  ScripthashHistory history = [&network](std::string sh) { return network.get_history_for_scripthash(std::move(sh)); };
  std::vector<Bip39WalletFormat> formats = bip39_wallet_formats();
  auto discovery = account_discovery(std::move(formats), std::move(history), std::move(get_account_xpub));
  co_return co_await std::move(discovery);
}

// ---------------------------------------------------------------------------

AccountDiscoveryTask::AccountDiscoveryTask(EventLoop& loop, Network& network, GetAccountXpub get_account_xpub)
    : loop_(loop) {
  start(account_discovery(network, std::move(get_account_xpub)));
}

AccountDiscoveryTask::AccountDiscoveryTask(EventLoop& loop, std::vector<Bip39WalletFormat> formats,
                                           ScripthashHistory get_history, GetAccountXpub get_account_xpub)
    : loop_(loop) {
  start(account_discovery(std::move(formats), std::move(get_history), std::move(get_account_xpub)));
}

void AccountDiscoveryTask::start(asio::awaitable<std::vector<DiscoveredAccount>> task) {
  // Checked before the launch, so a refused call starts nothing.
  assert_not_on_loop_thread(loop_, "AccountDiscoveryTask");
  ThreadsafeTask<std::vector<DiscoveredAccount>> started =
      start_coroutine_threadsafe(loop_.get_executor(), std::move(task));
  future_ = std::move(started.future);
  cancel_ = std::move(started.cancel);
}

AccountDiscoveryTask::~AccountDiscoveryTask() {
  // get() leaves the future invalid, so a task whose result was taken has nothing to cancel or
  // wait for.
  if (!future_.valid()) return;
  cancel();
  // Waiting on the loop thread would never end; a stopped loop runs nothing
  // more of the discovery.
  if (loop_.is_loop_thread()) return;
  // Waiting in slices of 50 ms lets the loop's state be looked at again; one unlimited wait would
  // hang if the loop stopped after the wait began.
  while (future_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (!loop_.is_running()) break;
  }
}

bool AccountDiscoveryTask::ready() const {
  // Also true once the result has been taken, so a polling loop ends in that case too.
  return !future_.valid() || future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::vector<DiscoveredAccount> AccountDiscoveryTask::get() {
  assert_not_on_loop_thread(loop_, "AccountDiscoveryTask::get");
  if (!future_.valid()) throw std::logic_error("AccountDiscoveryTask::get called twice");
  try {
    // This invalidates the future even when it rethrows the discovery's error, so a second call
    // ends in the logic_error above.
    return future_.get();
  } catch (...) {
    // Callers get one exception type for a cancelled discovery; other errors pass through
    // unchanged.
    if (is_cancellation(std::current_exception())) throw CancelledError();
    throw;
  }
}

void AccountDiscoveryTask::cancel() {
  // The future stays valid, so get() or the destructor still has to see the discovery end.
  if (cancel_) cancel_();
}

}  // namespace vantorel
