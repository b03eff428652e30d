/*
 * Forwards each text box by reference to the plugin hook of its kind; nothing is returned.
 */
#include "gui/interfaces/qr_hooks.h"

#include "wallet/plugin_hooks.h"

namespace vantorel::interfaces {

void hook_show_text_edit(QPlainTextEdit& edit) { run_hook<hooks::show_text_edit>(edit); }

void hook_scan_text_edit(QPlainTextEdit& edit) { run_hook<hooks::scan_text_edit>(edit); }

}  // namespace vantorel::interfaces
