/*
 * Turns a slider position into a fee rate and reports it through a callback, while a combo box
 * selects how positions are read. The two meet in the configuration: the box writes the mode there
 * and calls the slider's update(), which reads mode, range and position back. A change of value
 * then reaches moved(), which works out the rate, refreshes the tool tip and runs the callback.
 */
#include "gui/qt/fee_slider.h"

#include <QCursor>
#include <QToolTip>

#include "core/i18n.h"
#include "core/simple_config.h"
#include "gui/qt/util.h"

namespace vantorel::qt {
namespace {

const char* const kInactiveStyle =
    "QSlider::groove:horizontal {"
    "border: 1px solid #999999;"
    "height: 8px;"
    "background: #B1B1B1;"
    "margin: 2px 0;"
    "}"
    "QSlider::handle:horizontal {"
    "background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #b4b4b4, stop:1 #8f8f8f);"
    "border: 1px solid #5c5c5c;"
    "width: 12px;"
    "margin: -2px 0;"
    "border-radius: 3px;"
    "}";

}  // namespace

FeeSlider::FeeSlider(QWidget* window, SimpleConfig& config, Callback callback)
    : QSlider(Qt::Horizontal, window), window_(window), config_(config), callback_(std::move(callback)) {
  update();
  // Connected after the first update: building the slider runs no callback.
  connect(this, &QSlider::valueChanged, this, guarded(this, [this](int pos) { moved(pos); }));
}

void FeeSlider::moved(int pos) {
  std::lock_guard guard(lock_);
  std::optional<std::int64_t> fee_rate;
  if (dyn_)
    fee_rate = config_.use_mempool_fees() ? config_.depth_to_fee(pos) : config_.eta_to_fee(pos);
  else
    fee_rate = SimpleConfig::static_fee(pos);
  const QString tooltip = get_tooltip(pos, fee_rate);
  QToolTip::showText(QCursor::pos(), tooltip, this);
  setToolTip(tooltip);
  if (callback_) callback_(dyn_, pos, fee_rate);
}

QString FeeSlider::get_tooltip(int pos, std::optional<std::int64_t> fee_rate) const {
  const bool mempool = config_.use_mempool_fees();
  const auto [target, estimate] = config_.get_fee_text(pos, dyn_, mempool, fee_rate);
  if (dyn_)
    return qtr("Target") + ": " + QString::fromStdString(target) + "\n" + qtr("Current rate") + ": " +
           QString::fromStdString(estimate);
  return qtr("Fixed rate") + ": " + QString::fromStdString(target) + "\n" + qtr("Estimate") + ": " +
         QString::fromStdString(estimate);
}

void FeeSlider::update() {
  // setRange and setValue emit valueChanged at once, so moved() takes this lock again on the same
  // thread; that is why the mutex is recursive.
  std::lock_guard guard(lock_);
  // Set before the range and value, since moved() may run from those calls and reads the mode.
  dyn_ = config_.is_dynfee();
  const bool mempool = config_.use_mempool_fees();
  const vantorel::FeeSlider s = config_.get_fee_slider(dyn_, mempool);
  // Shrinking the range can itself move the slider: from position 9 with a new maximum of 4,
  // moved(4) runs before setValue sets the configured position.
  setRange(0, static_cast<int>(s.max_pos));
  setValue(static_cast<int>(s.pos));
  // An unchanged value emits no signal, so the tip is set here too; the mode may have changed its
  // text.
  setToolTip(get_tooltip(static_cast<int>(s.pos), s.fee_rate));
}

void FeeSlider::activate() {
  active_ = true;
  setStyleSheet(QString());
}

void FeeSlider::deactivate() {
  // Only the flag and the look change: a greyed slider can still be moved and still runs the
  // callback.
  active_ = false;
  setStyleSheet(QString::fromLatin1(kInactiveStyle));
}

// ---------------------------------------------------------------------------

FeeComboBox::FeeComboBox(FeeSlider& fee_slider, QWidget* parent) : QComboBox(parent), fee_slider_(fee_slider) {
  addItems({qtr("Static"), qtr("ETA"), qtr("Mempool")});
  SimpleConfig& config = fee_slider_.config();
  // The reverse of on_fee_type: 0 is static, 1 ETA and 2 mempool. It runs before the connection
  // below, so showing the mode writes nothing back.
  setCurrentIndex(!config.is_dynfee() ? 0 : (config.use_mempool_fees() ? 2 : 1));
  connect(this, qOverload<int>(&QComboBox::currentIndexChanged), this,
          guarded(this, [this](int index) { on_fee_type(index); }));
}

QString FeeComboBox::help_msg() {
  return qtr("Static: the fee slider uses static values") + "\n" +
         qtr("ETA: fee rate is based on average confirmation time estimates") + "\n" +
         qtr("Mempool based: fee rate is targeting a depth in the memory pool");
}

void FeeComboBox::on_fee_type(int index) {
  SimpleConfig& config = fee_slider_.config();
  // Both keys must be set before update() reads them. Index 1 stores mempool_fees false and
  // dynamic_fees true; index 2 stores true for both.
  config.set_key("mempool_fees", index == 2);
  config.set_key("dynamic_fees", index > 0);
  fee_slider_.update();
}

}  // namespace vantorel::qt
