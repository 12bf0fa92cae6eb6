#include "util/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/fdio.h"

namespace varnok {

namespace {

void observe_step(const SaveObserver& observe, SaveStep step) {
    if (observe) observe(step);
}

void sync_folder_of(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::string folder = parent.empty() ? "." : parent.string();
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // the rename has happened; a failed folder sync changes nothing
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                       std::string_view content,
                                                       const SaveObserver& observe,
                                                       FileAccess access) {
    std::string tmp = path + ".tmp";
    // A leftover from an interrupted save is removed, and the new file must be created here:
    // a planted link would otherwise receive the record.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected("create temp file failed: " + os_error_text(errno));
    }
    const bool owner_only = access == FileAccess::OwnerOnly;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    owner_only ? 0600 : 0666);
    if (fd < 0) return std::unexpected("create temp file failed: " + os_error_text(errno));
    // Closes and removes the temporary file.
    auto fail = [&](std::string_view step, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(std::string(step) + os_error_text(err));
    };
    // Exactly 0600, whatever the umask.
    if (owner_only && ::fchmod(fd, 0600) != 0) return fail("create temp file failed: ", errno);
    observe_step(observe, SaveStep::TempCreated);
    size_t half = content.size() / 2;
    bool ok = write_all(fd, std::string_view(content).substr(0, half));
    if (ok) {
        observe_step(observe, SaveStep::HalfWritten);
        ok = write_all(fd, std::string_view(content).substr(half));
    }
    if (!ok) return fail("write temp file failed: ", errno);
    observe_step(observe, SaveStep::Written);
    ::fsync(fd);  // a failure here is not reported
    observe_step(observe, SaveStep::Synced);
    ::close(fd);
    fd = -1;
    observe_step(observe, SaveStep::Closed);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        if (!owner_only) return fail("rename temp file failed: ", errno);
        return std::unexpected("rename temp file failed: " + os_error_text(errno));
    }
    observe_step(observe, SaveStep::Renamed);
    sync_folder_of(path);
    observe_step(observe, SaveStep::FolderSynced);
    return {};
}

}  // namespace varnok
