/*
 * Moves a channel from opening to redeemed as its funding and closing transactions appear on
 * chain, and plans the sweeping of a closing commitment's outputs. Chain news enters through
 * update_onchain_state, which picks the unfunded, funded or closed handler; these write heights to
 * the record and change the state. A state change is stored in memory and record under the
 * storage's lock, then announced after that guard is released. Sweep plans are cached by txid
 * under the separate channel lock. A backup reuses this with configs rebuilt from its own fields
 * and fixed answers where it holds no data.
 */
#include "lightning/lnchannel_base.h"

#include <array>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/decimal.h"
#include "core/exceptions.h"
#include "core/fee_policy.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "wallet/address_synchronizer.h"

namespace vantorel::ln {

namespace {

// Indexed by the numeric value of ChannelState, so the order must follow the enum. The strings are
// also what store_state writes under "state", so changing one changes the stored format.
constexpr std::array<const char*, 9> kChannelStateNames = {
    "PREOPENING", "OPENING", "FUNDED", "OPEN", "SHUTDOWN", "CLOSING", "FORCE_CLOSING", "CLOSED", "REDEEMED",
};
// Indexed by the numeric value of PeerState, so both must keep the same order.
constexpr std::array<const char*, 4> kPeerStateNames = {"DISCONNECTED", "REESTABLISHING", "GOOD", "BAD"};

using CS = ChannelState;
// One permitted step. A state may be set again only where the pair is listed: SHUTDOWN to SHUTDOWN
// passes, OPEN to OPEN does not. REDEEMED is never a starting state, so it is final.
struct Transition {
  CS from;
  CS to;
};
// Every allowed change; any other pair is refused.
constexpr std::array<Transition, 25> kTransitions = {{
    {CS::PREOPENING, CS::OPENING},
    {CS::PREOPENING, CS::REDEEMED},
    {CS::OPENING, CS::FUNDED},
    {CS::OPENING, CS::SHUTDOWN},
    {CS::OPENING, CS::FORCE_CLOSING},
    {CS::OPENING, CS::CLOSED},
    {CS::OPENING, CS::REDEEMED},
    {CS::FUNDED, CS::OPEN},
    {CS::FUNDED, CS::SHUTDOWN},
    {CS::FUNDED, CS::FORCE_CLOSING},
    {CS::FUNDED, CS::CLOSED},
    {CS::OPEN, CS::SHUTDOWN},
    {CS::OPEN, CS::FORCE_CLOSING},
    {CS::OPEN, CS::CLOSED},
    {CS::SHUTDOWN, CS::SHUTDOWN},
    {CS::SHUTDOWN, CS::CLOSING},
    {CS::SHUTDOWN, CS::FORCE_CLOSING},
    {CS::SHUTDOWN, CS::CLOSED},
    {CS::CLOSING, CS::CLOSING},
    {CS::CLOSING, CS::FORCE_CLOSING},
    {CS::CLOSING, CS::CLOSED},
    {CS::FORCE_CLOSING, CS::FORCE_CLOSING},
    {CS::FORCE_CLOSING, CS::CLOSED},
    {CS::FORCE_CLOSING, CS::REDEEMED},
    {CS::CLOSED, CS::REDEEMED},
}};

// Always writes three elements, with null for an unknown timestamp, because read_height_triple
// rejects an array of any other length.
json height_triple_json(const std::string& txid, int height, std::optional<std::int64_t> timestamp) {
  json triple = json::array();
  triple.push_back(txid);
  triple.push_back(height);
  if (timestamp) {
    triple.push_back(*timestamp);
  } else {
    triple.push_back(nullptr);
  }
  return triple;
}

// A missing key and a malformed value both read as no value, so callers need not tell them apart.
std::optional<AbstractChannel::HeightTriple> read_height_triple(const StoredDict& storage, std::string_view key) {
  const StoredValue value = storage.get(key);
  if (!value.is_json()) return std::nullopt;
  const json& j = value.as_json();
  // The size is tested before any element is indexed, and a bad txid or height discards the whole
  // triple.
  if (!j.is_array() || j.size() != 3 || !j[0].is_string() || !j[1].is_number_integer()) return std::nullopt;
  AbstractChannel::HeightTriple triple;
  triple.txid = j[0].get<std::string>();
  triple.height = j[1].get<int>();
  // A null timestamp is legitimate and just leaves the field unset.
  if (j[2].is_number_integer()) triple.timestamp = j[2].get<std::int64_t>();
  return triple;
}

// The lock spans the test and the erase, so no other thread can remove the key in between. It is
// recursive, so a caller may already hold it.
void erase_if_present(StoredDict& storage, std::string_view key) {
  std::lock_guard<std::recursive_mutex> guard(storage.lock());
  if (storage.contains(key)) storage.erase(key);
}

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------
// States

std::string channel_state_name(ChannelState state) {
  // A value past the table yields its number as text instead of reading out of bounds: 4 gives
  // "SHUTDOWN", 9 gives "9".
  const auto i = static_cast<std::size_t>(state);
  if (i >= kChannelStateNames.size()) return std::to_string(static_cast<int>(state));
  return kChannelStateNames[i];
}

// Inverse of channel_state_name for the listed names only. The match is exact, and the numeric
// text given for an out-of-range state is refused with ValueError.
ChannelState channel_state_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kChannelStateNames.size(); ++i) {
    if (name == kChannelStateNames[i]) return static_cast<ChannelState>(i);
  }
  throw ValueError(fmt::format("unknown channel state: {}", name));
}

std::string peer_state_name(PeerState state) {
  const auto i = static_cast<std::size_t>(state);
  if (i >= kPeerStateNames.size()) return std::to_string(static_cast<int>(state));
  return kPeerStateNames[i];
}

// Equal states get no special treatment: setting the current state again is refused unless that
// pair is in the table.
bool is_transition_allowed(ChannelState old_state, ChannelState new_state) {
  for (const Transition& t : kTransitions) {
    if (t.from == old_state && t.to == new_state) return true;
  }
  return false;
}

// Sum in msat; an empty list gives 0.
std::int64_t htlcsum(const std::vector<UpdateAddHtlc>& htlcs) {
  std::int64_t total = 0;
  for (const UpdateAddHtlc& htlc : htlcs) total += htlc.amount_msat();
  return total;
}

// ---------------------------------------------------------------------------
// AbstractChannel

AbstractChannel::AbstractChannel(std::string logger_name, std::shared_ptr<StoredDict> storage,
                                 std::string fallback_sweep_address, LNChannelWorker* lnworker)
    : Logger(std::move(logger_name)),
      storage_(storage ? std::move(storage) : StoredDict::create()),
      lnworker_(lnworker),
      fallback_sweep_address_(std::move(fallback_sweep_address)) {}

AbstractChannel::~AbstractChannel() = default;

// Returns a copy made under the lock, so the caller's value stays valid if the id is replaced
// meanwhile.
std::optional<ShortChannelID> AbstractChannel::short_channel_id() const {
  std::lock_guard<std::recursive_mutex> guard(channel_lock_);
  return short_channel_id_;
}

// The channel lock covers only the member and is released before the record is written, so it is
// not held by this method during storage work.
void AbstractChannel::set_short_channel_id(const ShortChannelID& id) {
  {
    std::lock_guard<std::recursive_mutex> guard(channel_lock_);
    short_channel_id_ = id;
  }
  storage_->set("short_channel_id", id.hex());
}

// Until the short id is known, the hex of the full channel id identifies the channel in logs.
std::string AbstractChannel::get_id_for_log() const {
  if (const auto scid = short_channel_id()) return scid->to_string();
  return bh2u(channel_id_);
}

std::string AbstractChannel::short_id_for_GUI() const { return format_short_channel_id(short_channel_id()); }

// A refused change throws before anything is written, leaving state and record as they were. The
// announcement comes after the guard's scope, so this method does not hold the storage lock while
// hooks and the worker run.
void AbstractChannel::set_state(ChannelState new_state) {
  {
    // The storage's lock orders concurrent changes, so that the stored name
    // is always the state's.
    std::lock_guard<std::recursive_mutex> guard(storage_->lock());
    const ChannelState old_state = state_.load();
    if (!is_transition_allowed(old_state, new_state)) {
      throw TransitionNotAllowed(fmt::format("Transition not allowed: {} -> {}", channel_state_name(old_state),
                                             channel_state_name(new_state)));
    }
    store_state(old_state, new_state);
  }
  announce_state(new_state);
}

// Stores and announces without consulting the transition table. update_unfunded_state needs this:
// it has already put REDEEMED in state_, and set_state would see REDEEMED to REDEEMED and throw.
void AbstractChannel::apply_state(ChannelState old_state, ChannelState new_state) {
  {
    std::lock_guard<std::recursive_mutex> guard(storage_->lock());
    store_state(old_state, new_state);
  }
  announce_state(new_state);
}

// Callers must hold the storage lock, since the atomic and the stored name are two writes that
// have to stay in step.
void AbstractChannel::store_state(ChannelState old_state, ChannelState new_state) {
  logger().debugf("Setting channel state: {} -> {}", channel_state_name(old_state), channel_state_name(new_state));
  state_.store(new_state);
  storage_->set("state", channel_state_name(new_state));
}

// The channel's own hook runs before the worker is told, so the worker sees the channel after its
// hook has finished.
void AbstractChannel::announce_state(ChannelState new_state) {
  on_state_stored(new_state);
  if (lnworker_) lnworker_->channel_state_changed(*this);
}

ChannelState AbstractChannel::get_state() const { return state_.load(); }
// The range tests here and below rely on the enum's order. This one stays true after the channel
// is closed or redeemed; it does not mean the channel is usable.
bool AbstractChannel::is_funded() const { return get_state() >= ChannelState::FUNDED; }
bool AbstractChannel::is_open() const { return get_state() == ChannelState::OPEN; }
// Covers SHUTDOWN, CLOSING and FORCE_CLOSING. It overlaps with is_closed, which starts at CLOSING:
// in CLOSING both are true, in SHUTDOWN only this one, in CLOSED only the other.
bool AbstractChannel::is_closing() const {
  const ChannelState s = get_state();
  return ChannelState::SHUTDOWN <= s && s <= ChannelState::FORCE_CLOSING;
}
bool AbstractChannel::is_closed() const { return get_state() >= ChannelState::CLOSING; }
bool AbstractChannel::is_redeemed() const { return get_state() == ChannelState::REDEEMED; }

void AbstractChannel::save_funding_height(const std::string& txid, int height, std::optional<std::int64_t> timestamp) {
  storage_->set("funding_height", height_triple_json(txid, height, timestamp));
}

// No value means that no height was saved, that it was deleted again, or that the stored entry is
// malformed.
std::optional<AbstractChannel::HeightTriple> AbstractChannel::get_funding_height() const {
  return read_height_triple(*storage_, "funding_height");
}

void AbstractChannel::delete_funding_height() { erase_if_present(*storage_, "funding_height"); }

void AbstractChannel::save_closing_height(const std::string& txid, int height, std::optional<std::int64_t> timestamp) {
  storage_->set("closing_height", height_triple_json(txid, height, timestamp));
}

std::optional<AbstractChannel::HeightTriple> AbstractChannel::get_closing_height() const {
  return read_height_triple(*storage_, "closing_height");
}

void AbstractChannel::delete_closing_height() { erase_if_present(*storage_, "closing_height"); }

// The ln:: prefix is needed because the member of the same name hides the free function.
std::optional<SweepPlan> AbstractChannel::create_sweeptxs_for_our_ctx(const Transaction& ctx,
                                                                      std::set<Bytes>* awaiting_preimages) const {
  return ln::create_sweeptxs_for_our_ctx(*this, ctx, sweep_address(), awaiting_preimages);
}

std::optional<SweepPlan> AbstractChannel::create_sweeptxs_for_their_ctx(const Transaction& ctx,
                                                                        std::set<Bytes>* awaiting_preimages) const {
  return ln::create_sweeptxs_for_their_ctx(*this, ctx, sweep_address(), awaiting_preimages);
}

// Returns the cached plan for this txid if it is complete or if none of its missing preimages has
// turned up; otherwise it builds a plan and replaces the cached one.
SweepPlan AbstractChannel::sweep_ctx(const Transaction& ctx) {
  const std::optional<std::string> txid = ctx.txid();
  if (!txid) throw ValueError("closing transaction has no txid");
  std::set<Bytes> awaited;
  {
    std::lock_guard<std::recursive_mutex> guard(channel_lock_);
    const auto it = sweep_info_.find(*txid);
    if (it != sweep_info_.end()) {
      const auto w = sweep_awaiting_preimages_.find(*txid);
      // Nothing was left out of this plan, so no new preimage can improve it.
      if (w == sweep_awaiting_preimages_.end() || w->second.empty()) return it->second;
      // Copied so that the preimage lookups below, which go to the worker, run without the channel
      // lock.
      awaited = w->second;
    }
  }
  if (!awaited.empty()) {
    // A plan left out HTLCs whose preimages we lacked; once one is known
    // (a forwarded payment settled upstream) the HTLC must still be claimed
    // on chain, so the plan is built again.
    bool learnt = false;
    // One newly known preimage is enough, since the rebuild covers the whole transaction again.
    for (const Bytes& payment_hash : awaited) {
      if (get_preimage(payment_hash)) {
        learnt = true;
        break;
      }
    }
    if (!learnt) {
      // The lock was released during the lookups, so the entry is searched for again. If
      // invalidate_sweep_plan removed it meanwhile, control falls through and the plan is rebuilt.
      std::lock_guard<std::recursive_mutex> guard(channel_lock_);
      const auto it = sweep_info_.find(*txid);
      if (it != sweep_info_.end()) return it->second;
    }
  }

  // Built without holding the channel's lock: the builders ask the worker.
  std::set<Bytes> awaiting_ours;
  // Kept apart from awaiting_ours so that hashes collected by a first attempt that gave no plan
  // cannot end up in the result of the second.
  std::set<Bytes> awaiting_theirs;
  SweepPlan plan;
  std::set<Bytes> awaiting;
  // The order matters: the peer's side is tried only if ours returns no value. An empty plan still
  // counts as a match, and differs from no value.
  if (std::optional<SweepPlan> ours = create_sweeptxs_for_our_ctx(ctx, &awaiting_ours)) {
    plan = std::move(*ours);
    awaiting = std::move(awaiting_ours);
    logger().info("we force closed");
  } else if (std::optional<SweepPlan> theirs = create_sweeptxs_for_their_ctx(ctx, &awaiting_theirs)) {
    plan = std::move(*theirs);
    awaiting = std::move(awaiting_theirs);
    logger().info("they force closed.");
  } else {
    // The transaction fits neither side. The empty plan is cached with nothing awaited, so it is
    // returned from then on until invalidate_sweep_plan drops it.
    logger().info("not sure who closed.");
  }
  // Two threads may have built the plan at the same time; the later one simply overwrites the
  // earlier.
  std::lock_guard<std::recursive_mutex> guard(channel_lock_);
  sweep_info_[*txid] = plan;
  // A leftover set from an earlier, incomplete plan must go, or the finished plan would be rebuilt
  // on later calls.
  if (awaiting.empty()) {
    sweep_awaiting_preimages_.erase(*txid);
  } else {
    sweep_awaiting_preimages_[*txid] = std::move(awaiting);
  }
  return plan;
}

// Both maps are cleared together, since the awaited set describes the plan being dropped. The next
// sweep_ctx call for this txid builds anew.
void AbstractChannel::invalidate_sweep_plan(const std::string& closing_txid) {
  std::lock_guard<std::recursive_mutex> guard(channel_lock_);
  sweep_info_.erase(closing_txid);
  sweep_awaiting_preimages_.erase(closing_txid);
}

void AbstractChannel::update_onchain_state(const std::optional<std::string>& funding_txid,
                                           const TxMinedInfo& funding_height,
                                           const std::optional<std::string>& closing_txid,
                                           const TxMinedInfo& closing_height, bool keep_watching) {
  // Without a txid from the caller, the one in the channel's funding outpoint is used.
  const std::string funding = funding_txid ? *funding_txid : funding_outpoint().txid();
  // Funding is judged first, so a closing transaction is ignored while the funding is merely
  // local. A closing transaction at TX_HEIGHT_LOCAL counts as none, and the channel is then
  // handled as funded.
  if (funding_height.height == TX_HEIGHT_LOCAL) {
    update_unfunded_state();
  } else if (!closing_txid || closing_height.height == TX_HEIGHT_LOCAL) {
    update_funded_state(funding, funding_height);
  } else {
    update_closed_state(funding, funding_height, *closing_txid, closing_height, keep_watching);
  }
}

// The stored heights are dropped whatever the state, before any of the early returns.
void AbstractChannel::update_unfunded_state() {
  delete_funding_height();
  delete_closing_height();
  const ChannelState state = get_state();
  // Each of these three states has a listed transition to REDEEMED, which the set_state calls
  // below depend on.
  if (state != ChannelState::PREOPENING && state != ChannelState::OPENING && state != ChannelState::FORCE_CLOSING) {
    return;
  }
  if (!lnworker_) return;
  if (is_initiator()) {
    // A funding transaction that never made it: void once one of its inputs
    // is spent elsewhere deeply enough, or at once when we do not know its
    // inputs.
    const StoredValue stored = storage_->get("funding_inputs");
    const json inputs = stored.is_json() ? stored.as_json() : json();
    if (!inputs.is_array() || inputs.empty()) {
      logger().info("channel funding inputs are not provided");
      set_state(ChannelState::REDEEMED);
      return;
    }
    const std::string funding_txid = funding_outpoint().txid();
    for (const json& input : inputs) {
      // An entry must be a pair of txid and output index; others are skipped, not treated as
      // spent.
      if (!input.is_array() || input.size() != 2 || !input[0].is_string() || !input[1].is_number_integer()) {
        continue;
      }
      const std::string outpoint =
          fmt::format("{}:{}", input[0].get<std::string>(), input[1].get<std::int64_t>());
      const std::optional<std::string> spender = lnworker_->wallet_spender_of(outpoint);
      // An input that is unspent, or spent by the funding transaction itself, says nothing against
      // the channel.
      if (!spender || *spender == funding_txid) continue;
      const TxMinedInfo mined = lnworker_->wallet_tx_height(*spender);
      // Strictly more than the delay is required, and an unknown confirmation count is taken as 0,
      // so an unconfirmed conflict never voids the channel.
      if (mined.conf.value_or(0) > REDEEM_AFTER_DOUBLE_SPENT_DELAY) {
        logger().infof("channel is double spent {}", inputs.dump());
        set_state(ChannelState::REDEEMED);
        return;
      }
    }
    // With no deep enough conflict the funding transaction may still confirm, so our own channel
    // is kept without a time limit.
    return;
  }
  // The peer funded it and never published the funding transaction.
  const StoredValue stored = storage_->get("init_timestamp");
  // A missing or non-numeric timestamp leaves 0, the epoch, which makes the channel look very old
  // to the time-out test below.
  std::int64_t init_timestamp = 0;
  if (stored.is_json() && stored.as_json().is_number()) init_timestamp = stored.as_json().get<std::int64_t>();
  // An age exactly equal to the time-out still waits.
  if (now() - init_timestamp <= CHANNEL_OPENING_TIMEOUT) return;
  // The worker removes only redeemed channels, and a worker that keeps its
  // channels must find this one as it was: the state is marked redeemed for
  // the removal and made final (stored, logged, announced) only once the
  // worker has removed the channel.
  state_.store(ChannelState::REDEEMED);
  bool removed = false;
  try {
    removed = lnworker_->remove_channel(channel_id_);
  } catch (...) {
    // Only the in-memory state was changed, so putting it back undoes the marking completely
    // before the exception travels on.
    state_.store(state);
    throw;
  }
  // The worker kept the channel: the old state returns and nothing is stored or announced, so a
  // later update tries again.
  if (!removed) {
    state_.store(state);
    return;
  }
  apply_state(state, ChannelState::REDEEMED);
}

// The id is made of block height, position in the block and output index, so it needs a mined
// transaction whose position is known.
void AbstractChannel::maybe_set_short_channel_id(const TxMinedInfo& funding_height) {
  if (funding_height.conf.value_or(0) < 1 || !funding_height.txpos) return;
  const ShortChannelID id =
      ShortChannelID::from_components(funding_height.height, *funding_height.txpos, funding_outpoint().output_index());
  // Skips a needless write to the record on repeated updates. If a reorganisation moves the
  // transaction, the id differs and is replaced.
  if (short_channel_id() == id) return;
  set_short_channel_id(id);
}

void AbstractChannel::update_funded_state(const std::string& funding_txid, const TxMinedInfo& funding_height) {
  save_funding_height(funding_txid, funding_height.height, funding_height.timestamp);
  // A closing transaction seen earlier may have vanished from the chain, so its height must not
  // linger. The channel state is not moved back.
  delete_closing_height();
  maybe_set_short_channel_id(funding_height);
  // The required depth is decided by the virtual is_funding_tx_mined. Later states are left alone,
  // so repeated updates do not set FUNDED again.
  if (get_state() == ChannelState::OPENING && is_funding_tx_mined(funding_height)) {
    set_state(ChannelState::FUNDED);
  }
}

void AbstractChannel::update_closed_state(const std::string& funding_txid, const TxMinedInfo& funding_height,
                                          const std::string& closing_txid, const TxMinedInfo& closing_height,
                                          bool keep_watching) {
  save_funding_height(funding_txid, funding_height.height, funding_height.timestamp);
  save_closing_height(closing_txid, closing_height.height, closing_height.timestamp);
  maybe_set_short_channel_id(funding_height);
  // The test against CLOSED avoids a CLOSED to CLOSED step, which the table refuses. An
  // unconfirmed closing transaction has its height saved but does not change the state.
  if (get_state() < ChannelState::CLOSED && closing_height.conf.value_or(0) >= 1) {
    set_state(ChannelState::CLOSED);
  }
  // Reads the state afresh, so one update can go from OPEN to CLOSED and on to REDEEMED; the table
  // has no direct step from OPEN to REDEEMED.
  if (get_state() == ChannelState::CLOSED && !keep_watching) {
    set_state(ChannelState::REDEEMED);
  }
}

std::optional<SweepInfo> AbstractChannel::maybe_sweep_revoked_htlc(const Transaction& ctx,
                                                                   const Transaction& htlc_tx) const {
  // A backup knows no revoked commitments.
  if (is_backup()) return std::nullopt;
  return create_sweeptx_for_their_revoked_htlc(*this, ctx, htlc_tx, sweep_address());
}

// Prefers the address derived from our payment base point, and uses the fallback when there is no
// key, the derivation throws or the wallet does not own the result.
std::string AbstractChannel::sweep_address() const {
  std::string address;
  // A backup's payment base point comes from its channel seed, not from the
  // wallet: it sweeps to the wallet address it was given.
  if (!is_backup() && is_static_remotekey_enabled()) {
    // payment_basepoint() is a copy: keep the key, not a reference into it.
    const Bytes pubkey = keypair_pubkey(local_config().payment_basepoint());
    if (!pubkey.empty()) {
      try {
        address = make_commitment_output_to_remote_address(pubkey);
      } catch (const std::exception&) {
        address.clear();
      }
    }
  }
  // Ownership can be checked only through a worker; without one the derived address is kept as it
  // is.
  if (!address.empty() && lnworker_ && !lnworker_->is_wallet_address(address)) address.clear();
  if (address.empty()) return fallback_sweep_address_;
  return address;
}

// An empty function brings back the system clock.
void AbstractChannel::set_clock(std::function<std::int64_t()> clock) {
  std::lock_guard<std::recursive_mutex> guard(channel_lock_);
  clock_ = std::move(clock);
}

std::int64_t AbstractChannel::now() const {
  std::function<std::int64_t()> clock;
  {
    std::lock_guard<std::recursive_mutex> guard(channel_lock_);
    // The function is copied and called after the lock is released, so a clock that calls back
    // into the channel does not run under it.
    clock = clock_;
  }
  return clock ? clock() : system_seconds();
}

const Config& AbstractChannel::config(HTLCOwner side) const {
  if (side == LOCAL) return local_config();
  return remote_config();
}

// Throws until a config has been set, so callers never handle a null config.
const LocalConfig& AbstractChannel::local_config() const {
  if (!local_config_) throw VantorelError("channel has no local config");
  return *local_config_;
}

const RemoteConfig& AbstractChannel::remote_config() const {
  if (!remote_config_) throw VantorelError("channel has no remote config");
  return *remote_config_;
}

// Having no worker looks the same as an unknown preimage, so sweep_ctx keeps an incomplete plan in
// both cases.
std::optional<Bytes> AbstractChannel::get_preimage(ByteSpan payment_hash) const {
  if (!lnworker_) return std::nullopt;
  return lnworker_->get_preimage(payment_hash);
}

// Without a worker there is no configuration to ask, so the static fallback rate is applied to the
// size.
std::int64_t AbstractChannel::estimate_sweep_fee(std::int64_t size) const {
  if (lnworker_) return lnworker_->config().estimate_fee(size, /*allow_fallback_to_static_rates=*/true);
  return SimpleConfig::estimate_fee_for_feerate(Decimal(FEERATE_FALLBACK_STATIC_FEE), size);
}

// ---------------------------------------------------------------------------
// ChannelBackup

ChannelBackup::ChannelBackup(std::shared_ptr<ChannelBackupStorage> cb, std::string fallback_sweep_address,
                             LNChannelWorker* lnworker)
    : AbstractChannel("lnchannel.ChannelBackup", StoredDict::create(), std::move(fallback_sweep_address), lnworker),
      cb_(std::move(cb)) {
  // Checked before the first use of cb_; everything below reads from it.
  if (!cb_) throw ValueError("no channel backup");
  const ChannelBackupStorage::Fields f = cb_->fields();

  LocalConfig::SeedFields local;
  local.channel_seed = f.channel_seed;
  local.static_remotekey = std::nullopt;  // the payment base point comes from the seed
  local.to_self_delay = f.local_delay;
  local.htlc_minimum_msat = 1;
  local_config_ = LocalConfig::from_seed(std::move(local));

  // Only public keys are known for the peer, so this config can verify and derive but not sign.
  RemoteConfig::Fields remote;
  remote.payment_basepoint = OnlyPubkeyKeypair{f.remote_payment_pubkey};
  remote.revocation_basepoint = OnlyPubkeyKeypair{f.remote_revocation_pubkey};
  remote.to_self_delay = f.remote_delay;
  remote_config_ = std::make_shared<RemoteConfig>(std::move(remote));

  node_id_ = f.node_id;
  channel_id_ = cb_->channel_id();
  funding_outpoint_ = std::make_shared<Outpoint>(cb_->funding_outpoint());
  // Set directly, without a transition check, a write or an announcement, as the object is still
  // being built. Starting at OPENING lets update_funded_state move it to FUNDED once the funding
  // is mined.
  state_.store(ChannelState::OPENING);
}

std::string ChannelBackup::short_id_for_GUI() const {
  if (const auto scid = short_channel_id()) return "BACKUP of " + format_short_channel_id(scid);
  return "BACKUP";
}

// Returning an empty plan, not nullopt, makes sweep_ctx record a close by the peer with nothing to
// sweep. Thus any transaction not recognised as our commitment is put down to the peer.
std::optional<SweepPlan> ChannelBackup::create_sweeptxs_for_their_ctx(const Transaction& /*ctx*/,
                                                                      std::set<Bytes>* /*awaiting_preimages*/) const {
  // The peer's commitment pays our side to the wallet's own key.
  return SweepPlan{};
}

bool ChannelBackup::is_initiator() const { return cb_->is_initiator(); }
// Needs at least two confirmations: 1 gives false, 2 gives true, and an unknown count is taken as
// 0.
bool ChannelBackup::is_funding_tx_mined(const TxMinedInfo& funding_height) const {
  return funding_height.conf.value_or(0) > 1;
}
std::string ChannelBackup::get_funding_address() const { return cb_->funding_address(); }
std::string ChannelBackup::get_state_for_GUI() const { return channel_state_name(get_state()); }
// Commitment numbers start at 0, so -1 cannot be mistaken for a real one.
std::int64_t ChannelBackup::get_oldest_unrevoked_ctn(HTLCOwner /*subject*/) const { return -1; }
std::vector<UpdateAddHtlc> ChannelBackup::included_htlcs(HTLCOwner /*subject*/, Direction /*direction*/,
                                                         std::optional<std::int64_t> /*ctn*/) const {
  return {};
}
std::int64_t ChannelBackup::funding_txn_minimum_depth() const { return 1; }
// The backup's fields carry no balance, so 0 here means unknown rather than an empty channel.
std::int64_t ChannelBackup::balance(HTLCOwner /*whose*/, HTLCOwner /*ctx_owner*/,
                                    std::optional<std::int64_t> /*ctn*/) const {
  return 0;
}
std::int64_t ChannelBackup::balance_minus_outgoing_htlcs(HTLCOwner /*whose*/, HTLCOwner /*ctx_owner*/,
                                                         std::optional<std::int64_t> /*ctn*/) const {
  return 0;
}
bool ChannelBackup::is_frozen_for_sending() const { return false; }
bool ChannelBackup::is_frozen_for_receiving() const { return false; }
// This does not make sweep_address derive an address from the base point, because it tests
// is_backup first.
bool ChannelBackup::is_static_remotekey_enabled() const { return true; }

// A backup holds no HTLCs, no fee history and none of the peer's secrets.
std::int64_t ChannelBackup::get_feerate(HTLCOwner /*subject*/, std::int64_t /*ctn*/) const { return 0; }
RevocationStore ChannelBackup::get_revocation_store() const { return RevocationStore(); }
std::optional<Bytes> ChannelBackup::get_data_loss_protect_remote_pcp(std::int64_t /*ctn*/) const {
  return std::nullopt;
}
// Throws because an empty result could be taken for a signature; callers must not ask a backup for
// one.
Bytes ChannelBackup::get_remote_htlc_sig_for_htlc(std::size_t /*htlc_relative_idx*/) const {
  throw VantorelError("a channel backup holds no HTLC signatures");
}

}  // namespace vantorel::ln
