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
    virtual std::expected<std::string, std::string> read_line() = 0;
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
    // Switches echo of typed characters on standard input; the system's text on failure.
    virtual std::expected<void, std::string> set_echo(bool on) = 0;
    // The controlling terminal opened for writing, never created; nullptr when there is none.
    virtual std::unique_ptr<ConsoleDevice> open_device() = 0;
};
Terminal& system_terminal();

class Environment {
public:
    virtual ~Environment() = default;
    virtual std::optional<std::string> get(std::string_view name) = 0;
};
Environment& system_env();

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
