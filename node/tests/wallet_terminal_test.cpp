// The real process streams: the shared standard-input reader, hidden password entry on a
// pseudo-terminal, and the seed phrase written to the controlling terminal while standard
// output is a pipe. Each case runs in a child process so that its streams can be replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "main/signals.h"
#include "util/fdio.h"
#include "wallet/prompts.h"
#include "wallet_test_util.h"

namespace varnok {
namespace {

using namespace varnok::testing;

// Reads from fd until `until` appears in what was read (or, if empty, until end of file),
// for at most five seconds.
std::string read_until(int fd, const std::string& until) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!until.empty() && got.find(until) != std::string::npos) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;  // end of file, or EIO once the pty's other side is closed
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

int wait_child(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

TEST(StdinLineReader, SplitsLinesAndReportsTheEnd) {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
        LineReader& r = stdin_line_reader();
        bool ok = r.read_line().value_or("?") == "first\n" && !r.ended() &&
                  r.read_line().value_or("?") == "second\r\n" &&
                  r.read_line().value_or("?") == "\n" &&
                  r.read_line().value_or("?") == "no line end" && !r.ended() &&
                  r.read_line().value_or("?").empty() && r.ended() &&
                  r.read_line().value_or("?").empty() && !system_terminal().interactive();
        ::_exit(ok ? 0 : 1);
    }
    ::close(in[0]);
    std::string text = "first\nsecond\r\n\nno line end";
    // Two writes, so that a line spans two reads of the pipe.
    ASSERT_EQ(::write(in[1], text.data(), 9), 9);
    ::usleep(20000);
    ASSERT_EQ(::write(in[1], text.data() + 9, text.size() - 9),
              static_cast<ssize_t>(text.size() - 9));
    ::close(in[1]);
    EXPECT_EQ(wait_child(pid), 0);
}

// A 2 MB line costs linear time (a few seconds of CPU, most of it one-byte reads): the child
// is stopped by its CPU limit long before a reader that searched its whole buffer after every
// byte would be through (half a minute or more).
TEST(StdinLineReader, LongLineInLinearTime) {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    const std::string line(2 << 20, 'x');
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(in[1]);
        ::dup2(in[0], 0);
        ::close(in[0]);
        rlimit cpu{10, 10};
        ::setrlimit(RLIMIT_CPU, &cpu);
        LineReader& r = stdin_line_reader();
        auto first = r.read_line();
        bool ok = first && first->size() == line.size() + 1 && first->back() == '\n' &&
                  r.read_line().value_or("?") == "next\n";
        ::_exit(ok ? 0 : 1);
    }
    ::close(in[0]);
    const std::string text = line + "\nnext\n";
    EXPECT_TRUE(write_all(in[1], text));
    ::close(in[1]);
    int status = 0;
    rusage use{};
    ASSERT_EQ(::wait4(pid, &status, 0, &use), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "exit");
    std::cout << "2 MB line: " << use.ru_utime.tv_sec + use.ru_utime.tv_usec / 1e6 << " s user, "
              << use.ru_stime.tv_sec + use.ru_stime.tv_usec / 1e6 << " s system\n";
}

// Opens a pseudo-terminal; the child side becomes the child's controlling terminal.
struct Pty {
    int master = -1;
    std::string slave_name;
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        slave_name = ::ptsname(master);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
    }
    // In the child: new session, the slave as controlling terminal on the given fds.
    void attach(std::initializer_list<int> fds) const {
        ::setsid();
        int s = ::open(slave_name.c_str(), O_RDWR);
        if (s < 0) ::_exit(90);
        for (int fd : fds) ::dup2(s, fd);
    }
};

// Echo is off only while the terminal waits for the entry (the master side sees the
// terminal's settings).
bool wait_for_echo(int master, bool on) {
    for (int i = 0; i < 500; ++i) {
        termios t{};
        if (::tcgetattr(master, &t) == 0 && ((t.c_lflag & ECHO) != 0) == on) return true;
        ::usleep(10000);
    }
    return false;
}

// A child on the terminal that asks for a password; it exits 0 when it reads `expected`.
pid_t password_child(const Pty& pty, const std::string& expected) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pty.master);
        pty.attach({0, 1, 2});
        auto r = read_password(process_wallet_io(), "Wallet password: ");
        ::_exit(r && *r == expected ? 0 : 1);
    }
    return pid;
}

TEST(HiddenEntry, TypedPasswordIsNotEchoedOnARealTerminal) {
    Pty pty;
    ASSERT_FALSE(pty.slave_name.empty());
    pid_t pid = password_child(pty, "Secret Pw 1");
    ASSERT_GE(pid, 0);
    std::string shown = read_until(pty.master, "Wallet password: ");
    ASSERT_NE(shown.find("Wallet password: "), std::string::npos) << shown;
    // Type only once echo is off.
    ASSERT_TRUE(wait_for_echo(pty.master, false));
    ASSERT_EQ(::write(pty.master, "Secret Pw 1\n", 12), 12);
    shown += read_until(pty.master, "[hidden]");
    EXPECT_EQ(wait_child(pid), 0);
    EXPECT_NE(shown.find("\r\x1b[2KWallet password: [hidden]"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Secret"), std::string::npos) << shown;
}

// A signal that ends the process during hidden entry leaves the terminal echoing again.
TEST(HiddenEntry, SignalDuringEntryRestoresEcho) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        Pty pty;
        ASSERT_FALSE(pty.slave_name.empty());
        pid_t pid = password_child(pty, "");
        ASSERT_GE(pid, 0);
        read_until(pty.master, "Wallet password: ");
        ASSERT_TRUE(wait_for_echo(pty.master, false));
        ::kill(pid, sig);
        EXPECT_EQ(wait_child(pid), 128 + sig);
        EXPECT_TRUE(wait_for_echo(pty.master, true));
    }
}

// The console handles Ctrl+C itself (it only stops mining), so the process goes on: the entry
// stays hidden and starts over (what was typed before is dropped, the question shown again
// after the hint), and the hint does not end it.
TEST(HiddenEntry, CtrlCWithTheConsoleHandlerStartsTheEntryOver) {
#if defined(__SANITIZE_THREAD__)
    // The forked child starts the handler thread, which ThreadSanitizer does not support after
    // a fork; the release and AddressSanitizer runs cover this test.
    GTEST_SKIP() << "thread started in a forked child";
#endif
    Pty pty;
    ASSERT_FALSE(pty.slave_name.empty());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pty.master);
        pty.attach({0, 1, 2});
        auto running = std::make_shared<std::atomic<bool>>(false);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        if (!install_ctrl_c_handler(running, stop)) ::_exit(2);
        auto r = read_password(process_wallet_io(), "Wallet password: ");
        ::_exit(r && *r == "Secret Pw 1" ? 0 : 1);
    }
    std::string shown = read_until(pty.master, "Wallet password: ");
    ASSERT_TRUE(wait_for_echo(pty.master, false));
    ASSERT_EQ(::write(pty.master, "Sec", 3), 3);
    ASSERT_EQ(::write(pty.master, "\x03", 1), 1);  // the terminal's interrupt character
    // The terminal turns the line feed into CR LF.
    shown += read_until(pty.master, "Press 0 in the menu to exit.\r\nWallet password: ");
    ASSERT_NE(shown.find("(Ctrl+C) Mining is not running now. Press 0 in the menu to exit.\r\n"
                         "Wallet password: "),
              std::string::npos)
        << shown;
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.master, &t), 0);
    EXPECT_EQ(t.c_lflag & ECHO, 0u) << "echo came back with Ctrl+C";
    ASSERT_EQ(::write(pty.master, "Secret Pw 1\n", 12), 12);
    shown += read_until(pty.master, "[hidden]");
    EXPECT_EQ(wait_child(pid), 0) << "the entry kept what was typed before Ctrl+C";
    EXPECT_NE(shown.find("Wallet password: [hidden]"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Secret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Sec"), std::string::npos) << shown;
}

TEST(SeedDisplay, GoesToTheTerminalNotToStandardOutput) {
    Pty pty;
    ASSERT_FALSE(pty.slave_name.empty());
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pty.master);
        ::close(out[0]);
        pty.attach({0, 2});
        ::dup2(out[1], 1);
        ::unsetenv("VARNOK_SEED_IPC_KEY_HEX");
        auto r = show_seed_securely(PINNED_PHRASE);
        std::cout.flush();
        ::_exit(r ? 0 : 1);
    }
    ::close(out[1]);
    std::string on_tty = read_until(pty.master, "========================\n");
    std::string on_stdout = read_until(out[0], "");
    ::close(out[0]);
    EXPECT_EQ(wait_child(pid), 0);
    EXPECT_NE(on_tty.find(std::string("=== YOUR SEED PHRASE ===")), std::string::npos) << on_tty;
    EXPECT_NE(on_tty.find(PINNED_PHRASE), std::string::npos) << on_tty;
    EXPECT_EQ(on_stdout, "");
}

const std::string SEED_KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Runs in a copy of this program started with the seed key in its environment (below).
TEST(SeedKeyChild, OnlyTheWalletSeesTheKey) {
    if (!std::getenv("VARNOK_TEST_SEED_CHILD")) GTEST_SKIP() << "runs in the child only";
    EXPECT_EQ(std::getenv("VARNOK_SEED_IPC_KEY_HEX"), nullptr);
    std::string environ_text = read_all("/proc/self/environ");
    EXPECT_NE(environ_text.find("VARNOK_TEST_SEED_CHILD=1"), std::string::npos);
    EXPECT_EQ(environ_text.find(SEED_KEY.substr(0, 16)), std::string::npos);
    EXPECT_EQ(seed_key_for_restart(), SEED_KEY);
    // The wallet still seals with it.
    EXPECT_TRUE(show_seed_securely(PINNED_PHRASE));
    std::cout.flush();
}

TEST(SeedKey, LeavesTheEnvironmentBeforeMain) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=SeedKeyChild.*";
    std::string key_var = "VARNOK_SEED_IPC_KEY_HEX=" + SEED_KEY;
    std::string flag_var = "VARNOK_TEST_SEED_CHILD=1";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    char* envp[] = {key_var.data(), flag_var.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string shown = read_until(out[0], "");
    ::close(out[0]);
    EXPECT_EQ(wait_child(pid), 0) << shown;
    EXPECT_NE(shown.find("[  PASSED  ] 1 test"), std::string::npos) << shown;
    EXPECT_NE(shown.find("@@SEED_BOX@@ nonce_hex="), std::string::npos) << shown;
}

}  // namespace
}  // namespace varnok
