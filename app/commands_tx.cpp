#include "app/commands.h"

namespace vantorel {

void register_transaction_commands() {}

}  // namespace vantorel
