/*
 * Opens the node's wallet file and walks the user through what it needs: creating or restoring a
 * wallet when there is none, unlocking an encrypted file, or encrypting a plain one. Each path
 * ends with the keys set, the address recomputed from sign_pub and the record saved encrypted. For
 * an existing file the order is fixed: missing keys, the offer to store the phrase, the address,
 * the save. A later password confirmation reads the file again and compares it with the running
 * wallet, without writing anything.
 */
#include "wallet/wallet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "console_protocol.h"
#include "crypto.h"
#include "util/unicode.h"

namespace varnok {

namespace {

constexpr std::string_view UNLOCK_PROMPT =
    "Enter the password to unlock the wallet file on this device: ";
constexpr std::string_view FOREIGN_FORMAT_TEXT =
    "wallet.json is encrypted in an unknown format; the file was left unchanged.";

std::unexpected<std::string> input_ended() {
    return std::unexpected(std::string(INPUT_ENDED_TEXT));
}

// The whole file, or the system's text.
std::expected<std::string, std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    // A plain wallet file holds secrets: size the buffer up front and never leave a copy in
    // a released one.
    std::string out;
    struct stat st {};
    // The size is only a hint: when it is unavailable or the file grows meanwhile, append_secret
    // enlarges the buffer and wipes the old one.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may change errno, so the cause is kept first.
            int err = errno;
            ::close(fd);
            secure_zero(buf, sizeof buf);
            wipe_capacity(out);
            return std::unexpected(os_error_text(err));
        }
        if (n == 0) break;
        append_secret(out, std::string_view(buf, static_cast<size_t>(n)));
    }
    secure_zero(buf, sizeof buf);
    ::close(fd);
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Sets all four keys and the phrase from a phrase that derives; the record is left as it was
// on failure.
std::expected<void, std::string> install_phrase(Wallet& w, std::string& phrase) {
    auto sign = derive_sign_keypair(phrase);
    if (!sign) return std::unexpected(sign.error());
    auto enc = derive_enc_keypair(phrase);
    if (!enc) return std::unexpected(enc.error());
    w.sign_priv = sign->secret;
    w.sign_pub = sign->pub;
    w.enc_priv = enc->secret;
    w.enc_pub = enc->pub;
    // The old phrase is zeroed first because the assignment need not clear its storage. The new
    // one is moved in, so the caller's string must not be read after a success.
    if (w.mnemonic) secure_zero(*w.mnemonic);
    w.mnemonic = std::move(phrase);
    return {};
}

// Asks for a new password until the record is saved under it.
std::expected<void, std::string> new_password_loop(WalletIo& io, const std::string& path,
                                                   const Wallet& w,
                                                   std::string_view save_failure_prefix) {
    // There are two ways out: a successful save or the end of the input. A rejected password and a
    // failed save are both reported and asked again; the check at the bottom stops an input that
    // has run dry from repeating the error forever.
    for (;;) {
        auto password = prompt_new_password(io);
        if (!password) {
            say_line(io, password.error());
            wallet_flush(io);
        } else {
            WipeOnExit wipe{*password};
            auto saved = save_wallet_encrypted(path, w, *password);
            if (saved) return {};
            say_line(io, std::string(save_failure_prefix) + saved.error());
            wallet_flush(io);
        }
        if (io.in.ended()) return input_ended();
    }
}

std::expected<Wallet, std::string> branch_create_or_restore(WalletIo& io, const std::string& path) {
    std::string phrase;
    WipeOnExit wipe_phrase{phrase};
    for (;;) {
        say_line(io, MARKER_CHOICE);
        say_line(io, "Wallet not found. Create a new one (1) or enter your mnemonic (2)? [1/2]:");
        wallet_flush(io);
        auto line = read_answer(io);
        if (!line) return std::unexpected(line.error());
        std::string_view choice = unicode::trim(*line);
        if (choice == "1") {
            phrase = new_mnemonic();
            // The new phrase is shown before anything is saved, so a failure here leaves no wallet
            // file whose phrase the user has not seen.
            if (auto shown = show_seed_securely(io, phrase); !shown) {
                return std::unexpected(shown.error());
            }
            break;
        }
        if (choice == "2") {
            auto restored = prompt_mnemonic(io, std::nullopt);
            if (!restored) return std::unexpected(restored.error());
            phrase = std::move(*restored);
            break;
        }
        say_line(io, "Invalid choice. Type 1 to create a wallet or 2 to enter your mnemonic.");
        wallet_flush(io);
        if (io.in.ended()) return input_ended();
    }
    Wallet w;
    // Keys and address come before the save because the file takes the record as it stands; the
    // phrase moves into w and is stored with it.
    if (auto ok = install_phrase(w, phrase); !ok) return std::unexpected(ok.error());
    wallet_with_address(w);
    if (auto saved = new_password_loop(io, path, w, console_text::WALLET_SAVE_FAILED); !saved) {
        return std::unexpected(saved.error());
    }
    say_line(io, "wallet.json was created, encrypted, and protected by a password on this device.");
    say_line(io,
             "Reminder: do not lose your seed phrase \xE2\x80\x94 it is the main access to your "
             "wallet.");
    wallet_flush(io);
    return w;
}

std::expected<Wallet, std::string> branch_unlock(WalletIo& io, const std::string& path,
                                                 const std::string& content) {
    // The password outlives the loop because the record is saved again under it at the end. Both
    // strings are declared with their guards out here so that the early returns wipe them too.
    std::string password;
    WipeOnExit wipe_password{password};
    std::string plain;
    WipeOnExit wipe_plain{plain};
    for (;;) {
        say_line(io, MARKER_PASSWORD_UNLOCK);
        say_line(io, "");
        say_line(io, "The wallet.json file is protected by a password on this device.");
        say_line(io, "Enter the password to unlock the wallet file on this device.");
        wallet_flush(io);
        auto entered = read_password(io, UNLOCK_PROMPT);
        if (!entered) return std::unexpected(entered.error());
        password.swap(*entered);  // a move would leave a short password in entered's buffer
        secure_zero(*entered);
        auto decrypted = decrypt_wallet_file(content, password);
        if (decrypted) {
            plain = std::move(*decrypted);
            break;
        }
        secure_zero(password);
        say_line(io, "Unlock error: " + decrypted.error());
        say_line(io, "This password protects only the local wallet.json file on this device.");
        say_line(io, "The main way to recover wallet access is your seed phrase.");
        wallet_flush(io);
        if (io.in.ended()) return input_ended();
    }
    auto parsed = parse_wallet_json(plain);
    secure_zero(plain);
    if (!parsed) return std::unexpected("decrypted wallet parse failed: " + parsed.error());
    Wallet& w = *parsed;
    // The keys must be complete before offer_store_seed compares public keys, and the address
    // comes after both since ensure_secret_keys may install a new sign_pub.
    if (auto ok = ensure_secret_keys(io, w); !ok) return std::unexpected(ok.error());
    if (auto ok = offer_store_seed(io, w); !ok) return std::unexpected(ok.error());
    wallet_with_address(w);
    // The file is rewritten on each unlock that gets this far, even when nothing was asked, and
    // under the same password. This is how restored keys, an added phrase and the recomputed
    // address reach the disk.
    if (auto saved = save_wallet_encrypted(path, w, password); !saved) {
        return std::unexpected(saved.error());
    }
    // w is a reference into parsed, so a plain return would copy the record.
    return std::move(w);
}

// Handles a file that neither encrypted check recognises. The file is not replaced until
// save_wallet_encrypted runs inside the password loop, so bad UTF-8, broken JSON or an aborted
// prompt ends the conversion before any write to it.
std::expected<Wallet, std::string> branch_convert(WalletIo& io, const std::string& path) {
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    WipeOnExit wipe_text{*text};
    if (!unicode::valid_utf8(*text)) {
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    auto parsed = parse_wallet_json(*text);
    if (!parsed) return std::unexpected("Invalid wallet.json: " + parsed.error());
    Wallet& w = *parsed;
    if (auto ok = ensure_secret_keys(io, w); !ok) return std::unexpected(ok.error());
    if (auto ok = offer_store_seed(io, w); !ok) return std::unexpected(ok.error());
    wallet_with_address(w);
    say_line(io, "");
    say_line(io, "An old unencrypted wallet.json file was detected.");
    say_line(io, "A protection password for it will now be created on this device.");
    say_line(io,
             "This password does not replace the seed phrase and is not access to your "
             "wallet on the network.");
    wallet_flush(io);
    if (auto saved = new_password_loop(io, path, w, console_text::WALLET_ENCRYPT_FAILED); !saved) {
        return std::unexpected(saved.error());
    }
    say_line(io,
             "wallet.json was successfully encrypted and protected by a password on this "
             "device.");
    say_line(io, "Reminder: the main access to the wallet is your seed phrase.");
    wallet_flush(io);
    return std::move(w);
}

}  // namespace

std::expected<Wallet, std::string> load_or_create_wallet(WalletIo& io,
                                                         const std::string& wallet_file_path) {
    struct stat st {};
    if (::stat(wallet_file_path.c_str(), &st) != 0) {
        return branch_create_or_restore(io, wallet_file_path);
    }
    auto content = read_file(wallet_file_path);
    if (!content) return std::unexpected(content.error());
    WipeOnExit wipe_content{*content};
    // The order of the checks decides: the known encrypted form is unlocked, and only a file that
    // matches neither test is treated as plain and later overwritten.
    if (is_encrypted_wallet_file(*content)) return branch_unlock(io, wallet_file_path, *content);
    // A newer or unknown encrypted form is not a plain wallet: never overwrite it.
    if (is_foreign_encrypted_wallet_file(*content)) {
        return std::unexpected(std::string(FOREIGN_FORMAT_TEXT));
    }
    return branch_convert(io, wallet_file_path);
}

std::expected<Wallet, std::string> load_or_create_wallet(const std::string& wallet_file_path) {
    return load_or_create_wallet(process_wallet_io(), wallet_file_path);
}

// Fills in missing keys from a phrase, taking the first source that applies: the phrase in the
// record, a menu on an interactive terminal, or otherwise a direct request for the phrase. Only
// the menu can make a new wallet, after warning that the address will change. All four keys are
// replaced even if just one was missing, so both pairs come from one phrase.
std::expected<void, std::string> ensure_secret_keys(WalletIo& io, Wallet& w) {
    if (!wallet_keys_missing(w)) return {};
    std::string phrase;
    WipeOnExit wipe_phrase{phrase};
    if (w.mnemonic) {
        // A stored phrase may carry odd blanks or invisible marks, which could make it fail to
        // decode or change its seed; install_phrase then puts the cleaned text back into the
        // record.
        phrase = normalize_mnemonic(*w.mnemonic);
    } else if (io.terminal.interactive()) {
        for (;;) {
            say_line(io, "Wallet found, but secret keys are missing.");
            say_line(io, "1) Enter an existing mnemonic");
            say_line(io, "2) Create a new one (THE ADDRESS WILL CHANGE)");
            wallet_say(io, "Choice [1/2]: ");
            wallet_flush(io);
            auto line = read_answer(io);
            if (!line) return std::unexpected(line.error());
            std::string_view choice = unicode::trim(*line);
            if (choice == "1") {
                auto entered = prompt_mnemonic(io, std::nullopt);
                if (!entered) return std::unexpected(entered.error());
                phrase = std::move(*entered);
                break;
            }
            if (choice == "2") {
                phrase = new_mnemonic();
                if (auto shown = show_seed_securely(io, phrase); !shown) {
                    return std::unexpected(shown.error());
                }
                break;
            }
            say_line(io,
                     "Invalid choice. Type 1 to enter your mnemonic or 2 to create a new "
                     "wallet.");
            wallet_flush(io);
            if (io.in.ended()) return input_ended();
        }
    } else {
        auto entered = prompt_mnemonic(io, "Wallet found, but secret keys are missing.");
        if (!entered) return std::unexpected(entered.error());
        phrase = std::move(*entered);
    }
    return install_phrase(w, phrase);
}

// Succeeds without a change when a phrase is already stored, when the terminal is not interactive,
// or when the answer is not yes. After a yes, a failed prompt or a phrase of another wallet is an
// error, and branch_unlock and branch_convert then stop before their save.
std::expected<void, std::string> offer_store_seed(WalletIo& io, Wallet& w) {
    if (w.mnemonic) return {};
    if (!io.terminal.interactive()) {
        say_line(io, "Seed phrase is not stored in wallet.json. Keep your saved seed phrase safe.");
        wallet_flush(io);
        return {};
    }
    say_line(io, "");
    say_line(io, "The seed phrase is not saved inside the encrypted wallet.json file yet.");
    say_line(io, "You can add it now if you want to view it later through the node menu.");
    say_line(io, "The phrase will be stored only inside the already encrypted wallet.json file.");
    wallet_say(io, "Add the seed phrase now? [y/N]: ");
    wallet_flush(io);
    auto line = read_answer(io);
    if (!line) return std::unexpected(line.error());
    std::string answer = ascii_lower(unicode::trim(*line));
    // Enter alone means no, as the capital N in the prompt says; " Y " and "YES" count as yes
    // after trimming and lowering.
    if (answer != "y" && answer != "yes") return {};
    auto entered = prompt_mnemonic(io, std::nullopt);
    if (!entered) return std::unexpected(entered.error());
    std::string phrase = std::move(*entered);
    WipeOnExit wipe_phrase{phrase};
    auto sign = derive_sign_keypair(phrase);
    if (!sign) return std::unexpected(sign.error());
    auto enc = derive_enc_keypair(phrase);
    if (!enc) return std::unexpected(enc.error());
    // The derived public keys show whether the phrase belongs to this wallet. Both must agree, or
    // the stored phrase would later restore different keys from those in use.
    if (sign->pub != w.sign_pub || enc->pub != w.enc_pub) {
        return std::unexpected(std::string("This seed phrase does not match the current wallet."));
    }
    w.mnemonic = std::move(phrase);
    say_line(io, "The seed phrase was successfully saved inside encrypted wallet.json.");
    wallet_flush(io);
    return {};
}

// Compares identity first and completeness second, so a foreign wallet is named as such even if it
// also lacks keys. On failure the copy's secrets are wiped at once; on success they stay for use.
// The copy's address must have been recomputed beforehand, or a stale one in the file would look
// like a different wallet.
std::expected<void, std::string> check_unlocked_copy(const Wallet& running, Wallet& copy) {
    if (copy.sign_pub != running.sign_pub || copy.enc_pub != running.enc_pub ||
        copy.address_hex != running.address_hex) {
        wipe_secrets(copy);
        return std::unexpected(
            std::string("wallet.json belongs to a different wallet; action canceled."));
    }
    if (wallet_keys_missing(copy)) {
        wipe_secrets(copy);
        return std::unexpected(
            std::string("wallet.json does not contain the signing keys; action canceled."));
    }
    return {};
}

// Tries one password once, without prompting or writing, to get at the secrets of a wallet already
// running. Cheap checks come first: an empty password is refused before the file is opened, and an
// unencrypted file before decryption. The result is a separate copy with its own secrets, wiped
// when the caller drops it.
std::expected<Wallet, std::string> unlock_wallet_file(const Wallet& running,
                                                      const std::string& wallet_file_path,
                                                      std::string_view password) {
    if (password.empty()) return std::unexpected(std::string("Enter the wallet password."));
    auto content = read_file(wallet_file_path);
    if (!content) return std::unexpected("Could not read wallet.json: " + content.error());
    WipeOnExit wipe_content{*content};
    if (!is_encrypted_wallet_file(*content)) {
        return std::unexpected(std::string("wallet.json is not encrypted; action canceled."));
    }
    auto plain = decrypt_wallet_file(*content, password);
    if (!plain) return std::unexpected(std::string("Wrong wallet password. Try again."));
    auto copy = parse_wallet_json(*plain);
    // The decrypted text is wiped before the parse result is looked at, so success and failure
    // both leave without it.
    secure_zero(*plain);
    if (!copy) return std::unexpected("Decrypted wallet.json is invalid: " + copy.error());
    wallet_with_address(*copy);
    if (auto ok = check_unlocked_copy(running, *copy); !ok) return std::unexpected(ok.error());
    return copy;
}

// The purpose completes the sentence after "to" and gets its full stop here, so pass a bare verb
// phrase. There is one attempt per call: a wrong password comes back as an error, and asking again
// is up to the caller.
std::expected<Wallet, std::string> confirm_wallet_password(WalletIo& io, const Wallet& running,
                                                           const std::string& wallet_file_path,
                                                           std::string_view purpose) {
    wallet_say(io, "\n");
    say_line(io, std::string(console_text::PASSWORD_REQUEST) + " to " + std::string(purpose) + ".");
    wallet_flush(io);
    auto password = read_password(io, console_text::PASSWORD_PROMPT);
    if (!password) return std::unexpected(password.error());
    auto result = unlock_wallet_file(running, wallet_file_path, *password);
    secure_zero(*password);
    return result;
}

std::expected<Wallet, std::string> confirm_wallet_password(const Wallet& running,
                                                           const std::string& wallet_file_path,
                                                           std::string_view purpose) {
    return confirm_wallet_password(process_wallet_io(), running, wallet_file_path, purpose);
}

}  // namespace varnok
