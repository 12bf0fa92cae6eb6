/*
 * Trims, splits, changes case and reads numbers for the parsers that take node output apart. White
 * space is left to the unicode helpers and full lower-casing to ICU, while the ASCII functions
 * work byte by byte. The functions share no state and can be called in any order. Trimming and
 * splitting return views, so the text passed in must outlive their results; the other text
 * functions return strings of their own.
 */
#include "driver/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/unicode.h"

namespace varnok::app {

namespace {

bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string_view trim_ws(std::string_view text) {
    return unicode::trim(text);
}

std::string_view trim_ws_start(std::string_view text) {
    return unicode::trim_start(text);
}

// Compares lengths before and after trimming the start, which also covers white space that takes
// several bytes in UTF-8.
bool starts_with_ws(std::string_view text) {
    return !text.empty() && trim_ws_start(text).size() != text.size();
}

std::vector<std::string_view> split_ws(std::string_view text) {
    return unicode::split_white_space_views(text);
}

std::string unicode_lower(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result the same for all users. Turkish rules, for one, would turn
    // "I" into a dotless letter, and searches for English phrases would miss.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Bytes outside A-Z stay as they are, so multi-byte UTF-8 characters survive and the length does
// not change.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::optional<double> parse_f64_text(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a leading "+". A second
    // sign, as in "+-5", fails below for want of digits.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    std::string word = ascii_lower(body);
    if (word == "inf" || word == "infinity") {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (word == "nan") return negative ? -std::nan("") : std::nan("");
    // digits [. digits] [e [sign] digits], at least one mantissa digit
    size_t i = 0;
    // Counts digits on both sides of the point, so "5." and ".5" pass but "." does not.
    size_t digits = 0;
    while (i < body.size() && ascii_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && ascii_digit(body[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < body.size() && ascii_digit(body[i])) ++i, ++exp_digits;
        // An exponent mark needs digits after it: "1e" and "1e+" are refused.
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    // Out of range: from_chars leaves v untouched; the nearest double is 0 or infinity.
    if (ec == std::errc::result_out_of_range) {
        // strtod needs a terminating NUL, which a view does not promise, hence the copy.
        std::string copy(body);
        v = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || p != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

// Commas go wherever they stand, with no check of the grouping: "1,234.5" becomes "1234.5".
std::string remove_commas(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != ',') out += c;
    }
    return out;
}

std::optional<std::string> text_between(std::string_view text, std::string_view start,
                                        std::string_view end) {
    size_t a = text.find(start);
    if (a == std::string_view::npos) return std::nullopt;
    a += start.size();
    // The search for `end` starts behind `start`. In "h=120 time=9" with "h=" and " ", a is 2 and
    // b is 5, which gives "120".
    size_t b = text.find(end, a);
    return std::string(
        text.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a));
}

// Drops one prefix and does not check that the rest is hexadecimal: " 0xAB12 " becomes "ab12".
std::string normalize_hex_text(std::string_view text) {
    std::string_view t = trim_ws(text);
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
    return ascii_lower(t);
}

}  // namespace varnok::app
