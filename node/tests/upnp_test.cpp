// UPnP client against the fake gateway on 127.0.0.1; every test aims SSDP at loopback.
#include "p2p/upnp/upnp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <functional>
#include <thread>

#include "fd_limit.h"
#include "p2p/upnp/upnp_http.h"
#include "upnp_fake_gateway.h"

namespace varnok {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using namespace varnok::testing;

// Drives one awaitable to its end on a private loop in the calling thread. ctx.run() returns once
// the loop has no work left, so get() finds the future ready, and an exception thrown inside the
// task is rethrown here into the test. A fresh loop for each call keeps pending work of one
// attempt out of the next.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context ctx;
    auto result = asio::co_spawn(ctx, std::move(task), asio::use_future);
    ctx.run();
    return result.get();
}

// --- the mapping ------------------------------------------------------------------------------

TEST(UpnpMap, SearchesMapsThenAsksTheExternalAddress) {
    FakeGateway gw;
    make_working(gw);
    auto result = run(upnp_try_map(1111, loopback_config(gw)));
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "203.0.113.7:1111");

    ASSERT_EQ(gw.searches().size(), 1u);
    // The datagram is compared whole, so header order, the quotes round ssdp:discover and the
    // closing blank line all count. HOST names the multicast group even though this search went to
    // loopback: the header does not follow the configured target.
    EXPECT_EQ(gw.searches()[0],
              "M-SEARCH * HTTP/1.1\r\n"
              "HOST: 239.255.255.250:1900\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
              "MAN: \"ssdp:discover\"\r\n"
              "MX: 3\r\n"
              "\r\n");

    // Requests are compared by position: the description is read first, since it supplies the
    // control URL, then the mapping is made, then the address is asked. The size check must stop
    // the test, as the indexes below go up to 2.
    auto reqs = gw.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /desc.xml");
    EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "POST /ctl");
    EXPECT_EQ(reqs[1].soap_action,
              "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
    EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "POST /ctl");
    EXPECT_EQ(reqs[2].soap_action,
              "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"");

    const std::string& add = reqs[1].body;
    EXPECT_THAT(add, HasSubstr("<u:AddPortMapping xmlns:u=\"" + std::string(WANIP) + "\">"));
    // The single port given to upnp_try_map fills both the external and the internal port, so a
    // change that mixes them up with another value shows here. The lease is asked for in seconds.
    const std::pair<const char*, const char*> args[] = {
        {"NewRemoteHost", ""},
        {"NewExternalPort", "1111"},
        {"NewProtocol", "TCP"},
        {"NewInternalPort", "1111"},
        {"NewInternalClient", "127.0.0.1"},
        {"NewEnabled", "1"},
        {"NewPortMappingDescription", "varnok-p2p"},
        {"NewLeaseDuration", "3600"},
    };
    for (const auto& [name, value] : args) EXPECT_EQ(element(add, name), value) << name;
    EXPECT_THAT(reqs[2].body, HasSubstr("<u:GetExternalIPAddress xmlns:u="));
}

// upnp_map_port reports the same attempt without its reason: the "address:port" text on success
// and nullopt on failure. The second call reuses the gateway, and only the mapping handler is
// replaced, so the refusal alone explains the changed result.
TEST(UpnpMap, MapPortGivesTheAddressOrNothing) {
    FakeGateway gw;
    make_working(gw);
    EXPECT_EQ(run(upnp_map_port(40123, loopback_config(gw))), "203.0.113.7:40123");
    gw.on_add = reply(500, soap_fault(718));
    EXPECT_EQ(run(upnp_map_port(40123, loopback_config(gw))), std::nullopt);
}

TEST(UpnpMap, FindsTheControlUrlOfTheIpConnectionService) {
    struct Case {
        const char* name;
        // A function rather than a fixed string, because URLBase and the absolute control URL
        // contain the base address of a gateway that is created only inside the loop.
        std::function<std::string(const FakeGateway&)> desc;
    };
    // Three spellings of one place, and each must end in POSTs to /ctl.
    const Case cases[] = {
        {"relative control URL", [](auto&) { return description(service(WANIP, "/ctl")); }},
        {"PPP service listed first, URLBase",
         [](auto& gw) {
             // Here "ctl" has no leading slash and is joined to a URLBase that ends in one, which
             // gives /ctl. A reader that took the first control URL in the document would post to
             // /ppp instead.
             return description(service(WANPPP, "/ppp") + service(WANIP, "ctl"), gw.base() + "/");
         }},
        {"absolute control URL",
         [](auto& gw) { return description(service(WANIP, gw.base() + "/ctl")); }},
    };
    for (const auto& c : cases) {
        FakeGateway gw;
        make_working(gw);
        // Set after make_working, so that the document of this case is the one served while the
        // other steps keep working.
        gw.on_description = reply(200, c.desc(gw));
        auto result = run(upnp_try_map(1111, loopback_config(gw)));
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
        auto reqs = gw.requests();
        ASSERT_EQ(reqs.size(), 3u) << c.name;
        EXPECT_EQ(reqs[1].target, "/ctl") << c.name;
        EXPECT_EQ(reqs[2].target, "/ctl") << c.name;
    }
}

TEST(UpnpMap, PassesOverAnswersThatLeadNowhere) {
    FakeGateway gw;
    make_working(gw);
    // Four datagrams for one search: one that is no search answer, two that point to the same
    // absent document, and a good one at the end. The client has to go on past the first three.
    gw.answers = {"NOTIFY * HTTP/1.1\r\n\r\n", ssdp_answer(gw.base() + "/missing.xml"),
                  ssdp_answer(gw.base() + "/missing.xml"), ssdp_answer(gw.base() + "/desc.xml")};
    gw.on_description = [&gw](int fd, const std::atomic<bool>&) {
        // Relies on the request being recorded before its handler runs, so that back() is the
        // request being answered. Only /desc.xml gets a description; the other location gets a
        // 404.
        bool good = gw.requests().back().target == "/desc.xml";
        send_all(fd, good ? http_response(200, description(service(WANIP, "/ctl")))
                          : http_response(404, ""));
    };
    auto result = run(upnp_try_map(1111, loopback_config(gw)));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "203.0.113.7:1111");
    // Only the GETs are kept, since the two POSTs to the control URL say nothing about which
    // locations were tried.
    std::vector<std::string> gets;
    for (const auto& r : gw.requests())
        if (r.method == "GET") gets.push_back(r.target);
    // The repeated answer is read once.
    EXPECT_EQ(gets, (std::vector<std::string>{"/missing.xml", "/desc.xml"}));
}

// Each row spoils one step of an otherwise working gateway and states the reason expected and how
// far the attempt got. A failing ASSERT in the loop ends the test, so later rows are then not run.
TEST(UpnpMap, EachFailureGivesNothing) {
    // Sends a body with no Content-Length and adds one space every 25 ms, so the client cannot
    // tell where the body ends and never waits long for the next byte. Only a limit on the whole
    // exchange stops it. The handler itself ends after 400 rounds, about 10 seconds, or sooner
    // when it is told to stop or the client has gone.
    auto drip = [](int fd, const std::atomic<bool>& stop) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<root>");
        for (int i = 0; i < 400 && !stop; ++i) {
            if (!send_all(fd, " ")) return;
            std::this_thread::sleep_for(25ms);
        }
    };
    std::string noise;
    // Gives the same bytes on every run. Since 7919 is odd, the products modulo 256 pass through
    // all 256 byte values before repeating: 0, 239, 222 and so on, with zero bytes and line breaks
    // among them.
    for (int i = 0; i < 5000; ++i) noise += static_cast<char>((i * 7919) % 256);
    struct Case {
        const char* name;
        // Runs after make_working and the default limits are in place, and may change the gateway,
        // the configuration or both.
        std::function<void(FakeGateway&, UpnpConfig&)> setup;
        const char* reason;
        // Together the two counts show where the attempt stopped: 0 and 0 before any mapping was
        // asked, 1 and 0 at the mapping itself, 1 and 1 at the external address, after the mapping
        // had been accepted.
        size_t mappings;  // AddPortMapping requests the gateway saw
        size_t asked;     // GetExternalIPAddress requests
    };
    const Case cases[] = {
        {"silent gateway", [](auto& gw, auto&) { gw.answers.clear(); }, "no gateway answered", 0,
         0},
        {"answer without a location",
         [](auto& gw, auto&) { gw.answers = {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n"}; },
         "without a location", 0, 0},
        {"garbage datagram", [&](auto& gw, auto&) { gw.answers = {noise.substr(0, 1400)}; },
         "without a location", 0, 0},
        {"location not http",
         [](auto& gw, auto&) {
             // Cuts the leading "http" off the base and puts "https" in its place, so host and
             // port stay those of the real gateway and the scheme is the only thing wrong.
             gw.answers = {ssdp_answer("https" + gw.base().substr(4) + "/desc.xml")};
         },
         "is not http", 0, 0},
        {"location with a bad port",
         [](auto& gw, auto&) { gw.answers = {ssdp_answer("http://127.0.0.1:99999/d.xml")}; },
         "bad port", 0, 0},
        {"description missing", [](auto& gw, auto&) { gw.on_description = reply(404, "gone"); },
         "HTTP status 404", 0, 0},
        {"description without the IP connection service",
         [](auto& gw, auto&) {
             // A PPP connection service is present but must not be taken as a substitute for the
             // IP one.
             gw.on_description = reply(200, description(service(WANPPP, "/p")));
         },
         "no WANIPConnection:1 service", 0, 0},
        {"description not XML", [&](auto& gw, auto&) { gw.on_description = reply(200, noise); },
         "no WANIPConnection:1 service", 0, 0},
        {"description too large",
         [](auto& gw, auto&) { gw.on_description = reply(200, std::string(300000, '<')); },
         "too large", 0, 0},
        {"description that never ends",
         [&](auto& gw, auto& cfg) {
             gw.on_description = drip;
             // 500 ms is far shorter than the 10 seconds the drip can last, so the time limit is
             // what ends the exchange, not the end of the handler.
             cfg.http_limit = 500ms;
         },
         "in time", 0, 0},
        {"connection closed without an answer",
         [](auto& gw, auto&) { gw.on_description = raw(""); }, "bad answer", 0, 0},
        {"malformed status line",
         [](auto& gw, auto&) { gw.on_description = raw("HTP/1.1 200 OK\r\n\r\n<root/>"); },
         "bad answer", 0, 0},
        {"mapping refused (conflict)",
         [](auto& gw, auto&) { gw.on_add = reply(500, soap_fault(718)); },
         "AddPortMapping refused: error 718", 1, 0},
        {"mapping fails without a fault", [](auto& gw, auto&) { gw.on_add = reply(500, "oops"); },
         "AddPortMapping: HTTP status 500", 1, 0},
        {"mapping answer too large",
         [](auto& gw, auto&) { gw.on_add = reply(200, std::string(100000, 'x')); }, "too large", 1,
         0},
        {"external address refused",
         [](auto& gw, auto&) { gw.on_external = reply(500, soap_fault(501)); },
         "GetExternalIPAddress refused: error 501", 1, 1},
        {"no external address",
         [](auto& gw, auto&) { gw.on_external = reply(200, external_ip("")); },
         "no external address", 1, 1},
        {"external address not an address",
         [](auto& gw, auto&) { gw.on_external = reply(200, external_ip("router\x01.lan")); },
         "unusable external address router\\x01.lan", 1, 1},
        {"external address unspecified",
         [](auto& gw, auto&) { gw.on_external = reply(200, external_ip("0.0.0.0")); },
         "unusable external address", 1, 1},
    };
    for (const auto& c : cases) {
        // A new gateway for each row keeps the request counts and replaced handlers of one case
        // out of the next.
        FakeGateway gw;
        make_working(gw);
        UpnpConfig cfg = loopback_config(gw);
        cfg.answer_limit = 400ms;  // the search ends soon after the last answer
        c.setup(gw, cfg);
        auto result = run(upnp_try_map(1111, cfg));
        // The message dereferences the result, which is fine because it is built only when the
        // assertion fails, that is, when there is a value.
        ASSERT_FALSE(result.has_value()) << c.name << " gave " << *result;
        EXPECT_THAT(result.error(), HasSubstr(c.reason)) << c.name;
        // The reason must stay on one line even when it quotes what the gateway sent. The row with
        // the byte 0x01 in its address shows the form expected: the text carries the four
        // characters \x01, not the raw byte.
        EXPECT_EQ(result.error().find('\n'), std::string::npos) << c.name;
        EXPECT_EQ(gw.count("#AddPortMapping"), c.mappings) << c.name;
        EXPECT_EQ(gw.count("#GetExternalIPAddress"), c.asked) << c.name;
    }
}

TEST(UpnpMap, OffOrWithoutLocalAddressSendsNothing) {
    FakeGateway gw;
    make_working(gw);
    UpnpConfig off = loopback_config(gw);
    off.upnp = false;
    auto result = run(upnp_try_map(1111, off));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "UPnP is off");

    UpnpConfig no_route = loopback_config(gw);
    // An IPv6 target has no IPv4 source address, so the attempt ends at the probe, before any
    // search.
    no_route.probe_target = {asio::ip::make_address_v6("::1"), 80};
    result = run(upnp_try_map(1111, no_route));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "no local IPv4 address");

    // Requests follow an answer to a search, so with no search there can be none.
    ASSERT_TRUE(gw.sync());
    // Both attempts above used this one gateway, so the empty lists speak for the switched-off
    // case and for the one without an address.
    EXPECT_TRUE(gw.searches().empty());
    EXPECT_TRUE(gw.requests().empty());
}

// Each row makes one of the two search limits short and leaves the other at 60 seconds, so
// finishing in time proves that the short one was applied.
TEST(UpnpMap, SearchTimeLimits) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        // The rows give these three in this order: flood, then the wait for one answer, then the
        // limit on the whole search.
        std::chrono::milliseconds flood, answer_limit, search_limit;
        const char* reason;
    };
    const Case cases[] = {
        // The wait for one answer ends the search long before its whole limit.
        {"silent gateway", {}, 0ms, 200ms, 60s, "no gateway answered"},
        // Useless answers, each well within the answer wait: the whole limit ends it.
        {"stream of useless answers",
         {"HTTP/1.1 200 OK\r\n\r\n"},
         20ms,
         60s,
         500ms,
         "without a location"},
    };
    for (const auto& c : cases) {
        FakeGateway gw;
        gw.answers = c.answers;
        gw.flood = c.flood;
        UpnpConfig cfg = loopback_config(gw);
        cfg.answer_limit = c.answer_limit;
        cfg.search_limit = c.search_limit;
        auto start = std::chrono::steady_clock::now();
        auto result = run(upnp_try_map(1111, cfg));
        // 15 seconds leaves a slow machine ample room over the 200 or 500 ms limit, yet lies far
        // below the 60 seconds of the other one.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.name;
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_THAT(result.error(), HasSubstr(c.reason)) << c.name;
    }
}

// --- renewal ----------------------------------------------------------------------------------

// Runs the loop until `done` holds or 20 seconds have passed.
void run_until(asio::io_context& ctx, const std::function<bool()>& done) {
    // Runs the loop in slices of 20 ms and evaluates `done` between them on the same thread, so
    // the condition never overlaps with a handler of this loop. Running out of time is not
    // reported: callers must check the condition again afterwards.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) ctx.run_for(20ms);
}

TEST(UpnpRenewal, FirstRenewalWaitsAWholePeriod) {
    FakeGateway gw;
    make_working(gw);
    UpnpConfig cfg = loopback_config(gw);
    cfg.renew_period = 1h;
    asio::io_context ctx;
    // The task is still pending when the test returns and its callback holds cfg by reference. ctx
    // is declared after gw and cfg, so it is destroyed first and takes the task with it while both
    // still exist.
    asio::co_spawn(ctx, upnp_task(1111, [&] { return cfg; }), asio::detached);
    // A task that mapped at once instead of waiting first would have sent its search within these
    // 300 ms.
    ctx.run_for(300ms);
    EXPECT_TRUE(gw.searches().empty());
}

TEST(UpnpRenewal, RepeatsTheWholeMappingAndOutlivesAFailure) {
    FakeGateway gw;
    make_working(gw);
    std::atomic<int> adds{0};
    gw.on_add = [&](int fd, const std::atomic<bool>&) {
        // The increment gives the new count, so exactly the second mapping request is refused and
        // the ones before and after it succeed.
        bool refuse = ++adds == 2;
        send_all(fd, refuse ? http_response(500, soap_fault(718))
                            : http_response(200, soap_ok("AddPortMapping", "")));
    };
    UpnpConfig cfg = loopback_config(gw);
    cfg.renew_period = 50ms;
    asio::io_context ctx;
    asio::co_spawn(ctx, upnp_task(1111, [&] { return cfg; }), asio::detached);
    // A refused attempt asks for no address, so the second address request can come from the third
    // attempt at the earliest. Waiting for it therefore covers a success, a failure and a
    // recovery.
    run_until(ctx, [&] { return gw.count("#GetExternalIPAddress") >= 2; });
    // Attempts: 1 mapped, 2 refused (no address asked), 3 mapped again.
    EXPECT_GE(adds.load(), 3);
    EXPECT_GE(gw.count("#GetExternalIPAddress"), 2u);
    size_t gets = 0;
    // The comparison adds 1 for a GET and 0 for anything else.
    for (const auto& r : gw.requests()) gets += r.method == "GET";
    EXPECT_GE(gw.searches().size(), 3u);
    EXPECT_GE(gets, 3u);  // every renewal reads the description anew
}

TEST(UpnpRenewal, ReadsTheSwitchAtEachAttempt) {
    FakeGateway gw;
    make_working(gw);
    UpnpConfig cfg = loopback_config(gw);
    cfg.renew_period = 30ms;
    std::atomic<int> reads{0};
    asio::io_context ctx;
    asio::co_spawn(ctx,
                   upnp_task(1111,
                             [&] {
                                 UpnpConfig c = cfg;
                                 // The callback sees no search on its first read and leaves the
                                 // switch on. Once the gateway has recorded that search, every
                                 // later read turns it off.
                                 c.upnp = gw.searches().empty();  // off after the first attempt
                                 ++reads;
                                 return c;
                             }),
                   asio::detached);
    // Waiting for 12 reads shows that the task keeps asking for its configuration while switched
    // off, so it could be switched on again. The exact count of one search below shows that those
    // attempts sent nothing.
    run_until(ctx, [&] { return !gw.searches().empty() && reads >= 12; });
    EXPECT_GE(reads.load(), 12);
    EXPECT_EQ(gw.searches().size(), 1u);
}

// --- probe, settings, URLs --------------------------------------------------------------------

TEST(UpnpProbe, SourceAddressOfTheRoute) {
    const asio::ip::udp::endpoint loopback{asio::ip::make_address_v4("127.0.0.1"), 80};
    EXPECT_EQ(local_ip_probe(loopback), asio::ip::make_address_v4("127.0.0.1"));
    EXPECT_EQ(local_ip_probe({asio::ip::make_address_v6("::1"), 80}), std::nullopt);
#if !defined(__SANITIZE_ADDRESS__)  // starves the loop's service construction: fd_limit.h
    // Without a free descriptor: nothing, as for any other failure.
    std::optional<std::optional<asio::ip::address_v4>> starved;
    {
        // Holds the descriptors only within this block, so they are free again before the checks
        // below report anything.
        NoFreeDescriptors none;
        ASSERT_TRUE(none.ok());
        // Two optionals are nested to tell two outcomes apart. Any result of the probe fills the
        // outer one, even an empty result; an exception leaves the outer one empty, and the check
        // after the block then says that the probe threw.
        try {
            starved = local_ip_probe(loopback);
        } catch (...) {
        }
    }
    ASSERT_TRUE(starved) << "the probe threw";
    EXPECT_EQ(*starved, std::nullopt);
#endif
}

// Sets or removes one environment variable for the length of a scope. On leaving, the variable is
// removed, not put back to what it held before.
class EnvVar {
public:
    // Null removes the variable, while an empty string sets it to empty text. The flag tests need
    // the difference, as the two give different settings.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() { ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
};

TEST(UpnpSettings, FlagsAndTextFromTheEnvironment) {
    struct FlagCase {
        const char* value;  // null: unset
        bool upnp;
        bool require;
    };
    // Both variables receive the same text and differ only in their defaults: unset or undecodable
    // text leaves UPnP on and the requirement off. Any other text decides both alike, after
    // trimming and without regard to case. Text that is not a recognised yes counts as no, so "2"
    // turns UPnP off although it is on by default.
    const FlagCase flags[] = {
        {nullptr, true, false},
        {"1", true, true},
        {"0", false, false},
        {" YES ", true, true},
        {"\tOn\n", true, true},
        {"TRUE", true, true},
        {"y", true, true},
        {"", false, false},
        {"   ", false, false},
        {"2", false, false},
        {"no", false, false},
        {"yes please", false, false},
        {"\xff", true, false},                    // not UTF-8: as if unset
        {"\xc2\xa0yes\xe2\x80\x83", true, true},  // no-break and em spaces trimmed
    };
    for (const auto& f : flags) {
        EnvVar a("VARNOK_UPNP", f.value), b("VARNOK_REQUIRE_UPNP", f.value);
        UpnpConfig cfg = upnp_config_from_env();
        const char* shown = f.value ? f.value : "(unset)";
        EXPECT_EQ(cfg.upnp, f.upnp) << shown;
        EXPECT_EQ(cfg.require_upnp, f.require) << shown;
    }
    // The text is trimmed but not checked as an address: "node.example" passes without a port.
    // Blank or undecodable text counts as no address.
    const std::pair<const char*, std::optional<std::string>> texts[] = {
        {nullptr, std::nullopt},
        {"  \t", std::nullopt},
        {" 198.51.100.4:1111\n", "198.51.100.4:1111"},
        {"node.example", "node.example"},
        {"\xff:1", std::nullopt},
    };
    for (const auto& [value, expected] : texts) {
        EnvVar v("VARNOK_SELF_ADDR", value);
        EXPECT_EQ(upnp_config_from_env().self_addr, expected) << (value ? value : "(unset)");
    }
    // The protocol values are not taken from the environment.
    UpnpConfig cfg = upnp_config_from_env();
    EXPECT_EQ(cfg.ssdp_target.address().to_string() + ":" + std::to_string(cfg.ssdp_target.port()),
              "239.255.255.250:1900");
    EXPECT_EQ(cfg.search_limit, 10s);
    EXPECT_EQ(cfg.answer_limit, 5s);
    // With the 3600 second lease asked for in the mapping, renewals after 1500 and 3000 seconds
    // both fall within one lease, so a single failed renewal need not lose the mapping.
    EXPECT_EQ(cfg.renew_period, 1500s);
}

TEST(UpnpHttpUrl, OnlyPlainHttpWithAUsablePort) {
    struct Case {
        const char* url;
        const char* host;  // null: refused
        uint16_t port;
        const char* target;
    };
    // A missing port becomes 80, a missing path becomes "/", and an IPv6 host loses its brackets.
    // Port 0 and ports above 65535 are refused. So are a space or line break in the target, which
    // would otherwise split the request line or add a header.
    const Case cases[] = {
        {"http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1", 5000, "/rootDesc.xml"},
        {"HTTP://192.168.1.1/ctl?x=1", "192.168.1.1", 80, "/ctl?x=1"},
        {"http://[fe80::1]:49000", "fe80::1", 49000, "/"},
        {"http://router.lan:80/d", "router.lan", 80, "/d"},
        {"https://192.168.1.1/d", nullptr, 0, nullptr},
        {"ftp://192.168.1.1/d", nullptr, 0, nullptr},
        {"http://192.168.1.1:99999/d", nullptr, 0, nullptr},
        {"http://192.168.1.1:0/d", nullptr, 0, nullptr},
        {"http:///d", nullptr, 0, nullptr},
        {"http://192.168.1.1/a b", nullptr, 0, nullptr},
        {"http://192.168.1.1/a\r\nX: y", nullptr, 0, nullptr},
        {"/rootDesc.xml", nullptr, 0, nullptr},
    };
    for (const auto& c : cases) {
        auto url = upnp::parse_http_url(c.url);
        if (!c.host) {
            EXPECT_FALSE(url.has_value()) << c.url;
            // EXPECT does not stop the test, so the guard keeps error() from being called on a URL
            // that was wrongly accepted.
            if (!url) {
                // One refused URL contains a line break itself, and the error text must not carry
                // it over.
                EXPECT_EQ(url.error().find('\n'), std::string::npos) << c.url;
            }
            continue;
        }
        ASSERT_TRUE(url.has_value()) << c.url << ": " << url.error();
        EXPECT_EQ(url->host, c.host) << c.url;
        EXPECT_EQ(url->port, c.port) << c.url;
        EXPECT_EQ(url->target, c.target) << c.url;
    }
}

}  // namespace
}  // namespace varnok
