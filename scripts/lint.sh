#!/usr/bin/env bash
# Checks the C++ sources against the tree's rules and reports what it finds:
#   - the layout of .clang-format (clang-format --dry-run, release 14 alone:
#     scripts/cxx_tools.sh; scripts/format.sh lays out the whole tree);
#   - the checks of .clang-tidy (clang-tidy, with the build's compile commands
#     as scripts/tidy_commands.py gives them to clang);
#   - the tree's own rules of one home for small mechanisms: log levels by
#     name (LogLevels.h), no descriptor closed by hand outside its owner
#     (UniqueFd.h), no secret wiped by hand outside plat::SecretString, no
#     byte swapping and no fixed-width field put together from shifted bytes
#     outside plat's fixed-width coding (Coding.h). A line that shifts bytes
#     for another reason (a base64 group, a codec's bit fields) follows a
#     "// NOLINTNEXTLINE(nox-byte-order): <why>" line.
#
#   scripts/lint.sh [--all] [--rules] [--format] [--tidy] [--ci] [FILE...]
# Without files: the C++ files changed against main (with --all: every file).
# --rules, --format and --tidy each choose one kind of check (several may be
# given; none: all three). --ci with --tidy: the sources changed since the
# commit named in scripts/tidy-base, for each header changed since then the
# source nearest to it that includes it, and one part in NOX_TIDY_PARTS
# (default 36) of the others. The part follows the count of commits on the
# first-parent line of HEAD, so that any run of that many consecutive commits
# checks every source of the tree once (the whole tree takes about an hour of
# one core); a shallow clone takes the part from the commit's hash.
# The CTest tests Lint (--all --rules), Format (--all --format) and Tidy
# (--tidy --ci) run them. Exit 1 when anything was found, 77 when the only
# check asked for cannot run (its tool is missing). NOX_BUILD_DIR names the
# build with the compile commands (default build-asan).
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/cxx_tools.sh

all=0
ci=0
kinds=()
files=()
for a in "$@"; do
  case "$a" in
    --all) all=1 ;;
    --ci) ci=1 ;;
    --rules) kinds+=(rules) ;;
    --format) kinds+=(format) ;;
    --tidy) kinds+=(tidy) ;;
    -*) echo "scripts/lint.sh: unknown option $a" >&2; exit 2 ;;
    *) files+=("$a") ;;
  esac
done
[ ${#kinds[@]} -eq 0 ] && kinds=(rules format tidy)
wants() { [[ " ${kinds[*]} " == *" $1 "* ]]; }
# A check that cannot run: a skip when it was the only one asked for.
unable() {
  echo "$1"
  [ ${#kinds[@]} -eq 1 ] && exit 77
}
if [ ${#files[@]} -eq 0 ] && [ $ci -eq 1 ] && wants tidy; then
  all=1
fi
if [ ${#files[@]} -eq 0 ]; then
  if [ $all -eq 1 ]; then
    mapfile -t files < <(git ls-files "${CXX_FILES[@]}")
  else
    mapfile -t files < <(git diff --name-only --diff-filter=d main -- "${CXX_FILES[@]}")
  fi
fi
if [ ${#files[@]} -eq 0 ]; then
  # Every file of a tree is never none: a tree outside git cannot be checked.
  [ $all -eq 1 ] && { echo "scripts/lint.sh --all: no files (git ls-files found none)" >&2; exit 2; }
  exit 0
fi

found=0

# Layout.
if ! wants format; then
  :
elif clang_format_usable; then
  # Each file once, in batches side by side (about four per core, so that
  # the cores stay busy to the end): name and count of the lines that
  # differ. Each batch writes its findings to a file of its own, so that
  # lines of batches never run into each other.
  lanes=$(nproc)
  batch=$(( (${#files[@]} + lanes * 4 - 1) / (lanes * 4) ))
  findings=$(mktemp -d)
  printf '%s\0' "${files[@]}" | xargs -0 -P "$lanes" -n "$batch" sh -c \
    'clang-format --dry-run --style=file "$@" >"$(mktemp -p "$0")" 2>&1' "$findings"
  out=$(find "$findings" -type f -exec cat {} + |
          awk -F: '/^[^ :][^:]*:[0-9]+:[0-9]+: warning: / { n[$1]++ }
                   END { for (f in n) print f ": " n[f] " lines differ from .clang-format (clang-format -i " f ")" }' |
          sort)
  rm -rf "$findings"
  if [ -n "$out" ]; then echo "$out"; found=1; fi
else
  unable "$CLANG_FORMAT_MISSING: layout not checked"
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
wants rules && {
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
if ! wants tidy; then
  :
elif ! command -v clang-tidy >/dev/null; then
  unable "clang-tidy is not installed (Debian package clang-tidy): .clang-tidy checks not run"
elif [ ! -f "$BUILD/compile_commands.json" ]; then
  unable "$BUILD/compile_commands.json is missing (configure the build first): .clang-tidy checks not run"
elif ! python3 scripts/tidy_commands.py "$BUILD"; then
  echo "scripts/tidy_commands.py could not read $BUILD/compile_commands.json"
  found=1
else
  mapfile -t known < <(python3 -c 'import json, sys
for e in json.load(open(sys.argv[1])): print(e["file"])' "$BUILD/tidy/compile_commands.json")
  declare -A built=()
  for f in "${known[@]}"; do built[$f]=1; done
  sources=()
  for f in "${files[@]}"; do
    case "$f" in *.cpp) [ -n "${built[$PWD/$f]:-}" ] && sources+=("$f") ;; esac
  done
  if [ $ci -eq 1 ]; then
    # The sources changed since the base, and one part of the others.
    base=$(grep -v '^#' scripts/tidy-base 2>/dev/null | head -n 1)
    declare -A changed=()
    if [ -n "$base" ] && git cat-file -e "$base^{commit}" 2>/dev/null; then
      while read -r f; do changed[$f]=1; done < <(git diff --name-only "$base" -- "${CXX_FILES[@]}")
    else
      echo "the commit of scripts/tidy-base (${base:-none}) is not in this clone: only the rotating part is checked"
    fi
    # A changed header's findings show in the sources that include it: one
    # of them, the nearest to the header in the tree, checks it.
    headers=()
    for f in "${!changed[@]}"; do case "$f" in *.h) headers+=("$f") ;; esac; done
    nchanged=${#changed[@]}
    if [ ${#headers[@]} -gt 0 ]; then
      while read -r f; do changed[$f]=1; done < <(printf '%s\n' "${sources[@]}" | python3 -c '
import os, re, sys
sources = sys.stdin.read().split()
wanted = {}
for h in sys.argv[1:]:
    wanted.setdefault(os.path.basename(h), []).append(h)
including = re.compile(r"^\s*#\s*include\s*[<\"](?:[^\">]*/)?([^/\">]+)[\">]", re.M)
best = {}
for s in sources:
    try:
        text = open(s, encoding="utf-8", errors="replace").read()
    except OSError:
        continue
    for name in set(including.findall(text)):
        for h in wanted.get(name, []):
            near = len(os.path.commonpath([s, h]))
            if h not in best or (-near, s) < best[h]:
                best[h] = (-near, s)
for h in sorted(best):
    print(best[h][1])' "${headers[@]}")
    fi
    parts=${NOX_TIDY_PARTS:-36}
    if [ "$(git rev-parse --is-shallow-repository 2>/dev/null)" = "false" ]; then
      part=$(( $(git rev-list --count --first-parent HEAD) % parts ))
    else
      head=$(git rev-parse --short=8 HEAD 2>/dev/null || echo 0)
      part=$(( 16#$head % parts ))
    fi
    chosen=()
    for f in "${sources[@]}"; do
      if [ -n "${changed[$f]:-}" ] || [ $(( $(printf '%s' "$f" | cksum | cut -d' ' -f1) % parts )) -eq $part ]; then
        chosen+=("$f")
      fi
    done
    echo "clang-tidy: ${#chosen[@]} of ${#sources[@]} sources ($nchanged files changed since ${base:-no base}, ${#headers[@]} of them headers; part $part of $parts)"
    sources=("${chosen[@]}")
  fi
  if [ ${#sources[@]} -gt 0 ]; then
    # One file per run, side by side, each one's findings written whole.
    out=$(printf '%s\0' "${sources[@]}" | xargs -0 -P "$(nproc)" -n 1 sh -c \
            'r=$(clang-tidy -p "$0/tidy" --quiet "$1" 2>/dev/null | grep -E ": (warning|error):"); [ -z "$r" ] ||
             printf "%s\n" "$r"' "$BUILD" | sort -u)
    if [ -n "$out" ]; then echo "$out"; found=1; fi
  fi
fi
exit $found
