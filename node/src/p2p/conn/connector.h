// Outbound connector: one task per address the outbound manager dials. It waits for a free
// outbound place (held from the dial to the session's end, so the dials and sessions of all
// connectors together never pass VARNOK_MAX_OUTBOUND; half of them are kept for peers reached
// before, and learned addresses of one network group hold at most VARNOK_OUTBOUND_PER_GROUP
// of them, so that no one who hands out addresses can take every place), connects within
// VARNOK_CONNECT_TIMEOUT_SECS, runs one peer session at a time, and after a failure waits its
// back-off delay before the next attempt. It ends when the address turns out banned or is
// pruned after repeated failures in big-list mode (never a saved or tried peer).
//
//   spawn_outbound_connector(co_await asio::this_coro::executor, chain, "203.0.113.7:1111");
//
// Everything runs on the outbound thread's event loop; shared state is touched only through
// the locked network tables.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "p2p/peers/limits.h"

namespace varnok {

class Chain;

// A session that lasted at least this long resets the back-off and counts as no failure.
inline constexpr uint64_t LONG_SESSION_SECS = 60;
// A session that ends quietly sooner than this after its handshake waits the first back-off
// step before the next dial, so a peer that hangs up at once is not redialled at once.
inline constexpr std::chrono::seconds HANGUP_AFTER_HANDSHAKE{10};
// Waits between passes while the address is our own, or already connected / slots are full.
inline constexpr std::chrono::seconds OWN_ADDR_RECHECK{10};
inline constexpr std::chrono::seconds SLOT_RECHECK{1};

// How an address may use the outbound places. `group`: its network group, unless the user
// gave the address (the priority set, the saved list, a peers.txt line the node did not learn)
// or it is loopback: those no group limit covers. `tried`: a peer reached before (a peerstrue
// record, a handshake in this run, the saved list) or given in the priority set; only these
// may take the places kept for them.
struct OutboundKind {
    std::optional<std::string> group;
    bool tried = false;
    friend bool operator==(const OutboundKind&, const OutboundKind&) = default;
};
// `in_user_file`: the address is a peers.txt line without a recorded sender.
OutboundKind outbound_kind(const std::string& addr, bool in_user_file);

// The outbound places taken, one per address, with the kind each was taken as. Of `max`
// places, max/2 are kept for tried addresses: the others hold at most the rest, until they
// complete a handshake (mark_tried). A group holds at most `per_group`.
class OutboundPlaces {
public:
    enum class Take { Taken, Full, GroupFull };
    Take take(const std::string& addr, const OutboundKind& kind, uint64_t max, uint64_t per_group);
    void give_back(const std::string& addr);
    void mark_tried(const std::string& addr);
    std::vector<std::string> untried() const;
    bool group_full(const std::string& group, uint64_t per_group) const;
    uint64_t taken() const { return held_.size(); }

private:
    std::unordered_map<std::string, OutboundKind> held_;
    uint64_t untried_ = 0;
    std::unordered_map<std::string, uint64_t> groups_;
};

// Whether learned addresses of the group already hold all the places it may have.
bool outbound_group_full(const std::string& group);

// Waits on the current event loop (cancelled with it).
boost::asio::awaitable<void> sleep_on_loop(std::chrono::steady_clock::duration d);

// Socket addresses of a peer text "host:port" (IPv6 literals in brackets). Literal addresses
// give themselves; host names go through the system resolver. The error is the text logged.
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>>
resolve_peer_text(std::string_view text);

struct ConnectFailure {
    bool timed_out = false;
    std::string text;  // the error when not timed out
};

// Tries each endpoint in turn until one connects; the last error when none does.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, std::string>> connect_endpoints(
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

// Resolution and connection together, bounded by `timeout` (none: no limit).
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, ConnectFailure>> connect_peer(
    std::string_view addr, std::optional<std::chrono::steady_clock::duration> timeout);

// The back-off delay at `index`: the item there, or the last one past the end.
uint64_t backoff_delay(const std::vector<uint64_t>& backoffs, size_t index);

// The connector task; its slot keeps the address in the connector-task set while it runs.
boost::asio::awaitable<void> outbound_connector_task(ConnectorSlot slot,
                                                     std::shared_ptr<Chain> chain,
                                                     bool in_user_file = false);

// Starts a connector task for the address on `ex` unless the address already has one or the
// connector-task set is full (VARNOK_OUTBOUND_TASKS_CAP); returns whether one was started.
// `in_user_file` as for outbound_kind, decided when the dial list was drawn up.
bool spawn_outbound_connector(const boost::asio::any_io_executor& ex, std::shared_ptr<Chain> chain,
                              const std::string& addr, bool in_user_file = false);

}  // namespace varnok
