// The node mode (advanced: listening port, UPnP, mining; lite: outgoing connections only),
// its saved file, the choice screen, menu item 34 and the restart into a fresh copy of the
// program that applies a new mode.
//
//   auto mode = parse_node_mode(env_text);     // nullopt when not recognised
//   save_node_mode(c, NodeMode::Lite);         // writes "lite\n" to varnok_node_mode.cfg
//
// Main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/console.h"

namespace varnok {

enum class NodeMode { Advanced, Lite };

inline constexpr std::string_view NODE_MODE_FILE = "varnok_node_mode.cfg";
inline constexpr std::string_view NODE_MODE_ENV = "VARNOK_NODE_MODE";

// "Advanced node" / "Lite wallet node".
std::string_view mode_screen_text(NodeMode m);
// "advanced" / "lite": the mode file and the log.
std::string_view mode_saved_text(NodeMode m);

std::optional<NodeMode> parse_node_mode(std::string_view text);
// Writes the mode file whole; a failure prints a warning on standard error.
void save_node_mode(Console& c, NodeMode m, const std::string& path = std::string(NODE_MODE_FILE));
// The mode in the file, or nullopt when it is missing, unreadable or unrecognised.
std::optional<NodeMode> read_node_mode_file(const std::string& path = std::string(NODE_MODE_FILE));
// The choice screen; never fails.
NodeMode choose_node_mode(Console& c, std::optional<NodeMode> current);

// An empty line and "Press Enter to close the window...", then one line is read.
void wait_for_enter(Console& c);

// The environment the restarted program gets: this process's, with VARNOK_NODE_MODE set to the
// chosen mode's saved text.
std::vector<std::string> restart_environment(NodeMode chosen);

// Starts a fresh copy of the program in place of this one with the chosen mode; on failure
// prints why, waits for Enter and ends the process with exit code 0. Never returns.
[[noreturn]] void restart_self(Console& c, NodeMode chosen);

// Menu item 34 once mining is known to be stopped: the choice screen, the save, the restart.
[[noreturn]] void change_node_mode(Console& c, NodeMode running);

// Flushes both streams and ends the process with the code, without running destructors while
// other threads still use what they would tear down.
[[noreturn]] void exit_process(int code);

}  // namespace varnok
