#!/usr/bin/env bash
# Builds the signed PE fixtures of the signature tests into a folder:
# resource-only DLLs (windres and ld of the mingw-w64 binutils) holding an XML
# resource 101 and a version resource, signed by osslsigncode under test CAs
# made here with openssl.
#   make_signed_images.sh <folder> <signer name> <xml file>
# Writes ca.pem (the trust anchor), other-ca.pem, and:
#   unsigned.dll   no signature
#   signed.dll     signed by <signer name> under ca.pem
#   case.dll       the signer name in other letter case
#   otherca.dll    <signer name> under another CA
#   expired.dll    <signer name> whose certificate has expired
#   twice.dll      signed.dll with a second certificate entry
#   changed.dll    signed.dll with one byte of its resource changed
#   truncated.dll  signed.dll cut inside its certificate table
#   sha1.dll       signed with a SHA-1 image digest
#   appended.dll   signed.dll with bytes appended inside its certificate entry
#   subject.dll    <signer name> as common name under ca.pem, another organisation
#   unit.dll       <signer name> as organisational unit only under ca.pem
#   rdn.dll        the maker's two attributes as one relative name under ca.pem
#   zqca.dll       the maker's whole subject under another CA that reads <signer name>
# and zq-ca.pem (that other CA).
set -euo pipefail
out="$1"; signer="$2"; xml="$3"
mkdir -p "$out"; cd "$out"
cp "$xml" payload.xml

cat > res.rc <<RC
101 XML "payload.xml"
1 VERSIONINFO
FILEVERSION 1,2,3,4
BEGIN
 BLOCK "StringFileInfo"
 BEGIN
  BLOCK "040904b0"
  BEGIN
   VALUE "FileVersion", "1.2.3.4"
  END
 END
END
RC
x86_64-w64-mingw32-windres --preprocessor=cat res.rc -O coff -o res.o
x86_64-w64-mingw32-ld -shared -e 0 -o unsigned.dll res.o

cat > ca.cnf <<'CNF'
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = .
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[ anything ]
commonName = optional
organizationalUnitName = optional
organizationName = optional
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = placeholder
[ v3_ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ code_signing ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

make_ca() {  # name common-name [whole subject]
    mkdir -p "$1.d/issued"; : > "$1.d/index.txt"; echo 01 > "$1.d/serial"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 \
        -subj "${3:-/CN=$2}" -config ca.cnf -extensions v3_ca 2>/dev/null
}
make_leaf() {  # ca name cn [startdate enddate [whole subject]]
    local subject="${6:-/CN=$3/O=$3}" multi=() keep=()
    # A relative name of several attributes ("+") is kept as the request has it.
    case "$subject" in *+*) multi=(-multivalue-rdn); keep=(-preserveDN) ;; esac
    openssl req -new -newkey rsa:2048 -nodes -keyout "$2.key" -out "$2.csr" -subj "$subject" "${multi[@]}" \
        -config ca.cnf 2>/dev/null
    local dates=(-days 365)
    if [ $# -ge 5 ] && [ -n "$4" ]; then dates=(-startdate "$4" -enddate "$5"); fi
    (cd "$1.d" && openssl ca -batch -config ../ca.cnf -cert "../$1.pem" -keyfile "../$1.key" \
        -in "../$2.csr" -out "../$2.pem" -extensions code_signing -notext "${keep[@]}" "${dates[@]}" 2>/dev/null)
}
sign() {  # leaf input output [hash]
    osslsigncode sign -certs "$1.pem" -key "$1.key" -h "${4:-sha256}" -in "$2" -out "$3" >/dev/null
}

make_ca ca "Nox Test Root"
make_ca other-ca "Other Test Root"
make_leaf ca good "$signer"
make_leaf ca lower "$(echo "$signer" | tr '[:upper:][:lower:]' '[:lower:][:upper:]')"
make_leaf other-ca stranger "$signer"
make_leaf ca old "$signer" 20200101000000Z 20210101000000Z
make_leaf ca othername "$signer" "" "" "/CN=$signer/O=Someone Else"
make_leaf ca unitonly "$signer" "" "" "/OU=$signer/O=Someone Else"
make_leaf ca onename "$signer" "" "" "/CN=$signer+O=$signer"
make_ca zq-ca "$signer" "/CN=$signer/O=$signer"
make_leaf zq-ca impostor "$signer"

sign good unsigned.dll signed.dll
sign lower unsigned.dll case.dll
sign stranger unsigned.dll otherca.dll
sign old unsigned.dll expired.dll
sign good unsigned.dll sha1.dll sha1
sign othername unsigned.dll subject.dll
sign unitonly unsigned.dll unit.dll
sign onename unsigned.dll rdn.dll
sign impostor unsigned.dll zqca.dll

/usr/bin/python3 - <<'PY'
import struct
data = bytearray(open('signed.dll', 'rb').read())
pe = struct.unpack_from('<I', data, 0x3C)[0]
opt = pe + 24
magic = struct.unpack_from('<H', data, opt)[0]
dirs = opt + (112 if magic == 0x20B else 96)
sec = dirs + 4 * 8
off, size = struct.unpack_from('<II', data, sec)
entry = bytes(data[off:off + size])
length = struct.unpack_from('<I', entry, 0)[0]
first = entry[:length] + b'\0' * ((8 - length % 8) % 8)
twice = bytearray(data[:off]) + first + first
struct.pack_into('<II', twice, sec, off, len(first) * 2)
open('twice.dll', 'wb').write(twice)
changed = bytearray(data)
at = changed.find(open('payload.xml', 'rb').read()[:8])
changed[at] ^= 0x20
open('changed.dll', 'wb').write(changed)
open('truncated.dll', 'wb').write(data[:off + size // 2])
# Eight bytes more inside the one entry: its length and the table's grow.
extra = b'appended'
appended = bytearray(data[:off]) + bytearray(first) + extra
struct.pack_into('<I', appended, off, len(first) + len(extra))
struct.pack_into('<II', appended, sec, off, len(first) + len(extra))
open('appended.dll', 'wb').write(appended)
PY
rm -f ./*.csr res.o
