// Admission into a pending pool of 80,000 stored items (transfers, public and private messages
// from 1,600 senders) in a real database with the node's unsynced writes.
//   AtCap:     every admission pays a higher fee rate and evicts the pool's lowest item.
//   BelowCap:  79,000 items stored; admissions append.
// Re-admission of a disconnected block's transfers (n of them, 50 from each of n/50 funded
// senders, all admitted) over a pool of 10,000 other items, inside a block transaction as in
// a disconnection; the transaction is abandoned after each run.
//   ReadmitOneByOne/n: one transfer admission (add_pending) per item.
//   ReadmitBatch/n:    one readmit_pending_batch.
// Admission beside the bare checks of the same bytes, in one run:
//   AdmitVsVerify/s: 2,000 funded newcomers' transfers over s stored items (0, or the cap,
//   where each admission evicts), timed in chunks of 100 that alternate with one-thread
//   decoding and signature verification of the same chunk. Reported: both rates, their
//   ratio (admission / decode-and-verify) and what admission adds an item.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../node/tests/temp_dir.h"
#include "../node/tests/test_keys.h"
#include "params.h"
#include "pool/pool.h"
#include "sig.h"
#include "storage/records.h"
#include "storage/storage.h"
#include "wire.h"

namespace varnok {
namespace {

using testing::Key;

Bytes transfer(const Key& k, Atoms fee, uint64_t nonce) {
    return testing::transfer_raw(k, k.addr, 1, fee, nonce);
}

class PoolFixture {
public:
    explicit PoolFixture(uint64_t items) {
        std::vector<PendingItem> txs, pubs, privs;
        // 50 items per sender: 40 transfers, 8 public and 2 private messages, fee 1 each.
        for (uint64_t i = 0; i < items; ++i) {
            uint32_t sender = static_cast<uint32_t>(i / MEMPOOL_PER_ADDR_MAX);
            uint64_t slot = i % MEMPOOL_PER_ADDR_MAX;
            if (slot == 0) senders_.push_back(Key::numbered(sender));
            const Key& k = senders_.back();
            if (slot < 40) {
                txs.push_back({0, transfer(k, 1, slot + 1)});
            } else if (slot < 48) {
                pubs.push_back(
                    {0, testing::pub_raw(k, "bench", std::string(200, 'p'), 1, slot + 1)});
            } else {
                privs.push_back({0, testing::priv_raw(k, 400, 1, slot + 1)});
            }
        }
        check(put_pending(*store_, PoolKind::Tx, txs));
        check(put_pending(*store_, PoolKind::Pub, pubs));
        check(put_pending(*store_, PoolKind::Priv, privs));
    }

    Storage& store() { return *store_; }

    // A funded newcomer with a transfer of fee 2, a higher rate than every stored item.
    Bytes newcomer(uint32_t n) {
        Key k = Key::numbered(1000000 + n);
        check(store_->state_put(StateKey::balance(k.addr), encode_balance(1000)));
        return transfer(k, 2, 1);
    }

private:
    static void check(const PoolResult& r) {
        if (!r) throw std::runtime_error(r.error());
    }
    testing::TempDir dir_{"mempool_bench"};
    std::unique_ptr<Storage> store_ = Storage::open(dir_.file("db"));
    std::vector<Key> senders_;
};

void run_admissions(benchmark::State& state, uint64_t stored) {
    PoolFixture pool(stored);
    uint32_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Bytes raw = pool.newcomer(n++);
        state.ResumeTiming();
        auto r = add_pending(pool.store(), PoolKind::Tx, raw);
        if (!r || *r != Admission::Added) {
            state.SkipWithError(r ? "not added" : r.error().c_str());
            break;
        }
    }
    state.counters["admissions_per_sec"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["pool_items"] = static_cast<double>(mempool_count(pool.store()));
}

void BM_AdmitAtCap(benchmark::State& state) {
    run_admissions(state, MEMPOOL_CAP);
}
void BM_AdmitBelowCap(benchmark::State& state) {
    run_admissions(state, MEMPOOL_CAP - 1000);
}

void BM_AdmitVsVerify(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr size_t ITEMS = 2000, CHUNK = 100;
    PoolFixture pool(static_cast<uint64_t>(state.range(0)));
    std::vector<Bytes> items;
    for (uint32_t n = 0; n < ITEMS; ++n) items.push_back(pool.newcomer(n));
    double verify_s = 0, admit_s = 0;
    auto seconds = [](Clock::time_point t0) {
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    for (auto _ : state) {
        for (size_t b = 0; b < ITEMS; b += CHUNK) {
            auto t0 = Clock::now();
            for (size_t i = b; i < b + CHUNK; ++i) {
                auto tx = dec_exact_v1<TransferTx>(items[i], "bad", "trailing");
                bool held = tx && verify_sig(*tx);
                benchmark::DoNotOptimize(held);
                if (!held) {
                    state.SkipWithError("a newcomer does not verify");
                    return;
                }
            }
            verify_s += seconds(t0);
            t0 = Clock::now();
            for (size_t i = b; i < b + CHUNK; ++i) {
                auto r = add_pending(pool.store(), PoolKind::Tx, items[i]);
                if (!r || *r != Admission::Added) {
                    state.SkipWithError(r ? "not added" : r.error().c_str());
                    return;
                }
            }
            admit_s += seconds(t0);
        }
    }
    state.counters["verify_per_sec"] = ITEMS / verify_s;
    state.counters["admit_per_sec"] = ITEMS / admit_s;
    state.counters["admit_vs_verify"] = verify_s / admit_s;
    state.counters["added_us"] = (admit_s - verify_s) * 1e6 / ITEMS;
    state.counters["pool_items"] = static_cast<double>(mempool_count(pool.store()));
}

class ReadmitFixture {
public:
    explicit ReadmitFixture(uint64_t block_items) : pool_(10000) {
        for (uint32_t s = 0; s * MEMPOOL_PER_ADDR_MAX < block_items; ++s) {
            Key k = Key::numbered(2000000 + s);
            if (auto r = pool_.store().state_put(StateKey::balance(k.addr), encode_balance(1000));
                !r) {
                throw std::runtime_error(r.error());
            }
            for (uint64_t n = 1; n <= MEMPOOL_PER_ADDR_MAX && block_.size() < block_items; ++n) {
                block_.push_back(transfer(k, 1, n));
            }
        }
    }
    Storage& store() { return pool_.store(); }
    const std::vector<Bytes>& block() const { return block_; }

private:
    PoolFixture pool_;
    std::vector<Bytes> block_;
};

template <class Run>
void run_readmit(benchmark::State& state, Run&& run) {
    ReadmitFixture fx(static_cast<uint64_t>(state.range(0)));
    size_t added = 0;
    for (auto _ : state) {
        auto guard = begin_block_txn(fx.store());
        if (!guard) {
            state.SkipWithError(guard.error().c_str());
            break;
        }
        added = run(fx.store(), fx.block());
        state.PauseTiming();
        { auto abandon = std::move(*guard); }
        state.ResumeTiming();
    }
    if (added != fx.block().size()) state.SkipWithError("not every item was admitted");
    state.counters["items"] = static_cast<double>(fx.block().size());
}

void BM_ReadmitOneByOne(benchmark::State& state) {
    run_readmit(state, [](Storage& store, const std::vector<Bytes>& block) {
        size_t added = 0;
        for (const Bytes& raw : block) {
            auto r = add_pending(store, PoolKind::Tx, raw);
            added += r && *r == Admission::Added ? 1 : 0;
        }
        return added;
    });
}

void BM_ReadmitBatch(benchmark::State& state) {
    run_readmit(state, [](Storage& store, const std::vector<Bytes>& block) {
        BatchAdmission b = readmit_pending_batch(store, block, {}, {});
        size_t added = 0;
        for (const auto& r : b.tx) added += r && *r == Admission::Added ? 1 : 0;
        return b.written ? added : 0;
    });
}

BENCHMARK(BM_ReadmitOneByOne)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadmitBatch)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(20000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_AdmitVsVerify)
    ->Arg(0)
    ->Arg(MEMPOOL_CAP)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AdmitAtCap)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdmitBelowCap)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varnok
