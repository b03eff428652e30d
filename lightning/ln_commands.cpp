/*
 * Command handlers for the Lightning node, and the table that makes them known to the command
 * layer. A handler is a coroutine that takes its objects from the small lookup helpers at the top,
 * which throw when the wallet has no node, the network is absent or the channel is unknown, then
 * checks its arguments and answers in JSON. Opening a channel and paying an invoice go through
 * run_blocking, since the node's calls for them block. Handlers receive Commands and CommandArgs
 * by reference, so both must outlive the coroutine. register_lightning_commands ties names,
 * defaults and help texts to the handlers.
 */
#include "lightning/ln_commands.h"

#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/asyncio.h"
#include "core/bytes.h"
#include "core/callback_mgr.h"
#include "core/literal.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "lightning/channel_db.h"
#include "lightning/lnaddr.h"
#include "lightning/lnchannel.h"
#include "lightning/lnchannel_base.h"
#include "lightning/ln_services.h"
#include "lightning/lnfeatures.h"
#include "lightning/lnpeer.h"
#include "lightning/lnrouter.h"
#include "lightning/lntransport.h"
#include "lightning/lnutil.h"
#include "lightning/lnwallet.h"
#include "lightning/lnwatcher.h"
#include "lightning/lnworker.h"
#include "network/network.h"
#include "wallet/invoices.h"
#include "wallet/wallet.h"

namespace vantorel::ln {
namespace {

// g++ 12 reports Asio's coroutine-frame allocator (aligned_alloc, freed by
// the frame's own operator delete) as mismatched for these frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using Awaitable = boost::asio::awaitable<json>;

// JSON null, used both as the answer of commands that have nothing to report and as the default of
// options that start without a value.
const json none = nullptr;

// Turns a missing network into an error the user can read. Some handlers call it just for that
// throw and drop the result, to stop before they store or start something.
Network& network_of(Commands& runner) {
  if (runner.network() == nullptr) throw VantorelError("This command needs the network; the daemon runs offline.");
  return *runner.network();
}

// The cast gives null both for a wallet without a worker and for a worker of another type, so
// those cases and a call without a wallet end in the same error. Callers may use the result, and
// args.wallet too, without a further null check.
std::shared_ptr<LNWallet> node_of(const CommandArgs& args) {
  auto node = args.wallet ? std::dynamic_pointer_cast<LNWallet>(args.wallet->lnworker()) : nullptr;
  if (!node) throw VantorelError("Lightning is not available for this wallet.");
  return node;
}

// "<txid hex>:<output index>" to the channel id.
Bytes channel_id_of(const std::string& channel_point) {
  // The last colon splits the text: "ab12:1" gives the txid part "ab12" and index 1. The txid part
  // is not checked here but handed on as it is.
  const auto colon = channel_point.rfind(':');
  // -1 stands for "no usable index". A missing colon, an empty index, trailing characters as in
  // "ab12:1x", an overflow and a negative number all meet in the one error below.
  std::int64_t index = -1;
  if (colon != std::string::npos) {
    const char* first = channel_point.data() + colon + 1;
    const char* last = channel_point.data() + channel_point.size();
    const auto [end, ec] = std::from_chars(first, last, index);
    // from_chars stops at the first character that is no digit and still reports success, so the
    // end pointer has to be compared as well: "1x" parses as 1 with one character left over.
    if (ec != std::errc() || end != last || first == last) index = -1;
  }
  if (colon == std::string::npos || index < 0) throw ValueError("invalid channel point: " + to_literal(channel_point));
  return channel_id_from_funding_tx(std::string_view(channel_point).substr(0, colon), index).first;
}

// Never returns null: a well-formed point that the node does not know throws LightningError, while
// a malformed one has already thrown ValueError in channel_id_of.
std::shared_ptr<Channel> channel_of(const LNWallet& node, const std::string& channel_point) {
  auto chan = node.get_channel_by_id(channel_id_of(channel_point));
  if (!chan) throw LightningError("Channel not found");
  return chan;
}

// The worker a peer command acts on: the wallet's node, or with `gossip`
// the network's gossip worker.
std::shared_ptr<LNWorker> peer_worker_of(Commands& runner, const CommandArgs& args) {
  // Without the option the wallet's node is required. With it the wallet is not looked at, but the
  // network must be present and its gossip worker running.
  if (!bool_option(args, "gossip")) return node_of(args);
  auto gossip = lngossip(network_of(runner));
  if (!gossip) throw VantorelError("The gossip worker is not running.");
  return gossip;
}

// An amount in base units; "!" only where allowed.
std::optional<std::int64_t> amount_sat(const json& amount, const std::string& name, bool allow_max) {
  // satoshis() does the conversion, and its result decides here: a non-negative integer is
  // returned, "!" becomes nullopt where the caller allows it, and everything else is refused with
  // the user's own input quoted. Zero passes.
  const json sats = satoshis(amount);
  // nullopt means "as much as possible" and can arise only when allow_max is true, so a caller
  // that passes false may dereference the result at once.
  if (allow_max && sats.is_string() && sats.get_ref<const std::string&>() == "!") return std::nullopt;
  if (!sats.is_number_integer() || sats.get<std::int64_t>() < 0)
    throw ValueError("Invalid amount for " + name + ": " + to_literal(amount));
  return sats.get<std::int64_t>();
}

// ---------------------------------------------------------------------------
// Peers

Awaitable cmd_add_peer(Commands& runner, CommandArgs& args) {
  // `timeout` bounds only the client's wait.
  const std::string connection_string = text_arg(args, "connection_string");
  // The shared pointer in the coroutine frame keeps the worker alive while the connection is
  // awaited, even if its owner lets go of it meanwhile.
  auto worker = peer_worker_of(runner, args);
  co_await worker->add_peer_async(connection_string);
  co_return true;
}

// Shows the peers the worker holds at this moment, including those still in their handshake, which
// appear with "initialized" false. A worker without peers gives an empty array, not null.
Awaitable cmd_list_peers(Commands& runner, CommandArgs& args) {
  auto worker = peer_worker_of(runner, args);
  json out = json::array();
  for (const auto& [node_id, peer] : worker->peers()) {
    json channels = json::array();
    for (const auto& [id, chan] : peer->channels()) channels.push_back(chan->funding_outpoint().to_str());
    json item = json::object();
    item["node_id"] = bh2u(peer->pubkey());
    // A peer may have no transport. The key is still present then, with null, so that clients can
    // rely on the same fields for each peer.
    item["address"] = peer->transport() ? json(peer->transport()->name()) : json(nullptr);
    item["initialized"] = peer->is_initialized();
    item["features"] = peer->their_features().to_string();
    item["channels"] = std::move(channels);
    out.push_back(std::move(item));
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// Channels

Awaitable cmd_open_channel(Commands& runner, CommandArgs& args) {
  // The order runs from cheap checks to lasting effects: node, connection string, amounts, coin
  // selection, network, and last the negotiation with the peer. A failure in an earlier step
  // leaves nothing to undo with the peer.
  auto node = node_of(args);
  const std::string connection_string = text_arg(args, "connection_string");
  // A malformed connection string is refused before coins are chosen.
  parse_connect_str(connection_string);
  const std::optional<std::int64_t> amount = amount_sat(args.get("amount"), "amount", /*allow_max=*/true);
  // The dereference cannot meet an empty optional, because amount_sat returns nullopt only when
  // "!" is allowed.
  const std::int64_t push_sat = *amount_sat(args.get("push_amount"), "push_amount", /*allow_max=*/false);
  // Unsigned, without replace-by-fee, from coins of the chain only; the
  // node replaces the placeholder output by the funding output and signs.
  // The transaction goes to the node whole: nothing here keeps a part of it.
  auto funding_tx = std::make_shared<PartialTransaction>();
  // With "!" the capacity is unknown until mktx has chosen coins and worked out the fee. It is
  // therefore read back from the placeholder output instead of being taken from the argument; for
  // a fixed amount the same line serves.
  std::int64_t funding_sat = 0;
  {
    // The placeholder address is both the output's destination and the key by which its value is
    // found again, so the same string must be used in both places.
    const std::string placeholder = ln_dummy_address();
    const TxOutputs outputs = {PartialTxOutput::from_address_and_value(
        placeholder, amount ? TxOutputValue(*amount) : TxOutputValue::spend_max())};
    *funding_tx = args.wallet->mktx(outputs, std::nullopt, {}, std::nullopt, std::nullopt, /*rbf=*/false,
                                    /*nonlocal_only=*/true, std::nullopt, /*sign=*/false);
    funding_sat = funding_tx->output_value_for_address(placeholder);
  }
  // Copied out of the arguments so that the closure below owns what it needs and holds no
  // reference to args.
  const std::optional<std::string> password = args.password;
  // Called for its throw alone: without a network the command ends here, before the node is asked
  // to negotiate.
  network_of(runner);
  // The node's blocking call bounds the negotiation only: once
  // funding_created went out, the flow runs on to the broadcast.
  // A named function: a converted temporary inside the co_await is
  // destroyed twice by g++ 12.
  std::function<std::string()> open = [node, connection_string, funding_tx, funding_sat, push_sat, password]() {
    // Moves the transaction out through the shared pointer, which a const capture permits because
    // the pointee is not const. The closure is good for one call: a second one would hand over a
    // moved-from transaction. The pointer is shared because std::function needs a copyable
    // closure.
    auto [chan, tx] = node->open_channel(connection_string, std::move(*funding_tx), funding_sat, push_sat, password);
    return chan->funding_outpoint().to_str();
  };
  std::string channel_point = co_await run_blocking<std::string>(std::move(open));
  co_return channel_point;
}

// Looks the channel up first, so that a wrong channel point fails with "Channel not found" before
// either way of closing begins. Both ways then work by channel id, and their result is the
// command's answer.
Awaitable cmd_close_channel(Commands&, CommandArgs& args) {
  auto node = node_of(args);
  // Stored by value on purpose: the channel pointer from channel_of is a temporary that is gone
  // after this statement, while the id is still needed across the co_await.
  const Bytes channel_id = channel_of(*node, text_arg(args, "channel_point"))->channel_id();
  if (bool_option(args, "force")) co_return co_await node->force_close_channel(channel_id);
  co_return co_await node->close_channel(channel_id);
}

// One object per channel of the node. The balances and unsettled sums are kept in thousandths of a
// base unit and cut down by integer division, so 1999 shows as 1 and small remainders vanish;
// shown figures need not add up to the exact capacity.
Awaitable cmd_list_channels(Commands&, CommandArgs& args) {
  auto node = node_of(args);
  json out = json::array();
  for (const auto& [id, chan] : node->channels()) {
    json item = json::object();
    const auto scid = chan->short_channel_id();
    // A channel without a short id, such as one whose funding is not yet confirmed, reports null
    // rather than a formatted zero.
    item["short_channel_id"] = scid ? json(format_short_channel_id(scid)) : json(nullptr);
    item["channel_id"] = bh2u(chan->channel_id());
    item["channel_point"] = chan->funding_outpoint().to_str();
    item["state"] = channel_state_name(chan->get_state());
    item["peer_state"] = peer_state_name(chan->peer_state());
    item["remote_pubkey"] = bh2u(chan->node_id());
    item["local_balance"] = chan->balance(LOCAL) / 1000;
    item["remote_balance"] = chan->balance(REMOTE) / 1000;
    // The configs are read crosswise: a side announces the reserve that the other one must keep,
    // so the local reserve stands in the remote config and the remote reserve in the local one.
    // Swapping them to match the names would report the wrong limits.
    item["local_reserve"] = chan->remote_config().reserve_sat();
    item["remote_reserve"] = chan->local_config().reserve_sat();
    item["local_unsettled_sent"] = chan->balance_tied_up_in_htlcs_by_direction(LOCAL, std::nullopt, Direction::SENT) / 1000;
    item["remote_unsettled_sent"] =
        chan->balance_tied_up_in_htlcs_by_direction(REMOTE, std::nullopt, Direction::SENT) / 1000;
    out.push_back(std::move(item));
  }
  co_return out;
}

// The node id, and the address the node listens on when it does: never an
// address it does not listen on (a port taken by another program would send
// peers there).  Right after start the listener may still be binding: wait
// a moment for the outcome.
Awaitable cmd_nodeid(Commands&, CommandArgs& args) {
  auto node = node_of(args);
  std::string out = bh2u(node->node_keypair().pubkey);
  // At most 250 rounds of 20 ms, so about 5 seconds. The sleep is awaited, which leaves the event
  // loop free to finish the binding that is being waited for. After that the command answers with
  // what is known, if need be the bare node id.
  for (int i = 0; i < 250 && node->listen_pending(); ++i) co_await sleep(std::chrono::milliseconds(20));
  if (const auto address = node->listening_address()) out += "@" + *address;
  co_return out;
}

// ---------------------------------------------------------------------------
// Backups

Awaitable cmd_export_channel_backup(Commands&, CommandArgs& args) {
  // The lookup makes an unknown channel fail before a backup is made. The password is passed on as
  // given and may be empty, for instance when the wallet has none.
  auto node = node_of(args);
  const Bytes channel_id = channel_of(*node, text_arg(args, "channel_point"))->channel_id();
  co_return node->export_channel_backup(channel_id, args.password);
}

Awaitable cmd_import_channel_backup(Commands&, CommandArgs& args) {
  // Backups have a worker of their own, apart from the node that node_of finds, so importing does
  // not need a wallet with an LNWallet. The error text is the same as for a missing node.
  auto backups = std::dynamic_pointer_cast<LNBackups>(args.wallet->lnbackups());
  if (!backups) throw VantorelError("Lightning is not available for this wallet.");
  backups->import_channel_backup(text_arg(args, "encrypted"));
  co_return none;
}

// ---------------------------------------------------------------------------
// Invoices

Awaitable cmd_decode_invoice(Commands&, CommandArgs& args) {
  // Works on the text alone: neither wallet nor network is touched, which is why the command is
  // declared without the wallet option.
  co_return LNInvoice::from_bech32(text_arg(args, "invoice"))->to_debug_json();
}

// A whole number of attempts, at least one.
int attempts_arg(const CommandArgs& args) {
  // Takes a JSON integer or a text that is a decimal integer as a whole; null means 1. Anything
  // else is set to 0, which the range check then refuses: 2.5, "3x", "" and a number too large for
  // 64 bits all end there.
  const json& value = args.get("attempts");
  std::int64_t attempts = 1;
  if (value.is_number_integer()) {
    attempts = value.get<std::int64_t>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), attempts);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) attempts = 0;
  } else if (!value.is_null()) {
    attempts = 0;
  }
  // The check runs on the 64-bit value, before the cast. The upper bound of 1000 is what keeps the
  // narrowing to int from losing bits.
  if (attempts < 1 || attempts > 1000) throw ValueError("attempts must be a whole number from 1 to 1000: " + to_literal(value));
  return static_cast<int>(attempts);
}

// How long the node waits for the payment's outcome.  The client waits
// `timeout` seconds for the answer: the node answers a little earlier, so
// that a payment still under way is reported as such and not as a client
// time-out.
double lnpay_wait(const CommandArgs& args) {
  const json& value = args.get("timeout");
  // Same value as the option's default in the command table; keep the two in step. It stays in
  // force for null and for any other value that is neither number nor text.
  double timeout = 30;
  if (value.is_number()) {
    timeout = value.get<double>();
  } else if (value.is_string()) {
    try {
      std::size_t used = 0;
      timeout = std::stod(value.get<std::string>(), &used);
      // stod accepts a number followed by other text, so "30s" would read as 30. Comparing the
      // consumed length with the whole text turns that into -1, which is refused below.
      if (used != value.get_ref<const std::string&>().size()) timeout = -1;
    } catch (const std::exception&) {
      timeout = -1;
    }
  }
  // Written as a negation so that NaN is refused too: every comparison with NaN is false, and a
  // plain "timeout <= 0" would let it through.
  if (!(timeout > 0)) throw ValueError("timeout must be a positive number of seconds: " + to_literal(value));
  // The default of 30 gives 27 seconds, and 5 gives 3.5. Both formulas give 7 at a timeout of 10,
  // so the wait has no jump there, and for short timeouts the share keeps it positive where
  // subtracting 3 could not.
  return timeout > 10 ? timeout - 3 : timeout * 0.7;
}

// Checks first, then stores the invoice, then pays. The answer carries the payment hash, the
// success flag, the preimage or null, and one log entry of three fields for each attempt.
Awaitable cmd_lnpay(Commands& runner, CommandArgs& args) {
  auto node = node_of(args);
  const std::string invoice = text_arg(args, "invoice");
  const int attempts = attempts_arg(args);
  const double wait = lnpay_wait(args);
  // Checked before anything is stored: amount, expiry, network.
  const LnAddr decoded = node->_check_invoice(invoice);
  // Dropped result again: an offline daemon is refused here, before the invoice is added to the
  // wallet.
  network_of(runner);
  const std::string payment_hash = bh2u(decoded.paymenthash);
  args.wallet->save_invoice(LNInvoice::from_bech32(invoice));
  // Written out before the payment starts, so that the wallet file already knows the invoice if
  // the program ends while the payment is under way.
  args.wallet->save_db();
  using Outcome = std::pair<bool, std::vector<PaymentAttemptLog>>;
  // A payment that outlasts the wait goes on; the node reports it still in
  // flight (PaymentStillInFlight), never as failed.
  std::function<Outcome()> pay = [node, invoice, attempts, wait]() {
    return node->pay(invoice, std::nullopt, attempts, wait);
  };
  Outcome outcome = co_await run_blocking<Outcome>(std::move(pay));
  json log = json::array();
  for (const PaymentAttemptLog& attempt : outcome.second) {
    const auto [route, channel, message] = attempt.formatted_tuple();
    log.push_back(json::array({route, channel, message}));
  }
  json out = json::object();
  out["payment_hash"] = payment_hash;
  out["success"] = outcome.first;
  // The preimage is looked up only after success, and may still be absent, in which case the field
  // is null. A client should judge the outcome by "success", not by the preimage.
  const std::optional<Bytes> preimage = outcome.first ? node->get_preimage(decoded.paymenthash) : std::nullopt;
  out["preimage"] = preimage ? json(bh2u(*preimage)) : json(nullptr);
  out["log"] = std::move(log);
  co_return out;
}

Awaitable cmd_list_invoices(Commands&, CommandArgs& args) {
  json out = json::array();
  for (const auto& invoice : args.wallet->get_invoices()) out.push_back(args.wallet->export_invoice(*invoice));
  co_return out;
}

// ---------------------------------------------------------------------------
// Gossip and developer commands

Awaitable cmd_dumpgraph(Commands& runner, CommandArgs&) {
  // Null when the network carries no Lightning objects as well as when they hold no store; both
  // give the same error.
  auto db = channel_db(network_of(runner));
  if (!db) throw VantorelError("The gossip store is not available.");
  co_return db->to_dict();
}

// A confirmation target written as a map key: a decimal integer.
std::int64_t fee_target(const std::string& key) {
  std::int64_t target = 0;
  // from_chars takes no leading blank and no plus sign, so "25" is accepted while " 25", "+25" and
  // "2.5" are refused, as is a negative target.
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), target);
  if (ec != std::errc() || end != key.data() + key.size() || key.empty() || target < 0)
    throw ValueError("fee estimate targets must be integers: " + to_literal(key));
  return target;
}

// Replaces the configured estimates as a whole; they are not merged with the earlier ones. All
// entries are checked while the new list is built, so one bad key or rate throws before the
// configuration is touched.
Awaitable cmd_inject_fees(Commands& runner, CommandArgs& args) {
  // A text is read as setconfig reads values: JSON, else a literal.  Map
  // keys arrive as texts either way ("25"): they are the targets as
  // integers.
  json fees = args.get("fees");
  if (fees.is_string()) fees = setconfig_normalize_value("fees", fees);
  if (!fees.is_object()) throw ValueError("fees must be a map of confirmation targets to fee rates");
  FeeEstimates estimates;
  for (const auto& [key, value] : fees.items()) {
    // A rate must be a JSON integer: 1000 passes, while 1000.5 and the text "1000" do not.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0)
      throw ValueError("fee rates must be integers: " + to_literal(value));
    estimates.emplace_back(fee_target(key), value.get<std::int64_t>());
  }
  runner.config().set_fee_estimates(estimates);
  json all = json::object();
  // Read back from the configuration rather than from the input, so that listeners are told what
  // is now in force. JSON keys must be texts, hence to_string.
  for (const auto& [target, fee] : runner.config().fee_estimates()) all[std::to_string(target)] = fee;
  trigger_callback("fee", json_arg(all));
  co_return none;
}

// Flips an event on the node that lasts until the next call; nothing here writes it to the wallet
// file or the configuration.
Awaitable cmd_enable_htlc_settle(Commands&, CommandArgs& args) {
  auto node = node_of(args);
  if (bool_option(args, "b")) {
    node->enable_htlc_settle().set();
  } else {
    node->enable_htlc_settle().clear();
  }
  co_return none;
}

Awaitable cmd_clear_ln_blacklist(Commands& runner, CommandArgs&) {
  // Missing Lightning objects or a missing path finder count as nothing to clear and give the
  // normal answer. A missing network still throws.
  if (auto objects = lightning_objects(network_of(runner)); objects && objects->path_finder)
    objects->path_finder->clear_blacklist();
  co_return none;
}

Awaitable cmd_get_channel_ctx(Commands&, CommandArgs& args) {
  // The refusal comes before the wallet and the channel are looked up, so without the option the
  // command reveals nothing about either.
  if (!bool_option(args, "iknowwhatimdoing"))
    throw VantorelError(
        "WARNING: this command is potentially unsafe.\n"
        "To proceed, try again, with the --iknowwhatimdoing option.");
  auto node = node_of(args);
  co_return channel_of(*node, text_arg(args, "channel_point"))->force_close_tx().serialize();
}

// Asks the tower's store by funding outpoint and address. Both come from the wallet's own channel
// when it has one; otherwise the outpoint is taken from the argument and the address from the
// store itself.
Awaitable cmd_get_watchtower_ctn(Commands& runner, CommandArgs& args) {
  auto tower = local_watchtower(network_of(runner));
  if (!tower) throw VantorelError("the local watchtower is not running");
  const std::string point = text_arg(args, "channel_point");
  const Bytes channel_id = channel_id_of(point);
  // The cast is repeated here instead of calling node_of, because a missing node is no error yet:
  // the tower may hold the channel for another wallet.
  auto node = args.wallet ? std::dynamic_pointer_cast<LNWallet>(args.wallet->lnworker()) : nullptr;
  std::shared_ptr<Channel> chan = node ? node->get_channel_by_id(channel_id) : nullptr;
  std::string outpoint, address;
  if (chan) {
    outpoint = chan->funding_outpoint().to_str();
    address = chan->get_funding_address();
  } else {
    // A channel of another wallet that hands its sweeps to this tower.
    std::optional<std::string> held;
    try {
      // Parsing and printing again brings the text into the form the code uses for outpoints
      // elsewhere. If parsing fails the outpoint stays empty, the store is not asked, and the case
      // ends as an unknown channel.
      outpoint = TxOutpoint::from_str(point).to_str();
    } catch (const ValueError&) {
    }
    if (!outpoint.empty()) {
      auto f = tower->sweepstore().get_address(outpoint);
      // Awaiting first lets the coroutine suspend until the store has answered; get() then finds
      // the result ready and does not hold up the thread.
      co_await f.wait();
      held = f.get();
    }
    if (!held) {
      // Tells two failures apart: without a node the wallet could not have known the channel at
      // all, with one the channel is unknown to both wallet and tower.
      if (!node) throw VantorelError("Lightning is not available for this wallet.");
      throw LightningError("Channel not found");
    }
    address = *held;
  }
  auto f = tower->sweepstore().get_ctn(outpoint, address);
  co_await f.wait();
  co_return f.get();
}

#pragma GCC diagnostic pop

}  // namespace

void register_lightning_commands() {
  // The table is filled once even when several threads get here together. If the function throws,
  // call_once leaves the flag unset and a later call runs it again.
  static std::once_flag once;
  std::call_once(once, [] {
    // Must come before the registrations below, which add to the table it sets up.
    init_command_table();
    const std::vector<CommandOption> wallet_only = {{"wallet", none}};
    // Takes the list by value, so the caller's options are extended in a copy, with the wallet
    // option last: add_peer ends up with timeout, gossip, wallet.
    const auto with_wallet = [](std::vector<CommandOption> options) {
      options.push_back({"wallet", none});
      return options;
    };
    // The help texts of arguments that no other command shares.
    const std::pair<std::string, std::string> connection_string = {
        "connection_string",
        "The node: <node id>@<host>:<port> (port 9735 when left out; an IPv6 host in brackets), or the node id "
        "alone for a node whose address the gossip store knows"};
    const std::pair<std::string, std::string> channel_point = {
        "channel_point", "The channel's funding outpoint: <funding txid>:<output index>"};
    const std::pair<std::string, std::string> invoice = {"invoice", "A Lightning invoice (BOLT 11)"};
    // The fields of an entry run: name, flag letters, required arguments, options with defaults,
    // help text, handler, and help for single arguments. Names must match the strings the handlers
    // pass to text_arg, bool_option and args.get, since nothing here ties the two together at
    // compile time.
    const std::vector<CommandDeclaration> table = {
        {"add_peer", "wn", {"connection_string"}, with_wallet({{"timeout", 20}, {"gossip", false}}),
         std::string("Connect the wallet's Lightning node to a node, or the gossip node with --gossip. Returns "
                     "true once the connection is made."),
         cmd_add_peer,
         {connection_string, {"timeout", "Seconds the client waits for the connection"}}},
        {"list_peers", "wn", {}, with_wallet({{"gossip", false}}),
         std::string("List the peers of the wallet's Lightning node, or of the gossip node with --gossip: node id, "
                     "address, whether init was exchanged, their features and the channels with them."),
         cmd_list_peers},
        {"open_channel", "wpn", {"connection_string", "amount"},
         with_wallet({{"push_amount", 0}, {"password", none}}),
         std::string("Open a Lightning channel to a node, funded from the confirmed coins of the wallet. Returns "
                     "the channel point."),
         cmd_open_channel,
         {connection_string,
          {"amount", "Capacity of the channel (in LTC), paid from the wallet. Type '!' to put all available coins "
                     "in it."},
          {"push_amount", "Part of the capacity given to the peer at opening (in LTC)"}}},
        {"decode_invoice", "", {"invoice"}, {},
         std::string("Decode a Lightning invoice and show its fields. The signature, checksum and network are "
                     "checked."),
         cmd_decode_invoice, {invoice}},
        {"lnpay", "wn", {"invoice"}, with_wallet({{"attempts", 1}, {"timeout", 30}}),
         std::string("Pay a Lightning invoice. Returns the payment hash, whether it succeeded, the preimage and "
                     "a log of the attempts."),
         cmd_lnpay,
         {invoice, {"timeout", "Seconds the client waits for the outcome of the payment"}}},
        {"nodeid", "w", {}, wallet_only,
         std::string("Return the node id of the wallet's Lightning node, followed by '@' and the listening "
                     "address when lightning_listen is set."),
         cmd_nodeid},
        {"list_channels", "w", {}, wallet_only,
         std::string("List the Lightning channels of the wallet with their states, balances and reserves (in "
                     "base units)."),
         cmd_list_channels},
        {"dumpgraph", "wn", {}, wallet_only,
         std::string("Developer command: the whole channel graph of the gossip store, with its nodes and "
                     "policies."),
         cmd_dumpgraph},
        {"inject_fees", "n", {"fees"}, {},
         std::string("Developer command: replace the fee estimates with the given ones and announce the "
                     "change."),
         cmd_inject_fees,
         {{"fees", "A map of confirmation targets to fee rates in base units per 1000 bytes, such as "
                   "\"{2: 25000, 25: 1000}\""}}},
        {"enable_htlc_settle", "wn", {"b"}, wallet_only,
         std::string("Developer command: let the node settle incoming HTLCs, or hold them."), cmd_enable_htlc_settle,
         {{"b", "true: settle incoming HTLCs; false: hold them"}}},
        {"clear_ln_blacklist", "n", {}, {},
         std::string("Empty the path finder's blacklist of channels, so that every channel is tried again."),
         cmd_clear_ln_blacklist},
        {"list_invoices", "w", {}, wallet_only,
         std::string("List the invoices of the wallet, Lightning and on-chain, in their exported form."),
         cmd_list_invoices},
        {"close_channel", "wn", {"channel_point"}, with_wallet({{"force", false}}),
         std::string("Close a Lightning channel: cooperatively with the peer, or unilaterally with --force. "
                     "Returns the id of the closing transaction."),
         cmd_close_channel,
         {channel_point,
          {"force", "Close unilaterally: broadcast our latest commitment transaction without the peer; our "
                    "funds come back only after the channel's delay"}}},
        // A backup holds the node key and the channel seed: the wallet's
        // password is asked for when it has one.
        {"export_channel_backup", "wp", {"channel_point"}, with_wallet({{"password", none}}),
         std::string("Export the encrypted backup of a channel; a backup is as secret as the seed, since it "
                     "holds the node key and the channel seed."),
         cmd_export_channel_backup, {channel_point}},
        {"import_channel_backup", "w", {"encrypted"}, wallet_only,
         std::string("Import an encrypted channel backup into the wallet. With it the peer can be asked to close "
                     "the channel by force."),
         cmd_import_channel_backup,
         {{"encrypted", "An encrypted channel backup, as export_channel_backup writes it"}}},
        {"get_channel_ctx", "wn", {"channel_point"}, with_wallet({{"iknowwhatimdoing", false}}),
         std::string("Developer command: the channel's current local commitment transaction, the one a force "
                     "close would broadcast."),
         cmd_get_channel_ctx, {channel_point}},
        {"get_watchtower_ctn", "wn", {"channel_point"}, wallet_only,
         std::string("The local watchtower's highest stored commitment number for a channel."),
         cmd_get_watchtower_ctn, {channel_point}},
    };
    for (const CommandDeclaration& command : table) register_command(command);
  });
  // Stands outside the once block and is thus reached on each call, after the Lightning commands
  // have been added.
  register_swap_commands();
}

}  // namespace vantorel::ln
