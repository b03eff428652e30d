// The wallet node's invoices, payment statuses and balances.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/i18n.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "core/util.h"
#include "lightning/channel_db.h"
#include "lightning/gossip_graph.h"
#include "lightning/ln_services.h"
#include "lightning/lnmsg.h"
#include "lightning/lnonion.h"
#include "lightning/lnpeer.h"
#include "lightning/lnrouter.h"
#include "core/constants.h"
#include "core/json.h"
#include "network/network.h"
#include "lightning/lnchannel.h"
#include "lightning/lnchannel_base.h"
#include "lightning/lnfeatures.h"
#include "lightning/lnutil.h"
#include "lightning/lnwallet.h"
#include "wallet/invoices.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel::ln {

namespace {

// The payment records, keyed by payment hash in hex: delete_payment,
// resolve_stale_inflight_payments and get_lightning_history all look them up or walk them by that
// key.
std::shared_ptr<StoredDict> payments_dict(Abstract_Wallet& wallet) { return wallet.db()->get_dict("lightning_payments"); }

// Copies the channel pointers out of the map and puts them in a fresh random order on each call,
// so invoices made from the same set of channels do not always list their hints in the same order.
std::vector<std::shared_ptr<Channel>> shuffled(const LNWallet::ChannelMap& channels) {
  std::vector<std::shared_ptr<Channel>> out;
  for (const auto& [id, chan] : channels) out.push_back(chan);
  std::random_device rd;
  std::shuffle(out.begin(), out.end(), std::mt19937(rd()));
  return out;
}

bool has_htlc_with_hash(const std::vector<std::pair<Direction, UpdateAddHtlc>>& htlcs, const Bytes& payment_hash) {
  return std::any_of(htlcs.begin(), htlcs.end(),
                     [&](const auto& entry) { return entry.second.payment_hash() == payment_hash; });
}

// Whether an HTLC of the payment is in a commitment of a channel, or about
// to be.
bool htlc_pending_in(const LNWallet::ChannelMap& channels, const Bytes& payment_hash) {
  for (const auto& [id, chan] : channels) {
    const HTLCManager& hm = chan->hm();
    // Both sides' commitments are looked at, in their latest and next state, because an HTLC being
    // added or removed can be in one of the four and not in the others. Calling it gone too early
    // would let a payment be marked unpaid while it can still settle.
    for (const HTLCOwner subject : {LOCAL, REMOTE})
      if (has_htlc_with_hash(hm.get_htlcs_in_latest_ctx(subject), payment_hash) ||
          has_htlc_with_hash(hm.get_htlcs_in_next_ctx(subject), payment_hash))
        return true;
  }
  return false;
}

// Our open channels with a short channel id, as the gossip store reads
// them (defined with the routing below).
MyChannels my_channels_of(const LNWallet::ChannelMap& channels);

}  // namespace

// ---------------------------------------------------------------------------
// Invoices

std::vector<LnRouteHint> LNWallet::_calc_routing_hints_for_invoice(std::optional<std::int64_t> amount_sat) const {
  // Builds one single-hop hint per usable channel, each naming the peer and the channel from it to
  // us. Channels that are not open, are frozen for receiving, are too small or have no short
  // channel id give no hint, so the result can be empty.
  std::vector<LnRouteHint> hints;
  // Without an amount the size test below runs with 1 msat, which any channel with a capacity of
  // at least 1 sat passes.
  const std::int64_t amount_msat = amount_sat ? *amount_sat * 1000 : 1;
  const auto db = channel_db();
  // Our channels are unannounced: the peer's policy for one is the update
  // it sent us, which the store reads from the channel itself.
  const LNWallet::ChannelMap all = channels();
  const MyChannels mine = my_channels_of(all);
  for (const auto& chan : shuffled(all)) {
    if (chan->get_state() != ChannelState::OPEN || chan->is_frozen_for_receiving()) continue;
    // Capacity is in satoshis and is compared in msat: a channel of 20,000 sat stands for
    // 20,000,000 msat and is dropped for an invoice of 20,001 sat. This tests total capacity, not
    // what the peer can send at the moment.
    if (chan->constraints().capacity() * 1000 < amount_msat) continue;
    const auto scid = chan->short_channel_id();
    if (!scid) continue;
    LnRouteHop hop;
    hop.node_id = chan->node_id();
    hop.short_channel_id = *scid;
    std::optional<Policy> policy;
    // The policy asked for is the peer's, not ours, since the payer pays the peer for forwarding
    // over this last channel. Passing our own channels lets the store answer for ones that were
    // not announced.
    if (db) policy = db->get_policy_for_node(*scid, chan->node_id(), &mine);
    if (policy) {
      hop.fee_base_msat = static_cast<std::uint32_t>(policy->fee_base_msat);
      hop.fee_proportional_millionths = static_cast<std::uint32_t>(policy->fee_proportional_millionths);
      hop.cltv_expiry_delta = static_cast<std::uint16_t>(policy->cltv_expiry_delta);
    } else {
      logger().infof("Warning. Missing channel update for our channel {}; filling invoice with incorrect data.",
                     scid->to_string());
      hop.fee_base_msat = 0;
      hop.fee_proportional_millionths = 0;
      hop.cltv_expiry_delta = 1;
    }
    hints.push_back(LnRouteHint{hop});
  }
  return hints;
}

// Makes a fresh preimage, signs an invoice over its hash with the node key, and stores the
// preimage and an unpaid RECEIVED record before handing anything back. An expiry of 0 becomes
// LN_EXPIRY_NEVER, and no amount leaves the sum to the payer.
std::pair<LnAddr, std::string> LNWallet::create_invoice(std::optional<std::int64_t> amount_sat,
                                                        const std::string& message, std::int64_t expiry) {
  const std::vector<LnRouteHint> hints = _calc_routing_hints_for_invoice(amount_sat);
  if (hints.empty())
    logger().info("Warning. No routing hints added to invoice. Other clients will likely not be able to send to us.");
  Bytes preimage(32);
  random_bytes(preimage);
  // The payer gets only this hash. The preimage stays with us until the payment is claimed, and
  // the payment secret below is derived from it, so it can be worked out again from the stored
  // preimage.
  const Bytes payment_hash = sha256(preimage);
  if (expiry == 0) expiry = LN_EXPIRY_NEVER;
  LnAddr addr;
  addr.paymenthash = payment_hash;
  // The invoice amount is a decimal number of bitcoins: 150,000 sat becomes 0.0015.
  if (amount_sat) addr.amount = Decimal(*amount_sat) / Decimal(COIN);
  addr.date = static_cast<std::int64_t>(std::time(nullptr));
  addr.payment_secret = derive_payment_secret_from_payment_preimage(preimage);
  // Four fixed tags come first and the hints follow from index 4, so a fixed tag added here needs
  // both the size and the offset in the loop raised. With two hints there are six tags, the hints
  // at 4 and 5.
  addr.tags.resize(4 + hints.size());
  addr.tags[0].tag = 'd';
  addr.tags[0].value = message;
  addr.tags[1].tag = 'c';
  addr.tags[1].value = static_cast<std::int64_t>(MIN_FINAL_CLTV_EXPIRY_FOR_INVOICE);
  addr.tags[2].tag = 'x';
  addr.tags[2].value = expiry;
  addr.tags[3].tag = '9';
  addr.tags[3].value = features().for_invoice();
  for (std::size_t i = 0; i < hints.size(); ++i) {
    addr.tags[4 + i].tag = 'r';
    addr.tags[4 + i].value = hints[i];
  }
  const std::string text = lnencode(addr, node_keypair().privkey);
  // The caller gets the invoice as decoded from its own text, so what it sees is what a payer will
  // read. Text that does not decode throws here, before the preimage or the record is stored.
  LnAddr decoded = lndecode(text);
  save_preimage(payment_hash, preimage);
  save_payment_info(PaymentInfo{payment_hash, amount_sat, Direction::RECEIVED, PR_UNPAID});
  return {std::move(decoded), text};
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The message is taken by value because the coroutine runs on the event loop and add_request may
// stop waiting for it after its time limit; a reference could then outlive the caller's string.
Awaitable<std::string> LNWallet::_add_request_coro(std::int64_t amount_sat, std::string message,
                                                   std::int64_t expiry) {
  // 0 asks for an invoice of any amount.
  const std::optional<std::int64_t> amount = amount_sat > 0 ? std::optional(amount_sat) : std::nullopt;
  auto [addr, text] = create_invoice(amount, message, expiry);
  // The payment hash in hex is the key shared by the request, its label and the payment record. It
  // is also the result of add_request.
  const std::string key = bh2u(addr.paymenthash);
  json record = json::object();
  record["type"] = PR_TYPE_LN;
  record["invoice"] = text;
  // A request for any amount is stored with a null amount, not with 0. Otherwise satoshis are
  // turned into msat, 250 becoming 250000.
  record["amount_msat"] = amount ? json(*amount * 1000) : json(nullptr);
  auto request = LNInvoice::from_stored(record);
  request->bind_key(key);
  wallet_->add_payment_request(request);
  wallet_->set_label(key, message);
  save_db();
  co_return key;
}
#pragma GCC diagnostic pop

// Runs the request coroutine on the event loop and blocks the calling thread for at most five
// seconds. A missing loop and a timeout both reach the caller as LightningError; other exceptions
// pass through unchanged.
std::string LNWallet::add_request(std::int64_t amount_sat, const std::string& message, std::int64_t expiry) {
  EventLoop* loop = event_loop();
  if (!loop) throw LightningError("Lightning is not running");
  try {
    return run_sync(*loop, _add_request_coro(amount_sat, message, expiry), std::chrono::seconds(5));
  } catch (const TimeoutError&) {
    throw LightningError(_("add invoice timed out"));
  }
}

// Decodes the invoice and refuses it by throwing InvoiceError before any payment state is touched.
// The address returned carries the amount that will be paid, which may be the caller's rather than
// the invoice's, and that amount is above zero.
LnAddr LNWallet::_check_invoice(const std::string& invoice, std::optional<std::int64_t> amount_msat) const {
  LnAddr addr = lndecode(invoice);
  if (addr.is_expired()) throw InvoiceError(_("This invoice has expired"));
  if (amount_msat) {
    const auto own = addr.get_amount_msat();
    // The caller may raise the invoice's amount but not lower it. For an invoice of 1,000 msat,
    // 999 is refused and 1,500 replaces the amount; an invoice without an amount takes whatever
    // the caller gives.
    if (own && *own > *amount_msat)
      throw InvoiceError("cannot pay lower amt than what is originally in LN invoice");
    // COIN * 1000 is the number of msat in one bitcoin, so 150,000,000 msat becomes 0.0015.
    addr.amount = Decimal(*amount_msat) / Decimal(COIN * 1000);
  }
  if (!addr.amount) throw InvoiceError(_("Missing amount"));
  // Dereferencing the amount relies on the test just above, so the order of the two checks
  // matters.
  if (!(*addr.get_amount_msat() > 0)) throw InvoiceError(_("Cannot pay an amount of zero"));
  // The final expiry delta is chosen by the payee and decides how long our funds can stay locked
  // in an HTLC, hence the upper limit before any route is looked for.
  if (addr.get_min_final_cltv_expiry() > NBLOCK_CLTV_EXPIRY_TOO_FAR_INTO_FUTURE)
    throw InvoiceError(fmt::format("{}\nmin_final_cltv_expiry: {}",
                                   _("Invoice wants us to risk locking funds for unreasonably long."),
                                   addr.get_min_final_cltv_expiry()));
  return addr;
}

// ---------------------------------------------------------------------------
// Records and statuses

void LNWallet::save_payment_info(const PaymentInfo& info) {
  std::lock_guard guard(lock());
  add_payment(info.payment_hash, info.amount, info.direction, info.status);
}

// A key that is not valid hex and a hash with no record both give PR_UNPAID, so this cannot be
// used to tell whether a record exists.
int LNWallet::get_payment_status(const std::string& payment_hash) const {
  Bytes hash;
  try {
    hash = bfh(payment_hash);
  } catch (const std::exception&) {
    return PR_UNPAID;
  }
  const auto info = get_payment_info(hash);
  return info ? info->status : PR_UNPAID;
}

int LNWallet::get_invoice_status(const LNInvoice& invoice) const {
  const std::string key = invoice.rhash();
  std::lock_guard guard(lock());
  // Routing is known only from this in-memory set and comes before the stored status, which still
  // holds the value from before the attempt.
  if (routing_.count(key)) return PR_ROUTING;
  const int status = get_payment_status(key);
  if (status == PR_UNPAID) {
    // Failure is not read from the record: an unpaid payment with at least one logged attempt is
    // shown as failed. Clearing its logs, as _pay does at the start, therefore turns it back into
    // unpaid.
    const auto it = logs_.find(key);
    if (it != logs_.end() && !it->second.empty()) return PR_FAILED;
  }
  return status;
}

void LNWallet::set_invoice_status(const std::string& key, int status) {
  {
    std::lock_guard guard(lock());
    // Any status other than PR_ROUTING ends the routing state. PR_ROUTING itself is not written to
    // the record, so it does not survive a restart.
    if (status == PR_ROUTING) routing_.insert(key);
    else routing_.erase(key);
  }
  // Only these three statuses reach the stored record. Any other value, PR_FAILED included, merely
  // takes the key out of the routing set.
  if (status == PR_UNPAID || status == PR_PAID || status == PR_INFLIGHT) set_payment_status(bfh(key), status);
}

std::vector<PaymentAttemptLog> LNWallet::payment_logs(const std::string& key) const {
  // The list is copied under the lock, so a caller can read it while _pay goes on appending. An
  // unknown key gives an empty list.
  std::lock_guard guard(lock());
  const auto it = logs_.find(key);
  return it == logs_.end() ? std::vector<PaymentAttemptLog>{} : it->second;
}

void LNWallet::set_payment_logs(const std::string& key, std::vector<PaymentAttemptLog> logs) {
  std::lock_guard guard(lock());
  logs_[key] = std::move(logs);
}

void LNWallet::delete_payment(const std::string& payment_hash) {
  {
    std::lock_guard guard(lock());
    const auto records = payments_dict(*wallet_);
    // A hash without a record leaves early, so the database is saved only when something was
    // removed.
    if (!records->contains(payment_hash)) return;
    records->erase(payment_hash);
  }
  save_db();
}

bool LNWallet::can_pay_invoice(const LNInvoice& invoice) const {
  const auto amount = invoice.get_amount_sat();
  // An invoice without an amount gives false here, since there is nothing to compare with the
  // limit.
  return amount && *amount <= num_sats_can_send();
}

bool LNWallet::can_receive_invoice(const LNInvoice& invoice) const {
  const auto amount = invoice.get_amount_sat();
  return amount && *amount <= num_sats_can_receive();
}

// Settles payments whose record says in flight although no HTLC is pending for them. Without this
// such a record would block the invoice for good, because _pay refuses to start while the status
// is PR_INFLIGHT.
void LNWallet::resolve_stale_inflight_payments() {
  // Hashes are gathered first and statuses changed afterwards, so the records are not modified
  // while they are being walked. Keys that do not parse are skipped.
  std::vector<Bytes> inflight;
  for (const auto& [key, value] : payments_dict(*wallet_)->items()) {
    (void)value;
    try {
      const Bytes hash = bfh(std::string(key));
      const auto info = get_payment_info(hash);
      if (info && info->status == PR_INFLIGHT) inflight.push_back(hash);
    } catch (const std::exception&) {
    }
  }
  if (inflight.empty()) return;
  const ChannelMap chans = channels();
  for (const Bytes& hash : inflight) {
    if (htlc_pending_in(chans, hash)) continue;  // its outcome comes from the channel
    bool ever = false;
    for (const auto& [id, chan] : chans)
      if (has_htlc_with_hash(chan->hm().all_htlcs_ever(), hash)) ever = true;
    // Both conditions are needed for paid: an HTLC with this hash once went through one of our
    // channels, and its preimage is known. A failed HTLC leaves no preimage, and a preimage
    // without any HTLC proves no payment.
    const int status = ever && get_preimage(hash) ? PR_PAID : PR_UNPAID;
    logger().infof("payment {} was in flight with no pending HTLC: now {}", bh2u(hash),
                   status == PR_PAID ? "paid" : "unpaid");
    set_payment_status(hash, status);
  }
}

// ---------------------------------------------------------------------------
// Amounts

std::int64_t LNWallet::balance_msat() const {
  // Sums our side of every channel that is not closed. Frozen and offline channels count too, so
  // this can exceed what num_sats_can_send reports.
  std::int64_t msat = 0;
  for (const auto& [id, chan] : channels())
    if (!chan->is_closed()) msat += chan->balance(LOCAL);
  return msat;
}

// The result is in satoshis and keeps the msat fraction: 1,500 msat gives 1.5.
Decimal LNWallet::get_balance() const { return Decimal(balance_msat()) / Decimal(1000); }

namespace {

// The most one active channel not frozen for sending can send now, msat: a
// payment goes out through one channel.
std::int64_t most_msat_one_channel_can_send(const LNWallet::ChannelMap& channels) {
  // Takes the largest, not the sum: channels able to send 30,000 and 50,000 msat give 50,000, not
  // 80,000. With no usable channel the result is 0.
  std::int64_t best = 0;
  for (const auto& [id, chan] : channels)
    if (chan->is_active() && !chan->is_frozen_for_sending()) best = std::max(best, chan->available_to_spend(LOCAL));
  return best;
}

}  // namespace

Decimal LNWallet::num_sats_can_send() const {
  return Decimal(most_msat_one_channel_can_send(channels())) / Decimal(1000);
}

Decimal LNWallet::num_sats_can_receive() const {
  // What we can receive over a channel is what the peer can spend on it, hence REMOTE. As with
  // sending, the best single channel sets the limit.
  std::int64_t best = 0;
  for (const auto& [id, chan] : channels())
    if (chan->is_active() && !chan->is_frozen_for_receiving())
      best = std::max(best, chan->available_to_spend(REMOTE));
  return Decimal(best) / Decimal(1000);
}

}  // namespace vantorel::ln

// ---------------------------------------------------------------------------
// Paying

namespace vantorel::ln {

namespace {

// Our channel as routing sees it.
class OwnChannel final : public OwnChannelView {
 public:
  explicit OwnChannel(std::shared_ptr<Channel> chan) : chan_(std::move(chan)) {}
  std::optional<ShortChannelID> short_channel_id() const override { return chan_->short_channel_id(); }
  Bytes node_id() const override { return chan_->node_id(); }
  Bytes get_local_pubkey() const override { return chan_->get_local_pubkey(); }
  std::int64_t capacity_sat() const override { return chan_->constraints().capacity(); }
  // Dereferences the short channel id, so it must only be called for a channel that has one.
  // my_channels_of keeps to this by wrapping no channel without an id.
  Bytes construct_channel_announcement_without_sigs() const override {
    return ln::construct_channel_announcement_without_sigs(
        chan_->get_local_pubkey(), keypair_pubkey(chan_->local_config().multisig_key()), chan_->node_id(),
        keypair_pubkey(chan_->remote_config().multisig_key()), *chan_->short_channel_id());
  }
  std::optional<Bytes> get_remote_update() const override { return chan_->get_remote_update(); }
  // A channel that cannot produce its update counts as having none, so one such channel does not
  // make a whole route search throw.
  std::optional<Bytes> get_outgoing_gossip_channel_update() const override {
    try {
      return chan_->get_outgoing_gossip_channel_update();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  bool can_pay(std::int64_t amount_msat, bool check_frozen) const override {
    return chan_->can_pay(amount_msat, check_frozen);
  }
  bool can_receive(std::int64_t amount_msat, bool check_frozen) const override {
    return chan_->can_receive(amount_msat, check_frozen);
  }

 private:
  // Shared ownership keeps the channel alive while a route search, which runs on a worker thread,
  // still holds this view.
  std::shared_ptr<Channel> chan_;
};

MyChannels my_channels_of(const LNWallet::ChannelMap& channels) {
  MyChannels out;
  for (const auto& [id, chan] : channels) {
    // Only open channels with a short channel id are passed on, since the id is both the map key
    // and what a route edge refers to.
    if (!chan->is_open()) continue;
    const auto scid = chan->short_channel_id();
    if (!scid) continue;
    out.emplace(*scid, std::make_shared<OwnChannel>(chan));
  }
  return out;
}

// Where the channel_update's 2-byte length sits in the failure data.
std::optional<std::size_t> channel_update_offset(OnionFailureCode code) {
  // The offset skips the fields that come before the length: an eight-byte amount, a four-byte
  // expiry or two bytes of flags, depending on the code.
  switch (code) {
    case OnionFailureCode::TEMPORARY_CHANNEL_FAILURE: return 0;
    case OnionFailureCode::AMOUNT_BELOW_MINIMUM: return 8;
    case OnionFailureCode::FEE_INSUFFICIENT: return 8;
    case OnionFailureCode::INCORRECT_CLTV_EXPIRY: return 4;
    case OnionFailureCode::EXPIRY_TOO_SOON: return 0;
    case OnionFailureCode::CHANNEL_DISABLED: return 2;
    // Codes that carry no channel_update end here, and handle_error_code_from_failed_htlc then
    // asks for blacklisting without looking at the data.
    default: return std::nullopt;
  }
}

Bytes binary_field(const json& payload, const char* name) {
  const auto it = payload.find(name);
  // A missing field or one of another type gives empty bytes instead of throwing. A message
  // without a chain hash thus fails the comparison with ours like one from another chain.
  if (it == payload.end() || !it->is_binary()) return {};
  const auto& b = it->get_binary();
  return Bytes(b.begin(), b.end());
}

// The channel_update of a failure, decoded with or without its type in
// front and on our chain; none when it does not decode.
std::optional<json> decode_failure_channel_update(ByteSpan update) {
  const auto attempt = [](const Bytes& raw) -> std::optional<json> {
    try {
      auto [name, payload] = decode_msg(raw);
      if (name != "channel_update") return std::nullopt;
      if (binary_field(payload, "chain_hash") != net().rev_genesis_bytes()) return std::nullopt;
      // Keeps the exact bytes that decoded, including the type when it was added in front,
      // alongside the parsed fields.
      payload["raw"] = json_bytes(raw);
      return payload;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  // These two bytes are message type 258, channel_update. The data is first tried as a body that
  // lacks its type, then as a complete message; the first form that decodes as an update for our
  // chain wins.
  Bytes with_type{0x01, 0x02};
  with_type.insert(with_type.end(), update.begin(), update.end());
  if (auto p = attempt(with_type)) return p;
  return attempt(Bytes(update.begin(), update.end()));
}

}  // namespace

// Links the waiting _pay_to_route with the channel's report. payment_sent or payment_failed must
// fill the result before setting the event, because the waiter reads it as soon as it wakes.
struct LNWallet::PendingPayment {
  Event done;
  BarePaymentAttemptLog result;
};

// Tries the invoice's routing hints in random order and takes the first that gives a sane route;
// only if none does is a path through the graph straight to the payee looked for. Failure is
// reported by throwing, so a returned route has at least one edge and ends at the payee.
std::vector<RouteEdge> LNWallet::_create_route_from_invoice(const LnAddr& invoice) const {
  // No route can carry more than our channels can send.
  const std::int64_t can_send_msat = most_msat_one_channel_can_send(channels());
  // An early way out with a clearer message than a failed search. It compares the bare amount, so
  // a payment that fits only without its fees passes here and has to be turned down by the search.
  if (invoice.get_amount_msat().value_or(0) > can_send_msat)
    throw NoPathFound(_("The amount exceeds what your channels can send.") + "\n" + _("Can send") + ": " +
                      config().format_amount_and_units(Amount(can_send_msat / 1000)));
  Network* n = network();
  const auto objects = n ? lightning_objects(*n) : nullptr;
  if (!objects || !objects->path_finder || !objects->channel_db) throw NoPathFound(_("No path found"));
  LNPathFinder& finder = *objects->path_finder;
  ChannelDB& db = *objects->channel_db;
  const std::int64_t amount_msat = invoice.get_amount_msat().value_or(0);
  const Bytes payee = invoice.pubkey_bytes();
  const Bytes me = node_pubkey();
  const MyChannels mine = my_channels_of(channels());
  std::vector<LnRouteHint> hints;
  for (const LnTag& tag : invoice.tags)
    if (tag.tag == 'r')
      if (const auto* h = std::get_if<LnRouteHint>(&tag.value)) hints.push_back(*h);
  std::random_device rd;
  std::shuffle(hints.begin(), hints.end(), std::mt19937(rd()));
  const std::int64_t final_cltv = invoice.get_min_final_cltv_expiry();
  std::optional<LNPaymentRoute> route;
  for (const LnRouteHint& hint : hints) {
    // An empty hint has no border node, and one longer than the permitted path could not be part
    // of any route, so both are passed over before front() is called.
    if (hint.empty() || hint.size() > static_cast<std::size_t>(NUM_MAX_EDGES_IN_PAYMENT_PATH)) continue;
    const Bytes& border = hint.front().node_id;
    LNPaymentRoute hint_edges;
    for (std::size_t i = 0; i < hint.size(); ++i) {
      const LnRouteHop& hop = hint[i];
      // A hop names the node at the start of its channel, while a route edge names the node at the
      // end. A hint with hops A and B therefore becomes the edges A to B and B to payee.
      const Bytes next = i + 1 < hint.size() ? hint[i + 1].node_id : payee;
      // A policy known to the store is preferred to the figures in the invoice, which may have
      // changed since it was written. This is also how an update learned from a failed attempt
      // takes effect in the next one.
      const auto policy = db.get_policy_for_node(hop.short_channel_id, hop.node_id, &mine);
      const auto info = db.get_node_info_for_node_id(next);
      RouteEdge edge{PathEdge{next, hop.short_channel_id},
                     policy ? policy->fee_base_msat : hop.fee_base_msat,
                     policy ? policy->fee_proportional_millionths : hop.fee_proportional_millionths,
                     policy ? policy->cltv_expiry_delta : hop.cltv_expiry_delta,
                     info ? info->features : LnFeatures()};
      hint_edges.push_back(std::move(edge));
    }
    LNPaymentRoute candidate;
    // When the hint starts at our own node there is no path to search, and the hint's edges alone
    // are the route.
    if (border != me) {
      // The path to the border node must leave room for the hint's edges,
      // their deltas and their fees.
      PaymentPathTail tail{final_cltv, hint_edges.size(), 0, 0};
      // The amount each edge has to forward, worked out from the payee backwards. It starts as the
      // invoice amount and grows by the fee of every edge passed.
      std::int64_t carried = amount_msat;
      bool payable = true;
      // Runs backwards because an edge charges on what it forwards, later fees included. If the
      // last edge takes 2,000 msat on 1,000,000, the edge before it is priced on 1,002,000. Deltas
      // are added to the final expiry in the same pass.
      for (std::size_t i = hint_edges.size(); i-- > 0 && payable;) {
        const std::optional<std::int64_t> fee = hint_edges[i].fee_for_edge(carried);
        // Fees and deltas come from the invoice or from gossip, so a fee that cannot be computed,
        // a negative delta or an overflowing sum discards the hint instead of giving the search a
        // wrapped number.
        payable = fee && hint_edges[i].cltv_expiry_delta >= 0 &&
                  !__builtin_add_overflow(carried, *fee, &carried) &&
                  !__builtin_add_overflow(tail.cltv_expiry_delta, hint_edges[i].cltv_expiry_delta,
                                          &tail.cltv_expiry_delta);
      }
      if (!payable) continue;
      tail.fee_msat = carried - amount_msat;
      const auto path = finder.find_path_for_payment(me, border, amount_msat, &mine, tail);
      if (!path) continue;
      try {
        // A policy can be missing for an edge of the path found; that costs only this hint, and
        // the next one is tried.
        candidate = finder.create_route_from_path(path, me, &mine);
      } catch (const NoChannelPolicy&) {
        continue;
      }
    }
    candidate.insert(candidate.end(), hint_edges.begin(), hint_edges.end());
    // The joined route is judged as a whole, since the two parts can each be acceptable while
    // their fees and deltas together are not.
    if (!is_route_sane_to_use(candidate, amount_msat, final_cltv)) {
      std::string text;
      for (const RouteEdge& e : candidate) text += (text.empty() ? "" : " ") + e.short_channel_id.to_string();
      logger().infof("rejecting insane route {}", text);
      continue;
    }
    route = std::move(candidate);
    break;
  }
  if (!route) {
    // The payee is the end of this path, so the tail holds nothing but the final expiry delta.
    const auto path = finder.find_path_for_payment(me, payee, amount_msat, &mine, PaymentPathTail{final_cltv});
    if (!path) throw NoPathFound(_("No path found"));
    LNPaymentRoute direct;
    try {
      direct = finder.create_route_from_path(path, me, &mine);
    } catch (const NoChannelPolicy&) {
      throw NoPathFound(_("No path found"));
    }
    if (!is_route_sane_to_use(direct, amount_msat, final_cltv)) throw NoPathFound(_("No path found"));
    route = std::move(direct);
  }
  // Every later step relies on this: _pay_to_route reads the first edge without a test, and the
  // last edge must be the node that can claim the payment.
  if (route->empty() || route->back().node_id != payee) throw LNPathInconsistent("last node_id != invoice pubkey");
  // The payee's features come from both the graph and its invoice. The two sets are joined, so a
  // node unknown to the graph still gets the features its invoice states.
  if (const auto f = invoice.get_tag('9'))
    if (const auto* bits = std::get_if<LnFeatures>(&*f)) route->back().node_features = route->back().node_features | *bits;
  return *route;
}

// Returns whether the channel after the reporting node should be blacklisted. False means the
// failure brought an update worth acting on, so the next attempt can use the same channel under
// its new terms; true means nothing was learned and the same route would likely fail again.
bool LNWallet::handle_error_code_from_failed_htlc(const OnionRoutingFailureMessage& failure, std::size_t sender_idx,
                                                  const std::vector<RouteEdge>& route, Peer& peer) {
  const Bytes& data = failure.data();
  logger().infof("UPDATE_FAIL_HTLC {} {}", failure.code_name(), bh2u(data));
  if (sender_idx < route.size()) logger().infof("error reported by {}", bh2u(route[sender_idx].node_id));
  const auto offset = channel_update_offset(failure.code());
  if (!offset) return true;
  std::optional<json> payload;
  Bytes update;
  // The data comes from another node, so its size is tested twice: once before reading the length
  // and once before copying. With offset 8 the length needs 10 bytes, and a length of 136 needs
  // 146 in all.
  if (data.size() >= *offset + 2) {
    // The length is big-endian: bytes 0x00 and 0x88 give 136.
    const std::size_t len = (static_cast<std::size_t>(data[*offset]) << 8) | data[*offset + 1];
    if (data.size() >= *offset + 2 + len) {
      update.assign(data.begin() + static_cast<std::ptrdiff_t>(*offset + 2),
                    data.begin() + static_cast<std::ptrdiff_t>(*offset + 2 + len));
      payload = decode_failure_channel_update(update);
    }
  }
  Network* n = network();
  const auto db = n ? ln::channel_db(*n) : nullptr;
  const auto undecodable = [&] {
    logger().infof("could not decode channel_update for failed htlc: {}", bh2u(update));
    return true;
  };
  if (!payload || !db) return undecodable();
  try {
    const ShortChannelID scid(binary_field(*payload, "short_channel_id"));
    if (!db->get_channel_info(scid)) {
      // Not in the store: a private channel.  Kept only when signed by the
      // hop that reported it.
      logger().infof("Could not find {}. maybe update is for private channel?", scid.to_string());
      const Bytes start = sender_idx < route.size() ? route[sender_idx].node_id : Bytes{};
      // The starting node is added to a copy, used only to check the signature; the payload passed
      // on to the store stays as decoded.
      json signed_by = *payload;
      signed_by["start_node"] = json_bytes(start);
      // An exception here skips the store and lands in the catch below, which reports the update
      // as undecodable and returns true.
      db->verify_channel_update(signed_by);
      db->add_channel_update_for_private_channel(*payload, start);
      return false;
    }
    // Verified before it enters the store: any hop could otherwise rewrite
    // the policies of others.
    const UpdateStatus status = db->add_channel_update(*payload, std::nullopt, /*verify=*/true);
    switch (status) {
      case UpdateStatus::GOOD:
        logger().infof("applied channel update to {}", scid.to_string());
        peer.maybe_save_remote_update(*payload);
        return false;
      case UpdateStatus::ORPHANED:
        logger().infof("Could not find {}. maybe update is for private channel?", scid.to_string());
        return false;
      // An update no newer than the one held explains nothing: the route was built with those
      // terms or later ones already, so the channel is left to be blacklisted.
      case UpdateStatus::DEPRECATED:
        logger().info("channel update is not more recent.");
        return true;
      case UpdateStatus::EXPIRED:
      case UpdateStatus::UNCHANGED:
        return true;
    }
  } catch (const std::exception&) {
    return undecodable();
  }
  return true;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Awaitable<PaymentAttemptLog> LNWallet::_pay_to_route(std::vector<RouteEdge> route, const LnAddr& invoice,
                                                     bool& htlc_added) {
  // The first edge must be one of our own channels, and its node the peer at the other end. All
  // checks up to the registration throw before an HTLC exists, so _pay can put the invoice back to
  // unpaid.
  const auto chan = get_channel_by_short_id(route.front().short_channel_id);
  if (!chan) throw PaymentFailure("Channel not found");
  const auto peers_now = peers();
  const auto it = peers_now.find(route.front().node_id);
  if (it == peers_now.end() || it->second->is_closed()) throw PaymentFailure("Dropped peer");
  const std::shared_ptr<Peer> peer = it->second;
  // A peer that is still connecting gets up to 20 seconds to finish its handshake; running out of
  // time fails the payment with nothing sent.
  co_await wait_for(peer->wait_initialized(), std::chrono::seconds(20));
  const std::string key = bh2u(invoice.paymenthash);
  const std::int64_t amount_msat = invoice.get_amount_msat().value_or(0);
  auto pending = std::make_shared<PendingPayment>();
  {
    std::lock_guard guard(lock());
    // Registered before the HTLC is sent, so an outcome reported at once still finds its waiter.
    // While the entry exists, _pay also refuses a second payment of the same invoice.
    pending_payments_[key] = pending;
  }
  // Removes the entry on every way out, including exceptions and cancellation. An outcome arriving
  // after that finds no waiter, and payment_sent or payment_failed then notifies the interface
  // itself.
  struct Unregister {
    LNWallet* self;
    std::string key;
    ~Unregister() {
      std::lock_guard guard(self->lock());
      self->pending_payments_.erase(key);
    }
  } unregister{this, key};
  const UpdateAddHtlc htlc = peer->pay(route, *chan, amount_msat, invoice.paymenthash,
                                       invoice.get_min_final_cltv_expiry(), invoice.payment_secret);
  // Set straight after the peer accepts the HTLC and before anything else can throw. The flag
  // lives in _pay, whose error handling must not reset a payment that is already out.
  htlc_added = true;
  trigger_callback("htlc_added", std::shared_ptr<AbstractChannel>(chan), std::make_shared<const UpdateAddHtlc>(htlc),
                   static_cast<std::int64_t>(Direction::SENT));
  // This wait has no time limit, since only the channel can say how the HTLC ended.
  co_await pending->done.wait();
  const BarePaymentAttemptLog result = pending->result;
  PaymentAttemptLog log;
  log.route = std::make_shared<LNPaymentRouteView>(route);
  log.success = result.success;
  log.preimage = result.preimage;
  if (result.success) co_return log;
  PaymentAttemptFailureDetails details;
  if (result.error_bytes) {
    std::vector<Bytes> pubkeys;
    // The keys are in route order, so the index returned by the decoding can be used directly on
    // the route.
    for (const RouteEdge& e : route) pubkeys.push_back(e.node_id);
    const Bytes session_key = chan->get_onion_key(*htlc.htlc_id());
    auto [failure, sender_idx] = decode_onion_error(*result.error_bytes, pubkeys, session_key);
    bool blacklist = handle_error_code_from_failed_htlc(failure, sender_idx, route, *peer);
    // The last node of the route is the payee. With three edges, index 2 is the destination, and
    // an error from there speaks of the payment itself, so no channel is blamed.
    if (sender_idx + 1 >= route.size()) {
      logger().info("payment destination reported error");
      blacklist = false;
    } else if (blacklist) {
      if (Network* n = network())
        if (const auto objects = lightning_objects(*n); objects && objects->path_finder)
          objects->path_finder->add_to_blacklist(route[sender_idx + 1].short_channel_id);
    }
    details.sender_idx = static_cast<std::int64_t>(sender_idx);
    details.failure_msg = std::make_shared<const OnionRoutingFailureMessage>(failure);
    details.is_blacklisted = blacklist;
  } else {
    // Without onion error bytes there is no reporting node to work out, so only the message is
    // kept and no channel is blacklisted.
    details.failure_msg = result.failure_message;
  }
  log.failure_details = details;
  co_return log;
}

// Makes up to the given number of attempts, each with a new route. An attempt that comes back
// failed leads to the next one; an exception ends the loop. The invoice goes from routing to in
// flight, and its end state is set by payment_sent, payment_failed or the error handling below.
Awaitable<std::pair<bool, std::vector<PaymentAttemptLog>>> LNWallet::_pay(std::string invoice,
                                                                          std::optional<std::int64_t> amount_msat,
                                                                          int attempts) {
  const LnAddr lnaddr = _check_invoice(invoice, amount_msat);
  const std::string key = bh2u(lnaddr.paymenthash);
  const std::int64_t amount_sat = lnaddr.get_amount_msat().value_or(0) / 1000;
  {
    // Checking and claiming happen under one guard, so two calls for the same invoice cannot both
    // go ahead. The lock has to be re-entrant, because save_payment_info takes it again here.
    std::lock_guard guard(lock());
    const int status = get_payment_status(key);
    if (status == PR_PAID) throw PaymentFailure(_("This invoice has been paid already"));
    // A payment being routed or waiting for its HTLC counts as initiated.
    if (status == PR_INFLIGHT || routing_.count(key) || pending_payments_.count(key))
      throw PaymentFailure(_("A payment was already initiated for this invoice"));
    save_payment_info(PaymentInfo{lnaddr.paymenthash, amount_sat, Direction::SENT, PR_UNPAID});
    routing_.insert(key);  // claimed until the first attempt sets its status
  }
  wallet_->set_label(key, lnaddr.get_description());
  // Starts with an empty log, which also stops get_invoice_status from reporting an earlier
  // failure.
  set_payment_logs(key, {});
  const auto wallet = wallet_ptr();
  const auto append = [&](PaymentAttemptLog log) {
    std::lock_guard guard(lock());
    logs_[key].push_back(std::move(log));
  };
  bool success = false;
  std::optional<std::string> reason;
  for (int i = 0; i < attempts; ++i) {
    bool htlc_added = false;
    std::exception_ptr error;
    try {
      // Set again on each round because the attempt before it has moved the invoice on to in
      // flight and then unpaid.
      set_invoice_status(key, PR_ROUTING);
      trigger_callback("invoice_status", wallet, key);
      // A named function: g++ 12 mishandles lambda temporaries inside a
      // co_await expression.
      std::function<std::vector<RouteEdge>()> find_route = [this, &lnaddr] {
        return _create_route_from_invoice(lnaddr);
      };
      // The path search runs on a worker thread, so the event loop can go on serving peers
      // meanwhile. The invoice it refers to lives in this coroutine, which stays suspended until
      // the search returns.
      std::vector<RouteEdge> route = co_await run_blocking<std::vector<RouteEdge>>(std::move(find_route));
      // Recorded before the HTLC goes out. If the program stops in between, the record says in
      // flight and resolve_stale_inflight_payments can settle it later; the other order could
      // leave a sent payment marked unpaid.
      set_invoice_status(key, PR_INFLIGHT);
      trigger_callback("invoice_status", wallet, key);
      PaymentAttemptLog log = co_await _pay_to_route(std::move(route), lnaddr, htlc_added);
      // Read before the log is moved into the list.
      const bool done = log.success;
      append(std::move(log));
      if (done) {
        success = true;
        break;
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      // An HTLC the channel took before the error counts as out.
      if (!htlc_added) htlc_added = htlc_pending_in(channels(), lnaddr.paymenthash);
      // Once the HTLC is out the payment stays INFLIGHT until the channel
      // reports its outcome: resetting it would let the invoice be paid
      // twice.
      if (htlc_added) {
        std::lock_guard guard(lock());
        // Only the routing mark is dropped. set_invoice_status is not used, as the stored status
        // must stay as it is.
        routing_.erase(key);
      } else {
        set_invoice_status(key, PR_UNPAID);
      }
      // Cancellation is passed on, but only after the status has been settled, so a cancelled call
      // does not leave the invoice marked as routing. No failure is logged or announced for it.
      if (is_cancellation(error)) std::rethrow_exception(error);
      PaymentAttemptLog log;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log.exception = e.what();
      } catch (...) {
        log.exception = describe_exception(error);
      }
      reason = log.exception;
      append(std::move(log));
      break;
    }
  }
  {
    std::lock_guard guard(lock());
    // Covers the case of zero attempts, where the claim made at the start has not been released by
    // the loop.
    routing_.erase(key);
  }
  // Set only when the attempts ran out without an exception, so a reason is present whenever the
  // failure callback below reads it.
  if (!success && !reason) reason = fmt::format(fmt::runtime(_("Failed after {} attempts")), attempts);
  trigger_callback("invoice_status", wallet, key);
  if (success) trigger_callback("payment_succeeded", wallet, key);
  else trigger_callback("payment_failed", wallet, key, *reason);
  co_return std::pair{success, payment_logs(key)};
}
#pragma GCC diagnostic pop

// Blocking front end of _pay for other threads. Exceptions thrown by the coroutine, such as a
// refused invoice, come out of the final get().
std::pair<bool, std::vector<PaymentAttemptLog>> LNWallet::pay(const std::string& invoice,
                                                              std::optional<std::int64_t> amount_msat, int attempts,
                                                              double timeout) {
  EventLoop* loop = event_loop();
  if (!loop) throw LightningError("Lightning is not running");
  // Waiting on the loop's own thread would deadlock, as the coroutine needs that thread to make
  // progress.
  assert_not_on_loop_thread(*loop, "pay");
  auto started = start_coroutine_threadsafe(loop->get_executor(), _pay(invoice, amount_msat, attempts));
  // Running out of time ends only the wait, and nothing here cancels the coroutine. The exception
  // therefore does not mean failure, and the outcome still arrives through the callbacks.
  if (started.future.wait_for(std::chrono::duration<double>(timeout)) != std::future_status::ready)
    throw PaymentStillInFlight(_("Payment still in flight"));
  return started.future.get();
}

// ---------------------------------------------------------------------------
// Outcomes of our HTLCs

void LNWallet::payment_sent(Channel& chan, ByteSpan payment_hash) {
  const std::string key = bh2u(payment_hash);
  // The status is stored before the waiter is woken, so _pay and its callbacks already see the
  // payment as paid.
  set_payment_status(payment_hash, PR_PAID);
  // A shared pointer taken under the lock keeps the entry alive after the lock is released, even
  // if _pay_to_route unregisters in the meantime.
  std::shared_ptr<PendingPayment> pending;
  {
    std::lock_guard guard(lock());
    if (const auto it = pending_payments_.find(key); it != pending_payments_.end()) pending = it->second;
  }
  if (pending) {
    pending->result.success = true;
    pending->result.preimage = get_preimage(payment_hash);
    pending->done.set();
  } else if (get_payment_info(payment_hash)) {
    logger().info("received unexpected payment_sent, probably from previous session");
    // With no waiter, for example after a restart, _pay is not there to announce the result, so
    // its callbacks are raised from here.
    trigger_callback("invoice_status", wallet_ptr(), key);
    trigger_callback("payment_succeeded", wallet_ptr(), key);
  }
  // Raised whether or not there is a record or a waiter, unlike the callbacks above.
  trigger_callback("ln_payment_completed", Bytes(payment_hash.begin(), payment_hash.end()), chan.channel_id());
}

void LNWallet::payment_failed(Channel& chan, ByteSpan payment_hash, const std::optional<Bytes>& error_bytes,
                              const std::shared_ptr<const OnionRoutingFailureMessage>& failure_message) {
  const std::string key = bh2u(payment_hash);
  // Back to unpaid, so that another attempt or a later call to pay is allowed. This comes before
  // the waiter is woken, which may go straight on to its next attempt.
  set_payment_status(payment_hash, PR_UNPAID);
  std::shared_ptr<PendingPayment> pending;
  {
    std::lock_guard guard(lock());
    if (const auto it = pending_payments_.find(key); it != pending_payments_.end()) pending = it->second;
  }
  if (pending) {
    pending->result.success = false;
    // Both forms of failure are handed over as they are; _pay_to_route decodes the onion bytes if
    // present and otherwise falls back on the message.
    pending->result.error_bytes = error_bytes;
    pending->result.failure_message = failure_message;
    pending->done.set();
  } else if (get_payment_info(payment_hash)) {
    logger().info("received unexpected payment_failed, probably from previous session");
    trigger_callback("invoice_status", wallet_ptr(), key);
    // The reason is left empty, because the route needed to read the onion error is not at hand
    // here.
    trigger_callback("payment_failed", wallet_ptr(), key, std::string());
  }
  trigger_callback("ln_payment_failed", Bytes(payment_hash.begin(), payment_hash.end()), chan.channel_id());
}

void LNWallet::payment_received(Channel& chan, ByteSpan payment_hash) {
  // Only a hash we hold a record for changes status or is announced as a request.
  if (get_payment_info(payment_hash)) {
    set_payment_status(payment_hash, PR_PAID);
    trigger_callback("request_status", wallet_ptr(), bh2u(payment_hash), static_cast<std::int64_t>(PR_PAID));
  }
  trigger_callback("ln_payment_completed", Bytes(payment_hash.begin(), payment_hash.end()), chan.channel_id());
}

// ---------------------------------------------------------------------------
// Histories

namespace {
json date_of(std::int64_t timestamp) {
  // Zero and negative times stand for no date and become null instead of a day around 1970.
  if (timestamp <= 0) return nullptr;
  return json(local_datetime(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(timestamp))));
}

// Settled HTLCs of every channel by payment hash (hex).
std::map<std::string, std::vector<Channel::SettledEntry>> settled_payments(const LNWallet::ChannelMap& channels) {
  std::map<std::string, std::vector<Channel::SettledEntry>> out;
  for (const auto& [id, chan] : channels) {
    auto settled = chan->get_settled_payments();
    // The hashes new to `out` move over whole; what is left is of hashes
    // settled in an earlier channel too.
    out.merge(settled);
    for (auto& [key, entries] : settled) {
      // The lookup cannot fail: an entry stays behind in the merge only because its key is already
      // in the result.
      auto& all = out.at(key);
      all.insert(all.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
  }
  return out;
}

// The members of an ordered object as the vector they are: appended
// without the key search of operator[] (linear) for keys known to be new,
// and reserved first, since a member's key is const and a growing vector
// copies every member, nested values and all.
std::vector<json::object_t::value_type>& members_of(json& object) {
  // Works because the ordered object type derives from std::vector. The caller must see to it that
  // keys stay distinct, since nothing checks them on this path.
  return static_cast<std::vector<json::object_t::value_type>&>(object.get_ref<json::object_t&>());
}
}  // namespace

json LNWallet::get_lightning_history() const {
  json out = json::object();
  // Grouping by hash across channels puts the incoming and outgoing parts of a forwarded payment,
  // or of one to ourselves, into one item.
  const auto settled = settled_payments(channels());
  // The records are read from their dictionaries, fetched once.
  const auto payments = payments_dict(*wallet_);
  const auto preimages = wallet_->db()->get_dict("lightning_preimages");
  const std::string forwarding_label = _("Forwarding");
  // One item per payment hash: the keys of the map are distinct.
  auto& items = members_of(out);
  items.reserve(settled.size());
  for (const auto& [key, entries] : settled) {
    if (entries.empty()) continue;
    // A settled hash without a record of ours was forwarded for others, which decides the label
    // and direction below.
    const auto info = read_payment_info(payments->get(key));
    std::int64_t amount_msat = 0;
    std::optional<std::int64_t> fee_msat;
    std::optional<std::int64_t> timestamp;
    for (const Channel::SettledEntry& e : entries) {
      // The direction acts as a sign, negative for sent, so this becomes the net change over all
      // parts. A forward that takes in 1,001,000 msat and sends on 1,000,000 ends at 1,000, the
      // fee earned.
      amount_msat += static_cast<int>(e.direction) * e.htlc.amount_msat();
      // The amount is negative for a sent payment, so the formula leaves what went out beyond the
      // invoice. Sending 1,001,000 msat for an invoice of 1,000 sat gives 0 - 1,000,000 +
      // 1,001,000, a fee of 1,000.
      if (e.direction == Direction::SENT && info && info->amount)
        fee_msat = fee_msat.value_or(0) - *info->amount * 1000 - amount_msat;
      // The earliest HTLC dates the payment.
      if (!timestamp || e.htlc.timestamp() < *timestamp) timestamp = e.htlc.timestamp();
    }
    const char* direction = "forwarding";
    std::string label;
    if (!info) {
      label = forwarding_label;
    } else {
      // For a hash we have a record of, more than one settled HTLC is taken as a payment from
      // ourselves to ourselves.
      direction = entries.size() > 1 ? "self-payment" : (info->direction == Direction::SENT ? "sent" : "received");
      label = wallet_->get_label(key);
    }
    const StoredValue preimage = preimages->get(key);
    json item = json::object();
    auto& fields = members_of(item);
    fields.reserve(10);  // with room for get_history's "balance_msat"
    fields.emplace_back("type", "payment");
    fields.emplace_back("label", std::move(label));
    fields.emplace_back("direction", direction);
    fields.emplace_back("timestamp", timestamp.value_or(0));
    fields.emplace_back("date", date_of(timestamp.value_or(0)));
    fields.emplace_back("amount_msat", amount_msat);
    fields.emplace_back("fee_msat", fee_msat ? json(*fee_msat) : json(nullptr));
    fields.emplace_back("payment_hash", key);
    fields.emplace_back("preimage", preimage.is_json() && preimage.as_json().is_string() ? preimage.as_json()
                                                                                        : json(nullptr));
    items.emplace_back(key, std::move(item));
  }
  return out;
}

json LNWallet::get_onchain_history() const {
  json out = json::object();
  for (const auto& [id, chan] : channels()) {
    if (const auto funding = chan->get_funding_height()) {
      std::string label = wallet_->get_label(funding->txid);
      // A label set by the user on the transaction wins over the generated one.
      if (label.empty()) label = _("Open channel") + " " + chan->get_id_for_log();
      json item = json::object();
      item["channel_id"] = bh2u(id);
      item["type"] = "channel_opening";
      item["label"] = label;
      item["txid"] = funding->txid;
      item["amount_msat"] = chan->balance(LOCAL, LOCAL, 0);
      item["direction"] = "received";
      item["timestamp"] = funding->timestamp ? json(*funding->timestamp) : json(nullptr);
      item["fee_msat"] = nullptr;
      out[funding->txid] = std::move(item);
    }
    if (const auto closing = chan->get_closing_height()) {
      std::string label = wallet_->get_label(closing->txid);
      if (label.empty()) label = _("Close channel") + " " + chan->get_id_for_log();
      json item = json::object();
      item["channel_id"] = bh2u(id);
      item["txid"] = closing->txid;
      item["label"] = label;
      item["type"] = "channel_closure";
      // Negative, because closing takes this amount out of the channels; the running balance in
      // get_history falls by it.
      item["amount_msat"] = -chan->balance_minus_outgoing_htlcs(LOCAL);
      item["direction"] = "sent";
      item["timestamp"] = closing->timestamp ? json(*closing->timestamp) : json(nullptr);
      item["fee_msat"] = nullptr;
      out[closing->txid] = std::move(item);
    }
  }
  return out;
}

json LNWallet::get_history() const {
  json lightning = get_lightning_history();
  json onchain = get_onchain_history();
  struct Entry {
    std::int64_t timestamp;  // 0: undated
    std::int64_t amount_msat;
    json item;
  };
  std::vector<Entry> items;
  items.reserve(lightning.size() + onchain.size());
  // A missing or null field reads as 0. An on-chain item whose timestamp is null thus becomes
  // undated.
  const auto integer = [](const json& item, const char* name) -> std::int64_t {
    const auto it = item.find(name);
    return it != item.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  for (json* part : {&lightning, &onchain}) {
    for (auto& [key, value] : part->get_ref<json::object_t&>()) {
      (void)key;
      // Members of a braced initializer are evaluated from left to right, so both numbers are read
      // before the item is moved away.
      items.push_back(Entry{integer(value, "timestamp"), integer(value, "amount_msat"), std::move(value)});
    }
  }
  // Undated items go last, in the order they came.
  std::stable_sort(items.begin(), items.end(), [](const Entry& a, const Entry& b) {
    // Exactly one of the two is undated, and the dated one goes first: times 0, 50 and 20 come out
    // as 20, 50, 0. Two undated items compare as equal, which keeps their order under the stable
    // sort.
    if ((a.timestamp == 0) != (b.timestamp == 0)) return b.timestamp == 0;
    return a.timestamp < b.timestamp;
  });
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(items.size());
  std::int64_t balance = 0;
  for (Entry& e : items) {
    // The balance after each item, so it has to be computed after sorting. Amounts of 5,000,
    // -2,000 and 1,000 give 5,000, 3,000 and 4,000.
    balance += e.amount_msat;
    members_of(e.item).emplace_back("balance_msat", balance);  // no item has one yet
    out.push_back(std::move(e.item));
  }
  return out;
}

}  // namespace vantorel::ln
