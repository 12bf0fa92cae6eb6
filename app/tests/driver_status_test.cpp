// Status, balance and connected-nodes parsers, English and Russian.
#include <gtest/gtest.h>

#include <cmath>

#include "driver/status.h"

using namespace varnok::app;

// A height line sets every figure derived from the two heights. The network height is never left
// below the local one: 5/3 becomes 5 of 5, which keeps the unsigned subtraction for blocks left
// from wrapping round. A network part that is missing or unreadable also takes the local height.
TEST(DriverStatus, HeightLines) {
    struct Case {
        std::string message;
        uint64_t local, network, left;
        bool synced;
        // In hundredths of a percent, rounded down: 1204 * 10000 / 1210 is 9950.4, so 9950 is
        // expected, which reads as 99.50 %.
        uint64_t percent;
    };
    // The rows near UINT64_MAX guard the arithmetic, since a height times 10000 no longer fits 64
    // bits there. The full height must still give 10000, and 1 of UINT64_MAX must give 0.
    const Case cases[] = {
        {"Height: 1,204/1,210", 1204, 1210, 6, false, 9950},
        {"Height: 5/3", 5, 5, 0, true, 10000},
        {"Height: abc/7", 0, 7, 7, false, 0},
        {"Height: 12/", 12, 12, 0, true, 10000},
        {"Height: 12/x", 12, 12, 0, true, 10000},
        {"Height: 12", 12, 12, 0, true, 10000},
        {"Высота: 1/3", 1, 3, 2, false, 3333},
        {"Height: 18446744073709551615/18446744073709551615", UINT64_MAX, UINT64_MAX, 0, true,
         10000},
        {"Height: 1/18446744073709551615", 1, UINT64_MAX, UINT64_MAX - 1, false, 0},
    };
    for (const auto& c : cases) {
        NodeShared s;
        parse_status_text_line(s, c.message);
        EXPECT_EQ(s.sync.height, c.local) << c.message;
        EXPECT_EQ(s.sync.local_height, c.local) << c.message;
        EXPECT_EQ(s.sync.network_height, c.network) << c.message;
        EXPECT_EQ(s.sync.blocks_left, c.left) << c.message;
        EXPECT_EQ(s.sync.synced, c.synced) << c.message;
        EXPECT_EQ(s.sync.sync_percent_x100, c.percent) << c.message;
        EXPECT_EQ(s.sync.sync_text, c.synced ? "synced" : "syncing") << c.message;
    }
    NodeShared s;
    // Without a slash and without a number the line is ignored, so the earlier height stays and no
    // sync text is set. "abc/7" above differs: its slash makes it a height pair whose local part
    // reads as 0.
    s.sync.height = 4;
    parse_status_text_line(s, "Height: seven");
    EXPECT_EQ(s.sync.height, 4u);
    EXPECT_EQ(s.sync.sync_text, "");
}

// All lines go into one state, so each check also depends on the lines before it and their order
// matters.
TEST(DriverStatus, TextLines) {
    NodeShared s;
    parse_status_text_line(s, "Sync:   downloading, 5 blocks left");
    EXPECT_EQ(s.sync.sync_text, "downloading, 5 blocks left");
    EXPECT_FALSE(s.sync.synced);
    parse_status_text_line(s, "Height: 3/3");  // a non-empty text stays
    EXPECT_EQ(s.sync.sync_text, "downloading, 5 blocks left");
    parse_status_text_line(s, "Sync: Synced");
    EXPECT_TRUE(s.sync.synced);
    parse_status_text_line(s, "Sync: синхронизировано");
    EXPECT_TRUE(s.sync.synced);
    // The flag was true before this line, so the check also shows that every Sync line sets it
    // anew, to false as well as to true.
    parse_status_text_line(s, "Sync: Синхронизировано");  // only ASCII letters are lowered
    EXPECT_FALSE(s.sync.synced);
    parse_status_text_line(s, "Peer tips: 4 known");
    EXPECT_EQ(s.sync.peer_tips, 4u);
    // An unreadable count on a text line resets the field to 0. The status block below behaves
    // differently and keeps the old count.
    parse_status_text_line(s, "Peer tips: many");
    EXPECT_EQ(s.sync.peer_tips, 0u);
    // The value runs from the first colon to the end, so the colon before the port stays in it.
    // "Network tip source" and "Best peer" write the same field, and the later line wins.
    parse_status_text_line(s, "Network tip source: 2 peers, best 1.2.3.4:1111");
    EXPECT_EQ(s.sync.best_peer, "2 peers, best 1.2.3.4:1111");
    parse_status_text_line(s, "Best peer: x");
    EXPECT_EQ(s.sync.best_peer, "x");
    parse_status_text_line(s, "Hash:   00ab");
    parse_status_text_line(s, "Цель: ff");
    parse_status_text_line(s, "Version: 2");
    EXPECT_EQ(s.sync.hash, "00ab");
    EXPECT_EQ(s.sync.target, "ff");
    EXPECT_EQ(s.sync.version, "2");
    parse_status_text_line(s, "Хеш: 11");
    parse_status_text_line(s, "Версия: 3");
    // An unknown label must be passed over without disturbing the fields already read.
    parse_status_text_line(s, "Something: else");
    EXPECT_EQ(s.sync.hash, "11");
    EXPECT_EQ(s.sync.version, "3");
}

TEST(DriverStatus, StatusBlock) {
    struct Case {
        std::string body;
        uint64_t local, network, left;
        bool synced;
    };
    // A missing local_height falls back to height, but one that is present and unreadable falls
    // back to the height already in the state. A network height that is missing or lower is raised
    // to the local one. A given blocks_left wins over the difference: 1 is kept where 9 - 5 would
    // give 4. Without a synced key the flag follows from the blocks left; with one, the value
    // decides, and its case matters: "yes" holds even with 2 blocks left, "TRUE" does not.
    const Case cases[] = {
        {"@@STATUS@@ local_height=10 network_height=12 synced=yes", 10, 12, 2, true},
        {"@@STATUS@@ local_height=10 network_height=12 synced=TRUE", 10, 12, 2, false},
        {"@@STATUS@@ local_height=10 network_height=12", 10, 12, 2, false},
        {"@@STATUS@@ local_height=10 network_height=10", 10, 10, 0, true},
        {"@@STATUS@@ local_height=x height=50", 7, 7, 0, true},  // keeps the current height
        {"@@STATUS@@ height=50 network_height=3", 50, 50, 0, true},
        {"@@STATUS@@ local_height=5 network_height=9 blocks_left=1 synced=", 5, 9, 1, false},
    };
    for (const auto& c : cases) {
        NodeShared s;
        // A height from an earlier reply, there for the row whose local_height cannot be read.
        s.sync.height = 7;
        apply_status_block(s, c.body);
        EXPECT_EQ(s.sync.local_height, c.local) << c.body;
        EXPECT_EQ(s.sync.network_height, c.network) << c.body;
        EXPECT_EQ(s.sync.blocks_left, c.left) << c.body;
        EXPECT_EQ(s.sync.synced, c.synced) << c.body;
    }
    NodeShared s;
    s.sync.best_peer = "old";
    s.sync.peer_tips = 9;
    // Unreadable and empty values are treated differently: peer_tips=x keeps the old 9, while the
    // empty best_peer clears the old text. A percentage above the top of the range is cut to
    // 10000.
    apply_status_block(s,
                       "@@STATUS@@ local_height=1 network_height=2 peer_tips=x best_peer= "
                       "hash=ab sync_percent_x100=25000 status=odd");
    EXPECT_EQ(s.sync.peer_tips, 9u);
    EXPECT_EQ(s.sync.best_peer, "");
    EXPECT_EQ(s.sync.hash, "ab");
    EXPECT_EQ(s.sync.sync_percent_x100, 10000u);
    EXPECT_EQ(s.sync.sync_text, "odd");
    // With an unreadable percentage the value is worked out from the heights, 1 * 10000 / 2 =
    // 5000. There is no status key this time, so the earlier text stays.
    apply_status_block(s, "@@STATUS@@ local_height=1 network_height=2 sync_percent_x100=z");
    EXPECT_EQ(s.sync.sync_percent_x100, 5000u);
    EXPECT_EQ(s.sync.sync_text, "odd");
}

namespace {

// The balance fields after the given lines, in the order of NodeShared.
struct Balances {
    double available, pending;
    uint64_t pending_left;
    double locked;
    uint64_t locked_left;
    double total;
    // Amounts are compared exactly, so the parser has to give the same double as the literal in
    // the test. NaN is not equal to itself, which is why the non-finite cases below look at the
    // state directly.
    bool operator==(const Balances&) const = default;
};

// GoogleTest finds this operator through the namespace of Balances and uses it to print both sides
// when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Balances& b) {
    return out << "available " << b.available << ", pending " << b.pending << " (" << b.pending_left
               << " left), locked " << b.locked << " (" << b.locked_left << " left), total "
               << b.total;
}

// Feeds the lines in order into a new state, so amounts a call does not mention stay at their
// defaults. The returned list is filled by position and has to follow the field order of Balances.
Balances balances_after(std::initializer_list<const char*> lines) {
    NodeShared s;
    for (const char* l : lines) parse_balance_line(s, l);
    return {s.balance.available, s.balance.pending,     s.balance.pending_left,
            s.balance.locked,    s.balance.locked_left, s.balance.total};
}

}  // namespace

TEST(DriverStatus, BalanceLines) {
    // Digits in the label, such as "1/6 conf", must not be taken for the amount. The comma in
    // 1,000.5 only groups digits, and the number in the closing brackets is the count of blocks
    // left.
    EXPECT_EQ(balances_after({
                  "Available (>= 1/6 conf): 12.5 VRNK",
                  "Pending confirmation (1..1/6 conf): 3 VRNK (at least 4 more blocks)",
                  "Locked (mining): 0.000000000000000001 VRNK (at least 98 more blocks)",
                  "Balance (total): 1,000.5 VRNK",
              }),
              (Balances{12.5, 3, 4, 1e-18, 98, 1000.5}));
    // The pending line has no brackets here, so its blocks left stay 0.
    EXPECT_EQ(balances_after({
                  "Доступно: 1 VRNK",
                  "Сейчас на подтверждении: 2 VRNK",
                  "Заморожено: 3 VRNK (ещё 5 блоков)",
                  "Баланс (всего): 6 VRNK",
              }),
              (Balances{1, 2, 0, 3, 5, 6}));

    NodeShared n;
    // None of these four lines may change the amount: the number is missing, the unit is missing,
    // the number has a trailing letter, or the label is unknown.
    parse_balance_line(n, "Available:    VRNK");
    parse_balance_line(n, "Available: 5");
    parse_balance_line(n, "Available: 5x VRNK");
    parse_balance_line(n, "Other: 5 VRNK");
    EXPECT_EQ(n.balance.available, 0);
    // Non-finite values are accepted as amounts and kept; record_text later writes them as null.
    // 1e400 is beyond the range of a double and ends up as infinity too.
    parse_balance_line(n, "Available: nan VRNK");
    EXPECT_TRUE(std::isnan(n.balance.available));
    parse_balance_line(n, "Available: -Infinity VRNK");
    EXPECT_TRUE(std::isinf(n.balance.available));
    parse_balance_line(n, "Available: 1e400 VRNK");
    EXPECT_TRUE(std::isinf(n.balance.available));
}

// The listing gives each count twice, for active peers and for open connections. A count of 0
// gives way to the later one, so outgoing becomes 3, but a count already above 0 stays, so
// incoming remains 2 and not 5. The text collects every line except the blank one, each ended by a
// line break.
TEST(DriverStatus, PeersListing) {
    NodeShared s;
    for (const char* l :
         {"=== Connected nodes ===", "— Active (responded within ≤30s) —",
          "Outgoing: 0 (unique IPs: 0)", "Incoming:  2 (unique IPs: 1)", "", "— Total open TCP —",
          "Outgoing: 3 (unique IPs: 2)", "-> 1.2.3.4:1111", "Incoming:  5 (unique IPs: 1)"}) {
        parse_peers_line(s, l);
    }
    EXPECT_EQ(s.peers.outgoing, 3u);
    EXPECT_EQ(s.peers.incoming, 2u);
    EXPECT_EQ(s.peers.text,
              "=== Connected nodes ===\n— Active (responded within ≤30s) —\n"
              "Outgoing: 0 (unique IPs: 0)\nIncoming:  2 (unique IPs: 1)\n— Total open TCP —\n"
              "Outgoing: 3 (unique IPs: 2)\n-> 1.2.3.4:1111\nIncoming:  5 (unique IPs: 1)\n");
    NodeShared r;
    parse_peers_line(r, "Исходящие: 7");
    parse_peers_line(r, "Входящие: 8");
    EXPECT_EQ(r.peers.outgoing, 7u);
    EXPECT_EQ(r.peers.incoming, 8u);
}
