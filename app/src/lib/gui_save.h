// The saved-state store of the web interface: whole text files in the folder `gui_save` next
// to the running executable (in the user's data folder when that folder is not writable). Contents
// are opaque; a write goes to "<name>.tmp" and is then renamed over "<name>", and readers skip
// ".tmp" files.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::app {

// "gui_save" in the state folder (state_folder) of /proc/self/exe's folder, or `override_dir`
// when given (tests).
// Errors: "no current exe: " + the system's text, "exe has no parent dir".
[[nodiscard]] std::expected<std::filesystem::path, std::string> gui_save_dir(
    const std::optional<std::filesystem::path>& override_dir = std::nullopt);

// Name -> text of every regular file in the folder whose name and content are UTF-8 and whose
// name does not end in ".tmp". Never fails: every problem leaves an entry out.
nlohmann::ordered_json gui_read_all(const std::expected<std::filesystem::path, std::string>& dir);

// Stores `data` under `name` (1 to 64 bytes, no "/", "\", ".." or NUL: else "bad save name").
// A write that fails leaves the old file as it was and no temporary file.
[[nodiscard]] std::expected<void, std::string> gui_write(
    const std::expected<std::filesystem::path, std::string>& dir, std::string_view name,
    std::string_view data);

}  // namespace varnok::app
