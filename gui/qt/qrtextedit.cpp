/*
 * Adds QR and file buttons to two text boxes and repeats the QR action in their context menus. The
 * showing box passes its current text to a modal QR dialog. The scanning box gathers input from a
 * file or the camera and calls setText only once reading has succeeded, so a failure or a
 * cancelled choice leaves the text alone.
 */
#include "gui/qt/qrtextedit.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <QContextMenuEvent>
#include <QFile>
#include <QFileDialog>
#include <QMenu>

#include "core/bytes.h"
#include "core/simple_config.h"
#include "gui/interfaces/qr_hooks.h"
#include "gui/qt/color_scheme.h"
#include "gui/qt/qrcodewidget.h"
#include "gui/qt/qrreader.h"

namespace vantorel::qt {

ShowQRTextEdit::ShowQRTextEdit(const QString& text, QWidget* parent) : ButtonsTextEdit(text, parent) {
  setReadOnly(true);
  addButton(ColorScheme::dark_scheme ? QStringLiteral("qrcode_white.png") : QStringLiteral("qrcode.png"),
            [this] { qr_show(); }, qtr("Show as QR code"))
      ->setAccessibleName(qtr("Show as QR code"));
  // Comes last, so that the hook receives a box whose own button is already in place.
  interfaces::hook_show_text_edit(*this);
}

void ShowQRTextEdit::qr_show() {
  QRDialog dialog(toPlainText(), this);
  dialog.exec();
}

void ShowQRTextEdit::contextMenuEvent(QContextMenuEvent* e) {
  guarded_call(this, [&] {
    // The caller owns the menu Qt creates here. exec blocks until it closes, so it can be freed at
    // the end of the block.
    std::unique_ptr<QMenu> menu(createStandardContextMenu());
    menu->addAction(qtr("Show as QR code"), this, guarded(this, [this] { qr_show(); }));
    menu->exec(e->globalPos());
  });
}

// ---------------------------------------------------------------------------

ScanQRTextEdit::ScanQRTextEdit(const QString& text, bool allow_multi, QWidget* parent)
    : ButtonsTextEdit(text, parent), allow_multi_(allow_multi) {
  setReadOnly(false);
  addButton(QStringLiteral("file.png"), [this] { file_input(); }, qtr("Read file"))->setAccessibleName(qtr("Read file"));
  addButton(ColorScheme::dark_scheme ? QStringLiteral("camera_white.png") : QStringLiteral("camera_dark.png"),
            [this] { qr_input(); }, qtr("Read QR code"))
      ->setAccessibleName(qtr("Read QR code"));
  interfaces::hook_scan_text_edit(*this);
}

void ScanQRTextEdit::file_input() {
  const QString path = QFileDialog::getOpenFileName(this, qtr("select file"));
  if (path.isEmpty()) return;
  load_file(path);
}

// Each failure is thrown to the one handler below, which shows it and returns before setText.
void ScanQRTextEdit::load_file(const QString& path) {
  QString text;
  try {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error(f.errorString().toStdString());
    // Read one byte past the limit: a special file may not know its size.
    const QByteArray bytes = f.read(MAX_FILE_SIZE + 1);
    // A failed read can still return some bytes, so the error state is checked apart from the
    // length.
    if (f.error() != QFileDevice::NoError) throw std::runtime_error(f.errorString().toStdString());
    // A file of exactly 4194304 bytes is accepted; one more byte is refused.
    if (bytes.size() > MAX_FILE_SIZE)
      throw std::runtime_error(_("File too large") + " (> " + std::to_string(MAX_FILE_SIZE / (1024 * 1024)) + " MB)");
    const std::string_view view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (is_valid_utf8(view))
      text = untrusted_qstring(view);
    else
      text = QString::fromLatin1(bytes.toHex());
  } catch (const std::exception& e) {
    show_error(qtr("Error opening file") + QStringLiteral(":\n") + QString::fromStdString(e.what()));
    return;
  }
  setText(text);
}

SimpleConfig& ScanQRTextEdit::scan_config() const {
  QWidget* owner = get_parent_main_window(this, true);
  // The cast also gives null when no owner was found, so both cases end in the logic_error.
  if (auto* provider = dynamic_cast<ConfigProvider*>(owner)) return provider->provided_config();
  throw std::logic_error("a QR scan box must be inside a wallet window or the wizard");
}

QString ScanQRTextEdit::qr_input() {
  // Fetched outside the try block: a box in the wrong place is a programming error and goes to the
  // caller instead of into a message box.
  SimpleConfig& config = scan_config();
  std::optional<std::string> data;
  try {
    data = scan_barcode(config.get_video_device());
  } catch (const std::exception& e) {
    // The text typed so far stays.
    show_error(QString::fromStdString(e.what()));
    return QString();
  }
  if (!data || data->empty()) return QString();
  const QString scanned = untrusted_qstring(*data);
  // Scanning "a" and then "b" into an empty box leaves "a" and "b" on two lines, each ended by a
  // newline. The returned text has no added newline.
  if (allow_multi_)
    setText(toPlainText() + scanned + QLatin1Char('\n'));
  else
    setText(scanned);
  return scanned;
}

void ScanQRTextEdit::contextMenuEvent(QContextMenuEvent* e) {
  guarded_call(this, [&] {
    std::unique_ptr<QMenu> menu(createStandardContextMenu());
    menu->addAction(qtr("Read QR code"), this, guarded(this, [this] { qr_input(); }));
    menu->exec(e->globalPos());
  });
}

}  // namespace vantorel::qt
