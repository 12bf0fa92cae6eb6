// A flood of free public messages into the pending pool of a real database, as a hostile peer
// sends them: fee 0, 1,150 bytes each, a new sender every 50 items, paced at a given rate.
//   Flood/n/rate: n items offered at `rate` a second. Reported:
//     list_mb_written   bytes of pool lists the store wrote (its write seam)
//     io_mb_written     bytes the process passed to write(2) (the database's log, flushes
//                       and compactions included)
//     peak_rss_mb       peak resident size of the process
//     pool_mb           the pool's item bytes at the end
//     admit_us_empty    mean time of one admission on an empty pool (unpaced)
//     admit_us_full     the same at n pending
//     unfunded_us       mean time to refuse a transfer with no funds at n pending
//     block_ms_empty    mean of 5 block transactions that remove 50 items and expire, on a
//                       pool of at most 500 items
//     block_ms_flood    mean of the same every 2,000 items during the flood (and its max)
//     last_height_us    one read of the last height beside the lists, at n pending
//   The budget is VARNOK_POOL_WRITE_BPS, read by the pool.
#include <benchmark/benchmark.h>
#include <rocksdb/write_batch.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../node/tests/flood_items.h"
#include "../node/tests/temp_dir.h"
#include "../node/tests/test_keys.h"
#include "params.h"
#include "pool/pool.h"
#include "storage/records.h"
#include "storage/storage.h"

namespace varnok {
namespace {

using testing::flood_items;
using testing::Key;
using Clock = std::chrono::steady_clock;

uint64_t io_written() {
    std::ifstream in("/proc/self/io");
    std::string name;
    uint64_t value = 0;
    while (in >> name >> value)
        if (name == "wchar:") return value;
    return 0;
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Mean microseconds per admission of the items, unpaced.
double admit_us(Storage& store, const std::vector<Bytes>& items) {
    auto t0 = Clock::now();
    for (const Bytes& raw : items)
        if (!add_pending(store, PoolKind::Pub, raw)) throw std::runtime_error("flood item refused");
    return us_since(t0) / static_cast<double>(items.size());
}

// A block transaction that removes the given items and expires, committed.
double block_ms(Storage& store, const std::vector<Bytes>& included) {
    auto t0 = Clock::now();
    auto lock = lock_pool();
    auto guard = begin_block_txn_holding(store, lock);
    if (!guard) throw std::runtime_error(guard.error());
    (void)remove_pending_raws(store, PoolKind::Pub, included);
    (void)mempool_gc(store, store.last_height_or_absent().value_or(0));
    if (auto r = commit_block_txn(std::move(*guard)); !r) throw std::runtime_error(r.error());
    return us_since(t0) / 1000.0;
}

void BM_Flood(benchmark::State& state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    const double rate = static_cast<double>(state.range(1));
    for (auto _ : state) {
        testing::TempDir dir("pool_flood_bench");
        auto store = Storage::open(dir.file("db"));
        // A node's store holds its last height beside the lists.
        if (!store->put(CF_META, as_bytes(META_LAST_HEIGHT), encode_u64_be(1)))
            throw std::runtime_error("last height");
        std::atomic<uint64_t> list_bytes{0};
        store->set_write_hook_for_test(
            [&](const rocksdb::WriteBatch& b, bool) { list_bytes += b.GetDataSize(); });
        mempool_load(*store);

        // Costs on an empty pool, then the pool emptied again by a block.
        std::vector<Bytes> probe = flood_items(500, 5000000);
        state.counters["admit_us_empty"] = admit_us(*store, probe);
        double empty_ms = 0;
        for (size_t b = 0; b < 5; ++b) {
            std::vector<Bytes> in(probe.begin() + b * 50, probe.begin() + (b + 1) * 50);
            empty_ms += block_ms(*store, in) / 5;
        }
        state.counters["block_ms_empty"] = empty_ms;
        (void)remove_pending_raws(*store, PoolKind::Pub, probe);

        std::vector<Bytes> flood = flood_items(n, 1);
        list_bytes = 0;
        const uint64_t io0 = io_written();
        // A block every 2,000 items, including 50 of the flood's pending items.
        std::vector<double> blocks;
        const auto start = Clock::now();
        for (uint64_t i = 0; i < n; ++i) {
            if (i % 2000 == 1999) {
                std::vector<Bytes> in(flood.begin() + i - 1999, flood.begin() + i - 1949);
                blocks.push_back(block_ms(*store, in));
            }
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(i) / rate)));
            if (!add_pending(*store, PoolKind::Pub, flood[i])) {
                state.SkipWithError("flood item refused");
                return;
            }
        }
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        uint64_t pool_bytes = 0;
        for (const PendingItem& it : get_pending(*store, PoolKind::Pub))
            pool_bytes += it.raw.size();

        std::vector<Bytes> more = flood_items(500, 6000000);
        state.counters["admit_us_full"] = admit_us(*store, more);
        std::vector<Bytes> unfunded;
        for (uint32_t i = 0; i < 200; ++i) {
            Key k = Key::numbered(7000000 + i);
            unfunded.push_back(testing::transfer_raw(k, k.addr, 1, 1, 1));
        }
        auto t0 = Clock::now();
        for (const Bytes& raw : unfunded)
            if (add_pending(*store, PoolKind::Tx, raw))
                throw std::runtime_error("unfunded admitted");
        state.counters["unfunded_us"] = us_since(t0) / static_cast<double>(unfunded.size());
        t0 = Clock::now();
        for (int i = 0; i < 100; ++i) (void)store->last_height_or_absent();
        state.counters["last_height_us"] = us_since(t0) / 100.0;
        double sum = 0, worst = 0;
        for (double b : blocks) {
            sum += b;
            worst = std::max(worst, b);
        }
        state.counters["block_ms_flood"] = sum / static_cast<double>(blocks.size());
        state.counters["block_ms_flood_max"] = worst;

        state.counters["seconds"] = secs;
        state.counters["list_mb_written"] = static_cast<double>(list_bytes.load()) / 1e6;
        state.counters["io_mb_written"] = static_cast<double>(io_written() - io0) / 1e6;
        state.counters["pool_mb"] = static_cast<double>(pool_bytes) / 1e6;
        state.counters["peak_rss_mb"] = peak_rss_mb();
        store->set_write_hook_for_test({});
    }
}

BENCHMARK(BM_Flood)
    ->Args({17000, 1000})
    ->Args({17000, 200})
    ->Args({40000, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace varnok
