// Channel ownership: the transfer payload, and the dry run over a block's public messages.
#include <gtest/gtest.h>

#include "state/channels.h"
#include "state/state.h"
#include "state_test_support.h"

namespace varnok {
namespace {

using testing::Key;
using testing::TempStore;

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The prefix takes 6 characters and the digits 64, so a full payload has 70. Cutting it to 69
// leaves 63 digits.
std::string owner_payload(const H256& a) {
    return "owner:" + h256_to_hex(a);
}

TEST(ChannelOwnerPayload, OnlyTheExactFormNamesAnOwner) {
    H256 target;
    // The bytes run a0 to af twice, so each one has a letter among its two digits and a change of
    // case is visible.
    for (size_t i = 0; i < 32; ++i) target.bytes[i] = static_cast<uint8_t>(0xa0 + i % 16);
    std::string lower = owner_payload(target);
    std::string upper = lower;
    // Starts after the prefix, which has to stay lower case for the payload to be recognised.
    for (size_t i = 6; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    std::string mixed = lower;
    mixed[7] = static_cast<char>(std::toupper(mixed[7]));

    struct Case {
        std::string payload;
        bool names_owner;
    };
    const Case cases[] = {
        {lower, true},
        {upper, true},
        {mixed, true},
        {lower.substr(0, 69), false},         // 63 digits
        {lower + "0", false},                 // 65 digits
        {lower.substr(0, 69) + "g", false},   // non-hex digit
        {"Owner:" + lower.substr(6), false},  // prefix is case-sensitive
        {"owner " + lower.substr(6), false},
        {"", false},
        {"owner:", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        auto r = parse_owner_transfer(as_bytes(c.payload));
        EXPECT_EQ(r.has_value(), c.names_owner);
        if (c.names_owner) {
            EXPECT_EQ(*r, target);
        }
    }
}

// The rejected rows cover distinct rules. c0 af would spell '/' in two bytes although one is
// enough, ed a0 80 would be U+D800, and f4 90 80 80 would be U+110000, the first value past the
// Unicode range.
TEST(ChannelUtf8, Validity) {
    struct Case {
        Bytes bytes;
        bool valid;
    };
    const Case cases[] = {
        {text("abc09"), true},
        {{0xd0, 0xb0}, true},              // Cyrillic a
        {{0xf0, 0x9f, 0x98, 0x80}, true},  // U+1F600
        {{0xc0, 0xaf}, false},             // overlong
        {{0xed, 0xa0, 0x80}, false},       // surrogate
        {{0xd0}, false},                   // cut short
        {{0xff}, false},
        {{0xf4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << to_hex(c.bytes);
}

// Senders 0, 1 and 2 are the owners called A, B and C in the tests below.
struct Post {
    int sender;  // index into the keys
    std::string channel;
    std::string payload;
};

class ChannelDryRun : public ::testing::Test {
protected:
    Key keys[3] = {Key::from_byte(1), Key::from_byte(2), Key::from_byte(3)};
    TempStore store;

    // Nonces run across the whole block and not per sender. The messages are stored in encoded
    // form, in the order of the posts, and that order decides who owns a channel.
    Block block_of(const std::vector<Post>& posts) {
        Block b;
        uint64_t nonce = 1;
        for (const Post& p : posts) {
            b.msgs.push_back(testing::pub_raw(keys[p.sender], p.channel, p.payload, 0, nonce++));
        }
        return b;
    }
    // Writes the record straight to the store, so the starting owner does not depend on the code
    // under test.
    void store_owner(std::string_view channel, const H256& owner) {
        ASSERT_TRUE(store->state_put(StateKey::channel_owner(as_bytes(channel)), owner.view()));
    }
    auto run(const std::vector<Post>& posts) {
        State state(*store);
        return collect_channel_owner_changes(block_of(posts), state);
    }
};

TEST_F(ChannelDryRun, OwnershipRulesWithinAndAcrossBlocks) {
    const H256 A = keys[0].addr, B = keys[1].addr, C = keys[2].addr;
    // An empty error means the run must succeed and return exactly the listed changes. On an error
    // the changes are not looked at.
    struct Case {
        const char* name;
        std::optional<H256> stored;  // owner of "room" before the block
        std::vector<Post> posts;
        std::string error;
        std::vector<ChannelOwnerChange> changes;
    };
    // Each post is judged against the owner left by the posts before it, while the result compares
    // the final owner with the stored one. After A hands the room to B, the post by B passes and
    // one change to B remains. If B hands it back, the final owner equals the stored one and
    // nothing is reported.
    const std::vector<Case> cases = {
        {"first post claims", std::nullopt, {{0, "room", "hi"}}, "", {{text("room"), A}}},
        {"owner posts again", A, {{0, "room", "hi"}}, "", {}},
        {"other sender refused", A, {{1, "room", "hi"}}, "channel post by non-owner", {}},
        {"second poster in the claiming block",
         std::nullopt,
         {{0, "room", "a"}, {1, "room", "b"}},
         "channel post by non-owner",
         {}},
        {"transfer then the new owner posts",
         A,
         {{0, "room", owner_payload(B)}, {1, "room", "mine"}},
         "",
         {{text("room"), B}}},
        {"transfer away and back",
         A,
         {{0, "room", owner_payload(B)}, {1, "room", owner_payload(A)}},
         "",
         {}},
        {"transfer by non-owner",
         A,
         {{2, "room", owner_payload(C)}},
         "channel transfer by non-owner",
         {}},
        {"transfer of unowned channel names the target",
         std::nullopt,
         {{2, "room", owner_payload(B)}},
         "",
         {{text("room"), B}}},
        {"63 digits is an ordinary claim",
         std::nullopt,
         {{2, "room", owner_payload(B).substr(0, 69)}},
         "",
         {{text("room"), C}}},
        {"changes come in name order",
         std::nullopt,
         {{1, "zeta", "x"}, {0, "alpha", "y"}, {2, "mid", "z"}},
         "",
         {{text("alpha"), A}, {text("mid"), C}, {text("zeta"), B}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one store, so the owner left by the previous row has to go first. On the
        // first row there is nothing to delete, and that must succeed as well.
        ASSERT_TRUE(store->state_del(StateKey::channel_owner(as_bytes("room"))));
        if (c.stored) store_owner("room", *c.stored);
        // Taken after the starting owner is stored, so that the comparison at the end sees only
        // what the dry run did.
        auto before = testing::dump_all(*store);
        auto r = run(c.posts);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.changes);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(testing::dump_all(*store), before);  // a dry run writes nothing
    }
}

TEST_F(ChannelDryRun, DamagedItemsAndRecords) {
    // An owner record is 32 bytes. One that is a byte short must be reported as damaged and not
    // treated as an unowned channel that anyone may claim.
    ASSERT_TRUE(store->state_put(StateKey::channel_owner(as_bytes("bad")), Bytes(31, 1)));
    EXPECT_EQ(run({{0, "bad", "x"}}).error(), CORRUPTED_CHANNEL_OWNER_TEXT);

    State state(*store);
    Block b = block_of({{0, "ok", "x"}});
    // A complete, valid message followed by one more byte. The decoder must consume the whole
    // input.
    Bytes extra = b.msgs[0];
    extra.push_back(0);
    Bytes upper = b.msgs[0];
    upper[66] = 'O';  // channel byte: upper case does not decode
    // The payload length is picked to make the encoded message exactly one byte longer than the
    // limit, and the assertion below fails if the encoding ever changes size.
    Block big = block_of({{0, "ok", std::string(1042, 'p')}});
    ASSERT_EQ(big.msgs[0].size(), MAX_MSG_BYTES + 1);
    struct Case {
        Bytes raw;
        std::string error;
    };
    const Case cases[] = {
        {extra, "msg trailing bytes"},
        {upper, "bad msg wire v1"},
        {Bytes{}, "bad msg wire v1"},
        {big.msgs[0], "msg too large"},
    };
    for (const Case& c : cases) {
        Block one;
        // The valid message comes first, so the error has to come from the second one. A single
        // bad message fails the run for the whole block.
        one.msgs = {b.msgs[0], c.raw};
        EXPECT_EQ(collect_channel_owner_changes(one, state).error(), c.error);
    }
}

}  // namespace
}  // namespace varnok
