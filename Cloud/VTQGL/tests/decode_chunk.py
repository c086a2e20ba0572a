#!/usr/bin/env python3
"""Decodes one chunk object as a reader outside CloudGate would.

    decode_chunk.py CHUNK OUT [--password PW --api N --alg N] [--compressed]

An encrypted chunk is IV (16 bytes) || AES-256-CBC with PKCS#7 padding ||
tag (16 bytes); the key is derived from the chunk cipher's record
(1, 1, api, alg, 1, 1, password) as the cipher library documents it
(PBKDF2-HMAC-SHA256 then HKDF-Expand-SHA256), and the cipher text is
decrypted by the `openssl enc -d` tool. A compressed chunk is then
inflated with zlib. The decoded bytes are written to OUT.
"""
import argparse
import hashlib
import hmac
import struct
import subprocess
import sys
import zlib

INFO = b"CryptoLayer.key.v1"


def key_material(password, numbers):
    salt = INFO + b"".join(struct.pack("<I", n) for n in numbers)
    seed = hashlib.pbkdf2_hmac("sha256", password.encode("utf-16-le"), salt, 100000, 32)
    out, block, counter = b"", b"", 1
    while len(out) < 80:
        block = hmac.new(seed, block + INFO + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:80]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("chunk")
    parser.add_argument("out")
    parser.add_argument("--password")
    parser.add_argument("--api", type=int, default=1)
    parser.add_argument("--alg", type=int, default=3)
    parser.add_argument("--compressed", action="store_true")
    args = parser.parse_args()
    data = open(args.chunk, "rb").read()
    if args.password is not None:
        material = key_material(args.password, [1, 1, args.api, args.alg, 1, 1])
        iv, cipher = data[:16], data[16:-16]
        result = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", material[:32].hex(), "-iv", iv.hex()],
                                input=cipher, stdout=subprocess.PIPE, check=True)
        data = result.stdout
    if args.compressed:
        data = zlib.decompress(data)
    open(args.out, "wb").write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
