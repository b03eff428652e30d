/*
 * Builds the transaction-level pieces of a Lightning channel: per-commitment secrets, derived
 * keys, output scripts, fees, commitment numbers, and the commitment, HTLC and closing
 * transactions. A per-commitment point is mixed into long-lived basepoints to get keys, the keys
 * go into witness scripts, and the scripts are hashed into outputs or attached to inputs for
 * signing. Both peers must arrive at the same bytes on their own, so key order, rounding direction
 * and HTLC order are part of the contract. The channel-level helpers at the end rebuild those
 * scripts from a channel view and find them again in a given commitment transaction. Apart from
 * the revocation store, which keeps a countdown index and its buckets, the functions hold no
 * state.
 */
#include "lightning/lnutil_tx.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/tx_sign.h"
#include "core/util.h"

namespace vantorel::ln {

namespace {

// Failed preconditions surface as std::logic_error, which keeps caller mistakes apart from the
// ValueError raised for bad stored data.
void require(bool cond, const char* what) {
  if (!cond) throw std::logic_error(what);
}

Bytes concat(ByteSpan a, ByteSpan b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Per-commitment secrets

int count_trailing_zeros(std::uint64_t index) {
  for (int i = 0; i < 48; ++i) {
    if (index & (std::uint64_t{1} << i)) return i;
  }
  return 48;
}

// Walks the index bits from high to low; for each set bit it flips that bit in the value and
// hashes the result. Example: index 5 with 3 bits flips bit 2 and hashes, skips bit 1, then flips
// bit 0 and hashes. Because high bits come first, the value reached after a shared prefix can
// serve as the seed for every index under that prefix.
Bytes get_per_commitment_secret_from_seed(ByteSpan seed, std::uint64_t index, int bits) {
  Bytes value(seed.begin(), seed.end());
  require(value.size() == 32, "per-commitment seed must be 32 bytes");
  for (int b = bits - 1; b >= 0; --b) {
    if (index & (std::uint64_t{1} << b)) {
      // Bit b lives in byte b / 8, counted from the front: bit 10 is mask 0x04 in byte 1.
      value[static_cast<std::size_t>(b / 8)] ^= static_cast<std::uint8_t>(1u << (b % 8));
      value = sha256(value);
    }
  }
  return value;
}

// Resumes the seed walk from a known secret. An element whose index ends in z zero bits covers the
// indexes that differ from it in those z bits alone. Example: from index 12 (1100, z = 2) one can
// reach 14, since 14 with its low two bits cleared is 12, and just bit 1 is left to apply. Index
// 16 clears to 16, so it throws.
ShachainElement shachain_derive(const ShachainElement& element, std::uint64_t to_index) {
  const int zeros = count_trailing_zeros(element.index);
  const std::uint64_t low_mask = (std::uint64_t{1} << zeros) - 1;
  if (element.index != (to_index & ~low_mask))
    throw UnableToDeriveSecret("prefixes are different; index not derivable");
  return ShachainElement{get_per_commitment_secret_from_seed(element.secret, to_index, zeros), to_index};
}

// Expects "index" plus "buckets", a map from decimal bucket number to a pair of hex secret and
// index. An empty map is accepted and leaves the members at their initial values.
RevocationStore::RevocationStore(const json& storage) {
  if (!storage.is_object()) throw ValueError("revocation store must be a map");
  if (storage.empty()) return;
  try {
    index_ = storage.at("index").get<std::uint64_t>();
    for (const auto& [key, value] : storage.at("buckets").items()) {
      const int bucket = std::stoi(key);
      if (bucket < 0 || bucket > 48 || !value.is_array() || value.size() != 2)
        throw ValueError("malformed revocation store bucket: " + key);
      Bytes secret = bfh(value.at(0).get<std::string>());
      if (secret.size() != 32) throw ValueError("malformed revocation store bucket: " + key);
      buckets_[bucket] = ShachainElement{std::move(secret), value.at(1).get<std::uint64_t>()};
    }
  } catch (const ValueError&) {
    // Rethrown unchanged so that the handler below does not wrap the message a second time.
    throw;
  } catch (const std::exception& e) {
    // JSON type errors, missing keys and std::stoi failures are turned into ValueError here, so
    // callers have one type to catch for bad storage.
    throw ValueError(std::string("malformed revocation store: ") + e.what());
  }
  if (index_ > START_INDEX) throw ValueError("malformed revocation store: index out of range");
}

// Secrets must arrive in countdown order, because the store assigns index_ to each one itself. The
// bucket is the number of trailing zeros, so counting 7, 6, 5, 4 fills buckets 0, 1, 0, 2. An
// element in bucket 2 can regenerate what buckets 0 and 1 hold, which is why older entries may be
// overwritten.
void RevocationStore::add_next_entry(ByteSpan secret) {
  require(secret.size() == 32, "per-commitment secret must be 32 bytes");
  const ShachainElement element{to_bytes(secret), index_};
  const int bucket = count_trailing_zeros(index_);
  for (int k = 0; k < bucket; ++k) {
    const auto it = buckets_.find(k);
    if (it == buckets_.end()) continue;
    // The new secret must reproduce the entries held in lower buckets; a mismatch means that the
    // peer's secrets do not come from one seed. The throw happens before any member changes, so a
    // rejected secret leaves the store as it was.
    const ShachainElement derived = shachain_derive(element, it->second.index);
    if (derived != it->second)
      throw LightningError("hash is not derivable: " + bh2u(derived.secret) + " " + bh2u(it->second.secret) + " " +
                           std::to_string(it->second.index));
  }
  buckets_[bucket] = element;
  --index_;
}

// Tries the buckets from the lowest up and derives from the first whose prefix matches. An element
// covers its own index and higher ones, so a secret that has not been revealed yet cannot be
// derived and ends in UnableToDeriveSecret.
Bytes RevocationStore::retrieve_secret(std::uint64_t index) const {
  if (index > START_INDEX) throw UnableToDeriveSecret("");
  for (int k = 0; k < 49; ++k) {
    const auto it = buckets_.find(k);
    // Counting down from an odd index fills lower buckets before higher ones, so the first gap
    // ends the search.
    if (it == buckets_.end()) throw UnableToDeriveSecret("");
    try {
      return shachain_derive(it->second, index).secret;
    } catch (const UnableToDeriveSecret&) {
      // A prefix mismatch is an ordinary outcome here: a higher bucket may still cover the index.
      continue;
    }
  }
  throw UnableToDeriveSecret("");
}

// Writes the layout that the constructor reads; JSON object keys must be strings, hence the
// decimal bucket numbers.
json RevocationStore::to_json() const {
  json buckets = json::object();
  for (const auto& [k, e] : buckets_) buckets[std::to_string(k)] = json::array({bh2u(e.secret), e.index});
  json out = json::object();
  out["index"] = index_;
  out["buckets"] = std::move(buckets);
  return out;
}

// ---------------------------------------------------------------------------
// Keys

Bytes secret_to_pubkey(const BigInt& secret) {
  return ECPrivkey::from_secret_scalar(secret).get_public_key_bytes(true);
}

Bytes privkey_to_pubkey(ByteSpan privkey) {
  require(privkey.size() == 32, "private key must be 32 bytes");
  return ECPrivkey(privkey).get_public_key_bytes(true);
}

// Computes basepoint + SHA256(point || basepoint) * G. It needs public data alone, so either side
// can derive the other's key. The hash input order matters: derive_privkey must use the same one.
Bytes derive_pubkey(ByteSpan basepoint, ByteSpan per_commitment_point) {
  const BigInt tweak = string_to_number(sha256(concat(per_commitment_point, basepoint)));
  const ECPubkey point = ECPubkey(basepoint) + GENERATOR() * tweak;
  return point.get_public_key_bytes(true);
}

// Private counterpart of derive_pubkey: (secret + tweak) * G equals secret * G + tweak * G, so the
// result matches the public key derived from the same point. The modulus keeps the sum within the
// curve order.
BigInt derive_privkey(const BigInt& secret, ByteSpan per_commitment_point) {
  const Bytes basepoint = secret_to_pubkey(secret);
  const BigInt tweak = string_to_number(sha256(concat(per_commitment_point, basepoint)));
  return (secret + tweak) % CURVE_ORDER();
}

// Blends two points, each multiplied by a hash over both. The two hashes take the points in
// opposite order, so swapping the arguments of one of them would give a key that
// derive_blinded_privkey no longer matches.
Bytes derive_blinded_pubkey(ByteSpan basepoint, ByteSpan per_commitment_point) {
  const BigInt k1 = string_to_number(sha256(concat(basepoint, per_commitment_point)));
  const BigInt k2 = string_to_number(sha256(concat(per_commitment_point, basepoint)));
  const ECPubkey point = ECPubkey(basepoint) * k1 + ECPubkey(per_commitment_point) * k2;
  return point.get_public_key_bytes(true);
}

// Needs both secrets. The holder of the basepoint secret can therefore compute this key only after
// learning the per-commitment secret, which is what gives revealing an old commitment's secret its
// revoking effect.
Bytes derive_blinded_privkey(ByteSpan basepoint_secret, ByteSpan per_commitment_secret) {
  const Bytes basepoint = privkey_to_pubkey(basepoint_secret);
  const Bytes per_commitment_point = privkey_to_pubkey(per_commitment_secret);
  const BigInt k1 = string_to_number(sha256(concat(basepoint, per_commitment_point)));
  const BigInt k2 = string_to_number(sha256(concat(per_commitment_point, basepoint)));
  const BigInt sum =
      (string_to_number(basepoint_secret) * k1 + string_to_number(per_commitment_secret) * k2) % CURVE_ORDER();
  return number_to_bytes32(sum);
}

// Both sides get the same value, since a * (b * G) equals b * (a * G); the compressed point is
// hashed, not the bare x coordinate.
Bytes get_ecdh(ByteSpan privkey, ByteSpan pubkey) {
  const ECPubkey point = ECPubkey(pubkey) * string_to_number(privkey);
  return sha256(point.get_public_key_bytes(true));
}

// ---------------------------------------------------------------------------
// Scripts and addresses

namespace {

void require_pubkey(ByteSpan key) { require(key.size() == 33, "public key must be 33 bytes"); }

}  // namespace

// The IF branch lets the revocation key spend at once; the ELSE branch makes the delayed key wait
// to_self_delay through OP_CHECKSEQUENCEVERIFY. Both branches leave one key on the stack for the
// shared OP_CHECKSIG. HTLC transactions reuse this script for their output.
Bytes make_commitment_output_to_local_witness_script(ByteSpan revocation_pubkey, std::int64_t to_self_delay,
                                                      ByteSpan delayed_pubkey) {
  require_pubkey(revocation_pubkey);
  require_pubkey(delayed_pubkey);
  require(to_self_delay >= 0, "negative to_self_delay");
  using enum opcodes;
  return construct_script_bytes({OP_IF, to_bytes(revocation_pubkey), OP_ELSE, to_self_delay,
                                 OP_CHECKSEQUENCEVERIFY, OP_DROP, to_bytes(delayed_pubkey), OP_ENDIF, OP_CHECKSIG});
}

std::string make_commitment_output_to_local_address(ByteSpan revocation_pubkey, std::int64_t to_self_delay,
                                                    ByteSpan delayed_pubkey) {
  return script_to_p2wsh(
      ByteSpan(make_commitment_output_to_local_witness_script(revocation_pubkey, to_self_delay, delayed_pubkey)));
}

std::string make_commitment_output_to_remote_address(ByteSpan remote_payment_pubkey) {
  require_pubkey(remote_payment_pubkey);
  return public_key_to_p2wpkh(remote_payment_pubkey);
}

// Three ways to spend: the revocation key, the remote key with the preimage, or both HTLC keys
// together. The size test picks between the last two: a 32-byte item goes to the hash check, while
// anything else, such as an empty item, is dropped and leads to the 2-of-2.
Bytes make_offered_htlc(ByteSpan revocation_pubkey, ByteSpan remote_htlcpubkey, ByteSpan local_htlcpubkey,
                        ByteSpan payment_hash) {
  require_pubkey(revocation_pubkey);
  require_pubkey(remote_htlcpubkey);
  require_pubkey(local_htlcpubkey);
  require(payment_hash.size() == 32, "payment hash must be 32 bytes");
  using enum opcodes;
  // The script applies OP_HASH160, which is RIPEMD160 of SHA256. As payment_hash is already the
  // SHA256 of the preimage, just the RIPEMD160 step is added here.
  return construct_script_bytes({OP_DUP, OP_HASH160, hash_160(revocation_pubkey), OP_EQUAL, OP_IF, OP_CHECKSIG,
                                 OP_ELSE, to_bytes(remote_htlcpubkey), OP_SWAP, OP_SIZE, std::int64_t{32}, OP_EQUAL,
                                 OP_NOTIF, OP_DROP, std::int64_t{2}, OP_SWAP, to_bytes(local_htlcpubkey),
                                 std::int64_t{2}, OP_CHECKMULTISIG, OP_ELSE, OP_HASH160, ripemd(payment_hash),
                                 OP_EQUALVERIFY, OP_CHECKSIG, OP_ENDIF, OP_ENDIF});
}

// Mirror image of the offered script: here a 32-byte preimage leads to the 2-of-2 branch, and
// without it the remote key can spend alone once cltv_expiry has passed.
Bytes make_received_htlc(ByteSpan revocation_pubkey, ByteSpan remote_htlcpubkey, ByteSpan local_htlcpubkey,
                         ByteSpan payment_hash, std::int64_t cltv_expiry) {
  require_pubkey(revocation_pubkey);
  require_pubkey(remote_htlcpubkey);
  require_pubkey(local_htlcpubkey);
  require(payment_hash.size() == 32, "payment hash must be 32 bytes");
  require(cltv_expiry >= 0, "negative cltv_expiry");
  using enum opcodes;
  return construct_script_bytes({OP_DUP, OP_HASH160, hash_160(revocation_pubkey), OP_EQUAL, OP_IF, OP_CHECKSIG,
                                 OP_ELSE, to_bytes(remote_htlcpubkey), OP_SWAP, OP_SIZE, std::int64_t{32}, OP_EQUAL,
                                 OP_IF, OP_HASH160, ripemd(payment_hash), OP_EQUALVERIFY, std::int64_t{2}, OP_SWAP,
                                 to_bytes(local_htlcpubkey), std::int64_t{2}, OP_CHECKMULTISIG, OP_ELSE, OP_DROP,
                                 cltv_expiry, OP_CHECKLOCKTIMEVERIFY, OP_DROP, OP_CHECKSIG, OP_ENDIF, OP_ENDIF});
}

// The expiry appears in the received script alone. Two offered HTLCs with equal keys and payment
// hash thus share one script even when their expiries differ, a case that
// map_htlcs_to_ctx_output_idxs has to sort out.
Bytes make_htlc_output_witness_script(bool is_received_htlc, ByteSpan remote_revocation_pubkey,
                                      ByteSpan remote_htlc_pubkey, ByteSpan local_htlc_pubkey, ByteSpan payment_hash,
                                      std::int64_t cltv_expiry) {
  if (is_received_htlc)
    return make_received_htlc(remote_revocation_pubkey, remote_htlc_pubkey, local_htlc_pubkey, payment_hash,
                              cltv_expiry);
  return make_offered_htlc(remote_revocation_pubkey, remote_htlc_pubkey, local_htlc_pubkey, payment_hash);
}

namespace {

// Sorting makes the 2-of-2 script independent of which side calls itself local. Hex strings of
// equal length in one letter case sort in the same order as the raw bytes.
std::vector<Bytes> sorted_funding_keys(ByteSpan pubkey1, ByteSpan pubkey2) {
  require_pubkey(pubkey1);
  require_pubkey(pubkey2);
  std::vector<Bytes> keys{to_bytes(pubkey1), to_bytes(pubkey2)};
  std::sort(keys.begin(), keys.end(), [](const Bytes& a, const Bytes& b) { return bh2u(a) < bh2u(b); });
  return keys;
}

}  // namespace

std::string funding_output_script_from_keys(ByteSpan pubkey1, ByteSpan pubkey2) {
  return bh2u(multisig_script_bytes(sorted_funding_keys(pubkey1, pubkey2), 2));
}

std::string funding_output_script(const Config& local_config, const Config& remote_config) {
  return funding_output_script_from_keys(keypair_pubkey(local_config.multisig_key()),
                                         keypair_pubkey(remote_config.multisig_key()));
}

// Witness version 0 followed by a push of the 32-byte script hash, which is how Bitcoin tells
// P2WSH from the 20-byte P2WPKH program.
Bytes p2wsh_output_script(ByteSpan witness_script) {
  Bytes out{0x00};
  append_push(out, sha256(witness_script));
  return out;
}

Bytes p2wpkh_output_script(ByteSpan pubkey) {
  Bytes out{0x00};
  append_push(out, hash_160(pubkey));
  return out;
}

// ---------------------------------------------------------------------------
// Fees and trimming

std::map<HTLCOwner, std::int64_t> calc_fees_for_commitment_tx(std::int64_t num_htlcs, std::int64_t feerate,
                                                              bool is_local_initiator, bool round_to_sat) {
  require(num_htlcs >= 0 && feerate >= 0, "negative HTLC count or fee rate");
  const std::int64_t weight = COMMITMENT_TX_WEIGHT + HTLC_OUTPUT_WEIGHT * num_htlcs;
  std::int64_t fee = feerate * weight;
  // Rounds down to whole satoshis. With rate 253 and a weight of 724, 183172 msat becomes 183000.
  if (round_to_sat) fee = fee / 1000 * 1000;
  return {{LOCAL, is_local_initiator ? fee : 0}, {REMOTE, is_local_initiator ? 0 : fee}};
}

std::int64_t fee_for_htlc_output(std::int64_t feerate) { return feerate * HTLC_OUTPUT_WEIGHT; }

// Smallest amount in satoshi that still leaves the dust limit after paying for the timeout
// transaction. The product is taken before the division, so just the final result is truncated:
// weight 663 at rate 253 adds 167, not 0.
std::int64_t offered_htlc_trim_threshold_sat(std::int64_t dust_limit_sat, std::int64_t feerate) {
  return dust_limit_sat + HTLC_TIMEOUT_WEIGHT * feerate / 1000;
}

// Uses the success weight, because a received HTLC is claimed with the preimage transaction.
std::int64_t received_htlc_trim_threshold_sat(std::int64_t dust_limit_sat, std::int64_t feerate) {
  return dust_limit_sat + HTLC_SUCCESS_WEIGHT * feerate / 1000;
}

// ---------------------------------------------------------------------------
// Commitment numbers

namespace {

constexpr std::uint64_t LOW_48_BITS = (std::uint64_t{1} << 48) - 1;

// Takes the last six bytes of the hash, big-endian, as a 48-bit mask. The funder's basepoint must
// come first on both sides, or the masks differ.
std::uint64_t ctn_mask(ByteSpan funder, ByteSpan fundee) {
  const Bytes h = sha256(concat(funder, fundee));
  std::uint64_t mask = 0;
  for (std::size_t i = h.size() - 6; i < h.size(); ++i) mask = (mask << 8) | h[i];
  return mask;
}

}  // namespace

// XOR is its own inverse, so applying the same mask again restores the number; extract_ctn_from_tx
// depends on that.
std::uint64_t get_obscured_ctn(std::uint64_t ctn, ByteSpan funder, ByteSpan fundee) {
  return ctn ^ ctn_mask(funder, fundee);
}

std::uint64_t extract_ctn_from_tx(const Transaction& tx, std::size_t txin_index, ByteSpan funder_payment_basepoint,
                                  ByteSpan fundee_payment_basepoint) {
  const TxInput& txin = tx.inputs().at(txin_index);
  // Reassembles what make_commitment split: the sequence carries the upper 24 bits and the
  // locktime the lower 24. Their top bytes are fixed markers and are masked off.
  const std::uint64_t obs = ((std::uint64_t{txin.nsequence} & 0xFFFFFF) << 24) + (tx.locktime() & 0xFFFFFF);
  return (obs ^ ctn_mask(funder_payment_basepoint, fundee_payment_basepoint)) & LOW_48_BITS;
}

// ---------------------------------------------------------------------------
// Transactions

std::shared_ptr<PartialTxInput> make_funding_input(ByteSpan local_funding_pubkey, ByteSpan remote_funding_pubkey,
                                                   std::uint32_t funding_pos, std::string_view funding_txid,
                                                   std::int64_t funding_sat) {
  require(funding_sat > 0, "funding amount must be positive");
  std::vector<Bytes> keys = sorted_funding_keys(local_funding_pubkey, remote_funding_pubkey);
  // Must be built before the keys are moved into the input below.
  const Bytes witness_script = multisig_script_bytes(keys, 2);
  auto txin = std::make_shared<PartialTxInput>(TxOutpoint(bfh(funding_txid), funding_pos));
  txin->script_type = "p2wsh";
  txin->pubkeys = std::move(keys);
  txin->num_sig = 2;
  txin->witness_script = witness_script;
  // Segwit signatures commit to the amount being spent, so the input carries the funding output's
  // script and value.
  txin->set_witness_utxo(TxOutput(p2wsh_output_script(witness_script), funding_sat));
  return txin;
}

// Subtracts each side's fee, converts to satoshi and drops outputs under the dust limit. The value
// of dropped outputs and the truncated msat remainders go to the miners.
CommitmentOutputs make_commitment_outputs(const std::map<HTLCOwner, std::int64_t>& fees_per_participant,
                                          std::int64_t local_amount_msat, std::int64_t remote_amount_msat,
                                          ByteSpan local_script, ByteSpan remote_script,
                                          const std::vector<ScriptHtlc>& htlcs, std::int64_t dust_limit_sat) {
  const std::int64_t local_fee = fees_per_participant.at(LOCAL);
  const std::int64_t remote_fee = fees_per_participant.at(REMOTE);
  // Clamped at zero, so a side that cannot cover its fee gets an output of 0 rather than a
  // negative one.
  const std::int64_t to_local_sat = std::max<std::int64_t>(0, local_amount_msat - local_fee) / 1000;
  const std::int64_t to_remote_sat = std::max<std::int64_t>(0, remote_amount_msat - remote_fee) / 1000;
  CommitmentOutputs result;
  std::vector<std::shared_ptr<PartialTxOutput>> all{
      std::make_shared<PartialTxOutput>(to_bytes(local_script), to_local_sat),
      std::make_shared<PartialTxOutput>(to_bytes(remote_script), to_remote_sat)};
  for (const ScriptHtlc& h : htlcs) {
    auto out = std::make_shared<PartialTxOutput>(p2wsh_output_script(h.redeem_script), h.htlc.amount_msat() / 1000);
    // Holds one entry per input HTLC in the same order, including those dropped from outputs
    // below. The pointers are shared, so both lists refer to the same objects.
    result.htlc_outputs.push_back(out);
    all.push_back(std::move(out));
  }
  for (auto& out : all) {
    if (out->value.sats() >= dust_limit_sat) result.outputs.push_back(std::move(out));
  }
  return result;
}

PartialTransaction make_commitment(const CommitmentParams& p) {
  auto txin = make_funding_input(p.local_funding_pubkey, p.remote_funding_pubkey, p.funding_pos, p.funding_txid,
                                 p.funding_sat);
  const std::uint64_t obs = get_obscured_ctn(p.ctn, p.funder_payment_basepoint, p.fundee_payment_basepoint);
  // The obscured number is hidden in two fields. For 0x123456ABCDEF the locktime becomes
  // 0x20ABCDEF and the sequence 0x80123456. Bitcoin reads a locktime this large as a timestamp,
  // here one in 1987, so it does not delay the transaction.
  const auto locktime = static_cast<std::uint32_t>(0x20000000u + (obs & 0xFFFFFF));
  // The set top bit switches off relative locktime for this input, so the number bits are not
  // taken as a delay.
  txin->nsequence = static_cast<std::uint32_t>(0x80000000u + ((obs >> 24) & 0xFFFFFF));

  const Bytes local_script = p2wsh_output_script(
      make_commitment_output_to_local_witness_script(p.revocation_pubkey, p.to_self_delay, p.delayed_pubkey));
  require_pubkey(p.remote_payment_pubkey);
  const Bytes remote_script = p2wpkh_output_script(p.remote_payment_pubkey);

  std::vector<ScriptHtlc> htlcs = p.htlcs;
  // Outputs of equal amount and script can still belong to HTLCs with different expiries. Ordering
  // by expiry gives them a defined sequence, and map_htlcs_to_ctx_output_idxs assumes the same
  // one.
  std::stable_sort(htlcs.begin(), htlcs.end(), [](const ScriptHtlc& a, const ScriptHtlc& b) {
    return a.htlc.cltv_expiry() < b.htlc.cltv_expiry();
  });
  CommitmentOutputs outs = make_commitment_outputs(p.fees_per_participant, p.local_amount_msat,
                                                   p.remote_amount_msat, local_script, remote_script, htlcs,
                                                   p.dust_limit_sat);
  std::int64_t total = 0;
  for (const auto& o : outs.outputs) total += o->value.sats();
  require(total <= p.funding_sat, "commitment outputs exceed the funding amount");
  return PartialTransaction::from_io({txin}, std::move(outs.outputs), locktime, 2);
}

std::pair<Bytes, std::shared_ptr<PartialTxOutput>> make_htlc_tx_output(std::int64_t amount_msat,
                                                                      std::int64_t local_feerate,
                                                                      ByteSpan revocationpubkey,
                                                                      ByteSpan local_delayedpubkey, bool success,
                                                                      std::int64_t to_self_delay) {
  const Bytes script =
      make_commitment_output_to_local_witness_script(revocationpubkey, to_self_delay, local_delayedpubkey);
  const std::int64_t weight = success ? HTLC_SUCCESS_WEIGHT : HTLC_TIMEOUT_WEIGHT;
  // Evaluated from left to right, this cuts the fee to whole satoshis before it is subtracted. At
  // rate 253 and weight 663 the fee is 167000 msat, so 1000500 msat leaves 833 sat; the uncut
  // 167739 would leave 832 and a different transaction from the peer's.
  const std::int64_t fee = local_feerate * weight / 1000 * 1000;
  const std::int64_t value = (amount_msat - fee) / 1000;
  require(value > 0, "HTLC transaction output would not be positive");
  return {script, std::make_shared<PartialTxOutput>(p2wsh_output_script(script), value)};
}

std::vector<std::shared_ptr<PartialTxInput>> make_htlc_tx_inputs(std::string_view htlc_output_txid,
                                                                 std::uint32_t htlc_output_index,
                                                                 std::int64_t amount_msat, ByteSpan witness_script) {
  require(amount_msat >= 0, "negative HTLC amount");
  auto txin = std::make_shared<PartialTxInput>(TxOutpoint(bfh(htlc_output_txid), htlc_output_index), Bytes{},
                                               std::uint32_t{0});
  txin->script_type = "p2wsh";
  txin->witness_script = to_bytes(witness_script);
  // Truncated in the same way as the HTLC output in make_commitment_outputs; a different amount
  // here would invalidate the signature.
  txin->set_witness_utxo(TxOutput(p2wsh_output_script(witness_script), amount_msat / 1000));
  return {txin};
}

PartialTransaction make_htlc_tx(std::int64_t cltv_expiry, std::vector<std::shared_ptr<PartialTxInput>> inputs,
                                std::shared_ptr<PartialTxOutput> output, bool success) {
  require(inputs.size() == 1, "an HTLC transaction has one input");
  // The range check makes the narrowing cast to 32 bits below lossless.
  require(cltv_expiry >= 0 && cltv_expiry <= 0xFFFFFFFFll, "cltv_expiry out of range");
  // The timeout transaction must not confirm before the HTLC expires, so it carries the expiry as
  // locktime. The success transaction proves itself with the preimage and may go out at once.
  const auto locktime = success ? std::uint32_t{0} : static_cast<std::uint32_t>(cltv_expiry);
  return PartialTransaction::from_io(std::move(inputs), {std::move(output)}, locktime, 2, /*bip69_sort=*/false);
}

// The leading empty item is the extra element that OP_CHECKMULTISIG pops. The signatures follow
// the key order in the HTLC scripts, remote before local. For a timeout the preimage is passed
// empty, which fails the 32-byte size test and selects that branch.
Bytes make_htlc_tx_witness(ByteSpan remotesig, ByteSpan localsig, ByteSpan payment_preimage, ByteSpan witness_script) {
  return construct_witness_bytes(
      {Bytes{}, to_bytes(remotesig), to_bytes(localsig), to_bytes(payment_preimage), to_bytes(witness_script)});
}

// Returns the subject's config first. The pointers are not owned and must not outlive the configs
// that the channel refers to.
std::pair<const Config*, const Config*> get_ordered_channel_configs(const LnChannelView& chan, bool for_us) {
  const Config* conf = &chan.config(for_us ? LOCAL : REMOTE);
  const Config* other = &chan.config(for_us ? REMOTE : LOCAL);
  return {conf, other};
}

namespace {

// Keys for one commitment transaction as seen by its owner; conf is the owner's config and other
// the counterparty's, neither of them owned here.
struct HtlcKeys {
  Bytes delayed_pubkey;
  Bytes revocation_pubkey;
  Bytes other_htlc_pubkey;
  Bytes htlc_pubkey;
  const Config* conf;
  const Config* other;
};

// The revocation key comes from the other side's basepoint, so the owner of the commitment cannot
// use the revocation branch itself. The delayed key comes from the owner's basepoint, and each
// side supplies one HTLC key.
HtlcKeys htlc_keys_for(const LnChannelView& chan, ByteSpan pcp, HTLCOwner subject) {
  const auto [conf, other] = get_ordered_channel_configs(chan, subject == LOCAL);
  return HtlcKeys{derive_pubkey(keypair_pubkey(conf->delayed_basepoint()), pcp),
                  derive_blinded_pubkey(keypair_pubkey(other->revocation_basepoint()), pcp),
                  derive_pubkey(keypair_pubkey(other->htlc_basepoint()), pcp),
                  derive_pubkey(keypair_pubkey(conf->htlc_basepoint()), pcp), conf, other};
}

}  // namespace

// Builds the second-stage transaction spending one HTLC output of commit, and returns the witness
// script of its new output as well, which is needed to spend that output later. The commitment
// must already have a txid, as the input refers to it.
std::pair<Bytes, PartialTransaction> make_htlc_tx_with_open_channel(const LnChannelView& chan, ByteSpan pcp,
                                                                    HTLCOwner subject, std::int64_t ctn,
                                                                    Direction htlc_direction,
                                                                    const Transaction& commit,
                                                                    std::uint32_t ctx_output_idx,
                                                                    const UpdateAddHtlc& htlc) {
  const HtlcKeys keys = htlc_keys_for(chan, pcp, subject);
  // Direction is relative to subject: an HTLC it received is claimed with the preimage, one it
  // sent is recovered by timeout.
  const bool is_htlc_success = htlc_direction == RECEIVED;
  auto [witness_script_out, output] =
      make_htlc_tx_output(htlc.amount_msat(), chan.get_feerate(subject, ctn), keys.revocation_pubkey,
                          keys.delayed_pubkey, is_htlc_success, keys.other->to_self_delay());
  // Must reproduce byte for byte the script used in the commitment output, or the input's hash
  // will not match. The "remote" keys in the parameter names are the counterparty's relative to
  // subject, not necessarily the remote peer's.
  const Bytes htlc_script =
      make_htlc_output_witness_script(is_htlc_success, keys.revocation_pubkey, keys.other_htlc_pubkey,
                                      keys.htlc_pubkey, htlc.payment_hash(), htlc.cltv_expiry());
  const std::optional<std::string> txid = commit.txid();
  require(txid.has_value(), "commitment transaction has no txid");
  auto inputs = make_htlc_tx_inputs(*txid, ctx_output_idx, htlc.amount_msat(), htlc_script);
  PartialTransaction tx = make_htlc_tx(htlc.cltv_expiry(), std::move(inputs), std::move(output), is_htlc_success);
  return {std::move(witness_script_out), std::move(tx)};
}

PartialTransaction make_closing_tx(ByteSpan local_funding_pubkey, ByteSpan remote_funding_pubkey,
                                   std::string_view funding_txid, std::uint32_t funding_pos, std::int64_t funding_sat,
                                   std::vector<std::shared_ptr<PartialTxOutput>> outputs) {
  auto txin = make_funding_input(local_funding_pubkey, remote_funding_pubkey, funding_pos, funding_txid, funding_sat);
  // A final sequence together with locktime 0 leaves the closing transaction free of any time
  // condition.
  txin->nsequence = 0xFFFFFFFFu;
  return PartialTransaction::from_io({txin}, std::move(outputs), 0, 2);
}

Bytes sign_and_get_sig_string(const PartialTransaction& tx, const Config& local_config, const Config&) {
  const std::optional<Bytes> privkey = keypair_privkey(local_config.multisig_key());
  require(privkey.has_value(), "our multisig key has no private key");
  Bytes sig = bfh(tx.sign_txin(0, *privkey));
  // Calling pop_back on an empty vector is undefined, so this check has to come first.
  require(!sig.empty(), "empty signature");
  sig.pop_back();  // sighash byte
  return sig_string_from_der_sig(sig);
}

// ---------------------------------------------------------------------------
// Channel-level helpers

std::uint64_t extract_ctn_from_tx_and_chan(const Transaction& tx, const LnChannelView& chan) {
  const Bytes local_pb = keypair_pubkey(chan.config(LOCAL).payment_basepoint());
  const Bytes remote_pb = keypair_pubkey(chan.config(REMOTE).payment_basepoint());
  if (chan.is_initiator()) return extract_ctn_from_tx(tx, 0, local_pb, remote_pb);
  return extract_ctn_from_tx(tx, 0, remote_pb, local_pb);
}

// May return several indexes, as HTLCs with the same script and amount produce identical outputs,
// or none when the output was trimmed.
std::set<std::size_t> possible_output_idxs_of_htlc_in_ctx(const LnChannelView& chan, ByteSpan pcp,
                                                          HTLCOwner subject, Direction htlc_direction,
                                                          const Transaction& ctx, const UpdateAddHtlc& htlc) {
  const HtlcKeys keys = htlc_keys_for(chan, pcp, subject);
  const Bytes script =
      make_htlc_output_witness_script(htlc_direction == RECEIVED, keys.revocation_pubkey, keys.other_htlc_pubkey,
                                      keys.htlc_pubkey, htlc.payment_hash(), htlc.cltv_expiry());
  const Bytes spk = p2wsh_output_script(script);
  std::set<std::size_t> result;
  const auto outputs = ctx.outputs();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const TxOutput& o = outputs[i];
    // The amount is compared after truncation to satoshi, just as the output was created; is_max
    // is ruled out before the value is read as a number.
    if (o.scriptpubkey == spk && !o.value.is_max() && o.value.sats() == htlc.amount_msat() / 1000) result.insert(i);
  }
  return result;
}

// Gives each HTLC its output index plus its rank among the matched outputs. HTLCs without a
// matching output are absent from the result, so callers must not expect an entry for each one.
std::map<std::pair<Direction, UpdateAddHtlc>, std::pair<std::size_t, std::size_t>> map_htlcs_to_ctx_output_idxs(
    const LnChannelView& chan, const Transaction& ctx, ByteSpan pcp, HTLCOwner subject, std::int64_t ctn) {
  const auto by_expiry = [](std::vector<UpdateAddHtlc> v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const UpdateAddHtlc& a, const UpdateAddHtlc& b) { return a.cltv_expiry() < b.cltv_expiry(); });
    return v;
  };
  std::vector<std::pair<Direction, UpdateAddHtlc>> ordered;
  for (const auto& h : by_expiry(chan.included_htlcs(subject, SENT, ctn))) ordered.emplace_back(SENT, h);
  for (const auto& h : by_expiry(chan.included_htlcs(subject, RECEIVED, ctn))) ordered.emplace_back(RECEIVED, h);

  std::set<std::size_t> taken;
  std::map<std::pair<Direction, UpdateAddHtlc>, std::size_t> assigned;
  for (const auto& [direction, htlc] : ordered) {
    const std::set<std::size_t> candidates =
        possible_output_idxs_of_htlc_in_ctx(chan, pcp, subject, direction, ctx, htlc);
    // Candidates come in ascending order and each index is handed out once. Two identical outputs
    // at 2 and 3 therefore go to the earlier expiry first and the later one second.
    for (std::size_t idx : candidates) {
      if (taken.insert(idx).second) {
        assigned.emplace(std::make_pair(direction, htlc), idx);
        break;
      }
    }
  }
  // Relative index: position among all matched outputs, by output index.
  std::map<std::size_t, std::size_t> relative;
  // The set iterates in ascending order, and size() is read before the insertion, so matched
  // outputs 1, 3 and 4 get ranks 0, 1 and 2.
  for (std::size_t idx : taken) relative.emplace(idx, relative.size());
  std::map<std::pair<Direction, UpdateAddHtlc>, std::pair<std::size_t, std::size_t>> result;
  for (const auto& [key, idx] : assigned) result.emplace(key, std::make_pair(idx, relative.at(idx)));
  return result;
}

}  // namespace vantorel::ln
