// Admission into a pending pool of 80,000 stored items (transfers, public and private messages
// from 1,600 senders) in a real database with the node's unsynced writes.
//   AtCap:     every admission pays a higher fee rate and evicts the pool's lowest item.
//   BelowCap:  79,000 items stored; admissions append.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../node/tests/temp_dir.h"
#include "../node/tests/test_keys.h"
#include "params.h"
#include "state/mempool.h"
#include "storage/records.h"
#include "storage/storage.h"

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
        check(put_pending_tx(*store_, txs));
        check(put_pending_pub(*store_, pubs));
        check(put_pending_priv(*store_, privs));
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
        auto r = add_pending_tx(pool.store(), raw);
        if (!r || *r != Admission::Added) {
            state.SkipWithError(r ? "not added" : r.error().c_str());
            break;
        }
    }
    state.counters["admissions_per_sec"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["pool_items"] = static_cast<double>(mempool_count(pool.store()));
}

void BM_AdmitAtCap(benchmark::State& state) { run_admissions(state, MEMPOOL_CAP); }
void BM_AdmitBelowCap(benchmark::State& state) { run_admissions(state, MEMPOOL_CAP - 1000); }

BENCHMARK(BM_AdmitAtCap)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdmitBelowCap)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varnok
