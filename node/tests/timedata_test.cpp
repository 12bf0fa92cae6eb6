/*
 * Checks how clock offsets reported by peers become one adjustment and how that adjustment shifts
 * a given time or the system clock. The samples live in state shared by all the tests, so the
 * fixture clears it around each one. A test records samples under string keys, then compares the
 * resulting offset or adjusted time with values worked out by hand.
 */
#include "timedata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace varnok {
namespace {

class TimeDataTest : public ::testing::Test {
protected:
    void SetUp() override { timedata_clear(); }
    void TearDown() override { timedata_clear(); }

    // The counter runs on from inbound to outbound but restarts at zero on every call, so a second
    // call without a clear reuses keys and replaces samples instead of adding to them.
    static void fill(const std::vector<int64_t>& inbound, const std::vector<int64_t>& outbound) {
        int n = 0;
        for (int64_t v : inbound) timedata_record_offset("in" + std::to_string(n++), v, false);
        for (int64_t v : outbound) timedata_record_offset("out" + std::to_string(n++), v, true);
    }
};

TEST_F(TimeDataTest, MedianRules) {
    struct Row {
        const char* name;
        std::vector<int64_t> inbound;
        std::vector<int64_t> outbound;
        int64_t want;
    };
    // The last row has eleven samples in all with a median of 6, so its zero shows that an
    // out-of-bounds outbound median does not fall back to the full set.
    const std::vector<Row> rows = {
        {"empty", {}, {}, 0},
        {"four samples are too few", {10, 20, 30, 40}, {}, 0},
        {"five samples, odd median", {50, 10, 40, 20, 30}, {}, 30},
        {"even count takes the upper middle", {1, 2, 3, 4, 100, 200}, {}, 4},
        {"negative offsets", {-7, -1, -300, -2, -9}, {}, -7},
        {"at the bound", {4200, 4200, 4200, 4200, 4200}, {}, 4200},
        {"at the negative bound", {-4200, -4200, -4200, -4200, -4200}, {}, -4200},
        {"beyond the bound", {4201, 4201, 4201, 4201, 4201}, {}, 0},
        {"beyond the negative bound", {-4201, -4201, -4201, -4201, -4201}, {}, 0},
        {"extremes", {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN}, {}, 0},
        // Outbound samples also count in `all`: 4 outbound + 1 inbound gives five in `all`.
        {"too few outbound falls back to all", {1000}, {-5, -6, -7, -8}, -6},
        {"five outbound win over all", {1, 1, 1, 1, 1, 1, 1}, {60, 70, 80, 90, 100}, 80},
        {"outbound median out of bounds gives zero",
         {1, 2, 3, 4, 5, 6},
         {5000, 5000, 5000, 5000, 5000},
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // SetUp runs once per test, not per row, so samples of a longer row would otherwise leak
        // into the next.
        timedata_clear();
        fill(row.inbound, row.outbound);
        EXPECT_EQ(adjusted_offset_secs(), row.want);
        auto now = adjusted_time_at(1754524800);
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(*now, static_cast<uint64_t>(1754524800 + row.want));
    }
}

TEST_F(TimeDataTest, SameKeyReplacesSample) {
    for (int i = 0; i < 5; ++i) timedata_record_offset("peer", 100 + i, true);
    // One peer, however often it reports, is one sample.
    EXPECT_EQ(adjusted_offset_secs(), 0);
    fill({}, {1, 2, 3, 4});
    // The sorted samples are 1, 2, 3, 4 and one value from "peer", so the median is 3; five
    // separate "peer" samples would have made it 100.
    EXPECT_EQ(adjusted_offset_secs(), 3);
}

TEST_F(TimeDataTest, EmptyTableFollowsSystemClock) {
    using namespace std::chrono;
    auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    auto now = adjusted_now_u64();
    auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(now.has_value());
    // Reading the clock on both sides allows for a second ticking over between the calls.
    EXPECT_GE(*now, static_cast<uint64_t>(before));
    EXPECT_LE(*now, static_cast<uint64_t>(after));
}

TEST_F(TimeDataTest, OffsetAppliedToClock) {
    fill({}, {-100, -100, -100, -100, -100});
    // 100 - 100 lands exactly on the epoch and is accepted, while 99 gives -1 and an error.
    EXPECT_EQ(*adjusted_time_at(100), 0u);
    auto before_epoch = adjusted_time_at(99);
    ASSERT_FALSE(before_epoch.has_value());
    EXPECT_EQ(before_epoch.error(), "adjusted time before unix epoch");

    timedata_clear();
    fill({}, {100, 100, 100, 100, 100});
    // Saturates instead of wrapping around.
    EXPECT_EQ(*adjusted_time_at(INT64_MAX), static_cast<uint64_t>(INT64_MAX));
    // Here the sum is exactly INT64_MAX, the largest that fits without saturating.
    EXPECT_EQ(*adjusted_time_at(INT64_MAX - 100), static_cast<uint64_t>(INT64_MAX));
}

}  // namespace
}  // namespace varnok
