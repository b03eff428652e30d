// The shared widgets: the sort proxy, the list filter, deferred updates and
// label edits, the colour scheme, the task thread and the waiting dialog,
// the small layouts, and how outside text and exceptions are kept in place.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "gui/qt/color_scheme.h"
#include "gui/qt/my_tree_view.h"
#include "gui/qt/task_thread.h"
#include "gui/qt/util.h"

// QStrings in failure messages as text.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace vantorel::qt {
namespace {

// ---------------------------------------------------------------------------
// Sort proxy

struct SortRow {
  QString text;
  // Left empty, the item gets no sort-role data at all, which is not the same as data holding
  // zero.
  std::optional<int> sort_data;
};

// Puts the rows into a one-column source model, sorts through the proxy and returns the display
// texts in proxy order. The model is declared before the proxy, so the proxy is destroyed first
// and does not outlive its source.
std::vector<QString> sorted_texts(const std::vector<SortRow>& rows) {
  QStandardItemModel model;
  for (const SortRow& r : rows) {
    auto* item = new QStandardItem(r.text);
    if (r.sort_data) item->setData(*r.sort_data, Qt::UserRole + 1);
    model.appendRow(item);
  }
  // The role has to be the one the items were filled under above, or the proxy would find no sort
  // data on any row.
  MySortModel proxy(nullptr, Qt::UserRole + 1);
  proxy.setSourceModel(&model);
  proxy.sort(0, Qt::AscendingOrder);
  std::vector<QString> out;
  // Rows are read through the proxy's own indexes; the source model keeps its insertion order
  // whatever the sort does.
  for (int row = 0; row < proxy.rowCount(); ++row) out.push_back(proxy.index(row, 0).data().toString());
  return out;
}

TEST(QtWidgets, MySortModelOrder) {
  struct Case {
    const char* name;
    std::vector<SortRow> rows;
    std::vector<QString> expected;
  };
  // Expected orders are chosen to differ from those of a plain string sort where numbers matter:
  // as text "10" comes before "9", as decimals after it, and "1e1" counts as 10, so it lands
  // behind 0.5. With a letter in front the text rule holds, and "a10" precedes "a9" because '1' is
  // less than '9'. In the last case only "2" has data, so the pair falls back to 2 against 10.
  const std::vector<Case> cases = {
      {"numbers compare as decimals", {{"10", {}}, {"9", {}}, {"100", {}}}, {"9", "10", "100"}},
      {"decimal fractions and signs", {{"0.5", {}}, {"-2", {}}, {"0.25", {}}, {"1e1", {}}}, {"-2", "0.25", "0.5", "1e1"}},
      {"texts compare as texts", {{"abd", {}}, {"abc", {}}}, {"abc", "abd"}},
      {"texts with digits compare as texts", {{"a9", {}}, {"a10", {}}}, {"a10", "a9"}},
      {"sort-role data wins over the text", {{"a", 3}, {"b", 1}, {"c", 2}}, {"b", "c", "a"}},
      {"data on one side only: the texts decide", {{"2", 1}, {"10", {}}}, {"2", "10"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted_texts(c.rows), c.expected) << c.name;
}

// ---------------------------------------------------------------------------
// List view

class FakeOwner : public TreeViewOwner {
 public:
  // A later edit of the same key overwrites the earlier one, so the map shows the last label but
  // not how many calls came in; refreshed counts those separately.
  void set_label(const std::string& key, const std::string& text) override { labels[key] = text; }
  void after_label_edited() override { ++refreshed; }
  SimpleConfig* config() override { return nullptr; }
  void do_copy(const QString& text, const QString& title) override { copied.emplace_back(text, title); }

  std::map<std::string, std::string> labels;
  int refreshed = 0;
  std::vector<std::pair<QString, QString>> copied;
};

// A two-column list, address and label, whose hide answers are set by the test and whose rebuilds
// and context menus are merely counted.
class TestList : public MyTreeView {
 public:
  // The menu callback captures this before the derived members exist, which works as long as it is
  // first called after construction; menus gets its zero only once the base constructor has
  // returned.
  explicit TestList(TreeViewOwner* owner)
      : MyTreeView(owner, [this](const QPoint&) { ++menus; }, /*stretch_column=*/1) {
    // Both columns are searched, so a filter that matches just the label still keeps the row.
    filter_columns = {0, 1};
    model_ = new QStandardItemModel(this);
    // setModel() does not take ownership; the model is freed because it was created as a child of
    // the list.
    setModel(model_);
  }
  void add_row(const QString& address, const QString& label) {
    auto* a = new QStandardItem(address);
    auto* l = new QStandardItem(label);
    // The label cell carries the address as its key, so an edit of column 1 can be reported
    // without looking at column 0. The label edit test expects the new text at the owner under
    // this address.
    l->setData(address, Qt::UserRole);
    QList<QStandardItem*> items{a, l};
    set_editability(items);
    model_->appendRow(items);
  }
  // A row without an entry answers false, not "no opinion". To test the empty optional, a case has
  // to store one explicitly for its row.
  std::optional<bool> should_hide(int row) const override {
    const auto it = hide_answers.find(row);
    return it == hide_answers.end() ? std::optional<bool>(false) : it->second;
  }
  void update() override {
    // A true result means the rebuild was put off and update() will be called again later, so
    // returning here keeps rebuilds a count of real rebuilds only.
    if (maybe_defer_update()) return;
    ++rebuilds;
  }

  QStandardItemModel* model_;
  // Keyed by row number; the value is itself optional, so "no entry" and "entry without an
  // opinion" stay distinct.
  std::map<int, std::optional<bool>> hide_answers;
  int rebuilds = 0;
  int menus = 0;
};

TEST(QtWidgets, FilterWithShouldHide) {
  struct Case {
    const char* name;
    std::optional<bool> should_hide;
    QString filter;
    bool hidden;
  };
  const std::optional<bool> no_opinion;
  // Only an answer of true overrides the text match; false and no opinion give the same result for
  // each filter. Matching is by substring and ignores case: "AbC" and "xxABC" both occur in
  // "xxabcxx", and "LABEL" is found in the second column's "some label".
  const std::vector<Case> cases = {
      {"no opinion, empty filter: shown", no_opinion, "", false},
      {"no opinion, matching filter: shown", no_opinion, "AbC", false},
      {"no opinion, filter not matching: hidden", no_opinion, "zzz", true},
      {"no, empty filter: shown", false, "", false},
      {"no, matching filter: shown", false, "xxABC", false},
      {"no, filter not matching: hidden", false, "zzz", true},
      {"yes, empty filter: hidden", true, "", true},
      {"yes, matching filter: hidden", true, "abc", true},
      {"yes, filter not matching: hidden", true, "zzz", true},
      {"matching in the second filter column", no_opinion, "LABEL", false},
  };
  for (const Case& c : cases) {
    FakeOwner owner;
    TestList list(&owner);
    list.add_row("xxabcxx", "some label");
    list.add_row("other", "other");
    // Set before filter() is called, since the hidden state is read straight after it with no
    // further update in between.
    list.hide_answers[0] = c.should_hide;
    list.filter(c.filter);
    EXPECT_EQ(list.isRowHidden(0, QModelIndex()), c.hidden) << c.name;
    // The filter is kept in lower case, so "AbC" reads back as "abc".
    EXPECT_EQ(list.current_filter(), c.filter.toLower()) << c.name;
  }
}

TEST(QtWidgets, FilterWithoutFilterColumnsHidesEverything) {
  FakeOwner owner;
  TestList list(&owner);
  list.add_row("a", "b");
  list.filter(QString("a"));
  EXPECT_FALSE(list.isRowHidden(0, QModelIndex()));
  list.filter(std::nullopt);  // keeps the current filter
  EXPECT_EQ(list.current_filter(), "a");
  // (A list whose subclass names no filter columns hides every row.)
  struct NoColumns : TestList {
    using TestList::TestList;
    // Has to run after construction, because the inherited constructor fills in columns 0 and 1.
    void clear_columns() { filter_columns.clear(); }
  } bare(&owner);
  bare.add_row("a", "b");
  bare.clear_columns();
  // The same row and filter stayed visible in the list above, so the missing columns alone make
  // the difference here.
  bare.filter(QString("a"));
  EXPECT_TRUE(bare.isRowHidden(0, QModelIndex()));
}

TEST(QtWidgets, DeferredUpdateWhileHiddenRunsOnShow) {
  FakeOwner owner;
  TestList list(&owner);
  // The list has never been shown at this point, so the update must only be remembered, not
  // carried out.
  list.update();
  EXPECT_EQ(list.rebuilds, 0);
  EXPECT_TRUE(list.update_pending());
  list.show();
  // The deferred rebuild hangs on the list being shown, so the counts are read only once the
  // window system has exposed it.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  EXPECT_EQ(list.rebuilds, 1);
  EXPECT_FALSE(list.update_pending());
  list.update();  // visible: at once
  EXPECT_EQ(list.rebuilds, 2);
}

TEST(QtWidgets, LabelEditReachesTheOwnerAndRunsTheDeferredUpdate) {
  FakeOwner owner;
  TestList list(&owner);
  list.add_row("addr1", "old");
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  EXPECT_TRUE(list.editable_columns() == std::set<int>{1});
  const QModelIndex cell = list.model()->index(0, 1);
  list.setCurrentIndex(cell);
  list.edit(cell);
  ASSERT_TRUE(list.is_editor_open());
  list.update();  // an editor is open: deferred
  EXPECT_EQ(list.rebuilds, 0);
  // The editor is a descendant of the list while it is open, which is why it can be looked up by
  // type.
  auto* editor = list.findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  // Selecting the old text makes the typed text replace it; otherwise the result could be a mix of
  // "old" and "new label".
  editor->selectAll();
  QTest::keyClicks(editor, "new label");
  QTest::keyClick(editor, Qt::Key_Return);
  // Committing and closing can need further turns of the event loop after the key press, so the
  // state is polled instead of checked at once.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !list.is_editor_open(); }, 5000));
  EXPECT_EQ(owner.labels["addr1"], "new label");
  EXPECT_EQ(owner.refreshed, 1);
  EXPECT_EQ(list.rebuilds, 1);  // the pending update ran when the editor closed
  // The address column is not editable.
  list.edit(list.model()->index(0, 0));
  EXPECT_FALSE(list.is_editor_open());
}

// Which ways into an editable cell open its editor: moving the current
// cell there by keys does not; the menus' edit and a double click do.
TEST(QtWidgets, EditorOpensOnlyWhenAskedFor) {
  FakeOwner owner;
  TestList list(&owner);
  list.add_row("addr1", "one");
  list.add_row("addr2", "two");
  list.setSelectionBehavior(QAbstractItemView::SelectItems);  // Right moves by cells
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  list.setFocus();
  list.setCurrentIndex(list.model()->index(0, 0));
  // Closes the editor with Return and its text unchanged. A failed ASSERT_NE returns from the
  // lambda alone, which is also why the lambda must return nothing.
  auto close_editor = [&] {
    auto* editor = list.findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !list.is_editor_open(); }, 5000));
  };

  // Right onto the label cell, Down onto the next label cell.
  for (const Qt::Key key : {Qt::Key_Right, Qt::Key_Down}) {
    // Starting at row 0, column 0, Right leads to (0, 1) and Down to (1, 1), so the column is 1
    // after both keys and the row ends at 1.
    QTest::keyClick(&list, key);
    // Gives an editor that was opened by a queued event the chance to appear, so that the check
    // below would notice it.
    QApplication::processEvents();
    EXPECT_EQ(list.currentIndex().column(), 1) << key;
    EXPECT_FALSE(list.is_editor_open()) << key;
  }
  EXPECT_EQ(list.currentIndex().row(), 1);

  // The menus' "Edit" entry.
  list.edit(list.model()->index(1, 1));
  ASSERT_TRUE(list.is_editor_open());
  close_editor();

  // A double click.
  const QModelIndex first = list.model()->index(0, 1);
  // visualRect() is in viewport coordinates, so the mouse events have to be sent to the viewport
  // and not to the list itself.
  const QPoint at = list.visualRect(first).center();
  // A single click comes first to show that it only moves to the cell; the double click after it
  // is what opens the editor.
  QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_FALSE(list.is_editor_open());
  QTest::mouseDClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, at);
  ASSERT_TRUE(list.is_editor_open());
  close_editor();
}

TEST(QtWidgets, ReturnOpensTheContextMenuAndTheToolbarToggles) {
  FakeOwner owner;
  TestList list(&owner);
  list.add_row("a", "b");
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  list.setCurrentIndex(list.model()->index(0, 0));
  QTest::keyClick(&list, Qt::Key_Return);
  QTest::keyClick(&list, Qt::Key_F2);
  // One menu for Return and one for F2, the key that item views commonly use to start editing.
  EXPECT_EQ(list.menus, 2);

  QWidget host;
  auto* bar = list.create_toolbar();
  // setLayout() hands the bar to host and makes its widgets host's children. As host is declared
  // after list, the button goes before the list it acts on.
  host.setLayout(bar);
  ASSERT_EQ(bar->count(), 2);  // the stretch and "x"
  auto* x = qobject_cast<QPushButton*>(bar->itemAt(1)->widget());
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->text(), "x");
  // isHidden() reports the button's own flag. isVisible() would be false throughout, because host
  // is never shown.
  EXPECT_TRUE(x->isHidden());
  list.toggle_toolbar();
  EXPECT_TRUE(list.toolbar_shown());
  EXPECT_FALSE(x->isHidden());
  // Emits the signal directly, without a mouse event; the toolbar reacts to pressed, not to
  // clicked.
  x->pressed();
  EXPECT_FALSE(list.toolbar_shown());
  EXPECT_TRUE(x->isHidden());
}

// ---------------------------------------------------------------------------
// Colour scheme

TEST(QtWidgets, ColorSchemeSwapsInTheDarkScheme) {
  // The flag is static and shared by the whole test program, so its value is put back at the end
  // for the tests that follow.
  const bool saved = ColorScheme::dark_scheme;
  ColorScheme::dark_scheme = false;
  EXPECT_EQ(ColorScheme::GREEN.as_stylesheet(), "QWidget { color:#117c11; }");
  // The argument true asks for the background colour. Each scheme item holds a pair, and the dark
  // scheme swaps its roles: #117c11 is the light text colour and becomes the dark background.
  EXPECT_EQ(ColorScheme::GREEN.as_stylesheet(true), "QWidget { background-color:#8af296; }");
  EXPECT_EQ(ColorScheme::RED.as_color(), QColor("#7c1111"));
  ColorScheme::dark_scheme = true;
  EXPECT_EQ(ColorScheme::GREEN.as_stylesheet(), "QWidget { color:#8af296; }");
  EXPECT_EQ(ColorScheme::GREEN.as_stylesheet(true), "QWidget { background-color:#117c11; }");
  EXPECT_EQ(ColorScheme::DEFAULT.as_color(), QColor("white"));
  ColorScheme::dark_scheme = saved;
}

TEST(QtWidgets, DarkBackgroundThreshold) {
  struct Case {
    QColor background;
    bool dark;
  };
  // The sum of the three channels decides: 127 + 127 + 128 = 382 is still dark, while 128 + 127 +
  // 128 = 383 is not.
  const std::vector<Case> cases = {
      {QColor(127, 127, 128), true},   // 382
      {QColor(128, 127, 128), false},  // 383
      {QColor(0, 0, 0), true},
      {QColor(255, 255, 255), false},
  };
  const bool saved = ColorScheme::dark_scheme;
  for (const Case& c : cases) {
    QWidget w;
    QPalette p = w.palette();
    p.setColor(QPalette::Window, c.background);
    w.setPalette(p);
    EXPECT_EQ(ColorScheme::has_dark_background(w), c.dark) << c.background.name().toStdString();
    // The forced update at the end of the previous round left the flag true, so each round starts
    // again from false.
    ColorScheme::dark_scheme = false;
    ColorScheme::update_from_widget(w);
    EXPECT_EQ(ColorScheme::dark_scheme, c.dark);
    // Forcing wins over the measured colour, even on the white background.
    ColorScheme::update_from_widget(w, /*force_dark=*/true);
    EXPECT_TRUE(ColorScheme::dark_scheme);
  }
  ColorScheme::dark_scheme = saved;
}

// ---------------------------------------------------------------------------
// Task thread and waiting dialog

TEST(QtWidgets, TaskThreadCallbacksInOrderOnTheGuiThread) {
  TaskThread thread(nullptr);
  std::vector<std::string> events;
  std::vector<bool> on_gui_thread;
  // Written on the worker thread and read on the GUI thread, hence atomic. The two vectors are
  // filled only from callbacks, which are expected on the GUI thread, so they carry no lock.
  std::atomic<bool> task_off_gui{false};
  auto note = [&](std::string e) {
    events.push_back(std::move(e));
    on_gui_thread.push_back(QThread::currentThread() == qApp->thread());
  };
  thread.add(
      [&] {
        task_off_gui = QThread::currentThread() != qApp->thread();
        // The callback adds 1 before noting the value, so "success 42" shows that this result
        // travelled through the std::any.
        return std::any(41);
      },
      [&](const std::any& r) { note("success " + std::to_string(std::any_cast<int>(r) + 1)); },
      [&] { note("done"); });
  thread.add([]() -> std::any { throw InvoiceError("bad invoice"); }, [&](const std::any&) { note("wrong"); },
             [&] { note("done"); }, [&](const ExcInfo& e) { note("error " + e.type + ": " + e.text); });
  // No error callback anywhere: dropped after on_done.
  thread.add([]() -> std::any { throw std::runtime_error("dropped"); }, {}, [&] { note("done"); });
  // Queued behind a task whose exception nobody handles; its callback shows that the thread goes
  // on working after that.
  thread.add([] { return std::any(); }, [&](const std::any&) { note("last"); });
  // Six notes in all: two each from the first two tasks, one from the third and one from the
  // fourth. The done callback comes before success or error.
  ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() == 6; }, 10000));
  EXPECT_EQ(events, (std::vector<std::string>{"done", "success 42", "done", "error InvoiceError: bad invoice",
                                              "done", "last"}));
  EXPECT_EQ(on_gui_thread, std::vector<bool>(6, true));
  EXPECT_TRUE(task_off_gui);
  thread.stop();
  EXPECT_TRUE(thread.wait(std::chrono::milliseconds(5000)));
}

TEST(QtWidgets, TaskThreadDefaultErrorCallback) {
  std::vector<std::string> errors;
  // Used for tasks added without an error callback of their own, as the one below.
  TaskThread thread(nullptr, [&](const ExcInfo& e) { errors.push_back(e.text); });
  thread.add([]() -> std::any { throw std::runtime_error("boom"); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return errors.size() == 1; }, 10000));
  EXPECT_EQ(errors[0], "boom");
}

// Calls handed over from other threads run on the GUI thread in the order
// they were posted, also when one of them runs a nested event loop; what is
// still queued when the hand-over goes, or posted after that, never runs;
// a call may destroy the hand-over that runs it.
TEST(QtWidgets, TaskThreadHandOverRunsInOrderAndDropsWhatIsLeft) {
  {
    HandOver handover;
    std::vector<int> ran;
    bool all_on_gui = true;
    bool nested_delivered = false;
    // The poster is obtained on this thread and moved into the lambda, so the other thread never
    // touches the hand-over object itself.
    std::thread poster([&, post = handover.poster()] {
      for (int i = 0; i < 50; ++i)
        post([&, i] {
          all_on_gui = all_on_gui && QThread::currentThread() == qApp->thread();
          ran.push_back(i);
          // A nested loop (a modal box) delivers the later calls, in order.
          if (i == 10) nested_delivered = QTest::qWaitFor([&] { return ran.size() >= 30; }, 10000);
        });
    });
    // Joining first blocks the GUI thread until all 50 calls are queued, so none of them is
    // delivered while others are still being posted.
    poster.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 50; }, 10000));
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(ran, expected);
    EXPECT_TRUE(nested_delivered);
    EXPECT_TRUE(all_on_gui);
  }
  {
    // Shared and captured by value, so a call that did run late would still find a live counter.
    auto ran = std::make_shared<std::atomic<int>>(0);
    // Declared outside the inner block so that it outlives the hand-over and can be used once more
    // after its destruction.
    HandOver::Poster post;
    {
      HandOver handover;
      post = handover.poster();
      // The join makes sure the call is queued before the block ends, and no events are processed
      // in between, so it cannot have run yet.
      std::thread([&post, ran] { post([ran] { ++*ran; }); }).join();
    }  // destroyed with the call still queued
    std::thread([&post, ran] { post([ran] { ++*ran; }); }).join();
    QCoreApplication::processEvents();
    EXPECT_EQ(*ran, 0);
  }
  {
    // On the heap because the first posted call deletes it. The pointer is then set to null, which
    // is the signal the wait below looks for.
    auto* handover = new HandOver;
    bool after = false;
    std::thread([post = handover->poster(), &handover, &after] {
      post([&handover] {
        delete handover;
        handover = nullptr;
      });
      post([&after] { after = true; });
    }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return handover == nullptr; }, 10000));
    // Both were queued before the first ran: the second would have run in
    // the same delivery.
    QCoreApplication::processEvents();
    EXPECT_FALSE(after) << "a call queued behind the one that destroyed its hand-over ran";
  }
}

TEST(QtWidgets, WaitingDialogRunsTaskThenAcceptsAndDeletesItself) {
  QWidget window;
  window.show();
  std::vector<std::string> events;
  // The QPointer turns null when the dialog is deleted, which serves both the check inside the
  // callback and the wait for the dialog to delete itself.
  QPointer<WaitingDialog> dialog = new WaitingDialog(
      &window, "Working", [] { return std::any(std::string("result")); },
      [&](const std::any& r) {
        // Records whether the dialog was still on screen at the time of the callback; "accepted"
        // means it had closed before the result was handed over.
        events.push_back(std::string(dialog && dialog->isVisible() ? "visible " : "accepted ") +
                         std::any_cast<std::string>(r));
      });
  EXPECT_EQ(dialog->windowTitle(), "Please wait");
  EXPECT_EQ(dialog->label()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(dialog->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 10000));
  EXPECT_EQ(events, std::vector<std::string>{"accepted result"});
}

TEST(QtWidgets, WindowClosingUnderARunningWaitingDialogNeitherAbortsNorHangs) {
  // The three flags are shared with the task by value, since the task goes on running after the
  // window, the dialog and perhaps this test are gone.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  bool callback_ran = false;
  auto* window = new QWidget;
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
  auto* dialog = new WaitingDialog(
      window, "Working",
      [release, started, ended] {
        *started = true;
        // The loop gives up after 10000 sleeps of at least 1 ms, so a test that stops early does
        // not leave the task spinning for good.
        for (int i = 0; i < 10000 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *ended = true;
        return std::any();
      },
      [&](const std::any&) { callback_ran = true; });
  // The task is held until release is set, so a short timeout is needed for the window's
  // destruction to return while the task still runs.
  dialog->thread()->set_stop_timeout(std::chrono::milliseconds(50));
  QPointer<QWidget> guard(window);
  // A second task waits behind the blocked one; neither its callback nor the first task's may run
  // once the dialog is gone.
  dialog->thread()->add([] { return std::any(); }, [&](const std::any&) { callback_ran = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return started->load(); }, 5000));
  window->close();  // deleted: the dialog and its thread go with it
  ASSERT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 5000));
  EXPECT_FALSE(*ended);  // still running, left to end on its own
  *release = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended->load(); }, 10000));
  QTest::qWait(50);  // the detached thread's deferred deletion
  EXPECT_FALSE(callback_ran);
}

// ---------------------------------------------------------------------------
// Layouts and fields

TEST(QtWidgets, ChoicesLayoutLongMessageIsAWrappedLabel) {
  // One character over the limit: 51 characters move the message into a label, while 50 still fit
  // the group box title.
  const QString long_msg(51, QLatin1Char('m'));
  const QString short_msg(50, QLatin1Char('s'));
  {
    ChoicesLayout layout(long_msg, {"one", "two"});
    EXPECT_TRUE(layout.group_box()->title().isEmpty());
    auto* label = qobject_cast<QLabel*>(layout.layout()->itemAt(0)->widget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), long_msg);
    EXPECT_TRUE(label->wordWrap());
    QWidget w;
    // Hands the layout to the widget, which then deletes it together with the widgets it holds.
    w.setLayout(layout.layout());
  }
  {
    std::vector<int> clicked;
    // The final argument is the index checked at the start, so selected_index() is 2 before
    // anything is clicked.
    ChoicesLayout layout(
        short_msg, {"one", "two", "three"}, [&](ChoicesLayout& l, QAbstractButton*) { clicked.push_back(l.selected_index()); },
        2);
    QWidget w;
    w.setLayout(layout.layout());
    EXPECT_EQ(layout.group_box()->title(), short_msg);
    // Only the group box is in the layout, as a short message needs no label in front of it.
    EXPECT_EQ(layout.layout()->count(), 1);
    EXPECT_EQ(layout.selected_index(), 2);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    auto buttons = layout.group_box()->findChildren<QRadioButton*>();
    ASSERT_EQ(buttons.size(), 3);
    buttons[0]->click();
    EXPECT_EQ(layout.selected_index(), 0);
    // A single entry shows that the initial selection did not call back, and its value 0 that the
    // new button was already checked when the callback ran.
    EXPECT_EQ(clicked, std::vector<int>{0});
  }
}

TEST(QtWidgets, AddressFieldCycles) {
  auto [hbox, edit] = address_field({"a1", "a2", "a3"});
  QWidget w;
  w.setLayout(hbox);
  auto* button = qobject_cast<QPushButton*>(hbox->itemAt(0)->widget());
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Address");
  struct Step {
    std::optional<QString> typed;
    QString after_click;
  };
  // Each click goes by the text now in the field, not by a counter. After "a1" a counter would
  // give "a2", but the unknown text "elsewhere" leads back to the first address, and a typed "a3"
  // wraps round to "a1".
  const std::vector<Step> steps = {
      {std::nullopt, "a2"}, {std::nullopt, "a3"}, {std::nullopt, "a1"}, {QString("elsewhere"), "a1"},
      {QString("a3"), "a1"},
  };
  EXPECT_EQ(edit->text(), "a1");
  for (const Step& s : steps) {
    if (s.typed) edit->setText(*s.typed);
    button->click();
    EXPECT_EQ(edit->text(), s.after_click);
  }
  auto [empty_box, empty_edit] = address_field({});
  QWidget w2;
  w2.setLayout(empty_box);
  // With no addresses there is nothing to move to, so the click must leave the field empty.
  qobject_cast<QPushButton*>(empty_box->itemAt(0)->widget())->click();
  EXPECT_TRUE(empty_edit->text().isEmpty());
}

TEST(QtWidgets, PasswordLineEditClears) {
  PasswordLineEdit e;
  e.setText("secret");
  EXPECT_EQ(e.echoMode(), QLineEdit::Password);
  // Attached after setText(), so it records only the changes that clear() makes.
  QSignalSpy spy(&e, &QLineEdit::textChanged);
  e.clear();
  // The text is first overwritten with as many spaces as it had characters, six for "secret", and
  // then emptied, which gives two change signals.
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy.at(0).at(0).toString(), "      ");
  EXPECT_TRUE(e.text().isEmpty());
}

// ---------------------------------------------------------------------------
// Outside text and exceptions

TEST(QtWidgets, OutsideTextIsShownLiterally) {
  const QString hostile = "<b>x</b><img src=\"/etc/passwd\">";
  WWLabel ww(hostile);
  HelpLabel help(hostile, hostile);
  // The casts give both labels the common type QLabel*, which the braced list needs to deduce one
  // element type.
  for (QLabel* label : {static_cast<QLabel*>(&ww), static_cast<QLabel*>(&help)}) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), hostile);
  }
  // The three escaped bytes are the UTF-8 form of U+202E, the right-to-left override, and \x1b is
  // the escape control character; both are removed and the letters stay.
  EXPECT_EQ(untrusted_qstring(std::string("pay\xE2\x80\xAE" "me\x1b")), "payme");

  // A message box shows the text as plain text unless rich text is asked.
  for (const bool rich : {false, true}) {
    // AutoText is expected in neither round, so a box that was never seen cannot pass by its
    // starting value.
    Qt::TextFormat seen = Qt::AutoText;
    QString seen_text;
    // custom_message_box() returns only when a button is pressed, so the inspection is queued
    // beforehand and runs inside the box's own event loop.
    QTimer::singleShot(0, [&] {
      const bool found = QTest::qWaitFor(
          [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
              if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                // Format and text are read before the click, because the click ends the box.
                seen = box->textFormat();
                seen_text = box->text();
                box->button(QMessageBox::Ok)->click();
                return true;
              }
            return false;
          },
          5000);
      EXPECT_TRUE(found);
    });
    const int pressed = custom_message_box(QMessageBox::Information, nullptr, "Title", hostile, QMessageBox::Ok,
                                           QMessageBox::NoButton, BoxExtras{.rich_text = rich});
    EXPECT_EQ(pressed, QMessageBox::Ok);
    EXPECT_EQ(seen, rich ? Qt::RichText : Qt::PlainText);
    EXPECT_EQ(seen_text, hostile);
  }
}

// A window that is also an error sink: it keeps the text of each exception reported to it, in
// order of arrival.
class SinkWindow : public QWidget, public ErrorSink {
 public:
  void on_error(const ExcInfo& exc_info) override { errors.push_back(exc_info.text); }
  std::vector<std::string> errors;
};

TEST(QtWidgets, ExceptionFromASlotStaysInsideTheHandler) {
  SinkWindow window;
  auto* button = new EnterButton("Go", [] { throw std::runtime_error("from the slot"); }, &window);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // The mouse click and the Return key each run the throwing slot once, which accounts for the two
  // equal entries expected below.
  QTest::mouseClick(button, Qt::LeftButton);
  button->setFocus();
  QTest::keyClick(button, Qt::Key_Return);
  QTest::keyClick(button, Qt::Key_A);  // other keys do nothing
  EXPECT_EQ(window.errors, (std::vector<std::string>{"from the slot", "from the slot"}));

  // Without a window to report to, it is logged.
  EnterButton lone("Go", [] { throw std::runtime_error("logged"); });
  lone.click();

  // Through a plain connection wrapped by guarded().
  QTimer timer;
  // guarded() is given only the timer, so the parent link is what leads from it to the window. The
  // timer is declared after window and so is destroyed first, which takes it off the parent's list
  // before the parent deletes its children.
  timer.setParent(&window);
  QObject::connect(&timer, &QTimer::timeout, &window, guarded(&timer, [] { throw InvoiceError("tick"); }));
  timer.setSingleShot(true);
  timer.start(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.errors.size() == 3; }, 5000));
  EXPECT_EQ(window.errors.back(), "tick");
}

TEST(QtWidgets, EnterButtonPressesOnReturnEnterAndSpaceAndPassesOtherKeysOn) {
  QWidget window;
  int pressed = 0;
  auto* before = new QLineEdit(&window);
  auto* button = new EnterButton("Options", [&] { ++pressed; }, &window);
  auto* after = new QLineEdit(&window);
  QWidget::setTabOrder(before, button);
  QWidget::setTabOrder(button, after);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // A widget reports keyboard focus only while its window is active, so being exposed is not
  // enough for the hasFocus() checks.
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  const struct {
    Qt::Key key;
    int presses;
  } cases[] = {{Qt::Key_Return, 1}, {Qt::Key_Enter, 1}, {Qt::Key_Space, 1}, {Qt::Key_A, 0}};
  for (const auto& c : cases) {
    // QTest::toString hands over a new[] buffer.
    const std::unique_ptr<char[]> key_name(QTest::toString(c.key));
    SCOPED_TRACE(key_name.get());
    // Counted afresh for each key, so an expected 0 or 1 refers to that key alone.
    pressed = 0;
    button->setFocus();
    ASSERT_TRUE(button->hasFocus());
    QTest::keyClick(button, c.key);
    EXPECT_EQ(pressed, c.presses);
    EXPECT_TRUE(button->hasFocus());
  }

  // Tab and Backtab reach the base class and move the focus on.
  pressed = 0;
  button->setFocus();
  QTest::keyClick(button, Qt::Key_Tab);
  EXPECT_TRUE(after->hasFocus());
  // Tab has moved the focus to the field behind the button, so it is brought back before trying
  // the other direction.
  button->setFocus();
  QTest::keyClick(button, Qt::Key_Backtab);
  EXPECT_TRUE(before->hasFocus());
  EXPECT_EQ(pressed, 0);
}

TEST(QtWidgets, MetadataImportAndExport) {
  std::vector<std::string> calls;
  MetaGuiWindow window;
  // Both file dialogs capture this by reference, so changing it later changes what the next dialog
  // returns.
  QString next_file = "/tmp/labels.json";
  window.getOpenFileName = [&](const QString& title, const QString& filter) {
    calls.push_back("open " + title.toStdString() + " | " + filter.toStdString());
    return next_file;
  };
  window.getSaveFileName = [&](const QString& title, const QString& name, const QString&) {
    calls.push_back("save " + title.toStdString() + " | " + name.toStdString());
    return next_file;
  };
  // The message functions are replaced as well, so nothing opens on screen and dialogs and
  // messages land in one list in the order they happened.
  window.show_critical = [&](const QString& m) { calls.push_back("critical " + m.toStdString()); };
  window.show_message = [&](const QString& m) { calls.push_back("message " + m.toStdString()); };
  int successes = 0;
  import_meta_gui(window, "labels", [](const std::string&) {}, [&] { ++successes; });
  import_meta_gui(window, "labels", [](const std::string&) { throw FileImportFailed("bad"); }, [&] { ++successes; });
  export_meta_gui(window, "labels", [](const std::string&) {});
  // An empty name stands for a cancelled dialog: the import function must not be called, and no
  // message follows the "open" entry.
  next_file.clear();
  import_meta_gui(window, "labels", [](const std::string&) { ADD_FAILURE(); }, [&] { ++successes; });
  // Only the first import counts; the second throws, and the third has no file.
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "open Open labels file | JSON (*.json);;All files (*)",
                       "message Your labels were successfully imported",
                       "open Open labels file | JSON (*.json);;All files (*)",
                       "critical " + std::string(FileImportFailed("bad").what()),
                       "save Select file to save your labels | vantorel-ltc_labels.json",
                       "message Your labels were exported to '/tmp/labels.json'",
                       "open Open labels file | JSON (*.json);;All files (*)",
                   }));
}

TEST(QtWidgets, HelpersStayInBounds) {
  EXPECT_GE(char_width_in_lineedit(), 9);
  EXPECT_TRUE(read_QIcon("no-such-icon.png").isNull());
  EXPECT_EQ(pr_icons().at(3), "confirmed.png");
  QWidget top;
  auto* child = new QWidget(&top);
  // The parent is a plain QWidget and not a main window, so the search up the parents ends with
  // null.
  EXPECT_EQ(get_parent_main_window(child), nullptr);
}

}  // namespace
}  // namespace vantorel::qt
