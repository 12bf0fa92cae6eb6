// Checks made before a command writes anything to a node: the node reads a command's argument
// lines one after another and, once it refuses one, reads the rest as menu choices. So every
// argument the node could refuse is checked here by the node's own rule, and the refusal is
// answered with the text the user would have got from the node's reply.
//
//   if (auto bad = check_send_coins(to, amount, fee, pw)) return std::unexpected(*bad);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/handle.h"

namespace varnok::app {

// The error or result text the reply classification makes of `reply` (output lines of the
// node) for an operation of `kind` that the next menu ends.
std::string classified_reply(NodeOp kind, const std::vector<std::string>& reply);
inline std::string classified_reply(NodeOp kind, const std::string& reply) {
    return classified_reply(kind, std::vector<std::string>{reply});
}

// nullopt when the node takes every argument up to the password.
std::optional<std::string> check_write_channel(std::string_view name, std::string_view text,
                                               std::string_view fee, std::string_view password);
std::optional<std::string> check_send_coins(std::string_view to, std::string_view amount,
                                            std::string_view fee, std::string_view password);
// `own_address`: the node's wallet address, which it offers as the default login.
std::optional<std::string> check_pool_mining(std::string_view host, std::string_view account,
                                             std::string_view own_address);
// A lite node refuses mining without reading the thread count.
std::optional<std::string> check_mining_mode(bool lite, bool pool);

// Mining threads above MINING_THREADS_PER_CPU per logical processor are refused: a count the
// machine cannot run only exhausts its memory.
inline constexpr uint32_t MINING_THREADS_PER_CPU = 4;
std::optional<std::string> check_mining_threads(uint32_t threads);

// The node's default pool address: POOL_HOST, else its built-in endpoint.
std::string default_pool_host();

}  // namespace varnok::app
