// Block application on a real database: maximal blocks (every per-kind byte limit of the
// block filled), and small blocks of one transfer. Proof of work is bypassed; everything else
// is real (stateless checks, connection, undo record, one synced commit). Three maximal
// blocks: `mixed` (transfers, public and private messages, one sender), `one_sender` and
// `distinct` (transfers only, from one sender or each from its own, funded on the chain).
// For each, the parts of its limit are measured in the same run:
//   ApplyMaximalBlock/<block>: before each application, the block's signatures verified one
//                              after another on one thread, then by the parallel pass on
//                              every checker (outside the timed part).
//   SyncedWrite/<block>:       one synced write of a batch the size of its commit (block,
//                              undo record and the rest), as ApplyMaximalBlock measured it.
// Limit: signatures / (cores x one-thread rate) + one synced write, where cores are the
// processors this process may use (`checkers`: the threads the node checks signatures on).
// MaximalBlockLimit/<block> prints it beside the median application time, and the median of
// each application's ratio to its limit (`over_limit`). On a machine shared with other work the
// process rarely gets all its cores at once, which the one-thread rate cannot show; so each
// application is also set against the block's signatures verified on those cores by the same
// parallel pass just before it, plus the synced write (`over_pass`): what the application
// adds to its own verification.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "../node/tests/chain_test_support.h"
#include "miner/worker_thread.h"
#include "util/parallel.h"

using namespace varnok;
using namespace varnok::testing;

namespace {

const Key FUNDED = Key::numbered(2);
const Key OTHER = Key::numbered(3);
constexpr uint32_t FIRST_DISTINCT = 100000;
// Transfers a maximal block holds: its bytes are the coinbase's (73) and 203 per transfer.
constexpr uint64_t MAX_TRANSFERS = (MAX_SUM_TX_BYTES - 73) / 203;

Key distinct_sender(uint64_t i) {
    return Key::numbered(FIRST_DISTINCT + static_cast<uint32_t>(i));
}

void push_block(Chain& chain, const H256& miner, Body body = {}) {
    Block b = child_block(chain, chain.tip_hash(), miner, std::move(body));
    if (!apply_received_block(chain, b)) std::abort();
}

// A chain whose block-1 reward has matured, and on top of it a block that funds every
// distinct sender; built once and copied for every iteration.
const std::filesystem::path& funded_template() {
    static TempDir dir("bench_tpl");
    static bool built = false;
    if (!built) {
        auto chain = Chain::open(dir.path(), test_hooks());
        push_block(*chain, FUNDED.addr);
        for (uint64_t i = 0; i < COINBASE_MATURITY; ++i) push_block(*chain, OTHER.addr);
        Body funding;
        for (uint64_t i = 0; i < MAX_TRANSFERS; ++i)
            funding.txs.push_back(transfer_raw(FUNDED, distinct_sender(i).addr, 10, 1, i + 1));
        push_block(*chain, OTHER.addr, std::move(funding));
        built = true;
    }
    return dir.path();
}
// FUNDED's next nonce on the template's tip.
constexpr uint64_t FUNDED_NEXT = MAX_TRANSFERS + 1;

enum class Shape { Mixed, OneSender, Distinct };
constexpr Shape SHAPES[] = {Shape::Mixed, Shape::OneSender, Shape::Distinct};
const char* shape_name(Shape s) {
    return s == Shape::Mixed ? "mixed" : s == Shape::OneSender ? "one_sender" : "distinct";
}

Block maximal_block(Chain& chain, Shape shape) {
    Body body;
    uint64_t nonce = FUNDED_NEXT;
    if (shape == Shape::Mixed) {
        const size_t msg_payload = MAX_MSG_BYTES - pub_raw(FUNDED, "bench", "", 0, 0).size();
        for (uint64_t used = 0; used + MAX_MSG_BYTES <= MAX_SUM_MSG_BYTES; used += MAX_MSG_BYTES)
            body.msgs.push_back(
                pub_raw(FUNDED, "bench", std::string(msg_payload, 'p'), 1, nonce++));
    }
    for (uint64_t i = 0; i < MAX_TRANSFERS; ++i)
        body.txs.push_back(shape == Shape::Distinct
                               ? transfer_raw(distinct_sender(i), OTHER.addr, 1, 1, 1)
                               : transfer_raw(FUNDED, OTHER.addr, 1, 1, nonce++));
    if (shape == Shape::Mixed) {
        const size_t ct = MAX_PRIVMSG_BYTES - priv_raw(FUNDED, 0, 0, 0).size();
        for (uint64_t used = 0; used + MAX_PRIVMSG_BYTES <= MAX_SUM_PRIVMSG_BYTES;
             used += MAX_PRIVMSG_BYTES)
            body.privs.push_back(priv_raw(FUNDED, ct, 1, nonce++));
    }
    return child_block(chain, chain.tip_hash(), OTHER.addr, std::move(body));
}

// The figures of one maximal block's limit, as measured in this run.
struct LimitParts {
    std::vector<double> apply_secs;   // one per application of the block
    std::vector<double> verify_secs;  // one-thread verification, just before each application
    std::vector<double> pass_secs;    // parallel verification on every checker, just before it
    std::vector<double> sync_secs;    // one per synced write
    size_t signatures = 0;
    size_t commit_bytes = 0;  // of its synced commit, as last measured
};
LimitParts g_limit[std::size(SHAPES)];

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The maximal blocks on the template's tip, built once (signing them takes seconds).
const Block& the_maximal_block(Shape shape) {
    static const std::vector<Block> blocks = [] {
        TempDir work("bench_block");
        std::filesystem::copy(funded_template(), work.path(),
                              std::filesystem::copy_options::recursive);
        auto chain = Chain::open(work.path(), test_hooks());
        std::vector<Block> out;
        for (Shape s : SHAPES) out.push_back(maximal_block(*chain, s));
        return out;
    }();
    return blocks[static_cast<size_t>(shape)];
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

// Seconds to verify the block's signatures one after another on this thread.
double verify_one_thread_secs(const Block& block) {
    const size_t sigs = signed_count(block);
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < sigs; ++i)
        if (!signature_holds(block, i)) std::abort();
    return seconds_since(t0);
}

// Seconds to verify the block's signatures through the parallel first-failure pass.
double verify_pass_secs(const Block& block, unsigned threads) {
    const size_t n = signed_count(block);
    const auto t0 = std::chrono::steady_clock::now();
    ParallelFirstFailure pass(n, threads,
                              [&block](size_t i) { return !signature_holds(block, i); });
    if (pass.finish() != n) std::abort();
    return seconds_since(t0);
}

// The mixed block's signatures through the parallel first-failure pass on 1 to 8 threads:
// how close the pass comes to threads x the one-thread rate on this machine at this moment.
void BM_VerifyParallel(benchmark::State& state) {
    const Block& block = the_maximal_block(Shape::Mixed);
    const size_t n = signed_count(block);
    const unsigned threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(verify_pass_secs(block, threads));
    state.counters["verify_per_sec"] =
        benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyParallel)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime()
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8);

void BM_ApplyMaximalBlock(benchmark::State& state, Shape shape) {
    TempDir work("bench_max");
    const Block& block = the_maximal_block(shape);
    LimitParts& limit = g_limit[static_cast<size_t>(shape)];
    const size_t items = block.txs.size() + block.msgs.size() + block.priv_msgs.size();
    const size_t bytes = encode_block(block).size();
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(work.path());
        std::filesystem::copy(funded_template(), work.path(),
                              std::filesystem::copy_options::recursive);
        auto chain = Chain::open(work.path(), test_hooks());
        chain->store().set_write_hook_for_test([&limit](const rocksdb::WriteBatch& b, bool synced) {
            if (synced) limit.commit_bytes = b.GetDataSize();
        });
        // A received block arrives decoded; its copy is not part of the application.
        Block received = block;
        limit.verify_secs.push_back(verify_one_thread_secs(block));
        limit.pass_secs.push_back(verify_pass_secs(block, verify_threads()));
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = apply_received_block(*chain, std::move(received));
        limit.apply_secs.push_back(seconds_since(t0));
        if (!r) state.SkipWithError(r.error().c_str());
        state.PauseTiming();
        chain.reset();
        state.ResumeTiming();
    }
    limit.signatures = signed_count(block);
    state.counters["items"] = static_cast<double>(items);
    state.counters["block_bytes"] = static_cast<double>(bytes);
    state.counters["commit_bytes"] = static_cast<double>(limit.commit_bytes);
}

void BM_SyncedWrite(benchmark::State& state, Shape shape) {
    TempDir work("bench_sync");
    LimitParts& limit = g_limit[static_cast<size_t>(shape)];
    auto store = Storage::open(work.file("db"));
    const Bytes value(limit.commit_bytes != 0 ? limit.commit_bytes : 20000000, 0x5a);
    uint64_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        rocksdb::WriteBatch batch;
        const Bytes key = encode_u64_be(n++);
        batch.Put(store->cf_handle(CF_BLOCKS_BY_HASH),
                  rocksdb::Slice(reinterpret_cast<const char*>(key.data()), key.size()),
                  rocksdb::Slice(reinterpret_cast<const char*>(value.data()), value.size()));
        if (!store->write_batch(batch, true)) state.SkipWithError("write failed");
        limit.sync_secs.push_back(seconds_since(t0));
    }
}

void BM_ApplySmallBlock(benchmark::State& state) {
    TempDir work("bench_small");
    std::filesystem::copy(funded_template(), work.path(), std::filesystem::copy_options::recursive);
    auto chain = Chain::open(work.path(), test_hooks());
    uint64_t nonce = FUNDED_NEXT;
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

// The median of `v` as `name`, its lowest and highest as `name`_min and `name`_max.
void set_spread(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
    state.counters[name] = median(v);
    state.counters[name + "_min"] = v.empty() ? 0 : *std::min_element(v.begin(), v.end());
    state.counters[name + "_max"] = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Not a measurement: the limit from the figures above, beside the application. Each
// application is set against the one-thread verification just before it, so that the ratio
// holds while the machine's speed drifts; the median, lowest and highest of those ratios.
void BM_MaximalBlockLimit(benchmark::State& state, Shape shape) {
    for (auto _ : state) {
    }
    const LimitParts& limit = g_limit[static_cast<size_t>(shape)];
    const double cores = static_cast<double>(process_cores().size());
    const double sync = median(limit.sync_secs);
    std::vector<double> ratios, over_pass;
    for (size_t i = 0; i < limit.apply_secs.size() && i < limit.verify_secs.size(); ++i)
        ratios.push_back(limit.apply_secs[i] / (limit.verify_secs[i] / cores + sync));
    for (size_t i = 0; i < limit.apply_secs.size() && i < limit.pass_secs.size(); ++i)
        over_pass.push_back(limit.apply_secs[i] / (limit.pass_secs[i] + sync));
    const double verify = median(limit.verify_secs);
    state.counters["cores"] = cores;
    state.counters["checkers"] = static_cast<double>(verify_threads());
    state.counters["signatures"] = static_cast<double>(limit.signatures);
    state.counters["verify_ms"] = verify / cores * 1000;
    state.counters["sync_ms"] = sync * 1000;
    state.counters["limit_ms"] = (verify / cores + sync) * 1000;
    state.counters["applied_ms"] = median(limit.apply_secs) * 1000;
    set_spread(state, "over_limit", ratios);
    state.counters["pass_ms"] = median(limit.pass_secs) * 1000;
    set_spread(state, "over_pass", over_pass);
}

// Per block: verification and application in turn, the synced write of the commit's size,
// then the limit.
const bool registered = [] {
    for (Shape s : SHAPES) {
        const std::string name = shape_name(s);
        benchmark::RegisterBenchmark(("BM_ApplyMaximalBlock/" + name).c_str(), BM_ApplyMaximalBlock,
                                     s)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_SyncedWrite/" + name).c_str(), BM_SyncedWrite, s)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_MaximalBlockLimit/" + name).c_str(), BM_MaximalBlockLimit,
                                     s)
            ->Iterations(1);
    }
    return true;
}();

}  // namespace
