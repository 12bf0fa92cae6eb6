/*
 * Turns the raw environment settings of the network layer into the values its users work with.
 * Each getter reads its setting anew on every call and then cuts it to a usable range, so callers
 * need no checks of their own and nothing is cached here. The separate settings table holds names
 * and defaults as text and does not look at the environment.
 */
#include "p2p/tunables.h"

#include <algorithm>

#include "p2p/frames/msg.h"
#include "types.h"
#include "wire.h"

namespace varnok {

std::vector<uint64_t> reconnect_backoffs() {
    return env_u64_list(RECONNECT_BACKOFFS, {30, 60, 120, 300, 3000});
}

// With the variable unset, a MAX_OUTBOUND of 16 gives 32, 3 gives 6 and is raised to 8, and 300
// gives 600 and is cut to 512. The floor of 8 belongs to the default alone, while the cap of 512
// also holds for a configured value.
uint64_t file_connect_candidates() {
    uint64_t twice = MAX_OUTBOUND.get();
    // Doubling 2^63 would wrap to 0 and end up as the floor of 8; saturating instead lets the cap
    // of 512 apply.
    twice = twice > UINT64_MAX / 2 ? UINT64_MAX : twice * 2;
    return std::min<uint64_t>(env_u64(FILE_CONNECT_CANDIDATES, std::max<uint64_t>(twice, 8)), 512);
}

uint64_t pre_handshake_max_frame() {
    return std::min<uint64_t>(PRE_HANDSHAKE_MAX_FRAME.get(), MAX_FRAME_BODY);
}
uint64_t block_bulk_queue() {
    return std::clamp<uint64_t>(BLOCK_BULK_QUEUE.get(), 1, 64);
}
uint64_t getblocks_min_interval_ms() {
    return std::max<uint64_t>(GETBLOCKS_MIN_INTERVAL_MS.get(), 1);
}
uint64_t getblocks_max_violations() {
    return std::clamp<uint64_t>(GETBLOCKS_MAX_VIOLATIONS.get(), 1, 1000);
}
uint64_t stream_blocks_chunk() {
    return std::clamp<uint64_t>(STREAM_BLOCKS_CHUNK.get(), 1, 5000);
}
uint64_t mempool_request_items() {
    // The cap keeps the value within 16 bits: 70000 becomes 65535, where a plain narrowing would
    // leave 4464.
    return std::min<uint64_t>(MEMPOOL_SNAPSHOT_MAX_ITEMS.get(), UINT16_MAX);
}
uint64_t mempool_request_bytes() {
    return std::min<uint64_t>(MEMPOOL_SNAPSHOT_MAX_BYTES.get(), UINT32_MAX);
}
uint64_t sync_tip_fresh_secs() {
    return std::max<uint64_t>(SYNC_TIP_FRESH_SECS.get(), 20);
}
uint64_t sync_source_cooldown_secs() {
    return std::max<uint64_t>(SYNC_SOURCE_COOLDOWN_SECS.get(), 1);
}
uint64_t sync_source_cooldown_max_secs() {
    // The lower bound is the already corrected first cool-down, so the maximum cannot fall below
    // it: a first cool-down of 5000 with the default maximum of 3600 gives 5000.
    return std::max<uint64_t>(SYNC_SOURCE_COOLDOWN_MAX_SECS.get(), sync_source_cooldown_secs());
}

uint64_t outbound_per_group() {
    return std::max<uint64_t>(OUTBOUND_PER_GROUP.get(), 1);
}

const std::vector<SettingInfo>& net_settings() {
    // Built once, on the first call, and safe when two threads make that call together; the
    // returned reference stays valid until the process exits.
    static const std::vector<SettingInfo> table = [] {
        auto num = [](const U64Setting& s) {
            return SettingInfo{s.name, SettingKind::Number, std::to_string(s.def)};
        };
        auto text = [](const TextSetting& s) {
            // A text setting without a default, such as SELF_ADDR, holds a null pointer, from
            // which a std::string must not be built.
            return SettingInfo{s.name, SettingKind::Text, s.def ? s.def : ""};
        };
        auto flag = [](const BoolSetting& s) {
            return SettingInfo{s.name, SettingKind::Flag, s.def ? "true" : "false"};
        };
        // Defaults appear as declared, before the getters' limits. The two entries written out by
        // hand have their defaults inside reconnect_backoffs and file_connect_candidates, so a
        // change there must be repeated here.
        return std::vector<SettingInfo>{
            num(MEMPOOL_MAX_BEHIND),
            num(MEMPOOL_REQ_MIN_SECS),
            num(MEMPOOL_SNAPSHOT_MAX_ITEMS),
            num(MEMPOOL_SNAPSHOT_MAX_BYTES),
            num(HELLO_TIMEOUT_SECS),
            num(PRE_HANDSHAKE_MAX_FRAME),
            num(BLOCK_BULK_QUEUE),
            num(GETBLOCKS_MIN_INTERVAL_MS),
            num(GETBLOCKS_MAX_VIOLATIONS),
            num(STREAM_BLOCKS_CHUNK),
            num(INB_FAIL_WIN_SECS),
            num(INB_FAIL3),
            num(INB_BAN3_SECS),
            num(INB_FAIL10),
            num(INB_BAN10_SECS),
            num(INB_FAIL_TTL_SECS),
            num(RL_IP_BPS),
            num(RL_IP_BURST),
            num(RL_IP_MPS),
            num(RL_IP_MBURST),
            num(RL_GLOBAL_BPS),
            num(RL_GLOBAL_BURST),
            num(RL_GLOBAL_MPS),
            num(RL_GLOBAL_MBURST),
            num(RL_TTL_SECS),
            num(MAX_INBOUND),
            num(MAX_INBOUND_PER_IP),
            num(OUTBOUND_TASKS_CAP),
            num(MAX_OUTBOUND),
            num(CONNECT_TIMEOUT_SECS),
            {RECONNECT_BACKOFFS, SettingKind::List, "30,60,120,300,3000"},
            num(PEERS_RELOAD_SECS),
            {FILE_CONNECT_CANDIDATES, SettingKind::Number, "2 x VARNOK_MAX_OUTBOUND, at least 8"},
            text(PEERS_FILE),
            text(PEERS_NC_FILE),
            text(PEERSTRUE_FILE),
            text(SELF_ADDR),
            flag(UPNP),
            flag(REQUIRE_UPNP),
            num(MIN_COMMON_BACK),
            num(SYNC_TIP_FRESH_SECS),
            num(SYNC_SWITCH_COOLDOWN),
            num(SYNC_SOURCE_COOLDOWN_SECS),
            num(SYNC_SOURCE_COOLDOWN_MAX_SECS),
            num(SYNC_STALL_SECS),
            num(OUTBOUND_PER_GROUP),
            flag(LOCAL_NETWORK),
            num(INB_SHORT_SESSION_SECS),
            num(INB_SHORT_PER_FAIL),
            num(INB_GRACE_MS),
            num(INB_USEFUL_SECS),
            num(RL_SHARE_ACTIVE_SECS),
        };
    }();
    return table;
}

}  // namespace varnok
