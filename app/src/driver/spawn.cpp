// Finding the node program and starting a child with piped standard streams.
#include "driver/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto.h"
#include "driver/driver.h"
#include "driver/io.h"
#include "driver/text.h"
#include "log/log.h"
#include "types.h"
#include "util/fdio.h"
#include "util/unicode.h"

// POSIX leaves the declaration of environ to the program. It must stand outside the namespace,
// where it would name a different variable.
extern char** environ;

namespace varnok::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NODE_PROGRAM = "varnok";

// Looks at the entry itself and does not follow a link, so a symbolic link whose target is gone
// still counts as existing. An entry that cannot be examined counts as absent.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// Splits a path at the slashes and drops empty parts and ".", so "/a//./b/" gives "a" and "b". A
// ".." is kept as it is. The leading slash is lost, which is why same_folder compares it
// separately.
std::vector<std::string> components(std::string_view p) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view c = p.substr(i, j - i);
        if (!c.empty() && c != ".") out.emplace_back(c);
        i = j + 1;
    }
    return out;
}

// Ignores SIGPIPE (a child that ended turns writes into EPIPE errors) and makes sure the
// standard descriptors are open, so no pipe end of ours is ever numbered 0, 1 or 2.
void driver_init() {
    // The setup concerns the whole process, so it runs once, however many nodes are started.
    static std::once_flag once;
    std::call_once(once, [] {
        ::signal(SIGPIPE, SIG_IGN);
        for (int fd = 0; fd <= 2; ++fd) {
            if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
                int n = ::open("/dev/null", O_RDWR);
                // open returns the lowest free number and the loop goes upwards, so `n` is
                // normally `fd` itself and stays open. Only a different number has to be moved
                // into place and closed.
                if (n >= 0 && n != fd) {
                    ::dup2(n, fd);
                    ::close(n);
                }
            }
        }
    });
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::optional<Pipe> make_pipe() {
    int fds[2];
    // With O_CLOEXEC a child keeps just the copies that dup2 makes for it. Otherwise it would
    // inherit the write end of its own input and never see that input end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Copies this process's environment without the three desktop variables and then adds them with
// fresh values, so that each occurs once and an inherited value cannot hide the new one. The
// result contains the key text; launch_child wipes that entry after the start.
std::vector<std::string> child_environment(const std::string& mode, const std::string& key_hex) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv = *e;
        // For an entry without "=", find returns npos and the whole entry is taken as the name.
        std::string_view name = kv.substr(0, kv.find('='));
        if (name == "VARNOK_NODE_MODE" || name == "VARNOK_DESKTOP_PROTOCOL" ||
            name == "VARNOK_SEED_IPC_KEY_HEX") {
            continue;
        }
        env.emplace_back(kv);
    }
    env.push_back("VARNOK_NODE_MODE=" + mode);
    env.push_back("VARNOK_DESKTOP_PROTOCOL=1");
    env.push_back("VARNOK_SEED_IPC_KEY_HEX=" + key_hex);
    return env;
}

void wipe(std::string& s) {
    // Unlike a plain memset, sodium_memzero is not dropped by the optimizer when the string is not
    // read again. The length stays the same; only the bytes become zero.
    sodium_memzero(s.data(), s.size());
}

template <class F>
std::thread start_thread(F&& f) {
    try {
        return std::thread(std::forward<F>(f));
    } catch (...) {
        // fatal must not return, since there is no thread to hand back here.
        fatal("failed to spawn thread");
    }
}

// A working folder other than the program folder is created, and the peer lists kept beside
// the program are copied into it where it has none of its own.
std::expected<void, std::string> prepare_working_folder(const std::string& work,
                                                        const std::string& prog) {
    if (same_folder(work, prog)) return {};
    std::error_code ec;
    // Creates missing parent folders too, and a folder that already exists is no error.
    fs::create_directories(work, ec);
    if (ec) return std::unexpected("cannot create wallet dir: " + os_error_text(ec.value()));
    for (const char* name : {"peers.txt", "peersnc.txt"}) {
        fs::path dst = fs::path(work) / name;
        // A list already in the working folder is kept, so a later start does not replace it with
        // the one beside the program.
        if (entry_exists(dst)) continue;
        std::error_code copy_ec;
        // copy_ec is deliberately not looked at: the peer lists are optional, and a missing one
        // does not prevent the start.
        fs::copy_file(fs::path(prog.empty() ? "." : prog) / name, dst, copy_ec);
    }
    return {};
}

// The pipes of the child's standard input, output and error.
struct ChildPipes {
    Pipe in;
    Pipe out;
    Pipe err;
};

// All three pipes, or the errno of the one that could not be made.
std::expected<ChildPipes, int> make_child_pipes() {
    auto in = make_pipe();
    auto out = make_pipe();
    auto err = make_pipe();
    if (!in || !out || !err) return std::unexpected(errno);
    return ChildPipes{std::move(*in), std::move(*out), std::move(*err)};
}

// posix_spawn of `program` in `chdir_to` with the environment `env`, the child's pipe ends as
// its standard streams, no blocked signals and SIGPIPE at its default; 0 or the error number.
int spawn_with_pipes(std::string& program, const std::string& chdir_to,
                     std::vector<std::string>& env, const ChildPipes& pipes, pid_t& pid) {
    // envp holds pointers into the strings of `env`, so `env` must stay unchanged until
    // posix_spawn has returned. The closing null pointer marks the end of the list.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in this order. They rely on driver_init having kept 0, 1 and 2
    // occupied: a pipe end numbered 0, for instance, would be overwritten by the first dup2 before
    // its own turn came.
    posix_spawn_file_actions_adddup2(&actions, pipes.in.read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, pipes.out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, pipes.err.write.get(), 2);
    // The folder changes before the program is executed, so a relative program path would be
    // looked up from the new folder.
    posix_spawn_file_actions_addchdir_np(&actions, chdir_to.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so without this the node would inherit the
    // SIG_IGN that driver_init sets.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and the default set take effect only when their flags are given.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn returns the error number itself instead of setting errno, and it does not search
    // PATH.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

// Starts the node program at `path` in its working folder with the desktop variables (`mode`
// and the seed key) and wipes every copy of the key text. On success the child's pipe ends
// are closed here and the input end left to us is non-blocking.
std::expected<pid_t, std::string> launch_child(const std::string& path, const std::string& work,
                                               const std::string& mode, std::string& key_hex,
                                               ChildPipes& pipes) {
    // The child runs in its working folder, so a relative program path is made absolute.
    std::error_code abs_ec;
    std::string program = fs::absolute(path, abs_ec).string();
    if (abs_ec) program = path;
    // An empty path cannot be changed into, so "." stands for staying in the current folder.
    std::string chdir_to = work.empty() ? "." : work;
    std::vector<std::string> env = child_environment(mode, key_hex);
    pid_t pid = -1;
    int rc = spawn_with_pipes(program, chdir_to, env, pipes, pid);
    // The child has its own copy of the environment once posix_spawn returns, so the text can go,
    // whether the start succeeded or not. The caller's key_hex is wiped as well and holds only
    // zero bytes afterwards.
    for (auto& e : env) {
        if (e.starts_with("VARNOK_SEED_IPC_KEY_HEX=")) wipe(e);
    }
    wipe(key_hex);
    if (rc != 0) {
        std::string shown = sanitize_utf8(path);
        if (rc == ENOENT || rc == ENOTDIR) return std::unexpected("'" + shown + "' was not found.");
        return std::unexpected("Failed to start '" + shown + "': " + os_error_text(rc));
    }
    // These ends now belong to the child alone. If the write ends stayed open here, the output
    // readers would never reach end of file after the child ended.
    pipes.in.read.reset();
    pipes.out.write.reset();
    pipes.err.write.reset();
    ::fcntl(pipes.in.write.get(), F_SETFL, ::fcntl(pipes.in.write.get(), F_GETFL) | O_NONBLOCK);
    return pid;
}

// The handle of the started child `pid`: its state running with the child's input, its two
// output readers and its exit watcher started.
NodeHandlePtr start_child_threads(std::shared_ptr<EventSink> app, const DriverSettings& settings,
                                  pid_t pid, ChildPipes& pipes, const SeedKey& key) {
    auto state = std::make_shared<NodeState>(settings);
    auto slot = std::make_shared<ChildSlot>();
    // The pid, the input and the running flag are all set before the first thread starts, so no
    // thread can see a half-filled state.
    slot->child = ChildProcess{pid};
    auto handle = std::make_shared<NodeHandle>(state, slot);
    {
        std::lock_guard lk(state->mutex);
        state->data.stdin = std::move(pipes.in.write);
        state->data.running = true;
    }
    // The threads are detached and can outlive the handle, so each lambda holds its own shared
    // pointers. The key is captured by value, which lets spawn_node wipe its own copy afterwards.
    // The bool passed to node_output_reader is false for standard output and true for standard
    // error.
    start_thread([app, state, fd = std::move(pipes.out.read), key]() mutable {
        node_output_reader(app, state, std::move(fd), false, key);
    }).detach();
    start_thread([app, state, fd = std::move(pipes.err.read), key]() mutable {
        node_output_reader(app, state, std::move(fd), true, key);
    }).detach();
    start_thread([app, state, slot] { node_exit_watcher(app, state, slot); }).detach();
    return handle;
}

// Writes the start-up answers; a child that cannot take them is stopped.
std::expected<void, std::string> send_startup_answers(NodeHandle& handle,
                                                      const std::string& answers) {
    NodeState& state = *handle.shared;
    // The readers and the exit watcher are already running on this state, so its input is used
    // only under the lock.
    std::unique_lock lk(state.mutex);
    if (!state.data.stdin) {
        lk.unlock();
        return std::unexpected(std::string("node stdin unavailable"));
    }
    if (int e = write_child_input(state.data.stdin->get(), answers); e != 0) {
        // The lock is released first, because stop_node_child works on the same handle.
        lk.unlock();
        stop_node_child(handle);
        return std::unexpected("failed to send startup input: " + os_error_text(e));
    }
    return {};
}

}  // namespace

// Tries the given path, then the environment value, then the folders above this program, then the
// current folder, and returns the first hit. A given path that does not exist does not end the
// search; it is only named in the error if nothing else is found.
std::expected<std::string, std::string> find_node_exe_in(std::string_view exe,
                                                         const NodeExeSearch& where) {
    std::string given(trim_ws(exe));
    if (!given.empty() && entry_exists(given)) return given;
    if (where.env_value && unicode::valid_utf8(*where.env_value)) {
        std::string v(trim_ws(*where.env_value));
        if (!v.empty() && entry_exists(v)) return v;
    }
    std::string name(NODE_PROGRAM);
    if (where.self_exe) {
        fs::path d = fs::path(*where.self_exe).parent_path();
        if (!d.empty()) {
            // Climbs from the program's folder to the root. For "/opt/a/gui" it tries "/opt/a",
            // "/opt" and "/", and stops there because the parent of "/" is "/" again. A relative
            // path ends when its parent becomes empty.
            for (fs::path f = d;; f = f.parent_path()) {
                // In each folder a program lying directly there comes before a release build, and
                // a release build before a debug build.
                for (const fs::path& c :
                     {f / name, f / "target" / "release" / name, f / "target" / "debug" / name,
                      f / ".." / ".." / "target" / "release" / name}) {
                    if (entry_exists(c)) return c.string();
                }
                if (f == f.parent_path() || f.parent_path().empty()) break;
            }
        }
    }
    // Only the current folder's own candidates are tried; there is no climb from here.
    if (where.cwd) {
        fs::path c = *where.cwd;
        for (const fs::path& p : {c / name, c / "target" / "release" / name,
                                  c / ".." / ".." / "target" / "release" / name}) {
            if (entry_exists(p)) return p.string();
        }
    }
    if (!given.empty()) {
        return std::unexpected(name + " was not found at '" + given +
                               "' or in the standard Varnok build folders.");
    }
    return std::unexpected(name +
                           " was not found. Put it next to the GUI, build the root backend "
                           "first, or set VARNOK_NODE_EXE.");
}

// Collects the places from the running process and leaves the search to find_node_exe_in. A place
// that cannot be determined stays unset, and its step is skipped.
std::expected<std::string, std::string> find_node_exe(std::string_view exe) {
    NodeExeSearch where;
    if (const char* v = std::getenv("VARNOK_NODE_EXE")) where.env_value = v;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) where.self_exe = self.string();
    fs::path cwd = fs::current_path(ec);
    if (!ec) where.cwd = cwd.string();
    return find_node_exe_in(exe, where);
}

// Blanks around the word and ASCII case do not matter, so " Pro " counts. Everything else,
// including an empty text, means the lite mode.
bool advanced_mode(std::string_view mode) {
    std::string m = ascii_lower(trim_ws(mode));
    return m == "1" || m == "pro" || m == "full" || m == "advanced";
}

// One line for each question, in the order port, port forwarding, peer; the lite mode gets only
// the peer line. Advanced with port " 4000 ", forwarding on and no peer gives "4000\n1\n\n": an
// empty peer still sends its line end. An empty port becomes 1111.
std::string startup_answers(bool advanced, std::string_view port, std::string_view peer,
                            bool port_forwarding) {
    std::string text;
    if (advanced) {
        std::string_view p = trim_ws(port);
        text += p.empty() ? std::string_view("1111") : p;
        text += '\n';
        text += port_forwarding ? "1\n" : "2\n";
    }
    text += trim_ws(peer);
    text += '\n';
    return text;
}

// Compares the text only and does not ask the file system, so links and ".." are not resolved.
// "/a/./b/" equals "/a//b", while "a" and "/a" differ.
bool same_folder(std::string_view a, std::string_view b) {
    bool abs_a = a.starts_with('/');
    bool abs_b = b.starts_with('/');
    return abs_a == abs_b && components(a) == components(b);
}

std::string program_folder(std::string_view exe_path) {
    fs::path p(exe_path);
    if (!p.has_relative_path()) return ".";  // the root, or nothing: no parent at all
    // Empty for a bare file name such as "varnok", which the callers treat as the current folder.
    return p.parent_path().string();
}

// An empty choice means `prog` itself, and a relative one is placed below it: "w1" with "/opt/v"
// gives "/opt/v/w1". spawn_node passes the result of state_folder as `prog`, which can differ from
// the program's folder.
std::string working_folder(std::string_view cwd, std::string_view prog) {
    std::string c(trim_ws(cwd));
    if (c.empty()) return std::string(prog);
    if (c.starts_with('/') || prog.empty()) return c;
    return (fs::path(prog) / c).string();
}

std::optional<std::string> user_data_folder(const std::optional<std::string>& xdg_data_home,
                                            const std::optional<std::string>& home) {
    // A relative XDG_DATA_HOME is ignored, as if it were unset, and HOME decides: "/home/u" gives
    // "/home/u/.local/share/varnok".
    if (xdg_data_home && xdg_data_home->starts_with('/')) {
        return (fs::path(*xdg_data_home) / "varnok").string();
    }
    if (home && home->starts_with('/')) {
        return (fs::path(*home) / ".local" / "share" / "varnok").string();
    }
    return std::nullopt;
}

// Keeps the program's folder while it is writable, otherwise takes the user's data folder. Without
// a usable one it falls back to the program's folder. Nothing is created here;
// prepare_working_folder does that.
std::string state_folder(std::string_view program_folder) {
    std::string prog(program_folder.empty() ? "." : program_folder);
    if (::access(prog.c_str(), W_OK) == 0) return std::string(program_folder);
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    auto data = user_data_folder(env("XDG_DATA_HOME"), env("HOME"));
    return data ? *data : std::string(program_folder);
}

std::expected<NodeHandlePtr, std::string> spawn_node(std::shared_ptr<EventSink> app,
                                                     std::string_view exe, std::string_view cwd,
                                                     std::string_view port, std::string_view peer,
                                                     std::string_view mode, bool port_forwarding,
                                                     const DriverSettings& settings) {
    // Has to come before the pipes are made, since it keeps their numbers above 2.
    driver_init();
    auto found = find_node_exe(exe);
    if (!found) return std::unexpected(found.error());
    const std::string path = *found;
    const std::string prog = program_folder(path);
    const std::string work = working_folder(cwd, state_folder(prog));
    if (auto prepared = prepare_working_folder(work, prog); !prepared) {
        return std::unexpected(prepared.error());
    }

    bool advanced = advanced_mode(mode);
    // The node gets the key as hex text in its environment, and the output readers get the same
    // key as bytes.
    SeedKey key{};
    random_bytes(key);
    std::string key_hex = to_hex(ByteView(key.data(), key.size()));

    auto pipes = make_child_pipes();
    if (!pipes) {
        return std::unexpected("Failed to start '" + sanitize_utf8(path) +
                               "': " + os_error_text(pipes.error()));
    }
    auto pid = launch_child(path, work, advanced ? "advanced" : "lite", key_hex, *pipes);
    if (!pid) return std::unexpected(pid.error());

    // The readers start before the answers are written, so the child's output is already being
    // drained while it takes its input.
    NodeHandlePtr handle = start_child_threads(std::move(app), settings, *pid, *pipes, key);
    sodium_memzero(key.data(), key.size());

    auto sent =
        send_startup_answers(*handle, startup_answers(advanced, port, peer, port_forwarding));
    // send_startup_answers has already stopped the child if the write failed, so only the error is
    // passed on.
    if (!sent) return std::unexpected(sent.error());
    return handle;
}

}  // namespace varnok::app
