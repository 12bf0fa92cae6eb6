#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;

using testing::TempDir;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(LogLine, Format) {
    const auto at = [](int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
    struct Case {
        int64_t ms;
        LogLevel level;
        const char* file;
        unsigned line;
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {1754524800123, LogLevel::Info, "node/src/p2p.cpp", 42, "connected",
         "[1754524800.123] INFO  varnok::p2p (node/src/p2p.cpp:42): connected\n"},
        {1754524800999, LogLevel::Warn, "a.cpp", 1, "w",
         "[1754524800.999] WARN  varnok::p2p (a.cpp:1): w\n"},
        {5, LogLevel::Error, "a.cpp", 7, "e", "[0.005] ERROR varnok::p2p (a.cpp:7): e\n"},
        {60070, LogLevel::Debug, "a.cpp", 7, "d", "[60.070] DEBUG varnok::p2p (a.cpp:7): d\n"},
        {1000, LogLevel::Trace, "a.cpp", 7, "t", "[1.000] TRACE varnok::p2p (a.cpp:7): t\n"},
        // No source position.
        {1000, LogLevel::Info, nullptr, 0, "m", "[1.000] INFO  varnok::p2p (-:0): m\n"},
        // Line feeds in the message continue on the next lines unchanged.
        {1000, LogLevel::Info, "a.cpp", 3, "one\ntwo",
         "[1.000] INFO  varnok::p2p (a.cpp:3): one\ntwo\n"},
        // A clock before 1970.
        {-2500, LogLevel::Info, "a.cpp", 3, "m", "[0.000] INFO  varnok::p2p (a.cpp:3): m\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_log_line(at(c.ms), c.level, "varnok::p2p", c.file, c.line, c.message),
                  c.expected);
    }
}

TEST(LogLevelText, Parsing) {
    struct Case {
        const char* text;  // null: unset
        LogLevel expected;
    };
    const Case cases[] = {
        {nullptr, LogLevel::Info},
        {"", LogLevel::Info},
        {"off", LogLevel::Off},
        {"OFF", LogLevel::Off},
        {"error", LogLevel::Error},
        {"warn", LogLevel::Warn},
        {" Warning \t", LogLevel::Warn},
        {"WARNING\n", LogLevel::Warn},
        {"info", LogLevel::Info},
        {"INFO", LogLevel::Info},
        {"Debug", LogLevel::Debug},
        {"trace", LogLevel::Trace},
        // Unicode white space (no-break space, ideographic space) is trimmed too.
        {"\u00a0trace\u3000", LogLevel::Trace},
        {"verbose", LogLevel::Info},
        {"garbage", LogLevel::Info},
        {"war ning", LogLevel::Info},
        {"errors", LogLevel::Info},
        {"\xff"
         "debug",
         LogLevel::Info},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log_level_from_text(c.text), c.expected)
            << "text: " << (c.text != nullptr ? c.text : "(unset)");
    }
}

TEST(RotLogTest, WritesOnlyEnabledLevels) {
    struct Case {
        LogLevel filter;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {LogLevel::Off, {}},
        {LogLevel::Error, {"ERROR"}},
        {LogLevel::Warn, {"ERROR", "WARN "}},
        {LogLevel::Info, {"ERROR", "WARN ", "INFO "}},
        {LogLevel::Trace, {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto log = RotLog::open(dir.path(), c.filter);
        ASSERT_TRUE(log.has_value()) << log.error();
        for (LogLevel l :
             {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace}) {
            (*log)->log(l, "t", "f.cpp", 1, "m");
        }
        std::vector<std::string> got;
        for (const std::string& line : lines_of(read_file(dir.path() / "log1"))) {
            got.push_back(line.substr(line.find("] ") + 2, 5));
        }
        EXPECT_EQ(got, c.written) << "filter " << static_cast<int>(c.filter);
    }
}

// log1 may reach the limit exactly; the line that would pass it goes into a fresh log1,
// the full log1 becomes log2 and the previous log2 is gone. Bytes already in log1 from an
// earlier run count towards the limit.
TEST(RotLogTest, RotatesOnlyPastTheLimit) {
    const uint64_t limit = 1000;
    const std::string msg = "a line of the log";
    const size_t line_len =
        format_log_line(system_clock::now(), LogLevel::Info, "t", "f.cpp", 1, msg).size();
    struct Case {
        int64_t extra;         // bytes beyond limit - 2 lines already in log1
        size_t rotating_line;  // which of three lines rotates
    };
    const Case cases[] = {{0, 3}, {1, 2}, {-1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("extra " + std::to_string(c.extra));
        TempDir dir;
        const fs::path log1 = dir.path() / "log1";
        const fs::path log2 = dir.path() / "log2";
        const std::string earlier(limit - 2 * line_len + c.extra, 'x');
        write_file(log1, earlier);
        write_file(log2, "previous log2\n");
        auto log = RotLog::open(dir.path(), LogLevel::Info, limit);
        ASSERT_TRUE(log.has_value()) << log.error();
        for (size_t i = 1; i <= 3; ++i) {
            std::string before = read_file(log1);
            (*log)->log(LogLevel::Info, "t", "f.cpp", 1, msg);
            std::string after = read_file(log1);
            ASSERT_EQ(after.size(), i == c.rotating_line ? line_len : before.size() + line_len)
                << "line " << i;
            if (i == c.rotating_line) {
                EXPECT_EQ(read_file(log2), before);
            } else if (i < c.rotating_line) {
                EXPECT_EQ(read_file(log2), "previous log2\n");
                EXPECT_LE(after.size(), limit);
            }
        }
        EXPECT_EQ(read_file(log2).substr(0, earlier.size()), earlier);
    }
}

// When log1 cannot be opened again after a rotation, lines are dropped and the next line
// tries the rotation again instead of the logger going quiet for good.
TEST(RotLogTest, FailedReopenIsRetried) {
    TempDir parent;
    const fs::path dir = parent.path() / "logs";
    fs::create_directory(dir);
    auto log = RotLog::open(dir, LogLevel::Info, 100);
    ASSERT_TRUE(log.has_value()) << log.error();
    (*log)->log(LogLevel::Info, "t", "f.cpp", 1, std::string(60, 'a'));
    // The directory vanishes and a file takes its name: rotation cannot reopen log1.
    fs::remove_all(dir);
    write_file(dir, "not a directory");
    (*log)->log(LogLevel::Info, "t", "f.cpp", 1, std::string(60, 'b'));
    fs::remove(dir);
    fs::create_directory(dir);
    (*log)->log(LogLevel::Info, "t", "f.cpp", 1, "after");
    std::vector<std::string> lines = lines_of(read_file(dir / "log1"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("): after"));
}

// A 1 MiB tmpfs in a temporary folder, unmounted at the end; mounting needs root.
struct SmallDisk {
    TempDir parent;
    fs::path path = parent.path() / "disk";
    bool mounted =
        fs::create_directory(path) && ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
    ~SmallDisk() {
        if (mounted) ::umount(path.c_str());
    }
    // Writes a file until the disk has no page left.
    void fill() const {
        std::ofstream filler(path / "filler", std::ios::binary);
        const std::string chunk(4096, 'x');
        while (filler.write(chunk.data(), chunk.size())) {
        }
    }
};

// The space kept past the end of log1 takes the last lines (a fatal error's record) when the
// disk has filled up. Needs a small tmpfs, so root.
TEST(RotLogTest, LinesStillReachLog1OnAFullDisk) {
    SmallDisk small;
    if (!small.mounted) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    const fs::path& disk = small.path;
    auto log = RotLog::open(disk, LogLevel::Info);
    ASSERT_TRUE(log.has_value()) << log.error();
    small.fill();
    // Four pages of lines, well within the reserve.
    for (int i = 0; i < 160; ++i) {
        (*log)->log(LogLevel::Info, "t", "f.cpp", 1, std::to_string(i) + std::string(80, 'a'));
    }
    std::vector<std::string> lines = lines_of(read_file(disk / "log1"));
    ASSERT_EQ(lines.size(), 160u);
    EXPECT_THAT(lines.back(), ::testing::HasSubstr("): 159a"));
}

// A rotation due while the disk is full keeps writing log1 (into its reserve): a fresh log1
// could not take a line. Once there is room again, the rotation happens.
TEST(RotLogTest, RotationOnAFullDiskKeepsLog1) {
    SmallDisk small;
    if (!small.mounted) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    const fs::path& disk = small.path;
    const std::string msg = std::string(80, 'a');
    const size_t line_len =
        format_log_line(system_clock::now(), LogLevel::Info, "t", "f.cpp", 1, msg).size();
    // log1 half a line short of its limit (smaller than the default, to fit the disk), then
    // the disk filled.
    const uint64_t limit = 200000;
    write_file(disk / "log1", std::string(limit - line_len / 2, 'x'));
    auto log = RotLog::open(disk, LogLevel::Info, limit);
    ASSERT_TRUE(log.has_value()) << log.error();
    small.fill();
    for (int i = 0; i < 100; ++i) (*log)->log(LogLevel::Info, "t", "f.cpp", 1, msg);
    const std::string log1 = read_file(disk / "log1");
    EXPECT_EQ(log1.size(), limit - line_len / 2 + 100 * line_len);
    EXPECT_FALSE(fs::exists(disk / "log2"));
    EXPECT_FALSE(fs::exists(disk / "log1.next"));

    fs::remove(disk / "filler");
    (*log)->log(LogLevel::Info, "t", "f.cpp", 1, "after");
    EXPECT_TRUE(read_file(disk / "log2") == log1);
    std::vector<std::string> lines = lines_of(read_file(disk / "log1"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("): after"));
}

TEST(RotLogTest, ConcurrentWritersKeepLinesWholeAcrossRotations) {
    TempDir dir;
    const uint64_t limit = 20000;
    auto log = RotLog::open(dir.path(), LogLevel::Info, limit);
    ASSERT_TRUE(log.has_value()) << log.error();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                (*log)->log(LogLevel::Info, "t", "f.cpp", 1,
                            "thread " + std::to_string(t) + " " + std::string(i % 50, 'z'));
            }
        });
    }
    for (auto& th : threads) th.join();
    const std::regex whole(R"(\[\d+\.\d{3}\] INFO  t \(f\.cpp:1\): thread \d z*)");
    for (const char* name : {"log1", "log2"}) {
        std::string text = read_file(dir.path() / name);
        EXPECT_LE(text.size(), limit) << name;
        ASSERT_FALSE(text.empty()) << name;
        EXPECT_EQ(text.back(), '\n');
        for (const std::string& line : lines_of(text)) {
            ASSERT_TRUE(std::regex_match(line, whole)) << name << ": " << line;
        }
    }
}

// --- the installed logger and the panic path, each in a child process ---

void install_in(const fs::path& dir, const char* level) {
    setenv("VARNOK_LOG_DIR", dir.c_str(), 1);
    if (level != nullptr) {
        setenv("VARNOK_LOG_LEVEL", level, 1);
    } else {
        unsetenv("VARNOK_LOG_LEVEL");
    }
    install_logger();
    install_panic_hook();
}

// clang-format off
constexpr unsigned HELLO_LINE = __LINE__; void log_hello() { VLOG_DEBUG("varnok", "hello"); }
// clang-format on

TEST(PanicDeathTest, FatalBeforeTheHookReportsOnStandardError) {
    EXPECT_DEATH(fatal("boom"), "^Fatal error: boom\n$");
}

TEST(FatalConsoleLine, OneLineWithoutSourcePosition) {
    EXPECT_EQ(fatal_console_line("open log1: Permission denied (os error 13)"),
              "Fatal error: open log1: Permission denied (os error 13)\n");
    EXPECT_EQ(fatal_console_line("mismatch.\n expected: a\r\n computed: b\n\n"),
              "Fatal error: mismatch. expected: a computed: b\n");
    EXPECT_EQ(fatal_console_line("bell\a"), "Fatal error: bell\\x07\n");
    EXPECT_EQ(fatal_console_line(""), "Fatal error: unknown cause\n");
    EXPECT_EQ(fatal_console_line(" \n"), "Fatal error: unknown cause\n");
}

TEST(PanicDeathTest, OpeningFailuresAreFatal) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    const fs::path impossible = dir.path() / "file" / "logs";
    EXPECT_DEATH(install_in(impossible, nullptr), "open log1: Not a directory");
    EXPECT_DEATH(
        {
            setenv("VARNOK_LOG_DIR", dir.path().c_str(), 1);
            install_logger();
            install_logger();
        },
        "logger already initialized");
}

TEST(PanicDeathTest, FacadeWritesRelativeSourcePaths) {
    TempDir dir;
    const fs::path nested = dir.path() / "a" / "b";
    EXPECT_EXIT(
        {
            install_in(nested, " Debug ");
            log_hello();
            VLOG_TRACE("varnok", "dropped");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<std::string> lines = lines_of(read_file(nested / "log1"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(\[[0-9]+\.[0-9]{3}\] DEBUG varnok )"
                                                  R"(\(node/tests/log_test\.cpp:)" +
                                                  std::to_string(HELLO_LINE) + R"(\): hello)"));
}

// Whatever ends a thread abnormally leaves the panic record as the last entry of log1 and
// one line with the cause, and no source position, on standard error.
TEST(PanicDeathTest, FatalFromAnotherThreadIsLoggedAndAborts) {
    struct Case {
        const char* name;
        void (*body)();
        std::string text;
    };
    const Case cases[] = {
        {"fatal", [] { fatal("state is impossible"); }, "state is impossible"},
        {"uncaught", [] { throw std::runtime_error("nobody caught me"); },
         "uncaught exception: nobody caught me"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EXPECT_EXIT(
            {
                install_in(dir.path(), nullptr);
                VLOG_INFO("varnok", "before");
                std::thread(c.body).join();
                VLOG_INFO("varnok", "after");
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGABRT), "^Fatal error: " + c.text + "\n$");
        std::string text = read_file(dir.path() / "log1");
        std::vector<std::string> lines = lines_of(text);
        ASSERT_EQ(lines.size(), 3u) << text;
        EXPECT_THAT(lines[0], ::testing::EndsWith("): before"));
        EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                                  R"(\[[0-9]+\.[0-9]{3}\] ERROR panic \(node/src/log/log\.cpp:)"
                                  R"([0-9]+\): PANIC: panicked at [^ ]+:[0-9]+:[0-9]+:)"));
        if (std::string(c.name) == "fatal") {
            EXPECT_THAT(lines[1], ::testing::HasSubstr("panicked at node/tests/log_test.cpp:"));
        }
        EXPECT_EQ(lines[2], c.text);
    }
}

TEST(PanicDeathTest, LevelOffLogsNotEvenFatalErrorsButTheConsoleLineStays) {
    TempDir dir;
    EXPECT_EXIT(
        {
            install_in(dir.path(), "OFF");
            fatal("silent");
        },
        ::testing::KilledBySignal(SIGABRT), "^Fatal error: silent\n$");
    EXPECT_EQ(read_file(dir.path() / "log1"), "");
}

// Two threads failing at once: the process ends (no deadlock on the log lock) and only the
// first report is written.
TEST(PanicDeathTest, ConcurrentFatalErrorsEndTheProcessOnce) {
    TempDir dir;
    EXPECT_EXIT(
        {
            alarm(20);  // a deadlock ends the child with SIGALRM instead
            install_in(dir.path(), nullptr);
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i) {
                threads.emplace_back([&go, i] {
                    while (!go.load()) {
                    }
                    fatal("thread " + std::to_string(i));
                });
            }
            go.store(true);
            for (auto& t : threads) t.join();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    std::string text = read_file(dir.path() / "log1");
    size_t panics = 0;
    for (size_t at = text.find("PANIC:"); at != std::string::npos; at = text.find("PANIC:", at + 1))
        ++panics;
    EXPECT_EQ(panics, 1u) << text;
}

}  // namespace
}  // namespace varnok
