// Transaction viewer rows and detail, and the wallet-operations view.
#include "driver/tx_views.h"

#include <array>

#include "driver/text.h"
#include "util/parse.h"

namespace varnok::app {

namespace {

// Prompts of the transaction viewer that the node prints without a line end, so its first
// answer line arrives behind them.
constexpr std::array<std::string_view, 4> VIEWER_PROMPTS = {
    "Choose [1/2]:",
    "Enter transaction hash (32-byte hex):",
    "Enter address (32-byte hex):",
    "How many latest transactions to show (N):",
};

// Prompts can stand one behind another, so the passes repeat until one removes nothing; each
// removal shortens the text, so the loop ends. The prompts contain colons themselves, and
// parse_tx_detail_line would otherwise split the line at the prompt's colon instead of the
// answer's.
std::string_view strip_viewer_prompts(std::string_view text) {
    for (bool again = true; again;) {
        again = false;
        for (auto p : VIEWER_PROMPTS) {
            if (text.starts_with(p)) {
                text = trim_ws_start(text.substr(p.size()));
                again = true;
            }
        }
    }
    return text;
}

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// Expects the message already in ASCII upper case. A direction at the start must be a whole word,
// so "INCOMING" does not count as "IN". Failing that, the word just before the height is tried:
// "12:30 OUT H=5" gives "OUT".
std::optional<std::string> direction_word(const std::string& upper) {
    for (std::string_view w : {"IN", "OUT", "MINED"}) {
        if (upper.starts_with(w) && (upper.size() == w.size() ||
                                     starts_with_ws(std::string_view(upper).substr(w.size())))) {
            return std::string(w);
        }
    }
    size_t at = upper.find("H=");
    if (at == std::string::npos) at = upper.find(" H =");
    if (at == std::string::npos) return std::nullopt;
    auto words = split_ws(std::string_view(upper).substr(0, at));
    if (words.empty()) return std::nullopt;
    std::string_view last = words.back();
    if (last == "MINED" || last == "OUT" || last == "IN") return std::string(last);
    return std::nullopt;
}

}  // namespace

// Adds one row, in order of arrival, if the direction, height, hash, amount and fee are all found;
// otherwise the line is ignored. "IN h=120 time=9 tx=0xAB amount=5 fee=0.1" gives height 120, time
// "9", hash "ab", amount "5" and fee "0.1".
void parse_recent_tx_line(NodeShared& shared, std::string_view message) {
    if (message.empty()) return;
    // Full Unicode lower-casing is needed for the Russian phrase, since ascii_lower leaves
    // Cyrillic capitals alone.
    std::string lower = unicode_lower(message);
    if (contains(lower, "no transactions found") || contains(lower, "транзакции не найд")) {
        // The node's statement that there are none also discards rows gathered from earlier lines.
        shared.tx_rows.clear();
        return;
    }
    auto dir = direction_word(ascii_upper(message));
    if (!dir) return;
    auto height_text = text_between(message, "h=", " ");
    if (!height_text) return;
    auto height = parse_decimal_u64(*height_text);
    if (!height) return;
    std::string time;
    // The time is the one optional part: without it the row is still added, with an empty time.
    if (auto t = text_between(message, "time=", " tx=")) time = std::string(trim_ws(*t));
    // If " amount=" is missing, text_between returns everything to the end of the line, but the
    // amount lookup below then fails and the row is dropped.
    auto hash = text_between(message, " tx=", " amount=");
    if (!hash) return;
    std::string_view h = trim_ws(*hash);
    while (h.starts_with("0x")) h.remove_prefix(2);
    while (h.starts_with("0X")) h.remove_prefix(2);
    auto amount = text_between(message, " amount=", " fee=");
    if (!amount) return;
    // Checked separately, because text_between also succeeds when its end marker is missing and so
    // does not show that a fee is there.
    size_t fee_at = message.find(" fee=");
    if (fee_at == std::string_view::npos) return;
    TxRow row;
    row.dir = *dir;
    row.height = *height;
    row.time = std::move(time);
    row.tx = ascii_lower(h);
    row.amount = std::string(trim_ws(*amount));
    row.fee = std::string(trim_ws(message.substr(fee_at + 5)));
    shared.tx_rows.push_back(std::move(row));
}

// Called line by line, it fills one field of shared.tx_detail per line, and the detail builds up
// over the calls.
void parse_tx_detail_line(NodeShared& shared, std::string_view message) {
    if (message.empty()) return;
    std::string lower = unicode_lower(message);
    if (contains(lower, "transaction not found") || contains(lower, "транзакция не найд")) {
        // Only the error is set here; a detail collected earlier stays in its slot.
        shared.op_error = "Transaction not found.";
        return;
    }
    std::string_view text = strip_viewer_prompts(message);
    // Splits at the first colon, so "Time: 12:30" keeps "12:30" as its value. An equals sign is
    // looked for only in a line without a colon.
    size_t sep = text.find(':');
    if (sep == std::string_view::npos) sep = text.find('=');
    if (sep == std::string_view::npos) return;
    std::string key = ascii_lower(trim_ws(text.substr(0, sep)));
    std::string_view value = trim_ws(text.substr(sep + 1));
    auto has = [&](std::string_view n) { return contains(key, n); };
    auto begins = [&](std::string_view n) { return key.starts_with(n); };
    const char* field = nullptr;
    // The first matching test wins, so the order of the branches matters. Short keys such as "tx",
    // "hash" and "to" are compared whole because longer keys contain them: "total amount" begins
    // with "to" but belongs to the amount.
    if (has("tx hash") || key == "tx" || key == "hash" || has("transaction hash") || has("хеш")) {
        field = "tx";
    } else if (has("block") || has("height") || has("блок") || has("высота")) {
        field = "block";
    } else if (has("time") || has("время")) {
        field = "time";
    } else if (begins("type") || begins("тип")) {
        field = "kind";
    } else if (begins("from") || has("sender") || begins("от")) {
        field = "from";
    } else if (key == "to" || has("recipient") || begins("кому") || begins("получ")) {
        field = "to";
    } else if (has("amount") || has("value") || has("сумм")) {
        field = "amount";
    } else if (has("fee") || has("commission") || has("комисс")) {
        field = "fee";
    } else {
        return;
    }
    // A label without a value does not erase what an earlier line supplied.
    if (value.empty()) return;
    // Continues from the detail so far, or from a blank one at the first recognised line. From
    // then on tx_detail is set, even if other fields are still missing.
    TxDetail d = shared.tx_detail.value_or(TxDetail{});
    std::string_view f = field;
    // Hashes and addresses are normalised, and a block that is not a plain decimal number becomes
    // 0. The remaining fields keep the node's text as printed.
    if (f == "tx")
        d.tx = normalize_hex_text(value);
    else if (f == "from")
        d.from = normalize_hex_text(value);
    else if (f == "to")
        d.to = normalize_hex_text(value);
    else if (f == "block")
        d.block = parse_decimal_u64(value).value_or(0);
    else if (f == "time")
        d.time = value;
    else if (f == "kind")
        d.kind = value;
    else if (f == "amount")
        d.amount = value;
    else
        d.fee = value;
    shared.tx_detail = std::move(d);
}

// Joins a heading line and the detail lines after it into one entry. An entry moves to
// wallet_op_lines when the next heading arrives: after "TX IN", "amount=5", "TX OUT" the list
// holds "TX IN\namount=5" and "TX OUT" is pending. The last entry of a listing therefore remains
// in wallet_op_pending.
void collect_wallet_op_line(NodeShared& shared, std::string_view message) {
    // The shortest markers below, "[h=" and "to=", have three characters, so a shorter line cannot
    // match.
    if (message.size() < 3) return;
    for (std::string_view h : {"[h=", "TX IN", "TX OUT", "PUB ", "COINBASE"}) {
        if (message.starts_with(h)) {
            if (!shared.wallet_op_pending.empty()) {
                shared.wallet_op_lines.push_back(std::move(shared.wallet_op_pending));
                // A moved-from string has unspecified content, so it is emptied explicitly.
                shared.wallet_op_pending.clear();
            }
            shared.wallet_op_pending = message;
            return;
        }
    }
    for (std::string_view c : {"from=", "to=", "amount=", "fee=", "text="}) {
        if (message.starts_with(c)) {
            // A detail line with no heading before it belongs to no entry and is dropped.
            if (shared.wallet_op_pending.empty()) return;
            shared.wallet_op_pending += '\n';
            shared.wallet_op_pending.append(message);
            return;
        }
    }
}

}  // namespace varnok::app
