#include "miner/template.h"

#include <algorithm>
#include <unordered_map>

#include "canonical.h"
#include "crypto.h"
#include "emission.h"
#include "log/log.h"
#include "merkle.h"
#include "params.h"
#include "pool/pool.h"
#include "sig.h"
#include "storage/records.h"
#include "tx.h"
#include "util/parallel.h"
#include "util/signed_items.h"
#include "wire.h"

namespace varnok {

namespace {

constexpr uint64_t TOTAL_BUDGET = MAX_BLOCK_TOTAL_BYTES - HEADER_ENCODED_LEN;
constexpr std::string_view EXTRA_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";

Atoms fee_rate_of(const Bytes& raw, Atoms fee) {
    return raw.empty() ? 0 : fee_rate(fee, raw.size());
}

Atoms add_sat(Atoms a, Atoms b) {
    const Atoms max = ~Atoms(0);
    return a > max - b ? max : a + b;
}

// A pending item that passed the pre-filter, with its sort keys computed once.
template <class T>
struct Candidate {
    Atoms rate;
    H256 digest;  // SHA-256d of the raw bytes: the tie-break, and the signature cache's key
    T item;
    const Bytes* raw;
};

// Pre-filter: size limit and exact decoding; then the fee-rate order. The signature is the
// last test before an item is selected (see `signed_ok`): an item with a bad one is skipped
// there with no effect on the walk, as if the pre-filter had dropped it, and the items that
// never get that far (over a budget, out of nonce order) are never verified.
template <class T>
std::vector<Candidate<T>> kept_sorted(const std::vector<PendingItem>& pending, uint64_t limit) {
    std::vector<Candidate<T>> out;
    out.reserve(pending.size());
    for (const PendingItem& p : pending) {
        if (p.raw.size() > limit) continue;
        if constexpr (std::is_same_v<T, TransferTx>)
            if (p.raw.empty()) continue;
        auto item = dec_whole_v1<T>(p.raw);
        if (!item) continue;
        out.push_back({fee_rate_of(p.raw, item->fee), sha256d(p.raw), std::move(*item), &p.raw});
    }
    std::stable_sort(out.begin(), out.end(), [](const Candidate<T>& a, const Candidate<T>& b) {
        if (a.rate != b.rate) return a.rate > b.rate;
        return a.digest < b.digest;
    });
    return out;
}

// The signature test of a selection walk. A first walk (`unknown` set) takes every signature
// with no verdict yet as good and lists it, so that the list can be verified on several
// threads before the walk that counts; that walk then finds verdicts for all it reaches but
// what a bad signature lets it reach further (checked there, one by one).
struct SigTest {
    TemplateSigCache& cache;
    std::vector<std::pair<H256, std::function<bool()>>>* unknown = nullptr;
};

// The candidate's signature holds (checked once while pending, see TemplateSigCache).
template <class T>
bool signed_ok(const Candidate<T>& c, SigTest& sigs) {
    if (sigs.unknown) {
        if (auto known = sigs.cache.known(c.digest)) return *known;
        sigs.unknown->emplace_back(c.digest, [&c] { return verify_sig(c.item); });
        return true;
    }
    return sigs.cache.check(c.digest, [&] { return verify_sig(c.item); });
}

bool is_hex_digit(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The named owner of an "owner:" payload of 70 bytes.
std::optional<H256> ownership_transfer(const Bytes& payload) {
    constexpr std::string_view prefix = "owner:";
    if (payload.size() != prefix.size() + 64) return std::nullopt;
    if (!std::equal(prefix.begin(), prefix.end(), payload.begin())) return std::nullopt;
    for (size_t i = prefix.size(); i < payload.size(); ++i)
        if (!is_hex_digit(payload[i])) return std::nullopt;
    return h256_from_hex(
        std::string_view(reinterpret_cast<const char*>(payload.data()) + prefix.size(), 64));
}

// Committed state a selection reads, read once for every walk over the same pending items.
struct StateReads {
    Chain& chain;
    std::unordered_map<H256, uint64_t> next_nonce;
    std::unordered_map<std::string, std::optional<H256>> owner;

    uint64_t first_nonce(const H256& sender) {
        auto it = next_nonce.find(sender);
        if (it == next_nonce.end()) {
            uint64_t last = 0;
            auto raw = chain.store().get(CF_STATE_NONCES, sender.view());
            if (raw && *raw) last = decode_u64_be(**raw).value_or(0);
            it = next_nonce.emplace(sender, last + 1).first;
        }
        return it->second;
    }
    const std::optional<H256>& owner_of(const std::string& name, ByteView channel) {
        auto it = owner.find(name);
        if (it == owner.end())
            it = owner.emplace(name, channel_owner_of(chain.store(), channel)).first;
        return it->second;
    }
};

struct Selection {
    StateReads& reads;
    std::unordered_map<H256, uint64_t> expected_nonce;
    std::unordered_map<std::string, H256> staged_owner;
    uint64_t used_total = 0;
    Atoms fees = 0;

    uint64_t& expected(const H256& sender) {
        auto it = expected_nonce.find(sender);
        if (it == expected_nonce.end())
            it = expected_nonce.emplace(sender, reads.first_nonce(sender)).first;
        return it->second;
    }

    bool fits(uint64_t used_kind, uint64_t kind_limit, size_t len) const {
        return used_kind + len <= kind_limit && used_total + len <= TOTAL_BUDGET;
    }

    // The new owner when the ownership rule allows the post.
    std::optional<H256> owner_after(const PlainMsg& m) {
        const std::string name(m.channel.begin(), m.channel.end());
        std::optional<H256> current;
        if (auto it = staged_owner.find(name); it != staged_owner.end())
            current = it->second;
        else
            current = reads.owner_of(name, m.channel);
        if (current && *current != m.sender) return std::nullopt;
        if (auto named = ownership_transfer(m.payload)) return named;
        return m.sender;
    }
};

template <class T>
const H256& sender_of(const T& item) {
    if constexpr (std::is_same_v<T, TransferTx>)
        return item.from;
    else if constexpr (std::is_same_v<T, PlainMsg>)
        return item.sender;
    else
        return item.from_addr;
}

// Post-filter decode and identifiers, in list order.
template <class T>
std::expected<void, std::string> collect_ids(const std::vector<Bytes>& raws, std::string_view bad,
                                             std::string_view trailing, std::vector<H256>& ids) {
    for (const Bytes& raw : raws) {
        auto item = dec_exact_v1<T>(raw, bad, trailing);
        if (!item) return std::unexpected(std::string(item.error()));
        ids.push_back(id_v1(*item));
    }
    return {};
}

// Public messages in fee-rate order, each within the budgets, on a valid channel, next in
// its sender's nonce order, allowed by the ownership rule and signed.
void select_pubs(Selection& sel, const std::vector<Candidate<PlainMsg>>& pubs, SigTest& sigs,
                 Block& block) {
    uint64_t used_pub = 0;
    for (const auto& c : pubs) {
        const size_t len = c.raw->size();
        if (!sel.fits(used_pub, MAX_SUM_MSG_BYTES, len)) continue;
        const std::string_view name(reinterpret_cast<const char*>(c.item.channel.data()),
                                    c.item.channel.size());
        if (!valid_channel_name(name)) continue;
        uint64_t& next = sel.expected(c.item.sender);
        if (c.item.nonce != next) continue;
        auto owner = sel.owner_after(c.item);
        if (!owner || !signed_ok(c, sigs)) continue;
        block.msgs.push_back(*c.raw);
        sel.staged_owner[std::string(name)] = *owner;
        sel.fees = add_sat(sel.fees, c.item.fee);
        next += 1;
        used_pub += len;
        sel.used_total += len;
    }
}

// Transfers in fee-rate order, each within the budgets, of a nonzero amount, next in its
// sender's nonce order and signed.
void select_transfers(Selection& sel, const std::vector<Candidate<TransferTx>>& txs, SigTest& sigs,
                      Block& block) {
    uint64_t used_tx = 0;
    for (const auto& c : txs) {
        const size_t len = c.raw->size();
        if (!sel.fits(used_tx, MAX_SUM_TX_BYTES, len)) continue;
        if (c.item.amount == 0) continue;
        uint64_t& next = sel.expected(c.item.from);
        if (c.item.nonce != next || !signed_ok(c, sigs)) continue;
        block.txs.push_back(*c.raw);
        sel.fees = add_sat(sel.fees, c.item.fee);
        next += 1;
        used_tx += len;
        sel.used_total += len;
    }
}

// Private messages in fee-rate order, each within the budgets, next in its sender's nonce
// order and signed.
void select_privs(Selection& sel, const std::vector<Candidate<PrivMsg>>& privs, SigTest& sigs,
                  Block& block) {
    uint64_t used_priv = 0;
    for (const auto& c : privs) {
        const size_t len = c.raw->size();
        if (!sel.fits(used_priv, MAX_SUM_PRIVMSG_BYTES, len)) continue;
        uint64_t& next = sel.expected(c.item.from_addr);
        if (c.item.nonce != next || !signed_ok(c, sigs)) continue;
        block.priv_msgs.push_back(*c.raw);
        sel.fees = add_sat(sel.fees, c.item.fee);
        next += 1;
        used_priv += len;
        sel.used_total += len;
    }
}

// Encodes the coinbase into its place and sets the header's three merkle roots.
std::expected<void, std::string> seal_items(Block& block, const H256& miner, Atoms fees) {
    Header& h = block.header;
    CoinbaseTx cb;
    cb.miner = miner;
    cb.reward = coinbase_reward(h.height);
    cb.fees = fees;
    cb.height = h.height;
    enc_v1(cb, block.txs[0]);

    std::vector<H256> tx_ids{id_v1(cb)}, pub_ids, priv_ids;
    const std::vector<Bytes> transfers(block.txs.begin() + 1, block.txs.end());
    if (auto r = collect_ids<TransferTx>(transfers, "bad tx wire v1 (post-filter)",
                                         "tx trailing bytes (post-filter)", tx_ids);
        !r)
        return std::unexpected(r.error());
    if (auto r = collect_ids<PlainMsg>(block.msgs, "bad msg wire v1 (post-filter)",
                                       "msg trailing bytes (post-filter)", pub_ids);
        !r)
        return std::unexpected(r.error());
    if (auto r = collect_ids<PrivMsg>(block.priv_msgs, "bad priv wire v1 (post-filter)",
                                      "priv trailing bytes (post-filter)", priv_ids);
        !r)
        return std::unexpected(r.error());
    if (!ensure_no_dups(tx_ids)) return std::unexpected(std::string("duplicate tx id"));
    if (!ensure_no_dups(pub_ids)) return std::unexpected(std::string("duplicate pub id"));
    if (!ensure_no_dups(priv_ids)) return std::unexpected(std::string("duplicate priv id"));
    h.merkle_tx = merkle_root_from_ids(tx_ids);
    h.merkle_pub = merkle_root_from_ids(pub_ids);
    h.merkle_priv = merkle_root_from_ids(priv_ids);
    return {};
}

}  // namespace

template <class T>
bool mempool_fee_order(const TemplateItem<T>& a, const TemplateItem<T>& b) {
    const Atoms ra = fee_rate_of(a.raw, a.item.fee), rb = fee_rate_of(b.raw, b.item.fee);
    if (ra != rb) return ra > rb;
    return sha256d(a.raw) < sha256d(b.raw);
}

template bool mempool_fee_order<TransferTx>(const TemplateItem<TransferTx>&,
                                            const TemplateItem<TransferTx>&);
template bool mempool_fee_order<PlainMsg>(const TemplateItem<PlainMsg>&,
                                          const TemplateItem<PlainMsg>&);
template bool mempool_fee_order<PrivMsg>(const TemplateItem<PrivMsg>&,
                                         const TemplateItem<PrivMsg>&);

std::array<uint8_t, 32> random_extra() {
    std::array<uint8_t, 32> extra{};
    for (uint8_t& c : extra) {
        for (;;) {
            uint64_t v = 0;
            random_bytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
            const unsigned __int128 p = static_cast<unsigned __int128>(v) * 36;
            if (static_cast<uint64_t>(p) < 0x9000000000000000ull) {
                c = static_cast<uint8_t>(EXTRA_ALPHABET[static_cast<uint64_t>(p >> 64)]);
                break;
            }
        }
    }
    return extra;
}

std::optional<bool> TemplateSigCache::known(const H256& digest) {
    if (auto it = next_.find(digest); it != next_.end()) return it->second;
    if (auto it = verdicts_.find(digest); it != verdicts_.end()) {
        next_.emplace(digest, it->second);
        return it->second;
    }
    if (signature_known_held(digest)) {
        next_.emplace(digest, true);
        return true;
    }
    return std::nullopt;
}

void TemplateSigCache::record(const H256& digest, bool ok) {
    next_.emplace(digest, ok);
}

bool TemplateSigCache::check(const H256& digest, const std::function<bool()>& verify) {
    if (auto ok = known(digest)) return *ok;
    const bool ok = verify();
    next_.emplace(digest, ok);
    return ok;
}

void TemplateSigCache::begin() {
    next_.clear();
}

void TemplateSigCache::finish() {
    // Only the items still pending are remembered.
    verdicts_.swap(next_);
    next_.clear();
}

std::expected<Block, std::string> assemble_candidate(Chain& chain, const H256& miner,
                                                     TemplateSigCache* cache) {
    Block block;
    Header& h = block.header;
    h = chain.candidate_base();

    TemplateSigCache local;
    TemplateSigCache& sigs = cache ? *cache : local;
    sigs.begin();
    Storage& store = chain.store();
    const PendingLists pending = get_pending_all(store);
    const auto txs = kept_sorted<TransferTx>(pending.tx, MAX_TX_BYTES);
    const auto pubs = kept_sorted<PlainMsg>(pending.pub, MAX_MSG_BYTES);
    const auto privs = kept_sorted<PrivMsg>(pending.priv, MAX_PRIVMSG_BYTES);

    StateReads reads{chain, {}, {}};
    auto walk = [&](SigTest& test, Block& out) {
        Selection sel{reads, {}, {}, 0, 0};
        select_pubs(sel, pubs, test, out);
        out.txs.emplace_back();  // the coinbase's place
        select_transfers(sel, txs, test, out);
        select_privs(sel, privs, test, out);
        return sel.fees;
    };
    // The signatures the selection will meet that no earlier check judged, verified at once on
    // every processor this process may use. A bad one lets the selection reach further, so
    // the walk is tried again with the new verdicts, a few times at most.
    constexpr int TRIAL_WALKS = 4;
    for (int trial = 0; trial < TRIAL_WALKS; ++trial) {
        std::vector<std::pair<H256, std::function<bool()>>> unknown;
        SigTest first{sigs, &unknown};
        Block scratch;
        walk(first, scratch);
        if (unknown.empty()) break;
        std::vector<char> held(unknown.size());
        parallel_for(unknown.size(), verify_threads(),
                     [&](size_t i) { held[i] = unknown[i].second() ? 1 : 0; });
        bool all_held = true;
        for (size_t i = 0; i < unknown.size(); ++i) {
            sigs.record(unknown[i].first, held[i] != 0);
            all_held = all_held && held[i] != 0;
        }
        if (all_held) break;
    }

    SigTest counted{sigs};
    const Atoms fees = walk(counted, block);
    sigs.finish();
    if (block.txs.size() == 1 && block.msgs.empty() && block.priv_msgs.empty())
        VLOG_WARN("varnok::miner",
                  "assemble: no valid mempool entries after consensus filtering, mining empty "
                  "block (coinbase only)");

    if (auto r = seal_items(block, miner, fees); !r) return std::unexpected(r.error());

    // The median over the main chain's last eleven blocks, as block acceptance takes it.
    const uint64_t median = chain.mtp_by_hash(chain.tip_hash()).value_or(0);
    const uint64_t after = median == UINT64_MAX ? median : median + 1;
    h.timestamp = std::max(chain.system_now_secs(), after);
    h.extra = random_extra();
    h.nonce = 0;
    h.miner = miner;
    return block;
}

}  // namespace varnok
