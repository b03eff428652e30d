// Seed and key layouts, the seed dialog and the BIP39 recovery dialog:
// white space in typed seeds, the seed-type label and the Next button, the
// BIP39 option with its checksum states, suggestions after unknown words,
// key validation errors, and the recovery dialog's outcomes and lifetime.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/daemon.h"
#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/simple_config.h"
#include "core/exceptions.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/seeds.h"
#include "gui/qt/bip39_recovery_dialog.h"
#include "gui/qt/completion_text_edit.h"
#include "gui/qt/qrtextedit.h"
#include "gui/qt/seed_dialog.h"
#include "tests/qt/qt_test_util.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/loop_scope.h"
#include "tests/support/network_env.h"
#include "tests/support/wallet_server.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/keystore.h"
#include "wallet/mnemonic.h"

// GoogleTest looks PrintTo up by argument type, and QString belongs to the global namespace, so
// this overload has to stand outside vantorel::qt. Without it a failed comparison would not print
// the string as readable text.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace vantorel::qt {
namespace {

using test::process_until;
using test::StallWatchdog;

// The three phrases share their first eleven words, so the last word alone decides the outcome:
// "about" passes the checksum, a twelfth "abandon" is in the word list but fails it, and
// "vantorel" is not in the list.
const QString kBip39Ok = QStringLiteral(
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
const QString kBip39BadChecksum = QStringLiteral(
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon");
const QString kBip39UnknownWord = QStringLiteral(
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon vantorel");

// An entry layout on a page with its Next button, as the wizard builds it.
struct EntryPage {
  // The page takes ownership of the layout in setLayout, so the layout is created with new and not
  // deleted here. An empty optional would be a different request from an empty list, hence the
  // wrapped vector.
  explicit EntryPage(std::optional<std::vector<std::string>> options = std::vector<std::string>{"ext", "bip39"}) {
    layout = new SeedLayout(std::nullopt, QStringLiteral("Enter your seed"), true, false, options,
                            &interfaces::is_seed_phrase, std::nullopt, &page, &next);
    page.setLayout(layout);
  }
  // Replaces the whole text at once. The tests read the label and the button straight afterwards
  // without running the event loop, so the layout has to react within this call.
  void type(const QString& text) { layout->seed_edit()->setPlainText(text); }
  QString type_label() const { return layout->seed_type_label()->text(); }

  QPushButton next;  // outlives the page, as the wizard's does
  QWidget page;
  SeedLayout* layout = nullptr;
};

TEST(QtSeedLayout, WhiteSpaceIsCollapsedAndTrimmed) {
  EntryPage p;
  // Mixes leading and trailing blanks, double blanks, a tab and a blank line. Each inner run must
  // shrink to one space and the outer ones vanish, which leaves four words with three single
  // spaces.
  p.type(QStringLiteral("  abandon  ability\t able\n\nabout \n"));
  EXPECT_EQ(p.layout->get_seed(), QStringLiteral("abandon ability able about"));
  // A seed of this program typed with double blanks and a trailing newline
  // is recognised as the seed it is.
  const std::string seed = Mnemonic("en").make_seed("segwit");
  QString spaced = QString::fromStdString(seed);
  // Doubles every separator, so the typed text differs from the seed all the way through. The
  // label can name the type only if the text is tidied before the seed test sees it.
  spaced.replace(QLatin1Char(' '), QStringLiteral("  "));
  p.type(spaced + QStringLiteral("\n"));
  EXPECT_EQ(p.layout->get_seed().toStdString(), seed);
  EXPECT_EQ(p.type_label(), QStringLiteral("Seed Type: segwit"));
  EXPECT_TRUE(p.next.isEnabled());
}

TEST(QtSeedLayout, SeedTypeLabelAndNextFollowTheText) {
  EntryPage p;
  const std::string standard = Mnemonic("en").make_seed("standard");
  struct Case {
    QString text;
    QString label;
    bool next;
  };
  const std::string longer = standard + " abandon";
  // The extra word makes a new text, which may happen to pass the seed test as well. The expected
  // row is therefore computed from the core's answer instead of being fixed as a refusal.
  const bool longer_is_seed = !vantorel::seed_type(longer).empty();  // the core decides, not us
  // One page serves all rows, so each row also checks the change from the one before. The last row
  // is a good BIP39 phrase, yet with that option off it must clear the label and disable Next.
  const std::vector<Case> cases = {
      {QString(), QString(), false},
      {QString::fromStdString(standard), QStringLiteral("Seed Type: standard"), true},
      {QString::fromStdString(longer),
       longer_is_seed ? QStringLiteral("Seed Type: ") + QString::fromStdString(vantorel::seed_type(longer)) : QString(),
       longer_is_seed},
      {kBip39Ok, QString(), false},
  };
  for (const auto& c : cases) {
    p.type(c.text);
    EXPECT_EQ(p.type_label(), c.label) << c.text.toStdString();
    EXPECT_EQ(p.next.isEnabled(), c.next) << c.text.toStdString();
  }
}

// Ticks "BIP39 seed" in the options dialog, then presses its OK.
void set_bip39_option(SeedLayout& layout, bool on, bool press_ok = true) {
  // seed_options does not return until its dialog is closed, so the steps that work the dialog are
  // queued beforehand. The zero timer fires inside the dialog's own event loop; queued after the
  // call, they would come too late.
  QTimer::singleShot(0, [on, press_ok] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      // The dialog is created inside seed_options and no pointer to it comes out, so it is found
      // by object name. The visibility test skips a dialog that was closed earlier but still
      // exists.
      if (w->objectName() != QStringLiteral("seed_options_dialog") || !w->isVisible()) continue;
      w->findChild<QCheckBox*>(QStringLiteral("cb_bip39"))->setChecked(on);
      if (press_ok)
        w->findChild<QPushButton*>(QStringLiteral("ok"))->click();
      else
        w->close();
    }
  });
  layout.seed_options();
}

TEST(QtSeedLayout, Bip39OptionChecksumStates) {
  EntryPage p;
  set_bip39_option(*p.layout, true);
  EXPECT_TRUE(p.layout->is_bip39);
  EXPECT_FALSE(p.layout->is_ext);
  EXPECT_TRUE(p.layout->warning_label()->text().contains(QStringLiteral("BIP39 seeds can be imported in Vantorel")));
  struct Case {
    QString text;
    QString label;
    bool next;
  };
  // The empty row carries the same label as the bad checksum, so the button is what tells them
  // apart: twelve words that fail the checksum may go on, no text may not.
  const std::vector<Case> cases = {
      {kBip39Ok, QStringLiteral("BIP39 (checksum: ok)"), true},
      // Any non-empty text may go on: a BIP39 seed need not check out.
      {kBip39BadChecksum, QStringLiteral("BIP39 (checksum: failed)"), true},
      {kBip39UnknownWord, QStringLiteral("BIP39 (unknown wordlist)"), true},
      {QString(), QStringLiteral("BIP39 (checksum: failed)"), false},
  };
  for (const auto& c : cases) {
    p.type(c.text);
    EXPECT_EQ(p.type_label(), c.label) << c.text.toStdString();
    EXPECT_EQ(p.next.isEnabled(), c.next) << c.text.toStdString();
  }
  // Off again: the seed-type test is back, the warning gone.
  p.type(kBip39Ok);
  // The text is not typed again after this, so the layout has to judge it anew when the option
  // changes: the same phrase goes from "BIP39 (checksum: ok)" with Next enabled to no label and
  // Next disabled.
  set_bip39_option(*p.layout, false);
  EXPECT_FALSE(p.layout->is_bip39);
  EXPECT_FALSE(p.next.isEnabled());
  EXPECT_EQ(p.type_label(), QString());
  EXPECT_TRUE(p.layout->warning_label()->text().isEmpty());
}

TEST(QtSeedLayout, OptionsTakeEffectOnOkOnly) {
  EntryPage p;
  QTimer::singleShot(0, [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QStringLiteral("seed_options_dialog") && w->isVisible()) {
        w->findChild<QCheckBox*>(QStringLiteral("cb_ext"))->setChecked(true);
        // Leaves by closing the window with the box already ticked, which shows that a tick alone
        // does not reach is_ext.
        w->close();
      }
  });
  p.layout->seed_options();
  EXPECT_FALSE(p.layout->is_ext);
  QTimer::singleShot(0, [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QStringLiteral("seed_options_dialog") && w->isVisible()) {
        w->findChild<QCheckBox*>(QStringLiteral("cb_ext"))->setChecked(true);
        // The tick is the same as in the first pass and OK is the one difference, so is_ext
        // turning true is due to the button.
        w->findChild<QPushButton*>(QStringLiteral("ok"))->click();
      }
  });
  p.layout->seed_options();
  EXPECT_TRUE(p.layout->is_ext);
  // Only the options offered are shown.
  EntryPage ext_only(std::vector<std::string>{"ext"});
  QTimer::singleShot(0, [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QStringLiteral("seed_options_dialog") && w->isVisible()) {
        // EXPECT is used because ASSERT would return from the lambda on failure, before the click
        // on OK, and seed_options would be left waiting on an open dialog.
        EXPECT_EQ(w->findChild<QCheckBox*>(QStringLiteral("cb_bip39")), nullptr);
        w->findChild<QPushButton*>(QStringLiteral("ok"))->click();
      }
  });
  ext_only.layout->seed_options();
  EXPECT_FALSE(ext_only.layout->is_bip39);
}

TEST(QtSeedLayout, SuggestionsOffAfterAnUnknownWord) {
  EntryPage p;
  struct Case {
    const char* text;
    bool suggestions;
  };
  // The rule is that every word before the last must be known. In "abandon xyzzy" the odd word is
  // last and may be unfinished; adding " abl" moves it forward and turns suggestions off. The
  // final row has to follow a row that is off, or it would not show them coming back.
  const std::vector<Case> cases = {
      {"", true},
      {"aban", true},                         // the last word is still being typed
      {"abandon xyzzy", true},                // unknown, but last
      {"abandon xyzzy abl", false},           // unknown before the last
      {"abandon xyzzy able ability", false},  // stays off
      {"abandon ability able ab", true},      // corrected: on again
  };
  for (const auto& c : cases) {
    p.type(QString::fromUtf8(c.text));
    EXPECT_EQ(p.layout->suggestions_enabled(), c.suggestions) << c.text;
  }
}

TEST(QtSeedLayout, TypedPrefixOffersBip39Words) {
  EntryPage p;
  // The page is shown first so that the edit can take the focus and receive the keys.
  p.page.show();
  CompletionTextEdit* edit = p.layout->completion_edit();
  ASSERT_NE(edit, nullptr);
  edit->setFocus();
  // Sends key events one by one, where type() would set the text in one go, because the completion
  // prefix is meant to follow the typing.
  QTest::keyClicks(edit, QStringLiteral("abando"));
  QCompleter* c = p.layout->completer();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->completionPrefix(), QStringLiteral("abando"));
  EXPECT_EQ(c->currentCompletion(), QStringLiteral("abandon"));
  // The word list is BIP39 English (2048 words) plus any legacy words.
  EXPECT_GE(c->model()->rowCount(), 2048);
  // The popup is a window of its own, so it is put away before the page is destroyed.
  c->popup()->hide();
}

TEST(QtSeedLayout, ShownSeedWithWarningAndExtension) {
  SeedDialog dialog(nullptr, QStringLiteral("alpha beta gamma"), QStringLiteral("my words"));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Vantorel-LTC - Seed"));
  EXPECT_GE(dialog.minimumWidth(), 400);
  SeedLayout* l = dialog.seed_layout();
  EXPECT_TRUE(l->seed_edit()->isReadOnly());
  EXPECT_EQ(l->seed_edit()->text(), QStringLiteral("alpha beta gamma"));
  // The number in the warning is counted from the seed shown: "alpha beta gamma" gives 3. The
  // words need not form a real seed, as this layout displays and does not validate.
  EXPECT_TRUE(l->warning_label()->text().contains(QStringLiteral("Please save these 3 words on paper")));
  EXPECT_TRUE(l->warning_label()->text().contains(QStringLiteral("Never disclose your seed.")));
  auto* pe = dialog.findChild<QLineEdit*>(QStringLiteral("passphrase_e"));
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->text(), QStringLiteral("my words"));
  EXPECT_TRUE(pe->isReadOnly());
  // Without an extension the field is not created at all, rather than shown empty.
  SeedDialog no_ext(nullptr, QStringLiteral("alpha"), std::nullopt);
  EXPECT_EQ(no_ext.findChild<QLineEdit*>(QStringLiteral("passphrase_e")), nullptr);
  // A seed that is not words is shown in a box with a QR button.
  QWidget host;
  // This form gets neither a validity test nor a Next button, so the layout must cope with both
  // being absent. The host owns it after setLayout.
  auto* hex = new SeedLayout(QStringLiteral("00ff"), QString(), false, false, std::nullopt, {}, std::nullopt,
                             &host, nullptr, /*for_seed_words=*/false);
  host.setLayout(hex);
  EXPECT_NE(qobject_cast<ShowQRTextEdit*>(hex->seed_edit()), nullptr);
}

// ---------------------------------------------------------------------------
// Keys

TEST(QtKeysLayout, ValidityAndErrorsOnTheNextButton) {
  QPushButton next;
  QWidget page;
  // The validator has two ways to refuse: by throwing, where the message is to reach the user
  // through the tooltip, and by returning false, where no reason is given. "boom" stands for the
  // first.
  auto* l = new KeysLayout(&page, &next, QStringLiteral("Enter keys"), [](const std::string& text) {
    if (text == "boom") throw std::runtime_error("bad <b>key</b>");
    return interfaces::is_address_list_text(text) || interfaces::is_private_key_list_text(text);
  });
  page.setLayout(l);
  // The box reads files and scans codes.
  EXPECT_NE(qobject_cast<ScanQRTextEdit*>(l->text_edit()), nullptr);
  EXPECT_FALSE(next.isEnabled());
  l->text_edit()->setText(QStringLiteral("boom"));
  EXPECT_FALSE(next.isEnabled());
  EXPECT_EQ(next.toolTip(), QStringLiteral("Error: bad <b>key</b>"));
  l->text_edit()->setText(QStringLiteral("not a key"));
  EXPECT_FALSE(next.isEnabled());
  // Coming right after "boom", this checks that the old error is removed from the tooltip when the
  // next text is refused without a message.
  EXPECT_TRUE(next.toolTip().isEmpty());
  l->text_edit()->setText(QStringLiteral("  "));
  EXPECT_FALSE(next.isEnabled());
  // Key text is handed back as typed, blanks included, unlike get_seed, which collapses white
  // space.
  EXPECT_EQ(l->get_text(), QStringLiteral("  "));
}

// ---------------------------------------------------------------------------
// BIP39 recovery

// A discovery that answers when told to, or fails, and notices cancelling.
class ScriptedDiscovery : public interfaces::Bip39AccountDiscovery {
 public:
  std::vector<interfaces::Bip39Account> run() override {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so an answer or a cancel that arrives before the
    // dialog's thread gets here is not lost. NothingFoundAndFailure relies on this, as it answers
    // right after building the dialog.
    cv_.wait(lock, [this] { return released_ || cancelled_; });
    // Cancelling is tested first and so wins over an answer that has also been given. Its own
    // exception type keeps it apart from a failed scan.
    if (cancelled_) throw UserCancelled();
    if (fail_) throw std::runtime_error("server gone");
    return accounts_;
  }
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    cv_.notify_all();
  }
  // All fields are set under one lock, so run sees the accounts, the failure flag and the release
  // together. With fail set, run throws and the accounts are not used.
  void answer(std::vector<interfaces::Bip39Account> accounts, bool fail = false) {
    std::lock_guard lock(mutex_);
    accounts_ = std::move(accounts);
    fail_ = fail;
    released_ = true;
    cv_.notify_all();
  }
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  // Guards all the fields below, which the test's thread and the scanning thread share.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<interfaces::Bip39Account> accounts_;
  // Neither this flag nor cancelled_ is ever set back, so one object serves a single scan.
  bool released_ = false;
  bool cancelled_ = false;
  bool fail_ = false;
};

bool content_shows(const Bip39RecoveryDialog& d, const QString& text) {
  for (auto* label : d.content()->findChildren<QLabel*>())
    if (!label->isHidden() && label->text() == text) return true;
  return false;
}

TEST(QtBip39Recovery, AccountsFoundChosenAndHandedOn) {
  auto discovery = std::make_shared<ScriptedDiscovery>();
  std::optional<interfaces::Bip39Account> chosen;
  // The dialog deletes itself, so the test holds a QPointer, which turns null at that moment, and
  // never calls delete.
  QPointer<Bip39RecoveryDialog> d =
      new Bip39RecoveryDialog(nullptr, discovery, [&](const interfaces::Bip39Account& a) { chosen = a; });
  EXPECT_EQ(d->windowTitle(), QStringLiteral("BIP39 Recovery"));
  EXPECT_TRUE(d->isVisible());
  // The scan is blocked until answer() is called, so this state can be checked without a race.
  EXPECT_TRUE(content_shows(*d, QStringLiteral("Scanning common paths for existing accounts...")));
  EXPECT_FALSE(d->ok_button()->isEnabled());
  const std::vector<interfaces::Bip39Account> found = {
      {"Standard BIP44 legacy (Account 0)", "m/44'/1'/0'", "p2pkh"},
      {"Standard BIP84 native segwit (Account 1)", "m/84'/1'/1'", "p2wpkh"},
  };
  discovery->answer(found);
  // The result comes from another thread and reaches the dialog through the event loop, which
  // therefore has to run here. The list pointer stays null until the accounts are shown.
  ASSERT_TRUE(process_until([&] { return d->accounts_list() != nullptr; }));
  EXPECT_TRUE(content_shows(*d, QStringLiteral("Choose an account to restore.")));
  QListWidget* list = d->accounts_list();
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(1)->text(), QStringLiteral("Standard BIP84 native segwit (Account 1)"));
  EXPECT_FALSE(d->ok_button()->isEnabled());
  d->show();
  const QRect row = list->visualItemRect(list->item(1));
  // visualItemRect gives viewport coordinates, so the click goes to the viewport and not to the
  // list. The second row is picked so that handing on the first by default would be noticed.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
  EXPECT_TRUE(d->ok_button()->isEnabled());
  d->ok_button()->click();
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, found[1]);
  // Deleted once its thread has ended.
  EXPECT_TRUE(process_until([&] { return d.isNull(); }));
}

TEST(QtBip39Recovery, NothingFoundAndFailure) {
  for (bool fail : {false, true}) {
    auto discovery = std::make_shared<ScriptedDiscovery>();
    bool called = false;
    QPointer<Bip39RecoveryDialog> d =
        new Bip39RecoveryDialog(nullptr, discovery, [&](const interfaces::Bip39Account&) { called = true; });
    discovery->answer({}, fail);
    const QString expected =
        fail ? QStringLiteral("Error: Account discovery failed.") : QStringLiteral("No existing accounts found.");
    // The exception's own text, "server gone", is not what the user sees; the dialog puts a
    // general message in its place.
    ASSERT_TRUE(process_until([&] { return content_shows(*d, expected); })) << fail;
    EXPECT_FALSE(content_shows(*d, QStringLiteral("Scanning common paths for existing accounts...")));
    EXPECT_FALSE(d->ok_button()->isEnabled());
    EXPECT_TRUE(d->isVisible());  // stays open for Cancel
    d->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    EXPECT_TRUE(process_until([&] { return d.isNull(); }));
    // Checked after the dialog is gone, when no late call can come any more.
    EXPECT_FALSE(called);
  }
}

TEST(QtBip39Recovery, ClosingWhileScanningCancelsAndDeletes) {
  auto discovery = std::make_shared<ScriptedDiscovery>();
  bool called = false;
  QPointer<Bip39RecoveryDialog> d =
      new Bip39RecoveryDialog(nullptr, discovery, [&](const interfaces::Bip39Account&) { called = true; });
  d->close();  // the window's close box
  // No events are processed between closing and this check, so the cancel has to be sent from
  // within close().
  EXPECT_TRUE(discovery->cancelled());
  // No answer is ever given, so the thread can leave run() through the cancel alone. The dialog's
  // deletion shows that it did.
  EXPECT_TRUE(process_until([&] { return d.isNull(); }));
  EXPECT_FALSE(called);
}

// The seam's discovery on a real daemon without a network fails, and the
// dialog shows the failure.
TEST(QtBip39Recovery, RealDiscoveryWithoutNetworkFails) {
  test_support::LoopScope loop;
  test_support::WalletTestConfig env;
  Daemon daemon(env.config(), std::nullopt, /*listen_jsonrpc=*/false);
  auto node = interfaces::make_node(daemon, nullptr);
  QPointer<Bip39RecoveryDialog> d = new Bip39RecoveryDialog(
      nullptr, *node, [](const std::vector<std::uint32_t>&) { return std::string(); },
      [](const interfaces::Bip39Account&) {});
  EXPECT_TRUE(process_until([&] { return content_shows(*d, QStringLiteral("Error: Account discovery failed.")); }));
  // The dialog works on the node by reference, and the node on the daemon. They are taken down in
  // that order, waiting for the dialog's deletion before the node is released and the daemon
  // stopped.
  d->reject();
  EXPECT_TRUE(process_until([&] { return d.isNull(); }));
  node.reset();
  daemon.on_stop();
}

// Discovery through the seam on a daemon connected to the test wallet
// server: the scan runs on the dialog's own thread while the GUI thread
// goes on with its events, and the paid account is offered.
TEST(QtBip39Recovery, RealDiscoveryOnTheServerLeavesTheGuiThreadFree) {
  if (!::vantorel::test::WalletServer::available()) GTEST_SKIP() << ::vantorel::test::WalletServer::kMissingMessage;
  ::vantorel::test::LitecoindNode& litecoind = ::vantorel::test::LitecoindNode::shared();
  ::vantorel::test::NodePayer payer(litecoind);
  // A mined reward can be spent after 100 further blocks, so 101 blocks make the first one usable.
  // The node is shared between tests, so a chain that is already long enough is left alone.
  if (litecoind.rpc("getblockcount").get<int>() < 101) litecoind.generate_to_address(101, payer.miner());
  test_support::NetworkEnv env;  // regtest from here on
  const std::string phrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
  // Purpose 84 and account 0 of this path are what the scan should later offer as "native segwit
  // (Account 0)". The payment goes to the account's first receiving address, and the next block
  // confirms it.
  auto ks = from_bip39_seed(phrase, "", "m/84'/1'/0'", "p2wpkh");
  payer.pay(pubkey_to_address("p2wpkh", bh2u(ks->derive_pubkey(0, 0))), "0.1");
  litecoind.generate_to_address(1, payer.miner());
  ::vantorel::test::WalletServer server(litecoind);
  server.start();
  // The scan asks the server for history, so the server must have taken in the block with the
  // payment before the dialog starts.
  server.wait_synced();

  env.config->set_key("server", server.server_string('t'), false);
  // With one server set and automatic switching off, the daemon keeps to the test server. The keys
  // are set before the daemon is built from this configuration.
  env.config->set_key("oneserver", true, false);
  env.config->set_key("auto_connect", false, false);
  Daemon daemon(*env.config, std::nullopt, /*listen_jsonrpc=*/false);
  auto node = interfaces::make_node(daemon, nullptr);
  node->set_gui_thread(std::this_thread::get_id());
  // Built from the same phrase as the paid account, so the derived public keys match it. The
  // dialog's callback holds it by reference, so it has to outlive the dialog.
  const BIP32Node root = BIP32Node::from_rootseed(bip39_to_seed(phrase, ""), "standard");

  // A first dialog pays the one-off costs of showing one (style, fonts),
  // which are not the scan's.
  {
    auto warm = std::make_shared<ScriptedDiscovery>();
    QPointer<Bip39RecoveryDialog> first = new Bip39RecoveryDialog(nullptr, warm, [](const interfaces::Bip39Account&) {});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first.data()));
    warm->answer({});
    ASSERT_TRUE(process_until([&] { return content_shows(*first, QStringLiteral("No existing accounts found.")); }));
    first->reject();
    // Waits until the first dialog is really gone, so that nothing of it falls into the measured
    // time.
    ASSERT_TRUE(process_until([&] { return first.isNull(); }));
  }

  // Started after the payments, the server's sync and the first dialog, all of which may hold up
  // this thread for reasons that have nothing to do with the scan.
  StallWatchdog watchdog;
  QPointer<Bip39RecoveryDialog> d = new Bip39RecoveryDialog(
      nullptr, *node,
      [&root](const std::vector<std::uint32_t>& path) { return root.subkey_at_private_derivation(path).to_xpub(); },
      [](const interfaces::Bip39Account&) {});
  // Ends on any of the three outcomes, so a scan that finds nothing or fails is reported at once
  // with the server's log instead of after 120 seconds.
  ASSERT_TRUE(process_until(
      [&] {
        return d->accounts_list() != nullptr || content_shows(*d, QStringLiteral("No existing accounts found.")) ||
               content_shows(*d, QStringLiteral("Error: Account discovery failed."));
      },
      std::chrono::seconds(120)));
  ASSERT_NE(d->accounts_list(), nullptr) << server.log_tail();
  QListWidget* list = d->accounts_list();
  bool paid_account_offered = false;
  // Goes through the whole list, as the position of the paid account is not laid down and other
  // accounts may be offered beside it.
  for (int i = 0; i < list->count(); ++i)
    paid_account_offered |= list->item(i)->text().contains(QStringLiteral("native segwit (Account 0)"));
  EXPECT_TRUE(paid_account_offered);
  EXPECT_LT(watchdog.longest_ms(), test::kGuiStallLimitMs);
  d->reject();
  EXPECT_TRUE(process_until([&] { return d.isNull(); }));
  node.reset();
  daemon.on_stop();
}

}  // namespace
}  // namespace vantorel::qt
