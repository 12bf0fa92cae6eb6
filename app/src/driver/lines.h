// The node output line processor: folds one output line of a child into its NodeShared, and
// the small readers of machine-readable lines ("@@KIND@@ key=value ...") it uses.
//
// All of it runs on the reader threads with the NodeState mutex held; nothing here blocks,
// takes a lock or fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/handle.h"

namespace varnok::app {

using SeedKey = std::array<uint8_t, 32>;

// Applies one line (UTF-8, without its line end and terminal escapes). True when the line must
// not reach the web interface (the seed box, a hidden seed-phrase line).
bool process_node_line(NodeShared& shared, std::string_view line, bool from_stderr,
                       const SeedKey& seed_key);

// Applies the unfinished line a reader holds (output without a line end yet): when it is the
// input prompt "> " of an open menu, the menu is whole (menu_ready; op_done for an operation
// the menu ended). True when that changed the state.
bool process_node_prompt(NodeShared& shared, std::string_view partial);

// Lines the node's miners print on their own time, whatever the console is answering: the
// end of a miner, a found block, a block the node's own chain refused. They answer no command.
enum class MinerLine { None, Stopped, FoundBlock, Rejected };
MinerLine miner_line(std::string_view message);

std::string strip_ansi_escapes(std::string_view text);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// The kind of a machine-readable line: the line, with the prompt run ">" and the known field
// prompts (those strip_prompts knows, and the read-channel item's two) stripped from its
// start, must begin with "@@"; the kind runs to the next "@@". Text that merely contains "@@"
// (a channel post read back, for one) is never a machine line.
std::optional<std::string> machine_line_kind(std::string_view line);
// The part of a machine-readable line from its leading "@@" on (the line without prompts).
std::optional<std::string_view> machine_line_body(std::string_view line);

// Kind between the first "@@" and the next one, anywhere in the text.
std::optional<std::string> machine_block_kind(std::string_view line);
std::optional<std::string> machine_block_field(std::string_view line, std::string_view key);
std::optional<std::string> machine_block_hex_field(std::string_view line, std::string_view key);
std::optional<std::string> decode_hex(std::string_view text);
std::string strip_hex_prefix(std::string_view text);
std::optional<uint64_t> first_number(std::string_view text);

// The trimmed line without its leading ">" run and the white space after it.
std::string message_of(std::string_view line);

}  // namespace varnok::app
