/*
 * Finds the store's folder, reads it whole into one JSON object and replaces single files in it.
 * The folder is handed over as an expected value: the reader turns a failed lookup into an empty
 * object, while the writer returns its error text. Nothing is cached between calls, so each read
 * goes to the disk again.
 */
#include "lib/gui_save.h"

#include <system_error>

#include "driver/spawn.h"
#include "util/fdio.h"
#include "util/unicode.h"
#include "util/whole_file.h"

namespace varnok::app {

namespace fs = std::filesystem;

namespace {

// Has to match the ending of the temporary file a write creates, or half-written files would be
// read as entries.
constexpr std::string_view TMP_SUFFIX = ".tmp";

bool good_name(std::string_view name) {
    // The explicit length 3 keeps the NUL in the searched set, where a plain literal would end
    // before it. Two dots are refused anywhere, so "a..b" fails like "..".
    return !name.empty() && name.size() <= 64 &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

}  // namespace

std::expected<fs::path, std::string> gui_save_dir(const std::optional<fs::path>& override_dir) {
    if (override_dir) return *override_dir;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("no current exe: " + os_error_text(ec.value()));
    if (!exe.has_parent_path()) return std::unexpected("exe has no parent dir");
    return fs::path(state_folder(exe.parent_path().string())) / "gui_save";
}

nlohmann::ordered_json gui_read_all(const std::expected<fs::path, std::string>& dir) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (!dir) return out;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // By default the JSON library throws when it serializes a string that is not UTF-8, so one
        // bad name or text would cost the whole answer.
        if (!unicode::valid_utf8(name) || name.ends_with(TMP_SUFFIX)) continue;
        auto text = read_whole_file(it->path().string(), FollowLinks::No);
        if (!text || !unicode::valid_utf8(*text)) continue;
        out[name] = std::move(*text);
    }
    return out;
}

std::expected<void, std::string> gui_write(const std::expected<fs::path, std::string>& dir,
                                           std::string_view name, std::string_view data) {
    if (!good_name(name)) return std::unexpected("bad save name");
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    // An existing folder is no error here, so the first write creates it and later ones pass
    // through.
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected("cannot create gui_save dir: " + os_error_text(ec.value()));
    // A failed write takes its temporary file with it: on a full disk a leftover would hold
    // the space every later write needs.
    return write_file_atomically((*dir / std::string(name)).string(), data,
                                 ReplaceRule{.access = FileAccess::UserSettings,
                                             .fresh_temp = false,
                                             .sync = false,
                                             .check_close = true,
                                             .create_failed = "write failed: ",
                                             .write_failed = "write failed: ",
                                             .rename_failed = "rename failed: "});
}

}  // namespace varnok::app
