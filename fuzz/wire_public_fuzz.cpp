// On-chain public-message decoder: documented errors only, exact round trip, 158 + c + p
// bytes, and a channel that passes the channel-name rule.
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    varnok::PlainMsg item;
    if (auto used = varnok::fuzz::decode_and_check(data, size, item)) {
        varnok::fuzz::check(*used == 158 + item.channel.size() + item.payload.size(),
                            "a public message is 158 + c + p bytes");
        std::string_view name(reinterpret_cast<const char*>(item.channel.data()),
                              item.channel.size());
        varnok::fuzz::check(varnok::valid_channel_name(name), "decoded channel is valid");
        (void)varnok::verify_sig(item);
    }
    return 0;
}
