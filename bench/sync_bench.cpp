// Block sync between two processes on 127.0.0.1 beside local connection of the same blocks.
// Proof of work is bypassed on both sides; everything else is real.
//   Sync:  sync_bench_node serves N coinbase-only blocks, a fresh second one fetches them;
//          the fetcher's own time from starting its network to reaching height N.
//   Local: the same N blocks accepted one by one into a fresh chain in this process.
// The load of a shared machine changes within seconds, so the two alternate against one
// serving node: local, sync, local, ... with every sync round between two local ones, after
// one sync that is not counted (it brings the serving node's blocks into its caches). A
// round's ratio compares its sync with the mean of the local runs around it; the counters
// are the medians over the rounds, each of which is printed on standard error. One source
// serves at most one chunk per request spacing: with the defaults
// (500 blocks, 250 ms) 2000 blocks/s, whatever the speed of local connection.
// Counters: sync_bps, local_bps and ratio = sync_bps / local_bps.
// VARNOK_SYNC_BENCH_BLOCKS (default 3000), VARNOK_SYNC_BENCH_ROUNDS (default 5),
// VARNOK_SYNC_BENCH_PORT (default 28000 + pid % 1000) and VARNOK_SYNC_BENCH_NODE (default:
// sync_bench_node beside this program) adjust the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../node/tests/chain_test_support.h"

extern char** environ;

using namespace varnok;
using namespace varnok::testing;

namespace {

uint64_t env_u64(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string node_program() {
    if (const char* v = std::getenv("VARNOK_SYNC_BENCH_NODE")) return v;
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "sync_bench_node")
        .string();
}

struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of the child's stdout
    std::string buf;

    ~Child() { stop(); }

    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (out >= 0) close(out);
        out = -1;
    }

    // Next stdout line, or none at end of output or after `limit`.
    std::optional<std::string> line(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buf.find('\n'); nl != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char tmp[4096];
            ssize_t r = read(out, tmp, sizeof tmp);
            if (r <= 0) return std::nullopt;
            buf.append(tmp, static_cast<size_t>(r));
        }
    }
};

bool spawn(Child& c, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    c.out = fds[0];
    if (rc != 0) c.pid = -1;
    return rc == 0;
}

// Starts the serving node with its N blocks; an error text when it does not get ready.
std::expected<void, std::string> start_server(Child& server, const TempDir& dir, uint64_t n,
                                              uint64_t port) {
    if (!spawn(server, {node_program(), dir.path().string(), "serve", std::to_string(n),
                        std::to_string(port)}))
        return std::unexpected("spawn");
    auto ready = server.line(std::chrono::seconds(300));
    if (!ready || *ready != "ready") return std::unexpected("server not ready");
    return {};
}

// Seconds a fresh fetcher took, or an error text.
std::expected<double, std::string> sync_run(uint64_t n, uint64_t port) {
    TempDir fetch_dir("syncbench_fetch");
    Child fetcher;
    if (!spawn(fetcher, {node_program(), fetch_dir.path().string(), "fetch", std::to_string(port),
                         std::to_string(n)}))
        return std::unexpected("spawn");
    auto done = fetcher.line(std::chrono::seconds(180));
    if (!done || !done->starts_with("synced "))
        return std::unexpected("fetcher: " + done.value_or("no answer"));
    return std::strtod(done->c_str() + 7, nullptr);
}

// Seconds to accept the blocks into a fresh chain, or none when one is refused.
std::optional<double> local_run(const std::vector<Block>& blocks) {
    TempDir dir("syncbench_local");
    auto chain = Chain::open(dir.path(), test_hooks());
    const auto t0 = std::chrono::steady_clock::now();
    for (const Block& b : blocks)
        if (!apply_received_block(*chain, b)) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The blocks the serving node builds, made the same way.
std::vector<Block> make_blocks(uint64_t n) {
    TempDir dir("syncbench_build");
    auto chain = Chain::open(dir.path(), test_hooks());
    const H256 miner = Key::numbered(1).addr;
    std::vector<Block> out;
    while (chain->tip_height() < n) {
        Block b = child_block(*chain, chain->tip_hash(), miner);
        out.push_back(b);
        if (!apply_received_block(*chain, std::move(b))) std::abort();
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t k = v.size() / 2;
    return v.size() % 2 ? v[k] : (v[k - 1] + v[k]) / 2;
}

void BM_SyncVsLocalConnection(benchmark::State& state) {
    const uint64_t n = env_u64("VARNOK_SYNC_BENCH_BLOCKS", 3000);
    const uint64_t port = env_u64("VARNOK_SYNC_BENCH_PORT", 28000 + getpid() % 1000);
    const uint64_t rounds = std::max<uint64_t>(env_u64("VARNOK_SYNC_BENCH_ROUNDS", 5), 1);
    const std::vector<Block> blocks = make_blocks(n);
    TempDir serve_dir("syncbench_serve");
    Child server;
    if (auto r = start_server(server, serve_dir, n, port); !r) {
        state.SkipWithError(r.error().c_str());
        return;
    }
    const double nd = static_cast<double>(n);
    std::vector<double> sync_bps, local_bps, ratios;
    for (auto _ : state) {
        if (auto warm = sync_run(n, port); !warm) {
            state.SkipWithError(warm.error().c_str());
            return;
        }
        auto before = local_run(blocks);
        double sync_secs = 0;
        for (uint64_t i = 0; before && i < rounds; ++i) {
            auto s = sync_run(n, port);
            if (!s) {
                state.SkipWithError(s.error().c_str());
                return;
            }
            auto after = local_run(blocks);
            if (!after) {
                before.reset();
                break;
            }
            const double local = (nd / *before + nd / *after) / 2;
            sync_bps.push_back(nd / *s);
            local_bps.push_back(local);
            ratios.push_back(sync_bps.back() / local);
            std::fprintf(
                stderr, "round %llu: sync %.0f blocks/s, local %.0f blocks/s, ratio %.2f\n",
                static_cast<unsigned long long>(i + 1), sync_bps.back(), local, ratios.back());
            sync_secs += *s;
            before = after;
        }
        if (!before) {
            state.SkipWithError("local block refused");
            return;
        }
        state.SetIterationTime(sync_secs / static_cast<double>(rounds));
    }
    state.counters["blocks"] = nd;
    state.counters["sync_bps"] = median(sync_bps);
    state.counters["local_bps"] = median(local_bps);
    state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_SyncVsLocalConnection)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
