/*
 * Finds the reward for a block height by walking a compile-time table of phase lengths.
 */
#include "emission.h"

#include <array>

#include "params.h"

namespace varnok {

namespace {

constexpr Atoms atoms_per_coin() {
    Atoms v = 1;
    for (uint32_t i = 0; i < DECIMALS; ++i) v *= 10;
    return v;
}

constexpr Atoms COIN = atoms_per_coin();

}  // namespace

struct EmissionPhase {
    uint64_t blocks;
    Atoms reward;
};

// Finite phases in order, starting at height 1; after them FINAL_REWARD forever.
constexpr std::array<EmissionPhase, 8> EMISSION_PHASES = {{
    {52560, 240 * COIN},
    {210240, 120 * COIN},
    {210240, 60 * COIN},
    {210240, 30 * COIN},
    {210240, 15 * COIN},
    {210240, 8 * COIN},
    {210240, 4 * COIN},
    {210240, 2 * COIN},
}};

constexpr Atoms FINAL_REWARD = COIN;

Atoms coinbase_reward(uint64_t height) {
    if (height == 0) return 0;
    // Counts from 0 inside the current phase: height 52560 gives 52559 and still earns 240 coins,
    // 52561 reaches 0 in the second phase and earns 120. From 1524241 on the loop runs out.
    uint64_t i = height - 1;
    for (const auto& phase : EMISSION_PHASES) {
        if (i < phase.blocks) return phase.reward;
        i -= phase.blocks;
    }
    return FINAL_REWARD;
}

}  // namespace varnok
