// What the invoice and request lists share: four columns (date,
// description, amount, status) over a standard model sorted by the date's
// sort value, newest first, the status icons, and a menu built on demand.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include <QIcon>
#include <QPoint>

#include "gui/qt/my_tree_view.h"

class QMenu;

namespace vantorel::qt {

class PaymentListsOwner;

class PaymentList : public MyTreeView {
  Q_OBJECT

 public:
  enum Columns { DATE = 0, DESCRIPTION = 1, AMOUNT = 2, STATUS = 3 };
  static constexpr int ROLE_REQUEST_TYPE = Qt::UserRole;
  static constexpr int ROLE_SORT_ORDER = Qt::UserRole + 2;

  // The menu for a click at `position` of the viewport; none when there is
  // no menu (a row that vanished rebuilds the list instead).
  virtual std::unique_ptr<QMenu> make_menu(const QPoint& position) = 0;

 protected:
  PaymentList(PaymentListsOwner& owner, QWidget* parent);

  // Before the rows: sorting stops, the model is emptied, the headers set.
  void begin_rebuild();
  // After them: the filter again, sorting newest first; whether the list
  // has rows, while the window is visible (the list then shows only with
  // rows); none while it is hidden.
  std::optional<bool> end_rebuild();
  const QIcon& status_icon(int status);

  PaymentListsOwner& owner_;
  QStandardItemModel* std_model_ = nullptr;
  QSortFilterProxyModel* proxy_ = nullptr;

 private:
  std::map<int, QIcon> icons_;
};

}  // namespace vantorel::qt
