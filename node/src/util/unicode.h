// Small Unicode helpers over UTF-8 text, backed by ICU: white space, scalar counts, case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnok::unicode {

// Well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view text);
// Pieces between runs of White_Space characters; no empty pieces.
std::vector<std::string> split_white_space(std::string_view text);
// The same pieces as views into `text`, for text that holds no secret.
std::vector<std::string_view> split_white_space_views(std::string_view text);
// Text without leading and trailing White_Space characters.
std::string_view trim(std::string_view text);
// Text without leading White_Space characters.
std::string_view trim_start(std::string_view text);
// Number of Unicode scalar values.
size_t scalar_count(std::string_view text);
// At least one character with the Uppercase property.
bool has_uppercase(std::string_view text);

}  // namespace varnok::unicode
