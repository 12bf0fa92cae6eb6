/*
 * Keeps one process-wide set of digests in two generations under one mutex: records enter newer,
 * lookups ask both, and a full newer replaces older.
 */
#include "util/signed_items.h"

#include <mutex>
#include <unordered_set>

#include "crypto.h"

namespace varnok {

namespace {

struct SignedItems {
    std::mutex m;
    std::unordered_set<H256> newer, older;
};

SignedItems& signed_items() {
    static SignedItems s;
    return s;
}

}  // namespace

void record_signature_held(ByteView raw) {
    const H256 digest = sha256d(raw);
    SignedItems& s = signed_items();
    std::lock_guard lock(s.m);
    if (s.newer.size() >= SIGNED_ITEMS_GENERATION) {
        // The swap moves the full set over without copying it; the clear then drops the former
        // older set, which now sits in newer.
        s.older.swap(s.newer);
        s.newer.clear();
    }
    s.newer.insert(digest);
}

bool signature_known_held(const H256& digest) {
    SignedItems& s = signed_items();
    std::lock_guard lock(s.m);
    return s.newer.contains(digest) || s.older.contains(digest);
}

void forget_signed_items() {
    SignedItems& s = signed_items();
    std::lock_guard lock(s.m);
    s.newer.clear();
    s.older.clear();
}

}  // namespace varnok
