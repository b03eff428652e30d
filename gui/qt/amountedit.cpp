#include "gui/qt/amountedit.h"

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

void AmountEdit::numbify() {
  if (keep_text_) return;
  const QString text = this->text().trimmed();
  if (text == QStringLiteral("!")) {
    Q_EMIT shortcut();
    return;
  }
  const int pos = cursorPosition();
  QString s;
  s.reserve(text.size());
  for (QChar c : text)
    if ((c >= '0' && c <= '9') || (!is_int_ && c == '.')) s.append(c);
  if (!is_int_) {
    const qsizetype p = s.indexOf('.');
    if (p >= 0) {
      QString digits = s;
      digits.remove('.');
      s = digits.left(p) + '.' + digits.mid(p, max_precision());
    }
  }
  if (s != this->text()) setText(s);
  // setText clears the modified flag: keep whether the user typed this.
  setModified(hasFocus());
  setCursorPosition(pos);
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
  const std::optional<Decimal> x = Decimal::parse(text().toStdString());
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
  const std::optional<Decimal> x = Decimal::parse(text().toStdString());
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
