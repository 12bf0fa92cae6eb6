// The process-wide template-stale flag. The network layer sets it when an item received from
// a peer enters the pending pool and when a peer's block has been applied; the solo miner
// clears it at the start of every job and its workers take it (read and clear in one step).
//
//   template_stale_flag.store(true);         // network: the template is outdated
//   if (take_template_stale()) end_search();  // miner worker
//
// Thread safety: one atomic; every access is one sequentially consistent operation.
#pragma once

#include <atomic>

namespace varnok {

extern std::atomic<bool> template_stale_flag;

// Reads the flag and clears it in one atomic step.
inline bool take_template_stale() {
    return template_stale_flag.exchange(false);
}

}  // namespace varnok
