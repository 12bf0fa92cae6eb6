#include "lib/commands.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "lib/app_state.h"
#include "lib/dispatch.h"

namespace varnok::app {

namespace {

constexpr const char* SHUTTING_DOWN = "the application is shutting down";

// A thread of its own that says when it is done, so finished ones can be joined early.
struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// One thread that runs its calls one at a time, in arrival order.
struct Lane {
    std::deque<std::function<void()>> queue;
    std::thread thread;
};

}  // namespace

struct CommandLayer::Impl {
    Impl(std::shared_ptr<EventSink> e, CommandSettings s)
        : events(std::move(e)), settings(std::move(s)) {}

    std::shared_ptr<EventSink> events;
    const CommandSettings settings;
    AppState state;

    std::mutex mutex;  // guards the lanes' queues, closing, tasks; never held while a command runs
    std::condition_variable wake;
    // Commands that wait on a node, and those that never do: a stalled node holds only the
    // first lane, so stopping it, asking whether it runs or reading saved state still answer.
    Lane node_lane, quick_lane;
    bool closing = false;
    std::list<Task> tasks;

    CommandResult run(const std::string& cmd, const nlohmann::json& args) {
        CommandContext ctx{state, events, settings};
        try {
            return *invoke_handler(ctx, cmd, args);
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }

    void lane_loop(Lane& lane) {
        std::unique_lock lk(mutex);
        for (;;) {
            wake.wait(lk, [&] { return closing || !lane.queue.empty(); });
            if (lane.queue.empty()) return;  // closing, and every queued call answered
            auto job = std::move(lane.queue.front());
            lane.queue.pop_front();
            lk.unlock();
            job();
            lk.lock();
        }
    }

    // Starts `work` on a thread of its own; mutex held.
    void start_task(std::function<void()> work) {
        for (auto it = tasks.begin(); it != tasks.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = tasks.erase(it);
            } else {
                ++it;
            }
        }
        Task& t = tasks.emplace_back();
        t.thread = std::thread([work = std::move(work), done = t.done] {
            work();
            done->store(true);
        });
    }
};

CommandLayer::CommandLayer(std::shared_ptr<EventSink> events, CommandSettings settings)
    : impl_(std::make_unique<Impl>(std::move(events), std::move(settings))) {
    for (Lane* lane : {&impl_->node_lane, &impl_->quick_lane}) {
        lane->thread = std::thread([this, lane] { impl_->lane_loop(*lane); });
    }
}

CommandLayer::~CommandLayer() {
    shutdown();
}

bool CommandLayer::invoke(const std::string& cmd, const nlohmann::json& args, Reply reply) {
    auto kind = command_kind(cmd);
    if (!kind) return false;
    Impl& im = *impl_;
    std::scoped_lock lk(im.mutex);
    if (im.closing) {
        im.start_task([reply = std::move(reply)] { reply(std::unexpected(SHUTTING_DOWN)); });
        return true;
    }
    auto job = [&im, cmd, args, reply = std::move(reply)] { reply(im.run(cmd, args)); };
    if (*kind == CommandKind::Async) {
        im.start_task(std::move(job));
    } else {
        Lane& lane = *kind == CommandKind::Quick ? im.quick_lane : im.node_lane;
        lane.queue.push_back(std::move(job));
        im.wake.notify_all();
    }
    return true;
}

void CommandLayer::shutdown() {
    Impl& im = *impl_;
    {
        std::scoped_lock lk(im.mutex);
        im.closing = true;
    }
    {
        std::unique_lock lk(im.state.mutex);
        im.state.closed = true;
        stop_all_nodes(im.state, lk);
    }
    im.wake.notify_all();
    for (Lane* lane : {&im.node_lane, &im.quick_lane}) {
        if (lane->thread.joinable()) lane->thread.join();
    }
    for (;;) {
        std::list<Task> tasks;
        {
            std::scoped_lock lk(im.mutex);
            tasks.swap(im.tasks);
        }
        if (tasks.empty()) break;
        for (Task& t : tasks) t.thread.join();
    }
}

AppState& CommandLayer::state() {
    return impl_->state;
}

}  // namespace varnok::app
