// The purge of archived versions past the number to keep: for every file of
// this machine's local catalog of the open session's destination, the
// versions beyond the job's usRestPoint are dropped as a write job's merge
// drops them, without archiving a new version.
//
// Order of durable steps per file (the write job's order):
//   1. a pending slot is recorded for the file's newest version;
//   2. the master file (counters and bitmap) is written whole: from here the
//      dropped versions are no longer listed locally;
//   3. the dropped versions' local files are deleted;
//   4. the master file is uploaded and the slot freed: from here the cloud
//      copy no longer lists them either;
//   5. the dropped versions' cloud files are deleted, oldest first.
// A kill before 2 leaves everything as it was; from 2 on the slot makes the
// next pending pass upload the master. No master, local or in the cloud,
// ever lists a version whose file was deleted. What a kill leaves below the
// oldest kept version (local files after 2, cloud files after 4) is listed by
// no master and removed by the next purge: cloud files only after that
// purge uploaded the master, since a stale cloud master may still list them.
#include <algorithm>
#include <cstring>

#include "ArchiveStoreExports.h"
#include "CloudGateExports.h"
#include "Files.h"
#include "Jobs/FilePurge.h"
#include "Log/ArchiveLog.h"
#include "Log/InstallPath.h"
#include "Paths/ArchivePaths.h"
#include "Session/CloudSession.h"
#include "Store/ChunkBitmap.h"
#include "Store/CloudFiles.h"
#include "Store/FileInfo.h"
#include "Store/MasterMetaDataMngr.h"
#include "Store/PendingUploads.h"
#include "Text.h"

namespace archive {
namespace {

// Folder levels the walk follows below the catalog root (drive, folders).
constexpr int kMaxCatalogDepth = 128;

std::wstring WithoutLongPrefix(const std::wstring& path) {
    return path.compare(0, 4, L"\\\\?\\") == 0 ? path.substr(4) : path;
}

bool EndsWithNoCase(const std::wstring& text, const std::wstring& tail) {
    return text.size() >= tail.size() && EqualsNoCaseText(text.substr(text.size() - tail.size()), tail);
}

// The master files below a catalog folder.
void FindMasterFiles(const std::wstring& folder, int depth, std::vector<std::wstring>* out) {
    std::vector<plat::DirEntry> entries;
    if (plat::Fs().List(folder, &entries) != ERROR_SUCCESS) return;
    for (const plat::DirEntry& e : entries) {
        if (e.name == L"." || e.name == L"..") continue;
        const std::wstring path = folder + L"\\" + e.name;
        if (e.info.IsDirectory()) {
            if (depth < kMaxCatalogDepth) FindMasterFiles(path, depth + 1, out);
        } else if (EndsWithNoCase(e.name, L".NoxM")) {
            out->push_back(path);
        }
    }
}

// A cloud delete that finds the file absent has nothing left to do.
bool DeleteCloudFile(const std::wstring& cloud) {
    CCloudSession* s = GetSession();
    const int32_t rc = CloudDeleteFile(s->libraryId, &s->sessionId, cloud.c_str());
    if (rc == 0 || rc == 202 || rc == 416 || rc == 7 || rc == 8) return true;
    ArchLog(kLogInfo, L"WARN: Failed to delete file from cloud <%s> <%d>\n", cloud.c_str(), rc);
    return false;
}

bool DeleteLocalFile(const std::wstring& local) {
    const DWORD rc = plat::Fs().Delete(local);
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return true;
    ArchLog(kLogInfo, L"WARN: Failed to delete file <%s> <%d>\n", local.c_str(), static_cast<int>(rc));
    return false;
}

struct PurgeCounts {
    uint32_t files = 0;
    uint32_t versions = 0;
};

class FilePurge {
public:
    FilePurge(const std::wstring& masterPath, uint32_t keep) : m_path(masterPath), m_keep(keep), m_master(&m_info) {}

    // False when the file could not be purged as far as it should.
    bool Run(PurgeCounts* counts) {
        if (!Describe()) return !m_unreadable;  // true: a master of another place, left alone
        if (!m_master.StartForPurge()) {
            ArchLog(kLogError, L"FAILED: the master file %s cannot be read for the purge\n", m_path.c_str());
            return false;
        }
        bool ok = RemoveLocalLeftovers();
        std::vector<uint32_t> dropped;
        bool uploaded = false;
        if (!Drop(&dropped, &uploaded)) return false;
        if (!dropped.empty()) {
            ++counts->files;
            counts->versions += static_cast<uint32_t>(dropped.size());
        }
        // Older cloud files a kill or a failed upload left, oldest first.
        std::vector<uint32_t> cloudLeft;
        for (uint32_t v = dropped.empty() ? m_info.StartingVersion : dropped.front(); v > 1; --v) {
            if (!CloudFileExists(m_info.CloudVersionPath(v - 1))) break;
            cloudLeft.push_back(v - 1);
        }
        std::reverse(cloudLeft.begin(), cloudLeft.end());
        if (!cloudLeft.empty() && !uploaded) {
            uploaded = Upload();
            if (!uploaded) return false;
        }
        if (!uploaded) return ok;
        for (uint32_t v : cloudLeft) ok = DeleteCloudFile(m_info.CloudVersionPath(v)) && ok;
        for (uint32_t v : dropped) ok = DeleteCloudFile(m_info.CloudVersionPath(v)) && ok;
        return ok;
    }

private:
    // The file's description from the source path its master holds; false
    // when the master does not belong where that path puts it.
    bool Describe() {
        std::string image;
        if (plat::ReadWholeFile(m_path, &image) != ERROR_SUCCESS || image.size() < kBitmapOffset) {
            ArchLog(kLogError, L"FAILED: the master file %s cannot be read for the purge\n", m_path.c_str());
            m_unreadable = true;
            return false;
        }
        VersionInfo info;
        std::memcpy(&info, image.data() + kVersionInfoOffset, sizeof info);
        info.SourcePath[511] = 0;
        const std::wstring source = plat::FromU16Field(info.SourcePath, 512);
        if (source.empty()) {
            m_unreadable = true;
            return false;
        }
        m_info.InitFromRestore(source);
        if (!EqualsNoCaseText(WithoutLongPrefix(m_info.LocalMasterPath()), WithoutLongPrefix(m_path))) {
            ArchLog(kLogProgress, L"INFO: %s is not the master file of %s here; not purged\n", m_path.c_str(),
                    source.c_str());
            return false;
        }
        return true;
    }

    bool RemoveLocalLeftovers() {
        std::vector<uint32_t> left;
        for (uint32_t v = m_info.StartingVersion; v > 1 && plat::PathExists(m_info.LocalVersionPath(v - 1)); --v)
            left.push_back(v - 1);
        bool ok = true;
        for (auto it = left.rbegin(); it != left.rend(); ++it) ok = DeleteLocalFile(m_info.LocalVersionPath(*it)) && ok;
        return ok;
    }

    bool Upload() {
        int localFault = 0;
        const uint32_t rc =
            UploadMetaDataFileToCloud(m_info.masterMetaDataPath, m_info.cloudDestinationDir, &localFault);
        if (rc != 0) {
            ArchLog(kLogProgress, L"UploadFileToCloud master meta data\n");
            ReportCloudError(static_cast<int32_t>(rc), m_info.sourcePath);
        }
        return rc == 0;
    }

    // Steps 1 to 4; *dropped lists the versions no master lists any more.
    bool Drop(std::vector<uint32_t>* dropped, bool* uploaded) {
        dropped->clear();
        *uploaded = false;
        const int64_t n = static_cast<int64_t>(m_info.IncrementalVersion) - m_info.StartingVersion + 1 - m_keep;
        if (m_keep == 0 || n <= 0) return true;
        const std::string& image = m_master.Image();
        BitmapHeader h{};
        std::memcpy(&h, image.data() + kBitmapOffset, std::min(sizeof h, image.size() - kBitmapOffset));
        if (image.size() < kBitmapOffset + sizeof h || !m_bitmap.Init(image, false, h.ChunkSize, h.ClusterSize)) {
            ArchLog(kLogError, L"FAILED: the chunk bitmap of %s is damaged; not purged\n", m_path.c_str());
            return false;
        }
        m_master.ProcessMerge(&m_bitmap, m_keep, dropped);
        if (dropped->empty()) {
            ArchLog(kLogError, L"FAILED: no version of %s could be dropped\n", m_path.c_str());
            return false;
        }
        m_info.currentVersion = m_info.IncrementalVersion;
        CMetadataUploadMgr* pending = CMetadataUploadMgr::Instance();
        uint32_t slot = 0;
        const bool recorded = pending && pending->AddPending(m_info, &slot);
        if (!recorded) ArchLog(kLogError, L"Failed to submit a new record for async processing\n");
        if (!m_master.Commit(m_bitmap.CommitBytes())) {
            if (recorded) (void)pending->FreeSlot(slot);
            dropped->clear();
            return false;
        }
        ArchLog(kLogProgress, L"Purged versions <%u> - <%u> of %s\n", dropped->front(), dropped->back(),
                m_info.sourcePath.c_str());
        bool ok = true;
        for (uint32_t v : *dropped) ok = DeleteLocalFile(m_info.LocalVersionPath(v)) && ok;
        *uploaded = Upload();
        if (*uploaded && recorded) (void)pending->FreeSlot(slot);
        return ok && *uploaded;
    }

    std::wstring m_path;
    uint32_t m_keep;
    CFileInfo m_info;
    CMasterMetaDataMngr m_master;
    CBlockAllocMgr m_bitmap;
    bool m_unreadable = false;
};

}  // namespace

BOOL PurgeCatalog(uint32_t* purgedFiles, uint32_t* droppedVersions) {
    CCloudSession* s = GetSession();
    if (!s || !s->IsOpen()) {
        ArchLog(kLogError, L"FAILED: the purge needs an open cloud session\n");
        return FALSE;
    }
    const uint32_t keep = s->VersionsToKeep();
    std::wstring root = ArchiveInstallFolder() + L"\\Catalog\\" + NodeNameOr(s->nodeName);
    if (!s->destinationGuid.empty()) root += L"\\" + s->destinationGuid;
    ArchLog(kLogProgress, L"##########   Purging archived versions beyond <%u> in %s   #######\n", keep, root.c_str());
    std::vector<std::wstring> masters;
    FindMasterFiles(root, 0, &masters);
    std::sort(masters.begin(), masters.end());
    PurgeCounts counts;
    bool ok = true;
    for (const std::wstring& path : masters) {
        FilePurge purge(path, keep);
        if (!purge.Run(&counts)) ok = false;
    }
    if (purgedFiles) *purgedFiles = counts.files;
    if (droppedVersions) *droppedVersions = counts.versions;
    ArchLog(kLogProgress, L"Purge done: %u files, %u versions dropped\n", counts.files, counts.versions);
    return ok ? TRUE : FALSE;
}

}  // namespace archive
