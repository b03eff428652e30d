// What the invoice list asks of the Send tab that holds it: the heading
// over the list and paying the invoices its menu offers.
#pragma once

#include <string>
#include <vector>

namespace vantorel::qt {

class SendTabInvoiceOps {
 public:
  virtual ~SendTabInvoiceOps() = default;

  // Shows or hides the heading "Outgoing payments" over the list.
  virtual void set_invoices_label_visible(bool visible) = 0;
  // Pays the invoice of the key (Pay, Retry).
  virtual void pay_invoice(const std::string& key) = 0;
  // Pays several on-chain invoices in one transaction.
  virtual void pay_invoices(const std::vector<std::string>& keys) = 0;
};

}  // namespace vantorel::qt
