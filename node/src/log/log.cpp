/*
 * Carries records from the logging calls into a pair of files and ends the process on fatal
 * errors. log_record drops a record by level or hands it to the installed RotLog, which formats it
 * and then, under its mutex, rotates if needed, writes the line and tops up the disk reserve.
 * install_logger publishes the logger before the level, so records are dropped until both are set.
 * fatal lets one thread report, waits a bounded time for the log, writes to standard error and
 * aborts.
 */
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

#include "log/escape.h"
#include "util/environment.h"
#include "util/fdio.h"
#include "util/unicode.h"

namespace varnok {

namespace {

// The facade: the installed logger and the level above which records are dropped unformatted.
std::atomic<RotLog*> g_logger{nullptr};
// Starts at Off, which makes log_enabled false for every level until install_logger stores the
// real one.
std::atomic<int> g_max_level{static_cast<int>(LogLevel::Off)};
// The once-only slot that owns the process logger.
std::atomic<RotLog*> g_logger_slot{nullptr};
std::atomic<bool> g_panic_hook{false};
std::atomic<bool> g_panicking{false};

// Set while this thread holds a logger's lock, so a fatal error raised there does not wait
// for the lock it already holds.
thread_local bool t_holds_log_lock = false;
// Tells a fatal error nested in the reporting thread, which aborts at once, from one in another
// thread, which waits on g_panicking.
thread_local bool t_panicking = false;

// Names are padded to five characters so that the targets line up.
std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Warn:
            return "WARN ";
        case LogLevel::Info:
            return "INFO ";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Trace:
            return "TRACE";
        case LogLevel::Off:
            break;
    }
    return "OFF  ";
}

// U8_NEXT and U8_PREV give a negative value for ill-formed bytes; it counts as no white space, so
// trimming stops there.
bool is_white_space(UChar32 c) {
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

int open_append(const std::filesystem::path& p) {
    return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Must be declared after the lock it describes: destructors run in reverse, so the flag is cleared
// while the lock is still held.
class LockHeldFlag {
public:
    LockHeldFlag() { t_holds_log_lock = true; }
    ~LockHeldFlag() { t_holds_log_lock = false; }
};

[[noreturn]] void on_terminate() {
    std::string text = "terminate called";
    // Null when terminate was called with no exception in flight; the default text then stands.
    // Rethrowing is how the exception's type and message are reached.
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            text = std::string("uncaught exception: ") + ex.what();
        } catch (...) {
            text = "uncaught exception of unknown type";
        }
    }
    // The default source position is that of this call, so a report of an uncaught exception names
    // this place and not the throw.
    fatal(text);
}

}  // namespace

std::string fatal_console_line(std::string_view text) {
    // The text's lines, each trimmed of blanks, joined by one blank.
    std::string flat;
    size_t pos = 0;
    // An empty piece adds nothing, so blank lines and the gap inside "\r\n" vanish: "a \r\n\tb"
    // becomes "a b". With `<=`, the last round may start at the very end of the text, where the
    // piece is empty.
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(pos, end - pos);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
            piece.remove_prefix(1);
        }
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) {
            piece.remove_suffix(1);
        }
        if (!piece.empty()) {
            if (!flat.empty()) flat += ' ';
            flat += piece;
        }
        pos = end + 1;
    }
    if (flat.empty()) flat = "unknown cause";
    // Escaping comes after the split, since escaped line breaks could no longer be found as
    // separators.
    return "Fatal error: " + escape_control(flat) + "\n";
}

LogLevel log_level_from_text(const char* text) {
    if (text == nullptr || !unicode::valid_utf8(text)) return LogLevel::Info;
    const std::string_view s(text);
    int32_t begin = 0;
    auto end = static_cast<int32_t>(s.size());
    while (begin < end) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s.data(), next, end, c);
        if (!is_white_space(c)) break;
        begin = next;
    }
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s.data(), begin, prev, c);
        if (!is_white_space(c)) break;
        end = prev;
    }
    std::string lower;
    icu::UnicodeString::fromUTF8(s.substr(begin, end - begin))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
    if (lower == "off") return LogLevel::Off;
    if (lower == "error") return LogLevel::Error;
    if (lower == "warn" || lower == "warning") return LogLevel::Warn;
    if (lower == "debug") return LogLevel::Debug;
    if (lower == "trace") return LogLevel::Trace;
    return LogLevel::Info;
}

std::string format_log_line(std::chrono::system_clock::time_point now, LogLevel level,
                            std::string_view target, const char* file, unsigned line,
                            std::string_view message) {
    using namespace std::chrono;
    int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    // Keeps a clock set before 1970 from putting minus signs in the stamp. 1234567 ms prints as
    // "[1234.567] ".
    if (ms < 0) ms = 0;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%lld.%03lld] ", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    std::string out;
    out.reserve(64 + target.size() + message.size());
    out += stamp;
    out += level_name(level);
    out += ' ';
    out += target;
    out += " (";
    out += file != nullptr ? file : "-";
    out += ':';
    out += std::to_string(line);
    out += "): ";
    out += message;
    out += '\n';
    return out;
}

RotLog::RotLog(std::filesystem::path dir, LogLevel filter, uint64_t rotate_bytes, int fd,
               uint64_t size)
    : filter_(filter),
      log1_(dir / "log1"),
      log2_(dir / "log2"),
      rotate_bytes_(rotate_bytes),
      fd_(fd),
      size_(size) {}

RotLog::~RotLog() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<RotLog>, std::string> RotLog::open(const std::filesystem::path& dir,
                                                                 LogLevel filter,
                                                                 uint64_t rotate_bytes) {
    int fd = open_append(dir / "log1");
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    struct stat st {};
    // An existing log1 is appended to, so its present length counts towards the rotation limit;
    // when fstat fails, counting starts at 0.
    uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    std::unique_ptr<RotLog> log(new RotLog(dir, filter, rotate_bytes, fd, size));
    std::lock_guard lock(log->mu_);
    // Tries for a reserve before the first line is written, not only after it.
    log->keep_reserve_locked();
    return log;
}

bool RotLog::enabled(LogLevel level) const {
    return level != LogLevel::Off && static_cast<int>(level) <= static_cast<int>(filter_);
}

void RotLog::log(LogLevel level, std::string_view target, const char* file, unsigned line,
                 std::string_view message) {
    if (!enabled(level)) return;
    std::string text =
        format_log_line(std::chrono::system_clock::now(), level, target, file, line, message);
    // Formatting is done before locking, so threads wait for file work alone; stamps from two
    // threads can therefore land slightly out of order.
    std::lock_guard lock(mu_);
    LockHeldFlag held;
    write_locked(text);
}

bool RotLog::log_within(std::chrono::milliseconds wait, LogLevel level, std::string_view target,
                        const char* file, unsigned line, std::string_view message) {
    // A filtered line counts as handled: false means just that the lock was not obtained in time.
    if (!enabled(level)) return true;
    std::string text =
        format_log_line(std::chrono::system_clock::now(), level, target, file, line, message);
    std::unique_lock lock(mu_, std::defer_lock);
    if (!lock.try_lock_for(wait)) return false;
    LockHeldFlag held;
    write_locked(text);
    return true;
}

void RotLog::flush() {
    std::lock_guard lock(mu_);
}

void RotLog::write_locked(const std::string& text) {
    const uint64_t len = text.size();
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // The sum saturates instead of wrapping, since a wrapped total would look small and skip the
    // rotation. A total equal to the limit still fits: with a limit of 100 and 90 bytes counted,
    // 10 more stay and 11 rotate.
    const uint64_t total = size_ > max - len ? max : size_ + len;
    if (total > rotate_bytes_) rotate_locked();
    if (fd_ >= 0 && write_all(fd_, text)) size_ += len;
    keep_reserve_locked();
}

// The next log1 is made, with its reserve, under a name of its own first: on a full disk the
// old log1 (and its reserve) stays in use, where a rotation would leave an empty log1 that
// cannot take a line. A filesystem without fallocate rotates without a reserve.
void RotLog::rotate_locked() {
    const std::filesystem::path next = log1_.string() + ".next";
    // O_TRUNC empties a leftover of the same name from an interrupted rotation.
    int fd = ::open(next.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool reserved = false;
    // FALLOC_FL_KEEP_SIZE allocates blocks without changing the file's length, so appended lines
    // start at offset 0 and a later fstat counts real text only.
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(LOG_RESERVE_BYTES)) == 0) {
        reserved = true;
    } else if (errno != EOPNOTSUPP) {
        ::close(fd);
        ::unlink(next.c_str());
        // fd_ and size_ are untouched, so the line goes to the old log1 and the next write over
        // the limit tries again.
        return;
    }
    std::error_code ec;
    // rename replaces an existing log2. If log1 was removed from outside, this step is skipped and
    // `ec` stays clear.
    if (std::filesystem::exists(log1_, ec)) std::filesystem::rename(log1_, log2_, ec);
    if (!ec) std::filesystem::rename(next, log1_, ec);
    if (ec) {
        ::close(fd);
        ::unlink(next.c_str());
        // Should the second rename have failed, the old file is already called log2, yet fd_ still
        // refers to it and lines keep going there.
        return;
    }
    // The old descriptor is closed only once the new file bears the name log1, so each failure
    // above leaves a usable fd_.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    size_ = 0;
    reserved_ = reserved ? LOG_RESERVE_BYTES : 0;
}

void RotLog::keep_reserve_locked() {
    // With 65536 bytes reserved from offset 0, nothing happens up to size 32768; at 32769 the
    // reserve is extended to 98305. reserved_ starts at 0, so the first call on an open file does
    // try to allocate.
    if (fd_ < 0 || reserved_ >= size_ + LOG_RESERVE_BYTES / 2) return;
    // A filesystem without fallocate, or a full one, leaves the reserve as it is.
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size_),
                    static_cast<off_t>(LOG_RESERVE_BYTES)) == 0) {
        reserved_ = size_ + LOG_RESERVE_BYTES;
    }
}

bool log_enabled(LogLevel level) {
    return level != LogLevel::Off &&
           static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void log_record(LogLevel level, std::string_view target, const char* file, unsigned line,
                std::string_view message) {
    if (!log_enabled(level)) return;
    // The acquire load pairs with the exchange in install_logger, so a thread that sees the
    // pointer sees a fully built RotLog. The level is read relaxed and may be seen first, hence
    // the null check.
    if (RotLog* logger = g_logger.load(std::memory_order_acquire)) {
        logger->log(level, target, file, line, message);
    }
}

void install_logger() {
    const std::filesystem::path dir = env_utf8_value("VARNOK_LOG_DIR").value_or(".");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows when log1 is opened
    const auto level_text = env_utf8_value("VARNOK_LOG_LEVEL");
    const LogLevel level = log_level_from_text(level_text ? level_text->c_str() : nullptr);
    auto opened = RotLog::open(dir, level);
    // No logger is installed yet, so this error reaches standard error alone.
    if (!opened) fatal("open log1: " + opened.error());
    // Ownership is given up for good: the logger is never deleted, and threads may use the raw
    // pointer until the process ends.
    RotLog* logger = opened->release();
    RotLog* none = nullptr;
    if (!g_logger_slot.compare_exchange_strong(none, logger)) fatal("logger already initialized");
    none = nullptr;
    if (!g_logger.compare_exchange_strong(none, logger, std::memory_order_acq_rel)) {
        fatal("set_logger failed");
    }
    g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

void install_panic_hook() {
    std::set_terminate(on_terminate);
    g_panic_hook.store(true);
}

void fatal(std::string_view text, std::source_location where) {
    // A fatal error raised while this thread already reports one: end now.
    if (t_panicking) std::abort();
    t_panicking = true;
    // Only the first fatal error is reported; any later one waits for the first to end the
    // process (bounded, in case that thread is stuck).
    if (g_panicking.exchange(true)) {
        // Longer than the two seconds the reporting thread may wait for the log lock, so that
        // thread still has time to reach the console.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::abort();
    }
    if (g_panic_hook.load()) {
        std::string report = "panicked at " + std::string(where.file_name()) + ":" +
                             std::to_string(where.line()) + ":" + std::to_string(where.column());
        if (!text.empty()) report += ":\n" + std::string(text);
        // Each line reaches the file in its write call, so nothing is left to flush.
        RotLog* logger = g_logger.load(std::memory_order_acquire);
        // A thread that already holds the log lock must skip the file: trying to lock a
        // std::timed_mutex again from its owner is undefined behaviour.
        if (logger != nullptr && log_enabled(LogLevel::Error) && !t_holds_log_lock) {
            logger->log_within(std::chrono::seconds(2), LogLevel::Error, "panic", __FILE__,
                               __LINE__, "PANIC: " + report);
        }
    }
    // The console gets the cause without the source position. A raw write: the stream's
    // lock may be held by the thread that failed.
    (void)write_all(2, fatal_console_line(text));
    // abort runs no destructors or exit handlers, which could block on locks held by other
    // threads.
    std::abort();
}

}  // namespace varnok
