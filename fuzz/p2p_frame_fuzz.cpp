// Frame decoder: the length check and the body decoder never read past the input, fail only
// with invalid-data errors, and whatever they accept encodes back to a body that decodes to
// the same message.

#include "fuzz_check.h"
#include "p2p/frames/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varnok;
    using fuzz::check;
    if (size >= 4) {
        const uint8_t len[4] = {data[0], data[1], data[2], data[3]};
        auto n = check_frame_len(len, 65536);
        if (n) {
            check(*n >= 1 && *n <= 65536, "accepted length lies within the cap");
        } else {
            check(n.error().text == "bad frame size", "length refusal text");
        }
    }
    auto m = decode_msg_body(ByteView(data, size));
    if (!m) {
        check(m.error().kind == NetErrKind::InvalidData, "decoder errors are invalid data");
        check(!m.error().text.empty(), "decoder errors carry a text");
        return 0;
    }
    check(m->index() == data[0] || data[0] > 250, "tag is the first byte in its short form");
    Bytes body;
    auto enc = encode_msg_body(*m, body);
    check(enc.has_value(), "a decoded message encodes");
    check(body.size() <= size, "shortest form is never longer than the input");
    auto again = decode_msg_body(body);
    check(again.has_value() && *again == *m, "encoding decodes to the same message");
    return 0;
}
