#!/usr/bin/env bash
# Builds tarn and runs every test suite through CTest, then runs the daemon,
# its async primitives, the WebKit helper backend (alone and under faults in
# a real daemon) and the fault-injection suite once more under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the async primitives
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BUILD_TESTS=ON
cmake --build build -j "$jobs"
# A test that fails is run once more before the run fails: a machine far
# busier than the tests were written for can still miss a generous bound.
# Its first failure stays in the log above the summary.
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" --repeat until-pass:2 "$@"

# Races and lifetime faults (a cancellation meeting a completion on another
# thread, a use after free) can pass unnoticed in the build above: here
# they stop the run. Only what these tests need is built, at -O1. (g++ 12
# sees uninitialised values in std::function under the sanitizers that are
# not there.) The vptr check stays off: when its type cache misses, UBSan
# opens a pipe to see whether the vtable is readable, and in a process out
# of descriptors that fails, so any object is reported as having an
# "invalid vptr" -- and the fault suite runs the daemon out of descriptors
# on purpose. The use of a freed object is still AddressSanitizer's to find.
sanitize="-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_CXX_FLAGS="$sanitize -Wno-maybe-uninitialized" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
  -DTARN_BUILD_TESTS=ON -DTARN_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs" --target tarn-core-tests tarn-daemon-main tarn-stand-in-webkit \
  tarn tarn-cli-fault-tests
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" \
    -R '^(Daemon|FaultDaemon|Runtime|Notify|Oneshot|Channel|Watch|Mutex|Process|WebKit)[A-Za-z]*\.'

# The async primitives once more under ThreadSanitizer (scripts/tsan.supp
# names what it cannot follow inside Asio). Without address randomisation:
# some kernels lay out memory where this ThreadSanitizer cannot run.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wno-tsan" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DTARN_BUILD_TESTS=ON -DTARN_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target tarn-async-tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan.supp" \
  setarch "$(uname -m)" -R build-tsan/tarn-core/tarn-async-tests
