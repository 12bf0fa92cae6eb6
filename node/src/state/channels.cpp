/*
 * Replays a block's public messages over a map of staged owners, so each message is judged by what
 * earlier ones in the same block left behind. The stored owner is read when a channel first
 * appears; after that the staged one takes precedence. The payload parser decides whether a
 * message hands the channel over or is a plain post, and a final pass compares staged owners with
 * stored ones.
 */
#include "state/channels.h"

#include <map>
#include <string_view>

#include "params.h"
#include "sig.h"
#include "state/state.h"
#include "wire.h"

namespace varnok {

namespace {

constexpr std::string_view OWNER_PREFIX = "owner:";
// 6 prefix bytes plus 2 digits for each of the 32 address bytes: 6 + 64 = 70.
constexpr size_t OWNER_PAYLOAD_LEN = 70;

int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<H256> parse_owner_transfer(ByteView payload) {
    if (payload.size() != OWNER_PAYLOAD_LEN) return std::nullopt;
    for (size_t i = 0; i < OWNER_PREFIX.size(); ++i) {
        if (payload[i] != static_cast<uint8_t>(OWNER_PREFIX[i])) return std::nullopt;
    }
    H256 owner;
    for (size_t i = 0; i < 32; ++i) {
        int hi = hex_value(payload[OWNER_PREFIX.size() + 2 * i]);
        int lo = hex_value(payload[OWNER_PREFIX.size() + 2 * i + 1]);
        // Must come before the bytes are combined, since -1 marks a non-digit and would otherwise
        // be folded into the address.
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
        owner.bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return owner;
}

bool is_valid_utf8(ByteView s) {
    return is_utf8(s);
}

std::expected<std::vector<ChannelOwnerChange>, std::string> collect_channel_owner_changes(
    const Block& block, State& state) {
    // Effective owner per channel after the messages seen so far, ordered by name bytes.
    std::map<Bytes, H256> staged;
    for (const Bytes& raw : block.msgs) {
        if (raw.size() > MAX_MSG_BYTES) return std::unexpected("msg too large");
        auto msg = dec_exact_v1<PlainMsg>(raw, "bad msg wire v1", "msg trailing bytes");
        if (!msg) return std::unexpected(std::string(msg.error()));
        if (!is_valid_utf8(msg->channel)) return std::unexpected("invalid channel utf8");
        std::string_view name(reinterpret_cast<const char*>(msg->channel.data()),
                              msg->channel.size());
        if (!valid_channel_name(name)) return std::unexpected("invalid channel name");

        std::optional<H256> current;
        // If A owns the channel and hands it to B, a later post by B in this block passes and one
        // by A fails.
        if (auto it = staged.find(msg->channel); it != staged.end()) {
            current = it->second;
        } else {
            auto stored = state.get_channel_owner(msg->channel);
            if (!stored) return std::unexpected(stored.error());
            current = *stored;
        }

        H256 effective;
        if (auto new_owner = parse_owner_transfer(msg->payload)) {
            if (current && *current != msg->sender) {
                return std::unexpected("channel transfer by non-owner");
            }
            effective = *new_owner;
        } else {
            if (current && *current != msg->sender) {
                return std::unexpected("channel post by non-owner");
            }
            effective = current ? *current : msg->sender;
        }
        staged[msg->channel] = effective;
    }

    std::vector<ChannelOwnerChange> changes;
    for (const auto& [name, owner] : staged) {
        auto stored = state.get_channel_owner(name);
        if (!stored) return std::unexpected(stored.error());
        // An absent stored owner differs from any address, so a first post is reported, while A to
        // B and back to A within one block is not.
        if (*stored != owner) changes.emplace_back(name, owner);
    }
    return changes;
}

}  // namespace varnok
