// Taking a command's arguments out of its JSON argument object.
//
//   auto n = arg_u32(args, "node_read_channel", "n");   // error: "invalid args `n` for ..."
//
// Every text and integer argument is required; `portForwarding` is the one optional boolean.
// Errors have the form "invalid args `KEY` for command `NAME`: REASON".
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::app {

// "invalid args `key` for command `cmd`: " + reason.
std::string arg_error(std::string_view cmd, std::string_view key, std::string_view reason);

// A JSON string, unchanged.
[[nodiscard]] std::expected<std::string, std::string> arg_text(const nlohmann::json& args,
                                                               std::string_view cmd,
                                                               std::string_view key);
// A JSON string that holds no CR, LF or NUL: text that goes to a node as one input line.
[[nodiscard]] std::expected<std::string, std::string> arg_line(const nlohmann::json& args,
                                                               std::string_view cmd,
                                                               std::string_view key);
// A JSON integer from 0 to 4294967295 written without fraction or exponent.
[[nodiscard]] std::expected<uint32_t, std::string> arg_u32(const nlohmann::json& args,
                                                           std::string_view cmd,
                                                           std::string_view key);
// true or false; null or an absent key give nullopt.
[[nodiscard]] std::expected<std::optional<bool>, std::string> arg_opt_bool(
    const nlohmann::json& args, std::string_view cmd, std::string_view key);

// Whether the text could reach a node as more than one line (CR, LF or NUL inside).
bool has_line_break(std::string_view text);
// The refusal of such a text: "... : line breaks are not allowed".
std::string line_break_error(std::string_view cmd, std::string_view key);

}  // namespace varnok::app
