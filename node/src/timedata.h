// Adjusted network time: the local clock corrected by the median of peer offsets.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace varnok {

inline constexpr size_t TIMEDATA_MIN_SAMPLES = 5;
inline constexpr int64_t TIMEDATA_MAX_OFFSET_ABS_SECS = 4200;

int64_t adjusted_offset_secs();
std::expected<uint64_t, std::string> adjusted_now_u64();

}  // namespace varnok
