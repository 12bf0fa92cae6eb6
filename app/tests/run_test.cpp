// Start-up and exit pieces of the window program that need no display: the configuration
// thread's stack, the configuration context, and the loop's exit event stopping node children.
#include "lib/run.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <future>
#include <thread>

#include "driver_test_support.h"
#include "lib/commands.h"

namespace varnok::app {
namespace {

using test::fake_node;
using test::RecordingSink;
using test::TempDir;
using test::write_text;

TEST(ConfigThread, RunsOnItsOwnThreadWithAnEightMebibyteStack) {
    // Zero makes the size check below fail if the body never runs, or if an ASSERT in it returns
    // early, which leaves only the lambda and not the test.
    size_t stack = 0;
    std::thread::id where;
    bool ok = run_on_big_stack([&] {
        // pthread_getattr_np fills attr from the running thread, so the size is the one really in
        // force; attr must be destroyed afterwards.
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
        pthread_attr_destroy(&attr);
        where = std::this_thread::get_id();
    });
    ASSERT_TRUE(ok);
    EXPECT_GE(stack, CONFIG_THREAD_STACK);
    EXPECT_NE(where, std::this_thread::get_id());
}

TEST(ConfigThread, BuildsTheContextOverTheEmbeddedAssets) {
    // Starting from an error makes a body that never ran fail below with "not run".
    std::expected<AppContext, std::string> context = std::unexpected(std::string("not run"));
    ASSERT_TRUE(run_on_big_stack([&] { context = build_context_thread(); }));
    ASSERT_TRUE(context) << context.error();
    ASSERT_NE(context->assets, nullptr);
    EXPECT_EQ(context->config.window.title, "Varnok");
    EXPECT_EQ(context->assets->serve("/").path, ENTRY_PAGE);
    EXPECT_NE(context->assets->content_security_policy().find("'sha256-"), std::string::npos);
}

// The name in /proc stat may itself hold ")", so the last one is sought: in "42 (a) b) S" it is at
// 8 and the state letter at 10. A missing file reads as empty and counts as dead, as does a
// zombie, state Z.
bool alive(pid_t pid) {
    std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

TEST(RunEvent, OnlyTheExitEventStopsTheNodeChildren) {
    TempDir dir;
    // The child stops at the unlock prompt, which answers node_start, then hangs without reading
    // input, so it will not end by itself.
    write_text(dir.path() / "fake_node.script",
               "read\nout @@PROMPT_WALLET_PASSWORD_UNLOCK@@\nhang\n");
    auto sink = std::make_shared<RecordingSink>();
    App app{std::make_shared<CommandLayer>(sink)};
    std::promise<CommandResult> started;
    ASSERT_TRUE(app.commands->invoke("node_start",
                                     {{"id", 1},
                                      {"exe", fake_node()},
                                      {"cwd", dir.path().string()},
                                      {"port", ""},
                                      {"peer", ""},
                                      {"mode", "lite"}},
                                     [&](CommandResult r) { started.set_value(std::move(r)); }));
    auto future = started.get_future();
    // The bound turns an answer that never comes into a failure instead of a stuck run.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    CommandResult word = future.get();
    ASSERT_TRUE(word) << word.error();
    EXPECT_EQ(*word, "unlock");
    // The fake node writes its pid before it runs the script, so the file is there once the prompt
    // has been answered.
    pid_t pid = std::stoi(test::read_text(dir.path() / "fake_pid.txt"));
    ASSERT_TRUE(alive(pid));

    on_run_event(app, RunEvent::ExitRequested);
    EXPECT_TRUE(alive(pid)) << "the request to exit is not the exit";
    // There is no wait before the check, so the child must have ended by the time this call
    // returns.
    on_run_event(app, RunEvent::Exit);
    EXPECT_FALSE(alive(pid)) << "the node child outlived the exit event";
    // A second exit event, or one without a command layer, does nothing.
    on_run_event(app, RunEvent::Exit);
    App empty;
    on_run_event(empty, RunEvent::Exit);
}

}  // namespace
}  // namespace varnok::app
