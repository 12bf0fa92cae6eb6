// Pool hashing workers: residue classes, exact hash counts, shares and the first block, the
// share target re-read while hashing, and a restart before the start.
#include <gtest/gtest.h>

#include <thread>

#include "crypto.h"
#include "pitshare_client/workers.h"
#include "wait_until.h"

using namespace varnok;
using namespace std::chrono_literals;

namespace {

using varnok::testing::wait_until;

// Bound on each wait for the worker: it hashes 16384 nonces in milliseconds.
constexpr auto WORKER_LIMIT = 30s;

// Raises `flag` and joins the worker's thread on the way out, also when a wait fails.
struct Ended {
    // Raising either the restart or the stop flag makes the worker return, and the tests use this
    // guard with both. The thread is held by reference, so it must be declared before the guard
    // and outlive it.
    MiningStopFlag flag;
    std::thread& t;
    ~Ended() {
        // The flag has to go up before the join: the worker hashes until it sees the flag, so
        // joining first would never return. Leaving the thread unjoined would end the process in
        // std::thread's destructor.
        flag->store(true);
        t.join();
    }
};

H256 filled(uint8_t b) {
    H256 h;
    h.bytes.fill(b);
    return h;
}

// A hash meets this target when its top four bits are zero, so about one nonce in sixteen does.
H256 one_in_sixteen() {
    H256 t = filled(0xff);
    t.bytes[0] = 0x0f;
    return t;
}

std::array<uint8_t, POW_LEN_V1> sample_preimage() {
    std::array<uint8_t, POW_LEN_V1> p{};
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 13 + 5);
    for (size_t i = 0; i < 8; ++i) p[POW_NONCE_OFFSET + i] = 0;
    return p;
}

H256 hash_of(uint64_t nonce) {
    auto p = sample_preimage();
    // The nonce is written little-endian: 0x0102 gives 0x02 at the offset and 0x01 after it.
    for (int i = 0; i < 8; ++i) p[POW_NONCE_OFFSET + i] = static_cast<uint8_t>(nonce >> (8 * i));
    return sha256d(ByteView(p.data(), p.size()));
}

// The first nonce equals the index, so the worker tries index, index + stride, index + 2 * stride
// and so on. Both channels get their sender registered here, before a thread exists, and the test
// keeps pointers to the same channels, flags and counter.
PoolWorker worker(uint64_t index, uint64_t stride, const H256& block, std::optional<H256> share,
                  const PowKernel* kernel) {
    PoolWorker w;
    w.blocks = std::make_shared<NonceChannel>();
    w.shares = std::make_shared<NonceChannel>();
    w.blocks->add_sender();
    w.shares->add_sender();
    w.share_target = std::make_shared<SharedShareTarget>();
    w.share_target->target = share;
    w.restart = make_flag();
    w.stop = make_flag();
    w.hashes = make_counter();
    w.index = index;
    w.first_nonce = index;
    w.block_target = block;
    w.stride = stride;
    w.preimage = sample_preimage();
    w.kernel = kernel;
    return w;
}

std::vector<uint64_t> drain(NonceChannel& ch) {
    std::vector<uint64_t> out;
    while (auto n = ch.try_recv()) out.push_back(*n);
    return out;
}

}  // namespace

TEST(PoolWorkers, SharesFollowTheResidueClassAndCountsAreExact) {
    for (const PowKernel& k : pow_kernels()) {
        if (!k.supported()) continue;
        SCOPED_TRACE(std::string(k.name));
        // Every hash a share, no block: the shares are the nonces hashed, in order.
        PoolWorker w = worker(1, 3, H256::zero(), filled(0xff), &k);
        auto shares = w.shares;
        auto hashes = w.hashes;
        auto restart = w.restart;
        std::thread t(pool_worker_main, w);
        {
            Ended ended{restart, t};
            ASSERT_TRUE(wait_until([&] { return hashes->load() >= 16384; }, WORKER_LIMIT))
                << "the worker counted " << hashes->load() << " hashes";
        }
        // The drain comes after the guard's scope has joined the worker, so the list and the
        // counter are both final.
        const auto got = drain(*shares);
        ASSERT_GE(got.size(), 16384u);
        EXPECT_EQ(hashes->load(), got.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], 1 + 3 * i);
    }
}

TEST(PoolWorkers, FirstBlockEndsTheJobAndIsNotAShare) {
    for (const PowKernel& k : pow_kernels()) {
        if (!k.supported()) continue;
        SCOPED_TRACE(std::string(k.name));
        // The expected block is found with plain sha256d, independently of the kernel, by walking
        // the same nonces 2, 5, 8 as the worker.
        uint64_t want = 2;
        while (be_gt(hash_of(want), one_in_sixteen())) want += 3;
        PoolWorker w = worker(2, 3, one_in_sixteen(), filled(0xff), &k);
        std::thread(pool_worker_main, w).join();
        EXPECT_EQ(drain(*w.blocks), std::vector<uint64_t>{want});
        const auto shares = drain(*w.shares);
        EXPECT_EQ(shares.size(), (want - 2) / 3);  // every hash before the block
        // The block's own hash is counted too: with want = 32 there are 10 shares and 11 hashes.
        EXPECT_EQ(w.hashes->load(), (want - 2) / 3 + 1);
        // Nothing in the test raises this flag, so the worker did it on finding the block.
        EXPECT_TRUE(w.restart->load());
    }
}

TEST(PoolWorkers, ShareTargetChangesWithinTheControlInterval) {
    PoolWorker w = worker(0, 1, H256::zero(), std::nullopt, nullptr);
    auto shares = w.shares;
    auto target = w.share_target;
    auto hashes = w.hashes;
    std::thread t(pool_worker_main, w);
    Ended ended{w.stop, t};
    ASSERT_TRUE(wait_until([&] { return hashes->load() >= 16384; }, WORKER_LIMIT))
        << "the worker counted " << hashes->load() << " hashes";
    EXPECT_TRUE(drain(*shares).empty());  // no share target: no shares
    // The worker is already past 16384 hashes, so only a re-read of the target during the run can
    // produce a share.
    target->write(filled(0xff));
    uint64_t share = 0;
    EXPECT_EQ(shares->recv_for(WORKER_LIMIT, share), NonceChannel::Recv::Got)
        << "no share after the share target was set";
}

TEST(PoolWorkers, RestartBeforeTheStartHashesNothing) {
    // With both targets at their maximum a single hash would show up as a block, so empty results
    // prove that none was made.
    PoolWorker w = worker(0, 1, filled(0xff), filled(0xff), nullptr);
    w.restart->store(true);
    std::thread(pool_worker_main, w).join();
    EXPECT_EQ(w.hashes->load(), 0u);
    EXPECT_FALSE(w.blocks->try_recv());
    uint64_t n = 0;
    // Closed, not a timeout, shows that the worker gave up its sender when it returned.
    EXPECT_EQ(w.blocks->recv_for(1ms, n), NonceChannel::Recv::Closed);
}
