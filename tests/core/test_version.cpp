/*
 * Checks the prefix text of four seed types, and that an unrecognised type raises a ValueError
 * which names it.
 */
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "core/version.h"

using namespace vantorel;

TEST(Version, SeedPrefixes) {
  EXPECT_EQ(seed_prefix("standard"), "01");
  EXPECT_EQ(seed_prefix("segwit"), "100");
  EXPECT_EQ(seed_prefix("2fa"), "101");
  EXPECT_EQ(seed_prefix("2fa_segwit"), "102");
  try {
    seed_prefix("old");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown seed_type: old");
  }
}
