#!/usr/bin/env bash
# Checks the C++ sources against the tree's rules and reports what it finds:
#   - the layout of .clang-format (clang-format --dry-run);
#   - the checks of .clang-tidy (clang-tidy, with build-asan's compile commands);
#   - the tree's own rules of one home for small mechanisms: log levels by
#     name (LogLevels.h), no descriptor closed by hand outside the platform
#     layer, no secret wiped by hand outside plat::SecretString, no byte
#     swapping outside plat's fixed-width coding (Coding.h).
#
#   scripts/lint.sh [--all] [FILE...]
# Without files: the C++ files changed against main (with --all: every file).
# Exit 1 when anything was found. NOX_BUILD_DIR names the build with the
# compile commands (default build-asan).
set -uo pipefail
cd "$(dirname "$0")/.."

all=0
files=()
for a in "$@"; do
  if [ "$a" = "--all" ]; then all=1; else files+=("$a"); fi
done
if [ ${#files[@]} -eq 0 ]; then
  if [ $all -eq 1 ]; then
    mapfile -t files < <(git ls-files 'Native/*.cpp' 'Native/*.h' 'Cloud/*.cpp' 'Cloud/*.h' 'bench/*.cpp')
  else
    mapfile -t files < <(git diff --name-only --diff-filter=d main -- 'Native/*.cpp' 'Native/*.h' 'Cloud/*.cpp' \
                         'Cloud/*.h' 'bench/*.cpp')
  fi
fi
[ ${#files[@]} -eq 0 ] && exit 0

found=0
report() { echo "$1"; found=1; }

# Layout.
if command -v clang-format >/dev/null; then
  for f in "${files[@]}"; do
    n=$(clang-format --dry-run "$f" 2>&1 | grep -c "warning:")
    [ "$n" -gt 0 ] && report "$f: $n lines differ from .clang-format (clang-format -i $f)"
  done
else
  echo "clang-format is not installed (Debian package clang-format): layout not checked"
fi

# Rules of the tree (tests may use what they check).
for f in "${files[@]}"; do
  case "$f" in */tests/*|*/testing/*) continue ;; esac
  grep -nE '\b(Log|LogA|LogText|LogMessage|CoreLogMember)\([0-9], ' "$f" | sed "s|^|$f:|; s|\$|  <- log level by name (LogLevels.h)|"
  grep -nE 'CLogStream\(.*, [0-9]\)' "$f" | sed "s|^|$f:|; s|\$|  <- log level by name (LogLevels.h)|"
  case "$f" in
    Native/Platform/*) ;;
    *) grep -nE '(^|[^_[:alnum:]])close\(' "$f" | grep -v '//' | sed "s|^|$f:|; s|\$|  <- an owned descriptor closes itself|" ;;
  esac
  case "$f" in
    # The stand-ins of outside libraries keep those libraries' own wiping.
    Native/Platform/Secret.*|Native/Outside/*) ;;
    *) grep -nE 'explicit_bzero|OPENSSL_cleanse|volatile (wchar_t|char|unsigned char)\*' "$f" |
         sed "s|^|$f:|; s|\$|  <- plat::SecretString / plat::WipeSecret (Secret.h)|" ;;
  esac
  case "$f" in
    Native/Platform/Coding.h) ;;
    *) grep -nE '__builtin_bswap|\b(be|le)(16|32|64)toh\b|\bhto(be|le)(16|32|64)\b' "$f" |
         sed "s|^|$f:|; s|\$|  <- plat::LoadBe/StoreBe/LoadLe/StoreLe (Coding.h)|" ;;
  esac
done > /tmp/lint-rules.$$
if [ -s /tmp/lint-rules.$$ ]; then cat /tmp/lint-rules.$$; found=1; fi
rm -f /tmp/lint-rules.$$

# clang-tidy over the sources that have compile commands.
BUILD=${NOX_BUILD_DIR:-build-asan}
if command -v clang-tidy >/dev/null && [ -f "$BUILD/compile_commands.json" ]; then
  sources=()
  for f in "${files[@]}"; do case "$f" in *.cpp) sources+=("$f") ;; esac; done
  if [ ${#sources[@]} -gt 0 ]; then
    out=$(clang-tidy -p "$BUILD" --quiet "${sources[@]}" 2>/dev/null | grep -E "warning:|error:")
    if [ -n "$out" ]; then echo "$out"; found=1; fi
  fi
else
  echo "clang-tidy or $BUILD/compile_commands.json missing: .clang-tidy checks not run"
fi
exit $found
