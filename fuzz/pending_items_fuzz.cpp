// The pool's two readers of a pending-item list: locate_pending_items must accept exactly the
// inputs decode_pending_items accepts, with the same text when both refuse, and its spans must
// point at the decoded items in order.
#include <algorithm>

#include "fuzz_check.h"
#include "storage/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varnok;
    using varnok::fuzz::check;
    ByteView in(data, size);
    auto items = decode_pending_items(in);
    auto spans = locate_pending_items(in);
    check(items.has_value() == spans.has_value(), "both readers accept the same inputs");
    if (!items) {
        check(items.error() == spans.error(), "both readers refuse with the same text");
        return 0;
    }
    check(items->size() == spans->size(), "one span per item");
    size_t prev_end = 0;
    for (size_t i = 0; i < items->size(); ++i) {
        const PendingItem& item = (*items)[i];
        const PendingItemSpan& span = (*spans)[i];
        check(span.height == item.height, "span height");
        check(span.begin <= span.raw_begin && span.raw_begin <= span.end && span.end <= size,
              "span inside the input");
        check(i == 0 || span.begin == prev_end, "records follow each other");
        check(std::equal(item.raw.begin(), item.raw.end(), data + span.raw_begin, data + span.end),
              "span covers the raw bytes");
        prev_end = span.end;
    }
    return 0;
}
