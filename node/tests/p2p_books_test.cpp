/*
 * Tests the node's persistent peer books: the text lists peers.txt and peersnc.txt, the binary
 * peerstrue.bin, and the in-memory tables fed from them. A typical test writes a file in the
 * fixture's folder, calls the book functions, and then compares the returned list, the bytes on
 * disk and the log lines the call added. Tables are loaded from disk once and then answer from
 * memory, so a test that wants a file read again calls reset_net_tables_for_tests() first. Time
 * comes from the fixture's clock where a rule depends on age; the deferred write is the exception,
 * as that test waits in real time.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "log/log.h"
#include "p2p/commands.h"
#include "p2p/conn/outbound.h"
#include "p2p/net_log.h"
#include "p2p/peers/books.h"
#include "p2p/peers/dial.h"
#include "p2p/sync/peer_state.h"
#include "p2p_test_support.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// One logger for the whole test program, in a folder of its own, so warn lines can be read.
const testing::TempDir& log_dir() {
    // Built on the first call and kept through a pointer that is never deleted, so the object
    // stays valid for the rest of the program.
    static testing::TempDir* dir = [] {
        auto* d = new testing::TempDir("p2p_log");
        ::setenv("VARNOK_LOG_DIR", d->path().c_str(), 1);
        ::setenv("VARNOK_LOG_LEVEL", "info", 1);
        // Both environment variables are set before this call so that the logger starts with the
        // test folder and the info level.
        install_logger();
        return d;
    }();
    return *dir;
}

// Fixture for tests that touch files or shared tables. It remembers how long the common log was at
// the start, so a test can check its own lines without seeing those of earlier tests.
class P2pBooks : public testing::NetFixture {
protected:
    void SetUp() override {
        // The base set-up runs first; the length is measured after it, so anything it logs does
        // not count as the test's own output. Measuring also installs the logger, because
        // log_text() goes through log_dir().
        testing::NetFixture::SetUp();
        log_start_ = log_text().size();
    }
    static std::string log_text() {
        // Reads the whole file afresh on each call. If it cannot be opened, nothing is copied and
        // the result is an empty string, which gives a start offset of 0.
        std::ifstream in(log_dir().path() / "log1", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Log lines written since the test began.
    std::string new_log() const { return log_text().substr(log_start_); }

    std::string peers() const { return read("peers.txt"); }
    std::vector<std::string> numbered(size_t n, size_t from = 0) const {
        std::vector<std::string> out;
        for (size_t i = from; i < from + n; ++i) {
            out.push_back("11." + std::to_string(i / 65536 % 256) + "." +
                          std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ":1111");
        }
        return out;
    }
    // One address per line with a closing newline, the same layout a rewrite of the list files
    // leaves, so the result can be written or compared directly.
    std::string lines(const std::vector<std::string>& addrs) const {
        std::string t;
        for (const auto& a : addrs) t += a + "\n";
        return t;
    }
    // Loads the book if needed and returns a copy made under the lock, so callers can inspect it
    // after the lock is released. Once loaded, later calls see memory and not a changed file.
    PeerTrueData book_data() {
        std::lock_guard lock(peer_true_book().mu);
        load_peerstrue(peer_true_book().value);
        return peer_true_book().value.data;
    }

    // Byte offset into the log, not a line number. A test may move it forward to disregard lines
    // it has already checked.
    size_t log_start_ = 0;
};

// Checks the two parsers side by side. The peer form insists on a port, while the user-input form
// completes a bare host with 1111; apart from that the table expects the same result from both.
TEST(P2pAddr, Normalisation) {
    struct Case {
        const char* text;
        std::optional<std::string> peer;   // normalize_peer_addr
        std::optional<std::string> input;  // parse_peer_input
    };
    // The length limit is 128 characters including the port: 123 + 5 = 128 is accepted and 124 + 5
    // = 129 is refused.
    const std::string longest = std::string(123, 'a') + ":1111";
    const std::string too_long = std::string(124, 'a') + ":1111";
    const Case cases[] = {
        {" 1.2.3.4:1111\t", "1.2.3.4:1111", "1.2.3.4:1111"},
        {"1.2.3.4", std::nullopt, "1.2.3.4:1111"},
        {"0.0.0.0:1111", std::nullopt, std::nullopt},
        {"[::]:1111", std::nullopt, std::nullopt},
        {"0.0.0.0", std::nullopt, std::nullopt},
        {"[::1]:9", "[::1]:9", "[::1]:9"},
        {"Host.Example:01", "Host.Example:1", "Host.Example:1"},
        // One spelling per endpoint: decimal port without leading zeros, IPv4-mapped folded.
        {"1.2.3.4:01111", "1.2.3.4:1111", "1.2.3.4:1111"},
        {"[::ffff:1.2.3.4]:1111", "1.2.3.4:1111", "1.2.3.4:1111"},
        {"[::ffff:102:304]:1111", "1.2.3.4:1111", "1.2.3.4:1111"},
        {"[0:0:0:0:0:ffff:1.2.3.4]:001111", "1.2.3.4:1111", "1.2.3.4:1111"},
        {"[2001:DB8:0:0::1]:80", "[2001:db8::1]:80", "[2001:db8::1]:80"},
        {"[::ffff:0.0.0.0]:1111", std::nullopt, std::nullopt},
        {"[0:0::0]:1111", std::nullopt, std::nullopt},
        {"1.2.3.4:99999", "1.2.3.4:99999", "1.2.3.4:99999"},  // no port: kept as written
        {"", std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},
        {longest.c_str(), longest, longest},
        {too_long.c_str(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_peer_addr(c.text), c.peer) << c.text;
        EXPECT_EQ(parse_peer_input(c.text), c.input) << c.text;
    }
}

// Text from peers must not be able to start a new log line or send terminal sequences, so control
// characters come out as visible escapes.
TEST(P2pLog, PeerTextEscaped) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"1.2.3.4:1111", "1.2.3.4:1111"},
        {"a\nINFO forged", "a\\nINFO forged"},
        {"\r\t\\", "\\r\\t\\\\"},
        {"\x1b[31m", "\\x1b[31m"},
        {"\x7f", "\\x7f"},
        {"\xc2\x85", "\\u{0085}"},
        {"\xe2\x80\xa8", "\\u{2028}"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    // The failure message prints the expected text and not the input, which keeps raw control
    // bytes out of the test output.
    for (const auto& c : cases) EXPECT_EQ(escape_control(c.in), c.out) << c.out;
}

TEST_F(P2pBooks, TextListFileRules) {
    // 124 + 5 = 129 characters, one over the longest address accepted, so the reader has to drop
    // this line.
    std::string entry129 = std::string(124, 'b') + ":1111";
    std::string text = "1.2.3.4:1111, 5.6.7.8:1111 # two here\n";
    text += "0.0.0.0:1111\n[::]:1111\n1.2.3.4\n" + entry129 + "\n";
    text += "\n   # only a comment\n";
    text += "5.6.7.8:1111\r\n9.9.9.9:1,,  \t 1.2.3.4:1111\n";
    write("peers.txt", text);
    // Commas, blanks and line ends all separate entries, and # hides the rest of its line.
    // Wildcards, the entry without a port, the overlong one and empty fields vanish; a repeated
    // address keeps its first position.
    EXPECT_EQ(read_peer_list(path("peers.txt")),
              (std::vector<std::string>{"1.2.3.4:1111", "5.6.7.8:1111", "9.9.9.9:1"}));
    EXPECT_TRUE(read_peer_list(path("missing.txt")).empty());
    // Missing and damaged are different states: a missing file may be created by the next add,
    // whereas a damaged one must be left alone.
    EXPECT_FALSE(read_peer_list_file(path("missing.txt")).damaged);

    // Any rewrite leaves one address per line and nothing else.
    add_to_peers_file(path("peers.txt"), {"4.4.4.4:1111"});
    EXPECT_EQ(peers(), "1.2.3.4:1111\n5.6.7.8:1111\n9.9.9.9:1\n4.4.4.4:1111\n");
    // No temporary file may remain beside the list after a rewrite.
    EXPECT_FALSE(fs::exists(path("peers.txt") + ".tmp"));

    // The parent folder is made when missing.
    write_peer_list(path("sub/dir/list.txt"), {"1.1.1.1:1"});
    EXPECT_EQ(read_peer_list(path("sub/dir/list.txt")), std::vector<std::string>{"1.1.1.1:1"});
}

TEST_F(P2pBooks, AddToPeersFileKeepsOrderAndCap) {
    self_addr_set(std::string("7.7.7.7:1111"));
    ban_add("6.6.6.6:1111");
    // The return value holds only what was really added. Of seven inputs two remain: the repeat,
    // the malformed text, the loopback address, the node's own address and the banned one are
    // dropped.
    auto added =
        add_to_peers_file(path("peers.txt"), {"1.1.1.1:1", " 2.2.2.2:2 ", "1.1.1.1:1", "bad",
                                              "127.0.0.1:5", "7.7.7.7:1111", "6.6.6.6:1111"});
    EXPECT_EQ(added, (std::vector<std::string>{"1.1.1.1:1", "2.2.2.2:2"}));
    EXPECT_EQ(add_to_peers_file(path("peers.txt"), {"2.2.2.2:2"}), std::vector<std::string>{});
    EXPECT_EQ(peers(), "1.1.1.1:1\n2.2.2.2:2\n");
    // Nothing valid: the file is not touched at all.
    fs::remove(path("peers.txt"));
    EXPECT_TRUE(add_to_peers_file(path("peers.txt"), {"bad"}).empty());
    EXPECT_FALSE(fs::exists(path("peers.txt")));

    // The file starts full with 10,000 entries. Adding one more pushes out the oldest at the
    // front, so the list now begins with many[1] and the new address is last.
    auto many = numbered(10000);
    write("peers.txt", lines(many));
    add_to_peers_file(path("peers.txt"), {"99.0.0.1:1111"});
    auto after = read_peer_list(path("peers.txt"));
    ASSERT_EQ(after.size(), 10000u);
    EXPECT_EQ(after.front(), many[1]);
    EXPECT_EQ(after.back(), "99.0.0.1:1111");
}

// A rewrite loses hand-written comments, so cleaning and removing may write only when an entry
// really goes. The comment line in the file shows whether a rewrite took place.
TEST_F(P2pBooks, CleanAndRemoveRewriteOnlyWhenNeeded) {
    write("peers.txt", "# hand kept\n1.1.1.1:1\n2.2.2.2:2\n");
    clean_peers_file(path("peers.txt"));
    EXPECT_EQ(peers(), "# hand kept\n1.1.1.1:1\n2.2.2.2:2\n");  // nothing dropped: untouched
    remove_from_peers_file(path("peers.txt"), "3.3.3.3:3");
    EXPECT_EQ(peers(), "# hand kept\n1.1.1.1:1\n2.2.2.2:2\n");
    // The ban is set before the file is written again, so the clean-up has two entries to drop:
    // the banned address and the loopback one.
    ban_add("2.2.2.2:2");
    write("peers.txt", "1.1.1.1:1\n2.2.2.2:2\n127.0.0.1:4\n");
    clean_peers_file(path("peers.txt"));
    EXPECT_EQ(peers(), "1.1.1.1:1\n");
    remove_from_peers_file(path("peers.txt"), "1.1.1.1:1");
    EXPECT_EQ(peers(), "");
}

// A damaged file reads as an empty list. If the writers took that at face value, the next add
// would replace the user's entries with a single address, so each of them has to stop when the
// damaged flag is set.
TEST_F(P2pBooks, DamagedTextFilesAreNeverRewritten) {
    const std::string hand = "1.1.1.1:1\n2.2.2.2:2\n\xff stray byte\n";
    write("peers.txt", hand);
    EXPECT_TRUE(read_peer_list_file(path("peers.txt")).damaged);
    EXPECT_TRUE(read_peer_list(path("peers.txt")).empty());
    EXPECT_TRUE(add_to_peers_file(path("peers.txt"), {"3.3.3.3:3"}).empty());
    clean_peers_file(path("peers.txt"));
    remove_from_peers_file(path("peers.txt"), "1.1.1.1:1");
    EXPECT_EQ(peers(), hand);
    // Counts the warnings logged since the test began. Each search resumes one character past the
    // last hit, so no line is counted twice.
    auto warns = [&] {
        std::string log = new_log();
        size_t n = 0;
        for (size_t at = 0;
             (at = log.find("cannot be read as UTF-8 text", at)) != std::string::npos; ++at) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(warns(), 1u);  // once for this state of the file, however often it is read
    clean_peers_file(path("peers.txt"));
    EXPECT_EQ(warns(), 1u);
    write("peers.txt", hand + "\xfe more\n");  // changed, still damaged
    clean_peers_file(path("peers.txt"));
    clean_peers_file(path("peers.txt"));
    EXPECT_EQ(warns(), 2u);

    // An unreadable path (a folder) is treated the same way.
    fs::create_directory(path("dirlist"));
    // The path exists but cannot be read as a file, which must count as damaged and not as
    // missing; otherwise the add would try to put a list in its place.
    EXPECT_TRUE(read_peer_list_file(path("dirlist")).damaged);
    EXPECT_TRUE(add_to_peers_file(path("dirlist"), {"3.3.3.3:3"}).empty());
    EXPECT_TRUE(fs::is_directory(path("dirlist")));

    // The ban list from a damaged peersnc.txt works in memory but leaves the file alone.
    reset_net_tables_for_tests();  // the ban list was loaded (empty) by the adds above
    // The bytes c0 80 are an overlong encoding that UTF-8 forbids, so this one line makes the
    // whole file damaged.
    const std::string bans = "4.4.4.4:4\n\xc0\x80\n";
    write("peersnc.txt", bans);
    // This is the first use after the reset, so it loads the damaged file and then adds the ban to
    // memory. The unban that follows must find it there, and neither step may write the file.
    ban_add("5.5.5.5:5");
    EXPECT_TRUE(is_banned("5.5.5.5:5"));
    EXPECT_EQ(cmd_unban_peer("5.5.5.5:5"), true);
    EXPECT_EQ(read("peersnc.txt"), bans);
}

TEST_F(P2pBooks, BanListCapAndOwnAddress) {
    auto many = numbered(100000);
    // The file holds 100,000 distinct addresses plus a repeat of many[5]. The repeat must not use
    // up a place: the new ban makes 100,001 distinct entries, so exactly one, many[0], falls off
    // the front.
    write("peersnc.txt", lines(many) + many[5] + "\n");
    ban_add("99.0.0.1:1111");
    EXPECT_FALSE(is_banned(many[0]));
    EXPECT_TRUE(is_banned(many[1]));
    EXPECT_TRUE(is_banned("99.0.0.1:1111"));
    auto saved = read_peer_list(path("peersnc.txt"));
    ASSERT_EQ(saved.size(), 100000u);
    EXPECT_EQ(saved.front(), many[1]);
    EXPECT_EQ(saved.back(), "99.0.0.1:1111");

    self_addr_set(std::string("8.8.8.8:1111"));
    // The node's own address is not stored as a ban, so the file keeps its size, yet is_banned()
    // still answers true for it and for loopback. Text that is not an address is not reported as
    // banned.
    ban_add("8.8.8.8:1111");
    EXPECT_EQ(read_peer_list(path("peersnc.txt")).size(), 100000u);
    EXPECT_TRUE(is_banned("8.8.8.8:1111"));
    EXPECT_TRUE(is_banned("127.0.0.1:1"));
    EXPECT_FALSE(is_banned("not an address"));
}

TEST_F(P2pBooks, BanListLoadsOnceKeepingLastAndFirstOccurrence) {
    write("peersnc.txt", "1.1.1.1:1\n2.2.2.2:2\n1.1.1.1:1\n");
    load_ban_list();
    write("peersnc.txt", "3.3.3.3:3\n");  // seen only at the next start
    load_ban_list();
    // The repeated address stays at its first position, and the file written between the two loads
    // has no effect.
    EXPECT_EQ(banned_peers_list(), (std::vector<std::string>{"1.1.1.1:1", "2.2.2.2:2"}));
    EXPECT_FALSE(is_banned("3.3.3.3:3"));
}

// Bytes of a book with one saved address and one record, field by field.
const char* BOOK_HEX =
    "01000000"          // version
    "0100000000000000"  // N = 1
    "0900000000000000"
    "392e392e392e393a39"  // "9.9.9.9:9"
    "0100000000000000"    // M = 1
    "0900000000000000"
    "312e312e312e313a31"  // "1.1.1.1:1"
    "01"                  // fails_in_row
    "0500000000000000"    // ok
    "00f1536500000000"    // last_ok 1700000000
    "0a00000000000000";   // last_fail 10

// Pins the on-disk format byte for byte: a change in field order or width would make books written
// earlier unreadable. Integers are little-endian and each string has an 8-byte length in front.
TEST(P2pPeerTrue, CodecBytes) {
    PeerTrueData d;
    d.saved = {"9.9.9.9:9"};
    d.records = {PeerTrueInfo{"1.1.1.1:1", 1, 5, 1700000000, 10}};
    auto bytes = encode_peerstrue(d);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(to_hex(*bytes), BOOK_HEX);
    // Version 4, count 8, saved address 8 + 9, count 8, and a record of 33 fixed bytes plus 9 of
    // text: 79 in all. The 33 are the length prefix, one byte for fails_in_row and three 8-byte
    // numbers.
    EXPECT_EQ(bytes->size(), 4 + 8 + (8 + 9) + 8 + (33 + 9));
    EXPECT_EQ(decode_peerstrue(*bytes), d);
    EXPECT_EQ(to_hex(*encode_peerstrue(PeerTrueData{})),
              "01000000"
              "0000000000000000"
              "0000000000000000");

    // Bytes after the last record are ignored and do not make the book unreadable.
    Bytes extra = *bytes;
    extra.push_back(0x77);
    EXPECT_EQ(decode_peerstrue(extra), d);

    // The cuts fall at different stages: 11 inside the first count, 12 before the string's length,
    // 20 before its text, 28 one byte short of the text's end, 36 inside the second count, and
    // finally one byte short of the whole.
    for (size_t cut : {size_t{0}, size_t{11}, size_t{12}, size_t{20}, size_t{28}, size_t{36},
                       bytes->size() - 1}) {
        if (cut == 0) continue;  // an empty file is the caller's case
        EXPECT_FALSE(decode_peerstrue(ByteView(*bytes).first(cut))) << cut;
    }
    Bytes huge_count = *from_hex(
        "01000000"
        "ffffffffffffffff");
    // The count claims 2^64 - 1 entries but only 52 bytes follow. Decoding has to fail cleanly and
    // must not reserve room for the claimed number.
    huge_count.resize(64, 0);
    EXPECT_FALSE(decode_peerstrue(huge_count));
    Bytes not_utf8 = *bytes;
    // Offset 20 is the first character of the saved address: 4 for the version, 8 for the count
    // and 8 for the length come before it.
    not_utf8[20] = 0xff;
    EXPECT_FALSE(decode_peerstrue(not_utf8));
    // The encoder applies the same text rule, so it cannot produce a book that the decoder would
    // refuse.
    EXPECT_FALSE(encode_peerstrue(PeerTrueData{1, {"\xff"}, {}}));
}

TEST_F(P2pBooks, PeerTrueLoadCases) {
    // Eleven bytes end inside the first count, since version and count together need 12. The load
    // logs the failure and goes on with an empty book.
    write("peerstrue.bin", std::string(11, '\0'));
    EXPECT_TRUE(book_data().records.empty());
    EXPECT_NE(new_log().find("peerstrue read failed ("), std::string::npos);
    EXPECT_NE(new_log().find("), starting empty"), std::string::npos);

    reset_net_tables_for_tests();
    // Moves the log offset past the failure just checked; without this the check for a silent load
    // below would see the earlier line.
    log_start_ = log_text().size();
    // An empty file is not an error: it gives a default book of version 1 and logs nothing.
    write("peerstrue.bin", "");
    EXPECT_EQ(book_data().version, 1u);
    EXPECT_EQ(new_log(), "");

    reset_net_tables_for_tests();
    Bytes b = *from_hex(BOOK_HEX);
    b.push_back(1);
    write("peerstrue.bin", std::string(b.begin(), b.end()));
    auto d = book_data();
    EXPECT_EQ(d.saved, std::vector<std::string>{"9.9.9.9:9"});
    ASSERT_EQ(d.records.size(), 1u);
    EXPECT_EQ(d.records[0].ok, 5u);
}

// A decoded book is not taken as it stands: addresses are normalised, the other lists are
// respected, stale and repeated entries go, and the records are sorted again.
TEST_F(P2pBooks, PeerTrueNormalisedOnLoad) {
    self_addr_set(std::string("8.8.8.8:8"));
    PeerTrueData d;
    d.version = 7;
    d.saved = {" 2.2.2.2:2", "2.2.2.2:2", "bad", "8.8.8.8:8"};
    d.records = {
        {"3.3.3.3:3", 0, 1, 100, 0}, {"4.4.4.4:4", 0, 9, 200, 0},  {"2.2.2.2:2", 0, 1, 999, 0},
        {"5.5.5.5:5", 2, 1, 999, 0}, {"3.3.3.3:3", 0, 50, 999, 0}, {"6.6.6.6:6", 0, 9, 200, 0},
        {"4.4.4.5:4", 0, 9, 200, 0}, {"127.0.0.1:1", 0, 1, 1, 0},
    };
    auto bytes = *encode_peerstrue(d);
    write("peerstrue.bin", std::string(bytes.begin(), bytes.end()));
    auto got = book_data();
    EXPECT_EQ(got.version, 1u);
    EXPECT_EQ(got.saved, std::vector<std::string>{"2.2.2.2:2"});
    std::vector<std::string> order;
    for (const auto& r : got.records) order.push_back(r.addr);
    // Latest success first, and equal times by address text: three records share 200 and come in
    // address order, then the one with 100.
    EXPECT_EQ(order,
              (std::vector<std::string>{"4.4.4.4:4", "4.4.4.5:4", "6.6.6.6:6", "3.3.3.3:3"}));
}

TEST_F(P2pBooks, RecordLifecycle) {
    set_unix(1000);
    // A failure only updates a record that exists. An address that has never answered leaves no
    // trace, not even a file.
    note_connect_failure("1.1.1.1:1");  // no record: nothing written
    EXPECT_FALSE(fs::exists(path("peerstrue.bin")));
    note_peer_success("1.1.1.1:1");
    set_unix(2000);
    note_connect_failure("1.1.1.1:1");
    auto d = book_data();
    ASSERT_EQ(d.records.size(), 1u);
    // The numbers are fails_in_row, ok, last_ok and last_fail. The next success sets fails_in_row
    // back to 0 and raises ok to 2, but leaves last_fail at 2000.
    EXPECT_EQ(d.records[0], (PeerTrueInfo{"1.1.1.1:1", 1, 1, 1000, 2000}));
    set_unix(3000);
    note_peer_success("1.1.1.1:1");
    EXPECT_EQ(book_data().records[0], (PeerTrueInfo{"1.1.1.1:1", 0, 2, 3000, 2000}));
    // A peer that keeps failing is kept until a week has passed since its last success.
    struct Fail {
        uint64_t at;
        bool kept;
    };
    // The second failure in a row is not enough by itself. One second short of PEERSTRUE_KEEP_SECS
    // after the last success the record is still kept; at exactly that age the next failure
    // removes it.
    for (Fail f : {Fail{3000, true}, Fail{3000, true}, Fail{3000 + PEERSTRUE_KEEP_SECS - 1, true},
                   Fail{3000 + PEERSTRUE_KEEP_SECS, false}}) {
        SCOPED_TRACE(f.at);
        set_unix(f.at);
        note_connect_failure("1.1.1.1:1");
        EXPECT_EQ(book_data().records.size(), f.kept ? 1u : 0u);
        // The removal line must be absent while the record is kept and present once it is gone, so
        // the comparison has to equal f.kept.
        EXPECT_EQ(new_log().find("peerstrue removed after 2 failed connects: 1.1.1.1:1") ==
                      std::string::npos,
                  f.kept);
    }
    EXPECT_TRUE(book_data().records.empty());
    // The file holds what memory holds.
    reset_net_tables_for_tests();
    EXPECT_TRUE(book_data().records.empty());

    // Saved, own and banned addresses never get a record.
    ASSERT_TRUE(cmd_save_peer("2.2.2.2:2"));
    note_peer_success("2.2.2.2:2");
    note_peer_success("127.0.0.1:2");
    ban_add("3.3.3.3:3");
    note_peer_success("3.3.3.3:3");
    note_peer_success("bad");
    EXPECT_TRUE(book_data().records.empty());
    EXPECT_TRUE(is_saved_peer(" 2.2.2.2:2"));
    EXPECT_FALSE(is_saved_peer("3.3.3.3:3"));
}

TEST_F(P2pBooks, RecordsSavedMostRecentFirst) {
    set_unix(10);
    // These two share the time 10 and are noted in reverse address order, so the expected list
    // also shows that ties are settled by address and not by arrival.
    note_peer_success("2.0.0.2:1");
    note_peer_success("2.0.0.1:1");
    set_unix(20);
    note_peer_success("1.0.0.1:1");
    reset_net_tables_for_tests();  // read back from the file
    std::vector<std::string> order;
    for (const auto& r : book_data().records) order.push_back(r.addr);
    EXPECT_EQ(order, (std::vector<std::string>{"1.0.0.1:1", "2.0.0.1:1", "2.0.0.2:1"}));
}

TEST_F(P2pBooks, ContactRecordsReachTheFileAtMostOnceASecond) {
    // Identifies one written version of the file by inode and size. A replaced file normally has a
    // new inode, so an equal pair is taken to mean that nothing was written. A missing file gives
    // a pair of zeros.
    auto stamp = [&] {
        struct stat st {};
        if (::stat(path("peerstrue.bin").c_str(), &st) != 0) return std::pair<ino_t, off_t>{};
        return std::pair<ino_t, off_t>{st.st_ino, st.st_size};
    };
    // Decodes the file itself and so bypasses memory. A file that cannot be decoded counts as 0
    // records, which lets the wait below simply go on.
    auto on_disk = [&] {
        auto d = decode_peerstrue(as_bytes(read("peerstrue.bin")));
        return d ? d->records.size() : size_t{0};
    };
    note_peer_success("1.0.0.1:1");  // the first change is written at once
    EXPECT_EQ(on_disk(), 1u);
    auto first = stamp();
    for (int i = 2; i <= 50; ++i) note_peer_success("1.0.0." + std::to_string(i) + ":1");
    EXPECT_EQ(stamp(), first);  // within the same second: not yet
    // Memory is already complete while the file still holds one record; only the write is delayed,
    // not the change.
    EXPECT_EQ(book_data().records.size(), 50u);
    // A second later the latest state is there, written once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The deferred write happens in the background, so the test polls in real time and stops as
    // soon as all 50 records are there. The 20 seconds only limit how long a failing run hangs.
    while (on_disk() != 50 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(on_disk(), 50u);
    auto second = stamp();
    EXPECT_NE(second, first);
    {
        // Written once: the deferred write has run and nothing is left owed or on its way.
        std::lock_guard lock(peer_true_book().mu);
        EXPECT_FALSE(peer_true_book().value.write_pending);
        EXPECT_FALSE(peer_true_book().value.write_scheduled);
    }
    EXPECT_EQ(stamp(), second);

    // Whatever is still owed is written by the flush at exit.
    advance(std::chrono::seconds(5));
    note_peer_success("2.0.0.1:1");  // a second after the last write: at once
    note_connect_failure("2.0.0.1:1");
    flush_peerstrue();
    auto d = decode_peerstrue(as_bytes(read("peerstrue.bin")));
    ASSERT_TRUE(d);
    auto rec = std::find_if(d->records.begin(), d->records.end(),
                            [](const PeerTrueInfo& r) { return r.addr == "2.0.0.1:1"; });
    ASSERT_NE(rec, d->records.end());
    EXPECT_EQ(rec->fails_in_row, 1);
}

TEST_F(P2pBooks, PeerTrueWriteFailureIsLoggedAndKeptInMemory) {
    ::setenv("VARNOK_PEERSTRUE_FILE", path("blocked/peerstrue.bin").c_str(), 1);
    // A plain file stands where the book's parent folder would have to be, so neither the folder
    // nor the book can be created. The record must survive in memory all the same.
    write("blocked", "a file where the folder should be");
    note_peer_success("1.1.1.1:1");
    EXPECT_NE(new_log().find("peerstrue write failed: "), std::string::npos);
    EXPECT_EQ(book_data().records.size(), 1u);
}

// The mode has two thresholds, so it does not flip back and forth around one size: 8001 entries
// turn it on, 6000 keep it on and 5999 turn it off. While it is on, a peer's second failure
// returns true; while it is off, a failure returns false.
TEST_F(P2pBooks, BigListModeFollowsPeersFile) {
    write("peers.txt", lines(numbered(8001)));
    clean_peers_file(path("peers.txt"));
    EXPECT_TRUE(big_list_mode());
    EXPECT_FALSE(mark_peer_failure("1.1.1.1:1"));
    EXPECT_TRUE(mark_peer_failure("1.1.1.1:1"));
    write("peers.txt", lines(numbered(6001)));
    remove_from_peers_file(path("peers.txt"), numbered(1)[0]);  // 6000 left
    EXPECT_TRUE(big_list_mode());
    EXPECT_TRUE(mark_peer_failure("1.1.1.1:1"));
    remove_from_peers_file(path("peers.txt"), numbered(1, 1)[0]);  // 5999
    EXPECT_FALSE(big_list_mode());
    EXPECT_FALSE(mark_peer_failure("1.1.1.1:1"));
    // Switches the mode on directly by count, without a file of that size.
    update_big_list_mode(9000);
    EXPECT_FALSE(mark_peer_failure("1.1.1.1:1"));  // the old mark went with the switch
    // Clearing takes back the mark set just above, so the next failure counts as a first one
    // again.
    clear_peer_failure("1.1.1.1:1");
    EXPECT_FALSE(mark_peer_failure("1.1.1.1:1"));
}

TEST_F(P2pBooks, DialListOrder) {
    ASSERT_TRUE(cmd_save_peer("5.5.5.5:5"));
    note_peer_success("1.1.1.1:1");
    note_peer_success("2.2.2.2:2");
    note_connect_failure("2.2.2.2:2");
    {
        std::lock_guard lock(peer_true_book().mu);
        // Failing for a week: left out; failing since yesterday: still dialled.
        const uint64_t t = unix_now_secs();
        // Both records go straight into memory, because the note functions stamp the current time
        // and could not give these ages. What decides is the time since the last success, not the
        // count: 2 failures with an old success are left out, 9 failures with a success 86,400
        // seconds ago are not.
        peer_true_book().value.data.records.push_back({"3.3.3.3:3", 2, 1, 0, 0});
        peer_true_book().value.data.records.push_back({"4.4.4.4:4", 9, 1, t - 86400, t});
    }
    ban_add("1.1.1.1:1");
    EXPECT_EQ(peerstrue_dial_list(),
              (std::vector<std::string>{"5.5.5.5:5", "2.2.2.2:2", "4.4.4.4:4"}));
}

TEST_F(P2pBooks, PrioritySetAndPrune) {
    // The surrounding blanks are trimmed before storing. The own address, the empty text and the
    // banned address that follow are refused, so one entry remains.
    priority_set_add(" 4.4.4.4:4 ");
    priority_set_add("127.0.0.1:4");
    priority_set_add("");
    ban_add("6.6.6.6:6");
    priority_set_add("6.6.6.6:6");
    EXPECT_EQ(priority_set_snapshot(), std::vector<std::string>{"4.4.4.4:4"});

    write("peers.txt", "4.4.4.4:4\n7.7.7.7:7\n");
    {
        // Fills each of the three places where sync refers to the peer. The block ends before
        // prune_peer() is called, so the lock is free while that function clears the same state.
        auto& g = sync_state();
        std::lock_guard lock(g.mu);
        g.value.source = "4.4.4.4:4";
        g.value.cooldown_until["4.4.4.4:4"] = now();
        g.value.tips["4.4.4.4:4"] = PeerTip{};
    }
    // Pruning has to remove the peer everywhere at once: from peers.txt, the priority set and the
    // sync state, and it adds a ban. An entry left behind could bring the peer back.
    prune_peer("4.4.4.4:4");
    EXPECT_EQ(peers(), "7.7.7.7:7\n");
    EXPECT_TRUE(is_banned("4.4.4.4:4"));
    EXPECT_TRUE(priority_set_snapshot().empty());
    auto& g = sync_state();
    std::lock_guard lock(g.mu);
    EXPECT_FALSE(g.value.source);
    EXPECT_TRUE(g.value.cooldown_until.empty());
    EXPECT_TRUE(g.value.tips.empty());
}

TEST_F(P2pBooks, OwnPeersList) {
    std::vector<std::string> many;
    for (int i = 0; i < 600; ++i)
        many.push_back("9.9." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1111");
    many.push_back("10.0.0.1:1111");
    write("peers.txt", lines(many) + "127.0.0.1:1\n");
    self_addr_set(std::string("0.5.5.5:1111"));
    priority_set_add("1.0.0.1:1");
    ban_add("10.0.0.1:1111");
    priority_set_add("11.0.0.1:1");
    auto list = own_peers_list();
    // More than 600 addresses qualify. The list is sorted and cut at 512, so the ones dropped are
    // the last in byte order.
    ASSERT_EQ(list.size(), 512u);
    EXPECT_EQ(list[0], "0.5.5.5:1111");  // advertised, though it is the node's own
    EXPECT_EQ(list[1], "1.0.0.1:1");
    EXPECT_EQ(list[2], "11.0.0.1:1");  // byte order: "11." before "9."
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
}

TEST_F(P2pBooks, ReceivedPeersOnlyRoutableAddresses) {
    struct Case {
        const char* addr;
        bool taken;        // with the defaults
        bool taken_local;  // on a private network (VARNOK_LOCAL_NETWORK)
    };
    // The columns differ for private, reserved and documentation ranges and for localhost by name,
    // which only a private network accepts. Loopback and multicast literals, port 0 and a missing
    // port are refused in both.
    const Case cases[] = {
        {"8.8.8.8:1111", true, true},
        {"[2a00:1450::5]:1111", true, true},
        {"[::ffff:8.8.4.4]:1111", true, true},
        {"100.63.255.255:1", true, true},  // just below the shared space
        {"100.128.0.1:1", true, true},     // just above it
        {"172.32.0.1:1", true, true},      // just above 172.16/12
        {"198.20.0.1:1", true, true},      // just above 198.18/15
        {"10.1.2.3:1111", false, true},
        {"192.168.1.1:22", false, true},
        {"172.16.0.1:80", false, true},
        {"172.31.255.255:80", false, true},
        {"169.254.169.254:80", false, true},
        {"100.64.0.1:1111", false, true},
        {"198.18.0.1:25", false, true},
        {"198.19.255.1:25", false, true},
        {"192.0.2.1:1", false, true},
        {"198.51.100.1:1", false, true},
        {"203.0.113.1:1", false, true},
        {"192.0.0.8:1", false, true},
        {"240.0.0.1:1111", false, true},
        {"255.255.255.255:1111", false, true},
        {"[fd00::1]:1111", false, true},
        {"[fc00::1]:1111", false, true},
        {"[fe80::1]:1111", false, true},
        {"[febf::1]:1111", false, true},
        {"[2001:db8::5]:1111", false, true},
        {"[::ffff:10.0.0.1]:1111", false, true},
        {"127.0.0.1:1111", false, false},  // loopback literals are the node's own
        {"127.9.9.9:80", false, false},
        {"[::1]:1111", false, false},
        {"[::ffff:127.0.0.1]:1111", false, false},
        {"0.1.2.3:1111", false, false},
        {"[::]:1111", false, false},
        {"224.0.0.1:1111", false, false},
        {"[ff02::1]:1111", false, false},
        {"[::ffff:224.1.1.1]:5", false, false},
        {"8.8.4.4:0", false, false},
        {"localhost:1111", false, true},
        {"LocalHost:1112", false, true},
        {"router.local:80", false, false},
        {"8.8.8.8", false, false},
    };
    for (bool local : {false, true}) {
        SCOPED_TRACE(local);
        // Restarting the fixture by hand gives the second pass empty books; otherwise the
        // addresses taken in the first pass would still be in the file.
        TearDown();
        SetUp();
        if (local) ::setenv("VARNOK_LOCAL_NETWORK", "1", 1);
        std::vector<std::string> msg;
        for (const auto& c : cases) msg.push_back(c.addr);
        merge_received_peers(msg, "9.9.9.9:1111");
        ::unsetenv("VARNOK_LOCAL_NETWORK");
        std::vector<std::string> expect;
        for (const auto& c : cases) {
            if (local ? c.taken_local : c.taken) expect.push_back(*normalize_peer_addr(c.addr));
        }
        EXPECT_EQ(read_peer_list(path("peers.txt")), expect);
    }

    // What the user gives is taken as given.
    add_bootstrap_peers("seed.example:1111, 192.168.1.7:1111");
    auto book = read_peer_list(path("peers.txt"));
    // The local-network variable is unset again by now, so the host name and the private address
    // get in because they were given by the user. New entries go to the end, hence the look at the
    // last two.
    EXPECT_EQ(std::vector<std::string>(book.end() - 2, book.end()),
              (std::vector<std::string>{"seed.example:1111", "192.168.1.7:1111"}));
}

TEST_F(P2pBooks, ReceivedPeersFirst512AndNoOwnOrBanned) {
    ban_add("20.0.0.3:1111");
    self_addr_set(std::string("20.0.0.4:1111"));
    std::vector<std::string> list;
    for (int i = 0; i < 1000; ++i) {
        list.push_back("20.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1111");
    }
    merge_received_peers(list, "9.9.9.9:1111");
    auto got = read_peer_list(path("peers.txt"));
    EXPECT_EQ(got.size(), 510u);
    EXPECT_EQ(got.back(), list[511]);
    EXPECT_EQ(std::count(got.begin(), got.end(), "20.0.0.3:1111"), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), "20.0.0.4:1111"), 0);
}

TEST_F(P2pBooks, BansCompareEndpointsNotSpellings) {
    const std::string banned = "44.77.200.1:4070";
    // All five name the banned endpoint: leading zeros in the port, IPv4-mapped forms, and the hex
    // form, where 2c4d:c801 is 44.77 and 200.1. A comparison of plain text would miss each of
    // them.
    const std::vector<std::string> spellings = {
        "44.77.200.1:04070", "[::ffff:44.77.200.1]:4070", "[::ffff:2c4d:c801]:4070",
        "[0:0:0:0:0:ffff:44.77.200.1]:4070", "[::FFFF:44.77.200.1]:00004070"};
    ban_add(banned);
    for (const auto& s : spellings) EXPECT_TRUE(is_banned(s)) << s;
    merge_received_peers(spellings, "9.9.9.9:1111");
    EXPECT_TRUE(read_peer_list(path("peers.txt")).empty());

    // A hand-written peers.txt: no spelling of the ban is offered, and the next clean-up
    // drops them all.
    write("peers.txt", lines(spellings) + "44.77.200.2:4070\n");
    EXPECT_EQ(pick_file_candidates(path("peers.txt"), 32),
              std::vector<std::string>{"44.77.200.2:4070"});
    clean_peers_file(path("peers.txt"));
    EXPECT_EQ(peers(), "44.77.200.2:4070\n");

    // A ban given in another spelling is the same ban; peersnc.txt keeps one line for it.
    ban_add("[::ffff:44.77.200.2]:04070");
    ban_add("44.77.200.2:4070");
    // The second ban was given first in mapped form and then plainly. It is stored once, in the
    // normalised spelling, after the older ban.
    EXPECT_EQ(banned_peers_list(), (std::vector<std::string>{banned, "44.77.200.2:4070"}));
    EXPECT_EQ(read("peersnc.txt"), banned + "\n44.77.200.2:4070\n");

    // The node's own addresses the same way.
    self_addr_set(std::string("5.5.5.5:1111"));
    // Covers a padded port and a mapped form of the set address, as well as a mapped loopback
    // address, which is the node's own without being set.
    for (const char* own : {"5.5.5.5:01111", "[::ffff:5.5.5.5]:1111", "[::ffff:127.0.0.9]:1"})
        EXPECT_TRUE(is_own_addr(own)) << own;
}

TEST_F(P2pBooks, OneSenderTakesASmallShareAndTriedPeersStay) {
    const std::string local = "1.2.3.4:1111", tried = "1.2.3.5:1111";
    // Both addresses are written to the file directly and so belong to no sender. Only the second
    // then gets a success, which makes it a tried peer.
    write("peers.txt", local + "\n" + tried + "\n");
    note_peer_success(tried);
    // Counts entries in the file by text prefix. A full address works as a prefix too and then
    // gives 1 or 0.
    auto held_by = [&](const std::string& prefix) {
        auto book = read_peer_list(path("peers.txt"));
        return std::count_if(book.begin(), book.end(),
                             [&](const std::string& a) { return a.starts_with(prefix); });
    };
    // 21 sessions from one IP, each with a Peers list of 512 new addresses.
    for (size_t m = 0; m < 21; ++m)
        merge_received_peers(numbered(512, m * 512), "6.6.6.6:" + std::to_string(40000 + m));
    // The sessions differ only in their port, so the cap has to count by IP. Together they offer
    // 21 * 512 = 10,752 new addresses, and only PEERS_PER_SOURCE_CAP of them may stay.
    EXPECT_EQ(held_by("11."), static_cast<long>(PEERS_PER_SOURCE_CAP));
    EXPECT_EQ(held_by(local), 1);
    EXPECT_EQ(held_by(tried), 1);
    EXPECT_FALSE(big_list_mode());
    // ... and of a pass's dial attempts at most 1/16 (32 asked: 2) and one per network group
    // (all of them are in 11.0/16): one; the rest are local.
    auto picked = pick_file_candidates(path("peers.txt"), 32);
    // The local address, the tried one and a single address from 11.0/16 make three, although 32
    // were asked for: a pass may stay short and is not filled up from one sender.
    EXPECT_EQ(picked.size(), 3u);
    EXPECT_EQ(std::count(picked.begin(), picked.end(), local), 1);
    EXPECT_EQ(std::count(picked.begin(), picked.end(), tried), 1);

    // Thirty senders overfill the book: the largest groups give way, a tried peer never.
    for (size_t s = 0; s < 30; ++s) {
        // Each sender has its own IP and offers addresses from its own 20.s/16, so the per-sender
        // cap alone cannot keep the book within its size. Together they offer 30 * 512 = 15,360.
        std::vector<std::string> msg;
        for (size_t i = 0; i < 512; ++i)
            msg.push_back("20." + std::to_string(s) + "." + std::to_string(i / 256) + "." +
                          std::to_string(i % 256) + ":1111");
        merge_received_peers(msg, "7.7.7." + std::to_string(s) + ":1111");
    }
    EXPECT_EQ(read_peer_list(path("peers.txt")).size(), PEERS_FILE_CAP);
    EXPECT_EQ(held_by(tried), 1);
    EXPECT_EQ(held_by(local), 1);  // the local group is the smallest
    // Each sender ends near an even share of the book.
    EXPECT_LE(held_by("11."), static_cast<long>(PEERS_FILE_CAP / 30));
    // The bound is the integer share of 30 groups. The earlier 11. group must shrink to it as
    // well, so having come first gives no advantage.
    for (size_t s = 0; s < 30; ++s)
        EXPECT_LE(held_by("20." + std::to_string(s) + "."), static_cast<long>(PEERS_FILE_CAP / 30));
}

TEST_F(P2pBooks, BootstrapAnswer) {
    // A blank answer must not even create the file.
    add_bootstrap_peers("  ");
    EXPECT_FALSE(fs::exists(path("peers.txt")));
    // The answer mixes valid addresses with a blank field, a file name and a loopback address.
    // Only the two valid ones are taken, and they go both into peers.txt and into the priority
    // set.
    peers_file_path(nullptr, "1.1.1.1:1, ,2.2.2.2:2,peers.txt,127.0.0.1:1111");
    EXPECT_EQ(peers(), "1.1.1.1:1\n2.2.2.2:2\n");
    auto prio = priority_set_snapshot();
    // Sorted before comparing, so the test does not depend on the order in which the snapshot
    // lists its entries.
    std::sort(prio.begin(), prio.end());
    EXPECT_EQ(prio, (std::vector<std::string>{"1.1.1.1:1", "2.2.2.2:2"}));
}

}  // namespace
}  // namespace varnok
