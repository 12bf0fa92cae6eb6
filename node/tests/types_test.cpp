/*
 * Checks how 32-byte hashes are read from hex text and from byte slices. One table drives the
 * parser through letter case, surrounding white space, wrong lengths and bad digits, and the value
 * it should give is decoded separately and also printed back as lower-case hex. The slice test
 * expects the process to die on any length but 32.
 */
#include "types.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnok {
namespace {

const std::string HEX = "00ff10203040506070809aabbccddeeff0123456789abcdef0123456789abcde";

TEST(H256Hex, ParseTable) {
    H256 want;
    // Decodes each pair of digits with std::stoi, so the expected value does not depend on the
    // parser under test.
    for (size_t i = 0; i < 32; ++i) {
        want.bytes[i] = static_cast<uint8_t>(std::stoi(HEX.substr(2 * i, 2), nullptr, 16));
    }
    std::string upper = HEX;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {HEX, true},
        {upper, true},
        {"  " + HEX + "\n", true},
        {"\t" + HEX + "\r\n", true},
        // Unicode white space: no-break space, ideographic space, line separator.
        {"\u00a0" + HEX + "\u3000", true},
        {HEX + "\u2028", true},
        {HEX.substr(1), false},
        {HEX + "0", false},
        {HEX.substr(0, 63) + "g", false},
        {HEX.substr(0, 32) + " " + HEX.substr(32), false},
        // A zero-width space is not white space.
        {"\u200b" + HEX, false},
        {"", false},
    };
    for (const Case& c : cases) {
        std::optional<H256> got = h256_from_hex(c.text);
        EXPECT_EQ(got.has_value(), c.parses) << c.text;
        // The second condition keeps a wrongly accepted text from also being compared; the line
        // above has already reported it.
        if (got && c.parses) {
            EXPECT_EQ(*got, want) << c.text;
        }
    }
    EXPECT_EQ(h256_to_hex(want), HEX);
}

TEST(H256DeathTest, FromSliceNeedsExactly32Bytes) {
    // With 33 bytes one buffer serves the lengths 31, 32 and 33, on both sides of the limit.
    const Bytes raw(33, 0xab);
    EXPECT_EQ(H256::from_slice(ByteView(raw).first(32)).bytes[31], 0xab);
    EXPECT_DEATH(H256::from_slice(ByteView(raw).first(31)), "needs 32 bytes, got 31");
    EXPECT_DEATH(H256::from_slice(raw), "needs 32 bytes, got 33");
}

}  // namespace
}  // namespace varnok
