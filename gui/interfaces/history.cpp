/*
 * Reads a wallet's history and related facts through the daemon's wallet and fiat-rate job, and
 * hands them back as plain structs or copies. Each call resolves the view to the real wallet and,
 * where fiat matters, the node to its job; a missing job means no fiat values. Most reads answer
 * with an empty result when the view has no daemon wallet, while calls through require_wallet
 * throw. History arrives from the wallet as JSON, and the small typed readers turn its fields into
 * entries and summaries, treating an absent or mistyped field as none or a default.
 */
#include "gui/interfaces/history.h"

#include <stdexcept>

#include "app/daemon.h"
#include "core/bitcoin.h"
#include "core/format.h"
#include "core/psbt.h"
#include "gui/interfaces/seam_detail.h"
#include "lightning/lnwallet.h"
#include "lightning/lnwatcher.h"
#include "network/exchange_rate.h"
#include "wallet/invoices.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel::interfaces {
namespace {

using detail::daemon_wallet;

// `what` names the calling function in the error text. The returned pointer keeps the wallet alive
// for the duration of the caller's statement or scope.
std::shared_ptr<Abstract_Wallet> require_wallet(const Wallet& wallet, const char* what) {
  auto w = daemon_wallet(wallet);
  if (!w) throw std::logic_error(std::string(what) + ": not a wallet view of the daemon");
  return w;
}

// The daemon's fiat-rate job; none for another node.
std::shared_ptr<FxThread> fx_of(Node* node) {
  // A null node and a node that is not the daemon's both come out as null, so callers have a
  // single case to test.
  if (node == nullptr) return nullptr;
  try {
    return detail::daemon_of(*node).fx();
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

// ---- reading the wallet's history items

std::optional<std::string> text_of(const json& item, const char* key) {
  // An empty string still counts as a value here; callers that want it treated as absent must
  // check for it themselves.
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts signed and unsigned JSON integers; a floating-point number or a number in quotes gives
// none.
std::optional<std::int64_t> int_of(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<bool> bool_of(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// An amount the wallet wrote in coins (its amount text, with the decimal
// separator of the locale) back in base units.
std::optional<std::int64_t> sat_of_text(const std::string& text) {
  // With a comma as separator, "0,5" is rewritten to "0.5" before parsing and comes out as half of
  // COIN. Decimal::parse is thus given a point whatever the locale.
  const std::string separator = locale_decimal_point();
  std::string plain;
  // For a point locale nothing needs replacing, so the search is skipped and npos selects the
  // unchanged copy below.
  const auto at = separator == "." ? std::string::npos : text.find(separator);
  if (at == std::string::npos) {
    plain = text;
  } else {
    plain.append(text, 0, at);
    plain.push_back('.');
    // Skips the separator by its own length, since in some locales it takes more than one byte.
    plain.append(text, at + separator.size(), std::string::npos);
  }
  const std::optional<Decimal> coins = Decimal::parse(plain);
  // NaN and infinity parse as decimals but have no base-unit value, so they are turned away before
  // the integer conversion.
  if (!coins || !coins->is_finite()) return std::nullopt;
  return (*coins * Decimal(COIN)).to_int64();
}

// The JSON type decides the unit: the integer 5 is five base units, while the text "5" is five
// coins and goes through the COIN scaling.
std::optional<std::int64_t> sat_of(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (!it->is_string()) return std::nullopt;
  return sat_of_text(it->get<std::string>());
}

// A fiat amount the wallet wrote as text ("1.50", or "No Data" where the
// rate was unknown): NaN for a text that is no number.
std::optional<Decimal> fiat_of(const json& item, const char* key) {
  // Keeps two cases apart: an absent or null field is none (no fiat value applies), whereas a
  // field that is present but unusable is NaN (the value is unknown). So "1.50" gives 1.50, "No
  // Data" gives NaN and a missing key gives none.
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return Decimal::nan();
  const std::optional<Decimal> value = Decimal::parse(it->get<std::string>());
  return value && value->is_finite() ? *value : Decimal::nan();
}

std::optional<int> small_int_of(const json& item, const char* key) {
  const auto v = int_of(item, key);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

// Fields that are optional in the entry stay none when the item lacks them; height, value and
// balance become 0 and lightning false, so a reader cannot tell those defaults from real zeros.
HistoryEntry entry_of(const std::string& key, const json& item) {
  HistoryEntry e;
  e.key = key;
  e.txid = text_of(item, "txid");
  // An empty txid is dropped so that testing the optional is enough to know whether there is a
  // transaction.
  if (e.txid && e.txid->empty()) e.txid.reset();
  e.payment_hash = text_of(item, "payment_hash");
  e.preimage = text_of(item, "preimage");
  e.lightning = bool_of(item, "lightning").value_or(false);
  e.type = text_of(item, "type");
  e.height = small_int_of(item, "height").value_or(0);
  e.confirmations = small_int_of(item, "confirmations");
  e.timestamp = int_of(item, "timestamp");
  e.txpos_in_block = small_int_of(item, "txpos_in_block");
  e.label = text_of(item, "label");
  e.bc_value = sat_of(item, "bc_value");
  e.ln_value = sat_of(item, "ln_value");
  e.value = sat_of(item, "value").value_or(0);
  e.balance = sat_of(item, "balance").value_or(0);
  // The fee is taken as an integer already in base units, unlike the amounts above, which may also
  // be text in coins.
  e.fee_sat = int_of(item, "fee_sat");
  e.fiat_value = fiat_of(item, "fiat_value");
  e.fiat_default = bool_of(item, "fiat_default");
  e.acquisition_price = fiat_of(item, "acquisition_price");
  e.capital_gain = fiat_of(item, "capital_gain");
  e.group_id = text_of(item, "group_id");
  e.group_label = text_of(item, "group_label");
  e.channel_id = text_of(item, "channel_id");
  return e;
}

// NaN is unequal to itself under ==, so it is settled before the plain comparison. None differs
// from NaN, and two nones are equal.
bool same_decimal(const std::optional<Decimal>& a, const std::optional<Decimal>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->is_nan() || b->is_nan()) return a->is_nan() && b->is_nan();
  return *a == *b;
}

std::string text_or(const json& summary, const char* key, const std::string& fallback) {
  return text_of(summary, key).value_or(fallback);
}

}  // namespace

// The fiat amounts go through same_decimal; with plain ==, an entry whose rate is unknown would
// differ from an identical copy. A field added to HistoryEntry must be added here too, or a change
// in it goes unnoticed.
bool operator==(const HistoryEntry& a, const HistoryEntry& b) {
  return a.key == b.key && a.txid == b.txid && a.payment_hash == b.payment_hash && a.preimage == b.preimage &&
         a.lightning == b.lightning && a.type == b.type && a.height == b.height &&
         a.confirmations == b.confirmations && a.timestamp == b.timestamp && a.txpos_in_block == b.txpos_in_block &&
         a.label == b.label && a.bc_value == b.bc_value && a.ln_value == b.ln_value && a.value == b.value &&
         a.balance == b.balance && a.fee_sat == b.fee_sat && same_decimal(a.fiat_value, b.fiat_value) &&
         a.fiat_default == b.fiat_default && same_decimal(a.acquisition_price, b.acquisition_price) &&
         same_decimal(a.capital_gain, b.capital_gain) && a.group_id == b.group_id &&
         a.group_label == b.group_label && a.channel_id == b.channel_id;
}

HistoryFiat get_history_fiat(Node* node) {
  HistoryFiat out;
  const auto fx = fx_of(node);
  if (!fx) return out;
  out.show_history = fx->show_history();
  out.capital_gains = fx->get_history_capital_gains_config();
  out.currency = fx->get_currency();
  return out;
}

std::vector<HistoryEntry> get_full_history(Node* node, const Wallet& wallet,
                                           const std::optional<std::vector<std::string>>& domain,
                                           bool include_lightning) {
  std::vector<HistoryEntry> out;
  const auto w = daemon_wallet(wallet);
  if (!w) return out;
  const auto fx = fx_of(node);
  // The wallet gets a raw pointer, null without a job; the local `fx` keeps the job alive during
  // the call. The result is held in a named variable because items() below refers to it throughout
  // the loop.
  const json history = w->get_full_history(fx.get(), domain, include_lightning);
  out.reserve(history.size());
  for (const auto& [key, item] : history.items()) {
    // Entries that are not objects are skipped, so the result can be shorter than the wallet's
    // history.
    if (item.is_object()) out.push_back(entry_of(key, item));
  }
  return out;
}

void clear_fx_history_used_spot(Node* node) {
  if (const auto fx = fx_of(node)) fx->clear_history_used_spot();
}

std::string format_fiat(Node* node, const Decimal& value) {
  const auto fx = fx_of(node);
  return fx ? fx->format_fiat(value) : std::string();
}

// Throws for a view without a daemon wallet, unlike the batch form below.
TxStatus get_tx_status(const Wallet& wallet, const std::string& txid, const TxMinedInfo& mined) {
  return require_wallet(wallet, "get_tx_status")->get_tx_status(txid, mined);
}

// Results line up with `items` by position. Without a daemon wallet the vector is empty, not
// filled with placeholders, so check its size before indexing.
std::vector<TxStatus> get_tx_statuses(const Wallet& wallet,
                                      const std::vector<std::pair<std::string, TxMinedInfo>>& items) {
  std::vector<TxStatus> out;
  const auto w = daemon_wallet(wallet);
  if (!w) return out;
  out.reserve(items.size());
  for (const auto& [txid, mined] : items) out.push_back(w->get_tx_status(txid, mined));
  return out;
}

std::string get_label_for_txid(const Wallet& wallet, const std::string& key) {
  const auto w = daemon_wallet(wallet);
  return w ? w->get_label_for_txid(key) : wallet.get_label(key);
}

std::optional<TxItemFiat> get_tx_item_fiat(Node* node, const Wallet& wallet, const std::string& txid,
                                           std::int64_t value, std::optional<std::int64_t> fee) {
  const auto fx = fx_of(node);
  const auto w = daemon_wallet(wallet);
  // Both the job and the wallet are needed, so lacking either gives none.
  if (!fx || !w) return std::nullopt;
  const json item = w->get_tx_item_fiat(txid, value, *fx, fee);
  TxItemFiat out;
  out.fiat_value = fiat_of(item, "fiat_value");
  // A missing flag counts as true, meaning the value is not taken for one the user entered.
  out.fiat_default = bool_of(item, "fiat_default").value_or(true);
  out.fiat_fee = fiat_of(item, "fiat_fee");
  out.acquisition_price = fiat_of(item, "acquisition_price");
  out.capital_gain = fiat_of(item, "capital_gain");
  return out;
}

// The job is looked up first, so without one this returns none even for a view that would
// otherwise make require_wallet throw.
std::optional<bool> set_fiat_value(Node* node, Wallet& wallet, const std::string& key, const std::string& text,
                                   std::optional<std::int64_t> value) {
  const auto fx = fx_of(node);
  if (!fx) return std::nullopt;
  const auto w = require_wallet(wallet, "set_fiat_value");
  return w->set_fiat_value(key, fx->get_currency(), text, *fx, value);
}

json get_detailed_history(Node* node, const Wallet& wallet) {
  const auto w = daemon_wallet(wallet);
  // Keeps the shape of a real result, so callers can read both keys; the empty summary object is
  // what get_history_summary reports as empty.
  if (!w) return json{{"transactions", json::array()}, {"summary", json::object()}};
  const auto fx = fx_of(node);
  // The two nullopt arguments leave the range open at both ends. Normalizing turns the wallet's
  // own value types into plain JSON, which the typed readers rely on.
  return json_normalize(w->get_detailed_history(std::nullopt, std::nullopt, fx.get(), /*show_addresses=*/false));
}

HistorySummary get_history_summary(Node* node, const Wallet& wallet) {
  HistorySummary out;
  const json detailed = get_detailed_history(node, wallet);
  const auto it = detailed.find("summary");
  // A missing, mistyped or empty summary returns the struct as constructed, with `empty` still
  // true and zero amounts.
  if (it == detailed.end() || !it->is_object() || it->empty()) return out;
  const json& s = *it;
  out.empty = false;
  out.start_date = text_of(s, "start_date");
  out.end_date = text_of(s, "end_date");
  out.start_balance = sat_of(s, "start_balance").value_or(0);
  out.end_balance = sat_of(s, "end_balance").value_or(0);
  out.incoming = sat_of(s, "incoming").value_or(0);
  out.outgoing = sat_of(s, "outgoing").value_or(0);
  // The presence of the currency key decides whether fiat history was on; without it the fiat
  // texts stay empty.
  out.has_fiat = s.contains("fiat_currency");
  if (out.has_fiat) {
    // The text of a Fiat without a value fills in for a missing figure, so it reads the same as an
    // unknown one.
    const std::string none = Fiat(std::nullopt, "").to_string();
    out.fiat_start_value = text_or(s, "fiat_start_value", none);
    out.fiat_start_balance = text_or(s, "fiat_start_balance", none);
    out.fiat_end_value = text_or(s, "fiat_end_value", none);
    out.fiat_end_balance = text_or(s, "fiat_end_balance", none);
    out.fiat_incoming = text_or(s, "fiat_incoming", none);
    out.fiat_outgoing = text_or(s, "fiat_outgoing", none);
    out.fiat_capital_gains = text_or(s, "fiat_capital_gains", none);
    out.fiat_unrealized_gains = text_or(s, "fiat_unrealized_gains", none);
  }
  return out;
}

// The lightning flag picks one store, and the other is not tried as a fallback. On the Lightning
// side, a wallet without a worker or a worker without a watcher leaves the pointer null, which
// reads as not found.
std::shared_ptr<const Transaction> get_history_transaction(const Wallet& wallet, const std::string& txid,
                                                           bool lightning) {
  const auto w = daemon_wallet(wallet);
  if (!w) return nullptr;
  std::shared_ptr<Transaction> tx;
  if (lightning) {
    if (const auto worker = std::dynamic_pointer_cast<ln::LNWallet>(w->lnworker())) {
      if (const auto watcher = worker->lnwatcher()) tx = watcher->db()->get_transaction(txid);
    }
  } else {
    tx = w->db()->get_transaction(txid);
  }
  if (!tx) return nullptr;
  // Hands out a copy, so the caller does not share the stored object with the wallet or the
  // watcher.
  return std::make_shared<const Transaction>(*tx);
}

std::vector<std::string> get_depending_transactions(const Wallet& wallet, const std::string& txid) {
  const auto w = daemon_wallet(wallet);
  if (!w) return {};
  const std::set<std::string> children = w->get_depending_transactions(txid);
  // Copied out of a set, so the ids come in text order without duplicates, not in the order of
  // spending.
  return {children.begin(), children.end()};
}

void remove_transaction(Wallet& wallet, const std::string& txid) {
  require_wallet(wallet, "remove_transaction")->remove_transaction(txid);
}

std::shared_ptr<Transaction> make_cpfp(const Wallet& wallet, const Transaction& tx, std::int64_t fee) {
  const auto w = daemon_wallet(wallet);
  if (!w) return nullptr;
  std::optional<PartialTransaction> child = w->cpfp(tx, fee);
  if (!child) return nullptr;
  // The object behind the returned base pointer is a PartialTransaction, so a caller that needs to
  // sign it can cast down.
  return std::make_shared<PartialTransaction>(std::move(*child));
}

std::vector<std::string> get_relevant_invoice_ids(const Wallet& wallet, const Transaction& tx) {
  std::vector<std::string> out;
  const auto w = daemon_wallet(wallet);
  if (!w) return out;
  for (const auto& invoice : w->get_relevant_invoices_for_tx(tx))
    if (invoice) out.push_back(invoice->id());
  return out;
}

AddressDetails get_address_details(const Wallet& wallet, const std::string& address) {
  AddressDetails out;
  const auto w = daemon_wallet(wallet);
  if (!w) return out;
  try {
    out.pubkeys = w->get_public_keys(address);
  } catch (const std::exception&) {
    // A wallet that cannot name the keys leaves them out.
  }
  // Each one on its own: what one of them cannot give leaves only that out.
  const auto take = [&address](auto&& read, std::optional<std::string>& into) {
    try {
      into = read(address);
    } catch (const std::exception&) {
    }
  };
  take([&w](const std::string& a) { return w->get_redeem_script(a); }, out.redeem_script);
  take([&w](const std::string& a) { return w->get_witness_script(a); }, out.witness_script);
  take([&w](const std::string& a) { return w->get_address_path_str(a); }, out.derivation_path);
  return out;
}

}  // namespace vantorel::interfaces
