/*
 * Starts and stops the background miner from the menu and reports its solo hash rate. A start
 * passes the refusals and the questions first, then marks the shared mining cells, and only then
 * hands them to the miner, so a refused start leaves those cells as they were. Solo and pool
 * mining share one stop flag and one running flag, so only one can be started at a time. Nothing
 * here sets the running flag back to false; a stop request raises the stop flag and waits for the
 * miner.
 */
#include "main/mining.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "log/log.h"
#include "miner/solo.h"
#include "util/parse.h"
#include "util/unicode.h"

namespace varnok {

namespace {

// A clock set before 1970 gives 0, not a huge unsigned number.
uint64_t now_secs() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

bool refused_in_lite(Console& c, NodeContext& node, std::string_view what) {
    if (node.mode != NodeMode::Lite) return false;
    sayln(c, fmt("{} is disabled in Lite wallet node mode.", what));
    sayln(c,
          "Choose menu item 34 and switch to Advanced node to enable mining and full network "
          "participation.");
    return true;
}

// The count typed, or none (said why) when it is more than the miner starts.
std::optional<uint64_t> ask_threads(Console& c, NodeContext& node) {
    // Input that is not a number falls back to the default. With a default of 4, "abc" gives 4 and
    // "0" becomes 1 below.
    auto n = parse_decimal_u64(
                 prompt_line(c, fmt("{} [{}]: ", console_text::THREADS_LABEL, node.thread_default)))
                 .value_or(node.thread_default);
    if (n == 0) n = 1;
    if (n > max_mining_threads()) {
        sayln(c, fmt("Too many mining threads: {}. This machine has {} logical processors; "
                     "choose at most {}.",
                     n, logical_cpus(), max_mining_threads()));
        return std::nullopt;
    }
    // The accepted count becomes the default offered next time, for solo and pool alike. A refused
    // count does not get this far.
    node.thread_default = n;
    return n;
}

std::string two_decimals(uint64_t v, uint64_t unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v) / static_cast<double>(unit));
    return buf;
}

}  // namespace

// The unit is picked by size, then the value is divided by it: 1234567 is below 1000000000, so it
// is divided by 1000000 and printed as "1.23 MH/s". Below 1000 the number stays whole.
std::string hashrate_text(uint64_t h) {
    if (h < 1000) return std::to_string(h) + " H/s";
    if (h < 1000000) return two_decimals(h, 1000) + " KH/s";
    if (h < 1000000000) return two_decimals(h, 1000000) + " MH/s";
    return two_decimals(h, 1000000000) + " GH/s";
}

namespace {

// A start while a miner runs: `what` is already running, and how to stop it.
bool refused_while_mining(Console& c, NodeContext& node, std::string_view what,
                          std::string_view other_stop) {
    if (!node.mining.running->load()) return false;
    sayln(c, fmt("\u26cf\ufe0f  {} is already running in the background.", what));
    sayln(c, fmt("To stop it, choose item 24{}.", other_stop));
    return true;
}

// The thread count for a miner about to start, the cells marked for it; nullopt when the
// count was refused.
std::optional<uint64_t> claim_mining_cells(Console& c, NodeContext& node) {
    auto threads = ask_threads(c, node);
    if (!threads) return std::nullopt;
    // A previous stop leaves this flag raised until here. It must be lowered before the miner
    // starts, or the new miner would find itself already told to stop.
    node.mining.stop->exchange(false);
    node.mining.running->exchange(true);
    return threads;
}

}  // namespace

void item_solo_mining(Console& c, NodeContext& node) {
    if (refused_in_lite(c, node, "Mining") ||
        refused_while_mining(c, node, "Mining", " or press Ctrl+C")) {
        return;
    }
    MiningCells& m = node.mining;
    auto threads = claim_mining_cells(c, node);
    if (!threads) return;
    uint64_t n = *threads;
    // The solo cells are set before the thread starts, so item 30 has a start time and thread
    // count from the beginning, the last run's rate is gone, and nothing here overwrites what the
    // new miner reports.
    m.solo_running->exchange(true);
    m.solo_threads->exchange(n);
    m.solo_hashrate->exchange(0);
    m.solo_start_secs->exchange(now_secs());
    VLOG_INFO(
        "varnok",
        fmt("Solo mining started in background (threads={}). Stop: menu item 24 or Ctrl+C", n));
    sayln(c, "\u26cf\ufe0f  Solo mining started in the background.");
    sayln(c, "You can now use the other menu items.");
    sayln(c, "Choose item 24 or press Ctrl+C to stop it.");
    flush_out(c);
    node.miner->start_solo(
        SoloStart{m.stop, m.running, m.solo_running, m.solo_hashrate, node.chain, node.address, n});
}

void item_pool_mining(Console& c, NodeContext& node) {
    if (refused_in_lite(c, node, "Pool mining") ||
        refused_while_mining(c, node, "Pool mining", "")) {
        return;
    }
    MiningCells& m = node.mining;
    std::string def = default_pool_endpoint();
    std::string pool = prompt_line(c, fmt("{} [{}]: ", console_text::POOL_ADDRESS_LABEL, def));
    if (pool.empty()) pool = def;
    // An address of blanks alone is refused, whether typed or taken from the default.
    if (unicode::trim(pool).empty()) {
        sayln(c, "Pool address is not specified.");
        return;
    }
    std::string own = h256_to_hex(node.address);
    std::string login = prompt_line(c, fmt("{} [{}]: ", console_text::LOGIN_LABEL, own));
    if (login.empty()) {
        login = own;
    } else {
        // Repeated prefixes are dropped too, lower-case ones first: "0x" plus 64 digits is 66
        // characters and comes out as 64.
        std::string_view l = login;
        while (l.starts_with("0x")) l.remove_prefix(2);
        while (l.starts_with("0X")) l.remove_prefix(2);
        // The view points into login itself, so the text is copied to a temporary before login is
        // replaced.
        login = std::string(l);
        for (char& ch : login) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    // The wallet's own address passes through the same check as a typed login.
    if (login.size() != 64 || !from_hex(login)) {
        sayln(c, "Invalid account/login. A hex64 wallet address is required.");
        return;
    }
    // Asked last, because success marks the cells as running: a bad address or login has already
    // returned by then. The solo cells are left alone, so item 30 does not show a pool miner.
    auto threads = claim_mining_cells(c, node);
    if (!threads) return;
    uint64_t n = *threads;
    sayln(c, "\u26cf\ufe0f  Pitshare mining started.");
    sayln(c, "You can now use the other menu items.");
    sayln(c, "Choose item 24 to stop it.");
    flush_out(c);
    node.miner->start_pool(PoolStart{pool, login, m.stop, m.running, n});
}

// Despite the wording of its messages, this stops a solo miner as well, since both kinds share the
// two flags.
void item_stop_mining(Console& c, NodeContext& node) {
    if (!node.mining.running->load()) {
        sayln(c, "Pool mining is not running now.");
        return;
    }
    node.mining.stop->exchange(true);
    sayln(c, "\u23f3 Pool-mining stop command sent.");
    sayln(c, "Mining will stop after the next stop-flag check.");
    flush_out(c);
    // The menu comes back once the miner has ended and said so, so that a start chosen next
    // is not refused as "already running"; a miner slower than the bound is left to end on
    // its own.
    node.miner->wait_ended(MINER_STOP_WAIT);
}

// The cells are read one by one while the miner may be writing, so the figures can come from
// slightly different moments.
void item_solo_hashrate(Console& c, NodeContext& node) {
    MiningCells& m = node.mining;
    bool running = m.solo_running->load();
    uint64_t threads = m.solo_threads->load();
    uint64_t rate = m.solo_hashrate->load();
    uint64_t start = m.solo_start_secs->load();
    uint64_t now = now_secs();
    // Zero when no start was recorded or the clock has gone back, where the subtraction would
    // wrap. A start of 1000 and a now of 1090 give 90 seconds.
    uint64_t uptime = start == 0 || now < start ? 0 : now - start;
    sayln(c, "=== Solo mining hashrate ===");
    if (!running) {
        sayln(c, "Status: stopped");
        sayln(c, "Hashrate: 0 H/s");
        // Literal zeros, since the cells may still hold the last run's threads and start time.
        emit_machine_block(c, console_text::KIND_SOLO_HASHRATE,
                           {{console_text::FIELD_STATUS, "stopped"},
                            {console_text::FIELD_HPS, "0"},
                            {console_text::FIELD_THREADS, "0"},
                            {console_text::FIELD_UPTIME, "0"}});
        return;
    }
    sayln(c, "Status: running");
    sayln(c, fmt("Threads: {}", threads));
    sayln(c, fmt("Uptime: {} seconds", uptime));
    // Zero while running is taken as no measurement yet. The text says so, but the block below
    // still carries 0.
    if (rate != 0) {
        sayln(c, "Hashrate: " + hashrate_text(rate));
    } else {
        sayln(c, "Hashrate: not available yet");
        sayln(c, "To show real H/s, miner must report checked hashes to main.");
    }
    emit_machine_block(c, console_text::KIND_SOLO_HASHRATE,
                       {{console_text::FIELD_STATUS, "running"},
                        {console_text::FIELD_HPS, std::to_string(rate)},
                        {console_text::FIELD_THREADS, std::to_string(threads)},
                        {console_text::FIELD_UPTIME, std::to_string(uptime)}});
}

}  // namespace varnok
