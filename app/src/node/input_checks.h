// Checks made before a command writes anything to a node: the node reads a command's argument
// lines one after another and, once it refuses one, reads the rest as menu choices. So every
// argument the node could refuse is checked here by the node's own rule, and the refusal is
// answered with the text the user would have got from the node's reply.
//
//   if (auto bad = check_send_coins(to, amount, fee, pw)) return std::unexpected(*bad);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "node/handle.h"

namespace varnok::app {

// The error or result text the reply classification makes of `reply` (one output line of the
// node) for an operation of `kind` finished by the next menu header.
std::string classified_reply(NodeOp kind, std::string_view reply);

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

// The node's default pool address: POOL_HOST, else its built-in endpoint.
std::string default_pool_host();

}  // namespace varnok::app
