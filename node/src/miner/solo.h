// Solo mining: one job searches a candidate's nonce on pinned workers with a hash-rate
// monitor, and the controller runs jobs back to back, applies each found block to the
// node's own chain and hands it to the network.
//
//   SoloMiningTask task{cells.stop, chain, cells.solo_hashrate, cells.running,
//                       cells.solo_running, miner, threads, broadcast_block};
//   std::thread(solo_mining_main, std::move(task)).detach();   // the console, once started
//   cells.stop->store(true);                                   // ask it to stop
//
// Thread safety: the controller owns its task; the shared cells are atomics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "block.h"
#include "chain/chain.h"
#include "miner/mining_cells.h"
#include "miner/nonce_channel.h"
#include "miner/pow_kernel.h"
#include "miner/template.h"
#include "types.h"

namespace varnok {

inline constexpr uint64_t SOLO_JOB_SECS = 240;
inline constexpr uint64_t SOLO_TRIES_CAP = 1ull << 36;
inline constexpr uint32_t WORKER_FLUSH_HASHES = 16384;
inline constexpr uint32_t STALE_CHECK_ROUNDS = 1024;
// A worker reads the clock for the job's deadline before its first round and then every this
// many rounds of four nonces (the tries cap is still tested before every hash).
inline constexpr uint32_t DEADLINE_CHECK_ROUNDS = 1024;

// The machine's logical processors (1 when it cannot tell).
uint64_t logical_cpus();
// The most worker threads a mining job starts: four per logical processor. The console
// refuses more; a job asked for more starts this many.
inline constexpr uint64_t MINING_THREADS_PER_CPU = 4;
uint64_t max_mining_threads();

// Replaceable parts for tests; production keeps the defaults.
struct MinerHooks {
    // Target the workers search for instead of the header's (the chain's proof-of-work check
    // must then be bypassed as well).
    std::optional<H256> search_target;
    // The monitor's sampling interval.
    std::chrono::milliseconds monitor_tick{1000};
    // The kernel to hash with instead of the measured choice.
    const PowKernel* kernel = nullptr;
};

// What one worker of a job receives; the flags, counter and channel are shared.
struct MiningJob {
    Header header;  // nonce 0
    H256 target;
    size_t nonce_offset = POW_NONCE_OFFSET;
    uint64_t thread_index = 0;
    uint64_t thread_count = 1;  // the stride; 0 counts as 1
    uint64_t tries_per_thread = 0;
    std::chrono::steady_clock::time_point start;
    uint64_t duration_secs = 0;
    MiningStopFlag cancel;
    MiningStopFlag stop;
    HashCounter hashes;
    std::shared_ptr<NonceChannel> sender;  // one sender registered for this worker
    const PowKernel* kernel = nullptr;
};

void miner_worker_main(MiningJob job);
// Stores the hashes of each tick into `rate_cell` (may be null) until `monitor_stop` is seen
// after a tick; logs every 60th tick; leaves 0 in the cell.
void hashrate_monitor_main(MiningStopFlag monitor_stop, HashCounter job_hashes,
                           HashCounter rate_cell,
                           std::chrono::milliseconds tick = std::chrono::milliseconds(1000));

// One job on a fresh candidate, on `threads` workers (0 counts as 1, more than
// max_mining_threads() as that many): the block with its nonce found, or none. `sigs` carries the
// signature checks of pending items from one job's template to the next (may be null).
std::optional<Block> run_mining_job(Chain& chain, const H256& miner, uint64_t threads,
                                    uint64_t secs, uint64_t tries_cap, const MiningStopFlag& stop,
                                    const HashCounter& rate_cell, const MinerHooks& hooks = {},
                                    TemplateSigCache* sigs = nullptr);
// Jobs back to back until one yields a block (returned) or the stop flag ends them (none).
std::optional<Block> mine_until_found(Chain& chain, const H256& miner, uint64_t threads,
                                      uint64_t secs, uint64_t tries_cap, const MiningStopFlag& stop,
                                      const HashCounter& rate_cell, const MinerHooks& hooks = {});

struct SoloMiningTask {
    MiningStopFlag stop;
    std::shared_ptr<Chain> chain;
    HashCounter hash_rate;  // the solo hash-rate cell
    MiningRunFlag running;
    MiningRunFlag solo_running;
    H256 miner;
    uint64_t threads = 1;
    // Queues an accepted block to every connected peer (the network's block broadcast).
    std::function<void(const Block&)> broadcast;
    MinerHooks hooks{};
    uint64_t job_secs = SOLO_JOB_SECS;
    uint64_t tries_cap = SOLO_TRIES_CAP;
};

// Body of the solo mining controller thread; clears the shared flags when it stops.
void solo_mining_main(SoloMiningTask task);

}  // namespace varnok
