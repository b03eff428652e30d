// The Send tab's list of outgoing invoices: one row per invoice of the
// wallet with its date, description, amount and status, a menu on its
// rows, and the payment log of a Lightning invoice.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QPoint>

#include "gui/interfaces/invoices.h"
#include "gui/qt/payment_list.h"

class QDialog;
class QMenu;

namespace vantorel::qt {

class InvoiceList : public PaymentList {
  Q_OBJECT

 public:
  static constexpr int ROLE_REQUEST_ID = Qt::UserRole + 1;

  explicit InvoiceList(PaymentListsOwner& owner, QWidget* parent = nullptr);

  // Rebuilds every row from the wallet, newest first.
  void update() override;
  // The status of the key's row (nothing when there is none).
  void update_item(const std::string& key, const interfaces::InvoiceRow& invoice);
  // The window-modal "Payment log" dialog of a payment.
  void show_log(const std::string& key, const std::vector<interfaces::PaymentLogRow>& log);

  std::unique_ptr<QMenu> make_menu(const QPoint& position) override;
  std::unique_ptr<QDialog> make_log_dialog(const std::string& key,
                                           const std::vector<interfaces::PaymentLogRow>& log);

 private:
  QString status_text(const interfaces::InvoiceRow& invoice) const;
};

}  // namespace vantorel::qt
