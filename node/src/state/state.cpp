/*
 * Reads and changes balances, nonces, channel owners and queued rewards, each kept under its own
 * StateKey in the store. Calls that take an UndoDelta read the stored value first and note in the
 * delta what revert_undo needs later. A queued reward lives in two records, one keyed by maturity
 * height and one by address, and the code that adds or takes out a reward updates both. Nothing is
 * cached between steps: values are read from the store again, so a later call builds on what an
 * earlier one wrote. An error returns at once and does not take back writes already made in the
 * same call.
 */
#include "state/state.h"

#include <algorithm>

namespace varnok {

namespace {

// The text is copied into an owned string, so the error does not depend on the lifetime of the
// view.
std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Atoms is unsigned and 128 bits wide, so a sum past the top wraps and comes out smaller than
// either operand. The largest value plus 1 gives 0, which is less than a; with b at 0 the sum
// equals a and passes.
bool add_overflows(Atoms a, Atoms b) {
    return a + b < a;
}

// A stored number: zero when absent, `corrupted` when its bytes do not decode.
template <class T>
std::expected<T, std::string> read_number(Storage& store, const StateKey& key,
                                          std::optional<T> (*decode)(ByteView),
                                          std::string_view corrupted) {
    // The result has two layers: an outer error when the read failed, and an inner optional that
    // is empty when the key has no record. The outer one must be tested first, since the inner one
    // exists only after a successful read.
    auto raw = store.state_get(key);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return T{0};
    auto v = decode(**raw);
    if (!v) return fail(corrupted);
    return *v;
}

}  // namespace

std::expected<Atoms, std::string> State::get_balance(const H256& addr) {
    return read_number<Atoms>(store_, StateKey::balance(addr), decode_balance,
                              CORRUPTED_BALANCE_TEXT);
}

// The balance is compared before the subtraction because Atoms is unsigned: 3 - 5 would wrap to a
// huge balance. The undo entry is added after the write succeeded, so balance_sub lists no debit
// that failed. A zero amount passes even for an absent balance, and then stores a record holding
// 0.
StateResult State::debit_strict(const H256& addr, Atoms amount, UndoDelta& undo) {
    auto bal = get_balance(addr);
    if (!bal) return std::unexpected(bal.error());
    if (*bal < amount) return fail("insufficient balance");
    auto w = store_.state_put(StateKey::balance(addr), encode_balance(*bal - amount));
    if (!w) return w;
    undo.balance_sub.push_back({addr, amount});
    return {};
}

// Reads the balance afresh, so a transfer from an address to itself works after debit_strict: from
// 10, a debit of 4 stores 6 and the credit of 4 stores 10, with one entry in each undo list.
StateResult State::credit(const H256& addr, Atoms amount, UndoDelta& undo) {
    auto bal = get_balance(addr);
    if (!bal) return std::unexpected(bal.error());
    if (add_overflows(*bal, amount)) return fail("balance overflow");
    auto w = store_.state_put(StateKey::balance(addr), encode_balance(*bal + amount));
    if (!w) return w;
    undo.balance_add.push_back({addr, amount});
    return {};
}

std::expected<uint64_t, std::string> State::get_nonce(const H256& addr) {
    return read_number<uint64_t>(store_, StateKey::nonce(addr), decode_u64_be,
                                 CORRUPTED_NONCE_TEXT);
}

// Accepts a value equal to or below the stored one; no order of nonces is enforced here. A stored
// nonce that cannot be decoded stops the call before the undo record or the store changes.
StateResult State::set_nonce(const H256& addr, uint64_t last_used, UndoDelta& undo) {
    auto prev = get_nonce(addr);
    if (!prev) return std::unexpected(prev.error());
    undo.nonces_set.push_back({addr, *prev});
    return store_.state_put(StateKey::nonce(addr), encode_u64_be(last_used));
}

std::expected<std::optional<H256>, std::string> State::get_channel_owner(ByteView name) {
    auto raw = store_.state_get(StateKey::channel_owner(name));
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::optional<H256>{};
    // The length is tested before the bytes become an H256, so a short or long record is reported
    // instead of being read as some owner.
    if ((*raw)->size() != 32) return fail(CORRUPTED_CHANNEL_OWNER_TEXT);
    return std::optional<H256>(H256::from_slice(**raw));
}

StateResult State::set_channel_owner(ByteView name, const std::optional<H256>& owner,
                                     UndoDelta& undo) {
    auto prev = get_channel_owner(name);
    if (!prev) return std::unexpected(prev.error());
    // The entry is added even when nothing is written below: removing the owner of a channel
    // without a record still notes an empty previous owner, and reverting that deletes a key that
    // is already absent.
    undo.channel_set.push_back({Bytes(name.begin(), name.end()), *prev});
    if (owner) return store_.state_put(StateKey::channel_owner(name), owner->view());
    // Deleting a channel that never had a record writes nothing.
    if (!*prev) return {};
    return store_.state_del(StateKey::channel_owner(name));
}

// An absent record reads as an empty list, so callers can append to the result without a separate
// case for the first reward.
std::expected<std::vector<AddrAmount>, std::string> State::read_by_height(uint64_t height) {
    auto raw = store_.state_get(StateKey::rewards_by_height(height));
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::vector<AddrAmount>{};
    return decode_addr_amount_list(**raw);
}

std::expected<std::vector<RewardByAddrEntry>, std::string> State::read_by_addr(const H256& addr) {
    auto raw = store_.state_get(StateKey::rewards_by_addr(addr));
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::vector<RewardByAddrEntry>{};
    return decode_reward_by_addr_list(**raw);
}

// An empty list is stored as no record at all, not as a zero count, so taking out the last reward
// leaves no key behind.
StateResult State::write_by_height(uint64_t height, const std::vector<AddrAmount>& list) {
    if (list.empty()) return store_.state_del(StateKey::rewards_by_height(height));
    return store_.state_put(StateKey::rewards_by_height(height), encode_addr_amount_list(list));
}

StateResult State::write_by_addr(const H256& addr, const std::vector<RewardByAddrEntry>& list) {
    if (list.empty()) return store_.state_del(StateKey::rewards_by_addr(addr));
    return store_.state_put(StateKey::rewards_by_addr(addr), encode_reward_by_addr_list(list));
}

// UndoDelta has room for one enqueued reward, so the rule is one call per undo record; a second
// call would replace the first note. That note is set last, once both lists are written.
StateResult State::enqueue_pending_reward(uint64_t maturity_height, const H256& addr, Atoms amount,
                                          UndoDelta& undo) {
    auto by_height = read_by_height(maturity_height);
    if (!by_height) return std::unexpected(by_height.error());
    by_height->push_back({addr, amount});
    if (auto w = write_by_height(maturity_height, *by_height); !w) return w;

    auto by_addr = read_by_addr(addr);
    if (!by_addr) return std::unexpected(by_addr.error());
    by_addr->push_back({maturity_height, amount});
    if (auto w = write_by_addr(addr, *by_addr); !w) return w;

    undo.enqueued_reward = EnqueuedReward{maturity_height, addr, amount};
    return {};
}

// Works in three steps: credit every entry, delete the height's record, then clear the entries
// from the address lists. The credits are noted in matured_at_h and not in balance_add, as
// otherwise a revert would subtract them twice. With nothing due, the undo record is left as it
// was.
std::expected<std::vector<AddrAmount>, std::string> State::mature_rewards_at_height(
    uint64_t height, UndoDelta& undo) {
    auto due = read_by_height(height);
    if (!due) return std::unexpected(due.error());
    if (due->empty()) return std::vector<AddrAmount>{};

    for (const AddrAmount& e : *due) {
        // Read inside the loop because one address can be due more than once: with a balance of 5
        // and entries of 3 and 4, it stores 8 and then 12. A balance read once before the loop
        // would lose the 3.
        auto bal = get_balance(e.addr);
        if (!bal) return std::unexpected(bal.error());
        if (add_overflows(*bal, e.amount)) return fail("balance overflow on mature");
        auto w = store_.state_put(StateKey::balance(e.addr), encode_balance(*bal + e.amount));
        if (!w) return std::unexpected(w.error());
    }
    if (auto w = store_.state_del(StateKey::rewards_by_height(height)); !w) {
        return std::unexpected(w.error());
    }
    for (const AddrAmount& e : *due) {
        auto by_addr = read_by_addr(e.addr);
        if (!by_addr) return std::unexpected(by_addr.error());
        // Erases every equal pair, not just one. Two equal rewards for one address at this height
        // were both credited above, so the first pass removes both and the second finds nothing to
        // remove.
        std::erase_if(*by_addr, [&](const RewardByAddrEntry& r) {
            return r.height == height && r.amount == e.amount;
        });
        if (auto w = write_by_addr(e.addr, *by_addr); !w) return std::unexpected(w.error());
    }
    undo.matured_at_h = MaturedAt{height, *due};
    return *due;
}

// Finds the reward by value in each list on its own. An absent record or a missing entry is not an
// error; that list is then left unwritten.
StateResult State::remove_from_pending_reward(uint64_t maturity_height, const H256& addr,
                                              Atoms amount) {
    auto by_height_raw = store_.state_get(StateKey::rewards_by_height(maturity_height));
    if (!by_height_raw) return std::unexpected(by_height_raw.error());
    if (*by_height_raw) {
        auto list = decode_addr_amount_list(**by_height_raw);
        if (!list) return std::unexpected(list.error());
        auto it = std::find_if(list->begin(), list->end(), [&](const AddrAmount& e) {
            return e.addr == addr && e.amount == amount;
        });
        if (it != list->end()) {
            // Takes out a single entry: if the address has two equal rewards at this height, the
            // other stays queued.
            list->erase(it);
            if (auto w = write_by_height(maturity_height, *list); !w) return w;
        }
    }
    auto by_addr_raw = store_.state_get(StateKey::rewards_by_addr(addr));
    if (!by_addr_raw) return std::unexpected(by_addr_raw.error());
    if (*by_addr_raw) {
        auto list = decode_reward_by_addr_list(**by_addr_raw);
        if (!list) return std::unexpected(list.error());
        auto it = std::find_if(list->begin(), list->end(), [&](const RewardByAddrEntry& e) {
            return e.height == maturity_height && e.amount == amount;
        });
        if (it != list->end()) {
            list->erase(it);
            if (auto w = write_by_addr(addr, *list); !w) return w;
        }
    }
    return {};
}

// Balance entries are applied as differences to the balance stored now, while nonces and channel
// owners are overwritten with the values saved in the record. The first failing step ends the
// call.
StateResult State::revert_undo(const UndoDelta& undo) {
    auto raw_balance = [&](const H256& addr) { return get_balance(addr); };

    if (undo.matured_at_h) {
        // enqueue_pending_reward needs an undo record to fill. This one is thrown away, since
        // queuing a reward again during a revert is not itself to be reverted.
        UndoDelta scratch;
        for (const AddrAmount& e : undo.matured_at_h->entries) {
            auto bal = raw_balance(e.addr);
            if (!bal) return std::unexpected(bal.error());
            if (*bal < e.amount) return fail("underflow on undo matured");
            auto w = store_.state_put(StateKey::balance(e.addr), encode_balance(*bal - e.amount));
            if (!w) return w;
            // Entries go back in their recorded order, so the height's list regains its old order
            // as long as nothing was queued there in between.
            auto q = enqueue_pending_reward(undo.matured_at_h->height, e.addr, e.amount, scratch);
            if (!q) return q;
        }
    }
    if (undo.enqueued_reward) {
        const EnqueuedReward& r = *undo.enqueued_reward;
        if (auto w = remove_from_pending_reward(r.height, r.addr, r.amount); !w) return w;
    }
    // Backwards, so that the oldest owner is written last. If a channel went from A to B to C, the
    // entries hold A and then B; this loop writes B and then A, while a forward pass would end on
    // B.
    for (auto it = undo.channel_set.rbegin(); it != undo.channel_set.rend(); ++it) {
        StateKey key = StateKey::channel_owner(it->name);
        auto w =
            it->prev_owner ? store_.state_put(key, it->prev_owner->view()) : store_.state_del(key);
        if (!w) return w;
    }
    for (const NonceUndo& n : undo.nonces_set) {
        auto w = store_.state_put(StateKey::nonce(n.addr), encode_u64_be(n.prev_nonce));
        if (!w) return w;
    }
    for (const AddrAmount& e : undo.balance_add) {
        auto bal = raw_balance(e.addr);
        if (!bal) return std::unexpected(bal.error());
        if (*bal < e.amount) return fail("underflow undo balance_add");
        auto w = store_.state_put(StateKey::balance(e.addr), encode_balance(*bal - e.amount));
        if (!w) return w;
    }
    for (const AddrAmount& e : undo.balance_sub) {
        auto bal = raw_balance(e.addr);
        if (!bal) return std::unexpected(bal.error());
        if (add_overflows(*bal, e.amount)) return fail("overflow undo balance_sub");
        auto w = store_.state_put(StateKey::balance(e.addr), encode_balance(*bal + e.amount));
        if (!w) return w;
    }
    return {};
}

}  // namespace varnok
