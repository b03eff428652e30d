// The lock-time editor: a mode box ("Raw", "Block height", "Date") over
// three editors sharing one bounds rule, of which one is current.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QDateTimeEdit>
#include <QLineEdit>
#include <QWidget>

class QComboBox;
class QPaintEvent;

namespace vantorel::qt {

// The bounds every lock-time editor shares; an editor narrows them.
class LockTimeEditor {
 public:
  virtual ~LockTimeEditor() = default;

  virtual std::int64_t min_allowed_value() const;
  virtual std::int64_t max_allowed_value() const;

  // An empty value (none or zero) is always accepted; any other value must
  // lie within the bounds.
  bool is_acceptable_locktime(std::optional<std::int64_t> value) const;

  virtual std::optional<std::int64_t> get_locktime() const = 0;
  virtual void set_locktime(std::optional<std::int64_t> value) = 0;

  // The editor as a widget, to show, hide and enable.
  virtual QWidget* widget() = 0;
};

// A whole number typed as digits only, clamped into the bounds.
class LockTimeRawEdit : public QLineEdit, public LockTimeEditor {
  Q_OBJECT

 public:
  explicit LockTimeRawEdit(QWidget* parent = nullptr);

  std::optional<std::int64_t> get_locktime() const override;
  // None empties the field; a number is clamped and shown.
  void set_locktime(std::optional<std::int64_t> value) override;
  // A text: its digits 0 to 9 make the number (none without digits).
  void set_locktime_text(const QString& text);
  QWidget* widget() override { return this; }

 protected:
  void numbify();
};

// A block height, with the grey word "height" drawn inside at the right.
class LockTimeHeightEdit : public LockTimeRawEdit {
  Q_OBJECT

 public:
  explicit LockTimeHeightEdit(QWidget* parent = nullptr);

  std::int64_t max_allowed_value() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A date and time in local time, read as seconds since 1970.
class LockTimeDateEdit : public QDateTimeEdit, public LockTimeEditor {
  Q_OBJECT

 public:
  explicit LockTimeDateEdit(QWidget* parent = nullptr);

  std::int64_t min_allowed_value() const override;
  std::int64_t max_allowed_value() const override;

  std::optional<std::int64_t> get_locktime() const override;
  // A value this editor does not accept, or none, shows the current date
  // and time.
  void set_locktime(std::optional<std::int64_t> value) override;
  QWidget* widget() override { return this; }
};

class LockTimeEdit : public QWidget {
  Q_OBJECT

 public:
  explicit LockTimeEdit(QWidget* parent = nullptr);

  // Both act on the current editor.
  std::optional<std::int64_t> get_locktime() const;
  void set_locktime(std::optional<std::int64_t> value);

  QComboBox* mode_box() const { return combo_; }
  LockTimeRawEdit* raw_edit() const { return raw_; }
  LockTimeHeightEdit* height_edit() const { return height_; }
  LockTimeDateEdit* date_edit() const { return date_; }
  LockTimeEditor* current_editor() const { return editor_; }

 private:
  void on_current_index_changed(int index);

  QComboBox* combo_ = nullptr;
  LockTimeRawEdit* raw_ = nullptr;
  LockTimeHeightEdit* height_ = nullptr;
  LockTimeDateEdit* date_ = nullptr;
  std::vector<LockTimeEditor*> editors_;
  LockTimeEditor* editor_ = nullptr;
};

}  // namespace vantorel::qt
