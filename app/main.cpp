#include "app/run_vantorel.h"

int main(int argc, char** argv) { return vantorel::run_vantorel(argc, argv); }
