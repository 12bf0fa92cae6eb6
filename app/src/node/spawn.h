// Pieces of spawn_node that tests look at directly.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::app {

// What find_node_exe looks at besides `exe`; find_node_exe fills it from the process.
struct NodeExeSearch {
    std::optional<std::string> env_value;  // VARNOK_NODE_EXE as set (absent when unset)
    std::optional<std::string> self_exe;   // the application's own executable path
    std::optional<std::string> cwd;        // the current directory
};

std::expected<std::string, std::string> find_node_exe_in(std::string_view exe,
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

}  // namespace varnok::app
