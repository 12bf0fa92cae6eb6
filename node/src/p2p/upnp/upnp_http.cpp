/*
 * Splits an http URL into the parts a request needs and runs one HTTP/1.1 request and answer over
 * a fresh TCP connection. parse_http_url does the splitting; http_get and soap_post build a
 * request from the resulting target and host_header, and both hand it to exchange, which resolves,
 * connects, sends, reads and shuts the socket down. Network and parse failures come back as text
 * on the error side, with the URL's own text passed through escape_control. The HTTP status is
 * handed on unjudged, so an answer with status 500 still counts as a completed exchange.
 */
#include "p2p/upnp/upnp_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <cstdio>

namespace varnok::upnp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Bytes allowed for the answer's status line and header fields; it limits the parser and also
// enters the size of the read buffer.
constexpr uint32_t HEADER_CAP = 8192;

template <class Body>
asio::awaitable<std::expected<HttpReply, std::string>> exchange(const HttpUrl& url,
                                                                http::request<Body> req,
                                                                std::chrono::milliseconds limit,
                                                                std::size_t body_cap) {
    // The authority comes from the URL's text, so it is escaped before it goes into an error
    // message.
    const std::string where = escape_control(url.host_header);
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    // as_tuple returns the error code as a value, so a failed step ends in an unexpected result
    // and not in an exception.
    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                            as_tuple(use_awaitable));
    if (rec) co_return std::unexpected("cannot resolve " + where + ": " + rec.message());

    // One deadline for connect, request and answer together.
    beast::tcp_stream stream(ex);
    stream.expires_after(limit);
    auto [cec, ep] = co_await stream.async_connect(endpoints, as_tuple(use_awaitable));
    if (cec) co_return std::unexpected("cannot connect to " + where + ": " + cec.message());
    auto [wec, written] = co_await http::async_write(stream, req, as_tuple(use_awaitable));
    if (wec) co_return std::unexpected("cannot send to " + where + ": " + wec.message());

    // The buffer's size is a hard maximum. With a body_cap of 65536 it is 8192 + 65536 + 4096 =
    // 77824 bytes, and needing more ends the read with buffer_overflow, reported below as too
    // large.
    beast::flat_buffer buffer(HEADER_CAP + body_cap + 4096);
    http::response_parser<http::string_body> parser;
    parser.header_limit(HEADER_CAP);
    parser.body_limit(body_cap);
    auto [rdec, read] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    if (rdec == beast::error::timeout)
        co_return std::unexpected("no complete answer from " + where + " in time");
    if (rdec == http::error::body_limit || rdec == http::error::header_limit ||
        rdec == http::error::buffer_overflow)
        co_return std::unexpected("answer from " + where + " too large");
    if (rdec) co_return std::unexpected("bad answer from " + where + ": " + rdec.message());
    // The answer is complete by now, so an error here, such as the peer having closed first,
    // changes nothing.
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return HttpReply{parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace

std::expected<HttpUrl, std::string> parse_http_url(std::string_view text) {
    auto bad = [&](std::string_view why) {
        return std::unexpected("URL " + escape_control(text) + " " + std::string(why));
    };
    auto parsed = urls::parse_absolute_uri(text);
    if (!parsed) return bad("is malformed");
    const urls::url_view& u = *parsed;
    if (u.scheme_id() != urls::scheme::http) return bad("is not http");
    HttpUrl out;
    switch (u.host_type()) {
        case urls::host_type::ipv4:
            out.host = u.host_ipv4_address().to_string();
            break;
        case urls::host_type::ipv6:
            // The resolver wants the address without brackets; host_header below keeps them, as
            // the Host field needs.
            out.host = u.host_ipv6_address().to_string();
            break;
        case urls::host_type::name:
            // Percent escapes have no place in a gateway's host name.
            if (u.encoded_host().find('%') != std::string_view::npos || u.encoded_host().empty())
                return bad("has an unusable host");
            out.host = std::string(u.encoded_host());
            break;
        default:
            return bad("has an unusable host");
    }
    out.host_header = std::string(u.encoded_host_and_port());
    // A colon with nothing after it still counts as a port and is refused as empty. Without a
    // colon the default of 80 stays. 70000 fits the unsigned value but fails the range test, so
    // the cast cannot truncate.
    if (u.has_port()) {
        std::string_view p = u.port();
        unsigned value = 0;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
        if (p.empty() || ec != std::errc{} || end != p.data() + p.size() || value == 0 ||
            value > 65535)
            return bad("has a bad port");
        out.port = static_cast<uint16_t>(value);
    }
    // Path and query stay percent-encoded, so an encoded space or line break cannot split the
    // request line.
    out.target = std::string(u.encoded_path());
    if (out.target.empty()) out.target = "/";
    if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
    return out;
}

// The URL is taken by value: it lives in this coroutine's frame while exchange, which holds only a
// reference, is suspended.
asio::awaitable<std::expected<HttpReply, std::string>> http_get(HttpUrl url,
                                                                std::chrono::milliseconds limit,
                                                                std::size_t body_cap) {
    http::request<http::empty_body> req{http::verb::get, url.target, 11};
    req.set(http::field::host, url.host_header);
    req.set(http::field::connection, "close");
    co_return co_await exchange(url, std::move(req), limit, body_cap);
}

asio::awaitable<std::expected<HttpReply, std::string>> soap_post(HttpUrl url,
                                                                 std::string soap_action,
                                                                 std::string envelope,
                                                                 std::chrono::milliseconds limit,
                                                                 std::size_t body_cap) {
    http::request<http::string_body> req{http::verb::post, url.target, 11};
    req.set(http::field::host, url.host_header);
    req.set(http::field::connection, "close");
    req.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
    req.set("SOAPAction", soap_action);
    req.body() = std::move(envelope);
    // Sets Content-Length from the body, so it must come after the body is assigned.
    req.prepare_payload();
    co_return co_await exchange(url, std::move(req), limit, body_cap);
}

}  // namespace varnok::upnp
