// Channel ownership of public messages.
//
// Every channel has at most one owner address. The first post to a channel without owner
// makes its sender the owner; afterwards only the owner posts. A post whose payload is
// "owner:" followed by 64 hexadecimal digits hands the channel to the address they name
// (allowed for the owner, or for anybody while the channel has no owner).
//
//   auto changes = collect_channel_owner_changes(block, state);   // writes nothing
//   if (!changes) return std::unexpected(changes.error());
//   for (auto& [name, owner] : *changes) state.set_channel_owner(name, owner, undo);
//
// Stateless helpers are safe from any thread; the dry run reads through `State` and so runs
// on the thread that owns the block transaction.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "block.h"
#include "types.h"

namespace varnok {

class State;

// Payload of exactly 70 bytes: "owner:" and 64 hex digits of either case. Anything else is
// an ordinary post and gives nothing.
std::optional<H256> parse_owner_transfer(ByteView payload);

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF); the same rule
// as the wire codec's is_utf8, which it calls.
bool is_valid_utf8(ByteView bytes);

// One owner change: channel name bytes and the new owner (none removes the owner).
using ChannelOwnerChange = std::pair<Bytes, std::optional<H256>>;

// Applies the ownership rule to the block's public messages in block order without writing,
// and returns the channels whose owner differs from the stored one, in ascending name order.
// The first message that breaks the rule ends the run with its text.
std::expected<std::vector<ChannelOwnerChange>, std::string> collect_channel_owner_changes(
    const Block& block, State& state);

}  // namespace varnok
