// Result records of the node commands, as the web interface reads them: compact JSON objects,
// every key always present, keys in a fixed order (camelCase, except `last_text`).
//
//   SyncStatus s;               // default: every number 0, every text empty, synced false
//   nlohmann::ordered_json j = s;
//   std::string text = record_text(s);   // {"height":0,"localHeight":0,...}
//
// Floating-point amounts that are not finite are written as null. Plain values; no locking.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace varnok::app {

struct SyncStatus {
    uint64_t height = 0;
    uint64_t local_height = 0;
    uint64_t network_height = 0;
    uint64_t blocks_left = 0;
    bool synced = false;
    uint64_t peer_tips = 0;
    std::string best_peer;
    uint64_t sync_percent_x100 = 0;
    std::string sync_text;
    std::string hash;
    std::string target;
    std::string version;
};

struct BalanceInfo {
    double available = 0;
    double pending = 0;
    uint64_t pending_left = 0;
    double locked = 0;
    uint64_t locked_left = 0;
    double total = 0;
};

struct PeersInfo {
    uint64_t outgoing = 0;
    uint64_t incoming = 0;
    std::string text;
};

struct ChannelMessage {
    uint64_t h = 0;
    std::string from;
    std::string time;
    std::string text;
};

struct ChannelRead {
    uint64_t tip = 0;
    std::vector<ChannelMessage> rows;
};

struct ChannelSummary {
    std::string name;
    std::string activity;
    std::string last_text;
};

struct MiningInfo {
    std::string status;
    uint64_t hps = 0;
    uint64_t threads = 0;
    uint64_t uptime = 0;
};

struct TxDetail {
    std::string tx;
    uint64_t block = 0;
    std::string time;
    std::string kind;
    std::string from;
    std::string to;
    std::string amount;
    std::string fee;
    bool operator==(const TxDetail&) const = default;
};

struct TxRow {
    std::string dir;
    uint64_t height = 0;
    std::string time;
    std::string tx;
    std::string amount;
    std::string fee;
    bool operator==(const TxRow&) const = default;
};

// nlohmann conversions (found by argument-dependent lookup), so vectors convert too.
void to_json(nlohmann::ordered_json& j, const SyncStatus& v);
void to_json(nlohmann::ordered_json& j, const BalanceInfo& v);
void to_json(nlohmann::ordered_json& j, const PeersInfo& v);
void to_json(nlohmann::ordered_json& j, const ChannelMessage& v);
void to_json(nlohmann::ordered_json& j, const ChannelRead& v);
void to_json(nlohmann::ordered_json& j, const ChannelSummary& v);
void to_json(nlohmann::ordered_json& j, const MiningInfo& v);
void to_json(nlohmann::ordered_json& j, const TxDetail& v);
void to_json(nlohmann::ordered_json& j, const TxRow& v);

// Compact text of a JSON value; text that is not valid UTF-8 is written with U+FFFD, never
// thrown on.
std::string json_text(const nlohmann::ordered_json& j);

template <typename T>
std::string record_text(const T& value) {
    return json_text(nlohmann::ordered_json(value));
}

}  // namespace varnok::app
