/*
 * Runs each miner on its own detached thread and counts the threads still running, so that the
 * console can start one and return at once, then later wait for the end with a time limit. The
 * count sits behind a mutex in a block shared by the starter and its threads.
 */
#include "main/miner_start.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "miner/solo.h"
#include "p2p/tables.h"
#include "pitshare_client/session.h"
#include "util/environment.h"

namespace varnok {

std::string default_pool_endpoint() {
    return env_utf8_value("POOL_HOST").value_or(std::string(DEFAULT_POOL_ENDPOINT));
}

namespace {

// The miner threads still running. Each thread holds its own reference, so the count outlives
// whatever ends first.
struct LiveThreads {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

class LiveMiner final : public MinerStart {
public:
    void start_solo(SoloStart s) override {
        SoloMiningTask task{s.stop,         s.chain, s.solo_hashrate, s.running,
                            s.solo_running, s.miner, s.threads,       {}};
        // Gives the solo miner its way to announce a block without calling the network code
        // itself.
        task.broadcast = [](const Block& block) {
            broadcast_msg(NetMsg(msg::Block{block}), std::nullopt);
        };
        start_counted([task = std::move(task)]() mutable { solo_mining_main(std::move(task)); });
    }
    void start_pool(PoolStart p) override {
        PoolRequest req{p.pool_addr, p.login, p.stop, p.running, p.threads};
        start_counted([req = std::move(req)]() mutable { pool_client_main(std::move(req)); });
    }
    bool wait_ended(std::chrono::milliseconds bound) override {
        std::unique_lock lk(threads_->mutex);
        // Returns true at once when nothing runs; the predicate also covers spurious wakeups.
        return threads_->ended.wait_for(lk, bound, [this] { return threads_->running == 0; });
    }

private:
    template <class Body>
    void start_counted(Body body) {
        {
            // Counted before the thread exists, or a wait right after a start could see zero and
            // report an end too early.
            std::lock_guard lk(threads_->mutex);
            ++threads_->running;
        }
        std::thread([threads = threads_, body = std::move(body)]() mutable {
            body();
            // Taken only after the body returns, so zero means all miner work is over.
            std::lock_guard lk(threads->mutex);
            --threads->running;
            threads->ended.notify_all();
        }).detach();
    }

    std::shared_ptr<LiveThreads> threads_ = std::make_shared<LiveThreads>();
};

}  // namespace

MinerStart& live_miner() {
    static LiveMiner miner;
    return miner;
}

}  // namespace varnok
