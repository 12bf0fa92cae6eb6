// Storage costs: the block record codec, and one block transaction's synced commit.
#include <benchmark/benchmark.h>

#include "../node/tests/temp_dir.h"
#include "storage/storage.h"

namespace varnok {
namespace {

// Entry 0 is a fixed 73-byte one, so n = 0 still gives a block with one transaction. The fill byte
// is the low 8 bits of i, so contents repeat every 256 entries.
Block block_with_transfers(size_t n) {
    Block b;
    b.txs.push_back(Bytes(73, 0x01));
    for (size_t i = 0; i < n; ++i) b.txs.push_back(Bytes(203, static_cast<uint8_t>(i)));
    return b;
}

void BM_EncodeBlock(benchmark::State& state) {
    Block b = block_with_transfers(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(encode_block(b));
}
BENCHMARK(BM_EncodeBlock)->Arg(1)->Arg(1000);

void BM_DecodeBlock(benchmark::State& state) {
    // Encoded once before the loop, so the timing covers decoding alone.
    Bytes rec = encode_block(block_with_transfers(static_cast<size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(decode_block(rec));
    // Throughput counts encoded bytes, not the size of the decoded block.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rec.size()));
}
BENCHMARK(BM_DecodeBlock)->Arg(1)->Arg(1000);

// A transaction shaped like a block application: the block, its metadata, index, tip,
// and per transfer two balances and a nonce; then the synced commit.
void BM_CommitBlockTxn(benchmark::State& state) {
    testing::TempDir dir("bench");
    {
        auto store = Storage::open(dir.file("db"));
        size_t transfers = static_cast<size_t>(state.range(0));
        Block b = block_with_transfers(transfers);
        uint64_t height = 0;
        for (auto _ : state) {
            ++height;
            H256 hash;
            // A new height each iteration gives a new hash, so block records are added rather than
            // overwritten.
            std::memcpy(hash.data(), &height, sizeof height);
            auto guard = begin_block_txn(*store);
            (void)store->put_block_by_hash(hash, b);
            (void)store->put_meta(hash, BlockMeta{height, {}, height, {}, {}});
            (void)store->set_main_hash_at(height, hash);
            (void)store->set_best_tip(hash);
            for (size_t i = 0; i < transfers; ++i) {
                H256 a;
                // The low 16 bits of i spread over two bytes keep addresses distinct up to 65,536
                // transfers: i = 300 gives 44 and 1. Later iterations reuse the same addresses and
                // so rewrite the same balance and nonce keys.
                a.bytes[0] = static_cast<uint8_t>(i);
                a.bytes[1] = static_cast<uint8_t>(i >> 8);
                (void)store->state_put(StateKey::balance(a), encode_balance(height));
                (void)store->state_put(StateKey::nonce(a), encode_u64_be(height));
            }
            if (!commit_block_txn(std::move(*guard))) state.SkipWithError("commit failed");
        }
    }
}
// Arg(0) measures the fixed cost, with no balance or nonce writes.
BENCHMARK(BM_CommitBlockTxn)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnok
