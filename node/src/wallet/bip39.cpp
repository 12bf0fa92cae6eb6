/*
 * Turns entropy into a phrase of English words and back, and stretches a phrase into a 64-byte
 * seed. Encoding and decoding share one layout: the entropy, then the leading bits of its SHA-256,
 * cut into 11-bit groups that index a sorted word table built on first use. Decoding and seed
 * derivation normalise and split the text alike, but the seed path consults neither table nor
 * checksum, so a caller that needs a valid phrase decodes it first. Intermediate buffers of words,
 * indexes and bits are wiped before return.
 */
#include "wallet/bip39.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "crypto.h"
#include "log/log.h"
#include "util/unicode.h"
#include "wallet/secret.h"

namespace varnok::bip39 {

// Defined in bip39_english.cpp; the text starts with one line feed before the first word.
extern const char ENGLISH_WORD_LIST[];

namespace {

constexpr size_t WORD_COUNT = 2048;
constexpr uint32_t SEED_ITERATIONS = 2048;

// Entries are views into the embedded static text, so they stay valid for the life of the process.
// Each word must end in a line feed and there must be exactly 2048, or the process stops: a
// missing or extra line would shift the indexes after it.
const std::array<std::string_view, WORD_COUNT>& word_table() {
    static const std::array<std::string_view, WORD_COUNT> table = [] {
        std::array<std::string_view, WORD_COUNT> t;
        std::string_view text = english_list_text();
        size_t n = 0;
        while (!text.empty()) {
            size_t end = text.find('\n');
            if (end == std::string_view::npos || n == WORD_COUNT) fatal("bad BIP-39 word list");
            t[n++] = text.substr(0, end);
            text.remove_prefix(end + 1);
        }
        if (n != WORD_COUNT) fatal("bad BIP-39 word list");
        return t;
    }();
    return table;
}

// Index of an exact list word, or -1.
int word_index(std::string_view word) {
    const auto& t = word_table();
    // Binary search, so the list must stay in ascending byte order. The result is the first word
    // not less than the input, possibly a different one, hence the equality test.
    auto it = std::lower_bound(t.begin(), t.end(), word);
    if (it == t.end() || *it != word) return -1;
    return static_cast<int>(it - t.begin());
}

// Phrases pass through here: overwrite the UTF-16 buffer before it is released.
void wipe_unicode(icu::UnicodeString& s) {
    int32_t capacity = s.getCapacity();
    // Opens the whole capacity for writing, not just the current length; releaseBuffer(0) must
    // follow to close it and leaves the string empty.
    char16_t* p = s.getBuffer(capacity);
    if (p) secure_zero(p, static_cast<size_t>(capacity) * sizeof(char16_t));
    s.releaseBuffer(0);
}

// Bit 0 is the top bit of the first byte. Bit 11, where the second word starts, is byte 1 shifted
// right by 7 - 3 = 4.
bool bit_at(ByteView bytes, size_t i) {
    return (bytes[i / 8] >> (7 - i % 8)) & 1;
}

}  // namespace

std::string_view english_list_text() {
    // Steps over the leading line feed; left in, it would become an empty first entry and make the
    // table one entry too long.
    return std::string_view(ENGLISH_WORD_LIST + 1);
}

std::span<const std::string_view> english_words() {
    return word_table();
}

std::string nfkd(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) fatal("NFKD normaliser unavailable");
    icu::UnicodeString src = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    icu::UnicodeString dst = norm->normalize(src, status);
    if (U_FAILURE(status)) fatal("NFKD normalisation failed");
    std::string out;
    // NFKD at most triples a UTF-16 unit's UTF-8 length; no growth leaves a copy behind.
    out.reserve(static_cast<size_t>(dst.length()) * 3);
    dst.toUTF8String(out);
    wipe_unicode(src);
    wipe_unicode(dst);
    return out;
}

std::optional<std::string> entropy_to_mnemonic(ByteView entropy) {
    size_t ent_bits = entropy.size() * 8;
    if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0) {
        return std::nullopt;
    }
    // One checksum bit per 32 entropy bits makes the total divide by 11: 16 bytes give 128 + 4 =
    // 132 bits, 12 words; 32 bytes give 256 + 8 = 264 bits, 24 words.
    size_t cs_bits = ent_bits / 32;
    H256 check = sha256(entropy);
    Bytes all(entropy.begin(), entropy.end());
    // The checksum takes at most 8 bits, so one hash byte is enough; with shorter entropy the loop
    // ends before its low bits.
    all.push_back(check.bytes[0]);
    std::string out;
    out.reserve(24 * 9);  // the longest phrase; no growth leaves a partial copy behind
    const auto& t = word_table();
    for (size_t w = 0; w < (ent_bits + cs_bits) / 11; ++w) {
        unsigned idx = 0;
        for (size_t b = 0; b < 11; ++b) idx = (idx << 1) | bit_at(all, w * 11 + b);
        if (!out.empty()) out += ' ';
        out += t[idx];
    }
    secure_zero(all);
    return out;
}

std::expected<Bytes, std::string> decode_mnemonic(std::string_view phrase) {
    std::string normalized = nfkd(phrase);
    std::vector<std::string> words = unicode::split_white_space(normalized);
    WipeAllOnExit wipe_words{words};
    wipe_capacity(normalized);
    size_t n = words.size();
    if (n < 12 || n > 24 || n % 3 != 0) {
        return std::unexpected("mnemonic has an invalid word count: " + std::to_string(n) +
                               ". Word count must be 12, 15, 18, 21, or 24");
    }
    std::vector<int> idx(n);
    for (size_t i = 0; i < n; ++i) {
        idx[i] = word_index(words[i]);
        if (idx[i] < 0) {
            // The indexes spell out the phrase, so this early return wipes them too. The error
            // names only the position, not the word.
            secure_zero(idx);
            return std::unexpected("mnemonic contains an unknown word (word " + std::to_string(i) +
                                   ")");
        }
    }
    size_t total_bits = n * 11;
    size_t cs_bits = n / 3;
    // Undoes the encoder's split: 12 words are 132 bits, 4 of them checksum, which leaves 16
    // entropy bytes in a 17-byte buffer.
    size_t ent_bytes = (total_bits - cs_bits) / 8;
    Bytes bits((total_bits + 7) / 8, 0);
    for (size_t i = 0; i < n; ++i) {
        for (size_t b = 0; b < 11; ++b) {
            if ((idx[i] >> (10 - b)) & 1) {
                size_t pos = i * 11 + b;
                bits[pos / 8] |= static_cast<uint8_t>(0x80 >> (pos % 8));
            }
        }
    }
    Bytes entropy(bits.begin(), bits.begin() + static_cast<long>(ent_bytes));
    H256 check = sha256(entropy);
    // The checksum sits at the top of the byte after the entropy, and the mask drops the padding
    // below it: 12 words give 0xF0, 24 words 0xFF.
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - cs_bits));
    bool ok = (bits[ent_bytes] & mask) == (check.bytes[0] & mask);
    secure_zero(bits);
    secure_zero(idx);
    if (!ok) {
        secure_zero(entropy);
        return std::unexpected("the mnemonic has an invalid checksum");
    }
    return entropy;
}

Bytes mnemonic_to_seed(std::string_view phrase, std::string_view passphrase) {
    std::string normalized = nfkd(phrase);
    std::vector<std::string> words = unicode::split_white_space(normalized);
    WipeAllOnExit wipe_words{words};
    std::string joined;
    joined.reserve(normalized.size());  // no growth: each released buffer would hold a copy
    wipe_capacity(normalized);
    // Runs of white space collapse to one blank, so differently spaced copies of a phrase give the
    // same seed.
    for (const auto& w : words) {
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    std::string salt = "mnemonic" + nfkd(passphrase);
    Bytes seed = pbkdf2_sha512(as_bytes(joined), as_bytes(salt), SEED_ITERATIONS, 64);
    secure_zero(joined);
    secure_zero(salt);
    return seed;
}

}  // namespace varnok::bip39
