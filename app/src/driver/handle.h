// One `varnok` child of the desktop application: the handle that owns it, the lock-guarded
// parse state and result slots its output readers fill, and the operation kind that tells the
// line processor which command the node is answering.
//
//   NodeHandlePtr node = spawn_node(sink, "", dir, "", "", "lite", false).value();
//   std::scoped_lock op(node->op_lock);
//   std::unique_lock lk(node->shared->mutex);
//   if (auto ready = wait_menu_ready(*node->shared, lk); !ready) return ready.error();
//   NodeShared& s = node->shared->data;   // reset slots, set op_kind, write_node_lines(s, ...)
//
// Lock order: `op_lock`, then `NodeState::mutex`. The `ChildSlot` mutex is never held
// together with `NodeState::mutex`: whoever needs both releases one before taking the other.
// Every field of `NodeShared` is read and written only with `NodeState::mutex` held; every
// write to the child's standard input happens with it held. The readers notify
// `state_changed` (all waiters) after every line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/fd.h"
#include "driver/records.h"

namespace varnok::app {

// Which command the node is answering.
enum class NodeOp : uint8_t {
    None = 0,
    Status = 1,
    Balance = 2,
    Peers = 3,
    Seed = 4,
    MyChannels = 5,
    ReadChannel = 6,
    WriteChannel = 7,
    SendCoins = 8,
    MiningStart = 9,
    MiningStop = 10,
    SoloHashrate = 11,
    WalletOps = 12,
    TxRecent = 13,
    TxFind = 14,
};

// Time limits of the driver; tests shorten them.
struct DriverSettings {
    std::chrono::milliseconds menu_ready_timeout{120000};
    std::chrono::milliseconds operation_timeout{120000};
    std::chrono::milliseconds wallet_prompt_timeout{90000};
    std::chrono::milliseconds exit_poll_interval{50};
};

// Parse state and result slots of one node; guarded by NodeState::mutex.
struct NodeShared {
    std::optional<UniqueFd> stdin;  // write end of the child's standard input while it runs
    std::string last_reply;
    SyncStatus sync;  // the latest status answer
    std::vector<ChannelMessage> channel_rows;
    std::vector<ChannelSummary> my_channels;
    PeersInfo peers;
    std::vector<std::string> wallet_op_lines;
    std::string wallet_op_pending;
    std::vector<TxRow> tx_rows;
    MiningInfo solo;                           // the latest solo hash-rate answer
    std::deque<std::string> log_lines;         // oldest first, at most LOG_LINES_MAX
    uint64_t lines_logged = 0;                 // every entry ever added to log_lines
    std::optional<std::string> wallet_prompt;  // "choice", "mnemonic", "unlock" or "create"
    bool restoring = false;  // the node asked for a seed phrase since its last choice question
    std::optional<std::string> wallet_address;
    std::optional<std::string> startup_error;
    std::optional<std::string> exit_text;
    std::optional<std::string> op_error;
    std::optional<std::string> op_result;
    std::optional<std::string> seed;
    std::optional<TxDetail> tx_detail;
    BalanceInfo balance;
    uint64_t channel_tip = 0;
    bool running = false;
    bool stdout_ended = false;  // set by each reader when its stream has ended
    bool stderr_ended = false;
    bool menu_ready = false;        // a whole menu, up to its input prompt, has been read
    bool menu_open = false;         // a menu header was read, its input prompt not yet
    bool menu_ends_op = false;      // the open menu finished an operation: op_done at its prompt
    bool menu_says_mining = false;  // the latest menu's item 15 says mining runs
    // "solo" or "pool" from a start the node confirmed until its miner says it stopped (or a
    // whole menu says no miner runs).
    std::optional<std::string> mining;
    bool op_done = false;
    bool hide_next_line = false;
    NodeOp op_kind = NodeOp::None;
};

inline constexpr size_t LOG_LINES_MAX = 4000;

// The mutex over NodeShared with its condition variable; shared by the handle, both readers
// and the exit watcher.
struct NodeState {
    explicit NodeState(const DriverSettings& s = {}) : settings(s) {}
    std::mutex mutex;
    std::condition_variable state_changed;
    NodeShared data;                // guarded by mutex
    const DriverSettings settings;  // fixed at creation
};

// A started child process. Whoever reaps it (stop_node_child, or the exit watcher once it has
// ended) empties its slot in the same step under the slot's lock, so a pid in a slot is never
// another process's.
struct ChildProcess {
    pid_t pid = -1;
};

// The child's slot: emptied by stop_node_child or by the exit watcher, which polls it.
struct ChildSlot {
    std::mutex mutex;
    std::optional<ChildProcess> child;  // guarded by mutex
};

// Owns one child. Destroying it (the last reference going away) stops the child first.
class NodeHandle {
public:
    NodeHandle(std::shared_ptr<NodeState> shared, std::shared_ptr<ChildSlot> child);
    ~NodeHandle();
    NodeHandle(const NodeHandle&) = delete;
    NodeHandle& operator=(const NodeHandle&) = delete;

    const std::shared_ptr<NodeState> shared;
    const std::shared_ptr<ChildSlot> child;
    std::mutex op_lock;  // one node-driving command at a time
};

using NodeHandlePtr = std::shared_ptr<NodeHandle>;

}  // namespace varnok::app
