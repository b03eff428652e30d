// Feature bits: the wire form of a feature vector, its text form, the
// dependency check, the context filters, negotiation with a peer and the
// validation of received features, with the BOLT 9 and BOLT 11 cases.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/util.h"
#include "lightning/lnfeatures.h"
#include "tests/support/test_util.h"

namespace vantorel::ln {

// Failure messages show the bit names.
void PrintTo(const LnFeatures& f, std::ostream* os) { *os << f.to_string(); }

namespace {

using test_support::error_text;
using F = LnFeatures;

// Lets the cases give a vector as a list of bit numbers: bits({9, 15}) is the value 0x8200.
F bits(std::vector<int> b) { return F::from_bits(b); }

TEST(LnFeatures, WireFormIsBigEndianWithTheLowestBitInTheLastByte) {
  struct Case {
    std::vector<int> bits;
    std::string hex;  // shortest wire form
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{0}, "01"},
      {{1, 7}, "82"},
      {{8}, "0100"},
      {{9, 15}, "8200"},
      {{63}, "8000000000000000"},
      {{64}, "010000000000000000"},
      // The BOLT 11 invoice with features 9, 15 and 99.
      {{9, 15, 99}, "08000000000000000000008200"},
  };
  // Bit n lies n / 8 bytes from the end with the value 1 << (n % 8). Bits 9 and 15 both fall in
  // the second byte from the end, 0x02 + 0x80 = 0x82, followed by one zero byte. Bit 99 is 0x08
  // with twelve bytes after it, so that form is 13 bytes long.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const F f = bits(c.bits);
    EXPECT_EQ(bh2u(f.to_bytes()), c.hex);
    // The comparison is of ordered lists, so bits() must return ascending numbers, as the cases
    // are written.
    EXPECT_EQ(f.bits(), c.bits);
    EXPECT_EQ(F::from_bytes(bfh(c.hex)), f);
    // Leading zero bytes do not change the value.
    EXPECT_EQ(F::from_bytes(bfh("0000" + c.hex)), f);
  }
  EXPECT_EQ(F(0x8200), bits({9, 15}));
  EXPECT_EQ(bits({9, 15}).to_uint64(), std::optional<std::uint64_t>(0x8200));
  // Bit 99 does not fit in 64 bits. The answer is then nullopt and not a value cut to its low
  // bits.
  EXPECT_EQ(bits({99}).to_uint64(), std::nullopt);
}

TEST(LnFeatures, SetOperationsKeepNoTrailingZeroWords) {
  F f = bits({3, 99});
  f.clear(99);
  // Equality and bit_length must not depend on how a value was reached: after bit 99 is cleared,
  // the result equals a vector that never had it, and its length is the highest set bit plus one,
  // 3 + 1 = 4.
  EXPECT_EQ(f, bits({3}));
  EXPECT_EQ(f.bit_length(), 4);
  EXPECT_EQ(bits({99}) ^ bits({99}), F());
  EXPECT_EQ(bits({1, 99}) & bits({1, 2}), bits({1}));
  EXPECT_EQ(bits({1}) | bits({70}), bits({1, 70}));
  // contains() asks for every bit of its argument. The second check fails on 70 alone, a bit
  // beyond the length of the left operand.
  EXPECT_TRUE(bits({1, 5, 70}).contains(bits({5, 70})));
  EXPECT_FALSE(bits({1, 5}).contains(bits({5, 70})));
  EXPECT_TRUE(F().empty());
}

TEST(LnFeatures, TextFormListsTheNamesOfTheSetBits) {
  EXPECT_EQ(F().to_string(), "0");
  EXPECT_EQ((F::VAR_ONION_OPT | F::PAYMENT_SECRET_OPT).to_string(), "VAR_ONION_OPT|PAYMENT_SECRET_OPT");
  // Names are joined in ascending bit order, and a bit without a name is written as bit_N, so
  // failure messages still show it.
  EXPECT_EQ(bits({2, 19, 101}).to_string(), "bit_2|OPTION_SUPPORT_LARGE_CHANNEL_OPT|bit_101");
}

TEST(LnFeatures, NamedBitsHaveTheirNumbersAndPairs) {
  struct Case {
    const F* flag;
    int bit;
    const char* name;
  };
  const std::vector<Case> cases = {
      {&F::OPTION_DATA_LOSS_PROTECT_REQ, 0, "OPTION_DATA_LOSS_PROTECT_REQ"},
      {&F::INITIAL_ROUTING_SYNC, 3, "INITIAL_ROUTING_SYNC"},
      {&F::GOSSIP_QUERIES_EX_OPT, 11, "GOSSIP_QUERIES_EX_OPT"},
      {&F::BASIC_MPP_OPT, 17, "BASIC_MPP_OPT"},
      {&F::OPTION_SUPPORT_LARGE_CHANNEL_REQ, 18, "OPTION_SUPPORT_LARGE_CHANNEL_REQ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*c.flag, F::from_bit(c.bit)) << c.name;
    EXPECT_EQ(ln_feature_name(c.bit), c.name);
  }
  // Bit 2 has no entry even though 3, its odd neighbour, is named. Code that looks up a bit must
  // therefore expect a null pointer.
  EXPECT_EQ(ln_feature_info(2), nullptr);
  // Pairs are an even bit and the odd one above it, and the lookup works from either end.
  EXPECT_EQ(get_ln_flag_pair_of_bit(6), 7);
  EXPECT_EQ(get_ln_flag_pair_of_bit(7), 6);
  // Bits 16 and 18 are named but absent here, which is why the validation cases below refuse them
  // as if they were unknown.
  EXPECT_EQ(LN_FEATURES_IMPLEMENTED(), bits({0, 1, 6, 7, 8, 9, 12, 13, 14, 15}));
}

TEST(LnFeatures, TransitiveDependencies) {
  struct Case {
    std::vector<int> bits;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{15}, false},          // payment secret without var onion
      {{15, 9}, true},
      {{15, 8}, true},        // the even bit implies its odd partner
      {{14}, false},          // required payment secret implies its optional bit
      {{14, 8}, true},
      {{17, 15, 9}, true},    // basic mpp -> payment secret -> var onion
      {{17, 9}, false},
      {{16, 14, 8}, true},
      {{11}, false},          // gossip_queries_ex needs gossip_queries
      {{11, 6}, true},
      {{10, 7}, true},
      {{101, 200}, true},     // unknown bits have no dependencies
  };
  for (const auto& c : cases) {
    // The check follows chains: {17, 9} fails because 17 needs 15, although 9, the end of the
    // chain, is set. The printed text identifies the failing set, since these cases have no
    // labels.
    EXPECT_EQ(bits(c.bits).validate_transitive_dependencies(), c.valid) << bits(c.bits).to_string();
  }
}

TEST(LnFeatures, ContextFiltersKeepTheBitsOfTheirContext) {
  // Bit 2 is left out on purpose: it has no name, and a filter throws on such a bit, as checked at
  // the end.
  const F all = bits({0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  EXPECT_EQ(all.for_init_message(), all);
  EXPECT_EQ(all.for_node_announcement(), bits({0, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  EXPECT_EQ(all.for_invoice(), bits({8, 9, 14, 15, 16, 17}));
  // Large channels are announced on channels only as the required bit.
  EXPECT_EQ(all.for_channel_announcement(), bits({18}));
  // The optional bit is dropped and not raised to 18, so this result is empty.
  EXPECT_EQ(bits({19}).for_channel_announcement(), F());
  // Only named bits may be filtered.
  EXPECT_THROW(bits({2}).for_init_message(), std::logic_error);
  // Being odd does not help here: 99 throws, whereas negotiation and validation let unknown odd
  // bits pass.
  EXPECT_THROW(bits({1, 99}).for_channel_announcement(), std::logic_error);
}

TEST(LnFeatures, NegotiationWithAPeer) {
  struct Case {
    const char* label;
    std::vector<int> ours;
    std::vector<int> theirs;
    std::vector<int> result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"our optional against their required stays optional", {9}, {8}, {9}, ""},
      {"our required gains the optional partner", {8}, {9}, {8, 9}, ""},
      {"our optional bit the peer lacks is dropped", {1, 7}, {1}, {1}, ""},
      {"our required bit the peer lacks", {6}, {1}, {}, "remote does not support GOSSIP_QUERIES_REQ"},
      {"their required bit we lack", {1}, {1, 12}, {}, "remote wanted feature we don't have: OPTION_STATIC_REMOTEKEY_REQ"},
      {"their required bit covered by our optional", {13}, {12}, {13}, ""},
      {"their unknown odd bit is ignored", {1, 9}, {1, 9, 101}, {1, 9}, ""},
      {"their unknown even bit", {1}, {1, 100}, {}, "remote wanted feature we don't have: bit_100"},
      {"nothing against nothing", {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty error text selects the success path. In the failing cases the result column is not
    // looked at.
    if (c.error.empty()) {
      // The result starts from our own bits: {8} against {9} gives {8, 9}, while {9} against {8}
      // stays {9}.
      EXPECT_EQ(ln_compare_features(bits(c.ours), bits(c.theirs)), bits(c.result));
    } else {
      EXPECT_EQ(error_text<IncompatibleLightningFeatures>(
                    [&] { ln_compare_features(bits(c.ours), bits(c.theirs)); }),
                c.error);
    }
  }
}

TEST(LnFeatures, ValidationOfReceivedFeatures) {
  struct Case {
    const char* label;
    std::vector<int> bits;
    std::optional<int> unknown_even;  // UnknownEvenFeatureBits with this bit
    std::string error;                // else IncompatibleOrInsaneFeatures with this text
  };
  const std::vector<Case> cases = {
      {"BOLT 11: features 9, 15 and 99", {9, 15, 99}, std::nullopt, ""},
      {"BOLT 11: unknown feature 100", {9, 15, 99, 100}, 100, ""},
      {"payment secret alone", {15}, std::nullopt,
       "not all transitive dependencies are set. features=PAYMENT_SECRET_OPT"},
      {"payment secret with required var onion", {8, 15}, std::nullopt, ""},
      {"required basic mpp is not implemented", {16, 14, 8}, 16, ""},
      {"optional basic mpp is fine", {17, 15, 9}, std::nullopt, ""},
      {"required large channel is not implemented", {18}, 18, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const F f = bits(c.bits);
    if (c.unknown_even) {
      try {
        validate_features(f);
        // Without this line a call that throws nothing would leave the try block with no check
        // made, and the case would pass.
        ADD_FAILURE() << "accepted";
      } catch (const UnknownEvenFeatureBits& e) {
        // Bit 16 has its dependencies met through 14 and 8, so the exception is about the bit not
        // being implemented. Its text is just the decimal number.
        EXPECT_EQ(e.bit(), *c.unknown_even);
        EXPECT_EQ(std::string(e.what()), std::to_string(*c.unknown_even));
      }
    } else if (!c.error.empty()) {
      EXPECT_EQ(error_text<IncompatibleOrInsaneFeatures>([&] { validate_features(f); }), c.error);
    } else {
      EXPECT_NO_THROW(validate_features(f));
    }
  }
}

}  // namespace
}  // namespace vantorel::ln
