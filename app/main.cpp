#include "app/run_vantorel.h"
#include "gui/text/text_gui.h"
#include "lightning/ln_commands.h"
#include "lightning/ln_services.h"
#include "lightning/ln_watchtower_server.h"

int main(int argc, char** argv) {
  vantorel::register_text_gui();
  vantorel::ln::register_lightning_services();
  vantorel::ln::register_lightning_daemon_jobs();
  vantorel::ln::register_lightning_commands();
  return vantorel::run_vantorel(argc, argv);
}
