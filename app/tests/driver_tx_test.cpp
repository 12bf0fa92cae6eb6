// Transaction viewer rows and detail, wallet-operations entries.
#include <gtest/gtest.h>

#include "driver/text.h"
#include "driver/tx_views.h"

using namespace varnok::app;

// The first part parses each line into a fresh state; the second feeds several lines to one state,
// to show that a notice of an empty list drops the rows collected before it.
TEST(DriverTx, RecentRows) {
    const std::string row =
        "IN    h=120 time=2024-05-01 10:00:00 UTC tx=0xABCD amount=1.5 fee=0.01";
    // The hash loses its 0x and is lower-cased, 0xABCD to abcd, while the time keeps its inner
    // spaces, running on to the tx= mark.
    const TxRow want{"IN", 120, "2024-05-01 10:00:00 UTC", "abcd", "1.5", "0.01"};
    struct Case {
        std::string message;
        std::optional<TxRow> row;
    };
    // The refused lines lack a known direction, a numeric height, an amount or a fee. A missing
    // time only leaves its field empty, a repeated 0x is stripped whole, and prompts in front of
    // the direction are skipped.
    const Case cases[] = {
        {row, want},
        {"Choose [1/2]: Enter address (32-byte hex): How many latest transactions to show (N): " +
             row,
         want},
        {"MINED h=7 tx=0x0x0XAb amount=2 fee=0", TxRow{"MINED", 7, "", "ab", "2", "0"}},
        {"OUT   h=1 time=t tx=aa amount=1 fee=2  ", TxRow{"OUT", 1, "t", "aa", "1", "2"}},
        {"      h=120 time=x tx=0xab amount=1 fee=0", std::nullopt},  // blank direction
        {"IN    time=x tx=0xab amount=1 fee=0", std::nullopt},
        {"IN    h=x1 time=x tx=0xab amount=1 fee=0", std::nullopt},
        {"IN    h=1 time=x tx=0xab fee=0", std::nullopt},
        {"IN    h=1 time=x tx=0xab amount=1", std::nullopt},
        {"INBOUND h=1 tx=ab amount=1 fee=0", std::nullopt},
        {"in h=1 tx=ab amount=1 fee=0", TxRow{"IN", 1, "", "ab", "1", "0"}},
    };
    for (const auto& c : cases) {
        NodeShared s;
        parse_recent_tx_line(s, c.message);
        if (c.row) {
            // ASSERT leaves the test here when no row was added, so the next line cannot index an
            // empty vector.
            ASSERT_EQ(s.tx_rows.size(), 1u) << c.message;
            EXPECT_EQ(s.tx_rows[0], *c.row) << c.message;
        } else {
            EXPECT_TRUE(s.tx_rows.empty()) << c.message;
        }
    }
    NodeShared s;
    parse_recent_tx_line(s, row);
    parse_recent_tx_line(s, row);
    parse_recent_tx_line(s, "No transactions found.");
    EXPECT_TRUE(s.tx_rows.empty());
    // A row goes back in first; on a list already empty the Russian notice would prove nothing.
    parse_recent_tx_line(s, row);
    parse_recent_tx_line(s, "Транзакции не найдены.");  // capital letter, Unicode lower-cased
    EXPECT_TRUE(s.tx_rows.empty());
}

TEST(DriverTx, Detail) {
    NodeShared s;
    // The first detail line arrives behind the viewer's prompts.
    parse_tx_detail_line(s, "Choose [1/2]: Enter transaction hash (32-byte hex): tx     : 0xABCD");
    // Keys match in either case, as Fee shows. An empty value overwrites nothing, so amount stays
    // 1.5, and the key kind is unknown: it is type that fills the field kind.
    for (const char* l : {"block  : 12", "time   : 1714557600", "type   : transfer",
                          "from   : 0xEE", "to     : 0xFF", "amount : 1.5", "Fee    : 0.01",
                          "kind   : ignored", "amount :", "nothing here"}) {
        parse_tx_detail_line(s, l);
    }
    ASSERT_TRUE(s.tx_detail);
    EXPECT_EQ(*s.tx_detail,
              (TxDetail{"abcd", 12, "1714557600", "transfer", "ee", "ff", "1.5", "0.01"}));
    EXPECT_FALSE(s.op_error);
    parse_tx_detail_line(s, "Transaction not found.");
    EXPECT_EQ(s.op_error, "Transaction not found.");

    NodeShared b;
    // A height that is no number still opens a detail, with block 0.
    parse_tx_detail_line(b, "block: twelve");
    ASSERT_TRUE(b.tx_detail);
    EXPECT_EQ(b.tx_detail->block, 0u);
    NodeShared e;
    // Neither a known key with a blank value nor an unknown key may open a detail.
    parse_tx_detail_line(e, "tx :   ");
    parse_tx_detail_line(e, "kind: x");
    EXPECT_FALSE(e.tx_detail);

    // Each pair holds a line and the JSON field it must fill; both ":" and "=" separate key from
    // value.
    const std::pair<std::string, std::string> keys[] = {
        {"хеш: 01", "tx"},        {"высота: 3", "block"},      {"время: t", "time"},
        {"тип: x", "kind"},       {"отправитель: aa", "from"}, {"sender id= bb", "from"},
        {"получатель: cc", "to"}, {"recipient: dd", "to"},     {"сумма: 1", "amount"},
        {"value=2", "amount"},    {"комиссия: 3", "fee"},      {"Timestamp: 5", "time"},
    };
    for (const auto& [line, field] : keys) {
        NodeShared k;
        parse_tx_detail_line(k, line);
        ASSERT_TRUE(k.tx_detail) << line;
        auto j = nlohmann::ordered_json(*k.tx_detail);
        // The block is a number, 0 when unset; the other fields are strings, empty when unset.
        if (field == "block") {
            EXPECT_NE(j[field], 0) << line;
        } else {
            EXPECT_NE(j[field], "") << line;
        }
    }
}

TEST(DriverTx, WalletOperations) {
    NodeShared s;
    // Detail lines before the first heading are dropped. The [h=5] line is complete by itself,
    // whereas a mem_h heading opens an entry that gathers the known name=value lines after it.
    for (const char* l : {"fo", "from=early", "[h=5] [t] (1/6) TX IN  tx=aa amount=1 fee=0",
                          "TX IN  mem_h=9 tx=bb", "from=x", "to=y", "amount=3", "note: ignored",
                          "PUB OUT mem_h=9 chan='c' fee=0", "text=hi"}) {
        collect_wallet_op_line(s, l);
    }
    // PUB OUT closes the entry of TX IN, whose five lines, less the note, become one text joined
    // by line feeds.
    EXPECT_EQ(s.wallet_op_lines,
              (std::vector<std::string>{"[h=5] [t] (1/6) TX IN  tx=aa amount=1 fee=0",
                                        "TX IN  mem_h=9 tx=bb\nfrom=x\nto=y\namount=3"}));
    // No later heading follows, so the last entry is still pending.
    EXPECT_EQ(s.wallet_op_pending, "PUB OUT mem_h=9 chan='c' fee=0\ntext=hi");
}

TEST(DriverTx, TextHelpers) {
    // A missing end mark means the rest of the text; a missing start mark means no result.
    EXPECT_EQ(text_between("a h=5 b", "h=", " "), "5");
    EXPECT_EQ(text_between("a h=5", "h=", " "), "5");
    EXPECT_EQ(text_between("a", "h=", " "), std::nullopt);
    EXPECT_EQ(normalize_hex_text(" 0XAbC "), "abc");
    // Digits on one side of the point are enough, but a bare point, an exponent without digits and
    // hexadecimal are refused.
    EXPECT_EQ(parse_f64_text("1."), 1.0);
    EXPECT_EQ(parse_f64_text(".5e1"), 5.0);
    EXPECT_EQ(parse_f64_text("1e"), std::nullopt);
    EXPECT_EQ(parse_f64_text("."), std::nullopt);
    EXPECT_EQ(parse_f64_text("0x10"), std::nullopt);
    // Lower-casing goes beyond ASCII, and trimming also takes the ideographic and no-break spaces.
    EXPECT_EQ(unicode_lower("ÀБВ Straße"), "àбв straße");
    EXPECT_EQ(trim_ws("\u3000 a b\u00a0\n"), "a b");
}
