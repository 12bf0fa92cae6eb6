/*
 * Reduces the built-in consensus constants and the embedded module texts to one id string, and
 * ends the process when that string differs from the expected one. The parameter side serialises
 * constants and sampled rewards into a byte record that gets a checksum; the code side strips each
 * text of comments and layout, then hashes it. Both halves meet in format_consensus_lock_id, and
 * the two require functions compare the result. No mutable state is shared, so calls may come in
 * any order. The order of the bytes fed to checksum and hash is itself part of the id: moving one
 * field changes it.
 */
#include "consensus_lock.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <zlib.h>

#include <algorithm>

#include "consensus_lock_value.h"
#include "crypto.h"
#include "emission.h"
#include "log/log.h"
#include "params.h"

namespace varnok {

namespace {

constexpr size_t MAX_EMISSION_SAMPLES = 5000;

void put_text(Bytes& out, std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
}

// Writes the low `size` bytes of `v`, lowest first, whatever the byte order of the host.
// 0x01020304 with size 4 gives 04 03 02 01; a size wider than the value pads with zeros.
template <class T>
void put_le(Bytes& out, T v, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        out.push_back(static_cast<uint8_t>(v & 0xff));
        v >>= 8;
    }
}

void put_u32(Bytes& out, uint32_t v) {
    put_le(out, v, 4);
}
void put_u64(Bytes& out, uint64_t v) {
    put_le(out, v, 8);
}

bool is_word_char(UChar32 c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    }
    // Outside ASCII, letters come from the Alphabetic property and digits from the general
    // category, so a superscript two (U+00B2, other number) counts as a word character.
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(UChar32 c) {
    // U8_NEXT reports an ill-formed sequence as a negative value, which must not reach the
    // property lookup.
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

std::string lock_mismatch_text(std::string_view head, std::string_view expected,
                               std::string_view mid, std::string_view computed,
                               std::string_view tail) {
    std::string t;
    t.append(head).append(expected).append(mid).append(computed).append(tail);
    return t;
}

// The length test concerns `computed` alone: 3 for "v2-", 8, 1 and 64 make 76. Two equal strings
// of another length, such as two empty ones, therefore do not match.
bool lock_matches(std::string_view expected, std::string_view computed) {
    return computed.size() == CONSENSUS_LOCK_ID_LEN && computed == expected;
}

}  // namespace

std::vector<uint64_t> emission_sample_heights() {
    std::vector<uint64_t> h = {0, 1, 9, 10, 99, 100, 999, 1000, 9999, 10000, 52559, 52560, 52561};
    // Adds 1000 multiples of 10000, of which 0 and 10000 are already in the list above.
    for (uint64_t v = 0; v <= 9990000; v += 10000) h.push_back(v);
    std::sort(h.begin(), h.end());
    // unique drops only adjacent duplicates, so the sort must come first. The 1013 entries shrink
    // to 1011.
    h.erase(std::unique(h.begin(), h.end()), h.end());
    // With 1011 heights the cap does not act; if the list outgrew it, the highest heights would be
    // cut.
    if (h.size() > MAX_EMISSION_SAMPLES) h.resize(MAX_EMISSION_SAMPLES);
    return h;
}

Bytes consensus_params_bytes() {
    Bytes b;
    // 351 fixed bytes plus 1011 samples of 24 bytes give 24615. This only reserves room; a longer
    // record would still be written in full.
    b.reserve(CONSENSUS_PARAMS_LEN);
    // Texts go in without length or separator, so the offset of each later field depends on the
    // exact length of the texts before it.
    put_text(b, LOCK_PARAMS_DOMAIN);
    put_text(b, GENESIS_HEADER_HASH_HEX);
    put_u64(b, GENESIS_TIME);
    put_u32(b, VERSION_TOP_MASK);
    put_u32(b, VERSION_TOP_BITS);
    put_u32(b, BASE_VERSION);
    put_u64(b, HEADER_ENCODED_LEN);
    put_u32(b, NETWORK_ID);
    put_u64(b, BLOCK_TARGET_SECS);
    put_u64(b, RETARGET_INTERVAL);
    put_u64(b, MTP_WINDOW);
    put_u64(b, RETARGET_STRICT_STEP_MIN_NUM);
    put_u64(b, RETARGET_STRICT_STEP_MIN_DEN);
    put_u64(b, RETARGET_STRICT_STEP_MAX_NUM);
    put_u64(b, RETARGET_STRICT_STEP_MAX_DEN);
    // The cast keeps the two's complement bits, so a signed value is written as its i64 pattern.
    put_u64(b, static_cast<uint64_t>(MAX_FUTURE_DRIFT_SECS));
    put_u64(b, COINBASE_MATURITY);
    put_u64(b, MAX_BLOCK_TOTAL_BYTES);
    put_u64(b, MAX_TX_BYTES);
    put_u64(b, MAX_MSG_BYTES);
    put_u64(b, MAX_PRIVMSG_BYTES);
    put_u64(b, MAX_SUM_TX_BYTES);
    put_u64(b, MAX_SUM_MSG_BYTES);
    put_u64(b, MAX_SUM_PRIVMSG_BYTES);
    put_u64(b, CHANNEL_NAME_MAX);
    put_text(b, DOMAIN_TX_V2);
    put_text(b, DOMAIN_PUBMSG_V2);
    put_text(b, DOMAIN_PRIVMSG_V2);
    put_text(b, DOMAIN_TX_V1);
    put_text(b, DOMAIN_PUBMSG_V1);
    put_text(b, DOMAIN_PRIVMSG_V1);
    for (uint64_t height : emission_sample_heights()) {
        put_u64(b, height);
        put_le(b, coinbase_reward(height), 16);
    }
    return b;
}

// A state machine over the bytes that never emits white space directly: it only notes that some
// was seen and decides at the next character. "int  a = b; // x" followed by a new line and
// "return c" becomes "int a=b;return c". Text that ends inside a comment or literal simply ends
// the output, without an error.
std::string normalize_source_text(std::string_view text) {
    enum class State { Code, LineComment, BlockComment, String, CharLiteral, RawString };
    const char* s = text.data();
    const size_t n = text.size();
    // Looks ahead by bytes: every character the rules look for is ASCII.
    auto at = [&](size_t i) { return i < n ? s[i] : '\0'; };

    std::string out;
    out.reserve(n);
    State state = State::Code;
    // True when the last character emitted from code was a word character; literals reset it, so
    // no blank follows a closing quote.
    bool last_word = false;
    bool space_pending = false;
    size_t depth = 0;   // block comment nesting
    size_t hashes = 0;  // raw string hash marks
    size_t i = 0;
    while (i < n) {
        switch (state) {
            case State::Code: {
                const char b = s[i];
                if (b == '/' && at(i + 1) == '/') {
                    state = State::LineComment;
                    i += 2;
                    continue;
                }
                if (b == '/' && at(i + 1) == '*') {
                    state = State::BlockComment;
                    depth = 1;
                    i += 2;
                    continue;
                }
                // Looks for r or br, any number of hash marks, then a quote. Without the quote,
                // `j` and `count` are dropped and the character is handled as ordinary code from
                // `i`.
                if (b == 'r' || (b == 'b' && at(i + 1) == 'r')) {
                    size_t j = i + (b == 'b' ? 2 : 1);
                    size_t count = 0;
                    while (at(j) == '#') {
                        ++j;
                        ++count;
                    }
                    if (at(j) == '"') {
                        // Copies prefix, marks and quote together: br#" starting at 0 has `j` at
                        // 3, so 4 bytes.
                        out.append(s + i, j + 1 - i);
                        hashes = count;
                        state = State::RawString;
                        last_word = false;
                        space_pending = false;
                        i = j + 1;
                        continue;
                    }
                }
                if (b == '\'' || b == '"') {
                    out.push_back(b);
                    state = b == '"' ? State::String : State::CharLiteral;
                    last_word = false;
                    space_pending = false;
                    ++i;
                    continue;
                }
                const size_t begin = i;
                UChar32 c;
                {
                    // U8_NEXT moves `pos` past one whole character. Its offsets are 32-bit, so a
                    // text must stay below 2^31 bytes.
                    auto pos = static_cast<int32_t>(i);
                    U8_NEXT(s, pos, static_cast<int32_t>(n), c);
                    i = static_cast<size_t>(pos);
                }
                if (is_white_space(c)) {
                    space_pending = true;
                    continue;
                }
                // An ill-formed byte sequence is an ordinary, non-word character.
                const bool word = c >= 0 && is_word_char(c);
                // Without this blank "int a" would fuse into "inta"; in "a + b" the operator
                // already separates the words, so none is written.
                if (word && last_word && space_pending) out.push_back(' ');
                out.append(s + begin, i - begin);
                last_word = word;
                space_pending = false;
                break;
            }
            case State::LineComment:
                if (s[i] == '\n') {
                    // The comment counts as white space, so words on either side of it stay apart.
                    space_pending = true;
                    state = State::Code;
                }
                ++i;
                break;
            case State::BlockComment:
                if (s[i] == '/' && at(i + 1) == '*') {
                    ++depth;
                    i += 2;
                } else if (s[i] == '*' && at(i + 1) == '/') {
                    i += 2;
                    if (--depth == 0) {
                        space_pending = true;
                        state = State::Code;
                    }
                } else {
                    ++i;
                }
                break;
            case State::String:
            case State::CharLiteral: {
                const char close = state == State::String ? '"' : '\'';
                const char b = s[i];
                if (b == '\\') {
                    // The escaped character goes along unexamined; its continuation bytes, if
                    // any, are copied as they come.
                    out.append(s + i, std::min<size_t>(2, n - i));
                    // Skipping the pair keeps an escaped quote from closing the literal. If the
                    // backslash is the last byte, `i` ends one past `n`, and the loop test still
                    // stops.
                    i += 2;
                    break;
                }
                out.push_back(b);
                ++i;
                if (b == close) state = State::Code;
                break;
            }
            case State::RawString: {
                const char b = s[i];
                out.push_back(b);
                ++i;
                // Only a quote followed by as many marks as the opening had closes the string.
                // With `hashes` 2, a quote and a single mark remain text; with 0 the first quote
                // closes. Backslashes have no special meaning here.
                if (b == '"') {
                    size_t k = 0;
                    while (k < hashes && at(i + k) == '#') ++k;
                    if (k == hashes) {
                        out.append(s + i, k);
                        i += k;
                        state = State::Code;
                    }
                }
                break;
            }
        }
    }
    return out;
}

// The markers keep name and text apart: without them "ab" plus "c" would hash like "a" plus "bc".
// The order of the sources counts too.
H256 consensus_code_digest(std::span<const ConsensusSource> sources) {
    Sha256 h;
    h.update(LOCK_CODE_DOMAIN);
    for (const ConsensusSource& src : sources) {
        h.update(src.file_name);
        h.update(std::string_view("\n--8<--\n"));
        h.update(normalize_source_text(src.text));
        h.update(std::string_view("\n==>EOF\n"));
    }
    return h.finish();
}

H256 consensus_code_digest() {
    return consensus_code_digest(CONSENSUS_SOURCES);
}

std::string format_consensus_lock_id(ByteView params, const H256& code_digest) {
    // A null buffer makes zlib return the Adler-32 start value, which is 1, so an empty record
    // would give 00000001.
    uLong adler = adler32(0L, Z_NULL, 0);
    adler = adler32_z(adler, params.data(), params.size());
    static const char* digits = "0123456789abcdef";
    std::string id = "v2-";
    // Takes the low 32 bits, highest digit first, and keeps leading zeros; uLong may be wider, but
    // its upper bits are never read.
    for (int shift = 28; shift >= 0; shift -= 4) id.push_back(digits[(adler >> shift) & 0xf]);
    id.push_back('-');
    id += h256_to_hex(code_digest);
    return id;
}

std::string consensus_lock_id() {
    return format_consensus_lock_id(consensus_params_bytes(), consensus_code_digest());
}

void require_frozen_lock(std::string_view expected, std::string_view computed) {
    if (lock_matches(expected, computed)) return;
    // Showing both ids tells which half moved: if only the last 64 digits differ, the module texts
    // changed while the parameter checksum stayed the same.
    fatal(lock_mismatch_text(
        "consensus FREEZE mismatch.\n expected: ", expected, "\n computed: ", computed,
        "\nIf you intentionally changed consensus code (e.g., src/state), update "
        "MAINNET_CONSENSUS_LOCK and redeploy.\n"
        "For local development only, build with -Dignore_consensus_lock=ON to skip this "
        "check."));
}

void require_chain_open_lock(std::string_view expected, std::string_view computed) {
    if (lock_matches(expected, computed)) return;
    fatal(lock_mismatch_text(
        "Consensus FREEZE mismatch!\n  expected: ", expected, "\n  computed: ", computed,
        "\nConsensus params/sources have changed (or MAINNET_CONSENSUS_LOCK was not "
        "updated).\nSuch a node must not connect to mainnet."));
}

// With VARNOK_IGNORE_CONSENSUS_LOCK defined the body is empty, so the id is not even computed.
void assert_frozen_mainnet() {
#ifndef VARNOK_IGNORE_CONSENSUS_LOCK
    require_frozen_lock(MAINNET_CONSENSUS_LOCK, consensus_lock_id());
#endif
}

// Computes the id itself, so it does not rely on assert_frozen_mainnet having run before.
void check_consensus_lock_for_chain_open() {
#ifndef VARNOK_IGNORE_CONSENSUS_LOCK
    require_chain_open_lock(MAINNET_CONSENSUS_LOCK, consensus_lock_id());
#endif
}

}  // namespace varnok
