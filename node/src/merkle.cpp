/*
 * Folds a list of identifiers into one root, hashing pairs level by level, and checks a list for
 * repeats. The lists a, b, c and a, b, c, c give the same root, so only ensure_no_dups tells them
 * apart.
 */
#include "merkle.h"

#include <algorithm>
#include <vector>

#include "crypto.h"

namespace varnok {

H256 merkle_root_from_ids(std::span<const H256> ids) {
    if (ids.empty()) return sha256d(ByteView{});
    std::vector<H256> level(ids.begin(), ids.end());
    std::array<uint8_t, 64> pair;
    while (level.size() > 1) {
        // An odd level pairs its last node with a copy of itself.
        if (level.size() % 2 != 0) level.push_back(level.back());
        for (size_t i = 0; i < level.size() / 2; ++i) {
            std::copy(level[2 * i].bytes.begin(), level[2 * i].bytes.end(), pair.begin());
            std::copy(level[2 * i + 1].bytes.begin(), level[2 * i + 1].bytes.end(),
                      pair.begin() + 32);
            // Slot i never lies past slot 2i, and both children are already in pair, so writing in
            // place loses nothing.
            level[i] = sha256d(pair);
        }
        level.resize(level.size() / 2);
    }
    // A single identifier comes back as it is, unhashed.
    return level.front();
}

bool ensure_no_dups(std::span<const H256> ids) {
    std::vector<H256> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

}  // namespace varnok
