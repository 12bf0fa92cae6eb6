/*
 * Checks signing and verification of transfers, public messages and private messages, from the raw
 * Ed25519 rules up to whole items. An item is encoded canonically, the encoding is wrapped in a
 * preimage carrying a domain text and the network id, and the signature is made over that
 * preimage. verify_sig repeats those steps and also requires the sender address to be derived from
 * the key. The signed_* helpers build valid items, which the tests then alter in one respect at a
 * time. Later tests pin how unusual keys, points and scalars are judged, since nodes that disagree
 * there would disagree on blocks.
 */
#include "sig.h"

#include <gtest/gtest.h>

#include <functional>

#include "canonical.h"
#include "encoding_samples.h"
#include "params.h"
#include "types/u256.h"

namespace varnok {
namespace {

using namespace samples;

// The size check is non-fatal because a fatal gtest assertion can only be used in a function
// returning void.
template <size_t N>
std::array<uint8_t, N> arr(std::string_view h) {
    Bytes b = hex(h);
    EXPECT_EQ(b.size(), N);
    std::array<uint8_t, N> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}

// RFC 8032 test 1 key.
const Ed25519Seed SEED =
    arr<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// A second, unrelated key for cases where the signer and the named sender must differ.
const Ed25519Seed OTHER_SEED = filled<32>(0x42);

// Small-order points and other encodings used below.
const PubKeyBytes IDENTITY = arr<32>("01" + rep("00", 31));          // (0, 1)
// The field prime p is 2^255 - 19, whose little-endian bytes are ed ff..ff 7f. Lowering the first
// byte to ec gives p - 1, which is -1.
const PubKeyBytes ORDER_TWO = arr<32>("ec" + rep("ff", 30) + "7f");  // (0, -1)
const PubKeyBytes NOT_A_POINT = arr<32>("02" + rep("00", 31));       // y = 2 has no x
// The group order L, little-endian.
const std::string ORDER_L_LE = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// Joins R in bytes 0 to 31 with a little-endian S in bytes 32 to 63. No seed is involved, so the
// tests can form signatures that signing would not produce.
SigBytes sig_of(const PubKeyBytes& r, std::string_view s_le_hex) {
    SigBytes sig{};
    std::copy(r.begin(), r.end(), sig.begin());
    Bytes s = hex(s_le_hex);
    std::copy(s.begin(), s.end(), sig.begin() + 32);
    return sig;
}

// The signature is not part of these bytes: encoding an item after it was signed gives the same
// preimage that was signed, and several tests rely on that.
template <class T>
Bytes canon(const T& item) {
    Bytes out;
    encode_v1(item, out);
    return out;
}

TransferTx signed_transfer(const Ed25519Seed& seed = SEED) {
    auto t = transfer();
    // sign fills in the public key and the signature but leaves from alone, so the address has to
    // be set here, before signing.
    t.from = addr_from_pubkey(ed25519_public_from_seed(seed));
    sign(t, seed);
    return t;
}

PlainMsg signed_plain(const Ed25519Seed& seed = SEED) {
    auto m = plain();
    m.sender = addr_from_pubkey(ed25519_public_from_seed(seed));
    sign(m, seed);
    return m;
}

// Private messages are never signed here; peers sign them over this preimage.
PrivMsg signed_priv(std::string_view domain = DOMAIN_PRIVMSG_V2) {
    auto m = priv();
    m.from_pubkey = ed25519_public_from_seed(SEED);
    m.from_addr = addr_from_pubkey(m.from_pubkey);
    m.sig = ed25519_sign(SEED, preimage_with_domain_and_chain(domain, canon(m)));
    return m;
}

// These texts are hashed into signatures, so changing a single character would invalidate existing
// ones. The length matters as well, because it is written in front of the text in the preimage.
TEST(Sig, DomainTexts) {
    struct Case {
        std::string_view got, want;
        size_t len;
    };
    for (auto c : std::vector<Case>{{DOMAIN_TX_V2, "VARNOK|TX|V2", 12},
                                    {DOMAIN_PUBMSG_V2, "VARNOK|PUBMSG|V2", 16},
                                    {DOMAIN_PRIVMSG_V2, "VARNOK|PRIVMSG|V2", 17},
                                    {DOMAIN_TX_V1, "VARNOK|TX|V1", 12},
                                    {DOMAIN_PUBMSG_V1, "VARNOK|PUBMSG|V1", 16},
                                    {DOMAIN_PRIVMSG_V1, "VARNOK|PRIVMSG|V1", 17}}) {
        EXPECT_EQ(c.got, c.want);
        EXPECT_EQ(c.got.size(), c.len) << c.want;
    }
    EXPECT_EQ(to_hex(NETWORK_ID_BYTES), "4b524e56");
}

TEST(Sig, AddressIsDoubleSha256OfTheKey) {
    // Computed independently for the RFC 8032 test 1 public key.
    EXPECT_EQ(h256_to_hex(addr_from_pubkey(ed25519_public_from_seed(SEED))),
              "88d25bd4c15a334e9e34745730612a0c010eed4ab239e2b5fbca02c959c958be");
}

// The preimage is a two-byte little-endian length, the domain text, the four network bytes and
// then the encoded item. For a transfer the prefix takes 2 + 12 + 4 = 18 bytes, which leaves 105
// of the 123 for the item. The 17-character private domain starts with 11 00.
TEST(Sig, TransferPreimageLayout) {
    auto t = transfer();
    Bytes e = canon(t);
    Bytes pre = preimage_with_domain_and_chain(DOMAIN_TX_V2, e);
    ASSERT_EQ(pre.size(), 123u);
    EXPECT_EQ(to_hex(ByteView(pre).first(18)),
              "0c00" + to_hex(as_bytes("VARNOK|TX|V2")) + "4b524e56");
    EXPECT_EQ(Bytes(pre.begin() + 18, pre.end()), e);

    Bytes pm = preimage_with_domain_and_chain(DOMAIN_PRIVMSG_V2, as_bytes("xy"));
    EXPECT_EQ(to_hex(pm), "1100" + to_hex(as_bytes("VARNOK|PRIVMSG|V2")) + "4b524e56" + "7879");
}

TEST(Sig, SignedItemsVerify) {
    auto t = signed_transfer();
    EXPECT_EQ(t.from_pubkey, ed25519_public_from_seed(SEED));
    EXPECT_TRUE(verify_sig(t));
    // The preimage is rebuilt by hand here. Checking through verify_sig alone would also pass if
    // signing and verifying shared the same wrong preimage.
    EXPECT_TRUE(
        verify(t.from_pubkey, preimage_with_domain_and_chain(DOMAIN_TX_V2, canon(t)), t.sig));
    EXPECT_TRUE(verify_sig(signed_plain()));
    EXPECT_TRUE(verify_sig(signed_priv()));
    EXPECT_TRUE(verify_sig(signed_transfer(OTHER_SEED)));
}

// Ed25519 derives its per-signature nonce from the key and the message, so signing the same item
// twice yields identical bytes.
TEST(Sig, SigningIsDeterministic) {
    EXPECT_EQ(signed_transfer().sig, signed_transfer().sig);
    EXPECT_EQ(signed_plain().sig, signed_plain().sig);
    EXPECT_NE(signed_transfer().sig, signed_transfer(OTHER_SEED).sig);
}

TEST(Sig, AnyChangeBreaksTheSignature) {
    // Each change is applied to a newly signed item, so one row cannot hide another. The fee row
    // flips bit 120, which shows that the high bytes of the amount are covered too. Signature byte
    // 0 lies in R and byte 40 lies in S.
    std::vector<std::pair<const char*, std::function<void(TransferTx&)>>> tx = {
        {"to", [](TransferTx& t) { t.to.bytes[0] ^= 1; }},
        {"amount", [](TransferTx& t) { t.amount += 1; }},
        {"fee", [](TransferTx& t) { t.fee ^= static_cast<Atoms>(1) << 120; }},
        {"nonce", [](TransferTx& t) { t.nonce += 1; }},
        {"sig R", [](TransferTx& t) { t.sig[0] ^= 1; }},
        {"sig S", [](TransferTx& t) { t.sig[40] ^= 1; }},
        // Another key whose address also matches, so only the signature can fail.
        {"key and sender",
         [](TransferTx& t) {
             t.from_pubkey = ed25519_public_from_seed(OTHER_SEED);
             t.from = addr_from_pubkey(t.from_pubkey);
         }},
    };
    for (const auto& [name, change] : tx) {
        auto t = signed_transfer();
        change(t);
        EXPECT_FALSE(verify_sig(t)) << name;
    }

    // The nonce row flips bit 40, so a preimage holding only the low 32 bits of the nonce would be
    // noticed.
    std::vector<std::pair<const char*, std::function<void(PlainMsg&)>>> msg = {
        {"channel",
         [](PlainMsg& m) {
             m.channel = {'n', 'e', 'w', 't'};
         }},
        {"payload", [](PlainMsg& m) { m.payload.pop_back(); }},
        {"fee", [](PlainMsg& m) { m.fee -= 1; }},
        {"nonce", [](PlainMsg& m) { m.nonce ^= 1ull << 40; }},
    };
    for (const auto& [name, change] : msg) {
        auto m = signed_plain();
        change(m);
        EXPECT_FALSE(verify_sig(m)) << name;
    }

    std::vector<std::pair<const char*, std::function<void(PrivMsg&)>>> pm = {
        {"to_enc_pub", [](PrivMsg& m) { m.to_enc_pub[7] ^= 1; }},
        {"aead_nonce", [](PrivMsg& m) { m.aead_nonce[0] ^= 1; }},
        {"ciphertext", [](PrivMsg& m) { m.ciphertext.push_back(0); }},
    };
    for (const auto& [name, change] : pm) {
        auto m = signed_priv();
        change(m);
        EXPECT_FALSE(verify_sig(m)) << name;
    }
}

// The id depends on the content and not on the signature, so an item with an altered signature
// cannot pass as a different item. Byte 63 is the last byte of S.
TEST(Sig, ChangingTheSignatureKeepsTheId) {
    auto t = signed_transfer();
    H256 id = id_v1(t);
    t.sig[63] ^= 0x01;
    EXPECT_FALSE(verify_sig(t));
    EXPECT_EQ(id_v1(t), id);
}

TEST(Sig, SenderMustBeTheKeysAddress) {
    // A valid signature of the right preimage, but `from` names another address.
    auto t = transfer();
    t.from = addr_from_pubkey(ed25519_public_from_seed(OTHER_SEED));
    // sign stores the public key of SEED while from keeps the address of the other key. The direct
    // verify then succeeds, which leaves the address comparison as the reason for the refusal
    // below.
    sign(t, SEED);
    EXPECT_TRUE(
        verify(t.from_pubkey, preimage_with_domain_and_chain(DOMAIN_TX_V2, canon(t)), t.sig));
    EXPECT_FALSE(verify_sig(t));

    auto m = signed_plain();
    m.sender.bytes[0] ^= 1;
    // Signing again after the address change keeps the signature itself valid. Without this step
    // the test would pass merely because the content changed.
    m.sig = ed25519_sign(SEED, preimage_with_domain_and_chain(DOMAIN_PUBMSG_V2, canon(m)));
    EXPECT_FALSE(verify_sig(m));

    auto p = signed_priv();
    p.from_addr.bytes[31] ^= 1;
    p.sig = ed25519_sign(SEED, preimage_with_domain_and_chain(DOMAIN_PRIVMSG_V2, canon(p)));
    EXPECT_FALSE(verify_sig(p));
}

TEST(Sig, SignatureIsBoundToDomainAndNetwork) {
    auto t = signed_transfer();
    Bytes e = canon(t);
    struct Case {
        const char* name;
        Bytes preimage;
        bool ok;
    };
    Bytes other_net = preimage_with_domain_and_chain(DOMAIN_TX_V2, e);
    // Index 2 + 12 = 14 is the first network byte, just after the length and the domain text.
    other_net[2 + DOMAIN_TX_V2.size()] ^= 1;
    Bytes bare(e);
    std::vector<Case> cases = {
        {"transfer domain", preimage_with_domain_and_chain(DOMAIN_TX_V2, e), true},
        {"public-message domain", preimage_with_domain_and_chain(DOMAIN_PUBMSG_V2, e), false},
        {"private-message domain", preimage_with_domain_and_chain(DOMAIN_PRIVMSG_V2, e), false},
        {"old transfer domain", preimage_with_domain_and_chain(DOMAIN_TX_V1, e), false},
        {"other network", other_net, false},
        {"canonical bytes alone", bare, false},
    };
    for (const auto& c : cases) {
        // Only the signature is replaced, and it is not part of the canonical bytes, so e still
        // describes t in each row. The first row is the control that shows the loop can succeed.
        t.sig = ed25519_sign(SEED, c.preimage);
        EXPECT_EQ(verify_sig(t), c.ok) << c.name;
    }

    // A public message's signature, over a preimage identical after the domain, is not a
    // transfer signature.
    Bytes pub_pre = preimage_with_domain_and_chain(DOMAIN_PUBMSG_V2, e);
    t.sig = ed25519_sign(SEED, pub_pre);
    EXPECT_TRUE(verify(t.from_pubkey, pub_pre, t.sig));
    EXPECT_FALSE(verify_sig(t));

    EXPECT_FALSE(verify_sig(signed_priv(DOMAIN_PUBMSG_V2)));
    EXPECT_FALSE(verify_sig(signed_priv(DOMAIN_PRIVMSG_V1)));
}

// k = SHA-512(R || A || M) mod L, as a little-endian number.
bool k_is_odd(const SigBytes& sig, const PubKeyBytes& pub, ByteView msg) {
    Bytes buf;
    ByteView r = ByteView(sig).first(32);
    buf.insert(buf.end(), r.begin(), r.end());
    buf.insert(buf.end(), pub.begin(), pub.end());
    buf.insert(buf.end(), msg.begin(), msg.end());
    Sha512Digest d = sha512(buf);
    U512 k, order;
    // Eight bits per element with the least significant byte first, which is the order Ed25519
    // uses for scalars. The 64-byte digest needs the full width of U512.
    boost::multiprecision::import_bits(k, d.begin(), d.end(), 8, false);
    Bytes l = hex(ORDER_L_LE);
    boost::multiprecision::import_bits(order, l.begin(), l.end(), 8, false);
    return static_cast<bool>((k % order) & 1);
}

// With S = 0 the check is R == -[k]A. For the identity key that is the identity for every k;
// for the point of order two it is the identity when k is even and the point itself when k
// is odd. A cofactorless verifier that refuses no small-order value gives exactly this.
TEST(Sig, SmallOrderKeysAndRAreAccepted) {
    const std::string zero_s = rep("00", 32);
    for (std::string_view m : {"", "a", "varnok", "payload 3"}) {
        EXPECT_TRUE(verify(IDENTITY, as_bytes(m), sig_of(IDENTITY, zero_s))) << m;
        EXPECT_FALSE(verify(IDENTITY, as_bytes(m), sig_of(ORDER_TWO, zero_s))) << m;
    }
    int odd_seen = 0, even_seen = 0;
    for (int i = 0; i < 16; ++i) {
        std::string m = "message " + std::to_string(i);
        // R is hashed into k, so the parity has to be worked out separately for each R, even with
        // the same message.
        for (const auto& r : {IDENTITY, ORDER_TWO}) {
            SigBytes sig = sig_of(r, zero_s);
            bool odd = k_is_odd(sig, ORDER_TWO, as_bytes(m));
            (odd ? odd_seen : even_seen)++;
            // True in two cases: k is odd and R is the point of order two, or k is even and R is
            // the identity.
            bool want = (r == ORDER_TWO) == odd;
            EXPECT_EQ(verify(ORDER_TWO, as_bytes(m), sig), want) << m;
        }
    }
    // The parities are whatever the hash gives, so these checks make sure that the 32 attempts
    // covered both branches.
    EXPECT_GT(odd_seen, 0);
    EXPECT_GT(even_seen, 0);

    // The same through an item: a private message from the identity key.
    auto p = priv();
    p.from_pubkey = IDENTITY;
    p.from_addr = addr_from_pubkey(IDENTITY);
    // The equation holds for the identity key whatever k is, so the signature need not be computed
    // from the message. The address must still match the key for verify_sig to accept it.
    p.sig = sig_of(IDENTITY, zero_s);
    EXPECT_TRUE(verify_sig(p));
}

// Encodings that a strict decoder refuses (y >= p, or x = 0 with the sign bit set) decode
// here as y mod p with the sign bit choosing x, and k hashes the key bytes as given. The
// order-four vectors hold only over the non-canonical bytes; their canonical form refuses
// the same signature. A library that changed either rule would split the chain.
TEST(Sig, NonCanonicalKeyEncodingsArePinned) {
    const std::string one = "01" + rep("00", 31);
    // This is the encoding of the base point B, and one is S = 1. The check becomes B = R + [k]A,
    // so with an identity key R has to be B itself.
    const std::string base = "58" + rep("66", 31);
    struct Case {
        const char* name;
        std::string pub;
        const char* message;
        std::string sig;
        bool valid;
    };
    // With a key of order four, R depends on k mod 4. In the rows whose R starts with 95, R is B +
    // (0, -1), which fits when k leaves remainder 2. Changing the message or the key bytes changes
    // k, and the same signature then fails.
    const Case cases[] = {
        {"identity, y = p + 1", "ee" + rep("ff", 30) + "7f", "pinned 0", base + one, true},
        {"identity, x = 0 with sign bit", "01" + rep("00", 30) + "80", "pinned 0", base + one,
         true},
        {"identity, y = p + 1 with sign bit", "ee" + rep("ff", 31), "pinned 0", base + one, true},
        {"order four, y = p", "ed" + rep("ff", 30) + "7f", "pinned 2",
         "5252cc0a7f208133b620acbd4537eba2a4123bf0a8c2e4f980c3b31bb69765ea" + one, true},
        {"order four, canonical form of the key above", rep("00", 32), "pinned 2",
         "5252cc0a7f208133b620acbd4537eba2a4123bf0a8c2e4f980c3b31bb69765ea" + one, false},
        {"order four, y = p with sign bit", "ed" + rep("ff", 31), "pinned 0",
         "95" + rep("99", 31) + one, true},
        {"order four, canonical form of the key above", rep("00", 31) + "80", "pinned 0",
         "95" + rep("99", 31) + one, false},
        {"order four, y = p, other message", "ed" + rep("ff", 30) + "7f", "pinned 3",
         "5252cc0a7f208133b620acbd4537eba2a4123bf0a8c2e4f980c3b31bb69765ea" + one, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verify(arr<32>(c.pub), as_bytes(c.message), arr<64>(c.sig)), c.valid) << c.name;
    }
}

TEST(Sig, ScalarAtOrAboveTheGroupOrderIsRefused) {
    // [L]B is the identity, so only the range check refuses this one.
    EXPECT_FALSE(verify(IDENTITY, as_bytes("x"), sig_of(IDENTITY, ORDER_L_LE)));
    EXPECT_FALSE(verify(IDENTITY, as_bytes("x"), sig_of(IDENTITY, rep("ff", 32))));

    // A valid signature with L added to S holds arithmetically but is not canonical.
    auto t = signed_transfer();
    Bytes l = hex(ORDER_L_LE);
    unsigned carry = 0;
    // Adds L to S byte by byte from the low end. For example, f0 + ed is 1dd, which stores dd and
    // carries 1. Both numbers are below 2^253, so the sum fits in 32 bytes and the final carry is
    // 0.
    for (size_t i = 0; i < 32; ++i) {
        unsigned v = t.sig[32 + i] + l[i] + carry;
        t.sig[32 + i] = static_cast<uint8_t>(v);
        carry = v >> 8;
    }
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(verify_sig(t));
}

// A key that cannot be decoded has to yield false like any other bad signature. The item case
// gives the message the address of that key, so the refusal does not come from the address
// comparison.
TEST(Sig, KeyThatIsNotAPointGivesFalse) {
    EXPECT_FALSE(verify(NOT_A_POINT, as_bytes(""), sig_of(IDENTITY, rep("00", 32))));
    auto m = signed_plain();
    m.from_pubkey = NOT_A_POINT;
    m.sender = addr_from_pubkey(NOT_A_POINT);
    EXPECT_FALSE(verify_sig(m));
}

// A name is 1 to 32 characters, each a lower-case ASCII letter or a digit. The last row passes its
// length explicitly because a plain literal would end at the zero byte and test the valid name
// "a".
TEST(Sig, ChannelNameRule) {
    struct Case {
        std::string name;
        bool ok;
    };
    std::vector<Case> cases = {
        {"a", true},
        {"7", true},
        {std::string(32, 'q'), true},
        {"news2025", true},
        {"", false},
        {std::string(33, 'q'), false},
        {"News", false},
        {"a-b", false},
        {"a_b", false},
        {"a b", false},
        {"\xc3\xa9t\xc3\xa9", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_channel_name(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace varnok
