#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/parallel.h"

using namespace varnok;

namespace {

// Restricts the calling thread (and the threads it starts) to some processors; restores the
// previous set when it goes.
class AffinityScope {
public:
    explicit AffinityScope(const std::vector<int>& cpus) {
        EXPECT_EQ(sched_getaffinity(0, sizeof(saved_), &saved_), 0);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus) CPU_SET(c, &set);
        ok_ = sched_setaffinity(0, sizeof(set), &set) == 0;
    }
    ~AffinityScope() { sched_setaffinity(0, sizeof(saved_), &saved_); }
    bool ok() const { return ok_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return {};
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// A pinned process starts no more checkers than it has processors, whatever the machine has.
TEST(VerifyThreads, FollowTheProcessorsTheProcessMayUse) {
    const std::vector<int> all = allowed_cpus();
    ASSERT_FALSE(all.empty());
    for (size_t keep : {size_t{1}, size_t{2}}) {
        if (keep > all.size()) continue;
        SCOPED_TRACE(keep);
        AffinityScope scope(std::vector<int>(all.begin(), all.begin() + keep));
        ASSERT_TRUE(scope.ok());
        EXPECT_EQ(verify_threads(), keep);

        // The checks of a long list run on that many threads, not on one per processor of
        // the machine.
        std::mutex m;
        std::set<std::thread::id> seen;
        parallel_for(4096, verify_threads(), [&](size_t) {
            std::lock_guard lock(m);
            seen.insert(std::this_thread::get_id());
        });
        EXPECT_LE(seen.size(), keep);
    }
    // Back on every processor it had.
    EXPECT_EQ(verify_threads(), all.size());
}

// The first failing index is the one a sequential scan finds, wherever the failures lie and
// however many threads share the list.
TEST(ParallelFirstFailure, FindsTheLowestFailingIndex) {
    struct Case {
        size_t n;
        std::vector<size_t> bad;
    };
    const Case cases[] = {
        {0, {}},
        {5, {}},
        {5, {3}},
        {1000, {}},
        {1000, {0}},
        {1000, {999}},
        {1000, {17, 500, 998}},
        {1000, {640, 15}},
    };
    for (const Case& c : cases) {
        for (unsigned threads : {1u, 3u, 8u}) {
            std::vector<bool> fails(c.n, false);
            for (size_t i : c.bad) fails[i] = true;
            ParallelFirstFailure pass(c.n, threads, [&](size_t i) { return fails[i]; });
            const size_t want = c.bad.empty() ? c.n : *std::min_element(c.bad.begin(), c.bad.end());
            EXPECT_EQ(pass.finish(), want) << "n " << c.n << " threads " << threads;
        }
    }
}

}  // namespace
