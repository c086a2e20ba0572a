// The archive store's exported abstract classes. Objects are made and
// destroyed only through the factory and release exports
// (ArchiveStoreExports.h); every operation runs on the caller's thread (with
// group commits, a file's data writes run behind it on the store's threads).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ArchiveStoreRecords.h"
#include "WinTypes.h"

namespace archive {
class CCloudSession;
class CFileInfo;
class CBufferMngr;
class CMetaDataMngr;
class CDataManager;
class CDataWriter;
class CMasterMetaDataMngr;
class CBlockAllocMgr;
}  // namespace archive

#pragma GCC visibility push(default)

// The write job: per file CreateFileW, InitStandardInfo, EndStandardInfo, per
// block InitBlockWrite, StartBlockWrite, GetBuffer/WriteFile..., EndBlockWrite,
// then CloseFile (which releases the managers: InitFileStore again before the
// next file). All BOOL operations answer TRUE or FALSE.
//
// With overlapped uploads, CloseFile answers once the new version is listed
// (its pending-upload slot recorded before the master file replaced the old
// one) and its metadata goes to the destination while the next file is
// archived, one file's upload at a time. EndFileStore waits for the last one
// and answers FALSE when an upload since the previous call failed (its slot
// stays: the next start of the pending uploads sends that metadata). The
// object is released before the pending uploads and the session end.
class IFileStoreApp {
public:
    IFileStoreApp() = default;
    IFileStoreApp(const IFileStoreApp&) = default;
    IFileStoreApp& operator=(const IFileStoreApp&) = default;
    virtual BOOL InitFileStore() = 0;
    virtual BOOL EndFileStore() = 0;
    virtual BOOL CreateFileW(WriteInit& init) = 0;
    virtual BOOL InitStandardInfo(StandardInfo& info) = 0;
    virtual BOOL EndStandardInfo() = 0;
    virtual BOOL InitBlockWrite(FMBlockHeader& header) = 0;
    virtual BOOL StartBlockWrite(::StartBlockWrite& start) = 0;
    virtual BOOL EndBlockWrite() = 0;
    // A new 1,048,576-byte buffer per call; the caller frees it with delete[].
    virtual BYTE* GetBuffer() = 0;
    virtual BOOL WriteFile(BYTE* data, int64_t length, DWORD* blockNumbers, DWORD blockCount) = 0;
    virtual BOOL CloseFile() = 0;
    // The code of the last data file creation, then 0.
    virtual DWORD getErrorVal() = 0;
    // TRUE for 426 and 427, after which the next file may be archived.
    virtual BOOL canContinueArchive(DWORD error) = 0;
    // Switches the overlapped uploads of metadata on (TRUE) or off.
    virtual void OverlapUploads(BOOL on) = 0;
    virtual ~IFileStoreApp() = default;
    // Switches group commits on (TRUE) or off (which commits the group that
    // waits). With them, CloseFile answers once the new version is written
    // and staged; the versions of a group of files (64, or those closed
    // within a second) are listed together at its commit, which also runs
    // before a file of the group is archived again and in EndFileStore.
    // Until then the masters list the versions before them: a kill or a
    // power cut loses at most the group, whose files are archived again.
    // EndFileStore answers FALSE when a group's commit failed since the
    // previous call (its versions are not listed).
    virtual void GroupCommits(BOOL on) = 0;
};

class CFileStoreApp : public IFileStoreApp {
public:
    CFileStoreApp();
    CFileStoreApp(const CFileStoreApp& other);
    CFileStoreApp& operator=(const CFileStoreApp& other);
    ~CFileStoreApp() override;

    BOOL InitFileStore() override;
    BOOL EndFileStore() override;
    BOOL CreateFileW(WriteInit& init) override;
    BOOL InitStandardInfo(StandardInfo& info) override;
    BOOL EndStandardInfo() override;
    BOOL InitBlockWrite(FMBlockHeader& header) override;
    BOOL StartBlockWrite(::StartBlockWrite& start) override;
    BOOL EndBlockWrite() override;
    BYTE* GetBuffer() override;
    BOOL WriteFile(BYTE* data, int64_t length, DWORD* blockNumbers, DWORD blockCount) override;
    BOOL CloseFile() override;
    DWORD getErrorVal() override;
    BOOL canContinueArchive(DWORD error) override;
    void OverlapUploads(BOOL on) override;
    void GroupCommits(BOOL on) override;

    BOOL Init();
    archive::CCloudSession* GetCloudSession();
    archive::CFileInfo* GetFileInfo();
    archive::CBufferMngr* GetBufferManager();
    archive::CMetaDataMngr* GetMetaDataMngr();
    archive::CDataManager* GetDataManager();
    archive::CMasterMetaDataMngr* GetMasterMetaDataMngr();
    archive::CBlockAllocMgr* GetBlockAllocMgr();
    CFileStoreApp* GetFileStoreApp();
    // The message handler of the buffer manager (2025, 2026, 4024).
    BOOL HandleMessage(DWORD id, void* payload);

private:
    struct Upload;
    struct GroupFile;
    struct Commit;
    void DeleteAll();
    BOOL OpenManagers(WriteInit& init, int* failedStep);
    void Repair();
    // Waits for the upload in flight; false when it failed.
    bool FinishUpload();
    // Runs the upload (on its own thread with overlapped uploads); false when it failed here.
    bool StartUpload(std::unique_ptr<Upload> upload);
    // Commits the files that wait in the group, after the commit behind; false when versions could not be listed.
    bool CommitGroup();
    // Commits the given files of a group (on any thread); false when their versions could not be listed.
    bool CommitFiles(std::vector<GroupFile> written, const archive::CCloudSession& session);
    // Hands the files that wait in the group to a commit behind the archive,
    // once the one before it ended.
    void CommitBehind();
    // Waits for the commit behind the archive; false when it failed.
    bool FinishCommit();
    // Ends the cloud's staging: what it still holds is made durable.
    void EndStaging();

    static constexpr size_t kGroupFiles = 64;
    static constexpr std::chrono::milliseconds kGroupTime{1000};
    DWORD m_dwErrorVal = 0;
    archive::CCloudSession* m_pCloudSession = nullptr;
    std::unique_ptr<archive::CFileInfo> m_pFileInfo;
    std::unique_ptr<archive::CBufferMngr> m_pBufferMngr;
    std::unique_ptr<archive::CMetaDataMngr> m_pMetaDataMngr;
    std::unique_ptr<archive::CDataManager> m_pDataManager;
    std::unique_ptr<archive::CMasterMetaDataMngr> m_pMasterMetaDataMngr;
    std::unique_ptr<archive::CBlockAllocMgr> m_pBlockAllocMgr;
    bool m_failed = false;  // a block write failed: the close fails and uploads nothing
    bool m_overlapUploads = false;
    bool m_uploadFailed = false;       // an overlapped upload failed since EndFileStore
    std::unique_ptr<Upload> m_upload;  // the overlapped upload in flight; a copy starts without
    // Held where m_upload changes while a commit runs behind, and where the archive reads it meanwhile.
    std::mutex m_uploadLock;
    bool m_groupCommits = false;
    bool m_cloudStages = false;      // the cloud's plug-in stages its writes until a flush
    bool m_groupFailed = false;      // a group's commit failed since EndFileStore
    std::vector<GroupFile> m_group;  // closed files waiting for their commit; a copy starts without
    // With group commits: the data writes behind the archive; a copy starts without.
    std::unique_ptr<archive::CDataWriter> m_dataWriter;
    std::chrono::steady_clock::time_point m_groupStart;
    // The group whose commit runs behind the archive; a copy starts without.
    std::unique_ptr<Commit> m_commit;
};

// Restore of one version of one archived file.
class IFileRestoreApp {
public:
    virtual BOOL InitRestore(FileRestoreInit* record) = 0;
    virtual BOOL GetSTDInfo(StandardInfo* out) = 0;
    virtual BOOL GetBlockList(std::vector<RestoreBlockEntry*>** out) = 0;
    // 0 a fragment, 1 no more data, -1 failure.
    virtual int getNextFileFragment(int* startBlock, int* blockCount, BYTE** data) = 0;
    // 0 success, -1 failure.
    virtual int restoreDataInit(RestoreBlockEntry* entry, int* blockSize) = 0;
    // 0 success, -1 nothing prepared.
    virtual int restoreDataEnd() = 0;
    virtual BOOL CloseRestore() = 0;
    virtual ~IFileRestoreApp() = default;
};

// Catalog browse of one archived file.
class tagIFileCatalog {
public:
    virtual BOOL InitCatalog(FileCatalogInit* record) = 0;
    virtual BOOL CloseCatalog() = 0;
    virtual BOOL GetVersionCount(int* out) = 0;
    virtual BOOL GetSTDInfo(const wchar_t* fileName, int version, StandardInfo* out) = 0;
    virtual BOOL GetSourceFilePath(std::wstring& out) = 0;
    virtual ~tagIFileCatalog() = default;
    virtual BOOL SetStartingVersion(int version) = 0;
    // Copies the 1,036-byte version information record.
    virtual BOOL GetVersionInfo(void* out) = 0;
};

// The destination's identity file, NoxGUID\GUIDFILE.txt.
class tagIDestinationChngMngt {
public:
    virtual BOOL Init() = 0;
    virtual BOOL End() = 0;
    // 1 the identity was read into record; 2 the marker folder is missing
    // ("Destination Changed"); -1 the identity file is missing or damaged
    // (record still receives what was read); 0 another cloud failure.
    virtual int CheckDestination(DestinationGuidRecord* record) = 0;
    // Writes record (magic set here) under this machine's node folder: the
    // CloudGate code of the write, 2 (marker folder missing) or -1.
    virtual int WriteDestinationGuid(DestinationGuidRecord* record) = 0;
    virtual ~tagIDestinationChngMngt() = default;
};

// Rebuilds the local catalog from the metadata files of a cloud folder tree.
class ICatalogSyncMgr {
public:
    virtual BOOL InitCatalogSyncMgr(std::wstring& cloudRoot, std::wstring& localRoot) = 0;
    virtual BOOL DeInitCatalogSyncMgr() = 0;
    // The first CloudGate code that failed the sync, 0 when it did not fail.
    virtual int32_t DoCatalogSync(int recursive, int refresh) = 0;
};

class CatalogSyncMgr : public ICatalogSyncMgr {
public:
    CatalogSyncMgr();
    CatalogSyncMgr(const CatalogSyncMgr& other);
    CatalogSyncMgr& operator=(const CatalogSyncMgr& other);
    ~CatalogSyncMgr();

    BOOL InitCatalogSyncMgr(std::wstring& cloudRoot, std::wstring& localRoot) override;
    BOOL DeInitCatalogSyncMgr() override;
    int32_t DoCatalogSync(int recursive, int refresh) override;

    // One work item: its entry, then the manager's count and wake-up.
    static DWORD ProcessCatalogEntryHelper(void* item);
    DWORD ProcessCatalogEntry(const std::wstring& localPath, const std::wstring& cloudPath, BOOL isFolder,
                              BOOL refresh);

private:
    BOOL DownloadMetadataFileFromCloud(const std::wstring& localPath, const std::wstring& cloudPath);
    void Fail(int32_t code);

    struct State;
    std::unique_ptr<State> m_state;  // the walk's tasks, wake event, first error, state and lock
    archive::CCloudSession* m_session = nullptr;
    std::wstring m_cloudRoot;
    std::wstring m_localRoot;
};

#pragma GCC visibility pop
