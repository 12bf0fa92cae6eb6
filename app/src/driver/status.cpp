// Status, balance and connected-nodes listings.
#include "driver/status.h"

#include <array>

#include "console_protocol.h"
#include "driver/lines.h"
#include "driver/text.h"
#include "util/parse.h"

namespace varnok::app {

using namespace console_text;

namespace {

// The text after `prefix` when the message begins with it.
std::optional<std::string_view> after_prefix(std::string_view message, std::string_view prefix) {
    if (!message.starts_with(prefix)) return std::nullopt;
    return message.substr(prefix.size());
}

// An absent field and one that is not a decimal number both give nullopt, so the caller's fallback
// covers the two cases alike.
std::optional<uint64_t> field_u64(std::string_view body, std::string_view key) {
    auto v = machine_block_field(body, key);
    if (!v) return std::nullopt;
    return parse_decimal_u64(*v);
}

// `rest` is the trimmed text after "Height:", either "local / network" or a single figure. "1,234
// / 1,300" stores local 1234, network 1300, 66 blocks left and 9492 hundredths of a percent.
void height_figures(NodeShared& shared, std::string_view rest) {
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
        // With a slash present the figures are stored even if a side cannot be read: the left side
        // then counts as 0, the right side as equal to the left.
        uint64_t local =
            parse_decimal_u64(remove_commas(trim_ws(rest.substr(0, slash)))).value_or(0);
        std::string right = remove_commas(trim_ws(rest.substr(slash + 1)));
        uint64_t network = parse_decimal_u64(right).value_or(local);
        store_sync_figures(shared, local, network, std::nullopt, std::nullopt);
        return;
    }
    // A single figure serves as both heights, so nothing is left and the state becomes synced.
    // Text that is not a number leaves the slots as they were.
    if (auto v = parse_decimal_u64(remove_commas(rest))) {
        store_sync_figures(shared, *v, *v, std::nullopt, std::nullopt);
    }
}

}  // namespace

// Common end of the text and machine-readable paths. It derives whatever the caller could not
// supply, so the height, blocks left, percentage and synced slots change together.
void store_sync_figures(NodeShared& shared, uint64_t local, uint64_t network,
                        std::optional<uint64_t> blocks_left, std::optional<bool> synced) {
    // The network height is raised to at least the local one. Without this, n - local would wrap
    // round to a huge unsigned number when the node is ahead of the network figure it reports.
    uint64_t n = std::max(network, local);
    uint64_t b = blocks_left.value_or(n - local);
    uint64_t p = 0;
    if (n != 0) {
        // The product is taken in 128 bits because a large height times 10000 can exceed 64 bits.
        // The result is in hundredths of a percent, rounded down: 950 of 1000 gives 9500. With n
        // at 0 the division is skipped and p stays 0.
        unsigned __int128 scaled = static_cast<unsigned __int128>(local) * 10000u / n;
        p = scaled > 10000 ? 10000 : static_cast<uint64_t>(scaled);
    }
    // An explicit flag wins over the count. Without one, synced means that no blocks are left, by
    // the node's own count if it gave one.
    bool s = synced.value_or(b == 0);
    shared.sync.height = local;
    shared.sync.local_height = local;
    shared.sync.network_height = n;
    shared.sync.blocks_left = b;
    shared.sync.synced = s;
    shared.sync.sync_percent_x100 = p;
    // A text that is already there is kept, so the node's own wording is not replaced by this
    // generic word.
    if (shared.sync.sync_text.empty()) shared.sync.sync_text = s ? "synced" : "syncing";
}

// Takes the heights first, then overwrites derived slots with values the block states itself. A
// field the block lacks leaves its slot alone, apart from the figures that store_sync_figures
// recomputes.
void apply_status_block(NodeShared& shared, std::string_view body) {
    std::optional<std::string> local_field = machine_block_field(body, FIELD_LOCAL_HEIGHT);
    if (!local_field) local_field = machine_block_field(body, "height");
    // The height stored earlier stands in when the block has no local height or an unreadable one.
    // "height" is tried only when the first field is absent, not when its value fails to parse.
    uint64_t local = shared.sync.height;
    if (local_field) {
        if (auto v = parse_decimal_u64(*local_field)) local = *v;
    }
    uint64_t network = field_u64(body, FIELD_NETWORK_HEIGHT).value_or(local);
    std::optional<uint64_t> left = field_u64(body, FIELD_BLOCKS_LEFT);
    std::optional<bool> synced;
    // Absence and a negative answer differ here: without the field `synced` stays empty and is
    // derived from the blocks left, while a value other than these three exact spellings means
    // false.
    if (auto s = machine_block_field(body, FIELD_SYNCED)) {
        synced = *s == "true" || *s == "yes" || *s == "1";
    }
    store_sync_figures(shared, local, std::max(network, local), left, synced);
    if (auto v = field_u64(body, FIELD_PEER_TIPS)) shared.sync.peer_tips = *v;
    if (auto v = machine_block_field(body, FIELD_BEST_PEER)) shared.sync.best_peer = *v;
    if (auto v = machine_block_field(body, FIELD_HASH)) shared.sync.hash = *v;
    if (auto v = machine_block_field(body, "target")) shared.sync.target = *v;
    if (auto v = machine_block_field(body, "version")) shared.sync.version = *v;
    // Has to follow store_sync_figures, which writes its own percentage into the same slot. The
    // node's figure then replaces it, capped at 10000, which is 100%.
    if (auto v = field_u64(body, "sync_percent_x100")) {
        shared.sync.sync_percent_x100 = std::min<uint64_t>(*v, 10000);
    }
    // Assigned last and without a check for emptiness, so the node's status replaces both an older
    // text and the word store_sync_figures may just have filled in.
    if (auto v = machine_block_field(body, FIELD_STATUS)) shared.sync.sync_text = *v;
}

// Handles one "label: value" line, in English or Russian. The labels are matched with exact case
// at the start of the message, the first matching branch takes the line, and a line with no known
// label changes nothing.
void parse_status_text_line(NodeShared& shared, std::string_view message) {
    // The rest after the first of the prefixes the message begins with, trimmed.
    auto rest_of =
        [&](std::initializer_list<std::string_view> prefixes) -> std::optional<std::string> {
        for (auto p : prefixes) {
            if (auto r = after_prefix(message, p)) return std::string(trim_ws(*r));
        }
        return std::nullopt;
    };
    if (auto height = rest_of({"Height:", "Высота:"})) {
        height_figures(shared, *height);
    } else if (auto sync = rest_of({"Sync:"})) {
        std::string lower = ascii_lower(*sync);
        shared.sync.synced =
            lower.find("synced") != std::string::npos || lower.find("синх") != std::string::npos;
        shared.sync.sync_text = *sync;
    } else if (auto tips = rest_of({"Peer tips:"})) {
        // The first word alone is read, so "3 connected" gives 3. An empty or non-numeric value
        // resets the count to 0.
        auto words = split_ws(*tips);
        shared.sync.peer_tips = words.empty() ? 0 : parse_decimal_u64(words[0]).value_or(0);
    } else if (auto peer = rest_of({"Best peer:", "Network tip source:"})) {
        shared.sync.best_peer = *peer;
    } else if (auto hash = rest_of({"Hash:", "Хеш:"})) {
        shared.sync.hash = *hash;
    } else if (auto target = rest_of({"Target:", "Цель:"})) {
        shared.sync.target = *target;
    } else if (auto version = rest_of({"Version:", "Версия:"})) {
        shared.sync.version = *version;
    }
}

// The amount is the last word before the first " VRNK", and the start of the line picks the slot.
// "Available: 1,234.50 VRNK" splits into "Available:" and "1,234.50", which is stored as 1234.5.
// If there is no unit or no readable amount, the earlier balance stays.
void parse_balance_line(NodeShared& shared, std::string_view message) {
    size_t unit = message.find(" VRNK");
    if (unit == std::string_view::npos) return;
    auto words = split_ws(message.substr(0, unit));
    if (words.empty()) return;
    auto amount = parse_f64_text(remove_commas(words.back()));
    if (!amount) return;
    auto blocks_left = [&]() -> uint64_t {
        // This search cannot fail, because " VRNK" was found above, so vrnk + 4 stays within the
        // message. If no number follows the unit, the blocks left become 0.
        size_t vrnk = message.find("VRNK");
        return first_number(message.substr(vrnk + 4)).value_or(0);
    };
    if (message.starts_with("Available") || message.starts_with("Доступно")) {
        shared.balance.available = *amount;
    } else if (message.starts_with("Pending confirmation") ||
               message.starts_with("На подтверждении") ||
               message.starts_with("Сейчас на подтверждении")) {
        shared.balance.pending = *amount;
        shared.balance.pending_left = blocks_left();
    } else if (message.starts_with("Locked") || message.starts_with("Заморожено")) {
        shared.balance.locked = *amount;
        shared.balance.locked_left = blocks_left();
    } else if (message.starts_with("Balance (total)") || message.starts_with("Баланс (всего)")) {
        shared.balance.total = *amount;
    }
}

// Every non-empty line is added to the text shown for the peers, whether or not it also carries a
// count.
void parse_peers_line(NodeShared& shared, std::string_view message) {
    if (message.empty()) return;
    shared.peers.text.append(message);
    shared.peers.text += '\n';
    auto count = [&](std::initializer_list<std::string_view> prefixes) -> std::optional<uint64_t> {
        // The first matching label ends the search, even when no number follows it; the slot then
        // keeps its value.
        for (auto p : prefixes) {
            if (message.starts_with(p)) return first_number(message.substr(p.size()));
        }
        return std::nullopt;
    };
    // A count is taken only while the slot is still 0, so the first non-zero figure stays and
    // later lines with the same label do not change it.
    if (shared.peers.outgoing == 0) {
        if (auto n = count({"Outgoing:", "Исходящие:"})) shared.peers.outgoing = *n;
    }
    if (shared.peers.incoming == 0) {
        if (auto n = count({"Incoming:", "Входящие:"})) shared.peers.incoming = *n;
    }
}

}  // namespace varnok::app
