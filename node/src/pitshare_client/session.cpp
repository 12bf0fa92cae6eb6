/*
 * Connects to the pool, mines job after job, sends what the workers find and reconnects after a
 * failure. `pool_client_main` repeats `pool_session_loop`, which owns the connection and, for each
 * round, builds the preimage, starts a fresh `JobRun`, mines, joins the workers and submits a
 * block if one was found. The session's own thread does the socket reading and writing; the
 * workers hand nonces back through channels. Each step waits for server frames through
 * `read_frames_until` with its own handler, so a new job can arrive in any of them. Failures
 * travel up as text and end the session; a set stop flag ends it without an error.
 */
#include "pitshare_client/session.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "console_protocol.h"
#include "log/log.h"
#include "miner/worker_thread.h"
#include "util/console_print.h"
#include "util/parse.h"

namespace varnok {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Joins several lambdas into one visitor for `std::visit`. A lambda naming a message type is
// preferred over the generic `[](auto&) {}`, so that one takes only the types not named beside it.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// Must run straight after the failed call, because a later library call may change `errno`.
std::string sys_error() {
    return std::strerror(errno);
}

std::expected<void, std::string> send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const size_t piece = std::min<size_t>(text.size(), 0x7fffffff);
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE,
        // which ends the process by default; with it the failure comes back as an ordinary error.
        const ssize_t n = ::send(fd, text.data(), piece, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sys_error());
        }
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        // `send` may take only part of the text: if it takes 10 of 30 bytes, the next round sends
        // the remaining 20. An empty text succeeds without a call.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// The first address of "host:port" or "[host]:port" that accepts a blocking connect; -1 when
// none.
int connect_host(const std::string& host) {
    const auto hp = split_host_port(host);
    if (!hp) return -1;
    const std::string name(hp->host);
    const std::string port = std::to_string(hp->port);
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted, and the loop below tries them in the order the
    // resolver gives.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), port.c_str(), &hints, &list) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            // Back to -1 so that the loop goes on to the next address; the closed descriptor would
            // otherwise end the loop and be returned as a success.
            fd = -1;
        }
    }
    freeaddrinfo(list);
    return fd;
}

bool set_timeout(int fd, int option, milliseconds ms) {
    timeval tv{};
    // Whole seconds and the rest in microseconds, since `tv_usec` has to stay below 1000000: 1500
    // ms becomes 1 s and 500000 us.
    tv.tv_sec = ms.count() / 1000;
    tv.tv_usec = (ms.count() % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

std::string esc(std::string_view s) {
    return log_outside_text(s);
}

// Resources of mining on one job; the workers end and are joined in `end`.
struct JobRun {
    std::shared_ptr<SharedShareTarget> share = std::make_shared<SharedShareTarget>();
    MiningStopFlag restart = make_flag();
    HashCounter hashes = make_counter();
    std::shared_ptr<NonceChannel> blocks = std::make_shared<NonceChannel>();
    // Bounded by `share_queue_max`, unlike `blocks`; `end` reports how many shares the queue
    // dropped.
    std::shared_ptr<NonceChannel> shares;
    std::vector<WorkerThread> workers;
    Clock::time_point telemetry_start;
    // A copy, because `Session::current` may already hold the next job when `end` logs the drops
    // of this one.
    std::string job_id;
    std::string host;

    explicit JobRun(size_t share_queue_max)
        : shares(std::make_shared<NonceChannel>(share_queue_max)) {}

    void end() {
        // Raised before the joins, so that no join waits for a worker that was never told to end.
        restart->store(true);
        for (WorkerThread& w : workers) w.join();
        if (!workers.empty())
            if (const uint64_t dropped = shares->dropped())
                POOL_WARN_FOR(host, "share queue full: dropped " + std::to_string(dropped) +
                                        " shares of job " + esc(job_id));
        // Makes a second call harmless: the destructor runs `end` again after the explicit call,
        // finds no workers and so neither joins nor warns twice.
        workers.clear();
    }
    // Covers an exception while workers are being started: those already running are joined before
    // the members are destroyed.
    ~JobRun() { end(); }
};

}  // namespace

PoolConn::~PoolConn() {
    // A failed connect leaves `fd` at -1, and then there is nothing to close.
    if (fd >= 0) ::close(fd);
}

std::expected<std::optional<ServerMsg>, std::string> read_pool_frame(PoolConn& conn,
                                                                     milliseconds budget) {
    // One deadline for the whole call. Blank lines and partial reads use up the same budget
    // instead of starting it again.
    const auto deadline = Clock::now() + budget;
    char chunk[4096];
    for (;;) {
        // The buffer is searched before the clock is looked at, so a frame that came together with
        // an earlier one is returned at once, even with no budget left. Bytes after the line feed
        // stay in `conn.buffer` for the next call.
        const size_t lf = conn.buffer.find('\n');
        if (lf != std::string::npos) {
            const std::string line = conn.buffer.substr(0, lf + 1);
            conn.buffer.erase(0, lf + 1);
            auto msg = decode_server_line(line);
            if (!msg) return std::unexpected(msg.error());
            if (!*msg) continue;
            return msg;
        }
        // Reached only when the buffer holds no line feed, so the limit applies to an unfinished
        // line and keeps a server that never ends its line from growing the buffer without end.
        if (conn.buffer.size() > POOL_FRAME_MAX)
            return std::unexpected(std::string("server frame buffer too large"));
        const auto now = Clock::now();
        if (now >= deadline) return std::optional<ServerMsg>();
        // Rounded up and kept at 1 ms or more, because a zero SO_RCVTIMEO means waiting without
        // limit. With 0.3 ms left the timeout is 1 ms; with 250 ms left it is 50 ms and the loop
        // reads again until the deadline.
        const auto left = std::chrono::ceil<milliseconds>(deadline - now);
        set_timeout(conn.fd, SO_RCVTIMEO, std::clamp(left, milliseconds(1), milliseconds(50)));
        const ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            conn.buffer.append(chunk, static_cast<size_t>(n));
            continue;
        }
        // `n == 0` is tested first, since an orderly close does not set `errno`.
        if (n == 0 || errno == ESHUTDOWN || errno == ENOTCONN)
            return std::unexpected(std::string("server closed connection (EOF)"));
        // A timeout or an interrupted read is no failure: the loop goes on while budget is left,
        // and otherwise the caller gets the empty result that means no message yet.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (Clock::now() < deadline) continue;
            return std::optional<ServerMsg>();
        }
        return std::unexpected(sys_error());
    }
}

void apply_set_difficulty(PoolJob& job, SharedShareTarget& shared, const std::string& job_id,
                          const std::string& share_target_hex, double share_diff,
                          const std::string& host) {
    // A change for another job must not touch the target the workers use now.
    if (job_id != job.job_id) {
        POOL_WARN_FOR(host, "ignore SetDifficulty for stale job_id=" + esc(job_id) +
                                " current=" + esc(job.job_id));
        return;
    }
    // Parsed before anything is written, so a bad value leaves the job record and the workers'
    // target as they were.
    auto target = parse_be_hash_hex("share_target_be_hex", share_target_hex);
    if (!target) {
        POOL_WARN_FOR(host, "bad SetDifficulty ignored: " + target.error());
        return;
    }
    // The record is updated along with the live target because the same job may be mined again,
    // for example after a refused block, and its preimage and share target are then rebuilt from
    // this record.
    job.share_target_be_hex = share_target_hex;
    job.share_diff = share_diff;
    shared.write(*target);
    POOL_INFO_FOR(host, "share difficulty updated without job restart: job_id=" + esc(job.job_id) +
                            " diff=" + plain_number(share_diff));
}

namespace {

// How a wait for server frames ended.
enum class FrameWait {
    Enough,   // the handler had what it waited for
    Quiet,    // a read brought nothing
    Stopped,  // the stop flag was set
    Expired,  // the deadline passed
};

// Reads server frames, `each` at a time, handing every message to `take` until it returns
// true, the deadline passes, `stop` (when given) is set or, with `quiet_ends`, a read brings
// nothing; a read that fails ends the wait with its text.
template <class Take>
std::expected<FrameWait, std::string> read_frames_until(PoolConn& conn, Clock::time_point deadline,
                                                        milliseconds each,
                                                        const MiningStopFlag* stop, bool quiet_ends,
                                                        Take&& take) {
    // Frames that arrive do not extend the deadline, so a server that keeps sending cannot hold
    // the caller for much longer than it asked.
    while (Clock::now() < deadline) {
        // Looked at only between reads, so a stop can go unnoticed for about `each`.
        if (stop && (*stop)->load()) return FrameWait::Stopped;
        auto r = read_pool_frame(conn, each);
        if (!r) return std::unexpected(r.error());
        if (!*r) {
            if (quiet_ends) return FrameWait::Quiet;
            continue;
        }
        // The handler gets a reference to a message owned by this round and may move parts out of
        // it, as the job handlers do.
        if (take(**r)) return FrameWait::Enough;
    }
    return FrameWait::Expired;
}

// What the steps of one session share.
struct Session {
    // The references point to objects of `pool_session_loop` and its caller, which outlive the
    // session's steps.
    PoolConn& conn;
    const std::string& host;
    const MiningStopFlag& stop;
    const PoolTimings& timings;
    PoolJob current;  // the job mined now
};

// How mining on one job ended when the session goes on to the next step.
struct JobEnd {
    // At most one of the two fields is set, as `mine_job` leaves its loop on the first of them.
    // Both stay unset when stop ended the mining or the block channel was closed.
    std::optional<uint64_t> block_nonce;  // a worker found a block
    bool new_job = false;                 // the server sent the next job
};

// Connects, sets the socket options and says hello.
std::expected<void, std::string> open_pool_conn(PoolConn& conn, const std::string& host,
                                                const std::string& login) {
    using Fail = std::unexpected<std::string>;
    conn.fd = connect_host(host);
    if (conn.fd < 0) return Fail("connect to " + host);
    // Switches off Nagle's algorithm, so that the short submit lines are not held back to be
    // joined with later data.
    const int one = 1;
    if (::setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        !set_timeout(conn.fd, SO_RCVTIMEO, milliseconds(15000)) ||
        !set_timeout(conn.fd, SO_SNDTIMEO, milliseconds(15000)))
        return Fail(sys_error());
    if (auto r = send_all(conn.fd, encode_hello(login)); !r) return Fail(r.error());
    return {};
}

// Handshake: a welcome and a job, in either order. The first job; none when stop ended it.
std::expected<std::optional<PoolJob>, std::string> pool_handshake(PoolConn& conn,
                                                                  const MiningStopFlag& stop,
                                                                  const PoolTimings& timings) {
    using Fail = std::unexpected<std::string>;
    bool welcome = false;
    std::optional<PoolJob> first;
    std::optional<std::string> refused;
    auto w = read_frames_until(conn, Clock::now() + timings.handshake, milliseconds(250), &stop,
                               false, [&](ServerMsg& msg) {
                                   if (std::holds_alternative<MsgWelcome>(msg)) welcome = true;
                                   // A later job replaces an earlier one, so if two come before
                                   // the welcome, mining starts on the second.
                                   if (auto* m = std::get_if<MsgJob>(&msg)) first = m->job;
                                   if (auto* m = std::get_if<MsgError>(&msg)) {
                                       refused = "server error " + m->code + ": " + m->message;
                                       return true;
                                   }
                                   return welcome && first.has_value();
                               });
    if (!w) return Fail("handshake disconnected: " + w.error());
    if (*w == FrameWait::Stopped) return std::optional<PoolJob>();
    // Checked before the two timeout texts, so that a refusal by the server is reported as such
    // and not as a missing welcome or job.
    if (refused) return Fail(*refused);
    if (!welcome) return Fail("handshake timeout: no Welcome from server");
    if (!first) return Fail("handshake timeout: no Job from server");
    return first;
}

// Starts `workers` hashing threads on the job's preimage.
void start_workers(JobRun& run, const PoolPreimage& pre, uint64_t workers,
                   const MiningStopFlag& stop, const PowKernel* kernel) {
    for (uint64_t i = 0; i < workers; ++i) {
        PoolWorker w;
        w.blocks = run.blocks;
        w.shares = run.shares;
        w.share_target = run.share;
        w.restart = run.restart;
        w.stop = stop;
        w.hashes = run.hashes;
        w.index = i;
        // With 4 workers the first nonces are 0, 1, 2 and 3 and the stride is 4. The sequences 0,
        // 4, 8 and 1, 5, 9 and so on never meet and together cover every nonce.
        w.first_nonce = i;
        w.block_target = pre.block_target;
        w.stride = workers;
        w.preimage = pre.bytes;
        w.kernel = kernel;
        // Counted here, before the thread exists, so that the number of senders does not depend on
        // how soon each thread gets to run.
        run.blocks->add_sender();
        run.shares->add_sender();
        run.workers.emplace_back([w = std::move(w)]() mutable { pool_worker_main(std::move(w)); });
    }
}

// `shared` is passed separately because `submit_block` has no running job and gives a target of
// its own.
void set_difficulty(Session& s, SharedShareTarget& shared, const MsgSetDifficulty& m) {
    apply_set_difficulty(s.current, shared, m.job_id, m.share_target_be_hex, m.share_diff, s.host);
}

// A job that arrived in any of the waits becomes the current one.
void take_job(Session& s, JobEnd& end, PoolJob job, std::string_view line) {
    s.current = std::move(job);
    POOL_INFO_FOR(s.host, std::string(line));
    end.new_job = true;
}

// Submits the queued shares, each followed by a short wait for the server's answers. Whether
// a new job came; a failed write or read is the session's end.
std::expected<bool, std::string> submit_shares(Session& s, JobRun& run, JobEnd& end) {
    // Once a worker has found a block the queued shares are dropped with the job, so
    // that the block goes out without waiting behind them.
    while (!s.stop->load() && !run.restart->load()) {
        auto nonce = run.shares->try_recv();
        if (!nonce) break;
        if (!send_all(s.conn.fd, encode_submit(*nonce)))
            return std::unexpected("share submit write to " + s.host);
        // Ends at the first 20 ms without a message, or after about 200 ms if the server keeps
        // talking. Ten queued shares with a silent server thus take about 0.2 s, which is why the
        // outer loop looks at both flags before each share.
        auto w = read_frames_until(
            s.conn, Clock::now() + milliseconds(200), milliseconds(20), &s.stop, true,
            [&](ServerMsg& msg) {
                bool job = false;
                std::visit(Overload{
                               [&](MsgAccepted& m) {
                                   if (m.kind == "share" && m.credit_diff1 && m.round_id)
                                       POOL_INFO_FOR(s.host,
                                                     "share accepted: +" +
                                                         plain_number(*m.credit_diff1) +
                                                         " diff1, round=" + esc(*m.round_id));
                               },
                               [&](MsgError& m) {
                                   POOL_WARN_FOR(s.host, "share submit error " + esc(m.code) +
                                                             ": " + esc(m.message));
                               },
                               [&](MsgSetDifficulty& m) { set_difficulty(s, *run.share, m); },
                               [&](MsgJob& m) {
                                   take_job(s, end, std::move(m.job),
                                            "new job after share; restart workers");
                                   job = true;
                               },
                               [](auto&) {},
                           },
                           msg);
                return job;
            });
        if (!w) return std::unexpected("server disconnected after share submit: " + w.error());
        if (*w == FrameWait::Enough) return true;
    }
    return false;
}

// Sends the hash rate when its period is over, then waits shortly for the server's answers.
// Whether a new job came; a failed write or read is the session's end.
std::expected<bool, std::string> report_telemetry(Session& s, JobRun& run, JobEnd& end) {
    const auto now = Clock::now();
    if (now - run.telemetry_start < s.timings.telemetry_every) return false;
    // Reads and clears the counter in one atomic step; hashes added by workers between a separate
    // read and reset would be lost.
    const uint64_t count = run.hashes->exchange(0);
    const double secs = std::chrono::duration<double>(now - run.telemetry_start).count();
    run.telemetry_start = now;
    // 3000000 hashes in 10 s are sent as 300000 per second. The test for zero matters when the
    // period is so short that no time has passed.
    if (!send_all(s.conn.fd, encode_telemetry(secs > 0 ? double(count) / secs : 0.0)))
        return std::unexpected("telemetry write to " + s.host);
    auto w = read_frames_until(s.conn, Clock::now() + milliseconds(100), milliseconds(10), nullptr,
                               true, [&](ServerMsg& msg) {
                                   if (auto* m = std::get_if<MsgSetDifficulty>(&msg))
                                       set_difficulty(s, *run.share, *m);
                                   if (auto* m = std::get_if<MsgJob>(&msg)) {
                                       take_job(s, end, std::move(m->job),
                                                "new job after telemetry; restart workers");
                                       return true;
                                   }
                                   return false;
                               });
    if (!w) return std::unexpected("server disconnected after telemetry: " + w.error());
    return *w == FrameWait::Enough;
}

// Mines the current job until a block is found, a new job arrives or stop is set; a failed
// write or read is the session's end.
std::expected<JobEnd, std::string> mine_job(Session& s, JobRun& run) {
    JobEnd end;
    while (!s.stop->load()) {
        // The server is read first in each round. If a new job is there, the loop ends before the
        // block channel is looked at, and a nonce found meanwhile for the old job goes away with
        // its run.
        auto w = read_frames_until(
            s.conn, Clock::now() + milliseconds(25), milliseconds(25), nullptr, true,
            [&](ServerMsg& msg) {
                bool job = false;
                std::visit(Overload{
                               [&](MsgJob& m) {
                                   take_job(s, end, std::move(m.job),
                                            "new job from server; restart mining on new template");
                                   job = true;
                               },
                               [&](MsgSetDifficulty& m) { set_difficulty(s, *run.share, m); },
                               [&](MsgError& m) {
                                   POOL_WARN_FOR(s.host, "server error " + esc(m.code) + ": " +
                                                             esc(m.message));
                               },
                               [](auto&) {},
                           },
                           msg);
                return job;
            });
        if (!w) return std::unexpected("server read failed: " + w.error());
        if (*w == FrameWait::Enough) break;

        auto shares = submit_shares(s, run, end);
        if (!shares) return std::unexpected(shares.error());
        if (*shares) break;

        auto telemetry = report_telemetry(s, run, end);
        if (!telemetry) return std::unexpected(telemetry.error());
        if (*telemetry) break;

        uint64_t nonce = 0;
        // Also paces the loop: with nothing to do, a round takes up to 25 ms of reading and 250 ms
        // here, so a new job is usually noticed within about 0.3 s.
        const auto got = run.blocks->recv_for(milliseconds(250), nonce);
        if (got == NonceChannel::Recv::Got) {
            end.block_nonce = nonce;
            break;
        }
        if (got == NonceChannel::Recv::Closed) break;
    }
    return end;
}

// Submits a found block and waits for its acceptance and the next job. False when stop ended
// the wait; a failure is the session's end.
std::expected<bool, std::string> submit_block(Session& s, uint64_t block_nonce) {
    using Fail = std::unexpected<std::string>;
    if (!send_all(s.conn.fd, encode_submit(block_nonce)))
        return Fail("block submit write to " + s.host);
    bool accepted = false, errored = false;
    std::optional<PoolJob> next;
    SharedShareTarget released;  // the job's workers are gone; only the job record changes
    auto w = read_frames_until(
        s.conn, Clock::now() + s.timings.block_answer, milliseconds(250), &s.stop, false,
        [&](ServerMsg& msg) {
            std::visit(Overload{
                           [&](MsgAccepted& m) {
                               if (m.kind != "block")
                                   POOL_WARN_FOR(
                                       s.host, "expected Accepted(block), got kind=" + esc(m.kind));
                               accepted = true;
                           },
                           [&](MsgJob& m) { next = std::move(m.job); },
                           [&](MsgSetDifficulty& m) { set_difficulty(s, released, m); },
                           [&](MsgError& m) {
                               POOL_WARN_FOR(s.host, "block submit error " + esc(m.code) + ": " +
                                                         esc(m.message) + " (continue mining)");
                               errored = true;
                           },
                           [](auto&) {},
                       },
                       msg);
            // Acceptance and the next job may come in either order, and both are needed; an error
            // ends the wait at once.
            return (accepted && next) || errored;
        });
    if (!w) return Fail("server disconnected after block submit: " + w.error());
    if (*w == FrameWait::Stopped) return false;
    // The current job is already solved here, so mining it again would be wasted work. The failure
    // makes `pool_client_main` reconnect and receive a job in a new handshake.
    if (!errored && accepted && !next)
        return Fail(
            "block accepted but pool did not send next Job; reconnecting to avoid stale "
            "mining");
    if (!errored && !accepted)
        POOL_WARN_FOR(s.host,
                      "submit timeout: no Accepted(block)/Job from server (continue mining)");
    // Without a next job, after an error or a timeout, `current` stays and the session loop mines
    // it again.
    if (next) s.current = std::move(*next);
    return true;
}

}  // namespace

std::expected<void, std::string> pool_session_loop(const std::string& host,
                                                   const std::string& login, uint64_t workers,
                                                   const MiningStopFlag& stop,
                                                   const PoolTimings& timings,
                                                   const PowKernel* kernel) {
    using Fail = std::unexpected<std::string>;
    // An empty success from this function means that stop was set; every other end carries an
    // error text, and the caller relies on this to decide whether to reconnect.
    if (stop->load()) return {};
    VLOG_INFO(POOL_LOG, "pool connect -> " + esc(host));
    PoolConn conn;
    if (auto r = open_pool_conn(conn, host, login); !r) return r;
    auto first = pool_handshake(conn, stop, timings);
    if (!first) return Fail(first.error());
    if (!*first) return {};
    Session s{conn, host, stop, timings, std::move(**first)};
    // Measured here once, not inside the first job's workers.
    if (!kernel) kernel = &chosen_pow_kernel();
    VLOG_INFO(POOL_LOG, "pool session established: first job height=" +
                            std::to_string(s.current.height) + " id=" + esc(s.current.job_id));

    for (;;) {
        if (stop->load()) return {};
        auto pre = build_pool_preimage(s.current);
        if (!pre) return Fail(pre.error());
        // New channels and flags for each round. A submit line carries only a nonce and no job id,
        // so nonces left over from an earlier job must not reach the queues of this one.
        JobRun run(timings.share_queue_max);
        run.job_id = s.current.job_id;
        run.host = host;
        // Set directly because no worker exists yet; once they run, changes go through `write`. It
        // may be empty when the job has no usable share target.
        run.share->target = pre->share_target;
        start_workers(run, *pre, workers, stop, kernel);
        // Has to be set before `mine_job`, since a default time point would make the first
        // telemetry period look long over.
        run.telemetry_start = Clock::now();

        auto mined = mine_job(s, run);
        run.end();
        // Comes before the error check, so that a read that failed while stopping is not reported
        // as a failed session.
        if (stop->load()) return {};
        if (!mined) return Fail(mined.error());
        // A new job makes any old block pointless. With neither a job nor a nonce the same job is
        // started again with new workers.
        if (mined->new_job || !mined->block_nonce) continue;

        auto submitted = submit_block(s, *mined->block_nonce);
        if (!submitted) return Fail(submitted.error());
        if (!*submitted) return {};
    }
}

void pool_client_main(PoolRequest req) {
    uint64_t attempt = 0;
    // A request for 0 threads still gets one worker; with none, nothing would ever be hashed.
    const uint64_t workers = std::max<uint64_t>(req.threads, 1);
    while (!req.stop->load()) {
        auto r = pool_session_loop(req.host, req.login, workers, req.stop, req.timings, req.kernel);
        // The counts of lines held back during the session reach the log now.
        flush_log_limits();
        if (r || req.stop->load()) break;
        // Stops at the maximum instead of wrapping to 0, which would make the delay vanish. The
        // count is never reset by a session that worked for a while.
        if (attempt != UINT64_MAX) ++attempt;
        // The wait grows by one unit per failure and then stays level: 1, 2, 3, 4, 5, 5 units.
        const uint64_t delay = std::min<uint64_t>(attempt, 5);
        // The error may contain text from the server, such as the message of a refused handshake,
        // so it is escaped here.
        VLOG_WARN(POOL_LOG, "pool session ended: " + esc(r.error()) + "; reconnect attempt #" +
                                std::to_string(attempt) + " in " + std::to_string(delay) + "s");
        const auto until = Clock::now() + delay * req.timings.reconnect_unit;
        while (!req.stop->load()) {
            const auto now = Clock::now();
            if (now >= until) break;
            // Slept in slices of at most 200 ms so that a stop is noticed soon even during the
            // longest delay; the last slice is cut to end at `until`.
            std::this_thread::sleep_for(std::min<Clock::duration>(until - now, milliseconds(200)));
        }
    }
    req.running->store(false);
    req.stop->store(false);
    print_or_die(stdout, std::string(console_text::POOL_MINING_STOPPED) + "\n");
}

}  // namespace varnok
