#include "p2p/conn/listener.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/conn/connector.h"
#include "p2p/conn/session.h"
#include "p2p/net_log.h"
#include "p2p/peers/books.h"
#include "p2p/peers/limits.h"
#include "p2p/tunables.h"
#include "p2p/upnp/upnp.h"

namespace varnok {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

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

// Inbound connections of this listener, kept so that one can be shut down when a newcomer
// needs its slot. Each holds a duplicate of the connection's descriptor, closed when its
// session task ends, so the number always names that connection.
struct Watched {
    uint64_t order = 0;  // of acceptance
    Instant accepted;
    int fd = -1;
    bool evicted = false;
    IpAddr ip;
    std::optional<Instant> last_useful;  // the last block or admitted item it delivered
};

uint64_t accepted_count = 0;

Guarded<std::unordered_map<std::string, Watched>>& watched() {
    static auto* w = new Guarded<std::unordered_map<std::string, Watched>>;
    return *w;
}

void watch_inbound(const std::string& addr, tcp::socket& stream, const IpAddr& ip) {
    int fd = ::fcntl(stream.native_handle(), F_DUPFD_CLOEXEC, 0);
    auto& w = watched();
    std::lock_guard lock(w.mu);
    w.value[addr] = Watched{++accepted_count, mono_now(), fd, false, ip, std::nullopt};
}

bool was_evicted(const std::string& addr) {
    auto& w = watched();
    std::lock_guard lock(w.mu);
    auto it = w.value.find(addr);
    return it != w.value.end() && it->second.evicted;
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
    InboundWatch(std::string addr, tcp::socket& stream, const IpAddr& ip) : addr_(std::move(addr)) {
        watch_inbound(addr_, stream, ip);
    }
    ~InboundWatch() { unwatch_inbound(addr_); }
    InboundWatch(const InboundWatch&) = delete;
    InboundWatch& operator=(const InboundWatch&) = delete;

private:
    std::string addr_;
};

// The network group of an address: its IPv4 /16 or IPv6 /32.
std::pair<bool, uint32_t> group_of(const IpAddr& ip) {
    if (ip.is_v4()) return {true, ip.to_v4().to_uint() >> 16};
    auto b = ip.to_v6().to_bytes();
    return {false, (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]};
}

struct Slot {
    uint64_t order;
    Instant accepted;
    std::string addr;
    IpAddr ip;
    std::optional<Instant> last_useful;
    bool handshaken = false;
    int tier = 0;  // the order in which slots give way; NEVER: not at all
};
constexpr int NEVER = 3;

// Shuts the connection down unless it is already leaving; false when it was.
bool evict(const std::string& addr) {
    auto& w = watched();
    std::lock_guard lock(w.mu);
    auto it = w.value.find(addr);
    if (it == w.value.end() || it->second.evicted) return false;
    it->second.evicted = true;
    ::shutdown(it->second.fd, SHUT_RDWR);
    return true;
}

// Whether a connection from the IP may start a session: within the caps, or (all inbound
// slots taken, the IP below its own cap) after another inbound connection has been shut down
// to make room. Slots give way in this order: connections without a handshake past their
// grace, the oldest first; peers that delivered nothing of use (no block, no admitted item)
// within VARNOK_INB_USEFUL_SECS, from the group and then the IP holding the most slots, the
// oldest first; connections without a handshake within their grace, the oldest first (a
// storm of new connections cannot keep the slots either). The grace, VARNOK_INB_GRACE_MS
// from the accept, is for IPs without recent trouble; a peer within it, or one that was of
// use lately, keeps its slot. Shut-down sessions count as gone.
bool make_room(const IpAddr& ip) {
    const uint64_t max_all = MAX_INBOUND.get();
    const uint64_t max_ip = MAX_INBOUND_PER_IP.get();
    const auto grace = std::chrono::milliseconds(INB_GRACE_MS.get());
    const uint64_t useful_secs = INB_USEFUL_SECS.get();
    const Instant now = mono_now();
    std::unordered_set<std::string> leaving;
    std::vector<Slot> slots;
    {
        auto& w = watched();
        std::lock_guard lock(w.mu);
        for (const auto& [addr, e] : w.value) {
            if (e.evicted) {
                leaving.insert(addr);
            } else if (e.fd >= 0) {
                slots.push_back(Slot{e.order, e.accepted, addr, e.ip, e.last_useful});
            }
        }
    }
    InboundCount n = inbound_count(ip, leaving);
    if (n.same_ip >= max_ip) return false;
    if (n.all < max_all) return true;
    // Registry and failure tables, then the watch table's: never two at once.
    std::unordered_map<IpAddr, unsigned> per_ip;
    std::map<std::pair<bool, uint32_t>, unsigned> per_group;
    for (auto& s : slots) {
        ++per_ip[s.ip];
        ++per_group[group_of(s.ip)];
        s.handshaken = handshake_time(s.addr).has_value();
        const bool young = now - s.accepted < grace && !recent_inbound_trouble(s.ip);
        const bool useful = s.last_useful && !older_than(now, *s.last_useful, useful_secs);
        if (!is_connected(s.addr)) {
            s.tier = NEVER;
        } else if (!s.handshaken) {
            s.tier = young ? 2 : 0;
        } else {
            s.tier = young || useful ? NEVER : 1;
        }
    }
    std::sort(slots.begin(), slots.end(), [&](const Slot& a, const Slot& b) {
        if (a.tier != b.tier) return a.tier < b.tier;
        if (a.tier == 1) {
            auto ga = per_group[group_of(a.ip)], gb = per_group[group_of(b.ip)];
            if (ga != gb) return ga > gb;
            if (per_ip[a.ip] != per_ip[b.ip]) return per_ip[a.ip] > per_ip[b.ip];
        }
        return a.order < b.order;
    });
    for (const Slot& s : slots) {
        if (s.tier == NEVER || !evict(s.addr)) continue;
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.accepted);
        if (!s.handshaken) {
            P2P_INFO_FOR(s.addr, "inbound evicted <- " + s.addr + " (no handshake after " +
                                     std::to_string(age.count()) + "ms, inbound slots full)");
        } else {
            P2P_INFO_FOR(s.addr, "inbound evicted <- " + s.addr + " (nothing delivered in " +
                                     std::to_string(age.count() / 1000) + "s, its IP holds " +
                                     std::to_string(per_ip[s.ip]) + " slots, inbound slots full)");
        }
        return n.all - 1 < max_all;
    }
    return false;
}

// The banned IPs the kernel turns away for the listening socket: those that keep connecting
// during their ban (FILTERED_ATTEMPTS times) are listed in a socket filter that drops their
// packets, so they cost no accept and no close any more (their connection attempts wait
// unanswered). IPv4 and IPv4-mapped addresses are matched in IPv4 packets, IPv6 ones in IPv6
// packets; bans beyond the filter's room are refused after the accept.
class BanFilter {
public:
    static constexpr size_t MOST_V4 = 512;
    static constexpr size_t MOST_V6 = 256;
    static constexpr uint64_t FILTERED_ATTEMPTS = 1000;

    // Lists the IPs to filter now, when they differ from the last list.
    void refresh(int fd) {
        auto banned = banned_ips(MOST_V4 + MOST_V6, FILTERED_ATTEMPTS);
        std::vector<uint32_t> v4;
        std::vector<asio::ip::address_v6::bytes_type> v6;
        for (const IpAddr& ip : banned) {
            if (ip.is_v4()) {
                if (v4.size() < MOST_V4) v4.push_back(ip.to_v4().to_uint());
            } else if (ip.to_v6().is_v4_mapped()) {
                if (v4.size() < MOST_V4) {
                    v4.push_back(
                        asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_uint());
                }
            } else if (v6.size() < MOST_V6) {
                v6.push_back(ip.to_v6().to_bytes());
            }
        }
        std::sort(v4.begin(), v4.end());
        std::sort(v6.begin(), v6.end());
        if (v4 == v4_ && v6 == v6_) return;
        v4_ = std::move(v4);
        v6_ = std::move(v6);
        if (v4_.empty() && v6_.empty()) {
            ::setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, nullptr, 0);
            return;
        }
        std::vector<sock_filter> prog = program();
        sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
        if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0) {
            P2P_WARN("could not list banned IPs for the kernel: " +
                     std::string(std::strerror(errno)));
        }
    }

private:
    // Takes a packet unless its source is listed. Each address is a run of compares that
    // falls through to a drop on a full match and skips the rest of the run otherwise.
    std::vector<sock_filter> program() const {
        constexpr uint32_t NET = static_cast<uint32_t>(SKF_NET_OFF);
        constexpr uint32_t TAKE = 0xFFFFFFFF;
        std::vector<sock_filter> p;
        auto op = [&](uint16_t code, uint32_t k, uint8_t jt = 0, uint8_t jf = 0) {
            p.push_back(sock_filter{code, jt, jf, k});
        };
        op(BPF_LD | BPF_B | BPF_ABS, NET);  // version and header length
        op(BPF_ALU | BPF_RSH | BPF_K, 4);
        op(BPF_JMP | BPF_JEQ | BPF_K, 4, 1, 0);
        const size_t to_v6 = p.size();
        op(BPF_JMP | BPF_JA, 0);                 // set below
        op(BPF_LD | BPF_W | BPF_ABS, NET + 12);  // IPv4 source
        for (uint32_t ip : v4_) {
            op(BPF_JMP | BPF_JEQ | BPF_K, ip, 0, 1);
            op(BPF_RET | BPF_K, 0);
        }
        op(BPF_RET | BPF_K, TAKE);
        p[to_v6].k = static_cast<uint32_t>(p.size() - to_v6 - 1);
        for (const auto& b : v6_) {
            for (uint32_t w = 0; w < 4; ++w) {
                const uint32_t word = uint32_t(b[4 * w]) << 24 | uint32_t(b[4 * w + 1]) << 16 |
                                      uint32_t(b[4 * w + 2]) << 8 | b[4 * w + 3];
                op(BPF_LD | BPF_W | BPF_ABS, NET + 8 + 4 * w);  // IPv6 source
                op(BPF_JMP | BPF_JEQ | BPF_K, word, 0, static_cast<uint8_t>(7 - 2 * w));
            }
            op(BPF_RET | BPF_K, 0);
        }
        op(BPF_RET | BPF_K, TAKE);
        return p;
    }

    std::vector<uint32_t> v4_;
    std::vector<asio::ip::address_v6::bytes_type> v6_;
};

// How often the kernel's list of banned IPs follows the bans that started or ended.
constexpr auto BAN_FILTER_REFRESH = std::chrono::seconds(1);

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

    BanFilter bans;
    asio::steady_timer refresh(ex);
    for (;;) {
        tcp::endpoint remote;
        refresh.expires_after(BAN_FILTER_REFRESH);
        auto got = co_await (acceptor.async_accept(remote, token) || refresh.async_wait(token));
        if (got.index() == 1) {
            bans.refresh(acceptor.native_handle());
            continue;
        }
        auto [aec, stream] = std::move(std::get<0>(got));
        if (aec) {
            // Descriptor exhaustion and the like pass; the listener keeps its port.
            P2P_WARN("accept failed: " + aec.message() + "; accepting again");
            co_await sleep_on_loop(ACCEPT_RETRY_PAUSE);
            continue;
        }
        const IpAddr ip = remote.address();
        if (auto left = ban_remaining(ip)) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(*left).count();
            P2P_WARN_FOR(ip, "inbound reject <- " + endpoint_text(remote) + " (temp banned " +
                                 std::to_string(secs) + "s)");
            if (note_banned_attempt(ip) == BanFilter::FILTERED_ATTEMPTS) {
                bans.refresh(acceptor.native_handle());
            }
            continue;
        }
        boost::system::error_code ignored;
        stream.set_option(tcp::no_delay(true), ignored);
        const std::string remote_text = endpoint_text(remote);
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

void note_inbound_useful(const std::string& addr) {
    auto& w = watched();
    std::lock_guard lock(w.mu);
    if (auto it = w.value.find(addr); it != w.value.end()) it->second.last_useful = mono_now();
}

asio::awaitable<void> inbound_session_task(tcp::socket stream, std::string peer_addr,
                                           std::shared_ptr<Chain> chain, IpAddr ip) {
    InboundWatch watch(peer_addr, stream, ip);
    auto ended = co_await peer_session(std::move(chain), std::move(stream), peer_addr, true);
    const auto handshake = handshake_time(peer_addr);
    bool counted = false;
    if (!ended) {
        P2P_WARN_FOR(
            ip, "inbound session " + peer_addr + " ended: " + escape_control(ended.error().text));
        // A session that ended before its handshake, whatever the cause (a hang-up, an
        // eviction), counts: a storm of connections from one IP leads to its ban.
        if (!handshake) {
            count_inbound_failure(ip);
            counted = true;
        } else {
            const NetErrKind kind = ended.error().kind;
            note_inbound_failure(ip, kind);
            counted = kind == NetErrKind::InvalidData || kind == NetErrKind::TimedOut;
        }
    }
    // So does a session that ended soon after its handshake, unless we shut it: connecting,
    // saying Hello and hanging up again and again.
    if (handshake && !counted && !was_evicted(peer_addr) &&
        !older_than(mono_now(), *handshake, INB_SHORT_SESSION_SECS.get())) {
        note_short_session(ip);
    }
    unregister_peer(peer_addr);
}

}  // namespace varnok
