#include "p2p/start.h"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <functional>
#include <mutex>

#include "log/log.h"
#include "p2p/conn/listener.h"
#include "p2p/conn/outbound.h"
#include "p2p/tables.h"
#include "p2p/tunables.h"

namespace varnok {

namespace asio = boost::asio;

namespace {

void* run_thread_body(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

// A detached thread with the network stack size; failure is fatal.
void spawn_detached(const char* what, std::function<void()> body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) fatal(std::string("cannot start the ") + what);
    if (pthread_attr_setstacksize(&attr, NET_THREAD_STACK_BYTES) != 0 ||
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        pthread_attr_destroy(&attr);
        fatal(std::string("cannot start the ") + what + ": attributes");
    }
    auto* arg = new std::function<void()>(std::move(body));
    pthread_t id;
    const int rc = pthread_create(&id, &attr, run_thread_body, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        fatal(std::string("cannot start the ") + what + ": " + std::strerror(rc));
    }
}

struct StartOnce {
    std::mutex mu;
    bool started = false;
};

StartOnce& outbound_started() {
    static auto* s = new StartOnce;
    return *s;
}

// One single-threaded event loop; a loop that cannot be built is fatal.
std::unique_ptr<asio::io_context> make_loop(const char* what) {
    try {
        return std::make_unique<asio::io_context>(1);
    } catch (const std::exception& e) {
        fatal(std::string("cannot build the ") + what + " event loop: " + e.what());
    }
}

}  // namespace

void p2p_listener_thread_main(std::string listen_addr, std::shared_ptr<Chain> chain) {
    {
        auto owned = make_loop("listener");
        asio::io_context& loop = *owned;
        asio::co_spawn(loop, listener_task(std::move(listen_addr), std::move(chain)),
                       [&loop](std::exception_ptr) { loop.stop(); });
        loop.run();
    }  // the loop goes, and every task still on it with it
}

void p2p_outbound_thread_main(std::shared_ptr<Chain> chain) {
    auto owned = make_loop("outbound");
    asio::io_context& loop = *owned;
    asio::co_spawn(loop, outbound_manager(std::move(chain)), [](std::exception_ptr e) {
        if (e) fatal("outbound manager ended by an exception");
    });
    loop.run();
    fatal("outbound manager ended");
}

void start_outbound_manager(std::shared_ptr<Chain> chain) {
    {
        auto& once = outbound_started();
        std::lock_guard lock(once.mu);
        if (once.started) return;
        once.started = true;
    }
    spawn_detached("outbound thread", [chain = std::move(chain)]() mutable {
        p2p_outbound_thread_main(std::move(chain));
    });
}

void p2p_start(std::shared_ptr<Chain> chain, std::string listen_addr) {
    // The listener files its set address in peers.txt; known as our own before the outbound
    // thread reads that file, a restarted node does not dial itself.
    if (auto self = SELF_ADDR.get()) add_own_addr(*self);
    start_outbound_manager(chain);
    spawn_detached("listener thread",
                   [addr = std::move(listen_addr), chain = std::move(chain)]() mutable {
                       p2p_listener_thread_main(std::move(addr), std::move(chain));
                   });
}

}  // namespace varnok
