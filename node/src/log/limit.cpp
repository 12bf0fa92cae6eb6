/*
 * Decides line by line whether a logging statement may write about a sender, using two token
 * buckets: one per site and sender, then one per site. A refused line raises the held count of the
 * bucket that refused it. Those counts leave as summary lines, through the next admitted line or
 * through a sweep, which also drops full buckets. Both maps share one mutex, and summaries are
 * written after it is released.
 */
#include "log/limit.h"

#include <algorithm>
#include <vector>

namespace varnok {

namespace {

// Lines about senders beyond LOG_LIMIT_KEYS are counted under this key.
constexpr std::string_view OTHER_SENDERS = "other senders";

std::string summary_text(const std::string& key, uint64_t held) {
    return std::to_string(held) + " more line" + (held == 1 ? "" : "s") + " like this about " +
           key + " were not logged";
}

// Goes straight to log_record, so a summary is not itself rate limited.
void write_summary(const LogSite& site, const std::string& key, uint64_t held) {
    log_record(site.level, site.target, site.file, site.line, summary_text(key, held));
}

LineLimiter& process_limiter() {
    // Never freed, so a line logged while static objects are being destroyed still finds a live
    // limiter.
    static auto* l = new LineLimiter(LOG_LINE_BURST, LOG_LINES_PER_SEC, LOG_LIMIT_KEYS,
                                     LOG_KIND_BURST, LOG_KIND_LINES_PER_SEC);
    return *l;
}

std::string senders_text(size_t n) {
    return std::to_string(n) + " senders";
}

}  // namespace

void LineLimiter::refill(Record& r, Clock::time_point now, double burst, double per_sec) {
    // Callers read the clock before taking the lock, so `now` can be older than the last refill;
    // moving `refilled` back would credit the same time twice.
    if (now <= r.refilled) return;
    double secs = std::chrono::duration<double>(now - r.refilled).count();
    r.tokens = std::min(burst, r.tokens + secs * per_sec);
    r.refilled = now;
}

bool LineLimiter::admit(const LogSite& site, std::string_view key, Clock::time_point now,
                        const Summary& summary) {
    uint64_t held = 0;
    uint64_t kind_held = 0;
    std::string held_key;
    {
        std::lock_guard lock(mu_);
        Key k{&site, std::string(key)};
        auto it = records_.find(k);
        if (it == records_.end()) {
            // The shared record is itself added to a full map, so the map can pass max_keys_ by
            // one record per site.
            if (records_.size() >= max_keys_) k.second = std::string(OTHER_SENDERS);
            it = records_.try_emplace(std::move(k), Record{burst_, now}).first;
        }
        Record& r = it->second;
        refill(r, now, burst_, per_sec_);
        if (r.tokens < 1) {
            ++r.held;
            return false;
        }
        r.tokens -= 1;
        if (kind_burst_ > 0) {
            // The sender's token is already spent here, so a line the kind refuses still costs its
            // sender. r.held is taken only after both checks and so survives a refusal for a later
            // summary.
            Record& k = kinds_.try_emplace(&site, Record{kind_burst_, now}).first->second;
            refill(k, now, kind_burst_, kind_per_sec_);
            if (k.tokens < 1) {
                ++k.held;
                return false;
            }
            k.tokens -= 1;
            kind_held = std::exchange(k.held, 0);
        }
        held = std::exchange(r.held, 0);
        held_key = it->first.second;
    }
    // Written outside the lock: the summary goes through the log like any line.
    if (kind_held > 0) summary(site, std::string(OTHER_SENDERS), kind_held);
    if (held > 0) summary(site, held_key, held);
    return true;
}

void LineLimiter::sweep(Clock::time_point now, const Summary& summary) {
    // Per kind: the senders with lines held back and their counts, then what the kind's own
    // allowance held back.
    struct Due {
        std::vector<std::pair<std::string, uint64_t>> senders;
        uint64_t kind_held = 0;
    };
    std::map<const LogSite*, Due> due;
    {
        std::lock_guard lock(mu_);
        for (auto it = records_.begin(); it != records_.end();) {
            Record& r = it->second;
            refill(r, now, burst_, per_sec_);
            if (r.held > 0) {
                due[it->first.first].senders.emplace_back(it->first.second,
                                                          std::exchange(r.held, 0));
            }
            // A full record behaves like a new one and its held count was taken above, so erasing
            // it loses nothing.
            if (r.tokens >= burst_) {
                it = records_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = kinds_.begin(); it != kinds_.end();) {
            Record& k = it->second;
            refill(k, now, kind_burst_, kind_per_sec_);
            if (k.held > 0) due[it->first].kind_held = std::exchange(k.held, 0);
            if (k.tokens >= kind_burst_) {
                it = kinds_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [site, d] : due) {
        if (d.senders.size() <= LOG_SUMMARY_SENDERS) {
            for (const auto& [key, n] : d.senders) summary(*site, key, n);
            if (d.kind_held > 0) summary(*site, std::string(OTHER_SENDERS), d.kind_held);
            continue;
        }
        // Four senders with 5, 1, 2 and 4 lines held, plus 6 held by the kind, become one line: 18
        // more lines about "4 senders".
        uint64_t total = d.kind_held;
        for (const auto& [key, n] : d.senders) total += n;
        summary(*site, senders_text(d.senders.size()), total);
    }
}

size_t LineLimiter::tracked() const {
    std::lock_guard lock(mu_);
    return records_.size();
}

void LineLimiter::clear() {
    std::lock_guard lock(mu_);
    records_.clear();
    kinds_.clear();
}

bool log_limited(const LogSite& site, std::string_view key) {
    auto now = LineLimiter::Clock::now();
    return process_limiter().admit(site, key, now, write_summary);
}

void flush_log_limits() {
    process_limiter().sweep(LineLimiter::Clock::now(), write_summary);
}

void reset_log_limits_for_tests() {
    process_limiter().clear();
}

}  // namespace varnok
