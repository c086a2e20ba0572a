// The activity-log transfer exports over the activity log library (bound by
// name) and RecoveryCore's transfer file.
#include <array>

#include "ActivitySync.h"
#include "ActivityTransferXml.h"
#include "CoreApiActivityTransfer.h"
#include "CoreApiMain.h"
#include "Errors.h"
#include "Files.h"
#include "LogLevels.h"
#include "Module.h"

namespace {

using coreapi::TransferLog;

constexpr DWORD kBatch = 200;
constexpr DWORD kPathChars = 260;

// The activity log library's transfer operations.
struct SyncLibrary {
    plat::Library library;
    PFN_GetActivityPath paths[3] = {};
    PFN_NothingToSync nothing = nullptr;
    PFN_GetNextSyncLogs next = nullptr;
    PFN_FreeSyncLogs free = nullptr;

    bool Bind(bool full) {
        if (library.Load(coreapi::ModuleFolder() + L"/libLog.so")) return false;
        paths[0] = reinterpret_cast<PFN_GetActivityPath>(library.GetProc("GetActivityTransferFile"));
        paths[1] = reinterpret_cast<PFN_GetActivityPath>(library.GetProc("GetActivityIncrementalNote"));
        paths[2] = reinterpret_cast<PFN_GetActivityPath>(library.GetProc("GetActivityFullNote"));
        nothing = reinterpret_cast<PFN_NothingToSync>(library.GetProc(full ? "NothingToSyncFull" : "NothingToSync"));
        next = reinterpret_cast<PFN_GetNextSyncLogs>(library.GetProc(full ? "GetNextSyncLogsFull" : "GetNextSyncLogs"));
        free = reinterpret_cast<PFN_FreeSyncLogs>(library.GetProc("FreeSyncLogs"));
        return paths[0] && paths[1] && paths[2] && nothing && next && free;
    }

    // The module's three transfer paths from the library.
    void RefreshPaths() {
        std::wstring* out = coreapi::TransferPaths();
        for (int i = 0; i < 3; ++i) {
            std::array<wchar_t, kPathChars> buffer{};
            out[i] = paths[i](buffer.data(), kPathChars) == 0 ? std::wstring(buffer.data()) : std::wstring();
        }
    }
};

void DeleteTransferFile() {
    const std::wstring& file = coreapi::TransferPaths()[0];
    if (!file.empty()) (void)plat::Fs().Delete(file);
}

DWORD Transfer(const wchar_t* fn, bool full, std::wstring& path) {
    CModuleLog& log = TransferLog();
    log.Log(kLogVerbose, 0, L"%s: enter ...", fn);
    SyncLibrary lib;
    if (!lib.Bind(full)) {
        log.Log(kLogError, ERROR_PROC_NOT_FOUND, L"%s: Cannot bind the activity log library", fn);
        return 1;
    }
    lib.RefreshPaths();
    const std::wstring file = coreapi::TransferPaths()[0];
    if (file.empty()) return 1;
    if (full || !plat::PathExists(file)) {
        if (const DWORD rc = InitActivityLogTransXML(file)) {
            log.Log(kLogError, 0, L"%s: InitActivityLogTransXML() failed(dwRet:%d)", fn, static_cast<int>(rc));
            DeleteTransferFile();
            return 1;
        }
    }
    ActivitySyncRecord* batch = nullptr;
    if (!lib.nothing()) {
        for (;;) {
            lib.free(batch);
            batch = nullptr;
            DWORD count = 0;
            const int more = lib.next(kBatch, &batch, &count);
            if (more == -1) {
                log.Log(kLogError, 0, L"%s: GetNextSyncLogs() failed", fn);
                DeleteTransferFile();
                return 1;
            }
            for (DWORD i = 0; i < count; ++i) {
                if (InsertActiveSyncLog2XML(file, &batch[i]) != 0) {
                    log.Log(kLogError, 0, L"%s: InsertActiveSyncLog2XML() failed", fn);
                    DWORD none = 0;
                    ActivitySyncRecord* ignored = nullptr;
                    (void)lib.next(0, &ignored, &none);
                    lib.free(batch);
                    DeleteTransferFile();
                    return 1;
                }
            }
            if (more != 0) break;
        }
    }
    DWORD none = 0;
    ActivitySyncRecord* ignored = nullptr;
    (void)lib.next(0, &ignored, &none);
    lib.free(batch);
    const std::wstring& note = coreapi::TransferPaths()[full ? 2 : 1];
    if (!note.empty()) (void)plat::Fs().Delete(note);
    path = file;
    return 0;
}

}  // namespace

extern "C" DWORD GetNoxActiveLogTransFileXML(std::wstring& path) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 1,
                                    [&] { return Transfer(L"GetNoxActiveLogTransFileXML", false, path); });
}

extern "C" DWORD GetFullNoxActiveLogTransFileXML(std::wstring& path) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 1,
                                    [&] { return Transfer(L"GetFullNoxActiveLogTransFileXML", true, path); });
}

extern "C" DWORD DelNoxActiveLogTransFileXML() {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, []() -> DWORD {
        SyncLibrary lib;
        if (lib.Bind(false)) lib.RefreshPaths();
        DeleteTransferFile();
        return 0;
    });
}
