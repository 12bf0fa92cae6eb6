// The outbound manager: the one top-level task of the outbound thread. Each cycle tidies the
// peer books and per-IP tables, builds the dial list (saved and reached peers, the priority
// set, a window of peers.txt), starts a connector for every eligible address without one,
// runs the synchronisation steps, then sleeps VARNOK_PEERS_RELOAD_SECS.
//
//   co_spawn(outbound_loop, outbound_manager(chain), detached);
//
// Runs on the outbound thread's event loop; a cycle runs to its end before the next wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varnok {

class Chain;
class Storage;

// The synchronisation steps, defined with the block synchronisation.
void sync_watchdog(Storage& store);
void select_sync_source(Storage& store);
void sync_catch_up(Storage& store);

// At most `count` addresses of the peers file: valid, not own, not banned, first occurrence;
// when more qualify, a window of `count` that starts at unix seconds modulo their number and
// wraps around. Addresses learned from one sending IP fill at most 1/16 of it (at least one);
// the window reaches further for the rest.
std::vector<std::string> pick_file_candidates(const std::string& path, uint64_t count);

// The dial list of one cycle: peerstrue dial list, priority set, file window, duplicates
// removed (first occurrence kept).
std::vector<std::string> build_dial_list(const std::string& peers_path);

// One whole cycle, without the pause; connectors are started on `ex`.
void outbound_cycle(const boost::asio::any_io_executor& ex, const std::shared_ptr<Chain>& chain,
                    const std::string& peers_path);

// Never returns. The peers file path and the pause are read once, at start; a pause below one
// second counts as one second.
boost::asio::awaitable<void> outbound_manager(std::shared_ptr<Chain> chain);

}  // namespace varnok
