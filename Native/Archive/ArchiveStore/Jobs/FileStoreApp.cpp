// The write job (CFileStoreApp). Order of durable steps at CloseFile:
//   1. the data file is closed (CloudGate stores its chunks and metadata);
//   2. the new version's metadata file is flushed and closed;
//   3. the merge drops versions from the counters and frees their clusters;
//   4. the master file (counters and bitmap) is written whole: from here the
//      new version is listed;
//   5. the dropped versions' local files are deleted;
//   6. both metadata files are uploaded, the pending slot recorded before 4
//      is freed and the dropped versions are deleted in the cloud.
// A failure before 4 leaves the old master, which does not list the new
// version, and uploads nothing; a kill from 4 on leaves the slot, so the
// next start of the upload manager sends the metadata. With overlapped
// uploads, 6 runs on a thread of its own while the next file goes through
// 1 to 5: each file keeps this order, and another file's steps touch none of
// its files (the next archive of the same file waits for its upload).
//
// With group commits, the flushes of many files are shared: each file's
// close writes its metadata file and its new master (to a temporary file
// beside it) without flushing them and records its slot unflushed, while the
// cloud plug-in stages the data file's objects; the data file's writes and
// its close run behind the archive on the data writer's threads
// (Store/DataWriter.h). The group's commit then
//   0. waits for each file's data writes: a file whose writes failed is left
//      out (its old master stays) and the others go on;
//   a. makes the cloud objects of every file durable and puts them in place
//      (CloudStageAndFlush);
//   b. flushes the metadata files, the new masters and the slot list in one
//      round;
//   c. renames the new masters over the old ones and flushes their folders:
//      from here the group's versions are listed;
//   d. deletes the dropped versions' local files and uploads the group's
//      metadata (step 6, one flush of the cloud before the slots are freed).
// A power cut before c leaves every old master, whose versions are all
// whole; one during c leaves each master old or new, and a new one only
// once everything it names is durable. At most the group's files are
// archived again.
//
// A group's commit runs behind the archive on a thread of its own while the
// next group is written; the next commit starts once it ended, so the groups
// are committed one after the other, each in the order above. Its upload
// (d) runs on a thread of its own too, once the upload before it ended, so
// the uploads also go one after the other; a commit waits for them only when
// two are already on their way. A file of the
// group in commit (or of the upload in flight) that is archived again waits
// for it first. A kill leaves at most the files of the group in commit and of
// the group being written to be archived again.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "ArchiveStoreInterfaces.h"
#include "CloudGateExports.h"
#include "Files.h"
#include "Jobs/BufferMngr.h"
#include "Log/ArchiveLog.h"
#include "RunTogether.h"
#include "Paths/ArchivePaths.h"
#include "Session/CloudSession.h"
#include "Store/ChunkBitmap.h"
#include "Store/CloudFiles.h"
#include "Store/DataManager.h"
#include "Store/DataWriter.h"
#include "Store/FileInfo.h"
#include "Store/MasterMetaDataMngr.h"
#include "Store/MetaDataMngr.h"
#include "Store/PendingUploads.h"
#include "Store/VersionClusters.h"
#include "Text.h"

using namespace archive;

namespace archive {

BOOL CBufferMngr::Post(DWORD id, void* payload) {
    if (m_app == nullptr) {
        ArchLog(kLogError, L"FAILED to handle message as pFileStoreApp = NULL\n");
        return FALSE;
    }
    return m_app->HandleMessage(id, payload);
}

}  // namespace archive

// Step 6 of one file or of a group: what it needs, copied out of the files' managers.
struct CFileStoreApp::Upload {
    struct Item {
        std::wstring sourcePath, localBasePath, fileMetaDataPath, masterMetaDataPath, cloudDirectory;
        std::vector<std::wstring> droppedCloudPaths;
        bool recorded = false;  // the slot was recorded and flushed
        uint32_t slot = 0;
    };
    std::vector<Item> items;
    int32_t libraryId = 0;
    GUID sessionId{};
    bool staged = false;  // the cloud stages writes: flushed once before the slots are freed
    bool ok = false;
    std::thread thread;
    // The upload before this one, which this one waits for; its thread is
    // joined by this one's.
    std::unique_ptr<Upload> previous;

    bool Holds(const std::wstring& localBasePath) const {
        for (const Item& item : items)
            if (item.localBasePath == localBasePath) return true;
        return previous && previous->Holds(localBasePath);
    }

    // Runs once the upload before it ended.
    void RunAfterPrevious() {
        if (previous) {
            if (previous->thread.joinable()) previous->thread.join();
            if (!previous->ok)
                ArchLog(kLogError, L"FAILED: the metadata of an earlier file did not reach the destination\n");
        }
        Run();
    }

    // Uploads each file's metadata file, then its master; once both are
    // there (and durable, when the cloud stages), frees the slot and
    // deletes the dropped versions in the cloud.
    void Run() {
        ok = true;
        // The files' uploads run side by side; each file's metadata file goes
        // before its master. sent: both are there.
        std::vector<char> metaSent(items.size(), 0), sent(items.size(), 0);
        (void)plat::RunTogether(items.size(), [&](size_t i) -> DWORD {
            const Item& item = items[i];
            int localFault = 0;
            if (UploadMetaDataFileToCloud(item.fileMetaDataPath, item.cloudDirectory, &localFault) != 0) return 0;
            metaSent[i] = 1;
            if (UploadMetaDataFileToCloud(item.masterMetaDataPath, item.cloudDirectory, &localFault) == 0) sent[i] = 1;
            return 0;
        });
        for (size_t i = 0; i < items.size(); ++i) {
            const Item& item = items[i];
            const bool metaUploaded = metaSent[i] != 0;
            if (sent[i]) continue;
            ok = false;
            ArchLog(kLogProgress,
                    metaUploaded ? L"UploadFileToCloud master meta data\n" : L"UploadFileToCloud meta data\n");
            if (!item.recorded) ArchLog(kLogError, L"Failed to submit a new record for async processing\n");
            ArchLog(kLogDetail, L"added new record to async list\n");
        }
        if (staged) {
            int32_t staging = 0;
            const int32_t rc = CloudStageAndFlush(libraryId, &sessionId, 1, &staging);
            if (rc != 0) {
                ArchLog(kLogError, L"FAILED: the uploaded metadata could not be made durable <%d>\n", rc);
                ok = false;
                sent.assign(items.size(), 0);
            }
        }
        CMetadataUploadMgr* pending = CMetadataUploadMgr::Instance();
        for (size_t i = 0; i < items.size(); ++i) {
            if (!sent[i]) continue;
            if (items[i].recorded && pending) (void)pending->FreeSlot(items[i].slot);
            for (const std::wstring& cloud : items[i].droppedCloudPaths) {
                int32_t deleted = CloudDeleteFile(libraryId, &sessionId, cloud.c_str());
                if (deleted != 0)
                    ArchLog(kLogInfo, L"WARN: Failed to delete file from cloud <%s> <%d>\n", cloud.c_str(), deleted);
            }
        }
        ArchLog(kLogDetail, L"ALL Files Closed\n");
    }
};

// One file of a group waiting for its commit.
struct CFileStoreApp::GroupFile {
    Upload::Item item;
    std::wstring stagedMaster;  // the new master, beside it, not yet flushed
    std::vector<std::wstring> droppedLocal;
    std::shared_ptr<archive::CDataWriter::File> data;  // its data file's writes, still running
};

// A group's commit running behind the archive.
struct CFileStoreApp::Commit {
    std::vector<GroupFile> files;     // handed to the thread
    std::vector<std::wstring> paths;  // the files' local base paths, for the archive's thread
    bool ok = false;
    std::thread thread;

    bool Holds(const std::wstring& localBasePath) const {
        return std::find(paths.begin(), paths.end(), localBasePath) != paths.end();
    }
};

namespace {

constexpr uint32_t kBufferSize = 1048576;

// True when the bitmap region of a master image is damaged (as opposed to
// describing another block size).
bool BitmapDamaged(const std::string& image) {
    if (image.size() < kBitmapOffset + sizeof(BitmapHeader)) return true;
    BitmapHeader h;
    std::memcpy(&h, image.data() + kBitmapOffset, sizeof h);
    return h.Signature != kBitmapSignature || h.ChunkSize != kChunkSize || h.ChunkCount == 0;
}

}  // namespace

CFileStoreApp::CFileStoreApp() = default;

CFileStoreApp::CFileStoreApp(const CFileStoreApp& other) : IFileStoreApp(other) {
    // The managers belong to one job object; a copy starts without them.
    m_dwErrorVal = other.m_dwErrorVal;
    m_pCloudSession = other.m_pCloudSession;
}

CFileStoreApp& CFileStoreApp::operator=(const CFileStoreApp& other) {
    if (this != &other) {
        DeleteAll();
        m_dwErrorVal = other.m_dwErrorVal;
        m_pCloudSession = other.m_pCloudSession;
    }
    return *this;
}

CFileStoreApp::~CFileStoreApp() {
    if (!CommitGroup()) ArchLog(kLogError, L"FAILED: the last group of versions was not committed\n");
    if (!FinishUpload()) ArchLog(kLogError, L"FAILED: the last metadata upload failed; its slot stays pending\n");
    EndStaging();
    DeleteAll();
    m_dataWriter.reset();
}

void CFileStoreApp::OverlapUploads(BOOL on) { m_overlapUploads = on != FALSE; }

void CFileStoreApp::GroupCommits(BOOL on) {
    if (on == FALSE) {
        if (!CommitGroup()) m_groupFailed = true;
        (void)FinishUpload();
        EndStaging();
        m_groupCommits = false;
        return;
    }
    if (m_groupCommits) return;
    if (!m_pCloudSession) m_pCloudSession = GetSession();
    if (!m_pCloudSession) return;
    m_groupCommits = true;
    // The data files' writes run behind the archive, waited for at the commit.
    if (!m_dataWriter) m_dataWriter = std::make_unique<archive::CDataWriter>();
    // A plug-in that commits every object at its close leaves the cloud
    // nothing to flush; the local files are still committed by group.
    int32_t staging = 0;
    const int32_t rc = CloudStageAndFlush(m_pCloudSession->libraryId, &m_pCloudSession->sessionId, 1, &staging);
    m_cloudStages = rc == 0 && staging != 0;
    if (rc != 0) ArchLog(kLogError, L"FAILED: the cloud's group commit cannot start <%d>\n", rc);
}

void CFileStoreApp::EndStaging() {
    if (!m_cloudStages || !m_pCloudSession) return;
    m_cloudStages = false;
    int32_t staging = 0;
    const int32_t rc = CloudStageAndFlush(m_pCloudSession->libraryId, &m_pCloudSession->sessionId, 0, &staging);
    if (rc != 0) {
        ArchLog(kLogError, L"FAILED: the last staged cloud objects could not be made durable <%d>\n", rc);
        m_uploadFailed = true;
    }
}

bool CFileStoreApp::CommitGroup() {
    const bool behind = FinishCommit();
    if (m_group.empty()) return behind;
    std::vector<GroupFile> written;
    written.swap(m_group);
    return CommitFiles(std::move(written), *m_pCloudSession) && behind;
}

void CFileStoreApp::CommitBehind() {
    if (!FinishCommit()) m_groupFailed = true;
    if (m_group.empty()) return;
    auto commit = std::make_unique<Commit>();
    for (const GroupFile& file : m_group) commit->paths.push_back(file.item.localBasePath);
    commit->files.swap(m_group);
    Commit* running = commit.get();
    const archive::CCloudSession* session = m_pCloudSession;
    try {
        running->thread =
            std::thread([this, running, session] { running->ok = CommitFiles(std::move(running->files), *session); });
        m_commit = std::move(commit);
        return;
    } catch (...) {
        // No thread: the commit runs here.
    }
    if (!CommitFiles(std::move(commit->files), *m_pCloudSession)) m_groupFailed = true;
}

bool CFileStoreApp::FinishCommit() {
    if (!m_commit) return true;
    if (m_commit->thread.joinable()) m_commit->thread.join();
    const bool ok = m_commit->ok;
    m_commit.reset();
    return ok;
}

bool CFileStoreApp::CommitFiles(std::vector<GroupFile> written, const archive::CCloudSession& session) {
    CMetadataUploadMgr* pending = CMetadataUploadMgr::Instance();
    bool ok = true;
    // The data files first: a version whose data did not all reach the
    // cloud is not listed, and the others go on.
    bool dataFailed = false;
    std::vector<GroupFile> group;
    for (GroupFile& file : written) {
        if (!file.data || m_dataWriter->Wait(file.data)) {
            group.push_back(std::move(file));
            continue;
        }
        dataFailed = true;
        ArchLog(kLogError, L"FAILED: the version of %s was not written whole; the master file is kept\n",
                file.item.sourcePath.c_str());
        (void)plat::Fs().Delete(file.stagedMaster);
        if (file.item.recorded) (void)pending->FreeSlot(file.item.slot);
    }
    if (group.empty()) return !dataFailed;
    // a. The cloud objects every new version names.
    if (m_cloudStages) {
        int32_t staging = 0;
        const int32_t rc = CloudStageAndFlush(session.libraryId, &session.sessionId, 1, &staging);
        if (rc != 0) {
            ArchLog(kLogError, L"FAILED: the archived data could not be made durable <%d>\n", rc);
            ok = false;
        }
    }
    // b and c. Metadata files, their folders, the slot list and the new masters; then the masters in place.
    std::vector<std::pair<std::wstring, std::wstring>> masters;
    std::vector<std::wstring> alsoFlush;
    bool anyRecorded = false;
    for (const GroupFile& file : group) {
        masters.emplace_back(file.stagedMaster, file.item.masterMetaDataPath);
        alsoFlush.push_back(file.item.fileMetaDataPath);
        const std::wstring folder = plat::ParentPath(file.item.fileMetaDataPath) + L"\\";
        if (std::find(alsoFlush.begin(), alsoFlush.end(), folder) == alsoFlush.end()) alsoFlush.push_back(folder);
        anyRecorded = anyRecorded || file.item.recorded;
    }
    bool slotsFlushed = true;
    const auto flushSlots = [&]() -> DWORD {
        if (anyRecorded && pending->FlushList() != ERROR_SUCCESS) slotsFlushed = false;
        return ERROR_SUCCESS;
    };
    std::vector<bool> published(group.size(), false);
    if (ok) {
        const DWORD rc = CMasterMetaDataMngr::PublishStaged(masters, alsoFlush, flushSlots, &published);
        if (rc != ERROR_SUCCESS) {
            ArchLog(kLogError, L"FAILED: Writing the group's MasterMetaData Files, Error [%d]\n", static_cast<int>(rc));
            ok = false;
        }
    }
    auto upload = std::make_unique<Upload>();
    upload->libraryId = session.libraryId;
    upload->sessionId = session.sessionId;
    upload->staged = m_cloudStages;
    for (size_t i = 0; i < group.size(); ++i) {
        GroupFile& file = group[i];
        if (!published[i]) {
            // Not listed: the old master stays, and so do the dropped versions.
            ArchLog(kLogError, L"FAILED: the version of %s was not committed; the master file is kept\n",
                    file.item.sourcePath.c_str());
            (void)plat::Fs().Delete(file.stagedMaster);
            if (file.item.recorded) (void)pending->FreeSlot(file.item.slot);
            continue;
        }
        for (const std::wstring& local : file.droppedLocal) {
            DWORD rc = plat::Fs().Delete(local);
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
                ArchLog(kLogInfo, L"WARN: Failed to delete file <%s> <%d>\n", local.c_str(), static_cast<int>(rc));
        }
        // A master listed while a later step failed keeps its slot: the
        // next pending pass sends what the master names.
        if (!ok) continue;
        file.item.recorded = file.item.recorded && slotsFlushed;
        upload->items.push_back(std::move(file.item));
    }
    if (!ok) return false;
    StartUpload(std::move(upload));
    return !dataFailed;
}

bool CFileStoreApp::StartUpload(std::unique_ptr<Upload> upload) {
    if (upload->items.empty()) return true;
    if (m_overlapUploads) {
        // One upload at a time, each once the one before it ended: this one
        // waits for that on its own thread. With two already on their way,
        // both end first.
        if (m_upload && m_upload->previous) {
            if (m_upload->thread.joinable()) m_upload->thread.join();
            const bool last = m_upload->ok;
            (void)FinishUpload();
            if (!last) ArchLog(kLogError, L"FAILED: the metadata of an earlier file did not reach the destination\n");
        }
        Upload* running = upload.get();
        {
            std::lock_guard<std::mutex> hold(m_uploadLock);
            upload->previous = std::move(m_upload);
            m_upload = std::move(upload);
        }
        try {
            running->thread = std::thread([running] { running->RunAfterPrevious(); });
            return true;
        } catch (...) {
            // No thread: the upload runs here.
        }
        running->RunAfterPrevious();
        if (!running->ok) m_uploadFailed = true;
        return running->ok;
    }
    upload->Run();
    if (!upload->ok) m_uploadFailed = true;
    return upload->ok;
}

bool CFileStoreApp::FinishUpload() {
    if (!m_upload) return true;
    // The thread of the upload before it was joined by its own.
    if (m_upload->thread.joinable()) m_upload->thread.join();
    const bool ok = m_upload->ok && (!m_upload->previous || m_upload->previous->ok);
    std::lock_guard<std::mutex> hold(m_uploadLock);
    m_upload.reset();
    if (!ok) m_uploadFailed = true;
    return ok;
}

BOOL CFileStoreApp::InitFileStore() {
    ArchLog(kLogDetail, L"##########   Initializing File ARCHIVE/COPY   #######\n");
    return Init();
}

BOOL CFileStoreApp::Init() {
    m_pCloudSession = GetSession();
    DeleteAll();
    m_pFileInfo.reset(new (std::nothrow) CFileInfo);
    m_pBufferMngr.reset(new (std::nothrow) CBufferMngr);
    m_pMetaDataMngr.reset(new (std::nothrow) CMetaDataMngr(m_pFileInfo.get()));
    m_pDataManager.reset(new (std::nothrow) CDataManager);
    m_pMasterMetaDataMngr.reset(new (std::nothrow) CMasterMetaDataMngr(m_pFileInfo.get()));
    m_pBlockAllocMgr.reset(new (std::nothrow) CBlockAllocMgr);
    m_failed = false;
    if (!m_pCloudSession || !m_pFileInfo || !m_pBufferMngr || !m_pMetaDataMngr || !m_pDataManager ||
        !m_pMasterMetaDataMngr || !m_pBlockAllocMgr)
        return FALSE;
    m_pBufferMngr->Attach(this, m_pDataManager.get());
    return TRUE;
}

void CFileStoreApp::DeleteAll() {
    m_pFileInfo.reset();
    m_pBufferMngr.reset();
    m_pDataManager.reset();
    m_pMasterMetaDataMngr.reset();
    m_pMetaDataMngr.reset();
    m_pBlockAllocMgr.reset();
}

BOOL CFileStoreApp::EndFileStore() {
    if (!CommitGroup()) m_groupFailed = true;
    (void)FinishUpload();
    EndStaging();
    const bool failed = m_uploadFailed || m_groupFailed;
    m_uploadFailed = false;
    m_groupFailed = false;
    return failed ? FALSE : TRUE;
}
BOOL CFileStoreApp::EndStandardInfo() { return TRUE; }
BOOL CFileStoreApp::StartBlockWrite(::StartBlockWrite&) { return TRUE; }

// Steps 2 to 5 of CreateFileW on fresh managers; *failedStep names the one that failed.
BOOL CFileStoreApp::OpenManagers(WriteInit& init, int* failedStep) {
    const std::wstring& src = m_pFileInfo->sourcePath;
    *failedStep = 2;
    if (!m_pMasterMetaDataMngr->StartForWriting()) {
        ArchLog(kLogProgress, L"m_pMasterMetaDataMngr  Init Failed ....%s\n", src.c_str());
        return FALSE;
    }
    m_pFileInfo->currentVersion = m_pFileInfo->IncrementalVersion;
    *failedStep = 3;
    uint32_t error = 0;
    BOOL opened = m_pDataManager->OpenForArchive(m_pFileInfo.get(), &error, m_pMasterMetaDataMngr->Existed());
    m_dwErrorVal = error;
    if (!opened) {
        ArchLog(kLogProgress, L"m_pDataManager Init Failed ....%s\n", src.c_str());
        return FALSE;
    }
    if (m_groupCommits && m_dataWriter) m_pDataManager->WriteBehind(m_dataWriter.get());
    *failedStep = 4;
    if (!m_pMetaDataMngr->CreateForWriting()) {
        ArchLog(kLogProgress, L"m_pMetaDataMngr Init Failed ....%s\n", src.c_str());
        return FALSE;
    }
    *failedStep = 5;
    if (!m_pBlockAllocMgr->Init(m_pMasterMetaDataMngr->Image(), !m_pMasterMetaDataMngr->Existed(),
                                static_cast<uint32_t>(m_pCloudSession->chunkSize), init.BlockSize)) {
        ArchLog(kLogProgress, L"m_pBlockAllocMgr Init Failed .... %s\n", src.c_str());
        return FALSE;
    }
    // The blocks the new version does not rewrite keep the previous
    // version's clusters: a damaged list would carry other bytes into it.
    *failedStep = 6;
    const uint32_t previous = m_pFileInfo->currentVersion - 1;
    if (m_pMasterMetaDataMngr->Existed() && previous >= m_pFileInfo->StartingVersion &&
        !CheckVersionClusters(*m_pFileInfo, previous, previous, *m_pBlockAllocMgr)) {
        ArchLog(kLogProgress, L"the previous version's metadata are damaged .... %s\n", src.c_str());
        return FALSE;
    }
    return TRUE;
}

void CFileStoreApp::Repair() {
    const std::wstring& src = m_pFileInfo->sourcePath;
    ArchLog(kLogProgress, L"Detected Corruption in Master meta data file,trying to fix it ..... %s\n", src.c_str());
    if (m_pMasterMetaDataMngr->CloudCopyExists()) {
        ArchLog(kLogProgress, L"Downloading the file from cloud as local file is corrupt %s\n", src.c_str());
        if (m_pMasterMetaDataMngr->DownloadFromCloud()) {
            m_pMetaDataMngr->CloseFiles();
            (void)m_pMetaDataMngr->DownloadCurrentVersion();
        }
    } else {
        ArchLog(kLogProgress,
                L"File does not exist on cloud and local file is corrupted so delete local file and proceed %s\n",
                src.c_str());
        m_pMasterMetaDataMngr->DeleteLocal();
        m_pDataManager->DeleteDataFile();
        m_pMetaDataMngr->DeleteCurrentVersion();
    }
}

BOOL CFileStoreApp::CreateFileW(WriteInit& init) {
    if (!m_pFileInfo && !Init()) return FALSE;
    m_pFileInfo->InitFromWrite(init);
    // The file's previous version may still wait for its group's commit, be
    // in the commit behind the archive, or be on its way to the destination.
    const std::wstring& base = m_pFileInfo->LocalBasePath();
    if (m_commit) {
        bool held = m_commit->Holds(base);
        {
            std::lock_guard<std::mutex> hold(m_uploadLock);
            held = held || (m_upload && m_upload->Holds(base));
        }
        if (held && !FinishCommit()) m_groupFailed = true;
    }
    for (const GroupFile& file : m_group) {
        if (file.item.localBasePath != base) continue;
        if (!CommitGroup()) m_groupFailed = true;
        break;
    }
    // With a commit still behind, the upload in flight holds none of the file's.
    if (!m_commit && m_upload && m_upload->Holds(base)) (void)FinishUpload();
    if (!IsSupportedBlockSize(init.BlockSize)) {
        ArchLog(kLogError, L"FAILED: block size %u does not divide 65536 ....%s\n", init.BlockSize,
                m_pFileInfo->sourcePath.c_str());
        return FALSE;
    }
    int step = 0;
    if (OpenManagers(init, &step)) return TRUE;
    // Only a damaged master file is repaired; a failing data file or network
    // leaves the local metadata as it is.
    const bool damaged =
        (step == 2 && m_pMasterMetaDataMngr->Damaged()) || (step == 5 && BitmapDamaged(m_pMasterMetaDataMngr->Image()));
    if (!damaged) return FALSE;
    // A local master whose upload is still pending is newer than the cloud copy.
    CMetadataUploadMgr* pending = CMetadataUploadMgr::Instance();
    if (pending && pending->HasPending(m_pFileInfo->LocalBasePath())) {
        ArchLog(kLogError, L"FAILED: the damaged master file of %s has a pending upload\n",
                m_pFileInfo->sourcePath.c_str());
        return FALSE;
    }
    Repair();
    // A fresh set of managers for the second attempt.
    WriteInit again = init;
    if (!Init()) return FALSE;
    m_pFileInfo->InitFromWrite(again);
    return OpenManagers(again, &step);
}

BOOL CFileStoreApp::InitStandardInfo(StandardInfo& info) {
    if (!m_pMetaDataMngr) return TRUE;
    if (!m_pMetaDataMngr->WriteStandardInfo(info)) m_failed = true;
    return TRUE;
}

BOOL CFileStoreApp::InitBlockWrite(FMBlockHeader& header) {
    if (!m_pMetaDataMngr || !m_pBufferMngr) return FALSE;
    if (!m_pMetaDataMngr->PrepareBlock(header)) {
        m_failed = true;
        return FALSE;
    }
    // The clusters the previous version keeps are marked used in the master's
    // bitmap; one that is not would be given to new data over that version's.
    for (uint64_t cluster : m_pMetaDataMngr->BlockData()) {
        if (cluster != 0 && !m_pBlockAllocMgr->IsClusterSet(cluster)) {
            ArchLog(kLogError, L"FAILED: cluster %I64u of the previous version is free in the master's bitmap ....%s\n",
                    cluster, m_pFileInfo->sourcePath.c_str());
            m_failed = true;
            return FALSE;
        }
    }
    return m_pBufferMngr->Post(THREAD_MESSAGE_START_BLOCK_WRITE, &header);
}

BYTE* CFileStoreApp::GetBuffer() { return new (std::nothrow) BYTE[kBufferSize]; }

BOOL CFileStoreApp::WriteFile(BYTE* data, int64_t length, DWORD* blockNumbers, DWORD blockCount) {
    if (length < 1 || data == nullptr) return TRUE;
    if (!m_pBufferMngr) return FALSE;
    DataRecord record{static_cast<uint64_t>(length), data, reinterpret_cast<const uint32_t*>(blockNumbers), blockCount};
    return m_pBufferMngr->Post(THREAD_MESSAGE_DATA_AVAILABLE, &record);
}

BOOL CFileStoreApp::HandleMessage(DWORD id, void* payload) {
    switch (id) {
        case THREAD_MESSAGE_START_BLOCK_WRITE: {
            auto* h = static_cast<FMBlockHeader*>(payload);
            ArchLog(kLogDetail,
                    L"Writing BLOCK HEADER INFORMATION [BlockType:%d, IsResident:%d, BlockName:%s, "
                    L"DataBlockSizeInBytes:%I64d ]\n",
                    h->BlockType, h->IsResident, plat::FromU16Field(h->BlockName, 260).c_str(),
                    static_cast<int64_t>(h->DataBlockSizeInBytes));
            if (!m_pMetaDataMngr->AppendBlockHeader(*h)) {
                m_failed = true;
                return FALSE;
            }
            return TRUE;
        }
        case THREAD_MESSAGE_DATA_AVAILABLE: {
            auto* r = static_cast<DataRecord*>(payload);
            BOOL ok = FALSE;
            if (m_pMetaDataMngr->CurrentBlockIsResident()) {
                ok = m_pMetaDataMngr->AppendResidentData(r->data, r->length);
            } else if (r->blockNumbers != nullptr) {
                ok = m_pDataManager->UploadData2(*r, m_pBlockAllocMgr.get(), m_pMetaDataMngr.get()) == 0 ? TRUE : FALSE;
            }
            if (!ok) m_failed = true;
            return ok;
        }
        case THREAD_MESSAGE_EXIT:
            ArchLog(kLogDetail, L"START: THREAD_MESSAGE_EXIT\n");
            ArchLog(kLogDetail, L"END: THREAD_MESSAGE_EXIT\n");
            return TRUE;
        default:
            return TRUE;
    }
}

BOOL CFileStoreApp::EndBlockWrite() {
    if (m_pMetaDataMngr && !m_pMetaDataMngr->WriteBlockData2()) m_failed = true;
    ArchLog(kLogDetail, L"*****END: Block Writing*******\n");
    return TRUE;
}

BOOL CFileStoreApp::CloseFile() {
    if (!m_pFileInfo || !m_pBufferMngr) return FALSE;
    ArchLog(kLogDetail, L"CLOSING Buffer Manager\n");
    m_pBufferMngr->Post(THREAD_MESSAGE_EXIT, nullptr);
    // The new version's metadata file is written whole: its flush runs while
    // the data file closes, or with its group's.
    if (!m_groupCommits) m_pMetaDataMngr->StartFlush();
    ArchLog(kLogDetail, L"CLOSING Data File\n");
    BOOL dataClosed = m_pDataManager->CloseFile() ? TRUE : FALSE;
    ArchLog(kLogDetail, L"CLOSING FileMetaData File\n");
    const BOOL metaClosed = m_pMetaDataMngr->CloseFiles(!m_groupCommits);
    // Writes made behind are waited for with the group's commit; outside a
    // group, or when the version fails anyway, here.
    std::shared_ptr<archive::CDataWriter::File> behind = m_pDataManager->TakeBehind();
    if (behind && (!m_groupCommits || !dataClosed || !metaClosed || m_failed)) {
        if (!m_dataWriter->Wait(behind)) dataClosed = FALSE;
        behind.reset();
    }
    if (!dataClosed || !metaClosed || m_failed) {
        // The new version is incomplete: the master keeps not listing it and
        // nothing is uploaded.
        ArchLog(kLogError, L"FAILED: the version of %s was not written whole; the master file is kept\n",
                m_pFileInfo->sourcePath.c_str());
        DeleteAll();
        return FALSE;
    }
    ArchLog(kLogDetail, L"CLOSING MasterMetaData File\n");
    std::vector<uint32_t> dropped;
    m_pMasterMetaDataMngr->ProcessMerge(m_pBlockAllocMgr.get(), m_pCloudSession->VersionsToKeep(), &dropped);
    // The slot is recorded before the master lists the new version, so a
    // kill from here on leaves the metadata to the next pending pass.
    CMetadataUploadMgr* pending = CMetadataUploadMgr::Instance();
    uint32_t slot = 0;
    bool recorded = pending && pending->AddPending(*m_pFileInfo, &slot, false);
    Upload::Item item;
    item.sourcePath = m_pFileInfo->sourcePath;
    item.localBasePath = m_pFileInfo->LocalBasePath();
    item.fileMetaDataPath = m_pFileInfo->fileMetaDataPath;
    item.masterMetaDataPath = m_pFileInfo->masterMetaDataPath;
    item.cloudDirectory = m_pFileInfo->cloudDestinationDir;
    for (uint32_t v : dropped) item.droppedCloudPaths.push_back(m_pFileInfo->CloudVersionPath(v));
    item.slot = slot;
    if (m_groupCommits) {
        // Staged: listed at the group's commit, with the slot flushed beside the new master.
        GroupFile file;
        if (!m_pMasterMetaDataMngr->Stage(m_pBlockAllocMgr->CommitBytes(), &file.stagedMaster)) {
            if (behind) (void)m_dataWriter->Wait(behind);
            if (recorded) (void)pending->FreeSlot(slot);
            DeleteAll();
            return FALSE;
        }
        item.recorded = recorded;
        file.item = std::move(item);
        file.data = std::move(behind);
        for (uint32_t v : dropped) file.droppedLocal.push_back(m_pFileInfo->LocalVersionPath(v));
        m_pBlockAllocMgr->Release();
        DeleteAll();
        if (m_group.empty()) m_groupStart = std::chrono::steady_clock::now();
        m_group.push_back(std::move(file));
        if (m_group.size() >= kGroupFiles || std::chrono::steady_clock::now() - m_groupStart >= kGroupTime)
            CommitBehind();
        return dataClosed;
    }
    ArchLog(kLogDetail, L"CLOSING BlockAllocMetaData File\n");
    // The slot is flushed beside the new master file, on the disk before that
    // replaces the old one; a slot that cannot be flushed counts as not recorded.
    bool slotFlushed = true;
    const auto flushSlot = [&]() -> DWORD {
        if (recorded && pending->FlushList() != ERROR_SUCCESS) slotFlushed = false;
        return ERROR_SUCCESS;
    };
    const BOOL committed = m_pMasterMetaDataMngr->Commit(m_pBlockAllocMgr->CommitBytes(), flushSlot);
    recorded = recorded && slotFlushed;
    if (!committed) {
        if (recorded) (void)pending->FreeSlot(slot);
        DeleteAll();
        return FALSE;
    }
    m_pBlockAllocMgr->Release();
    for (uint32_t v : dropped) {
        std::wstring local = m_pFileInfo->LocalVersionPath(v);
        DWORD rc = plat::Fs().Delete(local);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            ArchLog(kLogInfo, L"WARN: Failed to delete file <%s> <%d>\n", local.c_str(), static_cast<int>(rc));
    }
    ArchLog(kLogDetail, L"Adding new record to async list \n <%s>\n <%s>\n <%s>\n <%d>\n",
            m_pFileInfo->archiveCatalogVolPath.c_str(), m_pFileInfo->sourceFileName.c_str(),
            m_pFileInfo->cloudDestinationDir.c_str(), static_cast<int>(m_pFileInfo->currentVersion));
    item.recorded = recorded;
    auto upload = std::make_unique<Upload>();
    upload->items.push_back(std::move(item));
    upload->libraryId = m_pCloudSession->libraryId;
    upload->sessionId = m_pCloudSession->sessionId;
    DeleteAll();
    if (m_overlapUploads) {
        const bool started = StartUpload(std::move(upload));
        return started ? dataClosed : FALSE;
    }
    upload->Run();
    return upload->ok ? dataClosed : FALSE;
}

DWORD CFileStoreApp::getErrorVal() {
    DWORD v = m_dwErrorVal;
    m_dwErrorVal = 0;
    return v;
}

BOOL CFileStoreApp::canContinueArchive(DWORD error) { return (error == 426 || error == 427) ? TRUE : FALSE; }

archive::CCloudSession* CFileStoreApp::GetCloudSession() { return m_pCloudSession; }
archive::CFileInfo* CFileStoreApp::GetFileInfo() { return m_pFileInfo.get(); }
archive::CBufferMngr* CFileStoreApp::GetBufferManager() { return m_pBufferMngr.get(); }
archive::CMetaDataMngr* CFileStoreApp::GetMetaDataMngr() { return m_pMetaDataMngr.get(); }
archive::CDataManager* CFileStoreApp::GetDataManager() { return m_pDataManager.get(); }
archive::CMasterMetaDataMngr* CFileStoreApp::GetMasterMetaDataMngr() { return m_pMasterMetaDataMngr.get(); }
archive::CBlockAllocMgr* CFileStoreApp::GetBlockAllocMgr() { return m_pBlockAllocMgr.get(); }
CFileStoreApp* CFileStoreApp::GetFileStoreApp() { return this; }
