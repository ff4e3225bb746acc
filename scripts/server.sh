#!/usr/bin/env bash
# Builds tarn and runs the daemon in the foreground; extra arguments go to `tarn server`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# scripts/test.sh builds this same tree with warnings as errors; here a
# warning of another compiler must not keep the daemon from starting.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=OFF \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF
cmake --build build-release -j "$(nproc)" --target tarn
exec ./build-release/bin/tarn server "$@"
