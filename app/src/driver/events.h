// Where the driver sends what the web interface must hear about a node child.
//
//   "node://line"  payload {"err": bool, "text": string}: one output line that was not withheld
//   "node://exit"  payload {"text": exit_text}: the child ended on its own (never after
//                  stop_node_child); exit_text as in io.h, e.g. "exit code -9"
//
// emit() is called from the output readers and the exit watcher, never with a node lock held.
// Implementations must not block (the window shell posts the event to its main loop) and must
// be safe to call from several threads at once.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace varnok::app {

struct EventSink {
    virtual ~EventSink() = default;
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
};

inline constexpr const char* EVENT_NODE_LINE = "node://line";
inline constexpr const char* EVENT_NODE_EXIT = "node://exit";

}  // namespace varnok::app
