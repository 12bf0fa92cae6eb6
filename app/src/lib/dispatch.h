// The command set: the 32 names, their arguments and the conversion of each body's result to
// the call's JSON answer.
//
//   CommandContext ctx{state, events, settings};
//   auto answer = invoke_handler(ctx, "node_read_channel", {{"name", "news"}, {"n", 20}});
//   // nullopt: not a command; else the value or the error text
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "driver/events.h"
#include "lib/app_state.h"
#include "lib/commands.h"

namespace varnok::app {

struct CommandContext {
    AppState& state;
    std::shared_ptr<EventSink> events;
    const CommandSettings& settings;
};

// NodeBound: waits on a node's menu or wallet question; such commands run one at a time, in
// arrival order. Quick: never waits on a node, so never behind a NodeBound one; one at a time,
// in arrival order. Async: a task of its own.
enum class CommandKind { NodeBound, Quick, Async };

// nullopt for a name outside the command set (names are case-sensitive).
std::optional<CommandKind> command_kind(std::string_view name);

// Takes the arguments in the command's order (the first bad one fails the call), runs the body
// on the calling thread and converts its result. node_start blocks here for its whole task.
std::optional<CommandResult> invoke_handler(CommandContext& ctx, std::string_view cmd,
                                            const nlohmann::json& args);

// The driver's settings that the layer's settings give.
DriverSettings driver_settings(const CommandSettings& settings);

}  // namespace varnok::app
