// Entry into the network layer. The console calls p2p_start in advanced mode (outbound thread,
// then the listener thread) or start_outbound_manager alone in lite mode; the bootstrap
// answer then goes to add_bootstrap_peers (p2p/commands.h).
//
//   p2p_start(chain, "0.0.0.0:1111");   // returns at once
//
// Each network thread has one single-threaded event loop and a 2 MiB stack, is never joined
// and lives with the process (the listener thread ends when its listener fails). A thread or
// loop that cannot be created is fatal.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace varnok {

class Chain;

inline constexpr size_t NET_THREAD_STACK_BYTES = 2097152;

void p2p_start(std::shared_ptr<Chain> chain, std::string listen_addr);
// Starts the outbound thread once per process; later calls only drop their chain reference.
void start_outbound_manager(std::shared_ptr<Chain> chain);

// Thread bodies. The listener's returns once listener_task has ended and its loop (with every
// inbound session and the UPnP renewal on it) is gone; the outbound one never returns.
void p2p_listener_thread_main(std::string listen_addr, std::shared_ptr<Chain> chain);
void p2p_outbound_thread_main(std::shared_ptr<Chain> chain);

}  // namespace varnok
