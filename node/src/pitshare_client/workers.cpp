/*
 * Hashes one worker's nonces for a pool job until a flag stops it or a nonce meets the block
 * target. The kernel fills a batch of digests, and each lane is judged first as a block, then as a
 * share, with hits sent over two channels. A block raises the restart flag, which also ends the
 * other workers holding it.
 */
#include "pitshare_client/workers.h"

#include "miner/worker_thread.h"

namespace varnok {

void pool_worker_main(PoolWorker w) {
    // Gives back both senders on every return path, including the early one before any hashing.
    struct DropSenders {
        PoolWorker& w;
        ~DropSenders() {
            w.blocks->drop_sender();
            w.shares->drop_sender();
        }
    } drop{w};
    pin_to_core(w.index);
    std::optional<H256> share = w.share_target->read();
    if (w.restart->load()) return;

    const PowKernel& kernel = w.kernel ? *w.kernel : chosen_pow_kernel();
    const PowMidstate mid = make_pow_midstate(w.preimage);
    uint64_t nonce = w.first_nonce, local = 0, control = 0;
    const PowTarget block_target(w.block_target);
    std::optional<PowTarget> share_words;
    if (share) share_words.emplace(*share);
    PowDigests out;
    unsigned have = 0, pos = 0;
    for (;;) {
        if (w.restart->load() || w.stop->load()) break;
        bool ended = false;
        for (int j = 0; j < 4 && !ended; ++j) {
            // Here nonce belongs to lane 0 of the next batch: with stride 4 and 8 lanes, a batch
            // from 3 covers 3, 7 and so on to 31.
            if (pos == have) {
                kernel.hash(mid, nonce, w.stride, out);
                have = kernel.lanes;
                pos = 0;
            }
            const unsigned lane = pos++;
            if (lane_meets(out, lane, block_target)) {
                // The winning nonce is not in local yet, hence the extra one.
                w.hashes->fetch_add(local + 1);
                w.blocks->send(nonce);
                w.restart->store(true);
                return;
            }
            if (share_words && lane_meets(out, lane, *share_words)) w.shares->send(nonce);
            nonce += w.stride;
            if (++local == 16384) {
                w.hashes->fetch_add(16384);
                local = 0;
            }
            if (++control == POOL_CONTROL_NONCES) {
                if (w.restart->load() || w.stop->load()) {
                    ended = true;
                } else {
                    share = w.share_target->read();
                    share_words.reset();
                    if (share) share_words.emplace(*share);
                    control = 0;
                }
            }
        }
        if (ended) break;
    }
    if (local != 0) w.hashes->fetch_add(local);
}

}  // namespace varnok
