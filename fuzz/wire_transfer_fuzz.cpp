// On-chain transfer decoder: documented errors only, exact round trip, always 203 bytes.
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    varnok::TransferTx item;
    if (auto used = varnok::fuzz::decode_and_check(data, size, item)) {
        varnok::fuzz::check(*used == 203, "a transfer is 203 bytes");
        (void)varnok::verify_sig(item);
    }
    return 0;
}
