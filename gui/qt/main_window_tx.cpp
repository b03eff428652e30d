// The wallet window's on-chain transaction operations: signing (with the
// password prompt), broadcasting (with the BIP70 payment), loading
// transactions from text or a file, saving one into the history, the QR
// dialog, and the window's transaction dialogs.
#include <algorithm>
#include <any>

#include <QFile>
#include <QPixmap>

#include "core/exceptions.h"
#include "core/i18n.h"
#include "core/threads.h"
#include "core/transaction.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/transactions.h"
#include "gui/interfaces/wallet.h"
#include "gui/qt/invoice_list.h"
#include "gui/qt/main_window.h"
#include "gui/qt/qrcodewidget.h"
#include "gui/qt/qt_gui.h"
#include "gui/qt/transaction_dialog.h"

namespace vantorel::qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A copy of `source` into `target` of the same dynamic type.
void assign_tx(Transaction& target, const Transaction& source) {
  // Both objects are tested by their real type because an assignment through base references would
  // use the base class's operator and leave the PartialTransaction data behind. The derived
  // assignment is chosen only when source and target are both partial.
  auto* partial_target = dynamic_cast<PartialTransaction*>(&target);
  const auto* partial_source = dynamic_cast<const PartialTransaction*>(&source);
  if (partial_target && partial_source)
    *partial_target = *partial_source;
  else
    target = source;
}

}  // namespace

// ---------------------------------------------------------------------------
// Signing

void VantorelWindow::sign_tx(std::shared_ptr<Transaction> tx, SignDone callback,
                             const std::optional<KeyPairs>& external_keypairs) {
  if (external_keypairs) {
    // A sweep signs with the keys given: the wallet's password is not needed.
    sign_tx_with_password(std::move(tx), std::move(callback), std::nullopt, external_keypairs);
    return;
  }
  // The lambda sets this flag through a reference, which tells a cancelled prompt from one that
  // led to signing. Once it has run, the outcome is reported by sign_tx_with_password, so the
  // callback must not be called here as well. That is also why tx and callback are copied into the
  // call and not moved.
  bool ran = false;
  run_protected([&](const std::optional<std::string>& password) {
    ran = true;
    sign_tx_with_password(tx, callback, password, std::nullopt);
  });
  // A cancelled prompt signs nothing; the caller still learns that it ended.
  if (!ran && callback) callback(false);
}

// Signing works on a clone inside a WaitingDialog task, and the result is copied back into the
// caller's object when the task succeeds. The caller's pointer therefore stays the same while its
// contents change, and a failed signing leaves them as they were.
void VantorelWindow::sign_tx_with_password(std::shared_ptr<Transaction> tx, SignDone callback,
                                           const std::optional<std::string>& password,
                                           const std::optional<KeyPairs>& external_keypairs) {
  if (!tx) return;
  QPointer<VantorelWindow> self(this);
  // The success and failure handlers share one callback through this pointer, since the function
  // was moved in and either of them may have to call it.
  auto done = std::make_shared<SignDone>(std::move(callback));
  // The signed copy replaces the caller's transaction on the GUI thread only.
  auto signed_copy = std::make_shared<std::shared_ptr<Transaction>>();
  // The signed contents are copied back before the callback runs, so the callback already sees the
  // signed transaction through its own pointer.
  std::function<void()> on_success = [tx, signed_copy, done] {
    if (*signed_copy) assign_tx(*tx, **signed_copy);
    if (*done) (*done)(true);
  };
  std::function<void(const std::string&)> on_failure = [self, done](const std::string& message) {
    if (self) self->show_error(q(message));
    if (*done) (*done)(false);
  };
  if (auto* partial = dynamic_cast<PartialTransaction*>(tx.get())) {
    // The hook may hand back a function that takes the place of on_success; an empty result keeps
    // the plain one. This must come before the dialog is built, because the dialog's handler
    // copies on_success at that moment.
    if (auto replaced = interfaces::hook_twofactor_sign_wrapper(*wallet_, *partial, on_success, on_failure))
      on_success = std::move(replaced);
  }
  // The task has its own view of the wallet: it may outlive this window.
  std::shared_ptr<interfaces::Wallet> wallet(node.get_wallet(wallet_key_).release());
  // The task signs this clone, so the object held by the caller is not changed while the signing
  // is still in progress.
  std::shared_ptr<Transaction> work = tx->clone();
  TaskFunc task = [wallet, work, password, external_keypairs, signed_copy]() -> std::any {
    if (external_keypairs) {
      if (auto* partial = dynamic_cast<PartialTransaction*>(work.get())) partial->sign(*external_keypairs);
    } else {
      if (!wallet) throw std::logic_error("the wallet is no longer open");
      interfaces::sign_tx(*wallet, *work, password);
    }
    *signed_copy = work;
    // The result travels through signed_copy, not through the returned value. It is filled in
    // after signing, so an exception leaves it null and nothing is copied back.
    return {};
  };
  new WaitingDialog(
      top_level_window(), qtr("Signing transaction..."), std::move(task),
      [on_success](const std::any&) { on_success(); },
      [self, done](const ExcInfo& exc) {
        if (self) self->on_error(exc);
        if (*done) (*done)(false);
      });
}

// ---------------------------------------------------------------------------
// Broadcasting

void VantorelWindow::broadcast_or_show(std::shared_ptr<const Transaction> tx) {
  if (!tx) return;
  // Completeness is tested before the network, so an unfinished transaction simply opens in its
  // dialog, with no message about a missing connection.
  if (!tx->is_complete()) {
    show_transaction(*tx, *this);
    return;
  }
  if (!has_network()) {
    show_error(qtr("You can't broadcast a transaction without a live network connection."));
    show_transaction(*tx, *this);
    return;
  }
  broadcast_transaction(std::move(tx));
}

// The callback gets false for an expired invoice, a refused broadcast or an exception, and true
// once the broadcast was accepted. It is called even if the window has gone by then.
void VantorelWindow::broadcast_transaction(std::shared_ptr<const Transaction> tx, std::function<void(bool)> done) {
  QWidget* parent = top_level_window();
  // The parent is the top-level widget and may be a different object from this window, so each has
  // its own guard and the result handler checks them separately.
  QPointer<QWidget> parent_guard(parent);
  QPointer<VantorelWindow> self(this);
  auto finish = [done](bool ok) {
    if (done) done(ok);
  };
  // This copy keeps the request alive for the task and fixes which invoice is being paid, even if
  // the window's field is changed meanwhile.
  const std::shared_ptr<const PaymentRequest> pr = payment_request;
  if (pr && interfaces::payment_request_has_expired(*pr)) {
    payment_request.reset();
    show_error(qtr("Invoice has expired"), parent);
    finish(false);
    return;
  }
  interfaces::Node* the_node = &node;
  std::shared_ptr<interfaces::Wallet> wallet(node.get_wallet(wallet_key_).release());
  TaskFunc task = [the_node, wallet, tx, pr]() -> std::any {
    interfaces::TxBroadcastOutcome outcome = interfaces::broadcast_tx(*the_node, *tx);
    // A refusal is returned as a value and not thrown, so it arrives in the first handler below
    // with ok false. The second handler deals with exceptions.
    if (!outcome.ok) return outcome;
    // The payment message follows only an accepted broadcast; without a request or an open wallet
    // it is skipped.
    if (pr && wallet) interfaces::send_payment_request_payment(*the_node, *wallet, *pr, *tx);
    return interfaces::TxBroadcastOutcome{true, tx->txid().value_or("")};
  };
  new WaitingDialog(
      parent, qtr("Broadcasting transaction..."), std::move(task),
      [self, parent_guard, pr, finish](const std::any& result) {
        const auto outcome = std::any_cast<interfaces::TxBroadcastOutcome>(result);
        if (!self) return finish(outcome.ok);
        QWidget* box_parent = parent_guard ? parent_guard.data() : self.data();
        if (outcome.ok) {
          // The field is cleared only if it still holds the request that was paid. An invoice
          // loaded during the broadcast stays in place.
          if (pr && self->payment_request == pr) self->payment_request.reset();
          self->show_message(qtr("Payment sent.") + "\n" + q(outcome.message), box_parent);
          if (InvoiceList* list = self->invoice_list()) list->update();
        } else {
          self->show_error(q(outcome.message), box_parent);
        }
        finish(outcome.ok);
      },
      [self, finish](const ExcInfo& exc) {
        if (self) self->on_error(exc);
        finish(false);
      });
}

// ---------------------------------------------------------------------------
// Loading

std::shared_ptr<Transaction> VantorelWindow::tx_from_text(const QString& text) {
  try {
    // The temporary string lives until the end of this full expression, so the view stays valid
    // for the whole parse.
    return tx_from_any(std::string_view(text.toStdString()));
  } catch (...) {
    show_critical(qtr("Vantorel was unable to parse your transaction") + ":\n" +
                  q(exception_text(std::current_exception())));
    return nullptr;
  }
}

// File contents take this overload so that the bytes reach the parser unchanged; a detour through
// QString could damage binary data. The span only borrows the array's storage.
std::shared_ptr<Transaction> VantorelWindow::tx_from_text(const QByteArray& data) {
  try {
    const ByteSpan raw(reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size()));
    return tx_from_any(raw);
  } catch (...) {
    show_critical(qtr("Vantorel was unable to parse your transaction") + ":\n" +
                  q(exception_text(std::current_exception())));
    return nullptr;
  }
}

std::shared_ptr<Transaction> VantorelWindow::read_tx_from_file() {
  const QString name = getOpenFileName(qtr("Select your transaction file"), TRANSACTION_FILE_EXTENSION_FILTER_ANY);
  if (name.isEmpty()) return nullptr;
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) {
    show_critical(qtr("Vantorel was unable to open your transaction file") + "\n" + file.errorString(), nullptr,
                  qtr("Unable to read file or no transaction found"));
    return nullptr;
  }
  const QByteArray data = file.readAll();
  // readAll has no error result of its own and may return part of the data, so the file's error
  // state is checked before anything is parsed.
  if (file.error() != QFileDevice::NoError) {
    show_critical(qtr("Vantorel was unable to open your transaction file") + "\n" + file.errorString(), nullptr,
                  qtr("Unable to read file or no transaction found"));
    return nullptr;
  }
  return tx_from_text(data);
}

void VantorelWindow::do_process_from_text() {
  const auto text = text_dialog(this, qtr("Input raw transaction"), qtr("Transaction:"), qtr("Load transaction"));
  if (!text) return;
  // A null result needs no message here, because tx_from_text has already shown one.
  if (const auto tx = tx_from_text(*text)) show_transaction(*tx, *this);
}

void VantorelWindow::do_process_from_file() {
  if (const auto tx = read_tx_from_file()) show_transaction(*tx, *this);
}

// ---------------------------------------------------------------------------
// Saving into the history

bool VantorelWindow::save_transaction_into_wallet(const Transaction& tx) {
  QWidget* parent = top_level_window();
  try {
    // There are two kinds of refusal: false means a conflict with the history, while
    // AddTransactionException brings its own text. Other exceptions pass on to the caller.
    if (!interfaces::save_tx_as_local(*wallet_, tx)) {
      show_error(qtr("Transaction could not be saved.") + "\n" + qtr("It conflicts with current history."), parent);
      return false;
    }
  } catch (const AddTransactionException& e) {
    show_error(q(e.what()), parent);
    return false;
  }
  need_update_.store(true);
  msg_box(QPixmap(QString::fromStdString(icon_path("offline_tx.png"))), parent, qtr("Success"),
          qtr("Transaction added to wallet history.") + "\n\n" +
              qtr("Note: this is an offline transaction, if you want the network to see it, you need to broadcast "
                  "it."));
  return true;
}

// ---------------------------------------------------------------------------
// QR codes

void VantorelWindow::show_qrcode(const QString& data, const QString& title, QWidget* parent, const QString& help_text,
                                 bool show_copy_text_btn) {
  // Empty data opens no dialog. Otherwise the dialog lives on the stack and exec blocks until it
  // is closed.
  if (data.isEmpty()) return;
  QRDialog dialog(data, parent ? parent : this, title, false,
                  help_text.isEmpty() ? std::nullopt : std::optional<QString>(help_text), show_copy_text_btn);
  dialog.exec();
}

// ---------------------------------------------------------------------------
// The window's transaction dialogs

void VantorelWindow::add_tx_dialog(BaseTxDialog* dialog) {
  // The entries are QPointers that turn null when their dialog is deleted. Dropping those at each
  // addition keeps the list from growing without end.
  tx_dialogs_.erase(std::remove(tx_dialogs_.begin(), tx_dialogs_.end(), nullptr), tx_dialogs_.end());
  tx_dialogs_.emplace_back(dialog);
}

// Deleted and hidden dialogs are left out. The raw pointers carry no ownership, so they should be
// used at once and not stored.
std::vector<BaseTxDialog*> VantorelWindow::tx_dialogs() const {
  std::vector<BaseTxDialog*> out;
  for (const auto& d : tx_dialogs_)
    if (d && d->isVisible()) out.push_back(d.data());
  return out;
}

// Two passes are made: the first asks the visible dialogs, the second closes them. One refusal
// therefore returns false with all of them still open and listed.
bool VantorelWindow::close_tx_dialogs() {
  // A quit asks nothing: the user is leaving the whole program.
  const bool ask = !gui_object.quit_requested();
  for (BaseTxDialog* d : tx_dialogs()) {
    if (ask && !d->may_close()) {
      d->raise();
      return false;
    }
  }
  // The loop runs over a copy, so a change to tx_dialogs_ during a close cannot invalidate it. It
  // starts from the full list, so hidden dialogs are closed too.
  for (const QPointer<BaseTxDialog>& d : std::vector<QPointer<BaseTxDialog>>(tx_dialogs_)) {
    if (!d) continue;
    // It deletes itself at the next turn of the loop and, the window being
    // cleaned up by then, calls nothing of it or of its wallet meanwhile.
    d->close_for_window();
  }
  tx_dialogs_.clear();
  return true;
}

}  // namespace vantorel::qt
