// Pool kill-test helper: a seeded stream of admissions, block applications and
// reorganisations over a chain database, and the check of a database after a kill.
//
//   mempool_kill_helper stream DB SEED   prints "state i DIGEST" after every operation i
//                                        (i = -1 once funded), then "done"
//   mempool_kill_helper check DB         prints "pool DIGEST" for the pool as reopened, or
//                                        "FAIL why" when a list does not decode or holds an
//                                        item whose nonce is already used (a mined item)
//
// The stream depends on SEED only (fixed clocks, proof of work bypassed), so the digests of
// one full run are the states any other run passes through.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "chain_test_support.h"
#include "pool/pool.h"
#include "state/state.h"

using namespace varnok;
using namespace varnok::testing;

namespace {

const Key A = Key::numbered(11);
const Key B = Key::numbered(12);
const Key OTHER = Key::numbered(13);

std::string pool_digest(Storage& store) {
    PendingLists l = get_pending_all(store);
    Bytes all;
    for (const auto* list : {&l.tx, &l.pub, &l.priv}) {
        Bytes e = encode_pending_items(*list);
        all.insert(all.end(), e.begin(), e.end());
    }
    return h256_to_hex(sha256d(all));
}

// A candidate of the pool completed as the miner would, paying `miner`.
Block mined_candidate(Chain& chain, const H256& miner) {
    Block b = chain.build_candidate();
    b.header.miner = miner;
    b.txs.insert(b.txs.begin(), Bytes{});
    seal(b);
    return b;
}

int stream(const std::string& db, uint32_t seed) {
    auto chain = Chain::open(db, test_hooks());
    auto push = [&](Block b) {
        if (auto r = apply_received_block(*chain, std::move(b)); !r) {
            std::cout << "FAIL apply: " << r.error() << std::endl;
            std::exit(1);
        }
    };
    push(child_block(*chain, chain->tip_hash(), A.addr));
    push(child_block(*chain, chain->tip_hash(), B.addr));
    for (uint64_t i = 0; i < COINBASE_MATURITY; ++i)
        push(child_block(*chain, chain->tip_hash(), OTHER.addr));
    Storage& store = chain->store();
    std::cout << "state -1 " << pool_digest(store) << std::endl;

    const char* pause = std::getenv("VARNOK_POOL_KILL_PAUSE_US");
    const int pause_us = pause ? std::atoi(pause) : 0;
    std::mt19937 rng(seed);
    for (int i = 0; i < 300; ++i) {
        const unsigned op = rng() % 12;
        if (op < 9) {
            const Key& k = rng() % 2 ? A : B;
            const uint64_t nonce = mempool_next_nonce(store, k.addr) + (rng() % 10 == 0 ? 1 : 0);
            const Atoms fee = 1 + rng() % 3;
            switch (rng() % 3) {
                case 0:
                    (void)add_pending(store, PoolKind::Tx,
                                      transfer_raw(k, OTHER.addr, 1, fee, nonce));
                    break;
                case 1:
                    (void)add_pending(store, PoolKind::Pub,
                                      pub_raw(k, &k == &A ? "killa" : "killb", "x", fee, nonce));
                    break;
                default:
                    (void)add_pending(store, PoolKind::Priv, priv_raw(k, 64, fee, nonce));
                    break;
            }
        } else if (op < 11) {
            push(mined_candidate(*chain, OTHER.addr));
        } else {
            // Two empty blocks on the tip's parent outweigh the tip: its items come back.
            const H256 parent = chain->store().get_meta_or_absent(chain->tip_hash())->prev;
            Block s1 = child_block(*chain, parent, OTHER.addr, {}, 1000 + i, 1);
            const H256 h1 = s1.header.hash();
            push(std::move(s1));
            push(child_block(*chain, h1, OTHER.addr, {}, 2000 + i, 1));
        }
        std::cout << "state " << i << " " << pool_digest(store) << std::endl;
        // A pause between operations spreads the kills over the stream and the writer's
        // intervals.
        if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
    std::cout << "done" << std::endl;
    return 0;
}

int check(const std::string& db) {
    auto chain = Chain::open(db, test_hooks());
    Storage& store = chain->store();
    auto stored = read_stored_pool(store);
    if (!stored) return std::cout << "FAIL read the pool: " << stored.error() << std::endl, 1;
    for (std::string_view key : {META_PENDING_TX, META_PENDING_PUB, META_PENDING_PRIV}) {
        auto raw = store.get(CF_META, as_bytes(key));
        if (!raw || *raw) return std::cout << "FAIL " << key << " left unconverted" << std::endl, 1;
    }
    State state(store);
    PendingLists l = get_pending_all(store);
    auto used = [&](const H256& sender, uint64_t nonce) {
        auto last = state.get_nonce(sender);
        return !last || nonce <= *last;
    };
    for (const auto& it : l.tx)
        if (auto t = dec_whole_v1<TransferTx>(it.raw); t && used(t->from, t->nonce))
            return std::cout << "FAIL mined transfer pending" << std::endl, 1;
    for (const auto& it : l.pub)
        if (auto m = dec_whole_v1<PlainMsg>(it.raw); m && used(m->sender, m->nonce))
            return std::cout << "FAIL mined message pending" << std::endl, 1;
    for (const auto& it : l.priv)
        if (auto m = dec_whole_v1<PrivMsg>(it.raw); m && used(m->from_addr, m->nonce))
            return std::cout << "FAIL mined private message pending" << std::endl, 1;
    std::cout << "pool " << pool_digest(store) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "stream") return stream(args[1], std::stoul(args[2]));
    if (args.size() == 2 && args[0] == "check") return check(args[1]);
    std::cerr << "usage: mempool_kill_helper stream DB SEED | check DB\n";
    return 2;
}
