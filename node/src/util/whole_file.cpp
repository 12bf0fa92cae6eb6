/*
 * Replaces a file by writing "<path>.tmp" beside it and renaming that over the path, and reads a
 * file whole. The overload taking a FileAccess only wraps it in a ReplaceRule; the other does the
 * work, and its rule decides how the temporary file is opened, whether data and folder are synced,
 * whether a failed close counts, and which text heads each error. Writing reports errors as text,
 * reading as a bare errno value.
 */
#include "util/whole_file.h"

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
    // A bare name such as "peers.txt" has no parent part, so the current folder is synced.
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
    return write_file_atomically(path, content, ReplaceRule{.access = access}, observe);
}

std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                       std::string_view content,
                                                       const ReplaceRule& rule,
                                                       const SaveObserver& observe) {
    std::string tmp = path + ".tmp";
    const bool owner_only = rule.access == FileAccess::OwnerOnly;
    // The umask still narrows these modes at creation; only 0600 is set again by fchmod.
    const mode_t mode = owner_only ? 0600 : rule.access == FileAccess::UserSettings ? 0644 : 0666;
    auto failed_at = [](std::string_view step, int err) {
        return std::unexpected(std::string(step) + os_error_text(err));
    };
    int fd = -1;
    if (rule.fresh_temp) {
        // A leftover from an interrupted save is removed, and the new file must be created
        // here: a planted link would otherwise receive the record.
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
            return failed_at(rule.create_failed, errno);
        }
        // O_EXCL makes the open fail if anything has taken the name since the unlink, a dangling
        // link included.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return failed_at(rule.create_failed, errno);
    } else {
        // A leftover regular file is emptied and used again, keeping the mode it had, while
        // O_NOFOLLOW refuses a link.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            // What blocks the name (a link, a folder) goes, so that the next write can succeed.
            int err = errno;
            ::unlink(tmp.c_str());
            // Reports the errno of the open, saved because the unlink may have overwritten it.
            return failed_at(rule.create_failed, err);
        }
    }
    // Closes and removes the temporary file.
    auto fail = [&](std::string_view step, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return failed_at(step, err);
    };
    // Exactly 0600, whatever the umask.
    if (owner_only && ::fchmod(fd, 0600) != 0) return fail(rule.create_failed, errno);
    observe_step(observe, SaveStep::TempCreated);
    // Two writes give the observer a point with partial content on disk: 5 bytes go as 2 and 3.
    // Empty content writes nothing yet passes every step.
    size_t half = content.size() / 2;
    bool ok = write_all(fd, std::string_view(content).substr(0, half));
    if (ok) {
        observe_step(observe, SaveStep::HalfWritten);
        ok = write_all(fd, std::string_view(content).substr(half));
    }
    if (!ok) return fail(rule.write_failed, errno);
    observe_step(observe, SaveStep::Written);
    if (rule.sync) ::fsync(fd);  // a failure here is not reported
    // Reported even when the rule asks for no sync, so the observer sees the same steps either
    // way; the same holds for FolderSynced.
    observe_step(observe, SaveStep::Synced);
    const int closed = ::close(fd);
    // Taken at once, before another call can change errno; it means something only when closed is
    // not 0.
    const int close_err = errno;
    // Keeps fail from closing the descriptor twice: by then another thread may have been given the
    // same number.
    fd = -1;
    // Some file systems report a failed write only at close, and the old file must not be replaced
    // by such a copy.
    if (rule.check_close && closed != 0) return fail(rule.write_failed, close_err);
    observe_step(observe, SaveStep::Closed);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        if (!owner_only) return fail(rule.rename_failed, errno);
        // Goes around fail, which would unlink the temporary file and with it the complete
        // content.
        return failed_at(rule.rename_failed, errno);
    }
    observe_step(observe, SaveStep::Renamed);
    // The rename changes the folder, not the file's data, so the fsync above does not cover it.
    if (rule.sync) sync_folder_of(path);
    observe_step(observe, SaveStep::FolderSynced);
    return {};
}

std::expected<std::string, int> read_whole_file(const std::string& path, FollowLinks follow) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
    const int flags = follow == FollowLinks::Yes ? O_RDONLY | O_CLOEXEC
                                                 : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return std::unexpected(errno);
    // This value remains when links are refused and the path is no regular file, such as a folder
    // or a device.
    std::expected<std::string, int> out = std::unexpected(EINVAL);
    struct stat st {};
    // Asks the open descriptor rather than the path, so the file checked is the file read.
    if (follow == FollowLinks::No && ::fstat(fd, &st) != 0) {
        out = std::unexpected(errno);
    } else if (follow == FollowLinks::Yes || S_ISREG(st.st_mode)) {
        std::string text;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                text.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) {
                // Only the end of the file hands the text over; a read error midway discards what
                // was gathered.
                out = std::move(text);
            } else {
                out = std::unexpected(errno);
            }
            break;
        }
    }
    ::close(fd);
    return out;
}

}  // namespace varnok
