// The wallet record: the seed phrase and the two key pairs that follow from it, the phrase
// clean-up, the derivations, the address and the record's JSON form.
//
//   std::string phrase = normalize_mnemonic(typed);
//   auto sign = derive_sign_keypair(phrase);   // or "Invalid mnemonic: ..."
//   auto enc = derive_enc_keypair(phrase);
//
// A Wallet overwrites its secrets with zeros when it is destroyed, so every copy is wiped.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto.h"
#include "types.h"

namespace varnok {

using Key32 = std::array<uint8_t, 32>;

struct Wallet {
    std::optional<std::string> mnemonic;  // normalised phrase, absent when none is stored
    std::string address_hex;              // recomputed from sign_pub on every load
    X25519Key enc_pub{};
    X25519Key enc_priv{};  // stored clamped
    PubKeyBytes sign_pub{};
    Ed25519Seed sign_priv{};  // the 32-byte RFC 8032 seed

    Wallet() = default;
    Wallet(const Wallet&) = default;
    Wallet(Wallet&&) = default;
    Wallet& operator=(const Wallet&) = default;
    Wallet& operator=(Wallet&&) = default;
    ~Wallet();
};

struct SignKeyPair {
    Ed25519Seed secret{};
    PubKeyBytes pub{};
    ~SignKeyPair() { secure_zero(secret); }
};

struct EncKeyPair {
    X25519Key secret{};  // clamped
    X25519Key pub{};
    ~EncKeyPair() { secure_zero(secret); }
};

// The Ed25519 signing key of a wallet; its secret is wiped when it goes out of scope.
class SigningKey {
public:
    explicit SigningKey(const Ed25519Seed& seed);
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // The seed that sig.h's sign() takes.
    const Ed25519Seed& seed() const { return seed_; }
    const PubKeyBytes& public_key() const { return pub_; }

private:
    Ed25519Seed seed_{};
    PubKeyBytes pub_{};
};

// All 32 bytes zero: the key counts as missing.
bool is_zero_key(const Key32& key);

// Removes invisible marks, turns odd blanks and line breaks into blanks, and joins the
// pieces between runs of Unicode white space with single blanks. Letter case is kept.
std::string normalize_mnemonic(std::string_view text);

// Both take a phrase already cleaned up; failure: "Invalid mnemonic: " + the decoder's text.
[[nodiscard]] std::expected<SignKeyPair, std::string> derive_sign_keypair(std::string_view phrase);
[[nodiscard]] std::expected<EncKeyPair, std::string> derive_enc_keypair(std::string_view phrase);

// A fresh 12-word phrase from 16 random bytes.
std::string new_mnemonic();

// Sets address_hex from sign_pub and drops a phrase that is blank after trimming.
void wallet_with_address(Wallet& w);
// True when any of the four keys is all zero.
bool wallet_keys_missing(const Wallet& w);
// The address decoded from address_hex; a malformed value is fatal.
H256 address_bytes(const Wallet& w);
SigningKey signing_key_from_wallet(const Wallet& w);
// Overwrites the phrase (then drops it) and both private keys with zeros.
void wipe_secrets(Wallet& w);

// Hexadecimal digits of either case; fails with "Odd number of digits" or
// "Invalid character 'c' at position i" (i counts bytes from 0).
[[nodiscard]] std::expected<Bytes, std::string> decode_hex_text(std::string_view text);
// A key member's value: hex digits that decode to exactly 32 bytes ("expected 32 bytes").
[[nodiscard]] std::expected<Key32, std::string> read_hex_key(std::string_view text);

// The record's pretty JSON form (members present as the file format says).
[[nodiscard]] std::expected<std::string, std::string> wallet_to_json(const Wallet& w);
// Reads the JSON form; every member optional, a member given twice refused.
[[nodiscard]] std::expected<Wallet, std::string> parse_wallet_json(std::string_view json);

}  // namespace varnok
