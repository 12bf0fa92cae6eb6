/*
 * Turns SIGINT into work for an ordinary thread. The handler only posts a semaphore, and the
 * detached thread waits on it, calls handle_ctrl_c and writes the reply to standard error.
 */
#include "main/signals.h"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "log/log.h"
#include "main/console.h"
#include "wallet/file.h"
#include "wallet/io.h"

namespace varnok {

namespace {

sem_t g_ctrl_c;
std::atomic<bool> g_installed{false};

// Further presses are dropped while this many are waiting.
constexpr int MAX_WAITING_EVENTS = 255;

// Limited to calls allowed in a signal handler. errno is restored because the interrupted code may
// be about to read it.
void on_sigint(int) {
    int saved = errno;
    int waiting = 0;
    if (::sem_getvalue(&g_ctrl_c, &waiting) == 0 && waiting < MAX_WAITING_EVENTS) {
        ::sem_post(&g_ctrl_c);
    }
    errno = saved;
}

[[noreturn]] void ctrl_c_thread_main(MiningRunFlag running, MiningStopFlag stop) {
    for (;;) {
        if (::sem_wait(&g_ctrl_c) != 0) {
            // An interrupted wait is not an event, so it waits again.
            if (errno == EINTR) continue;
            fatal("Critical system error while waiting for Ctrl-C");
        }
        write_fd_or_die(2, "stderr", handle_ctrl_c(*running, *stop));
        // The terminal dropped the line typed so far; a hidden entry asks again.
        show_hidden_question_again();
    }
}

}  // namespace

std::string handle_ctrl_c(std::atomic<bool>& running, std::atomic<bool>& stop) {
    // The stop flag is set only while mining runs, so a press at the menu leaves no stop request
    // behind.
    if (running.load()) {
        stop.exchange(true);
        return "\n\u26cf\ufe0f  Ctrl+C received \u2014 stopping pool mining...\n";
    }
    return "\n(Ctrl+C) Mining is not running now. Press 0 in the menu to exit.\n";
}

std::expected<void, std::string> install_ctrl_c_handler(MiningRunFlag running,
                                                        MiningStopFlag stop) {
    if (g_installed.exchange(true)) {
        return std::unexpected(std::string("Ctrl+C handler already installed"));
    }
    // The semaphore must exist before the handler is registered, since a signal may arrive at
    // once.
    if (::sem_init(&g_ctrl_c, 0, 0) != 0) return std::unexpected(os_error_text(errno));
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    // Interrupted system calls that can be restarted go on, so Ctrl+C need not make a console read
    // fail.
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, nullptr) != 0) {
        // Saved because sem_destroy may change errno.
        int err = errno;
        ::sem_destroy(&g_ctrl_c);
        return std::unexpected(os_error_text(err));
    }
    try {
        std::thread(ctrl_c_thread_main, std::move(running), std::move(stop)).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

}  // namespace varnok
