#include "log/escape.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace varnok {

namespace {

void append_hex_byte(std::string& out, uint8_t v) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", v);
    out += buf;
}

}  // namespace

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < len) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c < 0) {
            // One escaped byte at a time, so every byte of an ill-formed run is shown.
            append_hex_byte(out, s[start]);
            i = start + 1;
            continue;
        }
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
                    append_hex_byte(out, static_cast<uint8_t>(c));
                } else if ((c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029) {
                    // C1 controls (NEL among them) and the line and paragraph separators,
                    // which some readers take as a line end
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%04x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out.append(
                        text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
                }
        }
    }
    return out;
}

}  // namespace varnok
