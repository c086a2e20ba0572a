#!/usr/bin/python3
"""Registry hive files for the tests, through python3-hivex.

  hive_tool.py blank FILE            writes a minimal empty hive (8 KiB: the
                                     base block and one bin with the root key
                                     and its security cell)
  hive_tool.py fill FILE LINES       adds keys and values from LINES, a file of
                                     "key\\path"                 (a key)
                                     "key\\path|name|type|data"  (a value;
                                     type sz, expand, multi (data split at
                                     ";"), dword (decimal or 0x hex),
                                     binary (hex) or utf16bin (text stored
                                     as UTF-16LE without a terminator))
  hive_tool.py dump FILE             prints every key and value, one a line:
                                     "K path" and "V path|name|type|hex"
"""
import struct
import sys

import hivex

REG = {"sz": 1, "expand": 2, "binary": 3, "dword": 4, "multi": 7}


def blank(path):
    base = bytearray(4096)
    struct.pack_into("<4sIIQIIIIII", base, 0, b"regf", 1, 1, 0, 1, 3, 0, 1, 0x20, 4096)
    struct.pack_into("<I", base, 0x30, 1)
    checksum = 0
    for i in range(0, 0x1FC, 4):
        checksum ^= struct.unpack_from("<I", base, i)[0]
    struct.pack_into("<I", base, 0x1FC, checksum)

    hbin = bytearray(4096)
    struct.pack_into("<4sIIQQI", hbin, 0, b"hbin", 0, 4096, 0, 0, 0)
    # Root key cell at bin offset 0x20 (hive offset 0x20).
    name = b"ROOT"
    nk = bytearray(0x50 + len(name))
    struct.pack_into("<2sHQIIIIIIIIIIIIIIIHH", nk, 0, b"nk", 0x2C, 0, 0, 0xFFFFFFFF, 0, 0, 0xFFFFFFFF,
                     0xFFFFFFFF, 0, 0xFFFFFFFF, 0x80, 0xFFFFFFFF, 0, 0, 0, 0, 0, len(name), 0)
    nk[0x4C:0x4C + len(name)] = name
    nk_cell = (len(nk) + 4 + 7) & ~7
    sk_off = 0x20 + nk_cell
    # Security cell: a self-relative descriptor without owner, group or lists.
    desc = struct.pack("<BBHIIII", 1, 0, 0x8000, 0, 0, 0, 0)
    sk = struct.pack("<2sHIIII", b"sk", 0, sk_off, sk_off, 1, len(desc)) + desc
    sk_cell = (len(sk) + 4 + 7) & ~7

    def put(off, cell, size):
        struct.pack_into("<i", hbin, off, -size)
        hbin[off + 4:off + 4 + len(cell)] = cell

    struct.pack_into("<I", nk, 0x2C, sk_off)  # the key's security cell
    put(0x20, nk, nk_cell)
    put(sk_off, sk, sk_cell)
    free_off = sk_off + sk_cell
    struct.pack_into("<i", hbin, free_off, 4096 - free_off)
    with open(path, "wb") as f:
        f.write(base + hbin)


def node_of(h, path, create):
    node = h.root()
    for part in [p for p in path.split("\\") if p]:
        child = h.node_get_child(node, part)
        if child is None:
            if not create:
                return None
            child = h.node_add_child(node, part)
        node = child
    return node


def encode(kind, data):
    if kind in ("sz", "expand"):
        return REG[kind], (data + "\0").encode("utf-16-le")
    if kind == "multi":
        return 7, "".join(s + "\0" for s in data.split(";") if s).encode("utf-16-le") + b"\0\0"
    if kind == "dword":
        return 4, struct.pack("<I", int(data, 0))
    if kind == "binary":
        return 3, bytes.fromhex(data)
    if kind == "utf16bin":
        return 3, data.encode("utf-16-le")
    raise SystemExit("unknown type " + kind)


def fill(path, lines):
    h = hivex.Hivex(path, write=True)
    with open(lines, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            parts = line.split("|", 3)
            node = node_of(h, parts[0], True)
            if len(parts) == 4:
                t, value = encode(parts[2], parts[3])
                h.node_set_value(node, {"key": parts[1], "t": t, "value": value})
    h.commit(path)


def dump(path):
    h = hivex.Hivex(path)
    out = []

    def walk(node, prefix):
        out.append("K " + prefix)
        for v in h.node_values(node):
            t, data = h.value_value(v)
            out.append("V %s|%s|%d|%s" % (prefix, h.value_key(v), t, data.hex()))
        for c in h.node_children(node):
            walk(c, prefix + "\\" + h.node_name(c))

    walk(h.root(), "")
    print("\n".join(out))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "blank":
        blank(sys.argv[2])
    elif cmd == "fill":
        fill(sys.argv[2], sys.argv[3])
    elif cmd == "dump":
        dump(sys.argv[2])
    else:
        raise SystemExit(__doc__)
