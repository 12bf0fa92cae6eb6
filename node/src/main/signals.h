// Ctrl+C never ends the node: a SIGINT handler only posts a semaphore, and one thread serves
// every event: it asks a running miner to stop, or reminds the user that item 0 exits.
//
//   MiningCells cells = make_mining_cells();            // once at start-up
//   install_ctrl_c_handler(cells.running, cells.stop);   // fatal on failure
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "miner/mining_cells.h"

namespace varnok {

// What one Ctrl+C does: sets the stop flag when mining runs; returns the text for stderr.
std::string handle_ctrl_c(std::atomic<bool>& running, std::atomic<bool>& stop);

// Registers the SIGINT handler and starts the handler thread; once per process. The error is
// the system's text.
[[nodiscard]] std::expected<void, std::string> install_ctrl_c_handler(MiningRunFlag running,
                                                                      MiningStopFlag stop);

}  // namespace varnok
