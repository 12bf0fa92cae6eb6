// Value types of the chain: byte strings, 32-byte hashes and amounts (256-bit numbers are in
// types/u256.h, whose header costs every includer seconds of compile time).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnok {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Amount in atoms; 10^18 atoms make one VRNK.
using Atoms = unsigned __int128;

using PubKeyBytes = std::array<uint8_t, 32>;
using SigBytes = std::array<uint8_t, 64>;

// Exactly 32 bytes: block hashes, item ids, merkle roots, addresses and targets.
struct H256 {
    std::array<uint8_t, 32> bytes{};

    static constexpr H256 zero() { return H256{}; }
    // Exactly 32 bytes; any other length is a fatal error.
    static H256 from_slice(ByteView b);
    const uint8_t* data() const { return bytes.data(); }
    uint8_t* data() { return bytes.data(); }
    static constexpr size_t size() { return 32; }
    ByteView view() const { return ByteView(bytes.data(), 32); }

    friend auto operator<=>(const H256&, const H256&) = default;
    friend bool operator==(const H256&, const H256&) = default;
};

// 64 lower-case hexadecimal digits.
std::string h256_to_hex(const H256& h);
// Trims surrounding (Unicode) white space; the rest must be exactly 64 hex digits (either case).
std::optional<H256> h256_from_hex(std::string_view text);

// Lower-case hex of any byte string.
std::string to_hex(ByteView b);
// Strict hex decoding (even length, either case); no trimming.
std::optional<Bytes> from_hex(std::string_view text);

inline ByteView as_bytes(std::string_view s) {
    return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Decimal text of an unsigned 128-bit number.
std::string u128_to_string(unsigned __int128 v);

}  // namespace varnok

template <>
struct std::hash<varnok::H256> {
    size_t operator()(const varnok::H256& h) const noexcept {
        size_t v;
        std::memcpy(&v, h.bytes.data(), sizeof v);
        return v;
    }
};
