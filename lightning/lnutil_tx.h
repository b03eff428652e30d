// Commitment building blocks of the Lightning node: the compact store of
// the peer's revoked per-commitment secrets (shachain), per-commitment key
// derivation, the witness scripts of the funding, to_local and HTLC
// outputs, the builders of commitment, HTLC-success, HTLC-timeout and
// closing transactions with their fee and trimming rules, the obscured
// commitment number, the mapping of HTLCs to commitment outputs, and ECDH.
//
// Amounts are int64: "_sat" base units, "_msat" thousandths.  Fee rates
// are in sat per 1000 weight units, so rate x weight is a fee in msat.
// Public keys are 33-byte compressed encodings, secrets 32 bytes.
// Violated value invariants of the builders are programming errors
// (std::logic_error).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/ecc.h"
#include "core/psbt.h"
#include "lightning/lnutil.h"

namespace vantorel::ln {

// ---------------------------------------------------------------------------
// Weights

inline constexpr std::int64_t HTLC_TIMEOUT_WEIGHT = 663;
inline constexpr std::int64_t HTLC_SUCCESS_WEIGHT = 703;
inline constexpr std::int64_t COMMITMENT_TX_WEIGHT = 724;
inline constexpr std::int64_t HTLC_OUTPUT_WEIGHT = 172;

// ---------------------------------------------------------------------------
// Per-commitment secrets

// The first secret index; the secret of commitment number n has index
// START_INDEX - n.
inline constexpr std::uint64_t SHACHAIN_START_INDEX = (std::uint64_t{1} << 48) - 1;

struct ShachainElement {
  Bytes secret;  // 32 bytes
  std::uint64_t index = 0;
  friend bool operator==(const ShachainElement&, const ShachainElement&) = default;
};

// The number of zero bits below the lowest set bit; 48 for 0.
int count_trailing_zeros(std::uint64_t index);

// Walks the generation chain from `seed` down the lowest `bits` bits of
// `index`: for each set bit b (highest first) flip bit b of the value and
// hash it.
Bytes get_per_commitment_secret_from_seed(ByteSpan seed, std::uint64_t index, int bits = 48);

// The element at `to_index` derived from `element`; UnableToDeriveSecret
// "prefixes are different; index not derivable" when `element` is not an
// ancestor of that index.
ShachainElement shachain_derive(const ShachainElement& element, std::uint64_t to_index);

// The peer's revealed per-commitment secrets in at most 49 elements.
// Stored as {"index": next expected index, "buckets": {"<k>": [secret hex,
// index]}}.
class RevocationStore {
 public:
  static constexpr std::uint64_t START_INDEX = SHACHAIN_START_INDEX;

  // An empty map starts a fresh store.  ValueError for a malformed map.
  RevocationStore() = default;
  explicit RevocationStore(const json& storage);

  // Accepts the secret for the expected index.  Every lower bucket must be
  // derivable from it, else LightningError "hash is not derivable: <derived
  // hex> <bucket secret hex> <bucket index>" and the store stays as it was.
  void add_next_entry(ByteSpan secret);
  // The secret of `index`; UnableToDeriveSecret when it was not revealed
  // yet (or the index is above START_INDEX).
  Bytes retrieve_secret(std::uint64_t index) const;

  std::uint64_t index() const { return index_; }
  const std::map<int, ShachainElement>& buckets() const { return buckets_; }
  json to_json() const;

  friend bool operator==(const RevocationStore&, const RevocationStore&) = default;

 private:
  std::uint64_t index_ = START_INDEX;
  std::map<int, ShachainElement> buckets_;
};

// ---------------------------------------------------------------------------
// Keys

Bytes secret_to_pubkey(const BigInt& secret);
// The compressed public key of a 32-byte secret; std::logic_error for any
// other length.
Bytes privkey_to_pubkey(ByteSpan privkey);
// basepoint + SHA256(per_commitment_point || basepoint) x G.
Bytes derive_pubkey(ByteSpan basepoint, ByteSpan per_commitment_point);
// (secret + SHA256(per_commitment_point || secret x G)) mod n.
BigInt derive_privkey(const BigInt& secret, ByteSpan per_commitment_point);
// The revocation key: basepoint x SHA256(basepoint || pcp) + pcp x
// SHA256(pcp || basepoint).
Bytes derive_blinded_pubkey(ByteSpan basepoint, ByteSpan per_commitment_point);
// Its secret, from both secrets (32 bytes big-endian).
Bytes derive_blinded_privkey(ByteSpan basepoint_secret, ByteSpan per_commitment_secret);
// SHA256 of the compressed point privkey x pubkey.
Bytes get_ecdh(ByteSpan privkey, ByteSpan pubkey);

// ---------------------------------------------------------------------------
// Scripts and addresses

// OP_IF revocation OP_ELSE delay OP_CSV OP_DROP delayed OP_ENDIF OP_CHECKSIG
// (also the output script of HTLC transactions).
Bytes make_commitment_output_to_local_witness_script(ByteSpan revocation_pubkey, std::int64_t to_self_delay,
                                                      ByteSpan delayed_pubkey);
std::string make_commitment_output_to_local_address(ByteSpan revocation_pubkey, std::int64_t to_self_delay,
                                                    ByteSpan delayed_pubkey);
// P2WPKH of the remote payment key.
std::string make_commitment_output_to_remote_address(ByteSpan remote_payment_pubkey);

Bytes make_offered_htlc(ByteSpan revocation_pubkey, ByteSpan remote_htlcpubkey, ByteSpan local_htlcpubkey,
                        ByteSpan payment_hash);
Bytes make_received_htlc(ByteSpan revocation_pubkey, ByteSpan remote_htlcpubkey, ByteSpan local_htlcpubkey,
                         ByteSpan payment_hash, std::int64_t cltv_expiry);
// The received script when `is_received_htlc`, else the offered one.
Bytes make_htlc_output_witness_script(bool is_received_htlc, ByteSpan remote_revocation_pubkey,
                                      ByteSpan remote_htlc_pubkey, ByteSpan local_htlc_pubkey, ByteSpan payment_hash,
                                      std::int64_t cltv_expiry);

// 2-of-2 multisig of the two funding keys ordered by their hex text, as hex.
std::string funding_output_script_from_keys(ByteSpan pubkey1, ByteSpan pubkey2);
std::string funding_output_script(const Config& local_config, const Config& remote_config);

// OP_0 and the SHA256 of the script; OP_0 and the HASH160 of the key.
Bytes p2wsh_output_script(ByteSpan witness_script);
Bytes p2wpkh_output_script(ByteSpan pubkey);

// ---------------------------------------------------------------------------
// Fees and trimming

// The commitment fee of that many HTLC outputs (msat), all of it charged
// to the initiator; rounded down to whole sat unless `round_to_sat` is off.
std::map<HTLCOwner, std::int64_t> calc_fees_for_commitment_tx(std::int64_t num_htlcs, std::int64_t feerate,
                                                              bool is_local_initiator, bool round_to_sat = true);
// feerate x HTLC_OUTPUT_WEIGHT, msat.
std::int64_t fee_for_htlc_output(std::int64_t feerate);
// HTLCs below these values (sat) get no commitment output.
std::int64_t offered_htlc_trim_threshold_sat(std::int64_t dust_limit_sat, std::int64_t feerate);
std::int64_t received_htlc_trim_threshold_sat(std::int64_t dust_limit_sat, std::int64_t feerate);

// ---------------------------------------------------------------------------
// Commitment numbers

// ctn XOR the lower 48 bits of SHA256(funder || fundee payment basepoints).
std::uint64_t get_obscured_ctn(std::uint64_t ctn, ByteSpan funder, ByteSpan fundee);
std::uint64_t extract_ctn_from_tx(const Transaction& tx, std::size_t txin_index, ByteSpan funder_payment_basepoint,
                                  ByteSpan fundee_payment_basepoint);

// ---------------------------------------------------------------------------
// Transactions

// The 2-of-2 funding output as an input (p2wsh, value funding_sat).
// `funding_txid` is in display order hex.
std::shared_ptr<PartialTxInput> make_funding_input(ByteSpan local_funding_pubkey, ByteSpan remote_funding_pubkey,
                                                   std::uint32_t funding_pos, std::string_view funding_txid,
                                                   std::int64_t funding_sat);

struct CommitmentOutputs {
  // One per HTLC in the given order, before dust is dropped.
  std::vector<std::shared_ptr<PartialTxOutput>> htlc_outputs;
  // to_local, to_remote and the HTLC outputs that are not dust.
  std::vector<std::shared_ptr<PartialTxOutput>> outputs;
};

CommitmentOutputs make_commitment_outputs(const std::map<HTLCOwner, std::int64_t>& fees_per_participant,
                                          std::int64_t local_amount_msat, std::int64_t remote_amount_msat,
                                          ByteSpan local_script, ByteSpan remote_script,
                                          const std::vector<ScriptHtlc>& htlcs, std::int64_t dust_limit_sat);

struct CommitmentParams {
  std::uint64_t ctn = 0;
  Bytes local_funding_pubkey;
  Bytes remote_funding_pubkey;
  Bytes remote_payment_pubkey;
  Bytes funder_payment_basepoint;
  Bytes fundee_payment_basepoint;
  Bytes revocation_pubkey;
  Bytes delayed_pubkey;
  std::int64_t to_self_delay = 0;
  std::string funding_txid;  // display order hex
  std::uint32_t funding_pos = 0;
  std::int64_t funding_sat = 0;
  std::int64_t local_amount_msat = 0;
  std::int64_t remote_amount_msat = 0;
  std::int64_t dust_limit_sat = 0;
  std::map<HTLCOwner, std::int64_t> fees_per_participant;
  std::vector<ScriptHtlc> htlcs;  // untrimmed HTLCs with their scripts
};

// The unsigned commitment transaction (version 2, BIP69 order).
PartialTransaction make_commitment(const CommitmentParams& p);

// (witness script, output) of an HTLC transaction; the output value must
// stay positive after the fee.
std::pair<Bytes, std::shared_ptr<PartialTxOutput>> make_htlc_tx_output(std::int64_t amount_msat,
                                                                      std::int64_t local_feerate,
                                                                      ByteSpan revocationpubkey,
                                                                      ByteSpan local_delayedpubkey, bool success,
                                                                      std::int64_t to_self_delay);
std::vector<std::shared_ptr<PartialTxInput>> make_htlc_tx_inputs(std::string_view htlc_output_txid,
                                                                 std::uint32_t htlc_output_index,
                                                                 std::int64_t amount_msat, ByteSpan witness_script);
// Locktime cltv_expiry for a timeout transaction, 0 for a success one.
PartialTransaction make_htlc_tx(std::int64_t cltv_expiry, std::vector<std::shared_ptr<PartialTxInput>> inputs,
                                std::shared_ptr<PartialTxOutput> output, bool success);
// Signatures with their sighash byte; an empty preimage for a timeout.
Bytes make_htlc_tx_witness(ByteSpan remotesig, ByteSpan localsig, ByteSpan payment_preimage, ByteSpan witness_script);

// What the commitment helpers need of a channel.
class LnChannelView {
 public:
  virtual ~LnChannelView() = default;
  virtual const Config& config(HTLCOwner side) const = 0;
  virtual bool is_initiator() const = 0;
  // The HTLCs present in that commitment after trimming.
  virtual std::vector<UpdateAddHtlc> included_htlcs(HTLCOwner subject, Direction direction,
                                                    std::optional<std::int64_t> ctn) const = 0;
  virtual std::int64_t get_feerate(HTLCOwner subject, std::int64_t ctn) const = 0;
};

// (witness script of the HTLC transaction output, the transaction).
std::pair<Bytes, PartialTransaction> make_htlc_tx_with_open_channel(const LnChannelView& chan, ByteSpan pcp,
                                                                    HTLCOwner subject, std::int64_t ctn,
                                                                    Direction htlc_direction,
                                                                    const Transaction& commit,
                                                                    std::uint32_t ctx_output_idx,
                                                                    const UpdateAddHtlc& htlc);

// Funding input with sequence 0xFFFFFFFF, the outputs, locktime 0.
PartialTransaction make_closing_tx(ByteSpan local_funding_pubkey, ByteSpan remote_funding_pubkey,
                                   std::string_view funding_txid, std::uint32_t funding_pos, std::int64_t funding_sat,
                                   std::vector<std::shared_ptr<PartialTxOutput>> outputs);

// Our 64-byte signature of input 0 with our multisig key.
Bytes sign_and_get_sig_string(const PartialTransaction& tx, const Config& local_config,
                              const Config& remote_config);

// ---------------------------------------------------------------------------
// Channel-level helpers

// (subject's config, the other side's).
std::pair<const Config*, const Config*> get_ordered_channel_configs(const LnChannelView& chan, bool for_us);

std::uint64_t extract_ctn_from_tx_and_chan(const Transaction& tx, const LnChannelView& chan);

std::set<std::size_t> possible_output_idxs_of_htlc_in_ctx(const LnChannelView& chan, ByteSpan pcp,
                                                          HTLCOwner subject, Direction htlc_direction,
                                                          const Transaction& ctx, const UpdateAddHtlc& htlc);

// (direction, HTLC) -> (output index, position among the HTLC outputs).
std::map<std::pair<Direction, UpdateAddHtlc>, std::pair<std::size_t, std::size_t>> map_htlcs_to_ctx_output_idxs(
    const LnChannelView& chan, const Transaction& ctx, ByteSpan pcp, HTLCOwner subject, std::int64_t ctn);

}  // namespace vantorel::ln
