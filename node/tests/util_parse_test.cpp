// The shared text readers: the decimal number with and without a leading '+', and the split
// of "host:port" and "[host]:port" texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/parse.h"

namespace varnok {
namespace {

// The upper edge is 18446744073709551615, the largest 64-bit value. One more is refused instead of
// wrapping to 0. The whole text must be digits, so blanks on either side are refused, not trimmed.
TEST(UtilParse, DecimalNumbers) {
    constexpr auto none = std::nullopt;
    struct Case {
        const char* text;
        std::optional<uint64_t> with_plus;  // PlusSign::Allowed
        // Differs from the other column only where exactly one plus stands before valid digits;
        // everything else reads the same in both modes.
        std::optional<uint64_t> no_plus;    // PlusSign::Refused
    } cases[] = {
        {"20", 20, 20},
        {"0", 0, 0},
        {"007", 7, 7},
        {"+7", 7, none},
        {"+12", 12, none},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"+18446744073709551615", UINT64_MAX, none},
        {"18446744073709551616", none, none},
        {"99999999999999999999", none, none},
        {"", none, none},
        {"+", none, none},
        {"++1", none, none},
        {"-", none, none},
        {"-1", none, none},
        {"-3", none, none},
        {"3x", none, none},
        {"1 2", none, none},
        {" 1", none, none},
        {"1 ", none, none},
        {"\xd9\xa3", none, none},  // a digit outside ASCII
    };
    for (const auto& c : cases) {
        // The call without a mode must agree with PlusSign::Allowed, which pins the default
        // argument.
        EXPECT_EQ(parse_decimal_u64(c.text), c.with_plus) << c.text;
        EXPECT_EQ(parse_decimal_u64(c.text, PlusSign::Allowed), c.with_plus) << c.text;
        EXPECT_EQ(parse_decimal_u64(c.text, PlusSign::Refused), c.no_plus) << c.text;
    }
}

// Only the port is checked; the host is handed on as found, even when it is empty or an incomplete
// address. The port is judged by value, not length: 0001111 gives 1111, while 00065536 is out of
// range. Port 0 is accepted, and a sign or blank is refused.
TEST(UtilParse, HostPortSplit) {
    struct Case {
        const char* text;
        bool ok;
        // In rows with ok false, this and the next two fields are fillers and are not compared.
        const char* host;
        uint16_t port;
        // Tells whether the host stood in brackets, which the host text no longer shows: both
        // "[2001:db8::1]:8" and "2001:db8::1:8" give the host 2001:db8::1.
        bool bracketed;
    } cases[] = {
        {"1.2.3.4:1111", true, "1.2.3.4", 1111, false},
        {"[2001:db8::1]:8", true, "2001:db8::1", 8, true},
        {"1.2.3.4:65535", true, "1.2.3.4", 65535, false},
        {"1.2.3.4:0001111", true, "1.2.3.4", 1111, false},
        {"1.2.3:1", true, "1.2.3", 1, false},
        {"host:1", true, "host", 1, false},
        {"name.invalid:4444", true, "name.invalid", 4444, false},
        {"2001:db8::1:8", true, "2001:db8::1", 8, false},  // the last colon without brackets
        {"a:b:1", true, "a:b", 1, false},
        {"[fe80::1%eth0]:1", true, "fe80::1%eth0", 1, true},
        {":4444", true, "", 4444, false},
        {"[]:1", true, "", 1, true},
        {"1.2.3.4:0", true, "1.2.3.4", 0, false},
        {"1.2.3.4:65536", false, "", 0, false},
        {"1.2.3.4:00065536", false, "", 0, false},
        {"1.2.3.4:99999999999999999999", false, "", 0, false},
        {"1.2.3.4:", false, "", 0, false},
        {"1.2.3.4:+1", false, "", 0, false},
        {"1.2.3.4:-1", false, "", 0, false},
        {"1.2.3.4: 1", false, "", 0, false},
        {"1.2.3.4:1 ", false, "", 0, false},
        {"1.2.3.4:http", false, "", 0, false},
        {"127.0.0.1", false, "", 0, false},
        {"no-port", false, "", 0, false},
        {"", false, "", 0, false},
        {"[::1]", false, "", 0, false},
        {"[::1]x:4444", false, "", 0, false},
        {"[a]:b]:1", false, "", 0, false},  // the port follows the first "]:"
    };
    for (const auto& c : cases) {
        auto r = split_host_port(c.text);
        // Compares success with the expected outcome first, so past the next line the row is one
        // that should parse and has a result to read.
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (!r) continue;
        EXPECT_EQ(r->host, c.host) << c.text;
        EXPECT_EQ(r->port, c.port) << c.text;
        EXPECT_EQ(r->bracketed, c.bracketed) << c.text;
    }
}

}  // namespace
}  // namespace varnok
