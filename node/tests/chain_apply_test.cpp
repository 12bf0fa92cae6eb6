// Block application: journal marker, one transaction per block, failed commits and the
// serialisation of concurrent applications.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "chain/maintenance.h"
#include "chain_fixture.h"

using namespace varnok;
using namespace varnok::testing;

namespace {

// Runs blocks through the chain and checks what the store holds before, during and after an
// attempt. The apply_probe and pow_check hooks are handed to Chain::open, so a test that needs one
// closes the fixture's chain and reopens the same folder, keeping the blocks already applied. The
// write and commit hooks go on the open store and are taken off again before the test ends.
// Untouched data is proved by comparing digests or counting write batches, and order by the probe
// points, numbered 0 to 4 within one application.
class Apply : public ChainFixture {};

}  // namespace

TEST_F(Apply, MarkerIsWrittenDuringTheApplicationAndRemovedAfter) {
    extend_n(2);
    const H256 tip = chain_->tip_hash();
    Block b = next();
    std::optional<ApplyingBlockMarker> seen;
    std::string other_thread_write;
    ChainHooks hooks = test_hooks();
    // RocksDB lets one handle at a time open a database for writing, so the old chain is released
    // before the folder is reopened. The block and the old tip are taken earlier because both need
    // an open chain.
    chain_.reset();
    // The lambda reaches chain_ through the fixture when it runs, so it uses the reopened chain
    // and not the one just released.
    hooks.apply_probe = [&](int point) {
        if (point == APPLY_AFTER_MARKER) {
            auto raw = chain_->store().get(CF_META, as_bytes(META_APPLYING_BLOCK));
            if (raw && *raw) seen = decode_applying_marker(**raw).value();
        }
        if (point == APPLY_BEFORE_COMMIT) {
            // Any other thread's write is refused while the block transaction is open.
            std::thread t([&] {
                auto r = chain_->store().put(CF_META, as_bytes("probe"), as_bytes("x"));
                other_thread_write = r ? "written" : r.error();
            });
            // Joining inside the probe keeps the write attempt within the open block transaction;
            // joined later, it could land after the commit and be accepted.
            t.join();
        }
    };
    chain_ = Chain::open(dir_.path(), hooks);
    ASSERT_EQ(apply(b), "");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->hash, b.header.hash());
    EXPECT_EQ(seen->height, 3u);
    EXPECT_EQ(seen->prev_best_tip, tip);
    EXPECT_EQ(seen->started_unix_secs, TEST_NOW);
    EXPECT_EQ(other_thread_write, TXN_WRITE_REFUSED);
    EXPECT_FALSE(has_marker(store()));
}

TEST_F(Apply, RefusedBlockLeavesNoMarkerAndNoRecords) {
    Block b = next();
    // One flipped bit names a parent that is not stored. The header has changed, so the block is
    // sealed again before it is submitted.
    b.header.prev_hash.bytes[3] ^= 0x80;
    seal(b);
    const std::string before = digest_text(digests(store(), all_cfs()));
    auto r = apply_mined_block(*chain_, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown parent");
    EXPECT_FALSE(has_marker(store()));
    EXPECT_EQ(digest_text(digests(store(), all_cfs())), before);
}

// A refusal on the header is decided before the journal marker: not one database write.
TEST_F(Apply, HeaderRefusalsWriteNothing) {
    constexpr uint64_t BAD_NONCE = 0xbadbad;
    ChainHooks hooks = test_hooks();
    // Proof of work becomes one comparison: any nonce but BAD_NONCE passes, so a failing proof
    // needs no mining.
    hooks.pow_check = [](const Header& h) { return h.nonce != BAD_NONCE; };
    chain_.reset();
    chain_ = Chain::open(dir_.path(), hooks);
    extend_n(2);
    struct Case {
        const char* name;
        std::function<void(Header&)> spoil;
        const char* error;
    };
    // One field is spoiled per case, so the error text shows which check refused the block. With
    // the tip at height 2 the right height is 3, and the height case sends 4.
    const Case cases[] = {
        {"parent not stored", [](Header& h) { h.prev_hash.bytes[3] ^= 0x80; }, "unknown parent"},
        {"height", [](Header& h) { h.height += 1; }, "header.height mismatch"},
        {"version", [](Header& h) { h.version += 1; }, "bad header.version (not BASE_VERSION)"},
        {"time at the median", [](Header& h) { h.timestamp = 0; }, "timestamp <= MTP-11"},
        {"target", [](Header& h) { h.target.bytes[5] ^= 1; },
         "target changed outside retarget interval"},
        {"proof of work", [](Header& h) { h.nonce = BAD_NONCE; }, "invalid pow"},
    };
    size_t writes = 0;
    store().set_write_hook_for_test([&](const rocksdb::WriteBatch&, bool) { ++writes; });
    for (const auto& c : cases) {
        Block b = next();
        c.spoil(b.header);
        // Both entry points must refuse with the same text. The loop variable hides the fixture's
        // apply() inside this loop.
        for (auto* apply : {&apply_received_block, &apply_mined_block}) {
            auto r = apply(*chain_, b);
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
        EXPECT_EQ(writes, 0u) << c.name;
    }
    // The hook refers to the local counter, so it is removed before the counter goes out of scope,
    // and before the valid block below writes.
    store().set_write_hook_for_test(nullptr);
    EXPECT_FALSE(has_marker(store()));
    EXPECT_EQ(apply(next()), "");
}

TEST_F(Apply, FailedCommitStoresNothingAndKeepsTheMarker) {
    fund(alice_);
    const H256 tip = chain_->tip_hash();
    const auto state_before = digests(store(), state_cfs());
    Block b = next({{transfer_raw(alice_, bob_.addr, 5, 1, 1)}});
    store().set_commit_hook_for_test([] { return rocksdb::Status::IOError("disk unplugged"); });
    auto r = apply_received_block(*chain_, b);
    // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
    // hook in place.
    store().set_commit_hook_for_test(nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("atomic block commit failed: ")) << r.error();
    EXPECT_NE(r.error().find("disk unplugged"), std::string::npos);
    // The marker outlives the failed commit, so it is not part of the block's own transaction.
    // That is why only the state families are compared below: a digest of the whole store would
    // differ by the marker.
    EXPECT_TRUE(has_marker(store()));
    EXPECT_EQ(chain_->tip_hash(), tip);
    EXPECT_EQ(store().get_meta_or_absent(b.header.hash()), std::nullopt);
    EXPECT_EQ(store().get_block_by_hash_or_absent(b.header.hash()), std::nullopt);
    EXPECT_EQ(digests(store(), state_cfs()), state_before);

    // The next start removes the marker; the block can then be applied normally.
    chain_.reset();
    chain_ = Chain::open(dir_.path(), test_hooks());
    ASSERT_TRUE(run_startup_maintenance(*chain_));
    EXPECT_FALSE(has_marker(store()));
    EXPECT_EQ(chain_->tip_hash(), tip);
    EXPECT_EQ(apply(b), "");
    EXPECT_EQ(stored_balance(store(), bob_.addr), 5u);
}

TEST_F(Apply, ConcurrentApplicationsDoNotInterleave) {
    const H256 tip = chain_->tip_hash();
    // Both blocks are built on the same parent before either is applied. Different miners and
    // salts give them different hashes, so they are siblings and not one block sent twice.
    Block first = child_block(*chain_, tip, miner_.addr, {}, 1);
    Block second = child_block(*chain_, tip, bob_.addr, {}, 2);
    std::mutex m;
    std::vector<std::pair<std::thread::id, int>> events;
    ChainHooks hooks = test_hooks();
    hooks.apply_probe = [&](int point) {
        {
            // The probe runs on both applying threads, so the shared list needs a lock. It is
            // released before the sleep, so the lock itself does not hold the other thread back.
            std::lock_guard<std::mutex> g(m);
            events.emplace_back(std::this_thread::get_id(), point);
        }
        // Widen the window in which a second application could slip in.
        if (point == APPLY_AFTER_MARKER) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    chain_.reset();
    chain_ = Chain::open(dir_.path(), hooks);
    std::string e1, e2;
    std::thread t1([&] { e1 = apply(first); });
    std::thread t2([&] { e2 = apply(second); });
    t1.join();
    t2.join();
    EXPECT_EQ(e1, "");
    EXPECT_EQ(e2, "");
    // Two applications with five probe points make ten events.
    ASSERT_EQ(events.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        // Events 0 to 4 must share the thread of event 0, and events 5 to 9 that of event 5.
        // Either thread may go first; a switch inside a group fails. The next check wants points 0
        // to 4 in order, so event 7 must be point 2.
        EXPECT_EQ(events[i].first, events[i < 5 ? 0 : 5].first);
        EXPECT_EQ(events[i].second, static_cast<int>(i % 5));
    }
    EXPECT_FALSE(has_marker(store()));
    // Both siblings are stored; the one applied first is the tip (equal work).
    EXPECT_TRUE(store().get_meta_or_absent(first.header.hash()));
    EXPECT_TRUE(store().get_meta_or_absent(second.header.hash()));
}
