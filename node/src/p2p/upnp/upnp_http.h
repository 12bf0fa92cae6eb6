// The UPnP client's HTTP side: strict http URLs and one bounded request/answer exchange.
//
// The gateway is treated as hostile: every exchange has a time limit covering connect, request
// and answer, and the answer's header and body have byte limits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "log/escape.h"

namespace varnok::upnp {

struct HttpUrl {
    std::string host;         // name or address, IPv6 without brackets
    std::string host_header;  // authority as written in the URL
    uint16_t port = 80;
    std::string target;  // path and query, at least "/"
};

// Absolute "http" URLs only, with a host and a port from 1 to 65535 when one is written.
[[nodiscard]] std::expected<HttpUrl, std::string> parse_http_url(std::string_view text);

struct HttpReply {
    unsigned status = 0;
    std::string body;
};

// GET of `url`; the answer's body may hold at most `body_cap` bytes.
[[nodiscard]] boost::asio::awaitable<std::expected<HttpReply, std::string>> http_get(
    HttpUrl url, std::chrono::milliseconds limit, std::size_t body_cap);

// POST of a SOAP envelope with the given SOAPAction header value.
[[nodiscard]] boost::asio::awaitable<std::expected<HttpReply, std::string>> soap_post(
    HttpUrl url, std::string soap_action, std::string envelope, std::chrono::milliseconds limit,
    std::size_t body_cap);

}  // namespace varnok::upnp
