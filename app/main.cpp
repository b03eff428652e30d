#include "app/run_vantorel.h"
#include "gui/text/text_gui.h"

int main(int argc, char** argv) {
  vantorel::register_text_gui();
  return vantorel::run_vantorel(argc, argv);
}
