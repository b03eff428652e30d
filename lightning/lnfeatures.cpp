/*
 * Keeps Lightning feature flags as a set of bit numbers, held in 64-bit words with the lowest word
 * first, and settles which features two nodes share. The last word is never zero, and the size
 * checks and bit length rely on that, so operations that can empty the top word finish with
 * trim(). A static table gives a bit its name, the messages it may appear in and the bits it
 * depends on; the per-message filters and the dependency check look bits up there. Bits come in
 * pairs, where the even one demands a feature and the odd one merely offers it, and negotiation
 * and validation treat an unmatched even bit as an error but tolerate an odd one.
 */
#include "lightning/lnfeatures.h"

#include <algorithm>
#include <stdexcept>

namespace vantorel::ln {

namespace {

using C = LnFeatureContexts;

constexpr C kInitNode = C::INIT | C::NODE_ANN;
constexpr C kInitNodeInvoice = C::INIT | C::NODE_ANN | C::INVOICE;
constexpr C kLargeChannel = C::INIT | C::NODE_ANN | C::CHAN_ANN_ALWAYS_EVEN;

}  // namespace

// Dependencies are listed on odd bits only, because validate_transitive_dependencies() first adds
// the odd partner of each even bit. A new row that put them on the even bit alone would leave the
// optional form unchecked.
const std::vector<LnFeatureInfo>& ln_feature_table() {
  static const std::vector<LnFeatureInfo> table = {
      {0, "OPTION_DATA_LOSS_PROTECT_REQ", kInitNode, {}},
      {1, "OPTION_DATA_LOSS_PROTECT_OPT", kInitNode, {}},
      {3, "INITIAL_ROUTING_SYNC", C::INIT, {}},
      {4, "OPTION_UPFRONT_SHUTDOWN_SCRIPT_REQ", kInitNode, {}},
      {5, "OPTION_UPFRONT_SHUTDOWN_SCRIPT_OPT", kInitNode, {}},
      {6, "GOSSIP_QUERIES_REQ", kInitNode, {}},
      {7, "GOSSIP_QUERIES_OPT", kInitNode, {}},
      {8, "VAR_ONION_REQ", kInitNodeInvoice, {}},
      {9, "VAR_ONION_OPT", kInitNodeInvoice, {}},
      {10, "GOSSIP_QUERIES_EX_REQ", kInitNode, {}},
      {11, "GOSSIP_QUERIES_EX_OPT", kInitNode, {7}},
      {12, "OPTION_STATIC_REMOTEKEY_REQ", kInitNode, {}},
      {13, "OPTION_STATIC_REMOTEKEY_OPT", kInitNode, {}},
      {14, "PAYMENT_SECRET_REQ", kInitNodeInvoice, {}},
      {15, "PAYMENT_SECRET_OPT", kInitNodeInvoice, {9}},
      {16, "BASIC_MPP_REQ", kInitNodeInvoice, {}},
      {17, "BASIC_MPP_OPT", kInitNodeInvoice, {15}},
      {18, "OPTION_SUPPORT_LARGE_CHANNEL_REQ", kLargeChannel, {}},
      {19, "OPTION_SUPPORT_LARGE_CHANNEL_OPT", kLargeChannel, {}},
  };
  return table;
}

// Returns null for a bit without a row, such as 2. The pointer stays valid because the table is
// static and const.
const LnFeatureInfo* ln_feature_info(int bit) {
  const auto& table = ln_feature_table();
  auto it = std::find_if(table.begin(), table.end(), [bit](const LnFeatureInfo& info) { return info.bit == bit; });
  return it == table.end() ? nullptr : &*it;
}

std::string ln_feature_name(int bit) {
  if (const LnFeatureInfo* info = ln_feature_info(bit)) return std::string(info->name);
  return "bit_" + std::to_string(bit);
}

// Holds both bits of each pair. validate_features() looks up even bits here, so an even bit
// missing from this list makes it reject a peer that requires that feature.
const LnFeatures& LN_FEATURES_IMPLEMENTED() {
  static const LnFeatures implemented = LnFeatures::from_bits({0, 1, 6, 7, 8, 9, 12, 13, 14, 15});
  return implemented;
}

// ---------------------------------------------------------------------------
// The bit set

LnFeatures::LnFeatures(std::uint64_t bits) {
  // Zero must give no words at all, or the set would start with a zero last word.
  if (bits != 0) words_.push_back(bits);
}

LnFeatures LnFeatures::from_bit(int bit) {
  LnFeatures f;
  f.set(bit);
  return f;
}

LnFeatures LnFeatures::from_bits(const std::vector<int>& bits) {
  LnFeatures f;
  for (int bit : bits) f.set(bit);
  return f;
}

// The input may carry leading zero bytes; trim() drops any zero words they cause. With {0x02,
// 0x00}, the first byte has pos 1 and lands shifted by 8, which sets bit 9.
LnFeatures LnFeatures::from_bytes(ByteSpan big_endian) {
  LnFeatures f;
  const std::size_t n = big_endian.size();
  f.words_.assign((n + 7) / 8, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t pos = n - 1 - i;  // byte number from the low end
    f.words_[pos / 8] |= static_cast<std::uint64_t>(big_endian[i]) << (8 * (pos % 8));
  }
  f.trim();
  return f;
}

// Gives the shortest encoding, so zero padding read by from_bytes() is not reproduced. A highest
// bit of 17 means a bit length of 18 and 3 bytes; the empty set gives no bytes.
Bytes LnFeatures::to_bytes() const {
  const std::size_t nbytes = static_cast<std::size_t>((bit_length() + 7) / 8);
  Bytes out(nbytes, 0);
  for (std::size_t pos = 0; pos < nbytes; ++pos)
    out[nbytes - 1 - pos] = static_cast<std::uint8_t>(words_[pos / 8] >> (8 * (pos % 8)));
  return out;
}

// The word count alone decides whether the value fits, which holds only while the last word is
// non-zero.
std::optional<std::uint64_t> LnFeatures::to_uint64() const {
  if (words_.size() > 1) return std::nullopt;
  return words_.empty() ? 0 : words_[0];
}

bool LnFeatures::has(int bit) const {
  if (bit < 0) return false;
  const auto w = static_cast<std::size_t>(bit / 64);
  return w < words_.size() && ((words_[w] >> (bit % 64)) & 1u) != 0;
}

void LnFeatures::set(int bit) {
  if (bit < 0) throw std::invalid_argument("negative feature bit");
  const auto w = static_cast<std::size_t>(bit / 64);
  // Growing needs no trim, since the bit set next falls in the new last word.
  if (words_.size() <= w) words_.resize(w + 1, 0);
  words_[w] |= std::uint64_t{1} << (bit % 64);
}

void LnFeatures::clear(int bit) {
  if (!has(bit)) return;
  words_[static_cast<std::size_t>(bit / 64)] &= ~(std::uint64_t{1} << (bit % 64));
  trim();
}

// The empty set is contained in every set.
bool LnFeatures::contains(const LnFeatures& other) const { return (*this & other) == other; }

// Bits come out in ascending order, so the checks that loop over them report the lowest offending
// bit first.
std::vector<int> LnFeatures::bits() const {
  std::vector<int> out;
  for (std::size_t w = 0; w < words_.size(); ++w)
    for (int b = 0; b < 64; ++b)
      if ((words_[w] >> b) & 1u) out.push_back(static_cast<int>(w * 64) + b);
  return out;
}

int LnFeatures::bit_length() const {
  if (words_.empty()) return 0;
  const std::uint64_t top = words_.back();
  // The bound of 64 is tested first because shifting a 64-bit value by 64 is undefined.
  int n = 0;
  while (n < 64 && (top >> n) != 0) ++n;
  return static_cast<int>((words_.size() - 1) * 64) + n;
}

LnFeatures& LnFeatures::operator|=(const LnFeatures& other) {
  // No trim is needed afterwards: if the set grows, its new last word takes the other's last word,
  // which is non-zero.
  if (words_.size() < other.words_.size()) words_.resize(other.words_.size(), 0);
  for (std::size_t i = 0; i < other.words_.size(); ++i) words_[i] |= other.words_[i];
  return *this;
}

LnFeatures& LnFeatures::operator&=(const LnFeatures& other) {
  if (words_.size() > other.words_.size()) words_.resize(other.words_.size());
  for (std::size_t i = 0; i < words_.size(); ++i) words_[i] &= other.words_[i];
  trim();
  return *this;
}

LnFeatures& LnFeatures::operator^=(const LnFeatures& other) {
  if (words_.size() < other.words_.size()) words_.resize(other.words_.size(), 0);
  for (std::size_t i = 0; i < other.words_.size(); ++i) words_[i] ^= other.words_[i];
  // Equal high words cancel to zero, so the result can be shorter than both operands.
  trim();
  return *this;
}

void LnFeatures::trim() {
  while (!words_.empty() && words_.back() == 0) words_.pop_back();
}

std::string LnFeatures::to_string() const {
  const std::vector<int> set_bits = bits();
  if (set_bits.empty()) return "0";
  std::string out;
  for (int bit : set_bits) {
    if (!out.empty()) out += '|';
    out += ln_feature_name(bit);
  }
  return out;
}

// Works on a copy in which each even bit also brings its odd partner. For {8, 14, 16} that adds 9,
// 15 and 17; 17 needs 15 and 15 needs 9, so the set passes, while {17} alone fails. Bits without a
// row are skipped.
bool LnFeatures::validate_transitive_dependencies() const {
  LnFeatures features = *this;
  for (int bit : bits())
    if (bit % 2 == 0) features.set(get_ln_flag_pair_of_bit(bit));
  for (int bit : features.bits()) {
    const LnFeatureInfo* info = ln_feature_info(bit);
    if (!info) continue;
    for (int dep : info->depends_on)
      if (!features.has(dep)) return false;
  }
  return true;
}

LnFeatures LnFeatures::filtered(LnFeatureContexts context) const {
  LnFeatures out;
  for (int bit : bits()) {
    const LnFeatureInfo* info = ln_feature_info(bit);
    // Without a row nothing tells where the bit may be sent, so it is refused rather than silently
    // dropped.
    if (!info) throw std::logic_error("feature bit without a context: " + std::to_string(bit));
    if (has_context(info->contexts, context)) out.set(bit);
  }
  return out;
}

LnFeatures LnFeatures::for_init_message() const { return filtered(C::INIT); }
LnFeatures LnFeatures::for_node_announcement() const { return filtered(C::NODE_ANN); }
LnFeatures LnFeatures::for_invoice() const { return filtered(C::INVOICE); }

LnFeatures LnFeatures::for_channel_announcement() const {
  LnFeatures out;
  for (int bit : bits()) {
    const LnFeatureInfo* info = ln_feature_info(bit);
    if (!info) throw std::logic_error("feature bit without a context: " + std::to_string(bit));
    if (has_context(info->contexts, C::CHAN_ANN_AS_IS)) {
      out.set(bit);
    } else if (has_context(info->contexts, C::CHAN_ANN_ALWAYS_EVEN)) {
      // An odd bit is left out here, not turned into its even partner: bit 19 alone adds nothing
      // to the announcement.
      if (bit % 2 == 0) out.set(bit);
    } else if (has_context(info->contexts, C::CHAN_ANN_ALWAYS_ODD)) {
      out.set(bit % 2 == 0 ? get_ln_flag_pair_of_bit(bit) : bit);
    }
  }
  return out;
}

// These are built during static initialisation, so initialisers in other source files must not
// count on them being ready. The function-local statics above are built on first use and don't
// have that limit.
const LnFeatures LnFeatures::OPTION_DATA_LOSS_PROTECT_REQ{std::uint64_t{1} << 0};
const LnFeatures LnFeatures::OPTION_DATA_LOSS_PROTECT_OPT{std::uint64_t{1} << 1};
const LnFeatures LnFeatures::INITIAL_ROUTING_SYNC{std::uint64_t{1} << 3};
const LnFeatures LnFeatures::OPTION_UPFRONT_SHUTDOWN_SCRIPT_REQ{std::uint64_t{1} << 4};
const LnFeatures LnFeatures::OPTION_UPFRONT_SHUTDOWN_SCRIPT_OPT{std::uint64_t{1} << 5};
const LnFeatures LnFeatures::GOSSIP_QUERIES_REQ{std::uint64_t{1} << 6};
const LnFeatures LnFeatures::GOSSIP_QUERIES_OPT{std::uint64_t{1} << 7};
const LnFeatures LnFeatures::VAR_ONION_REQ{std::uint64_t{1} << 8};
const LnFeatures LnFeatures::VAR_ONION_OPT{std::uint64_t{1} << 9};
const LnFeatures LnFeatures::GOSSIP_QUERIES_EX_REQ{std::uint64_t{1} << 10};
const LnFeatures LnFeatures::GOSSIP_QUERIES_EX_OPT{std::uint64_t{1} << 11};
const LnFeatures LnFeatures::OPTION_STATIC_REMOTEKEY_REQ{std::uint64_t{1} << 12};
const LnFeatures LnFeatures::OPTION_STATIC_REMOTEKEY_OPT{std::uint64_t{1} << 13};
const LnFeatures LnFeatures::PAYMENT_SECRET_REQ{std::uint64_t{1} << 14};
const LnFeatures LnFeatures::PAYMENT_SECRET_OPT{std::uint64_t{1} << 15};
const LnFeatures LnFeatures::BASIC_MPP_REQ{std::uint64_t{1} << 16};
const LnFeatures LnFeatures::BASIC_MPP_OPT{std::uint64_t{1} << 17};
const LnFeatures LnFeatures::OPTION_SUPPORT_LARGE_CHANNEL_REQ{std::uint64_t{1} << 18};
const LnFeatures LnFeatures::OPTION_SUPPORT_LARGE_CHANNEL_OPT{std::uint64_t{1} << 19};

// ---------------------------------------------------------------------------
// Negotiation and validation

LnFeatures ln_compare_features(const LnFeatures& our_features, const LnFeatures& their_features) {
  LnFeatures result = our_features;
  const std::vector<int> our_bits = our_features.bits();
  const std::vector<int> their_bits = their_features.bits();
  for (int bit : our_bits) {
    const bool theirs_cover =
        their_features.has(bit) || their_features.has(get_ln_flag_pair_of_bit(bit));
    if (!theirs_cover) {
      if (bit % 2 == 0)
        throw IncompatibleLightningFeatures("remote does not support " + ln_feature_name(bit));
      result.clear(bit);
    } else if (bit % 2 == 0) {
      result.set(get_ln_flag_pair_of_bit(bit));
    }
  }
  // The first loop saw only our bits, so what the peer requires and we lack is caught here; its
  // unmatched odd bits are ignored.
  for (int bit : their_bits) {
    const bool ours_cover = our_features.has(bit) || our_features.has(get_ln_flag_pair_of_bit(bit));
    if (!ours_cover && bit % 2 == 0)
      throw IncompatibleLightningFeatures("remote wanted feature we don't have: " + ln_feature_name(bit));
  }
  return result;
}

// Being in the table is not enough for an even bit: 16 has a row but is not implemented, so it
// throws. Unknown odd bits pass.
void validate_features(const LnFeatures& features) {
  const LnFeatures& implemented = LN_FEATURES_IMPLEMENTED();
  for (int bit : features.bits())
    if (bit % 2 == 0 && !implemented.has(bit)) throw UnknownEvenFeatureBits(bit);
  if (!features.validate_transitive_dependencies())
    throw IncompatibleOrInsaneFeatures("not all transitive dependencies are set. features=" +
                                       features.to_string());
}

}  // namespace vantorel::ln
