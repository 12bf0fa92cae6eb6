/*
 * Keeps outgoing connections filled by repeating one cycle on a single event loop. A cycle cleans
 * the books, reads the peers file once, draws candidates under per-sender and per-group quotas,
 * merges them behind the saved and priority addresses, and starts connectors for those that pass
 * the last checks, then runs the sync steps. The manager then sleeps on a timer that it has
 * published in a mutex-guarded record. Other threads do not touch that timer: they set a flag
 * there and post the cancellation to the manager's loop.
 */
#include "p2p/conn/outbound.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "chain/chain.h"
#include "p2p/conn/connector.h"
#include "p2p/net_log.h"
#include "p2p/peers/books.h"
#include "p2p/peers/dial.h"
#include "p2p/peers/limits.h"
#include "p2p/sync/peer_state.h"
#include "p2p/tables.h"
#include "p2p/tunables.h"

namespace varnok {

namespace asio = boost::asio;

namespace {

// Valid, not own, not banned entries of the peers file with their senders, first occurrence,
// in file order.
std::vector<PeerBookEntry> eligible_file_entries(const std::string& path) {
    std::vector<PeerBookEntry> list;
    std::unordered_set<std::string> seen;
    for (auto& entry : read_peer_book(path)) {
        // Normalised before the duplicate check, so two spellings of one address count once, with
        // the sender of the first.
        auto a = normalize_peer_addr(entry.addr);
        if (!a || is_own_addr(*a) || is_banned(*a)) continue;
        if (!seen.insert(*a).second) continue;
        list.push_back({std::move(*a), std::move(entry.source)});
    }
    return list;
}

std::vector<std::string> draw_file_candidates(std::vector<PeerBookEntry> list, uint64_t count) {
    std::vector<std::string> out;
    if (count == 0) return out;
    // When everything fits, neither shuffle nor quotas apply; outbound_cycle still checks the
    // group limit before dialling.
    if (list.size() <= count) {
        for (auto& e : list) out.push_back(std::move(e.addr));
        return out;
    }
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::shuffle(list.begin(), list.end(), rng);
    // With the 1/16 share, a count of 64 allows 4 addresses per sender; a count of 10 divides to 0
    // and is raised to 1.
    const uint64_t share = std::max<uint64_t>(1, count / PEERS_SOURCE_SHARE);
    const uint64_t per_group = outbound_per_group();
    std::unordered_map<std::string, uint64_t> per_source;
    std::unordered_map<std::string, uint64_t> groups;
    out.reserve(count);
    for (PeerBookEntry& e : list) {
        if (out.size() == count) break;
        // Lines without a sender bypass both quotas. Skipped entries are not revisited, so the
        // result can be shorter than `count`.
        if (e.source) {
            if (per_source[*e.source] >= share) continue;
            if (auto g = network_group(e.addr)) {
                if (groups[*g] >= per_group || outbound_group_full(*g)) continue;
                ++groups[*g];
            }
            // Counted only after the group check, so an address refused for its group uses up none
            // of its sender's share.
            ++per_source[*e.source];
        }
        out.push_back(std::move(e.addr));
    }
    return out;
}

// The dial list of one cycle: peerstrue dial list, priority set, the file's picks, duplicates
// removed (first occurrence kept).
std::vector<std::string> dial_list_with(std::vector<std::string> file_picks) {
    std::vector<std::string> all = peerstrue_dial_list();
    for (auto& a : priority_set_snapshot()) all.push_back(std::move(a));
    for (auto& a : file_picks) all.push_back(std::move(a));
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (auto& a : all)
        if (seen.insert(a).second) out.push_back(std::move(a));
    return out;
}

}  // namespace

std::vector<std::string> pick_file_candidates(const std::string& path, uint64_t count) {
    if (count == 0) return {};
    return draw_file_candidates(eligible_file_entries(path), count);
}

void outbound_cycle(const asio::any_io_executor& ex, const std::shared_ptr<Chain>& chain,
                    const std::string& peers_path) {
    clean_peers_file(peers_path);
    purge_rate_buckets();
    purge_inbound_failures();
    flush_log_limits();
    priority_drop_own_and_banned();
    // The file is read once: its lines without a recorded sender are the user's.
    std::vector<PeerBookEntry> entries = eligible_file_entries(peers_path);
    // Built before `entries` is moved into the draw, and from all eligible lines, so an address
    // that reaches the dial list another way is still recognised as the user's.
    std::unordered_set<std::string> user_lines;
    for (const auto& e : entries)
        if (!e.source) user_lines.insert(e.addr);
    const auto dial =
        dial_list_with(draw_file_candidates(std::move(entries), file_connect_candidates()));
    for (const auto& addr : dial) {
        // Repeated here because the saved addresses did not pass the file's filter, and nothing so
        // far has left out connected peers.
        if (is_own_addr(addr) || is_banned(addr) || is_connected(addr)) continue;
        const bool in_user_file = user_lines.contains(addr);
        if (auto g = outbound_kind(addr, in_user_file).group; g && outbound_group_full(*g))
            continue;
        (void)spawn_outbound_connector(ex, chain, addr, in_user_file);
    }
    Storage& store = chain->store();
    sync_watchdog(store);
    select_sync_source(store);
    sync_catch_up(store);
}

namespace {

// The sleeping manager's timer, for wake-ups from other threads.
struct ManagerWake {
    std::optional<asio::any_io_executor> ex;
    // Borrowed from the manager's coroutine; set and cleared together with `ex`.
    asio::steady_timer* timer = nullptr;
    // Remembers a wake-up that arrives mid-cycle, when there is no wait to cancel.
    bool pending = false;
};

Guarded<ManagerWake>& manager_wake() {
    // Never freed, so a wake-up during program exit still finds a live mutex.
    static auto* w = new Guarded<ManagerWake>;
    return *w;
}

void cancel_manager_sleep() {
    auto& g = manager_wake();
    std::lock_guard lock(g.mu);
    // The manager may have ended between the post and this call, leaving the pointer null.
    if (g.value.timer) g.value.timer->cancel();
}

// Registers the timer for the manager's life.
class WakeRegistration {
public:
    WakeRegistration(const asio::any_io_executor& ex, asio::steady_timer& timer) {
        auto& g = manager_wake();
        std::lock_guard lock(g.mu);
        g.value.ex = ex;
        g.value.timer = &timer;
    }
    WakeRegistration(const WakeRegistration&) = delete;
    WakeRegistration& operator=(const WakeRegistration&) = delete;
    ~WakeRegistration() {
        auto& g = manager_wake();
        std::lock_guard lock(g.mu);
        g.value.ex.reset();
        g.value.timer = nullptr;
    }
};

// Whether a wake-up came since the last call; clears it.
bool take_wake() {
    auto& g = manager_wake();
    std::lock_guard lock(g.mu);
    // Read and cleared under one lock, so a concurrent wake-up is seen by this call or the next,
    // not lost.
    return std::exchange(g.value.pending, false);
}

}  // namespace

void wake_outbound_manager() {
    auto& g = manager_wake();
    std::lock_guard lock(g.mu);
    g.value.pending = true;
    // The timer belongs to the manager's loop: it is cancelled there.
    if (g.value.ex) asio::post(*g.value.ex, cancel_manager_sleep);
}

asio::awaitable<void> outbound_manager(std::shared_ptr<Chain> chain) {
    const std::string peers_path = peers_txt_path();
    const uint64_t pause = std::max<uint64_t>(PEERS_RELOAD_SECS.get(), 1);
    // A pause too long for the clock becomes the longest span it can represent instead of
    // overflowing.
    const auto pause_d = checked_add_secs(Instant{}, pause).value_or(Instant::max()) - Instant{};
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    // Declared after the timer, so it is destroyed first and the shared pointer is cleared while
    // the timer still exists.
    WakeRegistration registered(ex, timer);
    // The flag is cleared before each cycle because that cycle already serves the earlier
    // wake-ups; left set, it would cause a needless extra one.
    for (;;) {
        (void)take_wake();
        outbound_cycle(ex, chain, peers_path);
        if (take_wake()) {
            // A peer came during the cycle: one more cycle once the other tasks had a turn.
            co_await asio::post(ex, asio::use_awaitable);
            continue;
        }
        // A wake-up landing after the check above is not missed: its cancellation is queued on
        // this same loop and runs only once the coroutine is suspended in the wait.
        timer.expires_after(pause_d);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace varnok
