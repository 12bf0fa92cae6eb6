// The wallet as the console uses it: opening or creating it at start-up, the password
// confirmation that unlocks a separate copy for one action, and the pieces both build on.
//
//   auto wallet = load_or_create_wallet("./wallet.json");   // runs its own dialogue
//   auto copy = confirm_wallet_password(*wallet, "./wallet.json", "sign and send this transfer");
//   if (copy) { SigningKey key = signing_key_from_wallet(*copy); sign(tx, key.seed()); }
//
// Main thread only.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "wallet/file.h"
#include "wallet/io.h"
#include "wallet/prompts.h"
#include "wallet/record.h"

namespace varnok {

// Creates, restores, unlocks or converts the wallet file at the path; on success the file is
// encrypted and the record holds its address and all four keys.
[[nodiscard]] std::expected<Wallet, std::string> load_or_create_wallet(
    WalletIo& io, const std::string& wallet_file_path);
[[nodiscard]] std::expected<Wallet, std::string> load_or_create_wallet(
    const std::string& wallet_file_path);

// Restores missing keys from the stored phrase, or from a phrase or new wallet asked for.
[[nodiscard]] std::expected<void, std::string> ensure_secret_keys(WalletIo& io, Wallet& w);
// Offers, on a console, to store the phrase in the file when it holds none.
[[nodiscard]] std::expected<void, std::string> offer_store_seed(WalletIo& io, Wallet& w);

// Asks for the wallet password and returns an unlocked copy of the record from the file.
[[nodiscard]] std::expected<Wallet, std::string> confirm_wallet_password(
    WalletIo& io, const Wallet& running, const std::string& wallet_file_path,
    std::string_view purpose);
[[nodiscard]] std::expected<Wallet, std::string> confirm_wallet_password(
    const Wallet& running, const std::string& wallet_file_path, std::string_view purpose);
[[nodiscard]] std::expected<Wallet, std::string> unlock_wallet_file(
    const Wallet& running, const std::string& wallet_file_path, std::string_view password);

// The copy must name the running wallet and hold all four keys; otherwise every secret of the
// copy is wiped and the refusal text returned.
[[nodiscard]] std::expected<void, std::string> check_unlocked_copy(const Wallet& running,
                                                                   Wallet& copy);

}  // namespace varnok
