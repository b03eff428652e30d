// What the pay-to field asks of the Send tab that holds it: the operations
// its text triggers (a URI, a Lightning invoice, on-chain mode, the amount
// field and Max), the contact book, and the alias lookup it runs on a
// worker thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QString>

#include "gui/interfaces/payto.h"

class QAbstractButton;

namespace vantorel::qt {

class AmountField;

class SendTabOps {
 public:
  // The contact book's answer for a name (may raise).  Runs on a worker
  // thread, never on the GUI thread: it must hold everything it uses
  // itself (it may still run after the field is gone).
  using ContactResolver = std::function<interfaces::ContactResolution(const std::string& key)>;

  virtual ~SendTabOps() = default;

  // A "litecoin:" URI typed, pasted or scanned into the field.
  virtual void pay_to_URI(const QString& uri) = 0;
  // A Lightning invoice; raises the decoder's error for a bad one (see
  // interfaces::is_invoice_decode_error).
  virtual void parse_lightning_invoice(const QString& invoice) = 0;
  // Whether the field holds an on-chain destination.
  virtual void set_onchain(bool onchain) = 0;
  // Freezes (or unfreezes) the amount field and disables Max.
  virtual void lock_amount(bool locked) = 0;
  // Fills the amount field with the maximum.
  virtual void spend_max() = 0;
  virtual QAbstractButton& max_button() = 0;
  // The coin amount field of the tab.
  virtual AmountField& amount_e() = 0;
  // The display unit's decimal point, the amounts of pay-to lines are in.
  virtual int get_decimal_point() const = 0;

  // ---- contacts
  virtual ContactResolver contact_resolver() = 0;
  virtual void set_contact(const std::string& key, const std::string& type, const std::string& value) = 0;
  // Rebuilds the contact list.
  virtual void update_contacts() = 0;

  // The text of a QR code read with the camera, none when nothing was read
  // (the scanner shows its own errors).
  virtual std::optional<QString> scan_qr() = 0;
};

}  // namespace vantorel::qt
