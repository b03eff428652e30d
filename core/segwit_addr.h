// Bech32 and bech32m (BIP173, BIP350) and segwit addresses on top of them.
//
// Witness version 0 addresses use bech32 (checksum constant 1); versions 1
// to 16 use bech32m (constant 0x2bc830a3).  A v0 address with the bech32m
// checksum, or a v1+ address with the bech32 one, is invalid.
//
// Nothing here throws on bad input: decoders answer "no value".  Only
// encode() throws, when asked to encode something that is no valid address
// (a programming error).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::segwit_addr {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
inline constexpr std::uint32_t BECH32_CONST = 1;
inline constexpr std::uint32_t BECH32M_CONST = 0x2bc830a3;
// Longest string accepted unless the limit is lifted.
inline constexpr std::size_t BECH32_MAX_LENGTH = 90;

enum class Encoding { BECH32 = 1, BECH32M = 2 };

// A checksum-valid bech32/bech32m string: its kind, the lower-case
// human-readable part and the 5-bit data values without the checksum.
struct DecodedBech32 {
  Encoding encoding;
  std::string hrp;
  std::vector<std::uint8_t> data;
};

// The BCH checksum state over 5-bit values.
std::uint32_t bech32_polymod(std::span<const std::uint8_t> values);
// High bits of each character, a zero, then the low bits.
std::vector<std::uint8_t> bech32_hrp_expand(std::string_view hrp);
// Which checksum the values carry, if any.
std::optional<Encoding> bech32_verify_checksum(std::string_view hrp, std::span<const std::uint8_t> data);
// The six checksum values for hrp and data.
std::vector<std::uint8_t> bech32_create_checksum(Encoding encoding, std::string_view hrp,
                                                 std::span<const std::uint8_t> data);

// hrp, "1", then data and checksum in the character set; always lower case.
// Every data value must be below 32 (ValueError otherwise).
std::string bech32_encode(Encoding encoding, std::string_view hrp, std::span<const std::uint8_t> data);

// Validates a bech32 or bech32m string: one case only, the last "1"
// separates a non-empty part of printable ASCII (33..126) from at least six
// data characters, at most 90 characters in all unless
// `ignore_long_length` (Lightning invoices) lifts that limit.
std::optional<DecodedBech32> bech32_decode(std::string_view bech, bool ignore_long_length = false);

// Regroups bit groups of `frombits` into groups of `tobits` (both 1..8).
// With `pad`, an incomplete last group is padded with zero bits; without
// it, leftover bits must be fewer than `frombits` and all zero.  No value
// for an input value that does not fit `frombits` or bad padding.
std::optional<Bytes> convertbits(std::span<const std::uint8_t> data, int frombits, int tobits, bool pad = true);

// A segwit address of the given human-readable part: (witness version,
// witness program), or (no value, no value) for anything invalid, including
// another human-readable part, a program outside 2..40 bytes, a version
// above 16, a v0 program that is neither 20 nor 32 bytes, and a checksum of
// the wrong kind for the version.
std::pair<std::optional<int>, std::optional<Bytes>> decode(std::string_view hrp, std::string_view addr);

// The address of a witness version (0..16) and program; bech32 for v0,
// bech32m above.  ValueError when the result would not decode again.
std::string encode(std::string_view hrp, int witver, std::span<const std::uint8_t> witprog);

}  // namespace vantorel::segwit_addr
