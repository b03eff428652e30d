/*
 * Edits a lock time as a raw number, a block height or a date, with a combo box choosing which of
 * the three editors is current. The editors share one interface, and their virtual bounds decide
 * what they accept, so the number fields clamp with the same code but different limits. Typing in
 * a number field runs numbify, which filters the digits and writes the clamped number back. On a
 * change of mode the old editor's value moves to the new one if it fits there. Height and date
 * ranges do not overlap, so a nonzero value passes between those two modes in neither direction.
 */
#include "gui/qt/locktimeedit.h"

#include <algorithm>
#include <limits>

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

#include "core/bitcoin.h"
#include "gui/qt/color_scheme.h"
#include "gui/qt/util.h"

namespace vantorel::qt {

namespace {

// QChar::isDigit would also accept digits of other scripts, which digits_value cannot convert by
// subtracting '0'.
bool is_ascii_digit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// The number of a string of ASCII digits; a number too large for 64 bits
// comes out as the largest one, which every clamp brings into bounds.
std::optional<std::int64_t> digits_value(const QString& digits) {
  if (digits.isEmpty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t x = 0;
  for (QChar c : digits) {
    const int d = c.unicode() - '0';
    // Tests before multiplying, so x * 10 + d cannot overflow. With x = 922337203685477580, the
    // digit 7 still fits and gives exactly kMax, while 8 lowers the limit to 922337203685477579
    // and returns kMax early.
    if (x > (kMax - d) / 10) return kMax;
    x = x * 10 + d;
  }
  return x;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bounds

std::int64_t LockTimeEditor::min_allowed_value() const { return NLOCKTIME_MIN; }
std::int64_t LockTimeEditor::max_allowed_value() const { return NLOCKTIME_MAX; }

// The bounds are virtual, so the same value can be accepted by one editor and refused by another.
bool LockTimeEditor::is_acceptable_locktime(std::optional<std::int64_t> value) const {
  if (!value || *value == 0) return true;
  return min_allowed_value() <= *value && *value <= max_allowed_value();
}

// ---------------------------------------------------------------------------
// Raw and height editors

LockTimeRawEdit::LockTimeRawEdit(QWidget* parent) : QLineEdit(parent) {
  setFixedWidth(14 * char_width_in_lineedit());
  connect(this, &QLineEdit::textChanged, this, [this] { numbify(); });
}

// Runs on each text change, including the one its own setText causes. That nested run finds the
// text already normal and writes nothing, which ends the recursion. With "12a3" and the cursor
// after the "a", the field becomes "123" with the cursor after the 2.
void LockTimeRawEdit::numbify() {
  const QString text = this->text();
  // The cursor stays behind the same digits it was behind.
  const int pos = cursorPosition();
  int digits_before = 0;
  QString digits;
  digits.reserve(text.size());
  for (int i = 0; i < text.size(); ++i) {
    if (!is_ascii_digit(text[i])) continue;
    digits.append(text[i]);
    if (i < pos) ++digits_before;
  }
  set_locktime_text(digits);
  // Writing the text clears the modified mark: it stands for the user's
  // typing, so it holds only while the field has the focus.
  setModified(hasFocus());
  // The new text can be shorter than the digits counted, as leading zeros vanish and large numbers
  // are clamped: "007" with the cursor at the end counts 3 digits, but "7" allows only position 1.
  setCursorPosition(std::min<int>(digits_before, static_cast<int>(this->text().size())));
}

std::optional<std::int64_t> LockTimeRawEdit::get_locktime() const {
  const QString t = text();
  // An empty field means no lock time, which is distinct from a typed 0.
  if (t.isEmpty() || !std::all_of(t.begin(), t.end(), is_ascii_digit)) return std::nullopt;
  return digits_value(t);
}

void LockTimeRawEdit::set_locktime_text(const QString& text) {
  QString digits;
  for (QChar c : text)
    if (is_ascii_digit(c)) digits.append(c);
  set_locktime(digits_value(digits));
}

void LockTimeRawEdit::set_locktime(std::optional<std::int64_t> value) {
  QString shown;
  if (value) shown = QString::number(std::clamp(*value, min_allowed_value(), max_allowed_value()));
  // Writing only on a difference is what stops numbify and setText from calling each other without
  // end.
  if (shown != text()) setText(shown);
}

LockTimeHeightEdit::LockTimeHeightEdit(QWidget* parent) : LockTimeRawEdit(parent) {
  // Replaces the narrower width set by the base constructor, leaving room for the word that
  // paintEvent draws.
  setFixedWidth(20 * char_width_in_lineedit());
}

std::int64_t LockTimeHeightEdit::max_allowed_value() const { return NLOCKTIME_BLOCKHEIGHT_MAX; }

void LockTimeHeightEdit::paintEvent(QPaintEvent* event) {
  // The base paints first, so the word lies on top of the field, and its painter is finished
  // before another is opened on this widget.
  LockTimeRawEdit::paintEvent(event);
  QStyleOptionFrame panel;
  initStyleOption(&panel);
  QRect rect = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
  rect.adjust(2, 0, -10, 0);
  QPainter painter(this);
  painter.setPen(ColorScheme::GRAY.as_color());
  painter.drawText(rect, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("height"));
}

// ---------------------------------------------------------------------------
// Date editor

namespace {

// The latest time the platform's date-times represent among the lock
// times, in seconds since 1970.
std::int64_t representable_max() {
  // Computed once, on first use. If NLOCKTIME_MAX does not survive the round trip through
  // QDateTime, the limit falls back to 2147483647, the largest signed 32-bit number.
  static const std::int64_t max = [] {
    const QDateTime dt = QDateTime::fromSecsSinceEpoch(NLOCKTIME_MAX);
    return dt.isValid() && dt.toSecsSinceEpoch() == NLOCKTIME_MAX ? NLOCKTIME_MAX : std::int64_t{2147483647};
  }();
  return max;
}

}  // namespace

LockTimeDateEdit::LockTimeDateEdit(QWidget* parent) : QDateTimeEdit(parent) {
  setDateTimeRange(QDateTime::fromSecsSinceEpoch(min_allowed_value()),
                   QDateTime::fromSecsSinceEpoch(max_allowed_value()));
  // A lock time counts seconds: they are shown too.
  setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  setDateTime(QDateTime::currentDateTime());
}

// Starts one above the largest block height, so a number is never valid as both a height and a
// date.
std::int64_t LockTimeDateEdit::min_allowed_value() const { return NLOCKTIME_BLOCKHEIGHT_MAX + 1; }
std::int64_t LockTimeDateEdit::max_allowed_value() const { return representable_max(); }

// A date field has no empty state, so this returns a time even after set_locktime was given none.
std::optional<std::int64_t> LockTimeDateEdit::get_locktime() const { return dateTime().toSecsSinceEpoch(); }

void LockTimeDateEdit::set_locktime(std::optional<std::int64_t> value) {
  // Zero means no lock time, like none: it is no date to show.
  if (!value || *value == 0 || !is_acceptable_locktime(value)) {
    setDateTime(QDateTime::currentDateTime());
    return;
  }
  setDateTime(QDateTime::fromSecsSinceEpoch(*value));
}

// ---------------------------------------------------------------------------
// The editor with its mode box

LockTimeEdit::LockTimeEdit(QWidget* parent) : QWidget(parent) {
  auto* hbox = new QHBoxLayout(this);
  hbox->setContentsMargins(0, 0, 0, 0);
  hbox->setSpacing(0);

  raw_ = new LockTimeRawEdit(this);
  height_ = new LockTimeHeightEdit(this);
  date_ = new LockTimeDateEdit(this);
  // The order must match the combo box entries, because the box's index selects from this list.
  editors_ = {raw_, height_, date_};

  combo_ = new QComboBox(this);
  combo_->addItems({qtr("Raw"), qtr("Block height"), qtr("Date")});
  // The index and editor_ are set together, before the signal is connected, so the handler does
  // not run during construction.
  combo_->setCurrentIndex(1);
  editor_ = height_;

  hbox->addWidget(combo_);
  for (LockTimeEditor* e : editors_) {
    hbox->addWidget(e->widget());
    e->widget()->setVisible(e == editor_);
    e->widget()->setEnabled(e == editor_);
  }
  hbox->addStretch(1);

  connect(combo_, &QComboBox::currentIndexChanged, this, [this](int index) { on_current_index_changed(index); });
}

void LockTimeEdit::on_current_index_changed(int index) {
  // Qt reports -1 when the box has no current entry; the current editor then stays.
  if (index < 0 || index >= static_cast<int>(editors_.size())) return;
  for (LockTimeEditor* e : editors_) {
    e->widget()->setVisible(false);
    e->widget()->setEnabled(false);
  }
  // Must be read before editor_ is switched, or the new editor would be asked for its own value.
  const std::optional<std::int64_t> previous = editor_->get_locktime();
  editor_ = editors_[static_cast<std::size_t>(index)];
  // A refused value leaves the new editor with what it held before: a height does not reach the
  // date field, but it does reach the raw one. An empty raw field empties the height field and
  // sets the date field to the current time.
  if (editor_->is_acceptable_locktime(previous)) editor_->set_locktime(previous);
  editor_->widget()->setVisible(true);
  editor_->widget()->setEnabled(true);
}

std::optional<std::int64_t> LockTimeEdit::get_locktime() const { return editor_->get_locktime(); }

// The mode does not follow the value: in height mode, a number above NLOCKTIME_BLOCKHEIGHT_MAX is
// clamped to that bound.
void LockTimeEdit::set_locktime(std::optional<std::int64_t> value) { editor_->set_locktime(value); }

}  // namespace vantorel::qt
