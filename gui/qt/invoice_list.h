// The Send tab's list of outgoing invoices: one row per invoice of the
// wallet with its date, description, amount and status, a menu on its
// rows, and the payment log of a Lightning invoice.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QPoint>

#include "gui/interfaces/invoices.h"
#include "gui/qt/my_tree_view.h"

class QDialog;
class QMenu;

namespace vantorel::qt {

class PaymentListsOwner;

class InvoiceList : public MyTreeView {
  Q_OBJECT

 public:
  enum Columns { DATE = 0, DESCRIPTION = 1, AMOUNT = 2, STATUS = 3 };
  static constexpr int ROLE_REQUEST_TYPE = Qt::UserRole;
  static constexpr int ROLE_REQUEST_ID = Qt::UserRole + 1;
  static constexpr int ROLE_SORT_ORDER = Qt::UserRole + 2;

  explicit InvoiceList(PaymentListsOwner& owner, QWidget* parent = nullptr);

  // Rebuilds every row from the wallet, newest first.
  void update() override;
  // The status of the key's row (nothing when there is none).
  void update_item(const std::string& key, const interfaces::InvoiceRow& invoice);
  // The window-modal "Payment log" dialog of a payment.
  void show_log(const std::string& key, const std::vector<interfaces::PaymentLogRow>& log);

  // The menu for a click at `position` of the viewport; none when there is
  // no menu (a row that vanished rebuilds the list instead).
  std::unique_ptr<QMenu> make_menu(const QPoint& position);
  std::unique_ptr<QDialog> make_log_dialog(const std::string& key,
                                           const std::vector<interfaces::PaymentLogRow>& log);

 private:
  void create_menu(const QPoint& position);
  QString status_text(const interfaces::InvoiceRow& invoice) const;

  PaymentListsOwner& owner_;
  QStandardItemModel* std_model_ = nullptr;
  QSortFilterProxyModel* proxy_ = nullptr;
};

}  // namespace vantorel::qt
