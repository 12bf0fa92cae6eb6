// Parsers of the node's transaction views: the recent-transactions rows, one transaction's
// detail, and the wallet-operations listing. Each takes the message (the trimmed line without
// its ">" prompt run) and writes the slots of the running operation; the caller holds the
// NodeState mutex. None fails: a line that does not fit is ignored.
#pragma once

#include <string_view>

#include "driver/handle.h"

namespace varnok::app {

void parse_recent_tx_line(NodeShared& shared, std::string_view message);
void parse_tx_detail_line(NodeShared& shared, std::string_view message);
void collect_wallet_op_line(NodeShared& shared, std::string_view message);

}  // namespace varnok::app
