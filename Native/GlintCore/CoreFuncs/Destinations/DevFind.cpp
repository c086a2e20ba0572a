#include "Destinations/DevFind.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "CoreFuncsMain.h"
#include "Destinations/DevSigFile.h"
#include "Destinations/DevSigFormat.h"
#include "Destinations/QorGlintDev.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "HostServices/DriveTypes.h"
#include "HostServices/ProductSettings.h"
#include "Ini.h"
#include "Text.h"
#include "VolumePaths.h"
#include "Volumes.h"

namespace {

constexpr const wchar_t* kBdiSection = L"CurrentBdi";
constexpr const wchar_t* kBdiKey = L"Value";
constexpr size_t kBdiValueChars = 2048;  // the value is read into this many characters
constexpr DWORD kDevFindDepth = 5;

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring WithFinalBackslash(std::wstring s) {
    if (s.empty() || !IsSep(s.back())) s += L'\\';
    return s;
}

bool HoldsSignature(const std::wstring& folder) {
    std::unique_ptr<plat::IFile> f;
    return plat::Fs().Open(DevSigPathOf(folder), plat::OpenMode::Read(), &f) == ERROR_SUCCESS;
}

// The Bdi file to use: the caller's, or <install path>\Configuration\Bdi.ini.
DWORD BdiFilePath(const wchar_t* given, CModuleLog& log, const wchar_t* fn, std::wstring* file) {
    if (given && *given) {
        *file = given;
        return ERROR_SUCCESS;
    }
    std::wstring install;
    const DWORD rc = GetInstallPathString(install);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot get the Nox install path", fn);
        return rc;
    }
    *file = WithFinalBackslash(install) + L"Configuration\\Bdi.ini";
    return ERROR_SUCCESS;
}

// Copies text into the caller's buffer when it fits (terminator included).
DWORD CopyToBuffer(const std::wstring& text, wchar_t* buffer, DWORD capacity) {
    if (text.size() + 1 > capacity) return ERROR_INSUFFICIENT_BUFFER;
    std::fill(buffer, buffer + capacity, L'\0');
    std::copy(text.begin(), text.end(), buffer);
    return ERROR_SUCCESS;
}

// QxGetPathDriveType, except that a path on a drive letter whose folder is
// gone (the disk was pulled out) has no drive: the volumes layer answers any
// path with the volume of its nearest existing folder.
UINT DriveTypeOfDest(const std::wstring& dest) {
    plat::ParsedPath parsed;
    if (plat::ParseWinPath(dest, &parsed) == ERROR_SUCCESS && parsed.kind == plat::ParsedPath::Kind::Drive &&
        !(dest.size() >= 2 && IsSep(dest[0]) && IsSep(dest[1])) &&
        !plat::IsDirectory(std::wstring(1, parsed.drive) + L":\\"))
        return DRIVE_NO_ROOT_DIR;
    return QxGetPathDriveType(dest.c_str());
}

// The destination GUID of the folder's signature, read from its header.
bool ReadDestGuid(CQorGlintDev& dev, const std::wstring& folder, GUID* guid) {
    std::unique_ptr<CDevSigFile> file;
    if (CDevSigFile::Open(DevSigPathOf(folder), DevSigOpen::Read, &file) != ERROR_SUCCESS) return false;
    QORGLINT_DEV_HEADER header;
    if (dev.ReadFileHeader(*file, &header) != ERROR_SUCCESS || header.kindGuid != kDevSigKindGuid) return false;
    *guid = header.destGuid;
    return true;
}

}  // namespace

// ---- QxDevFind ----------------------------------------------------------------------

DWORD QxDevFind::PathDepth(const std::wstring& path) {
    std::wstring s = path;
    if (s.size() >= 4 && IsSep(s[0]) && IsSep(s[1]) && s[2] == L'?' && IsSep(s[3])) {
        s = s.substr(4);
    } else if (s.size() >= 2 && IsSep(s[0]) && IsSep(s[1])) {
        // \\server\share\...: the server is no level of its own.
        const size_t sep = s.find_first_of(L"\\/", 2);
        if (sep == std::wstring::npos || sep + 1 >= s.size()) return kNoDepthLimit;
        s = s.substr(sep + 1);
    }
    if (s.empty()) return 0;
    DWORD depth = 1;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
        if (IsSep(s[i])) ++depth;
    }
    return depth;
}

DWORD QxDevFind::GetAllVolumes(std::vector<std::wstring>& volumes) {
    static const wchar_t* const fn = L"QxDevFind::GetAllVolumes";
    std::vector<std::wstring> all;
    const DWORD rc = plat::ListVolumeGuidPaths(&all);
    if (rc) {
        if (m_log) m_log->Log(kLogError, rc, L"%s: Fail to FindFirstVolumeW", fn);
        return rc;
    }
    for (const std::wstring& volume : all) {
        switch (GetDriveTypeW(volume.c_str())) {
            case DRIVE_FIXED:
                volumes.push_back(volume);
                break;
            case DRIVE_REMOVABLE: {
                const std::wstring name = volume.substr(0, volume.size() - 1);
                std::wstring device;
                const DWORD drc = plat::QueryVolumeDosDevice(name, &device);
                if (drc) {
                    if (m_log) m_log->Log(kLogError, drc, L"%s: QueryDosDeviceW[%s] failed", fn, name.c_str());
                    break;
                }
                if (device.find(L"\\Device\\Floppy") != std::wstring::npos) break;
                // A drive without a medium has no root to look at.
                if (GetFileAttributesW(volume) == INVALID_FILE_ATTRIBUTES) {
                    if (m_log) m_log->Log(kLogVerbose, GetLastError(), L"%s: No medium in[%s]", fn, name.c_str());
                    break;
                }
                volumes.push_back(volume);
                break;
            }
            default:
                break;
        }
    }
    return ERROR_SUCCESS;
}

DWORD QxDevFind::FindRemovableBackupDevs(std::vector<std::wstring>& folders) {
    std::vector<std::wstring> volumes;
    const DWORD rc = GetAllVolumes(volumes);
    if (rc) {
        if (m_log) m_log->Log(kLogError, rc, L"%s: Fail to GetAllVolumes", L"QxDevFind::FindRemovableBackupDevs");
        return rc;
    }
    for (const std::wstring& volume : volumes) {
        // One volume whose folders cannot be listed leaves the others to search.
        if (GetDriveTypeW(volume.c_str()) == DRIVE_REMOVABLE) FindBackupDevs(volume, folders);
    }
    return ERROR_SUCCESS;
}

DWORD QxDevFind::FindBackupDevs(const std::wstring& volumeRoot, std::vector<std::wstring>& folders) {
    static const wchar_t* const fn = L"QxDevFind::FindBackupDevs";
    std::vector<std::wstring> stack{volumeRoot};
    bool root = true;
    while (!stack.empty()) {
        const std::wstring folder = WithFinalBackslash(stack.back());
        stack.pop_back();
        // Folders below the root were tested when their parent was listed.
        if (root && HoldsSignature(folder)) folders.push_back(folder);
        root = false;
        std::vector<plat::DirEntry> entries;
        const DWORD rc = plat::Fs().List(folder, &entries);
        if (rc) {
            if (m_log) m_log->Log(kLogError, rc, L"%s: Fail to FindFirstFileW[%s]", fn, (folder + L"*").c_str());
            return rc;
        }
        std::sort(entries.begin(), entries.end(),
                  [](const plat::DirEntry& a, const plat::DirEntry& b) { return a.name < b.name; });
        // Pushed in reverse, so that folders are searched in name order.
        std::vector<std::wstring> children;
        for (const plat::DirEntry& e : entries) {
            if (!e.info.IsDirectory() || e.name == L"." || e.name == L"..") continue;
            const std::wstring child = folder + e.name;
            if (HoldsSignature(child)) folders.push_back(child);
            if (m_maxDepth == kNoDepthLimit || PathDepth(child) <= m_maxDepth) children.push_back(child);
        }
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return ERROR_SUCCESS;
}

// ---- Bdi.ini -----------------------------------------------------------------------------

DWORD QxBdi::GetBdi(const std::wstring& file, BDI_INFO* info) {
    static const wchar_t* const fn = L"QxBdi::GetBdi";
    std::wstring value = plat::GetPrivateProfileString(kBdiSection, kBdiKey, L"", file);
    if (value.size() >= kBdiValueChars) value.resize(kBdiValueChars - 1);
    if (value.empty()) {
        if (m_log) m_log->Log(kLogError, ERROR_FILE_NOT_FOUND, L"%s: Fail to get BDI from[%s]", fn, file.c_str());
        return ERROR_FILE_NOT_FOUND;
    }
    // "<drive type>;<guid>;<path>": the path is everything after the second ";".
    const size_t first = value.find(L';');
    const size_t second = first == std::wstring::npos ? first : value.find(L';', first + 1);
    const GUID guid = second == std::wstring::npos ? GUID{} : WStrToGuid(value.substr(first + 1, second - first - 1));
    const std::wstring path = second == std::wstring::npos ? std::wstring() : value.substr(second + 1);
    if (guid == GUID{} || path.empty() || path.size() >= kNetConnFieldChars) {
        if (m_log) m_log->Log(kLogError, ERROR_INVALID_DATA, L"%s: BDI value in[%s] is not valid", fn, file.c_str());
        return ERROR_INVALID_DATA;
    }
    info->driveType = static_cast<DWORD>(WStrToInt64(value.substr(0, first)));
    info->destGuid = guid;
    ZeroNetConnInfo(info->conn);
    SetNetConnField(info->conn.szDestPath, path);
    return ERROR_SUCCESS;
}

DWORD QxBdi::SaveBdi(const std::wstring& file, const BDI_INFO& info) {
    const std::wstring path = NetConnField(info.conn.szDestPath);
    std::wstring guid;
    GuidToWStr(info.destGuid, guid);
    const std::wstring value =
        plat::Format(L"%u;%s;%s", static_cast<unsigned>(info.driveType), guid.c_str(), path.c_str());
    // A line break in the path would write a line of its own into the file.
    DWORD rc =
        path.find_first_of(L"\r\n") == std::wstring::npos ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_INVALID_NAME);
    if (!rc) rc = plat::WritePrivateProfileString(kBdiSection, kBdiKey, value, file);
    if (rc && m_log) {
        m_log->Log(kLogError, rc, L"%s: Fail to WritePrivateProfileStringW[%s, %s, %s, %s]", L"QxBdi::SaveBdi",
                   kBdiSection, kBdiKey, value.c_str(), file.c_str());
    }
    return rc;
}

DWORD QxGetBdi(BDI_INFO* info, const wchar_t* bdiFile) {
    static const wchar_t* const fn = L"QxGetBdi";
    CModuleLog log(L"CoreFuncs");
    if (!info) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input pBid is null", fn);
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring file;
    DWORD rc = BdiFilePath(bdiFile, log, fn, &file);
    if (rc) return rc;
    log.Log(kLogVerbose, 0, L"%s: The BDI file is %s", fn, file.c_str());
    rc = QxBdi(&log).GetBdi(file, info);
    if (rc) log.Log(kLogError, rc, L"%s: Get BDI from [%s] failed", fn, file.c_str());
    return rc;
}

DWORD QxSetBdi(const NET_CONN_INFO* conn, const GUID& destGuid, const wchar_t* bdiFile) {
    static const wchar_t* const fn = L"QxSetBdi";
    CModuleLog log(L"CoreFuncs");
    if (!conn) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input dest info is null", fn);
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring file;
    DWORD rc = BdiFilePath(bdiFile, log, fn, &file);
    if (rc) return rc;
    log.Log(kLogVerbose, 0, L"%s: The BDI file is %s", fn, file.c_str());
    BDI_INFO info{};
    info.driveType = QxGetPathDriveType(conn->szDestPath);
    info.destGuid = destGuid;
    // Only the path is recorded: credentials never reach the file.
    SetNetConnField(info.conn.szDestPath, NetConnField(conn->szDestPath));
    rc = QxBdi(&log).SaveBdi(file, info);
    if (rc) log.Log(kLogError, rc, L"%s: Save BDI to [%s] failed", fn, file.c_str());
    return rc;
}

// ---- QxFindDest ----------------------------------------------------------------------------

namespace {

DWORD FindDest(const wchar_t* dest, wchar_t* buffer, DWORD capacity, const wchar_t* bdiFile, CModuleLog& log) {
    static const wchar_t* const fn = L"QxFindDest";
    if (!dest || !*dest || !buffer || capacity == 0) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input parameter is null", fn);
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring given = dest;
    const UINT type = DriveTypeOfDest(given);
    if (type != DRIVE_NO_ROOT_DIR && type != DRIVE_REMOVABLE) {
        log.Log(kLogVerbose, 0, L"%s: Destination[%s] is not on a removable media", fn, dest);
        return CopyToBuffer(given, buffer, capacity);
    }
    CQorGlintDev dev;
    if (dev.IsBackupDev(dest)) {
        log.Log(kLogVerbose, 0, L"%s: [%s] is a backup destination", fn, dest);
        return CopyToBuffer(given, buffer, capacity);
    }
    BDI_INFO bdi{};
    DWORD rc = QxGetBdi(&bdi, bdiFile);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Fail to get BDI", fn);
        return rc;
    }
    const std::wstring recorded = NetConnField(bdi.conn.szDestPath);
    if (dev.IsBackupDev(recorded.c_str())) {
        log.Log(kLogVerbose, 0, L"%s: [%s] in BDI can be accessed", fn, recorded.c_str());
        return CopyToBuffer(recorded, buffer, capacity);
    }
    if (bdi.driveType != DRIVE_REMOVABLE) {
        log.Log(kLogVerbose, 0, L"%s: bdi[%s] type is %d", fn, recorded.c_str(), static_cast<int>(bdi.driveType));
        return CopyToBuffer(given, buffer, capacity);
    }
    std::vector<std::wstring> folders;
    rc = QxDevFind(&log, kDevFindDepth).FindRemovableBackupDevs(folders);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot find any backup devs", fn);
        return rc;
    }
    for (const std::wstring& folder : folders) {
        GUID guid;
        if (!ReadDestGuid(dev, folder, &guid) || guid != bdi.destGuid) continue;
        log.Log(kLogVerbose, 0, L"%s: Find backup destination[%s]", fn, folder.c_str());
        rc = CopyToBuffer(folder, buffer, capacity);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Buffer of %u characters cannot hold[%s]", fn, static_cast<unsigned>(capacity),
                    folder.c_str());
            return rc;
        }
        NET_CONN_INFO found;
        ZeroNetConnInfo(found);
        SetNetConnField(found.szDestPath, folder);
        if (QxSetBdi(&found, bdi.destGuid, bdiFile) != ERROR_SUCCESS)
            log.Log(kLogError, GetLastError(), L"%s: Fail to update BDI for [%s]", fn, folder.c_str());
        return ERROR_SUCCESS;
    }
    log.Log(kLogError, ERROR_NOT_FOUND, L"%s: Cannot find matched destination", fn);
    return ERROR_NOT_FOUND;
}

}  // namespace

extern "C" DWORD QxFindDest(const wchar_t* dest, wchar_t* buffer, DWORD capacity, const wchar_t* bdiFile) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        CModuleLog log(L"CoreFuncs");
        log.Log(kLogVerbose, 0, L"%s: Begin to find destination", L"QxFindDest");
        const DWORD rc = FindDest(dest, buffer, capacity, bdiFile, log);
        log.Log(kLogVerbose, rc, L"%s: End find destination", L"QxFindDest");
        return rc;
    });
}
