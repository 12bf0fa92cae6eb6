/*
 * Decides how much traffic an IP may send or have relayed, how long a misbehaving inbound IP stays
 * banned, and how many connector tasks run at once. Traffic is metered by token buckets for bytes
 * and messages: rate_allow tests node-wide and per-IP buckets, msg_budget_take the same per-IP
 * ones, and the relay calls split the node-wide budget into shares. Inbound failures and short
 * sessions feed one record per IP, from which bans are set and read. Each table has its own lock;
 * where two are held, the node-wide budget is locked before the IP table.
 */
#include "p2p/peers/limits.h"

#include <algorithm>
#include <unordered_map>

#include "log/log.h"
#include "p2p/tunables.h"

namespace varnok {

namespace {

Guarded<GlobalRateBudget>& global_rate_budget() {
    static auto* t = new Guarded<GlobalRateBudget>;
    return *t;
}
// rate_allow and msg_budget_take draw on the same records, so what one charges to an IP leaves
// less for the other.
Guarded<std::unordered_map<IpAddr, IpRateRecord>>& ip_rate_table() {
    static auto* t = new Guarded<std::unordered_map<IpAddr, IpRateRecord>>;
    return *t;
}
// Holds the addresses with a live ConnectorSlot; its size is the number of slots in use.
Guarded<std::unordered_set<std::string>>& connector_tasks() {
    static auto* t = new Guarded<std::unordered_set<std::string>>;
    return *t;
}

double as_double(uint64_t v) {
    return static_cast<double>(v);
}

bool has_room(const RateBucket& b, double len) {
    return b.tokens >= len;
}

}  // namespace

bool rate_allow(std::string_view peer_addr, uint64_t len) {
    if (len == 0) return false;
    double gbps = as_double(RL_GLOBAL_BPS.get());
    double gburst = as_double(RL_GLOBAL_BURST.get());
    double gmps = as_double(RL_GLOBAL_MPS.get());
    double gmburst = as_double(RL_GLOBAL_MBURST.get());
    double ibps = as_double(RL_IP_BPS.get());
    double iburst = as_double(RL_IP_BURST.get());
    double imps = as_double(RL_IP_MPS.get());
    double imburst = as_double(RL_IP_MBURST.get());
    double n = as_double(len);
    Instant now = mono_now();

    auto& budget = global_rate_budget();
    std::lock_guard global_lock(budget.mu);
    auto& ips = ip_rate_table();
    std::lock_guard ip_lock(ips.mu);
    GlobalRateBudget& g = budget.value;
    // Settings are applied again on each call, so a changed limit takes effect without rebuilding
    // the buckets.
    g.bytes.configure(gburst, gbps);
    g.msgs.configure(gmburst, gmps);
    g.bytes.refill(now);
    g.msgs.refill(now);

    auto sa = parse_socket_addr(peer_addr);
    // A peer text that is not a literal IP and port has no per-IP record, so only the node-wide
    // buckets limit it.
    if (!sa) {
        if (!has_room(g.bytes, n) || !has_room(g.msgs, 1)) return false;
        g.bytes.take(n);
        g.msgs.take(1);
        return true;
    }
    auto it = ips.value.find(sa->first);
    // An IP seen for the first time starts with full buckets and may use its whole burst at once.
    if (it == ips.value.end()) {
        IpRateRecord fresh{RateBucket::full(iburst, ibps, now),
                           RateBucket::full(imburst, imps, now), now};
        it = ips.value.emplace(sa->first, fresh).first;
    }
    IpRateRecord& r = it->second;
    r.bytes.configure(iburst, ibps);
    r.msgs.configure(imburst, imps);
    r.last_used = now;
    r.bytes.refill(now);
    r.msgs.refill(now);
    // All four buckets are tested before any is charged, so a refused message costs nothing,
    // neither to its sender nor to the node. Both locks are held throughout, so no other call can
    // spend the tokens in between.
    if (!has_room(g.bytes, n) || !has_room(g.msgs, 1) || !has_room(r.bytes, n) ||
        !has_room(r.msgs, 1)) {
        return false;
    }
    g.bytes.take(n);
    r.bytes.take(n);
    g.msgs.take(1);
    r.msgs.take(1);
    return true;
}

std::optional<Instant::duration> msg_budget_take(const IpAddr& ip, uint64_t bytes) {
    double ibps = as_double(RL_IP_BPS.get());
    double iburst = as_double(RL_IP_BURST.get());
    double imps = as_double(RL_IP_MPS.get());
    double imburst = as_double(RL_IP_MBURST.get());
    Instant now = mono_now();
    auto& ips = ip_rate_table();
    std::lock_guard lock(ips.mu);
    auto it = ips.value.find(ip);
    if (it == ips.value.end()) {
        IpRateRecord fresh{RateBucket::full(iburst, ibps, now),
                           RateBucket::full(imburst, imps, now), now};
        it = ips.value.emplace(ip, fresh).first;
    }
    IpRateRecord& r = it->second;
    r.msgs.configure(imburst, imps);
    r.bytes.configure(iburst, ibps);
    r.last_used = now;
    r.msgs.refill(now);
    r.bytes.refill(now);
    // Bytes need only a balance of zero or more, so a message larger than the burst still gets
    // through. With capacity 1000 and 10 tokens, a 5000-byte message is charged 1000 and leaves
    // -990; the IP then waits until the balance is back at zero.
    if (has_room(r.msgs, 1) && r.bytes.tokens >= 0) {
        r.msgs.take(1);
        // Into debt by at most one burst, see above.
        r.bytes.tokens -= std::min(as_double(bytes), r.bytes.capacity);
        return std::nullopt;
    }
    using Secs = std::chrono::duration<double>;
    constexpr Secs most{1.0};
    Secs wait{0};
    // The time until one whole message token exists: 0.25 tokens at 5 per second need 0.75 / 5 =
    // 0.15 s. A zero rate would divide by zero, so it gives the longest wait instead.
    if (!has_room(r.msgs, 1)) wait = imps > 0 ? Secs((1 - r.msgs.tokens) / imps) : most;
    if (r.bytes.tokens < 0) wait = std::max(wait, ibps > 0 ? Secs(-r.bytes.tokens / ibps) : most);
    // Nothing was charged on this path, so the caller must ask again after waiting. The wait is
    // the longer of the two needs, held between 1 ms and 1 s; rounding up keeps it from ending
    // just short of the needed token.
    return std::max(std::chrono::ceil<Instant::duration>(std::min(most, wait)),
                    Instant::duration(std::chrono::milliseconds(1)));
}

namespace {

// The IP's share, sized for the senders active now (this one counted); senders quiet for
// longer than the active window are forgotten. The caller holds the GlobalRateBudget lock.
RelayShare& share_of(const IpAddr& ip, GlobalRateBudget& g, Instant now) {
    const uint64_t active_secs = RL_SHARE_ACTIVE_SECS.get();
    auto& shares = g.shares;
    // The asking IP keeps its share even after a long silence, so its token balance carries on
    // instead of starting again from full.
    std::erase_if(shares, [&](const auto& kv) {
        return kv.first != ip && older_than(now, kv.second.last_used, active_secs);
    });
    // An IP without a share is counted before it is inserted: three other active senders plus a
    // new one give n = 4, so a node-wide capacity of 1000 yields 250 each.
    double n = as_double(std::max<size_t>(1, shares.size() + (shares.contains(ip) ? 0 : 1)));
    auto it = shares.find(ip);
    if (it == shares.end()) {
        it =
            shares
                .emplace(
                    ip,
                    RelayShare{
                        RateBucket::full(g.bytes.capacity / n, g.bytes.refill_per_sec / n, now),
                        RateBucket::full(g.msgs.capacity / n, g.msgs.refill_per_sec / n, now), now})
                .first;
    }
    RelayShare& s = it->second;
    // The sender count changes between calls, so an existing share is resized here too. Other
    // senders' shares keep their old size until their own next call.
    s.bytes.configure(g.bytes.capacity / n, g.bytes.refill_per_sec / n);
    s.msgs.configure(g.msgs.capacity / n, g.msgs.refill_per_sec / n);
    s.bytes.refill(now);
    s.msgs.refill(now);
    return s;
}

// The node-wide buckets configured from the settings and refilled; the caller holds the lock.
void refill_global(GlobalRateBudget& g, Instant now) {
    g.bytes.configure(as_double(RL_GLOBAL_BURST.get()), as_double(RL_GLOBAL_BPS.get()));
    g.msgs.configure(as_double(RL_GLOBAL_MBURST.get()), as_double(RL_GLOBAL_MPS.get()));
    g.bytes.refill(now);
    g.msgs.refill(now);
}

// Calls f(node-wide budget, the IP's share, now) under the GlobalRateBudget lock, all refilled.
template <class F>
auto with_share(const IpAddr& ip, F f) {
    const Instant now = mono_now();
    auto& budget = global_rate_budget();
    std::lock_guard lock(budget.mu);
    GlobalRateBudget& g = budget.value;
    // This must come before share_of, which derives the share from the node-wide capacity and
    // rate. The references passed to f are valid only while the lock is held, so f must not keep
    // them.
    refill_global(g, now);
    return f(g, share_of(ip, g, now), now);
}

}  // namespace

bool relay_room(const IpAddr& ip, uint64_t len) {
    if (len == 0) return false;
    const double n = as_double(len);
    // A test only: no tokens are taken and an existing share's last_used stays as it was, so
    // asking does not keep a sender active. The lock is released on return, so other charges can
    // fall between this call and relay_charge.
    return with_share(ip, [&](GlobalRateBudget& g, RelayShare& s, Instant) {
        return has_room(g.bytes, n) && has_room(g.msgs, 1) && has_room(s.bytes, n) &&
               has_room(s.msgs, 1);
    });
}

void relay_charge(const IpAddr& ip, uint64_t len) {
    const double n = as_double(len);
    // Charges without testing for room; relay_room is the test. Setting last_used here is what
    // keeps the IP counted among the active senders.
    with_share(ip, [&](GlobalRateBudget& g, RelayShare& s, Instant now) {
        s.last_used = now;
        g.bytes.take(n);
        g.msgs.take(1);
        s.bytes.take(n);
        s.msgs.take(1);
    });
}

void purge_rate_buckets() {
    uint64_t ttl = RL_TTL_SECS.get();
    Instant now = mono_now();
    auto& ips = ip_rate_table();
    std::lock_guard lock(ips.mu);
    // An IP whose record is dropped starts again with full buckets. Relay shares are not touched
    // here; share_of drops the quiet ones itself.
    std::erase_if(ips.value,
                  [&](const auto& kv) { return older_than(now, kv.second.last_used, ttl); });
}

std::optional<Instant::duration> ban_remaining(const IpAddr& ip) {
    Instant now = mono_now();
    auto& fails = inbound_failures();
    std::lock_guard lock(fails.mu);
    auto it = fails.value.find(ip);
    // An expired ban reads as no ban but stays in the record; count_inbound_failure clears it at
    // the next failure.
    if (it == fails.value.end() || !it->second.ban_until || *it->second.ban_until <= now) {
        return std::nullopt;
    }
    return *it->second.ban_until - now;
}

uint64_t note_banned_attempt(const IpAddr& ip) {
    auto& fails = inbound_failures();
    std::lock_guard lock(fails.mu);
    auto it = fails.value.find(ip);
    // An IP without a record gets none here, so a stranger's attempt leaves no trace. The count
    // covers attempts since the last ban was set, as setting one returns it to zero.
    if (it == fails.value.end()) return 0;
    return ++it->second.banned_attempts;
}

std::vector<IpAddr> banned_ips(size_t most, uint64_t attempts) {
    const Instant now = mono_now();
    std::vector<std::pair<Instant, IpAddr>> running;
    {
        auto& fails = inbound_failures();
        std::lock_guard lock(fails.mu);
        for (const auto& [ip, r] : fails.value) {
            if (r.ban_until && *r.ban_until > now && r.banned_attempts >= attempts) {
                running.emplace_back(*r.ban_until, ip);
            }
        }
    }
    // Sorted before the cut, so the bans that end last are the ones kept: with `most` = 2 and bans
    // ending in 10, 60 and 300 s, the result is the 300 s and 60 s addresses. The lock is already
    // released by then.
    std::sort(running.begin(), running.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    if (running.size() > most) running.resize(most);
    std::vector<IpAddr> out;
    out.reserve(running.size());
    for (auto& [until, ip] : running) out.push_back(ip);
    return out;
}

void note_inbound_failure(const IpAddr& ip, NetErrKind kind) {
    // Other kinds of error are not held against the IP and do not even refresh its record.
    if (kind != NetErrKind::InvalidData && kind != NetErrKind::TimedOut) return;
    count_inbound_failure(ip);
}

void count_inbound_failure(const IpAddr& ip) {
    uint64_t win = INB_FAIL_WIN_SECS.get();
    uint64_t fail3 = INB_FAIL3.get();
    uint64_t ban3 = INB_BAN3_SECS.get();
    uint64_t fail10 = INB_FAIL10.get();
    uint64_t ban10 = INB_BAN10_SECS.get();
    Instant now = mono_now();
    auto& fails = inbound_failures();
    std::lock_guard lock(fails.mu);
    InboundFailureRecord& r = fails.value[ip];
    r.last_touched = now;
    if (r.ban_until) {
        // Failures during a running ban are not counted and do not lengthen it, though
        // last_touched has already been refreshed. Once the ban has ended it is cleared and this
        // failure is counted.
        if (*r.ban_until > now) return;
        r.ban_until.reset();
    }
    r.failures.push_back(now);
    // Times are appended in order, so the oldest is at the front and trimming can stop at the
    // first one still inside the window. What remains is the number of recent failures.
    while (!r.failures.empty() && older_than(now, r.failures.front(), win)) {
        r.failures.pop_front();
    }
    uint64_t n = r.failures.size();
    uint64_t ban_secs = 0;
    if (n >= fail10) {
        ban_secs = ban10;
    } else if (n >= fail3) {
        ban_secs = ban3;
    } else {
        return;
    }
    // The addition gives nothing when the ban length does not fit the clock, and that case goes to
    // fatal before any ban is stored.
    auto until = checked_add_secs(now, ban_secs);
    if (!until) fatal("overflow when adding duration to instant");
    r.ban_until = *until;
    r.failures.clear();
    r.banned_attempts = 0;
}

void note_short_session(const IpAddr& ip) {
    const uint64_t win = INB_FAIL_WIN_SECS.get();
    // At least 1, so a setting of 0 acts like 1 and each short session counts as a failure.
    const uint64_t per_fail = std::max<uint64_t>(1, INB_SHORT_PER_FAIL.get());
    const Instant now = mono_now();
    {
        auto& fails = inbound_failures();
        std::lock_guard lock(fails.mu);
        InboundFailureRecord& r = fails.value[ip];
        r.last_touched = now;
        r.short_sessions.push_back(now);
        while (!r.short_sessions.empty() && older_than(now, r.short_sessions.front(), win)) {
            r.short_sessions.pop_front();
        }
        // With a setting of 5, four short sessions within the window only leave their times; the
        // fifth empties the list and adds one failure.
        if (r.short_sessions.size() < per_fail) return;
        r.short_sessions.clear();
    }
    // Called after the inner block has released the lock, because count_inbound_failure takes the
    // same one.
    count_inbound_failure(ip);
}

bool recent_inbound_trouble(const IpAddr& ip) {
    const uint64_t win = INB_FAIL_WIN_SECS.get();
    const Instant now = mono_now();
    auto& fails = inbound_failures();
    std::lock_guard lock(fails.mu);
    auto it = fails.value.find(ip);
    if (it == fails.value.end() || older_than(now, it->second.last_touched, win)) return false;
    const InboundFailureRecord& r = it->second;
    // A ban still stored counts as trouble even after it has ended, as long as the record was
    // touched within the window.
    return !r.failures.empty() || !r.short_sessions.empty() || r.ban_until.has_value();
}

void purge_inbound_failures() {
    uint64_t ttl = INB_FAIL_TTL_SECS.get();
    Instant now = mono_now();
    auto& fails = inbound_failures();
    std::lock_guard lock(fails.mu);
    std::erase_if(fails.value,
                  [&](const auto& kv) { return older_than(now, kv.second.last_touched, ttl); });
}

InboundCount inbound_count(const IpAddr& ip, const std::unordered_set<std::string>& leaving) {
    auto& reg = peer_registry();
    std::lock_guard lock(reg.mu);
    InboundCount n;
    for (const auto& [key, e] : reg.value) {
        // Leaving out the sessions in `leaving` gives the count as it would be once they are gone.
        // An entry whose address does not parse as IP and port counts in `all` but never in
        // `same_ip`.
        if (!e.inbound || leaving.contains(e.addr)) continue;
        ++n.all;
        auto sa = parse_socket_addr(e.addr);
        if (sa && sa->first == ip) ++n.same_ip;
    }
    return n;
}

bool inbound_admit(const IpAddr& ip) {
    uint64_t max_all = MAX_INBOUND.get();
    uint64_t max_ip = MAX_INBOUND_PER_IP.get();
    InboundCount n = inbound_count(ip, {});
    // Both limits are exclusive: with a maximum of 50 and 50 inbound sessions present, the next is
    // refused, and a limit of 0 admits none.
    if (n.all >= max_all) return false;
    return n.same_ip < max_ip;
}

std::optional<ConnectorSlot> claim_connector_slot(const std::string& addr) {
    uint64_t cap = OUTBOUND_TASKS_CAP.get();
    auto& tasks = connector_tasks();
    std::lock_guard lock(tasks.mu);
    // The duplicate test, the cap test and the insertion share one lock, so two threads cannot
    // claim the same address or both take the last free slot.
    if (tasks.value.contains(addr) || tasks.value.size() >= cap) return std::nullopt;
    tasks.value.insert(addr);
    // Built directly inside the optional, so there is no temporary slot whose destructor would
    // give the address back.
    return std::optional<ConnectorSlot>(std::in_place, addr);
}

ConnectorSlot::~ConnectorSlot() {
    // A slot without an address holds no entry, so there is nothing to release.
    if (!addr_) return;
    auto& tasks = connector_tasks();
    std::lock_guard lock(tasks.mu);
    tasks.value.erase(*addr_);
}

GlobalRateBudget global_rate_budget_for_tests() {
    std::lock_guard lock(global_rate_budget().mu);
    return global_rate_budget().value;
}

std::unordered_map<IpAddr, IpRateRecord> ip_rate_table_for_tests() {
    std::lock_guard lock(ip_rate_table().mu);
    return ip_rate_table().value;
}

std::unordered_set<std::string> connector_tasks_for_tests() {
    std::lock_guard lock(connector_tasks().mu);
    return connector_tasks().value;
}

void reset_limit_tables_for_tests() {
    {
        std::lock_guard lock(global_rate_budget().mu);
        global_rate_budget().value = {};
    }
    {
        std::lock_guard lock(ip_rate_table().mu);
        ip_rate_table().value = {};
    }
    std::lock_guard lock(connector_tasks().mu);
    connector_tasks().value = {};
}

}  // namespace varnok
