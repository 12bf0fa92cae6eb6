// Bounded polls for tests: a condition that another thread makes true, waited for with a
// deadline so that a fault fails the test instead of hanging it.
//
//   ASSERT_TRUE(testing::wait_until([&] { return done.load(); }, std::chrono::seconds(30)));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace varnok::testing {

// Polls `cond` every 20 ms for at most `limit`.
inline bool wait_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace varnok::testing
