// Amount fields: a line edit that can be frozen, the field that keeps only
// the digits of a number and draws its unit inside, its coin variant in the
// wallet's display unit, and the fee-rate field.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QLineEdit>
#include <QString>

#include "core/decimal.h"
#include "core/format.h"
#include "gui/qt/main_window.h"

class QPaintEvent;

namespace vantorel::qt {

class FreezableLineEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit FreezableLineEdit(QWidget* parent = nullptr) : QLineEdit(parent) {}
  // Read-only while frozen; the frame is drawn only when not frozen.
  void setFrozen(bool frozen);

 Q_SIGNALS:
  void frozen();
};

// Holds an amount as the user means it: digits and, unless whole numbers
// are required, one decimal separator, a point or a comma, with at most
// max_precision() decimals.  A key that would make the text anything else
// is refused where it is typed; a text put in otherwise (pasted, dropped)
// that is no amount stays, shown red, and gives no amount.  "!" alone
// emits shortcut() and stays.  Its decimal point is 8 (fiat amounts).
class AmountEdit : public FreezableLineEdit, public AmountField {
  Q_OBJECT

 public:
  // `base_unit` gives the unit drawn inside the field (empty function: no
  // unit).
  explicit AmountEdit(std::function<QString()> base_unit, bool is_int = false, QWidget* parent = nullptr);

  virtual int decimal_point() const { return 8; }
  int max_precision() const { return decimal_point() + extra_precision; }
  bool is_int() const { return is_int_; }
  QString base_unit() const { return base_unit_ ? base_unit_() : QString(); }

  // The text as a number (a whole one with is_int); none when it is none.
  std::optional<Decimal> get_amount() const override;
  // The text becomes the whole number (none empties the field).
  void setAmount(std::optional<std::int64_t> amount) override;

  // AmountField
  void setText(const QString& text) override { QLineEdit::setText(text); }
  // The caller's style, shown unless the field is red (below).
  void setStyleSheet(const QString& sheet) override;
  void connect_text_changed(std::function<void()> on_change) override;

  // The text is no amount (and is shown red).
  bool is_invalid() const { return invalid_; }
  // Shows the field red although its amount is valid (more than can be
  // spent, say); false gives the usual style back.
  void set_warning(bool on);
  bool has_warning() const { return warning_; }

  // The text with a point as the decimal separator, when it is an amount
  // (or empty); none otherwise.
  std::optional<QString> amount_text() const;

  int extra_precision = 0;

 Q_SIGNALS:
  void shortcut();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void numbify();
  void apply_style();

  std::function<QString()> base_unit_;
  bool is_int_ = false;
  // Set while a text that is no number is shown on purpose.
  bool keep_text_ = false;
  // Set while a typed key edits the text.
  bool typing_ = false;
  bool invalid_ = false;
  bool warning_ = false;
  // The last text that was an amount, and the caller's style.
  QString last_good_;
  QString style_;
};

// A coin amount in base units, typed in the display unit of a decimal
// point (the window's setting, read at each use).
class BTCAmountEdit : public AmountEdit {
  Q_OBJECT

 public:
  explicit BTCAmountEdit(std::function<int()> decimal_point, bool is_int = false, QWidget* parent = nullptr);

  int decimal_point() const override { return decimal_point_(); }
  // Base units: the text times 10^max_precision(), truncated, then divided
  // by 10^extra_precision (a decimal when there is extra precision).
  std::optional<Decimal> get_amount() const override;
  // None empties the field (and always notifies a text change); otherwise
  // the amount in the display unit ("1.5", "150000000" at decimal point 0).
  void setAmount(std::optional<std::int64_t> amount) override;
  // Shows "max".
  void setAmount(SpendMax);

 protected:
  void clear_and_notify();
  std::function<int()> decimal_point_;
};

// A fee rate in base units per byte with one decimal ("sat/byte"); its
// callers give it decimal point 0.
class FeerateEdit : public BTCAmountEdit {
  Q_OBJECT

 public:
  explicit FeerateEdit(std::function<int()> decimal_point, QWidget* parent = nullptr);

  // Rounded to one decimal, halves toward the smaller value.
  std::optional<Decimal> get_amount() const override;
  void setAmount(std::optional<std::int64_t> amount) override;
  void setAmount(const Decimal& rate);
};

}  // namespace vantorel::qt
