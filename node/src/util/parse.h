// Readers of small texts shared by the node and the desktop app: a strict decimal number and
// the host and port of a "host:port" or "[host]:port" text.
//
//   parse_decimal_u64("+12")                        // 12
//   parse_decimal_u64("+12", PlusSign::Refused)     // none
//   split_host_port("[::1]:1111")                   // host "::1", port 1111, bracketed
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnok {

enum class PlusSign { Allowed, Refused };

// One or more ASCII digits (leading zeros allowed) with a value that fits in 64 bits, after
// one optional '+' when `plus` allows it. No blanks, no '-'; anything else gives none.
std::optional<uint64_t> parse_decimal_u64(std::string_view text, PlusSign plus = PlusSign::Allowed);

// The parts of "host:port" or "[host]:port": the host without brackets and a decimal port
// of at most 65535 (leading zeros allowed, no sign). Without brackets the port follows the
// last colon; with them it follows the first "]:". None when the text has no such form.
struct HostPort {
    std::string_view host;
    uint16_t port = 0;
    bool bracketed = false;
};
std::optional<HostPort> split_host_port(std::string_view text);

}  // namespace varnok
