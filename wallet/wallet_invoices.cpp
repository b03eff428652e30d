// The wallet's invoices (payments to make) and payment requests (payments
// to receive): the two tables, the output-script index, paid detection from
// the wallet's own history, expiry, the exported maps of the command line
// and the pay server, import and export, and signing a request.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bitcoin.h"
#include "core/callback_mgr.h"
#include "core/crypto.h"
#include "core/format.h"
#include "core/i18n.h"
#include "core/payment_uri.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "wallet/bip70.h"
#include "wallet/invoices.h"
#include "wallet/wallet.h"

namespace vantorel {

namespace {

// Invoice records move between callers and two database tables. create_invoice and
// make_payment_request build a record without storing it, save_invoice and add_payment_request
// file it under a key, and the status and export methods work on records read back from there.
// Whether an on-chain record is paid is not stored but worked out on each query from the wallet's
// coins, the record's amounts and its height. load_invoices rebuilds invoices_by_script_, the map
// from output script to invoice keys, and save_invoice adds to it; deletions do not touch it, so
// get_relevant_invoices_for_tx checks each hit again. Code that holds both locks takes lock before
// transaction_lock.
constexpr const char* kInvoices = "invoices";
constexpr const char* kRequests = "payment_requests";

// The typed record of a table value.  Values stored before the converters
// were registered are plain maps; they are read through the same checks.
std::shared_ptr<Invoice> record_of(const StoredValue& value) {
  if (auto typed = value.as<Invoice>()) return typed;
  // This builds a fresh record that is not put back in the table, so a change made to it is lost
  // unless the caller stores it again, as sign_payment_request does.
  return Invoice::from_json(value.to_json());
}

void bind_lightning_key(const std::shared_ptr<Invoice>& record, const std::string& key) {
  // A Lightning record learns its key from the table entry it was read from; for an on-chain
  // record the cast yields null and nothing happens.
  if (auto ln = std::dynamic_pointer_cast<LNInvoice>(record)) ln->bind_key(key);
}

// The canonical text of an output list hashed into an invoice id: script,
// address and value of every output, in order.
std::string outputs_text(const TxOutputs& outputs) {
  // save_invoice recomputes this text to recognise ids made by create_invoice. If the layout
  // changed, ids made earlier would no longer be prefixes of the recomputed hash, and a clash
  // would get a "-2" suffix instead of more digits.
  std::string text;
  for (const auto& o : outputs) {
    text += bh2u(o->scriptpubkey);
    text += ' ';
    text += o->address().value_or("");
    text += ' ';
    text += o->value.to_string();
    text += '\n';
  }
  return text;
}

std::string sha256d_hex(const std::string& text) { return bh2u(sha256d(std::string_view(text))); }

// The record's JSON form without its id: two records that differ only in
// the key they are filed under are the same invoice.
json form_without_id(const Invoice& record) {
  // save_invoice may rename a record through set_id, so the id has to be left out or a renamed
  // record would no longer compare equal to its own earlier copy.
  json form = record.to_json();
  if (form.is_object()) form.erase("id");
  return form;
}

Amount amount_for_text(const InvoiceAmount& amount) {
  // is_max is tested before sats() is read, because a "spend everything" amount is a marker and
  // not a number of satoshis.
  if (amount.is_max()) return Amount(SPEND_MAX);
  return Amount(amount.sats());
}

json amount_json(const InvoiceAmount& amount) {
  // The result is either the string "!" or an integer, so readers of "amount_sat" have to handle
  // both types.
  if (amount.is_max()) return "!";
  return amount.sats();
}

json optional_int_json(const std::optional<std::int64_t>& value) {
  // An unknown value becomes an explicit null, which keeps the field present in the exported map.
  if (!value) return nullptr;
  return *value;
}

std::string record_name(std::size_t index, const json& item) {
  // Counts from one for the reader: index 0 with id "ab12" gives "record 1 (ab12)". The item may
  // be the very value that failed to parse, so its shape is checked before the id is read.
  std::string name = fmt::format("record {}", index + 1);
  if (item.is_object()) {
    const auto id = item.find("id");
    if (id != item.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
      name += fmt::format(" ({})", id->get<std::string>());
  }
  return name;
}

// The records of an import file (a JSON array), every one built and passed
// through `check` before any is stored: a file with one bad record is
// refused whole, naming the record, and the tables stay as they were.
// Lightning records cannot be keyed before they can be decoded.
std::vector<std::shared_ptr<Invoice>> read_import_records(
    const std::string& path, const std::function<void(const OnchainInvoice&)>& check) {
  const json data = read_json_file(path);
  // The top level must be an array, but an empty one is accepted and yields no records.
  if (!data.is_array()) throw FileImportFailed(_("Invalid JSON code."));
  std::vector<std::shared_ptr<Invoice>> records;
  for (std::size_t i = 0; i < data.size(); ++i) {
    try {
      auto record = Invoice::from_json(data[i]);
      // This test has to precede the cast below, which does no run-time check of its own.
      if (record->is_lightning())
        throw InvoiceError(_("Cannot decode Lightning invoice: Lightning invoices are not supported by this version"));
      check(static_cast<const OnchainInvoice&>(*record));
      records.push_back(std::move(record));
    } catch (const std::exception& e) {
      // Parse errors, Lightning records and failures of the caller's check all end here and leave
      // as one exception type, with the position of the record in front of the original message.
      throw FileImportFailed(fmt::format("{}: {}", record_name(i, data[i]), e.what()));
    }
  }
  return records;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

void Abstract_Wallet::load_invoices() {
  // Registration comes before the tables are read, since the loop below asks each value whether it
  // is already a typed Invoice.
  register_invoice_converters();
  std::lock_guard guard(lock);
  std::lock_guard tx_guard(transaction_lock);
  // The index is rebuilt from nothing, so a repeated load leaves no keys from an earlier state.
  invoices_by_script_.clear();
  for (const char* name : {kInvoices, kRequests}) {
    auto table = db_->get_dict(name);
    for (auto& [key, value] : table->items()) {
      std::shared_ptr<Invoice> record;
      if (auto typed = value.as<Invoice>()) {
        record = typed;
      } else {
        try {
          record = Invoice::from_json(value.to_json());
        } catch (const InvoiceError& e) {
          // A record that does not parse stops the load, and the message gives the table name and
          // the key so that the entry can be found in the file.
          throw WalletFileException(fmt::format("Malformed wallet file ({} entry {}): {}", name, key, e.what()));
        }
        // The typed record replaces the plain map, so later reads through record_of get the stored
        // object and need not parse it again.
        table->set(key, record);
      }
      bind_lightning_key(record, key);
      // Requests are bound to their keys but not indexed: the index answers which payments to make
      // a transaction fulfils, and request keys would mix a second table into it.
      if (std::string_view(name) == kInvoices) {
        if (auto onchain = std::dynamic_pointer_cast<OnchainInvoice>(record)) {
          for (const auto& o : onchain->outputs()) invoices_by_script_[bh2u(o->scriptpubkey)].insert(key);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Invoices

std::shared_ptr<OnchainInvoice> Abstract_Wallet::create_invoice(const TxOutputs& outputs, const std::string& message,
                                                                const PaymentRequest* pr, const json& uri) {
  const std::int64_t height = get_local_height();
  // A BIP70 request supplies the whole record, so the outputs, message and uri arguments are not
  // used on this path.
  if (pr) return OnchainInvoice::from_bip70_payreq(*pr, height);
  bool max = false;
  std::int64_t total = 0;
  for (const auto& o : outputs) {
    // One "spend everything" output makes the whole invoice a maximum one: outputs of 5000 and "!"
    // give spend_max, and the 5000 is dropped from the total, though it stays in the output list.
    if (o->value.is_max()) {
      max = true;
    } else {
      total += o->value.sats();
    }
  }
  std::int64_t timestamp = 0;
  std::int64_t exp = 0;
  if (uri.is_object()) {
    // parse_URI gives integers; anything else is refused like a stored
    // record with a non-integer field.
    const auto read_integer = [&uri](const char* name, std::int64_t& target) {
      const auto it = uri.find(name);
      // A missing or null field keeps the target at 0, which means "now" for the time and is
      // stored as it is for the expiry.
      if (it == uri.end() || it->is_null()) return;
      if (!it->is_number_integer()) throw InvoiceError(fmt::format("invoice field '{}' must be an integer", name));
      target = it->get<std::int64_t>();
    };
    read_integer("time", timestamp);
    read_integer("exp", exp);
  }
  // The time must be settled before the id is computed, because it is part of the hashed text.
  if (timestamp == 0) timestamp = invoice_clock_now();
  OnchainInvoice::Fields f;
  f.message = message;
  f.amount_sat = max ? InvoiceAmount::spend_max() : InvoiceAmount(total);
  f.exp = exp;
  f.time = timestamp;
  // Ten hex digits are 40 bits of the hash, short enough to read but not guaranteed unique;
  // save_invoice deals with clashes. Because the time is hashed too, the same outputs requested at
  // another second get a different id.
  f.id = sha256d_hex(outputs_text(outputs) + std::to_string(timestamp)).substr(0, 10);
  f.outputs = outputs;
  f.height = height;
  return std::make_shared<OnchainInvoice>(std::move(f));
}

void Abstract_Wallet::save_invoice(const std::shared_ptr<Invoice>& invoice) {
  if (!invoice) throw VantorelError("Unsupported invoice type");
  std::string key;
  {
    std::lock_guard guard(lock);
    if (invoice->type() == PR_TYPE_LN) {
      // A Lightning invoice is filed under its own key, so saving it again overwrites the earlier
      // entry, and without a key there is nothing to file it under.
      key = invoice->key();
      if (key.empty()) throw InvoiceError(_("Cannot decode Lightning invoice: its payment hash is unknown"));
    } else if (auto onchain = std::dynamic_pointer_cast<OnchainInvoice>(invoice);
               onchain && invoice->type() == PR_TYPE_ONCHAIN) {
      // Two different invoices never share a key: when the id is taken by
      // another invoice, an id made by create_invoice is extended with
      // more hex digits of the same hash; any other id (or one that is
      // still taken at full length) gets a suffix "-2", "-3", ...
      auto table = db_->get_dict(kInvoices);
      const json own = form_without_id(*onchain);
      // A key counts as free when it is empty, holds this same object, or holds a record equal
      // apart from its id. Saving an unchanged invoice twice therefore keeps one entry. An entry
      // that cannot be parsed counts as taken, so it is not overwritten.
      const auto free_for_us = [&](const std::string& candidate) {
        const StoredValue held = table->get(candidate);
        if (held.is_null()) return true;
        try {
          const auto other = record_of(held);
          return other.get() == onchain.get() || form_without_id(*other) == own;
        } catch (const InvoiceError&) {
          return false;
        }
      };
      key = onchain->id();
      if (!free_for_us(key)) {
        std::string found;
        // This has to be the same hash input as in create_invoice, or the prefix test below would
        // not recognise the ids made there.
        const std::string full = sha256d_hex(outputs_text(onchain->outputs()) + std::to_string(onchain->time()));
        if (!key.empty() && full.starts_with(key)) {
          // Grows the id two digits at a time: a taken 10-digit id is tried at 12, then 14, and so
          // on up to the 64 digits of the full hash. The loop stops at the first free length.
          for (std::size_t n = key.size() + 2; n <= full.size() && found.empty(); n += 2)
            if (free_for_us(full.substr(0, n))) found = full.substr(0, n);
        }
        // Runs only when no longer prefix was found, and has no upper bound: the table is finite,
        // so some suffix is free.
        for (int k = 2; found.empty(); ++k)
          if (free_for_us(key + "-" + std::to_string(k))) found = key + "-" + std::to_string(k);
        logger().info(fmt::format("invoice id {} is taken by another invoice; saving it as {}", key, found));
        key = found;
        // This changes the caller's record as well, so that its id and the key it is filed under
        // stay the same.
        onchain->set_id(key);
      }
      // An invoice that is already paid is logged but still saved. The call takes lock again while
      // it is held here, so lock has to be a recursive mutex.
      if (is_onchain_invoice_paid(*onchain).first) logger().info("saving invoice... but it is already paid!");
      std::lock_guard tx_guard(transaction_lock);
      // Indexing waits until the key is final; with the earlier id the index would point at the
      // other invoice.
      for (const auto& o : onchain->outputs()) invoices_by_script_[bh2u(o->scriptpubkey)].insert(key);
    } else {
      throw VantorelError("Unsupported invoice type");
    }
    db_->get_dict(kInvoices)->set(key, invoice);
  }
  save_db();
}

std::vector<std::shared_ptr<Invoice>> Abstract_Wallet::get_invoices() const {
  std::vector<std::shared_ptr<Invoice>> out;
  auto table = db_->get_dict(kInvoices);
  for (const auto& [key, value] : table->items()) {
    auto record = record_of(value);
    bind_lightning_key(record, key);
    out.push_back(std::move(record));
  }
  // Oldest first; the stable sort leaves records with equal times in table order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->time() < b->time(); });
  return out;
}

std::shared_ptr<Invoice> Abstract_Wallet::get_invoice(const std::string& key) const {
  const StoredValue value = db_->get_dict(kInvoices)->get(key);
  if (value.is_null()) return nullptr;
  auto record = record_of(value);
  bind_lightning_key(record, key);
  return record;
}

void Abstract_Wallet::delete_invoice(const std::string& key) {
  auto table = db_->get_dict(kInvoices);
  // A key that is not in the table may still belong to a payment the Lightning worker tracks, so
  // it is passed on; without a worker the call does nothing.
  if (table->contains(key)) {
    table->erase(key);
    save_db();
  } else if (auto worker = lnworker()) {
    worker->delete_payment(key);
  }
}

void Abstract_Wallet::clear_invoices() {
  auto table = db_->get_dict(kInvoices);
  for (const std::string& key : table->keys()) table->erase(key);
  save_db();
}

void Abstract_Wallet::import_invoices(const std::string& path) {
  // The reader has checked the whole file before the first save. Each record then goes through
  // save_invoice, so importing the same file twice adds no duplicates, while a clash with a
  // different invoice gives the imported one a new id.
  for (const auto& record : read_import_records(path, [](const OnchainInvoice&) {})) save_invoice(record);
}

void Abstract_Wallet::export_invoices(const std::string& path) const {
  json list = json::array();
  for (const auto& record : get_invoices()) list.push_back(record->to_json());
  write_json_file(path, list);
}

int Abstract_Wallet::get_invoice_status(const Invoice& invoice) const {
  // The status stays PR_UNKNOWN for a Lightning invoice when there is no worker to ask. Expiry is
  // applied last, on top of whatever was found.
  int status = PR_UNKNOWN;
  if (const auto* ln = dynamic_cast<const LNInvoice*>(&invoice)) {
    if (auto worker = lnworker()) status = worker->get_invoice_status(*ln);
  } else if (const auto* onchain = dynamic_cast<const OnchainInvoice*>(&invoice)) {
    status = is_onchain_invoice_paid(*onchain).first ? PR_PAID : PR_UNPAID;
  }
  return check_expired_status(invoice, status, invoice_clock_now());
}

json Abstract_Wallet::export_invoice(const Invoice& invoice) const {
  const int status = get_invoice_status(invoice);
  json d = json::object();
  d["is_lightning"] = invoice.is_lightning();
  if (const auto* ln = dynamic_cast<const LNInvoice*>(&invoice)) {
    const auto sat = ln->get_amount_sat();
    d["amount_LTC"] = format_satoshis(sat ? Amount(*sat) : Amount());
  } else if (const auto* onchain = dynamic_cast<const OnchainInvoice*>(&invoice)) {
    d["amount_LTC"] = format_satoshis(amount_for_text(onchain->get_amount_sat()));
  }
  d["message"] = invoice.message();
  d["timestamp"] = invoice.time();
  d["expiration"] = invoice.exp();
  d["status"] = status;
  d["status_str"] = invoice.get_status_str(status);
  if (const auto* ln = dynamic_cast<const LNInvoice*>(&invoice)) {
    d["invoice"] = ln->invoice();
    d["amount_msat"] = optional_int_json(ln->get_amount_msat());
    // The worker is asked only about unpaid invoices, so a missing "can_pay" means the question
    // did not apply and not that the answer was no.
    if (auto worker = lnworker(); worker && status == PR_UNPAID) d["can_pay"] = worker->can_pay_invoice(*ln);
  } else if (const auto* onchain = dynamic_cast<const OnchainInvoice*>(&invoice)) {
    d["amount_sat"] = amount_json(onchain->get_amount_sat());
    // Taken from the record's own JSON form, so exported outputs have the same shape as stored
    // ones.
    d["outputs"] = onchain->to_json().at("outputs");
    if (const auto bip70 = onchain->bip70()) {
      d["bip70"] = *bip70;
      const auto requestor = onchain->requestor();
      d["requestor"] = requestor ? json(*requestor) : json(nullptr);
    }
  }
  return d;
}

std::pair<bool, std::vector<std::string>> Abstract_Wallet::is_onchain_invoice_paid(
    const OnchainInvoice& invoice) const {
  // The amount each output script must receive ("!" asks for any payment).
  std::map<std::string, std::int64_t> required;
  std::map<std::string, Bytes> scripts;
  for (const auto& o : invoice.outputs()) {
    const std::string hex = bh2u(o->scriptpubkey);
    // Needs are added up per script, because coins can only be looked up per script: outputs of
    // 1000 and 2000 to one address need 3000 in total. A maximum output adds 1, so any coin of at
    // least one satoshi covers it.
    required[hex] += o->value.is_max() ? 1 : o->value.sats();
    scripts.emplace(hex, o->scriptpubkey);
  }
  // An invoice without outputs asks for nothing that could be paid.
  if (required.empty()) return {false, {}};
  const std::int64_t invoice_height = invoice.height();
  std::vector<std::string> relevant;
  std::lock_guard guard(lock);
  for (const auto& [hex, need] : required) {
    const auto prevouts = db_->get_prevouts_by_scripthash(script_to_scripthash(ByteSpan(scripts.at(hex))));
    // One script without coins settles the matter, since all scripts have to be covered.
    if (prevouts.empty()) return {false, {}};
    std::int64_t total = 0;
    for (const auto& [prevout, value] : prevouts) {
      const std::string txid = prevout.txid_hex();
      const int height = get_tx_height(txid).height;
      // Coins mined before the invoice was made do not pay it.
      if (height > 0 && height <= invoice_height) continue;
      total += value;
      // One transaction may pay several scripts or the same script twice; its id is listed once.
      if (std::find(relevant.begin(), relevant.end(), txid) == relevant.end()) relevant.push_back(txid);
    }
    if (total < need) return {false, {}};
  }
  return {true, relevant};
}

std::vector<std::shared_ptr<OnchainInvoice>> Abstract_Wallet::get_relevant_invoices_for_tx(
    const Transaction& tx) const {
  // A set, so an invoice with several outputs in the transaction is returned once. The lock covers
  // the index lookup alone and is released before the records are read.
  std::set<std::string> keys;
  {
    std::lock_guard tx_guard(transaction_lock);
    for (const auto& o : tx.outputs()) {
      const auto it = invoices_by_script_.find(bh2u(o.scriptpubkey));
      if (it != invoices_by_script_.end()) keys.insert(it->second.begin(), it->second.end());
    }
  }
  std::vector<std::shared_ptr<OnchainInvoice>> out;
  for (const std::string& key : keys) {
    // The invoice may have gone (or its key been reused) since it was
    // indexed: check that it still pays one of the outputs.
    auto onchain = std::dynamic_pointer_cast<OnchainInvoice>(get_invoice(key));
    if (!onchain) continue;
    bool pays = false;
    for (const auto& mine : onchain->outputs())
      for (const auto& o : tx.outputs())
        if (o.scriptpubkey == mine->scriptpubkey) pays = true;
    if (pays) out.push_back(std::move(onchain));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->time() < b->time(); });
  return out;
}

// ---------------------------------------------------------------------------
// Requests

std::shared_ptr<OnchainInvoice> Abstract_Wallet::make_payment_request(const std::string& address,
                                                                      std::optional<std::int64_t> amount_sat,
                                                                      const std::string& message,
                                                                      std::optional<std::int64_t> expiration) {
  if (!is_address(address)) throw VantorelError(_("Invalid Litecoin address."));
  // No amount is stored as 0, which get_onchain_request_status treats as met by the first coin
  // that counts.
  const std::int64_t amount = amount_sat.value_or(0);
  const std::int64_t timestamp = invoice_clock_now();
  OnchainInvoice::Fields f;
  f.message = message;
  f.amount_sat = InvoiceAmount(amount);
  f.exp = expiration.value_or(0);
  f.time = timestamp;
  f.id = sha256d_hex(address + std::to_string(timestamp)).substr(0, 10);
  f.outputs = {PartialTxOutput::from_address_and_value(address, amount)};
  f.height = get_local_height();
  return std::make_shared<OnchainInvoice>(std::move(f));
}

std::string Abstract_Wallet::add_payment_request(const std::shared_ptr<Invoice>& request) {
  if (!request) throw VantorelError("Unsupported invoice type");
  std::string key;
  if (auto onchain = std::dynamic_pointer_cast<OnchainInvoice>(request)) {
    // On-chain requests are filed by address and not by id, so a new request for an address
    // replaces the earlier one.
    key = onchain->get_address();
    if (!is_address(key)) throw VantorelError(_("Invalid Litecoin address."));
    if (!is_mine(key)) throw VantorelError(_("Address not in wallet."));
  } else {
    key = request->key();
    if (key.empty()) throw InvoiceError(_("Cannot decode Lightning invoice: its payment hash is unknown"));
  }
  db_->get_dict(kRequests)->set(key, request);
  // The label matters beyond display: get_request_URI takes its message from the address label and
  // not from the record. This method does not call save_db itself; import_requests does so once
  // after its loop.
  set_label(key, request->message());
  return key;
}

std::shared_ptr<Invoice> Abstract_Wallet::get_request(const std::string& key) const {
  const StoredValue value = db_->get_dict(kRequests)->get(key);
  if (value.is_null()) return nullptr;
  auto record = record_of(value);
  bind_lightning_key(record, key);
  return record;
}

std::vector<std::shared_ptr<Invoice>> Abstract_Wallet::get_sorted_requests() const {
  std::vector<std::shared_ptr<Invoice>> out;
  for (const auto& [key, value] : db_->get_dict(kRequests)->items()) {
    auto record = record_of(value);
    bind_lightning_key(record, key);
    out.push_back(std::move(record));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->time() < b->time(); });
  return out;
}

int Abstract_Wallet::get_request_status(const std::string& key) const {
  const auto request = get_request(key);
  if (!request) return PR_UNKNOWN;
  return get_request_status(key, *request);
}

int Abstract_Wallet::get_request_status(const std::string& key, const Invoice& request) const {
  int status = PR_UNKNOWN;
  if (request.is_lightning()) {
    if (auto worker = lnworker()) status = worker->get_payment_status(key);
  } else if (const auto* onchain = dynamic_cast<const OnchainInvoice*>(&request)) {
    // Paid only once every output counted towards it is confirmed: until
    // then the payment can still be double-spent.
    const auto [paid, conf] = get_onchain_request_status(*onchain);
    // A request covered only with the help of unmined coins has 0 confirmations and is
    // PR_UNCONFIRMED; from 1 on it is PR_PAID.
    status = !paid ? PR_UNPAID : conf.value_or(0) >= 1 ? PR_PAID : PR_UNCONFIRMED;
  }
  return check_expired_status(request, status, invoice_clock_now());
}

std::pair<bool, std::optional<int>> Abstract_Wallet::get_onchain_request_status(const OnchainInvoice& request) const {
  const std::string address = request.get_address();
  const InvoiceAmount amount_value = request.get_amount_sat();
  // As with invoices, a maximum amount is met by any payment, expressed as a need of 1 satoshi.
  const std::int64_t amount = amount_value.is_max() ? 1 : amount_value.sats();
  const std::int64_t request_height = request.height();
  std::vector<std::pair<int, std::int64_t>> coins;  // (confirmations, value)
  {
    std::lock_guard guard(lock);
    for (const auto& [outpoint, entry] : get_addr_io(address).received) {
      // The outpoint key is text of the form "txid:index", and the part before the colon is the
      // transaction id.
      const std::string txid = outpoint.substr(0, outpoint.find(':'));
      const TxMinedInfo mined = get_tx_height(txid);
      // Coins mined before the request was made do not pay it.  The height
      // is the one the coin counts at: a claim not proved yet counts as an
      // unconfirmed payment.
      const int height = std::get<0>(entry);
      if (height > 0 && height <= request_height) continue;
      coins.emplace_back(mined.conf.value_or(0), std::get<1>(entry));
    }
  }
  // Most confirmed coins come first, so the loop below reaches the amount with the best confirmed
  // coins, and the coin that completes it is the least confirmed one used. For an amount of 1000
  // and coins (6, 600), (3, 500), (0, 900), the sum is 1100 at the second coin and the result is
  // {true, 3}.
  std::sort(coins.begin(), coins.end(), [](const auto& a, const auto& b) { return a > b; });
  std::int64_t sum = 0;
  for (const auto& [conf, value] : coins) {
    sum += value;
    if (sum >= amount) return {true, conf};
  }
  // Reached when the coins fall short, and also when there are none, so a request for 0 is not
  // paid before something arrives.
  return {false, std::nullopt};
}

std::optional<json> Abstract_Wallet::get_formatted_request(const std::string& key) const {
  const auto request = get_request(key);
  if (!request) return std::nullopt;
  return export_request(*request);
}

json Abstract_Wallet::export_request(const Invoice& request) const {
  const auto* ln = dynamic_cast<const LNInvoice*>(&request);
  const auto* onchain = dynamic_cast<const OnchainInvoice*>(&request);
  // The key must match the one add_payment_request filed the request under: payment hash for
  // Lightning, address for on-chain.
  const std::string key = ln ? ln->rhash() : onchain ? onchain->get_address() : request.key();
  const int status = get_request_status(key);
  json d = json::object();
  d["is_lightning"] = request.is_lightning();
  if (ln) {
    const auto sat = ln->get_amount_sat();
    d["amount_LTC"] = format_satoshis(sat ? Amount(*sat) : Amount());
  } else if (onchain) {
    d["amount_LTC"] = format_satoshis(amount_for_text(onchain->get_amount_sat()));
  }
  d["message"] = request.message();
  d["timestamp"] = request.time();
  d["expiration"] = request.exp();
  d["status"] = status;
  d["status_str"] = request.get_status_str(status);
  if (ln) {
    d["rhash"] = ln->rhash();
    d["invoice"] = ln->invoice();
    d["amount_msat"] = optional_int_json(ln->get_amount_msat());
    if (auto worker = lnworker(); worker && status == PR_UNPAID) d["can_receive"] = worker->can_receive_invoice(*ln);
  } else if (onchain) {
    const auto [paid, conf] = get_onchain_request_status(*onchain);
    (void)paid;
    d["amount_sat"] = amount_json(onchain->get_amount_sat());
    d["address"] = onchain->get_address();
    d["URI"] = get_request_URI(*onchain);
    // A confirmation count exists only once the amount is covered, so the field is absent for
    // unpaid and partly paid requests.
    if (conf) d["confirmations"] = *conf;
  }
  if (const auto payserver = config().get_netaddress("payserver_address")) {
    const json root_setting = config().get("payserver_root", "/r");
    const std::string root = root_setting.is_string() ? root_setting.get<std::string>() : std::string("/r");
    const json keyfile = config().get("ssl_keyfile");
    // Both an unset key file and an empty string mean plain http.
    const bool use_ssl = keyfile.is_string() ? !keyfile.get_ref<const std::string&>().empty() : !keyfile.is_null();
    // NetAddress::to_string puts an IPv6 host in brackets, as a URL needs.
    const std::string base = std::string(use_ssl ? "https" : "http") + "://" + payserver->to_string();
    d["view_url"] = base + root + "/pay?id=" + key;
    // "URI" is set for on-chain requests alone, so this test keeps Lightning requests from getting
    // a BIP70 link.
    if (use_ssl && d.contains("URI")) d["bip70_url"] = base + "/bip70/" + key + ".bip70";
  }
  return d;
}

std::string Abstract_Wallet::get_request_URI(const OnchainInvoice& request) const {
  const std::string address = request.get_address();
  const std::string message = get_label(address);
  std::optional<std::int64_t> amount;
  // A maximum amount has no number to put in the URI, so it is left out, as are a zero time and a
  // zero expiry below.
  if (const auto a = request.amount_sat(); a && !a->is_max()) amount = a->sats();
  json extra = json::object();
  if (request.time() != 0) extra["time"] = std::to_string(request.time());
  if (request.exp() != 0) extra["exp"] = std::to_string(request.exp());
  return create_bip21_uri(address, amount, message, extra);
}

void Abstract_Wallet::sign_payment_request(const std::string& key, const std::string& alias,
                                           const std::string& alias_addr,
                                           const std::optional<std::string>& password) {
  const auto request = get_request(key);
  if (!request) throw VantorelError(_("Request not found") + ": " + key);
  const auto onchain = std::dynamic_pointer_cast<OnchainInvoice>(request);
  if (!onchain) throw VantorelError(_("Only on-chain requests can be signed"));
  // Key export and signing can throw, for instance on a wrong password, so they come before
  // set_bip70: a failure leaves the stored request unsigned and unchanged.
  const std::string alias_privkey = export_private_key(alias_addr, password);
  const Bytes unsigned_request = make_unsigned_request(*onchain);
  const Bytes signed_request = sign_request_with_alias(ByteSpan(unsigned_request), alias, alias_privkey);
  onchain->set_bip70(bh2u(signed_request));
  // get_request may have returned a fresh copy, so the signed record is stored explicitly.
  db_->get_dict(kRequests)->set(key, onchain);
  save_db();
}

void Abstract_Wallet::delete_request(const std::string& key) {
  if (db_->get_dict(kRequests)->contains(key)) {
    remove_payment_request(key);
    save_db();
  } else if (auto worker = lnworker()) {
    worker->delete_payment(key);
  }
}

// Removes the entry without saving and reports whether there was one; delete_request adds the
// save.
bool Abstract_Wallet::remove_payment_request(const std::string& key) {
  auto table = db_->get_dict(kRequests);
  if (!table->contains(key)) return false;
  table->erase(key);
  return true;
}

void Abstract_Wallet::clear_requests() {
  auto table = db_->get_dict(kRequests);
  // keys() is walked instead of the live entries because the loop erases as it goes.
  for (const std::string& key : table->keys()) table->erase(key);
  save_db();
}

void Abstract_Wallet::import_requests(const std::string& path) {
  // A request's address must be a valid address of this wallet.
  const auto records = read_import_records(path, [this](const OnchainInvoice& record) {
    const std::string address = record.get_address();
    if (!is_address(address)) throw VantorelError(_("Invalid Litecoin address."));
    if (!is_mine(address)) throw VantorelError(_("Address not in wallet."));
  });
  // Addresses were checked for the whole file above, so a foreign address in the last record stops
  // the import before the first one is added.
  for (const auto& record : records) add_payment_request(record);
  save_db();
}

void Abstract_Wallet::export_requests(const std::string& path) const {
  json list = json::array();
  for (const auto& record : get_sorted_requests()) list.push_back(record->to_json());
  write_json_file(path, list);
}

std::vector<std::string> Abstract_Wallet::get_unused_addresses() const {
  std::set<std::string> in_use_by_request;
  // Any request that has not expired reserves its address, paid ones included. An expired request
  // frees its address again, provided the history test below finds it unused.
  for (const std::string& key : db_->get_dict(kRequests)->keys())
    if (get_request_status(key) != PR_EXPIRED) in_use_by_request.insert(key);
  std::vector<std::string> out;
  for (const std::string& address : get_receiving_addresses()) {
    if (in_use_by_request.contains(address)) continue;
    // Used once any transaction touches it, reported by the server or not.
    if (db_->get_addr_history(address).empty() && !is_used(address)) out.push_back(address);
  }
  return out;
}

}  // namespace vantorel
