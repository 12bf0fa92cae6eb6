// Block application on a real database: a block filled to every per-kind byte limit, and
// small blocks of one transfer. Proof of work is bypassed; everything else is real (stateless
// checks, connection, undo record, one synced commit). The parts of the bound a maximal block
// is held to are measured in the same run:
//   VerifyOneThread: signatures of the maximal block verified one after another on one thread.
//   SyncedWrite:     one synced write of a batch the size of the maximal block's commit
//                    (block, undo record and the rest), as ApplyMaximalBlock measured it.
// Bound: 1.25 x (signatures / (threads x one-thread rate) + one synced write). MaximalBlockBound
// prints it beside the median application time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "util/parallel.h"

#include "../node/tests/chain_test_support.h"

using namespace varnok;
using namespace varnok::testing;

namespace {

const Key FUNDED = Key::numbered(2);
const Key OTHER = Key::numbered(3);

// A chain whose block-1 reward has matured, built once and copied for every iteration.
const std::filesystem::path& funded_template() {
    static TempDir dir("bench_tpl");
    static bool built = false;
    if (!built) {
        auto chain = Chain::open(dir.path(), test_hooks());
        auto push = [&](const H256& miner) {
            Block b = child_block(*chain, chain->tip_hash(), miner);
            if (!apply_received_block(*chain, b)) std::abort();
        };
        push(FUNDED.addr);
        for (uint64_t i = 0; i < COINBASE_MATURITY; ++i) push(OTHER.addr);
        built = true;
    }
    return dir.path();
}

// Transfers, public and private messages up to each kind's byte limit, all from one sender.
Block maximal_block(Chain& chain) {
    Body body;
    uint64_t nonce = 1;
    const size_t msg_payload = MAX_MSG_BYTES - pub_raw(FUNDED, "bench", "", 0, 0).size();
    for (uint64_t used = 0; used + MAX_MSG_BYTES <= MAX_SUM_MSG_BYTES; used += MAX_MSG_BYTES)
        body.msgs.push_back(pub_raw(FUNDED, "bench", std::string(msg_payload, 'p'), 1, nonce++));
    for (uint64_t used = 73; used + 203 <= MAX_SUM_TX_BYTES; used += 203)
        body.txs.push_back(transfer_raw(FUNDED, OTHER.addr, 1, 1, nonce++));
    const size_t ct = MAX_PRIVMSG_BYTES - priv_raw(FUNDED, 0, 0, 0).size();
    for (uint64_t used = 0; used + MAX_PRIVMSG_BYTES <= MAX_SUM_PRIVMSG_BYTES;
         used += MAX_PRIVMSG_BYTES)
        body.privs.push_back(priv_raw(FUNDED, ct, 1, nonce++));
    return child_block(chain, chain.tip_hash(), OTHER.addr, std::move(body));
}

// Bytes of the maximal block's synced commit, as last measured.
size_t g_commit_bytes = 0;

// The figures of the bound, as measured in this run.
struct BoundParts {
    std::vector<double> apply_secs;  // one per application of the maximal block
    std::vector<double> sync_secs;   // one per synced write
    double verify_per_sec = 0;
    size_t signatures = 0;
} g_bound;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The maximal block on the template's tip, built once (signing it takes seconds).
const Block& the_maximal_block() {
    static const Block block = [] {
        TempDir work("bench_block");
        std::filesystem::copy(funded_template(), work.path(),
                              std::filesystem::copy_options::recursive);
        auto chain = Chain::open(work.path(), test_hooks());
        return maximal_block(*chain);
    }();
    return block;
}

// Signed items of a block in one index range: transfers, public, then private messages.
size_t signed_count(const Block& b) {
    return b.txs.size() - 1 + b.msgs.size() + b.priv_msgs.size();
}

bool signature_holds(const Block& b, size_t i) {
    const size_t n_tx = b.txs.size() - 1;
    if (i < n_tx) return verify_sig(*dec_whole_v1<TransferTx>(b.txs[i + 1]));
    i -= n_tx;
    if (i < b.msgs.size()) return verify_sig(*dec_whole_v1<PlainMsg>(b.msgs[i]));
    return verify_sig(*dec_whole_v1<PrivMsg>(b.priv_msgs[i - b.msgs.size()]));
}

void BM_VerifyOneThread(benchmark::State& state) {
    const Block& block = the_maximal_block();
    const size_t sigs = signed_count(block);
    double secs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < sigs; ++i)
            if (!signature_holds(block, i)) state.SkipWithError("a signature failed");
        secs += seconds_since(t0);
    }
    const double checked = static_cast<double>(sigs) * static_cast<double>(state.iterations());
    g_bound.verify_per_sec = checked / secs;
    g_bound.signatures = sigs;
    state.counters["signatures"] = static_cast<double>(sigs);
    state.counters["threads"] = static_cast<double>(verify_threads());
    state.counters["verify_per_sec"] = benchmark::Counter(checked, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyOneThread)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same signatures through the parallel first-failure pass on 1 to 8 threads: how close
// the pass comes to threads x the one-thread rate on this machine at this moment.
void BM_VerifyParallel(benchmark::State& state) {
    const Block& block = the_maximal_block();
    const size_t n = signed_count(block);
    const unsigned threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        ParallelFirstFailure pass(n, threads,
                                  [&block](size_t i) { return !signature_holds(block, i); });
        if (pass.finish() != n) state.SkipWithError("a signature failed");
    }
    state.counters["verify_per_sec"] = benchmark::Counter(
        static_cast<double>(n) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyParallel)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime()
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8);

void BM_ApplyMaximalBlock(benchmark::State& state) {
    TempDir work("bench_max");
    const Block& block = the_maximal_block();
    const size_t items = block.txs.size() + block.msgs.size() + block.priv_msgs.size();
    const size_t bytes = encode_block(block).size();
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(work.path());
        std::filesystem::copy(funded_template(), work.path(),
                              std::filesystem::copy_options::recursive);
        auto chain = Chain::open(work.path(), test_hooks());
        chain->store().set_write_hook_for_test([](const rocksdb::WriteBatch& b, bool synced) {
            if (synced) g_commit_bytes = b.GetDataSize();
        });
        // A received block arrives decoded; its copy is not part of the application.
        Block received = block;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = apply_received_block(*chain, std::move(received));
        g_bound.apply_secs.push_back(seconds_since(t0));
        if (!r) state.SkipWithError(r.error().c_str());
        state.PauseTiming();
        chain.reset();
        state.ResumeTiming();
    }
    state.counters["items"] = static_cast<double>(items);
    state.counters["block_bytes"] = static_cast<double>(bytes);
    state.counters["commit_bytes"] = static_cast<double>(g_commit_bytes);
}
BENCHMARK(BM_ApplyMaximalBlock)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SyncedWrite(benchmark::State& state) {
    TempDir work("bench_sync");
    auto store = Storage::open(work.file("db"));
    const Bytes value(g_commit_bytes != 0 ? g_commit_bytes : 20000000, 0x5a);
    uint64_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        rocksdb::WriteBatch batch;
        const Bytes key = encode_u64_be(n++);
        batch.Put(store->cf_handle(CF_BLOCKS_BY_HASH),
                  rocksdb::Slice(reinterpret_cast<const char*>(key.data()), key.size()),
                  rocksdb::Slice(reinterpret_cast<const char*>(value.data()), value.size()));
        if (!store->write_batch(batch, true)) state.SkipWithError("write failed");
        g_bound.sync_secs.push_back(seconds_since(t0));
    }
}
BENCHMARK(BM_SyncedWrite)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ApplySmallBlock(benchmark::State& state) {
    TempDir work("bench_small");
    std::filesystem::copy(funded_template(), work.path(), std::filesystem::copy_options::recursive);
    auto chain = Chain::open(work.path(), test_hooks());
    uint64_t nonce = 1;
    for (auto _ : state) {
        state.PauseTiming();
        Block b = child_block(*chain, chain->tip_hash(), OTHER.addr,
                              {{transfer_raw(FUNDED, OTHER.addr, 1, 1, nonce++)}});
        state.ResumeTiming();
        auto r = apply_received_block(*chain, std::move(b));
        if (!r) state.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(BM_ApplySmallBlock)->Unit(benchmark::kMicrosecond)->Iterations(300);

// Not a measurement: the bound from the figures above, beside the median application.
void BM_MaximalBlockBound(benchmark::State& state) {
    for (auto _ : state) {
    }
    const double threads = static_cast<double>(verify_threads());
    const double verify = g_bound.verify_per_sec > 0
                              ? static_cast<double>(g_bound.signatures) /
                                    (threads * g_bound.verify_per_sec)
                              : 0;
    const double sync = median(g_bound.sync_secs);
    const double bound = 1.25 * (verify + sync);
    const double applied = median(g_bound.apply_secs);
    state.counters["verify_ms"] = verify * 1000;
    state.counters["sync_ms"] = sync * 1000;
    state.counters["bound_ms"] = bound * 1000;
    state.counters["applied_ms"] = applied * 1000;
    state.counters["applied_over_bound"] = bound > 0 ? applied / bound : 0;
}
BENCHMARK(BM_MaximalBlockBound)->Iterations(1);

}  // namespace
