#!/usr/bin/env bash
# Lays out the tree's C++ files (those scripts/lint.sh --all checks) in place
# by .clang-format, with the clang-format release the tree is laid out by,
# and says how many files and lines changed. Run it on a tree without
# changes of its own, then commit what it did.
#   scripts/format.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/cxx_tools.sh
if ! clang_format_usable; then
  echo "scripts/format.sh: $CLANG_FORMAT_MISSING" >&2
  exit 2
fi
mapfile -t files < <(git ls-files "${CXX_FILES[@]}")
printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 20 clang-format -i --style=file
git diff --shortstat -- "${files[@]}"
