// The menu items of the channels and the coins: posting to a channel (5), reading a channel (6)
// and sending coins (7). Posts and transfers are admitted to the pending pool and relayed
// through the network seam.
//
//   item_send_coins(c, node);   // asks, checks, signs after the password, pools, relays
//
// Main thread only.
#pragma once

#include <cstddef>

#include "main/console.h"
#include "main/startup.h"

namespace varnok {

inline constexpr size_t MESSAGE_TEXT_LIMIT = 1024;

void item_write_channel(Console& c, NodeContext& node);
void item_read_channel(Console& c, Chain& chain);
void item_send_coins(Console& c, NodeContext& node);

}  // namespace varnok
