// The console's streams and the text forms every menu item shares: writing to standard output
// and error (a failed write is fatal), reading one trimmed answer, the machine-readable lines
// for the desktop application, the screen boxes and colours, and the value formats (amounts,
// 32-byte hex, times, counts).
//
//   Console& c = process_console();
//   auto n = ask(c, "How many? [20]: ");          // nullopt when the read failed
//   emit_machine_block(c, "WALLET_ADDR", {{"addr", hex}});   // only when stdout is no terminal
//
// Main thread, except say_err, which the Ctrl+C thread uses too.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console_protocol.h"
#include "log/escape.h"
#include "types.h"
#include "util/fdio.h"
#include "wallet/io.h"

namespace varnok {

struct Console {
    WalletIo& io;  // the same reader and streams the wallet's dialogue uses
    // Standard output is a terminal; asked afresh for every machine line.
    std::function<bool()> stdout_is_console;
};

// Standard input, output and error of the process; the console test is isatty(1).
Console& process_console();
bool stdout_is_terminal();

inline constexpr std::string_view ACCENT = "\x1b[38;2;0;168;255m";
inline constexpr std::string_view TITLE = "\x1b[38;2;90;210;255m";
inline constexpr std::string_view RESET = "\x1b[0m";
inline constexpr std::string_view DIM = "\x1b[2m";

// --- text building (the compiler has no std::format) ---
namespace detail {
inline std::string text_of(std::string_view s) {
    return std::string(s);
}
inline std::string text_of(const char* s) {
    return s;
}
inline std::string text_of(const std::string& s) {
    return s;
}
inline std::string text_of(bool b) {
    return b ? "true" : "false";
}
template <std::integral T>
requires(!std::same_as<T, bool>) std::string text_of(T v) {
    return std::to_string(v);
}
}  // namespace detail

// The pattern with each "{}" replaced by the next argument's text.
template <class... A>
std::string fmt(std::string_view pattern, const A&... args) {
    const std::string parts[] = {std::string(), detail::text_of(args)...};
    std::string out;
    size_t next = 1;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
            next < std::size(parts)) {
            out += parts[next++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}
// Blanks added on the left (right-aligned) or right (left-aligned) up to the width.
std::string pad_left(std::string_view s, size_t width);
std::string pad_right(std::string_view s, size_t width);
// Decimal with leading zeros to the width; lower-case hex with leading zeros to the width.
std::string zero_pad(int64_t v, size_t width);
std::string hex_pad(uint64_t v, size_t width);

// --- output ---
void say(Console& c, std::string_view text);
void sayln(Console& c, std::string_view text);
// Standard error; the caller ends lines itself.
void say_err(Console& c, std::string_view text);
void errln(Console& c, std::string_view text);
// Flushes standard output; a failure is ignored.
void flush_out(Console& c);

// --- input ---
// One line, trimmed of white space. Nullopt when the read failed or the line is not UTF-8;
// end of input gives "".
std::optional<std::string> read_trimmed(Console& c);
// The prompt (no line end), a flush, then read_trimmed.
std::optional<std::string> ask(Console& c, std::string_view prompt);
// ask, with a failed read as "".
std::string prompt_line(Console& c, std::string_view prompt);
// "label [default]: "; an empty answer gives the default.
std::string prompt_with_default(Console& c, std::string_view label, std::string_view def);
// True when the last read found the end of standard input (or the reader failed for good).
bool input_ended(Console& c);

// --- machine-readable lines ---
using MachineFields = std::vector<std::pair<std::string, std::string>>;
// "@@KIND@@ key=value ...\n".
std::string machine_line(std::string_view kind, const MachineFields& fields);
// Writes the line as one unit, only when standard output is not a terminal.
void emit_machine_block(Console& c, std::string_view kind, const MachineFields& fields = {});

// --- boxes ---
void box_header(Console& c, std::string_view title);
// Two blanks, "label:" padded to 18 characters, a blank, the value.
void box_row(Console& c, std::string_view label, std::string_view value);

// --- value formats ---
std::string format_amount(Atoms atoms);
std::optional<Atoms> parse_amount(std::string_view text);
// Trimmed, leading "0x"/"0X" removed; "invalid hex" or
// "expected 32 bytes of hex (64 characters)".
[[nodiscard]] std::expected<H256, std::string> parse_hex32(std::string_view text);
// Local time "%Y-%m-%d %H:%M:%S"; "-" for 0; decimal outside the calendar.
std::string format_unix_time(uint64_t secs);
// "%Y-%m-%d %H:%M:%S UTC"; decimal outside the calendar.
std::string format_utc_time(int64_t secs);
// a + b, or the largest amount when the sum does not fit.
Atoms add_saturating(Atoms a, Atoms b);
// Lower-case hex of 32 raw bytes (extra fields, keys).
std::string hex32(const std::array<uint8_t, 32>& bytes);
// Lower-case hex of the text's bytes.
std::string hex_of_text(std::string_view text);
// Bytes as UTF-8 text, or the replacement when they are not valid UTF-8.
std::string utf8_or(ByteView bytes, std::string_view replacement);
// Outside text for a human line: escape_control, and no "@@" left (the second "@" becomes
// \x40), since the desktop application reads any line that holds "@@" as a machine line.
std::string human_text(std::string_view text);

}  // namespace varnok
