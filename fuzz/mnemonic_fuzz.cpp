// Phrase clean-up and BIP-39 decoding on random text: the clean-up is idempotent and never
// leaves doubled or outer blanks, and a phrase that decodes encodes back from its entropy to
// its NFKD form.
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "wallet/bip39.h"
#include "wallet/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varnok;
    using varnok::fuzz::check;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string phrase = normalize_mnemonic(text);
    check(normalize_mnemonic(phrase) == phrase, "clean-up is idempotent");
    check(phrase.find("  ") == std::string::npos, "no doubled blanks");
    check(phrase.empty() || (phrase.front() != ' ' && phrase.back() != ' '), "no outer blanks");
    auto entropy = bip39::decode_mnemonic(phrase);
    if (entropy) {
        auto again = bip39::entropy_to_mnemonic(*entropy);
        check(again.has_value(), "decoded entropy encodes");
        check(*again == bip39::nfkd(phrase), "phrase round trip");
    } else {
        const std::string& e = entropy.error();
        check(e.starts_with("mnemonic has an invalid word count: ") ||
                  e.starts_with("mnemonic contains an unknown word (word ") ||
                  e == "the mnemonic has an invalid checksum",
              "decoder text");
    }
    return 0;
}
