// Block templates for the solo miner: a complete block on the best tip whose header carries
// every field but the nonce, with a coinbase paying the miner and the pending items that pass
// the miner's filters (exact decoding, signature, nonce sequence, channel ownership, byte
// budgets), each kind in fee-rate order.
//
//   auto block = assemble_candidate(*chain, miner_addr);
//   if (!block) VLOG_ERROR("varnok::miner", "assemble candidate failed: " + block.error());
//
// Thread safety: any thread; reads committed data only and writes nothing.
#pragma once

#include <expected>
#include <string>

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

std::expected<Block, std::string> assemble_candidate(Chain& chain, const H256& miner);

// 32 characters drawn uniformly from [a-z0-9] with the system's secure generator.
std::array<uint8_t, 32> random_extra();

}  // namespace varnok
