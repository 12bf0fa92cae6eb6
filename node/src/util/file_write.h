// Replacing a whole file so that a crash leaves either the old content or the new: written to
// "<path>.tmp", synced, then renamed over the path.
//
//   if (auto r = write_file_atomically("peers.txt", text); !r) report(r.error());
//   write_file_atomically(path, text, {}, FileAccess::Ordinary);   // an export to hand on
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
};

// "<path>.tmp" (a stale one removed first, the new one created afresh and never through a
// link) written whole, synced, closed, renamed over the path, and the folder synced. A
// temporary file that could not be written whole is removed again. Errors carry the save's
// texts.
std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                       std::string_view content,
                                                       const SaveObserver& observe = {},
                                                       FileAccess access = FileAccess::OwnerOnly);

}  // namespace varnok
