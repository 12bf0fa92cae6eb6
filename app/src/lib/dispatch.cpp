/*
 * Maps each command name to the lane it belongs on and to the function that carries it out.
 * CommandLayer::invoke first asks command_kind where a call must run, and the chosen thread later
 * enters invoke_handler, which finds the same table entry and calls its body. A body reads its
 * arguments, ending the call at the first bad one, passes them to a node, wallet or saved-state
 * operation, and turns the outcome into a CommandResult. The table does not change once built, so
 * lookups from several threads need no lock; the application state in the context is shared
 * between those threads.
 */
#include "lib/dispatch.h"

#include <map>

#include "driver/operations.h"
#include "lib/args.h"
#include "lib/gui_save.h"
#include "lib/node_control.h"
#include "lib/wallet_wipe.h"

namespace varnok::app {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Takes one argument or ends the call with its error.
#define TAKE(var, expr)                                                       \
    auto var##_taken = (expr);                                                \
    if (!var##_taken) return std::unexpected(std::move(var##_taken.error())); \
    auto var = std::move(*var##_taken)

// Carries an error text over unchanged and converts a value to JSON. The conversion uses
// parentheses on purpose: with braces, nlohmann::json may take the value as a one-element list and
// wrap it in an array.
template <typename T>
CommandResult answer(std::expected<T, std::string> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return ordered_json(std::move(*r));
}

// An operation without a value answers JSON null on success. Being an exact non-template match,
// this overload is chosen over the template above, whose body could not compile for void.
CommandResult answer(std::expected<void, std::string> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return ordered_json(nullptr);
}

// An absent text is a successful null answer, not an error, so the page has to tell null from a
// string.
CommandResult answer_optional(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

using Body = CommandResult (*)(CommandContext&, const json&, std::string_view);

// A plain function pointer suffices for the body: the named functions fit it directly, and the
// NO_ARGS lambdas convert to it because they capture nothing.
struct Command {
    CommandKind kind;
    Body body;
};

// All arguments are taken before the task begins, so a bad one ends the call with no node started.
// This is the one body that hands on the event sink and the driver's waits; it runs on a thread of
// its own and may overlap commands of both lanes on the same state.
CommandResult cmd_node_start(CommandContext& ctx, const json& a, std::string_view c) {
    TAKE(id, arg_u32(a, c, "id"));
    TAKE(exe, arg_text(a, c, "exe"));
    TAKE(cwd, arg_text(a, c, "cwd"));
    TAKE(port, arg_line(a, c, "port"));
    TAKE(peer, arg_line(a, c, "peer"));
    TAKE(mode, arg_text(a, c, "mode"));
    TAKE(forwarding, arg_opt_bool(a, c, "portForwarding"));
    NodeStartArgs args{id, exe, cwd, port, peer, mode, forwarding};
    return answer(node_start_task(ctx.state, ctx.events, args, driver_settings(ctx.settings)));
}

CommandResult cmd_node_set_active(CommandContext& ctx, const json& a, std::string_view c) {
    TAKE(id, arg_u32(a, c, "id"));
    return answer(node_set_active(ctx.state, id));
}

CommandResult cmd_wallet_mnemonic(CommandContext& ctx, const json& a, std::string_view c) {
    TAKE(words, arg_text(a, c, "words"));
    return answer(wallet_mnemonic(ctx.state, words));
}

CommandResult cmd_wallet_password(CommandContext& ctx, const json& a, std::string_view c) {
    TAKE(pw, arg_line(a, c, "pw"));
    return answer(wallet_password(ctx.state, pw));
}

// Works from the two paths alone, which is why the context has no name here: the application state
// is not consulted about a running node.
CommandResult cmd_wallet_wipe(CommandContext&, const json& a, std::string_view c) {
    TAKE(exe, arg_text(a, c, "exe"));
    TAKE(cwd, arg_text(a, c, "cwd"));
    return answer(wallet_wipe(exe, cwd));
}

CommandResult cmd_wallet_wipe_main(CommandContext&, const json& a, std::string_view c) {
    TAKE(exe, arg_text(a, c, "exe"));
    return answer(wallet_wipe_main(exe));
}

CommandResult cmd_read_channel(CommandContext& ctx, const json& a, std::string_view c) {
    TAKE(name, arg_line(a, c, "name"));
    TAKE(n, arg_u32(a, c, "n"));
    return answer(node_read_channel(ctx.state, name, n));
}

// The order of the TAKE lines decides which error the page sees when several arguments are bad:
// name, then text, fee and password.
CommandResult cmd_write_channel(CommandContext& ctx, const json& a, std::string_view c) {
    TAKE(name, arg_line(a, c, "name"));
    TAKE(text, arg_line(a, c, "text"));
    TAKE(fee, arg_line(a, c, "fee"));
    TAKE(password, arg_line(a, c, "password"));
    return answer(node_write_channel(ctx.state, name, text, fee, password));
}

// Amount and fee travel on as text; nothing here checks that they are numbers.
CommandResult cmd_send_coins(CommandContext& ctx, const json& a, std::string_view c) {
    TAKE(to, arg_line(a, c, "to"));
    TAKE(amount, arg_line(a, c, "amount"));
    TAKE(fee, arg_line(a, c, "fee"));
    TAKE(password, arg_line(a, c, "password"));
    return answer(node_send_coins(ctx.state, to, amount, fee, password));
}

// The tab name and the limit go on as given; this body neither checks the name against a list nor
// caps the number.
CommandResult cmd_wallet_ops(CommandContext& ctx, const json& a, std::string_view c) {
    TAKE(tab, arg_text(a, c, "tab"));
    TAKE(limit, arg_u32(a, c, "limit"));
    return answer(node_wallet_ops(ctx.state, tab, limit));
}

CommandResult cmd_tx_recent(CommandContext& ctx, const json& a, std::string_view c) {
    TAKE(address, arg_text(a, c, "address"));
    TAKE(limit, arg_u32(a, c, "limit"));
    return answer(node_tx_recent(ctx.state, address, limit));
}

CommandResult cmd_tx_find(CommandContext& ctx, const json& a, std::string_view c) {
    TAKE(hash, arg_text(a, c, "hash"));
    return answer(node_tx_find(ctx.state, hash));
}

// Traces recognise this command by the name node_seed and hide its answer, so renaming it in the
// table means changing the trace code with it.
CommandResult cmd_seed(CommandContext& ctx, const json& a, std::string_view c) {
    TAKE(password, arg_line(a, c, "password"));
    return answer(node_seed(ctx.state, password));
}

CommandResult cmd_start_solo(CommandContext& ctx, const json& a, std::string_view c) {
    TAKE(threads, arg_u32(a, c, "threads"));
    return answer(mining_start_solo(ctx.state, threads));
}

// The table lists this body as mining_start, while mining_start_solo has its own body, which takes
// only a thread count.
CommandResult cmd_start_pool(CommandContext& ctx, const json& a, std::string_view c) {
    TAKE(host, arg_line(a, c, "host"));
    TAKE(account, arg_line(a, c, "account"));
    TAKE(threads, arg_u32(a, c, "threads"));
    return answer(mining_start(ctx.state, host, account, threads));
}

// The folder is worked out from the settings on each call, by the same expression that
// gui_read_all uses in the table; the two must stay alike, or saved data would not be found again.
CommandResult cmd_gui_write(CommandContext& ctx, const json& a, std::string_view c) {
    TAKE(name, arg_text(a, c, "name"));
    TAKE(data, arg_text(a, c, "data"));
    return answer(gui_write(gui_save_dir(ctx.settings.gui_save_dir), name, data));
}

#undef TAKE

// Commands without arguments.
#define NO_ARGS(expr)                                                         \
    [](CommandContext& ctx, const json&, std::string_view) -> CommandResult { \
        (void)ctx;                                                            \
        return expr;                                                          \
    }

// The kind is a promise about waiting. Quick commands share one thread with node_stop, so an entry
// marked Quick that waited on a node would also hold up the command that ends such waits.
// NodeBound entries run one at a time in arrival order, and Async ones get their own thread. The
// keys are views of string literals, which live as long as the program.
const std::map<std::string_view, Command>& command_table() {
    // A function-local static is initialised once even when several threads arrive together. In
    // the entries with doubled parentheses, the comma expression runs an operation and then yields
    // null; the extra pair makes its intent plain and keeps it one macro argument.
    static const std::map<std::string_view, Command> table = {
        {"node_start", {CommandKind::Async, cmd_node_start}},
        {"node_set_active", {CommandKind::Quick, cmd_node_set_active}},
        {"node_cancel_pending",
         {CommandKind::Quick, NO_ARGS((node_cancel_pending(ctx.state), CommandResult(nullptr)))}},
        {"node_running", {CommandKind::Quick, NO_ARGS(ordered_json(node_running(ctx.state)))}},
        {"node_stop",
         {CommandKind::Quick, NO_ARGS((node_stop(ctx.state), CommandResult(nullptr)))}},
        {"node_address", {CommandKind::Quick, NO_ARGS(answer_optional(node_address(ctx.state)))}},
        {"node_log", {CommandKind::Quick, NO_ARGS(ordered_json(node_log(ctx.state)))}},
        {"wallet_create", {CommandKind::NodeBound, NO_ARGS(answer(wallet_create(ctx.state)))}},
        {"wallet_restore", {CommandKind::NodeBound, NO_ARGS(answer(wallet_restore(ctx.state)))}},
        {"wallet_mnemonic", {CommandKind::NodeBound, cmd_wallet_mnemonic}},
        {"wallet_password", {CommandKind::NodeBound, cmd_wallet_password}},
        {"wallet_wipe", {CommandKind::Quick, cmd_wallet_wipe}},
        {"wallet_wipe_main", {CommandKind::Quick, cmd_wallet_wipe_main}},
        {"pending_address",
         {CommandKind::Quick, NO_ARGS(answer_optional(pending_address(ctx.state)))}},
        {"node_status", {CommandKind::NodeBound, NO_ARGS(answer(node_status(ctx.state)))}},
        {"node_balance", {CommandKind::NodeBound, NO_ARGS(answer(node_balance(ctx.state)))}},
        {"node_my_channels",
         {CommandKind::NodeBound, NO_ARGS(answer(node_my_channels(ctx.state)))}},
        {"node_read_channel", {CommandKind::NodeBound, cmd_read_channel}},
        {"node_write_channel", {CommandKind::NodeBound, cmd_write_channel}},
        {"node_send_coins", {CommandKind::NodeBound, cmd_send_coins}},
        {"node_wallet_ops", {CommandKind::NodeBound, cmd_wallet_ops}},
        {"node_tx_recent", {CommandKind::NodeBound, cmd_tx_recent}},
        {"node_tx_find", {CommandKind::NodeBound, cmd_tx_find}},
        {"node_peers", {CommandKind::NodeBound, NO_ARGS(answer(node_peers(ctx.state)))}},
        {"node_seed", {CommandKind::NodeBound, cmd_seed}},
        {"mining_start_solo", {CommandKind::NodeBound, cmd_start_solo}},
        {"mining_start", {CommandKind::NodeBound, cmd_start_pool}},
        {"mining_stop", {CommandKind::NodeBound, NO_ARGS(answer(mining_stop(ctx.state)))}},
        {"mining_solo_hashrate",
         {CommandKind::NodeBound, NO_ARGS(answer(mining_solo_hashrate(ctx.state)))}},
        {"gui_read_all",
         {CommandKind::Quick, NO_ARGS(gui_read_all(gui_save_dir(ctx.settings.gui_save_dir)))}},
        {"gui_write", {CommandKind::Quick, cmd_gui_write}},
        {"app_session", {CommandKind::Quick, NO_ARGS(app_session(ctx.state))}},
    };
    return table;
}

#undef NO_ARGS

}  // namespace

// Looks the name up exactly, case included, and touches neither arguments nor state. The nullopt
// for an unknown name lets CommandLayer::invoke return false before anything is queued.
std::optional<CommandKind> command_kind(std::string_view name) {
    auto it = command_table().find(name);
    if (it == command_table().end()) return std::nullopt;
    return it->second.kind;
}

// CommandLayer dereferences this result without a test, which holds because command_kind has
// already found the name in the same table. Exceptions from a body are not caught here; the
// layer's run() turns them into an error text.
std::optional<CommandResult> invoke_handler(CommandContext& ctx, std::string_view cmd,
                                            const json& args) {
    auto it = command_table().find(cmd);
    if (it == command_table().end()) return std::nullopt;
    // No arguments at all count as an empty argument object.
    static const json empty = json::object();
    // The body receives the table's own key as its command name, which outlives the call, instead
    // of the caller's view. Only null is replaced: a binary value reaches the body as it is.
    return it->second.body(ctx, args.is_null() ? empty : args, it->first);
}

// Copies the three waits and leaves the other fields of DriverSettings at their defaults. With
// untouched settings they are 120, 120 and 90 seconds.
DriverSettings driver_settings(const CommandSettings& settings) {
    DriverSettings d;
    d.menu_ready_timeout = settings.menu_ready_timeout;
    d.operation_timeout = settings.operation_timeout;
    d.wallet_prompt_timeout = settings.wallet_prompt_timeout;
    return d;
}

}  // namespace varnok::app
