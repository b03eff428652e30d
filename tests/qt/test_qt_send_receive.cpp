// The Send and Receive tabs of a real wallet window: payment URIs and the
// BIP70 requests they point at (waiting, failing, already paid, loaded),
// Lightning invoices with and without an amount, Max with its zero-fee
// retry, outputs set to spend max twice, the pay-to line's error
// messages, completions and paying contacts, requests with and without a
// free address, the request views with their QR code and address
// styling, and a payment through the form that ends offline in the
// transaction dialog.  On regtest, an address is paid through the form
// (confirm dialog with the password) and the node's mempool holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringListModel>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "app/daemon.h"
#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/payments.h"
#include "gui/qt/amountedit.h"
#include "gui/qt/confirm_tx_dialog.h"
#include "gui/qt/main_window.h"
#include "gui/qt/paytoedit.h"
#include "gui/qt/preview_tx_dialog.h"
#include "gui/qt/qrcodewidget.h"
#include "gui/qt/qrwindow.h"
#include "gui/qt/qt_gui.h"
#include "gui/qt/receive_tab.h"
#include "gui/qt/request_list.h"
#include "gui/qt/send_tab.h"
#include "gui/qt/transaction_dialog.h"
#include "lightning/lnaddr.h"
#include "lightning/lnwallet.h"
#include "paymentrequest.pb.h"
#include "tests/qt/qt_regtest_window.h"
#include "tests/qt/qt_test_util.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/loop_scope.h"
#include "tests/support/network_env.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/bip70.h"
#include "wallet/contacts.h"
#include "wallet/invoices.h"
#include "wallet/wallet.h"
#include "wallet/wallet_services.h"

namespace vantorel::qt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::process_until;

// Answers what the window asks while it lives: message boxes (recorded; a
// question takes the next scripted answer, No without one), password
// prompts (the next scripted password; none cancels) and the confirm
// dialog (Send with `confirm_password` typed, or Cancel when it is none).
class Driver {
 public:
  Driver() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }
  std::vector<QString> boxes;
  std::vector<QString> questions;
  std::deque<bool> answers;
  std::deque<std::optional<std::string>> passwords;
  int prompts = 0;
  std::optional<std::string> confirm_password;
  int confirms = 0;

  bool saw(const QString& text) const { return std::find(boxes.begin(), boxes.end(), text) != boxes.end(); }
  bool saw_start(const QString& start) const {
    return std::any_of(boxes.begin(), boxes.end(), [&](const QString& b) { return b.startsWith(start); });
  }

 private:
  void poll() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->isVisible()) continue;
      if (auto* box = qobject_cast<QMessageBox*>(w)) {
        if (box->button(QMessageBox::Yes)) {
          questions.push_back(box->text());
          bool yes = false;
          if (!answers.empty()) {
            yes = answers.front();
            answers.pop_front();
          }
          box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
        } else {
          boxes.push_back(box->text());
          box->done(QMessageBox::Ok);
        }
        return;
      }
      if (auto* confirm = qobject_cast<ConfirmTxDialog*>(w)) {
        ++confirms;
        if (confirm_password) {
          confirm->pw()->setText(QString::fromStdString(*confirm_password));
          confirm->send_button()->click();
        } else {
          confirm->cancel_button()->click();
        }
        return;
      }
      if (test::answer_password_prompt(w, passwords, prompts)) return;
    }
  }
  QTimer timer_;
};

// An unsigned BIP70 request paying `amount` to `address`, valid for an hour.
Bytes bip70_request(const std::string& address, std::uint64_t amount, const std::string& memo) {
  payments::PaymentDetails pd;
  auto* o = pd.add_outputs();
  const Bytes script = address_to_script_bytes(address);
  o->set_script(std::string(script.begin(), script.end()));
  o->set_amount(amount);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  pd.set_time(static_cast<std::uint64_t>(now - 60));
  pd.set_expires(static_cast<std::uint64_t>(now + 3600));
  pd.set_memo(memo);
  payments::PaymentRequest pr;
  pr.set_serialized_payment_details(pd.SerializeAsString());
  pr.set_signature("");
  const std::string raw = pr.SerializeAsString();
  return Bytes(raw.begin(), raw.end());
}

// A Lightning invoice of the active network signed with a fixed key;
// `amount` in whole coins, none for any amount.
std::string lightning_invoice(const std::string& memo, std::optional<std::string> amount) {
  ln::LnAddr addr;
  addr.date = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
  addr.paymenthash = Bytes(32, 0x42);
  if (amount) addr.amount = Decimal::from_string(*amount);
  addr.tags = {{'d', memo}, {'x', std::int64_t{3600}}};
  return ln::lnencode(addr, bfh("e126f68f7eafcc8b74f54d269fe206be715000f94dac067d1c04a8ca3b2db734"));
}

// Addresses of the active network that belong to nobody here.
std::string outside_address(std::uint8_t n) { return hash_to_segwit_addr(Bytes(20, n), 0); }

// ---------------------------------------------------------------------------
// An offline daemon, the front end over it and one window of a wallet with
// a Lightning worker.

class QtSendReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_worker_factory_ = lightning_worker_factory();
    previous_backups_factory_ = channel_backups_factory();
    ln::register_wallet_lightning_factories();
    ln::register_invoice_payee_decoder();
    env_.config().set_key("check_updates", false, false);
    env_.config().set_key("dont_show_testnet_warning", true, false);
    path_ = (env_.dir().path() / "send_receive_wallet").string();
    create_new_wallet(path_, env_.config(), std::nullopt, std::nullopt, false).wallet->stop();
    daemon_ = std::make_unique<Daemon>(env_.config(), std::nullopt, /*listen_jsonrpc=*/false);
    gui_ = std::make_unique<VantorelGui>(env_.config(), interfaces::make_node(*daemon_, nullptr));
    gui_->set_quit_function([] {});
    window_ = gui_->start_new_window(path_, std::nullopt);
    ASSERT_NE(window_, nullptr);
    adb_ = daemon_->get_wallet(path_);
    ASSERT_NE(adb_, nullptr);
    send_ = window_->send_tab();
    receive_ = window_->receive_tab();
    ASSERT_NE(send_, nullptr);
    ASSERT_NE(receive_, nullptr);
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<BaseTxDialog*>(w)) d->close_for_window();
    if (window_) window_->close();
    QApplication::processEvents();
    gui_.reset();
    QApplication::processEvents();
    if (daemon_) daemon_->on_stop();
    set_lightning_worker_factory(previous_worker_factory_);
    set_channel_backups_factory(previous_backups_factory_);
  }

  // A coin of `value` at the n-th receiving address, in the mempool.
  std::string fund(std::int64_t value, int n = 0) {
    const std::string funding_input = std::string(63, '0') + std::to_string(++funded_);
    const Transaction tx =
        test_support::make_test_tx({funding_input + ":0"}, {{adb_->get_receiving_addresses().at(n), value}});
    test_support::deliver_tx(*adb_, tx, 0);
    return *tx.txid();
  }
  fs::path write_request(const std::string& name, const Bytes& raw) {
    const fs::path p = env_.dir().path() / name;
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    return p;
  }
  QString payto_text() const { return send_->payto_e->toPlainText(); }
  // Whether the form is empty and editable again.
  void expect_cleared_form() {
    EXPECT_EQ(payto_text(), "");
    EXPECT_FALSE(send_->payto_e->isReadOnly());
    EXPECT_FALSE(send_->payto_e->is_pr);
    EXPECT_EQ(send_->message_e->text(), "");
    EXPECT_FALSE(send_->message_e->isReadOnly());
    EXPECT_EQ(send_->amount_edit->text(), "");
    EXPECT_FALSE(send_->amount_edit->isReadOnly());
    EXPECT_EQ(window_->payment_request, nullptr);
    EXPECT_FALSE(window_->payto_URI.has_value());
  }

  LightningWorkerFactory previous_worker_factory_;
  ChannelBackupsFactory previous_backups_factory_;
  test_support::LoopScope loop_;
  test_support::WalletTestConfig env_;
  std::string path_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<VantorelGui> gui_;
  QPointer<VantorelWindow> window_;
  std::shared_ptr<Abstract_Wallet> adb_;
  SendTab* send_ = nullptr;
  ReceiveTab* receive_ = nullptr;
  int funded_ = 0;
};

// ---------------------------------------------------------------------------
// Payment URIs and BIP70 requests

// A URI naming a request freezes the form with "please wait..." until the
// request arrives; one that cannot be fetched shows its error and leaves
// an empty form that can be edited.  A malformed URI only shows the parse
// error.
TEST_F(QtSendReceive, UriWithARequestWaitsAndAFailedRequestClearsTheForm) {
  Driver driver;
  window_->tabs()->setCurrentIndex(0);
  const fs::path missing = env_.dir().path() / "no_such_request.bip70";
  window_->pay_to_URI(QString::fromStdString("litecoin:?r=file://" + missing.string()));
  EXPECT_EQ(window_->tabs()->currentWidget(), send_);
  EXPECT_EQ(payto_text(), "please wait...");
  EXPECT_TRUE(send_->payto_e->is_pr);
  EXPECT_TRUE(send_->payto_e->isReadOnly());
  EXPECT_TRUE(send_->message_e->isReadOnly());
  EXPECT_TRUE(send_->amount_edit->isReadOnly());
  EXPECT_TRUE(send_->fiat_send_e->isReadOnly());
  EXPECT_FALSE(send_->max_btn->isEnabled());
  ASSERT_TRUE(window_->payto_URI.has_value());
  EXPECT_EQ(window_->payto_URI->value("r", ""), "file://" + missing.string());

  ASSERT_TRUE(process_until([&] { return !driver.boxes.empty(); }, 10s));
  EXPECT_EQ(driver.boxes, std::vector<QString>{"payment URL not pointing to a valid file"});
  expect_cleared_form();
  EXPECT_FALSE(send_->fiat_send_e->isReadOnly());

  driver.boxes.clear();
  window_->pay_to_URI("litecoin:notanaddress?amount=1");
  EXPECT_EQ(driver.boxes, std::vector<QString>{"Error parsing URI:\nInvalid litecoin address: notanaddress"});
  expect_cleared_form();
}

// A URI with an address fills the form: the address, the label as
// description when there is no message, and the amount (which ends Max).
TEST_F(QtSendReceive, PlainUriFillsTheForm) {
  const std::string address = outside_address(3);
  send_->max_btn->setChecked(true);
  window_->pay_to_URI(QString::fromStdString("litecoin:" + address + "?amount=0.25&label=rent"));
  EXPECT_EQ(payto_text().toStdString(), address);
  EXPECT_EQ(send_->message_e->text(), "rent");
  EXPECT_EQ(send_->amount_edit->get_amount(), std::optional<Decimal>(Decimal(25'000'000)));
  EXPECT_FALSE(send_->max_btn->isChecked());
  EXPECT_TRUE(send_->is_onchain());
  EXPECT_FALSE(send_->amount_edit->isReadOnly());
}

// A request for an invoice the wallet already holds as paid shows "invoice
// already paid" and clears the form; an unpaid one loads: its requestor,
// amount and memo, coloured green, and the form stays frozen.
TEST_F(QtSendReceive, RequestOfAPaidInvoiceClearsAndAnUnpaidOneLoads) {
  Driver driver;
  const std::string paid_address = adb_->get_receiving_addresses().at(2);
  const Bytes paid_raw = bip70_request(paid_address, 150'000, "order #1");
  const PaymentRequest paid_request(paid_raw);
  adb_->save_invoice(adb_->create_invoice({}, "", &paid_request, nullptr));
  ASSERT_NE(adb_->get_invoice(paid_address), nullptr);
  test_support::deliver_tx(
      *adb_, test_support::make_test_tx({std::string(64, 'b') + ":0"}, {{paid_address, 150'000}}), 0);
  ASSERT_EQ(adb_->get_invoice_status(*adb_->get_invoice(paid_address)), PR_PAID);

  const fs::path paid_file = write_request("paid.bip70", paid_raw);
  window_->pay_to_URI(QString::fromStdString("litecoin:?r=file://" + paid_file.string()));
  ASSERT_TRUE(process_until([&] { return !driver.boxes.empty(); }, 10s));
  EXPECT_EQ(driver.boxes, std::vector<QString>{"invoice already paid"});
  expect_cleared_form();

  const std::string payee = outside_address(4);
  const fs::path unpaid_file = write_request("unpaid.bip70", bip70_request(payee, 250'000, "order #2"));
  window_->pay_to_URI(QString::fromStdString("litecoin:?r=file://" + unpaid_file.string()));
  ASSERT_TRUE(process_until([&] { return window_->payment_request != nullptr; }, 10s));
  EXPECT_EQ(driver.boxes.size(), 1u);
  EXPECT_TRUE(send_->payto_e->is_pr);
  EXPECT_EQ(payto_text().toStdString(), payee);  // an unsigned request names its address
  EXPECT_EQ(send_->message_e->text(), "order #2");
  EXPECT_EQ(send_->amount_edit->get_amount(), std::optional<Decimal>(Decimal(250'000)));
  EXPECT_EQ(send_->payto_e->styleSheet(), ColorScheme::GREEN.as_stylesheet(true));
  EXPECT_TRUE(send_->message_e->isReadOnly());
  EXPECT_TRUE(send_->amount_edit->isReadOnly());
  EXPECT_TRUE(send_->is_onchain());

  // Save keeps it as a BIP70 invoice with the request's outputs.
  send_->save_button->click();
  const auto saved = adb_->get_invoice(payee);
  ASSERT_NE(saved, nullptr);
  const auto onchain = std::dynamic_pointer_cast<OnchainInvoice>(saved);
  ASSERT_NE(onchain, nullptr);
  EXPECT_TRUE(onchain->bip70().has_value());
  EXPECT_EQ(onchain->get_amount_sat(), InvoiceAmount(250'000));
  expect_cleared_form();
}

// ---------------------------------------------------------------------------
// Lightning invoices

// An invoice without an amount takes the amount field's ("No amount" while
// it is empty); the question names the amount; Yes saves the invoice with
// that amount, clears the form and hands the payment to the wallet's task
// thread, whose failure (no channel here) is shown.
TEST_F(QtSendReceive, LightningInvoiceWithoutAmountTakesTheAmountField) {
  ASSERT_TRUE(window_->wallet().has_lightning());
  Driver driver;
  const std::string invoice = lightning_invoice("coffee", std::nullopt);
  send_->payto_e->setText(QString::fromStdString(invoice));
  ASSERT_TRUE(send_->payto_e->get_errors().empty());
  EXPECT_EQ(send_->payto_e->lightning_invoice(), std::optional<QString>(QString::fromStdString(invoice)));
  EXPECT_TRUE(send_->payto_e->isReadOnly());
  EXPECT_EQ(payto_text().size(), 66);  // the payee's key
  EXPECT_EQ(send_->message_e->text(), "coffee");
  EXPECT_FALSE(send_->is_onchain());
  EXPECT_FALSE(send_->max_btn->isEnabled());

  send_->send_button->click();
  EXPECT_EQ(driver.boxes, std::vector<QString>{"No amount"});

  send_->amount_edit->setText("0.001");
  driver.answers = {false};
  send_->send_button->click();
  EXPECT_EQ(driver.questions, std::vector<QString>{"Pay lightning invoice?\n\nThis will send 0.001 LTC?"});
  // No: nothing is kept, the form stays as it was.
  EXPECT_EQ(window_->pending_invoice, nullptr);
  EXPECT_TRUE(adb_->get_invoices().empty());
  EXPECT_TRUE(send_->payto_e->lightning_invoice().has_value());

  driver.boxes.clear();
  driver.answers = {true};
  send_->send_button->click();
  EXPECT_EQ(window_->pending_invoice, nullptr);
  ASSERT_EQ(adb_->get_invoices().size(), 1u);
  const auto stored = std::dynamic_pointer_cast<LNInvoice>(adb_->get_invoices().front());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->get_amount_msat(), std::optional<std::int64_t>(100'000'000));
  EXPECT_EQ(payto_text(), "");
  EXPECT_FALSE(send_->payto_e->isReadOnly());
  // The payment fails on the task thread and says so.
  ASSERT_TRUE(process_until([&] { return !driver.boxes.empty(); }, 30s));
}

// An invoice with an amount shows it; a text that looks like an invoice but
// does not decode is a line error.
TEST_F(QtSendReceive, LightningInvoiceWithAmountAndABadOne) {
  send_->payto_e->setText(QString::fromStdString(lightning_invoice("tea", std::string("0.0005"))));
  EXPECT_EQ(send_->amount_edit->get_amount(), std::optional<Decimal>(Decimal(50'000)));
  EXPECT_EQ(send_->message_e->text(), "tea");

  window_->do_clear();
  send_->payto_e->setText(QString("ln") + QString(50, 'q'));
  ASSERT_EQ(send_->payto_e->get_errors().size(), 1u);
  EXPECT_FALSE(send_->payto_e->lightning_invoice().has_value());
}

// ---------------------------------------------------------------------------
// On-chain outputs and Max

// Two outputs with "!" are refused by the payment; typing them already
// fails Max (which the field runs) and unchecks it.
TEST_F(QtSendReceive, TwoSpendMaxOutputsAreRefused) {
  fund(5'000'000);
  Driver driver;
  send_->payto_e->setText(QString::fromStdString(outside_address(5) + ", !\n" + outside_address(6) + ", !"));
  EXPECT_TRUE(driver.saw("At most one output can be set to spend max"));
  EXPECT_FALSE(send_->max_btn->isChecked());
  driver.boxes.clear();
  send_->send_button->click();
  EXPECT_EQ(driver.boxes, std::vector<QString>{"More than one output set to spend max"});
  EXPECT_EQ(driver.confirms, 0);
}

// Max: the configured fee when the coins pay it; a zero fee when they do
// not (all of nothing is nothing); unchecked with the error when even that
// fails, here because another output takes more than the coins hold.
TEST_F(QtSendReceive, MaxFallsBackToAZeroFeeThenFails) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> coin;
    std::optional<std::string> other_output;  // a second line beside "!"
    bool checked;
    std::optional<std::int64_t> amount;  // none: less than the coin
    std::vector<QString> boxes;
  };
  const std::vector<Case> cases = {
      {"enough for the fee", 1'000'000, std::nullopt, true, std::nullopt, {}},
      {"too little for the fee", 1'000, std::nullopt, true, 1'000, {}},
      {"no coins", std::nullopt, std::nullopt, true, 0, {}},
      {"other output beyond the coin", 5'000, "0.0001", false, std::nullopt, {"Insufficient funds"}},
  };
  const std::vector<std::string> addresses = adb_->get_receiving_addresses();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Only the coin of this case counts.
    adb_->set_frozen_state_of_addresses(addresses, true);
    adb_->set_frozen_state_of_addresses({addresses.at(i + 1)}, false);
    if (c.coin) fund(*c.coin, static_cast<int>(i + 1));
    window_->do_clear();
    Driver driver;
    if (c.other_output) {
      // The field runs Max itself once it reads the "!".
      send_->payto_e->setText(QString::fromStdString(outside_address(7) + ", !\n" + outside_address(9) + ", " +
                                                     *c.other_output));
    } else {
      send_->payto_e->setText(QString::fromStdString(outside_address(7)));
      ASSERT_TRUE(send_->max_btn->isEnabled());
      send_->max_btn->click();
    }
    EXPECT_EQ(send_->max_btn->isChecked(), c.checked);
    EXPECT_EQ(driver.boxes, c.boxes);
    const std::optional<Decimal> amount = send_->amount_edit->get_amount();
    if (!c.checked) {
      EXPECT_FALSE(amount.has_value());
    } else if (c.amount) {
      EXPECT_EQ(amount, std::optional<Decimal>(Decimal(*c.amount)));
    } else {
      ASSERT_TRUE(amount.has_value());
      EXPECT_GT(amount->to_int64(), 0);
      EXPECT_LT(amount->to_int64(), *c.coin);
    }
  }
}

// Pay on an address: the confirm dialog, the pending invoice saved and the
// form cleared on Send, and offline the error and then the signed
// transaction's dialog.
TEST_F(QtSendReceive, PaymentOfflineEndsInTheTransactionDialog) {
  fund(10'000'000);
  Driver driver;
  driver.confirm_password = "";
  const std::string payee = outside_address(8);
  send_->payto_e->setText(QString::fromStdString(payee));
  send_->message_e->setText("books");
  send_->amount_edit->setText("0.02");
  send_->send_button->click();
  EXPECT_EQ(driver.confirms, 1);
  ASSERT_TRUE(process_until([&] { return !window_->tx_dialogs().empty(); }, 30s));
  EXPECT_EQ(driver.boxes, std::vector<QString>{"You can't broadcast a transaction without a live network connection."});
  const Transaction* tx = window_->tx_dialogs().front()->tx();
  ASSERT_NE(tx, nullptr);
  EXPECT_TRUE(tx->is_complete());
  ASSERT_EQ(adb_->get_invoices().size(), 1u);
  EXPECT_EQ(adb_->get_invoices().front()->message(), "books");
  expect_cleared_form();

  // Cancelled in the confirm dialog: nothing is saved, the form stays.
  driver.confirm_password.reset();
  send_->payto_e->setText(QString::fromStdString(payee));
  send_->amount_edit->setText("0.01");
  send_->send_button->click();
  EXPECT_EQ(driver.confirms, 2);
  EXPECT_EQ(adb_->get_invoices().size(), 1u);
  EXPECT_EQ(window_->pending_invoice, nullptr);
  EXPECT_EQ(payto_text().toStdString(), payee);

  // More than the wallet holds, even without a fee.
  driver.boxes.clear();
  send_->amount_edit->setText("1");
  send_->send_button->click();
  EXPECT_EQ(driver.boxes, std::vector<QString>{"Not Enough Funds"});
  EXPECT_EQ(driver.confirms, 2);

  // With the advanced preview the payment opens the preview instead, the
  // invoice still pending (its broadcast saves it).
  window_->config.set_key("advanced_preview", true);
  send_->amount_edit->setText("0.01");
  const std::size_t dialogs = window_->tx_dialogs().size();
  send_->send_button->click();
  EXPECT_EQ(driver.confirms, 2);
  ASSERT_EQ(window_->tx_dialogs().size(), dialogs + 1);
  EXPECT_NE(dynamic_cast<PreviewTxDialog*>(window_->tx_dialogs().back()), nullptr);
  EXPECT_NE(window_->pending_invoice, nullptr);
  EXPECT_EQ(payto_text().toStdString(), payee);
}

// The pay-to line's errors, as the Pay button reports them.
TEST_F(QtSendReceive, PayToLineErrorMessages) {
  const std::string good = outside_address(9);
  const std::string long_bad = std::string(50, 'z');
  struct Case {
    const char* name;
    std::string text;
    QString message;
  };
  const std::vector<Case> cases = {
      {"one bad line", "notanaddress",
       "Failed to parse 'Pay to' line:\nnotanaddress...\n\nInvalid address or script."},
      {"one long bad line cut at 40", long_bad,
       QString::fromStdString("Failed to parse 'Pay to' line:\n" + long_bad.substr(0, 40) +
                              "...\n\nInvalid address or script.")},
      {"bad lines of a list", good + ", 1\nbad, 1\n" + good + " 2",
       "Invalid Lines found:\n\nLine #2: bad, 1... (Invalid address or script.)\n"
       "Line #3: " +
           QString::fromStdString((good + " 2").substr(0, 40)) +
           "... (expected two comma-separated values: (address, amount))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window_->do_clear();
    Driver driver;
    send_->payto_e->setText(QString::fromStdString(c.text));
    send_->send_button->click();
    EXPECT_EQ(driver.boxes, std::vector<QString>{c.message});
    EXPECT_EQ(window_->pending_invoice, nullptr);
  }
}

// The form's own checks on its outputs.
TEST_F(QtSendReceive, FormWithoutOutputsOrAmount) {
  Driver driver;
  // An address without an amount.
  send_->payto_e->setText(QString::fromStdString(outside_address(10)));
  send_->send_button->click();
  EXPECT_EQ(driver.boxes, std::vector<QString>{"Invalid Amount"});
  // A pay-to-many list of empty lines.
  driver.boxes.clear();
  window_->do_clear();
  window_->set_onchain(true);
  send_->send_button->click();
  EXPECT_EQ(driver.boxes, std::vector<QString>{"No outputs"});
}

// What a user meets filling the form: Pay... on a URI that does not parse
// says why; too little to spend with a frozen coin says the coin is frozen;
// an amount above the spendable coins is red; Max without a destination
// shows "max", not the amount typed before.
TEST_F(QtSendReceive, TheFormSaysWhatIsWrong) {
  Driver driver;
  send_->payto_e->setText("litecoin:notanaddress?amount=1");
  QApplication::processEvents();
  driver.boxes.clear();
  send_->send_button->click();
  ASSERT_TRUE(process_until([&] { return !driver.boxes.empty(); }));
  EXPECT_TRUE(driver.boxes.front().startsWith("Error parsing URI:\n")) << driver.boxes.front().toStdString();

  const std::vector<std::string> addresses = adb_->get_receiving_addresses();
  fund(1'000'000, 0);
  fund(2'000'000, 1);
  adb_->set_frozen_state_of_addresses({addresses.at(1)}, true);
  window_->do_clear();
  send_->payto_e->setText(QString::fromStdString(outside_address(11)));
  struct Amount {
    const char* typed;
    bool red;
  };
  for (const Amount& a : std::vector<Amount>{{"0.005", false}, {"0.01", false}, {"0.0100001", true}, {"0.02", true}}) {
    SCOPED_TRACE(a.typed);
    send_->amount_edit->setText(a.typed);
    EXPECT_EQ(send_->amount_edit->has_warning(), a.red);
  }
  driver.boxes.clear();
  send_->send_button->click();
  ASSERT_TRUE(process_until([&] { return !driver.boxes.empty(); }));
  EXPECT_EQ(driver.boxes.front(),
            "Not Enough Funds\nSome coins are frozen: 0.02 LTC (can be unfrozen in the Addresses or in the Coins tab)");
  EXPECT_EQ(driver.confirms, 0);

  window_->do_clear();
  send_->amount_edit->setText("0.5");
  send_->max_btn->click();
  EXPECT_TRUE(send_->max_btn->isChecked());
  EXPECT_EQ(send_->amount_edit->text(), "max");
  EXPECT_FALSE(send_->amount_edit->has_warning());
}

// Tab goes from field to field (not into the field's own buttons), then
// through the buttons.
TEST_F(QtSendReceive, TabGoesFromFieldToField) {
  window_->show();
  window_->show_send_tab();
  QApplication::setActiveWindow(window_);
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_));
  send_->payto_e->setFocus();
  ASSERT_TRUE(process_until([&] { return QApplication::focusWidget() == send_->payto_e; }));
  std::vector<QWidget*> seen;
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QApplication::processEvents();
    seen.push_back(QApplication::focusWidget());
  }
  // The fiat field takes part only while it can take the focus.
  std::vector<QWidget*> expected;
  for (QWidget* w : std::initializer_list<QWidget*>{send_->message_e, send_->amount_edit, send_->fiat_send_e,
                                                    send_->max_btn, send_->clear_button, send_->save_button})
    if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) expected.push_back(w);
  expected.resize(4);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(payto_text(), "") << "the keys went into the field";

  // Return presses the button that has the focus.
  send_->message_e->setText("lunch");
  send_->clear_button->setFocus();
  ASSERT_TRUE(process_until([&] { return QApplication::focusWidget() == send_->clear_button; }));
  QTest::keyClick(send_->clear_button, Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_EQ(send_->message_e->text(), "");
}

// ---------------------------------------------------------------------------
// Contacts, completions and pay-to-many

// One completion per contact ("name  <address>" for an address, the key of
// an alias); paying one contact fills the field and moves to the amount,
// several give one line each with amount 0 and keep the focus on the field.
TEST_F(QtSendReceive, CompletionsAndPayingContacts) {
  window_->show();
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_));
  window_->show_send_tab();
  const std::string alice = outside_address(11);
  const std::string bob = outside_address(12);
  ASSERT_TRUE(window_->set_contact("Alice", QString::fromStdString(alice)));
  ASSERT_TRUE(window_->set_contact("Bob", QString::fromStdString(bob)));
  interfaces::set_contact(window_->wallet(), "carol.example.com", "openalias", "Carol");
  window_->update_completions();
  QStringList expected;
  for (const auto& [key, text] : std::map<std::string, QString>{
           {alice, QString::fromStdString("Alice  <" + alice + ">")},
           {bob, QString::fromStdString("Bob  <" + bob + ">")},
           {"carol.example.com", "carol.example.com"}})
    expected << text;
  EXPECT_EQ(window_->completions->stringList(), expected);
  ASSERT_NE(send_->payto_e->completer(), nullptr);
  EXPECT_EQ(send_->payto_e->completer()->model(), window_->completions);
  EXPECT_EQ(send_->payto_e->completer()->caseSensitivity(), Qt::CaseInsensitive);

  window_->payto_contacts({alice});
  EXPECT_EQ(payto_text().toStdString(), "Alice  <" + alice + ">");
  EXPECT_EQ(send_->payto_e->get_destination_scriptpubkey(), std::optional<Bytes>(address_to_script_bytes(alice)));
  EXPECT_TRUE(send_->amount_edit->hasFocus());

  window_->payto_contacts({alice, bob});
  EXPECT_EQ(payto_text().toStdString(), "Alice  <" + alice + ">, 0\nBob  <" + bob + ">, 0");
  EXPECT_TRUE(send_->payto_e->get_errors().empty());
  EXPECT_EQ(send_->payto_e->get_outputs(false).size(), 2u);
  EXPECT_TRUE(send_->payto_e->hasFocus());

  Driver driver;
  window_->paytomany();
  EXPECT_EQ(payto_text(), "\n\n\n");
  EXPECT_EQ(driver.boxes, std::vector<QString>{"Enter a list of outputs in the 'Pay to' field.\nOne output per line.\n"
                                               "Format: address, amount\nYou may load a CSV file using the file icon."});
}

// ---------------------------------------------------------------------------
// The Receive tab

// A new on-chain request: listed and selected, its URI in the request box
// (and the QR code), its address in the address box and the clipboard, the
// form emptied; a used address is styled red.
TEST_F(QtSendReceive, OnchainRequestFillsTheViewsAndCopiesTheAddress) {
  window_->config.set_key("request_expiry", 3600);
  receive_->receive_message_e->setText("lunch");
  receive_->receive_amount_e->setText("0.5");
  EXPECT_FALSE(receive_->receive_tabs->isVisibleTo(receive_));
  receive_->create_invoice_button->click();
  const auto requests = adb_->get_sorted_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto request = std::dynamic_pointer_cast<OnchainInvoice>(requests.front());
  ASSERT_NE(request, nullptr);
  const std::string address = request->get_address();
  EXPECT_EQ(request->message(), "lunch");
  EXPECT_EQ(request->exp(), 3600);
  EXPECT_EQ(request->get_amount_sat(), InvoiceAmount(50'000'000));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), address);
  EXPECT_EQ(receive_->receive_address_e->text().toStdString(), address);
  const QString uri = QString::fromStdString(adb_->get_request_URI(*request));
  EXPECT_EQ(receive_->receive_payreq_e->text(), uri);
  EXPECT_TRUE(receive_->receive_tabs->isVisibleTo(receive_));
  EXPECT_EQ(receive_->receive_qr->data(), std::optional<QString>(uri));
  EXPECT_EQ(receive_->receive_message_e->text(), "");
  EXPECT_EQ(receive_->receive_amount_e->text(), "");
  EXPECT_EQ(receive_->receive_address_e->styleSheet(), "");

  // Once the address has been paid it is styled as used.
  test_support::deliver_tx(*adb_, test_support::make_test_tx({std::string(64, 'c') + ":0"}, {{address, 1000}}), 0);
  window_->update_receive_address_styling();
  EXPECT_EQ(receive_->receive_address_e->styleSheet(), ColorScheme::RED.as_stylesheet(true));
  EXPECT_EQ(receive_->receive_address_e->toolTip(),
            "This address has already been used. For better privacy, do not reuse it for new payments.");

  // Clearing empties both views and hides them.
  window_->clear_receive_tab();
  EXPECT_EQ(receive_->receive_payreq_e->text(), "");
  EXPECT_EQ(receive_->receive_address_e->text(), "");
  EXPECT_FALSE(receive_->receive_tabs->isVisibleTo(receive_));
  EXPECT_EQ(receive_->receive_qr->data(), std::nullopt);
}

// Without a free receiving address the tab asks first; No creates nothing,
// Yes a new receiving address with the request.
TEST_F(QtSendReceive, RequestWithoutAFreeAddressAsksFirst) {
  for (const std::string& address : adb_->get_receiving_addresses())
    adb_->add_payment_request(adb_->make_payment_request(address, std::nullopt, "taken", 0));
  ASSERT_FALSE(adb_->get_unused_address().has_value());
  const std::size_t addresses = adb_->get_receiving_addresses().size();
  const std::size_t requests = adb_->get_sorted_requests().size();
  const QString question =
      "Warning: The next address will not be recovered automatically if you restore your wallet from seed; you may "
      "need to add it manually.\n\nThis occurs because you have too many unused addresses in your wallet. To avoid "
      "this situation, use the existing addresses first.\n\nCreate anyway?";
  struct Case {
    bool answer;
    std::size_t new_addresses;
  };
  for (const Case& c : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.answer);
    Driver driver;
    driver.answers = {c.answer};
    receive_->create_invoice_button->click();
    EXPECT_EQ(driver.questions, std::vector<QString>{question});
    EXPECT_EQ(adb_->get_receiving_addresses().size(), addresses + c.new_addresses);
    EXPECT_EQ(adb_->get_sorted_requests().size(), requests + c.new_addresses);
  }
  const std::string created = adb_->get_receiving_addresses().back();
  EXPECT_NE(adb_->get_request(created), nullptr);
  EXPECT_EQ(receive_->receive_address_e->text().toStdString(), created);
}

// A Lightning request needs a channel.
TEST_F(QtSendReceive, LightningRequestNeedsAChannel) {
  ASSERT_NE(receive_->create_lightning_invoice_button, nullptr);
  Driver driver;
  receive_->create_lightning_invoice_button->click();
  EXPECT_EQ(driver.boxes, std::vector<QString>{"You need to open a Lightning channel first."});
  EXPECT_TRUE(adb_->get_sorted_requests().empty());
}

// The expiry choices, in order of their seconds, start at the setting (the
// first one when it is none of them) and save each change.
TEST_F(QtSendReceive, ExpiryChoicesFollowTheSetting) {
  QComboBox* combo = receive_->expires_combo;
  ASSERT_EQ(combo->count(), 5);
  EXPECT_EQ(combo->itemText(0), "Never");
  EXPECT_EQ(combo->itemText(4), "1 week");
  EXPECT_EQ(combo->currentText(), "1 day");
  combo->setCurrentIndex(1);
  EXPECT_EQ(window_->config.get_int("request_expiry", 0), 600);

  struct Case {
    long long setting;
    int index;
  };
  for (const Case& c : {Case{0, 0}, Case{600, 1}, Case{604800, 4}, Case{12345, 0}, Case{-1, 0}}) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(expiry_choice_index(c.setting), c.index);
  }
}

// A click on the QR code opens the detached window with the request; the
// next click hides it, the one after shows it again where it was.
TEST_F(QtSendReceive, QrWindowToggles) {
  window_->show();
  receive_->set_receive_payreq("litecoin:" + QString::fromStdString(outside_address(13)));
  QTest::mouseClick(receive_->receive_qr, Qt::LeftButton);
  QR_Window* qr = receive_->qr_window();
  ASSERT_NE(qr, nullptr);
  EXPECT_TRUE(qr->isVisible());
  EXPECT_EQ(qr->qrw()->data(), receive_->receive_qr->data());
  qr->setGeometry(120, 130, 820, 830);
  const QRect where = qr->geometry();
  window_->toggle_qr_window();
  EXPECT_FALSE(qr->isVisible());
  window_->toggle_qr_window();
  EXPECT_TRUE(qr->isVisible());
  EXPECT_EQ(qr->geometry(), where);
  window_->close_qr_window();
  EXPECT_FALSE(qr->isVisible());
}

// ---------------------------------------------------------------------------
// On regtest: an address paid through the Send tab.

class QtSendOnRegtest : public test_regtest::RegtestWindowTest {
 protected:
  static constexpr const char* kPassword = "send secret";

  QtSendOnRegtest() : RegtestWindowTest("send_wallet", std::string(kPassword)) {}
};

// Address and amount typed, Pay, the password in the confirm dialog, Send: "Payment sent." with the id, which
// the node's mempool holds, paying the node's address the amount; the
// invoice is kept with its description.
TEST_F(QtSendOnRegtest, PayAnAddressThroughTheSendTab) {
  payer_->pay(adb_->get_receiving_addresses().at(0), "1.0");
  node_->generate_to_address(1, payer_->miner());
  ASSERT_TRUE(process_until(
      [&] { return !adb_->get_spendable_coins().empty() && adb_->is_up_to_date() && adb_->get_balance().confirmed > 0; },
      60s));
  Driver driver;
  driver.confirm_password = kPassword;
  SendTab* send = window_->send_tab();
  const std::string payee = node_->get_new_address("bech32");
  send->payto_e->setText(QString::fromStdString(payee));
  send->message_e->setText("to the node");
  send->amount_edit->setText("0.1");
  send->send_button->click();
  ASSERT_TRUE(process_until([&] { return driver.saw_start("Payment sent."); }, 60s))
      << (driver.boxes.empty() ? std::string() : driver.boxes.back().toStdString());
  EXPECT_EQ(driver.confirms, 1);
  QString sent;
  for (const QString& b : driver.boxes)
    if (b.startsWith("Payment sent.\n")) sent = b.mid(QString("Payment sent.\n").size());
  const std::string txid = sent.toStdString();
  ASSERT_EQ(txid.size(), 64u);
  const json mempool = node_->rpc("getrawmempool");
  EXPECT_NE(std::find(mempool.begin(), mempool.end(), json(txid)), mempool.end());
  const Transaction sent_tx(node_->rpc("getrawtransaction", json::array({txid})).get<std::string>());
  bool paid = false;
  for (const TxOutput& out : sent_tx.outputs())
    if (out.scriptpubkey == address_to_script_bytes(payee) && out.value.sats() == 10'000'000) paid = true;
  EXPECT_TRUE(paid);
  ASSERT_EQ(adb_->get_invoices().size(), 1u);
  EXPECT_EQ(adb_->get_invoices().front()->message(), "to the node");
  EXPECT_EQ(send->payto_e->toPlainText(), "");
}

}  // namespace
}  // namespace vantorel::qt
