#!/usr/bin/env bash
# Builds a patch package as the update server serves it: a PE file whose
# RCDATA resource CABINET is a cabinet (gcab, MSZIP) of every file below
# <content folder>, made and signed as the update server's images are
# (make_update_image.sh, with the leaf keys make_signed_images.sh writes into
# <keys folder>).
#   make_patch_package.sh <keys folder> <leaf> <content folder> <output> [<from>=<to> ...]
# Each <from>=<to> replaces a name in the cabinet by another of the same
# length before it is signed (names that no cabinet tool would write, such as
# one that leads out of the folder); each size:<name>=<bytes> sets the size
# that entry declares (its data stays what it was).
# <leaf>: good (the maker under ca.pem), lower, stranger (another CA), old
# (expired), othername, unitonly (the maker's name in another subject),
# impostor (the maker's subject under another CA that reads the same), none
# (unsigned).
set -euo pipefail
keys="$1"; leaf="$2"; content="$3"; out="$4"; shift 4
work="$(mktemp -d "${out}.XXXXXX")"
trap 'rm -rf "$work"' EXIT
(cd "$content" && find . -type f | sed 's,^\./,,' | LC_ALL=C sort > "$work/list")
(cd "$content" && xargs -d '\n' gcab -c -z "$work/payload.cab" < "$work/list")
if [ $# -gt 0 ]; then
    /usr/bin/python3 - "$work/payload.cab" "$@" <<'PY'
import sys
path = sys.argv[1]
data = open(path, 'rb').read()
import struct
for pair in sys.argv[2:]:
    if pair.startswith('size:'):
        name, size = pair[5:].rsplit('=', 1)
        key = b'\0' + name.encode() + b'\0'  # the name ends a file record of 16 bytes and starts after a zero
        assert data.count(key) == 1, pair
        at = data.index(key) + 1 - 16
        data = data[:at] + struct.pack('<I', int(size)) + data[at + 4:]
        continue
    old, new = (p.encode() for p in pair.split('=', 1))
    assert len(old) == len(new) and data.count(old + b'\0') == 1, pair
    data = data.replace(old + b'\0', new + b'\0')
open(path, 'wb').write(data)
PY
fi
bash "$(dirname "$0")/../../../PatchManager/PatchCommands/tests/server/make_update_image.sh" \
    "$keys" "$leaf" "$work/payload.cab" "$out" "CABINET RCDATA"
