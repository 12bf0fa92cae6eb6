// Hashing workers of a pool job: each pinned to a core, hashing its residue class of nonces
// over its own copy of the job's preimage, sending every share and the first block nonce to
// the session over in-process channels.
//
//   PoolWorker w{...};                          // one per worker, built by the session
//   WorkerThread t([w] { pool_worker_main(w); });
//   restart->store(true); t.join();             // the session ends the job
//
// Thread safety: the shared share target is read under its lock; everything else shared is
// atomic or a channel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "miner/mining_cells.h"
#include "miner/nonce_channel.h"
#include "miner/pow_kernel.h"
#include "pow.h"
#include "types.h"

namespace varnok {

inline constexpr uint32_t POOL_CONTROL_NONCES = 1024;

// The job's share target, replaced by the session while the workers run.
struct SharedShareTarget {
    std::shared_mutex mu;
    std::optional<H256> target;

    std::optional<H256> read() {
        std::shared_lock lk(mu);
        return target;
    }
    void write(const H256& t) {
        std::unique_lock lk(mu);
        target = t;
    }
};

struct PoolWorker {
    std::shared_ptr<NonceChannel> blocks;  // one sender registered for this worker
    std::shared_ptr<NonceChannel> shares;  // likewise
    std::shared_ptr<SharedShareTarget> share_target;
    MiningStopFlag restart;
    MiningStopFlag stop;
    HashCounter hashes;
    uint64_t index = 0;
    uint64_t first_nonce = 0;
    size_t nonce_offset = POW_NONCE_OFFSET;
    H256 block_target;
    uint64_t stride = 1;
    std::array<uint8_t, POW_LEN_V1> preimage{};
    const PowKernel* kernel = nullptr;  // null: the measured choice
};

void pool_worker_main(PoolWorker w);

}  // namespace varnok
