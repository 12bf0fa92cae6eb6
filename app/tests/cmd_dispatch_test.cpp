// The command table: names, argument order, types and their error texts, and the answers of the
// commands that need no node.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "lib/dispatch.h"

using namespace varnok::app;
using nlohmann::json;

namespace {

// Argument kinds of the table: text, text sent to the node as one line, u32, optional bool.
enum class Arg { Text, Line, U32, OptBool };

// One expected command. The arguments are a vector and not a map because their order is part of
// the contract: the tests take the position in `args` as the order in which the dispatcher checks
// them.
struct CommandRow {
    const char* name;
    std::vector<std::pair<const char*, Arg>> args;
};

// Written out by hand and not taken from the library, so a renamed command, a reordered argument
// or a changed type there makes a test fail. A change to the dispatcher's table has to be repeated
// here, in QUICK if the command is quick, and in the count of 32 below.
const std::vector<CommandRow> COMMANDS = {
    {"node_start",
     {{"id", Arg::U32},
      {"exe", Arg::Text},
      {"cwd", Arg::Text},
      {"port", Arg::Line},
      {"peer", Arg::Line},
      {"mode", Arg::Text},
      {"portForwarding", Arg::OptBool}}},
    {"node_set_active", {{"id", Arg::U32}}},
    {"node_cancel_pending", {}},
    {"node_running", {}},
    {"node_stop", {}},
    {"node_address", {}},
    {"node_log", {}},
    {"wallet_create", {}},
    {"wallet_restore", {}},
    {"wallet_mnemonic", {{"words", Arg::Text}}},
    {"wallet_password", {{"pw", Arg::Line}}},
    {"wallet_wipe", {{"exe", Arg::Text}, {"cwd", Arg::Text}}},
    {"wallet_wipe_main", {{"exe", Arg::Text}}},
    {"pending_address", {}},
    {"node_status", {}},
    {"node_balance", {}},
    {"node_my_channels", {}},
    {"node_read_channel", {{"name", Arg::Line}, {"n", Arg::U32}}},
    {"node_write_channel",
     {{"name", Arg::Line}, {"text", Arg::Line}, {"fee", Arg::Line}, {"password", Arg::Line}}},
    {"node_send_coins",
     {{"to", Arg::Line}, {"amount", Arg::Line}, {"fee", Arg::Line}, {"password", Arg::Line}}},
    {"node_wallet_ops", {{"tab", Arg::Text}, {"limit", Arg::U32}}},
    {"node_tx_recent", {{"address", Arg::Text}, {"limit", Arg::U32}}},
    {"node_tx_find", {{"hash", Arg::Text}}},
    {"node_peers", {}},
    {"node_seed", {{"password", Arg::Line}}},
    {"mining_start_solo", {{"threads", Arg::U32}}},
    {"mining_start", {{"host", Arg::Line}, {"account", Arg::Line}, {"threads", Arg::U32}}},
    {"mining_stop", {}},
    {"mining_solo_hashrate", {}},
    {"gui_read_all", {}},
    {"gui_write", {{"name", Arg::Text}, {"data", Arg::Text}}},
    {"app_session", {}},
};

// The commands that never wait on a node.
const std::set<std::string> QUICK = {"node_set_active", "node_cancel_pending", "node_running",
                                     "node_stop",       "node_address",        "node_log",
                                     "wallet_wipe",     "wallet_wipe_main",    "pending_address",
                                     "gui_read_all",    "gui_write",           "app_session"};

// Gives a plain value that passes the type check of its kind, so a test can spoil one argument and
// know that the error comes from it. The empty string also passes the line check. The closing
// `return nullptr` is not reached for the four kinds above it.
json good_value(Arg a) {
    switch (a) {
        case Arg::Text:
        case Arg::Line:
            return "";
        case Arg::U32:
            return 1;
        case Arg::OptBool:
            return true;
    }
    return nullptr;
}

// Builds an object with all of a row's keys, for example {"n":1,"name":""} for node_read_channel;
// a row without arguments gives {} and not null. nlohmann's default object sorts its keys, so the
// table order expected in error texts cannot come from the input.
json good_args(const CommandRow& s) {
    json args = json::object();
    for (const auto& [key, kind] : s.args) args[key] = good_value(kind);
    return args;
}

// For "node_start" and "peer" this gives "invalid args `peer` for command `node_start`: command
// node_start missing required key peer". Callers compare the whole text, so wording and backticks
// are checked too.
std::string missing(const std::string& cmd, const std::string& key) {
    return "invalid args `" + key + "` for command `" + cmd + "`: command " + cmd +
           " missing required key " + key;
}

class Dispatch : public ::testing::Test {
protected:
    // Two layers come back from invoke_handler: an empty optional means the name is unknown, while
    // the result inside it holds the answer or an error text. The helper records the first case as
    // a failure and turns it into an error value. It uses EXPECT because ASSERT_* cannot be used
    // in a function that returns a value.
    CommandResult call(const std::string& cmd, const json& args) {
        auto r = invoke_handler(ctx, cmd, args);
        EXPECT_TRUE(r.has_value()) << cmd << " not handled";
        return r ? *r : CommandResult(std::unexpected("not handled"));
    }
    std::string error_of(const std::string& cmd, const json& args) {
        auto r = call(cmd, args);
        // The streamed text is evaluated only if the check fails, which is just when `r` holds an
        // answer, so `r->dump()` does not touch an absent value.
        EXPECT_FALSE(r.has_value()) << cmd << " " << args.dump() << " answered " << r->dump();
        return r ? "" : r.error();
    }

    // Members are initialised in the order they are declared, so `state` and `settings` have to
    // stay above `ctx`, which is built from them.
    AppState state;
    // The folder does not exist, which makes gui_read_all answer {} and keeps these tests away
    // from the default folder next to the test program.
    CommandSettings settings{.gui_save_dir = "/nonexistent/varnok_gui_save"};
    CommandContext ctx{state, nullptr, settings};
};

}  // namespace

// The 32 names split into 1 async, 12 quick and 19 node-bound commands. Those 19 are the fifteen
// node operations and the four wallet commands that create, restore or unlock.
TEST_F(Dispatch, HandlesExactlyTheThirtyTwoNames) {
    EXPECT_EQ(COMMANDS.size(), 32u);
    for (const auto& s : COMMANDS) {
        // The assertion ends the test on an unknown name, before the next line dereferences the
        // optional.
        ASSERT_TRUE(command_kind(s.name)) << s.name;
        EXPECT_EQ(*command_kind(s.name), std::string(s.name) == "node_start" ? CommandKind::Async
                                         : QUICK.contains(s.name)            ? CommandKind::Quick
                                                                  : CommandKind::NodeBound)
            << s.name;
    }
    // Near misses: a changed letter case, an empty name, a trailing space and a mere prefix of
    // gui_read_all. The lookup has to match the whole name, and both functions must agree that it
    // is unknown.
    for (const char* other : {"node_Stop", "", "node_stop ", "gui_read", "Node_status"}) {
        EXPECT_FALSE(command_kind(other)) << other;
        EXPECT_FALSE(invoke_handler(ctx, other, json::object())) << other;
    }
}

TEST_F(Dispatch, AbsentKeyIsNamedInTableOrder) {
    for (const auto& s : COMMANDS) {
        for (size_t i = 0; i < s.args.size(); ++i) {
            // An optional flag may be left out, so its absence gives no error to compare.
            if (s.args[i].second == Arg::OptBool) continue;
            json args = good_args(s);
            args.erase(s.args[i].first);
            EXPECT_EQ(error_of(s.name, args), missing(s.name, s.args[i].first));
            // Every later argument is left unchecked once one fails.
            for (size_t j = i + 1; j < s.args.size(); ++j) args[s.args[j].first] = json::array();
            // An array fits none of the kinds, so a check in another order would report one of the
            // later keys. With `exe` erased from node_start, `cwd` to `portForwarding` are all
            // arrays and the error must still name `exe`.
            EXPECT_EQ(error_of(s.name, args), missing(s.name, s.args[i].first));
        }
    }
}

TEST_F(Dispatch, MismatchedTypesNameWhatWasFoundAndExpected) {
    struct Case {
        const char* cmd;
        const char* key;
        json value;
        const char* reason;
    };
    // Integers, booleans and strings are quoted in the reason with their value, while null,
    // sequence and map are named by type alone. The u32 cases show that neither "1" nor true is
    // converted to a number.
    const Case cases[] = {
        {"node_tx_find", "hash", 5, "invalid type: integer `5`, expected a string"},
        {"node_tx_find", "hash", nullptr, "invalid type: null, expected a string"},
        {"gui_write", "name", json::array(), "invalid type: sequence, expected a string"},
        {"node_read_channel", "n", "1", "invalid type: string \"1\", expected u32"},
        {"node_read_channel", "n", true, "invalid type: boolean `true`, expected u32"},
        {"node_read_channel", "n", json::object(), "invalid type: map, expected u32"},
        {"node_start", "portForwarding", "yes", "invalid type: string \"yes\", expected a boolean"},
        {"node_start", "portForwarding", 1, "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        // The search result is dereferenced unchecked, so each case must use a name from COMMANDS.
        // One side is made a std::string because comparing two `const char*` would compare
        // addresses.
        const CommandRow& s =
            *std::find_if(COMMANDS.begin(), COMMANDS.end(),
                          [&](const CommandRow& x) { return x.name == std::string(c.cmd); });
        json args = good_args(s);
        args[c.key] = c.value;
        EXPECT_EQ(error_of(c.cmd, args), "invalid args `" + std::string(c.key) + "` for command `" +
                                             c.cmd + "`: " + c.reason);
    }
}

TEST_F(Dispatch, UnsignedLimitsAsTheReaderSeesThem) {
    // Values given as JSON text, so numbers are classified exactly as a caller's text would be.
    for (const char* ok : {"0", "1", "4294967295"}) {
        // No node runs in this fixture, so the handler's own refusal proves that the number passed
        // the argument check. 4294967295 is 2^32 - 1, the largest u32.
        EXPECT_EQ(error_of("node_set_active", json::parse(std::string("{\"id\":") + ok + "}")),
                  "that wallet's node is not running")
            << ok;
    }
    // 1.0 and 1e0 are whole in value but parse as floating point and are refused. 4294967296 is
    // one past the u32 range. 18446744073709551616 is 2^64, too large for the parser's 64-bit
    // integers, so it arrives as floating point.
    for (const char* bad : {"-1", "1.5", "1.0", "1e0", "4294967296", "18446744073709551616",
                            "\"1\"", "null", "false", "[1]"}) {
        std::string err =
            error_of("node_set_active", json::parse(std::string("{\"id\":") + bad + "}"));
        EXPECT_TRUE(err.starts_with("invalid args `id` for command `node_set_active`: ")) << bad;
        EXPECT_NE(err.find("expected u32"), std::string::npos) << err;
    }
}

TEST_F(Dispatch, ThePortForwardingFlagMayBeAbsentOrNull) {
    // A file that exists but cannot run: the body is reached and fails in the spawn.
    std::string exe = "/proc/self/cmdline";
    json args = {{"id", 1}, {"exe", exe}, {"cwd", ""}, {"port", ""}, {"peer", ""}, {"mode", ""}};
    // Variant 0 leaves the key out, 1 sends null, 2 and 3 send a boolean. All four must get as far
    // as the spawn; a refused flag would give an "invalid args" text instead.
    for (int variant = 0; variant < 4; ++variant) {
        json a = args;
        if (variant == 1) a["portForwarding"] = nullptr;
        if (variant == 2) a["portForwarding"] = true;
        if (variant == 3) a["portForwarding"] = false;
        std::string err = error_of("node_start", a);
        EXPECT_TRUE(err.starts_with("Failed to start '/proc/self/cmdline': ")) << err;
    }
    json peerless = args;
    peerless.erase("peer");
    EXPECT_EQ(error_of("node_start", peerless), missing("node_start", "peer"));
}

TEST_F(Dispatch, BytesPayloadFailsOnTheFirstArgument) {
    json bytes = json::binary({1, 2, 3});
    EXPECT_EQ(error_of("node_read_channel", bytes),
              "invalid args `name` for command `node_read_channel`: command node_read_channel "
              "expected a value for key name but the IPC call used a bytes payload");
    // A command without arguments never looks at the payload.
    EXPECT_EQ(*call("node_running", bytes), json(false));
}

// These arguments reach the node as one input line each, so a break inside one would make the rest
// a line of its own. The refusal is part of the argument check: it is reported here although no
// wallet is active.
TEST_F(Dispatch, LineBreaksInNodeBoundTextAreRefused) {
    for (const auto& s : COMMANDS) {
        for (const auto& [key, kind] : s.args) {
            if (kind != Arg::Line) continue;
            // "\0x" is given with its length because the plain constructor stops at the NUL and
            // would yield an empty string, which is a valid value.
            for (std::string bad : {std::string("a\nb"), std::string("a\r"), std::string("\0x", 2),
                                    std::string("\n")}) {
                json args = good_args(s);
                args[key] = bad;
                EXPECT_EQ(error_of(s.name, args), "invalid args `" + std::string(key) +
                                                      "` for command `" + s.name +
                                                      "`: line breaks are not allowed");
            }
        }
    }
}

TEST_F(Dispatch, AnswersWithoutAnyNode) {
    const std::vector<std::string> node_ops = {
        "node_status",        "node_balance",    "node_my_channels",    "node_read_channel",
        "node_write_channel", "node_send_coins", "node_wallet_ops",     "node_tx_recent",
        "node_tx_find",       "node_peers",      "node_seed",           "mining_start_solo",
        "mining_start",       "mining_stop",     "mining_solo_hashrate"};
    for (const auto& s : COMMANDS) {
        json args = good_args(s);
        // Unknown keys must be ignored: with `extra` present the answer is still the wallet error.
        args["extra"] = {{"ignored", true}};
        if (std::find(node_ops.begin(), node_ops.end(), s.name) != node_ops.end()) {
            EXPECT_EQ(error_of(s.name, args), "no active wallet") << s.name;
        }
    }
    // The address check comes after the wallet check.
    EXPECT_EQ(error_of("node_tx_recent", {{"address", "zz"}, {"limit", 1}}), "no active wallet");
    EXPECT_EQ(error_of("node_tx_find", {{"hash", ""}}), "no active wallet");
    // The name and the empty text are refused on their own account once a wallet is active, so
    // this answer shows which check runs first.
    EXPECT_EQ(error_of("node_write_channel",
                       {{"name", "BAD!"}, {"text", ""}, {"fee", "x"}, {"password", "0"}}),
              "no active wallet");
    for (const char* unlock : {"wallet_create", "wallet_restore"}) {
        EXPECT_EQ(error_of(unlock, json::object()), "no wallet is being unlocked");
    }
    EXPECT_EQ(error_of("wallet_mnemonic", {{"words", " a b\n"}}), "no wallet is being unlocked");
    EXPECT_EQ(error_of("wallet_password", {{"pw", "Password1"}}), "no wallet is being unlocked");
    EXPECT_EQ(*call("node_running", json::object()), json(false));
    EXPECT_EQ(*call("node_address", json::object()), json(nullptr));
    EXPECT_EQ(*call("pending_address", json::object()), json(nullptr));
    EXPECT_EQ(call("node_log", json::object())->dump(), "[]");
    EXPECT_EQ(*call("node_stop", json::object()), json(nullptr));
    // Null in place of an object is accepted by a command that takes no arguments.
    EXPECT_EQ(*call("node_cancel_pending", nullptr), json(nullptr));
    EXPECT_EQ(call("gui_read_all", json::object())->dump(), "{}");
    EXPECT_EQ(call("app_session", json::object())->dump(), R"({"active":null,"nodes":[]})");
    EXPECT_EQ(error_of("node_set_active", {{"id", 7}}), "that wallet's node is not running");
    // A blank `cwd` stands for the main wallet folder, and that refusal comes first: the empty
    // `exe` is not what gets reported.
    EXPECT_EQ(error_of("wallet_wipe", {{"exe", ""}, {"cwd", " \t"}}),
              "refusing to wipe the main wallet folder");
    EXPECT_EQ(error_of("gui_write", {{"name", "a/b"}, {"data", ""}}), "bad save name");
}
