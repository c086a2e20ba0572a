// An archived file's data file in the cloud (CDataManager): named like the
// source file in its cloud folder, made of 1 MiB chunks of `BlockSize`
// clusters, chunk 0 never used. Uploads take whole free chunks from the chunk
// bitmap, write the blocks into them and record each block's cluster in the
// block data array of the per-file metadata.
// REQUIRES: external synchronization (one job's thread).
#pragma once

#include <memory>
#include <string>

#include "Session/CloudSession.h"
#include "Store/ChunkBitmap.h"
#include "Store/DataWriter.h"
#include "Store/FileInfo.h"
#include "Store/MetaDataMngr.h"

namespace archive {

// One WriteFile call's data: the blocks in list order, BlockSize bytes each
// (the last may be shorter).
struct DataRecord {
    uint64_t length = 0;
    const uint8_t* data = nullptr;
    const uint32_t* blockNumbers = nullptr;
    uint32_t blockCount = 0;
};

// One write of a data file: the seek to offset and the write of the bytes,
// each failure logged and a failed write reported for sourcePath. 0 or a
// CloudGate code (410: fewer bytes written).
int32_t WriteDataFileAt(CCloudFileInfo& file, uint64_t offset, const uint8_t* data, uint64_t length,
                        const std::wstring& sourcePath);
// Closes the data file's handle (0 afterwards); a failure is reported for the
// source file of its cloud path. 0 or a CloudGate code.
int32_t CloseDataFile(CCloudFileInfo& file);

class CDataManager {
public:
    CDataManager() = default;
    virtual ~CDataManager();
    CDataManager(const CDataManager&) = delete;
    CDataManager& operator=(const CDataManager&) = delete;

    // Opens or creates the data file for writing; creates its folder once
    // when the parent is missing. *error = each CloudGate result.
    // `mustExist`: the catalog lists versions whose clusters lie in the data
    // file, so a missing one is not created afresh (error 202).
    BOOL OpenForArchive(CFileInfo* info, uint32_t* error, bool mustExist = false);
    int CreateDestDir(const std::wstring& directory);
    int32_t CreateDestFile_Store(const std::wstring& directory, const std::wstring& name, bool mustExist = false);
    int32_t CreateDestFile_Restore(const std::wstring& directory, const std::wstring& name);
    // Writes the record's blocks into fresh chunks: 0, a CloudGate code, or
    // -1 when no chunk could be had or a block number is outside the block.
    int32_t UploadData2(const DataRecord& record, CBlockAllocMgr* bitmap, CMetaDataMngr* metadata);
    // 1, or 0 when the close failed. With writes behind, the close is queued
    // after them and its result comes from the writer's Wait.
    int CloseFile();
    int DeleteDataFile();
    // The writes of UploadData2 and the close from here on are queued to the
    // writer (which outlives this manager), not made on the caller's thread.
    void WriteBehind(CDataWriter* writer) { m_writer = writer; }
    // The queue of the writes made behind (null when none were): the caller
    // waits for it; this manager no longer does.
    std::shared_ptr<CDataWriter::File> TakeBehind() { return std::move(m_behind); }

    CCloudFileInfo* File() { return m_file.get(); }
    uint64_t DataSize() const { return m_dataSize; }

private:
    std::unique_ptr<CCloudFileInfo> m_file;
    CFileInfo* m_fileInfo = nullptr;
    uint64_t m_dataSize = kSessionChunkSize;
    CDataWriter* m_writer = nullptr;
    std::shared_ptr<CDataWriter::File> m_behind;
};

}  // namespace archive
