/*
 * Turns text into QR modules with libqrencode, paints them at a whole-pixel scale and offers the
 * picture for copying or saving. setData encodes once and keeps the symbol; paintEvent reads that
 * stored symbol and works out the geometry afresh from the current widget size. The dialog wraps
 * one such widget and takes its image output by grabbing it, so a copied or saved picture has the
 * size shown on screen rather than a fixed resolution.
 */
#include "gui/qt/qrcodewidget.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QCursor>
#include <QFileDialog>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QToolTip>

#include "gui/qt/main_window.h"

namespace vantorel::qt {

namespace {
// White pixels kept on each side of the symbol. The symbol carries no quiet border of its own, so
// scanners depend on this margin plus whatever the rounding in qr_geometry leaves over.
constexpr int MARGIN = 10;
}

std::optional<QRSymbol> encode_qr(const QString& data) {
  const QByteArray utf8 = data.toUtf8();
  struct Free {
    void operator()(QRcode* c) const { QRcode_free(c); }
  };
  std::unique_ptr<QRcode, Free> code;
  if (utf8.contains('\0'))
    // The mode-splitting encoder stops at a NUL: all of it as 8-bit data.
    code.reset(QRcode_encodeData(static_cast<int>(utf8.size()), reinterpret_cast<const unsigned char*>(utf8.constData()),
                                 0, QR_ECLEVEL_L));
  else
    code.reset(QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1));
  // Null means the encoder refused the input. The caller then holds data without a symbol, which
  // paintEvent shows as a plain white area.
  if (!code) return std::nullopt;
  QRSymbol symbol;
  symbol.size = code->width;
  const std::size_t count = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  symbol.dark.resize(count);
  // The lowest bit of each byte is the module's colour (1 dark).
  for (std::size_t i = 0; i < count; ++i) symbol.dark[i] = (code->data[i] & 1) != 0;
  return symbol;
}

// With a frame of 300 and 25 modules, box is 280 / 25 = 11, size 275 and left 12.5.
QRGeometry qr_geometry(int frame, int modules) {
  QRGeometry g;
  if (modules <= 0) return g;
  // Below 20 px the numerator is negative, so the clamp keeps box from going under 0. Box is also
  // 0 when a module would get less than one pixel.
  g.box = std::max(0, (frame - 2 * MARGIN) / modules);
  g.size = modules * g.box;
  g.left = (frame - g.size) / 2.0;
  return g;
}

// ---------------------------------------------------------------------------

QRCodeWidget::QRCodeWidget(const std::optional<QString>& data, std::optional<int> fixed_size, QWidget* parent)
    : QWidget(parent), fixed_size_(fixed_size) {
  setAccessibleName(qtr("QR code"));
  if (fixed_size_) setFixedSize(*fixed_size_, *fixed_size_);
  setData(data);
}

void QRCodeWidget::setData(const std::optional<QString>& data) {
  data_ = data;
  // Dropped first, so that clearing the data also clears the old symbol.
  symbol_.reset();
  if (data_) {
    symbol_ = encode_qr(*data_);
    // 25 modules ask for 125 px a side. At that size the margins take 20 px, so a module is drawn
    // (125 - 20) / 25 = 4 px wide, not 5.
    if (symbol_ && !fixed_size_) setMinimumSize(5 * symbol_->size, 5 * symbol_->size);
  }
  update();
}

void QRCodeWidget::paintEvent(QPaintEvent* /*e*/) {
  if (!data_) return;
  QPainter qp(this);
  if (!symbol_) {
    qp.fillRect(rect(), Qt::white);
    return;
  }
  // The symbol lives in a square of the shorter side, placed at the top left; the rest of a wider
  // or taller widget keeps its background.
  const int frame = std::min(width(), height());
  const int n = symbol_->size;
  const QRGeometry g = qr_geometry(frame, n);
  // Whole pixels (whole device pixels at any integer scale): each module
  // covers box x box pixels, a run of dark modules in a row one rectangle.
  const int left = static_cast<int>(g.left);
  const int top = left;
  qp.fillRect(QRect(0, 0, frame, frame), Qt::white);
  if (g.box == 0) return;
  const QColor black(Qt::black);
  for (int r = 0; r < n; ++r) {
    int c = 0;
    while (c < n) {
      if (!symbol_->is_dark(r, c)) {
        ++c;
        continue;
      }
      // A run from column 3 up to 7 with box 11 and left 12 becomes one rectangle at x = 12 + 33 =
      // 45, 44 px wide.
      const int start = c;
      while (c < n && symbol_->is_dark(r, c)) ++c;
      qp.fillRect(QRect(left + start * g.box, top + r * g.box, (c - start) * g.box, g.box), black);
    }
  }
}

// ---------------------------------------------------------------------------

QRDialog::QRDialog(const QString& data, QWidget* parent, const QString& title, bool show_text,
                   const std::optional<QString>& help_text, bool show_copy_text_btn)
    : WindowModalDialog(parent, title), data_(data) {
  auto* vbox = new QVBoxLayout(this);
  qrw_ = new QRCodeWidget(data);
  auto* qr_hbox = new QHBoxLayout;
  qr_hbox->addWidget(qrw_);
  qr_hbox->addStretch(1);
  vbox->addLayout(qr_hbox);
  // The text wins over the help text: when show_text is set, help_text is not shown.
  if (show_text) {
    auto* label = new WWLabel(untrusted_qstring(data));
    // Plain text, so that markup inside the data is shown literally and not rendered.
    label->setTextFormat(Qt::PlainText);
    vbox->addWidget(label);
  } else if (help_text) {
    auto* label = new WWLabel(*help_text);
    label->setTextFormat(Qt::PlainText);
    vbox->addWidget(label);
  }

  auto* copy_image = new QPushButton(qtr("Copy Image"));
  copy_image->setObjectName(QStringLiteral("copy_image"));
  connect(copy_image, &QPushButton::clicked, this, guarded(this, [this] {
            QApplication::clipboard()->setImage(qrw_->grab().toImage());
            QToolTip::showText(QCursor::pos(), qtr("QR code copied to clipboard"), this);
          }));
  QPushButton* copy_text = nullptr;
  if (show_copy_text_btn) {
    copy_text = new QPushButton(qtr("Copy Text"));
    copy_text->setObjectName(QStringLiteral("copy_text"));
    connect(copy_text, &QPushButton::clicked, this, guarded(this, [this] {
              // Copies the data as it was given, not the form prepared for the label.
              QApplication::clipboard()->setText(data_);
              QToolTip::showText(QCursor::pos(), qtr("Text copied to clipboard"), this);
            }));
  }
  auto* save = new QPushButton(qtr("Save"));
  save->setObjectName(QStringLiteral("save"));
  connect(save, &QPushButton::clicked, this, guarded(this, [this] { save_to_file(); }));
  auto* close = new QPushButton(qtr("Close"));
  close->setObjectName(QStringLiteral("close"));
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  vbox->addLayout(Buttons({copy_image, copy_text, save, close}));
}

void QRDialog::save_to_file() {
  const QString title = qtr("Select where to save file");
  const QString default_name = QStringLiteral("qrcode.png");
  QString path;
  // Inside a wallet window its own file picker is used; without one, Qt's static dialog.
  if (auto* window = qobject_cast<VantorelWindow*>(get_parent_main_window(this)))
    path = window->getSaveFileName(title, default_name);
  else
    path = QFileDialog::getSaveFileName(this, title, default_name);
  if (path.isEmpty()) return;
  // The format is fixed, so the file is a PNG whatever suffix the user typed.
  if (!qrw_->grab().save(path, "PNG")) {
    show_error(qtr("Error saving file") + QStringLiteral(":\n") + path);
    return;
  }
  show_message(qtr("QR code saved to file") + QStringLiteral(" ") + path);
}

}  // namespace vantorel::qt
