// The wallet window: the bridge from the loop thread, notifications,
// geometry, the status text, the password wrapper, errors in slots and the
// linking of coin and fiat fields.
#include <algorithm>
#include <atomic>
#include <thread>

#include <QLineEdit>
#include <QSignalSpy>
#include <QTabWidget>
#include <gtest/gtest.h>

#include "core/format.h"
#include "core/version.h"
#include "gui/qt/status_bar.h"
#include "tests/qt/qt_test_util.h"

namespace vantorel::qt::test {
namespace {

using interfaces::Event;

// The titles come back in tab order, so a comparison with a whole list checks the order as well as
// the presence of the tabs.
QStringList tab_titles(VantorelWindow& w) {
  QStringList titles;
  for (int i = 0; i < w.tabs()->count(); ++i) titles << w.tabs()->tabText(i);
  return titles;
}

// Both windows hang on one fake node. Events are fired from a second thread with wallet a's key,
// and each probe compares what a and b show afterwards; then events with an empty key are fired,
// which both windows must take.
TEST(QtWindowBridge, EachEventFromTheLoopThreadReachesOnlyItsOwnWallet) {
  GuiFixture f;
  VantorelWindow* a = f.open("a", [](FakeWalletState& s) {
    // Both wallets know the same invoice and request. If b ignored these events merely because the
    // ids were unknown to it, a wrong delivery would go unnoticed; this way the wallet key has to
    // make the difference.
    s.invoices.insert("inv1");
    s.requests_known.insert("req1");
    s.labels["pay1"] = "coffee";
  });
  VantorelWindow* b = f.open("b", [](FakeWalletState& s) {
    s.invoices.insert("inv1");
    s.requests_known.insert("req1");
  });
  // A fatal check, because the lines below dereference both windows.
  ASSERT_TRUE(a && b);
  // Loading sets the update flag: start from a clean state.
  a->timer_actions();
  b->timer_actions();
  ASSERT_FALSE(a->need_update() || b->need_update());
  std::vector<QString> notes_a, notes_b;
  a->set_notifier([&](const QString& m) { notes_a.push_back(m); });
  b->set_notifier([&](const QString& m) { notes_b.push_back(m); });
  // The states are indexed in the order the wallets were opened, so index 0 belongs to a. Its key
  // is what addresses an event to that wallet.
  const std::string key = f.states[0]->key;

  // One event with its arguments and a way to read its effect. The counters behind observe are not
  // reset between probes, so the expected values build on the earlier rows and the order of the
  // table matters.
  struct Probe {
    const char* name;
    std::vector<interfaces::EventValue> args;
    // Observed on (a, b) after delivery.
    std::function<std::pair<int, int>()> observe;
    // Totals so far, not increments: request_status expects 2 notes for a because
    // payment_succeeded has already added one.
    std::pair<int, int> expected;
  };
  // The spies are attached after the first timer_actions, so the refresh caused by loading is not
  // counted.
  QSignalSpy rows_a(a, &VantorelWindow::channels_update_rows_signal), rows_b(b, &VantorelWindow::channels_update_rows_signal);
  QSignalSpy row_a(a, &VantorelWindow::channels_update_single_row_signal),
      row_b(b, &VantorelWindow::channels_update_single_row_signal);
  QSignalSpy mined_a(a, &VantorelWindow::tx_mined_status_signal), mined_b(b, &VantorelWindow::tx_mined_status_signal);
  QSignalSpy inv_a(a, &VantorelWindow::invoice_status_signal), inv_b(b, &VantorelWindow::invoice_status_signal);
  QSignalSpy gossip_a(a, &VantorelWindow::gossip_db_loaded_signal);
  QSignalSpy hist_a(a, &VantorelWindow::fee_histogram_signal);
  QSignalSpy net_updated(f.gui->network_updated_signal_obj(), &QNetworkUpdatedSignalObject::network_updated_signal);
  ModalDriver driver;
  // Reads both flags first and then runs the timer by hand, as the tick is what resets them.
  // Reading after the tick would give 0 for both windows.
  auto flags = [&] {
    std::pair<int, int> r{a->need_update(), b->need_update()};
    a->timer_actions();  // clears the flags again
    b->timer_actions();
    return r;
  };
  const std::vector<Probe> probes = {
      // First: the refreshes of later ticks emit the same signal.
      {"channels_updated", {}, [&] { return std::pair<int, int>(rows_a.count(), rows_b.count()); }, {1, 0}},
      {"wallet_updated", {}, flags, {1, 0}},
      {"new_transaction", {std::string("tx1")}, [&] {
         // A new transaction is only put in the queue at this point. It does not reach the
         // notifier, which is why the payment_succeeded probe further down still expects a single
         // note.
         return std::pair<int, int>(a->queued_notifications(), b->queued_notifications());
       }, {1, 0}},
      {"verified", {std::string("tx1"), json{{"height", 5}}}, [&] {
         return std::pair<int, int>(mined_a.count(), mined_b.count());
       }, {1, 0}},
      {"channel", {std::string("00ff")}, [&] { return std::pair<int, int>(row_a.count(), row_b.count()); }, {1, 0}},
      {"invoice_status", {std::string("inv1"), std::int64_t(3)}, [&] {
         return std::pair<int, int>(inv_a.count(), inv_b.count());
       }, {1, 0}},
      {"payment_succeeded", {std::string("pay1")}, [&] {
         return std::pair<int, int>(notes_a.size(), notes_b.size());
       }, {1, 0}},
      {"request_status", {std::string("req1"), std::int64_t(3)}, [&] {
         return std::pair<int, int>(notes_a.size(), notes_b.size());
       }, {2, 0}},
      {"payment_failed", {std::string("pay2"), std::string("no route")}, [&] {
         return std::pair<int, int>(driver.boxes.size(), 0);
       }, {1, 0}},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.name);
    Event e{p.name, key, p.args};
    // The join makes sure that fire() has returned before this thread processes events, so the
    // outcome does not depend on thread timing.
    std::thread loop([&] { f.node->fire(e); });  // the bus calls back on the loop thread
    loop.join();
    // Nothing acted on the loop thread: delivery waits for the GUI thread.
    QApplication::processEvents();
    // The second pass gives work that was queued during the first one a chance to run before the
    // counters are read.
    QApplication::processEvents();
    EXPECT_EQ(p.observe(), p.expected);
  }
  ASSERT_EQ(notes_a.size(), 2u);
  // The text carries the label stored for pay1, not the payment id.
  EXPECT_EQ(notes_a[0], "Payment succeeded\n\ncoffee");
  EXPECT_EQ(notes_a[1], "Payment received\nreq1");
  // A failed payment is shown in a message box and leaves the notifier alone: notes_a stays at two
  // entries while the driver records one box.
  ASSERT_EQ(driver.boxes.size(), 1u);
  EXPECT_EQ(driver.boxes[0], "Payment failed\n\nno route");

  // Events without a wallet reach both windows.
  const std::vector<std::string> shared = {"blockchain_updated", "network_updated", "fee_histogram",
                                           "gossip_db_loaded", "status", "fee", "banner", "on_quotes",
                                           "on_history", "ln_gossip_sync_progress"};
  for (const std::string& name : shared) {
    // The empty key marks the event as belonging to no particular wallet. Nothing is processed
    // inside this loop, so all ten events are waiting when processEvents runs below.
    std::thread loop([&] { f.node->fire(Event{name, "", {std::string("x")}}); });
    loop.join();
  }
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_TRUE(a->need_update() && b->need_update());
  // This signal sits on an object held by the GUI, not by a window, so the count covers the whole
  // run for both windows. The next two spies watch window a alone and therefore expect 1.
  EXPECT_EQ(net_updated.count(), 2);
  EXPECT_EQ(gossip_a.count(), 1);
  EXPECT_EQ(hist_a.count(), 1);
  EXPECT_NE(a->balance_label()->text(), "Loading wallet...");
}

// A wallet_updated event only sets a flag, and timer_actions does the refresh and clears the flag.
// A hundred events, together with the flag left from loading, thus cost one refresh, and the
// second tick finds nothing to do.
TEST(QtWindowTimer, ManyUpdatesInOneTickGiveOneRefresh) {
  GuiFixture f;
  VantorelWindow* w = f.open("a");
  ASSERT_NE(w, nullptr);
  QSignalSpy refreshes(w, &VantorelWindow::channels_update_rows_signal);
  // on_network_qt is called directly on the GUI thread, so the bridge and its queue play no part
  // here.
  for (int i = 0; i < 100; ++i) w->on_network_qt(Event{"wallet_updated", f.states[0]->key, {}});
  w->timer_actions();
  w->timer_actions();
  EXPECT_EQ(refreshes.count(), 1);
  // While a connected wallet synchronises, the lists wait.
  f.states[0]->up_to_date = false;
  w->on_network_qt(Event{"wallet_updated", f.states[0]->key, {}});
  w->timer_actions();
  EXPECT_EQ(refreshes.count(), 1);
  // The status text is brought up to date even though the refresh of the lists was held back.
  EXPECT_TRUE(w->balance_label()->text().startsWith("Synchronizing..."));
}

// Time is simulated: the test moves a clock variable and calls notify_transactions itself. Two
// queued transactions are reported one by one, while five are merged into one summary.
TEST(QtWindowNotifications, AtMostOneBurstPer20sAndASummaryFromThree) {
  GuiFixture f;
  VantorelWindow* w = f.open("a", [](FakeWalletState& s) {
    s.deltas["t1"] = {true, 100000};
    s.deltas["t2"] = {true, 250000};
    // The first member tells whether the transaction concerns the wallet, the second is the change
    // in balance. t3 does not concern it and so adds nothing to a total.
    s.deltas["t3"] = {false, 0};
    s.deltas["t4"] = {true, 7000};
    s.deltas["t5"] = {true, -2000};
    s.deltas["n1"] = {true, 1};
  });
  ASSERT_NE(w, nullptr);
  double now = 1000;
  // The clock reads the local variable by reference, so assigning to now is enough to move time
  // forward without sleeping.
  w->set_clock([&] { return now; });
  std::vector<QString> notes;
  w->set_notifier([&](const QString& m) { notes.push_back(m); });
  const std::string key = f.states[0]->key;
  auto tx = [&](const char* id) { w->on_network_qt(Event{"new_transaction", key, {std::string(id)}}); };

  tx("n1");
  w->notify_transactions();  // the first one goes out at once
  ASSERT_EQ(notes.size(), 1u);
  now = 1005;
  tx("t1");
  now = 1010;
  tx("t2");
  w->notify_transactions();
  // The last notification went out at 1000 and it is now 1010. Both transactions must stay queued,
  // not be dropped, because the next call reports them.
  EXPECT_EQ(notes.size(), 1u);  // within 20 s of the last one: nothing yet
  // Exactly 20 s after 1000: the limit itself already counts as enough waiting.
  now = 1020;
  w->notify_transactions();
  ASSERT_EQ(notes.size(), 3u);  // two transactions: one notification each
  EXPECT_EQ(notes[1], "New transaction: " + w->format_amount_and_units(100000));
  EXPECT_EQ(notes[2], "New transaction: " + w->format_amount_and_units(250000));

  // Five queued, of which the irrelevant one adds nothing: one summary.
  for (const char* id : {"t1", "t3", "t4", "t5", "t2"}) tx(id);
  // 21 s after the burst at 1020, so the interval does not hold the summary back.
  now = 1041;
  w->notify_transactions();
  ASSERT_EQ(notes.size(), 4u);
  // The number counts all five queued transactions, t3 included, but the sum leaves t3 out: 100000
  // + 7000 - 2000 + 250000 = 355000. The negative change of t5 is subtracted.
  EXPECT_EQ(notes[3], "5 new transactions: Total amount received in the new transactions " +
                          w->format_amount_and_units(100000 + 7000 - 2000 + 250000));
  // A wallet still synchronising waits.
  tx("t1");
  f.states[0]->up_to_date = false;
  // Far beyond the 20 s, so the unfinished synchronisation is the one thing left that can hold the
  // notification back.
  now = 2000;
  w->notify_transactions();
  EXPECT_EQ(notes.size(), 4u);
}

// Covers three steps: reading a stored list of x, y, width and height, fitting a rectangle into a
// screen, and a real window that uses both when it opens and writes its place when it closes.
TEST(QtWindowGeometry, StoredPositionOnlyWhenItLiesInsideTheScreen) {
  const QRect screen(0, 0, 1920, 1080);
  struct Case {
    const char* name;
    json winpos;
    // No value means that the stored position is rejected as a whole. A rectangle partly outside
    // is not moved: 1500 + 800 = 2300 goes past the width of 1920, so the result is empty.
    std::optional<QRect> expected;
  };
  const std::vector<Case> cases = {
      {"inside", json::array({10, 20, 800, 600}), QRect(10, 20, 800, 600)},
      {"partly off the screen", json::array({1500, 20, 800, 600}), std::nullopt},
      {"negative corner", json::array({-5, 0, 800, 600}), std::nullopt},
      {"three numbers", json::array({1, 2, 3}), std::nullopt},
      {"a text inside", json::array({1, "2", 3, 4}), std::nullopt},
      {"a fraction", json::array({1, 2.5, 3, 4}), std::nullopt},
      {"zero width", json::array({1, 2, 0, 4}), std::nullopt},
      {"not a list", json("100,100,840,400"), std::nullopt},
      {"missing", json(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(geometry_from_winpos(c.winpos, screen), c.expected);
  }

  // A rectangle moved and shrunk into the screen's available area (the
  // default one on a small or scaled screen).
  struct Fit {
    const char* name;
    // The size is first cut to the available area, then the corner is moved. With 840 x 400 at x =
    // 900 on a 1280 wide screen the right edge would be at 1740, so x becomes 1280 - 840 = 440. On
    // 683 x 384 both sides are cut and the corner lands on 0, 0.
    QRect rect, available, expected;
  };
  const std::vector<Fit> fits = {
      {"fits", QRect(100, 100, 840, 400), QRect(0, 0, 1920, 1080), QRect(100, 100, 840, 400)},
      {"half-scale screen", QRect(100, 100, 840, 400), QRect(0, 0, 683, 384), QRect(0, 0, 683, 384)},
      {"moved back left", QRect(900, 100, 840, 400), QRect(0, 0, 1280, 720), QRect(440, 100, 840, 400)},
      {"panel at the top", QRect(100, 0, 840, 400), QRect(0, 32, 1280, 688), QRect(100, 32, 840, 400)},
      {"second screen", QRect(100, 100, 840, 400), QRect(1920, 0, 1280, 1024), QRect(1920, 100, 840, 400)},
      {"no area", QRect(5, 5, 10, 10), QRect(), QRect(5, 5, 10, 10)},
  };
  for (const Fit& c : fits) {
    SCOPED_TRACE(c.name);
    const QRect got = fit_into_screen(c.rect, c.available);
    EXPECT_EQ(got, c.expected);
    // An empty area cannot contain anything. In that case the rectangle is expected back
    // unchanged.
    if (!c.available.isEmpty()) {
      EXPECT_TRUE(c.available.contains(got));
    }
  }

  // The window itself: a bad value gives the default rectangle, and closing
  // stores where the window was.
  GuiFixture f;
  // The list is well formed, but x = 5000 lies to the right of the test screen, so the window has
  // to fall back to the default.
  VantorelWindow* w = f.open("a", [](FakeWalletState& s) { s.db["winpos-qt"] = json::array({5000, 0, 300, 200}); });
  ASSERT_NE(w, nullptr);
  // The default rectangle, kept inside the screen (the test screen is
  // narrower than it); the tabs may need more height than it gives.
  const QRect expected = fit_into_screen(QRect(100, 100, 840, 400), w->screen()->availableGeometry());
  // Qt does not let the window become lower than its layout needs, so the larger of the two
  // heights is the one to expect.
  const int height = std::max(expected.height(), w->minimumSizeHint().height());
  EXPECT_EQ(w->geometry(), QRect(expected.x(), expected.y(), expected.width(), height));
  // Only a strip one pixel high along the top edge is checked, since the tabs may push the real
  // height past the bottom of the screen.
  EXPECT_TRUE(w->screen()->availableGeometry().contains(QRect(expected.topLeft(), QSize(expected.width(), 1))));
  w->close();
  // Closing writes the same four-number list that geometry_from_winpos reads, with the height the
  // window really had.
  EXPECT_EQ(f.states[0]->db["winpos-qt"], json::array({expected.x(), expected.y(), expected.width(), height}));
}

// Each row changes a fresh fake node and wallet state and names the status text and icon that must
// follow. No window is opened, because compute_wallet_status works on the node, the wallet, the
// config and a formatter.
TEST(QtWindowStatus, TextAndIconTable) {
  GuiFixture f;
  struct Case {
    const char* name;
    std::function<void(FakeNode&, FakeWalletState&)> setup;
    QString text;
    std::string icon;
  };
  auto& config = *f.config;
  const QString bolt = QString(QChar(0x26A1));
  const std::vector<Case> cases = {
      {"offline", [](FakeNode& n, FakeWalletState&) { n.status.has_network = false; }, "Offline",
       "status_disconnected.png"},
      {"synchronizing",
       [](FakeNode&, FakeWalletState& s) {
         s.up_to_date = false;
         // The pair is printed the other way round: {5, 3} becomes (3/5).
         s.requests = {5, 3};
       },
       "Synchronizing... (3/5)", "status_waiting.png"},
      {"server height unknown", [](FakeNode& n, FakeWalletState&) { n.status.server_height = 0; },
       "Synchronizing... (0/0)", "status_waiting.png"},
      {"lagging on a fork",
       [](FakeNode& n, FakeWalletState&) {
         n.status.local_height = 110;
         // The second chain is what selects the fork variant of the lagging icon.
         n.status.num_chains = 2;
       },
       "Server is lagging (10 blocks)", "status_lagging_fork.png"},
      {"balance only", [](FakeNode&, FakeWalletState& s) { s.balance = {150000000, 0, 0}; },
       "Balance: 1.5 LTC ", "status_connected.png"},
      {"balance with everything",
       [](FakeNode& n, FakeWalletState& s) {
         // Amounts are in units of 1/100000000 coin: 150000000 is shown as 1.5, 10000000 as +0.1
         // and -2000000 as -0.02. The unconfirmed and unmatured parts appear with their sign, and
         // the balance-only row shows that zero parts are left out.
         s.balance = {150000000, 10000000, -2000000};
         s.lightning = true;
         s.lightning_balance = 30000000;
         n.fx = true;
         // The rate text brings its own leading spaces and is appended as it stands, so they show
         // up in the expected string.
         n.fx_status = "  1 LTC~70.00 EUR";
         n.status.proxy_enabled = true;
       },
       "Balance: 1.5 LTC  [+0.1 unconfirmed] [-0.02 unmatured]    " + bolt + " 0.3 LTC  1 LTC~70.00 EUR",
       "status_connected_proxy.png"},
      {"not connected with a proxy",
       [](FakeNode& n, FakeWalletState&) {
         n.status.connected = false;
         // The proxy is mentioned in the text, but the icon stays the plain disconnected one:
         // being disconnected goes before the proxy variant.
         n.status.proxy_enabled = true;
       },
       "Not connected (proxy enabled)", "status_disconnected.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node(config);
    FakeWalletState state;
    // Has to run before the wallet is built, because make_shared copies the state and later
    // changes to the local one would not reach the wallet.
    c.setup(node, state);
    FakeWallet wallet(std::make_shared<FakeWalletState>(state));
    const WalletStatus s = compute_wallet_status(node, wallet, config, [&](std::int64_t v) {
      return QString::fromStdString(config.format_amount_and_units(Amount(v)));
    });
    // Compared as std::string so that a failure prints readable text.
    EXPECT_EQ(s.text.toStdString(), c.text.toStdString());
    EXPECT_EQ(s.icon, c.icon);
  }
}

// The plain wallet has to be opened first. Opening the lightning wallet turns the shared setting
// on, after which the plain one could no longer show that the setting hides the tab.
TEST(QtWindowTabs, LightningWalletShowsChannelsWhateverTheSetting) {
  GuiFixture f;
  f.config->set_key("show_channels_tab", false, false);
  VantorelWindow* plain = f.open("plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(tab_titles(*plain), (QStringList{"History", "Send", "Receive"}));
  VantorelWindow* ln = f.open("ln", [](FakeWalletState& s) { s.lightning = true; });
  ASSERT_NE(ln, nullptr);
  EXPECT_TRUE(tab_titles(*ln).contains("Channels"));
  // The setting was false above, so opening the lightning wallet must have changed the config
  // itself, not just this window's tabs.
  EXPECT_TRUE(f.config->get_bool("show_channels_tab", false));
  EXPECT_EQ(f.states[1]->channels_triggered, 1);
  EXPECT_NE(ln->lightning_button(), nullptr);
  EXPECT_EQ(plain->lightning_button(), nullptr);
}

TEST(QtWindowTitle, NameVersionWalletAndKind) {
  GuiFixture f;
  // Must exist before open(), because the watch-only warning is a modal box shown during opening
  // and the driver is what answers it.
  ModalDriver driver;
  VantorelWindow* w = f.open("watch", [](FakeWalletState& s) { s.watching_only = true; });
  ASSERT_NE(w, nullptr);
  // The watch-only warning came when the window opened.
  ASSERT_EQ(driver.boxes.size(), 1u);
  EXPECT_TRUE(driver.boxes[0].startsWith("This wallet is watching-only."));
  EXPECT_EQ(w->windowTitle(), QString("Vantorel-LTC ") + VANTOREL_VERSION + "  -  watch  [standard, watching only]");
}

// The driver hands out the listed passwords one per prompt and counts the prompts over the whole
// test; op records the password it was run with.
TEST(QtWindowProtected, CancelRunsNothingAndAWrongPasswordAsksAgain) {
  GuiFixture f;
  VantorelWindow* w = f.open("enc", [](FakeWalletState& s) { s.encrypted_keystore = true; });
  ASSERT_NE(w, nullptr);
  ModalDriver driver;
  std::vector<std::optional<std::string>> ran;
  auto op = [&](const std::optional<std::string>& pw) { ran.push_back(pw); };

  // An empty entry stands for a cancelled prompt: the operation is skipped and no error box
  // appears.
  driver.passwords = {std::nullopt};
  w->run_protected(op);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(driver.boxes.empty());
  EXPECT_EQ(driver.prompts, 1);

  // Two wrong passwords give two boxes and two new prompts, and op sees only the third. The total
  // is then 1 + 3 = 4 prompts.
  driver.passwords = {std::string("bad"), std::string("worse"), std::string("good")};
  w->run_protected(op);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], std::optional<std::string>("good"));
  EXPECT_EQ(driver.boxes, (std::vector<QString>{"Incorrect password", "Incorrect password"}));
  EXPECT_EQ(driver.prompts, 4);

  // Without keystore encryption it runs at once, without a password.
  f.states[0]->encrypted_keystore = false;
  w->run_protected(op);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[1], std::nullopt);
  EXPECT_EQ(driver.prompts, 4);
}

// Exceptions must not travel through Qt's signal dispatch, so the button has to catch what its
// callback throws. Errors end in a message box, while a cancellation by the user stays silent.
TEST(QtWindowErrors, ASlotThatThrowsEndsInOnError) {
  GuiFixture f;
  VantorelWindow* w = f.open("a");
  ASSERT_NE(w, nullptr);
  ModalDriver driver;
  struct Case {
    const char* name;
    std::function<void()> body;
    std::optional<QString> shown;
  };
  const std::vector<Case> cases = {
      {"plain error", [] { throw std::runtime_error("boom"); }, QString("boom")},
      {"user-facing", [] { throw UserFacingException("Not enough coins here"); }, QString("Not enough coins here")},
      {"cancelled", [] { throw UserCancelled(); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The driver serves the whole table, so boxes of the previous row have to go first.
    driver.boxes.clear();
    auto* button = new StatusBarButton(QIcon(), "test", c.body, w);
    // click() runs the connected slot before it returns, so the result can be checked right away.
    button->click();
    if (c.shown) {
      ASSERT_EQ(driver.boxes.size(), 1u);
      EXPECT_TRUE(driver.boxes[0].contains(*c.shown)) << driver.boxes[0].toStdString();
    } else {
      EXPECT_TRUE(driver.boxes.empty());
    }
    // The window is the parent and would keep the button until its own end. Deleting it here
    // removes it from the window again.
    delete button;
  }
}

TEST(QtWindowClose, ClosingWithATaskRunningNeitherHangsNorAborts) {
  GuiFixture f;
  VantorelWindow* w = f.open("a");
  ASSERT_NE(w, nullptr);
  // Shared pointers, because the task may still be running after close() has given up on it and
  // must not refer to locals of this test.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  // Far shorter than the task, which runs for up to 500 x 10 ms = 5 s, so close() has to go on
  // without waiting for its end.
  w->wallet_thread()->set_stop_timeout(std::chrono::milliseconds(50));
  w->wallet_thread()->add([release, started]() -> std::any {
    started->store(true);
    // The upper bound on the loop lets the thread end by itself even if release is not set.
    for (int i = 0; i < 500 && !release->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return {};
  });
  while (!started->load()) std::this_thread::yield();
  w->close();
  EXPECT_TRUE(w->is_cleaned_up());
  // The window must have withdrawn its callbacks from the node, or a later event would call into a
  // closed window.
  EXPECT_EQ(f.node->registrations(), 0u);
  // Set only after the checks, so that the task was still running during close(); now it can end
  // within about 10 ms.
  release->store(true);
}

// A line edit standing in for the amount edits of the send and receive tabs.
class TestAmountEdit : public QLineEdit, public AmountField {
 public:
  std::optional<Decimal> get_amount() const override { return Decimal::parse(text().toStdString()); }
  // Writes the plain number of base units without converting to coins, so the tests below compare
  // coin.text() with whole numbers. No amount empties the field.
  void setAmount(std::optional<std::int64_t> amount_sat) override {
    QLineEdit::setText(amount_sat ? QString::number(*amount_sat) : QString());
  }
  // The qualified call is needed: a plain setText here would name this override and recurse. The
  // tests use the qualified form as well, to act like a user typing.
  void setText(const QString& text) override { QLineEdit::setText(text); }
  void setStyleSheet(const QString& sheet) override { QLineEdit::setStyleSheet(sheet); }
  void connect_text_changed(std::function<void()> on_change) override {
    // textChanged is also emitted when code sets the text, unlike textEdited. Filling in the
    // partner therefore calls the partner's handler too, which is how an endless exchange could
    // start.
    QObject::connect(this, &QLineEdit::textChanged, this, [on_change] { on_change(); });
    // Connected second, so the count goes up after the handler has run. It covers changes made
    // from the time the fields were linked.
    QObject::connect(this, &QLineEdit::textChanged, this, [this] { ++changes; });
  }
  int changes = 0;
};

TEST(QtWindowFields, CoinAndFiatFollowEachOtherWithoutLooping) {
  GuiFixture f;
  VantorelWindow* w = f.open("a");
  ASSERT_NE(w, nullptr);
  TestAmountEdit coin, fiat, fee;
  w->connect_fields(coin, fiat, &fee);
  // Given a value so that clearing it can be seen when the fiat field changes.
  fee.QLineEdit::setText("1000");

  // No rate: typing one clears the other, once.
  fiat.QLineEdit::setText("12");
  EXPECT_TRUE(coin.text().isEmpty());
  EXPECT_TRUE(fee.text().isEmpty());
  EXPECT_TRUE(fiat.is_last_edited);
  coin.QLineEdit::setText("5000");
  EXPECT_TRUE(fiat.text().isEmpty());
  EXPECT_FALSE(fiat.is_last_edited);
  // Clearing fiat triggers its own handler, which must not clear the coin field in return.
  EXPECT_EQ(coin.text(), "5000");
  // A bound on the number of changes: two fields answering each other without end would go past
  // it.
  EXPECT_LE(coin.changes, 2);

  // With a rate the partner is computed.
  f.node->fx = true;
  // At 70 per coin, 35 gives 0.5 coin, which is 50000000 base units. In the other direction
  // 200000000 units are 2 coins, so 140.00 with two decimals.
  f.node->rate = 70.0;
  fiat.QLineEdit::setText("35");
  EXPECT_EQ(coin.text(), "50000000");
  coin.QLineEdit::setText("200000000");
  EXPECT_EQ(fiat.text(), "140.00");
}

}  // namespace
}  // namespace vantorel::qt::test

namespace vantorel::qt::test {
namespace {

// The own alias is looked up off the GUI thread; its answer reaches the
// window through alias_received_signal.  Without the setting nothing is
// looked up.
TEST(QtWindowAlias, TheOwnAliasIsResolvedOnTheTaskThread) {
  GuiFixture f;
  // An answer is prepared here too, so a lookup made despite the absent setting would show in the
  // counter and in alias_info().
  VantorelWindow* none = f.open("none", [](FakeWalletState& s) { s.alias = interfaces::AliasInfo{"x", "y", true}; });
  ASSERT_NE(none, nullptr);
  // Set between the two openings, so that the first window starts without the alias and the second
  // one with it.
  f.config->set_key("alias", "me@example.org", false);
  VantorelWindow* w = f.open("aliased", [](FakeWalletState& s) {
    s.alias = interfaces::AliasInfo{"rltc1qexample", "Me", true};
  });
  ASSERT_NE(w, nullptr);
  QSignalSpy spy(w, &VantorelWindow::alias_received_signal);
  // Keeps processing events until the answer from the task thread has arrived. The check is fatal
  // because the next lines dereference the result.
  ASSERT_TRUE(process_until([&] { return w->alias_info().has_value(); }));
  EXPECT_EQ(w->alias_info()->address, "rltc1qexample");
  EXPECT_TRUE(w->alias_info()->validated);
  EXPECT_EQ(spy.count(), 1);
  // The first window stays at zero lookups even though the setting was added while it was open.
  EXPECT_EQ(f.states[0]->alias_lookups, 0);
  EXPECT_EQ(f.states[1]->alias_lookups, 1);
  EXPECT_FALSE(none->alias_info().has_value());
}

}  // namespace
}  // namespace vantorel::qt::test
