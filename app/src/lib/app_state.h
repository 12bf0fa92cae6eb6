// The application's own state between commands: which wallets have a node child, which one the
// node-driving commands use (active) and which one is being unlocked (pending).
//
//   auto node = active_node(state);           // a new reference, or "no active wallet"
//   { std::unique_lock lk(state.mutex); stop_all_nodes(state, lk); }   // node_stop, exit
//
// Lock order: `mutex` before any lock of a node; nobody takes it while holding a node's
// operation lock or shared-state lock. It is held for map and id changes and while children are
// killed and waited for, never while a command waits for node output.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "driver/handle.h"

namespace varnok::app {

// A node of the map with what the layer knows of how it was started.
struct NodeRef {
    NodeHandlePtr node;
    bool lite = false;
};

class AppState {
public:
    std::mutex mutex;
    // All guarded by mutex. `active` and `pending`, when set, name wallets that are in `nodes`.
    std::optional<uint32_t> active;
    std::optional<uint32_t> pending;
    std::map<uint32_t, NodeRef> nodes;
    // Children of node_start tasks that have not registered yet, by task number; an entry
    // with no node yet is a task still spawning. stop_all_nodes stops these too and removes
    // them, which tells their tasks to give up.
    std::map<uint64_t, NodeHandlePtr> starting;
    uint64_t next_task = 1;
    // Set once at exit: no node is started any more.
    bool closed = false;
};

// The active wallet's node; error "no active wallet".
[[nodiscard]] std::expected<NodeRef, std::string> active_node(AppState& state);
// The pending wallet's node; error "no wallet is being unlocked".
[[nodiscard]] std::expected<NodeRef, std::string> pending_node(AppState& state);

// With `lk` holding state.mutex: stops every child of the map and every child still starting,
// empties the map and clears both ids.
void stop_all_nodes(AppState& state, std::unique_lock<std::mutex>& lk);

// With state.mutex held: removes the entry of `id`, stopping its child. False when absent.
bool remove_node(AppState& state, uint32_t id);

}  // namespace varnok::app
