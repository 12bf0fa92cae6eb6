#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <regex>

#include "consensus_lock.h"
#include "log/limit.h"
#include "p2p/conn/handshake.h"
#include "p2p/sync/mempool_sync.h"
#include "p2p/sync/stream.h"
#include "p2p/sync/sync.h"
#include "p2p/sync/template_stale.h"
#include "p2p/tunables.h"
#include "p2p_session_support.h"
#include "params.h"
#include "pool/pool.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;
using testing::child_block;
using testing::Key;
using testing::Probe;
using testing::SessionHost;
using testing::transfer_raw;

constexpr const char* PEER = "127.0.0.1:40001";

class P2pSession : public testing::SessionFixture {
protected:
    // A host running a session for PEER and a probe connected to it.
    struct Pair {
        std::unique_ptr<SessionHost> host;
        std::unique_ptr<Probe> probe;
    };
    Pair start(bool inbound = true, const std::string& addr = PEER) {
        Pair p;
        p.host = std::make_unique<SessionHost>(chain_, addr, inbound);
        p.probe = std::make_unique<Probe>(p.host->port());
        return p;
    }
    // Started and past the handshake, with the node's opening Peers list read.
    Pair established(bool inbound = true, const std::string& addr = PEER) {
        Pair p = start(inbound, addr);
        EXPECT_TRUE(p.probe->handshake(own_hello()));
        EXPECT_TRUE(p.probe->recv_kind<msg::Peers>());
        return p;
    }
    // Registers a fake peer whose queue the test reads.
    WriterReceiver fake_peer(const std::string& addr) {
        auto [tx, rx] = make_writer_queue(64);
        register_peer(PeerEntry{addr, now(), tx, false});
        return std::move(rx);
    }
    static bool has_record(const std::string& addr) {
        auto& book = peer_true_book();
        std::lock_guard lock(book.mu);
        const auto& r = book.value.data.records;
        return std::any_of(r.begin(), r.end(), [&](const auto& i) { return i.addr == addr; });
    }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    // PEER is the sync source with a download running: blocks asked from `requested_from`,
    // stored up to `progress_height`.
    static void download_from_peer(uint64_t requested_from, uint64_t progress_height) {
        auto& sync = sync_state();
        std::lock_guard lock(sync.mu);
        sync.value.source = PEER;
        sync.value.download_peer = PEER;
        sync.value.requested_from = requested_from;
        sync.value.progress_height = progress_height;
    }
    // Pings and waits for the Pong, so that everything sent before has been handled.
    static void sync_point(Probe& p) {
        p.send(NetMsg(msg::Ping{}));
        ASSERT_TRUE(p.recv_kind<msg::Pong>());
    }
};

TEST_F(P2pSession, OpensWithHelloThenTipOfBestBlock) {
    grow(*chain_, 5, miner_.addr);
    auto p = start();
    auto first = p.probe->recv();
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<msg::Hello>(*first));
    msg::Hello h = std::get<msg::Hello>(*first);
    EXPECT_EQ(h.version, 6u);
    EXPECT_EQ(h.network_id, NETWORK_ID);
    EXPECT_EQ(h.genesis_hex, GENESIS_HEADER_HASH_HEX);
    EXPECT_EQ(h.lock_id, net_lock_id());
    EXPECT_EQ(h.deps_id, CONSENSUS_DEPS_ID);
    EXPECT_EQ(h.listen_addr, std::nullopt);
    auto second = p.probe->recv();
    ASSERT_TRUE(second);
    ASSERT_TRUE(std::holds_alternative<msg::Tip>(*second));
    const auto& tip = std::get<msg::Tip>(*second);
    EXPECT_EQ(tip.height, 5u);
    EXPECT_EQ(tip.hash, chain_->tip_hash());
    EXPECT_EQ(tip.locator, tip_locator(chain_->store()));
    EXPECT_TRUE(is_connected(PEER));
}

TEST_F(P2pSession, AdvertisedAddressGoesIntoHello) {
    self_addr_set("203.0.113.7:1111");
    auto p = start();
    auto h = p.probe->recv_kind<msg::Hello>();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->listen_addr, "203.0.113.7:1111");
}

TEST_F(P2pSession, HandshakeRefusalsFirstFailingCheckDecides) {
    struct Case {
        const char* name;
        std::function<void(msg::Hello&)> change;
        const char* text;
        bool warning;
    };
    std::string upper(GENESIS_HEADER_HASH_HEX);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<Case> cases = {
        {"version 7", [](msg::Hello& h) { h.version = 7; }, "wrong version", false},
        {"version 7, wrong network too",
         [](msg::Hello& h) {
             h.version = 7;
             h.network_id = 1;
         },
         "wrong version", false},
        {"network id, lock differs too",
         [](msg::Hello& h) {
             h.network_id = 1;
             h.lock_id = "other";
         },
         "wrong network", false},
        {"upper-case genesis", [&](msg::Hello& h) { h.genesis_hex = upper; }, "wrong network",
         false},
        {"lock id", [](msg::Hello& h) { h.lock_id += "x"; }, "wrong consensus", true},
        {"deps 69", [](msg::Hello& h) { h.deps_id.pop_back(); }, "wrong consensus", true},
        {"deps 71", [](msg::Hello& h) { h.deps_id += "0"; }, "wrong consensus", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t log_before = testing::net_log_text().size();
        auto p = start();
        msg::Hello h = own_hello();
        c.change(h);
        p.probe->send(NetMsg(h));
        auto r = p.host->result();
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().text, c.text);
        EXPECT_EQ(r->error().kind, NetErrKind::InvalidData);
        std::string log = testing::net_log_text().substr(log_before);
        std::string line = std::string("reject peer ") + PEER +
                           " incompatible consensus: lock=" + h.lock_id + " deps=" + h.deps_id +
                           " (want lock=" + net_lock_id() +
                           " deps=" + std::string(CONSENSUS_DEPS_ID) + ")";
        EXPECT_EQ(log.find(line) != std::string::npos, c.warning) << log;
        EXPECT_EQ(log.find("incompatible consensus") != std::string::npos, c.warning);
        EXPECT_TRUE(p.probe->closed_within(5s));
    }
}

TEST_F(P2pSession, BeforeHelloOnlyPingAnsweredThenHelloTimeout) {
    set_env("VARNOK_HELLO_TIMEOUT_SECS", "1");
    grow(*chain_, 2, miner_.addr);
    Block extra = child_block(*chain_, chain_->tip_hash(), miner_.addr);
    auto p = start();
    ASSERT_TRUE(p.probe->recv_kind<msg::Tip>());
    p.probe->send(NetMsg(msg::Tip{99, H256{}, {}}));
    p.probe->send(NetMsg(msg::Block{extra}));
    p.probe->send(NetMsg(msg::GetBlocks{0}));
    p.probe->send(NetMsg(msg::Ping{}));
    auto next = p.probe->recv();
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::holds_alternative<msg::Pong>(*next));
    auto r = p.host->result(10s);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text, "hello timeout");
    EXPECT_EQ(r->error().kind, NetErrKind::TimedOut);
    // Nothing sent before the Hello was acted on.
    EXPECT_EQ(chain_->tip_height(), 2u);
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    EXPECT_FALSE(sync.value.tips.contains(PEER));
}

TEST_F(P2pSession, LargeFrameBeforeHelloIsBadFrameSize) {
    auto p = start();
    Bytes frame = {0x70, 0x11, 0x01, 0x00};  // 70,000 bytes announced
    p.probe->send_bytes(frame);
    auto r = p.host->result();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text, "bad frame size");
    EXPECT_EQ(r->error().kind, NetErrKind::InvalidData);
}

TEST_F(P2pSession, FrameWaitEndsQuietlyAfterHandshakeAndTimesOutBefore) {
    SessionTimings t;
    t.frame_wait = 300ms;
    for (auto& tick : t.ticks) tick = 1h;
    set_session_timings_for_tests(t);
    {
        auto p = established();
        auto r = p.host->result();
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r);
        EXPECT_TRUE(p.probe->closed_within(5s));
    }
    {
        auto p = start();
        auto r = p.host->result();
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().text, "hello timeout");
    }
}

// Waits too long for the clock to hold mean "never", not "at once".
TEST_F(P2pSession, TimeSettingsBeyondTheClockNeverExpire) {
    const std::string huge = "10000000000";  // seconds; more nanoseconds than 64 bits hold
    set_env("VARNOK_HELLO_TIMEOUT_SECS", huge);
    set_env("VARNOK_MEMPOOL_REQ_MIN_SECS", huge);
    set_env("VARNOK_MIN_COMMON_BACK", "0");
    auto p = start();
    ASSERT_TRUE(p.probe->recv_kind<msg::Tip>());
    EXPECT_FALSE(p.host->result(300ms));
    p.probe->send(NetMsg(own_hello()));
    ASSERT_TRUE(p.probe->recv_kind<msg::Peers>());
    // The first Tip asks for no snapshot: the last request counts as an hour ago.
    uint64_t h = chain_->tip_height();
    p.probe->send(NetMsg(msg::Tip{h, chain_->tip_hash(), tip_locator(chain_->store())}));
    p.probe->send(NetMsg(msg::Ping{}));
    auto next = p.probe->recv();
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::holds_alternative<msg::Pong>(*next));
}

TEST_F(P2pSession, TickerSendsTipPingPeersAfterHandshakeOnly) {
    SessionTimings t;
    t.ticks = {200ms, 200ms, 200ms, 1h};
    set_session_timings_for_tests(t);
    auto p = start();
    // Before the Hello: the opening Hello and Tip only.
    ASSERT_TRUE(p.probe->recv_kind<msg::Tip>());
    EXPECT_FALSE(p.probe->recv(600ms));
    p.probe->send(NetMsg(own_hello()));
    EXPECT_TRUE(p.probe->recv_kind<msg::Ping>());
    EXPECT_TRUE(p.probe->recv_kind<msg::Tip>());
    EXPECT_TRUE(p.probe->recv_kind<msg::Peers>());
}

TEST_F(P2pSession, OutboundHandshakeRecordsPeerInboundDoesNot) {
    // The session's address is only a text: a public-looking one is kept by the book.
    const std::string addr = "203.0.113.9:1111";
    {
        auto p = established(true, addr);
        sync_point(*p.probe);
        EXPECT_FALSE(has_record(addr));
    }
    {
        auto p = established(false, addr);
        sync_point(*p.probe);
        EXPECT_TRUE(has_record(addr));
    }
}

TEST_F(P2pSession, GetBlocksStreams) {
    set_env("VARNOK_STREAM_BLOCKS_CHUNK", "10");
    grow(*chain_, 25, miner_.addr);
    Storage& store = chain_->store();
    auto p = established();
    auto expect_chunk = [&](uint64_t from, uint64_t last) {
        for (uint64_t h = from; h <= last; ++h) {
            auto m = p.probe->recv_kind<msg::Block>();
            ASSERT_TRUE(m);
            EXPECT_EQ(m->block.header.height, h);
            EXPECT_EQ(m->block.header.hash(), *store.get_main_hash_at_or_absent(h));
        }
        auto tip = p.probe->recv();
        ASSERT_TRUE(tip);
        ASSERT_TRUE(std::holds_alternative<msg::Tip>(*tip));
        EXPECT_EQ(std::get<msg::Tip>(*tip).height, 25u);
        EXPECT_EQ(std::get<msg::Tip>(*tip).locator, build_locator(store, last));
    };
    p.probe->send(NetMsg(msg::GetBlocks{0}));
    expect_chunk(0, 9);
    advance(1s);
    p.probe->send(NetMsg(msg::GetBlocks{20}));
    expect_chunk(20, 25);
    advance(1s);
    p.probe->send(NetMsg(msg::GetBlocks{25}));
    expect_chunk(25, 25);
    advance(1s);
    // Above the tip: only a Tip with the full locator.
    p.probe->send(NetMsg(msg::GetBlocks{26}));
    auto tip = p.probe->recv();
    ASSERT_TRUE(tip);
    ASSERT_TRUE(std::holds_alternative<msg::Tip>(*tip));
    EXPECT_EQ(std::get<msg::Tip>(*tip), best_tip_msg(store));
}

TEST_F(P2pSession, GetBlocksStopsAtMissingBlock) {
    grow(*chain_, 12, miner_.addr);
    Storage& store = chain_->store();
    ASSERT_TRUE(store.del_main_hash_at(7));
    Bytes key(8, 0);
    key[7] = 7;
    ASSERT_TRUE(store.del(CF_BLOCKS, key));
    auto p = established();
    p.probe->send(NetMsg(msg::GetBlocks{1}));
    for (uint64_t h = 1; h <= 6; ++h) {
        auto m = p.probe->recv_kind<msg::Block>();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->block.header.height, h);
    }
    auto tip = p.probe->recv();
    ASSERT_TRUE(tip);
    ASSERT_TRUE(std::holds_alternative<msg::Tip>(*tip));
    EXPECT_EQ(std::get<msg::Tip>(*tip).locator.front().first, 6u);
    EXPECT_NE(new_log().find("cannot serve block stream: missing canonical block height=7 tip=12"),
              std::string::npos);
}

TEST_F(P2pSession, OverlappingGetBlocksEndTheSession) {
    set_env("VARNOK_GETBLOCKS_MAX_VIOLATIONS", "3");
    auto p = established();
    for (int i = 0; i < 3; ++i) p.probe->send(NetMsg(msg::GetBlocks{100}));
    // The first is served (a Tip, as 100 lies above the tip), two are ignored.
    ASSERT_TRUE(p.probe->recv_kind<msg::Tip>());
    EXPECT_FALSE(p.host->result(200ms));
    p.probe->send(NetMsg(msg::GetBlocks{100}));
    auto r = p.host->result();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text, "GetBlocks rate limit exceeded");
    EXPECT_EQ(r->error().kind, NetErrKind::InvalidData);
    EXPECT_NE(new_log().find(std::string("disconnect ") + PEER +
                             ": repeated overlapping GetBlocks requests"),
              std::string::npos);
}

TEST_F(P2pSession, ItemSizesEndTheSessionAfterHandshake) {
    struct Case {
        NetMsg m;
        const char* text;
    };
    const std::vector<Case> cases = {
        {NetMsg(msg::Tx{Bytes{}}), "bad tx size"},
        {NetMsg(msg::Tx{Bytes(1002, 1)}), "bad tx size"},
        {NetMsg(msg::Pub{Bytes(1202, 1)}), "bad msg size"},
        {NetMsg(msg::Priv{Bytes{}}), "bad privmsg size"},
        {NetMsg(msg::Priv{Bytes(1602, 1)}), "bad privmsg size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = established();
        p.probe->send(c.m);
        auto r = p.host->result();
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().text, c.text);
        EXPECT_EQ(r->error().kind, NetErrKind::InvalidData);
    }
    // Before the handshake the same message is dropped.
    auto p = start();
    p.probe->send(NetMsg(msg::Tx{Bytes{}}));
    p.probe->send(NetMsg(msg::Ping{}));
    EXPECT_TRUE(p.probe->recv_kind<msg::Pong>());
    EXPECT_FALSE(p.host->result(100ms));
}

TEST_F(P2pSession, SnapshotItemOfWrongSizeIsSkipped) {
    auto p = established();
    p.probe->send(NetMsg(msg::MempoolSnapshot{{}, {}, {Bytes(1602, 1)}}));
    sync_point(*p.probe);
    EXPECT_FALSE(p.host->result(100ms));
}

// A chain with a funded sender, for the pending-operation tests.
class P2pSessionPool : public P2pSession {
protected:
    void SetUp() override {
        P2pSession::SetUp();
        grow(*chain_, 1, alice_.addr);
        grow(*chain_, COINBASE_MATURITY, miner_.addr);
    }
    Bytes transfer(uint64_t nonce, Atoms amount = 1000) {
        return transfer_raw(alice_, bob_.addr, amount, 10, nonce);
    }
    Key alice_ = Key::numbered(2);
    Key bob_ = Key::numbered(3);
};

TEST_F(P2pSessionPool, NewItemRelayedToOthersNotBackNorWhenAlreadyPending) {
    auto other = fake_peer("127.0.0.1:40002");
    auto p = established();
    template_stale_flag.store(false);
    Bytes raw = transfer(1);
    p.probe->send(NetMsg(msg::Tx{raw}));
    sync_point(*p.probe);
    EXPECT_TRUE(template_stale_flag.load());
    auto relayed = other.try_receive();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(*relayed, NetMsg(msg::Tx{raw}));
    // The same item again is pending already: no relay.
    p.probe->send(NetMsg(msg::Tx{raw}));
    // A refused item (bad nonce) is not relayed either.
    p.probe->send(NetMsg(msg::Tx{transfer(9)}));
    sync_point(*p.probe);
    EXPECT_FALSE(other.try_receive());
    EXPECT_EQ(get_pending(chain_->store(), PoolKind::Tx).size(), 1u);
    // Nothing came back to the sender: the next frame after a ping is its pong.
    p.probe->send(NetMsg(msg::Ping{}));
    auto next = p.probe->recv();
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::holds_alternative<msg::Pong>(*next));
}

TEST_F(P2pSessionPool, GetMempoolAnsweredWithinCaps) {
    for (uint64_t n = 1; n <= 3; ++n)
        ASSERT_TRUE(add_pending(chain_->store(), PoolKind::Tx, transfer(n)));
    auto all = get_pending(chain_->store(), PoolKind::Tx);
    auto p = established();
    p.probe->send(NetMsg(msg::GetMempool{100, 1000000}));
    auto snap = p.probe->recv_kind<msg::MempoolSnapshot>();
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->txs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(snap->txs[i], all[i].raw);
    // At least 1 item and 1024 bytes whatever is asked.
    advance(5s);
    p.probe->send(NetMsg(msg::GetMempool{0, 10}));
    snap = p.probe->recv_kind<msg::MempoolSnapshot>();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->txs.size(), 1u);
    // The node's own cap holds whatever the peer asks.
    set_env("VARNOK_MEMPOOL_SNAPSHOT_MAX_ITEMS", "2");
    advance(5s);
    p.probe->send(NetMsg(msg::GetMempool{65535, 1000000}));
    snap = p.probe->recv_kind<msg::MempoolSnapshot>();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->txs.size(), 2u);
}

// One answer per session and interval: a request inside it is dropped without a reply or an
// end of the session, the first after it is answered; the interval is a setting.
TEST_F(P2pSessionPool, GetMempoolAnsweredOncePerInterval) {
    ASSERT_TRUE(add_pending(chain_->store(), PoolKind::Tx, transfer(1)));
    auto p = established();
    // Whether a snapshot comes before the pong of a ping sent behind the request.
    auto answered = [&] {
        p.probe->send(NetMsg(msg::GetMempool{100, 1000000}));
        p.probe->send(NetMsg(msg::Ping{}));
        bool snapshot = false;
        while (auto next = p.probe->recv()) {
            if (std::holds_alternative<msg::Pong>(*next)) return snapshot;
            snapshot |= std::holds_alternative<msg::MempoolSnapshot>(*next);
        }
        ADD_FAILURE() << "no pong";
        return snapshot;
    };
    EXPECT_TRUE(answered());
    EXPECT_FALSE(answered());
    advance(4900ms);
    EXPECT_FALSE(answered());
    advance(100ms);
    EXPECT_TRUE(answered());
    set_env("VARNOK_MEMPOOL_ANSWER_MIN_MS", "200");
    advance(200ms);
    EXPECT_TRUE(answered());
    EXPECT_FALSE(answered());
    EXPECT_FALSE(p.host->result(100ms));
    // Another session has an interval of its own.
    auto q = established(true, "127.0.0.1:40003");
    q.probe->send(NetMsg(msg::GetMempool{100, 1000000}));
    EXPECT_TRUE(q.probe->recv_kind<msg::MempoolSnapshot>());
}

TEST_F(P2pSessionPool, SnapshotItemsAdmittedWithoutRelay) {
    auto other = fake_peer("127.0.0.1:40002");
    auto p = established();
    p.probe->send(NetMsg(msg::MempoolSnapshot{{transfer(1), transfer(2)}, {}, {}}));
    sync_point(*p.probe);
    EXPECT_EQ(get_pending(chain_->store(), PoolKind::Tx).size(), 2u);
    EXPECT_FALSE(other.try_receive());
}

TEST_F(P2pSessionPool, FirstTipAsksForMempoolThenSpacedByMinSecs) {
    set_env("VARNOK_MIN_COMMON_BACK", "0");  // the tips without a locator make no download
    auto p = established();
    uint64_t h = chain_->tip_height();
    p.probe->send(NetMsg(msg::Tip{h, chain_->tip_hash(), tip_locator(chain_->store())}));
    auto req = p.probe->recv_kind<msg::GetMempool>();
    ASSERT_TRUE(req);
    EXPECT_EQ(*req, (msg::GetMempool{256, 262144}));
    advance(30s);
    p.probe->send(NetMsg(msg::Tip{h, chain_->tip_hash(), tip_locator(chain_->store())}));
    p.probe->send(NetMsg(msg::Ping{}));
    auto next = p.probe->recv();
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::holds_alternative<msg::Pong>(*next));
    // 2001 blocks ahead: not asked even after the spacing.
    advance(200s);
    p.probe->send(NetMsg(msg::Tip{h + 2001, H256{}, {}}));
    p.probe->send(NetMsg(msg::Ping{}));
    next = p.probe->recv();
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::holds_alternative<msg::Pong>(*next));
    p.probe->send(NetMsg(msg::Tip{h + 2000, H256{}, {}}));
    EXPECT_TRUE(p.probe->recv_kind<msg::GetMempool>());
}

TEST_F(P2pSession, PeersMessagesBeyondOnePer30SecondsDropped) {
    auto p = established();
    p.probe->send(NetMsg(msg::Peers{{"8.8.8.8:1111"}}));
    p.probe->send(NetMsg(msg::Peers{{"8.8.4.4:1111"}}));
    sync_point(*p.probe);
    std::string peers = read("peers.txt");
    EXPECT_NE(peers.find("8.8.8.8:1111"), std::string::npos);
    EXPECT_EQ(peers.find("8.8.4.4:1111"), std::string::npos);
    advance(30s);
    p.probe->send(NetMsg(msg::Peers{{"8.8.4.4:1111"}}));
    sync_point(*p.probe);
    EXPECT_NE(read("peers.txt").find("8.8.4.4:1111"), std::string::npos);
}

TEST_F(P2pSession, ReceivedBlockAppliedRelayedAndAnnounced) {
    auto other = fake_peer("127.0.0.1:40002");
    auto p = established();
    template_stale_flag.store(false);
    Block b = child_block(*chain_, chain_->tip_hash(), miner_.addr);
    p.probe->send(NetMsg(msg::Block{b}));
    // The Tip goes to every peer, the sender included.
    auto tip = p.probe->recv_kind<msg::Tip>();
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->height, 1u);
    EXPECT_EQ(chain_->tip_hash(), b.header.hash());
    EXPECT_TRUE(template_stale_flag.load());
    auto relayed = other.try_receive();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(*relayed, NetMsg(msg::Block{b}));
    relayed = other.try_receive();
    ASSERT_TRUE(relayed);
    EXPECT_TRUE(std::holds_alternative<msg::Tip>(*relayed));
    // Far above the tip from a peer that is not the download: dropped silently.
    Block orphan = b;
    orphan.header.height = 4;
    p.probe->send(NetMsg(msg::Block{orphan}));
    sync_point(*p.probe);
    EXPECT_EQ(new_log().find("reject block"), std::string::npos);
}

TEST_F(P2pSession, RejectedBlockCoolsDownItsSender) {
    auto p = established();
    Block b = child_block(*chain_, chain_->tip_hash(), miner_.addr);
    b.header.prev_hash.bytes[0] ^= 1;
    p.probe->send(NetMsg(msg::Block{b}));
    sync_point(*p.probe);
    std::string log = new_log();
    auto at = log.find(std::string("reject block from ") + PEER + " err=");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find(" failure=1 cooldown=120s", at), std::string::npos) << log;
    EXPECT_FALSE(p.host->result(100ms));
}

TEST_F(P2pSession, WriterClosesSocketThatTakesNoBytes) {
    SessionTimings t;
    t.writer_idle = 300ms;
    for (auto& tick : t.ticks) tick = 1h;
    set_session_timings_for_tests(t);
    auto p = established();
    // The probe stops reading; far more than the socket buffers can hold is queued.
    for (int i = 0; i < 40; ++i) {
        broadcast_msg(NetMsg(msg::Pub{Bytes(1 << 20, 7)}), std::nullopt);
    }
    auto r = p.host->result(10s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);  // after the handshake the writer's end is a quiet end
}

TEST_F(P2pSession, FarBlockFromTheDownloadPeerIsApplied) {
    grow(*chain_, 2, miner_.addr);
    auto p = established();
    download_from_peer(1, 0);
    // Far above the tip, from the download: handed to application (and refused there).
    Block far = child_block(*chain_, chain_->tip_hash(), miner_.addr);
    far.header.height = 5;
    p.probe->send(NetMsg(msg::Block{far}));
    sync_point(*p.probe);
    std::string log = new_log();
    EXPECT_NE(log.find(std::string("reject block from ") + PEER), std::string::npos) << log;
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    EXPECT_FALSE(sync.value.download_peer);  // the refusal ended the download
    // An inbound peer's failures are kept under its IP, so a reconnect meets them.
    EXPECT_EQ(sync.value.source_failures["127.0.0.1"], 1u);
    EXPECT_FALSE(sync.value.source_failures.contains(PEER));
}

// The source relays a new block ahead of the chunk that brings its parent (its control
// messages go first): dropped without a failure, and the download goes on.
TEST_F(P2pSession, BlockAheadOfTheChunkIsNoFaultOfTheSource) {
    grow(*chain_, 2, miner_.addr);
    auto p = established();
    download_from_peer(3, 2);
    Block ahead = child_block(*chain_, chain_->tip_hash(), miner_.addr);
    ahead.header.prev_hash.bytes[0] ^= 1;
    p.probe->send(NetMsg(msg::Block{ahead}));
    Block chunk = child_block(*chain_, chain_->tip_hash(), miner_.addr);
    p.probe->send(NetMsg(msg::Block{chunk}));
    sync_point(*p.probe);
    EXPECT_EQ(new_log().find("reject block"), std::string::npos) << new_log();
    EXPECT_EQ(chain_->tip_hash(), chunk.header.hash());
    EXPECT_FALSE(p.host->result(100ms));
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    EXPECT_EQ(sync.value.download_peer, PEER);
    EXPECT_EQ(sync.value.source, PEER);
    EXPECT_TRUE(sync.value.source_failures.empty());
}

// Blocks refused on their header cost no database write; one line for the first of a run,
// and a run of eight ends the session. A stored block starts a new run.
TEST_F(P2pSession, RepeatedRefusedBlocksEndTheSession) {
    auto p = established();
    std::atomic<size_t> writes = 0;
    auto refused = [&](int n, uint64_t salt) {
        Block bad = child_block(*chain_, chain_->tip_hash(), miner_.addr, {}, salt);
        bad.header.prev_hash.bytes[0] ^= 1;
        writes = 0;
        chain_->store().set_write_hook_for_test(
            [&](const rocksdb::WriteBatch&, bool) { ++writes; });
        for (int i = 0; i < n; ++i) p.probe->send(NetMsg(msg::Block{bad}));
    };
    refused(7, 1);
    sync_point(*p.probe);
    EXPECT_EQ(writes.load(), 0u);
    chain_->store().set_write_hook_for_test(nullptr);
    EXPECT_FALSE(p.host->result(100ms));
    p.probe->send(NetMsg(msg::Block{child_block(*chain_, chain_->tip_hash(), miner_.addr)}));
    sync_point(*p.probe);
    ASSERT_EQ(chain_->tip_height(), 1u);
    refused(8, 2);
    auto r = p.host->result(10s);
    chain_->store().set_write_hook_for_test(nullptr);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, NetErrKind::InvalidData);
    EXPECT_EQ(r->error().text, "repeated refused blocks");
    EXPECT_EQ(writes.load(), 0u);
    const std::string log = new_log();
    EXPECT_EQ(count(log, "reject block from " + std::string(PEER)), 2u) << log;
    EXPECT_EQ(count(log, std::string("disconnect ") + PEER +
                             ": 8 refused blocks in a row, last err=unknown parent"),
              1u)
        << log;
}

// A peer that comes back again and again with refused blocks gets a few lines of each kind
// and then their count: the log grows with the allowance, not with the reconnections.
TEST_F(P2pSession, RefusedBlocksAcrossReconnectionsStayWithinTheLogAllowance) {
    constexpr size_t SESSIONS = 50;
    // The sessions all come from 127.0.0.1, whose message budget the test's clock never
    // refills: room for all of their messages.
    ::setenv("VARNOK_RL_IP_MBURST", "100000", 1);
    struct Unset {
        ~Unset() { ::unsetenv("VARNOK_RL_IP_MBURST"); }
    } unset;
    Block bad = child_block(*chain_, chain_->tip_hash(), miner_.addr);
    bad.header.prev_hash.bytes[0] ^= 1;
    const auto began = std::chrono::steady_clock::now();
    for (size_t i = 0; i < SESSIONS; ++i) {
        auto p = established(true, "127.0.0.1:" + std::to_string(41000 + i));
        for (int k = 0; k < 8; ++k) p.probe->send(NetMsg(msg::Block{bad}));
        auto r = p.host->result(10s);
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    flush_log_limits();
    const std::string log = new_log();
    std::cout << SESSIONS << " sessions of refused blocks: log +" << log.size() << " bytes in "
              << secs << " s\n";
    const auto allowance = static_cast<size_t>(LOG_LINE_BURST + secs * LOG_LINES_PER_SEC) + 1;
    size_t logged = 0;
    for (const char* line : {"reject block from 127.0.0.1:", "disconnect 127.0.0.1:"}) {
        const size_t n = count(log, line);
        EXPECT_GE(n, static_cast<size_t>(LOG_LINE_BURST)) << line;
        EXPECT_LE(n, allowance) << line;
        logged += n;
    }
    // The rest is told in counts.
    const std::regex summary(R"((\d+) more lines? like this about 127\.0\.0\.1 were not logged)");
    size_t held = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), summary), end; it != end; ++it)
        held += std::stoul((*it)[1]);
    EXPECT_EQ(logged + held, 2 * SESSIONS) << log;
}

TEST_F(P2pSession, KnownBlockFromDownloadIsNoProgress) {
    grow(*chain_, 2, miner_.addr);
    Block known = *chain_->store().get_block_by_hash_or_absent(
        *chain_->store().get_main_hash_at_or_absent(2));
    auto p = established();
    download_from_peer(1, 0);
    const Instant before = [] {
        auto& sync = sync_state();
        std::lock_guard lock(sync.mu);
        return sync.value.last_progress;
    }();
    advance(30s);
    // A block we had, however high: a peer could send these for ever without giving us one.
    p.probe->send(NetMsg(msg::Block{known}));
    sync_point(*p.probe);
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    EXPECT_EQ(sync.value.progress_height, 0u);
    EXPECT_EQ(sync.value.last_progress, before);
    EXPECT_EQ(sync.value.download_peer, PEER);
}

TEST_F(P2pSession, SnapshotListsShareOneItemAndByteCap) {
    Storage& store = chain_->store();
    ASSERT_TRUE(put_pending(store, PoolKind::Pub,
                            {PendingItem{0, Bytes(700, 1)}, PendingItem{0, Bytes(400, 2)}}));
    ASSERT_TRUE(put_pending(store, PoolKind::Priv, {PendingItem{0, Bytes(300, 3)}}));
    auto snap = build_mempool_snapshot(store, 100, 1024);
    EXPECT_TRUE(snap.txs.empty());
    ASSERT_EQ(snap.pubs.size(), 1u);
    EXPECT_EQ(snap.pubs[0].size(), 700u);
    ASSERT_EQ(snap.privs.size(), 1u);
    EXPECT_EQ(snap.privs[0].size(), 300u);
    // Caps below their floors count as 1 item and 1024 bytes.
    snap = build_mempool_snapshot(store, 0, 0);
    EXPECT_EQ(snap.pubs.size() + snap.privs.size(), 1u);
    snap = build_mempool_snapshot(store, 2, 100000);
    EXPECT_EQ(snap.pubs.size(), 2u);
    EXPECT_TRUE(snap.privs.empty());
}

TEST_F(P2pSession, MempoolBehindThresholdAndDownload) {
    grow(*chain_, 3, miner_.addr);
    EXPECT_TRUE(mempool_behind(chain_->store(), 0));
    EXPECT_TRUE(mempool_behind(chain_->store(), 2003));
    EXPECT_FALSE(mempool_behind(chain_->store(), 2004));
    auto& sync = sync_state();
    {
        std::lock_guard lock(sync.mu);
        sync.value.download_peer = "10.0.0.1:1";
    }
    EXPECT_FALSE(mempool_behind(chain_->store(), 3));
}

TEST_F(P2pSession, TicksDoNotDisturbASlowFrame) {
    SessionTimings t;
    t.ticks = {50ms, 50ms, 50ms, 50ms};
    set_session_timings_for_tests(t);
    auto p = established();
    // A 1 MiB public message arriving in pieces over about a second: read whole, then refused
    // for its size (a torn frame would end the session with a decoding error instead).
    Bytes frame = *encode_frame(NetMsg(msg::Pub{Bytes(1 << 20, 7)}));
    size_t piece = frame.size() / 10 + 1;
    for (size_t off = 0; off < frame.size(); off += piece) {
        size_t end = std::min(frame.size(), off + piece);
        p.probe->send_bytes(Bytes(frame.begin() + off, frame.begin() + end));
        std::this_thread::sleep_for(100ms);
    }
    auto r = p.host->result();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text, "bad msg size");
}

TEST_F(P2pSessionPool, MempoolTickAsksAgainAfterMinSecs) {
    SessionTimings t;
    for (auto& tick : t.ticks) tick = 1h;
    t.ticks[3] = 100ms;
    set_session_timings_for_tests(t);
    auto p = established();
    uint64_t h = chain_->tip_height();
    p.probe->send(NetMsg(msg::Tip{h, chain_->tip_hash(), tip_locator(chain_->store())}));
    ASSERT_TRUE(p.probe->recv_kind<msg::GetMempool>());
    // Ticks before 120 s have passed ask nothing.
    advance(119s);
    EXPECT_FALSE(p.probe->recv(400ms));
    advance(1s);
    EXPECT_TRUE(p.probe->recv_kind<msg::GetMempool>(2s));
}

// The node downloads from the probe: the probe's chain sits in its own folder, the probe
// answers GetBlocks by hand.
class P2pSessionDownload : public P2pSession {
protected:
    void SetUp() override {
        P2pSession::SetUp();
        grow(*source_, 4, miner_.addr);
        set_env("VARNOK_GETBLOCKS_MIN_INTERVAL_MS", "1");
    }
    Block source_block(uint64_t h) {
        Storage& st = source_->store();
        return *st.get_block_by_hash_or_absent(*st.get_main_hash_at_or_absent(h));
    }
    msg::Tip source_tip(uint64_t locator_from) {
        return msg::Tip{4, source_->tip_hash(), build_locator(source_->store(), locator_from)};
    }
    // What the node sent in answer to everything sent so far (a Ping marks the end): the
    // heights of its Tips and the height of its GetBlocks, if it asked.
    struct Answer {
        std::vector<uint64_t> tips;
        std::optional<uint64_t> from;
    };
    static Answer answer(Probe& p) {
        p.send(NetMsg(msg::Ping{}));
        Answer out;
        while (auto m = p.recv()) {
            if (auto* t = std::get_if<msg::Tip>(&*m)) out.tips.push_back(t->height);
            if (auto* g = std::get_if<msg::GetBlocks>(&*m)) {
                EXPECT_FALSE(out.from) << "two requests";
                out.from = g->from_height;
            }
            if (std::holds_alternative<msg::Pong>(*m)) return out;
        }
        ADD_FAILURE() << "stream ended";
        return out;
    }

    testing::TempDir source_dir_{"p2p_source"};
    std::shared_ptr<Chain> source_ = open_chain(source_dir_);
};

TEST_F(P2pSessionDownload, ChunkTipsAndUnansweredRequest) {
    auto other = fake_peer("127.0.0.1:40002");
    auto p = established();
    p.probe->send(NetMsg(source_tip(4)));
    auto r = answer(*p.probe);
    EXPECT_EQ(r.from, 1u);
    // A chunk of two: each block is relayed with a Tip to the other peer, while the source
    // hears the node's tip once, with the next request.
    p.probe->send(NetMsg(msg::Block{source_block(1)}));
    p.probe->send(NetMsg(msg::Block{source_block(2)}));
    p.probe->send(NetMsg(source_tip(2)));
    r = answer(*p.probe);
    EXPECT_EQ(r.from, 3u);
    EXPECT_EQ(r.tips, std::vector<uint64_t>{2});
    std::vector<std::string> relayed;
    while (auto m = other.try_receive()) {
        if (auto* b = std::get_if<msg::Block>(&*m)) {
            relayed.push_back("block " + std::to_string(b->block.header.height));
        }
        if (auto* t = std::get_if<msg::Tip>(&*m)) {
            relayed.push_back("tip " + std::to_string(t->height));
        }
    }
    EXPECT_EQ(relayed, (std::vector<std::string>{"block 1", "tip 1", "block 2", "tip 2"}));
    // The request goes unanswered: a Tip soon after asks nothing, one 5 s later asks again.
    advance(4s);
    p.probe->send(NetMsg(source_tip(4)));
    r = answer(*p.probe);
    EXPECT_FALSE(r.from);
    advance(1s);
    p.probe->send(NetMsg(source_tip(4)));
    r = answer(*p.probe);
    EXPECT_EQ(r.from, 3u);
    // The last chunk: the closing Tip ends the download and the source hears the new tip.
    p.probe->send(NetMsg(msg::Block{source_block(3)}));
    p.probe->send(NetMsg(msg::Block{source_block(4)}));
    p.probe->send(NetMsg(source_tip(4)));
    r = answer(*p.probe);
    EXPECT_FALSE(r.from);
    EXPECT_EQ(r.tips, std::vector<uint64_t>{4});
    EXPECT_EQ(chain_->tip_hash(), source_->tip_hash());
    EXPECT_FALSE(download_state().peer);
}

TEST(GetBlocksPacer, SpacingViolationsAndRunningStream) {
    using std::chrono::milliseconds;
    Instant t0(std::chrono::seconds(1000));
    GetBlocksPacer pacer;
    EXPECT_EQ(getblocks_pacer_check(pacer, t0, false, 250ms, 16), PacerVerdict::Serve);
    Instant t = t0;
    for (int i = 1; i <= 15; ++i) {
        t += 100ms;
        EXPECT_EQ(getblocks_pacer_check(pacer, t, false, 250ms, 16), PacerVerdict::Ignore) << i;
    }
    GetBlocksPacer spaced = pacer;
    EXPECT_EQ(getblocks_pacer_check(pacer, t + 100ms, false, 250ms, 16), PacerVerdict::Refuse);
    // The 16th 300 ms after the 15th is served and clears the violations.
    EXPECT_EQ(getblocks_pacer_check(spaced, t + 300ms, false, 250ms, 16), PacerVerdict::Serve);
    EXPECT_EQ(spaced.violations, 0u);
    // Well spaced while a stream runs: ignored, no violation.
    EXPECT_EQ(getblocks_pacer_check(spaced, t + 600ms, true, 250ms, 16), PacerVerdict::Ignore);
    EXPECT_EQ(spaced.violations, 0u);
    // Exactly the spacing counts as spaced.
    EXPECT_EQ(getblocks_pacer_check(spaced, t + 850ms, false, 250ms, 16), PacerVerdict::Serve);
}

}  // namespace
}  // namespace varnok
