// Sweep transactions: when one of a channel's commitment transactions is
// seen on chain, recognise whose it is (ours, the peer's current or next
// one, a revoked one of the peer's, or one known only through data-loss
// protection) and build, for every output we can spend, a plan entry: the
// spent outpoint, a name, the relative (CSV) and absolute (CLTV) locks that
// must pass first, and a builder of the signed transaction.  Also the
// pre-signed punishment transactions a watchtower keeps for a revoked
// commitment.
//
// Sizes used for the sweep fee: 121 bytes (to_local), 110 (to_remote), 200
// (an HTLC output or an HTLC transaction's output); the fee is the
// configuration's estimate with fallback to static rates, taken when the
// plan is made.  A sweep whose output would not be above the dust
// threshold is not built, and a plan has no entry for it.  A plan's
// builders hold copies of all they use: gen_tx may run later, and again,
// after the channel and the transaction given are gone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/psbt.h"
#include "lightning/lnutil.h"
#include "lightning/lnutil_tx.h"

namespace vantorel::ln {

// One output to sweep.
struct SweepInfo {
  std::string name;
  std::int64_t csv_delay = 0;    // blocks after the spent output confirms
  std::int64_t cltv_expiry = 0;  // absolute height; 0 for none
  // Builds the signed transaction; no value when the output is not worth
  // sweeping.
  std::function<std::optional<PartialTransaction>()> gen_tx;
};

// Spent outpoint "<txid>:<index>" -> what sweeps it.
using SweepPlan = std::map<std::string, SweepInfo>;

// What the sweep builders need of a channel beyond the commitment helpers.
class SweepChannelView : public LnChannelView {
 public:
  virtual const LocalConfig& local_config() const = 0;
  virtual const RemoteConfig& remote_config() const = 0;
  virtual bool is_static_remotekey_enabled() const = 0;
  virtual std::int64_t get_oldest_unrevoked_ctn(HTLCOwner subject) const = 0;
  // A copy of the peer's revealed secrets.
  virtual RevocationStore get_revocation_store() const = 0;
  virtual std::optional<Bytes> get_data_loss_protect_remote_pcp(std::int64_t ctn) const = 0;
  // The peer's signature (DER plus sighash byte) for the HTLC transaction
  // of our latest commitment at that position among its HTLC outputs.
  virtual Bytes get_remote_htlc_sig_for_htlc(std::size_t htlc_relative_idx) const = 0;
  // A preimage the node worker knows for a payment hash.
  virtual std::optional<Bytes> get_preimage(ByteSpan payment_hash) const = 0;
  // The fee (sat) of a sweep of `size` virtual bytes: the configuration's
  // estimate with fallback to static rates.
  virtual std::int64_t estimate_sweep_fee(std::int64_t size) const = 0;
  virtual std::string get_id_for_log() const = 0;
};

// (ctn, their per-commitment point, is_revocation, per-commitment secret).
struct AnalyzedCtx {
  std::uint64_t ctn = 0;
  Bytes their_pcp;
  bool is_revocation = false;
  std::optional<Bytes> per_commitment_secret;
};

std::optional<AnalyzedCtx> analyze_ctx(const SweepChannelView& chan, const Transaction& ctx);

// No value when `ctx` is not ours.  An HTLC we received whose preimage we
// do not know gets no entry: its payment hash is added to
// `awaiting_preimages` (when given), so that the caller can build the plan
// again once the preimage is learnt.
std::optional<SweepPlan> create_sweeptxs_for_our_ctx(const SweepChannelView& chan, const Transaction& ctx,
                                                     const std::string& sweep_address,
                                                     std::set<Bytes>* awaiting_preimages = nullptr);
// No value when it is not theirs or cannot be analysed.  An HTLC the peer
// offered on a commitment that is not revoked needs its preimage: without
// one it gets no entry and its hash goes to `awaiting_preimages`.
std::optional<SweepPlan> create_sweeptxs_for_their_ctx(const SweepChannelView& chan, const Transaction& ctx,
                                                       const std::string& sweep_address,
                                                       std::set<Bytes>* awaiting_preimages = nullptr);

// The pre-signed punishments of a revoked peer commitment whose secret we
// hold (outputs not worth sweeping are left out).
std::vector<PartialTransaction> create_sweeptxs_for_watchtower(const SweepChannelView& chan, const Transaction& ctx,
                                                               ByteSpan per_commitment_secret,
                                                               const std::string& sweep_address);

// A builder of the revocation sweep of the peer's to_local output, or no
// value when the output is absent.
std::optional<std::function<std::optional<PartialTransaction>()>> create_sweeptx_for_their_revoked_ctx(
    const SweepChannelView& chan, const Transaction& ctx, ByteSpan per_commitment_secret,
    const std::string& sweep_address);

// The "redeem_htlc2" entry for the peer's HTLC transaction that spends a
// revoked commitment, or no value.
std::optional<SweepInfo> create_sweeptx_for_their_revoked_htlc(const SweepChannelView& chan, const Transaction& ctx,
                                                               const Transaction& htlc_tx,
                                                               const std::string& sweep_address);

// ---- Builders (version 2, one input, one output to the sweep address,
// signed at once).  No value when the output would be dust.

// to_local of a commitment, or output 0 of an HTLC transaction (same
// shape): by revocation, or after the delay with the delayed key.
std::optional<PartialTransaction> create_sweeptx_ctx_to_local(const std::string& sweep_address,
                                                              const Transaction& ctx, std::uint32_t output_idx,
                                                              ByteSpan witness_script, ByteSpan privkey,
                                                              bool is_revocation, std::int64_t to_self_delay,
                                                              std::int64_t fee_sat);
std::optional<PartialTransaction> create_sweeptx_that_spends_htlctx_that_spends_htlc_in_ctx(
    const std::string& sweep_address, const Transaction& htlc_tx, ByteSpan htlctx_witness_script, ByteSpan privkey,
    bool is_revocation, std::int64_t to_self_delay, std::int64_t fee_sat);
// The peer's HTLC output spent directly: with the preimage (empty when
// none) or by revocation (the revocation public key in the witness).
std::optional<PartialTransaction> create_sweeptx_their_ctx_htlc(const Transaction& ctx, ByteSpan witness_script,
                                                                const std::string& sweep_address,
                                                                ByteSpan preimage, std::uint32_t output_idx,
                                                                ByteSpan privkey, bool is_revocation,
                                                                std::uint32_t cltv_expiry, std::int64_t fee_sat);
// Our to_remote in the peer's commitment (P2WPKH, replaceable).
// VantorelError "channel close sweep tx is not complete" when signing
// leaves it incomplete.
std::optional<PartialTransaction> create_sweeptx_their_ctx_to_remote(const std::string& sweep_address,
                                                                     const Transaction& ctx,
                                                                     std::uint32_t output_idx, ByteSpan our_payment_privkey,
                                                                     std::int64_t fee_sat);
// (witness script of the HTLC transaction's output, our signed HTLC
// transaction) for an HTLC output of our own commitment, with the peer's
// stored signature; std::logic_error for a received HTLC without preimage.
std::pair<Bytes, PartialTransaction> create_htlctx_that_spends_from_our_ctx(
    const SweepChannelView& chan, ByteSpan our_pcp, const Transaction& ctx, const UpdateAddHtlc& htlc,
    ByteSpan local_htlc_privkey, std::optional<Bytes> preimage, Direction htlc_direction, std::int64_t ctn,
    std::size_t htlc_relative_idx, std::uint32_t ctx_output_idx);

}  // namespace vantorel::ln
