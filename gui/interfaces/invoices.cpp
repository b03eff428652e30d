/*
 * Turns the daemon wallet's stored invoices and requests into plain rows that hold no pointer back
 * into the wallet. The calls that take a wallet view first ask daemon_wallet for the wallet behind
 * it, and a null answer becomes an empty result or a deletion that does nothing. Two helpers build
 * the rows: they copy the common fields, then use dynamic_cast to tell Lightning records from
 * on-chain ones and fill in what belongs to that kind. The list calls and the single-row calls
 * share these helpers, so a row looks the same whichever way it was fetched.
 */
#include "gui/interfaces/invoices.h"

#include <stdexcept>

#include "gui/interfaces/seam_detail.h"
#include "lightning/lnutil.h"
#include "lightning/lnwallet.h"
#include "wallet/invoices.h"
#include "wallet/plugin_hooks.h"
#include "wallet/wallet.h"

namespace vantorel::interfaces {

// Inside this namespace the bare names are the front ends' constants and the qualified ones the
// wallet's. Rows carry the wallet's type and status integers over without mapping, so a value
// changed on one side alone must stop the build.
static_assert(PR_TYPE_ONCHAIN == vantorel::PR_TYPE_ONCHAIN && PR_TYPE_LN == vantorel::PR_TYPE_LN);
static_assert(PR_UNPAID == vantorel::PR_UNPAID && PR_EXPIRED == vantorel::PR_EXPIRED &&
              PR_UNKNOWN == vantorel::PR_UNKNOWN && PR_PAID == vantorel::PR_PAID &&
              PR_INFLIGHT == vantorel::PR_INFLIGHT && PR_FAILED == vantorel::PR_FAILED &&
              PR_ROUTING == vantorel::PR_ROUTING && PR_UNCONFIRMED == vantorel::PR_UNCONFIRMED);

namespace {

// The daemon's wallet behind the view; none for a view of another kind
// (a front-end test's stand-in), which has no invoices or requests.
using detail::daemon_wallet;

// Null when the wallet has no worker or one of another kind. The result shares ownership, so
// callers keep it in a local while they pass the raw pointer on.
std::shared_ptr<ln::LNWallet> ln_wallet_of(const Abstract_Wallet& w) {
  return std::dynamic_pointer_cast<ln::LNWallet>(w.lnworker());
}

// The worker may be null, which leaves payment_attempts at 0.
InvoiceRow invoice_row(const Abstract_Wallet& w, const Invoice& invoice, const ln::LNWallet* worker) {
  InvoiceRow row;
  row.key = invoice.key();
  row.kind = invoice.type();
  // A stored time of 0 means that none was recorded, so the field stays empty instead of showing
  // the epoch.
  if (invoice.time() != 0) row.time = invoice.time();
  row.message = invoice.message();
  row.status = w.get_invoice_status(invoice);
  row.status_text = invoice.get_status_str(row.status);
  if (const auto* ln = dynamic_cast<const LNInvoice*>(&invoice)) {
    // An invoice that names no amount leaves row.amount at its default.
    if (const auto sat = ln->get_amount_sat()) row.amount = *sat;
    row.lightning_invoice = ln->invoice();
  } else if (const auto* onchain = dynamic_cast<const OnchainInvoice*>(&invoice)) {
    row.is_bip70 = onchain->bip70().has_value();
    const InvoiceAmount amount = onchain->get_amount_sat();
    // The spend-all marker is tested first, because such an amount has no fixed number of satoshis
    // to show.
    row.amount = amount.is_max() ? Amount(SPEND_MAX) : Amount(amount.sats());
    const auto outputs = onchain->outputs();
    row.outputs_count = outputs.size();
    // The address is asked for only when there is an output to take it from.
    if (!outputs.empty()) row.first_address = onchain->get_address();
  }
  // Looked up for on-chain invoices too, under their own key.
  if (worker) row.payment_attempts = worker->payment_logs(row.key).size();
  return row;
}

// The key comes from the caller instead of request.key(), since the wallet looks up on-chain
// requests by address. The status lookup needs that same key.
RequestRow request_row(const Abstract_Wallet& w, const std::string& key, const Invoice& request) {
  RequestRow row;
  row.key = key;
  row.kind = request.type();
  row.time = request.time();
  row.message = request.message();
  row.status = w.get_request_status(key, request);
  row.status_text = request.get_status_str(row.status);
  if (const auto* ln = dynamic_cast<const LNInvoice*>(&request)) {
    // Zero counts as no amount here, unlike in invoice_row: a request for 0 leaves the field
    // empty, one for 1500 sat holds 1500.
    if (const auto sat = ln->get_amount_sat(); sat && !sat->is_zero()) row.amount = Amount(*sat);
    row.lightning_invoice = ln->invoice();
  } else if (const auto* onchain = dynamic_cast<const OnchainInvoice*>(&request)) {
    const InvoiceAmount amount = onchain->get_amount_sat();
    if (amount.is_max())
      row.amount = Amount(SPEND_MAX);
    else if (amount.sats() != 0)
      row.amount = Amount(amount.sats());
    row.address = onchain->get_address();
    row.uri = w.get_request_URI(*onchain);
  }
  return row;
}

}  // namespace

std::vector<InvoiceRow> get_invoice_rows(Wallet& wallet) {
  const auto w = daemon_wallet(wallet);
  std::vector<InvoiceRow> rows;
  if (!w) return rows;
  const auto worker = ln_wallet_of(*w);
  // The shared pointer above keeps the worker alive for the whole loop, while each row gets only
  // the raw pointer.
  for (const auto& invoice : w->get_invoices()) rows.push_back(invoice_row(*w, *invoice, worker.get()));
  return rows;
}

std::optional<InvoiceRow> get_invoice_row(Wallet& wallet, const std::string& key) {
  const auto w = daemon_wallet(wallet);
  if (!w) return std::nullopt;
  const auto invoice = w->get_invoice(key);
  if (!invoice) return std::nullopt;
  const auto worker = ln_wallet_of(*w);
  return invoice_row(*w, *invoice, worker.get());
}

std::vector<RequestRow> get_request_rows(Wallet& wallet) {
  const auto w = daemon_wallet(wallet);
  std::vector<RequestRow> rows;
  if (!w) return rows;
  // Must be declared before the loop and live until its end, so that the statuses of all rows are
  // worked out against one local height.
  const AddressSynchronizer::LocalHeightScope height_scope(*w);
  for (const auto& request : w->get_sorted_requests()) {
    // Picks the key under which the request can be found again: the address for an on-chain
    // request, its own key otherwise. The front end hands this key back to get_request_row and
    // delete_request.
    const auto* onchain = dynamic_cast<const OnchainInvoice*>(request.get());
    rows.push_back(request_row(*w, onchain ? onchain->get_address() : request->key(), *request));
  }
  return rows;
}

std::optional<RequestRow> get_request_row(Wallet& wallet, const std::string& key) {
  const auto w = daemon_wallet(wallet);
  if (!w) return std::nullopt;
  const auto request = w->get_request(key);
  if (!request) return std::nullopt;
  return request_row(*w, key, *request);
}

std::vector<std::optional<RequestStatusRow>> get_request_statuses(Wallet& wallet,
                                                                  const std::vector<std::string>& keys) {
  const auto w = daemon_wallet(wallet);
  std::vector<std::optional<RequestStatusRow>> out;
  out.reserve(keys.size());
  if (!w) {
    // Without a wallet the answer still has one empty entry per key: three keys give three empty
    // entries.
    out.resize(keys.size());
    return out;
  }
  // One local height for the whole list: each status would read it again.
  const AddressSynchronizer::LocalHeightScope height_scope(*w);
  for (const std::string& key : keys) {
    const auto request = w->get_request(key);
    if (!request) {
      // An empty entry holds the place of a missing request, so out[i] still belongs to keys[i].
      // Skipping it would shift the later statuses onto the wrong keys.
      out.emplace_back();
      continue;
    }
    RequestStatusRow row;
    row.status = w->get_request_status(key, *request);
    row.status_text = request->get_status_str(row.status);
    out.emplace_back(std::move(row));
  }
  return out;
}

std::vector<PaymentLogRow> get_payment_log(Wallet& wallet, const std::string& key) {
  const auto w = daemon_wallet(wallet);
  std::vector<PaymentLogRow> rows;
  // Folds two cases into one null: no daemon wallet, and a wallet without a Lightning worker of
  // the expected kind.
  const auto worker = w ? ln_wallet_of(*w) : nullptr;
  if (!worker) return rows;
  for (const ln::PaymentAttemptLog& log : worker->payment_logs(key)) {
    auto [hops, channel, message] = log.formatted_tuple();
    rows.push_back({std::move(hops), std::move(channel), std::move(message)});
  }
  return rows;
}

void delete_invoice(Wallet& wallet, const std::string& key) {
  if (const auto w = daemon_wallet(wallet)) w->delete_invoice(key);
}

void delete_request(Wallet& wallet, const std::string& key) {
  if (const auto w = daemon_wallet(wallet)) w->delete_request(key);
}

void delete_lightning_payreq(Wallet& wallet, const std::string& key) {
  const auto w = daemon_wallet(wallet);
  if (!w) return;
  // Uses the worker as the wallet returns it, without the cast that ln_wallet_of makes, so a
  // worker of another kind is asked as well.
  if (auto worker = w->lnworker()) worker->delete_payment(key);
}

void hook_receive_list_menu(QMenu& menu, const std::string& key) { run_hook<hooks::receive_list_menu>(menu, key); }

}  // namespace vantorel::interfaces
