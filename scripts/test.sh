#!/usr/bin/env bash
# Installs what is missing, builds every library, program and test with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs all tests.
#   scripts/test.sh [ctest arguments...]
# NOX_LONG_TESTS=1 runs the long forms of the stress and crash tests.
# Then the fuzz targets run briefly (scripts/fuzz.sh --brief).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

BUILD=${NOX_BUILD_DIR:-build-asan}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNOX_SANITIZE=ON -DNOX_TESTS=ON >/dev/null
cmake --build "$BUILD"

JOBS=$(( $(nproc) * 2 ))
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 600 "$@"

# The fuzz targets under clang's libFuzzer, a few seconds each from their seed
# corpora (fuzz.sh says so and skips when clang is missing). NOX_SKIP_FUZZ=1
# leaves them out.
if [ "${NOX_SKIP_FUZZ:-0}" != "1" ]; then
  scripts/fuzz.sh --brief
fi
