// Text boxes with QR buttons: one shows its text as a QR code, the other
// reads text from a file or from a camera.
#pragma once

#include <cstdint>

#include <QString>

#include "gui/qt/util.h"

class QContextMenuEvent;

namespace vantorel {
class SimpleConfig;
}

namespace vantorel::qt {

// Read-only; its button and context menu show the text as a QR code.
class ShowQRTextEdit : public ButtonsTextEdit {
  Q_OBJECT

 public:
  explicit ShowQRTextEdit(const QString& text = QString(), QWidget* parent = nullptr);
  void qr_show();

 protected:
  void contextMenuEvent(QContextMenuEvent* e) override;
};

// Editable; fills itself from a file or a scanned QR code.  A failed scan
// leaves the text as it was and shows the error.
class ScanQRTextEdit : public ButtonsTextEdit, public MessageBoxMixin {
  Q_OBJECT

 public:
  // Files larger than this are refused.
  static constexpr std::int64_t MAX_FILE_SIZE = 4 * 1024 * 1024;

  explicit ScanQRTextEdit(const QString& text = QString(), bool allow_multi = false, QWidget* parent = nullptr);
  QWidget* message_box_widget() override { return this; }

  // Asks for a file and loads it.
  void file_input();
  // Replaces the text with the file's: its text when it is UTF-8, else its
  // bytes in lower-case hex.  An error is shown and the text kept.
  void load_file(const QString& path);
  // Scans with the camera of the configuration of the wallet window or
  // wizard this box is in.  The scanned text (empty when nothing was read):
  // with allow_multi it is added as a line of its own, else it replaces the
  // text.
  QString qr_input();
  bool allow_multi() const { return allow_multi_; }

 protected:
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  SimpleConfig& scan_config() const;
  bool allow_multi_ = false;
};

}  // namespace vantorel::qt
