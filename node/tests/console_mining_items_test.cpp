// The mining items over their cells with a recording miner: what a start hands over, the
// thread prompt's fall-back to the last count, the pool address and login rules, and the
// states that item 30 reports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "console_test_support.h"
#include "main/mining.h"
#include "miner/solo.h"

namespace varnok {
namespace {

using testing::contains;
using testing::ScriptedConsole;

// Whole seconds, the unit of solo_start_secs, so a start time can be bracketed by two calls with
// >= and <=.
uint64_t unix_now() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// The items are called directly, without the menu, over one NodeContext whose mining cells carry
// state from one call to the next. FakeMiner records a start but never clears the running flag, so
// a test calls miner_ended before it starts again; otherwise the item refuses. The recorded starts
// pile up over a test, which is why the checks look at the last one or compare sizes.
class MiningItems : public ::testing::Test {
protected:
    NodeContext node_;
    testing::FakeMiner miner_;
    // These refer into miner_, so they must be declared after it.
    std::vector<SoloStart>& solo_ = miner_.solo;
    std::vector<PoolStart>& pool_ = miner_.pool;

    void SetUp() override {
        node_.mode = NodeMode::Advanced;
        node_.address.bytes.fill(0xab);
        node_.thread_default = 8;
        node_.miner = &miner_;
        ::unsetenv("POOL_HOST");
    }
    // The pool item reads POOL_HOST from the environment of the process, so a value set by one
    // test would change the default address in the next.
    void TearDown() override { ::unsetenv("POOL_HOST"); }

    // Every call gets a new console but the same node_, which is how one item sees what an earlier
    // one left. When the answers run out, the item reads the end of input.
    std::string run(void (*item)(Console&, NodeContext&), std::string answers) {
        ScriptedConsole io(std::move(answers));
        item(io.c, node_);
        return io.out();
    }
    // The miner ended: it clears the flags it owns.
    void miner_ended() {
        node_.mining.running->store(false);
        node_.mining.stop->store(false);
        node_.mining.solo_running->store(false);
        node_.mining.solo_hashrate->store(0);
    }
};

TEST_F(MiningItems, SoloStartHandsOverTheCellsAndSetsThem) {
    // A start must clear this flag, since a miner handed a set stop flag would end straight away.
    // The old rate of 77 must go to 0 for the same reason: it belongs to an earlier run.
    node_.mining.stop->store(true);  // left over from an earlier stop request
    node_.mining.solo_hashrate->store(77);
    uint64_t before = unix_now();
    run(item_solo_mining, "3\n");
    ASSERT_EQ(solo_.size(), 1u);
    const SoloStart& s = solo_[0];
    // These compare the pointers, not the values. The miner must share the node's cells, or a
    // later stop request would never reach it and its hash rate would never reach item 30.
    EXPECT_EQ(s.stop, node_.mining.stop);
    EXPECT_EQ(s.running, node_.mining.running);
    EXPECT_EQ(s.solo_running, node_.mining.solo_running);
    EXPECT_EQ(s.solo_hashrate, node_.mining.solo_hashrate);
    EXPECT_EQ(s.miner, node_.address);
    EXPECT_EQ(s.threads, 3u);
    EXPECT_FALSE(node_.mining.stop->load());
    EXPECT_TRUE(node_.mining.running->load());
    EXPECT_TRUE(node_.mining.solo_running->load());
    EXPECT_EQ(node_.mining.solo_threads->load(), 3u);
    EXPECT_EQ(node_.mining.solo_hashrate->load(), 0u);
    EXPECT_GE(node_.mining.solo_start_secs->load(), before);
    EXPECT_LE(node_.mining.solo_start_secs->load(), unix_now());

    // In the first second the rate is not known yet.
    std::string out = run(item_solo_hashrate, "");
    EXPECT_TRUE(
        contains(out, "=== Solo mining hashrate ===\nStatus: running\nThreads: 3\nUptime: "))
        << out;
    // The uptime figure is left out of both matches, because a second may pass between the start
    // and the report.
    EXPECT_TRUE(contains(out,
                         " seconds\nHashrate: not available yet\nTo show real H/s, miner must "
                         "report checked hashes to main.\n@@SOLO_HASHRATE@@ status=running hps=0 "
                         "threads=3 uptime="))
        << out;

    // One miner at a time: pool refused while solo runs, solo refused while pool runs.
    EXPECT_EQ(run(item_pool_mining, "\n\n\n"),
              "\u26cf\ufe0f  Pool mining is already running in the background.\nTo stop it, "
              "choose item 24.\n");
    // The refusal above depends on the running flag, which both kinds of mining share, so it has
    // to be cleared before the pool start can go through.
    miner_ended();
    run(item_pool_mining, "\n\n\n");
    // The refused attempt left no record, so this is the first pool start. It sets running but not
    // solo_running, and that difference lets item 30 report solo mining as stopped.
    ASSERT_EQ(pool_.size(), 1u);
    EXPECT_FALSE(node_.mining.solo_running->load());
    EXPECT_EQ(run(item_solo_mining, "2\n"),
              "\u26cf\ufe0f  Mining is already running in the background.\nTo stop it, choose "
              "item 24 or press Ctrl+C.\n");
    EXPECT_EQ(solo_.size(), 1u);
    // Pool mining leaves the solo cells of the last solo run alone; item 30 says stopped.
    EXPECT_EQ(node_.mining.solo_threads->load(), 3u);
    EXPECT_NE(node_.mining.solo_start_secs->load(), 0u);
    // The report says threads=0 although the cell still holds 3: when solo mining is not running,
    // zeros are printed instead of the cells.
    EXPECT_TRUE(run(item_solo_hashrate, "")
                    .ends_with("Status: stopped\nHashrate: 0 H/s\n@@SOLO_HASHRATE@@ "
                               "status=stopped hps=0 threads=0 uptime=0\n"));
    EXPECT_EQ(run(item_stop_mining, ""),
              "\u23f3 Pool-mining stop command sent.\nMining will stop after the next stop-flag "
              "check.\n");
    EXPECT_TRUE(node_.mining.stop->load());
    EXPECT_TRUE(node_.mining.running->load());  // the miner clears it when it has stopped
}

TEST_F(MiningItems, ThreadAnswersFallBackToTheLastCount) {
    // With a default of 8 every refused form gives 8, not 1.
    struct Case {
        // One leading plus and surrounding spaces are accepted, so "+3" gives 3 and " 7 " gives 7.
        // A sign without digits, two signs, inner spaces or trailing letters are not numbers.
        // 18446744073709551616 is 2^64, one more than uint64_t holds, so it falls back too.
        const char* answer;
        uint64_t want;
    } cases[] = {{"\n", 8},    {"-1\n", 8},   {"+\n", 8},   {"-\n", 8},
                 {"3x\n", 8},  {"1e3\n", 8},  {"1 2\n", 8}, {"18446744073709551616\n", 8},
                 {"++3\n", 8}, {"\xff\n", 8}, {"+3\n", 3},  {" 7 \n", 7}};
    for (const auto& k : cases) {
        // An accepted count replaces the default, so it is set back to 8 before each case.
        node_.thread_default = 8;
        miner_ended();
        // The two empty lines take the offered pool address and login; the third line answers the
        // thread prompt.
        std::string out = run(item_pool_mining, "\n\n" + std::string(k.answer));
        EXPECT_TRUE(contains(out, "Login (account, hex64) [" + h256_to_hex(node_.address) + "]: "))
            << out;
        ASSERT_FALSE(pool_.empty());
        EXPECT_EQ(pool_.back().threads, k.want) << k.answer;
        EXPECT_EQ(node_.thread_default, k.want) << k.answer;
    }
    // The next prompt offers the count last used, by either item.
    miner_ended();
    node_.thread_default = 5;
    EXPECT_TRUE(run(item_solo_mining, "\n").starts_with("How many mining threads to use? [5]: "));
    miner_ended();
    // Zero is a valid number, so it does not fall back to 5 but is raised to one thread, and that
    // 1 becomes the next default.
    run(item_solo_mining, "0\n");
    EXPECT_EQ(solo_.back().threads, 1u);
    miner_ended();
    EXPECT_TRUE(contains(run(item_pool_mining, "\n\n\n"), "How many mining threads to use? [1]: "));
}

// Counts above four per logical processor are refused by both items before anything starts:
// the node once died building the workers of 4,294,967,295 threads.
TEST_F(MiningItems, ThreadCountsAboveFourPerProcessorAreRefused) {
    // With 8 logical processors this is 32: an answer of 32 starts and 33 is refused.
    const uint64_t most = max_mining_threads();
    ASSERT_EQ(most, 4 * logical_cpus());
    const std::string refusal =
        fmt("This machine has {} logical processors; choose at most {}.\n", logical_cpus(), most);
    struct Case {
        std::string answer;
        // The largest uint64_t still parses, so it is refused with a message. The previous test's
        // 2^64 does not parse and falls back to the default instead.
        bool started;
    } cases[] = {{std::to_string(most), true},
                 {std::to_string(most + 1), false},
                 {"4294967295", false},
                 {"18446744073709551615", false}};
    for (const auto& k : cases) {
        for (bool solo : {true, false}) {
            miner_ended();
            node_.thread_default = 2;
            // miner_ended clears the flags but not the recorded starts, so a start shows as growth
            // by one.
            const size_t before = solo ? solo_.size() : pool_.size();
            std::string out = solo ? run(item_solo_mining, k.answer + "\n")
                                   : run(item_pool_mining, "\n\n" + k.answer + "\n");
            const size_t after = solo ? solo_.size() : pool_.size();
            SCOPED_TRACE(k.answer + (solo ? " solo" : " pool"));
            EXPECT_EQ(node_.mining.running->load(), k.started);
            if (k.started) {
                EXPECT_EQ(after, before + 1);
                EXPECT_EQ(solo ? solo_.back().threads : pool_.back().threads, most);
                EXPECT_EQ(node_.thread_default, most);
                continue;
            }
            EXPECT_EQ(after, before);
            EXPECT_TRUE(out.ends_with("Too many mining threads: " + k.answer + ". " + refusal))
                << out;
            EXPECT_EQ(node_.thread_default, 2u);  // the next prompt still offers a usable count
            EXPECT_FALSE(node_.mining.solo_running->load());
        }
    }
}

TEST_F(MiningItems, PoolAddressAndLogin) {
    std::string own = h256_to_hex(node_.address);
    std::string digits = "0123456789ABCDEFabcdef0123456789ABCDEFabcdef0123456789ABCDEFabcd";
    std::string lower = "0123456789abcdefabcdef0123456789abcdefabcdef0123456789abcdefabcd";
    const std::string refused = "Invalid account/login. A hex64 wallet address is required.\n";
    struct Case {
        // The prefixes are stripped in two steps, each repeated: first every leading "0x", then
        // every leading "0X". For "0X0x" the first step finds nothing and the second leaves "0x"
        // in front, 66 characters in all. The last case is 62 letters plus one two-byte character:
        // 64 bytes, so the length alone does not refuse it.
        std::string answer;
        std::string login;  // "" when refused
    } cases[] = {{"", own},
                 {"0x" + digits, lower},
                 {"0x0x0X0X" + digits, lower},
                 {"0X0x" + digits, ""},  // "0x" is only removed before "0X"
                 {digits.substr(1), ""},
                 {digits + "0", ""},
                 {digits.substr(1) + "G", ""},
                 {"0x", ""},
                 {std::string(62, 'a') + "\xc3\xa9", ""}};
    for (const auto& k : cases) {
        miner_ended();
        size_t before = pool_.size();
        // The 2 answers the thread prompt. For a refused login the output ends at the refusal, so
        // that prompt is never shown.
        std::string out = run(item_pool_mining, "\n" + k.answer + "\n2\n");
        EXPECT_TRUE(
            out.starts_with("Pool address (host:port) [127.0.0.1:4444]: Login (account, "
                            "hex64) [" +
                            own + "]: "))
            << out;
        if (k.login.empty()) {
            EXPECT_TRUE(out.ends_with(refused)) << k.answer;
            EXPECT_EQ(pool_.size(), before) << k.answer;
            EXPECT_FALSE(node_.mining.running->load());
        } else {
            ASSERT_EQ(pool_.size(), before + 1) << k.answer;
            // The login is passed on in lower case and without prefix, whatever form was typed.
            EXPECT_EQ(pool_.back().login, k.login);
            EXPECT_EQ(pool_.back().pool_addr, "127.0.0.1:4444");
            EXPECT_EQ(pool_.back().stop, node_.mining.stop);
            EXPECT_EQ(pool_.back().running, node_.mining.running);
            EXPECT_TRUE(
                out.ends_with("\u26cf\ufe0f  Pitshare mining started.\nYou can now use "
                              "the other menu items.\nChoose item 24 to stop it.\n"));
        }
    }

    // POOL_HOST is offered and taken unchanged; a typed address replaces it.
    ::setenv("POOL_HOST", " pool.test:4444 ", 1);
    miner_ended();
    EXPECT_TRUE(run(item_pool_mining, "\n\n1\n")
                    .starts_with("Pool address (host:port) [ pool.test:4444 ]: "));
    EXPECT_EQ(pool_.back().pool_addr, " pool.test:4444 ");
    miner_ended();
    // A typed address is trimmed, unlike the value from the environment just above, which keeps
    // its spaces.
    run(item_pool_mining, "  other.test:5555 \n\n1\n");
    EXPECT_EQ(pool_.back().pool_addr, "other.test:5555");
    ::setenv("POOL_HOST", "\xff:4444", 1);  // not valid UTF-8: the built-in endpoint
    miner_ended();
    EXPECT_TRUE(run(item_pool_mining, "\n\n1\n")
                    .starts_with("Pool address (host:port) [127.0.0.1:4444]: "));
    ::setenv("POOL_HOST", "   ", 1);
    miner_ended();
    size_t before = pool_.size();
    // Three spaces are valid text, so they are offered as the default instead of the built-in
    // endpoint. Taken by the empty line, they count as no address, and the item ends before it
    // asks for a login.
    EXPECT_EQ(run(item_pool_mining, "\n"),
              "Pool address (host:port) [   ]: Pool address is not specified.\n");
    EXPECT_EQ(pool_.size(), before);
    EXPECT_FALSE(node_.mining.running->load());
}

TEST_F(MiningItems, UptimeCountsFromTheStartTime) {
    node_.mining.solo_running->store(true);
    node_.mining.solo_threads->store(2);
    // 2500000000 hashes per second is printed as 2.50 GH/s, while the machine line keeps the plain
    // number.
    node_.mining.solo_hashrate->store(2500000000);
    node_.mining.solo_start_secs->store(unix_now() - 100);
    std::string out = run(item_solo_hashrate, "");
    EXPECT_TRUE(contains(out,
                         "Hashrate: 2.50 GH/s\n@@SOLO_HASHRATE@@ status=running "
                         "hps=2500000000 threads=2 uptime=10"))
        << out;  // 100, or 101 across a second
    // A start time in the future counts as no uptime.
    node_.mining.solo_start_secs->store(unix_now() + 1000);
    EXPECT_TRUE(contains(run(item_solo_hashrate, ""), "Uptime: 0 seconds\n"));
    // On a terminal the machine line is left out.
    ScriptedConsole io;
    io.is_console = true;
    item_solo_hashrate(io.c, node_);
    EXPECT_FALSE(contains(io.out(), "@@"));
}

}  // namespace
}  // namespace varnok
