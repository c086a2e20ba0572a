#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-fuzz/) and runs each one from its seed
# corpus (fuzz/corpus/<target>, copied so the repository's stays as it is).
#   scripts/fuzz.sh [--brief] [SECONDS] [TARGET...]
# --brief: the short run CI makes: a fixed number of inputs per target
# (NOX_FUZZ_BRIEF_RUNS, default 600) from a fixed seed, so that the same tree
# fuzzes the same inputs on every machine, at most a minute each. SECONDS per
# target otherwise (default 300). Without clang it says so and does nothing.
# The targets run side by side, one per core (NOX_FUZZ_JOBS). A crash leaves
# its input in build-fuzz/findings/<target>/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=300
limits=()
if [ "${1:-}" = "--brief" ]; then
  seconds=60
  limits=(-seed=1 -runs="${NOX_FUZZ_BRIEF_RUNS:-600}")
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

CLANG=$(command -v clang++ || command -v clang++-14 || true)
CLANGC=$(command -v clang || command -v clang-14 || true)
if [ -z "$CLANG" ] || [ -z "$CLANGC" ]; then
  echo "fuzz: clang is not installed (apt-get install clang libclang-rt-14-dev); the fuzz targets were not built or run (their seeds still run as tests)."
  exit 0
fi

BUILD=${NOX_FUZZ_BUILD_DIR:-build-fuzz}
# Line tables only, as in the other sanitized builds: a crash's report keeps
# its file and line, and the build takes less time.
CC=$CLANGC CXX=$CLANG cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DNOX_SANITIZE=ON -DNOX_TESTS=OFF -DNOX_FUZZ=ON -DNOX_WERROR=ON >/dev/null
cmake --build "$BUILD" --target nox_fuzz_all

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=()
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# One target per core side by side (at most NOX_FUZZ_JOBS, default four: each
# may take up to its memory limit), each with a log of its own; the results
# are printed in the targets' order when all have ended.
lanes=${NOX_FUZZ_JOBS:-$(nproc)}
[ "$lanes" -gt 4 ] && [ -z "${NOX_FUZZ_JOBS:-}" ] && lanes=4
fuzz_one() {
  local t=$1 work="$BUILD/corpus/$1" findings="$BUILD/findings/$1"
  mkdir -p "$work" "$findings"
  cp -n fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  if "$BUILD/bin/Fuzz$t" -max_total_time="$seconds" "${limits[@]}" -max_len=262144 -timeout=20 -rss_limit_mb=2048 \
       -artifact_prefix="$findings/" -print_final_stats=1 "$work" >"$BUILD/fuzz-$t.log" 2>&1; then
    echo 0 >"$BUILD/fuzz-$t.rc"
  else
    echo 1 >"$BUILD/fuzz-$t.rc"
  fi
}
running=0
for t in "${targets[@]}"; do
  rm -f "$BUILD/fuzz-$t.rc"
  if [ "$running" -ge "$lanes" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait
failed=0
for t in "${targets[@]}"; do
  findings="$BUILD/findings/$t"
  echo "fuzz: $t for ${seconds}s${limits:+ at most (${limits[*]})}"
  if [ "$(cat "$BUILD/fuzz-$t.rc" 2>/dev/null)" != "0" ]; then
    echo "fuzz: $t FAILED, see $BUILD/fuzz-$t.log and $findings/"
    tail -40 "$BUILD/fuzz-$t.log"
    failed=1
  else
    grep -E "stat::number_of_executed_units|cov:" "$BUILD/fuzz-$t.log" | tail -2 || true
  fi
done
exit $failed
