/*
 * Keeps the state of one payment channel and builds, signs, checks and revokes its commitment
 * transactions. HTLC and fee updates are checked against the limits and written to the HTLC log
 * `hm_`; build_commitment then turns the log at one commitment number into outputs, a txid and
 * signature hashes. A round runs sign_next_commitment or receive_new_commitment first, then the
 * revocation of the commitment before it, and each step advances the log only after its checks
 * pass. The record's lock is taken before the log's, and the mutex of `Impl`, which guards the
 * caches, after both. Worker callbacks about commitment results run once those locks are released.
 */
#include "lightning/lnchannel.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>
#include <secp256k1.h>

#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/json.h"
#include "lightning/lnmsg.h"
#include "lightning/lnonion.h"
#include "wallet/invoices.h"

namespace vantorel::ln {

namespace {

// Bytes of a stored value: lower-case hex text, or raw bytes where the
// wallet database typed them.
Bytes bytes_of(const json& value) {
  // Null is neither binary nor text, so it throws here. Callers whose value may be null go through
  // optional_bytes_of.
  if (value.is_binary()) return Bytes(value.get_binary().begin(), value.get_binary().end());
  if (value.is_string()) return bfh(value.get<std::string>());
  throw TypeError("expected bytes or hex text, got " + value.dump());
}

// Null becomes an empty optional; a value of any other wrong type still throws through bytes_of.
std::optional<Bytes> optional_bytes_of(const json& value) {
  if (value.is_null()) return std::nullopt;
  return bytes_of(value);
}

// The inverse of optional_bytes_of: an empty optional is written as null, which keeps it distinct
// from a value of zero bytes (written as empty text).
json hex_or_null(const std::optional<Bytes>& b) { return b ? json(bh2u(*b)) : json(nullptr); }

// A typed record of the channel record: taken as it is when the database
// typed it, else read from its JSON form and put back typed, so that the
// record and the object stay one.
template <typename T>
std::shared_ptr<T> typed_field(StoredDict& record, const char* key) {
  // Three steps: use the typed object if the record holds one, else build it from JSON and store
  // it, then read it back.
  const StoredValue value = record.at(key);
  if (auto typed = value.template as<T>()) return typed;
  std::shared_ptr<T> typed = T::from_json(value.to_json());
  record.set(key, typed);
  // The object is fetched again after the store, so that the pointer the channel keeps is the one
  // the record hands out and later changes through it reach the record. The local object is used
  // only when the record returns none of this type.
  if (auto stored = record.template get_as<T>(key)) return stored;
  return typed;
}

// The map under `key`, created empty when missing.
std::shared_ptr<StoredDict> ensure_dict(StoredDict& record, const char* key) {
  // After creating the map it is fetched again, so that the caller writes into the object the
  // record hands out and not into the one passed to `set`.
  if (auto d = record.get_dict(key)) return d;
  record.set(key, StoredDict::create());
  auto d = record.get_dict(key);
  if (!d) throw std::logic_error(std::string("cannot create the map ") + key);
  return d;
}

// A given name wins. Otherwise the last four bytes of the channel id are used, which gives eight
// hex digits after the prefix; an id shorter than four bytes is used whole.
std::string logger_name_for(const std::shared_ptr<StoredDict>& record, const std::optional<std::string>& name) {
  if (name) return *name;
  if (!record) throw std::invalid_argument("a channel needs its record");
  const Bytes id = bytes_of(record->at("channel_id").as_json());
  const std::size_t from = id.size() >= 4 ? id.size() - 4 : 0;
  return "lnchannel_" + bh2u(ByteSpan(id).subspan(from));
}

// Wall-clock time, the default of `Impl::clock`; set_clock replaces it.
std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A float the way users read it in the limit messages: shortest form that
// reads back, with ".0" for whole numbers.
std::string float_text(double value) {
  // 1000.0 formats as "1000" and becomes "1000.0", while 1.5 stays as it is. The letters in the
  // search set keep ".0" away from exponents and from "inf" and "nan".
  std::string s = fmt::format("{}", value);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Only for error text: receive_new_commitment names the HTLC whose signature failed. A missing id
// prints as "None".
std::string htlc_text(const UpdateAddHtlc& h) {
  return fmt::format("UpdateAddHtlc(amount_msat={}, payment_hash={}, cltv_expiry={}, htlc_id={}, timestamp={})",
                     h.amount_msat(), bh2u(h.payment_hash()), h.cltv_expiry(),
                     h.htlc_id() ? std::to_string(*h.htlc_id()) : std::string("None"), h.timestamp());
}

std::string direction_text(Direction d) { return d == SENT ? "Direction.SENT" : "Direction.RECEIVED"; }

// The record's lock, then the log's: the order every path takes them in.
// The log's map shares the record's lock (one lock for a record and its
// maps, in a wallet database or not), so the log's own operations, which
// take the map's lock and then the log's, keep this order too.
struct ChannelLocks {
  ChannelLocks(std::recursive_mutex& db, std::recursive_mutex& log) : db_guard(db), log_guard(log) {}
  // Members are constructed in declaration order, so this one must stay above `log_guard`:
  // swapping them would reverse the lock order. Both mutexes are recursive, which lets a method
  // that holds the locks call another that takes them, as sign_next_commitment does with
  // build_commitment.
  std::lock_guard<std::recursive_mutex> db_guard;
  std::lock_guard<std::recursive_mutex> log_guard;
};

// The signature hash taken from a full transaction object. signature_fits uses it, so its check
// covers the transaction that is really to be sent and not the preimage kept in `Built`.
[[maybe_unused]] Bytes sighash_of_input0(const PartialTransaction& tx) { return sha256d(tx.serialize_preimage_bytes(0)); }

// A keypair may hold just the public half; signing then stops here with a message naming the key.
Bytes privkey_bytes(const ChannelKeypair& kp, const char* what) {
  const std::optional<Bytes> priv = keypair_privkey(kp);
  if (!priv) throw std::logic_error(std::string("our ") + what + " has no private key");
  return *priv;
}

// Argument order matters to the callers: SHA256(pcp || basepoint) and SHA256(basepoint || pcp) are
// different tweaks with different uses below.
Bytes concat(ByteSpan a, ByteSpan b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ---- Serialisations and signature hashes of our one-input transactions
// (commitments and HTLC transactions), written straight from the few fields
// they have.

void put_u32(Bytes& out, std::uint32_t v) {
  // Little-endian, as transactions need it: 0x01020304 is written 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Also little-endian; used for the amounts of outputs and of the spent output.
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_bytes(Bytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }
void put_varint(Bytes& out, std::size_t n) {
  // The compact size of Bitcoin serialisation: 252 is the single byte fc, 253 becomes fd fd 00,
  // 65535 becomes fd ff ff and 65536 becomes fe 00 00 01 00.
  if (n < 0xfd) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(0xfd);
    out.push_back(static_cast<std::uint8_t>(n));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
  } else {
    out.push_back(0xfe);
    put_u32(out, static_cast<std::uint32_t>(n));
  }
}
// Length, then content: the form that scripts take both in outputs and in the signature preimage.
void put_varbytes(Bytes& out, ByteSpan b) {
  put_varint(out, b.size());
  put_bytes(out, b);
}

// The double SHA-256 of a previous output (txid in internal order).
Bytes hash_outpoint(ByteSpan txid_internal, std::uint32_t index) {
  // 32 bytes of txid and 4 of index. The txid must be exactly 32 bytes; build_commitment checks
  // the funding txid before it gets here, and the txid of a `Built` is itself a hash result.
  std::array<std::uint8_t, 36> outpoint{};
  std::copy(txid_internal.begin(), txid_internal.end(), outpoint.begin());
  for (int i = 0; i < 4; ++i) outpoint[32 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  return sha256d(outpoint);
}

// SIGHASH_ALL preimage of input 0 of a one-input transaction whose outputs
// hash to `hash_outputs`; the prevout txid in internal order.
Bytes one_input_preimage(std::int32_t version, ByteSpan prevout_txid, std::uint32_t prevout_index,
                         std::uint32_t sequence, ByteSpan script_code, std::int64_t amount_sat,
                         ByteSpan hash_outputs, std::uint32_t locktime) {
  // The field order is that of BIP143. With a single input, the hash over all prevouts is the hash
  // of one outpoint and the hash over all sequences that of one number. The static keeps the
  // second hash for sequence 0, so it is computed once per process.
  static const Bytes zero_sequence_hash = sha256d(Bytes(4, 0));  // every HTLC transaction's
  Bytes pre;
  // The fixed fields add up to 156 bytes and the length prefix of the script takes at most 3 for
  // the scripts used here, so 160 plus the script avoids a second allocation.
  pre.reserve(160 + script_code.size());
  put_u32(pre, static_cast<std::uint32_t>(version));
  put_bytes(pre, hash_outpoint(prevout_txid, prevout_index));
  // HTLC transactions have sequence 0; a commitment's sequence has its top bit set and takes the
  // other branch.
  if (sequence == 0) {
    put_bytes(pre, zero_sequence_hash);
  } else {
    Bytes seq;
    put_u32(seq, sequence);
    put_bytes(pre, sha256d(seq));
  }
  put_bytes(pre, prevout_txid);
  put_u32(pre, prevout_index);
  put_varbytes(pre, script_code);
  // The value of the output being spent is part of what is signed, so a wrong amount makes the
  // signature invalid even if the rest matches.
  put_u64(pre, static_cast<std::uint64_t>(amount_sat));
  put_u32(pre, sequence);
  put_bytes(pre, hash_outputs);
  put_u32(pre, locktime);
  put_u32(pre, 1);  // SIGHASH_ALL
  return pre;
}

// ---- The witness scripts of HTLC outputs, written straight (the hash of
// the revocation key is the same for every HTLC of a commitment).

void push_number(Bytes& out, std::int64_t n) {
  // Eight value bytes and one possible sign byte.
  std::array<std::uint8_t, 9> buf{};
  std::size_t len = 0;
  // Writes the minimal little-endian form: 32 gives 20, 500000 (0x07a120) gives 20 a1 07, and 0
  // gives no bytes at all. The value must not be negative, since the sign is not encoded.
  for (auto v = static_cast<std::uint64_t>(n); v != 0; v >>= 8) buf[len++] = static_cast<std::uint8_t>(v & 0xff);
  // The top bit of the last byte means "negative" in script numbers. 144 is 0x90, so a zero byte
  // is added and it is written 90 00.
  if (len > 0 && (buf[len - 1] & 0x80)) buf[len++] = 0;
  append_push(out, ByteSpan(buf.data(), len));
}

// "Local" and "remote" are meant from the side that owns the commitment: build_commitment passes
// the subject's HTLC key as local and the other side's as remote, whichever of the two we are. The
// bytes must match the script that BOLT 3 prescribes, because both sides build it on their own and
// sign over its hash.
Bytes htlc_witness_script(bool received, ByteSpan revocation_hash160, ByteSpan remote_htlc_pubkey,
                          ByteSpan local_htlc_pubkey, ByteSpan payment_hash, std::int64_t cltv_expiry) {
  if (remote_htlc_pubkey.size() != 33 || local_htlc_pubkey.size() != 33)
    throw std::logic_error("public key must be 33 bytes");
  if (payment_hash.size() != 32) throw std::logic_error("payment hash must be 32 bytes");
  if (cltv_expiry < 0) throw std::logic_error("negative cltv_expiry");
  using enum opcodes;
  const auto op = [](Bytes& out, std::initializer_list<opcodes> ops) {
    for (const opcodes o : ops) out.push_back(opcode_byte(o));
  };
  Bytes s;
  s.reserve(145);
  op(s, {OP_DUP, OP_HASH160});
  // First path: whoever shows the revocation key and a signature by it takes the output. This is
  // what makes an outdated commitment costly to publish.
  append_push(s, revocation_hash160);
  op(s, {OP_EQUAL, OP_IF, OP_CHECKSIG, OP_ELSE});
  append_push(s, remote_htlc_pubkey);
  // The size of the next witness element selects the path: 32 bytes means a preimage was given,
  // anything else (an empty element) means the timeout path.
  op(s, {OP_SWAP, OP_SIZE});
  push_number(s, 32);
  op(s, {OP_EQUAL});
  // The script hashes the preimage with HASH160, which is RIPEMD160 over SHA256. The payment hash
  // already is the SHA256, so only the outer hash is applied here.
  const Bytes payment_hash160 = ripemd(payment_hash);
  // On a received HTLC the preimage path needs both HTLC signatures, which ties it to the
  // pre-signed success transaction. Without a preimage the other side may take the output alone
  // after the expiry.
  if (received) {
    op(s, {OP_IF, OP_HASH160});
    append_push(s, payment_hash160);
    op(s, {OP_EQUALVERIFY});
    push_number(s, 2);
    op(s, {OP_SWAP});
    append_push(s, local_htlc_pubkey);
    push_number(s, 2);
    op(s, {OP_CHECKMULTISIG, OP_ELSE, OP_DROP});
    // The expiry enforces the waiting time for the other side's direct spend, so two received
    // HTLCs with different expiries have different scripts.
    push_number(s, cltv_expiry);
    op(s, {OP_CHECKLOCKTIMEVERIFY, OP_DROP, OP_CHECKSIG, OP_ENDIF, OP_ENDIF});
  } else {
    // On an offered HTLC the two-signature path is the one without a preimage, for the timeout
    // transaction; the other side claims directly with the preimage. The expiry does not appear in
    // this script but is the locktime of the timeout transaction, so offered HTLCs with one
    // payment hash share a script even when their expiries differ.
    op(s, {OP_NOTIF, OP_DROP});
    push_number(s, 2);
    op(s, {OP_SWAP});
    append_push(s, local_htlc_pubkey);
    push_number(s, 2);
    op(s, {OP_CHECKMULTISIG, OP_ELSE, OP_HASH160});
    append_push(s, payment_hash160);
    op(s, {OP_EQUALVERIFY, OP_CHECKSIG, OP_ENDIF, OP_ENDIF});
  }
  return s;
}

// ---- The curve operations of commitments, straight on libsecp256k1: one
// parse per key, the generator tweaks for derived keys, no big numbers.
namespace secp {

const secp256k1_context* ctx() {
  // Made on first use; the language guarantees that concurrent first calls build it once. It is
  // not destroyed, and after the randomisation it is only read, so threads can share it.
  static const secp256k1_context* const context = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    std::array<std::uint8_t, 32> seed{};
    random_bytes(seed);
    // The random seed blinds the library's secret-key computations. A context that cannot be set
    // up throws, and the next call tries again.
    if (!c || !secp256k1_context_randomize(c, seed.data())) throw std::runtime_error("libsecp256k1 context failed");
    return c;
  }();
  return context;
}

// Rejects bytes that are no point on the curve, which is how a malformed key from the peer or the
// record surfaces.
secp256k1_pubkey parse(ByteSpan bytes) {
  secp256k1_pubkey key;
  if (!secp256k1_ec_pubkey_parse(ctx(), &key, bytes.data(), bytes.size()))
    throw std::invalid_argument("invalid public key " + bh2u(bytes));
  return key;
}

// The output is always the 33-byte compressed form, the one that the hashes and scripts here
// expect.
Bytes serialize(const secp256k1_pubkey& key) {
  Bytes out(33);
  std::size_t len = out.size();
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &key, SECP256K1_EC_COMPRESSED);
  return out;
}

// basepoint + SHA256(pcp || basepoint) x G (the tweak times the generator
// through the generator's tables, then one addition); `base` is the parsed
// basepoint.
secp256k1_pubkey derive_pubkey(const secp256k1_pubkey& base, ByteSpan basepoint, ByteSpan pcp) {
  // `base` and `basepoint` must be the same key in two forms: the hash covers the bytes, the
  // addition uses the point. If they differed, the result would be a key that derive_privkey
  // cannot match.
  const Bytes tweak = sha256(concat(pcp, basepoint));
  secp256k1_pubkey tweak_point;
  // Fails only if the hash is zero or not below the group order, which in practice does not
  // happen.
  if (!secp256k1_ec_pubkey_create(ctx(), &tweak_point, tweak.data())) throw std::logic_error("key derivation failed");
  const secp256k1_pubkey* both[] = {&base, &tweak_point};
  secp256k1_pubkey sum;
  if (!secp256k1_ec_pubkey_combine(ctx(), &sum, both, 2)) throw std::logic_error("key derivation failed");
  return sum;
}

// basepoint x SHA256(basepoint || pcp) + pcp x SHA256(pcp || basepoint); when
// our secret of one of the two points is known, that term is a multiplication
// of the generator.  `base` is the parsed basepoint.
Bytes derive_blinded_pubkey_known(const secp256k1_pubkey& base, ByteSpan basepoint, ByteSpan pcp,
                                  const std::optional<Bytes>& basepoint_secret,
                                  const std::optional<Bytes>& pcp_secret) {
  // Each factor hashes its own point first: the base point's factor starts with the base point,
  // the other's with the per-commitment point. Exchanging them yields a key that the peer does not
  // derive.
  const Bytes k1 = sha256(concat(basepoint, pcp));
  const Bytes k2 = sha256(concat(pcp, basepoint));
  const auto term = [](const secp256k1_pubkey* parsed, ByteSpan point, const std::optional<Bytes>& secret,
                       const Bytes& k) {
    // With the secret s of a point known, k x (s x G) equals (s x k) x G. The product is computed
    // modulo the group order and the generator multiplied once, which is faster than multiplying
    // an arbitrary point.
    if (secret && secret->size() == 32) {
      Bytes scalar = *secret;
      secp256k1_pubkey out;
      if (!secp256k1_ec_seckey_tweak_mul(ctx(), scalar.data(), k.data()) ||
          !secp256k1_ec_pubkey_create(ctx(), &out, scalar.data()))
        throw std::logic_error("revocation key derivation failed");
      return out;
    }
    // No secret: the point itself is multiplied. It is parsed here only if the caller had no
    // parsed form, so a per-commitment point whose secret is known is not parsed.
    secp256k1_pubkey out = parsed ? *parsed : parse(point);
    if (!secp256k1_ec_pubkey_tweak_mul(ctx(), &out, k.data())) throw std::logic_error("revocation key derivation failed");
    return out;
  };
  const secp256k1_pubkey a = term(&base, basepoint, basepoint_secret, k1);
  const secp256k1_pubkey b = term(nullptr, pcp, pcp_secret, k2);
  const secp256k1_pubkey* both[] = {&a, &b};
  secp256k1_pubkey sum;
  if (!secp256k1_ec_pubkey_combine(ctx(), &sum, both, 2)) throw std::logic_error("revocation key derivation failed");
  return serialize(sum);
}

// secret + SHA256(pcp || basepoint), where basepoint is the secret's key.
Bytes derive_privkey(ByteSpan secret, ByteSpan basepoint, ByteSpan pcp) {
  // The private counterpart of derive_pubkey: the same tweak is added to the secret, so the public
  // key of the result is the point that derive_pubkey returns.
  Bytes out = to_bytes(secret);
  const Bytes tweak = sha256(concat(pcp, basepoint));
  if (out.size() != 32 || !secp256k1_ec_seckey_tweak_add(ctx(), out.data(), tweak.data()))
    throw std::logic_error("private key derivation failed");
  return out;
}

// Turns a per-commitment secret into its point. Zero and values not below the group order are
// refused.
Bytes pubkey_of(ByteSpan secret) {
  secp256k1_pubkey key;
  if (secret.size() != 32 || !secp256k1_ec_pubkey_create(ctx(), &key, secret.data()))
    throw std::logic_error("invalid secret");
  return serialize(key);
}

// 64-byte compact signature of a 32-byte hash.
Bytes sign(ByteSpan privkey, ByteSpan hash) {
  // The null nonce function selects the library's default, a deterministic nonce (RFC 6979), so
  // signing the same hash with the same key again gives the same bytes.
  secp256k1_ecdsa_signature sig;
  if (privkey.size() != 32 || hash.size() != 32 ||
      !secp256k1_ecdsa_sign(ctx(), &sig, hash.data(), privkey.data(), nullptr, nullptr))
    throw std::logic_error("signing failed");
  Bytes out(64);
  secp256k1_ecdsa_signature_serialize_compact(ctx(), out.data(), &sig);
  return out;
}

// A compact signature (high s accepted, as the core key class does).
bool verify(const secp256k1_pubkey& key, ByteSpan sig64, ByteSpan hash) {
  // Wrong lengths answer false and do not throw, so the caller reports them with its own error, as
  // for a signature that does not fit.
  if (sig64.size() != 64 || hash.size() != 32) return false;
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_signature_parse_compact(ctx(), &sig, sig64.data())) return false;
  // The library's verification accepts only the low-s form; without this step a high-s signature
  // would fail.
  secp256k1_ecdsa_signature_normalize(ctx(), &sig, &sig);
  return secp256k1_ecdsa_verify(ctx(), &sig, hash.data(), &key) == 1;
}

}  // namespace secp

}  // namespace

// ---------------------------------------------------------------------------
// In-memory state

// The keys of one commitment, derived from its per-commitment point.
struct CtxKeys {
  Bytes delayed_pubkey;        // subject's
  Bytes revocation_pubkey;     // the other side's revocation key
  Bytes other_htlc_pubkey;     // the other side's HTLC key
  Bytes htlc_pubkey;           // subject's HTLC key
  Bytes other_payment_pubkey;  // the key of the other side's to_remote output
  // The HTLC keys are derived only for commitments with HTLC outputs.
  bool has_htlc_keys = false;
  // Meaningful only when `has_htlc_keys` is set; before that it is zeroed memory and no valid
  // point.
  secp256k1_pubkey other_htlc_key{};      // parsed, to check the other side's HTLC signatures
  // Stays empty for our own commitments, and also when our HTLC base point has no private key;
  // sign_next_commitment checks for that.
  std::optional<Bytes> our_htlc_privkey;  // for the peer's commitments: ours, to sign its HTLC transactions
};

struct Channel::Built {
  // The transaction itself is made only when asked for: signing and
  // checking need just its txid and signature hashes, written straight.
  const PartialTransaction& tx() const;
  CommitmentParams params;  // without the HTLCs, which are in `htlcs`
  // Computed from the serialisation in build_commitment. The reverse of it is the text form that
  // `tx()` compares with.
  Bytes txid;              // internal order
  Bytes sighash_preimage;  // of its funding input
  // One script serves all HTLC transactions of the commitment: the revocable, delayed script of
  // the to_local output.
  Bytes htlc_tx_script;    // output script of its HTLC transactions
  // Kept because htlc_sighash takes the fee of the second-stage transactions from it.
  std::int64_t feerate = 0;
  std::shared_ptr<const CtxKeys> keys;
  struct HtlcOut {
    Direction direction;
    UpdateAddHtlc htlc;
    Bytes script;  // the witness script of its output
    // Zero until build_commitment has sorted the outputs.
    std::uint32_t output_index = 0;
    Bytes output_script;  // p2wsh of script
  };
  // By output index (the order of the HTLC signatures).
  std::vector<HtlcOut> htlcs;

 private:
  // Several threads may share one `Built`, so the transaction is made under a once flag. If making
  // it throws, the flag stays unset and the next call tries again.
  mutable std::once_flag tx_once_;
  mutable std::optional<PartialTransaction> tx_;
};

const PartialTransaction& Channel::Built::tx() const {
  std::call_once(tx_once_, [this] {
    // The HTLCs are kept out of `params` and joined only here, with the scripts that were already
    // built.
    CommitmentParams p = params;
    p.htlcs.reserve(htlcs.size());
    for (const HtlcOut& h : htlcs) p.htlcs.push_back(ScriptHtlc{h.script, h.htlc});
    PartialTransaction made = ln::make_commitment(p);
    const std::optional<std::string> made_txid = made.txid();
    // The commitment is written in two ways: straight, for signing, and by ln::make_commitment,
    // for the object. Equal txids prove that both have the same inputs and outputs; otherwise
    // signatures over the one would not fit the other. The stored txid is reversed because the
    // text form is in display order.
    if (!made_txid || bfh(*made_txid) != Bytes(txid.rbegin(), txid.rend()))
      throw std::logic_error("the commitment transaction differs from the one signed");
    tx_ = std::move(made);
  });
  return *tx_;
}

struct Channel::Impl {
  // A further gate on sending updates, besides the channel state and the peer state. It is atomic,
  // so it can be switched without taking a lock.
  std::atomic<bool> can_send_ctx_updates{true};
  // Not recursive: code that holds it must not call a method that locks it again, such as
  // remote_funding_key. Where the channel locks are needed too, they are taken first.
  mutable std::mutex mutex;  // the caches below
  // The in-memory copy of the record's "revocation_store". receive_revocation writes the record
  // first and then this one.
  RevocationStore revocation_store;
  std::map<std::int64_t, Bytes> local_secret_overrides;
  // Keyed by 'L' or 'R' for the side and the hex of the per-commitment point. The objects are
  // const once stored: an entry is replaced by a fuller copy, not changed in place.
  mutable std::map<std::string, std::shared_ptr<const CtxKeys>> key_cache;
  // Our per-commitment points by commitment number, and their secrets.
  mutable std::map<std::int64_t, Bytes> local_points;
  // Keyed by the point, since build_commitment knows the point but not whose number it has. Filled
  // and trimmed together with `local_points`; an entry in one without the other would break the
  // lookup in get_secret_and_point.
  mutable std::map<Bytes, Bytes> local_point_secrets;
  // Signed commitments (at most the latest of their side), which never
  // change: (subject, ctn, point) -> what was built.
  mutable std::map<std::tuple<int, std::int64_t, Bytes>, std::shared_ptr<const Built>> built_cache;
  // The peer's funding key, parsed.
  mutable std::optional<secp256k1_pubkey> remote_funding_pubkey;
  // The peer's signature of our commitment that receive_new_commitment
  // checked in this process, with the commitment's number: revoking the
  // commitment before it need not check that signature again.
  std::optional<std::pair<std::int64_t, Bytes>> verified_local_sig;
  // Offered HTLC id -> (closing txid, whether that transaction has an
  // output for it).
  mutable std::map<std::int64_t, std::pair<std::string, bool>> htlc_in_closing_tx;

  // The channel's base points, parsed once (holding `mutex`).
  mutable std::map<Bytes, secp256k1_pubkey> parsed_basepoints;
  // The reference is good only until the next call, because the map is emptied at 16 entries. Use
  // it before asking for another base point.
  const secp256k1_pubkey& basepoint_locked(const Bytes& bytes) const {
    const auto it = parsed_basepoints.find(bytes);
    if (it != parsed_basepoints.end()) return it->second;
    if (parsed_basepoints.size() >= 16) parsed_basepoints.clear();
    return parsed_basepoints.emplace(bytes, secp::parse(bytes)).first->second;
  }

  // Locks the mutex itself, unlike basepoint_locked. The funding key is fixed for the life of the
  // channel, so the parsed form is not dropped again.
  const secp256k1_pubkey& remote_funding_key(const RemoteConfig& remote) const {
    std::lock_guard<std::mutex> guard(mutex);
    if (!remote_funding_pubkey) remote_funding_pubkey = secp::parse(keypair_pubkey(remote.multisig_key()));
    return *remote_funding_pubkey;
  }
  // Our last channel_update: its policy fields, timestamp and bytes.
  std::optional<json> update_policy;
  std::int64_t update_timestamp = 0;
  Bytes update_raw;
  // Dates the stored peer addresses and our channel_update messages.
  std::function<std::int64_t()> clock = system_seconds;
  std::string name;  // for logs
};

// ---------------------------------------------------------------------------
// Construction

Channel::Channel(std::shared_ptr<StoredDict> record, std::string sweep_address, std::optional<std::string> name,
                 LNChannelWorker* lnworker, std::optional<std::int64_t> initial_feerate)
    : AbstractChannel("lnchannel.Channel", record, std::move(sweep_address), lnworker),
      impl_(std::make_unique<Impl>()) {
  impl_->name = logger_name_for(storage_, name);
  StoredDict& rec = *storage_;
  // Held over the whole load, so that the configurations, state, log and revocation store all come
  // from one state of the record.
  std::lock_guard<std::recursive_mutex> guard(rec.lock());
  local_config_ = typed_field<LocalConfig>(rec, "local_config");
  remote_config_ = typed_field<RemoteConfig>(rec, "remote_config");
  constraints_ = typed_field<ChannelConstraints>(rec, "constraints");
  funding_outpoint_ = typed_field<Outpoint>(rec, "funding_outpoint");
  channel_id_ = bytes_of(rec.at("channel_id").as_json());
  node_id_ = bytes_of(rec.at("node_id").as_json());
  // A channel has no short id until its funding is placed in a block, so a missing or null entry
  // is normal and leaves the member empty.
  const StoredValue scid = rec.get("short_channel_id");
  if (scid.is_json() && !scid.is_null()) {
    short_channel_id_ = ShortChannelID::normalize(ByteSpan(bytes_of(scid.as_json())));
  } else {
    short_channel_id_.reset();
  }
  state_.store(channel_state_from_name(rec.at("state").as_json().get<std::string>()));
  // A record without a log gets an empty one here, which the manager then fills through the shared
  // map.
  hm_ = std::make_unique<HTLCManager>(ensure_dict(rec, "log"), initial_feerate);
  // Without a stored revocation store the channel starts from an empty JSON object.
  const auto store = rec.get_dict("revocation_store");
  impl_->revocation_store = RevocationStore(store ? store->to_json() : json::object());
}

Channel::~Channel() = default;

void Channel::set_clock(std::function<std::int64_t()> clock) {
  // The base class gets a copy first, since the function is moved from below. An empty function
  // restores the system clock.
  AbstractChannel::set_clock(clock);
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->clock = clock ? std::move(clock) : std::function<std::int64_t()>(system_seconds);
}

std::string Channel::diagnostic_name() const { return impl_->name; }

// ---------------------------------------------------------------------------
// Identity and small accessors

bool Channel::is_initiator() const { return constraints_->is_initiator(); }

// Needs both: a channel in state OPEN whose peer is not ready does not count as active.
bool Channel::is_active() const { return get_state() == ChannelState::OPEN && peer_state() == PeerState::GOOD; }

std::int64_t Channel::funding_txn_minimum_depth() const { return constraints_->funding_txn_minimum_depth(); }

// The session key of an HTLC we sent. decode_onion_error needs it to read a failure that comes
// back, possibly after a restart, so it is kept in the record.
void Channel::set_onion_key(std::int64_t htlc_id, ByteSpan key) {
  std::lock_guard<std::recursive_mutex> guard(db_lock());
  ensure_dict(*storage_, "onion_keys")->set(htlc_id, bh2u(key));
}

Bytes Channel::get_onion_key(std::int64_t htlc_id) const {
  // A missing key is an error and not an empty result, so a failure message is not decoded with a
  // wrong key.
  const auto keys = storage_->get_dict("onion_keys");
  if (!keys || !keys->contains(htlc_id)) throw KeyError(std::to_string(htlc_id));
  return bytes_of(keys->at(htlc_id).as_json());
}

void Channel::set_data_loss_protect_remote_pcp(std::int64_t ctn, ByteSpan point) {
  std::lock_guard<std::recursive_mutex> guard(db_lock());
  ensure_dict(*storage_, "data_loss_protect_remote_pcp")->set(ctn, bh2u(point));
}

// A missing map, a missing entry and a null entry all give an empty optional.
std::optional<Bytes> Channel::get_data_loss_protect_remote_pcp(std::int64_t ctn) const {
  const auto points = storage_->get_dict("data_loss_protect_remote_pcp");
  if (!points) return std::nullopt;
  const StoredValue v = points->get(ctn);
  if (!v.is_json() || v.is_null()) return std::nullopt;
  return bytes_of(v.as_json());
}

Bytes Channel::get_local_pubkey() const {
  if (!lnworker_) throw VantorelError("lnworker not set for channel!");
  return lnworker_->node_pubkey();
}

void Channel::set_remote_update(ByteSpan raw) { storage_->set("remote_update", bh2u(raw)); }

std::optional<Bytes> Channel::get_remote_update() const {
  const StoredValue v = storage_->get("remote_update");
  if (!v.is_json()) return std::nullopt;
  return optional_bytes_of(v.as_json());
}

// The stored value is the time of this call and serves get_peer_addresses as the sort key. Adding
// a known address again only moves it to the front.
void Channel::add_or_update_peer_addr(const LNPeerAddr& addr) {
  std::lock_guard<std::recursive_mutex> guard(db_lock());
  ensure_dict(*storage_, "peer_network_addresses")->set(addr.net_addr_str(), impl_->clock());
}

// Most recently used addresses come first. Entries whose value is no integer time are left out.
std::vector<LNPeerAddr> Channel::get_peer_addresses() const {
  std::vector<std::pair<std::int64_t, std::string>> entries;
  if (const auto addrs = storage_->get_dict("peer_network_addresses")) {
    for (const auto& [key, value] : addrs->items()) {
      if (value.is_json() && value.as_json().is_number_integer())
        entries.emplace_back(value.as_json().get<std::int64_t>(), key);
    }
  }
  // Stable, so addresses with the same time keep the order of the map.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<LNPeerAddr> out;
  for (const auto& [when, text] : entries) {
    // One unreadable address is logged and skipped, so that the others can still be tried.
    try {
      const auto [host, port] = split_host_port(text);
      out.emplace_back(host, std::stoll(port), node_id_);
    } catch (const std::exception& e) {
      logger().warningf("skipping stored peer address {}: {}", text, e.what());
    }
  }
  return out;
}

// A missing or non-boolean entry counts as "not enabled", which selects the per-commitment payment
// key in build_commitment.
bool Channel::is_static_remotekey_enabled() const {
  const StoredValue v = storage_->get("static_remotekey_enabled");
  return v.is_json() && v.as_json().is_boolean() && v.as_json().get<bool>();
}

// With a static remote key the peer's commitments pay us at our untweaked payment base point, so
// the address is known in advance and the wallet should not use it for something else. Without it
// the key changes with each commitment and there is nothing to reserve.
std::vector<std::string> Channel::get_wallet_addresses_channel_might_want_reserved() const {
  if (!is_static_remotekey_enabled()) return {};
  return {make_commitment_output_to_remote_address(keypair_pubkey(local_config_->payment_basepoint()))};
}

// The pay-to-script address of the two funding keys. is_funding_tx_mined compares the mined output
// with it.
std::string Channel::get_funding_address() const {
  return redeem_script_to_address("p2wsh", funding_output_script(*local_config_, *remote_config_));
}

// Relies on the declaration order of `ChannelState`: both ends are excluded, so a channel in
// PREOPENING or from CLOSING on is not re-established.
bool Channel::should_try_to_reestablish_peer() const {
  const ChannelState s = get_state();
  return ChannelState::PREOPENING < s && s < ChannelState::CLOSING && peer_state() == PeerState::DISCONNECTED;
}

// Stores the peer's point for commitment 0 and its signature of our first commitment. The next
// point is left empty; it must be set before sign_next_commitment runs, because
// get_secret_and_point hands it out for the peer's next number.
void Channel::open_with_first_pcp(ByteSpan remote_pcp, ByteSpan remote_sig) {
  std::lock_guard<std::recursive_mutex> guard(db_lock());
  remote_config_->set_current_per_commitment_point(to_bytes(remote_pcp));
  remote_config_->set_next_per_commitment_point(Bytes{});
  local_config_->set_current_commitment_signature(to_bytes(remote_sig));
  hm_->channel_open_finished();
  set_peer_state(PeerState::GOOD);
}

// A closed channel shows its own state whatever the peer does; otherwise a peer that is not ready
// hides the channel state.
std::string Channel::get_state_for_GUI() const {
  if (is_closed()) return channel_state_name(get_state());
  if (peer_state() != PeerState::GOOD) return peer_state_name(peer_state());
  return channel_state_name(get_state());
}

// ---------------------------------------------------------------------------
// Update permissions and freeze flags

bool Channel::can_send_ctx_updates() const {
  // Not once a closing transaction may be out: every update would need a
  // new commitment, and with it the revocation of the one on chain.
  const ChannelState s = get_state();
  if (s != ChannelState::OPEN && s != ChannelState::SHUTDOWN) return false;
  if (peer_state() != PeerState::GOOD) return false;
  return impl_->can_send_ctx_updates.load();
}

// Another test that rests on the order of `ChannelState`: CLOSING and all states after it freeze
// the commitments.
bool Channel::can_change_commitments() const { return get_state() < ChannelState::CLOSING; }

// Called by signing, accepting and revoking before they touch anything. `what` completes the
// sentence "refusing to ...".
void Channel::check_can_change_commitments(const char* what) const {
  if (!can_change_commitments())
    throw LightningError(fmt::format("refusing to {}: chan state {}", what, channel_state_name(get_state())));
}

// Adding an HTLC needs more than removing one: settle_htlc and fail_htlc ask only for
// can_send_ctx_updates, so HTLCs can be wound down when no new ones are allowed.
bool Channel::can_send_update_add_htlc() const { return can_send_ctx_updates() && !is_closing(); }

void Channel::set_can_send_ctx_updates(bool b) { impl_->can_send_ctx_updates.store(b); }

// Throws logic_error because calling an update in such a state is a mistake of our own code and
// not of the peer.
void Channel::check_can_send_ctx_updates() const {
  if (!can_send_ctx_updates())
    throw std::logic_error(fmt::format("cannot update channel. chan state {}, peer state {}",
                                       channel_state_name(get_state()), peer_state_name(peer_state())));
}

// Anything but a stored `true` reads as not frozen.
bool Channel::is_frozen_for_sending() const {
  const StoredValue v = storage_->get("frozen_for_sending");
  return v.is_json() && v.as_json().is_boolean() && v.as_json().get<bool>();
}

bool Channel::is_frozen_for_receiving() const {
  const StoredValue v = storage_->get("frozen_for_receiving");
  return v.is_json() && v.as_json().is_boolean() && v.as_json().get<bool>();
}

// The event bus carries "channel" with the wallet, which only the worker
// knows: the worker's state-change hook saves the wallet and fires it.
void Channel::set_frozen_for_sending(bool b) {
  storage_->set("frozen_for_sending", b);
  if (lnworker_) lnworker_->channel_state_changed(*this);
}

void Channel::set_frozen_for_receiving(bool b) {
  storage_->set("frozen_for_receiving", b);
  if (lnworker_) lnworker_->channel_state_changed(*this);
}

// ---------------------------------------------------------------------------
// HTLCs

UpdateAddHtlc Channel::add_htlc(const UpdateAddHtlc& htlc) {
  // The limit check and the write to the log happen under one lock, so no other HTLC can use up
  // the balance in between.
  const ChannelLocks locks(db_lock(), hm_->lock());
  _assert_can_add_htlc(LOCAL, htlc.amount_msat());
  // An id that the caller already set is kept; otherwise the next free number of our side is
  // taken.
  const UpdateAddHtlc h = htlc.htlc_id() ? htlc : htlc.with_htlc_id(hm_->get_next_htlc_id(LOCAL));
  return hm_->send_htlc(h);
}

UpdateAddHtlc Channel::receive_htlc(const UpdateAddHtlc& htlc, std::optional<Bytes> onion_packet) {
  const ChannelLocks locks(db_lock(), hm_->lock());
  // A limit broken by our own HTLC is a failed payment, but the same limit broken by the peer is a
  // protocol violation, so the exception is translated.
  try {
    _assert_can_add_htlc(REMOTE, htlc.amount_msat());
  } catch (const PaymentFailure& e) {
    throw RemoteMisbehaving(e.what());
  }
  // The peer must number its HTLCs without gaps: if 5 is next, an HTLC with id 7, or 4 again, is
  // refused before it reaches the log.
  const std::int64_t next = hm_->get_next_htlc_id(REMOTE);
  if (htlc.htlc_id() && *htlc.htlc_id() != next)
    throw RemoteMisbehaving(
        fmt::format("unexpected remote htlc_id. next should be {} but got {}", next, *htlc.htlc_id()));
  const UpdateAddHtlc h = htlc.htlc_id() ? htlc : htlc.with_htlc_id(next);
  hm_->recv_htlc(h);
  // The onion packet is stored with the commitment numbers at arrival, so that the HTLC can be
  // processed later from the log alone.
  if (onion_packet) {
    UnfulfilledHtlc entry;
    entry.local_ctn = hm_->ctn_latest(LOCAL);
    entry.remote_ctn = hm_->ctn_latest(REMOTE);
    entry.onion_packet_hex = bh2u(*onion_packet);
    hm_->add_unfulfilled_htlc(*h.htlc_id(), entry);
  }
  return h;
}

void Channel::settle_htlc(ByteSpan preimage, std::int64_t htlc_id) {
  const ChannelLocks locks(db_lock(), hm_->lock());
  // Settling is an update that we send, so the state gate comes first. The HTLC itself was offered
  // by the peer, hence REMOTE in all lookups below.
  check_can_send_ctx_updates();
  // The id range is checked before the lookup, so get_htlc_by_id is asked only for ids that were
  // handed out.
  if (htlc_id < 0 || htlc_id >= hm_->get_next_htlc_id(REMOTE))
    throw std::logic_error(fmt::format("settle_htlc: no received htlc {}", htlc_id));
  const UpdateAddHtlc htlc = hm_->get_htlc_by_id(REMOTE, htlc_id);
  // A wrong preimage would be refused by the peer, so it is stopped before anything is logged.
  if (sha256(preimage) != htlc.payment_hash())
    throw std::logic_error(fmt::format("settle_htlc: wrong preimage for htlc {}", htlc_id));
  if (hm_->was_htlc_preimage_released(htlc_id, REMOTE))
    throw std::logic_error(fmt::format("settle_htlc: htlc {} was already settled", htlc_id));
  // The removal will first appear in the peer's next commitment, so the HTLC must be present
  // there. One that is already failed, or not yet part of that commitment, cannot be settled.
  if (hm_->was_htlc_failed(htlc_id, REMOTE) ||
      !hm_->is_htlc_active_at_ctn(REMOTE, get_next_ctn(REMOTE), REMOTE, htlc_id))
    throw std::logic_error(fmt::format("settle_htlc: htlc {} cannot be removed", htlc_id));
  hm_->send_settle(htlc_id);
}

void Channel::receive_htlc_settle(ByteSpan preimage, std::int64_t htlc_id) {
  const ChannelLocks locks(db_lock(), hm_->lock());
  // The mirror of settle_htlc for an HTLC that we offered. The checks are the same, but each
  // failure is the peer's, and our own next commitment is the one that must contain the HTLC.
  if (htlc_id < 0 || htlc_id >= hm_->get_next_htlc_id(LOCAL))
    throw RemoteMisbehaving(fmt::format("peer fulfilled htlc {} that we never offered", htlc_id));
  const UpdateAddHtlc htlc = hm_->get_htlc_by_id(LOCAL, htlc_id);
  if (sha256(preimage) != htlc.payment_hash())
    throw RemoteMisbehaving(fmt::format("peer fulfilled htlc {} with a wrong preimage", htlc_id));
  // A second fulfilment or one after a failure is refused, so an HTLC is removed once and in one
  // way.
  if (hm_->was_htlc_preimage_released(htlc_id, LOCAL) || hm_->was_htlc_failed(htlc_id, LOCAL))
    throw RemoteMisbehaving(fmt::format("peer fulfilled htlc {} that was already removed", htlc_id));
  if (!hm_->is_htlc_active_at_ctn(LOCAL, get_next_ctn(LOCAL), LOCAL, htlc_id))
    throw RemoteMisbehaving(fmt::format("peer fulfilled htlc {} that is not in our commitment", htlc_id));
  hm_->recv_settle(htlc_id);
}

void Channel::fail_htlc(std::int64_t htlc_id) {
  const ChannelLocks locks(db_lock(), hm_->lock());
  // Same conditions as settle_htlc without the preimage; a released preimage also rules out
  // failing, since the peer may claim with it.
  check_can_send_ctx_updates();
  if (htlc_id < 0 || htlc_id >= hm_->get_next_htlc_id(REMOTE))
    throw std::logic_error(fmt::format("fail_htlc: no received htlc {}", htlc_id));
  if (hm_->was_htlc_preimage_released(htlc_id, REMOTE) || hm_->was_htlc_failed(htlc_id, REMOTE) ||
      !hm_->is_htlc_active_at_ctn(REMOTE, get_next_ctn(REMOTE), REMOTE, htlc_id))
    throw std::logic_error(fmt::format("fail_htlc: htlc {} cannot be removed", htlc_id));
  hm_->send_fail(htlc_id);
}

json Channel::fail_reason_json(const std::optional<Bytes>& error_bytes,
                               const OnionRoutingFailureMessage* message) const {
  // Always two elements, [error bytes, failure message], each as hex or null. pop_fail_htlc_reason
  // and receive_revocation read this layout by position.
  json entry = json::array();
  entry.push_back(hex_or_null(error_bytes));
  entry.push_back(message ? json(bh2u(message->to_bytes())) : json(nullptr));
  return entry;
}

Channel::OfferedHtlcOnChain Channel::offered_htlc_on_chain(std::int64_t htlc_id, std::int64_t local_height,
                                                           int min_conf) const {
  using R = OfferedHtlcOnChain;
  // As long as commitments can still change there is no final transaction to judge by, so no
  // verdict is given.
  if (can_change_commitments()) return R::Undecided;
  std::optional<HeightTriple> closing;
  {
    const ChannelLocks locks(db_lock(), hm_->lock());
    if (htlc_id < 0 || htlc_id >= hm_->get_next_htlc_id(LOCAL)) return R::Undecided;
    // Both unrevoked commitments of each side: a signature exists for each.
    bool committed = false;
    // Between a new signature and the revocation of the old commitment a side has two valid ones,
    // so up to four are examined. If the HTLC is in none of them, no commitment that could still
    // be published pays for it.
    for (const HTLCOwner side : {LOCAL, REMOTE})
      for (const std::int64_t ctn : {get_oldest_unrevoked_ctn(side), get_latest_ctn(side)})
        committed = committed || hm_->is_htlc_active_at_ctn(side, ctn, LOCAL, htlc_id);
    if (!committed) return R::NeverCommitted;
    // Read inside the block; the locks are then released before the worker is asked for the
    // transaction.
    closing = get_closing_height();
  }
  if (!closing || closing->height <= 0 || !lnworker_) return R::Undecided;
  // Counts confirmations with the closing block as the first: closed at height 100 and now at 102
  // makes 3, enough for `min_conf` 3 but not for 4.
  if (local_height - closing->height + 1 < min_conf) return R::Undecided;
  {
    // The answer is remembered with the txid of the closing transaction. If a reorganisation
    // confirms a different one, the txids differ and the question is worked out again.
    std::lock_guard<std::mutex> guard(impl_->mutex);
    const auto it = impl_->htlc_in_closing_tx.find(htlc_id);
    if (it != impl_->htlc_in_closing_tx.end() && it->second.first == closing->txid)
      return it->second.second ? R::Undecided : R::NotInClosingCommitment;
  }
  const std::shared_ptr<Transaction> ctx = lnworker_->get_watched_transaction(closing->txid);
  if (!ctx) return R::Undecided;
  // Computed without the cache mutex, since rebuilding a commitment takes that mutex itself.
  const bool present = closing_tx_has_offered_htlc(*ctx, htlc_id);
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->htlc_in_closing_tx[htlc_id] = {closing->txid, present};
  }
  // An HTLC that has an output stays undecided, because that output can still go to either side.
  // Only its absence is final.
  return present ? R::Undecided : R::NotInClosingCommitment;
}

bool Channel::closing_tx_has_offered_htlc(const Transaction& ctx, std::int64_t htlc_id) const {
  std::uint64_t ctn_u = 0;
  // The commitment number is hidden in the locktime and sequence of the transaction.
  try {
    ctn_u = extract_ctn_from_tx_and_chan(ctx, *this);
  } catch (const std::exception&) {
    // Not shaped like a commitment (a cooperative close): no HTLC outputs.
    return false;
  }
  const std::optional<std::string> txid = ctx.txid();
  // The number alone does not tell whose commitment it is, so both sides are tried and the txid
  // decides.
  for (const HTLCOwner side : {LOCAL, REMOTE}) {
    // A number beyond what this side ever signed is no commitment we know.
    if (ctn_u > static_cast<std::uint64_t>(std::max<std::int64_t>(get_latest_ctn(side), 0))) continue;
    // The comparison above keeps the value within a signed number before this cast.
    const auto ctn = static_cast<std::int64_t>(ctn_u);
    // Directions are seen from the owner of the commitment: what we offered is SENT in ours and
    // RECEIVED in the peer's.
    const Direction direction = side == LOCAL ? SENT : RECEIVED;
    bool included = false;
    for (const UpdateAddHtlc& h : included_htlcs(side, direction, ctn))
      included = included || h.htlc_id() == htlc_id;
    // An HTLC below the trim threshold is in the log but has no output, so it counts as absent for
    // this side.
    if (!included) continue;
    try {
      // The rebuilt commitment must be the very transaction on chain; a matching number with
      // another txid leads on to the other side.
      if (get_commitment(side, ctn).txid() == txid) return true;
    } catch (const std::exception& e) {
      logger().infof("cannot rebuild the commitment {} of side {}: {}", ctn, static_cast<int>(side), e.what());
      // When in doubt the HTLC is reported as present. The caller then answers "undecided", where
      // false would declare the HTLC lost for good.
      return true;
    }
  }
  return false;
}

void Channel::receive_fail_htlc(std::int64_t htlc_id, const std::optional<Bytes>& error_bytes,
                                std::shared_ptr<const OnionRoutingFailureMessage> reason) {
  // The checks are those of receive_htlc_settle; only the recorded outcome differs.
  const ChannelLocks locks(db_lock(), hm_->lock());
  if (htlc_id < 0 || htlc_id >= hm_->get_next_htlc_id(LOCAL))
    throw RemoteMisbehaving(fmt::format("peer failed htlc {} that we never offered", htlc_id));
  if (hm_->was_htlc_preimage_released(htlc_id, LOCAL) || hm_->was_htlc_failed(htlc_id, LOCAL))
    throw RemoteMisbehaving(fmt::format("peer failed htlc {} that was already removed", htlc_id));
  if (!hm_->is_htlc_active_at_ctn(LOCAL, get_next_ctn(LOCAL), LOCAL, htlc_id))
    throw RemoteMisbehaving(fmt::format("peer failed htlc {} that is not in our commitment", htlc_id));
  hm_->recv_fail(htlc_id);
  // Kept in the record until the failure is final (the peer's revocation),
  // so that a restart in between does not lose it.
  ensure_dict(*storage_, "receive_fail_reasons")->set(htlc_id, fail_reason_json(error_bytes, reason.get()));
}

void Channel::save_fail_htlc_reason(std::int64_t htlc_id, const std::optional<Bytes>& error_bytes,
                                   const OnionRoutingFailureMessage* failure_message) {
  hm_->set_fail_htlc_reason(htlc_id, fail_reason_json(error_bytes, failure_message));
}

// Removes the reason from the log, so a second call for the same HTLC gives an empty optional. A
// stored entry that is no array still counts as a reason, just one without content.
std::optional<Channel::FailReason> Channel::pop_fail_htlc_reason(std::int64_t htlc_id) {
  const std::optional<json> stored = hm_->pop_fail_htlc_reason(htlc_id);
  if (!stored) return std::nullopt;
  FailReason reason;
  if (stored->is_array()) {
    // Position by position, so an array with one element yields the error bytes and no message.
    if (stored->size() > 0) reason.error_bytes = optional_bytes_of((*stored)[0]);
    if (stored->size() > 1) {
      if (const auto msg = optional_bytes_of((*stored)[1]))
        reason.failure_message =
            std::make_shared<const OnionRoutingFailureMessage>(OnionRoutingFailureMessage::from_bytes(*msg));
    }
  }
  return reason;
}

std::pair<OnionRoutingFailureMessage, std::size_t> Channel::decode_onion_error(
    ByteSpan reason, const std::vector<Bytes>& route_node_ids, std::int64_t htlc_id) const {
  // Throws KeyError if no session key was stored for this HTLC.
  const Bytes session_key = get_onion_key(htlc_id);
  return ln::decode_onion_error(reason, route_node_ids, session_key);
}

void Channel::extract_preimage_from_htlc_txin(const TxInput& txin) {
  const std::vector<Bytes> witness = txin.witness_elements();
  Bytes preimage;
  // Five elements are a second-stage transaction: empty, two signatures, preimage, script. Three
  // are a direct claim: signature, preimage, script. Timeout spends have the same counts with an
  // empty element in the preimage's place; its hash matches no HTLC, so they end at the search
  // below.
  if (witness.size() == 5) {
    preimage = witness[3];
  } else if (witness.size() == 3) {
    preimage = witness[1];
  } else {
    return;
  }
  const Bytes payment_hash = sha256(preimage);
  // Empty means that no HTLC with this hash was found; otherwise it says whether the HTLC was
  // ours.
  std::optional<bool> we_sent;
  // Looks through the oldest unrevoked and the latest commitment of one side. `we_sent_direction`
  // is how an HTLC offered by us appears there.
  const auto search = [&](HTLCOwner subject, Direction we_sent_direction) {
    for (const std::int64_t ctn : {get_oldest_unrevoked_ctn(subject), get_latest_ctn(subject)}) {
      for (const auto& [direction, htlc] : hm_->htlcs(subject, ctn)) {
        if (htlc.payment_hash() == payment_hash) {
          we_sent = direction == we_sent_direction;
          return;
        }
      }
    }
  };
  // RECEIVED on the peer's side and SENT on ours both mean that we offered it. Our commitments are
  // searched only if the peer's held no match.
  search(REMOTE, RECEIVED);
  if (!we_sent) search(LOCAL, SENT);
  if (!we_sent || !lnworker_) return;
  // The preimage is saved before the payment is reported, so that it is available to whatever the
  // report sets off.
  if (!lnworker_->get_preimage(payment_hash)) {
    logger().infof("found preimage for {} in witness of length {}", bh2u(payment_hash), witness.size());
    lnworker_->save_preimage(payment_hash, preimage);
  }
  // No status means that the payment is not one of this wallet's, for example a forwarded one. A
  // payment already marked as paid is not reported a second time.
  const std::optional<int> status = lnworker_->get_payment_status(payment_hash);
  if (status && *status != PR_PAID) {
    if (*we_sent) {
      lnworker_->payment_sent(*this, payment_hash);
    } else {
      lnworker_->payment_received(*this, payment_hash);
    }
  }
}

// ---------------------------------------------------------------------------
// Limits

void Channel::_assert_can_add_htlc(HTLCOwner htlc_proposer, std::int64_t amount_msat,
                                   bool ignore_min_htlc_value) const {
  // A proposed HTLC enters the receiver's commitment first, so the next commitment of the receiver
  // and the limits in the receiver's configuration are the ones that count.
  const ChannelLocks locks(db_lock(), hm_->lock());
  const HTLCOwner receiver = -htlc_proposer;
  const std::int64_t ctn = get_next_ctn(receiver);
  const Config& limits = config(receiver);
  if (get_state() != ChannelState::OPEN) throw PaymentFailure("Channel not open");
  // These gates concern what we may send; an HTLC from the peer is not held back by them.
  if (htlc_proposer == LOCAL) {
    if (!can_send_ctx_updates()) throw PaymentFailure("Channel cannot send ctx updates");
    if (!can_send_update_add_htlc()) throw PaymentFailure("Channel cannot add htlc");
  }
  // can_receive can skip this part to learn about capacity alone, even with an amount of zero.
  if (!ignore_min_htlc_value) {
    if (amount_msat <= 0) throw PaymentFailure("HTLC value must be positive");
    if (amount_msat < limits.htlc_minimum_msat())
      throw PaymentFailure(fmt::format("HTLC value too small: {} msat", amount_msat));
  }
  if (amount_msat > LN_MAX_HTLC_VALUE_MSAT)
    throw PaymentFailure(
        fmt::format("HTLC value over protocol maximum: {} > {} msat", amount_msat, LN_MAX_HTLC_VALUE_MSAT));
  const std::int64_t available = available_to_spend_locked(htlc_proposer);
  if (available < amount_msat)
    throw PaymentFailure(fmt::format("Not enough balance. can send: {}, tried: {}", available, amount_msat));
  // From the receiver's view the proposer's HTLCs are RECEIVED. The new one is counted too: with a
  // limit of 30, the thirtieth passes and the thirty-first is refused.
  const auto offered = hm_->htlcs_by_direction(receiver, RECEIVED, ctn);
  if (static_cast<std::int64_t>(offered.size()) + 1 > limits.max_accepted_htlcs())
    throw PaymentFailure("Too many HTLCs already in channel");
  // For our own HTLCs the rule is stricter: both directions together must stay within the smaller
  // of the two limits. With limits 30 and 20 and 12 offered plus 8 received, ours is refused
  // although the count per direction would allow it.
  if (htlc_proposer == LOCAL) {
    const std::int64_t all = static_cast<std::int64_t>(hm_->htlcs(receiver, ctn).size());
    if (all + 1 > std::min(config(LOCAL).max_accepted_htlcs(), config(REMOTE).max_accepted_htlcs()))
      throw PaymentFailure("Too many HTLCs already in channel");
  }
  // Trimmed HTLCs count as well, since the sum runs over the log and not over the outputs. With
  // 3000 msat pending, 2500 new and a maximum of 5000, the sum 5500 is refused and the text names
  // 3.0, 2.5 and 5.0 sat.
  std::int64_t in_flight = 0;
  for (const auto& [id, h] : offered) in_flight += h.amount_msat();
  const std::int64_t max_in_flight = limits.max_htlc_value_in_flight_msat();
  if (in_flight + amount_msat > max_in_flight)
    throw PaymentFailure(fmt::format(
        "HTLC value sum (sum of pending htlcs: {} sat plus new htlc: {} sat) would exceed max allowed: {} sat",
        float_text(static_cast<double>(in_flight) / 1000), float_text(static_cast<double>(amount_msat) / 1000),
        float_text(static_cast<double>(max_in_flight) / 1000)));
}

bool Channel::can_pay(std::int64_t amount_msat, bool check_frozen) const {
  if (check_frozen && is_frozen_for_sending()) return false;
  // Runs the same check that add_htlc makes and turns its exception into the answer, so both stay
  // in agreement.
  try {
    _assert_can_add_htlc(LOCAL, amount_msat);
  } catch (const PaymentFailure&) {
    return false;
  }
  return true;
}

bool Channel::can_receive(std::int64_t amount_msat, bool check_frozen, bool ignore_min_htlc_value) const {
  if (check_frozen && is_frozen_for_receiving()) return false;
  // The frozen flag binds only this question; receive_htlc does not look at it, so an HTLC that
  // the peer sends anyway is judged by the limits alone.
  try {
    _assert_can_add_htlc(REMOTE, amount_msat, ignore_min_htlc_value);
  } catch (const PaymentFailure&) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Balances and fees

std::int64_t Channel::balance(HTLCOwner whose, HTLCOwner ctx_owner, std::optional<std::int64_t> ctn) const {
  // Without a number the oldest unrevoked commitment is taken, which leaves out changes that are
  // signed but not yet final.
  const std::int64_t at = ctn ? *ctn : get_oldest_unrevoked_ctn(ctx_owner);
  return hm_->get_balance_msat(whose, ctx_owner, at, config(whose).initial_msat());
}

std::int64_t Channel::balance_minus_outgoing_htlcs(HTLCOwner whose, HTLCOwner ctx_owner,
                                                   std::optional<std::int64_t> ctn) const {
  const ChannelLocks locks(db_lock(), hm_->lock());
  // Defaults to the next commitment, unlike `balance`, so that updates not yet signed are counted.
  const std::int64_t at = ctn ? *ctn : get_next_ctn(ctx_owner);
  // The HTLCs that `whose` has offered: SENT if the commitment is its own, RECEIVED if it belongs
  // to the other side. A balance of 100000 msat with 30000 offered gives 70000.
  const Direction direction = whose == ctx_owner ? SENT : RECEIVED;
  std::int64_t pending = 0;
  for (const auto& [id, h] : hm_->htlcs_by_direction(ctx_owner, direction, at)) pending += h.amount_msat();
  return balance(whose, ctx_owner, at) - pending;
}

std::int64_t Channel::balance_tied_up_in_htlcs_by_direction(HTLCOwner ctx_owner, std::optional<std::int64_t> ctn,
                                                            Direction direction) const {
  // Sums over the log, so trimmed HTLCs are included. The direction is seen from `ctx_owner`.
  const std::int64_t at = ctn ? *ctn : get_next_ctn(ctx_owner);
  std::int64_t sum = 0;
  for (const auto& [id, h] : hm_->htlcs_by_direction(ctx_owner, direction, at)) sum += h.amount_msat();
  return sum;
}

std::int64_t Channel::available_to_spend(HTLCOwner subject) const {
  const ChannelLocks locks(db_lock(), hm_->lock());
  return available_to_spend_locked(subject);
}

std::int64_t Channel::available_to_spend_locked(HTLCOwner subject) const {
  // The caller holds the channel locks. The new HTLC will be part of both sides' commitments, so
  // the amount is worked out for each of them.
  const HTLCOwner sender = subject;
  const HTLCOwner receiver = -subject;
  const bool local_initiator = is_initiator();
  const HTLCOwner initiator = local_initiator ? LOCAL : REMOTE;
  // The largest amount, in msat, that the sender could add to `owner`'s next commitment.
  const auto best_for = [&](HTLCOwner owner) {
    const std::int64_t ctn = get_next_ctn(owner);
    const std::int64_t f = get_feerate(owner, ctn);
    const std::int64_t bs = balance_minus_outgoing_htlcs(sender, owner, ctn);
    const std::int64_t br = balance_minus_outgoing_htlcs(receiver, owner, ctn);
    // The reserve that a side must keep is stored in the other side's configuration, hence the
    // crossed lookup.
    const std::int64_t rs = config(receiver).reserve_sat() * 1000;
    const std::int64_t rr = config(sender).reserve_sat() * 1000;
    // Counts only HTLCs with an output, since the trimmed ones add no weight and no fee.
    const auto n = static_cast<std::int64_t>(included_htlcs(owner, SENT, ctn, f).size() +
                                             included_htlcs(owner, RECEIVED, ctn, f).size());
    const auto fees = calc_fees_for_commitment_tx(n, f, local_initiator, false);
    const std::int64_t h = fee_for_htlc_output(f);
    const std::int64_t dust = config(owner).dust_limit_sat();
    // The new HTLC is received in the receiver's commitment and offered in the sender's own, which
    // have different thresholds. Times 1000 to compare in msat.
    const std::int64_t t =
        (owner == receiver ? received_htlc_trim_threshold_sat(dust, f) : offered_htlc_trim_threshold_sat(dust, f)) *
        1000;
    std::int64_t best = std::numeric_limits<std::int64_t>::min();
    // An HTLC below the threshold needs no output and costs no extra fee, one above it does. The
    // two cases give different maxima and the better one is taken.
    for (const bool is_dust : {true, false}) {
      std::int64_t m;
      // When we fund the channel and send, room is kept for a doubled fee rate and one more HTLC,
      // so that a fee rise does not leave the channel stuck. With 3 HTLCs present, a new one with
      // an output is priced as 5 HTLCs at twice the rate, a trimmed one as 4.
      if (sender == initiator && sender == LOCAL) {
        const auto spike = calc_fees_for_commitment_tx(n + (is_dust ? 0 : 1) + 1, 2 * f, local_initiator, false);
        m = bs - rs - spike.at(sender);
      } else {
        m = bs - rs - fees.at(sender);
      }
      std::int64_t candidate;
      if (is_dust) {
        // One msat below the threshold is the largest amount that is still trimmed: at 1000 sat,
        // 999999 msat rounds down to 999 sat and gets no output.
        candidate = std::min(m, t - 1);
      } else if (sender == initiator) {
        // The funder also pays for the new output.
        candidate = m - h;
      } else {
        // Here the receiver is the funder. If it cannot pay for another output above its reserve,
        // no HTLC with an output can be added, however much the sender has.
        candidate = br - rr - fees.at(receiver) - h < 0 ? 0 : m;
      }
      best = std::max(best, candidate);
    }
    return best;
  };
  // Both commitments must be able to carry the HTLC, so the smaller result counts. A sender below
  // its reserve yields a negative number, reported as 0.
  return std::max<std::int64_t>(0, std::min(best_for(receiver), best_for(sender)));
}

std::vector<UpdateAddHtlc> Channel::included_htlcs(HTLCOwner subject, Direction direction,
                                                   std::optional<std::int64_t> ctn) const {
  const ChannelLocks locks(db_lock(), hm_->lock());
  // The fee rate belongs to the commitment looked at, because it moves the trim threshold.
  const std::int64_t at = ctn ? *ctn : get_oldest_unrevoked_ctn(subject);
  return included_htlcs(subject, direction, at, get_feerate(subject, at));
}

std::vector<UpdateAddHtlc> Channel::included_htlcs(HTLCOwner subject, Direction direction,
                                                   std::optional<std::int64_t> ctn, std::int64_t feerate) const {
  // This form takes no locks; callers hold them. The fee rate is a parameter so that update_fee
  // can try one that is not in the log yet.
  const std::int64_t at = ctn ? *ctn : get_oldest_unrevoked_ctn(subject);
  const std::int64_t dust = config(subject).dust_limit_sat();
  // The threshold uses the dust limit of the commitment's owner, so the same HTLC can have an
  // output on one side and none on the other.
  const std::int64_t threshold = direction == RECEIVED ? received_htlc_trim_threshold_sat(dust, feerate)
                                                       : offered_htlc_trim_threshold_sat(dust, feerate);
  std::vector<UpdateAddHtlc> out;
  for (const auto& [id, h] : hm_->htlcs_by_direction(subject, direction, at)) {
    // Compared in whole sat, rounded down: with a threshold of 546, an HTLC of 546000 msat is kept
    // and one of 545999 is trimmed.
    if (h.amount_msat() / 1000 >= threshold) out.push_back(h);
  }
  return out;
}

std::int64_t Channel::get_feerate(HTLCOwner subject, std::int64_t ctn) const { return hm_->get_feerate(subject, ctn); }
std::int64_t Channel::get_oldest_unrevoked_feerate(HTLCOwner subject) const {
  return hm_->get_feerate_in_oldest_unrevoked_ctx(subject);
}
std::int64_t Channel::get_latest_feerate(HTLCOwner subject) const { return hm_->get_feerate_in_latest_ctx(subject); }
std::int64_t Channel::get_next_feerate(HTLCOwner subject) const { return hm_->get_feerate_in_next_ctx(subject); }

std::int64_t Channel::get_next_fee(HTLCOwner subject) const {
  // The fee is what the outputs leave of the capacity, so it includes trimmed HTLCs, dropped small
  // outputs and the msat lost to rounding.
  return constraints_->capacity() - get_next_commitment(subject).output_value();
}

std::int64_t Channel::get_latest_fee(HTLCOwner subject) const {
  return constraints_->capacity() - get_latest_commitment(subject).output_value();
}

void Channel::update_fee(std::int64_t feerate, bool from_us) {
  const ChannelLocks locks(db_lock(), hm_->lock());
  // Only the funder pays the fee and so only the funder may change it. From us it is an error of
  // our own, from the peer a violation; the same split is used below.
  if (is_initiator() != from_us) {
    const std::string text = fmt::format("Cannot update_fee: wrong initiator. us: {}", from_us ? "True" : "False");
    if (from_us) throw LightningError(text);
    throw RemoteMisbehaving(text);
  }
  const HTLCOwner sender = from_us ? LOCAL : REMOTE;
  // The new rate takes effect first in the commitment of the side that receives the message, so
  // the cost is checked there.
  const HTLCOwner owner = -sender;
  const std::int64_t ctn = get_next_ctn(owner);
  // Counted at the new rate: a higher one raises the trim threshold, so fewer HTLCs may need an
  // output.
  const auto n = static_cast<std::int64_t>(included_htlcs(owner, SENT, ctn, feerate).size() +
                                           included_htlcs(owner, RECEIVED, ctn, feerate).size());
  // What the sender has left, in msat. A balance of 1000000 with a reserve of 500 sat and a fee of
  // 600000 leaves -100000 and is refused; exactly 0 is allowed.
  const std::int64_t remainder = balance_minus_outgoing_htlcs(sender, owner, ctn) -
                                 config(owner).reserve_sat() * 1000 -
                                 calc_fees_for_commitment_tx(n, feerate, is_initiator(), true).at(sender);
  if (remainder < 0) {
    const std::string text = fmt::format(
        "Cannot update_fee. {} tried to update fee but they cannot afford it. Their balance would go below reserve: "
        "{} msat missing.",
        static_cast<int>(sender), remainder);
    if (from_us) throw LightningError(text);
    throw RemoteMisbehaving(text);
  }
  if (from_us) {
    // The log is changed only after the affordability check, and on our side only if updates may
    // be sent.
    check_can_send_ctx_updates();
    hm_->send_update_fee(feerate);
  } else {
    hm_->recv_update_fee(feerate);
  }
}

std::int64_t Channel::total_msat(Direction direction) const {
  // The sum of all settled HTLCs of one direction over the channel's life, seen from our side.
  std::int64_t sum = 0;
  for (const auto& h : hm_->all_settled_htlcs_ever_by_direction(LOCAL, direction)) sum += h.amount_msat();
  return sum;
}

// ---------------------------------------------------------------------------
// Payment listings

std::vector<Channel::PaymentEntry> Channel::get_payments() const {
  const ChannelLocks locks(db_lock(), hm_->lock());
  std::vector<PaymentEntry> out;
  for (const auto& [direction, htlc] : hm_->all_htlcs_ever()) {
    // HTLC ids are numbered per proposer, so an id is meaningful only together with the side that
    // offered it.
    const HTLCOwner proposer = direction == SENT ? LOCAL : REMOTE;
    const std::int64_t id = htlc.htlc_id().value_or(0);
    // Stays "inflight" until a failure or a released preimage is on record.
    std::string status = "inflight";
    if (hm_->was_htlc_failed(id, proposer)) {
      status = "failed";
    } else if (hm_->was_htlc_preimage_released(id, proposer)) {
      status = "settled";
    }
    out.push_back(PaymentEntry{bh2u(htlc.payment_hash()), channel_id_, htlc, direction, std::move(status)});
  }
  return out;
}

std::map<std::string, std::vector<Channel::SettledEntry>> Channel::get_settled_payments() const {
  const ChannelLocks locks(db_lock(), hm_->lock());
  // One hash can have several entries, because a payment may be split into parts that share the
  // payment hash.
  std::map<std::string, std::vector<SettledEntry>> out;
  for (const auto& [direction, htlc] : hm_->all_htlcs_ever()) {
    const HTLCOwner proposer = direction == SENT ? LOCAL : REMOTE;
    if (!hm_->was_htlc_preimage_released(htlc.htlc_id().value_or(0), proposer)) continue;
    out[bh2u(htlc.payment_hash())].push_back(SettledEntry{channel_id_, htlc, direction});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Commitment numbers

std::int64_t Channel::get_oldest_unrevoked_ctn(HTLCOwner subject) const { return hm_->ctn_oldest_unrevoked(subject); }
std::int64_t Channel::get_latest_ctn(HTLCOwner subject) const { return hm_->ctn_latest(subject); }
std::int64_t Channel::get_next_ctn(HTLCOwner subject) const { return hm_->ctn_latest(subject) + 1; }

// ---------------------------------------------------------------------------
// Commitments

std::pair<std::optional<Bytes>, Bytes> Channel::get_secret_and_point(HTLCOwner subject, std::int64_t ctn) const {
  if (ctn < 0) throw std::invalid_argument(fmt::format("negative commitment number {}", ctn));
  // Secrets are numbered downwards from the start index: commitment 0 uses START_INDEX, commitment
  // 1 the index below it. The revocation store and the seed derivation both rely on this.
  const auto index = RevocationStore::START_INDEX - static_cast<std::uint64_t>(ctn);
  if (subject == REMOTE) {
    // For the peer the distance from its oldest unrevoked commitment decides. 0 and 1 are the two
    // points it has sent us, whose secrets are still unknown; negative numbers are revoked, and
    // their secrets are in the store. Beyond 1 the point does not exist for us yet.
    const std::int64_t offset = ctn - get_oldest_unrevoked_ctn(REMOTE);
    if (offset > 1) throw RemoteCtnTooFarInFuture(fmt::format("offset: {}", offset));
    if (offset == 1) return {std::nullopt, remote_config_->next_per_commitment_point()};
    if (offset == 0) {
      const std::optional<Bytes> point = remote_config_->current_per_commitment_point();
      if (!point) throw std::logic_error("the peer's current per-commitment point is not known");
      return {std::nullopt, *point};
    }
    Bytes secret;
    {
      std::lock_guard<std::mutex> guard(impl_->mutex);
      secret = impl_->revocation_store.retrieve_secret(index);
    }
    // The point of a revoked commitment is not stored but recomputed from the secret.
    Bytes point = secp::pubkey_of(secret);
    return {std::move(secret), std::move(point)};
  }
  // For our side the secret is returned for any number, revoked or not. It must not leave this
  // process before the commitment it belongs to has been replaced.
  Bytes secret;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    const auto cached = impl_->local_points.find(ctn);
    // The cache is looked at before the overrides, which is why the test hook that sets an
    // override also clears it.
    if (cached != impl_->local_points.end()) return {impl_->local_point_secrets.at(cached->second), cached->second};
    const auto it = impl_->local_secret_overrides.find(ctn);
    if (it != impl_->local_secret_overrides.end()) secret = it->second;
  }
  // Derived without the mutex. Two threads may do this at once, but they arrive at the same values
  // and store them twice without harm.
  if (secret.empty()) secret = get_per_commitment_secret_from_seed(local_config_->per_commitment_secret_seed(), index);
  Bytes point = secp::pubkey_of(secret);
  std::lock_guard<std::mutex> guard(impl_->mutex);
  // Keeps eight commitments; the map is ordered by number, so the lowest goes. Its secret is
  // erased first, since the key for that is read from the point entry.
  if (impl_->local_points.size() >= 8) {
    impl_->local_point_secrets.erase(impl_->local_points.begin()->second);
    impl_->local_points.erase(impl_->local_points.begin());
  }
  impl_->local_points[ctn] = point;
  impl_->local_point_secrets[point] = secret;
  return {std::move(secret), std::move(point)};
}

std::pair<std::optional<Bytes>, PartialTransaction> Channel::get_secret_and_commitment(HTLCOwner subject,
                                                                                       std::int64_t ctn) const {
  // The secret is present for our own commitments and for revoked ones of the peer, and empty for
  // the peer's current and next one.
  auto [secret, point] = get_secret_and_point(subject, ctn);
  return {std::move(secret), make_commitment(subject, point, ctn)};
}

PartialTransaction Channel::get_commitment(HTLCOwner subject, std::int64_t ctn) const {
  return get_secret_and_commitment(subject, ctn).second;
}
PartialTransaction Channel::get_next_commitment(HTLCOwner subject) const {
  return get_commitment(subject, get_next_ctn(subject));
}
PartialTransaction Channel::get_latest_commitment(HTLCOwner subject) const {
  return get_commitment(subject, get_latest_ctn(subject));
}
PartialTransaction Channel::get_oldest_unrevoked_commitment(HTLCOwner subject) const {
  return get_commitment(subject, get_oldest_unrevoked_ctn(subject));
}

PartialTransaction Channel::make_commitment(HTLCOwner subject, ByteSpan this_point, std::int64_t ctn) const {
  // Returned by value: the copy is made while the temporary pointer still keeps the `Built` alive.
  return build_commitment(subject, this_point, ctn)->tx();
}

std::shared_ptr<const Channel::Built> Channel::build_commitment(HTLCOwner subject, ByteSpan this_point,
                                                               std::int64_t ctn) const {
  // Held to the end, so the fee rate, HTLCs and balances all describe the same state of the log.
  const ChannelLocks locks(db_lock(), hm_->lock());
  const HTLCOwner other = -subject;
  const Config& conf = config(subject);
  const Config& other_conf = config(other);

  // A signed commitment never changes: built once.
  const bool signed_ctx = ctn <= get_latest_ctn(subject);
  // The point is part of the key, because make_commitment lets the caller pass one of its choice.
  const auto cache_key = std::make_tuple(static_cast<int>(subject), ctn, to_bytes(this_point));
  // The next commitment is not looked up: more updates may still change it. sign_next_commitment
  // and receive_new_commitment store it once it is fixed.
  if (signed_ctx) {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    const auto it = impl_->built_cache.find(cache_key);
    if (it != impl_->built_cache.end()) return it->second;
  }

  const std::int64_t feerate = get_feerate(subject, ctn);
  // Only HTLCs that get an output; the trimmed ones reappear below, where the balances are
  // reduced.
  const std::vector<UpdateAddHtlc> received = included_htlcs(subject, RECEIVED, ctn, feerate);
  const std::vector<UpdateAddHtlc> offered = included_htlcs(subject, SENT, ctn, feerate);
  const bool need_htlc_keys = !received.empty() || !offered.empty();

  // The keys of this commitment: derived once per point.
  std::shared_ptr<const CtxKeys> keys;
  {
    std::string key_id(1, subject == LOCAL ? 'L' : 'R');
    key_id += bh2u(this_point);
    // Held during the derivation, which the `_locked` base point lookups require.
    std::lock_guard<std::mutex> guard(impl_->mutex);
    const auto it = impl_->key_cache.find(key_id);
    // An entry made for a commitment without HTLC outputs lacks the HTLC keys and serves only if
    // none are needed now.
    if (it != impl_->key_cache.end() && (it->second->has_htlc_keys || !need_htlc_keys)) keys = it->second;
    if (!keys) {
      auto k = std::make_shared<CtxKeys>();
      // An incomplete entry is copied and completed. It is not changed in place, as other threads
      // may be reading it through their `Built`.
      if (it != impl_->key_cache.end()) {
        *k = *it->second;
      } else {
        const auto derive = [&](const Bytes& basepoint) {
          return secp::derive_pubkey(impl_->basepoint_locked(basepoint), basepoint, this_point);
        };
        k->delayed_pubkey = secp::serialize(derive(keypair_pubkey(conf.delayed_basepoint())));
        // Our own secret of one of the two points spares a multiplication:
        // the point's for our commitment, the base point's for the peer's.
        std::optional<Bytes> base_secret, point_secret;
        if (subject == REMOTE) {
          base_secret = keypair_privkey(local_config_->revocation_basepoint());
        } else {
          const auto known = impl_->local_point_secrets.find(to_bytes(this_point));
          if (known != impl_->local_point_secrets.end()) point_secret = known->second;
        }
        // The revocation key comes from the other side's base point, so that the other side can
        // use it once it learns the subject's secret.
        const Bytes revocation_basepoint = keypair_pubkey(other_conf.revocation_basepoint());
        k->revocation_pubkey =
            secp::derive_blinded_pubkey_known(impl_->basepoint_locked(revocation_basepoint), revocation_basepoint,
                                              this_point, base_secret, point_secret);
        // The static form uses the base point unchanged, so the owner can find its output without
        // any per-commitment data.
        k->other_payment_pubkey = is_static_remotekey_enabled()
                                      ? keypair_pubkey(other_conf.payment_basepoint())
                                      : secp::serialize(derive(keypair_pubkey(other_conf.payment_basepoint())));
      }
      if (need_htlc_keys) {
        const auto derive = [&](const Bytes& basepoint) {
          return secp::derive_pubkey(impl_->basepoint_locked(basepoint), basepoint, this_point);
        };
        k->other_htlc_key = derive(keypair_pubkey(other_conf.htlc_basepoint()));
        k->other_htlc_pubkey = secp::serialize(k->other_htlc_key);
        k->htlc_pubkey = secp::serialize(derive(keypair_pubkey(conf.htlc_basepoint())));
        // On the peer's commitments we sign the HTLC transactions in advance, with the private
        // half of `other_htlc_pubkey`, which is ours here.
        if (subject == REMOTE) {
          const ChannelKeypair ours = local_config_->htlc_basepoint();
          if (const auto priv = keypair_privkey(ours))
            k->our_htlc_privkey = secp::derive_privkey(*priv, keypair_pubkey(ours), this_point);
        }
        k->has_htlc_keys = true;
      }
      // Emptied as a whole at eight entries. Commitments already built keep their keys through
      // their own pointer.
      if (impl_->key_cache.size() >= 8) impl_->key_cache.clear();
      impl_->key_cache[key_id] = k;
      keys = std::move(k);
    }
  }

  auto shared = std::make_shared<Built>();
  Built& built = *shared;
  built.keys = keys;
  built.feerate = feerate;
  // These sums run over all HTLCs of the log and not just those with an output. The value of a
  // trimmed HTLC thus leaves its sender's balance and ends up in the fee.
  std::int64_t offered_sum = 0;
  for (const auto& [id, h] : hm_->htlcs_by_direction(subject, SENT, ctn)) offered_sum += h.amount_msat();
  std::int64_t received_sum = 0;
  for (const auto& [id, h] : hm_->htlcs_by_direction(subject, RECEIVED, ctn)) received_sum += h.amount_msat();
  // Each side's balance is reduced by the HTLCs it has offered. In the view of the subject: 600000
  // msat with 50000 offered leaves 550000.
  const std::int64_t local_msat = balance(subject, subject, ctn) - offered_sum;
  const std::int64_t remote_msat = balance(other, subject, ctn) - received_sum;
  // The log must not allow this; a negative amount here means that an update was accepted without
  // a balance check.
  if (local_msat < 0 || remote_msat < 0)
    throw std::logic_error(fmt::format("negative amount in commitment {} of side {}: {} / {} msat", ctn,
                                       static_cast<int>(subject), local_msat, remote_msat));

  const Bytes revocation_hash160 = hash_160(keys->revocation_pubkey);
  std::vector<Built::HtlcOut> outs;
  outs.reserve(received.size() + offered.size());
  // The output index stays 0 here, since it depends on the order of all outputs and is filled in
  // below.
  const auto add = [&](Direction direction, const UpdateAddHtlc& h) {
    Bytes script = htlc_witness_script(direction == RECEIVED, revocation_hash160, keys->other_htlc_pubkey,
                                       keys->htlc_pubkey, h.payment_hash(), h.cltv_expiry());
    Bytes spk = p2wsh_output_script(script);
    outs.push_back(Built::HtlcOut{direction, h, std::move(script), 0, std::move(spk)});
  };
  for (const auto& h : received) add(RECEIVED, h);
  for (const auto& h : offered) add(SENT, h);

  // From here on LOCAL in `fees` and in the parameters means the subject and REMOTE the other
  // side. The third argument therefore asks whether the subject is the funder: true if we fund and
  // the commitment is ours, or the peer funds and it is the peer's.
  const auto fees = calc_fees_for_commitment_tx(static_cast<std::int64_t>(outs.size()), feerate,
                                                is_initiator() == (subject == LOCAL));
  // These two do not depend on the subject: both commitments hide their number with the same two
  // keys in the same order.
  const Config& funder = config(is_initiator() ? LOCAL : REMOTE);
  const Config& fundee = config(is_initiator() ? REMOTE : LOCAL);
  CommitmentParams& p = built.params;
  p.ctn = static_cast<std::uint64_t>(ctn);
  p.local_funding_pubkey = keypair_pubkey(conf.multisig_key());
  p.remote_funding_pubkey = keypair_pubkey(other_conf.multisig_key());
  p.remote_payment_pubkey = keys->other_payment_pubkey;
  p.funder_payment_basepoint = keypair_pubkey(funder.payment_basepoint());
  p.fundee_payment_basepoint = keypair_pubkey(fundee.payment_basepoint());
  p.revocation_pubkey = keys->revocation_pubkey;
  p.delayed_pubkey = keys->delayed_pubkey;
  // The delay on the subject's own output is the one that the other side demands, to have time to
  // react to an outdated commitment.
  p.to_self_delay = other_conf.to_self_delay();
  p.funding_txid = funding_outpoint_->txid();
  p.funding_pos = static_cast<std::uint32_t>(funding_outpoint_->output_index());
  p.funding_sat = constraints_->capacity();
  p.local_amount_msat = local_msat;
  p.remote_amount_msat = remote_msat;
  // Each commitment is trimmed by its owner's dust limit, so the two sides' versions can differ in
  // their outputs.
  p.dust_limit_sat = conf.dust_limit_sat();
  p.fees_per_participant = fees;

  // The outputs: to_local (whose script is also the output script of the
  // HTLC transactions), to_remote and the HTLCs, without dust, in BIP69
  // order.  Equal HTLC outputs are taken offered first, each kind by
  // expiry.
  built.htlc_tx_script = p2wsh_output_script(
      make_commitment_output_to_local_witness_script(keys->revocation_pubkey, p.to_self_delay, keys->delayed_pubkey));
  if (p.remote_payment_pubkey.size() != 33) throw std::logic_error("public key must be 33 bytes");
  const Bytes to_remote_script = p2wpkh_output_script(p.remote_payment_pubkey);
  // `script` points into `outs` and `built`. Neither may grow or be reordered until the outputs
  // have been written.
  struct Entry {
    std::int64_t value_sat;
    const Bytes* script;
    std::size_t rank;  // among equal outputs
    std::size_t htlc;  // index into outs, or npos
  };
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::vector<Entry> entries;
  entries.reserve(2 + outs.size());
  // The fee is taken off before rounding down: 550999 msat less 183000 is 367999 and gives 367
  // sat. A funder who cannot pay the full fee ends at 0 instead of below it.
  entries.push_back(Entry{std::max<std::int64_t>(0, local_msat - fees.at(LOCAL)) / 1000, &built.htlc_tx_script, 0, npos});
  entries.push_back(
      Entry{std::max<std::int64_t>(0, remote_msat - fees.at(REMOTE)) / 1000, &to_remote_script, 1, npos});
  {
    // Sorts positions and not the HTLCs themselves, so that the pointers in `entries` stay valid.
    std::vector<std::size_t> order(outs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const bool sa = outs[a].direction == SENT, sb = outs[b].direction == SENT;
      if (sa != sb) return sa;
      return outs[a].htlc.cltv_expiry() < outs[b].htlc.cltv_expiry();
    });
    for (std::size_t r = 0; r < order.size(); ++r) {
      const Built::HtlcOut& h = outs[order[r]];
      // Ranks 0 and 1 belong to to_local and to_remote, so HTLCs start at 2.
      entries.push_back(Entry{h.htlc.amount_msat() / 1000, &h.output_script, 2 + r, order[r]});
    }
  }
  std::int64_t total = 0;
  // Small balances are dropped silently and fall to the fee. An HTLC must not be, because
  // included_htlcs has already removed those too small and the signatures are counted by output.
  std::erase_if(entries, [&](const Entry& e) {
    if (e.value_sat >= p.dust_limit_sat) return false;
    if (e.htlc != npos) throw std::logic_error("an HTLC output is missing from the commitment");
    return true;
  });
  for (const Entry& e : entries) total += e.value_sat;
  // Outputs worth more than the funding output would make the transaction invalid, so it is not
  // signed.
  if (total > p.funding_sat) throw std::logic_error("commitment outputs exceed the funding amount");
  // Both sides build the transaction separately and must reach the same order. Value comes first
  // and then the script bytes; the rank matters only for two offered HTLCs with equal amount and
  // hash, whose outputs are identical but whose timeout transactions are not.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.value_sat != b.value_sat) return a.value_sat < b.value_sat;
    if (*a.script != *b.script) return *a.script < *b.script;
    return a.rank < b.rank;
  });
  Bytes outputs_ser;
  outputs_ser.reserve(entries.size() * 44);
  for (std::size_t idx = 0; idx < entries.size(); ++idx) {
    put_u64(outputs_ser, static_cast<std::uint64_t>(entries[idx].value_sat));
    put_varbytes(outputs_ser, *entries[idx].script);
    // The final position goes back to the HTLC; its second-stage transaction spends the output by
    // this index.
    if (entries[idx].htlc != npos) outs[entries[idx].htlc].output_index = static_cast<std::uint32_t>(idx);
  }

  // The txid and the signature hash of the funding input.
  const std::uint64_t obs = get_obscured_ctn(p.ctn, p.funder_payment_basepoint, p.fundee_payment_basepoint);
  // The obscured number has 48 bits: the lower 24 go into the locktime, the upper 24 into the
  // sequence. 0x0123456789ab gives locktime 0x206789ab and sequence 0x80012345.
  // extract_ctn_from_tx_and_chan reads the number back.
  const auto locktime = static_cast<std::uint32_t>(0x20000000u + (obs & 0xFFFFFF));
  const auto sequence = static_cast<std::uint32_t>(0x80000000u + ((obs >> 24) & 0xFFFFFF));
  // The record keeps the txid in display order, the reverse of the order used inside transactions.
  const Bytes funding_txid_display = bfh(p.funding_txid);
  if (funding_txid_display.size() != 32) throw std::logic_error("funding txid must be 32 bytes");
  const Bytes funding_txid(funding_txid_display.rbegin(), funding_txid_display.rend());
  {
    // The form without witness data, so the txid is final before anyone has signed. That is what
    // allows HTLC transactions to be signed in advance.
    Bytes ser;
    ser.reserve(60 + outputs_ser.size());
    put_u32(ser, 2);  // version
    put_varint(ser, 1);
    put_bytes(ser, funding_txid);
    put_u32(ser, p.funding_pos);
    put_varint(ser, 0);  // empty scriptSig
    put_u32(ser, sequence);
    put_varint(ser, entries.size());
    put_bytes(ser, outputs_ser);
    put_u32(ser, locktime);
    built.txid = sha256d(ser);
  }
  if (p.funding_sat <= 0) throw std::logic_error("funding amount must be positive");
  // The script of the 2-of-2 funding output, which is what the signatures of this input cover.
  const Bytes funding_script = bfh(funding_output_script_from_keys(p.local_funding_pubkey, p.remote_funding_pubkey));
  built.sighash_preimage = one_input_preimage(2, funding_txid, p.funding_pos, sequence, funding_script, p.funding_sat,
                                              sha256d(outputs_ser), locktime);

  // Done only now, since the entries pointing into `outs` are no longer used. HTLC signatures are
  // exchanged in this order.
  std::sort(outs.begin(), outs.end(),
            [](const Built::HtlcOut& a, const Built::HtlcOut& b) { return a.output_index < b.output_index; });
  built.htlcs = std::move(outs);
  // A commitment that is not signed yet is left out of the cache, for the same reason that it was
  // not looked up.
  if (signed_ctx) remember_built(subject, ctn, this_point, shared);
  return shared;
}

void Channel::remember_built(HTLCOwner subject, std::int64_t ctn, ByteSpan point,
                             std::shared_ptr<const Built> built) const {
  // At six entries the one with the smallest key (side, number, point) is dropped. That costs time
  // and nothing else, as a missing commitment is built again.
  std::lock_guard<std::mutex> guard(impl_->mutex);
  if (impl_->built_cache.size() >= 6) impl_->built_cache.erase(impl_->built_cache.begin());
  impl_->built_cache[std::make_tuple(static_cast<int>(subject), ctn, to_bytes(point))] = std::move(built);
}

// The signature hash of the second-stage transaction of one HTLC output.
Bytes Channel::htlc_sighash(const Built& built, std::size_t index) const {
  const Built::HtlcOut& h = built.htlcs.at(index);
  // Success transactions spend received HTLCs, timeout transactions offered ones. This depends on
  // the commitment's owner, not on who we are.
  const bool success = h.direction == RECEIVED;
  const std::int64_t weight = success ? HTLC_SUCCESS_WEIGHT : HTLC_TIMEOUT_WEIGHT;
  // The division before the multiplication rounds the fee down to whole sat. A rate of 253 and a
  // weight of 703 give 177859, hence 177 sat or 177000 msat; an HTLC of 1000000 msat then pays out
  // 823 sat.
  const std::int64_t fee = built.feerate * weight / 1000 * 1000;
  const std::int64_t value = (h.htlc.amount_msat() - fee) / 1000;
  // HTLCs that cannot pay for their second stage are meant to be trimmed earlier, so reaching this
  // is an internal error.
  if (value <= 0) throw std::logic_error("HTLC transaction output would not be positive");
  Bytes output;
  output.reserve(8 + 1 + built.htlc_tx_script.size());
  put_u64(output, static_cast<std::uint64_t>(value));
  put_varbytes(output, built.htlc_tx_script);
  // A timeout transaction cannot be mined before the expiry; a success transaction may be used at
  // once.
  const auto locktime = success ? std::uint32_t{0} : static_cast<std::uint32_t>(h.htlc.cltv_expiry());
  return sha256d(one_input_preimage(2, built.txid, h.output_index, 0, h.script, h.htlc.amount_msat() / 1000,
                                    sha256d(output), locktime));
}

std::pair<Bytes, std::vector<Bytes>> Channel::sign_next_commitment() {
  const ChannelLocks locks(db_lock(), hm_->lock());
  check_can_change_commitments("sign a new commitment");
  // The next number of the peer: the signature moves it to a commitment that contains all updates
  // logged so far.
  const std::int64_t ctn = get_next_ctn(REMOTE);
  const Bytes point = get_secret_and_point(REMOTE, ctn).second;
  const std::shared_ptr<const Built> shared = build_commitment(REMOTE, point, ctn);
  const Built& built = *shared;
  const Bytes funding_priv = privkey_bytes(local_config_->multisig_key(), "funding key");
  // The peer completes this with its own funding signature when it publishes.
  Bytes sig = secp::sign(funding_priv, sha256d(built.sighash_preimage));
  std::vector<Bytes> htlc_sigs;
  if (!built.htlcs.empty()) {
    // The key is missing if the HTLC base point was loaded without its private half.
    if (!built.keys->our_htlc_privkey) throw std::logic_error("our HTLC base point has no private key");
    htlc_sigs.reserve(built.htlcs.size());
    for (std::size_t i = 0; i < built.htlcs.size(); ++i)
      htlc_sigs.push_back(secp::sign(*built.keys->our_htlc_privkey, htlc_sighash(built, i)));
  }
  // Last step that counts: if building or signing throws, the log still shows the old commitment
  // as the latest.
  hm_->send_ctx();
  // The commitment is fixed from here on, so it goes into the cache under its number.
  remember_built(REMOTE, ctn, point, shared);
  return {std::move(sig), std::move(htlc_sigs)};
}

void Channel::receive_new_commitment(ByteSpan sig, const std::vector<Bytes>& htlc_sigs) {
  const ChannelLocks locks(db_lock(), hm_->lock());
  // Our broadcast commitment stays the latest one we hold.
  check_can_change_commitments("accept a new commitment");
  // Built from our own log, so the signature can only fit if both sides agree on HTLCs, balances
  // and fee rate.
  const std::int64_t ctn = get_next_ctn(LOCAL);
  const Bytes point = get_secret_and_point(LOCAL, ctn).second;
  const std::shared_ptr<const Built> shared = build_commitment(LOCAL, point, ctn);
  const Built& built = *shared;
  const Bytes& preimage = built.sighash_preimage;
  if (!secp::verify(impl_->remote_funding_key(*remote_config_), sig, sha256d(preimage)))
    throw RemoteMisbehaving(fmt::format("failed verifying signature of our updated commitment transaction: {} "
                                        "preimage is {}",
                                        bh2u(sig), bh2u(preimage)));
  // The number must match before the loop below uses the indices of one list in the other.
  if (htlc_sigs.size() != built.htlcs.size())
    throw RemoteMisbehaving(
        fmt::format("htlc sigs failure. recv {} sigs, expected {}", htlc_sigs.size(), built.htlcs.size()));
  if (!built.htlcs.empty()) {
    for (std::size_t i = 0; i < built.htlcs.size(); ++i) {
      const auto& h = built.htlcs[i];
      // Checked with the peer's HTLC key for this commitment, each against the transaction that
      // spends its output. Without these signatures we could not enforce our HTLCs after a close.
      if (!secp::verify(built.keys->other_htlc_key, htlc_sigs[i], htlc_sighash(built, i)))
        throw RemoteMisbehaving(
            fmt::format("failed verifying HTLC signatures: {} {}", htlc_text(h.htlc), direction_text(h.direction)));
    }
  }
  // Nothing has been changed before this line, so a refused commitment leaves log and record as
  // they were.
  hm_->recv_ctx();
  remember_built(LOCAL, ctn, point, shared);
  local_config_->set_current_commitment_signature(to_bytes(sig));
  {
    std::lock_guard<std::mutex> cache_guard(impl_->mutex);
    // Remembered only in memory. After a restart revoke_current_commitment checks the signature
    // again.
    impl_->verified_local_sig.emplace(ctn, to_bytes(sig));
  }
  // The signatures are stored as one string of 64 bytes each, in the order of the outputs;
  // get_remote_htlc_sig_for_htlc cuts them out by position.
  Bytes all;
  all.reserve(64 * htlc_sigs.size());
  for (const Bytes& s : htlc_sigs) all.insert(all.end(), s.begin(), s.end());
  local_config_->set_current_htlc_signatures(std::move(all));
}

Bytes Channel::get_remote_htlc_sig_for_htlc(std::size_t htlc_relative_idx) const {
  const Bytes sigs = local_config_->current_htlc_signatures();
  // Position 2 covers bytes 128 to 191, so at least 192 must be there.
  if ((htlc_relative_idx + 1) * 64 > sigs.size())
    throw std::out_of_range(fmt::format("no HTLC signature at position {}", htlc_relative_idx));
  Bytes der = der_sig_from_sig_string(ByteSpan(sigs).subspan(htlc_relative_idx * 64, 64));
  // The hash type SIGHASH_ALL, which follows a DER signature in a witness.
  der.push_back(0x01);
  return der;
}

RevokeAndAck Channel::revoke_current_commitment() {
  std::vector<UpdateAddHtlc> received;
  RevokeAndAck rev;
  {
    const ChannelLocks locks(db_lock(), hm_->lock());
    // The commitment we may have broadcast is never revoked.
    check_can_change_commitments("revoke");
    // The newest commitment of ours. The one revoked is the one before it.
    const std::int64_t ctn = get_latest_ctn(LOCAL);
    const std::optional<Bytes> remote_sig = local_config_->current_commitment_signature();
    // Before the old commitment is given up, the peer's signature of the new one must be known to
    // fit; otherwise we would be left without any commitment to publish. The check is skipped only
    // if receive_new_commitment already made it for the same number and the same signature.
    bool checked = false;
    if (remote_sig) {
      std::lock_guard<std::mutex> cache_guard(impl_->mutex);
      checked = impl_->verified_local_sig && impl_->verified_local_sig->first == ctn &&
                impl_->verified_local_sig->second == *remote_sig;
    }
    if (!remote_sig ||
        (!checked && !secp::verify(impl_->remote_funding_key(*remote_config_), *remote_sig,
                                   sha256d(build_commitment(LOCAL, get_secret_and_point(LOCAL, ctn).second, ctn)
                                               ->sighash_preimage))))
      throw LightningError("refusing to revoke as remote sig does not fit");
    // With 5 as the latest number the peer gets the secret of commitment 4 and the point for
    // commitment 6.
    const std::optional<Bytes> secret = get_secret_and_point(LOCAL, ctn - 1).first;
    rev.per_commitment_secret = secret.value_or(Bytes{});
    rev.next_per_commitment_point = get_secret_and_point(LOCAL, ctn + 1).second;
    // Everything that may throw on the way to the message comes before this line. `ctn` was read
    // earlier and still names the commitment that has now become final.
    hm_->send_rev();
    received = hm_->received_in_ctn(ctn);
  }
  // The locks are released here, since the worker may call back into this or another channel.
  if (lnworker_) {
    for (const auto& h : received) lnworker_->payment_received(*this, h.payment_hash());
  }
  return rev;
}

void Channel::receive_revocation(const RevokeAndAck& revocation) {
  std::vector<UpdateAddHtlc> sent;
  std::vector<std::pair<UpdateAddHtlc, FailReason>> failed_payments;
  {
    const ChannelLocks locks(db_lock(), hm_->lock());
    // Read before the log advances; this is the commitment that becomes final through the
    // revocation, and its number selects the payments reported below.
    const std::int64_t ctn = get_latest_ctn(REMOTE);
    const std::optional<Bytes> current = remote_config_->current_per_commitment_point();
    // The secret must belong to the point of the commitment being revoked. A wrong one would be
    // useless for a penalty later, so the commitment must not count as revoked.
    if (revocation.per_commitment_secret.size() != 32 || !current ||
        privkey_to_pubkey(revocation.per_commitment_secret) != *current)
      throw RemoteMisbehaving("revoked secret not for current point");
    // The next commitment will be built from this point, so it is refused now and not when
    // signing.
    if (!ECPubkey::is_pubkey_bytes(revocation.next_per_commitment_point) ||
        revocation.next_per_commitment_point.size() != 33)
      throw RemoteMisbehaving("invalid next per-commitment point");
    // The new secret is tried on a copy. The store refuses one that does not fit the earlier
    // secrets, and then neither the record nor the shared store has changed.
    RevocationStore store;
    {
      std::lock_guard<std::mutex> cache_guard(impl_->mutex);
      store = impl_->revocation_store;
    }
    store.add_next_entry(revocation.per_commitment_secret);  // may refuse: nothing written yet

    // Written to the record before the log moves on, so that the log does not show a commitment as
    // revoked while its secret is missing.
    storage_->set("revocation_store", store.to_json());
    {
      std::lock_guard<std::mutex> cache_guard(impl_->mutex);
      impl_->revocation_store = store;
    }
    hm_->recv_rev();
    // The points move up by one: next becomes current, then the received one becomes next. In the
    // opposite order the current point would be lost.
    remote_config_->set_current_per_commitment_point(remote_config_->next_per_commitment_point());
    remote_config_->set_next_per_commitment_point(revocation.next_per_commitment_point);

    sent = hm_->sent_in_ctn(ctn);
    const auto reasons = storage_->get_dict("receive_fail_reasons");
    // Failures of our HTLCs that have become final. The reason was put aside by receive_fail_htlc
    // and is removed from the record here.
    for (const auto& h : hm_->failed_in_ctn(ctn)) {
      const std::int64_t id = h.htlc_id().value_or(0);
      FailReason reason;
      if (reasons && reasons->contains(id)) {
        const StoredValue stored = reasons->pop(id);
        const json entry = stored.to_json();
        if (entry.is_array() && entry.size() >= 2) {
          reason.error_bytes = optional_bytes_of(entry[0]);
          if (const auto msg = optional_bytes_of(entry[1]))
            reason.failure_message =
                std::make_shared<const OnionRoutingFailureMessage>(OnionRoutingFailureMessage::from_bytes(*msg));
        }
      }
      // A payment status exists for payments this wallet made itself; without one the HTLC was
      // forwarded.
      const std::optional<int> status = lnworker_ ? lnworker_->get_payment_status(h.payment_hash()) : std::nullopt;
      if (!status) {
        // Forwarded: the incoming side picks the reason up.
        save_fail_htlc_reason(id, reason.error_bytes, reason.failure_message.get());
      } else {
        // Only collected here and reported after the locks are released.
        failed_payments.emplace_back(h, std::move(reason));
      }
    }
  }
  if (lnworker_) {
    for (const auto& h : sent) lnworker_->payment_sent(*this, h.payment_hash());
    for (const auto& [h, reason] : failed_payments)
      lnworker_->payment_failed(*this, h.payment_hash(), reason.error_bytes, reason.failure_message);
  }
}

bool Channel::has_pending_changes(HTLCOwner subject) const {
  const ChannelLocks locks(db_lock(), hm_->lock());
  // Compares the next commitment with the latest in both HTLCs and fee rate; if neither differs, a
  // new signature would change nothing.
  return hm_->get_htlcs_in_next_ctx(subject) != hm_->get_htlcs_in_latest_ctx(subject) ||
         get_next_feerate(subject) != get_latest_feerate(subject);
}

std::vector<PartialTransaction> Channel::create_sweeptxs(std::int64_t ctn) const {
  const auto [secret, ctx] = get_secret_and_commitment(REMOTE, ctn);
  // For the peer's current or next commitment there is no secret, and so nothing that could be
  // swept with the revocation key.
  if (!secret) throw std::logic_error(fmt::format("the peer's commitment {} is not revoked", ctn));
  return create_sweeptxs_for_watchtower(*this, ctx, *secret, sweep_address());
}

std::optional<SweepInfo> Channel::maybe_sweep_revoked_htlc(const Transaction& ctx, const Transaction& htlc_tx) const {
  return create_sweeptx_for_their_revoked_htlc(*this, ctx, htlc_tx, sweep_address());
}

RevocationStore Channel::get_revocation_store() const {
  // Returns a copy, so later revocations do not change what the caller holds.
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->revocation_store;
}

// ---------------------------------------------------------------------------
// Closing

std::pair<Bytes, PartialTransaction> Channel::make_closing_tx(ByteSpan local_script, ByteSpan remote_script,
                                                              std::int64_t fee_sat, bool drop_remote) const {
  // The balances are read under the locks and the rest is computed from these copies.
  std::int64_t local_msat = 0, remote_msat = 0;
  {
    const ChannelLocks locks(db_lock(), hm_->lock());
    local_msat = balance(LOCAL);
    remote_msat = drop_remote ? 0 : balance(REMOTE);
  }
  // The fee comes out of the funder's output; amounts are rounded down to
  // whole sat and outputs below our dust limit are left out.
  const std::int64_t fee_msat = fee_sat * 1000;
  // The funder pays before rounding: 5000500 msat less a fee of 200 sat is 4800500 and gives 4800
  // sat. A fee above the balance leaves 0, and the output is dropped.
  const std::int64_t to_local_sat = std::max<std::int64_t>(0, local_msat - (is_initiator() ? fee_msat : 0)) / 1000;
  const std::int64_t to_remote_sat = std::max<std::int64_t>(0, remote_msat - (is_initiator() ? 0 : fee_msat)) / 1000;
  const std::int64_t dust = config(LOCAL).dust_limit_sat();
  std::vector<std::shared_ptr<PartialTxOutput>> outputs;
  // The second test matters if the dust limit is 0: an output without value is still not made.
  if (to_local_sat >= dust && to_local_sat > 0)
    outputs.push_back(std::make_shared<PartialTxOutput>(to_bytes(local_script), to_local_sat));
  if (!drop_remote && to_remote_sat >= dust && to_remote_sat > 0)
    outputs.push_back(std::make_shared<PartialTxOutput>(to_bytes(remote_script), to_remote_sat));
  PartialTransaction tx = ln::make_closing_tx(
      keypair_pubkey(local_config_->multisig_key()), keypair_pubkey(remote_config_->multisig_key()),
      funding_outpoint_->txid(), static_cast<std::uint32_t>(funding_outpoint_->output_index()),
      constraints_->capacity(), std::move(outputs));
  // Our compact signature, returned beside the transaction, which still needs the peer's.
  Bytes sig = sign_and_get_sig_string(tx, *local_config_, *remote_config_);
  return {std::move(sig), std::move(tx)};
}

bool Channel::signature_fits(const PartialTransaction& tx) const {
  // An empty or wrongly sized signature means that none fits, which force_close_tx turns into an
  // error.
  const std::optional<Bytes> sig = local_config_->current_commitment_signature();
  if (!sig || sig->size() != 64) return false;
  return secp::verify(impl_->remote_funding_key(*remote_config_), *sig, sighash_of_input0(tx));
}

PartialTransaction Channel::force_close_tx() const {
  // The latest commitment, not the oldest unrevoked one: the latter may already be superseded, and
  // the stored signature belongs to the latest.
  PartialTransaction tx = get_latest_commitment(LOCAL);
  if (!signature_fits(tx)) throw LightningError("the peer's signature does not fit our latest commitment");
  const std::optional<Bytes> remote_sig = local_config_->current_commitment_signature();
  const Bytes our_priv = privkey_bytes(local_config_->multisig_key(), "funding key");
  const std::string our_sig = tx.sign_txin(0, our_priv);
  tx.add_signature_to_txin(0, bh2u(keypair_pubkey(local_config_->multisig_key())), our_sig);
  // The record holds the peer's signature in compact form, but the transaction needs DER followed
  // by the hash type byte for SIGHASH_ALL.
  Bytes their_der = der_sig_from_sig_string(*remote_sig);
  their_der.push_back(0x01);
  tx.add_signature_to_txin(0, bh2u(keypair_pubkey(remote_config_->multisig_key())), bh2u(their_der));
  // Last check before the transaction is handed out. Publishing it and changing the channel state
  // are left to the caller.
  if (!tx.is_complete()) throw LightningError("force-close transaction is not complete");
  return tx;
}

bool Channel::should_be_closed_due_to_expiring_htlcs(std::int64_t local_height) const {
  const ChannelLocks locks(db_lock(), hm_->lock());
  // The same HTLC can appear in several of the commitments below. `emplace` keeps the first entry,
  // so each is counted once.
  std::map<std::pair<int, std::int64_t>, std::int64_t> at_risk;  // (direction, id) -> amount msat
  // Received HTLCs whose preimage we gave away: the peer can still time
  // them out on chain.  The peer's commitments are looked at by its own
  // commitment numbers.
  const std::tuple<HTLCOwner, Direction, std::int64_t> received_views[] = {
      {LOCAL, RECEIVED, get_latest_ctn(LOCAL)},
      {REMOTE, SENT, get_oldest_unrevoked_ctn(REMOTE)},
      {REMOTE, SENT, get_latest_ctn(REMOTE)}};
  for (const auto& [owner, direction, ctn] : received_views) {
    for (const auto& [id, h] : hm_->htlcs_by_direction(owner, direction, ctn)) {
      // Ids here are those of the peer's HTLCs, hence REMOTE. Without a released preimage we lose
      // nothing when the HTLC times out.
      if (!hm_->was_htlc_preimage_released(id, REMOTE)) continue;
      // Acts some blocks early to leave time for the claim: with an expiry of 1000 and a deadline
      // of 100 blocks, the HTLC counts from height 900 on.
      if (h.cltv_expiry() - NBLOCK_DEADLINE_BEFORE_EXPIRY_FOR_RECEIVED_HTLCS <= local_height)
        at_risk.emplace(std::make_pair(static_cast<int>(RECEIVED), id), h.amount_msat());
    }
  }
  // Offered HTLCs past their expiry: the peer can still claim them.
  const std::tuple<HTLCOwner, Direction, std::int64_t> offered_views[] = {
      {LOCAL, SENT, get_latest_ctn(LOCAL)},
      {REMOTE, RECEIVED, get_oldest_unrevoked_ctn(REMOTE)},
      {REMOTE, RECEIVED, get_latest_ctn(REMOTE)}};
  for (const auto& [owner, direction, ctn] : offered_views) {
    for (const auto& [id, h] : hm_->htlcs_by_direction(owner, direction, ctn)) {
      // Here the blocks are added: the peer gets some time after the expiry to fail the HTLC
      // cooperatively.
      if (h.cltv_expiry() + NBLOCK_DEADLINE_AFTER_EXPIRY_FOR_OFFERED_HTLCS <= local_height)
        at_risk.emplace(std::make_pair(static_cast<int>(SENT), id), h.amount_msat());
    }
  }
  std::int64_t total_sat = 0;
  for (const auto& [key, msat] : at_risk) total_sat += msat / 1000;
  // Closing costs fees, so small amounts are tolerated: the total must exceed ten dust limits per
  // HTLC and at least 500000 sat. Three HTLCs at a dust limit of 354 give 10620, so the floor of
  // 500000 decides.
  const std::int64_t threshold = std::max<std::int64_t>(
      static_cast<std::int64_t>(at_risk.size()) * 10 * config(REMOTE).dust_limit_sat(), 500000);
  return total_sat > threshold;
}

bool Channel::is_funding_tx_mined(const TxMinedInfo& funding_height) const {
  // An unknown number of confirmations counts as none.
  const int conf = funding_height.conf.value_or(0);
  if (conf < funding_txn_minimum_depth()) {
    logger().infof("funding tx is still not at sufficient depth. actual depth: {}", conf);
    return false;
  }
  const std::string txid = funding_outpoint_->txid();
  // The transaction comes from the worker; without a worker, or before it is known, the answer is
  // false and the question can be asked again.
  const std::shared_ptr<Transaction> tx = lnworker_ ? lnworker_->get_watched_transaction(txid) : nullptr;
  if (!tx) {
    logger().infof("no funding_tx {}", txid);
    return false;
  }
  const auto outputs = tx->outputs();
  const std::int64_t idx = funding_outpoint_->output_index();
  // Depth is not enough: the output at the stored index must pay exactly the channel's capacity to
  // the 2-of-2 script, otherwise our commitments would spend something else. The index is tested
  // before it is used.
  if (idx < 0 || static_cast<std::size_t>(idx) >= outputs.size() ||
      outputs[static_cast<std::size_t>(idx)].scriptpubkey != address_to_script_bytes(get_funding_address()) ||
      outputs[static_cast<std::size_t>(idx)].value.sats() != constraints_->capacity()) {
    logger().infof("funding outpoint mismatch");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Gossip

Bytes Channel::get_outgoing_gossip_channel_update() {
  if (!lnworker_) throw VantorelError("lnworker not set for channel!");
  const std::optional<ShortChannelID> scid = short_channel_id();
  // Peers identify the channel in gossip by its position in the chain, so there is no message
  // before that is known.
  if (!scid) throw std::logic_error("a channel_update needs the short channel id");
  const Bytes our_key = lnworker_->node_pubkey();
  // The lowest bit tells which end of the channel is speaking: 0 for the node whose key sorts
  // first, 1 for the other.
  const std::uint8_t channel_flags = our_key < node_id_ ? 0x00 : 0x01;
  // No more can be forwarded to the peer than it accepts in flight, nor more than the channel
  // holds. The capacity is in sat, hence the factor.
  const std::int64_t htlc_max =
      std::min(config(REMOTE).max_htlc_value_in_flight_msat(), 1000 * constraints_->capacity());

  // All fields except signature and timestamp. Comparing this object with the last one tells
  // whether a new message is needed.
  json policy = json::object();
  policy["chain_hash"] = json_bytes(net().rev_genesis_bytes());
  policy["short_channel_id"] = json_bytes(scid->to_bytes());
  policy["message_flags"] = json_bytes(Bytes{0x01});
  policy["channel_flags"] = json_bytes(Bytes{channel_flags});
  policy["cltv_expiry_delta"] = NBLOCK_OUR_CLTV_EXPIRY_DELTA;
  // Taken from the peer's configuration, since the update describes HTLCs that we would send to
  // the peer.
  policy["htlc_minimum_msat"] = config(REMOTE).htlc_minimum_msat();
  policy["fee_base_msat"] = OUR_FEE_BASE_MSAT;
  policy["fee_proportional_millionths"] = OUR_FEE_PROPORTIONAL_MILLIONTHS;
  policy["htlc_maximum_msat"] = htlc_max;

  std::lock_guard<std::mutex> guard(impl_->mutex);
  const std::int64_t now = impl_->clock();
  // Peers drop updates older than two weeks: ours is made anew each day,
  // and whenever its policy changed.
  constexpr std::int64_t kRefreshSeconds = 86400;
  // The last condition covers a clock that was set back: the cached message then lies in the
  // future and is replaced. Its successor still gets a higher timestamp: after 1000, a new one
  // made at 900 is dated 1001.
  if (impl_->update_policy && *impl_->update_policy == policy && now - impl_->update_timestamp < kRefreshSeconds &&
      now >= impl_->update_timestamp)
    return impl_->update_raw;
  // A replacement must be newer than what it replaces.
  const std::int64_t timestamp = impl_->update_policy ? std::max(now, impl_->update_timestamp + 1) : now;

  json fields = json::object();
  // The encoding needs a signature field of the right length; these 64 zero bytes are skipped by
  // the hash below.
  fields["signature"] = json_bytes(Bytes(64, 0));
  fields["chain_hash"] = policy["chain_hash"];
  fields["short_channel_id"] = policy["short_channel_id"];
  fields["timestamp"] = timestamp;
  fields["message_flags"] = policy["message_flags"];
  fields["channel_flags"] = policy["channel_flags"];
  fields["cltv_expiry_delta"] = policy["cltv_expiry_delta"];
  fields["htlc_minimum_msat"] = policy["htlc_minimum_msat"];
  fields["fee_base_msat"] = policy["fee_base_msat"];
  fields["fee_proportional_millionths"] = policy["fee_proportional_millionths"];
  fields["htlc_maximum_msat"] = policy["htlc_maximum_msat"];
  const Bytes unsigned_msg = encode_msg("channel_update", fields);
  // The signature covers the message after its first 66 bytes: 2 for the type and 64 for the
  // signature itself.
  const Bytes hash = sha256d(ByteSpan(unsigned_msg).subspan(66));
  fields["signature"] = json_bytes(lnworker_->sign_with_node_key(hash));
  // The cached bytes, policy and timestamp are replaced only after signing succeeded, so an error
  // leaves the previous message usable.
  impl_->update_raw = encode_msg("channel_update", fields);
  impl_->update_policy = std::move(policy);
  impl_->update_timestamp = timestamp;
  return impl_->update_raw;
}

// ---------------------------------------------------------------------------
// Test hooks

void Channel::set_ctn_for_test(std::int64_t ctn) {
  std::lock_guard<std::recursive_mutex> guard(db_lock());
  const std::shared_ptr<StoredDict> log = hm_->log();
  // The two sub-logs of the HTLC log, one per side; both are moved to the same number.
  for (const char* side : {"1", "-1"}) {
    const auto sub = log->get_dict(side);
    if (!sub) throw std::logic_error("the HTLC log has no sub-log " + std::string(side));
    // The stored number is that of the latest commitment, so `ctn` becomes the next one on both
    // sides.
    sub->set("ctn", ctn - 1);
    sub->set("revack_pending", false);
  }
  // A new manager is made so that nothing derived from the old numbers survives in it.
  hm_ = std::make_unique<HTLCManager>(log);
  std::lock_guard<std::mutex> cache_guard(impl_->mutex);
  // Cached commitments were built under the old numbering and may no longer match the log.
  impl_->built_cache.clear();
  impl_->verified_local_sig.reset();
}

void Channel::set_local_per_commitment_secret_for_test(std::int64_t ctn, ByteSpan secret) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->local_secret_overrides[ctn] = to_bytes(secret);
  // Everything derived from our secrets goes: points, keys, built commitments and the remembered
  // signature. Otherwise a cached point would hide the override, since get_secret_and_point looks
  // at the cache first.
  impl_->key_cache.clear();
  impl_->local_points.clear();
  impl_->local_point_secrets.clear();
  impl_->built_cache.clear();
  impl_->verified_local_sig.reset();
}

}  // namespace vantorel::ln
