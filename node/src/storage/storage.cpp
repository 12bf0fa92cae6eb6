#include "storage/storage.h"

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/listener.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <type_traits>

#include "log/escape.h"
#include "log/log.h"

namespace varnok {
namespace {

rocksdb::Slice slice(ByteView b) {
    return rocksdb::Slice(reinterpret_cast<const char*>(b.data()), b.size());
}

rocksdb::Slice slice(std::string_view s) {
    return rocksdb::Slice(s.data(), s.size());
}

// Overlay key: the family name, a NUL (never part of a family name), then the key bytes.
std::string overlay_key(std::string_view cf, ByteView key) {
    std::string k;
    k.reserve(cf.size() + 1 + key.size());
    k.append(cf);
    k.push_back('\0');
    k.append(reinterpret_cast<const char*>(key.data()), key.size());
    return k;
}

// The same in a buffer of the calling thread, for lookups: a key is allocated only when it
// is added. Valid until the thread's next call.
const std::string& overlay_key_scratch(std::string_view cf, ByteView key) {
    thread_local std::string k;
    k.assign(cf);
    k.push_back('\0');
    k.append(reinterpret_cast<const char*>(key.data()), key.size());
    return k;
}

// The text of a record that exists but cannot be read or decoded.
std::string record_error(std::string_view cf, std::string_view what, const std::string& why) {
    return "storage is corrupted: " + std::string(cf) + " record " + std::string(what) + ": " + why;
}

// Upper bound of what a write batch adds to a key and value: a tag, a family id and two
// lengths, each a varint of at most 5 bytes.
constexpr size_t BATCH_ENTRY_OVERHEAD = 16;

[[noreturn]] void open_failed(const std::string& why) {
    fatal("open rocksdb: " + why);
}

// The database's status at opening, with the cause in words where the library's text alone
// does not say it.
std::string open_failure_text(const rocksdb::Status& s, const std::string& path) {
    std::string text = s.ToString();
    if (s.IsIOError() && text.find("While lock file") != std::string::npos) {
        return "the chain database " + path + " is in use by another varnok process (" + text + ")";
    }
    if (s.IsCorruption()) return "the chain database " + path + " is damaged (" + text + ")";
    if (s.IsIOError() && (text.find("Permission denied") != std::string::npos ||
                          text.find("Read-only file system") != std::string::npos)) {
        return "the chain database " + path + " cannot be written (" + text + ")";
    }
    if (s.IsIOError() && text.find("No space left on device") != std::string::npos) {
        return "the disk holding the chain database " + path + " is full (" + text + ")";
    }
    return text;
}

// A write or sync the database could not complete (a full disk, an I/O error) leaves the
// library's files in a state where any further write may trip its own assertions. The node
// ends at the first such failure, through the fatal path; the atomic block transaction and
// start-up repair make the restart consistent.
[[noreturn]] void write_failed(std::string_view what, const rocksdb::Status& s) {
    fatal("database write failed (" + std::string(what) + "): " + s.ToString());
}

std::string_view background_reason(rocksdb::BackgroundErrorReason reason) {
    switch (reason) {
        case rocksdb::BackgroundErrorReason::kFlush:
            return "flush";
        case rocksdb::BackgroundErrorReason::kCompaction:
            return "compaction";
        case rocksdb::BackgroundErrorReason::kWriteCallback:
            return "write";
        case rocksdb::BackgroundErrorReason::kMemTable:
            return "memtable";
        case rocksdb::BackgroundErrorReason::kManifestWrite:
            return "manifest write";
        case rocksdb::BackgroundErrorReason::kFlushNoWAL:
            return "flush";
        case rocksdb::BackgroundErrorReason::kManifestWriteNoWAL:
            return "manifest write";
    }
    return "background";
}

// The library's own threads (flushes, compactions) report their failures here, before any
// recovery attempt of the library writes again.
class FatalOnBackgroundError final : public rocksdb::EventListener {
public:
    const char* Name() const override { return "FatalOnBackgroundError"; }
    void OnBackgroundError(rocksdb::BackgroundErrorReason reason,
                           rocksdb::Status* bg_error) override {
        if (bg_error != nullptr && !bg_error->ok()) {
            write_failed(background_reason(reason), *bg_error);
        }
    }
};

// The database library's own diagnostic lines go to the node's log at trace level. Its file
// logger would otherwise write them to varnok_db/LOG, and on a full disk it aborts the process
// at the line after the first one that failed, before the node can say why.
class DatabaseInfoLog final : public rocksdb::Logger {
public:
    using rocksdb::Logger::Logv;
    void Logv(const char* format, va_list ap) override {
        if (!log_enabled(LogLevel::Trace)) return;
        va_list copy;
        va_copy(copy, ap);
        char small[512];
        int n = std::vsnprintf(small, sizeof small, format, copy);
        va_end(copy);
        if (n < 0) return;
        std::string line;
        if (static_cast<size_t>(n) < sizeof small) {
            line.assign(small, static_cast<size_t>(n));
        } else {
            line.resize(static_cast<size_t>(n) + 1);
            std::vsnprintf(line.data(), line.size(), format, ap);
            line.resize(static_cast<size_t>(n));
        }
        VLOG_TRACE("varnok::rocksdb", escape_control(line));
    }
};

}  // namespace

// ---------------------------------------------------------------- StateKey

std::string_view StateKey::cf() const {
    struct V {
        std::string_view operator()(const Balance&) const { return CF_STATE_BALANCES; }
        std::string_view operator()(const Nonce&) const { return CF_STATE_NONCES; }
        std::string_view operator()(const ChannelOwner&) const { return CF_CHANNELS; }
        std::string_view operator()(const RewardsByHeight&) const {
            return CF_PENDING_REWARDS_BY_HEIGHT;
        }
        std::string_view operator()(const RewardsByAddr&) const {
            return CF_PENDING_REWARDS_BY_ADDR;
        }
    };
    return std::visit(V{}, kind);
}

Bytes StateKey::key_bytes() const {
    struct V {
        Bytes addr(const H256& a) const { return Bytes(a.bytes.begin(), a.bytes.end()); }
        Bytes operator()(const Balance& k) const { return addr(k.addr); }
        Bytes operator()(const Nonce& k) const { return addr(k.addr); }
        Bytes operator()(const ChannelOwner& k) const { return k.name; }
        Bytes operator()(const RewardsByHeight& k) const { return encode_u64_be(k.height); }
        Bytes operator()(const RewardsByAddr& k) const { return addr(k.addr); }
    };
    return std::visit(V{}, kind);
}

// ---------------------------------------------------------------- opening and closing

// The pending lists of the older form in `meta` (read once and converted to the pool's own
// family) grow to megabytes. Kept in the table files, each would share a data block with the
// small records beside it ("last_height" and the block markers), and every read of one of
// those would load and decompress the whole block. Values of 4 KiB and
// more go to blob files instead; their bytes are the same, and a database written either way
// opens either way.
// The lists are rewritten whole, so a memtable of `meta` holds mostly their superseded
// versions until it is flushed: a small one flushes sooner and keeps the node's memory near
// one copy of each list, where the default size held up to twice 64 MiB of old copies.
// The log files: a family keeps every log file since its oldest unflushed write, so a rarely
// written one would pin them all while the busy ones fill new files. Past this total the
// families holding the oldest file are flushed and the file goes.
namespace {
constexpr size_t META_WRITE_BUFFER_BYTES = 8 << 20;
constexpr uint64_t MAX_TOTAL_WAL_BYTES = 32 << 20;

rocksdb::ColumnFamilyOptions column_family_options(std::string_view name) {
    rocksdb::ColumnFamilyOptions o;
    if (name == CF_META) {
        o.enable_blob_files = true;
        o.min_blob_size = 4096;
        o.enable_blob_garbage_collection = true;
        o.write_buffer_size = META_WRITE_BUFFER_BYTES;
    }
    return o;
}
}  // namespace

std::unique_ptr<Storage> Storage::open(const std::string& path) {
    if (path.find('\0') != std::string::npos) open_failed("path contains a NUL byte");

    rocksdb::Options options;
    options.create_if_missing = true;
    options.create_missing_column_families = true;
    options.listeners.push_back(std::make_shared<FatalOnBackgroundError>());
    options.info_log = std::make_shared<DatabaseInfoLog>();
    options.max_total_wal_size = MAX_TOTAL_WAL_BYTES;

    std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
    for (std::string_view name : COLUMN_FAMILIES)
        descriptors.emplace_back(std::string(name), column_family_options(name));
    descriptors.emplace_back(std::string(CF_POOL_ITEMS), column_family_options(CF_POOL_ITEMS));
    bool has_default = false;
    for (const auto& d : descriptors) has_default |= d.name == rocksdb::kDefaultColumnFamilyName;
    if (!has_default)
        descriptors.emplace_back(rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions());

    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) open_failed("cannot create directory " + path + ": " + ec.message());

    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    rocksdb::DB* db = nullptr;
    rocksdb::Status s =
        rocksdb::DB::Open(rocksdb::DBOptions(options), path, descriptors, &handles, &db);
    if (!s.ok()) open_failed(open_failure_text(s, path));
    if (db == nullptr) open_failed("the database library returned no database");

    std::unique_ptr<Storage> store(new Storage());
    store->db_ = db;
    store->handles_ = handles;
    if (handles.size() != descriptors.size()) open_failed("column family handle missing");
    for (size_t i = 0; i < descriptors.size(); ++i) {
        if (handles[i] == nullptr)
            open_failed("column family handle missing: " + descriptors[i].name);
        store->cf_by_name_.emplace(descriptors[i].name, handles[i]);
    }
    return store;
}

Storage::~Storage() {
    {
        std::lock_guard lk(retire_mutex_);
        if (retiring_.joinable()) retiring_.join();
    }
    if (db_ == nullptr) return;
    if (companion_) companion_->close();
    companion_.reset();
    // Every family's memtable to its table files, so that what the store holds does not
    // depend on the log files once it is closed. A failure leaves the log to replay.
    rocksdb::FlushOptions flush;
    flush.wait = true;
    (void)db_->Flush(flush, handles_);
    // Family handles go first; the database closes after them.
    for (auto* h : handles_)
        if (h != nullptr) db_->DestroyColumnFamilyHandle(h);
    handles_.clear();
    cf_by_name_.clear();
    db_->Close();
    delete db_;
    db_ = nullptr;
}

rocksdb::ColumnFamilyHandle* Storage::cf_handle(std::string_view name) const {
    auto it = cf_by_name_.find(name);
    return it == cf_by_name_.end() ? nullptr : it->second;
}

std::expected<rocksdb::ColumnFamilyHandle*, std::string> Storage::find_cf(
    std::string_view name) const {
    if (auto* h = cf_handle(name)) return h;
    return std::unexpected("CF not found: " + std::string(name));
}

Storage::TxnRole Storage::txn_role() {
    std::lock_guard lk(slot_mutex_);
    if (!slot_) return TxnRole::None;
    if (slot_->owner != std::this_thread::get_id()) return TxnRole::Other;
    return slot_->committing ? TxnRole::None : TxnRole::Owner;
}

StoreCompanion& Storage::companion(
    const std::function<std::unique_ptr<StoreCompanion>(Storage&)>& make) {
    if (StoreCompanion* c = companion_ptr_.load(std::memory_order_acquire)) return *c;
    std::lock_guard lk(companion_mutex_);
    if (!companion_) {
        companion_ = make(*this);
        companion_ptr_.store(companion_.get(), std::memory_order_release);
    }
    return *companion_;
}

void Storage::set_commit_hook_for_test(std::function<rocksdb::Status()> hook) {
    std::lock_guard lk(slot_mutex_);
    commit_hook_ = std::move(hook);
}

void Storage::set_get_hook_for_test(std::function<void(std::string_view, ByteView)> hook) {
    std::lock_guard lk(slot_mutex_);
    get_hook_ = std::move(hook);
}

// ---------------------------------------------------------------- generic operations

std::expected<std::optional<Bytes>, std::string> Storage::get(std::string_view cf, ByteView key) {
    AtomicBlockTxn* own = nullptr;
    {
        std::lock_guard lk(slot_mutex_);
        if (get_hook_) get_hook_(cf, key);
        if (slot_ && slot_->owner == std::this_thread::get_id()) {
            const std::string& composite = overlay_key_scratch(cf, key);
            if (auto it = slot_->overlay.find(composite); it != slot_->overlay.end())
                return it->second.value;
            own = slot_.get();
        }
    }
    auto h = find_cf(cf);
    if (!h) return std::unexpected(h.error());
    // Read into a pinned slice: the value is copied once, into the result.
    rocksdb::PinnableSlice value;
    rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), *h, slice(key), &value);
    std::optional<Bytes> out;
    if (s.ok()) {
        const auto* p = reinterpret_cast<const uint8_t*>(value.data());
        out.emplace(p, p + value.size());
    } else if (!s.IsNotFound()) {
        return std::unexpected(s.ToString());
    }
    // Only the owner changes its transaction's maps, and it is this thread. Small records
    // only (state, metadata): a block body read back is not kept twice.
    constexpr size_t KEPT_READ_BYTES = 1024;
    if (own && (!out || out->size() <= KEPT_READ_BYTES)) {
        std::lock_guard lk(slot_mutex_);
        if (slot_.get() == own)
            own->overlay.try_emplace(overlay_key(cf, key), AtomicBlockTxn::Op{*h, out, 0});
    }
    return out;
}

void Storage::set_write_hook_for_test(WriteHook hook) {
    std::lock_guard lk(slot_mutex_);
    write_hook_ = std::move(hook);
}

rocksdb::Status Storage::write_and_report(rocksdb::WriteBatch& batch, bool sync) {
    rocksdb::WriteOptions options;
    options.sync = sync;
    rocksdb::Status s = db_->Write(options, &batch);
    if (!s.ok()) write_failed(sync ? "synced write" : "write", s);
    WriteHook hook;
    {
        std::lock_guard lk(slot_mutex_);
        hook = write_hook_;
    }
    if (s.ok() && hook) hook(batch, sync);
    return s;
}

// A direct write is counted in flight under the slot mutex and written without it, so reads
// never wait behind it; a transaction begins only once no direct write is in flight (its reads
// would miss the write and its commit overwrite it).
std::expected<void, std::string> Storage::direct_write(rocksdb::WriteBatch& batch, bool sync,
                                                       std::string_view refused) {
    {
        std::lock_guard lk(slot_mutex_);
        if (slot_) return std::unexpected(std::string(refused));
        ++direct_writes_;
    }
    struct Done {
        Storage& store;
        ~Done() {
            std::lock_guard lk(store.slot_mutex_);
            if (--store.direct_writes_ == 0) store.direct_idle_.notify_all();
        }
    } done{*this};
    rocksdb::Status s = write_and_report(batch, sync);
    if (!s.ok()) return std::unexpected(s.ToString());
    return {};
}

std::expected<void, std::string> Storage::write_batch(rocksdb::WriteBatch& batch, bool sync) {
    return direct_write(batch, sync, TXN_WRITE_REFUSED);
}

std::expected<void, std::string> Storage::put(std::string_view cf, ByteView key, ByteView value) {
    return put_value(cf, key, value);
}

std::expected<void, std::string> Storage::put(std::string_view cf, ByteView key, Bytes&& value) {
    return put_value(cf, key, std::move(value));
}

AtomicBlockTxn::Entry& Storage::change_entry(std::string_view cf, ByteView key,
                                             rocksdb::ColumnFamilyHandle* h) {
    AtomicBlockTxn& txn = *slot_;
    auto it = txn.overlay.find(overlay_key_scratch(cf, key));
    if (it == txn.overlay.end())
        it = txn.overlay.emplace(overlay_key(cf, key), AtomicBlockTxn::Op{}).first;
    // Its first change since the batch was staged: the commit adds it.
    if (txn.staged && it->second.seq <= txn.staged_seq) txn.changed_since_staged.push_back(&*it);
    it->second.cf = h;
    it->second.seq = ++txn.last_seq;
    return *it;
}

template <class V>
std::expected<void, std::string> Storage::put_value(std::string_view cf, ByteView key, V&& value) {
    auto h = find_cf(cf);
    {
        std::lock_guard lk(slot_mutex_);
        if (slot_) {
            if (slot_->owner != std::this_thread::get_id() || slot_->committing)
                return std::unexpected(std::string(TXN_WRITE_REFUSED));
            if (!h) return std::unexpected(h.error());
            AtomicBlockTxn::Op& op = change_entry(cf, key, *h).second;
            if constexpr (std::is_same_v<V, Bytes>) {
                op.value = std::move(value);
            } else if (op.value) {
                op.value->assign(value.begin(), value.end());  // reuses the buffer
            } else {
                op.value.emplace(value.begin(), value.end());
            }
            return {};
        }
    }
    if (!h) return std::unexpected(h.error());
    rocksdb::WriteBatch batch;
    if (auto s = batch.Put(*h, slice(key), slice(ByteView(value))); !s.ok())
        return std::unexpected(s.ToString());
    return direct_write(batch, false, TXN_WRITE_REFUSED);
}

std::expected<void, std::string> Storage::del(std::string_view cf, ByteView key) {
    auto h = find_cf(cf);
    {
        std::lock_guard lk(slot_mutex_);
        if (slot_) {
            if (slot_->owner != std::this_thread::get_id() || slot_->committing)
                return std::unexpected(std::string(TXN_DELETE_REFUSED));
            if (!h) return std::unexpected(h.error());
            change_entry(cf, key, *h).second.value.reset();
            return {};
        }
    }
    if (!h) return std::unexpected(h.error());
    rocksdb::WriteBatch batch;
    if (auto s = batch.Delete(*h, slice(key)); !s.ok()) return std::unexpected(s.ToString());
    return direct_write(batch, false, TXN_DELETE_REFUSED);
}

std::expected<std::optional<Bytes>, std::string> Storage::state_get(const StateKey& key) {
    return get(key.cf(), key.key_bytes());
}

std::expected<void, std::string> Storage::state_put(const StateKey& key, ByteView value) {
    return put(key.cf(), key.key_bytes(), value);
}

std::expected<void, std::string> Storage::state_del(const StateKey& key) {
    return del(key.cf(), key.key_bytes());
}

// ---------------------------------------------------------------- block transaction

BlockTxnGuard::BlockTxnGuard(BlockTxnGuard&& other) noexcept
    : store_(other.store_), owner_(other.owner_), finished_(other.finished_) {
    other.store_ = nullptr;
}

BlockTxnGuard& BlockTxnGuard::operator=(BlockTxnGuard&& other) noexcept {
    if (this != &other) {
        if (store_ && !finished_) store_->abort_txn(owner_);
        store_ = other.store_;
        owner_ = other.owner_;
        finished_ = other.finished_;
        other.store_ = nullptr;
    }
    return *this;
}

BlockTxnGuard::~BlockTxnGuard() {
    if (store_ && !finished_) store_->abort_txn(owner_);
}

void Storage::abort_txn(std::thread::id owner) {
    bool dropped = false;
    {
        std::lock_guard lk(slot_mutex_);
        if (slot_ && slot_->owner == owner && !slot_->committing) {
            slot_.reset();
            dropped = true;
        }
    }
    if (StoreCompanion* c = companion_ptr_.load(std::memory_order_acquire); c && dropped)
        c->after_txn(false);
}

namespace {

// Batch bytes of one entry's operation.
size_t op_bytes(const AtomicBlockTxn::Entry& entry) {
    return BATCH_ENTRY_OVERHEAD + entry.first.size() +
           (entry.second.value ? entry.second.value->size() : 0);
}

// Brings the staged batch up to the latest operation: the entries changed since it was
// staged are added, or, the first time, every changed entry. It is sized up front (a block's
// commit runs to tens of megabytes) and built anew when what is added would not fit its room.
rocksdb::Status stage(AtomicBlockTxn& txn) {
    if (txn.staged && txn.staged_seq == txn.last_seq) return rocksdb::Status::OK();
    std::vector<const AtomicBlockTxn::Entry*> ops;
    if (txn.staged) {
        ops = std::move(txn.changed_since_staged);
        size_t added = 0;
        for (const auto* entry : ops) added += op_bytes(*entry);
        const std::string& rep = txn.staged->Data();
        if (rep.capacity() - rep.size() < added) {
            txn.staged.reset();
            ops.clear();
        }
    }
    txn.changed_since_staged.clear();
    if (!txn.staged) {
        ops.reserve(txn.overlay.size());
        size_t bytes = 0;
        for (const auto& entry : txn.overlay) {
            if (entry.second.seq == 0) continue;  // read, not changed
            ops.push_back(&entry);
            bytes += op_bytes(entry);
        }
        txn.staged = std::make_unique<rocksdb::WriteBatch>(bytes);
        txn.staged_seq = 0;
    }
    // In key order: the database inserts a batch's keys in the order given, and neighbouring
    // keys land on paths of its memtable it has just walked.
    std::sort(ops.begin(), ops.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* entry : ops) {
        const auto& [composite, op] = *entry;
        std::string_view key(composite);
        key.remove_prefix(key.find('\0') + 1);
        rocksdb::Status s = op.value
                                ? txn.staged->Put(op.cf, slice(key), slice(ByteView(*op.value)))
                                : txn.staged->Delete(op.cf, slice(key));
        if (!s.ok()) {
            txn.staged.reset();
            txn.staged_seq = 0;
            return s;
        }
    }
    txn.staged_seq = txn.last_seq;
    return rocksdb::Status::OK();
}

}  // namespace

void Storage::retire(std::unique_ptr<AtomicBlockTxn> txn) {
    // A small one costs less to free than a thread start.
    constexpr size_t FREED_IN_PLACE_ENTRIES = 1024;
    if (!txn || txn->overlay.size() < FREED_IN_PLACE_ENTRIES) return;
    std::lock_guard lk(retire_mutex_);
    if (retiring_.joinable()) retiring_.join();
    try {
        retiring_ = std::thread([t = std::move(txn)]() mutable { t.reset(); });
    } catch (const std::system_error&) {
        // No thread to spare: it is freed here.
    }
}

void Storage::stage_commit_batch() {
    AtomicBlockTxn* txn = nullptr;
    {
        std::lock_guard lk(slot_mutex_);
        if (!slot_ || slot_->owner != std::this_thread::get_id() || slot_->committing) return;
        txn = slot_.get();
    }
    // Only the owner thread reads or changes the overlay, so no lock is held while the batch
    // is built; a failure leaves the whole batch to the commit.
    (void)stage(*txn);
}

std::expected<BlockTxnGuard, std::string> begin_block_txn(Storage& store) {
    std::unique_lock lk(store.slot_mutex_);
    if (store.slot_) return std::unexpected("another atomic block transaction is already active");
    store.slot_ = std::make_unique<AtomicBlockTxn>();
    store.slot_->owner = std::this_thread::get_id();
    // The occupied slot refuses new direct writes; the ones in flight land first.
    store.direct_idle_.wait(lk, [&] { return store.direct_writes_ == 0; });
    return BlockTxnGuard(store, store.slot_->owner);
}

std::expected<void, std::string> commit_block_txn(BlockTxnGuard guard) {
    if (guard.store_ == nullptr) return std::unexpected("atomic block transaction is not active");
    Storage& store = *guard.store_;
    std::unique_lock lk(store.slot_mutex_);
    if (!store.slot_) return std::unexpected("atomic block transaction is not active");
    AtomicBlockTxn* txn = store.slot_.get();
    if (txn->committing || txn->owner != guard.owner_ || txn->owner != std::this_thread::get_id())
        return std::unexpected("atomic block transaction owner mismatch");
    StoreCompanion* companion = store.companion_ptr_.load(std::memory_order_acquire);
    if (companion) {
        lk.unlock();
        companion->before_commit();
        lk.lock();
    }

    // The slot stays occupied during the write: other threads' writes are still refused and
    // cannot land between this batch and the slot being released. It is released on every
    // path, an exception included.
    txn->committing = true;
    auto hook = store.commit_hook_;
    lk.unlock();
    struct Release {
        Storage& store;
        BlockTxnGuard& guard;
        StoreCompanion* companion;
        bool committed = false;
        ~Release() {
            // The companion takes the outcome while other threads' writes are still refused.
            if (companion) companion->after_txn(committed);
            std::unique_ptr<AtomicBlockTxn> done;
            {
                std::lock_guard relock(store.slot_mutex_);
                done = std::move(store.slot_);
                guard.finished_ = true;
            }
            store.retire(std::move(done));
        }
    } release{store, guard, companion};

    rocksdb::Status s = hook ? hook() : rocksdb::Status::OK();
    if (s.ok()) s = stage(*txn);
    if (s.ok()) s = store.write_and_report(*txn->staged, true);
    release.committed = s.ok();
    if (!s.ok()) return std::unexpected("atomic block commit failed: " + s.ToString());
    return {};
}

// ---------------------------------------------------------------- named records

std::expected<void, std::string> Storage::put_block_by_hash(const H256& hash, const Block& block) {
    return put(CF_BLOCKS_BY_HASH, hash.view(), encode_block(block));
}

std::optional<Block> Storage::get_block_by_hash_or_absent(const H256& hash) {
    auto b = read_block_by_hash(hash);
    if (!b) return std::nullopt;
    return std::move(*b);
}

std::expected<std::optional<Block>, std::string> Storage::read_block_by_hash(const H256& hash) {
    auto v = get(CF_BLOCKS_BY_HASH, hash.view());
    if (!v) return std::unexpected(record_error(CF_BLOCKS_BY_HASH, h256_to_hex(hash), v.error()));
    if (!*v) return std::optional<Block>{};
    auto b = decode_block(**v);
    if (!b) return std::unexpected(record_error(CF_BLOCKS_BY_HASH, h256_to_hex(hash), b.error()));
    return std::optional<Block>{std::move(*b)};
}

std::expected<void, std::string> Storage::put_meta(const H256& hash, const BlockMeta& meta) {
    return put(CF_META_BY_HASH, hash.view(), encode_block_meta(meta));
}

std::optional<BlockMeta> Storage::get_meta_or_absent(const H256& hash) {
    auto m = read_meta(hash);
    if (!m) return std::nullopt;
    return *m;
}

std::expected<std::optional<BlockMeta>, std::string> Storage::read_meta(const H256& hash) {
    auto v = get(CF_META_BY_HASH, hash.view());
    if (!v) return std::unexpected(record_error(CF_META_BY_HASH, h256_to_hex(hash), v.error()));
    if (!*v) return std::optional<BlockMeta>{};
    auto m = decode_block_meta(**v);
    if (!m) return std::unexpected(record_error(CF_META_BY_HASH, h256_to_hex(hash), m.error()));
    return std::optional<BlockMeta>{*m};
}

std::expected<void, std::string> Storage::set_main_hash_at(uint64_t height, const H256& hash) {
    return put(CF_MAIN_INDEX, encode_u64_be(height), hash.view());
}

std::expected<void, std::string> Storage::del_main_hash_at(uint64_t height) {
    return del(CF_MAIN_INDEX, encode_u64_be(height));
}

namespace {
std::expected<std::optional<H256>, std::string> hash_record(
    const std::expected<std::optional<Bytes>, std::string>& v, std::string_view cf,
    std::string_view what) {
    if (!v) return std::unexpected(record_error(cf, what, v.error()));
    if (!*v) return std::optional<H256>{};
    if ((*v)->size() != 32) {
        return std::unexpected(
            record_error(cf, what, std::to_string((*v)->size()) + " bytes, not 32"));
    }
    return std::optional<H256>{H256::from_slice(**v)};
}

std::optional<H256> exact_hash(const std::expected<std::optional<H256>, std::string>& v) {
    if (!v) return std::nullopt;
    return *v;
}
}  // namespace

std::expected<std::optional<H256>, std::string> Storage::read_main_hash_at(uint64_t height) {
    return hash_record(get(CF_MAIN_INDEX, encode_u64_be(height)), CF_MAIN_INDEX,
                       std::to_string(height));
}

std::optional<H256> Storage::get_main_hash_at_or_absent(uint64_t height) {
    return exact_hash(read_main_hash_at(height));
}

std::expected<std::optional<H256>, std::string> Storage::read_best_tip() {
    return hash_record(get(CF_BEST_TIP, as_bytes(BEST_TIP_KEY)), CF_BEST_TIP, BEST_TIP_KEY);
}

std::expected<void, std::string> Storage::set_best_tip(const H256& hash) {
    if (auto r = put(CF_BEST_TIP, as_bytes(BEST_TIP_KEY), hash.view()); !r) return r;
    if (auto meta = get_meta_or_absent(hash))
        return put(CF_META, as_bytes(META_LAST_HEIGHT), encode_u64_be(meta->height));
    return {};
}

std::optional<H256> Storage::get_best_tip_or_absent() {
    return exact_hash(read_best_tip());
}

std::optional<uint64_t> Storage::last_height_or_absent() {
    auto v = read_last_height();
    if (!v) return std::nullopt;
    return *v;
}

std::expected<std::optional<uint64_t>, std::string> Storage::read_last_height() {
    auto v = get(CF_META, as_bytes(META_LAST_HEIGHT));
    if (!v) return std::unexpected(record_error(CF_META, META_LAST_HEIGHT, v.error()));
    if (!*v) return std::optional<uint64_t>{};
    auto h = decode_u64_be(**v);
    if (!h) {
        return std::unexpected(
            record_error(CF_META, META_LAST_HEIGHT, std::to_string((*v)->size()) + " bytes"));
    }
    return h;
}

std::expected<void, std::string> Storage::add_child(const H256& parent, const H256& child) {
    auto v = get(CF_CHILDREN, parent.view());
    if (!v) return std::unexpected(v.error());
    std::vector<H256> list;
    if (*v) {
        auto decoded = decode_hash_list(**v);
        if (!decoded) return std::unexpected(decoded.error());
        list = std::move(*decoded);
    }
    for (const auto& h : list)
        if (h == child) return {};
    list.push_back(child);
    return put(CF_CHILDREN, parent.view(), encode_hash_list(list));
}

void Storage::save_block(uint64_t height, const Block& block, const H256& hash,
                         std::optional<uint64_t> last_height) {
    auto* blocks = cf_handle(CF_BLOCKS);
    auto* h2h = cf_handle(CF_HASH2HEIGHT);
    auto* meta = cf_handle(CF_META);
    if (!blocks || !h2h || !meta) fatal("save_block: column family missing");
    Bytes encoded = encode_block(block);
    Bytes height_be = encode_u64_be(height);
    rocksdb::WriteBatch batch;
    batch.Put(blocks, slice(ByteView(height_be)), slice(ByteView(encoded)));
    batch.Put(h2h, slice(hash.view()), slice(ByteView(height_be)));
    Bytes last_be = encode_u64_be(last_height.value_or(height));
    batch.Put(meta, slice(META_LAST_HEIGHT), slice(ByteView(last_be)));
    if (auto r = write_batch(batch, false); !r) fatal("write_opt batch: " + r.error());
}

std::optional<Block> Storage::load_block_or_absent(uint64_t height) {
    auto* h = cf_handle(CF_BLOCKS);
    if (!h) fatal("load_block: column family missing");
    std::string value;
    Bytes key = encode_u64_be(height);
    if (!db_->Get(rocksdb::ReadOptions(), h, slice(ByteView(key)), &value).ok())
        return std::nullopt;
    auto b = decode_block(as_bytes(value));
    if (!b) return std::nullopt;
    return std::move(*b);
}

// ---------------------------------------------------------------- undo records

std::expected<void, std::string> Storage::put_undo(const H256& hash, const UndoDelta& undo) {
    return put(CF_UNDO, hash.view(), encode_undo(undo));
}

std::expected<void, std::string> Storage::put_undo(const H256& hash, const UndoDelta& undo,
                                                   const Block& included) {
    return put(CF_UNDO, hash.view(),
               encode_undo_with_items(undo, included.txs, included.msgs, included.priv_msgs));
}

std::optional<UndoDelta> Storage::take_undo_or_absent(const H256& hash) {
    auto v = get(CF_UNDO, hash.view());
    if (!v || !*v) return std::nullopt;
    (void)del(CF_UNDO, hash.view());
    auto u = decode_undo(**v);
    if (!u) return std::nullopt;
    return std::move(*u);
}

}  // namespace varnok
