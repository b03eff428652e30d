// What the invoice and request lists need of their wallet window: the
// wallet, its amount format and visibility, the deletions that also
// refresh the tabs, and the tabs that hold the lists (none until they are
// built).
#pragma once

#include <string>
#include <vector>

#include <QString>

#include "gui/qt/my_tree_view.h"

class QWidget;

namespace vantorel {
class Amount;
namespace interfaces {
class Wallet;
}
}  // namespace vantorel

namespace vantorel::qt {

class ReceiveTabOps;
class SendTabInvoiceOps;

class PaymentListsOwner : public TreeViewOwner {
 public:
  virtual interfaces::Wallet& lists_wallet() = 0;
  // An amount in the window's unit ("max" for the spend-all marker).
  virtual QString format_amount(const Amount& amount, bool whitespaces) const = 0;
  // Whether the window is shown (the lists hide themselves when empty only
  // then).
  virtual bool is_window_visible() const = 0;
  // The parent of window-modal dialogs.
  virtual QWidget* dialog_parent() = 0;

  // Delete each, then rebuild the invoice list.
  virtual void delete_invoices(const std::vector<std::string>& keys) = 0;
  // Delete each, then rebuild the request list and clear the Receive tab.
  virtual void delete_requests(const std::vector<std::string>& keys) = 0;

  virtual SendTabInvoiceOps* send_tab_invoice_ops() = 0;
  virtual ReceiveTabOps* receive_tab_ops() = 0;
};

}  // namespace vantorel::qt
