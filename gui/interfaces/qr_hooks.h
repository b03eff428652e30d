// The plugin hooks raised by the front end's text boxes with QR buttons.
// They carry only the box, no wallet.
#pragma once

class QPlainTextEdit;

namespace vantorel::interfaces {

// A box that shows its text as a QR code was built.
void hook_show_text_edit(QPlainTextEdit& edit);
// A box that reads text from a file or a camera was built.
void hook_scan_text_edit(QPlainTextEdit& edit);

}  // namespace vantorel::interfaces
