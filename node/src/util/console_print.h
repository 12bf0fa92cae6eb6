// Whole lines to standard output or standard error; a failed write ends the process.
//
//   print_or_die(stdout, "Found block #" + height + ": " + hash + "\n");
#pragma once

#include <cstdio>
#include <string_view>

namespace varnok {

// Writes the text and flushes the stream; fatal "failed printing to {}: {}" on failure.
void print_or_die(std::FILE* stream, std::string_view text);

}  // namespace varnok
