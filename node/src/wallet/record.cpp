/*
 * Derives a wallet's signing and encryption keys from its seed phrase and turns the record into
 * JSON and back. A phrase is checked as BIP-39, made into a seed and passed through HKDF with
 * different labels for each key pair, so one phrase restores both. Hex members are decoded through
 * read_hex_key while the JSON is being read, and an absent key stays all zero, which is how it is
 * recognised as missing. Phrases should pass through normalize_mnemonic before derivation.
 */
#include "wallet/record.h"

#include <cstdio>

#include "log/log.h"
#include "util/unicode.h"
#include "wallet/bip39.h"
#include "wallet/json_struct.h"
#include "wallet/secret.h"

namespace varnok {

namespace {

// Each key pair has its own salt and info, so the two keys taken from one seed are independent.
// Changing a byte of these labels gives existing phrases different keys and, for the signing pair,
// a different address.
constexpr std::string_view SIGN_SALT = "QUIMBY-edsk";
constexpr std::string_view SIGN_INFO = "ed25519";
constexpr std::string_view ENC_SALT = "QUIMBY-enc";
constexpr std::string_view ENC_INFO = "x25519";

// The BIP-39 seed of a valid phrase with an empty passphrase.
std::expected<Bytes, std::string> phrase_seed(std::string_view phrase) {
    // Decoding serves only as a check; the entropy is thrown away because BIP-39 makes the seed
    // from the phrase text itself. Without it, a mistyped phrase would give a seed too, just a
    // different one.
    auto entropy = bip39::decode_mnemonic(phrase);
    if (!entropy) return std::unexpected("Invalid mnemonic: " + entropy.error());
    secure_zero(*entropy);
    return bip39::mnemonic_to_seed(phrase, "");
}

// Writes the 32-byte key HKDF derives from the phrase's seed with `salt` and `info` to `out`.
std::expected<void, std::string> derive_32(std::string_view phrase, std::string_view salt,
                                           std::string_view info, Key32& out) {
    auto seed = phrase_seed(phrase);
    if (!seed) return std::unexpected(seed.error());
    Bytes okm = hkdf_sha256(*seed, as_bytes(salt), as_bytes(info), 32);
    secure_zero(*seed);
    std::copy(okm.begin(), okm.end(), out.begin());
    secure_zero(okm);
    return {};
}

// How a byte shows in the decoder's text: the character it stands for, with the usual escapes.
std::string shown_char(uint8_t c) {
    switch (c) {
        case '\t':
            return "\\t";
        case '\r':
            return "\\r";
        case '\n':
            return "\\n";
        case '\'':
            return "\\'";
        case '\\':
            return "\\\\";
        case 0:
            return "\\0";
        default:
            break;
    }
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
        return buf;
    }
    if (c < 0x80) return std::string(1, static_cast<char>(c));
    // Latin-1 code point as UTF-8.
    std::string s;
    // Bytes from 0x80 up need two UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
    return s;
}

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// The key as a JSON string, without leaving the digits in a released temporary.
std::string key_hex(const Key32& k) {
    std::string digits = to_hex(k);
    std::string out;
    out.reserve(digits.size() + 2);
    out += '"';
    out += digits;
    out += '"';
    secure_zero(digits);
    return out;
}

// The order matters: parse_wallet_json goes by the member's index, with 0 for the phrase, 1 for
// the address and 2 to 5 for the keys in the order of its keys array. A member moved here must
// move there too.
const json_struct::Schema& wallet_schema() {
    static const json_struct::Schema schema{"struct Wallet",
                                            {{"mnemonic", true, false},
                                             {"address_hex", false, false},
                                             {"enc_pub", false, false},
                                             {"enc_priv", false, false},
                                             {"sign_pub", false, false},
                                             {"sign_priv", false, false}}};
    return schema;
}

}  // namespace

// Moving a Wallet copies its key arrays, so the moved-from object still holds private keys until
// this runs.
Wallet::~Wallet() {
    wipe_secrets(*this);
}

SigningKey::SigningKey(const Ed25519Seed& seed)
    : seed_(seed), pub_(ed25519_public_from_seed(seed)) {}

SigningKey::~SigningKey() {
    secure_zero(seed_);
}

bool is_zero_key(const Key32& key) {
    uint8_t acc = 0;
    for (uint8_t b : key) acc |= b;
    return acc == 0;
}

std::string normalize_mnemonic(std::string_view text) {
    // Steps 1 to 3 work on whole UTF-8 sequences, which never overlap other characters.
    static const std::string_view removed[] = {"\xEF\xBB\xBF", "\xE2\x80\x8B", "\xE2\x80\x8C",
                                               "\xE2\x80\x8D", "\xE2\x81\xA0"};
    static const std::string_view blanked[] = {"\xC2\xA0", "\xE2\x80\xAF", "\xE2\x80\x87", "\r",
                                               "\n"};
    std::string s;
    s.reserve(text.size());
    size_t i = 0;
    // At each position a removed mark vanishes and a blanked one becomes a space, so a zero-width
    // space between "ab" and "cd" gives "abcd" while a no-break space gives "ab cd". Neither makes
    // s longer than the input, so the room reserved above suffices.
    while (i < text.size()) {
        std::string_view rest = text.substr(i);
        bool done = false;
        for (auto r : removed) {
            if (rest.starts_with(r)) {
                i += r.size();
                done = true;
                break;
            }
        }
        if (done) continue;
        for (auto b : blanked) {
            if (rest.starts_with(b)) {
                s += ' ';
                i += b.size();
                done = true;
                break;
            }
        }
        if (done) continue;
        s += text[i++];
    }
    std::vector<std::string> pieces = unicode::split_white_space(s);
    WipeAllOnExit wipe_pieces{pieces};
    std::string out;
    out.reserve(s.size());  // no growth: a released buffer would keep part of the phrase
    for (auto& p : pieces) {
        if (!out.empty()) out += ' ';
        out += p;
    }
    wipe_capacity(s);
    return out;
}

std::expected<SignKeyPair, std::string> derive_sign_keypair(std::string_view phrase) {
    SignKeyPair pair;
    auto derived = derive_32(phrase, SIGN_SALT, SIGN_INFO, pair.secret);
    if (!derived) return std::unexpected(derived.error());
    pair.pub = ed25519_public_from_seed(pair.secret);
    return pair;
}

std::expected<EncKeyPair, std::string> derive_enc_keypair(std::string_view phrase) {
    EncKeyPair pair;
    auto derived = derive_32(phrase, ENC_SALT, ENC_INFO, pair.secret);
    if (!derived) return std::unexpected(derived.error());
    // Clamping as X25519 prescribes: the low three bits and the top bit are cleared and bit 254 is
    // set, so a last byte of 0xFF becomes 0x3F and then 0x7F. The set bit also keeps a derived
    // private key from being all zero and so from counting as missing.
    pair.secret[0] &= 0xF8;
    pair.secret[31] &= 0x3F;
    pair.secret[31] |= 0x40;
    pair.pub = x25519_public_from_private(pair.secret);
    return pair;
}

std::string new_mnemonic() {
    // 16 bytes are 128 bits; BIP-39 adds a 4-bit checksum, and 132 bits make 12 words of 11 bits.
    std::array<uint8_t, 16> entropy;
    random_bytes(entropy);
    auto phrase = bip39::entropy_to_mnemonic(entropy);
    secure_zero(entropy);
    if (!phrase) fatal("mnemonic encoding failed");
    return std::move(*phrase);
}

void wallet_with_address(Wallet& w) {
    // Whatever address the record held is replaced, so this must run after any step that can
    // change sign_pub.
    w.address_hex = h256_to_hex(sha256d(w.sign_pub));
    if (w.mnemonic && unicode::trim(*w.mnemonic).empty()) {
        secure_zero(*w.mnemonic);
        w.mnemonic.reset();
    }
}

bool wallet_keys_missing(const Wallet& w) {
    return is_zero_key(w.sign_priv) || is_zero_key(w.sign_pub) || is_zero_key(w.enc_priv) ||
           is_zero_key(w.enc_pub);
}

H256 address_bytes(const Wallet& w) {
    auto h = h256_from_hex(unicode::trim(w.address_hex));
    if (!h) fatal("wallet address is not 64 hexadecimal digits");
    return *h;
}

SigningKey signing_key_from_wallet(const Wallet& w) {
    return SigningKey(w.sign_priv);
}

// The public keys and the address stay readable. A second call does no harm, so the destructor may
// follow an explicit wipe.
void wipe_secrets(Wallet& w) {
    if (w.mnemonic) {
        secure_zero(*w.mnemonic);
        w.mnemonic.reset();
    }
    secure_zero(w.enc_priv);
    secure_zero(w.sign_priv);
}

std::expected<Bytes, std::string> decode_hex_text(std::string_view text) {
    if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
    Bytes out(text.size() / 2);
    for (size_t i = 0; i < text.size(); ++i) {
        int v = hex_value(text[i]);
        if (v < 0) {
            secure_zero(out);
            return std::unexpected("Invalid character '" +
                                   shown_char(static_cast<uint8_t>(text[i])) + "' at position " +
                                   std::to_string(i));
        }
        // The first digit of a pair lands in the low half and the second pushes it up: "a7" gives
        // 0x0A, then 0xA0 | 7 = 0xA7.
        out[i / 2] = static_cast<uint8_t>(out[i / 2] << 4 | v);
    }
    return out;
}

std::expected<Key32, std::string> read_hex_key(std::string_view text) {
    auto bytes = decode_hex_text(text);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() != 32) {
        secure_zero(*bytes);
        return std::unexpected(std::string("expected 32 bytes"));
    }
    Key32 k;
    std::copy(bytes->begin(), bytes->end(), k.begin());
    secure_zero(*bytes);
    return k;
}

std::expected<std::string, std::string> wallet_to_json(const Wallet& w) {
    std::vector<std::pair<std::string_view, std::string>> members;
    if (w.mnemonic) {
        auto q = json_struct::quote(*w.mnemonic);
        if (!q) return std::unexpected(std::string("mnemonic is not valid UTF-8"));
        members.emplace_back("mnemonic", std::move(*q));
    }
    auto addr = json_struct::quote(w.address_hex);
    if (!addr) return std::unexpected(std::string("address_hex is not valid UTF-8"));
    members.emplace_back("address_hex", std::move(*addr));
    members.emplace_back("enc_pub", key_hex(w.enc_pub));
    // A zero private key is left out rather than written as 64 zeros; on reading, the absent
    // member leaves the field zero again. Public keys are written in either case.
    if (!is_zero_key(w.enc_priv)) members.emplace_back("enc_priv", key_hex(w.enc_priv));
    members.emplace_back("sign_pub", key_hex(w.sign_pub));
    if (!is_zero_key(w.sign_priv)) members.emplace_back("sign_priv", key_hex(w.sign_priv));
    std::string out = json_struct::pretty_object(members);
    for (auto& m : members) secure_zero(m.second);
    return out;
}

std::expected<Wallet, std::string> parse_wallet_json(std::string_view json) {
    Wallet w;
    Key32* keys[] = {&w.enc_pub, &w.enc_priv, &w.sign_pub, &w.sign_priv};
    // Keys are decoded as they are read, so a bad key stops reading where it stands.
    auto values = json_struct::read(
        json, wallet_schema(), [&](size_t field, std::string_view v) -> std::optional<std::string> {
            // The phrase and the address are plain text and are picked up from the result after
            // reading; returning no text here lets the reader go on.
            if (field < 2) return std::nullopt;
            auto k = read_hex_key(v);
            if (!k) return k.error();
            *keys[field - 2] = *k;
            secure_zero(*k);
            return std::nullopt;
        });
    if (!values) return std::unexpected(values.error());
    auto& v = *values;
    if (v[0]) w.mnemonic.emplace(v[0]->data(), v[0]->size());
    if (v[1]) w.address_hex.assign(v[1]->data(), v[1]->size());
    for (auto& s : v) {
        if (s) wipe_capacity(*s);
    }
    return w;
}

}  // namespace varnok
