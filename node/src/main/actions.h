// The menu items that act: posting to a channel (5), reading a channel (6), sending coins (7),
// the two JSON exports (17, 18), the payout tool hand-off (16) and the mining items (1, 15,
// 24, 30). Posts and transfers are admitted to the pending pool and relayed through the
// network seam; mining starts through the miner seam.
//
//   item_send_coins(c, node);   // asks, checks, signs after the password, pools, relays
//
// Main thread only.
#pragma once

#include <string>
#include <vector>

#include "main/console.h"
#include "main/startup.h"

namespace varnok {

inline constexpr size_t MESSAGE_TEXT_LIMIT = 1024;

void item_write_channel(Console& c, NodeContext& node);
void item_read_channel(Console& c, Chain& chain);
void item_send_coins(Console& c, NodeContext& node);

void item_export_sent(Console& c, Chain& chain);
void item_export_blocks(Console& c, Chain& chain);
// The JSON texts the exports write (no final line end).
std::string sent_transfers_json(Chain& chain, const H256& from);
std::string blocks_json(Chain& chain, uint64_t from, uint64_t to);
// Writes through "<path>.tmp" and a rename, as an ordinary new file (0666 less the umask);
// nothing is left behind on failure. Refuses the wallet file and anything inside the
// chain database folder.
[[nodiscard]] std::expected<void, std::string> write_export(const std::string& path,
                                                            const std::string& text);

void item_payouts(Console& c);
// The payout tool's environment: this process's, less the seed key.
std::vector<std::string> payout_environment();

void item_solo_mining(Console& c, NodeContext& node);
void item_pool_mining(Console& c, NodeContext& node);
void item_stop_mining(Console& c, NodeContext& node);
void item_solo_hashrate(Console& c, NodeContext& node);
// "999 H/s", "1.00 KH/s", "1.23 MH/s", "2.50 GH/s".
std::string hashrate_text(uint64_t hps);

}  // namespace varnok
