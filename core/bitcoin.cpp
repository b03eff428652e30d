/*
 * Converts between the forms Bitcoin data takes: numbers and pushes into script bytes, scripts and
 * hashes into addresses and back, private keys into checksummed text and back, and signed messages
 * into a yes or no. The work is done on byte vectors; the hex variants decode on entry, call the
 * byte version and encode the result. Addresses and keys both pass through the Base58Check pair,
 * which sits on one base conversion shared by bases 58 and 43. Nothing here holds mutable state:
 * the lookup tables are built at compile time, and a null network pointer means whatever net()
 * returns at the time of the call. Malformed input is mostly reported by exceptions, which the
 * yes/no address checks turn into false.
 */
#include "core/bitcoin.h"

#include <algorithm>
#include <cstring>

#include "core/crypto.h"
#include "core/ecc.h"
#include "core/fee_policy.h"
#include "core/literal.h"
#include "core/logging.h"
#include "core/segwit_addr.h"
#include "core/util.h"

namespace vantorel {

namespace {

// Resolves the optional network argument of the public functions. Functions that make several
// network-dependent steps call this once and pass the resolved reference on, so that all steps use
// the same network.
const AbstractNet& pick_net(const AbstractNet* n) { return n ? *n : net(); }

// The span does not own the bytes. Passing a temporary is fine inside one call expression, because
// the temporary lives until that full expression ends, but the span must not be stored beyond it.
ByteSpan as_span(const Bytes& b) { return ByteSpan(b.data(), b.size()); }

// ---------------------------------------------------------------------------
// Opcode names

constexpr std::array<std::string_view, 256> make_opcode_names() {
  // Bytes without a name keep an empty view: 0x01 to 0x4b, which are direct pushes, and 0xba to
  // 0xfe. opcode_name relies on this to report them as unnamed.
  std::array<std::string_view, 256> n{};
  n[0x00] = "OP_0";
  n[0x4c] = "OP_PUSHDATA1";
  n[0x4d] = "OP_PUSHDATA2";
  n[0x4e] = "OP_PUSHDATA4";
  n[0x4f] = "OP_1NEGATE";
  n[0x50] = "OP_RESERVED";
  constexpr std::string_view small[16] = {"OP_1",  "OP_2",  "OP_3",  "OP_4",  "OP_5",  "OP_6",
                                          "OP_7",  "OP_8",  "OP_9",  "OP_10", "OP_11", "OP_12",
                                          "OP_13", "OP_14", "OP_15", "OP_16"};
  for (int i = 0; i < 16; ++i) n[static_cast<std::size_t>(0x51 + i)] = small[i];
  constexpr std::string_view rest[] = {
      "OP_NOP",          "OP_VER",          "OP_IF",          "OP_NOTIF",
      "OP_VERIF",        "OP_VERNOTIF",     "OP_ELSE",        "OP_ENDIF",
      "OP_VERIFY",       "OP_RETURN",       "OP_TOALTSTACK",  "OP_FROMALTSTACK",
      "OP_2DROP",        "OP_2DUP",         "OP_3DUP",        "OP_2OVER",
      "OP_2ROT",         "OP_2SWAP",        "OP_IFDUP",       "OP_DEPTH",
      "OP_DROP",         "OP_DUP",          "OP_NIP",         "OP_OVER",
      "OP_PICK",         "OP_ROLL",         "OP_ROT",         "OP_SWAP",
      "OP_TUCK",         "OP_CAT",          "OP_SUBSTR",      "OP_LEFT",
      "OP_RIGHT",        "OP_SIZE",         "OP_INVERT",      "OP_AND",
      "OP_OR",           "OP_XOR",          "OP_EQUAL",       "OP_EQUALVERIFY",
      "OP_RESERVED1",    "OP_RESERVED2",    "OP_1ADD",        "OP_1SUB",
      "OP_2MUL",         "OP_2DIV",         "OP_NEGATE",      "OP_ABS",
      "OP_NOT",          "OP_0NOTEQUAL",    "OP_ADD",         "OP_SUB",
      "OP_MUL",          "OP_DIV",          "OP_MOD",         "OP_LSHIFT",
      "OP_RSHIFT",       "OP_BOOLAND",      "OP_BOOLOR",      "OP_NUMEQUAL",
      "OP_NUMEQUALVERIFY", "OP_NUMNOTEQUAL", "OP_LESSTHAN",   "OP_GREATERTHAN",
      "OP_LESSTHANOREQUAL", "OP_GREATERTHANOREQUAL", "OP_MIN", "OP_MAX",
      "OP_WITHIN",       "OP_RIPEMD160",    "OP_SHA1",        "OP_SHA256",
      "OP_HASH160",      "OP_HASH256",      "OP_CODESEPARATOR", "OP_CHECKSIG",
      "OP_CHECKSIGVERIFY", "OP_CHECKMULTISIG", "OP_CHECKMULTISIGVERIFY", "OP_NOP1",
      "OP_CHECKLOCKTIMEVERIFY", "OP_CHECKSEQUENCEVERIFY", "OP_NOP4", "OP_NOP5",
      "OP_NOP6",         "OP_NOP7",         "OP_NOP8",        "OP_NOP9",
      "OP_NOP10",
  };
  // The list above is positional and must stay free of gaps: its 89 names take the bytes 0x61 to
  // 0xb9 in order, directly after OP_16 at 0x60. Inserting or dropping one name shifts every later
  // one.
  std::size_t code = 0x61;
  for (auto name : rest) n[code++] = name;
  n[0xff] = "OP_INVALIDOPCODE";
  return n;
}
constexpr std::array<std::string_view, 256> kOpcodeNames = make_opcode_names();
// These checks stop the build if the positional list gets out of step, by pinning its last entry,
// one in the middle and the first empty slot after it.
static_assert(kOpcodeNames[0xb9] == "OP_NOP10");
static_assert(kOpcodeNames[0xac] == "OP_CHECKSIG");
static_assert(kOpcodeNames[0xba].empty());

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex_byte(std::string& out, std::uint8_t b) {
  out.push_back(kHexDigits[b >> 4]);
  out.push_back(kHexDigits[b & 0xf]);
}

// ---------------------------------------------------------------------------
// Base58 / base43 in 32-bit limbs.  Five digits of either base fit one limb
// (58^5 = 656356768, 43^5 = 147008443), so both directions work on groups of
// five digits at a time.

struct BaseAlphabet {
  int base;
  std::string_view chars;
  // Digit value for each possible byte, or -1 for a byte outside the alphabet. Lookups must cast
  // char to unsigned char first, since a negative char would index out of bounds.
  std::array<std::int8_t, 256> inverse;
  std::uint32_t pow5;  // base^5
};

constexpr BaseAlphabet make_alphabet(int base, std::string_view chars) {
  BaseAlphabet a{base, chars, {}, 1};
  // Must run before the digits are filled in: value-initialised entries are 0, which is a valid
  // digit, so unlisted bytes would otherwise decode silently as zero.
  for (auto& v : a.inverse) v = -1;
  for (std::size_t i = 0; i < chars.size(); ++i) a.inverse[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 5; ++i) a.pow5 *= static_cast<std::uint32_t>(base);
  return a;
}

constexpr BaseAlphabet kBase58 = make_alphabet(58, BASE58_ALPHABET);
constexpr BaseAlphabet kBase43 = make_alphabet(43, BASE43_ALPHABET);

// The decoding side picks its alphabet at run time, while base_encode uses template arguments; a
// new base has to be added in both places.
const BaseAlphabet& alphabet_for(int base) {
  if (base == 58) return kBase58;
  if (base == 43) return kBase43;
  throw ValueError("not supported base: " + std::to_string(base));
}

// Converts by repeated long division: each pass divides the whole big-endian number by base^5 and
// the remainder yields five digits, lowest first. Leading zero bytes do not affect the value, so
// they are counted separately and written as one zero digit each. Base and its fifth power are
// template arguments, so the divisors are compile-time constants.
template <int Base, std::uint32_t Pow5>
std::string encode_digits(ByteSpan v, std::string_view chars) {
  std::size_t zeros = 0;
  while (zeros < v.size() && v[zeros] == 0) ++zeros;
  const ByteSpan rest = v.subspan(zeros);

  // Big-endian limbs; the first takes the odd bytes.
  std::vector<std::uint32_t> limbs;
  limbs.reserve(rest.size() / 4 + 1);
  // Putting the odd bytes in the first limb leaves all later limbs full, so they line up as base
  // 2^32 digits. With 5 bytes the first limb takes 1 byte and the second takes 4.
  const std::size_t first = rest.size() % 4 == 0 ? 4 : rest.size() % 4;
  for (std::size_t i = 0; i < rest.size();) {
    const std::size_t take = i == 0 ? std::min(first, rest.size()) : 4;
    std::uint32_t limb = 0;
    for (std::size_t k = 0; k < take; ++k) limb = (limb << 8) | rest[i + k];
    limbs.push_back(limb);
    i += take;
  }

  // Digits least significant first, five per division.
  std::string digits;
  // Only a capacity hint: base 58 needs about 1.37 digits per byte and base 43 about 1.47, and the
  // string grows when the estimate is short. The extra 6 leaves room for the zero padding of the
  // last group.
  digits.reserve(rest.size() * 138 / 100 + 6);
  std::size_t start = 0;  // first non-zero limb
  while (start < limbs.size() && limbs[start] == 0) ++start;
  while (start < limbs.size()) {
    std::uint64_t rem = 0;
    for (std::size_t k = start; k < limbs.size(); ++k) {
      // The remainder is below Pow5, which is below 2^32, so the shifted value fits in 64 bits and
      // the quotient fits back into one 32-bit limb.
      const std::uint64_t cur = (rem << 32) | limbs[k];
      limbs[k] = static_cast<std::uint32_t>(cur / Pow5);
      rem = cur % Pow5;
    }
    auto r = static_cast<std::uint32_t>(rem);
    // Each group writes exactly five digits, zeros included, because inner zeros hold a place.
    // Only the topmost group can carry surplus zeros, and they are trimmed after the loop. For the
    // bytes 00 3a the limb is 58, giving digits 0,1,0,0,0; trimming leaves 0,1, reversal gives
    // 1,0, and one zero digit goes in front for the 00 byte.
    for (int k = 0; k < 5; ++k) {
      digits.push_back(chars[r % Base]);
      r /= Base;
    }
    while (start < limbs.size() && limbs[start] == 0) ++start;
  }
  while (!digits.empty() && digits.back() == chars[0]) digits.pop_back();

  std::string out(zeros, chars[0]);
  out.append(digits.rbegin(), digits.rend());
  return out;
}

// Called once decode_digits has met a bad character. It rescans the whole text from the end, so
// the reported character can differ from the one that stopped the decoding.
[[noreturn]] void throw_forbidden(std::string_view v, const BaseAlphabet& a) {
  // The last forbidden character is the one reported.
  for (std::size_t i = v.size(); i-- > 0;) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (a.inverse[c] < 0)
      throw BaseDecodeError("Forbidden character " + std::to_string(c) + " for base " + std::to_string(a.base));
  }
  // Fallback for text in which the scan finds nothing forbidden; it also guarantees that this
  // noreturn function never returns.
  throw BaseDecodeError("Forbidden character for base " + std::to_string(a.base));
}

// Builds the number by multiplying what has been read so far by a power of the base and adding the
// next group of up to five digits. Empty text gives an empty result, and text made only of zero
// digits gives that many zero bytes.
Bytes decode_digits(std::string_view v, const BaseAlphabet& a) {
  std::size_t zeros = 0;
  while (zeros < v.size() && v[zeros] == a.chars[0]) ++zeros;

  // Limbs least significant first.
  std::vector<std::uint32_t> limbs;
  // A digit of either base carries less than 6 bits, so this is an upper bound on the limbs and
  // the vector does not reallocate while it grows.
  limbs.reserve((v.size() - zeros) * 6 / 32 + 1);
  std::size_t i = zeros;
  while (i < v.size()) {
    // The last group may be shorter, so the multiplier is built along with it instead of using
    // pow5. Seven base 58 digits are read as 5 and 2, and the second step multiplies by 58^2 =
    // 3364.
    const std::size_t take = std::min<std::size_t>(5, v.size() - i);
    std::uint32_t chunk = 0, mult = 1;
    for (std::size_t k = 0; k < take; ++k) {
      const std::int8_t d = a.inverse[static_cast<unsigned char>(v[i + k])];
      if (d < 0) throw_forbidden(v, a);
      chunk = chunk * static_cast<std::uint32_t>(a.base) + static_cast<std::uint32_t>(d);
      mult *= static_cast<std::uint32_t>(a.base);
    }
    std::uint64_t carry = chunk;
    for (auto& limb : limbs) {
      // Cannot overflow: both factors and the carry are below 2^32, and (2^32-1)^2 + (2^32-1) is
      // still below 2^64. The low half stays in this limb and the high half moves to the next.
      const std::uint64_t cur = static_cast<std::uint64_t>(limb) * mult + carry;
      limb = static_cast<std::uint32_t>(cur);
      carry = cur >> 32;
    }
    if (carry) limbs.push_back(static_cast<std::uint32_t>(carry));
    i += take;
  }

  // Restores the leading zero bytes that encode_digits wrote as zero digits, so encoding and
  // decoding round-trip even for data that starts with zeros.
  Bytes out(zeros, 0);
  out.reserve(zeros + limbs.size() * 4);
  // Skips the unused high bytes of the top limb only. Once a non-zero byte has been written, later
  // zero bytes are part of the value and must be kept.
  bool leading = true;
  for (std::size_t li = limbs.size(); li-- > 0;) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto b = static_cast<std::uint8_t>(limbs[li] >> shift);
      if (leading && b == 0) continue;
      leading = false;
      out.push_back(b);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Output-script walking (only what the address templates need).

struct ScriptElement {
  // One opcode with the data it pushes, if it pushes any. The data is kept as a position and
  // length, so it is meaningful only together with the script it was read from; for opcodes that
  // push nothing the length is 0.
  std::uint8_t opcode;
  std::size_t data_pos;  // into the script
  std::size_t data_len;
};

// False for a push whose length or data runs past the end.  Stops early
// (returns false) once more than `max_elements` elements were seen.
bool walk_script(ByteSpan script, std::vector<ScriptElement>& out, std::size_t max_elements) {
  // Clears what an earlier call left behind. On failure the elements read so far remain in the
  // vector, so callers must check the result before using it.
  out.clear();
  std::size_t i = 0;
  while (i < script.size()) {
    // Tested before the next opcode is read, so a script with exactly max_elements elements still
    // succeeds and only one more makes it fail.
    if (out.size() >= max_elements) return false;
    const std::uint8_t op = script[i++];
    std::size_t len = 0;
    if (op <= opcode_byte(opcodes::OP_PUSHDATA4)) {
      if (op < opcode_byte(opcodes::OP_PUSHDATA1)) {
        // For these opcodes the byte itself is the length: 0x14 pushes 20 bytes, and OP_0 pushes
        // none.
        len = op;
      } else {
        const std::size_t width = op == opcode_byte(opcodes::OP_PUSHDATA1) ? 1 : op == opcode_byte(opcodes::OP_PUSHDATA2) ? 2 : 4;
        // Compares with the bytes that remain instead of adding to i. Since i never exceeds the
        // script size the subtraction cannot wrap, whereas i plus a huge declared length could.
        if (script.size() - i < width) return false;
        // The length is little-endian: 4d 2c 01 gives 0x2c | 0x01 << 8 = 300 bytes of data.
        for (std::size_t k = 0; k < width; ++k) len |= static_cast<std::size_t>(script[i + k]) << (8 * k);
        i += width;
      }
      if (script.size() - i < len) return false;
    }
    out.push_back({op, i, len});
    i += len;
  }
  return true;
}

// A neutered form of a key for messages: first 3 and last 2 characters.
std::string neuter_key(std::string_view key) {
  // Byte offsets at which the characters start, so that the cuts below never split a multi-byte
  // UTF-8 character.
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < key.size()) {
    starts.push_back(pos);
    // A byte that does not decode counts as a character of its own, which also keeps the loop
    // moving on malformed text.
    if (!utf8_decode(key, pos)) ++pos;
  }
  const std::size_t n = starts.size();
  auto char_at = [&](std::size_t idx) {
    const std::size_t b = starts[idx];
    const std::size_t e = idx + 1 < n ? starts[idx + 1] : key.size();
    return key.substr(b, e - b);
  };
  std::string out;
  for (std::size_t k = 0; k < std::min<std::size_t>(3, n); ++k) out.append(char_at(k));
  out += "..";
  // With fewer than two characters n - 2 would wrap around, so the tail then starts at 0.
  for (std::size_t k = n >= 2 ? n - 2 : 0; k < n; ++k) out.append(char_at(k));
  return out;
}

// Text for a rejected item in an error message. Strings are shown as literals and opcodes by name;
// numbers and byte vectors get a generic word, as the script and witness builders accept those and
// do not reject them.
std::string item_literal(const ScriptItem& item) {
  if (const auto* s = std::get_if<std::string>(&item)) return to_literal_string(*s);
  if (const auto* op = std::get_if<opcodes>(&item)) {
    auto name = opcode_name(opcode_byte(*op));
    return std::string(name ? *name : "opcode");
  }
  return "item";
}

}  // namespace

// ---------------------------------------------------------------------------
// Opcodes

std::string opcode_hex(opcodes op) {
  std::string out;
  append_hex_byte(out, opcode_byte(op));
  return out;
}

std::optional<std::string_view> opcode_name(std::uint8_t op) {
  // The table spans all 256 byte values, so the index needs no check, and the returned view points
  // at static text that stays valid. A direct push such as 0x14 has no name and yields nullopt.
  const auto name = kOpcodeNames[op];
  if (name.empty()) return std::nullopt;
  return name;
}

opcodes opcode_for_small_int(int n) {
  if (n == 0) return opcodes::OP_0;
  // OP_1 to OP_16 are consecutive bytes from 0x51, so 16 maps to 0x51 + 16 - 1 = 0x60. OP_0 lies
  // apart at 0x00 and needs its own case above.
  if (n >= 1 && n <= 16) return static_cast<opcodes>(opcode_byte(opcodes::OP_1) + n - 1);
  throw ValueError("no small-integer opcode for " + std::to_string(n));
}

// ---------------------------------------------------------------------------
// Hex and numbers

std::string rev_hex(std::string_view hex) {
  // Reverses whole bytes, not hex characters: 0a0b becomes 0b0a.
  Bytes b = bfh(hex);
  std::reverse(b.begin(), b.end());
  return bh2u(b);
}

std::string int_to_hex(const BigInt& i, int length) {
  if (length < 0) throw ValueError("negative length: " + std::to_string(length));
  // The accepted range joins the signed and unsigned ranges of the width: one byte takes -128 to
  // 255. With length 0 the range size is 1, so only zero passes and the result is empty.
  const BigInt range_size = BigInt(1) << (8 * length);
  if (i < -(range_size / 2) || i >= range_size)
    throw OverflowError("cannot convert int " + i.str() + " to hex (" + std::to_string(length) + " bytes)");
  // Two's complement for negative values: -1 in one byte becomes 256 - 1 = 255, or ff. The bytes
  // are then written lowest first, so 1000 in two bytes gives e803.
  BigInt v = i < 0 ? range_size + i : i;
  std::string out;
  out.reserve(static_cast<std::size_t>(length) * 2);
  for (int k = 0; k < length; ++k) {
    append_hex_byte(out, static_cast<std::uint8_t>(static_cast<unsigned>(v & 0xff)));
    v >>= 8;
  }
  return out;
}

// Script numbers are little-endian magnitudes with the sign in the top bit of the last byte. The
// form has no padding, and zero is the empty vector; returning early for it also matters because
// back() below needs at least one byte.
Bytes script_num_to_bytes(const BigInt& i) {
  Bytes result;
  if (i == 0) return result;
  const bool neg = i < 0;
  BigInt absvalue = neg ? BigInt(-i) : i;
  while (absvalue > 0) {
    result.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(absvalue & 0xff)));
    absvalue >>= 8;
  }
  // If the magnitude already uses the top bit, an extra byte is needed to hold the sign: 128
  // becomes 80 00 and -128 becomes 80 80. Otherwise a negative sign fits into the last byte, so -1
  // becomes 81.
  if (result.back() & 0x80) {
    result.push_back(neg ? 0x80 : 0x00);
  } else if (neg) {
    result.back() |= 0x80;
  }
  return result;
}

std::string script_num_to_hex(const BigInt& i) { return bh2u(script_num_to_bytes(i)); }

void append_var_int(Bytes& out, std::uint64_t i) {
  auto put = [&](std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  // Bitcoin's variable-length integer: values below 0xfd are their own byte, larger ones get a
  // marker followed by 2, 4 or 8 little-endian bytes. 252 is fc, 253 is fd fd 00, and 65536 is fe
  // 00 00 01 00.
  if (i < 0xfd) {
    out.push_back(static_cast<std::uint8_t>(i));
  } else if (i <= 0xffff) {
    out.push_back(0xfd);
    put(i, 2);
  } else if (i <= 0xffffffffULL) {
    out.push_back(0xfe);
    put(i, 4);
  } else {
    out.push_back(0xff);
    put(i, 8);
  }
}

Bytes var_int_bytes(std::uint64_t i) {
  Bytes out;
  append_var_int(out, i);
  return out;
}

std::string var_int(std::uint64_t i) { return bh2u(var_int_bytes(i)); }

Bytes witness_push_bytes(ByteSpan item) {
  Bytes out;
  // 9 is the longest length prefix: one marker and eight bytes. Witness items use this prefix and
  // not a push opcode, so append_push must not be used for them.
  out.reserve(item.size() + 9);
  append_var_int(out, item.size());
  out.insert(out.end(), item.begin(), item.end());
  return out;
}

std::string witness_push(std::string_view item_hex) { return bh2u(witness_push_bytes(bfh(item_hex))); }

// Appends data using the shortest opcode that fits. Single bytes that have an opcode of their own
// become just that opcode, so the length of the output cannot be derived from the length of the
// data alone.
void append_push(Bytes& out, ByteSpan data) {
  const std::size_t n = data.size();
  // Empty data and a lone zero byte both become OP_0. This has to come before the small-number
  // case, where a zero would be computed as one below OP_1, which is OP_RESERVED.
  if (n == 0 || (n == 1 && data[0] == 0)) {
    out.push_back(opcode_byte(opcodes::OP_0));
    return;
  }
  if (n == 1 && data[0] <= 16) {
    out.push_back(static_cast<std::uint8_t>(opcode_byte(opcodes::OP_1) + data[0] - 1));
    return;
  }
  // 0x81 is how script_num_to_bytes writes -1, so that number also ends up as a single opcode.
  if (n == 1 && data[0] == 0x81) {
    out.push_back(opcode_byte(opcodes::OP_1NEGATE));
    return;
  }
  // Up to 75 bytes the length serves as the opcode. From 76 (0x4c) that byte would read as
  // OP_PUSHDATA1, so the length follows separately: 75 bytes start with 4b, 76 bytes with 4c 4c.
  if (n < opcode_byte(opcodes::OP_PUSHDATA1)) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xff) {
    out.push_back(opcode_byte(opcodes::OP_PUSHDATA1));
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(opcode_byte(opcodes::OP_PUSHDATA2));
    for (int k = 0; k < 2; ++k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
  } else {
    if (static_cast<std::uint64_t>(n) > 0xffffffffULL)
      throw OverflowError("cannot convert int " + std::to_string(n) + " to hex (4 bytes)");
    out.push_back(opcode_byte(opcodes::OP_PUSHDATA4));
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
  }
  out.insert(out.end(), data.begin(), data.end());
}

Bytes push_script_bytes(ByteSpan data) {
  Bytes out;
  // 5 covers the longest push header, OP_PUSHDATA4 with its four length bytes.
  out.reserve(data.size() + 5);
  append_push(out, data);
  return out;
}

std::string push_script(std::string_view data_hex) { return bh2u(push_script_bytes(bfh(data_hex))); }

// Combining the two encodings turns small numbers into single opcodes: 5 becomes 05 and then OP_5,
// and 0 becomes empty data and then OP_0. 1000 becomes the push 02 e8 03.
Bytes add_number_to_script(const BigInt& i) { return push_script_bytes(script_num_to_bytes(i)); }

// Opcodes are written as raw bytes and everything else becomes a minimal push. Strings must hold
// hex and are decoded first, so an opcode name given as text is rejected and a raw script in hex
// is pushed as data, not spliced in.
Bytes construct_script_bytes(const std::vector<ScriptItem>& items) {
  Bytes script;
  for (const auto& item : items) {
    if (const auto* op = std::get_if<opcodes>(&item)) {
      script.push_back(opcode_byte(*op));
    } else if (const auto* n = std::get_if<std::int64_t>(&item)) {
      append_push(script, script_num_to_bytes(BigInt(*n)));
    } else if (const auto* big = std::get_if<BigInt>(&item)) {
      append_push(script, script_num_to_bytes(*big));
    } else if (const auto* b = std::get_if<Bytes>(&item)) {
      append_push(script, *b);
    } else {
      const auto& text = std::get<std::string>(item);
      if (!is_hex_str(text)) throw ValueError("unexpected item for script: " + item_literal(item));
      append_push(script, bfh(text));
    }
  }
  return script;
}

std::string construct_script(const std::vector<ScriptItem>& items) { return bh2u(construct_script_bytes(items)); }

// A witness is a stack of plain data: the item count, then each item behind its length. Numbers
// therefore stay bytes and do not turn into opcodes; a single item 1 gives 01 01 01, that is
// count, length and value.
Bytes construct_witness_bytes(const std::vector<ScriptItem>& items) {
  Bytes witness;
  append_var_int(witness, items.size());
  for (const auto& item : items) {
    Bytes data;
    if (const auto* n = std::get_if<std::int64_t>(&item)) {
      data = script_num_to_bytes(BigInt(*n));
    } else if (const auto* big = std::get_if<BigInt>(&item)) {
      data = script_num_to_bytes(*big);
    } else if (const auto* b = std::get_if<Bytes>(&item)) {
      data = *b;
    } else if (const auto* text = std::get_if<std::string>(&item); text && is_hex_str(*text)) {
      data = bfh(*text);
    } else {
      // Reached by opcodes, which have no meaning as witness data, and by strings that are not
      // hex.
      throw ValueError("unexpected item for witness: " + item_literal(item));
    }
    append_var_int(witness, data.size());
    witness.insert(witness.end(), data.begin(), data.end());
  }
  return witness;
}

std::string construct_witness(const std::vector<ScriptItem>& items) { return bh2u(construct_witness_bytes(items)); }

// Gives the hash in reversed byte order, the order in which Bitcoin hashes are customarily shown;
// hash_decode reverses it again.
std::string hash_encode(ByteSpan hash) {
  Bytes b(hash.rbegin(), hash.rend());
  return bh2u(b);
}

Bytes hash_decode(std::string_view hex) {
  Bytes b = bfh(hex);
  std::reverse(b.begin(), b.end());
  return b;
}

// ---------------------------------------------------------------------------
// Relay fee and dust

std::int64_t relayfee(std::optional<std::int64_t> relay_fee) {
  // A missing rate starts from the default, and a given one is clamped to at least
  // FEERATE_DEFAULT_RELAY and at most FEERATE_MAX_RELAY. The lower bound is applied last.
  std::int64_t fee = relay_fee.value_or(FEERATE_DEFAULT_RELAY);
  fee = std::min(fee, FEERATE_MAX_RELAY);
  fee = std::max(fee, FEERATE_DEFAULT_RELAY);
  return fee;
}

std::int64_t dust_threshold(std::optional<std::int64_t> relay_fee) {
  const std::int64_t fee = relayfee(relay_fee);
  // Adding 999 before the integer division rounds up, so the threshold is never a fraction too
  // low: a product of 546001 gives 547, while 546000 gives 546.
  return (DUST_LIMIT_DEFAULT_SAT_LEGACY * fee + 999) / 1000;
}

// ---------------------------------------------------------------------------
// Script types and addresses

bool is_segwit_script_type(std::string_view txin_type) {
  // The nested p2sh forms count as segwit too. deserialize_privkey uses this to refuse
  // uncompressed keys for them.
  return txin_type == "p2wpkh" || txin_type == "p2wpkh-p2sh" || txin_type == "p2wsh" || txin_type == "p2wsh-p2sh";
}

std::string hash160_to_b58_address(ByteSpan h160, int addrtype) {
  // The type is stored in one byte, so this check keeps the cast below from wrapping, for example
  // 256 to 0, and producing an address of another type.
  if (addrtype < 0 || addrtype > 255) throw ValueError("address type out of range: " + std::to_string(addrtype));
  Bytes payload;
  payload.reserve(1 + h160.size());
  payload.push_back(static_cast<std::uint8_t>(addrtype));
  payload.insert(payload.end(), h160.begin(), h160.end());
  return EncodeBase58Check(payload);
}

std::pair<int, Bytes> b58_address_to_hash160(std::string_view addr) {
  const Bytes b = DecodeBase58Check(addr);
  // The checksum is already verified and removed here, leaving one type byte and a 20-byte hash.
  // Checksummed text of another length, such as a private key, is refused.
  if (b.size() != 21)
    throw BitcoinException("expected 21 payload bytes in base58 address. got: " + std::to_string(b.size()));
  return {b[0], Bytes(b.begin() + 1, b.end())};
}

std::string hash160_to_p2pkh(ByteSpan h160, const AbstractNet* net) {
  return hash160_to_b58_address(h160, pick_net(net).ADDRTYPE_P2PKH);
}

std::string hash160_to_p2sh(ByteSpan h160, const AbstractNet* net) {
  return hash160_to_b58_address(h160, pick_net(net).ADDRTYPE_P2SH);
}

std::string public_key_to_p2pkh(ByteSpan pubkey, const AbstractNet* net) { return hash160_to_p2pkh(hash_160(pubkey), net); }

std::string hash_to_segwit_addr(ByteSpan h, int witver, const AbstractNet* net) {
  return segwit_addr::encode(pick_net(net).SEGWIT_HRP, witver, h);
}

std::string public_key_to_p2wpkh(ByteSpan pubkey, const AbstractNet* net) {
  return hash_to_segwit_addr(hash_160(pubkey), 0, net);
}

std::string script_to_p2wsh(ByteSpan script, const AbstractNet* net) { return hash_to_segwit_addr(sha256(script), 0, net); }

std::string script_to_p2wsh(std::string_view script_hex, const AbstractNet* net) {
  return script_to_p2wsh(as_span(bfh(script_hex)), net);
}

std::string p2wpkh_nested_script(std::string_view pubkey_hex) {
  // Yields a version 0 witness program of 22 bytes: 00, the push length 14 and the 20-byte hash.
  // The hash goes in as bytes, so it gets a direct push.
  return construct_script({opcodes::OP_0, hash_160(bfh(pubkey_hex))});
}

std::string p2wsh_nested_script(std::string_view witness_script_hex) {
  return construct_script({opcodes::OP_0, sha256(bfh(witness_script_hex))});
}

// The nested type hashes twice: the key is hashed into a witness program, and that program is then
// treated as the redeem script and hashed for the p2sh address. Types that need a whole script end
// in NotImplementedError and belong to redeem_script_to_address.
std::string pubkey_to_address(std::string_view txin_type, std::string_view pubkey_hex, const AbstractNet* net) {
  if (txin_type == "p2pkh") return public_key_to_p2pkh(bfh(pubkey_hex), net);
  if (txin_type == "p2wpkh") return public_key_to_p2wpkh(bfh(pubkey_hex), net);
  if (txin_type == "p2wpkh-p2sh") {
    const Bytes redeem = bfh(p2wpkh_nested_script(pubkey_hex));
    return hash160_to_p2sh(hash_160(redeem), net);
  }
  throw NotImplementedError(std::string(txin_type));
}

std::string redeem_script_to_address(std::string_view txin_type, std::string_view script_hex, const AbstractNet* net) {
  if (txin_type == "p2sh") return hash160_to_p2sh(hash_160(bfh(script_hex)), net);
  if (txin_type == "p2wsh") return script_to_p2wsh(script_hex, net);
  if (txin_type == "p2wsh-p2sh") {
    const Bytes redeem = bfh(p2wsh_nested_script(script_hex));
    return hash160_to_p2sh(hash_160(redeem), net);
  }
  throw NotImplementedError(std::string(txin_type));
}

Bytes address_to_script_bytes(std::string_view addr, const AbstractNet* net) {
  const AbstractNet& n = pick_net(net);
  // Rejecting bad input first means that, when no witness program is found below, the address must
  // be base58 with one of this network's two types. The closing throw is therefore only a
  // fallback.
  if (!is_address(addr, &n)) throw BitcoinException("invalid bitcoin address: " + std::string(addr));
  auto [witver, witprog] = segwit_addr::decode(n.SEGWIT_HRP, addr);
  if (witprog) {
    if (*witver < 0 || *witver > 16) throw BitcoinException("impossible witness version: " + std::to_string(*witver));
    Bytes script;
    script.reserve(2 + witprog->size());
    // The version becomes an opcode and not a number byte: version 0 with 20 bytes starts 00 14,
    // and version 1 with 32 bytes starts 51 20.
    script.push_back(opcode_byte(opcode_for_small_int(*witver)));
    append_push(script, *witprog);
    return script;
  }
  auto [addrtype, h160] = b58_address_to_hash160(addr);
  if (addrtype == n.ADDRTYPE_P2PKH) {
    // Gives the 25 bytes 76 a9 14, hash, 88 ac. get_address_from_output_script matches this same
    // pattern, so the two must change together.
    return construct_script_bytes(
        {opcodes::OP_DUP, opcodes::OP_HASH160, std::move(h160), opcodes::OP_EQUALVERIFY, opcodes::OP_CHECKSIG});
  }
  if (addrtype == n.ADDRTYPE_P2SH) return construct_script_bytes({opcodes::OP_HASH160, std::move(h160), opcodes::OP_EQUAL});
  throw BitcoinException("unknown address type: " + std::to_string(addrtype));
}

std::string address_to_script(std::string_view addr, const AbstractNet* net) {
  return bh2u(address_to_script_bytes(addr, net));
}

std::optional<std::string> get_address_from_output_script(ByteSpan script, const AbstractNet* net) {
  // Every template has at most five elements.
  std::vector<ScriptElement> ops;
  if (!walk_script(script, ops, 5)) return std::nullopt;
  // The views point into the caller's script; nothing is copied before the address is encoded.
  auto data = [&](const ScriptElement& e) { return script.subspan(e.data_pos, e.data_len); };
  const AbstractNet& n = pick_net(net);
  // Comparing the push opcode with 20 demands a direct push of 20 bytes. The same hash pushed
  // through OP_PUSHDATA1 has opcode 0x4c and is not recognised as this template.
  if (ops.size() == 5 && ops[0].opcode == opcode_byte(opcodes::OP_DUP) &&
      ops[1].opcode == opcode_byte(opcodes::OP_HASH160) && ops[2].opcode == 20 &&
      ops[3].opcode == opcode_byte(opcodes::OP_EQUALVERIFY) && ops[4].opcode == opcode_byte(opcodes::OP_CHECKSIG)) {
    return hash160_to_p2pkh(data(ops[2]), &n);
  }
  if (ops.size() == 3 && ops[0].opcode == opcode_byte(opcodes::OP_HASH160) && ops[1].opcode == 20 &&
      ops[2].opcode == opcode_byte(opcodes::OP_EQUAL)) {
    return hash160_to_p2sh(data(ops[1]), &n);
  }
  if (ops.size() == 2) {
    // Version 0 programs must be 20 or 32 bytes long, while versions 1 to 16 may have 2 to 40. For
    // a script starting 51 20 the version is 0x51 - 0x51 + 1 = 1. As above, only direct pushes
    // match.
    const std::uint8_t v = ops[0].opcode, push = ops[1].opcode;
    if (v == opcode_byte(opcodes::OP_0) && (push == 20 || push == 32)) return hash_to_segwit_addr(data(ops[1]), 0, &n);
    if (v >= opcode_byte(opcodes::OP_1) && v <= opcode_byte(opcodes::OP_16) && push >= 2 && push <= 40)
      return hash_to_segwit_addr(data(ops[1]), v - opcode_byte(opcodes::OP_1) + 1, &n);
  }
  return std::nullopt;
}

std::optional<std::string> script_to_address(std::string_view script_hex, const AbstractNet* net) {
  Bytes script;
  // Text that is not hex is answered like a script without an address, so callers need to handle
  // only nullopt for both.
  try {
    script = bfh(script_hex);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  return get_address_from_output_script(script, net);
}

std::pair<OnchainOutputType, Bytes> address_to_hash(std::string_view addr, const AbstractNet* net) {
  const AbstractNet& n = pick_net(net);
  if (!is_address(addr, &n)) throw BitcoinException("invalid bitcoin address: " + std::string(addr));
  auto [witver, witprog] = segwit_addr::decode(n.SEGWIT_HRP, addr);
  if (witprog) {
    if (*witver < 0 || *witver > 16) throw BitcoinException("impossible witness version: " + std::to_string(*witver));
    // Narrower than address_to_script_bytes: a valid address of a later witness version has a
    // script but no output type here, so it throws. For version 0 the program length alone tells a
    // key hash (20) from a script hash (32).
    if (*witver != 0) throw BitcoinException("not implemented handling for witver=" + std::to_string(*witver));
    if (witprog->size() == 20) return {OnchainOutputType::WITVER0_P2WPKH, std::move(*witprog)};
    if (witprog->size() == 32) return {OnchainOutputType::WITVER0_P2WSH, std::move(*witprog)};
    throw BitcoinException("unexpected length for segwit witver=0 witprog: len=" + std::to_string(witprog->size()));
  }
  auto [addrtype, h160] = b58_address_to_hash160(addr);
  if (addrtype == n.ADDRTYPE_P2PKH) return {OnchainOutputType::P2PKH, std::move(h160)};
  if (addrtype == n.ADDRTYPE_P2SH) return {OnchainOutputType::P2SH, std::move(h160)};
  throw BitcoinException("unknown address type: " + std::to_string(addrtype));
}

std::string script_to_scripthash(ByteSpan script) {
  const Bytes h = sha256(script);
  // The sha256 is shown in reversed byte order, so it must not be compared with the plain hex of
  // the digest.
  return hash_encode(h);
}

std::string script_to_scripthash(std::string_view script_hex) { return script_to_scripthash(as_span(bfh(script_hex))); }

std::string address_to_scripthash(std::string_view addr, const AbstractNet* net) {
  return script_to_scripthash(as_span(address_to_script_bytes(addr, net)));
}

std::string public_key_to_p2pk_script(std::string_view pubkey_hex) {
  // The key is passed as a string so that the script builder checks that it is hex. A 33-byte key
  // gives 21, the key, then ac.
  return construct_script({std::string(pubkey_hex), opcodes::OP_CHECKSIG});
}

std::string pubkeyhash_to_p2pkh_script(std::string_view pubkey_hash160_hex) {
  return construct_script({opcodes::OP_DUP, opcodes::OP_HASH160, std::string(pubkey_hash160_hex),
                           opcodes::OP_EQUALVERIFY, opcodes::OP_CHECKSIG});
}

bool is_segwit_address(std::string_view addr, const AbstractNet* net) {
  // A decoder may report failure by an empty result or by throwing; both count as not being a
  // segwit address of this network.
  try {
    return segwit_addr::decode(pick_net(net).SEGWIT_HRP, addr).second.has_value();
  } catch (const std::exception&) {
    return false;
  }
}

bool is_b58_address(std::string_view addr, const AbstractNet* net) {
  try {
    const AbstractNet& n = pick_net(net);
    const auto [addrtype, h] = b58_address_to_hash160(addr);
    // A correct checksum is not enough: the type byte must also be one of the chosen network's
    // two, so addresses with other type bytes are refused.
    return addrtype == n.ADDRTYPE_P2PKH || addrtype == n.ADDRTYPE_P2SH;
  } catch (const std::exception&) {
    return false;
  }
}

bool is_address(std::string_view addr, const AbstractNet* net) {
  return is_segwit_address(addr, net) || is_b58_address(addr, net);
}

// ---------------------------------------------------------------------------
// Base58 and base43

std::string base_encode(ByteSpan v, int base) {
  // The template needs its base and power as constants, so each supported base has its own call.
  if (base == 58) return encode_digits<58, kBase58.pow5>(v, kBase58.chars);
  if (base == 43) return encode_digits<43, kBase43.pow5>(v, kBase43.chars);
  throw ValueError("not supported base: " + std::to_string(base));
}

Bytes base_decode(std::string_view v, int base) { return decode_digits(v, alphabet_for(base)); }

std::optional<Bytes> base_decode(std::string_view v, int base, std::size_t length) {
  // Only a wrong length gives nullopt; forbidden characters still throw. Leading zero digits count
  // towards the length, since each one decodes to a byte.
  Bytes out = base_decode(v, base);
  if (out.size() != length) return std::nullopt;
  return out;
}

std::string EncodeBase58Check(ByteSpan payload) {
  const Bytes checksum = sha256d(payload);
  Bytes v;
  v.reserve(payload.size() + 4);
  v.insert(v.end(), payload.begin(), payload.end());
  // The checksum is the first four bytes of the double sha256 over the payload, type byte
  // included.
  v.insert(v.end(), checksum.begin(), checksum.begin() + 4);
  return base_encode(v, 58);
}

Bytes DecodeBase58Check(std::string_view text) {
  Bytes v = base_decode(text, 58);
  // Fewer than four bytes leave an empty payload and a short checksum. The comparison below also
  // compares lengths, so such input fails as InvalidChecksum and not by reading out of bounds.
  const std::size_t split = v.size() >= 4 ? v.size() - 4 : 0;
  const ByteSpan payload(v.data(), split);
  const ByteSpan found(v.data() + split, v.size() - split);
  const Bytes calculated_full = sha256d(payload);
  const ByteSpan calculated(calculated_full.data(), 4);
  if (!std::equal(calculated.begin(), calculated.end(), found.begin(), found.end()))
    throw InvalidChecksum("calculated " + bh2u(calculated) + ", found " + bh2u(found));
  v.resize(split);
  return v;
}

// ---------------------------------------------------------------------------
// Private keys

std::optional<int> wif_script_type_number(std::string_view txin_type) {
  for (const auto& [name, number] : WIF_SCRIPT_TYPES)
    if (name == txin_type) return number;
  return std::nullopt;
}

std::optional<std::string> wif_script_type_from_number(int number) {
  for (const auto& [name, n] : WIF_SCRIPT_TYPES)
    if (n == number) return std::string(name);
  return std::nullopt;
}

std::string serialize_privkey(ByteSpan secret, bool compressed, std::string_view txin_type, bool internal_use,
                              const AbstractNet* net) {
  const AbstractNet& n = pick_net(net);
  const auto type_number = wif_script_type_number(txin_type);
  if (!type_number) throw BitcoinException("unknown script type: " + std::string(txin_type));
  const Bytes normalized = ECPrivkey::normalize_secret_bytes(secret);
  const int p2pkh_number = *wif_script_type_number("p2pkh");
  // Two text forms exist. For internal use the script type is added into the prefix byte and no
  // text precedes it; otherwise the byte is always that of p2pkh and the type stands before a
  // colon. deserialize_privkey tells them apart by the colon, so both functions must keep to the
  // same rule.
  const int prefix = ((internal_use ? *type_number : p2pkh_number) + n.WIF_PREFIX) & 255;
  Bytes vch;
  vch.reserve(34);
  vch.push_back(static_cast<std::uint8_t>(prefix));
  vch.insert(vch.end(), normalized.begin(), normalized.end());
  // This flag byte is the only record that the public key is to be compressed. Without it the
  // payload has 33 bytes and is read back as uncompressed, which leads to a different address.
  if (compressed) vch.push_back(0x01);
  std::string wif = EncodeBase58Check(vch);
  std::fill(vch.begin(), vch.end(), 0);
  if (internal_use) return wif;
  return std::string(txin_type) + ":" + wif;
}

DeserializedPrivkey deserialize_privkey(std::string_view key, const AbstractNet* net) {
  const AbstractNet& n = pick_net(net);
  // Tested first because a minikey is not checksummed base58 and would fail the decoding below. It
  // carries no type or flag, so it is taken as p2pkh with an uncompressed public key.
  if (is_minikey(key)) return {"p2pkh", minikey_to_private_key(key), false};

  std::optional<std::string> txin_type;
  if (const auto colon = key.find(':'); colon != std::string_view::npos) {
    std::string type(key.substr(0, colon));
    // The colon is not a base58 character, so the type has to be cut off before decoding.
    key = key.substr(colon + 1);
    if (!wif_script_type_number(type)) throw BitcoinException("unknown script type: " + type);
    txin_type = std::move(type);
  }

  Bytes vch;
  try {
    vch = DecodeBase58Check(key);
  } catch (const std::exception&) {
    // The message shows only a few characters of the key, and the decoder's own error is replaced
    // because it could quote more of the input.
    throw BaseDecodeError("cannot deserialize privkey " + neuter_key(key));
  }
  // Text holding just the checksum of empty data decodes successfully to nothing, so this must be
  // checked before the first byte is read.
  if (vch.empty()) throw BitcoinException("invalid vch len for WIF key: 0");

  const int first = vch[0];
  if (!txin_type) {
    // Keys of some older exports carry the script type in the first byte.
    txin_type = wif_script_type_from_number(first - n.WIF_PREFIX);
    if (!txin_type) throw BitcoinException("invalid prefix (" + std::to_string(first) + ") for WIF key (1)");
  } else {
    // A prefixed key always carries the p2pkh byte.
    const int p2pkh_byte = (*wif_script_type_number("p2pkh") + n.WIF_PREFIX) & 255;
    if (first != p2pkh_byte) throw BitcoinException("invalid prefix (" + std::to_string(first) + ") for WIF key (2)");
  }

  // 33 bytes are the prefix and a 32-byte secret; 34 add the compression flag, which must then be
  // exactly 0x01.
  if (vch.size() != 33 && vch.size() != 34)
    throw BitcoinException("invalid vch len for WIF key: " + std::to_string(vch.size()));
  bool compressed = false;
  if (vch.size() == 34) {
    if (vch[33] != 0x01)
      throw BitcoinException("invalid WIF key. length suggests compressed pubkey, but last byte is " +
                             std::to_string(vch[33]) + " != 0x01");
    compressed = true;
  }
  if (is_segwit_script_type(*txin_type) && !compressed)
    throw BitcoinException("only compressed public keys can be used in segwit scripts");

  // Skips the prefix byte and takes just the 32 secret bytes, leaving out the flag if there is
  // one.
  Bytes secret = ECPrivkey::normalize_secret_bytes(ByteSpan(vch.data() + 1, 32));
  std::fill(vch.begin(), vch.end(), 0);
  return {std::move(*txin_type), std::move(secret), compressed};
}

bool is_minikey(std::string_view text) {
  if (text.size() < 20 || text[0] != 'S') return false;
  for (char c : text)
    if (kBase58.inverse[static_cast<unsigned char>(c)] < 0) return false;
  // The question mark belongs to the test only. A minikey is valid when the hash of its text plus
  // this mark starts with a zero byte, which about one random text in 256 meets; the private key
  // itself is the hash of the text without the mark.
  std::string probe(text);
  probe.push_back('?');
  return sha256(std::string_view(probe))[0] == 0x00;
}

Bytes minikey_to_private_key(std::string_view text) { return sha256(text); }

bool is_private_key(std::string_view key, bool raise_on_error, const AbstractNet* net) {
  try {
    (void)deserialize_privkey(key, net);
    return true;
  } catch (...) {
    // A bare throw passes on the original exception with its type and message, so callers that ask
    // for errors learn why the key was refused.
    if (raise_on_error) throw;
    return false;
  }
}

bool is_compressed_privkey(std::string_view sec, const AbstractNet* net) {
  return deserialize_privkey(sec, net).compressed;
}

std::string address_from_private_key(std::string_view sec, const AbstractNet* net) {
  const auto key = deserialize_privkey(sec, net);
  // The compression flag must be carried along, because the two encodings of the same public key
  // hash to different addresses. A script type that pubkey_to_address does not handle ends in
  // NotImplementedError.
  const std::string pubkey = ECPrivkey(key.secret_bytes).get_public_key_hex(key.compressed);
  return pubkey_to_address(key.txin_type, pubkey, net);
}

// ---------------------------------------------------------------------------
// Signed messages

bool verify_message_with_address(std::string_view address, ByteSpan sig65, ByteSpan message, const AbstractNet* net) {
  try {
    const AbstractNet& n = pick_net(net);
    const Bytes h = sha256d(msg_magic(message));
    // The signature is enough to recover the public key, so no key has to be supplied; the address
    // is what ties the recovered key to the claimed signer.
    const auto [public_key, compressed] = ECPubkey::from_signature65(sig65, h);
    const std::string pubkey_hex = public_key.get_public_key_hex(compressed);
    bool matches = false;
    // The address type is not taken from the signature, so each single-key address form of the
    // recovered key is tried until one equals the given address.
    for (const char* txin_type : {"p2pkh", "p2wpkh", "p2wpkh-p2sh"}) {
      if (pubkey_to_address(txin_type, pubkey_hex, &n) == address) {
        matches = true;
        break;
      }
    }
    if (!matches) return false;
    // Drops the leading byte, which was needed only to recover the key, and checks the remaining
    // 64. No result is read here, so a failed check counts only by throwing into the handler
    // below.
    public_key.verify_message_hash(sig65.subspan(1), h);
    return true;
  } catch (const std::exception& e) {
    // Malformed signatures land here as well. The caller sees just false, so the log is the only
    // place that tells them from an address that does not match, which returns without an entry.
    get_logger("ecc").info("Verification error: " + exception_kind(e) + "(" + to_literal_string(e.what()) + ")");
    return false;
  }
}

bool verify_message_with_address(std::string_view address, ByteSpan sig65, std::string_view message,
                                 const AbstractNet* net) {
  // Views the text as raw bytes without copying or converting it, so the exact encoding of the
  // message matters to the result.
  const auto* p = reinterpret_cast<const std::uint8_t*>(message.data());
  return verify_message_with_address(address, sig65, ByteSpan(p, message.size()), net);
}

}  // namespace vantorel
