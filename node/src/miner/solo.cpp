/*
 * Searches for a nonce that brings a candidate block's hash under its target, and keeps doing so
 * until told to stop. The controller asks for a block, applies it to the chain and broadcasts it
 * if accepted; each job behind that request builds a fresh candidate, starts workers on disjoint
 * nonce sequences and waits on a channel for the first hit. Workers and the monitor share atomic
 * flags and a hash counter, and a job joins them all before it returns. A worker that finds a
 * nonce raises the job's cancel flag, while the stop flag ends the whole run.
 */
#include "miner/solo.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "chain/apply.h"
#include "console_protocol.h"
#include "log/log.h"
#include "miner/template.h"
#include "miner/worker_thread.h"
#include "p2p/sync/template_stale.h"
#include "pow.h"
#include "util/console_print.h"

namespace varnok {

namespace {

// Eight different bytes, so a match fixes both the position and the little-endian byte order of
// the field.
constexpr uint64_t NONCE_MARKER = 0x0102030405060708ull;
constexpr std::string_view TARGET_MINER = "varnok::miner";

// Encodes a copy of the header with the marker as its nonce and returns the first offset where
// eight bytes, read little-endian, give the marker back. Writing the bound as off + 8 <= size
// avoids an unsigned underflow on a short encoding.
size_t find_nonce_offset(Header header) {
    header.nonce = NONCE_MARKER;
    const auto enc = encode_pow_v1(header);
    for (size_t off = 0; off + 8 <= enc.size(); ++off) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t(enc[off + i]) << (8 * i);
        if (v == NONCE_MARKER) return off;
    }
    fatal("nonce field offset must exist");
}

}  // namespace

void miner_worker_main(MiningJob job) {
    pin_to_core(job.thread_index);
    Header check = job.header;
    check.nonce = 0;
    const auto pre = encode_pow_v1(check);
    // Gives up this worker's sender registration on every way out, including the early return
    // below and a hit. It is declared before the first cancel test for that reason: a registration
    // left behind could keep the channel from reporting Closed to run_mining_job.
    struct DropSender {
        NonceChannel& ch;
        ~DropSender() { ch.drop_sender(); }
    } drop{*job.sender};
    if (job.cancel->load()) return;

    const PowKernel& kernel = job.kernel ? *job.kernel : chosen_pow_kernel();
    const PowMidstate mid = make_pow_midstate(pre);
    // Worker i tries i, i + stride, i + 2 * stride and so on, so no two workers share a nonce.
    // With three threads, worker 1 tries 1, 4, 7.
    const uint64_t stride = job.thread_count == 0 ? 1 : job.thread_count;
    const auto limit = std::chrono::seconds(job.duration_secs);
    uint64_t nonce = job.thread_index;
    uint64_t done = 0, local = 0, rounds = 0;
    const PowTarget target(job.target);
    PowDigests out;
    // Lanes held in out and the next one to read. Both start at zero, so the first round calls the
    // kernel.
    unsigned have = 0, pos = 0;

    // A hit, checked again on the header itself; true ends the worker (the nonce sent).
    auto hit = [&](uint64_t this_nonce, uint64_t counted) {
        // The kernel's result is only a proposal: the header is hashed again by the ordinary
        // route, and on a mismatch the search goes on. On success the caller returns at once and
        // skips the final flush, so counted must cover the unflushed hashes plus those of the
        // current round up to this one.
        check.nonce = this_nonce;
        if (!meets_target(check.hash(), job.target)) return false;
        job.hashes->fetch_add(counted);
        job.sender->send(this_nonce);
        job.cancel->store(true);
        return true;
    };
    // Kernels of a multiple of four lanes serve whole rounds from one call, so a round needs
    // one refill test and one counter update rather than one per hash.
    const bool whole_rounds = kernel.lanes % 4 == 0;

    // Cancel was already tested before the set-up, so the first round skips it; stop, the deadline
    // and the tries cap still apply to that round.
    for (bool first = true;; first = false) {
        if (!first && job.cancel->load()) break;
        if (job.stop->load()) break;
        // The clock costs more than a round's flag tests: read it every 1,024 rounds only.
        if (rounds % DEADLINE_CHECK_ROUNDS == 0 &&
            std::chrono::steady_clock::now() - job.start >= limit)
            break;
        if (done >= job.tries_per_thread) break;
        // The tries cap may end the worker inside this round.
        const uint64_t left = job.tries_per_thread - done;
        // With a cap of 10 the rounds take 4, 4 and 2 nonces, and the short one ends the loop
        // below.
        const unsigned n = left < 4 ? static_cast<unsigned>(left) : 4;
        if (whole_rounds) {
            // Full rounds advance pos by four and the lane count is a multiple of four, so pos
            // lands exactly on have and a round never straddles two kernel calls.
            if (pos == have) {
                kernel.hash(mid, nonce, stride, out);
                have = kernel.lanes;
                pos = 0;
            }
            for (unsigned j = 0; j < n; ++j) {
                // The first digest word rejects most lanes cheaply before the full comparison.
                // nonce still belongs to the round's first lane here, so lane j stands for nonce +
                // j * stride.
                if (out.w[0][pos + j] <= target.w[0] && lane_meets(out, pos + j, target) &&
                    hit(nonce + j * stride, local + j + 1))
                    return;
            }
            pos += n;
            nonce += n * stride;
        } else {
            for (unsigned j = 0; j < n; ++j) {
                // The kernel hashes the next lanes' nonces ahead; only those walked here count.
                if (pos == have) {
                    // Refilling at the moment the buffer runs out keeps lane 0 equal to the
                    // current nonce. A two-lane kernel is called twice in a full round.
                    kernel.hash(mid, nonce, stride, out);
                    have = kernel.lanes;
                    pos = 0;
                }
                if (lane_meets(out, pos, target) && hit(nonce, local + j + 1)) return;
                ++pos;
                nonce += stride;
            }
        }
        done += n;
        local += n;
        if (n < 4) break;
        // Rounds of four from a count of zero reach the flush size exactly.
        if (local == WORKER_FLUSH_HASHES) {
            job.hashes->fetch_add(WORKER_FLUSH_HASHES);
            local = 0;
        }
        // Only full rounds are counted, so 1,024 of them mean 4,096 nonces tried by this worker.
        if (++rounds % STALE_CHECK_ROUNDS == 0 && take_template_stale()) break;
    }
    // Adds what remains since the last flush, so the shared total is exact once the workers are
    // joined.
    job.hashes->fetch_add(local);
}

void hashrate_monitor_main(MiningStopFlag monitor_stop, HashCounter job_hashes,
                           HashCounter rate_cell, std::chrono::milliseconds tick) {
    if (!monitor_stop->load()) {
        uint64_t prev = 0, ticks = 0;
        for (;;) {
            std::this_thread::sleep_for(tick);
            const uint64_t now = job_hashes->load();
            // The counter is cumulative, so the rate is the difference between two samples:
            // 500,000 then 620,000 gives 120,000. It is hashes per tick, which equals hashes per
            // second at the default interval.
            const uint64_t rate = now >= prev ? now - prev : 0;
            prev = now;
            if (rate_cell) rate_cell->store(rate);
            if (++ticks % 60 == 0)
                VLOG_INFO(TARGET_MINER,
                          "hashrate ≈ " + std::to_string(rate) + " H/s (last 1s, cancel job)");
            // Tested only after a sleep, so joining the monitor can take up to one tick.
            if (monitor_stop->load()) break;
        }
    }
    if (rate_cell) rate_cell->store(0);
}

uint64_t logical_cpus() {
    // hardware_concurrency may return 0, which would make the upper thread limit zero as well.
    return std::max(1u, std::thread::hardware_concurrency());
}

uint64_t max_mining_threads() {
    return MINING_THREADS_PER_CPU * logical_cpus();
}

std::optional<Block> run_mining_job(Chain& chain, const H256& miner, uint64_t threads,
                                    uint64_t secs, uint64_t tries_cap, const MiningStopFlag& stop,
                                    const HashCounter& rate_cell, const MinerHooks& hooks,
                                    TemplateSigCache* sigs) {
    auto candidate = assemble_candidate(chain, miner, sigs);
    if (!candidate) {
        VLOG_ERROR(TARGET_MINER, "assemble candidate failed: " + candidate.error());
        return std::nullopt;
    }
    const size_t offset = find_nonce_offset(candidate->header);
    // The kernels write the nonce into fixed words of the block, so a change in the header
    // encoding must halt here rather than let the workers hash the wrong bytes.
    if (offset != POW_NONCE_OFFSET) fatal("nonce field offset must exist");
    // Chosen once, before the job's clock starts, and handed to every worker.
    const PowKernel* kernel = hooks.kernel ? hooks.kernel : &chosen_pow_kernel();

    auto job_hashes = make_counter();
    auto monitor_stop = make_flag();
    auto cancel = make_flag();
    auto channel = std::make_shared<NonceChannel>();
    WorkerThread monitor([=, tick = hooks.monitor_tick] {
        hashrate_monitor_main(monitor_stop, job_hashes, rate_cell, tick);
    });

    const auto start = std::chrono::steady_clock::now();
    const uint64_t n = std::clamp<uint64_t>(threads, 1, max_mining_threads());
    // Division rounded up without risk of overflow: a cap of 10 on 4 threads gives 2 + 1 = 3 each,
    // so the job may try 12. A cap of 0 still allows one try per worker.
    const uint64_t per_thread = std::max<uint64_t>(1, tries_cap / n + (tries_cap % n != 0));
    std::vector<WorkerThread> workers;
    workers.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        MiningJob job;
        job.header = candidate->header;
        job.header.nonce = 0;
        // A search target from the hooks changes only what the workers look for; the header keeps
        // its own target.
        job.target = hooks.search_target.value_or(candidate->header.target);
        job.nonce_offset = offset;
        job.thread_index = i;
        job.thread_count = n;
        job.tries_per_thread = per_thread;
        job.start = start;
        job.duration_secs = secs;
        job.cancel = cancel;
        job.stop = stop;
        job.hashes = job_hashes;
        job.sender = channel;
        job.kernel = kernel;
        // Registered before the thread exists. Done inside the worker, the receive loop could find
        // no senders and take the channel for closed.
        channel->add_sender();
        workers.emplace_back(
            [job = std::move(job)]() mutable { miner_worker_main(std::move(job)); });
    }

    std::optional<uint64_t> found;
    if (!stop->load()) {
        for (;;) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            // The limit is capped at INT64_MAX so that the cast cannot turn a huge secs negative
            // and end the job at once.
            if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() >=
                static_cast<int64_t>(std::min<uint64_t>(secs, INT64_MAX)))
                break;
            uint64_t nonce = 0;
            // The short wait bounds how long a stop request or the deadline goes unnoticed.
            const auto r = channel->recv_for(std::chrono::milliseconds(50), nonce);
            if (r == NonceChannel::Recv::Got) {
                found = nonce;
                break;
            }
            // The workers have all left without a nonce, for instance at their tries cap.
            if (r == NonceChannel::Recv::Closed) break;
            if (stop->load()) break;
        }
    }
    if (found) {
        VLOG_INFO(TARGET_MINER, "Found nonce=" + std::to_string(*found) + " (≤" +
                                    std::to_string(secs) + "s, ≤" + std::to_string(tries_cap) +
                                    " tries) at height " +
                                    std::to_string(candidate->header.height));
    }
    // Workers end by themselves on cancel, stop, the deadline or their cap, so no extra signal is
    // needed. The monitor is stopped after them and keeps sampling until they are done.
    for (WorkerThread& w : workers) w.join();
    monitor_stop->store(true);
    monitor.join();
    if (!found) return std::nullopt;
    candidate->header.nonce = *found;
    return std::move(*candidate);
}

std::optional<Block> mine_until_found(Chain& chain, const H256& miner, uint64_t threads,
                                      uint64_t secs, uint64_t tries_cap, const MiningStopFlag& stop,
                                      const HashCounter& rate_cell, const MinerHooks& hooks) {
    uint64_t job_number = 0;
    // Jobs on one tip check each pending item's signature once.
    TemplateSigCache sigs;
    while (!stop->load()) {
        (void)template_stale_flag.exchange(false);
        ++job_number;
        VLOG_INFO(TARGET_MINER, "start job #" + std::to_string(job_number) +
                                    ": secs=" + std::to_string(secs) +
                                    ", tries_cap=" + std::to_string(tries_cap));
        // An expired job is followed by one on a new candidate. Its random extra field makes the
        // header differ, so starting again from low nonces does not repeat old work.
        auto block =
            run_mining_job(chain, miner, threads, secs, tries_cap, stop, rate_cell, hooks, &sigs);
        if (block) return block;
    }
    if (rate_cell) rate_cell->store(0);
    return std::nullopt;
}

void solo_mining_main(SoloMiningTask task) {
    while (!task.stop->load()) {
        auto block = mine_until_found(*task.chain, task.miner, task.threads, task.job_secs,
                                      task.tries_cap, task.stop, task.hash_rate, task.hooks);
        // No block means the stop flag was seen, since failed jobs are retried inside
        // mine_until_found.
        if (!block) break;
        const std::string hash = h256_to_hex(block->header.hash());
        const std::string height = std::to_string(block->header.height);
        // The node's own chain judges the block first, and peers receive it only after it is
        // accepted.
        if (auto r = apply_mined_block(*task.chain, *block); r) {
            if (task.broadcast) task.broadcast(*block);
            VLOG_INFO("varnok", "Mined and broadcasted block #" + height + " " + hash);
            print_or_die(stdout, std::string(console_text::FOUND_BLOCK_PREFIX) + height + ": " +
                                     hash + "\n");
        } else {
            print_or_die(stderr, std::string(console_text::LOCALLY_REJECTED_PREFIX) + r.error() +
                                     ". Rebuilding candidate...\n");
            // Keeps repeated rejections from turning into a tight loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    task.running->store(false);
    // Lowered again because a later controller using the same cells would otherwise leave before
    // its first job.
    task.stop->store(false);
    task.solo_running->store(false);
    if (task.hash_rate) task.hash_rate->store(0);
    print_or_die(stdout, std::string(console_text::SOLO_MINING_STOPPED) + "\n");
}

}  // namespace varnok
