/*
 * Writes and reads one version's metadata file: a header, the standard information, then block
 * records laid end to end. A writer calls CreateForWriting, then for each block PrepareBlock,
 * AppendBlockHeader, the resident data or the cluster entries, and WriteBlockData2, and ends with
 * CloseFiles. A reader opens a version, reads the header for its block size, walks the records and
 * then reads single blocks. Both sides share m_current, m_blockData and m_count, so one object
 * handles one file and one block at a time. Write errors gather in m_writeFailed, which CloseFiles
 * reports.
 */
#include "Store/MetaDataMngr.h"

#include <algorithm>
#include <cstring>

#include "Log/ArchiveLog.h"
#include "Paths/ArchivePaths.h"
#include "Store/CloudFiles.h"
#include "Text.h"

namespace archive {
namespace {

// 0 stays 0, 16 stays 16 and 17 becomes 32.
uint64_t RoundUp16(uint64_t n) { return (n + 15) / 16 * 16; }

// Stops at the terminator, so leftovers behind it do not matter; two names that fill all 260
// places without one are equal too.
bool SameName(const char16_t* a, const char16_t* b) {
    for (size_t i = 0; i < 260; ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == 0) return true;
    }
    return true;
}

std::wstring NameOf(const FMBlockHeader& h) { return plat::FromU16Field(h.BlockName, 260); }

}  // namespace

// Giving up the handle makes later appends fail as well, so nothing is written behind a gap, and
// the flag makes CloseFiles return FALSE even if the caller missed the error.
void CMetaDataMngr::FailWrite() {
    m_writeFailed = true;
    m_current.reset();
}

// Waits for the running flush and uses up its future. CloseFiles then finds none pending and does
// not take a flush from before this write for one that covers it.
void CMetaDataMngr::DropEarlyFlush() {
    // A write after StartFlush: CloseFiles flushes the file itself.
    if (m_flush.valid()) (void)m_flush.get();
}

bool CMetaDataMngr::Append(const void* data, size_t length) {
    if (!m_current) return false;
    DropEarlyFlush();
    if (plat::WriteAll(*m_current, m_end, data, length) != ERROR_SUCCESS) return false;
    // Moves only after a complete write, so m_end is the end of the last whole piece.
    m_end += length;
    return true;
}

// The previous version is opened and checked before the new file is created, so a missing or
// damaged predecessor leaves no new file behind. Needs currentVersion and BlockSize set in the
// file information.
BOOL CMetaDataMngr::CreateForWriting() {
    const uint32_t v = m_fileInfo->currentVersion;
    m_writeFailed = false;
    ArchLog(kLogDetail, L"Creating ArchiveCatalogVolPath [%s]\n", m_fileInfo->archiveCatalogVolPath.c_str());
    CreateLocalDirectoryTree(m_fileInfo->archiveCatalogVolPath);
    m_fileInfo->fileMetaDataPath = m_fileInfo->LocalVersionPath(v);
    if (v > 1) {
        std::wstring prev = m_fileInfo->LocalVersionPath(v - 1);
        if (!plat::PathExists(prev)) {
            std::wstring cloud = m_fileInfo->CloudVersionPath(v - 1);
            // The result can be ignored: if the file is still missing, the open below fails and
            // reports it.
            if (CloudFileExists(cloud)) (void)CloudDownload(prev, cloud);
        }
        if (plat::Fs().Open(prev, plat::OpenMode::Read(), &m_previous) != ERROR_SUCCESS) {
            ArchLog(kLogError, L"ERROR: Previous version file non existent\n");
            m_previous.reset();
            return FALSE;
        }
        // The previous version's blocks are read with this version's block
        // size: its header must say the same.
        FileMetaHeader previous{};
        if (plat::ReadExact(*m_previous, 0, &previous, sizeof previous) != ERROR_SUCCESS ||
            previous.Magic != kFileMetaMagic || previous.BlockSize != m_fileInfo->BlockSize) {
            ArchLog(kLogError, L"FAILED: the previous version file's header is damaged [magic %u, block size %u]\n",
                    previous.Magic, previous.BlockSize);
            m_previous.reset();
            return FALSE;
        }
    }
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways);
    mode.share = FILE_SHARE_READ;
    if (plat::Fs().Open(m_fileInfo->fileMetaDataPath, mode, &m_current) != ERROR_SUCCESS) {
        m_current.reset();
        if (v == 1) {
            ArchLog(kLogError, L"Failed to create new metadata file\n");
            ArchLog(kLogError, L"failed to create 1st version metadata file [%s]\n",
                    m_fileInfo->fileMetaDataPath.c_str());
        } else {
            ArchLog(kLogError, L"ERROR: failed to create new version file\n");
        }
        return FALSE;
    }
    if (v > 1) ArchLog(kLogDetail, L"SUCCESS : created new version file\n");
    m_end = 0;
    m_fileInfo->fileMetaHeader = {kFileMetaMagic, kFormatVersion, m_fileInfo->BlockSize};
    // Holds the place of the standard information, so that blocks can be appended behind it before
    // WriteStandardInfo fills it in.
    StandardInfo empty{};
    if (!Append(&m_fileInfo->fileMetaHeader, sizeof(FileMetaHeader)) || !Append(&empty, sizeof empty)) {
        ArchLog(kLogError, L"FAILED: Writing FileMetaData::HEADER [%s]; Error[%d]\n",
                m_fileInfo->fileMetaDataPath.c_str(), 29);
        FailWrite();
        return FALSE;
    }
    if (v > 1) {
        m_previousBlocks.clear();
        // FindPrevious searches this list for each block of the new version; the block data
        // themselves are read only when PrepareBlock needs them.
        if (!Walk(*m_previous, &m_previousBlocks)) {
            m_previous.reset();
            return FALSE;
        }
    }
    return TRUE;
}

BOOL CMetaDataMngr::WriteStandardInfo(const StandardInfo& info) {
    StandardInfo copy = info;
    // The version numbers come from the file information, whatever the caller put into info.
    copy.m_dwDataFileVersion = m_fileInfo->DataFileVersion;
    copy.m_dwIncrementalVersion = m_fileInfo->IncrementalVersion;
    m_fileInfo->standardInfo = copy;
    ArchLog(kLogDetail, L"m_stArchivedTime.dwHighDateTime[%d]  m_stArchivedTime.dwLowDateTime[%d]\n",
            static_cast<int>(copy.m_stArchivedTime.dwHighDateTime),
            static_cast<int>(copy.m_stArchivedTime.dwLowDateTime));
    if (!m_current) {
        ArchLog(kLogError, L"FAILED: Writing STD Header Failed ,m_hFileMetaDataFileHandle = NULL\n");
        m_writeFailed = true;
        return FALSE;
    }
    DropEarlyFlush();
    // Written at its fixed offset and not through Append, so m_end stays put and the call can come
    // before or after the blocks.
    if (plat::WriteAll(*m_current, kStandardInfoOffset, &copy, sizeof copy) != ERROR_SUCCESS) {
        ArchLog(kLogError, L"FAILED: Writing STD Header Failed, Error [%d]\n", 29);
        FailWrite();
        return FALSE;
    }
    return TRUE;
}

// The pointer leads into m_previousBlocks and holds until that list is filled again. Type and name
// both have to match, and the first match wins.
const BlockListEntry* CMetaDataMngr::FindPrevious(uint8_t type, const char16_t* name) const {
    for (const BlockListEntry& e : m_previousBlocks)
        if (e.header.BlockType == type && SameName(e.header.BlockName, name)) return &e;
    return nullptr;
}

// Prepares the cluster entries of a block before its header is written. They start as a copy of
// the previous version's, so chunks that did not change keep their clusters and SetBlockEntry
// needs to be called only for changed ones.
BOOL CMetaDataMngr::PrepareBlock(const FMBlockHeader& header) {
    ArchLog(kLogDetail, L"********InitBlockWrite*************\n");
    m_blockData.clear();
    m_count = 0;
    // A resident block has no entries; its bytes come later through AppendResidentData.
    if (header.IsResident != 0) {
        ArchLog(kLogDetail, L"[%s] is RESIDENT Block\n", NameOf(header).c_str());
        return TRUE;
    }
    const uint32_t bs = m_fileInfo->BlockSize;
    const uint64_t c = archive::BlockDataCount(header.DataBlockSizeInBytes, bs);
    uint64_t end = 0;
    // Checked before the array is allocated, so a senseless size in the header is refused rather
    // than turned into a huge allocation.
    if (bs == 0 || !BlockRecordEnd(0, header, bs, &end)) {
        ArchLog(kLogError, L"FAILED: block [%s] of %I64u bytes does not fit a metadata file\n", NameOf(header).c_str(),
                header.DataBlockSizeInBytes);
        return FALSE;
    }
    const BlockListEntry* prev = nullptr;
    if (m_fileInfo->currentVersion > 1) {
        ArchLog(kLogDetail,
                L"Get the Block data information for the Previous Version, to read the Block allocation info\n");
        prev = FindPrevious(header.BlockType, header.BlockName);
        if (prev) {
            ArchLog(kLogDetail, L"SUCCESS: Required Block header [BlockType: %d],[BlockName: %s] found\n",
                    header.BlockType, NameOf(header).c_str());
        } else {
            ArchLog(kLogError, L"FAILED: Required Block header [BlockType: %d],[BlockName: %s is not found\n",
                    header.BlockType, NameOf(header).c_str());
            ArchLog(kLogDetail, L"Current Block type is not exist in the previous version.\n");
        }
    }
    // There are no clusters to take over, so the entries start at 0, which stands for no cluster.
    if (prev == nullptr || prev->header.IsResident != 0) {
        if (c == 0) return TRUE;
        m_blockData.assign(RoundUp16(c), 0);
        m_count = c;
        return TRUE;
    }
    const uint64_t p = archive::BlockDataCount(prev->header.DataBlockSizeInBytes, bs);
    // The buffer has to take the longer of the two arrays, but m_count follows the new size. A
    // block shrunk from 20 entries to 3 gets a buffer of 32, takes in all 20 and writes only the
    // first 3; one grown from 3 to 20 has zeros from the fourth entry on.
    m_blockData.assign(RoundUp16(std::max(c, p)), 0);
    m_count = c;
    if (c == 0 || p == 0) return TRUE;
    std::vector<uint64_t> old;
    if (!m_previous || !ReadArray(*m_previous, *prev, p, &old)) {
        // With the previous file given up, later blocks that need its entries fail too, instead of
        // being written with zeros in place of their clusters.
        m_previous.reset();
        m_blockData.clear();
        m_count = 0;
        return FALSE;
    }
    std::copy(old.begin(), old.end(), m_blockData.begin());
    return TRUE;
}

BOOL CMetaDataMngr::AppendBlockHeader(const FMBlockHeader& header) {
    if (!m_current) {
        ArchLog(kLogError, L"Writing Block Data Header Failed as m_hFileMetaDataFileHandle = NULL\n");
        m_writeFailed = true;
        return FALSE;
    }
    // Keeps a pointer to the caller's header, not a copy: the header has to stay alive and
    // unchanged until AppendResidentData or WriteBlockData2 ends its use.
    m_currentHeader = &header;
    m_resident = header.IsResident != 0 ? 1 : 0;
    if (!Append(&header, sizeof header)) {
        ArchLog(kLogError, L"Writing Block Data Header Failed, Error [%d]\n", 29);
        FailWrite();
        m_currentHeader = nullptr;
        return FALSE;
    }
    return TRUE;
}

// Needs AppendBlockHeader first. A wrong length is refused before anything is written, because
// readers find the next record by the size in the header.
BOOL CMetaDataMngr::AppendResidentData(const void* data, uint64_t length) {
    // The format holds exactly DataBlockSizeInBytes bytes after a resident
    // header: the data come in one call of that length, once.
    if (!m_current || m_currentHeader == nullptr) {
        ArchLog(kLogError, L"FAILED: resident data without a current resident block header\n");
        m_writeFailed = true;
        return FALSE;
    }
    const uint64_t size = m_currentHeader->DataBlockSizeInBytes;
    // Sizes from 2 GiB (0x80000000) on are refused.
    if (length != size || size >= 0x80000000ull) {
        ArchLog(kLogError, L"FAILED: resident data of %I64u bytes for a block of %I64u bytes\n", length, size);
        m_writeFailed = true;
        m_currentHeader = nullptr;
        return FALSE;
    }
    // Cleared before the write: a second call for the same block is refused, and WriteBlockData2
    // sees that the data came.
    m_currentHeader = nullptr;
    if (!Append(data, static_cast<size_t>(size))) {
        ArchLog(kLogError, L"Writing Block Data Failed with Error:[%d]\n", 29);
        FailWrite();
        return FALSE;
    }
    ArchLog(kLogDetail, L"Writing Block Data Success\n");
    return TRUE;
}

// The limit is m_count and not the buffer's length, which is rounded up; an entry beyond the count
// would never reach the file.
bool CMetaDataMngr::SetBlockEntry(uint64_t index, uint64_t cluster) {
    if (index >= m_count) return false;
    m_blockData[index] = cluster;
    return true;
}

// Ends the current block, whatever its kind, and has to be called before the next PrepareBlock.
// The block's state is cleared on failure too, so an error does not carry entries into the next
// block.
BOOL CMetaDataMngr::WriteBlockData2() {
    BOOL result = TRUE;
    if (m_resident == 1) {
        // A resident block whose data never came leaves its record short.
        if (m_currentHeader != nullptr) {
            ArchLog(kLogError, L"FAILED: resident block ended without its data\n");
            m_writeFailed = true;
            m_currentHeader = nullptr;
            result = FALSE;
        }
    } else if (m_count == 0 && m_blockData.empty()) {
        // A block without data has a header and nothing after it.
        ArchLog(kLogDetail,
                L"WriteBlockData2: m_ullCurrentBlockDataCount * sizeof(ULONGLONG)[%I64u] dwBytesWrite[%d]\n",
                static_cast<uint64_t>(0), 0);
    } else if (m_current) {
        // Only the counted entries are written, without the padding: 3 entries make 24 bytes
        // although the buffer has room for 16.
        if (!Append(m_blockData.data(), m_count * 8)) {
            ArchLog(kLogError, L"FAILED: Writing Block Data Failed; Error:[%d]\n", 29);
            FailWrite();
            result = FALSE;
        } else {
            ArchLog(kLogDetail,
                    L"WriteBlockData2: m_ullCurrentBlockDataCount * sizeof(ULONGLONG)[%I64u] dwBytesWrite[%d]\n",
                    m_count * 8, static_cast<int>(m_count * 8));
        }
    } else {
        // There are entries to store but no open file, so the version counts as failed.
        m_writeFailed = true;
        result = FALSE;
    }
    m_currentHeader = nullptr;
    m_blockData.clear();
    m_count = 0;
    return result;
}

// Lets the flush run while the caller goes on with other work; CloseFiles collects its result. A
// second call while one is pending does nothing.
void CMetaDataMngr::StartFlush() {
    if (!m_current || m_flush.valid()) return;
    try {
        // The thread works with its own copy of the path and its own handle and touches no member,
        // so it shares no state with this object.
        m_flush = std::async(std::launch::async, [path = m_current->Path()]() -> DWORD {
            std::unique_ptr<plat::IFile> file;
            const DWORD rc = plat::Fs().Open(path, plat::OpenMode::Read(), &file);
            return rc == ERROR_SUCCESS ? file->Sync() : rc;
        });
    } catch (...) {
        // No helper thread: CloseFiles flushes the file itself.
    }
}

// A pending early flush is waited for and its result used even when flush is false. Without one,
// the file is flushed only on request. TRUE means that no write or flush recorded in m_writeFailed
// went wrong, so a caller has to check it before the version is listed.
BOOL CMetaDataMngr::CloseFiles(bool flush) {
    m_previous.reset();
    if (m_current) {
        const DWORD rc = m_flush.valid() ? m_flush.get() : flush ? m_current->Sync() : ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) m_writeFailed = true;
        m_current.reset();
    }
    return m_writeFailed ? FALSE : TRUE;
}

// Both handles are closed first, since the download replaces the local file. TRUE is also the
// answer when the cloud has no copy, so it does not prove that anything was fetched.
BOOL CMetaDataMngr::DownloadCurrentVersion() {
    m_current.reset();
    m_previous.reset();
    std::wstring cloud = m_fileInfo->CloudVersionPath(m_fileInfo->currentVersion);
    if (!CloudFileExists(cloud)) return TRUE;
    return CloudDownload(m_fileInfo->LocalVersionPath(m_fileInfo->currentVersion), cloud);
}

// Deletes the file that fileMetaDataPath names. CreateForWriting and OpenVersionForReading both
// set that path, so it is the last file opened through this file information, whatever
// currentVersion says.
BOOL CMetaDataMngr::DeleteCurrentVersion() {
    if (m_fileInfo->fileMetaDataPath.empty()) {
        m_previous.reset();
        return TRUE;
    }
    ArchLog(kLogInfo, L"DeleteMetaFile Meta DataFile %s \n", m_fileInfo->fileMetaDataPath.c_str());
    m_previous.reset();
    m_current.reset();
    (void)plat::Fs().Delete(m_fileInfo->fileMetaDataPath);
    return TRUE;
}

BOOL CMetaDataMngr::OpenVersionForReading(uint32_t version, bool writable) {
    // The version asked for is not compared with the open one. To read another version, the open
    // file has to be closed first or another manager used, as the merge does.
    if (m_current) {
        ArchLog(kLogDetail, L"Meta Data File is Already Opened\n");
        return TRUE;
    }
    std::wstring local = m_fileInfo->LocalVersionPath(version);
    CreateLocalDirectoryTree(m_fileInfo->archiveCatalogVolPath);
    ArchLog(kLogDetail, L"START Creating FileMetaData [%s]\n", local.c_str());
    if (!plat::PathExists(local)) {
        ArchLog(kLogDetail, L"FileMetaData [%s] Does not exist locally,FindFirstFile, Error[%d]\n", local.c_str(), 2);
        std::wstring cloud = m_fileInfo->CloudVersionPath(version);
        if (!CloudFileExists(cloud)) {
            ArchLog(kLogDetail, L"FileMetaData [%s] file does not exist in Cloud\n", local.c_str());
            return FALSE;
        }
        if (!CloudDownload(local, cloud)) {
            ArchLog(kLogError, L"FAILED: FileMetaData [%s]Download Failed\n", local.c_str());
            return FALSE;
        }
        ArchLog(kLogDetail, L"FileMetaData [%s]file Downloaded from Cloud\n", local.c_str());
    }
    // Both modes expect the file to exist, so a missing version is not replaced by an empty file.
    plat::OpenMode mode =
        writable ? plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting) : plat::OpenMode::Read();
    DWORD rc = plat::Fs().Open(local, mode, &m_current);
    if (rc != ERROR_SUCCESS) {
        ArchLog(kLogError, L"FAILED: in opening MetaData File:%s , Error[%d]\n", local.c_str(), static_cast<int>(rc));
        m_current.reset();
        return FALSE;
    }
    m_fileInfo->fileMetaDataPath = local;
    return TRUE;
}

// Has to run before WalkBlocks and ReadBlockData, which compute record ends and entry counts from
// BlockSize. It changes the shared file information, which is why ProcessMerge works on a copy of
// it.
BOOL CMetaDataMngr::ReadHeader() {
    FileMetaHeader h{};
    if (!m_current) return FALSE;
    DWORD rc = plat::ReadExact(*m_current, 0, &h, sizeof h);
    if (rc != ERROR_SUCCESS || h.Magic != kFileMetaMagic || !IsSupportedBlockSize(h.BlockSize)) {
        ArchLog(kLogError, L"FAILED: Reading FileMetaData header, Error[%d] magic <%u> block size <%u>\n",
                static_cast<int>(rc), h.Magic, h.BlockSize);
        // After a failure the file is closed, so later reads return FALSE instead of using a wrong
        // block size.
        m_current.reset();
        return FALSE;
    }
    m_fileInfo->fileMetaHeader = h;
    m_fileInfo->BlockSize = h.BlockSize;
    return TRUE;
}

BOOL CMetaDataMngr::ReadStandardInfo(StandardInfo* out) {
    if (!m_current) return FALSE;
    // Read into a local first, so *out keeps its value when the read fails.
    StandardInfo si{};
    DWORD rc = plat::ReadExact(*m_current, kStandardInfoOffset, &si, sizeof si);
    if (rc != ERROR_SUCCESS) {
        ArchLog(kLogError, L"FAILED: Reading Standard Information; ReadFile.Error [%d]\n", static_cast<int>(rc));
        m_current.reset();
        return FALSE;
    }
    *out = si;
    ArchLog(kLogDetail, L"SUCCESS: Reading Standard Information.\n");
    return TRUE;
}

// Goes from record to record, each one's end being the next one's start, and succeeds only when
// the last one ends exactly at the end of the file. After a failure the list holds the records
// found before the damage.
BOOL CMetaDataMngr::Walk(plat::IFile& file, std::vector<BlockListEntry>* list) {
    list->clear();
    uint64_t size = 0;
    if (file.GetSize(&size) != ERROR_SUCCESS) return FALSE;
    uint64_t pos = kFirstBlockOffset;
    bool first = true;
    for (;;) {
        FMBlockHeader h{};
        size_t got = 0;
        // At the end of the file nothing is read and got stays 0, which ends the walk with
        // success; a file without blocks gives an empty list.
        DWORD rc = pos >= size ? ERROR_SUCCESS : file.ReadAt(pos, &h, sizeof h, &got);
        if (rc != ERROR_SUCCESS) return FALSE;
        if (got == 0) return TRUE;
        // A version file is written whole before it is listed: a record cut
        // short is damage (its streams would otherwise restore as missing).
        if (got != sizeof h) {
            ArchLog(kLogError, L"FAILED: block record at %I64u is cut short (%d bytes)\n", pos, static_cast<int>(got));
            return FALSE;
        }
        uint64_t end = 0;
        // An end beyond the file is refused here, so ReadArray and ReadBlockData can size their
        // buffers by a listed record.
        if (!BlockRecordEnd(pos, h, m_fileInfo->BlockSize, &end) || end > size) {
            ArchLog(kLogError, L"FAILED: block record at %I64u ends past the file (%I64u bytes)\n", pos, size);
            return FALSE;
        }
        ArchLog(kLogDetail,
                first ? L"FINDFIRSTBLOCK: DUMPing Destination Format:  [DataBlockSizeInBytes: %I64u]; [BlockSize: %d] "
                        L"[BlockDataCount: %I64u]\n"
                      : L"FINDNEXTBLOCK: DUMPing Destination Format:  [DataBlockSizeInBytes: %I64u]; [BlockSize: %d] "
                        L"[BlockDataCount: %I64u]\n",
                h.DataBlockSizeInBytes, static_cast<int>(m_fileInfo->BlockSize),
                archive::BlockDataCount(h.DataBlockSizeInBytes, m_fileInfo->BlockSize));
        list->push_back({end, h, pos});
        pos = end;
        first = false;
    }
}

BOOL CMetaDataMngr::WalkBlocks() {
    if (!m_current) return FALSE;
    // A damaged list closes the file, so that no block is read by it.
    if (!Walk(*m_current, &m_blocks)) {
        m_current.reset();
        return FALSE;
    }
    return TRUE;
}

// The count comes from the block's size and BlockSize, and has to match the space the record
// takes: 3 entries need exactly 24 bytes after the header. The check comes before the allocation,
// so a mismatch costs no memory.
BOOL CMetaDataMngr::ReadArray(plat::IFile& file, const BlockListEntry& entry, uint64_t count,
                              std::vector<uint64_t>* out) {
    // The array ends at the record's end and starts right after its header.
    if (count * 8 != entry.endPosition - entry.start - sizeof(FMBlockHeader)) return FALSE;
    out->assign(count, 0);
    if (count == 0) return TRUE;
    return plat::ReadExact(file, entry.endPosition - count * 8, out->data(), count * 8) == ERROR_SUCCESS;
}

// Fills m_residentData or m_blockData, depending on the block's kind, and empties both first; a
// caller that needs two blocks at once has to copy the first, as the merge does. The entry has to
// come from this file's own list.
BOOL CMetaDataMngr::ReadBlockData(const BlockListEntry& entry) {
    if (!m_current) return FALSE;
    const uint64_t size = entry.header.DataBlockSizeInBytes;
    m_blockData.clear();
    m_residentData.clear();
    m_count = archive::BlockDataCount(size, m_fileInfo->BlockSize);
    if (entry.header.IsResident != 0) {
        m_resident = 1;
        if (entry.endPosition - entry.start - sizeof(FMBlockHeader) != size) return FALSE;
        // A size of 0 is valid: the data stay empty and the file is not read.
        m_residentData.assign(size, '\0');
        if (size &&
            plat::ReadExact(*m_current, entry.endPosition - size, m_residentData.data(), size) != ERROR_SUCCESS) {
            m_current.reset();
            return FALSE;
        }
        return TRUE;
    }
    m_resident = 0;
    ArchLog(kLogDetail, L"RESTORE: CurrentBlockDataCount is [%I64u]\n", m_count);
    if (!ReadArray(*m_current, entry, m_count, &m_blockData)) {
        m_current.reset();
        return FALSE;
    }
    return TRUE;
}

BOOL CMetaDataMngr::GetSTDInfo(const std::wstring& fileName, int version, StandardInfo* out) {
    // Callers count from 1 over the versions still kept. With StartingVersion 4, version 1 is file
    // version 4 and version 2 is 5; 64-bit arithmetic keeps the sum from overflowing.
    const int64_t req = static_cast<int64_t>(version) + m_fileInfo->StartingVersion - 1;
    ArchLog(kLogDetail, L"GetSTDInfo [in_pszFileName: %s][in_Version: %d][Req_Version: %d]\n", fileName.c_str(),
            version, static_cast<int>(req));
    // Cleared before the checks, so a failed call leaves zeros here and not an earlier version's
    // information.
    std::memset(&m_stdInfo, 0, sizeof m_stdInfo);
    if (version < 1 || req > m_fileInfo->IncrementalVersion || out == nullptr) return FALSE;
    // A version file the owner holds open (a restore) stays open.
    std::unique_ptr<plat::IFile> held = std::move(m_current);
    // Opening another version overwrites this path, and DeleteCurrentVersion deletes by it, so it
    // is put back below.
    std::wstring heldPath = m_fileInfo->fileMetaDataPath;
    // Works only because m_current was moved away above: with a file open, OpenVersionForReading
    // returns at once and the wrong version would be read.
    BOOL ok = OpenVersionForReading(static_cast<uint32_t>(req)) && ReadStandardInfo(out);
    if (ok) m_stdInfo = *out;
    // Closes the version opened here and puts the owner's handle back, on success and failure
    // alike.
    m_current = std::move(held);
    m_fileInfo->fileMetaDataPath = heldPath;
    return ok;
}

}  // namespace archive
