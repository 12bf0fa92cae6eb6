#include "log/escape.h"

#include <cstdint>
#include <cstdio>

namespace varnok {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t utf8_len(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    uint8_t c = b(i);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;
        if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
        return 4;
    }
    return 0;
}

void append_hex_byte(std::string& out, uint8_t v) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", v);
    out += buf;
}

}  // namespace

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        size_t n = utf8_len(text, i);
        if (n == 0) {
            append_hex_byte(out, c);
            ++i;
            continue;
        }
        if (n == 1) {
            switch (c) {
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        append_hex_byte(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
        } else if (n == 2 && c == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0) {
            // C1 controls U+0080..U+009F, among them NEL, which some readers take as a line end
            char buf[10];
            std::snprintf(buf, sizeof buf, "\\u{%04x}", static_cast<uint8_t>(text[i + 1]));
            out += buf;
        } else if (n == 3 && c == 0xE2 && static_cast<uint8_t>(text[i + 1]) == 0x80 &&
                   (static_cast<uint8_t>(text[i + 2]) == 0xA8 ||
                    static_cast<uint8_t>(text[i + 2]) == 0xA9)) {
            // line and paragraph separators
            out += static_cast<uint8_t>(text[i + 2]) == 0xA8 ? "\\u{2028}" : "\\u{2029}";
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

}  // namespace varnok
