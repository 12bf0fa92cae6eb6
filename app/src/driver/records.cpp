/*
 * Turns the node's result records into JSON objects and JSON values into compact text. Each
 * conversion first replaces whatever `j` held with an empty object, then assigns its keys one by
 * one. An ordered_json keeps insertion order, so the order of the assignments is the order of the
 * keys in the output, and moving a line changes the text. record_text reaches these overloads
 * through the ordered_json constructor and hands the result to json_text.
 */
#include "driver/records.h"

namespace varnok::app {

using nlohmann::ordered_json;

void to_json(ordered_json& j, const SyncStatus& v) {
    j = ordered_json::object();
    j["height"] = v.height;
    j["localHeight"] = v.local_height;
    j["networkHeight"] = v.network_height;
    j["blocksLeft"] = v.blocks_left;
    j["synced"] = v.synced;
    j["peerTips"] = v.peer_tips;
    j["bestPeer"] = v.best_peer;
    j["syncPercentX100"] = v.sync_percent_x100;
    j["syncText"] = v.sync_text;
    j["hash"] = v.hash;
    j["target"] = v.target;
    j["version"] = v.version;
}

void to_json(ordered_json& j, const BalanceInfo& v) {
    j = ordered_json::object();
    j["available"] = v.available;
    j["pending"] = v.pending;
    j["pendingLeft"] = v.pending_left;
    j["locked"] = v.locked;
    j["lockedLeft"] = v.locked_left;
    j["total"] = v.total;
}

void to_json(ordered_json& j, const PeersInfo& v) {
    j = ordered_json::object();
    j["outgoing"] = v.outgoing;
    j["incoming"] = v.incoming;
    j["text"] = v.text;
}

void to_json(ordered_json& j, const ChannelMessage& v) {
    j = ordered_json::object();
    j["h"] = v.h;
    j["from"] = v.from;
    j["time"] = v.time;
    j["text"] = v.text;
}

void to_json(ordered_json& j, const ChannelRead& v) {
    j = ordered_json::object();
    j["tip"] = v.tip;
    // The array is made before the loop, so a channel without messages still gives "rows":[];
    // otherwise the key would be missing. Each push_back converts its row through the
    // ChannelMessage overload.
    j["rows"] = ordered_json::array();
    for (const auto& r : v.rows) j["rows"].push_back(r);
}

void to_json(ordered_json& j, const ChannelSummary& v) {
    j = ordered_json::object();
    j["name"] = v.name;
    j["activity"] = v.activity;
    j["last_text"] = v.last_text;
}

void to_json(ordered_json& j, const MiningInfo& v) {
    j = ordered_json::object();
    j["status"] = v.status;
    j["hps"] = v.hps;
    j["threads"] = v.threads;
    j["uptime"] = v.uptime;
}

void to_json(ordered_json& j, const TxDetail& v) {
    j = ordered_json::object();
    j["tx"] = v.tx;
    j["block"] = v.block;
    j["time"] = v.time;
    j["kind"] = v.kind;
    j["from"] = v.from;
    j["to"] = v.to;
    j["amount"] = v.amount;
    j["fee"] = v.fee;
}

void to_json(ordered_json& j, const TxRow& v) {
    j = ordered_json::object();
    j["dir"] = v.dir;
    j["height"] = v.height;
    j["time"] = v.time;
    j["tx"] = v.tx;
    j["amount"] = v.amount;
    j["fee"] = v.fee;
}

std::string json_text(const ordered_json& j) {
    // nlohmann writes NaN and infinities as null.
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace varnok::app
