// The native image reader. The header is checked here with the reader's own
// codes; the block index, the encryption and the stored records are the
// native image object's (opened on this file alone), whose codes are turned
// into the reader's at the two places that call it.
#include "Readers/DynVHD2File.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Log/LogStream.h"
#include "Readers/ReaderCommon.h"
#include "Text.h"

namespace {

// Serves queries and reads on one native disk image file, with or without a parent. Init opens the
// file, checks the header and then opens the image object; only after that can blocks be looked
// up. Queries and reads walk the disk block by block: GetSIBat fetches the index entry, Present
// decides whether this file holds the block, and ReadOneBlock decodes it, for a whole block into
// the caller's buffer, for a part into the one-block cache. SetPos and both Reads share m_pos. The
// value below marks the cache as empty.
constexpr ULONGLONG kNone = ~0ull;

// The image object's codes of an open, as the reader reports them.
DWORD OpenCode(DWORD rc) {
    // A code without a case goes out unchanged, so a caller of Init can also meet the image
    // object's own codes.
    switch (rc) {
        case VHD2_ERR_NO_SPACE:
            return VHDFILE_E_NO_SPACE;
        case VHD2_ERR_OPEN:
            return VHDFILE_E_OPEN;
        case VHD2_ERR_CHECKSUM:
            return VHDFILE_E_CHECKSUM;
        case VHD2_ERR_MAGIC:
            return VHDFILE_E_CHECKSUM;  // header fields that do not fit the file
        default:
            return rc;
    }
}

// The image object's codes of a block read, as the reader reports them.
DWORD BlockCode(DWORD rc) {
    switch (rc) {
        case VHD2_ERR_CHECKSUM:
            return VHDFILE_E_CHECKSUM;
        case VHD2_ERR_DECODE:
            return 1;  // the record does not decrypt or uncompress to a block
        default:
            return rc;
    }
}

}  // namespace

CDynVHD2File::CDynVHD2File() : CDiskFileReader("VHD2") { m_header.Clear(); }

CDynVHD2File::~CDynVHD2File() {
    if (m_image) (void)m_image->Close();  // a reader changes nothing the close could lose
}

DWORD CDynVHD2File::Init(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, const BYTE* encryption) {
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
        << "Enter VHD2::Init, path = " << (path ? path : L"") << ", create disp = " << disposition;
    // Reset before anything can fail, so that the cache cannot answer with a block of an image
    // opened earlier on this object.
    m_cachedBlock = kNone;
    // The caller's record must be at least as long as m_enc, since that many bytes are copied from
    // it.
    if (encryption)
        std::memcpy(&m_enc, encryption, sizeof(m_enc));
    else
        std::memset(&m_enc, 0, sizeof(m_enc));
    if (!path) return VHDFILE_E_BAD_ARGUMENT;
    m_path = path;
    m_access = access;
    // The platform's code for a failed open goes to the log only; the caller gets VHDFILE_E_OPEN
    // whatever the cause.
    DWORD rc = plat::Fs().Open(m_path, ReaderOpenMode(access, share, false), &m_file);
    if (rc != 0) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "VHD2::Init::Open file failed, file = " << m_path << ", rc = " << rc;
        m_file.reset();
        return VHDFILE_E_OPEN;
    }
    rc = ReadFileHeader();
    if (rc != 0) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "VHD2::Init::Read File Header failed, file = " << m_path << ", rc = " << rc;
        return rc;
    }
    // The header's type and algorithm replace those of the caller's record. This has to stand
    // between the two calls: ReadFileHeader supplies the values, and OpenImage goes by usEncType
    // when it decides whether to hand the record to the image object.
    m_enc.usEncType = m_header.EncType();
    m_enc.ucEncAlg = m_header.EncAlgorithm();
    rc = OpenImage();
    if (rc != 0) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "VHD2::Init::Split SIBAT failed, file = " << m_path << ", rc = " << rc;
        return rc;
    }
    // FillCache passes this vector's size on as the buffer size, and ReadOneBlock refuses a buffer
    // smaller than a block, so every read of part of a block depends on this line.
    m_cache.assign(BlockSize(), 0);
    return 0;
}

DWORD CDynVHD2File::ReadFileHeader() {
    size_t got = 0;
    const DWORD rc = m_file->ReadAt(0, m_header.bytes, VHD2_HEADER_SIZE, &got);
    if (rc != 0) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "VHD2::ReadHeader, read failed, rc = " << rc;
        return VHDFILE_E_SHORT_HEADER;
    }
    if (got != VHD2_HEADER_SIZE) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "VHD2::ReadHeader, read failed2, dwRead = " << static_cast<ULONGLONG>(got) << ", rc = " << 0;
        return VHDFILE_E_SHORT_HEADER;
    }
    if (!m_header.HasMagic()) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "VHD2::ReadHeader, error magic, magic = " << static_cast<ULONGLONG>(m_header.MagicAsNumber());
        return VHDFILE_E_MAGIC;
    }
    if (!m_header.ChecksumMatches()) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "VHD2::ReadHeader, error checksum";
        return VHDFILE_E_CHECKSUM;
    }
    // From here on the header in memory carries a zero checksum field, and Header() shows it so.
    m_header.SetChecksum(0);
    // The checksum proves the header whole, not that its numbers fit. An index
    // with fewer entries than the disk has blocks would leave blocks without
    // an entry: that is a damaged image, never a block "found" past the index.
    const ULONGLONG blocks = m_header.BlockCount();
    // Dividing the index size, instead of multiplying the block count, cannot overflow and drops a
    // partial last entry: an index one byte short counts as one entry fewer and is refused. A
    // block size of 0 must stop here too, because the reads divide by it.
    if (m_header.BlockSize() == 0 || m_header.BATSize() / SIBAT_ENTRY_SIZE < blocks) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "VHD2::ReadHeader, index size " << static_cast<ULONGLONG>(m_header.BATSize()) << " too small for "
            << blocks << " blocks, file = " << m_path;
        return VHDFILE_E_INDEX_SIZE;
    }
    uint64_t length = 0;
    // When the size cannot be had, Init goes on with the largest value as the file length.
    if (m_file->GetSize(&length) != 0) length = UINT64_MAX;
    if (const char* field = Vhd2HeaderBoundsError(m_header, length)) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "VHD2::ReadHeader, header field " << field << " out of bounds, file = " << m_path;
        // The code depends on the field's name as text: a name containing BAT reports the index,
        // any other a damaged header. Renaming a field in Vhd2HeaderBoundsError can therefore
        // change what a caller sees.
        return std::strstr(field, "BAT") ? VHDFILE_E_INDEX_SIZE : VHDFILE_E_CHECKSUM;
    }
    return 0;
}

DWORD CDynVHD2File::OpenImage() {
    m_image = std::make_unique<CDynamicVHD2>();
    if (m_enc.usEncType != 0) (void)m_image->SetVHDEncInfo(&m_enc);  // FALSE only for a null record
    VHD2_CREATE_PARAMS params{};
    // Opened in raw access, the image reads no block at open (a damaged block
    // fails its own reads, not the reader's Init) and leaves the cipher to
    // the set-up below, which checks the session password against the image.
    // On a snapshot volume the index goes to the conversion's local folder.
    std::wstring indexFolder;
    DWORD rc = StandbyIndexFolder(m_path, L"VHD2::SplitSIBat", &indexFolder);
    if (rc != 0) return rc;
    m_image->SetRawAccess(1);
    rc = m_image->CreateEx(m_path.c_str(), VHD2_MODE_OPEN | VHD2_FLAG_IMAGE_ALONE, &params,
                           indexFolder.empty() ? nullptr : indexFolder.c_str(), 1);
    // Raw access covers the open alone. It is switched off on success and failure alike, before
    // InitEncrypt and before the first block read.
    m_image->SetRawAccess(0);
    if (rc == 0) rc = m_image->InitEncrypt();
    if (rc != 0) {
        (void)m_image->Close();  // releases what the failed open holds
        // With m_image null again, GetSIBat and ReadOneBlock refuse their calls and the destructor
        // does not close the image a second time.
        m_image.reset();
        return OpenCode(rc);
    }
    const auto& chain = m_image->DiskList();
    // Tested here because later calls take it for granted: GetSIBat uses the first disk's
    // hIndexFile and ReadOneBlock copies from DecodedBlock(), neither with a test of its own.
    if (chain.empty() || !chain[0].hIndexFile || !m_image->DecodedBlock()) return VHDFILE_E_GENERAL;
    return 0;
}

DWORD CDynVHD2File::GetSIBat(ULONGLONG block, SIBAT_ENTRY* entry) {
    *entry = SIBAT_UNWRITTEN;
    if (!m_image) return VHDFILE_E_GENERAL;
    // Blocks count from 0: of 100 blocks, 99 is the last one accepted.
    if (block >= BlockCount()) return VHDFILE_E_INDEX_SIZE;
    return m_image->GetSIBat(m_image->DiskList()[0].hIndexFile, static_cast<DWORD>(block), entry);
}

DWORD CDynVHD2File::ReadOneBlock(ULONGLONG block, const SIBAT_ENTRY& entry, BYTE* buffer, DWORD bufferSize) {
    // A larger buffer is accepted, but exactly BlockSize() bytes are written on success, even for
    // a last block that reaches past the end of the disk.
    if (!buffer || bufferSize < BlockSize()) return VHDFILE_E_BAD_ARGUMENT;
    if (!Present(entry)) return VHDFILE_E_NOT_HERE;
    if (!m_image) return VHDFILE_E_GENERAL;
    // The product is formed in 64 bits: block 5,000 of 2 MiB blocks starts at byte 10,485,760,000,
    // more than a DWORD holds. The image object's ReadOneBlock takes no block number, so this seek
    // is what selects the block.
    DWORD rc = m_image->Seek(static_cast<LONGLONG>(block * BlockSize()), nullptr, 0);
    SIBAT_ENTRY read = SIBAT_UNWRITTEN;
    if (rc == 0) rc = m_image->ReadOneBlock(&read);
    if (rc != 0) {
        rc = BlockCode(rc);
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "VHD2::ReadOneBlock failed, file=" << m_path << ", idx = " << block << ", SI = " << entry.dwIndex
            << ", BAT = " << entry.ullSector << ", rc = " << rc;
        return rc;
    }
    // The image object hands back an entry of its own for the block. If it differs from the
    // caller's, the decoded bytes are refused instead of copied.
    if (read.dwIndex != entry.dwIndex || read.ullSector != entry.ullSector) return VHDFILE_E_GENERAL;
    std::memcpy(buffer, m_image->DecodedBlock(), BlockSize());
    return 0;
}

DWORD CDynVHD2File::FillCache(ULONGLONG block, const SIBAT_ENTRY& entry) {
    // A hit rests on the block number alone; the entry is not compared.
    if (m_cachedBlock == block) return 0;
    // Dropped before the read, so that after a failure the cache names no block and the next call
    // reads again.
    m_cachedBlock = kNone;
    const DWORD rc = ReadOneBlock(block, entry, m_cache.data(), static_cast<DWORD>(m_cache.size()));
    if (rc == 0) m_cachedBlock = block;
    return rc;
}

// One bit stands for one sector, but the answer is made per block: all sectors of a present block
// are reported as held.
DWORD CDynVHD2File::GetBitmap(int64_t startSector, int32_t byteCount, SectorBitmap* bitmap) {
    if (startSector < 0 || byteCount < 0 || !bitmap) return VHDFILE_E_INVALIDARG;
    // Rounded down so that the first bit starts a byte. Asked for 2 bytes from sector 13, the
    // answer covers sectors 8 to 23 if the disk is that long, so the caller has to go by
    // FirstSector and not by its own start.
    const uint64_t first = static_cast<uint64_t>(startSector) & ~7ull;
    const uint64_t diskSectors = DiskSize() / 512;
    const uint64_t end = std::min<uint64_t>(first + static_cast<uint64_t>(byteCount) * 8, diskSectors);
    bitmap->FirstSector = first;
    bitmap->SectorCount = end > first ? end - first : 0;
    const uint64_t perBlock = BlockSize() / 512;
    for (uint64_t s = first; s < end;) {
        const uint64_t block = s / perBlock;
        // Each round covers the rest of a block or of the request, whichever ends first. With 8
        // sectors a block and first = 8, block 1 fills byte 0 of Bits and block 2 fills byte 1.
        const uint64_t stop = std::min((block + 1) * perBlock, end);
        SIBAT_ENTRY e = SIBAT_UNWRITTEN;
        const DWORD rc = GetSIBat(block, &e);
        if (rc != 0) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "VHD2::GetBitmap, GetSIBat failed, blkIdx = " << block << ", rc = " << rc;
            // A failure withdraws the whole answer: some bytes of Bits may already be set, but the
            // count of 0 covers none of them.
            bitmap->FirstSector = 0;
            bitmap->SectorCount = 0;
            return rc;
        }
        const uint64_t bytes = (stop - s + 7) / 8;
        std::memset(bitmap->Bits + (s - first) / 8, Present(e) ? 0xFF : 0x00, bytes);
        s = stop;
    }
    return 0;
}

DWORD CDynVHD2File::QueryRange(const ByteRange* question, ByteRange* runs, int32_t* count) {
    if (!question || !runs || !count) return VHDFILE_E_BAD_ARGUMENT;
    if (question->Offset < 0 || question->Length < 0 || *count < 0) return VHDFILE_E_INVALIDARG;
    const int32_t capacity = *count;
    uint64_t start = 0, end = 0;
    if (!QuestionInsideDisk(*question, DiskSize(), &start, &end)) {
        *count = 0;
        return 0;
    }
    const uint64_t bs = BlockSize();
    int32_t found = 0;
    bool open = false;
    uint64_t runStart = 0;
    DWORD rc = 0;
    // Neighbouring present blocks merge into one run. With 4,096-byte blocks, start 512 and end
    // 10,000, blocks 0 and 1 present and block 2 absent give the single run {512, 7680}.
    for (uint64_t block = start / bs; block * bs < end && block < BlockCount(); ++block) {
        SIBAT_ENTRY e = SIBAT_UNWRITTEN;
        rc = GetSIBat(block, &e);
        if (rc != 0) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "VHD2::QueryRange, GetSIBat failed, blkIdx = " << block << ", rc = " << rc;
            break;
        }
        if (Present(e) && !open) {
            // Room is tested when a run opens, so the two places that store a run need no test.
            // With a capacity of 0 the first present block already gives this code.
            if (found == capacity) return VHDFILE_E_MORE_RUNS;
            runStart = std::max(start, block * bs);
            open = true;
        } else if (!Present(e) && open) {
            runs[found++] = ByteRange{static_cast<int64_t>(runStart), static_cast<int64_t>(block * bs - runStart)};
            open = false;
        }
    }
    if (open)
        runs[found++] = ByteRange{static_cast<int64_t>(runStart), static_cast<int64_t>((end & ~511ull) - runStart)};
    *count = found;
    return rc;
}

// Only the alignment is tested: a position past the end of the disk is accepted, and the
// zero-filling Read succeeds there with 0 bytes.
DWORD CDynVHD2File::SetPos(ULONGLONG offset) {
    if (offset % 512 != 0) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "VHD2::Set pos:: invalid range or offset, offset = " << offset;
        return VHDFILE_E_BAD_ARGUMENT;
    }
    m_pos = offset;
    return 0;
}

DWORD CDynVHD2File::Read(void* buffer, DWORD size, ByteRange* got, ULONGLONG offset) {
    const uint64_t disk = DiskSize();
    bool nothing = true;
    if (const DWORD rc = BeginRangedRead(buffer, size, got, m_pos, disk, "VHD2", &offset, &nothing)) return rc;
    if (nothing) return 0;
    BYTE* out = static_cast<BYTE*>(buffer);
    const uint64_t bs = BlockSize();
    uint64_t done = 0, pos = offset;
    DWORD rc = 0;
    // Returns the first data at or after the offset as one unbroken piece. With 4,096-byte blocks,
    // 0 and 3 absent, 1 and 2 present, a read of 16,384 bytes from 512 skips to 4,096, takes both
    // blocks, stops at block 3, reports {4096, 8192} and leaves m_pos at 12,288.
    while (done < size && pos < disk) {
        const uint64_t block = pos / bs;
        if (block >= BlockCount()) break;
        SIBAT_ENTRY e = SIBAT_UNWRITTEN;
        rc = GetSIBat(block, &e);
        if (rc != 0) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "VHD2::Read::Get SIBAT failed, rc = " << rc;
            break;
        }
        if (!Present(e)) {
            if (done > 0) break;
            pos = (block + 1) * bs;
            continue;
        }
        const uint64_t inBlock = pos % bs;
        const uint64_t n = std::min<uint64_t>({bs - inBlock, size - done, disk - pos});
        // This tests the room in the buffer, not n: where the disk ends inside its last block, the
        // whole block still goes to out, while done grows only by the n bytes that lie on the
        // disk.
        if (inBlock == 0 && size - done >= bs) {
            rc = ReadOneBlock(block, e, out + done, static_cast<DWORD>(bs));
            if (rc != 0) {
                CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                    << "VHD2::Read::Read Block failed, rc = " << rc << ", blk = " << block;
                break;
            }
        } else {
            rc = FillCache(block, e);
            if (rc != 0) {
                CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                    << "VHD2::Read::Read Block failed2, rc = " << rc << ", blk = " << block;
                break;
            }
            std::memcpy(out + done, m_cache.data() + inBlock, n);
        }
        if (done == 0) got->Offset = static_cast<int64_t>(pos);
        done += n;
        pos += n;
    }
    // Also reached after a failure: the piece read before it is reported together with the code,
    // and m_pos stands behind that piece.
    if (done > 0) {
        got->Length = static_cast<int64_t>(std::min<uint64_t>(done, disk - static_cast<uint64_t>(got->Offset)));
        m_pos = static_cast<uint64_t>(got->Offset + got->Length);
    }
    return rc;
}

DWORD CDynVHD2File::Read(void* buffer, DWORD size, DWORD* bytesRead, ULONGLONG offset) {
    if (!buffer || !bytesRead) return VHDFILE_E_INVALIDARG;
    *bytesRead = 0;
    if (offset == kCurrentPosition) offset = m_pos;
    if (offset % 512 != 0) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "VHD2::Read2:: invalid range or offset, cb2Read = " << size << ", offset = " << offset;
        return VHDFILE_E_BAD_ARGUMENT;
    }
    // An uneven size is cut to whole sectors: 1,000 becomes 512, and anything under 512 becomes 0
    // and succeeds with nothing read.
    size &= ~511u;
    const uint64_t disk = DiskSize();
    if (offset >= disk) return 0;
    BYTE* out = static_cast<BYTE*>(buffer);
    const uint64_t bs = BlockSize();
    const uint64_t want = std::min<uint64_t>(size, disk - offset);
    uint64_t done = 0;
    // With 4,096-byte blocks, 8,192 bytes from offset 1,024 go in three pieces: 3,072 through the
    // cache, 4,096 straight from ReadOneBlock, 1,024 through the cache. A failure returns with
    // *bytesRead still 0 and m_pos unmoved, even if earlier pieces are already in the buffer.
    while (done < want) {
        const uint64_t pos = offset + done;
        const uint64_t block = pos / bs;
        if (block >= BlockCount()) break;
        const uint64_t inBlock = pos % bs;
        const uint64_t n = std::min<uint64_t>(bs - inBlock, want - done);
        SIBAT_ENTRY e = SIBAT_UNWRITTEN;
        DWORD rc = GetSIBat(block, &e);
        if (rc != 0) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "VHD2::Read::Get SIBAT failed, rc = " << rc;
            return rc;
        }
        if (!Present(e)) {
            std::memset(out + done, 0, n);
        } else if (inBlock == 0 && n == bs) {
            rc = ReadOneBlock(block, e, out + done, static_cast<DWORD>(bs));
            if (rc != 0) {
                CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                    << "VHD2::Read::Read Block failed, rc = " << rc << ", blk = " << block;
                return rc;
            }
        } else {
            rc = FillCache(block, e);
            if (rc != 0) {
                CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                    << "VHD2::Read::Read Block failed2, rc = " << rc << ", blk = " << block;
                return rc;
            }
            std::memcpy(out + done, m_cache.data() + inBlock, n);
        }
        done += n;
    }
    *bytesRead = static_cast<DWORD>(done);
    m_pos = offset + done;
    return 0;
}

DWORD CDynVHD2File::GetGeometry(DISK_GEOMETRY* geometry) {
    if (!geometry) return VHDFILE_E_INVALIDARG;
    *geometry = m_header.Geometry();
    return 0;
}

DWORD CDynVHD2File::GetUniqueID(BYTE* id16) {
    if (!id16) return VHDFILE_E_INVALIDARG;
    std::memcpy(id16, m_header.bytes + vhd2hdr::kUniqueID, 16);
    return 0;
}

// These four answer with fixed codes and ignore their arguments. CDiffVHD2File replaces the two
// path calls; the timestamp calls stay refused for it as well.
DWORD CDynVHD2File::GetParentPath(INT, char16_t**) { return VHDFILE_E_NO_PARENT_GET; }
DWORD CDynVHD2File::SetParentPath(INT, const wchar_t*) { return VHDFILE_E_NO_PARENT_SET; }
DWORD CDynVHD2File::GetParentTimestamp(DWORD*) { return VHDFILE_E_NATIVE_STAMP; }
DWORD CDynVHD2File::SetParentTimestamp(DWORD) { return VHDFILE_E_NATIVE_STAMP; }

// Since 0 means an unknown kind, neither path field may lie at offset 0 of the header.
size_t CDynVHD2File::ParentField(INT kind) {
    if (kind == kParentPathAbsolute) return vhd2hdr::kParentPath;
    if (kind == kParentPathRelative) return vhd2hdr::kParentRelativePath;
    return 0;
}

DWORD CDiffVHD2File::GetParentPath(INT kind, char16_t** path) {
    const size_t field = ParentField(kind);
    if (field == 0) return VHDFILE_E_PATH_KIND;
    if (!path) return VHDFILE_E_BAD_ARGUMENT;
    constexpr size_t kRoom = 1040;
    // The zero fill ends the text even when the header field is full, as long as kRoom stays
    // larger than the bytes copied. The array passes to the caller, and the reader keeps no
    // pointer to it.
    BYTE* buffer = new (std::nothrow) BYTE[kRoom]();
    if (!buffer) return VHDFILE_E_NO_MEMORY;
    std::memcpy(buffer, m_header.bytes + field, 2 * VHD2_PATH_CHARS);
    *path = reinterpret_cast<char16_t*>(buffer);
    return 0;
}

DWORD CDiffVHD2File::SetParentPath(INT kind, const wchar_t* path) {
    const size_t field = ParentField(kind);
    if (field == 0) return VHDFILE_E_PATH_KIND;
    const std::wstring text = path ? path : L"";
    if (field == vhd2hdr::kParentPath)
        m_header.SetParentPath(text);
    else
        m_header.SetParentRelativePath(text);
    // The sum is computed for this write only. The zero goes back right after it, before the
    // result is looked at, so both outcomes leave the field as ReadFileHeader left it.
    m_header.UpdateChecksum();
    DWORD written = 0;
    const DWORD rc = WriteFileAndPreserveTimePos(*m_file, m_header.bytes, VHD2_HEADER_SIZE, &written, 0);
    m_header.SetChecksum(0);
    if (rc != 0) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "DIffVHD2::set parent path:: update into file failed, rc = " << rc << ", offset = " << 0;
        return rc;
    }
    if (written < VHD2_HEADER_SIZE) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "DIffVHD2::set parent path:: update header into file failed, dwWritten = " << written
            << ", offset = " << 0;
        return VHDFILE_E_SHORT_WRITE;
    }
    return 0;
}
