/*
 * Checks the hashing, key-derivation, Ed25519 and X25519 functions against fixed expected values.
 * Vectors are written as hex text: hex() turns the binary inputs into bytes, and outputs are
 * compared as lowercase hex, so a mismatch prints readably. The tests share no state and can run
 * in any order.
 */
#include "crypto.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

// Takes valid hex only: the optional from from_hex is dereferenced without a check.
Bytes hex(std::string_view s) {
    return *from_hex(s);
}

TEST(Crypto, HashKnownAnswers) {
    EXPECT_EQ(h256_to_hex(sha256(as_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(h256_to_hex(sha256d(as_bytes(""))),
              "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
    // Compares just the first 32 hex digits, that is 16 of the digest's 64 bytes.
    EXPECT_EQ(to_hex(sha512(as_bytes("abc"))).substr(0, 32), "ddaf35a193617abacc417349ae204131");
    // Feeding "a" and then "bc" must give the same digest as hashing "abc" in one call, so
    // splitting the input has no effect.
    Sha256 inc;
    inc.update(as_bytes("a")).update("bc");
    EXPECT_EQ(inc.finish(), sha256(as_bytes("abc")));
}

TEST(Crypto, KeyDerivationKnownAnswers) {
    // RFC 4231 case 2.
    EXPECT_EQ(to_hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // RFC 5869 case 1.
    auto okm = hkdf_sha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                           hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(
        to_hex(okm),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // RFC 7914 section 11 (PBKDF2-HMAC-SHA256, c = 1).
    EXPECT_EQ(to_hex(pbkdf2_sha256(as_bytes("passwd"), as_bytes("salt"), 1, 16)),
              "55ac046e56e3089fec1691c22544b605");
}

TEST(Crypto, Ed25519Rfc8032Test1) {
    Ed25519Seed seed;
    auto s = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    // The copy is bounded by the source, so the text must decode to no more than the seed holds;
    // 64 digits give 32 bytes.
    std::copy(s.begin(), s.end(), seed.begin());
    auto pub = ed25519_public_from_seed(seed);
    EXPECT_EQ(to_hex(pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto sig = ed25519_sign(seed, ByteView{});
    EXPECT_EQ(to_hex(sig),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
              "39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(ed25519_verify(pub, ByteView{}, sig));
    // Flips the lowest bit of the first byte, e5 to e4; a single changed bit must make
    // verification fail.
    sig[0] ^= 1;
    EXPECT_FALSE(ed25519_verify(pub, ByteView{}, sig));
}

TEST(Crypto, X25519Rfc7748Alice) {
    X25519Key priv;
    auto a = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    std::copy(a.begin(), a.end(), priv.begin());
    EXPECT_EQ(to_hex(x25519_public_from_private(priv)),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

}  // namespace
}  // namespace varnok
