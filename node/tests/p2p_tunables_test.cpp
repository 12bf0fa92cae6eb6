/*
 * Tests how settings are read from environment variables: the number, flag, text and list readers
 * first, then the settings built on them. Most tests walk a table of raw values and expected
 * results, setting the variable for one row and clearing it afterwards so that rows do not affect
 * each other. Later tests change the environment between two calls and expect the new value at
 * once, so settings must not be cached. Checks of built-in defaults need the variables concerned
 * to be unset when the test starts.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "p2p/tunables.h"

namespace varnok {
namespace {

constexpr const char* VAR = "VARNOK_TEST_SETTING";

// Null means unset, which the readers treat differently from an empty value. The destructor
// removes the variable and does not bring back an earlier value.
struct EnvGuard {
    explicit EnvGuard(const char* value) {
        if (value) {
            ::setenv(VAR, value, 1);
        } else {
            ::unsetenv(VAR);
        }
    }
    ~EnvGuard() { ::unsetenv(VAR); }
};

TEST(P2pTunables, NumberReader) {
    struct Case {
        const char* value;
        uint64_t expect;
    };
    // After trimming, the whole text must be a decimal number with at most one plus sign,
    // otherwise the default 77 is returned. One above UINT64_MAX also gives 77, neither wrapped
    // nor capped. The split literals keep the digit after a hex escape from being read as part of
    // it.
    const Case cases[] = {
        {nullptr, 77},
        {"42", 42},
        {"  +42\t", 42},
        {"\xe2\x80\x83"
         "9\n",
         9},  // Unicode em space
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 77},
        {"4 2", 77},
        {"0x10", 77},
        {"-1", 77},
        {"+", 77},
        {"-", 77},
        {"", 77},
        {"   ", 77},
        {"1_000", 77},
        {"++1", 77},
        {"\xff"
         "1",
         77},  // not UTF-8: as if unset
    };
    for (const auto& c : cases) {
        EnvGuard g(c.value);
        EXPECT_EQ(env_u64(VAR, 77), c.expect) << (c.value ? c.value : "(unset)");
    }
}

TEST(P2pTunables, FlagReader) {
    struct Case {
        const char* value;
        bool def;
        bool expect;
    };
    // The default counts only when the variable is unset or not valid UTF-8. Any other text
    // outside the accepted words means false, so "enabled" turns off a flag whose default is true.
    const Case cases[] = {
        {nullptr, true, true},      {nullptr, false, false},  {"YES", false, true},
        {"  on ", false, true},     {"1", false, true},       {"True", false, true},
        {"y", false, true},         {"", true, false},        {"  ", true, false},
        {"2", true, false},         {"no", true, false},      {"enabled", true, false},
        {"\xc0\xaf", false, false}, {"\xc0\xaf", true, true},
    };
    for (const auto& c : cases) {
        EnvGuard g(c.value);
        EXPECT_EQ(env_bool(VAR, c.def), c.expect) << (c.value ? c.value : "(unset)");
    }
}

TEST(P2pTunables, TextReader) {
    struct Case {
        const char* value;
        std::optional<std::string> expect;
    };
    const Case cases[] = {
        {nullptr, std::nullopt},        {"   ", std::nullopt},  {"", std::nullopt},
        {" peers2.txt ", "peers2.txt"}, {"\xfe", std::nullopt},
    };
    for (const auto& c : cases) {
        EnvGuard g(c.value);
        EXPECT_EQ(env_string(VAR), c.expect);
    }
    EnvGuard g("  ");
    ::setenv("VARNOK_PEERS_FILE", " ", 1);
    // A blank value falls back to the default file name, just as an unset one does.
    EXPECT_EQ(PEERS_FILE.get(), "peers.txt");
    ::unsetenv("VARNOK_PEERS_FILE");
}

TEST(P2pTunables, ListReader) {
    const std::vector<uint64_t> def = {30, 60};
    struct Case {
        const char* value;
        std::vector<uint64_t> expect;
    };
    // Words and zeros are skipped, larger numbers are capped at 86400, and the default is used
    // when nothing is left. So "10;word,0,100000" gives 10 and 86400. Order and duplicates are
    // kept: 86400 and 86401 yield 86400 twice.
    const Case cases[] = {
        {nullptr, def},
        {"10;word,0,100000", {10, 86400}},
        {"0", def},
        {" ,;\t\n", def},
        {"5 4\t3\n2", {5, 4, 3, 2}},
        {"+7, 86400 ,86401", {7, 86400, 86400}},
        {"1\xe2\x80\x83", {1}},
        {"\xff", def},
    };
    for (const auto& c : cases) {
        EnvGuard g(c.value);
        EXPECT_EQ(env_u64_list(VAR, def), c.expect) << (c.value ? c.value : "(unset)");
    }
}

TEST(P2pTunables, TableListsEverySettingOnce) {
    const auto& table = net_settings();
    // The count is fixed here, so adding or removing a setting means changing this number too.
    EXPECT_EQ(table.size(), 52u);
    std::set<std::string> names;
    for (const auto& s : table) {
        EXPECT_TRUE(std::string(s.name).starts_with("VARNOK_")) << s.name;
        names.insert(s.name);
    }
    // The set merges equal names, so equal sizes prove that no name is listed twice.
    EXPECT_EQ(names.size(), table.size());
}

TEST(P2pTunables, DerivedDefaultsAndChangesAtRunTime) {
    EXPECT_EQ(reconnect_backoffs(), (std::vector<uint64_t>{30, 60, 120, 300, 3000}));
    // Without its own variable this count follows VARNOK_MAX_OUTBOUND: 2 gives 8 and 400 gives
    // 512. An explicit value wins, even 3, which is lower than either.
    EXPECT_EQ(file_connect_candidates(), 32u);
    ::setenv("VARNOK_MAX_OUTBOUND", "2", 1);
    EXPECT_EQ(file_connect_candidates(), 8u);
    ::setenv("VARNOK_MAX_OUTBOUND", "400", 1);
    EXPECT_EQ(file_connect_candidates(), 512u);
    ::setenv("VARNOK_FILE_CONNECT_CANDIDATES", "3", 1);
    EXPECT_EQ(file_connect_candidates(), 3u);
    ::unsetenv("VARNOK_MAX_OUTBOUND");
    ::unsetenv("VARNOK_FILE_CONNECT_CANDIDATES");
    EXPECT_EQ(MAX_INBOUND.get(), 8u);
    ::setenv("VARNOK_MAX_INBOUND", "3", 1);
    EXPECT_EQ(MAX_INBOUND.get(), 3u);
    ::unsetenv("VARNOK_MAX_INBOUND");
}

TEST(P2pTunables, RangesAppliedByTheirUsers) {
    struct Case {
        const char* var;
        const char* value;  // null: unset
        // Points to the function that applies the range, since the limits are enforced there when
        // the value is read.
        uint64_t (*read)();
        uint64_t expect;
    };
    // Values outside a range are moved to its nearest end and do not fall back to the default: a
    // bulk queue of 65 becomes 64 and 0 becomes 1, while unset gives 8.
    const Case cases[] = {
        {"VARNOK_PRE_HANDSHAKE_MAX_FRAME", nullptr, pre_handshake_max_frame, 65536},
        {"VARNOK_PRE_HANDSHAKE_MAX_FRAME", "20000000", pre_handshake_max_frame, 10747904},
        {"VARNOK_BLOCK_BULK_QUEUE", "0", block_bulk_queue, 1},
        {"VARNOK_BLOCK_BULK_QUEUE", "65", block_bulk_queue, 64},
        {"VARNOK_BLOCK_BULK_QUEUE", nullptr, block_bulk_queue, 8},
        {"VARNOK_GETBLOCKS_MIN_INTERVAL_MS", "0", getblocks_min_interval_ms, 1},
        {"VARNOK_GETBLOCKS_MAX_VIOLATIONS", "0", getblocks_max_violations, 1},
        {"VARNOK_GETBLOCKS_MAX_VIOLATIONS", "1001", getblocks_max_violations, 1000},
        {"VARNOK_STREAM_BLOCKS_CHUNK", "0", stream_blocks_chunk, 1},
        {"VARNOK_STREAM_BLOCKS_CHUNK", "9999", stream_blocks_chunk, 5000},
        {"VARNOK_MEMPOOL_SNAPSHOT_MAX_ITEMS", "70000", mempool_request_items, 65535},
        {"VARNOK_MEMPOOL_SNAPSHOT_MAX_BYTES", "5000000000", mempool_request_bytes, 4294967295},
        {"VARNOK_SYNC_TIP_FRESH_SECS", "5", sync_tip_fresh_secs, 20},
        {"VARNOK_SYNC_SOURCE_COOLDOWN_SECS", "0", sync_source_cooldown_secs, 1},
        {"VARNOK_SYNC_SOURCE_COOLDOWN_MAX_SECS", "60", sync_source_cooldown_max_secs, 120},
    };
    for (const auto& c : cases) {
        // A null row clears the variable explicitly, so a value inherited from the shell cannot
        // change the expected default.
        if (c.value) {
            ::setenv(c.var, c.value, 1);
        } else {
            ::unsetenv(c.var);
        }
        EXPECT_EQ(c.read(), c.expect) << c.var << "=" << (c.value ? c.value : "(unset)");
        ::unsetenv(c.var);
    }
}

}  // namespace
}  // namespace varnok
