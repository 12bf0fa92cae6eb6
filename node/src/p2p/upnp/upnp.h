// Port mapping on the home router (UPnP IGD) and the local address probe.
//
//   UpnpConfig cfg = upnp_config_from_env();
//   std::optional<std::string> advertised = co_await upnp_map_port(port, cfg);
//   if (advertised) co_spawn(executor, upnp_task(port), detached);
//
// Everything runs as coroutines on the caller's event loop: the gateway search, the description
// read and the SOAP calls wait on the network without blocking the loop, each bounded in time
// and in the bytes taken from the gateway. Nothing here logs; the caller logs the outcome.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace varnok {

inline constexpr char UPNP_MAPPING_DESCRIPTION[] = "varnok-p2p";
inline constexpr uint32_t UPNP_LEASE_SECS = 3600;

// What the UPnP client needs. The first three fields come from the environment; the rest are
// the protocol's fixed values, which tests aim at a fake gateway on loopback and shorten.
struct UpnpConfig {
    bool upnp = true;           // VARNOK_UPNP: mapping is tried
    bool require_upnp = false;  // VARNOK_REQUIRE_UPNP: a failed mapping stops the listener
    std::optional<std::string> self_addr;  // VARNOK_SELF_ADDR: advertised as is, no mapping

    // Where the M-SEARCH goes (the SSDP multicast group).
    boost::asio::ip::udp::endpoint ssdp_target{boost::asio::ip::make_address_v4("239.255.255.250"),
                                               1900};
    // Public address the probe "connects" a UDP socket to; nothing is ever sent to it.
    boost::asio::ip::udp::endpoint probe_target{boost::asio::ip::make_address_v4("1.1.1.1"), 80};
    std::chrono::milliseconds search_limit{10000};  // the whole gateway search
    std::chrono::milliseconds answer_limit{5000};   // one wait for an answer
    std::chrono::milliseconds http_limit{5000};     // one HTTP exchange with the gateway
    std::chrono::milliseconds renew_period{1500000};
};

// Reads VARNOK_UPNP (flag, default true), VARNOK_REQUIRE_UPNP (flag, default false) and
// VARNOK_SELF_ADDR (text) from the process environment; the other fields keep their defaults.
UpnpConfig upnp_config_from_env();

// The node's primary local IPv4 address: the source address the system picks for a route to
// the target. Sends nothing and does not wait on the network.
std::optional<boost::asio::ip::address_v4> local_ip_probe();
std::optional<boost::asio::ip::address_v4> local_ip_probe(
    const boost::asio::ip::udp::endpoint& target);

// The SSDP search datagram, byte for byte.
std::string ssdp_search_request();

// Searches a gateway, maps TCP `port` to this host's `port` for UPNP_LEASE_SECS, then asks the
// external address. The value is the address to advertise, "IP:port"; the error says which step
// failed (gateway text in it is escaped). With cfg.upnp false it returns at once, no traffic.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> upnp_try_map(
    uint16_t port, UpnpConfig cfg);

// upnp_try_map without the reason.
boost::asio::awaitable<std::optional<std::string>> upnp_map_port(uint16_t port, UpnpConfig cfg);

// Renews the mapping for ever: every renew_period, the whole upnp_map_port again, its result
// ignored. `config` is read before each wait and again for each attempt, so a change of
// VARNOK_UPNP counts from the next attempt. Ends only when its loop is stopped or destroyed.
boost::asio::awaitable<void> upnp_task(uint16_t port,
                                       std::function<UpnpConfig()> config = upnp_config_from_env);

}  // namespace varnok
