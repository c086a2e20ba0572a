// The merge engine's utilities (see MergeUtility.h).
#include "SessionMerge/MergeUtility.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <memory>

#include "BackupInfoRecord.h"
#include "BlockIo/DriveType.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/SafeFileOps.h"
#include "Helpers/SessionLayout.h"
#include "Helpers/StorePaths.h"
#include "Image/Vhd2Format.h"
#include "NameMatch.h"
#include "RecoveryCore.h"
#include "SessionMerge/MergeTrace.h"
#include "SessionMerge/NoxRWMerger.h"
#include "Store/VHDMetaFile.h"
#include "Text.h"
#include "Volumes.h"

namespace {

constexpr DWORD kDiskUnusable = 0xF0000002;
constexpr DWORD kChecksumError = 0xF0000001;

bool ContainsNoCase(const std::wstring& text, const std::wstring& part) {
    return plat::ToUpper(text).find(plat::ToUpper(part)) != std::wstring::npos;
}

// The files and folders of folder whose names match pattern (case ignored),
// in name order; hidden names (".", "..") are never listed.
DWORD ListMatching(const std::wstring& folder, const std::wstring& pattern, std::vector<plat::DirEntry>& out) {
    out.clear();
    std::vector<plat::DirEntry> entries;
    const DWORD rc = plat::Fs().List(folder, &entries);
    if (rc != ERROR_SUCCESS) return rc;
    for (plat::DirEntry& e : entries)
        if (e.name != L"." && e.name != L".." && MatchesSearchPattern(e.name, pattern)) out.push_back(std::move(e));
    std::sort(out.begin(), out.end(), [](const plat::DirEntry& a, const plat::DirEntry& b) {
        return plat::ToUpper(a.name) < plat::ToUpper(b.name);
    });
    return ERROR_SUCCESS;
}

// The number after prefix + "S" in text, read as "%010d" (up to ten digits);
// 0 when there is none.
DWORD ScanSessionNumber(const std::wstring& text) {
    if (text.empty() || (text[0] != L'S' && text[0] != L's')) return 0;
    unsigned long long value = 0;
    size_t i = 1;
    for (; i < text.size() && i <= 10 && std::iswdigit(text[i]); ++i) value = value * 10 + (text[i] - L'0');
    if (i == 1 || value > 0x7FFFFFFFull) return 0;
    return static_cast<DWORD>(value);
}

// The part of a file name before its last dot.
std::wstring CutAtLastDot(const std::wstring& name) {
    const size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? name : name.substr(0, dot);
}

}  // namespace

DWORD FindSessionPaths(const std::wstring& dest, DWORD session, BOOL purge, std::wstring& destFolder,
                       std::wstring& sessFolder) {
    destFolder.clear();
    sessFolder.clear();
    if (dest.empty() || session == 0) return ERROR_INVALID_PARAMETER;
    std::wstring folder, holder;
    if (!BLIHelper::FindSessionFolder(dest, session, purge ? BLIHelper::kInPurge : BLIHelper::kInIndex, folder,
                                      &holder))
        return ERROR_FILE_NOT_FOUND;
    destFolder = holder;
    sessFolder = folder;
    return ERROR_SUCCESS;
}

// ---- Paths ------------------------------------------------------------------------------------

std::wstring CUtitily::AddBackslash(const wchar_t* path) {
    if (!path) return L"\\";
    std::wstring out = path;
    if (!out.empty() && out.back() != L'\\') out += L'\\';
    return out;
}

std::wstring CUtitily::GetDiskFileName(DWORD disk, DWORD format) {
    if (format == 0) return plat::Format(L"disk%010u.Nox", disk);
    if (format == 1) return plat::Format(L"disk%010u.VHD", disk);
    return std::wstring();
}

namespace {

// What a session folder's file of a disk holds, told by its first bytes: the
// native image's magic, or the cookie a Microsoft VHD image (dynamic or
// differencing) begins with. The disk format only names the file: a session
// of the native format that neither compresses nor encrypts stores VHD
// images under the native name, and an encrypted session of the VHD format
// stores native images under the VHD name.
enum class StoredImage { kNone, kNative, kVhd };

StoredImage ReadStoredImage(const std::wstring& sessFolder, DWORD disk, std::wstring* name) {
    static_assert(sizeof(VHD2_MAGIC) == 8, "the native magic is 8 bytes");
    static const char kVhdCookie[8] = {'c', 'o', 'n', 'e', 'c', 't', 'i', 'x'};
    const std::wstring folder = CUtitily::AddBackslash(sessFolder);
    for (DWORD format : {0u, 1u}) {
        const std::wstring file = CUtitily::GetDiskFileName(disk, format);
        std::unique_ptr<plat::IFile> opened;
        char magic[sizeof(VHD2_MAGIC)] = {};
        if (plat::Fs().Open(folder + file, plat::OpenMode::Read(), &opened) != ERROR_SUCCESS ||
            plat::ReadExact(*opened, 0, magic, sizeof(magic)) != ERROR_SUCCESS)
            continue;
        const StoredImage kind = std::memcmp(magic, VHD2_MAGIC, sizeof(magic)) == 0   ? StoredImage::kNative
                                 : std::memcmp(magic, kVhdCookie, sizeof(magic)) == 0 ? StoredImage::kVhd
                                                                                      : StoredImage::kNone;
        if (kind == StoredImage::kNone) continue;
        if (name) *name = file;
        return kind;
    }
    return StoredImage::kNone;
}

}  // namespace

std::wstring CUtitily::GetNativeDiskFileName(const std::wstring& sessFolder, DWORD disk) {
    std::wstring name;
    return ReadStoredImage(sessFolder, disk, &name) == StoredImage::kNative ? name : std::wstring();
}

std::wstring CUtitily::GetVhdDiskFileName(const std::wstring& sessFolder, DWORD disk) {
    std::wstring name;
    return ReadStoredImage(sessFolder, disk, &name) == StoredImage::kVhd ? name : std::wstring();
}

std::wstring CUtitily::GetSessPath(const std::wstring& dest, DWORD session) {
    std::wstring path = AddBackslash(dest) + plat::Format(L"VStore\\S%010u", session);
    if (path.size() > 260) path.resize(260);
    return path;
}

std::wstring CUtitily::GetIdxFilePath(const std::wstring& folder, DWORD session, DWORD step) {
    const std::wstring holder = AddBackslash(folder) + (step ? L"ToPurge" : L"Index");
    // A new folder is made durable at once: an index file moved into it must
    // not vanish with it.
    if (plat::Fs().CreateDirectory(holder) == ERROR_SUCCESS) plat::Fs().SyncDirectory(WithoutSeparator(folder));
    const wchar_t* suffix = step == kIdxStepMerge ? L".idx_step1" : step == kIdxStepPurge ? L".idx_step2" : L".idx";
    return holder + L"\\" + plat::Format(L"S%010u", session) + suffix;
}

DWORD CUtitily::GetSessPathByNum(std::wstring& destFolder, std::wstring& sessFolder, const std::wstring& dest,
                                 DWORD session, BYTE* inPurge) {
    DWORD rc = FindSessionPaths(dest, session, FALSE, destFolder, sessFolder);
    if (rc == ERROR_SUCCESS) return rc;
    rc = FindSessionPaths(dest, session, TRUE, destFolder, sessFolder);
    if (rc == ERROR_SUCCESS && inPurge) *inPurge = 1;
    return rc;
}

bool CUtitily::CompareSessNum(IVDiskMerger* a, IVDiskMerger* b) {
    return a->GetSessInfo().dwSession < b->GetSessInfo().dwSession;
}

// ---- Sessions and disks ---------------------------------------------------------------------

DWORD CUtitily::GetBackupInfo(BackupInfoRecord& record, const std::wstring& path, DWORD session) {
    static const char kOp[] = "CUtitily::GetBackupInfo";
    if (path.empty()) {
        MERGE_TRACE(kOp) << "Invalid parameter: pwzBKDestOrSessPath is empty";
        return static_cast<DWORD>(E_INVALIDARG);
    }
    std::wstring folder = path;
    if (session != 0) {
        std::wstring dest;
        const DWORD rc = GetSessPathByNum(dest, folder, path, session);
        if (rc != ERROR_SUCCESS) {
            MERGE_TRACE(kOp) << "Failed to get session path for session. BK=" << path << ", Num=" << session
                             << ", Err=" << rc;
            return rc;
        }
    }
    std::wstring file = AddBackslash(folder) + L"BackupInfo.XML";
    DWORD rc = ReadBackupInfoXml(file.c_str(), &record);
    if (rc == ERROR_FILE_NOT_FOUND) {
        file = AddBackslash(folder) + L"BackupInfo.XML_BAK";
        rc = ReadBackupInfoXml(file.c_str(), &record);
    }
    if (rc != ERROR_SUCCESS) MERGE_TRACE(kOp) << "Failed to read backupinfo.xml. Path=" << file << ", Err=" << rc;
    return rc;
}

DWORD CUtitily::GetDiskHeader(BYTE* header, const std::wstring& sessFolder, DWORD* disk) {
    static const char kOp[] = "CUtitily::GetDiskHeader";
    const std::wstring folder = AddBackslash(sessFolder);
    std::vector<plat::DirEntry> links;
    DWORD last = 0;
    if (ListMatching(folder, L"*.mta", links) == ERROR_SUCCESS) {
        const DWORD wanted = disk ? *disk : 0;
        for (const plat::DirEntry& link : links) {
            CVHDMetaFile meta;
            if (!meta.Open2(folder + link.name)) {
                MERGE_TRACE(kOp) << "Failed to open metadata file: " << folder << link.name;
                return kDiskUnusable;
            }
            const DWORD status = meta.Record().status;
            meta.Close();
            DWORD number = 0;
            GetDiskNumberFromPath(link.name, &number);
            if (status != 1 || (wanted != 0 && number != wanted)) continue;

            std::wstring path = folder + GetDiskFileName(number, 0);
            std::unique_ptr<plat::IFile> file;
            plat::OpenMode mode = plat::OpenMode::Read();
            DWORD rc = plat::Fs().Open(path, mode, &file);
            if (rc == ERROR_FILE_NOT_FOUND) {
                path = folder + GetDiskFileName(number, 1);
                rc = plat::Fs().Open(path, mode, &file);
            }
            if (rc == ERROR_SUCCESS) {
                rc = plat::ReadExact(*file, 0, header, kMergeDiskHeaderBytes);
                if (rc != ERROR_SUCCESS) {
                    MERGE_TRACE(kOp) << "Failed to read disk header. ERR=" << rc << ", Disk file path=" << path;
                } else {
                    VHD2_HEADER copy;
                    std::memcpy(copy.bytes, header, kMergeDiskHeaderBytes);
                    if (!copy.ChecksumMatches()) {
                        MERGE_TRACE(kOp) << "Check sum error for disk " << path;
                        rc = kChecksumError;
                    }
                }
            }
            if (rc == ERROR_SUCCESS) {
                if (disk) *disk = number;
                ULONGLONG magic = 0;
                DWORD type = 0;
                std::memcpy(&magic, header, sizeof(magic));
                std::memcpy(&type, header + 8, sizeof(type));
                MERGE_TRACE(kOp) << "Succeed to get disk header for disk " << number << ". Magic=" << magic
                                 << ", Type=" << type;
                return ERROR_SUCCESS;
            }
            last = rc;
            if (wanted != 0 && wanted == number) break;
        }
    }
    MERGE_TRACE(kOp) << "Unable to get any disk header. Err=" << last;
    return ERROR_FILE_NOT_FOUND;
}

DWORD CUtitily::RemoveFolder(const std::wstring& folder) {
    if (folder.empty()) return static_cast<DWORD>(E_INVALIDARG);
    std::vector<plat::DirEntry> entries;
    DWORD rc = plat::Fs().List(folder, &entries);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
    DWORD result = rc;
    for (const plat::DirEntry& e : entries) {
        if (e.name == L"." || e.name == L".." || e.info.IsDirectory()) continue;
        rc = plat::Fs().Delete(plat::JoinPath(folder, e.name));
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) result = rc;
    }
    rc = plat::Fs().RemoveDirectory(folder);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) result = rc;
    // The removal is made durable: a removed session does not come back.
    rc = plat::Fs().SyncDirectory(plat::ParentPath(WithoutSeparator(folder)));
    if (rc != ERROR_SUCCESS && result == ERROR_SUCCESS) result = rc;
    return result;
}

DWORD CUtitily::RemoveOneSess(const std::wstring& dest, DWORD session) {
    static const char kOp[] = "CUtitily::RemoveOneSess";
    if (dest.empty()) return static_cast<DWORD>(E_INVALIDARG);
    std::wstring destFolder, sessFolder, index;
    BYTE inPurge = 0;
    const DWORD lookup = GetSessPathByNum(destFolder, sessFolder, dest, session, &inPurge);
    if (lookup == ERROR_SUCCESS) index = GetIdxFilePath(destFolder, session, inPurge ? kIdxStepMerge : kIdxStepIndex);
    DWORD removed = 0, deleted = 0;
    if (!sessFolder.empty()) {
        removed = RemoveFolder(sessFolder);
        if (removed) MERGE_TRACE(kOp) << "Failed to remove session folder, ERR=" << removed << ", Pat: " << sessFolder;
    }
    if (!index.empty()) {
        deleted = plat::Fs().Delete(index);
        if (deleted == ERROR_FILE_NOT_FOUND) deleted = 0;
        if (deleted)
            MERGE_TRACE(kOp) << "Failed to index file, ERR=" << deleted << ", Path: " << index;
        else
            deleted = plat::Fs().SyncDirectory(plat::ParentPath(index));
    }
    if (lookup) return lookup;
    if (deleted) return deleted;
    return removed;
}

DWORD CUtitily::GetSessMerging(std::vector<DWORD>& sessions, const std::wstring& dest) {
    static const char kOp[] = "CUtitily::GetSessMerging";
    std::vector<std::wstring> folders;
    const DWORD rc = BLIHelper::GetAllBackupDestinations(dest, folders);
    if (rc != ERROR_SUCCESS) {
        MERGE_TRACE(kOp) << "Unable to get all backup destination. (BKDest=[" << dest << "], EC=[" << rc << "])";
        return rc;
    }
    for (const std::wstring& folder : folders) {
        const std::wstring purge = AddBackslash(folder) + L"ToPurge\\";
        std::vector<plat::DirEntry> files;
        if (ListMatching(purge, L"*.idx_step*", files) != ERROR_SUCCESS) continue;
        for (const plat::DirEntry& f : files) {
            const DWORD number = ScanSessionNumber(CutAtLastDot(f.name));
            MERGE_TRACE(kOp) << "Find merging session" << number << ", under " << purge << f.name;
            sessions.push_back(number);
        }
    }
    std::sort(sessions.begin(), sessions.end());
    return ERROR_SUCCESS;
}

DWORD CUtitily::GetVolNameAndMntForPath(std::wstring* volume, const std::wstring& path) {
    static const char kOp[] = "CUtitily::GetVolNameAndMntForPath";
    if (path.empty()) return static_cast<DWORD>(E_INVALIDARG);
    std::wstring name;
    if (GetDriveTypeOfPath(path) != DRIVE_REMOTE) {
        const DWORD rc = plat::GetVolumeGuidPathOfPath(path, &name);
        if (rc != ERROR_SUCCESS) {
            MERGE_TRACE(kOp) << "Failed to get mount point for path. (EC=[" << rc << "], Path=[" << path << "])";
            return rc;
        }
        name = AddBackslash(name);
    } else {
        const size_t cut = path.size() > 2 ? path.find(L'\\', 2) : std::wstring::npos;
        name = cut == std::wstring::npos ? path : path.substr(0, cut);
    }
    if (volume) *volume = name;
    return ERROR_SUCCESS;
}

bool CUtitily::IsFullDisk(const std::wstring& sessFolder, DWORD disk) {
    static const char kOp[] = "CUtitily::IsFullDisk";
    if (sessFolder.empty()) {
        MERGE_TRACE(kOp) << "Invalid session path";
        return false;
    }
    const std::wstring folder = AddBackslash(sessFolder);
    const std::wstring key = plat::Format(L"disk%010u", disk);
    bool full = false;
    std::vector<plat::DirEntry> links;
    ListMatching(folder, L"*.mta", links);
    for (const plat::DirEntry& link : links) {
        if (!ContainsNoCase(link.name, key)) continue;
        CVHDMetaFile meta;
        if (meta.Open2(folder + link.name)) {
            full = meta.Record().parentSession == 0;
            MERGE_TRACE(kOp) << "Parent disk of " << folder << link.name << " is under session "
                             << meta.Record().parentSession;
            meta.Close();
        } else {
            MERGE_TRACE(kOp) << "Failed to open metadata file: " << folder << link.name;
        }
        break;
    }
    MERGE_TRACE(kOp) << "Disk " << disk << " under " << sessFolder << " is " << (full ? "full disk" : "not full disk");
    return full;
}

bool CUtitily::IsOnSameVolume(const std::wstring& a, const std::wstring& b) {
    static const char kOp[] = "CUtitily::IsOnSameVolume";
    if (a.empty() || b.empty()) return false;
    if (ContainsNoCase(a, b) || ContainsNoCase(b, a)) {
        MERGE_TRACE(kOp) << a << " and " << b << " are almost same, consider on same volume";
        return true;
    }
    std::wstring va, vb;
    for (const auto& [path, out] : {std::pair{&a, &va}, std::pair{&b, &vb}}) {
        const DWORD rc = GetVolNameAndMntForPath(out, *path);
        if (rc != ERROR_SUCCESS) {
            MERGE_TRACE(kOp) << "Failed to get volume name for path: " << *path << ". EC=" << rc;
            return true;
        }
    }
    if (plat::EqualsNoCase(va, vb)) {
        MERGE_TRACE(kOp) << a << " and " << b << "  have same GUID. consider on same volume" << va;
        return true;
    }
    MERGE_TRACE(kOp) << a << " and " << b << "  have different GUID. consider on different volume. " << va << " | "
                     << vb;
    return false;
}

bool CUtitily::IsVHDMerging(const std::wstring& dest) {
    static const char kOp[] = "CUtitily::IsVHDMerging";
    if (dest.empty()) {
        MERGE_TRACE(kOp) << "Input a empty backup destination.";
        return false;
    }
    bool vhd = false;
    std::vector<DWORD> merging;
    const DWORD rc = GetSessMerging(merging, dest);
    if (rc != ERROR_SUCCESS) {
        MERGE_TRACE(kOp) << "Failed to get merging session list. EC=" << rc;
    } else if (merging.empty()) {
        MERGE_TRACE(kOp) << "There is no session under merging";
    } else {
        const DWORD session = merging.front();
        std::wstring destFolder, path;
        const DWORD lookup = GetSessPathByNum(destFolder, path, dest, session);
        if (lookup != ERROR_SUCCESS) {
            path = GetSessPath(dest, session);
            MERGE_TRACE(kOp) << "Failed to get session path by number. BKDest=" << dest << ", EC=" << lookup
                             << ". Hard code as " << path;
        }
        // What the session's disks hold decides: the first disk whose file
        // tells its image by its first bytes.
        bool told = false;
        std::vector<plat::DirEntry> links;
        ListMatching(path, L"*.mta", links);
        for (const plat::DirEntry& link : links) {
            DWORD disk = 0;
            GetDiskNumberFromPath(link.name, &disk);
            std::wstring name = GetVhdDiskFileName(path, disk);
            vhd = !name.empty();
            if (!vhd) name = GetNativeDiskFileName(path, disk);
            if (name.empty()) continue;
            told = true;
            MERGE_TRACE(kOp) << (vhd ? "Consider VHD format session because of the image in "
                                     : "Consider Compression format session because of the image in ")
                             << path << "\\" << name;
            break;
        }
        if (!told) {
            MERGE_TRACE(kOp) << "Failed to read any disk image under " << path;
            std::vector<plat::DirEntry> indexes;
            ListMatching(path, L"*.Nox.idx", indexes);
            if (!indexes.empty()) {
                MERGE_TRACE(kOp) << "Find idx file " << indexes.front().name << " under " << path
                                 << ". IsVHDMerge=" << 0;
            } else {
                MERGE_TRACE(kOp) << "Cannot find any idx file under " << path
                                 << "maybe VHD format or idx of Nox is removed.";
                BackupInfoRecord record;
                const DWORD info = GetBackupInfo(record, path, 0);
                if (info != ERROR_SUCCESS) {
                    MERGE_TRACE(kOp) << "Failed to read backupinfo.xml under " << path << ". Err=" << info
                                     << "Consider IsVHDMerge=" << 0;
                } else {
                    const std::wstring& type = record.BackupDetail.CompressType;
                    const std::wstring& hash = record.BackupDetail.EncryptPasswordHash;
                    vhd = std::wcstoul(type.c_str(), nullptr, 10) == 0 && hash.empty();
                    if (vhd)
                        MERGE_TRACE(kOp) << "Non-Compression and Non-Encryption session " << path
                                         << ". CompressType=" << type << "CryptoHash=" << hash << "IsVHDMerge=" << 1;
                }
            }
        }
    }
    MERGE_TRACE(kOp) << "BKDest " << dest << ". IsVHDMerge=" << (vhd ? 1 : 0);
    return vhd;
}

DWORD CUtitily::EnumSessNum(std::vector<DWORD>& sessions, const std::wstring& dest, bool includeMerging) {
    static const char kOp[] = "CUtitily::EnumSessNum";
    if (includeMerging) GetSessMerging(sessions, dest);
    std::vector<std::wstring> folders;
    DWORD rc = dest.empty() ? static_cast<DWORD>(E_INVALIDARG) : BLIHelper::GetAllBackupDestinations(dest, folders);
    if (rc == ERROR_SUCCESS) {
        bool any = false;
        for (const std::wstring& folder : folders) {
            std::vector<plat::DirEntry> files;
            const std::wstring index = AddBackslash(folder) + L"Index\\";
            if (ListMatching(index, L"S*.idx", files) != ERROR_SUCCESS) continue;
            for (const plat::DirEntry& f : files) {
                std::wstring relative;
                if (ReadSessionIndexFile(index + f.name, &relative) != ERROR_SUCCESS) continue;
                const std::wstring path = AddBackslash(folder) + relative;
                const size_t at = plat::ToUpper(path).find(L"VSTORE\\");
                sessions.push_back(at == std::wstring::npos ? 0 : ScanSessionNumber(path.substr(at + 7)));
                any = true;
            }
        }
        if (!any) rc = ERROR_NOT_FOUND;
    }
    if (rc != ERROR_SUCCESS) {
        MERGE_TRACE(kOp) << "Failed to enumerate sessions under backup destination: " << dest;
        return rc;
    }
    return ERROR_SUCCESS;
}

// ---- The merge range ----------------------------------------------------------------------------

DWORD CUtitily::EnumSess2Merge(const std::wstring& dest, DWORD first, DWORD last, const std::vector<DWORD>* only) {
    static const char kOp[] = "CUtitily::EnumSess2Merge";
    if (dest.empty()) return static_cast<DWORD>(E_INVALIDARG);
    std::vector<DWORD> numbers;
    DWORD rc = EnumSessNum(numbers, dest, true);
    if (rc != ERROR_SUCCESS) {
        MERGE_TRACE(kOp) << "Failed to enumerate sessions under backup destination: " << dest;
        return rc;
    }
    const auto failed = [&](DWORD number, DWORD code) {
        MERGE_TRACE(kOp) << "Failed to get session path for " << number << " under " << dest
                         << ". ToPurge=true. EC=" << code;
        return code;
    };
    for (DWORD number : numbers) {
        if (number < first) {
            m_dwPrevSess = number;
            rc = GetSessPathByNum(m_strPrevDestPath, m_strPrevSessPath, dest, number);
            if (rc != ERROR_SUCCESS) return failed(number, rc);
        } else if (number <= last) {
            if (only && std::find(only->begin(), only->end(), number) == only->end()) continue;
            MergeSessRecord record;
            record.dwSession = number;
            rc = GetSessPathByNum(record.strDestPath, record.strSessPath, dest, number);
            if (rc != ERROR_SUCCESS) return failed(number, rc);
            m_vecSessions.push_back(std::move(record));
        } else {
            m_dwNextSess = number;
            rc = GetSessPathByNum(m_strNextDestPath, m_strNextSessPath, dest, number);
            if (rc != ERROR_SUCCESS) return failed(number, rc);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_SUCCESS;
}
