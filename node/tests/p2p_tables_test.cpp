/*
 * Tests the shared peer tables and the writer queues that carry outgoing messages to sessions. The
 * fixture tests register peers and keep the receiving end of the queue, so what a broadcast
 * delivered is read straight from it, with no socket involved. Where a test reaches into the
 * registry or the sync state directly, it holds the mutex stored beside the value and lets go
 * before calling a table function that works on the same state. The queue tests use real threads
 * and event loops, and rely on a queue closing once its last sender is gone.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "p2p/frames/writer_queue.h"
#include "p2p/tables.h"
#include "p2p_test_support.h"

namespace varnok {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class P2pTables : public testing::NetFixture {
protected:
    // Registers a session whose queue the test reads directly.
    WriterReceiver add_peer(const std::string& addr, bool inbound = false, size_t cap = 1024) {
        // The local sender goes away on return, which leaves the registry entry holding the last
        // one. That is why closed() on the returned receiver shows whether the entry still exists.
        auto [tx, rx] = make_writer_queue(cap);
        register_peer(PeerEntry{addr, now(), tx, inbound});
        return rx;
    }
};

// std::get throws for any other kind of message, so use this only on queues that were fed
// GetBlocks alone.
uint64_t height_of(const NetMsg& m) {
    return std::get<msg::GetBlocks>(m).from_height;
}

TEST_F(P2pTables, BroadcastReachesEveryPeerButTheOneLeftOut) {
    broadcast_msg(msg::Ping{}, std::nullopt);  // nobody registered: nothing happens
    auto a = add_peer("1.1.1.1:1111");
    auto b = add_peer("2.2.2.2:1111");
    auto c = add_peer("3.3.3.3:1111");
    // The height tells the two broadcasts apart: b misses height 1, so the first message in its
    // queue must be height 2.
    broadcast_msg(msg::GetBlocks{1}, std::string("2.2.2.2:1111"));
    // The leading space makes this text differ from the registered address. The address to leave
    // out is matched as written, without trimming, so a still gets its copy.
    broadcast_msg(msg::GetBlocks{2}, std::string(" 1.1.1.1:1111"));  // leaves nobody out
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(height_of(*b.try_receive()), 2u);
}

TEST_F(P2pTables, FullQueueLosesOnlyItsOwnCopy) {
    // Of the 1030 messages, 1024 fit in the slow queue and 6 are lost, while the larger queue
    // keeps all of them.
    auto slow = add_peer("1.1.1.1:1111", false, 1024);
    auto fast = add_peer("2.2.2.2:1111", false, 4096);
    for (int i = 0; i < 1030; ++i) broadcast_msg(msg::GetBlocks{static_cast<uint64_t>(i)}, {});
    EXPECT_EQ(slow.size(), 1024u);
    EXPECT_EQ(fast.size(), 1030u);
    // Taking one message frees one slot. The next broadcast fills it, which shows that a peer
    // stays registered after losing messages.
    slow.try_receive();
    broadcast_msg(msg::GetBlocks{9999}, {});
    EXPECT_EQ(slow.size(), 1024u);
    uint64_t last = 0;
    while (auto m = slow.try_receive()) last = height_of(*m);
    EXPECT_EQ(last, 9999u);
}

TEST_F(P2pTables, RegistryEntriesReplacedTouchedAndRemoved) {
    auto old_rx = add_peer("1.1.1.1:1111");
    auto new_rx = add_peer("1.1.1.1:1111", true);
    // The replaced entry's sender was released: that queue has no sender left.
    EXPECT_TRUE(old_rx.closed());
    EXPECT_FALSE(new_rx.closed());
    EXPECT_TRUE(is_connected("1.1.1.1:1111"));
    // The registry looks addresses up by exact text, so a trailing space is a different peer.
    // is_own_addr, by contrast, trims its input.
    EXPECT_FALSE(is_connected("1.1.1.1:1111 "));

    // Without this step last_seen would equal now() from registration alone, and the check below
    // would prove nothing about touch_peer.
    advance(5s);
    touch_peer("1.1.1.1:1111");
    touch_peer("9.9.9.9:1");  // not registered: nothing
    {
        std::lock_guard lock(peer_registry().mu);
        EXPECT_EQ(peer_registry().value.at("1.1.1.1:1111").last_seen, now());
        EXPECT_FALSE(peer_registry().value.contains("9.9.9.9:1"));
    }
    unregister_peer("1.1.1.1:1111");
    EXPECT_FALSE(is_connected("1.1.1.1:1111"));
    EXPECT_TRUE(new_rx.closed());
}

// No peer is registered here, only sync state is filled in, so the clean-up cannot depend on
// finding a registry entry. The second tip shows that other peers are left alone.
TEST_F(P2pTables, UnregisterClearsSyncReferencesEvenWithoutEntry) {
    {
        auto& g = sync_state();
        std::lock_guard lock(g.mu);
        g.value.tips["5.5.5.5:1111"] = PeerTip{{}, now(), 10, {}};
        g.value.tips["6.6.6.6:1111"] = PeerTip{{}, now(), 11, {}};
        g.value.source = "5.5.5.5:1111";
        g.value.download_peer = "5.5.5.5:1111";
        g.value.requested_from = 4;
        g.value.progress_height = 9;
        g.value.priority.insert("5.5.5.5:1111");
    }
    unregister_peer("5.5.5.5:1111");
    auto& g = sync_state();
    std::lock_guard lock(g.mu);
    EXPECT_FALSE(g.value.tips.contains("5.5.5.5:1111"));
    EXPECT_TRUE(g.value.tips.contains("6.6.6.6:1111"));
    EXPECT_FALSE(g.value.source);
    EXPECT_FALSE(g.value.download_peer);
    EXPECT_FALSE(g.value.requested_from);
    EXPECT_EQ(g.value.progress_height, 0u);
    EXPECT_TRUE(g.value.priority.contains("5.5.5.5:1111"));  // only the ban removes it
}

TEST_F(P2pTables, SyncStateStartsAnHourBack) {
    {
        auto& g = sync_state();
        std::lock_guard lock(g.mu);
        // Exact equality works because the fake clock stands still and the fixture resets the
        // tables after installing it.
        EXPECT_EQ(g.value.last_progress, now());
        EXPECT_EQ(g.value.last_switch, now() - 3600s);
    }
    // A monotonic clock that reads less than an hour: still an hour back (the clock's
    // instants go below its epoch).
    set_mono_clock([] { return Instant(10s); });
    // A new SyncState reads the clock while it is built: 10 s minus 3600 s gives -3590 s, which
    // must not be cut off at zero.
    SyncState early;
    EXPECT_EQ(early.last_switch, Instant(10s) - 3600s);
}

TEST_F(P2pTables, OwnAddresses) {
    self_addr_set(std::string("1.2.3.4:1111"));
    add_own_addr("  10.0.0.5:1111 ");
    struct Case {
        const char* text;
        bool own;
    };
    const Case cases[] = {
        {"   ", true},
        {"", true},
        {"127.5.6.7:1111", true},
        {"[::1]:1111", true},
        {"localhost:1111", false},
        {" 1.2.3.4:1111 ", true},
        {"10.0.0.5:1111", true},
        {"10.0.0.5:1112", false},
        // Compared as endpoints: IPv4-mapped folded, leading zeros of the port dropped.
        {"[::ffff:127.0.0.1]:1111", true},
        {"[::ffff:10.0.0.5]:01111", true},
        {"1.2.3.4:001111", true},
        {"8.8.8.8:1111", false},
        {"127.0.0.1", false},  // no port: not a socket address
    };
    for (const auto& c : cases) EXPECT_EQ(is_own_addr(c.text), c.own) << c.text;
    // A name cannot be compared as an endpoint, but once added it matches as text.
    add_own_addr("localhost:1111");
    EXPECT_TRUE(is_own_addr("localhost:1111"));
    // Clearing the self address must be enough to make it foreign again: setting it did not also
    // put it among the added addresses.
    self_addr_set(std::nullopt);
    EXPECT_FALSE(is_own_addr("1.2.3.4:1111"));
    EXPECT_EQ(self_addr_get(), std::nullopt);
}

TEST_F(P2pTables, SocketAddressParse) {
    struct Case {
        const char* text;
        bool ok;
        uint16_t port;
    };
    // Leading zeros are accepted in the port but not in an IPv4 part, and they do not hide an
    // overflow: 00065536 is still one above the largest port. IPv6 needs brackets and a port, and
    // a zone such as %eth0 is refused.
    const Case cases[] = {
        {"1.2.3.4:1111", true, 1111},
        {"[2001:db8::1]:8", true, 8},
        {"1.2.3.4:65535", true, 65535},
        {"1.2.3.4:65536", false, 0},
        {"1.2.3.4:", false, 0},
        {"1.2.3:1", false, 0},
        {"host:1", false, 0},
        {"2001:db8::1:8", false, 0},
        {"[::1]", false, 0},
        {"1.2.3.4:+1", false, 0},
        {"1.2.3.4:-1", false, 0},
        {"1.2.3.4:0001111", true, 1111},
        {"1.2.3.4:00065536", false, 0},
        {"01.2.3.4:1", false, 0},
        {"[fe80::1%eth0]:1", false, 0},
    };
    for (const auto& c : cases) {
        auto r = parse_socket_addr(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        // The port is compared only after a successful parse, so the 0 in the refused rows is a
        // filler.
        if (r) {
            EXPECT_EQ(r->second, c.port) << c.text;
        }
    }
}

TEST(P2pPeerIpText, OnePeerOneKeyWhateverTheSpelling) {
    struct Case {
        const char* text;
        const char* ip;
    };
    // The hexadecimal groups 102:304 are the bytes 1, 2, 3, 4, hence 1.2.3.4. The zoned address is
    // refused by parse_socket_addr, yet here it still loses its brackets and port.
    const Case cases[] = {
        {"1.2.3.4:1111", "1.2.3.4"},          {"[::ffff:1.2.3.4]:8", "1.2.3.4"},
        {"[::ffff:102:304]:9", "1.2.3.4"},    {"[2001:DB8:0::1]:8", "2001:db8::1"},
        {" 1.2.3.4:1 ", "1.2.3.4"},           {"seed.example:9000", "seed.example"},
        {"seed.example", "seed.example"},     {"1.2.3.4", "1.2.3.4"},
        {"[fe80::1%eth0]:1", "fe80::1%eth0"},
    };
    for (const auto& c : cases) EXPECT_EQ(peer_ip_text(c.text), c.ip) << c.text;
}

TEST_F(P2pTables, InstantArithmeticNeverOverflows) {
    Instant t = now();
    EXPECT_EQ(checked_add_secs(t, 30), t + 30s);
    // A sum that does not fit gives an empty result instead of wrapping round to an early instant.
    EXPECT_FALSE(checked_add_secs(t, UINT64_MAX));
    EXPECT_FALSE(checked_add_secs(Instant::max(), 1));
    EXPECT_FALSE(older_than(t, t - 10s, UINT64_MAX));
    // The limit is strict: an age of exactly 10 s is not older than 10, one nanosecond more is.
    // within_secs below includes its limit of 180 s.
    EXPECT_FALSE(older_than(t, t - 10s, 10));
    EXPECT_TRUE(older_than(t, t - 10s - 1ns, 10));
    EXPECT_FALSE(older_than(t, t + 5s, 0));  // later than now counts as now
    EXPECT_TRUE(within_secs(t, t - 180s, 180));
    EXPECT_FALSE(within_secs(t, t - 180s - 1ns, 180));
}

// Writer queue: senders on several threads, one receiver coroutine on its own loop.
TEST(P2pWriterQueue, ThreadsLoseNothingAndCloseAfterLastSender) {
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 2000;
    // There is room for all 8000 messages, so no send may be refused even if the receiver has not
    // run yet.
    auto [tx, rx] = make_writer_queue(THREADS * PER_THREAD);
    std::vector<int> seen(THREADS * PER_THREAD, 0);
    bool closed = false;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (auto m = co_await rx.receive()) ++seen[height_of(*m)];
            closed = true;
        },
        asio::detached);
    // The coroutine is spawned before the loop starts, because run() returns at once when it has
    // no work.
    std::thread loop([&] { io.run(); });
    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; ++t) {
        // Each thread owns a copy of the sender and numbers its own range: thread 3 sends 6000 to
        // 7999, so every height indexes one slot of seen.
        senders.emplace_back([t, mine = tx] {
            for (int i = 0; i < PER_THREAD; ++i) {
                EXPECT_TRUE(
                    mine.try_send(msg::GetBlocks{static_cast<uint64_t>(t * PER_THREAD + i)}));
            }
        });
    }
    for (auto& s : senders) s.join();
    EXPECT_FALSE(closed);
    tx = WriterSender();  // the last sender goes
    loop.join();          // the loop ends once the receiver has seen the close
    EXPECT_TRUE(closed);
    // Exactly 1 rules out both a lost message (0) and one delivered twice (2).
    for (int v : seen) ASSERT_EQ(v, 1);
}

TEST(P2pWriterQueue, FullOrClosedQueueRefusesWithoutWaiting) {
    auto [tx, rx] = make_writer_queue(2);
    EXPECT_TRUE(tx.try_send(msg::Ping{}));
    EXPECT_TRUE(tx.try_send(msg::Ping{}));
    EXPECT_FALSE(tx.try_send(msg::Ping{}));
    // Copies share one queue, and resetting tx alone must not close it.
    WriterSender copy = tx;
    tx = WriterSender();
    EXPECT_FALSE(rx.closed());  // one sender left
    copy = WriterSender();
    EXPECT_TRUE(rx.closed());
    EXPECT_FALSE(copy.try_send(msg::Ping{}));
    // What was queued before the close still arrives.
    EXPECT_TRUE(rx.try_receive());
    EXPECT_TRUE(rx.try_receive());
    EXPECT_FALSE(rx.try_receive());
}

TEST(P2pWriterQueue, ReceiverWaitingWhenTheCloseComes) {
    auto [tx, rx] = make_writer_queue(4);
    asio::io_context io;
    int got = 0;
    bool ended = false;
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (co_await rx.receive()) ++got;
            ended = true;
        },
        asio::detached);
    std::thread loop([&] { io.run(); });
    tx.try_send(msg::Ping{});
    std::this_thread::sleep_for(20ms);  // the receiver is waiting (or not yet): both end the same
    tx = WriterSender();
    loop.join();
    // The message sent before the close is delivered first, and only then does receive() report
    // the end.
    EXPECT_EQ(got, 1);
    EXPECT_TRUE(ended);
}

TEST(P2pWriterQueue, LoopDestroyedWhileReceiverWaits) {
    auto [tx, rx] = make_writer_queue(4);
    auto frame_gone = std::make_shared<bool>(false);
    {
        asio::io_context io;
        // Reports when the coroutine's closure is destroyed. Moving empties the source's pointer,
        // so the temporaries passed through co_spawn do not set the flag early.
        struct Flag {
            std::shared_ptr<bool> f;
            explicit Flag(std::shared_ptr<bool> p) : f(std::move(p)) {}
            Flag(Flag&&) = default;
            ~Flag() {
                if (f) *f = true;
            }
        };
        asio::co_spawn(
            io,
            [rx = std::move(rx), flag = Flag{frame_gone}]() mutable -> asio::awaitable<void> {
                while (co_await rx.receive()) {
                }
            },
            asio::detached);
        io.run_one();  // the task starts and waits
        EXPECT_FALSE(*frame_gone);
    }
    EXPECT_TRUE(*frame_gone);
    // The receiver died with the coroutine, yet the send returns true: acceptance means queued,
    // not that somebody will read it.
    EXPECT_TRUE(tx.try_send(msg::Ping{}));  // queues; nothing posts to the gone loop
}

TEST_F(P2pTables, BroadcastFromManyThreadsWhileSessionsComeAndGo) {
    auto keep = add_peer("1.1.1.1:1111", false, 100000);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; !stop; ++i) {
            // The receiver is dropped at the end of each round while its entry may stay, so
            // broadcasts also meet queues nobody reads. Ports cycle through 1 to 7, and the entry
            // removed is the one added four rounds earlier.
            auto rx = add_peer("2.2.2.2:" + std::to_string(i % 7 + 1));
            unregister_peer("2.2.2.2:" + std::to_string((i + 3) % 7 + 1));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 1000; ++i) {
                broadcast_msg(msg::GetBlocks{static_cast<uint64_t>(t * 1000 + i)}, {});
            }
        });
    }
    for (auto& t : threads) t.join();
    // Stopping only after the broadcasters have finished keeps registrations changing during their
    // whole run.
    stop = true;
    churn.join();
    std::vector<int> seen(3000, 0);
    while (auto m = keep.try_receive()) ++seen[height_of(*m)];
    for (int v : seen) ASSERT_EQ(v, 1);
}

}  // namespace
}  // namespace varnok
