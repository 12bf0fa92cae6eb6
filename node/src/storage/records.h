// Storage encoding of database records: the fixed-width positional form of every value the
// node keeps in its database, plus the few raw key and value forms beside it.
//
//   Bytes v = encode_block_meta(meta);
//   auto back = decode_block_meta(v);   // std::expected<BlockMeta, std::string>
//
// Rules of the positional form: unsigned integers little-endian at full width (u32 4, u64 8,
// u128 16 bytes); fixed-size arrays as their bytes; byte strings and lists as a u64 count, then
// the elements; an optional value as a tag byte 0 or 1, then the value when 1; a record is its
// fields in order, no padding. Bytes left after a complete record are ignored.
//
// Raw forms outside that rule: heights in keys and the meta heights are u64 big-endian;
// balances are 16 bytes little-endian; nonces are 8 bytes big-endian.
//
// Decoders never trust a stored count for allocation: they reserve at most what fits in 1 MiB
// and grow only as elements actually decode. No RocksDB here, so a fuzz target can link it alone.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "block.h"
#include "types.h"

namespace varnok {

// Error texts of the storage codec.
inline constexpr const char* CODEC_EOF_TEXT = "unexpected end of input";
// Followed by the tag value found, then ", expected 0 or 1".
inline constexpr const char* CODEC_BAD_TAG_TEXT = "invalid tag ";

// Metadata of one stored block; storage form exactly 112 bytes.
struct BlockMeta {
    uint64_t height = 0;
    H256 target;
    uint64_t timestamp = 0;
    H256 prev;         // all zero for genesis
    H256 cum_work_be;  // cumulative work, 256-bit big-endian
    friend bool operator==(const BlockMeta&, const BlockMeta&) = default;
};
inline constexpr size_t BLOCK_META_SIZE = 112;

// One pending operation: `last_height` at admission and its on-chain bytes.
struct PendingItem {
    uint64_t height = 0;
    Bytes raw;
    friend bool operator==(const PendingItem&, const PendingItem&) = default;
};

// (address, amount): a reward due at a height, and the balance entries of an undo record.
struct AddrAmount {
    H256 addr;
    Atoms amount = 0;
    friend bool operator==(const AddrAmount&, const AddrAmount&) = default;
};
using RewardEntry = AddrAmount;

// A reward pending for an address: its maturity height and amount.
struct RewardByAddrEntry {
    uint64_t height = 0;
    Atoms amount = 0;
    friend bool operator==(const RewardByAddrEntry&, const RewardByAddrEntry&) = default;
};

// Undo entry of a nonce change: the value before it.
struct NonceUndo {
    H256 addr;
    uint64_t prev_nonce = 0;
    friend bool operator==(const NonceUndo&, const NonceUndo&) = default;
};

// Undo entry of a channel-owner change: the owner before it.
struct ChannelUndo {
    Bytes name;
    std::optional<H256> prev_owner;
    friend bool operator==(const ChannelUndo&, const ChannelUndo&) = default;
};

// The coinbase reward a block queued for maturity.
struct EnqueuedReward {
    uint64_t height = 0;
    H256 addr;
    Atoms amount = 0;
    friend bool operator==(const EnqueuedReward&, const EnqueuedReward&) = default;
};

// Rewards that matured at a block's height and were credited.
struct MaturedAt {
    uint64_t height = 0;
    std::vector<AddrAmount> entries;
    friend bool operator==(const MaturedAt&, const MaturedAt&) = default;
};

// Everything needed to disconnect one block; lists in the order the changes were made.
struct UndoDelta {
    std::vector<AddrAmount> balance_add;
    std::vector<AddrAmount> balance_sub;
    std::vector<NonceUndo> nonces_set;
    std::vector<ChannelUndo> channel_set;
    std::optional<EnqueuedReward> enqueued_reward;
    std::optional<MaturedAt> matured_at_h;
    std::vector<Bytes> included_tx_raws;
    std::vector<Bytes> included_pub_raws;
    std::vector<Bytes> included_priv_raws;
    friend bool operator==(const UndoDelta&, const UndoDelta&) = default;
};
inline constexpr size_t EMPTY_UNDO_SIZE = 58;

// Journal record of a block application in progress (49 or 81 bytes).
struct ApplyingBlockMarker {
    H256 hash;
    uint64_t height = 0;
    std::optional<H256> prev_best_tip;
    uint64_t started_unix_secs = 0;
    friend bool operator==(const ApplyingBlockMarker&, const ApplyingBlockMarker&) = default;
};

template <typename T>
using Decoded = std::expected<T, std::string>;

// Block record: header in declaration order (252 bytes), then the three item lists.
Bytes encode_block(const Block& block);
Decoded<Block> decode_block(ByteView in);

// Block metadata, 112 bytes; longer input decodes its first 112 bytes.
Bytes encode_block_meta(const BlockMeta& meta);
Decoded<BlockMeta> decode_block_meta(ByteView in);

// Pending-item list: count, then per item height and raw bytes.
Bytes encode_pending_items(const std::vector<PendingItem>& items);
Decoded<std::vector<PendingItem>> decode_pending_items(ByteView in);

// Where one item of an encoded pending-item list lies: its height, and the offsets of its
// record (height, length, bytes) and of its raw bytes within the encoded list.
struct PendingItemSpan {
    uint64_t height = 0;
    size_t begin = 0;      // first byte of the item's height field
    size_t raw_begin = 0;  // first byte of the raw bytes
    size_t end = 0;        // one past the last raw byte
};
// Locates every item of a pending-item list without copying it; accepts exactly what
// decode_pending_items accepts. A record of a list is its bytes [begin, end) unchanged, so
// the concatenation of records behind a new count is the list's encoding.
Decoded<std::vector<PendingItemSpan>> locate_pending_items(ByteView in);

// Byte-string list: count, then per element length and bytes.
Bytes encode_byte_lists(const std::vector<Bytes>& lists);
Decoded<std::vector<Bytes>> decode_byte_lists(ByteView in);

// Reward list by height (and undo balance lists): count, then 48 bytes per entry.
Bytes encode_addr_amount_list(const std::vector<AddrAmount>& entries);
Decoded<std::vector<AddrAmount>> decode_addr_amount_list(ByteView in);

// Reward list by address: count, then 24 bytes per entry.
Bytes encode_reward_by_addr_list(const std::vector<RewardByAddrEntry>& entries);
Decoded<std::vector<RewardByAddrEntry>> decode_reward_by_addr_list(ByteView in);

// Hash list (children of a block): count, then 32 bytes per hash.
Bytes encode_hash_list(const std::vector<H256>& hashes);
Decoded<std::vector<H256>> decode_hash_list(ByteView in);

// Undo record, fields in order with no header; 58 bytes when empty.
Bytes encode_undo(const UndoDelta& undo);
// The record of `undo` with the three included item lists taken from the arguments instead of
// its own, so that a block's items need not be copied into it.
Bytes encode_undo_with_items(const UndoDelta& undo, const std::vector<Bytes>& tx_raws,
                             const std::vector<Bytes>& pub_raws,
                             const std::vector<Bytes>& priv_raws);
Decoded<UndoDelta> decode_undo(ByteView in);

// Journal marker: hash, height, optional previous tip, start time.
Bytes encode_applying_marker(const ApplyingBlockMarker& marker);
Decoded<ApplyingBlockMarker> decode_applying_marker(ByteView in);

// u64 as 8 big-endian bytes: height keys, "last_height", "maturity_swept_to", nonces.
Bytes encode_u64_be(uint64_t v);
// Exactly 8 bytes, else absent.
std::optional<uint64_t> decode_u64_be(ByteView in);

// Balance value: 16 bytes little-endian.
Bytes encode_balance(Atoms v);
// Exactly 16 bytes, else absent.
std::optional<Atoms> decode_balance(ByteView in);

}  // namespace varnok
