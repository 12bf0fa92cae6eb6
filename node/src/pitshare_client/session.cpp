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

#include "log/log.h"
#include "miner/console_out.h"
#include "miner/worker_thread.h"

namespace varnok {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

std::string sys_error() {
    return std::strerror(errno);
}

std::expected<void, std::string> send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const size_t piece = std::min<size_t>(text.size(), 0x7fffffff);
        const ssize_t n = ::send(fd, text.data(), piece, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sys_error());
        }
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// The first address of host:port that accepts a blocking connect; -1 when none.
int connect_host(const std::string& host) {
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string name = host.substr(0, colon);
    const std::string port = host.substr(colon + 1);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), port.c_str(), &hints, &list) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    return fd;
}

bool set_timeout(int fd, int option, milliseconds ms) {
    timeval tv{};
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
    std::shared_ptr<NonceChannel> shares;
    std::vector<WorkerThread> workers;
    Clock::time_point telemetry_start;
    std::string job_id;

    explicit JobRun(size_t share_queue_max)
        : shares(std::make_shared<NonceChannel>(share_queue_max)) {}

    void end() {
        restart->store(true);
        for (WorkerThread& w : workers) w.join();
        if (!workers.empty())
            if (const uint64_t dropped = shares->dropped())
                VLOG_WARN(POOL_LOG, "share queue full: dropped " + std::to_string(dropped) +
                                        " shares of job " + esc(job_id));
        workers.clear();
    }
    ~JobRun() { end(); }
};

}  // namespace

PoolConn::~PoolConn() {
    if (fd >= 0) ::close(fd);
}

std::expected<std::optional<ServerMsg>, std::string> read_pool_frame(PoolConn& conn,
                                                                     milliseconds budget) {
    const auto deadline = Clock::now() + budget;
    char chunk[4096];
    for (;;) {
        const size_t lf = conn.buffer.find('\n');
        if (lf != std::string::npos) {
            const std::string line = conn.buffer.substr(0, lf + 1);
            conn.buffer.erase(0, lf + 1);
            auto msg = decode_server_line(line);
            if (!msg) return std::unexpected(msg.error());
            if (!*msg) continue;
            return msg;
        }
        if (conn.buffer.size() > POOL_FRAME_MAX)
            return std::unexpected(std::string("server frame buffer too large"));
        const auto now = Clock::now();
        if (now >= deadline) return std::optional<ServerMsg>();
        const auto left = std::chrono::ceil<milliseconds>(deadline - now);
        set_timeout(conn.fd, SO_RCVTIMEO, std::clamp(left, milliseconds(1), milliseconds(50)));
        const ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            conn.buffer.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || errno == ESHUTDOWN || errno == ENOTCONN)
            return std::unexpected(std::string("server closed connection (EOF)"));
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (Clock::now() < deadline) continue;
            return std::optional<ServerMsg>();
        }
        return std::unexpected(sys_error());
    }
}

void apply_set_difficulty(PoolJob& job, SharedShareTarget& shared, const std::string& job_id,
                          const std::string& share_target_hex, double share_diff) {
    if (job_id != job.job_id) {
        VLOG_WARN(POOL_LOG, "ignore SetDifficulty for stale job_id=" + esc(job_id) +
                                " current=" + esc(job.job_id));
        return;
    }
    auto target = parse_be_hash_hex("share_target_be_hex", share_target_hex);
    if (!target) {
        VLOG_WARN(POOL_LOG, "bad SetDifficulty ignored: " + target.error());
        return;
    }
    job.share_target_be_hex = share_target_hex;
    job.share_diff = share_diff;
    shared.write(*target);
    VLOG_INFO(POOL_LOG, "share difficulty updated without job restart: job_id=" + esc(job.job_id) +
                            " diff=" + plain_number(share_diff));
}

std::expected<void, std::string> pool_session_loop(const std::string& host,
                                                   const std::string& login, uint64_t workers,
                                                   const MiningStopFlag& stop,
                                                   const PoolTimings& timings,
                                                   const PowKernel* kernel) {
    using Fail = std::unexpected<std::string>;
    if (stop->load()) return {};
    VLOG_INFO(POOL_LOG, "pool connect -> " + esc(host));
    PoolConn conn;
    conn.fd = connect_host(host);
    if (conn.fd < 0) return Fail("connect to " + host);
    const int one = 1;
    if (::setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        !set_timeout(conn.fd, SO_RCVTIMEO, milliseconds(15000)) ||
        !set_timeout(conn.fd, SO_SNDTIMEO, milliseconds(15000)))
        return Fail(sys_error());
    if (auto r = send_all(conn.fd, encode_hello(login)); !r) return Fail(r.error());

    // Handshake: a welcome and a job, in either order.
    bool welcome = false;
    std::optional<PoolJob> first;
    const auto hs_deadline = Clock::now() + timings.handshake;
    while (!(welcome && first) && Clock::now() < hs_deadline) {
        if (stop->load()) return {};
        auto r = read_pool_frame(conn, milliseconds(250));
        if (!r) return Fail("handshake disconnected: " + r.error());
        if (!*r) continue;
        if (std::holds_alternative<MsgWelcome>(**r)) welcome = true;
        if (auto* m = std::get_if<MsgJob>(&**r)) first = m->job;
        if (auto* m = std::get_if<MsgError>(&**r))
            return Fail("server error " + m->code + ": " + m->message);
    }
    if (!welcome) return Fail("handshake timeout: no Welcome from server");
    if (!first) return Fail("handshake timeout: no Job from server");
    PoolJob current = std::move(*first);
    // Measured here once, not inside the first job's workers.
    if (!kernel) kernel = &chosen_pow_kernel();
    VLOG_INFO(POOL_LOG, "pool session established: first job height=" +
                            std::to_string(current.height) + " id=" + esc(current.job_id));

    for (;;) {
        if (stop->load()) return {};
        auto pre = build_pool_preimage(current);
        if (!pre) return Fail(pre.error());
        JobRun run(timings.share_queue_max);
        run.job_id = current.job_id;
        run.share->target = pre->share_target;
        for (uint64_t i = 0; i < workers; ++i) {
            PoolWorker w;
            w.blocks = run.blocks;
            w.shares = run.shares;
            w.share_target = run.share;
            w.restart = run.restart;
            w.stop = stop;
            w.hashes = run.hashes;
            w.index = i;
            w.first_nonce = i;
            w.block_target = pre->block_target;
            w.stride = workers;
            w.preimage = pre->bytes;
            w.kernel = kernel;
            run.blocks->add_sender();
            run.shares->add_sender();
            run.workers.emplace_back(
                [w = std::move(w)]() mutable { pool_worker_main(std::move(w)); });
        }
        run.telemetry_start = Clock::now();

        std::optional<std::string> error;
        std::optional<uint64_t> block_nonce;
        bool new_job = false;
        // A job that arrived in any of the waits becomes the current one.
        auto on_job = [&](PoolJob job, std::string_view line) {
            current = std::move(job);
            VLOG_INFO(POOL_LOG, std::string(line));
            new_job = true;
        };
        while (!stop->load()) {
            auto r = read_pool_frame(conn, milliseconds(25));
            if (!r) {
                error = "server read failed: " + r.error();
                break;
            }
            if (*r) {
                bool leave = false;
                std::visit(Overload{
                               [&](MsgJob& m) {
                                   on_job(std::move(m.job),
                                          "new job from server; restart mining on new template");
                                   leave = true;
                               },
                               [&](MsgSetDifficulty& m) {
                                   apply_set_difficulty(current, *run.share, m.job_id,
                                                        m.share_target_be_hex, m.share_diff);
                               },
                               [&](MsgError& m) {
                                   VLOG_WARN(POOL_LOG,
                                             "server error " + esc(m.code) + ": " + esc(m.message));
                               },
                               [](auto&) {},
                           },
                           **r);
                if (leave) break;
            }

            bool leave = false;
            // Once a worker has found a block the queued shares are dropped with the job, so
            // that the block goes out without waiting behind them.
            while (!leave && !stop->load() && !run.restart->load()) {
                auto nonce = run.shares->try_recv();
                if (!nonce) break;
                if (!send_all(conn.fd, encode_submit(*nonce))) {
                    run.end();
                    return Fail("share submit write to " + host);
                }
                const auto wait_end = Clock::now() + milliseconds(200);
                while (!leave && Clock::now() < wait_end && !stop->load()) {
                    auto f = read_pool_frame(conn, milliseconds(20));
                    if (!f) {
                        error = "server disconnected after share submit: " + f.error();
                        leave = true;
                        break;
                    }
                    if (!*f) break;
                    std::visit(
                        Overload{
                            [&](MsgAccepted& m) {
                                if (m.kind == "share" && m.credit_diff1 && m.round_id)
                                    VLOG_INFO(POOL_LOG, "share accepted: +" +
                                                            plain_number(*m.credit_diff1) +
                                                            " diff1, round=" + esc(*m.round_id));
                            },
                            [&](MsgError& m) {
                                VLOG_WARN(POOL_LOG, "share submit error " + esc(m.code) + ": " +
                                                        esc(m.message));
                            },
                            [&](MsgSetDifficulty& m) {
                                apply_set_difficulty(current, *run.share, m.job_id,
                                                     m.share_target_be_hex, m.share_diff);
                            },
                            [&](MsgJob& m) {
                                on_job(std::move(m.job), "new job after share; restart workers");
                                leave = true;
                            },
                            [](auto&) {},
                        },
                        **f);
                }
            }
            if (leave) break;

            const auto now = Clock::now();
            if (now - run.telemetry_start >= timings.telemetry_every) {
                const uint64_t count = run.hashes->exchange(0);
                const double secs =
                    std::chrono::duration<double>(now - run.telemetry_start).count();
                run.telemetry_start = now;
                if (!send_all(conn.fd, encode_telemetry(secs > 0 ? double(count) / secs : 0.0))) {
                    run.end();
                    return Fail("telemetry write to " + host);
                }
                const auto wait_end = Clock::now() + milliseconds(100);
                while (!leave && Clock::now() < wait_end) {
                    auto f = read_pool_frame(conn, milliseconds(10));
                    if (!f) {
                        error = "server disconnected after telemetry: " + f.error();
                        leave = true;
                        break;
                    }
                    if (!*f) break;
                    if (auto* m = std::get_if<MsgSetDifficulty>(&**f))
                        apply_set_difficulty(current, *run.share, m->job_id, m->share_target_be_hex,
                                             m->share_diff);
                    if (auto* m = std::get_if<MsgJob>(&**f)) {
                        on_job(std::move(m->job), "new job after telemetry; restart workers");
                        leave = true;
                    }
                }
                if (leave) break;
            }

            uint64_t nonce = 0;
            const auto got = run.blocks->recv_for(milliseconds(250), nonce);
            if (got == NonceChannel::Recv::Got) {
                block_nonce = nonce;
                break;
            }
            if (got == NonceChannel::Recv::Closed) break;
        }

        run.end();
        if (stop->load()) return {};
        if (error) return Fail(*error);
        if (new_job || !block_nonce) continue;

        if (!send_all(conn.fd, encode_submit(*block_nonce)))
            return Fail("block submit write to " + host);
        bool accepted = false, errored = false;
        std::optional<PoolJob> next;
        SharedShareTarget released;  // the job's workers are gone; only the job record changes
        const auto answer_deadline = Clock::now() + timings.block_answer;
        while (!(accepted && next) && !errored && Clock::now() < answer_deadline) {
            if (stop->load()) return {};
            auto f = read_pool_frame(conn, milliseconds(250));
            if (!f) return Fail("server disconnected after block submit: " + f.error());
            if (!*f) continue;
            std::visit(Overload{
                           [&](MsgAccepted& m) {
                               if (m.kind != "block")
                                   VLOG_WARN(POOL_LOG,
                                             "expected Accepted(block), got kind=" + esc(m.kind));
                               accepted = true;
                           },
                           [&](MsgJob& m) { next = std::move(m.job); },
                           [&](MsgSetDifficulty& m) {
                               apply_set_difficulty(current, released, m.job_id,
                                                    m.share_target_be_hex, m.share_diff);
                           },
                           [&](MsgError& m) {
                               VLOG_WARN(POOL_LOG, "block submit error " + esc(m.code) + ": " +
                                                       esc(m.message) + " (continue mining)");
                               errored = true;
                           },
                           [](auto&) {},
                       },
                       **f);
        }
        if (!errored && accepted && !next)
            return Fail(
                "block accepted but pool did not send next Job; reconnecting to avoid stale "
                "mining");
        if (!errored && !accepted)
            VLOG_WARN(POOL_LOG,
                      "submit timeout: no Accepted(block)/Job from server (continue mining)");
        if (next) current = std::move(*next);
    }
}

void pool_client_main(PoolRequest req) {
    uint64_t attempt = 0;
    const uint64_t workers = std::max<uint64_t>(req.threads, 1);
    while (!req.stop->load()) {
        auto r = pool_session_loop(req.host, req.login, workers, req.stop, req.timings, req.kernel);
        if (r || req.stop->load()) break;
        if (attempt != UINT64_MAX) ++attempt;
        const uint64_t delay = std::min<uint64_t>(attempt, 5);
        VLOG_WARN(POOL_LOG, "pool session ended: " + esc(r.error()) + "; reconnect attempt #" +
                                std::to_string(attempt) + " in " + std::to_string(delay) + "s");
        const auto until = Clock::now() + delay * req.timings.reconnect_unit;
        while (!req.stop->load()) {
            const auto now = Clock::now();
            if (now >= until) break;
            std::this_thread::sleep_for(std::min<Clock::duration>(until - now, milliseconds(200)));
        }
    }
    req.running->store(false);
    req.stop->store(false);
    print_or_die(stdout, "\u23F9\uFE0F  Pool mining stopped.\n");
}

}  // namespace varnok
