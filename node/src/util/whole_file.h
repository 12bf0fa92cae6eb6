// Whole files: replacing one so that a crash leaves either the old content or the new (written
// to "<path>.tmp", synced, then renamed over the path), and reading one in full.
//
//   if (auto r = write_file_atomically("peers.txt", text); !r) report(r.error());
//   write_file_atomically(path, text, {}, FileAccess::Ordinary);   // an export to hand on
//   auto text = read_whole_file(path, FollowLinks::No);            // or the errno of the failure
//
// Nothing guards the file against a second writer; callers serialise their own saves.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace varnok {

// Points of the atomic rewrite, in order; a test may stop the process at any of them.
enum class SaveStep {
    TempCreated,   // temporary file created (empty)
    HalfWritten,   // first half of the content written
    Written,       // whole content written
    Synced,        // data flushed to the device
    Closed,        // temporary file closed
    Renamed,       // moved over the target file
    FolderSynced,  // folder entry flushed
};
using SaveObserver = std::function<void(SaveStep)>;

// Who may read a file written by write_file_atomically, and what a failure leaves.
enum class FileAccess {
    // Exactly 0600, whatever the umask: the wallet and the node's own records. When only the
    // rename fails, the complete temporary file stays: the one copy of what was being saved.
    OwnerOnly,
    // What any new file gets (0666 less the umask): exports meant to be handed on. A failure
    // leaves nothing behind; the export can be made again.
    Ordinary,
    // 0644 less the umask: this user's settings, which others may read. A failure leaves
    // nothing behind.
    UserSettings,
};

// How a rewrite treats a leftover temporary file, and what it reports.
struct ReplaceRule {
    FileAccess access = FileAccess::OwnerOnly;
    // A leftover "<path>.tmp" is removed and the temporary file created afresh (true), or a
    // regular leftover is truncated and reused, while a link or folder there fails the write
    // and is removed with it (false).
    bool fresh_temp = true;
    // The file and its folder are synced to the device.
    bool sync = true;
    // A failed close of the temporary file fails the write.
    bool check_close = false;
    // Texts in front of the system's error text, by the step that failed.
    std::string_view create_failed = "create temp file failed: ";
    std::string_view write_failed = "write temp file failed: ";
    std::string_view rename_failed = "rename temp file failed: ";
};

// "<path>.tmp" (a stale one removed first, the new one created afresh and never through a
// link) written whole, synced, closed, renamed over the path, and the folder synced. A
// temporary file that could not be written whole is removed again. Errors carry the save's
// texts.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(
    const std::string& path, std::string_view content, const SaveObserver& observe = {},
    FileAccess access = FileAccess::OwnerOnly);
// The same rewrite by an explicit rule.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(
    const std::string& path, std::string_view content, const ReplaceRule& rule,
    const SaveObserver& observe = {});

enum class FollowLinks { Yes, No };
// The whole content of the file, or the errno of the open or read that failed (ENOENT: no such
// file). With FollowLinks::No a link fails the open, anything but a regular file gives EINVAL,
// and the open does not block (a planted pipe cannot hang the reader).
[[nodiscard]] std::expected<std::string, int> read_whole_file(const std::string& path,
                                                              FollowLinks follow);

}  // namespace varnok
