// Shared helpers of the test programs.
#include "tests/support/test_util.h"
