// The copy of one store's pool and its writer. Internal to pool/.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "pool/lists.h"
#include "util/settings.h"
#include "util/thread_safety.h"

namespace varnok::pool_detail {

using TxnRole = Storage::TxnRole;

// The pool lock (see the lock order in pool/pool.h).
Mutex& pool_mutex();

// The pool lock for a scope on this thread: the lock its block transaction runs under, when
// the transaction's owner passed one (`passed`), else taken here.
class SCOPED_CAPABILITY PoolHold {
public:
    explicit PoolHold(const PoolLock* passed) ACQUIRE(pool_mutex()) NO_THREAD_SAFETY_ANALYSIS
        : own_(passed == nullptr) {
        if (own_) pool_mutex().lock();
    }
    ~PoolHold() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (own_) pool_mutex().unlock();
    }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;

private:
    bool own_;
};

// ---------------------------------------------------------------- records

// Key of an item's record: its kind, then its sequence number big-endian, so that the records
// come in kind order and, within a kind, in admission order. Value: the admission height
// (8 bytes little-endian), then the raw bytes.
constexpr size_t RECORD_KEY_BYTES = 9;
using RecordKey = std::array<uint8_t, RECORD_KEY_BYTES>;

RecordKey record_key(size_t kind, uint64_t seq);
Bytes record_value(const PoolEntry& e);
// The stored items, each list in admission order. A record that is not one (a key of another
// length or kind, a value without its height) is skipped. A read error is returned.
std::expected<std::array<ListCopy, 3>, std::string> read_records(Storage& store);
// The stored pool: the records, then the lists of the older form (their items numbered after
// the records' in kind order), which are converted to records in one synced write. Any
// failure is fatal: a pool that cannot be read must never be replaced by less.
std::array<ListCopy, 3> load_stored(Storage& store);

// ---------------------------------------------------------------- the pool of one store

using Clock = std::chrono::steady_clock;

// Bytes a second the pool's list writes cost the disk, averaged (see pool/pool.h).
inline constexpr U64Setting POOL_WRITE_BPS{"VARNOK_POOL_WRITE_BPS", 8388608};

// The write budget is in bytes the disk takes: the database writes a list byte twice, to its
// log and, when the memtable is flushed, to a table.
constexpr uint64_t DISK_WRITES_PER_LIST_BYTE = 2;

// The write budget: a write of B bytes of lists moves the earliest start of the next write
// the writer thread makes to 2B / VARNOK_POOL_WRITE_BPS seconds after the later of its own
// start and the earliest start before it. Over any span the disk writes of the lists written
// then stay within the budget for that span plus one write, however fast items arrive. A
// block commit and a synced store are never held back, but what they write counts. Changed
// under the persist mutex only.
class WritePace {
public:
    void spent(uint64_t bytes, Clock::time_point start) {
        const double bps = static_cast<double>(std::max<uint64_t>(POOL_WRITE_BPS.get(), 1));
        const double disk = static_cast<double>(bytes * DISK_WRITES_PER_LIST_BYTE);
        const auto cost =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(disk / bps));
        Clock::time_point next = std::max(next_at(), start) + cost;
        next_.store(next.time_since_epoch().count(), std::memory_order_relaxed);
    }
    Clock::time_point next() const { return next_at(); }

private:
    Clock::time_point next_at() const {
        return Clock::time_point(Clock::duration(next_.load(std::memory_order_relaxed)));
    }
    std::atomic<Clock::rep> next_{Clock::time_point::min().time_since_epoch().count()};
};

// The copy of one store's pool and its writer.
//
// Readers see the published lists: those of `committed_` as of the last change outside a
// block transaction, or of the last committed one. A block transaction changes `committed_`
// in place without publishing it (it holds the pool lock throughout: the lock its owner
// passed to `begin_block_txn_holding`, else the one its changes and its commit take); its
// first change saves the lists (`undo_`, a copy of group pointers), which rebuild the pool
// when the transaction is abandoned or fails. Copying the whole pool with its indexes per block
// would cost the block application time in proportion to the pool.
//
// Writes. Each item is one record, so a change writes what it changed: the records of the
// items it added and deletes of those it removed. A change outside a transaction joins the
// changes not yet stored (`dirty_`; a delete of an item not yet stored cancels its store);
// the writer thread stores them in one synced write WRITE_INTERVAL after the change at the
// earliest, and no sooner than the write budget allows (see WritePace); `persist` stores them
// synced at once, and `flush` and closing too. A block commit stores them with the
// transaction's own changes, so that every write leaves a state the pool passed through. The
// persist mutex keeps one writer at a time and makes a commit wait for a write in progress,
// so that no older change lands after a newer one.
class Pool : public StoreCompanion {
public:
    static constexpr auto WRITE_INTERVAL = std::chrono::milliseconds(100);
    // How long `persist` waits for another thread's block transaction to end.
    static constexpr auto PERSIST_WAIT = std::chrono::seconds(30);

    explicit Pool(Storage& store) : store_(store) {
        committed_ = std::make_shared<PoolState>(PoolState::load(load_stored(store)));
        publish(*committed_);
        writer_ = std::thread([this] { write_loop(); });
    }

    ~Pool() override { close(); }

    // The pool lock the calling thread's block transaction runs under, when this thread owns
    // the store's transaction and passed the lock at its beginning; else none.
    const PoolLock* passed_lock() const {
        return txn_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id()
                   ? txn_lock_.load(std::memory_order_relaxed)
                   : nullptr;
    }
    // The transaction this thread has just begun runs under `held` until it ends.
    void pass_lock(const PoolLock& held) REQUIRES(pool_mutex()) {
        txn_lock_.store(&held, std::memory_order_relaxed);
        txn_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }

    // The state a change on this thread applies to. While another thread owns a block
    // transaction, changes are refused as its writes are.
    std::expected<PoolState*, std::string> for_change() REQUIRES(pool_mutex()) {
        switch (store_.txn_role()) {
            case TxnRole::None:
                return committed_.get();
            case TxnRole::Other:
                return std::unexpected(std::string(TXN_WRITE_REFUSED));
            case TxnRole::Owner:
                break;
        }
        if (!undo_) undo_ = committed_->save();
        return committed_.get();
    }

    // The pool with its indexes.
    const PoolState& current() const REQUIRES(pool_mutex()) { return *committed_; }

    // A copy of the committed pool to judge against when no change may be made.
    PoolState scratch() const REQUIRES(pool_mutex()) {
        if (!undo_) return *committed_;
        PoolState s;
        s.restore(*undo_);
        return s;
    }

    // Takes the record changes of a change: inside a transaction for its commit, else for the
    // writer, whom it wakes (when nothing else awaits a write) after making the change visible
    // to readers.
    void changed() REQUIRES(pool_mutex()) {
        RecordOps ops = committed_->take_ops();
        if (store_.txn_role() != TxnRole::None) {
            for (auto& [seq, op] : ops) merge_op(txn_ops_, seq, std::move(op));
            return;
        }
        publish(*committed_);
        bool first;
        {
            LockGuard lk(dirty_mutex_);
            const bool was_empty = dirty_.empty();
            for (auto& [seq, op] : ops) merge_op(dirty_, seq, std::move(op));
            ++changes_;
            first = was_empty && !dirty_.empty();
        }
        // The writer waits for the first change not yet stored; later ones join its write.
        if (!first) return;
        LockGuard lk(wake_mutex_);
        wake_.notify_all();
    }

    // The lists readers see; on the owner thread of a transaction, its own copy.
    std::shared_ptr<const PoolLists> snapshot() {
        if (store_.txn_role() == TxnRole::Owner) {
            PoolHold hold(passed_lock());
            if (undo_) {
                auto l = std::make_shared<PoolLists>();
                l->lists = committed_->lists();
                return l;
            }
        }
        LockGuard lk(snap_mutex_);
        return published_;
    }

    PoolResult flush() {
        LockGuard persist(persist_mutex_);
        return write_due();
    }

    // Every change published before the call stored with a synced write when it returns;
    // while another thread holds a block transaction, once it ends (waited for).
    PoolResult persist() {
        uint64_t target;
        {
            LockGuard lk(dirty_mutex_);
            target = changes_;
        }
        const auto deadline = Clock::now() + PERSIST_WAIT;
        for (;;) {
            {
                LockGuard persist(persist_mutex_);
                {
                    LockGuard lk(dirty_mutex_);
                    if (stored_changes_ >= target) return {};
                }
                auto w = write_due();
                if (w || w.error() != TXN_WRITE_REFUSED || Clock::now() >= deadline) return w;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The commit stores the changes not yet stored (those of the last writer interval) and
    // the transaction's own after them, so that what it leaves stored is a state the pool
    // passed through. The writer's changes cannot grow meanwhile: other threads' changes are
    // refused while the transaction is active.
    // A transaction begun without passing the pool lock takes it here, until it ends.
    void before_commit() override {
        if (!passed_lock()) own_lock_ = std::unique_lock<Mutex>(pool_mutex());
        pool_mutex().assert_held();
        persist_lock_ = std::unique_lock<Mutex>(persist_mutex_);
        RecordOps ops;
        {
            LockGuard lk(dirty_mutex_);
            ops = dirty_;
            commit_changes_ = changes_;
        }
        for (const auto& [seq, op] : txn_ops_) merge_op(ops, seq, op);
        for (const auto& [seq, op] : ops) {
            const RecordKey key = record_key(op.kind, seq);
            if (op.entry) {
                (void)store_.put(CF_POOL_ITEMS, key, record_value(*op.entry));
            } else {
                (void)store_.del(CF_POOL_ITEMS, key);
            }
        }
    }

    // Under the pool lock as before_commit; one abandoned before its commit takes it here.
    void after_txn(bool committed) override {
        std::unique_lock<Mutex> here;
        if (!passed_lock() && !own_lock_.owns_lock()) here = std::unique_lock<Mutex>(pool_mutex());
        pool_mutex().assert_held();
        if (committed) {
            publish(*committed_);
            LockGuard lk(dirty_mutex_);
            dirty_.clear();
            stored_changes_ = std::max(stored_changes_, commit_changes_);
        }
        if (!committed && undo_) committed_->restore(*undo_);
        undo_.reset();
        txn_ops_.clear();
        txn_thread_.store(std::thread::id(), std::memory_order_relaxed);
        txn_lock_.store(nullptr, std::memory_order_relaxed);
        if (persist_lock_.owns_lock()) persist_lock_.unlock();
        if (own_lock_.owns_lock()) own_lock_.unlock();
    }

    void close() override {
        {
            LockGuard lk(wake_mutex_);
            if (stopping_) return;
            stopping_ = true;
            wake_.notify_all();
        }
        if (writer_.joinable()) writer_.join();
        (void)flush();
    }

private:
    void publish(const PoolState& s) {
        auto l = std::make_shared<PoolLists>();
        l->lists = s.lists();
        LockGuard lk(snap_mutex_);
        published_ = std::move(l);
    }

    // Stores the changes not yet stored in one synced write; the caller holds the persist
    // mutex. Refused while a block transaction is active: they stay for the next write.
    PoolResult write_due() REQUIRES(persist_mutex_);

    bool due() {
        LockGuard lk(dirty_mutex_);
        return !dirty_.empty();
    }

    void write_loop() {
        UniqueLock lk(wake_mutex_);
        auto stopping = [&]() REQUIRES(wake_mutex_) { return stopping_; };
        while (!stopping_) {
            wake_.wait(lk, [&]() REQUIRES(wake_mutex_) { return stopping_ || due(); });
            if (stopping_) break;
            // Changes of the next interval join this write, and the budget spaces the writes.
            wake_.wait_for(lk, WRITE_INTERVAL, stopping);
            if (stopping_) break;
            wake_.wait_until(lk, pace_.next(), stopping);
            if (stopping_) break;
            lk.unlock();
            bool written;
            {
                LockGuard persist(persist_mutex_);
                written = write_due().has_value();
            }
            // Refused by a block transaction: the next turn after a pause.
            if (!written) std::this_thread::sleep_for(WRITE_INTERVAL);
            lk.lock();
        }
    }

    Storage& store_;
    std::shared_ptr<PoolState> committed_ GUARDED_BY(pool_mutex());
    std::optional<PoolState::Saved> undo_ GUARDED_BY(pool_mutex());
    // The active transaction's changes (its owner only).
    RecordOps txn_ops_ GUARDED_BY(pool_mutex());
    // The changes a committing transaction stores.
    uint64_t commit_changes_ GUARDED_BY(pool_mutex()) = 0;

    // The lock the active transaction's owner passed, and that thread; written under the
    // lock, and `txn_lock_` read by that thread alone.
    std::atomic<const PoolLock*> txn_lock_{nullptr};
    std::atomic<std::thread::id> txn_thread_{};
    // The pool lock a transaction begun without passing it holds from before_commit to
    // after_txn (its owner thread only).
    std::unique_lock<Mutex> own_lock_;

    Mutex snap_mutex_;  // held only to copy a pointer
    std::shared_ptr<const PoolLists> published_ GUARDED_BY(snap_mutex_);

    Mutex persist_mutex_;
    std::unique_lock<Mutex> persist_lock_;  // held from before_commit to after_txn
    WritePace pace_;

    Mutex dirty_mutex_;                              // held only for bookkeeping
    RecordOps dirty_ GUARDED_BY(dirty_mutex_);       // changes outside transactions not yet stored
    uint64_t changes_ GUARDED_BY(dirty_mutex_) = 0;  // changes made outside transactions
    uint64_t stored_changes_ GUARDED_BY(dirty_mutex_) = 0;  // of them, those stored

    Mutex wake_mutex_;
    std::condition_variable_any wake_;
    bool stopping_ GUARDED_BY(wake_mutex_) = false;
    std::thread writer_;
};

Pool& pool_of(Storage& store);

}  // namespace varnok::pool_detail
