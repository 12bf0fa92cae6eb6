#include "merkle.h"

#include <gtest/gtest.h>

#include "canonical.h"
#include "crypto.h"
#include "encoding_samples.h"

namespace varnok {
namespace {

using namespace samples;

// Leaves a..e are 32 bytes of 01..05; the roots below were computed independently.
TEST(Merkle, KnownRoots) {
    struct Case {
        size_t leaves;
        const char* root;
    };
    std::vector<Case> cases = {
        // SHA-256d of the empty string.
        {0, "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"},
        // A single leaf is its own root.
        {1, "0101010101010101010101010101010101010101010101010101010101010101"},
        // SHA-256d(a || b).
        {2, "39ce20bede82c96b8908bec4a157b09c549b3db90b9b474bda9ae9b9030310b4"},
        // SHA-256d(SHA-256d(a || b) || SHA-256d(c || c)).
        {3, "223e023fadf1f053df26988871f893c821c28edf77d64a955e6c2a02d547bdac"},
        // Odd at the first and at the second level: e is paired with itself, then so is
        // the node above it.
        {5, "26e2870f72368b3f8baef83fa26282d95d9c194e1f33d90a12932e0f6022e5d3"},
    };
    for (const auto& c : cases) {
        std::vector<H256> ids;
        for (size_t i = 0; i < c.leaves; ++i) ids.push_back(h(static_cast<uint8_t>(i + 1)));
        EXPECT_EQ(h256_to_hex(merkle_root_from_ids(ids)), c.root) << c.leaves << " leaves";
        EXPECT_EQ(merkle_root(ids), merkle_root_from_ids(ids));
    }
}

TEST(Merkle, DuplicatedLastLeafGivesTheSameRoot) {
    std::vector<H256> three = {h(1), h(2), h(3)};
    std::vector<H256> four = {h(1), h(2), h(3), h(3)};
    EXPECT_EQ(merkle_root_from_ids(three), merkle_root_from_ids(four));
    EXPECT_TRUE(ensure_no_dups(three));
    EXPECT_FALSE(ensure_no_dups(four));
}

TEST(Merkle, OrderMatters) {
    EXPECT_NE(merkle_root_from_ids(std::vector<H256>{h(1), h(2), h(3)}),
              merkle_root_from_ids(std::vector<H256>{h(2), h(1), h(3)}));
    EXPECT_NE(merkle_root_from_ids(std::vector<H256>{h(1), h(2), h(3)}),
              merkle_root_from_ids(std::vector<H256>{h(1), h(3), h(2)}));
}

TEST(Merkle, CoinbaseOnlyRootIsItsId) {
    std::vector<H256> ids = {id_v1(coinbase())};
    EXPECT_EQ(merkle_root_from_ids(ids), id_v1(coinbase()));
}

TEST(Merkle, NoDuplicates) {
    struct Case {
        const char* name;
        std::vector<H256> ids;
        bool ok;
    };
    std::vector<Case> cases = {
        {"empty", {}, true},
        {"one", {h(9)}, true},
        {"distinct", {h(3), h(1), h(2)}, true},
        {"adjacent pair", {h(1), h(1)}, false},
        {"far apart", {h(4), h(1), h(2), h(3), h(4)}, false},
        {"first and last of many", {h(7), h(1), h(2), h(5), h(6), h(7)}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ensure_no_dups(c.ids), c.ok) << c.name;
}

}  // namespace
}  // namespace varnok
