// libFuzzer target: signature decoding (DER, compact, 65-byte recoverable),
// public-key parsing and the ECIES envelope, all of which take bytes from
// transactions, PSBTs, Lightning messages and users.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/crypto.h"
#include "core/ecc.h"
#include "core/exceptions.h"

using namespace vantorel;

namespace {

// Built on first use and kept, so a whole run shares one key and a given input behaves the same
// each time.
const ECPrivkey& fixed_key() {
  static const ECPrivkey k = ECPrivkey::from_secret_scalar(0x1234567);
  return k;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// Only the first parse may refuse. The later calls stand outside the try, so a throw from any of
// them escapes and ends the run.
void der_paths(ByteSpan in) {
  Bytes compact;
  try {
    compact = sig_string_from_der_sig(in);
  } catch (const ValueError&) {
    return;
  }
  check(compact.size() == 64);
  // What parsed re-encodes and parses back to the same low-s value.
  const Bytes der = der_sig_from_sig_string(compact);
  // Two 33-byte integers with their headers make the longest pair: 2 + 35 + 35 = 72 bytes.
  check(der.size() <= 72);
  check(sig_string_from_der_sig(der) == compact);
  // Read from the original input, not from the re-encoding, so both decoders must lower a high s
  // to the same value.
  const auto rs = get_r_and_s_from_der_sig(in);
  check(rs.second <= CURVE_ORDER() / 2);
  check(sig_string_from_r_and_s(rs.first, rs.second) == compact);
}

void compact_paths(ByteSpan in) {
  if (in.size() < 64) return;
  // Longer input is fine: bytes 0 to 63 are the signature and 64 to 95, when present, the hash.
  const ByteSpan sig = in.subspan(0, 64);
  try {
    const Bytes der = der_sig_from_sig_string(sig);
    const auto rs = get_r_and_s_from_sig_string(sig);
    check(der_sig_from_r_and_s(rs.first, rs.second) == der);
  } catch (const ValueError&) {
  }
  if (in.size() >= 96) {
    const ByteSpan hash = in.subspan(64, 32);
    // Runs even when the encoder above refused r or s. Any verdict is accepted, but a throw is not
    // caught here.
    const bool ok = verify_signature(fixed_key().get_public_key_bytes(), sig, hash);
    (void)ok;
  }
}

void sig65_paths(ByteSpan in) {
  if (in.size() < 65 + 32) return;
  try {
    const auto [key, compressed] = ECPubkey::from_signature65(in.subspan(0, 65), in.subspan(65, 32));
    (void)compressed;
    // Recovery may refuse, but a key it returns must be a finite point that survives its
    // compressed form.
    check(!key.is_at_infinity());
    check(ECPubkey(key.get_public_key_bytes(true)) == key);
  } catch (const VantorelError&) {
  }
}

// The predicate and the constructor must agree both ways: accepted bytes need valid true, refused
// ones false.
void pubkey_paths(ByteSpan in) {
  const bool valid = ECPubkey::is_pubkey_bytes(in);
  try {
    const ECPubkey p(in);
    check(valid);
    check(ECPubkey(p.get_public_key_bytes(true)) == p);
    check(ECPubkey(p.get_public_key_bytes(false)) == p);
    check(ECPubkey::from_x_and_y(p.x(), p.y()) == p);
  } catch (const InvalidECPointException&) {
    // A re-parse that throws after the first succeeded also lands here, with valid true, and
    // aborts.
    check(!valid);
  }
}

void ecies_paths(ByteSpan in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  try {
    (void)fixed_key().decrypt_message(text);
  } catch (const VantorelError&) {
  }
  // Raw envelope bytes as well (most inputs are not base64).
  try {
    (void)fixed_key().decrypt_message(base64_encode(in));
  } catch (const VantorelError&) {
  }
}

}  // namespace

// Every decoder gets the same whole input, and one returning early does not stop the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan in(data, size);
  der_paths(in);
  compact_paths(in);
  sig65_paths(in);
  pubkey_paths(in);
  ecies_paths(in);
  return 0;
}
