/*
 * Keeps the latest clock offset per peer key in two maps of one process-wide table and turns a
 * median of them into a correction for local time. Recording, clearing and reading the offset each
 * take the table's mutex. Too few samples, or a median out of range, leave local time uncorrected.
 */
#include "timedata.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "log/log.h"

namespace varnok {

namespace {

struct TimeData {
    std::mutex mu;
    std::map<std::string, int64_t, std::less<>> all;
    std::map<std::string, int64_t, std::less<>> outbound;
};

TimeData& table() {
    static TimeData data;
    return data;
}

// Needs a non-empty map, which the caller's minimum of five ensures. An even count takes the upper
// middle: six samples give index 3, the fourth smallest.
int64_t median_of(const std::map<std::string, int64_t, std::less<>>& samples) {
    std::vector<int64_t> v;
    v.reserve(samples.size());
    for (const auto& [key, offset] : samples) v.push_back(offset);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void put(std::map<std::string, int64_t, std::less<>>& m, std::string_view key, int64_t value) {
    auto it = m.find(key);
    if (it == m.end()) {
        m.emplace(std::string(key), value);
    } else {
        it->second = value;
    }
}

}  // namespace

int64_t adjusted_offset_secs() {
    TimeData& t = table();
    std::lock_guard lock(t.mu);
    int64_t median;
    if (t.outbound.size() >= TIMEDATA_MIN_SAMPLES) {
        median = median_of(t.outbound);
    } else if (t.all.size() >= TIMEDATA_MIN_SAMPLES) {
        median = median_of(t.all);
    } else {
        return 0;
    }
    // Compared without negating, which would overflow for the most negative value.
    if (median > TIMEDATA_MAX_OFFSET_ABS_SECS || median < -TIMEDATA_MAX_OFFSET_ABS_SECS) return 0;
    // A median of 4200 either way is kept; 4201 gives 0 rather than being clamped.
    return median;
}

std::expected<uint64_t, std::string> adjusted_time_at(int64_t local_unix_secs) {
    int64_t sum;
    if (__builtin_add_overflow(local_unix_secs, adjusted_offset_secs(), &sum)) {
        // Only addends of the same sign overflow, so the local time's sign tells which end to
        // saturate at.
        sum = local_unix_secs < 0 ? INT64_MIN : INT64_MAX;
    }
    if (sum < 0) return std::unexpected(std::string("adjusted time before unix epoch"));
    return static_cast<uint64_t>(sum);
}

std::expected<uint64_t, std::string> adjusted_now_u64() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // Tests the raw count because the cast truncates toward zero: half a second before the epoch
    // would become 0 seconds.
    if (since_epoch.count() < 0) fatal("system clock is before the unix epoch");
    return adjusted_time_at(secs);
}

void timedata_record_offset(std::string_view peer_key, int64_t offset_secs, bool outbound) {
    TimeData& t = table();
    std::lock_guard lock(t.mu);
    put(t.all, peer_key, offset_secs);
    if (outbound) put(t.outbound, peer_key, offset_secs);
}

void timedata_clear() {
    TimeData& t = table();
    std::lock_guard lock(t.mu);
    t.all.clear();
    t.outbound.clear();
}

}  // namespace varnok
