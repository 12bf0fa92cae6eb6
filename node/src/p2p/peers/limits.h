// Guards against misbehaving or too many peers: token buckets for relayed operations (node-wide
// and per IP), the per-IP budget of every message read, bans of IPs whose inbound
// sessions keep failing, inbound session caps and the cap on outbound connector tasks.
// Settings are read at every call.
//
//   if (!rate_allow(peer, raw.size())) return;        // drop the relayed item
//   while (auto wait = msg_budget_take(ip, frame_len)) sleep(*wait);   // any message read
//   if (relay_room(ip, len) && item passes its checks) relay_charge(ip, len);
//   if (ban_remaining(ip) || !inbound_admit(ip)) ...  // refuse the connection
//
// rate_allow holds GlobalRateBudget then the per-IP table; every other call one lock (the
// relay shares are kept under GlobalRateBudget's).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/frames/msg.h"
#include "p2p/tables.h"

namespace varnok {

bool rate_allow(std::string_view peer_addr, uint64_t len);
// Charges one message of `bytes` bytes to the IP's message and byte buckets (the per-IP ones
// of rate_allow; the node-wide budget of relayed items is left alone): none when it was
// taken, else the time until the message bucket holds one message and the byte bucket is out
// of debt (at most a second, so a rate of 0 is asked again). The bytes are taken in full (up
// to the bucket's capacity), so a frame larger than what the bucket holds leaves it in debt:
// the sender's next message waits until the budget has paid for this one.
std::optional<Instant::duration> msg_budget_take(const IpAddr& ip, uint64_t bytes = 0);
// The node-wide budget of relayed items, shared among the senders that relayed items in the
// last VARNOK_RL_SHARE_ACTIVE_SECS: each may use the global rates and bursts divided by their
// number. relay_room tells whether an item of `len` bytes from the IP fits its share and the
// node-wide buckets; relay_charge takes it, once the item has passed its own checks, so that
// items that fail them cost no one else's budget.
bool relay_room(const IpAddr& ip, uint64_t len);
void relay_charge(const IpAddr& ip, uint64_t len);
void purge_rate_buckets();
std::optional<Instant::duration> ban_remaining(const IpAddr& ip);
// Counts the failure of an inbound session when its kind counts (invalid data, time-out).
void note_inbound_failure(const IpAddr& ip, NetErrKind kind);
// Counts a connection of a banned IP refused during its ban; the count of this ban's.
uint64_t note_banned_attempt(const IpAddr& ip);
// The IPs whose ban runs now and that came back at least `attempts` times during it, the
// latest-ending first, at most `most`.
std::vector<IpAddr> banned_ips(size_t most, uint64_t attempts);
// Counts one failure for the IP whatever the cause: an inbound session that ended before its
// handshake, so that connecting and hanging up again and again leads to a ban.
void count_inbound_failure(const IpAddr& ip);
void purge_inbound_failures();
// An inbound session that ended within VARNOK_INB_SHORT_SESSION_SECS of its handshake: each
// VARNOK_INB_SHORT_PER_FAIL of them within the failure window count as one failure.
void note_short_session(const IpAddr& ip);
// Whether the IP had a failure, a short session or a ban within the failure window.
bool recent_inbound_trouble(const IpAddr& ip);
bool inbound_admit(const IpAddr& ip);
// Registered inbound sessions in all and from the IP, leaving out the addresses given.
struct InboundCount {
    uint64_t all = 0;
    uint64_t same_ip = 0;
};
InboundCount inbound_count(const IpAddr& ip, const std::unordered_set<std::string>& leaving);
// An address's place in the connector-task set, held by its connector task for as long as
// the task runs; the address leaves the set when the slot is destroyed.
class ConnectorSlot {
public:
    explicit ConnectorSlot(std::string addr) : addr_(std::move(addr)) {}
    ConnectorSlot(ConnectorSlot&& other) noexcept : addr_(std::move(other.addr_)) {
        other.addr_.reset();
    }
    ConnectorSlot& operator=(ConnectorSlot&&) = delete;
    ~ConnectorSlot();
    const std::string& addr() const { return *addr_; }

private:
    std::optional<std::string> addr_;
};

// Adds the address to the connector-task set unless it is there already or the set holds
// VARNOK_OUTBOUND_TASKS_CAP addresses; the slot goes to the task that is then started.
std::optional<ConnectorSlot> claim_connector_slot(const std::string& addr);

// For tests: copies of the node-wide relay budget, the per-IP rate table and the
// connector-task set, and a reset of all three (reset_net_tables_for_tests calls it).
GlobalRateBudget global_rate_budget_for_tests();
std::unordered_map<IpAddr, IpRateRecord> ip_rate_table_for_tests();
std::unordered_set<std::string> connector_tasks_for_tests();
void reset_limit_tables_for_tests();

}  // namespace varnok
