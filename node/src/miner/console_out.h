// Whole lines to standard output or standard error; a failed write ends the process.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "log/escape.h"

namespace varnok {

// Writes the text and flushes the stream; fatal "failed printing to {}: {}" on failure.
void print_or_die(std::FILE* stream, std::string_view text);

}  // namespace varnok
