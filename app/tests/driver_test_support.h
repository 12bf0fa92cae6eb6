// Helpers of the driver's process tests: a recording event sink, temporary folders, the fake
// node's path, and bounded waits on a node's state.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/events.h"
#include "wait_until.h"

namespace varnok::app::test {

namespace fs = std::filesystem;

struct Event {
    std::string name;
    nlohmann::json payload;
};

// Records every event; waiters are woken on each one.
class RecordingSink : public EventSink {
public:
    void emit(const std::string& event, const nlohmann::json& payload) override {
        std::lock_guard lk(mu_);
        events_.push_back({event, payload});
        cv_.notify_all();
    }
    std::vector<Event> events() {
        std::lock_guard lk(mu_);
        return events_;
    }
    // Texts of the node://line events, in order.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (e.name == EVENT_NODE_LINE) out.push_back(e.payload["text"]);
        }
        return out;
    }
    size_t count(const std::string& name) {
        size_t n = 0;
        for (const auto& e : events()) n += e.name == name;
        return n;
    }
    // Waits (bounded) until some node://line event has this text.
    bool wait_line(const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return wait_any(limit, [&](const Event& e) {
            return e.name == EVENT_NODE_LINE && e.payload["text"] == text;
        });
    }
    bool wait_event(const std::string& name,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return wait_any(limit, [&](const Event& e) { return e.name == name; });
    }

private:
    // Waits (bounded) until some event so far satisfies `pred`.
    template <class Pred>
    bool wait_any(std::chrono::milliseconds limit, Pred pred) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return std::ranges::any_of(events_, pred); });
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// Waits (bounded) until the test holds the only reference to `sink`: the node's output readers
// and its exit watcher, which keep one each while they run, have ended, so no event can follow.
inline bool wait_sink_released(const std::shared_ptr<RecordingSink>& sink,
                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return varnok::testing::wait_until([&] { return sink.use_count() == 1; }, limit);
}

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "varnok_driver_XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline fs::path build_dir() {
    if (const char* b = std::getenv("VARNOK_BUILD_DIR")) return b;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

inline std::string fake_node() {
    return (build_dir() / "fake_varnok_node").string();
}

// The wallet address the tests' fake node scripts report.
inline const std::string FAKE_NODE_ADDR =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

inline void write_text(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// `s` (the driver's or the command layer's settings) with each of its waits on the node `limit`.
template <class Settings>
Settings with_waits(std::chrono::milliseconds limit, Settings s = {}) {
    s.menu_ready_timeout = limit;
    s.operation_timeout = limit;
    s.wallet_prompt_timeout = limit;
    return s;
}

// Generous limits for waits that should succeed (the machine may be busy), a fast exit poll.
inline DriverSettings test_settings() {
    auto s = with_waits<DriverSettings>(std::chrono::seconds(20));
    s.exit_poll_interval = std::chrono::milliseconds(5);
    return s;
}

// Every limit `limit`, for waits that are meant to run out.
inline DriverSettings short_settings(std::chrono::milliseconds limit) {
    return with_waits(limit, test_settings());
}

// Waits (bounded) until `pred(data)` holds under the node's lock.
template <class Pred>
bool wait_state(NodeHandle& node, Pred pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(node.shared->mutex);
    return node.shared->state_changed.wait_for(lk, limit, [&] { return pred(node.shared->data); });
}

}  // namespace varnok::app::test
