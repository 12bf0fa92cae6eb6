// BIP-39: the embedded English list and the standard test vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "crypto.h"
#include "wallet/bip39.h"

namespace varnok {
namespace {

TEST(Bip39WordList, IsTheStandardEnglishList) {
    std::string_view text = bip39::english_list_text();
    // The hash covers the raw text, separators included, so any changed byte in the embedded list
    // fails here. The checks below look at the words as split from it.
    EXPECT_EQ(h256_to_hex(sha256(as_bytes(text))),
              "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
    auto words = bip39::english_words();
    // 2048 is 2 to the power 11, so each word of a phrase stands for exactly 11 bits.
    ASSERT_EQ(words.size(), 2048u);
    EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
    // is_sorted lets equal neighbours pass; the size of the set rules out duplicates.
    EXPECT_EQ(std::set<std::string_view>(words.begin(), words.end()).size(), 2048u);
    EXPECT_EQ(words.front(), "abandon");
    EXPECT_EQ(words.back(), "zoo");
}

struct Vector {
    const char* entropy_hex;
    const char* mnemonic;
    const char* trezor_seed_hex;  // empty when not pinned here
};

// Entropy, phrase and seed under the passphrase "TREZOR" from the standard vector set.
const Vector VECTORS[] = {
    {"00000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "about",
     "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f"
     "2cf141630c7a3c4ab7c81b2f001698e7463b04"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank yellow",
     "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1"
     "c1069be3a3a5bd381ee6260e8d9739fce1f607"},
    {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
     "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f1"
     "5b11c61dee327651a14c34e18231052e48c069"},
    {"80808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage above", ""},
    {"9e885d952ad362caeb4efe34a8e91bd2",
     "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic", ""},
    {"c0ba5a8e914111210f2bd131f3d5e08d",
     "scheme spot photo card baby mountain device kick cradle pact join borrow", ""},
    {"000000000000000000000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon abandon abandon abandon abandon abandon agent",
     ""},
    {"ffffffffffffffffffffffffffffffffffffffffffffffff",
     "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo when", ""},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon art",
     ""},
    {"8080808080808080808080808080808080808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount "
     "doctor acoustic avoid letter advice cage absurd amount doctor acoustic bless",
     ""},
};

// Checks each vector in both directions. Sixteen bytes are 128 bits, and 4 checksum bits make 132,
// or 12 words of 11 bits. For zero entropy the first eleven words are number 0, "abandon"; the
// last holds 7 zero bits and the checksum 0011, which is number 3, "about".
TEST(Bip39Vectors, EntropyPhraseAndSeed) {
    for (const auto& v : VECTORS) {
        SCOPED_TRACE(v.mnemonic);
        // Dereferenced unchecked, so the entropy column must hold valid hex.
        Bytes entropy = *from_hex(v.entropy_hex);
        // The fallback text turns a refusal into an ordinary mismatch that the report can show.
        EXPECT_EQ(bip39::entropy_to_mnemonic(entropy).value_or("(none)"), v.mnemonic);
        auto decoded = bip39::decode_mnemonic(v.mnemonic);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(to_hex(*decoded), v.entropy_hex);
        // Looks at the first character, so rows without a pinned seed skip the comparison.
        if (*v.trezor_seed_hex) {
            EXPECT_EQ(to_hex(bip39::mnemonic_to_seed(v.mnemonic, "TREZOR")), v.trezor_seed_hex);
        }
    }
}

// Covers the two phrase lengths that VECTORS lacks. 20 bytes give 160 + 5 = 165 bits, or 15 words;
// 28 bytes give 224 + 7 = 231 bits, or 21 words.
TEST(Bip39Vectors, FifteenAndTwentyOneWordPhrasesRoundTrip) {
    for (size_t len : {20u, 28u}) {
        Bytes entropy(len);
        // A fixed pattern that wraps at 256: 11, 48, 85 and so on, with 270 stored as 14 at index
        // 7.
        for (size_t i = 0; i < len; ++i) entropy[i] = static_cast<uint8_t>(i * 37 + 11);
        auto phrase = bip39::entropy_to_mnemonic(entropy);
        ASSERT_TRUE(phrase);
        // Words are counted as spaces plus one, which also fails on a doubled or trailing space.
        EXPECT_EQ(std::count(phrase->begin(), phrase->end(), ' ') + 1,
                  static_cast<long>(len * 3 / 4));
        EXPECT_EQ(bip39::decode_mnemonic(*phrase).value_or(Bytes{}), entropy);
    }
    // 15 bytes is not a multiple of 4; 36 is one, but exceeds the 32 bytes behind the longest
    // phrase of 24 words.
    EXPECT_FALSE(bip39::entropy_to_mnemonic(Bytes(15)));
    EXPECT_FALSE(bip39::entropy_to_mnemonic(Bytes(36)));
}

TEST(Bip39Decode, RefusalTexts) {
    struct Case {
        const char* phrase;
        const char* text;
    };
    // The texts are pinned word for word. Word positions count from 0, so the second word is "word
    // 1" and the twelfth "word 11". Matching is case-sensitive, as "Abandon" is unknown. The last
    // two rows use only known words: twelve times "abandon" ends in checksum bits 0000 where 0011
    // is needed.
    const Case cases[] = {
        {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
         "mnemonic has an invalid word count: 11. Word count must be 12, 15, 18, 21, or 24"},
        {"", "mnemonic has an invalid word count: 0. Word count must be 12, 15, 18, 21, or 24"},
        {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "abandon abandon about",
         "mnemonic has an invalid word count: 14. Word count must be 12, 15, 18, 21, or 24"},
        {"abandon Abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "about",
         "mnemonic contains an unknown word (word 1)"},
        {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "aboutt",
         "mnemonic contains an unknown word (word 11)"},
        {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "abandon",
         "the mnemonic has an invalid checksum"},
        {"zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo", "the mnemonic has an invalid checksum"},
    };
    for (const auto& c : cases) {
        auto r = bip39::decode_mnemonic(c.phrase);
        // error() may be read only when there is no value, so a wrongly accepted phrase must stop
        // the test here.
        ASSERT_FALSE(r) << c.phrase;
        EXPECT_EQ(r.error(), c.text) << c.phrase;
    }
}

TEST(Bip39Seed, PassphraseIsNfkdNormalised) {
    // In the passphrases below, the space after \x81 also ends the hex escape; an "f" directly
    // behind it would be read as another hex digit.
    const char* phrase = VECTORS[0].mnemonic;
    // "é" precomposed and as "e" + combining acute; "ﬁ" ligature and "fi".
    EXPECT_EQ(bip39::mnemonic_to_seed(phrase, "caf\xC3\xA9 \xEF\xAC\x81"),
              bip39::mnemonic_to_seed(phrase, "cafe\xCC\x81 fi"));
    // Normalising splits the accent off but keeps it, so "café" and "cafe" must still give
    // different seeds.
    EXPECT_NE(bip39::mnemonic_to_seed(phrase, "caf\xC3\xA9"),
              bip39::mnemonic_to_seed(phrase, "cafe"));
    // Only the compatibility form turns a circled digit into a plain one; canonical decomposition
    // alone would leave it, and the ligature above, unchanged.
    EXPECT_EQ(bip39::nfkd("\xE2\x91\xA0"), "1");  // circled digit one
}

}  // namespace
}  // namespace varnok
