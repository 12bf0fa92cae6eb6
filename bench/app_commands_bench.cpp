// The command layer's own cost against the fake node: from invoke() to the answer, less the
// node's reply time (from its first reply line to its menu header, as the line events show
// them), with the node's log full (4,000 lines) and, for node_balance, a burst of 10,000
// lines inside the reply. node_log copies the full log and involves no node at all.
// Reported per command: median and 99th percentile of the own cost, in microseconds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "driver/events.h"
#include "lib/commands.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const std::string ADDR = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Notes when the reply's first line and the menu header were handed on.
class TimingSink : public varnok::app::EventSink {
public:
    void emit(const std::string&, const json& payload) override {
        if (!payload.is_object()) return;
        const std::string& text = payload["text"].get_ref<const std::string&>();
        std::scoped_lock lk(mu_);
        if (text.ends_with("reply-begin") && !first_) first_ = Clock::now();
        if (text == "=== VARNOK ===") {
            header_ = Clock::now();
            cv_.notify_all();
        }
    }
    // The answer can come before the reader has handed the header on: wait for it (bounded).
    void wait_header() {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::seconds(10), [&] { return header_.has_value(); });
    }
    void reset() {
        std::scoped_lock lk(mu_);
        first_.reset();
        header_.reset();
    }
    Clock::duration reply_time() {
        std::scoped_lock lk(mu_);
        return first_ && header_ && *header_ > *first_ ? *header_ - *first_ : Clock::duration{};
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Clock::time_point> first_, header_;
};

struct Setup {
    fs::path dir;
    std::shared_ptr<TimingSink> sink = std::make_shared<TimingSink>();
    std::unique_ptr<varnok::app::CommandLayer> layer;

    Setup() {
        std::string t = (fs::temp_directory_path() / "varnok_cmdbench_XXXXXX").string();
        dir = ::mkdtemp(t.data());
        std::ofstream(dir / "fake_node.script")
            << "read\nout @@WALLET_ADDR@@ addr=" << ADDR
            << "\nflood 4000 held\nmenu\n"
               "on 3\nout reply-begin\nout @@STATUS@@ local_height=5 network_height=5 synced=1\n"
               "menu\nend\n"
               "on 2\nout reply-begin\nflood 10000 burst\nout Balance (total): 1 VRNK\nmenu\nend\n"
               "serve\n";
        layer = std::make_unique<varnok::app::CommandLayer>(sink);
        auto exe = (fs::read_symlink("/proc/self/exe").parent_path() / "fake_varnok_node").string();
        auto r = call("node_start", {{"id", 1},
                                     {"exe", exe},
                                     {"cwd", dir.string()},
                                     {"port", ""},
                                     {"peer", ""},
                                     {"mode", "lite"}});
        if (!r || *r != "ready") throw std::runtime_error("fake node did not start");
        // The start-up flood must be in the log before measuring.
        for (int i = 0; i < 2000; ++i) {
            auto log = call("node_log", json::object());
            if (log && log->size() >= 4000) break;
            ::usleep(5000);
        }
    }
    ~Setup() {
        layer->shutdown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    varnok::app::CommandResult call(const std::string& cmd, const json& args) {
        std::promise<varnok::app::CommandResult> p;
        auto f = p.get_future();
        layer->invoke(cmd, args, [&p](varnok::app::CommandResult r) { p.set_value(std::move(r)); });
        return f.get();
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void run(benchmark::State& state, const char* cmd, bool node_reply) {
    Setup& s = setup();
    std::vector<double> own_us;
    for (auto _ : state) {
        s.sink->reset();
        auto t0 = Clock::now();
        auto r = s.call(cmd, json::object());
        auto total = Clock::now() - t0;
        if (!r) state.SkipWithError(r.error().c_str());
        if (node_reply) s.sink->wait_header();
        auto own = total - (node_reply ? s.sink->reply_time() : Clock::duration{});
        double us = std::chrono::duration<double, std::micro>(own).count();
        own_us.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    std::sort(own_us.begin(), own_us.end());
    if (own_us.empty()) return;
    state.counters["median_us"] = own_us[own_us.size() / 2];
    state.counters["p99_us"] = own_us[std::min(own_us.size() - 1, own_us.size() * 99 / 100)];
}

void BM_NodeStatusFullLog(benchmark::State& state) {
    run(state, "node_status", true);
}
void BM_NodeBalanceBurst10k(benchmark::State& state) {
    run(state, "node_balance", true);
}
void BM_NodeLog4000(benchmark::State& state) {
    run(state, "node_log", false);
}

BENCHMARK(BM_NodeStatusFullLog)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeBalanceBurst10k)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeLog4000)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
