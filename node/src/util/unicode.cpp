/*
 * Walks UTF-8 text character by character with ICU. All helpers but valid_utf8 share
 * for_each_char, which carries on past ill-formed bytes, while valid_utf8 stops at the first.
 * Offsets are in bytes and fall between characters, so the views cut from them never split one.
 */
#include "util/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace varnok::unicode {

namespace {

// Calls f(code_point, start, end) for each character; ill-formed bytes give U+FFFD.
template <class F>
void for_each_char(std::string_view text, F&& f) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t len = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < len) {
        int32_t start = i;
        UChar32 c;
        // Moves i past the character, or past the ill-formed bytes with c negative, so each turn
        // makes progress.
        U8_NEXT(s, i, len, c);
        if (c < 0) c = 0xFFFD;
        f(c, static_cast<size_t>(start), static_cast<size_t>(i));
    }
}

bool white(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

}  // namespace

bool valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t len = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c < 0) return false;
    }
    return true;
}

std::vector<std::string_view> split_white_space_views(std::string_view text) {
    std::vector<std::string_view> out;
    size_t piece_start = 0;
    bool in_piece = false;
    for_each_char(text, [&](UChar32 c, size_t start, size_t) {
        if (white(c)) {
            // The piece ends where this white space starts; further white space in the same run
            // finds in_piece false and adds nothing.
            if (in_piece) out.push_back(text.substr(piece_start, start - piece_start));
            in_piece = false;
        } else if (!in_piece) {
            in_piece = true;
            piece_start = start;
        }
    });
    // A piece that reaches the end of the text has no white space after it to close it.
    if (in_piece) out.push_back(text.substr(piece_start));
    return out;
}

std::vector<std::string> split_white_space(std::string_view text) {
    std::vector<std::string> out;
    // Never regrown: moving short pieces would leave their bytes in the released storage,
    // and the pieces are often the words of a seed phrase.
    out.reserve(text.size() / 2 + 1);
    // Each piece has at least one byte and needs a separator before the next, so the reserve is
    // enough: "a b c" has 5 bytes and 3 pieces, and 5 / 2 + 1 is 3.
    for (std::string_view piece : split_white_space_views(text)) out.emplace_back(piece);
    return out;
}

std::string_view trim_start(std::string_view text) {
    size_t first = text.size();
    for_each_char(text, [&](UChar32 c, size_t start, size_t) {
        // text.size() stands for "none found yet", as no character starts there; text of white
        // space alone thus gives an empty view.
        if (first == text.size() && !white(c)) first = start;
    });
    return text.substr(first);
}

std::string_view trim(std::string_view text) {
    size_t first = text.size();
    size_t last = 0;
    for_each_char(text, [&](UChar32 c, size_t start, size_t end) {
        if (white(c)) return;
        if (first == text.size()) first = start;
        // Moves on with each character that is not white, so it ends up just past the last one:
        // for " ab " first is 1 and last is 3.
        last = end;
    });
    // With nothing but white space last is still 0, and last - first would wrap.
    if (first == text.size()) return text.substr(0, 0);
    return text.substr(first, last - first);
}

size_t scalar_count(std::string_view text) {
    size_t n = 0;
    for_each_char(text, [&](UChar32, size_t, size_t) { ++n; });
    return n;
}

bool has_uppercase(std::string_view text) {
    bool found = false;
    for_each_char(text, [&](UChar32 c, size_t, size_t) {
        if (u_hasBinaryProperty(c, UCHAR_UPPERCASE)) found = true;
    });
    return found;
}

}  // namespace varnok::unicode
