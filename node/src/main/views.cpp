/*
 * Builds the node's console screens: it asks for choices and counts, reads the chain store, the
 * pending pool or the peer network, and prints the result as text. Screens that scan the chain
 * take the tip height once and walk it through main_block_at, and confirmations() turns each
 * height into a depth that is compared with SAFE_CONFIRMATIONS. Channel names, message text and
 * peer names pass through human_text before they reach the human-readable output, while
 * emit_machine_block gets the unaltered values or their hex form. The peer list menu also edits
 * lists, through PeerNetwork calls.
 */
#include "main/views.h"

#include <algorithm>
#include <map>
#include <set>

#include "canonical.h"
#include "chain/queries.h"
#include "log/log.h"
#include "p2p/tables.h"
#include "pool/pool.h"
#include "tx.h"
#include "util/parse.h"
#include "wire.h"

namespace varnok {

namespace {

// Upper end of the "1..N" range in the printed labels. The filters compare with SAFE_CONFIRMATIONS
// directly, so this value affects text and not which rows appear.
constexpr uint64_t CONFIRMING_BOUND = SAFE_CONFIRMATIONS - 1;

std::string hex(const H256& h) {
    return h256_to_hex(h);
}
std::string hex(const std::array<uint8_t, 32>& a) {
    return hex32(a);
}

// The main-chain block at a height, through the main index and the store by hash.
std::optional<Block> main_block_at(Storage& store, uint64_t h) {
    // Either lookup can come back empty, and callers get the same nullopt for both.
    // item_show_blocks does the two steps itself because it reports which one failed.
    auto hash = store.get_main_hash_at_or_absent(h);
    if (!hash) return std::nullopt;
    return store.get_block_by_hash_or_absent(*hash);
}

// Visits the heights from `top` down to 0; the visitor returns false to stop.
template <class F>
void for_heights_down(uint64_t top, F&& visit) {
    // The decrement sits in the test so that height 0 is visited without the unsigned counter
    // wrapping: a top of 2 visits 2, 1, 0. The top must be below UINT64_MAX, since top + 1 would
    // otherwise be 0 and nothing would be visited.
    for (uint64_t h = top + 1; h-- > 0;) {
        if (!visit(h)) return;
    }
}

// The UTF-8 fallback is applied first and human_text last, so whatever is printed has gone through
// human_text. payload_text follows the same order with its own placeholder.
std::string channel_text(const Bytes& channel) {
    return human_text(utf8_or(channel, "<bad utf8>"));
}

std::string payload_text(const Bytes& payload) {
    return human_text(utf8_or(payload, "[binary]"));
}

// Locked rewards of an address: their sum and the fewest blocks until one matures.
std::pair<Atoms, uint64_t> locked_rewards(Storage& store, const H256& addr, uint64_t tip) {
    Atoms locked = 0;
    // Stays empty until the first reward is seen, so that a real minimum of 0 is not confused with
    // having no rewards at all.
    std::optional<uint64_t> left;
    for (const auto& [maturity, amount] : list_pending_rewards(store, addr)) {
        locked = add_saturating(locked, amount);
        // The comparison keeps the unsigned subtraction from wrapping. With a tip of 100,
        // maturities 105 and 130 leave 5 and 30 blocks, so the result is 5; a maturity at or below
        // the tip counts as 0 blocks left, yet its amount is still part of the sum.
        uint64_t l = maturity > tip ? maturity - tip : 0;
        left = left ? std::min(*left, l) : l;
    }
    return {locked, left.value_or(0)};
}

void print_header_lines(Console& c, const Header& hd) {
    std::string out = fmt("\n--- block #{} ---\n", hd.height);
    // Computed from the header being printed, not taken from the main index, so the line shows
    // what these fields actually hash to.
    out += fmt("hash:        {}\n", hex(hd.hash()));
    out += fmt("prev_hash:   {}\n", hex(hd.prev_hash));
    out += fmt("version:     {} (0x{})\n", hd.version, hex_pad(hd.version, 8));
    out += fmt("timestamp:   {} (unix={})\n", format_utc_time(static_cast<int64_t>(hd.timestamp)),
               hd.timestamp);
    out += fmt("target:      {}\n", hex(hd.target));
    out += fmt("nonce:       {}\n", hd.nonce);
    out += fmt("extra:       {}\n", hex(hd.extra));
    out += fmt("miner:       {}\n", hex(hd.miner));
    out += fmt("merkle_tx:   {}\n", hex(hd.merkle_tx));
    out += fmt("merkle_pub:  {}\n", hex(hd.merkle_pub));
    out += fmt("merkle_priv: {}\n", hex(hd.merkle_priv));
    say(c, out);
}

// Count answer with a default: nullopt when the read failed.
std::optional<uint64_t> ask_count(Console& c, std::string_view prompt, uint64_t def) {
    auto answer = ask(c, prompt);
    if (!answer) return std::nullopt;
    // An answer that does not parse as a decimal number takes the default without an error
    // message. A parsed 0 is passed on, so each caller has to cope with a count of zero.
    return parse_decimal_u64(*answer).value_or(def);
}

// Counts different results of peer_ip_text rather than entries, so several connections that share
// one IP text add 1. Three peers of which two share an IP give 2.
size_t distinct_ips(const std::vector<std::string>& peers) {
    std::set<std::string> ips;
    for (const std::string& p : peers) ips.insert(peer_ip_text(p));
    return ips.size();
}

void print_peer_section(Console& c, const PeerLists& s) {
    std::string out =
        fmt("Outgoing: {} (unique IPs: {})\n", s.outbound.size(), distinct_ips(s.outbound));
    for (const auto& p : s.outbound) out += "  -> " + human_text(p) + "\n";
    if (s.outbound.empty()) out += "  (none)\n";
    out += fmt("Incoming:  {} (unique IPs: {})\n", s.inbound.size(), distinct_ips(s.inbound));
    for (const auto& p : s.inbound) out += "  <- " + human_text(p) + "\n";
    if (s.inbound.empty()) out += "  (none)\n";
    say(c, out);
}

// The coinbase test comes first, and the sender test comes before the receiver, so a transfer from
// an address to itself is labelled OUT. The labels are padded to five characters to keep the
// columns after them aligned.
std::string_view direction_label(const ChainTxInfo& t, const H256& addr) {
    if (t.kind == ChainTxKind::Coinbase) return "MINED";
    return t.from == addr ? "OUT  " : "IN   ";
}

// The 32 bytes the answer spells in hex; nullopt when the read failed or the answer was refused
// (with its error printed).
std::optional<H256> ask_hex32(Console& c, std::string_view prompt) {
    auto line = ask(c, prompt);
    if (!line) return std::nullopt;
    auto value = parse_hex32(*line);
    if (!value) {
        errln(c, "Error: " + value.error());
        return std::nullopt;
    }
    return *value;
}

void tx_by_address(Console& c, Chain& chain) {
    auto addr = ask_hex32(c, "Enter address (32-byte hex): ");
    if (!addr) return;
    auto n = ask_count(c, "How many latest transactions to show (N): ", 10);
    if (!n) return;
    // Rows are printed in the order the scan returns them; nothing is sorted or cut here, so both
    // the order and the limit depend on address_activity_scan.
    auto rows = address_activity_scan(chain.store(), *addr, *n);
    if (rows.empty()) {
        sayln(c, "No transactions found.");
        return;
    }
    for (const ChainTxInfo& t : rows) {
        sayln(c, fmt("{} h={} time={} tx=0x{} amount={} fee={}", direction_label(t, *addr),
                     t.height, format_utc_time(static_cast<int64_t>(t.time)), hex(t.id),
                     format_amount(t.amount), format_amount(t.fee)));
    }
}

void tx_by_id(Console& c, Chain& chain) {
    auto id = ask_hex32(c, "Enter transaction hash (32-byte hex): ");
    if (!id) return;
    auto t = find_tx_by_id(chain.store(), *id);
    if (!t) {
        sayln(c, "Transaction not found.");
        return;
    }
    // Either side of a transaction may be unset, and then shows as "-" instead of an address.
    auto opt_addr = [](const std::optional<H256>& a) { return a ? "0x" + hex(*a) : "-"; };
    std::string out = fmt("tx     : 0x{}\n", hex(t->id));
    out += fmt("block  : {}\n", t->height);
    // Printed as the stored number, whereas the list by address formats the same field as a UTC
    // time.
    out += fmt("time   : {}\n", t->time);
    out += fmt("type   : {}\n", t->kind == ChainTxKind::Coinbase ? "coinbase" : "transfer");
    out += fmt("from   : {}\n", opt_addr(t->from));
    out += fmt("to     : {}\n", opt_addr(t->to));
    out += fmt("amount : {}\n", format_amount(t->amount));
    out += fmt("fee    : {}\n", format_amount(t->fee));
    say(c, out);
}

// Kind of a transfer for the wallet, or empty when it is not the wallet's.
std::string_view transfer_kind(const TransferTx& t, const H256& addr) {
    // The sender is tested first, so a transfer from the wallet to itself yields one TX OUT row
    // and no TX IN row. Both labels are six characters wide for alignment.
    if (t.from == addr) return "TX OUT";
    if (t.to == addr) return "TX IN ";
    // Callers test for this empty view with empty() to skip transfers of other wallets.
    return {};
}

// Collects the wallet's rows from the transfer pool and then the public message pool, sorts them
// together by the height stored with each item, and prints the first n. Text is built for each
// match before the cut, because the newest rows are known only after sorting.
void print_mempool_operations(Console& c, Chain& chain, const H256& addr) {
    auto n = ask_count(c, "How many latest pending operations to show (N)? [20]: ", 20);
    if (!n) return;
    struct Row {
        uint64_t height;
        std::string text;
    };
    std::vector<Row> rows;
    for (const PendingItem& item : get_pending(chain.store(), PoolKind::Tx)) {
        auto t = dec_whole_v1<TransferTx>(item.raw);
        // Entries that do not decode as a whole transfer are left out silently; the message loop
        // below treats its entries the same way.
        if (!t) continue;
        std::string_view kind = transfer_kind(*t, addr);
        if (kind.empty()) continue;
        rows.push_back(
            {item.height, fmt("{} mem_h={} tx={} \n    from={} \n    to={} \n"
                              "    amount={}  fee={}",
                              kind, item.height, hex(id_v1(*t)), hex(t->from), hex(t->to),
                              format_amount(t->amount), format_amount(t->fee))});
    }
    for (const PendingItem& item : get_pending(chain.store(), PoolKind::Pub)) {
        auto m = dec_whole_v1<PlainMsg>(item.raw);
        // A message has no receiver to match, so it belongs to the wallet only when the wallet
        // sent it.
        if (!m || m->sender != addr) continue;
        rows.push_back({item.height, fmt("PUB OUT mem_h={} chan='{}' fee={} \n    text={}",
                                         item.height, channel_text(m->channel),
                                         format_amount(m->fee), payload_text(m->payload))});
    }
    if (rows.empty()) {
        sayln(c, "This wallet has no operations waiting in the mempool.");
        return;
    }
    // The sort is stable, so items of equal height keep the order in which they were gathered:
    // transfers before messages.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.height > b.height; });
    // Caps the count at the rows held, which keeps the loop below inside the vector. With 3 rows
    // and n of 20 the title says 3 of 3; an n of 0 prints the title with no rows.
    uint64_t shown = std::min<uint64_t>(*n, rows.size());
    std::string out = fmt("\nPending operations (latest {} of {}):\n", shown, rows.size());
    for (uint64_t i = 0; i < shown; ++i) out += rows[i].text + "\n";
    say(c, out);
}

// Rows of the wallet's operations in main-chain blocks, newest first. `confirming` lists
// blocks with fewer than 7 confirmations (and stops at the first with 7), else those with 7
// or more. Stops once n rows are held (tested after each row).
std::vector<std::string> block_operations(Chain& chain, const H256& addr, uint64_t n,
                                          bool confirming) {
    Storage& store = chain.store();
    // Read once, so that blocks arriving during the walk do not change the confirmation counts of
    // the rows in one listing.
    uint64_t tip = chain.tip_meta().height;
    std::vector<std::string> rows;
    for_heights_down(tip, [&](uint64_t h) {
        auto block = main_block_at(store, h);
        // A height whose block cannot be read is skipped and the walk goes on, so a gap does not
        // hide older operations.
        if (!block) return true;
        uint64_t conf = confirmations(tip, block->header.height);
        // Confirmations grow as the walk goes down, so the first block at the threshold ends the
        // confirming list. With a threshold of 7 and a tip of 100, heights 100 to 95 have 1 to 6
        // confirmations, and height 94 has 7 and stops it.
        if (confirming && conf >= SAFE_CONFIRMATIONS) return false;
        // The confirmed list passes over the same few recent blocks and starts where the
        // confirming list ends, so a block falls into exactly one of the two lists for a given
        // tip.
        if (!confirming && conf < SAFE_CONFIRMATIONS) return true;
        const Header& hd = block->header;
        std::string when = format_utc_time(static_cast<int64_t>(hd.timestamp));
        // Stores the row and then says whether there is room for more. Callers must pass a false
        // result on as the visitor's own return value, or the walk would continue past n. Because
        // the test follows the push, an n of 0 still yields one row.
        auto add = [&](std::string row) {
            rows.push_back(std::move(row));
            return rows.size() < n;
        };
        // Index 0 is read as the coinbase and the transfers start at index 1. Within a block the
        // rows come as coinbase, transfers, messages, so "newest first" holds between blocks and
        // not inside one.
        if (!block->txs.empty()) {
            auto cb = dec_whole_v1<CoinbaseTx>(block->txs[0]);
            if (cb && cb->miner == addr &&
                !add(fmt("[h={}] [{}] ({}/{}) COINBASE reward={} fees={}", hd.height, when, conf,
                         SAFE_CONFIRMATIONS, format_amount(cb->reward), format_amount(cb->fees)))) {
                return false;
            }
        }
        for (size_t i = 1; i < block->txs.size(); ++i) {
            auto t = dec_whole_v1<TransferTx>(block->txs[i]);
            if (!t) continue;
            std::string_view kind = transfer_kind(*t, addr);
            if (kind.empty()) continue;
            std::string row =
                confirming
                    ? fmt("[h={}] [{}] ({}/{}) {} tx={} amount={} fee={} from={} to={}", hd.height,
                          when, conf, SAFE_CONFIRMATIONS, kind, hex(id_v1(*t)),
                          format_amount(t->amount), format_amount(t->fee), hex(t->from), hex(t->to))
                    : fmt("[h={}] [{}] {} from={} to={} amount={} fee={}", hd.height, when, kind,
                          hex(t->from), hex(t->to), format_amount(t->amount),
                          format_amount(t->fee));
            if (!add(std::move(row))) return false;
        }
        // Only the public messages are scanned; entries in priv_msgs produce no rows in this
        // listing.
        for (const Bytes& raw : block->msgs) {
            auto m = dec_whole_v1<PlainMsg>(raw);
            if (!m || m->sender != addr) continue;
            std::string row =
                confirming ? fmt("[h={}] [{}] ({}/{}) PUB chan='{}' fee={} text={}", hd.height,
                                 when, conf, SAFE_CONFIRMATIONS, channel_text(m->channel),
                                 format_amount(m->fee), payload_text(m->payload))
                           : fmt("[h={}] [{}] PUB chan='{}' fee={} text={}", hd.height, when,
                                 channel_text(m->channel), format_amount(m->fee),
                                 payload_text(m->payload));
            if (!add(std::move(row))) return false;
        }
        return true;
    });
    return rows;
}

void print_confirming_operations(Console& c, Chain& chain, const H256& addr) {
    auto n = ask_count(c, "How many 'pending confirmation' operations to show (N)? [20]: ", 20);
    if (!n) return;
    auto rows = block_operations(chain, addr, *n, true);
    if (rows.empty()) {
        sayln(c, fmt("No operations are currently in blocks but have not reached {}/{} "
                     "confirmations yet.",
                     SAFE_CONFIRMATIONS, SAFE_CONFIRMATIONS));
        return;
    }
    std::string out = fmt("\nPending-confirmation operations (latest {}):\n", rows.size());
    // The rows are printed as they stand, because block_operations has already passed the channel
    // and payload text through human_text.
    for (const auto& r : rows) out += r + "\n";
    say(c, out);
}

void print_confirmed_operations(Console& c, Chain& chain, const H256& addr) {
    auto n = ask_count(c, "How many latest operations to show (N)? [20]: ", 20);
    if (!n) return;
    // A wallet with fewer than n confirmed operations makes this walk run down to height 0,
    // decoding the transactions and messages of each block, so the time taken grows with the
    // chain.
    auto rows = block_operations(chain, addr, *n, false);
    if (rows.empty()) {
        sayln(c, "This wallet has no confirmed operations yet.");
        return;
    }
    std::string out = fmt("\nLatest {} operations (newest to oldest):\n", rows.size());
    for (const auto& r : rows) out += r + "\n";
    say(c, out);
}

void print_list(Console& c, std::string_view title, const std::vector<std::string>& list) {
    std::string out = fmt("\n{}: {}\n", title, list.size());
    for (const auto& e : list) out += "  " + human_text(e) + "\n";
    if (list.empty()) out += "  (empty)\n";
    say(c, out);
}

}  // namespace

// Counts the block itself: a block at the tip has 1 confirmation, and with a tip of 100 height 94
// has 7. A height above the tip is treated as the tip and also gives 1. The largest difference is
// returned without the added 1, which would wrap to 0.
uint64_t confirmations(uint64_t tip, uint64_t h) {
    uint64_t d = h > tip ? 0 : tip - h;
    return d == UINT64_MAX ? d : d + 1;
}

// Splits the spendable balance into a part that is settled and a part received too recently. It
// sums incoming transfers with fewer than SAFE_CONFIRMATIONS confirmations and takes that sum off
// the balance. With a threshold of 7, a tip of 100, a balance of 50 and 10 received at height 97,
// the transfer has 4 confirmations, so the result is 40 available, 10 pending and 3 blocks to go.
TipSummary chain_tip_summary(Chain& chain, const H256& addr) {
    Storage& store = chain.store();
    Atoms spendable = spendable_balance(store, addr);
    uint64_t tip = chain.tip_meta().height;
    Atoms pending = 0;
    std::optional<uint64_t> least;
    for_heights_down(tip, [&](uint64_t h) {
        auto block = main_block_at(store, h);
        if (!block) return true;
        uint64_t conf = confirmations(tip, block->header.height);
        // Older blocks have at least as many confirmations, so nothing further down can be pending
        // and the walk ends after a handful of blocks.
        if (conf >= SAFE_CONFIRMATIONS) return false;
        // Starts after the coinbase, so mining rewards never count as pending here; item_balance
        // reports locked rewards on a line of their own.
        for (size_t i = 1; i < block->txs.size(); ++i) {
            auto t = dec_whole_v1<TransferTx>(block->txs[i]);
            if (!t || t->to != addr) continue;
            pending = add_saturating(pending, t->amount);
            uint64_t left = SAFE_CONFIRMATIONS - conf;
            // Keeps the smallest wait, which is when the first of the pending transfers settles
            // and not when all of them do.
            least = least ? std::min(*least, left) : left;
        }
        return true;
    });
    // Pending can exceed the spendable balance, for example when part of a recent receipt has
    // already been spent: 5 spendable against 10 pending gives 0 available instead of wrapping.
    return {spendable > pending ? spendable - pending : 0, pending, least.value_or(0)};
}

void item_balance(Console& c, Chain& chain, const H256& addr) {
    Storage& store = chain.store();
    Atoms raw = balance_or_zero(store, addr);
    TipSummary s = chain_tip_summary(chain, addr);
    uint64_t tip = chain.tip_meta().height;
    auto [locked, locked_left] = locked_rewards(store, addr, tip);
    // The total is the raw balance plus the locked rewards. The pending amount is not added, since
    // it was split off the spendable balance rather than found on top of it.
    Atoms total = add_saturating(raw, locked);
    std::string out = fmt("Available (>= {}/{} conf): {} VRNK\n", SAFE_CONFIRMATIONS,
                          SAFE_CONFIRMATIONS, format_amount(s.available));
    if (s.pending != 0) {
        out +=
            fmt("Pending confirmation (1..{}/{} conf): {} VRNK (at least {} more "
                "blocks)\n",
                CONFIRMING_BOUND, SAFE_CONFIRMATIONS, format_amount(s.pending), s.pending_blocks);
    }
    if (locked != 0) {
        out += fmt("Locked (mining): {} VRNK (at least {} more blocks)\n", format_amount(locked),
                   locked_left);
    }
    out += fmt("Balance (total): {} VRNK\n", format_amount(total));
    say(c, out);
}

void item_status(Console& c, Chain& chain, PeerNetwork& net) {
    // Height, hash, target and version are all taken from this one block, so the screen stays
    // consistent if the tip moves while it is being built.
    Block tip = chain.tip_block();
    uint64_t local = tip.header.height;
    std::optional<BestPeerTip> best = net.best_peer_tip();
    // Taking the larger height keeps the subtraction below from wrapping when the node is ahead of
    // its peers. Local 90 and best 100 give 10 blocks left. With no peer tip the network height
    // equals the local one, so the sync line reads synced and the source line reads unknown.
    uint64_t network = best ? std::max(local, best->height) : local;
    uint64_t left = network - local;
    uint64_t peer_tips = best ? best->fresh : 0;
    std::string best_peer = best ? best->addr : std::string();
    std::string hash = hex(tip.header.hash());
    std::string out = fmt("Height: {}/{}\n", local, network);
    out += left > 0 ? fmt("Sync:   downloading, {} blocks left\n", left)
                    : std::string("Sync:   synced\n");
    out += peer_tips == 0
               ? std::string("Network tip source: unknown yet\n")
               : fmt("Network tip source: {} peers, best {}\n", peer_tips, human_text(best_peer));
    out += fmt("Hash:   {}\n", hash);
    out += fmt("Target: {}\n", hex(tip.header.target));
    out += fmt("Version: {}\n", tip.header.version);
    say(c, out);
    // Repeats the figures above for a reader that parses the output. The synced flag is 1 exactly
    // when blocks left is 0, because the network height is never below the local one.
    emit_machine_block(c, console_text::KIND_STATUS,
                       {{console_text::FIELD_LOCAL_HEIGHT, std::to_string(local)},
                        {console_text::FIELD_NETWORK_HEIGHT, std::to_string(network)},
                        {console_text::FIELD_BLOCKS_LEFT, std::to_string(left)},
                        {console_text::FIELD_SYNCED, network <= local ? "1" : "0"},
                        {console_text::FIELD_PEER_TIPS, std::to_string(peer_tips)},
                        {console_text::FIELD_BEST_PEER, best_peer},
                        {console_text::FIELD_HASH, hash}});
}

void item_block_headers(Console& c, Chain& chain) {
    uint64_t n = parse_decimal_u64(prompt_line(c, "How many headers to show? [20]: ")).value_or(20);
    uint64_t tip = chain.tip_meta().height;
    // Zero has to be refused before the range is computed, since n - 1 would wrap.
    if (n == 0) {
        sayln(c, "N must be >= 1");
        return;
    }
    // The range includes both ends, hence n - 1: with a tip of 100 and n of 20 it starts at 81 and
    // covers 81 to 100. When n exceeds the chain length it starts at 0.
    uint64_t from = tip >= n - 1 ? tip - (n - 1) : 0;
    for (uint64_t h = from;; ++h) {
        // A height without a readable block is skipped without a message, so fewer than n headers
        // may appear. The order is oldest to newest.
        if (auto block = main_block_at(chain.store(), h)) print_header_lines(c, block->header);
        if (h == tip) break;
    }
}

// Prints while it decodes, so the caller may get an error after part of the block is already on
// screen. A coinbase or message that does not decode ends the printout with that error, while a
// bad transfer is reported as a warning and the rest continues.
std::expected<void, std::string> print_block_details(Console& c, const Block& block) {
    print_header_lines(c, block.header);
    if (block.txs.empty()) {
        sayln(c, "(empty transaction set)");
    } else {
        auto cb = dec_whole_v1<CoinbaseTx>(block.txs[0]);
        if (!cb) return std::unexpected(std::string("bad coinbase wire v1"));
        sayln(c, fmt("  [coinbase] miner={} reward={} VRNK fees={} VRNK height={}", hex(cb->miner),
                     format_amount(cb->reward), format_amount(cb->fees), cb->height));
        for (size_t i = 1; i < block.txs.size(); ++i) {
            auto t = dec_whole_v1<TransferTx>(block.txs[i]);
            if (!t) {
                errln(c, fmt("[WARN] bad transfer tx bytes (len={})", block.txs[i].size()));
                continue;
            }
            // Transfers are numbered from 00, so tx #00 is entry 1 of block.txs, the one after the
            // coinbase.
            sayln(c,
                  fmt("  [tx #{}] {} -> {}  amount={} VRNK  fee={} VRNK  nonce={}  "
                      "id={}",
                      zero_pad(int64_t(i - 1), 2), hex(t->from), hex(t->to),
                      format_amount(t->amount), format_amount(t->fee), t->nonce, hex(id_v1(*t))));
        }
    }
    for (size_t i = 0; i < block.msgs.size(); ++i) {
        auto m = dec_whole_v1<PlainMsg>(block.msgs[i]);
        if (!m) return std::unexpected(std::string("bad pub msg bytes"));
        sayln(c, fmt("  [msg #{}] chan='{}' from={} fee={} VRNK nonce={} id={} bytes={}",
                     zero_pad(int64_t(i), 2), channel_text(m->channel), hex(m->sender),
                     format_amount(m->fee), m->nonce, hex(id_v1(*m)), block.msgs[i].size()));
    }
    for (size_t i = 0; i < block.priv_msgs.size(); ++i) {
        auto m = dec_whole_v1<PrivMsg>(block.priv_msgs[i]);
        if (!m) return std::unexpected(std::string("bad priv msg bytes"));
        // For private messages just the sender, fee, nonce, id and encoded size are shown; there
        // is no content column as there is a channel for public ones.
        sayln(c, fmt("  [priv #{}] from={} fee={} VRNK nonce={} id={} bytes={}",
                     zero_pad(int64_t(i), 2), hex(m->from_addr), format_amount(m->fee), m->nonce,
                     hex(id_v1(*m)), block.priv_msgs[i].size()));
    }
    return {};
}

void item_show_blocks(Console& c, Chain& chain) {
    sayln(c, "Blocks:");
    sayln(c, "  1) Find by hash");
    sayln(c, "  2) Show by height range");
    sayln(c, "  0) Back");
    std::string choice = prompt_line(c, "Choice [2]: ");
    if (choice == "0") return;
    Storage& store = chain.store();
    if (choice == "1") {
        std::string text = prompt_line(c, "Block hash (64 hex): ");
        // The length is checked before decoding, so a shorter or longer answer gets the same
        // "Invalid hex." message as one with wrong characters.
        auto hash = text.size() == 64 ? h256_from_hex(text) : std::nullopt;
        if (!hash) {
            sayln(c, "Invalid hex.");
            return;
        }
        // Looks the block up by hash without consulting the main index, so this search does not
        // check that the block is on the main chain. The height range below goes through the
        // index.
        auto block = store.get_block_by_hash_or_absent(*hash);
        if (!block) {
            sayln(c, "Block with this hash was not found.");
            return;
        }
        if (auto ok = print_block_details(c, *block); !ok) errln(c, "[ERR] " + ok.error());
        return;
    }
    // Every choice other than 0 and 1 arrives here, including an empty one, which matches the
    // default of 2 in the prompt.
    uint64_t tip = chain.tip_meta().height;
    uint64_t from = parse_decimal_u64(prompt_line(c, "Start from height (from) [0]: ")).value_or(0);
    uint64_t to =
        parse_decimal_u64(prompt_line(c, fmt("End at height (to) [{}]: ", tip))).value_or(tip);
    // The two heights may be given in either order, and the upper one is cut to the tip. With a
    // tip of 100, answers of 120 and 90 show 90 to 100. If even the lower one is above the tip,
    // nothing is printed.
    uint64_t lo = std::min(from, to);
    uint64_t hi = std::min(std::max(from, to), tip);
    if (lo > tip) return;
    for (uint64_t h = lo;; ++h) {
        // The lookup is done in two steps to tell a missing index entry from a missing block.
        // Either gap gets its own line and the loop moves on, whereas a block that fails to decode
        // ends the listing.
        auto hash = store.get_main_hash_at_or_absent(h);
        if (!hash) {
            sayln(c, fmt("--- block #{} --- (no main hash)", h));
        } else if (auto block = store.get_block_by_hash_or_absent(*hash); !block) {
            sayln(c, fmt("--- block #{} --- (block_by_hash missing: {})", h, hex(*hash)));
        } else if (auto ok = print_block_details(c, *block); !ok) {
            errln(c, "[ERR] " + ok.error());
            return;
        }
        // Tested after the height is handled, so the upper bound is included and the counter is
        // never raised past it.
        if (h == hi) break;
    }
}

void item_connected_nodes(Console& c, PeerNetwork& net) {
    // The two snapshots are taken one after the other, so a peer that connects or drops in between
    // can appear in one section alone.
    PeerLists live = net.peers_live_snapshot(LIVE_PEER_WINDOW_SECS);
    PeerLists all = net.peers_snapshot();
    // The 30 seconds here and in the hint are fixed text, while the list itself uses
    // LIVE_PEER_WINDOW_SECS. Change them together.
    say(c, "\n=== Connected nodes ===\n\n\u2014 Active (responded within \u226430s) \u2014\n");
    print_peer_section(c, live);
    say(c, "\n\u2014 Total open TCP \u2014\n");
    print_peer_section(c, all);
    say(c,
        "\nHint: if the Active section is empty, nodes have been silent for >30s. You can "
        "increase the window in peers_live_snapshot().\n");
}

void item_tx_viewer(Console& c, Chain& chain) {
    sayln(c, "Transaction viewer:");
    sayln(c, "  1) Last N transactions by address");
    sayln(c, "  2) Search transaction by hash");
    auto choice = ask(c, "Choose [1/2]: ");
    if (!choice) return;
    // The accepted answers come from console_text, but the digits in the menu above are written
    // out by hand, so both need to change together. An empty answer has no default here and ends
    // as an unknown choice.
    if (*choice == console_text::TX_VIEW_BY_ADDRESS) {
        tx_by_address(c, chain);
    } else if (*choice == console_text::TX_VIEW_BY_HASH) {
        tx_by_id(c, chain);
    } else {
        sayln(c, "Unknown choice");
    }
}

void item_balances_top(Console& c, Chain& chain) {
    say(c,
        "Menu 13 \u2014 Balances/Top:\n  1) View wallet balance by address\n"
        "  2) View top N wallets\n");
    auto choice = ask(c, "Choose [1/2]: ");
    if (!choice) return;
    Storage& store = chain.store();
    if (*choice == "1") {
        auto addr = ask_hex32(c, "Enter address (32-byte hex): ");
        if (!addr) return;
        Atoms raw = balance_or_zero(store, *addr);
        // Shows spendable_balance as it is, without taking off recent incoming transfers as
        // item_balance does, so the two screens can give different available amounts for the same
        // address.
        Atoms available = spendable_balance(store, *addr);
        uint64_t tip = chain.tip_meta().height;
        auto [locked, left] = locked_rewards(store, *addr, tip);
        std::string out = fmt("Address:    {}\n", hex(*addr));
        out += fmt("Available: {}\n", format_amount(available));
        if (locked != 0) {
            out += fmt("Locked: {} (at least {} more blocks)\n", format_amount(locked), left);
        }
        out += fmt("Total:    {}\n", format_amount(add_saturating(raw, locked)));
        say(c, out);
    } else if (*choice == "2") {
        auto n = ask_count(c, "How many addresses to show (N)? [for example, 50]: ", 50);
        if (!n) return;
        auto rows = list_balances(store, *n);
        // The error is handled before the rows are touched, because an empty list and a failed
        // listing are separate outcomes with separate messages.
        if (!rows) {
            errln(c, "Error: " + rows.error());
            return;
        }
        if (rows->empty()) {
            sayln(c, "The list is empty.");
            return;
        }
        // Used for the title row and the data rows alike, so their columns cannot drift apart. The
        // 64 characters fit a 32-byte address in hex.
        auto row = [](std::string_view n, std::string_view a, std::string_view av,
                      std::string_view l, std::string_view t) {
            return pad_left(n, 5) + "  " + pad_right(a, 64) + "  " + pad_left(av, 14) + "  " +
                   pad_left(l, 14) + "  " + pad_left(t, 14) + "\n";
        };
        std::string out = row("#", "Address", "Available", "Locked", "Total");
        size_t i = 0;
        for (const BalanceRow& r : *rows) {
            out += row(std::to_string(++i), hex(r.address), format_amount(r.available),
                       format_amount(r.pending), format_amount(r.total));
        }
        say(c, out);
    } else {
        sayln(c, "Unknown choice");
    }
}

void item_wallet_operations(Console& c, Chain& chain, const H256& addr) {
    say(c, fmt("=== Wallet operations ===\n  1) Waiting in mempool (0 conf)\n"
               "  2) Waiting for block confirmations (1..{}/{} conf)\n"
               "  3) Confirmed (>= {}/{} conf)\n  0) Back\n",
               CONFIRMING_BOUND, SAFE_CONFIRMATIONS, SAFE_CONFIRMATIONS, SAFE_CONFIRMATIONS));
    auto choice = ask(c, "Choice [1]: ");
    if (!choice || *choice == "0") return;
    if (*choice == console_text::WALLET_OPS_CONFIRMING) {
        print_confirming_operations(c, chain, addr);
    } else if (*choice == console_text::WALLET_OPS_CONFIRMED) {
        print_confirmed_operations(c, chain, addr);
    } else {
        // Any other answer, including an empty one, opens the mempool list, in line with the
        // default of 1 in the prompt.
        print_mempool_operations(c, chain, addr);
    }
}

void item_my_channels(Console& c, Chain& chain, const H256& addr) {
    // One channel with its latest message. The strings are kept unescaped because they are used
    // twice: hex-encoded for the machine line and passed through human_text for the screen.
    struct Entry {
        std::string name;  // raw text (or "<bad utf8>"), for the machine line
        std::string time;
        uint64_t height;
        std::string last_text;
    };
    Storage& store = chain.store();
    uint64_t tip = chain.tip_meta().height;
    std::map<std::string, Entry> by_name;
    // Walks the whole chain with no early stop, since a channel may have been used only in the
    // oldest blocks. Going from newest to oldest means the first message met for a channel is its
    // latest.
    for_heights_down(tip, [&](uint64_t h) {
        auto block = main_block_at(store, h);
        if (!block) return true;
        // Messages are read last to first for the same reason. If one block holds "x" and then "y"
        // on a channel, "y" is met first and kept.
        for (auto it = block->msgs.rbegin(); it != block->msgs.rend(); ++it) {
            auto m = dec_whole_v1<PlainMsg>(*it);
            if (!m || m->sender != addr) continue;
            // Channels whose bytes are not valid UTF-8 share the placeholder as their key, so they
            // all merge into a single entry.
            std::string name = utf8_or(m->channel, "<bad utf8>");
            if (by_name.contains(name)) continue;
            by_name.emplace(
                name, Entry{name, format_utc_time(static_cast<int64_t>(block->header.timestamp)),
                            block->header.height, utf8_or(m->payload, "[binary]")});
        }
        return true;
    });
    std::vector<Entry> list;
    for (auto& [_, e] : by_name) list.push_back(std::move(e));
    // The map yields the entries in name order and the sort is stable, so channels last used in
    // the same block stay ordered by name.
    std::stable_sort(list.begin(), list.end(),
                     [](const Entry& a, const Entry& b) { return a.height > b.height; });
    if (list.empty()) {
        sayln(c, "This wallet has no own channels yet.");
        // The begin and end markers are sent even without rows, so a program reading the output
        // sees a complete, empty list instead of waiting for an end that never comes.
        emit_machine_block(c, console_text::KIND_MY_CHANNELS_BEGIN);
        emit_machine_block(c, console_text::KIND_MY_CHANNELS_END);
        sayln(c, "=== END MY CHANNELS ===");
        return;
    }
    say(c, fmt("\n=== My channels ===\nChannels found: {}\n", list.size()));
    emit_machine_block(c, console_text::KIND_MY_CHANNELS_BEGIN);
    size_t i = 0;
    for (const Entry& e : list) {
        std::string activity = fmt("block {} \u2022 {}", e.height, e.time);
        // Name, activity and text are hex-encoded, so no character in them can be taken for part
        // of the machine line's own structure. The row comes before the human-readable lines of
        // the same channel.
        emit_machine_block(c, console_text::KIND_MY_CHANNEL_ROW,
                           {{console_text::FIELD_NAME_HEX, hex_of_text(e.name)},
                            {console_text::FIELD_ACTIVITY_HEX, hex_of_text(activity)},
                            {console_text::FIELD_LAST_TEXT_HEX, hex_of_text(e.last_text)}});
        say(c, fmt("{}. {}\n   Last activity: block {} \u2022 {}\n   Last message: {}\n\n", ++i,
                   human_text(e.name), e.height, e.time, human_text(e.last_text)));
    }
    emit_machine_block(c, console_text::KIND_MY_CHANNELS_END);
    sayln(c, "=== END MY CHANNELS ===");
}

namespace {

// A peer list edit that adds the address the answer names: `done` and the address, or the
// error.
void peer_list_add(Console& c, std::string_view prompt,
                   PeerCmdResult (PeerNetwork::*add)(const std::string&), PeerNetwork& net,
                   std::string_view done) {
    std::string text = prompt_line(c, prompt);
    // The answer is handed over as typed; checking it is left to the PeerNetwork method. The
    // member pointer lets saving and banning share this flow, and on success the address printed
    // is the one the method returned, not the typed text.
    auto r = (net.*add)(text);
    sayln(c, r ? std::string(done) + human_text(*r) : "Error: " + r.error());
}

// A peer list edit that removes the address the answer names: `removed`, `absent` when it was
// not listed, or the error.
void peer_list_remove(Console& c, std::string_view prompt,
                      PeerRemoveResult (PeerNetwork::*remove)(const std::string&), PeerNetwork& net,
                      std::string_view removed, std::string_view absent) {
    std::string text = prompt_line(c, prompt);
    // There are three outcomes: an error, true for an entry that was removed, and false for one
    // that was not listed. The error is tested first because the value may be read only when there
    // is one.
    auto r = (net.*remove)(text);
    sayln(c, !r ? "Error: " + r.error() : std::string(*r ? removed : absent));
}

}  // namespace

void item_peer_lists(Console& c, PeerNetwork& net) {
    for (;;) {
        say(c,
            "\n=== Binary IP / peerstrue ===\n1) Saved IP priority list\n"
            "2) Add IP to saved priority list\n3) Delete IP from saved priority list\n"
            "4) Show all binary IP\n5) Ban IP\n6) Unban IP\n7) Show banned IP list\n0) Back\n");
        auto choice = ask(c, "> ");
        // A failed read or the end of input leaves the submenu, as 0 does.
        if (!choice || (choice->empty() && input_ended(c))) return;
        // The length is checked before the first character is read, so an empty answer is never
        // indexed. After this test the character is one of 0 to 7, and each of those has a case in
        // the switch. An empty line while input is still open is invalid and shows the menu again.
        if (choice->size() != 1 || (*choice)[0] < '0' || (*choice)[0] > '7') {
            sayln(c, "Invalid input.");
            continue;
        }
        switch ((*choice)[0]) {
            case '0':
                return;
            case '1':
                print_list(c, "Saved priority IP", net.saved_peers_list());
                sayln(c, "These IPs are tried first and are not deleted after failed connects.");
                break;
            case '2':
                peer_list_add(c, "IP or IP:port to save [default port 1111]: ",
                              &PeerNetwork::save_peer, net, "Saved priority IP added: ");
                break;
            case '3':
                peer_list_remove(
                    c, "IP or IP:port to delete from saved list: ", &PeerNetwork::delete_saved_peer,
                    net, "Deleted from saved priority list.",
                    "This IP was not in saved priority list.");
                break;
            case '4': {
                // Both lists come from this one snapshot, so the saved entries and the connection
                // records belong to the same call.
                PeerTrueSnapshot snap = net.peerstrue_snapshot();
                print_list(c, "Saved priority IP", snap.saved);
                std::string out = fmt("\nSuccessful binary IP: {}\n", snap.records.size());
                for (const PeerTrueInfo& r : snap.records) {
                    out += fmt("  {} | ok={} | fails_in_row={} | last_ok={} | last_fail={}\n",
                               human_text(r.addr), r.ok, r.fails_in_row,
                               format_unix_time(r.last_ok), format_unix_time(r.last_fail));
                }
                if (snap.records.empty()) out += "  (empty)\n";
                say(c, out);
                break;
            }
            case '5':
                peer_list_add(c,
                              "IP or IP:port to ban [default port 1111]: ", &PeerNetwork::ban_peer,
                              net, "Banned IP: ");
                break;
            case '6':
                peer_list_remove(
                    c, "IP or IP:port to unban [default port 1111]: ", &PeerNetwork::unban_peer,
                    net, "Unbanned.", "This IP was not banned.");
                break;
            case '7':
                print_list(c, "Banned IP", net.banned_peers());
                break;
        }
    }
}

}  // namespace varnok
