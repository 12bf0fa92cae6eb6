#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>

#include "p2p/conn/handshake.h"
#include "p2p/sync/peer_state.h"
#include "p2p/sync/requests.h"
#include "p2p/sync/sync.h"
#include "p2p/tunables.h"
#include "p2p_session_support.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;
using testing::child_block;
using testing::Key;

class P2pSync : public testing::SessionFixture {
protected:
    Storage& store() { return chain_->store(); }

    // A connected peer (registered with a queue the test reads) and its announced tip.
    WriterReceiver connect(const std::string& addr, bool inbound = false) {
        auto [tx, rx] = make_writer_queue(64);
        register_peer(PeerEntry{addr, now(), tx, inbound});
        return std::move(rx);
    }
    void tip(const std::string& addr, uint64_t height, H256 hash, Locator locator,
             std::chrono::seconds age = 0s) {
        auto& sync = sync_state();
        std::lock_guard lock(sync.mu);
        sync.value.tips[addr] = PeerTip{std::move(locator), now() - age, height, hash};
    }
    // A tip above ours whose locator shares our main chain down to `common`.
    void tip_above(const std::string& addr, uint64_t height, uint64_t common, uint8_t tag = 1,
                   std::chrono::seconds age = 0s) {
        Locator loc = {{height, hash_of(tag)}};
        for (auto& p : build_locator(store(), common)) loc.push_back(p);
        tip(addr, height, hash_of(tag), loc, age);
    }
    static H256 hash_of(uint8_t tag) {
        H256 h;
        h.bytes.fill(tag);
        return h;
    }
    std::optional<std::string> source() {
        auto& sync = sync_state();
        std::lock_guard lock(sync.mu);
        return sync.value.source;
    }
};

TEST_F(P2pSync, LocatorsOnTheMainChain) {
    grow(*chain_, 20, miner_.addr);
    std::vector<uint64_t> heights;
    for (auto& [h, hash] : tip_locator(store())) {
        heights.push_back(h);
        EXPECT_EQ(hash, *store().get_main_hash_at_or_absent(h));
    }
    EXPECT_EQ(heights, (std::vector<uint64_t>{20, 19, 17, 13, 5, 0}));
    EXPECT_EQ(build_locator(store(), 500), tip_locator(store()));
    EXPECT_EQ(build_locator(store(), 0).size(), 1u);

    Locator loc = {
        {30, hash_of(9)}, {12, *store().get_main_hash_at_or_absent(12)}, {3, hash_of(2)}};
    EXPECT_EQ(find_common_height(store(), loc), 12u);
    EXPECT_FALSE(locator_head_on_main_chain(store(), loc, 12));
    loc.erase(loc.begin());
    EXPECT_TRUE(locator_head_on_main_chain(store(), loc, 12));
    EXPECT_FALSE(locator_head_on_main_chain(store(), {}, 0));
    EXPECT_EQ(find_common_height(store(), {{5, hash_of(3)}}), 0u);

    // Only the first 1,024 pairs are examined.
    Locator junk(1023, {7, hash_of(4)});
    junk.emplace_back(9, *store().get_main_hash_at_or_absent(9));
    EXPECT_EQ(find_common_height(store(), junk), 9u);
    junk.insert(junk.begin(), {7, hash_of(4)});
    EXPECT_EQ(find_common_height(store(), junk), 0u);
}

TEST_F(P2pSync, NoPeersKeepsAbsentAndDropsSourceOnlyWithoutDownload) {
    select_sync_source(store());
    EXPECT_EQ(source(), std::nullopt);
    auto& sync = sync_state();
    {
        std::lock_guard lock(sync.mu);
        sync.value.source = "1.1.1.1:1";
        sync.value.download_peer = "1.1.1.1:1";
        sync.value.requested_from = 5;
    }
    select_sync_source(store());
    EXPECT_EQ(source(), "1.1.1.1:1");
    clear_download("1.1.1.1:1");
    select_sync_source(store());
    EXPECT_EQ(source(), std::nullopt);
}

TEST_F(P2pSync, MajorityHashBeatsFewerFailures) {
    grow(*chain_, 3, miner_.addr);
    std::vector<WriterReceiver> peers;
    for (int i = 1; i <= 4; ++i) peers.push_back(connect("10.0.0." + std::to_string(i) + ":1"));
    tip_above("10.0.0.1:1", 9, 3, 7);
    tip_above("10.0.0.2:1", 9, 3, 8);  // the lone hash
    tip_above("10.0.0.3:1", 9, 3, 7);
    tip_above("10.0.0.4:1", 9, 3, 7);
    {
        auto& sync = sync_state();
        std::lock_guard lock(sync.mu);
        sync.value.source_failures = {{"10.0.0.1:1", 3}, {"10.0.0.3:1", 1}, {"10.0.0.4:1", 2}};
    }
    select_sync_source(store());
    EXPECT_EQ(source(), "10.0.0.3:1");
}

TEST_F(P2pSync, CandidateTests) {
    grow(*chain_, 20, miner_.addr);
    H256 genesis = *store().get_main_hash_at_or_absent(0);
    struct Case {
        const char* name;
        const char* fresh;  // VARNOK_SYNC_TIP_FRESH_SECS, "" for the default
        const char* back;   // VARNOK_MIN_COMMON_BACK
        std::chrono::seconds age;
        uint64_t height;
        uint64_t common;
        bool with_genesis;
        bool connected;
        bool chosen;
    };
    const std::vector<Case> cases = {
        {"fresh at 45 s", "", "", 45s, 30, 20, true, true, true},
        {"stale at 46 s", "", "", 46s, 30, 20, true, true, false},
        {"window raised to 20 s", "5", "", 20s, 30, 20, true, true, true},
        {"21 s with the raised window", "5", "", 21s, 30, 20, true, true, false},
        {"not connected", "", "", 0s, 30, 20, true, false, false},
        {"common at local minus back", "", "5", 0s, 30, 15, false, true, true},
        {"common one below", "", "5", 0s, 30, 14, false, true, false},
        {"below, but above us from our genesis", "", "5", 0s, 30, 14, true, true, true},
        {"below, not above us, from our genesis", "", "5", 0s, 20, 14, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_net_tables_for_tests();
        if (*c.fresh)
            set_env("VARNOK_SYNC_TIP_FRESH_SECS", c.fresh);
        else
            ::unsetenv("VARNOK_SYNC_TIP_FRESH_SECS");
        if (*c.back)
            set_env("VARNOK_MIN_COMMON_BACK", c.back);
        else
            ::unsetenv("VARNOK_MIN_COMMON_BACK");
        std::optional<WriterReceiver> rx;
        if (c.connected) rx = connect("10.0.0.1:1");
        Locator loc = {{c.height, hash_of(5)},
                       {c.common, *store().get_main_hash_at_or_absent(c.common)}};
        if (c.with_genesis) loc.emplace_back(0, genesis);
        tip("10.0.0.1:1", c.height, hash_of(5), loc, c.age);
        select_sync_source(store());
        EXPECT_EQ(source().has_value(), c.chosen);
    }
}

TEST_F(P2pSync, SwitchCooldownAndFailureReset) {
    grow(*chain_, 3, miner_.addr);
    auto a = connect("10.0.0.1:1");
    auto b = connect("10.0.0.2:1");
    tip_above("10.0.0.1:1", 9, 3);
    select_sync_source(store());
    ASSERT_EQ(source(), "10.0.0.1:1");
    tip_above("10.0.0.2:1", 12, 3);
    advance(7s);
    tip_above("10.0.0.1:1", 9, 3);
    tip_above("10.0.0.2:1", 12, 3);
    select_sync_source(store());
    EXPECT_EQ(source(), "10.0.0.1:1");
    advance(1s);
    select_sync_source(store());
    EXPECT_EQ(source(), "10.0.0.2:1");
    // A failure lets the choice happen at once.
    tip_above("10.0.0.1:1", 15, 3);
    auto [n, d] = source_cooldown("10.0.0.2:1");
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(d, 120u);
    EXPECT_EQ(source(), std::nullopt);
    select_sync_source(store());
    EXPECT_EQ(source(), "10.0.0.1:1");
    // The cooled-down peer is no candidate until its cool-down has passed.
    EXPECT_EQ(source_cooldown("10.0.0.1:1").second, 120u);
    tip_above("10.0.0.2:1", 12, 3);
    select_sync_source(store());
    EXPECT_EQ(source(), std::nullopt);
}

TEST_F(P2pSync, CooldownSequence) {
    std::vector<uint64_t> got;
    for (int i = 0; i < 12; ++i) got.push_back(source_cooldown("10.0.0.1:1").second);
    EXPECT_EQ(got, (std::vector<uint64_t>{120, 240, 480, 960, 1920, 3600, 3600, 3600, 3600, 3600,
                                          3600, 3600}));
    {
        auto& sync = sync_state();
        std::lock_guard lock(sync.mu);
        EXPECT_EQ(sync.value.source_failures["10.0.0.1:1"], 12u);
        EXPECT_EQ(sync.value.cooldown_until["10.0.0.1:1"], now() + 3600s);
        EXPECT_EQ(sync.value.last_switch, now() - 3600s);
    }
    reset_source_failures("10.0.0.1:1");
    EXPECT_EQ(source_cooldown("10.0.0.1:1"), (std::pair<uint32_t, uint64_t>{1, 120}));
    set_env("VARNOK_SYNC_SOURCE_COOLDOWN_SECS", "0");
    set_env("VARNOK_SYNC_SOURCE_COOLDOWN_MAX_SECS", "0");
    EXPECT_EQ(source_cooldown("10.0.0.2:1").second, 1u);
    EXPECT_EQ(source_cooldown("10.0.0.2:1").second, 1u);
    set_env("VARNOK_SYNC_SOURCE_COOLDOWN_MAX_SECS", "1000000");
    EXPECT_EQ(source_cooldown("10.0.0.2:1").second, 4u);
    // A clock younger than an hour: the switch time still goes an hour back.
    set_mono_clock([] { return Instant(10s); });
    source_cooldown("10.0.0.3:1");
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    EXPECT_EQ(sync.value.last_switch, Instant(10s) - 3600s);
}

TEST_F(P2pSync, BlockRequestsAndProgress) {
    const std::string p = "10.0.0.1:1";
    EXPECT_FALSE(note_block_request(p, 5, 4));  // not the source
    {
        auto& sync = sync_state();
        std::lock_guard lock(sync.mu);
        sync.value.source = p;
    }
    ASSERT_TRUE(note_block_request(p, 5, 4));
    auto dl = download_state();
    EXPECT_EQ(dl.peer, p);
    EXPECT_EQ(dl.requested_from, 5u);
    EXPECT_FALSE(note_block_request("10.0.0.2:1", 9, 8));
    advance(5s);
    note_download_progress("10.0.0.2:1", 50);  // another peer: nothing
    note_download_progress(p, 7);
    {
        auto& sync = sync_state();
        std::lock_guard lock(sync.mu);
        EXPECT_EQ(sync.value.progress_height, 7u);
        EXPECT_EQ(sync.value.last_progress, now());
    }
    ASSERT_TRUE(note_block_request(p, 11, 10));
    EXPECT_EQ(download_state().requested_from, 11u);
    clear_download("10.0.0.2:1");
    EXPECT_TRUE(download_state().peer);
    clear_download(p);
    EXPECT_FALSE(download_state().peer);
}

TEST_F(P2pSync, WatchdogStallThreshold) {
    grow(*chain_, 3, miner_.addr);
    const std::string p = "10.0.0.1:1";
    auto rx = connect(p);
    tip_above(p, 9, 3);
    select_sync_source(store());
    ASSERT_TRUE(note_block_request(p, 4, 3));
    advance(90s);
    sync_watchdog(store());
    EXPECT_EQ(download_state().peer, p);  // exactly 90 s: not stalled
    advance(1s);
    sync_watchdog(store());
    EXPECT_FALSE(download_state().peer);
    EXPECT_EQ(source(), std::nullopt);
    EXPECT_NE(new_log().find("sync watchdog: download stalled from " + p +
                             ", failure=1, cooldown=120s, switching source"),
              std::string::npos);

    // A peer not above us never stalls.
    reset_net_tables_for_tests();
    auto rx2 = connect(p);
    tip(p, 3, chain_->tip_hash(), tip_locator(store()));
    {
        auto& sync = sync_state();
        std::lock_guard lock(sync.mu);
        sync.value.source = p;
    }
    ASSERT_TRUE(note_block_request(p, 4, 3));
    advance(1000s);
    sync_watchdog(store());
    EXPECT_EQ(download_state().peer, p);
}

TEST_F(P2pSync, OnlyStoredBlocksAreProgress) {
    grow(*chain_, 3, miner_.addr);
    const std::string p = "10.0.0.1:1";
    auto rx = connect(p);
    auto stalled = [&] {
        sync_watchdog(store());
        return !download_state().peer;
    };
    tip_above(p, 1000000, 0);
    select_sync_source(store());
    ASSERT_TRUE(note_block_request(p, 1, 0));
    // A liar whose locator climbs our own chain: each Tip looks like a finished chunk and
    // asks for the next, but nothing is stored.
    for (uint64_t common = 1; common <= 3; ++common) {
        advance(30s);
        tip_above(p, 1000000, common);
        ASSERT_TRUE(note_block_request(p, common + 1, common));
    }
    EXPECT_FALSE(stalled());  // 90 s since the download began
    advance(1s);
    EXPECT_TRUE(stalled());
    EXPECT_NE(new_log().find("sync watchdog: download stalled from " + p + ", failure=1"),
              std::string::npos);

    // Back as source: this download began more than the stall time after the last one, so it
    // gets its whole time; ending it and starting again at once does not.
    reset_source_failures(p);
    tip_above(p, 1000000, 3);
    select_sync_source(store());
    ASSERT_TRUE(note_block_request(p, 4, 3));
    advance(50s);
    clear_download(p);
    ASSERT_TRUE(note_block_request(p, 4, 3));
    advance(41s);
    tip_above(p, 1000000, 3);
    EXPECT_TRUE(stalled());

    // A stored block of the download is progress.
    reset_source_failures(p);
    select_sync_source(store());
    ASSERT_TRUE(note_block_request(p, 4, 3));
    advance(80s);
    note_download_progress(p, 4);
    advance(80s);
    tip_above(p, 1000000, 3);
    EXPECT_FALSE(stalled());
    advance(11s);
    EXPECT_TRUE(stalled());
}

TEST_F(P2pSync, InboundCooldownFollowsTheIp) {
    using Result = std::pair<uint32_t, uint64_t>;
    struct Case {
        const char* what;
        bool inbound;
        Result second;  // of the peer coming back from another port
    };
    for (Case c : {Case{"inbound", true, {2, 240}}, Case{"outbound", false, {1, 120}}}) {
        SCOPED_TRACE(c.what);
        reset_net_tables_for_tests();
        auto rx = connect("10.0.0.7:5000", c.inbound);
        EXPECT_EQ(source_cooldown("10.0.0.7:5000"), (Result{1, 120}));
        unregister_peer("10.0.0.7:5000");
        auto rx2 = connect("10.0.0.7:5001", c.inbound);
        // While the cool-down runs the peer from the new port is no candidate.
        tip_above("10.0.0.7:5001", 9, 0);
        select_sync_source(store());
        EXPECT_EQ(source().has_value(), !c.inbound);
        EXPECT_EQ(source_cooldown("10.0.0.7:5001"), c.second);
        // A stored block from it clears the record for its key.
        reset_source_failures("10.0.0.7:5001");
        EXPECT_EQ(source_cooldown("10.0.0.7:5001"), (Result{1, 120}));
    }
}

// A source asked for blocks that stores none before its session ends or another peer takes
// its place has failed, as if it had stalled; its IP is on cool-down.
TEST_F(P2pSync, SourceGoneWithoutABlockFails) {
    grow(*chain_, 3, miner_.addr);
    struct Case {
        const char* what;
        bool asked;
        bool delivered;
        bool replaced;  // by a higher tip, instead of its session ending
        uint32_t failures;
    };
    // The log is read across the cases: those with a line come last, the one left at the end.
    for (Case c : {Case{"never asked", false, false, false, 0},
                   Case{"asked and a block stored", true, true, false, 0},
                   Case{"asked and a block stored, replaced", true, true, true, 0},
                   Case{"asked, nothing stored, replaced", true, false, true, 1},
                   Case{"asked, nothing stored, left", true, false, false, 1}}) {
        SCOPED_TRACE(c.what);
        reset_net_tables_for_tests();
        advance(10s);
        const std::string p = "10.0.0.7:5000";
        auto rx = connect(p, true);
        tip_above(p, 1000000, 3);
        select_sync_source(store());
        ASSERT_EQ(source(), p);
        if (c.asked) {
            ASSERT_TRUE(note_block_request(p, 4, 3));
        }
        if (c.delivered) note_download_progress(p, 4);
        advance(10s);
        auto rx2 = connect("10.0.0.8:5000");
        if (c.replaced) {
            tip_above("10.0.0.8:5000", 2000000, 3);
            select_sync_source(store());
            EXPECT_EQ(source(), "10.0.0.8:5000");
        }
        note_session_end(store(), p);
        unregister_peer(p);
        auto& sync = sync_state();
        std::lock_guard lock(sync.mu);
        EXPECT_EQ(sync.value.source_failures["10.0.0.7"], c.failures);
        EXPECT_EQ(sync.value.cooldown_until.contains("10.0.0.7"), c.failures > 0);
        EXPECT_FALSE(sync.value.source_failures.contains("10.0.0.8:5000"));
        const std::string line = "sync: source " + p + (c.replaced ? " replaced" : " left") +
                                 " without delivering a block, failure=1, cooldown=120s";
        EXPECT_EQ(new_log().find(line) != std::string::npos, c.failures > 0) << new_log();
    }
    // Back from another port during its cool-down, the liar is no candidate.
    auto rx = connect("10.0.0.7:5001", true);
    tip_above("10.0.0.7:5001", 1000000, 3);
    select_sync_source(store());
    EXPECT_EQ(source(), std::nullopt);
    // The next source gets the whole stall time, counted from its own request.
    tip_above("10.0.0.8:5000", 9, 3);
    select_sync_source(store());
    ASSERT_EQ(source(), "10.0.0.8:5000");
    ASSERT_TRUE(note_block_request("10.0.0.8:5000", 4, 3));
    advance(90s);
    tip_above("10.0.0.8:5000", 9, 3);
    sync_watchdog(store());
    EXPECT_EQ(download_state().peer, "10.0.0.8:5000");
    advance(1s);
    sync_watchdog(store());
    EXPECT_FALSE(download_state().peer);
}

TEST_F(P2pSync, CatchUpRequestsFromTheSource) {
    grow(*chain_, 3, miner_.addr);
    const std::string p = "10.0.0.1:1";
    sync_catch_up(store());  // no source: nothing
    auto rx = connect(p);
    tip_above(p, 9, 2);
    select_sync_source(store());
    sync_catch_up(store());
    auto m = rx.try_receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, NetMsg(msg::GetBlocks{3}));
    EXPECT_EQ(download_state().requested_from, 3u);
    EXPECT_NE(new_log().find("sync recovery: request " + p + " from_height=3"), std::string::npos);
    // With the download active: nothing more.
    sync_catch_up(store());
    EXPECT_FALSE(rx.try_receive());
    // A source that is not registered gets nothing and no download.
    clear_download(p);
    unregister_peer(p);
    {
        auto& sync = sync_state();
        std::lock_guard lock(sync.mu);
        sync.value.source = p;
    }
    tip_above(p, 9, 2);
    sync_catch_up(store());
    EXPECT_FALSE(download_state().peer);
}

TEST_F(P2pSync, PeerTextInSyncLinesIsEscaped) {
    grow(*chain_, 3, miner_.addr);
    const std::string p = "10.0.0.1:1\n\x1b[2J";
    const std::string shown = "10.0.0.1:1\\n\\x1b[2J";
    auto rx = connect(p);
    tip_above(p, 9, 2);
    select_sync_source(store());
    sync_catch_up(store());
    advance(91s);
    sync_watchdog(store());
    std::string log = new_log();
    EXPECT_NE(log.find("sync recovery: request " + shown + " from_height=3"), std::string::npos)
        << log;
    EXPECT_NE(log.find("sync watchdog: download stalled from " + shown + ", failure=1"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

// One session of this node downloading from a probe that answers by hand; the probe's chain
// sits in its own folder.
class P2pSyncFromProbe : public P2pSync {
protected:
    static constexpr const char* SOURCE = "127.0.0.1:40001";
    void SetUp() override {
        P2pSync::SetUp();
        grow(*source_, 4, miner_.addr);
    }
    struct Pair {
        std::unique_ptr<testing::SessionHost> host;
        std::unique_ptr<testing::Probe> probe;
    };
    Pair established() {
        Pair p;
        p.host = std::make_unique<testing::SessionHost>(chain_, SOURCE);
        p.probe = std::make_unique<testing::Probe>(p.host->port());
        EXPECT_TRUE(p.probe->handshake(own_hello()));
        EXPECT_TRUE(p.probe->recv_kind<msg::Peers>());
        return p;
    }
    Block source_block(uint64_t h) {
        Storage& st = source_->store();
        return *st.get_block_by_hash_or_absent(*st.get_main_hash_at_or_absent(h));
    }
    msg::Tip source_tip(uint64_t locator_from) {
        return msg::Tip{4, source_->tip_hash(), build_locator(source_->store(), locator_from)};
    }
    // The height of the next GetBlocks the node sends within `wait`, other messages skipped.
    static std::optional<uint64_t> request_within(testing::Probe& p,
                                                  std::chrono::milliseconds wait) {
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto m = p.recv(left);
            if (!m) return std::nullopt;
            if (auto* g = std::get_if<msg::GetBlocks>(&*m)) return g->from_height;
        }
    }
    // Pings and waits for the Pong, so that everything sent before has been handled.
    static void sync_point(testing::Probe& p) {
        p.send(NetMsg(msg::Ping{}));
        ASSERT_TRUE(p.recv_kind<msg::Pong>());
    }

    testing::TempDir source_dir_{"p2p_probe_source"};
    std::shared_ptr<Chain> source_ = open_chain(source_dir_);
};

TEST_F(P2pSyncFromProbe, BlockBelowTheRequestLeavesItUnanswered) {
    set_env("VARNOK_GETBLOCKS_MIN_INTERVAL_MS", "1");
    auto p = established();
    p.probe->send(NetMsg(source_tip(4)));
    EXPECT_EQ(request_within(*p.probe, 10s), 1u);
    p.probe->send(NetMsg(msg::Block{source_block(1)}));
    p.probe->send(NetMsg(source_tip(1)));
    EXPECT_EQ(request_within(*p.probe, 10s), 2u);
    // Block 1 again, as our own relayed back: the request is still unanswered, so a Tip 5 s
    // later asks again.
    p.probe->send(NetMsg(msg::Block{source_block(1)}));
    sync_point(*p.probe);
    advance(5s);
    p.probe->send(NetMsg(source_tip(4)));
    EXPECT_EQ(request_within(*p.probe, 10s), 2u);
}

TEST_F(P2pSyncFromProbe, SpacingCountsFromTheAnswerNotFromABlockBelowIt) {
    set_env("VARNOK_GETBLOCKS_MIN_INTERVAL_MS", "2000");
    auto p = established();
    p.probe->send(NetMsg(source_tip(4)));
    EXPECT_EQ(request_within(*p.probe, 10s), 1u);
    p.probe->send(NetMsg(msg::Block{source_block(1)}));
    sync_point(*p.probe);
    advance(3s);
    p.probe->send(NetMsg(source_tip(1)));
    EXPECT_EQ(request_within(*p.probe, 10s), 2u);
    // Block 1 comes back more than the spacing before the answer: the next request waits
    // the spacing from the answer, which came after the source took the request.
    p.probe->send(NetMsg(msg::Block{source_block(1)}));
    sync_point(*p.probe);
    advance(2100ms);
    p.probe->send(NetMsg(msg::Block{source_block(2)}));
    p.probe->send(NetMsg(source_tip(2)));
    EXPECT_EQ(request_within(*p.probe, 1000ms), std::nullopt);
    EXPECT_EQ(request_within(*p.probe, 10s), 3u);
}

// Two real sessions over loopback, each with its own chain: the one behind catches up chunk by
// chunk. The clock moves a millisecond at every reading, so request spacing is always met.
class P2pTwoNodes : public P2pSync {
protected:
    void SetUp() override {
        P2pSync::SetUp();
        set_mono_clock([this] {
            advance(1ms);
            return Instant(std::chrono::seconds(100000) + offset());
        });
        reset_net_tables_for_tests();
        set_env("VARNOK_GETBLOCKS_MIN_INTERVAL_MS", "1");
        set_env("VARNOK_STREAM_BLOCKS_CHUNK", "4");
    }
    // Runs a session for each end until `behind` has `ahead`'s tip or the limit has passed.
    bool sync_pair(const std::shared_ptr<Chain>& ahead, const std::shared_ptr<Chain>& behind,
                   std::chrono::milliseconds limit = 20s) {
        namespace asio = boost::asio;
        asio::io_context io;
        asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
        auto port = acc.local_endpoint().port();
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto s = co_await acc.async_accept(asio::use_awaitable);
                co_await peer_session(ahead, std::move(s), "127.0.0.1:50002", true);
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                asio::ip::tcp::socket s(io);
                co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                         asio::use_awaitable);
                co_await peer_session(behind, std::move(s), "127.0.0.1:50001", false);
            },
            asio::detached);
        std::thread t([&] { io.run(); });
        bool done = false;
        for (auto i = limit / 50ms; i > 0 && !done; --i) {
            std::this_thread::sleep_for(50ms);
            done = behind->tip_hash() == ahead->tip_hash();
        }
        io.stop();
        t.join();
        return done;
    }
    testing::TempDir other_dir_{"p2p_chain_b"};
    std::shared_ptr<Chain> other_ = open_chain(other_dir_);
};

TEST_F(P2pTwoNodes, BehindNodeCatchesUpOverChunks) {
    grow(*chain_, 30, miner_.addr);
    EXPECT_TRUE(sync_pair(chain_, other_));
    EXPECT_EQ(other_->tip_height(), 30u);
    EXPECT_NE(new_log().find("sync start: source=127.0.0.1:50001 from_height=1"),
              std::string::npos);
}

TEST_F(P2pTwoNodes, HeavierBranchForkingDeeperThanOneChunkIsAdopted) {
    grow(*chain_, 30, miner_.addr);
    grow(*other_, 6, Key::numbered(5).addr, 7);
    // Both ends share the process's sync tables here: keep the node ahead from choosing the
    // one behind (its common height 0 lies more than 10 below 30).
    set_env("VARNOK_MIN_COMMON_BACK", "10");
    ASSERT_NE(other_->tip_hash(), *chain_->store().get_main_hash_at_or_absent(6));
    EXPECT_TRUE(sync_pair(chain_, other_));
    EXPECT_EQ(other_->tip_height(), 30u);
}

// The same pair on the real clock with the requests' own spacing: small chunks come back
// faster than the source lets requests follow each other, and sync must still go on.
class P2pTwoNodesRealClock : public P2pTwoNodes {
protected:
    void SetUp() override {
        P2pTwoNodes::SetUp();
        set_mono_clock(nullptr);
        reset_net_tables_for_tests();
    }
};

TEST_F(P2pTwoNodesRealClock, SmallChunksKeepPaceWithTheRequestSpacing) {
    struct Case {
        const char* chunk;
        const char* spacing_ms;
        uint64_t blocks;
    };
    for (const Case& c : {Case{"1", "250", 6}, Case{"2", "100", 9}}) {
        SCOPED_TRACE(std::string("chunk ") + c.chunk + ", spacing " + c.spacing_ms);
        reset_net_tables_for_tests();
        set_env("VARNOK_STREAM_BLOCKS_CHUNK", c.chunk);
        set_env("VARNOK_GETBLOCKS_MIN_INTERVAL_MS", c.spacing_ms);
        testing::TempDir a("p2p_pace_a"), b("p2p_pace_b");
        auto ahead = open_chain(a), behind = open_chain(b);
        grow(*ahead, c.blocks, miner_.addr);
        size_t mark = new_log().size();
        // Both ends share the process's peer registry, so what the behind end relays to its
        // other peers comes back to it through the ahead end's writer: its own blocks, below
        // its next request, and Tips that drop the download. The fixture's Tip timer is off,
        // so a request that the source ignored would stall sync for good: each must be spaced
        // from the answer to the one before. The limit only allows for a slow machine.
        EXPECT_TRUE(sync_pair(ahead, behind, 45s)) << new_log().substr(mark);
        EXPECT_EQ(behind->tip_height(), c.blocks);
        EXPECT_EQ(new_log().find("GetBlocks", mark), std::string::npos) << new_log();
    }
}

// Where the spacing of the next request counts from: the sending of the last one (with a
// margin) or the first block that answered it.
TEST(P2pBlockRequests, SpacingCountsFromTheSendingOrTheAnswer) {
    using ms = std::chrono::milliseconds;
    const Instant t0 = Instant(100000s);
    const ms spacing(1000);
    struct Case {
        const char* name;
        bool sent;
        bool again;
        bool caught_up;
        std::vector<std::pair<uint64_t, ms>> arrivals;  // height, arrival after the sending
        ms now;
        ms want;
    };
    const Case cases[] = {
        {"nothing asked yet", false, false, false, {}, 0ms, 0ms},
        {"just sent: spacing and margin", true, false, false, {}, 0ms, 1130ms},
        {"part of the margin left", true, false, false, {}, 1000ms, 130ms},
        {"margin passed", true, false, false, {}, 1130ms, 0ms},
        {"clock before the sending", true, false, false, {}, -1ms, 0ms},
        {"answer's first block", true, false, false, {{11, 400ms}}, 400ms, 1001ms},
        {"a block below the request", true, false, false, {{10, 400ms}}, 400ms, 730ms},
        {"only the first marks", true, false, false, {{11, 400ms}, {11, 900ms}}, 900ms, 501ms},
        {"repeated request: no mark", true, true, false, {{11, 400ms}}, 400ms, 730ms},
        {"caught up: marks again", true, true, true, {{11, 400ms}}, 400ms, 1001ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockRequests r;
        if (c.sent) r.sent(11, c.again, t0);
        if (c.caught_up) r.caught_up();
        for (auto [height, at] : c.arrivals) r.arrived(height, true, t0 + at);
        EXPECT_EQ(r.wait_before_next(t0 + c.now, spacing), c.want);
    }
}

TEST(P2pBlockRequests, ChunkHoldsDownloadBlocksFromTheAskedHeight) {
    const Instant t0 = Instant(100000s);
    BlockRequests r;
    EXPECT_FALSE(r.arrived(11, true, t0));
    r.sent(11, false, t0);
    EXPECT_TRUE(r.arrived(11, true, t0));
    EXPECT_TRUE(r.arrived(40, true, t0));
    EXPECT_FALSE(r.arrived(10, true, t0));
    EXPECT_FALSE(r.arrived(12, false, t0));
    // A block from elsewhere at the asked height still counts as the answer for the spacing.
    BlockRequests relayed;
    relayed.sent(11, false, t0);
    EXPECT_FALSE(relayed.arrived(11, false, t0 + 400ms));
    EXPECT_EQ(relayed.wait_before_next(t0 + 400ms, 1000ms), 1001ms);
}

// What a Tip of the source calls for while a request from height 11 is out.
TEST(P2pBlockRequests, NextRequestAtTheSourcesTip) {
    const Instant t0 = Instant(100000s);
    struct Case {
        const char* name;
        std::optional<uint64_t> chunk_last;
        uint64_t common;
        bool head;
        std::chrono::milliseconds since_sent;
        std::optional<NextRequest> want;
    };
    const Case cases[] = {
        {"chunk in: the next after the common height", 20, 20, true, 100ms, NextRequest{21, false}},
        {"tip moved on past the chunk", std::nullopt, 25, true, 100ms, NextRequest{26, false}},
        {"chunk coming: source's tip beyond ours", 20, 20, false, 100ms, std::nullopt},
        {"chunk on a branch forking below it", 30, 5, false, 100ms, NextRequest{31, false}},
        {"chunk's last below the asked height", 10, 5, true, 100ms, std::nullopt},
        {"no answer yet", std::nullopt, 10, true, 4999ms, std::nullopt},
        {"no answer for the retry time: again", std::nullopt, 10, true, 5000ms,
         NextRequest{11, true}},
        {"part of the chunk came: no retry", 12, 12, false, 60000ms, std::nullopt},
        {"clock before the sending", std::nullopt, 10, true, -1ms, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockRequests r;
        r.sent(11, false, t0);
        if (c.chunk_last) r.chunk_block(*c.chunk_last);
        EXPECT_EQ(r.at_tip(c.common, c.head, 11, t0 + c.since_sent), c.want);
    }
    EXPECT_FALSE(BlockRequests().at_tip(10, true, 11, t0 + 60s));  // nothing asked, no retry
}

TEST_F(P2pSync, EachWayOfForgettingAPeerDropsItsOwnPart) {
    const std::string a = "5.5.5.5:1111";
    const std::string b = "6.6.6.6:1111";
    struct Case {
        const char* name;
        void (*forget)(const std::string&);
        bool marks_gone;    // priority place, failures, cool-down
        bool service_gone;  // source and download
    };
    const Case cases[] = {
        {"banned while dialled", forget_banned_peer, true, false},
        {"banned or pruned", forget_sync_peer, true, true},
        {"session gone", sync_peer_gone, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_net_tables_for_tests();
        for (const std::string& p : {a, b}) {
            priority_insert(p);
            record_peer_tip(p, msg::Tip{10, hash_of(1), {}});
        }
        {
            auto& g = sync_state();
            std::lock_guard lock(g.mu);
            g.value.source = g.value.download_peer = a;
            g.value.requested_from = 4;
            g.value.progress_height = 9;
            g.value.source_failures[a] = g.value.source_failures[b] = 1;
            g.value.cooldown_until[a] = g.value.cooldown_until[b] = now();
        }
        c.forget(a);
        EXPECT_EQ(in_priority_set(a), !c.marks_gone);
        EXPECT_TRUE(in_priority_set(b));
        ASSERT_EQ(heard_tips().size(), 1u);  // the tip goes in every case
        EXPECT_EQ(heard_tips()[0].addr, b);
        auto& g = sync_state();
        std::lock_guard lock(g.mu);
        EXPECT_EQ(g.value.source_failures.contains(a), !c.marks_gone);
        EXPECT_EQ(g.value.cooldown_until.contains(a), !c.marks_gone);
        EXPECT_TRUE(g.value.source_failures.contains(b) && g.value.cooldown_until.contains(b));
        EXPECT_EQ(g.value.source.has_value(), !c.service_gone);
        EXPECT_EQ(g.value.download_peer.has_value(), !c.service_gone);
        EXPECT_EQ(g.value.requested_from.has_value(), !c.service_gone);
        EXPECT_EQ(g.value.progress_height, c.service_gone ? 0u : 9u);
    }
}

}  // namespace
}  // namespace varnok
