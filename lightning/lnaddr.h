// Lightning payment requests (BOLT 11): the `LnAddr` record, its signed
// bech32 text (`lnencode`) and the way back (`lndecode`), and the amount
// texts of the human-readable part ("2500u", "10n", "1000").
//
// The human-readable part is "ln", the currency prefix (the bech32 prefix
// of a network: "ltc", "tltc", "rltc", "sb") and an optional amount.  The
// data part is a 35-bit timestamp, tagged fields (5-bit tag, 10-bit length
// in 5-bit groups, the groups) and a 520-bit recoverable signature.
//
// Amounts are exact decimals of whole coins; no binary floating point.
//
// Errors: ValueError with the texts given below for malformed invoices and
// records that cannot be encoded; NotImplementedError for fallback
// addresses on networks without base58 prefixes; the feature checks raise
// their own errors (lnfeatures.h); signature recovery raises the errors of
// ecc.h.  Callers treat any of them as "not a valid invoice".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/crypto.h"
#include "core/decimal.h"
#include "core/ecc.h"
#include "core/exceptions.h"
#include "lightning/lnfeatures.h"
#include "lightning/lnutil.h"

namespace vantorel::ln {

// The error the GUI raises around a failed decode.
VANTOREL_DEFINE_ERROR(LnDecodeException, VantorelError)

// Minimum final CLTV expiry of an invoice without a "c" field.
inline constexpr std::int64_t LN_DEFAULT_MIN_FINAL_CLTV_EXPIRY = 18;
// Expiry of an invoice without an "x" field, in seconds.
inline constexpr std::int64_t LN_DEFAULT_INVOICE_EXPIRY = 3600;
// Longest "d" text that is written, in UTF-8 bytes (a longer one is cut
// before the character that would cross the limit).
inline constexpr std::size_t LN_MAX_DESCRIPTION_BYTES = 639;

// One hop of a route hint ("r"): 51 bytes on the wire, big-endian.
struct LnRouteHop {
  Bytes node_id;  // 33 bytes
  ShortChannelID short_channel_id{Bytes(8, 0)};
  std::uint32_t fee_base_msat = 0;
  std::uint32_t fee_proportional_millionths = 0;
  std::uint16_t cltv_expiry_delta = 0;
  friend bool operator==(const LnRouteHop&, const LnRouteHop&) = default;
};
using LnRouteHint = std::vector<LnRouteHop>;

// The value of a known tag:
//   "d" text; "h" bytes when decoded (to encode: a text, whose SHA-256 is
//   written, or the 32 hash bytes); "n" the 33 key bytes (to encode only:
//   a decoded "n" sets `pubkey`); "x", "c" a non-negative integer; "f" an
//   address text (ltc/tltc) or the field's raw bytes (other networks);
//   "r" a route hint; "9" a feature vector.
using LnTagValue = std::variant<std::string, Bytes, std::int64_t, LnFeatures, LnRouteHint>;

struct LnTag {
  char tag;
  LnTagValue value;
  friend bool operator==(const LnTag&, const LnTag&) = default;
};

// A field kept undecoded: its tag letter and its 5-bit groups.
struct LnUnknownTag {
  char tag;
  std::vector<std::uint8_t> groups;
  friend bool operator==(const LnUnknownTag&, const LnUnknownTag&) = default;
};

class LnAddr {
 public:
  // The active network's currency, dated now.
  LnAddr();

  Bytes paymenthash;                   // 32 bytes
  std::optional<Decimal> amount;       // whole coins; no value: any amount
  std::string currency;                // "ltc", "tltc", ...
  std::vector<LnTag> tags;             // in field order
  std::vector<LnUnknownTag> unknown_tags;
  std::int64_t date = 0;               // seconds since 1970
  std::optional<Bytes> payment_secret;  // 32 bytes
  std::optional<Bytes> signature;      // 65 bytes (64 compact + recovery id), set by decoding
  std::optional<ECPubkey> pubkey;      // the payee, set by decoding
  // The "c" field of a decoded invoice.  Encoding writes "c" only from
  // `tags`.
  std::int64_t min_final_cltv_expiry = LN_DEFAULT_MIN_FINAL_CLTV_EXPIRY;

  // amount x 10^8, exact.
  std::optional<Decimal> get_amount_sat() const;
  // amount x 10^11, truncated to an integer; ValueError when that does not
  // fit 64 bits.
  std::optional<std::int64_t> get_amount_msat() const;
  std::int64_t get_min_final_cltv_expiry() const { return min_final_cltv_expiry; }
  // The first value of a tag.
  std::optional<LnTagValue> get_tag(char tag) const;
  // The "d" text, or empty.
  std::string get_description() const;
  // The "x" value, or 3600.
  std::int64_t get_expiry() const;
  // Whether `now` (seconds) is later than date + expiry.
  bool is_expired_at(std::int64_t now) const;
  bool is_expired() const;
  // The payee key, 33 bytes compressed; empty without a key.
  Bytes pubkey_bytes() const;
};

// Text of an amount in coins: the largest unit that keeps it an integer,
// "p" (10^-12), "n", "u", "m" or none.  0.001 gives "1m", 0.0025 gives
// "2500u", 1000 gives "1000".  ValueError for a zero, negative or
// non-finite amount, or one finer than a pico-coin.
std::string shorten_amount(const Decimal& amount);
// The amount of such a text: digits and at most one of "m", "u", "n", "p";
// a "p" amount must end in 0 (whole msat).  ValueError "Invalid amount
// '<text>'" otherwise, and with ": an invoice amount must be greater than
// zero" after it for an amount of zero (an invoice for any amount has none).
Decimal unshorten_amount(std::string_view text);

// The signed invoice text.  `privkey` is the node key (32 bytes).
// ValueError: a payment hash or secret that is not 32 bytes, features that
// require a payment secret without one, "Cannot encode <amount>: too many
// decimal places",
// "Duplicate '<t>' tag", "Cannot include both 'd' and 'h'", "Must include
// either 'd' or 'h'", "Unknown tag <t>", "Not a bech32 address for this
// currency", "Invalid witness version <v>", "Unknown address type for
// <currency>"; NotImplementedError for a fallback on a network other than
// ltc and tltc.
std::string lnencode(const LnAddr& addr, ByteSpan privkey);

// The invoice of a text; `expected_hrp` defaults to the active network's
// prefix.  The human-readable part is "ln", exactly that prefix and an
// amount or nothing.  "p", "s", "h" and "n" fields of the wrong length are
// skipped (kept as unknown tags).  ValueError: "Bad bech32 checksum", "Does
// not start with ln", "Wrong Lightning invoice HRP <rest>, should be
// <expected>", "Too short to contain signature", "Invalid amount '<text>'",
// "Invoice has no payment hash", "Invoice requires a payment secret but has
// none" (bit 14 set without an "s"), "recid is <n>, but should be 0 <=
// recid <= 3", "Bad signature", a field longer than the data, a
// description that is no UTF-8; the errors of validate_features and of key
// recovery.
LnAddr lndecode(std::string_view invoice, std::optional<std::string_view> expected_hrp = std::nullopt);

// Lets connection strings name a payee by its invoice (lnutil.h).
// Idempotent; call once at start-up, before Lightning starts.
void register_invoice_payee_decoder();

}  // namespace vantorel::ln
