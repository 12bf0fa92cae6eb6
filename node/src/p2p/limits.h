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
// Adds the address to the connector-task set unless it is there or the set holds
// VARNOK_OUTBOUND_TASKS_CAP; true when the caller may start the task, which removes the
// address again with release_connector_slot when it ends.
bool claim_connector_slot(const std::string& addr);
void release_connector_slot(const std::string& addr);

}  // namespace varnok
