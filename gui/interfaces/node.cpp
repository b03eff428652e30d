#include "gui/interfaces/node.h"

#include <stdexcept>

#include "app/daemon.h"

namespace vantorel::interfaces {

std::unique_ptr<Node> make_node(Daemon&, Plugins*) { throw std::logic_error("make_node: not built yet"); }

}  // namespace vantorel::interfaces
