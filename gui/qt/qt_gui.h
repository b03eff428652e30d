// The Qt desktop front end, registered as the "qt" GUI.
#pragma once

namespace vantorel::qt {

// Makes the Qt front end available as the "qt" GUI (vantorel-ltc-qt only).
void register_qt_gui();

}  // namespace vantorel::qt
