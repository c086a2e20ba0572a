#!/usr/bin/env bash
# The engine's main job in one command, through the engine's job interface as
# the web service drives it: installs what is missing, builds (Release, in
# build-run/), makes a sample disk when none is given, then through JobClient
# (which starts each job with libCoreApi.so and follows its job monitor) runs
# a full backup, an incremental one, and an incremental one with a retention
# of KEEP recovery points, and restores every kept session, each compared with
# what its source was when it was taken.
#
#   scripts/run.sh [SOURCE_DISK [DESTINATION_FOLDER]]
#
# SOURCE_DISK: a raw disk image file or a block device (read only; a device
# needs read permission). Without it a 256 MiB sample disk is made in
# build-run/run-data/ and changed between the backups. DESTINATION_FOLDER
# defaults to build-run/run-data/dest. NOX_RUN_MIB sets the sample disk's size,
# NOX_RUN_KEEP the retention (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

scripts/deps.sh

BUILD=${NOX_RUN_BUILD_DIR:-build-run}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOX_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target JobClient JobEngine
CLIENT="$ROOT/$BUILD/bin/JobClient"
JOB="$ROOT/$BUILD/bin/JobEngine"
KEEP=${NOX_RUN_KEEP:-2}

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

session_of() { sed -n 's/.* finished: session \([0-9]*\) .*/\1/p' "$1"; }

# What the source was when session N was taken (the sample disk changes).
snapshot() {
  if [ "$SAMPLE" = 1 ]; then cp --reflink=auto "$SOURCE" "$DATA/source-at-$1.img"; fi
}
source_at() { if [ "$SAMPLE" = 1 ]; then echo "$DATA/source-at-$1.img"; else echo "$SOURCE"; fi; }
change_sample() {
  if [ "$SAMPLE" = 1 ]; then
    echo "== changing about 5% of the sample disk"
    "$JOB" mutate "$SOURCE" 5 "$(date +%s%N)"
  fi
}

echo "== full backup of $SOURCE to $DEST"
"$CLIENT" backup --source "$SOURCE" --dest "$DEST" --full | tee "$DATA/full.out"
snapshot "$(session_of "$DATA/full.out")"
change_sample
echo "== incremental backup"
"$CLIENT" backup --source "$SOURCE" --dest "$DEST" | tee "$DATA/incremental.out"
snapshot "$(session_of "$DATA/incremental.out")"
change_sample
echo "== incremental backup keeping $KEEP recovery points"
"$CLIENT" backup --source "$SOURCE" --dest "$DEST" --keep "$KEEP" | tee "$DATA/retention.out"
snapshot "$(session_of "$DATA/retention.out")"

echo "== sessions kept on $DEST"
"$JOB" list --source "$SOURCE" --dest "$DEST" | tee "$DATA/list.out"
COUNT=$(grep -c '^session ' "$DATA/list.out" || true)
if [ "$COUNT" != "$KEEP" ]; then
  echo "run.sh: $COUNT sessions kept, $KEEP expected" >&2
  exit 1
fi
FAILED=0
for N in $(sed -n 's/^session \([0-9]*\):.*/\1/p' "$DATA/list.out"); do
  echo "== restoring session $N"
  TARGET="$DATA/restored-$N.img"
  "$CLIENT" restore --dest "$DEST" --session "$N" --target "$TARGET"
  if [ -f "$(source_at "$N")" ] && cmp -s "$TARGET" "$(source_at "$N")"; then
    echo "session $N: restored disk equal to its source"
  else
    echo "session $N: restored disk DIFFERS from its source"
    FAILED=1
  fi
  rm -f "$TARGET"
done
exit $FAILED
