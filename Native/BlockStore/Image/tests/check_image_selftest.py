#!/usr/bin/python3
"""Tests of check_image.py on images built here from the documented layout.

A sound image (zlib, LZ and plain blocks, a parent, a hole file) must pass,
and each kind of damage must be reported. Run: check_image_selftest.py
(exit status 0 when every case behaves)."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "check_image.py")
sys.path.insert(0, HERE)
import check_image as ci  # noqa: E402

BS = 65536


def csum(b):
    return ~sum(b) & 0xFFFFFFFF


def lz_encode(src):
    """The own LZ coder's encoder as documented (initial table: zeros)."""
    n = len(src)
    out = bytearray()
    if n == 0:
        return bytes(out)
    table = [0] * 256
    pos = 0
    items = 0
    flag_at = -1
    while pos < n:
        if items % 8 == 0:
            if len(out) >= n - 17:
                return bytes(src)
            flag_at = len(out)
            out.append(0)
        bit = 1 << (items % 8)
        if n - pos >= 66:
            b0, b1, b2 = src[pos], src[pos + 1], src[pos + 2]
            h = (((b1 - 13) & 0xFF) ^ ((b0 + 13) & 0xFF)) ^ b2
            entry = table[h]
            table[h] = pos & 0xFFFF
            dist = (pos - entry) % 1024
            cand = pos - dist
            if dist != 0 and cand >= 0 and src[cand:cand + 3] == src[pos:pos + 3]:
                length = 3
                while length < 66 and src[cand + length] == src[pos + length]:
                    length += 1
                out[flag_at] |= bit
                out.append(((length - 3) << 2) | (dist >> 8))
                out.append(dist & 0xFF)
                pos += length
                items += 1
                continue
        out.append(src[pos])
        pos += 1
        items += 1
    return bytes(out)


def encode_block(data, method, workers=3):
    parts = []
    q = len(data) // workers
    for k in range(workers):
        part = data[k * q:(k + 1) * q] if k < workers - 1 else data[k * q:]
        packed = b""
        if method == 1:
            packed = zlib.compress(part, 9)
        elif method == 2:
            packed = lz_encode(part)
        if method and len(packed) < len(part):
            parts.append(struct.pack("<IHH", len(packed), 1, 0) + packed)
        else:
            parts.append(struct.pack("<IHH", len(part), 0, 0) + part)
    body = b"".join(parts)
    return body + b"\0" * 8


def record(word, payload):
    head = bytearray(struct.pack("<IIIII", word, BS, len(payload), 0, 0))
    slot = (20 + len(payload) + 511) // 512 * 512
    struct.pack_into("<I", head, 12, slot)
    struct.pack_into("<I", head, 16, csum(head))
    return bytes(head) + payload + b"\0" * (slot - 20 - len(payload))


def cmpr(table):
    out = bytearray()
    for k in range(0, len(table), 2097152):
        chunk = table[k:k + 2097152]
        z = zlib.compress(chunk)
        if len(z) < len(chunk):
            out += struct.pack("<4sII", b"CMPR", len(z), 1) + z
        else:
            out += struct.pack("<4sII", b"CMPR", len(chunk), 0) + chunk
    out += struct.pack("<4sII", b"CMPR", 0, 0)
    return bytes(out)


def header(disk_size, bat_offset, stored, uid, parent=None, parent_rel="", parent_uid=bytes(16)):
    h = bytearray(16384)
    blocks = (disk_size + BS - 1) // BS
    h[0:8] = b"ZQ.VDISK"
    struct.pack_into("<IIQQIQ", h, 8, 0x80000000, BS, 16384, bat_offset, len(stored), disk_size)
    struct.pack_into("<qIIII", h, 44, 100, 12, 255, 63, 512)
    h[68:84] = uid
    struct.pack_into("<I", h, 84, 1)
    if parent:
        p = parent.encode("utf-16-le")
        h[349:349 + len(p)] = p
        r = parent_rel.encode("utf-16-le")
        h[1373:1373 + len(r)] = r
        h[2397:2413] = parent_uid
    struct.pack_into("<I", h, 2417, 0x4E4F58)
    struct.pack_into("<QQI", h, 2421, (len(stored) + 511) // 512 * 512, 12 * blocks, 16)
    struct.pack_into("<I", h, 2413, csum(h))
    return bytes(h)


class Built:
    """An image written into a folder: blocks maps block number to
    (data, method); inherited maps block number to a parent entry."""

    def __init__(self, folder, name, disk_size, blocks, uid, parent=None, parent_table=None):
        self.path = os.path.join(folder, name)
        count = (disk_size + BS - 1) // BS
        if parent_table:
            table = bytearray()
            for n in range(count):
                c, s = struct.unpack_from("<IQ", parent_table, 12 * n)
                table += struct.pack("<IQ", c + 1, s)
        else:
            table = bytearray(struct.pack("<IQ", 0, ci.UNWRITTEN) * count)
        body = bytearray()
        self.sectors = {}
        for n, (data, method) in sorted(blocks.items()):
            sector = (16384 + len(body)) // 512
            word = method
            payload = data if method == 0 else encode_block(data, method)
            body += record(word, payload)
            struct.pack_into("<IQ", table, 12 * n, 0, sector)
            self.sectors[n] = sector
        self.table = bytes(table)
        stored = cmpr(self.table)
        bat_offset = 16384 + len(body)
        padded = stored + b"\0" * ((-len(stored)) % 512)
        if parent:
            rel = ".\\" + os.path.basename(parent.path)
            h = header(disk_size, bat_offset, stored, uid, parent.path.replace("/", "\\"), rel, parent.uid)
        else:
            h = header(disk_size, bat_offset, stored, uid)
        self.uid = uid
        self.bat_offset = bat_offset
        with open(self.path, "wb") as f:
            f.write(h + body + padded)
        with open(self.path + ".idx", "wb") as f:
            f.write(self.table)


def holes(path, entries):
    """entries: list of (sector, size in sectors)."""
    data = bytearray(8192 + 129 * 8)
    heads = [0] * 129
    for sector, size in entries:
        off = len(data)
        rec = bytearray(struct.pack("<QQII", sector, size, 0, 0))
        struct.pack_into("<I", rec, 16, csum(rec))
        old = heads[size - 1]
        data += struct.pack("<QQ", 0, old) + rec
        if old:
            struct.pack_into("<Q", data, old, off)
        heads[size - 1] = off
    struct.pack_into("<129Q", data, 8192, *heads)
    with open(path, "wb") as f:
        f.write(data)


def run(*args, env=None):
    p = subprocess.run([sys.executable, CHECKER] + list(args), capture_output=True, text=True, env=env)
    return p.returncode, p.stdout + p.stderr


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def rechecksum(path):
    with open(path, "r+b") as f:
        h = bytearray(f.read(16384))
        struct.pack_into("<I", h, 2413, 0)
        struct.pack_into("<I", h, 2413, csum(h))
        f.seek(0)
        f.write(h)


def sample(n):
    return bytes((i * 7 + n) & 0xFF for i in range(BS // 2)) + os.urandom(BS // 4) + bytes(BS // 4)


class CheckerTests(unittest.TestCase):
    tmp = None

    def setUp(self):
        if self.tmp:
            self.tmp.cleanup()
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.data = {0: sample(0), 2: sample(2), 3: os.urandom(BS), 5: bytes(BS)}
        blocks = {0: (self.data[0], 1), 2: (self.data[2], 2), 3: (self.data[3], 0), 5: (self.data[5], 1)}
        self.full = Built(self.dir, "disk0000000001.Nox", 6 * BS + 1000, blocks, b"\x11" * 16)

    def tearDown(self):
        self.tmp.cleanup()

    def expect_fault(self, text, *args):
        code, out = run(*args)
        self.assertEqual(code, 1, out)
        self.assertIn(text, out)

    def test_sound_image_passes_and_reads_back(self):
        code, out = run(self.full.path, "--sha256")
        self.assertEqual(code, 0, out)
        disk = bytearray(7 * BS)
        for n, d in self.data.items():
            disk[n * BS:(n + 1) * BS] = d
        import hashlib
        self.assertIn(hashlib.sha256(bytes(disk[:6 * BS + 1000])).hexdigest(), out)
        self.assertIn("4 stored here", out)

    def test_lz_round_trip(self):
        for src in (bytes(66) + b"abc" * 40, sample(1), os.urandom(5000), b"x" * 17):
            enc = lz_encode(src)
            if enc is src or enc == src:
                continue
            dec, problem = ci.lz_decode(enc, len(src))
            self.assertIsNone(problem)
            self.assertEqual(bytes(dec), src)
        _, problem = ci.lz_decode(b"\x01\x00\x01", 100)
        self.assertIn("before the block start", problem)

    def test_chain_with_parent(self):
        child_data = sample(9)
        child = Built(self.dir, "disk0000000002.Nox", 6 * BS + 1000, {2: (child_data, 2)}, b"\x22" * 16,
                      parent=self.full, parent_table=self.full.table)
        code, out = run(child.path, "--chain", "--sha256")
        self.assertEqual(code, 0, out)
        self.assertIn("1 stored here, 3 in ancestors", out)
        # A moved parent is still found through the relative path.
        os.rename(self.full.path, os.path.join(self.dir, "x"))
        self.expect_fault("parent not found", child.path, "--chain")
        code, out = run(child.path, "--parent", os.path.join(self.dir, "x"), "--no-index")
        self.assertEqual(code, 0, out)

    def test_parent_unique_id_and_table_mismatch(self):
        child = Built(self.dir, "disk0000000002.Nox", 6 * BS + 1000, {}, b"\x22" * 16,
                      parent=self.full, parent_table=self.full.table)
        patch(child.path, 2397, b"\x33" * 16)
        rechecksum(child.path)
        self.expect_fault("ParentUniqueID", child.path, "--chain")
        other = bytearray(self.full.table)
        struct.pack_into("<IQ", other, 0, 0, 999)
        child = Built(self.dir, "disk0000000003.Nox", 6 * BS + 1000, {}, b"\x44" * 16,
                      parent=self.full, parent_table=bytes(other))
        self.expect_fault("block 0: entry (1, 999), parent has (0, 32)", child.path, "--chain")

    def test_header_faults(self):
        cases = [
            (8, b"\0\0\0\0", "DiskType"),
            (2437, b"\x0f\0\0\0", "FormatLevel"),
            (5000, b"\x01", "from 2441 on"),
            (2429, b"\0\0\0\0\0\0\0\0", "BATSize"),
        ]
        for offset, data, text in cases:
            with self.subTest(text=text):
                self.setUp()
                patch(self.full.path, offset, data)
                rechecksum(self.full.path)
                self.expect_fault(text, self.full.path)
        self.setUp()
        patch(self.full.path, 100, b"\x01")
        self.expect_fault("header checksum", self.full.path)
        self.setUp()
        patch(self.full.path, 0, b"zq.vdisk")
        self.expect_fault("magic", self.full.path)
        self.setUp()
        patch(self.full.path, 0, bytes(16384))
        self.expect_fault("never closed", self.full.path)
        code, out = run(self.full.path, "--index", self.full.path + ".idx")
        self.assertEqual(code, 0, out)

    def test_record_faults(self):
        s0 = self.full.sectors[0] * 512
        s2 = self.full.sectors[2] * 512
        cases = [
            (s0 + 3, b"\x7f", "record at sector 32: header checksum"),
            (s0 + 40, b"\xff\xff\xff\xff", "zlib part"),
            (s2 + 20, b"\xff\xff\x00\x00", "runs past the payload"),
        ]
        for offset, data, text in cases:
            with self.subTest(text=text):
                self.setUp()
                patch(self.full.path, offset, data)
                self.expect_fault(text, self.full.path, "--no-index")

    def test_table_faults(self):
        table = bytearray(self.full.table)
        struct.pack_into("<IQ", table, 12, 0, self.full.sectors[0])
        with open(self.full.path + ".idx", "wb") as f:
            f.write(table)
        self.expect_fault("differs from the stored table", self.full.path)
        self.expect_fault("share the record", self.full.path, "--index", self.full.path + ".idx")
        struct.pack_into("<IQ", table, 12, 0, 10)
        with open(self.full.path + ".idx", "wb") as f:
            f.write(table)
        self.expect_fault("outside the data area", self.full.path, "--index", self.full.path + ".idx")
        with open(self.full.path + ".idx", "wb") as f:
            f.write(table[:-1])
        self.expect_fault("index file beside the image is 83 bytes", self.full.path)
        with open(self.full.path, "ab") as f:
            f.write(b"\0" * 512)
        self.expect_fault("file length", self.full.path, "--no-index")

    def test_holes(self):
        end = self.full.bat_offset // 512
        holes(self.full.path + ".holes", [(end - 129 - 1, 1)])
        self.expect_fault("overlaps", self.full.path)
        # Free slots that lie between records are fine, on their stack.
        bigger = Built(self.dir, "disk0000000009.Nox", 6 * BS, {0: (os.urandom(BS), 0), 1: (os.urandom(BS), 0),
                                                                2: (os.urandom(BS), 0)}, b"\x55" * 16)
        table = bytearray(bigger.table)
        struct.pack_into("<IQ", table, 12, 0, ci.UNWRITTEN)
        # Rebuild with block 1 freed: stored table and index agree.
        stored = cmpr(bytes(table))
        with open(bigger.path, "r+b") as f:
            f.truncate(bigger.bat_offset)
            f.seek(bigger.bat_offset)
            f.write(stored + b"\0" * ((-len(stored)) % 512))
        patch(bigger.path, 32, struct.pack("<I", len(stored)))
        patch(bigger.path, 2421, struct.pack("<Q", (len(stored) + 511) // 512 * 512))
        rechecksum(bigger.path)
        with open(bigger.path + ".idx", "wb") as f:
            f.write(table)
        holes(bigger.path + ".holes", [(bigger.sectors[1], 129)])
        code, out = run(bigger.path)
        self.assertEqual(code, 0, out)
        self.assertIn("holes 1 (129 sectors)", out)
        holes(bigger.path + ".holes", [(bigger.sectors[1], 128)] * 2)
        self.expect_fault("hole of 128 sectors at", bigger.path)
        with open(bigger.path + ".holes", "r+b") as f:
            f.seek(8192 + 129 * 8 + 20)
            f.write(b"\x09")
        self.expect_fault("hole record at", bigger.path)


if __name__ == "__main__":
    unittest.main(verbosity=1)
