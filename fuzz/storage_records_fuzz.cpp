// Fuzz target for the storage record decoders. Every decoder must refuse malformed input
// without crashing, and whatever decodes must encode back to exactly the bytes it consumed
// (the encoding is canonical; trailing bytes are ignored by decoding).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "storage/records.h"

namespace {

using namespace varnok;
using varnok::fuzz::check;

bool is_prefix(const Bytes& enc, ByteView in) {
    return enc.size() <= in.size() && std::memcmp(enc.data(), in.data(), enc.size()) == 0;
}

template <typename Dec, typename Enc>
void round_trip(ByteView in, Dec dec, Enc enc, const char* what) {
    auto v = dec(in);
    if (!v) {
        check(v.error() == CODEC_EOF_TEXT || v.error().rfind(CODEC_BAD_TAG_TEXT, 0) == 0, what);
        return;
    }
    Bytes out = enc(*v);
    check(is_prefix(out, in), what);
    auto again = dec(out);
    check(again.has_value() && *again == *v, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteView in(data, size);
    round_trip(in, decode_block, encode_block, "block");
    round_trip(in, decode_block_meta, encode_block_meta, "block meta");
    round_trip(in, decode_pending_items, encode_pending_items, "pending items");
    round_trip(in, decode_byte_lists, encode_byte_lists, "byte lists");
    round_trip(in, decode_addr_amount_list, encode_addr_amount_list, "addr amount list");
    round_trip(in, decode_reward_by_addr_list, encode_reward_by_addr_list, "reward by addr list");
    round_trip(in, decode_hash_list, encode_hash_list, "hash list");
    round_trip(in, decode_undo, encode_undo, "undo");
    round_trip(in, decode_applying_marker, encode_applying_marker, "applying marker");
    if (auto v = decode_u64_be(in))
        check(encode_u64_be(*v) == Bytes(in.begin(), in.end()), "u64 big-endian");
    if (auto v = decode_balance(in))
        check(encode_balance(*v) == Bytes(in.begin(), in.end()), "balance");
    return 0;
}
