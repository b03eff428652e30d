// The confirm and preview dialogs of a payment, over wallets in memory
// whose coins come from real transactions and whose transactions the
// wallet's own builder makes: the amount, fee and warning rows, the
// relay-fee and funds checks, the rebuild on the shared timer after a
// slider move, the password on every way out; the preview's fee fields
// (which one the user fixed, their colours, the rounding button) and
// Finalize.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QCheckBox>
#include <QComboBox>
#include <QPointer>
#include <QTimer>
#include <QtTest/QTest>

#include "core/decimal.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "gui/interfaces/seam_detail.h"
#include "gui/interfaces/tx_build.h"
#include "gui/qt/amountedit.h"
#include "gui/qt/confirm_tx_dialog.h"
#include "gui/qt/preview_tx_dialog.h"
#include "gui/qt/fee_slider.h"
#include "gui/qt/locktimeedit.h"
#include "tests/qt/qt_test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/wallet.h"

namespace vantorel::qt::test {
namespace {

using namespace std::chrono_literals;

// A window over a standard wallet in memory, paid by real transactions.
class TxWalletFixture {
 public:
  explicit TxWalletFixture(const std::optional<std::string>& password = std::nullopt) {
    // Exact fees: no change rounded for privacy (the preview's rounding
    // button is tested with a builder that adds to the fee itself).
    gui.config->set_key("coin_chooser_output_rounding", false, false);
    wallet = test_support::make_standard_wallet(Bytes(32, 7), "p2wpkh", *gui.config, password);
    payee = test_support::make_standard_wallet(Bytes(32, 9), "p2wpkh", *gui.config)->get_receiving_addresses().at(0);
    const std::string key = (gui.dir / "tx_wallet").string();
    gui.node->real_wallets[key] = [w = wallet] {
      return interfaces::detail::make_wallet(w, std::make_shared<interfaces::detail::ThreadRules>());
    };
    window = gui.gui->start_new_window(key, std::nullopt);
  }

  // A coin of `value` at the wallet's n-th receiving address, in the
  // mempool; its outpoint.
  std::string fund(std::int64_t value, int n = 0) {
    const std::string funding_input = std::string(63, '0') + std::to_string(++funded_);
    const Transaction tx = test_support::make_test_tx({funding_input + ":0"},
                                                      {{wallet->get_receiving_addresses().at(n), value}});
    test_support::deliver_tx(*wallet, tx, 0);
    return *tx.txid() + ":0";
  }

  // The wallet's own builder over its spendable coins, paying `value` (or
  // "!") to the payee.
  interfaces::TxBuildMaker maker(TxOutputValue value) {
    auto outputs = interfaces::TxBuildOutputs{PartialTxOutput::from_address_and_value(payee, value)};
    return interfaces::tx_build_maker(window->wallet(), interfaces::get_spendable_coins(window->wallet()), outputs);
  }

  GuiFixture gui;
  std::shared_ptr<Abstract_Wallet> wallet;
  std::string payee;
  VantorelWindow* window = nullptr;

 private:
  int funded_ = 0;
};

// A maker that ignores the dialog's estimator and pays `fee` instead.
interfaces::TxBuildMaker with_fee(interfaces::TxBuildMaker inner, interfaces::TxBuildFee fee) {
  return [inner = std::move(inner), fee = std::move(fee)](const interfaces::TxBuildFee&) { return inner(fee); };
}

interfaces::TxBuildFee per_byte(std::int64_t rate) {
  return interfaces::TxBuildFeeFunction([rate](std::int64_t size) { return rate * size; });
}

const char* const kWarning = "Warning: The fee for this transaction seems unusually high.";
const char* const kRelay =
    "This transaction requires a higher fee, or it will not be propagated by your current server\n"
    "Try to raise your transaction fee, or use a server with a lower relay fee.";

// One table: what the dialog shows and allows for each fee.
TEST(QtConfirmTx, FeeRowsWarningsAndSendState) {
  struct Case {
    const char* name;
    std::int64_t amount;
    interfaces::TxBuildFee fee;
    bool send_enabled;
    // Empty: the default message in the default colour.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"fee 6 % of the amount", 2'000'000, std::int64_t{120'000}, true, std::string(kWarning) + "\n(6.00% of amount)"},
      {"fee 4 % of the amount", 2'000'000, std::int64_t{80'000}, true, ""},
      {"600 per byte", 50'000'000, per_byte(600), true, ""},
      {"601 per byte", 50'000'000, per_byte(601), true, std::string(kWarning) + "\n(feerate: 601.00 sat/byte)"},
      {"below the relay fee", 2'000'000, std::int64_t{100}, false, kRelay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxWalletFixture f("secret");
    ASSERT_NE(f.window, nullptr);
    f.fund(100'000'000);
    ConfirmTxDialog d(*f.window, with_fee(f.maker(c.amount), c.fee), c.amount, false);
    ASSERT_NE(d.tx, nullptr);
    const std::int64_t fee = *d.tx->get_fee();
    EXPECT_EQ(d.amount_label()->text(), f.window->format_amount_and_units(c.amount));
    EXPECT_EQ(d.fee_label()->text(), f.window->format_amount_and_units(fee));
    EXPECT_FALSE(d.extra_fee_label()->isVisibleTo(&d));
    // The rate the rows judge is the fee over the transaction's own size.
    if (const auto* fn = std::get_if<interfaces::TxBuildFeeFunction>(&c.fee)) {
      EXPECT_EQ(fee, (*fn)(static_cast<std::int64_t>(d.tx->estimated_size())));
    }
    d.pw()->setText("secret");
    EXPECT_EQ(d.send_button()->isEnabled(), c.send_enabled);
    EXPECT_EQ(d.pw()->isEnabled(), c.send_enabled);
    if (c.message.empty()) {
      EXPECT_EQ(d.message_label()->text(), "Enter your password to proceed");
      EXPECT_EQ(d.message_label()->styleSheet(), "");
    } else {
      EXPECT_EQ(d.message_label()->text().toStdString(), c.message);
      EXPECT_EQ(d.message_label()->styleSheet(), ColorScheme::RED.as_stylesheet());
    }
    // Replace-by-fee follows "use_rbf" (on by default).
    EXPECT_FALSE(d.tx->is_final());
  }
}

// "!" reads "max" while there is no transaction, then the total sent once
// a slider move has let the shared timer rebuild it.
TEST(QtConfirmTx, SendAllShowsMaxThenTheTotal) {
  TxWalletFixture f;
  f.fund(40'000'000);
  f.fund(60'000'000, 1);
  bool funds_known = false;
  auto inner = f.maker(TxOutputValue::spend_max());
  auto make_tx = [&](const interfaces::TxBuildFee& fee) -> std::shared_ptr<PartialTransaction> {
    if (!funds_known) throw NotEnoughFunds();
    return inner(fee);
  };
  ConfirmTxDialog d(*f.window, make_tx, SPEND_MAX, false);
  EXPECT_EQ(d.tx, nullptr);
  EXPECT_TRUE(d.not_enough_funds);
  EXPECT_EQ(d.amount_label()->text(), "max");
  EXPECT_FALSE(d.send_button()->isEnabled());
  EXPECT_EQ(d.message_label()->text(), "Not enough funds");
  EXPECT_FALSE(d.pw()->isVisibleTo(&d));
  EXPECT_FALSE(d.have_enough_funds_assuming_zero_fees());

  funds_known = true;
  const int before = f.gui.config->get_int("fee_per_kb", 0);
  d.fee_slider()->setValue(d.fee_slider()->value() == 0 ? 1 : 0);
  EXPECT_NE(f.gui.config->get_int("fee_per_kb", 0), before);
  EXPECT_TRUE(d.needs_update);
  f.gui.gui->timer()->start();
  ASSERT_TRUE(process_until([&] { return !d.needs_update; }, 5s));
  ASSERT_NE(d.tx, nullptr);
  EXPECT_FALSE(d.not_enough_funds);
  EXPECT_EQ(d.tx->output_value() + *d.tx->get_fee(), 100'000'000);
  EXPECT_EQ(d.amount_label()->text(), f.window->format_amount_and_units(d.tx->output_value()));
  EXPECT_TRUE(d.send_button()->isEnabled());
  EXPECT_EQ(d.message_label()->text(), "Click Send to proceed");
  // The slider's choice is not written to the file.
  SimpleConfig reread(json{{"vantorel_path", f.gui.dir.string()}});
  EXPECT_EQ(reread.get_int("fee_per_kb", 0), 0);
}

// Not enough funds names what is frozen; with frozen coins that would
// suffice, the lack is one of funds and not of fee.
TEST(QtConfirmTx, NotEnoughFundsNamesTheFrozenAmount) {
  TxWalletFixture f;
  f.fund(100'000'000);
  const std::string frozen = f.fund(30'000'000, 1);
  f.wallet->set_frozen_state_of_coins({frozen}, true);
  ConfirmTxDialog d(*f.window, f.maker(120'000'000), std::int64_t{120'000'000}, false);
  EXPECT_TRUE(d.not_enough_funds);
  EXPECT_FALSE(d.have_enough_funds_assuming_zero_fees());
  EXPECT_EQ(d.message_label()->text(), "Not enough funds (0.3 LTC are frozen)");
  EXPECT_EQ(d.message_label()->styleSheet(), ColorScheme::RED.as_stylesheet());
  EXPECT_FALSE(d.send_button()->isEnabled());

  // Enough for the amount but not for the fee.
  ConfirmTxDialog tight(*f.window, f.maker(100'000'000), std::int64_t{100'000'000}, false);
  EXPECT_TRUE(tight.not_enough_funds);
  EXPECT_TRUE(tight.have_enough_funds_assuming_zero_fees());
  EXPECT_EQ(tight.amount_label()->text(), f.window->format_amount_and_units(100'000'000));
}

// An empty or wrong password keeps the dialog with its error; the right one
// sends.  On every way out the field is empty afterwards.
TEST(QtConfirmTx, PasswordIsCheckedAndNeverStaysInTheField) {
  TxWalletFixture f("secret");
  f.fund(100'000'000);
  ModalDriver driver;
  {
    ConfirmTxDialog d(*f.window, f.maker(1'000'000), std::int64_t{1'000'000}, false);
    ASSERT_TRUE(d.password_required);
    EXPECT_TRUE(d.pw()->isVisibleTo(&d));
    EXPECT_TRUE(d.pw_label()->isVisibleTo(&d));
    d.show();
    struct Attempt {
      const char* typed;
      const char* error;
    };
    for (const Attempt& a : {Attempt{"", "Password required"}, Attempt{"wrong", "Incorrect password"}}) {
      SCOPED_TRACE(a.typed);
      driver.boxes.clear();
      d.pw()->setText(a.typed);
      d.send_button()->click();
      EXPECT_EQ(driver.boxes, std::vector<QString>{a.error});
      EXPECT_TRUE(d.isVisible());
      EXPECT_FALSE(d.is_send());
    }
  }

  struct Path {
    const char* name;
    std::function<void(ConfirmTxDialog&)> leave;
    bool cancelled;
    bool is_send;
  };
  const std::vector<Path> paths = {
      {"Send", [](ConfirmTxDialog& d) { d.send_button()->click(); }, false, true},
      {"Advanced", [](ConfirmTxDialog& d) { d.preview_button()->click(); }, false, false},
      {"Cancel", [](ConfirmTxDialog& d) { d.cancel_button()->click(); }, true, false},
      {"closing", [](ConfirmTxDialog& d) { d.close(); }, true, false},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    ConfirmTxDialog d(*f.window, f.maker(1'000'000), std::int64_t{1'000'000}, false);
    QTimer::singleShot(0, &d, [&] {
      d.pw()->setText("secret");
      p.leave(d);
    });
    const ConfirmTxDialog::Result r = d.run();
    EXPECT_EQ(r.cancelled, p.cancelled);
    EXPECT_EQ(r.is_send, p.is_send);
    EXPECT_EQ(r.password, p.is_send ? std::optional<std::string>("secret") : std::nullopt);
    EXPECT_EQ(r.tx, d.tx);
    EXPECT_TRUE(d.pw()->text().isEmpty());
    EXPECT_FALSE(d.isVisible());
  }
}

// The fallbacks of building: a zero fee when estimates are missing, and
// when funds are short only where asked; no transaction when even that
// fails, which leaves nothing to send.
TEST(QtConfirmTx, BuildingFallsBackToAZeroFee) {
  enum class Outcome { built, no_funds, no_estimates };
  struct Case {
    const char* name;
    Outcome with_estimator;
    Outcome with_zero_fee;
    bool fallback_to_zero_fee;
    bool has_tx;
    std::optional<std::int64_t> fee;
    bool not_enough_funds;
    bool no_dynfee_estimates;
  };
  const std::vector<Case> cases = {
      {"built", Outcome::built, Outcome::built, false, true, std::nullopt, false, false},
      {"short of funds", Outcome::no_funds, Outcome::built, false, false, std::nullopt, true, false},
      {"short of funds, zero fee asked", Outcome::no_funds, Outcome::built, true, true, 0, true, false},
      {"short even of the amount", Outcome::no_funds, Outcome::no_funds, true, false, std::nullopt, true, false},
      {"no estimates", Outcome::no_estimates, Outcome::built, false, true, 0, false, true},
      {"no estimates and short", Outcome::no_estimates, Outcome::no_funds, false, false, std::nullopt, true, true},
  };
  TxWalletFixture f;
  f.fund(100'000'000);
  auto inner = f.maker(1'000'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto make_tx = [&](const interfaces::TxBuildFee& fee) -> std::shared_ptr<PartialTransaction> {
      const auto* fixed = std::get_if<std::int64_t>(&fee);
      const Outcome outcome = fixed != nullptr && *fixed == 0 ? c.with_zero_fee : c.with_estimator;
      if (outcome == Outcome::no_funds) throw NotEnoughFunds();
      if (outcome == Outcome::no_estimates) throw NoDynamicFeeEstimates();
      return inner(fee);
    };
    ConfirmTxDialog d(*f.window, make_tx, std::int64_t{1'000'000}, false);
    d.update_tx(c.fallback_to_zero_fee);
    d.update();
    ASSERT_EQ(d.tx != nullptr, c.has_tx);
    if (c.fee) {
      EXPECT_EQ(d.tx->get_fee(), c.fee);
    }
    EXPECT_EQ(d.not_enough_funds, c.not_enough_funds);
    EXPECT_EQ(d.no_dynfee_estimates, c.no_dynfee_estimates);
    // A zero fee is below any relay fee: nothing is sent without a
    // transaction that pays one.
    EXPECT_EQ(d.send_button()->isEnabled(), c.has_tx && !c.fee);
  }
}

// A wallet whose change addresses are not its own: the error is shown and
// passed on, and no dialog is left.
TEST(QtConfirmTx, InternalAddressCorruptionIsShownAndRaised) {
  TxWalletFixture f;
  ModalDriver driver;
  auto make_tx = [](const interfaces::TxBuildFee&) -> std::shared_ptr<PartialTransaction> {
    throw InternalAddressCorruption();
  };
  EXPECT_THROW(ConfirmTxDialog(*f.window, make_tx, std::int64_t{1}, false), InternalAddressCorruption);
  ASSERT_TRUE(process_until([&] { return !driver.boxes.empty(); }));
  EXPECT_EQ(driver.boxes.front().toStdString(), InternalAddressCorruption().what());
}

// A sweep of external keys needs no wallet password.
TEST(QtConfirmTx, SweepNeedsNoPassword) {
  TxWalletFixture f("secret");
  f.fund(100'000'000);
  ConfirmTxDialog d(*f.window, f.maker(1'000'000), std::int64_t{1'000'000}, true);
  EXPECT_FALSE(d.password_required);
  EXPECT_FALSE(d.pw()->isVisibleTo(&d));
  EXPECT_EQ(d.message_label()->text(), "Click Send to proceed");
}

// ---------------------------------------------------------------------------
// The preview dialog

// A preview shown (its fee fields count only while visible) and closed at
// the end.
class Preview {
 public:
  Preview(TxWalletFixture& f, interfaces::TxBuildMaker make_tx)
      : d(new PreviewTxDialog(std::move(make_tx), std::nullopt, *f.window)) {
    d->show();
    QApplication::setActiveWindow(d.data());
  }
  ~Preview() {
    if (d) d->close();
    QApplication::processEvents();
  }
  // Types into a field as the user does (with the focus).
  void type(QLineEdit* field, const QString& text) {
    field->setFocus();
    field->clear();
    QTest::keyClicks(field, text);
  }
  QString colour(QWidget* w) const { return w->styleSheet(); }
  QPointer<PreviewTxDialog> d;
};

// Which field wins: a typed fee is paid as it stands, a typed rate is paid
// per byte, a slider move takes over from both; the field the user fixed
// keeps the default colour and the computed one is blue.
TEST(QtPreviewTx, TheFieldTheUserFixedWins) {
  const QString blue = ColorScheme::BLUE.as_stylesheet();
  const QString plain = ColorScheme::DEFAULT.as_stylesheet();
  TxWalletFixture f;
  f.fund(100'000'000);
  Preview p(f, f.maker(1'000'000));
  PreviewTxDialog& d = *p.d;
  ASSERT_NE(d.TxEditor::tx, nullptr);
  EXPECT_EQ(d.windowTitle(), "Create transaction");
  EXPECT_TRUE(d.finalize_button()->isEnabled());
  const auto size = static_cast<std::int64_t>(d.TxEditor::tx->estimated_size());
  EXPECT_EQ(d.size_e()->text(), "x   " + QString::number(size) + " bytes   =");
  // At first the configured policy, the slider active, both computed.
  EXPECT_TRUE(d.fee_slider()->is_active());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(d.get_fee_estimator()));
  EXPECT_EQ(p.colour(d.fee_e()), blue);
  EXPECT_EQ(p.colour(d.feerate_e()), blue);
  const std::int64_t configured = *f.gui.config->fee_per_kb();
  EXPECT_EQ(d.TxEditor::tx->get_fee(), SimpleConfig::estimate_fee_for_feerate(Decimal(configured), size));
  EXPECT_EQ(d.fee_e()->get_amount()->to_int64(), *d.TxEditor::tx->get_fee());

  // The fee typed.
  p.type(d.fee_e(), "0.0005");
  ASSERT_TRUE(d.fee_e()->isModified());
  EXPECT_TRUE(d.is_send_fee_frozen());
  EXPECT_FALSE(d.is_send_feerate_frozen());
  EXPECT_FALSE(d.fee_slider()->is_active());
  EXPECT_EQ(std::get<std::int64_t>(d.get_fee_estimator()), 50'000);
  EXPECT_EQ(p.colour(d.fee_e()), plain);
  EXPECT_EQ(p.colour(d.feerate_e()), blue);
  EXPECT_TRUE(d.needs_update);
  d.timer_actions();
  EXPECT_EQ(d.TxEditor::tx->get_fee(), 50'000);
  EXPECT_EQ(d.BaseTxDialog::tx()->txid(), d.TxEditor::tx->txid());
  EXPECT_EQ(d.fee_e()->text(), "0.0005");
  EXPECT_EQ(*d.feerate_e()->get_amount(), quantize_feerate(Decimal::divide(Decimal(50'000), Decimal(size))));
  EXPECT_FALSE(d.feerounding_icon()->isVisibleTo(&d));

  // The rate typed: the fee is no longer fixed.
  p.type(d.feerate_e(), "5");
  ASSERT_TRUE(d.feerate_e()->isModified());
  EXPECT_FALSE(d.fee_e()->isModified());
  EXPECT_TRUE(d.is_send_feerate_frozen());
  EXPECT_FALSE(d.is_send_fee_frozen());
  EXPECT_EQ(p.colour(d.fee_e()), blue);
  EXPECT_EQ(p.colour(d.feerate_e()), plain);
  const auto estimator = d.get_fee_estimator();
  ASSERT_TRUE(std::holds_alternative<interfaces::TxBuildFeeFunction>(estimator));
  EXPECT_EQ(std::get<interfaces::TxBuildFeeFunction>(estimator)(size), 5 * size);
  d.timer_actions();
  EXPECT_EQ(d.TxEditor::tx->get_fee(), 5 * size);
  EXPECT_EQ(d.fee_e()->get_amount()->to_int64(), 5 * size);

  // The slider moved: its rate goes into the rate field, the fee is not
  // fixed, the slider is active again.
  d.fee_slider()->setFocus();
  d.fee_slider()->setValue(d.fee_slider()->value() == 0 ? 1 : 0);
  const std::int64_t slider_rate = f.gui.config->get_int("fee_per_kb", 0);
  EXPECT_TRUE(d.fee_slider()->is_active());
  EXPECT_FALSE(d.fee_e()->isModified());
  EXPECT_FALSE(d.is_send_feerate_frozen());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(d.get_fee_estimator()));
  EXPECT_EQ(*d.feerate_e()->get_amount(), quantize_feerate(Decimal::divide(Decimal(slider_rate), Decimal(1000))));
  d.timer_actions();
  EXPECT_EQ(d.TxEditor::tx->get_fee(),
            SimpleConfig::estimate_fee_for_feerate(Decimal(*f.gui.config->fee_per_kb()), size));
  EXPECT_EQ(d.fee_e()->get_amount()->to_int64(), SimpleConfig::estimate_fee_for_feerate(Decimal(slider_rate), size));
}

// Short of funds: both fields red, no Finalize; the view keeps no fee.
TEST(QtPreviewTx, NotEnoughFundsColoursBothFieldsRed) {
  TxWalletFixture f;
  f.fund(1'000'000);
  Preview p(f, f.maker(5'000'000));
  PreviewTxDialog& d = *p.d;
  EXPECT_TRUE(d.not_enough_funds);
  EXPECT_EQ(d.TxEditor::tx, nullptr);
  EXPECT_FALSE(d.can_finalize());
  EXPECT_FALSE(d.finalize_button()->isEnabled());
  p.type(d.feerate_e(), "2");
  EXPECT_EQ(d.fee_e()->styleSheet(), ColorScheme::RED.as_stylesheet());
  EXPECT_EQ(d.feerate_e()->styleSheet(), ColorScheme::RED.as_stylesheet());
  EXPECT_TRUE(d.fee_e()->text().isEmpty());
}

// Funds running short after a change: the view drops the transaction it
// showed (no inputs, outputs, signing or Finalize) and shows the next one
// built once the fee fits again.
TEST(QtPreviewTx, FundsRunningShortDropTheShownTransaction) {
  TxWalletFixture f;
  f.fund(1'000'000);
  Preview p(f, f.maker(900'000));
  PreviewTxDialog& d = *p.d;
  ASSERT_NE(d.BaseTxDialog::tx(), nullptr);
  EXPECT_FALSE(d.inputs_textedit()->toPlainText().isEmpty());
  EXPECT_FALSE(d.outputs_textedit()->toPlainText().isEmpty());
  EXPECT_TRUE(d.finalize_button()->isEnabled());

  p.type(d.fee_e(), "0.002");
  d.timer_actions();
  EXPECT_TRUE(d.not_enough_funds);
  EXPECT_EQ(d.TxEditor::tx, nullptr);
  EXPECT_EQ(d.BaseTxDialog::tx(), nullptr);
  EXPECT_EQ(d.partial_tx(), nullptr);
  EXPECT_TRUE(d.inputs_textedit()->toPlainText().isEmpty());
  EXPECT_TRUE(d.outputs_textedit()->toPlainText().isEmpty());
  EXPECT_EQ(d.inputs_header()->text(), "Inputs (0)");
  EXPECT_EQ(d.outputs_header()->text(), "Outputs (0)");
  EXPECT_FALSE(d.finalize_button()->isEnabled());
  EXPECT_FALSE(d.sign_button()->isEnabled());
  EXPECT_FALSE(d.broadcast_button()->isEnabled());
  d.finalize_button()->click();
  EXPECT_FALSE(d.finalized());

  p.type(d.fee_e(), "0.00002");
  d.timer_actions();
  ASSERT_NE(d.TxEditor::tx, nullptr);
  ASSERT_NE(d.BaseTxDialog::tx(), nullptr);
  EXPECT_EQ(d.BaseTxDialog::tx()->txid(), d.TxEditor::tx->txid());
  EXPECT_EQ(d.partial_tx()->get_fee(), 2'000);
  EXPECT_FALSE(d.inputs_textedit()->toPlainText().isEmpty());
  EXPECT_EQ(d.outputs_header()->text(), "Outputs (" + QString::number(d.TxEditor::tx->outputs().size()) + ")");
  EXPECT_TRUE(d.finalize_button()->isEnabled());
}

// A builder that pays one base unit more than the fee fixed: the rounding
// button shows with its tool tip and explains itself.
TEST(QtPreviewTx, RoundingButtonFromOneBaseUnit) {
  TxWalletFixture f;
  f.fund(100'000'000);
  auto inner = f.maker(1'000'000);
  auto one_more = [inner](const interfaces::TxBuildFee& fee) {
    if (const auto* fixed = std::get_if<std::int64_t>(&fee)) return inner(*fixed == 0 ? 0 : *fixed + 1);
    return inner(fee);
  };
  Preview p(f, one_more);
  PreviewTxDialog& d = *p.d;
  p.type(d.fee_e(), "0.0005");
  d.timer_actions();
  EXPECT_EQ(d.TxEditor::tx->get_fee(), 50'001);
  EXPECT_TRUE(d.feerounding_icon()->isVisibleTo(&d));
  EXPECT_EQ(d.feerounding_icon()->toolTip(), "Additional 1 satoshis are going to be added.");
  ModalDriver driver;
  d.feerounding_icon()->click();
  ASSERT_EQ(driver.boxes.size(), 1u);
  EXPECT_EQ(driver.boxes[0],
            "Additional 1 satoshis are going to be added.\n\n"
            "To somewhat protect your privacy, Vantorel tries to create change with similar precision to other "
            "outputs. At most 100 satoshis might be lost due to this rounding. You can disable this setting in "
            "'Preferences'.\nAlso, dust is not kept as change, but added to the fee.\nAlso, when batching RBF "
            "transactions, BIP 125 imposes a lower bound on the fee.");
}

// Finalize: the replace-by-fee box and the lock-time editor decide, the fee
// controls go, the view becomes the transaction view and keeps its
// transaction on later ticks.  An untouched editor holds the transaction's
// own lock time, which then stays.
TEST(QtPreviewTx, FinalizeAppliesTheReplaceByFeeBoxAndTheLockTime) {
  struct Case {
    bool rbf;
    const char* mode;                     // null: the editor is left alone
    std::optional<std::int64_t> locktime;
    const char* final_line_start;
  };
  const Case cases[] = {
      {false, nullptr, std::nullopt, "LockTime: "},
      {true, "Block height", 700'000, "LockTime: 700000 (height)"},
      {false, "Date", 1'700'000'000, "LockTime: 1700000000 ("},
      {true, "Raw", 4'294'967'295, "LockTime: 4294967295 ("},
      {false, "Raw", 0, "LockTime: 0 (height)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rbf ? "rbf " : "final ") + (c.mode ? c.mode : "untouched"));
    TxWalletFixture f;
    f.fund(100'000'000);
    Preview p(f, f.maker(1'000'000));
    PreviewTxDialog& d = *p.d;
    ASSERT_NE(d.partial_tx(), nullptr);
    const std::uint32_t built_locktime = d.partial_tx()->locktime();
    d.rbf_cb()->setChecked(c.rbf);
    if (c.mode != nullptr) {
      QComboBox* modes = d.locktime_e()->mode_box();
      modes->setCurrentIndex(modes->findText(c.mode));
      d.locktime_e()->set_locktime(c.locktime);
      ASSERT_EQ(d.locktime_e()->get_locktime(), c.locktime);
    }
    const std::uint32_t expected =
        c.locktime ? static_cast<std::uint32_t>(*c.locktime) : built_locktime;
    d.finalize_button()->click();
    ASSERT_TRUE(d.finalized());
    ASSERT_NE(d.partial_tx(), nullptr);
    EXPECT_EQ(d.partial_tx()->is_final(), !c.rbf);
    EXPECT_EQ(d.partial_tx()->locktime(), expected);
    EXPECT_EQ(d.windowTitle(), "Transaction");
    EXPECT_FALSE(d.finalize_button()->isVisibleTo(&d));
    EXPECT_FALSE(d.feecontrol_fields()->isVisibleTo(&d));
    EXPECT_FALSE(d.fee_slider()->isVisibleTo(&d));
    EXPECT_FALSE(d.rbf_cb()->isVisibleTo(&d));
    EXPECT_FALSE(d.locktime_setter()->isVisibleTo(&d));
    EXPECT_TRUE(d.rbf_label()->isVisibleTo(&d));
    EXPECT_EQ(d.rbf_label()->text(), QString("Replace by fee: ") + (c.rbf ? "True" : "False"));
    EXPECT_TRUE(d.locktime_final_label()->isVisibleTo(&d));
    EXPECT_TRUE(d.locktime_final_label()->text().startsWith(c.final_line_start))
        << d.locktime_final_label()->text().toStdString();
    EXPECT_TRUE(d.locktime_final_label()->text().contains(QString::number(expected)));
    const auto txid = d.partial_tx()->txid();
    d.needs_update = true;
    d.timer_actions();
    EXPECT_EQ(d.partial_tx()->txid(), txid);
    EXPECT_EQ(d.partial_tx()->is_final(), !c.rbf);
    EXPECT_EQ(d.partial_tx()->locktime(), expected);
  }
}

}  // namespace
}  // namespace vantorel::qt::test
