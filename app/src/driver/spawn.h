// Finding the node program and starting a `varnok` child with piped standard streams, and the
// pieces of both that tests look at directly.
//
//   auto node = spawn_node(sink, exe, cwd, port, peer, "lite", false);   // answers start-up
//   if (!node) return node.error();                  // the text shown to the user
//
// The driver ignores SIGPIPE process-wide the first time it starts a child.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/events.h"
#include "driver/handle.h"

namespace varnok::app {

// The node program's path: `exe` trimmed, then VARNOK_NODE_EXE, then "varnok" in the
// application's folder, its build folders and every ancestor, then in the current directory.
[[nodiscard]] std::expected<std::string, std::string> find_node_exe(std::string_view exe);

// Starts the child in its working folder with the three desktop variables, starts its readers
// and exit watcher, and writes the start-up answers. `mode` "1", "pro", "full" or "advanced"
// (trimmed, any case) is advanced mode, anything else lite.
// `app` receives the node's events; it may be null (no events). Errors are the texts shown
// to the user, e.g. "'PATH' was not found.", "Failed to start 'PATH': " + the system's text,
// "cannot create wallet dir: " + the system's text, "failed to send startup input: " + ....
[[nodiscard]] std::expected<NodeHandlePtr, std::string> spawn_node(
    std::shared_ptr<EventSink> app, std::string_view exe, std::string_view cwd,
    std::string_view port, std::string_view peer, std::string_view mode, bool port_forwarding,
    const DriverSettings& settings = {});

// What find_node_exe looks at besides `exe`; find_node_exe fills it from the process.
struct NodeExeSearch {
    std::optional<std::string> env_value;  // VARNOK_NODE_EXE as set (absent when unset)
    std::optional<std::string> self_exe;   // the application's own executable path
    std::optional<std::string> cwd;        // the current directory
};

[[nodiscard]] std::expected<std::string, std::string> find_node_exe_in(std::string_view exe,
                                                                       const NodeExeSearch& where);

// True for "1", "pro", "full", "advanced" after trimming and ASCII lower-casing.
bool advanced_mode(std::string_view mode);

// The start-up answers: advanced "PORT\n1|2\nPEER\n" (port "1111" when empty), lite "PEER\n".
std::string startup_answers(bool advanced, std::string_view port, std::string_view peer,
                            bool port_forwarding);

// Paths compared by their components: separators, repeated separators, "." components and a
// trailing separator do not count.
bool same_folder(std::string_view a, std::string_view b);

// The program folder of a found node path, and the working folder for `cwd` under it.
std::string program_folder(std::string_view exe_path);
std::string working_folder(std::string_view cwd, std::string_view program_folder);

// The user's own data folder for Varnok: $XDG_DATA_HOME/varnok when that is an absolute path,
// else $HOME/.local/share/varnok; nullopt when neither names one. Values as set (absent when
// unset).
std::optional<std::string> user_data_folder(const std::optional<std::string>& xdg_data_home,
                                            const std::optional<std::string>& home);

// The folder that stands for state kept beside the programs (the node child's default working
// folder, the saved interface state): the program folder itself when this user may write to
// it, as in a build tree or a prefix of one's own; else the user's data folder, as for an
// installation into a system prefix.
std::string state_folder(std::string_view program_folder);

}  // namespace varnok::app
