#!/usr/bin/env bash
# Writes the lock id of the current consensus sources into node/src/consensus_lock_value.h.
# Usage: scripts/update-consensus-lock.sh [build-dir]   (run after editing a consensus module)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${1:-build}"
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target varnok_lock_tool -j "${JOBS:-4}" >/dev/null
id="$("$build/varnok_lock_tool")"
if ! [[ "$id" =~ ^v2-[0-9a-f]{8}-[0-9a-f]{64}$ ]]; then
    echo "varnok_lock_tool printed no lock id: '$id'" >&2
    exit 1
fi
header=node/src/consensus_lock_value.h
tmp="$header.tmp"
cat >"$tmp" <<HEADER
// Expected consensus lock id of this release. Written by \`make update-consensus-lock\`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "$id";

}  // namespace varnok
HEADER
if cmp -s "$tmp" "$header"; then
    rm "$tmp"
    echo "MAINNET_CONSENSUS_LOCK is current: $id"
else
    mv "$tmp" "$header"
    echo "MAINNET_CONSENSUS_LOCK updated: $id"
fi
