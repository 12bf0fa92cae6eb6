// The encrypted wallet file: a JSON record with the PBKDF2 salt, the XChaCha20-Poly1305 nonce
// and the ciphertext of the wallet record, rewritten atomically through "<path>.tmp".
//
//   if (auto r = save_wallet_encrypted("./wallet.json", wallet, password); !r) ...
//   auto plain = decrypt_wallet_file(content, password);   // the record's JSON, or a text
//
// Main thread only; nothing guards the file against a second process.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "fdio.h"
#include "wallet/record.h"

namespace varnok {

inline constexpr std::string_view WALLET_FORMAT = "varnok-wallet-encrypted-v2";
inline constexpr std::string_view WALLET_KDF = "pbkdf2-hmac-sha256";
inline constexpr std::string_view WALLET_CIPHER = "xchacha20poly1305";
inline constexpr uint32_t WALLET_PBKDF2_ITERATIONS = 200000;

struct EncryptedWalletFile {
    std::string format;
    std::string kdf;
    std::string cipher;
    std::string salt_hex;
    std::string nonce_hex;
    std::string ciphertext_hex;
};

// All six members required, each a JSON string; unknown members ignored.
std::expected<EncryptedWalletFile, std::string> parse_encrypted_wallet_json(std::string_view json);
std::string encrypted_wallet_to_json(const EncryptedWalletFile& f);

// Reads as an encrypted record whose format is exactly the current one.
bool is_encrypted_wallet_file(std::string_view content);
// Looks like an encrypted wallet of some other format: a JSON object, not of the current
// format, with a "format", "salt_hex", "nonce_hex" or "ciphertext_hex" member. Such a file is
// never treated as a plain wallet (the plain record has none of these members).
bool is_foreign_encrypted_wallet_file(std::string_view content);

// The plaintext (the wallet record's JSON) or the first failing check's text.
std::expected<std::string, std::string> decrypt_wallet_file(std::string_view content,
                                                            std::string_view password);

// Points of the atomic rewrite, in order; a test may stop the process at any of them.
enum class SaveStep {
    TempCreated,   // temporary file created (empty)
    HalfWritten,   // first half of the content written
    Written,       // whole content written
    Synced,        // data flushed to the device
    Closed,        // temporary file closed
    Renamed,       // moved over the wallet file
    FolderSynced,  // folder entry flushed
};
using SaveObserver = std::function<void(SaveStep)>;

// Encrypts the record under the password with a fresh salt and nonce and replaces the file.
std::expected<void, std::string> save_wallet_encrypted(const std::string& wallet_file_path,
                                                       const Wallet& w, std::string_view password,
                                                       const SaveObserver& observe = {});

// Who may read a file written by write_file_atomically, and what a failure leaves.
enum class FileAccess {
    // Exactly 0600, whatever the umask: the wallet and the node's own records. When only the
    // rename fails, the complete temporary file stays: the one copy of what was being saved.
    OwnerOnly,
    // What any new file gets (0666 less the umask): exports meant to be handed on. A failure
    // leaves nothing behind; the export can be made again.
    Ordinary,
};

// "<path>.tmp" (a stale one removed first, the new one created afresh and never through a
// link) written whole, synced, closed, renamed over the path, and the folder synced. A
// temporary file that could not be written whole is removed again. Errors carry the save's
// texts.
std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                       std::string_view content,
                                                       const SaveObserver& observe = {},
                                                       FileAccess access = FileAccess::OwnerOnly);

}  // namespace varnok
