// Free public messages as a hostile peer floods them: fee 0, a 1,000-byte text (1,163
// bytes in wire form), a new sender every MEMPOOL_PER_ADDR_MAX items so that the per-address
// cap never refuses one. Shared by the pool flood benchmark and the pool_flood_items tool.
//   std::vector<Bytes> items = testing::flood_items(2000, 1);  // senders 1..40
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "params.h"
#include "test_keys.h"

namespace varnok::testing {

// Items of senders numbered from `first` (Key::numbered), MEMPOOL_PER_ADDR_MAX per sender,
// nonces 1 up.
inline std::vector<Bytes> flood_items(uint64_t n, uint32_t first) {
    std::vector<Bytes> out;
    out.reserve(n);
    const std::string text(1000, 'f');
    std::optional<Key> k;
    for (uint64_t i = 0; i < n; ++i) {
        if (i % MEMPOOL_PER_ADDR_MAX == 0)
            k = Key::numbered(first + static_cast<uint32_t>(i / MEMPOOL_PER_ADDR_MAX));
        out.push_back(pub_raw(*k, "flood", text, 0, i % MEMPOOL_PER_ADDR_MAX + 1));
    }
    return out;
}

}  // namespace varnok::testing
