// The chain manager: owns the store, creates or checks genesis, accepts blocks into the block
// tree, keeps the main chain on the branch of most cumulative work (connecting, disconnecting
// and reorganising with undo records) and proposes candidate blocks.
//
//   auto chain = Chain::open("./varnok_db");          // fatal on any failure
//   run_startup_maintenance(*chain);                   // index repair, reward sweep, expiry
//   auto r = apply_received_block(*chain, block);      // the one way a block joins the chain
//
// Thread safety: the tip accessors, `mtp_by_hash`, `ancestor_hash` and `build_candidate` may
// run on any thread and read committed data. `accept_block`, `connect_on_active_tip` and
// `disconnect_one` run only on the thread that owns the atomic block transaction, under the
// block-apply lock (see chain/apply.h).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "block.h"
#include "storage/records.h"
#include "storage/storage.h"
#include "types.h"

namespace varnok {

inline constexpr std::string_view DEFAULT_DB_PATH = "./varnok_db";

// Replaceable checks and clocks. Production code keeps the defaults; tests swap the proof of
// work check to build long chains and the clocks to pin time.
struct ChainHooks {
    // Proof-of-work test of a header; defaults to valid_pow.
    std::function<bool(const Header&)> pow_check;
    // Adjusted network time for the future-drift rule; defaults to adjusted_now_u64.
    std::function<std::expected<uint64_t, std::string>()> adjusted_now;
    // System clock in whole unix seconds (candidate timestamps, journal marker); empty means
    // the real clock.
    std::function<uint64_t()> system_now;
    // Called at fixed points of every block application (see ApplyPoint); empty = nothing.
    std::function<void(int point)> apply_probe;
    // Test seam: called with the store as soon as it is opened, before genesis is checked,
    // so that tests can install the store's own seams; empty = nothing.
    std::function<void(Storage&)> store_opened;
};

// Whether connection verifies a block's signatures and merkle roots or relies on the
// stateless checks of this very block in the same application (they verify every signature
// and compare the same roots; their failure is reported instead of connection's, and the
// transaction abandoned).
enum class Signatures { Verify, CheckedStateless };

// The block connection placed on the tip.
struct ConnectResult {
    H256 hash;
    BlockMeta meta;
};

// The genesis block built from the consensus parameters.
Block make_genesis();
// Metadata of a genesis block: height 0, its target and time, zero parent, its own work.
BlockMeta genesis_meta(const Block& genesis);

class Chain {
public:
    // Checks the consensus lock, opens the database and makes sure it holds a complete genesis
    // and a best tip. Every failure ends the process.
    static std::shared_ptr<Chain> open(const std::string& path = std::string(DEFAULT_DB_PATH),
                                       ChainHooks hooks = {});

    Storage& store() { return *store_; }
    const ChainHooks& hooks() const { return hooks_; }

    // Best tip and its records; each is fatal when the record is missing.
    H256 tip_hash();
    BlockMeta tip_meta();
    Block tip_block();
    uint64_t tip_height();

    // Checks a block against its parent's branch, stores it in the block tree and moves the
    // main chain when its branch now has strictly more work. Runs inside the block
    // transaction; on error the caller abandons the transaction.
    std::expected<void, std::string> accept_block(const Block& block);
    // The checks of a block's header against its stored parent (parent known, height, version,
    // target, time, proof of work) that accept_block starts with; only reads. The block's height.
    std::expected<uint64_t, std::string> check_header(const Block& block);

    // Applies a block whose parent is the tip (its metadata already stored) to the state.
    std::expected<ConnectResult, std::string> connect_on_active_tip(
        const Block& block, Signatures sigs = Signatures::Verify);
    // Reverses the tip block through its undo record and offers its items to the pool again.
    std::expected<void, std::string> disconnect_one(const H256& hash);

    // Median of up to 11 timestamps ending at the block; none when metadata is missing.
    std::optional<uint64_t> mtp_by_hash(const H256& hash);
    // The block `steps` parents back; none when metadata is missing on the way.
    std::optional<H256> ancestor_hash(const H256& hash, uint64_t steps);

    // Proposal for the next block on the tip (no coinbase; the miner completes it).
    Block build_candidate();
    // The header fields a proposal on the tip takes from the chain, as build_candidate sets
    // them: version, parent (the tip), height and target (retargeted when the height requires
    // it). The other fields are left at their defaults. Cheap: no pending item is read.
    Header candidate_base();

    // Whole unix seconds of the system clock (or the hook).
    uint64_t system_now_secs() const;

private:
    Chain(std::unique_ptr<Storage> store, ChainHooks hooks);
    std::expected<uint64_t, std::string> validate_header_on_parent(const H256& parent,
                                                                   const Block& block);
    // candidate_base on a tip whose metadata was read.
    Header base_on(const H256& tip, const BlockMeta& tm);
    // Stores a block whose header and work were checked, then connects it on the tip or
    // reorganises to its branch when that now has more work. `work_be` is the chain's
    // cumulative work up to the block, in its 32-byte big-endian form.
    std::expected<void, std::string> place_block(const Block& block, uint64_t height,
                                                 const H256& work_be);
    std::expected<void, std::string> reorganise(const H256& tip_before,
                                                const BlockMeta& tip_meta_before,
                                                const Block& accepted, const H256& new_hash,
                                                uint64_t new_height);

    std::unique_ptr<Storage> store_;
    ChainHooks hooks_;
};

}  // namespace varnok
