// Timed waits on a node's state, the wallet start-up dialogue and stopping a child.
#include "driver/driver.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "console_protocol.h"
#include "driver/io.h"
#include "driver/text.h"

namespace varnok::app {

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps on state_changed while `holds` is true; true when the deadline passed first.
template <class Pred>
bool timed_wait(NodeState& state, std::unique_lock<std::mutex>& lk,
                std::chrono::milliseconds timeout, Pred holds) {
    // The deadline is fixed once, so the notifications that come with every output line cannot
    // stretch the timeout.
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Tested before the clock: a change that arrives right at the deadline still counts as a
        // change, and a zero timeout becomes a plain check without sleeping.
        if (!holds()) return false;
        if (Clock::now() >= deadline) return true;
        // Releases the mutex while asleep, which lets the readers fill the state. A wake-up for an
        // unrelated line just goes round the loop again.
        state.state_changed.wait_until(lk, deadline);
    }
}

// A new password the node took but could not store the wallet under (a full disk): its own
// line from "Failed to ..." on, found among the lines logged after the first `logged`. The
// line may follow the node's last password prompt on the same line.
std::optional<std::string> wallet_save_failure(const NodeShared& d, uint64_t logged) {
    // `lines_logged` counts every entry ever added while the deque keeps at most LOG_LINES_MAX, so
    // the difference may exceed what is left. With 5000 new lines and 4000 kept, the minimum is
    // 4000 and the scan starts at begin() instead of before it.
    const uint64_t fresh = std::min<uint64_t>(d.lines_logged - logged, d.log_lines.size());
    for (auto it = d.log_lines.end() - static_cast<std::ptrdiff_t>(fresh); it != d.log_lines.end();
         ++it) {
        for (std::string_view prefix :
             {console_text::WALLET_SAVE_FAILED, console_text::WALLET_ENCRYPT_FAILED}) {
            if (size_t at = it->find(prefix); at != std::string::npos) {
                return std::string(trim_ws(std::string_view(*it).substr(at)));
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// A false result also covers a node that stopped, so the caller has to look at `running` before it
// relies on the menu.
bool wait_whole_menu(NodeState& state, std::unique_lock<std::mutex>& lk,
                     std::chrono::milliseconds timeout) {
    return timed_wait(state, lk, timeout,
                      [&] { return state.data.running && !state.data.menu_ready; });
}

// `op_done` must be cleared before the command is written; left over from the previous operation,
// it would end this wait at once.
bool wait_operation_done(NodeState& state, std::unique_lock<std::mutex>& lk,
                         std::chrono::milliseconds timeout) {
    return timed_wait(state, lk, timeout,
                      [&] { return state.data.running && !state.data.op_done; });
}

bool wait_operation_done(NodeState& state, std::unique_lock<std::mutex>& lk) {
    return wait_operation_done(state, lk, state.settings.operation_timeout);
}

// A prompt or start-up error that is already set ends the wait immediately, which is why
// answer_wallet_prompt clears both before it writes.
bool wait_wallet_prompt_change(NodeState& state, std::unique_lock<std::mutex>& lk,
                               std::chrono::milliseconds timeout) {
    return timed_wait(state, lk, timeout, [&] {
        const NodeShared& d = state.data;
        return d.running && !d.wallet_prompt && !d.wallet_address && !d.startup_error;
    });
}

std::expected<void, std::string> wait_menu_ready(NodeState& state,
                                                 std::unique_lock<std::mutex>& lk) {
    // The result is dropped because the fields, read under the same lock, say more: stopped,
    // ready, or neither, which means the time ran out.
    wait_whole_menu(state, lk, state.settings.menu_ready_timeout);
    // Stopping a node does not clear `menu_ready`, so a dead node could still look ready if this
    // test came second.
    if (!state.data.running) {
        lk.unlock();
        return std::unexpected(std::string("node stopped"));
    }
    if (!state.data.menu_ready) {
        lk.unlock();
        return std::unexpected(std::string("node is busy (menu not ready)"));
    }
    return {};
}

// Holds `op_lock` for the whole wait, so no other command can write to the node meanwhile. A
// start-up error is copied and left in place, and a repeated call reports it again.
std::expected<std::string, std::string> wait_wallet_prompt(NodeHandle& node) {
    std::scoped_lock op(node.op_lock);
    NodeState& state = *node.shared;
    std::unique_lock lk(state.mutex);
    wait_wallet_prompt_change(state, lk, state.settings.wallet_prompt_timeout);
    const NodeShared& d = state.data;
    if (d.startup_error) return std::unexpected(*d.startup_error);
    // A node that opened its wallet has started, even if it has ended since.
    if (d.wallet_address) return std::string("ready");
    if (!d.running) return std::unexpected(startup_failure_text(d));
    // Reached only while the node runs: a prompt left over from an ended node must not be offered
    // for answering.
    if (d.wallet_prompt) return *d.wallet_prompt;
    return std::unexpected(std::string("timed out waiting for the node wallet prompt"));
}

std::expected<std::string, std::string> answer_wallet_prompt(
    NodeHandle& node, const std::vector<std::string>& lines,
    std::initializer_list<std::string_view> questions, std::string_view not_asked) {
    std::scoped_lock op(node.op_lock);
    NodeState& state = *node.shared;
    std::unique_lock lk(state.mutex);
    NodeShared& d = state.data;
    if (!d.running) return std::unexpected(std::string("node is not running"));
    // The open prompt is tested first, which makes the dereference in the search valid.
    const bool asked = d.wallet_prompt &&
                       (questions.size() == 0 || std::find(questions.begin(), questions.end(),
                                                           *d.wallet_prompt) != questions.end());
    if (!asked) return std::unexpected(std::string(not_asked));
    std::optional<std::string> previous = std::move(d.wallet_prompt);
    // Moving from an optional leaves it engaged with an emptied string, so it needs an explicit
    // reset for the wait below to see no prompt.
    d.wallet_prompt.reset();
    d.startup_error.reset();
    // Taken before the write and under the same lock, so every line logged in reply to the answer
    // counts as new.
    const uint64_t logged = d.lines_logged;
    if (auto w = write_node_lines(d, lines); !w) return std::unexpected(w.error());
    wait_wallet_prompt_change(state, lk, state.settings.wallet_prompt_timeout);
    if (d.startup_error) {
        std::string e = std::move(*d.startup_error);
        d.startup_error.reset();
        return std::unexpected(std::move(e));
    }
    if (d.wallet_address) return std::string("ready");
    if (!d.running) return std::unexpected(startup_failure_text(d));
    if (d.wallet_prompt) {
        // The same word twice means a refusal: "unlock" followed by "unlock" gives "Wrong
        // password. Try again.", while "choice" followed by "mnemonic" returns "mnemonic" as the
        // next step.
        if (previous && *previous == *d.wallet_prompt) {
            if (*previous == "create") {
                if (auto failed = wallet_save_failure(d, logged)) return std::unexpected(*failed);
            }
            return std::unexpected(rejected_prompt_text(*d.wallet_prompt));
        }
        return *d.wallet_prompt;
    }
    return std::unexpected(std::string("timed out waiting for the node"));
}

std::string rejected_prompt_text(std::string_view word) {
    if (word == "mnemonic") return "Invalid seed phrase. Check the words and try again.";
    if (word == "unlock") return "Wrong password. Try again.";
    if (word == "create") return "The password was not accepted. Try again.";
    return "Input was not accepted.";
}

std::string startup_failure_text(const NodeShared& d) {
    if (d.startup_error) return *d.startup_error;
    // Searches from the newest line back, so the error closest to the end is reported. An "[err]"
    // line with no text after its tags is passed over for an older one.
    for (auto it = d.log_lines.rbegin(); it != d.log_lines.rend(); ++it) {
        std::string_view l = *it;
        if (l.size() < 5 || !l.starts_with("[err]")) continue;
        while (l.starts_with("[err]")) l.remove_prefix(5);
        l = trim_ws(l);
        if (!l.empty()) return "The node stopped during startup: " + std::string(l);
    }
    if (!d.exit_text) {
        return "The node stopped before the wallet prompt. Close any other varnok process, then "
               "start it again.";
    }
    return "The node stopped before the wallet prompt (" + *d.exit_text +
           "). Close any other varnok process, then start it again.";
}

// The slot lock is released before the state mutex is taken, as the lock order demands. Finding
// the slot empty, the exit watcher returns without an exit event or exit text.
void stop_node_child(NodeHandle& node) {
    {
        std::lock_guard slot(node.child->mutex);
        if (node.child->child) {
            pid_t pid = node.child->child->pid;
            node.child->child.reset();
            // The pid is ours until reaped here, so the signal cannot reach another process.
            ::kill(pid, SIGKILL);
            int status = 0;
            // Retried after an interrupting signal, since giving up there would leave the killed
            // child unreaped.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    {
        // Runs even when the slot was already empty. Clearing `running` is what ends the timed
        // waits, as each of their conditions tests it.
        std::lock_guard lk(node.shared->mutex);
        node.shared->data.running = false;
        node.shared->data.stdin.reset();
    }
    node.shared->state_changed.notify_all();
}

std::optional<std::string> read_wallet_address(NodeHandle& node) {
    std::lock_guard lk(node.shared->mutex);
    return node.shared->data.wallet_address;
}

}  // namespace varnok::app
