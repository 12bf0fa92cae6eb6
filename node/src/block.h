// Block header and block, and the stateless checks of a block body.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "params.h"
#include "types.h"
#include "util/parallel.h"

namespace varnok {

// The block checks test the three sums only; together with the header they must stay below
// the total limit.
static_assert(MAX_SUM_TX_BYTES + MAX_SUM_MSG_BYTES + MAX_SUM_PRIVMSG_BYTES + HEADER_ENCODED_LEN <
              MAX_BLOCK_TOTAL_BYTES);

struct Header {
    uint32_t version = 0;
    H256 prev_hash;
    H256 merkle_tx;
    H256 merkle_pub;
    H256 merkle_priv;
    uint64_t timestamp = 0;
    H256 target;
    uint64_t nonce = 0;
    uint64_t height = 0;
    std::array<uint8_t, 32> extra{};
    H256 miner;

    // SHA-256d of the 252-byte proof-of-work encoding; the block's identity.
    H256 hash() const;
    friend bool operator==(const Header&, const Header&) = default;
};

// Items are kept as their on-chain bytes: txs[0] is the coinbase, then transfers.
struct Block {
    Header header;
    std::vector<Bytes> txs;
    std::vector<Bytes> msgs;
    std::vector<Bytes> priv_msgs;
    friend bool operator==(const Block&, const Block&) = default;
};

struct MerkleRoots {
    H256 merkle_tx;
    H256 merkle_pub;
    H256 merkle_priv;
    friend bool operator==(const MerkleRoots&, const MerkleRoots&) = default;
};

// Decodes every item, checks the coinbase fields and duplicates, and recomputes the roots.
std::expected<MerkleRoots, std::string> recompute_merkle_roots_from_block(const Block& block);

// All body checks that need no chain state; the first failure's text.
std::expected<void, std::string> validate_block_stateless(const Block& block);
// The same checks with the signature pass spread over `threads` threads (1: sequential).
std::expected<void, std::string> validate_block_stateless(const Block& block, unsigned threads);

// The same checks in two steps, so that the caller can do other work while the signatures are
// verified on other threads:
//
//   StatelessCheck check(block, verify_threads());  // the checks before the signatures run here
//   if (check.failed_before_signatures()) return check.finish();
//   ... other work ...
//   if (auto r = check.finish(); !r) return r;      // validate_block_stateless's answer
//
// The block must stay unchanged and alive until finish() returned or the check is destroyed.
class StatelessCheck {
public:
    StatelessCheck(const Block& block, unsigned threads);
    StatelessCheck(const StatelessCheck&) = delete;
    StatelessCheck& operator=(const StatelessCheck&) = delete;

    bool failed_before_signatures() const { return early_failure_.has_value(); }
    // Waits for the signature pass; the first failure of all the checks.
    std::expected<void, std::string> finish();

private:
    const Block& block_;
    ParallelFirstFailure signatures_;
    std::optional<std::string> early_failure_;
};

}  // namespace varnok
