/*
 * Builds a separate top-level window of at least 800 by 800 pixels around one QR widget, which
 * starts without data.
 */
#include "gui/qt/qrwindow.h"

#include <QBoxLayout>

#include "gui/qt/qrcodewidget.h"
#include "gui/qt/util.h"

namespace vantorel::qt {

QR_Window::QR_Window(QWidget* window) : QWidget(nullptr), win_(window) {
  setWindowTitle(QStringLiteral("Vantorel-LTC - ") + qtr("Payment Request"));
  setMinimumSize(800, 800);
  setFocusPolicy(Qt::NoFocus);
  auto* layout = new QHBoxLayout(this);
  qrw_ = new QRCodeWidget;
  layout->addWidget(qrw_);
}

}  // namespace vantorel::qt
