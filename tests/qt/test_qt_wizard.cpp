// The install wizard driven as a user drives it: each page answered by
// clicks and key presses scheduled on the page's own loop.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include "app/base_wizard.h"
#include "app/plugins.h"
#include "core/exceptions.h"
#include "core/simple_config.h"
#include "gui/qt/installwizard.h"
#include "tests/qt/qt_fakes.h"
#include "tests/qt/qt_test_util.h"
#include "tests/support/scripted_wizard.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_device_plugin.h"
#include "wallet/keystore.h"
#include "wallet/mnemonic.h"
#include "wallet/wallet.h"
#include "wallet/plugin_hooks.h"
#include "wallet/storage.h"
#include "wallet/wallet_db.h"

namespace vantorel::qt::test {
namespace {

namespace fs = std::filesystem;

// A scratch folder and a configuration in it.
struct Scratch {
  Scratch() {
    // The random number in the folder's name keeps runs that share the temporary directory apart.
    // The configuration is given this folder as its path, so what a test saves lands here and a
    // second SimpleConfig on the same folder can read it back.
    std::random_device rd;
    dir = fs::temp_directory_path() / ("vantorel_wizard_test_" + std::to_string(rd()));
    fs::create_directories(dir);
    config = std::make_unique<SimpleConfig>(json{{"vantorel_path", dir.string()}});
  }
  ~Scratch() {
    // The error_code overloads report failure instead of throwing, which matters in a destructor.
    // Owner rights are added to the folder itself only; that is enough for POSIX to delete a file
    // inside that has no permissions of its own, such as the one the file page test makes
    // unreadable.
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream out(dir / name, std::ios::binary);
    out << text;
  }
  fs::path dir;
  std::unique_ptr<SimpleConfig> config;
};

// What a page showed when its step ran.
struct Seen {
  // Empty when the wizard's title label is hidden, so a page without a title can be told from one
  // that shows text.
  QString title;
  QString back_text;
  bool next_enabled = false;
  std::vector<std::string> stack;
  // A copy taken before the step runs. Later pages change the wizard's data, and tests compare
  // what each page started from.
  json data;
};

// Runs one step per page loop of the wizard, in order; a page without a
// step left is closed.  Message boxes are recorded and answered with the
// next of `answers` (Yes/No questions), else with their default.
class WizardDriver {
 public:
  using Step = std::function<void(InstallWizard&)>;
  // The timer is started here but fires only while an event loop runs, which is inside the
  // wizard's blocking calls. So the driver is built before the call it should answer and must live
  // until that call returns. The wizard is held by reference and has to outlive the driver, which
  // the tests get by declaring it first.
  WizardDriver(InstallWizard& wizard, std::vector<Step> steps) : wizard_(wizard), steps_(std::move(steps)) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }
  std::vector<QString> boxes;
  std::vector<QString> box_titles;
  // Taken from the front, one for each box of whatever kind, so a plain message box uses up an
  // entry too. Once the queue is empty the defaults apply: No where the box offers it, otherwise
  // Ok.
  std::deque<QMessageBox::StandardButton> answers;
  std::vector<Seen> seen;
  // Counts the pages met, including those past the last step that were just closed. With two steps
  // and three pages it gives 3, so comparing it with the number of steps also catches an
  // unexpected extra page.
  std::size_t steps_run() const { return done_; }

 private:
  void poll() {
    // Message boxes come before pages: while one is visible the tick deals with it alone and
    // returns. One box is answered per tick, and the next tick looks at the top-level widgets
    // afresh, since the answer may have closed this box or led to another.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (!box || !box->isVisible()) continue;
      boxes.push_back(box->text());
      box_titles.push_back(box->windowTitle());
      QMessageBox::StandardButton answer = QMessageBox::Ok;
      // A question is declined unless the test queued an answer, so nothing is deleted or
      // continued by accident.
      if (box->standardButtons() & QMessageBox::No) answer = QMessageBox::No;
      if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
      }
      // The boxes read the button clicked.
      if (QAbstractButton* b = box->button(answer)) {
        b->click();
      } else {
        // The box has no button for this answer, so it is closed with the answer as its result
        // code. Otherwise it would stay visible and be recorded again on every tick.
        box->done(answer);
      }
      return;
    }
    // Equal counts mean that the page now open is the one whose step has already run. The test for
    // done_ above zero keeps the check from firing before the first step, when last_step_ is still
    // the clock's epoch and the ten seconds would seem long past.
    if (wizard_.in_page_loop() && wizard_.page_loops() == static_cast<int>(done_) && done_ > 0 &&
        std::chrono::steady_clock::now() - last_step_ > std::chrono::seconds(10)) {
      // A step that did not end its page: fail instead of waiting forever.
      ADD_FAILURE() << "page " << done_ << " is still open after its step";
      wizard_.close();
      return;
    }
    // A step runs once per page loop. With done_ at 1, ticks do nothing until page_loops() reaches
    // 2, so a page that stays open after its step is not answered twice.
    if (!wizard_.in_page_loop() || wizard_.page_loops() <= static_cast<int>(done_)) return;
    last_step_ = std::chrono::steady_clock::now();
    Seen s;
    s.title = wizard_.title_label()->isVisible() ? wizard_.title_label()->text() : QString();
    s.back_text = wizard_.back_button()->text();
    // A screen reader reads the buttons as they show ("Cancel", not "Back").
    for (QPushButton* b : {wizard_.back_button(), wizard_.next_button()}) {
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
      if (a) {
        // An ampersand in a button's text marks its shortcut letter and is not part of the name a
        // screen reader gets, so it is taken out before the two are compared.
        EXPECT_EQ(a->text(QAccessible::Name).toStdString(), b->text().remove('&').toStdString());
      }
    }
    s.next_enabled = wizard_.next_button()->isEnabled();
    for (const auto& item : wizard_.stack()) s.stack.push_back(item.action.name);
    s.data = wizard_.BaseWizard::data;
    seen.push_back(s);
    // index keeps the number of this page while done_ already counts it. A page beyond the list is
    // counted as well and then closed, which ends a run that would otherwise wait for an answer
    // nobody gives.
    const std::size_t index = done_++;
    if (index < steps_.size()) {
      steps_[index](wizard_);
    } else {
      wizard_.close();
    }
  }

  InstallWizard& wizard_;
  std::vector<Step> steps_;
  std::size_t done_ = 0;
  std::chrono::steady_clock::time_point last_step_{};
  QTimer timer_;
};

// A disabled Next ignores the click. The page then stays open, and the driver's ten-second check
// reports it as a failure.
void click_next(InstallWizard& w) { QTest::mouseClick(w.next_button(), Qt::LeftButton); }
void click_back(InstallWizard& w) { QTest::mouseClick(w.back_button(), Qt::LeftButton); }

// Checks the radio button of that label and goes on by keyboard (Enter
// presses the default Next).
WizardDriver::Step choose(const QString& label) {
  // The label is captured by value because the step runs long after choose has returned. It must
  // equal the button's text exactly: if none matches, Enter accepts whatever the page had
  // preselected, and the mistake shows only in a later page or in the result.
  return [label](InstallWizard& w) {
    for (QRadioButton* b : w.page()->findChildren<QRadioButton*>()) {
      if (b->text() == label) b->setChecked(true);
    }
    QTest::keyClick(w.page(), Qt::Key_Return);
  };
}

// Looks through hidden fields as well, so a test can find the password row and then ask whether it
// is visible. Returns null if no line edit has that accessible name, which makes these names part
// of what the pages must keep.
QLineEdit* field(InstallWizard& w, const QString& accessible_name) {
  for (QLineEdit* e : w.page()->findChildren<QLineEdit*>()) {
    if (e->accessibleName() == accessible_name) return e;
  }
  return nullptr;
}

// The label is found by its object name and not by its text, since the text is what the tests
// check. Gives an empty string if the page has no such label.
QString message_of(InstallWizard& w) {
  for (QLabel* l : w.page()->findChildren<QLabel*>()) {
    if (l->objectName() == "message") return l->text();
  }
  return {};
}

// ---------------------------------------------------------------------------
// The rule between pages

TEST(QtWizardDialog, BackAndReRunFollowTheStackAndItsData) {
  // Each case ends by leaving the first page or closing the window, so run must throw
  // UserCancelled every time. The pages recorded on the way are then compared in order. In the
  // last case three pages go forward and two back, which makes five titles, with "Cancel" only on
  // the first page.
  struct Case {
    const char* name;
    std::vector<WizardDriver::Step> steps;
    // Titles of the pages in the order they showed, and the back text.
    std::vector<QString> titles;
    std::vector<QString> back_texts;
  };
  const QString first = "<b>Create new wallet</b>";
  const QString keystore = "<b>Keystore</b>";
  const QString seed_type = "<b>Choose Seed type</b>";
  std::vector<Case> cases = {
      {"Back on the first page cancels", {click_back}, {first}, {"Cancel"}},
      {"closing the window cancels", {[](InstallWizard& w) { w.close(); }}, {first}, {"Cancel"}},
      {"Back on the second page rebuilds the first",
       {choose("Standard wallet"), click_back, click_back},
       {first, keystore, first},
       {"Cancel", "Back", "Cancel"}},
      {"Back on the third page re-runs the second from its own step",
       {choose("Standard wallet"), choose("Create a new seed"), click_back, click_back, click_back},
       {first, keystore, seed_type, keystore, first},
       {"Cancel", "Back", "Back", "Back", "Cancel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
    WizardDriver driver(wizard, c.steps);
    EXPECT_THROW(wizard.run("new"), UserCancelled);
    EXPECT_FALSE(wizard.isVisible());
    // Fatal on a mismatch, because the loop below indexes the recorded pages by the number of
    // expected titles.
    ASSERT_EQ(driver.seen.size(), c.titles.size());
    for (std::size_t i = 0; i < c.titles.size(); ++i) {
      EXPECT_EQ(driver.seen[i].title, c.titles[i]) << i;
      EXPECT_EQ(driver.seen[i].back_text, c.back_texts[i]) << i;
    }
    // Each page shows with the wizard's data as it was when its step began.
    for (const Seen& seen : driver.seen) {
      // Matched by title, so the check also covers a page rebuilt after Back. When the first page
      // shows again, the wallet_type that its answer had stored must be gone and the stack must be
      // back to one entry.
      if (seen.title == first) {
        EXPECT_EQ(seen.data, json::object());
        EXPECT_EQ(seen.stack, std::vector<std::string>{"new"});
      }
      if (seen.title == keystore) {
        EXPECT_EQ(seen.data, json({{"wallet_type", "standard"}}));
        EXPECT_EQ(seen.stack, (std::vector<std::string>{"new", "choose_keystore"}));
      }
    }
  }
}

TEST(QtWizardDialog, AReRunOfTheNextStepGoesBackAndRunsItAgainWithTheSameAnswer) {
  Scratch s;
  InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
  wizard.run("");  // the step the page belongs to
  wizard.run("");  // a later one, left by the re-run
  wizard.BaseWizard::data["mark"] = 1;
  int pages = 0;
  std::vector<int> answers;
  // The outer function plays the page and the one it returns plays the step after it. No page loop
  // is opened, so no driver is needed. The page is built once, and only the returned function is
  // called again after a ReRunDialog.
  wizard.wizard_dialog([&]() -> std::function<void()> {
    ++pages;
    return [&] {
      answers.push_back(7);
      // The answer is added before the size is tested: the first two calls see sizes 1 and 2 and
      // throw, the third sees 3 and returns. That gives the three sevens expected below.
      if (answers.size() < 3) throw ReRunDialog();
    };
  });
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(answers, (std::vector<int>{7, 7, 7}));
  // Each re-run went back one step and restored that step's data.
  EXPECT_EQ(wizard.stack().size(), 1u);
  EXPECT_EQ(wizard.BaseWizard::data, json::object());
}

TEST(QtWizardDialog, MultisigPageKeepsMAtMostNAndWarnsWhileTheyDiffer) {
  Scratch s;
  InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
  struct Look {
    int m, n;
    bool warning;
    int pie_m, pie_n;
  };
  std::vector<Look> looks;
  auto look = [&](InstallWizard& w) {
    const auto sliders = w.page()->findChildren<QSlider*>();
    QSlider* n_slider = nullptr;
    QSlider* m_slider = nullptr;
    // The conditional picks which of the two pointers is assigned. The slider named "Cosigners" is
    // n, and one with any other name counts as m.
    for (QSlider* sl : sliders) (sl->accessibleName() == "Cosigners" ? n_slider : m_slider) = sl;
    auto* pie = w.page()->findChild<CosignWidget*>();
    bool warning = false;
    for (QLabel* l : w.page()->findChildren<QLabel*>())
      if (l->text().startsWith("Warning: to be able to restore")) warning = l->isVisibleTo(w.page());
    looks.push_back({m_slider->value(), n_slider->value(), warning, pie->m(), pie->n()});
  };
  auto slide = [&](const char* which, int value) {
    // which and value are copied because they are parameters of slide and are gone when the
    // returned function runs. look is a local of the test and still alive then, so a reference is
    // enough.
    return [&, which, value](InstallWizard& w) {
      for (QSlider* sl : w.page()->findChildren<QSlider*>())
        if ((sl->accessibleName() == "Cosigners") == (std::string(which) == "n")) sl->setValue(value);
      look(w);
    };
  };
  WizardDriver driver(wizard, {[&](InstallWizard& w) {
                                 look(w);
                                 slide("n", 5)(w);
                                 slide("m", 4)(w);
                                 slide("n", 3)(w);
                                 slide("m", 1)(w);
                                 click_next(w);
                               }});
  // Stays empty if the callback is not called, so a page that ended without an answer cannot pass
  // for a pair of zeros.
  std::optional<std::pair<int, int>> result;
  wizard.multisig_dialog([&](int m, int n) { result = {m, n}; });
  ASSERT_EQ(looks.size(), 5u);
  // The sequence starts at 2 of 2. Raising n to 5 and m to 4 keeps the warning on while they
  // differ. Lowering n to 3 pulls m down from 4 to 3, so they are equal and the warning goes.
  // Setting m to 1 brings it back. The pie must follow the sliders at every stop.
  const Look expected[] = {{2, 2, false, 2, 2}, {2, 5, true, 2, 5}, {4, 5, true, 4, 5}, {3, 3, false, 3, 3},
                           {1, 3, true, 1, 3}};
  for (std::size_t i = 0; i < looks.size(); ++i) {
    EXPECT_EQ(looks[i].m, expected[i].m) << i;
    EXPECT_EQ(looks[i].n, expected[i].n) << i;
    EXPECT_EQ(looks[i].warning, expected[i].warning) << i;
    EXPECT_EQ(looks[i].pie_m, expected[i].pie_m) << i;
    EXPECT_EQ(looks[i].pie_n, expected[i].pie_n) << i;
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::make_pair(1, 3));
}

TEST(QtWizardPages, DerivationPageWritesTheChosenPathAndTestsTheTypedOne) {
  const std::vector<ScriptTypeChoice> choices = {
      {"standard", "legacy (p2pkh)", "m/44'/2'/0'"},
      {"p2wpkh-p2sh", "p2sh-segwit (p2wpkh-p2sh)", "m/49'/2'/0'"},
      {"p2wpkh", "native segwit (p2wpkh)", "m/84'/2'/0'"},
  };
  struct Case {
    const char* name;
    bool hide_choices;
    std::vector<WizardDriver::Step> steps;
    std::pair<std::string, std::string> answer;
  };
  auto path_line = [](InstallWizard& w) { return field(w, "Derivation path"); };
  // The steps in the cases write to these two lists by reference, so they are declared before the
  // cases and cleared for each one.
  std::vector<QString> lines;
  std::vector<bool> nexts;
  auto note = [&](InstallWizard& w) {
    lines.push_back(path_line(w)->text());
    nexts.push_back(w.next_button()->isEnabled());
  };
  const std::vector<Case> cases = {
      {"the default, unchanged", false, {[&](InstallWizard& w) {
                                            note(w);
                                            click_next(w);
                                          }},
       {"m/84'/2'/0'", "p2wpkh"}},
      {"another choice, then a typed path", false, {[&](InstallWizard& w) {
                                                        auto radios = w.page()->findChildren<QRadioButton*>();
                                                        // Space on the first radio button selects the legacy
                                                        // choice, and the path line must change to
                                                        // m/44'/2'/0' with it. The paths typed afterwards do
                                                        // not touch the radio buttons, which is why this
                                                        // case answers m/44'/2'/7' together with "standard".
                                                        QTest::keyClick(radios.at(0), Qt::Key_Space);
                                                        note(w);
                                                        QLineEdit* line = path_line(w);
                                                        // The typing then replaces the proposed path instead
                                                        // of being added to it.
                                                        line->selectAll();
                                                        QTest::keyClicks(line, "not a path");
                                                        note(w);
                                                        line->selectAll();
                                                        QTest::keyClicks(line, "m/44'/2'/7'");
                                                        note(w);
                                                        // This case ends the page with Enter in the line
                                                        // itself; the other two use the Next button.
                                                        QTest::keyClick(line, Qt::Key_Return);
                                                      }},
       {"m/44'/2'/7'", "standard"}},
      {"choices hidden", true, {[&](InstallWizard& w) {
                                  bool any_visible = false;
                                  for (QRadioButton* r : w.page()->findChildren<QRadioButton*>())
                                    any_visible = any_visible || r->isVisibleTo(w.page());
                                  // isVisibleTo asks whether a button would show if the page did,
                                  // so it depends on the button's own state and that of its
                                  // parents inside the page. Hidden choices still count: the
                                  // answer carries the script type of the preselected one, p2wpkh.
                                  EXPECT_FALSE(any_visible);
                                  note(w);
                                  click_next(w);
                                }},
       {"m/84'/2'/0'", "p2wpkh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    nexts.clear();
    Scratch s;
    InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
    WizardDriver driver(wizard, c.steps);
    std::optional<std::pair<std::string, std::string>> answer;
    // The check passed in only asks whether the text begins with "m/"; rfind from position 0 can
    // match nowhere but at the start. The 2 is the index of the preselected choice, counted from
    // zero, which is p2wpkh with m/84'/2'/0'.
    wizard.derivation_and_script_type_gui_specific_dialog(
        "Script type and Derivation path", "Choose the type of addresses in your wallet.", "message2", choices,
        [](const std::string& text) { return text.rfind("m/", 0) == 0; }, 2, {}, c.hide_choices,
        [&](const std::string& derivation, const std::string& script_type) { answer = {derivation, script_type}; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.answer);
    ASSERT_FALSE(lines.empty());
    // The expectations are chosen by the case's name, so renaming that case means changing this
    // text too. It notes three looks, and Next is off only for "not a path"; the other cases note
    // one.
    if (std::string(c.name) == "another choice, then a typed path") {
      EXPECT_EQ(lines, (std::vector<QString>{"m/44'/2'/0'", "not a path", "m/44'/2'/7'"}));
      EXPECT_EQ(nexts, (std::vector<bool>{true, false, true}));
    } else {
      EXPECT_EQ(lines, std::vector<QString>{"m/84'/2'/0'"});
      EXPECT_EQ(nexts, std::vector<bool>{true});
    }
  }
}

TEST(QtWizardPages, LineDialogTestsEveryEditAndWarnsOfIrregularWhitespace) {
  Scratch s;
  InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
  struct Look {
    bool next;
    bool warning;
  };
  // One entry per look, in the order of the typing. A look is taken in the same step right after
  // the keys, so the page has to update itself on each edit and not only when it ends.
  std::vector<Look> looks;
  auto look = [&](InstallWizard& w) {
    bool warning = false;
    for (QLabel* l : w.page()->findChildren<QLabel*>())
      if (l->text().startsWith("Warning: You have multiple consecutive whitespaces")) warning = l->isVisibleTo(w.page());
    looks.push_back({w.next_button()->isEnabled(), warning});
  };
  WizardDriver driver(wizard, {[&](InstallWizard& w) {
                        look(w);
                        QLineEdit* line = w.page()->findChild<QLineEdit*>();
                        QTest::keyClicks(line, "two  blanks");
                        look(w);
                        line->selectAll();
                        QTest::keyClicks(line, "one blank");
                        look(w);
                        line->selectAll();
                        QTest::keyClicks(line, " lead");
                        look(w);
                        line->selectAll();
                        QTest::keyClick(line, Qt::Key_Backspace);
                        look(w);
                        // The blank at the end must come back in the answer: the dialog hands on
                        // what was typed without trimming it.
                        QTest::keyClicks(line, "typed ");
                        click_next(w);
                      }});
  std::string answer;
  wizard.line_dialog("Seed extension", "message", "", [](const std::string& t) { return !t.empty(); }, "warning",
                     /*warn_whitespace=*/true, [&](const std::string& text) { answer = text; });
  ASSERT_EQ(looks.size(), 5u);
  // The texts are, in order: empty, a double blank, a single blank, a leading blank, and empty
  // again. Next depends only on the test passed in, which asks for text that is not empty. The
  // whitespace warning does not block it, as the second and fourth looks show.
  const Look expected[] = {{false, false}, {true, true}, {true, false}, {true, true}, {false, false}};
  for (std::size_t i = 0; i < looks.size(); ++i) {
    EXPECT_EQ(looks[i].next, expected[i].next) << i;
    EXPECT_EQ(looks[i].warning, expected[i].warning) << i;
  }
  EXPECT_EQ(answer, "typed ");
}

TEST(QtWizardPages, KeyPagesTakeTheTypingAndTabLeavesTheirBox) {
  // A master key and a list of keys: both pages start in their box, and
  // Tab goes on to the buttons instead of typing a tab into the key.
  const std::string xpub =
      "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8";
  struct Case {
    const char* name;
    bool allow_multi;
  };
  for (const Case& c : {Case{"one key", false}, Case{"a list of keys", true}}) {
    SCOPED_TRACE(c.name);
    Scratch s;
    InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
    WizardDriver driver(wizard, {[&](InstallWizard& w) {
                          auto* box = w.page()->findChild<QPlainTextEdit*>();
                          // A failed ASSERT leaves this step only, not the whole test. The page
                          // would then stay open until the driver's ten-second check closes it.
                          ASSERT_NE(box, nullptr);
                          EXPECT_EQ(w.focusWidget(), box);
                          EXPECT_FALSE(w.next_button()->isEnabled());
                          // The keys go to whatever widget has the focus and not to box directly,
                          // so Next can only become enabled if the typing really arrives where the
                          // user would type.
                          QTest::keyClicks(w.focusWidget(), QString::fromStdString(xpub));
                          EXPECT_TRUE(w.next_button()->isEnabled());
                          QTest::keyClick(box, Qt::Key_Tab);
                          EXPECT_EQ(box->toPlainText().toStdString(), xpub);
                          EXPECT_NE(w.focusWidget(), box);
                          click_next(w);
                        }});
    std::string answer;
    wizard.add_xpub_dialog(
        "Keys", "Enter a key", [&](const std::string& text) { return text == xpub; }, c.allow_multi, false,
        [&](const std::string& text) { answer = text; });
    EXPECT_EQ(driver.steps_run(), 1u);
    EXPECT_EQ(answer, xpub);
  }
}

TEST(QtWizardPages, PasswordPageEncryptsTheFileAndClearsItsFields) {
  struct Case {
    const char* name;
    bool force_disable_encrypt_cb;
    QString typed;
    bool untick;
    // Empty when the user typed nothing: the callback then gets no password at all, not an empty
    // string.
    std::optional<std::string> password;
    bool encrypt;
    bool box_enabled;
  };
  const std::vector<Case> cases = {
      {"a password, the box as it starts", false, "pw", false, "pw", true, true},
      // Without a password there is nothing to encrypt with.
      {"no password", false, "", false, std::nullopt, true, false},
      {"the box unticked", false, "pw", true, "pw", false, true},
      {"keys that cannot hold a password: the box stays", true, "pw", true, "pw", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
    // A QPointer turns null when its widget is deleted. The fields are looked at after
    // request_password has returned, so this shows both that they still exist and that the page
    // emptied them.
    std::vector<QPointer<QLineEdit>> fields;
    bool box_enabled = true;
    WizardDriver driver(wizard, {[&](InstallWizard& w) {
                          // Only visible fields with hidden input are taken. Exactly two must
                          // remain, the password and its repetition, which is checked once the
                          // page has ended.
                          for (QLineEdit* e : w.page()->findChildren<QLineEdit*>())
                            if (e->isVisibleTo(w.page()) && e->echoMode() == QLineEdit::Password) fields.push_back(e);
                          for (auto& e : fields) QTest::keyClicks(e, c.typed);
                          auto* encrypt = w.page()->findChild<QCheckBox*>();
                          // Read after the typing, because the box depends on it: with nothing
                          // typed it is disabled, though it stays checked and the answer still
                          // says encrypt.
                          box_enabled = encrypt->isEnabled();
                          // A disabled box ignores the key. In the last case Space is pressed but
                          // encrypt still comes back true, whereas in the third case the same key
                          // turns it to false.
                          if (c.untick) QTest::keyClick(encrypt, Qt::Key_Space);
                          click_next(w);
                        }});
    std::optional<std::pair<std::optional<std::string>, bool>> answer;
    wizard.request_password(c.force_disable_encrypt_cb,
                            [&](std::optional<std::string> pw, bool encrypt) { answer = {pw, encrypt}; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, c.password);
    EXPECT_EQ(answer->second, c.encrypt);
    EXPECT_EQ(box_enabled, c.box_enabled);
    ASSERT_EQ(fields.size(), 2u);
    for (auto& e : fields) {
      ASSERT_TRUE(e);
      EXPECT_TRUE(e->text().isEmpty());
    }
  }
}

// ---------------------------------------------------------------------------
// Tasks

TEST(QtWizardTasks, WhileATaskRunsClosingAndEscapeAreIgnoredAndItsResultComesBack) {
  Scratch s;
  InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
  // Both threads use this flag: the timer sets it on the GUI thread and the task polls it on its
  // own. The task cannot end normally before the timer has fired five times, which proves that the
  // GUI's event loop kept running meanwhile.
  std::atomic<bool> release{false};
  std::atomic<int> attempts{0};
  // The user tries to leave while the task runs; then the task ends.
  QTimer poke;
  poke.setInterval(10);
  QObject::connect(&poke, &QTimer::timeout, [&] {
    // Ticks outside the task do nothing, so the wizard is not closed before the task starts or
    // after it ends.
    if (!wizard.task_running()) return;
    QTest::keyClick(&wizard, Qt::Key_Escape);
    wizard.close();
    wizard.reject();
    if (++attempts >= 5) release = true;
  });
  poke.start();
  int answer = 0;
  std::thread::id task_thread;
  wizard.run_task_without_blocking_gui([&] {
    task_thread = std::this_thread::get_id();
    // The limit ends the task after ten seconds even if the GUI thread is blocked and release is
    // not set. The test then fails on the number of attempts instead of hanging.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!release && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    answer = 42;
  });
  poke.stop();
  EXPECT_EQ(answer, 42);
  EXPECT_GE(attempts.load(), 5);
  // Shows that the work really ran on a thread of its own and not in the caller's event loop.
  EXPECT_NE(task_thread, std::this_thread::get_id());
  EXPECT_TRUE(wizard.isVisible());
  EXPECT_FALSE(wizard.task_running());
  // Nothing of it was kept for later: the next page waits for its answer.
  bool shown = false;
  WizardDriver driver(wizard, {[&](InstallWizard& w) {
                        shown = true;
                        click_next(w);
                      }});
  EXPECT_NO_THROW(wizard.confirm("Ready?", "Title"));
  EXPECT_TRUE(shown);
}

TEST(QtWizardTasks, TheTasksErrorIsRaisedOnTheGuiThreadAndOnlyThere) {
  Scratch s;
  InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
  try {
    // The error is thrown on the task's thread and must arrive here with its own type, so that
    // callers can catch InvalidPassword as if they had called the function directly.
    wizard.run_task_without_blocking_gui([] { throw InvalidPassword(); });
    ADD_FAILURE() << "no error";
  } catch (const InvalidPassword& e) {
    EXPECT_STREQ(e.what(), "Incorrect password");
  }
  std::string refused;
  std::thread([&] {
    // Caught inside the thread because an exception that leaves a thread's function ends the
    // program. The join comes before refused is read, so the two threads do not touch the string
    // at the same time.
    try {
      wizard.run_task_without_blocking_gui([] {});
    } catch (const std::logic_error& e) {
      refused = e.what();
    }
  }).join();
  EXPECT_EQ(refused, "must be called from GUI thread");
  // The waiting page's message, and on_finished after the task.
  std::vector<std::string> order;
  wizard.waiting_dialog([&] { order.push_back("task"); }, "Upgrading wallet format...",
                        [&] { order.push_back("finished"); });
  EXPECT_EQ(order, (std::vector<std::string>{"task", "finished"}));
}

// ---------------------------------------------------------------------------
// The wallet file page

json minimal_wallet_doc() {
  // An imported wallet with no addresses holds no keys, so the tests that only open, encrypt or
  // damage a file need neither a seed nor a device.
  return json{{"seed_version", 34}, {"wallet_type", "imported"}, {"addresses", json::object()}};
}

void write_encrypted(const std::string& path, const std::string& password, const std::string& text) {
  WalletStorage storage(path);
  // The password is set before the text is written, so the file on disk is encrypted from its
  // first write.
  storage.set_password(password, StorageEncryptionVersion::USER_PASSWORD);
  storage.write(text);
}

TEST(QtWizardSelectStorage, EachKindOfFileGetsItsMessageAndNextState) {
  Scratch s;
  fs::create_directories(s.dir / "a_directory");
  s.write("not_json", "this is not a wallet");
  // The first 20 characters end in the middle of the object, so the text reads well but is no
  // complete JSON.
  s.write("truncated", minimal_wallet_doc().dump().substr(0, 20));
  // The bytes ff and fe do not occur in UTF-8, so this file fails while being decoded as text,
  // before any question of JSON arises. That is why its message differs from the one for not_json.
  s.write("bad_utf8", std::string("{\"a\": \"\xff\xfe\"}"));
  s.write("plain", minimal_wallet_doc().dump());
  write_encrypted(s.path("encrypted"), "secret", minimal_wallet_doc().dump());
  {
    WalletStorage device(s.path("device_encrypted"));
    // Written like the file above except for the password and the version. The page has no way to
    // know the password, so it is XPUB_PASSWORD that makes it ask for a device instead of showing
    // the password row.
    device.set_password("from the device", StorageEncryptionVersion::XPUB_PASSWORD);
    device.write(minimal_wallet_doc().dump());
  }
  s.write("unreadable", minimal_wallet_doc().dump());
  fs::permissions(s.dir / "unreadable", fs::perms::none);
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    QString message_start;
    bool next_enabled;
    bool password_row;
  };
  std::vector<Case> cases = {
      {"a_directory", "Cannot read file\nCannot read file: Is a directory", false, false},
      {"bad_utf8", "Cannot read file\n'utf-8' codec can't decode", false, false},
      {"not_json", "Press 'Next' to open this wallet.", true, false},
      {"truncated", "Press 'Next' to open this wallet.", true, false},
      {"plain", "Press 'Next' to open this wallet.", true, false},
      {"encrypted", "This file is encrypted with a password.\nEnter your password or choose another file.", true,
       true},
      {"device_encrypted", "This file is encrypted using a hardware device.\nPress 'Next' to choose device to decrypt.",
       true, false},
      {"missing", "This file does not exist.\nPress 'Next' to create this wallet, or choose another file.", true,
       false},
  };
  // Root reads every file: the unreadable case needs an ordinary user.
  if (!root) cases.push_back({"unreadable", "Cannot read file\nCannot read file: ", false, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
    QString message;
    bool password_row = false;
    bool create_new = false;
    WizardDriver driver(wizard, {[&](InstallWizard& w) {
                          message = message_of(w);
                          password_row = field(w, "Password")->isVisibleTo(w.page());
                          for (QPushButton* b : w.page()->findChildren<QPushButton*>())
                            if (b->text() == "Create New Wallet") create_new = b->isVisibleTo(w.page());
                          // The step only looks and then closes the window, so select_storage must
                          // end with UserCancelled for every kind of file, including those it
                          // could have opened.
                          w.close();
                        }});
    EXPECT_THROW(wizard.select_storage(s.path(c.name), {}), UserCancelled);
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].title, "<b>Vantorel-LTC wallet</b>");
    EXPECT_EQ(driver.seen[0].back_text, "Cancel");
    EXPECT_TRUE(message.startsWith(c.message_start)) << message.toStdString();
    EXPECT_EQ(driver.seen[0].next_enabled, c.next_enabled);
    EXPECT_EQ(password_row, c.password_row);
    // The button is expected wherever the file can be opened, whether encrypted or not. It is not
    // offered for files that cannot be read, nor for a missing file, where Next itself creates the
    // wallet.
    EXPECT_EQ(create_new, c.next_enabled && c.name != "missing");
  }
}

TEST(QtWizardSelectStorage, FilesThatOpenButDoNotParseAreRefusedByTheDatabase) {
  Scratch s;
  s.write("not_json", "this is not a wallet");
  s.write("truncated", minimal_wallet_doc().dump().substr(0, 20));
  for (const std::string name : {"not_json", "truncated"}) {
    SCOPED_TRACE(name);
    InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
    WizardDriver driver(wizard, {click_next});
    // The page lets both files through without parsing them and returns a storage. The error comes
    // only when a WalletDB is built from the text, so a caller has to expect WalletFileException
    // at that point.
    auto [path, storage] = wizard.select_storage(s.path(name), {});
    ASSERT_TRUE(storage);
    EXPECT_EQ(path, s.path(name));
    EXPECT_THROW(WalletDB(storage->read(), true), WalletFileException);
  }
}

TEST(QtWizardSelectStorage, WrongPasswordsKeepThePageUntilTheRightOne) {
  Scratch s;
  write_encrypted(s.path("enc"), "right one", minimal_wallet_doc().dump());
  InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
  std::vector<WizardDriver::Step> steps;
  auto type_and_enter = [](const QString& password) {
    return [password](InstallWizard& w) {
      QLineEdit* pw = field(w, "Password");
      EXPECT_TRUE(pw->isVisibleTo(w.page()));
      // Typing starts there.
      EXPECT_EQ(w.focusWidget(), pw);
      // Replaces whatever is left in the field, so a wrong password from the round before cannot
      // become part of the next one.
      pw->selectAll();
      QTest::keyClicks(pw, password);
      QTest::keyClick(pw, Qt::Key_Return);
    };
  };
  // Each wrong password leads to one message box and a new page loop, and so uses one step: ten
  // wrong ones and the right one make eleven steps and ten boxes.
  for (int i = 0; i < 10; ++i) steps.push_back(type_and_enter("wrong " + QString::number(i)));
  steps.push_back(type_and_enter("right one"));
  WizardDriver driver(wizard, steps);
  auto [path, storage] = wizard.select_storage(s.path("enc"), {});
  ASSERT_TRUE(storage);
  EXPECT_EQ(driver.steps_run(), 11u);
  ASSERT_EQ(driver.boxes.size(), 10u);
  for (std::size_t i = 0; i < driver.boxes.size(); ++i) {
    EXPECT_EQ(driver.boxes[i], "Incorrect password");
    EXPECT_EQ(driver.box_titles[i], "Error");
  }
  EXPECT_TRUE(storage->is_past_initial_decryption());
  EXPECT_EQ(json_decode(storage->read()), minimal_wallet_doc());
}

TEST(QtWizardSelectStorage, ADamagedEncryptedFileShowsItsErrorAndCancels) {
  Scratch s;
  write_encrypted(s.path("enc"), "pw", minimal_wallet_doc().dump());
  std::string text;
  {
    std::ifstream in(s.dir / "enc", std::ios::binary);
    // The second iterator, built from empty braces, marks the end of the stream, so the whole file
    // is read. The stream is closed at the end of this block, before the file is written again at
    // half its length.
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  s.write("enc", text.substr(0, text.size() / 2));
  InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
  WizardDriver driver(wizard, {[](InstallWizard& w) {
                        // This is the right password, so the error shown must be about the file
                        // and not "Incorrect password". The page does not come back for another
                        // try here; it cancels.
                        QTest::keyClicks(field(w, "Password"), "pw");
                        click_next(w);
                      }});
  EXPECT_THROW(wizard.select_storage(s.path("enc"), {}), UserCancelled);
  ASSERT_EQ(driver.boxes.size(), 1u);
  EXPECT_EQ(driver.box_titles[0], "Error");
  EXPECT_FALSE(driver.boxes[0].isEmpty());
  EXPECT_NE(driver.boxes[0], "Incorrect password");
}

TEST(QtWizardSelectStorage, AFileOpenInTheDaemonEndsThePageWithThatWallet) {
  Scratch s;
  s.write("open", minimal_wallet_doc().dump());
  auto state = std::make_shared<FakeWalletState>();
  state->key = s.path("open");
  InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
  QString message;
  WizardDriver driver(wizard, {[&](InstallWizard& w) {
                        message = message_of(w);
                        click_next(w);
                      }});
  // Stands for the daemon's list of open wallets: it knows the one path and returns null for
  // others. The page asks it with the path in its field.
  auto from_daemon = [&](const std::string& path) -> std::shared_ptr<interfaces::Wallet> {
    if (path == state->key) return std::make_shared<FakeWallet>(state);
    return nullptr;
  };
  try {
    // A plain try block is used because the exception carries the open wallet, which is checked
    // below. The caller is meant to take the wallet from there, since no path or storage is
    // returned.
    wizard.select_storage(s.path("open"), from_daemon);
    ADD_FAILURE() << "no WalletAlreadyOpenInMemory";
  } catch (const WalletAlreadyOpenInMemory& e) {
    ASSERT_TRUE(e.wallet);
    EXPECT_EQ(e.wallet->storage_path(), state->key);
  }
  EXPECT_EQ(message, "This file is already open in memory.\nPress 'Next' to create/focus window.");
}

TEST(QtWizardSelectStorage, CreateNewWalletProposesTheFirstFreeName) {
  Scratch s;
  // Names 1 and 3 are taken. The proposal must be the gap, wallet_2, and not the number after the
  // highest, wallet_4.
  s.write("wallet_1", minimal_wallet_doc().dump());
  s.write("wallet_3", minimal_wallet_doc().dump());
  InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
  QString name;
  QString message;
  WizardDriver driver(wizard, {[&](InstallWizard& w) {
                        for (QPushButton* b : w.page()->findChildren<QPushButton*>())
                          if (b->text() == "Create New Wallet") QTest::mouseClick(b, Qt::LeftButton);
                        // The click changes the name and the message within the same page loop, so
                        // the step can read both at once and then go on with Next.
                        name = field(w, "Wallet")->text();
                        message = message_of(w);
                        click_next(w);
                      }});
  auto [path, storage] = wizard.select_storage(s.path("wallet_1"), {});
  EXPECT_EQ(name, "wallet_2");
  EXPECT_TRUE(message.startsWith("This file does not exist.")) << message.toStdString();
  EXPECT_EQ(path, s.path("wallet_2"));
  // No storage comes back for a file that does not exist yet. The caller gets the path and has to
  // create the wallet there.
  EXPECT_EQ(storage, nullptr);
}

// ---------------------------------------------------------------------------
// Files that need work

class PendingActionPlugin : public BasePlugin {
 public:
  explicit PendingActionPlugin(SimpleConfig* config) : BasePlugin(nullptr, config, "test_pending") {
    // The hook answers for one wallet type that exists only in these tests and gives nothing for
    // others, so the plugin leaves ordinary wallets alone.
    add_hook<hooks::get_action>([](WalletDB& db) -> std::optional<std::string> {
      if (db.get("wallet_type").to_json() == "test_pending_kind") return "accept_terms";
      return std::nullopt;
    });
  }
};

TEST(QtWizardUpgrades, APendingActionAndAnUpgradeTogetherAreRefused) {
  Scratch s;
  s.config->set_key("use_test_pending", true, false);
  PendingActionPlugin plugin(s.config.get());
  // An older format with a pending step.
  json doc = {{"seed_version", 18}, {"wallet_type", "test_pending_kind"}};
  s.write("pending", doc.dump());
  auto storage = std::make_shared<WalletStorage>(s.path("pending"));
  // With manual upgrades the old format is left as it is and only reported. The two checks after
  // this make sure that the file really has both an upgrade and an action pending; without them
  // the refusal could come from something else.
  auto db = std::make_shared<WalletDB>(storage->read(), /*manual_upgrades=*/true);
  ASSERT_TRUE(db->requires_upgrade());
  ASSERT_EQ(db->get_action(), "accept_terms");
  InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
  try {
    wizard.run_upgrades(storage, db);
    ADD_FAILURE() << "not refused";
  } catch (const WalletFileException& e) {
    EXPECT_STREQ(e.what(), "Incomplete wallet files cannot be upgraded.");
  }
}

TEST(QtWizardUpgrades, APendingActionDeclinedOffersToDeleteTheFile) {
  Scratch s;
  s.config->set_key("use_test_pending", true, false);
  PendingActionPlugin plugin(s.config.get());
  json doc = {{"seed_version", 34}, {"wallet_type", "test_pending_kind"}};
  for (bool delete_it : {false, true}) {
    SCOPED_TRACE(delete_it);
    // Written again for each round, so both start from the same file whatever the round before did
    // to it.
    s.write("pending", doc.dump());
    auto storage = std::make_shared<WalletStorage>(s.path("pending"));
    auto db = std::make_shared<WalletDB>(storage->read(), /*manual_upgrades=*/true);
    InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
    // No steps are given: the questions are message boxes, and the driver closes a page if one
    // should open.
    WizardDriver driver(wizard, {});
    // The first answer declines to complete the wallet, the second decides about deleting it. The
    // notice after a deletion finds the queue empty and is closed with Ok.
    driver.answers = {QMessageBox::No, delete_it ? QMessageBox::Yes : QMessageBox::No};
    wizard.run_upgrades(storage, db);
    ASSERT_GE(driver.boxes.size(), 2u);
    EXPECT_EQ(driver.boxes[0], "The file '" + QString::fromStdString(storage->path()) +
                                   "' contains an incompletely created wallet.\nDo you want to complete its creation now?");
    EXPECT_EQ(driver.boxes[1], "Do you want to delete '" + QString::fromStdString(storage->path()) + "'?");
    EXPECT_EQ(fs::exists(storage->path()), !delete_it);
    if (delete_it) {
      ASSERT_EQ(driver.boxes.size(), 3u);
      EXPECT_EQ(driver.boxes[2], "The file was removed");
    }
  }
}

// ---------------------------------------------------------------------------
// The first-run question

TEST(QtWizardNetwork, AutoConnectIsSavedAndBackOrCloseCancel) {
  struct Case {
    const char* name;
    WizardDriver::Step step;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"Auto connect", choose("Auto connect"), true},
      {"Cancel", click_back, false},
      {"closed", [](InstallWizard& w) { w.close(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    FakeNode node(*s.config);
    // Starts as false so that true afterwards can only come from the page's answer, and false
    // after a cancel shows that nothing was changed.
    node.parameters.auto_connect = false;
    InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
    WizardDriver driver(wizard, {c.step});
    bool answered = false;
    try {
      // Leaving is told apart by the exception: Back gives GoBack although the button reads
      // "Cancel", and closing the window gives UserCancelled. Each handler checks that it was
      // reached by the case meant for it.
      wizard.init_network(node);
      answered = true;
    } catch (const GoBack&) {
      EXPECT_STREQ(c.name, "Cancel");
    } catch (const UserCancelled&) {
      EXPECT_STREQ(c.name, "closed");
    }
    EXPECT_EQ(answered, c.answered);
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].title, "<b>How do you want to connect to a server? </b>");
    EXPECT_EQ(driver.seen[0].back_text, "Cancel");
    // Saved in the file at once.
    SimpleConfig reread(json{{"vantorel_path", s.dir.string()}});
    EXPECT_EQ(reread.get("auto_connect"), c.answered ? json(true) : json(nullptr));
    EXPECT_EQ(node.parameters.auto_connect, c.answered);
  }
}

// ---------------------------------------------------------------------------
// The scripted front end as the oracle

// The file's wallet: its kind and first receiving addresses.
std::pair<std::string, std::vector<std::string>> wallet_of_file(SimpleConfig& config, const std::string& path,
                                                                 const std::string& password) {
  auto storage = std::make_shared<WalletStorage>(path);
  EXPECT_TRUE(storage->is_encrypted_with_user_pw());
  // Decrypting has to come before read, which supplies the text for the database. The check above
  // also makes sure that the page or the script really encrypted the file.
  storage->decrypt(password);
  auto db = std::make_shared<WalletDB>(storage->read(), false);
  auto wallet = Wallet(db, storage, config);
  auto addresses = wallet->get_receiving_addresses();
  // Cuts the list to five but does not lengthen it: with three addresses min gives 3, and resize
  // adds no empty strings.
  addresses.resize(std::min<std::size_t>(addresses.size(), 5));
  return {wallet->wallet_type(), addresses};
}

QPlainTextEdit* seed_box(InstallWizard& w) { return w.page()->findChild<QPlainTextEdit*>(); }

// Types the password twice; the file encryption box stays checked.
WizardDriver::Step password_page(const QString& password) {
  return [password](InstallWizard& w) {
    std::vector<QLineEdit*> fields;
    for (QLineEdit* e : w.page()->findChildren<QLineEdit*>())
      if (e->isVisibleTo(w.page()) && e->echoMode() == QLineEdit::Password) fields.push_back(e);
    // The count is checked first, so a page with another number of visible password fields fails
    // here and not later through a wrong password.
    ASSERT_EQ(fields.size(), 2u);
    for (QLineEdit* e : fields) QTest::keyClicks(e, password);
    auto* encrypt = w.page()->findChild<QCheckBox*>();
    ASSERT_NE(encrypt, nullptr);
    EXPECT_TRUE(encrypt->isChecked());
    click_next(w);
  };
}

TEST(QtWizardOracle, AStandardWalletThroughThePagesIsTheScriptedFrontEndsWallet) {
  Scratch s;
  // A new seed for each run, so there are no fixed addresses to compare with. The scripted wizard
  // restores the same seed and supplies the expected ones.
  const std::string seed = Mnemonic("en").make_seed("segwit");
  struct Case {
    const char* name;
    std::vector<WizardDriver::Step> steps;
  };
  std::string shown_seed;
  const std::vector<Case> cases = {
      {"restore from a seed",
       {choose("Standard wallet"), choose("I already have a seed"),
        [&](InstallWizard& w) {
          QTest::keyClicks(seed_box(w), QString::fromStdString(seed));
          click_next(w);
        },
        password_page("pass word")}},
      {"a new seed, shown and retyped",
       {choose("Standard wallet"), choose("Create a new seed"), choose("Segwit"),
        [&](InstallWizard& w) {
          // Kept for later: the next step types it back, and after the run the scripted wizard
          // restores from it.
          shown_seed = seed_box(w)->toPlainText().toStdString();
          click_next(w);
        },
        [&](InstallWizard& w) {
          // Next waits for the exact seed.
          EXPECT_FALSE(w.next_button()->isEnabled());
          QTest::keyClicks(seed_box(w), QString::fromStdString(shown_seed));
          EXPECT_TRUE(w.next_button()->isEnabled());
          click_next(w);
        },
        password_page("pass word")}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
    WizardDriver driver(wizard, c.steps);
    wizard.run("new");
    // Also fails if an extra page appeared, since the driver counts pages beyond the list before
    // closing them.
    EXPECT_EQ(driver.steps_run(), c.steps.size());
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(driver.boxes.empty()) << driver.boxes.front().toStdString();
    const std::string qt_path = s.path("qt_" + std::to_string(i));
    wizard.create_storage(qt_path);
    // The same answers through the scripted front end.
    const std::string answer_seed = i == 0 ? seed : shown_seed;
    ASSERT_FALSE(answer_seed.empty());
    // Both cases are compared with a restore. A wallet made from a new seed and one restored from
    // the same seed must have the same kind and addresses, so the script needs no separate path
    // for creating a seed.
    test_support::ScriptedWizard oracle(
        *s.config, {test_support::pick("standard"), test_support::pick("restore_from_seed"),
                    test_support::restore(answer_seed, false, false), test_support::password("pass word", true)});
    oracle.run("new");
    ASSERT_TRUE(oracle.terminated);
    const std::string oracle_path = s.path("oracle_" + std::to_string(i));
    oracle.create_storage(oracle_path);
    const auto qt_wallet = wallet_of_file(*s.config, qt_path, "pass word");
    const auto oracle_wallet = wallet_of_file(*s.config, oracle_path, "pass word");
    EXPECT_EQ(qt_wallet.first, "standard");
    EXPECT_EQ(qt_wallet, oracle_wallet);
    // Two empty lists would also be equal, so the comparison above proves something only together
    // with this check.
    EXPECT_FALSE(qt_wallet.second.empty());
  }
}

// ---------------------------------------------------------------------------
// A hardware device: the simulated one behind the hardware plugin base

class QtWizardHardware : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulated devices and their handler are shared by the whole process. They are cleared
    // before each test as well as after it, so a test does not depend on what another one left
    // behind.
    clear_sim_devices();
    set_sim_device_library_version("1.0.0");
    sim_device_handler()->reset();
    register_sim_device_plugin_package();
  }
  void TearDown() override {
    clear_sim_devices();
    sim_device_handler()->reset();
    unregister_sim_device_plugin_package();
    // The keystore type is registered apart from the plugin package and so has to be removed by
    // itself.
    unregister_keystore(SIM_DEVICE_PLUGIN_NAME);
  }
};

// The kind and first receiving addresses of a wallet whose file is open.
std::pair<std::string, std::vector<std::string>> wallet_of_storage(SimpleConfig& config,
                                                                   std::shared_ptr<WalletStorage> storage) {
  // Expects a storage that is already decrypted, because only the device can open these files and
  // there is no password to pass in. Otherwise it does the same as wallet_of_file, so the two
  // sides of the comparison are built alike.
  auto db = std::make_shared<WalletDB>(storage->read(), false);
  auto wallet = Wallet(db, storage, config);
  auto addresses = wallet->get_receiving_addresses();
  addresses.resize(std::min<std::size_t>(addresses.size(), 5));
  return {wallet->wallet_type(), addresses};
}

TEST_F(QtWizardHardware, ADeviceMakesAWalletWhoseFileItEncryptsAndTheFilePageOpensItWithTheDevice) {
  Scratch s;
  SimDevice& dev = add_sim_device(Bytes(32, 5), "my device", "soft-5");
  // choose compares the whole text of the button, so this must match the label, the state and the
  // transport exactly as the device page prints them.
  const QString device_label = "my device [Simulated device, initialized, simulated]";
  const std::string qt_path = s.path("hw_qt");
  {
    // The plugins live only in this block, so the pairing with the device ends with it and the
    // file has to be opened later without it. They are declared before the wizard, which points to
    // them and is therefore destroyed first.
    Plugins plugins(*s.config, "qt");
    InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), &plugins);
    WizardDriver driver(wizard, {choose("Standard wallet"), choose("Use a hardware device"), choose(device_label),
                                 // Native segwit is the default on the derivation page.
                                 [](InstallWizard& w) {
                                   QLineEdit* line = field(w, "Derivation path");
                                   ASSERT_NE(line, nullptr);
                                   EXPECT_EQ(line->text().toStdString(), bip44_derivation(0, 84));
                                   click_next(w);
                                 },
                                 [](InstallWizard& w) {
                                   auto* encrypt = w.page()->findChild<QCheckBox*>();
                                   ASSERT_NE(encrypt, nullptr);
                                   EXPECT_TRUE(encrypt->isChecked());
                                   click_next(w);
                                 }});
    wizard.run("new");
    EXPECT_EQ(driver.steps_run(), 5u);
    EXPECT_TRUE(driver.boxes.empty()) << driver.boxes.front().toStdString();
    wizard.create_storage(qt_path);
  }
  ASSERT_TRUE(WalletStorage(qt_path).is_encrypted_with_hw_device());

  // The same answers through the scripted front end, its file opened with
  // the device by the wizard's own step.
  const std::string oracle_path = s.path("hw_oracle");
  std::pair<std::string, std::vector<std::string>> oracle_wallet;
  {
    Plugins plugins(*s.config, "qt");
    // The scripted wizard picks a device by plugin name and serial number, joined by a colon,
    // where the Qt page is answered by the visible label. Both must mean the same device.
    const std::string key = std::string(SIM_DEVICE_PLUGIN_NAME) + ":" + dev.serial();
    test_support::ScriptedWizard oracle(
        *s.config, plugins,
        {test_support::pick("standard"), test_support::pick("choose_hw_device"), test_support::pick(key),
         test_support::derivation(bip44_derivation(0, 84), "p2wpkh"), test_support::encrypt_file(true)});
    oracle.run("new");
    ASSERT_TRUE(oracle.terminated);
    oracle.create_storage(oracle_path);
  }
  {
    // A new start of the program: nothing is paired.
    Plugins plugins(*s.config, "qt");
    const std::string key = std::string(SIM_DEVICE_PLUGIN_NAME) + ":" + dev.serial();
    test_support::ScriptedWizard opener(*s.config, plugins, {test_support::pick(key)});
    auto storage = std::make_shared<WalletStorage>(oracle_path);
    // The storage is decrypted in place by this call, using the device alone. The oracle's file is
    // opened by the shared step, so the Qt page's way of opening its own file can be measured
    // against it.
    opener.choose_hw_device(HWD_SETUP_DECRYPT_WALLET, storage);
    ASSERT_TRUE(storage->is_past_initial_decryption());
    oracle_wallet = wallet_of_storage(*s.config, storage);
  }

  // The program starts again (nothing paired): the file page names the
  // device encryption, Next asks for the device, which decrypts the file.
  Plugins plugins(*s.config, "qt");
  InstallWizard wizard(*s.config, qobject_cast<QApplication*>(QCoreApplication::instance()), &plugins);
  WizardDriver driver(wizard, {[](InstallWizard& w) {
                                 EXPECT_EQ(message_of(w).toStdString(),
                                           "This file is encrypted using a hardware device.\n"
                                           "Press 'Next' to choose device to decrypt.");
                                 EXPECT_TRUE(w.next_button()->isEnabled());
                                 click_next(w);
                               },
                               choose(device_label)});
  // Two page loops run within this one call, the file page and then the choice of device, which is
  // why two steps are given. The storage it returns is already decrypted.
  auto [path, storage] = wizard.select_storage(qt_path, {});
  EXPECT_EQ(driver.steps_run(), 2u);
  EXPECT_TRUE(driver.boxes.empty()) << driver.boxes.front().toStdString();
  EXPECT_EQ(path, qt_path);
  ASSERT_TRUE(storage);
  ASSERT_TRUE(storage->is_past_initial_decryption());
  const auto qt_wallet = wallet_of_storage(*s.config, storage);
  EXPECT_EQ(qt_wallet.first, "standard");
  // Exactly five, because the helper cuts the list there: the wallet has at least that many
  // receiving addresses.
  EXPECT_EQ(qt_wallet.second.size(), 5u);
  EXPECT_EQ(qt_wallet, oracle_wallet);
}

// ---------------------------------------------------------------------------
// The application runs the wizard

TEST(QtWizardGui, AWalletTheDaemonCannotLoadOpensTheWizardAndCancellingGivesNoWindow) {
  GuiFixture f;
  InstallWizard* seen = nullptr;
  QTimer closer;
  closer.setInterval(5);
  // WizardDriver needs a wizard to refer to, but here the application makes its own inside
  // start_new_window. So a timer looks for it among the top-level widgets and closes it as soon as
  // its page loop runs.
  QObject::connect(&closer, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* wizard = qobject_cast<InstallWizard*>(w);
      if (wizard && wizard->isVisible() && wizard->in_page_loop()) {
        seen = wizard;
        EXPECT_TRUE(message_of(*wizard).startsWith("This file does not exist."));
        wizard->close();
      }
    }
  });
  closer.start();
  // Blocks until the timer has closed the wizard. Cancelling is no error: the call returns null
  // and shows no message box.
  EXPECT_EQ(f.gui->start_new_window((f.dir / "new_one").string(), std::nullopt), nullptr);
  // Only compared with null. The wizard belonged to the call above and may be gone by now, so the
  // pointer must not be followed.
  EXPECT_NE(seen, nullptr);
  EXPECT_TRUE(f.boxes.empty());
  EXPECT_TRUE(f.gui->windows().empty());
  EXPECT_EQ(f.gui->wizards_in_progress(), 0);
}

}  // namespace
}  // namespace vantorel::qt::test
