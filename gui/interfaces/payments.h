// What the Send and Receive tabs do with a wallet beyond the lists:
// creating on-chain and Lightning requests (and signing one with the
// user's alias), turning the Send form into an invoice and saving it,
// paying a Lightning invoice, reading payment URIs and the BIP70 requests
// they point at, and opening a Lightning channel.
//
// Invoices and payment requests are wallet objects the front end holds
// by pointer without seeing their class; it reads them through the plain
// views below.  Blocking calls (a Lightning request, a payment, opening a
// channel, verifying a BIP70 request, which may look up DNS) raise
// std::logic_error on the GUI and event-loop threads: run them on a task
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "gui/interfaces/tx_build.h"

class QGridLayout;

namespace vantorel {
class Invoice;
class PaymentRequest;
class PartialTransaction;
class TxOutputValue;
namespace qt {
class VantorelWindow;
}
namespace interfaces {

class Wallet;

// ---- Receiving

// Whether the wallet can make new addresses (a deterministic wallet).
bool can_create_addresses(const Wallet& wallet);
// The first receiving address that is unused and holds no live request.
std::optional<std::string> get_unused_address(const Wallet& wallet);
// The receiving address to show (unused first).
std::string get_receiving_address(const Wallet& wallet);
// A new receiving (not change) address.
std::string create_new_receiving_address(Wallet& wallet);
bool is_mine(const Wallet& wallet, const std::string& address);
// Whether the wallet has seen the address used.
bool is_address_used(const Wallet& wallet, const std::string& address);
// Builds the request for the address (expiry in seconds, 0 for never),
// stores it and saves the wallet file; its key (the address).  Raises
// what building or storing raises.
std::string add_onchain_request(Wallet& wallet, const std::string& address, std::optional<std::int64_t> amount_sat,
                                const std::string& message, std::int64_t expiry);
// Signs the stored request with the alias and the key of its address.
void sign_payment_request(Wallet& wallet, const std::string& key, const std::string& alias,
                          const std::string& alias_address, const std::optional<std::string>& password);
// Whether the Lightning worker has channels (false without one).
bool lightning_has_channels(const Wallet& wallet);
// Blocking (at most 5 s): a new Lightning request of the worker; its key.
std::string add_lightning_request(Wallet& wallet, std::optional<std::int64_t> amount_sat, const std::string& message,
                                  std::int64_t expiry);

// ---- Invoices of the Send form

// What the tabs read of an invoice.
struct InvoiceView {
  std::string key;
  bool is_lightning = false;
  // Lightning: the text and the amount to pay (the invoice's own, else the
  // one chosen for it), none when neither is known.
  std::string lightning_invoice;
  std::optional<std::int64_t> amount_msat;
  // On-chain: its outputs (copies).
  TxBuildOutputs outputs;
  std::string message;
};
InvoiceView describe_invoice(const Invoice& invoice);

// A Lightning invoice from its text, with the amount chosen for an
// invoice that names none; raises the decoder's error for a bad text.
std::shared_ptr<Invoice> make_lightning_invoice(const std::string& text, std::optional<std::int64_t> amount_msat);
// An on-chain invoice of the outputs, the description, the BIP70 request
// being paid (its outputs then) and the parsed URI (a JSON map, or null).
std::shared_ptr<Invoice> create_onchain_invoice(Wallet& wallet, const TxBuildOutputs& outputs,
                                                const std::string& message, const PaymentRequest* request,
                                                const json& uri);
// Stores the invoice (and saves the wallet file).
void save_invoice(Wallet& wallet, const std::shared_ptr<Invoice>& invoice);
// The invoices of the keys given, in that order (unknown keys skipped).
std::vector<std::shared_ptr<Invoice>> get_invoices(Wallet& wallet, const std::vector<std::string>& keys);

// Blocking, without a time limit: pays the invoice with the Lightning
// worker in at most `attempts` attempts; whether it succeeded.  Raises the
// worker's errors (PaymentFailure and the invoice errors are for the user).
bool pay_lightning_invoice(Wallet& wallet, const std::string& invoice, std::optional<std::int64_t> amount_msat,
                           int attempts);

// ---- Payment URIs and BIP70 requests

// Receives a fetched request, on the event-loop thread.
using OnPaymentRequestFetched = std::function<void(std::shared_ptr<PaymentRequest> request)>;
// Parses a "litecoin:" URI (InvalidBitcoinURI for a bad one).  When it
// names a request ("r", or "name" and "sig") and `on_pr` is given, the
// request is fetched on the event loop and handed to `on_pr` (also when
// fetching failed: the request then carries the error).
json parse_payment_uri(const std::string& uri, OnPaymentRequestFetched on_pr);

// What the Send tab shows of a request.
struct PaymentRequestView {
  std::string id;
  std::string requestor;
  std::string memo;
  std::int64_t amount_sat = 0;
  // The error of a request that failed to load or verify.
  std::optional<std::string> error;
  TxBuildOutputs outputs;
};
PaymentRequestView describe_payment_request(const PaymentRequest& request);
// Blocking (a signed request may need a DNSSEC lookup): checks the
// signature against the wallet's contact book; false with the request's
// error set when it does not verify.
bool verify_payment_request(const Wallet& wallet, PaymentRequest& request);

// ---- Lightning channels

// The node id (hex) of a connection string, or the text of its format
// error.
struct NodeIdCheck {
  std::string node_id_hex;
  std::optional<std::string> error;
};
NodeIdCheck check_connect_str(const std::string& connect_str);
// The maker of an unsigned funding transaction paying `funding` (or "!")
// to the Lightning placeholder from `coins`, replace-by-fee off.
TxBuildMaker funding_tx_maker(Wallet& wallet, TxBuildCoins coins, const TxOutputValue& funding);
// What the funding transaction pays to the placeholder; none when it pays
// nothing there.
std::optional<std::int64_t> funding_output_value(const PartialTransaction& tx);

struct OpenedChannel {
  std::string node_id_hex;
  std::int64_t required_confirmations = 0;
  std::shared_ptr<PartialTransaction> funding_tx;
};
// Blocking (20 s for the negotiation): opens the channel.
OpenedChannel open_channel(Wallet& wallet, const std::string& connect_str, const PartialTransaction& funding_tx,
                           std::int64_t funding_sat, std::int64_t push_sat,
                           const std::optional<std::string>& password);

// ---- plugin hooks of the Send tab
bool hook_abort_send(qt::VantorelWindow& window);
void hook_create_send_tab(QGridLayout& grid);
void hook_do_clear(qt::VantorelWindow& window);

}  // namespace interfaces
}  // namespace vantorel
