// What the transaction dialogs and the window's signing, broadcasting and
// saving need of a wallet for one transaction: its details as plain
// values, the kind of each of its addresses, signing, the fee-burning
// warning, saving it as a local transaction, and broadcasting it (with the
// BIP70 payment to a merchant) through the network.
//
// Transactions and PSBTs are core types and are passed by reference; the
// wallet completes or signs the caller's object in place.  Blocking calls
// (signing, which may wait on a device; broadcasting; the BIP70 payment)
// raise std::logic_error on the GUI and event-loop threads: run them from a
// waiting dialog's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util.h"

namespace vantorel {
class PaymentRequest;
class PartialTransaction;
class Transaction;
namespace qt {
class BaseTxDialog;
}
namespace interfaces {

class Node;
class Wallet;

// What the wallet knows of a transaction.
struct TxDetails {
  std::optional<std::string> txid;
  std::string status;
  std::string label;
  bool can_broadcast = false;
  bool can_save_as_local = false;
  bool can_bump = false;
  bool can_dscancel = false;
  bool can_remove = false;
  bool is_lightning_funding_tx = false;
  // The wallet's value change (none when it has none in the transaction).
  std::optional<std::int64_t> amount;
  std::optional<std::int64_t> fee;
  TxMinedInfo mined;
  std::optional<std::int64_t> mempool_depth_bytes;
  // The Lightning worker's on-chain history item of this id: its amount in
  // millisatoshi and when it was mined (none without such an item).
  std::optional<std::int64_t> ln_amount_msat;
  std::optional<TxMinedInfo> ln_mined;
};

// Whose an address is, for colouring.
enum class TxAddressKind { none, receiving, change, billing };

// The details of `tx` (parsed; a partial or a complete transaction).
TxDetails get_tx_details(const Wallet& wallet, const Transaction& tx);

// The kind of each distinct address given.
std::map<std::string, TxAddressKind> get_tx_address_kinds(const Wallet& wallet,
                                                        const std::vector<std::string>& addresses);

// Completes a partial transaction with what the wallet knows of its inputs
// and outputs (nothing for a complete one); with `include_xpubs` also the
// extended public keys, and then one warning per keystore that lacks its
// root fingerprint or derivation prefix is returned (for the log).
std::vector<std::string> add_tx_info_from_wallet(Wallet& wallet, Transaction& tx, bool include_xpubs = false);

bool can_sign_tx(const Wallet& wallet, const Transaction& tx);

// The same for a transaction the caller has just completed with
// add_tx_info_from_wallet: nothing is completed again, so a large
// transaction is not worked through twice.
bool can_sign_completed_tx(const Wallet& wallet, const Transaction& tx);

// Blocking.  Signs what the wallet can sign; raises InvalidPassword and
// the device's errors.
void sign_tx(Wallet& wallet, Transaction& tx, const std::optional<std::string>& password);

// The warning of coins burnt as fees, none when there is none.
std::optional<std::string> tx_burn_fee_warning(const Wallet& wallet, const PartialTransaction& tx);

// The server's relay fee in base units per 1000 bytes.
std::int64_t tx_relay_fee(const Wallet& wallet);

// Adds the transaction to the history as a local one: false when it
// conflicts with the history; AddTransactionException (its text for the
// user) when it is refused.  Saves the wallet file on success.
bool save_tx_as_local(Wallet& wallet, const Transaction& tx);

// The outcome of a broadcast: success, or the text the user sees.
struct TxBroadcastOutcome {
  bool ok = false;
  std::string message;
};

// Blocking.  Broadcasts through the network: a broadcast error gives its
// text for the user, a best-effort request that found no server its
// representation; other errors are raised.  std::logic_error offline.
TxBroadcastOutcome broadcast_tx(Node& node, const Transaction& tx);

// A BIP70 request: whether it has expired.
bool payment_request_has_expired(const PaymentRequest& request);

// Blocking.  Sends the payment (the serialised transaction, a refund to
// the wallet's receiving address) to the merchant and waits at most 20 s
// for the acknowledgement: (acknowledged, the merchant's memo or the
// failure's text).  Logs "Payment ACK: " with both.
TxBroadcastOutcome send_payment_request_payment(Node& node, Wallet& wallet, const PaymentRequest& request,
                                                const Transaction& tx);

// ---- plugin hooks
// The dialog's buttons exist / the dialog has been updated.
void hook_transaction_dialog(qt::BaseTxDialog& dialog);
void hook_transaction_dialog_update(qt::BaseTxDialog& dialog);
// A plugin's replacement of the success callback of signing, or empty.
std::function<void()> hook_twofactor_sign_wrapper(Wallet& wallet, PartialTransaction& tx,
                                                  std::function<void()> on_success,
                                                  std::function<void(const std::string&)> on_failure);

}  // namespace interfaces
}  // namespace vantorel
