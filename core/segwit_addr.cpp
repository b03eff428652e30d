/*
 * Converts witness programs to segwit addresses and back, together with the checksum arithmetic
 * that both directions share. Decoding runs from bech32_decode, which checks characters, case,
 * length and checksum, through convertbits, which regroups 5-bit values into bytes, to decode,
 * which applies the witness rules. Encoding goes the other way, and encode finally hands its own
 * result to decode, so the rules of both directions have to change together. No state is kept
 * between calls; the shared data are constant tables.
 */
#include "core/segwit_addr.h"

#include <array>

#include "core/exceptions.h"

namespace vantorel::segwit_addr {

namespace {

constexpr std::array<std::uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};

// Character -> 5-bit value, -1 for characters outside the set.  Upper-case
// letters map like their lower-case forms (case was checked before).
constexpr std::array<std::int8_t, 128> make_inverse() {
  std::array<std::int8_t, 128> inv{};
  for (auto& v : inv) v = -1;
  for (std::size_t i = 0; i < CHARSET.size(); ++i) {
    const char c = CHARSET[i];
    inv[static_cast<unsigned char>(c)] = static_cast<std::int8_t>(i);
    // Both cases get the same value, so 'q' and 'Q' give 0 and 'p' and 'P' give 1; digits have a
    // single entry.
    if (c >= 'a' && c <= 'z') inv[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<std::int8_t>(i);
  }
  return inv;
}
constexpr std::array<std::int8_t, 128> kInverse = make_inverse();

std::uint32_t polymod_step(std::uint32_t chk, std::uint8_t v) {
  // The state is 30 bits wide. Its top 5 bits leave here and select the generators to fold back
  // in, while the low 25 bits move up to make room for v. A v of 32 or more would spill into the
  // bits of earlier values.
  const std::uint32_t b = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ v;
  for (int i = 0; i < 5; ++i)
    if ((b >> i) & 1) chk ^= kGenerator[static_cast<std::size_t>(i)];
  return chk;
}

// Polymod of hrp_expand(hrp) + data without building the expanded vector.
std::uint32_t polymod_of(std::string_view hrp, std::span<const std::uint8_t> data, std::size_t zeros = 0) {
  std::uint32_t chk = 1;
  for (char c : hrp) chk = polymod_step(chk, static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  chk = polymod_step(chk, 0);
  for (char c : hrp) chk = polymod_step(chk, static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  for (auto v : data) chk = polymod_step(chk, v);
  // Zeros stand where the checksum will go when one is being created; verification passes none,
  // because its data already ends with the checksum.
  for (std::size_t i = 0; i < zeros; ++i) chk = polymod_step(chk, 0);
  return chk;
}

std::uint32_t const_of(Encoding encoding) { return encoding == Encoding::BECH32 ? BECH32_CONST : BECH32M_CONST; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::uint32_t bech32_polymod(std::span<const std::uint8_t> values) {
  std::uint32_t chk = 1;
  for (auto v : values) chk = polymod_step(chk, v);
  return chk;
}

std::vector<std::uint8_t> bech32_hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

std::optional<Encoding> bech32_verify_checksum(std::string_view hrp, std::span<const std::uint8_t> data) {
  const std::uint32_t check = polymod_of(hrp, data);
  if (check == BECH32_CONST) return Encoding::BECH32;
  if (check == BECH32M_CONST) return Encoding::BECH32M;
  return std::nullopt;
}

std::vector<std::uint8_t> bech32_create_checksum(Encoding encoding, std::string_view hrp,
                                                 std::span<const std::uint8_t> data) {
  // XOR with the constant makes the polymod of the finished string come out as that constant,
  // which is what bech32_verify_checksum compares with.
  const std::uint32_t mod = polymod_of(hrp, data, 6) ^ const_of(encoding);
  std::vector<std::uint8_t> out(6);
  // Most significant group first: i = 0 takes bits 25 to 29, i = 5 takes bits 0 to 4.
  for (std::size_t i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>((mod >> (5 * (5 - i))) & 31);
  return out;
}

std::string bech32_encode(Encoding encoding, std::string_view hrp, std::span<const std::uint8_t> data) {
  // Has to come before the CHARSET lookups below, since the set has just 32 entries.
  for (auto v : data)
    if (v >= 32) throw ValueError("bech32 data value out of range: " + std::to_string(v));
  const auto checksum = bech32_create_checksum(encoding, hrp, data);
  std::string out;
  out.reserve(hrp.size() + 1 + data.size() + 6);
  out.append(hrp);
  out.push_back('1');
  for (auto v : data) out.push_back(CHARSET[v]);
  for (auto v : checksum) out.push_back(CHARSET[v]);
  return out;
}

std::optional<DecodedBech32> bech32_decode(std::string_view bech, bool ignore_long_length) {
  bool has_lower = false, has_upper = false;
  for (char c : bech) {
    const auto u = static_cast<unsigned char>(c);
    // Printable US-ASCII only, in the human-readable part and in the data.
    if (u < 33 || u > 126) return std::nullopt;
    if (c >= 'a' && c <= 'z') has_lower = true;
    if (c >= 'A' && c <= 'Z') has_upper = true;
  }
  if (has_lower && has_upper) return std::nullopt;
  const auto pos = bech.rfind('1');
  // The 7 is the separator plus six checksum characters: with the "1" at index 2 the string needs
  // at least 9 characters.
  if (pos == std::string_view::npos || pos < 1 || pos + 7 > bech.size()) return std::nullopt;
  if (!ignore_long_length && bech.size() > BECH32_MAX_LENGTH) return std::nullopt;

  std::string hrp;
  hrp.reserve(pos);
  // The checksum is defined over the lower-case form, so an all upper-case string has to be
  // lowered before it is verified.
  for (char c : bech.substr(0, pos)) hrp.push_back(ascii_lower(c));

  std::vector<std::uint8_t> data;
  data.reserve(bech.size() - pos - 1);
  for (char c : bech.substr(pos + 1)) {
    // The index stays inside the 128 entries because the first loop refused characters above 126.
    const std::int8_t v = kInverse[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    data.push_back(static_cast<std::uint8_t>(v));
  }
  const auto encoding = bech32_verify_checksum(hrp, data);
  if (!encoding) return std::nullopt;
  // Cannot go below zero: the position check left at least six values after the separator.
  data.resize(data.size() - 6);
  return DecodedBech32{*encoding, std::move(hrp), std::move(data)};
}

std::optional<Bytes> convertbits(std::span<const std::uint8_t> data, int frombits, int tobits, bool pad) {
  if (frombits < 1 || frombits > 8 || tobits < 1 || tobits > 8)
    throw ValueError("convertbits: group sizes must be 1..8 bits");
  std::uint32_t acc = 0;
  int bits = 0;
  Bytes ret;
  ret.reserve(data.size() * static_cast<std::size_t>(frombits) / static_cast<std::size_t>(tobits) + 1);
  const std::uint32_t maxv = (1u << tobits) - 1;
  // Fewer than tobits bits are pending when a value arrives, so frombits + tobits - 1 bits hold
  // all that is still needed, 12 for 5 to 8. The mask drops bits already emitted.
  const std::uint32_t max_acc = (1u << (frombits + tobits - 1)) - 1;
  for (auto value : data) {
    if ((static_cast<std::uint32_t>(value) >> frombits) != 0) return std::nullopt;
    acc = ((acc << frombits) | value) & max_acc;
    bits += frombits;
    while (bits >= tobits) {
      bits -= tobits;
      ret.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    // Byte 0xff from 8 to 5 bits: the loop emits 31 and leaves three one bits, which are shifted
    // up by 2 and emitted as 28.
    if (bits) ret.push_back(static_cast<std::uint8_t>((acc << (tobits - bits)) & maxv));
  } else if (bits >= frombits || ((acc << (tobits - bits)) & maxv)) {
    return std::nullopt;
  }
  return ret;
}

std::pair<std::optional<int>, std::optional<Bytes>> decode(std::string_view hrp, std::string_view addr) {
  const std::pair<std::optional<int>, std::optional<Bytes>> none{std::nullopt, std::nullopt};
  auto dec = bech32_decode(addr);
  // The decoded part is lower case, so an hrp passed with upper-case letters matches nothing.
  if (!dec || dec->hrp != hrp) return none;
  if (dec->data.empty()) return none;
  // The first value is the witness version and not part of the program, so it stays out of the
  // regrouping.
  auto decoded = convertbits(std::span<const std::uint8_t>(dec->data).subspan(1), 5, 8, false);
  if (!decoded || decoded->size() < 2 || decoded->size() > 40) return none;
  const int witver = dec->data[0];
  if (witver > 16) return none;
  if (witver == 0 && decoded->size() != 20 && decoded->size() != 32) return none;
  // Version 0 uses bech32, versions 1..16 bech32m.
  const Encoding expected = witver == 0 ? Encoding::BECH32 : Encoding::BECH32M;
  if (dec->encoding != expected) return none;
  return {witver, std::move(*decoded)};
}

std::string encode(std::string_view hrp, int witver, std::span<const std::uint8_t> witprog) {
  if (witver < 0 || witver > 16) throw ValueError("cannot encode segwit address: witness version " + std::to_string(witver));
  const Encoding encoding = witver == 0 ? Encoding::BECH32 : Encoding::BECH32M;
  std::vector<std::uint8_t> data;
  // Rounds up to whole 5-bit groups: 20 bytes are 160 bits, hence 32 values plus one for the
  // version.
  data.reserve(1 + (witprog.size() * 8 + 4) / 5);
  data.push_back(static_cast<std::uint8_t>(witver));
  // A byte fits 8 bits and padding is on, so convertbits has no reason to return "no value" and
  // conv can be dereferenced.
  const auto conv = convertbits(witprog, 8, 5, true);
  data.insert(data.end(), conv->begin(), conv->end());
  std::string ret = bech32_encode(encoding, hrp, data);
  // Decoding the result applies the rules not checked above, such as program size, total length
  // and a lower-case hrp, without stating them twice.
  if (!decode(hrp, ret).second)
    throw ValueError("cannot encode segwit address: witness version " + std::to_string(witver) + " with a program of " +
                     std::to_string(witprog.size()) + " bytes");
  return ret;
}

}  // namespace vantorel::segwit_addr
