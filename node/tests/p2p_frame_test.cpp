/*
 * Checks the byte format and limits of peer-to-peer frames: a four-byte little-endian length, a
 * tag, then the message's fields. The tests first fix exact encodings and round trips, then feed
 * hand-written bodies to the decoder to pin down its refusals, its error texts and how much of a
 * long list it keeps. Small builders produce raw list and block bytes, so counts and sizes can be
 * set to values a normal message would not have. The last tests read and write frames over a
 * connected socket pair, with coroutines driven by a single event loop that must run to its end
 * before results are looked at.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "p2p/frames/frame_io.h"
#include "p2p/frames/msg.h"
#include "p2p/tunables.h"
#include "wire.h"

namespace varnok {
namespace {

namespace asio = boost::asio;

// Spaces are dropped so the tables can group bytes by field. What remains must be valid hex
// digits, since the parsed result is dereferenced without a check.
Bytes hex(std::string_view h) {
    std::string clean;
    for (char c : h) {
        if (c != ' ') clean += c;
    }
    return *from_hex(clean);
}

// The third list of the block, the private messages, stays empty here. block_body_with clears only
// the other two and counts on this one being empty already.
Block sample_block() {
    Block b;
    b.header.version = 1;
    b.header.prev_hash.bytes.fill(0x11);
    b.header.timestamp = 1700000000;
    b.header.target.bytes.fill(0xff);
    b.header.nonce = 0xdeadbeefcafe;
    b.header.height = 300;
    b.header.extra.fill(0x22);
    b.header.miner.bytes.fill(0x33);
    // Each list's count must fit the bytes left at the smallest operation (a coinbase).
    b.txs = {Bytes(80, 3), Bytes(300, 7)};
    b.msgs = {Bytes(200, 9)};
    return b;
}

// Pins the wire format itself, so a change to a tag, a field's order or an integer form fails here
// even if encoder and decoder still agree with each other.
TEST(P2pFrame, FramesOfTheProtocolByteForByte) {
    struct Case {
        NetMsg msg;
        const char* frame;
    };
    // GetBlocks{300} shows the layout: 300 is 0x012C, written as marker FB and then 2C 01, low
    // byte first. With tag 02 the body has 4 bytes, hence the prefix 04000000. Strings and lists
    // start with their count, and an optional field with 00 for absent or 01 before its value.
    const Case cases[] = {
        {msg::Ping{}, "01000000 0A"},
        {msg::Pong{}, "01000000 0B"},
        {msg::GetBlocks{300}, "04000000 02 FB2C01"},
        {msg::GetMempool{256, 262144}, "09000000 08 FB0001 FC00000400"},
        {msg::Tx{Bytes{0xAA, 0xBB}}, "04000000 05 02 AABB"},
        {msg::Peers{{"1.2.3.4:1111"}}, "0F000000 04 01 0C 312E322E332E343A31313131"},
        {msg::Hello{6, 0x564E524B, "ab", std::nullopt, "l", "d"},
         "0F000000 00 06 FC4B524E56 02 6162 00 01 6C 01 64"},
        {msg::Hello{6, 1, "", std::string("x:1"), "", ""},
         "0B000000 00 06 01 00 01 03 783A31 00 00"},
    };
    for (const auto& c : cases) {
        auto frame = encode_frame(c.msg);
        ASSERT_TRUE(frame) << c.frame;
        // Both sides pass through to_hex, so the spacing and letter case of the table do not
        // matter and a mismatch prints as readable hex.
        EXPECT_EQ(to_hex(*frame), to_hex(hex(c.frame)));
        // decode_msg_body takes the body alone, so the four length bytes are cut off first.
        auto back = decode_msg_body(ByteView(*frame).subspan(4));
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, c.msg);
    }
}

TEST(P2pFrame, EveryKindRoundTrips) {
    H256 h;
    h.bytes.fill(5);
    const NetMsg msgs[] = {
        msg::Tip{77, h, {{76, h}, {0, H256{}}}},
        msg::Block{sample_block()},
        msg::Pub{Bytes(1201, 1)},
        msg::Priv{Bytes{}},
        msg::MempoolSnapshot{{Bytes(300, 1)}, {}, {Bytes(250, 2), Bytes(260, 3)}},
        msg::Peers{{}},
    };
    for (const auto& m : msgs) {
        auto frame = encode_frame(m);
        ASSERT_TRUE(frame);
        // The byte after the length is the message's position in the NetMsg variant. Reordering
        // the variant's alternatives would therefore change the protocol.
        EXPECT_EQ((*frame)[4], m.index());
        auto back = decode_msg_body(ByteView(*frame).subspan(4));
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, m);
    }
}

TEST(P2pFrame, VarintBoundaries) {
    struct Case {
        uint64_t value;
        const char* bytes;
    };
    // Values up to 250 are their own single byte. From 251 a marker comes first: FB with two
    // bytes, FC with four, FD with eight. Each pair of neighbours here sits on both sides of a
    // switch, such as 65535 as FBFFFF and 65536 as FC00000100.
    const Case cases[] = {
        {0, "00"},
        {250, "FA"},
        {251, "FBFB00"},
        {65535, "FBFFFF"},
        {65536, "FC00000100"},
        {4294967295, "FCFFFFFFFF"},
        {4294967296, "FD0000000001000000"},
        {UINT64_MAX, "FDFFFFFFFFFFFFFFFF"},
    };
    for (const auto& c : cases) {
        Bytes out;
        put_varint(out, c.value);
        EXPECT_EQ(to_hex(out), to_hex(hex(c.bytes))) << c.value;
        // get_varint moves the view past what it read, so an empty view afterwards shows that it
        // used exactly the bytes put_varint wrote.
        ByteView cur(out);
        auto back = get_varint(cur);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.value);
        EXPECT_TRUE(cur.empty());
    }
    // Longer forms than needed are read.
    for (const char* longer : {"FB0500", "FC05000000", "FD0500000000000000"}) {
        Bytes b = hex(longer);
        ByteView cur(b);
        // Because 5 may arrive as FB0500 but is written as 05, decoding a message and encoding it
        // again need not give back the same bytes.
        EXPECT_EQ(get_varint(cur).value(), 5u) << longer;
    }
}

TEST(P2pFrame, DecoderRefusals) {
    struct Case {
        const char* body;
        const char* text;  // null: any text
    };
    // Counts and lengths come from the sender, so some cases claim far more than the body holds.
    // The Tx length of 2^64 - 1 must not wrap when compared with the bytes left, and the Tip case
    // announces 16,777,216 locator pairs with nothing after the count. Both must end as a short
    // body.
    const Case cases[] = {
        {"0A 00", "Slice had bytes remaining after deserialization"},
        {"0C", "invalid value: integer `12`, expected variant index 0 <= i < 12"},
        {"FB0001", "invalid value: integer `256`, expected variant index 0 <= i < 12"},
        {"FF", "invalid integer marker byte 255"},
        {"FE", "invalid integer marker byte 254"},
        {"08 FC00000100 00", "invalid value: integer `65536`, expected u16"},
        {"08 05 FD0000000001000000", "invalid value: integer `4294967296`, expected u32"},
        {"00 06 01 00 02", "invalid value: integer `2`, expected option tag 0 or 1"},
        {"00 06 01 02 C328 00 00 00", "invalid utf-8 text"},
        {"04 01 02 FFFE", "invalid utf-8 text"},
        {"02", "unexpected end of frame body"},
        {"02 FB00", "unexpected end of frame body"},
        {"05 05 0102", "unexpected end of frame body"},
        {"05 FDFFFFFFFFFFFFFFFF", "unexpected end of frame body"},
        {"04 FDFFFFFFFFFFFFFF7F", "unexpected end of frame body"},
        {"01 00 "
         "0000000000000000000000000000000000000000000000000000000000000000 FC00000001",
         "unexpected end of frame body"},
        {"03 01", "unexpected end of frame body"},
    };
    for (const auto& c : cases) {
        Bytes body = hex(c.body);
        auto r = decode_msg_body(body);
        ASSERT_FALSE(r) << c.body;
        // A body that stops too early is InvalidData here, because the whole body is already in
        // memory. UnexpectedEof is reported by read_frame when the stream itself ends.
        EXPECT_EQ(r.error().kind, NetErrKind::InvalidData) << c.body;
        EXPECT_EQ(r.error().text, c.text) << c.body;
    }
}

TEST(P2pFrame, LengthChecks) {
    struct Case {
        uint32_t len;
        uint64_t cap;
        bool ok;
    };
    // The effective limit is the smaller of the cap and MAX_FRAME_BODY, and the limit itself is
    // still allowed: with a cap of 65536, a length of 65536 passes and 65537 does not. An empty
    // body is refused since it could not even hold a tag.
    const Case cases[] = {
        {0, 65536, false},
        {1, 65536, true},
        {65536, 65536, true},
        {65537, 65536, false},
        {MAX_FRAME_BODY, MAX_FRAME_BODY, true},
        {MAX_FRAME_BODY + 1, MAX_FRAME_BODY, false},
        {MAX_FRAME_BODY + 1, UINT64_MAX, false},
        {0xFFFFFFFF, UINT64_MAX, false},
    };
    for (const auto& c : cases) {
        // The length travels low byte first, so 65537 becomes 01 00 01 00.
        uint8_t len[4] = {static_cast<uint8_t>(c.len), static_cast<uint8_t>(c.len >> 8),
                          static_cast<uint8_t>(c.len >> 16), static_cast<uint8_t>(c.len >> 24)};
        auto r = check_frame_len(len, c.cap);
        EXPECT_EQ(r.has_value(), c.ok) << c.len;
        if (!c.ok) {
            EXPECT_EQ(r.error().text, "bad frame size");
        }
    }
}

TEST(P2pFrame, EncoderRefusesBodiesOverTheLimit) {
    // Tag 1 byte, length marker 5 bytes: the largest Tx body that fits.
    size_t fits = MAX_FRAME_BODY - 1 - 5;
    // The five-byte marker applies to lengths from 65536 to 4294967295. The sum above holds only
    // while the limit leaves the Tx length in that range.
    EXPECT_TRUE(encode_frame(msg::Tx{Bytes(fits, 0)}));
    auto over = encode_frame(msg::Tx{Bytes(fits + 1, 0)});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text, "frame too large");
    EXPECT_EQ(over.error().kind, NetErrKind::InvalidData);
}

// Bytes of a list of `n` byte strings of `len` bytes each, after its count.
Bytes string_list(uint64_t n, size_t len, uint8_t fill = 'a') {
    Bytes out;
    // For n = 2 and len = 3 the result is 02, then 03 616161 twice. With len = 0 each item is a
    // lone 00 byte, which makes a huge count cheap to build.
    put_varint(out, n);
    for (uint64_t i = 0; i < n; ++i) {
        put_varint(out, len);
        out.insert(out.end(), len, fill);
    }
    return out;
}

// Builds a Block body around lists that are already encoded. An empty list is one 00 count byte
// and the three lists end the body, so cutting three bytes leaves the tag and header. A field
// added after the lists would break this.
Bytes block_body_with(const Bytes& txs, const Bytes& msgs, const Bytes& privs) {
    Block b = sample_block();
    b.txs.clear();
    b.msgs.clear();
    Bytes body;
    EXPECT_TRUE(encode_msg_body(msg::Block{b}, body));
    body.resize(body.size() - 3);  // the three empty lists
    // The lists must go back in the order the decoder reads them: transactions, public messages,
    // private messages.
    for (const Bytes* l : {&txs, &msgs, &privs}) body.insert(body.end(), l->begin(), l->end());
    return body;
}

TEST(P2pFrame, DecodingKeepsOnlyWhatTheReceiverUses) {
    // Peers: the first 512 texts, the rest checked and passed over.
    Bytes peers{4};
    Bytes many = string_list(100000, 0);
    peers.insert(peers.end(), many.begin(), many.end());
    auto p = decode_msg_body(peers);
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(std::get<msg::Peers>(*p).addrs.size(), PEERS_KEPT);
    Bytes bad_tail = {4};
    // With 600 texts, the last 88 lie past the 512 that are kept. The filler is plain ASCII, so
    // only the byte changed below can cause the error.
    Bytes named = string_list(600, 3);
    bad_tail.insert(bad_tail.end(), named.begin(), named.end());
    bad_tail[bad_tail.size() - 1] = 0xFF;  // the last, skipped text is not UTF-8
    EXPECT_EQ(decode_msg_body(bad_tail).error().text, "invalid utf-8 text");

    // Tip: the first 1,024 locator pairs.
    msg::Tip tip{9, H256{}, {}};
    // Each pair's height equals its position, so the last kept height also proves that the pairs
    // came from the front of the list.
    for (uint64_t h = 0; h < 3000; ++h) tip.locator.emplace_back(h, H256{});
    Bytes tip_body;
    ASSERT_TRUE(encode_msg_body(tip, tip_body));
    auto t = decode_msg_body(tip_body);
    ASSERT_TRUE(t);
    const Locator& kept = std::get<msg::Tip>(*t).locator;
    ASSERT_EQ(kept.size(), LOCATOR_KEPT);
    EXPECT_EQ(kept.back().first, LOCATOR_KEPT - 1);

    // Snapshot: no more items in all than the caps let through, in list order.
    msg::MempoolSnapshot snap{
        {Bytes(300, 1), Bytes(300, 2)}, {Bytes(300, 3), Bytes(300, 4)}, {Bytes(300, 5)}};
    Bytes snap_body;
    ASSERT_TRUE(encode_msg_body(snap, snap_body));
    // The cap is shared by the three lists. With 3, both transactions and the first public message
    // survive and the private one is dropped; 6 exceeds the five items present and changes
    // nothing.
    for (size_t cap : {0, 1, 3, 5, 6}) {
        auto s = decode_msg_body(snap_body, DecodeCaps{cap});
        ASSERT_TRUE(s) << cap;
        const auto& got = std::get<msg::MempoolSnapshot>(*s);
        std::vector<Bytes> all = got.txs;
        all.insert(all.end(), got.pubs.begin(), got.pubs.end());
        all.insert(all.end(), got.privs.begin(), got.privs.end());
        EXPECT_EQ(all.size(), std::min<size_t>(cap, 5)) << cap;
        // Item i was filled with the value i + 1, so this checks which items were kept and in what
        // order, not just how many.
        for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], Bytes(300, i + 1)) << cap;
    }
}

// Bytes of a list of byte strings of the given lengths, after its count.
Bytes sized_list(const std::vector<size_t>& lens) {
    Bytes out;
    put_varint(out, lens.size());
    for (size_t len : lens) {
        put_varint(out, len);
        out.insert(out.end(), len, 1);
    }
    return out;
}

TEST(P2pFrame, ListCountMustFitTheSmallestOperation) {
    Bytes b;
    // The smallest sizes are measured by encoding near-empty operations, so the cases below follow
    // the format when a field is added. The buffer is cleared between them to measure each one
    // alone.
    enc_v1(CoinbaseTx{}, b);
    const size_t coinbase = b.size();
    b.clear();
    enc_v1(TransferTx{}, b);
    const size_t transfer = b.size();
    PlainMsg plain;
    plain.channel = {'a'};
    b.clear();
    enc_v1(plain, b);
    const size_t pub = b.size();
    // The smallest private message has an empty ciphertext.
    Bytes priv(245, 0);
    priv[0] = TAG_MSG_PRIV;
    priv[179] = 64;  // the signature's length
    // These two checks prove the hand-built size: 245 bytes decode as a complete private message,
    // while one byte less does not.
    ASSERT_TRUE(dec_whole_v1<PrivMsg>(priv));
    EXPECT_FALSE(dec_whole_v1<PrivMsg>(ByteView(priv).first(244)));
    const size_t priv_min = priv.size();

    const Bytes none = sized_list({});
    struct Case {
        const char* what;
        Bytes txs, msgs, privs;
        bool ok;
    };
    // The count is weighed against the bytes left in the body, not against each item. That is why
    // two empty items pass when the third makes up for them, while a million empty ones fail. In a
    // block only the first transaction may be counted at the smaller coinbase size.
    const Case cases[] = {
        {"a coinbase, then transfers", sized_list({coinbase, transfer, transfer}), none, none,
         true},
        {"short items fit in the bytes of the others", sized_list({0, 0, 2 * transfer + coinbase}),
         none, none, true},
        {"one byte short", sized_list({coinbase, transfer, transfer - 3}), none, none, false},
        {"transfers of a coinbase's size", sized_list({coinbase, coinbase, coinbase}), none, none,
         false},
        {"a million empty items", string_list(1000000, 0), none, none, false},
        {"public messages", none, sized_list({pub, pub}), none, true},
        {"public messages one byte short", none, sized_list({pub, pub - 3}), none, false},
        {"private messages", none, none, sized_list({priv_min, priv_min}), true},
        {"private messages one byte short", none, none, sized_list({priv_min, priv_min - 1}),
         false},
        {"empty private items", none, none, string_list(1000, 0), false},
    };
    for (const auto& c : cases) {
        auto r = decode_msg_body(block_body_with(c.txs, c.msgs, c.privs));
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        if (!r) {
            EXPECT_EQ(r.error().text, "unexpected end of frame body") << c.what;
        }
    }
    // A snapshot's transfers come without a coinbase.
    Bytes snap{9};
    // Each list carries its own count, so the two empty ones still have to be written after the
    // transactions.
    for (const Bytes& l : {sized_list({coinbase, coinbase}), none, none}) {
        snap.insert(snap.end(), l.begin(), l.end());
    }
    EXPECT_FALSE(decode_msg_body(snap));
}

// A pair of connected local stream sockets on one loop.
struct StreamPair {
    // The loop is declared before the sockets because they are constructed from it, and members
    // are destroyed in reverse order, so the sockets go first.
    asio::io_context io;
    asio::local::stream_protocol::socket a{io};
    asio::local::stream_protocol::socket b{io};
    StreamPair() { asio::local::connect_pair(a, b); }

    // Sends the bytes, then runs read_frame on the other end until it finishes. If the bytes are
    // less than a full frame, close_after must be true, or the reader would wait for more and
    // run() would not return. Use a fresh pair for each call, since the loop is stopped
    // afterwards.
    std::expected<NetMsg, NetError> read_after(Bytes sent, uint64_t cap, bool close_after) {
        std::optional<std::expected<NetMsg, NetError>> got;
        // This write blocks and happens before the reader starts, so the data has to fit the
        // socket's buffer. That holds for a few bytes but not for a frame of the largest size.
        asio::write(a, asio::buffer(sent));
        if (close_after) a.close();
        // The coroutine refers to locals of this function. They outlive it because run() returns
        // only once its work is done.
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { got = co_await read_frame(b, cap); },
            asio::detached);
        io.run();
        return std::move(*got);
    }
};

TEST(P2pFrame, ReadFrameOverAStream) {
    struct Case {
        const char* bytes;
        uint64_t cap;
        bool close;
        const char* error;  // null: reads a Ping
        NetErrKind kind;
    };
    // 01000100 announces 65537 bytes, one over the cap, and sends no body. The answer is a bad
    // size and not an early end, which shows that the length is judged before the body is read. In
    // the first case the socket stays open, so a complete frame must be returned without waiting
    // for the end of the stream.
    const Case cases[] = {
        {"01000000 0A", 65536, false, nullptr, NetErrKind::InvalidData},
        {"0100", 65536, true, "early eof", NetErrKind::UnexpectedEof},
        {"05000000 0A", 65536, true, "early eof", NetErrKind::UnexpectedEof},
        {"00000000", 65536, true, "bad frame size", NetErrKind::InvalidData},
        {"01000100", 65536, true, "bad frame size", NetErrKind::InvalidData},
        {"02000000 0A00", 65536, true, "Slice had bytes remaining after deserialization",
         NetErrKind::InvalidData},
    };
    for (const auto& c : cases) {
        StreamPair p;
        auto r = p.read_after(hex(c.bytes), c.cap, c.close);
        if (!c.error) {
            ASSERT_TRUE(r) << c.bytes;
            EXPECT_EQ(*r, NetMsg(msg::Ping{}));
        } else {
            ASSERT_FALSE(r) << c.bytes;
            EXPECT_EQ(r.error().text, c.error) << c.bytes;
            EXPECT_EQ(r.error().kind, c.kind) << c.bytes;
        }
    }
}

TEST(P2pFrame, LargestFrameTravelsAfterTheHandshakeCap) {
    StreamPair p;
    // Six bytes are left for the tag and the length marker, so the body is exactly MAX_FRAME_BODY
    // long.
    NetMsg big = msg::Tx{Bytes(MAX_FRAME_BODY - 6, 0x5a)};
    std::optional<std::expected<NetMsg, NetError>> got;
    std::optional<std::expected<void, NetError>> sent;
    // Writer and reader run as two coroutines on one loop. When the socket's buffer is full the
    // writer suspends and the reader drains it; a blocking write here would hang.
    asio::co_spawn(
        p.io, [&]() -> asio::awaitable<void> { sent = co_await write_frame(p.a, big); },
        asio::detached);
    asio::co_spawn(
        p.io, [&]() -> asio::awaitable<void> { got = co_await read_frame(p.b, MAX_FRAME_BODY); },
        asio::detached);
    p.io.run();
    // The optional tells whether the coroutine finished, and the expected inside it whether the
    // transfer succeeded. Both have to be checked before the message is taken out.
    ASSERT_TRUE(sent && *sent);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, big);
}

TEST(P2pFrame, PreHandshakeCapSettingIsClampedByTheCaller) {
    // The cap handed to read_frame is min(setting, MAX_FRAME_BODY); check_frame_len applies
    // the same minimum on its own, so a large setting still stops at MAX_FRAME_BODY.
    ::setenv("VARNOK_PRE_HANDSHAKE_MAX_FRAME", "99999999", 1);
    // The setting is read while the variable is in place, and the variable is removed before the
    // checks so that it cannot affect later tests.
    uint64_t cap = PRE_HANDSHAKE_MAX_FRAME.get();
    ::unsetenv("VARNOK_PRE_HANDSHAKE_MAX_FRAME");
    uint32_t n = MAX_FRAME_BODY + 1;
    uint8_t len[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                      static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    EXPECT_FALSE(check_frame_len(len, cap));
    // Back at the default after the variable is gone: get() follows the environment at each call
    // and does not keep the earlier value.
    EXPECT_EQ(PRE_HANDSHAKE_MAX_FRAME.get(), 65536u);
}

}  // namespace
}  // namespace varnok
