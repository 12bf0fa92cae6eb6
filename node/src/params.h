// Consensus parameters: the single place that holds these values.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "types.h"

namespace varnok {

// The mask selects the top three bits. BASE_VERSION under the mask gives VERSION_TOP_BITS, and its
// lower 29 bits are all zero.
inline constexpr uint32_t VERSION_TOP_MASK = 0xE0000000u;
inline constexpr uint32_t VERSION_TOP_BITS = 0x20000000u;
inline constexpr uint32_t BASE_VERSION = 0x20000000u;
inline constexpr uint64_t HEADER_ENCODED_LEN = 252;

// The letters "VNRK" read as a big-endian number.
inline constexpr uint32_t NETWORK_ID = 0x564E524Bu;
// NETWORK_ID in little-endian byte order, lowest byte first; the two constants must change
// together.
inline constexpr std::array<uint8_t, 4> NETWORK_ID_BYTES = {0x4B, 0x52, 0x4E, 0x56};

inline constexpr uint64_t BLOCK_TARGET_SECS = 600;
inline constexpr uint64_t RETARGET_INTERVAL = 144;
// 600 * 144 = 86400 seconds, one day.
inline constexpr uint64_t RETARGET_WINDOW_SECS = BLOCK_TARGET_SECS * RETARGET_INTERVAL;
// These four values make two fractions, 9/10 and 11/10, held as integers so that no floating point
// is needed to apply them.
inline constexpr uint64_t RETARGET_STRICT_STEP_MIN_NUM = 9;
inline constexpr uint64_t RETARGET_STRICT_STEP_MIN_DEN = 10;
inline constexpr uint64_t RETARGET_STRICT_STEP_MAX_NUM = 11;
inline constexpr uint64_t RETARGET_STRICT_STEP_MAX_DEN = 10;
inline constexpr uint64_t MTP_WINDOW = 11;
inline constexpr int64_t MAX_FUTURE_DRIFT_SECS = 7200;
inline constexpr uint64_t COINBASE_MATURITY = 100;

inline constexpr uint64_t MAX_TX_BYTES = 1001;
inline constexpr uint64_t MAX_MSG_BYTES = 1201;
inline constexpr uint64_t MAX_PRIVMSG_BYTES = 1601;
inline constexpr uint64_t MAX_SUM_TX_BYTES = 4194304;
inline constexpr uint64_t MAX_SUM_MSG_BYTES = 3145728;
inline constexpr uint64_t MAX_SUM_PRIVMSG_BYTES = 2097152;
// The three sums above add up to 9437184 bytes, which leaves 1048576 bytes of this total for
// everything else.
inline constexpr uint64_t MAX_BLOCK_TOTAL_BYTES = 10485760;

// At 50 entries per address it takes at least 1600 addresses to reach this cap.
inline constexpr uint64_t MEMPOOL_CAP = 80000;
inline constexpr uint64_t MEMPOOL_PER_ADDR_MAX = 50;
// Counted in blocks, not seconds: 12 blocks at the 600 second target are about two hours.
inline constexpr uint64_t MEMPOOL_TTL_BLOCKS = 12;

// 2025-08-07 00:00:00 UTC.
inline constexpr uint64_t GENESIS_TIME = 1754524800;
inline constexpr std::string_view GENESIS_HEADER_HASH_HEX =
    "134dc03a782a442cab7264565f3d97d3d5cf10aba2bdf516490da8140277ac52";

// Easiest allowed target: 00000000ffff followed by 26 zero bytes.
inline constexpr H256 MIN_TARGET = {{0x00, 0x00, 0x00, 0x00, 0xff, 0xff}};

// With 18 decimals, 19 whole coins already exceed the range of a uint64_t.
inline constexpr uint32_t DECIMALS = 18;
inline constexpr uint64_t CHANNEL_NAME_MAX = 32;

inline constexpr std::string_view DOMAIN_TX_V2 = "VARNOK|TX|V2";
inline constexpr std::string_view DOMAIN_PUBMSG_V2 = "VARNOK|PUBMSG|V2";
inline constexpr std::string_view DOMAIN_PRIVMSG_V2 = "VARNOK|PRIVMSG|V2";
inline constexpr std::string_view DOMAIN_TX_V1 = "VARNOK|TX|V1";
inline constexpr std::string_view DOMAIN_PUBMSG_V1 = "VARNOK|PUBMSG|V1";
inline constexpr std::string_view DOMAIN_PRIVMSG_V1 = "VARNOK|PRIVMSG|V1";

// Display copy of the emission grid in whole coins; consensus code does not read it.
struct EmissionPeriod {
    uint64_t first_height;
    uint64_t last_height;  // 0 means without end
    uint64_t coins_per_block;
};
// Both ends of a period are inclusive and each period starts one above the end of the one before;
// height 0 belongs to none. A lookup must test last_height for 0 before comparing, or the final
// period matches nothing.
inline constexpr std::array<EmissionPeriod, 9> EMISSION_PERIODS = {{
    {1, 52560, 240},
    {52561, 262800, 120},
    {262801, 473040, 60},
    {473041, 683280, 30},
    {683281, 893520, 15},
    {893521, 1103760, 8},
    {1103761, 1314000, 4},
    {1314001, 1524240, 2},
    {1524241, 0, 1},
}};

}  // namespace varnok
