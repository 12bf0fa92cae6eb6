#include "main/miner_start.h"

#include <optional>
#include <thread>

#include "miner/solo.h"
#include "p2p/tables.h"
#include "pitshare_client/session.h"

namespace varnok {

namespace {

class LiveMiner final : public MinerStart {
public:
    void start_solo(SoloStart s) override {
        SoloMiningTask task{s.stop,         s.chain, s.solo_hashrate, s.running,
                            s.solo_running, s.miner, s.threads,       {}};
        task.broadcast = [](const Block& block) {
            broadcast_msg(NetMsg(msg::Block{block}), std::nullopt);
        };
        std::thread(solo_mining_main, std::move(task)).detach();
    }
    void start_pool(PoolStart p) override {
        PoolRequest req{p.pool_addr, p.login, p.stop, p.running, p.threads};
        std::thread(pool_client_main, std::move(req)).detach();
    }
};

}  // namespace

MinerStart& live_miner() {
    static LiveMiner miner;
    return miner;
}

}  // namespace varnok
