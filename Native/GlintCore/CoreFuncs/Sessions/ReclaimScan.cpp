// The reclaim scan exports (ReclaimScan.h).
#include "Sessions/ReclaimScan.h"

#include <cstring>

#include "CoreFuncsMain.h"
#include "Destinations/DestChain.h"
#include "Destinations/StoreSessionEnum.h"
#include "Errors.h"
#include "HostServices/ProductSettings.h"
#include "IQxReclaim.h"
#include "IUIBlockStore.h"
#include "ProcessStart.h"
#include "Secret.h"
#include "Sessions/QorSession.h"
#include "Sessions/SessList.h"
#include "Sessions/SessionPaths.h"
#include "Text.h"

namespace {

// The reclaim object of one session folder, released after its one call.
class ReclaimObject {
public:
    explicit ReclaimObject(const wchar_t* sessionFolder) {
        IUIBlockStore* entry = SessionStoreEntry();
        if (!entry) return;
        IQxReclaim* obj = nullptr;
        if (entry->CreateReclaimObject(sessionFolder, L"", &obj) == 0 && obj) obj_ = obj;
    }
    ~ReclaimObject() {
        if (obj_) obj_->Release();
    }
    ReclaimObject(const ReclaimObject&) = delete;
    ReclaimObject& operator=(const ReclaimObject&) = delete;
    IQxReclaim* get() const { return obj_; }

private:
    IQxReclaim* obj_ = nullptr;
};

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

}  // namespace

std::wstring ReclaimScanCommandLine(const std::wstring& program, const NET_CONN_INFO& record,
                                    const std::wstring& tempFolder) {
    return Quoted(program) + L" /Dest2Rec " + Quoted(NetConnField(record.szDestPath)) + L" /Temp2Rec " +
           Quoted(tempFolder) + L" /DestUsr " + Quoted(NetConnField(record.szUserName));
}

extern "C" BOOL QxIsSessNeedScan(const wchar_t* sessionFolder) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        if (!sessionFolder || !*sessionFolder) return FALSE;
        ReclaimObject reclaim(sessionFolder);
        if (!reclaim.get()) {
            CfLog().Log(kLogError, 0, L"[QxIsSessNeedScan] Failed to create reclaim interface.");
            return FALSE;
        }
        return reclaim.get()->IsNeedScan() ? TRUE : FALSE;
    });
}

extern "C" DWORD QxCreateSessHoleFile(const wchar_t* sessionFolder) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!sessionFolder || !*sessionFolder) return 0xA1000057u;
        ReclaimObject reclaim(sessionFolder);
        if (!reclaim.get()) {
            CfLog().Log(kLogError, 0, L"[QxCreateSessHoleFile] Failed to create reclaim interface.");
            return ERROR_SUCCESS;
        }
        if (reclaim.get()->CreateEmptyHoleFile())
            CfLog().Log(kLogInfo, 0, L"Succeed to create empty hole file. (SessPath=[%s])", sessionFolder);
        else
            CfLog().Log(kLogError, 0xFFFFFFFFu,
                        L"[QxCreateSessHoleFile] Failed to create empty hole file. (SessPath=[%s])", sessionFolder);
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxFilterSess2Scan(std::vector<std::wstring>& list, bool createHoleFiles, bool checkSingle) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_SUCCESS, [&]() -> DWORD {
        if (list.size() > 1) {
            if (createHoleFiles)
                for (const std::wstring& path : list) QxCreateSessHoleFile(path.c_str());
            list.clear();
            CfLog().Log(kLogInfo, 0,
                        L"[QxFilterSess2Scan] No session will be scanned because there are multiple full session.");
        } else if (list.size() == 1 && checkSingle) {
            const std::wstring path = list.front();
            if (QxIsSessNeedScan(path.c_str())) {
                CfLog().Log(kLogInfo, 0, L"[QxFilterSess2Scan] Session: %s will be scanned.", path.c_str());
            } else {
                list.clear();
                CfLog().Log(kLogInfo, 0,
                            L"[QxFilterSess2Scan] No need to scan session: %s, although it is only full session.",
                            path.c_str());
            }
        }
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxGetAllFullSessPath(std::vector<std::wstring>& list, const NET_CONN_INFO* record, bool stopAtFirst,
                                      bool onlyWithFollower) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!record) return kReclaimInvalidArg;
        std::vector<std::wstring> sessions;
        const DWORD rc = QxGetSess(record, sessions);
        if (rc) {
            CfLog().Log(kLogError, rc, L"[QxGetAllFullSessPath] Failed to get all session paths.");
            return rc;
        }
        const size_t before = list.size();
        for (size_t i = 0; i < sessions.size(); ++i) {
            if (!QxIsFullSession(sessions[i].c_str(), nullptr)) continue;
            if (!onlyWithFollower) {
                list.push_back(sessions[i]);
                if (stopAtFirst) break;
                continue;
            }
            const size_t follower = i + 1;
            if (follower >= sessions.size()) break;
            // The follower is looked at only as this session's follower.
            i = follower;
            if (!QxIsFullSession(sessions[follower].c_str(), nullptr)) {
                list.push_back(sessions[follower - 1]);
                if (stopAtFirst) break;
            }
        }
        if (list.size() == before) {
            CfLog().Log(kLogError, kReclaimNoFullSession, L"Have not detected any full session. (BKDest=[%s])",
                        NetConnField(record->szDestPath).c_str());
            return kReclaimNoFullSession;
        }
        return ERROR_SUCCESS;
    });
}

extern "C" BOOL QxIsSessScanNeedRun(const NET_CONN_INFO* record, std::vector<std::wstring>* out) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, TRUE, [&]() -> BOOL {
        std::vector<std::wstring> list;
        const DWORD rc = QxGetAllFullSessPath(list, record, false, false);
        if (rc && rc != kReclaimNoFullSession) {
            CfLog().Log(kLogError, rc, L"[QxIsSessScanNeedRun] Failed to get full session to scan. (BKDest=[%s])",
                        record ? NetConnField(record->szDestPath).c_str() : L"NULL");
            return TRUE;
        }
        QxFilterSess2Scan(list, true, true);
        const BOOL answer = list.empty() ? FALSE : TRUE;
        if (!answer) CfLog().Log(kLogInfo, 0, L"[QxIsSessScanNeedRun] No session detected to be scanned.");
        if (out) *out = list;
        return answer;
    });
}

extern "C" DWORD QxScanSession4ReclaimHole(const NET_CONN_INFO* record, const wchar_t* tempFolder, DWORD* pid) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!record) return kReclaimInvalidArg;
        CModuleLog& log = CfLog();
        wchar_t buffer[260] = {};
        std::wstring install;
        DWORD rc = QxGetInstallPath(buffer, 260);
        if (rc) {
            log.Log(kLogError, rc, L"[QxScanSession4ReclaimHole] Failed to get installation path.");
            install = L".\\";
        } else {
            install = buffer;
        }
        const std::wstring temp = tempFolder ? std::wstring(tempFolder) : SessPathJoin(install, kScanTempFolder);
        const std::wstring program = SessPathJoin(install, kScanProgram);
        const std::wstring cmdLine = ReclaimScanCommandLine(program, *record, temp);
        log.Log(kLogInfo, 0, L"Session scan process command line: %s.", cmdLine.c_str());

        plat::ProcessStart start;
        start.program = program;
        start.args = {L"/Dest2Rec", NetConnField(record->szDestPath), L"/Temp2Rec", temp,
                      L"/DestUsr",  NetConnField(record->szUserName)};
        start.feedStdin = true;
        std::wstring password = NetConnField(record->szPassword);
        start.stdinBytes = plat::ToUtf16LeBytes(password);
        plat::WipeSecret(password.data(), password.size() * sizeof(wchar_t));
        log.Log(kLogInfo, 0, L"Start scan process using CreateProcessW.");
        DWORD child = 0;
        rc = plat::StartProcess(start, &child);
        plat::WipeSecret(start.stdinBytes.data(), start.stdinBytes.size());
        if (rc) {
            log.Log(kLogError, rc, L"Failed to create session scan process. (CmdLine=[%s])", cmdLine.c_str());
            return rc;
        }
        if (pid) *pid = child;
        log.Log(kLogInfo, 0, L"Succeed to start session scan process.");
        return ERROR_SUCCESS;
    });
}
