// The hex readers: from_hex (strict), the wallet's decode_hex_text and read_hex_key, and
// h256_from_hex (trimmed, 64 digits). They must agree with each other and round-trip.
#include <cctype>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "types.h"
#include "util/unicode.h"
#include "wallet/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varnok;
    using varnok::fuzz::check;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string lower(text);
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF, which bytes from 0x80 up can give as plain char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    auto strict = from_hex(text);
    auto wallet = decode_hex_text(text);
    check(strict.has_value() == wallet.has_value(), "from_hex and decode_hex_text agree");
    if (strict) {
        // Both hold a value here, since the check above aborts on a disagreement.
        check(*strict == *wallet, "same bytes");
        check(to_hex(*strict) == lower, "round trip gives the lower-case text");
    } else {
        const std::string& e = wallet.error();
        check(e == "Odd number of digits" || e.starts_with("Invalid character '"), "decoder text");
    }

    auto key = read_hex_key(text);
    // Exactly 64 digits pass: 62 decode to 31 bytes and must be refused.
    check(key.has_value() == (wallet && wallet->size() == 32), "a key is 32 decoded bytes");

    auto h = h256_from_hex(text);
    // Trimming is compared only on valid UTF-8; other input still reaches the round trip below.
    if (unicode::valid_utf8(text)) {
        std::string_view trimmed = unicode::trim(text);
        auto inner = from_hex(trimmed);
        check(h.has_value() == (inner && inner->size() == 32), "h256_from_hex is trim + 64");
    }
    if (h) {
        // Compares values, not text, since the input may have had outer blanks or upper-case
        // digits.
        auto again = h256_from_hex(h256_to_hex(*h));
        check(again && *again == *h, "h256 round trip");
    }
    return 0;
}
