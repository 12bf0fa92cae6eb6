// Admission into a pending pool of 80,000 stored items (transfers, public and private messages
// from 1,600 senders) in a real database with the node's unsynced writes.
//   AtCap:     every admission pays a higher fee rate and evicts the pool's lowest item.
//   BelowCap:  79,000 items stored; admissions append.
// Re-admission of a disconnected block's transfers (n of them, 50 from each of n/50 funded
// senders, all admitted) over a pool of 10,000 other items, inside a block transaction as in
// a disconnection; the transaction is abandoned after each run.
//   ReadmitOneByOne/n: one add_pending_tx per item.
//   ReadmitBatch/n:    one readmit_pending_batch.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "canonical.h"
#include "crypto.h"
#include "params.h"
#include "sig.h"
#include "state/mempool.h"
#include "storage/records.h"
#include "storage/storage.h"
#include "wire.h"

namespace varnok {
namespace {

struct Key {
    Ed25519Seed seed{};
    PubKeyBytes pub{};
    H256 addr;
};

Key key_of(uint32_t n) {
    Key k;
    for (int i = 0; i < 4; ++i) k.seed[i] = static_cast<uint8_t>(n >> (8 * i));
    k.seed[31] = 0x5a;
    k.pub = ed25519_public_from_seed(k.seed);
    k.addr = addr_from_pubkey(k.pub);
    return k;
}

Bytes transfer(const Key& k, Atoms fee, uint64_t nonce) {
    TransferTx t;
    t.from = k.addr;
    t.to = k.addr;
    t.amount = 1;
    t.fee = fee;
    t.nonce = nonce;
    sign(t, k.seed);
    Bytes out;
    enc_v1(t, out);
    return out;
}

Bytes public_msg(const Key& k, Atoms fee, uint64_t nonce) {
    PlainMsg m;
    m.sender = k.addr;
    m.channel = {'b', 'e', 'n', 'c', 'h'};
    m.payload.assign(200, 'p');
    m.fee = fee;
    m.nonce = nonce;
    sign(m, k.seed);
    Bytes out;
    enc_v1(m, out);
    return out;
}

// There is no private-message encoder in the library; its wire form is written here.
Bytes private_msg(const Key& k, Atoms fee, uint64_t nonce) {
    PrivMsg m;
    m.from_addr = k.addr;
    m.fee = fee;
    m.nonce = nonce;
    m.ciphertext.assign(400, 0x42);
    m.from_pubkey = k.pub;
    Bytes canonical;
    encode_v1(m, canonical);
    m.sig = ed25519_sign(k.seed, preimage_with_domain_and_chain(DOMAIN_PRIVMSG_V2, canonical));
    Bytes out{TAG_MSG_PRIV};
    auto le = [&](unsigned __int128 v, int w) {
        for (int i = 0; i < w; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    out.insert(out.end(), m.from_pubkey.begin(), m.from_pubkey.end());
    out.insert(out.end(), m.from_addr.bytes.begin(), m.from_addr.bytes.end());
    le(m.fee, 16);
    le(m.nonce, 8);
    out.insert(out.end(), m.from_enc_pub.begin(), m.from_enc_pub.end());
    out.insert(out.end(), m.to_enc_pub.begin(), m.to_enc_pub.end());
    out.insert(out.end(), m.aead_nonce.begin(), m.aead_nonce.end());
    le(m.ciphertext.size(), 2);
    out.insert(out.end(), m.ciphertext.begin(), m.ciphertext.end());
    le(64, 2);
    out.insert(out.end(), m.sig.begin(), m.sig.end());
    return out;
}

class PoolFixture {
public:
    explicit PoolFixture(uint64_t items) {
        dir_ = std::filesystem::temp_directory_path() /
               ("varnok_mempool_bench_" + std::to_string(::getpid()) + "_" +
                std::to_string(items));
        std::filesystem::remove_all(dir_);
        store_ = Storage::open(dir_.string());
        std::vector<PendingItem> txs, pubs, privs;
        // 50 items per sender: 40 transfers, 8 public and 2 private messages, fee 1 each.
        for (uint64_t i = 0; i < items; ++i) {
            uint32_t sender = static_cast<uint32_t>(i / MEMPOOL_PER_ADDR_MAX);
            uint64_t slot = i % MEMPOOL_PER_ADDR_MAX;
            if (slot == 0) senders_.push_back(key_of(sender));
            const Key& k = senders_.back();
            if (slot < 40) {
                txs.push_back({0, transfer(k, 1, slot + 1)});
            } else if (slot < 48) {
                pubs.push_back({0, public_msg(k, 1, slot + 1)});
            } else {
                privs.push_back({0, private_msg(k, 1, slot + 1)});
            }
        }
        check(put_pending_tx(*store_, txs));
        check(put_pending_pub(*store_, pubs));
        check(put_pending_priv(*store_, privs));
    }
    ~PoolFixture() {
        store_.reset();
        std::filesystem::remove_all(dir_);
    }

    Storage& store() { return *store_; }

    // A funded newcomer with a transfer of fee 2, a higher rate than every stored item.
    Bytes newcomer(uint32_t n) {
        Key k = key_of(1000000 + n);
        check(store_->state_put(StateKey::balance(k.addr), encode_balance(1000)));
        return transfer(k, 2, 1);
    }

private:
    static void check(const PoolResult& r) {
        if (!r) throw std::runtime_error(r.error());
    }
    std::filesystem::path dir_;
    std::unique_ptr<Storage> store_;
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

class ReadmitFixture {
public:
    explicit ReadmitFixture(uint64_t block_items) : pool_(10000) {
        for (uint32_t s = 0; s * MEMPOOL_PER_ADDR_MAX < block_items; ++s) {
            Key k = key_of(2000000 + s);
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
            auto r = add_pending_tx(store, raw);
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

BENCHMARK(BM_ReadmitOneByOne)->Arg(1000)->Arg(2000)->Arg(4000)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadmitBatch)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(20000)->Iterations(3)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_AdmitAtCap)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdmitBelowCap)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varnok
