// Pins the consensus parameters to their released values. The consensus lock follows any
// edit once it is regenerated, so these literals are what catches an accidental change.
#include "params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "consensus_lock.h"

namespace varnok {
namespace {

// The table holds the live constant next to a literal copy, so an edit to one side alone fails
// here. A deliberate change of a parameter has to change the literal in the same step.
TEST(Params, ReleasedValues) {
    struct Case {
        const char* name;
        uint64_t value;
        uint64_t released;
    };
    // Some rows hang together: 144 blocks of 600 seconds make the 86400 second retarget window,
    // and the three sum limits add up to 9437184 bytes, 1048576 below the block total. Changing
    // one of them calls for a look at the others.
    const Case cases[] = {
        {"VERSION_TOP_MASK", VERSION_TOP_MASK, 0xE0000000u},
        {"VERSION_TOP_BITS", VERSION_TOP_BITS, 0x20000000u},
        {"BASE_VERSION", BASE_VERSION, 0x20000000u},
        {"HEADER_ENCODED_LEN", HEADER_ENCODED_LEN, 252},
        {"NETWORK_ID", NETWORK_ID, 0x564E524Bu},
        {"BLOCK_TARGET_SECS", BLOCK_TARGET_SECS, 600},
        {"RETARGET_INTERVAL", RETARGET_INTERVAL, 144},
        {"RETARGET_WINDOW_SECS", RETARGET_WINDOW_SECS, 86400},
        {"RETARGET_STRICT_STEP_MIN_NUM", RETARGET_STRICT_STEP_MIN_NUM, 9},
        {"RETARGET_STRICT_STEP_MIN_DEN", RETARGET_STRICT_STEP_MIN_DEN, 10},
        {"RETARGET_STRICT_STEP_MAX_NUM", RETARGET_STRICT_STEP_MAX_NUM, 11},
        {"RETARGET_STRICT_STEP_MAX_DEN", RETARGET_STRICT_STEP_MAX_DEN, 10},
        {"MTP_WINDOW", MTP_WINDOW, 11},
        {"MAX_FUTURE_DRIFT_SECS", static_cast<uint64_t>(MAX_FUTURE_DRIFT_SECS), 7200},
        {"COINBASE_MATURITY", COINBASE_MATURITY, 100},
        {"MAX_TX_BYTES", MAX_TX_BYTES, 1001},
        {"MAX_MSG_BYTES", MAX_MSG_BYTES, 1201},
        {"MAX_PRIVMSG_BYTES", MAX_PRIVMSG_BYTES, 1601},
        {"MAX_SUM_TX_BYTES", MAX_SUM_TX_BYTES, 4194304},
        {"MAX_SUM_MSG_BYTES", MAX_SUM_MSG_BYTES, 3145728},
        {"MAX_SUM_PRIVMSG_BYTES", MAX_SUM_PRIVMSG_BYTES, 2097152},
        {"MAX_BLOCK_TOTAL_BYTES", MAX_BLOCK_TOTAL_BYTES, 10485760},
        {"MEMPOOL_CAP", MEMPOOL_CAP, 80000},
        {"MEMPOOL_PER_ADDR_MAX", MEMPOOL_PER_ADDR_MAX, 50},
        {"MEMPOOL_TTL_BLOCKS", MEMPOOL_TTL_BLOCKS, 12},
        {"GENESIS_TIME", GENESIS_TIME, 1754524800},
        {"DECIMALS", DECIMALS, 18},
        {"CHANNEL_NAME_MAX", CHANNEL_NAME_MAX, 32},
    };
    // EXPECT_EQ does not stop the loop, so one run reports each constant that moved, by its name.
    for (const Case& c : cases) EXPECT_EQ(c.value, c.released) << c.name;

    // These are the bytes of NETWORK_ID, 0x564E524B, with the lowest byte first.
    EXPECT_EQ(to_hex(NETWORK_ID_BYTES), "4b524e56");
    EXPECT_EQ(h256_to_hex(MIN_TARGET),
              "00000000ffff0000000000000000000000000000000000000000000000000000");
    EXPECT_EQ(GENESIS_HEADER_HASH_HEX,
              "134dc03a782a442cab7264565f3d97d3d5cf10aba2bdf516490da8140277ac52");
}

// The record's checksum covers the domains and the emission samples as well.
TEST(Params, RecordChecksum) {
    // substr(3, 8) passes over the first three characters of the id and keeps eight; the rest of
    // the id is not compared here.
    const std::string id = format_consensus_lock_id(consensus_params_bytes(), H256::zero());
    EXPECT_EQ(id.substr(3, 8), "f0a04718");
}

}  // namespace
}  // namespace varnok
