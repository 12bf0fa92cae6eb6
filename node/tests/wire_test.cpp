/*
 * Checks the byte encoding of coinbase, transfer, public message and private message items against
 * layouts written out by hand as hex. The layout functions list fields with offsets, join() turns
 * them into bytes, and the tests compare those bytes with what enc() writes and feed them to
 * dec(), with sample items as the expected values. Error tests take a layout apart by field index
 * and put a damaged part in its place, so adding or reordering a field means revisiting those
 * indexes. Private messages are only decoded here, while the other three kinds also go through the
 * encoder. Death tests cover input on which the encoder ends the process, and a table covers the
 * UTF-8 check.
 */
#include "wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "encoding_samples.h"

namespace varnok {
namespace {

using namespace samples;
using Kind = WireErr::Kind;

const WireErr EOF_ERR{Kind::Eof};
const WireErr CHANNEL_LEN{Kind::Malformed, 0, "channel length must be 1..=32"};
const WireErr CHANNEL_CHARSET{Kind::Malformed, 0, "channel charset must be [a-z0-9]"};
const WireErr SIG_LEN{Kind::Malformed, 0, "sig must be 64 bytes"};

// One field of a layout: its documented offset and its bytes in hex.
struct Field {
    // Counted from the start of the item, with the tag byte at 0.
    size_t offset;
    std::string hex;
};

// Joins the fields, checking that each one starts where the layout says.
Bytes join(const std::vector<Field>& fields) {
    Bytes out;
    for (const auto& f : fields) {
        // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that
        // returns a value. A wrong offset is recorded as a failure and the joining goes on.
        EXPECT_EQ(out.size(), f.offset) << "field " << f.hex.substr(0, 8);
        auto b = hex(f.hex);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Little-endian hex, low byte first: 1356 is 0x054c and gives "4c05000000000000". The first four
// digits are therefore the u16 form of any value up to 65535.
std::string le64(uint64_t v) {
    Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return to_hex(b);
}

std::vector<Field> coinbase_layout() {
    // Integers are little-endian, so the eight bytes at offset 1 stand for 0x2122232425262728.
    // Amounts take 16 bytes, and the last one has its upper eight bytes zero. The total is 57 + 16
    // = 73.
    return {{0, "01"},
            {1, "2827262524232221"},
            {9, rep("a1", 32)},
            {41, std::string(BIG_AMOUNT_LE)},
            {57, "1817161514131211" + rep("00", 8)}};
}

std::vector<Field> transfer_layout() {
    // The signature part is a u16 length, "4000" for 64, followed by the 64 bytes, which makes 139
    // + 64 = 203 in total.
    return {{0, "02"},
            {1, rep("b3", 32)},
            {33, rep("b1", 32)},
            {65, rep("b2", 32)},
            {97, std::string(BIG_AMOUNT_LE)},
            {113, "3231" + rep("00", 14)},
            {129, "4847464544434241"},
            {137, "4000"},
            {139, rep("b4", 64)}};
}

// Public message with channel "news" (c = 4) and payload "hello" (p = 5).
std::vector<Field> plain_layout() {
    // Offsets past the channel are written as a fixed part plus 4, and past the payload plus 5
    // more, so the constant part stays visible: 94 + 64 = 158 bytes without channel and payload.
    // Other tests pick fields by index: 3 is the channel length, 4 the channel, and the last two
    // are the signature part.
    return {{0, "11"},
            {1, rep("c3", 32)},
            {33, rep("c1", 32)},
            {65, "04"},
            {66, "6e657773"},
            {66 + 4, std::string(BIG_AMOUNT_LE)},
            {82 + 4, "5857565554535251"},
            {90 + 4, "0500"},
            {92 + 4, "68656c6c6f"},
            {92 + 4 + 5, "4000"},
            {94 + 4 + 5, rep("c4", 64)}};
}

// Private message with a ciphertext of n = 3 bytes, as samples::priv() holds it.
std::vector<Field> priv_layout() {
    // Index 8 is the ciphertext length, 9 the ciphertext, and 10 and 11 the signature part, whose
    // offsets move with the ciphertext size. Without ciphertext the item has 181 + 64 = 245 bytes.
    return {{0, "12"},
            {1, rep("d7", 32)},
            {33, rep("d1", 32)},
            {65, std::string(BIG_AMOUNT_LE)},
            {81, "6867666564636261"},
            {89, rep("d2", 32)},
            {121, rep("d3", 32)},
            {153, rep("d5", 24)},
            {177, "0300"},
            {179, "d6d6d6"},
            {179 + 3, "4000"},
            {181 + 3, rep("d8", 64)}};
}

template <class T>
Bytes enc(const T& item) {
    Bytes out;
    // The encoder writes into a caller's buffer, so starting from an empty one makes the result
    // exactly one item.
    enc_v1(item, out);
    return out;
}

template <class T>
std::expected<T, WireErr> dec(const Bytes& in, size_t* left = nullptr) {
    // The cursor is a view into the input and the decoder moves it forward, so its size afterwards
    // is the number of unread bytes.
    ByteView cursor(in);
    auto r = dec_v1<T>(cursor);
    // Written on failure as well as on success.
    if (left) *left = cursor.size();
    return r;
}

TEST(Wire, TagValues) {
    // The layouts spell tags as raw hex, so the constants are pinned to the same numbers here.
    EXPECT_EQ(TAG_TX_COINBASE, 0x01);
    EXPECT_EQ(TAG_TX_TRANSFER, 0x02);
    EXPECT_EQ(TAG_MSG_PUB, 0x11);
    EXPECT_EQ(TAG_MSG_PRIV, 0x12);
}

TEST(Wire, EncodersFollowTheLayouts) {
    Bytes cb = join(coinbase_layout());
    EXPECT_EQ(cb.size(), 73u);
    // Compared as hex so that a mismatch prints as readable text.
    EXPECT_EQ(to_hex(enc(coinbase())), to_hex(cb));

    Bytes tx = join(transfer_layout());
    EXPECT_EQ(tx.size(), 203u);
    EXPECT_EQ(to_hex(enc(transfer())), to_hex(tx));

    Bytes msg = join(plain_layout());
    EXPECT_EQ(msg.size(), 158u + 4 + 5);
    EXPECT_EQ(to_hex(enc(plain())), to_hex(msg));

    // For the private kind only the layout's own size is checked here: 245 + 3 = 248.
    EXPECT_EQ(join(priv_layout()).size(), 245u + 3);
}

TEST(Wire, DecodersReadTheLayouts) {
    // Starts at a nonzero value so that the first check for 0 can pass only if dec() has written
    // it.
    size_t left = 99;
    EXPECT_EQ(dec<CoinbaseTx>(join(coinbase_layout()), &left), coinbase());
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(dec<TransferTx>(join(transfer_layout()), &left), transfer());
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(dec<PlainMsg>(join(plain_layout()), &left), plain());
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(dec<PrivMsg>(join(priv_layout()), &left), priv());
    EXPECT_EQ(left, 0u);
}

TEST(Wire, PublicMessageLengthIs158PlusChannelPlusPayload) {
    struct Case {
        size_t c, p;
    };
    // Covers the shortest and longest channel, an empty payload, and 65535, the largest payload a
    // u16 length can state. The last case gives 158 + 1 + 65535 = 65694 bytes.
    for (Case k : std::vector<Case>{{1, 0}, {32, 0}, {7, 1043 - 7}, {1, 65535}}) {
        auto m = plain(std::string(k.c, 'z'), std::string(k.p, 'x'));
        Bytes b = enc(m);
        EXPECT_EQ(b.size(), 158 + k.c + k.p) << k.c << "/" << k.p;
        EXPECT_EQ(dec<PlainMsg>(b), m);
    }
}

TEST(Wire, PrivateMessageLengthIs245PlusCiphertext) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{1356}, size_t{65535}}) {
        auto fields = priv_layout();
        // Keeps the two low bytes as the u16 length: n = 1356 gives "4c05" and n = 65535 gives
        // "ffff".
        fields[8].hex = le64(n).substr(0, 4);
        fields[9].hex = rep("d6", n);
        // The signature part follows the ciphertext, so both offsets must move with n or join()
        // would report a mismatch.
        fields[10].offset = 179 + n;
        fields[11].offset = 181 + n;
        Bytes b = join(fields);
        EXPECT_EQ(b.size(), 245 + n);
        size_t left = 1;
        EXPECT_EQ(dec<PrivMsg>(b, &left), priv(n));
        EXPECT_EQ(left, 0u);
    }
}

// Every proper prefix of a valid item ends inside some field.
TEST(Wire, EveryTruncationIsEof) {
    struct Case {
        const char* name;
        Bytes full;
        std::function<std::expected<bool, WireErr>(const Bytes&)> decode;
    };
    auto wrap = []<class T>(T*) {
        // The pointer argument only carries the type T and is never dereferenced. Turning each
        // result into expected<bool> lets the four decoders share one std::function type.
        return [](const Bytes& b) -> std::expected<bool, WireErr> {
            auto r = dec<T>(b);
            if (!r) return std::unexpected(r.error());
            return true;
        };
    };
    std::vector<Case> cases = {
        {"coinbase", join(coinbase_layout()), wrap((CoinbaseTx*)nullptr)},
        {"transfer", join(transfer_layout()), wrap((TransferTx*)nullptr)},
        {"public", join(plain_layout()), wrap((PlainMsg*)nullptr)},
        {"private", join(priv_layout()), wrap((PrivMsg*)nullptr)},
    };
    for (const auto& c : cases) {
        // Starts at 0, so empty input, which lacks even the tag, must give Eof too.
        for (size_t n = 0; n < c.full.size(); ++n) {
            Bytes cut(c.full.begin(), c.full.begin() + static_cast<long>(n));
            auto r = c.decode(cut);
            // ASSERT leaves the test here, because error() may not be read from a result that
            // holds a value.
            ASSERT_FALSE(r) << c.name << " prefix " << n;
            EXPECT_EQ(r.error(), EOF_ERR) << c.name << " prefix " << n;
        }
        // The complete item must decode, which shows that the failures above come from the cut
        // alone.
        EXPECT_TRUE(c.decode(c.full)) << c.name;
    }
}

TEST(Wire, WrongTagIsBadTagWithTheByte) {
    Bytes cb = join(coinbase_layout());
    Bytes tx = join(transfer_layout());
    Bytes msg = join(plain_layout());
    Bytes pm = join(priv_layout());
    // A transfer buffer starting with the coinbase tag, and each decoder given another kind.
    EXPECT_EQ(dec<TransferTx>(cb).error(), (WireErr{Kind::BadTag, 0x01}));
    EXPECT_EQ(dec<CoinbaseTx>(tx).error(), (WireErr{Kind::BadTag, 0x02}));
    EXPECT_EQ(dec<PrivMsg>(msg).error(), (WireErr{Kind::BadTag, 0x11}));
    EXPECT_EQ(dec<PlainMsg>(pm).error(), (WireErr{Kind::BadTag, 0x12}));
    // The tag is decided on its own: a lone wrong byte is BadTag, not Eof.
    EXPECT_EQ(dec<PlainMsg>(Bytes{0xff}).error(), (WireErr{Kind::BadTag, 0xff}));
}

// Public message built from the layout, with the channel and payload parts replaced.
Bytes plain_with(const std::string& channel_part, const std::string& rest_hex) {
    auto f = plain_layout();
    // Keeps the tag and the two 32-byte fields, 65 bytes in all. The channel part brings its own
    // length byte, so a case can declare a length that disagrees with the bytes behind it. Offsets
    // are not checked, as join() is not used.
    Bytes out = hex(f[0].hex + f[1].hex + f[2].hex + channel_part + rest_hex);
    return out;
}

std::string plain_tail() {
    auto f = plain_layout();
    std::string s;
    // Index 5 is the first field after the channel, so the tail runs from there through the
    // signature.
    for (size_t i = 5; i < f.size(); ++i) s += f[i].hex;
    return s;
}

TEST(Wire, PublicMessageChannelErrors) {
    struct Case {
        const char* name;
        Bytes input;
        std::optional<WireErr> want;  // none: decodes
    };
    std::string tail = plain_tail();
    std::vector<Case> cases = {
        {"length 0, full item follows", plain_with("00", "6e657773" + tail), CHANNEL_LEN},
        {"length 33, full item follows", plain_with("21" + rep("61", 33), tail), CHANNEL_LEN},
        {"length 255", plain_with("ff" + rep("61", 255), tail), CHANNEL_LEN},
        // The length is judged before the channel bytes are taken.
        {"length 33, nothing follows", plain_with("21", ""), CHANNEL_LEN},
        {"length 0, nothing follows", plain_with("00", ""), CHANNEL_LEN},
        {"upper-case letter", plain_with("046e457773", tail), CHANNEL_CHARSET},
        {"hyphen", plain_with("046e2d7773", tail), CHANNEL_CHARSET},
        {"non-ASCII byte", plain_with("02c3a9", tail), CHANNEL_CHARSET},
        {"nul byte", plain_with("0100", tail), CHANNEL_CHARSET},
        // The channel bytes are taken before their charset is judged.
        {"bad byte but truncated channel", plain_with("0541", ""), EOF_ERR},
        {"length 32 of letters and digits", plain_with("20" + rep("7a39", 16), tail), std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = dec<PlainMsg>(c.input);
        // An empty expectation marks the case that must decode; it guards against a charset or
        // length rule that is too strict at 32 bytes.
        if (!c.want) {
            EXPECT_TRUE(r) << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), *c.want) << c.name;
    }
}

// Each signed kind with its signature part (from the u16 length on) replaced.
std::vector<
    std::pair<const char*, std::function<std::expected<SigBytes, WireErr>(const std::string&)>>>
signed_kinds() {
    // The layouts end with the u16 length and the 64 signature bytes.
    auto body = [](std::vector<Field> f) {
        std::string s;
        // Written as i + 2 < size because size() - 2 would wrap around for a list shorter than
        // two.
        for (size_t i = 0; i + 2 < f.size(); ++i) s += f[i].hex;
        return s;
    };
    return {
        {"transfer",
         [body](const std::string& sig) -> std::expected<SigBytes, WireErr> {
             // The argument includes the u16 length, so the declared and the actual signature size
             // can be set independently.
             auto r = dec<TransferTx>(hex(body(transfer_layout()) + sig));
             if (!r) return std::unexpected(r.error());
             return r->sig;
         }},
        {"public",
         [body](const std::string& sig) -> std::expected<SigBytes, WireErr> {
             auto r = dec<PlainMsg>(hex(body(plain_layout()) + sig));
             if (!r) return std::unexpected(r.error());
             return r->sig;
         }},
        {"private",
         [body](const std::string& sig) -> std::expected<SigBytes, WireErr> {
             auto r = dec<PrivMsg>(hex(body(priv_layout()) + sig));
             if (!r) return std::unexpected(r.error());
             return r->sig;
         }},
    };
}

TEST(Wire, SignatureLengthErrors) {
    struct Case {
        const char* name;
        std::string sig_part;
        WireErr want;
    };
    std::vector<Case> cases = {
        {"63 and 63 bytes", "3f00" + rep("ee", 63), SIG_LEN},
        {"65 and 65 bytes", "4100" + rep("ee", 65), SIG_LEN},
        {"0 and nothing", "0000", SIG_LEN},
        {"64 and 63 bytes", "4000" + rep("ee", 63), EOF_ERR},
        // The declared bytes are taken before the length is judged.
        {"63 and 62 bytes", "3f00" + rep("ee", 62), EOF_ERR},
        {"65535 and 100 bytes", "ffff" + rep("ee", 100), EOF_ERR},
        {"length cut in half", "40", EOF_ERR},
    };
    // Each case runs against all three signed kinds, which must report the same errors. For
    // example, "3f00" declares 63: with 63 bytes present the length is rejected, with 62 the input
    // ends first.
    for (const auto& [kind, decode] : signed_kinds()) {
        for (const auto& c : cases) {
            auto r = decode(c.sig_part);
            ASSERT_FALSE(r) << kind << ": " << c.name;
            EXPECT_EQ(r.error(), c.want) << kind << ": " << c.name;
        }
        // The same body with a proper 64-byte signature must decode, so the errors above are due
        // to the signature part.
        auto ok = decode("4000" + rep("ee", 64));
        ASSERT_TRUE(ok) << kind;
        EXPECT_EQ(*ok, filled<64>(0xee)) << kind;
    }
}

TEST(Wire, DeclaredStringLongerThanInputIsEof) {
    // A payload length of 65535 with a handful of bytes behind it.
    auto f = plain_layout();
    std::string head;
    for (size_t i = 0; i < 8; ++i) head += f[i].hex;
    EXPECT_EQ(dec<PlainMsg>(hex(head + "ffff" + "6869")).error(), EOF_ERR);

    auto p = priv_layout();
    std::string phead;
    // The first eight private fields end just before the ciphertext length, so "ffff" is read as
    // 65535 with only 66 bytes behind it.
    for (size_t i = 0; i < 8; ++i) phead += p[i].hex;
    EXPECT_EQ(dec<PrivMsg>(hex(phead + "ffff" + rep("00", 66))).error(), EOF_ERR);
}

TEST(Wire, DecoderStopsAtTheEndOfTheItem) {
    struct Case {
        const char* name;
        Bytes item;
        std::function<bool(ByteView&)> decode;
    };
    std::vector<Case> cases = {
        {"coinbase", join(coinbase_layout()),
         [](ByteView& c) { return dec_v1<CoinbaseTx>(c).has_value(); }},
        {"transfer", join(transfer_layout()),
         [](ByteView& c) { return dec_v1<TransferTx>(c).has_value(); }},
        {"public", join(plain_layout()),
         [](ByteView& c) { return dec_v1<PlainMsg>(c).has_value(); }},
        {"private", join(priv_layout()),
         [](ByteView& c) { return dec_v1<PrivMsg>(c).has_value(); }},
    };
    for (const auto& c : cases) {
        // Two copies of the item and one stray byte. For the 73-byte coinbase that is 147 bytes,
        // with 74 left after the first decode and 1 after the second.
        Bytes two = c.item;
        two.insert(two.end(), c.item.begin(), c.item.end());
        two.push_back(0x5a);
        ByteView cursor(two);
        ASSERT_TRUE(c.decode(cursor)) << c.name;
        EXPECT_EQ(cursor.size(), c.item.size() + 1) << c.name;
        ASSERT_TRUE(c.decode(cursor)) << c.name;
        // ASSERT, because the next check reads cursor[0], which needs at least one byte.
        ASSERT_EQ(cursor.size(), 1u) << c.name;
        EXPECT_EQ(cursor[0], 0x5a) << c.name;
        // Comparing addresses shows that the cursor still points into the original buffer, at its
        // last byte.
        EXPECT_EQ(cursor.data(), two.data() + two.size() - 1) << c.name;
    }
}

TEST(Wire, RandomItemsRoundTrip) {
    // The fixed seed makes a failure repeatable.
    std::mt19937_64 rng(7);
    auto fill = [&](auto& a) {
        for (auto& b : a) b = static_cast<uint8_t>(rng());
    };
    // The cast must come before the shift, since shifting a 64-bit value by 64 is undefined. The
    // two draws may be evaluated in either order, so values can differ between compilers, but the
    // round trip does not depend on them.
    auto atoms = [&] { return (static_cast<Atoms>(rng()) << 64) | rng(); };
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 200; ++i) {
        CoinbaseTx cb;
        fill(cb.miner.bytes);
        cb.reward = atoms();
        cb.fees = atoms();
        cb.height = rng();
        TransferTx tx;
        fill(tx.from.bytes);
        fill(tx.to.bytes);
        fill(tx.from_pubkey);
        fill(tx.sig);
        tx.amount = atoms();
        tx.fee = atoms();
        tx.nonce = rng();
        PlainMsg m;
        fill(m.sender.bytes);
        fill(m.from_pubkey);
        fill(m.sig);
        // Gives 1 to 32 characters, the lengths the encoder accepts; 0 or 33 would end the
        // process.
        m.channel.resize(1 + rng() % 32);
        for (auto& c : m.channel) c = static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
        m.payload.resize(rng() % 1100);
        // fill() only overwrites existing elements, so the resize has to come first. Sizes run
        // from 0 to 1099.
        fill(m.payload);
        m.fee = atoms();
        m.nonce = rng();

        Bytes b = enc(cb);
        EXPECT_EQ(dec<CoinbaseTx>(b), cb);
        // Encoding the decoded item again must give the same bytes, a check that does not rely on
        // the item's equality operator.
        EXPECT_EQ(enc(*dec<CoinbaseTx>(b)), b);
        b = enc(tx);
        EXPECT_EQ(dec<TransferTx>(b), tx);
        EXPECT_EQ(enc(*dec<TransferTx>(b)), b);
        b = enc(m);
        EXPECT_EQ(b.size(), 158 + m.channel.size() + m.payload.size());
        EXPECT_EQ(dec<PlainMsg>(b), m);
        EXPECT_EQ(enc(*dec<PlainMsg>(b)), b);
    }
}

// A channel that breaks the rule is a programming error in the encoder.
TEST(WireDeathTest, PublicMessageEncoderRefusesBadChannels) {
    struct Case {
        const char* name;
        Bytes channel;
        const char* text;
    };
    // The expected texts are regular expressions, hence the escaped dots. The cases also tell the
    // checks apart: 0xff alone has a valid length but is not UTF-8 and gets the ASCII message,
    // while c3 a9 is valid UTF-8 and gets the charset message.
    std::vector<Case> cases = {
        {"not UTF-8", {0xff}, "Fatal error: channel must be ASCII\n"},
        {"truncated UTF-8", {'a', 0xc3}, "Fatal error: channel must be ASCII\n"},
        {"empty", {}, "Fatal error: channel length must be 1\\.\\.=32\n"},
        {"33 bytes", Bytes(33, 'a'), "Fatal error: channel length must be 1\\.\\.=32\n"},
        {"upper-case", {'N', 'e', 'w', 's'}, "Fatal error: channel charset\n"},
        {"UTF-8 letter", {0xc3, 0xa9}, "Fatal error: channel charset\n"},
        {"hyphen", {'a', '-', 'b'}, "Fatal error: channel charset\n"},
    };
    for (const auto& c : cases) {
        // Starts from a valid message so that the channel is the only thing wrong with it.
        PlainMsg m = plain();
        m.channel = c.channel;
        Bytes out;
        // gtest runs the call in a child process and matches the text against its stderr, so the
        // loop goes on after each death.
        EXPECT_DEATH(enc_v1(m, out), c.text) << c.name;
    }
}

// A u16 prefix cannot carry the length; writing a wrong prefix would corrupt the item.
TEST(WireDeathTest, PayloadBeyondSixteenBitLengthIsFatal) {
    // 65536 is one more than a u16 holds; its low 16 bits are 0, so a cut-off prefix would declare
    // an empty payload.
    PlainMsg m = plain("news", std::string(65536, 'x'));
    Bytes out;
    EXPECT_DEATH(enc_v1(m, out), "Fatal error: byte string longer than 65535 bytes\n");
}

TEST(Wire, Utf8Validation) {
    struct Case {
        const char* hex;
        bool ok;
    };
    std::vector<Case> cases = {
        {"", true},          {"616263", true}, {"c3a9", true},  // U+00E9
        {"e282ac", true},                                       // U+20AC
        {"f09f9880", true},                                     // U+1F600
        {"f48fbfbf", true},                                     // U+10FFFF
        {"80", false},                                          // lone continuation
        {"c3", false},                                          // cut short
        {"e282", false},                                        // cut short
        {"c0af", false},                                        // overlong
        {"e080af", false},                                      // overlong
        {"f08080af", false},                                    // overlong
        {"eda080", false},                                      // surrogate
        {"f4908080", false},                                    // above U+10FFFF
        {"f5808080", false},                                    // invalid lead byte
        {"c328", false},                                        // bad continuation
        {"ff", false},
    };
    for (const auto& c : cases) {
        // Rejected sequences can follow the bit pattern and still be invalid: c0 af would yield
        // 0x2f, which fits in one byte, ed a0 80 would yield U+D800, and f4 90 80 80 would yield
        // 0x110000, one past the last code point. Empty input counts as valid.
        EXPECT_EQ(is_utf8(hex(c.hex)), c.ok) << c.hex;
    }
}

}  // namespace
}  // namespace varnok
