// What the invoice list asks of the Send tab that holds it: for now the
// heading over the list.
#pragma once

namespace vantorel::qt {

class SendTabInvoiceOps {
 public:
  virtual ~SendTabInvoiceOps() = default;

  // Shows or hides the heading "Outgoing payments" over the list.
  virtual void set_invoices_label_visible(bool visible) = 0;
};

}  // namespace vantorel::qt
