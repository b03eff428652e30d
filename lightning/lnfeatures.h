// Lightning feature bits (BOLT 9): the feature vector `LnFeatures`, the
// contexts each named bit may appear in, the dependency check, the context
// filters for the init message, announcements and invoices, and the
// negotiation and validation rules applied to a peer's or an invoice's
// features.
//
// Bits come in pairs: the even bit of a pair means "required", the odd bit
// "optional".  A feature vector may carry bits of any number (unknown bits
// of peers and invoices are kept), so `LnFeatures` is a bit set of any
// length, not a 64-bit word.  On the wire it is a big-endian byte string
// whose last byte holds bits 0 to 7.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/exceptions.h"

namespace vantorel::ln {

// ---------------------------------------------------------------------------
// Errors

// Features that cannot work together, or a vector that breaks the rules.
VANTOREL_DEFINE_ERROR(IncompatibleOrInsaneFeatures, VantorelError)

// An even (required) bit that this node does not implement.  The text is
// the bit number in decimal.
class UnknownEvenFeatureBits : public IncompatibleOrInsaneFeatures {
 public:
  explicit UnknownEvenFeatureBits(int bit) : IncompatibleOrInsaneFeatures(std::to_string(bit)), bit_(bit) {}
  int bit() const noexcept { return bit_; }
  const char* kind() const noexcept override { return "UnknownEvenFeatureBits"; }

 private:
  int bit_;
};

// Negotiation with a peer failed ("remote does not support ...").
VANTOREL_DEFINE_ERROR(IncompatibleLightningFeatures, IncompatibleOrInsaneFeatures)

// ---------------------------------------------------------------------------
// Contexts

enum class LnFeatureContexts : std::uint8_t {
  NONE = 0,
  INIT = 1,
  NODE_ANN = 2,
  CHAN_ANN_AS_IS = 4,
  CHAN_ANN_ALWAYS_ODD = 8,
  CHAN_ANN_ALWAYS_EVEN = 16,
  INVOICE = 32,
};

constexpr LnFeatureContexts operator|(LnFeatureContexts a, LnFeatureContexts b) {
  return static_cast<LnFeatureContexts>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr LnFeatureContexts operator&(LnFeatureContexts a, LnFeatureContexts b) {
  return static_cast<LnFeatureContexts>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
// Whether `set` holds every flag of `flag`.
constexpr bool has_context(LnFeatureContexts set, LnFeatureContexts flag) {
  return flag != LnFeatureContexts::NONE && (set & flag) == flag;
}

// ---------------------------------------------------------------------------
// Feature vector

class LnFeatures {
 public:
  // No bit set.
  LnFeatures() = default;
  // The bits of a number (bit 0 is the number's lowest bit).
  explicit LnFeatures(std::uint64_t bits);
  // One bit; std::invalid_argument for a negative bit.
  static LnFeatures from_bit(int bit);
  static LnFeatures from_bits(const std::vector<int>& bits);
  // A big-endian byte string of any length (leading zero bytes allowed).
  static LnFeatures from_bytes(ByteSpan big_endian);
  // The shortest big-endian byte string (empty for no bits).
  Bytes to_bytes() const;
  // The low 64 bits, or no value when a higher bit is set.
  std::optional<std::uint64_t> to_uint64() const;

  bool has(int bit) const;
  void set(int bit);
  void clear(int bit);
  bool empty() const noexcept { return words_.empty(); }
  // Whether every bit of `other` is set here.
  bool contains(const LnFeatures& other) const;
  // The set bits, lowest first.
  std::vector<int> bits() const;
  // One past the highest set bit (0 for none).
  int bit_length() const;

  LnFeatures& operator|=(const LnFeatures& other);
  LnFeatures& operator&=(const LnFeatures& other);
  LnFeatures& operator^=(const LnFeatures& other);
  friend LnFeatures operator|(LnFeatures a, const LnFeatures& b) { return a |= b; }
  friend LnFeatures operator&(LnFeatures a, const LnFeatures& b) { return a &= b; }
  friend LnFeatures operator^(LnFeatures a, const LnFeatures& b) { return a ^= b; }
  friend bool operator==(const LnFeatures& a, const LnFeatures& b) = default;

  // The names of the set bits, lowest first, joined by "|"; a bit without a
  // name shows as "bit_<n>"; no bit at all is "0".
  std::string to_string() const;

  // After adding the odd partner of every even bit that is set, every set
  // bit has its direct dependencies set.
  bool validate_transitive_dependencies() const;
  // The bits allowed in each context.  Every set bit must be a named one
  // (std::logic_error otherwise: only our own features are filtered).
  LnFeatures for_init_message() const;
  LnFeatures for_node_announcement() const;
  LnFeatures for_invoice() const;
  // Bits shown as they are; "always even" bits only when even; "always odd"
  // bits moved to their odd bit.
  LnFeatures for_channel_announcement() const;

  // The named bits.
  static const LnFeatures OPTION_DATA_LOSS_PROTECT_REQ;
  static const LnFeatures OPTION_DATA_LOSS_PROTECT_OPT;
  static const LnFeatures INITIAL_ROUTING_SYNC;
  static const LnFeatures OPTION_UPFRONT_SHUTDOWN_SCRIPT_REQ;
  static const LnFeatures OPTION_UPFRONT_SHUTDOWN_SCRIPT_OPT;
  static const LnFeatures GOSSIP_QUERIES_REQ;
  static const LnFeatures GOSSIP_QUERIES_OPT;
  static const LnFeatures VAR_ONION_REQ;
  static const LnFeatures VAR_ONION_OPT;
  static const LnFeatures GOSSIP_QUERIES_EX_REQ;
  static const LnFeatures GOSSIP_QUERIES_EX_OPT;
  static const LnFeatures OPTION_STATIC_REMOTEKEY_REQ;
  static const LnFeatures OPTION_STATIC_REMOTEKEY_OPT;
  static const LnFeatures PAYMENT_SECRET_REQ;
  static const LnFeatures PAYMENT_SECRET_OPT;
  static const LnFeatures BASIC_MPP_REQ;
  static const LnFeatures BASIC_MPP_OPT;
  static const LnFeatures OPTION_SUPPORT_LARGE_CHANNEL_REQ;
  static const LnFeatures OPTION_SUPPORT_LARGE_CHANNEL_OPT;

 private:
  LnFeatures filtered(LnFeatureContexts context) const;
  void trim();

  std::vector<std::uint64_t> words_;  // little-endian words, no zero word at the end
};

// What the table says about one named bit.
struct LnFeatureInfo {
  int bit;
  std::string_view name;
  LnFeatureContexts contexts;
  std::vector<int> depends_on;  // direct dependencies (bit numbers)
};

// The named bits, lowest first.
const std::vector<LnFeatureInfo>& ln_feature_table();
// The entry of a bit, or null for a bit without a name.
const LnFeatureInfo* ln_feature_info(int bit);
// The name of a bit ("bit_<n>" for a bit without one).
std::string ln_feature_name(int bit);

// The bits this node understands: both bits of data-loss-protect, gossip
// queries, static remote key, var onion and payment secret.
const LnFeatures& LN_FEATURES_IMPLEMENTED();

// The other bit of a pair (6 <-> 7).
constexpr int get_ln_flag_pair_of_bit(int bit) { return (bit % 2 == 0) ? bit + 1 : bit - 1; }

// Our features adjusted to what the peer offers: our optional bits the
// peer knows nothing of are dropped, our required bits gain their optional
// partner.  IncompatibleLightningFeatures "remote does not support <name>"
// for a required bit of ours the peer lacks, and "remote wanted feature we
// don't have: <name>" for a required bit of theirs we lack.
LnFeatures ln_compare_features(const LnFeatures& our_features, const LnFeatures& their_features);

// For features received in gossip and invoices: UnknownEvenFeatureBits for
// a required bit we do not implement, then IncompatibleOrInsaneFeatures
// "not all transitive dependencies are set. features=<features>".  Unknown
// optional bits pass.
void validate_features(const LnFeatures& features);

}  // namespace vantorel::ln
