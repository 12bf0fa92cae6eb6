#include "p2p/conn/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/conn/connector.h"
#include "p2p/conn/session.h"
#include "p2p/log.h"
#include "p2p/peers/books.h"
#include "p2p/peers/limits.h"
#include "p2p/tunables.h"
#include "p2p/upnp/upnp.h"

namespace varnok {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto token = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& ep) {
    std::ostringstream s;
    s << ep;
    return s.str();
}

// Binds and listens on the first endpoint that allows it; the last error when none does.
std::expected<tcp::acceptor, std::string> bind_first(const asio::any_io_executor& ex,
                                                     const std::vector<tcp::endpoint>& eps) {
    std::string last = "could not resolve to any address";
    for (const auto& ep : eps) {
        tcp::acceptor acceptor(ex);
        boost::system::error_code ec;
        acceptor.open(ep.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(ep, ec);
        if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
        if (!ec) return acceptor;
        last = ec.message();
    }
    return std::unexpected(std::move(last));
}

// Settles the advertised address; an error stops the listener.
asio::awaitable<std::expected<void, std::string>> settle_advertised(
    uint16_t port, const std::string& peers, const std::function<UpnpConfig()>& upnp_config) {
    if (auto self = SELF_ADDR.get()) {
        (void)add_to_peers_file(peers, {*self});
        self_addr_set(*self);
        add_own_addr(*self);
        co_return std::expected<void, std::string>{};
    }
    auto mapped = co_await upnp_map_port(port, upnp_config());
    if (mapped) {
        P2P_INFO("UPnP mapped TCP " + std::to_string(port) + " -> advertise " +
                 escape_control(*mapped));
        (void)add_to_peers_file(peers, {*mapped});
        self_addr_set(*mapped);
        add_own_addr(*mapped);
        asio::co_spawn(co_await asio::this_coro::executor, upnp_task(port, upnp_config),
                       asio::detached);
        co_return std::expected<void, std::string>{};
    }
    bool required = REQUIRE_UPNP.get();
    P2P_WARN("UPnP mapping failed or unavailable");
    if (required) co_return std::unexpected("UPnP required but failed");
    self_addr_set(std::nullopt);
    co_return std::expected<void, std::string>{};
}

// Inbound connections of this listener, kept so that one that has not completed its handshake
// can be shut down when a newcomer needs its slot. Each holds a duplicate of the connection's
// descriptor, closed when its session task ends, so the number always names that connection.
struct Watched {
    uint64_t order = 0;  // of acceptance
    Instant accepted;
    int fd = -1;
    bool evicted = false;
};

uint64_t accepted_count = 0;

Guarded<std::unordered_map<std::string, Watched>>& watched() {
    static auto* w = new Guarded<std::unordered_map<std::string, Watched>>;
    return *w;
}

void watch_inbound(const std::string& addr, tcp::socket& stream) {
    int fd = ::fcntl(stream.native_handle(), F_DUPFD_CLOEXEC, 0);
    auto& w = watched();
    std::lock_guard lock(w.mu);
    w.value[addr] = Watched{++accepted_count, mono_now(), fd, false};
}

void unwatch_inbound(const std::string& addr) {
    auto& w = watched();
    std::lock_guard lock(w.mu);
    auto it = w.value.find(addr);
    if (it == w.value.end()) return;
    if (it->second.fd >= 0) ::close(it->second.fd);
    w.value.erase(it);
}

// The watch of one session task, ended with the task's frame: also when the listener's loop
// is disposed of with its sessions, whose connections must then close.
class InboundWatch {
public:
    InboundWatch(std::string addr, tcp::socket& stream) : addr_(std::move(addr)) {
        watch_inbound(addr_, stream);
    }
    ~InboundWatch() { unwatch_inbound(addr_); }
    InboundWatch(const InboundWatch&) = delete;
    InboundWatch& operator=(const InboundWatch&) = delete;

private:
    std::string addr_;
};

// Whether a connection from the IP may start a session: within the caps, or (all inbound
// slots taken, the IP below its own cap) after the oldest connection still without a
// handshake has been shut down to make room. Shut-down sessions count as gone.
bool make_room(const IpAddr& ip) {
    const uint64_t max_all = MAX_INBOUND.get();
    const uint64_t max_ip = MAX_INBOUND_PER_IP.get();
    std::unordered_set<std::string> leaving;
    std::vector<std::tuple<uint64_t, Instant, std::string>> candidates;
    {
        auto& w = watched();
        std::lock_guard lock(w.mu);
        for (const auto& [addr, e] : w.value) {
            if (e.evicted) {
                leaving.insert(addr);
            } else if (e.fd >= 0) {
                candidates.emplace_back(e.order, e.accepted, addr);
            }
        }
    }
    InboundCount n = inbound_count(ip, leaving);
    if (n.same_ip >= max_ip) return false;
    if (n.all < max_all) return true;
    std::sort(candidates.begin(), candidates.end());
    for (const auto& [order, accepted, addr] : candidates) {
        // Registry lock, then the watch table's: never both at once.
        if (handshake_time(addr) || !is_connected(addr)) continue;
        auto& w = watched();
        std::lock_guard lock(w.mu);
        auto it = w.value.find(addr);
        if (it == w.value.end() || it->second.evicted) continue;
        it->second.evicted = true;
        ::shutdown(it->second.fd, SHUT_RDWR);
        const auto age =
            std::chrono::duration_cast<std::chrono::milliseconds>(mono_now() - accepted);
        P2P_INFO_FOR(addr, "inbound evicted <- " + addr + " (no handshake after " +
                               std::to_string(age.count()) + "ms, inbound slots full)");
        return n.all - 1 < max_all;
    }
    return false;
}

asio::awaitable<std::expected<void, std::string>> run_listener(
    const std::string& listen_addr, std::shared_ptr<Chain> chain,
    const std::function<UpnpConfig()>& upnp_config) {
    auto ex = co_await asio::this_coro::executor;
    const std::string peers = peers_txt_path();

    auto eps = co_await resolve_peer_text(listen_addr);
    if (!eps) co_return std::unexpected(eps.error());
    auto bound = bind_first(ex, *eps);
    if (!bound) co_return std::unexpected(bound.error());
    tcp::acceptor acceptor = std::move(*bound);
    boost::system::error_code ec;
    tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) co_return std::unexpected(ec.message());
    P2P_INFO("listening on " + endpoint_text(local));
    const uint16_t port = local.port();
    const std::string port_text = std::to_string(port);

    add_own_addr("127.0.0.1:" + port_text);
    if (auto ip = local_ip_probe()) add_own_addr(ip->to_string() + ":" + port_text);
    auto settled = co_await settle_advertised(port, peers, upnp_config);
    if (!settled) co_return settled;

    for (;;) {
        tcp::endpoint remote;
        auto [aec, stream] = co_await acceptor.async_accept(remote, token);
        if (aec) {
            // Descriptor exhaustion and the like pass; the listener keeps its port.
            P2P_WARN("accept failed: " + aec.message() + "; accepting again");
            co_await sleep_on_loop(ACCEPT_RETRY_PAUSE);
            continue;
        }
        boost::system::error_code ignored;
        stream.set_option(tcp::no_delay(true), ignored);
        const IpAddr ip = remote.address();
        const std::string remote_text = endpoint_text(remote);

        if (auto left = ban_remaining(ip)) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(*left).count();
            P2P_WARN_FOR(ip, "inbound reject <- " + remote_text + " (temp banned " +
                                 std::to_string(secs) + "s)");
            continue;
        }
        if (!make_room(ip)) {
            P2P_WARN_FOR(ip, "inbound reject <- " + remote_text +
                                 " (limits: inbound_total<= " + std::to_string(MAX_INBOUND.get()) +
                                 ", inbound_per_ip<= " + std::to_string(MAX_INBOUND_PER_IP.get()) +
                                 ")");
            continue;
        }
        P2P_INFO_FOR(ip, "inbound accepted <- " + remote_text);
        asio::co_spawn(ex, inbound_session_task(std::move(stream), remote_text, chain, ip),
                       asio::detached);
    }
}

}  // namespace

asio::awaitable<void> listener_task(std::string listen_addr, std::shared_ptr<Chain> chain,
                                    std::function<UpnpConfig()> upnp_config) {
    std::string why;
    try {
        auto failed = co_await run_listener(listen_addr, std::move(chain), upnp_config);
        why = std::move(failed.error());
    } catch (const std::exception& e) {
        // The loop's own descriptors (none left, for instance) or memory: as fatal to the
        // listener as a failed bind, and told the same way.
        why = e.what();
    }
    P2P_ERROR("listener stopped: " + escape_control(why));
}

asio::awaitable<void> inbound_session_task(tcp::socket stream, std::string peer_addr,
                                           std::shared_ptr<Chain> chain, IpAddr ip) {
    InboundWatch watch(peer_addr, stream);
    auto ended = co_await peer_session(std::move(chain), std::move(stream), peer_addr, true);
    if (!ended) {
        P2P_WARN_FOR(
            ip, "inbound session " + peer_addr + " ended: " + escape_control(ended.error().text));
        // A session that ended before its handshake, whatever the cause (a hang-up, an
        // eviction), counts: a storm of connections from one IP leads to its ban.
        if (!handshake_time(peer_addr)) {
            count_inbound_failure(ip);
        } else {
            note_inbound_failure(ip, ended.error().kind);
        }
    }
    unregister_peer(peer_addr);
}

}  // namespace varnok
