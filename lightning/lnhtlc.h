// The HTLC log of one channel: every update the two parties made to their
// commitment transactions (HTLCs added, settled and failed, fee-rate
// updates), each with the commitment number from which it takes effect in
// the local and in the remote commitment.  From it the channel computes,
// for either commitment at any number, its HTLCs, both balances and the
// fee rate; the peer keeps in it the raw update messages to replay after a
// reconnection, the received HTLCs that wait for a decision and the failure
// reasons of forwarded HTLCs.
//
// The log lives in the channel record under "log" (a StoredDict), in this
// stored form:
//   "1", "-1"    the sub-logs of the updates proposed by us / by the peer:
//                "adds" {id: [amount_msat, hash hex, cltv, id, timestamp]},
//                "locked_in", "settles", "fails" {id: {"1": ctn|null,
//                "-1": ctn|null}}, "fee_updates" {"0": {rate, ctn_local,
//                ctn_remote}, ...}, "revack_pending", "next_htlc_id", "ctn"
//   "unacked_local_updates2"  {ctn: [raw message hex, ...]}
//   "unfulfilled_htlcs"       {id: [local ctn, remote ctn, onion hex,
//                             false | [scid hex, htlc id]]}
//   "fail_htlc_reasons"       {id: [error hex|null, message hex|null,
//                             ...]}
// Integer keys are decimal texts in insertion order; null (not yet known)
// and absent are different things.
//
// Per proposer the log keeps, in memory only, the active set (ids of HTLCs
// that may still be in some unrevoked commitment) and the balance delta of
// the settled HTLCs that left it, so that queries at current commitment
// numbers cost in proportion to the pending HTLCs, not to the channel's
// history.  Both are rebuilt when the log is opened.
//
// The typed mirror: the log keeps every record it reads in memory, typed,
// and writes every change through to the map, so queries never parse the
// stored form.  The map stays the persisted truth; the mirror is rebuilt
// when the log is opened, so nothing else may change the sub-logs behind
// the log's back.
//
// Locking: each log has its own re-entrant lock, held by every mutation and
// every multi-step query.  Operations that touch the map take the map's own
// (wallet database) lock first and the log's lock inside it, the order in
// which the channel nests them; queries of the mirror take only the log's
// lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lightning/lnutil.h"
#include "wallet/json_db.h"

namespace vantorel::ln {

// An "adds" value: one HTLC, stored as its five-element tuple.  Immutable.
class StoredUpdateAddHtlc : public StoredValueBase {
 public:
  explicit StoredUpdateAddHtlc(UpdateAddHtlc htlc) : htlc_(std::move(htlc)) {}
  // ValueError for anything but the stored tuple.
  static std::shared_ptr<StoredUpdateAddHtlc> from_json(const json& tuple);

  const UpdateAddHtlc& htlc() const noexcept { return htlc_; }
  json to_json() const override;
  bool equals(const StoredValueBase& other) const override;

 private:
  UpdateAddHtlc htlc_;
};

// A received HTLC that waits for the forwarding switch (an entry of
// "unfulfilled_htlcs").
struct UnfulfilledHtlc {
  std::int64_t local_ctn = 0;
  std::int64_t remote_ctn = 0;
  std::string onion_packet_hex;
  // (outgoing short channel id, outgoing HTLC id) once forwarded.
  std::optional<std::pair<ShortChannelID, std::int64_t>> forwarding_info;
};

class HTLCManager {
 public:
  // `log` is the channel record's "log" map; an empty map is initialised.
  // Given an initial fee rate, every side without fee updates gets entry
  // "0" = {rate, 0, 0}.  ValueError for a malformed log.
  explicit HTLCManager(std::shared_ptr<StoredDict> log, std::optional<std::int64_t> initial_feerate = std::nullopt);
  HTLCManager(const HTLCManager&) = delete;
  HTLCManager& operator=(const HTLCManager&) = delete;

  const std::shared_ptr<StoredDict>& log() const noexcept { return log_; }
  std::recursive_mutex& lock() const noexcept { return lock_; }

  // ---- Commitment numbers
  std::int64_t ctn_latest(HTLCOwner sub) const;
  std::int64_t ctn_oldest_unrevoked(HTLCOwner sub) const;
  bool is_revack_pending(HTLCOwner sub) const;
  std::int64_t get_next_htlc_id(HTLCOwner sub) const;
  // Both "ctn" 0, no revocation pending.
  void channel_open_finished();

  // ---- Updates
  // LightningError "unexpected local htlc_id. next should be {next} but got
  // {id}" (the remote form for recv_htlc); nothing changes then.
  UpdateAddHtlc send_htlc(const UpdateAddHtlc& htlc);
  void recv_htlc(const UpdateAddHtlc& htlc);
  // LightningError "(local) cannot remove htlc that is not there..." (for
  // send_*) or "(remote) ..." (for recv_*); nothing changes then.
  void send_settle(std::int64_t htlc_id);
  void recv_settle(std::int64_t htlc_id);
  void send_fail(std::int64_t htlc_id);
  void recv_fail(std::int64_t htlc_id);
  void send_update_fee(std::int64_t feerate);
  void recv_update_fee(std::int64_t feerate);

  // ---- Signatures and revocations (std::logic_error when the other side
  // still owes a revocation)
  void send_ctx();
  void recv_ctx();
  void send_rev();
  void recv_rev();
  // The remote's latest commitment number when we last revoked ours (none
  // before the first revocation of this record).  A commitment_signed of a
  // later number went out after that revoke_and_ack: after a reconnection
  // both are sent again in that order.
  std::optional<std::int64_t> remote_ctn_at_last_revocation() const;

  // Before channel_reestablish: drops what the peer proposed and we never
  // got signed (and the switch's entries of the dropped adds).
  void discard_unsigned_remote_updates();

  // ---- Messages to replay after a reconnection
  void store_local_update_raw_msg(ByteSpan raw_msg, bool is_commitment_signed);
  // ctn -> raw messages in the order stored.
  std::map<std::int64_t, std::vector<Bytes>> get_unacked_local_updates() const;

  // ---- Queries.  `ctn` defaults to the oldest unrevoked number of the
  // commitment's owner.
  // KeyError for an id never proposed.
  UpdateAddHtlc get_htlc_by_id(HTLCOwner htlc_proposer, std::int64_t htlc_id) const;
  bool is_htlc_active_at_ctn(HTLCOwner ctx_owner, std::int64_t ctn, HTLCOwner htlc_proposer,
                             std::int64_t htlc_id) const;
  // Direction as seen from `subject` (SENT: proposed by `subject`).
  std::map<std::int64_t, UpdateAddHtlc> htlcs_by_direction(HTLCOwner subject, Direction direction,
                                                           std::optional<std::int64_t> ctn = std::nullopt) const;
  // Sent ones first, then received ones.
  std::vector<std::pair<Direction, UpdateAddHtlc>> htlcs(HTLCOwner subject,
                                                         std::optional<std::int64_t> ctn = std::nullopt) const;
  std::vector<std::pair<Direction, UpdateAddHtlc>> get_htlcs_in_oldest_unrevoked_ctx(HTLCOwner subject) const;
  std::vector<std::pair<Direction, UpdateAddHtlc>> get_htlcs_in_latest_ctx(HTLCOwner subject) const;
  std::vector<std::pair<Direction, UpdateAddHtlc>> get_htlcs_in_next_ctx(HTLCOwner subject) const;
  bool was_htlc_preimage_released(std::int64_t htlc_id, HTLCOwner htlc_proposer) const;
  bool was_htlc_failed(std::int64_t htlc_id, HTLCOwner htlc_proposer) const;
  std::vector<UpdateAddHtlc> all_settled_htlcs_ever_by_direction(HTLCOwner subject, Direction direction,
                                                                 std::optional<std::int64_t> ctn = std::nullopt) const;
  std::vector<std::pair<Direction, UpdateAddHtlc>> all_settled_htlcs_ever(
      HTLCOwner subject, std::optional<std::int64_t> ctn = std::nullopt) const;
  // (SENT, each local add) then (RECEIVED, each remote add).
  std::vector<std::pair<Direction, UpdateAddHtlc>> all_htlcs_ever() const;
  // Settled HTLCs only; pending ones are not subtracted.
  std::int64_t get_balance_msat(HTLCOwner whose, HTLCOwner ctx_owner = LOCAL,
                                std::optional<std::int64_t> ctn = std::nullopt,
                                std::int64_t initial_balance_msat = 0) const;
  std::vector<UpdateAddHtlc> received_in_ctn(std::int64_t local_ctn) const;
  std::vector<UpdateAddHtlc> sent_in_ctn(std::int64_t remote_ctn) const;
  std::vector<UpdateAddHtlc> failed_in_ctn(std::int64_t remote_ctn) const;

  // ---- Fee rates (sat per 1000 weight units)
  std::int64_t get_feerate(HTLCOwner subject, std::int64_t ctn) const;
  std::int64_t get_feerate_in_oldest_unrevoked_ctx(HTLCOwner subject) const;
  std::int64_t get_feerate_in_latest_ctx(HTLCOwner subject) const;
  std::int64_t get_feerate_in_next_ctx(HTLCOwner subject) const;

  // ---- Received HTLCs waiting for the switch ("unfulfilled_htlcs")
  void add_unfulfilled_htlc(std::int64_t htlc_id, const UnfulfilledHtlc& entry);
  std::map<std::int64_t, UnfulfilledHtlc> get_unfulfilled_htlcs() const;
  void set_unfulfilled_htlc_forwarding_info(std::int64_t htlc_id, const ShortChannelID& scid,
                                            std::int64_t outgoing_htlc_id);
  void remove_unfulfilled_htlc(std::int64_t htlc_id);

  // ---- Failure reasons ("fail_htlc_reasons").  The stored list holds the
  // error bytes and the failure message bytes, each hex or null.
  void set_fail_htlc_reason(std::int64_t htlc_id, const json& reason);
  // The stored list, or no value when there is none; removed on reading.
  std::optional<json> pop_fail_htlc_reason(std::int64_t htlc_id);
  std::optional<json> get_fail_htlc_reason(std::int64_t htlc_id) const;

 private:
  struct Impl;
  // The shared steps of the two directions; each takes both locks.
  void add(HTLCOwner proposer, const UpdateAddHtlc& htlc);
  void remove(HTLCOwner proposer, std::int64_t htlc_id, bool settle);
  void update_fee(HTLCOwner proposer, std::int64_t feerate);
  void sign(HTLCOwner ctx_owner);
  void revoke(HTLCOwner revoker);
  std::vector<UpdateAddHtlc> removed_in_ctn(std::int64_t ctn, HTLCOwner ctx_owner, HTLCOwner proposer,
                                            bool settle) const;

  std::shared_ptr<StoredDict> log_;
  mutable std::recursive_mutex lock_;
  std::unique_ptr<Impl> impl_;

 public:
  ~HTLCManager();
};

// Registers the converter that keeps the "adds" maps of HTLC logs as typed
// HTLC records (StoredUpdateAddHtlc; idempotent; register_lnutil_stored_
// converters calls it, before wallets load).
void register_htlc_log_converters();

}  // namespace vantorel::ln
