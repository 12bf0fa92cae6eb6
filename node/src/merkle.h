// Merkle roots over item identifiers (the last node of an odd level is duplicated).
#pragma once

#include <span>

#include "types.h"

namespace varnok {

H256 merkle_root_from_ids(std::span<const H256> ids);
inline H256 merkle_root(std::span<const H256> ids) {
    return merkle_root_from_ids(ids);
}

// True when no identifier occurs twice.
bool ensure_no_dups(std::span<const H256> ids);

}  // namespace varnok
