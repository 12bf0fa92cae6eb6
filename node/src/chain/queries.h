// Read-only queries for the console: balance listing, rewards waiting for maturity, and the
// transaction viewer's lookups over the main chain (coinbases and transfers only).
//
//   auto rows = list_balances(store, 20);             // richest first
//   auto tx = find_tx_by_id(store, id);               // nullopt when not on the main chain
//
// Thread safety: any thread; they read committed data (blocks applied meanwhile become
// visible at their commit). The spendable balance of one address is `spendable_balance` of
// the pending pool (pool/pool.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/storage.h"
#include "types.h"

namespace varnok {

struct BalanceRow {
    H256 address;
    Atoms available = 0;  // balance less pending spends, floored at 0
    Atoms pending = 0;    // rewards queued above last_height
    Atoms total = 0;      // balance + pending, saturating
    friend bool operator==(const BalanceRow&, const BalanceRow&) = default;
};

enum class ChainTxKind { Transfer, Coinbase };

struct ChainTxInfo {
    H256 id;
    Atoms amount = 0;
    Atoms fee = 0;
    uint64_t height = 0;
    uint64_t time = 0;  // the block's metadata timestamp, 0 without metadata
    std::optional<H256> from;
    std::optional<H256> to;
    ChainTxKind kind = ChainTxKind::Transfer;
    friend bool operator==(const ChainTxInfo&, const ChainTxInfo&) = default;
};

// At most `limit` rows by total, then available, highest first; "CF_BAL not found" when the
// balance family is missing.
std::expected<std::vector<BalanceRow>, std::string> list_balances(Storage& store, uint64_t limit);
// The address's rewards maturing above last_height as (maturity height, amount), ascending.
std::vector<std::pair<uint64_t, Atoms>> list_pending_rewards(Storage& store, const H256& addr);
// The first coinbase or transfer with this id, walking the main chain from the tip down.
std::optional<ChainTxInfo> find_tx_by_id(Storage& store, const H256& id);
// Up to n coinbases and transfers of the address, newest first.
std::vector<ChainTxInfo> address_activity_scan(Storage& store, const H256& addr, uint64_t n);

}  // namespace varnok
