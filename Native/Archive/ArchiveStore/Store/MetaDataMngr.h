// One archived file's per-file metadata file of one version (CMetaDataMngr):
// "<name>.<v>.NoxF" in the local catalog folder, a 12-byte header, the
// standard information at 12 and the block records from 76. A write job
// creates the current version from the previous one (blocks it does not
// rewrite keep the previous version's clusters); merges, restores and catalog
// browses read one version.
//
// Every count, size and position read from a file is checked against the
// file before use. A failed write closes the file and is remembered, so the
// job's close fails and nothing unwritten is uploaded.
// REQUIRES: external synchronization (one job's thread).
#pragma once

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ArchiveStoreRecords.h"
#include "Files.h"
#include "Store/FileInfo.h"

namespace archive {

struct BlockListEntry {
    uint64_t endPosition = 0;
    FMBlockHeader header{};
    uint64_t start = 0;  // where the record's header begins
};

class CMetaDataMngr {
public:
    explicit CMetaDataMngr(CFileInfo* fileInfo) : m_fileInfo(fileInfo) {}
    virtual ~CMetaDataMngr() = default;
    CMetaDataMngr(const CMetaDataMngr&) = delete;
    CMetaDataMngr& operator=(const CMetaDataMngr&) = delete;

    void SetFileInfo(CFileInfo* fileInfo) { m_fileInfo = fileInfo; }

    // ---- writing (the write job)
    BOOL CreateForWriting();
    BOOL WriteStandardInfo(const StandardInfo& info);
    BOOL PrepareBlock(const FMBlockHeader& header);
    BOOL AppendBlockHeader(const FMBlockHeader& header);
    // The whole data of the current resident block in one call.
    BOOL AppendResidentData(const void* data, uint64_t length);
    BOOL WriteBlockData2();
    // Stores a cluster number at an index of the current block data array;
    // false for an index outside the block.
    bool SetBlockEntry(uint64_t index, uint64_t cluster);
    bool CurrentBlockIsResident() const { return m_resident == 1; }
    bool HasCurrentHeader() const { return m_currentHeader != nullptr; }
    // Starts flushing the current version's file, all of it written, on a
    // helper thread while the data file is closed; CloseFiles waits for it.
    void StartFlush();
    // Flushes and closes both files; false when a write failed on the way.
    // Without flush the current version's file is closed as written: its
    // flush is the caller's (a group commit's).
    BOOL CloseFiles(bool flush = true);
    bool WriteFailed() const { return m_writeFailed; }
    // Repair: fetch the current version from the cloud when it has one.
    BOOL DownloadCurrentVersion();
    BOOL DeleteCurrentVersion();

    // ---- reading (merge, restore, catalog)
    BOOL OpenVersionForReading(uint32_t version, bool writable = false);
    BOOL ReadHeader();
    BOOL ReadStandardInfo(StandardInfo* out);
    BOOL WalkBlocks();
    // Reads one entry's payload: a resident block's bytes or a non-resident
    // block's array.
    BOOL ReadBlockData(const BlockListEntry& entry);
    BOOL GetSTDInfo(const std::wstring& fileName, int version, StandardInfo* out);
    void CloseRead() { m_current.reset(); }

    std::vector<BlockListEntry>& BlockList() { return m_blocks; }
    const std::vector<uint64_t>& BlockData() const { return m_blockData; }
    const std::string& ResidentData() const { return m_residentData; }
    uint64_t BlockDataCount() const { return m_count; }
    void ReleaseBlockData() {
        m_blockData.clear();
        m_residentData.clear();
        m_count = 0;
    }
    const BlockListEntry* FindPrevious(uint8_t type, const char16_t* name) const;

private:
    bool Append(const void* data, size_t length);
    BOOL Walk(plat::IFile& file, std::vector<BlockListEntry>* list);
    BOOL ReadArray(plat::IFile& file, const BlockListEntry& entry, uint64_t count, std::vector<uint64_t>* out);
    void FailWrite();
    void DropEarlyFlush();

    CFileInfo* m_fileInfo;
    std::unique_ptr<plat::IFile> m_current;  // m_hFileMetaDataFileHandle
    std::unique_ptr<plat::IFile> m_previous;
    uint64_t m_end = 0;  // append position of the current file
    StandardInfo m_stdInfo{};
    const FMBlockHeader* m_currentHeader = nullptr;  // the caller's, until its data are written
    std::vector<BlockListEntry> m_blocks;            // of the file read last
    std::vector<BlockListEntry> m_previousBlocks;
    uint32_t m_resident = 0;
    std::vector<uint64_t> m_blockData;
    std::string m_residentData;
    uint64_t m_count = 0;
    bool m_writeFailed = false;
    std::future<DWORD> m_flush;  // of StartFlush: it flushes the file through a descriptor of its own
};

}  // namespace archive
