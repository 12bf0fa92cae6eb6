// Finds the first failing item of a list on several threads, with the answer a sequential
// scan gives.
//
//   ParallelFirstFailure pass(items.size(), threads, [&](size_t i) { return !check(i); });
//   ... other work on this thread ...
//   size_t bad = pass.finish();   // items.size() when none fails
//
// `bad` must be safe to call from several threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace varnok {

class ParallelFirstFailure {
public:
    // Starts up to threads - 1 workers at once; the caller joins in at finish().
    ParallelFirstFailure(size_t n, unsigned threads, std::function<bool(size_t)> bad);
    ~ParallelFirstFailure();
    ParallelFirstFailure(const ParallelFirstFailure&) = delete;
    ParallelFirstFailure& operator=(const ParallelFirstFailure&) = delete;

    // Smallest index for which `bad` holds, or n.
    size_t finish();

private:
    void work();
    void join();

    const size_t n_;
    const size_t chunks_;
    std::function<bool(size_t)> bad_;
    std::atomic<size_t> next_chunk_{0};
    std::atomic<size_t> first_bad_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> pool_;
};

// Runs body(i) for every i in [0, n) on up to `threads` threads (the caller among them) and
// returns when all are done. `body` must be safe to call from several threads at once.
void parallel_for(size_t n, unsigned threads, const std::function<void(size_t)>& body);

// The number of threads to spread signature checks over: the processors this process may run on.
unsigned verify_threads();

}  // namespace varnok
