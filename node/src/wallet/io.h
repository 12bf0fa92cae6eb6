// Where the wallet's dialogue reads and writes: answer lines, standard output and error, the
// terminal (interactive test, echo, the console device) and the environment. The node uses
// process_wallet_io(); tests pass scripted ones to drive whole dialogues.
//
//   WalletIo io{stdin_line_reader(), std::cout, std::cerr, system_terminal(), system_env()};
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace varnok {

// A source of lines. After it has returned an empty line (input ended) or a failure,
// ended() stays true.
class LineReader {
public:
    virtual ~LineReader() = default;
    // One line with its line feed, or what is left when input ends; empty text means ended.
    [[nodiscard]] virtual std::expected<std::string, std::string> read_line() = 0;
    virtual bool ended() const = 0;
};

// The one process-wide reader of standard input; the console shares it.
LineReader& stdin_line_reader();

// A device the seed phrase can be written to directly.
class ConsoleDevice {
public:
    virtual ~ConsoleDevice() = default;
    // All bytes written, or false.
    virtual bool write(std::string_view text) = 0;
};

class Terminal {
public:
    virtual ~Terminal() = default;
    // Standard input and standard output are both terminals.
    virtual bool interactive() = 0;
    // Standard input is a terminal: a password is then read with echo off, wherever
    // standard output goes.
    virtual bool input_is_terminal() = 0;
    // The question shown again on standard error when Ctrl+C discards the hidden entry being
    // typed (see show_hidden_question_again); empty while no hidden entry waits.
    virtual void set_hidden_question(std::string_view question) = 0;
    // Switches echo of typed characters on standard input; the system's text on failure.
    [[nodiscard]] virtual std::expected<void, std::string> set_echo(bool on) = 0;
    // The controlling terminal opened for writing, never created; nullptr when there is none.
    virtual std::unique_ptr<ConsoleDevice> open_device() = 0;
};
Terminal& system_terminal();

// After Ctrl+C: the terminal has dropped the line being typed, so a hidden entry that waits
// on the system terminal starts over; its question is written again to standard error.
// Called by the console's Ctrl+C thread after its own message; nothing when no entry waits.
void show_hidden_question_again();

// The desktop application's key for the seed box.
inline constexpr std::string_view SEED_KEY_ENV = "VARNOK_SEED_IPC_KEY_HEX";

class Environment {
public:
    virtual ~Environment() = default;
    virtual std::optional<std::string> get(std::string_view name) = 0;
};
// The process environment; SEED_KEY_ENV reads the value seed_key_for_restart() holds.
Environment& system_env();

// The value SEED_KEY_ENV had when the process started. It is taken out of the environment
// (its bytes overwritten, the variable removed) before main runs, so no thread and no child
// process sees it there, and it is kept in memory that is wiped at exit. The console's
// restart of the node itself is the one caller besides the wallet: it passes this value,
// under SEED_KEY_ENV, to the restarted process and to no other. nullopt when it was not set.
std::optional<std::string_view> seed_key_for_restart();

struct WalletIo {
    LineReader& in;
    std::ostream& out;  // prompts, markers, the seed box
    std::ostream& err;  // the hidden-entry question on a terminal
    Terminal& terminal;
    Environment& env;
};

// Standard input, std::cout, std::cerr, the process's terminal and environment.
WalletIo& process_wallet_io();

}  // namespace varnok
