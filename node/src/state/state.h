// Consensus state: balances, nonces, channel owners and the queue of coinbase rewards that
// wait for maturity. Every changing operation appends what reverses it to the block's undo
// record; `revert_undo` applies such a record backwards.
//
//   State state(store);
//   UndoDelta undo;
//   if (auto r = state.debit_strict(from, spend, undo); !r) return r;   // nothing written
//   state.credit(to, amount, undo);
//
// All reads and writes go through the store's state operations, so on the thread that owns
// the active block transaction they read and extend its overlay. A value is made per block
// connection or disconnection and used only on that thread; it holds nothing but the store.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "storage/records.h"
#include "storage/storage.h"
#include "types.h"

namespace varnok {

inline constexpr std::string_view CORRUPTED_BALANCE_TEXT = "corrupted Balance value";
inline constexpr std::string_view CORRUPTED_NONCE_TEXT = "corrupted Nonce value";
inline constexpr std::string_view CORRUPTED_CHANNEL_OWNER_TEXT = "corrupted ChannelOwner value";

using StateResult = std::expected<void, std::string>;

class State {
public:
    explicit State(Storage& store) : store_(store) {}

    // Stored balance; 0 when absent. A record that is not 16 bytes is an error, so no write
    // computed from it can replace a value that could not be read.
    std::expected<Atoms, std::string> get_balance(const H256& addr);
    // balance - amount; "insufficient balance" (nothing written) when it does not cover it.
    StateResult debit_strict(const H256& addr, Atoms amount, UndoDelta& undo);
    // balance + amount; "balance overflow" (nothing written) on 128-bit overflow.
    StateResult credit(const H256& addr, Atoms amount, UndoDelta& undo);

    // Last used nonce; 0 when absent; a record that is not 8 bytes is an error.
    std::expected<uint64_t, std::string> get_nonce(const H256& addr);
    // Records the previous value in the undo record, then writes the new one.
    StateResult set_nonce(const H256& addr, uint64_t last_used, UndoDelta& undo);

    // Owner of the channel, none when it has none; "corrupted ChannelOwner value" when the
    // record is not 32 bytes.
    std::expected<std::optional<H256>, std::string> get_channel_owner(ByteView name);
    // Records the previous owner, then writes the owner or deletes the record for none.
    StateResult set_channel_owner(ByteView name, const std::optional<H256>& owner, UndoDelta& undo);

    // Appends the reward to the list of its maturity height and of its address.
    StateResult enqueue_pending_reward(uint64_t maturity_height, const H256& addr, Atoms amount,
                                       UndoDelta& undo);
    // Credits and removes every reward due at the height, in queue order; returns them.
    std::expected<std::vector<AddrAmount>, std::string> mature_rewards_at_height(uint64_t height,
                                                                                 UndoDelta& undo);
    // Removes the first matching reward from both lists; records no undo.
    StateResult remove_from_pending_reward(uint64_t maturity_height, const H256& addr,
                                           Atoms amount);

    // Reverses the state changes of one undo record: matured rewards are debited and queued
    // again, the enqueued reward is removed, channel owners, nonces and balances are written
    // back. Balance and nonce records that were absent before come back holding 0. The item
    // lists of the record are not touched here.
    StateResult revert_undo(const UndoDelta& undo);

private:
    std::expected<std::vector<AddrAmount>, std::string> read_by_height(uint64_t height);
    std::expected<std::vector<RewardByAddrEntry>, std::string> read_by_addr(const H256& addr);
    StateResult write_by_height(uint64_t height, const std::vector<AddrAmount>& list);
    StateResult write_by_addr(const H256& addr, const std::vector<RewardByAddrEntry>& list);

    Storage& store_;
};

}  // namespace varnok
