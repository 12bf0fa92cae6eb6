/*
 * Exercises Storage against real RocksDB databases, each in a temporary folder, and checks its
 * named accessors against the raw family, key and value bytes underneath. The opening tests close
 * a store by leaving its scope, inspect or damage the folder, then open it again. Two fatal paths
 * are watched from outside, since they end the process: a second opener of a held folder and a
 * full disk both run in child processes that must die by SIGABRT. The remaining tests write
 * through one interface and read through the other, so a layout change shows even when a round
 * trip would still succeed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <rocksdb/db.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "db_digest.h"
#include "storage/storage.h"
#include "temp_dir.h"

// POSIX leaves the declaration of this variable to the program. It is read below to hand a child
// the parent's whole environment plus one entry.
extern char** environ;

namespace varnok {
namespace {

using testing::TempDir;

// Takes the contents unconditionally, so the argument has to be well-formed hex; it is meant for
// literals and for strings built from them.
Bytes hex(std::string_view s) {
    return from_hex(s).value();
}
// A hash of one repeated byte is easy to tell apart in failure output, and filled(5) has the same
// bytes as Bytes(32, 5), which lets tests compare a named read with a raw one.
H256 filled(uint8_t v) {
    H256 h;
    h.bytes.fill(v);
    return h;
}
Bytes key(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// RocksDB reads the names from the files on disk without opening the database, so this shows what
// was persisted and not what a live Storage believes. The names are sorted because the result is
// compared as a whole with expected_families().
std::vector<std::string> list_families(const std::string& path) {
    std::vector<std::string> names;
    auto s = rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path, &names);
    EXPECT_TRUE(s.ok()) << s.ToString();
    std::sort(names.begin(), names.end());
    return names;
}

// RocksDB always has a "default" family, and CF_POOL_ITEMS is not part of COLUMN_FAMILIES, so both
// are added by hand. The order must match list_families(), hence the same sort.
std::vector<std::string> expected_families() {
    std::vector<std::string> names{"default", std::string(CF_POOL_ITEMS)};
    for (auto n : COLUMN_FAMILIES) names.emplace_back(n);
    std::sort(names.begin(), names.end());
    return names;
}

// The height also shifts the timestamp, so blocks of different heights differ in two header
// fields: height 5 gives 1754524805. Two lists are filled with items of different lengths and the
// private one stays empty, which makes a decoded block sensitive to list boundaries.
Block sample_block(uint64_t height) {
    Block b;
    b.header.version = 0x20000000;
    b.header.height = height;
    b.header.timestamp = 1754524800 + height;
    b.header.extra.fill(0x30);
    b.txs = {Bytes(73, 0x01), Bytes(203, 0x02)};
    b.msgs = {Bytes{0x11, 0x22}};
    return b;
}

TEST(StorageOpen, FreshFolderHoldsExactlyDefaultFourteenFamiliesAndThePool) {
    TempDir dir;
    {
        // The inner scope closes the store before the folder is listed, so the listing describes a
        // finished database. A fresh one must have no last height at all, which is different from
        // height 0.
        auto store = Storage::open(dir.file("varnok_db"));
        EXPECT_FALSE(store->last_height_or_absent().has_value());
        for (auto name : COLUMN_FAMILIES) EXPECT_NE(store->cf_handle(name), nullptr) << name;
        EXPECT_NE(store->cf_handle("default"), nullptr);
        EXPECT_NE(store->cf_handle(CF_POOL_ITEMS), nullptr);
    }
    EXPECT_EQ(list_families(dir.file("varnok_db")), expected_families());
}

TEST(StorageOpen, ExistingDatabaseGetsItsMissingFamiliesAndKeepsItsData) {
    TempDir dir;
    {
        // Builds the older state with RocksDB itself, because Storage::open would create every
        // family at once. Only "default" and "meta" exist afterwards.
        rocksdb::Options options;
        options.create_if_missing = true;
        rocksdb::DB* raw = nullptr;
        ASSERT_TRUE(rocksdb::DB::Open(options, dir.file("varnok_db"), &raw).ok());
        rocksdb::ColumnFamilyHandle* meta = nullptr;
        ASSERT_TRUE(raw->CreateColumnFamily(rocksdb::ColumnFamilyOptions(), "meta", &meta).ok());
        // The explicit length of 8 is needed because the value starts with zero bytes, which would
        // otherwise end the string at once. The bytes are the big-endian form of 7.
        ASSERT_TRUE(raw->Put(rocksdb::WriteOptions(), meta, "last_height",
                             std::string("\0\0\0\0\0\0\0\x07", 8))
                        .ok());
        // RocksDB requires column family handles to be destroyed before the database that issued
        // them, and the database must be gone before Storage can take the folder's lock.
        raw->DestroyColumnFamilyHandle(meta);
        delete raw;
    }
    // Guards the premise: if the raw database already held more than these two families, the final
    // comparison would not prove that opening adds the missing ones.
    ASSERT_EQ(list_families(dir.file("varnok_db")).size(), 2u);
    {
        auto store = Storage::open(dir.file("varnok_db"));
        EXPECT_EQ(store->last_height_or_absent(), 7u);
    }
    EXPECT_EQ(list_families(dir.file("varnok_db")), expected_families());
}

TEST(StorageOpen, DataSurvivesReopening) {
    TempDir dir;
    {
        // One write goes through the generic put and one through a named setter, so both routes
        // have to reach the disk before the scope closes the store.
        auto store = Storage::open(dir.file("varnok_db"));
        ASSERT_TRUE(store->put(CF_META, key("k"), key("v")).has_value());
        ASSERT_TRUE(store->set_main_hash_at(3, filled(3)).has_value());
    }
    auto store = Storage::open(dir.file("varnok_db"));
    EXPECT_EQ(store->get(CF_META, key("k")).value(), key("v"));
    EXPECT_EQ(store->get_main_hash_at_or_absent(3), filled(3));
}

// A clean close leaves every family's records in its table files: with the log files cut to
// half or removed afterwards, the reopened store still holds the direct writes and the
// committed transaction of every family.
TEST(StorageOpen, CleanCloseKeepsNothingOnlyInTheLog) {
    // Halving leaves a log that ends in the middle of its contents, while removing leaves none to
    // replay. Recovery takes a different course in each case, so both are tried on a new folder.
    enum class Damage { Halve, Remove };
    for (Damage damage : {Damage::Halve, Damage::Remove}) {
        SCOPED_TRACE(damage == Damage::Halve ? "log files halved" : "log files removed");
        TempDir dir;
        const std::string path = dir.file("varnok_db");
        {
            auto store = Storage::open(path);
            ASSERT_TRUE(store->put(CF_META, key("k"), key("v")).has_value());
            ASSERT_TRUE(store->put(CF_POOL_ITEMS, key("item"), Bytes(1200, 7)).has_value());
            // From here to the commit the writes belong to a block transaction, while the two puts
            // above went in directly. The commit takes the guard by move, and both kinds of write
            // must be in the table files once the scope closes the store.
            auto guard = begin_block_txn(*store);
            ASSERT_TRUE(guard.has_value()) << guard.error();
            ASSERT_TRUE(store->set_main_hash_at(4, filled(4)).has_value());
            ASSERT_TRUE(store->state_put(StateKey::nonce(filled(1)), Bytes(8, 2)).has_value());
            ASSERT_TRUE(commit_block_txn(std::move(*guard)).has_value());
        }
        // Counts the damaged files so that the test cannot pass for lack of any: with no log in
        // the folder, nothing would have been cut and the reads below would prove nothing about
        // it.
        size_t logs = 0;
        for (const auto& f : std::filesystem::directory_iterator(path)) {
            if (f.path().extension() != ".log") continue;
            ++logs;
            if (damage == Damage::Remove) {
                std::filesystem::remove(f.path());
            } else {
                std::filesystem::resize_file(f.path(), std::filesystem::file_size(f.path()) / 2);
            }
        }
        EXPECT_GT(logs, 0u);
        // Opening must succeed despite the damaged or absent logs. Each read that follows covers
        // one of the four writes, two direct and two transactional.
        auto store = Storage::open(path);
        EXPECT_EQ(store->get(CF_META, key("k")).value(), key("v"));
        EXPECT_EQ(store->get(CF_POOL_ITEMS, key("item")).value(), Bytes(1200, 7));
        EXPECT_EQ(store->get_main_hash_at_or_absent(4), filled(4));
        EXPECT_EQ(store->state_get(StateKey::nonce(filled(1))).value(), Bytes(8, 2));
    }
}

// Runs only as the child of the test below: opens the folder its parent holds.
TEST(StorageOpenChild, DISABLED_OpenFolderHeldByParent) {
    // The parent passes the folder through the environment. Without the variable, as when someone
    // runs all disabled tests by hand, there is no held database to open and the test skips.
    const char* path = std::getenv("VARNOK_TEST_HELD_DB");
    if (path == nullptr) GTEST_SKIP() << "child half of SecondProcessOnSameFolderEndsFatally";
    auto store = Storage::open(path);
    std::exit(0);  // reaching here is the failure the parent looks for
}

// Starts this same test binary again as a separate process and reads its stderr through a pipe. A
// real second process is needed because the claim is about the lock between processes and about
// how the loser ends.
TEST(StorageOpen, SecondProcessOnSameFolderEndsFatally) {
    TempDir dir;
    // Stays open to the end of the test, because the child can only be refused while this store
    // holds the folder's lock.
    auto store = Storage::open(dir.file("varnok_db"));

    int pipe_fds[2];
    // Close-on-exec keeps both original pipe ends out of the new program. The dup2 action below
    // gives it the write end as stderr, and that duplicate survives the exec.
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    std::string env_entry = "VARNOK_TEST_HELD_DB=" + dir.file("varnok_db");
    // The array holds bare pointers, so env_entry must outlive the spawn call, and the closing
    // null marks the end of the list.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(env_entry.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    // Selects exactly the child test. Its DISABLED_ prefix keeps it out of ordinary runs, so the
    // second flag is needed as well or the child would run nothing and exit normally.
    std::string filter = "--gtest_filter=StorageOpenChild.DISABLED_OpenFolderHeldByParent";
    std::string also = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};

    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end. While it stayed open, read() could never report end
    // of file and the loop below would run until the deadline.
    close(pipe_fds[1]);
    ASSERT_EQ(rc, 0);

    std::string err;
    // One deadline of 60 seconds covers both the reading and the waiting, so a child that hangs
    // cannot hold up the test run for longer.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        // A timeout of 200 ms or an interrupted poll just goes round again, which brings the
        // deadline check back into play. A blocking read alone would not notice it.
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        // Zero means that the last write end was closed, normally by the child's end; a negative
        // result is a read error. Either way the collected text is final.
        if (n <= 0) break;
        err.append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    pid_t done = 0;
    // End of file on the pipe can come slightly before the child can be reaped, so its status is
    // polled every 10 ms instead of being read once.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    // Zero from waitpid means the child still runs at the deadline. It is killed and reaped before
    // failing, so no process is left behind with the temporary folder.
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "child did not end in time";
    }
    // A normal exit means the second open succeeded, and any other signal means the process fell
    // over by another route. Only an abort counts as the fatal path.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test:
    // the child may print nothing to stderr before the message. The system's own wording after the
    // prefix is left open, apart from the lock file's name checked below.
    EXPECT_EQ(err.rfind("Fatal error: open rocksdb: the chain database " + dir.file("varnok_db") +
                            " is in use by another varnok process (IO error: While lock file: ",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("LOCK"), std::string::npos) << err;
}

TEST(StorageOpenDeathTest, UncreatableFolderEndsFatally) {
    // In this style the child starts the binary afresh instead of continuing from a fork, which
    // matters here because a fork would copy a process whose database threads are not running in
    // the copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    std::string file = dir.file("plain_file");
    // A regular file stands where a parent directory is needed. That makes the creation fail for
    // root too, whom mere permission bits would not stop.
    std::ofstream(file) << "x";
    EXPECT_DEATH(Storage::open(file + "/varnok_db"), "open rocksdb: cannot create directory");
}

// A full disk under a running store: the first write the database cannot complete ends the
// process through the fatal path, naming the cause, before the database library writes again
// (its own assertions would end it without a word). Needs a small tmpfs, so root. The death
// test's child runs this test again from the start: it takes the parent's disk from the
// environment, so only the parent mounts and unmounts.
TEST(StorageWriteDeathTest, FullDiskEndsAtTheFirstFailedWrite) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* DISK_ENV = "VARNOK_TEST_FULL_DISK";
    std::string disk;
    std::optional<TempDir> dir;
    // Declared after dir, so it is destroyed first: the disk is unmounted before the temporary
    // folder beneath it is removed. The path is set only after a successful mount, so the child
    // and the skipped case unmount nothing.
    struct Unmount {
        std::string path;
        ~Unmount() {
            if (!path.empty()) ::umount(path.c_str());
            ::unsetenv("VARNOK_TEST_FULL_DISK");
        }
    } unmount;
    // The child finds the variable set and uses the mounted disk, leaving dir and unmount.path
    // empty. The parent finds it unset and prepares the disk.
    if (const char* held = std::getenv(DISK_ENV)) {
        disk = held;
    } else {
        dir.emplace();
        disk = dir->file("disk");
        std::filesystem::create_directories(disk);
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0) {
            GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        }
        unmount.path = disk;
        ::setenv(DISK_ENV, disk.c_str(), 1);
    }
    // The store is opened while there is still room, then a filler file takes the free space in
    // 4096-byte chunks until a write fails. Should every put below return, the child leaves with
    // status 0, which does not match the expected signal.
    EXPECT_EXIT(
        {
            auto store = Storage::open(disk + "/varnok_db");
            {
                std::ofstream filler(disk + "/filler", std::ios::binary);
                const std::string chunk(4096, 'x');
                while (filler.write(chunk.data(), chunk.size())) {
                }
            }
            const Bytes value(65536, 0x5a);
            for (int i = 0; i < 4096; ++i) {
                // The loop offers 4096 values of 64 KiB, 256 MiB in all against a disk of 4 MiB,
                // so a failure is certain even if early values are still buffered in memory.
                auto done = store->put(CF_META, key("k" + std::to_string(i)), value);
                // An error handed back to the caller is not the wanted outcome. Printing it puts
                // another line before the fatal message, and the pattern, anchored at both ends,
                // then no longer matches.
                if (!done) {
                    std::fprintf(stderr, "write error returned: %s\n", done.error().c_str());
                }
            }
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT),
        "^Fatal error: database write failed \\([a-z ]+\\): "
        "IO error: No space left on device[^\n]*\n$");
}

TEST(StorageKeys, StateKeysMapToFamilyAndKeyBytes) {
    struct Case {
        StateKey key;
        std::string_view cf;
        std::string key_hex;
    };
    H256 a = filled(0xa1);
    std::string a_hex = h256_to_hex(a);
    // Heights 1 and 256 together fix the byte order: big-endian 256 ends in 0100. The channel key
    // is the bare name, so "news" becomes 6e657773 with no length or prefix.
    std::vector<Case> cases = {
        {StateKey::balance(a), "state_balances", a_hex},
        {StateKey::nonce(a), "state_nonces", a_hex},
        {StateKey::channel_owner(as_bytes("news")), "channels", "6e657773"},
        {StateKey::rewards_by_height(1), "pending_rewards_by_height", "0000000000000001"},
        {StateKey::rewards_by_height(256), "pending_rewards_by_height", "0000000000000100"},
        {StateKey::rewards_by_addr(a), "pending_rewards_by_addr", a_hex},
    };
    TempDir dir;
    auto store = Storage::open(dir.file("varnok_db"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cf) + " " + c.key_hex);
        EXPECT_EQ(c.key.cf(), c.cf);
        EXPECT_EQ(to_hex(c.key.key_bytes()), c.key_hex);
        // The state operations land exactly there.
        ASSERT_TRUE(store->state_put(c.key, key("value")).has_value());
        // Reads by family name and literal key bytes, without the StateKey, so a key that was
        // wrong in the same way for writing and reading would still be caught.
        EXPECT_EQ(store->get(c.cf, hex(c.key_hex)).value(), key("value"));
        EXPECT_EQ(store->state_get(c.key).value(), key("value"));
        ASSERT_TRUE(store->state_del(c.key).has_value());
        EXPECT_FALSE(store->get(c.cf, hex(c.key_hex)).value().has_value());
    }
}

TEST(StorageRecordsDb, UnknownFamilyIsReported) {
    TempDir dir;
    auto store = Storage::open(dir.file("varnok_db"));
    // Reads, writes, deletes and the lookup itself all report the same text with the requested
    // name, so a mistyped family surfaces as an error and is not created on the fly.
    EXPECT_EQ(store->get("nope", key("k")).error(), "CF not found: nope");
    EXPECT_EQ(store->put("nope", key("k"), key("v")).error(), "CF not found: nope");
    EXPECT_EQ(store->del("nope", key("k")).error(), "CF not found: nope");
    EXPECT_EQ(store->find_cf("nope").error(), "CF not found: nope");
}

TEST(StorageRecordsDb, NamedReadsRoundTrip) {
    TempDir dir;
    auto store = Storage::open(dir.file("varnok_db"));
    Block b = sample_block(5);
    // The third value is the timestamp that sample_block(5) computes. The hashes all differ, so
    // two swapped fields would break the comparison below.
    BlockMeta m{5, filled(0x0f), 1754524805, filled(4), filled(0x01)};
    ASSERT_TRUE(store->put_block_by_hash(filled(5), b).has_value());
    ASSERT_TRUE(store->put_meta(filled(5), m).has_value());
    ASSERT_TRUE(store->set_main_hash_at(5, filled(5)).has_value());
    // Comparing the optional directly with a value also covers presence, since an empty optional
    // equals no value.
    EXPECT_EQ(store->get_block_by_hash_or_absent(filled(5)), b);
    EXPECT_EQ(store->get_meta_or_absent(filled(5)), m);
    EXPECT_EQ(store->get_main_hash_at_or_absent(5), filled(5));
    // Stored under the 8-byte big-endian height.
    EXPECT_EQ(store->get(CF_MAIN_INDEX, hex("0000000000000005")).value(), Bytes(32, 5));
    ASSERT_TRUE(store->del_main_hash_at(5).has_value());
    EXPECT_FALSE(store->get_main_hash_at_or_absent(5).has_value());
    // Nothing was ever stored under filled(6), so these two show the plain absent case, apart from
    // the deleted entry above.
    EXPECT_FALSE(store->get_block_by_hash_or_absent(filled(6)).has_value());
    EXPECT_FALSE(store->get_meta_or_absent(filled(6)).has_value());
}

TEST(StorageRecordsDb, MalformedValuesReadAsAbsent) {
    TempDir dir;
    auto store = Storage::open(dir.file("varnok_db"));
    struct Case {
        const char* name;
        std::string_view cf;
        Bytes k;
        Bytes value;
        std::function<bool()> present;
    };
    Storage& s = *store;
    Bytes h9(32, 9);
    Bytes block_cut = encode_block(sample_block(9));
    // One byte less is enough to make the block undecodable, and it is the hardest cut to notice,
    // because everything before the last byte is still valid.
    block_cut.pop_back();
    std::vector<Case> cases = {
        {"main index of 31 bytes", CF_MAIN_INDEX, encode_u64_be(9), Bytes(31, 1),
         [&] { return s.get_main_hash_at_or_absent(9).has_value(); }},
        {"main index of 33 bytes", CF_MAIN_INDEX, encode_u64_be(9), Bytes(33, 1),
         [&] { return s.get_main_hash_at_or_absent(9).has_value(); }},
        {"best tip of 31 bytes", CF_BEST_TIP, key("tip"), Bytes(31, 1),
         [&] { return s.get_best_tip_or_absent().has_value(); }},
        {"last height of 7 bytes", CF_META, key("last_height"), Bytes(7, 0),
         [&] { return s.last_height_or_absent().has_value(); }},
        {"last height of 9 bytes", CF_META, key("last_height"), Bytes(9, 0),
         [&] { return s.last_height_or_absent().has_value(); }},
        {"meta of 111 bytes", CF_META_BY_HASH, h9, Bytes(111, 0),
         [&] { return s.get_meta_or_absent(filled(9)).has_value(); }},
        {"block cut short", CF_BLOCKS_BY_HASH, h9, block_cut,
         [&] { return s.get_block_by_hash_or_absent(filled(9)).has_value(); }},
        {"block by height cut short", CF_BLOCKS, encode_u64_be(9), block_cut,
         [&] { return s.load_block_or_absent(9).has_value(); }},
        {"undo of 57 bytes", CF_UNDO, h9, Bytes(57, 0),
         [&] { return s.take_undo_or_absent(filled(9)).has_value(); }},
    };
    // Values go in through the raw put, which bypasses the encoders. Cases that share a key
    // overwrite each other, so the 33-byte index entry is judged alone after the 31-byte one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store->put(c.cf, c.k, c.value).has_value());
        EXPECT_FALSE(c.present());
    }
    // The undecodable undo record was taken out all the same.
    EXPECT_FALSE(store->get(CF_UNDO, h9).value().has_value());
}

TEST(StorageRecordsDb, MetaLongerThanItsFormDecodesItsFirst112Bytes) {
    TempDir dir;
    auto store = Storage::open(dir.file("varnok_db"));
    BlockMeta m{42, filled(1), 7, filled(2), filled(3)};
    // The form is 8 + 32 + 8 + 32 + 32 = 112 bytes, so this value has 113. The extra byte is
    // ignored, unlike in the main index, where a value one byte too long reads as absent.
    Bytes v = encode_block_meta(m);
    v.push_back(0xff);
    ASSERT_TRUE(store->put(CF_META_BY_HASH, filled(8).view(), v).has_value());
    EXPECT_EQ(store->get_meta_or_absent(filled(8)), m);
}

TEST(StorageRecordsDb, BestTipWritesLastHeightOnlyWithMetadata) {
    TempDir dir;
    auto store = Storage::open(dir.file("varnok_db"));
    // Only the height is set, because that is the field from which set_best_tip derives the last
    // height. The metadata has to be stored first, or the tip would move without it.
    ASSERT_TRUE(store->put_meta(filled(1), BlockMeta{12, {}, 0, {}, {}}).has_value());
    ASSERT_TRUE(store->set_best_tip(filled(1)).has_value());
    EXPECT_EQ(store->get_best_tip_or_absent(), filled(1));
    EXPECT_EQ(store->last_height_or_absent(), 12u);
    EXPECT_EQ(store->get(CF_META, key("last_height")).value(), hex("000000000000000c"));

    // No metadata for this hash: the tip moves, the height stays.
    ASSERT_TRUE(store->set_best_tip(filled(2)).has_value());
    // The tip and the last height can therefore disagree: here the tip is the second hash while
    // the height still belongs to the first.
    EXPECT_EQ(store->get_best_tip_or_absent(), filled(2));
    EXPECT_EQ(store->last_height_or_absent(), 12u);
}

TEST(StorageRecordsDb, ChildrenListKeepsOrderAndNoDuplicates) {
    TempDir dir;
    auto store = Storage::open(dir.file("varnok_db"));
    H256 parent = filled(0xf0);
    ASSERT_TRUE(store->add_child(parent, filled(1)).has_value());
    ASSERT_TRUE(store->add_child(parent, filled(2)).has_value());
    // Repeats the first child after another was added, so it tests the whole list and not just the
    // latest entry. The hash keeps its original place and the result is 1, 2, 3.
    ASSERT_TRUE(store->add_child(parent, filled(1)).has_value());
    ASSERT_TRUE(store->add_child(parent, filled(3)).has_value());
    auto v = store->get(CF_CHILDREN, parent.view()).value();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, encode_hash_list({filled(1), filled(2), filled(3)}));
    // An 8-byte count and three bare hashes make 104 bytes; a stored duplicate would have made it
    // 136.
    EXPECT_EQ(v->size(), 8u + 3 * 32);

    // A list too short for its announced hashes is an error, and is left alone.
    Bytes damaged = hex("0200000000000000" + std::string(64, 'a'));
    // The count announces two hashes, but the 64 hex digits supply only the 32 bytes of one.
    ASSERT_TRUE(store->put(CF_CHILDREN, filled(0xf1).view(), damaged).has_value());
    EXPECT_EQ(store->add_child(filled(0xf1), filled(4)).error(), CODEC_EOF_TEXT);
    EXPECT_EQ(store->get(CF_CHILDREN, filled(0xf1).view()).value(), damaged);
}

TEST(StorageRecordsDb, GenesisRecordsByHeight) {
    TempDir dir;
    auto store = Storage::open(dir.file("varnok_db"));
    Block g = sample_block(0);
    // One call must leave three records: the block under its height, the height under its hash,
    // and the last height. Height 0 is stored as a real value, so it reads back as 0 and not as
    // absent.
    store->save_block(0, g, filled(0x99));
    EXPECT_EQ(store->load_block_or_absent(0), g);
    EXPECT_FALSE(store->load_block_or_absent(1).has_value());
    EXPECT_EQ(store->get(CF_HASH2HEIGHT, filled(0x99).view()).value(), hex("0000000000000000"));
    EXPECT_EQ(store->last_height_or_absent(), 0u);
    for (auto cf : {CF_BLOCKS, CF_HASH2HEIGHT}) {
        EXPECT_EQ(testing::count_records(*store, cf), 1u) << cf;
    }
}

TEST(StorageRecordsDb, UndoIsTakenOnce) {
    TempDir dir;
    auto store = Storage::open(dir.file("varnok_db"));
    UndoDelta u;
    u.balance_add = {{filled(1), 10}};
    u.nonces_set = {{filled(2), 0}};
    u.included_tx_raws = {Bytes(73, 1)};
    ASSERT_TRUE(store->put_undo(filled(7), UndoDelta{}).has_value());
    // The first record is empty and this one is not, so the read below can tell replacement from a
    // put that keeps what it finds.
    ASSERT_TRUE(store->put_undo(filled(7), u).has_value());  // overwrites
    // Taking reads the record and removes it, which is why the same call on the next line finds
    // nothing.
    EXPECT_EQ(store->take_undo_or_absent(filled(7)), u);
    EXPECT_FALSE(store->take_undo_or_absent(filled(7)).has_value());
}

}  // namespace
}  // namespace varnok
