/*
 * Turns an LnAddr into the text of a Lightning invoice and back. lnencode() builds a readable
 * prefix from currency and amount, collects the timestamp and the tagged fields as bits, signs
 * prefix and bits together, and writes the whole as bech32. lndecode() cuts the signature off the
 * end, reads the timestamp and then field after field, and last checks the signer's key or
 * recovers it from the signature. Both go through the same hash function, so they must feed it the
 * same bits. The last function hands the decoder to the wallet's invoice code as callbacks.
 */
#include "lightning/lnaddr.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <type_traits>

#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/segwit_addr.h"
#include "core/util.h"
#include "wallet/invoices.h"

namespace vantorel::ln {

namespace {

// 65 bytes: a compact signature of 64 and one for the recovery id. That is exactly 104 groups of 5
// bits, so the signature starts on a group boundary.
constexpr std::size_t SIGNATURE_BITS = 520;
constexpr std::size_t TIMESTAMP_BITS = 35;
// Per hop: 33 bytes of node id, 8 of channel id, 4 for each of the two fees and 2 for the expiry
// delta.
constexpr std::size_t ROUTE_HOP_BYTES = 51;

// A string of bits, written and read most significant bit first.
class BitArray {
 public:
  // Appending works at the end, while read() moves pos_ forward from the front. The to_
  // conversions ignore pos_ and cover all bits, so a part is first cut out with read(), which
  // returns a new array, and then converted.
  BitArray() = default;
  explicit BitArray(std::vector<bool> bits) : bits_(std::move(bits)) {}

  static BitArray from_groups(std::span<const std::uint8_t> groups) {
    BitArray out;
    for (std::uint8_t g : groups) out.append_uint(g, 5);
    return out;
  }

  std::size_t size() const { return bits_.size(); }
  std::size_t remaining() const { return bits_.size() - pos_; }

  void append_uint(std::uint64_t value, std::size_t width) {
    // Widths above 64 lead with zero bits (a shift by 64 or more is undefined).
    for (std::size_t i = width; i-- > 0;) bits_.push_back(i < 64 && ((value >> i) & 1U) != 0);
  }
  void append_bytes(ByteSpan bytes) {
    for (std::uint8_t b : bytes) append_uint(b, 8);
  }
  void append(const BitArray& other) { bits_.insert(bits_.end(), other.bits_.begin(), other.bits_.end()); }
  // Zero bits up to a multiple of `unit`.
  void pad_to(std::size_t unit) {
    while (bits_.size() % unit != 0) bits_.push_back(false);
  }

  // The next `n` bits as a new array.
  BitArray read(std::size_t n) {
    // Cut-off input ends here with a ValueError, before the position has moved. The decoder relies
    // on this and does not check lengths itself before reading.
    if (n > remaining())
      throw ValueError("Cannot read " + std::to_string(n) + " bits, only " + std::to_string(remaining()) +
                       " left");
    BitArray out(std::vector<bool>(bits_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                   bits_.begin() + static_cast<std::ptrdiff_t>(pos_ + n)));
    pos_ += n;
    return out;
  }
  // The next `n` bits (n <= 64) as an unsigned number.
  std::uint64_t read_uint(std::size_t n) { return read(n).to_uint(); }

  // All bits as a number; saturates at the largest int64 (a longer number
  // means "practically forever" for the expiry fields that use it).
  std::int64_t to_saturated_int64() const {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t v = 0;
    for (bool b : bits_) {
      const std::uint64_t bit = b ? 1U : 0U;
      // Tests whether 2 * v + bit would exceed the maximum before computing it. With v = 2^62 - 1
      // and a set bit the result is exactly 2^63 - 1 and still passes; v = 2^62 saturates.
      if (v > (max - bit) / 2) return std::numeric_limits<std::int64_t>::max();
      v = 2 * v + bit;
    }
    return static_cast<std::int64_t>(v);
  }
  std::uint64_t to_uint() const {
    // Past 64 bits the leading ones are shifted out and lost, hence the limit on read_uint().
    // Number fields whose length the invoice chooses go through to_saturated_int64() instead.
    std::uint64_t v = 0;
    for (bool b : bits_) v = (v << 1) | (b ? 1U : 0U);
    return v;
  }
  // Whole bytes: a final partial byte is dropped.
  Bytes to_whole_bytes() const {
    // Drops the padding that rounding up to groups added: 52 groups are 260 bits, which give 32
    // bytes and 4 dropped bits.
    Bytes out(bits_.size() / 8, 0);
    for (std::size_t i = 0; i < out.size() * 8; ++i)
      if (bits_[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80U >> (i % 8));
    return out;
  }
  // All bits, the last byte padded with zero bits.
  Bytes to_padded_bytes() const {
    BitArray copy = *this;
    copy.pad_to(8);
    return copy.to_whole_bytes();
  }
  // 5-bit groups, the last one padded with zero bits.
  std::vector<std::uint8_t> to_groups() const {
    BitArray copy = *this;
    copy.pad_to(5);
    std::vector<std::uint8_t> out(copy.size() / 5, 0);
    // The first bit of each group goes to 0x10, the highest of its five, which mirrors
    // append_uint() with width 5.
    for (std::size_t i = 0; i < copy.size(); ++i)
      if (copy.bits_[i]) out[i / 5] |= static_cast<std::uint8_t>(0x10U >> (i % 5));
    return out;
  }

 private:
  std::vector<bool> bits_;
  std::size_t pos_ = 0;
};

// Gives -1 for a character outside the charset. tagged() casts the result without looking, so it
// may only be given tags from the charset.
int charset_index(char c) {
  const auto pos = segwit_addr::CHARSET.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// The fewest 5-bit groups (at least one) holding `value`.
BitArray uint_groups(std::uint64_t value) {
  // 3600 needs three groups: shifted right by 10 it is still 3, by 15 it is 0. Thirteen groups are
  // 65 bits and hold any value, and stopping there keeps the shift at 60 or less.
  std::size_t groups = 1;
  while (groups < 13 && (value >> (5 * groups)) != 0) ++groups;
  BitArray out;
  out.append_uint(value, 5 * groups);
  return out;
}

// tag, 10-bit length in groups, the field's bits padded to groups.
BitArray tagged(char tag, BitArray field) {
  // Padding goes behind the field. That is harmless for bytes, which the reader cuts to whole
  // ones, but it would multiply a number, so numbers and feature vectors arrive already filled to
  // whole groups.
  field.pad_to(5);
  const std::size_t length = field.size() / 5;
  // The length has 10 bits, so 1023 groups are the most a field can hold.
  if (length >= 1024) throw ValueError("Field '" + std::string(1, tag) + "' too long");
  BitArray out;
  out.append_uint(static_cast<std::uint64_t>(charset_index(tag)), 5);
  out.append_uint(length, 10);
  out.append(field);
  return out;
}

BitArray tagged_bytes(char tag, ByteSpan bytes) {
  // 32 bytes become 52 groups and 33 bytes become 53, the lengths that lndecode() expects for
  // hashes, secrets and keys.
  BitArray field;
  field.append_bytes(bytes);
  return tagged(tag, std::move(field));
}

// The base58 type bytes of the networks whose fallbacks are addresses.
const AbstractNet* fallback_net(std::string_view currency) {
  // Null for any other currency: encoding a fallback then fails, while decoding keeps the field's
  // raw bytes.
  if (currency == BitcoinMainnet().SEGWIT_HRP) return &BitcoinMainnet();
  if (currency == BitcoinTestnet().SEGWIT_HRP) return &BitcoinTestnet();
  return nullptr;
}

BitArray encode_fallback(const LnTagValue& value, const std::string& currency) {
  const AbstractNet* n = fallback_net(currency);
  if (n == nullptr) throw NotImplementedError("Fallback addresses are not supported for currency " + currency);
  const auto* address = std::get_if<std::string>(&value);
  if (address == nullptr) throw TypeError("fallback address must be a text");
  BitArray field;
  // Bech32 is tried first; a text that does not parse as such is taken for base58 below.
  if (auto decoded = segwit_addr::bech32_decode(*address)) {
    if (decoded->hrp != currency) throw ValueError("Not a bech32 address for this currency");
    // Empty data gives -1, so it is refused together with versions above 16 before anything is
    // written.
    const int witver = decoded->data.empty() ? -1 : decoded->data[0];
    if (witver < 0 || witver > 16) throw ValueError("Invalid witness version " + std::to_string(witver));
    // The address data already consists of 5-bit groups with the witness version in front, which
    // is the layout of the field, so they are copied as they are.
    for (std::uint8_t g : decoded->data) field.append_uint(g, 5);
    return field;
  }
  std::pair<int, Bytes> typed;
  try {
    typed = b58_address_to_hash160(*address);
  } catch (const VantorelError&) {
    throw ValueError("Unknown address type for " + currency);
  }
  if (typed.first == n->ADDRTYPE_P2PKH)
    field.append_uint(17, 5);
  else if (typed.first == n->ADDRTYPE_P2SH)
    field.append_uint(18, 5);
  else
    throw ValueError("Unknown address type for " + currency);
  field.append_bytes(typed.second);
  return field;
}

// The address of an "f" field on ltc/tltc, or no value when the field is
// to be kept as an unknown tag.
std::optional<std::string> decode_fallback(BitArray field, const AbstractNet& n, const std::string& currency) {
  // A field without even a version group would make the read below throw and lose the whole
  // invoice; it is kept as unknown instead.
  if (field.size() < 5) return std::nullopt;
  const auto version = static_cast<int>(field.read_uint(5));
  BitArray rest = field.read(field.remaining());
  if (version == 17 || version == 18) {
    const Bytes h160 = rest.to_whole_bytes();
    // Hashing to an address needs exactly 20 bytes; any other length is kept as unknown.
    if (h160.size() != 20) return std::nullopt;
    return hash160_to_b58_address(h160, version == 17 ? n.ADDRTYPE_P2PKH : n.ADDRTYPE_P2SH);
  }
  if (version > 16) return std::nullopt;
  // Puts the version group back in front of the program, restoring the data part of a segwit
  // address.
  std::vector<std::uint8_t> data{static_cast<std::uint8_t>(version)};
  const auto groups = rest.to_groups();
  data.insert(data.end(), groups.begin(), groups.end());
  // Version 0 uses the older bech32 checksum and later versions bech32m; with the wrong one the
  // check below would fail.
  const auto encoding = version == 0 ? segwit_addr::Encoding::BECH32 : segwit_addr::Encoding::BECH32M;
  std::string address = segwit_addr::bech32_encode(encoding, currency, data);
  // A program of a length no address may have stays undecoded.
  if (!segwit_addr::decode(currency, address).first) return std::nullopt;
  return address;
}

BitArray encode_route_hint(const LnTagValue& value) {
  const auto* hint = std::get_if<LnRouteHint>(&value);
  if (hint == nullptr) throw TypeError("route hint must be a list of hops");
  BitArray field;
  for (const LnRouteHop& hop : *hint) {
    // The hop has no length mark, so a node id of another size would shift everything the reader
    // takes after it.
    if (hop.node_id.size() != 33) throw ValueError("route hint node id must be 33 bytes");
    field.append_bytes(hop.node_id);
    field.append_bytes(hop.short_channel_id.bytes());
    field.append_uint(hop.fee_base_msat, 32);
    field.append_uint(hop.fee_proportional_millionths, 32);
    field.append_uint(hop.cltv_expiry_delta, 16);
  }
  return field;
}

LnRouteHint decode_route_hint(BitArray field) {
  LnRouteHint hint;
  // Bits that do not fill a hop are ignored. One hop is 408 bits, padded to 410 on the wire, and
  // the 2 left over end the loop.
  while (field.remaining() >= ROUTE_HOP_BYTES * 8) {
    LnRouteHop hop;
    hop.node_id = field.read(264).to_whole_bytes();
    hop.short_channel_id = ShortChannelID(field.read(64).to_whole_bytes());
    hop.fee_base_msat = static_cast<std::uint32_t>(field.read_uint(32));
    hop.fee_proportional_millionths = static_cast<std::uint32_t>(field.read_uint(32));
    hop.cltv_expiry_delta = static_cast<std::uint16_t>(field.read_uint(16));
    hint.push_back(std::move(hop));
  }
  return hint;
}

// The feature vector of a "9" field (its last bit is bit 0).
LnFeatures features_of(const BitArray& field) {
  std::vector<int> bits;
  // Reading moves the position and the field is const, so a copy is read. In a field of 15 bits
  // the first one read is feature 14 and the last is feature 0.
  BitArray copy = field;
  const std::size_t n = field.size();
  for (std::size_t i = 0; i < n; ++i)
    if (copy.read_uint(1) != 0) bits.push_back(static_cast<int>(n - 1 - i));
  return LnFeatures::from_bits(bits);
}

BitArray feature_groups(const LnFeatures& features) {
  const int length = features.bit_length();
  // Rounds up to whole groups: a bit length of 15 gives 3 groups, 16 gives 4. The zeros go in
  // front of the highest feature; padding at the end would renumber every feature.
  const std::size_t groups = static_cast<std::size_t>((length + 4) / 5);
  BitArray out;
  for (std::size_t i = groups * 5; i-- > 0;) out.append_uint(features.has(static_cast<int>(i)) ? 1 : 0, 1);
  return out;
}

std::int64_t non_negative_int(const LnTagValue& value, char tag) {
  // A value of the wrong type is a TypeError and one out of range a ValueError. The check for
  // negatives matters because the caller casts the result to unsigned.
  const auto* v = std::get_if<std::int64_t>(&value);
  if (v == nullptr) throw TypeError(std::string("tag ") + tag + " must be an integer");
  if (*v < 0) throw ValueError(std::string("tag ") + tag + " must not be negative");
  return *v;
}

const std::string& text_value(const LnTagValue& value, char tag) {
  const auto* v = std::get_if<std::string>(&value);
  if (v == nullptr) throw TypeError(std::string("tag ") + tag + " must be a text");
  return *v;
}

// SHA-256 of the human-readable part and the data bits (zero-padded to
// whole bytes): what the signature covers.
Bytes signing_hash(std::string_view hrp, const BitArray& data) {
  // The prefix goes in as characters and the data as packed bytes. The padding bits are part of
  // the hash, so signer and reader must pad alike.
  Bytes message(hrp.begin(), hrp.end());
  const Bytes payload = data.to_padded_bytes();
  message.insert(message.end(), payload.begin(), payload.end());
  return sha256(message);
}

// The 64-byte compact signature and the recovery id.  Plain RFC 6979
// nonces: an invoice signature is never DER-encoded, so there is nothing to
// gain from grinding for a short r, and invoices stay reproducible.
std::pair<std::array<std::uint8_t, 64>, int> sign_recoverable(ByteSpan privkey, ByteSpan hash) {
  // The signing call takes a bare pointer and reads 32 bytes from it, so a shorter key must be
  // stopped here.
  if (privkey.size() != 32)
    throw ValueError("unexpected size for secret. should be 32 bytes, not " + std::to_string(privkey.size()));
  const secp256k1_context* ctx = ecc_context();
  secp256k1_ecdsa_recoverable_signature sig;
  if (secp256k1_ecdsa_sign_recoverable(ctx, &sig, hash.data(), privkey.data(), nullptr, nullptr) != 1)
    throw ValueError("the nonce generation function failed, or the private key was invalid");
  std::array<std::uint8_t, 64> compact{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, compact.data(), &recid, &sig);
  return {compact, recid};
}

// Plain ASCII comparison: independent of the locale, and defined for negative char values too.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------
// LnAddr

LnAddr::LnAddr() : currency(net().SEGWIT_HRP), date(now_seconds()) {}

std::optional<Decimal> LnAddr::get_amount_sat() const {
  // No amount means that the payer chooses it, which is not the same as zero; callers have to keep
  // the two apart.
  if (!amount) return std::nullopt;
  return *amount * Decimal(COIN);
}

std::optional<std::int64_t> LnAddr::get_amount_msat() const {
  if (!amount) return std::nullopt;
  try {
    // The conversion fails for an amount beyond 64 bits; the error is turned into the ValueError
    // that the other amount checks raise.
    return (*amount * Decimal(COIN * 1000)).to_int64();
  } catch (const DecimalError&) {
    throw ValueError("amount too large: " + amount->to_sci_string());
  }
}

std::optional<LnTagValue> LnAddr::get_tag(char tag) const {
  // With repeated tags the first one counts. Fallbacks and route hints may repeat, so reading all
  // of those means walking tags.
  for (const LnTag& t : tags)
    if (t.tag == tag) return t.value;
  return std::nullopt;
}

std::string LnAddr::get_description() const {
  const auto d = get_tag('d');
  // An invoice that carries only the hash of its description also gives an empty text here.
  if (!d) return "";
  const auto* text = std::get_if<std::string>(&*d);
  return text ? *text : "";
}

std::int64_t LnAddr::get_expiry() const {
  const auto x = get_tag('x');
  // Both a missing tag and one holding another type fall back to the default.
  if (!x) return LN_DEFAULT_INVOICE_EXPIRY;
  const auto* v = std::get_if<std::int64_t>(&*x);
  return v ? *v : LN_DEFAULT_INVOICE_EXPIRY;
}

// The last second still counts as valid: dated 1000 with an expiry of 3600, an invoice is good at
// 4600 and expired at 4601.
bool LnAddr::is_expired_at(std::int64_t now) const {
  // The expiry may be as large as 2^63 - 1: compare without overflowing.
  return static_cast<__int128>(now) - date > get_expiry();
}

bool LnAddr::is_expired() const { return is_expired_at(now_seconds()); }

// The key in compressed form, or no bytes at all while no key is set.
Bytes LnAddr::pubkey_bytes() const { return pubkey ? pubkey->get_public_key_bytes(true) : Bytes{}; }

// ---------------------------------------------------------------------------
// Amounts

std::string shorten_amount(const Decimal& amount) {
  if (!amount.is_finite() || amount.is_signed() || amount.is_zero())
    throw ValueError("Cannot encode " + amount.to_sci_string() + ": not a positive amount");
  // 10^-12 of a coin is the smallest unit the prefix can name, so the amount is counted in it as a
  // whole number.
  const Decimal pico = amount.scaleb(12);
  if (!pico.is_integer()) throw ValueError("Cannot encode " + amount.to_sci_string() + ": too many decimal places");
  Decimal::Int value = pico.to_integer();
  static constexpr std::array<const char*, 5> units{"p", "n", "u", "m", ""};
  std::size_t unit = 0;
  // Divides by 1000 while nothing is lost and moves up one unit each time. 0.0025 starts as
  // 2500000000 p, becomes 2500000 n and then 2500 u, where the loop stops: "2500u". The bound
  // leaves whole coins as the last unit.
  while (unit + 1 < units.size() && value % 1000 == 0) {
    value /= 1000;
    ++unit;
  }
  return value.str() + units[unit];
}

Decimal unshorten_amount(std::string_view text) {
  const auto invalid = [&] { return ValueError("Invalid amount '" + std::string(text) + "'"); };
  if (text.empty()) throw invalid();
  std::string_view digits = text;
  int exponent = 0;
  const char last = text.back();
  // A final character that is not a digit must be one of the four multipliers; without one the
  // number counts whole coins.
  if (!is_digit(last)) {
    switch (last) {
      case 'm': exponent = 3; break;
      case 'u': exponent = 6; break;
      case 'n': exponent = 9; break;
      case 'p': exponent = 12; break;
      default: throw invalid();
    }
    digits.remove_suffix(1);
  }
  // Also catches a lone multiplier such as "m", and so makes the look at the last digit below
  // valid.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) throw invalid();
  // A pico amount must be whole msat.
  if (last == 'p' && digits.back() != '0') throw invalid();
  const Decimal number = Decimal::from_string(digits);
  // An invoice for any amount has no amount at all: zero asks for nothing.
  if (number.is_zero())
    throw ValueError("Invalid amount '" + std::string(text) + "': an invoice amount must be greater than zero");
  if (exponent == 0) return number;
  // An integer divisor, so that an exact quotient keeps the fewest digits
  // ("2500u" is 0.0025, "10n" is 1E-8).
  std::int64_t divisor = 1;
  // For "2500u" the exponent is 6 and the divisor 1000000.
  for (int i = 0; i < exponent; ++i) divisor *= 10;
  return Decimal::divide(number, Decimal(divisor));
}

// ---------------------------------------------------------------------------
// Encoding

std::string lnencode(const LnAddr& addr, ByteSpan privkey) {
  std::string hrp = "ln" + addr.currency;
  if (addr.amount) {
    const Decimal pico = addr.amount->scaleb(12);
    // One millisatoshi is 10 pico units, so the last digit must be 0. This is stricter than
    // shorten_amount() and matches what unshorten_amount() accepts.
    if (!pico.is_finite() || !pico.is_integer() || pico.to_integer() % 10 != 0)
      throw ValueError("Cannot encode " + addr.amount->to_sci_string() + ": too many decimal places");
    hrp += shorten_amount(*addr.amount);
  }

  // A reader skips a "p" or "s" field of another length, and an invoice
  // without its payment hash, or without the secret its features require,
  // does not decode.
  if (addr.paymenthash.size() != 32) throw ValueError("payment hash must be 32 bytes");
  if (addr.payment_secret && addr.payment_secret->size() != 32) throw ValueError("payment secret must be 32 bytes");
  if (!addr.payment_secret) {
    for (const LnTag& t : addr.tags) {
      const auto* features = std::get_if<LnFeatures>(&t.value);
      // Without this the result would be an invoice that lndecode() itself refuses.
      if (t.tag == '9' && features != nullptr && features->contains(LnFeatures::PAYMENT_SECRET_REQ))
        throw ValueError("the features require a payment secret");
    }
  }

  BitArray data;
  // The sign is tested first, as a negative date cast to unsigned would be a huge number.
  if (addr.date < 0 || static_cast<std::uint64_t>(addr.date) >> TIMESTAMP_BITS != 0)
    throw ValueError("timestamp does not fit 35 bits");
  data.append_uint(static_cast<std::uint64_t>(addr.date), TIMESTAMP_BITS);
  data.append(tagged_bytes('p', addr.paymenthash));
  if (addr.payment_secret) data.append(tagged_bytes('s', *addr.payment_secret));

  // The hash and the secret come from their own members and are marked as written, so a "p" tag in
  // the list, or an "s" beside a set secret, is reported as a duplicate.
  std::vector<char> seen{'p'};
  if (addr.payment_secret) seen.push_back('s');
  for (const LnTag& t : addr.tags) {
    const char k = t.tag;
    if (std::string_view("dhnxps").find(k) != std::string_view::npos) {
      if (std::find(seen.begin(), seen.end(), k) != seen.end())
        throw ValueError(std::string("Duplicate '") + k + "' tag");
    }
    switch (k) {
      case 'r':
        data.append(tagged('r', encode_route_hint(t.value)));
        break;
      case 'f':
        data.append(tagged('f', encode_fallback(t.value, addr.currency)));
        break;
      case 'd': {
        const std::string& text = text_value(t.value, k);
        // Cut at a character boundary: a cut UTF-8 character is a "d"
        // field that no reader takes.
        std::size_t n = std::min(text.size(), LN_MAX_DESCRIPTION_BYTES);
        while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0U) == 0x80U) --n;
        data.append(tagged_bytes('d', ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), n)));
        break;
      }
      case 'x':
      case 'c':
        data.append(tagged(k, uint_groups(static_cast<std::uint64_t>(non_negative_int(t.value, k)))));
        break;
      case 'h': {
        // A text is the long description itself and is hashed here; bytes are taken as the
        // finished hash and written unchanged.
        if (const auto* text = std::get_if<std::string>(&t.value)) {
          data.append(tagged_bytes('h', sha256(*text)));
        } else if (const auto* hash = std::get_if<Bytes>(&t.value)) {
          data.append(tagged_bytes('h', *hash));
        } else {
          throw TypeError("tag h must be a text or its hash");
        }
        break;
      }
      case 'n': {
        const auto* key = std::get_if<Bytes>(&t.value);
        if (key == nullptr) throw TypeError("tag n must be key bytes");
        data.append(tagged_bytes('n', *key));
        break;
      }
      case '9': {
        const auto* features = std::get_if<LnFeatures>(&t.value);
        if (features == nullptr) throw TypeError("tag 9 must be a feature vector");
        // An empty vector writes no field at all. The break leaves only the switch, so the tag is
        // still recorded below.
        if (features->empty()) break;
        data.append(tagged('9', feature_groups(*features)));
        break;
      }
      default:
        throw ValueError(std::string("Unknown tag ") + k);
    }
    seen.push_back(k);
  }

  const bool has_d = std::find(seen.begin(), seen.end(), 'd') != seen.end();
  const bool has_h = std::find(seen.begin(), seen.end(), 'h') != seen.end();
  if (has_d && has_h) throw ValueError("Cannot include both 'd' and 'h'");
  if (!has_d && !has_h) throw ValueError("Must include either 'd' or 'h'");

  // Signs what has been collected so far, so no field may be added to data after this point.
  const auto [compact, recid] = sign_recoverable(privkey, signing_hash(hrp, data));
  data.append_bytes(compact);
  data.append_uint(static_cast<std::uint64_t>(recid), 8);
  // The timestamp is 7 groups, each field is whole groups and the signature is 104, so nothing is
  // padded here. That lets the reader find the signature by counting from the end.
  return segwit_addr::bech32_encode(segwit_addr::Encoding::BECH32, hrp, data.to_groups());
}

// ---------------------------------------------------------------------------
// Decoding

LnAddr lndecode(std::string_view invoice, std::optional<std::string_view> expected_hrp) {
  const std::string expected = expected_hrp ? std::string(*expected_hrp) : net().SEGWIT_HRP;
  // Invoices are usually longer than the 90 characters bech32 allows for addresses, so that limit
  // is lifted.
  const auto decoded = segwit_addr::bech32_decode(invoice, /*ignore_long_length=*/true);
  if (!decoded || decoded->encoding != segwit_addr::Encoding::BECH32) throw ValueError("Bad bech32 checksum");
  const std::string& hrp = decoded->hrp;
  if (hrp.rfind("ln", 0) != 0) throw ValueError("Does not start with ln");
  // "ln", exactly the expected currency prefix, then an amount or nothing:
  // the currency is the run of characters up to the first digit.
  const std::string rest = hrp.substr(2);
  // For the prefix "lnbc2500u" the rest is "bc2500u" and the currency ends at 2. The whole run is
  // compared, so "bcrt" is not taken for "bc" with something behind it.
  const std::size_t currency_end = std::find_if(rest.begin(), rest.end(), is_digit) - rest.begin();
  if (rest.compare(0, currency_end, expected) != 0)
    throw ValueError("Wrong Lightning invoice HRP " + rest + ", should be " + expected);

  BitArray data = BitArray::from_groups(decoded->data);
  // Must precede the subtraction below, which is unsigned and would wrap on shorter data.
  if (data.size() < SIGNATURE_BITS) throw ValueError("Too short to contain signature");
  BitArray body = data.read(data.size() - SIGNATURE_BITS);
  const Bytes sigdecoded = data.read(SIGNATURE_BITS).to_whole_bytes();

  LnAddr addr;
  addr.pubkey.reset();
  addr.currency = rest.substr(0, currency_end);
  // Digits after the currency are the amount; without them the amount stays unset.
  if (currency_end < rest.size()) addr.amount = unshorten_amount(std::string_view(rest).substr(currency_end));

  const BitArray signed_part = body;
  addr.date = static_cast<std::int64_t>(body.read_uint(TIMESTAMP_BITS));

  std::optional<Bytes> explicit_pubkey;
  bool have_hash = false;
  bool secret_required = false;
  const AbstractNet* fallback = fallback_net(addr.currency);
  while (body.remaining() > 0) {
    // Five bits give an index from 0 to 31, which always lies within the 32 characters of the
    // charset.
    const char tag = segwit_addr::CHARSET[body.read_uint(5)];
    // The length counts groups, not bytes. If it reaches past the end of the body, the read below
    // throws and the invoice is refused.
    const std::size_t length = body.read_uint(10);
    BitArray field = body.read(length * 5);
    const auto keep_unknown = [&] { addr.unknown_tags.push_back({tag, field.to_groups()}); };
    switch (tag) {
      case 'p':
        // 52 groups hold 32 bytes. A field of another length, or a second one, is kept as unknown,
        // so the first good hash stands.
        if (length != 52 || have_hash) {
          keep_unknown();
          break;
        }
        addr.paymenthash = field.to_whole_bytes();
        have_hash = true;
        break;
      case 's':
        if (length != 52 || addr.payment_secret) {
          keep_unknown();
          break;
        }
        addr.payment_secret = field.to_whole_bytes();
        break;
      case 'n':
        // 53 groups hold the 33 bytes of a compressed key.
        if (length != 53 || explicit_pubkey) {
          keep_unknown();
          break;
        }
        explicit_pubkey = field.to_whole_bytes();
        break;
      case 'h':
        if (length != 52) {
          keep_unknown();
          break;
        }
        addr.tags.push_back({'h', field.to_whole_bytes()});
        break;
      case 'd': {
        const Bytes bytes = field.to_whole_bytes();
        std::string text(bytes.begin(), bytes.end());
        // Unlike a field of the wrong length, a broken description refuses the whole invoice.
        if (!is_valid_utf8(text)) throw ValueError("Description is not valid UTF-8");
        addr.tags.push_back({'d', std::move(text)});
        break;
      }
      case 'x':
        // The invoice chooses the length of this number, so a longer one saturates instead of
        // wrapping to a short expiry.
        addr.tags.push_back({'x', field.to_saturated_int64()});
        break;
      case 'c':
        // Goes to a member of its own, not into tags; a later field replaces an earlier one.
        addr.min_final_cltv_expiry = field.to_saturated_int64();
        break;
      case 'f':
        // Address formats are known only for the currencies of fallback_net(); for others the
        // field keeps its raw bytes.
        if (fallback == nullptr) {
          addr.tags.push_back({'f', field.to_whole_bytes()});
        } else if (auto address = decode_fallback(field, *fallback, addr.currency)) {
          addr.tags.push_back({'f', std::move(*address)});
        } else {
          keep_unknown();
        }
        break;
      case 'r':
        addr.tags.push_back({'r', decode_route_hint(field)});
        break;
      case '9': {
        LnFeatures features = features_of(field);
        validate_features(features);
        // Only noted here, because the secret may stand behind the features; the check follows
        // once all fields are read.
        if (features.contains(LnFeatures::PAYMENT_SECRET_REQ)) secret_required = true;
        addr.tags.push_back({'9', std::move(features)});
        break;
      }
      default:
        keep_unknown();
        break;
    }
  }

  // Fields of the wrong length were skipped above; what is left must still
  // be an invoice.
  if (!have_hash) throw ValueError("Invoice has no payment hash");
  if (secret_required && !addr.payment_secret) throw ValueError("Invoice requires a payment secret but has none");

  addr.signature = sigdecoded;
  // Hashes the received bits, unknown fields included, rather than a fresh encoding, which could
  // differ in order or length and would then not match the signature.
  const Bytes hash = signing_hash(hrp, signed_part);
  const ByteSpan sig64(sigdecoded.data(), 64);
  // The recovery id is 0 to 3 whether or not an "n" field makes it unused.
  const int recid = sigdecoded[64];
  // The library's recovery takes only ids 0 to 3, while the byte can hold up to 255.
  if (recid > 3) throw ValueError("recid is " + std::to_string(recid) + ", but should be 0 <= recid <= 3");
  // A named key must match the signature. Without one the key is computed from the signature, so
  // altered data normally gives a different key instead of an error; the result tells who signed,
  // and the caller must compare it with the node it expects.
  if (explicit_pubkey) {
    if (!verify_signature(*explicit_pubkey, sig64, hash)) throw ValueError("Bad signature");
    addr.pubkey = ECPubkey(*explicit_pubkey);
  } else {
    addr.pubkey = ECPubkey::from_sig_string(sig64, recid, hash);
  }
  return addr;
}

void register_invoice_payee_decoder() {
  set_invoice_payee_decoder([](std::string_view text) -> std::optional<Bytes> {
    // A text that does not decode is an ordinary answer for this callback, so errors become no
    // value. The JSON decoder below lets them through to its caller.
    try {
      return lndecode(text).pubkey_bytes();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
  // The wallet's Lightning invoices and requests read their texts here.
  set_lightning_invoice_decoder([](const std::string& text) -> json {
    const LnAddr addr = lndecode(text);
    json out = json::object();
    out["rhash"] = bh2u(addr.paymenthash);
    out["message"] = addr.get_description();
    out["time"] = addr.date;
    out["exp"] = addr.get_expiry();
    const std::optional<std::int64_t> msat = addr.get_amount_msat();
    // Null marks an invoice without an amount, so it cannot be mistaken for one of zero.
    out["amount_msat"] = msat ? json(*msat) : json(nullptr);
    return out;
  });
}

}  // namespace vantorel::ln
