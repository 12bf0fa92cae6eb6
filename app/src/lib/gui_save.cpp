#include "lib/gui_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "node/fd.h"
#include "node/spawn.h"
#include "util/fdio.h"
#include "util/unicode.h"

namespace varnok::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TMP_SUFFIX = ".tmp";

// The whole content of a regular file that is not a link; nullopt for anything else. Opened
// without blocking so a pipe planted in the folder cannot hang the reader.
std::optional<std::string> read_regular(const fs::path& p) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool good_name(std::string_view name) {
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
        if (!unicode::valid_utf8(name) || name.ends_with(TMP_SUFFIX)) continue;
        auto text = read_regular(it->path());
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
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected("cannot create gui_save dir: " + os_error_text(ec.value()));
    fs::path file = *dir / std::string(name);
    fs::path tmp = *dir / (std::string(name) + std::string(TMP_SUFFIX));
    // A failed write takes its temporary file with it: on a full disk a leftover would hold
    // the space every later write needs.
    auto failed = [&](std::string_view step) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(std::string(step) + os_error_text(err));
    };
    {
        UniqueFd fd(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid() || !write_all(fd.get(), data)) return failed("write failed: ");
        if (::close(fd.release()) != 0) return failed("write failed: ");
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) return failed("rename failed: ");
    return {};
}

}  // namespace varnok::app
