// What the request list asks of the Receive tab that holds it: the
// payment-request and receive-address boxes, clearing the tab, restyling
// the address box, and the heading over the list.
#pragma once

#include <QString>

namespace vantorel::qt {

class ReceiveTabOps {
 public:
  virtual ~ReceiveTabOps() = default;

  // The text of the payment-request box (`receive_payreq_e`) and of the
  // receive-address box (`receive_address_e`).
  virtual void set_receive_payreq(const QString& text) = 0;
  virtual void set_receive_address(const QString& text) = 0;
  // Empties the tab's fields and clears the request list's selection.
  virtual void clear_receive_tab() = 0;
  // Restyles the receive-address box (run before every rebuild).
  virtual void update_receive_address_styling() = 0;
  // Shows or hides the heading "Incoming payments" over the list.
  virtual void set_requests_label_visible(bool visible) = 0;
};

}  // namespace vantorel::qt
