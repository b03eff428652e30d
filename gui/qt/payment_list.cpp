/*
 * Rows live in a standard model and are shown through a sorting proxy that orders them by a role
 * of their own, not by the text on view. A rebuild is a fixed sequence: begin_rebuild, then the
 * new rows go into std_model_, then end_rebuild, which filters, sorts and settles whether the list
 * is shown.
 */
#include "gui/qt/payment_list.h"

#include <QMenu>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>

#include "gui/qt/payment_lists_owner.h"
#include "gui/qt/util.h"

namespace vantorel::qt {

PaymentList::PaymentList(PaymentListsOwner& owner, QWidget* parent)
    : MyTreeView(
          &owner,
          [this](const QPoint& position) {
            std::unique_ptr<QMenu> menu = make_menu(position);
            if (menu) menu->exec(viewport()->mapToGlobal(position));
          },
          DESCRIPTION, std::vector<int>{}, parent),
      owner_(owner) {
  filter_columns = {DATE, DESCRIPTION, AMOUNT};
  std_model_ = new QStandardItemModel(this);
  proxy_ = new MySortModel(this, ROLE_SORT_ORDER);
  proxy_->setSourceModel(std_model_);
  setModel(proxy_);
  setSortingEnabled(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
}

void PaymentList::begin_rebuild() {
  // No deferring while hidden: the list's own visibility follows its rows.
  proxy_->setDynamicSortFilter(false);
  // clear() drops the header labels along with the rows, so the headers are set after it.
  std_model_->clear();
  update_headers(std::vector<QString>{qtr("Date"), qtr("Description"), qtr("Amount"), qtr("Status")});
}

std::optional<bool> PaymentList::end_rebuild() {
  filter();
  proxy_->setDynamicSortFilter(true);
  sortByColumn(DATE, Qt::DescendingOrder);
  if (!owner_.is_window_visible()) return std::nullopt;
  const bool any = std_model_->rowCount() > 0;
  setVisible(any);
  return any;
}

const QIcon& PaymentList::status_icon(int status) {
  // A status with no icon name is cached too, as an empty icon, so each status is looked up once.
  auto it = icons_.find(status);
  if (it == icons_.end()) {
    const auto& names = pr_icons();
    const auto name = names.find(status);
    it = icons_.emplace(status, name == names.end() ? QIcon() : read_QIcon(name->second)).first;
  }
  return it->second;
}

}  // namespace vantorel::qt
