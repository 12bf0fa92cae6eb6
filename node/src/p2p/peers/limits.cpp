#include "p2p/peers/limits.h"

#include <algorithm>

#include "log/log.h"
#include "p2p/tunables.h"

namespace varnok {

namespace {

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
    g.bytes.configure(gburst, gbps);
    g.msgs.configure(gmburst, gmps);
    g.bytes.refill(now);
    g.msgs.refill(now);

    auto sa = parse_socket_addr(peer_addr);
    if (!sa) {
        if (!has_room(g.bytes, n) || !has_room(g.msgs, 1)) return false;
        g.bytes.take(n);
        g.msgs.take(1);
        return true;
    }
    auto it = ips.value.find(sa->first);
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

std::optional<Instant::duration> msg_budget_take(const IpAddr& ip) {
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
    r.last_used = now;
    r.msgs.refill(now);
    if (has_room(r.msgs, 1)) {
        r.msgs.take(1);
        return std::nullopt;
    }
    constexpr std::chrono::duration<double> most{1.0};
    std::chrono::duration<double> wait = most;
    if (imps > 0) wait = std::min(most, std::chrono::duration<double>((1 - r.msgs.tokens) / imps));
    return std::max(std::chrono::ceil<Instant::duration>(wait),
                    Instant::duration(std::chrono::milliseconds(1)));
}

void purge_rate_buckets() {
    uint64_t ttl = RL_TTL_SECS.get();
    Instant now = mono_now();
    auto& ips = ip_rate_table();
    std::lock_guard lock(ips.mu);
    std::erase_if(ips.value,
                  [&](const auto& kv) { return older_than(now, kv.second.last_used, ttl); });
}

std::optional<Instant::duration> ban_remaining(const IpAddr& ip) {
    Instant now = mono_now();
    auto& fails = inbound_failures();
    std::lock_guard lock(fails.mu);
    auto it = fails.value.find(ip);
    if (it == fails.value.end() || !it->second.ban_until || *it->second.ban_until <= now) {
        return std::nullopt;
    }
    return *it->second.ban_until - now;
}

void note_inbound_failure(const IpAddr& ip, NetErrKind kind) {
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
        if (*r.ban_until > now) return;
        r.ban_until.reset();
    }
    r.failures.push_back(now);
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
    auto until = checked_add_secs(now, ban_secs);
    if (!until) fatal("overflow when adding duration to instant");
    r.ban_until = *until;
    r.failures.clear();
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
    if (n.all >= max_all) return false;
    return n.same_ip < max_ip;
}

std::optional<ConnectorSlot> claim_connector_slot(const std::string& addr) {
    uint64_t cap = OUTBOUND_TASKS_CAP.get();
    auto& tasks = connector_tasks();
    std::lock_guard lock(tasks.mu);
    if (tasks.value.contains(addr) || tasks.value.size() >= cap) return std::nullopt;
    tasks.value.insert(addr);
    return std::optional<ConnectorSlot>(std::in_place, addr);
}

ConnectorSlot::~ConnectorSlot() {
    if (!addr_) return;
    auto& tasks = connector_tasks();
    std::lock_guard lock(tasks.mu);
    tasks.value.erase(*addr_);
}

}  // namespace varnok
