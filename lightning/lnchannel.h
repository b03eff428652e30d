// A live channel over its record in the wallet file: HTLCs, balances and
// fees, both sides' commitments, signatures and revocations, the closing
// transactions and our gossip update.  Every change goes into the record at
// once; changes that belong together are made holding the wallet database
// lock.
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
#include <string>
#include <utility>
#include <vector>

#include "lightning/lnchannel_base.h"
#include "lightning/lnhtlc.h"

namespace vantorel::ln {

class OnionRoutingFailureMessage;

// Confirmations of a closing commitment after which an HTLC we offered and
// that has no output in it counts as failed (its incoming HTLC is failed
// back).
inline constexpr int CLOSING_DEPTH_TO_FAIL_MISSING_HTLCS = 6;

// ---------------------------------------------------------------------------
// A live channel over its record

class Channel : public AbstractChannel {
 public:
  // `record` is the channel's map in the wallet file (or an unbound map);
  // an empty "log" is initialised with `initial_feerate`.
  Channel(std::shared_ptr<StoredDict> record, std::string sweep_address, std::optional<std::string> name = std::nullopt,
          LNChannelWorker* lnworker = nullptr, std::optional<std::int64_t> initial_feerate = std::nullopt);
  ~Channel() override;

  HTLCManager& hm() noexcept { return *hm_; }
  const HTLCManager& hm() const noexcept { return *hm_; }
  const ChannelConstraints& constraints() const noexcept { return *constraints_; }
  // The record's database lock (the lock of the record itself while it is
  // not bound to a database; looked up on every call, since binding the
  // record moves it under the database's lock).
  std::recursive_mutex& db_lock() const noexcept { return storage_->lock(); }
  PeerState peer_state() const noexcept { return peer_state_.load(); }
  void set_peer_state(PeerState s) noexcept { peer_state_.store(s); }

  // The given name, else "lnchannel_" and the last 4 bytes of the channel
  // id in hex.
  std::string diagnostic_name() const override;

  // ---- Identity and small accessors
  bool is_initiator() const override;
  bool is_active() const;
  std::int64_t funding_txn_minimum_depth() const override;
  void set_onion_key(std::int64_t htlc_id, ByteSpan key);
  // KeyError when none is stored.
  Bytes get_onion_key(std::int64_t htlc_id) const;
  void set_data_loss_protect_remote_pcp(std::int64_t ctn, ByteSpan point);
  std::optional<Bytes> get_data_loss_protect_remote_pcp(std::int64_t ctn) const override;
  Bytes get_local_pubkey() const;
  void set_remote_update(ByteSpan raw);
  std::optional<Bytes> get_remote_update() const;
  void add_or_update_peer_addr(const LNPeerAddr& addr);
  std::vector<LNPeerAddr> get_peer_addresses() const;
  bool is_static_remotekey_enabled() const override;
  std::vector<std::string> get_wallet_addresses_channel_might_want_reserved() const;
  std::string get_funding_address() const override;
  bool should_try_to_reestablish_peer() const;
  void open_with_first_pcp(ByteSpan remote_pcp, ByteSpan remote_sig);
  std::string get_state_for_GUI() const override;

  // ---- Update permissions and freeze flags
  // OPEN or SHUTDOWN, the peer GOOD and the flag set.
  bool can_send_ctx_updates() const;
  // Whether commitments may still be signed, accepted or revoked: not from
  // CLOSING on (a closing transaction, maybe our commitment, may be on
  // chain).  sign_next_commitment, receive_new_commitment and
  // revoke_current_commitment refuse otherwise.
  bool can_change_commitments() const;
  bool can_send_update_add_htlc() const;
  void set_can_send_ctx_updates(bool b);
  bool is_frozen_for_sending() const override;
  bool is_frozen_for_receiving() const override;
  void set_frozen_for_sending(bool b);
  void set_frozen_for_receiving(bool b);

  // ---- HTLCs
  UpdateAddHtlc add_htlc(const UpdateAddHtlc& htlc);
  UpdateAddHtlc receive_htlc(const UpdateAddHtlc& htlc, std::optional<Bytes> onion_packet = std::nullopt);
  void settle_htlc(ByteSpan preimage, std::int64_t htlc_id);
  void receive_htlc_settle(ByteSpan preimage, std::int64_t htlc_id);
  void fail_htlc(std::int64_t htlc_id);
  void receive_fail_htlc(std::int64_t htlc_id, const std::optional<Bytes>& error_bytes,
                         std::shared_ptr<const OnionRoutingFailureMessage> reason = nullptr);
  void save_fail_htlc_reason(std::int64_t htlc_id, const std::optional<Bytes>& error_bytes,
                             const OnionRoutingFailureMessage* failure_message);
  // What the outgoing side stored for a forwarded HTLC.
  struct FailReason {
    std::optional<Bytes> error_bytes;
    std::shared_ptr<const OnionRoutingFailureMessage> failure_message;
  };
  // No value: no outcome yet; a reason with both parts absent: failed
  // without a reason.  The stored entry is removed.
  std::optional<FailReason> pop_fail_htlc_reason(std::int64_t htlc_id);
  // (failure message, index of the reporting hop).
  std::pair<OnionRoutingFailureMessage, std::size_t> decode_onion_error(ByteSpan reason,
                                                                        const std::vector<Bytes>& route_node_ids,
                                                                        std::int64_t htlc_id) const;
  void extract_preimage_from_htlc_txin(const TxInput& txin) override;

  // What the chain says of an HTLC we offered, for failing its incoming
  // HTLC back.  Undecided while commitments may still change, while the
  // HTLC may be on chain, or while the closing transaction is less than
  // `min_conf` deep at `local_height`.
  enum class OfferedHtlcOnChain {
    Undecided,
    NeverCommitted,        // in no commitment either side holds a signature for
    NotInClosingCommitment,  // the mined closing transaction has no output for it
  };
  OfferedHtlcOnChain offered_htlc_on_chain(std::int64_t htlc_id, std::int64_t local_height, int min_conf) const;

  // ---- Limits (PaymentFailure with the user's text)
  void _assert_can_add_htlc(HTLCOwner htlc_proposer, std::int64_t amount_msat,
                            bool ignore_min_htlc_value = false) const;
  bool can_pay(std::int64_t amount_msat, bool check_frozen = false) const;
  bool can_receive(std::int64_t amount_msat, bool check_frozen = false, bool ignore_min_htlc_value = false) const;

  // ---- Balances and fees
  std::int64_t balance(HTLCOwner whose, HTLCOwner ctx_owner = LOCAL,
                       std::optional<std::int64_t> ctn = std::nullopt) const override;
  std::int64_t balance_minus_outgoing_htlcs(HTLCOwner whose, HTLCOwner ctx_owner = LOCAL,
                                            std::optional<std::int64_t> ctn = std::nullopt) const override;
  std::int64_t balance_tied_up_in_htlcs_by_direction(HTLCOwner ctx_owner, std::optional<std::int64_t> ctn,
                                                     Direction direction) const;
  std::int64_t available_to_spend(HTLCOwner subject) const;
  std::vector<UpdateAddHtlc> included_htlcs(HTLCOwner subject, Direction direction,
                                            std::optional<std::int64_t> ctn = std::nullopt) const override;
  std::vector<UpdateAddHtlc> included_htlcs(HTLCOwner subject, Direction direction, std::optional<std::int64_t> ctn,
                                            std::int64_t feerate) const;
  std::int64_t get_feerate(HTLCOwner subject, std::int64_t ctn) const override;
  std::int64_t get_oldest_unrevoked_feerate(HTLCOwner subject) const;
  std::int64_t get_latest_feerate(HTLCOwner subject) const;
  std::int64_t get_next_feerate(HTLCOwner subject) const;
  std::int64_t get_next_fee(HTLCOwner subject) const;
  std::int64_t get_latest_fee(HTLCOwner subject) const;
  void update_fee(std::int64_t feerate, bool from_us);
  std::int64_t total_msat(Direction direction) const;

  // ---- Payment listings
  struct PaymentEntry {
    std::string payment_hash_hex;
    Bytes channel_id;
    UpdateAddHtlc htlc;
    Direction direction;
    std::string status;  // "failed", "settled" or "inflight"
  };
  std::vector<PaymentEntry> get_payments() const;
  struct SettledEntry {
    Bytes channel_id;
    UpdateAddHtlc htlc;
    Direction direction;
  };
  std::map<std::string, std::vector<SettledEntry>> get_settled_payments() const;

  // ---- Commitment numbers
  std::int64_t get_oldest_unrevoked_ctn(HTLCOwner subject) const override;
  std::int64_t get_latest_ctn(HTLCOwner subject) const;
  std::int64_t get_next_ctn(HTLCOwner subject) const;

  // ---- Commitments
  std::pair<std::optional<Bytes>, Bytes> get_secret_and_point(HTLCOwner subject, std::int64_t ctn) const;
  std::pair<std::optional<Bytes>, PartialTransaction> get_secret_and_commitment(HTLCOwner subject,
                                                                                std::int64_t ctn) const;
  PartialTransaction get_commitment(HTLCOwner subject, std::int64_t ctn) const;
  PartialTransaction get_next_commitment(HTLCOwner subject) const;
  PartialTransaction get_latest_commitment(HTLCOwner subject) const;
  PartialTransaction get_oldest_unrevoked_commitment(HTLCOwner subject) const;
  PartialTransaction make_commitment(HTLCOwner subject, ByteSpan this_point, std::int64_t ctn) const;
  // (64-byte signature, 64-byte HTLC signatures by output index).
  std::pair<Bytes, std::vector<Bytes>> sign_next_commitment();
  void receive_new_commitment(ByteSpan sig, const std::vector<Bytes>& htlc_sigs);
  Bytes get_remote_htlc_sig_for_htlc(std::size_t htlc_relative_idx) const override;
  RevokeAndAck revoke_current_commitment();
  void receive_revocation(const RevokeAndAck& revocation);
  bool has_pending_changes(HTLCOwner subject) const;
  std::vector<PartialTransaction> create_sweeptxs(std::int64_t ctn) const;
  std::optional<SweepInfo> maybe_sweep_revoked_htlc(const Transaction& ctx, const Transaction& htlc_tx) const override;
  RevocationStore get_revocation_store() const override;

  // ---- Closing
  std::pair<Bytes, PartialTransaction> make_closing_tx(ByteSpan local_script, ByteSpan remote_script,
                                                       std::int64_t fee_sat, bool drop_remote = false) const;
  bool signature_fits(const PartialTransaction& tx) const;
  PartialTransaction force_close_tx() const;
  bool should_be_closed_due_to_expiring_htlcs(std::int64_t local_height) const;
  bool is_funding_tx_mined(const TxMinedInfo& funding_height) const override;

  // ---- Gossip: our channel_update, made anew when a day old or when its
  // policy changed.
  Bytes get_outgoing_gossip_channel_update();

  // The channel's clock (seconds since the epoch): our channel_update
  // timestamps, peer address times and the opening time-out; the system
  // clock by default.
  void set_clock(std::function<std::int64_t()> clock);

  // ---- Test hooks
  // Makes the next commitment numbers start at `ctn` on both sides (a
  // channel set up from a published test vector).
  void set_ctn_for_test(std::int64_t ctn);
  // Our per-commitment secret of commitment `ctn` is `secret` instead of
  // the one derived from our seed (published vectors give the secret).
  void set_local_per_commitment_secret_for_test(std::int64_t ctn, ByteSpan secret);

 private:
  struct Impl;
  struct Built;
  // Our commitment, or the peer's, with its HTLC outputs mapped.
  std::shared_ptr<const Built> build_commitment(HTLCOwner subject, ByteSpan this_point, std::int64_t ctn) const;
  void remember_built(HTLCOwner subject, std::int64_t ctn, ByteSpan point, std::shared_ptr<const Built> built) const;
  Bytes htlc_sighash(const Built& built, std::size_t index) const;
  void check_can_send_ctx_updates() const;
  // LightningError "refusing to <what>: chan state <state>".
  void check_can_change_commitments(const char* what) const;
  std::int64_t available_to_spend_locked(HTLCOwner subject) const;
  // Whether `ctx` is a commitment of ours or the peer's with an output for
  // our HTLC `htlc_id` (true when it cannot be told).
  bool closing_tx_has_offered_htlc(const Transaction& ctx, std::int64_t htlc_id) const;
  json fail_reason_json(const std::optional<Bytes>& error_bytes, const OnionRoutingFailureMessage* message) const;

  std::unique_ptr<Impl> impl_;
  std::unique_ptr<HTLCManager> hm_;
  std::shared_ptr<ChannelConstraints> constraints_;
  std::atomic<PeerState> peer_state_{PeerState::DISCONNECTED};
};

}  // namespace vantorel::ln
