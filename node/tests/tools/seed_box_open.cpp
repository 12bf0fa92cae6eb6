// Opens a seed box line the way the desktop application does, for the console's
// whole-process tests: seed_box_open KEY_HEX < line, prints the phrase or fails with code 1.
#include <sodium.h>

#include <iostream>
#include <string>

#include "types.h"
#include "wallet/prompts.h"

namespace {

// Finds " key=" with its leading space, so a longer name that merely ends in the key does not
// match. In "x nonce_hex=ab y" the match is at 1, the value starts at 1 + 9 + 2 = 12 and ends at
// the space at 14, giving "ab". A missing field gives an empty string.
std::string field(const std::string& line, const std::string& key) {
    size_t p = line.find(" " + key + "=");
    if (p == std::string::npos) return "";
    p += key.size() + 2;
    size_t end = line.find_first_of(" \n", p);
    return line.substr(p, end == std::string::npos ? std::string::npos : end - p);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || sodium_init() < 0) return 2;
    std::string line;
    std::getline(std::cin, line);
    auto key = varnok::from_hex(argv[1]);
    auto nonce = varnok::from_hex(field(line, "nonce_hex"));
    auto ct = varnok::from_hex(field(line, "ciphertext_hex"));
    // The cipher call takes bare pointers for key and nonce, so their lengths are checked here. A
    // ciphertext under 16 bytes has no room for the tag and would make the subtraction below wrap.
    if (!key || key->size() != 32 || !nonce || nonce->size() != 24 || !ct || ct->size() < 16) {
        return 1;
    }
    std::string plain(ct->size() - 16, '\0');
    unsigned long long len = 0;
    const auto& ad = varnok::SEED_BOX_LABEL;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr, ct->data(), ct->size(),
            reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nonce->data(),
            key->data()) != 0) {
        return 1;
    }
    plain.resize(len);
    std::cout << plain << "\n";
    return 0;
}
