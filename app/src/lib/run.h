// Start-up and shutdown of varnok_app: the command layer, the built-in configuration (built on
// a thread with an 8 MiB stack), the window shell and its event loop, and the stop of every
// node child at the loop's exit event.
//
//   int main() { varnok::app::run(); }
//
// The shell is an interface so that this code needs no display library; its GTK/WebKitGTK
// implementation is make_window_shell() (shell/window_shell.h).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "lib/assets.h"
#include "lib/bridge.h"
#include "lib/config.h"

namespace varnok::app {

struct EventSink;
class CommandLayer;

// What the shell needs to open the window: the configuration and the asset server over the
// embedded table (its policy header included).
struct AppContext {
    AppConfig config;
    const AssetServer* assets = nullptr;
};

// The page's own origin in the window: a custom scheme served from the asset table.
inline constexpr std::string_view APP_SCHEME = "varnok";
inline constexpr std::string_view APP_ORIGIN = "varnok://app";

// Settings for tests and development, read from the environment at start:
//   VARNOK_APP_TRACE=1            one line per page call on standard error (name, time, result),
//                                 and the page may send {"kind":"trace","text":...} lines
//   VARNOK_APP_TEST_SCRIPT=FILE   a script run in the page after it has loaded
//   VARNOK_APP_OPENER_LOG=FILE    the link opener appends each URL to FILE instead of opening it
struct ShellTestSettings {
    bool trace = false;
    std::string test_script;
    std::string opener_log;
    static ShellTestSettings from_env();
};

// Events of the shell's loop that the application sees.
enum class RunEvent { ExitRequested, Exit };

class WindowShell {
public:
    virtual ~WindowShell() = default;
    // Where the command layer sends node events; safe from any thread, never blocks.
    virtual std::shared_ptr<EventSink> event_sink() = 0;
    // The handler of the page's command calls (called on the loop's thread).
    virtual void set_invoke_handler(InvokeHandler handler) = 0;
    // Opens the window and starts loading the page; the error is the shell's text.
    [[nodiscard]] virtual std::expected<void, std::string> build(const AppContext& context) = 0;
    // Runs the loop until the window closes; `on_event` gets ExitRequested, then Exit last.
    // The result is the program's exit status: 0 after a close, 1 when the page could not be
    // kept running.
    virtual int run(const std::function<void(RunEvent)>& on_event) = 0;
};

struct App {
    std::shared_ptr<CommandLayer> commands;
};

// The loop's event handler: at Exit every node child is killed and waited for.
void on_run_event(App& app, RunEvent event);

// The configuration thread's work: the built-in configuration over the embedded assets.
[[nodiscard]] std::expected<AppContext, std::string> build_context_thread();

// Runs `body` on a new thread with an 8 MiB stack and waits for it; false when the thread
// cannot be created.
bool run_on_big_stack(const std::function<void()>& body);

inline constexpr size_t CONFIG_THREAD_STACK = 8388608;

// Builds and runs the application; ends the process.
[[noreturn]] void run();

}  // namespace varnok::app
