// The wallet window's invoice and request lists: what they ask of the
// window, the deletions their menus offer, the status refresh of the
// shared timer and the invoice status updates of Lightning payments.
#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QToolTip>

#include "core/format.h"
#include "core/simple_config.h"
#include "gui/interfaces/invoices.h"
#include "gui/interfaces/wallet.h"
#include "gui/qt/invoice_list.h"
#include "gui/qt/main_window.h"
#include "gui/qt/payment_lists_owner.h"
#include "gui/qt/receive_tab_ops.h"
#include "gui/qt/request_list.h"
#include "gui/qt/send_tab_invoice_ops.h"
#include "gui/qt/util.h"

namespace vantorel::qt {

// The lists' view of the window.  A child of the window: it goes with it.
class WindowPaymentLists : public QObject, public PaymentListsOwner {
 public:
  // The lists receive *this while it is still being built. By then window_ is bound and both tab
  // pointers are null, so a list calling back early finds usable values. The window's
  // payment_lists_ is set only after this constructor returns, and until then its invoice_list()
  // and request_list() give null.
  explicit WindowPaymentLists(VantorelWindow& window) : QObject(&window), window_(window) {
    invoice_list = new InvoiceList(*this, &window);
    request_list = new RequestList(*this, &window);
    // Until their tabs place them the lists sit hidden in the window.
    invoice_list->hide();
    request_list->hide();
  }
  ~WindowPaymentLists() override {
    // The window deletes this before its other children: the lists must
    // not outlive what they call.
    delete invoice_list.data();
    // A QPointer reads null once its list has been deleted elsewhere, for instance with the tab it
    // was placed in. Deleting null does nothing, so no list is freed twice.
    delete request_list.data();
  }

  // TreeViewOwner: nothing in these lists is editable.
  void set_label(const std::string& key, const std::string& text) override { window_.wallet().set_label(key, text); }
  void after_label_edited() override {}
  SimpleConfig* config() override { return &window_.config; }
  void do_copy(const QString& text, const QString& title) override {
    QGuiApplication::clipboard()->setText(text);
    const QString message =
        title.isEmpty() ? qtr("Text copied to clipboard") : qtr("{} copied to clipboard").replace("{}", title);
    QToolTip::showText(QCursor::pos(), message, &window_);
  }

  // PaymentListsOwner
  interfaces::Wallet& lists_wallet() override { return window_.wallet(); }
  QString format_amount(const Amount& amount, bool whitespaces) const override {
    return QString::fromStdString(window_.config.format_amount(amount, false, whitespaces));
  }
  bool is_window_visible() const override { return window_.isVisible(); }
  QWidget* dialog_parent() override { return &window_; }
  // The window deletes the invoices and then updates the list that asked, all before this call
  // returns. Row indexes the list took earlier must not be used afterwards.
  void delete_invoices(const std::vector<std::string>& keys) override { window_.delete_invoices(keys); }
  void delete_requests(const std::vector<std::string>& keys) override { window_.delete_requests(keys); }
  SendTabInvoiceOps* send_tab_invoice_ops() override { return send_tab; }
  ReceiveTabOps* receive_tab_ops() override { return receive_tab; }

  // The Receive tab, once registered, does the clearing itself. Without it the selection in the
  // request list is all there is to drop.
  void clear_receive_tab() {
    if (receive_tab)
      receive_tab->clear_receive_tab();
    else if (request_list)
      request_list->clearSelection();
  }

  // These are QPointers because a list can be deleted along with the tab that holds it. The
  // window's accessors then return null instead of a dangling pointer.
  QPointer<InvoiceList> invoice_list;
  QPointer<RequestList> request_list;
  // Neither tab pointer is owned here, and neither turns null when its tab is destroyed. What is
  // set must stay valid until the setter replaces it or clears it with null.
  SendTabInvoiceOps* send_tab = nullptr;
  ReceiveTabOps* receive_tab = nullptr;

 private:
  VantorelWindow& window_;
};

// A second call returns at once. Otherwise there would be a second pair of lists and a second
// connection, and each status signal would be handled twice.
void VantorelWindow::create_invoice_lists() {
  if (payment_lists_) return;
  payment_lists_ = new WindowPaymentLists(*this);
  connect(this, &VantorelWindow::invoice_status_signal, this, safe_slot<const QString&>(this, [this](const QString& key) {
            // The list is looked up at each signal, not captured, because it may have been deleted
            // since the connection was made.
            InvoiceList* list = invoice_list();
            if (!list) return;
            const std::string k = key.toStdString();
            // The signal carries only the key, so the invoice is read again from the wallet. When
            // the wallet has no row for it the list stays as it is.
            if (const auto invoice = interfaces::get_invoice_row(*wallet_, k)) list->update_item(k, *invoice);
          }));
}

InvoiceList* VantorelWindow::invoice_list() const {
  return payment_lists_ ? payment_lists_->invoice_list.data() : nullptr;
}

RequestList* VantorelWindow::request_list() const {
  return payment_lists_ ? payment_lists_->request_list.data() : nullptr;
}

// Before create_invoice_lists the pointer is dropped, not remembered, so the lists must be created
// before the tab registers itself.
void VantorelWindow::set_send_tab_invoice_ops(SendTabInvoiceOps* ops) {
  if (payment_lists_) payment_lists_->send_tab = ops;
}

void VantorelWindow::set_receive_tab_ops(ReceiveTabOps* ops) {
  if (payment_lists_) payment_lists_->receive_tab = ops;
}

void VantorelWindow::update_invoice_lists() {
  if (InvoiceList* list = invoice_list()) list->update();
  if (RequestList* list = request_list()) list->update();
}

void VantorelWindow::refresh_request_status() {
  if (RequestList* list = request_list()) list->refresh_status();
}

// The list is updated once after the whole batch, not once per key.
void VantorelWindow::delete_invoices(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) interfaces::delete_invoice(*wallet_, key);
  if (InvoiceList* list = invoice_list()) list->update();
}

void VantorelWindow::delete_requests(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) interfaces::delete_request(*wallet_, key);
  if (RequestList* list = request_list()) list->update();
  // The tab is cleared without checking whether the request it shows was among the deleted ones.
  if (payment_lists_) payment_lists_->clear_receive_tab();
}

void VantorelWindow::delete_lightning_payreq(const std::string& key) {
  interfaces::delete_lightning_payreq(*wallet_, key);
  // Nothing here checks which list shows the payment, so both are rebuilt.
  update_invoice_lists();
  if (payment_lists_) payment_lists_->clear_receive_tab();
}

}  // namespace vantorel::qt
