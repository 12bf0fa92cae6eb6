/*
 * Holds the network layer's process-wide tables, the clocks they are timed by, and the address
 * handling that gives their keys one spelling. Each table is paired with its own mutex and reached
 * through an accessor that creates it on first use. Functions keep a lock for one lookup or
 * change, and copy or move values out where later work such as sending or releasing an entry
 * should run without it. Times come from the replaceable clocks, so tests can drive the expiry
 * rules.
 */
#include "p2p/tables.h"

#include <algorithm>
#include <limits>

#include "consensus_lock.h"
#include "p2p/peers/books.h"
#include "p2p/peers/dial.h"
#include "p2p/peers/limits.h"
#include "p2p/sync/peer_state.h"
#include "util/unicode.h"

namespace varnok {

namespace {

using std::chrono::seconds;

Guarded<std::function<Instant()>>& mono_clock() {
    static Guarded<std::function<Instant()>> clock;
    return clock;
}

Guarded<std::function<uint64_t()>>& unix_clock() {
    static Guarded<std::function<uint64_t()>> clock;
    return clock;
}

// Seconds as a clock duration, or none when they do not fit.
std::optional<Instant::duration> secs_duration(uint64_t secs) {
    // The largest whole number of seconds the clock's duration can hold; a larger value would
    // overflow in the conversion below.
    constexpr uint64_t max_secs = static_cast<uint64_t>(
        std::chrono::duration_cast<seconds>(Instant::duration::max()).count());
    if (secs > max_secs) return std::nullopt;
    return std::chrono::duration_cast<Instant::duration>(seconds(static_cast<int64_t>(secs)));
}

}  // namespace

Instant mono_now() {
    std::function<Instant()> clock;
    {
        LockGuard lock(mono_clock().mu);
        // Copied out so that the clock runs without the lock and may itself set another clock.
        clock = mono_clock().value;
    }
    return clock ? clock() : std::chrono::steady_clock::now();
}

// An empty function brings back the steady clock.
void set_mono_clock(std::function<Instant()> clock) {
    LockGuard lock(mono_clock().mu);
    mono_clock().value = std::move(clock);
}

uint64_t unix_now_secs() {
    std::function<uint64_t()> clock;
    {
        LockGuard lock(unix_clock().mu);
        clock = unix_clock().value;
    }
    if (clock) return clock();
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A system clock set before the epoch gives 0 instead of a huge unsigned number.
    return since.count() < 0
               ? 0
               : static_cast<uint64_t>(std::chrono::duration_cast<seconds>(since).count());
}

void set_unix_clock(std::function<uint64_t()> clock) {
    LockGuard lock(unix_clock().mu);
    unix_clock().value = std::move(clock);
}

std::optional<Instant> checked_add_secs(Instant t, uint64_t secs) {
    auto d = secs_duration(secs);
    // Compares against the room left below the maximum, since adding first could already overflow.
    if (!d || t.time_since_epoch() > Instant::duration::max() - *d) return std::nullopt;
    return t + *d;
}

// The limit itself is not yet older: with t at 100 and 60 seconds, 160 is still within and
// anything later is older. A t in the future, or a limit beyond the clock's range, is never older.
bool older_than(Instant now, Instant t, uint64_t secs) {
    if (t >= now) return false;
    auto limit = checked_add_secs(t, secs);
    return limit && now > *limit;
}

bool within_secs(Instant now, Instant t, uint64_t secs) {
    return !older_than(now, t, secs);
}

// --- table values ---

SyncState::SyncState() {
    Instant now = mono_now();
    last_progress = now;
    // Backdated so that the first choice of a source need not wait for a switch cool-down and the
    // first download starts its own stall period.
    download_start = now - seconds(3600);
    last_switch = now - seconds(3600);
}

RateBucket RateBucket::full(double capacity, double refill_per_sec, Instant now) {
    return RateBucket{capacity, capacity, refill_per_sec, now};
}

// Lowering the capacity cuts the tokens down to it, while raising it adds none: 80 tokens become
// 50 under a capacity of 50 and stay 80 under 200. Time not yet refilled is later credited at the
// new rate.
void RateBucket::configure(double new_capacity, double new_refill) {
    capacity = new_capacity;
    refill_per_sec = new_refill;
    tokens = std::min(tokens, capacity);
}

void RateBucket::refill(Instant now) {
    // A time that does not advance leaves the bucket as it is, so no token is credited twice.
    if (now <= last_refill) return;
    double elapsed = std::chrono::duration<double>(now - last_refill).count();
    // At 2 tokens per second, 1.5 seconds add 3, up to the capacity.
    tokens = std::min(capacity, tokens + refill_per_sec * elapsed);
    last_refill = now;
}

void RateBucket::take(double amount) {
    // Stops at zero and does not report a shortfall; a caller that must refuse looks at the tokens
    // first.
    tokens = std::max(0.0, tokens - amount);
}

GlobalRateBudget::GlobalRateBudget() {
    Instant now = mono_now();
    // A burst of 4 MiB refilled at 1 MiB per second, so an emptied bucket is full again after 4
    // seconds.
    bytes = RateBucket::full(4194304, 1048576, now);
    msgs = RateBucket::full(800, 240, now);
}

// --- the singletons ---

// Created on first use and never destroyed, so that threads still running at exit find them.
template <class T>
T& table() {
    // There is one object per type, so two tables of the same type made through this template
    // would be one and the same. Such a table needs a static of its own.
    static T* t = new T;
    return *t;
}

// When each registered session's handshake passed, by the registry's key.
static Guarded<std::unordered_map<std::string, Instant>>& handshake_times() {
    static auto* t = new Guarded<std::unordered_map<std::string, Instant>>;
    return *t;
}

Guarded<std::unordered_map<std::string, PeerEntry>>& peer_registry() {
    return table<Guarded<std::unordered_map<std::string, PeerEntry>>>();
}
Guarded<std::optional<std::string>>& advertised_addr() {
    return table<Guarded<std::optional<std::string>>>();
}
Guarded<std::unordered_set<std::string>>& own_address_set() {
    static auto* t = new Guarded<std::unordered_set<std::string>>;
    return *t;
}
Guarded<PeerTrueBook>& peer_true_book() {
    return table<Guarded<PeerTrueBook>>();
}
Guarded<BanList>& ban_list() {
    return table<Guarded<BanList>>();
}
Guarded<SyncState>& sync_state() {
    return table<Guarded<SyncState>>();
}
Guarded<std::unordered_map<IpAddr, InboundFailureRecord>>& inbound_failures() {
    return table<Guarded<std::unordered_map<IpAddr, InboundFailureRecord>>>();
}

const std::string& net_lock_id() {
    static const std::string* id = new std::string(consensus_lock_id());
    return *id;
}

namespace {
template <class T>
void reset(Guarded<T>& g) {
    // Built before the lock is taken, as a constructor may take locks itself: that of SyncState
    // reads the clock.
    T fresh{};
    LockGuard lock(g.mu);
    g.value = std::move(fresh);
}
}  // namespace

void reset_net_tables_for_tests() {
    // Takes the old entries out, so that they are destroyed at the end of the function, without
    // the registry lock.
    std::unordered_map<std::string, PeerEntry> old_registry;
    {
        LockGuard lock(peer_registry().mu);
        old_registry.swap(peer_registry().value);
    }
    reset(advertised_addr());
    reset(own_address_set());
    flush_peerstrue();
    reset(peer_true_book());
    reset(ban_list());
    reset_dial_tables_for_tests();
    reset_peer_book_tables_for_tests();
    reset_limit_tables_for_tests();
    // The new state takes its times from the clock in force now, so a test's own clock has to be
    // set before this call.
    reset(sync_state());
    reset(inbound_failures());
    reset(handshake_times());
}

// --- registry ---

void register_peer(PeerEntry entry) {
    {
        LockGuard lock(handshake_times().mu);
        // A new session under a known address must not inherit the time of the old one's
        // handshake.
        handshake_times().value.erase(entry.addr);
    }
    // Declared before the lock guard and therefore destroyed after it.
    std::optional<PeerEntry> replaced;
    LockGuard lock(peer_registry().mu);
    auto& reg = peer_registry().value;
    std::string key = entry.addr;
    auto it = reg.find(key);
    if (it != reg.end()) {
        replaced = std::move(it->second);  // released after the lock
        it->second = std::move(entry);
    } else {
        reg.emplace(std::move(key), std::move(entry));
    }
}

void unregister_peer(const std::string& addr) {
    {
        LockGuard lock(handshake_times().mu);
        handshake_times().value.erase(addr);
    }
    std::optional<PeerEntry> removed;
    {
        LockGuard lock(peer_registry().mu);
        auto& reg = peer_registry().value;
        auto it = reg.find(addr);
        if (it != reg.end()) {
            removed = std::move(it->second);
            reg.erase(it);
        }
    }
    // Lets go of the entry before the sync state hears of it, with no lock held for either.
    removed.reset();
    sync_peer_gone(addr);
}

void touch_peer(const std::string& addr) {
    Instant now = mono_now();
    LockGuard lock(peer_registry().mu);
    auto& reg = peer_registry().value;
    auto it = reg.find(addr);
    // An unknown address is left out rather than added, so a late call cannot bring back a removed
    // peer.
    if (it != reg.end()) it->second.last_seen = now;
}

void note_handshake(const std::string& addr) {
    Instant now = mono_now();
    LockGuard lock(handshake_times().mu);
    // Has to follow register_peer, which erases the time kept for the address.
    handshake_times().value[addr] = now;
}

std::optional<Instant> handshake_time(const std::string& addr) {
    LockGuard lock(handshake_times().mu);
    auto it = handshake_times().value.find(addr);
    if (it == handshake_times().value.end()) return std::nullopt;
    return it->second;
}

bool is_connected(const std::string& addr) {
    LockGuard lock(peer_registry().mu);
    return peer_registry().value.contains(addr);
}

bool any_peer_besides(const std::optional<std::string>& left_out) {
    LockGuard lock(peer_registry().mu);
    for (const auto& [addr, entry] : peer_registry().value) {
        if (!left_out || addr != *left_out) return true;
    }
    return false;
}

// --- own addresses ---

void self_addr_set(std::optional<std::string> addr) {
    LockGuard lock(advertised_addr().mu);
    advertised_addr().value = std::move(addr);
}

std::optional<std::string> self_addr_get() {
    LockGuard lock(advertised_addr().mu);
    return advertised_addr().value;
}

// Stored in canonical form, the form in which is_own_addr looks it up.
void add_own_addr(std::string_view addr) {
    std::string key = canonical_peer_text(unicode::trim(addr));
    LockGuard lock(own_address_set().mu);
    own_address_set().value.insert(std::move(key));
}

// Brackets must hold an IPv6 address without a zone, and text without brackets must be IPv4. Host
// names give none, as nothing is resolved here.
std::optional<std::pair<IpAddr, uint16_t>> parse_socket_addr(std::string_view text) {
    auto hp = split_host_port(text);
    if (!hp) return std::nullopt;
    boost::system::error_code ec;
    std::string host_text(hp->host);
    if (hp->bracketed) {
        if (host_text.find('%') != std::string::npos) return std::nullopt;
        auto a = boost::asio::ip::make_address_v6(host_text, ec);
        if (ec) return std::nullopt;
        return std::pair<IpAddr, uint16_t>(IpAddr(a), hp->port);
    }
    auto a = boost::asio::ip::make_address_v4(host_text, ec);
    if (ec) return std::nullopt;
    return std::pair<IpAddr, uint16_t>(IpAddr(a), hp->port);
}

// An IPv4 address wrapped in IPv6 becomes plain IPv4, so one host does not appear under two keys.
IpAddr unmap_v4(const IpAddr& ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    return ip;
}

// Falls back in steps: the IP when the text parses, the bare host when it is a name with a port,
// else the trimmed text itself.
std::string peer_ip_text(std::string_view peer_text) {
    std::string_view t = unicode::trim(peer_text);
    if (auto sa = parse_socket_addr(t)) return unmap_v4(sa->first).to_string();
    if (auto hp = split_host_port(t)) return std::string(hp->host);
    return std::string(t);
}

std::string endpoint_key(const IpAddr& ip, uint16_t port) {
    IpAddr a = unmap_v4(ip);
    std::string host = a.to_string();
    if (a.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
}

// Names keep their host and get the port rewritten as a number; text without a valid port comes
// back unchanged, so the result need not be an endpoint.
std::string canonical_peer_text(std::string_view text) {
    if (auto sa = parse_socket_addr(text)) return endpoint_key(sa->first, sa->second);
    auto hp = split_host_port(text);
    if (!hp) return std::string(text);
    std::string host(hp->host);
    if (hp->bracketed) host = "[" + host + "]";
    return host + ":" + std::to_string(hp->port);
}

bool is_own_addr(std::string_view addr) {
    std::string_view trimmed = unicode::trim(addr);
    // Empty text counts as our own address, so a caller that skips own addresses skips it as well.
    if (trimmed.empty()) return true;
    const std::string key = canonical_peer_text(trimmed);
    {
        LockGuard lock(own_address_set().mu);
        if (own_address_set().value.contains(key)) return true;
    }
    {
        auto& adv = advertised_addr();
        LockGuard lock(adv.mu);
        if (adv.value && canonical_peer_text(unicode::trim(*adv.value)) == key) return true;
    }
    // The canonical key has mapped IPv4 already unwrapped, so such a loopback address meets the
    // IPv4 test. Any port counts, and for IPv4 the whole 127 range does.
    auto sa = parse_socket_addr(key);
    if (!sa) return false;
    if (sa->first.is_v4()) return sa->first.to_v4().to_bytes()[0] == 127;
    return sa->first.to_v6() == boost::asio::ip::address_v6::loopback();
}

// --- broadcast ---

void broadcast_msg(NetMsg m, const std::optional<std::string>& skip) {
    std::vector<std::pair<std::string, WriterSender>> targets;
    {
        LockGuard lock(peer_registry().mu);
        targets.reserve(peer_registry().value.size());
        for (const auto& [key, entry] : peer_registry().value) {
            targets.emplace_back(entry.addr, entry.writer);
        }
    }
    for (auto& [addr, writer] : targets) {
        if (skip && addr == *skip) continue;
        // The result is ignored: a peer whose queue is full misses this message, and the others
        // are not held up.
        writer.try_send(m);
    }
}

}  // namespace varnok
