/*
 * Looks up the node of the active or pending wallet in the shared AppState, and takes nodes out of
 * it while stopping their children. The lookups lock the state's mutex themselves, whereas the
 * removers rely on the caller holding it, so a caller that holds it must not call a lookup.
 */
#include "lib/app_state.h"

#include <cassert>

#include "driver/driver.h"

namespace varnok::app {

namespace {

std::expected<NodeRef, std::string> node_of(AppState& state, std::optional<uint32_t> AppState::*id,
                                            const char* error) {
    std::scoped_lock lk(state.mutex);
    if (auto want = state.*id) {
        if (auto it = state.nodes.find(*want); it != state.nodes.end()) return it->second;
    }
    return std::unexpected(error);
}

}  // namespace

std::expected<NodeRef, std::string> active_node(AppState& state) {
    return node_of(state, &AppState::active, "no active wallet");
}

std::expected<NodeRef, std::string> pending_node(AppState& state) {
    return node_of(state, &AppState::pending, "no wallet is being unlocked");
}

void stop_all_nodes(AppState& state, std::unique_lock<std::mutex>& lk) {
    assert(lk.owns_lock() && lk.mutex() == &state.mutex);
    (void)lk;
    // Both maps are emptied before the first child is stopped; the loops then work on the local
    // copies.
    auto nodes = std::exchange(state.nodes, {});
    auto starting = std::exchange(state.starting, {});
    for (auto& [id, ref] : nodes) stop_node_child(*ref.node);
    for (auto& [task, node] : starting) {
        if (node) stop_node_child(*node);
    }
    state.active.reset();
    state.pending.reset();
}

bool remove_node(AppState& state, uint32_t id) {
    auto it = state.nodes.find(id);
    if (it == state.nodes.end()) return false;
    // The handle is moved out because erase destroys the entry, and the child is still stopped
    // through it below.
    NodeHandlePtr node = std::move(it->second.node);
    state.nodes.erase(it);
    if (state.active == id) state.active.reset();
    if (state.pending == id) state.pending.reset();
    stop_node_child(*node);
    return true;
}

}  // namespace varnok::app
