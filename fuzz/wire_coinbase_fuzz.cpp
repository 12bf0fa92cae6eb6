// On-chain coinbase decoder: documented errors only, exact round trip, always 73 bytes.
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    varnok::CoinbaseTx item;
    if (auto used = varnok::fuzz::decode_and_check(data, size, item)) {
        varnok::fuzz::check(*used == 73, "a coinbase is 73 bytes");
    }
    return 0;
}
