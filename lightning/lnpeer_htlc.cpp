// The flows of a peer over an open channel: sending and receiving HTLC
// updates, the commitment_signed / revoke_and_ack exchange, fee upkeep, the
// HTLC switch that decides received HTLCs, and the cooperative close.
//
// Rules kept here:
//  - A protocol violation of the remote raises RemoteMisbehaving before the
//    channel changes (the channel's own checks come first, then ours).
//  - The switch never raises for what the remote or a downstream node did:
//    every such HTLC is failed back.
//  - A forwarded HTLC stays pending upstream until its outgoing HTLC is
//    resolved (fulfilled, failed, timed out on chain, or its channel gone):
//    once the outgoing HTLC is in the outgoing channel's log it may still
//    be committed, so failing upstream early would pay without being paid.
//    A closed outgoing channel resolves it too: at once when no commitment
//    ever held it, else once the mined closing commitment, without it, is
//    CLOSING_DEPTH_TO_FAIL_MISSING_HTLCS deep.
//  - Nothing is sent on a channel whose closing transaction may be on chain
//    (FORCE_CLOSING and later): no update, no commitment_signed, and above
//    all no revoke_and_ack, which would hand the peer our broadcast
//    commitment.  Its HTLCs are settled on chain, with the preimages we
//    know or learn.
//  - Every wait of the close flows ends with the network time-out or with
//    the connection.
#include "lightning/lnpeer.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/ecc.h"
#include "core/fee_policy.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "lightning/lnchannel.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnonion.h"
#include "lightning/lnpeer_worker.h"
#include "lightning/lnrouter.h"
#include "lightning/lnworker.h"

namespace vantorel::ln {

namespace {

using Seconds = std::chrono::duration<double>;
using Failure = std::shared_ptr<const OnionRoutingFailureMessage>;

// The lowest fee rate a peer may ask of a commitment (sat per 1000 weight
// units), and how far above our own rate its update_fee may go.
constexpr std::int64_t kMinUpdateFeerate = 253;
constexpr std::int64_t kMaxUpdateFeerateFactor = 10;
constexpr std::uint16_t kBadOnion = 0x8000;

Bytes field_bytes(const json& payload, std::string_view name) {
  if (!payload.is_object()) return {};
  const auto it = payload.find(name);
  if (it == payload.end() || !it->is_binary()) return {};
  return Bytes(it->get_binary().begin(), it->get_binary().end());
}

std::uint64_t field_uint(const json& payload, std::string_view name) {
  if (!payload.is_object()) return 0;
  const auto it = payload.find(name);
  if (it == payload.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// A number of the hop payload: payload[record][field].
std::optional<std::uint64_t> tlv_uint(const json& payload, const char* record, const char* field) {
  if (!payload.is_object()) return std::nullopt;
  const auto r = payload.find(record);
  if (r == payload.end() || !r->is_object()) return std::nullopt;
  const auto f = r->find(field);
  if (f == r->end() || !f->is_number_unsigned()) return std::nullopt;
  return f->get<std::uint64_t>();
}

std::optional<Bytes> tlv_bytes(const json& payload, const char* record, const char* field) {
  if (!payload.is_object()) return std::nullopt;
  const auto r = payload.find(record);
  if (r == payload.end() || !r->is_object()) return std::nullopt;
  const auto f = r->find(field);
  if (f == r->end() || !f->is_binary()) return std::nullopt;
  return Bytes(f->get_binary().begin(), f->get_binary().end());
}

Bytes be_bytes(std::uint64_t v, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

Bytes concat(Bytes a, ByteSpan b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Failure failure(OnionFailureCode code, Bytes data = {}) {
  return std::make_shared<const OnionRoutingFailureMessage>(code, std::move(data));
}

const Bytes kInvalidOnionPayloadData{0, 0, 0};

std::string scid_text(const Channel& chan) { return format_short_channel_id(chan.short_channel_id()); }

// Our channel_update of `chan` without its message type, preceded by its
// length (2 bytes big-endian); a zero length when none can be made.
Bytes channel_update_field(Channel* chan) {
  Bytes update;
  if (chan) {
    try {
      const Bytes raw = chan->get_outgoing_gossip_channel_update();
      if (raw.size() > 2) update.assign(raw.begin() + 2, raw.end());
    } catch (const std::exception&) {
      update.clear();
    }
  }
  return concat(be_bytes(update.size(), 2), update);
}

bool is_standard_shutdown_script(ByteSpan s) {
  // P2PKH, P2SH, and witness v0 (20- or 32-byte program).
  if (s.size() == 25 && s[0] == 0x76 && s[1] == 0xa9 && s[2] == 0x14 && s[23] == 0x88 && s[24] == 0xac) return true;
  if (s.size() == 23 && s[0] == 0xa9 && s[1] == 0x14 && s[22] == 0x87) return true;
  if (s.size() == 22 && s[0] == 0x00 && s[1] == 0x14) return true;
  if (s.size() == 34 && s[0] == 0x00 && s[1] == 0x20) return true;
  return false;
}

Bytes sighash_input0(const PartialTransaction& tx) { return sha256d(tx.serialize_preimage_bytes(0)); }

Bytes der_with_sighash_all(ByteSpan sig64) {
  Bytes der = der_sig_from_sig_string(sig64);
  der.push_back(0x01);
  return der;
}

std::string py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace

// ---------------------------------------------------------------------------
// State

struct Peer::HtlcState {
  // close_channel waits here for the remote's shutdown of a channel.
  struct ShutdownWait {
    std::optional<json> payload;
  };
  std::map<Bytes, std::shared_ptr<ShutdownWait>> shutdown_waits;
  // Channels whose closing negotiation runs (a second shutdown is ignored).
  std::set<Bytes> closing;
  // Channels we sent shutdown for on this connection.
  std::set<Bytes> shutdown_sent;
  // (channel id, HTLC id) of the pending HTLCs the switch has reported:
  // one that waits is looked at every round, and logged once.
  std::set<std::pair<Bytes, std::int64_t>> reported_unfulfilled;
  // The switch waits on this timer until its next step; a wake cancels the
  // wait.  Made when the switch starts.
  std::optional<asio::steady_timer> switch_timer;
  // Channels woken since the switch's last pass.
  std::set<Bytes> woken;
  // The peeled onions of pending HTLCs that wait for a decision (a forward
  // pending downstream, a payment without its preimage yet), by (channel
  // id, HTLC id): a pass that finds nothing new peels nothing again.
  struct Peeled {
    Bytes onion_hash;
    OnionPacket packet;
    ProcessedOnionPacket processed;
  };
  std::map<std::pair<Bytes, std::int64_t>, Peeled> peeled;
};

namespace {

LNPeerWorker& peer_worker_of(LNWorker& w) {
  LNPeerWorker* pw = w.peer_worker();
  if (!pw) throw LightningError("this node worker has no channels");
  return *pw;
}

}  // namespace

void Peer::init_htlc_flows() {
  htlc_st_ = std::make_shared<HtlcState>();
  auto on = [](void (Peer::*fn)(Channel&, const json&)) {
    return Handler([fn](Peer& p, std::shared_ptr<Channel> chan, json payload) {
      if (!chan) throw LightningError("channel message without a channel");
      (p.*fn)(*chan, payload);
    });
  };
  set_handler("update_add_htlc", on(&Peer::on_update_add_htlc));
  set_handler("update_fulfill_htlc", on(&Peer::on_update_fulfill_htlc));
  set_handler("update_fail_htlc", on(&Peer::on_update_fail_htlc));
  set_handler("update_fail_malformed_htlc", on(&Peer::on_update_fail_malformed_htlc));
  set_handler("commitment_signed", on(&Peer::on_commitment_signed));
  set_handler("revoke_and_ack", on(&Peer::on_revoke_and_ack));
  set_handler("update_fee", on(&Peer::on_update_fee));
  set_async_handler("shutdown", [](Peer& p, std::shared_ptr<Channel> chan, json payload) -> Awaitable<void> {
    if (!chan) throw LightningError("channel message without a channel");
    return p.on_shutdown(std::move(chan), std::move(payload));
  });
}

namespace {
std::int64_t now_seconds(const LNWorker& w) {
  if (w.clock) return static_cast<std::int64_t>(w.clock());
  return static_cast<std::int64_t>(std::time(nullptr));
}
}  // namespace

// ---------------------------------------------------------------------------
// Sending a payment

UpdateAddHtlc Peer::pay(const std::vector<RouteEdge>& route_in, Channel& chan, std::int64_t amount_msat,
                        ByteSpan payment_hash, std::int64_t min_final_cltv_expiry,
                        const std::optional<Bytes>& payment_secret) {
  LNPeerWorker& w = peer_worker_of(lnworker_);
  if (amount_msat <= 0) throw ValueError("amount_msat is not greater zero");
  if (route_in.empty()) throw ValueError("empty route");
  if (!chan.can_send_update_add_htlc()) throw PaymentFailure("Channel cannot send update_add_htlc");
  LNPaymentRoute route = route_in;
  route[0].node_features |= features();
  const std::int64_t local_height = w.local_height();
  const std::int64_t final_cltv = local_height + min_final_cltv_expiry;
  auto [hops_data, amount_htlc, cltv] = calc_hops_data_for_payment(route, amount_msat, final_cltv, payment_secret);
  Bytes session_key(32);
  random_bytes(session_key);
  std::vector<Bytes> node_ids;
  node_ids.reserve(route.size());
  for (const auto& edge : route) node_ids.push_back(edge.node_id);
  const OnionPacket onion = new_onion_packet(node_ids, session_key, hops_data, payment_hash);
  if (cltv > local_height + NBLOCK_CLTV_EXPIRY_TOO_FAR_INTO_FUTURE)
    throw PaymentFailure(fmt::format("htlc expiry too far into future. (in {} blocks)", cltv - local_height));
  const UpdateAddHtlc htlc = chan.add_htlc(UpdateAddHtlc(UpdateAddHtlc::Fields{
      amount_htlc, Bytes(payment_hash.begin(), payment_hash.end()), cltv, now_seconds(lnworker_), std::nullopt}));
  chan.set_onion_key(*htlc.htlc_id(), session_key);
  logger().infof("starting payment. len(route)={}. htlc: {}", route.size(), *htlc.htlc_id());
  json fields = json::object();
  fields["channel_id"] = json_bytes(chan.channel_id());
  fields["id"] = *htlc.htlc_id();
  fields["cltv_expiry"] = htlc.cltv_expiry();
  fields["amount_msat"] = htlc.amount_msat();
  fields["payment_hash"] = json_bytes(htlc.payment_hash());
  fields["onion_routing_packet"] = json_bytes(onion.to_bytes());
  send_message("update_add_htlc", fields);
  maybe_send_commitment(chan);
  return htlc;
}

// ---------------------------------------------------------------------------
// The commitment dance

bool Peer::maybe_send_commitment(Channel& chan) {
  // Nothing once a closing transaction may be on chain, while the remote
  // owes us a revocation, or without changes.
  if (!chan.can_change_commitments()) return false;
  if (chan.hm().is_revack_pending(REMOTE)) return false;
  if (!chan.has_pending_changes(REMOTE)) return false;
  logger().infof("send_commitment. chan {}. ctn: {}.", scid_text(chan), chan.get_next_ctn(REMOTE));
  const auto [sig, htlc_sigs] = chan.sign_next_commitment();
  Bytes all;
  all.reserve(64 * htlc_sigs.size());
  for (const Bytes& s : htlc_sigs) all.insert(all.end(), s.begin(), s.end());
  json fields = json::object();
  fields["channel_id"] = json_bytes(chan.channel_id());
  fields["signature"] = json_bytes(sig);
  fields["num_htlcs"] = htlc_sigs.size();
  fields["htlc_signature"] = json_bytes(all);
  send_message("commitment_signed", fields);
  return true;
}

void Peer::send_revoke_and_ack(Channel& chan) {
  const RevokeAndAck rev = chan.revoke_current_commitment();
  lnworker_.save_channel(chan);
  json fields = json::object();
  fields["channel_id"] = json_bytes(chan.channel_id());
  fields["per_commitment_secret"] = json_bytes(rev.per_commitment_secret);
  fields["next_per_commitment_point"] = json_bytes(rev.next_per_commitment_point);
  send_message("revoke_and_ack", fields);
  maybe_send_commitment(chan);
  // Our side's revocation may have made received HTLCs irrevocable.
  wake_htlc_switch(chan.channel_id());
}

void Peer::on_commitment_signed(Channel& chan, const json& payload) {
  if (chan.peer_state() == PeerState::BAD) return;
  // Accepting it would end in the revocation of the commitment we may have
  // broadcast.
  if (!chan.can_change_commitments()) {
    logger().infof("({}) ignoring commitment_signed: chan state {}", chan.get_id_for_log(),
                   channel_state_name(chan.get_state()));
    return;
  }
  if (!chan.has_pending_changes(LOCAL)) throw RemoteMisbehaving("received commitment_signed without pending changes");
  if (chan.hm().is_revack_pending(LOCAL))
    throw RemoteMisbehaving("received commitment_signed before we revoked previous ctx");
  const Bytes sig = field_bytes(payload, "signature");
  const Bytes all = field_bytes(payload, "htlc_signature");
  if (all.size() % 64 != 0) throw RemoteMisbehaving("htlc_signature is not a list of 64-byte signatures");
  std::vector<Bytes> htlc_sigs;
  for (std::size_t i = 0; i < all.size(); i += 64) htlc_sigs.emplace_back(all.begin() + i, all.begin() + i + 64);
  chan.receive_new_commitment(sig, htlc_sigs);
  send_revoke_and_ack(chan);
}

void Peer::on_revoke_and_ack(Channel& chan, const json& payload) {
  if (chan.peer_state() == PeerState::BAD) return;
  RevokeAndAck rev;
  rev.per_commitment_secret = field_bytes(payload, "per_commitment_secret");
  rev.next_per_commitment_point = field_bytes(payload, "next_per_commitment_point");
  chan.receive_revocation(rev);
  lnworker_.save_channel(chan);
  maybe_send_commitment(chan);
  // Received HTLCs may be irrevocable now; failures of HTLCs we forwarded
  // into this channel are final.
  wake_htlc_switch(chan.channel_id());
  wake_upstream_of(lnworker_, chan);
}

// ---------------------------------------------------------------------------
// Receiving updates

void Peer::on_update_add_htlc(Channel& chan, const json& payload) {
  const std::uint64_t cltv = field_uint(payload, "cltv_expiry");
  if (chan.get_state() != ChannelState::OPEN)
    throw RemoteMisbehaving(fmt::format("received update_add_htlc while chan.get_state() != OPEN. state was {}",
                                        channel_state_name(chan.get_state())));
  if (cltv > static_cast<std::uint64_t>(NLOCKTIME_BLOCKHEIGHT_MAX)) {
    peer_worker_of(lnworker_).try_force_closing(chan.channel_id());
    throw RemoteMisbehaving(
        fmt::format("received update_add_htlc with cltv_expiry > BLOCKHEIGHT_MAX. value was {}", cltv));
  }
  const std::uint64_t amount = field_uint(payload, "amount_msat");
  if (amount > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw RemoteMisbehaving(fmt::format("received update_add_htlc with amount_msat {}", amount));
  const std::uint64_t id = field_uint(payload, "id");
  if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw RemoteMisbehaving(fmt::format("received update_add_htlc with id {}", id));
  const UpdateAddHtlc htlc = chan.receive_htlc(
      UpdateAddHtlc(UpdateAddHtlc::Fields{static_cast<std::int64_t>(amount), field_bytes(payload, "payment_hash"),
                                          static_cast<std::int64_t>(cltv), now_seconds(lnworker_),
                                          static_cast<std::int64_t>(id)}),
      field_bytes(payload, "onion_routing_packet"));
  std::shared_ptr<Channel> shared = get_channel_by_id(chan.channel_id());
  if (shared)
    trigger_callback("htlc_added", std::shared_ptr<AbstractChannel>(shared),
                     std::make_shared<const UpdateAddHtlc>(htlc), static_cast<std::int64_t>(RECEIVED));
}

namespace {
std::int64_t htlc_id_of(const json& payload) {
  const std::uint64_t id = field_uint(payload, "id");
  if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw RemoteMisbehaving(fmt::format("htlc id out of range: {}", id));
  return static_cast<std::int64_t>(id);
}
}  // namespace

void Peer::on_update_fulfill_htlc(Channel& chan, const json& payload) {
  const Bytes preimage = field_bytes(payload, "payment_preimage");
  const Bytes payment_hash = sha256(preimage);
  const std::int64_t htlc_id = htlc_id_of(payload);
  chan.receive_htlc_settle(preimage, htlc_id);
  peer_worker_of(lnworker_).save_preimage(payment_hash, preimage);
  maybe_send_commitment(chan);
  // A forwarded HTLC is fulfilled upstream with this preimage.
  wake_upstream_of(lnworker_, chan);
}

void Peer::on_update_fail_htlc(Channel& chan, const json& payload) {
  chan.receive_fail_htlc(htlc_id_of(payload), field_bytes(payload, "reason"));
  maybe_send_commitment(chan);
}

void Peer::on_update_fail_malformed_htlc(Channel& chan, const json& payload) {
  const auto code = static_cast<std::uint16_t>(field_uint(payload, "failure_code"));
  if ((code & kBadOnion) == 0) {
    peer_worker_of(lnworker_).try_force_closing(chan.channel_id());
    throw RemoteMisbehaving(fmt::format("received update_fail_malformed_htlc with unexpected failure code: {}", code));
  }
  chan.receive_fail_htlc(htlc_id_of(payload), std::nullopt,
                         std::make_shared<const OnionRoutingFailureMessage>(code, field_bytes(payload, "sha256_of_onion")));
  maybe_send_commitment(chan);
}

void Peer::on_update_fee(Channel& chan, const json& payload) {
  const std::uint64_t feerate = field_uint(payload, "feerate_per_kw");
  if (!chan.can_change_commitments()) {
    logger().infof("({}) ignoring update_fee: chan state {}", chan.get_id_for_log(),
                   channel_state_name(chan.get_state()));
    return;
  }
  // Only the funder may change the rate; the channel refuses the others.
  if (chan.is_initiator()) {
    chan.update_fee(static_cast<std::int64_t>(feerate), false);
    return;
  }
  const std::int64_t ours = peer_worker_of(lnworker_).current_feerate_per_kw();
  if (feerate < static_cast<std::uint64_t>(kMinUpdateFeerate))
    throw RemoteMisbehaving(
        fmt::format("update_fee: feerate {} sat/kw is below the minimum of {} sat/kw", feerate, kMinUpdateFeerate));
  if (feerate > static_cast<std::uint64_t>(kMaxUpdateFeerateFactor * std::max<std::int64_t>(ours, 0)))
    throw RemoteMisbehaving(fmt::format(
        "update_fee: feerate {} sat/kw is more than {} times our current feerate of {} sat/kw", feerate,
        kMaxUpdateFeerateFactor, ours));
  chan.update_fee(static_cast<std::int64_t>(feerate), false);
}

// ---------------------------------------------------------------------------
// Sending removals

void Peer::fulfill_htlc(Channel& chan, std::int64_t htlc_id, ByteSpan preimage) {
  logger().infof("_fulfill_htlc. chan {}. htlc_id {}", scid_text(chan), htlc_id);
  if (!chan.can_send_ctx_updates()) throw std::logic_error("cannot send updates: " + scid_text(chan));
  chan.settle_htlc(preimage, htlc_id);
  json fields = json::object();
  fields["channel_id"] = json_bytes(chan.channel_id());
  fields["id"] = htlc_id;
  fields["payment_preimage"] = json_bytes(preimage);
  send_message("update_fulfill_htlc", fields);
}

void Peer::fail_htlc(Channel& chan, std::int64_t htlc_id, ByteSpan error_bytes) {
  logger().infof("fail_htlc. chan {}. htlc_id {}.", scid_text(chan), htlc_id);
  if (!chan.can_send_ctx_updates()) throw std::logic_error("cannot send updates: " + scid_text(chan));
  chan.fail_htlc(htlc_id);
  json fields = json::object();
  fields["channel_id"] = json_bytes(chan.channel_id());
  fields["id"] = htlc_id;
  fields["len"] = error_bytes.size();
  fields["reason"] = json_bytes(error_bytes);
  send_message("update_fail_htlc", fields);
}

void Peer::fail_malformed_htlc(Channel& chan, std::int64_t htlc_id, const OnionRoutingFailureMessage& reason) {
  logger().infof("fail_malformed_htlc. chan {}. htlc_id {}.", scid_text(chan), htlc_id);
  if (!chan.can_send_ctx_updates()) throw std::logic_error("cannot send updates: " + scid_text(chan));
  if ((reason.code_value() & kBadOnion) == 0 || reason.data().size() != 32)
    throw std::logic_error(fmt::format("unexpected reason when sending 'update_fail_malformed_htlc': {} {}",
                                       reason.code_name(), bh2u(reason.data())));
  chan.fail_htlc(htlc_id);
  json fields = json::object();
  fields["channel_id"] = json_bytes(chan.channel_id());
  fields["id"] = htlc_id;
  fields["sha256_of_onion"] = json_bytes(reason.data());
  fields["failure_code"] = reason.code_value();
  send_message("update_fail_malformed_htlc", fields);
}

// ---------------------------------------------------------------------------
// Fee upkeep

void Peer::maybe_update_fee(Channel& chan) {
  if (!chan.can_send_ctx_updates()) return;
  LNPeerWorker& w = peer_worker_of(lnworker_);
  const std::int64_t rate = w.current_feerate_per_kw();
  if (!chan.is_initiator()) {
    if (net().NET_NAME != "regtest" && rate > 0) {
      const std::int64_t ours = chan.get_latest_feerate(LOCAL);
      if (static_cast<double>(ours) / static_cast<double>(rate) < 0.5)
        logger().warningf(
            "({}) feerate is {} sat/kw, current recommended feerate is {} sat/kw, consider force closing!",
            chan.get_id_for_log(), ours, rate);
    }
    return;
  }
  const std::int64_t r = chan.get_next_feerate(REMOTE);
  if (rate < r / 2) {
    logger().info("FEES HAVE FALLEN");
  } else if (rate > r * 2) {
    logger().info("FEES HAVE RISEN");
  } else {
    return;
  }
  logger().infof("(chan: {}) current pending feerate {}. new feerate {}", chan.get_id_for_log(), r, rate);
  chan.update_fee(rate, true);
  json fields = json::object();
  fields["channel_id"] = json_bytes(chan.channel_id());
  fields["feerate_per_kw"] = rate;
  send_message("update_fee", fields);
  maybe_send_commitment(chan);
}

// ---------------------------------------------------------------------------
// Deciding received HTLCs

Peer::HtlcFulfillDecision Peer::maybe_fulfill_htlc(Channel& chan, const UpdateAddHtlc& htlc, const OnionPacket&,
                                                   const ProcessedOnionPacket& processed_onion) {
  (void)chan;
  LNPeerWorker& w = peer_worker_of(lnworker_);
  const std::int64_t height = w.local_height();
  const auto unknown_details = [&] {
    // BOLT 4: the HTLC amount and our height, so that the payer can tell
    // a wrong amount or an expiry we judged by a different tip.
    return HtlcFulfillDecision{std::nullopt,
                               failure(OnionFailureCode::INCORRECT_OR_UNKNOWN_PAYMENT_DETAILS,
                                       concat(be_bytes(static_cast<std::uint64_t>(htlc.amount_msat()), 8),
                                              be_bytes(static_cast<std::uint64_t>(std::max<std::int64_t>(height, 0)), 4)))};
  };
  const json& payload = processed_onion.hop_data.payload;
  const std::optional<PaymentInfo> info = w.get_payment_info(htlc.payment_hash());
  if (!info) return unknown_details();
  const std::optional<Bytes> preimage = w.get_preimage(htlc.payment_hash());
  const std::optional<Bytes> secret = tlv_bytes(payload, "payment_data", "payment_secret");
  if (secret) {
    // A secret we cannot check (no preimage here) is as good as a wrong one.
    if (!preimage || *secret != derive_payment_secret_from_payment_preimage(*preimage)) return unknown_details();
  }
  if (info->amount) {
    const std::int64_t expected = *info->amount * 1000;
    if (htlc.amount_msat() < expected || htlc.amount_msat() > 2 * expected) return unknown_details();
  }
  if (w.is_tip_stale()) return {std::nullopt, failure(OnionFailureCode::TEMPORARY_NODE_FAILURE)};
  if (height + NBLOCK_OUR_CLTV_EXPIRY_DELTA > htlc.cltv_expiry())
    return {std::nullopt, failure(OnionFailureCode::FINAL_EXPIRY_TOO_SOON)};
  const std::optional<std::uint64_t> cltv = tlv_uint(payload, "outgoing_cltv_value", "outgoing_cltv_value");
  if (!cltv) return {std::nullopt, failure(OnionFailureCode::INVALID_ONION_PAYLOAD, kInvalidOnionPayloadData)};
  if (*cltv != static_cast<std::uint64_t>(htlc.cltv_expiry()))
    return {std::nullopt, failure(OnionFailureCode::FINAL_INCORRECT_CLTV_EXPIRY,
                                  be_bytes(static_cast<std::uint64_t>(htlc.cltv_expiry()), 4))};
  const std::optional<std::uint64_t> amt = tlv_uint(payload, "amt_to_forward", "amt_to_forward");
  if (!amt) return {std::nullopt, failure(OnionFailureCode::INVALID_ONION_PAYLOAD, kInvalidOnionPayloadData)};
  const std::uint64_t total = tlv_uint(payload, "payment_data", "total_msat").value_or(*amt);
  if (total > static_cast<std::uint64_t>(htlc.amount_msat()))
    return {std::nullopt, failure(OnionFailureCode::FINAL_INCORRECT_HTLC_AMOUNT,
                                  be_bytes(static_cast<std::uint64_t>(htlc.amount_msat()), 8))};
  // No preimage (and no secret to check): no decision until one is known.
  return {preimage, nullptr};
}

Peer::HtlcForwardDecision Peer::maybe_forward_htlc(Channel& chan, const UpdateAddHtlc& htlc, const OnionPacket&,
                                                   const ProcessedOnionPacket& processed_onion) {
  (void)chan;
  LNPeerWorker& w = peer_worker_of(lnworker_);
  const auto fail = [](OnionFailureCode code, Bytes data = {}) {
    return HtlcForwardDecision{std::nullopt, std::nullopt, failure(code, std::move(data))};
  };
  if (!lnworker_.config().get_bool("lightning_forward_payments", false)) {
    logger().info("forwarding is disabled. failing htlc.");
    return fail(OnionFailureCode::PERMANENT_CHANNEL_FAILURE);
  }
  if (w.is_tip_stale()) return fail(OnionFailureCode::TEMPORARY_NODE_FAILURE);
  const json& payload = processed_onion.hop_data.payload;
  const std::optional<Bytes> scid_bytes = tlv_bytes(payload, "short_channel_id", "short_channel_id");
  if (!scid_bytes || scid_bytes->size() != 8)
    return fail(OnionFailureCode::INVALID_ONION_PAYLOAD, kInvalidOnionPayloadData);
  const ShortChannelID next_scid(*scid_bytes);
  const std::shared_ptr<Channel> next_chan = w.get_channel_by_short_id(next_scid);
  if (!next_chan) {
    logger().infof("cannot forward htlc. cannot find next_chan {}", next_scid.to_string());
    return fail(OnionFailureCode::UNKNOWN_NEXT_PEER);
  }
  const Bytes update = channel_update_field(next_chan.get());
  if (!next_chan->can_send_update_add_htlc()) {
    logger().infof("cannot forward htlc. next_chan {} cannot send ctx updates. chan state {}, peer state: {}",
                   next_scid.to_string(), channel_state_name(next_chan->get_state()),
                   peer_state_name(next_chan->peer_state()));
    return fail(OnionFailureCode::TEMPORARY_CHANNEL_FAILURE, update);
  }
  const std::optional<std::uint64_t> out_cltv_u = tlv_uint(payload, "outgoing_cltv_value", "outgoing_cltv_value");
  if (!out_cltv_u) return fail(OnionFailureCode::INVALID_ONION_PAYLOAD, kInvalidOnionPayloadData);
  const std::int64_t height = w.local_height();
  const std::int64_t in_cltv = htlc.cltv_expiry();
  // An expiry beyond 32 bits is no block height we would accept.
  const std::int64_t out_cltv = static_cast<std::int64_t>(std::min<std::uint64_t>(*out_cltv_u, 0xffffffffULL));
  if (in_cltv - out_cltv < NBLOCK_OUR_CLTV_EXPIRY_DELTA)
    return fail(OnionFailureCode::INCORRECT_CLTV_EXPIRY,
                concat(be_bytes(static_cast<std::uint64_t>(in_cltv), 4), update));
  if (in_cltv - NBLOCK_OUR_CLTV_EXPIRY_DELTA <= height || out_cltv <= height)
    return fail(OnionFailureCode::EXPIRY_TOO_SOON, update);
  if (std::max(in_cltv, out_cltv) > height + NBLOCK_CLTV_EXPIRY_TOO_FAR_INTO_FUTURE)
    return fail(OnionFailureCode::EXPIRY_TOO_FAR);
  const std::optional<std::uint64_t> out_amt_u = tlv_uint(payload, "amt_to_forward", "amt_to_forward");
  if (!out_amt_u) return fail(OnionFailureCode::INVALID_ONION_PAYLOAD, kInvalidOnionPayloadData);
  const std::uint64_t out_amt_clamped =
      std::min<std::uint64_t>(*out_amt_u, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  const auto out_amt = static_cast<std::int64_t>(out_amt_clamped);
  const std::optional<std::int64_t> fee = fee_for_edge_msat(out_amt, OUR_FEE_BASE_MSAT, OUR_FEE_PROPORTIONAL_MILLIONTHS);
  if (!fee || htlc.amount_msat() - out_amt < *fee)
    return fail(OnionFailureCode::FEE_INSUFFICIENT, concat(be_bytes(out_amt_clamped, 8), update));

  // The outgoing peer must be there to take the HTLC: a refusal now, before
  // anything is logged, fails the incoming HTLC.
  std::shared_ptr<Peer> next_peer;
  {
    const auto peers = lnworker_.peers();
    const auto it = peers.find(next_chan->node_id());
    if (it != peers.end()) next_peer = it->second;
  }
  if (!next_peer || !next_peer->is_initialized() || next_peer->is_closed()) {
    logger().infof("cannot forward htlc. next_chan {}: its peer is not connected", next_scid.to_string());
    return fail(OnionFailureCode::TEMPORARY_CHANNEL_FAILURE, update);
  }
  logger().infof("forwarding htlc to {}", bh2u(next_chan->node_id()));
  UpdateAddHtlc next_htlc(UpdateAddHtlc::Fields{out_amt, htlc.payment_hash(), out_cltv, now_seconds(lnworker_),
                                                std::nullopt});
  try {
    next_htlc = next_chan->add_htlc(next_htlc);
  } catch (const PaymentFailure& e) {
    logger().infof("cannot forward htlc. next_chan {} refused it: {}", next_scid.to_string(), e.what());
    return fail(OnionFailureCode::TEMPORARY_CHANNEL_FAILURE, update);
  }
  // From here on the outgoing HTLC exists: the message is stored for replay
  // before it is sent, so a failed send does not undo the forward.
  json fields = json::object();
  fields["channel_id"] = json_bytes(next_chan->channel_id());
  fields["id"] = *next_htlc.htlc_id();
  fields["cltv_expiry"] = next_htlc.cltv_expiry();
  fields["amount_msat"] = next_htlc.amount_msat();
  fields["payment_hash"] = json_bytes(next_htlc.payment_hash());
  fields["onion_routing_packet"] = json_bytes(processed_onion.next_packet.to_bytes());
  try {
    next_peer->send_message("update_add_htlc", fields);
  } catch (const std::exception& e) {
    logger().infof("failed to forward htlc: error sending message. {}", e.what());
  }
  // The outgoing peer's switch signs it (with whatever else this pass
  // forwards into that channel).
  next_peer->wake_htlc_switch(next_chan->channel_id());
  return {next_scid, *next_htlc.htlc_id(), nullptr};
}

// g++ 12 reports Asio's coroutine-frame allocator (aligned_alloc, freed by
// the frame's own operator delete) as mismatched for this frame; the pair is
// Asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Awaitable<void> Peer::process_unfulfilled_htlcs(std::shared_ptr<Channel> chan) {
  LNPeerWorker& w = peer_worker_of(lnworker_);
  const Bytes& our_key = lnworker_.node_keypair().privkey;
  std::vector<std::int64_t> done;
  for (const auto& [htlc_id, entry] : chan->hm().get_unfulfilled_htlcs()) {
    // Only irrevocably committed HTLCs: both sides revoked the commitments
    // before the one that added it.
    if (!(chan->get_oldest_unrevoked_ctn(LOCAL) > entry.local_ctn &&
          chan->get_oldest_unrevoked_ctn(REMOTE) > entry.remote_ctn))
      continue;
    if (!chan->can_send_ctx_updates()) break;
    // Already removed (a pass that ended before its clean-up).
    if (chan->hm().was_htlc_preimage_released(htlc_id, REMOTE) || chan->hm().was_htlc_failed(htlc_id, REMOTE)) {
      done.push_back(htlc_id);
      continue;
    }
    if (htlc_st_->reported_unfulfilled.emplace(chan->channel_id(), htlc_id).second)
      logger().infof("found unfulfilled htlc: {}", htlc_id);
    const UpdateAddHtlc htlc = chan->hm().get_htlc_by_id(REMOTE, htlc_id);
    Bytes onion_bytes;
    try {
      onion_bytes = bfh(entry.onion_packet_hex);
    } catch (const std::exception&) {
      onion_bytes.clear();
    }
    const Bytes onion_hash = sha256(onion_bytes);
    std::optional<OnionPacket> packet;
    std::optional<ProcessedOnionPacket> processed;
    Failure reason;
    std::optional<Bytes> error_bytes;
    std::optional<Bytes> preimage;
    const auto peeled_key = std::make_pair(chan->channel_id(), htlc_id);
    const auto peeled = htlc_st_->peeled.find(peeled_key);
    if (peeled != htlc_st_->peeled.end() && peeled->second.onion_hash == onion_hash) {
      packet = peeled->second.packet;
      processed = peeled->second.processed;
    } else {
      try {
        packet = OnionPacket::from_bytes(onion_bytes);
        processed = process_onion_packet(*packet, htlc.payment_hash(), our_key);
        htlc_st_->peeled.insert_or_assign(peeled_key, HtlcState::Peeled{onion_hash, *packet, *processed});
      } catch (const UnsupportedOnionPacketVersion&) {
        reason = failure(OnionFailureCode::INVALID_ONION_VERSION, onion_hash);
      } catch (const InvalidOnionPubkey&) {
        reason = failure(OnionFailureCode::INVALID_ONION_KEY, onion_hash);
      } catch (const InvalidOnionMac&) {
        reason = failure(OnionFailureCode::INVALID_ONION_HMAC, onion_hash);
      } catch (const std::exception& e) {
        logger().infof("error processing onion packet: {}", e.what());
        reason = failure(OnionFailureCode::INVALID_ONION_VERSION, onion_hash);
      }
    }
    if (processed) {
      const SimpleConfig& cfg = lnworker_.config();
      if (cfg.get_bool("test_fail_htlcs_with_temp_node_failure", false)) {
        reason = failure(OnionFailureCode::TEMPORARY_NODE_FAILURE);
      } else if (cfg.get_bool("test_fail_malformed_htlc", false)) {
        // Answered as an onion we could not read.
        reason = failure(OnionFailureCode::INVALID_ONION_VERSION, onion_hash);
        processed.reset();
      }
    }
    if (!reason && processed) {
      if (processed->are_we_final) {
        HtlcFulfillDecision d = maybe_fulfill_htlc(*chan, htlc, *packet, *processed);
        preimage = std::move(d.preimage);
        reason = std::move(d.failure);
      } else if (!entry.forwarding_info) {
        HtlcForwardDecision d = maybe_forward_htlc(*chan, htlc, *packet, *processed);
        if (d.next_chan_scid && d.next_htlc_id) {
          chan->hm().set_unfulfilled_htlc_forwarding_info(htlc_id, *d.next_chan_scid, *d.next_htlc_id);
        } else {
          reason = std::move(d.failure);
        }
      } else {
        // Forwarded: the outcome of the outgoing HTLC decides.
        preimage = w.get_preimage(htlc.payment_hash());
        if (!preimage) {
          const auto& [next_scid, next_htlc_id] = *entry.forwarding_info;
          const std::shared_ptr<Channel> next_chan = w.get_channel_by_short_id(next_scid);
          if (!next_chan) {
            logger().infof("outgoing channel {} of htlc {} is gone: failing it", next_scid.to_string(), htlc_id);
            reason = failure(OnionFailureCode::TEMPORARY_CHANNEL_FAILURE, channel_update_field(nullptr));
          } else if (std::optional<Channel::FailReason> fr = next_chan->pop_fail_htlc_reason(next_htlc_id)) {
            if ((!fr->error_bytes || fr->error_bytes->empty()) && !fr->failure_message) {
              logger().infof("outgoing htlc {} of htlc {} failed without a reason", next_htlc_id, htlc_id);
              reason = failure(OnionFailureCode::TEMPORARY_CHANNEL_FAILURE, channel_update_field(next_chan.get()));
            } else {
              error_bytes = fr->error_bytes;
              reason = fr->failure_message;
            }
          } else if (next_chan->get_state() == ChannelState::REDEEMED) {
            // Closed on chain and every output resolved without a preimage
            // showing up: the outgoing HTLC timed out.
            logger().infof("outgoing htlc {} of htlc {} timed out on chain", next_htlc_id, htlc_id);
            reason = failure(OnionFailureCode::TEMPORARY_CHANNEL_FAILURE, channel_update_field(next_chan.get()));
          } else {
            // The outgoing channel closes: an outgoing HTLC that no
            // commitment holds can never be paid, and one missing from the
            // mined closing commitment neither, once that is deep enough.
            using OnChain = Channel::OfferedHtlcOnChain;
            const OnChain fate = next_chan->offered_htlc_on_chain(next_htlc_id, w.local_height(),
                                                                  CLOSING_DEPTH_TO_FAIL_MISSING_HTLCS);
            if (fate != OnChain::Undecided) {
              logger().infof("outgoing htlc {} of htlc {} {}: failing it", next_htlc_id, htlc_id,
                             fate == OnChain::NeverCommitted ? "was never committed before its channel closed"
                                                             : "is not in the mined closing commitment");
              reason = failure(OnionFailureCode::PERMANENT_CHANNEL_FAILURE);
            }
          }
        }
      }
    }
    if (preimage) {
      co_await w.enable_htlc_settle().wait();
      // The channel may have been force-closed while settling was held:
      // the preimage is then claimed on chain, not by a new commitment.
      if (!chan->can_send_ctx_updates()) break;
      fulfill_htlc(*chan, htlc_id, *preimage);
      done.push_back(htlc_id);
    } else if (reason || error_bytes) {
      if (processed && packet) {
        if (reason && !error_bytes) {
          error_bytes = construct_onion_error(*reason, *packet, our_key);
        } else if (error_bytes) {
          // The downstream node's error onion gets our layer on its way
          // back, so that the payer can peel it hop by hop.
          error_bytes = obfuscate_onion_error(*error_bytes, *packet, our_key);
        }
      }
      if (error_bytes) {
        fail_htlc(*chan, htlc_id, *error_bytes);
      } else {
        fail_malformed_htlc(*chan, htlc_id, *reason);
      }
      done.push_back(htlc_id);
    }
  }
  for (const std::int64_t id : done) {
    chan->hm().remove_unfulfilled_htlc(id);
    htlc_st_->reported_unfulfilled.erase({chan->channel_id(), id});
    htlc_st_->peeled.erase({chan->channel_id(), id});
  }
}
#pragma GCC diagnostic pop

void Peer::wake_htlc_switch(ByteSpan channel_id) {
  if (!htlc_st_) return;
  htlc_st_->woken.emplace(channel_id.begin(), channel_id.end());
  // Ends the switch's wait if it waits; a pass under way sees the channel
  // when it is done.  A second wake before that pass costs nothing.
  if (htlc_st_->switch_timer) htlc_st_->switch_timer->cancel();
}

void Peer::wake_upstream_of(LNWorker& worker, const Channel& outgoing) {
  LNPeerWorker* pw = worker.peer_worker();
  if (!pw) return;
  const std::optional<ShortChannelID> scid = outgoing.short_channel_id();
  if (!scid) return;
  const HTLCManager& out = outgoing.hm();
  for (const auto& [node_id, peer] : worker.peers()) {
    (void)node_id;
    if (!peer || peer->is_closed()) continue;
    for (const auto& [chan_id, chan] : peer->channels()) {
      if (!chan) continue;
      for (const auto& [htlc_id, entry] : chan->hm().get_unfulfilled_htlcs()) {
        (void)htlc_id;
        if (!entry.forwarding_info || entry.forwarding_info->first != *scid) continue;
        const std::int64_t next_id = entry.forwarding_info->second;
        if (out.was_htlc_preimage_released(next_id, LOCAL) || out.get_fail_htlc_reason(next_id)) {
          peer->wake_htlc_switch(chan_id);
          break;
        }
      }
    }
  }
}

namespace {
std::chrono::steady_clock::duration switch_step(double seconds) {
  // Far enough for "never" without overflowing the clock.
  return std::chrono::ceil<std::chrono::steady_clock::duration>(Seconds(std::clamp(seconds, 0.0, 1e9)));
}
}  // namespace

Awaitable<void> Peer::htlc_switch() {
  HtlcState& st = *htlc_st_;
  st.switch_timer.emplace(co_await asio::this_coro::executor);
  // The step is read afresh on every wait: a change of the timings holds
  // from the next wait on.
  const auto step_after = [this](std::chrono::steady_clock::time_point t) {
    return t + switch_step(timings().htlc_switch_interval);
  };
  auto last_step = std::chrono::steady_clock::now();
  for (;;) {
    if (st.woken.empty()) {
      st.switch_timer->expires_at(step_after(last_step));
      boost::system::error_code ec;
      co_await st.switch_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A wake ends the wait the same way as our own cancellation: only the
      // latter ends the switch.
      const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    const auto now = std::chrono::steady_clock::now();
    const bool step = now >= step_after(last_step);
    if (step) last_step = now;
    const std::set<Bytes> woken = std::exchange(st.woken, {});
    if (!step && woken.empty()) continue;  // a wait that a changed step cut short
    if (!is_initialized() || is_closed()) continue;
    if (step) ping_if_required();
    if (!lnworker_.peer_worker()) continue;
    for (auto& [id, chan] : channels()) {
      if (!step && !woken.count(id)) continue;
      if (!chan || !chan->can_send_ctx_updates()) continue;
      maybe_send_commitment(*chan);
      co_await process_unfulfilled_htlcs(chan);
      // What this pass decided goes out in one commitment, not at the next
      // step.
      if (chan->can_send_ctx_updates()) maybe_send_commitment(*chan);
    }
  }
}

// ---------------------------------------------------------------------------
// Cooperative close

bool Peer::can_send_shutdown(const Channel& chan) const {
  // Never once our commitment may be on chain.
  if (chan.get_state() >= ChannelState::FORCE_CLOSING) return false;
  // The channel exists for the remote once the first signatures went out:
  // also before OPENING when we sent funding_created (funder) or
  // funding_signed (fundee).
  if (chan.get_state() >= ChannelState::OPENING) return true;
  return chan.constraints().is_initiator() ? sent_funding_created(chan.channel_id())
                                         : sent_funding_signed(chan.channel_id());
}

namespace {
// Polls `done` every 0.1 s until it holds; TimeoutError after `limit`
// seconds, LightningPeerConnectionClosed once the connection has ended.
Awaitable<void> poll_until(const Peer& peer, const std::function<bool()>& done, double limit, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(limit));
  for (;;) {
    if (done()) co_return;
    if (peer.is_closed()) throw LightningPeerConnectionClosed(std::string("connection closed while ") + what);
    if (std::chrono::steady_clock::now() >= deadline) throw TimeoutError(std::string("timed out ") + what);
    co_await sleep(Seconds(0.1));
  }
}
}  // namespace

Awaitable<void> Peer::send_shutdown(std::shared_ptr<Channel> chan) {
  if (!can_send_shutdown(*chan)) throw LightningError("cannot send shutdown");
  const Bytes our_script = address_to_script_bytes(chan->sweep_address());
  chan->set_can_send_ctx_updates(false);
  try {
    co_await poll_until(*this, [&] { return !chan->has_pending_changes(REMOTE); }, timings().network_timeout,
                        "waiting for pending changes before shutdown");
  } catch (...) {
    chan->set_can_send_ctx_updates(true);
    throw;
  }
  json fields = json::object();
  fields["channel_id"] = json_bytes(chan->channel_id());
  fields["len"] = our_script.size();
  fields["scriptpubkey"] = json_bytes(our_script);
  send_message("shutdown", fields);
  htlc_st_->shutdown_sent.insert(chan->channel_id());
  if (chan->get_state() != ChannelState::SHUTDOWN) chan->set_state(ChannelState::SHUTDOWN);
  chan->set_can_send_ctx_updates(true);
}

Awaitable<std::string> Peer::close_channel(Bytes chan_id) {
  const std::shared_ptr<Channel> chan = get_channel_by_id(chan_id);
  if (!chan) throw LightningError("channel " + bh2u(chan_id) + " not found for peer " + bh2u(pubkey_));
  if (htlc_st_->closing.count(chan_id)) throw LightningError("channel is already being closed");
  auto wait = std::make_shared<HtlcState::ShutdownWait>();
  htlc_st_->shutdown_waits[chan_id] = wait;
  htlc_st_->closing.insert(chan_id);
  std::string txid;
  try {
    co_await send_shutdown(chan);
    co_await poll_until(*this, [&] { return wait->payload.has_value(); }, timings().network_timeout,
                        "waiting for the remote's shutdown");
    htlc_st_->shutdown_waits.erase(chan_id);
    txid = co_await _shutdown(chan, *wait->payload, true);
  } catch (...) {
    htlc_st_->shutdown_waits.erase(chan_id);
    htlc_st_->closing.erase(chan_id);
    throw;
  }
  htlc_st_->closing.erase(chan_id);
  logger().infof("({}) Channel closed {}", chan->get_id_for_log(), txid);
  co_return txid;
}

Awaitable<void> Peer::on_shutdown(std::shared_ptr<Channel> chan, json payload) {
  const Bytes their_script = field_bytes(payload, "scriptpubkey");
  if (!is_standard_shutdown_script(their_script))
    throw RemoteMisbehaving(fmt::format("scriptpubkey in received shutdown message does not conform to any template: {}",
                                        bh2u(their_script)));
  const Bytes& chan_id = chan->channel_id();
  if (const auto it = htlc_st_->shutdown_waits.find(chan_id); it != htlc_st_->shutdown_waits.end()) {
    if (!it->second->payload) it->second->payload = std::move(payload);
    co_return;
  }
  if (htlc_st_->closing.count(chan_id)) {
    logger().infof("({}) ignoring a second shutdown", chan->get_id_for_log());
    co_return;
  }
  htlc_st_->closing.insert(chan_id);
  std::string txid;
  try {
    if (!htlc_st_->shutdown_sent.count(chan_id)) co_await send_shutdown(chan);
    txid = co_await _shutdown(chan, std::move(payload), false);
  } catch (const TimeoutError& e) {
    htlc_st_->closing.erase(chan_id);
    logger().infof("({}) closing negotiation ended: {}", chan->get_id_for_log(),
                   std::string(e.what()).empty() ? "timed out" : e.what());
    co_return;
  } catch (...) {
    htlc_st_->closing.erase(chan_id);
    throw;
  }
  htlc_st_->closing.erase(chan_id);
  logger().infof("({}) Channel closed by remote peer {}", chan->get_id_for_log(), txid);
}

Peer::ClosingFeeStep Peer::closing_fee_step(std::optional<std::int64_t> last_sent, std::int64_t our_fee,
                                            std::int64_t their_fee, std::int64_t min_fee, std::int64_t max_fee,
                                            bool is_local) {
  if (their_fee > max_fee)
    throw LightningError(fmt::format("the proposed fee exceeds the base fee of the latest commitment transaction "
                                     "({}, {}, {})",
                                     py_bool(is_local), their_fee, max_fee));
  ClosingFeeStep step;
  if (std::llabs(our_fee - their_fee) < 2 && their_fee >= min_fee) {
    step.done = true;
    step.fee = their_fee;
    // They need our signature at the fee we accept, unless it is the one
    // we last sent.
    step.echo = last_sent != their_fee;
    return step;
  }
  // Halfway towards theirs, never below what the network relays nor above
  // what we may pay.
  step.fee = std::min(std::max((our_fee + their_fee) / 2, min_fee), max_fee);
  return step;
}

// g++ 12 reports Asio's coroutine-frame allocator (aligned_alloc, freed by
// the frame's own operator delete) as mismatched for this frame; the pair is
// Asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Awaitable<std::string> Peer::_shutdown(std::shared_ptr<Channel> chan, json shutdown_payload, bool is_local) {
  LNPeerWorker& w = peer_worker_of(lnworker_);
  const Bytes chan_id = chan->channel_id();
  const auto has_htlcs = [&] {
    return !chan->hm().get_htlcs_in_oldest_unrevoked_ctx(LOCAL).empty() ||
           !chan->hm().get_htlcs_in_oldest_unrevoked_ctx(REMOTE).empty();
  };
  while (has_htlcs()) {
    if (is_closed()) throw LightningPeerConnectionClosed("connection closed while waiting for htlcs to settle");
    logger().infof("(chan: {}) waiting for htlcs to settle...", scid_text(*chan));
    co_await sleep(Seconds(1));
  }
  chan->set_can_send_ctx_updates(false);
  const Bytes their_script = field_bytes(shutdown_payload, "scriptpubkey");
  const Bytes our_script = address_to_script_bytes(chan->sweep_address());

  const std::int64_t max_fee = chan->get_latest_fee(is_local ? LOCAL : REMOTE);
  const PartialTransaction zero_fee_tx = chan->make_closing_tx(our_script, their_script, 0).second;
  const auto size = static_cast<std::int64_t>(zero_fee_tx.estimated_size());
  const std::int64_t fee_per_kb = lnworker_.config().fee_per_kb().value_or(FEERATE_FALLBACK_STATIC_FEE);
  // The closing transaction must be relayed: at least the relay minimum.
  const std::int64_t min_fee = std::min((FEERATE_DEFAULT_RELAY * size + 999) / 1000, max_fee);
  std::int64_t our_fee = std::min(std::max(fee_per_kb * size / 1000, min_fee), max_fee);
  bool drop_remote = false;
  std::optional<std::int64_t> last_sent;
  Bytes their_sig;

  const auto send_closing_signed = [&](std::int64_t fee) {
    const Bytes sig = chan->make_closing_tx(our_script, their_script, fee, drop_remote).first;
    json fields = json::object();
    fields["channel_id"] = json_bytes(chan_id);
    fields["fee_satoshis"] = fee;
    fields["signature"] = json_bytes(sig);
    send_message("closing_signed", fields);
    last_sent = fee;
  };
  // multisig_key() is a copy: keep the key, not a reference into it.
  const Bytes remote_funding_key = keypair_pubkey(chan->remote_config().multisig_key());

  if (chan->is_initiator()) send_closing_signed(our_fee);
  std::int64_t agreed_fee = 0;
  for (;;) {
    const json cs = co_await wait_for_message("closing_signed", chan_id);
    const std::uint64_t their_fee_u = field_uint(cs, "fee_satoshis");
    const auto their_fee = static_cast<std::int64_t>(
        std::min<std::uint64_t>(their_fee_u, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    // Refuses a fee above what we may pay before anything else.
    const ClosingFeeStep step = closing_fee_step(last_sent, our_fee, their_fee, min_fee, max_fee, is_local);
    their_sig = field_bytes(cs, "signature");
    const PartialTransaction with_remote = chan->make_closing_tx(our_script, their_script, their_fee, false).second;
    if (verify_signature(remote_funding_key, their_sig, sighash_input0(with_remote))) {
      drop_remote = false;
    } else {
      const PartialTransaction without = chan->make_closing_tx(our_script, their_script, their_fee, true).second;
      if (!verify_signature(remote_funding_key, their_sig, sighash_input0(without)))
        throw LightningError("failed to verify their signature");
      drop_remote = true;
    }
    if (step.done) {
      agreed_fee = step.fee;
      if (step.echo) send_closing_signed(agreed_fee);
      break;
    }
    our_fee = step.fee;
    send_closing_signed(our_fee);
  }

  auto [our_sig, closing_tx] = chan->make_closing_tx(our_script, their_script, agreed_fee, drop_remote);
  closing_tx.add_signature_to_txin(0, bh2u(keypair_pubkey(chan->local_config().multisig_key())),
                                   bh2u(der_with_sighash_all(our_sig)));
  closing_tx.add_signature_to_txin(0, bh2u(remote_funding_key), bh2u(der_with_sighash_all(their_sig)));
  Transaction tx(closing_tx.serialize_to_network());
  const std::string txid = tx.txid().value_or("");
  if (chan->get_state() != ChannelState::CLOSING) chan->set_state(ChannelState::CLOSING);
  try {
    co_await w.add_and_broadcast(std::move(tx));
  } catch (const std::exception& e) {
    logger().infof("({}) could not broadcast the closing transaction: {}", chan->get_id_for_log(), e.what());
  }
  co_return txid;
}
#pragma GCC diagnostic pop

}  // namespace vantorel::ln
