// The Receive tab's list of payment requests: one row per request with
// its date, description, amount and status (refreshed on every tick), the
// current row shown in the tab's boxes, and a menu on its rows.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QIcon>
#include <QModelIndex>
#include <QPoint>

#include "gui/qt/payment_list.h"

class QMenu;

namespace vantorel::qt {

class RequestList : public PaymentList {
  Q_OBJECT

 public:
  static constexpr int ROLE_KEY = Qt::UserRole + 1;

  explicit RequestList(PaymentListsOwner& owner, QWidget* parent = nullptr);

  // Rebuilds every row from the wallet, newest first.
  void update() override;
  // Re-reads the status of every row whose request still exists.
  void refresh_status();
  // The current row changed: its request goes into the tab's boxes; none
  // empties them; an invalid index does nothing; a request that is gone
  // rebuilds the list.
  void item_changed(const std::optional<QModelIndex>& index);
  // The row of the key becomes current, selected whole.
  void select_key(const std::string& key);
  // Clears the selection and the current index.
  void clearSelection();

  std::unique_ptr<QMenu> make_menu(const QPoint& position) override;
};

}  // namespace vantorel::qt
