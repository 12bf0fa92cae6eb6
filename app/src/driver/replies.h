// Classification of the node's replies to sends, posts, mining and the seed request, and the
// stripping of the node's field prompts. A parser takes the message (the trimmed line without
// its ">" prompt run) and writes the slots of the running operation; the caller holds the
// NodeState mutex. None fails: a line that does not fit is ignored.
#pragma once

#include <string>
#include <string_view>

#include "driver/handle.h"

namespace varnok::app {

// Drops the ">" run and the node's field prompts (English and Russian) from the start.
std::string strip_prompts(std::string_view text);
// The same, as a view into `text`. Before a machine line the read-channel item's two prompts
// are stripped as well.
std::string_view strip_prompts_view(std::string_view text, bool before_machine_line = false);
void parse_seed_reply_line(NodeShared& shared, std::string_view message);
void parse_command_reply_line(NodeShared& shared, std::string_view message);
std::string mining_start_reply_text(std::string_view text);
// The start's answer when a miner already runs.
inline constexpr std::string_view MINING_ALREADY_RUNNING_TEXT = "Mining is already running.";
std::string mining_stop_reply_text(std::string_view text);
std::string map_send_reply_error(std::string_view text);

}  // namespace varnok::app
