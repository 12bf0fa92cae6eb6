#include "driver/io.h"

#include <errno.h>
#include <poll.h>
#include <sodium.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "util/fdio.h"

namespace varnok::app {

namespace {

void emit_quietly(EventSink* app, const char* event, const nlohmann::json& payload) {
    if (!app) return;
    try {
        app->emit(event, payload);
    } catch (...) {
        // A failed emission is ignored; the line has been processed.
    }
}

void handle_line(EventSink* app, NodeState& state, std::string_view raw, bool from_stderr,
                 const SeedKey& key) {
    std::string line = clean_output_line(raw);
    bool withheld;
    {
        std::lock_guard lk(state.mutex);
        withheld = process_node_line(state.data, line, from_stderr, key);
        state.state_changed.notify_all();
    }
    if (!withheld) {
        emit_quietly(app, EVENT_NODE_LINE, {{"err", from_stderr}, {"text", line}});
    }
}

// Sleeps until the child of the slot has ended (or was taken from the slot, which kills it
// first), without waking meanwhile: a pidfd of the child becomes readable at its end. Where no
// pidfd can be had, sleeps `poll_interval` instead.
void wait_child_end(ChildSlot& slot, std::chrono::milliseconds poll_interval) {
    int pidfd = -1;
    {
        // While the child is in its slot it is not reaped, so its pid names it.
        std::lock_guard lk(slot.mutex);
        if (!slot.child) return;
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, slot.child->pid, 0));
    }
    if (pidfd < 0) {
        std::this_thread::sleep_for(poll_interval);
        return;
    }
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
}

}  // namespace

std::string clean_output_line(std::string_view raw) {
    std::string line = sanitize_utf8(raw);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return strip_ansi_escapes(line);
}

std::string exit_code_text(int how, int status) {
    int code = how == CLD_EXITED ? status : -status;
    return "exit code " + std::to_string(static_cast<int32_t>(code));
}

void node_output_reader(std::shared_ptr<EventSink> app, std::shared_ptr<NodeState> state,
                        UniqueFd fd, bool from_stderr, SeedKey seed_key) {
    char buf[8192];
    std::string line;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buf, static_cast<size_t>(n));
        while (!chunk.empty()) {
            size_t lf = chunk.find('\n');
            size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
            take = std::min(take, NODE_LINE_MAX - line.size());
            line.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            if (line.back() == '\n' || line.size() >= NODE_LINE_MAX) {
                handle_line(app.get(), *state, line, from_stderr, seed_key);
                line.clear();
            }
        }
        // The menu's input prompt has no line end: it is seen as the unfinished rest.
        if (!from_stderr && !line.empty()) {
            std::lock_guard lk(state->mutex);
            if (process_node_prompt(state->data, clean_output_line(line))) {
                state->state_changed.notify_all();
            }
        }
    }
    if (!line.empty()) handle_line(app.get(), *state, line, from_stderr, seed_key);
    sodium_memzero(seed_key.data(), seed_key.size());
    fd.reset();
    std::lock_guard lk(state->mutex);
    (from_stderr ? state->data.stderr_ended : state->data.stdout_ended) = true;
    state->state_changed.notify_all();
}

void node_exit_watcher(std::shared_ptr<EventSink> app, std::shared_ptr<NodeState> state,
                       std::shared_ptr<ChildSlot> slot) {
    for (;;) {
        std::optional<std::string> ended;
        {
            std::lock_guard lk(slot->mutex);
            if (!slot->child) return;
            siginfo_t info{};
            int rc;
            do {
                rc = ::waitid(P_PID, static_cast<id_t>(slot->child->pid), &info,
                              WEXITED | WNOHANG | WNOWAIT);
            } while (rc < 0 && errno == EINTR);
            if (rc < 0) {
                ended = "could not read process status: " + os_error_text(errno);
            } else if (info.si_pid != 0) {
                ended = exit_code_text(info.si_code, info.si_status);
                // Reaped and taken out of its slot in one step under the slot's lock, so
                // stop_node_child never signals the pid once it may belong to another process.
                pid_t pid = slot->child->pid;
                slot->child.reset();
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
        }
        if (ended) {
            std::string exit_text;
            {
                // Lines written just before the end (the wallet address, an error) are
                // processed before anyone learns that the node stopped.
                std::unique_lock lk(state->mutex);
                state->state_changed.wait_for(lk, OUTPUT_DRAIN_LIMIT, [&] {
                    return state->data.stdout_ended && state->data.stderr_ended;
                });
                state->data.running = false;
                state->data.stdin.reset();
                state->data.exit_text = exit_text = std::move(*ended);
                state->state_changed.notify_all();
            }
            emit_quietly(app.get(), EVENT_NODE_EXIT, nlohmann::json{{"text", exit_text}});
            return;
        }
        wait_child_end(*slot, state->settings.exit_poll_interval);
    }
}

std::expected<void, std::string> write_node_lines(NodeShared& shared,
                                                  const std::vector<std::string>& lines) {
    std::string buf;
    for (const auto& l : lines) {
        buf += l;
        buf += '\n';
    }
    if (!shared.stdin || !shared.stdin->valid()) {
        return std::unexpected(std::string("node stdin is gone"));
    }
    if (int err = write_child_input(shared.stdin->get(), buf); err != 0) {
        return std::unexpected("failed to write to node: " + os_error_text(err));
    }
    return {};
}

int write_child_input(int fd, std::string_view bytes) {
    // The pipe end is non-blocking: a child that stops reading cannot hold the caller (and
    // with it the node's lock) for longer than STDIN_STALL_LIMIT.
    std::string_view rest = bytes;
    auto deadline = std::chrono::steady_clock::now() + STDIN_STALL_LIMIT;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n >= 0) {
            rest.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return EAGAIN;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return 0;
}

}  // namespace varnok::app
