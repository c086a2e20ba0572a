#!/usr/bin/env bash
# Installs what is missing, builds every library, program and test with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs all tests.
#   scripts/test.sh [ctest arguments...]
# NOX_LONG_TESTS=1 runs the long forms of the stress and crash tests.
# The fuzz targets' seed corpora run as tests; scripts/fuzz.sh fuzzes them.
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
