/*
 * Carries the console dialogue: text goes out through checked writers, answers come in as trimmed
 * UTF-8 lines, and values are turned into text and back. Text written here ends in write_or_die,
 * which treats a failed write as fatal, while the input functions build on read_trimmed and differ
 * in how they report a failed read. Amounts are unsigned 128-bit counts of atoms with 18 decimal
 * places per coin. UTC dates are computed here, local ones by the C library.
 */
#include "main/console.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>

#include "log/log.h"
#include "util/fdio.h"
#include "util/unicode.h"
#include "wallet/file.h"
#include "wire.h"

namespace varnok {

namespace {

constexpr Atoms ATOMS_PER_COIN = 1000000000000000000ull;
constexpr Atoms ATOMS_MAX = ~static_cast<Atoms>(0);

void write_or_die(std::ostream& out, std::string_view name, std::string_view text) {
    // Cleared first so that a code left by an earlier call is not reported as the cause of this
    // failure.
    errno = 0;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
        int err = errno;
        fatal(fmt("failed printing to {}: {}", name,
                  err ? os_error_text(err) : std::string("write failed")));
    }
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last, so January and February belong
    // to the year before. 1970-01-01 becomes day 306 of year 1969, giving 4 * 146097 + 135080 -
    // 719468 = 0.
    y -= m <= 2;
    // Shifting negative years by 399 makes the truncating division round down, so year -1 lands in
    // era -1 and yoe stays within 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t y;
    unsigned m, d;
};

Civil civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Leap days are taken out before dividing by 365. For 1970-01-01, doe is 135080 and (135080 -
    // 92 + 3 - 0) / 365 gives 369, which with era 4 is the March-based year 1969.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

// The calendar the time texts can show: years -262143 to 262142.
const int64_t MIN_SECS = days_from_civil(-262143, 1, 1) * 86400;
const int64_t MAX_SECS = days_from_civil(262143, 1, 1) * 86400 - 1;

std::string date_time_text(int64_t y, unsigned mo, unsigned d, int h, int mi, int s) {
    return zero_pad(y, 4) + "-" + zero_pad(mo, 2) + "-" + zero_pad(d, 2) + " " + zero_pad(h, 2) +
           ":" + zero_pad(mi, 2) + ":" + zero_pad(s, 2);
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
    }
    return true;
}

// Decimal digits to a 128-bit number; nullopt on overflow.
std::optional<Atoms> digits_to_u128(std::string_view s) {
    Atoms v = 0;
    for (char ch : s) {
        unsigned d = static_cast<unsigned>(ch - '0');
        // Tests before multiplying, since the product would wrap unnoticed. With a limit of 255,
        // 25 followed by 6 would be refused (25 > 24) and 25 followed by 5 accepted.
        if (v > (ATOMS_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::string pad_left(std::string_view s, size_t width) {
    std::string out(width > s.size() ? width - s.size() : 0, ' ');
    return out.append(s);
}

std::string pad_right(std::string_view s, size_t width) {
    std::string out(s);
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

// The width counts digits without the sign, so -5 at width 4 gives -0005. Negating as unsigned
// keeps the smallest int64_t from overflowing.
std::string zero_pad(int64_t v, size_t width) {
    std::string digits =
        std::to_string(v < 0 ? -static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return v < 0 ? "-" + digits : digits;
}

std::string hex_pad(uint64_t v, size_t width) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    // Runs at least once so that 0 still gives a digit.
    do {
        out.insert(out.begin(), DIGITS[v & 15]);
        v >>= 4;
    } while (v != 0);
    if (out.size() < width) out.insert(0, width - out.size(), '0');
    return out;
}

Console& process_console() {
    static Console c{process_wallet_io(), stdout_is_terminal};
    return c;
}

bool stdout_is_terminal() {
    return ::isatty(1) == 1;
}

void say(Console& c, std::string_view text) {
    write_or_die(c.io.out, "stdout", text);
}

void sayln(Console& c, std::string_view text) {
    say(c, std::string(text) + '\n');
}

void say_err(Console& c, std::string_view text) {
    write_or_die(c.io.err, "stderr", text);
}

void errln(Console& c, std::string_view text) {
    say_err(c, std::string(text) + '\n');
}

void flush_out(Console& c) {
    c.io.out.flush();
    // A failed flush leaves the stream in an error state, which the next write_or_die would take
    // for a failure of its own and end the process.
    c.io.out.clear();
}

std::optional<std::string> read_trimmed(Console& c) {
    auto line = c.io.in.read_line();
    if (!line || !unicode::valid_utf8(*line)) return std::nullopt;
    return std::string(unicode::trim(*line));
}

std::optional<std::string> ask(Console& c, std::string_view prompt) {
    say(c, prompt);
    flush_out(c);
    return read_trimmed(c);
}

// The caller cannot tell a failed read from an empty answer; ask keeps the two apart.
std::string prompt_line(Console& c, std::string_view prompt) {
    return ask(c, prompt).value_or(std::string());
}

std::string prompt_with_default(Console& c, std::string_view label, std::string_view def) {
    std::string answer = prompt_line(c, fmt("{} [{}]: ", label, def));
    return answer.empty() ? std::string(def) : answer;
}

bool input_ended(Console& c) {
    return c.io.in.ended();
}

// Values are written as they are, so one with blanks or line ends must be encoded first, as
// item_read_channel does with hex_of_text.
std::string machine_line(std::string_view kind, const MachineFields& fields) {
    std::string line = fmt("@@{}@@", kind);
    for (const auto& [k, v] : fields) line += fmt(" {}={}", k, v);
    line += '\n';
    return line;
}

void emit_machine_block(Console& c, std::string_view kind, const MachineFields& fields) {
    if (c.stdout_is_console()) return;
    say(c, machine_line(kind, fields));
}

void box_header(Console& c, std::string_view title) {
    std::string rule;
    for (int i = 0; i < 60; ++i) rule += "\u2550";
    std::string text = "\n";
    text += fmt("{}{}{}\n", ACCENT, rule, RESET);
    text += fmt("{}  {}{}\n", TITLE, title, RESET);
    text += fmt("{}{}{}\n", ACCENT, rule, RESET);
    say(c, text);
}

void box_row(Console& c, std::string_view label, std::string_view value) {
    sayln(c, "  " + pad_right(std::string(label) + ":", 18) + " " + std::string(value));
}

// Leading zeros of the fraction must be restored before trailing ones go: 1050000000000000000
// atoms split into 1 and 50000000000000000, which is padded to 050000000000000000 and trimmed to
// give 1.05.
std::string format_amount(Atoms atoms) {
    std::string whole = u128_to_string(atoms / ATOMS_PER_COIN);
    Atoms frac = atoms % ATOMS_PER_COIN;
    if (frac == 0) return whole;
    std::string f = u128_to_string(frac);
    f.insert(0, 18 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    return whole + "." + f;
}

// Empty text is 0. A plus sign and a bare final point pass (+5, 5.), but .5 is refused because the
// whole part needs a digit. More than 18 decimals are refused, not rounded.
std::optional<Atoms> parse_amount(std::string_view text) {
    std::string_view t = unicode::trim(text);
    if (t.empty()) return 0;
    size_t dot = t.find('.');
    std::string_view int_part = t.substr(0, dot);
    std::string_view frac_part;
    if (dot != std::string_view::npos) {
        frac_part = t.substr(dot + 1);
        if (frac_part.find('.') != std::string_view::npos) return std::nullopt;
    }
    if (!int_part.empty() && int_part.front() == '+') int_part.remove_prefix(1);
    if (!all_digits(int_part)) return std::nullopt;
    if (frac_part.size() > 18) return std::nullopt;
    if (!frac_part.empty() && !all_digits(frac_part)) return std::nullopt;
    auto whole = digits_to_u128(int_part);
    if (!whole) return std::nullopt;
    std::string frac(frac_part);
    // Zeros on the right scale the fraction to atoms: 05 becomes 050000000000000000. The result is
    // 18 checked digits, which fit easily, so the conversion below is dereferenced without a test.
    frac.append(18 - frac.size(), '0');
    Atoms f = *digits_to_u128(frac);
    // The overflow test is arranged as a division so that it cannot wrap itself.
    if (*whole > (ATOMS_MAX - f) / ATOMS_PER_COIN) return std::nullopt;
    return *whole * ATOMS_PER_COIN + f;
}

std::expected<H256, std::string> parse_hex32(std::string_view text) {
    std::string_view t = unicode::trim(text);
    while (t.starts_with("0x")) t.remove_prefix(2);
    while (t.starts_with("0X")) t.remove_prefix(2);
    auto bytes = from_hex(t);
    if (!bytes) return std::unexpected(std::string("invalid hex"));
    if (bytes->size() != 32) {
        return std::unexpected(std::string("expected 32 bytes of hex (64 characters)"));
    }
    return H256::from_slice(*bytes);
}

std::string format_unix_time(uint64_t secs) {
    if (secs == 0) return "-";
    int64_t s = static_cast<int64_t>(secs);
    if (s < MIN_SECS || s > MAX_SECS) return std::to_string(secs);
    time_t t = static_cast<time_t>(s);
    struct tm tm {};
    if (!::localtime_r(&t, &tm)) return std::to_string(secs);
    return date_time_text(static_cast<int64_t>(tm.tm_year) + 1900,
                          static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string format_utc_time(int64_t secs) {
    if (secs < MIN_SECS || secs > MAX_SECS) return std::to_string(secs);
    // Rounds down for times before 1970 so that rem stays within 0..86399. For -1 this gives day
    // -1 and rem 86399, which is 1969-12-31 23:59:59.
    int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    int64_t rem = secs - days * 86400;
    Civil cd = civil_from_days(days);
    return date_time_text(cd.y, cd.m, cd.d, static_cast<int>(rem / 3600),
                          static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60)) +
           " UTC";
}

Atoms add_saturating(Atoms a, Atoms b) {
    Atoms s = a + b;
    // An unsigned sum that wrapped is smaller than either operand, so one comparison finds it.
    return s < a ? ATOMS_MAX : s;
}

std::string hex32(const std::array<uint8_t, 32>& bytes) {
    return to_hex(ByteView(bytes.data(), bytes.size()));
}

std::string hex_of_text(std::string_view text) {
    return to_hex(as_bytes(text));
}

std::string utf8_or(ByteView bytes, std::string_view replacement) {
    if (!is_utf8(bytes)) return std::string(replacement);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string human_text(std::string_view text) {
    std::string escaped = escape_control(text);
    std::string out;
    out.reserve(escaped.size());
    for (char ch : escaped) {
        // Looks at the output so far, not at the input: in a run of three the second is replaced,
        // the output then ends in 0, and the third stays, giving @\x40@.
        if (ch == '@' && !out.empty() && out.back() == '@') {
            out += "\\x40";
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace varnok
