// The amount, fee-rate and pay-to fields, typed as keys: the digit filter
// and units, the fee slider's mode box, word completion, every way the
// pay-to field reads its text, and aliases resolved on the signed DNS test
// zones without stalling the GUI.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QCompleter>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/simple_config.h"
#include "gui/interfaces/payto.h"
#include "gui/qt/amountedit.h"
#include "gui/qt/color_scheme.h"
#include "gui/qt/completion_text_edit.h"
#include "gui/qt/fee_slider.h"
#include "gui/qt/paytoedit.h"
#include "gui/qt/send_tab_ops.h"
#include "lightning/lnaddr.h"
#include "tests/qt/qt_test_util.h"
#include "tests/support/dns_test_zones.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/contacts.h"
#include "wallet/dnssec.h"

namespace vantorel::qt {
namespace {

using test::process_until;
using test::StallWatchdog;
using test_support::DnsTestZones;

// Mainnet addresses of the signed test zones' records.
const std::string kSegwit = DnsTestZones::kDonateAddress;
const std::string kBase58 = DnsTestZones::kShopAddress;
const std::string kOther = DnsTestZones::kMultiAddress;

// ---------------------------------------------------------------------------
// Amount fields

struct TypedCase {
  const char* what;
  int decimal_point;
  QString typed;
  QString shown;
  // Counted in the smallest unit whatever the decimal point is: "1.23456" at five places and
  // "0.00123456" at eight are both 123456.
  std::optional<std::int64_t> amount;
};

// Each key that would make the text no amount is refused as it is typed
// (the text shows what was taken); a comma is a decimal separator.
TEST(QtFields, AmountFieldsRefuseWhatIsNoAmountWhereItIsTyped) {
  // Refused keys drop out one by one and the rest of the text goes on. "1e-3" loses "e" and "-",
  // leaving "13", which at eight places is 1300000000. The sat row loses its point the same way,
  // so "12.5" ends as 125 and not as a rounded 12.
  const std::vector<TypedCase> cases = {
      {"second point refused", 8, "1.2.3", "1.23", 123000000},
      {"letters refused", 8, "abc", "", std::nullopt},
      {"mLTC takes five decimals", 5, "1.234567", "1.23456", 123456},
      {"sat takes no separator", 0, "12.5", "125", 125},
      {"a sign refused", 8, "-0.5", "0.5", 50000000},
      {"an exponent refused", 8, "1e-3", "13", 1300000000},
      {"comma as the separator", 8, "1,5", "1,5", 150000000},
      {"comma below one", 8, "0,1", "0,1", 10000000},
      {"a second separator refused", 8, "1,5.2", "1,52", 152000000},
  };
  for (const TypedCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The unit callback reads this local by reference, so it is declared before the field and
    // outlives it.
    int dp = c.decimal_point;
    BTCAmountEdit edit([&dp] { return dp; });
    // keyClicks sends one key event per character, so each key is judged against the text accepted
    // so far; a single setText would not exercise that path.
    QTest::keyClicks(&edit, c.typed);
    EXPECT_EQ(edit.text(), c.shown);
    const std::optional<Decimal> amount = edit.get_amount();
    if (c.amount) {
      ASSERT_TRUE(amount);
      EXPECT_EQ(amount->to_int64(), *c.amount);
    } else {
      EXPECT_FALSE(amount);
    }
  }
}

// A text put in whole (pasted, dropped) that is no amount stays, red, and
// gives no amount; the field never holds another number than the text.
TEST(QtFields, AmountFieldsShowAPastedTextThatIsNoAmountRed) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> amount;  // none: no amount, shown red
  };
  // Blanks around a number are tolerated and stay in the text. "1,000.5" has two separators and
  // "0.123456789" has nine decimals, one more than the unit allows. The empty text is no amount
  // either, but it is not marked red.
  const std::vector<Case> cases = {
      {"1,5", 150000000},   {"0,1", 10000000}, {" 2.5 ", 250000000}, {"1e-3", std::nullopt},
      {"-0.1", std::nullopt}, {"1,000.5", std::nullopt}, {"0.123456789", std::nullopt}, {"12 LTC", std::nullopt},
      {"", std::nullopt},
  };
  int dp = 8;
  BTCAmountEdit edit([&dp] { return dp; });
  // A style of its own lets the test tell "red removed" from "style wiped". The same field serves
  // all the cases, and the closing empty text follows a red one, so it checks that the blue sheet
  // comes back.
  edit.setStyleSheet("QWidget { color: blue; }");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QApplication::clipboard()->setText(c.text);
    // Without the selection the paste would be inserted beside the previous case's text instead of
    // replacing it.
    edit.selectAll();
    edit.paste();
    EXPECT_EQ(edit.text(), QString(c.text));
    const std::optional<Decimal> amount = edit.get_amount();
    const bool red = c.amount == std::nullopt && !QString(c.text).isEmpty();
    EXPECT_EQ(edit.is_invalid(), red);
    EXPECT_EQ(edit.styleSheet(), red ? ColorScheme::RED.as_stylesheet() : QString("QWidget { color: blue; }"));
    if (c.amount) {
      ASSERT_TRUE(amount);
      EXPECT_EQ(amount->to_int64(), *c.amount);
    } else {
      EXPECT_FALSE(amount);
    }
  }
  // A warning (too much to spend) is red too, and goes again.
  edit.setText("1");
  edit.set_warning(true);
  EXPECT_EQ(edit.styleSheet(), ColorScheme::RED.as_stylesheet());
  edit.set_warning(false);
  EXPECT_EQ(edit.styleSheet(), "QWidget { color: blue; }");
}

// One field is kept while dp changes under it, which shows that the unit is asked for through the
// callback at each call and not stored when the field is built.
TEST(QtFields, UnitsFollowTheDecimalPoint) {
  int dp = 8;
  BTCAmountEdit edit([&dp] { return dp; });
  const std::vector<std::pair<int, QString>> units = {{8, "LTC"}, {5, "mLTC"}, {2, "uLTC"}, {0, "sat"}};
  for (const auto& unit : units) {
    dp = unit.first;
    EXPECT_EQ(edit.base_unit(), unit.second);
  }
  FeerateEdit fee([] { return 0; });
  EXPECT_EQ(fee.base_unit(), "sat/byte");
  // With no unit callback given, the field falls back to an empty unit and eight decimals.
  AmountEdit fiat({});
  EXPECT_EQ(fiat.base_unit(), "");
  EXPECT_EQ(fiat.decimal_point(), 8);
}

TEST(QtFields, SetAmountShowsTheDisplayUnit) {
  struct Case {
    int decimal_point;
    std::int64_t amount;
    QString shown;
  };
  // The same 150000000 moves its point with the unit: 1.5 at eight places, 1500 at five, and the
  // bare number at zero. Trailing zeros are dropped, and the smallest amount is written out in
  // full, not with an exponent.
  const std::vector<Case> cases = {
      {8, 150000000, "1.5"}, {0, 150000000, "150000000"}, {5, 150000000, "1500"}, {8, 1, "0.00000001"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decimal_point);
    int dp = c.decimal_point;
    BTCAmountEdit edit([&dp] { return dp; });
    edit.setAmount(c.amount);
    EXPECT_EQ(edit.text(), c.shown);
    EXPECT_EQ(edit.get_amount()->to_int64(), c.amount);
  }

  int dp = 8;
  BTCAmountEdit edit([&dp] { return dp; });
  QSignalSpy changed(&edit, &QLineEdit::textChanged);
  // Clearing an empty field still tells the linked fields.
  edit.setAmount(std::nullopt);
  EXPECT_EQ(changed.count(), 1);
  // The maximum is shown as a word, not a number, so reading the field back gives no amount.
  edit.setAmount(SPEND_MAX);
  EXPECT_EQ(edit.text(), "max");
  EXPECT_FALSE(edit.get_amount());
  edit.setAmount(std::nullopt);
  EXPECT_EQ(edit.text(), "");
  // One signal for clearing the empty field, one for "max" and one for clearing it again.
  EXPECT_EQ(changed.count(), 3);
}

TEST(QtFields, FeeRateKeepsOneDecimalHalvesDown) {
  FeerateEdit fee([] { return 0; });
  // Exact halves go down whichever digit precedes them. 2.35 gives 2.3, where rounding half to
  // even would give 2.4, and 2.26 is past the half and goes up to 2.3. A result without a fraction
  // is shown without one, so 0.04 becomes "0" and not "0.0".
  const std::vector<std::pair<const char*, QString>> cases = {
      {"2.25", "2.2"}, {"2.26", "2.3"}, {"2.35", "2.3"}, {"1", "1"}, {"0.04", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    fee.setAmount(Decimal::from_string(c.first));
    EXPECT_EQ(fee.text(), c.second);
    // The field gives back the rounded rate it shows, not the finer one it was set to.
    EXPECT_EQ(*fee.get_amount(), Decimal::from_string(c.second.toStdString()));
  }
  // The last case left "0" in the field, and the keys would be added to it.
  fee.clear();
  QTest::keyClicks(&fee, "2.25");
  EXPECT_EQ(fee.text(), "2.2");
  EXPECT_EQ(*fee.get_amount(), Decimal::from_string("2.2"));
}

TEST(QtFields, ExclamationMarkAsksForMax) {
  int dp = 8;
  BTCAmountEdit edit([&dp] { return dp; });
  // The key is passed on as a signal for the owner to act on; the field itself only keeps the "!"
  // as its text.
  QSignalSpy shortcut(&edit, &AmountEdit::shortcut);
  QTest::keyClicks(&edit, "!");
  EXPECT_EQ(shortcut.count(), 1);
  EXPECT_EQ(edit.text(), "!");

  QSignalSpy frozen(&edit, &FreezableLineEdit::frozen);
  edit.setFrozen(true);
  EXPECT_TRUE(edit.isReadOnly());
  EXPECT_FALSE(edit.hasFrame());
  edit.setFrozen(false);
  EXPECT_FALSE(edit.isReadOnly());
  // Freezing and unfreezing each emit the signal.
  EXPECT_EQ(frozen.count(), 2);
}

TEST(QtFields, CoinAndFiatFieldsLinkedByTheWindow) {
  test::GuiFixture f;
  VantorelWindow* w = f.open("fields");
  ASSERT_NE(w, nullptr);
  BTCAmountEdit coin([w] { return w->get_decimal_point(); });
  AmountEdit fiat([] { return QStringLiteral("EUR"); });
  FeerateEdit fee([] { return 0; });
  // The fields are linked before a rate exists. The rate set afterwards still counts, because the
  // conversion takes it when a field's text changes: 0.5 at 70 gives 35.00, and 14 at 70 gives 0.2
  // back.
  w->connect_fields(coin, fiat, &fee);
  f.node->fx = true;
  f.node->rate = 70.0;
  QTest::keyClicks(&coin, "0.5");
  EXPECT_EQ(fiat.text(), "35.00");
  EXPECT_FALSE(fiat.is_last_edited);
  // Both fields are emptied before typing the other way round, or the keys would be added to
  // "35.00".
  fiat.clear();
  coin.clear();
  QTest::keyClicks(&fiat, "14");
  EXPECT_EQ(coin.text(), "0.2");
  EXPECT_EQ(coin.get_amount()->to_int64(), 20000000);
  // The flag marks the side the user typed in. It stayed false above, when the fiat text was only
  // filled in from the coin field.
  EXPECT_TRUE(fiat.is_last_edited);
}

// ---------------------------------------------------------------------------
// Fee slider and mode box

TEST(QtFields, FeeModeBoxSavesTheModeAndMovesTheSlider) {
  // The mode box writes to the configuration, so it gets a directory that belongs to this test
  // alone.
  test_support::TempDir dir;
  SimpleConfig config(json{{"vantorel_path", dir.path().string()}});
  QWidget window;
  std::vector<std::tuple<bool, int, std::optional<std::int64_t>>> calls;
  FeeSlider slider(&window, config, [&](bool dyn, int pos, std::optional<std::int64_t> rate) {
    calls.emplace_back(dyn, pos, rate);
  });
  // Building it runs no callback.
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(slider.dyn());
  EXPECT_TRUE(slider.is_active());

  FeeComboBox box(slider);
  EXPECT_EQ(box.count(), 3);
  EXPECT_EQ(box.currentIndex(), 0);
  // Two line breaks make three lines, as many as the box has modes.
  EXPECT_EQ(FeeComboBox::help_msg().count('\n'), 2);

  // A slider emits no change when set to the value it already has, so the target must differ from
  // the current position for the callback to run.
  const int target = slider.value() == 0 ? 1 : 0;
  slider.setValue(target);
  ASSERT_EQ(calls.size(), 1u);
  // In the fixed mode the callback receives the rate that belongs to the slider position, along
  // with the position itself.
  EXPECT_EQ(calls[0], std::make_tuple(false, target, std::optional<std::int64_t>(SimpleConfig::static_fee(target))));
  EXPECT_TRUE(slider.toolTip().startsWith("Fixed rate: "));

  // Each index stands for a pair of settings: 0 is neither dynamic nor mempool, 1 is dynamic
  // without mempool, 2 is both. Starting with 2 makes the step to 1 show that the mempool setting
  // is cleared while the dynamic one stays.
  box.setCurrentIndex(2);
  EXPECT_TRUE(config.is_dynfee());
  EXPECT_TRUE(config.use_mempool_fees());
  EXPECT_TRUE(slider.dyn());
  EXPECT_TRUE(slider.toolTip().startsWith("Target: "));
  box.setCurrentIndex(1);
  EXPECT_TRUE(config.is_dynfee());
  EXPECT_FALSE(config.use_mempool_fees());
  box.setCurrentIndex(0);
  EXPECT_FALSE(config.is_dynfee());

  slider.deactivate();
  EXPECT_FALSE(slider.is_active());
  EXPECT_TRUE(slider.styleSheet().contains("#B1B1B1"));
  slider.activate();
  EXPECT_TRUE(slider.styleSheet().isEmpty());
}

// ---------------------------------------------------------------------------
// Word completion

TEST(QtFields, CompletionInsertsTheRestOfTheWord) {
  CompletionTextEdit edit;
  QStringListModel words(QStringList{"abandon", "ability", "zoo"});
  QCompleter completer(&words);
  // Without a completer typing is plain typing.
  QTest::keyClicks(&edit, "ab");
  EXPECT_EQ(edit.toPlainText(), "ab");
  EXPECT_FALSE(edit.suggestions_enabled());
  edit.clear();

  edit.set_completer(&completer);
  EXPECT_TRUE(edit.suggestions_enabled());
  QTest::keyClicks(&edit, "aba");
  EXPECT_EQ(completer.completionPrefix(), "aba");
  // The choice is signalled by hand instead of being picked in the popup. Only what is missing
  // from the typed "aba" is added, then a blank, so the next word can follow at once.
  Q_EMIT completer.activated(QStringLiteral("abandon"));
  EXPECT_EQ(edit.toPlainText(), "abandon ");
  // The popup is closed here so that the check after "zo." depends on those keys alone.
  completer.popup()->hide();

  // Punctuation ends the word: no proposal.
  QTest::keyClicks(&edit, "zo.");
  EXPECT_FALSE(completer.popup()->isVisible());

  edit.disable_suggestions();
  edit.clear();
  QTest::keyClicks(&edit, "ab");
  // The prefix is still the one from "zo" before the full stop. "ab" was typed with suggestions
  // off and never reached the completer.
  EXPECT_EQ(completer.completionPrefix(), "zo");

  // A read-only box takes no keys.
  edit.setReadOnly(true);
  QTest::keyClicks(&edit, "x");
  EXPECT_EQ(edit.toPlainText(), "ab");
}

// ---------------------------------------------------------------------------
// Pay-to field

// The Send tab as the pay-to field sees it.
class FakeSendTab : public SendTabOps {
 public:
  // host is declared before both widgets, so it exists when they are made with it as their parent.
  // Qt deletes children with the parent, so the raw pointers are not deleted here.
  FakeSendTab() : amount(new BTCAmountEdit([this] { return decimal_point; }, false, &host)), max(new QPushButton(&host)) {
    max->setCheckable(true);
  }
  void pay_to_URI(const QString& uri) override { uris.push_back(uri); }
  void parse_lightning_invoice(const QString& invoice) override {
    // The text goes through the real decoder, so a test can compare the amount and description and
    // not just the string.
    invoices.push_back(interfaces::decode_lightning_invoice(invoice.toStdString()));
  }
  void set_onchain(bool b) override { onchain = b; }
  void lock_amount(bool b) override { locked = b; }
  // Only counted. Nothing is written into the amount field, so the cases with "!" expect it to
  // stay empty.
  void spend_max() override { ++max_runs; }
  QAbstractButton& max_button() override { return *max; }
  AmountField& amount_e() override { return *amount; }
  int get_decimal_point() const override { return decimal_point; }
  ContactResolver contact_resolver() override { return resolver; }
  void set_contact(const std::string& key, const std::string& type, const std::string& value) override {
    contacts[key] = {type, value};
  }
  void update_contacts() override { ++contact_updates; }
  std::optional<QString> scan_qr() override { return scanned; }

  QWidget host;
  // Read through the callback at each use, so a test can change the unit while the fields exist.
  int decimal_point = 8;
  BTCAmountEdit* amount;
  QPushButton* max;
  std::vector<QString> uris;
  std::vector<interfaces::LightningInvoiceInfo> invoices;
  bool onchain = false;
  bool locked = false;
  int max_runs = 0;
  // Lookups run outside the GUI thread, so whatever a test's resolver captures has to stay alive
  // until the lookup ends, or be shared with it.
  ContactResolver resolver;
  std::map<std::string, std::pair<std::string, std::string>> contacts;
  int contact_updates = 0;
  // Empty stands for a scan that gave nothing.
  std::optional<QString> scanned;
};

// The BOLT 11 "coffee" example, signed for Litecoin's prefix with the
// example's key.
std::string litecoin_coffee_invoice() {
  ln::LnAddr addr;
  addr.currency = "ltc";
  addr.date = 1496314658;
  addr.paymenthash = bfh("0001020304050607080900010203040506070809000102030405060708090102");
  // 0.0025 coin is 250000 in the smallest unit, the figure the invoice cases expect after
  // decoding.
  addr.amount = Decimal::from_string("0.0025");
  addr.tags = {{'d', std::string("1 cup coffee")}, {'x', std::int64_t{60}}};
  return ln::lnencode(addr, bfh("e126f68f7eafcc8b74f54d269fe206be715000f94dac067d1c04a8ca3b2db734"));
}

const char* const kBoltCoffee =
    "lnbc2500u1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpuaztrnwngz"
    "n3kdzw5hydlzf03qdgm2hdq27cqv3agm2awhz5se903vruatfhq77w3ls4evs3ch9zw97j25emudupq63nyw24cg27h2rspfj9srp";

// The cases are filled in by position and leave out trailing members, which then take the defaults
// below. A new member belongs at the end, or the existing rows shift.
struct PayToCase {
  const char* what;
  std::string text;
  // What the field made of it.
  std::vector<int> error_lines;
  std::string error_contains;
  // Set when the whole text is one destination. One output is then expected, and the outputs count
  // below is not looked at.
  std::optional<Bytes> destination;
  std::size_t outputs = 0;
  bool max_checked = false;
  int max_runs = 0;
  QString amount_text{};
  bool locked = false;
  bool onchain = false;
  int uris = 0;
  bool invoice = false;
};

Bytes script_of(const std::string& address) { return address_to_script_bytes(address); }

TEST(QtFields, PayToReadsEveryKindOfText) {
  const std::string invoice = litecoin_coffee_invoice();
  std::string broken = invoice;
  // Both "q" and "p" belong to the bech32 alphabet, so the swap leaves a well-formed text that
  // fails on its checksum and not on an illegal character.
  broken[broken.size() / 2] = broken[broken.size() / 2] == 'q' ? 'p' : 'q';
  std::string upper_invoice = "LIGHTNING:" + invoice;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast. Bech32
  // allows all capitals but no mixture, so prefix and data are raised together.
  for (char& c : upper_invoice) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::vector<PayToCase> cases = {
      {"URI", "litecoin:" + kSegwit + "?amount=1.5", {}, "", {}, 0, false, 0, "", false, false, 1},
      {"URI in capitals", "LITECOIN:" + kSegwit, {}, "", {}, 0, false, 0, "", false, false, 1},
      {"Lightning invoice", invoice, {}, "", {}, 0, false, 0, "", false, false, 0, true},
      {"Lightning URI in capitals", upper_invoice, {}, "", {}, 0, false, 0, "", false, false, 0, true},
      {"Bitcoin invoice on Litecoin", kBoltCoffee, {0}, "Wrong Lightning invoice HRP", {}},
      {"broken invoice", broken, {0}, "Bad bech32 checksum", {}},
      {"segwit address", kSegwit, {}, "", script_of(kSegwit), 0, false, 0, "", false, true},
      {"base58 address with blanks", "  " + kBase58 + " ", {}, "", script_of(kBase58), 0, false, 0, "", false, true},
      {"label <address>", "Shop <" + kBase58 + ">", {}, "", script_of(kBase58), 0, false, 0, "", false, true},
      {"OP_RETURN <hex>", "OP_RETURN 48656c6c6f", {}, "", bfh("6a0548656c6c6f"), 0, false, 0, "", false, true},
      {"unknown opcode", "OP_NOTHING 00", {0}, "Invalid address or script.", {}},
      {"neither address nor script", "hello world", {0}, "Invalid address or script.", {}},
      {"address, ! (strict)", kSegwit + ", !", {}, "", {}, 1, true, 1, "", true, true},
      {"address, amount", kSegwit + ", 0.5", {}, "", {}, 1, false, 0, "0.5", true, true},
      {"negative amount", kSegwit + ", -1", {0}, "Invalid address or script.", {}},
      {"two lines, second bad", kSegwit + ", 1.5\nnot an address, 2", {1}, "Invalid address or script.", {}, 1,
       false, 0, "1.5", true, true},
      {"two lines, first bad", kSegwit + "\n" + kBase58 + ", 0.25", {0},
       "expected two comma-separated values: (address, amount)", {}, 1, false, 0, "0.25", true, true},
      {"two lines, both max", kSegwit + ", !\n" + kBase58 + ", !", {}, "", {}, 2, true, 1, "", true, true},
      {"negative line never lowers the sum", kSegwit + ", 1\n" + kBase58 + ", -1\n" + kOther + ", 0.5", {1},
       "Invalid amount: -1", {}, 2, false, 0, "1.5", true, true},
      {"amounts summed", kSegwit + ", 1\n" + kBase58 + ", 2.00000001", {}, "", {}, 2, false, 0, "3.00000001", true,
       true},
      {"four empty lines", "\n\n\n", {}, "", {}, 0, false, 0, "", false, false},
  };
  for (const PayToCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new tab for each case starts the counters and recorded calls from zero.
    FakeSendTab tab;
    // The field is a child of tab.host but lives on the stack. Declared after the tab, it is
    // destroyed first and leaves its parent; in the other order the host would delete an object
    // that was never allocated with new.
    PayToEdit payto(tab, &tab.host);
    payto.setText(QString::fromStdString(c.text));

    std::vector<int> error_lines;
    for (const PayToLineError& e : payto.get_errors()) error_lines.push_back(e.idx);
    EXPECT_EQ(error_lines, c.error_lines);
    // A missing error has already been reported by the comparison of lines; the guard only keeps
    // front() from being called on an empty list.
    if (!c.error_contains.empty() && !payto.get_errors().empty()) {
      EXPECT_TRUE(payto.get_errors().front().message.contains(QString::fromStdString(c.error_contains)))
          << payto.get_errors().front().message.toStdString();
    }
    EXPECT_EQ(payto.get_destination_scriptpubkey(), c.destination);
    EXPECT_EQ(payto.get_outputs(false).size(), c.destination ? 1u : c.outputs);
    EXPECT_EQ(tab.max->isChecked(), c.max_checked);
    EXPECT_EQ(tab.max_runs, c.max_runs);
    EXPECT_EQ(tab.amount->text(), c.amount_text);
    EXPECT_EQ(tab.locked, c.locked);
    EXPECT_EQ(tab.onchain, c.onchain);
    EXPECT_EQ(static_cast<int>(tab.uris.size()), c.uris);
    EXPECT_EQ(payto.lightning_invoice().has_value(), c.invoice);
    // The URI is handed on as typed, capitals included; this field does not rewrite it.
    if (c.uris) {
      EXPECT_EQ(tab.uris.front(), QString::fromStdString(c.text));
    }
    if (c.invoice) {
      ASSERT_EQ(tab.invoices.size(), 1u);
      // The kept invoice has lost its "lightning:" prefix and is in lower case again, so the
      // capital form compares equal to the original.
      EXPECT_EQ(*payto.lightning_invoice(), QString::fromStdString(invoice));
      EXPECT_EQ(tab.invoices.front().description, "1 cup coffee");
      EXPECT_EQ(tab.invoices.front().amount_sat, 250000);
    }
  }
}

TEST(QtFields, PayToOutputsCarryTheirAmounts) {
  FakeSendTab tab;
  PayToEdit payto(tab, &tab.host);
  // In the expected amounts the first member says "everything" and the second is the number, which
  // is 0 when the first is set. One whole coin is 100000000.
  payto.setText(QString::fromStdString(kSegwit + ", 1\n" + kBase58 + ", !"));
  const std::vector<interfaces::PayToOutput> outputs = payto.get_outputs(false);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0], (interfaces::PayToOutput{script_of(kSegwit), interfaces::PayToAmount{false, 100000000}}));
  EXPECT_EQ(outputs[1], (interfaces::PayToOutput{script_of(kBase58), interfaces::PayToAmount{true, 0}}));

  // Amounts are in the display unit.
  tab.decimal_point = 0;
  // The text is set again after the unit changed, so "1500" is read with no decimals and stays
  // 1500.
  payto.setText(QString::fromStdString(kSegwit + ", 1500"));
  ASSERT_EQ(payto.get_outputs(false).size(), 1u);
  EXPECT_EQ(payto.get_outputs(false)[0].amount, (interfaces::PayToAmount{false, 1500}));
  tab.decimal_point = 8;

  // A single destination takes the amount field's value, or "!".
  payto.setText(QString::fromStdString(kBase58));
  tab.amount->setAmount(2500);
  EXPECT_EQ(payto.get_outputs(false)[0].amount, (interfaces::PayToAmount{false, 2500}));
  // The argument asks for the maximum and overrides the 2500 still standing in the amount field.
  EXPECT_EQ(payto.get_outputs(true)[0].amount, (interfaces::PayToAmount{true, 0}));
  tab.amount->setAmount(std::nullopt);
  // An empty amount field does not remove the output: it is still listed, but carries no amount,
  // so callers must check before using it.
  EXPECT_FALSE(payto.get_outputs(false)[0].amount);
}

TEST(QtFields, EmptiedPayToClearsAndUnlocksTheAmount) {
  FakeSendTab tab;
  PayToEdit payto(tab, &tab.host);
  payto.setText(QString::fromStdString(kSegwit + ", !\n" + kBase58 + ", 1"));
  ASSERT_TRUE(tab.max->isChecked());
  ASSERT_TRUE(tab.locked);
  // A list without "!" has to take back what the earlier one did: the maximum is unchecked and the
  // sum 0.1 + 1 takes its place.
  payto.setText(QString::fromStdString(kSegwit + ", 0.1\n" + kBase58 + ", 1"));
  EXPECT_FALSE(tab.max->isChecked());
  EXPECT_EQ(tab.amount->text(), "1.1");
  payto.setText(QString());
  EXPECT_FALSE(tab.max->isChecked());
  EXPECT_EQ(tab.amount->text(), "");
  EXPECT_FALSE(tab.locked);
  EXPECT_TRUE(payto.get_errors().empty());
  EXPECT_TRUE(payto.get_outputs(false).empty());

  // Four empty lines for a list; the field grows with its lines, at most
  // 150 pixels.
  payto.paytomany();
  EXPECT_EQ(payto.lines().size(), 4);
  EXPECT_TRUE(payto.is_multiline());
  const int four = payto.maximumHeight();
  QString many;
  // Each entry ends in a line break, so the text has 41 lines, the last one empty, far beyond what
  // the height limit can show.
  for (int i = 0; i < 40; ++i) many += QString::fromStdString(kSegwit + ", 1\n");
  payto.setText(many);
  EXPECT_GT(payto.maximumHeight(), four);
  EXPECT_EQ(payto.maximumHeight(), 150);
  // Minimum and maximum are equal, so a layout can neither stretch nor squeeze the field.
  EXPECT_EQ(payto.minimumHeight(), 150);
}

TEST(QtFields, PayToFrozenAndScanned) {
  FakeSendTab tab;
  PayToEdit payto(tab, &tab.host);
  payto.setText("typed");
  payto.setFrozen(true);
  EXPECT_TRUE(payto.isReadOnly());
  EXPECT_EQ(payto.styleSheet(), PAYTO_FROZEN_STYLE);
  // isHidden reports the button's own state. The host window is never shown, so isVisible would be
  // false whether the field is frozen or not.
  for (QToolButton* b : payto.buttons()) EXPECT_TRUE(b->isHidden());
  payto.setFrozen(false);
  EXPECT_EQ(payto.styleSheet(), PAYTO_NORMAL_STYLE);
  for (QToolButton* b : payto.buttons()) EXPECT_FALSE(b->isHidden());

  // Nothing scanned: the typed text stays.
  payto.qr_input();
  EXPECT_EQ(payto.toPlainText(), "typed");
  tab.scanned = QString::fromStdString("litecoin:" + kSegwit);
  // A scanned URI takes the same way as a typed one and reaches the tab's URI handler.
  payto.qr_input();
  ASSERT_EQ(tab.uris.size(), 1u);
  EXPECT_EQ(tab.uris[0], *tab.scanned);
  tab.scanned = QString::fromStdString(kBase58);
  payto.qr_input();
  EXPECT_EQ(payto.get_destination_scriptpubkey(), script_of(kBase58));
}

// ---------------------------------------------------------------------------
// Aliases


TEST(QtFields, SlowAliasLookupLeavesTheGuiResponsive) {
  FakeSendTab tab;
  // Atomic because the resolver counts on another thread while the test reads the value here.
  std::atomic<int> lookups{0};
  tab.resolver = [&lookups](const std::string& key) {
    ++lookups;
    // A resolver that answers only after its time-out.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return interfaces::ContactResolution{kSegwit, "openalias", key, true};
  };
  PayToEdit payto(tab, &tab.host);
  payto.setText("slow@example.test");
  StallWatchdog watchdog;
  // The window's 500 ms tick.
  QTimer tick;
  // The timer is declared after the field it calls, so it is gone before the field is destroyed.
  QObject::connect(&tick, &QTimer::timeout, [&payto] { payto.resolve(); });
  tick.start(500);
  // Starts the lookup at once instead of half a second later, with the first tick.
  payto.resolve();
  EXPECT_EQ(payto.pending_lookups(), 1);
  // The answer is delivered through the event loop, so the loop has to run while waiting. Ten
  // seconds leave room for the three the resolver sleeps, during which about six ticks call
  // resolve() again.
  ASSERT_TRUE(process_until([&] { return payto.is_alias; }, std::chrono::seconds(10)));
  // A lookup made on the GUI thread would hold up the event loop for the full three seconds and
  // show up here.
  EXPECT_LT(watchdog.longest_ms(), test::kGuiStallLimitMs);
  // The same text is looked up once, however many ticks pass.
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(payto.toPlainText(), QString::fromStdString("slow@example.test <" + kSegwit + ">"));
  EXPECT_EQ(payto.get_destination_scriptpubkey(), script_of(kSegwit));
  EXPECT_TRUE(payto.isReadOnly());
  EXPECT_EQ(payto.validated, true);
}

TEST(QtFields, AliasAnswerForAnOldTextIsDropped) {
  FakeSendTab tab;
  auto release = std::make_shared<std::promise<void>>();
  // The resolver keeps its own copy of the shared future, so it can wait on it from the lookup's
  // thread. The test thereby decides when the answer arrives: after the text was changed, not by
  // chance of timing.
  std::shared_future<void> released = release->get_future().share();
  tab.resolver = [released](const std::string& key) {
    released.wait();
    return interfaces::ContactResolution{kSegwit, "openalias", key, true};
  };
  PayToEdit payto(tab, &tab.host);
  payto.setText("first@example.test");
  payto.resolve();
  ASSERT_EQ(payto.pending_lookups(), 1);
  // The user typed on while the lookup ran.
  payto.setText(QString::fromStdString(kBase58));
  payto.resolve();
  release->set_value();
  ASSERT_TRUE(process_until([&] { return payto.pending_lookups() == 0; }));
  EXPECT_FALSE(payto.is_alias);
  EXPECT_EQ(payto.toPlainText(), QString::fromStdString(kBase58));
  EXPECT_FALSE(payto.isReadOnly());
  // The late answer leaves no trace in the contacts either, not just in the field.
  EXPECT_TRUE(tab.contacts.empty());

  // Texts that are no alias are never looked up.
  int calls = 0;
  tab.resolver = [&calls](const std::string&) -> interfaces::ContactResolution {
    ++calls;
    throw VantorelError("not reached");
  };
  // These have no dot, have the dot in an amount behind a valid address, contain a blank, span two
  // lines or already carry an address in angle brackets. The last one looks like a list entry, but
  // its first part can be an alias.
  for (const std::string& text : {std::string("no dot"), "a.b <" + kBase58 + ">", std::string("a b.c"),
                                  kSegwit + ",1.5", std::string("one.line\ntwo.lines"), std::string("x.y,1")}) {
    payto.setText(QString::fromStdString(text));
    payto.resolve();
  }
  EXPECT_TRUE(process_until([&] { return payto.pending_lookups() == 0; }));
  // Only "x.y,1" is looked up: its first part is no address.
  EXPECT_EQ(calls, 1);
}

class QtAliasDnsTest : public test_support::DnsZonesSuite {
 protected:
  void SetUp() override {
    DnsZonesSuite::SetUp();
    // The base class may have stopped the setup, and the steps below need its zones, so they must
    // not run then.
    if (setup_stopped()) return;
    env_ = std::make_unique<test_support::WalletTestConfig>(
        json{{dnssec::kResolverHostKey, "127.0.0.1"},
             {dnssec::kResolverPortKey, zones_->port()},
             {dnssec::kTrustAnchorsKey, zones_->anchors_file().string()}});
    book_ = std::make_shared<Contacts>(test_support::new_wallet_db(), env_->config());
    book_->set_resolver_hook([port = zones_->port()](dnssec::ResolverConfig& r) { r.system_resolver_port = port; });
    // The resolver holds its own reference to the contacts, so they stay alive for a lookup that
    // is still running.
    tab_.resolver = [book = book_](const std::string& key) { return interfaces::resolve_contact(*book, key); };
  }
  // Types the alias, lets the window's tick look it up, waits for the
  // answer.
  void resolve(PayToEdit& payto, const std::string& alias) {
    payto.setText(QString::fromStdString(alias));
    payto.resolve();
    // A failed ASSERT returns from this helper only; the calling test carries on with its own
    // checks.
    ASSERT_TRUE(process_until([&] { return payto.pending_lookups() == 0; }, std::chrono::seconds(30)));
  }

  // Members are destroyed in reverse order: the tab with its resolver, then the contacts, and last
  // the configuration the contacts were built with.
  std::unique_ptr<test_support::WalletTestConfig> env_;
  std::shared_ptr<Contacts> book_;
  FakeSendTab tab_;
};

TEST_F(QtAliasDnsTest, ValidatedAliasTurnsGreen) {
  PayToEdit payto(tab_, &tab_.host);
  resolve(payto, "donate@example.test");
  EXPECT_TRUE(payto.is_alias);
  EXPECT_EQ(payto.validated, true);
  EXPECT_EQ(payto.styleSheet(), ColorScheme::GREEN.as_stylesheet(true));
  EXPECT_EQ(payto.toPlainText(), QString::fromStdString(std::string("donate@example.test <") +
                                                        DnsTestZones::kDonateAddress + ">"));
  EXPECT_EQ(payto.get_destination_scriptpubkey(), script_of(DnsTestZones::kDonateAddress));
  EXPECT_TRUE(payto.isReadOnly());
  // The contact is stored under the alias as typed, with the name taken from the DNS record.
  EXPECT_EQ(tab_.contacts["donate@example.test"], std::make_pair(std::string("openalias"), std::string("Donate")));
  EXPECT_EQ(tab_.contact_updates, 1);
  // The next tick sees the replaced text and looks nothing up.
  payto.resolve();
  EXPECT_EQ(payto.pending_lookups(), 0);
  EXPECT_TRUE(payto.is_alias);
}

TEST_F(QtAliasDnsTest, UnvalidatedAliasTurnsRedAndNeedsConfirmation) {
  // Both names do resolve to an address, so the field is filled just as for a validated alias;
  // only the flag and the colour tell them apart.
  for (const char* alias : {"donate@plain.test", "donate@forged.test"}) {
    SCOPED_TRACE(alias);
    PayToEdit payto(tab_, &tab_.host);
    resolve(payto, alias);
    // The send flow asks before paying an alias that is not validated.
    EXPECT_TRUE(payto.is_alias);
    EXPECT_EQ(payto.validated, false);
    EXPECT_EQ(payto.styleSheet(), ColorScheme::RED.as_stylesheet(true));
    EXPECT_EQ(payto.get_destination_scriptpubkey(), script_of(DnsTestZones::kDonateAddress));
  }
}

TEST_F(QtAliasDnsTest, UnknownAliasLeavesTheText) {
  PayToEdit payto(tab_, &tab_.host);
  // The capture has to exist before the lookup, or the message would be logged unseen.
  test_support::LogCapture log(true);
  resolve(payto, "nobody@example.test");
  EXPECT_FALSE(payto.is_alias);
  EXPECT_FALSE(payto.validated);
  EXPECT_EQ(payto.toPlainText(), "nobody@example.test");
  EXPECT_FALSE(payto.isReadOnly());
  EXPECT_TRUE(log.contains("error resolving address/alias: "));
  // The failed alias stays in the field as ordinary text, and as that is no address or script, it
  // counts as one faulty line.
  EXPECT_EQ(payto.get_errors().size(), 1u);
}

}  // namespace
}  // namespace vantorel::qt
