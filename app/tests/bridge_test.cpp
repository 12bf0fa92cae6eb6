// The page's calls as the bridge answers them, and the event queue that feeds the page.
#include "lib/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace varnok::app {
namespace {

using nlohmann::json;

// Stands in for the window and logs the operations in call order, so tests can check both what
// reached it and that nothing did. The maximized flag is set by the test alone; maximize() and
// unmaximize() leave it as it is.
struct Recorder : WindowControl {
    std::vector<std::string> ops;
    bool maximized = false;
    void minimize() override { ops.push_back("minimize"); }
    void maximize() override { ops.push_back("maximize"); }
    void unmaximize() override { ops.push_back("unmaximize"); }
    void toggle_maximize() override { ops.push_back("toggleMaximize"); }
    void close() override { ops.push_back("close"); }
    bool is_maximized() override { return maximized; }
    void start_dragging() override { ops.push_back("startDragging"); }
    void start_resize_dragging(ResizeEdge edge) override {
        // Logs the edge as its number; the resize test builds its expected text with the same
        // cast.
        ops.push_back("resize:" + std::to_string(static_cast<int>(edge)));
    }
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
// test is marked failed and goes on with a default config.
AppConfig config() {
    auto c = build_app_config();
    EXPECT_TRUE(c);
    return c ? *c : AppConfig{};
}

// The bridge is declared last because it is built from the members above it, and is destroyed
// before them. Its callbacks hold this, so a Harness must not be copied or moved.
struct Harness {
    AppConfig cfg = config();
    Recorder window;
    int listens = 0;
    std::vector<std::pair<std::string, json>> invoked;
    Bridge bridge{cfg,
                  [this](const std::string& cmd, const json& args, Reply reply) {
                      // Returning false tells the bridge that the command is unknown, and the
                      // bridge then writes the "not found" answer itself. Nothing is recorded in
                      // that case.
                      if (cmd != "node_running" && cmd != "node_stop") return false;
                      invoked.emplace_back(cmd, args);
                      // Answered from another thread, as the command layer does.
                      std::thread([cmd, reply] {
                          if (cmd == "node_running")
                              reply(nlohmann::ordered_json(false));
                          else
                              reply(std::unexpected(std::string("node failed")));
                      }).join();
                      // The join above means the reply has already been given when the handler
                      // returns, so call() needs no waiting or locking.
                      return true;
                  },
                  &window, [this] { ++listens; }};

    // Sends one message and returns its answer, checking that the reply came exactly once. The
    // callback refers to local variables, which works because replies arrive before handle()
    // returns. Without a reply the result is the error "no answer", so the test fails but does not
    // crash.
    std::expected<std::string, std::string> call(const std::string& message) {
        std::optional<std::expected<std::string, std::string>> answer;
        int replies = 0;
        bridge.handle(message, [&](auto r) {
            answer = std::move(r);
            ++replies;
        });
        EXPECT_EQ(replies, 1) << message;
        return answer.value_or(std::unexpected(std::string("no answer")));
    }
};

TEST(Bridge, CommandsReachTheHandlerAndAnswerWithTheirValueOrText) {
    Harness h;
    EXPECT_EQ(h.call(R"({"kind":"invoke","cmd":"node_running","args":{"x":1}})"), "false");
    ASSERT_EQ(h.invoked.size(), 1u);
    EXPECT_EQ(h.invoked[0].second, json({{"x", 1}}));
    EXPECT_EQ(h.call(R"({"kind":"invoke","cmd":"node_stop"})"),
              std::unexpected(std::string("node failed")));
    // A call without args reaches the handler with an empty object, not null.
    EXPECT_EQ(h.invoked[1].second, json::object());
    // Command names are case-sensitive: "node_Stop" is not "node_stop".
    EXPECT_EQ(h.call(R"({"kind":"invoke","cmd":"node_Stop","args":{}})"),
              std::unexpected(std::string("Command node_Stop not found")));
}

// Covers empty text, JSON that is not an object, a missing, wrongly typed or unknown kind, and
// text cut off before its last brace. The trace call is refused because the Harness gives its
// bridge no trace callback.
TEST(Bridge, MalformedCallsAreRefused) {
    Harness h;
    for (const char* bad : {"", "null", "[]", "{}", R"({"kind":1})", R"({"kind":"invoke"})",
                            R"({"kind":"invoke","cmd":5})", R"({"kind":"eval","code":"x"})",
                            R"({"kind":"trace","text":"x"})", "{\"kind\":\"invoke\""})
        EXPECT_FALSE(h.call(bad)) << bad;
    EXPECT_TRUE(h.invoked.empty());
}

// The depth has to be checked before the text is parsed or copied, and before the handler sees the
// call.
TEST(Bridge, DeepCallsAreRefusedWithoutRecursion) {
    Harness h;
    // 90,000 levels would overflow the stack of any recursive copy or parse.
    const std::string deep = std::string(90000, '[') + std::string(90000, ']');
    // The deep nesting is tried inside args and as the whole message. The middle case is shallow
    // enough for a recursive parser, so its refusal comes from the limit itself.
    for (const std::string& call :
         {R"({"kind":"invoke","cmd":"node_running","args":)" + deep + "}",
          std::string(R"({"kind":"invoke","cmd":"node_running","args":{"a":[[[[[[[[1]]]]]]]]}})"),
          deep}) {
        EXPECT_EQ(h.call(call),
                  std::unexpected(std::string("request refused: nested deeper than 8 levels")));
    }
    EXPECT_TRUE(h.invoked.empty());
    // The message object, the args object and six arrays make 8 levels, the deepest call that is
    // still accepted.
    EXPECT_EQ(h.call(R"({"kind":"invoke","cmd":"node_running","args":{"a":[[[[[[1]]]]]]}})"),
              "false");
}

// A trace keeps the command and argument names but replaces secret values. Keys come out in
// alphabetical order, args before cmd before kind, because nlohmann::json sorts them.
TEST(Bridge, TracesShowNoSecret) {
    const std::pair<std::string, std::string> calls[] = {
        {R"({"kind":"invoke","cmd":"wallet_password","args":{"pw":"Window123"}})",
         R"({"args":{"pw":"[hidden]"},"cmd":"wallet_password","kind":"invoke"})"},
        {R"({"kind":"invoke","cmd":"wallet_mnemonic","args":{"words":"alpha beta"}})",
         R"({"args":{"words":"[hidden]"},"cmd":"wallet_mnemonic","kind":"invoke"})"},
        {R"({"kind":"invoke","cmd":"node_send_coins","args":{"to":"ab","Password":"P1"}})",
         R"({"args":{"Password":"[hidden]","to":"ab"},"cmd":"node_send_coins","kind":"invoke"})"},
        {R"({"kind":"invoke","cmd":"node_status","args":{}})",
         R"({"args":{},"cmd":"node_status","kind":"invoke"})"},
        {R"({"kind":"invoke","cmd":"wallet_password","args":{"pw":"Window123")",
         "request is not JSON (65 bytes)"},
    };
    // In the wallet calls "pw" and "words" are hidden, while node_send_coins hides "Password",
    // whatever its capital, and still shows "to". Text that does not parse is given by length
    // alone, since its secrets cannot be located: the cut-off call is 65 bytes long.
    for (const auto& [call, shown] : calls) EXPECT_EQ(traced_call(call), shown) << call;
    const std::string seed = R"({"kind":"invoke","cmd":"node_seed","args":{"password":"P"}})";
    // The answer to node_seed is itself secret, so its value and its error text are both hidden
    // and the trace tells just success from failure. The node_running answer below is shown in
    // full.
    EXPECT_EQ(traced_answer(seed, std::string("\"alpha beta gamma\"")), "ok [hidden]");
    EXPECT_EQ(traced_answer(seed, std::unexpected(std::string("Wrong"))), "error [hidden]");
    EXPECT_EQ(traced_answer(R"({"kind":"invoke","cmd":"node_running"})", std::string("true")),
              "ok true");
}

TEST(Bridge, WindowCallsOutsideTheGrantDoNothing) {
    Harness h;
    for (const char* op : {"setTitle", "setSize", "hide", "setDecorations", "create", ""}) {
        auto r = h.call(json{{"kind", "window"}, {"op", op}}.dump());
        ASSERT_FALSE(r) << op;
        // The refusal names the operation, even when the name is empty, which leaves two spaces in
        // the text.
        EXPECT_EQ(r.error(), "window operation " + std::string(op) + " is not allowed");
    }
    // Checked before the permitted operations run, so a refused one that reached the window would
    // show up here.
    EXPECT_TRUE(h.window.ops.empty());
    for (const char* op :
         {"minimize", "maximize", "unmaximize", "toggleMaximize", "close", "startDragging"})
        EXPECT_EQ(h.call(json{{"kind", "window"}, {"op", op}}.dump()), "null") << op;
    EXPECT_EQ(h.window.ops, (std::vector<std::string>{"minimize", "maximize", "unmaximize",
                                                      "toggleMaximize", "close", "startDragging"}));
    // Still false after the recorded maximize, because the answer is read from is_maximized() at
    // the time of the call and not worked out from earlier operations.
    EXPECT_EQ(h.call(R"({"kind":"window","op":"isMaximized"})"), "false");
    h.window.maximized = true;
    EXPECT_EQ(h.call(R"({"kind":"window","op":"isMaximized"})"), "true");
}

TEST(Bridge, ResizeDragsInTheEightDirections) {
    Harness h;
    const std::pair<const char*, ResizeEdge> edges[] = {
        {"North", ResizeEdge::North},         {"South", ResizeEdge::South},
        {"East", ResizeEdge::East},           {"West", ResizeEdge::West},
        {"NorthEast", ResizeEdge::NorthEast}, {"NorthWest", ResizeEdge::NorthWest},
        {"SouthEast", ResizeEdge::SouthEast}, {"SouthWest", ResizeEdge::SouthWest},
    };
    for (auto [name, edge] : edges) {
        // Emptied for each direction, so the comparison below also fails if one call starts two
        // drags.
        h.window.ops.clear();
        auto r = h.call(
            json{{"kind", "window"}, {"op", "startResizeDragging"}, {"direction", name}}.dump());
        EXPECT_EQ(r, "null") << name;
        EXPECT_EQ(h.window.ops,
                  std::vector<std::string>{"resize:" + std::to_string(static_cast<int>(edge))});
    }
    h.window.ops.clear();
    // Direction names must match exactly, including the capital. A wrong, empty or missing
    // direction is an error and starts no drag.
    for (const char* bad : {"north", "Up", "", "NorthNorth"})
        EXPECT_FALSE(h.call(
            json{{"kind", "window"}, {"op", "startResizeDragging"}, {"direction", bad}}.dump()))
            << bad;
    EXPECT_FALSE(h.call(R"({"kind":"window","op":"startResizeDragging"})"));
    EXPECT_TRUE(h.window.ops.empty());
}

// The window and the listen callback may both be null. The calls then still get their normal
// answers: not maximized, and null for an operation or a listen.
TEST(Bridge, WithoutAWindowTheCallsAnswerAsForAPlainOne) {
    AppConfig cfg = config();
    Bridge bridge(
        cfg, [](auto&&...) { return false; }, nullptr, nullptr);
    std::vector<std::expected<std::string, std::string>> answers;
    for (const char* m :
         {R"({"kind":"window","op":"isMaximized"})", R"({"kind":"window","op":"close"})",
          R"({"kind":"listen","event":"node://line"})"})
        bridge.handle(m, [&](auto r) { answers.push_back(r); });
    EXPECT_EQ(answers,
              (std::vector<std::expected<std::string, std::string>>{"false", "null", "null"}));
}

TEST(Bridge, ListenAndTraceCalls) {
    Harness h;
    EXPECT_EQ(h.call(R"({"kind":"listen","event":"node://line"})"), "null");
    // The listen callback ran once for the one call.
    EXPECT_EQ(h.listens, 1);
    std::vector<std::string> traced;
    // The fifth argument is the trace callback; with it a trace call is accepted and its text is
    // passed on unchanged.
    Bridge traced_bridge(
        h.cfg, [](auto&&...) { return false; }, nullptr, nullptr,
        [&](const std::string& text) { traced.push_back(text); });
    traced_bridge.handle(R"({"kind":"trace","text":"count 5"})", [](auto) {});
    EXPECT_EQ(traced, std::vector<std::string>{"count 5"});
}

// The result of push() and set_listening() tells the caller whether it has to schedule a take().
// It is true when events become ready and no take() is due yet.
TEST(EventQueue, HoldsEventsUntilThePageListensThenHandsThemOverInOrder) {
    EventQueue q;
    EXPECT_FALSE(q.push("node://line", {{"err", false}, {"text", "a"}}));
    EXPECT_FALSE(q.push("node://line", {{"err", true}, {"text", "b"}}));
    // Empty text means there is nothing to hand over now, though two events are waiting for a
    // listener.
    EXPECT_EQ(q.take(), "");
    // True because the two held events can now go out.
    EXPECT_TRUE(q.set_listening());
    EXPECT_FALSE(q.push("node://exit", nullptr));  // a take() is already due
    json batch = json::parse(q.take());
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0]["payload"]["text"], "a");
    EXPECT_EQ(batch[1]["payload"]["err"], true);
    EXPECT_EQ(batch[2]["event"], "node://exit");
    EXPECT_TRUE(batch[2]["payload"].is_null());
    // The previous take() emptied the queue, so the next push has to ask for a new one and returns
    // true.
    EXPECT_EQ(q.take(), "");
    EXPECT_TRUE(q.push("node://line", {{"err", false}, {"text", "c"}}));
    q.reset_listening();  // page reloaded: held again
    // "c" was pushed while the page listened but not taken before the reset. It is kept for the
    // reloaded page and delivered after the next set_listening().
    EXPECT_EQ(q.take(), "");
    EXPECT_TRUE(q.set_listening());
    EXPECT_EQ(json::parse(q.take())[0]["payload"]["text"], "c");
}

// The first notice asks for a take() although no page listens; the second is merged into it and
// asks for nothing.
TEST(EventQueue, ResizeNoticesCoalesceAndNeedNoListener) {
    EventQueue q;
    EXPECT_TRUE(q.push_resized());
    EXPECT_FALSE(q.push_resized());
    q.push("node://line", {{"err", false}, {"text", "held"}});
    // The held line event stays out of this batch, and the take() after it is empty because that
    // event still waits for a listener.
    EXPECT_EQ(q.take(), R"([{"window":"resized"}])");
    EXPECT_EQ(q.take(), "");
}

TEST(EventQueue, HeldEventsAreBoundedKeepingTheNewest) {
    // With room for 3, the ten events "0" to "9" push out the oldest seven and leave "7", "8" and
    // "9" in order.
    EventQueue q(3);
    for (int i = 0; i < 10; ++i)
        q.push("node://line", {{"err", false}, {"text", std::to_string(i)}});
    q.set_listening();
    json batch = json::parse(q.take());
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0]["payload"]["text"], "7");
    EXPECT_EQ(batch[2]["payload"]["text"], "9");
}

// Four threads push 2000 events each while this thread takes batches. The reader polls and does
// not wait for a schedule, so the test measures loss and not wake-ups.
TEST(EventQueue, ManyWritersOneReaderLoseNothing) {
    EventQueue q;
    q.set_listening();
    // Atomic because the four writers count in it at the same time.
    std::atomic<int> schedules{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 2000; ++i)
                if (q.push("node://line", {{"err", false}, {"text", std::to_string(w)}}))
                    ++schedules;
        });
    size_t seen = 0;
    // A lost event would keep seen below 8000 for good; the deadline turns that into a failed
    // check, not a hanging test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen < 8000 && std::chrono::steady_clock::now() < deadline) {
        std::string b = q.take();
        if (b.empty())
            std::this_thread::yield();
        else
            seen += json::parse(b).size();
    }
    // Joined even after a timeout, as the writers use q and schedules and a std::thread destroyed
    // while joinable ends the program.
    for (auto& t : writers) t.join();
    EXPECT_EQ(seen, 8000u);
    // How many pushes ask for a take() depends on how writers and reader interleave, so the sole
    // certain bound is that the first ready event asked for one.
    EXPECT_GE(schedules.load(), 1);
}

}  // namespace
}  // namespace varnok::app
