#!/usr/bin/env bash
# Installs the Debian 12 packages tarn builds and tests with; does nothing when all are present.
set -euo pipefail
# chromium is the browser engine; a font package lets its pages render text.
# The static archives `tarn` links (libc.a, libstdc++.a, libgcc.a) come from
# libc6-dev, libstdc++-12-dev and libgcc-12-dev, named here so nothing rests
# on what g++ happens to pull in.
packages=(g++ libc6-dev libstdc++-12-dev libgcc-12-dev cmake ninja-build pkg-config libboost1.81-dev
          nlohmann-json3-dev libspdlog-dev libfmt-dev
          libgtest-dev libgmock-dev libbenchmark-dev tmux git procps lsof chromium fonts-dejavu-core)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
