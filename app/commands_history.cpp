// The commands that report coins, history and fee rates, ask the wallet
// servers about any address without a wallet, watch addresses for another
// program, and manage the wallet's payment requests and invoices.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/decimal.h"
#include "core/literal.h"
#include "core/simple_config.h"
#include "network/exchange_rate.h"
#include "network/network.h"
#include "network/synchronizer.h"
#include "wallet/contacts.h"
#include "wallet/invoices.h"
#include "wallet/wallet.h"

namespace vantorel {

namespace {

using Awaitable = boost::asio::awaitable<json>;

// ---------------------------------------------------------------------------
// Argument helpers

// An integer given as a JSON integer or as its decimal text; none when
// absent.
std::optional<std::int64_t> int_arg(const CommandArgs& args, const std::string& name) {
  const json& v = args.get(name);
  // Null and absent look the same here, because get() returns null for both. The caller decides
  // what that means: getmerkle refuses it, while onchain_history takes it as no year limit.
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    try {
      std::size_t used = 0;
      const long long n = std::stoll(s, &used);
      // stoll stops at the first character it cannot use, so the whole text must have been
      // consumed: "120" gives 120, but "12.5" stops after two characters and is refused. Empty
      // text and numbers beyond 64 bits make stoll throw. The empty handler lets those cases fall
      // through to the same TypeError below.
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
  }
  throw TypeError(fmt::format("{} must be an integer instead of {}", name, to_literal(v)));
}

// Turns the nullable network pointer into a reference, so that the server commands fail with a
// readable error on an offline runner. They call it first, before reading their arguments, so
// being offline is reported ahead of a bad address.
Network& network_of(Commands& runner) {
  if (runner.network() == nullptr) throw VantorelError("This command needs the network; the daemon runs offline.");
  return *runner.network();
}

// The script hash of an address of the active network.
std::string scripthash_arg(const CommandArgs& args) {
  const std::string address = text_arg(args, "address");
  // The check comes before the hashing, so text that is no address of the active network is never
  // turned into a script hash and sent to a server.
  if (!is_address(address)) throw ValueError("invalid address: " + address);
  return address_to_scripthash(address);
}

// ---------------------------------------------------------------------------
// Coins and server queries

Awaitable cmd_listunspent(Commands&, CommandArgs& args) {
  json out = json::array();
  for (const Coin& coin : args.wallet->get_utxos()) {
    json d = coin->to_json();
    // The value is copied out because the next line erases the entry it came from. A coin without
    // value_sats gives null, which format_satoshis passes through. Otherwise a coin of 150000000
    // base units leaves here with "value" set to the text "1.5".
    const json sats = d.contains("value_sats") ? d["value_sats"] : json(nullptr);
    d.erase("value_sats");
    d["value"] = commands::format_satoshis(sats);
    out.push_back(std::move(d));
  }
  co_return out;
}

Awaitable cmd_getaddresshistory(Commands& runner, CommandArgs& args) {
  Network& network = network_of(runner);
  co_return co_await network.get_history_for_scripthash(scripthash_arg(args));
}

Awaitable cmd_getaddressunspent(Commands& runner, CommandArgs& args) {
  Network& network = network_of(runner);
  co_return co_await network.listunspent_for_scripthash(scripthash_arg(args));
}

// Like the two queries above, this sends the script hash of the address rather than the address
// itself. It differs in converting the two amounts of the reply from base units to coins.
Awaitable cmd_getaddressbalance(Commands& runner, CommandArgs& args) {
  Network& network = network_of(runner);
  json out = co_await network.get_balance_for_scripthash(scripthash_arg(args));
  // The reply comes from a server, so its shape is not assumed: a value that is no map is returned
  // as it came, and a missing key is not added. Keys other than these two also stay unchanged.
  if (out.is_object()) {
    for (const char* key : {"confirmed", "unconfirmed"}) {
      if (out.contains(key)) out[key] = commands::format_satoshis(out[key]);
    }
  }
  co_return out;
}

Awaitable cmd_getmerkle(Commands& runner, CommandArgs& args) {
  Network& network = network_of(runner);
  const std::string txid = text_arg(args, "txid");
  const auto height = int_arg(args, "height");
  // int_arg reports a null height as none rather than as an error. The parameter is required here,
  // so none is refused before it is dereferenced in the request.
  if (!height) throw TypeError("height must be an integer instead of None");
  co_return co_await network.get_merkle_for_transaction(txid, *height);
}

Awaitable cmd_getservers(Commands& runner, CommandArgs&) { co_return network_of(runner).get_servers(); }

Awaitable cmd_is_synchronized(Commands&, CommandArgs& args) { co_return args.wallet->is_up_to_date(); }

// ---------------------------------------------------------------------------
// Fee rates

// (dynamic, mempool) of a method name; none of either for the configured
// choice.
std::pair<std::optional<bool>, std::optional<bool>> fee_method_arg(const json& value) {
  if (value.is_null()) return {std::nullopt, std::nullopt};
  // A value that is not text is turned into its JSON text, so that it matches none of the names
  // and shows up in the error message: the number 5 is reported as method 5.
  const std::string method = value.is_string() ? value.get<std::string>() : json_dumps(value);
  std::string lower = method;
  // The name is compared without regard to case, so "ETA" and "eta" are the same, while the error
  // keeps the spelling given. The lambda takes an unsigned char because tolower is undefined for
  // negative values, which a plain char can hold for bytes outside ASCII.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "static") return {false, false};
  if (lower == "eta") return {true, false};
  if (lower == "mempool") return {true, true};
  throw VantorelError("Invalid fee estimation method: " + method);
}

// A slider position: an exact decimal from 0 to 1.  Anything else is
// refused rather than clamped, so that a mistyped level does not pick a
// rate silently.
std::optional<Decimal> fee_level_arg(const json& value) {
  if (value.is_null()) return std::nullopt;
  // The message is built once, up front, because three places throw it. Whatever goes wrong with
  // the level, the caller sees the same ValueError with the original value in it.
  const std::string refused =
      fmt::format("fee_level must be a number between 0 and 1 instead of {}", to_literal(value));
  Decimal level;
  try {
    if (value.is_string()) {
      level = Decimal::from_string(value.get_ref<const std::string&>());
    } else if (is_json_decimal(value) || value.is_number_integer()) {
      level = json_to_decimal(value);
    } else if (value.is_number_float()) {
      // A binary float is written in its shortest round-trip form and read back as a decimal. The
      // value 0.1 therefore becomes exactly 0.1 and not the long binary expansion nearest to it.
      level = Decimal::from_string(fmt::format("{}", value.get<double>()));
    } else {
      throw ValueError(refused);
    }
  } catch (const std::exception&) {
    // This also catches the ValueError thrown just above for unsupported types and throws it again
    // with the same text. Parser errors are replaced by that text, so their own wording does not
    // reach the caller.
    throw ValueError(refused);
  }
  // Finiteness is tested first, so a NaN or an infinity is refused before the ordering comparisons
  // see it. Both ends are allowed: 0 and 1 pass, 1.01 does not.
  if (!level.is_finite() || level < Decimal(0) || level > Decimal(1)) throw ValueError(refused);
  return level;
}

// Reads the configuration only and makes no server request of its own. Method and level are
// independent: either may be null, and none is then handed to fee_per_kb for it. When no rate
// comes back the result is null rather than an error.
Awaitable cmd_getfeerate(Commands& runner, CommandArgs& args) {
  const auto [dyn, mempool] = fee_method_arg(args.get("fee_method"));
  const auto level = fee_level_arg(args.get("fee_level"));
  const auto rate = runner.config().fee_per_kb(dyn, mempool, level);
  co_return rate ? json(*rate) : json(nullptr);
}

// ---------------------------------------------------------------------------
// History

// 1 January of a year, 00:00 local time, as seconds since the epoch.
std::int64_t local_new_year(std::int64_t year) {
  if (year < 1 || year > 9999) throw ValueError(fmt::format("year out of range: {}", year));
  std::tm date{};
  // tm_year counts from 1900, so 2021 is stored as 121. The range check above keeps the
  // subtraction well inside an int, which makes the narrowing cast lossless.
  date.tm_year = static_cast<int>(year - 1900);
  date.tm_mon = 0;
  date.tm_mday = 1;
  date.tm_isdst = -1;  // whatever the local rules say for that day
  const std::time_t t = std::mktime(&date);
  if (t == static_cast<std::time_t>(-1)) throw ValueError(fmt::format("year out of range: {}", year));
  return static_cast<std::int64_t>(t);
}

Awaitable cmd_onchain_history(Commands& runner, CommandArgs& args) {
  std::optional<std::int64_t> from_timestamp;
  std::optional<std::int64_t> to_timestamp;
  // A year becomes a pair of limits, its own new year and the next one: 2021 gives 1 January 2021
  // and 1 January 2022, both at local midnight. Without a year both limits stay none and the
  // history is not restricted.
  if (const auto year = int_arg(args, "year")) {
    from_timestamp = local_new_year(*year);
    to_timestamp = local_new_year(*year + 1);
  }
  const bool show_addresses = bool_option(args, "show_addresses");
  // Historical rates come from the settings and the rate cache only: the
  // job is built without a network and fetches nothing.
  std::unique_ptr<FxThread> fx;
  if (bool_option(args, "show_fiat")) fx = std::make_unique<FxThread>(runner.config(), nullptr);
  // The wallet gets a plain pointer to the rate job, null unless show_fiat was set. The unique_ptr
  // above owns the job and keeps it alive until the call has returned.
  co_return json_normalize(args.wallet->get_detailed_history(from_timestamp, to_timestamp, fx.get(), show_addresses));
}

std::optional<std::int64_t> item_timestamp(const json& item) {
  const json ts = item.is_object() && item.contains("timestamp") ? item["timestamp"] : json(nullptr);
  if (!ts.is_number_integer()) return std::nullopt;
  const auto t = ts.get<std::int64_t>();
  // A stamp of zero counts as no stamp, just like a missing or non-integer one. Such an item is
  // therefore sorted to the end instead of to 1970.
  return t == 0 ? std::nullopt : std::optional<std::int64_t>(t);
}

// The worker's on-chain and Lightning items together, by time stamp (items
// without one last), each with the running balance in msat.
json lightning_worker_history(const LightningWorkerBase& worker) {
  std::vector<json> items;
  // On-chain items are collected before Lightning ones. The stable sort below keeps that order for
  // equal time stamps, so an on-chain item comes first in a tie. The map keys are dropped, as only
  // the items go into the list.
  for (const json& table : {worker.get_onchain_history(), worker.get_lightning_history()}) {
    if (!table.is_object()) continue;
    for (const auto& [key, item] : table.items()) items.push_back(item);
  }
  std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
    const auto ta = item_timestamp(a);
    const auto tb = item_timestamp(b);
    if (ta && tb) return *ta < *tb;
    // Reached when at least one of the two has no stamp: the stamped one goes first, and two
    // unstamped ones compare as equal. This keeps the comparison a strict weak ordering, which the
    // sort requires.
    return ta.has_value() && !tb.has_value();
  });
  json out = json::array();
  // The sum follows the sorted order, so it must be formed after the sort. An item without an
  // integer amount adds nothing but still gets the balance: amounts of 5000, none and -2000 give
  // 5000, 5000 and 3000.
  std::int64_t balance_msat = 0;
  for (json& item : items) {
    const json amount = item.is_object() && item.contains("amount_msat") ? item["amount_msat"] : json(nullptr);
    if (amount.is_number_integer()) balance_msat += amount.get<std::int64_t>();
    item["balance_msat"] = balance_msat;
    out.push_back(std::move(item));
  }
  return out;
}

Awaitable cmd_lightning_history(Commands&, CommandArgs& args) {
  // `show_fiat` has no effect here.
  const auto worker = args.wallet->lnworker();
  if (!worker) co_return json::array();
  co_return json_normalize(lightning_worker_history(*worker));
}

// ---------------------------------------------------------------------------
// Watching addresses

// The runner's notifier.  When the runner goes, the job is stopped on the
// loop (the coroutine keeps it alive until then).
struct NotifierHolder {
  std::shared_ptr<Notifier> job;

  ~NotifierHolder() {
    std::shared_ptr<EventLoop> loop = get_event_loop();
    // Without a running loop nothing would execute the stop coroutine, so there is nothing to
    // schedule. The job is also null if the holder was destroyed before one was put into it.
    if (!job || !loop || !loop->is_running()) return;
    try {
      // The notifier is passed as a parameter and not captured. Parameters are copied into the
      // coroutine frame and live as long as it does, whereas captures would belong to the
      // temporary lambda, which is gone before the coroutine finishes.
      spawn_detached(*loop, [](std::shared_ptr<Notifier> notifier) -> boost::asio::awaitable<void> {
        co_await notifier->stop();
      }(job));
    } catch (...) {
      // The loop is going away: its end cancels the job's tasks as well.
    }
  }
};

// Creates and starts the notifier on first use and returns the same one afterwards. It stays bound
// to the network of that first call, because the argument is ignored once the slot is filled. The
// reference is good for as long as the runner's slot keeps its holder.
Notifier& notifier_of(Commands& runner, Network& network) {
  std::shared_ptr<void>& slot = runner.notifier_slot();
  if (!slot) {
    auto holder = std::make_shared<NotifierHolder>();
    holder->job = std::make_shared<Notifier>(network);
    holder->job->start();
    // The slot is filled only after start() has returned, so if that throws, the slot stays empty
    // and the next call tries again. The shared_ptr<void> still remembers the holder's real type,
    // so its destructor runs when the runner drops the slot.
    slot = holder;
  }
  // The cast is unchecked and relies on the slot holding nothing but a NotifierHolder. Storing
  // another type there would be undefined behaviour.
  return *std::static_pointer_cast<NotifierHolder>(slot)->job;
}

Awaitable cmd_notify(Commands& runner, CommandArgs& args) {
  Network& network = network_of(runner);
  const std::string address = text_arg(args, "address");
  // A null URL is treated as empty text, so both mean that watching should stop.
  const std::string url = args.get("URL").is_null() ? std::string() : text_arg(args, "URL");
  // An address of another network would fail the subscription, and with it
  // the server connection: refuse it here.
  if (!is_address(address)) throw ValueError("invalid bitcoin address " + address);
  Notifier& notifier = notifier_of(runner, network);
  if (url.empty()) {
    notifier.stop_watching_addr(address);
  } else {
    notifier.start_watching_addr(address, url);
  }
  co_return true;
}

// ---------------------------------------------------------------------------
// Requests and invoices

Awaitable cmd_getrequest(Commands&, CommandArgs& args) {
  const auto request = args.wallet->get_request(text_arg(args, "key"));
  if (!request) throw VantorelError("Request not found");
  co_return args.wallet->export_request(*request);
}

Awaitable cmd_list_requests(Commands&, CommandArgs& args) {
  // A payment that is not confirmed yet is still pending: it can be
  // double-spent.
  std::set<int> only;
  // The options are tested in this order and the first one set wins: with both pending and paid,
  // only the pending requests are listed. With none set the set stays empty, which the loop below
  // takes as no filter.
  if (bool_option(args, "pending")) {
    only = {PR_UNPAID, PR_UNCONFIRMED};
  } else if (bool_option(args, "expired")) {
    only = {PR_EXPIRED};
  } else if (bool_option(args, "paid")) {
    only = {PR_PAID};
  }
  json out = json::array();
  for (const auto& request : args.wallet->get_sorted_requests()) {
    json exported = args.wallet->export_request(*request);
    // The status is read from the exported record rather than from the request itself, so the
    // filter agrees with what the caller is shown. A record without a status counts as -1.
    if (!only.empty() && !only.count(exported.value("status", -1))) continue;
    out.push_back(std::move(exported));
  }
  co_return out;
}

// The amount of a request in base units (none when absent).  Spend-max
// and negative amounts mean nothing for a request and are refused.
std::optional<std::int64_t> request_amount(const json& amount) {
  const json sats = satoshis(amount);
  if (sats.is_null()) return std::nullopt;
  // satoshis lets "!" through as text, and the integer test refuses it here. "0.5" becomes
  // 50000000 and passes, while "-1" becomes -100000000 and is refused. The type test must come
  // first, since reading an integer out of a text would throw a different error.
  if (!sats.is_number_integer() || sats.get<std::int64_t>() < 0) {
    throw ValueError("amount must be a non-negative number of coins instead of " + to_literal(amount));
  }
  return sats.get<std::int64_t>();
}

// Every argument is read and checked before an address is chosen, so a bad amount or expiration
// leaves the wallet untouched. Only then is the request made, added and saved, in that order.
Awaitable cmd_add_request(Commands&, CommandArgs& args) {
  Abstract_Wallet& wallet = *args.wallet;
  const std::optional<std::int64_t> amount = request_amount(args.get("amount"));
  const std::string memo = args.get("memo").is_null() ? std::string() : text_arg(args, "memo");
  std::optional<std::int64_t> expiry = int_arg(args, "expiration");
  if (expiry && *expiry < 0) throw ValueError(fmt::format("expiration must not be negative: {}", *expiry));
  // Zero and null both end up as no expiry. A call that leaves the option out gets 3600 from the
  // command table before it arrives here.
  if (expiry == 0) expiry.reset();

  std::string address;
  const std::vector<std::string> unused = wallet.get_unused_addresses();
  if (!unused.empty()) {
    address = unused.front();
    // The address is checked before it is given to a payer, since coins sent to a damaged address
    // could not be recovered.
    wallet.check_address_for_corruption(address);
  } else if (bool_option(args, "force")) {
    address = wallet.create_new_address(false);
  } else {
    co_return false;
  }
  const auto request = wallet.make_payment_request(address, amount, memo, expiry);
  wallet.add_payment_request(request);
  wallet.save_db();
  co_return wallet.export_request(*request);
}

Awaitable cmd_add_lightning_request(Commands&, CommandArgs& args) {
  Abstract_Wallet& wallet = *args.wallet;
  const std::shared_ptr<LightningWorkerBase> worker = wallet.lnworker();
  if (!worker) throw VantorelError("Lightning is not available for this wallet.");
  // No amount: an invoice for any amount.
  const std::int64_t amount_sat = request_amount(args.get("amount")).value_or(0);
  const std::string memo = args.get("memo").is_null() ? std::string() : text_arg(args, "memo");
  // Unlike add_request, a null expiration means 3600 seconds here, and 0 is passed on to the
  // worker as it is.
  const std::int64_t expiry = int_arg(args, "expiration").value_or(3600);
  if (expiry < 0) throw ValueError(fmt::format("expiration must not be negative: {}", expiry));
  // The worker creates the request and hands back only its key. The record is then fetched from
  // the wallet by that key, so the reply shows what the wallet holds.
  const std::string key = co_await worker->_add_request_coro(amount_sat, memo, expiry);
  wallet.save_db();
  const std::shared_ptr<Invoice> request = wallet.get_request(key);
  if (!request) throw VantorelError("the new Lightning request is not in the wallet");
  co_return wallet.export_request(*request);
}

Awaitable cmd_signrequest(Commands& runner, CommandArgs& args) {
  const json alias_value = runner.config().get("alias");
  // An unset alias and an empty one are both refused, before any lookup is started.
  if (!json_truth(alias_value)) throw VantorelError("No alias in your configuration");
  const std::string alias = alias_value.is_string() ? alias_value.get<std::string>() : json_dumps(alias_value);
  const std::string address = text_arg(args, "address");
  std::shared_ptr<Abstract_Wallet> wallet = args.wallet;
  // An alias lookup waits on DNS round trips: never on the event loop.
  std::function<json()> lookup = [wallet, alias] { return wallet->contacts().resolve(alias); };
  const json resolved = co_await run_blocking(std::move(lookup));
  const json alias_addr = resolved.is_object() && resolved.contains("address") ? resolved["address"] : json(nullptr);
  // A lookup that yields no map, or a map without a text address, ends here, so nothing is signed
  // with an unresolved identity.
  if (!alias_addr.is_string()) throw VantorelError("Cannot resolve alias: " + alias);
  wallet->sign_payment_request(address, alias, alias_addr.get<std::string>(), args.password);
  co_return nullptr;
}

Awaitable cmd_rmrequest(Commands&, CommandArgs& args) {
  // The result says whether a request was removed. The wallet is saved in either case, so an
  // unknown key gives false and not an error.
  const bool removed = args.wallet->remove_payment_request(text_arg(args, "address"));
  args.wallet->save_db();
  co_return removed;
}

Awaitable cmd_clear_requests(Commands&, CommandArgs& args) {
  args.wallet->clear_requests();
  co_return true;
}

Awaitable cmd_clear_invoices(Commands&, CommandArgs& args) {
  args.wallet->clear_invoices();
  co_return true;
}

}  // namespace

void register_history_commands() {
  // Marks an option that has no default. The wrapper then supplies null, which the argument
  // readers treat like an absent value.
  const json none = nullptr;
  // Each row gives name, flags, parameters, options with defaults, description and function, with
  // argument help as an optional last entry. The short help is cut at the first full stop of the
  // description, so the first sentence has to stand on its own. The names in a row must match the
  // ones the function reads, because arguments are looked up by text.
  const std::vector<CommandDecl> table = {
      // Coins and server queries.
      {"listunspent", "w", {}, {{"wallet", none}},
       "List the unspent outputs of the wallet. Frozen, unconfirmed, local and immature coins are included.",
       cmd_listunspent},
      {"getaddresshistory", "n", {"address"}, {},
       "Return the transaction history of any address, as the server reports it. This is a walletless server "
       "query; results are not checked by SPV.",
       cmd_getaddresshistory},
      {"getaddressunspent", "n", {"address"}, {},
       "Return the unspent outputs of any address, as the server reports them. This is a walletless server "
       "query; results are not checked by SPV.",
       cmd_getaddressunspent},
      {"getaddressbalance", "n", {"address"}, {},
       "Return the balance of any address, as the server reports it. This is a walletless server query; "
       "results are not checked by SPV.",
       cmd_getaddressbalance},
      {"getmerkle", "n", {"txid", "height"}, {},
       "Return the Merkle branch of a transaction in the block at a height, as the server reports it.",
       cmd_getmerkle},
      {"getservers", "n", {}, {}, "Return the list of known servers.", cmd_getservers},
      {"is_synchronized", "wn", {}, {{"wallet", none}},
       "Return whether the wallet is synchronized with the server.", cmd_is_synchronized},
      {"getfeerate", "n", {}, {{"fee_method", none}, {"fee_level", none}},
       "Return the fee rate in sat/kvByte that the configuration gives. The method is static, eta or mempool "
       "(default: the configured one); the level is a slider position between 0 and 1.",
       cmd_getfeerate},
      // History.
      {"onchain_history", "w", {}, {{"year", none}, {"show_addresses", false}, {"show_fiat", false}, {"wallet", none}},
       "Return the on-chain history of the wallet with a summary. Options limit it to a year and add addresses "
       "and fiat values.",
       cmd_onchain_history},
      {"lightning_history", "w", {}, {{"show_fiat", false}, {"wallet", none}},
       "Return the Lightning history of the wallet. The list is empty for a wallet without Lightning.",
       cmd_lightning_history},
      // Watching.
      {"notify", "n", {"address", "URL"}, {},
       "Watch an address: every change of its status is sent to the URL as an HTTP POST. An empty URL stops "
       "watching the address.",
       cmd_notify,
       {{"URL", "Where each status change is posted; empty text stops watching the address"}}},
      // Requests and invoices.
      {"getrequest", "w", {"key"}, {{"wallet", none}}, "Return a payment request of the wallet.", cmd_getrequest,
       {{"key", "Key of the request: its address, or the payment hash of a Lightning request"}}},
      {"list_requests", "w", {},
       {{"pending", false}, {"expired", false}, {"paid", false}, {"wallet", none}},
       "List the payment requests of the wallet. Options show only the pending, expired or paid ones.",
       cmd_list_requests},
      {"add_request", "w", {"amount"},
       {{"memo", ""}, {"expiration", 3600}, {"force", false}, {"wallet", none}},
       "Create a payment request on the first unused receiving address. Returns false when every address is "
       "used, unless --force creates a new one.",
       cmd_add_request,
       {{"amount", "Requested amount (in LTC)"}}},
      {"add_lightning_request", "wn", {"amount"}, {{"memo", ""}, {"expiration", 3600}, {"wallet", none}},
       "Create a Lightning payment request.", cmd_add_lightning_request,
       {{"amount", "Requested amount (in LTC); 0 asks for any amount"}}},
      {"signrequest", "wp", {"address"}, {{"password", none}, {"wallet", none}},
       "Sign a payment request with the OpenAlias identity of the setting alias.", cmd_signrequest},
      {"rmrequest", "w", {"address"}, {{"wallet", none}}, "Remove a payment request.", cmd_rmrequest,
       {{"address", "Key of the request: its address, or the payment hash of a Lightning request"}}},
      {"clear_requests", "w", {}, {{"wallet", none}}, "Remove all payment requests.", cmd_clear_requests},
      {"clear_invoices", "w", {}, {{"wallet", none}}, "Remove all invoices.", cmd_clear_invoices},
  };
  register_commands(table);
}

}  // namespace vantorel
