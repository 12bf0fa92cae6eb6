// The two JSON exports of the menu: the wallet's sent transfers (17) and a range of blocks
// (18), each written to a file the user names.
//
//   item_export_blocks(c, chain);   // asks the range and the path, writes the file
//
// Main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "chain/chain.h"
#include "main/console.h"

namespace varnok {

void item_export_sent(Console& c, Chain& chain);
void item_export_blocks(Console& c, Chain& chain);
// The JSON texts the exports write (no final line end).
std::string sent_transfers_json(Chain& chain, const H256& from);
std::string blocks_json(Chain& chain, uint64_t from, uint64_t to);
// Writes through "<path>.tmp" and a rename, as an ordinary new file (0666 less the umask);
// nothing is left behind on failure. Refuses the wallet file and anything inside the
// chain database folder.
[[nodiscard]] std::expected<void, std::string> write_export(const std::string& path,
                                                            const std::string& text);

}  // namespace varnok
