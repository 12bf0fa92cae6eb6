// The window shell on GTK 3 and WebKitGTK 4.1: one undecorated window holding one web view,
// the page served from the asset table under the varnok: scheme, calls from the page through
// a script-message handler with reply, events to the page through JavaScript function calls.
// Every GTK and WebKit call happens on the main thread; other threads post to its loop. A web
// process that ends is replaced by a fresh load of the page; one that ends again at once closes
// the window.
#include "shell/window_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "driver/events.h"
#include "log/escape.h"
#include "shell/automation.h"

namespace varnok::app {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Taken during static initialisation, so the traced time of the first page call counts from before
// main().
const Clock::time_point PROCESS_START = Clock::now();

// The colour of the page's first screen (the splash), shown by the window and the web view
// before the page has drawn anything.
constexpr const char* FIRST_FRAME_COLOUR = "#060B18";

// A web process that ends while the page is loaded again after a crash, or this soon after,
// is not given another.
constexpr auto RELOAD_GRACE = std::chrono::seconds(10);

// The page may not size or place the window: only the frame's operations through the bridge
// do. (Under automation WebKit applies these calls to the window; without it, it keeps them.)
constexpr const char* GEOMETRY_LOCK = R"((() => {
    for (const name of ['resizeTo', 'resizeBy', 'moveTo', 'moveBy'])
        Object.defineProperty(window, name, { value() {}, writable: false, configurable: false });
})();)";

GdkWindowEdge gdk_edge(ResizeEdge edge) {
    switch (edge) {
        case ResizeEdge::North:
            return GDK_WINDOW_EDGE_NORTH;
        case ResizeEdge::South:
            return GDK_WINDOW_EDGE_SOUTH;
        case ResizeEdge::East:
            return GDK_WINDOW_EDGE_EAST;
        case ResizeEdge::West:
            return GDK_WINDOW_EDGE_WEST;
        case ResizeEdge::NorthEast:
            return GDK_WINDOW_EDGE_NORTH_EAST;
        case ResizeEdge::NorthWest:
            return GDK_WINDOW_EDGE_NORTH_WEST;
        case ResizeEdge::SouthEast:
            return GDK_WINDOW_EDGE_SOUTH_EAST;
        case ResizeEdge::SouthWest:
            return GDK_WINDOW_EDGE_SOUTH_WEST;
    }
    // Reached only for a value outside the enumeration. The switch has no default case, so a
    // compiler can warn when a new edge is not handled.
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// Runs `fn` on the main loop (at once when already there with the loop's context owned).
void on_main(std::function<void()> fn) {
    // GLib passes a callback one plain pointer, so the function is boxed on the heap. The last
    // argument of the call deletes the box after the run, whether it ran at once or was queued.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkShell;

// What the reader threads touch: the queue and a pointer to the shell, cleared at exit.
struct EventState {
    EventQueue queue;
    // Guards `shell` alone; the queue is used without it.
    std::mutex mu;
    // Null until attach_bridge() and again after run(), so a delivery that fires outside that span
    // does nothing.
    GtkShell* shell = nullptr;
};

// Declared ahead because Sink calls it, while its body needs the complete GtkShell.
void schedule_delivery(const std::shared_ptr<EventState>& state);

class Sink : public EventSink {
public:
    explicit Sink(std::shared_ptr<EventState> state) : state_(std::move(state)) {}
    void emit(const std::string& event, const nlohmann::json& payload) override {
        // An idle call is scheduled only when push() says so. The sink shares the state, so
        // emitting stays possible for a thread that holds the sink after the shell is gone.
        if (state_->queue.push(event, payload)) schedule_delivery(state_);
    }

private:
    std::shared_ptr<EventState> state_;
};

class GtkShell : public WindowShell, public WindowControl {
public:
    GtkShell()
        : events_(std::make_shared<EventState>()),
          sink_(std::make_shared<Sink>(events_)),
          test_(ShellTestSettings::from_env()) {}

    ~GtkShell() override {
        // run() clears the pointer as well; this covers a shell whose build() failed or that was
        // never run.
        std::lock_guard lock(events_->mu);
        events_->shell = nullptr;
    }

    std::shared_ptr<EventSink> event_sink() override { return sink_; }
    // To be set before build(), which passes the handler to the bridge.
    void set_invoke_handler(InvokeHandler handler) override { invoke_ = std::move(handler); }
    std::expected<void, std::string> build(const AppContext& context) override;
    int run(const std::function<void(RunEvent)>& on_event) override;

    // WindowControl, for the page's window calls.
    void minimize() override { gtk_window_iconify(window_); }
    void maximize() override { gtk_window_maximize(window_); }
    void unmaximize() override { gtk_window_unmaximize(window_); }
    void toggle_maximize() override { is_maximized() ? unmaximize() : maximize(); }
    // Takes the same way as the frame's close button: delete-event first, so on_delete reports
    // ExitRequested, then the window is destroyed.
    void close() override { gtk_window_close(window_); }
    bool is_maximized() override { return gtk_window_is_maximized(window_); }
    void start_dragging() override {
        // GTK needs the button, the screen position and the time of the press that starts the
        // drag. Button 0 means that nothing is held, and the call is ignored.
        if (press_.button)
            gtk_window_begin_move_drag(window_, press_.button, press_.x, press_.y, press_.time);
    }
    void start_resize_dragging(ResizeEdge edge) override {
        if (press_.button)
            gtk_window_begin_resize_drag(window_, gdk_edge(edge), press_.button, press_.x, press_.y,
                                         press_.time);
    }

    void deliver_events();

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self);
    void load_page();

    // The steps of build(), in their order.
    void attach_bridge(const AppConfig& config);  // the bridge, and this shell to the events
    void create_window(const AppConfig& config);  // the configured window, in the splash colour
    // The web context serving the page's scheme; `automated` tells whether automation is on.
    WebKitWebContext* create_web_context(gboolean& automated);
    // The boot and geometry-lock scripts and the handler of the page's calls.
    WebKitUserContentManager* create_content_manager();
    static WebKitSettings* create_web_settings();
    // The view over `web` and `content`; our references to both are dropped.
    void create_view(WebKitWebContext* web, WebKitUserContentManager* content, gboolean automated);
    void connect_signals();  // the view's and the window's handlers

    static GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        // Null tells WebKit that no view is made for the request, so the page stays within the one
        // window.
        return nullptr;
    }
    static gboolean suppress_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                          WebKitHitTestResult*, gpointer) {
        // TRUE means handled, which keeps WebKit from showing its menu.
        return TRUE;
    }
    // The page's drags start from the press that is still held: keep the latest one.
    static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer self_ptr) {
        auto* self = static_cast<GtkShell*>(self_ptr);
        // A double click also sends a GDK_2BUTTON_PRESS event, which is skipped here. The root
        // coordinates are kept because a window drag is given in screen positions.
        if (e->type == GDK_BUTTON_PRESS)
            self->press_ = {static_cast<int>(e->button), static_cast<int>(e->x_root),
                            static_cast<int>(e->y_root), e->time};
        // FALSE passes the press on to the web view, so the page still gets its click.
        return FALSE;
    }
    static gboolean on_release(GtkWidget*, GdkEventButton*, gpointer self_ptr) {
        // Back to button 0: a drag call that reaches the shell after the release then does
        // nothing.
        static_cast<GtkShell*>(self_ptr)->press_ = {};
        return FALSE;
    }
    static gboolean on_resized(GtkWidget*, GdkEvent*, gpointer self_ptr) {
        auto* self = static_cast<GtkShell*>(self_ptr);
        // Connected to both the configure and the window-state event, so maximizing and restoring
        // are reported as well as a change of size or place.
        if (self->events_->queue.push_resized()) schedule_delivery(self->events_);
        return FALSE;
    }
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer handler) {
        (*static_cast<std::function<void(RunEvent)>*>(handler))(RunEvent::ExitRequested);
        // FALSE lets GTK go on and destroy the window, which leads to on_destroy. The handler is
        // called before that, while the window still exists.
        return FALSE;
    }
    static void on_destroy(GtkWidget*, gpointer self_ptr) {
        auto* self = static_cast<GtkShell*>(self_ptr);
        // Both pointers are cleared because callbacks may still be waiting in the loop:
        // deliver_events(), the signal handlers and the crash handler test them before use.
        // Quitting the loop lets run() go on to its clean-up.
        self->window_ = nullptr;
        self->view_ = nullptr;
        gtk_main_quit();
    }

    void open_externally(const std::string& url);
    void trace(const std::string& line) {
        if (test_.trace) std::fprintf(stderr, "varnok_app: %s\n", line.c_str());
    }

    struct Press {
        int button = 0;
        int x = 0, y = 0;
        guint32 time = 0;
    };

    std::shared_ptr<EventState> events_;
    std::shared_ptr<Sink> sink_;
    ShellTestSettings test_;
    InvokeHandler invoke_;
    // Points at the caller's context, which has to outlive the shell: the scheme, message and
    // policy handlers read it on each call.
    const AppContext* context_ = nullptr;
    std::unique_ptr<Bridge> bridge_;
    GtkWindow* window_ = nullptr;
    // allow_automation() is given the address of this field, so an automation session finds the
    // view that is stored here later.
    WebKitWebView* view_ = nullptr;
    Press press_;
    bool delivering_ = false;  // a JavaScript call with events is on its way
    bool redeliver_ = false;   // more events came meanwhile
    bool first_call_seen_ = false;
    bool reloading_ = false;                     // the page is loading again after a crash
    std::optional<Clock::time_point> reloaded_;  // when that load last finished
    bool web_failed_ = false;                    // the web process ended again at once
};

void schedule_delivery(const std::shared_ptr<EventState>& state) {
    // The boxed shared pointer keeps the state alive until the idle call has run, even when the
    // shell has gone by then.
    auto* ref = new std::shared_ptr<EventState>(state);
    // May be called from any thread. The idle priority lets input and drawing go first, so several
    // events can gather into one batch.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            auto& s = *static_cast<std::shared_ptr<EventState>*>(data);
            GtkShell* shell;
            {
                std::lock_guard lock(s->mu);
                // The lock is dropped before the delivery. The pointer stays good for that long
                // because run() clears it on the main thread, where this callback also runs.
                shell = s->shell;
            }
            if (shell) shell->deliver_events();
            return G_SOURCE_REMOVE;
        },
        ref, [](gpointer data) { delete static_cast<std::shared_ptr<EventState>*>(data); });
}

void GtkShell::deliver_events() {
    if (!view_) return;
    if (delivering_) {
        // One call is under way at a time, which keeps the batches in order. If events B and C
        // arrive while A is being delivered, both set this flag, and the finish callback sends
        // them together.
        redeliver_ = true;
        return;
    }
    std::string batch = events_->queue.take();
    if (batch.empty()) return;
    delivering_ = true;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // The name "batch" becomes the parameter of the script's function body, so the text is passed
    // as data and needs no quoting for JavaScript.
    g_variant_dict_insert(&args, "batch", "s", batch.c_str());
    webkit_web_view_call_async_javascript_function(
        view_, "return window.__varnokShellDeliver(batch);", -1, g_variant_dict_end(&args), nullptr,
        nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer self_ptr) {
            // A failed call is not repeated: its batch has already left the queue. The error and
            // the value are freed, and delivery goes on.
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error);
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            auto* self = static_cast<GtkShell*>(self_ptr);
            self->delivering_ = false;
            // The flag is reset before the next delivery starts, so events that arrive during that
            // one can set it again.
            if (std::exchange(self->redeliver_, false)) self->deliver_events();
        },
        this);
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    // The reply may come long after this handler has returned, so the reply and its script context
    // are both referenced here.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    auto answer = [reply, js](std::expected<std::string, std::string> result) {
        // The bridge may answer on another thread, while the script value has to be made on the
        // main one. The lambda holds plain pointers and drops both references at its end, so
        // `answer` must be called exactly once for a message.
        on_main([reply, js, result = std::move(result)] {
            if (result) {
                JSCValue* text = jsc_value_new_string(js, result->c_str());
                webkit_script_message_reply_return_value(reply, text);
                g_object_unref(text);
            } else {
                webkit_script_message_reply_return_error_message(reply, result.error().c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    };
    const char* uri = webkit_web_view_get_uri(self->view_);
    // The view's current address is judged by the rule used for links. A page that is not one to
    // load in this window gets an error and does not reach the bridge.
    if (!uri || decide_link(self->context_->config, APP_ORIGIN, uri, {}) != LinkDecision::Load) {
        answer(std::unexpected(std::string("calls are open to the application's own page only")));
        // TRUE tells WebKit that the reply is taken care of; each path out of this handler returns
        // it, after an answer or with one pending.
        return TRUE;
    }
    // The type is tested first because the conversion below would turn a number or an object into
    // text as well.
    if (!jsc_value_is_string(value)) {
        answer(std::unexpected(std::string("malformed shell call")));
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);

    if (!self->test_.trace) {
        self->bridge_->handle(message, std::move(answer));
        return TRUE;
    }
    // The exchange sets the flag while testing it, so the line is written for the first call only.
    if (!std::exchange(self->first_call_seen_, true))
        self->trace("first page call " + std::to_string(ms_since(PROCESS_START)) +
                    " ms after start");
    auto started = Clock::now();
    std::string name = traced_call(message);
    // Under tracing the answer is wrapped so that the time and the outcome are noted before it
    // goes to the page. The lambda keeps its own copy of the message, since this function may have
    // returned by then.
    self->bridge_->handle(message, [self, answer, started, name, message](auto result) {
        // Has to be read before `result` is moved into the answer below.
        std::string what = traced_answer(message, result);
        // The line is made on the thread that answers, so the time does not include waiting for
        // the main loop; the writing happens on the main thread.
        on_main([self, line = "call " + escape_control(name) + " answered in " +
                              std::to_string(ms_since(started)) +
                              " ms: " + escape_control(what)] { self->trace(line); });
        answer(std::move(result));
    });
    return TRUE;
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    auto started = Clock::now();
    const AssetServer& assets = *self->context_->assets;
    // Only the path is looked up, without a query. A path the table does not hold is left to
    // serve(), since the status set below is 200 in each case.
    AssetResponse r = assets.serve(webkit_uri_scheme_request_get_path(request));
    double lookup_ms = ms_since(started);
    // The body stays in the server's cache for the life of the program.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        r.body.data(), static_cast<gssize>(r.body.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string type(r.content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                assets.content_security_policy().c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes over the headers, so they are not freed here, unlike the response and the
    // stream further down.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    self->trace("served " + std::string(r.path) + " for " +
                escape_control(webkit_uri_scheme_request_get_path(request)) + " in " +
                std::to_string(ms_since(started)) + " ms (table " + std::to_string(lookup_ms) +
                " ms)");
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    // A response belongs to an address that has already passed the navigation check, so it is
    // accepted without another look.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string url = webkit_uri_request_get_uri(request);
    guint mods = webkit_navigation_action_get_modifiers(action);
    LinkClick click;
    // Set for links that ask for a window of their own, such as target="_blank". They are judged
    // by decide_link like the others.
    click.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    click.ctrl_or_shift = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    // Only a primary-button click (or a keyboard activation) hands a link on.
    click.alt_or_meta = (mods & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) != 0 ||
                        webkit_navigation_action_get_mouse_button(action) > 1;
    // A middle click reports button 2 and therefore counts as alt_or_meta above; activation by
    // keyboard reports 0 and does not.
    switch (decide_link(self->context_->config, APP_ORIGIN, url, click)) {
        case LinkDecision::Load:
            webkit_policy_decision_use(decision);
            return TRUE;
        case LinkDecision::OpenExternally:
            // The system's opener gets the address, and the decision is then ignored below, so the
            // view stays on its page.
            self->open_externally(url);
            break;
        case LinkDecision::Refuse:
            self->trace("refused navigation to " + escape_control(url));
            break;
    }
    webkit_policy_decision_ignore(decision);
    // TRUE marks the decision as made; otherwise WebKit would apply its own default to it.
    return TRUE;
}

void GtkShell::open_externally(const std::string& url) {
    // With a log file set, the address is appended to it, one per line, and no outside program
    // starts.
    if (!test_.opener_log.empty()) {
        std::ofstream(test_.opener_log, std::ios::app) << url << "\n";
        return;
    }
    GError* error = nullptr;
    // Failure is only traced: the page gets no word of it and stays usable.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        trace(std::string("link opener failed: ") + error->message);
        g_error_free(error);
    }
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    // The new document has not reported its listener yet, so the queue goes back to waiting for
    // the bridge's callback set in attach_bridge().
    if (event == WEBKIT_LOAD_STARTED) self->events_->queue.reset_listening();
    // Only a load that follows a crash sets the time. The exchange clears the flag, so ordinary
    // loads leave `reloaded_` as it was.
    if (event == WEBKIT_LOAD_FINISHED && std::exchange(self->reloading_, false))
        self->reloaded_ = Clock::now();
    // The file is read again at each finished load, so the script also runs after the page was
    // loaded anew.
    if (event == WEBKIT_LOAD_FINISHED && !self->test_.test_script.empty()) {
        std::ifstream in(self->test_.test_script);
        std::stringstream script;
        script << in.rdbuf();
        webkit_web_view_evaluate_javascript(self->view_, script.str().c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

void GtkShell::load_page() {
    std::string start = std::string(APP_ORIGIN) + "/";
    webkit_web_view_load_uri(view_, start.c_str());
}

// The page starts again as on a launch (the nodes stay with the application); a process that
// cannot stay up ends the program, which stops its nodes on the way out.
void GtkShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                         gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    // The shell never ends the process itself, so an end by request is the view's own shutdown.
    if (!self->view_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* why =
        reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit";
    auto now = Clock::now();
    // deliver_events() must not wait for a call made to the process that has ended, or later
    // events would only set redeliver_.
    self->delivering_ = false;
    // The first crash finds no earlier reload and gets one. If that load finishes at 2 s, a crash
    // at 9 s comes 7 s later and closes the window, while one at 15 s comes 13 s later and loads
    // the page again.
    if (self->reloading_ || (self->reloaded_ && now - *self->reloaded_ < RELOAD_GRACE)) {
        std::fprintf(stderr,
                     "varnok_app: the page's web process %s again right after the page was "
                     "loaded again; closing the application\n",
                     why);
        // Makes run() return 1 instead of 0.
        self->web_failed_ = true;
        // Not inside the view's own signal: the window goes with the view.
        g_idle_add(
            [](gpointer self_ptr) -> gboolean {
                auto* self = static_cast<GtkShell*>(self_ptr);
                // Tested again because the window may have been closed between the signal and this
                // idle call.
                if (self->window_) gtk_widget_destroy(GTK_WIDGET(self->window_));
                return G_SOURCE_REMOVE;
            },
            self);
        return;
    }
    std::fprintf(stderr, "varnok_app: the page's web process %s; loading the page again\n", why);
    // Set before the load starts, so a process that ends during the load already counts as a
    // second failure.
    self->reloading_ = true;
    self->load_page();
}

std::expected<void, std::string> GtkShell::build(const AppContext& context) {
    // Unlike gtk_init, this form returns false when no display can be opened, so the caller gets a
    // message and the process goes on.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(
            "cannot open a display (DISPLAY is " +
            std::string(display ? "\"" + std::string(display) + "\"" : "not set") +
            "); varnok_app needs a graphical session");
    }
    // Set before anything else, because the handlers connected below read the context through this
    // pointer.
    context_ = &context;
    const AppConfig& config = context.config;
    const WindowConfig& wc = config.window;
    attach_bridge(config);
    create_window(config);

    gboolean automated = FALSE;
    // Comes before create_view(), since a view takes its context, its content manager and its
    // automation flag at construction.
    WebKitWebContext* web = create_web_context(automated);
    WebKitUserContentManager* content = create_content_manager();
    create_view(web, content, automated);
    connect_signals();

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The signals are connected by now, so the policy and load handlers see the very first load as
    // well.
    load_page();
    if (wc.visible) gtk_widget_show_all(GTK_WIDGET(window_));
    if (wc.focus) gtk_window_present(window_);
    return {};
}

void GtkShell::attach_bridge(const AppConfig& config) {
    bridge_ = std::make_unique<Bridge>(
        config, invoke_, this,
        [this] {
            // The delivery goes through the idle queue, so events that were waiting reach the page
            // after the current call into the bridge has returned.
            if (events_->queue.set_listening()) schedule_delivery(events_);
        },
        test_.trace ? std::function<void(const std::string&)>([this](const std::string& text) {
            trace("page: " + escape_control(text));
        })
                    : nullptr);
    // From here on deliveries reach the shell. The lock is needed because idle calls read the
    // pointer under the same mutex.
    std::lock_guard lock(events_->mu);
    events_->shell = this;
}

void GtkShell::create_window(const AppConfig& config) {
    const WindowConfig& wc = config.window;
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, wc.title.c_str());
    gtk_window_set_decorated(window_, wc.decorations);
    gtk_window_set_resizable(window_, wc.resizable);
    gtk_window_set_default_size(window_, wc.width, wc.height);
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    // The mask makes GTK read the two minimum fields alone; the other, zeroed ones count for
    // nothing.
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (wc.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(window_, wc.always_on_top);
    gtk_window_set_skip_taskbar_hint(window_, wc.skip_taskbar);
    // The pixels are 8-bit RGBA, four bytes each, in rows without padding. An icon 32 pixels wide
    // would need rows of 128 bytes and 4096 bytes in all.
    GBytes* pixels = g_bytes_new(config.window_icon_rgba.data(), config.window_icon_rgba.size());
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, WINDOW_ICON_SIZE,
                                  WINDOW_ICON_SIZE, WINDOW_ICON_SIZE * 4);
    gtk_window_set_icon(window_, icon);
    // The window holds its own reference to the icon, so ours can go; the pixbuf in turn keeps the
    // bytes.
    g_object_unref(icon);
    g_bytes_unref(pixels);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string window_css =
        std::string("window { background-color: ") + FIRST_FRAME_COLOUR + "; }";
    gtk_css_provider_load_from_data(css, window_css.c_str(), -1, nullptr);
    // Added to this window's style context and not to the screen, so other widgets keep their
    // theme.
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

WebKitWebContext* GtkShell::create_web_context(gboolean& automated) {
    WebKitWebContext* web = webkit_web_context_new();
    // One local page: no page cache or prefetching worth their memory.
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // view_ is still null at this point. What is passed is its address, which create_view() fills
    // in before the page is loaded.
    automated = allow_automation(web, &view_);
    std::string scheme(APP_SCHEME);
    // Has to be in place before load_page(), whose address uses this scheme.
    webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    // Makes WebKit treat the page like one loaded over https, so features limited to secure pages
    // work in it.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return web;
}

WebKitUserContentManager* GtkShell::create_content_manager() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string boot = shell_boot_script(BridgeTransport::WebKit);
    // Runs before the page's own scripts, so the bridge is there when they start. It goes into the
    // top frame alone; the geometry lock below goes into each frame.
    WebKitUserScript* script =
        webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    script = webkit_user_script_new(GEOMETRY_LOCK, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The part after "::" limits the signal to messages sent to this handler name. It is connected
    // before the name is registered, so no message can arrive without a receiver.
    g_signal_connect(
        content, ("script-message-with-reply-received::" + std::string(MESSAGE_HANDLER)).c_str(),
        G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, MESSAGE_HANDLER,
                                                                           nullptr);
    return content;
}

WebKitSettings* GtkShell::create_web_settings() {
    WebKitSettings* settings = webkit_settings_new();
    // Scripts cannot open a window without a user action; the requests that remain go through
    // on_decide_policy and refuse_new_view.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The window's size and state belong to its frame: no element takes the screen.
    webkit_settings_set_enable_fullscreen(settings, FALSE);
    // The page is flat text and boxes: drawing it on the processor keeps the web process
    // about 120 MB smaller than a GL context (software GL where no GPU driver is).
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    return settings;
}

void GtkShell::create_view(WebKitWebContext* web, WebKitUserContentManager* content,
                           gboolean automated) {
    WebKitSettings* settings = create_web_settings();
    // Built by property list because these are fixed once the view exists. The new view has a
    // floating reference, which the window takes over in build().
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                         "user-content-manager", content, "settings", settings,
                                         "is-controlled-by-automation", automated, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web);
    GdkRGBA dark;
    gdk_rgba_parse(&dark, FIRST_FRAME_COLOUR);
    webkit_web_view_set_background_color(view_, &dark);
}

void GtkShell::connect_signals() {
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "create", G_CALLBACK(refuse_new_view), nullptr);
    g_signal_connect(view_, "context-menu", G_CALLBACK(suppress_context_menu), nullptr);
    // Connected handlers run before the view's own, so the press is stored by the time the page
    // can ask for a drag.
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(on_release), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_resized), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_resized), this);
}

int GtkShell::run(const std::function<void(RunEvent)>& on_event) {
    // The callback needs an address that stays good while the loop runs, so the function is copied
    // to the heap and deleted at the end of run().
    auto* handler = new std::function<void(RunEvent)>(on_event);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), handler);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    // A termination request closes the window the ordinary way.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(
            sig,
            [](gpointer self_ptr) -> gboolean {
                auto* self = static_cast<GtkShell*>(self_ptr);
                // Destroying the window skips delete-event, so this path reports RunEvent::Exit
                // without an ExitRequested before it.
                if (self->window_) gtk_widget_destroy(GTK_WIDGET(self->window_));
                // Keeps the handler installed, so a repeated signal does not fall back to the
                // default action and kill the process during the clean-up.
                return G_SOURCE_CONTINUE;
            },
            this);
    // Blocks until on_destroy quits the loop, whichever way the window went.
    gtk_main();
    window_ = nullptr;
    view_ = nullptr;
    {
        std::lock_guard lock(events_->mu);
        // Done before Exit is reported: events that reader threads emit after this still enter the
        // queue, but their deliveries find no shell.
        events_->shell = nullptr;
    }
    // Reported last, when the window is gone. The handler runs to its end before run() returns the
    // exit code.
    on_event(RunEvent::Exit);
    delete handler;
    return web_failed_ ? 1 : 0;
}

}  // namespace

std::unique_ptr<WindowShell> make_window_shell() {
    return std::make_unique<GtkShell>();
}

}  // namespace varnok::app
