// The exports: thin shells, each one guard call around the classes that do
// the work.
#include <cstring>
#include <memory>

#include "ArchiveStoreExports.h"
#include "CloudGateExports.h"
#include "Files.h"
#include "Jobs/FileCatalog.h"
#include "Jobs/FilePurge.h"
#include "Jobs/FileRestoreApp.h"
#include "Log/ArchiveLog.h"
#include "Log/InstallPath.h"
#include "Paths/ArchivePaths.h"
#include "Session/CloudSession.h"
#include "Session/DestinationChange.h"
#include "Store/PendingUploads.h"
#include "Time.h"

using namespace archive;

extern "C" int32_t InitCloudSessionEx(_QXARCHIVEJOBSCRIPT* job, uint32_t* error) {
    return plat::GuardExport(kArchiveExports, 0, [&]() -> int32_t { return SessionOpenEx(job, error); });
}

extern "C" int32_t InitCloudSession(CloudDestinationDesc* destination, _QXARCHIVEJOBSCRIPT* job, uint32_t* error) {
    return plat::GuardExport(kArchiveExports, 0, [&]() -> int32_t { return SessionOpen(destination, job, error); });
}

extern "C" int32_t CloseCloudSession() {
    return plat::GuardExport(kArchiveExports, 0, [&]() -> int32_t { return SessionClose(); });
}

extern "C" archive::CCloudSession* GetCloudSession() {
    return plat::GuardExport(kArchiveExports, nullptr, [&]() -> archive::CCloudSession* { return GetSession(); });
}

extern "C" BOOL PurgeArchivedVersions(uint32_t* purgedFiles, uint32_t* droppedVersions) {
    return plat::GuardExport(kArchiveExports, FALSE,
                             [&]() -> BOOL { return PurgeCatalog(purgedFiles, droppedVersions); });
}

extern "C" IFileStoreApp* InitFileStore() {
    return plat::GuardExport(kArchiveExports, nullptr, [&]() -> IFileStoreApp* {
        std::unique_ptr<CFileStoreApp> app(new (std::nothrow) CFileStoreApp);
        if (!app) return nullptr;
        if (!app->InitFileStore()) {
            ArchLog(kLogError, L"FAILED: Initializing file ARCHIVE/COPY....\n");
            return nullptr;
        }
        ArchLog(kLogDetail, L"SUCCESS: Initializing file ARCHIVE/COPY....\n");
        return app.release();
    });
}

template <typename T>
static int32_t Release(T** object) {
    if (object == nullptr || *object == nullptr) return 0;
    std::unique_ptr<T> owned(*object);
    *object = nullptr;
    return 1;
}

extern "C" int32_t EndFileStore(IFileStoreApp** store) {
    return plat::GuardExport(kArchiveExports, 0, [&]() -> int32_t { return Release(store); });
}

extern "C" IFileRestoreApp* InitFileRestore(FileRestoreInit* record) {
    return plat::GuardExport(kArchiveExports, nullptr, [&]() -> IFileRestoreApp* {
        std::unique_ptr<CFileRestoreApp> app(new (std::nothrow) CFileRestoreApp);
        if (!app) return nullptr;
        if (!app->InitRestore(record)) {
            ArchLog(kLogError, L"FAILED: Initializing File Restore\n");
            app->CloseRestore();
            return nullptr;
        }
        return app.release();
    });
}

extern "C" int32_t EndFileRestore(IFileRestoreApp** restore) {
    return plat::GuardExport(kArchiveExports, 0, [&]() -> int32_t {
        // The object goes even when its close fails.
        plat::GuardVoid(kArchiveExports, [&] {
            if (restore && *restore) (*restore)->CloseRestore();
        });
        return Release(restore);
    });
}

extern "C" tagIFileCatalog* InitFileCatalog(FileCatalogInit* record) {
    return plat::GuardExport(kArchiveExports, nullptr, [&]() -> tagIFileCatalog* {
        std::unique_ptr<CFileCatalog> catalog(new (std::nothrow) CFileCatalog);
        if (!catalog) return nullptr;
        if (!catalog->InitCatalog(record)) {
            ArchLog(kLogError, L"FAILED: Initializing Catalog...\n");
            return nullptr;
        }
        return catalog.release();
    });
}

extern "C" int32_t EndFileCatalog(tagIFileCatalog** catalog) {
    return plat::GuardExport(kArchiveExports, 0, [&]() -> int32_t { return Release(catalog); });
}

extern "C" ICatalogSyncMgr* InitCSM() {
    return plat::GuardExport(kArchiveExports, nullptr,
                             [&]() -> ICatalogSyncMgr* { return new (std::nothrow) CatalogSyncMgr; });
}

extern "C" int32_t EndCSM(ICatalogSyncMgr** manager) {
    return plat::GuardExport(kArchiveExports, 0, [&]() -> int32_t {
        if (manager == nullptr || *manager == nullptr) return 0;
        // Deleted as the class itself: the interface's destructor is not virtual.
        std::unique_ptr<CatalogSyncMgr> owned(static_cast<CatalogSyncMgr*>(*manager));
        *manager = nullptr;
        return 1;
    });
}

extern "C" tagIDestinationChngMngt* InitDestinationChngMngt() {
    return plat::GuardExport(kArchiveExports, nullptr, [&]() -> tagIDestinationChngMngt* {
        std::unique_ptr<CDestinationChangeMngr> manager(new (std::nothrow) CDestinationChangeMngr);
        if (manager && !manager->Init()) {
            ArchLog(kLogError, L"FAILED: InitDestinationChngMngt\n");
            return nullptr;
        }
        return manager.release();
    });
}

extern "C" int32_t EndDestinationChngMngt(tagIDestinationChngMngt** manager) {
    return plat::GuardExport(kArchiveExports, 0, [&]() -> int32_t { return Release(manager); });
}

extern "C" int32_t GetGUIDFromArchiveDest(std::wstring& guid) {
    return plat::GuardExport(kArchiveExports, 0, [&]() -> int32_t {
        CCloudSession* s = GetSession();
        if (!s || s->destinationGuid.empty()) return 0;
        guid = s->destinationGuid;
        return 1;
    });
}

extern "C" int32_t IsFileCopyDestinationInitedForEncryption(int32_t* error, int32_t* exists, int32_t* encrypted) {
    return plat::GuardExport(kArchiveExports, -1, [&]() -> int32_t {
        int32_t e = 0, x = 0, c = 0;
        int rc = IsFileCopyDestinationInitedForEncryptionImpl(&e, &x, &c);
        if (error) *error = e;
        if (exists) *exists = x;
        if (encrypted) *encrypted = c;
        return rc;
    });
}

extern "C" int32_t InitFileCopyDestinationForEncryption(int32_t* error, int32_t* encrypt, const wchar_t* password) {
    return plat::GuardExport(kArchiveExports, -1, [&]() -> int32_t {
        int32_t e = 0;
        int rc = InitFileCopyDestinationForEncryptionImpl(&e, encrypt ? *encrypt : 0, password);
        if (error) *error = e;
        return rc;
    });
}

extern "C" int32_t ValidateFileCopyDestEncrPassword(const wchar_t* password, int32_t* error) {
    return plat::GuardExport(kArchiveExports, -1, [&]() -> int32_t {
        int32_t e = 0;
        int rc = ValidateFileCopyDestEncrPasswordImpl(password, &e);
        if (error) *error = e;
        return rc;
    });
}

extern "C" BOOL InitAsyncMetdataUploadMgr(const wchar_t* folder) {
    return plat::GuardExport(kArchiveExports, FALSE, [&]() -> BOOL {
        if (CMetadataUploadMgr::Instance()) return TRUE;
        CMetadataUploadMgr* m = CMetadataUploadMgr::Create();
        if (!m) return FALSE;
        return m->Start(folder ? folder : L"");
    });
}

extern "C" BOOL DeInitAsyncMetdataUploadMgr() {
    return plat::GuardExport(kArchiveExports, TRUE, [&]() -> BOOL {
        CMetadataUploadMgr::Destroy();
        return TRUE;
    });
}

static bool MarkerPath(const std::wstring& node, std::wstring* path) {
    CCloudSession* s = GetSession();
    if (!s || node.empty() || s->destinationGuid.empty()) return false;
    *path =
        ArchiveInstallFolder() + L"\\catalog\\" + node + L"\\" + s->destinationGuid + L"\\LastArchiveCatalogUpdate.dat";
    return true;
}

extern "C" BOOL UpdateLastArchiveCatalogUpdateTime(const std::wstring& node) {
    return plat::GuardExport(kArchiveExports, FALSE, [&]() -> BOOL {
        std::wstring path;
        if (!MarkerPath(node, &path)) return FALSE;
        std::unique_ptr<plat::IFile> file;
        plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
        mode.share = FILE_SHARE_READ;
        if (plat::Fs().Open(path, mode, &file) != ERROR_SUCCESS) return FALSE;
        return plat::WriteAll(*file, 0, "Updated", 7) == ERROR_SUCCESS ? TRUE : FALSE;
    });
}

extern "C" BOOL GetLastArchiveCatalogUpdateTime(std::wstring& node, int64_t* time, int32_t* status) {
    return plat::GuardExport(kArchiveExports, FALSE, [&]() -> BOOL {
        if (status) *status = 2;
        if (time) *time = 0;
        if (node.empty()) {
            std::wstring first;
            if (FirstRootFolder(&first)) node = first;
        }
        std::wstring path;
        if (node.empty() || !MarkerPath(node, &path)) return FALSE;
        plat::FileInfo info;
        if (plat::Fs().GetInfo(path, &info) != ERROR_SUCCESS || info.IsDirectory()) return FALSE;
        if (time) *time = static_cast<int64_t>(plat::FileTimeToU64(info.lastWriteTime));
        if (status) *status = 0;
        return TRUE;
    });
}

extern "C" int32_t QxVTQCloudDisableASYNCMODE() {
    return plat::GuardExport(kArchiveExports, -1, [&]() -> int32_t {
        CCloudSession* s = GetSession();
        CloudSessionParams p{0, 1, 1};
        int32_t rc = CloudSetVTQParams(s->libraryId, &s->sessionId, &p);
        if (rc == 0) return 0;
        ArchLog(kLogError, L"Failed to set the VTQ params [Error:%d]\n", rc);
        return -1;
    });
}

extern "C" int32_t BLOCKSTORE_DeInitVTQ() {
    return plat::GuardExport(kArchiveExports, 1, [&]() -> int32_t {
        CCloudSession* s = GetSession();
        if (CloudGateStarted()) {
            (void)DeInitVTQ(s ? s->libraryId : 0);
            CloudGateStarted() = false;
        }
        return 1;
    });
}
