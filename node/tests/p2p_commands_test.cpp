/*
 * Tests the peer commands (save, delete, ban, unban), the peer and tip snapshots, and the
 * broadcast of locally made operations. The tests share process-wide state: the peer tables, the
 * sync state behind its mutex, and small files that the fixture reads and writes by name. A
 * typical test seeds that state, runs a command, then checks both memory and files. Time comes
 * from a clock that moves only by explicit steps, so age limits can be checked to the millisecond.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "p2p/commands.h"
#include "p2p/peers/books.h"
#include "p2p/peers/dial.h"
#include "p2p/sync/peer_state.h"
#include "p2p_test_support.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;

class P2pCommands : public testing::NetFixture {
protected:
    // The entry is stamped with the current test time, so a later advance() ages the peer. The
    // returned receiver is the other end of its queue, where broadcasts can be read back.
    WriterReceiver add_peer(const std::string& addr, bool inbound, size_t cap = 16) {
        auto [tx, rx] = make_writer_queue(cap);
        register_peer(PeerEntry{addr, now(), tx, inbound});
        return rx;
    }
    // Writes the tip straight into the sync state under its lock, replacing one already held for
    // that address. A negative age puts the timestamp in the future.
    void add_tip(const std::string& addr, uint64_t height, std::chrono::seconds ago) {
        auto& g = sync_state();
        std::lock_guard lock(g.mu);
        g.value.tips[addr] = PeerTip{{}, now() - ago, height, {}};
    }
    PeerTrueSnapshot book() { return peerstrue_snapshot(); }
};

TEST_F(P2pCommands, InvalidInputRefusedByEveryCommand) {
    for (const char* bad : {"", "   ", "0.0.0.0", "[::]:1111", "0.0.0.0:5"}) {
        EXPECT_EQ(cmd_save_peer(bad).error(), INVALID_PEER_TEXT) << bad;
        EXPECT_EQ(cmd_ban_peer(bad).error(), INVALID_PEER_TEXT) << bad;
        EXPECT_EQ(cmd_delete_saved_peer(bad).error(), INVALID_PEER_TEXT) << bad;
        EXPECT_EQ(cmd_unban_peer(bad).error(), INVALID_PEER_TEXT) << bad;
    }
    EXPECT_EQ(INVALID_PEER_TEXT, "Invalid peer. Use IP:port, for example 1.2.3.4:1111");
    // A refused command must leave no trace on disk, not even an empty file.
    EXPECT_FALSE(std::filesystem::exists(path("peerstrue.bin")));
    EXPECT_FALSE(std::filesystem::exists(path("peersnc.txt")));
}

TEST_F(P2pCommands, SavePeer) {
    EXPECT_EQ(cmd_save_peer("1.2.3.4").value(), "1.2.3.4:1111");
    // Surrounding spaces are trimmed and a missing port becomes 1111, so both spellings give the
    // same key and the list keeps one entry.
    EXPECT_EQ(cmd_save_peer(" 1.2.3.4:1111 ").value(), "1.2.3.4:1111");
    EXPECT_EQ(saved_peers_list(), std::vector<std::string>{"1.2.3.4:1111"});
    EXPECT_EQ(priority_set_snapshot(), std::vector<std::string>{"1.2.3.4:1111"});

    // A successful contact creates a record; saving that address then moves it out of records and
    // into saved, so it is never held in both.
    note_peer_success("5.5.5.5:5");
    ASSERT_EQ(book().records.size(), 1u);
    EXPECT_TRUE(cmd_save_peer("5.5.5.5:5"));
    EXPECT_TRUE(book().records.empty());
    EXPECT_EQ(book().saved, (std::vector<std::string>{"1.2.3.4:1111", "5.5.5.5:5"}));

    self_addr_set(std::string("8.8.8.8:1111"));
    EXPECT_EQ(cmd_save_peer("8.8.8.8").error(), "This is your own node address.");
    EXPECT_EQ(cmd_save_peer("127.0.0.1:1111").error(), "This is your own node address.");
    ban_add("6.6.6.6:6");
    EXPECT_EQ(cmd_save_peer("6.6.6.6:6").error(), "This peer is banned. Unban it first.");

    reset_net_tables_for_tests();  // what was saved is in the file
    EXPECT_EQ(saved_peers_list(), (std::vector<std::string>{"1.2.3.4:1111", "5.5.5.5:5"}));
}

TEST_F(P2pCommands, DeleteSavedPeer) {
    ASSERT_TRUE(cmd_save_peer("1.1.1.1:1"));
    priority_set_add("1.1.1.1:1");
    EXPECT_EQ(cmd_delete_saved_peer("2.2.2.2:2").value(), false);
    EXPECT_EQ(cmd_delete_saved_peer("1.1.1.1:1").value(), true);
    EXPECT_TRUE(saved_peers_list().empty());
    // Deleting touches only the saved list; the address keeps its place in the priority set.
    EXPECT_EQ(priority_set_snapshot(), std::vector<std::string>{"1.1.1.1:1"});

    // Nothing saved, nothing written.
    reset_net_tables_for_tests();
    // With the file removed first, its absence afterwards proves that a delete which finds nothing
    // does not write.
    std::filesystem::remove(path("peerstrue.bin"));
    EXPECT_EQ(cmd_delete_saved_peer("2.2.2.2:2").value(), false);
    EXPECT_FALSE(std::filesystem::exists(path("peerstrue.bin")));
}

TEST_F(P2pCommands, BanAndUnban) {
    write("peers.txt", "3.3.3.3:3\n4.4.4.4:4\n");
    write("peersnc.txt", "9.9.9.9:9\n");
    ASSERT_TRUE(cmd_save_peer("4.4.4.4:4"));
    note_peer_success("3.3.3.3:3");
    add_tip("3.3.3.3:3", 50, 1s);
    add_tip("4.4.4.4:4", 40, 1s);
    auto rx = add_peer("3.3.3.3:3", false);
    {
        // The inner scope releases the lock before the ban commands run, since they have to change
        // this same state.
        auto& g = sync_state();
        std::lock_guard lock(g.mu);
        g.value.source = "3.3.3.3:3";
        g.value.download_peer = "3.3.3.3:3";
        g.value.source_failures["3.3.3.3:3"] = 2;
    }
    EXPECT_EQ(cmd_ban_peer("3.3.3.3:3").value(), "3.3.3.3:3");
    EXPECT_EQ(cmd_ban_peer("4.4.4.4:4").value(), "4.4.4.4:4");
    EXPECT_EQ(cmd_ban_peer("4.4.4.4:4").value(), "4.4.4.4:4");  // again: same steps, success
    EXPECT_EQ(read("peers.txt"), "");
    EXPECT_EQ(read("peersnc.txt"), "9.9.9.9:9\n3.3.3.3:3\n4.4.4.4:4\n");
    EXPECT_TRUE(book().saved.empty());
    EXPECT_TRUE(book().records.empty());
    EXPECT_FALSE(is_connected("3.3.3.3:3"));
    EXPECT_FALSE(best_peer_tip());
    {
        auto& g = sync_state();
        std::lock_guard lock(g.mu);
        EXPECT_FALSE(g.value.source);
        EXPECT_FALSE(g.value.download_peer);
        EXPECT_TRUE(g.value.source_failures.empty());
        EXPECT_TRUE(g.value.priority.empty());
    }
    EXPECT_EQ(cmd_ban_peer("127.0.0.2:1").error(), "This is your own node address.");

    EXPECT_EQ(cmd_unban_peer("5.5.5.5:5").value(), false);
    EXPECT_EQ(cmd_unban_peer("3.3.3.3:3").value(), true);
    EXPECT_EQ(read("peersnc.txt"), "9.9.9.9:9\n4.4.4.4:4\n");
    EXPECT_EQ(banned_peers_list(), (std::vector<std::string>{"9.9.9.9:9", "4.4.4.4:4"}));
    EXPECT_EQ(read("peers.txt"), "");  // unbanning restores nothing
}

TEST_F(P2pCommands, BestPeerTip) {
    EXPECT_FALSE(best_peer_tip());
    add_tip("1.1.1.1:1", 10, 10s);
    add_tip("2.2.2.2:2", 99, 200s);
    // Height 99 loses because its tip is 200 s old, past the 180 s limit. The last field counts
    // the fresh tips, here 1.
    EXPECT_EQ(best_peer_tip(), (BestPeerTip{"1.1.1.1:1", 10, 1}));
    add_tip("3.3.3.3:3", 12, 180s);  // exactly 180 s: fresh
    EXPECT_EQ(best_peer_tip(), (BestPeerTip{"3.3.3.3:3", 12, 2}));
    advance(1ms);
    EXPECT_EQ(best_peer_tip(), (BestPeerTip{"1.1.1.1:1", 10, 1}));

    reset_net_tables_for_tests();
    add_tip("4.4.4.4:4", 0, 0s);
    add_tip("5.5.5.5:5", 0, -5s);  // stored after now: 0 s old
    // Both tips are fresh and counted, but height 0 names no best peer, so the address stays
    // empty.
    EXPECT_EQ(best_peer_tip(), (BestPeerTip{"", 0, 2}));
}

TEST_F(P2pCommands, PeerSnapshots) {
    auto a = add_peer("1.1.1.1:1", true);
    advance(20s);
    auto b = add_peer("2.2.2.2:2", false);
    auto c = add_peer("3.3.3.3:3", false);
    auto all = peers_snapshot();
    EXPECT_EQ(all.inbound, std::vector<std::string>{"1.1.1.1:1"});
    // Sorted because the test does not rely on the order of the snapshot.
    std::sort(all.outbound.begin(), all.outbound.end());
    EXPECT_EQ(all.outbound, (std::vector<std::string>{"2.2.2.2:2", "3.3.3.3:3"}));

    auto live = peers_live_snapshot(20);  // exactly the window: included
    EXPECT_EQ(live.inbound.size(), 1u);
    advance(1s);
    touch_peer("3.3.3.3:3");
    live = peers_live_snapshot(1);
    EXPECT_TRUE(live.inbound.empty());
    std::sort(live.outbound.begin(), live.outbound.end());
    EXPECT_EQ(live.outbound, (std::vector<std::string>{"2.2.2.2:2", "3.3.3.3:3"}));
    advance(1s + 1ms);
    live = peers_live_snapshot(0);  // a window of 0 is 1 s
    EXPECT_EQ(live.outbound, std::vector<std::string>{});
    advance(-1ms);
    live = peers_live_snapshot(0);
    EXPECT_EQ(live.outbound, std::vector<std::string>{"3.3.3.3:3"});
}

TEST_F(P2pCommands, BroadcastOfOwnOperations) {
    auto a = add_peer("1.1.1.1:1", false);
    auto b = add_peer("2.2.2.2:2", true);
    struct Case {
        bool pub;
        size_t len;
        bool sent;
    };
    // Pairs on each side of the size limits: 1001 bytes pass for a tx and 1201 for a pub, one more
    // is dropped, and so is an empty payload.
    const Case cases[] = {
        {false, 0, false}, {false, 1, true},   {false, 1001, true}, {false, 1002, false},
        {true, 0, false},  {true, 1201, true}, {true, 1202, false},
    };
    for (const auto& c : cases) {
        Bytes raw(c.len, 0x42);
        if (c.pub) {
            broadcast_pub(raw);
        } else {
            broadcast_tx(raw);
        }
        // Inbound and outbound peers must both get the message. Taking it here also empties the
        // queues for the next case.
        for (auto* rx : {&a, &b}) {
            auto m = rx->try_receive();
            EXPECT_EQ(m.has_value(), c.sent) << c.len;
            if (!m) continue;
            if (c.pub) {
                EXPECT_EQ(std::get<msg::Pub>(*m).raw, raw);
            } else {
                EXPECT_EQ(std::get<msg::Tx>(*m).raw, raw);
            }
        }
    }
}

}  // namespace
}  // namespace varnok
