#!/usr/bin/env bash
# The engine's main job in one command: installs what is missing, builds the
# backup job program and the storage library (Release, in build-run/), makes a
# sample disk when none is given, runs a full and an incremental backup of it
# to a local destination folder, reads both sessions back and verifies them.
#
#   scripts/run.sh [SOURCE_DISK [DESTINATION_FOLDER]]
#
# SOURCE_DISK: a raw disk image file or a block device (read only; a device
# needs read permission). Without it a 256 MiB sample disk is made in
# build-run/run-data/ and changed between the two backups.
# DESTINATION_FOLDER defaults to build-run/run-data/dest. NOX_RUN_MIB sets the
# sample disk's size.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

scripts/deps.sh

BUILD=${NOX_RUN_BUILD_DIR:-build-run}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOX_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target JobEngine
JOB="$ROOT/$BUILD/bin/JobEngine"

DATA="$ROOT/$BUILD/run-data"
mkdir -p "$DATA"
# The engine's own state (registry, named objects) stays beside the run.
export NOX_DATA_ROOT=${NOX_DATA_ROOT:-$DATA/root}
mkdir -p "$NOX_DATA_ROOT"

SAMPLE=0
if [ $# -ge 1 ]; then
  SOURCE=$(realpath "$1")
else
  SOURCE="$DATA/sample-disk.img"
  SAMPLE=1
  if [ ! -f "$SOURCE" ]; then
    echo "== making a sample disk of ${NOX_RUN_MIB:-256} MiB: $SOURCE"
    "$JOB" makedisk "$SOURCE" "${NOX_RUN_MIB:-256}" 1
  fi
fi
DEST=$(realpath -m "${2:-$DATA/dest}")
mkdir -p "$DEST"

session_of() { sed -n 's/^backup  session \([0-9]*\) .*/\1/p' "$1"; }

echo "== full backup of $SOURCE to $DEST"
"$JOB" backup --source "$SOURCE" --dest "$DEST" --full | tee "$DATA/full.out"
FULL=$(session_of "$DATA/full.out")
if [ "$SAMPLE" = 1 ]; then
  echo "== changing about 5% of the sample disk"
  "$JOB" mutate "$SOURCE" 5 "$(date +%s)"
fi
echo "== incremental backup"
"$JOB" backup --source "$SOURCE" --dest "$DEST" | tee "$DATA/incremental.out"
INCREMENTAL=$(session_of "$DATA/incremental.out")
echo "== reading both sessions back and verifying them"
"$JOB" verify --source "$SOURCE" --dest "$DEST" --session "$FULL"
"$JOB" verify --source "$SOURCE" --dest "$DEST" --session "$INCREMENTAL"
echo "== sessions on $DEST"
"$JOB" list --source "$SOURCE" --dest "$DEST"
