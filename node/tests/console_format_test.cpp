// The console's value formats, answer parsers, machine lines, boxes, node-mode texts, the menu
// text and its dispatch rule.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "console_test_support.h"
#include "file_size_limit.h"
#include "main/console.h"
#include "main/menu.h"
#include "main/mode.h"
#include "main/startup.h"
#include "temp_dir.h"
#include "util/whole_file.h"
#include "wallet_test_util.h"

namespace varnok {
namespace {

using testing::Session;

// Checks the console's small building blocks one at a time, mostly with tables that pair an input
// with its exact expected text or value. Tests that need a console build one from a scripted
// session and a predicate, then compare what went to the output and error streams. Others touch
// real process state, such as the time zone, environment variables, files and a TCP port. Expected
// strings are compared byte for byte, so changing a prompt, a warning or a machine line means
// changing the tables here too.
constexpr Atoms COIN = 1000000000000000000ull;
// Inverting zero sets all bits, which gives the largest amount the type can hold.
const Atoms MAX128 = ~static_cast<Atoms>(0);

// Amounts are counted in units of 10^-18. Trailing zeros go only from the fraction, and the point
// goes with them when nothing is left: one and a half coins print as "1.5", while 240 keeps its
// zero.
TEST(ConsoleFormat, AmountText) {
    struct Case {
        Atoms atoms;
        const char* text;
    } cases[] = {
        {0, "0"},
        {1, "0.000000000000000001"},
        {COIN, "1"},
        {COIN + COIN / 2, "1.5"},
        {240 * COIN, "240"},
        {MAX128, "340282366920938463463.374607431768211455"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_amount(c.atoms), c.text) << c.text;
}

// Blanks around the number, one plus sign, leading zeros and a bare trailing point are accepted,
// and empty text means zero. A digit is needed before the point, and more than 18 digits after it
// are refused even when they are zeros. The two large refused values overflow in different places:
// 340282366920938463464 already in the whole part, the other by a single unit in the fraction.
TEST(ConsoleFormat, AmountParsing) {
    struct Case {
        const char* text;
        std::optional<Atoms> atoms;
    } cases[] = {
        {" 1.50 ", COIN + COIN / 2},
        {"", Atoms(0)},
        {"+2", 2 * COIN},
        {"7.", 7 * COIN},
        {"007", 7 * COIN},
        {"0.000000000000000001", Atoms(1)},
        {"340282366920938463463.374607431768211455", MAX128},
        {"0.5", COIN / 2},
        {"-2", std::nullopt},
        {"+", std::nullopt},
        {".5", std::nullopt},
        {".", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1,5", std::nullopt},
        {"1 5", std::nullopt},
        {"1e3", std::nullopt},
        {"1.+5", std::nullopt},
        {"1.0000000000000000000", std::nullopt},
        {"340282366920938463464", std::nullopt},
        {"340282366920938463463.374607431768211456", std::nullopt},
        {"++1", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
    };
    for (const auto& c : cases) EXPECT_EQ(parse_amount(c.text), c.atoms) << c.text;
}

// Blanks and "0x" prefixes are dropped first, even two prefixes in a row. An odd count of digits
// is "invalid hex", as is a wrong character, while 62 good digits decode to 31 bytes and get the
// length message. Empty text decodes to no bytes and so gets the length message too.
TEST(ConsoleFormat, Hex32Parsing) {
    std::string upper(64, 'A');
    auto ok = parse_hex32(upper);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->bytes[0], 0xaa);
    EXPECT_TRUE(parse_hex32("  0x" + std::string(64, 'b') + " "));
    EXPECT_TRUE(parse_hex32("0x0X" + std::string(64, 'c')));
    EXPECT_EQ(parse_hex32(std::string(63, 'a')).error(), "invalid hex");
    EXPECT_EQ(parse_hex32(std::string(62, 'a')).error(),
              "expected 32 bytes of hex (64 characters)");
    EXPECT_EQ(parse_hex32("").error(), "expected 32 bytes of hex (64 characters)");
    EXPECT_EQ(parse_hex32(std::string(63, 'a') + "g").error(), "invalid hex");
}

TEST(ConsoleFormat, TimeTexts) {
    // Zero means "no time" to the local formatter but is a real moment, the epoch, to the UTC one.
    EXPECT_EQ(format_unix_time(0), "-");
    EXPECT_EQ(format_utc_time(0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(format_utc_time(1754524800), "2025-08-07 00:00:00 UTC");
    EXPECT_EQ(format_utc_time(-1), "1969-12-31 23:59:59 UTC");
    EXPECT_EQ(format_utc_time(951782400), "2000-02-29 00:00:00 UTC");
    // Times too far away for a calendar date are printed as the plain number, with its sign.
    EXPECT_EQ(format_utc_time(10000000000000000), "10000000000000000");
    EXPECT_EQ(format_utc_time(-10000000000000000), "-10000000000000000");
    EXPECT_EQ(format_unix_time(10000000000000000), "10000000000000000");
    // Local time: a zone three hours ahead of UTC.
    const char* old = std::getenv("TZ");
    // The value is copied because changing the environment may invalidate the pointer from getenv.
    std::string saved = old ? old : "";
    ::setenv("TZ", "UTC-3", 1);
    ::tzset();
    // POSIX zone strings count hours west of UTC, so "UTC-3" lies three hours east and midnight
    // UTC shows as 03:00.
    EXPECT_EQ(format_unix_time(1754524800), "2025-08-07 03:00:00");
    // An unset TZ differs from an empty one, so the variable is removed again if it was not there
    // before.
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(ConsoleFormat, MachineLines) {
    // Without fields the line ends right after the marker, with no blank. A field with an empty
    // value keeps its key and equals sign, so a reader still finds it.
    EXPECT_EQ(machine_line("CHANNEL_END", {}), "@@CHANNEL_END@@\n");
    EXPECT_EQ(machine_line("STATUS", {{"a", "1"}, {"best_peer", ""}, {"b", "x"}}),
              "@@STATUS@@ a=1 best_peer= b=x\n");
    EXPECT_EQ(hex_of_text("\xd0\xb6"), "d0b6");
    EXPECT_EQ(hex_of_text(""), "");

    // The predicate in Console decides whether machine lines appear: when it returns true the
    // block is left out entirely.
    for (bool console : {false, true}) {
        Session s("");
        Console c{s.io, [&] { return console; }};
        emit_machine_block(c, "WALLET_ADDR", {{"addr", "ab"}});
        EXPECT_EQ(s.out.str(), console ? "" : "@@WALLET_ADDR@@ addr=ab\n");
    }
}

// Text from outside must not break a line, move the cursor or pass for the console's own output.
// Valid printable UTF-8 passes unchanged, control characters and line separators become escapes,
// and bytes that are not valid UTF-8 are shown one by one in hex.
TEST(ConsoleFormat, OutsideTextIsEscaped) {
    EXPECT_EQ(escape_control("a\nb\r\t\x1b[0m\x7f"), "a\\nb\\r\\t\\x1b[0m\\x7f");
    EXPECT_EQ(escape_control("\xc2\x85x"), "\\u{0085}x");
    EXPECT_EQ(escape_control("caf\xc3\xa9 \xe2\x80\xa2"), "caf\xc3\xa9 \xe2\x80\xa2");
    struct Case {
        const char* in;
        const char* out;
    };
    // Backslashes are doubled so that an escape written by the function can be told from the same
    // characters in the input. In the last case the valid four-byte character survives and only
    // the stray byte after it is escaped.
    for (Case k : {Case{"a\\b", "a\\\\b"}, Case{"\xe2\x80\xa8|\xe2\x80\xa9", "\\u{2028}|\\u{2029}"},
                   Case{"\xc0\x80", "\\xc0\\x80"},                    // overlong
                   Case{"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate
                   Case{"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
                   Case{"\xe2\x80", "\\xe2\\x80"},                    // cut short
                   Case{"\xf0\x9f\x98\x80\xff", "\xf0\x9f\x98\x80\\xff"}}) {
        EXPECT_EQ(escape_control(k.in), k.out) << k.in;
    }
    // Human lines never hold "@@": the desktop application takes such a line for a machine line.
    for (Case k :
         {Case{"a@b", "a@b"}, Case{"@@KIND@@ x=1", "@\\x40KIND@\\x40 x=1"}, Case{"@@@", "@\\x40@"},
          Case{"@@@@", "@\\x40@\\x40"}, Case{"\\x40", "\\\\x40"}, Case{"@\n@", "@\\n@"}}) {
        // Only an "@" that directly follows an unescaped "@" is replaced. In "@@@" the second is
        // escaped, so the third no longer forms a pair and stays.
        EXPECT_EQ(human_text(k.in), k.out) << k.in;
    }
}

// The three scripted lines are a padded word, an empty line and a line of blanks; the fourth
// prompt meets the end of input. All but the first give the default, so input_ended is the only
// way to tell an empty answer from a closed input.
TEST(ConsoleFormat, BoxesAndPrompts) {
    Session s("  word  \n\n   \n");
    Console c{s.io, [] { return false; }};
    box_row(c, "Mode", "Lite wallet node");
    EXPECT_EQ(s.out.str(), "  Mode:              Lite wallet node\n");
    // Two blanks of indent and a label field of 19 characters put each value at column 21, counted
    // from zero.
    EXPECT_EQ(s.out.str().find("Lite"), 21u);
    EXPECT_EQ(prompt_with_default(c, "File", "x.json"), "word");
    EXPECT_EQ(prompt_with_default(c, "File", "x.json"), "x.json");
    EXPECT_EQ(prompt_with_default(c, "File", "x.json"), "x.json");
    EXPECT_EQ(prompt_with_default(c, "File", "x.json"), "x.json");  // end of input
    EXPECT_TRUE(input_ended(c));
    EXPECT_NE(s.out.str().find("File [x.json]: "), std::string::npos);

    // A line that is not valid UTF-8 gives no answer, yet must not be taken for the end of input,
    // or callers would stop asking.
    Session bad("\xff\xfe\n");
    Console cb{bad.io, [] { return false; }};
    EXPECT_EQ(read_trimmed(cb), std::nullopt);
    EXPECT_FALSE(input_ended(cb));
}

// Mode names ignore case and outer blanks and allow an underscore for the blank, but not a hyphen
// or a doubled blank. The file is read under the same tolerance, so "  LITE \r\n" counts, while
// unknown content reads as no saved mode.
TEST(ConsoleMode, ParsingAndFile) {
    for (const char* t : {"ADVANCED NODE", " pro ", "1", "Full", "advance", "advanced_node"}) {
        EXPECT_EQ(parse_node_mode(t), NodeMode::Advanced) << t;
    }
    for (const char* t : {"Lite_Node", "2", "light", "WALLET", "lite wallet node\n"}) {
        EXPECT_EQ(parse_node_mode(t), NodeMode::Lite) << t;
    }
    for (const char* t : {"advanced-node", "", "3", "lite  node"}) {
        EXPECT_EQ(parse_node_mode(t), std::nullopt) << t;
    }

    testing::TempDir dir;
    std::string path = (dir.path() / "mode.cfg").string();
    Session s("");
    Console c{s.io, [] { return false; }};
    EXPECT_EQ(read_node_mode_file(path), std::nullopt);
    save_node_mode(c, NodeMode::Lite, path);
    EXPECT_EQ(testing::read_all(path), "lite\n");
    EXPECT_EQ(read_node_mode_file(path), NodeMode::Lite);
    for (const char* content : {"lite", "  LITE \r\n", "advanced\n", "junk"}) {
        testing::write_all(path, content);
        std::optional<NodeMode> want = std::string(content) == "junk" ? std::nullopt
                                       : std::string(content) == "advanced\n"
                                           ? std::optional(NodeMode::Advanced)
                                           : std::optional(NodeMode::Lite);
        EXPECT_EQ(read_node_mode_file(path), want) << content;
    }
    // A failed save only warns on the error stream; the caller goes on with the chosen mode.
    save_node_mode(c, NodeMode::Advanced, (dir.path() / "missing/dir/mode.cfg").string());
    EXPECT_TRUE(s.err.str().starts_with("Warning: failed to save node mode: "));
}

TEST(ConsoleMode, SaveThatCannotWriteKeepsTheSavedMode) {
    testing::TempDir dir;
    std::string path = (dir.path() / "mode.cfg").string();
    Session s("");
    Console c{s.io, [] { return false; }};
    save_node_mode(c, NodeMode::Lite, path);
    {
        // No file may grow at all: every write fails, as on a full disk.
        testing::FileSizeLimit none(0);
        ASSERT_TRUE(none.ok());
        // The limit lasts until the end of this block, so the checks below run with normal writing
        // restored. The old "lite" must survive, which shows that the new content is not written
        // straight over the saved file.
        save_node_mode(c, NodeMode::Advanced, path);
    }
    EXPECT_TRUE(s.err.str().starts_with("Warning: failed to save node mode: ")) << s.err.str();
    EXPECT_EQ(read_node_mode_file(path), NodeMode::Lite);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// The error value is the errno of the step that failed, so a folder gives different codes: EINVAL
// when links are not followed and EISDIR when they are. The content holds a zero byte and is built
// with an explicit length, since a plain C string would end at "a".
TEST(WholeFileRead, ContentOrTheFailingStepsErrno) {
    testing::TempDir dir;
    const std::filesystem::path root = dir.path();
    testing::write_all((root / "file").string(), std::string("a\0b", 3));
    std::filesystem::create_symlink(root / "file", root / "link");
    std::filesystem::create_directory(root / "folder");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    struct Case {
        const char* name;
        FollowLinks follow;
        std::expected<std::string, int> want;
    };
    const Case cases[] = {
        {"file", FollowLinks::No, std::string("a\0b", 3)},
        {"file", FollowLinks::Yes, std::string("a\0b", 3)},
        {"link", FollowLinks::Yes, std::string("a\0b", 3)},
        {"link", FollowLinks::No, std::unexpected(ELOOP)},
        {"missing", FollowLinks::Yes, std::unexpected(ENOENT)},
        {"folder", FollowLinks::No, std::unexpected(EINVAL)},
        {"folder", FollowLinks::Yes, std::unexpected(EISDIR)},
        // Opened without blocking, a pipe is refused instead of waited on.
        {"pipe", FollowLinks::No, std::unexpected(EINVAL)},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(read_whole_file((root / k.name).string(), k.follow), k.want)
            << k.name << " " << static_cast<int>(k.follow);
    }
}

// Without a current mode, one invalid answer settles on Lite at once: in "x\n1\n" the "1" is never
// used. With a current mode the screen asks again, and an empty answer or the end of input keeps
// that mode.
TEST(ConsoleMode, ChoiceScreen) {
    struct Case {
        const char* answers;
        std::optional<NodeMode> current;
        NodeMode want;
        const char* message;  // expected in the output, or ""
    } cases[] = {
        {"\n", std::nullopt, NodeMode::Lite, ""},
        {"", std::nullopt, NodeMode::Lite, ""},
        {"1\n", std::nullopt, NodeMode::Advanced, ""},
        {"x\n1\n", std::nullopt, NodeMode::Lite,
         "Invalid mode input. Using Lite wallet node by default."},
        {"\n", NodeMode::Advanced, NodeMode::Advanced, "Current mode: Advanced node"},
        {"x\nlite\n", NodeMode::Advanced, NodeMode::Lite,
         "Invalid mode. Type 1 for Advanced node or 2 for Lite wallet node."},
        {"x\n", NodeMode::Advanced, NodeMode::Advanced, "Invalid mode. Type 1"},
    };
    for (const auto& k : cases) {
        Session s(k.answers);
        Console c{s.io, [] { return false; }};
        EXPECT_EQ(choose_node_mode(c, k.current), k.want) << k.answers;
        // An empty message is found at position 0, so rows without one pass this check.
        EXPECT_NE(s.out.str().find(k.message), std::string::npos) << k.answers;
        EXPECT_NE(s.out.str().find("  Select mode [1/2]: "), std::string::npos);
    }
}

// The chosen mode must replace an inherited value, because with two entries of the same name the
// restarted process could pick up the old one. Other variables pass through unchanged, and when
// the variable is absent the entry is added at the end.
TEST(ConsoleMode, RestartEnvironmentCarriesTheChosenMode) {
    ::setenv("VARNOK_NODE_MODE", "lite", 1);
    ::setenv("VARNOK_CONSOLE_TEST_MARK", "kept", 1);
    auto env = restart_environment(NodeMode::Advanced);
    size_t modes = 0;
    bool kept = false;
    for (const auto& e : env) {
        if (e.starts_with("VARNOK_NODE_MODE=")) {
            ++modes;
            EXPECT_EQ(e, "VARNOK_NODE_MODE=advanced");
        }
        kept |= e == "VARNOK_CONSOLE_TEST_MARK=kept";
    }
    EXPECT_EQ(modes, 1u);
    EXPECT_TRUE(kept);
    ::unsetenv("VARNOK_NODE_MODE");
    env = restart_environment(NodeMode::Lite);
    EXPECT_EQ(env.back(), "VARNOK_NODE_MODE=lite");
}

// An answer that is not a number from 0 to 65535 falls back to 1111, but a typed "0" is kept as 0.
TEST(ConsoleStartup, PortAndUpnpAnswers) {
    struct Port {
        const char* answer;
        uint16_t port;
    } ports[] = {{"", 1111},      {"abc", 1111}, {"-5", 1111},     {"65536", 1111},
                 {"+2000", 2000}, {"0", 0},      {"65535", 65535}, {"99999999999999999999", 1111}};
    for (const auto& p : ports) EXPECT_EQ(parse_listen_port(p.answer), p.port) << p.answer;

    EXPECT_EQ(parse_upnp_answer("YES"), true);
    EXPECT_EQ(parse_upnp_answer("y"), true);
    EXPECT_EQ(parse_upnp_answer("1"), true);
    EXPECT_EQ(parse_upnp_answer("N"), false);
    EXPECT_EQ(parse_upnp_answer(""), false);
    EXPECT_EQ(parse_upnp_answer("2"), false);
    // Only an answer that is neither yes nor no gives nothing; an empty one counts as no.
    EXPECT_EQ(parse_upnp_answer("3"), std::nullopt);

    EXPECT_EQ(in_use_hint(1111),
              "Change the port, for example to 1112, 1113, 1121, or another free port.");
    // The suggestions are the port plus 1, 2 and 10, each held at 65535 so they cannot wrap round.
    // From 65530 the last would be 65540 and becomes 65535.
    EXPECT_EQ(in_use_hint(65535),
              "Change the port, for example to 65535, 65535, 65535, or another free port.");
    EXPECT_EQ(in_use_hint(65530),
              "Change the port, for example to 65531, 65532, 65535, or another free port.");
}

// 20 lines; the five lines of the word are drawn with "_", "|", "/", "\" and blanks, each
// 43 or 44 characters wide after an indent of four to six blanks.
TEST(ConsoleStartup, BannerArt) {
    testing::ScriptedConsole io;
    print_banner(io.c);
    std::vector<std::string> lines;
    std::string out = io.out();
    // Splits on newlines and insists that the last line has one too; the assertion also keeps npos
    // out of the arithmetic below.
    for (size_t at = 0; at < out.size();) {
        size_t nl = out.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        lines.push_back(out.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 20u);
    const std::string title(TITLE), reset(RESET);
    for (size_t i = 3; i < 8; ++i) {
        const std::string& l = lines[i];
        ASSERT_TRUE(l.starts_with(title) && l.ends_with(reset)) << i;
        // The colour codes at both ends are cut off first, so the widths count only visible
        // characters.
        const std::string art = l.substr(title.size(), l.size() - title.size() - reset.size());
        EXPECT_EQ(art.find_first_not_of("_|/\\ "), std::string::npos) << art;
        const size_t indent = art.find_first_not_of(' ');
        EXPECT_GE(indent, 4u) << art;
        EXPECT_LE(indent, 6u) << art;
        EXPECT_GE(art.size() - indent, 43u) << art;
        EXPECT_LE(art.size() - indent, 44u) << art;
        EXPECT_NE(art.back(), ' ') << art;
    }
}

// The address starts zeroed, so port 0 asks the system for any free port, and getsockname then
// tells which one was given. This avoids a fixed number that might be taken on the test machine.
TEST(ConsoleStartup, TrialBindSeesAPortInUse) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // On Linux a listening socket blocks another bind to its port even when SO_REUSEADDR is set,
    // so the clash does not depend on that option.
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    uint16_t port = ntohs(sa.sin_port);
    auto r = trial_bind(port);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EADDRINUSE);
    ::close(fd);
    EXPECT_TRUE(trial_bind(port));  // free again, and the trial itself leaves it free
    EXPECT_TRUE(trial_bind(port));
}

// The answer must be exactly the item's number: "07", "00" and "7)" are refused, and so are
// numbers in the gaps, such as 25 or 33. A digit from another script does not count as a digit.
TEST(ConsoleMenu, DispatchRule) {
    struct Case {
        const char* text;
        std::optional<int> item;
    } cases[] = {
        {"7", 7},
        {"0", 0},
        {"8", 8},
        {"21", 21},
        {"23", 23},
        {"34", 34},
        {"31", 31},
        {"07", std::nullopt},
        {"7)", std::nullopt},
        {"", std::nullopt},
        {"00", std::nullopt},
        {"25", std::nullopt},
        {"29", std::nullopt},
        {"32", std::nullopt},
        {"33", std::nullopt},
        {"100", std::nullopt},
        {"a", std::nullopt},
        {"\xd9\xa1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_menu_choice(c.text), c.item) << c.text;
}

// In Lite mode the two mining items stay listed with a note, so the numbering is the same in both
// modes. The running-miner text replaces item 15 in Advanced mode.
TEST(ConsoleMenu, MenuTextFollowsModeAndMining) {
    std::string lite = menu_text(NodeMode::Lite, false);
    EXPECT_TRUE(lite.starts_with("\n=== VARNOK ===\n1) Solo mining (Advanced node only)\n"));
    EXPECT_NE(lite.find("\n15) Pool mining (Advanced node only)\n"), std::string::npos);
    EXPECT_TRUE(lite.ends_with("34) Change node mode\n0) Exit\n> "));
    EXPECT_NE(menu_text(NodeMode::Advanced, false).find("\n1) Solo mining\n2) "),
              std::string::npos);
    EXPECT_NE(menu_text(NodeMode::Advanced, false).find("\n15) Start Pitshare mining\n"),
              std::string::npos);
    EXPECT_NE(menu_text(NodeMode::Advanced, true).find("\n15) Pool mining is already running\n"),
              std::string::npos);
    // These items are left out of the printed menu, although the dispatch test above shows that 8,
    // 21 and 23 are still accepted when typed.
    for (const char* hidden : {"\n8)", "\n9)", "\n21)", "\n23)"}) {
        EXPECT_EQ(lite.find(hidden), std::string::npos) << hidden;
    }
}

}  // namespace
}  // namespace varnok
