// The wallet's invoices (payments asked of the user) and requests
// (payments the user asks for) as plain snapshots for the lists of the
// Send and Receive tabs, the Lightning worker's payment log of a key, and
// the deletions those lists offer.  Nothing here blocks.  A wallet view
// that the daemon did not make (a front-end test's stand-in) has no
// invoices or requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/format.h"

class QMenu;

namespace vantorel::interfaces {

class Wallet;

// Kinds of invoices and requests.
inline constexpr int PR_TYPE_ONCHAIN = 0;
inline constexpr int PR_TYPE_LN = 2;
// Status codes of invoices and requests.
inline constexpr int PR_UNPAID = 0;
inline constexpr int PR_EXPIRED = 1;
inline constexpr int PR_UNKNOWN = 2;
inline constexpr int PR_PAID = 3;
inline constexpr int PR_INFLIGHT = 4;
inline constexpr int PR_FAILED = 5;
inline constexpr int PR_ROUTING = 6;
inline constexpr int PR_UNCONFIRMED = 7;

// One invoice of the wallet.
struct InvoiceRow {
  // The invoice id (on-chain) or the payment hash hex (Lightning).
  std::string key;
  int kind = PR_TYPE_ONCHAIN;
  bool is_bip70 = false;
  // Creation time; none when the record has none.
  std::optional<std::int64_t> time;
  std::string message;
  // Base units, "max" for a spend-all invoice, a decimal of millisatoshi
  // / 1000 for Lightning, or none.
  Amount amount;
  int status = PR_UNKNOWN;
  std::string status_text;
  // On-chain: the number of outputs and the first output's address.
  std::size_t outputs_count = 0;
  std::string first_address;
  // Lightning: the invoice text.
  std::string lightning_invoice;
  // The number of attempts in the Lightning worker's payment log of the
  // key (0 without one).
  std::size_t payment_attempts = 0;
};

// One payment request of the wallet.
struct RequestRow {
  // The address (on-chain) or the payment hash hex (Lightning).
  std::string key;
  int kind = PR_TYPE_ONCHAIN;
  std::int64_t time = 0;
  std::string message;
  // None when the request asks for no amount.
  std::optional<Amount> amount;
  int status = PR_UNKNOWN;
  std::string status_text;
  // Lightning: the invoice text.
  std::string lightning_invoice;
  // On-chain: the payment URI and the address.
  std::string uri;
  std::string address;
};

struct RequestStatusRow {
  int status = PR_UNKNOWN;
  std::string status_text;
};

// One attempt of a Lightning payment, as the payment log shows it.
struct PaymentLogRow {
  std::string hops;
  std::string channel;
  std::string message;
};

// The wallet's invoices in order of time.
std::vector<InvoiceRow> get_invoice_rows(Wallet& wallet);
// None when there is no invoice under the key.
std::optional<InvoiceRow> get_invoice_row(Wallet& wallet, const std::string& key);

// The wallet's requests in order of time.
std::vector<RequestRow> get_request_rows(Wallet& wallet);
std::optional<RequestRow> get_request_row(Wallet& wallet, const std::string& key);
// The status of each key, in the order given; none for a key whose request
// no longer exists.
std::vector<std::optional<RequestStatusRow>> get_request_statuses(Wallet& wallet,
                                                                  const std::vector<std::string>& keys);

// The Lightning worker's attempt log of a payment (empty without a worker
// or a log).
std::vector<PaymentLogRow> get_payment_log(Wallet& wallet, const std::string& key);

// Deletions (the wallet file is saved).  A key that names no stored record
// goes to the Lightning worker's payments.
void delete_invoice(Wallet& wallet, const std::string& key);
void delete_request(Wallet& wallet, const std::string& key);
// The Lightning worker forgets the payment of the hash.
void delete_lightning_payreq(Wallet& wallet, const std::string& key);

// The plugin hook raised before the request list's menu shows.
void hook_receive_list_menu(QMenu& menu, const std::string& key);

}  // namespace vantorel::interfaces
