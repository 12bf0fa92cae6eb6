/*
 * Asks the local gateway over UPnP to forward a TCP port to this node and returns the external
 * endpoint as text. One attempt finds the local IPv4 address, searches for a gateway by SSDP,
 * takes the control URL from its device description and makes two SOAP calls: one adds the
 * mapping, the next asks for the external address. Failures travel up as readable text until
 * upnp_map_port reduces them to an empty result. Attempts share no state, and upnp_task repeats
 * them because a mapping lasts only as long as its lease.
 */
#include "p2p/upnp/upnp.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "p2p/tunables.h"
#include "p2p/upnp/upnp_http.h"

namespace varnok {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using upnp::HttpUrl;

// --- settings ---------------------------------------------------------------------------------

UpnpConfig upnp_config_from_env() {
    // Three fields come from the environment; the targets and time limits keep the defaults of
    // UpnpConfig.
    UpnpConfig cfg;
    cfg.upnp = UPNP.get();
    cfg.require_upnp = REQUIRE_UPNP.get();
    cfg.self_addr = SELF_ADDR.get();
    return cfg;
}

// --- local address probe ----------------------------------------------------------------------
namespace {

// Lets the system choose the source address it would use toward `target` and reads it back from
// the socket. Every call here is synchronous, so the private io_context never has to run.
std::optional<asio::ip::address_v4> probe_route(const asio::ip::udp::endpoint& target) {
    asio::io_context ctx;
    asio::ip::udp::socket socket(ctx);
    boost::system::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) return std::nullopt;
    socket.bind({asio::ip::address_v4::any(), 0}, ec);
    if (ec) return std::nullopt;
    // A UDP connect only picks the route and the source address; no datagram leaves.
    socket.connect(target, ec);
    if (ec) return std::nullopt;
    auto local = socket.local_endpoint(ec);
    // An unspecified address means that no source was chosen, and a gateway could not forward to
    // it.
    if (ec || !local.address().is_v4() || local.address().is_unspecified()) return std::nullopt;
    return local.address().to_v4();
}

}  // namespace

std::optional<asio::ip::address_v4> local_ip_probe() {
    return local_ip_probe(UpnpConfig{}.probe_target);
}

std::optional<asio::ip::address_v4> local_ip_probe(const asio::ip::udp::endpoint& target) {
    try {
        return probe_route(target);
    } catch (const std::exception&) {
        // The loop's own descriptors could not be had (for instance none left).
        return std::nullopt;
    }
}

// --- gateway search ---------------------------------------------------------------------------
namespace {

constexpr char IGD_DEVICE_TYPE[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr char WANIP_SERVICE[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr std::size_t SSDP_ANSWER_CAP = 4096;  // longer datagrams are cut to this
constexpr std::size_t DESCRIPTION_CAP = 131072;
constexpr std::size_t SOAP_ANSWER_CAP = 16384;
// Bounds the description reads of one search; once 32 locations are noted, further answers are
// passed over until a wait runs out.
constexpr std::size_t TRIED_LOCATIONS_CAP = 32;

// The LOCATION of an SSDP answer ("HTTP/1.1 200 OK" and headers, over UDP).
std::optional<std::string> ssdp_location(std::string_view datagram) {
    http::response_parser<http::empty_body> parser;
    parser.header_limit(static_cast<uint32_t>(SSDP_ANSWER_CAP));
    parser.eager(false);
    boost::beast::error_code ec;
    parser.put(asio::buffer(datagram.data(), datagram.size()), ec);
    // Whether the header is complete decides, not `ec`: an answer cut off before its blank line
    // counts as having no location.
    if (!parser.is_header_done() || parser.get().result() != http::status::ok) return std::nullopt;
    // Field names compare without regard to case, so "Location" is found as well.
    auto it = parser.get().find("LOCATION");
    if (it == parser.get().end()) return std::nullopt;
    std::string_view value = it->value();
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

// Frees what miniupnpc allocates for a parsed description.
struct UrlsGuard {
    // Zeroed first, so the destructor finds null pointers wherever GetUPNPUrls filled nothing in.
    UPNPUrls urls{};
    ~UrlsGuard() { FreeUPNPUrls(&urls); }
};

// The WANIPConnection control URL named by the device description at `location`.
asio::awaitable<std::expected<HttpUrl, std::string>> read_description(std::string location,
                                                                      milliseconds limit) {
    // The location came in a datagram from the network, so control characters are escaped before
    // it enters an error text.
    const std::string shown = "description " + escape_control(location);
    auto url = upnp::parse_http_url(location);
    if (!url) co_return std::unexpected(url.error());
    auto reply = co_await upnp::http_get(*url, limit, DESCRIPTION_CAP);
    if (!reply) co_return std::unexpected(shown + ": " + reply.error());
    if (reply->status != 200)
        co_return std::unexpected(shown + ": HTTP status " + std::to_string(reply->status));

    IGDdatas data{};
    // The cast to int cannot overflow, since the body was requested with a cap of 131072 bytes.
    parserootdesc(reply->body.data(), static_cast<int>(reply->body.size()), &data);
    // miniupnpc keeps up to two connection services; the action is WANIPConnection:1's.
    const IGDdatas_service* chosen = nullptr;
    // The first matching entry wins; one with an empty control URL is passed over, so the second
    // can still be used.
    for (const IGDdatas_service* s : {&data.first, &data.second})
        if (!chosen && std::string_view(s->servicetype) == WANIP_SERVICE && s->controlurl[0])
            chosen = s;
    if (!chosen) co_return std::unexpected(shown + ": no WANIPConnection:1 service");
    if (chosen != &data.first) data.first = *chosen;  // GetUPNPUrls builds from `first`

    UrlsGuard built;
    // A relative control path such as /ctl/IPConn is joined to the base URL the description names,
    // or else to the host and port of `location`, which is why the location is passed in. The
    // final 0 means no IPv6 scope.
    GetUPNPUrls(&built.urls, &data, location.c_str(), 0);
    if (built.urls.controlURL == nullptr) co_return std::unexpected(shown + ": no control URL");
    auto control = upnp::parse_http_url(built.urls.controlURL);
    if (!control) co_return std::unexpected(shown + ": control " + control.error());
    co_return *control;
}

// Sends the M-SEARCH once and reads answers until one leads to a usable gateway: each wait for
// an answer at most answer_limit, the whole search (description reads included) search_limit.
asio::awaitable<std::expected<HttpUrl, std::string>> find_gateway(const UpnpConfig& cfg) {
    auto ex = co_await asio::this_coro::executor;
    // Fixed before the socket opens, so slow description reads use up the same time as waiting for
    // answers.
    const auto deadline = std::chrono::steady_clock::now() + cfg.search_limit;
    asio::ip::udp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
    if (ec) co_return std::unexpected("SSDP socket: " + ec.message());
    // The result in `ec` is deliberately not checked: without this option the search can still be
    // sent.
    socket.set_option(asio::ip::multicast::hops(2), ec);  // UDA's TTL; unicast ignores it

    // A named variable, because the send only refers to these bytes and they must outlive the
    // suspension.
    const std::string request = ssdp_search_request();
    auto [sec, sent] = co_await socket.async_send_to(asio::buffer(request), cfg.ssdp_target,
                                                     as_tuple(use_awaitable));
    if (sec) co_return std::unexpected("SSDP send: " + sec.message());

    // Holds the latest reason an answer was unusable, so the final error tells a silent network
    // from a gateway that answered badly.
    std::string problem = "no gateway answered";
    std::vector<std::string> tried;
    std::array<char, SSDP_ANSWER_CAP> buffer;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        asio::steady_timer timer(ex);
        // With 3 seconds allowed per answer but 1 second left of the search, the timer fires after
        // 1 second.
        timer.expires_at(std::min(now + cfg.answer_limit, deadline));
        asio::ip::udp::endpoint from;
        // The first operation to finish cancels the other, and the index tells which it was: 0 for
        // the datagram, 1 for the timer. as_tuple delivers errors as values, so a failed receive
        // also ends the wait instead of leaving it to the timer.
        auto got = co_await (
            socket.async_receive_from(asio::buffer(buffer), from, as_tuple(use_awaitable)) ||
            timer.async_wait(as_tuple(use_awaitable)));
        // One silent wait ends the search, even when the overall deadline is still ahead.
        if (got.index() == 1) break;
        auto [rec, length] = std::get<0>(got);
        if (rec) co_return std::unexpected("SSDP receive: " + rec.message());

        auto location = ssdp_location({buffer.data(), length});
        if (!location) {
            problem = "an SSDP answer without a location";
            continue;
        }
        // Gateways repeat their answer; each location is read once.
        if (std::find(tried.begin(), tried.end(), *location) != tried.end() ||
            tried.size() >= TRIED_LOCATIONS_CAP)
            continue;
        // Noted before the read, so a location that fails is not tried again when the gateway
        // repeats its answer.
        tried.push_back(*location);
        auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time may have rounded down to 0 ms or gone negative since the check at the
        // top of the loop, so it is raised to 1 ms. Answers arriving during this read wait in the
        // socket's buffer for the next round.
        auto gateway = co_await read_description(
            *location, std::min(std::max(left, milliseconds(1)), cfg.http_limit));
        if (gateway) co_return *gateway;
        problem = gateway.error();
    }
    co_return std::unexpected("no usable gateway within the limits (" + problem + ")");
}

// --- SOAP -------------------------------------------------------------------------------------

// Leaf elements of a SOAP answer by local name, as miniupnpc reads them.
class SoapValues {
public:
    explicit SoapValues(const std::string& xml) {
        ParseNameValue(xml.data(), static_cast<int>(xml.size()), &data_);
    }
    ~SoapValues() { ClearNameValueList(&data_); }
    // A copy would share the parsed list, and both destructors would free it.
    SoapValues(const SoapValues&) = delete;
    SoapValues& operator=(const SoapValues&) = delete;

    // Returns a copy of the value, so the result may outlive this object.
    std::optional<std::string> get(const char* name) {
        const char* value = GetValueFromNameValueList(&data_, name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }

private:
    NameValueParserData data_{};
};

using SoapArgs = std::vector<std::pair<std::string, std::string>>;

// Calls `action` of the WANIPConnection:1 service; the value is the answer's body. Argument
// values are our own numbers and words, so they need no XML escaping.
asio::awaitable<std::expected<std::string, std::string>> soap_call(const HttpUrl& control,
                                                                   const char* action,
                                                                   const SoapArgs& args,
                                                                   milliseconds limit) {
    std::string envelope =
        "<?xml version=\"1.0\"?>\r\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
    // The prefix u is bound to the same service type that the SOAPAction header names below; the
    // two must agree for the gateway to accept the call.
    envelope += std::string(action) + " xmlns:u=\"" + WANIP_SERVICE + "\">";
    for (const auto& [name, value] : args) envelope += "<" + name + ">" + value + "</" + name + ">";
    envelope += "</u:" + std::string(action) + "></s:Body></s:Envelope>\r\n";
    // The double quotes are part of the header value, as SOAP 1.1 requires.
    std::string soap_action = "\"" + std::string(WANIP_SERVICE) + "#" + action + "\"";

    auto reply = co_await upnp::soap_post(control, std::move(soap_action), std::move(envelope),
                                          limit, SOAP_ANSWER_CAP);
    if (!reply) co_return std::unexpected(std::string(action) + ": " + reply.error());
    SoapValues values(reply->body);
    // Checked before the HTTP status, because a refused action normally arrives as status 500 with
    // the UPnP error in its body. A port conflict is thus reported as error 718 rather than as a
    // bare 500.
    if (auto code = values.get("errorCode"))
        co_return std::unexpected(std::string(action) + " refused: error " + escape_control(*code));
    if (reply->status != 200)
        co_return std::unexpected(std::string(action) + ": HTTP status " +
                                  std::to_string(reply->status));
    co_return std::move(reply->body);
}

// The cheap local checks come first, so nothing is sent when UPnP is off or no local address
// exists to forward to.
asio::awaitable<std::expected<std::string, std::string>> try_map(uint16_t port,
                                                                 const UpnpConfig& cfg) {
    if (!cfg.upnp) co_return std::unexpected("UPnP is off");
    auto local = local_ip_probe(cfg.probe_target);
    if (!local) co_return std::unexpected("no local IPv4 address");
    auto control = co_await find_gateway(cfg);
    if (!control) co_return std::unexpected(control.error());

    const std::string port_text = std::to_string(port);
    // The order matters, since UPnP expects arguments in the order the service defines, and a
    // vector keeps it. An empty remote host admits connections from any address. External and
    // internal port are the same, so the endpoint returned below can use `port`.
    const SoapArgs mapping = {
        {"NewRemoteHost", ""},
        {"NewExternalPort", port_text},
        {"NewProtocol", "TCP"},
        {"NewInternalPort", port_text},
        {"NewInternalClient", local->to_string()},
        {"NewEnabled", "1"},
        {"NewPortMappingDescription", UPNP_MAPPING_DESCRIPTION},
        {"NewLeaseDuration", std::to_string(UPNP_LEASE_SECS)},
    };
    auto added = co_await soap_call(*control, "AddPortMapping", mapping, cfg.http_limit);
    if (!added) co_return std::unexpected(added.error());

    // From here on a failure leaves the mapping to run out with its lease.
    auto answer = co_await soap_call(*control, "GetExternalIPAddress", {}, cfg.http_limit);
    if (!answer) co_return std::unexpected(answer.error());
    // The temporary parser lives until the end of this statement, and get has copied the value by
    // then.
    auto text = SoapValues(*answer).get("NewExternalIPAddress");
    if (!text || text->empty()) co_return std::unexpected("gateway gave no external address");
    boost::system::error_code ec;
    auto external = asio::ip::make_address(*text, ec);
    if (ec || external.is_unspecified())
        co_return std::unexpected("gateway gave an unusable external address " +
                                  escape_control(*text));
    // An IPv6 address needs brackets, or its last group could not be told from the port.
    if (external.is_v6()) co_return "[" + external.to_string() + "]:" + port_text;
    co_return external.to_string() + ":" + port_text;
}

}  // namespace

// MX lets devices delay their answers by up to 3 seconds, so an answer_limit shorter than that can
// miss a gateway. The HOST line is fixed text and stays the same when cfg.ssdp_target points
// elsewhere. The closing empty line ends the request.
std::string ssdp_search_request() {
    return std::string(
               "M-SEARCH * HTTP/1.1\r\n"
               "HOST: 239.255.255.250:1900\r\n"
               "ST: ") +
           IGD_DEVICE_TYPE +
           "\r\n"
           "MAN: \"ssdp:discover\"\r\n"
           "MX: 3\r\n"
           "\r\n";
}

// Takes `cfg` by value: this coroutine's frame owns the copy that try_map refers to across all its
// suspensions.
asio::awaitable<std::expected<std::string, std::string>> upnp_try_map(uint16_t port,
                                                                      UpnpConfig cfg) {
    try {
        // Awaited inside the try block, so an exception thrown after a suspension is caught here
        // too.
        co_return co_await try_map(port, cfg);
    } catch (const std::exception& e) {
        // Only resource exhaustion throws here; the mapping is then simply unavailable.
        co_return std::unexpected(std::string("UPnP client error: ") + e.what());
    }
}

// For callers that only need to know whether there is an endpoint; the reason for a failure is
// dropped.
asio::awaitable<std::optional<std::string>> upnp_map_port(uint16_t port, UpnpConfig cfg) {
    auto mapped = co_await upnp_try_map(port, std::move(cfg));
    if (!mapped) co_return std::nullopt;
    co_return std::move(*mapped);
}

// Waits before it maps, so the first request goes out one full period after the start. The renewal
// period has to be shorter than the lease, or the mapping lapses between rounds. A failed renewal
// is ignored and tried again after the next period.
asio::awaitable<void> upnp_task(uint16_t port, std::function<UpnpConfig()> config) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // `config` is asked again for the period and once more for the mapping, so changed
        // settings take effect without a restart. With UPnP switched off the loop keeps running
        // and each attempt returns at once.
        timer.expires_after(config().renew_period);
        auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
        // The wait reports an error when it is cancelled, which is how this task ends.
        if (ec) co_return;
        (void)co_await upnp_map_port(port, config());
    }
}

}  // namespace varnok
