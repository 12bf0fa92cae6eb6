// Result records: empty forms byte for byte, key order, non-finite numbers, escaping.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/records.h"

using namespace varnok::app;

TEST(DriverRecords, EmptyFormsByteForByte) {
    struct Case {
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {record_text(SyncStatus{}),
         R"({"height":0,"localHeight":0,"networkHeight":0,"blocksLeft":0,"synced":false,)"
         R"("peerTips":0,"bestPeer":"","syncPercentX100":0,"syncText":"","hash":"",)"
         R"("target":"","version":""})"},
        {record_text(BalanceInfo{}),
         R"({"available":0.0,"pending":0.0,"pendingLeft":0,"locked":0.0,"lockedLeft":0,)"
         R"("total":0.0})"},
        {record_text(PeersInfo{}), R"({"outgoing":0,"incoming":0,"text":""})"},
        {record_text(ChannelRead{}), R"({"tip":0,"rows":[]})"},
        {record_text(ChannelMessage{}), R"({"h":0,"from":"","time":"","text":""})"},
        {record_text(ChannelSummary{}), R"({"name":"","activity":"","last_text":""})"},
        {record_text(MiningInfo{}), R"({"status":"","hps":0,"threads":0,"uptime":0})"},
        {record_text(TxDetail{}),
         R"({"tx":"","block":0,"time":"","kind":"","from":"","to":"","amount":"","fee":""})"},
        {record_text(TxRow{}), R"({"dir":"","height":0,"time":"","tx":"","amount":"","fee":""})"},
        {record_text(std::vector<TxRow>{}), "[]"},
        {record_text(std::vector<ChannelSummary>{}), "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DriverRecords, FilledRecordsKeepOrderAndTypes) {
    ChannelRead r;
    r.tip = 7;
    // The braces fill the row by position (h, from, time, text), so a new order of its fields
    // would put values under the wrong keys.
    r.rows.push_back({5, "ab", "t", "hello"});
    r.rows.push_back({6, "cd", "", ""});
    EXPECT_EQ(record_text(r), R"({"tip":7,"rows":[{"h":5,"from":"ab","time":"t","text":"hello"},)"
                              R"({"h":6,"from":"cd","time":"","text":""}]})");

    // The input holds a real line break, while the raw literal below holds a backslash and an n,
    // which is the JSON escape for it.
    PeersInfo p{3, 1, "Outgoing: 3\n"};
    EXPECT_EQ(record_text(p), R"({"outgoing":3,"incoming":1,"text":"Outgoing: 3\n"})");

    BalanceInfo b;
    b.available = 12.5;
    b.pending = 1000.5;
    b.pending_left = 4;
    b.total = 0.1;
    EXPECT_EQ(record_text(b), R"({"available":12.5,"pending":1000.5,"pendingLeft":4,)"
                              R"("locked":0.0,"lockedLeft":0,"total":0.1})");

    SyncStatus s;
    // This value does not fit a signed 64-bit integer, so it shows that heights are written as
    // unsigned. The 31 characters compared below are 10 for the opening brace and key, 20 digits
    // and the comma.
    s.height = UINT64_MAX;
    s.synced = true;
    EXPECT_EQ(nlohmann::ordered_json(s).dump().substr(0, 31), R"({"height":18446744073709551615,)");
    EXPECT_NE(record_text(s).find(R"("synced":true)"), std::string::npos);
}

// JSON has no form for NaN or infinity, so such an amount becomes null. Its neighbours are
// unaffected: pending stays 0.0 and lockedLeft keeps its 2.
TEST(DriverRecords, NonFiniteAmountsAreNull) {
    BalanceInfo b;
    b.available = std::nan("");
    b.locked = std::numeric_limits<double>::infinity();
    b.total = -std::numeric_limits<double>::infinity();
    b.locked_left = 2;
    EXPECT_EQ(record_text(b), R"({"available":null,"pending":0.0,"pendingLeft":0,)"
                              R"("locked":null,"lockedLeft":2,"total":null})");
}

TEST(DriverRecords, StringsEscapedAndUtf8KeptAndBadBytesReplaced) {
    TxRow row;
    row.dir = "IN";
    row.time = "a\"b\\c\nd\x01";
    row.amount = "Привет ⛏️";
    // A lone 0xFF byte is never valid UTF-8. The expected text has the bytes EF BF BD in its
    // place, the replacement character U+FFFD, and the record is still written.
    row.fee = "x\xff";
    EXPECT_EQ(record_text(row),
              "{\"dir\":\"IN\",\"height\":0,\"time\":\"a\\\"b\\\\c\\nd\\u0001\",\"tx\":\"\","
              "\"amount\":\"Привет ⛏️\",\"fee\":\"x\xEF\xBF\xBD\"}");
}
