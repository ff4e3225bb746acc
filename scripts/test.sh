#!/usr/bin/env bash
# Builds tarn and runs its test suites through CTest; builds the daemon's
# side once more under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs its tests there (label "sanitize"), then the async primitives under
# ThreadSanitizer. Extra arguments go to the CTest runs of the first build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
# Most tests spend their time waiting for shells, tmux and pages: two run on
# each core. A Chromium test counts as two (its PROCESSORS).
test_jobs=$((2 * jobs))

# One tree: the daemon and the CLI exactly as scripts/server.sh builds them,
# where any warning fails the run (g++ 12 warns at -O3 about code that is
# quiet at -O1, and a newcomer's first command should print none), and the
# test code beside them at -O0 in batches of 32 files: it needs no
# optimisation, and compiles in a quarter less time without.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DTARN_TEST_CXX_FLAGS=-O0 -DTARN_TEST_UNITY_BUILD_BATCH_SIZE=32 -DTARN_BUILD_SANITIZE_TESTS=OFF -DTARN_BUILD_BENCH=OFF
cmake --build build -j "$jobs"

# A test that fails is run once more before the run fails: a machine far
# busier than the tests were written for can still miss a generous bound.
# Its first failure stays in the log, and the end of this script names every
# test that passed only on its second try, so a fragile test shows in the
# log of a green run too. A sanitizer's report is never tried again: it
# stops the run (see below).
second_try=()
tests_with_a_second_try() {  # <build tree> <ctest arguments...>
  local tree=$1
  shift
  if ctest --test-dir "$tree" --output-on-failure --no-tests=ignore "$@"; then
    stop_at_sanitizer_reports "$tree"
    return 0
  fi
  stop_at_sanitizer_reports "$tree" failed
  local failed_log=$tree/Testing/Temporary/LastTestsFailed.log first again=0
  mapfile -t first < <(cut -d: -f2- "$failed_log")
  echo "== Running the ${#first[@]} failed test(s) once more"
  ctest --test-dir "$tree" --output-on-failure --rerun-failed -j "$test_jobs" || again=$?
  stop_at_sanitizer_reports "$tree"
  if [ "$again" -ne 0 ]; then
    echo "== Failed twice:"
    cut -d: -f2- "$failed_log"
    exit "$again"
  fi
  second_try+=("${first[@]}")
}

# Every process of the sanitizer run (the tests, and the daemons, CLIs and
# helpers they start, whose own output a test may never show) writes its
# AddressSanitizer reports into this directory, one file per process.
# UndefinedBehaviorSanitizer writes to standard error whatever its options
# say: a test fails on a report in its daemon's log and shows it, and the
# output of failed tests is searched for one before any second try.
sanitizer_reports=
stop_at_sanitizer_reports() {  # <build tree> [failed]
  [ -n "$sanitizer_reports" ] || return 0
  local reports=("$sanitizer_reports"/*) r
  if [ -e "${reports[0]}" ]; then
    echo "== Sanitizer reports"
    for r in "${reports[@]}"; do
      echo "-- $r"
      cat "$r"
    done
    exit 1
  fi
  if [ "${2:-}" = failed ] && grep -Eq '[^[:space:]]:[0-9]+:[0-9]+: runtime error: |ERROR: (Address|Leak)Sanitizer' \
    "$1/Testing/Temporary/LastTest.log"; then
    echo "== A test failed with a sanitizer's report (above): no second try"
    exit 1
  fi
}

# The tests labelled "sanitize" run in the sanitizer build below instead,
# and this build leaves them out. Extra arguments select among the rest; a
# selection of none fails here, before anything runs. The tests labelled
# "serial" (many pages, kills, floods) run apart from the others, two at a
# time.
selected=$(ctest --test-dir build -N -LE sanitize "$@" | sed -n 's/^Total Tests: //p')
if [ "${selected:-0}" -eq 0 ]; then
  echo "No tests were found: ctest $*" >&2
  exit 8
fi
tests_with_a_second_try build -j 4 -L serial -LE sanitize "$@"
tests_with_a_second_try build -j "$test_jobs" -LE 'sanitize|serial' "$@"

# Races and lifetime faults (a cancellation meeting a completion on another
# thread, a use after free) can pass unnoticed in the build above: the
# daemon's tests run once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, where they stop the run. Only what these tests
# need is built, at -O1 with line tables for the reports, in batches of 32
# files (at -O0 its daemon could not keep up with a flooding terminal), the
# test code at -O0 as above (it runs as fast, and compiles in less time); the
# executables are not position-independent, which spares every `tarn`
# process the tests start most of its relocations. (g++ 12 sees
# uninitialised values in std::function under the sanitizers that are not
# there.) The vptr check stays off: when its type cache misses, UBSan opens
# a pipe to see whether the vtable is readable, and in a process out of
# descriptors that fails, so any object is reported as having an "invalid
# vptr" -- and the fault suite runs the daemon out of descriptors on
# purpose. The use of a freed object is still AddressSanitizer's to find.
# Nor do the null, alignment and pointer-overflow checks run: one at nearly
# every pointer use, their records made up 51 of the 55 MB of the `tarn`
# executable's data, which every process paid for twice (mapped and poisoned
# as it started, scanned for leaks as it ended: a quarter of a second for
# each `tarn` command the tests run, 80 ms without them), and a third of
# the build. A null or stray pointer that is followed is AddressSanitizer's
# to report; a misaligned access is no fault on the machines tarn runs on.
sanitize="-fsanitize=address,undefined -fno-sanitize=vptr,null,alignment,pointer-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=32 \
  -DCMAKE_CXX_FLAGS="$sanitize -Wno-maybe-uninitialized" -DCMAKE_EXE_LINKER_FLAGS="$sanitize -no-pie" \
  -DTARN_TEST_CXX_FLAGS=-O0 -DTARN_BUILD_TESTS=ON -DTARN_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs" --target tarn-core-sanitize-tests tarn-daemon-main tarn-stand-in-webkit \
  tarn tarn-cli-fault-tests
# As above, its fault tests (label "serial") run apart, two at a time, and a
# test that fails with no report gets its second try.
sanitizer_reports=$PWD/build-asan/sanitizer-reports
rm -rf "$sanitizer_reports"
mkdir "$sanitizer_reports"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:log_path=$sanitizer_reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
tests_with_a_second_try build-asan --no-tests=error -j 4 -L serial
tests_with_a_second_try build-asan --no-tests=error -j "$test_jobs" -L sanitize -LE serial
unset ASAN_OPTIONS UBSAN_OPTIONS
sanitizer_reports=

# The async primitives once more under ThreadSanitizer (scripts/tsan.supp
# names what it cannot follow inside Asio). Without address randomisation:
# some kernels lay out memory where this ThreadSanitizer cannot run.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wno-tsan" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DTARN_BUILD_TESTS=ON -DTARN_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target tarn-async-tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan.supp" \
  setarch "$(uname -m)" -R build-tsan/tarn-core/tarn-async-tests

echo "== Tests that passed only on their second try"
if [ ${#second_try[@]} -eq 0 ]; then
  echo "(none)"
else
  printf '%s\n' "${second_try[@]}"
fi
