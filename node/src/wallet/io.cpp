#include "wallet/io.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <mutex>

#include "crypto.h"
#include "util/environment.h"
#include "util/fdio.h"
#include "wallet/file.h"
#include "wallet/secret.h"

namespace varnok {

namespace {

class FdLineReader final : public LineReader {
public:
    explicit FdLineReader(int fd) : fd_(fd) { buf_.reserve(8192); }

    std::expected<std::string, std::string> read_line() override {
        std::lock_guard lock(mu_);
        for (;;) {
            // Only the bytes not yet searched: a long line costs linear time.
            size_t nl = buf_.find('\n', searched_);
            if (nl != std::string::npos) return take(nl + 1);
            searched_ = buf_.size();
            if (eof_) {
                ended_ = buf_.empty();
                return take(buf_.size());
            }
            // One byte at a time: whatever follows this line stays unread for a restarted
            // process or a child that inherits standard input.
            char chunk[1];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                ended_ = true;
                return std::unexpected(os_error_text(errno));
            }
            if (n == 0) {
                eof_ = true;
            } else {
                append_secret(buf_, std::string_view(chunk, static_cast<size_t>(n)));
            }
            secure_zero(chunk, sizeof chunk);
        }
    }

    bool ended() const override {
        std::lock_guard lock(mu_);
        return ended_;
    }

private:
    // Hands out the first n buffered bytes. The rest moves to the front and the bytes it
    // leaves behind are wiped, so no copy of a handed-out or later line stays in the buffer.
    std::string take(size_t n) {
        std::string line(buf_, 0, n);
        size_t rest = buf_.size() - n;
        std::memmove(buf_.data(), buf_.data() + n, rest);
        secure_zero(buf_.data() + rest, n);
        buf_.resize(rest);
        searched_ = 0;
        return line;
    }

    int fd_;
    mutable std::mutex mu_;
    std::string buf_;
    size_t searched_ = 0;  // leading bytes of buf_ known to hold no line feed
    bool eof_ = false;
    bool ended_ = false;
};

class TtyDevice final : public ConsoleDevice {
public:
    explicit TtyDevice(int fd) : fd_(fd) {}
    ~TtyDevice() override { ::close(fd_); }
    bool write(std::string_view text) override { return write_all(fd_, text); }

private:
    int fd_;
};

// While echo is off, these signals, when they would end the process (their default action),
// first put the terminal back as it was and then end it. A signal the program handles itself
// does not end it: the console's Ctrl+C only stops mining, and the entry starts over hidden.
constexpr int ECHO_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
termios g_echo_saved{};
volatile sig_atomic_t g_echo_restore = 0;
struct sigaction g_echo_previous[std::size(ECHO_SIGNALS)];
bool g_echo_installed[std::size(ECHO_SIGNALS)] = {};

extern "C" void restore_echo_on_signal(int sig) {
    int saved_errno = errno;
    if (g_echo_restore) {
        ::tcsetattr(0, TCSAFLUSH, &g_echo_saved);
        g_echo_restore = 0;
    }
    for (size_t i = 0; i < std::size(ECHO_SIGNALS); ++i) {
        if (ECHO_SIGNALS[i] == sig && g_echo_installed[i]) {
            ::sigaction(sig, &g_echo_previous[i], nullptr);
        }
    }
    ::raise(sig);  // delivered to the previous disposition once this handler returns
    errno = saved_errno;
}

void install_echo_handlers() {
    struct sigaction sa {};
    sa.sa_handler = restore_echo_on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : ECHO_SIGNALS) sigaddset(&sa.sa_mask, sig);
    for (size_t i = 0; i < std::size(ECHO_SIGNALS); ++i) {
        if (g_echo_installed[i]) continue;
        struct sigaction old {};
        if (::sigaction(ECHO_SIGNALS[i], nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
            old.sa_handler != SIG_DFL) {
            continue;
        }
        g_echo_previous[i] = old;
        g_echo_installed[i] = ::sigaction(ECHO_SIGNALS[i], &sa, nullptr) == 0;
    }
}

void remove_echo_handlers() {
    for (size_t i = 0; i < std::size(ECHO_SIGNALS); ++i) {
        if (!g_echo_installed[i]) continue;
        ::sigaction(ECHO_SIGNALS[i], &g_echo_previous[i], nullptr);
        g_echo_installed[i] = false;
    }
}

// The question of the hidden entry waiting on the terminal, for the Ctrl+C thread.
std::mutex g_question_mu;
std::string g_question;

class SystemTerminal final : public Terminal {
public:
    bool interactive() override { return ::isatty(0) == 1 && ::isatty(1) == 1; }
    bool input_is_terminal() override { return ::isatty(0) == 1; }

    void set_hidden_question(std::string_view question) override {
        std::lock_guard lock(g_question_mu);
        g_question.assign(question);
    }

    // TCSAFLUSH: typed-ahead input is dropped rather than read with the wrong echo setting.
    std::expected<void, std::string> set_echo(bool on) override {
        if (on) {
            if (!saved_) return {};
            termios t = *saved_;
            saved_.reset();
            g_echo_restore = 0;
            int rc = ::tcsetattr(0, TCSAFLUSH, &t);
            int err = errno;
            remove_echo_handlers();
            if (rc != 0) return std::unexpected(os_error_text(err));
            return {};
        }
        termios t{};
        if (::tcgetattr(0, &t) != 0) return std::unexpected(os_error_text(errno));
        if (!saved_) {
            saved_ = t;
            g_echo_saved = t;
            install_echo_handlers();
        }
        // Without NOFLSH, Ctrl+C makes the terminal discard what was typed on the line, so the
        // entry starts over instead of keeping characters the user cannot see.
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | NOFLSH);
        g_echo_restore = 1;
        if (::tcsetattr(0, TCSAFLUSH, &t) != 0) return std::unexpected(os_error_text(errno));
        return {};
    }

    std::unique_ptr<ConsoleDevice> open_device() override {
        int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::make_unique<TtyDevice>(fd);
    }

private:
    std::optional<termios> saved_;  // settings before echo was switched off
};

// The seed key, moved out of the environment when first reached (at static initialisation).
class HeldSeedKey {
public:
    HeldSeedKey() {
        char* v = env_storage(SEED_KEY_ENV);
        if (!v) return;
        value_.emplace(v);
        // The bytes stay readable in /proc/self/environ unless overwritten.
        secure_zero(v, std::strlen(v));
        ::unsetenv(std::string(SEED_KEY_ENV).c_str());
    }
    ~HeldSeedKey() {
        if (value_) wipe_capacity(*value_);
    }
    HeldSeedKey(const HeldSeedKey&) = delete;
    HeldSeedKey& operator=(const HeldSeedKey&) = delete;

    const std::optional<std::string>& value() const { return value_; }

private:
    std::optional<std::string> value_;
};

HeldSeedKey& held_seed_key() {
    static HeldSeedKey key;
    return key;
}

// Taken during static initialisation, before main starts a thread or a child.
[[maybe_unused]] const bool SEED_KEY_TAKEN = (held_seed_key(), true);

class SystemEnv final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) override {
        if (name == SEED_KEY_ENV) {
            const auto& held = held_seed_key().value();
            return held ? std::optional<std::string>(*held) : std::nullopt;
        }
        return env_value(name);
    }
};

}  // namespace

LineReader& stdin_line_reader() {
    static FdLineReader reader(0);
    return reader;
}

Terminal& system_terminal() {
    static SystemTerminal t;
    return t;
}

void show_hidden_question_again() {
    std::lock_guard lock(g_question_mu);
    if (!g_question.empty()) (void)write_all(2, g_question);
}

Environment& system_env() {
    static SystemEnv e;
    return e;
}

std::optional<std::string_view> seed_key_for_restart() {
    const auto& held = held_seed_key().value();
    if (!held) return std::nullopt;
    return std::string_view(*held);
}

WalletIo& process_wallet_io() {
    static WalletIo io{stdin_line_reader(), std::cout, std::cerr, system_terminal(), system_env()};
    return io;
}

}  // namespace varnok
