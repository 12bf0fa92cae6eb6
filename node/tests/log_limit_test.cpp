#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/limit.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;
using Clock = LineLimiter::Clock;

constexpr LogSite ACCEPTED{LogLevel::Info, "t", "a.cpp", 1};
constexpr LogSite ENDED{LogLevel::Warn, "t", "a.cpp", 2};

struct Held {
    const LogSite* site;
    std::string key;
    uint64_t count;
    bool operator==(const Held&) const = default;
};

class LineLimiterTest : public ::testing::Test {
protected:
    // Lines of the site about the key offered at `at`, one every `step`; how many passed.
    int offer(const LogSite& site, const std::string& key, int n, Clock::duration step = {}) {
        int passed = 0;
        for (int i = 0; i < n; ++i) {
            passed += limiter_.admit(site, key, at_, summary_) ? 1 : 0;
            at_ += step;
        }
        return passed;
    }

    LineLimiter limiter_{5, 1, 3};  // five at once, one a second, three senders
    Clock::time_point at_{};
    std::vector<Held> held_;
    LineLimiter::Summary summary_ = [this](const LogSite& s, const std::string& k, uint64_t n) {
        held_.push_back({&s, k, n});
    };
};

TEST_F(LineLimiterTest, FewLinesPerKindAndSenderThenOneSummary) {
    // A storm of 10,000 lines of one kind from one sender within a second: five pass.
    EXPECT_EQ(offer(ACCEPTED, "1.2.3.4", 10000, 100us), 5);
    // Another kind, another sender: allowances of their own.
    EXPECT_EQ(offer(ENDED, "1.2.3.4", 10), 5);
    EXPECT_EQ(offer(ACCEPTED, "1.2.3.5", 10), 5);
    EXPECT_TRUE(held_.empty());
    // A second later one more line passes, after the count of those held back.
    at_ += 1s;
    EXPECT_EQ(offer(ACCEPTED, "1.2.3.4", 3), 1);
    EXPECT_EQ(held_, (std::vector<Held>{{&ACCEPTED, "1.2.3.4", 9995}}));
    // The sweep tells the rest (the two lines just held back, and the others' five each).
    held_.clear();
    limiter_.sweep(at_, summary_);
    EXPECT_EQ(held_.size(), 3u);
    for (const Held& h : held_)
        EXPECT_EQ(h.count, h.site == &ACCEPTED && h.key == "1.2.3.4" ? 2u : 5u);
    // Nothing held back since: the next sweep is silent; once at full allowance, forgotten.
    held_.clear();
    limiter_.sweep(at_ + 1s, summary_);
    EXPECT_TRUE(held_.empty());
    limiter_.sweep(at_ + 10s, summary_);
    EXPECT_EQ(limiter_.tracked(), 0u);
}

TEST_F(LineLimiterTest, SteadyLinesAtTheAllowancePassAll) {
    EXPECT_EQ(offer(ENDED, "peer", 100, 1s), 100);
    EXPECT_TRUE(held_.empty());
}

TEST_F(LineLimiterTest, SendersPastTheTrackedNumberShareOneAllowance) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(offer(ENDED, "10.0.0." + std::to_string(i), 1), 1);
    // Three senders tracked: the rest of a storm of new addresses counts as one sender.
    int passed = 0;
    for (int i = 3; i < 1000; ++i) passed += offer(ENDED, "10.0.0." + std::to_string(i), 1);
    EXPECT_EQ(passed, 5);
    limiter_.sweep(at_, summary_);
    EXPECT_EQ(held_, (std::vector<Held>{{&ENDED, "other senders", 992}}));
}

TEST(LineLimiterKinds, ManySendersShareTheKindsAllowance) {
    // Per sender five at once and one a second; per kind eight at once and two a second.
    LineLimiter limiter{5, 1, 1000, 8, 2};
    std::vector<Held> held;
    LineLimiter::Summary summary = [&](const LogSite& s, const std::string& k, uint64_t n) {
        held.push_back({&s, k, n});
    };
    Clock::time_point at{};
    auto wave = [&](int senders, int lines) {
        int passed = 0;
        for (int i = 0; i < senders; ++i) {
            for (int k = 0; k < lines; ++k) {
                passed += limiter.admit(ENDED, "2001:db8::" + std::to_string(i), at, summary);
            }
        }
        return passed;
    };
    // 400 new senders at once, one line each: eight lines of the kind pass.
    EXPECT_EQ(wave(400, 1), 8);
    EXPECT_EQ(limiter.admit(ACCEPTED, "2001:db8::1", at, summary), true);  // another kind
    EXPECT_TRUE(held.empty());
    // Ten seconds on, the kind's allowance is full again; the summary of what it held back
    // comes before the next line.
    at += 10s;
    EXPECT_EQ(wave(400, 1), 8);
    EXPECT_EQ(held, (std::vector<Held>{{&ENDED, "other senders", 392}}));
    // A sweep tells many senders' held-back lines as one line for the kind: four senders
    // of ten lines, 20 held back by their own allowances and 12 by the kind's.
    held.clear();
    at += 10s;
    EXPECT_EQ(wave(4, 10), 8);
    limiter.sweep(at, summary);
    EXPECT_EQ(held, (std::vector<Held>{{&ENDED, "other senders", 392}, {&ENDED, "4 senders", 32}}));
}

}  // namespace
}  // namespace varnok
