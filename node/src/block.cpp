/*
 * Judges a block body using nothing but the block itself. validate_block_stateless is a thin
 * wrapper around StatelessCheck, whose constructor starts the signature pass and then runs
 * unsigned_checks on the calling thread. That function calls recompute_merkle_roots_from_block,
 * which decodes the items and checks the coinbase, and compares the roots with the header before
 * testing sizes. finish() combines both halves into one answer. The order of the checks matters,
 * because it decides which text is reported for a block with several faults.
 */
#include "block.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "canonical.h"
#include "emission.h"
#include "merkle.h"
#include "params.h"
#include "sig.h"
#include "tx.h"
#include "util/parallel.h"
#include "wire.h"

namespace varnok {

namespace {

using Err = std::unexpected<std::string>;

Err fail(std::string_view text) {
    return Err(std::string(text));
}

// Ids and fee sum of one list's items; an overflowing sum is only flagged, since a later
// item that does not decode is reported first.
struct ListSummary {
    std::vector<H256> ids;
    Atoms fees = 0;
    bool fees_overflow = false;
};

// Decodes the items from `first` on one at a time, so that no decoded copy of the whole list
// is held; the first item that does not decode gives its text.
template <class T>
std::expected<void, std::string> summarise_list(const std::vector<Bytes>& list, size_t first,
                                                std::string_view bad, std::string_view trailing,
                                                ListSummary& out) {
    // The ids may already hold the coinbase id: five transactions with first = 1 reserve 1 + 5 - 1
    // = 5. The min keeps the subtraction from wrapping when the list is shorter than first.
    out.ids.reserve(out.ids.size() + list.size() - std::min(first, list.size()));
    for (size_t i = first; i < list.size(); ++i) {
        auto item = dec_exact_v1<T>(list[i], bad, trailing);
        if (!item) return fail(item.error());
        // The flag is sticky because the sum wraps on overflow and later additions may succeed
        // again. The fees mean nothing once it is set, so callers test it first.
        out.fees_overflow |= __builtin_add_overflow(out.fees, item->fee, &out.fees);
        out.ids.push_back(id_v1(*item));
    }
    return {};
}

enum class ItemKind { Transfer, Public, Private };

// The per-item checks of the signature pass; nullopt when the item passes.
std::optional<std::string_view> check_signed_item(ItemKind kind, const Bytes& raw) {
    // This pass runs alongside the unsigned checks and cannot rely on them, so it decodes the item
    // itself. An item that fails to decode here fails there too, and the text from there is the
    // one reported.
    switch (kind) {
        case ItemKind::Transfer: {
            auto tx = dec_exact_v1<TransferTx>(raw, "bad tx wire v1", "tx trailing bytes");
            if (!tx) return tx.error();
            if (!verify_sig(*tx)) return "tx bad signature";
            return std::nullopt;
        }
        case ItemKind::Public: {
            auto msg = dec_exact_v1<PlainMsg>(raw, "bad msg wire v1", "msg trailing bytes");
            if (!msg) return msg.error();
            if (!verify_sig(*msg)) return "msg bad signature";
            // The channel is examined only after the signature holds, so a message with both
            // faults is reported as badly signed.
            ByteView channel(msg->channel.data(), msg->channel.size());
            if (!is_utf8(channel)) return "invalid channel utf8";
            std::string_view name(reinterpret_cast<const char*>(channel.data()), channel.size());
            if (!valid_channel_name(name)) return "invalid channel name";
            return std::nullopt;
        }
        case ItemKind::Private: {
            auto msg = dec_exact_v1<PrivMsg>(raw, "bad privmsg wire v1", "privmsg trailing bytes");
            if (!msg) return msg.error();
            if (!verify_sig(*msg)) return "privmsg bad signature";
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The signed items of a block in checking order: transfers, public, then private messages.
size_t signed_item_count(const Block& b) {
    // The coinbase carries no signature and is left out. The count is taken before the unsigned
    // checks have refused a block without transactions, so the empty case is handled here;
    // otherwise size() - 1 would wrap to a huge number.
    return (b.txs.empty() ? 0 : b.txs.size() - 1) + b.msgs.size() + b.priv_msgs.size();
}

std::optional<std::string_view> check_signed_item(const Block& b, size_t i) {
    // Maps the flat index to a list. With 3 txs and 2 msgs, indexes 0 and 1 are txs[1] and txs[2],
    // 2 and 3 are the public messages, and 4 is priv_msgs[0]. The index must be below
    // signed_item_count, as the last list is not range-checked.
    const size_t transfers = b.txs.empty() ? 0 : b.txs.size() - 1;
    if (i < transfers) return check_signed_item(ItemKind::Transfer, b.txs[i + 1]);
    i -= transfers;
    if (i < b.msgs.size()) return check_signed_item(ItemKind::Public, b.msgs[i]);
    i -= b.msgs.size();
    return check_signed_item(ItemKind::Private, b.priv_msgs[i]);
}

// Every check before the signatures, in order; the first failure's text.
std::optional<std::string> unsigned_checks(const Block& block) {
    const Header& h = block.header;
    // The array type fixes the length at 32, so only the characters need testing; a zero byte is
    // refused as well.
    for (uint8_t c : h.extra) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
        if (!ok) return "header.extra must be exactly 32 bytes of [0-9a-z]";
    }

    auto roots = recompute_merkle_roots_from_block(block);
    if (!roots) return roots.error();
    if (roots->merkle_tx != h.merkle_tx) return "merkle_tx mismatch (canonical)";
    if (roots->merkle_pub != h.merkle_pub) return "merkle_pub mismatch (canonical)";
    if (roots->merkle_priv != h.merkle_priv) return "merkle_priv mismatch (canonical)";

    // The limits are inclusive: a size or sum equal to its maximum passes. The coinbase counts
    // towards the transaction sum, since the loop starts at txs[0].
    uint64_t tx_sum = 0, msg_sum = 0, priv_sum = 0;
    for (const auto& raw : block.txs) {
        if (raw.size() > MAX_TX_BYTES) return "tx too large";
        tx_sum += raw.size();
    }
    for (const auto& raw : block.msgs) {
        if (raw.size() > MAX_MSG_BYTES) return "msg too large";
        msg_sum += raw.size();
    }
    for (const auto& raw : block.priv_msgs) {
        if (raw.size() > MAX_PRIVMSG_BYTES) return "priv msg too large";
        priv_sum += raw.size();
    }
    if (tx_sum > MAX_SUM_TX_BYTES) return "ΣTx bytes exceed limit";
    if (msg_sum > MAX_SUM_MSG_BYTES) return "ΣMsg bytes exceed limit";
    if (priv_sum > MAX_SUM_PRIVMSG_BYTES) return "ΣPriv bytes exceed limit";
    return std::nullopt;
}

}  // namespace

std::expected<MerkleRoots, std::string> recompute_merkle_roots_from_block(const Block& block) {
    if (block.txs.empty()) return fail("no coinbase in block");
    auto coinbase = dec_exact_v1<CoinbaseTx>(block.txs[0], "bad coinbase bytes (must be wire v1)",
                                             "coinbase trailing bytes");
    if (!coinbase) return fail(coinbase.error());

    ListSummary transfers, publics, privates;
    // The coinbase id is the first leaf of the transaction tree and takes part in the duplicate
    // check. Its own fees stay out of the sum, because the summary starts at index 1.
    transfers.ids.push_back(id_v1(*coinbase));
    if (auto r = summarise_list<TransferTx>(block.txs, 1, "bad transfer tx bytes",
                                            "tx trailing bytes", transfers);
        !r)
        return Err(r.error());
    if (auto r = summarise_list<PlainMsg>(block.msgs, 0, "bad pub msg bytes",
                                          "pub msg trailing bytes", publics);
        !r)
        return Err(r.error());
    if (auto r = summarise_list<PrivMsg>(block.priv_msgs, 0, "bad priv msg bytes",
                                         "priv msg trailing bytes", privates);
        !r)
        return Err(r.error());

    // Tested only once all three lists have decoded, so a bad item in any list is reported ahead
    // of an overflow.
    if (transfers.fees_overflow) return fail("tx fees overflow (u128)");
    if (publics.fees_overflow) return fail("pub fees overflow (u128)");
    if (privates.fees_overflow) return fail("priv fees overflow (u128)");
    Atoms total_fees;
    // Without this test a wrapped total could match the fees the coinbase claims.
    if (__builtin_add_overflow(transfers.fees, publics.fees, &total_fees) ||
        __builtin_add_overflow(total_fees, privates.fees, &total_fees)) {
        return fail("total fees overflow (u128)");
    }

    const Header& h = block.header;
    if (coinbase->height != h.height) return fail("coinbase.height mismatch");
    if (coinbase->miner != h.miner) return fail("coinbase.miner != header.miner");
    if (coinbase->reward != coinbase_reward(h.height)) return fail("coinbase.reward mismatch");
    // The claim must be exact: fees of 5, 2 and 1 in the three lists require 8, and claiming less
    // is refused too.
    if (coinbase->fees != total_fees) return fail("coinbase.fees mismatch total fees");

    // Ids are compared within one list only, not across the three.
    if (!ensure_no_dups(transfers.ids)) return fail("duplicate tx id");
    if (!ensure_no_dups(publics.ids)) return fail("duplicate pub id");
    if (!ensure_no_dups(privates.ids)) return fail("duplicate priv id");

    return MerkleRoots{merkle_root_from_ids(transfers.ids), merkle_root_from_ids(publics.ids),
                       merkle_root_from_ids(privates.ids)};
}

std::expected<void, std::string> validate_block_stateless(const Block& block) {
    return validate_block_stateless(block, verify_threads());
}

std::expected<void, std::string> validate_block_stateless(const Block& block, unsigned threads) {
    StatelessCheck check(block, threads);
    return check.finish();
}

// Signatures are verified while this thread runs the earlier checks, whose failure still takes
// precedence; the pass is stopped then, when the check is destroyed.
StatelessCheck::StatelessCheck(const Block& block, unsigned threads)
    : block_(block),
      signatures_(signed_item_count(block), threads,
                  [&block](size_t i) { return check_signed_item(block, i).has_value(); }),
      early_failure_(unsigned_checks(block)) {}

std::expected<void, std::string> StatelessCheck::finish() {
    if (early_failure_) return fail(*early_failure_);
    const size_t bad = signatures_.finish();
    // The pass yields just an index, where the item count means that nothing failed. The item is
    // therefore checked again here to get its text, and the dereference relies on the unchanged
    // block failing the same way twice.
    if (bad < signed_item_count(block_)) return fail(*check_signed_item(block_, bad));
    return {};
}

}  // namespace varnok
