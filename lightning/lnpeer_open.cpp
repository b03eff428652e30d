// The channel flows of a peer that bring a channel into existence and back
// into working order: opening as funder or fundee, funding_locked, and the
// reestablish flow after every reconnection.
#include "lightning/lnpeer.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <limits>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/constants.h"
#include "core/ecc.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "core/util.h"
#include "lightning/lnchannel.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnpeer_worker.h"
#include "lightning/lntransport.h"
#include "lightning/lnutil_tx.h"
#include "lightning/lnworker.h"

namespace vantorel::ln {

namespace {

using Seconds = std::chrono::duration<double>;

// The minimum depth we ask of a funder, and the most we accept as funder.
constexpr std::int64_t kFundeeMinimumDepth = 3;
constexpr std::int64_t kMaxMinimumDepth = 30;
// Fee rates of a proposed channel: the floor of the relay rules and the
// multiple of our own rate above which a proposal is refused.
constexpr std::int64_t kMinFeeratePerKw = 253;
// With our own rate at 1000 per kw, a proposal of 10000 is still accepted and one of 10001 is
// refused.
constexpr std::int64_t kMaxFeerateMultiple = 10;
// While waiting for the remote's channel_reestablish: how often the end of
// the connection is looked for.
constexpr double kReestablishPollSeconds = 0.5;

// A missing field, a field of another type and a payload that is no object all come back as an
// empty buffer, the same as a field sent empty. Callers therefore rely on a later length or
// equality check, or ask payload_has when absence itself matters.
Bytes payload_bytes(const json& payload, std::string_view name) {
  if (!payload.is_object()) return {};
  const auto it = payload.find(name);
  if (it == payload.end() || !it->is_binary()) return {};
  return Bytes(it->get_binary().begin(), it->get_binary().end());
}

// Tells an absent field from an empty one, which payload_bytes cannot. The reestablish flow uses
// it to insist on the two data loss protection fields.
bool payload_has(const json& payload, std::string_view name) {
  return payload.is_object() && payload.find(name) != payload.end() && payload.find(name)->is_binary();
}

// An unsigned wire integer as a signed amount; values beyond int64 become
// its maximum (the checks that follow refuse or accept them as such).
std::int64_t payload_int(const json& payload, std::string_view name) {
  if (!payload.is_object()) return 0;
  const auto it = payload.find(name);
  if (it == payload.end()) return 0;
  // Unsigned has to be tested first: the JSON library's is_number_integer is true for unsigned
  // numbers as well, and reading 2^64 - 1 through that branch would give -1 instead of the
  // maximum.
  if (it->is_number_unsigned()) {
    const std::uint64_t v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // Absent and zero look alike here. An accept_channel without minimum_depth is thus refused as a
  // depth of 0, and a missing next_commitment_number reads as a remote that is behind.
  return 0;
}

// Transaction ids travel in the byte order of the hash, while the hex form used in records is the
// reverse. Both flows convert with this when they write or read funding_txid.
Bytes reversed(ByteSpan b) { return Bytes(b.rbegin(), b.rend()); }

// Secrets are indexed downwards: commitment 0 uses START_INDEX, commitment 1 uses START_INDEX - 1.
// The number must lie between 0 and START_INDEX, or the unsigned subtraction wraps, so a number
// that comes from the remote has to be bounded before the call.
Bytes local_secret(const LocalConfig& conf, std::int64_t ctn) {
  return get_per_commitment_secret_from_seed(conf.per_commitment_secret_seed(),
                                             RevocationStore::START_INDEX - static_cast<std::uint64_t>(ctn));
}

// The time taken must not reveal how much of a guessed secret was right, which an ordinary
// comparison that stops at the first difference would do.
bool equal_in_constant_time(ByteSpan a, ByteSpan b) {
  return constant_time_compare(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                               std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The peer's parameters from its open_channel or accept_channel.
std::shared_ptr<RemoteConfig> remote_config_from(const json& p, std::int64_t initial_msat) {
  // Only copies fields and judges nothing: a missing key becomes an empty buffer and a missing
  // amount 0. Each caller has to run validate_params, check_first_per_commitment_point and
  // check_reserve_and_dust on the result before relying on it. The initial balance is the remote's
  // own share: push_msat when we fund, the rest of the capacity when it does.
  RemoteConfig::Fields f;
  f.payment_basepoint = OnlyPubkeyKeypair{payload_bytes(p, "payment_basepoint")};
  f.multisig_key = OnlyPubkeyKeypair{payload_bytes(p, "funding_pubkey")};
  f.htlc_basepoint = OnlyPubkeyKeypair{payload_bytes(p, "htlc_basepoint")};
  f.delayed_basepoint = OnlyPubkeyKeypair{payload_bytes(p, "delayed_payment_basepoint")};
  f.revocation_basepoint = OnlyPubkeyKeypair{payload_bytes(p, "revocation_basepoint")};
  f.to_self_delay = payload_int(p, "to_self_delay");
  f.dust_limit_sat = payload_int(p, "dust_limit_satoshis");
  f.max_htlc_value_in_flight_msat = payload_int(p, "max_htlc_value_in_flight_msat");
  f.max_accepted_htlcs = payload_int(p, "max_accepted_htlcs");
  f.initial_msat = initial_msat;
  f.reserve_sat = payload_int(p, "channel_reserve_satoshis");
  f.htlc_minimum_msat = payload_int(p, "htlc_minimum_msat");
  f.next_per_commitment_point = payload_bytes(p, "first_per_commitment_point");
  // The remote has no current commitment yet, so the point it sent is held as the next one until
  // the first signatures have been exchanged.
  f.current_per_commitment_point = std::nullopt;
  return std::make_shared<RemoteConfig>(std::move(f));
}

// The reserve of each side must be at least the other side's dust limit.
void check_reserve_and_dust(const LocalConfig& local, const RemoteConfig& remote) {
  // Equality passes in both directions. For a channel of 200,000 sat our own reserve is 2,000 sat,
  // so a remote dust limit of 2,000 is accepted and one of 2,001 is refused.
  if (remote.reserve_sat() < local.dust_limit_sat())
    throw LightningError("violated constraint: remote_config.reserve_sat < local_config.dust_limit_sat");
  if (local.reserve_sat() < remote.dust_limit_sat())
    throw LightningError("violated constraint: local_config.reserve_sat < remote_config.dust_limit_sat");
}

void check_funding_amounts(std::int64_t funding_sat, std::int64_t push_msat) {
  // The upper bound comes first because it keeps the products below in range: payload_int can
  // return the int64 maximum, and 1000 times that would overflow. Pushing exactly the whole amount
  // passes here; whether the funder can still pay the fee is a separate check in on_open_channel.
  if (funding_sat > LN_MAX_FUNDING_SAT)
    throw LightningError(fmt::format("MUST set funding_satoshis to less than 2^24 satoshi. {} sat > {}", funding_sat,
                                     LN_MAX_FUNDING_SAT));
  if (push_msat > 1000 * funding_sat)
    throw LightningError(fmt::format(
        "MUST set push_msat to equal or less than 1000 * funding_satoshis: {} msat > {} msat", push_msat,
        1000 * funding_sat));
  if (funding_sat < MIN_FUNDING_SAT)
    throw LightningError(fmt::format("funding_sat too low: {} < {}", funding_sat, MIN_FUNDING_SAT));
}

// The first per-commitment point of an open_channel or accept_channel must
// be a point on the curve, as the base points must.
void check_first_per_commitment_point(const RemoteConfig& remote) {
  // The length test admits only the compressed form and also catches a field that was absent,
  // since that arrives as an empty buffer.
  const Bytes& point = remote.next_per_commitment_point();
  if (point.size() != 33 || !ECPubkey::is_pubkey_bytes(point))
    throw LightningError("RemoteConfig. invalid first_per_commitment_point");
}

// What a failure of a channel being opened tells the remote, if anything:
// nothing for the remote's own error or a connection that has ended.
std::optional<std::string> error_reason(const std::exception_ptr& error) {
  // A flow given up on (its caller's time limit, our shutdown) leaves the
  // channel as dead as a refusal does.
  if (is_cancellation(error)) return std::string("channel opening cancelled");
  // Rethrowing is how the stored error's type is recovered. The specific handlers must stay ahead
  // of the one for std::exception, which would otherwise take their errors and send the remote a
  // reason it should not get.
  try {
    std::rethrow_exception(error);
  } catch (const RemotePeerError&) {
    return std::nullopt;
  } catch (const LightningPeerConnectionClosed&) {
    return std::nullopt;
  } catch (const TimeoutError& e) {
    const std::string text = e.what();
    // A timeout may carry no text, and an error message with an empty reason would tell the remote
    // nothing.
    return text.empty() ? std::string("timed out waiting for the next message") : text;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return describe_exception(error);
  }
}

// Fills the last-secret field of channel_reestablish when no commitment has been revoked yet, and
// is the value expected from the remote in the same situation.
Bytes zero_secret() { return Bytes(32, 0); }

// A fixed valid point: the generator (public key of the scalar 1).
Bytes fixed_point() {
  // The scalar is big endian, so the 1 belongs in the last of the 32 bytes.
  Bytes one(32, 0);
  one[31] = 1;
  return privkey_to_pubkey(one);
}

}  // namespace

// Remembers, by real channel id and not by the temporary one, for which channels our half of the
// funding exchange has gone out. An id is added right after its message is sent and is not removed
// again. The state lives in memory with the peer object, so it does not survive a restart.
struct Peer::OpenState {
  std::set<Bytes> funding_created_sent;
  std::set<Bytes> funding_signed_sent;
};

void Peer::init_open_flows() {
  // Has to run before sent_funding_created, sent_funding_signed or either opening flow, as they
  // all dereference this pointer without a check.
  open_st_ = std::make_shared<OpenState>();
  set_async_handler("open_channel", [](Peer& p, std::shared_ptr<Channel>, json payload) -> Awaitable<void> {
    // A refusal ends this task only, never the connection.
    std::string refusal;
    try {
      // By the time an exception arrives here, on_open_channel has already sent the remote
      // whatever error it is due, so what remains is to log it.
      co_await p.on_open_channel(std::move(payload));
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      // Cancellation must travel on; swallowed here, a cancelled task would look as if it had
      // finished normally.
      if (is_cancellation(error)) throw;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        refusal = e.what();
      } catch (...) {
        refusal = describe_exception(error);
      }
    }
    if (!refusal.empty()) p.logger().infof("on_open_channel: {}", refusal);
  });
  set_handler("funding_locked",
              [](Peer& p, std::shared_ptr<Channel> chan, json payload) { p.on_funding_locked(chan, payload); });
}

bool Peer::sent_funding_created(ByteSpan channel_id) const {
  return open_st_->funding_created_sent.count(Bytes(channel_id.begin(), channel_id.end())) > 0;
}

bool Peer::sent_funding_signed(ByteSpan channel_id) const {
  return open_st_->funding_signed_sent.count(Bytes(channel_id.begin(), channel_id.end())) > 0;
}

namespace {
// Turns a worker without channel support into a LightningError, so the flows can use a plain
// reference. mark_open asks for the pointer itself instead, because there a missing worker only
// means that nobody is notified.
LNPeerWorker& channel_worker(LNWorker& worker) {
  LNPeerWorker* w = worker.peer_worker();
  if (!w) throw LightningError("this node keeps no channels");
  return *w;
}
}  // namespace

// ---------------------------------------------------------------------------
// Records and parameters

std::shared_ptr<StoredDict> Peer::create_channel_storage(ByteSpan channel_id, std::shared_ptr<Outpoint> outpoint,
                                                         std::shared_ptr<LocalConfig> local_config,
                                                         std::shared_ptr<RemoteConfig> remote_config,
                                                         std::shared_ptr<ChannelConstraints> constraints) {
  // Builds the record a Channel is constructed from, with the fields that are not known at opening
  // set to null or to empty objects. It only assembles the record: saving happens when the flow
  // later hands the channel to add_new_channel.
  auto r = StoredDict::create();
  r->set("node_id", bh2u(pubkey_));
  r->set("channel_id", bh2u(channel_id));
  r->set("short_channel_id", json(nullptr));
  r->set("funding_outpoint", std::move(outpoint));
  r->set("local_config", std::move(local_config));
  r->set("remote_config", std::move(remote_config));
  r->set("constraints", std::move(constraints));
  r->set("remote_update", json(nullptr));
  // The flows move the channel on to OPENING once both commitment signatures have been exchanged.
  r->set("state", channel_state_name(ChannelState::PREOPENING));
  r->set("onion_keys", json::object());
  r->set("data_loss_protect_remote_pcp", json::object());
  r->set("log", json::object());
  r->set("revocation_store", json::object());
  // Fixed at opening from what this connection agreed on. Later reconnections ask the channel for
  // this setting, since changing it under an existing channel would change how its keys are
  // derived.
  r->set("static_remotekey_enabled", is_static_remotekey());
  return r;
}

// Builds our side's parameters for either role. With 1,000,000 sat of funding and 100,000,000 msat
// pushed, we start with 900,000,000 msat as funder and with 100,000,000 msat as fundee; in both
// roles the reserve is 10,000 sat and the in-flight limit 1,000,000,000 msat. It needs the init
// exchange to be over, because it asks whether static_remotekey was agreed.
std::shared_ptr<LocalConfig> Peer::make_local_config(std::int64_t funding_sat, std::int64_t push_msat,
                                                     HTLCOwner initiator) {
  LNPeerWorker& w = channel_worker(lnworker_);
  LocalConfig::SeedFields f;
  // Each channel gets a fresh random seed, so no two channels share their per-commitment secrets.
  // The buffer is sized first because random_bytes fills the space it is given.
  f.channel_seed = Bytes(32);
  random_bytes(f.channel_seed);
  if (is_static_remotekey()) f.static_remotekey = w.new_static_remotekey();
  const json delay = lnworker_.config().get("lightning_to_self_delay", 4032);
  // A configured value that is not an integer falls back to the default. At about 144 blocks a
  // day, 4032 blocks are 28 days.
  f.to_self_delay = delay.is_number_integer() ? delay.get<std::int64_t>() : 4032;
  f.dust_limit_sat = LN_LEGACY_DUST_LIMIT_SAT;
  f.max_htlc_value_in_flight_msat = funding_sat * 1000;
  f.max_accepted_htlcs = 5;
  f.initial_msat = initiator == LOCAL ? funding_sat * 1000 - push_msat : push_msat;
  // One percent, rounded down: 123,456 sat of funding gives a reserve of 1,234 sat.
  f.reserve_sat = funding_sat / 100;
  f.htlc_minimum_msat = 1;
  f.funding_locked_received = false;
  f.was_announced = false;
  auto conf = LocalConfig::from_seed(std::move(f));
  // Checked before the configuration is used in a message, so limits that cannot work end the flow
  // before the remote sees them.
  conf->validate_params(funding_sat);
  return conf;
}

// A test hook that ends the process at a named step, to exercise recovery from a crash there.
// SIGKILL cannot be caught, so no destructor, handler or late save runs and only what was already
// on disk remains.
void maybe_kill_during_open(const SimpleConfig& config, std::string_view point) {
  if (config.get_string("test_kill_during_open") != point) return;
  std::raise(SIGKILL);
}

// ---------------------------------------------------------------------------
// Opening as funder

// g++ 12 reports Asio's coroutine-frame allocator (aligned_alloc, freed by
// the frame's own operator delete) as mismatched for this frame; the pair is
// Asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Awaitable<std::pair<std::shared_ptr<Channel>, std::shared_ptr<PartialTransaction>>> Peer::channel_establishment_flow(
    std::optional<std::string> password, PartialTransaction funding_tx, std::int64_t funding_sat,
    std::int64_t push_msat, Bytes temp_channel_id) {
  // The order of this flow protects the funds: the funding output needs both parties' signatures
  // to be spent, so the transaction is returned to the caller only after the remote's signature
  // for our first commitment has been accepted. Until then a failure costs nothing but the
  // attempt. This lookup stands outside the try block because nothing has been reserved yet that
  // would need releasing.
  LNPeerWorker& w = channel_worker(lnworker_);
  // Our change stays ours while the flow runs: no other spend may take it.
  std::vector<std::string> reserved;
  for (const TxOutput& out : funding_tx.outputs()) {
    const std::optional<std::string> addr = out.address();
    // Several outputs may pay the same address; the search keeps it in the list once, so it is
    // reserved and released once.
    if (addr && w.is_change_address(*addr) &&
        std::find(reserved.begin(), reserved.end(), *addr) == reserved.end()) {
      w.set_address_reserved(*addr, true);
      reserved.push_back(*addr);
    }
  }
  // The error is kept rather than handled inside the catch block, so that success and failure both
  // pass through the release of the reserved addresses below.
  std::exception_ptr error;
  std::pair<std::shared_ptr<Channel>, std::shared_ptr<PartialTransaction>> result;
  // The id the remote knows the channel by, once it knows of it: the
  // temporary one up to and including funding_created, then the real one.
  Bytes known_as;
  try {
    // Holds the peer alive while the coroutine is suspended, even if the last outside reference
    // goes away meanwhile.
    const auto self = shared_from_this();
    co_await wait_for(wait_initialized(), Seconds(timings().network_timeout));
    // Read once and used both in open_channel and for the Channel object. If the two differed,
    // each side would compute another commitment transaction and the signatures would not match.
    const std::int64_t feerate = w.current_feerate_per_kw();
    check_funding_amounts(funding_sat, push_msat);
    const auto local_config = make_local_config(funding_sat, push_msat, LOCAL);
    // This is the point of commitment 0; the one for commitment 1 follows later in funding_locked.
    const Bytes first_point = privkey_to_pubkey(local_secret(*local_config, 0));

    json open = json::object();
    open["temporary_channel_id"] = json_bytes(temp_channel_id);
    open["chain_hash"] = json_bytes(net().rev_genesis_bytes());
    open["funding_satoshis"] = funding_sat;
    open["push_msat"] = push_msat;
    open["dust_limit_satoshis"] = local_config->dust_limit_sat();
    open["feerate_per_kw"] = feerate;
    open["max_accepted_htlcs"] = local_config->max_accepted_htlcs();
    open["funding_pubkey"] = json_bytes(keypair_pubkey(local_config->multisig_key()));
    open["revocation_basepoint"] = json_bytes(keypair_pubkey(local_config->revocation_basepoint()));
    open["htlc_basepoint"] = json_bytes(keypair_pubkey(local_config->htlc_basepoint()));
    open["payment_basepoint"] = json_bytes(keypair_pubkey(local_config->payment_basepoint()));
    open["delayed_payment_basepoint"] = json_bytes(keypair_pubkey(local_config->delayed_basepoint()));
    open["first_per_commitment_point"] = json_bytes(first_point);
    open["to_self_delay"] = local_config->to_self_delay();
    open["max_htlc_value_in_flight_msat"] = local_config->max_htlc_value_in_flight_msat();
    // With bit 0 of the flags clear the channel is not to be announced publicly.
    open["channel_flags"] = json_bytes(Bytes{0});
    open["channel_reserve_satoshis"] = local_config->reserve_sat();
    open["htlc_minimum_msat"] = local_config->htlc_minimum_msat();
    send_message("open_channel", open);
    // Set only after the send. A failure before this line leaves the id empty, and then no error
    // goes out about a channel the remote has never heard of.
    known_as = temp_channel_id;

    const json accept = co_await wait_for_message("accept_channel", temp_channel_id);
    // Depths from 1 to 30 are accepted. A very large one would leave the funds tied up in a
    // channel that stays unusable for a long time.
    const std::int64_t min_depth = payload_int(accept, "minimum_depth");
    if (min_depth <= 0) throw LightningError(fmt::format("minimum depth too low, {}", min_depth));
    if (min_depth > kMaxMinimumDepth) throw LightningError(fmt::format("minimum depth too high, {}", min_depth));

    // As we are the funder, the remote's opening balance is the pushed amount.
    const auto remote_config = remote_config_from(accept, push_msat);
    remote_config->validate_params(funding_sat);
    check_first_per_commitment_point(*remote_config);
    check_reserve_and_dust(*local_config, *remote_config);

    // The funding output replaces the placeholder output.
    const Bytes placeholder = address_to_script_bytes(ln_dummy_address());
    // The script combines the funding keys of both sides, so it cannot be built before
    // accept_channel has arrived. That is why the transaction comes in with a placeholder.
    const Bytes funding_script = p2wsh_output_script(bfh(funding_output_script(*local_config, *remote_config)));
    bool replaced = false;
    for (TxOutput& out : funding_tx.outputs()) {
      // Script and amount must both match, so a placeholder output of another value is left alone.
      // The loop stops at the first match, which leaves one funding output.
      if (out.scriptpubkey == placeholder && out.value == TxOutputValue(funding_sat)) {
        out.scriptpubkey = funding_script;
        replaced = true;
        break;
      }
    }
    if (!replaced) throw LightningError("the funding transaction has no output to the placeholder address");
    // The output was edited in place, so a serialization cached earlier still describes the
    // placeholder. It has to be dropped before signing and before the txid is taken.
    funding_tx.invalidate_ser_cache();
    // A replacement with a higher fee would have another txid, and the commitment signatures are
    // bound to this one.
    funding_tx.set_rbf(false);
    // Signing comes after the last change to outputs and sequence numbers, because the signatures
    // cover them.
    w.sign_funding_transaction(funding_tx, password);
    // An input without a witness that is signed later changes the txid the
    // commitments are signed for: only an all-segwit transaction may still
    // lack signatures.
    bool all_segwit = true;
    for (const TxInput& in : funding_tx.inputs()) all_segwit = all_segwit && in.is_segwit();
    if (!funding_tx.is_complete() && !all_segwit) throw LightningError("Funding transaction is not complete");
    const std::optional<std::string> funding_txid = funding_tx.txid();
    if (!funding_txid) throw LightningError("Funding transaction is not complete");
    // The position is looked up in the finished transaction by its script rather than remembered
    // from the loop above.
    const auto idxs = funding_tx.get_output_idxs_from_scriptpubkey(ByteSpan(funding_script));
    if (idxs.empty()) throw LightningError("the funding output is missing");
    const std::int64_t funding_index = static_cast<std::int64_t>(*idxs.begin());

    // The real id depends on the funding txid and output index, which is why the messages up to
    // here have to use a temporary one.
    const Bytes channel_id = channel_id_from_funding_tx(*funding_txid, funding_index).first;
    auto constraints = std::make_shared<ChannelConstraints>(funding_sat, true, min_depth);
    auto storage = create_channel_storage(channel_id, std::make_shared<Outpoint>(*funding_txid, funding_index),
                                          local_config, remote_config, constraints);
    json inputs = json::array();
    for (const TxInput& in : funding_tx.inputs())
      inputs.push_back(json::array({in.prevout.txid_hex(), in.prevout.out_idx}));
    storage->set("funding_inputs", inputs);
    auto chan = std::make_shared<Channel>(storage, w.sweep_address(), std::nullopt, &w, feerate);
    // Only an outgoing connection has an address worth keeping for a later reconnection. On an
    // incoming one the cast gives null and no address is recorded.
    if (const auto* outgoing = dynamic_cast<const LNTransport*>(transport_.get()))
      chan->add_or_update_peer_addr(outgoing->peer_addr());

    const Bytes sig = chan->sign_next_commitment().first;
    // The mapping is in place before funding_created goes out, so it exists by the time a reply
    // can arrive.
    temp_id_to_id()[temp_channel_id] = channel_id;
    json created = json::object();
    created["temporary_channel_id"] = json_bytes(temp_channel_id);
    created["funding_txid"] = json_bytes(reversed(bfh(*funding_txid)));
    created["funding_output_index"] = funding_index;
    created["signature"] = json_bytes(sig);
    send_message("funding_created", created);
    known_as = channel_id;
    open_st_->funding_created_sent.insert(channel_id);

    const json signed_msg = co_await wait_for_message("funding_signed", channel_id);
    maybe_kill_during_open(w.config(), "funding_signed_received");
    const Bytes remote_sig = payload_bytes(signed_msg, "signature");
    // The remote's signature has to be accepted before the channel is stored; one that is refused
    // throws and the channel is never added.
    chan->receive_new_commitment(remote_sig, {});
    chan->open_with_first_pcp(remote_config->next_per_commitment_point(), remote_sig);
    chan->set_state(ChannelState::OPENING);
    // From here on funding_tx is moved from, and the transaction is reachable only through this
    // pointer.
    auto funded = std::make_shared<PartialTransaction>(std::move(funding_tx));
    // Up to this call the channel existed only in memory. The channel goes in with its state
    // already at OPENING and the remote's signature recorded.
    w.add_new_channel(chan, funded.get());
    maybe_kill_during_open(w.config(), "channel_saved");
    result = {chan, std::move(funded)};
  } catch (...) {
    error = std::current_exception();
  }
  for (const std::string& addr : reserved) w.set_address_reserved(addr, false);
  if (error) {
    // Two conditions keep an error from being sent: the remote does not know the channel, or
    // error_reason finds nothing to tell it. The exception reaches the caller either way.
    if (!known_as.empty())
      if (const auto reason = error_reason(error)) send_error(known_as, *reason);
    std::rethrow_exception(error);
  }
  co_return result;
}
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// Accepting as fundee

Awaitable<void> Peer::on_open_channel(json payload) {
  // Mirrors the funder's flow: check the proposal, answer with accept_channel, take the funder's
  // signature from funding_created and return ours in funding_signed. No key material of ours is
  // generated until the proposal has passed its checks. The local reference keeps the peer alive
  // across the waits.
  const auto self = shared_from_this();
  // The id the remote knows the channel by: the temporary one until our
  // funding_signed, then the real one.
  Bytes known_as = payload_bytes(payload, "temporary_channel_id");
  std::exception_ptr error;
  try {
    LNPeerWorker& w = channel_worker(lnworker_);
    // A payload without a chain_hash yields an empty buffer, which differs from the genesis hash
    // and is refused too.
    if (payload_bytes(payload, "chain_hash") != Bytes(net().rev_genesis_bytes()))
      throw LightningError("wrong chain_hash");
    const std::int64_t funding_sat = payload_int(payload, "funding_satoshis");
    const std::int64_t push_msat = payload_int(payload, "push_msat");
    check_funding_amounts(funding_sat, push_msat);
    const std::int64_t feerate = payload_int(payload, "feerate_per_kw");
    if (feerate < kMinFeeratePerKw)
      throw LightningError(fmt::format("feerate_per_kw too low: {} < {}", feerate, kMinFeeratePerKw));
    const std::int64_t max_feerate = kMaxFeerateMultiple * w.current_feerate_per_kw();
    if (feerate > max_feerate)
      throw LightningError(fmt::format("feerate_per_kw too high: {} > {}", feerate, max_feerate));
    const Bytes temp_channel_id = known_as;

    // Cannot become negative: check_funding_amounts has already limited push_msat to 1000 times
    // the funding.
    const std::int64_t funder_msat = funding_sat * 1000 - push_msat;
    const auto remote_config = remote_config_from(payload, funder_msat);
    remote_config->validate_params(funding_sat);
    check_first_per_commitment_point(*remote_config);
    // The funder pays the whole fee of commitment 0.
    const std::int64_t fee_msat = calc_fees_for_commitment_tx(0, feerate, /*is_local_initiator=*/false)[REMOTE];
    if (funder_msat < fee_msat)
      throw LightningError(
          "the funder's amount for the initial commitment transaction is not sufficient for full fee payment");
    const std::int64_t reserve_msat = 1000 * remote_config->reserve_sat();
    // One side above the reserve is enough. With 1,000,000 sat of funding, nothing pushed and a
    // reserve of 10,000 sat, our 0 msat is below 10,000,000 msat but the funder's 1,000,000,000
    // msat is not, so the proposal passes.
    if (push_msat <= reserve_msat && funder_msat <= reserve_msat)
      throw LightningError(
          "both to_local and to_remote amounts for the initial commitment transaction are less than or equal to "
          "channel_reserve_satoshis");

    // Naming REMOTE as the initiator makes our opening balance the pushed amount.
    const auto local_config = make_local_config(funding_sat, push_msat, REMOTE);
    check_reserve_and_dust(*local_config, *remote_config);
    const Bytes first_point = privkey_to_pubkey(local_secret(*local_config, 0));

    json accept = json::object();
    accept["temporary_channel_id"] = json_bytes(temp_channel_id);
    accept["dust_limit_satoshis"] = local_config->dust_limit_sat();
    accept["max_htlc_value_in_flight_msat"] = local_config->max_htlc_value_in_flight_msat();
    accept["channel_reserve_satoshis"] = local_config->reserve_sat();
    accept["htlc_minimum_msat"] = local_config->htlc_minimum_msat();
    accept["minimum_depth"] = kFundeeMinimumDepth;
    accept["to_self_delay"] = local_config->to_self_delay();
    accept["max_accepted_htlcs"] = local_config->max_accepted_htlcs();
    accept["funding_pubkey"] = json_bytes(keypair_pubkey(local_config->multisig_key()));
    accept["revocation_basepoint"] = json_bytes(keypair_pubkey(local_config->revocation_basepoint()));
    accept["payment_basepoint"] = json_bytes(keypair_pubkey(local_config->payment_basepoint()));
    accept["delayed_payment_basepoint"] = json_bytes(keypair_pubkey(local_config->delayed_basepoint()));
    accept["htlc_basepoint"] = json_bytes(keypair_pubkey(local_config->htlc_basepoint()));
    accept["first_per_commitment_point"] = json_bytes(first_point);
    send_message("accept_channel", accept);

    const json created = co_await wait_for_message("funding_created", temp_channel_id);
    maybe_kill_during_open(w.config(), "funding_created_received");
    // Brought into the reversed hex form that the funder also stores, so both sides derive the
    // same channel id from it.
    const std::string funding_txid = bh2u(reversed(payload_bytes(created, "funding_txid")));
    const std::int64_t funding_index = payload_int(created, "funding_output_index");
    const Bytes channel_id = channel_id_from_funding_tx(funding_txid, funding_index).first;
    // The depth must be the one announced in accept_channel, hence the shared constant. The false
    // marks us as not being the funder.
    auto constraints = std::make_shared<ChannelConstraints>(funding_sat, false, kFundeeMinimumDepth);
    auto storage = create_channel_storage(channel_id, std::make_shared<Outpoint>(funding_txid, funding_index),
                                          local_config, remote_config, constraints);
    storage->set("init_timestamp", static_cast<std::int64_t>(std::time(nullptr)));
    auto chan = std::make_shared<Channel>(storage, w.sweep_address(), std::nullopt, &w, feerate);
    if (const auto* outgoing = dynamic_cast<const LNTransport*>(transport_.get()))
      chan->add_or_update_peer_addr(outgoing->peer_addr());

    const Bytes remote_sig = payload_bytes(created, "signature");
    // The funder's signature is checked in before ours is produced, so a bad one ends the flow
    // without the funder receiving a signature from us.
    chan->receive_new_commitment(remote_sig, {});
    const Bytes sig = chan->sign_next_commitment().first;
    json signed_msg = json::object();
    signed_msg["channel_id"] = json_bytes(channel_id);
    signed_msg["signature"] = json_bytes(sig);
    send_message("funding_signed", signed_msg);
    known_as = channel_id;
    open_st_->funding_signed_sent.insert(channel_id);
    chan->open_with_first_pcp(remote_config->next_per_commitment_point(), remote_sig);
    chan->set_state(ChannelState::OPENING);
    w.add_new_channel(chan, nullptr);
    maybe_kill_during_open(w.config(), "channel_saved");
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // There is no test for an unknown channel as in the funder's flow: here the remote made the
    // proposal and knows the id from the start. The rethrown error ends up in the log through the
    // open_channel handler.
    if (const auto reason = error_reason(error)) send_error(known_as, *reason);
    std::rethrow_exception(error);
  }
}

// ---------------------------------------------------------------------------
// Funding locked

void Peer::send_funding_locked(const std::shared_ptr<Channel>& chan) {
  // Carries the point of commitment 1, as that of commitment 0 was already part of open_channel or
  // accept_channel. Without it the remote could not build our next commitment.
  const Bytes point = privkey_to_pubkey(local_secret(chan->local_config(), 1));
  json fields = json::object();
  fields["channel_id"] = json_bytes(chan->channel_id());
  fields["next_per_commitment_point"] = json_bytes(point);
  send_message("funding_locked", fields);
  // The two funding_locked messages may cross in either order. This covers the case where the
  // remote's came first; on_funding_locked covers the other.
  if (chan->is_funded() && chan->local_config().funding_locked_received()) mark_open(chan);
}

void Peer::on_funding_locked(const std::shared_ptr<Channel>& chan, const json& payload) {
  logger().infof("on_funding_locked. channel: {}", bh2u(chan->channel_id()));
  // The message may arrive again after a reconnection. The point is taken from the first one only,
  // since a repeated one could overwrite a point that has moved on with later commitments.
  if (!chan->local_config().funding_locked_received()) {
    const Bytes point = payload_bytes(payload, "next_per_commitment_point");
    if (point.size() != 33 || !ECPubkey::is_pubkey_bytes(point))
      throw RemoteMisbehaving("funding_locked: invalid next_per_commitment_point");
    // The point and the flag are changed together and then saved. A record with the flag but
    // without the point would ignore the repeated message that could supply it.
    chan->storage()->get_as<RemoteConfig>("remote_config")->set_next_per_commitment_point(point);
    chan->storage()->get_as<LocalConfig>("local_config")->set_funding_locked_received(true);
    lnworker_.save_channel(*chan);
  }
  // If our side does not see the channel as funded yet, nothing more happens here; the flag just
  // stored lets send_funding_locked finish the job later.
  if (chan->is_funded()) mark_open(chan);
}

// May be called repeatedly, as both funding_locked paths and the reestablish flow do. FUNDED is
// the only state it moves on from, so a channel that is already shutting down or closed is never
// put back to OPEN.
void Peer::mark_open(const std::shared_ptr<Channel>& chan) {
  const std::string id = chan->get_id_for_log();
  if (chan->get_state() == ChannelState::OPEN) return;
  if (chan->get_state() != ChannelState::FUNDED) {
    logger().infof("cannot mark open ({}), current state: {}", id, channel_state_name(chan->get_state()));
    return;
  }
  chan->set_state(ChannelState::OPEN);
  if (LNPeerWorker* w = lnworker_.peer_worker()) w->notify_channel(*chan);
  // The remote's channel_update can arrive before we can match its short channel id to this
  // channel. Such updates were set aside, and the matching ones are applied now.
  if (const auto scid = chan->short_channel_id()) {
    for (const auto& [orphan_scid, update] : orphan_channel_updates()) {
      if (orphan_scid == *scid) {
        const Bytes raw = payload_bytes(update, "raw");
        if (!raw.empty()) chan->set_remote_update(raw);
      }
    }
  }
  logger().infof("CHANNEL OPENING COMPLETED ({})", id);
  // Forwarding is off unless the setting is a boolean true; a string or a number does not turn it
  // on.
  const json forward = lnworker_.config().get("lightning_forward_payments", false);
  if (forward.is_boolean() && forward.get<bool>()) {
    logger().infof("sending channel update for outgoing edge ({})", id);
    // Goes straight to this peer over its own connection rather than out as public gossip, so that
    // it learns the terms for sending through us.
    transport_->send_bytes(chan->get_outgoing_gossip_channel_update());
  }
}

// ---------------------------------------------------------------------------
// Reestablishing

Awaitable<void> Peer::reestablish_channel(std::shared_ptr<Channel> chan) {
  const auto self = shared_from_this();
  LNPeerWorker& w = channel_worker(lnworker_);
  co_await wait_for(wait_initialized(), Seconds(timings().network_timeout));
  const std::string id = chan->get_id_for_log();
  // This check comes after the wait for init, and no suspension lies between it and the state
  // change below. Of two calls running side by side, the second therefore finds REESTABLISHING and
  // leaves.
  if (chan->peer_state() != PeerState::DISCONNECTED) {
    logger().infof("reestablish_channel was called but channel {} already in peer_state {}", id,
                   peer_state_name(chan->peer_state()));
    co_return;
  }
  chan->set_peer_state(PeerState::REESTABLISHING);
  w.notify_channel(*chan);

  // Updates that the remote had not yet covered by a signature are forgotten on disconnection, and
  // it sends them afresh if it still wants them. Kept here, they would count twice.
  chan->hm().discard_unsigned_remote_updates();
  // For each side these are the oldest commitment not yet revoked, the latest one signed and the
  // one to come. At rest on commitment 5 they are 5, 5 and 6; with commitment 6 signed but 5 not
  // yet revoked they are 5, 6 and 7. They are read once, so the remote's answer is compared with
  // the same numbers we announce.
  const std::int64_t oldest_unrevoked_local_ctn = chan->get_oldest_unrevoked_ctn(LOCAL);
  const std::int64_t latest_local_ctn = chan->get_latest_ctn(LOCAL);
  const std::int64_t next_local_ctn = chan->get_next_ctn(LOCAL);
  const std::int64_t oldest_unrevoked_remote_ctn = chan->get_oldest_unrevoked_ctn(REMOTE);
  const std::int64_t latest_remote_ctn = chan->get_latest_ctn(REMOTE);
  const std::int64_t next_remote_ctn = chan->get_next_ctn(REMOTE);
  const bool static_remotekey = chan->is_static_remotekey_enabled();

  // With static_remotekey the remote needs no point of ours to find its funds, so the one of
  // commitment 0 serves as a valid filler. Otherwise it must be the point of our latest
  // commitment.
  const Bytes our_point = chan->get_secret_and_point(LOCAL, static_remotekey ? 0 : latest_local_ctn).second;
  Bytes last_remote_secret = zero_secret();
  // The last secret the remote revealed belongs to the commitment before its oldest unrevoked one:
  // with that at 5, secret 4 is sent back as proof. At 0 nothing has been revoked and the zeros
  // stay.
  if (oldest_unrevoked_remote_ctn > 0)
    last_remote_secret = chan->get_secret_and_point(REMOTE, oldest_unrevoked_remote_ctn - 1).first.value_or(zero_secret());

  json ours = json::object();
  ours["channel_id"] = json_bytes(chan->channel_id());
  ours["next_commitment_number"] = next_local_ctn;
  // The number of the next revoke_and_ack we expect, which equals the remote's oldest unrevoked
  // commitment.
  ours["next_revocation_number"] = oldest_unrevoked_remote_ctn;
  ours["your_last_per_commitment_secret"] = json_bytes(last_remote_secret);
  ours["my_current_per_commitment_point"] = json_bytes(our_point);
  send_message("channel_reestablish", ours);
  logger().infof(
      "channel_reestablish ({}): sent channel_reestablish with (next_local_ctn={}, oldest_unrevoked_remote_ctn={})", id,
      next_local_ctn, oldest_unrevoked_remote_ctn);

  // The remote may take its time, but not longer than the connection lasts.
  json theirs;
  double waited = 0;
  for (;;) {
    // Checked on each round, as the wait itself need not notice that the connection has ended.
    if (is_closed()) throw LightningPeerConnectionClosed("peer connection closed");
    try {
      theirs = co_await wait_for(wait_for_message("channel_reestablish", chan->channel_id()),
                                 Seconds(kReestablishPollSeconds));
      break;
    } catch (const TimeoutError&) {
    }
    // This only paces the log line and sets no deadline: with a network timeout of 30 seconds the
    // message appears every 60 rounds.
    waited += kReestablishPollSeconds;
    if (waited >= timings().network_timeout) {
      waited = 0;
      if (!is_closed()) logger().info("waiting to receive channel_reestablish...");
    }
  }
  // Force-closed meanwhile: no update and no revocation of ours goes out
  // again over a commitment that may be on chain.
  if (!chan->can_change_commitments()) {
    logger().infof("channel_reestablish ({}): chan state {}: nothing replayed", id,
                   channel_state_name(chan->get_state()));
    co_return;
  }
  const std::int64_t their_next_local_ctn = payload_int(theirs, "next_commitment_number");
  const std::int64_t their_oldest_unrevoked_remote_ctn = payload_int(theirs, "next_revocation_number");
  const bool has_point = payload_has(theirs, "my_current_per_commitment_point");
  const bool has_secret = payload_has(theirs, "your_last_per_commitment_secret");
  const Bytes their_point = payload_bytes(theirs, "my_current_per_commitment_point");
  const Bytes their_claimed_secret = payload_bytes(theirs, "your_last_per_commitment_secret");
  logger().infof(
      "channel_reestablish ({}): received channel_reestablish with (their_next_local_ctn={}, "
      "their_oldest_unrevoked_remote_ctn={})",
      id, their_next_local_ctn, their_oldest_unrevoked_remote_ctn);

  // Replay what the remote has not acknowledged, and our last
  // revoke_and_ack when it was lost, in the order they first went out: the
  // commitment we signed covers what that revocation locked in, or not.
  std::size_t replayed = 0;
  // The remote's next commitment number shows what it already has. If it is 6, the messages stored
  // for commitment 5 are skipped and those for 6 are sent. They go out as the stored raw bytes, so
  // an update keeps its id and a signature still fits the updates it covers.
  const auto replay = [&] {
    for (const auto& [ctn, messages] : chan->hm().get_unacked_local_updates()) {
      if (ctn < their_next_local_ctn) continue;
      for (const Bytes& raw : messages) {
        transport_->send_bytes(raw);
        ++replayed;
      }
    }
    logger().infof("channel_reestablish ({}): replayed {} unacked messages", id, replayed);
  };
  // (Their number is theirs: one added to it could overflow.)
  const bool resend_revocation = oldest_unrevoked_local_ctn - 1 == their_oldest_unrevoked_remote_ctn;
  // Settles which came first, our last revocation or the last commitment we signed. If the
  // remote's commitment number was 6 when we revoked and is 7 now, commitment 7 was signed
  // afterwards and the revocation goes first. If it was 7 already, the signature came earlier and
  // the replay goes first. Without a record the revocation goes first.
  const std::optional<std::int64_t> revoked_at = chan->hm().remote_ctn_at_last_revocation();
  const bool revocation_first = !revoked_at || *revoked_at < latest_remote_ctn;
  const auto resend_revoke_and_ack = [&] {
    // Our last revoke_and_ack was lost: send it again.
    json rev = json::object();
    rev["channel_id"] = json_bytes(chan->channel_id());
    // With our oldest unrevoked commitment at 6, the lost message revealed secret 5 and announced
    // point 7. Point 6 is not repeated, because the remote had it before that message.
    rev["per_commitment_secret"] =
        json_bytes(chan->get_secret_and_point(LOCAL, oldest_unrevoked_local_ctn - 1).first.value_or(Bytes{}));
    rev["next_per_commitment_point"] =
        json_bytes(chan->get_secret_and_point(LOCAL, oldest_unrevoked_local_ctn + 1).second);
    send_message("revoke_and_ack", rev);
  };
  // At most one of the two conditional calls runs, so the revocation is sent once, either before
  // or after the replay.
  if (resend_revocation && revocation_first) resend_revoke_and_ack();
  replay();
  if (resend_revocation && !revocation_first) resend_revoke_and_ack();

  bool we_are_ahead = false;
  bool they_are_ahead = false;
  // The second case is a commitment_signed that got lost: we signed commitment 7 and expect 8
  // next, while the remote still asks for 7. The replay above has just closed that gap, so it does
  // not count as a disagreement.
  const bool remote_ctns_agree =
      next_remote_ctn == their_next_local_ctn ||
      (their_next_local_ctn == latest_remote_ctn && chan->hm().is_revack_pending(REMOTE));
  if (!remote_ctns_agree) {
    logger().infof("channel_reestablish ({}): expected remote ctn {}, got {}", id, next_remote_ctn,
                   their_next_local_ctn);
    if (their_next_local_ctn < next_remote_ctn) we_are_ahead = true;
    else they_are_ahead = true;
  }
  if (oldest_unrevoked_local_ctn != their_oldest_unrevoked_remote_ctn) {
    // With ours at 6, a remote number of 5 is the lost revocation already handled, 4 or less means
    // the remote has fallen behind, and 7 or more means that we have.
    if (resend_revocation) {
      // Sent again above.
    } else {
      logger().infof("channel_reestablish ({}): expected local ctn {}, got {}", id, oldest_unrevoked_local_ctn,
                     their_oldest_unrevoked_remote_ctn);
      if (their_oldest_unrevoked_remote_ctn < oldest_unrevoked_local_ctn) we_are_ahead = true;
      else they_are_ahead = true;
    }
  }

  // Data loss protection.  Our secrets never go into the log: the remote
  // picks which one is compared, and could otherwise pick the secret of
  // our current commitment.
  const auto dlp_fail = [] {
    throw RemoteMisbehaving("channel_reestablish: data loss protect fields invalid");
  };
  // Both fields are mandatory here. Without them a claim to be ahead of us could not be checked.
  if (!has_point || !has_secret) dlp_fail();
  {
    // The remote has to show the secret of our last commitment it says we revoked. We give a
    // secret out only when revoking, so knowing one beyond our own count shows that we really have
    // lost state, while a made-up number fails. For a count of 0 zeros are expected.
    Bytes expected = zero_secret();
    bool known = true;
    if (their_oldest_unrevoked_remote_ctn > 0) {
      const std::int64_t ctn = their_oldest_unrevoked_remote_ctn - 1;
      // A huge number, such as one that payload_int capped at the int64 maximum, would make
      // local_secret's index wrap. It is treated as a mismatch instead.
      if (static_cast<std::uint64_t>(ctn) > RevocationStore::START_INDEX) known = false;
      else expected = local_secret(chan->local_config(), ctn);
    }
    const bool match = known && equal_in_constant_time(expected, their_claimed_secret);
    // The secret is overwritten before either outcome is acted on, so it does not linger in this
    // buffer when the check fails.
    std::fill(expected.begin(), expected.end(), 0);
    if (!match) {
      logger().infof("channel_reestablish ({}): (DLP) local PCS mismatch: the secret they sent is not ours", id);
      dlp_fail();
    }
  }
  // Without static_remotekey our output on the remote's commitment is locked to a key derived from
  // this point, so a wrong point would matter. With it the point plays no part and is not
  // compared.
  if (!static_remotekey) {
    // The commitment the remote holds now is one below the next it expects. With its oldest
    // unrevoked commitment at 5, numbers up to 6 are compared; for 7 we could not have received
    // the point.
    const std::int64_t ctn = their_next_local_ctn - 1;
    // Nothing to compare for a commitment before the first one or more
    // than one ahead of what we know.
    if (ctn >= 0 && ctn - oldest_unrevoked_remote_ctn <= 1) {
      std::optional<Bytes> our_copy;
      try {
        // A point that cannot be looked up counts as a mismatch. Unlike our secrets, these points
        // are public and may be written to the log.
        our_copy = chan->get_secret_and_point(REMOTE, ctn).second;
      } catch (const std::exception&) {
        our_copy.reset();
      }
      if (!our_copy || *our_copy != their_point) {
        logger().infof("channel_reestablish ({}): (DLP) remote PCP mismatch: {} != {}", id,
                       our_copy ? bh2u(*our_copy) : std::string("unknown"), bh2u(their_point));
        dlp_fail();
      }
    }
  }

  // This is tested before the opposite case, so it wins if both flags are set. Our latest
  // commitment may already be revoked, and publishing it would let the remote claim the whole
  // balance as a penalty; hence we only wait for the remote to close.
  if (they_are_ahead) {
    logger().warningf("channel_reestablish ({}): remote is ahead of us! They should force-close. Remote PCP: {}", id,
                      bh2u(their_point));
    // Stored under the number of the remote's current commitment, because without static_remotekey
    // this point is needed to spend our output once that commitment is on chain. It is saved at
    // once, as the remote may not be reachable again.
    if (their_next_local_ctn >= 1) chan->set_data_loss_protect_remote_pcp(their_next_local_ctn - 1, their_point);
    lnworker_.save_channel(*chan);
    chan->set_peer_state(PeerState::BAD);
    w.notify_channel(*chan);
    co_return;
  }
  if (we_are_ahead) {
    logger().warningf("channel_reestablish ({}): we are ahead of remote! trying to force-close.", id);
    // Here the remote has lost state and cannot continue from ours, while our own latest
    // commitment is still valid to publish.
    w.try_force_closing(chan->channel_id());
    co_return;
  }

  // Reached only when the numbers agree or the replay has made up the difference, and the secret
  // has been verified.
  chan->set_peer_state(PeerState::GOOD);
  // Both numbers at 1 mean that no commitment after the first has been signed, so the remote may
  // have missed our funding_locked. As soon as either has moved past 1, it must have arrived.
  if (chan->is_funded() && their_next_local_ctn == 1 && next_local_ctn == 1) send_funding_locked(chan);
  // Catches a channel whose funding confirmed while the peer was away. If send_funding_locked has
  // just opened it, mark_open returns at once.
  if (chan->is_funded() && chan->local_config().funding_locked_received()) mark_open(chan);
  w.notify_channel(*chan);
  // A close we started goes on: the remote answers our shutdown with its own.
  if (chan->get_state() == ChannelState::SHUTDOWN) co_await send_shutdown(chan);
}

// ---------------------------------------------------------------------------
// Asking for a force close

Awaitable<void> Peer::trigger_force_close(Bytes channel_id) {
  // Asks the remote to close a channel that we may hold no state for: the channel id is all it
  // takes. The numbers of 0 claim that we have forgotten everything. A remote following the flow
  // above finds its commitment count ahead of ours and the zero secret as expected for a count of
  // 0, and so publishes its own commitment.
  const auto self = shared_from_this();
  co_await wait_for(wait_initialized(), Seconds(timings().network_timeout));
  json fields = json::object();
  fields["channel_id"] = json_bytes(channel_id);
  // A working channel never sends 0 here, since the commitment after the first one is number 1.
  fields["next_commitment_number"] = 0;
  fields["next_revocation_number"] = 0;
  fields["your_last_per_commitment_secret"] = json_bytes(zero_secret());
  // The field has to hold a valid curve point, and without channel state there is no real one to
  // give.
  fields["my_current_per_commitment_point"] = json_bytes(fixed_point());
  send_message("channel_reestablish", fields);
}

}  // namespace vantorel::ln
