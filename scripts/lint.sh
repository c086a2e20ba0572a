#!/usr/bin/env bash
# Checks the C++ sources against the tree's rules and reports what it finds:
#   - the layout of .clang-format (clang-format --dry-run);
#   - the checks of .clang-tidy (clang-tidy, with build-asan's compile commands);
#   - the tree's own rules of one home for small mechanisms: log levels by
#     name (LogLevels.h), no descriptor closed by hand outside its owner
#     (UniqueFd.h), no secret wiped by hand outside plat::SecretString, no
#     byte swapping and no fixed-width field put together from shifted bytes
#     outside plat's fixed-width coding (Coding.h). A line that shifts bytes
#     for another reason (a base64 group, a codec's bit fields) follows a
#     "// NOLINTNEXTLINE(nox-byte-order): <why>" line.
#
#   scripts/lint.sh [--all] [--rules] [FILE...]
# Without files: the C++ files changed against main (with --all: every file).
# --rules checks the tree's own rules alone (the CTest test Lint runs
# --all --rules). Exit 1 when anything was found. NOX_BUILD_DIR names the
# build with the compile commands (default build-asan).
set -uo pipefail
cd "$(dirname "$0")/.."

all=0
rules_only=0
files=()
for a in "$@"; do
  case "$a" in
    --all) all=1 ;;
    --rules) rules_only=1 ;;
    *) files+=("$a") ;;
  esac
done
if [ ${#files[@]} -eq 0 ]; then
  if [ $all -eq 1 ]; then
    mapfile -t files < <(git ls-files 'Native/*.cpp' 'Native/*.h' 'Cloud/*.cpp' 'Cloud/*.h' 'bench/*.cpp')
  else
    mapfile -t files < <(git diff --name-only --diff-filter=d main -- 'Native/*.cpp' 'Native/*.h' 'Cloud/*.cpp' \
                         'Cloud/*.h' 'bench/*.cpp')
  fi
fi
if [ ${#files[@]} -eq 0 ]; then
  # Every file of a tree is never none: a tree outside git cannot be checked.
  [ $all -eq 1 ] && { echo "scripts/lint.sh --all: no files (git ls-files found none)" >&2; exit 2; }
  exit 0
fi

found=0
report() { echo "$1"; found=1; }

# Layout.
if [ $rules_only -eq 1 ]; then
  :
elif command -v clang-format >/dev/null; then
  for f in "${files[@]}"; do
    n=$(clang-format --dry-run "$f" 2>&1 | grep -c "warning:")
    [ "$n" -gt 0 ] && report "$f: $n lines differ from .clang-format (clang-format -i $f)"
  done
else
  echo "clang-format is not installed (Debian package clang-format): layout not checked"
fi

# Rules of the tree (tests may use what they check).
shifts='(8|16|24|32|40|48|56)([^0-9]|$)'
shift_load='\\[[^]]*\\][)}]?[ \t]*<<[ \t]*'$shifts
shift_store='(static_cast<(BYTE|char|unsigned char|signed char|uint8_t|int8_t|std::byte)>|(^|[^_[:alnum:]])(BYTE|char|uint8_t))[ \t]*[(][^;]*>>[ \t]*'$shifts
code=()
for f in "${files[@]}"; do case "$f" in */tests/*|*/testing/*) ;; *) code+=("$f") ;; esac; done
# The files of a rule: the code less the rule's own homes (patterns of case,
# separated by spaces).
except() {
  local f p pats
  read -r -a pats <<< "$1"
  for f in "${code[@]}"; do
    for p in "${pats[@]}"; do
      # shellcheck disable=SC2254
      case "$f" in $p) continue 2 ;; esac
    done
    printf '%s\0' "$f"
  done
}
rule() {  # rule HOMES PATTERN MESSAGE
  except "$1" | xargs -0r grep -HnE "$2" -- | sed "s|\$|  <- $3|"
}
{
  [ ${#code[@]} -eq 0 ] || {
    rule '' '\b(Log|LogA|LogText|LogMessage|CoreLogMember)\([0-9], ' 'log level by name (LogLevels.h)'
    rule '' 'CLogStream\(.*, [0-9]\)' 'log level by name (LogLevels.h)'
    # close( called bare or as ::close(, not a member named close.
    except 'Native/Platform/UniqueFd.h' | xargs -0r grep -HnE '(^|[^_[:alnum:].>])close\(' -- |
      grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' | sed "s|\$|  <- an owned descriptor closes itself (plat::UniqueFd)|"
    # The stand-ins of outside libraries keep those libraries' own wiping.
    rule 'Native/Platform/Secret.* Native/Outside/*' 'explicit_bzero|OPENSSL_cleanse|volatile (wchar_t|char|unsigned char)\*' \
      'plat::SecretString / plat::WipeSecret (Secret.h)'
    rule 'Native/Platform/Coding.h' '__builtin_bswap|\b(be|le)(16|32|64)toh\b|\bhto(be|le)(16|32|64)\b' \
      'plat::LoadBe/StoreBe/LoadLe/StoreLe (Coding.h)'
    # A byte of a buffer shifted into a wider value (b[1] << 8), or a wider
    # value shifted down into a byte (static_cast<BYTE>(v >> 8)).
    except 'Native/Platform/Coding.h' | xargs -0r awk -v load="$shift_load" -v store="$shift_store" '
      FNR == 1 { prev = 0 }
      { marked = prev; prev = ($0 ~ /NOLINTNEXTLINE\(nox-byte-order\)/) }
      !marked && ($0 ~ load || $0 ~ store) {
        print FILENAME ":" FNR ":" $0 "  <- plat::LoadLe/StoreLe/LoadBe/StoreBe (Coding.h)" }'
  }
} > /tmp/lint-rules.$$
if [ -s /tmp/lint-rules.$$ ]; then cat /tmp/lint-rules.$$; found=1; fi
rm -f /tmp/lint-rules.$$

# clang-tidy over the sources that have compile commands.
BUILD=${NOX_BUILD_DIR:-build-asan}
if [ $rules_only -eq 1 ]; then
  :
elif command -v clang-tidy >/dev/null && [ -f "$BUILD/compile_commands.json" ]; then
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
