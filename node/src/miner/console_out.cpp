/*
 * Prints text to a C stream, ending the process when that fails, and escapes control characters so
 * that text stays on one line.
 */
#include "miner/console_out.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "log/log.h"

namespace varnok {

void print_or_die(std::FILE* stream, std::string_view text) {
    // Flushing here brings out errors that buffering would hide until later; empty text still
    // flushes.
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() ||
        std::fflush(stream) != 0) {
        const char* name = stream == stderr ? "stderr" : "stdout";
        fatal(std::string("failed printing to ") + name + ": " + std::strerror(errno));
    }
}

}  // namespace varnok

namespace varnok {

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [&](unsigned v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", v);
        out += buf;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Doubling the backslash keeps a literal \n in the input distinct from an escaped line
        // feed.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            hex(c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            hex(static_cast<unsigned char>(text[++i]));  // a C1 control in UTF-8
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace varnok
