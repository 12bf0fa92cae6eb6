// The command layer of the desktop application: the 32 named commands the web interface calls,
// run off the caller's thread, with the application state that owns the node children.
//
//   auto layer = std::make_shared<CommandLayer>(events);
//   bool known = layer->invoke("node_status", nlohmann::json::object(),
//                              [](CommandResult r) { /* r->dump() or r.error() */ });
//   if (!known) answer "Command " + name + " not found";
//   layer->shutdown();   // at exit: every node child killed and waited for
//
// Commands that wait on a node (its menu or a wallet question) run one at a time, in the order
// invoke() received them, on a thread owned by the layer (one may wait minutes for a node; the
// caller's event loop never does). Those that never wait on a node (stop, running, address,
// log, saved state, the session, choosing a wallet) run likewise on a second thread, so a
// stalled node never holds them, and node_stop ends a command waiting on the node at once.
// node_start runs as a task on a worker thread of its own and can overlap any of them.
// invoke() itself never blocks and may be called from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace varnok::app {

struct EventSink;
class AppState;

// A command's answer: its JSON value (records keep their fixed key order, so dump() gives the
// interface's text) or its error text.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using Reply = std::function<void(CommandResult)>;

struct CommandSettings {
    // Folder of the saved-state files; unset: "gui_save" next to the running executable.
    std::optional<std::filesystem::path> gui_save_dir;
    // Waits of the node driver.
    std::chrono::milliseconds menu_ready_timeout{120000};
    std::chrono::milliseconds operation_timeout{120000};
    std::chrono::milliseconds wallet_prompt_timeout{90000};
};

class CommandLayer {
public:
    explicit CommandLayer(std::shared_ptr<EventSink> events, CommandSettings settings = {});
    ~CommandLayer();  // shutdown(), if not done yet
    CommandLayer(const CommandLayer&) = delete;
    CommandLayer& operator=(const CommandLayer&) = delete;

    // False: `cmd` is not one of the 32 names (case-sensitive); reply is never called and the
    // caller answers "Command " + cmd + " not found". True: reply is called exactly once,
    // later, from a thread of the layer (never inside invoke). `args` is the call's argument
    // object; a binary value stands for a call that carried raw bytes instead of an object.
    bool invoke(const std::string& cmd, const nlohmann::json& args, Reply reply);

    // The exit path: stops every node child (also one still starting), waits for running
    // commands and tasks to end and joins the layer's threads. Calls still queued are answered
    // first. Idempotent; invoke() after it answers "the application is shutting down".
    void shutdown();

    AppState& state();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnok::app
