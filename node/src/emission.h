// Block reward by height.
#pragma once

#include <cstdint>

#include "types.h"

namespace varnok {

Atoms coinbase_reward(uint64_t height);

}  // namespace varnok
