/*
 * Turns typed addresses into changes of the saved-peer book, the ban list and the priority set,
 * and answers questions about sessions and heard tips. Each command parses its input first and
 * works on the parsed form, so the tables are searched and written with one spelling. Changes to
 * the saved-peer book follow one pattern under its lock: load, edit, save. The user's own
 * operations go out through broadcast_msg after a size check.
 */
#include "p2p/commands.h"

#include <algorithm>
#include <functional>

#include "p2p/peers/books.h"
#include "p2p/peers/dial.h"
#include "p2p/sync/peer_state.h"
#include "p2p/tables.h"
#include "util/unicode.h"

namespace varnok {

namespace {

std::unexpected<std::string> refuse(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The filter runs with the registry lock held, so it should be short and leave the registry alone.
PeerLists snapshot_where(const std::function<bool(const PeerEntry&)>& keep) {
    PeerLists out;
    auto& reg = peer_registry();
    std::lock_guard lock(reg.mu);
    for (const auto& [key, e] : reg.value) {
        if (!keep(e)) continue;
        (e.inbound ? out.inbound : out.outbound).push_back(e.addr);
    }
    return out;
}

}  // namespace

PeerCmdResult cmd_save_peer(std::string_view input) {
    auto addr = parse_peer_input(input);
    if (!addr) return refuse(INVALID_PEER_TEXT);
    if (is_own_addr(*addr)) return refuse(OWN_PEER_TEXT);
    if (is_banned(*addr)) return refuse(BANNED_PEER_TEXT);
    {
        auto& g = peer_true_book();
        std::lock_guard lock(g.mu);
        PeerTrueBook& book = g.value;
        load_peerstrue(book);
        auto& saved = book.data.saved;
        if (std::find(saved.begin(), saved.end(), *addr) == saved.end()) saved.push_back(*addr);
        remove_peerstrue_records(book, *addr);
        normalize_peerstrue(book);
        save_peerstrue(book);
    }
    // Comes after the block so that the book's lock is released before another table is touched.
    priority_set_add(*addr);
    return *addr;
}

PeerRemoveResult cmd_delete_saved_peer(std::string_view input) {
    auto addr = parse_peer_input(input);
    if (!addr) return refuse(INVALID_PEER_TEXT);
    auto& g = peer_true_book();
    std::lock_guard lock(g.mu);
    load_peerstrue(g.value);
    bool removed = remove_saved_peer(g.value, *addr);
    // The book is saved only when the address was in it; otherwise the caller gets false, not an
    // error.
    if (removed) save_peerstrue(g.value);
    return removed;
}

PeerCmdResult cmd_ban_peer(std::string_view input) {
    auto addr = parse_peer_input(input);
    if (!addr) return refuse(INVALID_PEER_TEXT);
    if (is_own_addr(*addr)) return refuse(OWN_PEER_TEXT);
    remove_from_peers_file(peers_txt_path(), *addr);
    {
        auto& g = peer_true_book();
        std::lock_guard lock(g.mu);
        load_peerstrue(g.value);
        bool changed = remove_saved_peer(g.value, *addr);
        // The call stands left of || because a true value there would skip it and leave the
        // records in place.
        changed = remove_peerstrue_records(g.value, *addr) || changed;
        if (changed) save_peerstrue(g.value);
    }
    // The ban is in place before the peer is unregistered, so an outbound connector that comes
    // round to dial again finds it and ends.
    ban_add(*addr);
    forget_sync_peer(*addr);
    unregister_peer(*addr);
    return *addr;
}

PeerRemoveResult cmd_unban_peer(std::string_view input) {
    auto addr = parse_peer_input(input);
    if (!addr) return refuse(INVALID_PEER_TEXT);
    load_ban_list();
    std::vector<std::string> copy;
    bool damaged = false;
    {
        std::lock_guard lock(ban_list().mu);
        BanList& b = ban_list().value;
        if (b.set.erase(*addr) == 0) return false;
        std::erase(b.queue, *addr);
        copy.assign(b.queue.begin(), b.queue.end());
        damaged = b.file_damaged;
    }
    // Written from the copy so that the ban list is not locked here during the file access.
    write_ban_file(copy, damaged);
    return true;
}

std::vector<std::string> saved_peers_list() {
    auto& g = peer_true_book();
    std::lock_guard lock(g.mu);
    load_peerstrue(g.value);
    return g.value.data.saved;
}

PeerTrueSnapshot peerstrue_snapshot() {
    auto& g = peer_true_book();
    std::lock_guard lock(g.mu);
    load_peerstrue(g.value);
    return PeerTrueSnapshot{g.value.data.saved, g.value.data.records};
}

std::optional<BestPeerTip> best_peer_tip() {
    Instant now = mono_now();
    BestPeerTip best;
    for (const HeardTip& tip : heard_tips()) {
        if (!within_secs(now, tip.heard_at, TIP_FRESH_SECS)) continue;
        ++best.fresh;
        // Strictly higher, so among equal heights the first one met wins: fresh tips at 5, 9 and 9
        // give the first 9 and fresh = 3. A fresh tip at height 0 is counted but leaves addr
        // empty.
        if (tip.height > best.height) {
            best.height = tip.height;
            best.addr = tip.addr;
        }
    }
    if (best.fresh == 0) return std::nullopt;
    return best;
}

PeerLists peers_snapshot() {
    return snapshot_where([](const PeerEntry&) { return true; });
}

PeerLists peers_live_snapshot(uint64_t window_secs) {
    uint64_t window = std::max<uint64_t>(window_secs, 1);
    Instant now = mono_now();
    return snapshot_where(
        [&](const PeerEntry& e) { return within_secs(now, e.last_seen, window); });
}

void broadcast_tx(Bytes raw) {
    // Empty or oversized input is dropped without telling the caller; exactly 1001 bytes still
    // goes out.
    if (raw.empty() || raw.size() > MAX_TX_RAW) return;
    broadcast_msg(msg::Tx{std::move(raw)}, std::nullopt);
}

void broadcast_pub(Bytes raw) {
    if (raw.empty() || raw.size() > MAX_PUB_RAW) return;
    broadcast_msg(msg::Pub{std::move(raw)}, std::nullopt);
}

void add_bootstrap_peers(std::string_view text) {
    std::string_view rest = unicode::trim(text);
    if (rest.empty()) return;
    std::vector<std::string> list;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view piece = unicode::trim(rest.substr(0, comma));
        if (!piece.empty()) {
            auto a = normalize_peer_addr(piece);
            if (a && !is_own_addr(*a)) {
                priority_set_add(*a);
                list.push_back(std::move(*a));
            }
        }
        // Must come before the next line: npos + 1 wraps to 0, so nothing would be cut off and the
        // last piece would repeat forever.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!list.empty()) (void)add_to_peers_file(peers_txt_path(), list);
}

void peers_file_path(const std::shared_ptr<Chain>&, std::string_view bootstrap) {
    add_bootstrap_peers(bootstrap);
}

}  // namespace varnok
