#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when some are missing.
set -euo pipefail
pkgs=(build-essential cmake pkg-config librocksdb-dev libssl-dev libsodium-dev libicu-dev
      zlib1g-dev libboost1.81-dev nlohmann-json3-dev libgtest-dev libgmock-dev
      libbenchmark-dev python3 clang clang-format libclang-rt-14-dev libminiupnpc-dev
      libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev nodejs
      xvfb openbox xdotool x11-utils imagemagick webkit2gtk-driver chromium fonts-dejavu-core)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq </dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
