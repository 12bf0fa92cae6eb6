// Parsers of the node's human-readable replies: the reply classification of sends, posts,
// mining and the seed request, the status, balance and peers listings, and the transaction
// views. Each takes the message (the trimmed line without its ">" prompt run) and writes the
// slots of the running operation; the caller holds the NodeState mutex. None fails: a line
// that does not fit is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "node/handle.h"

namespace varnok::app {

// ---- reply classification ----

// Drops the ">" run and the node's field prompts (English and Russian) from the start.
std::string strip_prompts(std::string_view text);
// The same, as a view into `text`.
std::string_view strip_prompts_view(std::string_view text);
void parse_seed_reply_line(NodeShared& shared, std::string_view message);
void parse_command_reply_line(NodeShared& shared, std::string_view message);
std::string mining_start_reply_text(std::string_view text);
std::string mining_stop_reply_text(std::string_view text);
std::string map_send_reply_error(std::string_view text);

// ---- status, balance, peers ----

void store_sync_figures(NodeShared& shared, uint64_t local, uint64_t network,
                        std::optional<uint64_t> blocks_left, std::optional<bool> synced);
// `body` is the machine-readable line from its "@@" on.
void apply_status_block(NodeShared& shared, std::string_view body);
void parse_status_text_line(NodeShared& shared, std::string_view message);
void parse_balance_line(NodeShared& shared, std::string_view message);
void parse_peers_line(NodeShared& shared, std::string_view message);

// ---- transaction views ----

void parse_recent_tx_line(NodeShared& shared, std::string_view message);
void parse_tx_detail_line(NodeShared& shared, std::string_view message);
void collect_wallet_op_line(NodeShared& shared, std::string_view message);

}  // namespace varnok::app
