// Guards against misbehaving or too many peers: token buckets for relayed operations (node-wide
// and per IP), bans of IPs whose inbound sessions keep failing, inbound session caps and the
// cap on outbound connector tasks. Settings are read at every call.
//
//   if (!rate_allow(peer, raw.size())) return;        // drop the relayed item
//   if (ban_remaining(ip) || !inbound_admit(ip)) ...  // refuse the connection
//
// rate_allow holds GlobalRateBudget then the per-IP table; every other call one lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/msg.h"
#include "p2p/tables.h"

namespace varnok {

bool rate_allow(std::string_view peer_addr, uint64_t len);
void purge_rate_buckets();
std::optional<Instant::duration> ban_remaining(const IpAddr& ip);
void note_inbound_failure(const IpAddr& ip, NetErrKind kind);
void purge_inbound_failures();
bool inbound_admit(const IpAddr& ip);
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
