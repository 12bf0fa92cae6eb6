// Starting wallets' node children, answering their wallet prompts, choosing the active wallet
// and stopping nodes: the only commands that change the application state.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "driver/events.h"
#include "driver/handle.h"
#include "lib/app_state.h"

namespace varnok::app {

struct NodeStartArgs {
    uint32_t id = 0;
    std::string exe, cwd, port, peer, mode;
    std::optional<bool> port_forwarding;  // not given means true
};

// Runs on a worker thread, blocking up to the wallet-prompt time-out: stops the replaced
// children (the wallet's own, a pending one that is not active, and those of starts still
// under way, which then fail with "node stopped"), spawns the node and waits for its first
// wallet prompt ("choice", "mnemonic", "unlock", "create") or "ready". A child stopped by
// stop_all_nodes or by a later start meanwhile fails the start.
[[nodiscard]] std::expected<std::string, std::string> node_start_task(
    AppState& state, std::shared_ptr<EventSink> events, const NodeStartArgs& args,
    const DriverSettings& settings);

[[nodiscard]] std::expected<void, std::string> node_set_active(AppState& state, uint32_t id);
void node_cancel_pending(AppState& state);
bool node_running(AppState& state);
void node_stop(AppState& state);
std::optional<std::string> node_address(AppState& state);
std::vector<std::string> node_log(AppState& state);
std::optional<std::string> pending_address(AppState& state);

// What runs, from what the layer already knows (no node is asked, started or stopped):
// {"active": ID or null, "nodes": [{"wallet": ID, "lite": B, "running": B, "pid": N or null,
//  "unlocked": B, "waiting": Q or null, "mining": "solo", "pool" or null}]}, the nodes by
// wallet. Q is the wallet question the node waits at: "choice" (create or restore),
// "mnemonic", "password" (the wallet's own), "create" (a new wallet's new password) or
// "restore" (the new password of a restored phrase).
nlohmann::ordered_json app_session(AppState& state);

// The unlocking commands: "ready" or the next prompt word.
// wallet_create and wallet_restore answer only the node's create-or-restore question; at the
// seed-phrase question wallet_restore answers "mnemonic" without writing, and anywhere else
// both fail without writing.
[[nodiscard]] std::expected<std::string, std::string> wallet_create(AppState& state);
[[nodiscard]] std::expected<std::string, std::string> wallet_restore(AppState& state);
// `words` with every run of white space (line breaks and tabs too) sent as one blank, and
// none at either end; written only while the node asks for a seed phrase.
[[nodiscard]] std::expected<std::string, std::string> wallet_mnemonic(AppState& state,
                                                                      const std::string& words);
// Written once while the node asks for its wallet's password, twice while it asks for a new
// one, and never otherwise; a new password the node's rule refuses (8 characters, one capital)
// fails before anything is written.
[[nodiscard]] std::expected<std::string, std::string> wallet_password(AppState& state,
                                                                      const std::string& pw);

}  // namespace varnok::app
