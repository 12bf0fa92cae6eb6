/*
 * Turns database records into bytes and back, without touching the database itself. Record
 * encoders push their fields through a Writer into one buffer reserved from a computed size.
 * Decoders run a lambda over a Reader, which moves a cursor through the input and throws Fail on a
 * shortfall or a bad tag; run turns that into an error value. No field names or type marks are
 * stored, so an encoder and its decoder must list the same fields in the same order, and changing
 * that order changes the stored format. The u64 and balance helpers at the end use neither class
 * and accept one exact length.
 */
#include "storage/records.h"

#include <algorithm>
#include <cstring>

namespace varnok {
namespace {

// Most bytes a decoder reserves for a list before its elements have actually decoded.
constexpr size_t MAX_RESERVE_BYTES = size_t{1} << 20;

// Appends values in the positional form. The expected size only reserves memory: a wrong estimate
// costs a reallocation or some spare room and does not change the bytes.
class Writer {
public:
    explicit Writer(size_t expected = 0) { out_.reserve(expected); }
    void u32(uint32_t v) { le(v, 4); }
    void u64(uint64_t v) { le(v, 8); }
    void u128(unsigned __int128 v) { le(v, 16); }
    void u8(uint8_t v) { out_.push_back(v); }
    void fixed(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
    void h256(const H256& h) { fixed(h.data(), 32); }
    void bytes(ByteView b) {
        u64(b.size());
        fixed(b.data(), b.size());
    }
    void byte_list(const std::vector<Bytes>& list) {
        u64(list.size());
        for (const auto& b : list) bytes(b);
    }
    // Moves the buffer out, so this is the last call on a writer.
    Bytes take() { return std::move(out_); }

private:
    template <typename T>
    void le(T v, int n) {
        // Lowest byte first: the u32 value 0x0102 becomes 02 01 00 00. n must not exceed the width
        // of T, because a shift by the full width or more is undefined.
        for (int i = 0; i < n; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    Bytes out_;
};

// Thrown by Reader and caught in run, so it does not leave this code as an exception.
struct Fail {
    std::string text;
};

// Reads from the front; every shortfall throws Fail, caught once per decoder.
class Reader {
public:
    explicit Reader(ByteView in) : in_(in) {}

    uint8_t u8() { return *take(1); }
    uint32_t u32() { return static_cast<uint32_t>(le(4)); }
    uint64_t u64() { return static_cast<uint64_t>(le(8)); }
    unsigned __int128 u128() { return le(16); }
    H256 h256() { return H256::from_slice(ByteView(take(32), 32)); }
    void fixed(uint8_t* out, size_t n) { std::memcpy(out, take(n), n); }
    // Copies the string out, so the result outlives the input; bytes_view points into the input
    // and is valid only as long as that is.
    Bytes bytes() {
        ByteView v = bytes_view();
        return Bytes(v.begin(), v.end());
    }
    // A byte string left in place.
    ByteView bytes_view() {
        uint64_t n = u64();
        // Compared while n is still 64 bits wide. After the cast, a huge length could shrink to a
        // small one where size_t is narrower, and pass the check in take.
        if (n > remaining()) throw Fail{CODEC_EOF_TEXT};
        return ByteView(take(static_cast<size_t>(n)), static_cast<size_t>(n));
    }
    size_t position() const { return pos_; }
    bool tag() {
        uint8_t t = u8();
        // Only 0 and 1 are accepted, so a misaligned or damaged record tends to stop here instead
        // of being read on as if the value were present.
        if (t > 1)
            throw Fail{std::string(CODEC_BAD_TAG_TEXT) + std::to_string(t) + ", expected 0 or 1"};
        return t == 1;
    }
    // Reads a count, then calls element that many times. The callback has to consume at least one
    // byte per call: that is what ends the loop with Fail when the stored count is larger than the
    // input can hold.
    template <typename T, typename F>
    std::vector<T> list(F&& element) {
        uint64_t n = u64();
        std::vector<T> out;
        // Every element takes at least one input byte, so the input bounds the count too.
        uint64_t room = std::min<uint64_t>(remaining(), MAX_RESERVE_BYTES / sizeof(T));
        // The stored count only lowers the reservation. A count of 1000000 with 10 bytes left
        // reserves at most 10 elements, and decoding then fails when those bytes run out. A long
        // valid list simply grows past the reservation.
        out.reserve(static_cast<size_t>(std::min<uint64_t>(n, room)));
        for (uint64_t i = 0; i < n; ++i) out.push_back(element());
        return out;
    }
    std::vector<Bytes> byte_list() {
        return list<Bytes>([this] { return bytes(); });
    }
    size_t remaining() const { return in_.size() - pos_; }

private:
    // The one place where the cursor moves. Comparing n with what remains, instead of adding it to
    // pos_, cannot overflow, and it keeps pos_ within the input so that remaining() does not wrap.
    // On a shortfall the cursor stays where it was.
    const uint8_t* take(size_t n) {
        if (n > remaining()) throw Fail{CODEC_EOF_TEXT};
        const uint8_t* p = in_.data() + pos_;
        pos_ += n;
        return p;
    }
    unsigned __int128 le(int n) {
        const uint8_t* p = take(static_cast<size_t>(n));
        unsigned __int128 v = 0;
        // Starts from the last byte, which is the highest: 02 01 00 00 gives 0x0102. Since n is 4,
        // 8 or 16, nothing is shifted out of the 128 bits, and the casts in u32 and u64 lose
        // nothing.
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
    ByteView in_;
    size_t pos_ = 0;
};

// T has to be named by the caller, as it appears only in the result type. Only Fail becomes an
// error value; other exceptions, such as a failed allocation, pass through. The reader's remaining
// bytes are not checked, which is what lets longer input decode.
template <typename T, typename F>
Decoded<T> run(ByteView in, F&& body) {
    try {
        Reader r(in);
        return body(r);
    } catch (const Fail& f) {
        return std::unexpected(f.text);
    }
}

// Exact encoded size: 8 bytes of count, then 8 of length plus the content for each string. Strings
// of 3 and 5 bytes give 8 + 11 + 13 = 32.
size_t byte_list_size(const std::vector<Bytes>& list) {
    size_t n = 8;
    for (const auto& b : list) n += 8 + b.size();
    return n;
}

// Writes the 48-byte entry, 32 of address and 16 of amount, shared by the height reward list and
// the undo record. A change here alters both formats and has to be matched in read_addr_amount.
void write_addr_amount(Writer& w, const AddrAmount& e) {
    w.h256(e.addr);
    w.u128(e.amount);
}

AddrAmount read_addr_amount(Reader& r) {
    AddrAmount e;
    e.addr = r.h256();
    e.amount = r.u128();
    return e;
}

}  // namespace

Bytes encode_block(const Block& block) {
    const Header& h = block.header;
    // 252 is the header: 220 bytes for the integers and hashes, and the remaining 32 for extra.
    Writer w(252 + byte_list_size(block.txs) + byte_list_size(block.msgs) +
             byte_list_size(block.priv_msgs));
    w.u32(h.version);
    w.h256(h.prev_hash);
    w.h256(h.merkle_tx);
    w.h256(h.merkle_pub);
    w.h256(h.merkle_priv);
    w.u64(h.timestamp);
    w.h256(h.target);
    w.u64(h.nonce);
    w.u64(h.height);
    // The width of extra is not stored; the decoder takes it from the array type, so resizing the
    // array would shift every field after it.
    w.fixed(h.extra.data(), h.extra.size());
    w.h256(h.miner);
    w.byte_list(block.txs);
    w.byte_list(block.msgs);
    w.byte_list(block.priv_msgs);
    return w.take();
}

// Several neighbouring fields are plain 32-byte hashes, so reading two of them in the wrong order
// would raise no error and just swap their values.
Decoded<Block> decode_block(ByteView in) {
    return run<Block>(in, [](Reader& r) {
        Block b;
        Header& h = b.header;
        h.version = r.u32();
        h.prev_hash = r.h256();
        h.merkle_tx = r.h256();
        h.merkle_pub = r.h256();
        h.merkle_priv = r.h256();
        h.timestamp = r.u64();
        h.target = r.h256();
        h.nonce = r.u64();
        h.height = r.u64();
        r.fixed(h.extra.data(), h.extra.size());
        h.miner = r.h256();
        b.txs = r.byte_list();
        b.msgs = r.byte_list();
        b.priv_msgs = r.byte_list();
        return b;
    });
}

// The fields add up to 8 + 32 + 8 + 32 + 32 = 112, the value of BLOCK_META_SIZE; adding a field
// means changing that constant too.
Bytes encode_block_meta(const BlockMeta& m) {
    Writer w(BLOCK_META_SIZE);
    w.u64(m.height);
    w.h256(m.target);
    w.u64(m.timestamp);
    w.h256(m.prev);
    w.h256(m.cum_work_be);
    return w.take();
}

Decoded<BlockMeta> decode_block_meta(ByteView in) {
    return run<BlockMeta>(in, [](Reader& r) {
        BlockMeta m;
        m.height = r.u64();
        m.target = r.h256();
        m.timestamp = r.u64();
        m.prev = r.h256();
        m.cum_work_be = r.h256();
        return m;
    });
}

Bytes encode_pending_items(const std::vector<PendingItem>& items) {
    size_t n = 8;
    // 16 is the height and the length field, 8 bytes each, ahead of the raw bytes.
    for (const auto& it : items) n += 16 + it.raw.size();
    Writer w(n);
    w.u64(items.size());
    for (const auto& it : items) {
        w.u64(it.height);
        w.bytes(it.raw);
    }
    return w.take();
}

// Offsets count from the start of the input, including the list's count. A single item with 5 raw
// bytes has begin 8, its length field at 16, raw_begin 24 and end 29.
Decoded<std::vector<PendingItemSpan>> locate_pending_items(ByteView in) {
    return run<std::vector<PendingItemSpan>>(in, [](Reader& r) {
        return r.list<PendingItemSpan>([&r] {
            PendingItemSpan s;
            s.begin = r.position();
            s.height = r.u64();
            ByteView raw = r.bytes_view();
            s.end = r.position();
            // The view ends where the cursor stands, so going back by its size gives its start,
            // past the length field: 29 - 5 = 24.
            s.raw_begin = s.end - raw.size();
            return s;
        });
    });
}

// Builds on locate_pending_items, so both accept the same input. Its spans were checked against
// this same input, so the slices below stay in range, and the reservation counts items that were
// really found.
Decoded<std::vector<PendingItem>> decode_pending_items(ByteView in) {
    auto spans = locate_pending_items(in);
    if (!spans) return std::unexpected(spans.error());
    std::vector<PendingItem> items;
    items.reserve(spans->size());
    for (const PendingItemSpan& s : *spans) {
        items.push_back({s.height, Bytes(in.begin() + static_cast<std::ptrdiff_t>(s.raw_begin),
                                         in.begin() + static_cast<std::ptrdiff_t>(s.end))});
    }
    return items;
}

Bytes encode_byte_lists(const std::vector<Bytes>& lists) {
    Writer w(byte_list_size(lists));
    w.byte_list(lists);
    return w.take();
}

Decoded<std::vector<Bytes>> decode_byte_lists(ByteView in) {
    return run<std::vector<Bytes>>(in, [](Reader& r) { return r.byte_list(); });
}

Bytes encode_addr_amount_list(const std::vector<AddrAmount>& entries) {
    Writer w(8 + 48 * entries.size());
    w.u64(entries.size());
    for (const auto& e : entries) write_addr_amount(w, e);
    return w.take();
}

Decoded<std::vector<AddrAmount>> decode_addr_amount_list(ByteView in) {
    return run<std::vector<AddrAmount>>(
        in, [](Reader& r) { return r.list<AddrAmount>([&r] { return read_addr_amount(r); }); });
}

Bytes encode_reward_by_addr_list(const std::vector<RewardByAddrEntry>& entries) {
    // 24 is 8 bytes of height and 16 of amount; the address is left out because it is already in
    // the record's key.
    Writer w(8 + 24 * entries.size());
    w.u64(entries.size());
    for (const auto& e : entries) {
        w.u64(e.height);
        w.u128(e.amount);
    }
    return w.take();
}

Decoded<std::vector<RewardByAddrEntry>> decode_reward_by_addr_list(ByteView in) {
    return run<std::vector<RewardByAddrEntry>>(in, [](Reader& r) {
        return r.list<RewardByAddrEntry>([&r] {
            RewardByAddrEntry e;
            e.height = r.u64();
            e.amount = r.u128();
            return e;
        });
    });
}

Bytes encode_hash_list(const std::vector<H256>& hashes) {
    Writer w(8 + 32 * hashes.size());
    w.u64(hashes.size());
    for (const auto& h : hashes) w.h256(h);
    return w.take();
}

Decoded<std::vector<H256>> decode_hash_list(ByteView in) {
    return run<std::vector<H256>>(
        in, [](Reader& r) { return r.list<H256>([&r] { return r.h256(); }); });
}

Bytes encode_undo(const UndoDelta& u) {
    return encode_undo_with_items(u, u.included_tx_raws, u.included_pub_raws, u.included_priv_raws);
}

// The size is an upper bound, not the exact length. EMPTY_UNDO_SIZE is seven 8-byte counts and two
// tags, 58 in all; 56 is an enqueued reward, added even if there is none; and byte_list_size
// counts the three item lists' counts a second time. An empty record thus reserves 58 + 56 + 24 =
// 138 bytes and writes 58.
Bytes encode_undo_with_items(const UndoDelta& u, const std::vector<Bytes>& tx_raws,
                             const std::vector<Bytes>& pub_raws,
                             const std::vector<Bytes>& priv_raws) {
    // Room for the whole record up front: with a block's items it runs to megabytes.
    size_t size = EMPTY_UNDO_SIZE + 48 * (u.balance_add.size() + u.balance_sub.size()) +
                  40 * u.nonces_set.size() + 56 + byte_list_size(tx_raws) +
                  byte_list_size(pub_raws) + byte_list_size(priv_raws);
    // 41 is the name's length field, the tag and a 32-byte owner, 8 + 1 + 32, also counted when
    // there is no previous owner.
    for (const auto& e : u.channel_set) size += 41 + e.name.size();
    if (u.matured_at_h) size += 16 + 48 * u.matured_at_h->entries.size();
    Writer w(size);
    w.u64(u.balance_add.size());
    for (const auto& e : u.balance_add) write_addr_amount(w, e);
    w.u64(u.balance_sub.size());
    for (const auto& e : u.balance_sub) write_addr_amount(w, e);
    w.u64(u.nonces_set.size());
    for (const auto& e : u.nonces_set) {
        w.h256(e.addr);
        w.u64(e.prev_nonce);
    }
    w.u64(u.channel_set.size());
    for (const auto& e : u.channel_set) {
        w.bytes(e.name);
        // The tag keeps "had no owner" apart from any owner value, which revert_undo needs to
        // choose between deleting the record and writing it.
        w.u8(e.prev_owner ? 1 : 0);
        if (e.prev_owner) w.h256(*e.prev_owner);
    }
    w.u8(u.enqueued_reward ? 1 : 0);
    if (u.enqueued_reward) {
        w.u64(u.enqueued_reward->height);
        w.h256(u.enqueued_reward->addr);
        w.u128(u.enqueued_reward->amount);
    }
    w.u8(u.matured_at_h ? 1 : 0);
    if (u.matured_at_h) {
        w.u64(u.matured_at_h->height);
        w.u64(u.matured_at_h->entries.size());
        for (const auto& e : u.matured_at_h->entries) write_addr_amount(w, e);
    }
    w.byte_list(tx_raws);
    w.byte_list(pub_raws);
    w.byte_list(priv_raws);
    return w.take();
}

// Follows encode_undo_with_items field by field; a new field has to go into both at the same
// place. A tag of 0 leaves the optional empty, and the next field starts right after the tag.
Decoded<UndoDelta> decode_undo(ByteView in) {
    return run<UndoDelta>(in, [](Reader& r) {
        UndoDelta u;
        auto addr_amount = [&r] { return read_addr_amount(r); };
        u.balance_add = r.list<AddrAmount>(addr_amount);
        u.balance_sub = r.list<AddrAmount>(addr_amount);
        u.nonces_set = r.list<NonceUndo>([&r] {
            NonceUndo e;
            e.addr = r.h256();
            e.prev_nonce = r.u64();
            return e;
        });
        u.channel_set = r.list<ChannelUndo>([&r] {
            ChannelUndo e;
            e.name = r.bytes();
            if (r.tag()) e.prev_owner = r.h256();
            return e;
        });
        if (r.tag()) {
            EnqueuedReward e;
            e.height = r.u64();
            e.addr = r.h256();
            e.amount = r.u128();
            u.enqueued_reward = e;
        }
        if (r.tag()) {
            MaturedAt m;
            m.height = r.u64();
            m.entries = r.list<AddrAmount>(addr_amount);
            u.matured_at_h = std::move(m);
        }
        u.included_tx_raws = r.byte_list();
        u.included_pub_raws = r.byte_list();
        u.included_priv_raws = r.byte_list();
        return u;
    });
}

Bytes encode_applying_marker(const ApplyingBlockMarker& m) {
    // The longer form: 32 + 8 + 1 + 32 + 8 = 81. Without a previous tip the 32 bytes are not
    // written, which leaves 49.
    Writer w(81);
    w.h256(m.hash);
    w.u64(m.height);
    w.u8(m.prev_best_tip ? 1 : 0);
    if (m.prev_best_tip) w.h256(*m.prev_best_tip);
    w.u64(m.started_unix_secs);
    return w.take();
}

Decoded<ApplyingBlockMarker> decode_applying_marker(ByteView in) {
    return run<ApplyingBlockMarker>(in, [](Reader& r) {
        ApplyingBlockMarker m;
        m.hash = r.h256();
        m.height = r.u64();
        if (r.tag()) m.prev_best_tip = r.h256();
        m.started_unix_secs = r.u64();
        return m;
    });
}

// Highest byte first, so 258 ends in 01 02 after six zero bytes. In this form byte-wise comparison
// sorts like the numbers, which suits heights used in keys.
Bytes encode_u64_be(uint64_t v) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
    return out;
}

// The loop alone would take any length, reading a short value as a smaller number and dropping the
// high bytes of a long one, so the size is checked first.
std::optional<uint64_t> decode_u64_be(ByteView in) {
    if (in.size() != 8) return std::nullopt;
    uint64_t v = 0;
    for (uint8_t b : in) v = (v << 8) | b;
    return v;
}

// Lowest byte first, the reverse of encode_u64_be: 258 is stored as 02 01 and then 14 zero bytes.
// The two forms are not interchangeable.
Bytes encode_balance(Atoms v) {
    Bytes out(16);
    for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

std::optional<Atoms> decode_balance(ByteView in) {
    if (in.size() != 16) return std::nullopt;
    Atoms v = 0;
    // Goes from the highest byte down to the lowest, so 02 01 followed by zeros gives 258 again.
    for (int i = 15; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

}  // namespace varnok
