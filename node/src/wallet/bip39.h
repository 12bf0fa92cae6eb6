// BIP-39 mnemonics over the English word list: encoding entropy as words, checking a phrase,
// and the 64-byte seed. Phrases and passphrases are NFKD-normalised as BIP-39 prescribes.
//
//   std::string phrase = bip39::entropy_to_mnemonic(entropy);   // 16 bytes -> 12 words
//   if (auto ok = bip39::check_mnemonic(phrase); !ok) ...       // decoder's text
//   Bytes seed = bip39::mnemonic_to_seed(phrase, "");
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "types.h"

namespace varnok::bip39 {

// The word list file as embedded: 2048 lines, each ended by a line feed.
std::string_view english_list_text();
// The 2048 words in list order.
std::span<const std::string_view> english_words();

// Unicode NFKD of UTF-8 text (ill-formed input bytes become U+FFFD).
std::string nfkd(std::string_view utf8);

// Entropy of 16, 20, 24, 28 or 32 bytes as words joined by single blanks; nullopt otherwise.
std::optional<std::string> entropy_to_mnemonic(ByteView entropy);

// Decodes a phrase (after NFKD) to its entropy; fails with the decoder's text: a bad word
// count, an unknown word (zero-based position) or a bad checksum, in that order of checks.
[[nodiscard]] std::expected<Bytes, std::string> decode_mnemonic(std::string_view phrase);

// The 64-byte BIP-39 seed: PBKDF2-HMAC-SHA512 of the NFKD phrase (words joined by single
// blanks) with the salt "mnemonic" + NFKD passphrase, 2048 iterations. No validity check.
Bytes mnemonic_to_seed(std::string_view phrase, std::string_view passphrase);

}  // namespace varnok::bip39
