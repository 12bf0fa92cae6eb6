// peerstrue.bin reader: any input decodes or fails with a text, never reads past the end, and
// an accepted book encodes to exactly the bytes it was read from (what follows is ignored).
#include <cstring>

#include "fuzz_check.h"
#include "p2p/peers/peerstrue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varnok;
    using fuzz::check;
    auto book = decode_peerstrue(ByteView(data, size));
    if (!book) {
        check(!book.error().empty(), "errors carry a text");
        return 0;
    }
    auto bytes = encode_peerstrue(*book);
    check(bytes.has_value(), "a decoded book encodes");
    check(bytes->size() <= size, "encoding is no longer than the input");
    check(std::memcmp(bytes->data(), data, bytes->size()) == 0, "encoding is the input's prefix");
    return 0;
}
