/*
 * Converts messages between NetMsg and the bytes of a frame. To send, encode_frame reserves four
 * length bytes, has encode_msg_body append the tag and fields through a BodyWriter, then fills in
 * the length. To receive, check_frame_len judges the length bytes, and decode_msg_body reads the
 * tag and lets decode_kind pull the fields out of a BodyReader. Writer and reader both turn inert
 * after a failure, so a result counts only once over() or failed() has been asked at the end. The
 * encoder's branches and decode_kind must list the fields in the same order.
 */
#include "p2p/frames/msg.h"

#include <algorithm>
#include <cstring>

#include "wire.h"

namespace varnok {

namespace {

constexpr const char* FRAME_TOO_LARGE = "frame too large";
constexpr const char* BODY_EOF = "unexpected end of frame body";
// Smallest encoded locator pair (a one-byte height and the hash) and text (its length).
constexpr size_t PAIR_MIN_BYTES = 33;
constexpr size_t TEXT_MIN_BYTES = 1;
constexpr size_t UNCAPPED = SIZE_MAX;

void put_le(Bytes& out, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Has to agree with put_varint, because the writer checks for room by this number before it
// appends: 250 takes 1 byte, 251 takes 3, 65536 takes 5.
size_t varint_len(uint64_t v) {
    return v <= 250 ? 1 : v <= UINT16_MAX ? 3 : v <= UINT32_MAX ? 5 : 9;
}

// Appends until the body would pass the limit, then only remembers that it did.
class BodyWriter {
public:
    // Counts from the size `out` has now, so bytes already in it, such as encode_frame's length
    // prefix, do not use up the limit.
    BodyWriter(Bytes& out, size_t limit) : out_(out), start_(out.size()), limit_(limit) {}

    bool over() const { return over_; }

    void varint(uint64_t v) {
        if (room(varint_len(v))) put_varint(out_, v);
    }
    void raw(ByteView b) {
        if (room(b.size())) out_.insert(out_.end(), b.begin(), b.end());
    }
    void flag(bool present) {
        if (room(1)) out_.push_back(present ? 1 : 0);
    }
    // The length can still fit when the bytes do not; `out` then ends in a cut field and over() is
    // true.
    void bytes(ByteView b) {
        varint(b.size());
        raw(b);
    }
    void text(const std::string& s) { bytes(as_bytes(s)); }
    void hash(const H256& h) { raw(h.view()); }
    void byte_list(const std::vector<Bytes>& list) {
        varint(list.size());
        for (const Bytes& b : list) bytes(b);
    }

private:
    // What was appended never exceeds limit_, so the subtraction cannot wrap. With a limit of 10
    // and 8 bytes written, a 3-byte field sets over_; a 1-byte field after it is refused too,
    // although it would fit, so that no field follows a gap.
    bool room(size_t n) {
        if (!over_ && n > limit_ - (out_.size() - start_)) over_ = true;
        return !over_;
    }

    Bytes& out_;
    size_t start_;
    size_t limit_;
    bool over_ = false;
};

// The hashes and `extra` go out without a length, so decode_header can find the fields only by
// reading them in this same order.
void encode_header(BodyWriter& w, const Header& h) {
    w.varint(h.version);
    w.hash(h.prev_hash);
    w.hash(h.merkle_tx);
    w.hash(h.merkle_pub);
    w.hash(h.merkle_priv);
    w.varint(h.timestamp);
    w.hash(h.target);
    w.varint(h.nonce);
    w.varint(h.height);
    w.raw(ByteView(h.extra.data(), h.extra.size()));
    w.hash(h.miner);
}

// Smallest on-chain form of each kind of operation, with its length byte in a list.
struct OpMin {
    // Lower bounds in bytes for one list element; list() uses them to refuse a count that the rest
    // of the body cannot hold.
    size_t coinbase, transfer, pub, priv;
};

// A private message with an empty ciphertext: tag, key, address, fee, nonce, two keys, the
// AEAD nonce, the ciphertext length and the signature with its length.
constexpr size_t PRIV_MSG_MIN_BYTES = 1 + 32 + 32 + 16 + 8 + 32 + 32 + 24 + 2 + 2 + 64;

// Measured once, on the first call, by encoding nearly empty operations; the one-character channel
// counts towards the public minimum. The private size is a sum instead: 245 bytes, 246 with its
// length byte. One byte for the length is right only while an encoding stays within 250 bytes.
const OpMin& op_min() {
    static const OpMin m = [] {
        auto size_of = [](const auto& item) {
            Bytes b;
            enc_v1(item, b);
            return 1 + b.size();
        };
        PlainMsg pub;
        pub.channel = {'a'};
        return OpMin{size_of(CoinbaseTx{}), size_of(TransferTx{}), size_of(pub),
                     1 + PRIV_MSG_MIN_BYTES};
    }();
    return m;
}

// Reads fields in order; the first failure is kept and every later read returns a default.
class BodyReader {
public:
    explicit BodyReader(ByteView body) : cur_(body) {}

    bool failed() const { return err_.has_value(); }
    // Call only when failed() is true, since the optional is read unchecked. It still counts as
    // set after the move, so the reader stays failed.
    NetError take_error() { return std::move(*err_); }
    bool at_end() const { return cur_.empty(); }
    size_t left() const { return cur_.size(); }

    uint64_t varint() {
        if (failed()) return 0;
        auto v = get_varint(cur_);
        if (!v) {
            err_ = std::move(v.error());
            return 0;
        }
        return *v;
    }
    // A value above `max` is still returned, and u16() or u32() then cuts it down; the error set
    // here is what keeps it from being used.
    uint64_t uint(uint64_t max, const char* type) {
        uint64_t v = varint();
        if (!failed() && v > max) {
            fail("invalid value: integer `" + std::to_string(v) + "`, expected " + type);
        }
        return v;
    }
    uint16_t u16() { return static_cast<uint16_t>(uint(UINT16_MAX, "u16")); }
    uint32_t u32() { return static_cast<uint32_t>(uint(UINT32_MAX, "u32")); }
    uint64_t u64() { return varint(); }

    // The view points into the body itself, without a copy, so it is valid only as long as that
    // buffer.
    ByteView raw(size_t n) {
        if (failed()) return {};
        if (cur_.size() < n) {
            fail(BODY_EOF);
            return {};
        }
        ByteView out = cur_.first(n);
        cur_ = cur_.subspan(n);
        return out;
    }
    H256 hash() {
        ByteView b = raw(32);
        return failed() ? H256{} : H256::from_slice(b);
    }
    Bytes bytes() {
        uint64_t n = varint();
        if (failed()) return {};
        // Compared at 64 bits before the cast below, so a huge length cannot shrink into one that
        // seems to fit.
        if (n > cur_.size()) {
            fail(BODY_EOF);
            return {};
        }
        ByteView b = raw(static_cast<size_t>(n));
        return Bytes(b.begin(), b.end());
    }
    std::string text() {
        Bytes b = bytes();
        if (failed()) return {};
        if (!is_utf8(b)) {
            fail("invalid utf-8 text");
            return {};
        }
        return std::string(b.begin(), b.end());
    }
    // False also stands for a failed read, so a caller that tests the result does not go on to
    // read the value.
    bool option() {
        if (failed()) return false;
        ByteView b = raw(1);
        if (failed()) return false;
        if (b[0] > 1) {
            fail("invalid value: integer `" + std::to_string(b[0]) +
                 "`, expected option tag 0 or 1");
        }
        return b[0] == 1;
    }
    // A list whose first `keep` elements are read with `read` and the rest passed over with
    // `skip`; its count must fit the bytes left with the first element taking at least
    // `first_min` bytes and every other `min`.
    template <class T, class Read, class Skip>
    std::vector<T> list(size_t first_min, size_t min, size_t keep, Read&& read, Skip&& skip) {
        uint64_t n = varint();
        std::vector<T> out;
        if (failed()) return out;
        size_t left = cur_.size();
        // Testing first_min first keeps the subtraction from wrapping, and dividing avoids an
        // overflow that multiplying the count could cause. With 100 bytes left and 33 per locator
        // pair, (100 - 33) / 33 = 2, so a count of 3 passes and 4 is refused. This happens before
        // reserve(), so a forged count cannot claim memory out of proportion to the body.
        if (n > 0 && (left < first_min || n - 1 > (left - first_min) / min)) {
            fail(BODY_EOF);
            return out;
        }
        size_t kept = std::min<size_t>(static_cast<size_t>(n), keep);
        out.reserve(kept);
        for (size_t i = 0; i < kept && !failed(); ++i) out.push_back(read());
        for (uint64_t i = kept; i < n && !failed(); ++i) skip();
        return out;
    }
    // Byte strings of on-chain operations; `budget` is lowered by the items kept.
    std::vector<Bytes> op_list(size_t first_min, size_t min, size_t& budget) {
        // list() keeps at most `budget` items, so the subtraction cannot wrap. With a budget of 5
        // and lists of 3, 4 and 2 items, three calls keep 3, 2 and 0.
        auto out = list<Bytes>(
            first_min, min, budget, [&] { return bytes(); }, [&] { skip_bytes(); });
        budget -= out.size();
        return out;
    }
    // Length and bytes passed over; the view of them.
    ByteView skip_bytes() {
        uint64_t n = varint();
        if (failed()) return {};
        if (n > cur_.size()) {
            fail(BODY_EOF);
            return {};
        }
        return raw(static_cast<size_t>(n));
    }
    // A text that is passed over must still be valid UTF-8, so the message is judged the same
    // whether or not the element is kept.
    void skip_text() {
        ByteView b = skip_bytes();
        if (!failed() && !is_utf8(b)) fail("invalid utf-8 text");
    }

    void fail(std::string text) {
        if (!failed()) err_ = invalid_data(std::move(text));
    }

private:
    ByteView cur_;
    std::optional<NetError> err_;
};

Header decode_header(BodyReader& r) {
    Header h;
    h.version = r.u32();
    h.prev_hash = r.hash();
    h.merkle_tx = r.hash();
    h.merkle_pub = r.hash();
    h.merkle_priv = r.hash();
    h.timestamp = r.u64();
    h.target = r.hash();
    h.nonce = r.u64();
    h.height = r.u64();
    ByteView extra = r.raw(32);
    // After a failure `extra` is an empty view with no 32 bytes to copy.
    if (!r.failed()) std::memcpy(h.extra.data(), extra.data(), 32);
    h.miner = r.hash();
    return h;
}

// `tag` must be below NET_MSG_KINDS, because the default branch turns any other number into Pong.
// After a failed read the message returned is only partly filled, and the caller has to ask
// failed() before using it.
NetMsg decode_kind(BodyReader& r, uint64_t tag, const DecodeCaps& caps) {
    switch (tag) {
        case 0: {
            msg::Hello m;
            m.version = r.u32();
            m.network_id = r.u32();
            m.genesis_hex = r.text();
            if (r.option()) m.listen_addr = r.text();
            m.lock_id = r.text();
            m.deps_id = r.text();
            return m;
        }
        case 1: {
            msg::Tip m;
            m.height = r.u64();
            m.hash = r.hash();
            m.locator = r.list<std::pair<uint64_t, H256>>(
                PAIR_MIN_BYTES, PAIR_MIN_BYTES, LOCATOR_KEPT,
                [&] {
                    // Read in a statement of its own: as two arguments of one call, height and
                    // hash could be read in either order.
                    uint64_t h = r.u64();
                    return std::pair<uint64_t, H256>(h, r.hash());
                },
                [&] {
                    r.u64();
                    r.raw(32);
                });
            return m;
        }
        case 2:
            return msg::GetBlocks{r.u64()};
        case 3: {
            msg::Block m;
            m.block.header = decode_header(r);
            // The coinbase comes first among the transfers.
            const OpMin& o = op_min();
            // Each operation takes up bytes of the body, so the three lists together cannot use up
            // this budget and no item of a block is dropped.
            size_t all = UNCAPPED;
            m.block.txs = r.op_list(o.coinbase, o.transfer, all);
            m.block.msgs = r.op_list(o.pub, o.pub, all);
            m.block.priv_msgs = r.op_list(o.priv, o.priv, all);
            return m;
        }
        case 4:
            return msg::Peers{r.list<std::string>(
                TEXT_MIN_BYTES, TEXT_MIN_BYTES, PEERS_KEPT, [&] { return r.text(); },
                [&] { r.skip_text(); })};
        case 5:
            return msg::Tx{r.bytes()};
        case 6:
            return msg::Pub{r.bytes()};
        case 7:
            return msg::Priv{r.bytes()};
        case 8: {
            msg::GetMempool m;
            m.max_items = r.u16();
            m.max_bytes = r.u32();
            return m;
        }
        case 9: {
            msg::MempoolSnapshot m;
            const OpMin& o = op_min();
            size_t budget = caps.snapshot_items;
            m.txs = r.op_list(o.transfer, o.transfer, budget);
            m.pubs = r.op_list(o.pub, o.pub, budget);
            m.privs = r.op_list(o.priv, o.priv, budget);
            return m;
        }
        case 10:
            return msg::Ping{};
        default:
            return msg::Pong{};
    }
}

}  // namespace

// Values from 251 on need a marker because those bytes no longer stand for themselves: 250 becomes
// FA, 251 becomes FB FB 00, and 65536 becomes FC 00 00 01 00.
void put_varint(Bytes& out, uint64_t v) {
    if (v <= 250) {
        out.push_back(static_cast<uint8_t>(v));
    } else if (v <= UINT16_MAX) {
        out.push_back(251);
        put_le(out, v, 2);
    } else if (v <= UINT32_MAX) {
        out.push_back(252);
        put_le(out, v, 4);
    } else {
        out.push_back(253);
        put_le(out, v, 8);
    }
}

// The cursor moves only on success. FB 2C 01 gives width 2 and 0x2C + (0x01 << 8) = 300; markers
// 254 and 255 leave the width at 0 and are refused.
std::expected<uint64_t, NetError> get_varint(ByteView& cursor) {
    if (cursor.empty()) return std::unexpected(invalid_data(BODY_EOF));
    uint8_t marker = cursor[0];
    int width = 0;
    if (marker <= 250) {
        cursor = cursor.subspan(1);
        return marker;
    }
    if (marker == 251) width = 2;
    if (marker == 252) width = 4;
    if (marker == 253) width = 8;
    if (width == 0) {
        return std::unexpected(
            invalid_data("invalid integer marker byte " + std::to_string(marker)));
    }
    if (cursor.size() < static_cast<size_t>(1 + width)) {
        return std::unexpected(invalid_data(BODY_EOF));
    }
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(cursor[1 + i]) << (8 * i);
    cursor = cursor.subspan(1 + width);
    return v;
}

// The index in the variant is the tag, so reordering NetMsg changes the wire format. Ping and Pong
// match no branch and consist of the tag alone; a new kind with fields but no branch would compile
// and go out just as empty. On failure `out` keeps what was appended before the limit.
std::expected<void, NetError> encode_msg_body(const NetMsg& m, Bytes& out, size_t limit) {
    BodyWriter w(out, limit);
    w.varint(m.index());
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, msg::Hello>) {
                w.varint(v.version);
                w.varint(v.network_id);
                w.text(v.genesis_hex);
                w.flag(v.listen_addr.has_value());
                if (v.listen_addr) w.text(*v.listen_addr);
                w.text(v.lock_id);
                w.text(v.deps_id);
            } else if constexpr (std::is_same_v<T, msg::Tip>) {
                w.varint(v.height);
                w.hash(v.hash);
                w.varint(v.locator.size());
                for (const auto& [height, hash] : v.locator) {
                    w.varint(height);
                    w.hash(hash);
                }
            } else if constexpr (std::is_same_v<T, msg::GetBlocks>) {
                w.varint(v.from_height);
            } else if constexpr (std::is_same_v<T, msg::Block>) {
                encode_header(w, v.block.header);
                w.byte_list(v.block.txs);
                w.byte_list(v.block.msgs);
                w.byte_list(v.block.priv_msgs);
            } else if constexpr (std::is_same_v<T, msg::Peers>) {
                w.varint(v.addrs.size());
                for (const std::string& a : v.addrs) w.text(a);
            } else if constexpr (std::is_same_v<T, msg::Tx> || std::is_same_v<T, msg::Pub> ||
                                 std::is_same_v<T, msg::Priv>) {
                w.bytes(v.raw);
            } else if constexpr (std::is_same_v<T, msg::GetMempool>) {
                w.varint(v.max_items);
                w.varint(v.max_bytes);
            } else if constexpr (std::is_same_v<T, msg::MempoolSnapshot>) {
                w.byte_list(v.txs);
                w.byte_list(v.pubs);
                w.byte_list(v.privs);
            }
        },
        m);
    if (w.over()) return std::unexpected(invalid_data(FRAME_TOO_LARGE));
    return {};
}

std::expected<Bytes, NetError> encode_frame(const NetMsg& m) {
    Bytes out(4, 0);
    auto ok = encode_msg_body(m, out);
    if (!ok) return std::unexpected(std::move(ok.error()));
    // The body limit is far below 2^32, so the length fits four bytes. A Ping has the one-byte
    // body 0A and becomes 01 00 00 00 0A.
    uint64_t n = out.size() - 4;
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
    return out;
}

std::expected<NetMsg, NetError> decode_msg_body(ByteView body, const DecodeCaps& caps) {
    BodyReader r(body);
    uint64_t tag = r.varint();
    if (r.failed()) return std::unexpected(r.take_error());
    // Has to come before decode_kind, which does not reject unknown tags itself. The 12 in the
    // text is written out and must follow NET_MSG_KINDS.
    if (tag >= NET_MSG_KINDS) {
        return std::unexpected(invalid_data("invalid value: integer `" + std::to_string(tag) +
                                            "`, expected variant index 0 <= i < 12"));
    }
    NetMsg m = decode_kind(r, tag, caps);
    if (r.failed()) return std::unexpected(r.take_error());
    // Asked after failed(), so a broken field is reported as such and not as leftover bytes.
    if (!r.at_end()) {
        return std::unexpected(invalid_data("Slice had bytes remaining after deserialization"));
    }
    return m;
}

std::expected<uint32_t, NetError> check_frame_len(const uint8_t (&len)[4], uint64_t cap) {
    // Each byte is widened before its shift; as a plain int, a top byte of 128 or more would be
    // shifted into the sign bit. The bytes 00 01 00 00 give 256.
    uint32_t n = static_cast<uint32_t>(len[0]) | static_cast<uint32_t>(len[1]) << 8 |
                 static_cast<uint32_t>(len[2]) << 16 | static_cast<uint32_t>(len[3]) << 24;
    if (n == 0 || n > std::min<uint64_t>(cap, MAX_FRAME_BODY)) {
        return std::unexpected(invalid_data("bad frame size"));
    }
    return n;
}

}  // namespace varnok
