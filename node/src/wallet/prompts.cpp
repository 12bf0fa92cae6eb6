/*
 * Asks the wallet's questions through a WalletIo and hands over seed phrases. Questions go out
 * through wallet_say(), which treats a failed write as fatal, and answers come back through
 * read_answer(), except that passwords typed on a terminal go through read_hidden() and standard
 * error. A prompt without a line end stays buffered, so wallet_flush() must come before the read.
 * prompt_mnemonic() repeats its question until a phrase works or input ends; prompt_new_password()
 * asks once and leaves repeating to its caller. show_seed_securely() uses the desktop key if there
 * is one, else the console device.
 */
#include "wallet/prompts.h"

#include <sodium.h>

#include <array>

#include "crypto.h"
#include "log/log.h"
#include "types.h"
#include "util/unicode.h"
#include "wallet/record.h"

namespace varnok {

namespace {

constexpr std::string_view PASSWORD_RULE_TEXT =
    "The wallet-file password must contain at least 8 characters and one uppercase letter.";

// Clearing the stream state drops a failed write, so the dialogue goes on and later messages are
// still tried.
void to_err(WalletIo& io, std::string_view text) {
    io.err.write(text.data(), static_cast<std::streamsize>(text.size()));
    io.err.flush();
    io.err.clear();
}

// With all false, at most one line feed and then one carriage return go: "pw\r\r\n" becomes
// "pw\r". With all true the same text becomes "pw".
void strip_line_end(std::string& s, bool all) {
    if (all) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return;
    }
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
}

// Asks on standard error until something other than an empty line is typed. The entry keeps its
// spaces; only its line end is removed.
std::expected<std::string, std::string> read_hidden(WalletIo& io, std::string_view prompt) {
    std::string_view q = unicode::trim(prompt);
    while (!q.empty() && q.back() == ':') q.remove_suffix(1);
    // Rebuilt so that the question ends in exactly one colon and space, however the prompt was
    // written: "Password : " becomes "Password: ".
    std::string question = std::string(unicode::trim(q)) + ": ";
    size_t shown_lines = 0;
    for (;;) {
        // With echo off the Enter key does not move the cursor, so a repeated question needs its
        // own line feed.
        if (shown_lines > 0) to_err(io, "\n");
        to_err(io, question);
        ++shown_lines;
        if (auto off = io.terminal.set_echo(false); !off) {
            return std::unexpected("Password input error: " + off.error());
        }
        // Set only around the read, so that a Ctrl+C at any other moment finds no waiting entry to
        // show again.
        io.terminal.set_hidden_question(question);
        auto line = io.in.read_line();
        // The question is cleared and echo restored before the result is looked at, so a failed
        // read leaves the terminal in the same state as a good one.
        io.terminal.set_hidden_question("");
        (void)io.terminal.set_echo(true);
        if (!line) return std::unexpected("Password input error: " + line.error());
        strip_line_end(*line, false);
        if (!unicode::valid_utf8(*line)) {
            secure_zero(*line);
            return std::unexpected(
                std::string("Password input error: stream did not contain valid UTF-8"));
        }
        if (!line->empty()) {
            // Replace every line the question took by one line that hides the entry.
            std::string clear = "\r\x1b[2K";
            // Each earlier question took one line, so the cursor goes up and erases once less than
            // the number shown. After one empty entry shown_lines is 2: the current line and one
            // above it are erased, and a single "[hidden]" line remains.
            for (size_t i = 1; i < shown_lines; ++i) clear += "\x1b[1A\x1b[2K";
            to_err(io, clear + question + "[hidden]\n");
            return line;
        }
        // Checked after the text, so a last entry without a line feed still counts. Without this
        // check, ended input would repeat the question forever.
        if (io.in.ended()) {
            to_err(io, "\n");
            return std::unexpected(std::string(INPUT_ENDED_TEXT));
        }
    }
}

}  // namespace

// Text without a line feed is not flushed here, so a prompt that stops mid-line needs
// wallet_flush() before an answer is read.
void wallet_say(WalletIo& io, std::string_view text) {
    io.out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Whole lines go out at once, as on a line-buffered stream: a write that fails must show
    // here, not in a later flush whose failure is ignored.
    if (io.out && text.find('\n') != std::string_view::npos) io.out.flush();
    if (!io.out) fatal("failed printing to stdout");
}

void say_line(WalletIo& io, std::string_view text) {
    wallet_say(io, text);
    wallet_say(io, "\n");
}

void wallet_flush(WalletIo& io) {
    io.out.flush();
    // A failure left on the stream would make the next wallet_say() fatal.
    io.out.clear();
}

// The line keeps its line end for the caller to strip, and ended input comes back as an empty
// success, not an error. Ill-formed text is wiped because it may be part of a secret.
std::expected<std::string, std::string> read_answer(WalletIo& io) {
    auto line = io.in.read_line();
    if (!line) return line;
    if (!unicode::valid_utf8(*line)) {
        secure_zero(*line);
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return line;
}

// The two ways treat an empty answer differently: hidden entry asks again, while the piped way
// returns the empty text, also at the end of input.
std::expected<std::string, std::string> read_password(WalletIo& io, std::string_view prompt) {
    if (io.terminal.input_is_terminal()) return read_hidden(io, prompt);
    wallet_say(io, prompt);
    wallet_flush(io);
    auto line = read_answer(io);
    if (!line) return std::unexpected("Password input error: " + line.error());
    strip_line_end(*line, true);
    return line;
}

// Each round repeats the marker and the header, so whoever reads the output sees every new
// request. The raw line is wiped once it is normalised, and a refused phrase before the next
// round.
std::expected<std::string, std::string> prompt_mnemonic(WalletIo& io,
                                                        std::optional<std::string_view> header) {
    for (;;) {
        say_line(io, MARKER_MNEMONIC);
        if (header && !unicode::trim(*header).empty()) say_line(io, *header);
        say_line(io, "Paste the mnemonic on one line:");
        wallet_flush(io);
        auto line = read_answer(io);
        if (!line) return line;
        std::string phrase = normalize_mnemonic(*line);
        secure_zero(*line);
        if (phrase.empty()) {
            say_line(io, "Empty mnemonic. Try again.");
        } else {
            size_t words = 1;
            // Counts separators, so it relies on the normalised phrase having one space between
            // words: 11 spaces give 12 words.
            for (char c : phrase) words += c == ' ';
            if (words != 12 && words != 15 && words != 18 && words != 21 && words != 24) {
                say_line(io, "Invalid mnemonic word count: " + std::to_string(words) +
                                 ". Word count must be 12, 15, 18, 21, or 24.");
                say_line(io, "Check that the whole seed phrase was pasted on one line.");
            } else {
                // The real derivations serve as the check, so a phrase is accepted only if both
                // key pairs can be made from it. The second is tried only after the first
                // succeeds, and one failure text is shown.
                auto sign = derive_sign_keypair(phrase);
                std::optional<std::string> failure;
                if (!sign) {
                    failure = sign.error();
                } else if (auto enc = derive_enc_keypair(phrase); !enc) {
                    failure = enc.error();
                }
                if (!failure) return phrase;
                say_line(io, *failure);
                say_line(io, "Invalid mnemonic. Check the words, order, spaces, and language.");
                wallet_flush(io);
            }
        }
        secure_zero(phrase);
        // Checked after the phrase has been judged, so a good phrase on a last line without a line
        // feed is still accepted.
        if (io.in.ended()) return std::unexpected(std::string(INPUT_ENDED_TEXT));
    }
}

bool password_meets_rule(std::string_view password) {
    // Counts characters, not bytes: "Éééé" takes 8 bytes but has 4 scalar values and is refused.
    return unicode::scalar_count(password) >= 8 && unicode::has_uppercase(password);
}

std::expected<std::string, std::string> prompt_new_password(WalletIo& io) {
    say_line(io, MARKER_PASSWORD_CREATE);
    say_line(io, "");
    for (std::string_view line : {
             "=== Wallet file protection ===",
             "A password will now be created to protect your wallet file on THIS device.",
             "This password is NOT access to your wallet on the network.",
             "Your seed phrase is the main access to your wallet.",
             "Do not lose your seed phrase: it is what lets you restore wallet access.",
             "This password only encrypts wallet.json on this device,",
             "so it cannot be used if someone steals the file.",
         }) {
        say_line(io, line);
    }
    say_line(io, "");
    wallet_flush(io);
    auto first = read_password(io, "Enter a new password to protect the wallet file: ");
    if (!first) return first;
    // Judged before the repetition is asked for, so a password that breaks the rule costs only one
    // entry.
    if (!password_meets_rule(*first)) {
        secure_zero(*first);
        return std::unexpected(std::string(PASSWORD_RULE_TEXT));
    }
    auto second = read_password(io, "Repeat the wallet-file password: ");
    if (!second) {
        secure_zero(*first);
        return second;
    }
    // Placed after the error check because a failed result holds no string to refer to. The first
    // password has no such guard, since on success it is returned; each failing path wipes it by
    // hand instead.
    WipeOnExit wipe_second{*second};
    if (*first != *second) {
        secure_zero(*first);
        return std::unexpected(std::string("Passwords do not match."));
    }
    return first;
}

// A readable key decides the way for good: if it is malformed or sealing fails, an error is
// returned and the phrase is not written to the console instead. A missing key, or one that is not
// valid UTF-8, leads to the device.
std::expected<void, std::string> show_seed_securely(WalletIo& io, std::string_view phrase) {
    std::string_view trimmed = unicode::trim(phrase);
    if (trimmed.empty()) return std::unexpected(std::string("seed phrase is empty"));
    std::optional<std::string> key_text = io.env.get(SEED_KEY_ENV);
    if (key_text && unicode::valid_utf8(*key_text)) {
        auto key = decode_hex_text(unicode::trim(*key_text));
        secure_zero(*key_text);
        if (!key) return std::unexpected(std::string("invalid desktop seed IPC key"));
        // The cipher reads a fixed 32 bytes from the key pointer, so a shorter key would be read
        // past its end; the variable must hold 64 hex digits.
        if (key->size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) {
            secure_zero(*key);
            return std::unexpected(std::string("invalid desktop seed IPC key length"));
        }
        // A positive result means the library was already initialised, so only a negative one is a
        // failure.
        if (sodium_init() < 0) fatal("libsodium initialisation failed");
        std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce;
        // A fresh nonce for each box, because the same key may seal more than one and a nonce must
        // not repeat under one key.
        random_bytes(nonce);
        // The ciphertext is as long as the phrase plus a 16-byte tag: 100 bytes become 116,
        // printed as 232 hex digits.
        Bytes ct(trimmed.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
        unsigned long long ct_len = 0;
        int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
            ct.data(), &ct_len, reinterpret_cast<const unsigned char*>(trimmed.data()),
            trimmed.size(), reinterpret_cast<const unsigned char*>(SEED_BOX_LABEL.data()),
            SEED_BOX_LABEL.size(), nullptr, nonce.data(), key->data());
        // Wiped before the result is checked, so both outcomes leave no key behind in this buffer.
        secure_zero(*key);
        if (rc != 0) return std::unexpected(std::string("seed IPC encryption failed"));
        ct.resize(ct_len);
        using namespace console_text;
        wallet_say(io, std::string(MARKER_SEED_BOX) + " " + std::string(SEED_BOX_NONCE) + "=" +
                           to_hex(nonce) + " " + std::string(SEED_BOX_CIPHERTEXT) + "=" +
                           to_hex(ct) + "\n");
        wallet_flush(io);
        return {};
    }
    if (key_text) secure_zero(*key_text);
    std::unique_ptr<ConsoleDevice> dev = io.terminal.open_device();
    if (!dev) {
        return std::unexpected(
            std::string("cannot open the controlling terminal for the seed phrase"));
    }
    // Adding the line feed makes a second copy of the phrase, which therefore needs its own
    // wiping.
    std::string phrase_line = std::string(trimmed) + "\n";
    WipeOnExit wipe_line{phrase_line};
    const std::string heading = std::string(console_text::SEED_PHRASE_HEADING) + "\n";
    for (std::string_view part :
         {std::string_view("\n"), std::string_view(heading), std::string_view(phrase_line),
          std::string_view("========================\n")}) {
        // Parts go out in order and the first failure stops the rest, so an error can come after
        // the heading or the phrase has already appeared.
        if (!dev->write(part)) {
            return std::unexpected(
                std::string("cannot write the seed phrase to the controlling terminal"));
        }
    }
    return {};
}

std::expected<void, std::string> show_seed_securely(std::string_view phrase) {
    return show_seed_securely(process_wallet_io(), phrase);
}

}  // namespace varnok
