// Proof-of-work hashing.
//   Kernel/<name>:      one kernel on one core (items_per_second = hashes per second), every
//                       kernel the CPU runs plus the 16-lane AVX-512 kernel that reuses only
//                       the first block's state.
//   ChosenThreads/<n>:  the measured choice in the solo worker loop on n pinned threads for
//                       two seconds (0 = every core of the process); `per_thread` is the
//                       rate divided by n.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "miner/pow_kernel.h"
#include "miner/solo.h"
#include "miner/worker_thread.h"

namespace varnok {
namespace {

PowMidstate sample_midstate() {
    std::array<uint8_t, POW_LEN_V1> pre{};
    for (size_t i = 0; i < pre.size(); ++i) pre[i] = static_cast<uint8_t>(i * 31 + 7);
    return make_pow_midstate(pre);
}

void kernel_bench(benchmark::State& state, const PowKernel* k) {
    if (!k->supported()) {
        state.SkipWithError("not supported on this CPU");
        return;
    }
    const PowMidstate m = sample_midstate();
    PowDigests out;
    uint64_t nonce = 0;
    for (auto _ : state) {
        k->hash(m, nonce, 1, out);
        benchmark::DoNotOptimize(out.w[0][0]);
        nonce += k->lanes;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k->lanes));
    if (k == &chosen_pow_kernel()) state.SetLabel("chosen");
}

void chosen_threads(benchmark::State& state) {
    uint64_t n = static_cast<uint64_t>(state.range(0));
    if (n == 0) n = process_cores().size();
    Header h;
    h.version = 1;
    h.height = 5;
    h.extra.fill('b');
    for (auto _ : state) {
        auto hashes = make_counter();
        auto cancel = make_flag();
        auto stop = make_flag();
        auto channel = std::make_shared<NonceChannel>();
        const auto start = std::chrono::steady_clock::now();
        std::vector<WorkerThread> workers;
        for (uint64_t i = 0; i < n; ++i) {
            MiningJob job;
            job.header = h;
            job.target = H256::zero();
            job.thread_index = i;
            job.thread_count = n;
            job.tries_per_thread = UINT64_MAX;
            job.start = start;
            job.duration_secs = 2;
            job.cancel = cancel;
            job.stop = stop;
            job.hashes = hashes;
            job.sender = channel;
            channel->add_sender();
            workers.emplace_back([job]() mutable { miner_worker_main(std::move(job)); });
        }
        for (auto& w : workers) w.join();
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(secs);
        state.counters["H/s"] = double(hashes->load()) / secs;
        state.counters["per_thread"] = double(hashes->load()) / secs / double(n);
    }
    state.SetLabel(std::string(chosen_pow_kernel().name) + ", " + std::to_string(n) + " threads");
}

const bool registered = [] {
    for (const PowKernel& k : pow_kernels())
        benchmark::RegisterBenchmark(("Kernel/" + std::string(k.name)).c_str(), kernel_bench, &k)
            ->MinTime(1.0);
    benchmark::RegisterBenchmark("Kernel/avx512-x16-first-block-only", kernel_bench,
                                 &pow_kernel_first_block_only())
        ->MinTime(1.0);
    benchmark::RegisterBenchmark("ChosenThreads", chosen_threads)
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Arg(0)
        ->Iterations(1)
        ->UseManualTime();
    return true;
}();

}  // namespace
}  // namespace varnok
