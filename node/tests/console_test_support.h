// A console over scripted answers and captured streams, for the console's in-process tests,
// and stand-ins for the network layer and the miner that record what the items ask of them.
//
//   FakeNetwork net;  net.best = BestPeerTip{"10.0.0.5:1111", 15, 2};
//   item_status(io.c, chain, net);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "main/console.h"
#include "main/miner_start.h"
#include "main/peer_network.h"
#include "wallet_test_util.h"

namespace varnok::testing {

struct ScriptedConsole {
    Session s;
    bool is_console = false;  // standard output a terminal: no machine lines
    Console c{s.io, [this] { return is_console; }};

    explicit ScriptedConsole(std::string answers = "") : s(std::move(answers)) {}
    std::string out() const { return s.out.str(); }
    std::string err() const { return s.err.str(); }
};

// Peer lists kept in memory: a save appends ":1111" to the text, deletes and unbans remove an
// entry that is there; the snapshots and the best tip are what the test put in.
struct FakeNetwork final : PeerNetwork {
    std::optional<BestPeerTip> best;
    PeerLists live;
    PeerLists all;
    uint64_t asked_window = 0;
    std::vector<Bytes> relayed_tx;
    std::vector<Bytes> relayed_pub;
    std::vector<std::string> saved;
    std::vector<std::string> banned;

    std::optional<BestPeerTip> best_peer_tip() override { return best; }
    PeerLists peers_snapshot() override { return all; }
    PeerLists peers_live_snapshot(uint64_t window_secs) override {
        asked_window = window_secs;
        return live;
    }
    void broadcast_tx(const Bytes& raw) override { relayed_tx.push_back(raw); }
    void broadcast_pub(const Bytes& raw) override { relayed_pub.push_back(raw); }
    std::vector<std::string> saved_peers_list() override { return saved; }
    PeerTrueSnapshot peerstrue_snapshot() override {
        return PeerTrueSnapshot{saved, {PeerTrueInfo{"1.1.1.1:1111", 1, 3, 0, 0}}};
    }
    PeerCmdResult save_peer(const std::string& text) override {
        if (text.empty()) return std::unexpected(std::string("Invalid peer."));
        saved.push_back(text + ":1111");
        return saved.back();
    }
    PeerRemoveResult delete_saved_peer(const std::string& text) override {
        return std::erase(saved, text) > 0;
    }
    PeerCmdResult ban_peer(const std::string& text) override {
        banned.push_back(text);
        return text;
    }
    PeerRemoveResult unban_peer(const std::string& text) override {
        return std::erase(banned, text) > 0;
    }
    std::vector<std::string> banned_peers() override { return banned; }
};

// Records the starts instead of starting threads.
struct FakeMiner final : MinerStart {
    std::vector<SoloStart> solo;
    std::vector<PoolStart> pool;
    void start_solo(SoloStart s) override { solo.push_back(std::move(s)); }
    void start_pool(PoolStart p) override { pool.push_back(std::move(p)); }
    // A started miner ends when its stop flag is set, as the real ones do.
    bool wait_ended(std::chrono::milliseconds bound) override {
        waits.push_back(bound);
        for (const auto& s : solo) {
            if (!s.stop->load()) return false;
        }
        for (const auto& p : pool) {
            if (!p.stop->load()) return false;
        }
        return true;
    }
    std::vector<std::chrono::milliseconds> waits;
};

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace varnok::testing
