#include "CoreApiCatalogManager.h"

#include <thread>

#include "BackupInfoRecord.h"
#include "CatalogQueue.h"
#include "CoreFuncsDestinations.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Module.h"
#include "ProcessStart.h"
#include "RecoveryCore.h"
#include "Secret.h"
#include "Text.h"

namespace {

using catsvc::QueueJob;

bool HasControlCharacter(const std::wstring& text) {
    for (wchar_t c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

std::wstring Join(std::wstring folder, const std::wstring& name) {
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    return folder + name;
}

// The session's BackupInfo.XML and the root folder of the chain that holds it.
DWORD ReadSession(const std::wstring& destination, DWORD session, std::wstring* root, BackupInfoRecord* record) {
    std::wstring folder;
    if (DWORD rc = QxGetSessPathByNo(destination, session, *root, folder, FALSE)) return rc;
    return ReadBackupInfoXml(Join(folder, L"BackupInfo.XML").c_str(), record);
}

bool HasSubSession(const BackupInfoRecord& record, DWORD subSession, bool volumesOnly) {
    for (const BackupInfoRootItem& item : record.BackupDetail.RootItems) {
        if (volumesOnly && !plat::EqualsNoCase(item.Type, L"Volume")) continue;
        if (!subSession || item.SubSessNo == std::to_wstring(subSession)) return true;
    }
    return false;
}

// Queues a job after checking that the session (and sub-session) exists on
// the destination the connection reaches.
DWORD SaveJob(const NET_CONN_INFO* connection, DWORD kind, DWORD session, DWORD subSession, const wchar_t* vmId) {
    if (!connection || !session) return ERROR_INVALID_PARAMETER;
    QueueJob job;
    job.Kind = kind;
    job.Session = session;
    job.SubSession = subSession;
    job.Destination = catsvc::QueueDestination(NetConnField(connection->szDestPath));
    job.VmId = vmId ? vmId : L"";
    if (job.Destination.empty() || HasControlCharacter(job.Destination) || HasControlCharacter(job.VmId))
        return ERROR_INVALID_PARAMETER;
    if (DWORD rc = QxCheckDestAccess(connection, 0)) return rc;
    std::wstring root;
    BackupInfoRecord record;
    DWORD rc = ReadSession(job.Destination, session, &root, &record);
    (void)QxFinishAccessDest(connection);
    if (rc) return rc;
    if (!HasSubSession(record, subSession, kind == kCatalogQueueFileSystem)) return ERROR_NOT_FOUND;
    job.SessionGuid = record.BackupDetail.SessGuid;
    if (HasControlCharacter(job.SessionGuid)) return ERROR_INVALID_DATA;
    return catsvc::ChangeQueue([&job](std::vector<QueueJob>& jobs) {
        for (const QueueJob& j : jobs)
            if (catsvc::SameJob(j, job)) return false;
        jobs.push_back(job);
        return true;
    });
}

// The account for the generator's standard input: the four texts, each
// followed by a NUL, UTF-8.
std::string AccountBytes(const StringQuad* account) {
    std::string bytes;
    if (!account) return bytes;
    for (const std::wstring* t : {&account->first, &account->second, &account->third, &account->fourth}) {
        std::string utf8 = plat::ToUtf8(*t);
        bytes += utf8;
        bytes += '\0';
        plat::WipeSecret(utf8);
    }
    return bytes;
}

void ReapInBackground(DWORD pid) {
    try {
        std::thread([pid] {
            DWORD code = 0;
            (void)plat::WaitProcess(pid, &code);
        }).detach();
    } catch (...) {
        // The child stays a zombie until the caller's process ends.
    }
}

}  // namespace

extern "C" DWORD QxOCGetSessGUIDInJobQueue(std::vector<std::wstring>* guids, DWORD kind,
                                           const wchar_t* vmInstanceUuid) {
    return plat::GuardExport(plat::kSilentExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!guids) return ERROR_INVALID_PARAMETER;
        guids->clear();
        std::vector<QueueJob> jobs;
        if (DWORD rc = catsvc::ReadQueue(&jobs)) return rc;
        for (const QueueJob& j : jobs) {
            if (j.Kind != kind || j.SessionGuid.empty()) continue;
            if (vmInstanceUuid && !plat::EqualsNoCase(j.VmId, vmInstanceUuid)) continue;
            guids->push_back(j.SessionGuid);
        }
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxOCStartCatalogGenerator(DWORD, DWORD jobId, DWORD* pid, HANDLE* process, DWORD kind,
                                           const wchar_t* destination, DWORD runMode, uintptr_t,
                                           const StringQuad* account) {
    return plat::GuardExport(plat::kSilentExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (process) *process = nullptr;
        if (runMode != kCatalogGeneratorRunQueue) return ERROR_INVALID_PARAMETER;
        if (kind != kCatalogQueueAll && kind != kCatalogQueueExchangeGrt && kind != kCatalogQueueFileSystem)
            return ERROR_INVALID_PARAMETER;
        plat::ProcessStart start;
        start.program = plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&QxOCStartCatalogGenerator)) +
                        L"/CatalogMaker";
        start.args = {std::to_wstring(jobId), std::to_wstring(kind),
                      catsvc::QueueDestination(destination ? destination : L"")};
        // Also without an account: the generator then reads an empty input,
        // never its caller's.
        start.feedStdin = true;
        start.stdinBytes = AccountBytes(account);
        DWORD child = 0;
        const DWORD rc = plat::StartProcess(start, &child);
        plat::WipeSecret(start.stdinBytes);
        if (rc) return rc;
        if (pid) *pid = child;
        if (process)
            *process = plat::NewHandle(std::make_shared<CatalogGeneratorProcess>(child));
        else
            ReapInBackground(child);
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxOCSaveJS4GRTOndemand(const NET_CONN_INFO* connection, DWORD session, DWORD subSession, uintptr_t,
                                        const wchar_t* vmId) {
    return plat::GuardExport(plat::kSilentExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!subSession) return ERROR_INVALID_PARAMETER;
        return SaveJob(connection, kCatalogQueueExchangeGrt, session, subSession, vmId);
    });
}

extern "C" DWORD QxOCSaveJS4GRTOndemand2(const NET_CONN_INFO* connection, DWORD session, DWORD subSession,
                                         uintptr_t reserved, const wchar_t* vmId, uintptr_t) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        return QxOCSaveJS4GRTOndemand(connection, session, subSession, reserved, vmId);
    });
}

extern "C" DWORD QxOCSaveJS4FSOndemand(const NET_CONN_INFO* connection, DWORD session, const wchar_t* vmId,
                                       DWORD subSession, uintptr_t) {
    return plat::GuardExport(plat::kSilentExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        return SaveJob(connection, kCatalogQueueFileSystem, session, subSession, vmId);
    });
}

extern "C" DWORD QxOCIsCatalogAvailable(DWORD kind, const wchar_t* destination, DWORD session, DWORD subSession) {
    return plat::GuardExport(plat::kSilentExports, 0, [&]() -> DWORD {
        if (kind != kCatalogQueueFileSystem || !destination || !*destination) return 0;
        std::wstring root;
        BackupInfoRecord record;
        if (ReadSession(destination, session, &root, &record)) return 0;
        bool any = false;
        for (const BackupInfoRootItem& item : record.BackupDetail.RootItems) {
            if (!plat::EqualsNoCase(item.Type, L"Volume")) continue;
            if (subSession && item.SubSessNo != std::to_wstring(subSession)) continue;
            if (item.CatalogFile.empty() || !plat::PathExists(Join(root, L"Catalog") + item.CatalogFile)) return 0;
            any = true;
        }
        return any ? 1 : 0;
    });
}

extern "C" DWORD QxOCIsCatalogJobInQueue(DWORD kind, const wchar_t* destination, DWORD session, DWORD subSession) {
    return plat::GuardExport(plat::kSilentExports, 0, [&]() -> DWORD {
        if (!destination || !*destination) return 0;
        std::vector<QueueJob> jobs;
        if (catsvc::ReadQueue(&jobs)) return 0;
        for (const QueueJob& j : jobs)
            if (catsvc::JobMatches(j, kind, destination) && j.Session == session && j.SubSession == subSession)
                return 1;
        return 0;
    });
}
