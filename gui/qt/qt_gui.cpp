#include "gui/qt/qt_gui.h"

#include "app/gui_contract.h"

namespace vantorel::qt {

void register_qt_gui() {}

}  // namespace vantorel::qt
