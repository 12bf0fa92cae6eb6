// The seam between the console's mining items and the miner. The program's entry fills the
// members once the miner exists; while a member is empty, the item that needs it says that
// mining is not part of this build and changes no mining cell.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "types.h"

namespace varnok {

class Chain;

// The port is the pool protocol's; the host is this machine, so that nothing is sent to a
// pool nobody chose.
inline constexpr std::string_view DEFAULT_POOL_ENDPOINT = "127.0.0.1:4444";

// What item 1 hands to the solo mining controller thread.
struct SoloStart {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<std::atomic<bool>> solo_running;
    std::shared_ptr<std::atomic<uint64_t>> solo_hashrate;
    std::shared_ptr<Chain> chain;
    H256 miner;
    uint64_t threads = 1;
};

// What item 15 hands to the pool client thread.
struct PoolStart {
    std::string pool_addr;
    std::string login;  // 64 lower-case hex digits
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> running;
    uint64_t threads = 1;
};

struct MiningHooks {
    // Each starts its thread and returns at once; a failure to start is fatal.
    std::function<void(SoloStart)> start_solo;
    std::function<void(PoolStart)> start_pool;
};

}  // namespace varnok
