// Rate limit for log lines of one kind about one sender, so that a peer repeating itself
// cannot fill the log: a few lines of a kind per sender get through at once and then one a
// second; the lines held back meanwhile are told as one summary line with their count. Each
// kind also has an allowance across all senders, so that many senders (an IPv6 /64 has
// endless addresses) cannot fill it either; what that holds back, and the summaries of many
// senders at once, are told as one line per kind.
//
//   static constexpr LogSite site{LogLevel::Warn, "varnok::p2p", __FILE__, __LINE__};
//   if (log_limited(site, "203.0.113.7")) log_record(..., "inbound reject <- ...");
//
// A kind is one logging statement (its LogSite). Safe from any thread (one lock).
// VLOG_LIMITED does both steps for a key given as it is, and builds no message for a line
// held back:
//
//   VLOG_LIMITED(LogLevel::Warn, "varnok::pitshare_client", host, "server error " + code);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"

namespace varnok {

// Where a limited line comes from: its level, target and source position.
struct LogSite {
    LogLevel level;
    const char* target;
    const char* file;
    unsigned line;
};

// Lines of one kind about one sender that pass at once, and how many more pass per second.
inline constexpr double LOG_LINE_BURST = 10;
inline constexpr double LOG_LINES_PER_SEC = 1;
// Senders tracked at once; lines about senders past this share one record per kind.
inline constexpr size_t LOG_LIMIT_KEYS = 4096;
// Lines of one kind about all senders together that pass at once, and then per second.
inline constexpr double LOG_KIND_BURST = 10;
inline constexpr double LOG_KIND_LINES_PER_SEC = 1;
// A sweep that finds more senders than this with lines of one kind held back tells them as
// one line.
inline constexpr size_t LOG_SUMMARY_SENDERS = 3;

// The bookkeeping behind log_limited, with the clock given by the caller.
class LineLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // Writes one summary: the site, the sender and the number of lines held back.
    using Summary = std::function<void(const LogSite&, const std::string&, uint64_t)>;

    // Without a kind's allowance (`kind_burst` 0), only the per-sender one applies.
    LineLimiter(double burst, double per_sec, size_t max_keys, double kind_burst = 0,
                double kind_per_sec = 0)
        : burst_(burst),
          per_sec_(per_sec),
          max_keys_(max_keys),
          kind_burst_(kind_burst),
          kind_per_sec_(kind_per_sec) {}

    // Whether a line of `site` about `key` may be written at `now`. When it may and lines
    // were held back before it, their summary is handed to `summary` first.
    bool admit(const LogSite& site, std::string_view key, Clock::time_point now,
               const Summary& summary);
    // Hands out the summaries of senders that have lines held back and forgets senders that
    // have been quiet for long enough to be at full allowance again.
    void sweep(Clock::time_point now, const Summary& summary);
    size_t tracked() const;
    void clear();

private:
    struct Record {
        double tokens;
        Clock::time_point refilled;
        uint64_t held = 0;
    };
    using Key = std::pair<const LogSite*, std::string>;

    static void refill(Record& r, Clock::time_point now, double burst, double per_sec);

    const double burst_;
    const double per_sec_;
    const size_t max_keys_;
    const double kind_burst_;
    const double kind_per_sec_;
    mutable std::mutex mu_;
    std::map<Key, Record> records_;
    std::map<const LogSite*, Record> kinds_;  // the allowance of each kind across senders
};

// The process-wide limiter: writes held-back counts as "... more lines like this about KEY
// were not logged" at the site's level, target and position.
bool log_limited(const LogSite& site, std::string_view key);
// Writes the summaries due (the network layer calls this once per cycle, so the count of a
// storm that has stopped still reaches the log).
void flush_log_limits();
// Forgets every sender, for tests that count lines from a fresh start.
void reset_log_limits_for_tests();

}  // namespace varnok

#define VLOG_LIMITED(level, target, key, msg)                                             \
    do {                                                                                  \
        static constexpr ::varnok::LogSite vlog_site_{level, target, __FILE__, __LINE__}; \
        if (::varnok::log_enabled(level) && ::varnok::log_limited(vlog_site_, (key)))     \
            ::varnok::log_record(level, target, __FILE__, __LINE__, (msg));               \
    } while (0)
