/*
 * Stands in for a wallet's Lightning node in tests: it keeps channels, payments and preimages in
 * maps and answers the callbacks of channels and peers from them. Channels enter through
 * add_channel or add_new_channel and are looked up by id, peer, short id or funding outpoint, with
 * lock_ held around the channel map. Peer events switch those channels between DISCONNECTED and
 * GOOD. Broadcasts, force closes and payment outcomes are appended to lists for the test to
 * inspect, and nothing is sent. Questions that need a wallet get fixed empty answers.
 */
#include "tests/support/ln_fixture_worker.h"

#include <stdexcept>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/ecc.h"
#include "core/psbt.h"
#include "core/util.h"
#include "lightning/lnchannel.h"
#include "lightning/lnonion.h"
#include "lightning/lnpeer.h"
#include "lightning/lnutil_tx.h"
#include "tests/support/ln_node_harness.h"
#include "wallet/invoices.h"

namespace vantorel::test_support {

using namespace ln;

FixtureWorker::FixtureWorker(const BIP32Node& root, SimpleConfig&, LnFeatures features)
    : LNWorker(root, std::move(features), "fixture_worker"), settle_(std::make_unique<Event>()) {
  // Starts out set, so settling is not held back until a test clears the event.
  settle_->set();
  Bytes seed = node_keypair().privkey;
  const Bytes tag = to_bytes("sweep");
  seed.insert(seed.end(), tag.begin(), tag.end());
  // The hash of the node's private key followed by "sweep" serves as a private key of its own, so
  // the same node key leads to the same sweep address.
  const Bytes sweep_key = privkey_to_pubkey(sha256(seed));
  sweep_address_ = public_key_to_p2wpkh(sweep_key);
}

FixtureWorker::~FixtureWorker() {
  // Peers end before the channels they use.
  try {
    // Stopping has to happen here: once this destructor ends, channels_ and the overrides are gone
    // for the base class. It is skipped on the loop thread, and exceptions are swallowed because a
    // destructor must not throw.
    if (event_loop() && event_loop()->is_running() && !event_loop()->is_loop_thread()) stop();
  } catch (...) {
  }
}

// The setup function is copied into the returned closure and runs after construction, before the
// node receives the worker. An empty one is skipped.
std::function<std::unique_ptr<LNWorker>(const BIP32Node&, SimpleConfig&)> FixtureWorker::factory(
    std::function<void(FixtureWorker&)> setup) {
  return [setup](const BIP32Node& root, SimpleConfig& config) -> std::unique_ptr<LNWorker> {
    auto worker = std::make_unique<FixtureWorker>(root, config);
    if (setup) setup(*worker);
    return worker;
  };
}

// The cast gives null for a missing worker as well as for one of another type, and both throw.
FixtureWorker& FixtureWorker::of(LnTestNode& node) {
  auto* w = dynamic_cast<FixtureWorker*>(node.worker.get());
  if (!w) throw std::logic_error("the node's worker is no FixtureWorker");
  return *w;
}

// ---------------------------------------------------------------------------
// Channels

void FixtureWorker::add_channel(std::shared_ptr<Channel> chan) {
  chan->set_lnworker(this);
  std::lock_guard lock(lock_);
  // std::move is only a cast here; the pointer moves inside the assignment, after the key has been
  // read from it.
  channels_[chan->channel_id()] = std::move(chan);
}

std::shared_ptr<Channel> FixtureWorker::channel(ByteSpan channel_id) const {
  std::lock_guard lock(lock_);
  const auto it = channels_.find(to_bytes(channel_id));
  return it == channels_.end() ? nullptr : it->second;
}

// Hands out a copy, in order of channel id, so callers can iterate without holding lock_ while the
// map changes.
std::vector<std::shared_ptr<Channel>> FixtureWorker::all_channels() const {
  std::lock_guard lock(lock_);
  std::vector<std::shared_ptr<Channel>> out;
  for (const auto& [id, chan] : channels_) out.push_back(chan);
  return out;
}

std::shared_ptr<Peer> FixtureWorker::peer(ByteSpan node_id) const {
  const auto all = peers();
  const auto it = all.find(to_bytes(node_id));
  return it == all.end() ? nullptr : it->second;
}

// Returns a copy for the same reason: the peer callbacks below change channel states after the
// lock is released.
std::map<Bytes, std::shared_ptr<Channel>> FixtureWorker::channels_for_peer(ByteSpan node_id) const {
  std::lock_guard lock(lock_);
  std::map<Bytes, std::shared_ptr<Channel>> out;
  for (const auto& [id, chan] : channels_)
    if (chan->node_id() == to_bytes(node_id)) out.emplace(id, chan);
  return out;
}

void FixtureWorker::peer_closed(Peer& peer) {
  // Only the peer in the table speaks for its channels (a replaced one
  // must not disconnect its successor's).
  const auto current = this->peer(peer.pubkey());
  // Checked before the base class handles the close, so the table is seen as it was when the peer
  // closed.
  if (current.get() == &peer)
    for (auto& [id, chan] : channels_for_peer(peer.pubkey())) chan->set_peer_state(PeerState::DISCONNECTED);
  LNWorker::peer_closed(peer);
}

void FixtureWorker::on_peer_successfully_established(Peer& peer) {
  LNWorker::on_peer_successfully_established(peer);
  if (!mark_channels_good_on_init) return;
  // Only DISCONNECTED channels are raised to GOOD; one in another peer state keeps it.
  for (auto& [id, chan] : channels_for_peer(peer.pubkey()))
    if (chan->peer_state() == PeerState::DISCONNECTED) chan->set_peer_state(PeerState::GOOD);
}

// Writes nothing itself. The count goes up first, so on_save already sees the new number.
void FixtureWorker::save_channel(Channel&) {
  ++saves;
  if (on_save) on_save();
}

void FixtureWorker::add_new_channel(std::shared_ptr<Channel> chan, const PartialTransaction*) {
  add_channel(std::move(chan));
}

std::shared_ptr<Channel> FixtureWorker::get_channel_by_short_id(const ShortChannelID& scid) const {
  // The hook runs before lock_ is taken, so it can call the channel methods here; a channel it
  // removes is no longer found below.
  if (on_channel_lookup) on_channel_lookup(scid);
  std::lock_guard lock(lock_);
  for (const auto& [id, chan] : channels_)
    if (chan->short_channel_id() == scid) return chan;
  return nullptr;
}

// Drops only the map's reference, and holders of the shared pointer keep the channel alive. False
// means the id was unknown.
bool FixtureWorker::remove_channel(ByteSpan channel_id) {
  std::lock_guard lock(lock_);
  return channels_.erase(to_bytes(channel_id)) > 0;
}

std::shared_ptr<AbstractChannel> FixtureWorker::channel_by_txo(const std::string& outpoint) const {
  std::lock_guard lock(lock_);
  for (const auto& [id, chan] : channels_)
    if (chan->funding_outpoint().to_str() == outpoint) return chan;
  return nullptr;
}

void FixtureWorker::channel_state_changed(AbstractChannel&) { ++state_changes; }
void FixtureWorker::on_channel_update(AbstractChannel&) {}
void FixtureWorker::save_db() {
  ++saves;
  if (on_save) on_save();
}

// The id is recorded before the lookup, so a request for an unknown channel shows up in
// force_closed too. The closing transaction is then added to broadcasts.
void FixtureWorker::try_force_closing(ByteSpan channel_id) {
  force_closed.push_back(to_bytes(channel_id));
  const auto chan = channel(channel_id);
  if (!chan) return;
  // The state only moves forward: a channel already at FORCE_CLOSING or later keeps its state,
  // though its transaction is recorded again.
  if (chan->get_state() < ChannelState::FORCE_CLOSING) chan->set_state(ChannelState::FORCE_CLOSING);
  try {
    // If building the transaction throws, the error is logged and the channel stays in
    // FORCE_CLOSING with no broadcast recorded.
    broadcasts.emplace_back(chan->force_close_tx().serialize_to_network());
  } catch (const std::exception& e) {
    logger().infof("force close of {} not broadcast: {}", bh2u(channel_id), e.what());
  }
}

// Closes at once instead of scheduling, so a test sees the result when the call returns.
void FixtureWorker::schedule_force_close(ByteSpan channel_id) { try_force_closing(channel_id); }

// The transaction is taken by value so that the coroutine owns it whenever its body runs.
Awaitable<void> FixtureWorker::add_and_broadcast(Transaction tx) {
  broadcasts.push_back(std::move(tx));
  co_return;
}

// ---------------------------------------------------------------------------
// Keys, payments

Bytes FixtureWorker::node_pubkey() const { return node_keypair().pubkey; }

Bytes FixtureWorker::sign_with_node_key(ByteSpan msg_hash) const {
  return ECPrivkey(node_keypair().privkey).sign(msg_hash);
}

// Replaces an earlier record with the same hash. The payment maps are used without lock_, so calls
// belong on the event loop.
void FixtureWorker::add_payment(ByteSpan payment_hash, std::optional<std::int64_t> amount_sat, Direction direction,
                                int status) {
  PaymentInfo info;
  info.payment_hash = to_bytes(payment_hash);
  info.amount = amount_sat;
  info.direction = direction;
  info.status = status;
  payments_[info.payment_hash] = info;
}

void FixtureWorker::add_preimage(ByteSpan preimage) { save_preimage(sha256(preimage), preimage); }

std::optional<PaymentInfo> FixtureWorker::get_payment_info(ByteSpan payment_hash) const {
  const auto it = payments_.find(to_bytes(payment_hash));
  if (it == payments_.end()) return std::nullopt;
  return it->second;
}

std::optional<Bytes> FixtureWorker::get_preimage(ByteSpan payment_hash) const {
  const auto it = preimages_.find(to_bytes(payment_hash));
  if (it == preimages_.end()) return std::nullopt;
  return it->second;
}

// Stores under the hash it is given without comparing the two; add_preimage computes the hash
// itself.
void FixtureWorker::save_preimage(ByteSpan payment_hash, ByteSpan preimage) {
  preimages_[to_bytes(payment_hash)] = to_bytes(preimage);
}

std::optional<int> FixtureWorker::get_payment_status(ByteSpan payment_hash) const {
  const auto info = get_payment_info(payment_hash);
  if (!info) return std::nullopt;
  return info->status;
}

// The hash is listed even without a payment record, but no record is created; only an existing one
// becomes PR_PAID.
void FixtureWorker::payment_sent(Channel&, ByteSpan payment_hash) {
  sent_payments.push_back(to_bytes(payment_hash));
  if (auto it = payments_.find(to_bytes(payment_hash)); it != payments_.end()) it->second.status = PR_PAID;
}

void FixtureWorker::payment_received(Channel&, ByteSpan payment_hash) {
  received_payments.push_back(to_bytes(payment_hash));
  if (auto it = payments_.find(to_bytes(payment_hash)); it != payments_.end()) it->second.status = PR_PAID;
}

// Puts an existing record back to PR_UNPAID and keeps the raw error and the decoded message side
// by side, since either may be absent.
void FixtureWorker::payment_failed(Channel&, ByteSpan payment_hash, const std::optional<Bytes>& error_bytes,
                                   const std::shared_ptr<const OnionRoutingFailureMessage>& failure_message) {
  failed_payments.push_back(Failed{to_bytes(payment_hash), error_bytes, failure_message});
  if (auto it = payments_.find(to_bytes(payment_hash)); it != payments_.end()) it->second.status = PR_UNPAID;
}

Event& FixtureWorker::enable_htlc_settle() { return *settle_; }

// ---------------------------------------------------------------------------
// What the fixture has no wallet for

Bytes FixtureWorker::new_static_remotekey() {
  Bytes secret(32);
  random_bytes(secret);
  return privkey_to_pubkey(secret);
}

// Throws so that a flow needing a signed funding transaction stops here and does not go on with an
// unsigned one.
void FixtureWorker::sign_funding_transaction(PartialTransaction&, const std::optional<std::string>&) {
  throw LightningError("the fixture worker has no wallet to sign a funding transaction");
}

bool FixtureWorker::is_change_address(const std::string&) const { return false; }
// The last call for an address wins. A released address stays in the map as false, which tells it
// apart from one that was not reserved at all.
void FixtureWorker::set_address_reserved(const std::string& address, bool reserved) {
  reserved_addresses[address] = reserved;
}
// From here on the answers are those of a wallet that has seen nothing: no transaction, no
// spender, a default height and no address of its own.
std::shared_ptr<Transaction> FixtureWorker::get_watched_transaction(const std::string&) const { return nullptr; }
std::optional<std::string> FixtureWorker::wallet_spender_of(const std::string&) const { return std::nullopt; }
TxMinedInfo FixtureWorker::wallet_tx_height(const std::string&) const { return TxMinedInfo{}; }
bool FixtureWorker::is_wallet_address(const std::string&) const { return false; }
void FixtureWorker::set_wallet_label(const std::string&, const std::string&) {}
bool FixtureWorker::add_future_tx(const Transaction&, int) { return false; }
void FixtureWorker::wallet_updated() {}

}  // namespace vantorel::test_support
