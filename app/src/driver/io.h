// The three threads of a node child (two output readers and the exit watcher), the form of
// `exit_text`, and the writes to the child's standard input. The threads are started by
// spawn_node; nothing joins them: each ends on its own when its stream ends or its child has
// ended (or was taken by stop_node_child).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/events.h"
#include "driver/fd.h"
#include "driver/handle.h"
#include "driver/lines.h"

namespace varnok::app {

// Longest line handed on whole; a longer run without a line feed is cut into pieces this long.
inline constexpr size_t NODE_LINE_MAX = 65536;

// Longest time the exit watcher waits for the readers to take the last output of a child that
// has ended (a grandchild may hold the pipes open).
inline constexpr std::chrono::seconds OUTPUT_DRAIN_LIMIT{2};

// Longest time write_node_lines waits for a child that does not read its input.
inline constexpr std::chrono::seconds STDIN_STALL_LIMIT{30};

// Reads lines from `fd` until it ends or fails, processes each under the state's mutex, wakes
// all waiters and emits "node://line" for each line that is not withheld. The standard-output
// reader also shows the line it holds unfinished to process_node_prompt (the menu prompt).
void node_output_reader(std::shared_ptr<EventSink> app, std::shared_ptr<NodeState> state,
                        UniqueFd fd, bool from_stderr, SeedKey seed_key);

// Sleeps until the child ends (on a pidfd of it; only where none can be had, it polls every
// settings.exit_poll_interval); when it has ended on its own, lets the readers take its last
// output (at most OUTPUT_DRAIN_LIMIT), then marks the node stopped with its exit_text and
// emits "node://exit" once. The ended child is reaped at once.
void node_exit_watcher(std::shared_ptr<EventSink> app, std::shared_ptr<NodeState> state,
                       std::shared_ptr<ChildSlot> slot);

// Writes every line followed by a line feed in one write. The caller holds the NodeState mutex.
// Errors: "node stdin is gone", "failed to write to node: " + the system's text.
[[nodiscard]] std::expected<void, std::string> write_node_lines(
    NodeShared& shared, const std::vector<std::string>& lines);

// Writes all bytes to the child's (non-blocking) input pipe; 0, or the errno of the failure
// (EAGAIN when the child read nothing for STDIN_STALL_LIMIT).
int write_child_input(int fd, std::string_view bytes);

// "exit code N" for a normal end; "exit code -S" for a death by signal S.
std::string exit_code_text(int how, int status);

// The line as the readers hand it on: invalid UTF-8 replaced by U+FFFD, every CR and LF at the
// end removed, terminal escapes removed.
std::string clean_output_line(std::string_view raw);

}  // namespace varnok::app
