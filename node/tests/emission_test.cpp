/*
 * Checks the block reward as a function of height in three ways: fixed heights around the steps,
 * the display table in params, and the sum over the finite phases. The tests call coinbase_reward
 * directly and compare amounts in atoms.
 */
#include "emission.h"

#include <gtest/gtest.h>

#include "params.h"

namespace varnok {
namespace {

// One coin is 10^18 atoms. The cast makes products wide: 240 * COIN would overflow 64 bits.
constexpr Atoms COIN = static_cast<Atoms>(1000000000000000000ull);

TEST(Emission, RewardByHeight) {
    struct Row {
        uint64_t height;
        Atoms want;
    };
    // Pairs such as 52560 and 52561 sit on both sides of a step, which catches an off-by-one;
    // UINT64_MAX checks the far end.
    const Row rows[] = {
        {0, 0},
        {1, 240 * COIN},
        {52560, 240 * COIN},
        {52561, 120 * COIN},
        {262800, 120 * COIN},
        {262801, 60 * COIN},
        {893520, 15 * COIN},
        {893521, 8 * COIN},
        {1524240, 2 * COIN},
        {1524241, COIN},
        {10000000, COIN},
        {UINT64_MAX, COIN},
    };
    for (const auto& row : rows) {
        EXPECT_TRUE(coinbase_reward(row.height) == row.want) << "height " << row.height;
    }
}

// The display grid in params must describe the same schedule the consensus function pays.
TEST(Emission, DisplayGridMatchesSchedule) {
    // Periods start at 1 because height 0 pays nothing; from there they must join without gap or
    // overlap.
    uint64_t expected_first = 1;
    for (const auto& period : EMISSION_PERIODS) {
        SCOPED_TRACE(period.first_height);
        EXPECT_EQ(period.first_height, expected_first);
        Atoms coins = static_cast<Atoms>(period.coins_per_block) * COIN;
        EXPECT_TRUE(coinbase_reward(period.first_height) == coins);
        // A last height of 0 marks the open-ended period, which has no end to check.
        if (period.last_height == 0) break;
        EXPECT_TRUE(coinbase_reward(period.last_height) == coins);
        // The next block must pay a different amount, or the period would really end later.
        EXPECT_FALSE(coinbase_reward(period.last_height + 1) == coins);
        expected_first = period.last_height + 1;
    }
}

TEST(Emission, TotalThroughLastFinitePhase) {
    Atoms total = 0;
    // The first phase alone adds 52,560 * 240 = 12,614,400 coins.
    for (uint64_t height = 0; height <= 1524240; ++height) total += coinbase_reward(height);
    EXPECT_TRUE(total == static_cast<Atoms>(62861760) * COIN);
    EXPECT_EQ(u128_to_string(total / COIN), "62861760");
    // The division above drops any fraction of a coin, so the remainder is checked separately.
    EXPECT_TRUE(total % COIN == 0);
}

}  // namespace
}  // namespace varnok
