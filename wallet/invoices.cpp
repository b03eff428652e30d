// Invoice and request records: status texts and colours, expiry, and the
// stored forms with their checks.
#include "wallet/invoices.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/format.h"
#include "core/i18n.h"
#include "core/util.h"
#include "wallet/bip70.h"
#include "wallet/wallet_db.h"

namespace vantorel {

namespace {

// Turns stored JSON maps into on-chain or Lightning records and back, and gives statuses their
// texts, colours and expiry rule. register_invoice_converters hands Invoice::from_json to both
// wallet tables; it picks the record class by "type", and malformed fields end in InvoiceError.
// On-chain records can change after they are made, so their fields sit behind a mutex and each
// setter reports to the store through touch(). Lightning records keep the stored map as it came
// and read their details from a decoded copy. The clock and the Lightning decoder are process-wide
// slots with a mutex each; a decoder must be installed before a new Lightning record can be built.
std::mutex& clock_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Holds an empty function until set_invoice_clock fills it, which invoice_clock_now takes as the
// sign to use the system clock. Touch it only with clock_mutex held.
InvoiceClock& clock_slot() {
  static InvoiceClock clock;
  return clock;
}

// ---------------------------------------------------------------------------
// Field checks of stored maps

const json* field(const json& map, const char* name) {
  // The pointer leads into the map itself, so it is good only while the map lives and is not
  // changed. Null means the key is missing; a stored JSON null gives a pointer to a null value,
  // and callers must tell the two apart where it matters.
  const auto it = map.find(name);
  return it == map.end() ? nullptr : &*it;
}

// An integer field (missing or of another type: refused).
std::int64_t integer_field(const json& map, const char* name) {
  const json* v = field(map, name);
  if (!v) throw InvoiceError(fmt::format("invoice field '{}' is missing", name));
  if (!v->is_number_integer()) throw InvoiceError(fmt::format("invoice field '{}' must be an integer", name));
  // The JSON library may hold a number as unsigned, and get<int64_t> would then wrap without an
  // error: 9223372036854775808 would become a negative time or expiry. So values above 2^63 - 1
  // are refused before the conversion.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    throw InvoiceError(fmt::format("invoice field '{}' is out of range", name));
  return v->get<std::int64_t>();
}

// A text field; null and missing give no value, another type is refused.
std::optional<std::string> optional_text(const json& map, const char* name) {
  const json* v = field(map, name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw InvoiceError(fmt::format("invoice field '{}' must be a text", name));
  return v->get<std::string>();
}

// Missing and null both mean that no amount was given, which is not the same as an amount of 0.
// The text "!" is the only string accepted, and unsigned values above 2^63 - 1 fall through to the
// error instead of wrapping.
std::optional<InvoiceAmount> amount_field(const json& map) {
  const json* v = field(map, "amount_sat");
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string() && v->get_ref<const std::string&>() == "!") return InvoiceAmount::spend_max();
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX))
    return InvoiceAmount(v->get<std::int64_t>());
  throw InvoiceError("invoice field 'amount_sat' must be an integer, \"!\" or null");
}

// The inverse of amount_field: no amount becomes null, spend-max becomes "!", and the rest becomes
// an integer, so a written record reads back to the same amount.
json amount_json(const std::optional<InvoiceAmount>& amount) {
  if (!amount) return nullptr;
  if (amount->is_max()) return "!";
  return amount->sats();
}

// Legacy triples [type, address or script hex, value] into outputs.
std::vector<std::shared_ptr<PartialTxOutput>> outputs_field(const json& map) {
  std::vector<std::shared_ptr<PartialTxOutput>> out;
  const json* v = field(map, "outputs");
  // A record without outputs is accepted and gives an empty list; get_address answers such a
  // record with "".
  if (!v || v->is_null()) return out;
  if (!v->is_array()) throw InvoiceError("invoice field 'outputs' must be a list");
  for (const json& item : *v) {
    // The shape is checked in full first, because the get calls below would otherwise raise the
    // JSON library's own exceptions outside the try block.
    if (!item.is_array() || item.size() != 3 || !item[0].is_number_integer() || !item[1].is_string())
      throw InvoiceError("invoice output must be [type, address or script, value]");
    const json& value = item[2];
    TxOutputValue amount;
    if (value.is_string() && value.get_ref<const std::string&>() == "!") {
      amount = TxOutputValue::spend_max();
    } else if (value.is_number_integer() && !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
      amount = TxOutputValue(value.get<std::int64_t>());
    } else {
      throw InvoiceError("invoice output value must be an integer or \"!\"");
    }
    // Conversion failures of other kinds are rewrapped with the offending address or script, so a
    // caller has to handle only InvoiceError. An InvoiceError passes through unchanged, which
    // avoids a second prefix.
    try {
      const TxOutput txout = TxOutput::from_legacy_tuple(item[0].get<int>(), item[1].get<std::string>(), amount);
      out.push_back(PartialTxOutput::from_txout(txout));
    } catch (const InvoiceError&) {
      throw;
    } catch (const std::exception& e) {
      throw InvoiceError(fmt::format("invoice output {}: {}", item[1].get<std::string>(), e.what()));
    }
  }
  return out;
}

// Writes the triples that outputs_field reads, with "!" again standing for a spend-max value.
json legacy_outputs(const std::vector<std::shared_ptr<PartialTxOutput>>& outputs) {
  json list = json::array();
  for (const auto& o : outputs) {
    const auto [kind, where, value] = o->to_legacy_tuple();
    list.push_back(json::array({kind, where, value.is_max() ? json("!") : json(value.sats())}));
  }
  return list;
}

}  // namespace

// ---------------------------------------------------------------------------
// Clock, texts and colours

void set_invoice_clock(InvoiceClock clock) {
  std::lock_guard guard(clock_mutex());
  clock_slot() = std::move(clock);
}

std::int64_t invoice_clock_now() {
  // The function is copied under the lock and called after it is released, so a slow clock blocks
  // nobody and one that itself calls set_invoice_clock does not deadlock.
  InvoiceClock clock;
  {
    std::lock_guard guard(clock_mutex());
    clock = clock_slot();
  }
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string pr_tooltip(int status) {
  switch (status) {
    case PR_UNPAID:
      return _("Unpaid");
    case PR_EXPIRED:
      return _("Expired");
    case PR_PAID:
      return _("Paid");
    case PR_INFLIGHT:
      return _("In progress");
    case PR_FAILED:
      return _("Failed");
    case PR_ROUTING:
      return _("Computing route...");
    case PR_UNCONFIRMED:
      return _("Unconfirmed");
    case PR_UNKNOWN:
    default:
      return _("Unknown");
  }
}

// Failed and expired share red, the states still on their way share orange, and unknown codes get
// the same grey as unpaid.
PrColor pr_color(int status) {
  switch (status) {
    case PR_EXPIRED:
    case PR_FAILED:
      return {0.9, 0.2, 0.2, 1};
    case PR_PAID:
      return {0.2, 0.9, 0.2, 1};
    case PR_INFLIGHT:
    case PR_ROUTING:
    case PR_UNCONFIRMED:
      return {0.9, 0.6, 0.3, 1};
    case PR_UNPAID:
    case PR_UNKNOWN:
    default:
      return {0.7, 0.7, 0.7, 1};
  }
}

const std::vector<std::pair<std::int64_t, std::string>>& pr_expiration_values() {
  // Built on the first call and kept for the life of the process, so the texts stay in whatever
  // language was active at that moment.
  static const std::vector<std::pair<std::int64_t, std::string>> values = {
      {0, _("Never")},
      {600, _("10 minutes")},
      {3600, _("1 hour")},
      {86400, _("1 day")},
      {604800, _("1 week")},
  };
  return values;
}

std::string Invoice::get_status_str(int status) const {
  std::string text = pr_tooltip(status);
  if (status == PR_UNPAID) {
    // With time 1700000000 and exp 3600 the moment is 1700003600 and the text counts towards it.
    // With exp at 2^63 - 1 the sum is too large for 64 bits, so it is formed in 128 bits, fails
    // the limit check, and the text stays "Unpaid".
    const std::int64_t e = exp();
    // An expiry moment past the last second a clock can hold is never
    // (an invoice's expiry may be as large as 2^63 - 1).
    const __int128 moment = static_cast<__int128>(time()) + e;
    if (e > 0 && e != LN_EXPIRY_NEVER && moment <= std::numeric_limits<std::int64_t>::max()) {
      text = _("Expires") + " " +
             age(static_cast<std::int64_t>(moment), invoice_clock_now(), std::nullopt, /*include_seconds=*/true);
    }
  }
  return text;
}

int check_expired_status(const Invoice& record, int status, std::int64_t now) {
  // Only an unpaid record can expire: a paid (or in-flight, failed,
  // unknown) one keeps its status.
  if (status != PR_UNPAID) return status;
  const std::int64_t e = record.exp();
  // An expiry of 0 means opposite things for the two kinds: an unpaid Lightning record counts as
  // expired, an on-chain one never expires. A Lightning record whose text could not be decoded
  // also reports 0 and so lands here.
  if (record.is_lightning() && e == 0) return PR_EXPIRED;
  // time + exp may pass 2^63 - 1: compared without overflow.
  if (e > 0 && static_cast<__int128>(record.time()) + e < now) return PR_EXPIRED;
  return status;
}

std::shared_ptr<Invoice> Invoice::from_json(const json& map) {
  if (!map.is_object()) throw InvoiceError("an invoice record must be a map");
  const json* type = field(map, "type");
  // Only an integer 2 selects the Lightning class. A missing type, a type that is not an integer
  // and any other number are all read as on-chain, where the field checks decide whether the
  // record stands.
  if (type && type->is_number_integer() && type->get<std::int64_t>() == PR_TYPE_LN) return LNInvoice::from_stored(map);
  return OnchainInvoice::from_stored(map);
}

// ---------------------------------------------------------------------------
// On-chain records

OnchainInvoice::OnchainInvoice(Fields fields) : f_(std::move(fields)) {}

std::shared_ptr<OnchainInvoice> OnchainInvoice::from_stored(const json& map) {
  if (!map.is_object()) throw InvoiceError("an invoice record must be a map");
  Fields f;
  // Text fields tolerate null and absence, while "exp", "time" and "height" must be present as
  // integers. For message and id the absent case collapses to "", but bip70 and requestor keep it
  // distinct from an empty text.
  f.message = optional_text(map, "message").value_or("");
  f.amount_sat = amount_field(map);
  f.exp = integer_field(map, "exp");
  f.time = integer_field(map, "time");
  f.id = optional_text(map, "id").value_or("");
  f.outputs = outputs_field(map);
  f.bip70 = optional_text(map, "bip70");
  f.requestor = optional_text(map, "requestor");
  f.height = integer_field(map, "height");
  return std::make_shared<OnchainInvoice>(std::move(f));
}

std::shared_ptr<OnchainInvoice> OnchainInvoice::from_bip70_payreq(const PaymentRequest& pr, std::int64_t height) {
  // (error() may hold a verification status; whether to pay a request
  // that failed its checks is the caller's decision.)
  if (!pr.raw()) throw InvoiceError("the payment request has no data");
  Fields f;
  f.amount_sat = InvoiceAmount(pr.get_amount());
  f.outputs = pr.get_outputs();
  f.message = pr.get_memo();
  f.id = pr.get_id();
  f.time = pr.get_time();
  const std::int64_t expires = pr.get_expiration_date();
  // No expiration date means no expiry (not a negative one); a date at or
  // before the request's own time means it is expired already.
  if (expires == 0)
    f.exp = 0;
  else
    f.exp = expires > f.time ? expires - f.time : 1;
  f.bip70 = bh2u(*pr.raw());
  f.requestor = pr.get_requestor();
  f.height = height;
  return std::make_shared<OnchainInvoice>(std::move(f));
}

// These getters return copies made under the mutex, since set_id and set_bip70 may run on another
// thread; a reference to a field would outlive the lock.
std::string OnchainInvoice::message() const {
  std::lock_guard guard(mutex_);
  return f_.message;
}
std::int64_t OnchainInvoice::exp() const {
  std::lock_guard guard(mutex_);
  return f_.exp;
}
std::int64_t OnchainInvoice::time() const {
  std::lock_guard guard(mutex_);
  return f_.time;
}
std::optional<InvoiceAmount> OnchainInvoice::amount_sat() const {
  std::lock_guard guard(mutex_);
  return f_.amount_sat;
}
std::string OnchainInvoice::id() const {
  std::lock_guard guard(mutex_);
  return f_.id;
}
// Copies the list but not the outputs: the caller shares the same output objects with this record.
// clone() is the way to get separate ones.
std::vector<std::shared_ptr<PartialTxOutput>> OnchainInvoice::outputs() const {
  std::lock_guard guard(mutex_);
  return f_.outputs;
}
std::optional<std::string> OnchainInvoice::bip70() const {
  std::lock_guard guard(mutex_);
  return f_.bip70;
}
std::optional<std::string> OnchainInvoice::requestor() const {
  std::lock_guard guard(mutex_);
  return f_.requestor;
}
std::int64_t OnchainInvoice::height() const {
  std::lock_guard guard(mutex_);
  return f_.height;
}

std::string OnchainInvoice::get_address() const {
  std::lock_guard guard(mutex_);
  if (f_.outputs.empty()) return "";
  const Bytes& script = f_.outputs.front()->scriptpubkey;
  const AbstractNet* active = &net();
  // The cached text is valid only for the same script on the same network, so a change of either
  // makes it anew. Comparing the script rather than testing for an empty text means that a script
  // without an address is cached as "" too.
  if (address_net_ != active || address_script_ != script) {
    address_ = f_.outputs.front()->address().value_or("");
    address_script_ = script;
    address_net_ = active;
  }
  return address_;
}

InvoiceAmount OnchainInvoice::get_amount_sat() const {
  std::lock_guard guard(mutex_);
  return f_.amount_sat.value_or(InvoiceAmount(0));
}

// The mutex is released before touch(), which takes the store's lock. Saving takes the locks in
// the other order, the store's first and then this one through all_fields, so holding both here
// could deadlock.
void OnchainInvoice::set_bip70(std::optional<std::string> hex) {
  {
    std::lock_guard guard(mutex_);
    f_.bip70 = std::move(hex);
  }
  touch();
}

void OnchainInvoice::set_id(std::string id) {
  {
    std::lock_guard guard(mutex_);
    f_.id = std::move(id);
  }
  touch();
}

// The keys must match those from_stored reads, or a saved record would not load again. Missing
// optional values are written as null instead of being left out.
json OnchainInvoice::all_fields() const {
  std::lock_guard guard(mutex_);
  json out = json::object();
  out["type"] = PR_TYPE_ONCHAIN;
  out["message"] = f_.message;
  out["amount_sat"] = amount_json(f_.amount_sat);
  out["exp"] = f_.exp;
  out["time"] = f_.time;
  out["id"] = f_.id;
  out["outputs"] = legacy_outputs(f_.outputs);
  out["bip70"] = f_.bip70 ? json(*f_.bip70) : json(nullptr);
  out["requestor"] = f_.requestor ? json(*f_.requestor) : json(nullptr);
  out["height"] = f_.height;
  return out;
}

json OnchainInvoice::to_json() const { return StoredObject::to_json(); }

std::shared_ptr<StoredValueBase> OnchainInvoice::clone() const {
  Fields copy;
  {
    std::lock_guard guard(mutex_);
    copy = f_;
  }
  // Copying the fields copied only the pointers, so each output is cloned as well; otherwise
  // editing the copy would change this record's outputs.
  for (auto& o : copy.outputs) o = std::static_pointer_cast<PartialTxOutput>(o->clone());
  return std::make_shared<OnchainInvoice>(std::move(copy));
}

// ---------------------------------------------------------------------------
// Lightning records

namespace {
std::mutex g_ln_decoder_mutex;
LightningInvoiceDecoder g_ln_decoder;

// Returns a copy so that decoding runs without the lock held. The copy is empty when no decoder
// has been installed.
LightningInvoiceDecoder ln_decoder() {
  std::lock_guard guard(g_ln_decoder_mutex);
  return g_ln_decoder;
}
}  // namespace

void set_lightning_invoice_decoder(LightningInvoiceDecoder decoder) {
  std::lock_guard guard(g_ln_decoder_mutex);
  g_ln_decoder = std::move(decoder);
}

LNInvoice::LNInvoice(std::string invoice, std::optional<std::int64_t> amount_msat)
    : invoice_(std::move(invoice)), amount_msat_(amount_msat) {
  // Unlike the constructor for stored records, this one fails when there is no decoder or the text
  // does not decode, so a newly made record has decoded fields.
  const LightningInvoiceDecoder decode = ln_decoder();
  // Without the Lightning subsystem a record that cannot be decoded cannot
  // be made.
  if (!decode)
    throw InvoiceError(_("Cannot decode Lightning invoice: Lightning invoices are not supported by this version"));
  try {
    decoded_ = decode(invoice_);
  } catch (const std::exception& e) {
    throw InvoiceError(std::string(_("Cannot decode Lightning invoice")) + ": " + e.what());
  }
  // The form the wallet file holds, so that the record reads back.
  stored_ = json::object();
  stored_["type"] = PR_TYPE_LN;
  stored_["invoice"] = invoice_;
  stored_["amount_msat"] = amount_msat_ ? json(*amount_msat_) : json(nullptr);
}

std::shared_ptr<LNInvoice> LNInvoice::from_bech32(const std::string& invoice) {
  auto record = std::make_shared<LNInvoice>(invoice, std::nullopt);
  // Stored with the invoice's own amount.
  const json* own = field(record->decoded_, "amount_msat");
  // Both the member and the stored form take the amount, so that the saved record agrees with the
  // one in memory. An invoice that names no amount keeps null in both.
  if (own && own->is_number_integer()) {
    record->amount_msat_ = own->get<std::int64_t>();
    record->stored_["amount_msat"] = *own;
  }
  return record;
}

LNInvoice::LNInvoice(StoredTag, json stored) : stored_(std::move(stored)) {
  // Relies on from_stored having checked both fields. The decoder is optional here: without one,
  // or when it throws, decoded_ stays an empty map, message() gives "", time() and exp() give 0,
  // and rhash() falls back to the bound key.
  invoice_ = stored_.at("invoice").get<std::string>();
  const json* amount = field(stored_, "amount_msat");
  if (amount && !amount->is_null()) amount_msat_ = amount->get<std::int64_t>();
  decoded_ = json::object();
  // Read what the text says when it can be decoded; the record itself is
  // kept as it is either way.
  if (const LightningInvoiceDecoder decode = ln_decoder()) {
    try {
      decoded_ = decode(invoice_);
    } catch (const std::exception&) {
      decoded_ = json::object();
    }
  }
}

std::shared_ptr<LNInvoice> LNInvoice::from_stored(const json& map) {
  if (!map.is_object()) throw InvoiceError("an invoice record must be a map");
  const json* invoice = field(map, "invoice");
  if (!invoice || !invoice->is_string()) throw InvoiceError("Lightning invoice field 'invoice' must be a text");
  const json* amount = field(map, "amount_msat");
  if (amount && !amount->is_null() &&
      (!amount->is_number_integer() || (amount->is_number_unsigned() && amount->get<std::uint64_t>() > INT64_MAX)))
    throw InvoiceError("Lightning invoice field 'amount_msat' must be an integer or null");
  return std::shared_ptr<LNInvoice>(new LNInvoice(StoredTag{}, map));
}

void LNInvoice::bind_key(const std::string& key) {
  std::lock_guard guard(key_mutex_);
  // The first non-empty key wins and later calls have no effect, so the key a record reports does
  // not change under its users.
  if (bound_key_.empty()) bound_key_ = key;
}

std::string LNInvoice::message() const {
  const json* v = field(decoded_, "message");
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A missing expiry reads as 0, which check_expired_status treats as expired for an unpaid
// Lightning record.
std::int64_t LNInvoice::exp() const {
  const json* v = field(decoded_, "exp");
  return v && v->is_number_integer() ? v->get<std::int64_t>() : 0;
}

std::int64_t LNInvoice::time() const {
  const json* v = field(decoded_, "time");
  return v && v->is_number_integer() ? v->get<std::int64_t>() : 0;
}

// The decoded hash takes precedence, and the bound key answers only when there is none. Only
// bound_key_ needs the mutex, because decoded_ is not changed once the record has been handed out.
std::string LNInvoice::rhash() const {
  const json* v = field(decoded_, "rhash");
  if (v && v->is_string()) return v->get<std::string>();
  std::lock_guard guard(key_mutex_);
  return bound_key_;
}

std::optional<std::int64_t> LNInvoice::get_amount_msat() const {
  const json* v = field(decoded_, "amount_msat");
  // A null amount in the decoded invoice means the payer chooses, so the stored amount is used
  // then.
  if (v && v->is_number_integer()) return v->get<std::int64_t>();
  return amount_msat_;
}

std::optional<Decimal> LNInvoice::get_amount_sat() const {
  const auto msat = get_amount_msat();
  if (!msat) return std::nullopt;
  // Decimal division keeps fractions of a unit: 1500 gives 1.5, where integer division would lose
  // the half.
  return Decimal(*msat) / Decimal(1000);
}

json LNInvoice::to_debug_json() const {
  json d = to_json();
  d["rhash"] = rhash();
  d["description"] = message();
  d["exp"] = exp();
  d["time"] = time();
  return d;
}

json LNInvoice::all_fields() const { return stored_; }

// Returns the stored map directly and so bypasses StoredObject::to_json, which would drop names
// starting with an underscore. That is what lets unfamiliar fields survive a load and save.
json LNInvoice::to_json() const { return stored_; }

// ---------------------------------------------------------------------------
// Converters of the wallet tables

void register_invoice_converters() {
  const StoredValueConverter convert = [](json value) -> StoredValue { return Invoice::from_json(value); };
  // A table that already has a converter is left alone, which makes repeated calls harmless.
  for (const char* table : {"invoices", "payment_requests"})
    if (!has_stored_value_converter(table)) register_stored_value_converter(table, convert);
}

}  // namespace vantorel
