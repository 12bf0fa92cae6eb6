/*
 * Reads numbers and host:port texts without copying: the host is a view into the caller's text,
 * which must outlive it.
 */
#include "util/parse.h"

namespace varnok {

std::optional<uint64_t> parse_decimal_u64(std::string_view text, PlusSign plus) {
    if (plus == PlusSign::Allowed && text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, which could wrap: at 1844674407370955161 a digit 5
        // gives exactly UINT64_MAX and passes, a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<HostPort> split_host_port(std::string_view text) {
    HostPort out;
    std::string_view port;
    if (text.starts_with('[')) {
        size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        // In "[::1]:1111" close is 4, so the host is the 3 characters from index 1 and the port
        // starts at 6.
        out.host = text.substr(1, close - 1);
        out.bracketed = true;
        port = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        out.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    auto p = parse_decimal_u64(port, PlusSign::Refused);
    if (!p || *p > 65535) return std::nullopt;
    out.port = static_cast<uint16_t>(*p);
    return out;
}

}  // namespace varnok
