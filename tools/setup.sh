#!/usr/bin/env bash
# Installs what the project needs on Debian 12 (as root) and builds it into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libstb-dev libopenexr-dev libimath-dev nlohmann-json3-dev
  libglfw3-dev libegl-dev libgl-dev libegl-mesa0 libgl1-mesa-dri
  xvfb xauth)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
