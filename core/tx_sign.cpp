/*
 * Builds the scriptSig, witness and signature hash of transaction inputs, estimates sizes and
 * weights, and makes, checks and finalises partial signatures. The script builders draw keys and
 * signatures from get_siglist, which supplies zero-filled buffers of estimated length when only
 * the size matters. Signing collects entries in an input's part_sigs; finalising turns them into
 * script_sig and witness and then clears the signing data. A stored script_sig or witness takes
 * precedence over building one, so code that changes part_sigs has to reset both. Transaction
 * methods that change inputs also drop the serialization cache, and check results are remembered
 * per input in checked_sigs_.
 */
#include "core/tx_sign.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/core.h>

#include "core/crypto.h"
#include "core/ecc.h"
#include "core/logging.h"
#include "core/util.h"

namespace vantorel {

namespace {

// The reference is static, so the lookup by name runs once, on first use.
const NamedLogger& tx_logger() {
  static const NamedLogger& l = get_logger("transaction");
  return l;
}

// Appends v in little-endian order, with as many bytes as its type has, so the type of the field
// passed in fixes the width on the wire. A 32-bit 0x01020304 becomes 04 03 02 01.
template <typename T>
void append_le(Bytes& out, T v) {
  using U = std::make_unsigned_t<T>;
  // The shifts work on the unsigned form, so a negative value is written as its two's complement
  // bytes without sign extension getting in the way.
  U u = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

bool is_multisig_type(std::string_view t) { return t == "p2sh" || t == "p2wsh" || t == "p2wsh-p2sh"; }

// Returns a reference into the list, so the list has to outlive the use of the result. An input
// without keys or signatures ends here as UnknownTxinType instead of an out-of-range read.
const Bytes& item(const std::vector<Bytes>& list, std::size_t i, const char* what, const std::string& type) {
  if (i >= list.size()) throw UnknownTxinType(std::string("cannot construct ") + what + " for txin_type: " + type);
  return list[i];
}

bool has_codeseparator(const Bytes& script) {
  // The script is walked opcode by opcode, because the same byte value inside pushed data, such as
  // a key, is no separator.
  for (const auto& op : script_GetOp(script))
    if (op.opcode == opcode_byte(opcodes::OP_CODESEPARATOR)) return true;
  return false;
}

// The script type used to build an input; "address" and "unknown" become the
// guess from the address while estimating.
std::string build_type(const PartialTxInput& txin, bool estimate_size) {
  std::string type = txin.script_type;
  // Outside estimation these two types stay as they are, and a builder that gets as far as
  // choosing by type refuses them with UnknownTxinType.
  if (estimate_size && (type == "address" || type == "unknown")) type = guess_txintype_from_address(txin.address());
  return type;
}

// Writes the item count and then each item behind its own length. A 71-byte signature with a
// 33-byte key takes 1 + (1 + 71) + (1 + 33) = 107 bytes.
Bytes witness_of(const std::vector<Bytes>& items) {
  Bytes out;
  append_var_int(out, items.size());
  for (const auto& i : items) {
    append_var_int(out, i.size());
    out.insert(out.end(), i.begin(), i.end());
  }
  return out;
}

// An input whose num_sig is still 0 counts as needing one signature while estimating, since
// multisig_script_bytes refuses m = 0. get_siglist applies the same minimum, so the signature
// count and the script agree.
int effective_num_sig(const PartialTxInput& txin, bool estimate_size) {
  return estimate_size ? std::max(1, txin.num_sig) : txin.num_sig;
}

}  // namespace

// ---------------------------------------------------------------------------
// Templates

Bytes multisig_script_bytes(const std::vector<Bytes>& pubkeys, int m) {
  const int n = static_cast<int>(pubkeys.size());
  // This also refuses an empty key list, since m would have to be at least 1 and at most 0.
  if (!(1 <= m && m <= n && n <= 15))
    throw ValueError("m=" + std::to_string(m) + ", n=" + std::to_string(n) + " is no valid multisig");
  Bytes out;
  out.push_back(opcode_byte(opcode_for_small_int(m)));
  // Keys go in exactly as given. Their order is part of the script, hence of its hash and address,
  // and OP_CHECKMULTISIG expects signatures in that order. A 2-of-3 script with 33-byte keys has 1
  // + 3 * 34 + 1 + 1 = 105 bytes.
  for (const auto& pk : pubkeys) append_push(out, pk);
  out.push_back(opcode_byte(opcode_for_small_int(n)));
  out.push_back(opcode_byte(opcodes::OP_CHECKMULTISIG));
  return out;
}

std::string multisig_script(const std::vector<std::string>& pubkeys_hex, int m) {
  std::vector<Bytes> pks;
  pks.reserve(pubkeys_hex.size());
  for (const auto& h : pubkeys_hex) pks.push_back(bfh(h));
  return bh2u(multisig_script_bytes(pks, m));
}

std::string guess_txintype_from_address(const std::optional<std::string>& address) {
  // Without an address the guess is p2wpkh as well, and every segwit address is taken for a
  // single-key one, whatever the length of its program.
  if (!address || is_segwit_address(*address)) return "p2wpkh";
  try {
    // A failed decode is swallowed, so that an unreadable address and a readable one with another
    // version byte both end in the same error below.
    const auto [addrtype, h] = b58_address_to_hash160(*address);
    if (addrtype == net().ADDRTYPE_P2PKH) return "p2pkh";
    // A P2SH address carries only a script hash, which does not tell what is inside; nested
    // single-key segwit is assumed.
    if (addrtype == net().ADDRTYPE_P2SH) return "p2wpkh-p2sh";
  } catch (const std::exception&) {
  }
  throw VantorelError("unrecognized address: " + *address);
}

// Returns the keys and signatures in the order scripts use them. The length of the signature list
// depends on the state: the number needed when complete or estimating, otherwise one slot for each
// public key.
std::pair<std::vector<Bytes>, std::vector<Bytes>> get_siglist(const PartialTxInput& txin, bool estimate_size) {
  if (txin.is_coinbase_input()) return {};
  std::vector<Bytes> pks, sigs;
  if (estimate_size) {
    // The first known key sets the length for all, so uncompressed 65-byte keys are estimated at
    // their real size.
    const std::size_t pk_size = txin.pubkeys.empty() ? ESTIMATED_PUBKEY_SIZE : txin.pubkeys[0].size();
    pks.assign(std::max<std::size_t>(1, txin.pubkeys.size()), Bytes(pk_size, 0));
    sigs.assign(static_cast<std::size_t>(std::max(1, txin.num_sig)), Bytes(ESTIMATED_SIG_SIZE, 0));
    return {pks, sigs};
  }
  pks = txin.pubkeys;
  if (txin.is_complete()) {
    // Exactly as many signatures as the script needs, by the listed keys,
    // in key order: a surplus or stray signature never reaches the script.
    for (auto& [pk, sig] : txin.signatures_for_finalizing()) sigs.push_back(std::move(sig));
  } else {
    // Each key keeps its slot, and one that has not signed gets an empty entry, so position i in
    // both lists belongs to the same key.
    for (const auto& pk : txin.pubkeys) {
      auto it = txin.part_sigs.find(pk);
      sigs.push_back(it == txin.part_sigs.end() ? Bytes{} : it->second);
    }
  }
  return {pks, sigs};
}

// ---------------------------------------------------------------------------
// scriptSig, witness, preimage script

Bytes input_script_bytes(const TxInput& txin, bool estimate_size) {
  // A stored scriptSig is returned even while estimating, so a finalised input contributes its
  // true size.
  if (txin.script_sig) return *txin.script_sig;
  if (txin.is_coinbase_input()) return {};
  // Only a PartialTxInput carries the keys, scripts and type needed for building; any other input
  // must already hold its scriptSig.
  const auto* p = dynamic_cast<const PartialTxInput*>(&txin);
  if (!p) throw UnknownTxinType("cannot construct scriptSig for txin_type: unknown");
  // Nested segwit puts just the redeem script in the scriptSig, and the signatures go to the
  // witness. An undecided answer from either segwit question counts as no here and leaves the
  // decision to the script type below.
  if (p->is_p2sh_segwit().value_or(false) && p->redeem_script) return push_script_bytes(*p->redeem_script);
  if (p->is_native_segwit().value_or(false)) return {};
  const std::string type = build_type(*p, estimate_size);
  const char* what = "scriptSig";
  if (type == "p2wpkh" || type == "p2wsh") return {};
  const auto [pks, sigs] = get_siglist(*p, estimate_size);
  Bytes out;
  if (type == "p2pk") {
    append_push(out, item(sigs, 0, what, type));
    return out;
  }
  if (type == "p2sh") {
    // OP_CHECKMULTISIG takes one element more from the stack than it uses, so an extra one has to
    // be at the bottom.
    out.push_back(opcode_byte(opcodes::OP_0));
    for (const auto& s : sigs) append_push(out, s);
    append_push(out, multisig_script_bytes(pks, effective_num_sig(*p, estimate_size)));
    return out;
  }
  if (type == "p2pkh") {
    append_push(out, item(sigs, 0, what, type));
    append_push(out, item(pks, 0, what, type));
    return out;
  }
  if (type == "p2wpkh-p2sh") {
    // What is pushed is the version 0 program holding the 20-byte key hash: 22 bytes, or 23 with
    // the push opcode.
    append_push(out, bfh(p2wpkh_nested_script(bh2u(item(pks, 0, what, type)))));
    return out;
  }
  if (type == "p2wsh-p2sh") {
    // The witness script enters only through its 32-byte hash, so its content has no effect on the
    // size. While estimating it is not built, which would fail for an input whose keys are not
    // known yet.
    const std::string witness_script = estimate_size ? std::string() : bh2u(get_preimage_script_bytes(*p));
    append_push(out, bfh(p2wsh_nested_script(witness_script)));
    return out;
  }
  throw UnknownTxinType("cannot construct scriptSig for txin_type: " + type);
}

std::string input_script(const TxInput& txin, bool estimate_size) { return bh2u(input_script_bytes(txin, estimate_size)); }

Bytes serialize_witness_bytes(const TxInput& txin, bool estimate_size) {
  if (txin.witness) return *txin.witness;
  if (txin.is_coinbase_input()) return {};
  const auto* p = dynamic_cast<const PartialTxInput*>(&txin);
  // A plain input without a witness is no segwit input: the empty stack.
  if (!p) return Bytes{0x00};
  // While estimating, the address guess decides segwit-ness as it decides
  // the scriptSig, so that both halves of an input estimate agree.
  if (!p->is_segwit(/*guess_for_address=*/estimate_size)) return Bytes{0x00};
  // Same type choice as for the scriptSig, so a guessed address type puts the signature in exactly
  // one of the two places.
  const std::string type = build_type(*p, estimate_size);
  const char* what = "witness";
  const auto [pks, sigs] = get_siglist(*p, estimate_size);
  if (type == "p2wpkh" || type == "p2wpkh-p2sh")
    return witness_of({item(sigs, 0, what, type), item(pks, 0, what, type)});
  if (type == "p2wsh" || type == "p2wsh-p2sh") {
    std::vector<Bytes> items;
    // The extra element for OP_CHECKMULTISIG again, here as a zero-length item, since a witness
    // holds stack items and not opcodes. For 2-of-3 with 72-byte signatures and 33-byte keys the
    // witness is 1 + 1 + 2 * 73 + 106 = 254 bytes.
    items.emplace_back();
    items.insert(items.end(), sigs.begin(), sigs.end());
    items.push_back(multisig_script_bytes(pks, effective_num_sig(*p, estimate_size)));
    return witness_of(items);
  }
  if (type == "p2pk" || type == "p2pkh" || type == "p2sh") return Bytes{0x00};
  throw UnknownTxinType("cannot construct witness for txin_type: " + type);
}

std::string serialize_witness(const TxInput& txin, bool estimate_size) {
  return bh2u(serialize_witness_bytes(txin, estimate_size));
}

// Finds the script a signature commits to, from the most specific source to the least: the witness
// script, then the redeem script, then one built from the script type and keys.
Bytes get_preimage_script_bytes(const PartialTxInput& txin) {
  if (txin.witness_script) {
    // A separator changes which part of the script later signatures cover. The hashing here uses
    // the whole script, so such scripts are refused.
    if (has_codeseparator(*txin.witness_script)) throw VantorelError("OP_CODESEPARATOR black magic is not supported");
    return *txin.witness_script;
  }
  // For a segwit input the redeem script is only the witness program, which is not what gets
  // signed, so it is passed over.
  if (!txin.is_segwit() && txin.redeem_script) {
    if (has_codeseparator(*txin.redeem_script)) throw VantorelError("OP_CODESEPARATOR black magic is not supported");
    return *txin.redeem_script;
  }
  const std::string& type = txin.script_type;
  const char* what = "preimage_script";
  if (is_multisig_type(type)) return multisig_script_bytes(txin.pubkeys, txin.num_sig);
  // A p2wpkh input has no script of its own to sign; BIP143 has it sign the p2pkh script of the
  // same key hash, so the three types share one result.
  if (type == "p2pkh" || type == "p2wpkh" || type == "p2wpkh-p2sh")
    return bfh(pubkeyhash_to_p2pkh_script(bh2u(hash_160(item(txin.pubkeys, 0, what, type)))));
  if (type == "p2pk") return bfh(public_key_to_p2pk_script(bh2u(item(txin.pubkeys, 0, what, type))));
  throw UnknownTxinType("cannot construct preimage_script for txin_type: " + type);
}

std::string get_preimage_script(const PartialTxInput& txin) { return bh2u(get_preimage_script_bytes(txin)); }

// Writes outpoint, script length, script and sequence. With a 107-byte scriptSig that is 36 + 1 +
// 107 + 4 = 148 bytes. The script is a parameter because signature hashing puts another one in
// place of the scriptSig.
void serialize_input_bytes(Bytes& out, const TxInput& txin, ByteSpan script) {
  txin.prevout.serialize_to_network(out);
  append_var_int(out, script.size());
  out.insert(out.end(), script.begin(), script.end());
  append_le(out, txin.nsequence);
}

std::string serialize_input(const TxInput& txin, std::string_view script_hex) {
  Bytes out;
  serialize_input_bytes(out, txin, bfh(script_hex));
  return bh2u(out);
}

// ---------------------------------------------------------------------------
// Estimation

std::size_t estimated_input_weight(const TxInput& txin, bool is_segwit_tx) {
  const Bytes script = input_script_bytes(txin, /*estimate_size=*/true);
  Bytes ser;
  serialize_input_bytes(ser, txin, script);
  std::size_t witness_size = 0;
  if (txin.is_segwit(/*guess_for_address=*/true)) {
    witness_size = serialize_witness_bytes(txin, /*estimate_size=*/true).size();
  } else if (is_segwit_tx) {
    // In a segwit transaction an input without a witness still writes a zero item count, which is
    // one byte.
    witness_size = 1;
  }
  // Witness bytes weigh one unit and all others four. A native p2wpkh input with 41 base bytes and
  // a 107-byte witness weighs 4 * 41 + 107 = 271.
  return 4 * ser.size() + witness_size;
}

// The 9 is the 8-byte amount and a one-byte script length, which holds for scripts shorter than
// 253 bytes. A 22-byte script gives 31.
std::size_t estimated_output_size(std::string_view address) { return 9 + address_to_script_bytes(address).size(); }

// Rounds up, so a started virtual byte counts in full: a weight of 561 gives 141, not 140.
std::size_t virtual_size_from_weight(std::size_t weight) { return (weight + 3) / 4; }

std::size_t Transaction::estimated_total_size() const {
  if (is_complete()) {
    // A complete transaction has its real size.
    if (auto raw = raw_cache()) return raw->size() / 2;
    return serialize_to_network_bytes().size();
  }
  return serialize_to_network_bytes(/*estimate_size=*/true).size();
}

std::size_t Transaction::estimated_witness_size() const {
  const bool estimate = !is_complete();
  // Without a segwit input there is no marker or flag either, so the size is zero and not two.
  if (!is_segwit(/*guess_for_address=*/estimate)) return 0;
  std::size_t size = 2;  // marker and flag
  for (const auto& txin : inputs()) size += serialize_witness_bytes(txin, estimate).size();
  return size;
}

// The subtraction is unsigned. Both sizes choose between real and estimated data by is_complete(),
// and they have to keep doing so, or the witness part could exceed the total and wrap around.
std::size_t Transaction::estimated_base_size() const { return estimated_total_size() - estimated_witness_size(); }

std::size_t Transaction::estimated_weight() const {
  const std::size_t total = estimated_total_size();
  const std::size_t base = total - estimated_witness_size();
  // The total already counts base bytes once, so three more make the factor of four. With 222
  // bytes in total, 109 of them witness, the base is 113 and the weight 3 * 113 + 222 = 561.
  return 3 * base + total;
}

std::size_t Transaction::estimated_size() const { return virtual_size_from_weight(estimated_weight()); }

// ---------------------------------------------------------------------------
// Finalising

void PartialTxInput::finalize() {
  // Once script_sig and witness are in place, the data used to build them is no longer needed.
  // This must run last, since the builders read part_sigs and both scripts.
  const auto clear_fields_when_finalized = [this] {
    part_sigs.clear();
    sighash.reset();
    bip32_paths.clear();
    redeem_script.reset();
    witness_script.reset();
  };
  if (script_sig && witness) {
    clear_fields_when_finalized();
    return;
  }
  if (is_complete()) {
    // Both parts are built before either is stored. If the second one throws, the input keeps its
    // old state and can still be signed.
    Bytes new_script_sig = input_script_bytes(*this);
    Bytes new_witness = serialize_witness_bytes(*this);
    script_sig = std::move(new_script_sig);
    witness = std::move(new_witness);
    clear_fields_when_finalized();
  }
}

void PartialTransaction::finalize_psbt() {
  // The elements reached through this are the transaction's own inputs, not copies, so finalize()
  // below changes the transaction.
  const auto ins = inputs();
  // Every input is checked before the first one is changed.
  std::optional<BIP143SharedTxDigestFields> shared;
  for (std::size_t i = 0; i < ins.size(); ++i) {
    const PartialTxInput& txin = ins[i];
    // Incomplete inputs are no error: they are skipped here, and finalize() leaves them open too.
    // An input that passes the full check needs no second look; the others are gone through again
    // to name the failing signature.
    if (!txin.is_complete() || input_complete_with(txin, i, shared)) continue;
    // A new one for each input, because it holds that input's hash. The shared fields outside the
    // loop belong to the whole transaction.
    SighashForCheck sighash;
    for (const auto& [pk, sig] : txin.signatures_for_finalizing()) {
      const PartialSigCheck check = check_partial_signature_of(txin, i, pk, sig, shared, sighash);
      if (!check.valid())
        throw VantorelError("Cannot finalise input " + std::to_string(i) + ": the signature by " + bh2u(pk) + " " +
                            check.reason);
    }
  }
  for (auto& txin : ins) txin.finalize();
  invalidate_ser_cache();
}

// ---------------------------------------------------------------------------
// Signature hashes and signing

BIP143SharedTxDigestFields PartialTransaction::get_bip143_shared_txdigest_fields() const {
  // Hashes the outpoints, sequences and outputs of the whole transaction. None of these contain
  // signatures, so one result serves for signing every input, but it is stale once an input, a
  // sequence or an output changes.
  Bytes prevouts, sequences, outs;
  const auto ins = inputs();
  // An outpoint takes 36 bytes, a 32-byte transaction id and a 4-byte index; a sequence takes 4.
  prevouts.reserve(36 * ins.size());
  sequences.reserve(4 * ins.size());
  for (const auto& txin : ins) {
    txin.prevout.serialize_to_network(prevouts);
    append_le(sequences, txin.nsequence);
  }
  for (const auto& o : outputs()) o.serialize_to_network(outs);
  return BIP143SharedTxDigestFields{sha256d(prevouts), sha256d(sequences), sha256d(outs)};
}

namespace {

// The SIGHASH_ALL preimage of input `txin_index` of `tx`, signing `script`
// (BIP143 when `segwit`, which needs the amount).  `txin` is that input or a
// copy of it with other signing data.
Bytes sighash_all_preimage(const PartialTransaction& tx, const PartialTxInput& txin, std::size_t txin_index,
                           ByteSpan script, bool segwit, const BIP143SharedTxDigestFields* shared) {
  Bytes out;
  append_le(out, tx.version());
  if (segwit) {
    // Declared outside the inner block, because shared may point to it until the end of this
    // branch.
    BIP143SharedTxDigestFields computed;
    if (!shared) {
      computed = tx.get_bip143_shared_txdigest_fields();
      shared = &computed;
    }
    // BIP143 hashes the amount being spent, so without it no correct preimage exists.
    const auto amount = txin.value_sats();
    if (!amount) throw MissingTxInputAmount("the value of segwit input " + std::to_string(txin_index) + " is unknown");
    out.insert(out.end(), shared->hashPrevouts.begin(), shared->hashPrevouts.end());
    out.insert(out.end(), shared->hashSequence.begin(), shared->hashSequence.end());
    txin.prevout.serialize_to_network(out);
    append_var_int(out, script.size());
    out.insert(out.end(), script.begin(), script.end());
    append_le(out, *amount);
    append_le(out, txin.nsequence);
    out.insert(out.end(), shared->hashOutputs.begin(), shared->hashOutputs.end());
  } else {
    static const Bytes kEmpty;
    const auto ins = tx.inputs();
    append_var_int(out, ins.size());
    // The older format repeats all inputs, with the signed script at the input being signed and an
    // empty script at every other one. Its length, and so the hashing work for each signature,
    // grows with the number of inputs.
    for (std::size_t k = 0; k < ins.size(); ++k)
      serialize_input_bytes(out, ins[k], k == txin_index ? script : ByteSpan(kEmpty));
    const auto outs = tx.outputs();
    append_var_int(out, outs.size());
    for (const auto& o : outs) o.serialize_to_network(out);
  }
  append_le(out, tx.locktime());
  // The hash type takes four bytes in the preimage, although the signature itself carries only
  // one.
  append_le(out, static_cast<std::uint32_t>(SIGHASH_ALL));
  return out;
}

}  // namespace

Bytes PartialTransaction::serialize_preimage_bytes(std::size_t txin_index,
                                                   const BIP143SharedTxDigestFields* shared) const {
  const PartialTxInput& txin = inputs().at(txin_index);
  // An unset sighash means SIGHASH_ALL. Any other type is refused, since the preimage built here
  // covers all inputs and outputs.
  const std::uint32_t sighash = txin.sighash.value_or(SIGHASH_ALL);
  if (sighash != SIGHASH_ALL) throw VantorelError("only SIGHASH_ALL signing is supported!");
  const Bytes preimage_script = get_preimage_script_bytes(txin);
  // With a null shared pointer the common hashes are computed for this call; passing them in saves
  // that work when several inputs are hashed.
  return sighash_all_preimage(*this, txin, txin_index, preimage_script, txin.is_segwit(), shared);
}

std::string PartialTransaction::serialize_preimage(std::size_t txin_index,
                                                   const BIP143SharedTxDigestFields* shared) const {
  return bh2u(serialize_preimage_bytes(txin_index, shared));
}

namespace {

// DER signature and the sighash byte.
Bytes sign_with_key(const PartialTransaction& tx, std::size_t txin_index, const ECPrivkey& key,
                    const BIP143SharedTxDigestFields* shared) {
  const PartialTxInput& txin = tx.inputs().at(txin_index);
  // Runs before hashing, so an input refused by validate_data never gets a signature.
  txin.validate_data(/*for_signing=*/true);
  const Bytes pre_hash = sha256d(tx.serialize_preimage_bytes(txin_index, shared));
  Bytes sig = key.sign_transaction(pre_hash);
  sig.push_back(static_cast<std::uint8_t>(SIGHASH_ALL));
  return sig;
}

}  // namespace

// Returns the signature without attaching it; add_signature_to_txin is the step that stores it.
std::string PartialTransaction::sign_txin(std::size_t txin_index, ByteSpan privkey,
                                          const BIP143SharedTxDigestFields* shared) const {
  return bh2u(sign_with_key(*this, txin_index, ECPrivkey(privkey), shared));
}

// The map is keyed by the hex of the public key, and the first member of each pair is the secret.
// Keys that no input lists are ignored.
void PartialTransaction::sign(const KeyPairs& keypairs) {
  const auto ins = inputs();
  // Every input that is going to be signed is checked before the first
  // signature is made, so that a refused input leaves no signatures behind.
  // Signatures that do not verify are dropped first, so an input complete
  // only by such a signature is signed again.
  std::optional<BIP143SharedTxDigestFields> checked;
  for (std::size_t i = 0; i < ins.size(); ++i) {
    // A copy, so the signatures dropped in this pass are gone only for the completeness question
    // and the transaction stays as it was if a later input is refused.
    PartialTxInput txin = ins[i];
    SighashForCheck sighash;
    std::erase_if(txin.part_sigs, [&](const auto& entry) {
      // The check is given the live input and not the copy, so its results land in the live
      // checked_sigs_ and the removal further down need not verify again. Signatures that merely
      // cannot be checked are kept.
      return check_partial_signature_of(ins[i], i, entry.first, entry.second, checked, sighash).result ==
             PartialSigCheck::Result::INVALID;
    });
    if (txin.is_complete()) continue;
    // An input for which no key is held is not validated, so another party's incomplete data does
    // not stop the signing of one's own inputs.
    const bool has_key = std::any_of(txin.pubkeys.begin(), txin.pubkeys.end(),
                                     [&](const Bytes& pk) { return keypairs.count(bh2u(pk)) != 0; });
    if (has_key) {
      txin.validate_data(/*for_signing=*/true);
      txin.validate_spent_amount();
    }
  }
  // The removal on the real inputs, delayed until every input has passed the checks above.
  remove_invalid_partial_signatures();
  const BIP143SharedTxDigestFields shared = get_bip143_shared_txdigest_fields();
  // One key object per signing key, however many inputs it signs.  The
  // public key is the one named in the input: it is parsed, not computed
  // again, and each signature is checked against it before it is kept.
  std::map<std::string, ECPrivkey> keys;
  for (std::size_t i = 0; i < ins.size(); ++i) {
    PartialTxInput& txin = ins[i];
    const std::vector<Bytes> pubkeys = txin.pubkeys;
    for (const auto& pk : pubkeys) {
      // Asked again before each key, so signing stops as soon as the input has enough: a 2-of-3
      // input with all three keys at hand takes two signatures.
      if (txin.is_complete()) break;
      const std::string pk_hex = bh2u(pk);
      auto kp = keypairs.find(pk_hex);
      if (kp == keypairs.end()) continue;
      tx_logger().info("adding signature for " + pk_hex);
      auto it = keys.find(pk_hex);
      if (it == keys.end()) it = keys.emplace(pk_hex, ECPrivkey::from_secret_and_public_key(kp->second.first, pk)).first;
      txin.part_sigs[pk] = sign_with_key(*this, i, it->second, &shared);
      // The builders return a stored scriptSig or witness first, so an old one would hide the new
      // signature.
      txin.script_sig.reset();
      txin.witness.reset();
    }
  }
  // is_complete() may have to verify signatures, so it is asked only when the message will be
  // written.
  if (tx_logger().is_enabled_for(LogLevel::DEBUG))
    tx_logger().debug(std::string("is_complete ") + (is_complete() ? "True" : "False"));
  invalidate_ser_cache();
}

// Stores the pair without verifying it and replaces an earlier signature by the same key. The
// check comes later, in is_complete() or finalize_psbt(); update_signatures verifies before it
// calls this.
void PartialTransaction::add_signature_to_txin(std::size_t txin_index, std::string_view signing_pubkey_hex,
                                               std::string_view sig_hex) {
  PartialTxInput& txin = inputs().at(txin_index);
  txin.part_sigs[bfh(signing_pubkey_hex)] = bfh(sig_hex);
  txin.script_sig.reset();
  txin.witness.reset();
  invalidate_ser_cache();
}

// Takes one signature for each input, in input order, with an empty string where there is none.
// The signatures come without keys, so the signer is recovered from the signature and the hash.
void PartialTransaction::update_signatures(const std::vector<std::string>& signatures) {
  if (is_complete()) return;
  const auto ins = inputs();
  if (ins.size() != signatures.size())
    throw VantorelError("expected " + std::to_string(ins.size()) + " signatures; got " +
                        std::to_string(signatures.size()));
  // What a device sends is checked whole before anything is attached: the
  // sighash byte (this wallet makes and accepts SIGHASH_ALL only; the digest
  // the signature is checked against is the SIGHASH_ALL one), the DER form,
  // and that the input may be signed at all.  The signature is kept in its
  // low-s form, the only one the network relays.
  struct Given {
    Bytes sig;           // low-s DER + sighash byte
    Bytes sig_string;    // compact, low s
    Bytes pre_hash;
  };
  // An entry stays empty when its input has nothing new to attach.
  std::vector<std::optional<Given>> given(ins.size());
  for (std::size_t i = 0; i < ins.size(); ++i) {
    const PartialTxInput& txin = ins[i];
    const std::string& sig_hex = signatures[i];
    if (sig_hex.empty()) continue;  // nothing given for this input
    const Bytes raw = bfh(sig_hex);
    if (raw.empty()) continue;
    if (raw.back() != static_cast<std::uint8_t>(SIGHASH_ALL))
      throw VantorelError("signature for input " + std::to_string(i) + " has sighash type " +
                          std::to_string(raw.back()) + ": only SIGHASH_ALL signatures are accepted");
    Given g;
    // The last byte is the sighash type and not part of the DER data. Going to the compact form
    // and back gives the low-s encoding.
    g.sig_string = sig_string_from_der_sig(ByteSpan(raw).first(raw.size() - 1));
    g.sig = der_sig_from_sig_string(g.sig_string);
    g.sig.push_back(static_cast<std::uint8_t>(SIGHASH_ALL));
    // Compared in both forms, because a signature attached earlier by another route may still have
    // the encoding it arrived with.
    const bool known = std::any_of(txin.part_sigs.begin(), txin.part_sigs.end(),
                                   [&](const auto& kv) { return kv.second == g.sig || kv.second == raw; });
    if (known) continue;
    txin.validate_data(/*for_signing=*/true);
    txin.validate_spent_amount();
    g.pre_hash = sha256d(serialize_preimage_bytes(i));
    given[i] = std::move(g);
  }
  // Attaching starts only after the loop above has gone through every entry, so one malformed
  // signature leaves all inputs unchanged.
  for (std::size_t i = 0; i < ins.size(); ++i) {
    if (!given[i]) continue;
    const Given& g = *given[i];
    const PartialTxInput& txin = ins[i];
    // Up to four public keys fit one signature and hash, and the signature does not say which is
    // right, so each candidate is tried until one is listed in the input. If none is, nothing is
    // attached for this input and no error is raised.
    for (int recid = 0; recid < 4; ++recid) {
      ECPubkey public_key;
      try {
        public_key = ECPubkey::from_sig_string(g.sig_string, recid, g.pre_hash);
      } catch (const InvalidECPointException&) {
        // Not every recovery id leads to a point on the curve, so a failure here only rules out
        // this candidate.
        continue;
      }
      const Bytes pk = public_key.get_public_key_bytes(/*compressed=*/true);
      if (std::find(txin.pubkeys.begin(), txin.pubkeys.end(), pk) == txin.pubkeys.end()) continue;
      try {
        public_key.verify_message_hash(g.sig_string, g.pre_hash);
      } catch (const std::exception&) {
        tx_logger().exception("");
        continue;
      }
      const std::string pk_hex = bh2u(pk);
      const std::string sig_hex = bh2u(g.sig);
      tx_logger().info("adding sig: txin_idx=" + std::to_string(i) + ", signing_pubkey=" + pk_hex + ", sig=" + sig_hex);
      add_signature_to_txin(i, pk_hex, sig_hex);
      break;
    }
  }
  invalidate_ser_cache();
}

// ---------------------------------------------------------------------------
// Checking partial signatures

namespace {

using CheckResult = PartialSigCheck::Result;

bool is_p2sh_script(ByteSpan s) { return match_script_against_template(s, SCRIPTPUBKEY_TEMPLATE_P2SH()); }
// A version 0 witness program of `length` bytes (20 or 32).
bool is_v0_program(ByteSpan s, std::size_t length) {
  // The two extra bytes are the version opcode and the push length, so the programs are 22 and 34
  // bytes long. The length is what tells a key hash from a script hash.
  return s.size() == length + 2 && match_script_against_template(s, SCRIPTPUBKEY_TEMPLATE_WITNESS_V0());
}

std::string sighash_text(std::uint32_t t) { return fmt::format("0x{:02x}", t); }

// The script a signature of an input commits to and whether it is a segwit
// one, as the network will see it: from the spent output's script with the
// redeem and witness scripts it needs.  Without the spent output only the
// wallet's hints tell.
struct ScriptCode {
  // Empty when the signed script could not be determined, and then reason says why.
  std::optional<Bytes> script;
  // Selects the BIP143 preimage, which also makes the amount necessary.
  bool segwit = false;
  std::string reason;  // why there is none
};

// Peels the spent output's script layer by layer: P2SH gives way to its redeem script, and a
// 32-byte witness program to its witness script. Each supplied script must hash to what the layer
// above commits to, since a check against any other script would say nothing about the spend.
ScriptCode script_code_of(const PartialTxInput& txin) {
  ScriptCode code;
  try {
    const std::optional<Bytes> spk = txin.scriptpubkey();
    if (!spk) {
      try {
        // This is the script source that signing uses, so a signature made from the same hints is
        // checked against the hash it was made for.
        code.script = get_preimage_script_bytes(txin);
        code.segwit = txin.is_segwit();
      } catch (const VantorelError&) {
        code.reason = "cannot be checked: the script the input spends is unknown";
      }
      return code;
    }
    ByteSpan script(*spk);
    if (is_p2sh_script(script)) {
      // A P2SH script is OP_HASH160, a length byte, the 20-byte hash and OP_EQUAL, so the hash
      // lies at bytes 2 to 21.
      if (!txin.redeem_script || hash_160(*txin.redeem_script) != Bytes(script.begin() + 2, script.begin() + 22)) {
        code.reason = "cannot be checked: the redeem script of the output it spends is missing";
        return code;
      }
      // The redeem script takes the place of the output script and goes through the tests below,
      // which is how nested segwit gets the same treatment as native.
      script = ByteSpan(*txin.redeem_script);
    }
    if (is_v0_program(script, 20)) {
      code.script = bfh(pubkeyhash_to_p2pkh_script(bh2u(script.subspan(2))));
      code.segwit = true;
      return code;
    }
    if (is_v0_program(script, 32)) {
      // A witness script is committed to by a single SHA-256, unlike the redeem script with its
      // 20-byte hash.
      if (!txin.witness_script || sha256(*txin.witness_script) != Bytes(script.begin() + 2, script.end())) {
        code.reason = "cannot be checked: the witness script of the output it spends is missing";
        return code;
      }
      script = ByteSpan(*txin.witness_script);
      code.segwit = true;
    } else if (is_witness_program_script(script)) {
      code.reason = "cannot be checked: the output it spends is no version 0 witness program";
      return code;
    }
    // What is left is the script signed as it stands: a plain output script, a redeem script or a
    // witness script.
    const Bytes signed_script(script.begin(), script.end());
    if (has_codeseparator(signed_script)) {
      code.reason = "cannot be checked: the script it signs has an OP_CODESEPARATOR";
      return code;
    }
    code.script = signed_script;
  } catch (const std::exception&) {
    // The segwit flag may already be set when a later step throws, so the whole result is reset
    // before the reason is given.
    code = ScriptCode{};
    code.reason = "cannot be checked: the script the input spends cannot be read";
  }
  return code;
}

}  // namespace

PartialSigCheck PartialTransaction::check_partial_signature(std::size_t txin_index, ByteSpan pubkey,
                                                            ByteSpan sig) const {
  std::optional<BIP143SharedTxDigestFields> shared;
  SighashForCheck sighash;
  return check_partial_signature_of(inputs().at(txin_index), txin_index, pubkey, sig, shared, sighash);
}

// Checks the form first, then the hash, then the signature itself. INVALID means the signature is
// bad and may be dropped; UNCHECKED means the data to judge it is lacking, and callers keep it.
// The caller owns shared and sighash: shared may serve all inputs of an unchanged transaction,
// while sighash must be new for each input.
PartialSigCheck PartialTransaction::check_partial_signature_of(const PartialTxInput& txin, std::size_t txin_index,
                                                               ByteSpan pubkey, ByteSpan sig,
                                                               std::optional<BIP143SharedTxDigestFields>& shared,
                                                               SighashForCheck& sighash) const {
  const std::uint32_t wanted = txin.sighash.value_or(SIGHASH_ALL);
  if (sig.empty()) return {CheckResult::INVALID, "is empty"};
  if (sig.back() != wanted)
    return {CheckResult::INVALID,
            "has sighash type " + sighash_text(sig.back()) + ", not the " + sighash_text(wanted) + " the input asks for"};
  if (wanted != SIGHASH_ALL)
    return {CheckResult::UNCHECKED,
            "cannot be checked: the input asks for sighash type " + sighash_text(wanted) + ", not SIGHASH_ALL"};
  // The canonical form is the one the network relays: strict DER with a
  // low s, which is what this encoder writes back for it.
  const ByteSpan der = sig.first(sig.size() - 1);
  Bytes sig64;
  try {
    sig64 = sig_string_from_der_sig(der);
    // Decoding and encoding again must give the same bytes. A high s or loose DER comes back
    // different, and the emptied sig64 then marks the failure.
    if (der_sig_from_sig_string(sig64) != Bytes(der.begin(), der.end())) sig64.clear();
  } catch (const std::exception&) {
    sig64.clear();
  }
  if (sig64.empty()) return {CheckResult::INVALID, "is not a canonical DER signature with a low s"};

  // The hash is the same for every signature of the input: worked out once.
  if (!sighash) {
    const ScriptCode code = script_code_of(txin);
    if (!code.script) {
      // An empty digest with a reason is remembered too, so further signatures of this input get
      // the same answer without another attempt.
      sighash.emplace(Bytes{}, code.reason);
    } else if (code.segwit && !txin.value_sats()) {
      sighash.emplace(Bytes{}, "cannot be checked: the amount the input spends is unknown");
    } else {
      try {
        // The common hashes are computed at the first segwit input that needs them and left with
        // the caller for the next ones.
        if (code.segwit && !shared) shared = get_bip143_shared_txdigest_fields();
        sighash.emplace(sha256d(sighash_all_preimage(*this, txin, txin_index, *code.script, code.segwit,
                                                     code.segwit ? &*shared : nullptr)),
                        "");
      } catch (const std::exception& e) {
        sighash.emplace(Bytes{}, std::string("cannot be checked: ") + e.what());
      }
    }
  }
  if (sighash->first.empty()) return {CheckResult::UNCHECKED, sighash->second};
  const Bytes& digest = sighash->first;

  auto& cache = txin.checked_sigs_;
  // The digest is part of the match, so a result from before the transaction changed is not used
  // again. Key and signature are compared in full.
  const auto hit = std::find_if(cache.begin(), cache.end(), [&](const PartialTxInput::CheckedSig& c) {
    return c.sighash_digest == digest && std::equal(c.pubkey.begin(), c.pubkey.end(), pubkey.begin(), pubkey.end()) &&
           std::equal(c.sig.begin(), c.sig.end(), sig.begin(), sig.end());
  });
  bool valid;
  if (hit != cache.end()) {
    valid = hit->valid;
  } else {
    valid = verify_signature(pubkey, sig64, digest);
    // Bounded: a transaction changed many times keeps only recent checks.
    if (cache.size() >= 64) cache.clear();
    cache.push_back({Bytes(pubkey.begin(), pubkey.end()), Bytes(sig.begin(), sig.end()), digest, valid});
  }
  if (!valid) return {CheckResult::INVALID, "does not verify"};
  return {CheckResult::VALID, ""};
}

// Goes beyond the input's own is_complete(), which can be true while a signature does not verify:
// each signature that would go into the script is checked as well, and the first one that fails
// the check makes the answer false.
bool PartialTransaction::input_complete_with(const PartialTxInput& txin, std::size_t txin_index,
                                             std::optional<BIP143SharedTxDigestFields>& shared) const {
  if (!txin.is_complete()) return false;
  // Final already, or complete without signatures: nothing to check.
  if (txin.script_sig && txin.witness) return true;
  if (txin.is_coinbase_input()) return true;
  // Without segwit the scriptSig is all an input needs, so it is final even with no witness set.
  if (txin.script_sig && !txin.is_segwit()) return true;
  SighashForCheck sighash;
  for (const auto& [pk, sig] : txin.signatures_for_finalizing())
    if (!check_partial_signature_of(txin, txin_index, pk, sig, shared, sighash).valid()) return false;
  return true;
}

bool PartialTransaction::is_input_complete(std::size_t txin_index) const {
  std::optional<BIP143SharedTxDigestFields> shared;
  return input_complete_with(inputs().at(txin_index), txin_index, shared);
}

bool PartialTransaction::is_complete() const {
  const auto ins = inputs();
  // The cheap question first: most transactions asked are unsigned.
  if (!std::all_of(ins.begin(), ins.end(), [](const PartialTxInput& t) { return t.is_complete(); })) return false;
  // Shared by all inputs, so the common hashes are computed at most once in this call.
  std::optional<BIP143SharedTxDigestFields> shared;
  for (std::size_t i = 0; i < ins.size(); ++i)
    if (!input_complete_with(ins[i], i, shared)) return false;
  return true;
}

// Changes only the input it is given and leaves the serialization cache alone, which the caller
// has to drop if the returned count is not zero.
std::size_t PartialTransaction::remove_invalid_signatures_of(PartialTxInput& txin, std::size_t txin_index,
                                                             std::optional<BIP143SharedTxDigestFields>& shared) const {
  std::vector<Bytes> invalid;
  SighashForCheck sighash;
  for (const auto& [pk, sig] : txin.part_sigs) {
    const PartialSigCheck check = check_partial_signature_of(txin, txin_index, pk, sig, shared, sighash);
    if (check.result != CheckResult::INVALID) continue;
    tx_logger().warning("input " + std::to_string(txin_index) + ": dropping the partial signature by " + bh2u(pk) +
                        ", which " + check.reason);
    // Only noted here, since erasing from part_sigs inside the loop would invalidate the iterator
    // it runs on.
    invalid.push_back(pk);
  }
  for (const auto& pk : invalid) txin.part_sigs.erase(pk);
  return invalid.size();
}

std::size_t PartialTransaction::remove_invalid_partial_signatures() {
  const auto ins = inputs();
  std::optional<BIP143SharedTxDigestFields> shared;
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < ins.size(); ++i) dropped += remove_invalid_signatures_of(ins[i], i, shared);
  // When nothing was dropped, the inputs are unchanged and the cached serialization still holds.
  if (dropped) invalidate_ser_cache();
  return dropped;
}

}  // namespace vantorel
