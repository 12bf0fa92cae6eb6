// How the pool's items reach the database and what reading beside them costs: the writer's
// byte budget under a flood of items, block commits that carry only what the block changed,
// the synced store the console asks for before it reports the user's own item queued, and
// reads of the small records that shared a family with the lists of the older form.
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/perf_context.h>
#include <rocksdb/perf_level.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "state_test_support.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Key;

// Free public messages of 1,100 bytes, a new sender every 50, as a flooding peer sends them.
std::vector<Bytes> flood(size_t n, uint32_t first_sender) {
    std::vector<Bytes> out;
    const std::string text(1000, 'f');
    std::optional<Key> k;
    for (size_t i = 0; i < n; ++i) {
        if (i % MEMPOOL_PER_ADDR_MAX == 0)
            k = Key::numbered(first_sender + static_cast<uint32_t>(i / MEMPOOL_PER_ADDR_MAX));
        out.push_back(testing::pub_raw(*k, "flood", text, 0, i % MEMPOOL_PER_ADDR_MAX + 1));
    }
    return out;
}

// The pool's writes of one store as the write seam sees them.
class WriteLog {
public:
    // One write's operations on the pool's records.
    struct Write {
        bool synced = false;
        uint64_t puts = 0;
        uint64_t deletes = 0;
        uint64_t bytes = 0;
    };
    explicit WriteLog(Storage& s) : store_(s) {
        const uint32_t pool = s.cf_handle(CF_POOL_ITEMS)->GetID();
        s.set_write_hook_for_test([this, pool](const rocksdb::WriteBatch& b, bool synced) {
            struct Records : rocksdb::WriteBatch::Handler {
                uint32_t pool = 0;
                Write w;
                bool pub = false;
                rocksdb::Status PutCF(uint32_t cf, const rocksdb::Slice& k,
                                      const rocksdb::Slice& v) override {
                    if (cf != pool) return rocksdb::Status::OK();
                    ++w.puts;
                    w.bytes += k.size() + v.size();
                    pub |= !k.empty() && k[0] == static_cast<char>(PoolKind::Pub);
                    return rocksdb::Status::OK();
                }
                rocksdb::Status DeleteCF(uint32_t cf, const rocksdb::Slice& k) override {
                    if (cf != pool) return rocksdb::Status::OK();
                    ++w.deletes;
                    w.bytes += k.size();
                    return rocksdb::Status::OK();
                }
            } records;
            records.pool = pool;
            records.w.synced = synced;
            EXPECT_TRUE(b.Iterate(&records).ok());
            std::lock_guard lk(mu_);
            bytes_ += records.w.bytes;
            if (records.pub && synced) ++synced_pub_;
            writes_.push_back(records.w);
        });
    }
    ~WriteLog() { store_.set_write_hook_for_test({}); }
    uint64_t bytes() {
        std::lock_guard lk(mu_);
        return bytes_;
    }
    uint64_t synced_pub_writes() {
        std::lock_guard lk(mu_);
        return synced_pub_;
    }
    std::vector<Write> writes() {
        std::lock_guard lk(mu_);
        return writes_;
    }

private:
    Storage& store_;
    std::mutex mu_;
    uint64_t bytes_ = 0;
    uint64_t synced_pub_ = 0;
    std::vector<Write> writes_;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    const char* name_;
};

// The stored public messages in the encoding of a whole list.
std::optional<Bytes> stored_pub(Storage& s) {
    auto lists = read_stored_pool(s);
    if (!lists) return std::nullopt;
    return encode_pending_items(lists->pub);
}

std::optional<Bytes> stored_old_pub(Storage& s) {
    auto v = s.get(CF_META, as_bytes(META_PENDING_PUB));
    if (!v || !*v) return std::nullopt;
    return **v;
}

Bytes pub_in_memory(Storage& s) {
    return encode_pending_items(get_pending(s, PoolKind::Pub));
}

// Items arriving at 200 a second for 1.5 s into a pool whose writer may cost the disk 200,000
// bytes a second: the record bytes written, which the database writes twice (log and table),
// stay within half the budget for the time plus the pool's bytes, some are written during the
// flood, and every item is stored once it ends. Writing the grown list every 100 ms would
// write about ten times the bound.
TEST(PoolWrites, ListBytesStayWithinTheBudget) {
    constexpr uint64_t BUDGET = 200000;
    ScopedEnv budget("VARNOK_POOL_WRITE_BPS", "200000");
    testing::TempStore store;
    mempool_load(*store);
    const std::vector<Bytes> items = flood(300, 100);
    WriteLog log(*store);
    const auto start = Clock::now();
    for (size_t i = 0; i < items.size(); ++i) {
        std::this_thread::sleep_until(start + i * 5ms);
        ASSERT_EQ(add_pending(*store, PoolKind::Pub, items[i]), Admission::Added);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t written = log.bytes();
    const uint64_t list = pub_in_memory(*store).size();
    EXPECT_GT(written, 0u) << "nothing stored during the flood";
    EXPECT_LE(written, static_cast<uint64_t>(BUDGET / 2 * secs) + list + 1000)
        << "over " << secs << " s with a final list of " << list << " bytes";

    const auto deadline = Clock::now() + 10s;
    while (stored_pub(*store) != pub_in_memory(*store) && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stored_pub(*store), pub_in_memory(*store)) << "the list was never stored whole";
}

// The synced store: right after an admission the item is on disk through a synced write; a
// block transaction held by another thread is waited for, and the item stored after it.
TEST(PoolWrites, PersistStoresSyncedAndWaitsOutABlockTransaction) {
    testing::TempStore store;
    mempool_load(*store);
    const std::vector<Bytes> items = flood(3, 200);
    WriteLog log(*store);
    ASSERT_EQ(add_pending(*store, PoolKind::Pub, items[0]), Admission::Added);
    ASSERT_TRUE(mempool_persist(*store));
    EXPECT_EQ(log.synced_pub_writes(), 1u);
    EXPECT_EQ(stored_pub(*store), pub_in_memory(*store));
    // Nothing new: nothing written.
    ASSERT_TRUE(mempool_persist(*store));
    EXPECT_EQ(log.synced_pub_writes(), 1u);

    ASSERT_EQ(add_pending(*store, PoolKind::Pub, items[1]), Admission::Added);
    std::promise<void> begun;
    auto block = std::async(std::launch::async, [&] {
        auto lock = lock_pool();
        auto guard = begin_block_txn_holding(*store, lock);
        begun.set_value();
        std::this_thread::sleep_for(300ms);
        return guard && commit_block_txn(std::move(*guard)).has_value();
    });
    begun.get_future().wait();
    const auto t0 = Clock::now();
    ASSERT_TRUE(mempool_persist(*store));
    EXPECT_GE(Clock::now() - t0, 200ms) << "did not wait for the transaction";
    ASSERT_TRUE(block.get());
    EXPECT_EQ(log.synced_pub_writes(), 2u);
    EXPECT_EQ(stored_pub(*store), pub_in_memory(*store));
    EXPECT_EQ(get_pending(*store, PoolKind::Pub).size(), 2u);
}

// A block's commit carries the records of what changed since the last write and nothing
// else: with a large pool stored and ten items admitted but not yet written, a block that
// includes a stored item and one of the ten stores nine records and deletes one; the
// stored pool is then the pool.
TEST(PoolWrites, BlockCommitCarriesOnlyWhatItChanged) {
    ScopedEnv budget("VARNOK_POOL_WRITE_BPS", "2000");  // the writer waits: its items stay due
    testing::TempStore store;
    mempool_load(*store);
    const std::vector<Bytes> items = flood(1010, 300);
    for (size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(add_pending(*store, PoolKind::Pub, items[i]), Admission::Added);
    ASSERT_TRUE(mempool_persist(*store));
    for (size_t i = 1000; i < items.size(); ++i)
        ASSERT_EQ(add_pending(*store, PoolKind::Pub, items[i]), Admission::Added);
    WriteLog log(*store);
    {
        auto lock = lock_pool();
        auto guard = begin_block_txn_holding(*store, lock);
        ASSERT_TRUE(guard);
        ASSERT_TRUE(remove_pending_raws(*store, PoolKind::Pub, {items[0], items[1005]}));
        ASSERT_TRUE(commit_block_txn(std::move(*guard)));
    }
    const std::vector<WriteLog::Write> writes = log.writes();
    ASSERT_FALSE(writes.empty());
    // The unwritten item's store is cancelled by its removal.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(writes[0].synced);
    EXPECT_EQ(writes[0].puts, 9u);
    EXPECT_EQ(writes[0].deletes, 1u);
    EXPECT_LT(writes[0].bytes, 10 * items[0].size());
    EXPECT_EQ(get_pending(*store, PoolKind::Pub).size(), items.size() - 2);
    EXPECT_EQ(stored_pub(*store), pub_in_memory(*store));
}

// A stored list of megabytes beside the small records of its family: reading one of them
// (the last height, read by every admission) loads kilobytes, not the list.
TEST(PoolWrites, SmallMetaRecordsReadWithoutTheLists) {
    testing::TempStore store;
    std::vector<PendingItem> items;
    for (const Bytes& raw : flood(3000, 500)) items.push_back({1, raw});
    const Bytes list = encode_pending_items(items);
    ASSERT_GT(list.size(), 3000000u);
    testing::set_last_height(*store, 7);
    ASSERT_TRUE(store->put(CF_META, as_bytes(META_PENDING_PUB), list));
    ASSERT_TRUE(store->db()->Flush(rocksdb::FlushOptions(), store->cf_handle(CF_META)).ok());

    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableCount);
    rocksdb::get_perf_context()->Reset();
    EXPECT_EQ(store->last_height_or_absent(), 7u);
    const uint64_t read = rocksdb::get_perf_context()->block_read_byte;
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
    EXPECT_LT(read, 65536u) << "a read of the last height loaded " << read << " bytes";
    EXPECT_EQ(stored_old_pub(*store), list);
}

// A list rewritten whole again and again, as the writer stores a growing pool: the family's
// memtables hold a few megabytes of superseded copies at the most, not tens (the database's
// default memtable held 64 MiB of them, twice, under a pool flood).
TEST(PoolWrites, RewrittenListsDoNotPileUpInMemory) {
    testing::TempStore store;
    Bytes list(1 << 20, 0);
    rocksdb::ColumnFamilyHandle* meta = store->cf_handle(CF_META);
    uint64_t most = 0;
    for (int i = 0; i < 48; ++i) {
        list[0] = static_cast<uint8_t>(i);
        ASSERT_TRUE(store->put(CF_META, as_bytes(META_PENDING_PUB), list));
        uint64_t held = 0;
        ASSERT_TRUE(store->db()->GetIntProperty(meta, "rocksdb.size-all-mem-tables", &held));
        most = std::max(most, held);
    }
    EXPECT_LT(most, uint64_t{24} << 20) << "the memtables held " << most << " bytes";
    EXPECT_EQ(stored_old_pub(*store), list);
}

}  // namespace
}  // namespace varnok
