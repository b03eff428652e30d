// What the channel flows of a peer (opening, reestablishing, HTLCs,
// forwarding, closing) ask of the node worker that owns the channels: the
// wallet's Lightning node, or a test worker.  It extends what a channel
// itself asks of its worker (LNChannelWorker) with the wallet's funding,
// the fee rate, payment records, the settle switch, forwarding lookups and
// forced closing.
//
// Rules:
//  - Called on the event loop only.
//  - The gossip worker has no channels and implements none of this: a peer
//    of the gossip worker refuses every channel flow.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/asyncio_fwd.h"
#include "core/crypto.h"
#include "lightning/lnchannel_worker.h"
#include "lightning/lnutil.h"

namespace vantorel {
class Event;
class PartialTransaction;
class Transaction;
}  // namespace vantorel

namespace vantorel::ln {

class Channel;

// The node's record of one payment hash: an invoice we issued, or a payment
// we started.  An HTLC we only forward has none.
struct PaymentInfo {
  Bytes payment_hash;                 // 32 bytes
  std::optional<std::int64_t> amount; // sat; none for an invoice without amount
  Direction direction = Direction::RECEIVED;
  int status = 0;                     // PR_* of wallet/invoices.h
};

class LNPeerWorker : public LNChannelWorker {
 public:
  // ---- Funding and fees
  // The fee rate (sat per 1000 weight units) proposed for new channels and
  // fee updates.
  virtual std::int64_t current_feerate_per_kw() const = 0;
  // The address every new channel sweeps to.
  virtual std::string sweep_address() const = 0;
  // The public key of a fresh wallet address reserved for a new channel,
  // used as our payment base point when static remote key is negotiated.
  virtual Bytes new_static_remotekey() = 0;
  // Signs what the wallet can of a funding transaction.
  virtual void sign_funding_transaction(PartialTransaction& tx, const std::optional<std::string>& password) = 0;
  // Whether an address is one of the wallet's change addresses, and marks
  // it reserved (or not) so that no other spend takes it.
  virtual bool is_change_address(const std::string& address) const = 0;
  virtual void set_address_reserved(const std::string& address, bool reserved) = 0;

  // ---- Channels
  // Enters a channel whose first commitment signatures were exchanged in
  // the table and the wallet file.  A channel we fund comes with its
  // funding transaction, which goes into the wallet in the same write: the
  // peer holds a signed commitment spending it, so a node stopped before
  // the broadcast must find it again (fundee: null).  Raises after removing
  // both again when that fails.
  virtual void add_new_channel(std::shared_ptr<Channel> chan, const PartialTransaction* funding_tx) = 0;
  // Our channel with that short id, of any peer, or null.
  virtual std::shared_ptr<Channel> get_channel_by_short_id(const ShortChannelID& scid) const = 0;
  // Sets FORCE_CLOSING, then broadcasts our latest commitment; a broadcast
  // failure is only logged.
  virtual void try_force_closing(ByteSpan channel_id) = 0;
  // Adds a transaction to the wallet (one unrelated to the wallet is
  // accepted silently) and broadcasts it; failures are logged.
  virtual Awaitable<void> add_and_broadcast(Transaction tx) = 0;

  // ---- Payments
  virtual std::optional<PaymentInfo> get_payment_info(ByteSpan payment_hash) const = 0;
  // Set while received HTLCs may be settled; the HTLC switch waits on it.
  virtual Event& enable_htlc_settle() = 0;

  // ---- Chain
  virtual std::int64_t local_height() const = 0;
  // The header chain's tip is too old to judge expiries by.
  virtual bool is_tip_stale() const = 0;

  // ---- Channel establishment and reestablishment
  // Fires "channel" for a channel whose peer state changed or that just
  // opened (the wallet's node: with the wallet); nothing by default.
  virtual void notify_channel(Channel& chan) { (void)chan; }
};

// Test setting "test_kill_during_open": the process kills itself (SIGKILL,
// no clean-up) when the open reaches the point it names:
// "funding_created_received" (fundee, nothing stored yet),
// "funding_signed_received" (funder, before the channel is stored),
// "channel_saved" (either role, once the channel is in the wallet file),
// "funding_broadcast" (funder, once the funding transaction went out).
// Unset by default: nothing happens.
void maybe_kill_during_open(const SimpleConfig& config, std::string_view point);

}  // namespace vantorel::ln
