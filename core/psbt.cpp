/*
 * Reads, checks, merges and writes partially signed transactions in the BIP174 format.
 * from_raw_psbt turns hex, base64 or raw bytes into a transaction built from the unsigned one,
 * lets each input and output read its own map in order, and validates the inputs once their maps
 * are complete. Combining and joining work on that object, and serialize_psbt writes it back, with
 * inputs that are ready in final form. The network serialisation is cached in the base class, so
 * code that changes inputs, outputs or signatures through references has to call
 * invalidate_ser_cache afterwards.
 */
#include "core/psbt.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/tx_sign.h"
#include "core/util.h"

namespace vantorel {

namespace {

// The same five bytes are recognised as text in from_raw_psbt: "70736274ff" in hex and "cHNidP" in
// base64. They are 40 bits, so six base64 characters (36 bits) are fixed and the seventh already
// depends on the byte that follows.
constexpr std::uint8_t kPsbtMagic[5] = {'p', 's', 'b', 't', 0xff};

// The argument may be a number cast from a file, so a value outside the enumerators must be
// expected: it reaches the end and gives null, which repr turns into the bare number.
const char* name_of(PSBTGlobalType kt) {
  switch (kt) {
    case PSBTGlobalType::UNSIGNED_TX: return "UNSIGNED_TX";
    case PSBTGlobalType::XPUB: return "XPUB";
    case PSBTGlobalType::VERSION: return "VERSION";
  }
  return nullptr;
}

const char* name_of(PSBTInputType kt) {
  switch (kt) {
    case PSBTInputType::NON_WITNESS_UTXO: return "NON_WITNESS_UTXO";
    case PSBTInputType::WITNESS_UTXO: return "WITNESS_UTXO";
    case PSBTInputType::PARTIAL_SIG: return "PARTIAL_SIG";
    case PSBTInputType::SIGHASH_TYPE: return "SIGHASH_TYPE";
    case PSBTInputType::REDEEM_SCRIPT: return "REDEEM_SCRIPT";
    case PSBTInputType::WITNESS_SCRIPT: return "WITNESS_SCRIPT";
    case PSBTInputType::BIP32_DERIVATION: return "BIP32_DERIVATION";
    case PSBTInputType::FINAL_SCRIPTSIG: return "FINAL_SCRIPTSIG";
    case PSBTInputType::FINAL_SCRIPTWITNESS: return "FINAL_SCRIPTWITNESS";
  }
  return nullptr;
}

const char* name_of(PSBTOutputType kt) {
  switch (kt) {
    case PSBTOutputType::REDEEM_SCRIPT: return "REDEEM_SCRIPT";
    case PSBTOutputType::WITNESS_SCRIPT: return "WITNESS_SCRIPT";
    case PSBTOutputType::BIP32_DERIVATION: return "BIP32_DERIVATION";
  }
  return nullptr;
}

// The enum type picks the name_of overload, while `table` supplies the printed prefix, so the two
// must belong together. A partial signature gives "<PSBTInputType.PARTIAL_SIG: 2>"; a type without
// a name gives just its number.
template <typename E>
std::string repr(const char* table, E kt) {
  const auto n = std::to_string(static_cast<std::uint64_t>(kt));
  const char* name = name_of(kt);
  if (!name) return n;
  return std::string("<") + table + "." + name + ": " + n + ">";
}

[[noreturn]] void duplicate(const std::string& kt_repr) { throw SerializationError("duplicate key: " + kt_repr); }

// The key meant here is what follows the type number. A field that can occur once per map has
// nothing there, and leftover bytes would otherwise be lost without notice when the field is
// stored.
void require_empty_key(const PSBTSection::Entry& e, const std::string& kt_repr) {
  if (!e.key.empty()) throw SerializationError("key for " + kt_repr + " must be empty");
}

// 33 bytes is the length of a compressed public key and 65 of an uncompressed one. Only the length
// is tested; whether the bytes are a point on the curve is not looked at here.
void require_pubkey_key(const PSBTSection::Entry& e, const std::string& kt_repr) {
  if (e.key.size() != 33 && e.key.size() != 65)
    throw SerializationError("key for " + kt_repr + " has unexpected length: " + std::to_string(e.key.size()));
}

// Takes the key with its type number already in front. Unknown entries are kept under that full
// key, so they go out with the key and value bytes they came with.
void write_raw_kv(Bytes& out, ByteSpan full_key, ByteSpan value) {
  append_var_int(out, full_key.size());
  out.insert(out.end(), full_key.begin(), full_key.end());
  append_var_int(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// Bytes that are not there count as zero at the high end: 01 02 gives 0x0201 = 513, and an empty
// span gives 0. The global VERSION field relies on this, while the sighash and path readers pass
// exactly four bytes.
std::uint32_t read_le32(ByteSpan b) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < b.size() && i < 4; ++i) v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
  return v;
}

// The inverse of read_le32 for four bytes: 0x80000001 becomes 01 00 00 80.
Bytes le32(std::uint32_t v) {
  return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
               static_cast<std::uint8_t>(v >> 24)};
}

json origin_json(const KeyOrigin& o) {
  return json::array({bh2u(o.first), convert_bip32_intpath_to_strpath(o.second)});
}

json paths_json(const std::map<Bytes, KeyOrigin>& paths) {
  json d = json::object();
  for (const auto& [pk, o] : paths) d[bh2u(pk)] = origin_json(o);
  return d;
}

json bytes_map_json(const std::map<Bytes, Bytes>& m) {
  json d = json::object();
  for (const auto& [k, v] : m) d[bh2u(k)] = bh2u(v);
  return d;
}

// Keeps "not there" apart from "there but empty": the first is null, the second an empty text.
json opt_hex(const std::optional<Bytes>& b) { return b ? json(bh2u(*b)) : json(nullptr); }

// A serialised witness starts with its item count, so the single byte 00 is a stack of no items.
// That differs from no value, which means that no witness is known.
bool is_empty_witness_stack(const Bytes& w) { return w.size() == 1 && w[0] == 0x00; }

// The scriptSig of a p2sh-wrapped segwit input: one push of a witness
// program.
bool is_push_of_witness_program(const Bytes& script_sig) {
  // The scriptSig may be arbitrary bytes from a file, so a script that cannot be parsed is
  // answered with false instead of an exception. The `data` test keeps opcodes that push nothing
  // from being dereferenced.
  try {
    const std::vector<ScriptOp> ops = script_GetOp(script_sig);
    return ops.size() == 1 && ops[0].data && is_witness_program_script(*ops[0].data);
  } catch (const MalformedBitcoinScript&) {
    return false;
  }
}

}  // namespace

std::string psbt_key_type_repr(PSBTGlobalType kt) { return repr("PSBTGlobalType", kt); }
std::string psbt_key_type_repr(PSBTInputType kt) { return repr("PSBTInputType", kt); }
std::string psbt_key_type_repr(PSBTOutputType kt) { return repr("PSBTOutputType", kt); }

// Packs the value of a BIP32 derivation field: the fingerprint as it is, then four little-endian
// bytes per path step. Fingerprint aabbccdd with the path 0x80000054, 1 gives aabbccdd 54000080
// 01000000, which is 12 bytes.
Bytes pack_bip32_root_fingerprint_and_int_path(ByteSpan fingerprint, const std::vector<std::uint32_t>& path) {
  if (fingerprint.size() != 4) throw ValueError("unexpected xfp length. xfp=" + bh2u(fingerprint));
  Bytes out(fingerprint.begin(), fingerprint.end());
  out.reserve(4 + 4 * path.size());
  for (std::uint32_t i : path) {
    const Bytes b = le32(i);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// The reverse of the packing above. Four bytes alone are valid and mean an empty path, that is the
// root key itself; 12 bytes give 12 / 4 - 1 = 2 steps, and a length such as 7 is refused.
KeyOrigin unpack_bip32_root_fingerprint_and_int_path(ByteSpan packed) {
  if (packed.size() < 4 || packed.size() % 4 != 0)
    throw SerializationError("unexpected packed path length. path=" + bh2u(packed));
  KeyOrigin o;
  o.first.assign(packed.begin(), packed.begin() + 4);
  for (std::size_t i = 4; i < packed.size(); i += 4) o.second.push_back(read_le32(packed.subspan(i, 4)));
  return o;
}

// ---------------------------------------------------------------------------
// PSBTSection

std::optional<PSBTSection::Entry> PSBTSection::get_next_kv_from_stream(BCDataStream& vds) {
  // An entry is a key length, the key, a value length and the value. A key length of zero is the
  // end mark of the map and gives no value, which ends the caller's loop with the cursor on the
  // first byte of the next map.
  Entry e;
  try {
    const std::uint64_t key_size = vds.read_compact_size();
    if (key_size == 0) return std::nullopt;
    // The declared length is compared with what is left before anything is read, so a huge number
    // in a damaged file cannot ask for a huge buffer, and the cast to size_t below cannot cut it
    // short.
    if (key_size > vds.remaining()) throw UnexpectedEndOfStream();
    e.full_key = vds.read_bytes(static_cast<std::size_t>(key_size));
  } catch (const UnexpectedEndOfStream&) {
    throw;
  } catch (const SerializationError&) {
    // A length that cannot be read is reported as the end of the stream as well. While input and
    // output maps are read, from_raw_psbt turns that error into its message about the number of
    // maps.
    throw UnexpectedEndOfStream();
  }
  // The key has a structure of its own: a compact-size type number, then the key data. A partial
  // signature's key of 34 bytes starting with 02 gives type 2 and a 33-byte public key. `full_key`
  // keeps both parts together for entries of unknown type.
  BCDataStream key_stream;
  key_stream.write(e.full_key);
  e.key_type = key_stream.read_compact_size();
  e.key = key_stream.read_bytes(key_stream.remaining());
  try {
    const std::uint64_t val_size = vds.read_compact_size();
    if (val_size > vds.remaining()) throw UnexpectedEndOfStream();
    e.value = vds.read_bytes(static_cast<std::size_t>(val_size));
  } catch (const UnexpectedEndOfStream&) {
    throw;
  } catch (const SerializationError&) {
    throw UnexpectedEndOfStream();
  }
  return e;
}

// Joins type number and key data into the full key before writing. Type 0 without key data has the
// full key 00, so the entry starts with 01 00, followed by the value's length and the value.
void PSBTSection::write_kv(Bytes& out, std::uint64_t key_type, ByteSpan value, ByteSpan key) {
  Bytes full_key = var_int_bytes(key_type);
  full_key.insert(full_key.end(), key.begin(), key.end());
  write_raw_kv(out, full_key, value);
}

// Hands each entry to the parse_psbt_section_kv of the concrete class. The maps follow one another
// without an index, so sections must be parsed in the order of the inputs and then the outputs.
void PSBTSection::parse_psbt_section(BCDataStream& vds) {
  while (auto e = get_next_kv_from_stream(vds)) parse_psbt_section_kv(*e);
}

// The end mark is written for an empty map too. Without it the reader would take the next map for
// this one, as it tells maps apart by these marks alone.
void PSBTSection::serialize_psbt_section(Bytes& out) const {
  serialize_psbt_section_kvs(out);
  out.push_back(0x00);
}

// ---------------------------------------------------------------------------
// PartialTxInput

PartialTxInput::PartialTxInput(TxOutpoint prevout_, std::optional<Bytes> script_sig_, std::uint32_t nsequence_,
                               std::optional<Bytes> witness_, bool is_coinbase_output)
    : TxInput(prevout_, std::move(script_sig_), nsequence_, std::move(witness_), is_coinbase_output) {}

// With strip_witness the scriptSig is dropped as well as the witness. Both become "no value"
// rather than empty, because the parser takes a field that already has a value for a duplicate.
std::shared_ptr<PartialTxInput> PartialTxInput::from_txin(const TxInput& txin, bool strip_witness) {
  return std::make_shared<PartialTxInput>(txin.prevout, strip_witness ? std::nullopt : txin.script_sig,
                                          txin.nsequence, strip_witness ? std::nullopt : txin.witness,
                                          txin.is_coinbase_output());
}

// The new value is checked against the rest of the input before it is
// kept: a refused previous transaction or output leaves the input as it was.
void PartialTxInput::set_utxo(std::shared_ptr<const Transaction> tx) {
  // The new value has to be in place before the check, since validate_data reads the members. A
  // null pointer can be passed too and takes the previous transaction away.
  std::shared_ptr<const Transaction> previous = std::exchange(utxo_, std::move(tx));
  try {
    validate_data();
  } catch (...) {
    utxo_ = std::move(previous);
    throw;
  }
  // Comes after the check, which compares the two forms when both are there. Once they agree, the
  // single output tells nothing that the whole transaction does not.
  ensure_there_is_only_one_utxo();
}

// When the whole previous transaction is already known, this call amounts to a comparison: an
// output that differs from it throws, and one that agrees is dropped again at the end.
void PartialTxInput::set_witness_utxo(std::optional<TxOutput> out) {
  std::optional<TxOutput> previous = std::exchange(witness_utxo_, std::move(out));
  try {
    validate_data();
  } catch (...) {
    witness_utxo_ = std::move(previous);
    throw;
  }
  ensure_there_is_only_one_utxo();
}

void PartialTxInput::ensure_there_is_only_one_utxo() {
  if (utxo_ && witness_utxo_) witness_utxo_.reset();
}

// The whole transaction is preferred, because its hash ties it to the outpoint. An index beyond
// its outputs falls through to the witness output, so this can also be called on an input that has
// not been validated yet.
std::optional<TxOutput> PartialTxInput::spent_output() const {
  if (utxo_) {
    const auto outs = utxo_->outputs();
    if (prevout.out_idx < outs.size()) return TxOutput(outs[prevout.out_idx].scriptpubkey, outs[prevout.out_idx].value);
  }
  if (witness_utxo_) return TxOutput(witness_utxo_->scriptpubkey, witness_utxo_->value);
  return std::nullopt;
}

// Shrinks the input by replacing the previous transaction with the one output it spends. The
// output is copied first, because the reset may destroy the transaction. Afterwards
// validate_spent_amount accepts the input only if it is segwit with trusted_value_sats set, or a
// coinbase input.
void PartialTxInput::convert_utxo_to_witness_utxo() {
  if (!utxo_) return;
  const auto outs = utxo_->outputs();
  if (prevout.out_idx < outs.size())
    witness_utxo_ = TxOutput(outs[prevout.out_idx].scriptpubkey, outs[prevout.out_idx].value);
  utxo_.reset();
}

// The trusted value, when set, wins over the amount in the UTXO. No value means unknown, not zero;
// input_value turns it into an exception and get_fee into an unknown fee.
std::optional<std::int64_t> PartialTxInput::value_sats() const {
  if (trusted_value_sats) return trusted_value_sats;
  if (auto o = spent_output()) return o->value.sats();
  return std::nullopt;
}

std::optional<std::string> PartialTxInput::address() const {
  if (trusted_address) return trusted_address;
  if (auto o = spent_output()) return o->address();
  return std::nullopt;
}

// When trusted_address is set, the script is derived from it and not from the UTXO, so that
// address() and scriptpubkey() describe the same output.
std::optional<Bytes> PartialTxInput::scriptpubkey() const {
  if (trusted_address) return address_to_script_bytes(*trusted_address);
  if (auto o = spent_output()) return o->scriptpubkey;
  return std::nullopt;
}

// Has three answers: yes, no, and no value while the address is unknown. Just the definite answers
// are remembered, so the question is asked again after a UTXO or an address has been added.
std::optional<bool> PartialTxInput::is_native_segwit() const {
  if (is_native_segwit_) return is_native_segwit_;
  const auto addr = address();
  if (!addr) return std::nullopt;
  is_native_segwit_ = is_segwit_address(*addr);
  return is_native_segwit_;
}

// Needs both the address and the redeem script; with either missing the answer stays open and is
// not remembered. It is a definite no when the address is not the hash of the redeem script, and
// also when the script is an ordinary one, such as a bare multisig, instead of a witness program.
std::optional<bool> PartialTxInput::is_p2sh_segwit() const {
  if (is_p2sh_segwit_) return is_p2sh_segwit_;
  const auto addr = address();
  if (!addr || !redeem_script) return std::nullopt;
  if (*addr != hash160_to_p2sh(hash_160(*redeem_script))) {
    is_p2sh_segwit_ = false;
  } else {
    is_p2sh_segwit_ = is_witness_program_script(*redeem_script);
  }
  return is_p2sh_segwit_;
}

// Goes from the strongest evidence to the weakest: the base class's own test, the address and
// redeem script, the witness script, the shape of a final scriptSig, and last the script type.
bool PartialTxInput::is_segwit(bool guess_for_address) const {
  if (TxInput::is_segwit()) return true;
  const auto native = is_native_segwit();
  const auto p2sh = is_p2sh_segwit();
  if (native.value_or(false) || p2sh.value_or(false)) return true;
  // An optional without a value is not equal to false, so this takes two definite answers. A p2pkh
  // input has no redeem script, which leaves the second one open, and so it goes on to the tests
  // below.
  if (native == false && p2sh == false) return false;
  if (witness_script) return true;
  // A scriptSig without a witness is what the input spends with, whatever
  // the wallet's hint says: segwit only when it is the push of a witness
  // program (a p2sh-wrapped segwit input still waiting for its witness).
  // The PSBT writer leaves out the empty witness stack, so the stack 00
  // counts as none.
  if (script_sig && (!witness || is_empty_witness_stack(*witness))) return is_push_of_witness_program(*script_sig);
  // "address" says nothing about the kind of script. The address is consulted for it only when the
  // caller allows a guess; otherwise the type is judged as it stands.
  std::string type = script_type;
  if (type == "address" && guess_for_address) type = guess_txintype_from_address(address());
  return is_segwit_script_type(type);
}

void PartialTxInput::validate_data(bool for_signing) const {
  // A legacy signature hash does not commit to the amount spent: only the
  // whole previous transaction, whose hash is the outpoint's txid, tells
  // the amount, and so the fee, for certain.
  if (for_signing && !utxo_ && !is_coinbase_input() && !is_segwit())
    throw PSBTInputConsistencyFailure("Cannot sign non-segwit input " + prevout.to_str() +
                                      ": its previous transaction is missing, so the amount it spends cannot be "
                                      "verified");
  // The hash is compared first: until it matches the outpoint, the outputs of this transaction
  // prove nothing. After that the index must exist and, if a witness output is also given, both
  // must name the same script and amount.
  if (utxo_) {
    if (utxo_->txid() != prevout.txid_hex())
      throw PSBTInputConsistencyFailure(
          "PSBT input validation: If a non-witness UTXO is provided, its hash must match the hash sp" "ecified in the "
          "prevout");
    const auto outs = utxo_->outputs();
    if (witness_utxo_) {
      if (prevout.out_idx >= outs.size() || !(outs[prevout.out_idx] == *witness_utxo_))
        throw PSBTInputConsistencyFailure(
            "PSBT input validation: If both non-witness UTXO and witness UTXO are provided, they must be consistent");
    } else if (prevout.out_idx >= outs.size()) {
      throw PSBTInputConsistencyFailure(
          "PSBT input validation: the non-witness UTXO has no output at the index of the prevout");
    }
  }
  // The rest ties the scripts to the output being spent, each link by a hash: address to redeem
  // script, redeem script to witness script, or address directly to witness script. A link whose
  // address is not known is passed over, not refused.
  if (!redeem_script && !witness_script) return;
  const auto addr = address();
  if (redeem_script && addr) {
    if (*addr != hash160_to_p2sh(hash_160(*redeem_script)))
      throw PSBTInputConsistencyFailure(
          "PSBT input validation: If a redeemScript is provided, the scriptPubKey must be for that redeemScript");
  }
  if (witness_script) {
    // In the nested form the address commits to the redeem script, which was compared above, and
    // the redeem script must in turn be the witness program of the witness script. The address
    // itself cannot be compared with the witness script here.
    if (redeem_script) {
      if (bh2u(*redeem_script) != p2wsh_nested_script(bh2u(*witness_script)))
        throw PSBTInputConsistencyFailure(
            "PSBT input validation: If a witnessScript is provided, the redeemScript must be for that witnessScript");
    } else if (addr) {
      if (*addr != script_to_p2wsh(ByteSpan(*witness_script)))
        throw PSBTInputConsistencyFailure(
            "PSBT input validation: If a witnessScript is provided, the scriptPubKey must be for that witnessScript");
    }
  }
}

// Stricter than validate_data(for_signing): a segwit input without its previous transaction also
// needs trusted_value_sats. An amount known only from the witness output is not enough, although
// value_sats would return it.
void PartialTxInput::validate_spent_amount() const {
  if (utxo_ || is_coinbase_input()) return;
  const bool segwit = is_segwit();
  if (segwit && trusted_value_sats) return;
  throw PSBTInputConsistencyFailure(std::string("Cannot sign ") + (segwit ? "segwit" : "non-segwit") + " input " +
                                    prevout.to_str() +
                                    ": its previous transaction is missing, so the amount it spends cannot be "
                                    "verified");
}

namespace {

// (public key, signature) by the listed keys, in key order.
std::vector<std::pair<Bytes, Bytes>> listed_signatures(const PartialTxInput& txin) {
  // Follows the order of `pubkeys`, not that of part_sigs, which is sorted by key bytes:
  // OP_CHECKMULTISIG wants signatures in the order of the keys in the script. Signatures by keys
  // that are not listed are left out, so an empty list of keys gives nothing.
  std::vector<std::pair<Bytes, Bytes>> out;
  // Pointers into txin.pubkeys spare a copy of each key. They stay valid because the list is not
  // changed during the loop.
  std::vector<const Bytes*> seen;
  for (const auto& pk : txin.pubkeys) {
    // A key listed twice still signs once.
    if (std::any_of(seen.begin(), seen.end(), [&](const Bytes* s) { return *s == pk; })) continue;
    seen.push_back(&pk);
    auto it = txin.part_sigs.find(pk);
    // An empty signature counts as missing, so that it cannot help an input to pass for complete.
    if (it != txin.part_sigs.end() && !it->second.empty()) out.emplace_back(pk, it->second);
  }
  return out;
}

bool is_multisig_script_type(std::string_view t) { return t == "p2sh" || t == "p2wsh" || t == "p2wsh-p2sh"; }

}  // namespace

// Not cut to num_sig: a 2-of-3 input signed by all three keys gives three signatures here. Use
// signatures_for_finalizing for what goes into the script.
std::vector<Bytes> PartialTxInput::signatures_by_listed_keys() const {
  std::vector<Bytes> out;
  for (auto& [pk, sig] : listed_signatures(*this)) out.push_back(std::move(sig));
  return out;
}

// OP_CHECKMULTISIG takes exactly the required number of signatures, so surplus ones are cut off. A
// 2-of-3 input with three signatures keeps the first two in key order; types that are not multisig
// keep one. A negative num_sig counts as zero instead of becoming a huge unsigned number.
std::vector<std::pair<Bytes, Bytes>> PartialTxInput::signatures_for_finalizing() const {
  std::vector<std::pair<Bytes, Bytes>> sigs = listed_signatures(*this);
  const std::size_t need =
      is_multisig_script_type(script_type) ? static_cast<std::size_t>(std::max(0, num_sig)) : std::size_t{1};
  if (sigs.size() > need) sigs.resize(need);
  return sigs;
}

// Counts signatures but does not verify them. Callers that need valid ones either remove the bad
// ones first or ask input_complete_with, as combining and writing do.
bool PartialTxInput::is_complete() const {
  if (script_sig && witness) return true;
  if (is_coinbase_input()) return true;
  // A scriptSig alone completes an input that needs no witness. A segwit input with just a
  // scriptSig goes on to the count of signatures.
  if (script_sig && !is_segwit()) return true;
  const std::size_t s = signatures_by_listed_keys().size();
  if (script_type == "p2pk" || script_type == "p2pkh" || script_type == "p2wpkh" || script_type == "p2wpkh-p2sh")
    return s >= 1;
  // The test for num_sig >= 1 matters while the number is still unknown: with num_sig 0 and no
  // signatures, 0 >= 0 would make an unsigned input complete.
  if (script_type == "p2sh" || script_type == "p2wsh" || script_type == "p2wsh-p2sh")
    return num_sig >= 1 && s >= static_cast<std::size_t>(num_sig);
  return false;
}

bool PartialTxInput::already_has_some_signatures() const {
  return !part_sigs.empty() || script_sig.has_value() || witness.has_value();
}

// Resets to "no value", not to empty fields: an empty scriptSig and an empty witness together
// would make is_complete return true at its first test.
void PartialTxInput::remove_signatures() {
  part_sigs.clear();
  script_sig.reset();
  witness.reset();
}

// Finalises right after merging, without a look at the signatures. combine_with_other_psbt calls
// merge_with_other_txin itself in order to drop invalid ones between the two steps.
void PartialTxInput::combine_with_other_txin(const TxInput& other) {
  merge_with_other_txin(other);
  finalize();
}

// Where both inputs have a field, the other's value wins; maps are united, again with the other's
// value for a key in both. `pubkeys`, `num_sig` and `script_type` are not taken from the other
// input.
void PartialTxInput::merge_with_other_txin(const TxInput& other) {
  if (prevout != other.prevout) throw ValueError("cannot combine inputs that spend different outpoints");
  // Merged into a copy, kept only when every step succeeded.
  PartialTxInput merged(*this);
  if (other.script_sig) merged.script_sig = other.script_sig;
  if (other.witness) merged.witness = other.witness;
  if (const auto* o = dynamic_cast<const PartialTxInput*>(&other)) {
    // Goes through the setters instead of plain assignment, so that an output or transaction
    // contradicting what this input has throws. The exception then leaves the copy behind and this
    // input unchanged.
    if (o->witness_utxo_) merged.set_witness_utxo(o->witness_utxo_);
    if (o->utxo_) merged.set_utxo(o->utxo_);
    for (const auto& [k, v] : o->part_sigs) merged.part_sigs[k] = v;
    if (o->sighash) merged.sighash = o->sighash;
    for (const auto& [k, v] : o->bip32_paths) merged.bip32_paths[k] = v;
    if (o->redeem_script) merged.redeem_script = o->redeem_script;
    if (o->witness_script) merged.witness_script = o->witness_script;
    for (const auto& [k, v] : o->unknown) merged.unknown[k] = v;
  }
  merged.ensure_there_is_only_one_utxo();
  *this = std::move(merged);
}

json PartialTxInput::to_json() const {
  json d = TxInput::to_json();
  d["height"] = block_height ? json(*block_height) : json(nullptr);
  const auto v = value_sats();
  d["value_sats"] = v ? json(*v) : json(nullptr);
  const auto addr = address();
  d["address"] = addr ? json(*addr) : json(nullptr);
  d["utxo"] = utxo_ ? json(utxo_->serialize()) : json(nullptr);
  d["witness_utxo"] = witness_utxo_ ? json(bh2u(witness_utxo_->serialize_to_network())) : json(nullptr);
  d["sighash"] = sighash ? json(*sighash) : json(nullptr);
  d["redeem_script"] = opt_hex(redeem_script);
  d["witness_script"] = opt_hex(witness_script);
  d["part_sigs"] = bytes_map_json(part_sigs);
  d["bip32_paths"] = paths_json(bip32_paths);
  d["unknown_psbt_fields"] = bytes_map_json(unknown);
  return d;
}

// The copy has the derived type even when made through a TxInput reference. join_with_other_psbt
// relies on this when it casts the clone back without a check.
std::shared_ptr<TxInput> PartialTxInput::clone() const { return std::make_shared<PartialTxInput>(*this); }

// A field that already has a value means a duplicate key, so the input must start without any of
// these fields. from_tx sees to that by stripping scriptSig and witness. Types without a case end
// up in `unknown`.
void PartialTxInput::parse_psbt_section_kv(const Entry& e) {
  const auto kt_repr = [&] { return psbt_key_type_repr(static_cast<PSBTInputType>(e.key_type)); };
  switch (static_cast<PSBTInputType>(e.key_type)) {
    case PSBTInputType::NON_WITNESS_UTXO: {
      if (utxo_) duplicate(kt_repr());
      require_empty_key(e, kt_repr());
      // Deserialised at once, so that a malformed transaction fails while the file is being read.
      auto tx = std::make_shared<Transaction>(ByteSpan(e.value));
      tx->deserialize();
      // Stored without set_utxo, because entries may come in any order and the scripts or the
      // witness output may still follow. from_raw_psbt validates the input when its maps have been
      // read.
      utxo_ = std::move(tx);
      return;
    }
    case PSBTInputType::WITNESS_UTXO:
      if (witness_utxo_) duplicate(kt_repr());
      require_empty_key(e, kt_repr());
      witness_utxo_ = TxOutput::from_network_bytes(e.value);
      return;
    case PSBTInputType::PARTIAL_SIG:
      if (part_sigs.count(e.key)) duplicate(kt_repr());
      require_pubkey_key(e, kt_repr());
      // The signature is stored unverified: the data needed to verify it may come later in the
      // map. from_raw_psbt removes invalid ones at the end.
      part_sigs[e.key] = e.value;
      return;
    case PSBTInputType::SIGHASH_TYPE:
      if (sighash) duplicate(kt_repr());
      require_empty_key(e, kt_repr());
      // Exactly four bytes are required, since read_le32 would fill up a shorter value with zeros
      // without complaint.
      if (e.value.size() != 4)
        throw SerializationError("value for " + kt_repr() + " has unexpected length: " + std::to_string(e.value.size()));
      sighash = read_le32(e.value);
      return;
    case PSBTInputType::REDEEM_SCRIPT:
      if (redeem_script) duplicate(kt_repr());
      require_empty_key(e, kt_repr());
      redeem_script = e.value;
      return;
    case PSBTInputType::WITNESS_SCRIPT:
      if (witness_script) duplicate(kt_repr());
      require_empty_key(e, kt_repr());
      witness_script = e.value;
      return;
    case PSBTInputType::BIP32_DERIVATION:
      if (bip32_paths.count(e.key)) duplicate(kt_repr());
      require_pubkey_key(e, kt_repr());
      bip32_paths[e.key] = unpack_bip32_root_fingerprint_and_int_path(e.value);
      return;
    case PSBTInputType::FINAL_SCRIPTSIG:
      if (script_sig) duplicate(kt_repr());
      require_empty_key(e, kt_repr());
      script_sig = e.value;
      return;
    case PSBTInputType::FINAL_SCRIPTWITNESS:
      if (witness) duplicate(kt_repr());
      require_empty_key(e, kt_repr());
      witness = e.value;
      return;
  }
  // The full key includes the type number, so two unknown entries of the same type but different
  // key data are both kept, and only an identical key is a duplicate.
  if (unknown.count(e.full_key))
    throw SerializationError("duplicate key. PSBT input key for unknown type: " + bh2u(e.full_key));
  unknown[e.full_key] = e.value;
}

// Writes the input as it stands: with as_final false, partial signatures are kept even when there
// are enough of them. serialize_psbt calls write_psbt_kvs directly, since it knows for each input
// whether to write it in final form.
void PartialTxInput::serialize_psbt_section_kvs(Bytes& out) const { write_psbt_kvs(out, /*as_final=*/false); }

void PartialTxInput::write_psbt_kvs(Bytes& out, bool as_final) const {
  const bool both_known = script_sig && witness;
  // A complete input may be written finalised (without finalising it here).
  const bool finalize_view = !both_known && as_final && is_complete();
  // Decides whether signatures, sighash, scripts and key paths are left out. With just one of
  // scriptSig and witness set and no final form asked for, they are written beside that one final
  // field.
  const bool finalized = both_known || finalize_view;
  using T = PSBTInputType;
  const auto kt = [](T t) { return static_cast<std::uint64_t>(t); };
  // Writes one form of the UTXO and prefers the whole transaction, in keeping with
  // ensure_there_is_only_one_utxo.
  if (utxo_) {
    write_kv(out, kt(T::NON_WITNESS_UTXO), utxo_->serialize_as_bytes());
  } else if (witness_utxo_) {
    write_kv(out, kt(T::WITNESS_UTXO), witness_utxo_->serialize_to_network());
  }
  if (!finalized) {
    for (const auto& [pk, sig] : part_sigs) write_kv(out, kt(T::PARTIAL_SIG), sig, pk);
    if (sighash) write_kv(out, kt(T::SIGHASH_TYPE), le32(*sighash));
    if (redeem_script) write_kv(out, kt(T::REDEEM_SCRIPT), *redeem_script);
    if (witness_script) write_kv(out, kt(T::WITNESS_SCRIPT), *witness_script);
    for (const auto& [pk, origin] : bip32_paths)
      write_kv(out, kt(T::BIP32_DERIVATION), pack_bip32_root_fingerprint_and_int_path(origin.first, origin.second), pk);
  }
  // In the final view both fields are built from the signatures into local values, so this const
  // method leaves the input itself unfinalised.
  std::optional<Bytes> final_script_sig = finalize_view ? std::optional<Bytes>(input_script_bytes(*this)) : script_sig;
  std::optional<Bytes> final_witness = finalize_view ? std::optional<Bytes>(serialize_witness_bytes(*this)) : witness;
  // Empty final fields are left out the way finalisers write them: the
  // empty stack of a non-segwit input, and the empty scriptSig of a native
  // segwit input (the reader restores it from the witness).
  const bool write_witness = final_witness && !is_empty_witness_stack(*final_witness);
  // Three cases follow. A native segwit input gets the witness alone, a legacy input the scriptSig
  // alone, and a p2sh-wrapped segwit input both. An empty scriptSig without a witness is still
  // written, because nothing else would tell the reader that it was set.
  if (final_script_sig && !(final_script_sig->empty() && write_witness))
    write_kv(out, kt(T::FINAL_SCRIPTSIG), *final_script_sig);
  if (write_witness) write_kv(out, kt(T::FINAL_SCRIPTWITNESS), *final_witness);
  for (const auto& [k, v] : unknown) write_raw_kv(out, k, v);
}

// ---------------------------------------------------------------------------
// PartialTxOutput

PartialTxOutput::PartialTxOutput(Bytes scriptpubkey_, TxOutputValue value_) : TxOutput(std::move(scriptpubkey_), value_) {}

// Takes just script and amount. If the source is itself a PartialTxOutput, its scripts, key paths
// and unknown fields are not carried over; clone() keeps them.
std::shared_ptr<PartialTxOutput> PartialTxOutput::from_txout(const TxOutput& txout) {
  return std::make_shared<PartialTxOutput>(txout.scriptpubkey, txout.value);
}

std::shared_ptr<PartialTxOutput> PartialTxOutput::from_address_and_value(std::string_view address,
                                                                         TxOutputValue value) {
  return std::make_shared<PartialTxOutput>(address_to_script_bytes(address), value);
}

// Compares the scripts but not the amounts; combine_with_other_psbt has already compared the whole
// unsigned transactions. An output of a plain transaction has nothing to add and leaves this one
// as it is.
void PartialTxOutput::combine_with_other_txout(const TxOutput& other) {
  if (scriptpubkey != other.scriptpubkey) throw ValueError("cannot combine outputs with different scripts");
  if (const auto* o = dynamic_cast<const PartialTxOutput*>(&other)) {
    PartialTxOutput merged(*this);
    if (o->redeem_script) merged.redeem_script = o->redeem_script;
    if (o->witness_script) merged.witness_script = o->witness_script;
    for (const auto& [k, v] : o->bip32_paths) merged.bip32_paths[k] = v;
    for (const auto& [k, v] : o->unknown) merged.unknown[k] = v;
    *this = std::move(merged);
  }
}

json PartialTxOutput::to_json() const {
  json d = TxOutput::to_json();
  d["redeem_script"] = opt_hex(redeem_script);
  d["witness_script"] = opt_hex(witness_script);
  d["bip32_paths"] = paths_json(bip32_paths);
  d["unknown_psbt_fields"] = bytes_map_json(unknown);
  return d;
}

std::shared_ptr<TxOutput> PartialTxOutput::clone() const { return std::make_shared<PartialTxOutput>(*this); }

// Follows the rules of the input parser: a field that is already set is a duplicate, and types
// without a case are kept under their full key.
void PartialTxOutput::parse_psbt_section_kv(const Entry& e) {
  const auto kt_repr = [&] { return psbt_key_type_repr(static_cast<PSBTOutputType>(e.key_type)); };
  switch (static_cast<PSBTOutputType>(e.key_type)) {
    case PSBTOutputType::REDEEM_SCRIPT:
      if (redeem_script) duplicate(kt_repr());
      require_empty_key(e, kt_repr());
      redeem_script = e.value;
      return;
    case PSBTOutputType::WITNESS_SCRIPT:
      if (witness_script) duplicate(kt_repr());
      require_empty_key(e, kt_repr());
      witness_script = e.value;
      return;
    case PSBTOutputType::BIP32_DERIVATION:
      if (bip32_paths.count(e.key)) duplicate(kt_repr());
      require_pubkey_key(e, kt_repr());
      bip32_paths[e.key] = unpack_bip32_root_fingerprint_and_int_path(e.value);
      return;
  }
  if (unknown.count(e.full_key))
    throw SerializationError("duplicate key. PSBT output key for unknown type: " + bh2u(e.full_key));
  unknown[e.full_key] = e.value;
}

// Outputs have no final form, so whatever is known is written. The end mark is added by
// serialize_psbt_section.
void PartialTxOutput::serialize_psbt_section_kvs(Bytes& out) const {
  using T = PSBTOutputType;
  const auto kt = [](T t) { return static_cast<std::uint64_t>(t); };
  if (redeem_script) write_kv(out, kt(T::REDEEM_SCRIPT), *redeem_script);
  if (witness_script) write_kv(out, kt(T::WITNESS_SCRIPT), *witness_script);
  for (const auto& [pk, origin] : bip32_paths)
    write_kv(out, kt(T::BIP32_DERIVATION), pack_bip32_root_fingerprint_and_int_path(origin.first, origin.second), pk);
  for (const auto& [k, v] : unknown) write_raw_kv(out, k, v);
}

// ---------------------------------------------------------------------------
// PartialTransaction

PartialTransaction::PartialTransaction() : Transaction(ParsedTag{}) {}

// to_qr_data changes the inputs of such a copy, so the copy must have input objects of its own.
PartialTransaction::PartialTransaction(const PartialTransaction& other)
    : Transaction(other), xpubs(other.xpubs), unknown(other.unknown) {}

PartialTransaction& PartialTransaction::operator=(const PartialTransaction& other) {
  if (this != &other) {
    Transaction::operator=(other);
    xpubs = other.xpubs;
    unknown = other.unknown;
  }
  return *this;
}

// `other` is still read after it was passed to the base class. That works because the base
// constructor moves from the Transaction part alone and leaves xpubs and unknown in place for the
// next two initialisers.
PartialTransaction::PartialTransaction(PartialTransaction&& other) noexcept
    : Transaction(std::move(other)), xpubs(std::move(other.xpubs)), unknown(std::move(other.unknown)) {}

PartialTransaction& PartialTransaction::operator=(PartialTransaction&& other) noexcept {
  if (this != &other) {
    Transaction::operator=(std::move(other));
    xpubs = std::move(other.xpubs);
    unknown = std::move(other.unknown);
  }
  return *this;
}

PartialTransaction::~PartialTransaction() = default;

std::shared_ptr<Transaction> PartialTransaction::clone() const { return std::make_shared<PartialTransaction>(*this); }

// Builds the unsigned skeleton: outpoints, sequence numbers, outputs, version and locktime are
// kept, signatures are not. from_raw_psbt then fills in the maps.
PartialTransaction PartialTransaction::from_tx(const Transaction& tx) {
  PartialTransaction res;
  auto& ins = res.input_list();
  auto& outs = res.output_list();
  for (const auto& txin : tx.inputs()) ins.push_back(PartialTxInput::from_txin(txin, /*strip_witness=*/true));
  for (const auto& txout : tx.outputs()) outs.push_back(PartialTxOutput::from_txout(txout));
  res.set_version(tx.version());
  res.set_locktime(tx.locktime());
  return res;
}

PartialTransaction PartialTransaction::from_io(std::vector<std::shared_ptr<PartialTxInput>> inputs,
                                               std::vector<std::shared_ptr<PartialTxOutput>> outputs,
                                               std::optional<std::uint32_t> locktime,
                                               std::optional<std::int32_t> version, bool bip69_sort) {
  PartialTransaction res;
  auto& ins = res.input_list();
  auto& outs = res.output_list();
  // Stores the caller's pointers, not copies, so later changes through them also change this
  // transaction. add_inputs and add_outputs do the same.
  ins.assign(inputs.begin(), inputs.end());
  outs.assign(outputs.begin(), outputs.end());
  if (locktime) res.set_locktime(*locktime);
  if (version) res.set_version(*version);
  if (bip69_sort) res.BIP69_sort();
  // The lists were filled through references, which the base class cannot notice, and BIP69_sort
  // clears the cache only when sorting was asked for.
  res.invalidate_ser_cache();
  return res;
}

PartialTransaction PartialTransaction::from_raw_psbt(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
    s.remove_suffix(1);
  Bytes raw;
  // Hex is accepted in either case. The base64 prefix below must match exactly, since upper and
  // lower case stand for different values there.
  if (s.size() >= 10 && iequals_ascii(s.substr(0, 10), "70736274ff")) {
    try {
      raw = bfh(s);
    } catch (const std::exception& e) {
      throw SerializationError(e.what());
    }
  } else if (s.substr(0, 6) == "cHNidP") {
    try {
      raw = base64_decode(s);
    } catch (const std::exception& e) {
      throw SerializationError(e.what());
    }
  } else {
    throw BadHeaderMagic("bad magic");
  }
  return from_raw_psbt(ByteSpan(raw));
}

PartialTransaction PartialTransaction::from_raw_psbt(ByteSpan raw) {
  // The length is tested first, so that memcmp does not read beyond a short input.
  if (raw.size() < 5 || std::memcmp(raw.data(), kPsbtMagic, 5) != 0) throw BadHeaderMagic("bad magic");
  try {
    BCDataStream vds;
    vds.write(raw);
    vds.read_cursor = 5;
    const std::size_t global_start = vds.read_cursor;

    // First pass over the global map: the unsigned transaction.
    std::optional<PartialTransaction> res;
    // The unsigned transaction may stand anywhere in the global map, and it is what the object
    // holding the other entries is made from. So it is looked for first, and the map is then read
    // again from the start.
    while (auto e = PSBTSection::get_next_kv_from_stream(vds)) {
      if (e->key_type != static_cast<std::uint64_t>(PSBTGlobalType::UNSIGNED_TX)) continue;
      const auto kt = psbt_key_type_repr(PSBTGlobalType::UNSIGNED_TX);
      if (res) duplicate(kt);
      require_empty_key(*e, kt);
      Transaction unsigned_tx{ByteSpan(e->value)};
      unsigned_tx.deserialize();
      // An empty scriptSig is the normal state of an unsigned input. For the witness its mere
      // presence is enough to refuse, even if it has no items.
      for (const auto& txin : unsigned_tx.inputs())
        if ((txin.script_sig && !txin.script_sig->empty()) || txin.witness)
          throw SerializationError("PSBT " + kt + " must have empty scriptSigs and witnesses");
      res = from_tx(unsigned_tx);
    }
    if (!res) throw SerializationError("PSBT missing required global section PSBT_GLOBAL_UNSIGNED_TX");
    PartialTransaction& tx = *res;

    // Second pass: everything else of the global map.
    vds.read_cursor = global_start;
    bool seen_version = false;
    while (auto e = PSBTSection::get_next_kv_from_stream(vds)) {
      switch (static_cast<PSBTGlobalType>(e->key_type)) {
        case PSBTGlobalType::UNSIGNED_TX:
          // `continue` inside the switch goes on with the while loop. Types without a case leave
          // the switch and are stored as unknown below it.
          continue;
        case PSBTGlobalType::XPUB: {
          if (e->key.size() != 78)
            throw SerializationError("unexpected xkey raw bytes len " + std::to_string(e->key.size()) + " != 78");
          // A private key given here is kept only in its public form.
          const BIP32Node node = BIP32Node::from_bytes(e->key).convert_to_public();
          // Looked up after the conversion, so the private and the public form of the same key
          // count as duplicates.
          if (tx.xpubs.count(node)) duplicate(psbt_key_type_repr(PSBTGlobalType::XPUB));
          KeyOrigin origin = unpack_bip32_root_fingerprint_and_int_path(e->value);
          // The depth of a key is the number of derivation steps from the root. A key at
          // m/84'/2'/0' has depth 3, so its value must hold three steps: 4 + 3 * 4 = 16 bytes.
          if (static_cast<std::size_t>(node.depth()) != origin.second.size())
            throw SerializationError("PSBT global xpub has mismatching depth (" + std::to_string(node.depth()) +
                                     ") and derivation prefix len (" + std::to_string(origin.second.size()) + ")");
          // The child number repeats the last step of the path. A root key has no steps, so its
          // number must be 0 and back() is not called; for any other depth the test above has made
          // sure that the path is not empty.
          const std::uint32_t child = node.child_index();
          if ((node.depth() == 0 && child != 0) || (node.depth() != 0 && child != origin.second.back()))
            throw SerializationError("PSBT global xpub has inconsistent child_number and derivation prefix");
          tx.xpubs.emplace(node, std::move(origin));
          continue;
        }
        case PSBTGlobalType::VERSION: {
          const auto kt = psbt_key_type_repr(PSBTGlobalType::VERSION);
          if (seen_version) duplicate(kt);
          seen_version = true;
          require_empty_key(*e, kt);
          // Shorter values are accepted and filled up with zeros, so an empty value means version
          // 0.
          if (e->value.size() > 4)
            throw SerializationError("value for " + kt + " has unexpected length: " + std::to_string(e->value.size()) +
                                     " > 4");
          const std::uint32_t version = read_le32(e->value);
          if (version > 0)
            throw SerializationError("Only PSBTs with version 0 are supported. Found version: " +
                                     std::to_string(version));
          continue;
        }
      }
      if (tx.unknown.count(e->full_key))
        throw SerializationError("duplicate key. PSBT global key for unknown type: " + bh2u(e->full_key));
      tx.unknown[e->full_key] = e->value;
    }

    // One map per input, then one per output.
    try {
      // How many maps to read comes from the unsigned transaction, as the file holds no count. Too
      // few maps end the stream early, and one too many is left over for the test below.
      for (auto& txin : tx.inputs()) txin.parse_psbt_section(vds);
      for (auto& txout : tx.outputs()) txout.parse_psbt_section(vds);
    } catch (const UnexpectedEndOfStream&) {
      throw UnexpectedEndOfStream(
          "Unexpected end of stream. Num input and output maps provided does not match unsigned tx.");
    }
    if (vds.can_read_more()) throw SerializationError("extra junk at the end of PSBT");

    for (auto& txin : tx.inputs()) {
      // A finalised input whose scriptSig is empty comes without
      // FINAL_SCRIPTSIG (native segwit): its scriptSig is known, and empty.
      if (txin.witness && !txin.script_sig) txin.script_sig = Bytes{};
      txin.validate_data();
      // Must follow validate_data, which compares the two forms of the UTXO; dropping one first
      // would skip that comparison.
      txin.ensure_there_is_only_one_utxo();
    }
    // A signature that does not verify is of no use to anyone, and would
    // let the PSBT pass for complete.
    tx.remove_invalid_partial_signatures();
    tx.invalidate_ser_cache();
    // `tx` is a reference into the optional, for which a plain return would make a copy; std::move
    // avoids it.
    return std::move(tx);
  } catch (const SerializationError&) {
    throw;
  } catch (const std::exception& e) {
    // Errors from keys, scripts and transactions inside the file are passed on as
    // SerializationError, so the caller has one kind of error to handle for a bad PSBT.
    throw SerializationError(e.what());
  }
}

// Moves the pointers and not the input objects, so references to an input stay valid. The
// serialisation cache is left to BIP69_sort.
void PartialTransaction::sort_inputs() {
  auto& ins = input_list();
  std::stable_sort(ins.begin(), ins.end(),
                   [](const std::shared_ptr<TxInput>& a, const std::shared_ptr<TxInput>& b) { return a->prevout < b->prevout; });
}

void PartialTransaction::sort_outputs() {
  auto& outs = output_list();
  std::stable_sort(outs.begin(), outs.end(), [](const std::shared_ptr<TxOutput>& a, const std::shared_ptr<TxOutput>& b) {
    // Outputs that take the maximum have no number yet, so they go behind the fixed amounts, and
    // sats() is not asked of them. Amounts 5000, max and 1000 come out as 1000, 5000, max; equal
    // amounts are ordered by script.
    if (a->value.is_max() != b->value.is_max()) return b->value.is_max();
    if (!a->value.is_max() && a->value.sats() != b->value.sats()) return a->value.sats() < b->value.sats();
    return a->scriptpubkey < b->scriptpubkey;
  });
}

void PartialTransaction::BIP69_sort(bool inputs, bool outputs) {
  if (inputs) sort_inputs();
  if (outputs) sort_outputs();
  invalidate_ser_cache();
}

// The new inputs do not stay at the end: the list is sorted again, so indexes taken before the
// call may be wrong after it. Signatures that commit to the old list are not removed here;
// join_with_other_psbt does that itself.
void PartialTransaction::add_inputs(const std::vector<std::shared_ptr<PartialTxInput>>& inputs) {
  auto& ins = input_list();
  ins.insert(ins.end(), inputs.begin(), inputs.end());
  BIP69_sort(/*inputs=*/true, /*outputs=*/false);
}

void PartialTransaction::add_outputs(const std::vector<std::shared_ptr<PartialTxOutput>>& outputs) {
  auto& outs = output_list();
  outs.insert(outs.end(), outputs.begin(), outputs.end());
  BIP69_sort(/*inputs=*/false, /*outputs=*/true);
}

void PartialTransaction::set_rbf(bool rbf) {
  // Under BIP125 a sequence number below 0xFFFFFFFE signals that the transaction may be replaced.
  // Both values are below 0xFFFFFFFF, so a locktime stays in force either way. The sequence number
  // of each input is overwritten.
  const std::uint32_t nseq = rbf ? 0xFFFFFFFDu : 0xFFFFFFFEu;
  for (auto& txin : inputs()) txin.nsequence = nseq;
  invalidate_ser_cache();
}

// One input with an unknown amount makes the whole sum unknown. It throws instead of returning a
// total that would be too low.
std::int64_t PartialTransaction::input_value() const {
  std::int64_t total = 0;
  for (const auto& txin : inputs()) {
    const auto v = txin.value_sats();
    if (!v) throw MissingTxInputAmount();
    total += *v;
  }
  return total;
}

std::int64_t PartialTransaction::output_value() const {
  std::int64_t total = 0;
  for (const auto& o : outputs()) total += o.value.sats();
  return total;
}

// No value means that an input amount is missing. Other exceptions pass through, and the result is
// negative when the outputs exceed the inputs.
std::optional<std::int64_t> PartialTransaction::get_fee() const {
  try {
    return input_value() - output_value();
  } catch (const MissingTxInputAmount&) {
    return std::nullopt;
  }
}

std::pair<int, int> PartialTransaction::signature_count() const {
  int s = 0, r = 0;
  for (const auto& txin : inputs()) {
    if (txin.is_coinbase_input()) continue;
    // Before the keys are known, listed signatures would come out as none, so the partial
    // signatures are counted as they are. A 2-of-3 input with one signature and a signed
    // single-key input with num_sig 1 give the pair 2, 3.
    s += static_cast<int>(txin.pubkeys.empty() ? txin.part_sigs.size() : txin.signatures_by_listed_keys().size());
    r += txin.num_sig;
  }
  return {s, r};
}

// combine_with_other_psbt moves its results in one by one at the end. If such a move could throw,
// it would leave this PSBT half merged, so a member that makes moving fallible has to fail here,
// at build time.
static_assert(std::is_nothrow_move_assignable_v<PartialTxInput>);
static_assert(std::is_nothrow_move_assignable_v<PartialTxOutput>);

// Equal unsigned bytes mean the same inputs and outputs in the same order, which is why both lists
// can be walked with one index. `other` may be an ordinary signed transaction; it then contributes
// its scriptSigs and witnesses.
void PartialTransaction::combine_with_other_psbt(const Transaction& other) {
  if (other.serialize_to_network_bytes(false, /*include_sigs=*/false) !=
      serialize_to_network_bytes(false, /*include_sigs=*/false))
    throw VantorelError("A Combiner must not combine two different PSBTs.");
  // Everything is merged into copies first; only when every input and
  // output has been merged are the results moved in (which cannot fail), so
  // a refused combine leaves this PSBT exactly as it was.  The input and
  // output objects themselves stay the same ones.
  auto merged_xpubs = xpubs;
  auto merged_unknown = unknown;
  if (const auto* po = dynamic_cast<const PartialTransaction*>(&other)) {
    for (const auto& [node, origin] : po->xpubs) merged_xpubs.insert_or_assign(node, origin);
    for (const auto& [k, v] : po->unknown) merged_unknown[k] = v;
  }
  const auto ins = inputs();
  const auto other_ins = other.inputs();
  std::vector<PartialTxInput> merged_ins;
  merged_ins.reserve(ins.size());
  // The unsigned transaction is the same, so each merged input is checked
  // in its place: signatures that do not verify are dropped, and an input
  // is finalised only when the signatures it is finalised with are valid.
  std::optional<BIP143SharedTxDigestFields> shared;
  // `shared` is passed by reference from one input to the next, so parts of the signature hash
  // that are the same across the transaction can be reused. This holds as long as the loop does
  // not alter the unsigned transaction.
  for (std::size_t i = 0; i < ins.size(); ++i) {
    merged_ins.push_back(ins[i]);
    PartialTxInput& merged = merged_ins.back();
    merged.merge_with_other_txin(other_ins[i]);
    // The order counts: finalising first would build scriptSig and witness from signatures that
    // may be invalid, and they could then no longer be told apart.
    remove_invalid_signatures_of(merged, i, shared);
    if (input_complete_with(merged, i, shared)) merged.finalize();
  }
  const auto outs = outputs();
  const auto other_outs = other.outputs();
  std::vector<PartialTxOutput> merged_outs;
  merged_outs.reserve(outs.size());
  for (std::size_t i = 0; i < outs.size(); ++i) {
    merged_outs.push_back(outs[i]);
    merged_outs.back().combine_with_other_txout(other_outs[i]);
  }
  xpubs = std::move(merged_xpubs);
  unknown = std::move(merged_unknown);
  // Assigns into the existing objects instead of replacing the pointers, so others that hold an
  // input or output see the merged state.
  for (std::size_t i = 0; i < ins.size(); ++i) ins[i] = std::move(merged_ins[i]);
  for (std::size_t i = 0; i < outs.size(); ++i) outs[i] = std::move(merged_outs[i]);
  invalidate_ser_cache();
}

// Version and locktime stay those of this transaction. Both checks, on the type of `other` and on
// inputs in common, come before the first change, so a refused join leaves this PSBT as it was.
void PartialTransaction::join_with_other_psbt(const Transaction& other) {
  const auto* po = dynamic_cast<const PartialTransaction*>(&other);
  if (!po) throw VantorelError("Can only join partial transactions.");
  std::set<TxOutpoint> prevouts;
  for (const auto& txin : inputs()) prevouts.insert(txin.prevout);
  for (const auto& txin : po->inputs())
    if (!prevouts.insert(txin.prevout).second)
      throw VantorelError("Duplicate inputs! Transactions that spend the same prevout cannot be joined.");
  for (const auto& [node, origin] : po->xpubs) xpubs.insert_or_assign(node, origin);
  for (const auto& [k, v] : po->unknown) unknown[k] = v;
  std::vector<std::shared_ptr<PartialTxInput>> new_ins;
  // Copies are added, so that sorting, signing or clearing here does not reach into the other
  // PSBT.
  for (const auto& txin : po->inputs()) new_ins.push_back(std::static_pointer_cast<PartialTxInput>(txin.clone()));
  std::vector<std::shared_ptr<PartialTxOutput>> new_outs;
  for (const auto& txout : po->outputs())
    new_outs.push_back(std::static_pointer_cast<PartialTxOutput>(txout.clone()));
  add_inputs(new_ins);
  add_outputs(new_outs);
  // Existing signatures were made for the shorter lists of inputs and outputs and would not
  // normally verify for the joined transaction. This also clears the cache.
  remove_signatures();
}

// These fields show which keys belong together and how they are derived. They are no part of the
// network transaction, so the cache can stay.
void PartialTransaction::remove_xpubs_and_bip32_paths() {
  xpubs.clear();
  for (auto& txin : inputs()) txin.bip32_paths.clear();
  for (auto& txout : outputs()) txout.bip32_paths.clear();
}

// Goes further than remove_xpubs_and_bip32_paths: scripts and key paths on an output would show
// the other participants which outputs are the wallet's own. The inputs keep their scripts and
// UTXOs.
void PartialTransaction::prepare_for_export_for_coinjoin() {
  xpubs.clear();
  unknown.clear();
  for (auto& txin : inputs()) txin.bip32_paths.clear();
  for (auto& txout : outputs()) {
    txout.redeem_script.reset();
    txout.witness_script.reset();
    txout.bip32_paths.clear();
    txout.unknown.clear();
  }
}

// Applies to non-segwit inputs as well, which validate_data(for_signing) then refuses because
// their previous transaction is gone. to_qr_data therefore converts segwit inputs only.
void PartialTransaction::convert_all_utxos_to_witness_utxos() {
  for (auto& txin : inputs()) txin.convert_utxo_to_witness_utxo();
}

void PartialTransaction::remove_signatures() {
  for (auto& txin : inputs()) txin.remove_signatures();
  invalidate_ser_cache();
}

// A complete transaction is left as it is, since signers need nothing more. Account keys are added
// for multisig wallets only; the inputs and outputs are given full key paths, not just the last
// steps.
void PartialTransaction::add_info_from_wallet(PsbtWalletInfo& wallet, bool include_xpubs) {
  if (is_complete()) return;
  if (include_xpubs && wallet.is_multisig())
    for (auto& [node, origin] : wallet.xpubs_for_psbt()) xpubs.insert_or_assign(node, origin);
  for (auto& txin : inputs()) wallet.add_input_info(txin, /*only_der_suffix=*/false);
  for (auto& txout : outputs()) wallet.add_output_info(txout, /*only_der_suffix=*/false);
  // What the wallet knows (previous transactions, scripts, keys) may show
  // signatures invalid that could not be checked before.
  remove_invalid_partial_signatures();
  invalidate_ser_cache();
}

Bytes PartialTransaction::serialize_psbt() const {
  Bytes out(kPsbtMagic, kPsbtMagic + 5);
  // Written without signatures, as from_raw_psbt refuses an unsigned transaction that has any. No
  // VERSION entry is written, because its absence means version 0.
  PSBTSection::write_kv(out, static_cast<std::uint64_t>(PSBTGlobalType::UNSIGNED_TX),
                        serialize_to_network_bytes(false, /*include_sigs=*/false));
  for (const auto& [node, origin] : xpubs)
    PSBTSection::write_kv(out, static_cast<std::uint64_t>(PSBTGlobalType::XPUB),
                          pack_bip32_root_fingerprint_and_int_path(origin.first, origin.second),
                          node.to_xpub_bytes());
  for (const auto& [k, v] : unknown) write_raw_kv(out, k, v);
  out.push_back(0x00);
  const auto ins = inputs();
  std::optional<BIP143SharedTxDigestFields> shared;
  for (std::size_t i = 0; i < ins.size(); ++i) {
    // The final form is asked for input by input, so one file can hold finished inputs beside
    // others that still collect signatures.
    ins[i].write_psbt_kvs(out, /*as_final=*/input_complete_with(ins[i], i, shared));
    out.push_back(0x00);
  }
  for (const auto& txout : outputs()) txout.serialize_psbt_section(out);
  return out;
}

std::string PartialTransaction::serialize() const {
  // The result changes its form with the state: the network form once complete, a base64 PSBT
  // before. The base class has to be named here, as a plain serialize() would call this method
  // again without end.
  if (is_complete()) return Transaction::serialize();
  return base64_encode(serialize_psbt());
}

// `force_psbt` keeps the PSBT form of a complete transaction, for receivers that still need UTXOs
// or key paths.
Bytes PartialTransaction::serialize_as_bytes(bool force_psbt) const {
  if (force_psbt || !is_complete()) return serialize_psbt();
  return bfh(Transaction::serialize());
}

std::string PartialTransaction::to_qr_data() const {
  // Works on a copy, because replacing previous transactions by single outputs loses data that
  // this object should keep. It makes the code much smaller, and is done just for segwit inputs,
  // since others cannot be signed without the whole transaction.
  PartialTransaction copy(*this);
  for (auto& txin : copy.inputs())
    if (txin.is_segwit()) txin.convert_utxo_to_witness_utxo();
  return base_encode(copy.serialize_as_bytes(), 43);
}

json PartialTransaction::to_json() const {
  json d = Transaction::to_json();
  json x = json::object();
  for (const auto& [node, origin] : xpubs) x[node.to_xpub()] = origin_json(origin);
  d["xpubs"] = std::move(x);
  d["unknown_psbt_fields"] = bytes_map_json(unknown);
  return d;
}

}  // namespace vantorel
