#include "block.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "canonical.h"
#include "emission.h"
#include "merkle.h"
#include "parallel.h"
#include "params.h"
#include "sig.h"
#include "tx.h"
#include "wire.h"

namespace varnok {

namespace {

using Err = std::unexpected<std::string>;

Err fail(std::string_view text) { return Err(std::string(text)); }

template <class T>
std::expected<std::vector<T>, std::string> decode_list(const std::vector<Bytes>& list,
                                                       size_t first, std::string_view bad,
                                                       std::string_view trailing) {
    std::vector<T> out;
    out.reserve(list.size() - std::min(first, list.size()));
    for (size_t i = first; i < list.size(); ++i) {
        auto item = dec_exact_v1<T>(list[i], bad, trailing);
        if (!item) return fail(item.error());
        out.push_back(std::move(*item));
    }
    return out;
}

template <class T>
bool sum_fees(const std::vector<T>& items, Atoms& total) {
    total = 0;
    for (const auto& item : items) {
        if (__builtin_add_overflow(total, item.fee, &total)) return false;
    }
    return true;
}

enum class ItemKind { Transfer, Public, Private };

// The per-item checks of the signature pass; nullopt when the item passes.
std::optional<std::string_view> check_signed_item(ItemKind kind, const Bytes& raw) {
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
            ByteView channel(msg->channel.data(), msg->channel.size());
            if (!is_utf8(channel)) return "invalid channel utf8";
            std::string_view name(reinterpret_cast<const char*>(channel.data()), channel.size());
            if (!valid_channel_name(name)) return "invalid channel name";
            return std::nullopt;
        }
        case ItemKind::Private: {
            auto msg =
                dec_exact_v1<PrivMsg>(raw, "bad privmsg wire v1", "privmsg trailing bytes");
            if (!msg) return msg.error();
            if (!verify_sig(*msg)) return "privmsg bad signature";
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The signed items of a block in checking order: transfers, public, then private messages.
class SignedItems {
public:
    explicit SignedItems(const Block& b)
        : block_(b),
          transfers_(b.txs.empty() ? 0 : b.txs.size() - 1),
          publics_(b.msgs.size()),
          size_(transfers_ + publics_ + b.priv_msgs.size()) {}

    size_t size() const { return size_; }

    std::optional<std::string_view> check(size_t i) const {
        if (i < transfers_) return check_signed_item(ItemKind::Transfer, block_.txs[i + 1]);
        i -= transfers_;
        if (i < publics_) return check_signed_item(ItemKind::Public, block_.msgs[i]);
        i -= publics_;
        return check_signed_item(ItemKind::Private, block_.priv_msgs[i]);
    }

private:
    const Block& block_;
    size_t transfers_;
    size_t publics_;
    size_t size_;
};

// Every check before the signatures, in order; the first failure's text.
std::optional<std::string> unsigned_checks(const Block& block) {
    const Header& h = block.header;
    for (uint8_t c : h.extra) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
        if (!ok) return "header.extra must be exactly 32 bytes of [0-9a-z]";
    }

    auto roots = recompute_merkle_roots_from_block(block);
    if (!roots) return roots.error();
    if (roots->merkle_tx != h.merkle_tx) return "merkle_tx mismatch (canonical)";
    if (roots->merkle_pub != h.merkle_pub) return "merkle_pub mismatch (canonical)";
    if (roots->merkle_priv != h.merkle_priv) return "merkle_priv mismatch (canonical)";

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

    auto transfers =
        decode_list<TransferTx>(block.txs, 1, "bad transfer tx bytes", "tx trailing bytes");
    if (!transfers) return Err(transfers.error());
    auto publics =
        decode_list<PlainMsg>(block.msgs, 0, "bad pub msg bytes", "pub msg trailing bytes");
    if (!publics) return Err(publics.error());
    auto privates = decode_list<PrivMsg>(block.priv_msgs, 0, "bad priv msg bytes",
                                         "priv msg trailing bytes");
    if (!privates) return Err(privates.error());

    Atoms tx_fees, pub_fees, priv_fees, total_fees;
    if (!sum_fees(*transfers, tx_fees)) return fail("tx fees overflow (u128)");
    if (!sum_fees(*publics, pub_fees)) return fail("pub fees overflow (u128)");
    if (!sum_fees(*privates, priv_fees)) return fail("priv fees overflow (u128)");
    if (__builtin_add_overflow(tx_fees, pub_fees, &total_fees) ||
        __builtin_add_overflow(total_fees, priv_fees, &total_fees)) {
        return fail("total fees overflow (u128)");
    }

    const Header& h = block.header;
    if (coinbase->height != h.height) return fail("coinbase.height mismatch");
    if (coinbase->miner != h.miner) return fail("coinbase.miner != header.miner");
    if (coinbase->reward != coinbase_reward(h.height)) return fail("coinbase.reward mismatch");
    if (coinbase->fees != total_fees) return fail("coinbase.fees mismatch total fees");

    std::vector<H256> tx_ids;
    tx_ids.reserve(transfers->size() + 1);
    tx_ids.push_back(id_v1(*coinbase));
    for (const auto& tx : *transfers) tx_ids.push_back(id_v1(tx));
    std::vector<H256> pub_ids;
    pub_ids.reserve(publics->size());
    for (const auto& msg : *publics) pub_ids.push_back(id_v1(msg));
    std::vector<H256> priv_ids;
    priv_ids.reserve(privates->size());
    for (const auto& msg : *privates) priv_ids.push_back(id_v1(msg));

    if (!ensure_no_dups(tx_ids)) return fail("duplicate tx id");
    if (!ensure_no_dups(pub_ids)) return fail("duplicate pub id");
    if (!ensure_no_dups(priv_ids)) return fail("duplicate priv id");

    return MerkleRoots{merkle_root_from_ids(tx_ids), merkle_root_from_ids(pub_ids),
                       merkle_root_from_ids(priv_ids)};
}

std::expected<void, std::string> validate_block_stateless(const Block& block) {
    return validate_block_stateless(block, verify_threads());
}

std::expected<void, std::string> validate_block_stateless(const Block& block, unsigned threads) {
    SignedItems items(block);
    // Signatures are verified while this thread runs the earlier checks, whose failure still
    // takes precedence; the pass is stopped then.
    ParallelFirstFailure pass(items.size(), threads,
                              [&items](size_t i) { return items.check(i).has_value(); });
    if (auto err = unsigned_checks(block)) return fail(*err);
    size_t bad = pass.finish();
    if (bad < items.size()) return fail(*items.check(bad));
    return {};
}

}  // namespace varnok
