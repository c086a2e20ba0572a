# Shared by scripts/lint.sh and scripts/format.sh (sourced).
# The tree's C++ files that lint.sh checks and format.sh lays out, as
# patterns of git ls-files.
CXX_FILES=('Native/*.cpp' 'Native/*.h' 'Cloud/*.cpp' 'Cloud/*.h' 'bench/*.cpp')

# The clang-format release the tree is laid out by: another release lays out
# some lines otherwise, so the layout is checked and made with this one alone.
CLANG_FORMAT_MAJOR=14
CLANG_FORMAT_MISSING=""
clang_format_usable() {
  local version
  if ! command -v clang-format >/dev/null; then
    CLANG_FORMAT_MISSING="clang-format is not installed (Debian package clang-format, release $CLANG_FORMAT_MAJOR)"
    return 1
  fi
  version=$(clang-format --version | sed -nE 's/.*version ([0-9]+)\..*/\1/p')
  if [ "$version" != "$CLANG_FORMAT_MAJOR" ]; then
    CLANG_FORMAT_MISSING="clang-format ${version:-of an unknown release} is installed; the tree is laid out by release $CLANG_FORMAT_MAJOR"
    return 1
  fi
  return 0
}
