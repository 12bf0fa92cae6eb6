// The node's start-up sequence, in its fixed order: consensus lock, log, banner, node mode,
// network settings (advanced mode: listen port with a trial bind, UPnP), bootstrap peer,
// chain and maintenance, network threads, mining cells, Ctrl+C, wallet, ready screen.
//
//   auto node = run_startup(process_console());
//   if (!node) exit_process(1);      // port refused or wallet failed: already reported
//   run_menu(process_console(), *node);
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chain/chain.h"
#include "main/console.h"
#include "main/miner_start.h"
#include "main/mode.h"
#include "main/peer_network.h"
#include "main/signals.h"
#include "miner/mining_cells.h"
#include "wallet/record.h"

namespace varnok {

inline constexpr uint16_t DEFAULT_LISTEN_PORT = 1111;
inline constexpr std::string_view WALLET_FILE = "./wallet.json";

// What start-up hands to the menu loop.
struct NodeContext {
    NodeMode mode = NodeMode::Lite;
    uint16_t port = DEFAULT_LISTEN_PORT;  // advanced mode only
    std::string bootstrap;                // trimmed answer, or "peers.txt"
    bool peer_requested = false;
    std::string p2p_text;
    std::shared_ptr<Chain> chain;
    MiningCells mining = make_mining_cells();
    Wallet wallet;  // address and public keys only, once start-up has ended
    H256 address;
    PeerNetwork* net = &live_network();
    MinerStart* miner = &live_miner();
    uint64_t thread_default = 1;  // the mining thread prompt's default, the last count used
};

// The port answer: an optional "+" and decimal digits up to 65535, else 1111.
uint16_t parse_listen_port(std::string_view answer);
// The UPnP answer after ASCII lower-casing: true, false, or nullopt to ask again.
std::optional<bool> parse_upnp_answer(std::string_view answer);
// Ports suggested when the port is in use: +1, +2 and +10, each capped at 65535.
std::string in_use_hint(uint16_t port);
// Opens and closes a TCP listener on 0.0.0.0:port; the errno of the failure.
[[nodiscard]] std::expected<void, int> trial_bind(uint16_t port);

// The mode from the environment, the mode file or the choice screen (saving as needed).
NodeMode startup_node_mode(Console& c);

// The whole sequence. Nullopt means start-up could not go on (a listen port that cannot be
// opened, a wallet that cannot be opened or saved) and said why on standard error: the
// caller exits with code 1.
std::optional<NodeContext> run_startup(Console& c);

// The 20-line banner.
void print_banner(Console& c);

}  // namespace varnok
