// The wallet's questions on the node's standard streams: the marker lines that announce them
// to the desktop application, password entry (hidden on a terminal), the seed-phrase and
// new-password questions, and the hand-over of a seed phrase (sealed seed box or the console
// device, never standard output in clear).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "console_protocol.h"
#include "crypto.h"
#include "wallet/io.h"
#include "wallet/secret.h"

namespace varnok {

// The markers and the seed box's associated data, read by the desktop application.
using console_text::MARKER_CHOICE;
using console_text::MARKER_MNEMONIC;
using console_text::MARKER_PASSWORD_CREATE;
using console_text::MARKER_PASSWORD_UNLOCK;
using console_text::SEED_BOX_LABEL;

// Returned by a question that would otherwise be asked again after standard input ended.
inline constexpr std::string_view INPUT_ENDED_TEXT = "standard input ended";

// Writes to standard output, flushing when the text holds a line end; a failed write is fatal.
void wallet_say(WalletIo& io, std::string_view text);
// The text and a line feed.
void say_line(WalletIo& io, std::string_view text);

// Flushes standard output, ignoring a failure.
void wallet_flush(WalletIo& io);
// One answer line as UTF-8 text; a read failure or ill-formed UTF-8 gives the system's text.
[[nodiscard]] std::expected<std::string, std::string> read_answer(WalletIo& io);

// Hidden entry when standard input is a terminal (wherever standard output goes), else the
// prompt and one line from standard input without its line end. The caller wipes the result.
[[nodiscard]] std::expected<std::string, std::string> read_password(WalletIo& io,
                                                                    std::string_view prompt);

// Asks until a phrase arrives from which both key pairs derive; returns it normalised.
[[nodiscard]] std::expected<std::string, std::string> prompt_mnemonic(
    WalletIo& io, std::optional<std::string_view> header);

// Asks once for a new password and its repetition; the refusal texts are returned.
[[nodiscard]] std::expected<std::string, std::string> prompt_new_password(WalletIo& io);

// At least 8 Unicode scalar values and one character with the Uppercase property.
bool password_meets_rule(std::string_view password);

// Seals the phrase for the desktop application when it gave a seed key, else writes it to the
// console device.
[[nodiscard]] std::expected<void, std::string> show_seed_securely(WalletIo& io,
                                                                  std::string_view phrase);
[[nodiscard]] std::expected<void, std::string> show_seed_securely(std::string_view phrase);

}  // namespace varnok
