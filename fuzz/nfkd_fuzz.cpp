// NFKD through ICU on random bytes: the result is well-formed UTF-8 and normalising it again
// changes nothing.
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "util/unicode.h"
#include "wallet/bip39.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varnok;
    using varnok::fuzz::check;
    std::string out = bip39::nfkd(std::string_view(reinterpret_cast<const char*>(data), size));
    check(unicode::valid_utf8(out), "NFKD gives UTF-8");
    check(bip39::nfkd(out) == out, "NFKD is idempotent");
    return 0;
}
