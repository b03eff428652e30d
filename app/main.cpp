/*
 * Registers the text GUI, the Qt GUI when built in, and the Lightning services, daemon jobs and
 * commands before run_vantorel starts; its result becomes the exit code.
 */
#include "app/run_vantorel.h"
#include "gui/text/text_gui.h"
#include "lightning/ln_commands.h"
#include "lightning/ln_services.h"
#include "lightning/ln_watchtower_server.h"
#ifdef VANTOREL_WITH_QT
#include "gui/qt/qt_gui.h"
#endif

int main(int argc, char** argv) {
  vantorel::register_text_gui();
#ifdef VANTOREL_WITH_QT
  vantorel::qt::register_qt_gui();
#endif
  vantorel::ln::register_lightning_services();
  vantorel::ln::register_lightning_daemon_jobs();
  vantorel::ln::register_lightning_commands();
  return vantorel::run_vantorel(argc, argv);
}
