// The driver against the fake node: child environment and start-up bytes, working folders and
// peer files, not-found and start-failure texts, output lines as the readers hand them on, the
// exit event, timed waits, the wallet dialogue and stopping.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "driver/io.h"
#include "driver/spawn.h"
#include "driver_test_support.h"

using namespace varnok::app;
using namespace varnok::app::test;
using namespace std::chrono_literals;

namespace {

// A 64-digit lowercase hex string that the scripts print as the wallet address;
// read_wallet_address must give it back unchanged.
const std::string ADDR = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The sink is held apart from the node so that a test can still count events after the handle is
// dropped or the driver has let go of its own reference.
struct Started {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    NodeHandlePtr node;
};

// Starts the fake node with `script` in `dir` (absolute, so no folder rules apply).
Started start_fake(const fs::path& dir, const std::string& script, std::string_view mode = "lite",
                   std::string_view port = "", std::string_view peer = "", bool fwd = false,
                   const DriverSettings& settings = test_settings()) {
    // The script has to be on disk before the spawn, because the child starts working through it
    // as soon as it runs.
    write_text(dir / "fake_node.script", script);
    Started s;
    auto node = spawn_node(s.sink, fake_node(), dir.string(), port, peer, mode, fwd, settings);
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failed
    // start s.node stays null, which is why callers assert it before use. The error text is only
    // evaluated when the check fails.
    EXPECT_TRUE(node.has_value()) << node.error();
    if (node) s.node = *node;
    return s;
}

// Reads back the NAME=value lines the child wrote about its own environment. Tests look names up
// with operator[], so a variable the child did not get reads as an empty string and fails the
// comparison.
std::map<std::string, std::string> recorded_env(const fs::path& dir) {
    std::map<std::string, std::string> env;
    std::istringstream in(read_text(dir / "fake_env.txt"));
    for (std::string l; std::getline(in, l);) {
        // Splits at the first '=', so a value may contain more of them. A line with none is stored
        // whole as both name and value, since npos + 1 wraps to 0.
        size_t eq = l.find('=');
        // The map would silently keep just the last of two equal names, so a variable passed twice
        // has to be caught here, before the assignment.
        EXPECT_EQ(env.count(l.substr(0, eq)), 0u) << "duplicate " << l;
        env[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return env;
}

// Signal 0 delivers nothing and merely checks that the process exists. A killed child that has not
// been waited for still counts as existing, so false after a stop means it was reaped as well.
bool pid_alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

}  // namespace

// Runs one child per row and compares what it received with the row. The advanced mode gets three
// start-up lines (port, 1 or 2 for fwd, peer), the lite mode the peer line alone. For example "
// PRO " with an empty port and peer gives 1111, 2 and an empty line, while "2" with " peer " is
// lite and gives just "peer".
TEST(DriverProcess, EnvironmentArgumentsAndStartupBytes) {
    // The first four fields go to spawn_node untrimmed and in mixed case; the others are what the
    // child must see. The lines field must equal the number of line feeds in bytes.
    struct Case {
        std::string mode, port, peer;
        bool fwd;
        std::string env_mode, bytes;
        int lines;
    };
    const Case cases[] = {
        {" PRO ", "", "", false, "advanced", "1111\n2\n\n", 3},
        {"advanced", " 2222 ", " 1.2.3.4:1111 ", true, "advanced", "2222\n1\n1.2.3.4:1111\n", 3},
        {"Full", "1", "p", false, "advanced", "1\n2\np\n", 3},
        {"2", "9", " peer ", true, "lite", "peer\n", 1},
        {"advanced_node", "9", "", false, "lite", "\n", 1},
        {"", "", "", false, "lite", "\n", 1},
    };
    ::setenv("VARNOK_NODE_MODE", "stale", 1);  // replaced, never passed twice
    ::setenv("VARNOK_DRIVER_TEST_MARK", "kept", 1);
    // Collects the key of each child; a set drops repeats, so its final size shows whether two
    // children shared one.
    std::set<std::string> keys;
    for (const auto& c : cases) {
        TempDir dir;
        // The child reads exactly the expected number of lines before it prints "done". Waiting
        // for that line therefore means the recorded stdin bytes are complete when they are
        // compared.
        auto s = start_fake(dir.path(), "read " + std::to_string(c.lines) + "\nout done\nhang\n",
                            c.mode, c.port, c.peer, c.fwd);
        ASSERT_TRUE(s.node);
        ASSERT_TRUE(s.sink->wait_line("done")) << c.mode;
        EXPECT_EQ(read_text(dir.path() / "fake_stdin.bin"), c.bytes) << c.mode;
        EXPECT_EQ(read_text(dir.path() / "fake_args.txt"), "0\n");
        auto env = recorded_env(dir.path());
        EXPECT_EQ(env["VARNOK_NODE_MODE"], c.env_mode);
        EXPECT_EQ(env["VARNOK_DESKTOP_PROTOCOL"], "1");
        EXPECT_EQ(env["VARNOK_DRIVER_TEST_MARK"], "kept");
        // 64 lowercase hex digits, which is a 32-byte key.
        std::string key = env["VARNOK_SEED_IPC_KEY_HEX"];
        EXPECT_EQ(key.size(), 64u);
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
        keys.insert(key);
        // Both sides are made canonical because the temporary folder may be reached through a
        // symbolic link, while the child reports the resolved path.
        EXPECT_EQ(fs::canonical(read_text(dir.path() / "fake_cwd.txt")), fs::canonical(dir.path()));
    }
    EXPECT_EQ(keys.size(), std::size(cases));  // every child its own key
    ::unsetenv("VARNOK_NODE_MODE");
    ::unsetenv("VARNOK_DRIVER_TEST_MARK");
}

// Descriptors above 2 that this process would pass to any child (inherited from whoever
// started the test, not ours), as the fake node lists them.
std::string inheritable_fds() {
    std::set<int> fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        // F_GETFD gives -1 for a descriptor that is no longer open, hence the check for flags >=
        // 0. Close-on-exec descriptors are left out because exec closes them before the child
        // could list them.
        int flags = ::fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
    }
    // The set is ordered by number but the comparison is by text, where "10" comes before "3".
    // Sorting the names as strings gives the same order as sorted_lines.
    std::vector<std::string> names;
    for (int fd : fds) names.push_back(std::to_string(fd));
    std::sort(names.begin(), names.end());  // the fake lists them in directory order
    std::string out;
    for (const auto& n : names) out += n + "\n";
    return out;
}

// Puts the child's descriptor list into text order, so that the order in which the directory was
// read does not matter. Each line ends in a line feed, as in inheritable_fds.
std::string sorted_lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    std::sort(v.begin(), v.end());
    std::string out;
    for (const auto& l : v) out += l + "\n";
    return out;
}

TEST(DriverProcess, NoDescriptorLeaksIntoTheNextChild) {
    // Taken before either child is started; otherwise pipe ends the driver opened for the first
    // child could slip into the expected list and hide a leak.
    const std::string expected = inheritable_fds();
    TempDir a, b;
    // The first child stays alive while the second starts, so the driver's ends of its pipes are
    // open at that moment and would show up in the second list if they were inherited.
    auto first = start_fake(a.path(), "out up\nhang\n");
    ASSERT_TRUE(first.sink->wait_line("up"));
    auto second = start_fake(b.path(), "out up\nhang\n");
    ASSERT_TRUE(second.sink->wait_line("up"));
    EXPECT_EQ(sorted_lines(read_text(a.path() / "fake_fds.txt")), expected);
    EXPECT_EQ(sorted_lines(read_text(b.path() / "fake_fds.txt")), expected);
}

// Checks how the cwd argument is resolved against the folder the program lies in, and when peer
// files are copied from there.
TEST(DriverProcess, WorkingFolderAndPeerFiles) {
    TempDir root;
    fs::path prog = root.path() / "prog";
    fs::create_directories(prog);
    // The fake node is copied so that its parent folder belongs to this test and can hold its own
    // peers.txt. There is no peersnc.txt, which makes it the missing source in the checks below.
    fs::copy_file(fake_node(), prog / "varnok");
    write_text(prog / "peers.txt", "source peers\n");
    write_text(prog / "fake_node.script", "out up\nhang\n");
    std::string exe = (prog / "varnok").string();
    // Hands the node back so that the child lives while the caller looks at the files. When the
    // caller's variable goes out of scope at the end of a round, the child is stopped before the
    // next one starts.
    auto run = [&](const std::string& cwd) {
        auto sink = std::make_shared<RecordingSink>();
        auto node = spawn_node(sink, exe, cwd, "", "", "lite", false, test_settings());
        EXPECT_TRUE(node.has_value()) << node.error();
        if (node) {
            EXPECT_TRUE(sink->wait_line("up")) << cwd;
        }
        return node;
    };

    // The program folder itself, however written: nothing created, nothing copied.
    for (std::string cwd : {std::string(""), prog.string() + "/", prog.string() + "//./",
                            "  " + prog.string() + "  "}) {
        auto node = run(cwd);
        ASSERT_TRUE(node);
        EXPECT_EQ(fs::canonical(read_text(prog / "fake_cwd.txt")), fs::canonical(prog)) << cwd;
        EXPECT_FALSE(fs::exists(prog / "peersnc.txt"));
    }

    // A relative folder lives under the program folder; missing peer files are copied,
    // a missing source is skipped, an existing copy is left alone.
    fs::create_directories(prog / "w2");
    // This folder already has a peers.txt with other content, so an overwrite would be visible as
    // "source peers".
    write_text(prog / "w2" / "peers.txt", "own\n");
    ::setenv("FAKE_NODE_SCRIPT", (prog / "fake_node.script").c_str(), 1);
    // "w1/deep" has two missing levels, so both must be created; "w2" exists already. Their
    // working folders hold no script, so the child is pointed to the one in the program folder
    // through the environment.
    for (std::string rel : {"w1/deep", "w2"}) {
        auto node = run(rel);
        ASSERT_TRUE(node);
        EXPECT_EQ(fs::canonical(read_text(prog / rel / "fake_cwd.txt")), fs::canonical(prog / rel));
        EXPECT_EQ(read_text(prog / rel / "peers.txt"), rel == "w2" ? "own\n" : "source peers\n");
        EXPECT_FALSE(fs::exists(prog / rel / "peersnc.txt"));
    }
    ::unsetenv("FAKE_NODE_SCRIPT");

    // A folder that cannot be made.
    write_text(root.path() / "file", "");
    // The parent of the wanted folder is a regular file, so creating "sub" beneath it fails with
    // ENOTDIR, which is error 20 on Linux. The start must be refused with that text.
    auto sink = std::make_shared<RecordingSink>();
    auto bad = spawn_node(sink, exe, (root.path() / "file" / "sub").string(), "", "", "lite", false,
                          test_settings());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "cannot create wallet dir: Not a directory (os error 20)");
}

// The two variables are passed as arguments, so the rules can be tested without touching the real
// environment.
TEST(DriverProcess, UserDataFolder) {
    using Opt = std::optional<std::string>;
    // An empty optional in xdg or home stands for an unset variable, and in want for no usable
    // folder at all. "/varnok" is appended to an absolute xdg, and "/.local/share/varnok" to an
    // absolute home.
    struct Row {
        Opt xdg, home, want;
    };
    const Row rows[] = {
        {"/x/data", "/home/u", "/x/data/varnok"},
        {std::nullopt, "/home/u", "/home/u/.local/share/varnok"},
        {"", "/home/u", "/home/u/.local/share/varnok"},          // empty counts as unset
        {"rel/data", "/home/u", "/home/u/.local/share/varnok"},  // a relative one is ignored
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "relative", std::nullopt},
    };
    for (const auto& r : rows) {
        // Unset values are printed as "<unset>" so that a failing row can be told from one with an
        // empty string.
        EXPECT_EQ(user_data_folder(r.xdg, r.home), r.want)
            << r.xdg.value_or("<unset>") << " " << r.home.value_or("<unset>");
    }
}

// Removes one source after another and checks which is used next: the given path, the environment
// value, build folders above the app, then build folders under the current folder. The candidates
// are empty files without execute permission, so the search goes by existence; whether a program
// can run shows only at the start.
TEST(DriverProcess, FindingTheNodeProgram) {
    TempDir root;
    fs::path app_dir = root.path() / "a" / "b" / "c";
    fs::create_directories(app_dir);
    // The debug build lies under "a", two levels above the app's folder, so it is found only by
    // climbing through the parents.
    fs::create_directories(root.path() / "a" / "target" / "debug");
    write_text(root.path() / "a" / "target" / "debug" / "varnok", "");
    fs::path given = root.path() / "given";
    write_text(given, "");
    fs::path env_exe = root.path() / "env_varnok";
    write_text(env_exe, "");
    fs::path cwd = root.path() / "cwd";
    fs::create_directories(cwd / "target" / "release");
    write_text(cwd / "target" / "release" / "varnok", "");

    // All sources are present here. The given path wins even with blanks around it, and a given
    // path that does not exist falls through to the environment value instead of failing.
    NodeExeSearch all{env_exe.string(), (app_dir / "varnok_app").string(), cwd.string()};
    EXPECT_EQ(find_node_exe_in("  " + given.string() + " ", all), given.string());
    EXPECT_EQ(find_node_exe_in("/no/such", all), env_exe.string());
    // "\xff" is not valid UTF-8 and names no existing file, so the search moves on. A release
    // build under cwd is also available, so the result shows that the app's parents come before
    // cwd.
    NodeExeSearch bad_env{"\xff", all.self_exe, all.cwd};
    EXPECT_EQ(find_node_exe_in("", bad_env),
              (root.path() / "a" / "target" / "debug" / "varnok").string());
    // The app now sits in a branch with no build folder above it, which leaves cwd as the source.
    NodeExeSearch only_cwd{std::nullopt, (root.path() / "x" / "app").string(), cwd.string()};
    EXPECT_EQ(find_node_exe_in("", only_cwd), (cwd / "target" / "release" / "varnok").string());
    NodeExeSearch nothing{std::nullopt, std::nullopt, (root.path() / "none").string()};
    // With a given path the error quotes it without the surrounding blanks; with an empty one the
    // text advises where to put the program.
    EXPECT_EQ(find_node_exe_in(" /no/such ", nothing).error(),
              "varnok was not found at '/no/such' or in the standard Varnok build folders.");
    EXPECT_EQ(find_node_exe_in("", nothing).error(),
              "varnok was not found. Put it next to the GUI, build the root backend first, or "
              "set VARNOK_NODE_EXE.");
}

// Failures at the start are reported through the returned error alone, and the sink receives no
// event.
TEST(DriverProcess, StartFailureTexts) {
    TempDir dir;
    auto sink = std::make_shared<RecordingSink>();
    // The file exists but has no execute permission, so it passes the lookup and fails on being
    // run, with EACCES (13).
    fs::path plain = dir.path() / "not_executable";
    write_text(plain, "#!/bin/sh\n");
    auto r = spawn_node(sink, plain.string(), dir.path().string(), "", "", "lite", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Failed to start '" + plain.string() + "': Permission denied (os error 13)");
    // The link itself exists while its target does not, and this has to be reported as not found
    // and not as a failed start.
    fs::path dangling = dir.path() / "dangling";
    fs::create_symlink(dir.path() / "nowhere", dangling);
    r = spawn_node(sink, dangling.string(), dir.path().string(), "", "", "lite", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "'" + dangling.string() + "' was not found.");
    EXPECT_TRUE(sink->events().empty());
}

// Follows awkward output through the readers. Trailing carriage returns go, an empty line stays,
// colour codes are removed, and each invalid byte becomes one replacement character. The seed box
// line is passed on neither as an event nor to the log.
TEST(DriverProcess, LinesAsTheReadersHandThemOn) {
    TempDir dir;
    // The child reads its start-up answer first: one gone before that write fails the start.
    std::string script =
        "read\n"
        "out abc\\r\\r\n"
        "out\n"
        "out \\e[1;32mgreen\\e[0m text\n"
        "raw bad \\xff\\xfe byte\\n\n"
        "err to stderr\\r\n"
        "seedbox alpha beta\n"
        "out after box\n"
        "raw no line end\n";
    auto s = start_fake(dir.path(), script);
    ASSERT_TRUE(s.node);
    ASSERT_TRUE(s.sink->wait_event(EVENT_NODE_EXIT));
    ASSERT_TRUE(s.sink->wait_line("no line end"));  // the last line without a line feed
    ASSERT_TRUE(s.sink->wait_line("to stderr"));    // the other reader runs on its own
    std::vector<std::string> out, err;
    // Standard output and standard error have separate readers, so only the order within each
    // stream is fixed. The events are split before they are compared.
    for (const auto& e : s.sink->events()) {
        if (e.name != EVENT_NODE_LINE) continue;
        (e.payload["err"] ? err : out).push_back(e.payload["text"]);
    }
    EXPECT_EQ(out, (std::vector<std::string>{"abc", "", "green text", "bad \uFFFD\uFFFD byte",
                                             "after box", "no line end"}));
    EXPECT_EQ(err, (std::vector<std::string>{"to stderr"}));
    // The log is a second way out for the seed, so it is checked too, for the marker as well as
    // for a seed word.
    std::lock_guard lk(s.node->shared->mutex);
    for (const auto& l : s.node->shared->data.log_lines) {
        EXPECT_EQ(l.find("SEED_BOX"), std::string::npos);
        EXPECT_EQ(l.find("alpha"), std::string::npos);
    }
}

// Sends the show-seed dialogue through the real request steps. The box can be opened because the
// child encrypts it with the key it got at the start, and an operation of kind Seed is under way.
TEST(DriverProcess, SeedBoxWithTheChildsKeyOpensDuringSeed) {
    TempDir dir;
    auto s = start_fake(dir.path(),
                        "read\nmenu\non 22\nexpect SHOW\nexpect Pw\n"
                        "raw Password confirmation is required to show the seed phrase.\\n"
                        "Wallet password:\\x20\nseedbox one two three\nmenu\nend\nserve\n");
    ASSERT_TRUE(s.node);
    // The waits take this lock and let it go while they sleep, so the readers can update the
    // state. It is held again when wait_operation_done returns, which is why the fields can be
    // read directly afterwards.
    std::unique_lock lk(s.node->shared->mutex);
    ASSERT_TRUE(wait_menu_ready(*s.node->shared, lk));
    NodeShared& d = s.node->shared->data;
    // The operation is set up under the mutex before anything is written. A reply cannot be
    // handled until the kind is known, and old values of op_done or menu_ready cannot pass for the
    // new result.
    d.op_kind = NodeOp::Seed;
    d.op_done = false;
    d.menu_ready = false;
    ASSERT_TRUE(write_node_lines(d, {"22", "SHOW", "Pw"}));
    // The result is true for a timeout, so false means the operation ended in time.
    EXPECT_FALSE(wait_operation_done(*s.node->shared, lk, 20s));
    EXPECT_TRUE(d.op_done);
    EXPECT_EQ(d.seed, "one two three");
    EXPECT_FALSE(d.op_error);
    lk.unlock();
    for (const auto& l : s.sink->lines()) EXPECT_EQ(l.find("SEED_BOX"), std::string::npos) << l;
}

// Each way of ending must give exactly one exit event, the same text in the shared state, and a
// reaped child. Death by a signal is written as the negative signal number, so signal 9 becomes
// "exit code -9". The last row closes both outputs before exiting, so the end of the output must
// not be taken for the exit itself.
TEST(DriverProcess, ExitEvents) {
    struct Case {
        std::string script;
        std::string exit_text;
    };
    // Each child reads its start-up answer first: a child gone before that write is a start
    // failure, not an exit.
    const Case cases[] = {
        {"read\nout bye\nexit 0\n", "exit code 0"},
        {"read\nexit 3\n", "exit code 3"},
        {"read\nsignal 9\n", "exit code -9"},
        {"read\nsignal 6\n", "exit code -6"},
        {"read\nclose-stdout\nclose-stderr\nsleep 50\nexit 7\n", "exit code 7"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto s = start_fake(dir.path(), c.script);
        ASSERT_TRUE(s.node);
        ASSERT_TRUE(wait_state(*s.node, [](const NodeShared& d) { return !d.running; }));
        ASSERT_TRUE(s.sink->wait_event(EVENT_NODE_EXIT));
        // Once the driver no longer holds the sink no further event can arrive, so the count below
        // is final.
        ASSERT_TRUE(wait_sink_released(s.sink)) << c.script;
        EXPECT_EQ(s.sink->count(EVENT_NODE_EXIT), 1u) << c.script;
        const nlohmann::json payload{{"text", c.exit_text}};
        for (const auto& e : s.sink->events()) {
            if (e.name == EVENT_NODE_EXIT) {
                EXPECT_EQ(e.payload, payload);
            }
        }
        // Reaped by the time the page hears of it: no zombie waits for a stop.
        pid_t pid = std::stoi(read_text(dir.path() / "fake_pid.txt"));
        // Also false for a zombie check only if the child was waited for, since kill with signal 0
        // still succeeds on an unreaped process.
        EXPECT_FALSE(pid_alive(pid)) << c.script;
        stop_node_child(*s.node);  // nothing left to signal or reap
        std::lock_guard lk(s.node->shared->mutex);
        EXPECT_EQ(s.node->shared->data.exit_text, c.exit_text);
        EXPECT_FALSE(s.node->shared->data.stdin);
        // Writing after the exit must come back as an error, because the stdin slot has been
        // emptied.
        EXPECT_EQ(write_node_lines(s.node->shared->data, {"3"}).error(), "node stdin is gone");
    }
}

TEST(DriverProcess, OutputWrittenJustBeforeTheEndIsTakenFirst) {
    // The readers lag behind the exit here; the node is not marked stopped before they are done.
    TempDir dir;
    auto s = start_fake(dir.path(), "read\nout @@WALLET_ADDR@@ addr=" + ADDR +
                                        "\nflood 3000 row\nout last words\nexit 0\n");
    ASSERT_TRUE(s.node);
    EXPECT_EQ(wait_wallet_prompt(*s.node), "ready");
    // As soon as running is false the log must be complete, so its size is checked without another
    // wait. It holds the address line, 3000 rows and the last words, 3002 in all.
    ASSERT_TRUE(wait_state(*s.node, [](const NodeShared& d) { return !d.running; }));
    std::lock_guard lk(s.node->shared->mutex);
    const NodeShared& d = s.node->shared->data;
    EXPECT_EQ(d.exit_text, "exit code 0");
    EXPECT_EQ(d.log_lines.size(), 3002u);
    EXPECT_EQ(d.log_lines.back(), "last words");
}

// A stop asked for by the app is not news to the page: no event is sent and exit_text stays empty,
// unlike after an exit of the child's own.
TEST(DriverProcess, StoppedChildGivesNoExitEvent) {
    TempDir dir;
    auto s = start_fake(dir.path(), "out up\nhang\n");
    ASSERT_TRUE(s.sink->wait_line("up"));
    pid_t pid = std::stoi(read_text(dir.path() / "fake_pid.txt"));
    EXPECT_TRUE(pid_alive(pid));
    stop_node_child(*s.node);
    EXPECT_FALSE(pid_alive(pid));  // killed and reaped
    stop_node_child(*s.node);      // again: returns at once
    // Without this wait a late event could still arrive after the count of zero was taken.
    ASSERT_TRUE(wait_sink_released(s.sink));
    EXPECT_EQ(s.sink->count(EVENT_NODE_EXIT), 0u);
    std::lock_guard lk(s.node->shared->mutex);
    EXPECT_FALSE(s.node->shared->data.running);
    EXPECT_FALSE(s.node->shared->data.exit_text);
}

TEST(DriverProcess, DroppingTheLastHandleStopsTheChild) {
    TempDir dir;
    auto s = start_fake(dir.path(), "out up\nhang\n");
    ASSERT_TRUE(s.sink->wait_line("up"));
    pid_t pid = std::stoi(read_text(dir.path() / "fake_pid.txt"));
    std::weak_ptr<NodeState> state = s.node->shared;
    // This was the only handle. The stop happens inside reset, so the process must already be gone
    // on the next line.
    s.node.reset();
    EXPECT_FALSE(pid_alive(pid));
    EXPECT_EQ(s.sink->count(EVENT_NODE_EXIT), 0u);
}

// Covers both ends of a wait: running into the limit, and being woken early because the node was
// stopped.
TEST(DriverProcess, MenuWaitsAreBounded) {
    TempDir dir;
    auto s = start_fake(dir.path(), "out no menu here\nhang\n", "lite", "", "", false,
                        short_settings(300ms));
    ASSERT_TRUE(s.sink->wait_line("no menu here"));
    std::unique_lock lk(s.node->shared->mutex);
    auto t0 = std::chrono::steady_clock::now();
    auto r = wait_menu_ready(*s.node->shared, lk);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "node is busy (menu not ready)");
    // A failed wait_menu_ready gives the lock back, so it has to be taken again before the next
    // wait.
    EXPECT_FALSE(lk.owns_lock());
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);

    // A waiter on a node that is stopped from another thread returns at once.
    lk.lock();
    // The pause makes it likely that the main thread is already waiting when the stop comes. The
    // wait has a limit of 60s, so returning within 10s shows it was woken and did not run out.
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop_node_child(*s.node);
    });
    t0 = std::chrono::steady_clock::now();
    bool timed_out = wait_operation_done(*s.node->shared, lk, 60s);
    EXPECT_FALSE(timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_FALSE(s.node->shared->data.running);
    // A stopped node is told apart from a busy one by the error text. This failure releases the
    // lock again before the join below.
    r = wait_menu_ready(*s.node->shared, lk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "node stopped");
    stopper.join();
    EXPECT_EQ(answer_wallet_prompt(*s.node, {"x"}).error(), "node is not running");
}

// Runs several menu operations in a row on one node, the way a request does: wait for the menu,
// set the operation, write the lines, wait for the end.
TEST(DriverProcess, OperationFrameAgainstAScriptedMenu) {
    TempDir dir;
    DriverSettings settings = test_settings();
    settings.operation_timeout = 300ms;  // only the last operation is meant to run out
    auto s = start_fake(dir.path(),
                        "read\nout @@WALLET_ADDR@@ addr=" + ADDR +
                            "\nmenu\n"
                            "on 3\nout Height: 5/9\nout Sync:   downloading, 4 blocks left\n"
                            "out @@STATUS@@ local_height=5 network_height=9 blocks_left=4 synced=0 "
                            "peer_tips=1 best_peer=1.2.3.4:1111 hash=ab\nmenu\nend\n"
                            "on 2\nexpect 5\nout Available (>= 1/6 conf): 2.5 VRNK\nmenu\nend\n"
                            "serve\n",
                        "lite", "", "", false, settings);
    ASSERT_TRUE(s.node);
    EXPECT_EQ(wait_wallet_prompt(*s.node), "ready");
    EXPECT_EQ(read_wallet_address(*s.node), ADDR);
    // The operation lock is taken before the state mutex. Both guards are declared after s, so
    // they are released before the handle goes and stops the child.
    std::scoped_lock op(s.node->op_lock);
    std::unique_lock lk(s.node->shared->mutex);
    NodeShared& d = s.node->shared->data;
    // The second round shows that the first left the state ready for another operation of the same
    // kind.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(wait_menu_ready(*s.node->shared, lk));
        d.op_kind = NodeOp::Status;
        d.op_done = false;
        d.menu_ready = false;
        // Cleared so that the text checked below must come from this round's reply.
        d.sync.sync_text.clear();
        ASSERT_TRUE(write_node_lines(d, {"3"}));
        EXPECT_FALSE(wait_operation_done(*s.node->shared, lk, 20s));
        EXPECT_TRUE(d.op_done);
        EXPECT_EQ(d.op_kind, NodeOp::None);
        EXPECT_EQ(d.sync.local_height, 5u);
        EXPECT_EQ(d.sync.network_height, 9u);
        EXPECT_EQ(d.sync.sync_text, "downloading, 4 blocks left");
        EXPECT_EQ(d.sync.best_peer, "1.2.3.4:1111");
    }
    ASSERT_TRUE(wait_menu_ready(*s.node->shared, lk));
    d.op_kind = NodeOp::Balance;
    d.op_done = false;
    d.menu_ready = false;
    ASSERT_TRUE(write_node_lines(d, {"2", "5"}));
    EXPECT_FALSE(wait_operation_done(*s.node->shared, lk, 20s));
    EXPECT_EQ(d.balance.available, 2.5);
    // Compares the end only, since the file begins with the start-up answer. The operations wrote
    // 3, 3, then 2 and 5, each as its own line.
    std::string bytes = read_text(dir.path() / "fake_stdin.bin");
    EXPECT_TRUE(bytes.ends_with("3\n3\n2\n5\n")) << bytes;
    // An operation the node never finishes times out after the operation limit.
    ASSERT_TRUE(wait_menu_ready(*s.node->shared, lk));
    d.op_kind = NodeOp::Peers;
    d.op_done = false;
    d.menu_ready = false;
    // The script has no block for 11, so no reply comes. No limit is passed to the wait, so the
    // 300ms from the settings apply; running out leaves the node running.
    ASSERT_TRUE(write_node_lines(d, {"11"}));
    EXPECT_TRUE(wait_operation_done(*s.node->shared, lk));
    EXPECT_TRUE(d.running);
}

// The script accepts one password and answers everything else with an error and the same prompt.
// Getting the same prompt again is read as a rejection, while the wallet address in its place
// means "ready".
TEST(DriverProcess, WalletDialogue) {
    TempDir dir;
    auto s =
        start_fake(dir.path(),
                   "read\nout @@PROMPT_WALLET_PASSWORD_UNLOCK@@\n"
                   "on Password1\nout @@WALLET_ADDR@@ addr=" +
                       ADDR +
                       "\nmenu\nend\n"
                       "on *\nout Unlock error: wrong\nout @@PROMPT_WALLET_PASSWORD_UNLOCK@@\nend\n"
                       "serve\n");
    ASSERT_TRUE(s.node);
    EXPECT_EQ(wait_wallet_prompt(*s.node), "unlock");
    EXPECT_EQ(wait_wallet_prompt(*s.node), "unlock");  // the slot keeps the prompt
    EXPECT_EQ(answer_wallet_prompt(*s.node, {"bad"}).error(), "Wrong password. Try again.");
    EXPECT_EQ(answer_wallet_prompt(*s.node, {"bad again"}).error(), "Wrong password. Try again.");
    EXPECT_EQ(answer_wallet_prompt(*s.node, {"Password1"}), "ready");
    EXPECT_EQ(read_wallet_address(*s.node), ADDR);
}

// A prompt of another kind after an answer counts as progress, and its name is returned as the
// next step.
TEST(DriverProcess, RestoreDialogueChangesPrompt) {
    TempDir dir;
    auto s = start_fake(dir.path(),
                        "read\nout @@PROMPT_WALLET_CHOICE@@\nexpect 2\n"
                        "out @@PROMPT_WALLET_MNEMONIC@@\nexpect words\n"
                        "out @@PROMPT_WALLET_PASSWORD_CREATE@@\nhang\n");
    EXPECT_EQ(wait_wallet_prompt(*s.node), "choice");
    EXPECT_EQ(answer_wallet_prompt(*s.node, {"2"}), "mnemonic");
    EXPECT_EQ(answer_wallet_prompt(*s.node, {"words"}), "create");
}

TEST(DriverProcess, AnswerWaitIsBounded) {
    TempDir dir;
    auto s = start_fake(dir.path(), "read\nout @@PROMPT_WALLET_PASSWORD_CREATE@@\nhang\n", "lite",
                        "", "", false, short_settings(300ms));
    // Waits until the prompt has arrived, so the time measured below belongs to the answer alone
    // and not to the start.
    ASSERT_TRUE(
        wait_state(*s.node, [](const NodeShared& d) { return d.wallet_prompt.has_value(); }));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(answer_wallet_prompt(*s.node, {"Password1", "Password1"}).error(),
              "timed out waiting for the node");
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
}

// Covers the reasons a start can end without a prompt. The last non-blank stderr line is
// preferred, so "boom" wins over "early"; stdout is not used as a reason, and the exit code is
// given instead. A start-up error line ends the wait although the child still runs, with its text
// sent as hex: 6e6f206462 arrives as "no db".
TEST(DriverProcess, StartupFailureTexts) {
    struct Case {
        std::string script;
        std::string text;
    };
    const Case cases[] = {
        {"read\nerr [err] early\nerr Wallet initialization error: boom\nerr   \nexit 1\n",
         "The node stopped during startup: Wallet initialization error: boom"},
        {"read\nout only stdout\nexit 2\n",
         "The node stopped before the wallet prompt (exit code 2). Close any other varnok "
         "process, then start it again."},
        {"out @@STARTUP_ERROR@@ msg_hex=6e6f206462\nhang\n", "no db"},
        {"out nothing\nhang\n", "timed out waiting for the node wallet prompt"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Just the silent child needs the short limit; the other rows keep the normal one so that
        // a slow machine does not turn them into timeouts.
        bool times_out = c.script.starts_with("out nothing");
        auto s = start_fake(dir.path(), c.script, "lite", "", "", false,
                            times_out ? short_settings(300ms) : test_settings());
        ASSERT_TRUE(s.node);
        auto t0 = std::chrono::steady_clock::now();
        auto r = wait_wallet_prompt(*s.node);
        ASSERT_FALSE(r) << *r;
        EXPECT_EQ(r.error(), c.text);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    }
    // A state without log lines or exit text: the message then leaves out the part in brackets.
    NodeShared none;
    EXPECT_EQ(startup_failure_text(none),
              "The node stopped before the wallet prompt. Close any other varnok process, then "
              "start it again.");
    // "plain" has no error mark, and the two entries before it are blank once their marks are
    // removed, so the first entry is the one reported.
    none.log_lines = {"[err] real reason", "[err][err]  ", "[err]", "plain"};
    EXPECT_EQ(startup_failure_text(none), "The node stopped during startup: real reason");
    EXPECT_EQ(rejected_prompt_text("mnemonic"),
              "Invalid seed phrase. Check the words and try again.");
    EXPECT_EQ(rejected_prompt_text("create"), "The password was not accepted. Try again.");
    EXPECT_EQ(rejected_prompt_text("choice"), "Input was not accepted.");
}

TEST(DriverProcess, AFailingEventSinkChangesNothing) {
    // Throws on every event. An exception that left a thread's function would end the whole
    // process, so the driver has to contain it wherever it emits.
    struct ThrowingSink : EventSink {
        void emit(const std::string&, const nlohmann::json&) override {
            throw std::runtime_error("shell gone");
        }
    };
    TempDir dir;
    write_text(dir.path() / "fake_node.script", "read\nout a\nerr b\nout c\nexit 4\n");
    auto node = spawn_node(std::make_shared<ThrowingSink>(), fake_node(), dir.path().string(), "",
                           "", "lite", false, test_settings());
    ASSERT_TRUE(node) << node.error();
    // This sink records nothing, so the test watches the state instead. All three lines must be
    // logged and the exit noted although each emit failed.
    ASSERT_TRUE(wait_state(
        **node, [](const NodeShared& d) { return !d.running && d.log_lines.size() == 3; }));
    std::lock_guard lk((*node)->shared->mutex);
    EXPECT_EQ((*node)->shared->data.exit_text, "exit code 4");
}

// Checks that the log is capped at its newest 4000 entries, while the sink still gets every line.
TEST(DriverProcess, FloodsAndLongLinesDoNotHurt) {
    TempDir dir;
    std::string long_line(200000, 'x');
    auto s =
        start_fake(dir.path(), "read\nflood 5000 row\nout " + long_line + "\nout tail\nexit 0\n");
    ASSERT_TRUE(s.sink->wait_event(EVENT_NODE_EXIT));
    ASSERT_TRUE(s.sink->wait_line("tail"));
    std::lock_guard lk(s.node->shared->mutex);
    const auto& log = s.node->shared->data.log_lines;
    EXPECT_EQ(log.size(), 4000u);
    EXPECT_EQ(log.back(), "tail");
    // 200000 bytes come in 65536-byte pieces: three whole ones and the rest.
    EXPECT_EQ(s.sink->count(EVENT_NODE_LINE), 5000u + 4u + 1u);
}
