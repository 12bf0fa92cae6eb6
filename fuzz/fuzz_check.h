// Checks shared by the decoder fuzz targets. A broken expectation aborts, which libFuzzer
// reports as a crash and saves the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "canonical.h"
#include "sig.h"
#include "wire.h"

namespace varnok::fuzz {

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// A decoder error is one of the documented kinds, with the documented payload.
inline void check_error(const WireErr& err, ByteView input) {
    switch (err.kind) {
        case WireErr::Kind::Eof:
            break;
        case WireErr::Kind::BadTag:
            check(!input.empty() && err.tag == input[0], "BadTag carries the first byte");
            break;
        case WireErr::Kind::Malformed:
            check(err.text == "channel length must be 1..=32" ||
                      err.text == "channel charset must be [a-z0-9]" ||
                      err.text == "sig must be 64 bytes",
                  "Malformed carries a fixed text");
            break;
        case WireErr::Kind::BadLen:
            check(false, "decoders never return BadLen");
    }
}

// Decodes one item of type T into `item` and returns the number of bytes it took (none on
// an error, which must be a documented one). The cursor must stay inside the input and,
// where an encoder exists, encoding the item must give back exactly the bytes taken.
template <class T>
std::optional<size_t> decode_and_check(const uint8_t* data, size_t size, T& item) {
    ByteView input(data, size);
    ByteView cursor = input;
    auto got = dec_v1<T>(cursor);
    if (!got) {
        check_error(got.error(), input);
        return std::nullopt;
    }
    check(cursor.size() <= size && cursor.data() + cursor.size() == data + size,
          "cursor stays inside the input");
    size_t used = size - cursor.size();
    item = std::move(*got);
    if constexpr (requires(Bytes & out) { enc_v1(item, out); }) {
        Bytes out;
        enc_v1(item, out);
        check(out.size() == used, "re-encoding has the length taken");
        check(std::memcmp(out.data(), data, used) == 0, "re-encoding reproduces the input");
    }
    // Identifiers must take any decoded item without a fatal error.
    (void)id_v1(item);
    return used;
}

}  // namespace varnok::fuzz
