// What the console's mining items hand to the miner: the cells and settings of a solo or pool
// start. The program hands the items live_miner(), which starts the miner's threads;
// in-process tests hand them a fake that records the starts.
//
//   node.miner->start_solo(SoloStart{...});   // returns at once, the thread runs on
//   cells.stop->store(true);
//   node.miner->wait_ended(MINER_STOP_WAIT);   // true once it has ended and said so
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "miner/mining_cells.h"
#include "types.h"

namespace varnok {

class Chain;

// The port is the pool protocol's; the host is this machine, so that nothing is sent to a
// pool nobody chose.
inline constexpr std::string_view DEFAULT_POOL_ENDPOINT = "127.0.0.1:4444";
// The pool item's offered address: POOL_HOST when it is set and UTF-8, else the endpoint above.
std::string default_pool_endpoint();

// How long item 24 waits for a stopped miner to end. A miner sees its stop within about a
// second (its hash-rate monitor's tick); a block being applied meanwhile can add to that.
inline constexpr std::chrono::milliseconds MINER_STOP_WAIT{10000};

// What item 1 hands to the solo mining controller thread.
struct SoloStart {
    MiningStopFlag stop;
    MiningRunFlag running;
    MiningRunFlag solo_running;
    HashCounter solo_hashrate;
    std::shared_ptr<Chain> chain;
    H256 miner;
    uint64_t threads = 1;
};

// What item 15 hands to the pool client thread.
struct PoolStart {
    std::string pool_addr;
    std::string login;  // 64 lower-case hex digits
    MiningStopFlag stop;
    MiningRunFlag running;
    uint64_t threads = 1;
};

class MinerStart {
public:
    virtual ~MinerStart() = default;
    // Each starts its thread and returns at once; a failure to start is fatal.
    virtual void start_solo(SoloStart s) = 0;
    virtual void start_pool(PoolStart p) = 0;
    // Waits until every miner thread started has returned, its last line written; false when
    // `bound` passed first.
    virtual bool wait_ended(std::chrono::milliseconds bound) = 0;
};

// The miner of this process.
MinerStart& live_miner();

}  // namespace varnok
