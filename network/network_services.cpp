// What the network manager offers the rest of the program: the information
// gathered from the main server, published as immutable snapshots; the
// errors of requests and broadcasts, which never carry a server's own text
// to the user; the sanitising of broadcast rejections; announced-peer
// parsing and the server-list helpers; the retrying requests, broadcast,
// the preferred chain, HTTP through the proxy and the console operations.
#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <span>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/http_session.h"
#include "core/json.h"
#include "core/literal.h"
#include "core/payment_uri.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "core/transaction.h"
#include "core/util.h"
#include "network/blockchain.h"
#include "network/interface.h"
#include "network/network.h"

namespace vantorel {

namespace {

// Built once on first use and shared by the three get_message_for_gui methods. It is returned
// untranslated, so each caller passes it through _() itself.
const std::string& second_sentence() {
  static const std::string text = "Consider trying to connect to a different server, or updating Vantorel.";
  return text;
}

// The policy phrases, in the order they are checked; an empty text means
// the phrase is the reason itself.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPolicyPhrases = {{
    {"version", "Transaction uses non-standard version."},
    {"tx-size", "The transaction was rejected because it is too large (in bytes)."},
    {"scriptsig-size", ""},
    {"scriptsig-not-pushonly", ""},
    {"scriptpubkey", ""},
    {"bare-multisig", ""},
    {"dust", "Transaction could not be broadcast due to dust outputs."},
    {"multi-op-return", "The transaction was rejected because it contains multiple OP_RETURN outputs."},
}};

// Matched as plain substrings, and the entry itself is what the user gets to see. These come
// before the other three tables because a node often wraps a script error in a flag name:
// "non-mandatory-script-verify-flag (Non-canonical DER signature)" then yields "Non-canonical DER
// signature", which says more than the flag.
constexpr std::string_view kScriptErrors[] = {
    "Script evaluated without error but finished with a false/empty top stack element",
    "Script failed an OP_VERIFY operation",
    "Script failed an OP_EQUALVERIFY operation",
    "Script failed an OP_CHECKMULTISIGVERIFY operation",
    "Script failed an OP_CHECKSIGVERIFY operation",
    "Script failed an OP_NUMEQUALVERIFY operation",
    "Script is too big",
    "Push value size limit exceeded",
    "Operation limit exceeded",
    "Stack size limit exceeded",
    "Signature count negative or greater than pubkey count",
    "Pubkey count negative or limit exceeded",
    "Opcode missing or not understood",
    "Attempted to use a disabled opcode",
    "Operation not valid with the current stack size",
    "Operation not valid with the current altstack size",
    "OP_RETURN was encountered",
    "Invalid OP_IF construction",
    "Negative locktime",
    "Locktime requirement not satisfied",
    "Signature hash type missing or not understood",
    "Non-canonical DER signature",
    "Data push larger than necessary",
    "Only push operators allowed in signatures",
    "Non-canonical signature: S value is unnecessarily high",
    "Dummy CHECKMULTISIG argument must be zero",
    "OP_IF/NOTIF argument must be minimal",
    "Signature must be zero for failed CHECK(MULTI)SIG operation",
    "NOPx reserved for soft-fork upgrades",
    "Witness version reserved for soft-fork upgrades",
    "Public key is neither compressed or uncompressed",
    "Extra items left on stack after execution",
    "Witness program has incorrect length",
    "Witness program was passed an empty witness",
    "Witness program hash mismatch",
    "Witness requires empty scriptSig",
    "Witness requires only-redeemscript scriptSig",
    "Witness provided for non-witness script",
    "Using non-compressed keys in segwit",
    "Using OP_CODESEPARATOR in non-witness script",
    "Signature is found in scriptCode",
};

// Searched after the script errors, so the two script-verify-flag entries at the end are the
// answer only when no known script error stands in the same message.
constexpr std::string_view kValidationErrors[] = {
    "coinbase",
    "tx-size-small",
    "non-final",
    "txn-already-in-mempool",
    "txn-mempool-conflict",
    "txn-already-known",
    "non-BIP68-final",
    "bad-txns-nonstandard-inputs",
    "bad-witness-nonstandard",
    "bad-txns-too-many-sigops",
    "mempool min fee not met",
    "min relay fee not met",
    "absurdly-high-fee",
    "too-long-mempool-chain",
    "bad-txns-spends-conflicting-tx",
    "insufficient fee",
    "too many potential replacements",
    "replacement-adds-unconfirmed",
    "mempool full",
    "non-mandatory-script-verify-flag",
    "mandatory-script-verify-flag-failed",
};

// The search is case-sensitive, which is why "already in block chain" is listed with both a small
// and a capital first letter.
constexpr std::string_view kRawTransactionErrors[] = {
    "Missing inputs",
    "transaction already in block chain",
    "Transaction already in block chain",
    "TX decode failed",
    "Peer-to-peer functionality missing or disabled",
    "Transaction rejected by AcceptToMemoryPool",
    "AcceptToMemoryPool failed",
};

// The last table tried. Text around the code is dropped: "bad-txns-in-belowout, value in 1 < out
// 2" gives just "bad-txns-in-belowout".
constexpr std::string_view kTransactionCheckErrors[] = {
    "bad-txns-vin-empty",
    "bad-txns-vout-empty",
    "bad-txns-oversize",
    "bad-txns-vout-negative",
    "bad-txns-vout-toolarge",
    "bad-txns-txouttotal-toolarge",
    "bad-txns-inputs-duplicate",
    "bad-cb-length",
    "bad-txns-prevout-null",
    "bad-txns-inputs-missingorspent",
    "bad-txns-premature-spend-of-coinbase",
    "bad-txns-inputvalues-outofrange",
    "bad-txns-in-belowout",
    "bad-txns-fee-outofrange",
};

// The dotted numbers of a version text; none when a part is not a number.
std::optional<std::vector<long long>> version_numbers(std::string_view text) {
  std::vector<long long> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part refuses "", "1..4" and "1.4." alike. The limit of 18 digits keeps std::stoll
    // from overflowing, since the largest long long has 19 digits.
    if (part.empty() || part.size() > 18 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    out.push_back(std::stoll(std::string(part)));
    if (dot == std::string_view::npos) return out;
    // After a trailing dot this equals the size of the text, which substr still accepts; the next
    // part is then empty and the text is refused.
    start = dot + 1;
  }
}

// Looks the protocol up with find, so an unknown one gives an empty string instead of an exception
// or a new map entry.
std::string default_port_for(const std::string& protocol) {
  const auto& ports = net().DEFAULT_PORTS;
  const auto it = ports.find(protocol);
  return it == ports.end() ? std::string() : it->second;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors.

TxBroadcastHashMismatch::TxBroadcastHashMismatch() : TxBroadcastError(_("Server returned unexpected transaction ID.")) {}

// Here what() is the fixed sentence set in the constructor; the ID the server sent goes only to
// the log.
std::string TxBroadcastHashMismatch::get_message_for_gui() const {
  return _("The server returned an unexpected transaction ID when broadcasting the transaction.") + "\n" +
         _(second_sentence()) + "\n\n" + what();
}

// The last paragraph is the exception's own text. broadcast_transaction_on fills it from
// sanitize_tx_broadcast_response, and anyone else who throws this type must do the same to keep
// server text off the screen.
std::string TxBroadcastServerReturnedError::get_message_for_gui() const {
  return _("The server returned an error when broadcasting the transaction.") + "\n" + _(second_sentence()) +
         "\n\n" + what();
}

// Appends no what(), because the cause is not known; broadcast_transaction_on has logged it before
// throwing.
std::string TxBroadcastUnknownError::get_message_for_gui() const {
  return _("Unknown error when broadcasting the transaction.") + "\n" + _(second_sentence());
}

// what() is a fixed sentence, so code that shows it cannot leak the server's words. The exception
// received is kept beside it and is reachable as text only through get_untrusted_message.
UntrustedServerReturnedError::UntrustedServerReturnedError(std::exception_ptr original_exception)
    : NetworkException(_("The server returned an error.")), original_(std::move(original_exception)) {}

// Meant for logs, not for the user interface. It rethrows the stored exception to find out its
// type: an RPCError gives its code and its message as a literal, other standard exceptions give
// what().
std::string UntrustedServerReturnedError::get_untrusted_message() const {
  std::string inner = "<no error>";
  // rethrow_exception needs a non-null pointer, so an object built without an exception keeps the
  // "<no error>" text.
  if (original_) {
    try {
      std::rethrow_exception(original_);
    } catch (const RPCError& e) {
      inner = fmt::format("RPCError(code={}, message={})", e.code(), to_literal(json(e.message())));
    } catch (const std::exception& e) {
      inner = e.what();
    } catch (...) {
      inner = "<unknown error>";
    }
  }
  return "[DO NOT TRUST THIS MESSAGE] " + inner;
}

// Picks a known reason out of the server's message. The return value comes from the tables above
// or is "Unknown error", and no part of the message itself is copied into it, so a server cannot
// place its own words or links before the user. A new reason therefore has to be added to a table
// to be seen.
std::string sanitize_tx_broadcast_response(std::string_view server_msg) {
  std::string msg;
  msg.reserve(server_msg.size());
  for (const char c : server_msg) {
    if (c == '\n') {
      msg += "\\n";
    } else {
      msg += c;
    }
  }
  // The first phrase found wins, so the order of the table decides between several matches. "64:
  // dust" gives the translated dust sentence, while "64: scriptpubkey" gives "scriptpubkey",
  // because its text is empty.
  for (const auto& [key, text] : kPolicyPhrases)
    if (msg.find(key) != std::string::npos) return text.empty() ? std::string(key) : _(text);
  // Spans let arrays of different lengths be walked in one loop. Their order here is the order of
  // precedence.
  const std::array<std::span<const std::string_view>, 4> sets = {
      std::span<const std::string_view>(kScriptErrors), std::span<const std::string_view>(kValidationErrors),
      std::span<const std::string_view>(kRawTransactionErrors), std::span<const std::string_view>(kTransactionCheckErrors)};
  for (const auto& set : sets) {
    for (const std::string_view substring : set)
      if (msg.find(substring) != std::string::npos) return std::string(substring);
  }
  return _("Unknown error");
}

// ---------------------------------------------------------------------------
// Server lists.

json parse_servers(const json& result) {
  // Turns a peer list into a map from host to its ports and details. Of each entry, element 1 is
  // the host and element 2 the list of features; element 0 is not read. The features ["v1.4.2",
  // "s50002", "p"] become {"s": "50002", "pruning": "0", "version": "1.4.2"}.
  json servers = json::object();
  if (!result.is_array()) throw ValueError("peer list should be a list");
  for (const json& item : result) {
    // Unlike an odd feature, which is skipped, an entry of the wrong shape throws and so refuses
    // the whole reply.
    if (!item.is_array() || item.size() < 3 || !item[1].is_string() || !item[2].is_array())
      throw ValueError("malformed peer entry " + to_literal(item));
    const std::string host = item[1].get<std::string>();
    json out = json::object();
    std::optional<std::string> version;
    std::string pruning_level = "-";
    for (const json& feature : item[2]) {
      if (!feature.is_string()) continue;
      const std::string& v = feature.get_ref<const std::string&>();
      // An empty feature has no letter to read, and substr(1) on it would throw.
      if (v.empty()) continue;
      const std::string protocol(1, v[0]);
      const std::string rest = v.substr(1);
      if (protocol == "s" || protocol == "t") {
        // A bare "s" or "t" stands for the default port of that protocol on the current network.
        const std::string port = rest.empty() ? default_port_for(protocol) : rest;
        // Throws for an invalid address, which refuses the whole list.
        ServerAddr(host, std::string_view(port), protocol);
        out[protocol] = port;
      } else if (protocol == "v") {
        version = rest;
      } else if (protocol == "p") {
        pruning_level = rest.empty() ? "0" : rest;
      }
    }
    // A host is listed only when it offers at least one of the two protocols; one with nothing but
    // a version or pruning feature is dropped. A later entry for the same host replaces the
    // earlier one as a whole.
    if (!out.empty()) {
      out["pruning"] = pruning_level;
      // A null marks a server that did not state its version. version_at_least answers false for
      // it, so filter_version leaves such a host out.
      out["version"] = version ? json(*version) : json(nullptr);
      servers[host] = std::move(out);
    }
  }
  return servers;
}

// Unknown counts as too old: a version that is not a string or does not parse gives false, never
// an exception.
bool version_at_least(const json& version, std::string_view minimum) {
  if (!version.is_string()) return false;
  const auto have = version_numbers(version.get_ref<const std::string&>());
  const auto need = version_numbers(minimum);
  if (!have || !need) return false;
  // Vectors compare number by number, so "1.10" is newer than "1.9", which a comparison of the
  // texts would get wrong. A shorter version that is a prefix of the other is the smaller one:
  // "1.4" does not satisfy a minimum of "1.4.0".
  return *have >= *need;
}

// Keeps the entries that reach the default minimum of version_at_least, copied unchanged. Anything
// but an object gives an empty map.
json filter_version(const json& hostmap) {
  json out = json::object();
  if (!hostmap.is_object()) return out;
  for (const auto& [host, entry] : hostmap.items()) {
    if (entry.is_object() && entry.contains("version") && version_at_least(entry["version"])) out[host] = entry;
  }
  return out;
}

// One host can give several addresses, one for each allowed protocol it has a port for.
std::vector<ServerAddr> filter_protocol(const json& hostmap, const std::set<std::string>& allowed_protocols) {
  std::vector<ServerAddr> out;
  if (!hostmap.is_object()) return out;
  for (const auto& [host, entry] : hostmap.items()) {
    if (!entry.is_object()) continue;
    for (const std::string& protocol : allowed_protocols) {
      const auto it = entry.find(protocol);
      if (it == entry.end() || it->is_null()) continue;
      try {
        // The port may be text, as parse_servers writes it, or a JSON integer. A value of another
        // type adds nothing.
        if (it->is_string()) {
          out.emplace_back(host, std::string_view(it->get_ref<const std::string&>()), protocol);
        } else if (it->is_number_integer()) {
          out.emplace_back(host, it->get<long long>(), protocol);
        }
      } catch (const std::exception&) {
        // A malformed entry of a list is skipped, not fatal.
      }
    }
  }
  return out;
}

std::optional<ServerAddr> pick_random_server(const std::optional<json>& hostmap,
                                             const std::set<std::string>& allowed_protocols,
                                             const std::set<ServerAddr>& exclude) {
  // Without a map the built-in servers of the current network are used. A map that is present but
  // empty does not fall back to them and ends with no server.
  std::vector<ServerAddr> candidates;
  for (auto& server : filter_protocol(hostmap ? *hostmap : net().DEFAULT_SERVERS(), allowed_protocols))
    if (!exclude.contains(server)) candidates.push_back(std::move(server));
  // There must be at least one candidate before random_element is asked to pick.
  if (candidates.empty()) return std::nullopt;
  return random_element(candidates);
}

// A reply that is not an array counts as an empty histogram, but one bad pair inside an array
// throws and discards all of it. The fee is read as a decimal, so fractional fees keep their
// digits.
FeeHistogram fee_histogram_from_reply(const json& reply) {
  FeeHistogram out;
  if (!reply.is_array()) return out;
  for (const json& item : reply) {
    if (!item.is_array() || item.size() != 2 || !item[1].is_number_integer())
      throw RequestCorrupted(to_literal(item) + " should be a [fee, size] pair");
    out.push_back(FeeHistogramEntry{json_to_decimal(item[0]), item[1].get<std::int64_t>()});
  }
  return out;
}

// Writes the same [fee, size] pairs that fee_histogram_from_reply reads. The log and
// get_status_value both use this form.
json fee_histogram_to_json(const FeeHistogram& histogram) {
  json out = json::array();
  for (const auto& entry : histogram) out.push_back(json::array({json_decimal(entry.fee), entry.vsize}));
  return out;
}

// ---------------------------------------------------------------------------
// Server information.

std::optional<std::int64_t> Network::relay_fee() const {
  // relay_fee_ is a plain field shared between threads, so both its reader and its writer take
  // state_mutex_.
  std::lock_guard lock(state_mutex_);
  return relay_fee_;
}

std::optional<std::string> Network::get_donation_address() const {
  // The last address stays stored after a disconnect; this check is what stops it from being
  // offered while there is no server.
  if (!is_connected()) return std::nullopt;
  return *donation_address_.get();
}

// Stores first and notifies second, because notify reads the banner back from banner_ and would
// otherwise send the old one.
void Network::_set_banner(std::string banner) {
  banner_.set(std::move(banner));
  notify("banner");
}

void Network::_set_donation_address(std::string address) { donation_address_.set(std::move(address)); }

void Network::_set_relay_fee(std::optional<std::int64_t> fee) {
  std::lock_guard lock(state_mutex_);
  relay_fee_ = fee;
}

void Network::_set_server_peers_from_reply(const json& reply) {
  // A reply that is not an array is handled as an empty list, which publishes an empty set of
  // peers.
  json entries = reply.is_array() ? reply : json::array();
  std::vector<json> shuffled(entries.begin(), entries.end());
  // Shuffling has to come before the cut below: it makes the kept part a random sample, so a
  // server gains nothing by putting chosen peers at the front of a long list.
  std::shuffle(shuffled.begin(), shuffled.end(), shuffle_rng());
  // Bounds how many entries one reply can add. With 50 built-in servers, at most 70 entries are
  // parsed.
  const std::size_t limit = net().DEFAULT_SERVERS().size() + 20;
  if (shuffled.size() > limit) shuffled.resize(limit);
  json kept = json::array();
  for (auto& entry : shuffled) kept.push_back(std::move(entry));
  // parse_servers throws on a bad entry before anything is stored, so the previous peers stay
  // published and no callback runs.
  server_peers_.set(parse_servers(kept));
  notify("servers");
}

void Network::_set_fee_histogram_from_reply(const json& reply) {
  // Parsing comes first so that a corrupt reply throws before the config or the published snapshot
  // is touched. The snapshot in turn is set before notify, which reads it back.
  FeeHistogram histogram = fee_histogram_from_reply(reply);
  config_->set_mempool_fees(histogram);
  fee_histogram_.set(histogram);
  logger().info("fee_histogram " + to_literal(fee_histogram_to_json(histogram)));
  notify("fee_histogram");
}

asio::awaitable<void> Network::_request_fee_estimates(std::shared_ptr<Interface> iface) {
  // The config is told before the request goes out, so this call is made even when the server then
  // fails to answer.
  config_->requested_fee_estimates();
  const json reply = co_await iface->get_fee_histogram();
  _set_fee_histogram_from_reply(reply);
}

// Asks a newly connected server for everything the program shows about it. The interface is taken
// by value, so the shared pointer in the coroutine frame keeps the connection object alive across
// each wait.
asio::awaitable<void> Network::_request_server_info(std::shared_ptr<Interface> iface) {
  co_await iface->wait_ready();
  // Each step is short; they run one after the other on the connection, and
  // a failure ends the connection through its task group.
  _set_banner(co_await iface->get_server_banner());
  _set_donation_address(co_await iface->get_donation_address());
  {
    json no_params = json::array();
    const json peers = co_await iface->session()->send_request("server.peers.subscribe", std::move(no_params));
    _set_server_peers_from_reply(peers);
  }
  _set_relay_fee(co_await iface->get_relay_fee());
  co_await _request_fee_estimates(iface);
}

// Sends a callback with the current value for the key. The value is read here, not passed in, so
// callers must store it before they notify. "updated" is another name for "status", and an unknown
// key throws.
void Network::notify(const std::string& key) {
  if (key == "status" || key == "updated") {
    trigger_callback("status");
  } else if (key == "banner") {
    trigger_callback("banner", std::string(*banner_.get()));
  } else if (key == "fee") {
    trigger_callback("fee", json_arg(get_status_value("fee")));
  } else if (key == "fee_histogram") {
    trigger_callback("fee_histogram", json_arg(get_status_value("fee_histogram")));
  } else if (key == "servers") {
    trigger_callback("servers", json_arg(get_servers()));
  } else {
    throw ValueError(fmt::format("unexpected trigger key {}", key));
  }
}

// Gives the value for a key as JSON, for notify and for others who ask. It does not know
// "updated", which only notify accepts.
json Network::get_status_value(const std::string& key) const {
  if (key == "status") return connection_status();
  if (key == "banner") return *banner_.get();
  if (key == "fee") {
    json all = json::object();
    // JSON object keys must be text, so a target of 2 with a fee of 5000 becomes {"2": 5000}.
    for (const auto& [target, fee] : config_->fee_estimates()) all[std::to_string(target)] = fee;
    return all;
  }
  if (key == "fee_histogram") return fee_histogram_to_json(*fee_histogram_.get());
  if (key == "servers") return get_servers();
  throw ValueError(fmt::format("unexpected status key {}", key));
}

// ---------------------------------------------------------------------------
// Requests on the main server.

namespace {

// Calls the request inside a coroutine, so that an exception thrown while it is being built also
// reaches the caller as the request's error. The optional gives the result an empty state for the
// case where the request fails. Both parameters are copies owned by the frame and live as long as
// the request does.
asio::awaitable<std::optional<json>> run_request(Network::ServerRequest request, std::shared_ptr<Interface> iface) {
  co_return co_await request(iface);
}

}  // namespace

// Runs a request on the main server of the moment and repeats it when that server goes away, times
// out or sends a corrupt reply. Other errors go straight to the caller. A request may thus run up
// to ten times, on different servers, and has to bear being repeated.
asio::awaitable<json> Network::best_effort_reliable(ServerRequest request) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::shared_ptr<Interface> iface = interface();
    // With no main server there is nothing to ask, so the loop waits for a change, for a limited
    // time. Each wait uses up one of the ten attempts, changed or not, which bounds the whole call
    // while offline.
    if (!iface) {
      try {
        co_await wait_for(default_server_changed_event_->wait(), best_effort_switch_wait_);
      } catch (const TimeoutError&) {
      }
      continue;
    }
    auto ex = co_await asio::this_coro::executor;
    // Races the request against the end of its connection, so a dead connection does not leave the
    // caller waiting for a reply. When one finishes, wait_for_one cancels the other, and the group
    // completes after both have ended.
    auto [order, request_error, result, down_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, run_request(request, iface), asio::deferred),
            asio::co_spawn(ex, iface->wait_disconnected(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    // order[0] is the index of the operation that finished first: 0 is the request, 1 the wait for
    // the disconnect.
    if (order[0] != 0) {
      // The connection ended first (or we were cancelled): the pending
      // request is abandoned.
      if (down_error) std::rethrow_exception(down_error);
      continue;
    }
    // Without an error the optional is filled, so it can be dereferenced.
    if (!request_error) co_return std::move(*result);
    try {
      // Rethrown to sort errors by type. The two handlers below catch what is worth another
      // attempt; an error reply from a server or a broadcast error matches neither and leaves the
      // function.
      std::rethrow_exception(request_error);
    } catch (const RequestTimedOut&) {
    } catch (const RequestCorrupted& e) {
      logger().info(std::string("RequestCorrupted: ") + e.what());
    }
    // Any other failure has passed on above.  A server that timed out or
    // answered nonsense is dropped; the manager picks another main server.
    co_await _close_interface(iface);
    try {
      // Gives the old connection time to end before the next attempt asks for the main server
      // again. The wait is bounded, so a connection that is slow to close cannot hold up the
      // caller.
      co_await wait_for(iface->wait_disconnected(), std::chrono::seconds(get_network_timeout_seconds()));
    } catch (const TimeoutError&) {
      logger().info("connection did not end after closing it: " + iface->server().to_str());
    }
  }
  throw BestEffortRequestFailed();
}

// ---------------------------------------------------------------------------
// Broadcast.

asio::awaitable<void> Network::broadcast_transaction_on(std::shared_ptr<Interface> iface, const Transaction& tx,
                                                       std::optional<double> timeout) {
  // Reported as a timeout on purpose: best_effort_reliable repeats after RequestTimedOut, so a
  // connection that has just lost its session leads to another attempt instead of a failed
  // broadcast.
  if (!iface || !iface->session()) throw RequestTimedOut("broadcast: no session");
  const double seconds =
      timeout ? *timeout : static_cast<double>(get_network_timeout_seconds(NetworkTimeout::Class::Urgent));
  // Computed here from our own transaction, to be compared with the server's answer below.
  const std::optional<std::string> txid = tx.txid();
  json params = json::array();
  params.push_back(tx.serialize());
  json out;
  try {
    out = co_await iface->session()->send_request("blockchain.transaction.broadcast", std::move(params), seconds);
  } catch (const RequestTimedOut&) {
    // Passed on unchanged. Turned into a broadcast error it would no longer be repeated by
    // best_effort_reliable.
    throw;
  } catch (const CancelledError&) {
    throw;
  } catch (const RPCError& e) {
    // The server's own words go to the log only, as a literal and behind a warning. The exception
    // below carries the sanitised reason.
    logger().info(fmt::format("broadcast_transaction error [DO NOT TRUST THIS MESSAGE]: {}",
                              to_literal(json(e.message()))));
    throw TxBroadcastServerReturnedError(sanitize_tx_broadcast_response(e.message()));
  } catch (const std::exception& e) {
    // A cancellation can also arrive as another exception type than CancelledError. It must leave
    // unchanged, or a cancelled task would look like a failed broadcast and be sent to the crash
    // reporter.
    if (is_cancellation(std::current_exception())) throw;
    logger().info(fmt::format("broadcast_transaction error2 {}", e.what()));
    send_exception_to_crash_reporter(std::current_exception());
    throw TxBroadcastUnknownError();
  }
  // The broadcast counts as done only when the reply is exactly the ID computed above. A
  // transaction without an ID cannot be checked and ends here as well.
  if (!txid || !out.is_string() || out.get_ref<const std::string&>() != *txid) {
    logger().info(fmt::format("unexpected txid for broadcast_transaction [DO NOT TRUST THIS MESSAGE]: {} != {}",
                              to_literal(out), txid.value_or("None")));
    throw TxBroadcastHashMismatch();
  }
}

}  // namespace vantorel


// ---------------------------------------------------------------------------
// Requests on whatever main server there is, each with server error replies
// turned into UntrustedServerReturnedError.

namespace vantorel {

namespace {

// Gives the interface's calls the one result type that ServerRequest has. The overload is chosen
// by what the call returns. An awaitable can be awaited only once and not copied, hence the moves.
asio::awaitable<json> as_json_reply(asio::awaitable<json> request) {
  co_return co_await catch_server_exceptions(std::move(request));
}

// For calls that return text; it becomes a JSON string, which the caller unpacks again with
// get<std::string>().
asio::awaitable<json> as_json_reply(asio::awaitable<std::string> request) {
  co_return json(co_await catch_server_exceptions(std::move(request)));
}

// Packs the outcome into JSON for the trip through best_effort_reliable: none becomes null and a
// pair becomes [flag, number]. Network::request_chunk unpacks the same shape, so the two must
// change together.
asio::awaitable<json> chunk_as_json(asio::awaitable<std::optional<std::pair<bool, std::int64_t>>> request) {
  const auto outcome = co_await catch_server_exceptions(std::move(request));
  if (!outcome) co_return json(nullptr);
  co_return json::array({outcome->first, outcome->second});
}

}  // namespace

asio::awaitable<json> Network::get_merkle_for_transaction(std::string tx_hash, std::int64_t tx_height) {
  // The request is named first, here and below: g++ 12 destroys a closure
  // converted to a parameter inside a co_await expression twice.
  const ServerRequest request = [tx_hash, tx_height](std::shared_ptr<Interface> iface) {
    // Runs once for each attempt and builds a new request on the interface it is given. The hash
    // and height are captured by value for that reason: nothing may be moved out of the closure,
    // as a later attempt needs it again.
    return as_json_reply(iface->get_merkle_for_transaction(tx_hash, tx_height));
  };
  co_return co_await best_effort_reliable(request);
}

asio::awaitable<std::optional<std::pair<bool, std::int64_t>>> Network::request_chunk(std::int64_t height,
                                                                                     std::optional<std::int64_t> tip,
                                                                                     bool can_return_early) {
  const ServerRequest request = [height, tip, can_return_early](std::shared_ptr<Interface> iface) {
    return chunk_as_json(iface->request_chunk(height, tip, can_return_early));
  };
  const json outcome = co_await best_effort_reliable(request);
  // Reverses chunk_as_json: null means the interface had no outcome to report.
  if (outcome.is_null()) co_return std::nullopt;
  co_return std::make_pair(outcome[0].get<bool>(), outcome[1].get<std::int64_t>());
}

asio::awaitable<std::string> Network::get_transaction(std::string tx_hash, double timeout) {
  // The timeout applies to each attempt by itself, so the whole call can take longer when a server
  // is replaced.
  const ServerRequest request = [tx_hash, timeout](std::shared_ptr<Interface> iface) {
    return as_json_reply(iface->get_transaction(tx_hash, timeout));
  };
  // The string overload of as_json_reply made this value, so reading it as text fits.
  const json raw = co_await best_effort_reliable(request);
  co_return raw.get<std::string>();
}

asio::awaitable<json> Network::get_history_for_scripthash(std::string sh) {
  const ServerRequest request = [sh](std::shared_ptr<Interface> iface) {
    return as_json_reply(iface->get_history_for_scripthash(sh));
  };
  co_return co_await best_effort_reliable(request);
}

asio::awaitable<json> Network::listunspent_for_scripthash(std::string sh) {
  const ServerRequest request = [sh](std::shared_ptr<Interface> iface) {
    return as_json_reply(iface->listunspent_for_scripthash(sh));
  };
  co_return co_await best_effort_reliable(request);
}

asio::awaitable<json> Network::get_balance_for_scripthash(std::string sh) {
  const ServerRequest request = [sh](std::shared_ptr<Interface> iface) {
    return as_json_reply(iface->get_balance_for_scripthash(sh));
  };
  co_return co_await best_effort_reliable(request);
}

asio::awaitable<json> Network::get_txid_from_txpos(std::int64_t tx_height, std::int64_t tx_pos, bool merkle) {
  const ServerRequest request = [tx_height, tx_pos, merkle](std::shared_ptr<Interface> iface) {
    return as_json_reply(iface->get_txid_from_txpos(tx_height, tx_pos, merkle));
  };
  co_return co_await best_effort_reliable(request);
}

// ---------------------------------------------------------------------------
// Broadcast on the main server.

namespace {

// Adapts broadcast_transaction_on, which returns nothing, to a ServerRequest by answering null.
// The transaction is taken by value because the callee holds only a reference; this frame keeps it
// alive until the reply is in.
asio::awaitable<json> broadcast_once(Network* network, std::shared_ptr<Interface> iface, Transaction tx,
                                     std::optional<double> timeout) {
  co_await network->broadcast_transaction_on(std::move(iface), tx, timeout);
  co_return json(nullptr);
}

}  // namespace

// Built on best_effort_reliable, so a timeout sends the same transaction again, perhaps through
// another server. A rejection or an unexpected ID is not repeated and reaches the caller as an
// exception.
asio::awaitable<void> Network::broadcast_transaction(Transaction tx, std::optional<double> timeout) {
  const ServerRequest request = [this, tx = std::move(tx), timeout](std::shared_ptr<Interface> iface) {
    // tx is copied, not moved, since the next attempt needs it too. The closure also holds a bare
    // pointer to the network, which must outlive the call.
    return broadcast_once(this, std::move(iface), tx, timeout);
  };
  co_await best_effort_reliable(request);
}

// For callers that do not need the outcome: a failure is logged and the coroutine returns
// normally. Only a cancellation is thrown on.
asio::awaitable<void> Network::try_broadcasting(Transaction tx, std::string name) {
  // Read before tx is moved away below, because the log messages at the end still need it.
  const std::string txid = tx.txid().value_or("None");
  try {
    co_await broadcast_transaction(std::move(tx));
  } catch (const std::exception& e) {
    if (is_cancellation(std::current_exception())) throw;
    // Our broadcast errors never carry a server's own text.
    logger().info(fmt::format("error: could not broadcast {} {}, {}", name, txid, e.what()));
    co_return;
  } catch (...) {
    // Reached by exceptions that do not derive from std::exception, which have no what() to log.
    if (is_cancellation(std::current_exception())) throw;
    logger().info(fmt::format("error: could not broadcast {} {}, unknown error", name, txid));
    co_return;
  }
  logger().info(fmt::format("success: broadcasting {} {}", name, txid));
}

// ---------------------------------------------------------------------------
// The preferred chain.

void Network::_read_preferred_block() {
  // Takes the stored value only when it has a whole, non-negative height and a text hash, because
  // later code reads both fields without checking them again.
  const json stored = config_->get("blockchain_preferred_block");
  if (stored.is_object() && stored.contains("height") && stored["height"].is_number_integer() &&
      stored["height"].get<std::int64_t>() >= 0 && stored.contains("hash") && stored["hash"].is_string()) {
    // Only the two known fields are copied, so extra ones in the config do not spread.
    json block = json::object();
    block["height"] = stored["height"];
    block["hash"] = stored["hash"];
    std::lock_guard lock(state_mutex_);
    preferred_block_ = std::move(block);
    return;
  }
  // Null just means that nothing was stored yet and is not worth a warning.
  if (!stored.is_null())
    logger().warning("ignoring malformed blockchain_preferred_block " + to_literal(stored));
  // Falls back to the genesis block, which means no preference. This also writes the config, so a
  // malformed value is replaced and the warning does not return at the next start.
  _set_preferred_chain(nullptr);
}

json Network::preferred_block() const {
  std::lock_guard lock(state_mutex_);
  return preferred_block_;
}

// Remembers a chain by one of its blocks, not by its id. The height is the chain's highest
// forkpoint. A null chain gives the genesis block at height 0, and the code that reads the
// preference takes height 0 as "none", so a chain whose forkpoint is 0 also counts as no
// preference.
void Network::_set_preferred_chain(std::shared_ptr<Blockchain> chain) {
  json block = json::object();
  if (chain) {
    const std::int64_t height = chain->get_max_forkpoint();
    block["height"] = height;
    block["hash"] = chain->get_hash(height);
  } else {
    block["height"] = 0;
    block["hash"] = net().GENESIS;
  }
  {
    // The lock covers the assignment only and is released before the config is written.
    std::lock_guard lock(state_mutex_);
    preferred_block_ = block;
  }
  config_->set_key("blockchain_preferred_block", block, true);
}

// Groups the open connections by the chain they follow. Interfaces without a chain are left out,
// so each list in the result holds at least one interface.
std::map<std::string, std::vector<std::shared_ptr<Interface>>> Network::get_blockchains() const {
  std::map<std::string, std::vector<std::shared_ptr<Interface>>> out;
  for (const auto& [server, iface] : interfaces()) {
    const std::shared_ptr<Blockchain> chain = iface->blockchain();
    if (chain) out[chain->get_id()].push_back(iface);
  }
  return out;
}

asio::awaitable<void> Network::follow_chain_given_id(std::string chain_id) {
  // Looked up first, so that an unknown id throws before the preference is changed.
  const std::shared_ptr<Blockchain> chain = blockchains.get(chain_id);
  if (!chain) throw ValueError(fmt::format("blockchain {} not found", chain_id));
  _set_preferred_chain(chain);
  const auto on_chain = get_blockchains();
  const auto it = on_chain.find(chain_id);
  // The preference is already stored, so it holds even when no connected server follows the chain
  // now. In that case the main server stays as it is.
  if (it == on_chain.end() || it->second.empty()) co_return;
  NetworkParameters parameters = get_parameters();
  // Only the server is replaced; the other parameters go back as they were read.
  parameters.server = random_element(it->second)->server();
  co_await set_parameters(std::move(parameters));
}

asio::awaitable<void> Network::follow_chain_given_server(ServerAddr server) {
  std::shared_ptr<Interface> iface;
  {
    // The block drops the copied map, and with it the references to the other connections, before
    // the coroutine waits below.
    const auto open = interfaces();
    const auto it = open.find(server);
    // A server that is not connected has no known chain, so neither the preference nor the
    // parameters change.
    if (it == open.end()) co_return;
    iface = it->second;
  }
  const std::shared_ptr<Blockchain> chain = iface->blockchain();
  if (!chain) co_return;
  _set_preferred_chain(chain);
  NetworkParameters parameters = get_parameters();
  parameters.server = server;
  co_await set_parameters(std::move(parameters));
}

namespace {

// The work of a chain up to its tip; none when it cannot be computed (a
// header it needs is missing).
std::optional<Target> work_of(const Blockchain& chain) {
  try {
    return chain.get_chainwork();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Looks for a connected, ready server whose chain has strictly more work than that of the given
// interface, and returns the chain with the most. Null means there is no reason to leave, which
// includes the cases where the interface has no chain or its work cannot be computed.
std::shared_ptr<Blockchain> Network::_chain_with_more_work_for(const Interface& iface) const {
  // On a testnet, a server picked by hand is left alone, whatever its work.
  if (!auto_connect() && net().TESTNET) return nullptr;
  // A preferred block above height 0 is a choice already made and takes precedence over the work.
  if (preferred_block().value("height", std::int64_t{0}) != 0) return nullptr;
  const std::shared_ptr<Blockchain> own = iface.blockchain();
  if (!own) return nullptr;
  const std::optional<Target> own_work = work_of(*own);
  if (!own_work) return nullptr;
  std::shared_ptr<Blockchain> best;
  // Starting from the interface's own work means ties change nothing. With 100 for its own chain
  // and 100, 120 and 110 for the others, the chain with 120 is returned.
  Target best_work = *own_work;
  for (const auto& [server, other] : interfaces()) {
    if (other.get() == &iface || !other->is_ready()) continue;
    const std::shared_ptr<Blockchain> chain = other->blockchain();
    if (!chain || chain == own) continue;
    const std::optional<Target> work = work_of(*chain);
    if (work && *work > best_work) {
      best = chain;
      best_work = *work;
    }
  }
  return best;
}

void Network::_warn_less_work(const Interface& iface, const Blockchain& better) {
  {
    std::lock_guard lock(state_mutex_);
    // emplace reports false when this pair of server and chain id was warned about before. The
    // warning thus appears once per pair, although the check itself may run often.
    if (!less_work_warned_.emplace(iface.server(), better.get_id()).second) return;
  }
  logger().warning(fmt::format("not using {} as the main server: the chain it follows has less work than the chain "
                               "{} of other connected servers",
                               iface.server().to_str(), better.get_name()));
}

// Decides whether the main server is on the right chain and changes it if not. Without a preferred
// block the work decides, and this applies to a hand-picked server too. With a preferred block the
// chains containing it come first, and only automatic connection may switch.
asio::awaitable<void> Network::switch_unwanted_fork_interface() {
  const std::shared_ptr<Interface> main = interface();
  if (!main) co_return;
  const json preferred = preferred_block();
  const std::int64_t height = preferred.value("height", std::int64_t{0});
  if (height == 0) {
    // No preference: the chain with the most work among the connected
    // servers, never one with less.
    if (!main->is_ready()) co_return;
    const std::shared_ptr<Blockchain> better = _chain_with_more_work_for(*main);
    if (!better) co_return;
    _warn_less_work(*main, *better);
    if (auto_connect()) {
      std::vector<std::shared_ptr<Interface>> on_better;
      // The interfaces are read again here, so the list can turn out empty. The code then goes on
      // to drop the connection, as it does when the server was picked by hand.
      for (const auto& [server, iface] : interfaces())
        if (iface->is_ready() && iface->blockchain() == better) on_better.push_back(iface);
      if (!on_better.empty()) {
        logger().info("switching to the chain with the most work");
        co_await switch_to_interface(random_element(on_better)->server());
        co_return;
      }
    }
    // The chosen server stays chosen, but its chain is not the wallet's:
    // its connection ends (and with it the jobs on it); connected again, it
    // is not taken as the main server while its chain has less work.
    set_main_interface(nullptr);
    {
      std::lock_guard lock(state_mutex_);
      last_blockchain_ = better;
    }
    _set_status("disconnected");
    // Closing runs as its own task, so this coroutine does not wait for it. The shared pointer
    // handed over keeps the interface alive until then.
    _spawn_in_taskgroup(_close_interface(main), "_close_interface");
    trigger_callback("network_updated");
    trigger_callback("blockchain_updated");
    co_return;
  }
  if (!auto_connect()) co_return;
  std::vector<std::shared_ptr<Blockchain>> candidates =
      get_chains_that_contain_header(height, preferred["hash"].get<std::string>());
  // The best chain is the last choice, used when no server is on a chain with the preferred block.
  candidates.push_back(get_best_chain());
  std::vector<std::shared_ptr<Interface>> open;
  for (const auto& [server, iface] : interfaces()) open.push_back(iface);
  // Walks the chains from most to least wanted and stops at the first that the main server or
  // another open connection follows. With the main server on the second chain and nobody on the
  // first, the second round returns without switching.
  for (std::size_t rank = 0; rank < candidates.size(); ++rank) {
    const std::shared_ptr<Blockchain>& chain = candidates[rank];
    if (!chain) continue;
    // Tested before looking for other servers, so a main server that is already on the best
    // available chain is never exchanged for another one there.
    if (main->blockchain() == chain) co_return;
    std::vector<std::shared_ptr<Interface>> on_chain;
    for (const auto& iface : open)
      if (iface->blockchain() == chain) on_chain.push_back(iface);
    if (!on_chain.empty()) {
      logger().info(fmt::format("switching to (more) preferred fork (rank {})", rank));
      co_await switch_to_interface(random_element(on_chain)->server());
      co_return;
    }
  }
  logger().info("tried to switch to (more) preferred fork but no interfaces are on any");
}

void Network::export_checkpoints(const std::string& path) const {
  // Uses the chain being followed, or the best known one when there is none. Without either it
  // throws before the file is touched.
  std::shared_ptr<Blockchain> chain = blockchain();
  if (!chain) chain = get_best_chain();
  if (!chain) throw VantorelError("no header chain to export checkpoints from");
  // Targets are written as JSON integers, the shape the checkpoint file is
  // read in.
  JsonWriteOptions options;
  options.indent = 4;
  options.decimals_as_text = false;
  atomic_write_file(path, json_dumps(chain->get_checkpoints(), options), 0644);
}

// ---------------------------------------------------------------------------
// HTTP through the network's proxy.

namespace {

std::string lower_ascii(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string with_query(const std::string& url, const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return url;
  std::string out = url;
  // Continues a query the address already has: "u?a=1" with b=2 gives "u?a=1&b=2", while a plain
  // "u" gives "u?b=2". After the first pair the separator is "&".
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [key, value] : params) {
    out += sep;
    out += uri_quote(key) + "=" + uri_quote(value);
    sep = '&';
  }
  return out;
}

// HTTP header names do not depend on letter case, so a caller's "content-type" must count as
// "Content-Type".
bool has_header(const HttpHeaders& headers, std::string_view name) {
  const std::string wanted = lower_ascii(std::string(name));
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return lower_ascii(header.first) == wanted; });
}

}  // namespace

// Checks the request, builds a session for the proxy set at this moment and sends it. Both checks
// come before the session is made, so a bad request opens no connection.
asio::awaitable<json> Network::_send_http_on_proxy(HttpRequest request) {
  const std::string method = lower_ascii(request.method);
  if (method != "get" && method != "post") throw ValueError(fmt::format("unexpected {}", request.method));
  if (method == "post" && !request.body && !request.json_body)
    throw ValueError("body or json must be supplied if method is post");
  // Stays null, which means no proxy, when there is no network instance or it has none configured.
  json proxy = nullptr;
  if (Network* network = get_instance()) {
    if (auto configured = network->proxy()) proxy = std::move(*configured);
  }
  std::optional<HttpSession::Duration> timeout;
  if (request.timeout) timeout = HttpSession::Duration(*request.timeout);
  const HttpSession session = make_http_session(proxy, std::nullopt, timeout);
  HttpHeaders headers(request.headers.begin(), request.headers.end());
  HttpResponse response;
  if (method == "get") {
    response = co_await session.get(with_query(request.url, request.params), std::move(headers));
  } else {
    std::string payload;
    // When a request carries both, the JSON body is sent and the plain one is not looked at.
    if (request.json_body) {
      JsonWriteOptions options;
      options.decimals_as_text = false;
      payload = json_dumps(*request.json_body, options);
      // Added only when the caller gave no content type of its own, so the header is not sent
      // twice.
      if (!has_header(headers, "Content-Type")) headers.emplace_back("Content-Type", "application/json");
    } else {
      payload = *request.body;
    }
    response = co_await session.post(request.url, std::move(payload), std::move(headers));
  }
  // The callback gets the response before the status is checked, so it has to judge error statuses
  // itself. Its return value is the result.
  if (request.on_finish) co_return request.on_finish(response);
  response.raise_for_status();
  // The body comes back as a JSON string and is not parsed.
  co_return json(response.body);
}

// The blocking form of _send_http_on_proxy. It runs the coroutine on the network's loop, or on a
// private one when there is no network.
json Network::send_http_on_proxy(HttpRequest request) {
  if (Network* network = get_instance()) {
    // This thread is about to block until the loop has done the work. On the loop's own thread it
    // would wait for itself for ever.
    assert_not_on_loop_thread(network->event_loop(), "send_http_on_proxy: must not be called from network thread");
    return run_sync(network->event_loop(), _send_http_on_proxy(std::move(request)));
  }
  if (const auto loop = get_event_loop(); loop && loop->is_loop_thread())
    throw std::logic_error("send_http_on_proxy: must not be called from the event loop thread");
  // No network: a private loop on this thread.
  asio::io_context io;
  // co_spawn only queues the coroutine. run() then works it off on this thread and returns when
  // nothing is left, so get() afterwards does not block; called before run() it would never
  // return. get() also rethrows what the coroutine threw.
  auto result = asio::co_spawn(io, _send_http_on_proxy(std::move(request)), asio::use_future);
  io.run();
  return result.get();
}

// ---------------------------------------------------------------------------
// Console operations.

asio::awaitable<json> Network::get_peers() {
  while (!is_connected()) co_await sleep(std::chrono::seconds(1));
  co_return *server_peers();
}

namespace {

// One temporary connection, one request; the outcome goes into `results`
// (nothing when the server never became ready).  The connection is closed
// afterwards in every case.
asio::awaitable<void> request_on_temporary_connection(Network* network, ServerAddr server, std::string method,
                                                      json params, std::shared_ptr<std::map<ServerAddr, json>> results) {
  std::shared_ptr<Interface> iface;
  try {
    iface = Interface::create(*network, server);
  } catch (const std::exception& e) {
    network->logger().info(fmt::format("send_multiple_requests: cannot connect to {}: {}", server.to_str(), e.what()));
    // Leaves no entry in the results, so this server does not appear in the final answer.
    co_return;
  }
  bool ready = false;
  // Holds a cancellation until the connection is closed. This is needed because co_await is not
  // allowed inside a catch handler, so the handlers only record what happened and the waiting is
  // done after them.
  std::exception_ptr cancelled;
  try {
    co_await wait_for(iface->wait_ready(),
                      std::chrono::seconds(network->get_network_timeout_seconds(NetworkTimeout::Class::Urgent)));
    ready = true;
  } catch (...) {
    // wait_ready ends as cancelled when the connection ended first: that
    // server failed.  Any other cancellation is ours.
    if (is_cancellation(std::current_exception()) && !iface->ready_cancelled())
      cancelled = std::current_exception();
  }
  if (!ready) {
    if (cancelled) {
      // After a cancellation the next co_await would throw at once and the close would not run.
      // Resetting the state lets it finish; the stored exception is thrown on afterwards.
      co_await asio::this_coro::reset_cancellation_state();
    } else {
      network->logger().info("send_multiple_requests: no connection to " + server.to_str());
    }
    co_await iface->close();
    if (cancelled) std::rethrow_exception(cancelled);
    co_return;
  }
  json outcome;
  try {
    const auto session = iface->session();
    // The connection may have ended since it became ready. The exception is caught below and its
    // text becomes the outcome.
    if (!session) throw SessionClosed("no session");
    outcome = co_await catch_server_exceptions(session->send_request(method, params, 10.0));
  } catch (const UntrustedServerReturnedError& e) {
    network->logger().info(fmt::format("send_multiple_requests: {} {}", server.to_str(), e.get_untrusted_message()));
    // Stores the fixed sentence of the exception; the server's own text is in the log line only.
    outcome = e.what();
  } catch (const std::exception& e) {
    if (is_cancellation(std::current_exception())) {
      cancelled = std::current_exception();
    } else {
      // A failure is stored as plain text in the place of a reply, so the caller gets an entry for
      // every server that became ready, unless the task was cancelled.
      outcome = e.what();
    }
  }
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  co_await iface->close();
  if (cancelled) std::rethrow_exception(cancelled);
  (*results)[server] = std::move(outcome);
}

}  // namespace

// Asks several servers the same thing at once, each over a connection of its own, and leaves the
// open connections alone. The answer maps each server's text form to its reply or error text.
asio::awaitable<json> Network::send_multiple_requests(std::vector<ServerAddr> servers, std::string method,
                                                      json params) {
  // Each task holds a share of the map, so it stays valid for as long as any of them can still
  // write to it.
  auto results = std::make_shared<std::map<ServerAddr, json>>();
  {
    TaskGroup group(co_await asio::this_coro::executor, TaskGroup::FailurePolicy::keep_going);
    for (const ServerAddr& server : servers)
      group.spawn(request_on_temporary_connection(this, server, method, params, results));
    // The results are read only after every task has ended, and the block ends the group itself
    // before that.
    co_await group.join();
  }
  json out = json::object();
  for (const ServerAddr& server : servers) {
    const auto it = results->find(server);
    // Servers that never became ready have no entry and are left out. A server given twice is
    // asked twice but gets one key, with the outcome that was stored last.
    if (it != results->end()) out[server.to_str()] = it->second;
  }
  co_return out;
}

}  // namespace vantorel
