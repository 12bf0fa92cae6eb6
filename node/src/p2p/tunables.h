// Network settings: environment variables with the prefix VARNOK_, read where they are used
// (util/settings.h reads them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/settings.h"

namespace varnok {

inline constexpr U64Setting MEMPOOL_MAX_BEHIND{"VARNOK_MEMPOOL_MAX_BEHIND", 2000};
inline constexpr U64Setting MEMPOOL_REQ_MIN_SECS{"VARNOK_MEMPOOL_REQ_MIN_SECS", 120};
inline constexpr U64Setting MEMPOOL_SNAPSHOT_MAX_ITEMS{"VARNOK_MEMPOOL_SNAPSHOT_MAX_ITEMS", 256};
inline constexpr U64Setting MEMPOOL_SNAPSHOT_MAX_BYTES{"VARNOK_MEMPOOL_SNAPSHOT_MAX_BYTES", 262144};
// A session answers at most one GetMempool in this many milliseconds.
inline constexpr U64Setting MEMPOOL_ANSWER_MIN_MS{"VARNOK_MEMPOOL_ANSWER_MIN_MS", 5000};
inline constexpr U64Setting HELLO_TIMEOUT_SECS{"VARNOK_HELLO_TIMEOUT_SECS", 15};
inline constexpr U64Setting PRE_HANDSHAKE_MAX_FRAME{"VARNOK_PRE_HANDSHAKE_MAX_FRAME", 65536};
inline constexpr U64Setting BLOCK_BULK_QUEUE{"VARNOK_BLOCK_BULK_QUEUE", 8};
inline constexpr U64Setting GETBLOCKS_MIN_INTERVAL_MS{"VARNOK_GETBLOCKS_MIN_INTERVAL_MS", 250};
inline constexpr U64Setting GETBLOCKS_MAX_VIOLATIONS{"VARNOK_GETBLOCKS_MAX_VIOLATIONS", 16};
inline constexpr U64Setting STREAM_BLOCKS_CHUNK{"VARNOK_STREAM_BLOCKS_CHUNK", 500};
inline constexpr U64Setting INB_FAIL_WIN_SECS{"VARNOK_INB_FAIL_WIN_SECS", 60};
inline constexpr U64Setting INB_FAIL3{"VARNOK_INB_FAIL3", 6};
inline constexpr U64Setting INB_BAN3_SECS{"VARNOK_INB_BAN3_SECS", 30};
inline constexpr U64Setting INB_FAIL10{"VARNOK_INB_FAIL10", 20};
inline constexpr U64Setting INB_BAN10_SECS{"VARNOK_INB_BAN10_SECS", 180};
inline constexpr U64Setting INB_FAIL_TTL_SECS{"VARNOK_INB_FAIL_TTL_SECS", 21600};
inline constexpr U64Setting RL_IP_BPS{"VARNOK_RL_IP_BPS", 262144};
inline constexpr U64Setting RL_IP_BURST{"VARNOK_RL_IP_BURST", 1048576};
inline constexpr U64Setting RL_IP_MPS{"VARNOK_RL_IP_MPS", 60};
inline constexpr U64Setting RL_IP_MBURST{"VARNOK_RL_IP_MBURST", 200};
inline constexpr U64Setting RL_GLOBAL_BPS{"VARNOK_RL_GLOBAL_BPS", 1048576};
inline constexpr U64Setting RL_GLOBAL_BURST{"VARNOK_RL_GLOBAL_BURST", 4194304};
inline constexpr U64Setting RL_GLOBAL_MPS{"VARNOK_RL_GLOBAL_MPS", 240};
inline constexpr U64Setting RL_GLOBAL_MBURST{"VARNOK_RL_GLOBAL_MBURST", 800};
inline constexpr U64Setting RL_TTL_SECS{"VARNOK_RL_TTL_SECS", 1200};
inline constexpr U64Setting MAX_INBOUND{"VARNOK_MAX_INBOUND", 8};
inline constexpr U64Setting MAX_INBOUND_PER_IP{"VARNOK_MAX_INBOUND_PER_IP", 2};
inline constexpr U64Setting OUTBOUND_TASKS_CAP{"VARNOK_OUTBOUND_TASKS_CAP", 64};
inline constexpr U64Setting MAX_OUTBOUND{"VARNOK_MAX_OUTBOUND", 16};
inline constexpr U64Setting CONNECT_TIMEOUT_SECS{"VARNOK_CONNECT_TIMEOUT_SECS", 8};
inline constexpr const char* RECONNECT_BACKOFFS = "VARNOK_RECONNECT_BACKOFFS";
inline constexpr U64Setting PEERS_RELOAD_SECS{"VARNOK_PEERS_RELOAD_SECS", 30};
inline constexpr const char* FILE_CONNECT_CANDIDATES = "VARNOK_FILE_CONNECT_CANDIDATES";
inline constexpr TextSetting PEERS_FILE{"VARNOK_PEERS_FILE", "peers.txt"};
inline constexpr TextSetting PEERS_NC_FILE{"VARNOK_PEERS_NC_FILE", "peersnc.txt"};
inline constexpr TextSetting PEERSTRUE_FILE{"VARNOK_PEERSTRUE_FILE", "peerstrue.bin"};
inline constexpr TextSetting SELF_ADDR{"VARNOK_SELF_ADDR", nullptr};
inline constexpr BoolSetting UPNP{"VARNOK_UPNP", true};
inline constexpr BoolSetting REQUIRE_UPNP{"VARNOK_REQUIRE_UPNP", false};
inline constexpr U64Setting MIN_COMMON_BACK{"VARNOK_MIN_COMMON_BACK", 2048};
inline constexpr U64Setting SYNC_TIP_FRESH_SECS{"VARNOK_SYNC_TIP_FRESH_SECS", 45};
inline constexpr U64Setting SYNC_SWITCH_COOLDOWN{"VARNOK_SYNC_SWITCH_COOLDOWN", 8};
inline constexpr U64Setting SYNC_SOURCE_COOLDOWN_SECS{"VARNOK_SYNC_SOURCE_COOLDOWN_SECS", 120};
inline constexpr U64Setting SYNC_SOURCE_COOLDOWN_MAX_SECS{"VARNOK_SYNC_SOURCE_COOLDOWN_MAX_SECS",
                                                          3600};
inline constexpr U64Setting SYNC_STALL_SECS{"VARNOK_SYNC_STALL_SECS", 90};

// Outbound diversity and the address ranges peers may point the node at.
// Outbound places one network group (IPv4 /16, IPv6 /32) of learned addresses may hold.
inline constexpr U64Setting OUTBOUND_PER_GROUP{"VARNOK_OUTBOUND_PER_GROUP", 1};
// The node lives on a private network: peers may hand it private, link-local, loopback and
// localhost addresses, which it then stores and dials.
inline constexpr BoolSetting LOCAL_NETWORK{"VARNOK_LOCAL_NETWORK", false};

// Inbound sessions: short sessions, the handshake's grace and the eviction of idle peers.
// A session that ends this soon after its handshake is short; this many short sessions of
// one IP count as one failure toward its ban.
inline constexpr U64Setting INB_SHORT_SESSION_SECS{"VARNOK_INB_SHORT_SESSION_SECS", 5};
inline constexpr U64Setting INB_SHORT_PER_FAIL{"VARNOK_INB_SHORT_PER_FAIL", 20};
// A connection from an IP without recent failures is not evicted for this long after it was
// accepted (its handshake may cross the world).
inline constexpr U64Setting INB_GRACE_MS{"VARNOK_INB_GRACE_MS", 3000};
// A peer that delivered a block or an admitted item this recently is not evicted.
inline constexpr U64Setting INB_USEFUL_SECS{"VARNOK_INB_USEFUL_SECS", 600};
// Senders that relayed items this recently share the node-wide relay budget equally.
inline constexpr U64Setting RL_SHARE_ACTIVE_SECS{"VARNOK_RL_SHARE_ACTIVE_SECS", 10};

// VARNOK_RECONNECT_BACKOFFS: waits in seconds between failed attempts of one connector.
std::vector<uint64_t> reconnect_backoffs();
// VARNOK_FILE_CONNECT_CANDIDATES: default twice VARNOK_MAX_OUTBOUND, at least 8; at most 512.
uint64_t file_connect_candidates();

// Settings with the range their users apply after reading.
uint64_t pre_handshake_max_frame();        // at most 10,747,904
uint64_t block_bulk_queue();               // 1 to 64 (0 counts as 1)
uint64_t getblocks_min_interval_ms();      // at least 1
uint64_t getblocks_max_violations();       // 1 to 1000 (0 counts as 1)
uint64_t stream_blocks_chunk();            // 1 to 5000
uint64_t mempool_request_items();          // at most 65,535
uint64_t mempool_request_bytes();          // at most 4,294,967,295
uint64_t sync_tip_fresh_secs();            // at least 20
uint64_t sync_source_cooldown_secs();      // at least 1
uint64_t sync_source_cooldown_max_secs();  // at least the first cool-down
uint64_t outbound_per_group();             // at least 1

// Every setting of the network layer, for listings and checks.
enum class SettingKind { Number, Flag, Text, List };
struct SettingInfo {
    const char* name;
    SettingKind kind;
    std::string def;  // the default as text ("" when there is none)
};
const std::vector<SettingInfo>& net_settings();

}  // namespace varnok
