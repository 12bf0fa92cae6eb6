// Solo mining: worker counts, strides and ends with every kernel, pinning, the job runner on a
// real chain with the proof-of-work bypass, and the controller's lines and flags.
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "chain_fixture.h"
#include "miner/solo.h"
#include "miner/worker_thread.h"
#include "p2p/sync/template_stale.h"

using namespace varnok;
using namespace varnok::testing;
using namespace std::chrono_literals;

namespace {

H256 filled(uint8_t b) {
    H256 h;
    h.bytes.fill(b);
    return h;
}

// The one header both run_worker and first_hit hash. Since only the nonce differs between them,
// first_hit can predict by plain search which nonce a worker must report; a change to a field here
// moves both results together.
Header sample_header() {
    Header h;
    h.version = 7;
    h.height = 42;
    h.prev_hash = filled(0x11);
    h.timestamp = 1754600000;
    h.target = filled(0x22);
    h.extra.fill('q');
    h.miner = filled(0x33);
    h.merkle_tx = filled(0x44);
    return h;
}

// What is left after a worker has ended. nonce is empty when the search ended without a hit, and
// cancelled is the final state of the cancel flag, so it is also true when the caller raised that
// flag beforehand.
struct WorkerRun {
    uint64_t hashes = 0;
    std::optional<uint64_t> nonce;
    bool cancelled = false;
};

// Runs one worker to its end on a thread of its own (workers pin the thread they run on).
WorkerRun run_worker(const PowKernel* kernel, const H256& target, uint64_t index, uint64_t count,
                     uint64_t tries, bool stop = false, bool cancel = false, uint64_t secs = 3600,
                     std::chrono::steady_clock::duration started_ago = {}) {
    MiningJob job;
    job.header = sample_header();
    job.target = target;
    job.thread_index = index;
    job.thread_count = count;
    job.tries_per_thread = tries;
    // Moving the start into the past gives the worker a deadline that has already gone by: started
    // 2 s ago with 1 s to run, it is late before its first round.
    job.start = std::chrono::steady_clock::now() - started_ago;
    job.duration_secs = secs;
    job.cancel = make_flag(cancel);
    job.stop = make_flag(stop);
    job.hashes = make_counter();
    job.sender = std::make_shared<NonceChannel>();
    job.sender->add_sender();
    job.kernel = kernel;
    // These handles are taken before the job is moved into the worker, because the job's own
    // members must not be read after that.
    auto channel = job.sender;
    auto counter = job.hashes;
    auto cancel_flag = job.cancel;
    // The thread moves from the local job by reference, which holds only because it is joined at
    // once. The join also means that the counter, channel and flag read below have their final
    // values.
    std::thread([&job] { miner_worker_main(std::move(job)); }).join();
    WorkerRun r;
    r.hashes = counter->load();
    r.nonce = channel->try_recv();
    r.cancelled = cancel_flag->load();
    return r;
}

// First nonce index, index + count, ... whose header hash meets the target.
uint64_t first_hit(const H256& target, uint64_t index, uint64_t count) {
    // Searches until it finds a hit, with no bound of its own, so the target must be one that some
    // nonce meets soon. count must not be 0, or the same nonce would be tried again for ever.
    Header h = sample_header();
    for (uint64_t n = index;; n += count) {
        h.nonce = n;
        if (meets_target(h.hash(), target)) return n;
    }
}

std::vector<const PowKernel*> runnable() {
    std::vector<const PowKernel*> ks;
    for (const PowKernel& k : pow_kernels())
        if (k.supported()) ks.push_back(&k);
    return ks;
}

// Hashes are compared from the first byte, so a hash meets this target exactly when its first byte
// is at most 0x0f: 16 of the 256 values, or one hash in sixteen.
H256 one_in_sixteen() {
    H256 t = filled(0xff);
    t.bytes[0] = 0x0f;
    return t;
}

}  // namespace

TEST(MinerWorker, CountsAndHitsEqualTheOneNonceReading) {
    for (const PowKernel* k : runnable()) {
        SCOPED_TRACE(std::string(k->name));
        // Impossible target: exactly the tries, flushed 16,384 then the rest.
        EXPECT_EQ(run_worker(k, H256::zero(), 0, 1, 20000).hashes, 20000u);
        // Seven tries do not fill whole rounds of four, so the last round must be cut short: the
        // worker tries 1, 4, 7 and so on up to 19 and counts exactly 7.
        EXPECT_EQ(run_worker(k, H256::zero(), 1, 3, 7).hashes, 7u);
        // A one-in-sixteen target: the first hit of the worker's residue class, counted with
        // the hashes before it.
        for (uint64_t index = 0; index < 3; ++index) {
            const uint64_t want = first_hit(one_in_sixteen(), index, 3);
            WorkerRun r = run_worker(k, one_in_sixteen(), index, 3, 1000000);
            ASSERT_TRUE(r.nonce);
            EXPECT_EQ(*r.nonce, want);
            // The worker tries index, index + 3, index + 6 and so on. With index 2 and a hit at
            // 17, five nonces (2, 5, 8, 11, 14) come before it and the hit itself makes six: (17 -
            // 2) / 3 + 1.
            EXPECT_EQ(r.hashes, (want - index) / 3 + 1);
            // The run began with the flag down, so the worker raised it on its hit, which tells
            // the other workers of a job to end.
            EXPECT_TRUE(r.cancelled);
        }
        // A hit beyond the tries is never reached.
        const uint64_t want = first_hit(one_in_sixteen(), 0, 1);
        if (want > 0) {
            // With stride 1, want tries cover the nonces 0 to want - 1, so the hit is the very
            // next one. A hit at nonce 0 would leave no tries to run, hence the condition above.
            WorkerRun r = run_worker(k, one_in_sixteen(), 0, 1, want);
            EXPECT_FALSE(r.nonce);
            EXPECT_EQ(r.hashes, want);
        }
        // Thread count 0 strides by 1.
        EXPECT_EQ(*run_worker(k, filled(0xff), 0, 0, 10).nonce, 0u);
        // Every hash meets a target of all 0xff bytes, so the nonce found is the first one tried,
        // which is the worker's index.
        EXPECT_EQ(*run_worker(k, filled(0xff), 5, 9, 10).nonce, 5u);
    }
}

TEST(MinerWorker, FlagsEndTheSearch) {
    const PowKernel* k = &chosen_pow_kernel();
    // Stop before the first round, cancel before the start: nothing hashed.
    EXPECT_EQ(run_worker(k, H256::zero(), 0, 1, 1000, true).hashes, 0u);
    EXPECT_EQ(run_worker(k, H256::zero(), 0, 1, 1000, false, true).hashes, 0u);
    // A stale template ends the worker after 1,024 rounds of four.
    template_stale_flag.store(true);
    EXPECT_EQ(run_worker(k, H256::zero(), 0, 1, 1000000).hashes, 4096u);
    // The flag is global and the worker that saw it lowers it again. Left up, it would end the
    // 9,000-try run below at 4,096 hashes.
    EXPECT_FALSE(template_stale_flag.load());
    // Not set: the tries end it.
    EXPECT_EQ(run_worker(k, H256::zero(), 0, 1, 9000).hashes, 9000u);
}

// The clock is read before the first round and then every 1,024 rounds of four nonces, so
// a deadline ends the worker at such a boundary; the tries cap still ends it exactly.
TEST(MinerWorker, DeadlineIsSeenEvery1024Rounds) {
    const PowKernel* k = &chosen_pow_kernel();
    EXPECT_EQ(run_worker(k, H256::zero(), 0, 1, 1000000, false, false, 1, 2s).hashes, 0u);
    // An impossible target and the largest number of tries leave the deadline as the only end. How
    // many hashes fit into a second depends on the machine, so only their divisibility is checked.
    const uint64_t hashes = run_worker(k, H256::zero(), 0, 1, UINT64_MAX, false, false, 1).hashes;
    EXPECT_GT(hashes, 0u);
    EXPECT_EQ(hashes % (4 * DEADLINE_CHECK_ROUNDS), 0u) << hashes;
    // Three tries past a clock check: the count must come out exact, neither rounded down to the
    // boundary nor up to a full round of four.
    EXPECT_EQ(run_worker(k, H256::zero(), 0, 1, 4 * DEADLINE_CHECK_ROUNDS + 3).hashes,
              4 * DEADLINE_CHECK_ROUNDS + 3);
}

TEST(MinerWorker, WorkersArePinnedToTheProcessCoresInTurn) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    std::vector<int> cores;
    // Takes the first two cores this thread may run on, which need not be 0 and 1 in a container
    // or under a restricted mask.
    for (int i = 0; i < 64 && cores.size() < 2; ++i)
        if (CPU_ISSET(i, &saved)) cores.push_back(i);
    if (cores.size() < 2) GTEST_SKIP() << "needs two cores";
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int c : cores) CPU_SET(c, &two);
    // Narrows the calling thread alone, but on Linux threads created later inherit the mask, so
    // the workers start out with both cores allowed and a single-core mask must come from their
    // own pinning.
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    EXPECT_EQ(process_cores(), cores);

    auto stop = make_flag();
    std::vector<WorkerThread> workers;
    // Three workers on two cores show the wrap-around: indexes 0 and 2 land on the first core and
    // index 1 on the second, hence the counts 2 and 1 below.
    for (uint64_t i = 0; i < 3; ++i) {
        MiningJob job;
        job.header = sample_header();
        job.target = H256::zero();
        job.thread_index = i;
        job.thread_count = 3;
        // Together with the zero target this keeps the workers alive while their masks are read;
        // they end when stop is raised.
        job.tries_per_thread = UINT64_MAX;
        job.start = std::chrono::steady_clock::now();
        job.duration_secs = 60;
        job.cancel = make_flag();
        job.stop = stop;
        job.hashes = make_counter();
        job.sender = std::make_shared<NonceChannel>();
        job.sender->add_sender();
        workers.emplace_back([job]() mutable { miner_worker_main(std::move(job)); });
    }
    // Workers pin themselves first thing; count single-core masks among our threads.
    std::map<std::string, int> pinned;
    // The workers pin themselves some time after they are created, so the masks are read again
    // every 10 ms, for about two seconds at most.
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Each attempt counts afresh; otherwise the same threads would be added up over several
        // attempts.
        pinned.clear();
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream in(e.path() / "status");
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("Cpus_allowed_list:", 0) == 0) {
                    std::string v = line.substr(line.find(':') + 1);
                    v.erase(0, v.find_first_not_of(" \t"));
                    // A mask of several cores reads like "0-3" or "0,2", a single core like "2".
                    // The test's own thread still has both cores and is not counted this way.
                    if (v.find_first_of(",-") == std::string::npos) ++pinned[v];
                }
        }
        if (pinned[std::to_string(cores[0])] == 2 && pinned[std::to_string(cores[1])] == 1) break;
        std::this_thread::sleep_for(10ms);
    }
    stop->store(true);
    for (auto& w : workers) w.join();
    // Later tests run on this same thread, so it gets its full mask back before the results are
    // checked.
    sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_EQ(pinned[std::to_string(cores[0])], 2);
    EXPECT_EQ(pinned[std::to_string(cores[1])], 1);
}

class SoloJob : public ChainFixture {
protected:
    MinerHooks easy() {
        MinerHooks h;
        h.search_target = one_in_sixteen();
        h.monitor_tick = 10ms;
        return h;
    }
    // No hash is expected to meet a zero target, so a job with these hooks ends by its tries, the
    // stop flag or the deadline.
    MinerHooks impossible() {
        MinerHooks h;
        h.search_target = H256::zero();
        h.monitor_tick = 10ms;
        return h;
    }
};

TEST_F(SoloJob, FindsANonceMeetingTheTargetAndLeavesTheRateAtZero) {
    extend_n(2);
    auto stop = make_flag();
    // Starts at 77 so that the zero read after the first job must have been written by the job.
    auto rate = make_counter(77);
    for (uint64_t threads : {0, 1, 3}) {
        auto b =
            run_mining_job(*chain_, miner_.addr, threads, 60, SOLO_TRIES_CAP, stop, rate, easy());
        ASSERT_TRUE(b);
        EXPECT_TRUE(meets_target(b->header.hash(), one_in_sixteen()));
        // Stays 3 on each pass: the job returns the block without adding it to the chain, so the
        // next one builds on the same tip.
        EXPECT_EQ(b->header.height, 3u);
        EXPECT_EQ(rate->load(), 0u);
    }
}

// A count no machine runs once ended the node building its workers (std::bad_alloc); the job
// starts four per logical processor instead and still searches every nonce stride.
TEST_F(SoloJob, ThreadCountsBeyondTheBoundStartAtMostFourPerProcessor) {
    extend_n(1);
    auto stop = make_flag();
    auto rate = make_counter();
    for (uint64_t threads : {uint64_t{4294967295}, UINT64_MAX}) {
        std::optional<Block> b;
        ASSERT_NO_THROW(b = run_mining_job(*chain_, miner_.addr, threads, 60, SOLO_TRIES_CAP, stop,
                                           rate, easy()))
            << threads;
        ASSERT_TRUE(b) << threads;
        EXPECT_TRUE(meets_target(b->header.hash(), one_in_sixteen()));
    }
}

TEST_F(SoloJob, EndsWithNoneOnTriesStopAndDeadline) {
    auto stop = make_flag();
    auto rate = make_counter();
    // Every worker reaches its share of the tries: none, long before the seconds pass.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_mining_job(*chain_, miner_.addr, 3, 60, 3000, stop, rate, impossible()));
    // Half of the 60 seconds allowed, so finishing within it shows that the tries, not the
    // deadline, ended the job.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    // Stop set before: none without waiting.
    stop->store(true);
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(
        run_mining_job(*chain_, miner_.addr, 2, 60, SOLO_TRIES_CAP, stop, rate, impossible()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    // Lowered again, or the next job would end at once and miss its lower bound of one second.
    stop->store(false);
    // The deadline of one second.
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(
        run_mining_job(*chain_, miner_.addr, 1, 1, SOLO_TRIES_CAP, stop, rate, impossible()));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(rate->load(), 0u);
}

TEST(HashrateMonitor, StoresEachTickAndZeroAtTheEnd) {
    auto mstop = make_flag();
    auto hashes = make_counter();
    auto cell = make_counter();
    std::thread t([&] { hashrate_monitor_main(mstop, hashes, cell, 20ms); });
    hashes->store(16384);
    bool seen = false;
    // Polls every 2 ms, about ten times per 20 ms tick, so a value that stands for a single tick
    // is still seen. It gives up after about a second.
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = cell->load() == 16384;
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(seen);
    mstop->store(true);
    t.join();
    EXPECT_EQ(cell->load(), 0u);
    // Stop already set: no tick, the cell is cleared.
    cell->store(5);
    // Runs on the test's own thread, so it must return by itself when the flag is already up. The
    // 5 stored before shows that the cell is cleared even without a tick.
    hashrate_monitor_main(mstop, hashes, cell, 20ms);
    EXPECT_EQ(cell->load(), 0u);
}

class SoloController : public ChainFixture {
protected:
    MiningCells cells = make_mining_cells();
    std::vector<Block> broadcast;

    // Raises both running flags as the controller's starter would, so expect_cleared can tell that
    // the controller lowered them. The stop flag is left alone, which lets a test raise it first.
    SoloMiningTask task(uint64_t stop_after) {
        cells.running->store(true);
        cells.solo_running->store(true);
        SoloMiningTask t{
            cells.stop, chain_, cells.solo_hashrate, cells.running, cells.solo_running, miner_.addr,
            2,          nullptr};
        // Raising stop from inside the announcement is what ends the controller's loop, after
        // stop_after accepted blocks.
        t.broadcast = [this, stop_after](const Block& b) {
            broadcast.push_back(b);
            if (broadcast.size() >= stop_after) cells.stop->store(true);
        };
        t.hooks.search_target = one_in_sixteen();
        t.hooks.monitor_tick = 10ms;
        return t;
    }
    // The stop flag must be down as well, or the next start with the same cells would end before
    // its first job.
    void expect_cleared() {
        EXPECT_FALSE(cells.running->load());
        EXPECT_FALSE(cells.stop->load());
        EXPECT_FALSE(cells.solo_running->load());
        EXPECT_EQ(cells.solo_hashrate->load(), 0u);
    }
};

TEST_F(SoloController, MinesAppliesAnnouncesAndStops) {
    ::testing::internal::CaptureStdout();
    solo_mining_main(task(2));
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(broadcast.size(), 2u);
    EXPECT_EQ(chain_->tip_height(), 2u);
    // The tip is the second block announced, so each block was applied to the chain and the second
    // was built on the first.
    EXPECT_EQ(chain_->tip_hash(), broadcast[1].header.hash());
    const std::string want = "Found block #1: " + h256_to_hex(broadcast[0].header.hash()) +
                             "\nFound block #2: " + h256_to_hex(broadcast[1].header.hash()) +
                             "\n\u23F9\uFE0F Solo mining stopped.\n";
    EXPECT_EQ(out, want);
    expect_cleared();
}

TEST_F(SoloController, StopAlreadySetRunsNoJob) {
    cells.stop->store(true);
    ::testing::internal::CaptureStdout();
    solo_mining_main(task(1));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\u23F9\uFE0F Solo mining stopped.\n");
    EXPECT_TRUE(broadcast.empty());
    EXPECT_EQ(chain_->tip_height(), 0u);
    expect_cleared();
}

TEST(SoloControllerRejection, RejectedBlockIsReportedAndMiningGoesOn) {
    TempDir dir;
    ChainHooks hooks = test_hooks();
    auto checks = std::make_shared<std::atomic<int>>(0);
    // fetch_add returns the count before adding: 0 > 0 is false for the first header checked, 1 >
    // 0 is true for the second. So the first block found is refused and later ones pass.
    hooks.pow_check = [checks](const Header&) { return checks->fetch_add(1) > 0; };
    auto chain = Chain::open(dir.path(), hooks);
    MiningCells cells = make_mining_cells();
    std::vector<Block> sent;
    SoloMiningTask t{cells.stop,
                     chain,
                     cells.solo_hashrate,
                     cells.running,
                     cells.solo_running,
                     Key::numbered(9).addr,
                     1,
                     nullptr};
    t.broadcast = [&](const Block& b) {
        sent.push_back(b);
        cells.stop->store(true);
    };
    t.hooks.search_target = one_in_sixteen();
    t.hooks.monitor_tick = 10ms;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    solo_mining_main(std::move(t));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Locally rejected: ", 0), 0u) << err;
    EXPECT_NE(err.find(". Rebuilding candidate...\n"), std::string::npos);
    // Two blocks were found but one was sent: a block the chain refuses is not announced.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(chain->tip_height(), 1u);
    // The accepted block is still number 1, as a refused block does not use up a number.
    EXPECT_NE(out.find("Found block #1: " + h256_to_hex(sent[0].header.hash()) + "\n"),
              std::string::npos);
}
