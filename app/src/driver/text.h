// Text helpers of the driver's parsers: Unicode White_Space trimming and splitting, Unicode
// lower-casing (ICU), ASCII case changes and the floating-point reading of node output (whole
// numbers are read with parse_decimal_u64 of util/parse.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::app {

// Without leading and trailing White_Space characters.
std::string_view trim_ws(std::string_view text);
std::string_view trim_ws_start(std::string_view text);
// Pieces between runs of White_Space; no empty pieces.
std::vector<std::string_view> split_ws(std::string_view text);
// Unicode lower case (root locale); invalid UTF-8 comes out as U+FFFD.
std::string unicode_lower(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// True when the first character of the text is White_Space.
bool starts_with_ws(std::string_view text);
// Optional sign, decimal digits with optional fraction and exponent, or inf/infinity/nan in any
// case; nothing else.
std::optional<double> parse_f64_text(std::string_view text);
std::string remove_commas(std::string_view text);
// Text after the first `start` up to the first `end` after it (or to the end).
std::optional<std::string> text_between(std::string_view text, std::string_view start,
                                        std::string_view end);
// Trimmed, a leading "0x"/"0X" dropped, ASCII lower case.
std::string normalize_hex_text(std::string_view text);

}  // namespace varnok::app
