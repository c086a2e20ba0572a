#include "Sessions/ConversionSessions.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "Bitmap/SessionBitmap.h"
#include "BlockStoreExports.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "Files.h"
#include "Hyperv/StandbyRoots.h"
#include "IBlockStoreDev.h"
#include "IQxSession.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "NameMatch.h"
#include "RecoveryCore.h"
#include "SessionKeeper.h"
#include "StandbyFuncsSessions.h"
#include "Text.h"
#include "VhdFile.h"

namespace {

constexpr DWORD kEInvalidArg = 0x80070057u;
constexpr DWORD kEPointer = 0x80004003u;

// What a normal-mode lock handle points to.
struct HaSessLockHandle {
    std::wstring root;
    uint32_t first = 0;
    uint32_t last = 0;
    IQxSessLck* lock = nullptr;
};

using IntactList = std::vector<uint32_t>;

void* ManualHandle() { return reinterpret_cast<void*>(PYX_MANUAL_LOCK_HANDLE); }

struct DeviceOwner {
    IBlockStoreDev* d = nullptr;
    ~DeviceOwner() {
        if (d) d->Release();
    }
};

}  // namespace

bool IsSessionFinished(const std::wstring& sessionFolder) {
    const std::wstring path = EnsureTrailingBackslash(sessionFolder) + L"BackupInfo.XML";
    BackupInfoRecord record;
    const DWORD rc = ReadBackupInfoXml(path.c_str(), &record);
    if (rc != ERROR_SUCCESS) {
        GetModuleLog().Log(kLogError, rc, L"ScReviseInputScArg::read backup xml failed, rc = %d, path = %s", rc,
                           path.c_str());
        return false;
    }
    return IsEqualNoCase(record.BackupStatus.Status, L"Finished");
}

void FindFilesInFolder(const std::wstring& folder, const std::wstring& pattern, std::vector<std::wstring>& fullPaths,
                       std::vector<std::wstring>& names) {
    std::vector<plat::DirEntry> entries;
    if (plat::Fs().List(folder, &entries) != ERROR_SUCCESS) return;
    for (const plat::DirEntry& e : entries) {
        if (e.info.IsDirectory() || !MatchesSearchPattern(e.name, pattern)) continue;
        fullPaths.push_back(folder + e.name);
        names.push_back(e.name);
    }
}

DWORD GetSessionCntAndNumbers(IBlockStoreDev* device, uint32_t* count, uint32_t** numbers) {
    CModuleLog& log = GetModuleLog();
    if (!count) return kEInvalidArg;
    *count = 0;
    if (numbers) *numbers = nullptr;
    IQxSessionEnumerator* e = nullptr;
    if (!device->EnumSessions(&e) || !e) {
        log.Log(kLogError, 0xFFFFFFFFu, L"EnumSessions failed");
        return 0xFFFFFFFFu;
    }
    DWORD rc = ERROR_SUCCESS;
    DWORD n = 0;
    if (!e->GetCount(&n)) {
        log.Log(kLogError, 0xFFFFFFFFu, L"GetCount failed ret=%d, count=%d", 0, n);
        rc = 0xFFFFFFFFu;
    } else {
        *count = n;
        if (numbers && n != 0) {
            if (!e->Reset()) {
                log.Log(kLogError, 0xFFFFFFFFu, L"pEnum->Reset failed");
                rc = 0xFFFFFFFFu;
            } else {
                std::unique_ptr<uint32_t[]> array(new uint32_t[n]);
                DWORD got = 0;
                const BOOL ok = e->Next(n, reinterpret_cast<DWORD*>(array.get()), &got);
                if (!ok || got != n) {
                    log.Log(kLogError, 0xFFFFFFFFu, L"pEnum->Next failed ret=%d, count=%d(%d)", ok, n, got);
                    rc = 0xFFFFFFFFu;
                } else {
                    *numbers = array.release();
                }
            }
        }
    }
    if (!e->Release()) log.Log(kLogWarning, 0, L"pEnum->Release failed");
    return rc;
}

DWORD GetSessList(const wchar_t* root, std::vector<uint32_t>& list) {
    CModuleLog& log = GetModuleLog();
    list.clear();
    DeviceOwner device;
    DWORD rc = CreateDevObject(root, &device.d);
    if (rc != ERROR_SUCCESS || !device.d) {
        log.Log(kLogError, rc, L"MPYX_GetIntactSess::CreateDevObject failed, root = %s, rc = 0x%08X", root, rc);
        return 0xFFFFFFFFu;
    }
    uint32_t count = 0;
    uint32_t* raw = nullptr;
    rc = GetSessionCntAndNumbers(device.d, &count, &raw);
    std::unique_ptr<uint32_t[]> numbers(raw);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"MPYX_GetIntactSess::GetSessCnt&Number failed, rc = 0x%08X", rc);
        return rc;
    }
    if (count == 0 || !numbers) {
        log.Log(kLogWarning, 0, L"MPYX_GetIntactSess::sess cnt == 0 or pSess == NULL");
        return ERROR_SUCCESS;
    }
    list.assign(numbers.get(), numbers.get() + count);
    std::sort(list.begin(), list.end());
    return ERROR_SUCCESS;
}

DWORD MPYX_GetIntactSessions(const wchar_t* root, std::vector<uint32_t>& list) {
    CModuleLog& log = GetModuleLog();
    list.clear();
    if (!root || !*root) {
        log.Log(kLogError, kEInvalidArg, L"MPYX_GetIntactSess, NULL or EMPTY input root");
        return kEInvalidArg;
    }
    DWORD rc = GetSessList(root, list);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"MPYX_GetIntactSessions, GetSessList failed, root = %s, rc = 0x%X", root, rc);
        return rc;
    }
    if (list.empty()) return ERROR_SUCCESS;
    const uint32_t newest = list.back();
    std::wstring folder;
    (void)HA_GetQxSessPathByRootAndNum(root, newest, folder);
    if (CheckFileExists((EnsureTrailingBackslash(root) + L"backup.lck").c_str()) || !IsSessionFinished(folder)) {
        log.Log(kLogInfo, 0, L"MPYX_GetIntactSessions, session %s is under backup, skip it",
                MakeSessionName(newest).c_str());
        list.pop_back();
    }
    std::vector<uint32_t> merging;
    rc = MPYX_GetMergeSessions(root, merging);
    if (rc != ERROR_SUCCESS) return rc;
    for (uint32_t m : merging) {
        const size_t before = list.size();
        list.erase(std::remove(list.begin(), list.end(), m), list.end());
        if (list.size() != before)
            log.Log(kLogInfo, 0, L"Exclude session in merging, root=%s, SessionNumber=%u", root, m);
    }
    return ERROR_SUCCESS;
}

bool SessionFolderExists(const std::wstring& root, uint32_t session) {
    std::wstring folder;
    return HA_GetQxSessPathByRootAndNum(root, session, folder) == ERROR_SUCCESS && CheckFileExists(folder.c_str());
}

DWORD QueryQxSessRootByNum(const std::wstring& root, uint32_t session, std::wstring& outRoot) {
    CModuleLog& log = GetModuleLog();
    outRoot = root;
    if (SessionFolderExists(root, session)) return ERROR_SUCCESS;
    outRoot.clear();
    wchar_t* block = nullptr;
    DWORD chars = 0;
    DWORD rc = QxGetAllBackupDestinations(root.c_str(), &block, &chars);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"QueryQxSessRootByNum::QxGetAllBackupDestiantion failed, rc = %d", rc);
        return rc;
    }
    if (!block) {
        log.Log(kLogError, ERROR_FILE_NOT_FOUND,
                L"QueryQxSessRootByNum::QxGetAllBackupDestiantion, get NULL destination");
        return ERROR_FILE_NOT_FOUND;
    }
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
        if (SessionFolderExists(p, session)) {
            outRoot = p;
            break;
        }
    }
    std::free(block);
    return ERROR_SUCCESS;
}

extern "C" DWORD MPYX_GetMergeSessions(const wchar_t* root, std::vector<uint32_t>& list) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        std::wstring folder = root ? root : L"";
        while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
        folder += L"\\ToPurge\\";
        std::vector<std::wstring> paths, names;
        FindFilesInFolder(folder, L"*.idx_step1", paths, names);
        FindFilesInFolder(folder, L"*.idx_step2", paths, names);
        for (const std::wstring& name : names) {
            const std::wstring upper = plat::ToUpper(name);
            unsigned int n = 0;
            if (std::swscanf(upper.c_str(), L"S%010u", &n) != 1) return 0xFFFFFFFFu;
            list.push_back(n);
        }
        std::sort(list.begin(), list.end());
        if (!list.empty()) list.push_back(list.back() + 1);
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD MPYX_OpenIntactSessionListHandle(const wchar_t* root, void** handle) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        if (!handle) {
            log.Log(kLogError, kEInvalidArg, L"MPYX_OpenIntactSessListHandle, pHandle == NULL");
            return kEInvalidArg;
        }
        *handle = nullptr;
        if (!root || !*root) {
            log.Log(kLogError, kEInvalidArg, L"MPYX_OpenIntactSessListHandle, pwszRoot == NULL or empty");
            return kEInvalidArg;
        }
        return CodeOf([&]() -> DWORD {
            auto list = std::make_unique<IntactList>();
            const DWORD rc = MPYX_GetIntactSessions(root, *list);
            if (rc != ERROR_SUCCESS) {
                log.Log(kLogError, rc, L"MPYX_OpenIntactSessListHandle, get_intact_sess failed, root = %s, rc = 0x%X",
                        root, rc);
                return rc;
            }
            *handle = list.release();
            return ERROR_SUCCESS;
        });
    });
}

extern "C" DWORD MPYX_QueryIntactSessionList(void* handle, uint32_t* numbers, int32_t capacity, uint32_t* count) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        if (!handle) {
            GetModuleLog().Log(kLogError, kEPointer, L"MPYX_QueryIntactSessionList, input handle == NULL");
            return kEPointer;
        }
        if (!count) return kEInvalidArg;
        const auto* list = static_cast<const IntactList*>(handle);
        *count = static_cast<uint32_t>(list->size());
        if (capacity < 0 || static_cast<size_t>(capacity) < list->size()) return ERROR_MORE_DATA;
        if (!list->empty()) {
            if (!numbers) return kEInvalidArg;
            std::copy(list->begin(), list->end(), numbers);
        }
        return ERROR_SUCCESS;
    });
}

extern "C" void MPYX_CloseIntactSessionListHandle(void* handle) {
    plat::GuardVoid(kStandbyExports, [&] { delete static_cast<IntactList*>(handle); });
}

extern "C" DWORD CheckIfIsFullNoxFile(const std::wstring& path, const BYTE* encryption, bool* isFull) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        if (!isFull) return kEInvalidArg;
        *isFull = false;
        IVHDFile* reader = nullptr;
        const DWORD rc =
            CreateVHDFileEx(path.c_str(), 0x80000000u, FILE_SHARE_READ | FILE_SHARE_WRITE, encryption, &reader);
        if (rc != ERROR_SUCCESS || !reader) {
            GetModuleLog().Log(kLogError, rc, L"CheckIfIsFullVhd, OpenVhd failed, path = %s, rc = %d", path.c_str(),
                               rc);
            return rc != ERROR_SUCCESS ? rc : 0xFFFFFFFFu;
        }
        const DWORD type = reader->GetDiskType();
        *isFull = type != kVhdFileDifferencing && type != kVhdFileNativeDiff;
        reader->Release();
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD HA_LockNoxSessions(const wchar_t* root, uint32_t first, uint32_t last, void** handle,
                                    uint32_t manual) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogInfo, 0, L"HA_LockNoxSessions::begin, root = %s, being = %d, end = %d, ph = 0x%p",
                root ? root : L"", first, last, static_cast<void*>(handle));
        if (!root || !*root || !handle) return kEInvalidArg;
        *handle = nullptr;
        DWORD rc = ERROR_SUCCESS;
        rc = CodeOf([&]() -> DWORD {
            if (manual) {
                log.Log(kLogInfo, 0, L"HA_LockNoxSessions, manual PYX, new lock mechanism");
                *handle = ManualHandle();
                std::vector<uint32_t> merging;
                rc = MPYX_GetMergeSessions(root, merging);
                if (rc == ERROR_SUCCESS && !merging.empty()) {
                    log.Log(kLogInfo, 0,
                            L"Sessions are under merging [%d-->%d], and conversion session range is [%d-->%d]",
                            merging.front(), merging.back(), first, last);
                    if (first <= merging.back()) {
                        rc = kErrSessionsUnderMerge;
                        log.Log(kLogError, rc, L"Cannot do conversion because session is under merge [%d, %d]",
                                merging.back(), first);
                    }
                }
            } else {
                IQxSessLck* lock = nullptr;
                rc = CreateIQxSessLck(kSessLockOffCopy, &lock);
                if (rc != ERROR_SUCCESS || !lock) {
                    if (rc == ERROR_SUCCESS) rc = 0xFFFFFFFFu;
                    log.Log(kLogError, rc, L"HA_LockNoxSessions::CreateQxSessLock failed, rc = %d", rc);
                } else {
                    SessionLockRequest request;
                    request.TimeoutMs = 10000;
                    request.Destination = root;
                    request.Description = L"offcopy_from_esx_nonproxy";
                    if (first == last) {
                        request.SessionNumbers = {first};
                    } else if (first == 0) {
                        request.SessionNumbers = {0, last};
                    } else {
                        for (int64_t s = static_cast<int32_t>(first); s <= static_cast<int32_t>(last); ++s)
                            request.SessionNumbers.push_back(static_cast<uint32_t>(s));
                    }
                    std::vector<SessionLockHolder> holders;
                    rc = lock->LckSess(&request, &holders);
                    if (rc == ERROR_SUCCESS) {
                        *handle = new HaSessLockHandle{root, first, last, lock};
                    } else {
                        log.Log(kLogError, rc, L"HA_LockNoxSession::LockSession end, ret=%d", rc);
                        lock->Release();
                    }
                }
            }
            return rc;
        });
        log.Log(kLogInfo, rc, L"HA_LockNoxSessions::end, rc = %d", rc);
        return rc;
    });
}

extern "C" void HA_UnlockNoxSessions(void* handle) {
    plat::GuardVoid(kStandbyExports, [&] {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogInfo, 0, L"HA_UnlockNoxSess, hLock = 0x%p", handle);
        if (!handle) return;
        if (handle == ManualHandle()) {
            log.Log(kLogInfo, 0, L"HA_UnlockNoxSessions, manual PYX, skip");
            return;
        }
        auto* record = static_cast<HaSessLockHandle*>(handle);
        if (record->lock) {
            record->lock->UnLckSess();
            record->lock->Release();
        }
        delete record;
    });
}

extern "C" DWORD HA_UnlockCTF2(void* handle) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogInfo, 0, L"HA_UnlockCTF2, hLock = 0x%p", handle);
        if (!handle) return kEInvalidArg;
        if (handle == ManualHandle()) {
            log.Log(kLogInfo, 0, L"HA_UnlockCTF2, manual PYX, skip");
            return ERROR_SUCCESS;
        }
        auto* record = static_cast<HaSessLockHandle*>(handle);
        if (!record->lock) {
            log.Log(kLogError, kEInvalidArg, L"HA_UnlockCTF2, pLock in handle is NULL");
            return kEInvalidArg;
        }
        try {
            for (int64_t s = static_cast<int32_t>(record->first); s <= static_cast<int32_t>(record->last); ++s) {
                std::wstring holder;
                if (QueryQxSessRootByNum(record->root, static_cast<uint32_t>(s), holder) != ERROR_SUCCESS ||
                    holder.empty())
                    continue;
                const std::wstring file =
                    L"VStore\\" + MakeSessionName(static_cast<uint32_t>(s)) + L"\\block0000000002.ctf";
                const DWORD rc = record->lock->ExcludeLckFile(holder.c_str(), file);
                if (rc != ERROR_SUCCESS) {
                    log.Log(kLogError, rc, L"HA_UnlockCTF2, exclude ctf2 failed, root = %s, file = %s, rc = %d",
                            holder.c_str(), file.c_str(), rc);
                    return rc;
                }
            }
        } catch (const std::bad_alloc&) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        return ERROR_SUCCESS;
    });
}
