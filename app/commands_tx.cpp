// The commands that build, sign, inspect and broadcast transactions: raw
// transactions from a JSON description, decoding, signing with the wallet
// or with one private key, broadcasting, sweeping keys, payments from the
// wallet, and the wallet's own transaction records.
//
// Building and signing may wait on the network (a previous transaction the
// wallet does not hold) and alias lookups wait on DNS: that work runs on
// the blocking pool, never on the event loop.  The wallet file is saved
// back on the loop's own thread, since pool threads may not write it.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/decimal.h"
#include "core/ecc.h"
#include "core/literal.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "core/util.h"
#include "network/network.h"
#include "wallet/contacts.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel {

namespace {

using Awaitable = boost::asio::awaitable<json>;

// Seconds a server may take to send a transaction the wallet does not hold.
constexpr double GETTRANSACTION_TIMEOUT = 10.0;

// ---------------------------------------------------------------------------
// Argument helpers

std::optional<bool> opt_bool(const CommandArgs& args, const std::string& name) {
  // Three states come out of this: a null argument stays unset, while true and false pass through
  // bool_option. The false handed to bool_option as its default is not reached for null, since
  // null has already returned.
  if (args.get(name).is_null()) return std::nullopt;
  return bool_option(args, name, false);
}

// An integer given as a JSON integer or as decimal text.
std::optional<std::int64_t> opt_int64(const json& v, const std::string& name) {
  // Null is the one input that yields nullopt; anything else gives a number or throws. Callers
  // that have ruled out null may therefore dereference the result directly.
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    const std::string text = strip(v.get<std::string>());
    try {
      std::size_t used = 0;
      const long long n = std::stoll(text, &used);
      // stoll stops quietly at the first character it cannot use, so the count of consumed
      // characters must equal the whole length. "12abc" uses 2 of 5 characters and falls through
      // to the TypeError, while " 42 " is stripped first and gives 42. Text that is no number or
      // exceeds the range makes stoll throw, and the empty catch leads to that same TypeError.
      if (used == text.size() && !text.empty()) return n;
    } catch (const std::exception&) {
    }
  }
  throw TypeError(fmt::format("{} must be an integer instead of {}", name, to_literal(v)));
}

// An amount of base units: a JSON integer or integer text, never below 0.
std::int64_t base_units(const json& v, const std::string& name) {
  auto n = opt_int64(v, name);
  // Unlike opt_int64, an amount has no unset state: null is an error here. Zero is accepted.
  if (!n) throw TypeError(fmt::format("{} must be an integer instead of None", name));
  if (*n < 0) throw ValueError(fmt::format("{} must not be negative: {}", name, *n));
  return *n;
}

// `fee` in coins (decimal text or number) as base units; never negative.
std::optional<std::int64_t> fee_arg(const CommandArgs& args) {
  // The conversion from coins happens in satoshis(), which can also answer with the text "!" as
  // output_value shows. That has no meaning for a fee, so everything but null and an integer is
  // refused.
  const json sats = satoshis(args.get("fee"));
  if (sats.is_null()) return std::nullopt;
  if (!sats.is_number_integer()) throw ValueError("Invalid fee: " + to_literal(args.get("fee")));
  const auto fee = sats.get<std::int64_t>();
  if (fee < 0) throw ValueError("Invalid fee: " + to_literal(args.get("fee")));
  return fee;
}

// `feerate` in base units per byte, kept as the exact decimal it was
// written as.
std::optional<Decimal> feerate_arg(const CommandArgs& args) {
  // The order of the branches matters. Text and exact decimals are read without passing through
  // binary floating point, and is_number_unsigned comes before is_number_integer because the JSON
  // library reports unsigned numbers as integers too. Taking them as uint64 keeps values above the
  // signed 64-bit maximum intact.
  const json& v = args.get("feerate");
  if (v.is_null()) return std::nullopt;
  Decimal rate;
  try {
    if (v.is_string()) {
      rate = Decimal::from_string(v.get_ref<const std::string&>());
    } else if (is_json_decimal(v)) {
      rate = json_to_decimal(v);
    } else if (v.is_number_unsigned()) {
      rate = Decimal::from_int(Decimal::Int(v.get<std::uint64_t>()));
    } else if (v.is_number_integer()) {
      rate = Decimal(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      // A binary number reached us after all: read back the shortest text
      // that names it, which is what was written.
      rate = Decimal::from_string(float_repr(v.get<double>()));
    } else {
      throw TypeError("not a number");
    }
  } catch (const std::exception&) {
    // Parse failures of all the branches end up as one ValueError that quotes the argument as it
    // was given, in place of the parser's own message.
    throw ValueError("Invalid fee rate: " + to_literal(v));
  }
  // Decimal text can name infinities and NaN, which are refused here. A negative zero carries a
  // sign but is still zero, so "-0" passes while "-0.5" does not.
  if (!rate.is_finite() || (rate.is_signed() && !rate.is_zero())) {
    throw ValueError("Invalid fee rate: " + to_literal(v));
  }
  return rate;
}

// The range is checked on the 64-bit value before narrowing: 4294967295 is accepted, while
// 4294967296 throws instead of wrapping round to 0.
std::optional<std::uint32_t> locktime_arg(const CommandArgs& args) {
  auto n = opt_int64(args.get("locktime"), "locktime");
  if (!n) return std::nullopt;
  if (*n < 0 || *n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    throw ValueError(fmt::format("locktime out of range: {}", *n));
  }
  return static_cast<std::uint32_t>(*n);
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and empty text gives one empty piece, not an
// empty list. Callers that want "nothing given" for empty text must test for it first, as
// payment_order does.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(sep, start);
    out.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// Runs of blanks count as one separator and leading or trailing ones vanish, so no piece is ever
// empty: " k1 \n k2 " gives "k1" and "k2". Text of blanks alone gives an empty list.
std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const char* blanks = " \t\r\n\f\v";
  while (i < text.size()) {
    const std::size_t b = text.find_first_not_of(blanks, i);
    if (b == std::string::npos) break;
    std::size_t e = text.find_first_of(blanks, b);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(b, e - b));
    i = e;
  }
  return out;
}

// The hex of a transaction given in any accepted text form.
std::string raw_tx_arg(const CommandArgs& args) { return convert_raw_tx_to_hex(text_arg(args, "tx")); }

// Turns a missing network into a readable error before the reference is formed. Commands that can
// do without the network call this only at the point where they need it.
Network& network_of(Commands& runner) {
  if (runner.network() == nullptr) throw VantorelError("this command needs the network");
  return *runner.network();
}

// A txid argument: 64 hex characters, else "'<value>' is not a txid".
std::string txid_arg(const CommandArgs& args) {
  const json& v = args.get("txid");
  if (!is_hash256_str(v)) throw VantorelError(to_literal(v) + " is not a txid");
  return v.get<std::string>();
}

// An amount of a payment output in base units, or "!".
TxOutputValue output_value(const json& amount) {
  const json sats = satoshis(amount);
  // The "!" marker must be tested before the integer check, which would otherwise reject it as
  // text. It becomes a spend-max value with no number attached.
  if (sats.is_string() && sats.get_ref<const std::string&>() == "!") return TxOutputValue::spend_max();
  if (!sats.is_number_integer()) throw ValueError("Invalid amount: " + to_literal(amount));
  const auto value = sats.get<std::int64_t>();
  if (value < 0) throw ValueError("Invalid amount: " + to_literal(amount));
  return TxOutputValue(value);
}

// ---------------------------------------------------------------------------
// Payments

// Turns contact names and aliases into addresses.  Blocking (DNS).
struct AliasResolver {
  // Shared ownership, so the wallet stays alive while a lookup is running on a pool thread.
  std::shared_ptr<Abstract_Wallet> wallet;
  // When set, an alias whose lookup reports it as not validated is accepted instead of raising an
  // error.
  bool nocheck = false;

  // Tries the contact book's names first, then hands x to contacts.resolve. An x that is itself an
  // address or a key of the book skips the name search. The result is the address text, or an
  // exception when the name is ambiguous or the alias fails its check.
  std::string operator()(const std::string& x) const {
    Contacts& contacts = wallet->contacts();
    // The book keeps an address contact under its address, with the name
    // as its value: a name is found by that value.  A name shared by two
    // addresses names neither: paying the wrong one cannot be undone.
    if (!is_address(x) && !contacts.contains(x)) {
      std::optional<std::string> found;
      for (const auto& [key, entry] : contacts.items()) {
        // An entry counts only if it is an address contact, its name equals x exactly and its key
        // is really an address. The search goes on after the first hit, since a second address
        // under the same name has to be noticed: "bob" stored under two addresses throws instead
        // of picking the first.
        if (entry.type != "address" || entry.value != x || !is_address(key)) continue;
        if (found && *found != key) {
          LiteralWriteOptions as_tuple;
          as_tuple.arrays_as_tuples = true;
          throw VantorelError(to_literal(json::array({"Ambiguous contact name", x}), as_tuple));
        }
        found = key;
      }
      if (found) return *found;
    }
    const json out = contacts.resolve(x);
    // The refusal needs an explicit "validated": false in an openalias result. Contacts of other
    // types carry on to the address below.
    if (out.value("type", "") == "openalias" && !nocheck && out.contains("validated") &&
        out["validated"] == json(false)) {
      LiteralWriteOptions as_tuple;
      as_tuple.arrays_as_tuples = true;
      throw VantorelError(to_literal(json::array({"cannot verify alias", x}), as_tuple));
    }
    // at() throws when the result has no "address", so a failed lookup cannot yield an empty
    // destination.
    return out.at("address").get<std::string>();
  }
};

// What payto and paytomany ask of the wallet, as read from the arguments.
struct PaymentOrder {
  // (address or name, amount): names are resolved unless `resolve_outputs`
  // is off (payto pays to its destination exactly as given).
  std::vector<std::pair<std::string, TxOutputValue>> outputs;
  // Concerns the outputs alone. Change and source addresses go through the resolver in
  // build_payment whatever this says.
  bool resolve_outputs = false;
  // An absolute fee in base units, while feerate is per byte. Either may be unset, and both are
  // passed on to the wallet as they are, with no choice made between them here.
  std::optional<std::int64_t> fee;
  std::optional<Decimal> feerate;
  std::optional<std::vector<std::string>> from_addr;
  std::optional<std::vector<std::string>> from_coins;
  std::optional<std::string> change_addr;
  bool nocheck = false;
  bool unsigned_ = false;
  // Unset is distinct from false, so the wallet's create_transaction can tell "not specified" from
  // "off".
  std::optional<bool> rbf;
  std::optional<std::string> password;
  std::optional<std::uint32_t> locktime;
};

// Reads and checks the options that payto and paytomany share; the outputs are added by the
// caller. Nothing here resolves a name, so malformed numbers and outpoints are reported on the
// event loop before any blocking work starts.
PaymentOrder payment_order(const CommandArgs& args) {
  PaymentOrder order;
  order.nocheck = bool_option(args, "nocheck", false);
  order.fee = fee_arg(args);
  order.feerate = feerate_arg(args);
  // An empty string means no restriction, the same as null. Without the test, split would return
  // one empty address.
  if (auto from = opt_text(args, "from_addr"); from && !from->empty()) order.from_addr = split(*from, ',');
  if (auto coins = opt_text(args, "from_coins"); coins && !coins->empty()) {
    std::vector<std::string> outpoints;
    // The wallet knows its coins by the canonical text (lower-case txid).
    for (const auto& c : split(*coins, ',')) outpoints.push_back(TxOutpoint::from_str(strip(c)).to_str());
    order.from_coins = std::move(outpoints);
  }
  order.change_addr = opt_text(args, "change_addr");
  order.unsigned_ = bool_option(args, "unsigned", false);
  order.rbf = opt_bool(args, "rbf");
  order.password = args.password;
  order.locktime = locktime_arg(args);
  return order;
}

// Resolves the names and builds the transaction (signed unless asked not
// to).  Runs on the blocking pool.
std::shared_ptr<PartialTransaction> build_payment(const std::shared_ptr<Abstract_Wallet>& wallet,
                                                  const PaymentOrder& order) {
  // Everything that may wait happens from here on: each resolve can do a DNS lookup, and
  // create_transaction may fetch previous transactions. An exception at any step abandons the
  // payment before the wallet has built anything.
  const AliasResolver resolve{wallet, order.nocheck};
  std::optional<std::string> change_addr;
  if (order.change_addr) change_addr = resolve(*order.change_addr);
  // Left in its default state when from_addr was not given, so the wallet receives no list of
  // source addresses rather than an empty one.
  AddressDomain domain_addr;
  if (order.from_addr) {
    std::vector<std::string> addrs;
    for (const auto& a : *order.from_addr) addrs.push_back(resolve(a));
    domain_addr = std::move(addrs);
  }
  TxOutputs outputs;
  for (const auto& [address, value] : order.outputs) {
    // The amount marker "!" travels with its output unchanged; turning it into a number is left to
    // create_transaction.
    const std::string to = order.resolve_outputs ? resolve(address) : address;
    outputs.push_back(PartialTxOutput::from_address_and_value(to, value));
  }
  return std::make_shared<PartialTransaction>(wallet->create_transaction(
      outputs, order.fee, order.feerate, change_addr, domain_addr, order.from_coins, order.unsigned_, order.rbf,
      order.password, order.locktime));
}

// Shared tail of payto and paytomany: build on the blocking pool, then, back on the event loop,
// optionally record the result in the wallet. It returns the serialized transaction and broadcasts
// nothing.
Awaitable pay(CommandArgs& args, PaymentOrder order) {
  std::shared_ptr<Abstract_Wallet> wallet = args.wallet;
  // The closure owns its own wallet pointer and the whole order, so the pool thread never reaches
  // into args, which belongs to the coroutine's caller.
  std::function<std::shared_ptr<PartialTransaction>()> work = [wallet, order = std::move(order)] {
    return build_payment(wallet, order);
  };
  std::shared_ptr<PartialTransaction> tx = co_await run_blocking(std::move(work));
  const std::string result = tx->serialize();
  if (bool_option(args, "addtransaction", false)) {
    // The history is updated and saved only after co_await has returned. This must stay outside
    // the closure above, because pool threads may not write the wallet file. A refusal throws, so
    // the caller does not receive the transaction text in that case.
    if (!wallet->add_transaction(*tx)) {
      throw VantorelError("The transaction could not be added to the wallet history.");
    }
    wallet->save_db();
  }
  co_return result;
}

Awaitable cmd_payto(Commands&, CommandArgs& args) {
  PaymentOrder order = payment_order(args);
  // The destination must be an address: it is not resolved.
  order.outputs.emplace_back(text_arg(args, "destination"), output_value(args.get("amount")));
  co_return co_await pay(args, std::move(order));
}

Awaitable cmd_paytomany(Commands&, CommandArgs& args) {
  PaymentOrder order = payment_order(args);
  auto list = as_list(args.get("outputs"));
  if (!list) throw TypeError("outputs must be a list of [address, amount] pairs instead of " +
                             to_literal(args.get("outputs")));
  for (const auto& item : *list) {
    // The shape is checked before item[0] and item[1] are read. The amount is not checked for type
    // here, since output_value accepts numbers, decimal text and "!".
    if (!item.is_array() || item.size() != 2 || !item[0].is_string()) {
      throw TypeError("outputs must be a list of [address, amount] pairs, not " + to_literal(item));
    }
    order.outputs.emplace_back(item[0].get<std::string>(), output_value(item[1]));
  }
  // This flag is what separates the command from payto: each destination may be a contact name or
  // alias and is looked up in build_payment.
  order.resolve_outputs = true;
  co_return co_await pay(args, std::move(order));
}

// ---------------------------------------------------------------------------
// Raw transactions

// One input of a serialize description, with the key that signs it.
std::shared_ptr<PartialTxInput> input_from_json(const json& d, KeyPairs& keypairs) {
  if (!d.is_object()) throw TypeError("an input must be a map, not " + to_literal(d));
  // A member set to null counts as absent. The contains test has to come first, because operator[]
  // on a const JSON object requires the key to exist.
  auto present = [&](const char* key) { return d.contains(key) && !d[key].is_null(); };
  TxOutpoint prevout;
  // Two spellings name the coin being spent. The hash and index pair wins when both members are
  // present; otherwise "output" is read as one outpoint text, and an empty text there counts as
  // missing.
  if (present("prevout_hash") && present("prevout_n")) {
    if (!is_hash256_str(d["prevout_hash"])) {
      throw ValueError("prevout_hash must be a txid, not " + to_literal(d["prevout_hash"]));
    }
    const auto n = opt_int64(d["prevout_n"], "prevout_n");
    if (!n || *n < 0 || *n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      throw ValueError("prevout_n out of range: " + to_literal(d["prevout_n"]));
    }
    prevout = TxOutpoint(bfh(d["prevout_hash"].get<std::string>()), static_cast<std::uint32_t>(*n));
  } else if (present("output") && json_truth(d["output"])) {
    if (!d["output"].is_string()) throw ValueError("output must be an outpoint text, not " + to_literal(d["output"]));
    prevout = TxOutpoint::from_str(d["output"].get<std::string>());
  } else {
    throw VantorelError("missing prevout for txin");
  }
  auto txin = std::make_shared<PartialTxInput>(prevout);
  // The amount is taken on the caller's word; it is not compared with the previous transaction
  // here.
  if (present("value")) txin->trusted_value_sats = base_units(d["value"], "value");
  if (present("nsequence")) {
    const auto n = opt_int64(d["nsequence"], "nsequence");
    // Dereferencing without a test is sound: opt_int64 returns nullopt only for null, and
    // present() has excluded that.
    if (*n < 0 || *n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      throw ValueError("nsequence out of range: " + to_literal(d["nsequence"]));
    }
    txin->nsequence = static_cast<std::uint32_t>(*n);
  }
  if (present("privkey") && json_truth(d["privkey"])) {
    if (!d["privkey"].is_string()) throw TypeError("privkey must be a string");
    DeserializedPrivkey key = deserialize_privkey(d["privkey"].get<std::string>());
    // The compressed flag comes from the private key's own encoding and must be honoured: the two
    // forms of a public key hash to different addresses, so the wrong one would not match the
    // coin.
    const std::string pubkey = ECPrivkey(key.secret_bytes).get_public_key_hex(key.compressed);
    // A segwit signature commits to the amount spent: without it the
    // input could not be signed at all.
    if (is_segwit_script_type(key.txin_type) && !txin->trusted_value_sats) {
      throw VantorelError(fmt::format("missing value for txin {}: a {} input cannot be signed without the amount "
                                      "it spends",
                                      prevout.to_str(), key.txin_type));
    }
    // Keys are collected in the caller's map under the public key hex, and tx.sign later looks
    // there for the inputs' pubkeys. Two inputs with the same key share one entry.
    keypairs[pubkey] = {key.secret_bytes, key.compressed};
    txin->script_type = key.txin_type;
    txin->pubkeys = {bfh(pubkey)};
    txin->num_sig = 1;
    // The coin's output script holds only the hash of the nested witness program, so the spending
    // input must supply that program as its redeem script.
    if (key.txin_type == "p2wpkh-p2sh") txin->redeem_script = bfh(p2wpkh_nested_script(pubkey));
  }
  return txin;
}

// Amounts here are plain base units. Unlike the payment commands, "!" is refused, because a
// description has no wallet from which "everything" could be worked out.
std::shared_ptr<PartialTxOutput> output_from_json(const json& d) {
  if (!d.is_object()) throw TypeError("an output must be a map, not " + to_literal(d));
  if (!d.contains("address") || !d["address"].is_string()) {
    throw ValueError("an output needs an address: " + to_literal(d));
  }
  if (!d.contains("value")) throw ValueError("an output needs a value: " + to_literal(d));
  return PartialTxOutput::from_address_and_value(d["address"].get<std::string>(),
                                                 TxOutputValue(base_units(d["value"], "value")));
}

// Works without wallet or network: the description supplies the coins, amounts and keys. A missing
// or null "lockTime" means 0.
Awaitable cmd_serialize(Commands&, CommandArgs& args) {
  auto description = as_map(args.get("jsontx"));
  if (!description) throw TypeError("jsontx must be a map instead of " + to_literal(args.get("jsontx")));
  const json& d = *description;
  std::uint32_t locktime = 0;
  if (d.contains("lockTime") && !d["lockTime"].is_null()) {
    const auto n = opt_int64(d["lockTime"], "lockTime");
    if (*n < 0 || *n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      throw ValueError("lockTime out of range: " + to_literal(d["lockTime"]));
    }
    locktime = static_cast<std::uint32_t>(*n);
  }
  if (!d.contains("inputs") || !d["inputs"].is_array()) throw TypeError("jsontx needs a list of inputs");
  if (!d.contains("outputs") || !d["outputs"].is_array()) throw TypeError("jsontx needs a list of outputs");
  KeyPairs keypairs;
  std::vector<std::shared_ptr<PartialTxInput>> inputs;
  // All inputs are read before signing, both to complete the key map and because signatures
  // commonly commit to the transaction's full set of inputs and outputs.
  for (const auto& item : d["inputs"]) inputs.push_back(input_from_json(item, keypairs));
  std::vector<std::shared_ptr<PartialTxOutput>> outputs;
  for (const auto& item : d["outputs"]) outputs.push_back(output_from_json(item));
  PartialTransaction tx = PartialTransaction::from_io(std::move(inputs), std::move(outputs), locktime);
  tx.sign(keypairs);
  co_return tx.serialize();
}

Awaitable cmd_deserialize(Commands&, CommandArgs& args) { co_return tx_from_any(text_arg(args, "tx"))->to_json(); }

// Signs every input of `tx` that spends a coin of this one key.  An input
// the transaction does not tie to a key yet is tied to it when the coin it
// spends pays the key's address.
void sign_with_privkey(Transaction& any_tx, const std::string& privkey) {
  auto* tx = dynamic_cast<PartialTransaction*>(&any_tx);
  // A complete raw transaction has nothing left to sign.
  if (tx == nullptr) return;
  const DeserializedPrivkey key = deserialize_privkey(strip(privkey));
  const Bytes pubkey = ECPrivkey(key.secret_bytes).get_public_key_bytes(key.compressed);
  const std::string pubkey_hex = bh2u(pubkey);
  std::optional<std::string> key_address;
  // Only these single-key script types have an address that follows from one public key. For any
  // other type key_address stays unset, the loop below ties no input, and just the inputs that
  // already list the key can be signed.
  if (key.txin_type == "p2pkh" || key.txin_type == "p2wpkh" || key.txin_type == "p2wpkh-p2sh") {
    key_address = pubkey_to_address(key.txin_type, pubkey_hex);
  }
  bool changed = false;
  for (PartialTxInput& txin : tx->inputs()) {
    // Inputs that are finished or already know their public keys are left alone, so existing
    // signing data, such as that of a multisig input, is not overwritten.
    if (txin.is_complete() || !txin.pubkeys.empty() || !key_address) continue;
    if (txin.address() != key_address) continue;
    txin.script_type = key.txin_type;
    txin.pubkeys = {pubkey};
    txin.num_sig = 1;
    if (key.txin_type == "p2wpkh-p2sh" && !txin.redeem_script) txin.redeem_script = bfh(p2wpkh_nested_script(pubkey_hex));
    changed = true;
  }
  // The loop edited inputs directly, behind the transaction's back, so a cached serialization
  // would still describe the old inputs.
  if (changed) tx->invalidate_ser_cache();
  // Runs even if no input was changed, since inputs that arrived with this public key already
  // listed need only the signature.
  tx->sign({{pubkey_hex, {key.secret_bytes, key.compressed}}});
}

Awaitable cmd_signtransaction(Commands&, CommandArgs& args) {
  std::shared_ptr<Transaction> tx = tx_from_any(text_arg(args, "tx"));
  // This branch returns before the wallet is looked at, so signing with a given key works with no
  // wallet loaded. An empty privkey counts as not given and falls through to the wallet.
  if (auto privkey = opt_text(args, "privkey"); privkey && !privkey->empty()) {
    sign_with_privkey(*tx, *privkey);
    co_return tx->serialize();
  }
  std::shared_ptr<Abstract_Wallet> wallet = args.wallet;
  if (!wallet) throw VantorelError("wallet not loaded");
  const std::optional<std::string> password = args.password;
  // The transaction is shared with the closure and signed in place. Serializing inside the closure
  // as well means the loop receives only finished text.
  std::function<std::string()> work = [wallet, tx, password] {
    wallet->sign_transaction(*tx, password);
    return tx->serialize();
  };
  co_return co_await run_blocking(std::move(work));
}

Awaitable cmd_broadcast(Commands& runner, CommandArgs& args) {
  // Checked first, so a missing network is reported before the transaction text is even parsed.
  Network& network = network_of(runner);
  Transaction tx(raw_tx_arg(args));
  tx.deserialize();
  co_await network.broadcast_transaction(tx);
  const auto txid = tx.txid();
  co_return txid ? json(*txid) : json(nullptr);
}

Awaitable cmd_sweep(Commands& runner, CommandArgs& args) {
  Network& network = network_of(runner);
  const std::vector<std::string> privkeys = split_blanks(text_arg(args, "privkey"));
  const std::string destination = text_arg(args, "destination");
  const std::optional<std::int64_t> fee = fee_arg(args);
  // Null falls back to 100, the same default the command table declares. The upper bound guards
  // the narrowing to int in the call below.
  const auto imax = opt_int64(args.get("imax"), "imax").value_or(100);
  if (imax < 0 || imax > std::numeric_limits<int>::max()) throw ValueError(fmt::format("imax out of range: {}", imax));
  // The network outlives every command it serves.
  std::shared_ptr<WalletNetwork> wallet_network(&network, [](WalletNetwork*) {});
  PartialTransaction tx = co_await sweep(privkeys, wallet_network, runner.config(), destination, fee,
                                         static_cast<int>(imax));
  co_return tx.serialize();
}

// ---------------------------------------------------------------------------
// The wallet's transactions

Awaitable cmd_addtransaction(Commands&, CommandArgs& args) {
  Transaction tx(raw_tx_arg(args));
  tx.deserialize();
  // A refusal is reported as the value false rather than as an error, and the wallet file is not
  // written in that case.
  if (!args.wallet->add_transaction(tx)) co_return false;
  args.wallet->save_db();
  const auto txid = tx.txid();
  co_return txid ? json(*txid) : json(nullptr);
}

Awaitable cmd_gettransaction(Commands& runner, CommandArgs& args) {
  const std::string txid = text_arg(args, "txid");
  std::shared_ptr<Transaction> tx;
  // The wallet's copy is preferred, and the network is asked for only on a miss, so a transaction
  // the wallet holds can be returned without a connection.
  if (args.wallet) tx = args.wallet->db()->get_transaction(txid);
  if (!tx) {
    const std::string raw = co_await network_of(runner).get_transaction(txid, GETTRANSACTION_TIMEOUT);
    if (raw.empty()) throw VantorelError("Unknown transaction");
    tx = std::make_shared<Transaction>(raw);
  }
  // A server could answer with some other transaction; comparing the txid computed from the
  // content with the requested one catches that. An unset txid compares unequal and is refused
  // too.
  if (tx->txid() != txid) throw VantorelError("Mismatching txid");
  co_return tx->serialize();
}

Awaitable cmd_removelocaltx(Commands&, CommandArgs& args) {
  Abstract_Wallet& wallet = *args.wallet;
  const std::string txid = txid_arg(args);
  const int height = wallet.get_tx_height(txid).height;
  // Anything with a height other than the local marker is refused before a single removal, so the
  // wallet is untouched when this throws.
  if (height != TX_HEIGHT_LOCAL) {
    throw VantorelError(fmt::format("Only local transactions can be removed. This tx has height: {} != {}", height,
                                    TX_HEIGHT_LOCAL));
  }
  // A txid the wallet never had would otherwise "succeed" without removing
  // anything.
  if (!wallet.db()->get_transaction(txid)) throw VantorelError("Transaction not in wallet.");
  // Transactions that spend this one's outputs cannot stand without it, so they go as well. The
  // full set is gathered before the first removal, while the links between them are still in the
  // wallet, and the file is saved once at the end.
  std::set<std::string> to_delete = wallet.get_depending_transactions(txid);
  to_delete.insert(txid);
  for (const auto& tx_hash : to_delete) wallet.remove_transaction(tx_hash);
  wallet.save_db();
  co_return nullptr;
}

Awaitable cmd_get_tx_status(Commands&, CommandArgs& args) {
  Abstract_Wallet& wallet = *args.wallet;
  const std::string txid = txid_arg(args);
  if (!wallet.db()->get_transaction(txid)) throw VantorelError("Transaction not in wallet.");
  const TxMinedInfo info = wallet.get_tx_height(txid);
  // An unknown count comes back as null, which stays distinct from 0 confirmations.
  co_return json{{"confirmations", info.conf ? json(*info.conf) : json(nullptr)}};
}

}  // namespace

void register_transaction_commands() {
  const json none = nullptr;
  // Shared by payto and paytomany. A null default reaches the handlers as "not given", which
  // matters for rbf, while the options declared false are plain switches.
  const std::vector<CommandOption> payment_options = {
      {"fee", none},          {"feerate", none},  {"from_addr", none}, {"from_coins", none},
      {"change_addr", none},  {"nocheck", false}, {"unsigned", false}, {"rbf", none},
      {"password", none},     {"locktime", none}, {"addtransaction", false}, {"wallet", none},
  };
  // The handlers fetch arguments by the names written in this table, so renaming one means
  // changing both sides.
  const std::vector<CommandDecl> table = {
      {"serialize", "", {"jsontx"}, {},
       "Create a signed raw transaction from a JSON description. The description has \"inputs\" (each with "
       "\"prevout_hash\" and \"prevout_n\" or \"output\", \"value\" in base units, and optionally \"privkey\" and "
       "\"nsequence\"), \"outputs\" (each with \"address\" and \"value\" in base units) and optionally "
       "\"lockTime\".",
       cmd_serialize,
       {{"jsontx", "The transaction in JSON: \"inputs\", \"outputs\" and optionally \"lockTime\""}}},
      {"deserialize", "", {"tx"}, {},
       "Deserialize a transaction. Takes a raw transaction or a partially signed one, and returns it as JSON.",
       cmd_deserialize},
      {"signtransaction", "wp", {"tx"}, {{"privkey", none}, {"password", none}, {"wallet", none}},
       "Sign a transaction. With a private key, only the inputs of that key are signed and no wallet is used.",
       cmd_signtransaction},
      {"broadcast", "n", {"tx"}, {}, "Broadcast a transaction to the network. Returns its txid.", cmd_broadcast},
      {"sweep", "n", {"privkey", "destination"}, {{"fee", none}, {"nocheck", false}, {"imax", 100}},
       "Sweep private keys. Returns a transaction that spends every coin of the keys (separated by blanks) to the "
       "destination. The transaction is not broadcast.",
       cmd_sweep},
      {"payto", "wp", {"destination", "amount"}, payment_options,
       "Create a transaction paying one address. The transaction is not broadcast; the amount '!' sends "
       "everything available.",
       cmd_payto},
      {"paytomany", "wp", {"outputs"}, payment_options,
       "Create a multi-output transaction. Outputs are a JSON list of [address, amount] pairs; addresses may be "
       "contacts or aliases.",
       cmd_paytomany},
      {"addtransaction", "w", {"tx"}, {{"wallet", none}},
       "Add a transaction to the wallet history. Returns its txid, or false when the wallet refuses it.",
       cmd_addtransaction},
      {"gettransaction", "n", {"txid"}, {{"wallet", none}},
       "Retrieve a transaction. The wallet's copy is used when it has one, else the server's.", cmd_gettransaction},
      {"removelocaltx", "w", {"txid"}, {{"wallet", none}},
       "Remove a local transaction from the wallet, and its dependent transactions. Only transactions that were "
       "never broadcast can be removed.",
       cmd_removelocaltx},
      {"get_tx_status", "wn", {"txid"}, {{"wallet", none}},
       "Return the status of a wallet transaction. For now only its number of confirmations.", cmd_get_tx_status},
  };
  register_commands(table);
}

}  // namespace vantorel
