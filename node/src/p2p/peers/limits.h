// Guards against misbehaving or too many peers: token buckets for relayed operations (node-wide
// and per IP), the per-IP message budget of control messages, bans of IPs whose inbound
// sessions keep failing, inbound session caps and the cap on outbound connector tasks.
// Settings are read at every call.
//
//   if (!rate_allow(peer, raw.size())) return;        // drop the relayed item
//   while (auto wait = msg_budget_take(ip)) sleep(*wait);   // a Ping or Tip
//   if (ban_remaining(ip) || !inbound_admit(ip)) ...  // refuse the connection
//
// rate_allow holds GlobalRateBudget then the per-IP table; every other call one lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "p2p/frames/msg.h"
#include "p2p/tables.h"

namespace varnok {

bool rate_allow(std::string_view peer_addr, uint64_t len);
// Charges one message to the IP's message bucket (the per-IP one of rate_allow; the node-wide
// budget of relayed items is left alone): none when it was taken, else the time until the
// bucket holds one message (at most a second, so a rate of 0 is asked again).
std::optional<Instant::duration> msg_budget_take(const IpAddr& ip);
void purge_rate_buckets();
std::optional<Instant::duration> ban_remaining(const IpAddr& ip);
// Counts the failure of an inbound session when its kind counts (invalid data, time-out).
void note_inbound_failure(const IpAddr& ip, NetErrKind kind);
// Counts one failure for the IP whatever the cause: an inbound session that ended before its
// handshake, so that connecting and hanging up again and again leads to a ban.
void count_inbound_failure(const IpAddr& ip);
void purge_inbound_failures();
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

}  // namespace varnok
