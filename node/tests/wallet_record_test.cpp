// The wallet record: phrase clean-up, key derivations, address, JSON form.
#include <gtest/gtest.h>

#include "sig.h"
#include "wallet/record.h"
#include "wallet_test_util.h"

namespace varnok {
namespace {

using namespace varnok::testing;

TEST(NormalizeMnemonic, CleansPastedText) {
    const std::string clean = PINNED_PHRASE;
    struct Case {
        std::string input;
        std::string expected;
    };
    // Blanks of several kinds, among them the no-break space (C2 A0) and the ideographic space (E3
    // 80 80), shrink to one plain space between words. Zero-width marks such as the byte order
    // mark (EF BB BF) are dropped. Letter case stays as it is, so a capital reaches the decoder,
    // which refuses it as an unknown word.
    const Case cases[] = {
        {clean, clean},
        {"\xEF\xBB\xBF" + clean, clean},
        {"  legal\twinner\r\nthank\xE2\x80\x8B year \xC2\xA0wave  sausage\xE2\x80\xAFworth"
         "\xE2\x80\x87useful\xE3\x80\x80legal\xE2\x80\x83winner thank \xE2\x81\xA0yellow\n",
         clean},
        // Zero-width marks inside a word vanish without splitting it.
        {"le\xE2\x80\x8Cg\xE2\x80\x8D"
         "al",
         "legal"},
        {"LEGAL Winner", "LEGAL Winner"},
        {" \t\r\n\xC2\xA0 ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_mnemonic(c.input), c.expected) << c.input;
}

// Both key pairs come from the phrase alone. The pinned values guard wallets already in use: a
// changed derivation would give another address for the same phrase, so a failure here is not to
// be answered with new constants.
TEST(Derivation, PinnedPhraseGivesKnownKeysAndAddress) {
    auto sign = derive_sign_keypair(PINNED_PHRASE);
    auto enc = derive_enc_keypair(PINNED_PHRASE);
    ASSERT_TRUE(sign && enc);
    EXPECT_EQ(to_hex(sign->secret), PINNED_SIGN_PRIV);
    EXPECT_EQ(to_hex(sign->pub), PINNED_SIGN_PUB);
    EXPECT_EQ(to_hex(enc->secret), PINNED_ENC_PRIV);
    EXPECT_EQ(to_hex(enc->pub), PINNED_ENC_PUB);
    Wallet w = wallet_from_phrase(PINNED_PHRASE);
    EXPECT_EQ(w.address_hex, PINNED_ADDRESS);
    EXPECT_EQ(h256_to_hex(address_bytes(w)), PINNED_ADDRESS);
    SigningKey key = signing_key_from_wallet(w);
    EXPECT_EQ(to_hex(key.public_key()), PINNED_SIGN_PUB);
}

// A fixed signature can be expected because signing adds no randomness: the same fields and key
// give the same bytes. A change in how a transfer is laid out for signing would show here.
TEST(Derivation, PinnedWalletSignsAKnownTransfer) {
    Wallet w = wallet_from_phrase(PINNED_PHRASE);
    TransferTx tx;
    tx.from = address_bytes(w);
    tx.to.bytes.fill(0x11);
    tx.amount = static_cast<Atoms>(1500000000000000000ULL);
    tx.fee = 1000;
    tx.nonce = 7;
    {
        SigningKey key = signing_key_from_wallet(w);
        sign(tx, key.seed());
    }
    EXPECT_EQ(to_hex(tx.from_pubkey), PINNED_SIGN_PUB);
    EXPECT_EQ(to_hex(tx.sig),
              "2699f2b92a0d0aa0e8e920c991c8140009e29320b40f4755b8ad305e728974b7b0b91a85763791d53a"
              "72f576d369d5c908f5a456816d4ca067f2533775884d07");
    EXPECT_TRUE(verify_sig(tx));
}

TEST(Derivation, DirtyPastedPhraseDerivesTheSameWallet) {
    std::string dirty =
        "\xEF\xBB\xBF legal\twinner  thank\r\nyear wave\xC2\xA0sausage worth "
        "useful legal\xE2\x80\x8B winner thank yellow \n";
    // The marks sit next to words, between them and at both ends; after the clean-up the
    // derivation gets the same bytes as from the pinned phrase, hence the same address.
    Wallet w = wallet_from_phrase(normalize_mnemonic(dirty));
    EXPECT_EQ(w.address_hex, PINNED_ADDRESS);
}

TEST(Derivation, RefusedPhrasesNameTheDecoderText) {
    struct Case {
        const char* phrase;
        const char* text;
    };
    // Each phrase breaks one rule: eleven words, a capital in "Sausage", a wrong last word. Words
    // are numbered from zero, so the sixth is word 5. Both derivations must give the same text.
    const Case cases[] = {
        {"legal winner thank year wave sausage worth useful legal winner thank",
         "Invalid mnemonic: mnemonic has an invalid word count: 11. Word count must be 12, 15, "
         "18, 21, or 24"},
        {"legal winner thank year wave Sausage worth useful legal winner thank yellow",
         "Invalid mnemonic: mnemonic contains an unknown word (word 5)"},
        {"legal winner thank year wave sausage worth useful legal winner thank year",
         "Invalid mnemonic: the mnemonic has an invalid checksum"},
    };
    for (const auto& c : cases) {
        auto s = derive_sign_keypair(c.phrase);
        auto e = derive_enc_keypair(c.phrase);
        ASSERT_FALSE(s);
        ASSERT_FALSE(e);
        EXPECT_EQ(s.error(), c.text);
        EXPECT_EQ(e.error(), c.text);
    }
}

TEST(Derivation, NewPhrasesAreValidFreshAndClamped) {
    std::string a = new_mnemonic();
    std::string b = new_mnemonic();
    EXPECT_NE(a, b);
    for (const auto& phrase : {a, b}) {
        EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11);
        auto enc = derive_enc_keypair(phrase);
        ASSERT_TRUE(enc) << enc.error();
        // X25519 clamping: the low three bits of the first byte are cleared, and in the last byte
        // the top bit is cleared and the next one set. A raw 0xFF would become 0xF8 in front and
        // 0x7F at the end. The secret is kept in the clamped form.
        EXPECT_EQ(enc->secret[0] & 0x07, 0);
        EXPECT_EQ(enc->secret[31] & 0xC0, 0x40);
        EXPECT_TRUE(derive_sign_keypair(phrase));
    }
}

TEST(WalletRecord, AddressFollowsSignPubAndBlankPhraseIsDropped) {
    Wallet w = wallet_from_phrase(PINNED_PHRASE);
    // A well-formed but wrong address of 64 digits shows that it is recomputed from sign_pub, not
    // merely filled in when absent.
    w.address_hex = std::string(64, 'a');
    w.mnemonic = " \t ";
    wallet_with_address(w);
    EXPECT_EQ(w.address_hex, PINNED_ADDRESS);
    EXPECT_FALSE(w.mnemonic);
}

TEST(WalletRecord, KeysMissingWhenAnyKeyIsZero) {
    Wallet full = wallet_from_phrase(PINNED_PHRASE);
    EXPECT_FALSE(wallet_keys_missing(full));
    for (int k = 0; k < 4; ++k) {
        // A fresh copy per round keeps one key zeroed at a time, so each of the four is proved to
        // count, the public ones included.
        Wallet w = full;
        Key32* keys[] = {&w.sign_priv, &w.sign_pub, &w.enc_priv, &w.enc_pub};
        keys[k]->fill(0);
        EXPECT_TRUE(wallet_keys_missing(w)) << k;
    }
}

TEST(WalletRecord, WipeKeepsPublicPartsOnly) {
    Wallet w = wallet_from_phrase(PINNED_PHRASE);
    wipe_secrets(w);
    EXPECT_FALSE(w.mnemonic);
    EXPECT_TRUE(is_zero_key(w.sign_priv));
    EXPECT_TRUE(is_zero_key(w.enc_priv));
    EXPECT_EQ(to_hex(w.sign_pub), PINNED_SIGN_PUB);
    EXPECT_EQ(to_hex(w.enc_pub), PINNED_ENC_PUB);
    EXPECT_EQ(w.address_hex, PINNED_ADDRESS);
    // A wiped wallet keeps its address but counts as incomplete, so wallet_keys_missing tells it
    // apart from one that can still sign.
    EXPECT_TRUE(wallet_keys_missing(w));
}

TEST(WalletJson, WrittenFormIsPrettyAndOrdered) {
    Wallet w = wallet_from_phrase(PINNED_PHRASE);
    // Member order, two-space indent and the missing final line end are all part of the written
    // form; each private key follows its public key.
    std::string expected = std::string("{\n") + "  \"mnemonic\": \"" + PINNED_PHRASE + "\",\n" +
                           "  \"address_hex\": \"" + PINNED_ADDRESS + "\",\n" +
                           "  \"enc_pub\": \"" + PINNED_ENC_PUB + "\",\n" + "  \"enc_priv\": \"" +
                           PINNED_ENC_PRIV + "\",\n" + "  \"sign_pub\": \"" + PINNED_SIGN_PUB +
                           "\",\n" + "  \"sign_priv\": \"" + PINNED_SIGN_PRIV + "\"\n}";
    EXPECT_EQ(wallet_to_json(w).value(), expected);

    // Without phrase and private keys those members are left out; zero public keys stay.
    Wallet bare;
    wallet_with_address(bare);
    EXPECT_EQ(wallet_to_json(bare).value(), "{\n  \"address_hex\": \"" + bare.address_hex +
                                                "\",\n  \"enc_pub\": \"" + std::string(64, '0') +
                                                "\",\n  \"sign_pub\": \"" + std::string(64, '0') +
                                                "\"\n}");
}

TEST(WalletJson, RoundTripAndArrayForm) {
    Wallet w = wallet_from_phrase(PINNED_PHRASE);
    auto back = parse_wallet_json(wallet_to_json(w).value());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->mnemonic, w.mnemonic);
    EXPECT_EQ(back->address_hex, w.address_hex);
    EXPECT_EQ(back->sign_priv, w.sign_priv);
    EXPECT_EQ(back->sign_pub, w.sign_pub);
    EXPECT_EQ(back->enc_priv, w.enc_priv);
    EXPECT_EQ(back->enc_pub, w.enc_pub);

    std::string upper = PINNED_SIGN_PUB;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // The array form goes by position, in the order in which the members are written. Five of six
    // entries are given, so sign_priv stays zero; "x" shows that the address is taken as it
    // stands.
    auto arr = parse_wallet_json(std::string("[null, \"x\", \"") + PINNED_ENC_PUB + "\", \"" +
                                 PINNED_ENC_PRIV + "\", \"" + upper + "\"]");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_FALSE(arr->mnemonic);
    EXPECT_EQ(arr->address_hex, "x");
    EXPECT_EQ(to_hex(arr->sign_pub), PINNED_SIGN_PUB);
    EXPECT_TRUE(is_zero_key(arr->sign_priv));
}

TEST(WalletJson, MissingMembersAndUnknownOnes) {
    // The inner sign_pub belongs to an unknown member and is skipped: it neither sets the key nor
    // counts as a duplicate of the real one.
    auto w =
        parse_wallet_json(std::string("{\"mnemonic\": \"") + PINNED_PHRASE +
                          "\", \"extra\": {\"sign_pub\": [1, {\"a\": null}]}, \"sign_pub\": \"" +
                          PINNED_SIGN_PUB + "\", \"enc_pub\": \"" + PINNED_ENC_PUB + "\"}");
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->address_hex, "");
    EXPECT_TRUE(is_zero_key(w->sign_priv));
    EXPECT_TRUE(is_zero_key(w->enc_priv));
    EXPECT_TRUE(wallet_keys_missing(*w));
    auto json = wallet_to_json(*w).value();
    EXPECT_EQ(json.find("sign_priv"), std::string::npos);
    EXPECT_EQ(json.find("enc_priv"), std::string::npos);
    auto empty = parse_wallet_json("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->mnemonic);
}

TEST(WalletJson, RefusedInputTexts) {
    const std::string k = PINNED_SIGN_PUB;
    struct Case {
        std::string json;
        std::string text;
    };
    // The column is that of the last character read, counted from 1. In {"sign_pub": "zz"} the
    // value's closing quote is the 17th character; for an array or object as a member's value it
    // is the opening bracket. A repeated name is refused even after a null, so having seen a
    // member is not the same as having its value. The type of an element is checked before the
    // number of elements.
    const Case cases[] = {
        {"{\"enc_pub\": \"" + k + "\",\n \"enc_pub\": \"" + k + "\"}",
         "duplicate field `enc_pub` at line 2 column 10"},
        {"{\"mnemonic\": null, \"mnemonic\": null}",
         "duplicate field `mnemonic` at line 1 column 29"},
        {"{\"sign_pub\": \"" + k.substr(0, 62) + "\"}", "expected 32 bytes at line 1 column 77"},
        {"{\"sign_pub\": \"zz\"}", "Invalid character 'z' at position 0 at line 1 column 17"},
        {"{\"sign_pub\": \"abc\"}", "Odd number of digits at line 1 column 18"},
        {"{\"sign_priv\": 5}", "invalid type: integer `5`, expected a string at line 1 column 15"},
        {"{\"address_hex\": null}", "invalid type: null, expected a string at line 1 column 20"},
        {"{\"mnemonic\": [\"a\"]}",
         "invalid type: sequence, expected a string at line 1 column 14"},
        {"{\"enc_pub\": {}}", "invalid type: map, expected a string at line 1 column 13"},
        {"\"wallet\"", "invalid type: string, expected struct Wallet at line 1 column 8"},
        {"true", "invalid type: boolean `true`, expected struct Wallet at line 1 column 4"},
        {"5", "invalid type: integer `5`, expected struct Wallet at line 1 column 1"},
        {"[1,2,3,4,5,6,7]", "invalid type: integer `1`, expected a string at line 1 column 2"},
        {"[null,\"\",\"" + k + "\",\"" + k + "\",\"" + k + "\",\"" + k + "\",\"x\"]",
         "invalid length 7, expected struct Wallet with 6 elements at line 1 column 281"},
    };
    for (const auto& c : cases) {
        auto r = parse_wallet_json(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.text) << c.json;
    }
}

TEST(WalletJson, SyntaxErrorsCarryTheReadersTextAndPosition) {
    for (const char* json : {"", "{", "{\"mnemonic\": \"abc", "{\"a\": 1,}", "{} x", "not json"}) {
        auto r = parse_wallet_json(json);
        ASSERT_FALSE(r) << json;
        EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
        // The JSON library starts its messages with "[json.exception"; that part must be gone from
        // the text.
        EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    }
    // What was read never shows in the text: in a wallet file it is a phrase or a key.
    struct Case {
        std::string json;
        std::string text;
    };
    const Case cases[] = {
        {"{\"mnemonic\": \"legal winner thank",
         "syntax error while parsing value - invalid string: missing closing quote at line 1 "
         "column 32"},
        {"{\"sign_priv\": \"bc11b872\nd4b\"}",
         "syntax error while parsing value - invalid string: control character U+000A (LF) must "
         "be escaped to \\u000A or \\n at line 2 column 0"},
        {"{\"mnemonic\": \"legal\" winner}",
         "syntax error while parsing object - invalid literal; expected '}' at line 1 column 22"},
        // The number's digits are not quoted either (a key's digits would show).
        {"{\"a\": 1e99999, \"sign_priv\": \"00\"}", "number overflow at line 1 column 13"},
        {"[-4e3456789]", "number overflow at line 1 column 11"},
    };
    for (const auto& c : cases) {
        auto r = parse_wallet_json(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.text);
    }
}

TEST(HexText, DecoderTexts) {
    EXPECT_EQ(decode_hex_text("00aAfF").value(), (Bytes{0x00, 0xaa, 0xff}));
    EXPECT_EQ(decode_hex_text("").value(), Bytes{});
    EXPECT_EQ(decode_hex_text("0").error(), "Odd number of digits");
    // Positions count from zero, so the "g" in "0g" is at 1. In the two checks below, the line end
    // and the quote are shown escaped in the message.
    EXPECT_EQ(decode_hex_text("0g").error(), "Invalid character 'g' at position 1");
    EXPECT_EQ(decode_hex_text("0\n").error(), "Invalid character '\\n' at position 1");
    EXPECT_EQ(decode_hex_text("0'").error(), "Invalid character '\\'' at position 1");
    // 66 digits are valid hex for 33 bytes; it is the key reader that insists on 32.
    EXPECT_EQ(read_hex_key(std::string(66, '1')).error(), "expected 32 bytes");
}

}  // namespace
}  // namespace varnok
