// A fake UPnP gateway on 127.0.0.1 for tests: an SSDP responder and a small HTTP server for the
// description and the control URL, with helpers for its answers. Nothing leaves the machine.
//
//   testing::FakeGateway gw;
//   testing::make_working(gw);  // maps, reports 203.0.113.7
//   co_await upnp_try_map(1111, testing::loopback_config(gw));
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "p2p/upnp/upnp.h"
#include "wait_until.h"

namespace varnok::testing {

// One request as read_request parsed it. A part that did not match stays empty, and soap_action
// keeps the quotes if the client sent them.
struct HttpRequest {
    std::string method;
    std::string target;
    std::string soap_action;
    std::string body;
};

// Binds to port 0, so the kernel picks a free port and tests can run side by side; getsockname
// then reads the number back into `port`. The caller owns the descriptor. A failure aborts, as no
// test could go on without the socket.
inline int loopback_socket(int type, uint16_t& port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        std::abort();
    port = ntohs(addr.sin_port);
    return fd;
}

// False on a timeout and on a poll error. A hang-up also counts as readable, and the recv that
// follows then reports it.
inline bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// client that has hung up into a false result instead of a SIGPIPE that would kill the test
// process.
inline bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads one request (headers, then Content-Length bytes of body) within about two seconds.
inline std::optional<HttpRequest> read_request(int fd) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    size_t header_end = std::string::npos;
    size_t need = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // The 4 is the length of the blank-line mark: with header_end at 100 and a Content-Length
        // of 20 the request is complete at 124 bytes.
        if (header_end != std::string::npos && data.size() >= header_end + 4 + need) break;
        // The short wait brings the loop back to the deadline check even when the client sends
        // nothing more.
        if (!readable(fd, 20)) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<size_t>(n));
        // Runs the header search until the blank line is found, then no more, so `need` is set
        // once. Without a Content-Length it stays 0 and the request ends with its headers.
        if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != data.npos) {
            std::smatch m;
            std::string head = lower(data.substr(0, header_end));
            if (std::regex_search(head, m, std::regex("content-length: *([0-9]+)")))
                need = std::stoul(m[1]);
        }
    }
    // Time ran out before the headers were complete. If only the body is short, the request is
    // still returned with the part that came.
    if (header_end == std::string::npos) return std::nullopt;
    HttpRequest req;
    std::string head = data.substr(0, header_end);
    std::smatch m;
    if (std::regex_search(head, m, std::regex("^([A-Z]+) ([^ ]+) HTTP/1.1\r\n"))) {
        req.method = m[1];
        req.target = m[2];
    }
    // Header names ignore case in HTTP, so the match does too; the value is taken from the
    // original text, not from a lowered copy.
    if (std::regex_search(head, m, std::regex("\r\nSOAPAction: ([^\r]*)", std::regex::icase)))
        req.soap_action = m[1];
    req.body = data.substr(header_end + 4);
    return req;
}

// Two threads serve one socket each: ssdp_loop answers searches and http_loop serves connections
// one at a time, so a slow handler holds up the next connection. The recorded searches and
// requests are shared with the test under mu_. The answers and handlers are read without the lock,
// which is why they must be set before the call under test.
class FakeGateway {
public:
    using Handler = std::function<void(int fd, const std::atomic<bool>& stop)>;

    // Both sockets are bound and both ports stored before the threads start, so base() and
    // ssdp_port() are valid as soon as the constructor returns.
    FakeGateway() {
        udp_ = loopback_socket(SOCK_DGRAM, ssdp_port_);
        tcp_ = loopback_socket(SOCK_STREAM, http_port_);
        ::listen(tcp_, 16);
        ssdp_thread_ = std::thread([this] { ssdp_loop(); });
        http_thread_ = std::thread([this] { http_loop(); });
    }
    ~FakeGateway() {
        // The loops see the flag after their current poll, normally within 20 ms. A handler that
        // waits has to watch its `stop` argument, or the join below would wait for it. The sockets
        // are closed only after both threads have ended.
        stop_ = true;
        ssdp_thread_.join();
        http_thread_.join();
        ::close(udp_);
        ::close(tcp_);
    }

    // Taking the lock orders the settings made before it ahead of the gateway threads' reads,
    // which follow a datagram or a connection: an order the thread sanitizer does not see.
    uint16_t ssdp_port() const {
        std::lock_guard lock(mu_);
        return ssdp_port_;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(http_port_); }

    // Set before the call under test.
    std::vector<std::string> answers;    // sent for each M-SEARCH
    std::chrono::milliseconds flood{0};  // then answers[0] again at this pace, 1000 times at most
    // The handlers run on the HTTP thread: on_description for a GET of whatever path, the other
    // two by SOAP action. One left empty gives a 404.
    Handler on_description;
    Handler on_add;
    Handler on_external;

    // Returns a copy made under the lock, so the caller can walk it while the thread goes on
    // adding.
    std::vector<std::string> searches() {
        std::lock_guard lock(mu_);
        return searches_;
    }
    std::vector<HttpRequest> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    // Counts the requests whose SOAPAction contains `action`, so a bare action name is enough.
    size_t count(std::string_view action) {
        size_t n = 0;
        for (const auto& r : requests())
            if (r.soap_action.find(action) != std::string::npos) ++n;
        return n;
    }
    // Returns once every search sent to the gateway before the call is in searches(): a marker
    // datagram sent after them, which cannot overtake them on loopback, has come through. False
    // when it did not within two seconds.
    bool sync() {
        uint16_t port = 0;
        int fd = loopback_socket(SOCK_DGRAM, port);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(ssdp_port());
        // Read before the marker is sent; read later, the count might already include it and the
        // wait would run out.
        const size_t before = synced_;
        ::sendto(fd, SYNC_MARK, sizeof SYNC_MARK - 1, 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
        ::close(fd);
        return wait_until([&] { return synced_ > before; }, std::chrono::seconds(2));
    }

private:
    void ssdp_loop() {
        sockaddr_in last{};
        int flooded = 0;
        while (!stop_) {
            // Flooding starts only after a search has set `last`, since a port of 0 means there is
            // nobody to send to. The count is never reset, so the 1000 hold for the gateway's
            // whole life.
            bool flooding = flood.count() > 0 && last.sin_port != 0 && flooded < 1000;
            // While flooding, the poll timeout is the pace: with flood at 5 ms, each 5 ms without
            // a datagram sends one more copy of answers[0]. A datagram that arrives is handled
            // first.
            if (!readable(udp_, flooding ? static_cast<int>(flood.count()) : 20)) {
                if (flooding) {
                    ::sendto(udp_, answers[0].data(), answers[0].size(), 0,
                             reinterpret_cast<sockaddr*>(&last), sizeof last);
                    ++flooded;
                }
                continue;
            }
            char buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n =
                ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            // Handled before `last` is set, so a marker is neither recorded as a search nor draws
            // the flood to its own sender.
            if (std::string_view(buf, static_cast<size_t>(n)) == SYNC_MARK) {
                ++synced_;
                continue;
            }
            last = from;
            {
                // Recorded before the answers go out, so a test that has received an answer finds
                // the search in the list. The lock is released before sending.
                std::lock_guard lock(mu_);
                searches_.emplace_back(buf, static_cast<size_t>(n));
            }
            for (const auto& a : answers)
                ::sendto(udp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&last),
                         sizeof last);
        }
    }

    void http_loop() {
        while (!stop_) {
            if (!readable(tcp_, 20)) continue;
            int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (auto req = read_request(fd)) {
                {
                    // Stored before the handler runs, so a request can be seen even while its
                    // handler holds back the reply.
                    std::lock_guard lock(mu_);
                    requests_.push_back(*req);
                }
                Handler h;
                if (req->method == "GET")
                    h = on_description;
                else if (req->soap_action.find("#AddPortMapping") != std::string::npos)
                    h = on_add;
                else if (req->soap_action.find("#GetExternalIPAddress") != std::string::npos)
                    h = on_external;
                // The handler writes the whole response itself but leaves the descriptor open,
                // because this loop closes it afterwards.
                if (h)
                    h(fd, stop_);
                else
                    send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            }
            ::close(fd);
        }
    }

    // sync() sends sizeof minus 1, which is 12 bytes without the final zero, and that is the
    // length the string_view comparison in ssdp_loop expects.
    static constexpr char SYNC_MARK[] = "gateway sync";

    int udp_ = -1;
    int tcp_ = -1;
    uint16_t ssdp_port_ = 0;
    uint16_t http_port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> synced_{0};  // markers of sync() received
    // Mutable because ssdp_port() is const and still takes the lock.
    mutable std::mutex mu_;
    std::vector<std::string> searches_;
    std::vector<HttpRequest> requests_;
    std::thread ssdp_thread_;
    std::thread http_thread_;
};

// Content-Length is the byte count of the body, so "abc" announces 3. Every status gets the same
// reason word.
inline std::string http_response(int status, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Captures by value, so the handler keeps its own status and body after the caller's are gone.
inline FakeGateway::Handler reply(int status, std::string body) {
    return [=](int fd, const std::atomic<bool>&) { send_all(fd, http_response(status, body)); };
}

// Sends the bytes as given, with no status line or length added, for replies that http_response
// cannot form.
inline FakeGateway::Handler raw(std::string bytes) {
    return [=](int fd, const std::atomic<bool>&) { send_all(fd, bytes); };
}

inline std::string ssdp_answer(const std::string& location) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
           "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "USN: uuid:fake::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nEXT:\r\n"
           "SERVER: fake/1 UPnP/1.0\r\nLOCATION: " +
           location + "\r\n\r\n";
}

// The values go in without XML escaping, so they must not contain markup characters.
inline std::string service(std::string_view type, std::string_view control) {
    return "<service><serviceType>" + std::string(type) + "</serviceType><serviceId>x</serviceId>" +
           "<controlURL>" + std::string(control) + "</controlURL><eventSubURL>/ev</eventSubURL>" +
           "<SCPDURL>/scpd.xml</SCPDURL></service>";
}

inline constexpr char WANIP[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr char WANPPP[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// Puts the services at the third device level, inside WANDevice and WANConnectionDevice, so a
// client has to descend to find them. Without a url_base the URLBase element is left out
// altogether.
inline std::string description(const std::string& services, const std::string& url_base = "") {
    std::string base = url_base.empty() ? "" : "<URLBase>" + url_base + "</URLBase>";
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + base +
           "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
           "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
           "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1"
           "</deviceType><serviceList>" +
           services + "</serviceList></device></deviceList></device></deviceList></device></root>";
}

// The response namespace is WANIP's whatever service was called, also when the description offers
// WANPPP.
inline std::string soap_ok(std::string_view action, std::string_view inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
           "envelope/\"><s:Body><u:" +
           std::string(action) + "Response xmlns:u=\"" + WANIP + "\">" + std::string(inner) +
           "</u:" + std::string(action) + "Response></s:Body></s:Envelope>";
}

inline std::string soap_fault(int code) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
           "envelope/\"><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError"
           "</faultstring><detail><UPnPError "
           "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           std::to_string(code) +
           "</errorCode><errorDescription>refused</errorDescription></UPnPError></detail>"
           "</s:Fault></s:Body></s:Envelope>";
}

inline std::string external_ip(std::string_view ip) {
    return soap_ok("GetExternalIPAddress",
                   "<NewExternalIPAddress>" + std::string(ip) + "</NewExternalIPAddress>");
}

// A gateway that maps and reports 203.0.113.7.
inline void make_working(FakeGateway& gw) {
    // The location holds the port that the kernel picked, so it can only be built from a gateway
    // that already exists.
    gw.answers = {ssdp_answer(gw.base() + "/desc.xml")};
    gw.on_description = reply(200, description(service(WANIP, "/ctl")));
    gw.on_add = reply(200, soap_ok("AddPortMapping", ""));
    gw.on_external = reply(200, external_ip("203.0.113.7"));
}

// `base` with the search aimed at the gateway, the probe at loopback and shorter limits.
inline UpnpConfig loopback_config(const FakeGateway& gw, UpnpConfig base = {}) {
    // ssdp_port() takes the gateway's lock, so calling this after the answers and handlers are set
    // also orders them before the threads' reads.
    base.ssdp_target = {boost::asio::ip::make_address_v4("127.0.0.1"), gw.ssdp_port()};
    base.probe_target = {boost::asio::ip::make_address_v4("127.0.0.1"), 80};
    base.search_limit = std::chrono::seconds(5);
    base.answer_limit = std::chrono::seconds(3);
    base.http_limit = std::chrono::seconds(3);
    return base;
}

// Text of the first <name> element of a SOAP body.
inline std::optional<std::string> element(const std::string& body, const std::string& name) {
    std::smatch m;
    // Matches only a tag without prefix or attributes, and `name` goes into the pattern unescaped.
    // An empty element gives an empty string, while a missing one gives nullopt.
    if (!std::regex_search(body, m, std::regex("<" + name + ">([^<]*)</" + name + ">")))
        return std::nullopt;
    return m[1].str();
}

}  // namespace varnok::testing
