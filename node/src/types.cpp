/*
 * Converts the chain's value types to and from text and big-endian bytes. Hash parsing trims white
 * space, then goes through the strict hex decoder and from_slice; hash printing goes through
 * to_hex. Malformed text comes back as nullopt, while a wrong byte length in from_slice is fatal,
 * so callers check lengths first.
 */
#include "types.h"

#include "log/log.h"
#include "types/u256.h"

namespace varnok {

H256 H256::from_slice(ByteView b) {
    if (b.size() != 32) fatal("H256::from_slice needs 32 bytes, got " + std::to_string(b.size()));
    H256 h;
    std::memcpy(h.bytes.data(), b.data(), 32);
    return h;
}

namespace {
constexpr char HEX_DIGITS[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The characters with the Unicode White_Space property, as UTF-8.
constexpr std::string_view WHITE_SPACE[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

// Byte length of the white-space character that opens (or ends) the text; 0 when none does.
size_t space_at_front(std::string_view t) {
    // No entry is a prefix or a suffix of another, so the order of the table does not matter.
    for (std::string_view w : WHITE_SPACE) {
        if (t.starts_with(w)) return w.size();
    }
    return 0;
}

size_t space_at_back(std::string_view t) {
    for (std::string_view w : WHITE_SPACE) {
        if (t.ends_with(w)) return w.size();
    }
    return 0;
}
}  // namespace

std::string to_hex(ByteView b) {
    std::string out(b.size() * 2, '0');
    for (size_t i = 0; i < b.size(); ++i) {
        out[2 * i] = HEX_DIGITS[b[i] >> 4];
        out[2 * i + 1] = HEX_DIGITS[b[i] & 0x0f];
    }
    return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
    // Empty text passes and decodes to an empty byte string, not to nullopt.
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "af" gives 10 << 4 | 15 = 175.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string h256_to_hex(const H256& h) {
    return to_hex(h.view());
}

std::optional<H256> h256_from_hex(std::string_view text) {
    while (size_t n = space_at_front(text)) text.remove_prefix(n);
    while (size_t n = space_at_back(text)) text.remove_suffix(n);
    // Counted after trimming; 64 digits decode to 32 bytes, so from_slice below cannot hit its
    // fatal check.
    if (text.size() != 64) return std::nullopt;
    auto raw = from_hex(text);
    if (!raw) return std::nullopt;
    return H256::from_slice(*raw);
}

U256 u256_from_be(const H256& h) {
    U256 v;
    // Reads 8-bit chunks, most significant first, so bytes[0] is the top byte.
    boost::multiprecision::import_bits(v, h.bytes.begin(), h.bytes.end(), 8, true);
    return v;
}

H256 u256_to_be(const U256& v) {
    H256 out;
    std::array<uint8_t, 32> tmp{};
    U256 x = v;
    // Fills from the last byte backwards, leaving leading zeros in place: 258 gives 1 at index 30
    // and 2 at index 31.
    for (int i = 31; i >= 0; --i) {
        tmp[i] = static_cast<uint8_t>(x & 0xff);
        x >>= 8;
    }
    out.bytes = tmp;
    return out;
}

std::string u128_to_string(unsigned __int128 v) {
    // The loop below would produce an empty string for zero.
    if (v == 0) return "0";
    std::string s;
    while (v > 0) {
        s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    // Digits were gathered lowest first, so 120 is held as "021" until reversed here.
    return std::string(s.rbegin(), s.rend());
}

}  // namespace varnok
