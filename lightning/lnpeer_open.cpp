// The channel flows of a peer that bring a channel into existence and back
// into working order: opening as funder or fundee, funding_locked, and the
// reestablish flow after every reconnection.
#include "lightning/lnpeer.h"

namespace vantorel::ln {

struct Peer::OpenState {};

void Peer::init_open_flows() { open_st_ = std::make_shared<OpenState>(); }

}  // namespace vantorel::ln
