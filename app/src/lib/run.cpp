/*
 * Brings the process up in a fixed order, runs the window's loop and ends the process with the
 * loop's status. Page calls go from the shell through the invoke handler to the command layer, and
 * node events come back through the shell's event sink. The handler is set before the window is
 * built, so it is in place when the page starts loading.
 */
#include "lib/run.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "driver/events.h"
#include "lib/commands.h"
#include "log/log.h"
#include "shell/window_shell.h"

namespace varnok::app {

ShellTestSettings ShellTestSettings::from_env() {
    ShellTestSettings s;
    const char* trace = std::getenv("VARNOK_APP_TRACE");
    // Unset, empty and "0" leave tracing off; other values, even "no", turn it on.
    s.trace = trace && *trace && std::string_view(trace) != "0";
    if (const char* v = std::getenv("VARNOK_APP_TEST_SCRIPT")) s.test_script = v;
    if (const char* v = std::getenv("VARNOK_APP_OPENER_LOG")) s.opener_log = v;
    return s;
}

void on_run_event(App& app, RunEvent event) {
    if (event == RunEvent::Exit && app.commands) app.commands->shutdown();
}

std::expected<AppContext, std::string> build_context_thread() {
    // Never destroyed: the detached warming thread may still read it while the process exits.
    static const AssetServer& assets = *new AssetServer(embedded_assets());
    // Decoded beside the window's start-up, so no request waits for a decoder.
    std::thread([] { assets.warm(); }).detach();
    auto config = build_app_config();
    if (!config) return std::unexpected(config.error());
    return AppContext{std::move(*config), &assets};
}

bool run_on_big_stack(const std::function<void()>& body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, CONFIG_THREAD_STACK) == 0;
    pthread_t thread;
    auto entry = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // The thread gets only a pointer to `body`, which stays valid because the join below comes
    // before the return. A refused stack size skips the creation, so `body` never runs on a
    // smaller stack.
    ok =
        ok && pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&body)) == 0;
    pthread_attr_destroy(&attr);
    if (ok) pthread_join(thread, nullptr);
    return ok;
}

void run() {
    // Writing to a pipe whose reader has gone then fails with EPIPE instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    auto shell = make_window_shell();

    App app;
    app.commands = std::make_shared<CommandLayer>(shell->event_sink());
    // Weak, so that the handler the shell holds does not keep the layer alive after the reset at
    // the end.
    std::weak_ptr<CommandLayer> layer = app.commands;
    shell->set_invoke_handler(
        [layer](const std::string& cmd, const nlohmann::json& args, Reply reply) {
            auto commands = layer.lock();
            if (!commands) {
                reply(std::unexpected(std::string("the application is shutting down")));
                return true;
            }
            return commands->invoke(cmd, args, std::move(reply));
        });

    std::expected<AppContext, std::string> context = std::unexpected(std::string());
    if (!run_on_big_stack([&] { context = build_context_thread(); }))
        fatal("unable to create thread with 8MiB stack");
    if (!context) {
        std::fprintf(stderr,
                     "varnok_app: the built-in configuration failed while it was being "
                     "created: %s\n",
                     context.error().c_str());
        std::exit(101);
    }

    if (auto built = shell->build(*context); !built) {
        std::fprintf(stderr, "varnok_app: error while running the application: %s\n",
                     built.error().c_str());
        // No loop has run, so no Exit event has shut the layer down, and std::exit does not
        // destroy locals such as `app`.
        app.commands->shutdown();
        std::exit(1);
    }
    int status = shell->run([&](RunEvent event) { on_run_event(app, event); });
    // Released by hand for the same reason: std::exit would skip the destructor of `app`.
    app.commands.reset();
    std::exit(status);
}

}  // namespace varnok::app
