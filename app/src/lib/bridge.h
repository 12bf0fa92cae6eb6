// The page's one way to the application: the script that defines window.__varnokShell before
// any page script runs, the handler of the calls it sends, and the queue of events to it.
// Shared by the window shell (WebKit message handler, JavaScript calls) and varnok_app_serve
// (POST /invoke, server-sent events); only the transport differs.
//
// A call is one JSON object: {"kind":"invoke","cmd":NAME,"args":{...}}, {"kind":"listen",
// "event":NAME} or {"kind":"window","op":OP[,"direction":DIR]}. Its answer is the JSON text
// of the value, or an error text.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/commands.h"
#include "lib/config.h"

namespace varnok::app {

enum class BridgeTransport { WebKit, Http };

// Deepest nesting a call may have: a call is an object whose arguments are one flat object.
inline constexpr int CALL_DEPTH_MAX = 8;

// One call's JSON text as a value. Refused (with the error text) when it is not JSON or nests
// deeper than CALL_DEPTH_MAX; the parse itself never recurses, so no text can exhaust the
// stack. Every program that reads calls reads them through this.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_call(std::string_view text);

// The forms of a call and of its answer that a trace may show: every argument whose name
// speaks of a password or a phrase, and every answer of node_seed, written as SECRET_MARK.
inline constexpr std::string_view SECRET_MARK = "[hidden]";
std::string traced_call(std::string_view message);
std::string traced_answer(std::string_view message,
                          const std::expected<std::string, std::string>& answer);

// The boot script for one transport. WebKit: calls go to the "varnok" script-message handler;
// events arrive through window.__varnokShellDeliver(batchText). Http: calls are POSTed to
// /invoke, events read from the server-sent stream /events.
std::string shell_boot_script(BridgeTransport transport);

inline constexpr const char* MESSAGE_HANDLER = "varnok";

// The eight edges and corners of a resize drag, by the names the page uses.
enum class ResizeEdge { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };
[[nodiscard]] std::expected<ResizeEdge, std::string> parse_resize_edge(std::string_view name);

// The window operations the page may ask for; called on the thread that handles the call.
class WindowControl {
public:
    virtual ~WindowControl() = default;
    virtual void minimize() = 0;
    virtual void maximize() = 0;
    virtual void unmaximize() = 0;
    virtual void toggle_maximize() = 0;
    virtual void close() = 0;
    virtual bool is_maximized() = 0;
    virtual void start_dragging() = 0;
    virtual void start_resize_dragging(ResizeEdge edge) = 0;
};

using InvokeHandler =
    std::function<bool(const std::string& cmd, const nlohmann::json& args, Reply reply)>;
// JSON text of the value, or the error text.
using BridgeReply = std::function<void(std::expected<std::string, std::string>)>;

class Bridge {
public:
    // `window` may be null (no window: the queries answer as for a plain, unmaximised one).
    // `on_listen` runs when the page has installed an event listener. With `on_trace` set
    // (tests only), calls {"kind":"trace","text":...} hand their text to it.
    Bridge(const AppConfig& config, InvokeHandler invoke, WindowControl* window,
           std::function<void()> on_listen,
           std::function<void(const std::string&)> on_trace = nullptr);

    // One call from the page. `reply` runs exactly once: at once for window and listen calls,
    // later and from another thread for commands.
    void handle(std::string_view message, BridgeReply reply);

private:
    const AppConfig& config_;
    InvokeHandler invoke_;
    WindowControl* window_;
    std::function<void()> on_listen_;
    std::function<void(const std::string&)> on_trace_;
};

// Events for the page, held until it listens and then handed over in batches. push() may be
// called from any thread and never blocks for long; it returns true when the queue went from
// nothing scheduled to something deliverable, so the caller schedules one take().
class EventQueue {
public:
    explicit EventQueue(size_t held_limit = 200000) : limit_(held_limit) {}
    bool push(const std::string& event, const nlohmann::json& payload);
    // Marks the page as listening; true when held events now need a take().
    bool set_listening();
    // Not listening again (the page was reloaded); held events stay.
    void reset_listening();
    // The waiting events as one JSON array text [{"event":..,"payload":..},...,
    // {"window":"resized"}], or "" when nothing can be delivered yet.
    std::string take();
    // A resize notice for the page (delivered whether it listens or not), once per batch.
    bool push_resized();

private:
    std::mutex mu_;
    std::deque<std::string> items_;  // each a JSON object text
    bool listening_ = false;
    bool resized_ = false;
    bool scheduled_ = false;  // a take() is due
    size_t limit_;
};

}  // namespace varnok::app
