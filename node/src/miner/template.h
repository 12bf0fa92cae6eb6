// Block templates for the solo miner: a complete block on the best tip whose header carries
// every field but the nonce, with a coinbase paying the miner and the pending items that pass
// the miner's filters (exact decoding, signature, nonce sequence, channel ownership, byte
// budgets), each kind in fee-rate order.
//
//   TemplateSigCache sigs;                       // kept from one job to the next
//   auto block = assemble_candidate(*chain, miner_addr, &sigs);
//   if (!block) VLOG_ERROR("varnok::miner", "assemble candidate failed: " + block.error());
//
// Thread safety: any thread; reads committed data only and writes nothing to the chain. A
// TemplateSigCache serves one thread.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "block.h"
#include "chain/chain.h"
#include "types.h"

namespace varnok {

// A pending item of one kind with its decoded form.
template <class T>
struct TemplateItem {
    T item;
    Bytes raw;
};

// Fee-rate order: higher fee x 1000000 / raw length first; ties by the SHA-256d of the raw
// bytes, smallest first.
template <class T>
bool mempool_fee_order(const TemplateItem<T>& a, const TemplateItem<T>& b);

// Signature checks of pending items remembered from one template to the next: each item's
// signature is checked once while it stays pending, across blocks and reorganisations too,
// since a verdict depends on the item's bytes alone; an item admission verified is not
// checked again. Keyed by the SHA-256d of an item's whole signed bytes (its id leaves the
// signature out, so two items with one id may differ in it); only the items the latest
// template met are kept. A template checks only the items that pass every other test of its
// selection, on every processor the process may use. One user at a time (the solo mining
// controller).
class TemplateSigCache {
public:
    // Starts a template.
    void begin();
    // The remembered verdict for the item, else verify() once.
    bool check(const H256& digest, const std::function<bool()>& verify);
    // The verdict of this template, of the one before, or of admission (see signed_items.h),
    // kept for this template; none when no check judged the item yet.
    std::optional<bool> known(const H256& digest);
    // A verdict reached for this template.
    void record(const H256& digest, bool ok);
    // Keeps the verdicts of the items this template checked, drops the rest.
    void finish();
    size_t size() const { return verdicts_.size(); }

private:
    std::unordered_map<H256, bool> verdicts_, next_;
};

// With no cache, every signature is checked.
std::expected<Block, std::string> assemble_candidate(Chain& chain, const H256& miner,
                                                     TemplateSigCache* cache = nullptr);

// 32 characters drawn uniformly from [a-z0-9] with the system's secure generator.
std::array<uint8_t, 32> random_extra();

}  // namespace varnok
