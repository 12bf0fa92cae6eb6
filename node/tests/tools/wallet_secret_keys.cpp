// Prints the two private keys that a seed phrase gives (signing seed, then encryption key, one
// lower-case hex line each), for the console's whole-process tests that look for leaked
// secrets: wallet_secret_keys < phrase. Fails with code 1 on a bad phrase.
#include <iostream>
#include <string>

#include "types.h"
#include "wallet/record.h"

int main() {
    std::string phrase;
    std::getline(std::cin, phrase);
    phrase = varnok::normalize_mnemonic(phrase);
    auto sign = varnok::derive_sign_keypair(phrase);
    auto enc = varnok::derive_enc_keypair(phrase);
    if (!sign || !enc) return 1;
    std::cout << varnok::to_hex(varnok::ByteView(sign->secret.data(), sign->secret.size())) << "\n"
              << varnok::to_hex(varnok::ByteView(enc->secret.data(), enc->secret.size())) << "\n";
    return 0;
}
