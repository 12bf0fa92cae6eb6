// Pool server lines: the strict decoder never reads past its input and refuses with its one
// text form; a job it accepts either builds the proof-of-work preimage or is refused with a text.
#include <string_view>

#include "fuzz_check.h"
#include "pitshare_client/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varnok;
    using fuzz::check;
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto msg = decode_server_line(line);
    if (!msg) {
        check(msg.error().starts_with("bad server frame: "), "refusal text");
        return 0;
    }
    if (!*msg) return 0;
    if (const auto* job = std::get_if<MsgJob>(&**msg)) {
        auto pre = build_pool_preimage(job->job);
        if (!pre) check(!pre.error().empty(), "preimage refusal has a text");
    }
    return 0;
}
