/*
 * Pins the canonical byte form of payments, public messages, private messages and coinbases, and
 * the identifiers computed from it. Sample items go through encode_v1, directly or by way of
 * canon, and the bytes are compared with hand-written hex. id_v1 is checked against one fixed
 * answer and by editing fields of a copy: signature and public key must leave the identifier
 * alone, while the encoded fields must move it. The death tests cover input that the encoder
 * refuses by ending the process, so there is no error value to inspect.
 */
#include "canonical.h"

#include <gtest/gtest.h>

#include <functional>

#include "encoding_samples.h"
#include "wire.h"

namespace varnok {
namespace {

using namespace samples;

// encode_v1 appends, so starting from an empty buffer leaves exactly one item's bytes.
template <class T>
Bytes canon(const T& item) {
    Bytes out;
    encode_v1(item, out);
    return out;
}

TEST(Canonical, TagValues) {
    EXPECT_EQ(TX_PAYMENT, 0x01);
    EXPECT_EQ(MSG_PUBLIC, 0x02);
    EXPECT_EQ(MSG_PRIVATE, 0x03);
    EXPECT_EQ(COINBASE, 0x04);
    EXPECT_EQ(CANONICAL_V1, 0x01);
}

// Expected bytes written out field by field, in the canonical order.
TEST(Canonical, Layouts) {
    // The length is counted apart from the hex fields, so a slip in one of them shows up as a
    // disagreement between the two checks.
    struct Case {
        const char* name;
        Bytes got;
        std::vector<std::string> fields;
        size_t len;
    };
    const std::string amount(BIG_AMOUNT_LE);
    // Integers are little-endian: amounts and fees take 16 bytes, nonces 8. A payload or
    // ciphertext has a 2-byte length, so 0500 means five, while a channel has a 1-byte length. A
    // transfer adds up to 1 + 32 + 32 + 16 + 16 + 8 = 105 bytes, a private message without
    // ciphertext to 1 + 3 * 32 + 24 + 2 + 16 + 8 = 147.
    std::vector<Case> cases = {
        {"transfer",
         canon(transfer()),
         {"01", rep("b1", 32), rep("b2", 32), amount, "3231" + rep("00", 14), "4847464544434241"},
         105},
        {"public, channel news, payload hello",
         canon(plain()),
         {"02", "04", "6e657773", rep("c1", 32), amount, "5857565554535251", "0500", "68656c6c6f"},
         60 + 4 + 5},
        {"public, one-letter channel, empty payload",
         canon(plain("a", "")),
         {"02", "01", "61", rep("c1", 32), amount, "5857565554535251", "0000"},
         61},
        {"private, 3-byte ciphertext",
         canon(priv()),
         {"03", rep("d1", 32), rep("d2", 32), rep("d3", 32), rep("d5", 24), "0300", "d6d6d6",
          amount, "6867666564636261"},
         147 + 3},
        {"private, empty ciphertext",
         canon(priv(0)),
         {"03", rep("d1", 32), rep("d2", 32), rep("d3", 32), rep("d5", 24), "0000", amount,
          "6867666564636261"},
         147},
        {"coinbase",
         canon(coinbase()),
         {"04", rep("a1", 32), amount, "1817161514131211" + rep("00", 8), "2827262524232221"},
         73},
    };
    for (const auto& c : cases) {
        std::string want;
        for (const auto& f : c.fields) want += f;
        EXPECT_EQ(to_hex(c.got), want) << c.name;
        EXPECT_EQ(c.got.size(), c.len) << c.name;
    }
}

TEST(Canonical, EncodingAppendsToTheBuffer) {
    Bytes out = {0xee};
    encode_v1(coinbase(), out);
    // The 0xee already in the buffer plus 73 coinbase bytes; the tag lands at index 1 because
    // nothing is overwritten.
    ASSERT_EQ(out.size(), 74u);
    EXPECT_EQ(out[0], 0xee);
    EXPECT_EQ(out[1], COINBASE);
}

// Computed independently: SHA-256d of 01 followed by the coinbase layout above.
TEST(Canonical, CoinbaseIdKnownAnswer) {
    EXPECT_EQ(h256_to_hex(id_v1(coinbase())),
              "aea52df779245514171e188357db80febfd09d2480cc834769c60d1f6dee3b5b");
}

TEST(Canonical, CoinbaseCanonicalAndOnChainFormsDiffer) {
    Bytes wire;
    enc_v1(coinbase(), wire);
    Bytes c = canon(coinbase());
    // Equal lengths mean that size cannot tell the two forms apart, so the test looks at the first
    // byte and the content.
    ASSERT_EQ(wire.size(), 73u);
    ASSERT_EQ(c.size(), 73u);
    EXPECT_EQ(wire[0], 0x01);
    EXPECT_EQ(c[0], 0x04);
    EXPECT_NE(wire, c);
}

TEST(Canonical, IdIgnoresKeyAndSignature) {
    auto t = transfer();
    auto t2 = t;
    // The transfer gets single flipped bits, the two messages zeroed arrays. Either way the
    // identifier must hold, so signing an item again does not turn it into another item.
    t2.sig[5] ^= 1;
    t2.from_pubkey[0] ^= 1;
    EXPECT_EQ(id_v1(t), id_v1(t2));

    auto m = plain();
    auto m2 = m;
    m2.sig.fill(0);
    m2.from_pubkey.fill(0);
    EXPECT_EQ(id_v1(m), id_v1(m2));

    auto p = priv();
    auto p2 = p;
    p2.sig.fill(0);
    p2.from_pubkey.fill(0);
    EXPECT_EQ(id_v1(p), id_v1(p2));
}

template <class T>
using Changes = std::vector<std::pair<const char*, std::function<void(T&)>>>;

// Each change, applied to a copy of `base`, moves the identifier.
template <class T>
void expect_each_moves_id(const T& base, const Changes<T>& changes) {
    for (const auto& [name, change] : changes) {
        // A fresh copy per change keeps edits from adding up, so a failure points at the one field
        // named.
        T changed = base;
        change(changed);
        EXPECT_NE(id_v1(changed), id_v1(base)) << name;
    }
}

// Every field that the canonical form carries moves the identifier.
TEST(Canonical, IdCoversEveryCanonicalField) {
    // The flipped bits sit high on purpose: bits 127 and 100 would be lost if a 128-bit value were
    // cut to 64 bits, and bit 63 if the nonce were cut to 32.
    expect_each_moves_id<TransferTx>(
        transfer(),
        {
            {"from", [](TransferTx& t) { t.from.bytes[31] ^= 1; }},
            {"to", [](TransferTx& t) { t.to.bytes[0] ^= 1; }},
            {"amount high bits", [](TransferTx& t) { t.amount ^= static_cast<Atoms>(1) << 127; }},
            {"fee high bits", [](TransferTx& t) { t.fee ^= static_cast<Atoms>(1) << 100; }},
            {"nonce", [](TransferTx& t) { t.nonce ^= 1ull << 63; }},
        });
    // The channel edit turns news into newx, which keeps the length and stays within the allowed
    // characters, so the encoder does not abort.
    expect_each_moves_id<PlainMsg>(plain(),
                                   {
                                       {"sender", [](PlainMsg& m) { m.sender.bytes[3] ^= 1; }},
                                       {"channel", [](PlainMsg& m) { m.channel.back() = 'x'; }},
                                       {"payload", [](PlainMsg& m) { m.payload.push_back('!'); }},
                                       {"fee", [](PlainMsg& m) { m.fee += 1; }},
                                       {"nonce", [](PlainMsg& m) { m.nonce += 1; }},
                                   });
    expect_each_moves_id<PrivMsg>(
        priv(), {
                    {"from_addr", [](PrivMsg& m) { m.from_addr.bytes[9] ^= 1; }},
                    {"from_enc_pub", [](PrivMsg& m) { m.from_enc_pub[31] ^= 1; }},
                    {"to_enc_pub", [](PrivMsg& m) { m.to_enc_pub[0] ^= 1; }},
                    {"aead_nonce", [](PrivMsg& m) { m.aead_nonce[23] ^= 1; }},
                    {"ciphertext", [](PrivMsg& m) { m.ciphertext[1] ^= 1; }},
                    {"fee", [](PrivMsg& m) { m.fee ^= static_cast<Atoms>(1) << 64; }},
                    {"nonce", [](PrivMsg& m) { m.nonce ^= 1; }},
                });
    // The coinbase at another height is another item.
    expect_each_moves_id<CoinbaseTx>(coinbase(),
                                     {
                                         {"height", [](CoinbaseTx& c) { c.height += 1; }},
                                     });
}

// The length prefixes keep the channel/payload boundary: moving a byte across it is a change.
TEST(Canonical, ChannelAndPayloadBoundaryIsPartOfTheId) {
    // Both messages take 60 + 3 = 63 bytes and hold the same three letters. They differ in the
    // prefixes, 02 and 0100 against 01 and 0200, and in where the letters fall.
    EXPECT_NE(id_v1(plain("ab", "c")), id_v1(plain("a", "bc")));
}

TEST(CanonicalDeathTest, PublicMessageEncoderRefusesBadChannels) {
    struct Case {
        const char* name;
        Bytes channel;
        const char* text;
    };
    // The texts are regular expressions matched against the child's stderr, hence the escaped dots
    // in 1..=32. Each input breaks one rule: 33 sevens are valid characters but one too many,
    // while a lone A has a valid length and fails on the character set.
    std::vector<Case> cases = {
        {"not UTF-8", {'a', 0xff}, "Fatal error: channel must be ASCII lower-alnum\n"},
        {"surrogate", {0xed, 0xa0, 0x80}, "Fatal error: channel must be ASCII lower-alnum\n"},
        {"empty", {}, "Fatal error: channel length must be 1\\.\\.=32\n"},
        {"33 bytes", Bytes(33, '7'), "Fatal error: channel length must be 1\\.\\.=32\n"},
        {"upper-case", {'A'}, "Fatal error: channel charset\n"},
        {"space", {'a', ' '}, "Fatal error: channel charset\n"},
    };
    for (const auto& c : cases) {
        PlainMsg m = plain();
        m.channel = c.channel;
        Bytes out;
        EXPECT_DEATH(encode_v1(m, out), c.text) << c.name;
        EXPECT_DEATH(id_v1(m), c.text) << c.name;
    }
}

TEST(CanonicalDeathTest, StringBeyondSixteenBitLengthIsFatal) {
    // 65536 is the first length that does not fit the 16-bit prefix; cut to 16 bits it would read
    // as 0, the prefix of an empty string.
    PrivMsg m = priv(65536);
    EXPECT_DEATH(id_v1(m), "Fatal error: byte string longer than 65535 bytes\n");
    EXPECT_DEATH(id_v1(plain("a", std::string(65536, 'p'))),
                 "Fatal error: byte string longer than 65535 bytes\n");
    // The largest representable length is fine.
    Bytes out;
    encode_v1(priv(65535), out);
    EXPECT_EQ(out.size(), 147u + 65535);
}

}  // namespace
}  // namespace varnok
