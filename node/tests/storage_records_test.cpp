/*
 * Checks the stored byte form of the database records in memory, without opening a database. A
 * table of goldens pairs each value with its expected hex, and one test runs every row through
 * encoding, decoding, truncation and trailing bytes. Further tests change single bytes or counts
 * at computed offsets to reach the decoders' error paths. The global allocation functions are
 * replaced for the whole binary, but sizes are recorded only while g_track is on, which the
 * huge-count test switches around a single decode call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "encoding_samples.h"
#include "storage/records.h"

// Largest single allocation made while tracking is on: shows whether a decoder trusted a
// stored count when reserving memory.
namespace {
// Atomic because operator new may be called from any thread of the binary, including ones the
// tests did not start.
std::atomic<bool> g_track{false};
std::atomic<size_t> g_largest{0};
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The default array form forwards here, so ordinary containers are covered as well. Nothing in
// this function may allocate through new, or it would call itself.
void* operator new(size_t n) {
    if (g_track.load(std::memory_order_relaxed)) {
        size_t seen = g_largest.load(std::memory_order_relaxed);
        // On failure the exchange reloads seen, and the loop stops once a larger size is recorded.
        // With n = 100 and seen = 40, another thread storing 120 makes the exchange fail, and 100
        // > 120 then ends the loop without lowering the maximum.
        while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
        }
    }
    // malloc(0) may return null, which would be mistaken for exhausted memory, so a request for
    // zero bytes asks for one.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory now comes from malloc, so it has to go back through free, which accepts null as delete
// must.
void operator delete(void* p) noexcept {
    std::free(p);
}
// Compilers may call this form when they know the size. The size is not needed, and both forms
// must end in the same free.
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace varnok {
namespace {

using samples::h;
using samples::rep;

// A malformed literal fails the running test and names the text, then yields empty bytes so that
// the remaining checks still run.
Bytes hex(std::string_view s) {
    auto b = from_hex(s);
    EXPECT_TRUE(b.has_value()) << s;
    return b.value_or(Bytes{});
}

// Every hash field has its own byte and the integers have unequal bytes, so exchanged fields or a
// wrong byte order change the output. The list between txs and priv_msgs stays empty, and
// priv_msgs starts with an empty item, to cover both kinds of emptiness.
Block sample_block() {
    Block b;
    Header& hd = b.header;
    hd.version = 0x20000000;
    hd.prev_hash = h(0x11);
    hd.merkle_tx = h(0x22);
    hd.merkle_pub = h(0x33);
    hd.merkle_priv = h(0x44);
    hd.timestamp = 0x0102030405060708ULL;
    hd.target = h(0x55);
    hd.nonce = 0x1122334455667788ULL;
    hd.height = 256;
    hd.extra.fill(0x66);
    hd.miner = h(0x77);
    b.txs = {{0xab, 0xcd}};
    b.priv_msgs = {{}, {0x01}};
    return b;
}

// The entry has no previous owner, so the optional inside the list is written as a lone zero tag.
// Callers pass names of different lengths and compute offsets from them.
UndoDelta undo_with_channel(Bytes name) {
    UndoDelta u;
    u.channel_set = {{std::move(name), std::nullopt}};
    return u;
}

// Sets both optionals and gives entries to every list but included_pub_raws. The amount of 2^64
// needs the upper half of the 16-byte form, so an encoder that kept only 64 bits would be caught.
UndoDelta full_undo() {
    UndoDelta u;
    u.balance_add = {{h(1), 5}};
    u.balance_sub = {{h(2), Atoms{1} << 64}};
    u.nonces_set = {{h(3), 7}};
    u.channel_set = {{{'x'}, h(4)}};
    u.enqueued_reward = EnqueuedReward{9, h(5), 1};
    u.matured_at_h = MaturedAt{3, {{h(6), 2}}};
    u.included_tx_raws = {{0xee}};
    u.included_priv_raws = {{}};
    return u;
}

// One record kind: a value, its expected bytes, and a decode-then-encode round trip.
struct Golden {
    // Names the row in the trace output, since one loop runs all kinds of record.
    const char* name;
    Bytes expected;
    // Hides the record type behind a call without arguments, which lets rows of different types
    // share one vector.
    std::function<Bytes()> encode;
    // Decodes and re-encodes; nullopt when decoding fails.
    std::function<std::optional<Bytes>(ByteView)> reencode;
};

// Ties a value to its encoder and decoder. The lambdas hold copies of all three, because they run
// after this call has returned.
template <typename T, typename Enc, typename Dec>
Golden golden(const char* name, std::string expected_hex, T value, Enc enc, Dec dec) {
    return Golden{name, hex(expected_hex), [value, enc] { return enc(value); },
                  [value, enc, dec](ByteView in) -> std::optional<Bytes> {
                      // The decoded value is compared with the original as well as re-encoded.
                      // Bytes alone would not reveal a field that the decoder misread and the
                      // encoder wrote back the same way.
                      auto d = dec(in);
                      if (!d) return std::nullopt;
                      EXPECT_TRUE(*d == value);
                      return enc(*d);
                  }};
}

std::vector<Golden> goldens() {
    std::vector<Golden> g;
    // Integers are little-endian: version 0x20000000 gives 00000020 and height 256 gives
    // 0001000000000000. After the header, each list is an 8-byte count followed by items with
    // their own 8-byte length, so the empty middle list is just eight zero bytes.
    g.push_back(golden("block",
                       "00000020" + rep("11", 32) + rep("22", 32) + rep("33", 32) + rep("44", 32) +
                           "0807060504030201" + rep("55", 32) + "8877665544332211" +
                           "0001000000000000" + rep("66", 32) + rep("77", 32) + "0100000000000000" +
                           "0200000000000000" + "abcd" + "0000000000000000" + "0200000000000000" +
                           "0000000000000000" + "0100000000000000" + "01",
                       sample_block(), encode_block, decode_block));
    // The last hash has only its final byte set, which shows that hashes are stored in index order
    // and not reversed like the integers.
    g.push_back(golden("block meta",
                       "0807060504030201" + rep("aa", 32) + "1000000000000000" + rep("bb", 32) +
                           rep("00", 31) + "05",
                       BlockMeta{0x0102030405060708ULL, h(0xaa), 16, h(0xbb),
                                 [] {
                                     H256 w;
                                     w.bytes[31] = 5;
                                     return w;
                                 }()},
                       encode_block_meta, decode_block_meta));
    // Each item is height, length, bytes. The first has height 1 and length 1, which would look
    // the same if swapped; the second, with height 256 and length 0, settles the order.
    g.push_back(golden("pending items",
                       "0200000000000000"
                       "0100000000000000"
                       "0100000000000000"
                       "aa"
                       "0001000000000000"
                       "0000000000000000",
                       std::vector<PendingItem>{{1, {0xaa}}, {256, {}}}, encode_pending_items,
                       decode_pending_items));
    g.push_back(golden("byte lists",
                       "0200000000000000"
                       "0300000000000000"
                       "616263"
                       "0000000000000000",
                       std::vector<Bytes>{{'a', 'b', 'c'}, {}}, encode_byte_lists,
                       decode_byte_lists));
    // The amount 2^64 + 1 sets the lowest bit of both 8-byte halves, so losing or exchanging a
    // half cannot go unnoticed unless both are equal, and the row below uses 3 to separate them.
    g.push_back(golden("rewards by height",
                       "0100000000000000" + rep("09", 32) +
                           "0100000000000000"
                           "0100000000000000",
                       std::vector<AddrAmount>{{h(9), (Atoms{1} << 64) + 1}},
                       encode_addr_amount_list, decode_addr_amount_list));
    // The second entry holds the largest height and the largest amount, 8 and 16 bytes of ff, to
    // show that neither is narrowed on the way.
    g.push_back(golden("rewards by address",
                       "0200000000000000"
                       "0200000000000000"
                       "03" +
                           rep("00", 15) + "ffffffffffffffff" + rep("ff", 16),
                       std::vector<RewardByAddrEntry>{{2, 3}, {~uint64_t{0}, ~Atoms{0}}},
                       encode_reward_by_addr_list, decode_reward_by_addr_list));
    // Hashes have a fixed size, so they follow the count directly without a length of their own.
    g.push_back(golden("children", "0200000000000000" + rep("01", 32) + rep("02", 32),
                       std::vector<H256>{h(1), h(2)}, encode_hash_list, decode_hash_list));
    // The first 24 zero bytes are the counts of three empty lists. The channel entry follows as
    // count, name length, name and a zero tag for its owner, then come two zero tags for the
    // absent optionals and three more empty counts.
    g.push_back(golden("undo, one channel entry",
                       rep("00", 24) +
                           "0100000000000000"
                           "0200000000000000"
                           "6162"
                           "00"
                           "00"
                           "00" +
                           rep("00", 24),
                       undo_with_channel({'a', 'b'}), encode_undo, decode_undo));
    g.push_back(golden("undo, every field",
                       "0100000000000000" + rep("01", 32) + "05" + rep("00", 15) +  // balance_add
                           "0100000000000000" + rep("02", 32) +
                           "0000000000000000"
                           "01" +
                           rep("00", 7) +                                             // sub
                           "0100000000000000" + rep("03", 32) + "0700000000000000" +  // nonces_set
                           "0100000000000000"
                           "0100000000000000"
                           "78"
                           "01" +
                           rep("04", 32) +  // channel_set
                           "01"
                           "0900000000000000" +
                           rep("05", 32) + "01" + rep("00", 15) +  // enqueued_reward
                           "01"
                           "0300000000000000"
                           "0100000000000000" +
                           rep("06", 32) + "02" + rep("00", 15) +
                           "0100000000000000"
                           "0100000000000000"
                           "ee" +                // tx raws
                           "0000000000000000" +  // pub raws
                           "0100000000000000"
                           "0000000000000000",  // priv raws
                       full_undo(), encode_undo, decode_undo));
    // The same record with its item lists passed apart; the value's own lists are not used.
    g.push_back(golden(
        "undo, items given apart", to_hex(encode_undo(full_undo())), full_undo(),
        [](const UndoDelta& u) {
            UndoDelta bare = u;
            // These decoys differ from the real items in content and number. If the encoder looked
            // at the record's own lists, the output would differ from the expected bytes.
            bare.included_tx_raws = {{0x99}, {0x98}};
            bare.included_pub_raws = {{0x97}};
            bare.included_priv_raws.clear();
            return encode_undo_with_items(bare, u.included_tx_raws, u.included_pub_raws,
                                          u.included_priv_raws);
        },
        decode_undo));
    // An absent tip takes only its zero tag, so the record is 32 + 8 + 1 + 8 = 49 bytes. With a
    // tip, in the next row, it is 81.
    g.push_back(golden("marker without previous tip",
                       rep("0c", 32) + "0a00000000000000"
                                       "00"
                                       "6400000000000000",
                       ApplyingBlockMarker{h(0x0c), 10, std::nullopt, 100}, encode_applying_marker,
                       decode_applying_marker));
    g.push_back(golden("marker with previous tip",
                       rep("0c", 32) +
                           "0a00000000000000"
                           "01" +
                           rep("0d", 32) + "6400000000000000",
                       ApplyingBlockMarker{h(0x0c), 10, h(0x0d), 100}, encode_applying_marker,
                       decode_applying_marker));
    return g;
}

TEST(StorageRecords, GoldenBytesRoundTripAndTruncation) {
    for (const auto& g : goldens()) {
        SCOPED_TRACE(g.name);
        Bytes enc = g.encode();
        // Compared as hex so that a mismatch prints in the notation of the table above.
        EXPECT_EQ(to_hex(enc), to_hex(g.expected));

        // Decodes the expected bytes and not the encoder's output, so an encoder and decoder that
        // are wrong in matching ways cannot confirm each other.
        auto back = g.reencode(g.expected);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, g.expected);

        // Every byte is needed: any shorter input fails.
        for (size_t n = 0; n < g.expected.size(); ++n)
            EXPECT_FALSE(g.reencode(ByteView(g.expected.data(), n)).has_value()) << "length " << n;

        // Trailing bytes after a complete record are ignored.
        Bytes longer = g.expected;
        // Re-encoding must give the original length again, which shows that the extra byte was
        // skipped and not taken into the last field.
        longer.push_back(0x5a);
        auto again = g.reencode(longer);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, g.expected);
    }
}

// The pool rewrites lists by copying item records; that is only sound when the located
// records are exactly the encoder's bytes and the locator accepts what the decoder accepts.
TEST(StorageRecords, LocatedPendingRecordsAreTheEncodedItems) {
    // Covers a normal item, one with no bytes at all, and a height that uses all eight bytes. The
    // empty one checks that the raw part may begin and end at the same offset.
    std::vector<PendingItem> items = {{7, {0xaa, 0xbb}}, {0, {}}, {0x0102030405060708ULL, {0x5a}}};
    Bytes enc = encode_pending_items(items);
    Bytes tail = enc;
    tail.push_back(0x99);  // ignored, as after any complete record
    auto spans = locate_pending_items(tail);
    ASSERT_TRUE(spans.has_value());
    ASSERT_EQ(spans->size(), items.size());
    // Starts from the 8-byte count, which belongs to no item; the loop then appends the located
    // records one after another.
    Bytes rebuilt(enc.begin(), enc.begin() + 8);
    for (size_t i = 0; i < items.size(); ++i) {
        // The span runs from begin to end over height, length and content, while raw_begin marks
        // the content alone. For the first item, these are offsets 8, 26 and 24: 8 for the count,
        // then 8 + 8 + 2 bytes of record.
        const PendingItemSpan& s = (*spans)[i];
        EXPECT_EQ(s.height, items[i].height);
        EXPECT_EQ(Bytes(tail.begin() + s.raw_begin, tail.begin() + s.end), items[i].raw);
        rebuilt.insert(rebuilt.end(), tail.begin() + s.begin, tail.begin() + s.end);
    }
    // Equality with the encoder's output shows that the spans leave no gap, do not overlap and
    // exclude the trailing byte.
    EXPECT_EQ(rebuilt, enc);

    // Tries each prefix from nothing to the full 59 bytes. Both functions must agree at every
    // length, or a list could be accepted by one and refused by the other.
    for (size_t n = 0; n <= enc.size(); ++n) {
        ByteView cut(enc.data(), n);
        EXPECT_EQ(locate_pending_items(cut).has_value(), decode_pending_items(cut).has_value())
            << "length " << n;
    }
}

TEST(StorageRecords, SizesOfTypicalRecords) {
    Block empty;
    // The header takes 252 bytes: 4 for the version, 24 for three integers and 224 for seven
    // 32-byte fields. Three empty list counts add 24.
    EXPECT_EQ(encode_block(empty).size(), 276u);
    Block coinbase_only;
    coinbase_only.txs = {Bytes(73, 0x01)};
    // One item adds its 8-byte length and 73 bytes of content to the 276.
    EXPECT_EQ(encode_block(coinbase_only).size(), 357u);
    EXPECT_EQ(encode_block_meta(BlockMeta{}).size(), BLOCK_META_SIZE);
    // Seven empty lists take 56 bytes and two absent optionals one tag byte each.
    EXPECT_EQ(encode_undo(UndoDelta{}).size(), 58u);
    EXPECT_EQ(to_hex(encode_pending_items({})), "0000000000000000");
    EXPECT_EQ(to_hex(encode_byte_lists({})), "0000000000000000");
    EXPECT_EQ(to_hex(encode_addr_amount_list({})), "0000000000000000");
    EXPECT_EQ(to_hex(encode_reward_by_addr_list({})), "0000000000000000");
}

TEST(StorageRecords, UndoOneByteShortOfEmptyFails) {
    Bytes rec = encode_undo(UndoDelta{});
    // Leaves 57 bytes, so the count of the last list is one byte short. Even a record that holds
    // nothing must be complete.
    rec.pop_back();
    auto d = decode_undo(rec);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), CODEC_EOF_TEXT);
}

TEST(StorageRecords, OptionalTagOutsideZeroOrOneFails) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<bool(ByteView)> decodes;
        std::function<std::string(ByteView)> error;
    };
    auto undo_ok = [](ByteView b) { return decode_undo(b).has_value(); };
    auto undo_err = [](ByteView b) { return decode_undo(b).error(); };
    Bytes enqueued_tag = encode_undo(UndoDelta{});
    // Four counts of 8 bytes put the first tag at offset 32. Since that optional is absent, the
    // second tag follows immediately at 33.
    enqueued_tag[32] = 2;  // after the four empty lists
    Bytes matured_tag = encode_undo(UndoDelta{});
    matured_tag[33] = 0xff;
    Bytes channel_tag = encode_undo(undo_with_channel({'a'}));
    // Skips three empty lists, the number of channel entries, the name's length and its single
    // byte, which gives offset 41.
    channel_tag[24 + 8 + 8 + 1] = 2;
    Bytes marker_tag = encode_applying_marker(ApplyingBlockMarker{});
    // The tag comes after the 32-byte hash and the 8-byte height.
    marker_tag[40] = 7;
    std::vector<Case> cases = {
        {"enqueued_reward", enqueued_tag, undo_ok, undo_err},
        {"matured_at_h", matured_tag, undo_ok, undo_err},
        {"channel previous owner", channel_tag, undo_ok, undo_err},
        {"marker previous tip", marker_tag,
         [](ByteView b) { return decode_applying_marker(b).has_value(); },
         [](ByteView b) { return decode_applying_marker(b).error(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must stop the case on failure, because the error text may only be asked for when
        // decoding did not succeed.
        ASSERT_FALSE(c.decodes(c.bytes));
        // Tests only the start of the message, so the decoder may add details after the common
        // text.
        EXPECT_EQ(c.error(c.bytes).rfind(CODEC_BAD_TAG_TEXT, 0), 0u) << c.error(c.bytes);
    }
}

TEST(StorageRecords, HugeStoredCountReservesNoMemoryForIt) {
    struct Case {
        const char* name;
        uint64_t count;
        std::function<bool(ByteView)> decodes;
    };
    std::vector<Case> cases = {
        {"pending items 2^40", uint64_t{1} << 40,
         [](ByteView b) { return decode_pending_items(b).has_value(); }},
        {"located pending items 2^40", uint64_t{1} << 40,
         [](ByteView b) { return locate_pending_items(b).has_value(); }},
        {"rewards by height 2^24", uint64_t{1} << 24,
         [](ByteView b) { return decode_addr_amount_list(b).has_value(); }},
        {"rewards by address 2^24", uint64_t{1} << 24,
         [](ByteView b) { return decode_reward_by_addr_list(b).has_value(); }},
        {"byte lists 2^24", uint64_t{1} << 24,
         [](ByteView b) { return decode_byte_lists(b).has_value(); }},
        {"children 2^24", uint64_t{1} << 24,
         [](ByteView b) { return decode_hash_list(b).has_value(); }},
        {"undo balance list 2^60", uint64_t{1} << 60,
         [](ByteView b) { return decode_undo(b).has_value(); }},
        {"string length 2^62", uint64_t{1} << 62,
         [](ByteView b) {
             // Puts the tested number in the place of a string length instead of a list count.
             // Cutting to 8 bytes keeps the count of 1 and drops the empty string's own length,
             // and b then supplies the huge one.
             Bytes one_string = encode_byte_lists({{}});  // count 1, then the length below
             one_string.resize(8);
             one_string.insert(one_string.end(), b.begin(), b.end());
             return decode_byte_lists(one_string).has_value();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in(8);
        // Written little-endian like the stored counts: 2^40 sets byte 5 to 1 and leaves the
        // others zero.
        for (int i = 0; i < 8; ++i) in[i] = static_cast<uint8_t>(c.count >> (8 * i));
        in.push_back(0x01);  // a few bytes of a first element, never enough
        g_largest = 0;
        // Tracking encloses the decode call alone, after the maximum was reset, so building the
        // input and reporting results do not count towards it.
        g_track = true;
        bool ok = c.decodes(in);
        g_track = false;
        EXPECT_FALSE(ok);
        // The limit is 2 MiB. Reserving for 2^24 hashes of 32 bytes would ask for 512 MiB, so a
        // decoder that believes the count exceeds it by far, while a modest fixed reservation
        // passes.
        EXPECT_LE(g_largest.load(), size_t{2} << 20);
    }
}

TEST(StorageRecords, RawKeyAndValueForms) {
    struct U64Case {
        uint64_t v;
        const char* be_hex;
    };
    // The value 0x0102030405060708 has eight different bytes, so any misplaced byte shows; 256 is
    // the smallest value that needs a second byte.
    for (const auto& c : std::vector<U64Case>{{0, "0000000000000000"},
                                              {1, "0000000000000001"},
                                              {256, "0000000000000100"},
                                              {0x0102030405060708ULL, "0102030405060708"}}) {
        EXPECT_EQ(to_hex(encode_u64_be(c.v)), c.be_hex);
        EXPECT_EQ(decode_u64_be(hex(c.be_hex)), c.v);
    }
    // Height keys sort bytewise in numeric order.
    EXPECT_LT(encode_u64_be(255), encode_u64_be(256));
    // A second carry, from 0000ffff to 00010000 in the low bytes. Little-endian keys would sort
    // the other way round here, and a scan by height would leave numeric order.
    EXPECT_LT(encode_u64_be(65535), encode_u64_be(65536));

    // Balances are little-endian over 16 bytes, the opposite of the height keys, because they are
    // values and need no sort order.
    EXPECT_EQ(to_hex(encode_balance(1)), "01" + rep("00", 15));
    // 2^120 is the lowest bit of the most significant byte, so it must appear in the last
    // position.
    EXPECT_EQ(to_hex(encode_balance(Atoms{1} << 120)), rep("00", 15) + "01");
    EXPECT_EQ(decode_balance(hex("0201" + rep("00", 14))), Atoms{0x0102});
    EXPECT_EQ(decode_balance(encode_balance(~Atoms{0})), ~Atoms{0});

    // Wrong lengths are not values.
    EXPECT_FALSE(decode_u64_be(hex("00000000000001")).has_value());
    // Too long is refused just like too short. These plain values have one exact length, whereas
    // the record decoders above ignore trailing bytes.
    EXPECT_FALSE(decode_u64_be(hex("000000000000000100")).has_value());
    EXPECT_FALSE(decode_balance(hex(rep("00", 15))).has_value());
    EXPECT_FALSE(decode_balance(hex(rep("00", 17))).has_value());
}

}  // namespace
}  // namespace varnok
