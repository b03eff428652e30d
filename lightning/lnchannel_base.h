// Channel states and the common base of channels.  `AbstractChannel` owns
// the on-chain state machine of a channel (`ChannelState` and its
// transitions, moved along as the funding and closing transactions are
// seen), the funding and closing heights, the short channel id and the
// choice of sweep transactions when the channel closes on chain.
// `ChannelBackup` is a channel rebuilt from an imported static backup: it
// can only watch its funding output and sweep what comes back.  The live
// channel is `Channel` (lnchannel.h).
//
// Amounts are msat unless a name ends in _sat; fee rates are sat per 1000
// weight units.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "core/psbt.h"
#include "core/util.h"
#include "lightning/lnchannel_worker.h"
#include "lightning/lnsweep.h"
#include "lightning/lnutil.h"
#include "lightning/lnutil_tx.h"
#include "wallet/json_db.h"

namespace vantorel::ln {

class OnionRoutingFailureMessage;

// ---------------------------------------------------------------------------
// States

// Stored by name under "state".
enum class ChannelState : int {
  PREOPENING = 0,
  OPENING = 1,
  FUNDED = 2,
  OPEN = 3,
  SHUTDOWN = 4,
  CLOSING = 5,
  FORCE_CLOSING = 6,
  CLOSED = 7,
  REDEEMED = 8,
};

// In memory only.
enum class PeerState : int { DISCONNECTED = 0, REESTABLISHING = 1, GOOD = 2, BAD = 3 };

std::string channel_state_name(ChannelState state);
// ValueError for an unknown name.
ChannelState channel_state_from_name(std::string_view name);
std::string peer_state_name(PeerState state);
// Whether the table allows old -> new.
bool is_transition_allowed(ChannelState old_state, ChannelState new_state);

// "Transition not allowed: OPEN -> OPENING".
VANTOREL_DEFINE_ERROR(TransitionNotAllowed, VantorelError)
// The peer's point more than one commitment ahead was asked for.
VANTOREL_DEFINE_ERROR(RemoteCtnTooFarInFuture, VantorelError)

struct RevokeAndAck {
  Bytes per_commitment_secret;      // 32 bytes
  Bytes next_per_commitment_point;  // 33 bytes
};

std::int64_t htlcsum(const std::vector<UpdateAddHtlc>& htlcs);

// ---------------------------------------------------------------------------
// The common base

class AbstractChannel : public Logger, public SweepChannelView {
 public:
  ~AbstractChannel() override;
  AbstractChannel(const AbstractChannel&) = delete;
  AbstractChannel& operator=(const AbstractChannel&) = delete;

  const std::shared_ptr<StoredDict>& storage() const noexcept { return storage_; }
  const Bytes& channel_id() const noexcept { return channel_id_; }
  const Outpoint& funding_outpoint() const noexcept { return *funding_outpoint_; }
  const Bytes& node_id() const noexcept { return node_id_; }
  std::optional<ShortChannelID> short_channel_id() const;
  LNChannelWorker* lnworker() const noexcept { return lnworker_; }
  void set_lnworker(LNChannelWorker* worker) noexcept { lnworker_ = worker; }

  void set_short_channel_id(const ShortChannelID& id);
  std::string get_id_for_log() const override;
  virtual std::string short_id_for_GUI() const;

  // TransitionNotAllowed for a pair outside the table; nothing changes then.
  void set_state(ChannelState new_state);
  ChannelState get_state() const;
  bool is_funded() const;
  bool is_open() const;
  bool is_closing() const;
  bool is_closed() const;
  bool is_redeemed() const;

  // (txid, height, timestamp or none), stored as such triples.
  struct HeightTriple {
    std::string txid;
    int height = 0;
    std::optional<std::int64_t> timestamp;
  };
  void save_funding_height(const std::string& txid, int height, std::optional<std::int64_t> timestamp);
  std::optional<HeightTriple> get_funding_height() const;
  void delete_funding_height();
  void save_closing_height(const std::string& txid, int height, std::optional<std::int64_t> timestamp);
  std::optional<HeightTriple> get_closing_height() const;
  void delete_closing_height();

  // The payment hashes of HTLCs left out for want of a preimage go to
  // `awaiting_preimages` (when given).
  virtual std::optional<SweepPlan> create_sweeptxs_for_our_ctx(const Transaction& ctx,
                                                               std::set<Bytes>* awaiting_preimages = nullptr) const;
  virtual std::optional<SweepPlan> create_sweeptxs_for_their_ctx(const Transaction& ctx,
                                                                 std::set<Bytes>* awaiting_preimages = nullptr) const;
  virtual bool is_backup() const { return false; }
  // The plan for a closing transaction, cached per txid (an empty plan when
  // it is neither side's commitment).  A cached plan is built again once a
  // preimage it waited for is known.
  SweepPlan sweep_ctx(const Transaction& ctx);
  // Forgets the cached plan of a closing transaction (a preimage for one
  // of its HTLCs was learnt).
  void invalidate_sweep_plan(const std::string& closing_txid);
  // Called by the chain watcher; the txids are absent when unknown.
  void update_onchain_state(const std::optional<std::string>& funding_txid, const TxMinedInfo& funding_height,
                            const std::optional<std::string>& closing_txid, const TxMinedInfo& closing_height,
                            bool keep_watching);
  // The peer's HTLC transaction that spends a revoked commitment: the
  // "redeem_htlc2" entry, or no value.
  virtual std::optional<SweepInfo> maybe_sweep_revoked_htlc(const Transaction& ctx, const Transaction& htlc_tx) const;
  // Learns a preimage revealed on chain (a no-op for backups).
  virtual void extract_preimage_from_htlc_txin(const TxInput& txin) { (void)txin; }
  std::string sweep_address() const;
  // Seconds since the epoch, for the opening time-out (the system clock
  // unless replaced).
  void set_clock(std::function<std::int64_t()> clock);

  // ---- Abstract operations
  bool is_initiator() const override = 0;
  virtual bool is_funding_tx_mined(const TxMinedInfo& funding_height) const = 0;
  virtual std::string get_funding_address() const = 0;
  virtual std::string get_state_for_GUI() const = 0;
  std::int64_t get_oldest_unrevoked_ctn(HTLCOwner subject) const override = 0;
  std::vector<UpdateAddHtlc> included_htlcs(HTLCOwner subject, Direction direction,
                                            std::optional<std::int64_t> ctn) const override = 0;
  virtual std::int64_t funding_txn_minimum_depth() const = 0;
  virtual std::int64_t balance(HTLCOwner whose, HTLCOwner ctx_owner = LOCAL,
                               std::optional<std::int64_t> ctn = std::nullopt) const = 0;
  virtual std::int64_t balance_minus_outgoing_htlcs(HTLCOwner whose, HTLCOwner ctx_owner = LOCAL,
                                                    std::optional<std::int64_t> ctn = std::nullopt) const = 0;
  virtual bool is_frozen_for_sending() const = 0;
  virtual bool is_frozen_for_receiving() const = 0;
  bool is_static_remotekey_enabled() const override = 0;

  // ---- SweepChannelView
  const Config& config(HTLCOwner side) const override;
  const LocalConfig& local_config() const override;
  const RemoteConfig& remote_config() const override;
  std::optional<Bytes> get_preimage(ByteSpan payment_hash) const override;
  std::int64_t estimate_sweep_fee(std::int64_t size) const override;

 protected:
  AbstractChannel(std::string logger_name, std::shared_ptr<StoredDict> storage, std::string fallback_sweep_address,
                  LNChannelWorker* lnworker);
  void update_unfunded_state();
  void update_funded_state(const std::string& funding_txid, const TxMinedInfo& funding_height);
  void update_closed_state(const std::string& funding_txid, const TxMinedInfo& funding_height,
                           const std::string& closing_txid, const TxMinedInfo& closing_height, bool keep_watching);
  // The state without the lock, and the in-memory state field.
  virtual void on_state_stored(ChannelState) {}

  std::shared_ptr<StoredDict> storage_;
  std::shared_ptr<LocalConfig> local_config_;
  std::shared_ptr<RemoteConfig> remote_config_;
  Bytes channel_id_;
  std::shared_ptr<Outpoint> funding_outpoint_;
  Bytes node_id_;
  std::optional<ShortChannelID> short_channel_id_;
  LNChannelWorker* lnworker_ = nullptr;
  std::string fallback_sweep_address_;
  std::atomic<ChannelState> state_{ChannelState::PREOPENING};
  mutable std::recursive_mutex channel_lock_;  // the sweep cache, the short id and the clock
  std::map<std::string, SweepPlan> sweep_info_;
  // Closing txid -> the payment hashes its cached plan waits for.
  std::map<std::string, std::set<Bytes>> sweep_awaiting_preimages_;

 private:
  // Logs, sets and stores an allowed change, then tells the worker.
  void apply_state(ChannelState old_state, ChannelState new_state);
  // Under the storage's lock.
  void store_state(ChannelState old_state, ChannelState new_state);
  void announce_state(ChannelState new_state);
  void maybe_set_short_channel_id(const TxMinedInfo& funding_height);
  std::int64_t now() const;

  std::function<std::int64_t()> clock_;
};

// ---------------------------------------------------------------------------
// A channel restored from a static backup

class ChannelBackup : public AbstractChannel {
 public:
  ChannelBackup(std::shared_ptr<ChannelBackupStorage> cb, std::string fallback_sweep_address = {},
                LNChannelWorker* lnworker = nullptr);

  const ChannelBackupStorage& cb() const noexcept { return *cb_; }
  std::string short_id_for_GUI() const override;
  bool is_backup() const override { return true; }
  std::optional<SweepPlan> create_sweeptxs_for_their_ctx(const Transaction& ctx,
                                                         std::set<Bytes>* awaiting_preimages = nullptr) const override;

  bool is_initiator() const override;
  bool is_funding_tx_mined(const TxMinedInfo& funding_height) const override;
  std::string get_funding_address() const override;
  std::string get_state_for_GUI() const override;
  std::int64_t get_oldest_unrevoked_ctn(HTLCOwner subject) const override;
  std::vector<UpdateAddHtlc> included_htlcs(HTLCOwner subject, Direction direction,
                                            std::optional<std::int64_t> ctn) const override;
  std::int64_t funding_txn_minimum_depth() const override;
  std::int64_t balance(HTLCOwner whose, HTLCOwner ctx_owner = LOCAL,
                       std::optional<std::int64_t> ctn = std::nullopt) const override;
  std::int64_t balance_minus_outgoing_htlcs(HTLCOwner whose, HTLCOwner ctx_owner = LOCAL,
                                            std::optional<std::int64_t> ctn = std::nullopt) const override;
  bool is_frozen_for_sending() const override;
  bool is_frozen_for_receiving() const override;
  bool is_static_remotekey_enabled() const override;

  // SweepChannelView
  std::int64_t get_feerate(HTLCOwner subject, std::int64_t ctn) const override;
  RevocationStore get_revocation_store() const override;
  std::optional<Bytes> get_data_loss_protect_remote_pcp(std::int64_t ctn) const override;
  Bytes get_remote_htlc_sig_for_htlc(std::size_t htlc_relative_idx) const override;

 private:
  std::shared_ptr<ChannelBackupStorage> cb_;
};

}  // namespace vantorel::ln
