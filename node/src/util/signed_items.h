// Items whose signature a check found to hold, by the SHA-256d of their whole raw bytes: a
// verdict depends on those bytes alone, so a later user (the block template) need not check
// the item again. Admission records every item it verified.
//
//   record_signature_held(raw);                  // after verify_sig(item) held
//   if (signature_known_held(sha256d(raw))) ...  // no need to verify again
//
// Holds the digests of the latest 2 x SIGNED_ITEMS_GENERATION records at most (two
// generations; the older one is dropped when the newer fills), so an item admitted long ago
// may be unknown again, and is then simply verified. Thread safety: any thread.
#pragma once

#include <cstddef>

#include "types.h"

namespace varnok {

inline constexpr size_t SIGNED_ITEMS_GENERATION = 100000;

void record_signature_held(ByteView raw);
bool signature_known_held(const H256& digest);
// Forgets every record (tests).
void forget_signed_items();

}  // namespace varnok
