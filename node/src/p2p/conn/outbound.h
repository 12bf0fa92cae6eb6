// The outbound manager: the one top-level task of the outbound thread. Each cycle tidies the
// peer books and per-IP tables, builds the dial list (saved and reached peers, the priority
// set, a random draw from peers.txt), starts a connector for every eligible address without
// one, runs the synchronisation steps, then sleeps VARNOK_PEERS_RELOAD_SECS or until woken.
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
// when more qualify, `count` of them drawn at random from the whole file. Addresses learned
// from one sending IP fill at most 1/16 of the draw (at least one), and those of one network
// group at most VARNOK_OUTBOUND_PER_GROUP, none while the group's outbound places are taken.
std::vector<std::string> pick_file_candidates(const std::string& path, uint64_t count);

// One whole cycle, without the pause; connectors are started on `ex`.
void outbound_cycle(const boost::asio::any_io_executor& ex, const std::shared_ptr<Chain>& chain,
                    const std::string& peers_path);

// Never returns. The peers file path and the pause are read once, at start; a pause below one
// second counts as one second. wake_outbound_manager cuts the pause short.
boost::asio::awaitable<void> outbound_manager(std::shared_ptr<Chain> chain);

// The next cycle of the running manager starts at once (or, when it is in a cycle now, right
// after it); before the manager runs, its first cycle is the next one. Safe from any thread.
void wake_outbound_manager();

}  // namespace varnok
