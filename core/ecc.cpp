/*
 * Wraps libsecp256k1 in key objects with value semantics: point parsing and arithmetic, ECDSA
 * signing, verification and key recovery, signature format conversion, and an ECIES envelope built
 * on AES and HMAC-SHA256. A public key keeps the library's opaque form beside its big-endian x ||
 * y, and set_from_library fills both, so encoding and comparing need no library call. Signing runs
 * through sign_compact, whose 64 bytes are then handed out as they are, as DER, through a caller's
 * encoder or behind a recovery header. Format conversions go through the library's parsed
 * signature, brought to low s on the way in. Library calls use one shared context, built on first
 * use, and a failed creation surfaces as an exception from ctx().
 */
#include "core/ecc.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "core/logging.h"
#include "core/util.h"

namespace vantorel {

// Keys are copied with memcpy between this struct and 64-byte arrays, and as_lib() views such
// arrays as the struct, so another size would read or write out of bounds.
static_assert(sizeof(secp256k1_pubkey) == 64);
static_assert(sizeof(secp256k1_ecdsa_signature) == 64);

namespace {

constexpr const char* kLoadFailed = "Error: Failed to load libsecp256k1.";

// ---------------------------------------------------------------------------
// The library context

struct ContextState {
  // Stays null when creation failed, which is what ctx() and ecc_startup_check() test.
  secp256k1_context* ctx = nullptr;
  std::string error;  // cause of a failed creation (logged once)
};

// Concurrent first callers wait in call_once for a single attempt. A failure is stored rather than
// thrown out of the lambda, so the attempt counts as done and later calls see the null ctx without
// trying again.
ContextState& context_state() {
  static ContextState state;
  static std::once_flag once;
  std::call_once(once, [] {
    secp256k1_context* ctx = nullptr;
    try {
      ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
      if (ctx == nullptr) {
        state.error = "libsecp256k1 library was found and loaded but there was an error when using it: "
                      "secp256k1_context_create failed";
        return;
      }
      std::array<std::uint8_t, 32> seed{};
      random_bytes(seed);
      // Randomising writes to the context to blind its secret-key operations, so it has to finish
      // before other threads can see the pointer. The seed is wiped straight afterwards, whatever
      // the result.
      const int ok = secp256k1_context_randomize(ctx, seed.data());
      OPENSSL_cleanse(seed.data(), seed.size());
      if (ok != 1) {
        secp256k1_context_destroy(ctx);
        state.error = "secp256k1_context_randomize failed";
        return;
      }
      // Published last, so a context that could not be randomised never reaches a caller.
      state.ctx = ctx;
    } catch (const std::exception& e) {
      // ctx is declared outside the try so that a throw from random_bytes still releases the
      // context here.
      if (ctx != nullptr) secp256k1_context_destroy(ctx);
      state.error = std::string("libsecp256k1 library was found and loaded but there was an error when using it: ") +
                    e.what();
    }
    if (state.ctx == nullptr) get_logger("ecc").error(state.error);
  });
  return state;
}

inline const secp256k1_context* ctx() {
  const ContextState& s = context_state();
  if (s.ctx == nullptr) throw VantorelError(kLoadFailed);
  return s.ctx;
}

// ---------------------------------------------------------------------------
// Helpers

inline const secp256k1_pubkey* as_lib(const std::array<std::uint8_t, 64>& a) {
  // A view, not a copy: the pointer is valid no longer than the array it came from.
  return reinterpret_cast<const secp256k1_pubkey*>(a.data());
}

std::array<std::uint8_t, 64> to_array(const secp256k1_pubkey& pk) {
  std::array<std::uint8_t, 64> out;
  std::memcpy(out.data(), pk.data, 64);
  return out;
}

BigInt be_to_int(const std::uint8_t* p, std::size_t n) {
  BigInt v;
  // Empty input counts as 0, and p is not touched, so it may be null.
  if (n == 0) return v;
  // The last argument puts the most significant byte first: 01 02 reads as 258.
  boost::multiprecision::import_bits(v, p, p + n, 8, true);
  return v;
}

// Writes v (0 <= v < 2^256) as 32 bytes big-endian; false when it does not fit.
bool int_to_be32(const BigInt& v, std::uint8_t* out) {
  // The zero fill is the left padding. The value is then copied to the right end: 0x0102 exports
  // as two bytes and lands in out[30] and out[31].
  std::memset(out, 0, 32);
  // Negative and zero values must be dealt with before msb(), which throws for both.
  if (v < 0) return false;
  if (v == 0) return true;
  // msb() is a zero-based bit index: 2^256 - 1 gives 255 and passes, 2^256 gives 256 and is
  // refused. This also guarantees that the export below fits in buf.
  if (boost::multiprecision::msb(v) >= 256) return false;
  std::uint8_t buf[32];
  std::uint8_t* end = boost::multiprecision::export_bits(v, buf, 8, true);
  const auto len = static_cast<std::size_t>(end - buf);
  std::memcpy(out + (32 - len), buf, len);
  return true;
}

Bytes to_bytes(const std::uint8_t* p, std::size_t n) { return Bytes(p, p + n); }

std::string size_text(std::size_t n) { return std::to_string(n); }

void check_hash32(ByteSpan msg_hash) {
  if (msg_hash.size() != 32) throw ValueError("msg_hash must be bytes, and 32 bytes exactly");
}

// Parse a 64-byte compact signature and bring it to low s ("Bad signature").
secp256k1_ecdsa_signature parse_compact_normalized(const std::uint8_t* sig64) {
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_signature_parse_compact(ctx(), &sig, sig64) != 1) throw ValueError("Bad signature");
  // s and n - s are both valid for the same message, but the library's verify accepts just the
  // lower one. Without this step a high-s signature would fail to verify.
  secp256k1_ecdsa_signature_normalize(ctx(), &sig, &sig);
  return sig;
}

secp256k1_ecdsa_signature parse_der_normalized(ByteSpan der) {
  // The library refuses a null pointer (an empty span may carry one) by aborting.
  if (der.empty()) throw ValueError("Bad signature");
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_signature_parse_der(ctx(), &sig, der.data(), der.size()) != 1)
    throw ValueError("Bad signature");
  secp256k1_ecdsa_signature_normalize(ctx(), &sig, &sig);
  return sig;
}

std::array<std::uint8_t, 64> compact_of(const secp256k1_ecdsa_signature& sig) {
  std::array<std::uint8_t, 64> out;
  secp256k1_ecdsa_signature_serialize_compact(ctx(), out.data(), &sig);
  return out;
}

Bytes der_of(const secp256k1_ecdsa_signature& sig) {
  // Room for the longest DER form: 2 bytes of sequence header, then for r and s 2 bytes of tag and
  // length plus up to 33 of value, so 2 + 35 + 35 = 72. len goes in as the capacity and comes back
  // as the size used.
  std::uint8_t buf[72];
  std::size_t len = sizeof buf;
  if (secp256k1_ecdsa_signature_serialize_der(ctx(), buf, &len, &sig) != 1)
    throw ValueError("failed to serialize DER sig");
  return to_bytes(buf, len);
}

// The compact form of (r, s) before normalisation; "Bad signature" when
// either does not fit 32 bytes.
std::array<std::uint8_t, 64> compact_from_r_and_s(const BigInt& r, const BigInt& s) {
  std::array<std::uint8_t, 64> out;
  // The limit here is 32 bytes, not n. Values from n to 2^256 - 1 pass and are refused later, when
  // the library parses the compact form.
  if (!int_to_be32(r, out.data()) || !int_to_be32(s, out.data() + 32)) throw ValueError("Bad signature");
  return out;
}

std::pair<BigInt, BigInt> split_r_and_s(const std::array<std::uint8_t, 64>& c) {
  return {be_to_int(c.data(), 32), be_to_int(c.data() + 32, 32)};
}

void check_sig_string(ByteSpan sig64) {
  if (sig64.size() != 64) throw ValueError("sig_string must be bytes, and 64 bytes exactly");
}

// k mod n as 32 bytes; false when the reduced value is zero.
bool scalar_bytes(const BigInt& k, std::uint8_t* out) {
  // The remainder takes the sign of k, so a negative k needs n added: k = -1 becomes n - 1, which
  // multiplies a point into its negation.
  BigInt r = k % CURVE_ORDER();
  if (r < 0) r += CURVE_ORDER();
  if (r == 0) return false;
  // The result needs no check, since 0 < r < n < 2^256.
  int_to_be32(r, out);
  return true;
}

Bytes default_message_hash(ByteSpan message) { return sha256d(msg_magic(message)); }

Bytes message_hash(ByteSpan message, const MessageHashFn& algo) {
  return algo ? algo(message) : default_message_hash(message);
}

ByteSpan text_bytes(std::string_view s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The ECIES keys: IV, AES-128 key, MAC key from SHA-512 of the compressed shared point.
struct EciesKeys {
  Bytes iv, key_e, key_m;
};

EciesKeys ecies_keys(const ECPubkey& shared) {
  // Throws ValueError when the shared point is at infinity, so no keys are ever derived from it.
  const Bytes k = sha512(shared.get_public_key_bytes(true));
  // SHA-512 gives 64 bytes, split 16 + 16 + 32. The IV is derived rather than sent, so using one
  // ephemeral key twice for the same recipient repeats both IV and AES key.
  return {Bytes(k.begin(), k.begin() + 16), Bytes(k.begin() + 16, k.begin() + 32), Bytes(k.begin() + 32, k.end())};
}

ECPubkey mul_by_secret(const ECPubkey& p, const std::array<std::uint8_t, 32>& secret) {
  // At infinity the library form is all zero, and the library would abort on it.
  if (p.is_at_infinity()) return ECPubkey();
  secp256k1_pubkey pk;
  // The library multiplies in place, so it works on a copy and p stays unchanged.
  std::memcpy(pk.data, p.library_pubkey().data(), 64);
  // The library refuses a scalar of zero or not below n. The callers pass scalars already within
  // 1..n-1.
  if (secp256k1_ec_pubkey_tweak_mul(ctx(), &pk, secret.data()) != 1) return ECPubkey();
  return ECPubkey::from_library_pubkey(to_array(pk));
}

}  // namespace

// ---------------------------------------------------------------------------
// Constants and context

const BigInt& CURVE_ORDER() {
  static const BigInt n("0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  return n;
}

const secp256k1_context_struct* ecc_context() { return ctx(); }

void ecc_startup_check() {
  if (context_state().ctx == nullptr) throw VantorelError(kLoadFailed);
}

const ECPubkey& GENERATOR() {
  // Parsing goes through the library, so the first call may create the context and may throw. A
  // throw leaves the static uninitialised, and the next call tries again.
  static const ECPubkey g(bfh(
      "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
      "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"));
  return g;
}

const ECPubkey& POINT_AT_INFINITY() {
  static const ECPubkey inf;
  return inf;
}

// ---------------------------------------------------------------------------
// ECPubkey

ECPubkey::ECPubkey() = default;

ECPubkey::ECPubkey(ByteSpan pubkey_bytes) {
  // The library would also take the hybrid 65-byte forms that start with 06 or 07; this test keeps
  // them out. Size is tested before the first byte is read, so an empty span is not indexed and
  // never reaches the library.
  const bool shape_ok = (pubkey_bytes.size() == 33 && (pubkey_bytes[0] == 0x02 || pubkey_bytes[0] == 0x03)) ||
                        (pubkey_bytes.size() == 65 && pubkey_bytes[0] == 0x04);
  secp256k1_pubkey pk;
  if (!shape_ok || secp256k1_ec_pubkey_parse(ctx(), &pk, pubkey_bytes.data(), pubkey_bytes.size()) != 1)
    throw InvalidECPointException("public key could not be parsed or is invalid");
  set_from_library(to_array(pk));
}

// Sets lib_, xy_ and infinity_ together so that they describe one point. lib must hold a key the
// library produced, since it aborts on an invalid one.
void ECPubkey::set_from_library(const std::array<std::uint8_t, 64>& lib) {
  std::uint8_t buf[65];
  std::size_t len = sizeof buf;
  secp256k1_ec_pubkey_serialize(ctx(), buf, &len, as_lib(lib), SECP256K1_EC_UNCOMPRESSED);
  lib_ = lib;
  // buf[0] is the 04 marker; x || y follows it.
  std::memcpy(xy_.data(), buf + 1, 64);
  infinity_ = false;
}

ECPubkey ECPubkey::from_library_pubkey(const std::array<std::uint8_t, 64>& lib) {
  // An all-zero value is what the library leaves in a key it refused; it
  // would make the library abort on use.
  if (std::all_of(lib.begin(), lib.end(), [](std::uint8_t b) { return b == 0; }))
    throw InvalidECPointException("public key could not be parsed or is invalid");
  ECPubkey p;
  p.set_from_library(lib);
  return p;
}

ECPubkey ECPubkey::from_x_and_y(const BigInt& x, const BigInt& y) {
  std::uint8_t buf[65];
  // Builds the uncompressed encoding and leaves the curve check to the parsing constructor, so a
  // point off the curve ends in the same exception as a coordinate that is too large.
  buf[0] = 0x04;
  if (!int_to_be32(x, buf + 1) || !int_to_be32(y, buf + 33))
    throw InvalidECPointException("public key could not be parsed or is invalid");
  return ECPubkey(ByteSpan(buf, 65));
}

ECPubkey ECPubkey::from_sig_string(ByteSpan sig64, int recid, ByteSpan msg_hash) {
  // Bit 0 of recid gives the parity of the nonce point's y, bit 1 tells whether its x was n or
  // more before reduction. The range must be checked here because the library aborts on other
  // values.
  if (recid < 0 || recid > 3)
    throw ValueError("recid is " + std::to_string(recid) + ", but should be 0 <= recid <= 3");
  if (sig64.size() != 64)
    throw ValueError("wrong encoding used for signature? len=" + size_text(sig64.size()) + " (should be 64)");
  check_hash32(msg_hash);
  secp256k1_ecdsa_recoverable_signature rsig;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx(), &rsig, sig64.data(), recid) != 1)
    throw ValueError("failed to parse signature");
  secp256k1_pubkey pk;
  if (secp256k1_ecdsa_recover(ctx(), &pk, &rsig, msg_hash.data()) != 1)
    throw InvalidECPointException("failed to recover public key");
  return from_library_pubkey(to_array(pk));
}

std::pair<ECPubkey, bool> ECPubkey::from_signature65(ByteSpan sig65, ByteSpan msg_hash) {
  if (sig65.size() != 65)
    throw ValueError("wrong encoding used for signature? len=" + size_text(sig65.size()) + " (should be 65)");
  int h = sig65[0];
  if (h < 27 || h >= 35) throw ValueError("Bad encoding");
  bool compressed = false;
  // 27..30 mark an uncompressed key and 31..34 a compressed one. A header of 32 sets the flag,
  // drops to 28 and leaves recid 1.
  if (h >= 31) {
    compressed = true;
    h -= 4;
  }
  const int recid = h - 27;
  return {from_sig_string(sig65.subspan(1), recid, msg_hash), compressed};
}

Bytes ECPubkey::get_public_key_bytes(bool compressed) const {
  if (infinity_) throw ValueError("point is at infinity");
  if (!compressed) {
    Bytes out(65);
    out[0] = 0x04;
    std::memcpy(out.data() + 1, xy_.data(), 64);
    return out;
  }
  Bytes out(33);
  // xy_[63] is the lowest byte of y, so its last bit is the parity: 02 for even, 03 for odd.
  out[0] = (xy_[63] & 1) ? 0x03 : 0x02;
  std::memcpy(out.data() + 1, xy_.data(), 32);
  return out;
}

std::string ECPubkey::get_public_key_hex(bool compressed) const { return bh2u(get_public_key_bytes(compressed)); }

std::optional<std::pair<BigInt, BigInt>> ECPubkey::point() const {
  if (infinity_) return std::nullopt;
  return std::make_pair(x(), y());
}

BigInt ECPubkey::x() const { return infinity_ ? BigInt(0) : be_to_int(xy_.data(), 32); }
BigInt ECPubkey::y() const { return infinity_ ? BigInt(0) : be_to_int(xy_.data() + 32, 32); }

bool ECPubkey::is_pubkey_bytes(ByteSpan b) {
  try {
    // A failure to create the library context is not an InvalidECPointException, so it propagates
    // instead of being reported as a bad key.
    ECPubkey p(b);
    return true;
  } catch (const InvalidECPointException&) {
    return false;
  }
}

const BigInt& ECPubkey::order() { return CURVE_ORDER(); }

void ECPubkey::verify_message_hash(ByteSpan sig64, ByteSpan msg_hash) const {
  if (sig64.size() != 64)
    throw ValueError("wrong encoding used for signature? len=" + size_text(sig64.size()) + " (should be 64)");
  check_hash32(msg_hash);
  // Must precede the verify call: lib_ holds no valid key at infinity, and the library would
  // abort.
  if (infinity_) throw ValueError("point is at infinity");
  const secp256k1_ecdsa_signature sig = parse_compact_normalized(sig64.data());
  if (secp256k1_ecdsa_verify(ctx(), &sig, msg_hash.data(), as_lib(lib_)) != 1) throw ValueError("Bad signature");
}

void ECPubkey::verify_message_for_address(ByteSpan sig65, ByteSpan message, const MessageHashFn& algo) const {
  // Hashed once and used for both recovery and verification, so a caller's algo runs a single
  // time.
  const Bytes h = message_hash(message, algo);
  // The compression flag plays no part in the result: keys compare as points, not as encodings.
  const auto [public_key, compressed] = from_signature65(sig65, h);
  (void)compressed;
  if (public_key != *this) throw ValueError("Bad signature");
  verify_message_hash(sig65.subspan(1), h);
}

std::string ECPubkey::encrypt_message(ByteSpan message, std::string_view magic) const {
  return encrypt_message(message, magic, ECPrivkey::generate_random_key());
}

std::string ECPubkey::encrypt_message(ByteSpan message, std::string_view magic, const ECPrivkey& ephemeral) const {
  if (magic.size() != 4) throw ValueError("invalid magic bytes: must be 4 bytes");
  // Multiplying this key by the ephemeral secret gives the same point as multiplying the ephemeral
  // public key by this key's secret, which is how decrypt_message reaches the same keys.
  const ECPubkey shared = mul_by_secret(*this, ephemeral.secret_array());
  const EciesKeys keys = ecies_keys(shared);
  const Bytes ciphertext = aes_encrypt_with_iv(keys.key_e, keys.iv, message);
  Bytes envelope;
  envelope.reserve(4 + 33 + ciphertext.size() + 32);
  envelope.insert(envelope.end(), magic.begin(), magic.end());
  const Bytes eph = ephemeral.get_public_key_bytes(true);
  envelope.insert(envelope.end(), eph.begin(), eph.end());
  envelope.insert(envelope.end(), ciphertext.begin(), ciphertext.end());
  // The MAC covers the magic, the ephemeral key and the ciphertext, so it has to be computed after
  // those are in place and before it is appended itself.
  const Bytes mac = hmac_oneshot(keys.key_m, envelope, "sha256");
  envelope.insert(envelope.end(), mac.begin(), mac.end());
  return base64_encode(envelope);
}

ECPubkey ECPubkey::operator*(const BigInt& k) const {
  std::array<std::uint8_t, 32> scalar;
  // k = n + 2 gives the same point as k = 2, and k = n gives infinity.
  if (infinity_ || !scalar_bytes(k, scalar.data())) return ECPubkey();
  return mul_by_secret(*this, scalar);
}

ECPubkey operator*(const BigInt& k, const ECPubkey& p) { return p * k; }

ECPubkey ECPubkey::operator+(const ECPubkey& other) const {
  // Infinity is handled here as the neutral element, because its lib_ is not a key the library can
  // take.
  if (infinity_) return other;
  if (other.infinity_) return *this;
  const secp256k1_pubkey* ins[2] = {as_lib(lib_), as_lib(other.lib_)};
  secp256k1_pubkey out;
  // Combining fails when the inputs cancel, as in P + (-P), so the failure is returned as infinity
  // and not thrown.
  if (secp256k1_ec_pubkey_combine(ctx(), &out, ins, 2) != 1) return ECPubkey();
  return from_library_pubkey(to_array(out));
}

ECPubkey ECPubkey::operator-() const {
  if (infinity_) return ECPubkey();
  secp256k1_pubkey pk;
  std::memcpy(pk.data, lib_.data(), 64);
  if (secp256k1_ec_pubkey_negate(ctx(), &pk) != 1) return ECPubkey();
  return from_library_pubkey(to_array(pk));
}

bool operator==(const ECPubkey& a, const ECPubkey& b) {
  // lib_ is left out because its layout is private to the library; the coordinates and the flag
  // already identify the point.
  return a.infinity_ == b.infinity_ && a.xy_ == b.xy_;
}

// Big-endian bytes make memcmp agree with numeric order. P and -P share their x, so neither is
// less than the other although operator== tells them apart.
bool operator<(const ECPubkey& a, const ECPubkey& b) {
  // xy_ is all zero at infinity, so infinity orders as x = 0.
  return std::memcmp(a.xy_.data(), b.xy_.data(), 32) < 0;
}

std::size_t ECPubkey::hash_value() const {
  const std::string_view v(reinterpret_cast<const char*>(xy_.data()), xy_.size());
  // Built from the same fields that operator== compares, so equal keys hash alike.
  return std::hash<std::string_view>{}(v) ^ static_cast<std::size_t>(infinity_);
}

// ---------------------------------------------------------------------------
// ECPrivkey

ECPrivkey::ECPrivkey(const std::array<std::uint8_t, 32>& secret, int) {
  // The unnamed int parameter keeps this constructor apart from the public one, since an array
  // also converts to a ByteSpan. Zero and values from n upwards are refused here, before the
  // public key is computed.
  if (secp256k1_ec_seckey_verify(ctx(), secret.data()) != 1)
    throw InvalidECPointException("Invalid secret scalar (not within curve order)");
  secp256k1_pubkey pk;
  if (secp256k1_ec_pubkey_create(ctx(), &pk, secret.data()) != 1)
    throw InvalidECPointException("Invalid secret scalar (not within curve order)");
  set_from_library(to_array(pk));
  // The bytes are what the library calls use and the integer is the same value for arithmetic, so
  // the two must be set together.
  secret_bytes_ = secret;
  secret_ = be_to_int(secret.data(), 32);
}

namespace {
// Runs before the delegated constructor, so a wrong length is a ValueError while a wrong value is
// an InvalidECPointException.
std::array<std::uint8_t, 32> secret_array_of(ByteSpan secret32) {
  if (secret32.size() != 32)
    throw ValueError("unexpected size for secret. should be 32 bytes, not " + size_text(secret32.size()));
  std::array<std::uint8_t, 32> a;
  std::memcpy(a.data(), secret32.data(), 32);
  return a;
}
}  // namespace

ECPrivkey::ECPrivkey(ByteSpan secret32) : ECPrivkey(secret_array_of(secret32), 0) {}

// Refuses out-of-range values where normalize_secret_bytes reduces them: n + 1 throws here but
// becomes 1 there.
ECPrivkey ECPrivkey::from_secret_scalar(const BigInt& secret) {
  std::array<std::uint8_t, 32> a;
  if (!is_secret_within_curve_range(secret) || !int_to_be32(secret, a.data()))
    throw InvalidECPointException("Invalid secret scalar (not within curve order)");
  return ECPrivkey(a, 0);
}

Bytes ECPrivkey::normalize_secret_bytes(ByteSpan secret) {
  // Empty input reads as 0 and is refused below, as is any multiple of n.
  const BigInt v = string_to_number(secret) % CURVE_ORDER();
  if (v == 0) throw ValueError("invalid EC private key scalar: zero");
  Bytes out(32);
  int_to_be32(v, out.data());
  return out;
}

ECPrivkey ECPrivkey::from_arbitrary_size_secret(ByteSpan secret) {
  return ECPrivkey(normalize_secret_bytes(secret));
}

ECPrivkey ECPrivkey::generate_random_key() {
  std::array<std::uint8_t, 32> a;
  // Rejection sampling: uniform over 1..n-1 (a draw is refused with
  // probability about 2^-128).
  do {
    random_bytes(a);
  } while (secp256k1_ec_seckey_verify(ctx(), a.data()) != 1);
  ECPrivkey k(a, 0);
  // Clears the local copy; the returned key holds its own.
  OPENSSL_cleanse(a.data(), a.size());
  return k;
}

ECPrivkey ECPrivkey::from_secret_and_public_key(ByteSpan secret32, ByteSpan pubkey_bytes) {
  ECPrivkey key;
  const std::array<std::uint8_t, 32> secret = secret_array_of(secret32);
  if (secp256k1_ec_seckey_verify(ctx(), secret.data()) != 1)
    throw InvalidECPointException("Invalid secret scalar (not within curve order)");
  // Assigns the base part alone, replacing the initial infinity with the parsed point. The secret
  // members are filled separately below.
  static_cast<ECPubkey&>(key) = ECPubkey(pubkey_bytes);
  key.secret_bytes_ = secret;
  key.secret_ = be_to_int(secret.data(), 32);
  return key;
}

Bytes ECPrivkey::get_secret_bytes() const { return Bytes(secret_bytes_.begin(), secret_bytes_.end()); }

std::array<std::uint8_t, 64> ECPrivkey::sign_compact(ByteSpan msg_hash) const {
  if (msg_hash.size() != 32) throw ValueError("msg_hash to be signed must be bytes, and 32 bytes exactly");
  const secp256k1_context* c = ctx();
  secp256k1_ecdsa_signature sig;
  std::array<std::uint8_t, 64> compact;
  // Rewrites sig and compact together, so the signature verified at the end is the one returned.
  // The null nonce function selects the library's default, RFC 6979, and extra is either null or
  // 32 bytes mixed into it. The library's signatures already have low s.
  auto sign_once = [&](const void* extra) {
    if (secp256k1_ecdsa_sign(c, &sig, msg_hash.data(), secret_bytes_.data(), nullptr, extra) != 1)
      throw ValueError("the nonce generation function failed, or the private key was invalid");
    secp256k1_ecdsa_signature_serialize_compact(c, compact.data(), &sig);
  };
  sign_once(nullptr);
  // Grind for r below 2^255 (a 32-byte DER integer): the extra entropy is a
  // counter, 32 bytes little-endian, starting at 1.
  std::array<std::uint8_t, 32> counter{};
  std::uint64_t n = 0;
  // The top bit of the first byte means r >= 2^255, which DER would have to pad to 33 bytes. About
  // half of all signatures pass, so two attempts are typical, and the same key and hash lead to
  // the same result.
  while (compact[0] & 0x80) {
    ++n;
    // n = 1 gives 01 00 00 and so on, n = 256 gives 00 01 00; bytes 8 to 31 stay zero.
    for (int i = 0; i < 8; ++i) counter[i] = static_cast<std::uint8_t>(n >> (8 * i));
    sign_once(counter.data());
  }
  if (secp256k1_ecdsa_verify(c, &sig, msg_hash.data(), as_lib(library_pubkey())) != 1)
    throw ValueError("Bad signature");
  return compact;
}

Bytes ECPrivkey::sign(ByteSpan msg_hash, const SigEncode& sigencode) const {
  const auto compact = sign_compact(msg_hash);
  if (!sigencode) return Bytes(compact.begin(), compact.end());
  const auto [r, s] = split_r_and_s(compact);
  return sigencode(r, s);
}

Bytes ECPrivkey::sign_transaction(ByteSpan hash) const {
  const auto compact = sign_compact(hash);
  secp256k1_ecdsa_signature sig;
  secp256k1_ecdsa_signature_parse_compact(ctx(), &sig, compact.data());
  // r and s are both below 2^255 here, so neither needs a padding byte and the result has at most
  // 2 + 34 + 34 = 70 bytes.
  return der_of(sig);
}

Bytes ECPrivkey::sign_message(ByteSpan message, bool is_compressed, const MessageHashFn& algo) const {
  const Bytes h = message_hash(message, algo);
  const auto compact = sign_compact(h);
  // The hash the verifier recomputes is this one; feed it back directly.
  const MessageHashFn same_hash = [&h](ByteSpan) { return h; };
  // sign_compact does not report a recid, so the four candidates are tried in turn. A wrong one
  // either fails to recover or yields another key; both throw, and the loop moves on.
  for (int recid = 0; recid < 4; ++recid) {
    Bytes sig65 = construct_sig65(compact, recid, is_compressed);
    try {
      verify_message_for_address(sig65, message, same_hash);
      return sig65;
    } catch (const VantorelError&) {
      continue;
    }
  }
  throw ValueError("error: cannot sign message. no recid fits..");
}

Bytes ECPrivkey::sign_message(std::string_view message, bool is_compressed, const MessageHashFn& algo) const {
  return sign_message(text_bytes(message), is_compressed, algo);
}

Bytes ECPrivkey::decrypt_message(std::string_view encrypted_base64, std::string_view magic) const {
  const Bytes encrypted = base64_decode(encrypted_base64);
  // 85 = 4 magic + 33 ephemeral key + 16 for one AES block + 32 MAC. The size arithmetic below
  // relies on this, as the unsigned subtraction would wrap for short input.
  if (encrypted.size() < 85) throw ValueError("invalid ciphertext: length");
  const ByteSpan all(encrypted);
  const ByteSpan magic_found = all.subspan(0, 4);
  const ByteSpan ephemeral_bytes = all.subspan(4, 33);
  // In an envelope of 101 bytes the ciphertext is bytes 37..68 and the MAC bytes 69..100.
  const ByteSpan ciphertext = all.subspan(37, all.size() - 37 - 32);
  const ByteSpan mac = all.subspan(all.size() - 32);
  // The length of magic is tested first so that memcmp cannot read past a shorter one.
  if (magic.size() != 4 || std::memcmp(magic_found.data(), magic.data(), 4) != 0)
    throw ValueError("invalid ciphertext: invalid magic bytes");
  ECPubkey ephemeral;
  try {
    ephemeral = ECPubkey(ephemeral_bytes);
  } catch (const InvalidECPointException&) {
    throw ValueError("invalid ciphertext: invalid ephemeral pubkey");
  }
  const ECPubkey shared = mul_by_secret(ephemeral, secret_bytes_);
  const EciesKeys keys = ecies_keys(shared);
  const Bytes expected = hmac_oneshot(keys.key_m, all.subspan(0, all.size() - 32), "sha256");
  // The MAC is checked before decrypting, so a wrong key or altered data never reaches AES.
  // CRYPTO_memcmp takes the same time wherever the bytes differ, and the size test keeps it within
  // expected.
  if (expected.size() != 32 || CRYPTO_memcmp(expected.data(), mac.data(), 32) != 0) throw InvalidPassword();
  return aes_decrypt_with_iv(keys.key_e, keys.iv, ciphertext);
}

Bytes ECPrivkey::decrypt_message(ByteSpan encrypted_base64, std::string_view magic) const {
  return decrypt_message(
      std::string_view(reinterpret_cast<const char*>(encrypted_base64.data()), encrypted_base64.size()), magic);
}

// ---------------------------------------------------------------------------
// Module functions

bool verify_signature(ByteSpan pubkey, ByteSpan sig64, ByteSpan msg_hash) {
  try {
    ECPubkey(pubkey).verify_message_hash(sig64, msg_hash);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Bytes sig_string_from_der_sig(ByteSpan der) {
  // Parsing normalises, so a high s comes back as n - s, and converting to DER again need not
  // reproduce the input. The other conversions share this.
  const auto c = compact_of(parse_der_normalized(der));
  return Bytes(c.begin(), c.end());
}

Bytes der_sig_from_sig_string(ByteSpan sig64) {
  check_sig_string(sig64);
  return der_of(parse_compact_normalized(sig64.data()));
}

Bytes der_sig_from_r_and_s(const BigInt& r, const BigInt& s) {
  const auto c = compact_from_r_and_s(r, s);
  return der_of(parse_compact_normalized(c.data()));
}

std::pair<BigInt, BigInt> get_r_and_s_from_der_sig(ByteSpan der) {
  return split_r_and_s(compact_of(parse_der_normalized(der)));
}

std::pair<BigInt, BigInt> get_r_and_s_from_sig_string(ByteSpan sig64) {
  check_sig_string(sig64);
  return split_r_and_s(compact_of(parse_compact_normalized(sig64.data())));
}

Bytes sig_string_from_r_and_s(const BigInt& r, const BigInt& s) {
  // The temporary array lives until the end of the full expression, and the parsed signature is
  // returned by value, so no pointer outlasts it.
  const auto c = compact_of(parse_compact_normalized(compact_from_r_and_s(r, s).data()));
  return Bytes(c.begin(), c.end());
}

Bytes construct_sig65(ByteSpan sig64, int recid, bool is_compressed) {
  check_sig_string(sig64);
  if (recid < 0 || recid > 3)
    throw ValueError("recid is " + std::to_string(recid) + ", but should be 0 <= recid <= 3");
  Bytes out;
  out.reserve(65);
  // The inverse of the header decoding in from_signature65: recid 1 with a compressed key gives 27
  // + 1 + 4 = 32.
  out.push_back(static_cast<std::uint8_t>(27 + recid + (is_compressed ? 4 : 0)));
  out.insert(out.end(), sig64.begin(), sig64.end());
  return out;
}

Bytes msg_magic(ByteSpan message) {
  // 0x19 is 25, the length of the text after it, newline included. Changing the text means
  // changing this byte too.
  static constexpr std::string_view prefix = "\x19Litecoin Signed Message:\n";
  const std::uint64_t n = message.size();
  // One marker byte plus at most 8 length bytes.
  std::uint8_t size_field[9];
  std::size_t size_len = 0;
  auto put_le = [&](std::uint8_t marker, int bytes) {
    size_field[size_len++] = marker;
    for (int i = 0; i < bytes; ++i) size_field[size_len++] = static_cast<std::uint8_t>(n >> (8 * i));
  };
  // The shortest form is chosen: 252 is written as fc, 253 as fd fd 00, and 65536 as fe 00 00 01
  // 00.
  if (n < 0xfd) {
    size_field[size_len++] = static_cast<std::uint8_t>(n);
  } else if (n <= 0xffff) {
    put_le(0xfd, 2);
  } else if (n <= 0xffffffffULL) {
    put_le(0xfe, 4);
  } else {
    put_le(0xff, 8);
  }
  Bytes out(prefix.size() + size_len + message.size());
  std::memcpy(out.data(), prefix.data(), prefix.size());
  std::memcpy(out.data() + prefix.size(), size_field, size_len);
  // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
  if (!message.empty()) std::memcpy(out.data() + prefix.size() + size_len, message.data(), message.size());
  return out;
}

Bytes msg_magic(std::string_view message) { return msg_magic(text_bytes(message)); }

bool is_secret_within_curve_range(const BigInt& secret) { return secret > 0 && secret < CURVE_ORDER(); }

// Accepts any length, since the value is what counts: leading zeros do not matter, and empty input
// reads as 0 and gives false.
bool is_secret_within_curve_range(ByteSpan secret) { return is_secret_within_curve_range(string_to_number(secret)); }

BigInt string_to_number(ByteSpan b) { return be_to_int(b.data(), b.size()); }

Bytes number_to_bytes32(const BigInt& v) {
  Bytes out(32);
  // Zero is accepted and gives 32 zero bytes; the range 1..n-1 is not tested here.
  if (!int_to_be32(v, out.data())) throw ValueError("number does not fit in 32 bytes");
  return out;
}

}  // namespace vantorel
