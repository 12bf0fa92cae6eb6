#include <optional>
#include <thread>

#include "main/node.h"
#include "miner/solo.h"
#include "p2p/books.h"
#include "p2p/commands.h"
#include "p2p/start.h"
#include "p2p/tables.h"
#include "pitshare_client/session.h"

namespace {

using namespace varnok;

NetworkHooks network_hooks() {
    NetworkHooks net;
    net.p2p_start = [](NetworkHooks::ChainRef chain, const std::string& listen_addr) {
        p2p_start(std::move(chain), listen_addr);
    };
    net.start_outbound_manager = [](NetworkHooks::ChainRef chain) {
        start_outbound_manager(std::move(chain));
    };
    net.peers_file_path = [](NetworkHooks::ChainRef chain, const std::string& text) {
        peers_file_path(chain, text);
    };
    net.best_peer_tip = [] { return best_peer_tip(); };
    net.peers_snapshot = [] { return peers_snapshot(); };
    net.peers_live_snapshot = [](uint64_t window) { return peers_live_snapshot(window); };
    net.broadcast_tx = [](const Bytes& raw) { broadcast_tx(raw); };
    net.broadcast_pub = [](const Bytes& raw) { broadcast_pub(raw); };
    net.saved_peers_list = [] { return saved_peers_list(); };
    net.peerstrue_snapshot = [] { return peerstrue_snapshot(); };
    net.cmd_save_peer = [](const std::string& t) { return cmd_save_peer(t); };
    net.cmd_delete_saved_peer = [](const std::string& t) { return cmd_delete_saved_peer(t); };
    net.cmd_ban_peer = [](const std::string& t) { return cmd_ban_peer(t); };
    net.cmd_unban_peer = [](const std::string& t) { return cmd_unban_peer(t); };
    net.load_ban_list = [] { load_ban_list(); };
    net.banned_peers_list = [] { return banned_peers_list(); };
    return net;
}

MiningHooks mining_hooks() {
    MiningHooks m;
    m.start_solo = [](SoloStart s) {
        SoloMiningTask task{s.stop,    s.chain,        s.solo_hashrate, s.running,
                            s.solo_running, s.miner, s.threads,     {}};
        task.broadcast = [](const Block& block) {
            broadcast_msg(NetMsg(msg::Block{block}), std::nullopt);
        };
        std::thread(solo_mining_main, std::move(task)).detach();
    };
    m.start_pool = [](PoolStart p) {
        PoolRequest req{p.pool_addr, p.login, p.stop, p.running, p.threads};
        std::thread(pool_client_main, std::move(req)).detach();
    };
    return m;
}

}  // namespace

int main() {
    varnok::run_node(network_hooks(), mining_hooks());
}
