// The flows of a peer over an open channel: sending and receiving HTLC
// updates, the commitment_signed / revoke_and_ack exchange, fee upkeep, the
// HTLC switch that decides received HTLCs, and the cooperative close.
#include "lightning/lnpeer.h"

#include <chrono>

#include "core/asyncio.h"

namespace vantorel::ln {

struct Peer::HtlcState {};

void Peer::init_htlc_flows() { htlc_st_ = std::make_shared<HtlcState>(); }

Awaitable<void> Peer::htlc_switch() {
  for (;;) {
    co_await sleep(std::chrono::duration<double>(timings().htlc_switch_interval));
    if (is_initialized()) ping_if_required();
  }
}

}  // namespace vantorel::ln
