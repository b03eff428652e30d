#include "app/commands.h"

namespace vantorel {

void register_history_commands() {}

}  // namespace vantorel
