/*
 * Fills a table with the wallet's outgoing invoices and builds the menus and the payment log that
 * go with its rows. update replaces all rows, while update_item changes only the status cell of
 * one. The DATE cell of a row carries the invoice key, and that key, not the row number, links the
 * row to status updates, menu actions and the log. A menu reads its invoices from the wallet again
 * instead of relying on the cells, then hands payment to the Send tab and deletion to the owner.
 * The Send tab can be absent, so its pointer is tested at each use.
 */
#include "gui/qt/invoice_list.h"

#include <QAbstractItemView>
#include <QDialog>
#include <QHeaderView>
#include <QMenu>
#include <QStandardItemModel>
#include <QTreeView>
#include <QVBoxLayout>

#include "gui/interfaces/invoices.h"
#include "gui/qt/payment_lists_owner.h"
#include "gui/qt/send_tab_invoice_ops.h"
#include "gui/qt/util.h"

namespace vantorel::qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Lightning is tested first, so is_bip70 decides the icon only for the other kinds.
const char* icon_of(const interfaces::InvoiceRow& invoice) {
  if (invoice.kind == interfaces::PR_TYPE_LN) return "lightning.png";
  return invoice.is_bip70 ? "seal.png" : "bitcoin.png";
}

}  // namespace

// A virtual call in a constructor reaches this class's own update, and the base part is complete
// by then, so the rows can be inserted.
InvoiceList::InvoiceList(PaymentListsOwner& owner, QWidget* parent) : PaymentList(owner, parent) { update(); }

void InvoiceList::update() {
  begin_rebuild();
  int row = 0;
  for (const interfaces::InvoiceRow& invoice : interfaces::get_invoice_rows(owner_.lists_wallet())) {
    // The test is for the presence of a time, not its value: an invoice without one shows
    // "Unknown" and gets the sort key 0 below.
    const QString date = invoice.time ? q(format_time(invoice.time)) : qtr("Unknown");
    QList<QStandardItem*> items = {
        new QStandardItem(date),
        new QStandardItem(untrusted_qstring(invoice.message)),
        new QStandardItem(owner_.format_amount(invoice.amount, /*whitespaces=*/true)),
        new QStandardItem(q(invoice.status_text)),
    };
    set_editability(items);
    items[DATE]->setIcon(read_QIcon(icon_of(invoice)));
    items[STATUS]->setIcon(status_icon(invoice.status));
    // The roles sit on the DATE item alone, so code that starts from another column must first go
    // to the DATE cell of the same row. They are set before insertRow, so the row enters the model
    // complete.
    items[DATE]->setData(q(invoice.key), ROLE_REQUEST_ID);
    items[DATE]->setData(invoice.kind, ROLE_REQUEST_TYPE);
    items[DATE]->setData(QVariant::fromValue<qint64>(invoice.time.value_or(0)), ROLE_SORT_ORDER);
    std_model_->insertRow(row++, items);
  }
  // An empty result leaves the label of the Send tab as it is; otherwise the flag decides whether
  // it shows.
  if (const std::optional<bool> any = end_rebuild())
    if (SendTabInvoiceOps* tab = owner_.send_tab_invoice_ops()) tab->set_invoices_label_visible(*any);
}

// Adds the number of attempts while a payment is in flight: a status text "Sending" with 3
// attempts becomes "Sending... (3)". With no attempts, or in another state, the text stays plain.
QString InvoiceList::status_text(const interfaces::InvoiceRow& invoice) const {
  QString text = q(invoice.status_text);
  if (invoice.status == interfaces::PR_INFLIGHT && invoice.payment_attempts > 0)
    text += QStringLiteral("... (%1)").arg(invoice.payment_attempts);
  return text;
}

void InvoiceList::update_item(const std::string& key, const interfaces::InvoiceRow& invoice) {
  const QString wanted = q(key);
  // Rows are searched by key because a rebuild can move an invoice to another row. The search ends
  // at the first match.
  for (int row = 0; row < std_model_->rowCount(); ++row) {
    if (std_model_->item(row, DATE)->data(ROLE_REQUEST_ID).toString() != wanted) continue;
    QStandardItem* status = std_model_->item(row, STATUS);
    status->setText(status_text(invoice));
    status->setIcon(status_icon(invoice.status));
    return;
  }
}

std::unique_ptr<QMenu> InvoiceList::make_menu(const QPoint& position) {
  interfaces::Wallet& wallet = owner_.lists_wallet();
  const QModelIndexList selected = selected_in_column(DATE);
  if (selected.size() > 1) {
    // The keys are copied out of the model here, since the actions run later, when a rebuild may
    // have made the indexes invalid.
    std::vector<std::string> keys;
    for (const QModelIndex& idx : selected) keys.push_back(idx.data(ROLE_REQUEST_ID).toString().toStdString());
    auto menu = std::make_unique<QMenu>(this);
    bool can_batch_pay = true;
    // Batch payment needs every selected invoice to be still in the wallet, on-chain and unpaid.
    // With two such invoices and one Lightning invoice selected, the loop stops at the Lightning
    // one and the menu offers only deletion.
    for (const std::string& k : keys) {
      const std::optional<interfaces::InvoiceRow> row = interfaces::get_invoice_row(wallet, k);
      if (!row || row->kind != interfaces::PR_TYPE_ONCHAIN || row->status != interfaces::PR_UNPAID) {
        can_batch_pay = false;
        break;
      }
    }
    if (can_batch_pay && owner_.send_tab_invoice_ops()) {
      menu->addAction(qtr("Batch pay invoices") + "...", this, guarded(this, [this, keys] {
                        if (SendTabInvoiceOps* tab = owner_.send_tab_invoice_ops()) tab->pay_invoices(keys);
                      }));
    }
    menu->addAction(qtr("Delete invoices"), this, guarded(this, [this, keys] { owner_.delete_invoices(keys); }));
    return menu;
  }
  // With at most one row selected, the menu belongs to the row under the pointer, whatever the
  // selection is; empty space gives no menu.
  const QModelIndex idx = indexAt(position);
  if (!idx.isValid()) return nullptr;
  const std::string key = idx.sibling(idx.row(), DATE).data(ROLE_REQUEST_ID).toString().toStdString();
  const std::optional<interfaces::InvoiceRow> invoice = interfaces::get_invoice_row(wallet, key);
  if (!invoice) {
    // Deleted since the last rebuild.
    update();
    return nullptr;
  }
  auto menu = std::make_unique<QMenu>(this);
  add_copy_menu(menu.get(), idx);
  // Only an invoice with exactly one output has a single address to copy.
  if (invoice->kind != interfaces::PR_TYPE_LN && invoice->outputs_count == 1) {
    const QString address = q(invoice->first_address);
    menu->addAction(qtr("Copy Address"), this, guarded(this, [this, address] {
                      owner_.do_copy(address, qtr("Litecoin Address"));
                    }));
  }
  if (owner_.send_tab_invoice_ops()) {
    // Pay and Retry share this call and differ only in label and in the status that offers them.
    // The tab is fetched again on the click, not kept from when the menu was built.
    const auto pay = [this, key] {
      if (SendTabInvoiceOps* tab = owner_.send_tab_invoice_ops()) tab->pay_invoice(key);
    };
    if (invoice->status == interfaces::PR_UNPAID) menu->addAction(qtr("Pay") + "...", this, guarded(this, pay));
    if (invoice->status == interfaces::PR_FAILED) menu->addAction(qtr("Retry"), this, guarded(this, pay));
  }
  if (invoice->payment_attempts > 0) {
    menu->addAction(qtr("View log"), this, guarded(this, [this, key] {
                      // The log is read on the click, so it includes attempts made after the menu
                      // opened.
                      show_log(key, interfaces::get_payment_log(owner_.lists_wallet(), key));
                    }));
  }
  menu->addAction(qtr("Delete"), this, guarded(this, [this, key] { owner_.delete_invoices({key}); }));
  return menu;
}

std::unique_ptr<QDialog> InvoiceList::make_log_dialog(const std::string&,
                                                      const std::vector<interfaces::PaymentLogRow>& log) {
  auto dialog = std::make_unique<WindowModalDialog>(owner_.dialog_parent(), qtr("Payment log"));
  dialog->setMinimumWidth(600);
  auto* vbox = new QVBoxLayout(dialog.get());
  auto* tree = new QTreeView(dialog.get());
  tree->setObjectName(QStringLiteral("payment_log"));
  tree->setHeaderHidden(false);
  tree->setRootIsDecorated(false);
  // The tree is the model's parent and the dialog the tree's, so destroying the returned dialog
  // frees them all.
  auto* model = new QStandardItemModel(tree);
  model->setHorizontalHeaderLabels({qtr("Hops"), qtr("Channel ID"), qtr("Message")});
  for (const interfaces::PaymentLogRow& attempt : log) {
    QList<QStandardItem*> items = {new QStandardItem(q(attempt.hops)), new QStandardItem(q(attempt.channel)),
                                   new QStandardItem(q(attempt.message))};
    for (QStandardItem* item : items) item->setEditable(false);
    model->appendRow(items);
  }
  tree->setModel(model);
  // The header has sections only once the model is set, so the resize modes must follow setModel.
  tree->header()->setSectionResizeMode(2, QHeaderView::Stretch);
  tree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  vbox->addWidget(tree);
  vbox->addLayout(Buttons({CloseButton(dialog.get())}));
  return dialog;
}

void InvoiceList::show_log(const std::string& key, const std::vector<interfaces::PaymentLogRow>& log) {
  std::unique_ptr<QDialog> dialog = make_log_dialog(key, log);
  // exec blocks until the dialog closes; the dialog is destroyed on return.
  dialog->exec();
}

}  // namespace vantorel::qt
