// varnok_app_headless: the desktop command layer without a window, for tests and for people
// without a display.
//
// Standard input: one call a line, {"cmd": NAME, "args": {...}}. Standard output: one line per
// answer, {"ok": true, "value": V} or {"ok": false, "error": "TEXT"}, in call order (a call is
// answered before the next line is read, so node_start's answer comes when its task ends), and
// one line per event, {"event": "node://line", "payload": {"err": B, "text": T}} or
// {"event": "node://exit", "payload": {"text": T}}. End of input stops every node child; exit 0.
#include <signal.h>

#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "driver/events.h"
#include "lib/bridge.h"
#include "lib/commands.h"
#include "util/fdio.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::mutex out_mutex;

void print_line(const ordered_json& j) {
    std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    std::scoped_lock lk(out_mutex);
    varnok::write_all(1, line);
}

class PrintingSink : public varnok::app::EventSink {
public:
    void emit(const std::string& event, const json& payload) override {
        ordered_json j;
        j["event"] = event;
        j["payload"] = payload;
        print_line(j);
    }
};

ordered_json failure(std::string text) {
    ordered_json j;
    j["ok"] = false;
    j["error"] = std::move(text);
    return j;
}

ordered_json answer_of(varnok::app::CommandResult r) {
    if (!r) return failure(std::move(r.error()));
    ordered_json j;
    j["ok"] = true;
    j["value"] = std::move(*r);
    return j;
}

// One call: its answer once the command has ended.
ordered_json call(varnok::app::CommandLayer& layer, const std::string& line) {
    auto parsed = varnok::app::parse_call(line);
    if (!parsed) return failure(parsed.error());
    json& req = *parsed;
    if (!req.is_object()) return failure("request is not a JSON object");
    auto cmd = req.find("cmd");
    if (cmd == req.end() || !cmd->is_string()) return failure("request has no command name");
    auto args = req.find("args");
    std::string name = cmd->get<std::string>();
    std::promise<varnok::app::CommandResult> done;
    auto answered = done.get_future();
    bool known =
        layer.invoke(name, args == req.end() ? json::object() : *args,
                     [&done](varnok::app::CommandResult r) { done.set_value(std::move(r)); });
    if (!known) return failure("Command " + name + " not found");
    return answer_of(answered.get());
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);
    varnok::app::CommandLayer layer(std::make_shared<PrintingSink>());
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        print_line(call(layer, line));
    }
    layer.shutdown();
    return 0;
}
