/*
 * Picks one peer to download blocks from and keeps track of how that download goes. Peers' tips
 * are filtered by connection, age, cool-down and common height, then ranked; the winner becomes
 * the source, and a block request to it opens the download. Stored blocks count as progress, while
 * silence, a stall or an early leave charges the source with a failure and a growing cool-down,
 * after which another is chosen. Functions copy what they need from the shared state under its
 * lock, release it, read storage, and check again when they write.
 */
#include "p2p/sync/sync.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>
#include <vector>

#include "log/log.h"
#include "p2p/net_log.h"
#include "p2p/peers/books.h"
#include "p2p/tables.h"
#include "p2p/tunables.h"

namespace varnok {

namespace {

// Rounds down, so 9.9 seconds count as 9; a time at or after now counts as 0.
uint64_t whole_secs_since(Instant now, Instant t) {
    if (t >= now) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - t).count());
}

// Backdates a time so that waits of less than an hour measured from it are already over.
Instant hour_before(Instant t) {
    return t - std::chrono::seconds(3600);
}

uint64_t local_height(Storage& store) {
    return best_tip_of(store).first;
}

// The locator from height s down, s being at most the best-tip height.
Locator locator_from(Storage& store, uint64_t s) {
    Locator out;
    uint64_t step = 1;
    while (out.size() < LOCATOR_MAX_PAIRS) {
        auto hash = store.get_main_hash_at_or_absent(s);
        if (!hash) break;
        out.emplace_back(s, *hash);
        if (s == 0) break;
        // The step doubles after each pair: from 100 the heights are 100, 99, 97, 93, 85, 69, 37
        // and 0. Clamping at 0 makes the genesis block the last pair when the size limit leaves
        // room for it.
        s = s > step ? s - step : 0;
        step = step > std::numeric_limits<uint64_t>::max() / 2
                   ? std::numeric_limits<uint64_t>::max()
                   : step * 2;
    }
    return out;
}

bool registered_inbound(const std::string& addr) {
    std::lock_guard lock(peer_registry().mu);
    auto it = peer_registry().value.find(addr);
    return it != peer_registry().value.end() && it->second.inbound;
}

std::string key_for(const std::string& addr, bool inbound) {
    if (!inbound) return addr;
    // An inbound address that does not parse keeps its full text as the key.
    auto sa = parse_socket_addr(addr);
    return sa ? sa->first.to_string() : addr;
}

// Failure and cool-down of a source that was asked for blocks and delivered none.
void source_failed_silent(const std::string& peer, const char* how) {
    auto [n, d] = source_cooldown(peer);
    note_connect_failure(peer);
    P2P_WARN_FOR(peer, "sync: source " + escape_control(peer) + " " + how +
                           " without delivering a block, failure=" + std::to_string(n) +
                           ", cooldown=" + std::to_string(d) + "s");
}

}  // namespace

std::string source_key(const std::string& addr) {
    return key_for(addr, registered_inbound(addr));
}

std::pair<uint64_t, H256> best_tip_of(Storage& store) {
    auto hash = store.get_best_tip_or_absent();
    if (!hash) fatal("best tip missing");
    auto meta = store.get_meta_or_absent(*hash);
    if (!meta) fatal("tip meta missing");
    return {meta->height, *hash};
}

Locator build_locator(Storage& store, uint64_t h) {
    return locator_from(store, std::min(local_height(store), h));
}

Locator tip_locator(Storage& store) {
    return locator_from(store, local_height(store));
}

// The pairs are tried in the order received, so the result is the highest common one only when the
// locator runs downward. A result of 0 means either a match at genesis or no match; a caller that
// must tell them apart has to look at the pairs itself, as eligible_tips does.
uint64_t find_common_height(Storage& store, const Locator& locator) {
    size_t n = std::min(locator.size(), LOCATOR_EXAMINE_MAX);
    for (size_t i = 0; i < n; ++i) {
        auto hash = store.get_main_hash_at_or_absent(locator[i].first);
        if (hash && *hash == locator[i].second) return locator[i].first;
    }
    return 0;
}

bool locator_head_on_main_chain(Storage& store, const Locator& locator, uint64_t h) {
    if (locator.empty() || locator.front().first != h) return false;
    auto hash = store.get_main_hash_at_or_absent(h);
    return hash && *hash == locator.front().second;
}

msg::Tip best_tip_msg(Storage& store) {
    auto [height, hash] = best_tip_of(store);
    // Built from the height just read rather than through tip_locator, which would look up the
    // best tip a second time and might start from another height.
    return msg::Tip{height, hash, locator_from(store, height)};
}

namespace {

using TipEntry = std::pair<std::string, PeerTip>;

// What the choice of a source reads from SyncState, copied under its lock.
struct SourceView {
    std::vector<TipEntry> tips;
    // Failures and cool-downs go by source key, whereas tips and the current source go by address;
    // the map of connected peers translates between them.
    std::unordered_map<std::string, uint32_t> failures;
    std::unordered_map<std::string, Instant> cooldowns;
    std::optional<std::string> current;
};

// Every registered peer's address with its source key.
std::unordered_map<std::string, std::string> connected_source_keys() {
    std::unordered_map<std::string, std::string> connected;  // address -> source key
    {
        std::lock_guard lock(peer_registry().mu);
        for (const auto& [addr, entry] : peer_registry().value) {
            // Uses the entry's own inbound flag, because source_key would take the registry lock
            // already held here.
            connected.emplace(addr, key_for(addr, entry.inbound));
        }
    }
    return connected;
}

// Drops the cool-downs over at `now` and copies what the choice reads.
SourceView source_view(Instant now) {
    auto& sync = sync_state();
    SourceView view;
    {
        std::lock_guard lock(sync.mu);
        std::erase_if(sync.value.cooldown_until, [&](const auto& kv) { return kv.second <= now; });
        view.tips.assign(sync.value.tips.begin(), sync.value.tips.end());
        view.failures = sync.value.source_failures;
        view.cooldowns = sync.value.cooldown_until;
        view.current = sync.value.source;
    }
    return view;
}

// The tips of connected peers, heard within `fresh` seconds and not cooling down, whose
// locator meets the main chain at most `back` blocks below its tip (or, for a higher tip,
// names this node's genesis).
std::vector<const TipEntry*> eligible_tips(
    Storage& store, const SourceView& view,
    const std::unordered_map<std::string, std::string>& connected, Instant now, uint64_t back,
    uint64_t fresh) {
    uint64_t h = local_height(store);
    std::optional<H256> genesis = store.get_main_hash_at_or_absent(0);
    // With a tip at 1000 and back at 100 the floor is 900: a locator meeting the chain at 950
    // passes, one meeting it at 850 needs the genesis test below.
    uint64_t floor = h < back ? 0 : h - back;
    std::vector<const TipEntry*> candidates;
    for (const auto& entry : view.tips) {
        const auto& [addr, tip] = entry;
        auto conn = connected.find(addr);
        if (conn == connected.end()) continue;
        if (!within_secs(now, tip.heard_at, fresh)) continue;
        // Looked up by source key, so inbound sessions from one IP share a cool-down and a new
        // connection does not escape it.
        if (auto it = view.cooldowns.find(conn->second);
            it != view.cooldowns.end() && it->second > now) {
            continue;
        }
        uint64_t c = find_common_height(store, tip.locator);
        bool ok = c >= floor;
        // Admits a higher chain that forked off deeper than the floor, provided its locator shows
        // the same genesis block. A peer that is not higher gets no such exception.
        if (!ok && tip.height > h && genesis) {
            size_t n = std::min(tip.locator.size(), LOCATOR_EXAMINE_MAX);
            ok = std::any_of(tip.locator.begin(), tip.locator.begin() + n,
                             [&](const auto& p) { return p.first == 0 && p.second == *genesis; });
        }
        // Points into the view's tips, so the view must outlive the candidates and stay unchanged.
        if (ok) candidates.push_back(&entry);
    }
    return candidates;
}

// Among the highest candidates: the majority hash first, then fewer failures, then the
// current source, then the latest heard. None when no candidate is above height 0.
std::optional<std::string> choose_source(
    const std::vector<const TipEntry*>& candidates, const SourceView& view,
    const std::unordered_map<std::string, std::string>& connected) {
    std::optional<std::string> choice;
    uint64_t top = 0;
    // The top is the highest among the candidates and is not compared with this node's own height,
    // so a source need not be ahead of it.
    for (auto* c : candidates) top = std::max(top, c->second.height);
    if (!candidates.empty() && top > 0) {
        std::map<H256, size_t> counts;
        for (auto* c : candidates) {
            if (c->second.height == top) ++counts[c->second.hash];
        }
        H256 majority = counts.begin()->first;
        size_t best_count = 0;
        for (const auto& [hash, n] : counts) {
            // Only a strictly larger count replaces the leader, so equal counts go to the hash
            // that comes first in the map's order, whatever the order of the peers.
            if (n > best_count) {
                best_count = n;
                majority = hash;
            }
        }
        auto fails = [&](const std::string& a) {
            // The lookup cannot miss as long as this is the same map that eligible_tips filtered
            // with.
            auto it = view.failures.find(connected.at(a));
            return it == view.failures.end() ? 0u : it->second;
        };
        // Smaller key wins; the first met keeps its place on a tie.
        auto key = [&](const TipEntry* c) {
            // Compared from left to right: a current source with one failure gives (0, 1, 0, ...)
            // and loses to another majority peer without failures at (0, 0, 1, ...). The heard
            // time is negated so that the later one is smaller.
            return std::make_tuple(c->second.hash == majority ? 0 : 1, fails(c->first),
                                   view.current == c->first ? 0 : 1,
                                   -c->second.heard_at.time_since_epoch().count());
        };
        const TipEntry* best = nullptr;
        for (auto* c : candidates) {
            if (c->second.height != top) continue;
            if (!best || key(c) < key(best)) best = c;
        }
        choice = best->first;
    }
    return choice;
}

// Makes the choice the source (none: drops the source while no download runs), switching at
// `now`. The source it replaced when that was asked for blocks and delivered none.
std::optional<std::string> switch_source(const std::optional<std::string>& choice, Instant now) {
    auto& sync = sync_state();
    std::optional<std::string> replaced_silent;
    {
        std::lock_guard lock(sync.mu);
        SyncState& s = sync.value;
        if (choice) {
            // Keeping the source leaves the last switch time and the running download alone.
            if (s.source == choice) return std::nullopt;
            if (s.source && s.source_asked && !s.source_delivered) {
                replaced_silent = s.source;
                // By the time the old source is charged it is no longer the current one, so
                // source_cooldown will not backdate this. Done here, it lets the new source's
                // first request start a fresh stall period.
                s.download_start = hour_before(now);
            }
            s.source = choice;
            // Both flags describe the current source only; carried over, they would blame or
            // excuse the new one for its predecessor.
            s.source_asked = s.source_delivered = false;
            s.last_switch = now;
            s.download_peer.reset();
            s.requested_from.reset();
        } else {
            // With no candidate, a running download keeps its source until it ends or fails.
            if (s.download_peer || !s.source) return std::nullopt;
            s.source.reset();
            s.last_switch = now;
            return std::nullopt;
        }
    }
    return replaced_silent;
}

}  // namespace

// Works in stages with the lock released between them, so storage reads do not block other
// threads. Call it with neither the sync nor the registry lock held.
void select_sync_source(Storage& store) {
    uint64_t switch_cooldown = SYNC_SWITCH_COOLDOWN.get();
    Instant t1 = mono_now();
    auto& sync = sync_state();
    {
        std::lock_guard lock(sync.mu);
        // A source that has just failed passes this at once, since source_cooldown backdates the
        // last switch.
        if (whole_secs_since(t1, sync.value.last_switch) < switch_cooldown) return;
    }
    uint64_t back = MIN_COMMON_BACK.get();
    uint64_t fresh = sync_tip_fresh_secs();
    Instant t2 = mono_now();

    const auto connected = connected_source_keys();
    const SourceView view = source_view(t2);
    const auto candidates = eligible_tips(store, view, connected, t2, back, fresh);
    const std::optional<std::string> choice = choose_source(candidates, view, connected);

    // Its cool-down keeps the last switch time where the choice just put it.
    if (auto replaced_silent = switch_source(choice, t1)) {
        source_failed_silent(*replaced_silent, "replaced");
        std::lock_guard lock(sync.mu);
        sync.value.last_switch = t1;
    }
}

bool is_sync_source(const std::string& addr) {
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    return sync.value.source == addr;
}

// A request moves no progress: only stored blocks do. The start of a download after none
// had started for the stall time restarts the stall clock once.
bool note_block_request(const std::string& addr, uint64_t from_height, uint64_t common) {
    uint64_t stall = SYNC_STALL_SECS.get();
    Instant now = mono_now();
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    SyncState& s = sync.value;
    if (s.source != addr) return false;
    if (!s.download_peer) {
        s.download_peer = addr;
        s.progress_height = common;
        // With a stall time of 60 seconds, a download begun at 0, dropped and begun again at 40
        // keeps its start at 0, so restarting does not put off the watchdog.
        if (older_than(now, s.download_start, stall)) s.download_start = now;
    } else if (*s.download_peer != addr) {
        return false;
    } else if (s.progress_height < common) {
        s.progress_height = common;
    }
    s.requested_from = from_height;
    s.source_asked = true;
    return true;
}

DownloadState download_state() {
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    // Both fields are read under one lock, so the height belongs to the peer returned with it.
    return {sync.value.download_peer, sync.value.requested_from};
}

void note_download_progress(const std::string& addr, uint64_t height) {
    Instant now = mono_now();
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    SyncState& s = sync.value;
    // Blocks from a peer whose download was dropped or handed over do not move the stall clock.
    if (s.download_peer != addr) return;
    s.progress_height = std::max(s.progress_height, height);
    s.last_progress = now;
    s.source_delivered = true;
}

// Leaves the source and its asked flag in place, so a peer that leaves after this without having
// delivered still counts as failed.
void clear_download(const std::string& addr) {
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    if (sync.value.download_peer == addr) {
        sync.value.download_peer.reset();
        sync.value.requested_from.reset();
    }
}

std::pair<uint32_t, uint64_t> source_cooldown(const std::string& addr) {
    uint64_t first = sync_source_cooldown_secs();
    uint64_t max = sync_source_cooldown_max_secs();
    // Worked out before the sync lock is taken, because it takes the registry lock and the two are
    // not nested.
    const std::string key = source_key(addr);
    Instant now = mono_now();
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    SyncState& s = sync.value;
    uint32_t k = 0;
    if (auto it = s.source_failures.find(key); it != s.source_failures.end()) k = it->second;
    uint32_t count = k == std::numeric_limits<uint32_t>::max() ? k : k + 1;
    s.source_failures[key] = count;
    uint64_t factor = uint64_t{1} << std::min<uint32_t>(k, 10);
    // The wait doubles with each earlier failure, up to 1024 times the first. With a first wait of
    // 30 s and a maximum of 3600 s, no earlier failure gives 30, three give 240 and seven give
    // 3600. Testing by division keeps the product from overflowing.
    uint64_t d = first > max / factor ? max : std::min(max, first * factor);
    auto until = checked_add_secs(now, d);
    // An end too far off for the clock becomes its largest value, which is a cool-down without
    // end.
    s.cooldown_until[key] = until.value_or(Instant::max());
    // The failed source is charged under its key: the next one's download gets its whole time.
    if (s.source == addr || s.download_peer == addr) s.download_start = hour_before(now);
    if (s.source == addr) s.source.reset();
    if (s.download_peer == addr) {
        s.download_peer.reset();
        s.requested_from.reset();
    }
    // Opens the way for the next select_sync_source to pick a replacement without waiting out the
    // switch cool-down.
    s.last_switch = hour_before(now);
    return {count, d};
}

void reset_source_failures(const std::string& addr) {
    const std::string key = source_key(addr);
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    // Erasing both makes the peer eligible again at once, and its next failure starts from the
    // shortest wait.
    sync.value.source_failures.erase(key);
    sync.value.cooldown_until.erase(key);
}

// Run this while the peer is still registered: the registry is what tells that it was inbound, and
// without the entry its failure would be kept under the full address instead of the IP.
void note_session_end(Storage& store, const std::string& addr) {
    {
        auto& sync = sync_state();
        std::lock_guard lock(sync.mu);
        const SyncState& s = sync.value;
        if (s.source != addr || !s.source_asked || s.source_delivered) return;
    }
    source_failed_silent(addr, "left");
    select_sync_source(store);
}

void sync_watchdog(Storage& store) {
    uint64_t stall = SYNC_STALL_SECS.get();
    Instant now = mono_now();
    uint64_t h = local_height(store);
    std::string peer;
    {
        auto& sync = sync_state();
        std::lock_guard lock(sync.mu);
        const SyncState& s = sync.value;
        if (!s.download_peer) return;
        auto it = s.tips.find(*s.download_peer);
        // Without a tip above ours there is nothing left to wait for, so silence is no stall.
        if (it == s.tips.end() || it->second.height <= h) return;
        // Both clocks must have run out: the first spares a download that stores blocks slowly,
        // the second one that has only just begun after a long quiet time.
        if (!older_than(now, s.last_progress, stall)) return;
        if (!older_than(now, s.download_start, stall)) return;
        peer = *s.download_peer;
    }
    auto [n, d] = source_cooldown(peer);
    note_connect_failure(peer);
    P2P_WARN("sync watchdog: download stalled from " + escape_control(peer) + ", failure=" +
             std::to_string(n) + ", cooldown=" + std::to_string(d) + "s, switching source");
    select_sync_source(store);
}

// Restarts a download when a source is chosen but no request is open, using the tip it last sent.
// It does nothing while a download runs.
void sync_catch_up(Storage& store) {
    std::string peer;
    Locator locator;
    uint64_t their_height = 0;
    {
        auto& sync = sync_state();
        std::lock_guard lock(sync.mu);
        const SyncState& s = sync.value;
        if (s.download_peer || !s.source) return;
        auto it = s.tips.find(*s.source);
        if (it == s.tips.end()) return;
        peer = *s.source;
        locator = it->second.locator;
        their_height = it->second.height;
    }
    // A locator meeting our chain at 940 under a tip of 1000 gives a request from 941; a common
    // height at or above their tip needs none.
    uint64_t common = find_common_height(store, locator);
    if (common >= their_height) return;
    uint64_t from = common + 1;
    WriterSender sender;
    {
        std::lock_guard lock(peer_registry().mu);
        auto it = peer_registry().value.find(peer);
        if (it == peer_registry().value.end()) return;
        // Copied so that the send happens outside the registry lock.
        sender = it->second.writer;
    }
    // Checks again that the peer is still the source, as the lock was released since, and records
    // the request before an answer can arrive.
    if (!note_block_request(peer, from, common)) return;
    if (!sender.try_send(NetMsg(msg::GetBlocks{from}))) {
        clear_download(peer);
        return;
    }
    P2P_INFO("sync recovery: request " + escape_control(peer) +
             " from_height=" + std::to_string(from));
}

}  // namespace varnok
