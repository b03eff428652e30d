// The lock-time editor typed as keys: the digit filter with its cursor,
// clamping into each editor's bounds, pasted text, the modified mark, and
// what a change of mode carries over.
#include <cstdint>
#include <optional>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QTest>
#include <gtest/gtest.h>

#include "core/bitcoin.h"
#include "gui/qt/locktimeedit.h"

namespace vantorel::qt {
namespace {

// The values are the item positions in the mode box, since field() and the tests pass them
// straight to setCurrentIndex. Reordering the box's items means renumbering these.
enum Mode { kRaw = 0, kHeight = 1, kDate = 2 };

// A shown, active editor whose current field has the focus.
struct Shown {
  // Key events and focus checks need a window that is really active, so the constructor waits for
  // exposure and then for activation. A failed wait is recorded by EXPECT_TRUE and the test body
  // still runs, so later focus failures may stem from here.
  Shown() {
    edit.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&edit));
    edit.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&edit));
  }
  // Meant for kRaw and kHeight: any other mode returns the height editor. The mode is switched
  // first because a hidden or disabled field cannot take the focus.
  QLineEdit* field(Mode mode) {
    edit.mode_box()->setCurrentIndex(mode);
    QLineEdit* f = mode == kRaw ? static_cast<QLineEdit*>(edit.raw_edit()) : edit.height_edit();
    f->setFocus();
    return f;
  }
  LockTimeEdit edit;
};

TEST(QtLockTime, StartsInHeightModeWithOnlyThatEditorShown) {
  Shown s;
  EXPECT_EQ(s.edit.mode_box()->currentText(), "Block height");
  EXPECT_EQ(s.edit.mode_box()->count(), 3);
  EXPECT_EQ(s.edit.mode_box()->itemText(0), "Raw");
  EXPECT_EQ(s.edit.mode_box()->itemText(2), "Date");
  EXPECT_TRUE(s.edit.height_edit()->isVisible());
  EXPECT_FALSE(s.edit.raw_edit()->isVisible());
  EXPECT_FALSE(s.edit.date_edit()->isVisible());
  EXPECT_EQ(s.edit.get_locktime(), std::nullopt);
}

// Each key passes through the filter by itself, so clamping happens while typing: "500000000" fits
// the raw editor, and the tenth digit makes 5000000000, which becomes 4294967295. A minus sign is
// dropped like a letter, so "-42" gives 42 and is not clamped to 0.
TEST(QtLockTime, TypedKeysKeepDigitsClampedIntoTheBounds) {
  struct Case {
    const char* what;
    Mode mode;
    QString typed;
    QString shown;
    // An empty field reads as nullopt, which is distinct from a typed "0".
    std::optional<std::int64_t> value;
  };
  const std::vector<Case> cases = {
      {"letters dropped", kRaw, "12ab3", "123", 123},
      {"only letters", kRaw, "abc", "", std::nullopt},
      {"a minus sign is no digit", kRaw, "-42", "42", 42},
      {"blanks and points dropped", kHeight, " 1.000 ", "1000", 1000},
      {"raw maximum", kRaw, "4294967295", "4294967295", NLOCKTIME_MAX},
      {"above the raw maximum", kRaw, "5000000000", "4294967295", NLOCKTIME_MAX},
      {"height maximum", kHeight, "499999999", "499999999", NLOCKTIME_BLOCKHEIGHT_MAX},
      {"above the height maximum", kHeight, "600000000", "499999999", NLOCKTIME_BLOCKHEIGHT_MAX},
      {"zero", kHeight, "0", "0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new editor for each case keeps text and mode from leaking into the next one.
    Shown s;
    QLineEdit* f = s.field(c.mode);
    QTest::keyClicks(f, c.typed);
    EXPECT_EQ(f->text(), c.shown);
    EXPECT_EQ(s.edit.get_locktime(), c.value);
  }
}

// A paste hands the filter the whole string at once, so it meets numbers that typing never builds
// up. Thirty nines exceed 64 bits and must still clamp to the maximum instead of overflowing or
// emptying the field. The Arabic-Indic and full-width cases rule out a Unicode digit test such as
// QChar::isDigit, which accepts those characters.
TEST(QtLockTime, PastedTextKeepsOnlyAsciiDigits) {
  struct Case {
    const char* what;
    Mode mode;
    QString pasted;
    QString shown;
  };
  const std::vector<Case> cases = {
      {"30 digits, raw", kRaw, QString(30, QLatin1Char('9')), "4294967295"},
      {"30 digits, height", kHeight, "1" + QString(29, QLatin1Char('0')), "499999999"},
      {"negative", kRaw, "-123456", "123456"},
      {"negative beyond 64 bits", kRaw, "-" + QString(25, QLatin1Char('7')), "4294967295"},
      {"Arabic-Indic digits", kRaw, QString::fromUtf8("\u0661\u0662\u0663"), ""},
      {"Arabic-Indic among ASCII", kHeight, QString::fromUtf8("4\u06656"), "46"},
      {"full-width digits", kRaw, QString::fromUtf8("\uff11\uff12"), ""},
      {"superscript digits", kRaw, QString::fromUtf8("7\u00b2"), "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shown s;
    QLineEdit* f = s.field(c.mode);
    // The clipboard is shared by the whole application, so it is filled right before the paste
    // that reads it.
    QApplication::clipboard()->setText(c.pasted);
    QTest::keyClick(f, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(f->text(), c.shown);
  }
}

TEST(QtLockTime, CursorStaysAmongTheDigits) {
  Shown s;
  QLineEdit* f = s.field(kRaw);
  QTest::keyClicks(f, "1234");
  QTest::keyClick(f, Qt::Key_Home);
  QTest::keyClick(f, Qt::Key_Right);
  QTest::keyClick(f, Qt::Key_Right);
  // The cursor stands at 2, after "12". The rejected key must leave it there, neither moving it on
  // nor sending it to the end, so that the following 9 lands between 2 and 3.
  QTest::keyClicks(f, "x");
  EXPECT_EQ(f->text(), "1234");
  EXPECT_EQ(f->cursorPosition(), 2);
  QTest::keyClicks(f, "9");
  EXPECT_EQ(f->text(), "12934");
  EXPECT_EQ(f->cursorPosition(), 3);
  // Clamping shortens the text: the cursor stays within it.
  QTest::keyClick(f, Qt::Key_End);
  // From "12934", five nines give 1293499999, still in range. The sixth makes 12934999999, eleven
  // digits, which clamps to a ten-digit text.
  QTest::keyClicks(f, "999999");
  EXPECT_EQ(f->text(), "4294967295");
  EXPECT_LE(f->cursorPosition(), f->text().size());
}

TEST(QtLockTime, ModifiedOnlyWhileFocused) {
  Shown s;
  QLineEdit* f = s.field(kHeight);
  ASSERT_TRUE(f->hasFocus());
  QTest::keyClicks(f, "12");
  EXPECT_TRUE(f->isModified());
  // The field is still marked modified from typing. Focus has to leave before the write, as the
  // test expects a write without focus to clear that mark.
  s.edit.mode_box()->setFocus();
  ASSERT_FALSE(f->hasFocus());
  s.edit.set_locktime(700000);
  EXPECT_EQ(f->text(), "700000");
  EXPECT_FALSE(f->isModified());
}

TEST(QtLockTime, ModeChangesCarryAcceptedValuesOnly) {
  Shown s;
  s.edit.set_locktime(700000);
  // Read before the switch to date mode, so the later comparison shows that the refused 700000 did
  // not touch the date.
  const QDateTime date_before = s.edit.date_edit()->dateTime();

  // 700000 is below the date editor's minimum: it keeps its date.
  s.edit.mode_box()->setCurrentIndex(kDate);
  EXPECT_EQ(s.edit.current_editor(), s.edit.date_edit());
  EXPECT_TRUE(s.edit.date_edit()->isVisible());
  EXPECT_TRUE(s.edit.date_edit()->isEnabled());
  EXPECT_FALSE(s.edit.height_edit()->isVisible());
  EXPECT_FALSE(s.edit.height_edit()->isEnabled());
  EXPECT_EQ(s.edit.date_edit()->dateTime(), date_before);

  // A date is above the height maximum: the height editor keeps 700000.
  s.edit.mode_box()->setCurrentIndex(kHeight);
  EXPECT_EQ(s.edit.height_edit()->text(), "700000");
  EXPECT_EQ(s.edit.get_locktime(), 700000);

  // The raw editor takes any lock time, a date's seconds too.
  s.edit.mode_box()->setCurrentIndex(kDate);
  s.edit.set_locktime(1700000000);
  s.edit.mode_box()->setCurrentIndex(kRaw);
  EXPECT_EQ(s.edit.raw_edit()->text(), "1700000000");
  s.edit.mode_box()->setCurrentIndex(kDate);
  EXPECT_EQ(s.edit.get_locktime(), 1700000000);
  EXPECT_EQ(s.edit.date_edit()->dateTime(), QDateTime::fromSecsSinceEpoch(1700000000));

  // A raw height reaches the height editor; an empty raw field empties it.
  s.edit.mode_box()->setCurrentIndex(kRaw);
  s.edit.set_locktime(12345);
  s.edit.mode_box()->setCurrentIndex(kHeight);
  EXPECT_EQ(s.edit.height_edit()->text(), "12345");
  s.edit.mode_box()->setCurrentIndex(kRaw);
  // An empty value is accepted by the height editor, unlike a date, so it is carried over and
  // replaces 12345 instead of leaving it in place.
  s.edit.set_locktime(std::nullopt);
  s.edit.mode_box()->setCurrentIndex(kHeight);
  EXPECT_EQ(s.edit.height_edit()->text(), "");
  EXPECT_EQ(s.edit.get_locktime(), std::nullopt);
}

TEST(QtLockTime, BoundsAndWritesOfEachEditor) {
  LockTimeEdit edit;
  struct Case {
    // These point into the edit object above, which must outlive the cases.
    const LockTimeEditor* editor;
    std::optional<std::int64_t> value;
    bool accepted;
  };
  // Heights end at 499999999 and dates begin at 500000000, so each side of that border is tried on
  // both editors. Zero is the exception: the date editor accepts it although it lies below its
  // minimum. NLOCKTIME_MAX + 1 must not wrap to 0, which the raw editor would accept.
  const std::vector<Case> cases = {
      {edit.raw_edit(), std::nullopt, true},  {edit.raw_edit(), 0, true},
      {edit.raw_edit(), NLOCKTIME_MAX, true}, {edit.raw_edit(), NLOCKTIME_MAX + 1, false},
      {edit.raw_edit(), -1, false},           {edit.height_edit(), NLOCKTIME_BLOCKHEIGHT_MAX, true},
      {edit.height_edit(), 500000000, false}, {edit.date_edit(), 0, true},
      {edit.date_edit(), 499999999, false},   {edit.date_edit(), 500000000, true},
      {edit.date_edit(), NLOCKTIME_MAX, true},
  };
  for (const Case& c : cases) {
    // -999 merely labels the empty value in the trace; no case uses it as a lock time.
    SCOPED_TRACE(c.value ? *c.value : -999);
    EXPECT_EQ(c.editor->is_acceptable_locktime(c.value), c.accepted);
  }

  // Writing clamps into the bounds.
  edit.raw_edit()->set_locktime(-5);
  EXPECT_EQ(edit.raw_edit()->text(), "0");
  edit.height_edit()->set_locktime(NLOCKTIME_MAX);
  EXPECT_EQ(edit.height_edit()->text(), "499999999");
  edit.height_edit()->set_locktime(std::nullopt);
  EXPECT_EQ(edit.height_edit()->text(), "");

  // The date editor shows the current time for what it does not accept.
  for (std::optional<std::int64_t> v : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0},
                                        std::optional<std::int64_t>{700000}}) {
    // A known past date is set first, so a write that did nothing would be caught instead of
    // passing on the time left by the previous round.
    edit.date_edit()->set_locktime(1600000000);
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // Zero shows the current time as well, even though is_acceptable_locktime allows it for this
    // editor.
    edit.date_edit()->set_locktime(v);
    const std::int64_t shown = edit.date_edit()->get_locktime().value();
    // The clock is read before and after the write, with a second of slack on either side, because
    // time moves on during the test.
    EXPECT_GE(shown, before - 1);
    EXPECT_LE(shown, QDateTime::currentSecsSinceEpoch() + 1);
  }
  EXPECT_EQ(edit.date_edit()->minimumDateTime(), QDateTime::fromSecsSinceEpoch(500000000));
  EXPECT_EQ(edit.date_edit()->maximumDateTime(), QDateTime::fromSecsSinceEpoch(NLOCKTIME_MAX));
}

}  // namespace
}  // namespace vantorel::qt
