/*
 * Gives the transaction dialogs a wallet's view of one transaction and carries out their signing,
 * saving and sending. Each call unwraps the wallet view to the wallet behind it, or the node to
 * its network, and copies the answers into plain structs. Signing, broadcasting and the merchant
 * payment first check that the calling thread may block. In the usual order a partial transaction
 * is completed from the wallet, signed in place, then broadcast, and for a payment request the
 * merchant is told last.
 */
#include "gui/interfaces/transactions.h"

#include <chrono>
#include <stdexcept>

#include "app/daemon.h"
#include "core/asyncio.h"
#include "core/logging.h"
#include "core/psbt.h"
#include "core/threads.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/seam_detail.h"
#include "network/network.h"
#include "wallet/bip70.h"
#include "wallet/keystore.h"
#include "wallet/plugin_hooks.h"
#include "wallet/wallet.h"
#include "wallet/wallet_services.h"

namespace vantorel::interfaces {

namespace {

const NamedLogger& tx_logger() { return get_logger("gui.interfaces.transactions"); }

void assert_may_block(const Wallet& wallet, const char* what) { detail::rules_of(wallet)->assert_may_block(what); }

// The thread rule is checked before the network, so a call from a forbidden thread is reported as
// such even when offline. The returned pointer keeps the network alive during the caller's wait.
std::shared_ptr<Network> network_of(Node& node, const char* what) {
  node.assert_may_block(what);
  auto network = detail::daemon_of(node).network();
  if (!network) throw std::logic_error(std::string(what) + ": no network (offline)");
  return network;
}

// A missing key and a value of another type both give none: 12 is accepted, 12.0 and "12" are not.
std::optional<std::int64_t> json_int(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

TxDetails get_tx_details(const Wallet& wallet, const Transaction& tx) {
  const auto w = detail::wallet_of(wallet);
  const TxWalletDetails d = w->get_tx_info(tx);
  TxDetails out;
  out.txid = d.txid;
  out.status = d.status;
  out.label = d.label;
  out.can_broadcast = d.can_broadcast;
  out.can_save_as_local = d.can_save_as_local;
  out.can_bump = d.can_bump;
  out.can_dscancel = d.can_dscancel;
  out.can_remove = d.can_remove;
  out.is_lightning_funding_tx = d.is_lightning_funding_tx;
  out.amount = d.amount;
  out.fee = d.fee;
  out.mined = d.tx_mined_status;
  out.mempool_depth_bytes = d.mempool_depth_bytes;
  const auto txid = tx.txid();
  // Without a Lightning worker, or while the transaction has no id yet, the two Lightning fields
  // stay empty.
  if (const auto worker = w->lnworker(); worker && txid) {
    const json history = worker->get_onchain_history();
    auto find = [&](const json& item) {
      return item.is_object() && item.contains("txid") && item["txid"] == *txid;
    };
    const json* found = nullptr;
    // The history may be an object keyed by transaction id or an array of items that carry a
    // "txid"; both forms lead to the same item.
    if (history.is_object()) {
      if (auto it = history.find(*txid); it != history.end()) found = &*it;
    } else if (history.is_array()) {
      for (const json& item : history)
        if (find(item)) {
          // The first match wins; later items with the same id are not looked at.
          found = &item;
          break;
        }
    }
    if (found && found->is_object()) {
      out.ln_amount_msat = json_int(*found, "amount_msat");
      // Height and confirmations missing from the item keep the defaults of TxMinedInfo. ln_mined
      // is set whenever an item was found, even if it held none of the three values.
      TxMinedInfo mined;
      if (auto h = json_int(*found, "height")) mined.height = static_cast<int>(*h);
      if (auto c = json_int(*found, "conf")) mined.conf = static_cast<int>(*c);
      mined.timestamp = json_int(*found, "timestamp");
      out.ln_mined = mined;
    }
  }
  return out;
}

std::map<std::string, TxAddressKind> get_tx_address_kinds(const Wallet& wallet,
                                                        const std::vector<std::string>& addresses) {
  const auto w = detail::wallet_of(wallet);
  std::map<std::string, TxAddressKind> out;
  for (const std::string& address : addresses) {
    // A repeated address is looked up in the wallet once.
    if (out.count(address)) continue;
    TxAddressKind kind = TxAddressKind::none;
    // Ownership is asked first: change or receiving is decided only for the wallet's own
    // addresses, and billing is tried only for the others.
    if (w->is_mine(address))
      kind = w->is_change(address) ? TxAddressKind::change : TxAddressKind::receiving;
    else if (w->is_billing_address(address))
      kind = TxAddressKind::billing;
    out.emplace(address, kind);
  }
  return out;
}

std::vector<std::string> add_tx_info_from_wallet(Wallet& wallet, Transaction& tx, bool include_xpubs) {
  const auto w = detail::wallet_of(wallet);
  std::vector<std::string> warnings;
  tx.add_info_from_wallet(*w, include_xpubs);
  if (include_xpubs) {
    for (const auto& ks : w->get_keystores()) {
      // Keystores that are not an Xpub are skipped without a warning.
      auto* xpub = dynamic_cast<const Xpub*>(ks.get());
      if (!xpub) continue;
      if (!xpub->get_root_fingerprint() || !xpub->get_derivation_prefix())
        warnings.push_back("keystore lacks its root fingerprint or derivation prefix: exported xpub data is "
                           "incomplete");
    }
    // The warnings are logged here and also returned, so a caller that logs them again doubles the
    // entries.
    for (const std::string& warning : warnings) tx_logger().warning(warning);
  }
  return warnings;
}

bool can_sign_tx(const Wallet& wallet, const Transaction& tx) { return detail::wallet_of(wallet)->can_sign(tx); }

bool can_sign_completed_tx(const Wallet& wallet, const Transaction& tx) {
  const auto* ptx = dynamic_cast<const PartialTransaction*>(&tx);
  // A transaction that is not partial, or is already complete, has nothing left to sign.
  if (ptx == nullptr || ptx->is_complete()) return false;
  const auto w = detail::wallet_of(wallet);
  const auto keystores = w->get_keystores();
  for (const auto& txin : ptx->inputs()) {
    // Inputs of other parties are passed over. One own input that one keystore can sign is enough
    // for true; it does not mean the wallet can complete the transaction alone.
    if (!w->is_mine(w->get_txin_address(txin))) continue;
    for (const auto& ks : keystores)
      if (ks && ks->can_sign_txin(txin)) return true;
  }
  return false;
}

void sign_tx(Wallet& wallet, Transaction& tx, const std::optional<std::string>& password) {
  // Checked before the wallet is touched, so a refused call leaves the transaction unchanged.
  assert_may_block(wallet, "sign_tx");
  detail::wallet_of(wallet)->sign_transaction(tx, password);
}

std::optional<std::string> tx_burn_fee_warning(const Wallet& wallet, const PartialTransaction& tx) {
  return detail::wallet_of(wallet)->get_warning_for_risk_of_burning_coins_as_fees(tx);
}

std::int64_t tx_relay_fee(const Wallet& wallet) { return detail::wallet_of(wallet)->relayfee(); }

bool save_tx_as_local(Wallet& wallet, const Transaction& tx) {
  const auto w = detail::wallet_of(wallet);
  // The file is written only after the wallet has accepted the transaction; a conflict or an
  // exception leaves before save_db().
  if (!w->add_transaction(tx)) return false;
  w->save_db();
  return true;
}

TxBroadcastOutcome broadcast_tx(Node& node, const Transaction& tx) {
  const auto network = network_of(node, "broadcast_tx");
  try {
    // Waits for the broadcast to end. Only the two exception types below become a failed outcome;
    // others reach the caller.
    network->run_from_another_thread(network->broadcast_transaction(tx));
  } catch (const TxBroadcastError& e) {
    return {false, e.get_message_for_gui()};
  } catch (const BestEffortRequestFailed&) {
    return {false, exception_text(std::current_exception())};
  }
  // On success the message is the transaction id, or empty if there is none.
  return {true, tx.txid().value_or("")};
}

// A request that gives no answer on its expiry counts as not expired.
bool payment_request_has_expired(const PaymentRequest& request) { return request.has_expired().value_or(false); }

TxBroadcastOutcome send_payment_request_payment(Node& node, Wallet& wallet, const PaymentRequest& request,
                                                const Transaction& tx) {
  const auto network = network_of(node, "send_payment_request_payment");
  const auto w = detail::wallet_of(wallet);
  // This lookup and the network check stand outside the try, so their errors are raised and not
  // returned as a failed acknowledgement.
  const std::string refund_address = w->get_receiving_address();
  // Without a proxy a null JSON value is passed.
  const json proxy = network->proxy().value_or(json());
  // The transaction is out already: a merchant that does not answer in
  // time changes nothing of that, it is only logged.
  TxBroadcastOutcome outcome;
  try {
    const auto [ack, message] = network->run_from_another_thread(
        request.send_payment_and_receive_paymentack(tx.serialize_as_bytes(), refund_address, proxy),
        std::chrono::milliseconds(20000));
    outcome = {ack, message};
  } catch (const std::exception&) {
    outcome = {false, exception_text(std::current_exception())};
  }
  // Only the logged text is cut to kMaxMerchantTextLog; the caller gets the whole message.
  tx_logger().info("Payment ACK: " + std::string(outcome.ok ? "True" : "False") +
                   ". Ack message: " + outcome.message.substr(0, kMaxMerchantTextLog));
  return outcome;
}

void hook_transaction_dialog(qt::BaseTxDialog& dialog) { run_hook<hooks::transaction_dialog>(dialog); }

void hook_transaction_dialog_update(qt::BaseTxDialog& dialog) { run_hook<hooks::transaction_dialog_update>(dialog); }

std::function<void()> hook_twofactor_sign_wrapper(Wallet& wallet, PartialTransaction& tx,
                                                  std::function<void()> on_success,
                                                  std::function<void(const std::string&)> on_failure) {
  return run_hook<hooks::twofactor_sign_wrapper>(*detail::wallet_of(wallet), tx, std::move(on_success),
                                                 std::move(on_failure));
}

}  // namespace vantorel::interfaces
