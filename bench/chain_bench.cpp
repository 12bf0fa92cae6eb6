// Block application on a real database: a block filled to every per-kind byte limit, and
// small blocks of one transfer. Proof of work is bypassed; everything else is real (stateless
// checks, connection, undo record, one synced commit). The parts of the bound a maximal block
// is held to are measured in the same run:
//   VerifyOneThread: signatures of the maximal block verified one after another on one thread.
//   SyncedWrite:     one synced write of a batch the size of the maximal block's commit
//                    (block, undo record and the rest), as ApplyMaximalBlock measured it.
// Bound: 1.25 x (signatures / (threads x one-thread rate) + one synced write).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "parallel.h"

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

void BM_ApplyMaximalBlock(benchmark::State& state) {
    TempDir work("bench_max");
    Block block;
    size_t items = 0, bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(work.path());
        std::filesystem::copy(funded_template(), work.path(),
                              std::filesystem::copy_options::recursive);
        auto chain = Chain::open(work.path(), test_hooks());
        if (block.txs.empty()) {
            block = maximal_block(*chain);
            items = block.txs.size() + block.msgs.size() + block.priv_msgs.size();
            bytes = encode_block(block).size();
        }
        chain->store().set_write_hook_for_test([](const rocksdb::WriteBatch& b, bool synced) {
            if (synced) g_commit_bytes = b.GetDataSize();
        });
        state.ResumeTiming();
        auto r = apply_received_block(*chain, block);
        if (!r) state.SkipWithError(r.error().c_str());
        state.PauseTiming();
        chain.reset();
        state.ResumeTiming();
    }
    state.counters["items"] = static_cast<double>(items);
    state.counters["block_bytes"] = static_cast<double>(bytes);
    state.counters["commit_bytes"] = static_cast<double>(g_commit_bytes);
}
BENCHMARK(BM_ApplyMaximalBlock)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VerifyOneThread(benchmark::State& state) {
    TempDir work("bench_verify");
    std::filesystem::copy(funded_template(), work.path(), std::filesystem::copy_options::recursive);
    auto chain = Chain::open(work.path(), test_hooks());
    const Block block = maximal_block(*chain);
    size_t sigs = 0;
    for (auto _ : state) {
        sigs = 0;
        for (size_t i = 1; i < block.txs.size(); ++i, ++sigs)
            benchmark::DoNotOptimize(verify_sig(*dec_whole_v1<TransferTx>(block.txs[i])));
        for (const Bytes& m : block.msgs) {
            benchmark::DoNotOptimize(verify_sig(*dec_whole_v1<PlainMsg>(m)));
            ++sigs;
        }
        for (const Bytes& m : block.priv_msgs) {
            benchmark::DoNotOptimize(verify_sig(*dec_whole_v1<PrivMsg>(m)));
            ++sigs;
        }
    }
    state.counters["signatures"] = static_cast<double>(sigs);
    state.counters["threads"] = static_cast<double>(verify_threads());
    state.counters["verify_per_sec"] = benchmark::Counter(
        static_cast<double>(sigs) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyOneThread)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SyncedWrite(benchmark::State& state) {
    TempDir work("bench_sync");
    auto store = Storage::open(work.file("db"));
    const Bytes value(g_commit_bytes != 0 ? g_commit_bytes : 20000000, 0x5a);
    uint64_t n = 0;
    for (auto _ : state) {
        rocksdb::WriteBatch batch;
        const Bytes key = encode_u64_be(n++);
        batch.Put(store->cf_handle(CF_BLOCKS_BY_HASH),
                  rocksdb::Slice(reinterpret_cast<const char*>(key.data()), key.size()),
                  rocksdb::Slice(reinterpret_cast<const char*>(value.data()), value.size()));
        if (!store->write_batch(batch, true)) state.SkipWithError("write failed");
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

}  // namespace
