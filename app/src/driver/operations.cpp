#include "driver/operations.h"

#include <algorithm>
#include <type_traits>

#include "console_protocol.h"
#include "driver/driver.h"
#include "driver/input_checks.h"
#include "driver/io.h"
#include "driver/replies.h"
#include "util/unicode.h"

namespace varnok::app {

using namespace console_text;

namespace {

constexpr uint32_t TX_RECENT_MAX = 100000;

// Waits until the node asks for the wallet password (its request is among the log lines added
// after the first `logged` ones; other output may follow it) or the operation has ended
// without asking. Each line is looked at once, however many arrive between two wake-ups. True
// when the time ran out.
bool wait_password_request(NodeState& st, std::unique_lock<std::mutex>& lk, uint64_t logged) {
    NodeShared& s = st.data;
    auto asked = [&] {
        const uint64_t fresh = std::min<uint64_t>(s.lines_logged - logged, s.log_lines.size());
        logged = s.lines_logged;
        return std::any_of(s.log_lines.end() - static_cast<std::ptrdiff_t>(fresh),
                           s.log_lines.end(), [](const std::string& line) {
                               return line.find(PASSWORD_REQUEST) != std::string::npos;
                           });
    };
    return !st.state_changed.wait_for(lk, st.settings.operation_timeout,
                                      [&] { return !s.running || s.op_done || asked(); });
}

// The frame shared by every command: `reset` clears the operation's own slots, `build` copies
// its result out of them once the operation has finished without an error. A `password` is
// written only once the node asks for it: were the node to refuse an earlier answer (a balance
// too low), it would read the password as a menu choice.
// `settled`, once the menu is ready, may answer (or fail) in the operation's place. `after`
// runs, both locks still held, once the operation has ended without an error.
template <typename Reset, typename Build>
auto run_operation(NodeHandle& node, NodeOp kind, const std::vector<std::string>& lines,
                   Reset reset, Build build, const std::string* password = nullptr,
                   std::optional<OpResult<std::string>> (*settled)(
                       NodeState&, std::unique_lock<std::mutex>&) = nullptr,
                   void (*after)(NodeState&, std::unique_lock<std::mutex>&) = nullptr)
    -> decltype(build(std::declval<NodeShared&>())) {
    NodeState& st = *node.shared;
    std::scoped_lock op(node.op_lock);
    std::unique_lock lk(st.mutex);
    NodeShared& s = st.data;
    if (!s.running) return std::unexpected("node is not running");
    if (auto ready = wait_menu_ready(st, lk); !ready) return std::unexpected(ready.error());
    if constexpr (std::is_same_v<decltype(build(s)), OpResult<std::string>>) {
        if (settled) {
            if (auto answer = settled(st, lk)) return *answer;
        }
    }
    s.op_kind = kind;
    s.op_done = false;
    s.op_error.reset();
    s.op_result.reset();
    s.last_reply.clear();
    s.menu_ready = false;
    reset(s);
    const uint64_t logged = s.lines_logged;
    if (auto w = write_node_lines(s, lines); !w) return std::unexpected(w.error());
    bool timed_out = false;
    if (password) {
        timed_out = wait_password_request(st, lk, logged);
        if (s.running && !s.op_done && !timed_out) {
            if (auto w = write_node_lines(s, {*password}); !w) return std::unexpected(w.error());
            timed_out = wait_operation_done(st, lk);
        }
    } else {
        timed_out = wait_operation_done(st, lk);
    }
    s.op_kind = NodeOp::None;
    if (!s.running) return std::unexpected("node stopped during operation");
    if (timed_out && !s.op_done) return std::unexpected("operation timed out");
    if (auto err = std::exchange(s.op_error, std::nullopt)) return std::unexpected(*err);
    if (after) after(st, lk);
    return build(s);
}

void no_slots(NodeShared&) {}

// While mining runs the node starts none and reads no thread count, so that line would be
// taken as a menu choice. The latest menu says whether mining ran when it was printed; after a
// stop that is while the miner was still stopping, so such a menu is asked for again (the
// node answers an empty line with "Invalid input." and a fresh menu) and that one decides.
std::optional<OpResult<std::string>> mining_already_running(NodeState& st,
                                                            std::unique_lock<std::mutex>& lk) {
    NodeShared& s = st.data;
    if (!s.menu_says_mining) return std::nullopt;
    s.menu_ready = false;
    if (auto w = write_node_lines(s, {""}); !w) return std::unexpected(w.error());
    if (auto ready = wait_menu_ready(st, lk); !ready) return std::unexpected(ready.error());
    if (!s.menu_says_mining) return std::nullopt;
    return std::string(MINING_ALREADY_RUNNING_TEXT);
}

// The node's stop item only asks its miner to stop, and its menu says mining runs until the
// miner has ended: the stop answers once the miner says so (at most MINER_STOP_LIMIT), so a
// start asked for next finds no miner running. The node's operation lock is held meanwhile.
void wait_miner_end(NodeState& st, std::unique_lock<std::mutex>& lk) {
    NodeShared& s = st.data;
    if (s.op_result != "Mining stop command sent.") return;
    st.state_changed.wait_for(lk, MINER_STOP_LIMIT, [&] { return !s.running || !s.mining; });
}

// The reply text of a command that reports what the node said, with its default.
auto reply_or(const char* fallback) {
    return [fallback](NodeShared& s) -> OpResult<std::string> {
        return s.op_result.value_or(fallback);
    };
}

}  // namespace

std::optional<std::string> normalize_hex64(std::string_view text) {
    std::string_view t = unicode::trim(text);
    if (t.size() >= 2 && (t.starts_with("0x") || t.starts_with("0X"))) t.remove_prefix(2);
    if (t.size() != 64) return std::nullopt;
    std::string out(t);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return out;
}

OpResult<SyncStatus> node_status(AppState& state) {
    auto ref = active_node(state);
    if (!ref) return std::unexpected(ref.error());
    return run_operation(
        *ref->node, NodeOp::Status, {menu_choice(MenuItem::Status)},
        [](NodeShared& s) { s.sync = {}; },
        [](NodeShared& s) -> OpResult<SyncStatus> { return s.sync; });
}

OpResult<BalanceInfo> node_balance(AppState& state) {
    auto ref = active_node(state);
    if (!ref) return std::unexpected(ref.error());
    return run_operation(
        *ref->node, NodeOp::Balance, {menu_choice(MenuItem::Balance)},
        [](NodeShared& s) { s.balance = {}; },
        [](NodeShared& s) -> OpResult<BalanceInfo> { return s.balance; });
}

OpResult<PeersInfo> node_peers(AppState& state) {
    auto ref = active_node(state);
    if (!ref) return std::unexpected(ref.error());
    return run_operation(
        *ref->node, NodeOp::Peers, {menu_choice(MenuItem::ConnectedNodes)},
        [](NodeShared& s) { s.peers = {}; },
        [](NodeShared& s) -> OpResult<PeersInfo> { return s.peers; });
}

OpResult<std::string> node_seed(AppState& state, const std::string& password) {
    auto ref = active_node(state);
    if (!ref) return std::unexpected(ref.error());
    auto result = run_operation(
        *ref->node, NodeOp::Seed,
        {menu_choice(MenuItem::ShowSeed), std::string(SEED_SHOW_WORD), password},
        [](NodeShared& s) {
            s.seed.reset();
            s.hide_next_line = false;
        },
        [](NodeShared& s) -> OpResult<std::string> {
            if (!s.seed || s.seed->empty()) {
                return std::unexpected("The seed phrase is not stored in this wallet file.");
            }
            return *s.seed;
        });
    // The phrase stays in the node's state only while the command runs.
    std::scoped_lock lk(ref->node->shared->mutex);
    ref->node->shared->data.seed.reset();
    ref->node->shared->data.hide_next_line = false;
    return result;
}

OpResult<std::vector<ChannelSummary>> node_my_channels(AppState& state) {
    auto ref = active_node(state);
    if (!ref) return std::unexpected(ref.error());
    return run_operation(
        *ref->node, NodeOp::MyChannels, {menu_choice(MenuItem::MyChannels)},
        [](NodeShared& s) { s.my_channels.clear(); },
        [](NodeShared& s) -> OpResult<std::vector<ChannelSummary>> { return s.my_channels; });
}

OpResult<ChannelRead> node_read_channel(AppState& state, const std::string& name, uint32_t n) {
    auto ref = active_node(state);
    if (!ref) return std::unexpected(ref.error());
    return run_operation(
        *ref->node, NodeOp::ReadChannel,
        {menu_choice(MenuItem::ReadChannel), name, std::to_string(n)},
        [](NodeShared& s) {
            s.channel_rows.clear();
            s.channel_tip = 0;
        },
        [](NodeShared& s) -> OpResult<ChannelRead> {
            return ChannelRead{s.channel_tip, s.channel_rows};
        });
}

OpResult<std::string> node_write_channel(AppState& state, const std::string& name,
                                         const std::string& text, const std::string& fee,
                                         const std::string& password) {
    auto ref = active_node(state);
    if (!ref) return std::unexpected(ref.error());
    if (auto bad = check_write_channel(name, text, fee, password)) return std::unexpected(*bad);
    return run_operation(*ref->node, NodeOp::WriteChannel,
                         {menu_choice(MenuItem::WriteChannel), name, text, fee}, no_slots,
                         reply_or("Message queued."), &password);
}

OpResult<std::string> node_send_coins(AppState& state, const std::string& to,
                                      const std::string& amount, const std::string& fee,
                                      const std::string& password) {
    auto ref = active_node(state);
    if (!ref) return std::unexpected(ref.error());
    if (auto bad = check_send_coins(to, amount, fee, password)) return std::unexpected(*bad);
    return run_operation(*ref->node, NodeOp::SendCoins,
                         {menu_choice(MenuItem::SendCoins), to, amount, fee}, no_slots,
                         reply_or("Transaction queued."), &password);
}

OpResult<std::string> mining_start_solo(AppState& state, uint32_t threads) {
    auto ref = active_node(state);
    if (!ref) return std::unexpected(ref.error());
    if (auto bad = check_mining_mode(ref->lite, false)) return std::unexpected(*bad);
    if (auto bad = check_mining_threads(threads)) return std::unexpected(*bad);
    return run_operation(*ref->node, NodeOp::MiningStart,
                         {menu_choice(MenuItem::SoloMining), std::to_string(threads)}, no_slots,
                         reply_or("Solo mining started."), nullptr, mining_already_running);
}

OpResult<std::string> mining_start(AppState& state, const std::string& host,
                                   const std::string& account, uint32_t threads) {
    auto ref = active_node(state);
    if (!ref) return std::unexpected(ref.error());
    if (auto bad = check_mining_mode(ref->lite, true)) return std::unexpected(*bad);
    std::string own = read_wallet_address(*ref->node).value_or("");
    if (auto bad = check_pool_mining(host, account, own)) return std::unexpected(*bad);
    if (auto bad = check_mining_threads(threads)) return std::unexpected(*bad);
    return run_operation(
        *ref->node, NodeOp::MiningStart,
        {menu_choice(MenuItem::PoolMining), host, account, std::to_string(threads)}, no_slots,
        reply_or("Pool mining started."), nullptr, mining_already_running);
}

OpResult<std::string> mining_stop(AppState& state) {
    auto ref = active_node(state);
    if (!ref) return std::unexpected(ref.error());
    return run_operation(*ref->node, NodeOp::MiningStop, {menu_choice(MenuItem::StopMining)},
                         no_slots, reply_or("Stop sent."), nullptr, nullptr, wait_miner_end);
}

OpResult<MiningInfo> mining_solo_hashrate(AppState& state) {
    auto ref = active_node(state);
    if (!ref) return std::unexpected(ref.error());
    return run_operation(
        *ref->node, NodeOp::SoloHashrate, {menu_choice(MenuItem::SoloHashrate)},
        [](NodeShared& s) { s.solo = {}; },
        [](NodeShared& s) -> OpResult<MiningInfo> { return s.solo; });
}

OpResult<std::vector<std::string>> node_wallet_ops(AppState& state, const std::string& tab,
                                                   uint32_t limit) {
    auto ref = active_node(state);
    if (!ref) return std::unexpected(ref.error());
    std::string_view digit = tab == "confirmed"    ? WALLET_OPS_CONFIRMED
                             : tab == "confirming" ? WALLET_OPS_CONFIRMING
                                                   : WALLET_OPS_PENDING;
    return run_operation(
        *ref->node, NodeOp::WalletOps,
        {menu_choice(MenuItem::WalletOperations), std::string(digit), std::to_string(limit)},
        [](NodeShared& s) {
            s.wallet_op_lines.clear();
            s.wallet_op_pending.clear();
        },
        [](NodeShared& s) -> OpResult<std::vector<std::string>> {
            auto lines = s.wallet_op_lines;
            if (!unicode::trim(s.wallet_op_pending).empty()) lines.push_back(s.wallet_op_pending);
            return lines;
        });
}

OpResult<std::vector<TxRow>> node_tx_recent(AppState& state, const std::string& address,
                                            uint32_t limit) {
    auto ref = active_node(state);
    if (!ref) return std::unexpected(ref.error());
    auto addr = normalize_hex64(address);
    if (!addr) return std::unexpected("Invalid address format: 64 hex characters required.");
    uint32_t n = limit == 0 ? 1 : std::min(limit, TX_RECENT_MAX);
    return run_operation(
        *ref->node, NodeOp::TxRecent,
        {menu_choice(MenuItem::ViewTransactions), std::string(TX_VIEW_BY_ADDRESS), "0x" + *addr,
         std::to_string(n)},
        [](NodeShared& s) { s.tx_rows.clear(); },
        [](NodeShared& s) -> OpResult<std::vector<TxRow>> { return s.tx_rows; });
}

OpResult<TxDetail> node_tx_find(AppState& state, const std::string& hash) {
    auto ref = active_node(state);
    if (!ref) return std::unexpected(ref.error());
    auto h = normalize_hex64(hash);
    if (!h) return std::unexpected("Invalid hash format. Expected 64 hex characters.");
    return run_operation(
        *ref->node, NodeOp::TxFind,
        {menu_choice(MenuItem::ViewTransactions), std::string(TX_VIEW_BY_HASH), "0x" + *h},
        [](NodeShared& s) { s.tx_detail.reset(); },
        [](NodeShared& s) -> OpResult<TxDetail> {
            if (!s.tx_detail) return std::unexpected("Transaction not found.");
            return *s.tx_detail;
        });
}

}  // namespace varnok::app
