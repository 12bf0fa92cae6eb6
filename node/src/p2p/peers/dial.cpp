#include "p2p/peers/dial.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "p2p/peers/books.h"
#include "p2p/tables.h"
#include "util/unicode.h"

namespace varnok {

std::vector<std::string> peerstrue_dial_list() {
    PeerTrueData copy;
    {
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
    for (const std::string& s : copy.saved) offer(s);
    for (const PeerTrueInfo& r : copy.records) {
        if (r.fails_in_row < 2) offer(r.addr);
    }
    return out;
}

void priority_set_add(std::string_view text) {
    std::string t(unicode::trim(text));
    if (t.empty() || is_own_addr(t) || is_banned(t)) return;
    auto& g = sync_state();
    std::lock_guard lock(g.mu);
    g.value.priority.insert(std::move(t));
}

std::vector<std::string> priority_set_snapshot() {
    auto& g = sync_state();
    std::lock_guard lock(g.mu);
    return std::vector<std::string>(g.value.priority.begin(), g.value.priority.end());
}

void update_big_list_mode(size_t count) {
    auto& g = big_list();
    std::lock_guard lock(g.mu);
    BigListMode& m = g.value;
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
    auto addr = normalize_peer_addr(text);
    if (!addr || is_own_addr(*addr)) return;
    remove_from_peers_file(peers_txt_path(), *addr);
    ban_add(*addr);
    auto& g = sync_state();
    std::lock_guard lock(g.mu);
    g.value.forget_peer(*addr);
}

std::vector<std::string> own_peers_list() {
    std::set<std::string> all;
    auto offer = [&](const std::string& text) {
        auto a = normalize_peer_addr(text);
        if (a && !is_own_addr(*a) && !is_banned(*a)) all.insert(std::move(*a));
    };
    for (const std::string& p : priority_set_snapshot()) offer(p);
    for (const std::string& p : read_peer_list(peers_txt_path())) offer(p);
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

bool is_public_peer_literal(std::string_view addr) {
    auto sa = parse_socket_addr(addr);
    if (!sa || sa->second == 0) return false;
    const IpAddr ip = unmap_v4(sa->first);
    if (ip.is_v4()) {
        uint8_t first = ip.to_v4().to_bytes()[0];
        return first != 127 && first != 0 && !ip.is_multicast();
    }
    return !ip.is_loopback() && !ip.is_unspecified() && !ip.is_multicast();
}

void merge_received_peers(const std::vector<std::string>& addrs, std::string_view sender) {
    std::vector<std::string> keep;
    size_t n = std::min(addrs.size(), PEERS_MSG_MAX);
    for (size_t i = 0; i < n; ++i) {
        auto a = normalize_peer_addr(addrs[i]);
        if (!a || !is_public_peer_literal(*a) || is_own_addr(*a) || is_banned(*a)) continue;
        keep.push_back(std::move(*a));
    }
    if (!keep.empty()) (void)add_to_peers_file(peers_txt_path(), keep, peer_source_key(sender));
}

}  // namespace varnok
