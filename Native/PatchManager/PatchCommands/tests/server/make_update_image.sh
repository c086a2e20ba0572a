#!/usr/bin/env bash
# Builds one file of the update server fixture: a resource-only DLL holding
# <resource file> as resource 101 of type XML (windres and ld of the
# mingw-w64 binutils), signed by osslsigncode with a leaf key of the signed
# image fixtures (make_signed_images.sh writes them into <keys folder>).
#   make_update_image.sh <keys folder> <leaf> <resource file> <output> [<type and name>]
# <type and name>: how the resource is declared (default "101 XML").
# <leaf>: good (the maker under ca.pem), lower (the maker's name in other
# letter case), stranger (the maker under another CA), old (expired), none
# (unsigned).
set -euo pipefail
keys="$1"; leaf="$2"; resource="$3"; out="$4"
work="$(mktemp -d "${out}.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp "$resource" "$work/payload.xml"
printf '%s "payload.xml"\n' "${5:-101 XML}" > "$work/res.rc"
(cd "$work" && x86_64-w64-mingw32-windres --preprocessor=cat res.rc -O coff -o res.o &&
    x86_64-w64-mingw32-ld -shared -e 0 -o unsigned.dll res.o)
if [ "$leaf" = none ]; then
    cp "$work/unsigned.dll" "$work/signed.dll"
else
    osslsigncode sign -certs "$keys/$leaf.pem" -key "$keys/$leaf.key" -h sha256 \
        -in "$work/unsigned.dll" -out "$work/signed.dll" >/dev/null
fi
mv -f "$work/signed.dll" "$out"
