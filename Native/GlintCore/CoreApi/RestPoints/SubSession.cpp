// Single questions about a destination: the data size of one sub-session and
// whether the destination holds recovery points.
#include <cstring>
#include <memory>

#include "BlockStoreExports.h"
#include "CoreApiMain.h"
#include "CoreFuncsDestinations.h"
#include "CoreFuncsHostServices.h"
#include "Destinations/DestinationReach.h"
#include "Errors.h"
#include "Files.h"
#include "IBlockStoreDev.h"
#include "LogLevels.h"
#include "Module.h"
#include "RecoveryCore.h"
#include "RestPoints/RestPoint.h"
#include "Text.h"

namespace {

// An index file names its session folder in its first bytes.
constexpr size_t kIndexTextBytes = 518;

// The session folder that destination\Index\S%010d.idx names. 0; 2 when the
// destination holds no session of that number; else the failing step's code.
DWORD FindSessionFolder(CModuleLog& log, const wchar_t* destination, const std::wstring& trimmed, DWORD session,
                        std::wstring& folder) {
    const wchar_t* fn = L"QxGetSubSessSize";
    plat::Library store;
    if (const DWORD rc = store.Load(coreapi::ModuleFolder() + L"/libBlockStore.so")) {
        log.Log(kLogError, rc, L"%s: Fail to CreateDevObject", fn);
        return rc;
    }
    auto create = reinterpret_cast<PFN_CreateDevObject>(store.GetProc("CreateDevObject"));
    IBlockStoreDev* dev = nullptr;
    DWORD rc = create ? create(destination, &dev) : ERROR_PROC_NOT_FOUND;
    if (rc || !dev) {
        log.Log(kLogError, rc, L"%s: Fail to CreateDevObject", fn);
        return rc ? rc : ERROR_FILE_NOT_FOUND;
    }
    IQxSessionEnumerator* sessions = nullptr;
    if (!dev->EnumSessions(&sessions) || !sessions) {
        rc = GetLastError() ? GetLastError() : ERROR_FILE_NOT_FOUND;
        log.Log(kLogError, rc, L"%s: Fail to EnumSessions", fn);
        dev->Release();
        return rc;
    }
    DWORD count = 0;
    if (!sessions->GetCount(&count)) {
        rc = GetLastError();
        log.Log(kLogError, rc, L"%s: GetCount for session failed", fn);
        sessions->Release();
        dev->Release();
        return rc ? rc : ERROR_FILE_NOT_FOUND;
    }
    rc = ERROR_FILE_NOT_FOUND;
    for (DWORD i = 0; i < count; ++i) {
        DWORD number = 0, fetched = 0;
        if (!sessions->Next(1, &number, &fetched)) {
            log.Log(kLogError, GetLastError(), L"%s: Next[%d] failed", fn, i);
            continue;
        }
        if (number != session) continue;
        const std::wstring index = trimmed + plat::Format(L"\\Index\\S%010u.idx", session);
        std::unique_ptr<plat::IFile> file;
        if ((rc = plat::Fs().Open(index, plat::OpenMode::Read(), &file)) != 0) {
            log.Log(kLogError, rc, L"%s: CreateFileW[%s] failed", fn, index.c_str());
            break;
        }
        char16_t text[kIndexTextBytes / 2 + 1] = {};
        size_t done = 0;
        if ((rc = file->ReadAt(0, text, kIndexTextBytes, &done)) != 0) {
            log.Log(kLogError, rc, L"%s: ReadFile failed", fn);
            break;
        }
        const std::wstring relative = plat::FromU16Field(text, kIndexTextBytes / 2);
        // The index file is stored text: the folder it names must lie inside the destination.
        if (!plat::IsContainedRelativePath(relative.starts_with(L"\\") ? relative.substr(1) : relative)) {
            rc = ERROR_INVALID_DATA;
            log.Log(kLogError, rc, L"%s: CreateFileW[%s] failed", fn, index.c_str());
            break;
        }
        folder = trimmed + (relative.starts_with(L"\\") ? L"" : L"\\") + relative;
        rc = 0;
        break;
    }
    sessions->Release();
    dev->Release();
    return rc;
}

}  // namespace

extern "C" BOOL QxGetSubSessSize(const wchar_t* destination, DWORD session, DWORD subSession, int64_t* size) {
    return plat::GuardExport<BOOL>(coreapi::kCoreApiExports, FALSE, [&]() -> BOOL {
        const wchar_t* fn = L"QxGetSubSessSize";
        CModuleLog log(L"CoreApi");
        if (!destination || !*destination || !size) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: One of input pointer parameter is null", fn);
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::wstring trimmed = destination;
        if (trimmed.back() == L'\\') trimmed.pop_back();
        std::wstring folder;
        if (const DWORD rc = FindSessionFolder(log, destination, trimmed, session, folder)) {
            SetLastError(rc);
            return FALSE;
        }
        const std::wstring file = coreapi::WithSeparator(folder) + L"BackupInfo.XML";
        log.Log(kLogVerbose, 0, L"%s: Get %s", fn, file.c_str());
        BackupInfoRecord record;
        if (const DWORD rc = ReadBackupInfoXml(file.c_str(), &record)) {
            log.Log(kLogError, rc, L"%s: Fail to ReadBackupInfoXml[%s]", fn, file.c_str());
            SetLastError(rc);
            return FALSE;
        }
        for (const BackupInfoRootItem& item : record.BackupDetail.RootItems) {
            if (coreapi::LeadingU32(item.SubSessNo) != subSession || item.VolumeDataSizeB.empty()) continue;
            *size = coreapi::LeadingI64(item.VolumeDataSizeB);
            log.Log(kLogInfo, 0, L"%s: Get size [%I64d] for subsess[%d], sess[%d], path[%s]", fn, *size, subSession,
                    session, destination);
            SetLastError(0);
            return TRUE;
        }
        *size = 0;
        log.Log(kLogError, ERROR_NO_MORE_ITEMS, L"%s: Fail to find size for subsessno[%d], sessno[%d], path[%s]", fn,
                subSession, session, destination);
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    });
}

extern "C" DWORD QxCheckDestContainRecoverPoint(const NET_CONN_INFO* info) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxCheckDestContainRecoverPoint";
        CModuleLog log(L"CoreApi");
        if (!info) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: One of input pointer parameter is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        IQorGlintDev* dev = nullptr;
        if (const DWORD rc = CreateIQorGlintDev(&dev)) {
            log.Log(kLogError, rc, L"%s: Fail to create the destination device object", fn);
            return rc;
        }
        coreapi::DriveTypeAndImpersonate(log, fn, info);
        const BOOL isDest = dev->IsBackupDest(info);
        dev->Release();
        if (!isDest) {
            log.Log(kLogError, 0, L"%s: folder[%s] is not a backup destination", fn,
                    NetConnField(info->szDestPath).c_str());
            return kNotBackupDestination;
        }
        IRestorePoint* points = nullptr;
        if (const DWORD rc = CreateIRestorePoint(info, &points)) {
            log.Log(kLogError, rc, L"%s: Fail to CreateIRestorePoint", fn);
            return rc;
        }
        points->Release();
        return 0;
    });
}
