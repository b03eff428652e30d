#include <cstdio>
#include "core/version.h"
int main() { std::printf("%s\n", vantorel::VANTOREL_VERSION); return 0; }
