/*
 * Hands out one archived version block by block, as fragments of consecutive source blocks.
 * InitRestore turns the requested version into a stored one, checks it and builds the block list;
 * for each chosen entry the caller then runs restoreDataInit, getNextFileFragment and
 * restoreDataEnd, and finally CloseRestore. restoreDataInit sorts the block's clusters into runs
 * per chunk, so getNextFileFragment reads a chunk once and serves its runs from memory. The
 * methods share a single current block and a single chunk buffer, so blocks cannot be interleaved.
 */
#include "Jobs/FileRestoreApp.h"

#include <algorithm>
#include <cstring>

#include "CloudGateExports.h"
#include "Log/Activity.h"
#include "Log/ArchiveLog.h"
#include "Store/ChunkBitmap.h"
#include "Store/VersionClusters.h"
#include "Text.h"

namespace archive {

CFileRestoreApp::~CFileRestoreApp() { ReleaseList(); }

// The raw pointers go first, since they point at the objects m_blockEntries owns. Lists obtained
// through GetBlockList are unusable afterwards.
void CFileRestoreApp::ReleaseList() {
    m_blockList.clear();
    m_blockEntries.clear();
}

BOOL CFileRestoreApp::InitRestore(FileRestoreInit* record) {
    ArchLog(kLogDetail, L"##########Initializing File Restore #######\n");
    if (record == nullptr) return FALSE;
    m_reserved = record->Reserved;
    m_path = plat::FromU16Field(record->SourceFileAbsolutePath, 512);
    m_version = record->Version;
    m_session = GetSession();
    m_fileInfo = std::make_unique<CFileInfo>();
    m_metadata = std::make_unique<CMetaDataMngr>(m_fileInfo.get());
    m_data = std::make_unique<CDataManager>();
    m_master = std::make_unique<CMasterMetaDataMngr>(m_fileInfo.get());
    if (!m_session) return FALSE;
    m_fileInfo->InitFromRestore(m_path);
    if (!m_master->ReadForCatalog()) return FALSE;
    // The caller counts versions from 1 among those kept: with StartingVersion 5 and
    // IncrementalVersion 7, version 1 is stored version 5, 3 is 7, and 4 is refused. The 64-bit
    // sum keeps a huge request from wrapping back into the range.
    const int64_t v = static_cast<int64_t>(m_fileInfo->StartingVersion) + m_version - 1;
    if (m_version < 1 || v > m_fileInfo->IncrementalVersion) {
        ArchLog(kLogError, L"FAILED: version %d is not kept\n", static_cast<int>(m_version));
        return FALSE;
    }
    if (!m_metadata->OpenVersionForReading(static_cast<uint32_t>(v)) || !m_metadata->ReadHeader() ||
        !m_metadata->WalkBlocks())
        return FALSE;
    // The clusters the version names are checked before any byte of it is
    // restored: a damaged list would restore other bytes of the data file.
    CBlockAllocMgr bitmap;
    if (!bitmap.Init(m_master->Image(), false, kChunkSize, m_fileInfo->BlockSize) ||
        !CheckVersionClusters(*m_fileInfo, static_cast<uint32_t>(v), m_fileInfo->IncrementalVersion, bitmap)) {
        ArchLog(kLogError, L"FAILED: version %d of %s is damaged and is not restored\n", static_cast<int>(m_version),
                m_path.c_str());
        return FALSE;
    }
    m_entries = m_metadata->BlockList();
    ReleaseList();
    // Each handed-out entry points at a header inside m_entries, so that vector must not be
    // changed while the list is in use. Both lists keep the same order, which restoreDataInit
    // needs to get from an entry back to its m_entries element.
    for (BlockListEntry& e : m_entries) {
        m_blockEntries.push_back(std::make_unique<RestoreBlockEntry>(RestoreBlockEntry{e.endPosition, &e.header}));
        m_blockList.push_back(m_blockEntries.back().get());
    }
    return TRUE;
}

// Passes on the caller's 1-based number, not the stored version computed in InitRestore. Returns
// FALSE before InitRestore and after CloseRestore.
BOOL CFileRestoreApp::GetSTDInfo(StandardInfo* out) {
    if (!m_metadata) return FALSE;
    return m_metadata->GetSTDInfo(m_path, static_cast<int>(m_version), out);
}

// The vector and its entries stay owned by this object and last until CloseRestore or the next
// successful InitRestore.
BOOL CFileRestoreApp::GetBlockList(std::vector<RestoreBlockEntry*>** out) {
    if (out) *out = &m_blockList;
    return TRUE;
}

// Clearing m_prepared makes getNextFileFragment fail until the next restoreDataInit succeeds. Data
// pointers handed out earlier must no longer be used.
void CFileRestoreApp::ReleaseBlock() {
    if (m_metadata) m_metadata->ReleaseBlockData();
    m_runs.clear();
    m_chunk.clear();
    m_haveRun = false;
    m_prepared = false;
}

// Returns 0 when the block is ready, even if it has no data, and -1 on failure. Whatever the
// previous block left is released first.
int CFileRestoreApp::restoreDataInit(RestoreBlockEntry* entry, int* blockSize) {
    ArchLog(kLogDetail, L"***restoreDataInit****\n");
    ReleaseBlock();
    m_current = nullptr;
    if (!m_metadata) {
        ArchLog(kLogError, L"FAILED: Restore Failed as m_pMetaDataMngr == NULL\n");
        return -1;
    }
    // The entry must be one of this restore's list.
    for (size_t i = 0; i < m_blockList.size(); ++i)
        if (m_blockList[i] == entry) m_current = &m_entries[i];
    // Entries are matched by address, so null, a copy or an entry of another restore ends here.
    if (m_current == nullptr) return -1;
    const FMBlockHeader& h = m_current->header;
    ArchLog(kLogDetail, L"RESTORE: Restoring Stream[Type: %d],[Name: %s],[Size: %I64u][Resident: %d]\n", h.BlockType,
            plat::FromU16Field(h.BlockName, 260).c_str(), h.DataBlockSizeInBytes, h.IsResident);
    m_lCurChunkNum = 1;
    const uint32_t bs = m_fileInfo->BlockSize;
    if (blockSize) *blockSize = static_cast<int>(bs);
    if (!m_metadata->ReadBlockData(*m_current)) {
        ArchLog(kLogError, L"FAILED: Reading Block information Failed\n");
        return -1;
    }
    // Resident data comes from the metadata file, so no run is built and the data file is not
    // opened for it.
    if (h.IsResident) {
        ArchLog(kLogDetail, L"INFO: This Block is resident block\n");
        m_prepared = true;
        return 0;
    }
    const std::vector<uint64_t>& array = m_metadata->BlockData();
    // Counts as prepared with m_runs empty, so the first getNextFileFragment call returns 1
    // instead of an error.
    if (array.empty() || h.DataBlockSizeInBytes == 0) {
        ArchLog(kLogDetail, L"INFO: This Block has no data to restore\n");
        m_metadata->ReleaseBlockData();
        m_prepared = true;
        return 0;
    }
    // Opened at the first block that needs it and reused for later ones; a version with only
    // resident or empty blocks never opens it.
    if (!m_data->File() || m_data->File()->handle == 0) {
        int32_t rc = m_data->CreateDestFile_Restore(m_fileInfo->cloudDestinationDir, m_fileInfo->sourceFileName);
        if (rc != 0) {
            ArchLog(kLogError, L"FAILED: Restore of the File Failed, Error[%d]\n", rc);
            m_metadata->ReleaseBlockData();
            return -1;
        }
    }
    const uint64_t size = m_data->File()->params.FileSize;
    // Rounded up, so a partly filled last chunk counts: two and a half chunks give 3.
    const uint64_t n = (size + kSessionChunkSize - 1) / kSessionChunkSize;
    ArchLog(kLogDetail, L"ChunkNodePtrCount: %d\n", static_cast<int>(std::min<uint64_t>(n, 0x7FFFFFFF)));
    const uint32_t per = kChunkSize / bs;
    // Every cluster the block names lies in the data file; the chunk lists
    // are as many as the highest such chunk needs, never as many as a
    // stored size says.
    uint64_t needed = 0;
    for (size_t i = 0; i < array.size(); ++i) {
        const uint64_t e = array[i];
        if (e == 0) continue;
        // Besides lying in the file, a cluster must fit Run's 32-bit field and its index an int.
        // Checking the whole array before m_runs is sized keeps that allocation within the file's
        // chunk count.
        if (e / per >= n || e > 0xFFFFFFFFull || i > 0x7FFFFFFF) {
            ArchLog(
                kLogError,
                L"FAILED: MetaData Block information is corrupted as result got destination index is out of Range\n");
            ReleaseBlock();
            return -1;
        }
        needed = std::max<uint64_t>(needed, e / per + 1);
    }
    // If every entry is 0 but the data file is not empty, one empty list is still made, so
    // restoreDataEnd returns 0 for such a block.
    m_runs.assign(std::max<uint64_t>(needed, std::min<uint64_t>(n, 1)), {});
    for (size_t i = 0; i < array.size(); ++i) {
        const uint64_t e = array[i];
        if (e == 0) continue;
        const uint64_t c = e / per;
        std::vector<Run>& list = m_runs[c];
        // A run grows only if both source block and cluster follow on. With 256 clusters a chunk,
        // entries 300, 301, 0, 302 give the runs {0, 300, 2} and {3, 302, 1}; clusters 511 and 512
        // fall in different chunks and never join.
        if (!list.empty() && list.back().start + list.back().length == static_cast<int>(i) &&
            list.back().cluster + list.back().length == e) {
            ++list.back().length;
        } else {
            list.push_back({static_cast<int>(i), static_cast<uint32_t>(e), 1});
        }
    }
    // One chunk buffer for the object's blocks (a fresh megabyte per block
    // would be allocated and cleared for every small file restored).
    if (m_chunk.size() != kChunkSize) m_chunk.assign(kChunkSize, 0);
    m_prepared = true;
    ArchLog(kLogDetail, L"SUCCESS: Restore Init success\n");
    return 0;
}

// Returns 0 with a fragment, 1 when none is left and -1 on failure. Fragments come in chunk order,
// so startBlock may go back between calls, and blocks whose entry is 0 are not reported. The data
// pointer holds only until the next call.
int CFileRestoreApp::getNextFileFragment(int* startBlock, int* blockCount, BYTE** data) {
    if (m_current == nullptr || !m_prepared) return -1;
    const FMBlockHeader& h = m_current->header;
    const uint32_t bs = m_fileInfo->BlockSize;
    // The whole resident block is one fragment, and a repeated call returns it again with 0, never
    // 1, so the caller must not loop on it.
    if (h.IsResident) {
        *startBlock = 0;
        *blockCount = static_cast<int>(archive::BlockDataCount(h.DataBlockSizeInBytes, bs));
        *data = reinterpret_cast<BYTE*>(const_cast<char*>(m_metadata->ResidentData().data()));
        return 0;
    }
    if (m_runs.empty()) {
        ArchLog(kLogDetail, L"INFO: This Block has no data to restore\n");
        return 1;
    }
    if (!m_haveRun) {
        // Chunks without a run are passed over and never read from the cloud.
        size_t c = static_cast<size_t>(m_lCurChunkNum);
        while (c < m_runs.size() && m_runs[c].empty()) ++c;
        if (c >= m_runs.size()) {
            ArchLog(kLogProgress, L"RESTORE: RESTORE_NO_DATA\n");
            return 1;
        }
        CCloudFileInfo& f = *m_data->File();
        f.params.distanceToMove = static_cast<int64_t>(c * kSessionChunkSize);
        f.params.MoveMethod = 0;
        int32_t rc = CloudSetFilePointer(m_session->libraryId, &m_session->sessionId, f.handle, &f.params);
        if (rc != 0) {
            ArchLog(kLogError, L"FAILED: CloudSetFilePointer failed, Error [%d]\n", rc);
            return -1;
        }
        ArchLog(kLogDetail, L"RESTORE: Reading m_lCurChunkNum [%d]\n", static_cast<int>(c));
        uint64_t got = 0;
        rc = CloudReadFile(m_session->libraryId, &m_session->sessionId, f.handle, m_chunk.data(), m_chunk.size(), &got);
        // A run's last cluster starts before the end of what was read (checked
        // below) and so ends less than a block past it: that much beyond the
        // read is handed out as zeros, never what an earlier read left.
        if (rc == 0 && got < m_chunk.size())
            std::memset(m_chunk.data() + got, 0, std::min<uint64_t>(m_chunk.size() - got, bs));
        if (rc != 0) {
            CloudErrorDetails details{};
            details.ErrorCode = rc;
            CloudGetErrorDetails(&details);
            ArchLog(kLogError, L"FAILED: CloudReadFile failed, Error [%d : %s]\n", rc,
                    plat::FromU16Field(details.ErrorText, 1024).c_str());
            if (rc == 406) ReportActivity(kSeverityError, 7736);
            return -1;
        }
        // The position moves on only after a good read, so a call after a failed seek or read
        // tries the same chunk again.
        m_chunkBytes = got;
        m_lCurChunkNum = static_cast<int64_t>(c) + 1;
        m_runChunk = c;
        m_runIndex = 0;
        m_haveRun = true;
    }
    const Run& run = m_runs[m_runChunk][m_runIndex];
    const uint32_t per = kChunkSize / bs;
    *startBlock = run.start;
    *blockCount = run.length;
    // Offset of the run in the chunk buffer: with 4096-byte blocks and 256 clusters a chunk,
    // cluster 300 is number 44 of its chunk, at byte 180224.
    const uint64_t shift = uint64_t{bs} * (run.cluster % per);
    // Every cluster of the run holds at least its first byte in the chunk
    // read; one past the chunk's end was never written.
    if (shift + uint64_t{bs} * (run.length - 1) >= m_chunkBytes) {
        ArchLog(kLogError, L"FAILED: cluster %u lies past the %I64u bytes of its chunk\n", run.cluster + run.length - 1,
                m_chunkBytes);
        return -1;
    }
    *data = m_chunk.data() + shift;
    ArchLog(kLogDetail, L"SUCCESS: shiftOffset : %I64u\n", shift);
    ArchLog(kLogDetail, L"SUCCESS: getNextFileFragment\n");
    // After the chunk's last run the next call looks for another chunk; the buffer is left alone
    // until then, so the pointer just returned stays usable.
    if (++m_runIndex >= m_runs[m_runChunk].size()) m_haveRun = false;
    return 0;
}

int CFileRestoreApp::restoreDataEnd() {
    if (m_current && m_current->header.IsResident && m_prepared) {
        ReleaseBlock();
        return 0;
    }
    // Tested before ReleaseBlock, which empties m_runs and would make every nonresident block end
    // with -1.
    if (m_runs.empty()) {
        ReleaseBlock();
        return -1;
    }
    ReleaseBlock();
    return 0;
}

// Works after a failed InitRestore too, as each manager is checked for null. m_fileInfo is freed
// last because m_metadata and m_master were built on its pointer.
BOOL CFileRestoreApp::CloseRestore() {
    ArchLog(kLogDetail, L"CLOSING Data File\n");
    if (m_data) m_data->CloseFile();
    ArchLog(kLogDetail, L"CLOSING MasterMetaData File\n");
    ArchLog(kLogDetail, L"CLOSING FileMetaData File\n");
    if (m_metadata) m_metadata->CloseRead();
    ArchLog(kLogDetail, L"ALL Files Closed\n");
    ReleaseBlock();
    ReleaseList();
    m_entries.clear();
    m_data.reset();
    m_master.reset();
    m_metadata.reset();
    m_fileInfo.reset();
    return TRUE;
}

}  // namespace archive
