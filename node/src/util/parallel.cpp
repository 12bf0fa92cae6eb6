#include "util/parallel.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

namespace varnok {

namespace {
// Below this many items a thread start costs more than the work it would share.
constexpr size_t PARALLEL_MIN_ITEMS = 32;
constexpr size_t CHUNK_ITEMS = 16;
}  // namespace

unsigned verify_threads() {
    // The processors this process may run on (taskset, cgroup cpusets), not the machine's: more
    // checkers than those only take turns. One system call, no files read.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

ParallelFirstFailure::ParallelFirstFailure(size_t n, unsigned threads,
                                           std::function<bool(size_t)> bad)
    : n_(n), chunks_((n + CHUNK_ITEMS - 1) / CHUNK_ITEMS), bad_(std::move(bad)), first_bad_(n) {
    if (threads <= 1 || n < PARALLEL_MIN_ITEMS) return;
    size_t helpers = std::min<size_t>(threads, chunks_) - 1;
    pool_.reserve(helpers);
    try {
        for (size_t t = 0; t < helpers; ++t) pool_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Fewer threads than asked: the ones running and the caller share all chunks.
    }
}

ParallelFirstFailure::~ParallelFirstFailure() {
    stop_.store(true);
    join();
}

size_t ParallelFirstFailure::finish() {
    work();
    join();
    return first_bad_.load();
}

// Workers take chunks in ascending order and share the lowest failing index seen; a chunk is
// left only when it lies past that index, so every item before the first failure is checked.
void ParallelFirstFailure::work() {
    for (;;) {
        size_t c = next_chunk_.fetch_add(1, std::memory_order_relaxed);
        if (c >= chunks_) return;
        size_t end = std::min(n_, (c + 1) * CHUNK_ITEMS);
        for (size_t i = c * CHUNK_ITEMS; i < end; ++i) {
            if (stop_.load(std::memory_order_relaxed)) return;
            if (i > first_bad_.load(std::memory_order_relaxed)) return;
            if (bad_(i)) {
                size_t seen = first_bad_.load(std::memory_order_relaxed);
                while (i < seen && !first_bad_.compare_exchange_weak(seen, i)) {
                }
                break;
            }
        }
    }
}

void parallel_for(size_t n, unsigned threads, const std::function<void(size_t)>& body) {
    ParallelFirstFailure pass(n, threads, [&body](size_t i) {
        body(i);
        return false;
    });
    pass.finish();
}

void ParallelFirstFailure::join() {
    for (auto& t : pool_) {
        if (t.joinable()) t.join();
    }
}

}  // namespace varnok
