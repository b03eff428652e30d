// The Send tab of the wallet window: the pay-to field with the
// description and amount, Max, Save and Pay, and the list of outgoing
// invoices; and the flows that turn the form into a payment: reading it
// into an invoice, Lightning payments on the wallet's task thread, the
// on-chain confirm, sign and broadcast sequence, payment URIs and the
// BIP70 requests they point at.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "core/json.h"
#include "core/psbt.h"
#include "gui/interfaces/payments.h"
#include "gui/interfaces/payto.h"
#include "gui/interfaces/tx_build.h"
#include "gui/qt/paytoedit.h"
#include "gui/qt/send_tab_invoice_ops.h"
#include "gui/qt/send_tab_ops.h"

class QGridLayout;
class QLabel;
class QPushButton;

namespace vantorel {
class Invoice;
class PaymentRequest;
namespace qt {

class AmountEdit;
class BTCAmountEdit;
class FreezableLineEdit;
class VantorelWindow;

// The help texts of the form's labels.
QString payto_help_text();
QString description_help_text();
QString amount_help_text();

// The warning for the pay-to field's parse errors: the single-line form
// for one error of a one-line entry, else one line per error.
QString payto_errors_message(const std::vector<PayToLineError>& errors);

// The outputs of the pay-to field as the transaction builder takes them;
// outputs without an amount are left out.
interfaces::TxBuildOutputs tx_outputs_of(const std::vector<interfaces::PayToOutput>& outputs);

class SendTab : public QWidget, public SendTabOps, public SendTabInvoiceOps {
  Q_OBJECT

 public:
  explicit SendTab(VantorelWindow& window);
  ~SendTab() override;

  // ---- SendTabOps (what the pay-to field calls)
  void pay_to_URI(const QString& uri) override;
  void parse_lightning_invoice(const QString& invoice) override;
  void set_onchain(bool onchain) override;
  void lock_amount(bool locked) override;
  void spend_max() override;
  // Shows the amount red when it is more than the coins that can be spent.
  void check_amount_against_balance();
  // Says why the pay-to field gives nothing to pay.
  void explain_unreadable_payto();
  QAbstractButton& max_button() override;
  AmountField& amount_e() override;
  int get_decimal_point() const override;
  ContactResolver contact_resolver() override;
  void set_contact(const std::string& key, const std::string& type, const std::string& value) override;
  void update_contacts() override;
  std::optional<QString> scan_qr() override;

  // ---- SendTabInvoiceOps (what the invoice list calls)
  void set_invoices_label_visible(bool visible) override;
  void pay_invoice(const std::string& key) override;
  void pay_invoices(const std::vector<std::string>& keys) override;

  // ---- the form
  void do_clear();
  bool is_onchain() const { return onchain_; }
  // Checks the pay-to line: true when reading must stop (an error shown,
  // or the DNSSEC question answered No).
  bool check_payto_line_and_show_errors();
  // The invoice the form describes; none (after a message) when it
  // describes none.
  std::shared_ptr<Invoice> read_invoice();
  void do_save_invoice();
  void do_pay();
  void save_pending_invoice();
  void forget_pending_invoice();
  void paytomany();
  void payto_contacts(const std::vector<std::string>& keys);

  // ---- paying
  void do_pay_invoice(const std::shared_ptr<Invoice>& invoice);
  void pay_multiple_invoices(const std::vector<std::shared_ptr<Invoice>>& invoices);
  void pay_lightning_invoice(const std::string& invoice, std::optional<std::int64_t> amount_msat);
  void pay_onchain_dialog(interfaces::TxBuildCoins inputs, interfaces::TxBuildOutputs outputs,
                          const std::optional<KeyPairs>& external_keypairs);

  // ---- payment requests
  void prepare_for_payment_request();
  void payment_request_ok();
  void payment_request_error();

  // ---- widgets
  PayToEdit* payto_e = nullptr;
  FreezableLineEdit* message_e = nullptr;
  BTCAmountEdit* amount_edit = nullptr;
  AmountEdit* fiat_send_e = nullptr;
  QPushButton* max_btn = nullptr;
  QPushButton* clear_button = nullptr;
  QPushButton* save_button = nullptr;
  QPushButton* send_button = nullptr;
  QLabel* invoices_label = nullptr;
  QGridLayout* grid = nullptr;

 Q_SIGNALS:
  // A fetched payment request is waiting in the mailbox (emitted on the
  // event-loop thread, delivered queued).
  void payment_request_fetched();

 private:
  // What the event loop hands over: the request fetched for the URI, for
  // as long as this tab lives.
  struct Mailbox {
    std::mutex lock;
    SendTab* tab = nullptr;
    std::shared_ptr<PaymentRequest> request;
  };
  interfaces::OnPaymentRequestFetched on_pr();
  void take_fetched_request();
  bool check_onchain_outputs_and_show_errors(const std::vector<interfaces::PayToOutput>& outputs);
  interfaces::Wallet& wallet() const;

  VantorelWindow& win_;
  bool onchain_ = false;
  std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace qt
}  // namespace vantorel
