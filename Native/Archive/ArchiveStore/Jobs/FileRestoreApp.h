// Restore of one version of one archived file (CFileRestoreApp): the
// version's standard information, its block list and, block by block, the
// block's data as fragments of consecutive source blocks read from whole
// chunks of the data file.
#pragma once

#include <memory>
#include <vector>

#include "ArchiveStoreInterfaces.h"
#include "Store/DataManager.h"
#include "Store/FileInfo.h"
#include "Store/MasterMetaDataMngr.h"
#include "Store/MetaDataMngr.h"

namespace archive {

class CFileRestoreApp : public IFileRestoreApp {
public:
    CFileRestoreApp() = default;
    ~CFileRestoreApp() override;

    BOOL InitRestore(FileRestoreInit* record) override;
    BOOL GetSTDInfo(StandardInfo* out) override;
    BOOL GetBlockList(std::vector<RestoreBlockEntry*>** out) override;
    int getNextFileFragment(int* startBlock, int* blockCount, BYTE** data) override;
    int restoreDataInit(RestoreBlockEntry* entry, int* blockSize) override;
    int restoreDataEnd() override;
    BOOL CloseRestore() override;

private:
    struct Run {
        int start;
        uint32_t cluster;
        int length;
    };
    void ReleaseBlock();
    void ReleaseList();

    CCloudSession* m_session = nullptr;
    std::unique_ptr<CFileInfo> m_fileInfo;
    std::unique_ptr<CMetaDataMngr> m_metadata;
    std::unique_ptr<CDataManager> m_data;
    std::unique_ptr<CMasterMetaDataMngr> m_master;
    uint32_t m_reserved = 0;
    std::wstring m_path;
    uint32_t m_version = 0;
    std::vector<std::unique_ptr<RestoreBlockEntry>> m_blockEntries;
    std::vector<RestoreBlockEntry*> m_blockList;  // m_blockEntries, as GetBlockList hands them out
    std::vector<BlockListEntry> m_entries;
    // The current block.
    const BlockListEntry* m_current = nullptr;
    bool m_prepared = false;
    std::vector<std::vector<Run>> m_runs;  // one list per chunk
    std::vector<uint8_t> m_chunk;
    size_t m_runChunk = 0, m_runIndex = 0;
    bool m_haveRun = false;
    int64_t m_lCurChunkNum = 1;
};

}  // namespace archive
