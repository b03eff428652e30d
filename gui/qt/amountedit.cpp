#include "gui/qt/amountedit.h"

#include <algorithm>

#include <QKeyEvent>
#include <QKeySequence>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

#include "gui/qt/color_scheme.h"
#include "gui/qt/util.h"

namespace vantorel::qt {

void FreezableLineEdit::setFrozen(bool frozen) {
  setReadOnly(frozen);
  setFrame(!frozen);
  Q_EMIT this->frozen();
}

// ---------------------------------------------------------------------------

AmountEdit::AmountEdit(std::function<QString()> base_unit, bool is_int, QWidget* parent)
    : FreezableLineEdit(parent), base_unit_(std::move(base_unit)), is_int_(is_int) {
  connect(this, &QLineEdit::textChanged, this, guarded(this, [this] { numbify(); }));
  setFixedWidth(16 * char_width_in_lineedit());
}

namespace {

// `text` with a point as the decimal separator when it is an amount of at
// most `max_decimals` decimals (surrounding blanks allowed; empty is no
// amount yet, but valid); none otherwise.  One separator at most: a point,
// or a comma (where the user's locale writes it so, or where it is the only
// separator; a text with both is read neither way).
std::optional<QString> normalized_amount(const QString& text, bool is_int, int max_decimals) {
  const QString t = text.trimmed();
  QString out;
  out.reserve(t.size());
  qsizetype separator = -1;
  for (qsizetype i = 0; i < t.size(); ++i) {
    const QChar c = t[i];
    if (c >= '0' && c <= '9') {
      out.append(c);
    } else if (c == '.' || c == ',') {
      if (is_int || separator >= 0 || max_decimals <= 0) return std::nullopt;
      separator = i;
      out.append('.');
    } else {
      return std::nullopt;
    }
  }
  if (separator >= 0 && t.size() - separator - 1 > max_decimals) return std::nullopt;
  return out;
}

}  // namespace

std::optional<QString> AmountEdit::amount_text() const {
  return normalized_amount(text(), is_int_, max_precision());
}

void AmountEdit::keyPressEvent(QKeyEvent* event) {
  // A key that enters text; a paste through the keyboard is no typing.
  const bool typed = !event->text().isEmpty() && event->text().at(0).isPrint() &&
                     !event->matches(QKeySequence::Paste) &&
                     !(event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier));
  typing_ = typed;
  try {
    FreezableLineEdit::keyPressEvent(event);
  } catch (...) {
    typing_ = false;
    throw;
  }
  typing_ = false;
}

void AmountEdit::numbify() {
  if (keep_text_) return;
  const QString text = this->text();
  if (text.trimmed() == QStringLiteral("!")) {
    Q_EMIT shortcut();
    return;
  }
  if (amount_text()) {
    last_good_ = text;
    if (invalid_) {
      invalid_ = false;
      apply_style();
    }
    // Whether the user typed this (a program's setText clears the flag).
    setModified(hasFocus());
    return;
  }
  if (typing_) {
    // Refused where it is typed: the text goes back to what it was.
    const int pos = cursorPosition();
    typing_ = false;
    setText(last_good_);
    setModified(true);
    setCursorPosition(std::max(0, std::min<int>(pos - 1, static_cast<int>(last_good_.size()))));
    return;
  }
  // Put in otherwise: kept, shown red, and no amount.
  if (!invalid_) {
    invalid_ = true;
    apply_style();
  }
}

void AmountEdit::setStyleSheet(const QString& sheet) {
  style_ = sheet;
  apply_style();
}

void AmountEdit::set_warning(bool on) {
  if (warning_ == on) return;
  warning_ = on;
  apply_style();
}

void AmountEdit::apply_style() {
  QWidget::setStyleSheet(invalid_ || warning_ ? ColorScheme::RED.as_stylesheet() : style_);
}

void AmountEdit::paintEvent(QPaintEvent* event) {
  QLineEdit::paintEvent(event);
  const QString unit = base_unit();
  if (unit.isEmpty()) return;
  QStyleOptionFrame panel;
  initStyleOption(&panel);
  QRect rect = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
  rect.adjust(2, 0, -10, 0);
  QPainter painter(this);
  painter.setPen(ColorScheme::GRAY.as_color());
  painter.drawText(rect, Qt::AlignRight | Qt::AlignVCenter, unit);
}

std::optional<Decimal> AmountEdit::get_amount() const {
  const std::optional<QString> t = amount_text();
  if (!t || t->isEmpty()) return std::nullopt;
  const std::optional<Decimal> x = Decimal::parse(t->toStdString());
  if (!x || !x->is_finite()) return std::nullopt;
  if (is_int_) {
    if (!x->is_integer()) return std::nullopt;
    return Decimal::from_int(x->to_integer());
  }
  return x;
}

void AmountEdit::setAmount(std::optional<std::int64_t> amount) {
  setText(amount ? QString::number(*amount) : QString());
}

void AmountEdit::connect_text_changed(std::function<void()> on_change) {
  connect(this, &QLineEdit::textChanged, this, guarded(this, [f = std::move(on_change)] { f(); }));
}

// ---------------------------------------------------------------------------

BTCAmountEdit::BTCAmountEdit(std::function<int()> decimal_point, bool is_int, QWidget* parent)
    : AmountEdit({}, is_int, parent), decimal_point_(std::move(decimal_point)) {
  base_unit_ = [this] { return QString::fromStdString(decimal_point_to_base_unit_name(decimal_point_())); };
}

std::optional<Decimal> BTCAmountEdit::get_amount() const {
  const std::optional<QString> t = amount_text();
  if (!t || t->isEmpty()) return std::nullopt;
  const std::optional<Decimal> x = Decimal::parse(t->toStdString());
  if (!x || !x->is_finite()) return std::nullopt;
  try {
    const Decimal scaled = Decimal::from_int(x->scaleb(max_precision()).to_integer());
    if (extra_precision == 0) return scaled;
    const Decimal result = scaled.scaleb(-extra_precision);
    if (is_int_) return Decimal::from_int(result.to_integer());
    return result;
  } catch (const DecimalError&) {
    return std::nullopt;
  }
}

void BTCAmountEdit::clear_and_notify() {
  // Listeners hear of the cleared amount even when the field was empty.
  if (text().isEmpty())
    Q_EMIT textChanged(QString());
  else
    setText(QString());
}

void BTCAmountEdit::setAmount(std::optional<std::int64_t> amount) {
  if (!amount) {
    clear_and_notify();
    return;
  }
  setText(QString::fromStdString(format_satoshis_plain(Amount(*amount), decimal_point())));
}

void BTCAmountEdit::setAmount(SpendMax) {
  // "max" is no number: the digit filter leaves it alone this once.
  keep_text_ = true;
  try {
    setText(QStringLiteral("max"));
  } catch (...) {
    keep_text_ = false;
    throw;
  }
  keep_text_ = false;
}

// ---------------------------------------------------------------------------

FeerateEdit::FeerateEdit(std::function<int()> decimal_point, QWidget* parent)
    : BTCAmountEdit(std::move(decimal_point), false, parent) {
  extra_precision = FEERATE_PRECISION;
  base_unit_ = [] { return QStringLiteral("sat/byte"); };
}

std::optional<Decimal> FeerateEdit::get_amount() const { return quantize_feerate(BTCAmountEdit::get_amount()); }

void FeerateEdit::setAmount(std::optional<std::int64_t> amount) {
  if (!amount) {
    clear_and_notify();
    return;
  }
  setAmount(Decimal(*amount));
}

void FeerateEdit::setAmount(const Decimal& rate) {
  if (!rate.is_finite()) {
    clear_and_notify();
    return;
  }
  setText(QString::fromStdString(format_satoshis_plain(Amount(quantize_feerate(rate)), decimal_point())));
}

}  // namespace vantorel::qt
