// The fee slider of the Send tab and its mode box (static rates, ETA
// targets or mempool depths).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include <QComboBox>
#include <QSlider>
#include <QString>

namespace vantorel {
class SimpleConfig;
}

namespace vantorel::qt {

class FeeSlider : public QSlider {
  Q_OBJECT

 public:
  // (dynamic, position, fee rate in base units per 1000 bytes; none when
  // the estimate is missing)
  using Callback = std::function<void(bool dyn, int pos, std::optional<std::int64_t> fee_rate)>;

  FeeSlider(QWidget* window, SimpleConfig& config, Callback callback);

  // Reads the mode and position from the configuration; moving the slider
  // there runs the callback.
  void update();
  void activate();
  void deactivate();
  bool is_active() const { return active_; }
  bool dyn() const { return dyn_; }
  SimpleConfig& config() const { return config_; }

  // The tool tip of a position and rate in the current mode.
  QString get_tooltip(int pos, std::optional<std::int64_t> fee_rate) const;

 private:
  void moved(int pos);

  QWidget* window_;
  SimpleConfig& config_;
  Callback callback_;
  bool dyn_ = false;
  bool active_ = true;
  std::recursive_mutex lock_;
};

class FeeComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit FeeComboBox(FeeSlider& fee_slider, QWidget* parent = nullptr);
  static QString help_msg();

 private:
  void on_fee_type(int index);
  FeeSlider& fee_slider_;
};

}  // namespace vantorel::qt
