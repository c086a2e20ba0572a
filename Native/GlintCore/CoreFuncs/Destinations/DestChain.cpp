// The chain listings of CQorGlintDev: GetAllBackupDestinations,
// GetAllBackupDestinationsEx and CheckAvailableBackupDestinations share one
// walk over the signatures' Prev and Next links; the registry chain list;
// the full-backup test and the removable-disk match.
#include <deque>
#include <optional>
#include <set>

#include "BackupInfoDbXml.h"
#include "CoreFuncsRecords.h"
#include "Destinations/DestChain.h"
#include "Destinations/DevFind.h"
#include "Destinations/QorGlintDev.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "Registry.h"
#include "Text.h"
#include "Volumes.h"

namespace {

enum class WalkKind { All, AllEx, Available };

const wchar_t* WalkName(WalkKind kind) {
    switch (kind) {
        case WalkKind::AllEx:
            return L"CQorGlintDev::GetAllBackupDestinationsEx";
        case WalkKind::Available:
            return L"CQorGlintDev::CheckAvailableBackupDestinations";
        default:
            return L"CQorGlintDev::GetAllBackupDestinations";
    }
}

bool EndsWithSep(const std::wstring& s) { return !s.empty() && (s.back() == L'\\' || s.back() == L'/'); }

std::wstring WithFinalSlash(std::wstring s) {
    if (!EndsWithSep(s)) s += L'\\';
    return s;
}

// The form in which two spellings of one folder compare equal: without final
// separators, upper case.
std::wstring CompareForm(std::wstring s) {
    while (s.size() > 1 && EndsWithSep(s)) s.pop_back();
    return plat::ToUpper(s);
}

bool IsVolumeGuidForm(const std::wstring& s) { return s.size() >= 4 && s.compare(0, 4, L"\\\\?\\") == 0; }

// One signature, read whole when it was opened.
struct SigView {
    std::wstring folder;
    std::unique_ptr<CDevSigFile> file;
    QORGLINT_DEV_HEADER header{};
};

DWORD OpenSig(CQorGlintDev& dev, const std::wstring& folder, SigView* view) {
    view->folder = folder;
    view->file.reset();
    DWORD rc = CDevSigFile::Open(DevSigPathOf(folder), DevSigOpen::Read, &view->file);
    if (rc) return rc;
    rc = dev.ReadFileHeader(*view->file, &view->header);
    if (rc) return rc;
    if (view->header.kindGuid != kDevSigKindGuid) return ERROR_NO_MATCH;
    return ERROR_SUCCESS;
}

// The Prev or Next entry of an open signature in a block of its own.
DWORD ReadEntry(CQorGlintDev& dev, const SigView& view, BOOL prev, DevEntryPtr* entry) {
    entry->reset();
    DWORD size = 0;
    DWORD rc = dev.ReadFileEntry(*view.file, nullptr, 0, &size, prev);
    if (rc != ERROR_INSUFFICIENT_BUFFER && rc != ERROR_SUCCESS) return rc;
    if (size == 0) return ERROR_NO_MORE_ITEMS;
    DevEntryPtr block(AllocDevEntry(size));
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    rc = dev.ReadFileEntry(*view.file, reinterpret_cast<BYTE*>(block.get()), size, &size, prev);
    if (rc) return rc;
    *entry = std::move(block);
    return ERROR_SUCCESS;
}

// The removable destination folders, listed once per walk, the first time a
// removable link cannot be reached.
class RemovableSearch {
public:
    explicit RemovableSearch(CQorGlintDev& dev) : dev_(dev) {}

    // True when a removable folder carries the entry's linked GUID: the
    // record's path becomes that folder and the links that point at it are
    // rewritten with the new path.
    bool Find(const wchar_t* fn, const QORGLINT_DEV_ENTRY* entry, NET_CONN_INFO* record) {
        if (!folders_) {
            folders_.emplace();
            QxDevFind finder(&dev_.Log(), 5);
            const DWORD rc = finder.FindRemovableBackupDevs(*folders_);
            if (rc) dev_.Log().Log(kLogError, rc, L"%s: Fail to FindRemovableBackupDevs", fn);
        }
        for (const std::wstring& folder : *folders_) {
            if (!dev_.IsBackupDev(folder.c_str()) || !dev_.MatchBackupDev(entry, folder)) continue;
            dev_.Log().Log(kLogInfo, 0, L"%s: Destination[%s] was found on removable disk as [%s]", fn,
                           record->szDestPath, folder.c_str());
            SetNetConnField(record->szDestPath, folder);
            const DWORD rc = dev_.UpdateExistBackupDestination(record);
            if (rc) dev_.Log().Log(kLogError, rc, L"%s: Fail to UpdateExistBackupDestination[%s]", fn, folder.c_str());
            return true;
        }
        return false;
    }

private:
    CQorGlintDev& dev_;
    std::optional<std::vector<std::wstring>> folders_;
};

enum class Step { Linked, Stop, Unreachable };

// One walk over a chain's links from a start folder.
class ChainWalk {
public:
    ChainWalk(CQorGlintDev& dev, WalkKind kind, std::wstring* failed)
        : dev_(dev), kind_(kind), fn_(WalkName(kind)), failed_(failed), removable_(dev) {}

    DWORD Run(const std::wstring& start, std::vector<std::wstring>& out) {
        CModuleLog& log = dev_.Log();
        if (!dev_.CheckFileExist(start)) {
            const DWORD rc = GetLastError();
            log.Log(kLogError, rc, L"%s: Cannot access specified destination[%s]", fn_, start.c_str());
            return rc;
        }
        const std::wstring sigPath = DevSigPathOf(start);
        if (!dev_.CheckFileExist(sigPath)) {
            const DWORD rc = GetLastError();
            log.Log(kLogError, rc, L"%s: Cannot read signature file[%s]", fn_, sigPath.c_str());
            return rc;
        }
        SigView startSig;
        DWORD rc = OpenSig(dev_, start, &startSig);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to CreateFileW[%s] to read", fn_, sigPath.c_str());
            return rc;
        }
        seen_.insert(GuidKey(startSig.header.destGuid));
        if (kind_ != WalkKind::AllEx && dev_.CheckDestContainFullBackupEx(start)) {
            full_ = true;
            log.Log(kLogVerbose, 0, L"%s: Folder[%s] contains full backup", fn_, start.c_str());
        }

        std::deque<std::wstring> chain;
        // Backward: the start folder's predecessors, each put in front.
        SigView cur;
        rc = OpenSig(dev_, start, &cur);
        while (rc == ERROR_SUCCESS && cur.header.prevEntrySize != 0) {
            SigView linked;
            std::wstring shown;
            DWORD accessCode = 0;
            const Step step = Follow(TRUE, cur, &linked, &shown, &accessCode);
            if (step == Step::Unreachable) {
                if (kind_ == WalkKind::AllEx) {
                    log.Log(kLogVerbose, accessCode, L"%s: Previous folder cannot be reached, stop here", fn_);
                    break;
                }
                if (full_) {
                    log.Log(kLogVerbose, 0,
                            L"%s: Current folder contains full backup, doesn't need to check prev folders forcelly",
                            fn_);
                    break;
                }
                log.Log(kLogError, accessCode, L"%s: Fail to TryToAccess line %d", fn_, __LINE__);
                return accessCode;
            }
            if (step == Step::Stop) break;
            chain.push_front(shown);
            if (kind_ != WalkKind::AllEx && !full_ && dev_.CheckDestContainFullBackupEx(linked.folder)) {
                full_ = true;
                log.Log(kLogVerbose, 0, L"%s: Folder[%s] contains full backup", fn_, linked.folder.c_str());
            }
            cur = std::move(linked);
        }

        chain.push_back(WithFinalSlash(start));

        // Forward: the successors, each appended; an unreachable one ends the list.
        rc = OpenSig(dev_, start, &cur);
        while (rc == ERROR_SUCCESS && cur.header.nextEntrySize != 0) {
            SigView linked;
            std::wstring shown;
            DWORD accessCode = 0;
            const Step step = Follow(FALSE, cur, &linked, &shown, &accessCode);
            if (step == Step::Unreachable) {
                log.Log(kLogWarning, accessCode, L"%s: Fail to TryToAccess line %d", fn_, __LINE__);
                break;
            }
            if (step == Step::Stop) break;
            chain.push_back(shown);
            cur = std::move(linked);
        }
        out.assign(chain.begin(), chain.end());
        return ERROR_SUCCESS;
    }

private:
    static std::string GuidKey(const GUID& g) { return std::string(reinterpret_cast<const char*>(&g), sizeof g); }

    // Follows the Prev (prev set) or Next link of cur. Linked: *linked holds the
    // linked folder's signature and *shown the folder as listed.
    Step Follow(BOOL prev, SigView& cur, SigView* linked, std::wstring* shown, DWORD* accessCode) {
        CModuleLog& log = dev_.Log();
        DevEntryPtr entry;
        DWORD rc = ReadEntry(dev_, cur, prev, &entry);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to ReadFileEntry", fn_);
            return Step::Stop;
        }
        NET_CONN_INFO record;
        ZeroNetConnInfo(record);
        rc = dev_.GetNetConnFromDestEntry(entry.get(), &record);
        const bool decoded = rc == ERROR_SUCCESS;
        if (!decoded) {
            log.Log(kLogError, rc, L"%s: Fail to GetNetConnFromDestEntry line %d", fn_, __LINE__);
            // Without its credentials the folder can still be tried where it lies.
            if (record.szDestPath[0] == 0) {
                const std::wstring path = plat::FromUtf16LeBytes(DevEntryPath(entry.get()), entry->pathBytes);
                SetNetConnField(record.szDestPath, path.substr(0, path.find(L'\0')));
            }
        }
        if (failed_) *failed_ = NetConnField(record.szDestPath);
        if (decoded) {
            rc = dev_.TryToAccess(&record);
            if (rc) {
                if (entry->driveType != DRIVE_REMOVABLE || !removable_.Find(fn_, entry.get(), &record)) {
                    *accessCode = rc;
                    return Step::Unreachable;
                }
                if (failed_) *failed_ = NetConnField(record.szDestPath);
                // The neighbours' links were rewritten: read this link again.
                if (OpenSig(dev_, cur.folder, &cur) != ERROR_SUCCESS ||
                    ReadEntry(dev_, cur, prev, &entry) != ERROR_SUCCESS)
                    return Step::Stop;
            }
        }
        const std::wstring folder = NetConnField(record.szDestPath);
        const std::wstring sigPath = DevSigPathOf(folder);
        if (!dev_.CheckFileExist(sigPath)) {
            log.Log(kLogError, GetLastError(), L"%s: Cannot access signature file[%s]", fn_, sigPath.c_str());
            return Step::Stop;
        }
        rc = OpenSig(dev_, folder, linked);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to read signature file[%s]", fn_, sigPath.c_str());
            return Step::Stop;
        }
        if (linked->header.destGuid != entry->linkedDestGuid) {
            log.Log(kLogInfo, 0, L"%s: [%s] is no longer the destination its link points to", fn_, folder.c_str());
            return Step::Stop;
        }
        if (!seen_.insert(GuidKey(linked->header.destGuid)).second) {
            // Links that lead back to a folder already listed would loop for ever.
            log.Log(kLogError, ERROR_INVALID_DATA, L"%s: The link to [%s] closes a loop", fn_, folder.c_str());
            return Step::Stop;
        }
        std::wstring converted;
        if (dev_.GetPathFromVolumeGuidPath(folder, converted) != ERROR_SUCCESS || converted.empty()) converted = folder;
        *shown = WithFinalSlash(converted);
        return Step::Linked;
    }

    CQorGlintDev& dev_;
    WalkKind kind_;
    const wchar_t* fn_;
    std::wstring* failed_;
    RemovableSearch removable_;
    bool full_ = false;
    std::set<std::string> seen_;
};

// The registry chain list when start is a verified member of it.
bool RegistryChainFor(CQorGlintDev& dev, const wchar_t* fn, const std::wstring& start, std::vector<std::wstring>& out) {
    std::vector<NET_CONN_INFO> records;
    if (dev.GetDestFromReg(records) != ERROR_SUCCESS) return false;
    SigView startSig;
    if (OpenSig(dev, start, &startSig) != ERROR_SUCCESS) return false;

    std::vector<std::wstring> paths;
    bool anyVolumeForm = false;
    for (const NET_CONN_INFO& r : records) {
        paths.push_back(NetConnField(r.szDestPath));
        anyVolumeForm = anyVolumeForm || IsVolumeGuidForm(paths.back());
    }
    std::set<std::wstring> startForms{CompareForm(start)};
    if (anyVolumeForm) {
        std::wstring converted;
        if (dev.GetVolumeGuidPath(start, converted) == ERROR_SUCCESS && !converted.empty())
            startForms.insert(CompareForm(converted));
    }
    plat::RegKey key;
    key.Open(HKEY_LOCAL_MACHINE, kDestChainRegKey, KEY_READ);
    bool member = false;
    for (size_t i = 0; i < paths.size() && !member; ++i) {
        bool named = startForms.count(CompareForm(paths[i])) != 0;
        if (!named && IsVolumeGuidForm(paths[i]) && !IsVolumeGuidForm(start)) {
            std::wstring converted;
            if (dev.GetPathFromVolumeGuidPath(paths[i], converted) == ERROR_SUCCESS && !converted.empty())
                named = startForms.count(CompareForm(converted)) != 0;
        }
        if (!named) continue;
        std::wstring guidText;
        if (key && plat::RegGetString(key.get(), plat::Format(kDestChainGuidFormat, static_cast<int>(i)), &guidText) ==
                       ERROR_SUCCESS) {
            if (WStrToGuid(guidText) != startSig.header.destGuid) {
                dev.Log().Log(kLogWarning, 0, L"%s: [%s] now holds another destination than the registry recorded", fn,
                              start.c_str());
                continue;
            }
        }
        member = true;
    }
    if (!member) {
        dev.Log().Log(kLogInfo, 0, L"%s: Destination[%s] is not in the destination list of the registry", fn,
                      start.c_str());
        return false;
    }
    out = std::move(paths);
    return true;
}

DWORD ListChain(CQorGlintDev& dev, WalkKind kind, const wchar_t* folder, std::vector<std::wstring>& folders,
                std::wstring* failed) {
    const wchar_t* fn = WalkName(kind);
    folders.clear();
    if (!folder || !*folder) {
        dev.Log().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input folder is null", fn);
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring start = folder;
    if (failed) *failed = start;
    if (RegistryChainFor(dev, fn, start, folders)) {
        dev.Log().Log(kLogInfo, 0, L"%s: Registry records destinations, got them from there, just return", fn);
        return ERROR_SUCCESS;
    }
    dev.Log().Log(kLogVerbose, 0, L"%s: cannot get destinations from registry, get them from original paths", fn);
    return ChainWalk(dev, kind, failed).Run(start, folders);
}

}  // namespace

DWORD CQorGlintDev::GetAllBackupDestinations(const wchar_t* folder, std::vector<std::wstring>& folders) {
    return ListChain(*this, WalkKind::All, folder, folders, nullptr);
}

DWORD CQorGlintDev::GetAllBackupDestinationsEx(const wchar_t* folder, std::vector<std::wstring>& folders) {
    return ListChain(*this, WalkKind::AllEx, folder, folders, nullptr);
}

DWORD CQorGlintDev::CheckAvailableBackupDestinations(const wchar_t* folder, std::vector<std::wstring>& folders,
                                                     std::wstring& failedFolder) {
    return ListChain(*this, WalkKind::Available, folder, folders, &failedFolder);
}

BOOL CQorGlintDev::MatchBackupDev(const QORGLINT_DEV_ENTRY* entry, const std::wstring& folder) {
    if (!entry) return FALSE;
    SigView view;
    if (OpenSig(*this, folder, &view) != ERROR_SUCCESS) return FALSE;
    return view.header.destGuid == entry->linkedDestGuid ? TRUE : FALSE;
}

BOOL CQorGlintDev::CheckDestContainFullBackupEx(const std::wstring& folder) {
    const wchar_t* fn = L"CQorGlintDev::CheckDestContainFullBackupEx";
    BackupInfoDb db;
    const DWORD rc = QxGetSpecBackupInfoDB(folder, db);
    if (rc) {
        Log().Log(kLogError, rc, L"%s: Cannot read Backup info db from[%s]", fn, folder.c_str());
        SetLastError(rc);
        return FALSE;
    }
    for (const BackupInfoDbYear& y : db.Years)
        for (const BackupInfoDbMonth& m : y.Months)
            for (const BackupInfoDbDay& d : m.Days)
                for (const BackupInfoDbItem& item : d.Items) {
                    if (item.BackupKind != kBackupKindFull) continue;
                    Log().Log(kLogVerbose, 0, L"%s: Got full backup [%04d-%02d-%02d %02d:%02d:%02d] under [%s]", fn,
                              y.Year, m.Month, d.Day, item.Hour, item.Minute, item.Second, folder.c_str());
                    return TRUE;
                }
    return FALSE;
}

// ---- The registry chain list ------------------------------------------------------------------

DWORD CQorGlintDev::GetDestFromReg(std::vector<NET_CONN_INFO>& records) {
    const wchar_t* fn = L"CQorGlintDev::GetDestFromReg";
    records.clear();
    plat::RegKey key;
    LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, kDestChainRegKey, KEY_READ);
    if (rc) {
        Log().Log(kLogVerbose, rc, L"%s: Cannot open %s", fn, kDestChainRegKey);
        return rc;
    }
    DWORD count = 0;
    rc = plat::RegGetDword(key.get(), kDestChainCountValue, &count);
    if (rc) {
        Log().Log(kLogError, rc, L"%s: Cannot get the number of destination paths", fn);
        return rc;
    }
    if (count == 0) {
        Log().Log(kLogError, ERROR_NO_MORE_ITEMS, L"%s: There are no destination path in registry", fn);
        return ERROR_NO_MORE_ITEMS;
    }
    for (DWORD i = 0; i < count; ++i) {
        const std::wstring name = plat::Format(kDestChainPathFormat, static_cast<int>(i));
        std::wstring path;
        rc = plat::RegGetString(key.get(), name, &path);
        if (rc == ERROR_SUCCESS && (path.empty() || path.size() >= kNetConnFieldChars)) rc = ERROR_INVALID_DATA;
        if (rc) {
            Log().Log(kLogError, rc, L"%s: Fail to get destination path[%s]", fn, name.c_str());
            records.clear();
            return rc;
        }
        NET_CONN_INFO record;
        ZeroNetConnInfo(record);
        SetNetConnField(record.szDestPath, path);
        records.push_back(record);
        Log().Log(kLogInfo, 0, L"%s: Got path[%s] from registry", fn, path.c_str());
    }
    return ERROR_SUCCESS;
}

DWORD CQorGlintDev::SetDestIntoReg(const std::vector<NET_CONN_INFO>& chain) {
    const wchar_t* fn = L"CQorGlintDev::SetDestIntoReg";
    if (chain.empty()) return ERROR_SUCCESS;
    // Each folder's identity, so that a later listing can tell that a folder at
    // this path is still the one recorded (read before the registry is locked).
    std::vector<std::wstring> guids(chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
        SigView view;
        if (OpenSig(*this, NetConnField(chain[i].szDestPath), &view) == ERROR_SUCCESS)
            guids[i] = GuidToBracedUpper(view.header.destGuid);
    }
    // The list is replaced whole inside one registry transaction: readers in
    // other processes see the old list or the new one, never a mix.
    HTRANSACTION txn = CreateTransaction();
    if (!txn) {
        const DWORD rc = GetLastError();
        Log().Log(kLogError, rc, L"%s: Fail to CRegistry::Create[%s]", fn, kDestChainRegKey);
        return rc ? rc : ERROR_INVALID_FUNCTION;
    }
    struct TxnCloser {
        HTRANSACTION t;
        ~TxnCloser() { CloseTransaction(t); }
    } closer{txn};
    plat::RegKey key;
    LSTATUS rc = RegCreateKeyTransactedW(HKEY_LOCAL_MACHINE, kDestChainRegKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                         key.put(), nullptr, txn, nullptr);
    if (rc == ERROR_SUCCESS) {
        rc = RegDeleteTreeW(key.get(), nullptr);  // the old list, values and all
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    }
    if (rc) {
        Log().Log(kLogError, rc, L"%s: Fail to CRegistry::Create[%s]", fn, kDestChainRegKey);
        return rc;
    }
    rc = plat::RegSetDword(key.get(), kDestChainCountValue, static_cast<DWORD>(chain.size()));
    if (rc) Log().Log(kLogError, rc, L"%s: Fail to CRegistry::SetDWORDValue[%s]", fn, kDestChainCountValue);
    for (size_t i = 0; i < chain.size(); ++i) {
        const std::wstring path = NetConnField(chain[i].szDestPath);
        const std::wstring name = plat::Format(kDestChainPathFormat, static_cast<int>(i));
        rc = plat::RegSetString(key.get(), name, path);
        if (rc) {
            Log().Log(kLogError, rc, L"%s: Fail to CRegistry::SetStringValue[%s]", fn, name.c_str());
            break;
        }
        if (!guids[i].empty())
            plat::RegSetString(key.get(), plat::Format(kDestChainGuidFormat, static_cast<int>(i)), guids[i]);
    }
    if (rc == ERROR_SUCCESS && !CommitTransaction(txn)) {
        rc = GetLastError();
        Log().Log(kLogError, rc, L"%s: Fail to write[%s]", fn, kDestChainRegKey);
    }
    return rc;
}
