/*
 * Turns the calls of the Send and Receive tabs into calls on the wallet, its Lightning worker and
 * the payment-request objects behind the opaque handles. No state is kept here: a function unwraps
 * the handle, forwards the work and hands back plain values, views or shared pointers. Calls that
 * may block check the calling thread first and only then look for a worker. Outputs of invoices
 * and requests are copied on the way in and out. For a channel, funding_tx_maker supplies the
 * builder, funding_output_value reads the amount from a built transaction, and open_channel passes
 * such a transaction to the worker.
 */
#include "gui/interfaces/payments.h"

#include <stdexcept>
#include <utility>

#include "core/bitcoin.h"
#include "core/i18n.h"
#include "core/payment_uri.h"
#include "core/psbt.h"
#include "core/util.h"
#include "gui/interfaces/seam_detail.h"
#include "lightning/lnchannel.h"
#include "lightning/lnutil.h"
#include "lightning/lnwallet.h"
#include "wallet/bip70.h"
#include "wallet/contacts.h"
#include "wallet/invoices.h"
#include "wallet/plugin_hooks.h"
#include "wallet/wallet.h"

namespace vantorel::interfaces {

namespace {

// Callers run this before anything else, so a call from the wrong thread fails even when Lightning
// is disabled; `what` names the operation being checked.
void assert_may_block(const Wallet& wallet, const char* what) { detail::rules_of(wallet)->assert_may_block(what); }

// Null both when the wallet has no worker and when its worker is of another class. The shared
// pointer keeps the worker alive through a blocking call.
std::shared_ptr<ln::LNWallet> ln_wallet_of(const Abstract_Wallet& w) {
  return std::dynamic_pointer_cast<ln::LNWallet>(w.lnworker());
}

std::shared_ptr<ln::LNWallet> require_ln_wallet(const Abstract_Wallet& w) {
  auto worker = ln_wallet_of(w);
  if (!worker) throw UserFacingException(_("Lightning is disabled"));
  return worker;
}

// Makes a new object for each output, so a later change on one side does not reach the other. Null
// entries are dropped, so the result can be shorter than the input and positions need not match.
TxBuildOutputs copy_outputs(const std::vector<std::shared_ptr<PartialTxOutput>>& outputs) {
  TxBuildOutputs out;
  out.reserve(outputs.size());
  for (const auto& o : outputs)
    if (o) out.push_back(std::make_shared<PartialTxOutput>(*o));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Receiving

bool can_create_addresses(const Wallet& wallet) { return detail::wallet_of(wallet)->is_deterministic(); }

std::optional<std::string> get_unused_address(const Wallet& wallet) {
  return detail::wallet_of(wallet)->get_unused_address();
}

std::string get_receiving_address(const Wallet& wallet) { return detail::wallet_of(wallet)->get_receiving_address(); }

std::string create_new_receiving_address(Wallet& wallet) {
  return detail::wallet_of(wallet)->create_new_address(/*for_change=*/false);
}

bool is_mine(const Wallet& wallet, const std::string& address) { return detail::wallet_of(wallet)->is_mine(address); }

bool is_address_used(const Wallet& wallet, const std::string& address) {
  return detail::wallet_of(wallet)->is_used(address);
}

std::string add_onchain_request(Wallet& wallet, const std::string& address, std::optional<std::int64_t> amount_sat,
                                const std::string& message, std::int64_t expiry) {
  const auto w = detail::wallet_of(wallet);
  const auto request = w->make_payment_request(address, amount_sat, message, expiry);
  const std::string key = w->add_payment_request(request);
  // Comes last so that the file written includes the new request; an exception from building or
  // storing it skips the save.
  w->save_db();
  return key;
}

void sign_payment_request(Wallet& wallet, const std::string& key, const std::string& alias,
                          const std::string& alias_address, const std::optional<std::string>& password) {
  detail::wallet_of(wallet)->sign_payment_request(key, alias, alias_address, password);
}

// Has no thread check, unlike the calls below that go through require_ln_wallet, and treats a
// missing worker as an answer, not an error.
bool lightning_has_channels(const Wallet& wallet) {
  const auto worker = detail::wallet_of(wallet)->lnworker();
  return worker && worker->has_channels();
}

std::string add_lightning_request(Wallet& wallet, std::optional<std::int64_t> amount_sat, const std::string& message,
                                  std::int64_t expiry) {
  assert_may_block(wallet, "add_lightning_request");
  const auto worker = require_ln_wallet(*detail::wallet_of(wallet));
  // A request without an amount reaches the worker as 0, so "no amount" and an explicit 0 are the
  // same from here on.
  return worker->add_request(amount_sat.value_or(0), message, expiry);
}

// ---------------------------------------------------------------------------
// Invoices

InvoiceView describe_invoice(const Invoice& invoice) {
  InvoiceView view;
  view.key = invoice.key();
  view.message = invoice.message();
  // The class decides which fields are filled; those of the other kind keep their defaults. An
  // invoice of neither class yields just its key and message.
  if (const auto* ln = dynamic_cast<const LNInvoice*>(&invoice)) {
    view.is_lightning = true;
    view.lightning_invoice = ln->invoice();
    view.amount_msat = ln->get_amount_msat();
  } else if (const auto* onchain = dynamic_cast<const OnchainInvoice*>(&invoice)) {
    view.outputs = copy_outputs(onchain->outputs());
  }
  return view;
}

std::shared_ptr<Invoice> make_lightning_invoice(const std::string& text, std::optional<std::int64_t> amount_msat) {
  return std::make_shared<LNInvoice>(text, amount_msat);
}

std::shared_ptr<Invoice> create_onchain_invoice(Wallet& wallet, const TxBuildOutputs& outputs,
                                                const std::string& message, const PaymentRequest* request,
                                                const json& uri) {
  // The invoice gets its own outputs, so the caller may go on editing the ones it passed.
  return detail::wallet_of(wallet)->create_invoice(copy_outputs(outputs), message, request, uri);
}

void save_invoice(Wallet& wallet, const std::shared_ptr<Invoice>& invoice) {
  const auto w = detail::wallet_of(wallet);
  w->save_invoice(invoice);
  w->save_db();
}

// Match results by key, not by position: with keys {a, x, b} and x unknown, the result is {a, b}.
std::vector<std::shared_ptr<Invoice>> get_invoices(Wallet& wallet, const std::vector<std::string>& keys) {
  const auto w = detail::wallet_of(wallet);
  std::vector<std::shared_ptr<Invoice>> out;
  for (const std::string& key : keys)
    if (auto invoice = w->get_invoice(key)) out.push_back(std::move(invoice));
  return out;
}

bool pay_lightning_invoice(Wallet& wallet, const std::string& invoice, std::optional<std::int64_t> amount_msat,
                           int attempts) {
  assert_may_block(wallet, "pay_lightning_invoice");
  const auto worker = require_ln_wallet(*detail::wallet_of(wallet));
  // The worker answers with a pair; its first part is the success flag and the second is dropped.
  return worker->pay(invoice, amount_msat, attempts).first;
}

// ---------------------------------------------------------------------------
// Payment URIs and BIP70

json parse_payment_uri(const std::string& uri, OnPaymentRequestFetched on_pr) {
  // Stays empty when `on_pr` is empty. Wrapping it regardless would give parse_URI a callback that
  // looks usable but throws std::bad_function_call once invoked.
  OnPaymentRequest callback;
  if (on_pr) {
    // The value arrives type-erased. The pointer form of any_cast gives null for another type
    // instead of throwing, so such a value is ignored and `on_pr` is not called. Taking `value` by
    // value lets the request be moved out of it.
    callback = [on_pr = std::move(on_pr)](std::any value) {
      if (auto* request = std::any_cast<PaymentRequest>(&value))
        on_pr(std::make_shared<PaymentRequest>(std::move(*request)));
    };
  }
  return parse_URI(json(uri), std::move(callback));
}

PaymentRequestView describe_payment_request(const PaymentRequest& request) {
  PaymentRequestView view;
  // Read before the early return, so a request that did not parse still reports its error while
  // the other fields keep their defaults.
  view.error = request.error();
  // A request that did not parse has nothing else to read.
  if (!request.has_expired().has_value()) return view;
  view.id = request.get_id();
  view.requestor = request.get_requestor();
  view.memo = request.get_memo();
  view.amount_sat = request.get_amount();
  view.outputs = copy_outputs(request.get_outputs());
  return view;
}

bool verify_payment_request(const Wallet& wallet, PaymentRequest& request) {
  assert_may_block(wallet, "verify_payment_request");
  const auto w = detail::wallet_of(wallet);
  Contacts& contacts = w->contacts();
  // The lookup holds the contact book by reference, so it must not be kept for use after this call
  // returns.
  return request.verify([&contacts](const std::string& alias) { return contacts.resolve(alias); });
}

// ---------------------------------------------------------------------------
// Channels

NodeIdCheck check_connect_str(const std::string& connect_str) {
  NodeIdCheck check;
  try {
    // Just the format error becomes text; other exceptions reach the caller. When the text is
    // malformed the assignment never happens, so `node_id_hex` stays empty.
    check.node_id_hex = bh2u(ln::extract_nodeid(connect_str).first);
  } catch (const ln::ConnStringFormatError& e) {
    check.error = e.what();
  }
  return check;
}

TxBuildMaker funding_tx_maker(Wallet& wallet, TxBuildCoins coins, const TxOutputValue& funding) {
  // The maker can be called again and again with different fees, because it owns its coins and
  // funding value and builds its outputs afresh each time. The wallet is captured by reference and
  // must outlive the maker.
  return [&wallet, coins = std::move(coins), funding](const TxBuildFee& fee) {
    TxBuildOutputs outputs = {PartialTxOutput::from_address_and_value(ln::ln_dummy_address(), funding)};
    auto tx = make_unsigned_transaction(wallet, coins, outputs, fee);
    // A channel refers to its funding transaction by id, and a replacement with a higher fee would
    // have a different id.
    tx->set_rbf(false);
    return tx;
  };
}

std::optional<std::int64_t> funding_output_value(const PartialTransaction& tx) {
  // Outputs carry scripts, not addresses, so the placeholder is converted once and compared in
  // that form. The first match wins; an output still marked as the maximum has no figure to return
  // and is passed over.
  const Bytes placeholder = address_to_script_bytes(ln::ln_dummy_address());
  for (const auto& o : tx.outputs())
    if (o.scriptpubkey == placeholder && !o.value.is_max()) return o.value.sats();
  return std::nullopt;
}

OpenedChannel open_channel(Wallet& wallet, const std::string& connect_str, const PartialTransaction& funding_tx,
                           std::int64_t funding_sat, std::int64_t push_sat,
                           const std::optional<std::string>& password) {
  assert_may_block(wallet, "open_channel");
  const auto worker = require_ln_wallet(*detail::wallet_of(wallet));
  auto [chan, tx] = worker->open_channel(connect_str, funding_tx, funding_sat, push_sat, password);
  OpenedChannel opened;
  // Without a channel the node id stays empty and the confirmations 0, yet the transaction the
  // worker returned is still handed back.
  if (chan) {
    opened.node_id_hex = bh2u(chan->node_id());
    opened.required_confirmations = chan->funding_txn_minimum_depth();
  }
  opened.funding_tx = std::make_shared<PartialTransaction>(std::move(tx));
  return opened;
}

// ---------------------------------------------------------------------------
// Hooks

bool hook_abort_send(qt::VantorelWindow& window) { return run_hook<hooks::abort_send>(window); }

void hook_create_send_tab(QGridLayout& grid) { run_hook<hooks::create_send_tab>(grid); }

void hook_do_clear(qt::VantorelWindow& window) { run_hook<hooks::do_clear>(window); }

}  // namespace vantorel::interfaces
