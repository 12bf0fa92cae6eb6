#include "lib/node_control.h"

#include <map>

#include "driver/driver.h"
#include "driver/spawn.h"
#include "lib/args.h"
#include "util/unicode.h"
#include "wallet/prompts.h"

namespace varnok::app {

namespace {

// Removes the pending wallet's entry unless it is also the active one; clears `pending`.
void drop_pending(AppState& state) {
    if (state.pending && state.pending != state.active) remove_node(state, *state.pending);
    state.pending.reset();
}

std::optional<std::string> prompt_of(NodeHandle& node) {
    std::scoped_lock lk(node.shared->mutex);
    return node.shared->data.wallet_prompt;
}

// The answer to the create-or-restore question, written only while the node asks it: at any
// other question the digit would be read as that question's answer (a "2" as a seed phrase).
std::expected<std::string, std::string> answer_choice(AppState& state, const char* digit) {
    auto ref = pending_node(state);
    if (!ref) return std::unexpected(ref.error());
    auto prompt = prompt_of(*ref->node);
    constexpr std::string_view not_asked =
        "The node is not asking whether to create or restore a wallet.";
    if (prompt == "choice") return answer_wallet_prompt(*ref->node, {digit}, {"choice"}, not_asked);
    // A restore asked for again after a refused phrase: the node still waits for the phrase.
    if (prompt == "mnemonic" && std::string_view(digit) == "2") return *prompt;
    if (prompt == "mnemonic") {
        return std::unexpected(
            "The node is waiting for a seed phrase; start it again to create a new wallet.");
    }
    return std::unexpected(std::string(not_asked));
}

}  // namespace

std::expected<std::string, std::string> node_start_task(AppState& state,
                                                        std::shared_ptr<EventSink> events,
                                                        const NodeStartArgs& args,
                                                        const DriverSettings& settings) {
    uint64_t task;
    {
        std::scoped_lock lk(state.mutex);
        if (state.closed) return std::unexpected("the application is shutting down");
        drop_pending(state);
        remove_node(state, args.id);
        // A start still under way would become the pending wallet this one replaces: it is
        // stopped now, and its task gives up when it finds its entry gone.
        for (auto& [other, node] : std::exchange(state.starting, {})) {
            if (node) stop_node_child(*node);
        }
        task = state.next_task++;
        state.starting.emplace(task, nullptr);
    }
    // Records the new child; false (and the child stopped) when stop_all_nodes has taken the
    // task's entry meanwhile.
    auto record_child = [&](const NodeHandlePtr& node) {
        std::scoped_lock lk(state.mutex);
        auto it = state.starting.find(task);
        if (it == state.starting.end()) {
            stop_node_child(*node);
            return false;
        }
        it->second = node;
        return true;
    };
    auto spawned = spawn_node(events, args.exe, args.cwd, args.port, args.peer, args.mode,
                              args.port_forwarding.value_or(true), settings);
    if (!spawned) {
        std::scoped_lock lk(state.mutex);
        state.starting.erase(task);
        return std::unexpected(spawned.error());
    }
    NodeHandlePtr node = std::move(*spawned);
    if (!record_child(node)) return std::unexpected("node stopped");

    auto word = wait_wallet_prompt(*node);

    std::unique_lock lk(state.mutex);
    bool stopped = state.starting.erase(task) == 0;
    if (!word || stopped) {
        // `node` is the last reference: leaving stops the child.
        lk.unlock();
        if (!word) return std::unexpected(word.error());
        return std::unexpected("node stopped");
    }
    // A start of the same wallet that registered meanwhile is replaced; its child stops when
    // its last reference goes.
    auto old = std::exchange(state.nodes[args.id], NodeRef{node, !advanced_mode(args.mode)});
    state.pending = args.id;
    if (!state.active) state.active = args.id;
    lk.unlock();
    return *word;
}

std::expected<void, std::string> node_set_active(AppState& state, uint32_t id) {
    std::scoped_lock lk(state.mutex);
    if (!state.nodes.contains(id)) return std::unexpected("that wallet's node is not running");
    state.active = id;
    state.pending.reset();
    std::vector<uint32_t> others;
    for (const auto& [other, ref] : state.nodes) {
        if (other != id) others.push_back(other);
    }
    for (uint32_t other : others) remove_node(state, other);
    return {};
}

void node_cancel_pending(AppState& state) {
    std::scoped_lock lk(state.mutex);
    drop_pending(state);
}

bool node_running(AppState& state) {
    auto ref = active_node(state);
    if (!ref) return false;
    std::scoped_lock lk(ref->node->shared->mutex);
    return ref->node->shared->data.running;
}

void node_stop(AppState& state) {
    std::unique_lock lk(state.mutex);
    stop_all_nodes(state, lk);
}

std::optional<std::string> node_address(AppState& state) {
    auto ref = active_node(state);
    if (!ref) return std::nullopt;
    return read_wallet_address(*ref->node);
}

std::optional<std::string> pending_address(AppState& state) {
    auto ref = pending_node(state);
    if (!ref) return std::nullopt;
    return read_wallet_address(*ref->node);
}

nlohmann::ordered_json app_session(AppState& state) {
    using nlohmann::ordered_json;
    std::map<uint32_t, NodeRef> nodes;
    std::optional<uint32_t> active;
    {
        std::scoped_lock lk(state.mutex);
        nodes = state.nodes;
        active = state.active;
    }
    ordered_json list = ordered_json::array();
    for (const auto& [id, ref] : nodes) {
        ordered_json pid = nullptr;
        {
            std::scoped_lock slot(ref.node->child->mutex);
            if (ref.node->child->child) pid = ref.node->child->child->pid;
        }
        ordered_json n;
        n["wallet"] = id;
        n["lite"] = ref.lite;
        std::scoped_lock lk(ref.node->shared->mutex);
        const NodeShared& d = ref.node->shared->data;
        n["running"] = d.running;
        n["pid"] = d.running ? pid : ordered_json(nullptr);
        n["unlocked"] = d.wallet_address.has_value();
        ordered_json waiting = nullptr;
        if (d.running && d.wallet_prompt) {
            const std::string& q = *d.wallet_prompt;
            waiting = q == "unlock" ? "password" : q == "create" && d.restoring ? "restore" : q;
        }
        n["waiting"] = std::move(waiting);
        n["mining"] = d.running && d.mining ? ordered_json(*d.mining) : ordered_json(nullptr);
        list.push_back(std::move(n));
    }
    ordered_json out;
    out["active"] = active ? ordered_json(*active) : ordered_json(nullptr);
    out["nodes"] = std::move(list);
    return out;
}

std::vector<std::string> node_log(AppState& state) {
    auto ref = active_node(state);
    if (!ref) return {};
    std::scoped_lock lk(ref->node->shared->mutex);
    const auto& lines = ref->node->shared->data.log_lines;
    return std::vector<std::string>(lines.begin(), lines.end());
}

std::expected<std::string, std::string> wallet_create(AppState& state) {
    return answer_choice(state, "1");
}

std::expected<std::string, std::string> wallet_restore(AppState& state) {
    return answer_choice(state, "2");
}

std::expected<std::string, std::string> wallet_mnemonic(AppState& state, const std::string& words) {
    // A phrase pasted one word a line, or with tabs, is still one line of single blanks.
    std::string phrase;
    for (const std::string& word : unicode::split_white_space(words)) {
        if (!phrase.empty()) phrase += ' ';
        phrase += word;
    }
    auto ref = pending_node(state);
    if (!ref) return std::unexpected(ref.error());
    if (has_line_break(phrase))
        return std::unexpected(line_break_error("wallet_mnemonic", "words"));
    return answer_wallet_prompt(*ref->node, {phrase}, {"mnemonic"},
                                "The node is not asking for a seed phrase.");
}

std::expected<std::string, std::string> wallet_password(AppState& state, const std::string& pw) {
    auto ref = pending_node(state);
    if (!ref) return std::unexpected(ref.error());
    constexpr std::string_view not_asked = "The node is not asking for a wallet password.";
    if (prompt_of(*ref->node) != "create")
        return answer_wallet_prompt(*ref->node, {pw}, {"unlock"}, not_asked);
    // The node refuses a password against its rule after reading one line; the copy would
    // then be read as the next attempt and its refusal answer a later call.
    if (!password_meets_rule(pw)) return std::unexpected(rejected_prompt_text("create"));
    return answer_wallet_prompt(*ref->node, {pw, pw}, {"create"}, not_asked);
}

}  // namespace varnok::app
