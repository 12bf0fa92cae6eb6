// Header hashing, single-thread Ed25519 verification, and the stateless checks of a block
// whose three lists fill their byte limits with validly signed items.
#include <benchmark/benchmark.h>

#include "../node/tests/block_samples.h"
#include "pow.h"
#include "util/parallel.h"

namespace varnok {
namespace {

using namespace block_samples;

void BM_HeaderHash(benchmark::State& state) {
    Header h;
    h.version = BASE_VERSION;
    h.target = MIN_TARGET;
    h.timestamp = GENESIS_TIME;
    h.extra.fill('0');
    for (auto _ : state) {
        ++h.nonce;
        benchmark::DoNotOptimize(h.hash());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeaderHash);

void BM_Ed25519Verify(benchmark::State& state) {
    TransferTx tx = transfer(1, 1);
    Bytes canon;
    encode_v1(tx, canon);
    Bytes preimage = preimage_with_domain_and_chain(DOMAIN_TX_V2, canon);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ed25519_verify(tx.from_pubkey, preimage, tx.sig));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

// Transfers of 203 bytes after the 73-byte coinbase, public messages of 1201 bytes and private
// messages of 1601 bytes, each list topped up with one shorter item to its exact limit.
const Block& maximal_block() {
    static const Block block = [] {
        BlockSpec s;
        uint64_t nonce = 1;
        size_t tx_bytes = 73;
        while (tx_bytes + 203 <= MAX_SUM_TX_BYTES) {
            s.txs.push_back(transfer(nonce++, 1));
            tx_bytes += 203;
        }
        size_t msg_bytes = 0;
        while (msg_bytes + MAX_MSG_BYTES <= MAX_SUM_MSG_BYTES) {
            s.msgs.push_back(pub_msg(nonce++, 1, MAX_MSG_BYTES - 162));
            msg_bytes += MAX_MSG_BYTES;
        }
        if (MAX_SUM_MSG_BYTES - msg_bytes >= 162) {
            s.msgs.push_back(pub_msg(nonce++, 1, MAX_SUM_MSG_BYTES - msg_bytes - 162));
        }
        size_t priv_bytes = 0;
        while (priv_bytes + MAX_PRIVMSG_BYTES <= MAX_SUM_PRIVMSG_BYTES) {
            s.privs.push_back(priv_msg(nonce++, 1, MAX_PRIVMSG_BYTES - 245));
            priv_bytes += MAX_PRIVMSG_BYTES;
        }
        if (MAX_SUM_PRIVMSG_BYTES - priv_bytes >= 245) {
            s.privs.push_back(priv_msg(nonce++, 1, MAX_SUM_PRIVMSG_BYTES - priv_bytes - 245));
        }
        Block b = s.build();
        auto ok = validate_block_stateless(b);
        if (!ok) {
            fprintf(stderr, "maximal block refused: %s\n", ok.error().c_str());
            std::abort();
        }
        return b;
    }();
    return block;
}

size_t signatures(const Block& b) {
    return b.txs.size() - 1 + b.msgs.size() + b.priv_msgs.size();
}

// The part of the checks that stays on one thread: decoding, identifiers and roots.
void BM_RecomputeRootsMaximalBlock(benchmark::State& state) {
    const Block& b = maximal_block();
    for (auto _ : state) {
        auto r = recompute_merkle_roots_from_block(b);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(signatures(b) + 1));
}
BENCHMARK(BM_RecomputeRootsMaximalBlock)->Unit(benchmark::kMillisecond);

void BM_ValidateMaximalBlock(benchmark::State& state) {
    const Block& b = maximal_block();
    unsigned threads =
        state.range(0) == 0 ? verify_threads() : static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        auto r = validate_block_stateless(b, threads);
        benchmark::DoNotOptimize(r);
    }
    state.counters["threads"] = threads;
    state.counters["signatures"] = static_cast<double>(signatures(b));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(signatures(b)));
}
// 0 stands for the processors the process may use, as production runs it.
BENCHMARK(BM_ValidateMaximalBlock)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varnok
