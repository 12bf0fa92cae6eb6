/*
 * Exercises block transactions on a Storage backed by a real RocksDB database. The thread that
 * begins a transaction becomes its owner: its writes collect in an overlay that only it can read,
 * while other threads read the stored state and have their writes refused. Committing with the
 * moved guard writes the overlay as one batch, and dropping the guard abandons it; either way the
 * slot becomes idle for the next begin. The tests play the owner on the test thread and use
 * on_other_thread for outsiders, then reopen the store where they need to show that data survived
 * a close.
 */
#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "storage/storage.h"
#include "temp_dir.h"

namespace varnok {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// Copies the characters without a terminator; the tests use it for stored values as well as for
// keys.
Bytes key(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
// A hash with all its bytes equal to v, so different arguments give distinct, easily recognised
// hashes.
H256 filled(uint8_t v) {
    H256 h;
    h.bytes.fill(v);
    return h;
}

// Runs f on a fresh thread and returns its result.
template <typename F>
auto on_other_thread(F&& f) {
    // The async policy matters: a deferred call would run inside get() on the calling thread,
    // which would then act as the transaction's owner. An exception thrown by f comes back out of
    // get().
    auto fut = std::async(std::launch::async, std::forward<F>(f));
    EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
    return fut.get();
}

class StorageTxn : public ::testing::Test {
protected:
    void SetUp() override { store = Storage::open(dir.file("varnok_db")); }
    void reopen() {
        // The old store has to close first. Assigning directly would open the second instance
        // while the first still holds RocksDB's lock on the folder, and that open would fail.
        store.reset();
        store = Storage::open(dir.file("varnok_db"));
    }
    // Two layers of result: a failed get makes value() throw and so fails the test, while a
    // missing key is a success that holds nullopt.
    std::optional<Bytes> read(std::string_view cf, std::string_view k) {
        return store->get(cf, key(k)).value();
    }

    // Declared before store, so it is destroyed after it and the database is closed before the
    // folder object goes away.
    TempDir dir;
    std::unique_ptr<Storage> store;
};

TEST_F(StorageTxn, OwnerReadsItsWritesOthersSeeOnlyCommittedState) {
    ASSERT_TRUE(store->put(CF_META, key("twice"), key("old")).has_value());
    ASSERT_TRUE(store->put(CF_META, key("deleted"), key("stored")).has_value());

    // The two puts above ran with no transaction and are already stored. From here the same calls
    // by this thread go to the overlay.
    auto guard = begin_block_txn(*store);
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(store->put(CF_META, key("twice"), key("first")).has_value());
    ASSERT_TRUE(store->put(CF_META, key("twice"), key("second")).has_value());
    ASSERT_TRUE(store->del(CF_META, key("deleted")).has_value());
    ASSERT_TRUE(store->put(CF_STATE_BALANCES, key("new"), key("value")).has_value());
    // A delete after a put shadows it too.
    ASSERT_TRUE(store->put(CF_META, key("put then deleted"), key("x")).has_value());
    ASSERT_TRUE(store->del(CF_META, key("put then deleted")).has_value());

    EXPECT_EQ(read(CF_META, "twice"), key("second"));
    EXPECT_EQ(read(CF_META, "deleted"), std::nullopt);
    EXPECT_EQ(read(CF_STATE_BALANCES, "new"), key("value"));
    EXPECT_EQ(read(CF_META, "put then deleted"), std::nullopt);
    // The same key in another family is not shadowed.
    EXPECT_EQ(read(CF_CHILDREN, "twice"), std::nullopt);

    // These reads overlap the owner's open transaction and must find the values from before it:
    // "old", "stored" and nothing.
    on_other_thread([&] {
        EXPECT_EQ(read(CF_META, "twice"), key("old"));
        EXPECT_EQ(read(CF_META, "deleted"), key("stored"));
        EXPECT_EQ(read(CF_STATE_BALANCES, "new"), std::nullopt);
    });

    // Commit takes the guard by rvalue, so it cannot be used for a second commit. The next reads
    // come from a non-owner and therefore prove that the batch is in the database.
    ASSERT_TRUE(commit_block_txn(std::move(*guard)).has_value());
    on_other_thread([&] {
        EXPECT_EQ(read(CF_META, "twice"), key("second"));
        EXPECT_EQ(read(CF_META, "deleted"), std::nullopt);
        EXPECT_EQ(read(CF_STATE_BALANCES, "new"), key("value"));
    });
    // Closing and opening again rules out that the values were only held in the memory of the
    // first instance.
    reopen();
    EXPECT_EQ(read(CF_META, "twice"), key("second"));
    EXPECT_EQ(read(CF_META, "deleted"), std::nullopt);
    EXPECT_EQ(read(CF_STATE_BALANCES, "new"), key("value"));
}

TEST_F(StorageTxn, OtherThreadsWritesAreRefusedInEveryFamily) {
    // One attempted write, run on a non-owner thread, with the exact error text it must return.
    struct Case {
        const char* name;
        std::function<std::expected<void, std::string>(Storage&)> op;
        std::string_view text;
    };
    H256 a = filled(0xa0);
    // Generic calls and typed helpers must be refused alike. The unknown family expects the
    // ordinary refusal text, so ownership has to be checked before the family is looked up.
    std::vector<Case> cases = {
        {"put pending pool list",
         [](Storage& s) { return s.put(CF_META, key("pending_tx"), key("x")); }, TXN_WRITE_REFUSED},
        {"delete pending pool list", [](Storage& s) { return s.del(CF_META, key("pending_tx")); },
         TXN_DELETE_REFUSED},
        {"state put", [&](Storage& s) { return s.state_put(StateKey::balance(a), Bytes(16, 1)); },
         TXN_WRITE_REFUSED},
        {"state delete", [&](Storage& s) { return s.state_del(StateKey::nonce(a)); },
         TXN_DELETE_REFUSED},
        {"main index", [&](Storage& s) { return s.set_main_hash_at(1, a); }, TXN_WRITE_REFUSED},
        {"main index delete", [](Storage& s) { return s.del_main_hash_at(1); }, TXN_DELETE_REFUSED},
        {"undo", [&](Storage& s) { return s.put_undo(a, UndoDelta{}); }, TXN_WRITE_REFUSED},
        {"unknown family", [](Storage& s) { return s.put("nope", key("k"), key("v")); },
         TXN_WRITE_REFUSED},
    };
    // Seeds known values under some of the targeted keys, so a leaked overwrite or delete would
    // show afterwards. The balance stays unseeded and must still be absent at the end.
    ASSERT_TRUE(store->put(CF_META, key("pending_tx"), key("before")).has_value());
    ASSERT_TRUE(store->state_put(StateKey::nonce(a), encode_u64_be(3)).has_value());
    ASSERT_TRUE(store->set_main_hash_at(1, filled(1)).has_value());

    {
        // The owner itself writes nothing, so a later change could only come from a refused call.
        // The end of this block drops the guard and frees the slot.
        auto guard = begin_block_txn(*store);
        ASSERT_TRUE(guard.has_value());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto r = on_other_thread([&] { return c.op(*store); });
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.text);
        }
    }

    // Nothing changed, and once idle the other thread writes straight through.
    EXPECT_EQ(read(CF_META, "pending_tx"), key("before"));
    EXPECT_EQ(store->state_get(StateKey::nonce(a)).value(), encode_u64_be(3));
    EXPECT_EQ(store->get_main_hash_at_or_absent(1), filled(1));
    EXPECT_FALSE(store->get(CF_STATE_BALANCES, a.view()).value().has_value());
    // Repeats the kind of write refused above, which shows that the refusal depended on the open
    // transaction and not on the key or the thread.
    EXPECT_TRUE(on_other_thread([&] {
                    return store->put(CF_META, key("pending_tx"), key("after"));
                }).has_value());
    EXPECT_EQ(read(CF_META, "pending_tx"), key("after"));
}

TEST_F(StorageTxn, SecondBeginFailsOnAnyThreadAndLeavesTheFirstUsable) {
    auto guard = begin_block_txn(*store);
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(store->put(CF_META, key("k"), key("v")).has_value());

    // The owner gets no nested transaction: a second begin on the same thread fails just as it
    // does on another one.
    auto again = begin_block_txn(*store);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "another atomic block transaction is already active");
    // Only the bool is returned, so a guard handed out by mistake would be destroyed on the thread
    // that received it.
    auto elsewhere = on_other_thread([&] { return begin_block_txn(*store).has_value(); });
    EXPECT_FALSE(elsewhere);

    // Checks both halves of the first transaction: what it wrote before the failed begins is still
    // there, and it still accepts and commits new writes.
    EXPECT_EQ(read(CF_META, "k"), key("v"));
    ASSERT_TRUE(store->put(CF_META, key("k2"), key("v2")).has_value());
    ASSERT_TRUE(commit_block_txn(std::move(*guard)).has_value());
    EXPECT_EQ(read(CF_META, "k"), key("v"));
    EXPECT_EQ(read(CF_META, "k2"), key("v2"));
}

TEST_F(StorageTxn, DroppedGuardAbandonsEverything) {
    ASSERT_TRUE(store->put_undo(filled(1), UndoDelta{}).has_value());
    {
        auto guard = begin_block_txn(*store);
        ASSERT_TRUE(guard.has_value());
        ASSERT_TRUE(store->put(CF_META, key("k"), key("v")).has_value());
        ASSERT_TRUE(store->set_best_tip(filled(2)).has_value());
        // Taking an undo record reads it and deletes it in the overlay, so the second take finds
        // nothing although the database still holds the record. Abandoning must bring it back.
        EXPECT_TRUE(store->take_undo_or_absent(filled(1)).has_value());
        EXPECT_FALSE(store->take_undo_or_absent(filled(1)).has_value());
    }
    // No overlay left for the former owner, nothing in the database, the undo record in place.
    EXPECT_EQ(read(CF_META, "k"), std::nullopt);
    EXPECT_FALSE(store->get_best_tip_or_absent().has_value());
    EXPECT_TRUE(store->get(CF_UNDO, filled(1).view()).value().has_value());
    // The slot is idle again: another thread writes directly, and a new begin succeeds.
    EXPECT_TRUE(
        on_other_thread([&] { return store->put(CF_META, key("k"), key("o")); }).has_value());
    // The guard is a temporary here and is dropped at the end of the statement, which abandons
    // this transaction at once.
    EXPECT_TRUE(begin_block_txn(*store).has_value());
}

TEST_F(StorageTxn, EmptyTransactionCommitsAndCommittedGuardDropsQuietly) {
    ASSERT_TRUE(store->put(CF_META, key("k"), key("v")).has_value());
    {
        auto guard = begin_block_txn(*store);
        ASSERT_TRUE(guard.has_value());
        // The transaction passes from *guard to g and then into the commit, leaving two spent
        // guards that are destroyed at the end of the block. Their destructors must not disturb
        // the slot or the later transaction's data.
        BlockTxnGuard g = std::move(*guard);
        ASSERT_TRUE(commit_block_txn(std::move(g)).has_value());
        // A second transaction begun before the first guard object goes out of scope.
        auto next = begin_block_txn(*store);
        ASSERT_TRUE(next.has_value());
        ASSERT_TRUE(store->put(CF_META, key("k"), key("w")).has_value());
        ASSERT_TRUE(commit_block_txn(std::move(*next)).has_value());
    }
    // "w" comes from the second transaction; "v" here would mean that its commit was lost.
    EXPECT_EQ(read(CF_META, "k"), key("w"));
}

TEST_F(StorageTxn, CommitFromAnotherThreadIsRefusedAndAbandonsTheTransaction) {
    auto guard = begin_block_txn(*store);
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(store->put(CF_META, key("k"), key("v")).has_value());
    // Ownership belongs to the thread that began the transaction, so holding the guard is not
    // enough to commit it.
    auto r = on_other_thread([&] { return commit_block_txn(std::move(*guard)); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "atomic block transaction owner mismatch");
    // The refused guard was dropped unfinished and carried the owner: the transaction is gone.
    EXPECT_EQ(read(CF_META, "k"), std::nullopt);
    // An empty overlay alone would not prove the slot idle; a direct write accepted from another
    // thread does.
    EXPECT_TRUE(
        on_other_thread([&] { return store->put(CF_META, key("k"), key("o")); }).has_value());
}

TEST_F(StorageTxn, FailedCommitWriteStoresNothingOfTheBlock) {
    // The status returned by the hook decides the outcome of the commit. RocksDB prints this one
    // as "IO error: injected fault", which is the tail of the message expected below.
    store->set_commit_hook_for_test([] { return rocksdb::Status::IOError("injected fault"); });
    Block b;
    b.header.height = 1;
    {
        auto guard = begin_block_txn(*store);
        ASSERT_TRUE(guard.has_value());
        // Writes block, meta, main index, tip and state records, so a batch that landed only in
        // part would show in one of the checks.
        ASSERT_TRUE(store->put_block_by_hash(filled(1), b).has_value());
        ASSERT_TRUE(store->put_meta(filled(1), BlockMeta{1, {}, 0, {}, {}}).has_value());
        ASSERT_TRUE(store->set_main_hash_at(1, filled(1)).has_value());
        ASSERT_TRUE(store->set_best_tip(filled(1)).has_value());
        ASSERT_TRUE(store->state_put(StateKey::balance(filled(9)), encode_balance(5)).has_value());
        auto r = commit_block_txn(std::move(*guard));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "atomic block commit failed: IO error: injected fault");
    }
    // Run three times: by the former owner to show that its overlay is gone, by another thread,
    // and again after a later commit and reopen.
    auto nothing_stored = [&] {
        EXPECT_FALSE(store->get_block_by_hash_or_absent(filled(1)).has_value());
        EXPECT_FALSE(store->get_meta_or_absent(filled(1)).has_value());
        EXPECT_FALSE(store->get_main_hash_at_or_absent(1).has_value());
        EXPECT_FALSE(store->get_best_tip_or_absent().has_value());
        EXPECT_FALSE(store->last_height_or_absent().has_value());
        EXPECT_FALSE(store->state_get(StateKey::balance(filled(9))).value().has_value());
    };
    nothing_stored();
    on_other_thread(nothing_stored);

    // The slot is idle; the next transaction commits only its own writes.
    store->set_commit_hook_for_test({});
    // Uses height 2 so that the absence of height 1 can still be checked. last_height_or_absent
    // must stay empty too, so an index entry at height 2 alone does not give it a value.
    auto guard = begin_block_txn(*store);
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(store->set_main_hash_at(2, filled(2)).has_value());
    ASSERT_TRUE(commit_block_txn(std::move(*guard)).has_value());
    reopen();
    nothing_stored();
    EXPECT_EQ(store->get_main_hash_at_or_absent(2), filled(2));
}

// While the synced commit write runs, the transaction still owns the slot: another thread's
// write cannot land in between and then be overwritten by the batch.
TEST_F(StorageTxn, SlotStaysOccupiedUntilTheCommitWriteReturns) {
    // A two-way handshake under m: entered tells the test that the commit has reached its hook,
    // release lets the hook return. Both directions share cv, so each wait tests its own flag.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    // Runs on the applier's thread in the middle of the commit. Waiting releases m, which lets the
    // test thread see entered; the 30 s limit keeps a failed test from blocking the commit for
    // good.
    store->set_commit_hook_for_test([&] {
        std::unique_lock lk(m);
        entered = true;
        cv.notify_all();
        cv.wait_for(lk, 30s, [&] { return release; });
        return rocksdb::Status::OK();
    });

    // Errors are returned because gtest's ASSERT macros need a function returning void. The first
    // return spells out its type so that all the returns of the lambda deduce the same one.
    auto applier = std::async(std::launch::async, [&] {
        auto guard = begin_block_txn(*store);
        if (!guard) return std::expected<void, std::string>(std::unexpected(guard.error()));
        if (auto r = store->put(CF_META, key("pending_tx"), key("from block")); !r) return r;
        return commit_block_txn(std::move(*guard));
    });
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return entered; }));
    }

    // The three results are only collected here and checked after the release. A failing ASSERT at
    // this point would leave the test while the applier is still held in the hook, and the
    // future's destructor would have to wait for it.
    auto put = store->put(CF_META, key("pending_tx"), key("from peer"));
    auto del = store->del(CF_META, key("pending_tx"));
    auto begin = begin_block_txn(*store);
    {
        std::lock_guard lk(m);
        // Set under m so the hook cannot test the flag and then miss the notification before it
        // starts to wait.
        release = true;
    }
    cv.notify_all();
    ASSERT_EQ(applier.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(applier.get().has_value());

    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error(), TXN_WRITE_REFUSED);
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error(), TXN_DELETE_REFUSED);
    ASSERT_FALSE(begin.has_value());
    EXPECT_EQ(begin.error(), "another atomic block transaction is already active");
    // Neither the refused put nor the refused delete may take effect later, so the block's value
    // stands.
    EXPECT_EQ(read(CF_META, "pending_tx"), key("from block"));

    // After the write returned the slot is free.
    EXPECT_TRUE(store->put(CF_META, key("pending_tx"), key("from peer")).has_value());
    EXPECT_EQ(read(CF_META, "pending_tx"), key("from peer"));
}

// Resident memory of this process in KiB, from /proc/self/status.
long resident_kib() {
    // If the file cannot be opened or has no such line, the loop ends and the result is -1.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The label is six characters long; stol skips the blanks after it and stops at the unit,
        // so "VmRSS:   2048 kB" gives 2048.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A block application rewrites whole lists many times (every re-admitted item rewrites its
// pending list). The transaction must hold one value per key, not every value ever written.
TEST_F(StorageTxn, RewritingOneKeyKeepsOnlyTheLatestValueInMemory) {
    constexpr int REWRITES = 256;
    // One value is 1 MiB. Keeping all 256 rewrites would add about 256 MiB, keeping the latest
    // about 1 MiB, and the limit of 256 / 4 = 64 MiB lies well between the two.
    Bytes value(size_t{1} << 20);
    auto guard = begin_block_txn(*store);
    ASSERT_TRUE(guard.has_value());
    long before = resident_kib();
    // Rejects the -1 of an unreadable status, which would make the growth figure meaningless.
    ASSERT_GT(before, 0);
    for (int i = 0; i < REWRITES; ++i) {
        // Changing both ends makes each rewrite differ from the one before, so the final
        // comparison accepts only the last value, with 255 at both ends.
        value[0] = static_cast<uint8_t>(i);
        value.back() = static_cast<uint8_t>(i);
        ASSERT_TRUE(store->put(CF_META, key("pending_tx"), value).has_value());
    }
    long grown_mib = (resident_kib() - before) / 1024;
    EXPECT_LT(grown_mib, REWRITES / 4) << "every rewrite stayed in memory";
    ASSERT_TRUE(commit_block_txn(std::move(*guard)).has_value());
    reopen();
    EXPECT_EQ(read(CF_META, "pending_tx"), value);
}

TEST_F(StorageTxn, UndoTakenInsideATransactionIsGoneOnlyAfterCommit) {
    UndoDelta u;
    // One entry without a value is enough to make u differ from a default UndoDelta, so the
    // comparisons below check the content too.
    u.channel_set = {{{'a', 'b'}, std::nullopt}};
    auto guard = begin_block_txn(*store);
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(store->put_undo(filled(3), u).has_value());
    // Put and taken within one transaction: the first take is answered from the overlay, the
    // second meets the delete, and after the commit no record 3 may exist.
    EXPECT_EQ(store->take_undo_or_absent(filled(3)), u);
    EXPECT_FALSE(store->take_undo_or_absent(filled(3)).has_value());
    ASSERT_TRUE(store->put_undo(filled(4), u).has_value());
    ASSERT_TRUE(commit_block_txn(std::move(*guard)).has_value());
    EXPECT_FALSE(store->take_undo_or_absent(filled(3)).has_value());

    auto second = begin_block_txn(*store);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(store->take_undo_or_absent(filled(4)), u);
    // The owner has already taken record 4, yet other threads must find it until the commit.
    EXPECT_TRUE(
        on_other_thread([&] { return store->get(CF_UNDO, filled(4).view()).value(); }).has_value());
    ASSERT_TRUE(commit_block_txn(std::move(*second)).has_value());
    EXPECT_FALSE(store->get(CF_UNDO, filled(4).view()).value().has_value());
}

// A commit batch staged part-way (as block acceptance stages it while signatures are being
// verified) stores what a commit building it whole stores, whatever changes after staging:
// rewrites, deletes of staged keys, new keys, keys only read before, and values too large for
// the staged room.
TEST_F(StorageTxn, StagedBatchStoresWhatTheWholeCommitStores) {
    // One step of a scripted transaction. Size and fill matter only for a put, and a stage step
    // ignores its key.
    struct Op {
        char kind;  // 'p' put, 'd' delete, 'r' read, 's' stage
        std::string_view key;
        size_t size = 0;  // value bytes of a put
        uint8_t fill = 0;
    };
    struct Case {
        const char* name;
        std::vector<Op> ops;
    };
    // "stored" exists before each run; the other names start absent. In "staged twice", a and b
    // are put and staged and then a is deleted, so the dump must hold just b and the old "stored".
    const std::vector<Case> cases = {
        {"staged at the end", {{'p', "a", 3, 1}, {'p', "b", 5, 2}, {'d', "c"}, {'s', ""}}},
        {"rewritten after staging",
         {{'p', "a", 3, 1}, {'p', "b", 5, 2}, {'s', ""}, {'p', "a", 4, 7}, {'p', "d", 2, 3}}},
        {"deleted after staging", {{'p', "a", 3, 1}, {'s', ""}, {'d', "a"}, {'d', "stored"}}},
        {"put again after a staged delete", {{'d', "stored"}, {'s', ""}, {'p', "stored", 6, 9}}},
        {"staged twice", {{'p', "a", 3, 1}, {'s', ""}, {'p', "b", 1, 2}, {'s', ""}, {'d', "a"}}},
        {"more than the staged room", {{'p', "a", 3, 1}, {'s', ""}, {'p', "big", 1 << 20, 5}}},
        {"nothing staged", {{'p', "a", 3, 1}, {'d', "stored"}}},
        {"read before staging, written after",
         {{'r', "stored"}, {'r', "fresh"}, {'s', ""}, {'p', "stored", 4, 8}, {'p', "fresh", 2, 6}}},
        {"read after staging, then deleted",
         {{'p', "a", 3, 1}, {'s', ""}, {'r', "stored"}, {'r', "a"}, {'d', "stored"}}},
    };
    // Each run writes keys of its own prefix in the one store; the dump strips it.
    auto dump = [&](const std::string& prefix) {
        // Entries are named family/key without the run's prefix, which makes the dumps of two runs
        // directly comparable.
        std::map<std::string, std::string> out;
        for (std::string_view cf : {CF_META, CF_STATE_BALANCES}) {
            std::unique_ptr<rocksdb::Iterator> it(
                store->db()->NewIterator(rocksdb::ReadOptions(), store->cf_handle(cf)));
            // Seek lands on the first key not below the prefix, and since keys are sorted the loop
            // can stop at the first one without it. The iterator reads the database itself, so it
            // shows only committed data.
            for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next())
                out[std::string(cf) + "/" + it->key().ToString().substr(prefix.size())] =
                    it->value().ToString();
        }
        return out;
    };
    // Plays the same steps with or without the stage calls. It uses EXPECT throughout because the
    // lambda returns a value.
    auto run = [&](const Case& c, bool staging) {
        const std::string prefix = std::string(c.name) + (staging ? "/staged/" : "/whole/");
        auto k = [&](std::string_view name) { return key(prefix + std::string(name)); };
        EXPECT_TRUE(store->put(CF_META, k("stored"), key("old")).has_value());
        store->stage_commit_batch();  // outside a transaction: nothing to stage
        auto guard = begin_block_txn(*store);
        EXPECT_TRUE(guard.has_value());
        for (const Op& op : c.ops) {
            // Key b goes to a second family, so the batch has to cover more than one.
            const std::string_view cf = op.key == "b" ? CF_STATE_BALANCES : CF_META;
            if (op.kind == 'p') {
                EXPECT_TRUE(store->put(cf, k(op.key), Bytes(op.size, op.fill)).has_value());
            } else if (op.kind == 'd') {
                EXPECT_TRUE(store->del(cf, k(op.key)).has_value());
            } else if (op.kind == 'r') {
                // Checks only that the read succeeds, which it also does for an absent key. Its
                // purpose is to make the transaction remember the key before or after staging.
                EXPECT_TRUE(store->get(cf, k(op.key)).has_value());
            } else if (staging) {
                on_other_thread([&] { store->stage_commit_batch(); });  // not the owner: nothing
                store->stage_commit_batch();
            }
        }
        EXPECT_TRUE(commit_block_txn(std::move(*guard)).has_value());
        return dump(prefix);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c, true), run(c, false));
    }
}

// Block-sized transactions one right after another, and the store closed right after them:
// every record of each lands, whatever of the one before is still being freed.
TEST_F(StorageTxn, LargeTransactionsBackToBackStoreEveryRecord) {
    constexpr int KEYS = 5000;
    constexpr int ROUNDS = 3;
    // Names are unique across rounds: round 1, item 7 is "r1/7".
    auto name = [](int round, int i) {
        return "r" + std::to_string(round) + "/" + std::to_string(i);
    };
    for (int round = 0; round < ROUNDS; ++round) {
        auto guard = begin_block_txn(*store);
        ASSERT_TRUE(guard.has_value());
        for (int i = 0; i < KEYS; ++i) {
            // Reads the previous round's record inside the new transaction, where the overlay does
            // not have it, so it must already be found in the database.
            if (round > 0)
                ASSERT_EQ(read(CF_STATE_BALANCES, name(round - 1, i)), key(std::to_string(i)));
            ASSERT_TRUE(store->put(CF_STATE_BALANCES, key(name(round, i)), key(std::to_string(i))));
            // Stages after 2501 of the 5000 puts; the remaining 2499 have to be added to the batch
            // later.
            if (i == KEYS / 2) store->stage_commit_batch();
        }
        ASSERT_TRUE(commit_block_txn(std::move(*guard)).has_value());
    }
    // Closes the store straight after the last commit. The final round has not been read back
    // before, so this is its only check.
    reopen();
    for (int round = 0; round < ROUNDS; ++round)
        for (int i = 0; i < KEYS; ++i)
            ASSERT_EQ(read(CF_STATE_BALANCES, name(round, i)), key(std::to_string(i)));
}

// The owner's reads inside a transaction, some of them answered from what it read before,
// always give the latest write or else the stored value; another thread's reads, and the
// next transaction's after a commit or an abandon, give what is stored then.
TEST_F(StorageTxn, RepeatedReadsFollowTheTransactionsWritesAndEndWithIt) {
    struct Op {
        char kind;  // 'r' read, 'p' put, 'd' delete
        std::string_view key;
        std::string_view value = "";
    };
    struct Case {
        const char* name;
        std::vector<Op> ops;
    };
    // "a" starts as "old" and "none" starts absent. In "read, put, read" the owner must see "old",
    // then "new" twice: the remembered first read may not hide the put.
    const std::vector<Case> cases = {
        {"read, put, read", {{'r', "a"}, {'p', "a", "new"}, {'r', "a"}, {'r', "a"}}},
        {"read, delete, read", {{'r', "a"}, {'r', "a"}, {'d', "a"}, {'r', "a"}}},
        {"absent read, put, read", {{'r', "none"}, {'p', "none", "x"}, {'r', "none"}}},
        {"absent read twice", {{'r', "none"}, {'r', "none"}, {'r', "a"}}},
        {"delete, read, put, read", {{'d', "a"}, {'r', "a"}, {'p', "a", "y"}, {'r', "a"}}},
    };
    // Gives each of the ten passes its own prefix, "0/" to "9/", so that what one commits cannot
    // affect the next in the shared store.
    int run = 0;
    for (const Case& c : cases) {
        for (bool commit : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (commit ? ", committed" : ", abandoned"));
            const std::string prefix = std::to_string(run++) + "/";
            auto k = [&](std::string_view name) { return key(prefix + std::string(name)); };
            // Two models of the expected state: stored is what the database holds and other
            // threads see, latest is what the owner sees. They start equal, and only latest
            // follows the steps.
            std::map<std::string, std::optional<Bytes>> stored{{"a", key("old")}, {"none", {}}};
            ASSERT_TRUE(store->put(CF_STATE_BALANCES, k("a"), key("old")).has_value());
            auto latest = stored;
            {
                auto guard = begin_block_txn(*store);
                ASSERT_TRUE(guard.has_value());
                for (const Op& op : c.ops) {
                    const std::string name(op.key);
                    if (op.kind == 'p') {
                        ASSERT_TRUE(store->put(CF_STATE_BALANCES, k(op.key), key(op.value)));
                        latest[name] = key(op.value);
                    } else if (op.kind == 'd') {
                        ASSERT_TRUE(store->del(CF_STATE_BALANCES, k(op.key)));
                        latest[name] = std::nullopt;
                    } else {
                        EXPECT_EQ(store->get(CF_STATE_BALANCES, k(op.key)).value(), latest[name])
                            << name;
                        // Runs right after the owner's read of the same key, so an answer taken
                        // from the owner's overlay or remembered reads would show up here.
                        on_other_thread([&] {
                            EXPECT_EQ(store->get(CF_STATE_BALANCES, k(op.key)).value(),
                                      stored[name]);
                        });
                    }
                }
                // Without the commit, the guard is dropped at the end of this block and the writes
                // are abandoned.
                if (commit) ASSERT_TRUE(commit_block_txn(std::move(*guard)).has_value());
            }
            const auto& now = commit ? latest : stored;
            // Checks from inside a new transaction on the same thread, where leftovers of the last
            // one would surface. After "delete, read, put, read", a must be "y" if committed and
            // "old" if abandoned.
            auto guard = begin_block_txn(*store);
            ASSERT_TRUE(guard.has_value());
            for (const auto& [name, value] : now)
                EXPECT_EQ(store->get(CF_STATE_BALANCES, k(name)).value(), value) << name;
        }
    }
}

}  // namespace
}  // namespace varnok
