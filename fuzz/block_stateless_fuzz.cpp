// Stateless block checks over any block the storage decoder gives: the merkle recomputation
// and validate_block_stateless must agree (a valid block has the recomputed roots, a failed
// recomputation fails validation with its text), and the answer must not depend on the
// number of verifying threads. A copy with the recomputed roots and a valid extra field goes
// on to the size and signature checks.
#include "block.h"
#include "fuzz_check.h"
#include "storage/records.h"

namespace {

using namespace varnok;
using varnok::fuzz::check;

bool extra_valid(const Header& h) {
    for (uint8_t c : h.extra) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

std::expected<void, std::string> validate_both_ways(const Block& block) {
    auto one = validate_block_stateless(block, 1);
    auto two = validate_block_stateless(block, 2);
    check(one.has_value() == two.has_value(), "same verdict on one and two threads");
    if (!one) check(one.error() == two.error(), "same text on one and two threads");
    return one;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto block = decode_block(ByteView(data, size));
    if (!block) return 0;
    auto roots = recompute_merkle_roots_from_block(*block);
    auto verdict = validate_both_ways(*block);
    if (verdict) {
        check(roots.has_value(), "a valid block has roots");
        check(roots->merkle_tx == block->header.merkle_tx &&
                  roots->merkle_pub == block->header.merkle_pub &&
                  roots->merkle_priv == block->header.merkle_priv,
              "a valid block carries its recomputed roots");
    }
    if (!roots) {
        check(!verdict, "a block without roots is refused");
        if (extra_valid(block->header)) {
            check(verdict.error() == roots.error(), "refused with the recomputation's text");
        }
        return 0;
    }
    Block fixed = *block;
    fixed.header.merkle_tx = roots->merkle_tx;
    fixed.header.merkle_pub = roots->merkle_pub;
    fixed.header.merkle_priv = roots->merkle_priv;
    fixed.header.extra.fill('0');
    (void)validate_both_ways(fixed);
    return 0;
}
