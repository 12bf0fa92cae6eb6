// varnok_app_serve: the embedded web interface over HTTP on 127.0.0.1, for browser tests and
// development. Same asset table, serving rules and policy header as the window; the page's
// calls go through the real command layer (POST /invoke), events stream as server-sent events
// (GET /events), and the served page gets window.__varnokShell over both.
//
//   varnok_app_serve [--port N] [--no-shell] [--gui-save DIR]
//
// Prints "listening on http://127.0.0.1:PORT/" once it accepts connections. --no-shell serves
// the page without the bridge script (for tests that inject a shell of their own). Ends on
// SIGINT or SIGTERM, stopping every node child first.
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <list>
#include <memory>
#include <string>

#include "driver/events.h"
#include "lib/assets.h"
#include "lib/bridge.h"
#include "lib/commands.h"
#include "lib/config.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace varnok::app {
namespace {

constexpr std::string_view SHELL_PATH = "/__varnok/shell.js";
// 1 << 20 is 1048576 bytes. The parser in session() fails a larger body with an exception, which
// drops the connection without a reply.
constexpr size_t MAX_BODY = 1 << 20;

struct Options {
    // Port 0 leaves the choice of a free port to the system; main() reads the chosen one back
    // after binding.
    unsigned short port = 0;
    bool shell = true;
    std::string gui_save;
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "varnok_app_serve: " << why
              << "\nusage: varnok_app_serve [--port N] [--no-shell] [--gui-save DIR]\n";
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-shell") {
            o.shell = false;
        } else if (a == "--port" && i + 1 < argc) {
            // strtol leaves `end` at the first character it did not read, so "80x" is refused by
            // *end, and "-1" or "70000" by the range. An overflowing number comes back as the
            // largest or smallest long and fails the range as well.
            char* end = nullptr;
            long p = std::strtol(argv[++i], &end, 10);
            if (*end || p < 0 || p > 65535) usage("bad port");
            o.port = static_cast<unsigned short>(p);
        } else if (a == "--gui-save" && i + 1 < argc) {
            o.gui_save = argv[++i];
        } else {
            // An option that needs a value but stands last ends up here too, because its branch
            // asks for i + 1 < argc.
            usage("unknown argument " + a);
        }
    }
    return o;
}

// Whether a Content-Type value names JSON: the media type before any parameter is
// application/json (case-insensitive), so "text/plain; charset=application/json" is not.
bool json_media_type(std::string_view value) {
    // find() gives npos without a parameter, and substr then keeps the whole value. "
    // Application/JSON ; charset=utf-8" is cut to " Application/JSON ", trimmed, and matches.
    std::string_view type = value.substr(0, value.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    return beast::iequals(type, "application/json");
}

// One /events connection: what is waiting to be written and a timer that wakes its writer.
struct EventClient {
    explicit EventClient(asio::any_io_executor ex) : wake(ex) {
        // The timer is set never to expire by itself, so the writer's wait ends when flush()
        // cancels it.
        wake.expires_at(asio::steady_timer::time_point::max());
    }
    std::string outbox;
    asio::steady_timer wake;
};

class Server {
public:
    Server(asio::io_context& io, const AppConfig& config, const AssetServer& assets,
           const Options& options)
        : io_(io), assets_(assets), options_(options), queue_(std::make_shared<EventQueue>()) {
        struct Sink : EventSink {
            Sink(asio::io_context& io, std::shared_ptr<EventQueue> q, Server* s)
                : io(io), queue(std::move(q)), server(s) {}
            // flush() is posted and not called, so clients_ is touched on the io loop alone,
            // whichever thread emits. The sink keeps a plain pointer to the server, which
            // therefore has to outlive the posted calls.
            void emit(const std::string& event, const nlohmann::json& payload) override {
                if (queue->push(event, payload)) asio::post(io, [s = server] { s->flush(); });
            }
            asio::io_context& io;
            std::shared_ptr<EventQueue> queue;
            Server* server;
        };
        CommandSettings settings;
        if (!options.gui_save.empty()) settings.gui_save_dir = options.gui_save;
        commands_ =
            std::make_shared<CommandLayer>(std::make_shared<Sink>(io, queue_, this), settings);
        bridge_ = std::make_unique<Bridge>(
            config,
            [this](const std::string& cmd, const nlohmann::json& args, Reply reply) {
                return commands_->invoke(cmd, args, std::move(reply));
            },
            nullptr,
            [this] {
                if (queue_->set_listening()) asio::post(io_, [this] { flush(); });
            });
        if (options.shell) {
            // The result of lookup is dereferenced without a test: the asset table has to hold the
            // entry page.
            std::string page(*assets.lookup(ENTRY_PAGE));
            // First in the head after the character set, so it runs before any page script.
            size_t at = page.find("<meta charset");
            at = at == std::string::npos ? page.find("<head>") : at;
            // For a page starting `<head><meta charset="utf-8">` the tag is found at 6 and its '>'
            // at 27, so the script goes in at 28. With neither tag it goes in at 0.
            at = at == std::string::npos ? 0 : page.find('>', at) + 1;
            std::string tag = "<script src=\"" + std::string(SHELL_PATH) + "\"></script>";
            page.insert(at, "\n\t\t" + tag);
            entry_with_shell_ = std::move(page);
            shell_script_ = shell_boot_script(BridgeTransport::Http);
        }
    }

    void shutdown() { commands_->shutdown(); }

    awaitable<void> listen(tcp::acceptor& acceptor) {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
            // Each connection runs as its own coroutine, so a long /events stream does not hold up
            // the next accept.
            asio::co_spawn(io_, session(std::move(socket)), asio::detached);
        }
    }

    // Hands the waiting events to every connected /events client, one batch per wake-up.
    void flush() {
        if (clients_.empty()) return;  // held until a client is there to take them
        // The batch is taken once and copied to each client, so a client that connects later gets
        // only what is taken after that.
        std::string batch = queue_->take();
        if (batch.empty()) return;
        for (auto& c : clients_) {
            // The blank line ends one server-sent event, so the batch has to be a single line. A
            // client that is in the middle of a write has no wait to cancel; it finds the new text
            // when it tests its outbox again.
            c->outbox += "data: " + batch + "\n\n";
            c->wake.cancel();
        }
    }

private:
    using Request = http::request<http::string_body>;

    http::response<http::string_body> respond(const Request& req, http::status status,
                                              std::string_view type, std::string body) {
        http::response<http::string_body> res{status, req.version()};
        res.set(http::field::content_type, type);
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Content-Security-Policy", assets_.content_security_policy());
        res.keep_alive(req.keep_alive());
        res.body() = std::move(body);
        // Sets Content-Length from the body, so it has to come after the body is in place.
        res.prepare_payload();
        return res;
    }

    // Only this page may drive the commands: a call from another origin (another site open
    // in the same browser) or through another host name (DNS rebinding) is refused.
    bool same_origin(const Request& req) const {
        std::string port = std::to_string(port_);
        std::string host(req[http::field::host]);
        if (host != "127.0.0.1:" + port && host != "localhost:" + port) return false;
        auto origin = req.find(http::field::origin);
        return origin == req.end() || origin->value() == "http://" + host;
    }

    awaitable<void> session(tcp::socket socket) {
        // Lives across requests, because a read may already have taken in bytes of the next one.
        // The parser is made anew in each round, since it reads a single message.
        beast::flat_buffer buffer;
        try {
            for (;;) {
                http::request_parser<http::string_body> parser;
                parser.body_limit(MAX_BODY);
                co_await http::async_read(socket, buffer, parser, use_awaitable);
                Request req = parser.release();
                std::string target(req.target());
                // Cuts the query and fragment for routing: "/events?x=1" gives "/events". The
                // asset server below still gets the full target.
                std::string_view path = std::string_view(target).substr(
                    0, std::string_view(target).find_first_of("?#"));

                if (req.method() == http::verb::get && path == "/events") {
                    if (same_origin(req)) {
                        // The stream takes over the socket and has no defined length, so no
                        // further request is read from this connection.
                        co_await stream_events(socket);
                        co_return;
                    }
                    auto res = respond(req, http::status::forbidden, "text/plain", "forbidden");
                    co_await http::async_write(socket, res, use_awaitable);
                    break;
                }
                http::response<http::string_body> res;
                if (req.method() == http::verb::post && path == "/invoke") {
                    res = co_await invoke(req);
                } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
                    res = respond(req, http::status::method_not_allowed, "text/plain",
                                  "method not allowed");
                } else if (options_.shell && path == SHELL_PATH) {
                    res = respond(req, http::status::ok, "text/javascript", shell_script_);
                } else {
                    AssetResponse a = assets_.serve(target);
                    // Judged by the asset that was served and not by the requested path, so each
                    // target answered with the entry page gets the copy with the script tag.
                    bool entry = a.path == ENTRY_PAGE && options_.shell;
                    res = respond(req, http::status::ok, a.content_type,
                                  entry ? entry_with_shell_ : std::string(a.body));
                }
                bool keep = res.keep_alive();
                co_await http::async_write(socket, res, use_awaitable);
                if (!keep) break;
            }
        } catch (const std::exception&) {
            // The peer went away or sent something that is not HTTP: drop the connection.
        }
        beast::error_code ec;
        // The error-code form does not throw when the peer has already closed the connection.
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }

    awaitable<http::response<http::string_body>> invoke(const Request& req) {
        if (!same_origin(req))
            co_return respond(req, http::status::forbidden, "text/plain", "forbidden");
        // An HTML form cannot send application/json, and a script of another origin has to ask by
        // a preflight request first, which session() answers with 405.
        if (!json_media_type(req[http::field::content_type]))
            co_return respond(req, http::status::unsupported_media_type, "text/plain",
                              "application/json expected");
        using Channel =
            asio::experimental::concurrent_channel<void(beast::error_code, std::string)>;
        // Room for one answer lets the bridge reply before the receive below has started, and from
        // another thread. The callback shares the channel, so a late reply still finds it.
        auto answer = std::make_shared<Channel>(io_.get_executor(), 1);
        bridge_->handle(req.body(), [answer](std::expected<std::string, std::string> r) {
            nlohmann::json out;
            // A result is JSON text and is parsed so that it nests as a value: `5` becomes
            // {"ok":true,"value":5}. Command errors travel in the body as well, with HTTP status
            // 200.
            if (r)
                out = {{"ok", true}, {"value", nlohmann::json::parse(*r)}};
            else
                out = {{"ok", false}, {"error", r.error()}};
            answer->try_send(beast::error_code{}, out.dump());
        });
        std::string body = co_await answer->async_receive(use_awaitable);
        co_return respond(req, http::status::ok, "application/json", std::move(body));
    }

    awaitable<void> stream_events(tcp::socket& socket) {
        auto client = std::make_shared<EventClient>(socket.get_executor());
        // The head is written by hand and has no Content-Length, so the stream lasts as long as
        // the connection. The ": open" line is a comment that event-stream readers skip.
        client->outbox =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n: open\n\n";
        clients_.push_back(client);
        auto it = std::prev(clients_.end());
        // Runs after the client is in the list, so events held while nobody was connected go out
        // to it now.
        flush();
        try {
            for (;;) {
                while (!client->outbox.empty()) {
                    // The text is moved out first: flush() may append to the outbox while the
                    // write is under way, and the buffer being written must not change.
                    std::string out = std::move(client->outbox);
                    client->outbox.clear();
                    co_await asio::async_write(socket, asio::buffer(out), use_awaitable);
                }
                beast::error_code ec;
                // A cancelled wait reports an error, which goes into `ec` so that it does not end
                // the loop as an exception. A failed write does end it.
                co_await client->wake.async_wait(asio::redirect_error(use_awaitable, ec));
            }
        } catch (const std::exception&) {
        }
        // List iterators stay valid while other clients come and go, so this one still points at
        // its own entry.
        clients_.erase(it);
    }

public:
    unsigned short port_ = 0;

private:
    asio::io_context& io_;
    const AssetServer& assets_;
    Options options_;
    std::shared_ptr<EventQueue> queue_;
    std::shared_ptr<CommandLayer> commands_;
    std::unique_ptr<Bridge> bridge_;
    std::list<std::shared_ptr<EventClient>> clients_;
    std::string entry_with_shell_;
    std::string shell_script_;
};

}  // namespace
}  // namespace varnok::app

int main(int argc, char** argv) {
    using namespace varnok::app;
    // A write to a closed connection then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    Options options = parse_options(argc, argv);
    auto config = build_app_config();
    if (!config) {
        std::cerr << "varnok_app_serve: the built-in configuration failed: " << config.error()
                  << "\n";
        return 101;
    }
    static const AssetServer assets(embedded_assets());
    assets.warm();

    asio::io_context io;
    Server server(io, *config, assets, options);
    tcp::acceptor acceptor(io);
    try {
        tcp::endpoint at(asio::ip::make_address("127.0.0.1"), options.port);
        acceptor.open(at.protocol());
        // Lets a restarted server bind its port while old connections on it are still timing out.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(at);
        acceptor.listen();
    } catch (const std::exception& e) {
        std::cerr << "varnok_app_serve: cannot listen on 127.0.0.1:" << options.port << ": "
                  << e.what() << "\n";
        return 1;
    }
    // Has to be set before the first session runs, since same_origin() compares against it; with
    // port 0 it is known only after the bind.
    server.port_ = acceptor.local_endpoint().port();
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { io.stop(); });
    asio::co_spawn(io, server.listen(acceptor), asio::detached);
    // Connections are already queued by listen() at this point. std::endl flushes, so a test
    // waiting on a pipe sees the line at once.
    std::cout << "listening on http://127.0.0.1:" << server.port_ << "/" << std::endl;
    io.run();
    // Reached once a signal has stopped the loop, so no further command comes in while the node
    // children are stopped.
    server.shutdown();
    return 0;
}
