// The detached window that shows the current payment request as a large
// QR code.
#pragma once

#include <QWidget>

namespace vantorel::qt {

class QRCodeWidget;

class QR_Window : public QWidget {
  Q_OBJECT

 public:
  // A top-level window; `window` is the wallet window it belongs to.
  explicit QR_Window(QWidget* window = nullptr);

  QWidget* win() const { return win_; }
  QRCodeWidget* qrw() const { return qrw_; }

 private:
  QWidget* win_ = nullptr;
  QRCodeWidget* qrw_ = nullptr;
};

}  // namespace vantorel::qt
