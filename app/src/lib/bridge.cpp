/*
 * Connects the page's script to the program: it assembles the boot script that defines the
 * page-side shell object, and answers the JSON calls which that script sends. Bridge::handle
 * parses a message, routes it by its kind to a command, the listen hook, a window operation or the
 * trace hook, and answers through the reply callback. Events travel the other way: EventQueue
 * collects them as JSON texts, its bool results tell the caller when to schedule a take, and the
 * page's deliver unpacks the array that take returns.
 */
#include "lib/bridge.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace varnok::app {

namespace {

using nlohmann::json;

// The part of the boot script both transports share. `send(call)` returns a Promise of the
// call's value that rejects with the error text; `openEvents()` returns a Promise that
// resolves once events can reach deliver().
constexpr std::string_view BOOT_CORE = R"JS(
    const handlers = new Map();
    const resized = new Set();
    let nextId = 1;
    const report = (e) => { try { console.error(e); } catch (_) {} };
    const deliver = (items) => {
        for (const item of items) {
            if (item.window === 'resized') {
                for (const h of [...resized]) { try { h(); } catch (e) { report(e); } }
                continue;
            }
            const set = handlers.get(item.event);
            if (!set) continue;
            for (const h of [...set.values()]) {
                try { h({ payload: item.payload }); } catch (e) { report(e); }
            }
        }
    };
    const win = (op, extra) => send(Object.assign({ kind: 'window', op }, extra));
    const shell = Object.freeze({
        invoke(cmd, args) {
            return send({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args });
        },
        listen(event, handler) {
            const name = String(event);
            const id = nextId++;
            if (!handlers.has(name)) handlers.set(name, new Map());
            handlers.get(name).set(id, handler);
            return openEvents()
                .then(() => send({ kind: 'listen', event: name }))
                .then(() => () => { const set = handlers.get(name); if (set) set.delete(id); });
        },
        window: Object.freeze({
            minimize: () => win('minimize'),
            maximize: () => win('maximize'),
            unmaximize: () => win('unmaximize'),
            toggleMaximize: () => win('toggleMaximize'),
            close: () => win('close'),
            isMaximized: () => win('isMaximized'),
            startDragging: () => win('startDragging'),
            startResizeDragging: (direction) =>
                win('startResizeDragging', { direction: String(direction) }),
            onResized(handler) {
                resized.add(handler);
                return Promise.resolve(() => { resized.delete(handler); });
            }
        })
    });
    Object.defineProperty(window, '__varnokShell', { value: shell, enumerable: false });
    // Drag region: a primary press on an element marked data-varnok-drag-region moves the
    // window once the pointer moves with the button held; a double press toggles maximise.
    // (Starting the move at the press itself would hand the pointer to the window manager,
    // and the second press of a double press would never reach the page.)
    let pressed = null;
    document.addEventListener('mousedown', (e) => {
        pressed = null;
        if (e.button !== 0 || !(e.target instanceof Element)) return;
        if (!e.target.hasAttribute('data-varnok-drag-region')) return;
        e.preventDefault();
        if (e.detail === 2) win('toggleMaximize').catch(() => {});
        else if (e.detail === 1) pressed = { x: e.screenX, y: e.screenY };
    }, true);
    document.addEventListener('mousemove', (e) => {
        if (!pressed) return;
        if (!(e.buttons & 1)) { pressed = null; return; }
        if (Math.abs(e.screenX - pressed.x) + Math.abs(e.screenY - pressed.y) < 4) return;
        pressed = null;
        win('startDragging').catch(() => {});
    }, true);
    document.addEventListener('mouseup', () => { pressed = null; }, true);
)JS";

// Supplies send and openEvents to BOOT_CORE over a WebKit message handler. A rejection is reduced
// to its plain text, so callers see a string as they do over HTTP. Events are pushed in through
// __varnokShellDeliver, so openEvents has nothing to wait for. deliver is defined later, in
// BOOT_CORE, which works because the name is resolved only when an event arrives.
constexpr std::string_view BOOT_WEBKIT = R"JS(
    const post = window.webkit.messageHandlers.varnok;
    const send = (call) => post.postMessage(JSON.stringify(call)).then(
        (text) => JSON.parse(text),
        (e) => { throw (e && typeof e.message === 'string') ? e.message : String(e); });
    const openEvents = () => Promise.resolve();
    Object.defineProperty(window, '__varnokShellDeliver', {
        value: (text) => { deliver(JSON.parse(text)); return true; }, enumerable: false
    });
)JS";

// Supplies the same two functions over HTTP. The promise is kept in events, so all listeners share
// one EventSource and a second listen opens no second stream. It resolves at onopen, and only then
// does the core send its listen call, so events released by that call find the stream open.
constexpr std::string_view BOOT_HTTP = R"JS(
    const send = (call) => fetch('/invoke', {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(call)
    }).then((r) => r.json(), (e) => { throw String(e); }).then((answer) => {
        if (answer.ok) return answer.value;
        throw answer.error;
    });
    let events = null;
    const openEvents = () => {
        if (!events) events = new Promise((resolve) => {
            const source = new EventSource('/events');
            source.onopen = () => resolve();
            source.onmessage = (m) => deliver(JSON.parse(m.data));
        });
        return events;
    };
)JS";

const std::array<std::pair<std::string_view, ResizeEdge>, 8> EDGES{{
    {"North", ResizeEdge::North},
    {"South", ResizeEdge::South},
    {"East", ResizeEdge::East},
    {"West", ResizeEdge::West},
    {"NorthEast", ResizeEdge::NorthEast},
    {"NorthWest", ResizeEdge::NorthWest},
    {"SouthEast", ResizeEdge::SouthEast},
    {"SouthWest", ResizeEdge::SouthWest},
}};

// A string gives its bare text, any other value its JSON form: the number 5 becomes "5" and null
// becomes "null".
std::string text_of(const json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Matches anywhere in the name and in either case, so "walletPassword" and "seedPhrase" both
// count.
bool secret_name(std::string_view key) {
    std::string k(key);
    // std::tolower is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view word : {"pw", "pass", "word", "phrase", "mnemonic", "seed", "secret"})
        if (k.find(word) != std::string::npos) return true;
    return false;
}

std::string cut(std::string text, size_t limit) {
    if (text.size() > limit) text.resize(limit);
    return text;
}

}  // namespace

std::expected<json, std::string> parse_call(std::string_view text) {
    bool too_deep = false;
    // The callback sees every value with its depth; a refused one is skipped, not built.
    json::parser_callback_t limit = [&](int depth, json::parse_event_t, json&) {
        if (depth <= CALL_DEPTH_MAX) return true;
        too_deep = true;
        return false;
    };
    // With exceptions off, a syntax error gives a discarded value instead of a throw. too_deep is
    // tested first because a refused value is merely left out, and the trimmed rest could pass for
    // a complete call.
    json call = json::parse(text, limit, false);
    if (too_deep) {
        return std::unexpected("request refused: nested deeper than " +
                               std::to_string(CALL_DEPTH_MAX) + " levels");
    }
    if (call.is_discarded()) return std::unexpected(std::string("request is not JSON"));
    return call;
}

std::string traced_call(std::string_view message) {
    auto call = parse_call(message);
    // Text that does not parse is described by reason and size alone, which keeps its content out
    // of the trace.
    if (!call) return call.error() + " (" + std::to_string(message.size()) + " bytes)";
    if (call->is_object()) {
        auto args = call->find("args");
        if (args != call->end() && args->is_object()) {
            for (auto& [key, value] : args->items()) {
                // value refers into the parsed copy, so the message itself is untouched. The mark
                // replaces the whole value, whatever its type.
                if (secret_name(key)) value = SECRET_MARK;
            }
        }
    }
    // Masking has to come before this dump. The replace handler substitutes invalid UTF-8, on
    // which a default dump would throw.
    return cut(call->dump(-1, ' ', false, json::error_handler_t::replace), 160);
}

std::string traced_answer(std::string_view message,
                          const std::expected<std::string, std::string>& answer) {
    auto call = parse_call(message);
    // value() throws on anything but an object, so is_object has to be tested first. A call
    // without cmd yields null, which is unequal to the name.
    bool seed = call && call->is_object() && call->value("cmd", json()) == "node_seed";
    // For this command the error text is masked as well as the value.
    if (seed) return (answer ? "ok " : "error ") + std::string(SECRET_MARK);
    return answer ? "ok " + cut(*answer, 200) : "error " + answer.error();
}

// The pieces are joined inside one function, which keeps their names out of the page's globals.
// The early return makes a second run in the same page do nothing; without it, defineProperty
// would throw on the properties already defined.
std::string shell_boot_script(BridgeTransport transport) {
    std::string script = "(() => {\n    'use strict';\n    if (window.__varnokShell) return;";
    script += transport == BridgeTransport::WebKit ? BOOT_WEBKIT : BOOT_HTTP;
    script += BOOT_CORE;
    script += "})();\n";
    return script;
}

std::expected<ResizeEdge, std::string> parse_resize_edge(std::string_view name) {
    // The match is exact, including case: "North" is accepted, "north" is an error.
    for (auto [text, edge] : EDGES)
        if (text == name) return edge;
    return std::unexpected("unknown resize direction " + std::string(name));
}

// window, on_listen and on_trace may be null or empty, as handle tests them before use. invoke is
// called untested and must be set.
Bridge::Bridge(const AppConfig& config, InvokeHandler invoke, WindowControl* window,
               std::function<void()> on_listen, std::function<void(const std::string&)> on_trace)
    : config_(config),
      invoke_(std::move(invoke)),
      window_(window),
      on_listen_(std::move(on_listen)),
      on_trace_(std::move(on_trace)) {}

// Replies once on each path of its own, except for a known command, where the reply is left to the
// command's callback and may come after handle has returned.
void Bridge::handle(std::string_view message, BridgeReply reply) {
    auto parsed = parse_call(message);
    if (!parsed) return reply(std::unexpected(parsed.error()));
    json& call = *parsed;
    if (!call.is_object() || !call.contains("kind") || !call["kind"].is_string())
        return reply(std::unexpected("malformed shell call"));
    const std::string kind = call["kind"].get<std::string>();

    if (kind == "invoke") {
        if (!call.contains("cmd") || !call["cmd"].is_string())
            return reply(std::unexpected("malformed shell call"));
        std::string cmd = call["cmd"].get<std::string>();
        // args is moved out, so call["args"] must not be read after this. A missing args becomes
        // an empty object.
        json args = call.contains("args") ? std::move(call["args"]) : json::object();
        // The callback and the unknown-command answer both need the reply, so they share it; the
        // callback's share keeps it alive if the command ends after handle has returned.
        auto shared = std::make_shared<BridgeReply>(std::move(reply));
        bool known = invoke_(cmd, args, [shared](CommandResult result) {
            if (result)
                (*shared)(result->dump());
            else
                (*shared)(std::unexpected(result.error()));
        });
        // This relies on the handler not calling back when it returns false; otherwise the reply
        // would run twice.
        if (!known) (*shared)(std::unexpected("Command " + cmd + " not found"));
        return;
    }

    if (kind == "listen") {
        if (std::find(config_.event_ops.begin(), config_.event_ops.end(), "listen") ==
            config_.event_ops.end())
            return reply(std::unexpected("event operation listen is not allowed"));
        // The hook runs before the reply, so it is done by the time the page's listen promise
        // resolves.
        if (on_listen_) on_listen_();
        // A successful reply is JSON text, so a call without a result answers "null" rather than
        // an empty string.
        return reply(std::string("null"));
    }

    if (kind == "window") {
        std::string op = call.contains("op") ? text_of(call["op"]) : "";
        if (!window_op_granted(config_, op))
            return reply(std::unexpected("window operation " + op + " is not allowed"));
        if (op == "isMaximized")
            return reply(std::string(window_ && window_->is_maximized() ? "true" : "false"));
        if (op == "startResizeDragging") {
            // The direction is parsed before the window is tested, so a bad name is an error even
            // without a window.
            auto edge =
                parse_resize_edge(call.contains("direction") ? text_of(call["direction"]) : "");
            if (!edge) return reply(std::unexpected(edge.error()));
            if (window_) window_->start_resize_dragging(*edge);
            return reply(std::string("null"));
        }
        // Without a window, a granted operation does nothing and still answers null. The last
        // branch catches a name that the configuration grants but this chain does not handle.
        if (window_) {
            if (op == "minimize")
                window_->minimize();
            else if (op == "maximize")
                window_->maximize();
            else if (op == "unmaximize")
                window_->unmaximize();
            else if (op == "toggleMaximize")
                window_->toggle_maximize();
            else if (op == "close")
                window_->close();
            else if (op == "startDragging")
                window_->start_dragging();
            else
                return reply(std::unexpected("window operation " + op + " is not allowed"));
        }
        return reply(std::string("null"));
    }

    // Without a trace hook this kind falls through to the unknown-call error below.
    if (kind == "trace" && on_trace_) {
        on_trace_(call.contains("text") ? text_of(call["text"]) : "");
        return reply(std::string("null"));
    }

    reply(std::unexpected("unknown shell call " + kind));
}

// True asks the caller to schedule a take, and comes only while listening and with none scheduled
// yet. The order around && matters: scheduled_ must stay false while nobody listens, or
// set_listening would find it set and never ask for the waiting events.
bool EventQueue::push(const std::string& event, const nlohmann::json& payload) {
    std::string item = json{{"event", event}, {"payload", payload}}.dump();
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    // The oldest event gives way: with a limit of 3, pushing a fourth leaves the second, third and
    // fourth.
    if (items_.size() > limit_) items_.pop_front();
    return listening_ && !std::exchange(scheduled_, true);
}

// Events pushed before anyone listened are still in the queue; true asks for the take that push
// did not request for them.
bool EventQueue::set_listening() {
    std::lock_guard lock(mu_);
    listening_ = true;
    return !items_.empty() && !std::exchange(scheduled_, true);
}

// Queued events stay for the next set_listening. A take that is already scheduled still runs and
// clears scheduled_, but leaves the events where they are.
void EventQueue::reset_listening() {
    std::lock_guard lock(mu_);
    listening_ = false;
}

// Does not depend on listening_. The resize is a flag rather than a queued item, so several
// resizes before a take reach the page as one.
bool EventQueue::push_resized() {
    std::lock_guard lock(mu_);
    resized_ = true;
    return !std::exchange(scheduled_, true);
}

std::string EventQueue::take() {
    std::deque<std::string> items;
    bool resized = false;
    {
        std::lock_guard lock(mu_);
        // Cleared under the same lock that removes the items, so an event pushed after this point
        // asks for a new take instead of being stranded.
        scheduled_ = false;
        if (listening_) items.swap(items_);
        resized = std::exchange(resized_, false);
    }
    // The empty string tells the caller that there is nothing to deliver.
    if (items.empty() && !resized) return "";
    std::string out = "[";
    for (auto& item : items) {
        // Before the first item out holds only the bracket, so a size above 1 means a comma is
        // due. Two events and a resize give [e1,e2,{"window":"resized"}], and a resize alone gives
        // [{"window":"resized"}].
        if (out.size() > 1) out += ',';
        out += item;
    }
    if (resized) out += std::string(out.size() > 1 ? "," : "") + "{\"window\":\"resized\"}";
    return out + "]";
}

}  // namespace varnok::app
