/*
 * Keeps the marks on disk that let a merge be recognised and resumed: a crash flag, a backup of
 * the hole file, and one mark file per disk. The mark file carries two things at once: its name
 * holds the progress as offset and size, its contents hold four names. CVhdNameMark replaces the
 * contents under the same name, while CVhdProcessCheckPoint renames the file and leaves the
 * contents alone. Both find it through GetVhdMarkFileName, which searches the disk's folder.
 * CreateCheckPoint must succeed before UpdateProcess can record anything.
 */
#include "Merge/MergeMarks.h"

#include <cstring>
#include <cwctype>
#include <memory>
#include <new>
#include <vector>

#include "Errors.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/SafeFileOps.h"
#include "Helpers/SessionLayout.h"
#include "Helpers/StorePaths.h"
#include "Log/LogStream.h"
#include "NameMatch.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr DWORD kTries = 3;
constexpr DWORD kWaitMs = 1000;
// 16 leading bytes, then four pairs of 32-bit length and offset: 16 + 4 * 8 = 48. The text of the
// names follows.
constexpr size_t kNameLogHeader = 48;
constexpr size_t kNameCount = 4;
constexpr DWORD kShortTransfer = 0xFFFFFFFFu;  // -1

// Disk 7 gives "disk0000000007-". The ten padded digits put the dash 14 characters after the start
// of "disk", which the name parsers below rely on.
std::wstring MarkPrefix(DWORD disk) { return plat::Format(L"disk%010u-", disk); }

std::wstring CrashFlagPath(const std::wstring& folder, DWORD disk) {
    return folder + plat::Format(L"disk%010u.Nox.crh", disk);
}

// The first entry of folder whose name matches pattern; 0, 2 (none) or the listing's error.
DWORD FindFirst(const std::wstring& folder, const std::wstring& pattern, std::wstring* name) {
    std::vector<plat::DirEntry> entries;
    const DWORD rc = plat::Fs().List(WithoutSeparator(folder), &entries);
    // A missing folder counts as no match, so callers have one "nothing there" result to handle.
    if (rc == ERROR_PATH_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
    if (rc != ERROR_SUCCESS) return rc;
    for (const plat::DirEntry& e : entries) {
        // Directories are passed over even if their name fits. With several matches the order of
        // the listing decides.
        if (e.info.IsDirectory() || !MatchesSearchPattern(e.name, pattern)) continue;
        *name = e.name;
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

// Leading decimal digits of text as a signed 64-bit value (0 when none).
ULONGLONG LeadingDecimal(const std::wstring& text) {
    // Stops at the first character that is not a digit, so "4096-1" gives 4096.
    LONGLONG value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') break;
        value = value * 10 + (c - L'0');
    }
    return static_cast<ULONGLONG>(value);
}

}  // namespace

bool SplitDiskPath(const std::wstring& diskPath, std::wstring* folder, DWORD* disk) {
    const std::wstring f = GetFolderOfPath(diskPath);
    // Stays 0 unless the file name yields a number, and 0 is what marks the path as naming no
    // disk. The outputs are written only on success, and either may be null.
    DWORD n = 0;
    GetDiskNumberFromPath(GetFileNameOfPath(diskPath), &n);
    if (f.empty() || n == 0) return false;
    if (folder) *folder = f;
    if (disk) *disk = n;
    return true;
}

// ---- Crash flag ------------------------------------------------------------------------

namespace {

// The crash flag file of a disk path, and the disk's folder; false after the
// line (under fn) for a path that names no disk.
bool CrashFlagOf(const std::wstring& diskPath, const char* fn, std::wstring* flag, std::wstring* folder = nullptr) {
    std::wstring f;
    DWORD disk = 0;
    if (!SplitDiskPath(diskPath, &f, &disk)) {
        // The line carries the caller's function name from fn but the line number of this helper.
        CLogStream(fn, __LINE__, ERROR_INVALID_PARAMETER, kLogInfo) << "Full VHD Path " << diskPath << " is invalid.";
        return false;
    }
    *flag = CrashFlagPath(f, disk);
    if (folder) *folder = f;
    return true;
}

}  // namespace

// Only the existence of the flag counts, so the file is left empty and one that is already there
// is simply replaced.
DWORD SetMergeJobCrashFlag(const std::wstring& diskPath) {
    std::wstring flag, folder;
    if (!CrashFlagOf(diskPath, __FUNCTION__, &flag, &folder)) return ERROR_INVALID_PARAMETER;
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways);
    mode.share = FILE_SHARE_READ;
    DWORD rc = plat::Fs().Open(flag, mode, &file);
    if (rc == ERROR_SUCCESS) {
        // Closes the new file before its directory entry is flushed.
        file.reset();
        // The flag must outlive a power cut: a merge that died must be seen as such.
        rc = plat::Fs().SyncDirectory(WithoutSeparator(folder));
    }
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "Create crash flag file " << flag << " failed, Error code:" << rc;
        return rc;
    }
    return ERROR_SUCCESS;
}

DWORD ClearMergeJobCrashFlag(const std::wstring& diskPath) {
    std::wstring flag;
    if (!CrashFlagOf(diskPath, __FUNCTION__, &flag)) return ERROR_INVALID_PARAMETER;
    const DWORD rc = BLIHelper::SafeDeleteFile(flag, kTries, kWaitMs);
    if (rc != ERROR_SUCCESS)
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "Delete crash flag file " << flag << " failed, Error code:" << rc;
    return rc;
}

// A path that names no disk gives FALSE, the same answer as a flag that isn't there; only the log
// tells the two apart.
BOOL IsMergeJobCrashFlagExist(const std::wstring& diskPath) {
    std::wstring flag;
    if (!CrashFlagOf(diskPath, __FUNCTION__, &flag)) return FALSE;
    return plat::PathExists(flag) ? TRUE : FALSE;
}

// ---- Hole-file backups -------------------------------------------------------------------

DWORD CopyFileLogged(const std::wstring& source, const std::wstring& target) {
    // The whole file is held in memory and then written atomically, so a failed copy doesn't leave
    // a half-written target in place of the earlier one.
    std::string bytes;
    DWORD rc = plat::ReadWholeFile(source, &bytes);
    if (rc == ERROR_SUCCESS) rc = plat::WriteFileAtomic(target, bytes);
    if (rc != ERROR_SUCCESS)
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "CopyFile " << source << " to " << target << " failed, Error code:" << rc;
    return rc;
}

// Having no hole file is a valid starting state: it is logged and counts as success, with no
// backup made. RollBackHoleFile takes a missing backup to mean just that.
DWORD BackupHoleFile(const std::wstring& holePath) {
    if (!plat::PathExists(holePath)) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "There is no hole file " << holePath;
        return ERROR_SUCCESS;
    }
    return CopyFileLogged(holePath, holePath + L".bak");
}

// Copies the backup over the hole file and leaves the backup in place, so the rollback can be
// repeated. Without a backup there was no hole file to return to, so one that exists now is moved
// aside rather than deleted.
DWORD RollBackHoleFile(const std::wstring& holePath) {
    const std::wstring backup = holePath + L".bak";
    if (plat::PathExists(backup)) return CopyFileLogged(backup, holePath);
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "There is no hole backup file " << backup;
    if (!plat::PathExists(holePath)) return ERROR_SUCCESS;
    SYSTEMTIME t{};
    GetLocalTime(&t);
    // The local time makes the name distinct. Milliseconds are padded to two digits only, so 7
    // appears as 07 and 123 as 123.
    const std::wstring aside = holePath + L"_" +
                               plat::Format(L"_%04u%02u%02u-%02u%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                                            t.wMinute, t.wSecond, t.wMilliseconds);
    const DWORD rc = BLIHelper::SafeMoveFile(holePath, aside, nullptr, kTries, kWaitMs);
    if (rc == ERROR_SUCCESS)
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Rename hole " << holePath << " to " << aside;
    return rc;
}

// ---- Name log ------------------------------------------------------------------------------

DWORD CVhdNameMark::GetVhdMarkFileName(const std::wstring& diskPath, std::wstring& markPath) {
    std::wstring folder;
    DWORD disk = 0;
    if (!SplitDiskPath(diskPath, &folder, &disk)) return ERROR_INVALID_PARAMETER;
    // The second dash in the pattern keeps out names that carry a single number, which
    // IsExistOldProcessFlag looks for.
    const std::wstring pattern = MarkPrefix(disk) + L"*-*";
    std::wstring name;
    const DWORD rc = FindFirst(folder, pattern, &name);
    if (rc == ERROR_SUCCESS) {
        markPath = folder + name;
        return ERROR_SUCCESS;
    }
    // The path is filled in although nothing was found: it is the name a new mark starts with, at
    // offset 0 and size 0. SetName and CreateCheckPoint therefore treat this code as permission to
    // create the file, not as a failure.
    if (rc == ERROR_FILE_NOT_FOUND) {
        markPath = folder + MarkPrefix(disk) + L"0-0";
        return ERROR_FILE_NOT_FOUND;
    }
    CLogStream(__FUNCTION__, __LINE__, rc, kLogWarning)
        << "Search " << folder << pattern << " failed, Error code:" << rc;
    return rc;
}

// A null or empty argument keeps the name already stored, so a caller can set one name without
// knowing the others; a stored name can't be emptied this way. Without a mark file, one is created
// under the 0-0 name.
DWORD CVhdNameMark::SetName(const std::wstring& diskPath, const wchar_t* name1, const wchar_t* name2,
                            const wchar_t* name3, const wchar_t* name4) {
    std::wstring file;
    DWORD rc = GetVhdMarkFileName(diskPath, file);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogWarning) << "Get Vhd name log file name failed, Error code:" << rc;
        return rc;
    }
    std::wstring kept[kNameCount];
    if (rc == ERROR_SUCCESS) {
        // An existing mark must be readable before it is rewritten, otherwise the names not given
        // would be lost. An empty mark, as CreateCheckPoint makes it, reads as four empty names.
        rc = GetName(diskPath, kept[0], kept[1], kept[2], kept[3]);
        if (rc != ERROR_SUCCESS) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogWarning)
                << "Read the VHD name from " << file << " failed, Error code:" << rc;
            return rc;
        }
    }
    const wchar_t* given[kNameCount] = {name1, name2, name3, name4};
    std::wstring names[kNameCount];
    // Added up in bytes of UTF-16 text, the same measure the copy loop below uses, so each memcpy
    // stays inside the buffer.
    size_t length = kNameLogHeader;
    for (size_t i = 0; i < kNameCount; ++i) {
        names[i] = given[i] && *given[i] ? std::wstring(given[i]) : kept[i];
        length += plat::ToUtf16LeBytes(names[i]).size();
    }
    std::string bytes;
    try {
        bytes.assign(length, '\0');
    } catch (const std::bad_alloc&) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_NOT_ENOUGH_MEMORY, kLogWarning) << "Allocate memory failed.";
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // With 4 bytes of text in the first name, 2 in the fourth and none between, the pairs are (4,
    // 48), (0, 0), (0, 0) and (2, 52), and the file is 54 bytes long.
    uint32_t offset = kNameLogHeader;
    for (size_t i = 0; i < kNameCount; ++i) {
        const std::string text = plat::ToUtf16LeBytes(names[i]);
        const uint32_t len = static_cast<uint32_t>(text.size());
        // An empty name is stored with offset 0 instead of pointing at the text of the next one.
        const uint32_t at = len ? offset : 0;
        std::memcpy(&bytes[16 + 8 * i], &len, 4);
        std::memcpy(&bytes[20 + 8 * i], &at, 4);
        if (len) std::memcpy(&bytes[offset], text.data(), len);
        offset += len;
    }
    // The name keeps the progress: the new contents replace the old under it.
    rc = plat::WriteFileAtomic(file, bytes);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogWarning) << "Write data to " << file << " failed, Error code:" << rc;
        return rc;
    }
    return ERROR_SUCCESS;
}

// Returns ERROR_FILE_NOT_FOUND without a log line when the disk has no mark, since callers may
// expect that. The outputs are written only once the whole file has been read.
DWORD CVhdNameMark::GetName(const std::wstring& diskPath, std::wstring& name1, std::wstring& name2, std::wstring& name3,
                            std::wstring& name4) {
    std::wstring file;
    DWORD rc = GetVhdMarkFileName(diskPath, file);
    if (rc != ERROR_SUCCESS) {
        if (rc != ERROR_FILE_NOT_FOUND)
            CLogStream(__FUNCTION__, __LINE__, rc, kLogWarning)
                << "Get Log file name failed by " << diskPath << ", Error code:" << rc;
        return rc;
    }
    std::unique_ptr<plat::IFile> handle;
    plat::OpenMode mode = plat::OpenMode::Read();
    // No sharing is asked for, so the file isn't to be opened by others while its names are read.
    mode.share = 0;
    rc = plat::Fs().Open(file, mode, &handle);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogWarning)
            << "Open VHD name log file " << file << " failed, Error code:" << rc;
        return rc;
    }
    uint64_t size = 0;
    rc = handle->GetSize(&size);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogWarning) << "Get size for " << file << " failed, Error code:" << rc;
        return rc;
    }
    // A mark that has only recorded progress so far has no contents. That is success, and the
    // outputs keep what the caller had in them.
    if (size == 0) return ERROR_SUCCESS;
    if (size < kNameLogHeader) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogWarning) << "The is a invalid vhd mark file " << file;
        return kShortTransfer;
    }
    // Four names of at most 4 GiB each is the format's own bound; a file that
    // could not even be held is refused as out of memory.
    std::string bytes;
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::exception&) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_NOT_ENOUGH_MEMORY, kLogWarning) << "Allocate memory failed.";
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    size_t done = 0;
    rc = handle->ReadAt(0, bytes.data(), bytes.size(), &done);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogWarning)
            << "Read data from " << file << " failed, Error code:" << rc;
        return rc;
    }
    // A read can succeed and still deliver too little; the header and offsets are used only when
    // every byte has arrived.
    if (done != bytes.size()) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogWarning)
            << "Read data from " << file << " failed, Require " << size << ", Real " << static_cast<ULONGLONG>(done);
        return kShortTransfer;
    }
    std::wstring* out[kNameCount] = {&name1, &name2, &name3, &name4};
    for (size_t i = 0; i < kNameCount; ++i) {
        uint32_t len = 0, at = 0;
        std::memcpy(&len, &bytes[16 + 8 * i], 4);
        std::memcpy(&at, &bytes[20 + 8 * i], 4);
        // The sum is made in 64 bits, so a large offset plus a length can't wrap back into range.
        // An entry reaching past the end of the file empties that one name, and the others are
        // still read.
        if (static_cast<uint64_t>(at) + len > size) {
            out[i]->clear();
            continue;
        }
        *out[i] = plat::FromUtf16LeBytes(bytes.data() + at, len & ~uint32_t{1});
    }
    return ERROR_SUCCESS;
}

// Picks three of the four stored names by position: the second is tempImagePath, the first
// movedImageName and the fourth tempIndexPath. The third is dropped, and on failure the outputs
// stay as they were.
DWORD CVhdNameMark::GetName(const std::wstring& diskPath, std::wstring& tempImagePath, std::wstring& movedImageName,
                            std::wstring& tempIndexPath) {
    std::wstring names[kNameCount];
    const DWORD rc = GetName(diskPath, names[0], names[1], names[2], names[3]);
    if (rc == ERROR_SUCCESS) {
        tempImagePath = names[1];
        movedImageName = names[0];
        tempIndexPath = names[3];
    }
    return rc;
}

// ---- Progress check point ------------------------------------------------------------------

DWORD CVhdProcessCheckPoint::CreateCheckPoint(const std::wstring& diskPath) {
    // The folder and disk number are kept because UpdateProcess builds each new name from them.
    if (!SplitDiskPath(diskPath, &m_strFolder, &m_dwDisk)) return ERROR_INVALID_PARAMETER;
    std::wstring file;
    const DWORD found = CVhdNameMark::GetVhdMarkFileName(diskPath, file);
    if (found != ERROR_SUCCESS && found != ERROR_FILE_NOT_FOUND) return found;
    std::unique_ptr<plat::IFile> handle;
    plat::OpenMode mode = plat::OpenMode::Read();
    mode.share = 0;
    // A mark that exists is opened just to show that it can be, and its contents are kept. A
    // missing one is created with CreateNew, which fails if another file of that name has appeared
    // since the search.
    if (found == ERROR_FILE_NOT_FOUND) {
        mode.write = true;
        mode.disposition = plat::Disposition::CreateNew;
    }
    DWORD rc = plat::Fs().Open(file, mode, &handle);
    if (rc == ERROR_SUCCESS && found == ERROR_FILE_NOT_FOUND) {
        // The handle is closed and the directory flushed so that the new name survives a power
        // cut.
        handle.reset();
        rc = plat::Fs().SyncDirectory(WithoutSeparator(m_strFolder));
    }
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogWarning)
            << "Create process check piont file " << file << " failed with CreateDisposition flag"
            << (found == ERROR_SUCCESS ? 3u : 1u) << "Error code:" << rc;
        return rc;
    }
    // An open handle that shares nothing could get in the way of the renames in UpdateProcess, so
    // it is given up here.
    handle.reset();
    m_strMarkPath = file;
    m_ullOffset = 0;
    m_ullSize = 0;
    // Takes over the progress in the name, so an interrupted merge goes on from there. The result
    // isn't checked: if the name can't be parsed, offset and size stay 0.
    GetProcess(diskPath, m_ullOffset, m_ullSize);
    return ERROR_SUCCESS;
}

// Reads the progress from the file name alone. Without a mark it reports success and leaves both
// outputs untouched, so callers should set them beforehand.
DWORD CVhdProcessCheckPoint::GetProcess(const std::wstring& diskPath, ULONGLONG& offset, ULONGLONG& size) {
    std::wstring path;
    const DWORD rc = CVhdNameMark::GetVhdMarkFileName(diskPath, path);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    const std::wstring lower = plat::ToLower(path);
    // The last "disk" is searched for because the folder part of the path may contain the word
    // too.
    const size_t at = lower.rfind(L"disk");
    const size_t dash1 = at == std::wstring::npos ? std::wstring::npos : lower.find(L'-', at);
    const size_t dash2 = dash1 == std::wstring::npos ? std::wstring::npos : lower.find(L'-', dash1 + 1);
    // For "disk0000000007-4096-65536" the dashes lie 14 and 19 characters after "disk", which
    // gives offset 4096 and size 65536. A first dash elsewhere, or an empty number on either side
    // of the second, makes the name invalid.
    if (dash1 == std::wstring::npos || dash1 != at + 14 || dash2 == std::wstring::npos || dash2 == dash1 + 1 ||
        dash2 + 1 >= path.size()) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogWarning) << "The vhd mark file name " << path << " is invalid.";
        return kShortTransfer;
    }
    offset = LeadingDecimal(path.substr(dash1 + 1, dash2 - dash1 - 1));
    size = LeadingDecimal(path.substr(dash2 + 1));
    return ERROR_SUCCESS;
}

// Records progress by renaming the mark. The path is empty until CreateCheckPoint has succeeded,
// and the call is refused then.
DWORD CVhdProcessCheckPoint::UpdateProcess(ULONGLONG offset, ULONGLONG size) {
    if (m_strMarkPath.empty()) return ERROR_INVALID_PARAMETER;
    if (offset == m_ullOffset && size == m_ullSize) return ERROR_SUCCESS;
    // At an unchanged offset the size may be set only once, from 0-0. So 0-0 to 0-65536 and on to
    // 4096-65536 is accepted, but 4096-70000 after that is refused.
    if (offset == m_ullOffset && (m_ullOffset > 0 || m_ullSize >= 1)) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_INVALID_PARAMETER, kLogWarning)
            << " same offset[" << offset << "], but different file size[" << m_ullSize << ", " << size << "].";
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring next = m_strFolder + plat::Format(L"disk%010u-%I64u-%I64u", m_dwDisk, offset, size);
    const DWORD rc = BLIHelper::SafeMoveFile(m_strMarkPath, next, nullptr, kTries, kWaitMs);
    if (rc == ERROR_SUCCESS) {
        // The stored state follows only a successful rename; after a failure it still names the
        // file on disk, and the call can be repeated.
        m_strMarkPath = next;
        m_ullOffset = offset;
        m_ullSize = size;
    }
    return rc;
}

// Looks for a mark with a single number after the disk, such as "disk0000000007-4096", and returns
// that number as the offset. The offset is written only when the answer is TRUE.
BOOL CVhdProcessCheckPoint::IsExistOldProcessFlag(const std::wstring& diskPath, ULONGLONG& offset) {
    std::wstring folder;
    DWORD disk = 0;
    if (!SplitDiskPath(diskPath, &folder, &disk)) return FALSE;
    std::wstring name;
    // This pattern matches names with one number as well as with two, and just the first match in
    // the folder is examined.
    if (FindFirst(folder, MarkPrefix(disk) + L"*", &name) != ERROR_SUCCESS) return FALSE;
    const std::wstring lower = plat::ToLower(name);
    const size_t at = lower.rfind(L"disk");
    const size_t dash1 = at == std::wstring::npos ? std::wstring::npos : lower.find(L'-', at);
    if (dash1 == std::wstring::npos || dash1 != at + 14 || dash1 + 1 >= name.size()) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogWarning) << "The vhd mark file name " << name << " is invalid.";
        return FALSE;
    }
    // A second dash means the name holds offset and size, which is GetProcess's form, so the
    // answer is FALSE.
    if (name.find(L'-', dash1 + 1) != std::wstring::npos) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogWarning) << name << " is a new format vhd mark file.";
        return FALSE;
    }
    offset = LeadingDecimal(name.substr(dash1 + 1));
    return TRUE;
}
