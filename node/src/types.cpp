#include "types.h"

namespace varnok {

namespace {
constexpr char HEX_DIGITS[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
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
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string h256_to_hex(const H256& h) { return to_hex(h.view()); }

std::optional<H256> h256_from_hex(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.size() != 64) return std::nullopt;
    auto raw = from_hex(text);
    if (!raw) return std::nullopt;
    return H256::from_slice(*raw);
}

U256 u256_from_be(const H256& h) {
    U256 v;
    boost::multiprecision::import_bits(v, h.bytes.begin(), h.bytes.end(), 8, true);
    return v;
}

H256 u256_to_be(const U256& v) {
    H256 out;
    std::array<uint8_t, 32> tmp{};
    U256 x = v;
    for (int i = 31; i >= 0; --i) {
        tmp[i] = static_cast<uint8_t>(x & 0xff);
        x >>= 8;
    }
    out.bytes = tmp;
    return out;
}

std::string u128_to_string(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v > 0) {
        s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return std::string(s.rbegin(), s.rend());
}

}  // namespace varnok
