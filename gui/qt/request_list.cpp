#include "gui/qt/request_list.h"

#include <vector>

#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QStandardItemModel>
#include <QTimer>

#include "gui/interfaces/invoices.h"
#include "gui/qt/payment_lists_owner.h"
#include "gui/qt/receive_tab_ops.h"
#include "gui/qt/util.h"

namespace vantorel::qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The status code a status cell shows, to skip unchanged icons.
constexpr int ROLE_STATUS_CODE = Qt::UserRole + 3;

}  // namespace

RequestList::RequestList(PaymentListsOwner& owner, QWidget* parent) : PaymentList(owner, parent) {
  update();
  connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          guarded(this, [this](const QModelIndex& current, const QModelIndex&) { item_changed(current); }));
}

void RequestList::update() {
  // No deferring while hidden: the list's own visibility follows its rows.
  if (ReceiveTabOps* tab = owner_.receive_tab_ops()) tab->update_receive_address_styling();
  begin_rebuild();
  const QIcon lightning = read_QIcon("lightning.png");
  const QIcon onchain = read_QIcon("bitcoin.png");
  for (const interfaces::RequestRow& request : interfaces::get_request_rows(owner_.lists_wallet())) {
    const bool is_ln = request.kind == interfaces::PR_TYPE_LN;
    QList<QStandardItem*> items = {
        new QStandardItem(q(format_time(request.time))),
        new QStandardItem(q(request.message)),
        new QStandardItem(request.amount ? owner_.format_amount(*request.amount, /*whitespaces=*/false) : QString()),
        new QStandardItem(q(request.status_text)),
    };
    set_editability(items);
    items[DATE]->setData(request.kind, ROLE_REQUEST_TYPE);
    items[DATE]->setData(q(request.key), ROLE_KEY);
    items[DATE]->setData(QVariant::fromValue<qint64>(request.time), ROLE_SORT_ORDER);
    items[DATE]->setIcon(is_ln ? lightning : onchain);
    items[DATE]->setToolTip(is_ln ? qtr("lightning request") : qtr("onchain request"));
    items[STATUS]->setIcon(status_icon(request.status));
    items[STATUS]->setData(request.status, ROLE_STATUS_CODE);
    std_model_->insertRow(std_model_->rowCount(), items);
  }
  if (const std::optional<bool> any = end_rebuild()) {
    if (ReceiveTabOps* tab = owner_.receive_tab_ops()) tab->set_requests_label_visible(*any);
    // The list hid itself: nothing is selected any more.
    if (!*any) item_changed(std::nullopt);
  }
}

void RequestList::refresh_status() {
  const int rows = std_model_->rowCount();
  if (rows == 0) return;
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row)
    keys.push_back(std_model_->item(row, DATE)->data(ROLE_KEY).toString().toStdString());
  const auto statuses = interfaces::get_request_statuses(owner_.lists_wallet(), keys);
  for (int row = 0; row < rows; ++row) {
    const auto& status = statuses[static_cast<std::size_t>(row)];
    if (!status) continue;
    QStandardItem* item = std_model_->item(row, STATUS);
    const QString text = q(status->status_text);
    if (item->text() != text) item->setText(text);
    if (item->data(ROLE_STATUS_CODE).toInt() != status->status) {
      item->setIcon(status_icon(status->status));
      item->setData(status->status, ROLE_STATUS_CODE);
    }
  }
}

void RequestList::item_changed(const std::optional<QModelIndex>& index) {
  ReceiveTabOps* tab = owner_.receive_tab_ops();
  if (!index) {
    if (tab) {
      tab->set_receive_payreq(QString());
      tab->set_receive_address(QString());
    }
    return;
  }
  if (!index->isValid()) return;
  const std::string key = index->sibling(index->row(), DATE).data(ROLE_KEY).toString().toStdString();
  const std::optional<interfaces::RequestRow> request = interfaces::get_request_row(owner_.lists_wallet(), key);
  if (!request) {
    // Deleted since the last rebuild.  Rebuilding clears the model, which
    // the selection model is telling about right now: rebuild after it.
    QTimer::singleShot(0, this, guarded(this, [this] { update(); }));
    return;
  }
  if (!tab) return;
  if (request->kind == interfaces::PR_TYPE_LN) {
    tab->set_receive_payreq(q(request->lightning_invoice));
    tab->set_receive_address(q(request->lightning_invoice));
  } else {
    tab->set_receive_payreq(q(request->uri));
    tab->set_receive_address(q(request->address));
  }
}

void RequestList::select_key(const std::string& key) {
  const QString wanted = q(key);
  QAbstractItemModel* m = model();
  for (int row = 0; row < m->rowCount(); ++row) {
    const QModelIndex idx = m->index(row, DATE);
    if (idx.data(ROLE_KEY).toString() != wanted) continue;
    selectionModel()->setCurrentIndex(idx, QItemSelectionModel::SelectCurrent | QItemSelectionModel::Rows);
    return;
  }
}

void RequestList::clearSelection() {
  MyTreeView::clearSelection();
  selectionModel()->clearCurrentIndex();
}

std::unique_ptr<QMenu> RequestList::make_menu(const QPoint& position) {
  const QModelIndexList selected = selected_in_column(DATE);
  if (selected.size() > 1) {
    std::vector<std::string> keys;
    for (const QModelIndex& idx : selected) keys.push_back(idx.data(ROLE_KEY).toString().toStdString());
    auto menu = std::make_unique<QMenu>(this);
    menu->addAction(qtr("Delete requests"), this, guarded(this, [this, keys] { owner_.delete_requests(keys); }));
    return menu;
  }
  const QModelIndex idx = indexAt(position);
  if (!idx.isValid()) return nullptr;
  const std::string key = idx.sibling(idx.row(), DATE).data(ROLE_KEY).toString().toStdString();
  const std::optional<interfaces::RequestRow> request = interfaces::get_request_row(owner_.lists_wallet(), key);
  if (!request) {
    // Deleted since the last rebuild.
    update();
    return nullptr;
  }
  auto menu = std::make_unique<QMenu>(this);
  add_copy_menu(menu.get(), idx);
  if (request->kind == interfaces::PR_TYPE_LN) {
    const QString invoice = q(request->lightning_invoice);
    menu->addAction(qtr("Copy Request"), this, guarded(this, [this, invoice] {
                      owner_.do_copy(invoice, qtr("Lightning Request"));
                    }));
  } else {
    const QString uri = q(request->uri);
    const QString address = q(request->address);
    menu->addAction(qtr("Copy Request"), this,
                    guarded(this, [this, uri] { owner_.do_copy(uri, qtr("Litecoin URI")); }));
    menu->addAction(qtr("Copy Address"), this,
                    guarded(this, [this, address] { owner_.do_copy(address, qtr("Litecoin Address")); }));
  }
  menu->addAction(qtr("Delete"), this, guarded(this, [this, key] { owner_.delete_requests({key}); }));
  interfaces::hook_receive_list_menu(*menu, key);
  return menu;
}

}  // namespace vantorel::qt
