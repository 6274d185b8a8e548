/*
 * Checks that checked_add carries nanoseconds into seconds and returns nullopt when the seconds,
 * or the carry alone, would pass UINT64_MAX, and that saturating_sub borrows a second yet clamps
 * to zero.
 */
#include "common/time.h"

#include <gtest/gtest.h>

namespace brisklet {
namespace {

TEST(Time, CheckedAddCarriesNanosAndDetectsOverflow) {
  EXPECT_EQ(checked_add({1, 600'000'000}, {0, 500'000'000}), (Instant{2, 100'000'000}));
  EXPECT_EQ(checked_add({UINT64_MAX, 0}, {1, 0}), std::nullopt);
  EXPECT_EQ(checked_add({UINT64_MAX, 600'000'000}, {0, 400'000'000}), std::nullopt);
  EXPECT_EQ(checked_add({UINT64_MAX - 1, 600'000'000}, {0, 400'000'000}),
            (Instant{UINT64_MAX, 0}));
}

TEST(Time, SaturatingSubNeverGoesNegative) {
  EXPECT_EQ(saturating_sub({5, 100}, {3, 200}), (Duration{1, 999'999'900}));
  EXPECT_EQ(saturating_sub({3, 0}, {5, 0}), Duration{});
}

}  // namespace
}  // namespace brisklet
