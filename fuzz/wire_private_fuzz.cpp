// On-chain private-message decoder (no encoder exists): documented errors only, 245 + n
// bytes, and the fields read back from their fixed offsets.
#include "fuzz_check.h"

// Decodes one message from the input and compares the decoded fields with the raw bytes, since
// there is no encoder to round-trip through.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using varnok::fuzz::check;
    varnok::PrivMsg item;
    auto used = varnok::fuzz::decode_and_check(data, size, item);
    if (!used) return 0;
    size_t n = item.ciphertext.size();
    check(*used == 245 + n, "a private message is 245 + n bytes");
    check(std::memcmp(data + 1, item.from_pubkey.data(), 32) == 0, "from_pubkey at 1");
    check(std::memcmp(data + 33, item.from_addr.data(), 32) == 0, "from_addr at 33");
    check(std::memcmp(data + 89, item.from_enc_pub.data(), 32) == 0, "from_enc_pub at 89");
    check(std::memcmp(data + 121, item.to_enc_pub.data(), 32) == 0, "to_enc_pub at 121");
    check(std::memcmp(data + 153, item.aead_nonce.data(), 24) == 0, "aead_nonce at 153");
    // The length is two bytes, low byte first: 2c 01 gives 44 + 256 = 300.
    check(data[177] + 256u * data[178] == n, "ciphertext length at 177");
    check(n == 0 || std::memcmp(data + 179, item.ciphertext.data(), n) == 0, "ciphertext at 179");
    // The signature is the last field: 181 + n + 64 gives the 245 + n bytes checked above.
    check(std::memcmp(data + 181 + n, item.sig.data(), 64) == 0, "sig at 181 + n");
    (void)varnok::verify_sig(item);
    return 0;
}
