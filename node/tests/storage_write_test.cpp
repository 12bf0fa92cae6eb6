#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "chain_fixture.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

Bytes key(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Every put of a batch as (family id, key).
std::vector<std::pair<uint32_t, std::string>> puts_of(const rocksdb::WriteBatch& batch) {
    struct Collect : rocksdb::WriteBatch::Handler {
        std::vector<std::pair<uint32_t, std::string>> out;
        rocksdb::Status PutCF(uint32_t cf, const rocksdb::Slice& k,
                              const rocksdb::Slice&) override {
            out.emplace_back(cf, k.ToString());
            return rocksdb::Status::OK();
        }
        rocksdb::Status DeleteCF(uint32_t, const rocksdb::Slice&) override {
            return rocksdb::Status::OK();
        }
    } c;
    EXPECT_TRUE(batch.Iterate(&c).ok());
    return c.out;
}

// A direct write holds no lock while it lands: a reader on another thread finishes while the
// write is held in flight, and a transaction begins only once the write has landed.
TEST(StorageDirectWrite, ReadsDoNotWaitAndATransactionBeginsAfterTheWriteLands) {
    TempDir dir;
    auto store = Storage::open(dir.file("db"));
    ASSERT_TRUE(store->put(CF_META, key("other"), key("kept")));

    std::promise<void> in_flight, release;
    auto released = release.get_future().share();
    std::once_flag once;
    store->set_write_hook_for_test([&](const rocksdb::WriteBatch&, bool) {
        std::call_once(once, [&] {
            in_flight.set_value();
            released.wait_for(30s);
        });
    });
    auto writer = std::async(std::launch::async,
                             [&] { return store->put(CF_META, key("big"), Bytes(1 << 20, 7)); });
    in_flight.get_future().wait();

    auto reader = std::async(std::launch::async, [&] { return store->get(CF_META, key("other")); });
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "read waited for a write";
    EXPECT_EQ(reader.get().value(), key("kept"));

    auto txn_reads = std::async(std::launch::async, [&]() -> std::optional<size_t> {
        auto guard = begin_block_txn(*store);
        if (!guard) return std::nullopt;
        auto v = store->get(CF_META, key("big"));
        return v && *v ? std::optional<size_t>((*v)->size()) : std::optional<size_t>(0);
    });
    EXPECT_EQ(txn_reads.wait_for(300ms), std::future_status::timeout)
        << "a transaction began while a direct write was in flight";
    release.set_value();
    ASSERT_TRUE(writer.get());
    EXPECT_EQ(txn_reads.get(), std::optional<size_t>(1 << 20));
}

// A commit that throws (here from the commit seam) leaves the slot free for the next one.
TEST(StorageDirectWrite, ExceptionDuringCommitReleasesTheSlot) {
    TempDir dir;
    auto store = Storage::open(dir.file("db"));
    store->set_commit_hook_for_test([]() -> rocksdb::Status { throw std::runtime_error("boom"); });
    {
        auto guard = begin_block_txn(*store);
        ASSERT_TRUE(guard);
        ASSERT_TRUE(store->put(CF_META, key("k"), key("lost")));
        EXPECT_THROW((void)commit_block_txn(std::move(*guard)), std::runtime_error);
    }
    store->set_commit_hook_for_test({});
    auto again = begin_block_txn(*store);
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(commit_block_txn(std::move(*again)));
    EXPECT_TRUE(store->put(CF_META, key("k"), key("direct")));
}

// Of all the writes one block application makes, exactly the commit is synced: the journal
// marker and its removal are not.
class ApplicationWrites : public testing::ChainFixture {};

TEST_F(ApplicationWrites, OnlyTheCommitIsSynced) {
    fund(alice_);
    Block b = next({{testing::transfer_raw(alice_, bob_.addr, 5, 1, 1)}});
    const H256 hash = b.header.hash();
    const uint32_t blocks_by_hash = store().cf_handle(CF_BLOCKS_BY_HASH)->GetID();
    struct Seen {
        bool synced;
        bool holds_block;
    };
    std::vector<Seen> writes;
    store().set_write_hook_for_test([&](const rocksdb::WriteBatch& batch, bool synced) {
        bool holds = false;
        for (const auto& [cf, k] : puts_of(batch))
            holds |= cf == blocks_by_hash && k == std::string(hash.bytes.begin(), hash.bytes.end());
        writes.push_back({synced, holds});
    });
    ASSERT_EQ(apply(std::move(b)), "");
    store().set_write_hook_for_test({});

    ASSERT_GE(writes.size(), 3u);  // marker, commit, marker removal
    size_t synced = 0;
    for (const Seen& w : writes) {
        synced += w.synced ? 1 : 0;
        EXPECT_EQ(w.synced, w.holds_block) << "only the commit holding the block is synced";
    }
    EXPECT_EQ(synced, 1u);
}

}  // namespace
}  // namespace varnok
