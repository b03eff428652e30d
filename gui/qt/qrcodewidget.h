// A widget that paints a QR code, and the dialog that shows one with copy
// and save buttons.
#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QWidget>

#include "gui/qt/util.h"

class QPaintEvent;
class QPushButton;

namespace vantorel::qt {

// The modules of one QR symbol (error correction L, no quiet border, the
// smallest version that holds the text as UTF-8): size x size, row by row.
struct QRSymbol {
  int size = 0;
  std::vector<bool> dark;
  bool is_dark(int row, int column) const { return dark[static_cast<std::size_t>(row * size + column)]; }
};

// None when the text is empty (the encoder makes no empty symbol) or does
// not fit in any version.
std::optional<QRSymbol> encode_qr(const QString& data);

// Where a symbol of n modules per side goes in a square frame: a 10 px
// margin, whole-pixel boxes, the symbol centred (left may end in .5; the
// modules are drawn at whole pixels).
struct QRGeometry {
  int box = 0;
  int size = 0;
  double left = 0;
};
QRGeometry qr_geometry(int frame, int modules);

class QRCodeWidget : public QWidget {
  Q_OBJECT

 public:
  explicit QRCodeWidget(const std::optional<QString>& data = std::nullopt,
                        std::optional<int> fixed_size = std::nullopt, QWidget* parent = nullptr);

  // Encodes the text (none clears it) and repaints.  Without a fixed size
  // the minimum size becomes 5 px per module each way.
  void setData(const std::optional<QString>& data);
  const std::optional<QString>& data() const { return data_; }
  const std::optional<QRSymbol>& symbol() const { return symbol_; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  std::optional<QString> data_;
  std::optional<QRSymbol> symbol_;
  std::optional<int> fixed_size_;
};

class QRDialog : public WindowModalDialog {
  Q_OBJECT

 public:
  QRDialog(const QString& data, QWidget* parent = nullptr, const QString& title = QString(), bool show_text = false,
           const std::optional<QString>& help_text = std::nullopt, bool show_copy_text_btn = false);

  QRCodeWidget* qrw() const { return qrw_; }
  // Asks for a file and writes the code there as a PNG image.
  void save_to_file();

 private:
  QString data_;
  QRCodeWidget* qrw_ = nullptr;
};

}  // namespace vantorel::qt
