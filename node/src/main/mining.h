// The mining items of the menu: solo mining (1), pool mining (15), stopping the miners (24)
// and the solo hash rate (30). Mining starts through the miner seam.
//
//   item_solo_mining(c, node);   // asks the threads, claims the mining cells, starts
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "main/console.h"
#include "main/startup.h"

namespace varnok {

void item_solo_mining(Console& c, NodeContext& node);
void item_pool_mining(Console& c, NodeContext& node);
void item_stop_mining(Console& c, NodeContext& node);
void item_solo_hashrate(Console& c, NodeContext& node);
// "999 H/s", "1.00 KH/s", "1.23 MH/s", "2.50 GH/s".
std::string hashrate_text(uint64_t hps);

}  // namespace varnok
