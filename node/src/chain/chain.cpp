/*
 * Opens or repairs the block database and moves the chain's state forward and back as blocks
 * arrive. An incoming block has its header checked against its parent, is stored with its
 * cumulative work, and then extends the tip, stays on a side branch or triggers a reorganisation.
 * Connecting gathers net balance changes and nonces in memory before it writes state, and saves an
 * undo record that disconnecting later consumes. Errors are returned to the caller, who must
 * abandon the transaction since earlier writes may already be in it, while damage to records the
 * chain depends on is fatal.
 */
#include "chain/chain.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>
#include <vector>

#include "chain/maintenance.h"
#include "consensus_lock.h"
#include "emission.h"
#include "log/log.h"
#include "merkle.h"
#include "params.h"
#include "pool/pool.h"
#include "pow.h"
#include "sig.h"
#include "state/channels.h"
#include "state/state.h"
#include "timedata.h"
#include "types/u256.h"
#include "util/parallel.h"
#include "wire.h"

namespace varnok {

namespace {

using Fail = std::unexpected<std::string>;

// The unexpected value converts to std::expected of any value type with a string error, so the
// same helper serves functions with different results.
Fail fail(std::string text) {
    return Fail(std::move(text));
}

constexpr __int128 I128_MAX = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);

// Only digits and lowercase letters pass, so an array left at zero bytes fails; genesis and
// candidates fill the field with the character '0' for this reason.
bool extra_is_valid(const std::array<uint8_t, 32>& extra) {
    return std::all_of(extra.begin(), extra.end(),
                       [](uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// Signed balance changes of one block, per address.
class Deltas {
public:
    std::expected<void, std::string> add(const H256& addr, Atoms amount) {
        auto v = to_i128(amount);
        if (!v) return Fail(v.error());
        // The result goes to a separate variable and is stored only on success, so an overflow
        // leaves the old sum in place. An address seen for the first time starts from 0.
        __int128 out;
        if (__builtin_add_overflow(map_[addr], *v, &out))
            return fail("delta overflow (i128::checked_add)");
        map_[addr] = out;
        return {};
    }
    std::expected<void, std::string> sub(const H256& addr, Atoms amount) {
        auto v = to_i128(amount);
        if (!v) return Fail(v.error());
        __int128 out;
        if (__builtin_sub_overflow(map_[addr], *v, &out))
            return fail("delta underflow (i128::checked_sub)");
        map_[addr] = out;
        return {};
    }
    const std::unordered_map<H256, __int128>& map() const { return map_; }

    // Gives the size of a negative change. Subtracting in unsigned arithmetic also covers the
    // lowest 128-bit value, whose plain negation would overflow: -5 converts to 2^128 - 5, and 0
    // minus that wraps round to 5. Changes of zero or more give 0.
    static Atoms neg_to_u128(__int128 d) {
        if (d >= 0) return 0;
        return static_cast<Atoms>(0) - static_cast<Atoms>(d);
    }

private:
    static std::expected<__int128, std::string> to_i128(Atoms v) {
        // Atoms can hold values above the signed maximum, and a plain cast would turn those into
        // negative changes, so that a debit would act as a credit.
        if (v > static_cast<Atoms>(I128_MAX)) return fail("amount/fee too large (> i128::MAX)");
        return static_cast<__int128>(v);
    }
    std::unordered_map<H256, __int128> map_;
};

// Next expected nonce per sender within one block.
class NonceTrack {
public:
    explicit NonceTrack(Storage& store) : store_(store) {}
    // Checks the item's nonce against the sender's next one and advances it; a stored nonce
    // that cannot be read is an error.
    std::expected<bool, std::string> consume(const H256& addr, uint64_t nonce) {
        auto it = next_.find(addr);
        // Storage is read once per sender and the count is then kept in memory, because state is
        // not written until the whole block has been checked. A stored nonce of 4 makes 5 the
        // next: items with 5 and 6 pass in that order, while 6 before 5 is refused and the count
        // stays at 5.
        if (it == next_.end()) {
            auto last = State(store_).get_nonce(addr);
            if (!last) return Fail(last.error());
            it = next_.emplace(addr, *last + 1).first;
        }
        if (it->second != nonce) return false;
        it->second += 1;
        return true;
    }
    const std::unordered_map<H256, uint64_t>& map() const { return next_; }

private:
    Storage& store_;
    std::unordered_map<H256, uint64_t> next_;
};

bool add_fee(Atoms& total, Atoms fee) {
    // Unsigned addition wraps, so a sum below the old total reveals an overflow. The total is then
    // left unchanged.
    Atoms sum = total + fee;
    if (sum < total) return false;
    total = sum;
    return true;
}

// A clock before 1970 reads as 0, because converting a negative count to unsigned would give a
// huge time.
uint64_t real_system_now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace

Block make_genesis() {
    Block g;
    Header& h = g.header;
    h.version = BASE_VERSION;
    h.prev_hash = H256::zero();
    // All three item lists of genesis are empty, so one root over no items serves for each of
    // them.
    const H256 empty = merkle_root(std::span<const H256>());
    h.merkle_tx = empty;
    h.merkle_pub = empty;
    h.merkle_priv = empty;
    h.timestamp = GENESIS_TIME;
    h.target = MIN_TARGET;
    h.nonce = 0;
    h.height = 0;
    h.extra.fill('0');
    h.miner = H256::zero();
    return g;
}

BlockMeta genesis_meta(const Block& genesis) {
    BlockMeta m;
    m.height = 0;
    m.target = genesis.header.target;
    m.timestamp = genesis.header.timestamp;
    m.prev = H256::zero();
    // Cumulative work includes genesis itself. Each later block adds its own work to its parent's
    // figure in accept_block, so leaving this out would shift the total of the whole chain.
    m.cum_work_be = u256_to_be(work_from_target_h256(genesis.header.target));
    return m;
}

Chain::Chain(std::unique_ptr<Storage> store, ChainHooks hooks)
    : store_(std::move(store)), hooks_(std::move(hooks)) {
    // Missing hooks get real implementations here, so header validation can call these two without
    // testing them. The system_now hook stays empty on purpose: system_now_secs and
    // build_candidate test it to tell a supplied clock from the real one.
    if (!hooks_.pow_check) hooks_.pow_check = [](const Header& h) { return valid_pow(h); };
    if (!hooks_.adjusted_now) hooks_.adjusted_now = [] { return adjusted_now_u64(); };
}

uint64_t Chain::system_now_secs() const {
    return hooks_.system_now ? hooks_.system_now() : real_system_now();
}

namespace {

// Turns a failed storage write during open into a fatal stop, since a half-written genesis or
// repair is no base to run on.
void must(std::expected<void, std::string> r, std::string_view what) {
    if (!r) fatal(std::string(what) + ": " + r.error());
}

[[noreturn]] void different_genesis(const H256& found) {
    fatal("existing DB uses a different genesis:\n expected " +
          std::string(GENESIS_HEADER_HASH_HEX) + "\n found    " + h256_to_hex(found) +
          "\nIf you changed genesis, delete the DB folder and restart.");
}

}  // namespace

std::shared_ptr<Chain> Chain::open(const std::string& path, ChainHooks hooks) {
    check_consensus_lock_for_chain_open();
    std::unique_ptr<Storage> store = Storage::open(path);
    Storage& s = *store;
    // The hook runs before the first record is read, so whatever it does to the storage is seen by
    // the checks and repairs below.
    if (hooks.store_opened) hooks.store_opened(s);

    // A populated database never reads as new: a lost or damaged height would rewrite genesis
    // and the tip over a later state.
    auto read_last = s.read_last_height();
    // Only a main index entry above height 0 counts as populated. A database that holds at most
    // genesis therefore takes the new-database path when its last height is absent or unreadable.
    const bool populated = main_height_at_or_below(s, UINT64_MAX).value_or(0) > 0;
    if (!read_last && populated) fatal(read_last.error());
    const std::optional<uint64_t> last = read_last ? *read_last : std::nullopt;
    if (!last && populated)
        fatal("storage is corrupted: meta record last_height is missing on a populated chain");
    if (!last) {
        Block g = make_genesis();
        const H256 hash = g.header.hash();
        // Compared before the first write, so constants that do not give the expected genesis stop
        // the program without leaving records behind.
        if (h256_to_hex(hash) != GENESIS_HEADER_HASH_HEX)
            fatal("genesis header hash mismatch...\n  left: " + h256_to_hex(hash) +
                  "\n right: " + std::string(GENESIS_HEADER_HASH_HEX));
        const BlockMeta meta = genesis_meta(g);
        must(s.put_block_by_hash(hash, g), "put block by hash");
        must(s.put_meta(hash, meta), "put meta");
        must(s.set_main_hash_at(0, hash), "set main");
        s.save_block(0, g, hash);
        must(s.set_best_tip(hash), "set best");
    } else {
        // Rebuilds the records kept by hash, and the main index entry for height 0, from the copy
        // of genesis kept by height. Without that copy there is nothing left to rebuild from.
        auto restore_from_block0 = [&](bool compare) {
            auto b0 = s.load_block_or_absent(0);
            if (!b0) fatal("storage is corrupted: cannot load block #0");
            const H256 hash = b0->header.hash();
            if (compare && h256_to_hex(hash) != GENESIS_HEADER_HASH_HEX) different_genesis(hash);
            must(s.put_block_by_hash(hash, *b0), "recover block_by_hash");
            must(s.put_meta(hash, genesis_meta(*b0)), "recover meta_by_hash");
            must(s.set_main_hash_at(0, hash), "recover main_index");
        };
        // Genesis is kept both by height and by hash, and either copy can restore the other. With
        // the index entry and the block by hash present, only a missing block 0 is written back;
        // otherwise block 0 is the source.
        if (auto h0 = s.get_main_hash_at_or_absent(0)) {
            if (auto g = s.get_block_by_hash_or_absent(*h0)) {
                const H256 hash = g->header.hash();
                if (h256_to_hex(hash) != GENESIS_HEADER_HASH_HEX) different_genesis(hash);
                // Restoring block 0 keeps last_height of a longer chain in the same write: at
                // 0 the repair would cut the chain back to genesis over a later state.
                if (!s.load_block_or_absent(0)) s.save_block(0, *g, hash, *last);
            } else {
                restore_from_block0(false);
            }
        } else {
            restore_from_block0(true);
        }
        // A lost tip is taken from the main chain entry at the last height. If that is missing
        // too, the tip stays unset here and the first call to tip_hash is fatal.
        if (!s.get_best_tip_or_absent()) {
            if (auto lh = s.last_height_or_absent()) {
                if (auto h = s.get_main_hash_at_or_absent(*lh))
                    must(s.set_best_tip(*h), "recover best tip");
            }
        }
    }
    // The tip's records must be readable: damage is never taken for a missing record.
    auto tip = s.read_best_tip();
    if (!tip) fatal(tip.error());
    if (*tip) {
        if (auto m = s.read_meta(**tip); !m) fatal(m.error());
        if (auto b = s.read_block_by_hash(**tip); !b) fatal(b.error());
    }
    // The pool is loaded after the repairs and the tip checks, so it starts from a chain whose tip
    // records could be read.
    mempool_load(s);
    return std::shared_ptr<Chain>(new Chain(std::move(store), std::move(hooks)));
}

// Each call reads the tip from storage again, and so do the getters below that build on it. Two
// calls may thus see different tips if a block is applied between them; code that needs several
// facts about one tip should take the hash once and look the rest up by it.
H256 Chain::tip_hash() {
    auto h = store_->get_best_tip_or_absent();
    if (!h) fatal("best tip missing");
    return *h;
}

BlockMeta Chain::tip_meta() {
    auto m = store_->get_meta_or_absent(tip_hash());
    if (!m) fatal("tip meta missing");
    return *m;
}

Block Chain::tip_block() {
    auto b = store_->get_block_by_hash_or_absent(tip_hash());
    if (!b) fatal("tip block missing");
    return *b;
}

uint64_t Chain::tip_height() {
    return tip_meta().height;
}

// Walks back from the given block, itself included, until the window is full or genesis is
// reached, then returns the middle timestamp. Close to genesis fewer times are used, and with an
// even count the upper middle one is taken: 10, 20, 30 and 40 give index 2, which is 30. A missing
// record on the way gives no result, not a median over fewer blocks.
std::optional<uint64_t> Chain::mtp_by_hash(const H256& hash) {
    std::vector<uint64_t> times;
    H256 cur = hash;
    while (times.size() < MTP_WINDOW) {
        auto m = store_->get_meta_or_absent(cur);
        if (!m) return std::nullopt;
        times.push_back(m->timestamp);
        if (m->height == 0) break;
        cur = m->prev;
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Zero steps return the block itself. Only the block being left is looked up at each step, so one
// step back from genesis yields the zero hash without an error. The retarget callers go at most as
// far as genesis: their parent is at least at height RETARGET_INTERVAL - 1.
std::optional<H256> Chain::ancestor_hash(const H256& hash, uint64_t steps) {
    H256 cur = hash;
    for (uint64_t i = 0; i < steps; ++i) {
        auto m = store_->get_meta_or_absent(cur);
        if (!m) return std::nullopt;
        cur = m->prev;
    }
    return cur;
}

namespace {

// The checks of a block that read no state: extra, merkle roots (when verifying) and sizes.
std::expected<void, std::string> check_block_fields(const Block& block, Signatures sigs) {
    const Header& hdr = block.header;
    if (!extra_is_valid(hdr.extra))
        return fail("header.extra must be exactly 32 bytes of [0-9a-z]");
    // The stateless checks compare the same roots; after they passed this cannot fail.
    if (sigs == Signatures::Verify) {
        auto roots = recompute_merkle_roots_from_block(block);
        if (!roots) return Fail(roots.error());
        if (roots->merkle_tx != hdr.merkle_tx) return fail("merkle_tx mismatch");
        if (roots->merkle_pub != hdr.merkle_pub) return fail("merkle_pub mismatch");
        if (roots->merkle_priv != hdr.merkle_priv) return fail("merkle_priv mismatch");
    }

    auto sum_of = [](const std::vector<Bytes>& items) {
        uint64_t s = 0;
        for (const Bytes& b : items) s += b.size();
        return s;
    };
    if (sum_of(block.txs) > MAX_SUM_TX_BYTES) return fail("ΣTx bytes exceed limit");
    if (sum_of(block.msgs) > MAX_SUM_MSG_BYTES) return fail("ΣMsg bytes exceed limit");
    if (sum_of(block.priv_msgs) > MAX_SUM_PRIVMSG_BYTES) return fail("ΣPriv bytes exceed limit");
    for (const Bytes& b : block.txs)
        if (b.size() > MAX_TX_BYTES) return fail("tx too large");
    for (const Bytes& b : block.priv_msgs)
        if (b.size() > MAX_PRIVMSG_BYTES) return fail("priv msg too large");
    return {};
}

// Signatures are checked up front on several threads, in the order `collect_item_changes`
// meets the items (public messages, transfers, private messages): the index of the first
// failing one. A block whose stateless checks passed in this application has no failing
// signature: the pass is not repeated and the index is the largest size_t.
size_t first_bad_signature(const Block& block, Signatures sigs) {
    // Maps one running index onto three lists, with the first transaction left out because it is
    // the coinbase and is not checked for a signature. With 2 messages, 3 transactions and 1
    // private message there are 5 signed items: index 3 becomes 1 after subtracting the messages
    // and selects txs[2], and index 4 becomes 2 and selects priv_msgs[0].
    const size_t n_pub = block.msgs.size();
    const size_t n_tx = block.txs.empty() ? 0 : block.txs.size() - 1;
    const size_t n_signed = sigs == Signatures::Verify ? n_pub + n_tx + block.priv_msgs.size() : 0;
    ParallelFirstFailure sig_pass(n_signed, verify_threads(), [&block, n_pub, n_tx](size_t i) {
        if (i < n_pub) {
            auto m = dec_whole_v1<PlainMsg>(block.msgs[i]);
            // True means failure here. Bytes that do not decode also count, but the later walk
            // decodes before it asks about the signature, so such an item is reported as a wire
            // error.
            return !m || !verify_sig(*m);
        }
        i -= n_pub;
        if (i < n_tx) {
            auto t = dec_whole_v1<TransferTx>(block.txs[i + 1]);
            return !t || !verify_sig(*t);
        }
        auto m = dec_whole_v1<PrivMsg>(block.priv_msgs[i - n_tx]);
        return !m || !verify_sig(*m);
    });
    return sigs == Signatures::Verify ? sig_pass.finish() : std::numeric_limits<size_t>::max();
}

// Checks every item of the block in order (decoding, signature, nonce, amounts) and gathers
// their balance changes, nonces and fees. An item at or past `first_bad_sig` counts as
// failing its signature, and the walk reaches no item past it.
std::expected<void, std::string> collect_item_changes(const Block& block, size_t first_bad_sig,
                                                      NonceTrack& nonces, Deltas& deltas,
                                                      Atoms& total_fees) {
    size_t signed_index = 0;
    // Must be called once for each signed item, in the order in which first_bad_signature numbers
    // them, or failures would be pinned on the wrong item. With a first failure at 3, the calls
    // for 0, 1 and 2 pass and the next one fails.
    auto sig_ok = [&] { return signed_index++ < first_bad_sig; };

    for (const Bytes& raw : block.msgs) {
        auto m = dec_exact_v1<PlainMsg>(raw, "bad msg wire v1", "msg trailing bytes");
        if (!m) return fail(std::string(m.error()));
        if (!sig_ok()) return fail("msg bad signature");
        // An empty result means the stored nonce could not be read and its own error is passed on;
        // false means the item's nonce is not the next one.
        if (auto ok = nonces.consume(m->sender, m->nonce); !ok || !*ok)
            return fail(ok ? "msg bad nonce" : ok.error());
        // A message without a fee adds no balance entry, but it has used up a nonce all the same.
        if (m->fee > 0) {
            if (auto r = deltas.sub(m->sender, m->fee); !r) return Fail(r.error());
            if (!add_fee(total_fees, m->fee)) return fail("total_fees overflow (u128)");
        }
    }
    // The walk starts at 1 because the first transaction is the coinbase. It moves no balance
    // here: the miner's pay is worked out from the header and the fees in book_rewards.
    for (size_t i = 1; i < block.txs.size(); ++i) {
        auto t = dec_exact_v1<TransferTx>(block.txs[i], "bad tx wire v1", "tx trailing bytes");
        if (!t) return fail(std::string(t.error()));
        if (!sig_ok()) return fail("tx bad signature");
        if (t->amount == 0) return fail("tx amount must be > 0");
        if (auto ok = nonces.consume(t->from, t->nonce); !ok || !*ok)
            return fail(ok ? "tx bad nonce" : ok.error());
        // The amount and fee are debited as one sum but only the amount is credited, the fee going
        // to the block's total. A transfer of 10 with fee 1 to oneself leaves a net change of -1.
        Atoms spend = t->amount + t->fee;
        if (spend < t->amount) return fail("amount+fee overflow (u128)");
        if (auto r = deltas.sub(t->from, spend); !r) return Fail(r.error());
        if (auto r = deltas.add(t->to, t->amount); !r) return Fail(r.error());
        if (!add_fee(total_fees, t->fee)) return fail("total_fees overflow (u128)");
    }
    for (const Bytes& raw : block.priv_msgs) {
        auto m = dec_exact_v1<PrivMsg>(raw, "bad privmsg wire v1", "privmsg trailing bytes");
        if (!m) return fail(std::string(m.error()));
        if (!sig_ok()) return fail("privmsg bad signature");
        if (auto ok = nonces.consume(m->from_addr, m->nonce); !ok || !*ok)
            return fail(ok ? "privmsg bad nonce" : ok.error());
        if (m->fee > 0) {
            if (auto r = deltas.sub(m->from_addr, m->fee); !r) return Fail(r.error());
            if (!add_fee(total_fees, m->fee)) return fail("total_fees overflow (u128)");
        }
    }
    return {};
}

// Only the block's net change is compared with the balance held before it.
std::expected<void, std::string> check_balances(State& state, const Deltas& deltas) {
    for (const auto& [addr, d] : deltas.map()) {
        // An address that gains or breaks even needs no prior funds: with a balance of 0 it may
        // receive 10 and spend 8 in the same block, ending at +2. One that receives 10 and spends
        // 15 must already hold 5.
        if (d >= 0) continue;
        auto bal = state.get_balance(addr);
        if (!bal) return Fail(bal.error());
        if (*bal < Deltas::neg_to_u128(d)) return fail("insufficient balance");
    }
    return {};
}

// Writes the balances, nonces and channel owners the block changes, recording them in `undo`.
std::expected<void, std::string> write_item_changes(
    State& state, const Deltas& deltas, const NonceTrack& nonces,
    const std::vector<ChannelOwnerChange>& owner_changes, UndoDelta& undo) {
    // Each address has one net change, so it is either debited or credited, not both, and a net
    // change of zero writes no balance. Its nonce is written in either case by the loop further
    // down.
    for (const auto& [addr, d] : deltas.map())
        if (d < 0)
            if (auto r = state.debit_strict(addr, Deltas::neg_to_u128(d), undo); !r)
                return Fail(r.error());
    for (const auto& [addr, d] : deltas.map())
        if (d > 0)
            if (auto r = state.credit(addr, static_cast<Atoms>(d), undo); !r)
                return Fail(r.error());
    // The tracker holds the next nonce while storage holds the last one used: after items with
    // nonces 5 and 6 the tracker is at 7, and 6 is stored.
    for (const auto& [addr, next] : nonces.map())
        if (auto r = state.set_nonce(addr, next == 0 ? 0 : next - 1, undo); !r)
            return Fail(r.error());
    for (const auto& [name, owner] : owner_changes)
        if (auto r = state.set_channel_owner(name, owner, undo); !r) return Fail(r.error());
    return {};
}

// Queues the miner's reward and fees for maturity and pays the rewards maturing at the block.
std::expected<void, std::string> book_rewards(State& state, const Header& hdr, Atoms total_fees,
                                              UndoDelta& undo) {
    const Atoms reward = coinbase_reward(hdr.height);
    const Atoms pay = reward + total_fees;
    if (pay < reward) return fail("reward+fees overflow (u128)");
    // With a zero miner nothing is queued, so neither the reward nor the fees reach anyone,
    // although the senders have paid. Otherwise the pay waits: with a maturity of 100, what block
    // 50 earns falls due at block 150.
    if (hdr.miner != H256::zero())
        if (auto r =
                state.enqueue_pending_reward(hdr.height + COINBASE_MATURITY, hdr.miner, pay, undo);
            !r)
            return Fail(r.error());
    if (auto r = state.mature_rewards_at_height(hdr.height, undo); !r) return Fail(r.error());
    return {};
}

}  // namespace

// Applies a block to the current state, which must be the state left by its parent. The checks run
// first and the writes to state after them, all recorded in one undo record. The block's meta must
// already be stored, as it is read back at the end, while moving the main index and the best tip
// is left to the callers.
std::expected<ConnectResult, std::string> Chain::connect_on_active_tip(const Block& block,
                                                                       Signatures sigs) {
    const Header& hdr = block.header;
    if (auto r = check_block_fields(block, sigs); !r) return Fail(r.error());

    State state(*store_);
    // Worked out before the block changes state, so ownership is judged against the channels as
    // the parent left them.
    auto owner_changes = collect_channel_owner_changes(block, state);
    if (!owner_changes) return Fail(owner_changes.error());

    const size_t first_bad_sig = first_bad_signature(block, sigs);
    NonceTrack nonces(*store_);
    Deltas deltas;
    Atoms total_fees = 0;
    if (auto r = collect_item_changes(block, first_bad_sig, nonces, deltas, total_fees); !r)
        return Fail(r.error());
    if (auto r = check_balances(state, deltas); !r) return Fail(r.error());

    UndoDelta undo;
    if (auto r = write_item_changes(state, deltas, nonces, *owner_changes, undo); !r)
        return Fail(r.error());
    if (auto r = book_rewards(state, hdr, total_fees, undo); !r) return Fail(r.error());

    (void)remove_pending_raws(*store_, PoolKind::Tx, block.txs);
    (void)remove_pending_raws(*store_, PoolKind::Pub, block.msgs);
    (void)remove_pending_raws(*store_, PoolKind::Priv, block.priv_msgs);

    const H256 hash = hdr.hash();
    // Stored after the last change to state, because the record must cover the balances, nonces,
    // channel owners and rewards together. The block is passed along so that its items can go back
    // to the pool on a disconnect.
    if (auto r = store_->put_undo(hash, undo, block); !r) return Fail(r.error());
    auto meta = store_->get_meta_or_absent(hash);
    if (!meta) return fail("meta missing after connect");
    return ConnectResult{hash, *meta};
}

// Undoes the block that was connected last. The undo record is consumed by reading it, so a block
// can be disconnected once per connect, and undoing out of order would restore values from the
// wrong point. Items are offered to the pool after the revert, when the stored state is again the
// one before the block.
std::expected<void, std::string> Chain::disconnect_one(const H256& hash) {
    auto undo = store_->take_undo_or_absent(hash);
    if (!undo) return fail("missing undo");
    State state(*store_);
    if (auto r = state.revert_undo(*undo); !r) return r;
    // What the pool no longer admits (the coinbase always) is dropped.
    (void)readmit_pending_batch(*store_, undo->included_tx_raws, undo->included_pub_raws,
                                undo->included_priv_raws);
    return {};
}

// Checks a header against its parent and returns the block's height. The parent need not be the
// tip, so the median time and retarget window are taken from the parent's own branch. Proof of
// work comes last, after the target has been shown to be the required one; a valid hash for a
// freely chosen target would prove nothing.
std::expected<uint64_t, std::string> Chain::validate_header_on_parent(const H256& parent,
                                                                      const Block& block) {
    const Header& hdr = block.header;
    auto pm = store_->get_meta_or_absent(parent);
    if (!pm) return fail("unknown parent");
    const uint64_t height = pm->height + 1;
    if (hdr.height != height) return fail("header.height mismatch");
    if (hdr.prev_hash != parent) return fail("prev_hash mismatch");
    if ((hdr.version & VERSION_TOP_MASK) != VERSION_TOP_BITS)
        return fail("bad header.version (top bits)");
    if (hdr.version != BASE_VERSION) return fail("bad header.version (not BASE_VERSION)");
    // Clamping leaves a target alone if it is within the limit, so any change means the header
    // asks for less work than the minimum.
    if (clamp_to_min_target(hdr.target) != hdr.target)
        return fail("invalid target: above MIN_TARGET (diff < 1)");
    auto mtp = mtp_by_hash(parent);
    if (!mtp) return fail("mtp unavailable");
    if (hdr.timestamp <= *mtp) return fail("timestamp <= MTP-11");
    auto now = hooks_.adjusted_now();
    if (!now) return Fail(now.error());
    const uint64_t drift = static_cast<uint64_t>(MAX_FUTURE_DRIFT_SECS);
    // Tested before the addition, since a wrapped sum would be small and make ordinary timestamps
    // look too far ahead.
    if (*now > std::numeric_limits<uint64_t>::max() - drift) return fail("now+drift overflow");
    if (hdr.timestamp > *now + drift) return fail("timestamp too far in future");

    if (height >= RETARGET_INTERVAL && height % RETARGET_INTERVAL == 0) {
        // The parent closes the window and the block RETARGET_INTERVAL - 1 steps before it opens
        // it. Median times are used at both ends, so a single odd timestamp has little pull on the
        // target.
        auto start = ancestor_hash(parent, RETARGET_INTERVAL - 1);
        if (!start) return fail("no ancestor for retarget window");
        auto end_mtp = mtp_by_hash(parent);
        if (!end_mtp) return fail("mtp end");
        auto start_mtp = mtp_by_hash(*start);
        if (!start_mtp) return fail("mtp start");
        // An end at or before the start counts as no time passed; the unsigned difference would
        // otherwise wrap to a huge span.
        const uint64_t elapsed = *end_mtp > *start_mtp ? *end_mtp - *start_mtp : 0;
        if (hdr.target != retarget_honest(pm->target, elapsed))
            return fail("invalid retarget (must match MTP-based value)");
    } else if (hdr.target != pm->target) {
        return fail("target changed outside retarget interval");
    }
    if (!hooks_.pow_check(hdr)) return fail("invalid pow");
    return height;
}

// Runs the header rules alone and stores nothing. accept_block applies them again, so calling this
// first is not a requirement.
std::expected<uint64_t, std::string> Chain::check_header(const Block& block) {
    return validate_header_on_parent(block.header.prev_hash, block);
}

std::expected<void, std::string> Chain::accept_block(const Block& block) {
    const H256 parent = block.header.prev_hash;
    auto pm = store_->get_meta_or_absent(parent);
    if (!pm) return fail("unknown parent");
    auto height = validate_header_on_parent(parent, block);
    if (!height) return Fail(height.error());

    const U256 parent_work = u256_from_be(pm->cum_work_be);
    const U256 work = parent_work + work_from_target_h256(block.header.target);
    // The sum wraps at 256 bits, and a wrapped total would make the heavier branch look the
    // lighter one, so an overflow stops the program.
    if (work < parent_work) fatal("cumulative work overflow");

    // The block is stored and placed, and the commit's batch built, while its signatures are
    // verified on other threads. A failure of the stateless checks still comes first; on any
    // failure the caller abandons the transaction, so what was written meanwhile is dropped.
    StatelessCheck stateless(block, verify_threads());
    if (stateless.failed_before_signatures()) return stateless.finish();
    auto placed = place_block(block, *height, u256_to_be(work));
    if (placed) store_->stage_commit_batch();
    // Finished before the placing result is looked at: if both a signature and a balance check
    // fail, the signature failure is the one returned. The batch staged above is of no use to the
    // caller in that case.
    if (auto r = stateless.finish(); !r) return r;
    return placed;
}

std::expected<void, std::string> Chain::place_block(const Block& block, uint64_t height,
                                                    const H256& work_be) {
    const H256 parent = block.header.prev_hash;
    const H256 hash = block.header.hash();
    BlockMeta meta;
    meta.height = height;
    meta.target = block.header.target;
    meta.timestamp = block.header.timestamp;
    meta.prev = parent;
    meta.cum_work_be = work_be;
    // The records are written before it is known whether the block wins. Connecting reads the meta
    // back, a reorganisation walks these links from the new block down, and a side branch needs
    // them in case later blocks make it the heavier one.
    if (auto r = store_->put_block_by_hash(hash, block); !r) return r;
    if (auto r = store_->put_meta(hash, meta); !r) return r;
    if (auto r = store_->add_child(parent, hash); !r) return r;

    const H256 tip_before = store_->get_best_tip_or_absent().value_or(parent);
    // A child of the tip has that tip's work plus its own, so no comparison is needed. A missing
    // tip is treated in the same way.
    if (tip_before == parent) {
        if (auto c = connect_on_active_tip(block, Signatures::CheckedStateless); !c)
            return Fail(c.error());
        if (auto r = store_->set_main_hash_at(height, hash); !r) return r;
        if (auto r = store_->set_best_tip(hash); !r) return r;
        (void)mempool_gc(*store_, height);
        return {};
    }

    auto tm = store_->get_meta_or_absent(tip_before);
    if (!tm) return fail("best tip meta missing");
    // Equal work never moves the tip: the branch that got there first keeps it.
    if (u256_from_be(work_be) <= u256_from_be(tm->cum_work_be)) return {};
    return reorganise(tip_before, *tm, block, hash, height);
}

std::expected<void, std::string> Chain::reorganise(const H256& tip_before,
                                                   const BlockMeta& tip_meta_before,
                                                   const Block& accepted, const H256& new_hash,
                                                   uint64_t new_height) {
    auto meta_or_die = [&](const H256& h) {
        auto m = store_->get_meta_or_absent(h);
        if (!m) fatal("block meta missing during reorganisation: " + h256_to_hex(h));
        return *m;
    };

    // Fork point, collecting the new branch on the way (top first).
    H256 a = new_hash, b = tip_before;
    uint64_t ha = new_height, hb = tip_meta_before.height;
    // With the new block at 12, the tip at 10 and the fork at 8, the first loop collects 12 and
    // 11, the last one 10 and 9, and both sides meet at 8. The new branch can also be the shorter
    // one with more work, in which case the middle loop brings the old side down instead.
    std::vector<H256> new_branch_desc;
    while (ha > hb) {
        new_branch_desc.push_back(a);
        a = meta_or_die(a).prev;
        --ha;
    }
    while (hb > ha) {
        b = meta_or_die(b).prev;
        --hb;
    }
    while (a != b) {
        new_branch_desc.push_back(a);
        a = meta_or_die(a).prev;
        b = meta_or_die(b).prev;
        // The heights are equal from here on, so only one of them is counted down; hb is not read
        // again.
        --ha;
    }
    const uint64_t fork_height = ha;

    // Old branch, disconnected from the tip down.
    std::vector<std::pair<uint64_t, H256>> old_branch;  // ascending after reverse
    {
        H256 cur = tip_before;
        // Goes from the tip down because each undo record restores the values from just before its
        // own block. The meta is read first for the link to the next block, and the main index
        // entry goes with the block.
        for (uint64_t h = tip_meta_before.height; h > fork_height; --h) {
            const BlockMeta m = meta_or_die(cur);
            if (auto r = disconnect_one(cur); !r) return r;
            if (auto r = store_->del_main_hash_at(m.height); !r) return r;
            old_branch.emplace_back(m.height, cur);
            cur = m.prev;
        }
        std::reverse(old_branch.begin(), old_branch.end());
    }

    std::vector<std::pair<uint64_t, H256>> new_branch;
    // Turns the list, which runs from the top down, into ascending heights: with a fork at 8 and
    // blocks 12, 11, 10 and 9 collected, i = 0 takes the last one and pairs it with 9.
    for (size_t i = 0; i < new_branch_desc.size(); ++i)
        new_branch.emplace_back(fork_height + 1 + i,
                                new_branch_desc[new_branch_desc.size() - 1 - i]);

    std::vector<std::pair<uint64_t, H256>> connected;
    for (const auto& [h, hash] : new_branch) {
        // The accepted block passed its stateless checks in this application; the other
        // blocks of the branch are read back and verified in full.
        std::expected<ConnectResult, std::string> c;
        if (hash == new_hash) {
            c = connect_on_active_tip(accepted, Signatures::CheckedStateless);
        } else {
            auto body = store_->get_block_by_hash_or_absent(hash);
            if (!body) return fail("block body missing");
            c = connect_on_active_tip(*body);
        }
        if (!c) {
            // Put the old branch back so that the transaction's own view stays consistent
            // until the caller abandons it.
            for (auto it = connected.rbegin(); it != connected.rend(); ++it) {
                if (auto r = disconnect_one(it->second); !r) return r;
                if (auto r = store_->del_main_hash_at(it->first); !r) return r;
            }
            for (const auto& [oh, ohash] : old_branch) {
                auto ob = store_->get_block_by_hash_or_absent(ohash);
                if (!ob) return fail("old block body missing");
                if (auto r = connect_on_active_tip(*ob); !r) return Fail(r.error());
                if (auto r = store_->set_main_hash_at(oh, ohash); !r) return r;
            }
            if (auto r = store_->set_best_tip(tip_before); !r) return r;
            (void)mempool_gc(*store_, tip_meta_before.height);
            return fail("reorg failed at height " + std::to_string(h) + ": " + c.error());
        }
        // The index follows each connected block, while the best tip moves once, after the whole
        // branch has connected.
        if (auto r = store_->set_main_hash_at(h, hash); !r) return r;
        connected.emplace_back(h, hash);
    }
    if (auto r = store_->set_best_tip(new_hash); !r) return r;
    (void)mempool_gc(*store_, new_height);
    return {};
}

}  // namespace varnok
