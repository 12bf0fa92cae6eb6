// The pool client: one thread that connects to a pitshare pool, keeps a session going (the
// handshake, the job, share, telemetry and block-submission loops), runs the hashing workers
// on the current job and reconnects after every failure until it is asked to stop.
//
//   PoolRequest req{"pool.example:4444", address_hex, cells.stop, cells.running, threads};
//   std::thread(pool_client_main, std::move(req)).detach();   // the console
//   cells.stop->store(true);                                  // ask it to stop
//
// Blocking POSIX sockets; reads never wait more than 50 ms at a time, sends use MSG_NOSIGNAL.
// Thread safety: the client thread owns the socket, the job and the per-job resources.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "miner/mining_cells.h"
#include "miner/pow_kernel.h"
#include "pitshare_client/protocol.h"
#include "pitshare_client/workers.h"

namespace varnok {

// Shares waiting for submission beyond this many are dropped (one warning per job).
inline constexpr size_t POOL_SHARE_QUEUE_MAX = 4096;
inline constexpr size_t POOL_FRAME_MAX = 1048576;

// The session's fixed waits and its share queue's bound; tests shrink them, production keeps
// the defaults.
struct PoolTimings {
    std::chrono::milliseconds reconnect_unit{1000};  // delay = min(attempt, 5) units
    std::chrono::milliseconds handshake{20000};
    std::chrono::milliseconds block_answer{20000};
    std::chrono::milliseconds telemetry_every{10000};
    size_t share_queue_max = POOL_SHARE_QUEUE_MAX;
};

struct PoolRequest {
    std::string host;   // host:port, as the menu took it
    std::string login;  // the account sent in "hello"
    MiningStopFlag stop;
    MiningRunFlag running;
    uint64_t threads = 1;  // 0 counts as 1
    PoolTimings timings{};
    const PowKernel* kernel = nullptr;  // null: the measured choice
};

// An open connection and the bytes received but not yet taken as lines.
struct PoolConn {
    int fd = -1;
    std::string buffer;
    PoolConn() { buffer.reserve(8192); }
    ~PoolConn();
    PoolConn(const PoolConn&) = delete;
    PoolConn& operator=(const PoolConn&) = delete;
};

// The next server message within about `budget`: a message, nothing, or a failure text.
std::expected<std::optional<ServerMsg>, std::string> read_pool_frame(
    PoolConn& conn, std::chrono::milliseconds budget);

// Replaces the current job's share target when `job_id` names it; logs otherwise. The lines
// are rate-limited for `host`, the server that sent it.
void apply_set_difficulty(PoolJob& job, SharedShareTarget& shared, const std::string& job_id,
                          const std::string& share_target_hex, double share_diff,
                          const std::string& host);

// One session: success when the stop flag ended it, else the failure text.
std::expected<void, std::string> pool_session_loop(const std::string& host,
                                                   const std::string& login, uint64_t workers,
                                                   const MiningStopFlag& stop,
                                                   const PoolTimings& timings = {},
                                                   const PowKernel* kernel = nullptr);

// The pool client thread's body: sessions with reconnect delays of 1, 2, 3, 4, 5, 5, ...
// units until stop; then clears both flags and prints its closing line.
void pool_client_main(PoolRequest req);

}  // namespace varnok
