#!/usr/bin/python3
"""Independent checker of native disk images ("disk%010u.Nox").

Walks one image (and, with --chain, its ancestors): the 16,384-byte header,
the allocation table (the stored, compressed copy after a clean close, or the
index file), every block record the table points at, and the hole file. Every
checksum is verified and every block is decoded (zlib, the own LZ coder, AES
through libcrypto for encrypted images). Prints a summary; exit status 0 when
nothing is wrong, 1 when a fault was found, 2 when the checker could not run.

This file deliberately shares no code with the engine: it reads the files as
their layout is documented, so that a fault in the engine's writer and reader
cannot hide itself.

Usage:
  check_image.py IMAGE [--index PATH | --no-index] [--holes PATH]
                 [--chain] [--parent PATH ...] [--passphrase-env NAME]
                 [--no-decrypt] [--sha256] [--dump PATH] [--quiet]

--index PATH     walk the table of this index file instead of the stored one
                 (an image that is open, or was never closed). Without it the
                 image must have been closed cleanly; an index file beside the
                 image ("IMAGE.idx"), when present, must then hold the same
                 table as the stored copy.
--no-index       do not look at the index file beside the image.
--holes PATH     hole file (default "IMAGE.holes", checked when present).
--chain          follow the parent paths of the header and check every image
                 of the chain, and that each child's table agrees with its
                 parent's.
--parent PATH    give the ancestors explicitly, nearest first (implies --chain).
--passphrase-env NAME
                 the pass phrase of an encrypted chain is in this environment
                 variable (never on the command line).
--no-decrypt     check encrypted records structurally only.
--sha256         print the SHA-256 of the virtual disk as the chain reads.
--dump PATH      write the virtual disk as the chain reads it to PATH.
"""

import argparse
import ctypes
import ctypes.util
import hashlib
import hmac
import os
import struct
import sys
import zlib

HEADER_SIZE = 16384
MAGIC = b"ZQ.VDISK"
DISK_TYPE = 0x80000000
BLOCK_SIZE = 65536
FORMAT_LEVEL = 16
UNWRITTEN = 0xFFFFFFFFFFFFFFFF
ENTRY = struct.Struct("<IQ")          # chain index, sector
RECORD = struct.Struct("<IIIII")      # method word, uncompressed, stored, slot, checksum
PART = struct.Struct("<IHH")          # stored length, second word, flags
CMPR_CHUNK = struct.Struct("<4sII")   # signature, stored length, flags
CMPR_MAX_CHUNK = 2097152
HOLE_HEADER = 8192
HOLE_STACKS = 129
HOLE_NODES = HOLE_HEADER + HOLE_STACKS * 8
HOLE_NODE = struct.Struct("<QQQQII")  # up, down, sector, size in sectors, checksum, reserved
# A record never needs more than twice the block plus its header (the image's
# record buffer); anything larger is a damaged length.
MAX_SLOT = 2 * BLOCK_SIZE + 20 + 4096
AES_BLOCK = 16


def checksum(data):
    """One's complement of the 32-bit byte sum (checksum field already zero)."""
    return ~sum(data) & 0xFFFFFFFF


def checksum_without(data, offset):
    b = bytearray(data)
    b[offset:offset + 4] = b"\0\0\0\0"
    return checksum(b)


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def wide_text(b, offset, units):
    raw = b[offset:offset + 2 * units]
    for i in range(0, len(raw), 2):
        if raw[i] == 0 and raw[i + 1] == 0:
            return raw[:i].decode("utf-16-le", "replace"), True
    return raw.decode("utf-16-le", "replace"), False


def guid_text(g):
    a, b, c = struct.unpack_from("<IHH", g, 0)
    d = g[8:]
    return "%08X-%04X-%04X-%s-%s" % (a, b, c, d[:2].hex().upper(), d[2:].hex().upper())


def lz_decode(src, capacity):
    """The own LZ coder's stream: flag byte, then up to eight items (bit clear:
    a literal; bit set: a 2-byte match, length (b0>>2)+3, distance
    ((b0&3)<<8)|b1). Returns (output, problem or None)."""
    out = bytearray()
    i, n = 0, len(src)
    while i < n:
        if len(out) >= capacity:
            return out, "LZ stream goes on past the block end"
        flags = src[i]
        i += 1
        for bit in range(8):
            if i >= n:
                if flags >> bit:
                    return out, "LZ group announces items the stream does not hold"
                break
            if len(out) >= capacity:
                return out, "LZ stream goes on past the block end"
            if flags & (1 << bit):
                if i + 1 >= n:
                    return out, "LZ match cut off at the stream end"
                b0, b1 = src[i], src[i + 1]
                i += 2
                length = (b0 >> 2) + 3
                dist = ((b0 & 3) << 8) | b1
                if dist == 0 or dist > len(out):
                    return out, "LZ match distance %d reaches before the block start" % dist
                if len(out) + length > capacity:
                    return out, "LZ match goes past the block end"
                start = len(out) - dist
                if dist >= length:
                    out += out[start:start + length]
                else:
                    for k in range(length):
                        out.append(out[start + k])
            else:
                out.append(src[i])
                i += 1
    return out, None


class Aes:
    """AES-256-CBC decryption through the system's libcrypto (no padding)."""

    def __init__(self):
        name = ctypes.util.find_library("crypto") or "libcrypto.so.3"
        lib = ctypes.CDLL(name)
        lib.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
        lib.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]
        lib.EVP_aes_256_cbc.restype = ctypes.c_void_p
        lib.EVP_DecryptInit_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                           ctypes.c_char_p, ctypes.c_char_p]
        lib.EVP_CIPHER_CTX_set_padding.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.EVP_DecryptUpdate.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                          ctypes.c_char_p, ctypes.c_int]
        lib.EVP_DecryptFinal_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        self.lib = lib

    def decrypt(self, key, iv, data):
        lib = self.lib
        ctx = lib.EVP_CIPHER_CTX_new()
        if not ctx:
            raise RuntimeError("EVP_CIPHER_CTX_new failed")
        try:
            out = ctypes.create_string_buffer(len(data) + AES_BLOCK)
            n1, n2 = ctypes.c_int(0), ctypes.c_int(0)
            if lib.EVP_DecryptInit_ex(ctx, lib.EVP_aes_256_cbc(), None, key, iv) != 1:
                raise RuntimeError("EVP_DecryptInit_ex failed")
            lib.EVP_CIPHER_CTX_set_padding(ctx, 0)
            base = ctypes.addressof(out)
            if lib.EVP_DecryptUpdate(ctx, base, ctypes.byref(n1), bytes(data), len(data)) != 1:
                raise RuntimeError("EVP_DecryptUpdate failed")
            if lib.EVP_DecryptFinal_ex(ctx, base + n1.value, ctypes.byref(n2)) != 1:
                raise RuntimeError("EVP_DecryptFinal_ex failed")
            return out.raw[:n1.value + n2.value]
        finally:
            lib.EVP_CIPHER_CTX_free(ctx)


class Keys:
    """Block keys of the cipher layer: one per (encryption type, algorithm).

    The cipher layer sees the pass phrase followed by a suffix made of the
    header's Magic and its fixed field at offset 2417, each read as UTF-16
    units up to the first zero unit, and the parameter record (type, 1, 1,
    algorithm, 3, 0). Its key material is HKDF-Expand-SHA256 (80 bytes) of
    PBKDF2-HMAC-SHA256 over the UTF-16LE text with the salt
    "CryptoLayer.key.v1" + the six numbers; bytes 0-31 are the AES-256 key and
    bytes 64-79 the CBC initial vector of the block form."""

    INFO = b"CryptoLayer.key.v1"
    ITERATIONS = 100000

    def __init__(self, passphrase, header):
        units = []
        for field in (header[0:8], header[2417:2421]):
            for k in range(0, len(field), 2):
                unit = field[k:k + 2]
                if unit == b"\0\0":
                    break
                units.append(unit)
        self.text = passphrase.encode("utf-16-le") + b"".join(units)
        self.cache = {}
        self.aes = Aes()

    def material(self, enc_type, algorithm):
        pair = (enc_type, algorithm)
        if pair not in self.cache:
            salt = self.INFO + struct.pack("<6I", enc_type, 1, 1, algorithm, 3, 0)
            seed = hashlib.pbkdf2_hmac("sha256", self.text, salt, self.ITERATIONS, 32)
            out, t, counter = b"", b"", 1
            while len(out) < 80:
                t = hmac.new(seed, t + self.INFO + bytes([counter]), hashlib.sha256).digest()
                out += t
                counter += 1
            self.cache[pair] = (out[0:32], out[64:80])
        return self.cache[pair]

    def decrypt(self, enc_type, algorithm, data):
        key, iv = self.material(enc_type, algorithm)
        return self.aes.decrypt(key, iv, data)


class Report:
    def __init__(self, quiet):
        self.faults = []
        self.notes = []
        self.quiet = quiet

    def fault(self, where, text):
        self.faults.append("%s: %s" % (where, text))

    def note(self, where, text):
        self.notes.append("%s: %s" % (where, text))

    def line(self, text):
        if not self.quiet:
            print(text)


def host_path(text):
    """A path recorded by the engine in the host's terms: an absolute POSIX
    path with backslashes read as separators. Drive-letter and UNC paths have
    no meaning here without the engine's path table."""
    if text.startswith("/"):
        return text.replace("\\", "/")
    return None


class Image:
    """One image file with its table; checks as it loads."""

    def __init__(self, path, rep, args, keys_holder, is_start):
        self.path = path
        self.rep = rep
        self.where = os.path.basename(path)
        self.args = args
        self.keys_holder = keys_holder
        self.table = None
        self.blocks = 0
        self.closed = False
        self.header = None
        self.header_known = False
        self.disk_size = 0
        self.enc_type = self.enc_alg = self.enc_written = 0
        self.parent_path = self.parent_rel = ""
        self.parent_uid = self.unique_id = bytes(16)
        self.file = open(path, "rb")
        self.length = os.fstat(self.file.fileno()).st_size
        self.data_end = self.length
        self.is_start = is_start
        self.stats = {"here": 0, "ancestor": 0, "unwritten": 0, "methods": {}, "encrypted": 0,
                      "undecrypted": 0, "holes": 0, "hole_sectors": 0}

    def read_at(self, offset, size):
        self.file.seek(offset)
        return self.file.read(size)

    # ---- header ---------------------------------------------------------
    def check_header(self):
        rep, w = self.rep, self.where
        h = self.read_at(0, HEADER_SIZE)
        if len(h) < HEADER_SIZE:
            rep.fault(w, "file of %d bytes is shorter than the header" % self.length)
            return False
        self.header = h
        index_given = self.is_start and self.args.index
        if h == bytes(HEADER_SIZE):
            if not index_given:
                rep.fault(w, "header is all zero (image never closed); give --index to walk it")
                return False
            rep.note(w, "header is all zero: the image was never closed")
            self.bat_offset = HEADER_SIZE
            return True
        if h[0:8] != MAGIC:
            rep.fault(w, "magic is %r, not %r" % (h[0:8], MAGIC))
            return False
        stored = u32(h, 2413)
        computed = checksum_without(h, 2413)
        if stored != computed:
            rep.fault(w, "header checksum %08X, computed %08X" % (stored, computed))
            return False
        disk_type, block_size, header_size = u32(h, 8), u32(h, 12), u64(h, 16)
        if disk_type != DISK_TYPE:
            rep.fault(w, "DiskType %08X" % disk_type)
        if block_size != BLOCK_SIZE:
            rep.fault(w, "BlockSize %d" % block_size)
            return False
        if header_size != HEADER_SIZE:
            rep.fault(w, "HeaderSize %d" % header_size)
        if u32(h, 84) != 1:
            rep.fault(w, "fixed field at 84 is %d, not 1" % u32(h, 84))
        if h[92] != 0:
            rep.fault(w, "byte 92 is not zero")
        if u32(h, 2437) != FORMAT_LEVEL:
            rep.fault(w, "FormatLevel %d, not %d" % (u32(h, 2437), FORMAT_LEVEL))
        if h[2441:] != bytes(HEADER_SIZE - 2441):
            rep.fault(w, "header bytes from 2441 on are not zero")
        self.header_known = True
        self.disk_size = u64(h, 36)
        if self.disk_size == 0 or self.disk_size > (1 << 48):
            rep.fault(w, "DiskSize %d out of range" % self.disk_size)
            return False
        self.blocks = (self.disk_size + BLOCK_SIZE - 1) // BLOCK_SIZE
        self.bat_offset = u64(h, 24)
        self.bat_stored = u32(h, 32)
        self.bat_padded = u64(h, 2421)
        self.bat_size = u64(h, 2429)
        self.enc_type, self.enc_alg, self.enc_written = u16(h, 88), h[90], h[91]
        self.unique_id = h[68:84]
        self.parent_path, ok1 = wide_text(h, 349, 512)
        self.parent_rel, ok2 = wide_text(h, 1373, 512)
        self.parent_uid = h[2397:2413]
        if not ok1 or not ok2:
            rep.fault(w, "a parent path field has no terminator")
        if self.unique_id == bytes(16):
            rep.fault(w, "UniqueID is zero")
        has_parent = bool(self.parent_path or self.parent_rel)
        if has_parent and self.parent_uid == bytes(16):
            rep.fault(w, "names a parent but ParentUniqueID is zero")
        if not has_parent and self.parent_uid != bytes(16):
            rep.fault(w, "ParentUniqueID set without a parent path")
        if self.enc_written not in (0, 1):
            rep.fault(w, "EncInfoWritten is %d" % self.enc_written)
        if self.enc_written and self.enc_type == 0:
            rep.fault(w, "validation block written for an image that is not encrypted")
        if self.bat_offset < HEADER_SIZE or self.bat_offset % 512:
            rep.fault(w, "BATOffset %d is not a sector offset after the header" % self.bat_offset)
            return False
        self.closed = self.bat_stored != 0
        if self.closed:
            if self.bat_size != 12 * self.blocks:
                rep.fault(w, "BATSize %d, expected %d for %d blocks" % (self.bat_size, 12 * self.blocks,
                                                                        self.blocks))
            if not any(self.bat_padded == (self.bat_stored + s - 1) // s * s for s in (512, 1024, 2048, 4096)):
                rep.fault(w, "BATPaddedSize %d is not BATStoredSize %d rounded up to a sector size"
                          % (self.bat_padded, self.bat_stored))
            if self.bat_offset + self.bat_padded != self.length:
                rep.fault(w, "file length %d, header says the table ends at %d"
                          % (self.length, self.bat_offset + self.bat_padded))
            self.data_end = self.bat_offset
        else:
            if self.bat_padded or self.bat_size:
                rep.fault(w, "BATPaddedSize/BATSize set without a stored table")
            if not index_given:
                rep.fault(w, "no stored table (BATStoredSize 0); give --index to walk the index file")
                return False
        if self.bat_offset > self.length:
            rep.fault(w, "BATOffset %d beyond the file length %d" % (self.bat_offset, self.length))
            return False
        return True

    def check_validation(self, keys):
        """Decrypts the validation block and checks its checksum."""
        if not self.enc_written or keys is None:
            return
        block = keys.decrypt(self.enc_type, self.enc_alg, self.header[93:349])
        if checksum(block[:252]) != u32(block, 252):
            self.rep.fault(self.where, "validation block does not check with the given pass phrase")

    # ---- allocation table -----------------------------------------------
    def decode_stored_table(self):
        rep, w = self.rep, self.where
        self.file.seek(self.bat_offset)
        end = self.bat_offset + self.bat_stored
        pos = self.bat_offset
        out = bytearray()
        short_chunk = 0
        while True:
            if pos + 12 > end:
                rep.fault(w, "stored table has no end header within BATStoredSize")
                return None
            sig, size, flags = CMPR_CHUNK.unpack(self.read_at(pos, 12))
            pos += 12
            if sig != b"CMPR":
                rep.fault(w, "stored table chunk at %d has signature %r" % (pos - 12, sig))
                return None
            if size == 0 and flags == 0:
                break
            if size > CMPR_MAX_CHUNK or pos + size > end or flags not in (0, 1):
                rep.fault(w, "stored table chunk at %d: length %d flags %d" % (pos - 12, size, flags))
                return None
            data = self.read_at(pos, size)
            pos += size
            if flags & 1:
                try:
                    d = zlib.decompressobj()
                    data = d.decompress(data, CMPR_MAX_CHUNK + 1)
                    if not d.eof or d.unconsumed_tail or d.unused_data or len(data) > CMPR_MAX_CHUNK:
                        rep.fault(w, "stored table chunk at %d is damaged or inflates beyond 2 MB" % (pos - 12 - size))
                        return None
                except zlib.error as e:
                    rep.fault(w, "stored table chunk does not inflate: %s" % e)
                    return None
            if short_chunk:
                rep.fault(w, "stored table chunk of %d bytes is followed by another chunk" % short_chunk)
            short_chunk = len(data) if len(data) < CMPR_MAX_CHUNK else 0
            if len(out) + len(data) > self.bat_size:
                rep.fault(w, "stored table is longer than BATSize")
                return None
            out += data
        if self.read_at(pos, end - pos).strip(b"\0"):
            rep.note(w, "bytes after the stored table's end header are not zero")
        if len(out) != self.bat_size:
            rep.fault(w, "stored table holds %d bytes, BATSize is %d" % (len(out), self.bat_size))
            return None
        return bytes(out)

    def load_table(self, index_path, explicit_index):
        rep, w = self.rep, self.where
        # An image given with its index may be open for appending: new records
        # then overwrite the stored table, which is stale until the next close.
        stored = self.decode_stored_table() if self.closed and not explicit_index else None
        index = None
        if index_path and os.path.exists(index_path):
            with open(index_path, "rb") as f:
                index = f.read()
        elif explicit_index:
            rep.fault(w, "index file %s does not exist" % index_path)
            return False
        if explicit_index:
            if not self.header_known:
                self.blocks = len(index) // 12
                self.disk_size = self.blocks * BLOCK_SIZE
            if len(index) < 12 * self.blocks:
                rep.fault(w, "index file of %d bytes is shorter than %d" % (len(index), 12 * self.blocks))
                return False
            self.table = index[:12 * self.blocks]
            self.data_end = self.length
            return True
        if stored is None:
            return False
        self.table = stored
        if index is not None:
            if len(index) < self.bat_size:
                rep.fault(w, "index file beside the image is %d bytes, BATSize is %d" % (len(index), self.bat_size))
            elif index[:self.bat_size] != stored:
                rep.fault(w, "index file beside the image differs from the stored table")
        return True

    def entry(self, n):
        return ENTRY.unpack_from(self.table, 12 * n)

    # ---- block records --------------------------------------------------
    def read_record(self, sector):
        """Checks the record at a sector; returns (method word, payload, slot)
        or None."""
        rep, w = self.rep, self.where
        start = sector * 512
        if start < HEADER_SIZE or start + 512 > self.data_end:
            rep.fault(w, "record sector %d outside the data area [%d, %d)" % (sector, HEADER_SIZE, self.data_end))
            return None
        head = self.read_at(start, 20)
        word, usize, ssize, slot, csum = RECORD.unpack(head)
        if checksum_without(head, 16) != csum:
            rep.fault(w, "record at sector %d: header checksum %08X, computed %08X"
                      % (sector, csum, checksum_without(head, 16)))
            return None
        if usize != BLOCK_SIZE:
            rep.fault(w, "record at sector %d: uncompressed size %d" % (sector, usize))
            return None
        if slot % 512 or slot < 20 + ssize or slot > MAX_SLOT:
            rep.fault(w, "record at sector %d: slot %d for stored size %d" % (sector, slot, ssize))
            return None
        if start + slot > self.data_end:
            rep.fault(w, "record at sector %d: slot ends at %d, past the data end %d"
                      % (sector, start + slot, self.data_end))
            return None
        payload = self.read_at(start + 20, ssize)
        if len(payload) != ssize:
            rep.fault(w, "record at sector %d: payload cut off by the file end" % sector)
            return None
        return word, payload, slot

    def decode(self, sector, word, payload, count=True):
        """The block's 65,536 bytes, or None (a fault was reported, or the
        block is encrypted and no key is at hand)."""
        rep, w = self.rep, "%s sector %d" % (self.where, sector)
        method, enc_type, algorithm = word & 0xFFFF, (word >> 16) & 0xFF, word >> 24
        if count:
            st = self.stats["methods"]
            st[method] = st.get(method, 0) + 1
        if method not in (0, 1, 2):
            rep.fault(w, "unknown compression method %d" % method)
            return None
        if self.header_known and (enc_type != self.enc_type or algorithm != self.enc_alg):
            if enc_type or algorithm:
                if self.enc_type == 0:
                    rep.fault(w, "record encrypted (%d/%d) in an image whose header says it is not"
                              % (enc_type, algorithm))
                else:
                    rep.note(w, "record encrypted with %d/%d, header says %d/%d"
                             % (enc_type, algorithm, self.enc_type, self.enc_alg))
            elif self.enc_type and self.enc_written:
                rep.fault(w, "record stored without encryption in an encrypted image")
        if word == 0:
            if len(payload) != BLOCK_SIZE:
                rep.fault(w, "plain record holds %d bytes" % len(payload))
                return None
            return payload
        encrypted = enc_type != 0
        if encrypted and count:
            self.stats["encrypted"] += 1
        keys = self.keys_holder.get(self)
        out = bytearray()
        pos, n = 0, len(payload)
        undecoded = False
        while True:
            if pos + 4 > n:
                rep.fault(w, "payload has no end marker")
                return None
            length = u32(payload, pos)
            if length == 0:
                break
            if pos + 8 + length > n:
                rep.fault(w, "part at %d of %d bytes runs past the payload (%d)" % (pos, length, n))
                return None
            _, second, flags = PART.unpack_from(payload, pos)
            data = payload[pos + 8:pos + 8 + length]
            pos += 8 + length
            if flags & 2:
                if not encrypted:
                    rep.fault(w, "encrypted part in a record whose method word has no encryption")
                    return None
                if flags not in (2, 3) or second >= AES_BLOCK or length % AES_BLOCK or second > length:
                    rep.fault(w, "encrypted part: flags %d, padding %d, length %d" % (flags, second, length))
                    return None
                if keys is None:
                    undecoded = True
                    continue
                try:
                    plain = keys.decrypt(enc_type, algorithm, data)[:length - second]
                except RuntimeError as e:
                    rep.fault(w, "decryption failed: %s" % e)
                    return None
                compressed = bool(flags & 1)
            else:
                if flags != 0 or second not in (0, 1):
                    rep.fault(w, "part flags %d, second word %d" % (flags, second))
                    return None
                plain = data
                compressed = second == 1 and method != 0
            if undecoded:
                continue
            room = BLOCK_SIZE - len(out)
            if compressed:
                if method == 1:
                    try:
                        d = zlib.decompressobj()
                        part = d.decompress(plain, room + 1)
                        if not d.eof or d.unconsumed_tail or d.unused_data or len(part) > room:
                            rep.fault(w, "zlib part is damaged or longer than the block")
                            return None
                    except zlib.error as e:
                        rep.fault(w, "zlib part does not inflate: %s" % e)
                        return None
                elif method == 2:
                    part, problem = lz_decode(plain, room)
                    if problem:
                        rep.fault(w, problem)
                        return None
                else:
                    rep.fault(w, "compressed part under method 0")
                    return None
            else:
                part = plain
                if len(part) > room:
                    rep.fault(w, "part longer than the rest of the block")
                    return None
            out += part
        if undecoded:
            if count:
                self.stats["undecrypted"] += 1
            return None
        if len(out) != BLOCK_SIZE:
            rep.fault(w, "parts decode to %d bytes, not %d" % (len(out), BLOCK_SIZE))
            return None
        return bytes(out)

    def walk_records(self):
        """Checks every record this image's table places in this image."""
        used = []
        seen = {}
        for n in range(self.blocks):
            chain, sector = self.entry(n)
            if sector == UNWRITTEN:
                self.stats["unwritten"] += 1
                continue
            if chain != 0:
                self.stats["ancestor"] += 1
                continue
            self.stats["here"] += 1
            if sector in seen:
                self.rep.fault(self.where, "blocks %d and %d share the record at sector %d" % (seen[sector], n, sector))
                continue
            seen[sector] = n
            rec = self.read_record(sector)
            if rec is None:
                continue
            word, payload, slot = rec
            used.append((sector * 512, sector * 512 + slot, "block %d" % n))
            self.decode(sector, word, payload)
        return used

    def block_data(self, n, sector):
        rec = self.read_record(sector)
        return None if rec is None else self.decode(sector, rec[0], rec[1], count=False)

    # ---- hole file --------------------------------------------------------
    def check_holes(self, path):
        rep, w = self.rep, os.path.basename(path)
        with open(path, "rb") as f:
            data = f.read()
        if len(data) < HOLE_NODES:
            rep.fault(w, "hole file of %d bytes is shorter than its heads" % len(data))
            return []
        if data[:HOLE_HEADER] != bytes(HOLE_HEADER):
            rep.fault(w, "hole file header is not zero")
        if (len(data) - HOLE_NODES) % HOLE_NODE.size:
            rep.fault(w, "hole file nodes are not whole 40-byte nodes")
            return []
        count = (len(data) - HOLE_NODES) // HOLE_NODE.size
        owner = {}
        holes = []
        for stack in range(HOLE_STACKS):
            off = u64(data, HOLE_HEADER + 8 * stack)
            above = 0
            while off:
                if off < HOLE_NODES or (off - HOLE_NODES) % HOLE_NODE.size or off + HOLE_NODE.size > len(data):
                    rep.fault(w, "stack %d links to %d, not a node" % (stack, off))
                    break
                if off in owner:
                    rep.fault(w, "node at %d reached twice (stacks %d and %d)" % (off, owner[off], stack))
                    break
                owner[off] = stack
                up, down, sector, size, csum, _ = HOLE_NODE.unpack_from(data, off)
                record = data[off + 16:off + 40]
                if up != above:
                    rep.fault(w, "node at %d: up link %d, expected %d" % (off, up, above))
                if checksum_without(record, 16) != csum:
                    rep.fault(w, "hole record at %d: checksum %08X, computed %08X"
                              % (off, csum, checksum_without(record, 16)))
                elif size != stack + 1:
                    rep.fault(w, "hole of %d sectors on the stack of %d" % (size, stack + 1))
                elif sector * 512 < HEADER_SIZE or sector * 512 + size * 512 > self.data_end:
                    rep.fault(w, "hole at sector %d (+%d) outside the data area" % (sector, size))
                else:
                    holes.append((sector * 512, (sector + size) * 512, "hole of %d sectors" % size))
                    self.stats["holes"] += 1
                    self.stats["hole_sectors"] += size
                above, off = off, down
        if len(owner) != count:
            rep.fault(w, "%d of %d nodes are on no stack" % (count - len(owner), count))
        return holes


def check_overlaps(rep, where, ranges):
    ranges.sort()
    for (a0, a1, an), (b0, b1, bn) in zip(ranges, ranges[1:]):
        if b0 < a1:
            rep.fault(where, "%s at %d-%d overlaps %s at %d-%d" % (an, a0, a1, bn, b0, b1))


def resolve_parent(img):
    """Relative path first (from the child's folder), then the full path."""
    tried = []
    rel = img.parent_rel
    if rel:
        ups = rel.count("..\\")
        rest = rel[rel.rfind("..\\") + 3:] if ups else rel
        if rest.startswith(".\\"):
            rest = rest[2:]
        folder = os.path.dirname(os.path.abspath(img.path))
        for _ in range(ups):
            folder = os.path.dirname(folder)
        candidate = os.path.join(folder, *[c for c in rest.split("\\") if c])
        tried.append(candidate)
        if os.path.isfile(candidate):
            return candidate, tried
    full = host_path(img.parent_path) if img.parent_path else None
    if full:
        tried.append(full)
        if os.path.isfile(full):
            return full, tried
    return None, tried


class KeysHolder:
    def __init__(self, args):
        self.args = args
        self.keys = None
        self.failed = False

    def setup(self, header, rep):
        # The suffix comes from fixed header fields, the same in every image of
        # the chain: the first header on disk serves.
        if self.keys is not None or self.failed or header == bytes(HEADER_SIZE):
            return
        self.failed = True
        if self.args.no_decrypt or not self.args.passphrase_env:
            return
        phrase = os.environ.get(self.args.passphrase_env)
        if phrase is None:
            rep.fault("arguments", "environment variable %s is not set" % self.args.passphrase_env)
            return
        try:
            self.keys = Keys(phrase, header)
            self.failed = False
        except OSError as e:
            rep.fault("arguments", "libcrypto cannot be loaded: %s" % e)

    def get(self, img):
        return self.keys


def main(argv):
    p = argparse.ArgumentParser(description="Checks a native disk image.")
    p.add_argument("image")
    p.add_argument("--index")
    p.add_argument("--no-index", action="store_true")
    p.add_argument("--holes")
    p.add_argument("--chain", action="store_true")
    p.add_argument("--parent", action="append", default=[])
    p.add_argument("--passphrase-env")
    p.add_argument("--no-decrypt", action="store_true")
    p.add_argument("--sha256", action="store_true")
    p.add_argument("--dump")
    p.add_argument("--quiet", action="store_true")
    args = p.parse_args(argv)
    rep = Report(args.quiet)
    keys = KeysHolder(args)
    chain = []
    path = args.image
    explicit = list(args.parent)
    follow = args.chain or bool(explicit)
    try:
        while path:
            is_start = not chain
            img = Image(path, rep, args, keys, is_start)
            if not img.check_header():
                break
            keys.setup(img.header, rep)
            if chain:
                child = chain[-1]
                if img.unique_id != child.parent_uid:
                    rep.fault(child.where, "ParentUniqueID %s, parent %s has UniqueID %s"
                              % (guid_text(child.parent_uid), img.where, guid_text(img.unique_id)))
            if is_start and args.index:
                index_path, explicit_index = args.index, True
            else:
                index_path, explicit_index = (None if args.no_index else path + ".idx"), False
            if not img.load_table(index_path, explicit_index):
                break
            if keys.keys is not None:
                img.check_validation(keys.keys)
            elif img.enc_written and not args.no_decrypt:
                rep.fault(img.where, "image is encrypted; give --passphrase-env or --no-decrypt")
            used = img.walk_records()
            if img.stats["undecrypted"] and not args.no_decrypt:
                rep.fault(img.where, "%d encrypted blocks not decoded: no pass phrase given"
                          % img.stats["undecrypted"])
            holes_path = args.holes if (is_start and args.holes) else path + ".holes"
            if os.path.exists(holes_path):
                used += img.check_holes(holes_path)
            elif is_start and args.holes:
                rep.fault(img.where, "hole file %s does not exist" % holes_path)
            check_overlaps(rep, img.where, used)
            if chain:
                child = chain[-1]
                if img.blocks != child.blocks:
                    rep.note(child.where, "%d blocks, parent has %d" % (child.blocks, img.blocks))
                for n in range(child.blocks):
                    c, s = child.entry(n)
                    if c == 0:
                        continue
                    expect = img.entry(n) if n < img.blocks else (0, UNWRITTEN)
                    if (c - 1, s) != expect and not (s == UNWRITTEN and expect[1] == UNWRITTEN):
                        rep.fault(child.where, "block %d: entry (%d, %d), parent has (%d, %d)"
                                  % (n, c, s, expect[0], expect[1]))
            chain.append(img)
            if not follow or not (img.parent_path or img.parent_rel):
                break
            if explicit:
                path = explicit.pop(0)
            else:
                path, tried = resolve_parent(img)
                if path is None:
                    rep.fault(img.where, "parent not found (tried %s)" % ", ".join(tried or ["nothing"]))
    except OSError as e:
        rep.fault("io", str(e))

    digest = None
    if (args.sha256 or args.dump) and chain and not rep.faults:
        digest = hashlib.sha256()
        top = chain[0]
        out = open(args.dump, "wb") if args.dump else None
        zero = bytes(BLOCK_SIZE)
        for n in range(top.blocks):
            c, s = top.entry(n)
            data = zero
            if s != UNWRITTEN:
                if c >= len(chain):
                    rep.fault(top.where, "block %d lies in ancestor %d, which was not walked (use --chain)" % (n, c))
                    break
                data = chain[c].block_data(n, s)
                if data is None:
                    rep.fault(top.where, "block %d cannot be read for the disk image" % n)
                    break
            take = min(BLOCK_SIZE, top.disk_size - n * BLOCK_SIZE)
            digest.update(data[:take])
            if out:
                out.write(data[:take])
        if out:
            out.close()

    for img in chain:
        s = img.stats
        methods = ", ".join("%d:%d" % kv for kv in sorted(s["methods"].items())) or "-"
        rep.line("%s: disk %d bytes, %d blocks; %d stored here, %d in ancestors, %d unwritten; "
                 "methods %s; encrypted %d (not decrypted %d); holes %d (%d sectors); %s"
                 % (img.path, img.disk_size if img.blocks else 0, img.blocks, s["here"], s["ancestor"],
                    s["unwritten"], methods, s["encrypted"], s["undecrypted"], s["holes"], s["hole_sectors"],
                    "closed" if img.closed else "open"))
    if digest is not None and not rep.faults:
        rep.line("sha256 %s" % digest.hexdigest())
    for n in rep.notes:
        rep.line("note: " + n)
    for f in rep.faults[:50]:
        print("FAULT: " + f)
    if len(rep.faults) > 50:
        print("FAULT: ... and %d more" % (len(rep.faults) - 50))
    if rep.faults:
        return 1
    rep.line("OK")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Exception as e:  # the checker must never pass by crashing
        print("FAULT: checker error: %r" % e)
        sys.exit(2)
