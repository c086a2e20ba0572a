/*
 * Lists, mounts and dismounts backup volumes. Bind looks up the functions of the mount library
 * that the queries need. A query turns a session sub path into the session's folder, asks the
 * library for matching mounts, and either counts them or completes each one with details from the
 * session information. Mounting and dismounting go through the browser provider instead:
 * MountSession finds the session, checks the mount point and fills its record itself, while
 * Dismount first uses a count query to see whether there is anything to do.
 */
#include "Mount/MountMgr.h"

#include <algorithm>
#include <cwchar>
#include <memory>
#include <vector>

#include "CoreApiDestinationAccess.h"
#include "CoreApiMain.h"
#include "CoreFuncsDestinations.h"
#include "CoreFuncsHostFacts.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "Files.h"
#include "LogLevels.h"
#include "Secret.h"
#include "Text.h"

namespace QXMOUNTMGR {

namespace {

constexpr DWORD kBadMountPoint = 161;  // ERROR_BAD_PATHNAME
constexpr DWORD kDriveFixed = 3;
constexpr DWORD kServerSessionLock = 0xF0000002u;
// Characters for each of the three texts of a result entry, so one entry takes 3 * 520 = 1560.
constexpr size_t kEntryChars = 520;

// Copies text into a fixed field, cut to fit, always terminated.
template <size_t N>
void CopyField(wchar_t (&field)[N], const std::wstring& text) {
    // One place is kept for the terminator, and the rest of the field is cleared so that no older
    // text remains. A field of 4 takes "abc" from "abcdef".
    const size_t n = std::min(text.size(), N - 1);
    std::wmemcpy(field, text.data(), n);
    std::fill(field + n, field + N, L'\0');
}

// Reads digits up to the first other character: "0000000012" gives 12. Without a digit at that
// place, or with a place behind the end, the result is 0. Values beyond 32 bits wrap.
DWORD DecimalAt(const std::wstring& text, size_t at) {
    DWORD v = 0;
    for (size_t i = at; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
        v = v * 10 + static_cast<DWORD>(text[i] - L'0');
    return v;
}

// The result buffers of one VDiskMount query.
struct QueryBuffers {
    // Entry 1 has its texts at 1560, 2080 and 2600. The entries point into the texts vector, so it
    // must not be resized, and a copy of this struct would still point into the original. The
    // texts start zeroed, so one that the query leaves alone reads as empty. The widening to
    // size_t keeps a large capacity from overflowing the 32-bit product.
    explicit QueryBuffers(DWORD capacity) : entries(capacity), texts(static_cast<size_t>(capacity) * 3 * kEntryChars) {
        for (DWORD i = 0; i < capacity; ++i) {
            wchar_t* base = texts.data() + static_cast<size_t>(i) * 3 * kEntryChars;
            entries[i] = VDMountResultEntry{base, base + kEntryChars, base + 2 * kEntryChars, 0};
        }
    }
    std::vector<VDMountResultEntry> entries;
    std::vector<wchar_t> texts;
};

}  // namespace

// Skips the first backslash and the one letter behind it: "PC1\S0000000012" gives 12. Without a
// backslash only the first letter is skipped, so "S0000000012" gives 12 too. Other text in that
// place gives 0.
DWORD SessionNumberOfSubPath(const std::wstring& subPath) {
    const size_t slash = subPath.find(L'\\');
    return DecimalAt(subPath, slash == std::wstring::npos ? 1 : slash + 2);
}

// Takes a session folder apart from its end: "D:\Backup\PC1\S0000000012\" gives number 12 and
// destination "D:\Backup". Without a backslash the destination is empty and the number 0. The
// folder must not be the same string as the destination, which is cleared before the folder is
// read.
void DestinationOfSessionFolder(const std::wstring& folder, std::wstring* destination, DWORD* number) {
    destination->clear();
    *number = 0;
    std::wstring copy = folder;
    if (!copy.empty() && (copy.back() == L'\\' || copy.back() == L'/')) copy.pop_back();
    const size_t last = copy.rfind(L'\\');
    if (last == std::wstring::npos) return;
    *number = DecimalAt(copy, last + 2);
    copy.resize(last);
    const size_t before = copy.rfind(L'\\');
    // A folder of only one backslash keeps what stays before it.
    if (before != std::wstring::npos) copy.resize(before);
    *destination = copy;
}

// Each entry is ended by a semicolon: "C:\Data\;D:\;" gives "D:\". Of equally short entries the
// first wins. A text without a semicolon is returned whole.
std::wstring ShortestMountPoint(const std::wstring& list) {
    if (list.find(L';') == std::wstring::npos) return list;
    std::wstring best;
    bool found = false;
    size_t start = 0;
    for (size_t end = list.find(L';'); end != std::wstring::npos; end = list.find(L';', start)) {
        const std::wstring entry = list.substr(start, end - start);
        // The flag is needed because best starts empty, and no entry is shorter than an empty
        // string.
        if (!found || entry.size() < best.size()) best = entry, found = true;
        start = end + 1;
    }
    return best;
}

// Tests from cheap to costly: the characters first, then the folder itself, then a trial file,
// then the type of drive. A path that ends in a folder has to pass all of them.
bool IsValidMountPoint(const std::wstring& mountPoint) {
    if (mountPoint.empty()) return false;
    size_t others = 0;
    for (wchar_t c : mountPoint) {
        // Separators and colons are part of a path and skip the character test, but they do not
        // count as content, so "\" or ":" alone is refused.
        if (c == L'\\' || c == L'/' || c == L':') continue;
        ++others;
        if (c < 31 || coreapi::InvalidPathChars().count(c)) return false;
    }
    if (others == 0) return false;
    std::wstring trimmed = mountPoint;
    size_t removed = 0;
    while (!trimmed.empty() && (trimmed.back() == L'\\' || trimmed.back() == L'/')) trimmed.pop_back(), ++removed;
    // One trailing separator is accepted, as in "E:\"; two are not.
    if (removed > 1) return false;
    // A drive such as "E:" ends here, without the folder, trial file and drive type tests.
    // MountSession checks separately whether the letter is used for a network drive.
    if (trimmed.size() <= 2) return true;
    const DWORD attributes = GetFileAttributesW(trimmed);
    // An existing file is refused. A path without attributes goes on, and the trial file decides.
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    {
        // The folder must take a new file: made and removed at once.
        const std::wstring probe = trimmed + L"\\test{573EBBD2-4EF0-4f23-BA9B-2CB4560D9ED9}.txt";
        std::unique_ptr<plat::IFile> file;
        if (plat::Fs().Open(probe, plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways), &file) != 0) return false;
        // Closes the trial file before it is deleted.
        file.reset();
        (void)DeleteFileW(probe);
    }
    return QxGetPathDriveType(trimmed.c_str()) == kDriveFixed;
}

// Loads the library at the first lookup and keeps it for the later ones. Null means failure, with
// the reason in the last error, which Bind passes on.
void* CBlockStoreHBAUtil::GetFuncAddr(const char* name) {
    static const wchar_t* const kName = L"CBlockStoreHBAUtil::GetFuncAddr";
    if (!name || !*name) {
        if (log_) log_->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input func name is null", kName);
        // Set after the log call, so that logging cannot replace the code. The other failure
        // branches keep the same order.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!library_.IsLoaded()) {
        const std::wstring path = coreapi::ModuleFolder() + L"/libVDiskMount.so";
        if (const DWORD rc = library_.Load(path)) {
            if (log_) log_->Log(kLogError, rc, L"%s: Cannot load[%s]", kName, path.c_str());
            SetLastError(rc);
            return nullptr;
        }
    }
    void* fn = library_.GetProc(name);
    if (!fn) {
        if (log_)
            log_->Log(kLogError, ERROR_PROC_NOT_FOUND, L"%s: Cannot get proc addr[%s]", kName,
                      plat::FromUtf8(name).c_str());
        SetLastError(ERROR_PROC_NOT_FOUND);
    }
    return fn;
}

// Each lookup runs only when the one before it gave a function, so a failure is not followed by
// another lookup that could replace its last error. This relies on the pointers being null
// beforehand. The last pointer therefore stands for all three.
DWORD CMntMgr::Bind() {
    pfnQueryMntPoint_ = reinterpret_cast<PFN_VDQueryMntPoint>(loader_.GetFuncAddr("VDQueryMntPoint"));
    if (pfnQueryMntPoint_) pfnMountEx2_ = reinterpret_cast<PFN_VDMountEx2>(loader_.GetFuncAddr("VDMountEx2"));
    if (pfnMountEx2_) pfnDismount_ = reinterpret_cast<PFN_VDDismount>(loader_.GetFuncAddr("VDDismount"));
    return pfnDismount_ ? 0 : GetLastError();
}

DWORD CMntMgr::GetMountCount(const VDMountSearch& search, DWORD* count) {
    static const wchar_t* const kName = L"QXMOUNTMGR::CMntMgr::GetMountCount";
    *count = 0;
    if (!pfnQueryMntPoint_) {
        if (log_) log_->Log(kLogError, ERROR_BAD_ENVIRONMENT, L"%s: Query func ptr is null", kName);
        return ERROR_BAD_ENVIRONMENT;
    }
    // No room for entries is offered, so the query can only report how many there are.
    VDMountResult result{0, nullptr};
    const DWORD rc = pfnQueryMntPoint_(&search, &result);
    // The count is looked at before the code: a count other than 0 is a success whatever the query
    // returned. With a count of 0 the code decides, and 0 then means that nothing is mounted.
    if (result.dwCount != 0) {
        *count = result.dwCount;
        if (log_) log_->Log(kLogVerbose, 0, L"%s: Got total %d mount info item", kName, result.dwCount);
        return 0;
    }
    if (rc != 0 && log_) log_->Log(kLogError, rc, L"%s: Fail to query(get total number)", kName);
    return rc;
}

// Only the folder, the two names and the volume id come from the query. Destination and number are
// cut out of the folder, and they in turn are the key to the session details.
void CMntMgr::ToMntInfo(const VDMountResultEntry& entry, MNT_INFO& out) {
    out.dwFlags = kMntInfoValid;
    std::wstring destination;
    DestinationOfSessionFolder(entry.SessionFolder, &destination, &out.dwSessionNumber);
    CopyField(out.szDestination, destination);
    out.dwDiskSignature = entry.dwVolumeId;
    CopyField(out.szMountPoint, entry.MountName);
    CopyField(out.szVolumeName, entry.VolumeName);
    SESSINFO_MGR::SessDetail detail;
    // Missing session details do not drop the mount. The record stays valid and carries an extra
    // flag, so a caller can tell that date, time and size may not be filled.
    if (sessInfo_.GetSessDetail(destination, out.dwSessionNumber, plat::Format(L"%u", entry.dwVolumeId), detail) != 0)
        out.dwFlags |= kMntInfoNoSessionInfo;
    CopyField(out.szBackupDate, detail.date);
    CopyField(out.szBackupTime, detail.time);
    out.guidSession = detail.sessionGuid;
    SESSINFO_MGR::VolumeDetail volume;
    SESSINFO_MGR::FindVolume(detail, entry.VolumeName, volume);
    out.ullVolumeDataSize = volume.dataSize;
    // A volume may have been mounted in several places at backup time; the record has room for
    // one, and the shortest is taken.
    CopyField(out.szBackupMountPoint, ShortestMountPoint(volume.name));
}

// Fills at most capacity records. A query that finds nothing returns 0 and leaves the records as
// they were.
DWORD CMntMgr::QueryMountInfo(const VDMountSearch* search, MNT_INFO* records, DWORD capacity) {
    static const wchar_t* const kName = L"QXMOUNTMGR::CMntMgr::QueryMountInfo";
    if (!search || !records || capacity == 0) {
        if (log_) log_->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input invalid parameters", kName);
        return ERROR_INVALID_PARAMETER;
    }
    if (!pfnQueryMntPoint_) return ERROR_BAD_ENVIRONMENT;
    // Must live until the loop ends, since the entries hold pointers into its texts.
    QueryBuffers buffers(capacity);
    VDMountResult result{capacity, buffers.entries.data()};
    const DWORD rc = pfnQueryMntPoint_(search, &result);
    if (rc != 0) {
        if (log_) log_->Log(kLogError, rc, L"%s: Fail to query", kName);
        return rc;
    }
    // Both bounds are needed: the count comes from the library, while the buffers and the caller's
    // array hold only capacity entries.
    for (DWORD i = 0; i < result.dwCount && i < capacity; ++i) {
        MNT_INFO info{};
        ToMntInfo(buffers.entries[i], info);
        records[i] = info;
    }
    return 0;
}

// Returns the folder of the session, or an empty string when it cannot be found. accessFormat must
// take exactly four strings, in the order name, destination, domain and user.
std::wstring CMntMgr::SessionFolderOf(const NET_CONN_INFO* info, const wchar_t* subPath, const wchar_t* name,
                                      const wchar_t* accessFormat) {
    const DWORD number = SessionNumberOfSubPath(subPath);
    // Works on a copy, so the caller's connection record is left alone, and a null info becomes an
    // empty record.
    NET_CONN_INFO known{};
    if (info) known = *info;
    // A failed connection is only logged. The lookup is still tried and decides the outcome.
    if (const DWORD rc = QxCreateConnection(&known); rc != 0 && log_)
        log_->Log(kLogError, rc, accessFormat, name, known.szDestPath, known.szDomain, known.szUserName);
    IQxSess* sess = nullptr;
    std::wstring folder;
    if (QxCreateIQxSess(log_, &sess) == 0 && sess) {
        NET_CONN_INFO holder{};
        const DWORD rc = sess->GetSessPathByNumEx(known.szDestPath, number, folder, &holder, FALSE);
        if (rc != 0) {
            if (log_)
                log_->Log(kLogError, rc, L"%s: Failed to get session path by Num[%s, %d]", name, known.szDestPath,
                          number);
            // Whatever a failed lookup may have put there must not be taken for a folder.
            folder.clear();
        }
        // Both records can hold account data and are wiped before the function ends. There is no
        // return between filling and wiping them; keep it so.
        plat::WipeSecret(&holder, sizeof holder);
        QxReleaseIQxSess(sess);
    }
    plat::WipeSecret(&known, sizeof known);
    return folder;
}

// Returns 0 both for no mount and for a failure; the last error set here tells them apart.
DWORD CMntMgr::GetMntInfoCount(const NET_CONN_INFO* info, const wchar_t* subPath) {
    static const wchar_t* const kName = L"QXMOUNTMGR::CMntMgr::GetMntInfoCount";
    if (!subPath || !*subPath) {
        if (log_)
            log_->Log(kLogError, ERROR_INVALID_PARAMETER,
                      !subPath ? L"%s: Input relative path is null" : L"%s: Input session sub path is null", kName);
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::wstring folder = SessionFolderOf(info, subPath, kName, L"%s: Cannot access[%s, %s, %s]");
    // The search holds plain pointers, so folder must stay unchanged until the query is done. In
    // these searches 1 goes with a folder alone and 3 with a folder and a volume.
    VDMountSearch search{1, 0, folder.c_str(), nullptr, nullptr};
    DWORD count = 0;
    const DWORD rc = GetMountCount(search, &count);
    if (rc != 0 && log_) log_->Log(kLogError, rc, L"%s: Fail to query count", kName);
    // Set on success too, so that an older error is not read as the result of this query. It
    // follows the log call, which might change it.
    SetLastError(rc);
    return count;
}

DWORD CMntMgr::GetMntInfo(const NET_CONN_INFO* info, const wchar_t* subPath, MNT_INFO* records, DWORD capacity) {
    static const wchar_t* const kName = L"QXMOUNTMGR::CMntMgr::GetMntInfo";
    // Tested before the session folder is looked up, so bad input does not cause a connection
    // attempt.
    if (!records || capacity == 0) {
        if (log_) log_->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input parameter is invalid", kName);
        return ERROR_INVALID_PARAMETER;
    }
    if (!subPath || !*subPath) {
        if (log_) log_->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input session sub path is null", kName);
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring folder = SessionFolderOf(info, subPath, kName, L"%s: Cannot access [%s, %s, %s]");
    VDMountSearch search{1, 0, folder.c_str(), nullptr, nullptr};
    const DWORD rc = QueryMountInfo(&search, records, capacity);
    if (rc != 0 && log_) log_->Log(kLogError, rc, L"%s: Fail to query mount info", kName);
    return rc;
}

DWORD CMntMgr::GetAllMntInfoCount() {
    static const wchar_t* const kName = L"QXMOUNTMGR::CMntMgr::GetAllMntInfoCount";
    // An all-zero search names no folder, volume, signature or mount, so nothing narrows the
    // query.
    VDMountSearch search{};
    DWORD count = 0;
    const DWORD rc = GetMountCount(search, &count);
    if (rc != 0 && log_) log_->Log(kLogError, rc, L"%s: Fail to get mount count", kName);
    // Only a failure sets the last error here, unlike in the two counts for a session. A caller
    // that gets 0 should have cleared it beforehand.
    if (rc != 0) SetLastError(rc);
    return count;
}

DWORD CMntMgr::GetAllMntInfo(MNT_INFO* records, DWORD capacity) {
    static const wchar_t* const kName = L"QXMOUNTMGR::CMntMgr::GetAllMntInfo";
    VDMountSearch search{};
    // The array and its capacity are checked in QueryMountInfo, which refuses a null array or a
    // capacity of 0.
    const DWORD rc = QueryMountInfo(&search, records, capacity);
    if (rc != 0 && log_) log_->Log(kLogError, rc, L"%s: Fail to query mount info", kName);
    return rc;
}

DWORD CMntMgr::GetMntInfoForVolCount(const NET_CONN_INFO* info, const wchar_t* subPath, const wchar_t* volume) {
    static const wchar_t* const kName = L"QXMOUNTMGR::CMntMgr::GetMntInfoForVolCount";
    // Only a null volume is refused; an empty one goes into the search as it is.
    if (!subPath || !*subPath || !volume) {
        if (log_)
            log_->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input session sub path or volume guid is null", kName);
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::wstring folder = SessionFolderOf(info, subPath, kName, L"%s: Cannot access [%s, %s, %s]");
    VDMountSearch search{3, 0, folder.c_str(), volume, nullptr};
    DWORD count = 0;
    const DWORD rc = GetMountCount(search, &count);
    if (rc != 0) {
        if (log_) log_->Log(kLogError, rc, L"%s: Fail to GetCount for[%s, %s]", kName, folder.c_str(), volume);
    } else if (log_) {
        log_->Log(kLogDetail, 0, L"%s: Succeed to getCount[%d] for[%s, %s]", kName, count, folder.c_str(), volume);
    }
    SetLastError(rc);
    return count;
}

DWORD CMntMgr::GetMntInfoForVol(const NET_CONN_INFO* info, const wchar_t* subPath, const wchar_t* volume,
                                MNT_INFO* records, DWORD capacity) {
    static const wchar_t* const kName = L"QXMOUNTMGR::CMntMgr::GetMntInfoForVol";
    // The capacity is not tested here. A capacity of 0 is refused later by QueryMountInfo with the
    // same code.
    if (!subPath || !*subPath || !volume || !records) {
        if (log_)
            log_->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input session sub path or volume guid is null", kName);
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring folder = SessionFolderOf(info, subPath, kName, L"%s: Cannot access [%s, %s, %s]");
    VDMountSearch search{3, 0, folder.c_str(), volume, nullptr};
    const DWORD rc = QueryMountInfo(&search, records, capacity);
    if (rc != 0) {
        if (log_) log_->Log(kLogError, rc, L"%s: Fail to query mnt for[%s, %s]", kName, folder.c_str(), volume);
    } else if (log_) {
        log_->Log(kLogDetail, 0, L"%s: Succeed to query mnt[%s] for[%s, %s]", kName, records[0].szMountPoint,
                  folder.c_str(), volume);
    }
    return rc;
}

// Runs in stages: find the session, check the mount point, get the provider, mount, then fill the
// record. After the session lookup a failure is kept in result and skips the later stages, so that
// they all reach the same wiping and release steps.
DWORD CMntMgr::MountSession(const MNT_REQUEST* request, MNT_INFO* out) {
    static const wchar_t* const kName = L"QXMOUNTMGR::CMntMgr::MountSession";
    if (!request || !out) return ERROR_INVALID_PARAMETER;
    const std::wstring subPath(request->szSessionSubPath, wcsnlen(request->szSessionSubPath, 260));
    if (subPath.empty()) {
        if (log_) log_->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input session sub path is null", kName);
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD number = SessionNumberOfSubPath(subPath);
    *out = MNT_INFO{};
    NET_CONN_INFO known = request->connection;
    if (const DWORD rc = QxCreateConnection(&known); rc != 0 && log_)
        log_->Log(kLogError, rc, L"%s: Cannot create connection[%s, %s]", kName, known.szDestPath, known.szUserName);

    std::wstring folder;
    NET_CONN_INFO holder{};
    IQxSess* sess = nullptr;
    // The requested destination is the first choice, and is already in place when the lookup
    // fails, so that the caller can name it in its message. A successful lookup replaces it with
    // the one that holds the session.
    CopyField(out->szDestination, known.szDestPath);
    if (QxCreateIQxSess(log_, &sess) == 0 && sess) {
        const DWORD rc = sess->GetSessPathByNumEx(known.szDestPath, number, folder, &holder, FALSE);
        // Released before the code is tested, so the early return below need not do it.
        QxReleaseIQxSess(sess);
        if (rc != 0) {
            if (log_)
                log_->Log(kLogError, rc, L"%s: Failed to get session path by Num[%s, %d]", kName, known.szDestPath,
                          number);
            // This return lies before the common wiping below, so it has to wipe both records
            // itself.
            plat::WipeSecret(&known, sizeof known);
            plat::WipeSecret(&holder, sizeof holder);
            return kMntSessionNotFound;
        }
        CopyField(out->szDestination, holder.szDestPath);
    }
    const std::wstring mountPoint(request->szMountPoint, wcsnlen(request->szMountPoint, 260));
    const std::wstring volume(request->szVolumeName, wcsnlen(request->szVolumeName, 260));
    DWORD result = 0;
    // The form of the mount point is checked first, so the drive letter test only sees text that
    // passed.
    if (!IsValidMountPoint(mountPoint)) {
        if (log_)
            log_->Log(kLogError, kBadMountPoint, L"%s: Input mount point[%s] contains invalid characters", kName,
                      mountPoint.c_str());
        result = kBadMountPoint;
    } else if (QxIsDriveLetterUsedForNet(mountPoint.c_str())) {
        if (log_)
            log_->Log(kLogError, kMntDriveLetterUsedForNet, L"%s: The mount point[%s] is used by another user", kName,
                      mountPoint.c_str());
        result = kMntDriveLetterUsedForNet;
    }
    BrowseProvLib::IVDBrowserProvider* provider = nullptr;
    // Declared at function level so that it outlives the provider, which is released further down.
    coreapi::CComUtil com;
    if (result == 0) CComUtil::InitComUtil(log_, com);
    if (result == 0) {
        HRESULT hr = S_OK;
        provider = CComUtil::BrowserProvider(log_, kName, L"Cannot get browser provider", &hr);
        if (!provider) result = static_cast<DWORD>(hr);
    }
    std::wstring signature;
    if (result == 0) {
        // The account has to fit the place where the session really lies. If the request names
        // "\\srv\New" but the session was found under "\\srv\Old", the account that came with the
        // lookup is used. The comparison ignores case, so "\\SRV\New" still counts as the
        // requested place.
        const NET_CONN_INFO* account = &known;
        if (plat::ToUpper(out->szDestination) != plat::ToUpper(known.szDestPath)) {
            account = &holder;
            if (log_)
                log_->Log(kLogInfo, 0, L"%s: Got correct destination[%s] for session[%d] based on[%s]", kName,
                          out->szDestination, number, known.szDestPath);
        }
        const std::wstring user = account->szDomain[0] ? std::wstring(account->szDomain) + L"\\" + account->szUserName
                                                       : std::wstring(account->szUserName);
        // Two results come back: hr tells how the call itself went, mountResult how the mount
        // went. A failed hr is returned as it is; otherwise the code is taken from mountResult.
        LONG mountResult = 0;
        const HRESULT hr =
            provider->NoxMountDisk(folder.c_str(), volume.c_str(), mountPoint.c_str(), user.c_str(),
                                   account->szPassword, request->pwszExtraArgument, &signature, &mountResult);
        if (!SUCCEEDED(hr)) {
            if (log_)
                log_->Log(kLogError, static_cast<DWORD>(hr), L"%s: NoxMountDisk throws an exception[%s]", kName,
                          CComUtil::ErrorText(static_cast<DWORD>(hr)).c_str());
            result = static_cast<DWORD>(hr);
        } else if (hr != S_OK) {
            if (log_)
                log_->Log(kLogError, static_cast<DWORD>(hr),
                          L"%s: Fail to call NoxMountDisk[%s, %s] from session[%s, %d], error[%s]", kName,
                          volume.c_str(), mountPoint.c_str(), out->szDestination, number,
                          CComUtil::ErrorText(static_cast<DWORD>(hr)).c_str());
            result = static_cast<DWORD>(mountResult);
        } else if (mountResult != 0) {
            if (log_)
                log_->Log(kLogError, static_cast<DWORD>(mountResult),
                          L"%s: Fail to mount vol[%s, %s] from session[%s, %d]", kName, volume.c_str(),
                          mountPoint.c_str(), out->szDestination, number);
            result = static_cast<DWORD>(mountResult);
        } else if (signature.empty()) {
            if (log_)
                log_->Log(kLogError, ERROR_BAD_ENVIRONMENT,
                          L"%s: Disk signature is returned null, Mount vol[%s, %s] from session[%s, %d] failed", kName,
                          volume.c_str(), mountPoint.c_str(), out->szDestination, number);
            // Without a signature the mount counts as failed, because the signature is what
            // Dismount later needs to name the disk.
            result = ERROR_BAD_ENVIRONMENT;
        }
        provider->Release();
    }
    // Must stay behind the mount call, which reads the password straight out of one of these
    // records, and ahead of the return below, so that failures are wiped as well.
    plat::WipeSecret(&known, sizeof known);
    plat::WipeSecret(&holder, sizeof holder);
    if (result != 0) return result;

    if (log_)
        log_->Log(kLogInfo, 0, L"%s: Succeed to mount vol[%s, %s] from session[%s, %d], mounted disk sig[%s]", kName,
                  volume.c_str(), mountPoint.c_str(), out->szDestination, number, signature.c_str());
    // Reached only after a successful mount. After a failure the record holds nothing but the
    // destination.
    out->dwFlags = kMntInfoValid;
    out->dwSessionNumber = number;
    // The signature arrives as decimal text. It is read as a 64-bit number because values such as
    // 3000000000 fit a DWORD but not a signed 32-bit one.
    out->dwDiskSignature = static_cast<DWORD>(std::wcstoll(signature.c_str(), nullptr, 10));
    CopyField(out->szMountPoint, mountPoint);
    CopyField(out->szVolumeName, volume);
    // The disk is mounted by now, so missing session details must not turn the result into a
    // failure. They only add date, time, size and the old mount point.
    SESSINFO_MGR::SessDetail detail;
    (void)sessInfo_.GetSessDetail(out->szDestination, number, signature, detail);
    CopyField(out->szBackupDate, detail.date);
    CopyField(out->szBackupTime, detail.time);
    SESSINFO_MGR::VolumeDetail found;
    SESSINFO_MGR::FindVolume(detail, volume, found);
    out->ullVolumeDataSize = found.dataSize;
    CopyField(out->szBackupMountPoint, ShortestMountPoint(found.name));
    return 0;
}

// Searches by signature and mount name together, and calls the provider only when such a mount
// exists.
DWORD CMntMgr::Dismount(const wchar_t* mountName, DWORD diskSignature) {
    static const wchar_t* const kName = L"QXMOUNTMGR::CMntMgr::Dismount";
    // A null name is treated as an empty one, for the search as well as for the logs.
    const wchar_t* name = mountName ? mountName : L"";
    VDMountSearch search{12, diskSignature, nullptr, nullptr, name};
    DWORD count = 0;
    if (const DWORD rc = GetMountCount(search, &count); rc != 0) {
        if (log_) log_->Log(kLogError, rc, L"%s: Fail to get mount count from[%s, %u]", kName, name, diskSignature);
        return rc;
    }
    // A mount that is already gone is a success, so dismounting twice does no harm.
    if (count == 0) {
        if (log_) log_->Log(kLogInfo, 0, L"%s: The Mount[%s, %u] doesn't exist", kName, name, diskSignature);
        return 0;
    }
    // Has to outlive the provider, which is released before any of the returns that follow the
    // call.
    coreapi::CComUtil com;
    CComUtil::InitComUtil(log_, com);
    HRESULT hr = S_OK;
    BrowseProvLib::IVDBrowserProvider* provider =
        CComUtil::BrowserProvider(log_, kName, L"Failed to get Browser provider interface", &hr);
    if (!provider) return static_cast<DWORD>(hr);
    LONG result = 0;
    // Only the signature goes to the provider, as decimal text like the one a mount returns. The
    // name served the search and the log.
    hr = provider->NoxDisMountDisk(plat::Format(L"%u", diskSignature).c_str(), &result);
    provider->Release();
    // Read as in MountSession: a failed hr is the result itself, otherwise the second value
    // carries the code.
    if (!SUCCEEDED(hr)) {
        if (log_)
            log_->Log(kLogError, static_cast<DWORD>(hr), L"%s: NoxDisMountDisk throws an exception[%s]", kName,
                      CComUtil::ErrorText(static_cast<DWORD>(hr)).c_str());
        return static_cast<DWORD>(hr);
    }
    if (hr != S_OK) {
        if (log_)
            log_->Log(kLogError, static_cast<DWORD>(hr), L"%s: Fail to call dismount[%s, %u], error[%s]", kName, name,
                      diskSignature, CComUtil::ErrorText(static_cast<DWORD>(hr)).c_str());
        return static_cast<DWORD>(result);
    }
    if (result == 0) {
        if (log_) log_->Log(kLogInfo, 0, L"%s: Succeed to diskmount[%s, %u]", kName, name, diskSignature);
        return 0;
    }
    if (log_)
        log_->Log(kLogError, static_cast<DWORD>(result), L"%s: Fail to dismount[%s, %u]", kName, name, diskSignature);
    return static_cast<DWORD>(result);
}

}  // namespace QXMOUNTMGR
