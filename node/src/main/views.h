// The menu items that only read: balance and status, block headers and the block viewer, the
// connected nodes, the transaction viewer, address balances and top wallets, wallet
// operations, own channels and the peer-list submenu. Each is a function over the console,
// the chain and, where it needs them, the peer network and the wallet's address.
//
//   item_status(c, *node.chain, *node.net);     // prints its lines and the STATUS line
//
// Main thread only; every read goes to the database afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "block.h"
#include "chain/chain.h"
#include "main/console.h"
#include "main/peer_network.h"

namespace varnok {

inline constexpr uint64_t SAFE_CONFIRMATIONS = 7;
// Peers heard within this many seconds count as active in item 11.
inline constexpr uint64_t LIVE_PEER_WINDOW_SECS = 30;

// The confirmation split of an address's balance.
struct TipSummary {
    Atoms available = 0;          // spendable less incoming amounts still confirming
    Atoms pending = 0;            // transfers to the address with 1 to 6 confirmations
    uint64_t pending_blocks = 0;  // fewest blocks until one of them reaches 7
};
TipSummary chain_tip_summary(Chain& chain, const H256& addr);

// Confirmations of a block at height h under a tip at height t.
uint64_t confirmations(uint64_t tip, uint64_t h);

void item_balance(Console& c, Chain& chain, const H256& addr);
void item_status(Console& c, Chain& chain, PeerNetwork& net);
void item_block_headers(Console& c, Chain& chain);
// The block dump; "bad coinbase wire v1", "bad pub msg bytes" or "bad priv msg bytes".
[[nodiscard]] std::expected<void, std::string> print_block_details(Console& c, const Block& block);
void item_show_blocks(Console& c, Chain& chain);
void item_connected_nodes(Console& c, PeerNetwork& net);
void item_tx_viewer(Console& c, Chain& chain);
void item_balances_top(Console& c, Chain& chain);
void item_wallet_operations(Console& c, Chain& chain, const H256& addr);
void item_my_channels(Console& c, Chain& chain, const H256& addr);
void item_peer_lists(Console& c, PeerNetwork& net);

}  // namespace varnok
