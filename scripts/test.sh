#!/usr/bin/env bash
# Installs what is missing, builds every library, program and test with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs all tests.
#   scripts/test.sh [ctest arguments...]
# NOX_LONG_TESTS=1 runs the long forms of the stress and crash tests. Without
# ctest arguments the threaded tests then run again under ThreadSanitizer.
# The fuzz targets' seed corpora run as tests; scripts/fuzz.sh fuzzes them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

BUILD=${NOX_BUILD_DIR:-build-asan}

# The sanitized build takes about 5 GiB, the fuzz and thread sanitizer builds
# about 2 GiB more, and the tests, side by side, about 1 GiB of their
# temporary folder at their peak. A disk that fills up midway fails tests with
# "disk full" errors that say nothing of the cause, so say it first.
free_kib() { df -Pk "$1" | awk 'NR == 2 { print $4 }'; }
built_kib=0
if [ -d "$BUILD" ]; then built_kib=$(du -sk "$BUILD" | cut -f1); fi
need_build_kib=$(( 7 * 1024 * 1024 - built_kib ))
if [ "$need_build_kib" -lt 0 ]; then need_build_kib=0; fi
need_test_kib=$(( 1536 * 1024 ))
TEST_TMP=${TMPDIR:-/tmp}
BUILD_FS=$BUILD
[ -d "$BUILD_FS" ] || BUILD_FS=$(dirname "$BUILD")
if [ "$(df -P "$BUILD_FS" | awk 'NR == 2 { print $1 }')" = "$(df -P "$TEST_TMP" | awk 'NR == 2 { print $1 }')" ]; then
  need=( "$(( need_build_kib + need_test_kib ))" "$BUILD_FS" )
else
  need=( "$need_build_kib" "$BUILD_FS" "$need_test_kib" "$TEST_TMP" )
fi
set -- "${need[@]}" -- "$@"
while [ "$1" != "--" ]; do
  want=$1 where=$2; shift 2
  have=$(free_kib "$where")
  if [ "$have" -lt "$want" ]; then
    echo "scripts/test.sh: $(( want / 1024 )) MiB must be free on the file system of $where for the build and the tests; only $(( have / 1024 )) MiB are." >&2
    exit 28
  fi
done
shift
# The benchmarks are built too (not run), so that they keep building. Line
# tables only, as in the thread sanitizer's build: the sanitizers' reports keep
# their file and line, and the build takes a sixth less time.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DNOX_SANITIZE=ON -DNOX_TESTS=ON -DNOX_BENCH=ON -DNOX_WERROR=ON >/dev/null
cmake --build "$BUILD"

JOBS=$(( $(nproc) * 2 ))
# intercept_tls_get_addr=0: this compiler's sanitizer runtime takes a block of
# thread-local storage of a library loaded at run time that happens to begin 16
# bytes past a page for the layout of a glibc long gone, reads its bounds from
# the 16 bytes before it, and its leak check at exit then scans a range that is
# not there and dies ("Tracer caught signal 11") after every case has passed.
# Without the interception such blocks are simply not scanned for pointers,
# which can only add leak reports, never hide one.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 600 "$@"

# The fuzz targets, built with clang's libFuzzer under the same sanitizers,
# each given a fixed number of new inputs from its seed corpus (the corpus
# itself already ran as tests above). NOX_FUZZ=0 leaves them out.
if [ "${NOX_FUZZ:-1}" != "0" ] && [ $# -eq 0 ]; then
  scripts/fuzz.sh --brief
fi

# The threaded tests once more under ThreadSanitizer, in a build of their own
# that makes only these programs and what they use: the named kernel objects,
# the memory queue and pool, the compression worker pool, the session's
# writer thread (BlockStore and CoreFuncs built once more: some minutes on a
# small machine), the backup job's chunk digester, the cloud library's chunk
# pool, delete manager and directory cache with its timer, and the archive
# store's catalog sync on its threads, and the update manager's pipe server,
# app-manager, request and timer threads (in its tests' processes and in the
# program they start; its Java mail bridge is left out: the VM's own threads
# are not instrumented). NOX_TSAN=0 leaves them out.
if [ "${NOX_TSAN:-1}" != "0" ] && [ $# -eq 0 ]; then
  TSAN_BUILD=${NOX_TSAN_BUILD_DIR:-build-tsan}
  TSAN_TESTS=(PlatformKernelObjectsTests BlockStore_MemListTsanTests BlockStore_EncCompressorTsanTests
              BlockStore_SessionWriteTests JobEngine_DigestMapTsanTests CloudGate_ChunkPipelineTests
              CloudGate_DeleteManagerTests CloudGate_DirectoryTests ArchiveStore_ArchiveFeaturesTests
              UpdateService_RequestsTests UpdateService_PipeTests UpdateService_ProgramTests)
  # Line tables only: reports keep their file and line, the build stays small.
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DNOX_TSAN=ON -DNOX_TESTS=ON -DNOX_WERROR=ON >/dev/null
  cmake --build "$TSAN_BUILD" --target "${TSAN_TESTS[@]}"
  labels=$(IFS='|'; echo "${TSAN_TESTS[*]}")
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    ctest --test-dir "$TSAN_BUILD" -j "$JOBS" --output-on-failure --timeout 1800 -L "^($labels)\$"
fi
