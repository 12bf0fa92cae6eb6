// Adjusted network time: the local clock corrected by the median of peer offsets.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace varnok {

inline constexpr size_t TIMEDATA_MIN_SAMPLES = 5;
inline constexpr int64_t TIMEDATA_MAX_OFFSET_ABS_SECS = 4200;

int64_t adjusted_offset_secs();
std::expected<uint64_t, std::string> adjusted_now_u64();

// The adjusted time for a given local clock reading in Unix seconds.
std::expected<uint64_t, std::string> adjusted_time_at(int64_t local_unix_secs);

// Records a peer's offset (peer time minus local time) in `all`, and also in `outbound` when
// this node dialled the peer. A later sample for the same key replaces the earlier one.
// Nothing records offsets today: the handshake carries no time.
void timedata_record_offset(std::string_view peer_key, int64_t offset_secs, bool outbound);
// Empties both maps.
void timedata_clear();

}  // namespace varnok
