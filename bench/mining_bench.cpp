// Proof-of-work hashing and block templates.
//   Kernel/<name>:      one kernel on one core (items_per_second = hashes per second), every
//                       kernel the CPU runs plus the 16-lane AVX-512 kernel that reuses only
//                       the first block's state.
//   KernelVsFirstBlockOnly/<name>: a wide kernel against that reference on the same thread,
//                       in turn; `ratio_median` is the median of ten pairs' rate ratios.
//   ChosenThreads/<n>:  the measured choice in the solo worker loop on n pinned threads for
//                       two seconds (0 = every core of the process); `per_thread` is the
//                       rate divided by n.
//   WorkerLoopVsKernel: on one pinned thread, the bare chosen kernel and the solo worker loop
//                       around it, 2^23 nonces each, in turn ten times, as hashes per CPU
//                       second of the thread (the machine may be shared); `ratio` is the
//                       loop's best rate over the kernel's best, `ratio_median` the median
//                       of the ten pairs' ratios.
//   Template/<state>:   block template assembly on one thread with 80,000 pending items
//                       (1,600 senders of 50): `cold` with no remembered signature checks
//                       (the first template after start, the pool loaded from disk),
//                       `admitted` with the items' checks recorded by admission (the first
//                       template of a pool this process admitted), `warm` after one (any
//                       later template, on this tip or a later one, checks only the new
//                       items). On the processors the process may use (`threads`).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "../node/tests/chain_test_support.h"
#include "../node/tests/template_pool.h"
#include "miner/pow_kernel.h"
#include "miner/solo.h"
#include "miner/template.h"
#include "miner/worker_thread.h"
#include "pool/pool.h"
#include "util/parallel.h"
#include "util/signed_items.h"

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

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU seconds of the calling thread: the machine may be shared, so rates are taken per second
// of the thread's own CPU time.
double thread_cpu_secs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Hashes per CPU second of the bare kernel, hashing `count` nonces back to back.
double bare_kernel_rate(const PowKernel& k, uint64_t count) {
    const PowMidstate m = sample_midstate();
    PowDigests out;
    uint64_t nonce = 0;
    const double c0 = thread_cpu_secs();
    for (uint64_t done = 0; done < count; done += k.lanes) {
        k.hash(m, nonce, 1, out);
        benchmark::DoNotOptimize(out.w[0][0]);
        nonce += k.lanes;
    }
    return double(count) / (thread_cpu_secs() - c0);
}

// Hashes per CPU second of the solo worker loop, ended by a tries cap of `count`.
double worker_loop_rate(const PowKernel& k, uint64_t count) {
    Header h;
    h.version = 1;
    h.height = 5;
    h.extra.fill('b');
    MiningJob job;
    job.header = h;
    job.target = H256::zero();
    job.thread_index = 0;
    job.thread_count = 1;
    job.tries_per_thread = count;
    job.duration_secs = 3600;
    job.cancel = make_flag();
    job.stop = make_flag();
    job.hashes = make_counter();
    job.sender = std::make_shared<NonceChannel>();
    job.sender->add_sender();
    job.kernel = &k;
    auto hashes = job.hashes;
    const double c0 = thread_cpu_secs();
    job.start = std::chrono::steady_clock::now();
    miner_worker_main(std::move(job));
    return double(hashes->load()) / (thread_cpu_secs() - c0);
}

void worker_loop_vs_kernel(benchmark::State& state) {
    const PowKernel& k = chosen_pow_kernel();
    constexpr uint64_t COUNT = 1ull << 23;
    constexpr int PAIRS = 10;
    std::vector<double> kernel, loop, ratio;
    for (auto _ : state) {
        std::thread([&] {
            pin_to_core(0);
            for (int i = 0; i < PAIRS; ++i) {
                kernel.push_back(bare_kernel_rate(k, COUNT));
                loop.push_back(worker_loop_rate(k, COUNT));
                ratio.push_back(loop.back() / kernel.back());
            }
        }).join();
    }
    std::sort(ratio.begin(), ratio.end());
    const double best_kernel = *std::max_element(kernel.begin(), kernel.end());
    const double best_loop = *std::max_element(loop.begin(), loop.end());
    state.counters["kernel_H/s"] = best_kernel;
    state.counters["loop_H/s"] = best_loop;
    state.counters["ratio"] = best_loop / best_kernel;
    state.counters["ratio_median"] = (ratio[PAIRS / 2 - 1] + ratio[PAIRS / 2]) / 2;
    state.SetLabel(std::string(k.name) + ", per CPU second of the thread");
}

// A kernel against the 16-lane kernel that reuses only the first block's state, on this
// thread, in turn ten times: the median of the ten pairs' ratios of hashes per CPU second.
void kernel_vs_first_block_only(benchmark::State& state, const PowKernel* k) {
    const PowKernel& ref = pow_kernel_first_block_only();
    if (!k->supported() || !ref.supported()) {
        state.SkipWithError("not supported on this CPU");
        return;
    }
    constexpr uint64_t COUNT = 1ull << 22;
    constexpr int PAIRS = 10;
    std::vector<double> ratio;
    for (auto _ : state) {
        for (int i = 0; i < PAIRS; ++i) {
            const double a = bare_kernel_rate(*k, COUNT);
            ratio.push_back(a / bare_kernel_rate(ref, COUNT));
        }
    }
    std::sort(ratio.begin(), ratio.end());
    state.counters["ratio_min"] = ratio.front();
    state.counters["ratio_median"] = (ratio[PAIRS / 2 - 1] + ratio[PAIRS / 2]) / 2;
    state.counters["ratio_max"] = ratio.back();
    if (k == &chosen_pow_kernel()) state.SetLabel("chosen");
}

// A chain with 80,000 pending items, built once.
struct TemplateChain {
    testing::TempDir dir{"bench_template"};
    std::shared_ptr<Chain> chain = Chain::open(dir.path(), testing::test_hooks());
    TemplateChain() {
        const testing::TemplatePool p = testing::make_template_pool(1600, 50, 80000);
        if (!put_pending(chain->store(), PoolKind::Tx, p.tx) ||
            !put_pending(chain->store(), PoolKind::Pub, p.pub) ||
            !put_pending(chain->store(), PoolKind::Priv, p.priv))
            std::abort();
    }
};

enum class TemplateStart { Cold, Admitted, Warm };

void template_assembly(benchmark::State& state, TemplateStart start) {
    static TemplateChain tc;
    const H256 miner = testing::Key::numbered(1).addr;
    const bool warm = start == TemplateStart::Warm;
    size_t items = 0;
    double cpu = 0;
    forget_signed_items();
    if (start == TemplateStart::Admitted) {
        // What admission records: the items whose signature holds.
        std::vector<std::pair<PoolKind, Bytes>> all;
        walk_pending(tc.chain->store(), [&all](PoolKind kind, ByteView raw) {
            all.emplace_back(kind, Bytes(raw.begin(), raw.end()));
            return true;
        });
        parallel_for(all.size(), verify_threads(), [&all](size_t i) {
            const auto& [kind, raw] = all[i];
            bool held = false;
            if (kind == PoolKind::Tx) {
                if (auto t = dec_whole_v1<TransferTx>(raw)) held = verify_sig(*t);
            } else if (kind == PoolKind::Pub) {
                if (auto m = dec_whole_v1<PlainMsg>(raw)) held = verify_sig(*m);
            } else if (auto m = dec_whole_v1<PrivMsg>(raw)) {
                held = verify_sig(*m);
            }
            if (held) record_signature_held(raw);
        });
    }
    for (auto _ : state) {
        TemplateSigCache cache;
        if (warm && !assemble_candidate(*tc.chain, miner, &cache)) std::abort();
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_secs();
        auto b = assemble_candidate(*tc.chain, miner, &cache);
        cpu = std::max(cpu, thread_cpu_secs() - c0);
        state.SetIterationTime(seconds_since(t0));
        if (!b) std::abort();
        items = b->txs.size() - 1 + b->msgs.size() + b->priv_msgs.size();
    }
    state.counters["cpu_ms_max"] = cpu * 1000;
    state.counters["pending"] = 80000;
    state.counters["threads"] = double(verify_threads());
    state.counters["selected"] = double(items);
}

const bool registered = [] {
    for (const PowKernel& k : pow_kernels())
        benchmark::RegisterBenchmark(("Kernel/" + std::string(k.name)).c_str(), kernel_bench, &k)
            ->MinTime(1.0);
    benchmark::RegisterBenchmark("Kernel/avx512-x16-first-block-only", kernel_bench,
                                 &pow_kernel_first_block_only())
        ->MinTime(1.0);
    for (const PowKernel& k : pow_kernels())
        if (k.lanes >= 8)
            benchmark::RegisterBenchmark(("KernelVsFirstBlockOnly/" + std::string(k.name)).c_str(),
                                         kernel_vs_first_block_only, &k)
                ->Iterations(1);
    benchmark::RegisterBenchmark("ChosenThreads", chosen_threads)
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Arg(0)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RegisterBenchmark("WorkerLoopVsKernel", worker_loop_vs_kernel)->Iterations(1);
    benchmark::RegisterBenchmark("Template/cold", template_assembly, TemplateStart::Cold)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Template/admitted", template_assembly, TemplateStart::Admitted)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Template/warm", template_assembly, TemplateStart::Warm)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
}  // namespace varnok
