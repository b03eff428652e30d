/*
 * Works out how to claim the outputs of a channel's commitment transaction on chain, whether it is
 * ours, the peer's or one the peer has revoked. The two planners derive the per-commitment keys,
 * find the outputs by rebuilding their scripts, and fill a SweepPlan that maps an outpoint to its
 * timelocks and a closure giving the signed transaction on demand. The closures capture the keys,
 * the fee and shared copies of transactions, so they don't need the caller's objects later. The
 * watchtower function instead builds its transactions at once. A missing plan means the
 * transaction was not recognised, while an empty plan means there is nothing to sweep now.
 */
#include "lightning/lnsweep.h"

#include <stdexcept>
#include <utility>

#include "core/bitcoin.h"
#include "core/ecc.h"
#include "core/logging.h"
#include "core/tx_sign.h"
#include "core/util.h"

namespace vantorel::ln {

namespace {

// Estimated virtual sizes of the sweeps, for their fee.
constexpr std::int64_t TO_LOCAL_SWEEP_SIZE = 121;
constexpr std::int64_t TO_REMOTE_SWEEP_SIZE = 110;
// Used both for spending an HTLC output of the peer's commitment directly and for spending the
// output of an HTLC transaction.
constexpr std::int64_t HTLC_SWEEP_SIZE = 200;

const NamedLogger& sweep_logger() { return get_logger("lnsweep"); }

// A keypair may hold just the public half, so this throws instead of letting a sweep be planned
// that could not be signed.
Bytes our_secret(const ChannelKeypair& keypair, const char* what) {
  std::optional<Bytes> secret = keypair_privkey(keypair);
  if (!secret) throw std::logic_error(std::string("our ") + what + " has no private key");
  return std::move(*secret);
}

// Tweaks a basepoint secret by the per-commitment point, giving the private key that matches
// derive_pubkey on the same basepoint and point. The result has a fixed 32 bytes, so leading zeros
// of the number are kept.
Bytes derived_secret(ByteSpan basepoint_secret, ByteSpan per_commitment_point) {
  return number_to_bytes32(derive_privkey(string_to_number(basepoint_secret), per_commitment_point));
}

// Builds the plan key, such as "<txid>:1" for output 1.
std::string outpoint_text(const std::string& txid, std::size_t output_idx) {
  return txid + ":" + std::to_string(output_idx);
}

// The lowest output index paying `scriptpubkey`.
std::optional<std::size_t> find_output(const Transaction& tx, ByteSpan scriptpubkey) {
  const std::set<std::size_t> idxs = tx.get_output_idxs_from_scriptpubkey(scriptpubkey);
  if (idxs.empty()) return std::nullopt;
  return *idxs.begin();
}

// What is left for the sweep output after the fee, or no value when that
// would not be above the dust threshold.
std::optional<std::int64_t> sweep_value(std::int64_t input_sat, std::int64_t fee_sat) {
  // With an input of 10000 sat and a fee of 200 this leaves 9800. A fee above the input gives a
  // negative value, which the threshold test also rejects. The comparison includes equality: if
  // the threshold were 546, an input of 746 with that fee would be refused and 747 accepted.
  const std::int64_t value = input_sat - fee_sat;
  if (value <= dust_threshold()) return std::nullopt;
  return value;
}

// The index is checked by at(), so one beyond the outputs throws std::out_of_range.
std::int64_t output_sat(const Transaction& tx, std::size_t output_idx) {
  return tx.outputs().at(output_idx).value.sats();
}

using TxBuilder = std::function<std::optional<PartialTransaction>()>;

// The sweep of a p2wsh output: one input, one output to the sweep address,
// version 2, signed with `privkey`; the witness is the signature, `middle`
// and the script.
std::optional<PartialTransaction> sweep_p2wsh_output(const std::string& sweep_address, const Transaction& prev_tx,
                                                     std::uint32_t output_idx, ByteSpan witness_script,
                                                     ByteSpan privkey, const Bytes& middle,
                                                     std::uint32_t nsequence, std::uint32_t locktime,
                                                     std::int64_t fee_sat) {
  const std::optional<std::string> prev_txid = prev_tx.txid();
  if (!prev_txid) throw std::logic_error("the swept transaction has no txid");
  const std::int64_t input_sat = output_sat(prev_tx, output_idx);
  const std::optional<std::int64_t> value = sweep_value(input_sat, fee_sat);
  // No value here means that the output is not worth its fee; it is not an error. A missing txid,
  // in contrast, throws above.
  if (!value) return std::nullopt;
  auto txin = std::make_shared<PartialTxInput>(TxOutpoint(bfh(*prev_txid), output_idx), Bytes{}, nsequence);
  txin->script_type = "p2wsh";
  txin->witness_script = to_bytes(witness_script);
  // The signature of a segwit input commits to the amount and script being spent, so both must
  // match the real output or the network rejects the signature.
  txin->set_witness_utxo(TxOutput(p2wsh_output_script(witness_script), input_sat));
  auto txout = PartialTxOutput::from_address_and_value(sweep_address, *value);
  // Version 2 is required because relative timelocks in nSequence have no force in version 1
  // transactions, and OP_CHECKSEQUENCEVERIFY would then fail on the delayed branch.
  PartialTransaction tx = PartialTransaction::from_io({txin}, {txout}, locktime, 2);
  const Bytes sig = bfh(tx.sign_txin(0, privkey));
  // The order is fixed by the script: the signature lies deepest, `middle` above it selects or
  // satisfies a branch, and the script itself must come last for p2wsh.
  tx.inputs()[0].witness = construct_witness_bytes({sig, middle, to_bytes(witness_script)});
  // The witness was set directly on the input after signing, so a serialization cached before that
  // would lack it.
  tx.invalidate_ser_cache();
  return tx;
}

// Adds the entry when its sweep is worth making.
void add_sweep(SweepPlan& plan, std::string outpoint, std::string name, std::int64_t csv_delay,
               std::int64_t cltv_expiry, std::int64_t input_sat, std::int64_t fee_sat, TxBuilder gen_tx) {
  // Applies the same test with the same fee that the builder applies later, so an entry whose
  // builder would return no value for dust is not planned. An entry already stored under the same
  // outpoint is overwritten.
  if (!sweep_value(input_sat, fee_sat)) return;
  plan[std::move(outpoint)] = SweepInfo{std::move(name), csv_delay, cltv_expiry, std::move(gen_tx)};
}

std::shared_ptr<const Transaction> shared_copy(const Transaction& tx) { return tx.clone(); }

// The keys of the peer's to_local output (or of its HTLC transactions'
// outputs) for a per-commitment secret the peer revealed.
struct RevokedToLocal {
  Bytes revocation_privkey;
  Bytes witness_script;
  std::int64_t to_self_delay = 0;
};

RevokedToLocal revoked_to_local(const SweepChannelView& chan, ByteSpan per_commitment_secret) {
  const LocalConfig& ours = chan.local_config();
  const RemoteConfig& theirs = chan.remote_config();
  const Bytes pcp = privkey_to_pubkey(per_commitment_secret);
  RevokedToLocal r;
  // Needs two secrets at once: our revocation basepoint secret and the per-commitment secret the
  // peer gave up. Before the revocation neither side can compute this key.
  r.revocation_privkey =
      derive_blinded_privkey(our_secret(ours.revocation_basepoint(), "revocation basepoint"), per_commitment_secret);
  const Bytes their_delayed_pubkey = derive_pubkey(keypair_pubkey(theirs.delayed_basepoint()), pcp);
  // The delay on the peer's output comes from our config, and the delay on our own output comes
  // from theirs. Swapping them would change the script, and the output would not be found.
  r.to_self_delay = ours.to_self_delay();
  r.witness_script = make_commitment_output_to_local_witness_script(privkey_to_pubkey(r.revocation_privkey),
                                                                    r.to_self_delay, their_delayed_pubkey);
  return r;
}

// A commitment spends just the funding output. This is a first filter, since other transactions
// can have one input too; the planners then also look for the expected output scripts.
bool has_commitment_input(const Transaction& ctx) { return ctx.inputs().size() == 1; }

}  // namespace

// ---------------------------------------------------------------------------
// Whose commitment

std::optional<AnalyzedCtx> analyze_ctx(const SweepChannelView& chan, const Transaction& ctx) {
  // Classifies the peer's commitment by its number against the oldest one not yet revoked. With
  // oldest = 5, number 5 is current, 6 is the next one already signed, 4 and below are revoked,
  // and 7 and above are ahead of our state. Each case takes the per-commitment point from a
  // different source, and no value is returned when that source has none.
  if (!has_commitment_input(ctx)) return std::nullopt;
  const std::uint64_t ctn = extract_ctn_from_tx_and_chan(ctx, chan);
  const std::int64_t oldest = chan.get_oldest_unrevoked_ctn(REMOTE);
  // Must come before the cast: -1 would become the largest unsigned value, and practically every
  // commitment would then look revoked.
  if (oldest < 0) return std::nullopt;
  const auto o = static_cast<std::uint64_t>(oldest);
  AnalyzedCtx result;
  result.ctn = ctn;
  if (ctn == o) {
    std::optional<Bytes> pcp = chan.remote_config().current_per_commitment_point();
    if (!pcp) return std::nullopt;
    result.their_pcp = std::move(*pcp);
  } else if (ctn == o + 1) {
    result.their_pcp = chan.remote_config().next_per_commitment_point();
  } else if (ctn < o) {
    try {
      // Secrets are indexed downwards from START_INDEX, so commitment 0 has the highest index and
      // commitment 3 lies three below it.
      Bytes secret = chan.get_revocation_store().retrieve_secret(RevocationStore::START_INDEX - ctn);
      result.their_pcp = privkey_to_pubkey(secret);
      // The flag and the secret are set together, after the secret was retrieved.
      // create_sweeptxs_for_their_ctx relies on this when it dereferences the secret on seeing the
      // flag.
      result.is_revocation = true;
      result.per_commitment_secret = std::move(secret);
    } catch (const UnableToDeriveSecret&) {
      return std::nullopt;
    }
  } else {
    // The peer's commitment is newer than our state knows, so its point can't come from the normal
    // channel state. It has to be one the channel kept through data loss protection.
    std::optional<Bytes> pcp = chan.get_data_loss_protect_remote_pcp(static_cast<std::int64_t>(ctn));
    if (!pcp) return std::nullopt;
    result.their_pcp = std::move(*pcp);
  }
  // A compressed public key has 33 bytes. The check covers every branch, including the next point,
  // which unlike the others is not tested for presence above.
  if (result.their_pcp.size() != 33) return std::nullopt;
  return result;
}

// ---------------------------------------------------------------------------
// Our commitment

std::optional<SweepPlan> create_sweeptxs_for_our_ctx(const SweepChannelView& chan, const Transaction& ctx,
                                                     const std::string& sweep_address,
                                                     std::set<Bytes>* awaiting_preimages) {
  if (!has_commitment_input(ctx)) return std::nullopt;
  const LocalConfig& ours = chan.local_config();
  const RemoteConfig& theirs = chan.remote_config();
  const std::uint64_t ctn = extract_ctn_from_tx_and_chan(ctx, chan);
  // Our secrets can be recomputed for any commitment number from the seed, with the same downward
  // index: number 3 uses START_INDEX - 3.
  const Bytes our_pcs = get_per_commitment_secret_from_seed(ours.per_commitment_secret_seed(),
                                                            RevocationStore::START_INDEX - ctn);
  const Bytes our_pcp = privkey_to_pubkey(our_pcs);
  const Bytes delayed_privkey =
      derived_secret(our_secret(ours.delayed_basepoint(), "delayed basepoint"), our_pcp);
  const Bytes delayed_pubkey = privkey_to_pubkey(delayed_privkey);
  const Bytes their_revocation_pubkey = derive_blinded_pubkey(keypair_pubkey(theirs.revocation_basepoint()), our_pcp);
  // Our own output is delayed by the value in the peer's config. It goes into the script, the
  // plan's csv_delay and the sweep's nSequence, and these must agree.
  const std::int64_t to_self_delay = theirs.to_self_delay();
  const Bytes htlc_privkey = derived_secret(our_secret(ours.htlc_basepoint(), "HTLC basepoint"), our_pcp);
  const Bytes to_local_script =
      make_commitment_output_to_local_witness_script(their_revocation_pubkey, to_self_delay, delayed_pubkey);
  const Bytes their_payment_basepoint = keypair_pubkey(theirs.payment_basepoint());
  // With static_remotekey the peer's output pays the bare basepoint; otherwise the key is tweaked
  // by our per-commitment point. We can't spend this output, and the key serves here to recognise
  // the transaction.
  const Bytes their_payment_pubkey = chan.is_static_remotekey_enabled()
                                         ? their_payment_basepoint
                                         : derive_pubkey(their_payment_basepoint, our_pcp);

  const std::optional<std::size_t> to_local_idx = find_output(ctx, p2wsh_output_script(to_local_script));
  const std::optional<std::size_t> to_remote_idx = find_output(ctx, p2wpkh_output_script(their_payment_pubkey));
  // Either output is enough to accept the transaction as our commitment, because one of them may
  // be absent, for instance when that side's balance was too small.
  if (!to_local_idx && !to_remote_idx) return std::nullopt;
  const std::optional<std::string> ctx_txid = ctx.txid();
  if (!ctx_txid) return std::nullopt;
  const std::shared_ptr<const Transaction> ctx_copy = shared_copy(ctx);

  SweepPlan plan;
  if (to_local_idx) {
    const auto idx = static_cast<std::uint32_t>(*to_local_idx);
    // The fee is estimated now and captured, so the transaction built later pays the amount that
    // add_sweep tested.
    const std::int64_t fee = chan.estimate_sweep_fee(TO_LOCAL_SWEEP_SIZE);
    add_sweep(plan, outpoint_text(*ctx_txid, idx), "our_ctx_to_local", to_self_delay, 0, output_sat(ctx, idx), fee,
              [sweep_address, ctx_copy, idx, to_local_script, delayed_privkey, to_self_delay, fee]() {
                return create_sweeptx_ctx_to_local(sweep_address, *ctx_copy, idx, to_local_script, delayed_privkey,
                                                   false, to_self_delay, fee);
              });
  }

  // Numbers below our oldest unrevoked commitment are ones we have revoked ourselves. The plan
  // then keeps at most the to_local entry, and no HTLC transactions are prepared.
  if (static_cast<std::int64_t>(ctn) < chan.get_oldest_unrevoked_ctn(LOCAL)) {
    sweep_logger().warning(chan.get_id_for_log() + ": we breached.");
    return plan;
  }

  // Maps a direction and HTLC to a pair of indices: the output index in the commitment, and a
  // relative index used to fetch the peer's signature.
  const auto htlc_map = map_htlcs_to_ctx_output_idxs(chan, ctx, our_pcp, LOCAL, static_cast<std::int64_t>(ctn));
  for (const auto& [key, idxs] : htlc_map) {
    const auto& [direction, htlc] = key;
    const auto [ctx_output_idx, relative_idx] = idxs;
    std::optional<Bytes> preimage;
    if (direction == RECEIVED) {
      preimage = chan.get_preimage(htlc.payment_hash());
      if (!preimage) {
        // No success transaction without the preimage: rebuilt once it is known.
        if (awaiting_preimages) awaiting_preimages->insert(htlc.payment_hash());
        continue;
      }
    }
    // Signs the HTLC transaction right away. A received HTLC gets the success form with its
    // preimage; an offered one passes no preimage and gets the timeout form.
    auto built = create_htlctx_that_spends_from_our_ctx(
        chan, our_pcp, ctx, htlc, htlc_privkey, preimage, direction, static_cast<std::int64_t>(ctn), relative_idx,
        static_cast<std::uint32_t>(ctx_output_idx));
    // Named copies: lambdas cannot capture structured bindings everywhere.
    const Bytes htlctx_script = std::move(built.first);
    PartialTransaction htlc_tx = std::move(built.second);
    const std::optional<std::string> htlc_txid = htlc_tx.txid();
    if (!htlc_txid) throw std::logic_error("HTLC transaction has no txid");
    const std::int64_t htlc_locktime = htlc_tx.locktime();
    // This value and the txid are read before htlc_tx is moved into the shared pointer below,
    // since it must not be used after that.
    const std::int64_t second_input_sat = output_sat(htlc_tx, 0);
    auto shared_htlc_tx = std::make_shared<const PartialTransaction>(std::move(htlc_tx));
    // Stored without add_sweep, because this transaction is already complete and has no sweep fee
    // to test. Its own locktime becomes the entry's cltv_expiry, and the closure hands out a copy
    // so that the shared one stays unchanged for the second stage.
    plan[outpoint_text(*ctx_txid, ctx_output_idx)] =
        SweepInfo{"first-stage-htlc", 0, htlc_locktime,
                  [shared_htlc_tx]() { return std::optional<PartialTransaction>(*shared_htlc_tx); }};
    const std::int64_t fee = chan.estimate_sweep_fee(HTLC_SWEEP_SIZE);
    // Keyed by output 0 of the HTLC transaction, not by an output of the commitment, so it becomes
    // relevant once the first stage is on chain. The delay counts from the confirmation of that
    // transaction.
    add_sweep(plan, outpoint_text(*htlc_txid, 0), "second-stage-htlc", to_self_delay, 0, second_input_sat, fee,
              [sweep_address, shared_htlc_tx, htlctx_script, delayed_privkey, to_self_delay, fee]() {
                return create_sweeptx_that_spends_htlctx_that_spends_htlc_in_ctx(
                    sweep_address, *shared_htlc_tx, htlctx_script, delayed_privkey, false, to_self_delay, fee);
              });
  }
  return plan;
}

// ---------------------------------------------------------------------------
// The peer's commitment

std::optional<SweepPlan> create_sweeptxs_for_their_ctx(const SweepChannelView& chan, const Transaction& ctx,
                                                       const std::string& sweep_address,
                                                       std::set<Bytes>* awaiting_preimages) {
  const std::optional<AnalyzedCtx> analyzed = analyze_ctx(chan, ctx);
  if (!analyzed) return std::nullopt;
  const Bytes& their_pcp = analyzed->their_pcp;
  const bool is_revocation = analyzed->is_revocation;
  const LocalConfig& ours = chan.local_config();
  const RemoteConfig& theirs = chan.remote_config();

  // The roles are mirrored compared with our own commitment: the revocation key is ours, the
  // delayed key is the peer's, and both are derived with the peer's point.
  const Bytes our_revocation_pubkey = derive_blinded_pubkey(keypair_pubkey(ours.revocation_basepoint()), their_pcp);
  const Bytes their_delayed_pubkey = derive_pubkey(keypair_pubkey(theirs.delayed_basepoint()), their_pcp);
  const Bytes to_local_script =
      make_commitment_output_to_local_witness_script(our_revocation_pubkey, ours.to_self_delay(), their_delayed_pubkey);
  const bool static_remotekey = chan.is_static_remotekey_enabled();
  const Bytes our_payment_basepoint = keypair_pubkey(ours.payment_basepoint());
  const Bytes our_payment_pubkey =
      static_remotekey ? our_payment_basepoint : derive_pubkey(our_payment_basepoint, their_pcp);

  const std::optional<std::size_t> to_local_idx = find_output(ctx, p2wsh_output_script(to_local_script));
  const std::optional<std::size_t> to_remote_idx = find_output(ctx, p2wpkh_output_script(our_payment_pubkey));
  // to_remote counts for recognition even with static_remotekey, where no sweep of it is planned
  // below.
  if (!to_local_idx && !to_remote_idx) return std::nullopt;
  const std::optional<std::string> ctx_txid = ctx.txid();
  if (!ctx_txid) return std::nullopt;
  const std::shared_ptr<const Transaction> ctx_copy = shared_copy(ctx);

  SweepPlan plan;
  if (is_revocation) {
    // The builder is run once here, both to learn whether the output is worth its fee and to take
    // the plan key from the resulting input. It is then moved into the entry to be run again on
    // demand.
    auto gen_tx = create_sweeptx_for_their_revoked_ctx(chan, ctx, *analyzed->per_commitment_secret, sweep_address);
    if (gen_tx) {
      if (const std::optional<PartialTransaction> tx = (*gen_tx)())
        plan[tx->inputs()[0].prevout.to_str()] = SweepInfo{"to_local_for_revoked_ctx", 0, 0, std::move(*gen_tx)};
    }
  }

  // With static_remotekey this output pays our payment basepoint key directly, so it gets no
  // entry. Otherwise the key depends on the peer's point and the output has to be swept with the
  // derived secret.
  if (!static_remotekey && to_remote_idx) {
    const auto idx = static_cast<std::uint32_t>(*to_remote_idx);
    const Bytes payment_privkey =
        derived_secret(our_secret(ours.payment_basepoint(), "payment basepoint"), their_pcp);
    const std::int64_t fee = chan.estimate_sweep_fee(TO_REMOTE_SWEEP_SIZE);
    add_sweep(plan, outpoint_text(*ctx_txid, idx), "their_ctx_to_remote", 0, 0, output_sat(ctx, idx), fee,
              [sweep_address, ctx_copy, idx, payment_privkey, fee]() {
                return create_sweeptx_their_ctx_to_remote(sweep_address, *ctx_copy, idx, payment_privkey, fee);
              });
  }

  const Bytes our_htlc_pubkey = derive_pubkey(keypair_pubkey(ours.htlc_basepoint()), their_pcp);
  const Bytes their_htlc_pubkey = derive_pubkey(keypair_pubkey(theirs.htlc_basepoint()), their_pcp);
  const auto htlc_map =
      map_htlcs_to_ctx_output_idxs(chan, ctx, their_pcp, REMOTE, static_cast<std::int64_t>(analyzed->ctn));
  if (htlc_map.empty()) return plan;
  // In a revoked commitment the revocation key claims HTLC outputs of both directions at once.
  // Otherwise our HTLC key is needed, together with the preimage or an expired timelock.
  const Bytes htlc_spend_privkey =
      is_revocation
          ? derive_blinded_privkey(our_secret(ours.revocation_basepoint(), "revocation basepoint"),
                                   *analyzed->per_commitment_secret)
          : derived_secret(our_secret(ours.htlc_basepoint(), "HTLC basepoint"), their_pcp);
  for (const auto& [key, idxs] : htlc_map) {
    // The direction is the peer's: SENT is an HTLC the peer offered.
    const auto& [direction, htlc] = key;
    const auto ctx_output_idx = static_cast<std::uint32_t>(idxs.first);
    const bool is_received_htlc = direction == RECEIVED;
    // The script is written from the peer's side as owner of the commitment, so the direction is
    // the peer's and our keys stand in the places of the other party.
    const Bytes htlc_script =
        make_htlc_output_witness_script(is_received_htlc, our_revocation_pubkey, our_htlc_pubkey, their_htlc_pubkey,
                                        htlc.payment_hash(), htlc.cltv_expiry());
    Bytes preimage;
    // The preimage is needed just for an HTLC the peer offered on a commitment that is not
    // revoked. In the other cases it stays empty.
    if (!is_revocation && !is_received_htlc) {
      std::optional<Bytes> known = chan.get_preimage(htlc.payment_hash());
      if (!known) {
        // Only the preimage claims it; rebuilt once it is known.
        if (awaiting_preimages) awaiting_preimages->insert(htlc.payment_hash());
        continue;
      }
      preimage = std::move(*known);
    }
    // An HTLC we offered can be taken back after its expiry: with cltv_expiry 800000 the sweep
    // gets locktime 800000. For a preimage or revocation claim the value is 0, so there is no
    // wait. The same number goes to the plan entry and the builder, so they can't disagree.
    const auto cltv_expiry =
        static_cast<std::uint32_t>(!is_revocation && is_received_htlc ? htlc.cltv_expiry() : 0);
    const std::int64_t fee = chan.estimate_sweep_fee(HTLC_SWEEP_SIZE);
    add_sweep(plan, outpoint_text(*ctx_txid, ctx_output_idx), "their_ctx_htlc_" + std::to_string(ctx_output_idx), 0,
              cltv_expiry, output_sat(ctx, ctx_output_idx), fee,
              [ctx_copy, htlc_script, sweep_address, preimage, ctx_output_idx, htlc_spend_privkey, is_revocation,
               cltv_expiry, fee]() {
                return create_sweeptx_their_ctx_htlc(*ctx_copy, htlc_script, sweep_address, preimage,
                                                     ctx_output_idx, htlc_spend_privkey, is_revocation, cltv_expiry,
                                                     fee);
              });
  }
  return plan;
}

// ---------------------------------------------------------------------------
// Revoked commitments of the peer

std::vector<PartialTransaction> create_sweeptxs_for_watchtower(const SweepChannelView& chan, const Transaction& ctx,
                                                               ByteSpan per_commitment_secret,
                                                               const std::string& sweep_address) {
  std::vector<PartialTransaction> txs;
  if (!has_commitment_input(ctx)) return txs;
  const Bytes pcp = privkey_to_pubkey(per_commitment_secret);
  const RevokedToLocal r = revoked_to_local(chan, per_commitment_secret);
  // The to_local output may be missing or too small to sweep; the HTLC part below runs regardless.
  if (const std::optional<std::size_t> idx = find_output(ctx, p2wsh_output_script(r.witness_script))) {
    if (auto tx = create_sweeptx_ctx_to_local(sweep_address, ctx, static_cast<std::uint32_t>(*idx), r.witness_script,
                                              r.revocation_privkey, true, r.to_self_delay,
                                              chan.estimate_sweep_fee(TO_LOCAL_SWEEP_SIZE)))
      txs.push_back(std::move(*tx));
  }
  const auto ctn = static_cast<std::int64_t>(extract_ctn_from_tx_and_chan(ctx, chan));
  for (const auto& [key, idxs] : map_htlcs_to_ctx_output_idxs(chan, ctx, pcp, REMOTE, ctn)) {
    const auto& [direction, htlc] = key;
    // Reconstructs the HTLC transaction the peer would broadcast, without needing it signed. A
    // segwit txid does not cover the witness, so the penalty sweep of its output can be signed in
    // advance.
    const auto [htlctx_script, htlc_tx] = make_htlc_tx_with_open_channel(
        chan, pcp, REMOTE, ctn, direction, ctx, static_cast<std::uint32_t>(idxs.first), htlc);
    // The output of the peer's HTLC transaction can be claimed with the same revocation key as
    // to_local, without waiting for the delay.
    if (auto tx = create_sweeptx_that_spends_htlctx_that_spends_htlc_in_ctx(
            sweep_address, htlc_tx, htlctx_script, r.revocation_privkey, true, r.to_self_delay,
            chan.estimate_sweep_fee(HTLC_SWEEP_SIZE)))
      txs.push_back(std::move(*tx));
  }
  return txs;
}

std::optional<std::function<std::optional<PartialTransaction>()>> create_sweeptx_for_their_revoked_ctx(
    const SweepChannelView& chan, const Transaction& ctx, ByteSpan per_commitment_secret,
    const std::string& sweep_address) {
  // There are two levels of missing value: none from this function means the commitment has no
  // matching to_local output, while none from the returned builder means the output does not cover
  // the fee and dust threshold.
  RevokedToLocal r = revoked_to_local(chan, per_commitment_secret);
  const std::optional<std::size_t> idx = find_output(ctx, p2wsh_output_script(r.witness_script));
  if (!idx) return std::nullopt;
  const std::int64_t fee = chan.estimate_sweep_fee(TO_LOCAL_SWEEP_SIZE);
  const auto output_idx = static_cast<std::uint32_t>(*idx);
  // The output index was looked up before this line because `r` is moved into the closure here.
  return TxBuilder([sweep_address, ctx_copy = shared_copy(ctx), output_idx, r = std::move(r), fee]() {
    return create_sweeptx_ctx_to_local(sweep_address, *ctx_copy, output_idx, r.witness_script, r.revocation_privkey,
                                       true, r.to_self_delay, fee);
  });
}

std::optional<SweepInfo> create_sweeptx_for_their_revoked_htlc(const SweepChannelView& chan, const Transaction& ctx,
                                                               const Transaction& htlc_tx,
                                                               const std::string& sweep_address) {
  const std::optional<AnalyzedCtx> analyzed = analyze_ctx(chan, ctx);
  // Gives no value unless the commitment is revoked and its secret is known, since the revocation
  // key can't be derived otherwise.
  if (!analyzed || !analyzed->is_revocation || !analyzed->per_commitment_secret) return std::nullopt;
  RevokedToLocal r = revoked_to_local(chan, *analyzed->per_commitment_secret);
  // The output of an HTLC transaction uses the same script form as to_local, so the script rebuilt
  // from the revoked secret tells whether output 0 is claimable with our revocation key.
  if (htlc_tx.outputs().empty() || htlc_tx.outputs()[0].scriptpubkey != p2wsh_output_script(r.witness_script))
    return std::nullopt;
  const std::int64_t fee = chan.estimate_sweep_fee(HTLC_SWEEP_SIZE);
  if (!sweep_value(output_sat(htlc_tx, 0), fee)) return std::nullopt;
  return SweepInfo{"redeem_htlc2", 0, 0,
                   [sweep_address, htlc_copy = shared_copy(htlc_tx), r = std::move(r), fee]() {
                     return create_sweeptx_that_spends_htlctx_that_spends_htlc_in_ctx(
                         sweep_address, *htlc_copy, r.witness_script, r.revocation_privkey, true, r.to_self_delay,
                         fee);
                   }};
}

// ---------------------------------------------------------------------------
// Builders

std::optional<PartialTransaction> create_sweeptx_ctx_to_local(const std::string& sweep_address,
                                                              const Transaction& ctx, std::uint32_t output_idx,
                                                              ByteSpan witness_script, ByteSpan privkey,
                                                              bool is_revocation, std::int64_t to_self_delay,
                                                              std::int64_t fee_sat) {
  // The delay is used as a block count in the low 16 bits of nSequence; a larger value would spill
  // into other bits and change its meaning. It is not checked for a revocation, which does not use
  // it.
  if (!is_revocation && (to_self_delay < 0 || to_self_delay > 0xFFFF))
    throw std::logic_error("to_self_delay out of range");
  // A delay of 144 gives nSequence 144, so the sweep is valid once the spent output has 144
  // confirmations. The revocation branch has no delay and takes the default.
  const std::uint32_t nsequence =
      is_revocation ? TXIN_DEFAULT_NSEQUENCE : static_cast<std::uint32_t>(to_self_delay);
  // This witness item picks the script branch: 0x01 is true and takes the revocation path, while
  // an empty item is false and takes the delayed path.
  return sweep_p2wsh_output(sweep_address, ctx, output_idx, witness_script, privkey,
                            is_revocation ? Bytes{0x01} : Bytes{}, nsequence, 0, fee_sat);
}

std::optional<PartialTransaction> create_sweeptx_that_spends_htlctx_that_spends_htlc_in_ctx(
    const std::string& sweep_address, const Transaction& htlc_tx, ByteSpan htlctx_witness_script, ByteSpan privkey,
    bool is_revocation, std::int64_t to_self_delay, std::int64_t fee_sat) {
  // The HTLC transaction's claimable output is at index 0 and has the to_local script form, so the
  // same builder serves with the same branch choice.
  return create_sweeptx_ctx_to_local(sweep_address, htlc_tx, 0, htlctx_witness_script, privkey, is_revocation,
                                     to_self_delay, fee_sat);
}

std::optional<PartialTransaction> create_sweeptx_their_ctx_htlc(const Transaction& ctx, ByteSpan witness_script,
                                                                const std::string& sweep_address,
                                                                ByteSpan preimage, std::uint32_t output_idx,
                                                                ByteSpan privkey, bool is_revocation,
                                                                std::uint32_t cltv_expiry, std::int64_t fee_sat) {
  // A revocation claim must show the public key whose hash is in the script. Otherwise this is the
  // preimage, or an empty item when an HTLC we offered is reclaimed after its expiry, where the
  // locktime does the work.
  const Bytes middle = is_revocation ? privkey_to_pubkey(privkey) : to_bytes(preimage);
  return sweep_p2wsh_output(sweep_address, ctx, output_idx, witness_script, privkey, middle, TXIN_DEFAULT_NSEQUENCE,
                            cltv_expiry, fee_sat);
}

std::optional<PartialTransaction> create_sweeptx_their_ctx_to_remote(const std::string& sweep_address,
                                                                     const Transaction& ctx,
                                                                     std::uint32_t output_idx, ByteSpan our_payment_privkey,
                                                                     std::int64_t fee_sat) {
  const std::optional<std::string> ctx_txid = ctx.txid();
  if (!ctx_txid) throw std::logic_error("the swept transaction has no txid");
  const std::int64_t input_sat = output_sat(ctx, output_idx);
  const std::optional<std::int64_t> value = sweep_value(input_sat, fee_sat);
  if (!value) return std::nullopt;
  const Bytes pubkey = privkey_to_pubkey(our_payment_privkey);
  auto txin = std::make_shared<PartialTxInput>(TxOutpoint(bfh(*ctx_txid), output_idx));
  txin->script_type = "p2wpkh";
  txin->pubkeys = {pubkey};
  txin->num_sig = 1;
  txin->set_witness_utxo(TxOutput(p2wpkh_output_script(pubkey), input_sat));
  txin->trusted_value_sats = input_sat;
  auto txout = PartialTxOutput::from_address_and_value(sweep_address, *value);
  PartialTransaction tx = PartialTransaction::from_io({txin}, {txout}, 0, 2);
  // Has to come before signing: replaceability is signalled through nSequence, which the signature
  // covers.
  tx.set_rbf(true);
  tx.sign(KeyPairs{{bh2u(pubkey), {to_bytes(our_payment_privkey), true}}});
  // Throws instead of returning no value, since callers take no value to mean that the output is
  // not worth sweeping.
  if (!tx.is_complete()) throw VantorelError("channel close sweep tx is not complete");
  tx.finalize_psbt();
  return tx;
}

std::pair<Bytes, PartialTransaction> create_htlctx_that_spends_from_our_ctx(
    const SweepChannelView& chan, ByteSpan our_pcp, const Transaction& ctx, const UpdateAddHtlc& htlc,
    ByteSpan local_htlc_privkey, std::optional<Bytes> preimage, Direction htlc_direction, std::int64_t ctn,
    std::size_t htlc_relative_idx, std::uint32_t ctx_output_idx) {
  if (htlc_direction == RECEIVED && !preimage)
    throw std::logic_error("an HTLC-success transaction needs the preimage");
  auto [witness_script_out, tx] =
      make_htlc_tx_with_open_channel(chan, our_pcp, LOCAL, ctn, htlc_direction, ctx, ctx_output_idx, htlc);
  // The signature is looked up by the HTLC's relative index, not by ctx_output_idx; using the
  // wrong one could fetch the signature for another HTLC and leave the witness invalid.
  const Bytes remote_sig = chan.get_remote_htlc_sig_for_htlc(htlc_relative_idx);
  const Bytes local_sig = bfh(tx.sign_txin(0, local_htlc_privkey));
  PartialTxInput& txin = tx.inputs()[0];
  const Bytes htlc_script = txin.witness_script.value();
  // Both parties' signatures are required, ours made just above and the peer's stored with the
  // channel. Without a preimage an empty item is passed, which selects the timeout path.
  txin.witness = make_htlc_tx_witness(remote_sig, local_sig, preimage.value_or(Bytes{}), htlc_script);
  // A native segwit input must have an empty scriptSig, as everything needed to spend it is in the
  // witness.
  txin.script_sig = Bytes{};
  tx.invalidate_ser_cache();
  return {std::move(witness_script_out), std::move(tx)};
}

}  // namespace vantorel::ln
