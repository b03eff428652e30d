// The application object: the quit rule, the tray, the file-open filter,
// the display check, quitting on signals and the clean-up at quit.
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <QClipboard>
#include <QFileOpenEvent>
#include <QGuiApplication>
#include <QUrl>
#include <gtest/gtest.h>

#include "core/bitcoin.h"
#include "core/i18n.h"
#include "gui/qt/amountedit.h"
#include "gui/qt/paytoedit.h"
#include "gui/qt/send_tab.h"
#include "tests/qt/qt_test_util.h"

namespace vantorel::qt::test {
namespace {

// Each row after the first switches on exactly one of the four conditions, so a row that fails
// points at a single cause. The last check compares the count with exactly 0 or 1, so quitting
// twice fails as well.
TEST(QtGuiQuitRule, LastWindowClosedQuitsOnlyWithoutDaemonPersistWizardOrWindow) {
  struct Case {
    const char* name;
    bool daemon;
    bool persist_daemon;
    bool wizard_open;
    bool window_open;
    bool quits;
  };
  const Case cases[] = {
      {"nothing keeps it", false, false, false, false, true},
      {"daemon mode", true, false, false, false, false},
      {"persist_daemon", false, true, false, false, false},
      {"a wizard is open", false, false, true, false, false},
      {"a window is open", false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps the quit count, the settings and an open window of one row
    // out of the next.
    GuiFixture f;
    f.config->set_key("daemon", c.daemon, false);
    f.config->set_key("persist_daemon", c.persist_daemon, false);
    if (c.window_open) {
      ASSERT_NE(f.open("w1"), nullptr);
    }
    // The rule has to be asked from inside start_new_window: the wizard count is back at 0 once
    // that call returns, so asking afterwards would only repeat the first row.
    if (c.wizard_open) {
      // The last window closes while a wallet is being opened.
      f.node->on_load = [&] { f.gui->on_last_window_closed(); };
      WizardCloser closer;  // the wizard the missing file opens is cancelled
      f.gui->start_new_window((f.dir / "missing").string(), std::nullopt);
      EXPECT_EQ(f.gui->wizards_in_progress(), 0);
    } else {
      f.gui->on_last_window_closed();
    }
    EXPECT_EQ(f.quits, c.quits ? 1 : 0);
  }
}

// The mixed state is the one that matters. With a hidden and b visible, a double click must not
// flip each window on its own, which would show a and hide b. It hides both, and only the next
// one, with nothing left visible, shows both.
TEST(QtGuiTray, DoubleClickHidesAllUnlessAllAreHidden) {
  GuiFixture f;
  VantorelWindow* a = f.open("a");
  VantorelWindow* b = f.open("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->isVisible() && b->isVisible());
  a->hide();
  f.gui->on_tray_activated(QSystemTrayIcon::Trigger);  // a single click does nothing
  EXPECT_TRUE(b->isVisible());
  f.gui->on_tray_activated(QSystemTrayIcon::DoubleClick);  // one of two hidden: hide both
  EXPECT_TRUE(a->is_hidden());
  EXPECT_TRUE(b->is_hidden());
  f.gui->on_tray_activated(QSystemTrayIcon::DoubleClick);  // both hidden: show both
  EXPECT_TRUE(a->isVisible());
  EXPECT_TRUE(b->isVisible());
}

TEST(QtGuiWindows, SecondRequestRaisesTheOpenWindowAndClosingStopsTheWallet) {
  GuiFixture f;
  VantorelWindow* w = f.open("w1");
  ASSERT_NE(w, nullptr);
  // The URI reaches the open window's Send tab.
  const std::string address = hash160_to_p2pkh(Bytes(20, 1));
  // The key of the wallet that is already open must give back the same pointer, and the window
  // count of 1 shows that no second window was built beside it. The URI travels along with this
  // second request.
  EXPECT_EQ(f.gui->start_new_window(f.states[0]->key, "litecoin:" + address + "?message=hi"), w);
  EXPECT_EQ(f.gui->windows().size(), 1u);
  ASSERT_TRUE(w->payto_URI.has_value());
  EXPECT_EQ(w->payto_URI->value("address", ""), address);
  EXPECT_EQ(w->send_tab()->payto_e->toPlainText().toStdString(), address);
  EXPECT_EQ(w->send_tab()->message_e->text(), "hi");
  w->close();
  EXPECT_TRUE(f.gui->windows().empty());
  // Comparing the whole list shows that the wallet was stopped exactly once, and under the key it
  // was opened with.
  EXPECT_EQ(f.node->stopped, std::vector<std::string>{f.states[0]->key});
  EXPECT_EQ(f.config->get_string("gui_last_wallet"), f.states[0]->key);
  EXPECT_EQ(f.states[0]->hook_close, 1);
  EXPECT_EQ(f.node->registrations(), 0u);
}

// Two ways to get a null window are told apart here: a load error is reported in one box, while a
// wallet that is merely missing goes to the wizard. The box count is carried across both halves,
// so it must still be 1 at the end.
TEST(QtGuiWindows, LoadFailuresShowTheBoxAndGiveNoWindow) {
  GuiFixture f;
  f.node->load_error = "file is corrupt";
  EXPECT_EQ(f.gui->start_new_window((f.dir / "x").string(), std::nullopt), nullptr);
  ASSERT_EQ(f.boxes.size(), 1u);
  EXPECT_TRUE(f.boxes[0].startsWith("Cannot load wallet (1):\n")) << f.boxes[0].toStdString();
  EXPECT_TRUE(f.boxes[0].contains("file is corrupt"));
  // A wallet that needs the install wizard (load_wallet gives none): the
  // wizard opens; cancelled, it gives no window and no further box.
  f.node->load_error.reset();
  WizardCloser closer;
  EXPECT_EQ(f.gui->start_new_window((f.dir / "new").string(), std::nullopt), nullptr);
  EXPECT_GE(closer.closed, 1);
  EXPECT_EQ(f.boxes.size(), 1u);
  EXPECT_TRUE(f.gui->windows().empty());
}

TEST(QtGuiWindows, AStartUpWindowThatCannotBeBuiltLeadsOnceToAFreshFile) {
  GuiFixture f;
  // The temporary stream is closed at the end of this statement, so the file is on disk before
  // start_new_window looks for a free name.
  std::ofstream(f.dir / "wallet_1").put('x');  // taken: the next free name is wallet_2
  auto state = f.node->add_wallet((f.dir / "broken").string());
  // Loading succeeds and only the building of the window fails, which is why the broken wallet's
  // path still shows up in load_paths below.
  state->fail_window = true;
  // The fresh file opens the install wizard, which the user cancels.
  WizardCloser closer;
  EXPECT_EQ(f.gui->start_new_window(state->key, std::nullopt, true), nullptr);
  EXPECT_GE(closer.closed, 1);
  // The order shows the fallback: first the requested wallet, then the fresh file. A third entry
  // would mean that the fallback had been tried more than once.
  EXPECT_EQ(f.node->load_paths, (std::vector<std::string>{state->key, (f.dir / "wallet_2").string()}));
  ASSERT_FALSE(f.boxes.empty());
  EXPECT_TRUE(f.boxes[0].startsWith("Cannot create window for wallet:\n")) << f.boxes[0].toStdString();
  EXPECT_TRUE(f.gui->windows().empty());
  // Not starting: no second attempt.
  f.node->load_paths.clear();
  EXPECT_EQ(f.gui->start_new_window(state->key, std::nullopt, false), nullptr);
  EXPECT_EQ(f.node->load_paths.size(), 1u);
}

TEST(QtGuiWindows, NewWindowAfterMainReturnedIsIgnored) {
  GuiFixture f;
  // No wallet (the wizard it opens is cancelled): main() returns at once.
  WizardCloser closer;
  f.gui->main();
  EXPECT_GE(closer.closed, 1);
  // The count is taken after main() has returned, so that loads made by main() itself do not
  // matter to the comparison.
  const int loads = f.node->loads;
  f.node->add_wallet((f.dir / "late").string());
  f.gui->new_window((f.dir / "late").string(), std::nullopt);
  // new_window queues its request, so the event loop has to turn before the result means anything.
  // Without these rounds the checks would pass just because nothing had been delivered yet.
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(f.node->loads, loads);
  EXPECT_TRUE(f.gui->windows().empty());
}

TEST(QtGuiWindows, NewWindowFromAnotherThreadOpensOnTheGuiThread) {
  GuiFixture f;
  auto state = f.node->add_wallet((f.dir / "w").string());
  std::thread loop([&] { f.gui->new_window(state->key, std::nullopt); });
  // The join ensures that the request has been made, and it blocks the GUI thread meanwhile, so no
  // event can be processed before the next check. The window may appear only once process_until
  // runs the loop.
  loop.join();
  EXPECT_TRUE(f.gui->windows().empty());  // queued, not run on the caller's thread
  EXPECT_TRUE(process_until([&] { return !f.gui->windows().empty(); }));
}

// A true result from eventFilter means the event was consumed, and false lets Qt pass it on. False
// is expected for two separate reasons: no window to take the URI, and an event of another type
// although a window is open.
TEST(QtGuiFileOpen, EventGoesToTheFirstWindowOrThrough) {
  std::vector<VantorelWindow*> none;
  OpenFileEventFilter empty_filter(none);
  QFileOpenEvent event(QUrl("litecoin:LTC1?amount=1"));
  EXPECT_FALSE(empty_filter.eventFilter(nullptr, &event));

  GuiFixture f;
  VantorelWindow* w = f.open("w1");
  ASSERT_NE(w, nullptr);
  OpenFileEventFilter filter(f.gui->windows());
  const std::string address = hash160_to_p2pkh(Bytes(20, 1));
  // In encoded form QUrl writes the space as %20, so the message must come back out of the event
  // as a plain space.
  QFileOpenEvent with_space(QUrl(QString::fromStdString("litecoin:" + address + "?message=a b")));
  EXPECT_TRUE(filter.eventFilter(nullptr, &with_space));
  ASSERT_TRUE(w->payto_URI.has_value());
  EXPECT_EQ(w->payto_URI->value("message", ""), "a b");
  EXPECT_EQ(w->send_tab()->message_e->text(), "a b");
  QEvent other(QEvent::User);
  EXPECT_FALSE(filter.eventFilter(nullptr, &other));
}

TEST(QtGuiQuit, AboutToQuitClearsTheClipboard) {
  GuiFixture f;
  // The clipboard belongs to the whole application and not to the fixture, so its text would
  // outlive the windows unless the quit step cleared it.
  QGuiApplication::clipboard()->setText("seed words that must not stay");
  f.gui->on_about_to_quit();
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
  EXPECT_FALSE(f.gui->timer()->isActive());
}

TEST(QtGuiQuit, QuitSignalsQuitThroughTheApplication) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    GuiFixture f;
    // The handlers must be in place before raise, because the default action of all three signals
    // ends the process, and the test run with it.
    f.gui->install_quit_signals();
    ::raise(sig);
    // The quit is awaited by running the event loop rather than expected directly after raise.
    EXPECT_TRUE(process_until([&] { return f.quits > 0; }));
    // Restoring in each round keeps the handlers from outlasting the fixture's application object.
    f.gui->restore_quit_signals();
  }
}

TEST(QtGuiQuit, CertificateMismatchQuitsTheApplication) {
  GuiFixture f;
  VantorelWindow* w = f.open("w1");
  ASSERT_NE(w, nullptr);
  // The driver has to exist before the event is handed over, since a modal box holds up the call
  // until something answers it.
  ModalDriver driver;
  w->on_network_qt(interfaces::Event{"cert_mismatch", "", {}});
  ASSERT_EQ(driver.boxes.size(), 1u);
  EXPECT_TRUE(driver.boxes[0].endsWith("Vantorel will now exit."));
  EXPECT_EQ(f.quits, 1);
  EXPECT_TRUE(f.gui->windows().empty());
}

TEST(QtGuiTray, WithoutASystemTrayHideGuiStillShowsTheWindow) {
  // This guards the premise: with a real tray the rest of the test would say nothing about the
  // fallback.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());  // the offscreen platform has none
  GuiFixture f;
  f.config->set_key("hide_gui", true, false);
  VantorelWindow* w = f.open("w1");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(f.gui->tray_visible());
}

TEST(QtGuiTheme, MissingDarkStyleSheetKeepsTheDefaultTheme) {
  std::vector<std::string> lines;
  // The writer holds a reference to lines, so it is replaced below before lines goes out of scope.
  // It is set before the application object is built because the warning is expected during
  // construction.
  set_console_writer_for_tests([&](std::string_view line) { lines.emplace_back(line); });
  {
    GuiFixture probe;  // a configuration directory to write the setting into
    SimpleConfig config(json{{"vantorel_path", probe.dir.string()}});
    config.set_key("qt_gui_color_theme", "dark", false);
    const std::string dark = resource_path({"data", "gui", "dark.qss"});
    // The style sheet may or may not be present where the test runs, so both outcomes are covered.
    // The combo box selector serves as the mark that the dark sheet was applied.
    const bool shipped = std::filesystem::exists(dark);
    VantorelGui gui(config, std::make_unique<FakeNode>(config));
    if (!shipped) {
      bool warned = false;
      for (const auto& l : lines) warned = warned || l.find("Error setting dark theme: ") != std::string::npos;
      EXPECT_TRUE(warned);
      EXPECT_FALSE(qApp->styleSheet().contains("QComboBox::item:checked"));
    } else {
      EXPECT_TRUE(qApp->styleSheet().contains("QComboBox::item:checked"));
    }
  }
  set_console_writer_for_tests({});
  // The style sheet is set on the shared qApp and would otherwise carry over into later tests.
  qApp->setStyleSheet(QString());
}

// Arabic and Persian lay the application out right to left, with Qt's own
// texts (the standard buttons) from Qt's catalogs; other languages keep
// left to right.
TEST(QtGuiLanguage, RightToLeftForArabicAndPersianWithQtsOwnTexts) {
  struct Case {
    const char* language;
    bool rtl;
  };
  for (const Case& c : {Case{"fa_IR", true}, Case{"ar_SA", true}, Case{"de_DE", false}, Case{"en_UK", false}}) {
    GuiFixture probe;
    SimpleConfig config(json{{"vantorel_path", probe.dir.string()}});
    config.set_key("language", c.language, false);
    {
      VantorelGui gui(config, std::make_unique<FakeNode>(config));
      EXPECT_EQ(qApp->layoutDirection() == Qt::RightToLeft, c.rtl) << c.language;
      EXPECT_EQ(is_right_to_left_language(c.language), c.rtl) << c.language;
      if (std::string(c.language) == "de_DE") {
        // This text is looked up in Qt's own translation context, so the German word appears only
        // if a catalog for Qt's texts was loaded.
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Abbrechen");
      }
    }
    // Direction and language are application-wide. Without the reset, the de_DE round would start
    // with the right-to-left layout left by ar_SA.
    qApp->setLayoutDirection(Qt::LeftToRight);
    set_language("en_UK");
  }
}

TEST(QtGuiDisplay, CheckRefusesPlatformsWithoutADisplay) {
  struct Case {
    const char* platform;
    const char* display;
    const char* wayland;
    bool opens;
  };
  // A set variable is not enough, as the rows with an unreachable display or socket show. In a
  // list such as "wayland;offscreen" one platform that needs no display suffices.
  const Case cases[] = {
      {"offscreen", nullptr, nullptr, true},
      {"minimal", nullptr, nullptr, true},
      {"xcb", nullptr, nullptr, false},
      {"xcb", ":9876", nullptr, false},  // nothing listens there
      {"wayland", nullptr, nullptr, false},
      {"wayland", nullptr, "no-such-wayland-socket", false},
      {"wayland;offscreen", nullptr, nullptr, true},
  };
  // The value is copied because a later setenv may invalidate the pointer from getenv. The
  // optional keeps an unset variable apart from an empty one, so that it can be unset again at the
  // end.
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto old_platform = saved("QT_QPA_PLATFORM"), old_display = saved("DISPLAY"),
             old_wayland = saved("WAYLAND_DISPLAY");
  auto set = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " DISPLAY=" + (c.display ? c.display : "-"));
    set("QT_QPA_PLATFORM", c.platform);
    set("DISPLAY", c.display);
    set("WAYLAND_DISPLAY", c.wayland);
    if (c.opens) {
      EXPECT_NO_THROW(check_display_available());
    } else {
      try {
        check_display_available();
        // Reached only if the check returns without throwing.
        ADD_FAILURE() << "no error";
      } catch (const VantorelError& e) {
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(std::string(e.what()).rfind("Error: cannot open a display", 0), 0u) << e.what();
      }
    }
  }
  // A -platform argument wins over the environment.
  set("QT_QPA_PLATFORM", "xcb");
  set("DISPLAY", nullptr);
  // The environment is that of the third row, which is refused, so passing here shows that the
  // argument decided.
  EXPECT_NO_THROW(check_display_available({"prog", "-platform", "offscreen"}));
  set("QT_QPA_PLATFORM", old_platform ? old_platform->c_str() : nullptr);
  set("DISPLAY", old_display ? old_display->c_str() : nullptr);
  set("WAYLAND_DISPLAY", old_wayland ? old_wayland->c_str() : nullptr);
}

}  // namespace
}  // namespace vantorel::qt::test
