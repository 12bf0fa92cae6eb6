// Parsers of the node's status, balance and connected-nodes listings. Each takes the message
// (the trimmed line without its ">" prompt run) and writes the slots of the running operation;
// the caller holds the NodeState mutex. None fails: a line that does not fit is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "driver/handle.h"

namespace varnok::app {

void store_sync_figures(NodeShared& shared, uint64_t local, uint64_t network,
                        std::optional<uint64_t> blocks_left, std::optional<bool> synced);
// `body` is the machine-readable line from its "@@" on.
void apply_status_block(NodeShared& shared, std::string_view body);
void parse_status_text_line(NodeShared& shared, std::string_view message);
void parse_balance_line(NodeShared& shared, std::string_view message);
void parse_peers_line(NodeShared& shared, std::string_view message);

}  // namespace varnok::app
