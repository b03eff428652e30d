// Fee policy: static, ETA and mempool rates, slider, texts and the
// published fee state.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/exceptions.h"
#include "core/fee_policy.h"
#include "core/format.h"
#include "core/simple_config.h"
#include "tests/support/test_util.h"

using namespace vantorel;

using vantorel::test_support::NetScope;

namespace {

using vantorel::test_support::TempDir;

// Parses from text so that fractions such as 0.05 or 4999.9 are exact. A double literal would
// already be off by a tiny amount, which matters in the tie and boundary rows below.
Decimal D(const char* s) { return Decimal::from_string(s); }


// Estimates stored in the order the network usually delivers them.
const FeeEstimates kEtas = {{25, 10000}, {10, 20000}, {5, 30000}, {2, 40000}};
// 1.5 MB at 100 per byte, then 2 MB at 50, then 1 MB at 10.
const FeeHistogram kHistogram = {{Decimal(100), 1500000}, {Decimal(50), 2000000}, {Decimal(10), 1000000}};

// Gives each test a config of its own on mainnet, backed by a temporary directory. Tests change
// settings and estimates freely because nothing in config_ carries over to the next one.
class FeePolicy : public ::testing::Test {
 protected:
  std::unique_ptr<SimpleConfig> make(json options = json::object()) {
    std::string d = dir_.str();
    // The lambda holds its own copy of the path, so it stays valid after the local d is gone,
    // however late the config calls it.
    return std::make_unique<SimpleConfig>(options, SimpleConfig::ReadUserConfig{},
                                          [d] { return std::optional<std::string>(d); });
  }
  void SetUp() override {
    // The network is chosen before the config is built, since rates depend on it: on regtest the
    // default of 100000 would give way to 180000.
    set_mainnet();
    config_ = make();
  }
  // The selected network is shared by the whole process, not held in config_, so it is put back
  // here for the tests that run next.
  void TearDown() override { set_mainnet(); }

  // Turns dynamic fees on and picks the source: false means ETA estimates, true means the mempool
  // histogram. A test that wants static mode again must clear "dynamic_fees" itself.
  void dynamic(bool mempool) {
    config_->set_key("dynamic_fees", true, false);
    config_->set_key("mempool_fees", mempool, false);
  }

  // Declared before config_ and so destroyed after it: the directory outlives the config that was
  // given its path.
  TempDir dir_;
  std::unique_ptr<SimpleConfig> config_;
};

}  // namespace

TEST(FeePolicyConstants, Values) {
  // The order is part of the contract, because slider positions index this table. Position 0 is
  // the slowest target, 25 blocks, and position 4, one past the end, stands for the next block.
  EXPECT_EQ(FEE_ETA_TARGETS, (std::array<int64_t, 4>{25, 10, 5, 2}));
  // Deepest target first, so a higher position means a higher rate here as well. Seven entries
  // make 6 the last position.
  EXPECT_EQ(FEE_DEPTH_TARGETS,
            (std::array<int64_t, 7>{10000000, 5000000, 2000000, 1000000, 500000, 200000, 100000}));
  // Ascending, with ten entries, which gives the static slider its maximum of 9. Reordering or
  // resizing the table shifts the positions expected further down.
  EXPECT_EQ(FEERATE_STATIC_VALUES, (std::array<int64_t, 10>{10000, 20000, 30000, 50000, 70000, 100000, 150000,
                                                            200000, 300000, 500000}));
  EXPECT_EQ(FEE_LN_ETA_TARGET, 2);
  EXPECT_EQ(FEERATE_MAX_DYNAMIC, 1000000);
  EXPECT_EQ(FEERATE_WARNING_HIGH_FEE, 600000);
  EXPECT_EQ(FEERATE_FALLBACK_STATIC_FEE, 100000);
  EXPECT_EQ(FEERATE_DEFAULT_RELAY, 1000);
  EXPECT_EQ(FEERATE_MAX_RELAY, 50000);
  EXPECT_EQ(FEERATE_REGTEST_HARDCODED, 180000);
  EXPECT_EQ(Decimal::from_string(FEE_RATIO_HIGH_WARNING_TEXT), D("0.05"));
}

TEST(FeePolicyConstants, HighFeeRatioIsExact) {
  // The comparison is strict and must hold for the full int64 range. Multiplying out in 64 bits
  // would overflow in the last two rows: INT64_MAX / 10 is about 10 % of the amount and so high,
  // INT64_MAX / 21 about 4.76 % and not.
  struct {
    int64_t fee, amount;
    bool high;
  } cases[] = {
      {5, 100, false},  // exactly 5 %: not above
      {6, 100, true},
      {500000, 10000000, false},
      {500001, 10000000, true},
      {1, 21, false},  // 4.76 %
      {1, 19, true},   // 5.26 %
      {INT64_MAX / 10, INT64_MAX, true},  // no overflow
      {INT64_MAX / 21, INT64_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fee) + "/" + std::to_string(c.amount));
    EXPECT_EQ(FEE_RATIO_HIGH_WARNING.exceeded_by(c.fee, c.amount), c.high);
  }
}

// The warning shown before a payment is sent: a fee of at least 5 % of
// the amount, else a rate above 600 base units per byte.
TEST(FeePolicyConstants, HighFeeWarningBeforeSending) {
  const std::string head = "Warning: The fee for this transaction seems unusually high.\n";
  // The ratio counts from exactly 5 % here, while exceeded_by needs more than 5 %. The rate must
  // be above 600: 135601 / 226 is about 600.004, so it warns although the text rounds to 600.00.
  // With amount 0 there is no ratio to compute and the fee is reported as 100 %; its rate of about
  // 4.4 per byte would not have warned.
  struct {
    int64_t amount, fee, size;
    std::optional<std::string> expected;
  } cases[] = {
      {100'000'000, 22'600, 226, std::nullopt},                   // 100 sat/byte
      {100'000'000, 135'600, 226, std::nullopt},                  // exactly 600 sat/byte
      {100'000'000, 135'601, 226, head + "(feerate: 600.00 sat/byte)"},
      {100'000'000, 1'000'000, 226, head + "(feerate: 4424.78 sat/byte)"},
      {1'000'000, 50'000, 226, head + "(5.00% of amount)"},        // exactly 5 %: at least the ratio
      {1'000'000, 49'999, 226, std::nullopt},
      {3, 1, 100, head + "(33.33% of amount)"},
      {0, 1'000, 226, head + "(100.00% of amount)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.amount) + " " + std::to_string(c.fee) + " " + std::to_string(c.size));
    EXPECT_EQ(vantorel::high_fee_warning(c.amount, c.fee, c.size), c.expected);
  }
}

// ---- Static mode and regtest

TEST_F(FeePolicy, DefaultsGiveTheStaticRate) {
  // With no setting stored, the fallback of 100000 per 1000 bytes applies: 100 per byte, so 250
  // bytes cost 25000. Both level getters answer 2 even though static mode does not use them.
  EXPECT_FALSE(config_->is_dynfee());
  EXPECT_FALSE(config_->use_mempool_fees());
  EXPECT_EQ(config_->fee_per_kb(), 100000);
  EXPECT_EQ(config_->fee_per_byte(), Decimal(100));
  EXPECT_EQ(config_->estimate_fee(250), 25000);
  EXPECT_EQ(config_->get_fee_level(), 2);
  EXPECT_EQ(config_->get_depth_level(), 2);
  // Static mode needs no estimates.
  EXPECT_EQ(config_->fee_per_kb(false, true), 100000);
}

TEST_F(FeePolicy, StaticSettingValues) {
  // A stored 0 is a real rate and must not be taken for a missing setting. Only values that are
  // not numbers, here a string and an array, fall back to the default.
  struct {
    json setting;
    int64_t rate;
  } cases[] = {
      {5000, 5000},
      {json_decimal(D("5000.7")), 5000},  // integer part of an exact decimal
      {"abc", 100000},                    // no number: the default
      {json::array(), 100000},
      {0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // The same key is overwritten for each row, so a row also shows that the rate is read from the
    // setting anew and not kept from the row before.
    config_->set_key("fee_per_kb", c.setting, false);
    EXPECT_EQ(config_->fee_per_kb(), c.rate);
  }
}

TEST_F(FeePolicy, RegtestAlwaysUsesTheHardcodedRate) {
  config_->set_fee_estimates(kEtas);
  config_->set_mempool_fees(kHistogram);
  {
    // The inner block limits regtest to these checks, so that the simnet scope further down starts
    // after this one has ended.
    NetScope scope(set_regtest);
    for (bool dyn : {false, true}) {
      for (bool mempool : {false, true}) {
        SCOPED_TRACE(std::to_string(dyn) + std::to_string(mempool));
        // Neither the mode, the slider fraction nor the stored estimates matter on regtest.
        // Estimates and histogram are filled in beforehand so that a wrong branch would give a
        // different number.
        EXPECT_EQ(config_->fee_per_kb(dyn, mempool), 180000);
        EXPECT_EQ(config_->fee_per_kb(dyn, mempool, D("0")), 180000);
        EXPECT_EQ(config_->fee_per_kb(dyn, mempool, D("1")), 180000);
      }
    }
    EXPECT_EQ(config_->fee_per_byte(), Decimal(180));
    EXPECT_EQ(config_->estimate_fee(100), 18000);
    dynamic(false);
    config_->set_fee_estimates({});
    EXPECT_EQ(config_->estimate_fee(100), 18000);  // no NoDynamicFeeEstimates on regtest
    // The slider in static mode shows the regtest rate.
    EXPECT_EQ(config_->get_fee_slider(false, false), (FeeSlider{9, 7, 180000}));
  }
  // Simnet is not regtest.
  NetScope scope(set_simnet);
  // dynamic(false) above left dynamic fees on and the estimates are empty, so without this line
  // there would be no rate at all instead of the static one.
  config_->set_key("dynamic_fees", false, false);
  EXPECT_EQ(config_->fee_per_kb(), 100000);
}

TEST_F(FeePolicy, StaticFeeIndexPrefersTheLowerOnATie) {
  // The index is that of the nearest step, whatever the distance, so rates outside the table end
  // at 0 or 9. For 60000 both neighbours are 10000 away and the lower index 3 wins; 15001 is just
  // past the middle of 10000 and 20000 and gives 1.
  struct {
    Decimal rate;
    int64_t index;
  } cases[] = {
      {60000, 3},  // 50000 and 70000 equally near
      {85000, 4},  // 70000 and 100000
      {15000, 0},
      {15001, 1},
      {D("14999.5"), 0},
      {0, 0},
      {-5, 0},
      {10000, 0},
      {100000, 5},
      {500000, 9},
      {1000000000, 9},
      {D("400000.5"), 9},
      {400000, 8},  // tie of 300000 and 500000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate.to_sci_string());
    EXPECT_EQ(SimpleConfig::static_fee_index(c.rate), c.index);
  }
  // Each step must map back to its own index, otherwise a slider placed on a step would jump when
  // its position is worked out again from the rate.
  for (int64_t i = 0; i < 10; ++i) {
    EXPECT_EQ(SimpleConfig::static_fee(i), FEERATE_STATIC_VALUES[static_cast<size_t>(i)]);
    EXPECT_EQ(SimpleConfig::static_fee_index(SimpleConfig::static_fee(i)), i);
  }
  // static_fee rejects positions outside 0 to 9 instead of clamping them, unlike eta_target and
  // depth_target. A caller has to clamp first, as fee_per_kb does for a level of 2 or -1.
  EXPECT_THROW(SimpleConfig::static_fee(10), ValueError);
  EXPECT_THROW(SimpleConfig::static_fee(-1), ValueError);
}

// ---- Fees for a size

TEST(EstimateFeeForFeerate, QuantizedRateTimesSize) {
  // Two roundings happen in order. The rate per byte is first cut to one decimal with halves going
  // down, then multiplied by the size and rounded to an integer with halves going to even. So 1234
  // becomes 1.2 and 250 bytes cost 300, not the 308.5 of the unrounded rate. Swapping or merging
  // the steps changes these results.
  struct {
    Decimal per_kb;
    int64_t size;
    int64_t fee;
  } cases[] = {
      {1234, 250, 300},    // 1.234 -> 1.2 per byte
      {1000, 250, 250},
      {1250, 1, 1},        // 1.25 -> 1.2 (half down), 1.2 -> 1
      {1250, 10, 12},
      {1260, 10, 13},
      {1150, 10, 11},      // 1.15 -> 1.1
      {1500, 1, 2},        // 1.5 -> 2 (half to even)
      {2500, 1, 2},        // 2.5 -> 2
      {3500, 1, 4},
      {D("1234.5"), 100, 120},
      {0, 100, 0},
      {100000, 0, 0},
      {FEERATE_MAX_DYNAMIC, 100000, 100000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.per_kb.to_sci_string() + " x " + std::to_string(c.size));
    EXPECT_EQ(SimpleConfig::estimate_fee_for_feerate(c.per_kb, c.size), c.fee);
  }
}

TEST_F(FeePolicy, EstimateFeeWithoutEstimates) {
  dynamic(false);
  // A missing rate is an empty optional from fee_per_kb and fee_per_byte, but an exception from
  // estimate_fee, which has no way to return "unknown" as a number.
  EXPECT_FALSE(config_->fee_per_kb().has_value());
  EXPECT_FALSE(config_->fee_per_byte().has_value());
  try {
    // Caught by hand rather than with EXPECT_THROW so that the message can be compared too. The
    // FAIL after it catches a normal return.
    config_->estimate_fee(250);
    FAIL() << "no exception";
  } catch (const NoDynamicFeeEstimates& e) {
    EXPECT_STREQ(e.what(), "Dynamic fee estimates not available");
  }
  // The fallback static rate, 100 per byte.
  EXPECT_EQ(config_->estimate_fee(250, true), 25000);
  dynamic(true);  // mempool mode without a histogram
  EXPECT_THROW(config_->estimate_fee(250), NoDynamicFeeEstimates);
  EXPECT_EQ(config_->estimate_fee(123, true), 12300);
  // With estimates: the 5-block rate at the default position 2.
  dynamic(false);
  config_->set_fee_estimates(kEtas);
  // Position 2 is the 5-block target at 30000, which is 30 per byte, times 250 bytes.
  EXPECT_EQ(config_->estimate_fee(250), 7500);
  EXPECT_EQ(config_->fee_per_byte(), Decimal(30));
}

// ---- ETA

TEST_F(FeePolicy, EtaTargetToFeeAndHardLimits) {
  // The next block has no estimate of its own: it is 1.5 times the 2-block value, cut to an
  // integer and then limited to 1000 to 1000000. For example 600 gives 900 and is raised to 1000,
  // while 700000 gives 1050000 and is capped. The extreme int64 rows check that the multiplication
  // does not wrap before the limits apply. A target without an entry gives nothing, even if a
  // neighbouring target is known.
  struct {
    FeeEstimates estimates;
    int64_t blocks;
    std::optional<int64_t> fee;
  } cases[] = {
      {{{2, 20000}}, 1, 30000},
      {{{2, 20001}}, 1, 30001},    // integer part of 30001.5
      {{{2, 900000}}, 1, 1000000},  // capped
      {{{2, 700000}}, 1, 1000000},
      {{{2, 600}}, 1, 1000},       // floor
      {{{2, 666666}}, 1, 999999},
      {{{25, 500}}, 25, 1000},
      {{{25, 2000000}}, 25, 1000000},
      {{{25, -5}}, 25, 1000},
      {{{10, 12345}}, 10, 12345},
      {{{10, 12345}}, 5, std::nullopt},
      {{}, 1, std::nullopt},
      {{{25, 10000}}, 1, std::nullopt},  // the next block needs the 2-block estimate
      {{{2, INT64_MAX}}, 1, 1000000},
      {{{2, INT64_MIN}}, 1, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    config_->set_fee_estimates(c.estimates);
    EXPECT_EQ(config_->eta_target_to_fee(c.blocks), c.fee);
  }
}

TEST_F(FeePolicy, EtaPositions) {
  config_->set_fee_estimates(kEtas);
  // Positions outside 0 to 4 are clamped, so -3 acts as 0 and 9 as 4. Position 4 maps to target 1
  // and its rate is 40000 times 1.5.
  struct {
    int64_t pos;
    int64_t target;
    int64_t fee;
  } cases[] = {
      {-3, 25, 10000}, {0, 25, 10000}, {1, 10, 20000}, {2, 5, 30000},
      {3, 2, 40000},   {4, 1, 60000},  {9, 1, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pos);
    EXPECT_EQ(SimpleConfig::eta_target(c.pos), c.target);
    EXPECT_EQ(config_->eta_to_fee(c.pos), c.fee);
  }
  // Position 4 with 20000 for two blocks gives 30000; with 900000 the cap.
  config_->update_fee_estimates(2, 20000);
  EXPECT_EQ(config_->eta_to_fee(4), 30000);
  config_->update_fee_estimates(2, 900000);
  EXPECT_EQ(config_->eta_to_fee(4), 1000000);
  // The limits also hold for a directly stored estimate, so 500 is returned as 1000.
  config_->update_fee_estimates(25, 500);
  EXPECT_EQ(config_->eta_to_fee(0), 1000);
}

TEST_F(FeePolicy, FeeToEta) {
  // The answer is the target whose rate is nearest, searched through the stored estimates in order
  // with the derived next-block rate at the end. Of neighbouring entries with the same rate only
  // the last remains: 10000 for both 25 and 10 blocks answers 10. A rate below half the 25-block
  // estimate, here 5000, gives -1 instead of a target.
  struct {
    FeeEstimates estimates;
    Decimal rate;
    int64_t eta;
  } cases[] = {
      {kEtas, 10000, 25},
      {kEtas, 14999, 25},
      {kEtas, 15000, 25},  // tie of 25 and 10 blocks: the first in stored order
      {kEtas, 15001, 10},
      {kEtas, 40000, 2},
      {kEtas, 50000, 2},  // tie of 2 blocks (40000) and the next block (60000): the first
      {kEtas, 50001, 1},
      {kEtas, 60000, 1},
      {kEtas, 5000000, 1},
      {kEtas, 5000, 25},  // half the 25-block estimate is not below it
      {kEtas, D("4999.9"), -1},
      {kEtas, 0, -1},
      // Stored in the other order, the tie goes to the 10-block target.
      {{{2, 40000}, {5, 30000}, {10, 20000}, {25, 10000}}, 15000, 10},
      // Equal neighbours: the later one stays.
      {{{25, 10000}, {10, 10000}, {5, 30000}, {2, 40000}}, 10000, 10},
      {{{25, 10000}, {10, 20000}, {5, 40000}, {2, 40000}}, 40000, 2},
      {{{25, 10000}, {10, 10000}, {5, 10000}, {2, 40000}}, 9000, 5},
      // The next block equals the capped 2-block rate: the next block stays.
      {{{25, 10000}, {10, 20000}, {5, 30000}, {2, 1000000}}, 1000000, 1},
      // Equal rates that are not neighbours are not merged.
      {{{25, 10000}, {10, 20000}, {5, 10000}, {2, 40000}}, 10000, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate.to_sci_string());
    // Replaces the whole list, so the order written in the row is the stored order. The tie rows
    // depend on that.
    config_->set_fee_estimates(c.estimates);
    EXPECT_EQ(config_->fee_to_eta(c.rate), c.eta);
  }
}

TEST_F(FeePolicy, FeeToEtaWithIncompleteEstimates) {
  // Without the 25-block estimate there is no low-fee test; without the
  // 2-block one there is no next-block entry; without any: low fee.
  config_->set_fee_estimates({{10, 20000}, {5, 30000}, {2, 40000}});
  // The rate 1 would count as a low fee if a 25-block estimate were there. Without one, the
  // nearest rate is 20000, which belongs to 10 blocks.
  EXPECT_EQ(config_->fee_to_eta(1), 10);
  config_->set_fee_estimates({{25, 10000}, {10, 20000}});
  EXPECT_EQ(config_->fee_to_eta(900000), 10);
  config_->set_fee_estimates({});
  EXPECT_EQ(config_->fee_to_eta(10000), -1);
}

// ---- Mempool

TEST_F(FeePolicy, DepthTargetToFee) {
  // Bucket sizes are added up from the highest rate down until the total is above the depth; the
  // fee is that bucket's rate per byte times 1000, plus 1000, limited to 1000 to 1000000. For a
  // depth of 2000000 the first total, 1500000, is too small and the second, 3500000, is enough: 50
  // gives 51000. If the total never exceeds the depth, the minimum of 1000 is returned.
  struct {
    std::optional<FeeHistogram> histogram;
    int64_t depth;
    std::optional<int64_t> fee;
  } cases[] = {
      {FeeHistogram{{Decimal(100), 1500000}, {Decimal(50), 2000000}}, 2000000, 51000},
      {FeeHistogram{{Decimal(100), 1500000}, {Decimal(50), 2000000}}, 1000000, 101000},
      {FeeHistogram{{Decimal(100), 1500000}, {Decimal(50), 2000000}}, 1500000, 51000},  // not exceeded at 1.5 MB
      {FeeHistogram{{Decimal(100), 1500000}, {Decimal(50), 2000000}}, 3500000, 1000},   // whole mempool
      {FeeHistogram{{Decimal(100), 1500000}, {Decimal(50), 2000000}}, 10000000, 1000},
      {FeeHistogram{{D("1.5"), 100}}, 50, 2500},
      {FeeHistogram{{D("0.0004"), 100}}, 50, 1000},    // 1000.4 -> 1000
      {FeeHistogram{{D("1.2345"), 100}}, 50, 2234},    // integer part of 2234.5
      {FeeHistogram{{Decimal(5000), 100}}, 50, 1000000},  // capped
      {FeeHistogram{{D("1E+30"), 100}}, 50, 1000000},
      {FeeHistogram{{Decimal(-7), 100}}, 50, 1000},
      {FeeHistogram{}, 50, 1000},
      {std::nullopt, 50, std::nullopt},
      // Sizes from a server do not overflow the running total.
      {FeeHistogram{{Decimal(100), INT64_MAX}, {Decimal(50), INT64_MAX}}, INT64_MAX - 1, 101000},
      {FeeHistogram{{Decimal(100), INT64_MAX}, {Decimal(50), INT64_MAX}}, INT64_MAX, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    // An empty histogram and no histogram are different inputs: the first is an empty mempool,
    // where 1000 will do, the second means unknown and gives no fee.
    config_->set_mempool_fees(c.histogram);
    EXPECT_EQ(config_->depth_target_to_fee(c.depth), c.fee);
  }
}

TEST_F(FeePolicy, DepthPositions) {
  config_->set_mempool_fees(kHistogram);
  // The histogram holds 4.5 MB in all, so the 10 MB and 5 MB targets are never exceeded and cost
  // the minimum. Positions are clamped to 0 to 6, which is why -1 and 7 repeat the results of
  // their neighbours.
  struct {
    int64_t pos;
    int64_t target;
    int64_t fee;
  } cases[] = {
      {-1, 10000000, 1000}, {0, 10000000, 1000}, {1, 5000000, 1000},  {2, 2000000, 51000},
      {3, 1000000, 101000}, {6, 100000, 101000}, {7, 100000, 101000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pos);
    EXPECT_EQ(SimpleConfig::depth_target(c.pos), c.target);
    EXPECT_EQ(config_->depth_to_fee(c.pos), c.fee);
  }
}

TEST_F(FeePolicy, FeeToDepth) {
  // Checked before a histogram is stored, since the unknown state must stay distinct from the
  // depth 0 of an empty mempool at the end of the test.
  EXPECT_FALSE(config_->fee_to_depth(Decimal(10)).has_value());
  config_->set_mempool_fees(kHistogram);
  // Rates are per byte here, whereas fee_to_eta takes them per 1000 bytes. Sizes are added up to
  // and including the first bucket whose rate is not above the given one: 99.9 passes the bucket
  // at 100 and stops at 50, so the depth is 1500000 + 2000000.
  struct {
    Decimal rate;
    int64_t depth;
  } cases[] = {
      {200, 1500000},  // the first bucket is included
      {100, 1500000},
      {D("99.9"), 3500000},
      {50, 3500000},
      {49, 4500000},
      {5, 4500000},  // the whole mempool
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate.to_sci_string());
    EXPECT_EQ(config_->fee_to_depth(c.rate), c.depth);
  }
  config_->set_mempool_fees(FeeHistogram{});
  EXPECT_EQ(config_->fee_to_depth(Decimal(10)), 0);
}

// ---- fee_per_kb by mode and slider fraction

TEST_F(FeePolicy, FeePerKbByModeAndLevel) {
  config_->set_fee_estimates(kEtas);
  config_->set_mempool_fees(kHistogram);
  // A level is a fraction of the slider, multiplied by the highest position, rounded with halves
  // to even and clamped. 0.5 x 9 is 4.5 and gives position 4, so 70000; 0.625 x 4 is 2.5 and gives
  // 2, the 5-block rate. With no level, the configured rate or position is used. The mempool flag
  // has no effect while dyn is false.
  struct {
    bool dyn, mempool;
    std::optional<Decimal> level;
    int64_t fee;
  } cases[] = {
      // Static: position round(level x 9).
      {false, false, D("0"), 10000},
      {false, false, D("1"), 500000},
      {false, false, D("0.5"), 70000},   // 4.5 -> 4
      {false, false, D("0.6"), 100000},  // 5.4 -> 5
      {false, false, D("0.62"), 150000},  // 5.58 -> 6
      {false, false, D("2"), 500000},    // clamped
      {false, false, D("-1"), 10000},
      // ETA: position round(level x 4).
      {true, false, D("0.5"), 30000},
      {true, false, D("0.375"), 30000},  // 1.5 -> 2
      {true, false, D("0.625"), 30000},  // 2.5 -> 2
      {true, false, D("0.875"), 60000},  // 3.5 -> 4, the next block
      {true, false, D("0.1"), 10000},
      {true, false, D("1"), 60000},
      // Mempool: position round(level x 6).
      {true, true, D("0.25"), 51000},  // 1.5 -> 2
      {true, true, D("0.75"), 101000},  // 4.5 -> 4
      {true, true, D("0"), 1000},
      // The configured positions (2 and 2).
      {true, false, std::nullopt, 30000},
      {true, true, std::nullopt, 51000},
      {false, true, std::nullopt, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dyn) + std::to_string(c.mempool) + " " +
                 (c.level ? c.level->to_sci_string() : "none"));
    EXPECT_EQ(config_->fee_per_kb(c.dyn, c.mempool, c.level), c.fee);
  }
  // NaN has no position and cannot be clamped, so it is an error, while infinity clamps to the
  // last step like any level above 1.
  EXPECT_THROW(config_->fee_per_kb(false, false, Decimal::nan()), ValueError);
  EXPECT_EQ(config_->fee_per_kb(false, false, Decimal::infinity()), 500000);
}

TEST_F(FeePolicy, ModeAndPositionsFromTheSettings) {
  config_->set_fee_estimates(kEtas);
  config_->set_mempool_fees(kHistogram);
  dynamic(false);
  // Level 3 is the 2-block target at 40000. The level 7 set afterwards is limited to 4 when read,
  // which gives the next block at 60000.
  config_->set_key("fee_level", 3, false);
  EXPECT_EQ(config_->fee_per_kb(), 40000);
  config_->set_key("fee_level", 7, false);
  EXPECT_EQ(config_->get_fee_level(), 4);
  EXPECT_EQ(config_->fee_per_kb(), 60000);
  dynamic(true);
  // The mempool position has its own key, so the fee_level of 7 stored above does not influence
  // it: depth position 3 is 1 MB and costs 101000.
  config_->set_key("depth_level", 3, false);
  EXPECT_EQ(config_->fee_per_kb(), 101000);
  config_->set_key("depth_level", 10, false);
  EXPECT_EQ(config_->get_depth_level(), 6);
  // Truthy values of other types count too.
  config_->set_key("dynamic_fees", 0, false);
  EXPECT_FALSE(config_->is_dynfee());
  config_->set_key("dynamic_fees", 1, false);
  EXPECT_TRUE(config_->is_dynfee());
}

// ---- Slider

TEST_F(FeePolicy, SliderInEachMode) {
  // A slider result holds the highest position, the current position and the rate. In static mode
  // the mempool flag changes nothing.
  EXPECT_EQ(config_->get_fee_slider(false, false), (FeeSlider{9, 5, 100000}));
  EXPECT_EQ(config_->get_fee_slider(false, true), (FeeSlider{9, 5, 100000}));
  config_->set_key("fee_per_kb", 60000, false);
  // The position is only the nearest step, 3 for the tie at 60000, but the reported rate stays at
  // the configured 60000 and is not moved to the step's 50000.
  EXPECT_EQ(config_->get_fee_slider(false, false), (FeeSlider{9, 3, 60000}));
  // Dynamic modes without estimates: no rate.
  EXPECT_EQ(config_->get_fee_slider(true, false), (FeeSlider{4, 2, std::nullopt}));
  // The position comes from the settings alone and is known even when the rate is not.
  EXPECT_EQ(config_->get_fee_slider(true, true), (FeeSlider{6, 2, std::nullopt}));
  config_->set_fee_estimates(kEtas);
  config_->set_mempool_fees(kHistogram);
  config_->set_key("fee_level", 4, false);
  config_->set_key("depth_level", 3, false);
  // The two levels differ so that a mix-up of the keys would show: 4 is the next block, 3 the 1 MB
  // depth.
  EXPECT_EQ(config_->get_fee_slider(true, false), (FeeSlider{4, 4, 60000}));
  EXPECT_EQ(config_->get_fee_slider(true, true), (FeeSlider{6, 3, 101000}));
}

// ---- Texts

TEST(FeeTooltips, EtaAndDepth) {
  // Negative values read as a low fee, which matches the -1 that fee_to_eta returns. Only 1 gets
  // the next-block wording; 0 uses the general form.
  struct {
    int64_t blocks;
    const char* text;
  } etas[] = {{-1, "Low fee"}, {-7, "Low fee"}, {1, "In the next block"}, {2, "Within 2 blocks"},
              {25, "Within 25 blocks"}, {0, "Within 0 blocks"}};
  for (const auto& c : etas) EXPECT_EQ(SimpleConfig::eta_tooltip(c.blocks), c.text);
  // Depths are shown in MB with one decimal and halves to even, so 1.25 becomes 1.2 but 1.35
  // becomes 1.4. An unknown depth has its own word and is not shown as 0.0.
  struct {
    std::optional<int64_t> depth;
    const char* text;
  } depths[] = {
      {std::nullopt, "unknown from tip"}, {0, "0.0 MB from tip"},        {1500000, "1.5 MB from tip"},
      {1250000, "1.2 MB from tip"},       {1350000, "1.4 MB from tip"},  {1249999, "1.2 MB from tip"},
      {10000000, "10.0 MB from tip"},     {49999, "0.0 MB from tip"},    {50001, "0.1 MB from tip"},
  };
  for (const auto& c : depths) EXPECT_EQ(SimpleConfig::depth_tooltip(c.depth), c.text);
}

TEST_F(FeePolicy, FeeTextInEachMode) {
  using Texts = std::pair<std::string, std::string>;
  // Dynamic modes: the target as text, the rate as tooltip.
  EXPECT_EQ(config_->get_fee_text(4, true, false, 30000), (Texts{"In the next block", "30. sat/byte"}));
  EXPECT_EQ(config_->get_fee_text(0, true, false, 1234), (Texts{"Within 25 blocks", "1.2 sat/byte"}));
  // The target text depends only on the position, so it is complete even if the rate is unknown.
  EXPECT_EQ(config_->get_fee_text(2, true, false, std::nullopt), (Texts{"Within 5 blocks", "unknown"}));
  EXPECT_EQ(config_->get_fee_text(2, true, true, 51000), (Texts{"2.0 MB from tip", "51. sat/byte"}));
  EXPECT_EQ(config_->get_fee_text(0, true, true, 1350), (Texts{"10.0 MB from tip", "1.4 sat/byte"}));
  // Static mode without estimates: no tooltip.
  EXPECT_EQ(config_->get_fee_text(5, false, false, 100000), (Texts{"100. sat/byte", ""}));
  EXPECT_EQ(config_->get_fee_text(5, false, true, 100000), (Texts{"100. sat/byte", ""}));
  // Three estimates are not enough.
  config_->set_fee_estimates({{25, 10000}, {10, 20000}, {5, 30000}});
  // The tooltip needs has_fee_etas, which asks for exactly four estimates. With three, the text is
  // the same as with none.
  EXPECT_EQ(config_->get_fee_text(5, false, false, 100000), (Texts{"100. sat/byte", ""}));
  config_->set_fee_estimates(kEtas);
  config_->set_mempool_fees(kHistogram);
  // In static mode the position is ignored and the tooltip is worked out from the rate through
  // fee_to_eta: 4000 is below half of 10000, hence a low fee.
  EXPECT_EQ(config_->get_fee_text(0, false, false, 4000), (Texts{"4. sat/byte", "Low fee"}));
  EXPECT_EQ(config_->get_fee_text(0, false, false, 40000), (Texts{"40. sat/byte", "Within 2 blocks"}));
  EXPECT_EQ(config_->get_fee_text(0, false, false, 60000), (Texts{"60. sat/byte", "In the next block"}));
  EXPECT_EQ(config_->get_fee_text(0, false, true, 100000), (Texts{"100. sat/byte", "1.5 MB from tip"}));
  // The rate is turned into 49 per byte before the histogram lookup. That is below 50, so all
  // three buckets count: 4.5 MB.
  EXPECT_EQ(config_->get_fee_text(0, false, true, 49000), (Texts{"49. sat/byte", "4.5 MB from tip"}));
  // Without a rate there is nothing to place.
  EXPECT_EQ(config_->get_fee_text(0, false, false, std::nullopt), (Texts{"unknown", ""}));
  EXPECT_EQ(config_->get_fee_text(0, false, true, std::nullopt), (Texts{"unknown", ""}));
}

TEST_F(FeePolicy, FeeStatusInEachMode) {
  EXPECT_EQ(config_->get_fee_status(), "100. sat/byte  [Static]");
  // The decimal point override is not part of config_, so it has to be reset before the later
  // checks, which expect a point again.
  set_locale_decimal_point_for_tests(",");
  EXPECT_EQ(config_->get_fee_status(), "100, sat/byte  [Static]");
  set_locale_decimal_point_for_tests("");
  // Static mode names no target, whatever the estimates.
  config_->set_fee_estimates(kEtas);
  config_->set_key("fee_per_kb", 1234, false);
  EXPECT_EQ(config_->get_fee_status(), "1.2 sat/byte  [Static]");
  dynamic(false);
  EXPECT_EQ(config_->get_fee_status(), "30. sat/byte  [Within 5 blocks]");
  config_->set_key("fee_level", 4, false);
  EXPECT_EQ(config_->get_fee_status(), "60. sat/byte  [In the next block]");
  dynamic(true);
  // The mempool target follows depth_level, still at its default of 2, not the fee_level of 4 set
  // just before. It is named even though the rate is unknown.
  EXPECT_EQ(config_->get_fee_status(), "unknown  [2.0 MB from tip]");  // position 2, no histogram
  config_->set_mempool_fees(kHistogram);
  EXPECT_EQ(config_->get_fee_status(), "51. sat/byte  [2.0 MB from tip]");
  // Both flags are cleared and the rate is set again, because 1234 is still stored from the
  // earlier static check.
  config_->set_key("mempool_fees", false, false);
  config_->set_key("dynamic_fees", false, false);
  config_->set_key("fee_per_kb", 100000, false);
  EXPECT_EQ(config_->get_fee_status(), "100. sat/byte  [Static]");
}

TEST_F(FeePolicy, FormatFeeRate) {
  EXPECT_EQ(config_->format_fee_rate(1234), "1.2 sat/byte");
  EXPECT_EQ(config_->format_fee_rate(2000), "2. sat/byte");
  config_->set_num_zeros(2);
  // Two zeros are requested but only one decimal appears, since the rate itself is rounded to one
  // decimal first. 1250.5 is just above the half and so becomes 1.3, where 1250 would give 1.2.
  EXPECT_EQ(config_->format_fee_rate(2000), "2.0 sat/byte");
  EXPECT_EQ(config_->format_fee_rate(D("1250.5")), "1.3 sat/byte");
}

// ---- State

TEST_F(FeePolicy, EstimatesKeepTheirOrderAndTimes) {
  EXPECT_FALSE(config_->has_fee_etas());
  EXPECT_FALSE(config_->has_fee_mempool());
  EXPECT_FALSE(config_->has_dynamic_fees_ready());
  // Added out of target order on purpose: the list must keep the order of arrival, because
  // fee_to_eta settles ties by it. The last argument is the time stored for that target.
  config_->update_fee_estimates(5, 30000, 100.0);
  config_->update_fee_estimates(25, 10000, 101.0);
  config_->update_fee_estimates(2, 40000, 102.0);
  EXPECT_FALSE(config_->has_fee_etas());
  config_->update_fee_estimates(10, 20000, 103.0);
  EXPECT_TRUE(config_->has_fee_etas());
  EXPECT_TRUE(config_->has_dynamic_fees_ready());
  // Replacing keeps the place.
  config_->update_fee_estimates(25, 11000, 104.0);
  EXPECT_EQ(config_->fee_estimates(), (FeeEstimates{{5, 30000}, {25, 11000}, {2, 40000}, {10, 20000}}));
  // Taken while four targets are stored. The checks at the end read this same pointer again after
  // the config has moved on.
  const auto st = config_->fee_state();
  EXPECT_EQ(st->last_time_fee_estimates,
            (std::vector<std::pair<int64_t, double>>{{5, 100.0}, {25, 104.0}, {2, 102.0}, {10, 103.0}}));
  // A fifth target: no longer exactly four.
  config_->update_fee_estimates(1, 90000, 105.0);
  EXPECT_FALSE(config_->has_fee_etas());
  // Replacing the whole map keeps the times.
  config_->set_fee_estimates(kEtas);
  EXPECT_EQ(config_->fee_estimates(), kEtas);
  // Five times remain although only four estimates do: set_fee_estimates replaces the estimates
  // and leaves the entry for target 1 in the times.
  EXPECT_EQ(config_->fee_state()->last_time_fee_estimates.size(), 5u);
  // A snapshot never changes afterwards.
  EXPECT_EQ(st->fee_estimates.size(), 4u);
  // Still 11000 in the old snapshot, while the config now holds the 10000 from kEtas. Updates must
  // therefore publish a new state and not write into the one readers hold.
  EXPECT_EQ(st->estimate(25), 11000);
  EXPECT_FALSE(st->estimate(3).has_value());
}

TEST_F(FeePolicy, HistogramState) {
  // Readiness is judged by the source this key selects, so here it depends on the histogram and
  // not on the estimates.
  config_->set_key("mempool_fees", true, false);
  EXPECT_FALSE(config_->has_dynamic_fees_ready());
  config_->set_mempool_fees(FeeHistogram{});  // an empty mempool is known
  EXPECT_TRUE(config_->has_fee_mempool());
  EXPECT_TRUE(config_->has_dynamic_fees_ready());
  config_->set_mempool_fees(kHistogram);
  EXPECT_EQ(config_->mempool_fees(), kHistogram);
  config_->set_mempool_fees(std::nullopt);
  EXPECT_FALSE(config_->has_fee_mempool());
}

TEST_F(FeePolicy, UpdateRequiredAfterSixtySeconds) {
  // The last request starts out as time 0 and an update is due only when more than 60 seconds have
  // passed, so 61 is due and 60 is not.
  EXPECT_TRUE(config_->is_fee_estimates_update_required(61.0));
  EXPECT_FALSE(config_->is_fee_estimates_update_required(60.0));
  EXPECT_TRUE(config_->is_fee_estimates_update_required());  // the clock is far past 60
  config_->requested_fee_estimates(1000.0);
  EXPECT_FALSE(config_->is_fee_estimates_update_required(1000.0));
  EXPECT_FALSE(config_->is_fee_estimates_update_required(1060.0));
  EXPECT_TRUE(config_->is_fee_estimates_update_required(1060.5));
  EXPECT_EQ(config_->fee_state()->last_time_fee_estimates_requested, 1000.0);
  // Without an argument both calls use the current time, so a check right after the request is not
  // due.
  config_->requested_fee_estimates();
  EXPECT_FALSE(config_->is_fee_estimates_update_required());
}

// ---- Concurrency: readers on other threads while the estimates change.

TEST_F(FeePolicy, ReadersSeeWholeSnapshotsWhileEstimatesChange) {
  // Two generations of estimates and histograms; every answer must belong
  // to one of them.
  const FeeEstimates low = kEtas;
  // Ten times the low estimates, with the 2-block rate again four times the 25-block one. The
  // values are picked so that each generation gives its own answer to the queries below, and
  // anything else reveals a mixture.
  const FeeEstimates high = {{25, 100000}, {10, 200000}, {5, 300000}, {2, 400000}};
  const FeeHistogram hist_low = kHistogram;
  const FeeHistogram hist_high = {{Decimal(900), 1500000}, {Decimal(500), 2000000}};
  constexpr int kWrites = 3000;
  constexpr int kReads = 3000;

  config_->set_fee_estimates(low);
  config_->set_mempool_fees(hist_low);
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      // Odd rounds write the high generation. The last round is 2999, which is odd, and the final
      // check after the joins relies on this.
      const bool odd = (i % 2) != 0;
      config_->set_fee_estimates(odd ? high : low);
      config_->set_mempool_fees(odd ? hist_high : hist_low);
      // Writes the value this generation already holds. That runs the single-target update against
      // the readers without creating a state that belongs to neither generation.
      config_->update_fee_estimates(2, odd ? 400000 : 40000);
    }
  });
  // Estimates and histogram are stored by two separate calls, so a reader may meet one new and the
  // other old. For that reason no check combines the two. Failures go into the atomic flag and are
  // reported once the threads have finished.
  auto reader = [&](bool mempool) {
    for (int i = 0; i < kReads && !failed; ++i) {
      const auto next = config_->fee_per_kb(true, mempool, D("1"));
      // Level 1 is the last position. For ETA that is 1.5 times 40000 or 400000; for the mempool
      // it is the 0.1 MB depth, reached in the first bucket at 100 or 900 per byte.
      const std::set<std::optional<int64_t>> ok_next =
          mempool ? std::set<std::optional<int64_t>>{101000, 901000} : std::set<std::optional<int64_t>>{60000, 600000};
      if (!ok_next.count(next)) failed = true;
      // 40000 is two blocks in the low generation and a low fee in the high one.
      const auto [text, tooltip] = config_->get_fee_text(0, false, false, 40000);
      if (text != "40. sat/byte" || (tooltip != "Within 2 blocks" && tooltip != "Low fee")) failed = true;
      const int64_t eta = config_->fee_to_eta(400000);
      // 400000 is exactly the 2-block rate of the high generation; in the low one it is far above
      // the next-block 60000, which is the nearest.
      if (eta != 2 && eta != 1) failed = true;
      const auto depth = config_->fee_to_depth(Decimal(500));
      // At 500 per byte the low histogram stops in its first bucket, 1500000, while the high one
      // passes 900 and includes its second, 3500000.
      if (depth != 3500000 && depth != 1500000) failed = true;
      // One snapshot is one generation: its 25- and 2-block estimates agree.
      const auto st = config_->fee_state();
      const auto slow = st->estimate(25);
      const auto fast = st->estimate(2);
      if (!slow || !fast || *fast != *slow * 4) failed = true;
    }
  };
  std::thread r1(reader, false);
  std::thread r2(reader, true);
  // The threads use locals of this test by reference, so they must be joined before it returns and
  // before the flag is checked.
  writer.join();
  r1.join();
  r2.join();
  EXPECT_FALSE(failed.load());
  // The writer finished with the high generation.
  EXPECT_EQ(config_->fee_estimates(), high);
}

TEST_F(FeePolicy, ConcurrentWritersLoseNoUpdate) {
  constexpr int kWrites = 2000;
  std::vector<std::thread> writers;
  // Each writer has its own target, but they all change the same state. If two of them copied it
  // at once and both stored their copy, one change would be lost.
  for (int64_t target : {25, 10, 5, 2}) {
    // The target is captured by value, since the loop variable changes while the threads run.
    writers.emplace_back([this, target] {
      for (int i = 1; i <= kWrites; ++i) config_->update_fee_estimates(target, target * 1000 + i, double(i));
    });
  }
  // Competes for the same state through a different field, so an estimate update must not bring
  // back an old request time either.
  std::thread requester([this] {
    for (int i = 1; i <= kWrites; ++i) config_->requested_fee_estimates(double(i));
  });
  for (auto& w : writers) w.join();
  requester.join();
  const auto st = config_->fee_state();
  ASSERT_EQ(st->fee_estimates.size(), 4u);
  // Each thread writes rising values, so the last one must survive: for target 25 that is 25000 +
  // 2000 = 27000.
  for (int64_t target : {25, 10, 5, 2}) EXPECT_EQ(st->estimate(target), target * 1000 + kWrites);
  EXPECT_EQ(st->last_time_fee_estimates.size(), 4u);
  EXPECT_EQ(st->last_time_fee_estimates_requested, double(kWrites));
}
