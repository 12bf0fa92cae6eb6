// The chain database: one RocksDB with fourteen named column families and the pending pool's
// family (CF_POOL_ITEMS), the generic record operations, the single atomic block transaction
// and the named block, index and undo records.
//
//   auto store = Storage::open("./varnok_db");         // fatal on failure
//   auto guard = begin_block_txn(*store);               // this thread now owns the transaction
//   store->put(CF_META, as_bytes("k"), value);          // deferred into the transaction
//   auto done = commit_block_txn(std::move(*guard));    // one synced write, or nothing at all
//
// Reads of named records come in two forms. `read_X` is strict: absent only when the record is
// missing, an error naming the record when it cannot be read or decoded. `X_or_absent` swallows
// errors: a failed read or a record that does not decode reads as absent, as a missing one does.
//
// Thread safety: every method may be called from any thread. While a block transaction is
// active, the owner thread's reads see its own writes and its writes are deferred; every other
// thread reads the committed database and has its puts and deletes refused. Outside a
// transaction a put or delete is a direct write that holds no lock while it lands; a
// transaction begins once no direct write is in flight.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "block.h"
#include "storage/records.h"
#include "types.h"

// The database's own types, declared only: its headers cost every includer seconds of compile
// time, so the units that use the database directly include them.
namespace rocksdb {
class ColumnFamilyHandle;
class DB;
class Status;
class WriteBatch;
}  // namespace rocksdb

namespace varnok {

// Column family names, in the order they are declared at opening.
inline constexpr std::string_view CF_META = "meta";
inline constexpr std::string_view CF_BLOCKS = "blocks";
inline constexpr std::string_view CF_HASH2HEIGHT = "hash2height";
inline constexpr std::string_view CF_STATE_BALANCES = "state_balances";
inline constexpr std::string_view CF_CHANNELS = "channels";
inline constexpr std::string_view CF_PENDING_REWARDS_BY_HEIGHT = "pending_rewards_by_height";
inline constexpr std::string_view CF_PENDING_REWARDS_BY_ADDR = "pending_rewards_by_addr";
inline constexpr std::string_view CF_STATE_NONCES = "state_nonces";
inline constexpr std::string_view CF_BLOCKS_BY_HASH = "blocks_by_hash";
inline constexpr std::string_view CF_META_BY_HASH = "meta_by_hash";
inline constexpr std::string_view CF_MAIN_INDEX = "main_index";
inline constexpr std::string_view CF_CHILDREN = "children";
inline constexpr std::string_view CF_UNDO = "undo";
inline constexpr std::string_view CF_BEST_TIP = "best_tip";

inline constexpr std::array<std::string_view, 14> COLUMN_FAMILIES = {
    CF_META,
    CF_BLOCKS,
    CF_HASH2HEIGHT,
    CF_STATE_BALANCES,
    CF_CHANNELS,
    CF_PENDING_REWARDS_BY_HEIGHT,
    CF_PENDING_REWARDS_BY_ADDR,
    CF_STATE_NONCES,
    CF_BLOCKS_BY_HASH,
    CF_META_BY_HASH,
    CF_MAIN_INDEX,
    CF_CHILDREN,
    CF_UNDO,
    CF_BEST_TIP,
};

// The pending pool's items, one record each (see pool/pool.h); opened after the fourteen.
inline constexpr std::string_view CF_POOL_ITEMS = "pool_items";

// Keys of the `meta` family and the one key of `best_tip`.
inline constexpr std::string_view META_LAST_HEIGHT = "last_height";
inline constexpr std::string_view META_APPLYING_BLOCK = "applying_block_v1";
inline constexpr std::string_view META_MATURITY_SWEPT_TO = "maturity_swept_to";
// The pool's lists of the older stored form, read once and converted at loading.
inline constexpr std::string_view META_PENDING_TX = "pending_tx";
inline constexpr std::string_view META_PENDING_PUB = "pending_pub";
inline constexpr std::string_view META_PENDING_PRIV = "pending_priv";
inline constexpr std::string_view BEST_TIP_KEY = "tip";

// Refusal texts for another thread's write during an active block transaction.
inline constexpr std::string_view TXN_WRITE_REFUSED =
    "consensus-state write attempted outside the active block transaction";
inline constexpr std::string_view TXN_DELETE_REFUSED =
    "consensus-state delete attempted outside the active block transaction";

// The key of one piece of consensus state, mapped to a column family and key bytes.
struct StateKey {
    struct Balance {
        H256 addr;
    };
    struct Nonce {
        H256 addr;
    };
    struct ChannelOwner {
        Bytes name;
    };
    struct RewardsByHeight {
        uint64_t height = 0;
    };
    struct RewardsByAddr {
        H256 addr;
    };
    std::variant<Balance, Nonce, ChannelOwner, RewardsByHeight, RewardsByAddr> kind;

    static StateKey balance(const H256& addr) { return {Balance{addr}}; }
    static StateKey nonce(const H256& addr) { return {Nonce{addr}}; }
    static StateKey channel_owner(ByteView name) {
        return {ChannelOwner{Bytes(name.begin(), name.end())}};
    }
    static StateKey rewards_by_height(uint64_t h) { return {RewardsByHeight{h}}; }
    static StateKey rewards_by_addr(const H256& addr) { return {RewardsByAddr{addr}}; }

    // Column family holding this kind of state.
    std::string_view cf() const;
    // Key bytes within that family (address, channel name, or 8-byte big-endian height).
    Bytes key_bytes() const;
};

// The active transaction: owner thread and the latest operation per (family, key). Lives only
// inside the transaction slot of a Storage.
//
// Only the latest operation per key is kept; the commit builds its write batch from them. A
// batch of every operation in call order would store the same result, but a block application
// rewrites whole pending lists once per re-admitted item, and such a batch grows with the
// square of the block's item count. The batch may be staged before the commit (see
// Storage::stage_commit_batch); the commit then appends the operations made since, and a
// key's later entry in a batch replaces its earlier one.
struct AtomicBlockTxn {
    // The latest operation on a key, or (seq 0) a small record the owner read from the
    // database and has not changed. Nothing else writes while the transaction is active, so
    // such a key is read once, and a later put reuses its entry.
    struct Op {
        rocksdb::ColumnFamilyHandle* cf = nullptr;
        std::optional<Bytes> value;  // empty = pending delete, or absent when read
        uint64_t seq = 0;            // number of the latest operation on the key; 0: read only
    };
    using Entry = std::pair<const std::string, Op>;
    std::thread::id owner;
    // Composite key: family name, a NUL byte, key bytes.
    std::unordered_map<std::string, Op> overlay;
    uint64_t last_seq = 0;
    // The batch of every operation numbered up to staged_seq, once staged, and the entries
    // changed since then.
    std::unique_ptr<rocksdb::WriteBatch> staged;
    uint64_t staged_seq = 0;
    std::vector<const Entry*> changed_since_staged;
    // Set while the synced commit write runs; the slot stays occupied until it returns.
    bool committing = false;
};

class BlockTxnGuard;

// State kept beside a store that takes part in its block transaction (the pending pool's
// in-memory copy). The transaction calls run on its owner thread with no store lock held.
class StoreCompanion {
public:
    virtual ~StoreCompanion() = default;
    // Before the commit write; may still put into the transaction.
    virtual void before_commit() = 0;
    // The transaction ended: committed, or abandoned or failed.
    virtual void after_txn(bool committed) = 0;
    // Before the database closes.
    virtual void close() = 0;
};

class Storage {
public:
    // Opens (creating when missing) the database with all families; any failure is fatal
    // with a message that begins "open rocksdb".
    static std::unique_ptr<Storage> open(const std::string& path);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // --- generic, transaction-aware record operations ---
    // Point read; the owner thread of an active transaction reads through its overlay.
    std::expected<std::optional<Bytes>, std::string> get(std::string_view cf, ByteView key);
    // Put; deferred for the owner, refused for other threads, else a direct unsynced write.
    std::expected<void, std::string> put(std::string_view cf, ByteView key, ByteView value);
    // The same; a deferred put keeps the value itself instead of a copy.
    std::expected<void, std::string> put(std::string_view cf, ByteView key, Bytes&& value);
    // Delete; same routing as put.
    std::expected<void, std::string> del(std::string_view cf, ByteView key);

    // The same three addressed by a StateKey.
    std::expected<std::optional<Bytes>, std::string> state_get(const StateKey& key);
    std::expected<void, std::string> state_put(const StateKey& key, ByteView value);
    std::expected<void, std::string> state_del(const StateKey& key);

    // --- block, metadata and index records ---
    // Puts the encoded block under its hash in `blocks_by_hash`.
    std::expected<void, std::string> put_block_by_hash(const H256& hash, const Block& block);
    // Block by hash; absent when missing, unreadable or undecodable.
    std::optional<Block> get_block_by_hash_or_absent(const H256& hash);
    // Block by hash; absent only when missing, an error naming the record when it cannot be
    // read or decoded.
    std::expected<std::optional<Block>, std::string> read_block_by_hash(const H256& hash);
    // Puts the 112-byte metadata under the hash.
    std::expected<void, std::string> put_meta(const H256& hash, const BlockMeta& meta);
    // Metadata by hash; absent when missing, unreadable or shorter than 112 bytes.
    std::optional<BlockMeta> get_meta_or_absent(const H256& hash);
    // Metadata by hash; absent only when missing, an error naming the record otherwise.
    std::expected<std::optional<BlockMeta>, std::string> read_meta(const H256& hash);
    // main_index[height] = hash.
    std::expected<void, std::string> set_main_hash_at(uint64_t height, const H256& hash);
    // Deletes main_index[height].
    std::expected<void, std::string> del_main_hash_at(uint64_t height);
    // main_index[height]; absent when missing, unreadable or not exactly 32 bytes.
    std::optional<H256> get_main_hash_at_or_absent(uint64_t height);
    // main_index[height]; absent only when missing, an error naming the record otherwise.
    std::expected<std::optional<H256>, std::string> read_main_hash_at(uint64_t height);
    // best_tip["tip"] = hash, then "last_height" = its metadata's height when it has metadata.
    std::expected<void, std::string> set_best_tip(const H256& hash);
    // best_tip["tip"]; absent when missing, unreadable or not exactly 32 bytes.
    std::optional<H256> get_best_tip_or_absent();
    // best_tip["tip"]; absent only when missing, an error naming the record otherwise.
    std::expected<std::optional<H256>, std::string> read_best_tip();
    // meta["last_height"]; absent when missing, unreadable or not exactly 8 bytes.
    std::optional<uint64_t> last_height_or_absent();
    // meta["last_height"]; absent only when missing, an error naming the record otherwise.
    std::expected<std::optional<uint64_t>, std::string> read_last_height();
    // Appends child to the parent's child list unless already listed.
    std::expected<void, std::string> add_child(const H256& parent, const H256& child);
    // Genesis-only records (blocks, hash2height) and `last_height` (the given one, else
    // `height`) in one direct unsynced batch, past the transaction slot; failures are fatal.
    void save_block(uint64_t height, const Block& block, const H256& hash,
                    std::optional<uint64_t> last_height = std::nullopt);
    // blocks[height] read straight from the database; any failure reads as absent.
    std::optional<Block> load_block_or_absent(uint64_t height);

    // --- undo records ---
    // Puts the encoded undo record under the block hash (overwrites).
    std::expected<void, std::string> put_undo(const H256& hash, const UndoDelta& undo);
    // The same with the block's items as the included item lists (encode_undo_with_items).
    std::expected<void, std::string> put_undo(const H256& hash, const UndoDelta& undo,
                                              const Block& included);
    // Reads, deletes (ignoring the result) and decodes the record; absent on any problem.
    std::optional<UndoDelta> take_undo_or_absent(const H256& hash);

    // --- direct database access, for start-up maintenance, scans and iterators ---
    // The open database, for reads and iterators; writes go through write_batch.
    rocksdb::DB* db() const { return db_; }
    // Writes the batch straight to the database (synced when asked), past the transaction
    // slot; refused while a transaction is active.
    std::expected<void, std::string> write_batch(rocksdb::WriteBatch& batch, bool sync);
    // Handle of a family by name, nullptr when unknown.
    rocksdb::ColumnFamilyHandle* cf_handle(std::string_view name) const;
    // Handle of a family by name, or "CF not found: " + name.
    std::expected<rocksdb::ColumnFamilyHandle*, std::string> find_cf(std::string_view name) const;

    // Builds the commit's write batch from what the calling thread's transaction holds now,
    // so that the commit only adds what changes after; nothing when the thread owns no
    // transaction. Block acceptance calls it while the signatures are still being verified.
    void stage_commit_batch();

    // The calling thread's relation to the active transaction: none active (or its own in
    // its commit write), its owner, or another thread's.
    enum class TxnRole { None, Owner, Other };
    TxnRole txn_role();
    // The store's companion, made by `make` on first use; the same one after that.
    StoreCompanion& companion(const std::function<std::unique_ptr<StoreCompanion>(Storage&)>& make);

    // Test seam: runs in place of the start of the synced commit write; a non-ok status fails
    // the commit with that status and skips the write. Empty function = no hook.
    void set_commit_hook_for_test(std::function<rocksdb::Status()> hook);
    // Test seam: called with the family and key of every `get`, under the store's lock, so it
    // must not call the store. Empty function = no hook.
    void set_get_hook_for_test(std::function<void(std::string_view, ByteView)> hook);
    // Test seam: called after every database write this store makes (direct or commit) with
    // the batch and whether it was synced, on the writing thread, no lock held. A direct
    // write counts as in flight until the hook returns. Empty function = no hook.
    using WriteHook = std::function<void(const rocksdb::WriteBatch&, bool synced)>;
    void set_write_hook_for_test(WriteHook hook);

private:
    Storage() = default;
    friend std::expected<BlockTxnGuard, std::string> begin_block_txn(Storage& store);
    friend std::expected<void, std::string> commit_block_txn(BlockTxnGuard guard);
    friend class BlockTxnGuard;

    // Discards the active transaction when it belongs to owner and is not committing.
    void abort_txn(std::thread::id owner);
    // One direct write: counted in flight under the slot mutex, written without it.
    std::expected<void, std::string> direct_write(rocksdb::WriteBatch& batch, bool sync,
                                                  std::string_view refused);
    // A put of a ByteView (copied) or of a Bytes rvalue (kept).
    template <class V>
    std::expected<void, std::string> put_value(std::string_view cf, ByteView key, V&& value);
    // The write itself and the write hook; no lock held. A write the database fails is fatal,
    // as is a failure of its own flushes and compactions: nothing is written after it.
    rocksdb::Status write_and_report(rocksdb::WriteBatch& batch, bool sync);
    // Frees a finished transaction; a large one on a thread of its own: a block's holds tens
    // of thousands of records and its whole batch, and freeing them is no part of the commit.
    void retire(std::unique_ptr<AtomicBlockTxn> txn);
    // The owner's entry for the key, added when missing, numbered as the latest operation;
    // its value is the caller's to set. Under slot_mutex_.
    AtomicBlockTxn::Entry& change_entry(std::string_view cf, ByteView key,
                                        rocksdb::ColumnFamilyHandle* h);

    rocksdb::DB* db_ = nullptr;
    std::vector<rocksdb::ColumnFamilyHandle*> handles_;
    std::map<std::string, rocksdb::ColumnFamilyHandle*, std::less<>> cf_by_name_;

    // Held only for bookkeeping, never across a database write.
    std::mutex slot_mutex_;
    std::condition_variable direct_idle_;
    size_t direct_writes_ = 0;  // direct writes in flight; a transaction begins at none
    std::unique_ptr<AtomicBlockTxn> slot_;
    std::function<rocksdb::Status()> commit_hook_;
    std::function<void(std::string_view, ByteView)> get_hook_;
    WriteHook write_hook_;
    std::mutex companion_mutex_;
    std::unique_ptr<StoreCompanion> companion_;
    // The companion's pointer, readable without its mutex once made.
    std::atomic<StoreCompanion*> companion_ptr_{nullptr};
    std::mutex retire_mutex_;
    std::thread retiring_;  // the one freeing the last finished transaction
};

// Ownership of the active block transaction; dropped unfinished, it abandons the transaction.
class BlockTxnGuard {
public:
    BlockTxnGuard(BlockTxnGuard&& other) noexcept;
    BlockTxnGuard& operator=(BlockTxnGuard&& other) noexcept;
    BlockTxnGuard(const BlockTxnGuard&) = delete;
    BlockTxnGuard& operator=(const BlockTxnGuard&) = delete;
    ~BlockTxnGuard();

    // True once a commit consumed it (successful or failed write).
    bool finished() const { return finished_; }
    std::thread::id owner() const { return owner_; }

private:
    BlockTxnGuard(Storage& store, std::thread::id owner) : store_(&store), owner_(owner) {}
    friend std::expected<BlockTxnGuard, std::string> begin_block_txn(Storage& store);
    friend std::expected<void, std::string> commit_block_txn(BlockTxnGuard guard);

    Storage* store_ = nullptr;
    std::thread::id owner_;
    bool finished_ = false;
};

// Begins the store's one transaction, owned by the calling thread; fails with "another atomic
// block transaction is already active" when one exists.
std::expected<BlockTxnGuard, std::string> begin_block_txn(Storage& store);

// Writes the whole transaction as one synced batch and ends it; the guard is consumed.
std::expected<void, std::string> commit_block_txn(BlockTxnGuard guard);

}  // namespace varnok
