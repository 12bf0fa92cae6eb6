// Whole lines to standard output or standard error; a failed write ends the process.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace varnok {

// Writes the text and flushes the stream; fatal "failed printing to {}: {}" on failure.
void print_or_die(std::FILE* stream, std::string_view text);

}  // namespace varnok

namespace varnok {

// Text from outside (a pool, a peer, a file) made safe for one log or console line: control
// characters (C0, DEL, C1) become \n, \r, \t or \u{..} escapes, and a backslash is doubled.
std::string escape_control(std::string_view text);

}  // namespace varnok
