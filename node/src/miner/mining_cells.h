// The shared mining cells: the flags and counters that the console, the Ctrl+C handler and
// the miners share for the life of the process.
//
//   MiningCells cells = make_mining_cells();          // once, at start-up
//   cells.stop->store(true);                          // menu or Ctrl+C asks a miner to stop
//   uint64_t rate = cells.solo_hashrate->load();       // hashes of the last second
//
// Thread safety: every cell is an atomic behind a shared pointer; each access is one
// sequentially consistent operation and no lock guards them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace varnok {

// A shared atomic flag set once a stop is asked for (of a miner, a job or a monitor).
using MiningStopFlag = std::shared_ptr<std::atomic<bool>>;
// A shared atomic flag set while a miner runs.
using MiningRunFlag = std::shared_ptr<std::atomic<bool>>;
// A shared atomic count of hashes (a job's counter, or the solo hash-rate cell).
using HashCounter = std::shared_ptr<std::atomic<uint64_t>>;

// A new flag of either kind holding `value`.
inline std::shared_ptr<std::atomic<bool>> make_flag(bool value = false) {
    return std::make_shared<std::atomic<bool>>(value);
}
inline HashCounter make_counter(uint64_t value = 0) {
    return std::make_shared<std::atomic<uint64_t>>(value);
}

struct MiningCells {
    MiningRunFlag running;                                   // a solo or pool miner runs or stops
    MiningStopFlag stop;                                     // a stop was asked for
    MiningRunFlag solo_running;                              // the solo miner runs
    std::shared_ptr<std::atomic<uint64_t>> solo_threads;     // workers of the solo miner
    std::shared_ptr<std::atomic<uint64_t>> solo_start_secs;  // when solo mining started
    HashCounter solo_hashrate;                               // hashes of the last second, 0 idle
};

inline MiningCells make_mining_cells() {
    return {make_flag(), make_flag(), make_flag(), make_counter(), make_counter(), make_counter()};
}

}  // namespace varnok
