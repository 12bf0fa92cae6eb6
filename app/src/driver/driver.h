// Waiting on a running `varnok` child for what its output readers report, the wallet start-up
// dialogue, and stopping the child.
//
//   auto node = spawn_node(sink, exe, cwd, port, peer, "lite", false);   // spawn.h
//   auto word = wait_wallet_prompt(**node);          // "choice", "unlock", ... or "ready"
//   word = answer_wallet_prompt(**node, {"1"});      // the next prompt word, or an error text
//
// A node-driving command holds `op_lock` and the `NodeState` mutex around wait_menu_ready,
// its reset of the slots, write_node_lines (io.h) and wait_operation_done (see handle.h for
// the lock order). The wallet-prompt operations take `op_lock` themselves.
//
// A child that ended through a signal has exit_text "exit code -N" (N the signal number).
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/handle.h"

namespace varnok::app {

// ---- timed waits; `lk` holds state.mutex and holds it again on return ----

// Each returns true when the time ran out, false when its condition stopped holding.
bool wait_whole_menu(NodeState& state, std::unique_lock<std::mutex>& lk,
                     std::chrono::milliseconds timeout);  // while running && !menu_ready
bool wait_operation_done(NodeState& state, std::unique_lock<std::mutex>& lk,
                         std::chrono::milliseconds timeout);  // while running && !op_done
bool wait_operation_done(NodeState& state,
                         std::unique_lock<std::mutex>& lk);  // settings.operation_timeout
bool wait_wallet_prompt_change(NodeState& state, std::unique_lock<std::mutex>& lk,
                               std::chrono::milliseconds timeout);

// Waits up to settings.menu_ready_timeout for the whole menu (its prompt read). On success `lk`
// is still held; on error it has been released: "node stopped" or "node is busy (menu not
// ready)".
[[nodiscard]] std::expected<void, std::string> wait_menu_ready(NodeState& state,
                                                               std::unique_lock<std::mutex>& lk);

// ---- the wallet start-up dialogue ----

// After spawn_node: the open prompt word, "ready" once the address is known, or an error.
[[nodiscard]] std::expected<std::string, std::string> wait_wallet_prompt(NodeHandle& node);
// Writes the answer lines and returns the next prompt word, "ready", or an error text (a
// refused answer gives rejected_prompt_text of the repeated prompt; a new password the node
// could not store the wallet under gives the node's own "Failed to save wallet.json: ..." line).
// The lines are written only while the node waits at one of `questions` (any wallet question
// when empty); otherwise nothing is written and the call fails with `not_asked`: once the
// wallet is open the node reads every line as a menu choice.
[[nodiscard]] std::expected<std::string, std::string> answer_wallet_prompt(
    NodeHandle& node, const std::vector<std::string>& lines,
    std::initializer_list<std::string_view> questions = {},
    std::string_view not_asked = "The node is not waiting for a wallet answer.");
std::string rejected_prompt_text(std::string_view prompt_word);
// Why the child ended during start-up; the caller holds the NodeState mutex.
std::string startup_failure_text(const NodeShared& shared);

// ---- stopping and reading ----

// Kills the child and waits for it (no limit), then marks the node stopped and wakes all
// waiters. Safe to call again and while another thread waits on the node.
void stop_node_child(NodeHandle& node);
std::optional<std::string> read_wallet_address(NodeHandle& node);

}  // namespace varnok::app
