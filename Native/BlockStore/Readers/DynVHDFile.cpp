// The Microsoft VHD reader. The format's rules (checksum, footer, byte
// order) are VhdHelpers'; this file adds what a reader of one file needs:
// the table, the sector bitmaps, runs of sectors held in the file, and the
// in-place updates of the cookie and of a differencing disk's parent.
#include "Readers/DynVHDFile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Coding.h"
#include "Log/LogStream.h"
#include "Readers/ReaderCommon.h"
#include "Text.h"
#include "Vhd/VhdHelpers.h"

namespace {

// Reads one Microsoft VHD file that has a block table, and updates its cookie and parent fields in
// place. Init opens the file and LoadHeaders checks footer, header and table, which the other
// calls then use from memory. PositionBlock loads the sector bitmap of one block for SetPos,
// QueryRange and the ranged Read; GetBitmap and the zero-filling Read go by the table and leave
// the loaded bitmap alone. m_pos and m_bitmapBlock are shared by these calls. Updates change the
// copy in memory, renew its checksum and write a byte-swapped copy. The value below means that no
// bitmap is loaded.
constexpr ULONGLONG kNone = ~0ull;
// The least block size read here: its sector bitmap fills whole bytes.
constexpr DWORD kMinReaderBlockSize = 4096;

// Clearing the lowest set bit leaves 0 only for a power of two: 4096 & 4095 is 0, while 6144 &
// 6143 is 4096.
bool IsPowerOfTwo(DWORD v) { return v != 0 && (v & (v - 1)) == 0; }

// 0 stays 0, 1 and 512 give 512, 513 gives 1,024.
uint64_t RoundUp512(uint64_t v) { return (v + 511) / 512 * 512; }

}  // namespace

DWORD CDynVHDFile::Init(const wchar_t* path, DWORD access, DWORD share, DWORD /*disposition*/) {
    if (!path) return VHDFILE_E_BAD_ARGUMENT;
    m_path = path;
    m_access = access;
    DWORD rc = plat::Fs().Open(m_path, ReaderOpenMode(access, share, false), &m_file);
    if (rc != 0) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Normal VHD::Init, Create file handle failed, rc = " << rc
                                                         << ", file = " << m_path << ", shareMode = " << share;
        m_file.reset();
        rc = VHDFILE_E_OPEN;
    } else {
        rc = LoadHeaders();
    }
    if (rc != 0) CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Normal VHD::Init failed, rc = " << rc;
    return rc;
}

DWORD CDynVHDFile::LoadHeaders() {
    if (!ReadVHDFooter(*m_file, &m_footer, TRUE)) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Normal VHD::Init, read footer failed";
        return VHDFILE_E_NO_FOOTER;
    }
    // A file of another disk type is refused here even though its footer was read without trouble.
    if (m_footer.DiskType != OwnType()) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "Normal VHD::Init, invalid disk type, type = " << m_footer.DiskType;
        return VHDFILE_E_DISK_TYPE;
    }
    uint64_t fileSize = 0;
    DWORD rc = m_file->GetSize(&fileSize);
    if (rc != 0) return rc;
    size_t got = 0;
    rc = m_file->ReadAt(m_footer.DataOffset, &m_header, sizeof(m_header), &got);
    // The read's outcome is judged together with the offset: a header placed at or past the end of
    // the file, a failed read and a short one all give the same code.
    if (m_footer.DataOffset >= fileSize || rc != 0 || got != sizeof(m_header)) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "Normal VHD::Init, read header failed, rc = " << rc << ", read bytes = " << static_cast<ULONGLONG>(got);
        return VHDFILE_E_SHORT_HEADER;
    }
    // The checksum is compared on the swapped header, in the byte order the reader works with.
    // WriteDynamicHeader keeps to the same order of steps, checksum first and swap last.
    SwapVHDDynamicHeader(&m_header);
    if (VhdHeaderChecksum(m_header) != m_header.Checksum) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Normal VHD::Init, calc check sum failed";
        return VHDFILE_E_CHECKSUM;
    }
    // Sizes from the file bound what they allocate and index.
    const DWORD blockSize = m_header.BlockSize;
    if (!IsPowerOfTwo(blockSize) || blockSize < kMinReaderBlockSize || blockSize > VHD_MAX_BLOCK_SIZE) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Normal VHD::Init, invalid block size " << blockSize;
        return VHDFILE_E_GENERAL;
    }
    // Widened before the multiplication, because 0x40000000 entries of 4 bytes would wrap to 0 in
    // 32 bits. 1,000 entries take 4,000 bytes and are read as 4,096.
    const uint64_t tableBytes = RoundUp512(static_cast<uint64_t>(m_header.MaxTableEntries) * 4);
    // The offset is tested first, so the subtraction cannot go below zero, and no sum of two file
    // values is formed that could overflow. It also keeps the allocation below no larger than the
    // file.
    if (m_header.TableOffset > fileSize || tableBytes > fileSize - m_header.TableOffset) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Normal VHD::Init, read bat failed, dwRead = " << 0
                                                        << ", batsize = " << m_header.MaxTableEntries << ", rc = " << 0;
        return VHDFILE_E_SHORT_TABLE;
    }
    std::vector<BYTE> table;
    try {
        table.assign(tableBytes, 0);
        m_bat.assign(m_header.MaxTableEntries, VHD_BAT_UNUSED);
    } catch (const std::bad_alloc&) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Normal VHD::Init, alloc BAT failed, not enough mem";
        return VHDFILE_E_NO_MEMORY;
    }
    rc = m_file->ReadAt(m_header.TableOffset, table.data(), table.size(), &got);
    if (rc != 0 || got != table.size()) {
        // With an empty table every block number counts as out of range, so no later call works on
        // entries that were not read.
        m_bat.clear();
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "Normal VHD::Init, read bat failed, dwRead = " << static_cast<ULONGLONG>(got)
            << ", batsize = " << m_header.MaxTableEntries << ", rc = " << rc;
        return VHDFILE_E_SHORT_TABLE;
    }
    for (size_t i = 0; i < m_bat.size(); ++i) {
        DWORD v;
        std::memcpy(&v, table.data() + 4 * i, 4);
        // The unused mark is recognised before the swap, which works because its bits are all ones
        // and read the same in either byte order. Other entries become sector numbers in host
        // order.
        m_bat[i] = v == VHD_BAT_UNUSED ? v : VhdBigEndian32(v);
    }
    m_sectorsPerBlock = blockSize / VHD_SECTOR_SIZE;
    // One bit per sector, rounded up to bytes and then to sectors. A 2 MiB block has 4,096
    // sectors, so 512 bytes and 1 bitmap sector; a 4 MiB block needs 2; the smallest block, 8
    // sectors, needs 1 byte and still takes a whole sector.
    m_bitmapSectors = ((m_sectorsPerBlock + 7) / 8 + 511) / 512;
    m_bitmap.assign(m_bitmapSectors * VHD_SECTOR_SIZE, 0);
    m_bitmapBlock = kNone;
    m_pos = 0;
    return 0;
}

// Makes a block current: loads its sector bitmap, which BitSet then answers from, and puts m_pos
// at the block's start. An absent block cannot be made current. Once the table lookup is reached,
// a failure leaves no bitmap loaded and m_pos at 0; a block number past the table changes nothing.
DWORD CDynVHDFile::PositionBlock(ULONGLONG block) {
    if (block >= m_bat.size()) return VHDFILE_E_GENERAL;
    const uint64_t bs = BlockSize();
    // Both must hold, because the zero-filling Read moves m_pos without loading a bitmap. On this
    // way out m_pos stays where it is inside the block and is not moved to its start.
    if (m_bitmapBlock == block && m_pos / bs == block) return 0;
    // Forgotten before the read, since a failed or short one can leave m_bitmap half overwritten.
    m_bitmapBlock = kNone;
    const auto fail = [&](DWORD code) {
        m_pos = 0;
        return code;
    };
    if (m_bat[block] == VHD_BAT_UNUSED) {
        CLogStream(__FUNCTION__, __LINE__, VHDFILE_E_SHORT_BITMAP, kLogInfo)
            << "Normal VHD::Position block, read bitmap failed, rc = " << VHDFILE_E_SHORT_BITMAP;
        return fail(VHDFILE_E_SHORT_BITMAP);
    }
    size_t got = 0;
    // A table entry is the sector where the block's bitmap begins; the block's data is reached
    // through DataOffset.
    const DWORD rc =
        m_file->ReadAt(static_cast<uint64_t>(m_bat[block]) * VHD_SECTOR_SIZE, m_bitmap.data(), m_bitmap.size(), &got);
    if (rc != 0) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Normal VHD::Position block, read file failed, rc = " << rc;
        return fail(rc);
    }
    if (got != m_bitmap.size()) {
        CLogStream(__FUNCTION__, __LINE__, VHDFILE_E_SHORT_BITMAP, kLogInfo)
            << "Normal VHD::Position block, read bitmap failed, rc = " << VHDFILE_E_SHORT_BITMAP;
        return fail(VHDFILE_E_SHORT_BITMAP);
    }
    m_bitmapBlock = block;
    m_pos = block * bs;
    return 0;
}

DWORD CDynVHDFile::SetPos(ULONGLONG offset) {
    if (offset % 512 != 0) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "Normal VHD::Set pos:: invalid range or offset, offset = " << offset;
        return VHDFILE_E_BAD_ARGUMENT;
    }
    const ULONGLONG block = offset / BlockSize();
    // PositionBlock leaves m_pos at the start of a newly loaded block, so the exact offset is set
    // after it. For 2,098,176 with 2 MiB blocks, block 1 is loaded at 2,097,152 and m_pos then
    // moves 1,024 further.
    const DWORD rc = PositionBlock(block);
    if (rc == 0) {
        m_pos = offset;
        return 0;
    }
    // What the second attempt loads depends on the failure: after a failed load m_pos is 0 and
    // block 0 is tried; after an offset past the table m_pos is unchanged and its old block is
    // tried.
    CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
        << "Normal VHD::Set pos failed, blkidx = " << block << ", rc = " << rc;
    (void)PositionBlock(m_pos / BlockSize());  // one attempt to stand on a block again; the first failure is the answer
    return rc;
}

DWORD CDynVHDFile::Read(void* buffer, DWORD size, ByteRange* got, ULONGLONG offset) {
    const uint64_t disk = DiskSize();
    bool nothing = true;
    if (const DWORD rc = BeginRangedRead(buffer, size, got, m_pos, disk, "Normal VHD", &offset, &nothing)) return rc;
    if (nothing) return 0;
    BYTE* out = static_cast<BYTE*>(buffer);
    const uint64_t bs = BlockSize();
    const uint64_t spb = m_sectorsPerBlock;
    uint64_t done = 0;
    DWORD rc = 0;
    // Returns the first run of held sectors at or after the offset, across blocks if it goes on.
    // With 4,096-byte blocks, sectors 5 to 7 of block 0 and 0 to 1 of block 1 set, a read of 8,192
    // bytes from 1,536 starts looking at sector 3, reads 1,536 bytes from sector 5, then 1,024
    // from block 1. It reports offset 2,560 and length 2,560, and m_pos ends at 5,120.
    for (uint64_t block = offset / bs; block < m_bat.size() && block * bs < disk && done < size; ++block) {
        if (m_bat[block] == VHD_BAT_UNUSED) {
            if (done > 0) break;
            continue;
        }
        rc = PositionBlock(block);
        if (rc != 0) break;
        // The sectors of this block still inside the disk.
        const uint64_t lastSector = std::min<uint64_t>(spb, (disk - block * bs) / 512);
        uint64_t s;
        if (done == 0) {
            s = block == offset / bs ? (offset % bs) / 512 : 0;
            while (s < lastSector && !BitSet(s)) ++s;
            // Nothing held in the rest of this block: the search goes on in the next one, from its
            // sector 0.
            if (s >= lastSector) continue;
        } else {
            // The run can only go on if the next block's first sector is held as well; otherwise
            // it ended with the block before.
            s = 0;
            if (!BitSet(0)) break;
        }
        // e stops at the first clear bit, at the end of the disk or when the buffer is full. With
        // size 1,024 and nothing read yet, it stops after 2 sectors.
        uint64_t e = s;
        while (e < lastSector && BitSet(e) && done + (e - s) * 512 < size) ++e;
        const uint64_t bytes = (e - s) * 512;
        size_t read = 0;
        rc = m_file->ReadAt(DataOffset(block, s), out + done, bytes, &read);
        if (rc == 0 && read != bytes) rc = VHDFILE_E_SHORT_DATA;
        if (rc != 0) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Read file failed, rc = " << rc;
            break;
        }
        if (done == 0) got->Offset = static_cast<int64_t>(block * bs + s * 512);
        done += bytes;
        m_pos = block * bs + e * 512;
        if (e < spb) break;  // the run ended inside the block
    }
    // Set on failure too: the length then covers the pieces that were read in full before it.
    got->Length = static_cast<int64_t>(done);
    return rc;
}

DWORD CDynVHDFile::Read(void* buffer, DWORD size, DWORD* bytesRead, ULONGLONG offset) {
    if (!bytesRead || !buffer) return VHDFILE_E_INVALIDARG;
    *bytesRead = 0;
    if (offset == kCurrentPosition) offset = m_pos;
    if (offset % 512 != 0 || size % 512 != 0) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "Normal VHD::Read2:: invalid range or offset, cb2Read = " << size << ", offset = " << offset;
        return VHDFILE_E_BAD_ARGUMENT;
    }
    const uint64_t disk = DiskSize();
    if (offset >= disk) return 0;
    const uint64_t want = std::min<uint64_t>(size, disk - offset);
    const uint64_t bs = BlockSize();
    BYTE* out = static_cast<BYTE*>(buffer);
    uint64_t done = 0;
    // Goes by the table alone: an absent block gives zeros, and a present block's sectors are
    // returned as they lie in the file, whatever its sector bitmap says. On a failure *bytesRead
    // stays 0 and m_pos does not move, though the buffer may be partly filled.
    while (done < want) {
        const uint64_t pos = offset + done;
        const uint64_t block = pos / bs;
        if (block >= m_bat.size()) break;
        const uint64_t inBlock = pos % bs;
        const uint64_t n = std::min(bs - inBlock, want - done);
        if (m_bat[block] == VHD_BAT_UNUSED) {
            std::memset(out + done, 0, n);
        } else {
            size_t read = 0;
            const uint64_t at = DataOffset(block, inBlock / 512);
            const DWORD rc = m_file->ReadAt(at, out + done, n, &read);
            if (rc != 0) {
                CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                    << "Normal VHD::Read2, read file failed, rc = " << rc << ", pos = " << at << ", len = " << n;
                return rc;
            }
            if (read != n) return VHDFILE_E_SHORT_DATA;
        }
        done += n;
    }
    *bytesRead = static_cast<DWORD>(done);
    // m_bitmapBlock is left as it is, so it may now name another block than the one m_pos stands
    // in; PositionBlock tests for that.
    m_pos = offset + done;
    return 0;
}

DWORD CDynVHDFile::GetBitmap(int64_t startSector, int32_t byteCount, SectorBitmap* bitmap) {
    if (startSector < 0 || byteCount < 0 || !bitmap) return VHDFILE_E_INVALIDARG;
    bitmap->FirstSector = 0;
    bitmap->SectorCount = 0;
    if (byteCount == 0) return 0;
    // Rounded down to a whole byte: a question for sector 13 is answered from sector 8, as
    // FirstSector tells.
    const uint64_t first = static_cast<uint64_t>(startSector) & ~7ull;
    const uint64_t end = std::min<uint64_t>(first + static_cast<uint64_t>(byteCount) * 8, DiskSize() / 512);
    const uint64_t spb = m_sectorsPerBlock;
    DWORD rc = 0;
    for (uint64_t s = first; s < end;) {
        const uint64_t block = s / spb;
        if (block >= m_bat.size()) break;
        // Blocks are a power of two of at least 8 sectors, so each piece starts on a byte of Bits
        // and pieces of two blocks never share one.
        const uint64_t stop = std::min((block + 1) * spb, end);
        const uint64_t bytes = (stop - s + 7) / 8;
        BYTE* into = bitmap->Bits + (s - first) / 8;
        if (m_bat[block] == VHD_BAT_UNUSED) {
            std::memset(into, 0, bytes);
        } else {
            size_t got = 0;
            // The bits are copied from the file in its own bit order, without passing through
            // m_bitmap, so the current block and m_pos stay as they were. With 2 MiB blocks,
            // sector 4,104 is the ninth of block 1, and its bit is in byte 1 of that block's
            // bitmap.
            rc = m_file->ReadAt(static_cast<uint64_t>(m_bat[block]) * 512 + (s - block * spb) / 8, into, bytes, &got);
            if (rc != 0) {
                CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                    << "Normal VHD::GetBitmap, read file failed, rc = " << rc;
                break;
            }
            if (got != bytes) {
                rc = VHDFILE_E_SHORT_BITMAP;
                CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                    << "Normal VHD::GetBitmap, read bitmap failed, rc = " << rc;
                break;
            }
        }
        s = stop;
    }
    bitmap->FirstSector = first;
    bitmap->SectorCount = end > first ? end - first : 0;
    return rc;
}

DWORD CDynVHDFile::QueryRange(const ByteRange* question, ByteRange* runs, int32_t* count) {
    if (!question || !runs || !count) return VHDFILE_E_BAD_ARGUMENT;
    if (question->Offset < 0 || question->Length < 0) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "Normal VHD::query range, input negative range, range->offset = " << question->Offset
            << ", len = " << question->Length;
        return VHDFILE_E_INVALIDARG;
    }
    const int32_t capacity = *count;
    uint64_t start = 0, end = 0;
    if (!QuestionInsideDisk(*question, DiskSize(), &start, &end)) {
        *count = 0;
        return 0;
    }
    const uint64_t bs = BlockSize();
    const uint64_t spb = m_sectorsPerBlock;
    int32_t found = 0;
    for (uint64_t block = start / bs; block * bs < end && block < m_bat.size(); ++block) {
        if (m_bat[block] == VHD_BAT_UNUSED) continue;
        // Needed for BitSet below. It also moves m_pos to the start of each block that it loads.
        const DWORD rc = PositionBlock(block);
        if (rc != 0) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Normal VHD::query range, position block failed, blk = " << block << ", rc = " << rc;
            *count = found;
            return rc;
        }
        const uint64_t from = block == start / bs ? (start % bs) / 512 : 0;
        const uint64_t to = std::min(spb, (end - block * bs) / 512);  // a run ends on a whole sector
        bool open = false;
        uint64_t runStart = 0;
        // Goes one step past the last sector, so that a run reaching the end of the block is
        // closed by the same branch as any other; s < to is tested first, so BitSet is not asked
        // about that extra step. Runs therefore do not join across blocks: with 4,096-byte blocks,
        // sectors 5 to 7 of block 0 and 0 to 1 of block 1 give {2560, 1536} and {4096, 1024}.
        for (uint64_t s = from; s <= to; ++s) {
            const bool set = s < to && BitSet(s);
            if (set && !open) {
                // Tested when a run opens, so that the store below has a free element.
                if (found == capacity) return VHDFILE_E_MORE_RUNS;
                runStart = s;
                open = true;
            } else if (!set && open) {
                runs[found++] = ByteRange{static_cast<int64_t>(block * bs + runStart * 512),
                                          static_cast<int64_t>((s - runStart) * 512)};
                open = false;
            }
        }
    }
    *count = found;
    return 0;
}

// Judged by the footer in memory, so the answer follows a change made by SetCreatorCookie.
DWORD CDynVHDFile::GetFormat() {
    if (std::memcmp(m_footer.Cookie, "conectix", 8) == 0) return kVhdFormatConectix;
    if (std::memcmp(m_footer.Cookie, "DdDdDdDd", 8) == 0) return kVhdFormatDdDd;
    return kVhdFormatOther;
}

DWORD CDynVHDFile::GetGeometry(DISK_GEOMETRY* geometry) {
    if (!geometry) return VHDFILE_E_INVALIDARG;
    // One number holds all three values: 0x03FF103F means 1,023 cylinders, 16 tracks per cylinder
    // and 63 sectors per track.
    const DWORD g = m_footer.DiskGeometry;
    geometry->Cylinders = g >> 16;
    geometry->MediaType = 12;  // fixed media
    geometry->TracksPerCylinder = (g >> 8) & 0xFF;
    geometry->SectorsPerTrack = g & 0xFF;
    geometry->BytesPerSector = 512;
    return 0;
}

DWORD CDynVHDFile::GetUniqueID(BYTE* id16) {
    if (!id16) return VHDFILE_E_INVALIDARG;
    std::memcpy(id16, &m_footer.UniqueId, 16);
    return 0;
}

DWORD CDynVHDFile::GetFooter(BYTE* footer) {
    if (!footer) return VHDFILE_E_BAD_ARGUMENT;
    // The caller's buffer must hold a whole footer. It receives the numbers in the order the
    // reader works with, not as they lie in the file.
    std::memcpy(footer, &m_footer, sizeof(m_footer));
    return 0;
}

DWORD CDynVHDFile::GetDynamicHeader(BYTE* header) {
    if (!header) return VHDFILE_E_BAD_ARGUMENT;
    std::memcpy(header, &m_header, sizeof(m_header));
    return 0;
}

DWORD CDynVHDFile::SetCreatorCookie(const char* cookie) {
    if (!cookie) return VHDFILE_E_BAD_ARGUMENT;
    std::memset(m_footer.Cookie, 0, sizeof(m_footer.Cookie));
    // A short cookie is padded with the zeros set above; a longer one is cut to the field, which
    // then has no ending zero.
    std::memcpy(m_footer.Cookie, cookie, strnlen(cookie, sizeof(m_footer.Cookie)));
    m_footer.Checksum = VhdFooterChecksum(m_footer);
    // Only the copy is swapped, since m_footer has to stay in the reader's order for the other
    // calls.
    VHD_FOOTER copy = m_footer;
    SwapVHDFooter(&copy);
    DWORD written = 0;
    // The footer is kept twice, at the start of the file and in its last 512 bytes. A failure on
    // the first copy is only logged and the call goes on; the result returned is that of the
    // trailing one.
    DWORD rc = WriteFileAndPreserveTimePos(*m_file, &copy, sizeof(copy), &written, 0);
    if (rc != 0)
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "NormalVHD::set creator cookie:: failed to update creator to file, rc = " << rc;
    else if (written != sizeof(copy))
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "NormalVHD::set creator cookie::to write " << 512 << " bytes, only write " << written << " bytes";
    uint64_t fileSize = 0;
    rc = m_file->GetSize(&fileSize);
    if (rc != 0 || fileSize < 512) {
        if (rc == 0) rc = VHDFILE_E_GENERAL;
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "NormalVHD::set creator cookie::position trailer footer failed, rc = " << rc;
        return rc;
    }
    rc = WriteFileAndPreserveTimePos(*m_file, &copy, sizeof(copy), &written, fileSize - 512);
    if (rc != 0) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "NormalVHD::set creator cookie2:: failed to update creator to file, rc = " << rc;
        return rc;
    }
    if (written != sizeof(copy)) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "NormalVHD::set creator cookie2::to write " << 512 << " bytes, only write " << written << " bytes";
        return VHDFILE_E_FOOTER_WRITE;
    }
    return 0;
}

// Fixed answers that ignore the arguments; CDiffVHDFile replaces all four.
DWORD CDynVHDFile::GetParentPath(INT, char16_t**) { return VHDFILE_E_NO_PARENT_GET; }
DWORD CDynVHDFile::SetParentPath(INT, const wchar_t*) { return VHDFILE_E_NO_PARENT_SET; }
DWORD CDynVHDFile::GetParentTimestamp(DWORD*) { return VHDFILE_E_DYN_GET_STAMP; }
DWORD CDynVHDFile::SetParentTimestamp(DWORD) { return VHDFILE_E_DYN_SET_STAMP; }

// The last step of every change to the header fields. The checksum is taken before the swap, as
// LoadHeaders expects it, and the copy goes back to the offset LoadHeaders read it from. The text
// in who only opens the log lines.
DWORD CDynVHDFile::WriteDynamicHeader(const char* who) {
    m_header.Checksum = VhdHeaderChecksum(m_header);
    VHD_DYNAMIC_HEADER copy = m_header;
    SwapVHDDynamicHeader(&copy);
    DWORD written = 0;
    const DWORD rc = WriteFileAndPreserveTimePos(*m_file, &copy, sizeof(copy), &written, m_footer.DataOffset);
    if (rc != 0) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << who << " failed to update header, rc = " << rc;
        return rc;
    }
    if (written != sizeof(copy)) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << who << "to write " << 1024 << " bytes, only write " << written << " bytes";
        return VHDFILE_E_SHORT_WRITE;
    }
    return 0;
}

namespace {

// Any kind but the absolute one gets the relative code, so callers test the kind first.
const char* LocatorCode(INT kind) { return kind == kParentPathAbsolute ? "W2ku" : "W2ru"; }

// Gives the first match if a code occurs twice, and -1 if it does not occur.
int FindLocator(const VHD_DYNAMIC_HEADER& h, const char* code) {
    for (int i = 0; i < static_cast<int>(VHD_LOCATOR_COUNT); ++i)
        if (std::memcmp(h.ParentLocatorEntries[i].PlatformCode, code, 4) == 0) return i;
    return -1;
}

// Offset and space are kept, so SetParentPath can later put a new text into the same room of the
// file.
void ClearLocator(VHD_PARENT_LOCATOR& l) {
    std::memset(l.PlatformCode, 0, sizeof(l.PlatformCode));
    l.PlatformDataLength = 0;
}

}  // namespace

DWORD CDiffVHDFile::GetParentPath(INT kind, char16_t** path) {
    if (kind != kParentPathAbsolute && kind != kParentPathRelative) return VHDFILE_E_PATH_KIND;
    if (!path) return VHDFILE_E_BAD_ARGUMENT;
    const int i = FindLocator(m_header, LocatorCode(kind));
    if (i < 0) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "DiffVHD::get parent path, cannot find the locator, type = " << kind;
        return VHDFILE_E_NO_LOCATOR;
    }
    const VHD_PARENT_LOCATOR& l = m_header.ParentLocatorEntries[i];
    // The text is read in whole sectors: 150 bytes of path are read as 512. PlatformDataSpace is
    // taken as a number of bytes here.
    const uint64_t length = RoundUp512(l.PlatformDataLength);
    uint64_t fileSize = 0;
    // With a size of 0 the test below refuses any text that is not empty.
    if (m_file->GetSize(&fileSize) != 0) fileSize = 0;
    if (length > l.PlatformDataSpace || l.PlatformDataOffset > fileSize || length > fileSize - l.PlatformDataOffset)
        return VHDFILE_E_GENERAL;
    // Two zero units behind the text, so it always ends.
    BYTE* buffer = new (std::nothrow) BYTE[length + 2]();
    if (!buffer) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "DIffVHD::get parent path, out of memory, len = " << length << " bytes";
        return VHDFILE_E_NO_MEMORY;
    }
    size_t got = 0;
    const DWORD rc = m_file->ReadAt(l.PlatformDataOffset, buffer, length, &got);
    if (rc != 0 || got != length) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "DIffVHD::get parent path, read path failed, rc = " << rc;
        delete[] buffer;
        return rc != 0 ? rc : VHDFILE_E_LOCATOR_SEEK;
    }
    // What follows the text in its last sector comes from the file and need not be zero; without
    // this it would read as more path. The array then passes to the caller.
    std::memset(buffer + std::min<uint64_t>(l.PlatformDataLength, length), 0,
                length - std::min<uint64_t>(l.PlatformDataLength, length));
    *path = reinterpret_cast<char16_t*>(buffer);
    return 0;
}

DWORD CDiffVHDFile::SetParentPath(INT kind, const wchar_t* path) {
    if (kind != kParentPathAbsolute && kind != kParentPathRelative) return VHDFILE_E_PATH_KIND;
    const char* code = LocatorCode(kind);
    // Looked up before the loop below clears locators. That loop touches only the two other codes,
    // so i stays valid, and the entries it clears can be chosen as free ones further down.
    int i = FindLocator(m_header, code);
    for (auto& l : m_header.ParentLocatorEntries)
        if (std::memcmp(l.PlatformCode, "Wi2k", 4) == 0 || std::memcmp(l.PlatformCode, "Wi2r", 4) == 0) ClearLocator(l);
    if (!path) {
        if (i >= 0) ClearLocator(m_header.ParentLocatorEntries[i]);
        // The parent's name stays as long as any locator is left, because the other kind of path
        // may still lead to the parent.
        bool any = false;
        for (const auto& l : m_header.ParentLocatorEntries) any = any || l.PlatformCode[0] != 0;
        if (!any) std::memset(m_header.ParentUnicodeName, 0, sizeof(m_header.ParentUnicodeName));
        return WriteDynamicHeader("DIffVHD::set parent path::");
    }
    if (i < 0) {
        // If no entry is free, the last one is taken over.
        i = static_cast<int>(VHD_LOCATOR_COUNT) - 1;
        for (int k = 0; k < static_cast<int>(VHD_LOCATOR_COUNT); ++k) {
            if (m_header.ParentLocatorEntries[k].PlatformCode[0] == 0 &&
                std::memcmp(m_header.ParentLocatorEntries[k].PlatformCode, "\0\0\0\0", 4) == 0) {
                i = k;
                break;
            }
        }
    }
    VHD_PARENT_LOCATOR& l = m_header.ParentLocatorEntries[i];
    const std::u16string units = plat::ToU16(path);
    // The added unit is the ending zero: 255 units fill exactly 512 bytes, 256 need 514 and take
    // 1,024.
    const uint64_t room = RoundUp512((units.size() + 1) * 2);
    std::vector<BYTE> data;
    try {
        data.assign(room, 0);
    } catch (const std::bad_alloc&) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "DIffVHD::set parent path::not enough memory, len = " << room;
        return VHDFILE_E_NO_MEMORY;
    }
    for (size_t k = 0; k < units.size(); ++k) plat::StoreLe<uint16_t>(&data[2 * k], units[k]);  // UTF-16LE
    bool moved = false;
    // An entry with enough room is overwritten in place. Otherwise the text goes where the
    // trailing footer stands and the footer is written again behind it: with a file of 10,240
    // bytes and 512 of text, the text lies at 9,728, the footer moves to 10,240 and the file ends
    // at 10,752.
    if (l.PlatformDataSpace < room || l.PlatformDataOffset == 0) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "DIffVHD::set parent path::space is not enough to occupy the input path, len = " << room
            << ", space = " << l.PlatformDataSpace;
        uint64_t fileSize = 0;
        const DWORD rc = m_file->GetSize(&fileSize);
        if (rc != 0 || fileSize < 512) return rc != 0 ? rc : VHDFILE_E_GENERAL;
        l.PlatformDataOffset = fileSize - 512;
        l.PlatformDataSpace = static_cast<DWORD>(room);
        moved = true;
    }
    DWORD written = 0;
    DWORD rc =
        WriteFileAndPreserveTimePos(*m_file, data.data(), static_cast<DWORD>(room), &written, l.PlatformDataOffset);
    // A write can succeed and still be short, so the count is tested separately.
    if (rc == 0 && written != room) rc = VHDFILE_E_SHORT_WRITE;
    if (rc != 0) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "DIffVHD::set parent path:: update into file failed, rc = " << rc
            << ", offset = " << l.PlatformDataOffset;
        return rc;
    }
    // The entry gets its code and length only after the text is in the file. The length leaves out
    // the ending zero.
    std::memcpy(l.PlatformCode, code, 4);
    l.PlatformDataLength = static_cast<DWORD>(units.size() * 2);
    // Keeps what follows the last backslash: C:\vm\base.vhd gives base.vhd, and a path without one
    // is taken whole.
    const size_t slash = units.find_last_of(u'\\');
    std::u16string name = slash == std::u16string::npos ? units : units.substr(slash + 1);
    // Cut to 255 units, so that the 256-unit field still ends in a zero.
    if (name.size() > 255) name.resize(255);
    std::memset(m_header.ParentUnicodeName, 0, sizeof(m_header.ParentUnicodeName));
    std::memcpy(m_header.ParentUnicodeName, name.data(), name.size() * 2);
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
        << "DIffVHD::set parent path::parent new name = " << plat::FromU16(name);
    // The text has just replaced the trailing footer, so the file needs a new one as its last 512
    // bytes.
    if (moved) {
        VHD_FOOTER copy = m_footer;
        SwapVHDFooter(&copy);
        const uint64_t at = l.PlatformDataOffset + l.PlatformDataSpace;
        rc = WriteFileAndPreserveTimePos(*m_file, &copy, sizeof(copy), &written, at);
        if (rc == 0 && written != sizeof(copy)) rc = VHDFILE_E_FOOTER_WRITE;
        if (rc != 0) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "DIffVHD::set parent path::write new footer failed, rc = " << rc << ", offset = " << at;
            return rc;
        }
    }
    // The header goes last, so that it points to a moved text only once that text and the footer
    // behind it are written.
    return WriteDynamicHeader("DIffVHD::set parent path::");
}

DWORD CDiffVHDFile::GetParentTimestamp(DWORD* stamp) {
    if (!stamp) return VHDFILE_E_BAD_ARGUMENT;
    *stamp = m_header.ParentTimeStamp;
    return 0;
}

DWORD CDiffVHDFile::SetParentTimestamp(DWORD stamp) {
    // Stored as given, with no conversion of the time; only the byte order changes on the way to
    // the file.
    m_header.ParentTimeStamp = stamp;
    return WriteDynamicHeader("DIffVHD::set parent time::");
}
