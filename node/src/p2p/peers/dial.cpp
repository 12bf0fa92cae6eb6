/*
 * Gathers the addresses this node dials and the ones it gives out, and files the ones it is sent.
 * Candidates from each source are normalised, then dropped when they are this node's own or
 * banned. Addresses sent by a peer must also pass may_learn_peer_addr before they reach peers.txt,
 * and a successful addition can wake the outbound manager. Big-list mode is the state kept here
 * between calls: the size of peers.txt switches it, and while it is on, failures are marked per
 * address under one lock.
 */
#include "p2p/peers/dial.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <unordered_set>

#include "p2p/conn/outbound.h"
#include "p2p/peers/books.h"
#include "p2p/sync/peer_state.h"
#include "p2p/tables.h"
#include "p2p/tunables.h"
#include "types.h"
#include "util/parse.h"
#include "util/unicode.h"

namespace varnok {

namespace {

// Allocated once and never freed, so a thread still running at exit never finds the table
// destroyed.
Guarded<BigListMode>& big_list() {
    static auto* t = new Guarded<BigListMode>;
    return *t;
}

}  // namespace

std::vector<std::string> peerstrue_dial_list() {
    PeerTrueData copy;
    {
        // load_peerstrue needs the book's lock held. Working on a copy lets the lock go before the
        // own-address and ban checks, which consult other tables.
        auto& g = peer_true_book();
        std::lock_guard lock(g.mu);
        load_peerstrue(g.value);
        copy = g.value.data;
    }
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto offer = [&](const std::string& text) {
        auto a = normalize_peer_addr(text);
        if (!a || is_own_addr(*a) || is_banned(*a) || seen.contains(*a)) return;
        seen.insert(*a);
        out.push_back(std::move(*a));
    };
    // Saved entries are offered first, and `seen` keeps the first occurrence, so an address that
    // is both saved and recorded keeps its saved place. Expiry is tested for records alone; a
    // saved entry has no age limit.
    for (const std::string& s : copy.saved) offer(s);
    const uint64_t now = unix_now_secs();
    for (const PeerTrueInfo& r : copy.records) {
        if (!peerstrue_record_expired(r, now)) offer(r.addr);
    }
    return out;
}

void priority_set_add(std::string_view text) {
    std::string t(unicode::trim(text));
    if (t.empty() || is_own_addr(t) || is_banned(t)) return;
    priority_insert(std::move(t));
    wake_outbound_manager();
}

void update_big_list_mode(size_t count) {
    auto& g = big_list();
    std::lock_guard lock(g.mu);
    BigListMode& m = g.value;
    // The gap between the two sizes stops the mode from flapping: 8001 entries turn it on, a fall
    // to 7000 leaves it on, and 5999 turns it off. Marks are cleared at each switch, so a failure
    // from an earlier spell never counts as a first one.
    if (count >= BIG_LIST_ON && !m.on) {
        m.on = true;
        m.marks.clear();
    } else if (count < BIG_LIST_OFF && m.on) {
        m.on = false;
        m.marks.clear();
    }
}

bool big_list_mode() {
    std::lock_guard lock(big_list().mu);
    return big_list().value.on;
}

bool mark_peer_failure(const std::string& addr) {
    auto& g = big_list();
    std::lock_guard lock(g.mu);
    if (!g.value.on) return false;
    // A new address starts at 0, so its first failure returns false and leaves the mark at 1; the
    // second returns true. The count stops at 255, since wrapping to 0 would make a later failure
    // look like the first.
    uint8_t& mark = g.value.marks[addr];
    bool again = mark > 0;
    if (mark != UINT8_MAX) ++mark;
    return again;
}

void clear_peer_failure(const std::string& addr) {
    std::lock_guard lock(big_list().mu);
    big_list().value.marks.erase(addr);
}

void prune_peer(std::string_view text) {
    // One normalised spelling serves the file, the ban list and the sync tables. Text that does
    // not normalise, or this node's own address, changes nothing.
    auto addr = normalize_peer_addr(text);
    if (!addr || is_own_addr(*addr)) return;
    remove_from_peers_file(peers_txt_path(), *addr);
    ban_add(*addr);
    forget_sync_peer(*addr);
}

std::vector<std::string> own_peers_list() {
    std::set<std::string> all;
    auto offer = [&](const std::string& text) {
        auto a = normalize_peer_addr(text);
        if (a && !is_own_addr(*a) && !is_banned(*a)) all.insert(std::move(*a));
    };
    for (const std::string& p : priority_set_snapshot()) offer(p);
    for (const std::string& p : read_peer_list(peers_txt_path())) offer(p);
    // The advertised address goes in without the own-address test that `offer` applies, as that
    // test would drop it. The set removes duplicates and supplies the ascending order.
    if (auto adv = self_addr_get()) {
        if (auto a = normalize_peer_addr(*adv)) all.insert(std::move(*a));
    }
    std::vector<std::string> out;
    for (const std::string& a : all) {
        if (out.size() == PEERS_MSG_MAX) break;
        out.push_back(a);
    }
    return out;
}

namespace {

struct V4Range {
    uint32_t base;
    int bits;
};

// IPv4 space that is not publicly routable.
constexpr V4Range NON_PUBLIC_V4[] = {
    {0x00000000, 8},   // "this network"
    {0x0A000000, 8},   // private
    {0x64400000, 10},  // shared address space (carrier-grade NAT)
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link-local, cloud metadata
    {0xAC100000, 12},  // private
    {0xC0000000, 24},  // protocol assignments
    {0xC0000200, 24},  // documentation
    {0xC0A80000, 16},  // private
    {0xC6120000, 15},  // benchmarking
    {0xC6336400, 24},  // documentation
    {0xCB007100, 24},  // documentation
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved, broadcast
};

bool in_v4(uint32_t ip, V4Range r) {
    const uint32_t mask = r.bits == 0 ? 0 : ~uint32_t{0} << (32 - r.bits);
    return (ip & mask) == r.base;
}

bool is_public_ip(const IpAddr& raw) {
    const IpAddr ip = unmap_v4(raw);
    if (ip.is_v4()) {
        const uint32_t v = ip.to_v4().to_uint();
        return std::none_of(std::begin(NON_PUBLIC_V4), std::end(NON_PUBLIC_V4),
                            [v](V4Range r) { return in_v4(v, r); });
    }
    const auto b = ip.to_v6().to_bytes();
    if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
    if ((b[0] & 0xFE) == 0xFC) return false;                  // unique local fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local fe80::/10
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // docs
    return true;
}

bool is_localhost_name(std::string_view host) {
    constexpr std::string_view name = "localhost";
    // Setting bit 0x20 lowers ASCII capitals. The length is compared first because std::equal
    // reads as many characters of `name` as `host` has.
    return host.size() == name.size() && std::equal(host.begin(), host.end(), name.begin(),
                                                    [](char a, char b) { return (a | 0x20) == b; });
}

}  // namespace

bool may_learn_peer_addr(std::string_view addr) {
    const bool local = LOCAL_NETWORK.get();
    auto sa = parse_socket_addr(addr);
    if (!sa) {
        // Text that is not a literal IP and port can pass only on a local network, and only as
        // localhost with a non-zero port.
        auto hp = split_host_port(addr);
        return local && hp && hp->port != 0 && is_localhost_name(hp->host);
    }
    if (sa->second == 0) return false;
    const IpAddr ip = unmap_v4(sa->first);
    if (local) {
        const bool this_net = ip.is_v4() && ip.to_v4().to_bytes()[0] == 0;
        return !this_net && !ip.is_unspecified() && !ip.is_multicast();
    }
    return is_public_ip(ip);
}

std::optional<std::string> network_group(std::string_view addr) {
    if (auto sa = parse_socket_addr(addr)) {
        const IpAddr ip = unmap_v4(sa->first);
        if (ip.is_loopback()) return std::nullopt;
        if (ip.is_v4()) {
            const auto b = ip.to_v4().to_bytes();
            return "v4:" + std::to_string(b[0]) + "." + std::to_string(b[1]);
        }
        const auto b = ip.to_v6().to_bytes();
        return "v6:" + to_hex(ByteView(b.data(), 4));
    }
    auto hp = split_host_port(addr);
    if (!hp || is_localhost_name(hp->host)) return std::nullopt;
    std::string host(hp->host);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "name:" + host;
}

namespace {

// New addresses may fill a free outbound place before the next cycle; peers that keep sending
// them wake the manager at most once in this many seconds.
constexpr auto LEARNED_WAKE_GAP = std::chrono::seconds(5);

void wake_for_learned_addresses() {
    using Ticks = Instant::duration::rep;
    static std::atomic<Ticks> last{0};
    const Ticks now = mono_now().time_since_epoch().count();
    // Zero means no wake so far, so the first call skips the gap test. When threads race past that
    // test, the exchange succeeds for one of them, and only that one wakes the manager.
    Ticks seen = last.load();
    const Ticks gap = std::chrono::duration_cast<Instant::duration>(LEARNED_WAKE_GAP).count();
    if (seen != 0 && now - seen < gap) return;
    if (last.compare_exchange_strong(seen, now)) wake_outbound_manager();
}

}  // namespace

void merge_received_peers(const std::vector<std::string>& addrs, std::string_view sender) {
    std::vector<std::string> keep;
    // Entries past the first 512 are not looked at, even when earlier ones were refused.
    size_t n = std::min(addrs.size(), PEERS_MSG_MAX);
    for (size_t i = 0; i < n; ++i) {
        auto a = normalize_peer_addr(addrs[i]);
        if (!a || !may_learn_peer_addr(*a) || is_own_addr(*a) || is_banned(*a)) continue;
        keep.push_back(std::move(*a));
    }
    if (keep.empty()) return;
    if (!add_to_peers_file(peers_txt_path(), keep, peer_ip_text(sender)).empty())
        wake_for_learned_addresses();
}

void reset_dial_tables_for_tests() {
    std::lock_guard lock(big_list().mu);
    big_list().value = {};
}

}  // namespace varnok
