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
#include <string>
#include <string_view>

#include "util/fdio.h"
#include "util/whole_file.h"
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
[[nodiscard]] std::expected<EncryptedWalletFile, std::string> parse_encrypted_wallet_json(
    std::string_view json);
std::string encrypted_wallet_to_json(const EncryptedWalletFile& f);

// Reads as an encrypted record whose format is exactly the current one.
bool is_encrypted_wallet_file(std::string_view content);
// Looks like an encrypted wallet of some other format: a JSON object, not of the current
// format, with a "format", "salt_hex", "nonce_hex" or "ciphertext_hex" member. Such a file is
// never treated as a plain wallet (the plain record has none of these members).
bool is_foreign_encrypted_wallet_file(std::string_view content);

// The plaintext (the wallet record's JSON) or the first failing check's text.
[[nodiscard]] std::expected<std::string, std::string> decrypt_wallet_file(
    std::string_view content, std::string_view password);

// Encrypts the record under the password with a fresh salt and nonce and replaces the file.
[[nodiscard]] std::expected<void, std::string> save_wallet_encrypted(
    const std::string& wallet_file_path, const Wallet& w, std::string_view password,
    const SaveObserver& observe = {});

}  // namespace varnok
