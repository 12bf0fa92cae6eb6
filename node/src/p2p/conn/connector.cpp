/*
 * Keeps an outbound connection going for an address: a coroutine takes an outbound place, dials,
 * runs the session, gives the place back, waits and starts again. It ends when the address's group
 * is full, or when the address is banned or pruned. OutboundPlaces does the counting and is shared
 * by the connectors behind one lock; OutboundClaim ties a place to one round of the loop. Waits
 * are timers on the event loop, so a waiting connector blocks no thread.
 */
#include "p2p/conn/connector.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/conn/session.h"
#include "p2p/net_log.h"
#include "p2p/peers/books.h"
#include "p2p/peers/dial.h"
#include "p2p/sync/peer_state.h"
#include "p2p/tables.h"
#include "p2p/tunables.h"

namespace varnok {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Results arrive as a tuple with the error code first, so a failed wait, lookup or connect is a
// value to test and not an exception.
constexpr auto token = asio::as_tuple(asio::use_awaitable);

size_t outbound_sessions() {
    auto& reg = peer_registry();
    std::lock_guard lock(reg.mu);
    size_t n = 0;
    for (const auto& [key, e] : reg.value)
        if (!e.inbound) ++n;
    return n;
}

// Outbound places taken: a connector holds one from before it dials until its session is
// unregistered, so dials that start together never end up above VARNOK_MAX_OUTBOUND.
Guarded<OutboundPlaces>& outbound_places() {
    // Never deleted, so a claim destroyed while the process shuts down still finds it.
    static auto* places = new Guarded<OutboundPlaces>;
    return *places;
}

class OutboundClaim {
public:
    OutboundClaim() = default;
    OutboundClaim(const OutboundClaim&) = delete;
    OutboundClaim& operator=(const OutboundClaim&) = delete;
    ~OutboundClaim() { release(); }

    // Takes a place for `addr` when fewer than `max` are taken and registered and the
    // address's kind may have one.
    OutboundPlaces::Take try_take(const std::string& addr, uint64_t max, const OutboundKind& kind) {
        if (addr_) return OutboundPlaces::Take::Taken;
        const size_t registered = outbound_sessions();
        if (registered >= max) return OutboundPlaces::Take::Full;
        auto& g = outbound_places();
        std::vector<std::string> untried;
        {
            std::lock_guard lock(g.mu);
            untried = g.value.untried();
        }
        // Places of peers that completed a handshake since they were taken count as tried.
        std::erase_if(untried, [](const std::string& a) { return !is_tried_peer(a); });
        // The lock was dropped while is_tried_peer ran, so a place may have been given back since;
        // mark_tried ignores addresses that are not held.
        std::lock_guard lock(g.mu);
        for (const std::string& a : untried) g.value.mark_tried(a);
        auto r = g.value.take(addr, kind, max, outbound_per_group());
        if (r == OutboundPlaces::Take::Taken) addr_ = addr;
        return r;
    }
    // A second call does nothing, so the destructor may follow an explicit release.
    void release() {
        if (!addr_) return;
        auto& g = outbound_places();
        std::lock_guard lock(g.mu);
        g.value.give_back(*addr_);
        addr_.reset();
    }

private:
    std::optional<std::string> addr_;
};

// Whether the failure may count towards pruning: never for saved or tried peers.
bool may_prune(const std::string& addr) {
    return big_list_mode() && !is_saved_peer(addr) && !is_tried_peer(addr);
}

void prune(const std::string& addr) {
    P2P_WARN_FOR(addr, "prune peer after failures: " + escape_control(addr));
    prune_peer(addr);
}

// The connect time-out as a clock duration; none when now plus it does not fit the clock.
std::optional<std::chrono::steady_clock::duration> connect_timeout(uint64_t secs) {
    // With no result, connect_peer dials without a timer.
    auto now = std::chrono::steady_clock::now();
    auto until = checked_add_secs(now, secs);
    if (!until) return std::nullopt;
    return *until - now;
}

// addr is taken by value because resolve_peer_text keeps only a view of it across its suspensions;
// the copy lives in this coroutine's frame.
asio::awaitable<std::expected<tcp::socket, std::string>> resolve_and_connect(std::string addr) {
    auto endpoints = co_await resolve_peer_text(addr);
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
    co_return co_await connect_endpoints(*endpoints);
}

}  // namespace

// Priority-set, user-file and saved addresses get no group and so skip the group limit. A
// user-file or saved address outside the priority set still counts as untried until is_tried_peer
// says otherwise, and then uses the share for untried peers.
OutboundKind outbound_kind(const std::string& addr, bool in_user_file) {
    const bool listed = in_priority_set(addr);
    OutboundKind kind;
    kind.tried = listed || is_tried_peer(addr);
    if (!listed && !in_user_file && !is_saved_peer(addr)) kind.group = network_group(addr);
    return kind;
}

// All tests come before the first change, so a refusal leaves the counters as they were. The group
// test precedes the untried one because the connector waits on Full but ends on GroupFull.
OutboundPlaces::Take OutboundPlaces::take(const std::string& addr, const OutboundKind& kind,
                                          uint64_t max, uint64_t per_group) {
    if (held_.contains(addr)) return Take::Full;  // one place per address
    if (held_.size() >= max) return Take::Full;
    if (kind.group && group_full(*kind.group, per_group)) return Take::GroupFull;
    // Untried peers get at most half the places, rounded up: max 8 allows 4, max 7 allows 7 - 3 =
    // 4, and max 1 allows 1.
    if (!kind.tried && untried_ >= max - max / 2) return Take::Full;
    held_.emplace(addr, kind);
    if (!kind.tried) ++untried_;
    if (kind.group) ++groups_[*kind.group];
    return Take::Taken;
}

void OutboundPlaces::give_back(const std::string& addr) {
    auto held = held_.find(addr);
    if (held == held_.end()) return;
    const OutboundKind& kind = held->second;
    // The kind stored by take, as changed by mark_tried, decides what to subtract, so untried_
    // drops once per place.
    if (!kind.tried) --untried_;
    if (kind.group) {
        auto it = groups_.find(*kind.group);
        if (--it->second == 0) groups_.erase(it);
    }
    // Comes last because kind refers into this entry.
    held_.erase(held);
}

void OutboundPlaces::mark_tried(const std::string& addr) {
    auto held = held_.find(addr);
    if (held == held_.end() || held->second.tried) return;
    held->second.tried = true;
    --untried_;
}

std::vector<std::string> OutboundPlaces::untried() const {
    std::vector<std::string> out;
    for (const auto& [addr, kind] : held_)
        if (!kind.tried) out.push_back(addr);
    return out;
}

bool OutboundPlaces::group_full(const std::string& group, uint64_t per_group) const {
    auto it = groups_.find(group);
    return it != groups_.end() && it->second >= per_group;
}

// The answer holds only while the lock is held; take tests the group again before it grants a
// place.
bool outbound_group_full(const std::string& group) {
    auto& g = outbound_places();
    std::lock_guard lock(g.mu);
    return g.value.group_full(group, outbound_per_group());
}

asio::awaitable<void> sleep_on_loop(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    (void)co_await timer.async_wait(token);
}

asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> resolve_peer_text(
    std::string_view text) {
    if (auto sa = parse_socket_addr(text)) {
        co_return std::vector<tcp::endpoint>{tcp::endpoint(sa->first, sa->second)};
    }
    auto hp = split_host_port(text);
    if (!hp) {
        // An IPv6 address has colons of its own, so in bracketed text only "]:" marks a port:
        // "[::1]" has none, while "host:abc" has one that is not a number.
        const bool has_port = text.starts_with('[') ? text.find("]:") != std::string_view::npos
                                                    : text.find(':') != std::string_view::npos;
        co_return std::unexpected(has_port ? "invalid port value" : "invalid socket address");
    }

    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(
        std::string(hp->host), std::to_string(hp->port), tcp::resolver::numeric_service, token);
    if (ec) co_return std::unexpected(ec.message());
    std::vector<tcp::endpoint> out;
    for (const auto& r : results) out.push_back(r.endpoint());
    if (out.empty()) co_return std::unexpected("could not resolve to any address");
    co_return out;
}

asio::awaitable<std::expected<tcp::socket, std::string>> connect_endpoints(
    const std::vector<tcp::endpoint>& endpoints) {
    auto ex = co_await asio::this_coro::executor;
    std::string last = "could not resolve to any address";
    for (const auto& ep : endpoints) {
        // Each endpoint gets a new socket, since one whose connect failed is not reused. They are
        // tried in order, and the last error is the one reported.
        tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(ep, token);
        if (!ec) co_return std::move(socket);
        last = ec.message();
    }
    co_return std::unexpected(std::move(last));
}

asio::awaitable<std::expected<tcp::socket, ConnectFailure>> connect_peer(
    std::string_view addr, std::optional<std::chrono::steady_clock::duration> timeout) {
    if (!timeout) {
        auto r = co_await resolve_and_connect(std::string(addr));
        if (!r) co_return std::unexpected(ConnectFailure{false, std::move(r.error())});
        co_return std::move(*r);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(*timeout);
    // The first to finish cancels the other, so one time limit covers the lookup and all endpoints
    // together. A failed dial is returned as a value, not thrown, and so ends the race at once
    // instead of leaving the timer to run out.
    auto done = co_await (resolve_and_connect(std::string(addr)) || timer.async_wait(token));
    if (done.index() == 1) co_return std::unexpected(ConnectFailure{true, {}});
    auto& r = std::get<0>(done);
    if (!r) co_return std::unexpected(ConnectFailure{false, std::move(r.error())});
    co_return std::move(*r);
}

uint64_t backoff_delay(const std::vector<uint64_t>& backoffs, size_t index) {
    if (backoffs.empty()) return 0;
    return index < backoffs.size() ? backoffs[index] : backoffs.back();
}

asio::awaitable<void> outbound_connector_task(ConnectorSlot slot, std::shared_ptr<Chain> chain,
                                              bool in_user_file) {
    const std::string addr = slot.addr();
    const std::string shown = escape_control(addr);
    const std::vector<uint64_t> backoffs = reconnect_backoffs();
    size_t index = 0;

    for (;;) {
        const uint64_t max_outbound = MAX_OUTBOUND.get();
        // Declared inside the loop so that each continue and co_return gives the place back. The
        // explicit releases come before a sleep, so that other addresses can use the place
        // meanwhile.
        OutboundClaim claim;
        for (;;) {
            auto took = claim.try_take(addr, max_outbound, outbound_kind(addr, in_user_file));
            if (took == OutboundPlaces::Take::Taken) break;
            // Its group is served: the task ends, and a later cycle offers the address again.
            if (took == OutboundPlaces::Take::GroupFull) co_return;
            co_await sleep_on_loop(SLOT_RECHECK);
        }
        if (is_own_addr(addr)) {
            claim.release();
            co_await sleep_on_loop(OWN_ADDR_RECHECK);
            continue;
        }
        if (is_banned(addr)) {
            forget_banned_peer(addr);
            co_return;
        }
        if (is_connected(addr)) {
            claim.release();
            co_await sleep_on_loop(SLOT_RECHECK);
            continue;
        }

        const uint64_t timeout_secs = CONNECT_TIMEOUT_SECS.get();
        auto conn = co_await connect_peer(addr, connect_timeout(timeout_secs));
        // Kept because a failed session is judged for pruning in its own branch; only failed dials
        // are judged after it.
        bool connect_failed = !conn;
        if (!conn) {
            if (conn.error().timed_out) {
                P2P_WARN_FOR(addr, "connect " + shown + " timeout after " +
                                       std::to_string(timeout_secs) + "s");
            } else {
                P2P_WARN_FOR(addr,
                             "connect " + shown + " failed: " + escape_control(conn.error().text));
            }
            note_connect_failure(addr);
        } else {
            tcp::socket socket = std::move(*conn);
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            P2P_INFO_FOR(addr, "outbound connected -> " + shown);
            clear_peer_failure(addr);
            const Instant started = mono_now();
            auto ended = co_await peer_session(chain, std::move(socket), addr, false);
            const Instant handshake = handshake_time(addr).value_or(started);
            unregister_peer(addr);
            claim.release();
            if (ended) {
                index = 0;
                const Instant now = mono_now();
                // A session that lasted at least HANGUP_AFTER_HANDSHAKE past its handshake is
                // redialled at once; a quicker hang-up waits the first delay, so a peer that
                // accepts and closes is not dialled in a tight loop.
                if (now < handshake || now - handshake >= HANGUP_AFTER_HANDSHAKE) continue;
                co_await sleep_on_loop(std::chrono::seconds(backoff_delay(backoffs, index)));
                continue;
            }
            const NetError& err = ended.error();
            P2P_WARN_FOR(addr, "outbound session " + shown + " ended: " + escape_control(err.text));
            bool counts = err.kind == NetErrKind::InvalidData || err.kind == NetErrKind::TimedOut;
            // The order matters: mark_peer_failure runs only for errors that count and peers that
            // may be pruned.
            if (counts && may_prune(addr) && mark_peer_failure(addr)) {
                prune(addr);
                co_return;
            }
            if (mono_now() - started >= std::chrono::seconds(LONG_SESSION_SECS)) {
                index = 0;
            } else {
                note_connect_failure(addr);
            }
        }

        claim.release();
        if (connect_failed && may_prune(addr) && mark_peer_failure(addr)) {
            prune(addr);
            co_return;
        }
        co_await sleep_on_loop(std::chrono::seconds(backoff_delay(backoffs, index)));
        // The index stops at the last delay: with 5 and 30 the waits are 5, 30, 30. Adding 1 on
        // the left avoids size() - 1, which would wrap for an empty list.
        if (index + 1 < backoffs.size()) ++index;
    }
}

// False means the address got no connector slot and nothing was started; true means the task was
// started, not that a connection exists. The slot moves into the coroutine and lives until the
// task ends.
bool spawn_outbound_connector(const asio::any_io_executor& ex, std::shared_ptr<Chain> chain,
                              const std::string& addr, bool in_user_file) {
    auto slot = claim_connector_slot(addr);
    if (!slot) return false;
    asio::co_spawn(ex, outbound_connector_task(std::move(*slot), std::move(chain), in_user_file),
                   asio::detached);
    return true;
}

}  // namespace varnok
