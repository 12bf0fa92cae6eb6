/*
 * Predicts which argument a node would refuse and returns the text the user would then see, or
 * nullopt to let the command go on. The checks for writing, sending and pool mining follow the
 * order of the node's questions, adding each prompt to an imitated reply line until one argument
 * fails. That line goes through the same line processor as real output, on a scratch state, so no
 * running node or lock is involved. The mode and thread checks return their own texts directly.
 */
#include "driver/input_checks.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "console_protocol.h"
#include "driver/lines.h"
#include "main/actions.h"
#include "main/console.h"
#include "main/menu.h"
#include "main/miner_start.h"
#include "sig.h"
#include "types.h"
#include "util/unicode.h"

namespace varnok::app {

using namespace console_text;

namespace {

// A password read as a menu choice after a refusal the checks cannot see (the balance) would
// run that item; no wallet password is one (they have at least eight characters).
std::optional<std::string> check_password(NodeOp kind, std::string_view password) {
    // Trimmed first, so a menu number typed with blanks around it is caught as well.
    if (!parse_menu_choice(unicode::trim(password))) return std::nullopt;
    return classified_reply(
        kind, "> " + std::string(PASSWORD_PROMPT) + "Wrong wallet password. Try again.");
}

}  // namespace

// An error takes precedence over a result, and the text is empty when the processor set neither.
std::string classified_reply(NodeOp kind, const std::vector<std::string>& reply) {
    NodeShared s;
    s.op_kind = kind;
    const SeedKey no_key{};
    for (const std::string& line : reply) process_node_line(s, line, false, no_key);
    // Stands in for the menu a node prints after a refusal, which ends the operation.
    process_node_line(s, MENU_HEADER, false, no_key);
    if (s.op_error) return *s.op_error;
    return s.op_result.value_or(std::string());
}

std::optional<std::string> check_write_channel(std::string_view name, std::string_view text,
                                               std::string_view fee, std::string_view password) {
    constexpr NodeOp K = NodeOp::WriteChannel;
    std::string reply = "> " + std::string(CHANNEL_NAME_PROMPT);
    if (!valid_channel_name(unicode::trim(name))) {
        return classified_reply(K, reply +
                                       "Invalid channel name. Only [a-z0-9], length 1..32, "
                                       "is allowed.");
    }
    reply += MESSAGE_TEXT_PROMPT;
    if (text.empty()) return classified_reply(K, reply + "Message is empty \u2014 canceled.");
    // The limit counts bytes, not characters: "é" in UTF-8 uses two. Unlike the name and the fee,
    // the text is measured untrimmed.
    if (text.size() > MESSAGE_TEXT_LIMIT) {
        return classified_reply(K, reply + "Message too long: " + std::to_string(text.size()) +
                                       " bytes. Limit: " + std::to_string(MESSAGE_TEXT_LIMIT) +
                                       " bytes.");
    }
    reply += CHANNEL_FEE_PROMPT;
    if (!parse_amount(unicode::trim(fee))) return classified_reply(K, reply + "Invalid fee.");
    return check_password(K, password);
}

std::optional<std::string> check_send_coins(std::string_view to, std::string_view amount,
                                            std::string_view fee, std::string_view password) {
    constexpr NodeOp K = NodeOp::SendCoins;
    std::string reply = "> " + std::string(RECIPIENT_PROMPT);
    std::string_view t = unicode::trim(to);
    // A "0x" prefix is not stripped here, so a prefixed address has 66 characters and is refused,
    // unlike the login in check_pool_mining.
    if (t.size() != 64 || !h256_from_hex(t)) return classified_reply(K, reply + "Invalid hex.");
    reply += AMOUNT_PROMPT;
    if (!parse_amount(unicode::trim(amount))) return classified_reply(K, reply + "Invalid amount.");
    reply += FEE_PROMPT;
    if (!parse_amount(unicode::trim(fee))) return classified_reply(K, reply + "Invalid fee.");
    return check_password(K, password);
}

std::string default_pool_host() {
    return default_pool_endpoint();
}

std::optional<std::string> check_pool_mining(std::string_view host, std::string_view account,
                                             std::string_view own_address) {
    constexpr NodeOp K = NodeOp::MiningStart;
    std::string def = default_pool_host();
    std::string reply = "> " + std::string(POOL_ADDRESS_LABEL) + " [" + def + "]: ";
    std::string_view pool = unicode::trim(host);
    if (pool.empty()) pool = def;
    // Trimmed again because the default may have replaced the host, and it could itself be blank.
    if (unicode::trim(pool).empty()) {
        return classified_reply(K, reply + "Pool address is not specified.");
    }
    reply += std::string(LOGIN_LABEL) + " [" + std::string(own_address) + "]: ";
    std::string_view login = unicode::trim(account);
    // An empty answer accepts the offered default, the node's own address, so there is nothing to
    // check.
    if (login.empty()) return std::nullopt;
    // The node strips every leading "0x", then every leading "0X".
    while (login.starts_with("0x")) login.remove_prefix(2);
    while (login.starts_with("0X")) login.remove_prefix(2);
    // The order of stripping matters: "0x0X" before 64 digits passes, but "0X0x" loses only its
    // "0X", keeps 66 characters and is refused.
    if (login.size() != 64 || !from_hex(login)) {
        return classified_reply(
            K, reply + "Invalid account/login. A hex64 wallet address is required.");
    }
    return std::nullopt;
}

// `pool` only selects the wording; a node that is not lite passes either way.
std::optional<std::string> check_mining_mode(bool lite, bool pool) {
    if (!lite) return std::nullopt;
    return pool ? "Pool mining is disabled in Lite wallet node mode."
                : "Mining is disabled in Lite wallet node mode.";
}

std::optional<std::string> check_mining_threads(uint32_t threads) {
    // hardware_concurrency() may return 0 when the count is unknown; one processor is then
    // assumed, giving a limit of 4. With 8 processors, 32 threads pass and 33 are refused.
    const uint64_t cpus = std::max(1u, std::thread::hardware_concurrency());
    const uint64_t most = MINING_THREADS_PER_CPU * cpus;
    if (threads <= most) return std::nullopt;
    return "Too many mining threads: at most " + std::to_string(most) + " (" +
           std::to_string(MINING_THREADS_PER_CPU) + " per logical processor).";
}

}  // namespace varnok::app
