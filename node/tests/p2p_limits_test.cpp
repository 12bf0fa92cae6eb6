#include <gtest/gtest.h>
#include <stdlib.h>

#include "p2p/peers/limits.h"
#include "p2p_test_support.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;

IpAddr ip(const char* text) {
    return boost::asio::ip::make_address(text);
}

class P2pLimits : public testing::NetFixture {
protected:
    void TearDown() override {
        for (const char* v : {"VARNOK_RL_IP_BURST", "VARNOK_RL_IP_MPS", "VARNOK_INB_FAIL3",
                              "VARNOK_INB_FAIL10", "VARNOK_INB_BAN10_SECS", "VARNOK_INB_BAN3_SECS",
                              "VARNOK_MAX_INBOUND", "VARNOK_OUTBOUND_TASKS_CAP"}) {
            ::unsetenv(v);
        }
        testing::NetFixture::TearDown();
    }
    // How many one-byte items pass in a row right now.
    int burst(const std::string& addr, int tries) {
        int n = 0;
        for (int i = 0; i < tries; ++i) n += rate_allow(addr, 1) ? 1 : 0;
        return n;
    }
    void add_inbound(const std::string& addr) {
        auto [tx, rx] = make_writer_queue(1);
        register_peer(PeerEntry{addr, now(), tx, true});
    }
};

TEST_F(P2pLimits, PerIpAndGlobalMessageBuckets) {
    EXPECT_EQ(burst("1.0.0.1:1111", 300), 200);
    advance(1s);
    EXPECT_EQ(burst("1.0.0.1:5555", 300), 60);  // same IP, other port
    // The node as a whole: 800 at once, 240 per second. The second's refill met the cap of
    // 800 (600 + 240), then 60 went.
    int total = 0;
    for (int ipn = 2; ipn < 20; ++ipn) total += burst("1.0.0." + std::to_string(ipn) + ":1", 200);
    EXPECT_EQ(total, 740);
    advance(500ms);
    EXPECT_EQ(burst("9.9.9.9:1", 500), 120);
}

TEST_F(P2pLimits, ControlMessagesShareTheIpMessageBudget) {
    // Pings and Tips take from the IP's message bucket, which relayed items share; the
    // node-wide buckets are left to relayed items.
    const IpAddr a = ip("1.0.0.1");
    for (int i = 0; i < 150; ++i) ASSERT_FALSE(msg_budget_take(a)) << i;
    EXPECT_EQ(burst("1.0.0.1:1", 100), 50);
    auto wait = msg_budget_take(a);
    ASSERT_TRUE(wait);
    EXPECT_GT(*wait, 16ms);  // one message at 60 a second
    EXPECT_LE(*wait, 17ms);
    advance(*wait);
    EXPECT_FALSE(msg_budget_take(a));
    EXPECT_TRUE(msg_budget_take(a));
    EXPECT_FALSE(msg_budget_take(ip("1.0.0.2")));  // another IP has its own budget
    {
        const GlobalRateBudget budget = global_rate_budget_for_tests();
        EXPECT_DOUBLE_EQ(budget.msgs.tokens, 800 - 50);
    }
    // A rate of 0 gives no message; the caller is told to ask again in a second.
    ::setenv("VARNOK_RL_IP_MPS", "0", 1);
    advance(10s);
    EXPECT_EQ(msg_budget_take(a), std::optional<Instant::duration>(1s));
}

TEST_F(P2pLimits, LargeMessagesLeaveTheByteBudgetInDebt) {
    // 1 MiB at once, 256 KiB a second: a frame costs its size, up to the whole burst. Two
    // large frames are read; the next message of the IP waits until the budget has paid
    // for the second (asked again each second at most).
    const IpAddr a = ip("1.0.0.1");
    EXPECT_FALSE(msg_budget_take(a, 3 << 20));
    EXPECT_FALSE(msg_budget_take(a, 3 << 20));
    EXPECT_EQ(msg_budget_take(a, 10), std::optional<Instant::duration>(1s));
    advance(3s);
    EXPECT_EQ(msg_budget_take(a, 10), std::optional<Instant::duration>(1s));
    advance(1s);
    EXPECT_FALSE(msg_budget_take(a, 10));
    EXPECT_FALSE(msg_budget_take(ip("1.0.0.2"), 3 << 20));  // another IP has its own budget
    // The node-wide budget of relayed items is left alone.
    const GlobalRateBudget budget = global_rate_budget_for_tests();
    EXPECT_DOUBLE_EQ(budget.bytes.tokens, 4194304);
}

TEST_F(P2pLimits, RelayBudgetIsSharedAmongActiveSenders) {
    const IpAddr a = ip("1.0.0.1");
    // Alone, a sender may use the whole node-wide burst of 800 items.
    int alone = 0;
    while (relay_room(a, 1) && alone < 1000) {
        relay_charge(a, 1);
        ++alone;
    }
    EXPECT_EQ(alone, 800);
    // Three more senders: each has a quarter of the node-wide budget (200 at once, 60 a
    // second), the first too, whatever the node-wide buckets hold.
    advance(10s);
    for (const char* other : {"1.0.0.2", "1.0.0.3", "1.0.0.4"}) {
        EXPECT_TRUE(relay_room(ip(other), 1)) << other;
        relay_charge(ip(other), 1);
    }
    int shared = 0;
    while (relay_room(a, 1) && shared < 1000) {
        relay_charge(a, 1);
        ++shared;
    }
    EXPECT_EQ(shared, 200);
    EXPECT_TRUE(relay_room(ip("1.0.0.2"), 1));
    // Items that are only asked about, never charged, cost nobody: a flood of them leaves
    // the others' room.
    for (int i = 0; i < 10000; ++i) relay_room(ip("1.0.0.9"), 100);
    EXPECT_TRUE(relay_room(ip("1.0.0.3"), 1));
    // Senders quiet for longer than the active window are forgotten: the first has it all.
    advance(11s);
    EXPECT_TRUE(relay_room(a, 1));
    const GlobalRateBudget budget = global_rate_budget_for_tests();
    EXPECT_EQ(budget.shares.size(), 1u);
}

TEST_F(P2pLimits, ShortSessionsCountTowardTheBan) {
    const IpAddr a = ip("5.5.5.5");
    EXPECT_FALSE(recent_inbound_trouble(a));
    note_short_session(a);
    EXPECT_TRUE(recent_inbound_trouble(a));
    EXPECT_FALSE(recent_inbound_trouble(ip("5.5.5.6")));
    // Twenty short sessions make one failure; six failures within the window a ban.
    for (int i = 1; i < 119; ++i) note_short_session(a);
    EXPECT_FALSE(ban_remaining(a));
    {
        std::lock_guard lock(inbound_failures().mu);
        EXPECT_EQ(inbound_failures().value.at(a).failures.size(), 5u);
    }
    note_short_session(a);
    EXPECT_EQ(ban_remaining(a), std::optional<Instant::duration>(30s));
    // Short sessions older than the window drop off.
    const IpAddr b = ip("5.5.5.7");
    for (int i = 0; i < 19; ++i) note_short_session(b);
    advance(61s);
    EXPECT_FALSE(recent_inbound_trouble(b));
    note_short_session(b);
    std::lock_guard lock(inbound_failures().mu);
    EXPECT_TRUE(inbound_failures().value.at(b).failures.empty());
    EXPECT_EQ(inbound_failures().value.at(b).short_sessions.size(), 1u);
}

TEST_F(P2pLimits, BannedIpsThatKeepComingBack) {
    ::setenv("VARNOK_INB_FAIL3", "1", 1);
    const IpAddr a = ip("5.5.5.5"), b = ip("5.5.5.6");
    EXPECT_EQ(note_banned_attempt(a), 0u);  // no record
    note_inbound_failure(a, NetErrKind::TimedOut);
    advance(1s);
    note_inbound_failure(b, NetErrKind::TimedOut);
    for (int i = 0; i < 3; ++i) note_banned_attempt(a);
    EXPECT_EQ(note_banned_attempt(b), 1u);
    EXPECT_EQ(banned_ips(10, 0), (std::vector<IpAddr>{b, a}));  // the latest-ending first
    EXPECT_EQ(banned_ips(1, 0), std::vector<IpAddr>{b});
    EXPECT_EQ(banned_ips(10, 3), std::vector<IpAddr>{a});
    // A new ban counts afresh; an ended one lists nothing.
    advance(29500ms);
    EXPECT_EQ(banned_ips(10, 0), std::vector<IpAddr>{b});
    note_inbound_failure(a, NetErrKind::TimedOut);
    EXPECT_EQ(banned_ips(10, 1), std::vector<IpAddr>{b});
}

TEST_F(P2pLimits, RefusalChargesNothing) {
    EXPECT_FALSE(rate_allow("1.0.0.1:1", 0));
    ::setenv("VARNOK_RL_IP_BURST", "1000", 1);
    EXPECT_FALSE(rate_allow("1.0.0.1:1", 1001));
    EXPECT_TRUE(rate_allow("1.0.0.1:1", 1000));
    const GlobalRateBudget budget = global_rate_budget_for_tests();
    EXPECT_DOUBLE_EQ(budget.bytes.tokens, 4194304 - 1000);
    EXPECT_DOUBLE_EQ(budget.msgs.tokens, 799);
}

TEST_F(P2pLimits, LoweredCapacityCutsTokensAtNextCall) {
    EXPECT_TRUE(rate_allow("1.0.0.1:1", 10));
    ::setenv("VARNOK_RL_IP_BURST", "100", 1);
    EXPECT_TRUE(rate_allow("1.0.0.1:1", 100));
    EXPECT_FALSE(rate_allow("1.0.0.1:1", 1));
    advance(1s);  // 262144 per second, capped at 100
    EXPECT_TRUE(rate_allow("1.0.0.1:1", 100));
    EXPECT_FALSE(rate_allow("1.0.0.1:1", 1));
}

TEST_F(P2pLimits, NonIpAddressUsesGlobalBucketsOnly) {
    EXPECT_EQ(burst("seed.example:1111", 300), 300);
    EXPECT_TRUE(rate_allow("seed.example:1111", 4194304 - 300));
    EXPECT_FALSE(rate_allow("seed.example:1111", 1));
    const auto rates = ip_rate_table_for_tests();
    EXPECT_TRUE(rates.empty());
}

TEST_F(P2pLimits, MappedAndPlainIpv4AreDifferentKeys) {
    EXPECT_EQ(burst("1.2.3.4:1", 250), 200);
    EXPECT_EQ(burst("[::ffff:1.2.3.4]:1", 250), 200);
}

TEST_F(P2pLimits, RateRecordsPurgedAfterTtl) {
    rate_allow("1.0.0.1:1", 1);
    advance(600s);
    rate_allow("1.0.0.2:1", 1);
    advance(600s);
    purge_rate_buckets();  // 1200 s exactly: kept
    {
        const auto rates = ip_rate_table_for_tests();
        EXPECT_EQ(rates.size(), 2u);
    }
    advance(1ms);
    purge_rate_buckets();
    const auto rates = ip_rate_table_for_tests();
    EXPECT_EQ(rates.size(), 1u);
    EXPECT_TRUE(rates.contains(ip("1.0.0.2")));
}

TEST_F(P2pLimits, InboundFailureBans) {
    IpAddr a = ip("5.5.5.5");
    for (int i = 0; i < 5; ++i) {
        note_inbound_failure(a, NetErrKind::TimedOut);
        advance(1s);
    }
    EXPECT_FALSE(ban_remaining(a));
    note_inbound_failure(a, NetErrKind::UnexpectedEof);  // does not count
    note_inbound_failure(a, NetErrKind::Io);
    EXPECT_FALSE(ban_remaining(a));
    note_inbound_failure(a, NetErrKind::InvalidData);  // sixth within 60 s
    EXPECT_EQ(ban_remaining(a), std::optional<Instant::duration>(30s));
    {
        std::lock_guard lock(inbound_failures().mu);
        EXPECT_TRUE(inbound_failures().value.at(a).failures.empty());
    }
    advance(10s);
    note_inbound_failure(a, NetErrKind::TimedOut);  // during the ban: not counted
    EXPECT_EQ(ban_remaining(a), std::optional<Instant::duration>(20s));
    {
        std::lock_guard lock(inbound_failures().mu);
        EXPECT_TRUE(inbound_failures().value.at(a).failures.empty());
    }
    advance(20s);
    EXPECT_FALSE(ban_remaining(a));
    EXPECT_FALSE(ban_remaining(ip("5.5.5.6")));
}

TEST_F(P2pLimits, FailuresOutsideTheWindowDropOff) {
    IpAddr a = ip("5.5.5.5");
    for (int i = 0; i < 5; ++i) note_inbound_failure(a, NetErrKind::TimedOut);
    advance(61s);
    note_inbound_failure(a, NetErrKind::TimedOut);
    EXPECT_FALSE(ban_remaining(a));
    std::lock_guard lock(inbound_failures().mu);
    EXPECT_EQ(inbound_failures().value.at(a).failures.size(), 1u);
}

TEST_F(P2pLimits, LongBanWhenShortThresholdIsHigher) {
    ::setenv("VARNOK_INB_FAIL3", "100", 1);
    IpAddr a = ip("6.6.6.6");
    for (int i = 0; i < 19; ++i) note_inbound_failure(a, NetErrKind::InvalidData);
    EXPECT_FALSE(ban_remaining(a));
    note_inbound_failure(a, NetErrKind::InvalidData);
    EXPECT_EQ(ban_remaining(a), std::optional<Instant::duration>(180s));
}

TEST_F(P2pLimits, BanEndPastTheClockIsFatal) {
    ::setenv("VARNOK_INB_FAIL3", "1", 1);
    ::setenv("VARNOK_INB_BAN3_SECS", "18446744073709551615", 1);
    EXPECT_DEATH(note_inbound_failure(ip("7.7.7.7"), NetErrKind::TimedOut),
                 "overflow when adding duration to instant");
}

TEST_F(P2pLimits, FailureRecordsPurgedAfterTtl) {
    note_inbound_failure(ip("5.5.5.5"), NetErrKind::TimedOut);
    advance(21600s);
    purge_inbound_failures();
    {
        std::lock_guard lock(inbound_failures().mu);
        EXPECT_EQ(inbound_failures().value.size(), 1u);
    }
    advance(1s);
    purge_inbound_failures();
    std::lock_guard lock(inbound_failures().mu);
    EXPECT_TRUE(inbound_failures().value.empty());
}

TEST_F(P2pLimits, InboundCaps) {
    add_inbound("1.2.3.4:1000");
    EXPECT_TRUE(inbound_admit(ip("1.2.3.4")));
    add_inbound("1.2.3.4:1001");
    EXPECT_FALSE(inbound_admit(ip("1.2.3.4")));
    EXPECT_TRUE(inbound_admit(ip("1.2.3.5")));
    {
        // Outbound sessions do not count.
        auto [tx, rx] = make_writer_queue(1);
        register_peer(PeerEntry{"1.2.3.5:1", now(), tx, false});
        register_peer(PeerEntry{"1.2.3.5:2", now(), tx, false});
    }
    EXPECT_TRUE(inbound_admit(ip("1.2.3.5")));
    for (int i = 0; i < 6; ++i) add_inbound("9.0.0." + std::to_string(i) + ":1");
    EXPECT_FALSE(inbound_admit(ip("1.2.3.9")));  // eight inbound in all
    ::setenv("VARNOK_MAX_INBOUND", "9", 1);
    EXPECT_TRUE(inbound_admit(ip("1.2.3.9")));
}

TEST_F(P2pLimits, ConnectorSlots) {
    std::vector<ConnectorSlot> held;
    auto first = claim_connector_slot("1.1.1.1:1");
    ASSERT_TRUE(first);
    EXPECT_FALSE(claim_connector_slot("1.1.1.1:1"));  // that address has a task
    for (int i = 1; i < 64; ++i) {
        auto s = claim_connector_slot("2.2.2.2:" + std::to_string(i));
        ASSERT_TRUE(s);
        held.push_back(std::move(*s));
    }
    EXPECT_FALSE(claim_connector_slot("3.3.3.3:3"));  // 64 running
    first.reset();                                    // its task ended
    auto third = claim_connector_slot("3.3.3.3:3");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->addr(), "3.3.3.3:3");
    ::setenv("VARNOK_OUTBOUND_TASKS_CAP", "100", 1);
    EXPECT_TRUE(claim_connector_slot("4.4.4.4:4"));
    held.clear();
    EXPECT_EQ(connector_tasks_for_tests(), std::unordered_set<std::string>{"3.3.3.3:3"});
}

}  // namespace
}  // namespace varnok
