// Byte layout of peerstrue.bin: the saved priority list and one record per address that an
// outbound connection has reached. All integers little-endian, texts a u64 length and UTF-8:
//
//   u32 version (written as 1) | u64 N | N x text | u64 M | M x record
//   record: text addr | u8 fails_in_row | u64 ok | u64 last_ok | u64 last_fail
//
// The version is not examined when reading and bytes after the last record are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "types.h"

namespace varnok {

struct PeerTrueInfo {
    std::string addr;
    uint8_t fails_in_row = 0;  // saturates at 255
    uint64_t ok = 0;           // saturates
    uint64_t last_ok = 0;      // unix seconds
    uint64_t last_fail = 0;    // unix seconds, 0 for never
    friend bool operator==(const PeerTrueInfo&, const PeerTrueInfo&) = default;
};

struct PeerTrueData {
    uint32_t version = 1;
    std::vector<std::string> saved;
    std::vector<PeerTrueInfo> records;
    friend bool operator==(const PeerTrueData&, const PeerTrueData&) = default;
};

// Fails only for a text that is not UTF-8.
[[nodiscard]] std::expected<Bytes, std::string> encode_peerstrue(const PeerTrueData& data);
// A file shorter than 12 bytes, a length or count past the end, or a text that is not UTF-8
// is an error; counts are believed only as far as the bytes go.
[[nodiscard]] std::expected<PeerTrueData, std::string> decode_peerstrue(ByteView bytes);

}  // namespace varnok
