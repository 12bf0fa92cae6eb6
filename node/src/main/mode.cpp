/*
 * Turns text into a node mode, keeps that mode in a file, and restarts the program so that a new
 * mode takes effect. change_node_mode runs the whole path: choose_node_mode asks, save_node_mode
 * writes the file, and restart_self replaces the process image. The choice travels to the new
 * image twice, in the file and in the environment built by restart_environment. The restart uses
 * execve, so the process id stays the same and success does not return. A restart that fails ends
 * in manual_restart_hint, which waits for Enter and leaves through exit_process.
 */
#include "main/mode.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "log/log.h"
#include "p2p/peers/books.h"
#include "util/fdio.h"
#include "util/unicode.h"
#include "util/whole_file.h"
#include "wallet/file.h"
#include "wallet/io.h"

extern char** environ;

namespace varnok {

namespace {

// Changes the bytes A to Z only, without the locale, so multi-byte UTF-8 sequences pass through
// untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

// Marks every descriptor above 2 close-on-exec, so the new program starts with the standard
// three only while a failed exec leaves this process as it was.
void close_above_stderr_on_exec() {
    // A non-zero result, for example from a kernel without this call or flag, falls through to the
    // loop below, which marks the descriptors one by one.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    long max = ::sysconf(_SC_OPEN_MAX);
    // sysconf gives -1 when there is no fixed limit, and a very large limit would make the loop
    // slow, so both cases use 1048576.
    if (max < 0 || max > 1048576) max = 1048576;
    for (int fd = 3; fd < max; ++fd) {
        // F_GETFD fails for a number that is not open, and such numbers are skipped. The flags are
        // read first so that setting FD_CLOEXEC keeps the others.
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// This process's arguments after the program's name.
std::expected<std::vector<std::string>, std::string> own_arguments() {
    auto read = read_whole_file("/proc/self/cmdline", FollowLinks::Yes);
    if (!read) return std::unexpected(os_error_text(read.error()));
    const std::string& all = *read;
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\0', pos);
        // Text without a closing zero byte still counts as an argument up to the end.
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, pos, end - pos);
        pos = end + 1;
    }
    // Drops the program's name, since restart_self puts the real path there. The command line can
    // be empty, and erasing from an empty vector is undefined.
    if (!args.empty()) args.erase(args.begin());
    return args;
}

[[noreturn]] void manual_restart_hint(Console& c) {
    errln(c, "Please close Varnok and start it again manually.");
    wait_for_enter(c);
    exit_process(0);
}

}  // namespace

std::string_view mode_screen_text(NodeMode m) {
    return m == NodeMode::Advanced ? "Advanced node" : "Lite wallet node";
}

// parse_node_mode must accept both of these words: they come back through the mode file and
// through the restart environment.
std::string_view mode_saved_text(NodeMode m) {
    return m == NodeMode::Advanced ? "advanced" : "lite";
}

std::optional<NodeMode> parse_node_mode(std::string_view text) {
    // Trimming removes the newline that save_node_mode adds. The rest must equal a listed word in
    // full, so "Full" is Advanced while "full node" is not recognised.
    std::string t = ascii_lower(unicode::trim(text));
    for (std::string_view a :
         {"1", "pro", "full", "advance", "advanced", "advanced_node", "advanced node"}) {
        if (t == a) return NodeMode::Advanced;
    }
    for (std::string_view l :
         {"2", "lite", "light", "wallet", "lite_node", "lite node", "lite wallet node"}) {
        if (t == l) return NodeMode::Lite;
    }
    return std::nullopt;
}

void save_node_mode(Console& c, NodeMode m, const std::string& path) {
    std::string text = std::string(mode_saved_text(m)) + "\n";
    auto saved = write_file_atomically(path, text,
                                       ReplaceRule{.access = FileAccess::UserSettings,
                                                   .check_close = true,
                                                   .create_failed = "",
                                                   .write_failed = "",
                                                   .rename_failed = ""});
    // A failed save is only a warning: the caller goes on with the mode it already has.
    if (!saved) errln(c, "Warning: failed to save node mode: " + saved.error());
}

std::optional<NodeMode> read_node_mode_file(const std::string& path) {
    auto text = read_whole_file(path, FollowLinks::Yes);
    // An unreadable file, bytes that are not UTF-8 and an unknown word all give nullopt, so
    // startup_node_mode has a single case to handle and asks the user.
    if (!text || !unicode::valid_utf8(*text)) return std::nullopt;
    return parse_node_mode(*text);
}

// The presence of a current mode decides how strict the screen is. At first start nothing is
// passed and one unrecognised answer settles on Lite; from the menu the running mode is passed and
// the question repeats until the answer is valid.
NodeMode choose_node_mode(Console& c, std::optional<NodeMode> current) {
    box_header(c, "CHOOSE NODE MODE");
    for (std::string_view line : {
             "  1) Advanced node",
             "     Full P2P participation, incoming connections and mining.",
             "     Recommended for miners, VPS operators and developers.",
             "",
             "  2) Lite wallet node",
             "     Wallet, coins, channels and messages with outgoing connections only.",
             "     No open P2P port, UPnP, incoming connections or mining.",
             "",
             "  You can change the mode later with menu item 34.",
             "  Press Enter to use Lite wallet node.",
         }) {
        sayln(c, line);
    }
    if (current) {
        sayln(c, "");
        sayln(c, fmt("Current mode: {}", mode_screen_text(*current)));
    }
    for (;;) {
        std::string answer = prompt_line(c, "  Select mode [1/2]: ");
        // An empty answer keeps the current mode when one was passed and gives Lite otherwise.
        if (answer.empty()) return current.value_or(NodeMode::Lite);
        if (auto m = parse_node_mode(answer)) return *m;
        if (!current) {
            sayln(c, "Invalid mode input. Using Lite wallet node by default.");
            return NodeMode::Lite;
        }
        sayln(c, "Invalid mode. Type 1 for Advanced node or 2 for Lite wallet node.");
    }
}

void wait_for_enter(Console& c) {
    sayln(c, "");
    sayln(c, "Press Enter to close the window...");
    flush_out(c);
    (void)c.io.in.read_line();
}

// Copies the environment without the two variables it sets itself, then appends them. Leaving the
// old entries in would give duplicates, and a lookup usually finds the first one, which would be
// the old mode.
std::vector<std::string> restart_environment(NodeMode chosen) {
    std::vector<std::string> env;
    // The "=" belongs to the prefix, so a variable whose name merely starts with the same letters
    // is still copied.
    std::string prefix = std::string(NODE_MODE_ENV) + "=";
    std::string key_prefix = std::string(SEED_KEY_ENV) + "=";
    // environ itself can be null after the environment was cleared, hence the check on e before
    // *e.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with(prefix) || entry.starts_with(key_prefix)) continue;
        env.emplace_back(entry);
    }
    // For Lite this adds "VARNOK_NODE_MODE=lite". startup_node_mode looks at the variable before
    // the file, so the choice holds even when saving the file failed.
    env.push_back(prefix + std::string(mode_saved_text(chosen)));
    // The seed key left the environment at start; only our own restart gets it back.
    if (auto key = seed_key_for_restart()) env.push_back(key_prefix + std::string(*key));
    return env;
}

void restart_self(Console& c, NodeMode chosen) {
    sayln(c, "");
    sayln(c, "Restarting Varnok node to apply the selected mode...");
    char path[PATH_MAX];
    // readlink does not end its result with a zero byte. One byte is held back so that path[n] is
    // inside the array even when the path fills the buffer.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0) {
        errln(c, "Failed to find current executable: " + os_error_text(errno));
        // The hint does not return, so below this point n is not negative; the same holds for args
        // after its own check.
        manual_restart_hint(c);
    }
    auto args = own_arguments();
    if (!args) {
        errln(c, "Failed to restart automatically: " + args.error());
        manual_restart_hint(c);
    }
    for (const std::string& a : *args) {
        if (!unicode::valid_utf8(a)) fatal("command-line argument is not valid Unicode");
    }
    std::vector<std::string> env = restart_environment(chosen);
    // The new process is started from the program's real path, which is also its argv[0]:
    // the kernel names a process after the file it was started from, so started from
    // /proc/self/exe it would show as "exe" to ps and pgrep.
    path[n] = '\0';
    // argv and envp hold bare pointers into path, args and env. Those must stay alive and
    // unchanged until both execve calls have been tried.
    std::vector<char*> argv;
    argv.push_back(path);
    for (std::string& a : *args) argv.push_back(a.data());
    // execve finds the end of each array by its null pointer.
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Said before the attempt because a successful execve does not come back. Text still in the
    // buffers would vanish with the old image, so everything is flushed first.
    sayln(c, "New Varnok process started. Closing this one.");
    flush_out(c);
    std::fflush(stdout);
    std::fflush(stderr);
    close_above_stderr_on_exec();
    ::execve(path, argv.data(), envp.data());
    // The file is gone from that path (deleted, or moved); the running image is still there.
    ::execve("/proc/self/exe", argv.data(), envp.data());
    // Reached only when both attempts failed; errno is from the second one.
    errln(c, "Failed to restart automatically: " + os_error_text(errno));
    manual_restart_hint(c);
}

// Restarts even when the chosen mode is the one already running.
void change_node_mode(Console& c, NodeMode running) {
    sayln(c, "");
    sayln(c, "=== Change node mode ===");
    NodeMode chosen = choose_node_mode(c, running);
    save_node_mode(c, chosen);
    sayln(c, "");
    sayln(c, fmt("Saved node mode: {}", mode_screen_text(chosen)));
    restart_self(c, chosen);
}

void exit_process(int code) {
    // _exit runs no exit handlers and flushes no stdio buffers, so whatever must still be written
    // has to be written here first.
    flush_peerstrue();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace varnok
