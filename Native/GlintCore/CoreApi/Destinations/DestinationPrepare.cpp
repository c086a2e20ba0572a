// Preparing a backup destination and answering questions about it: the chain
// link and shell marker, the folder access and write test, the volume type,
// and the CoreFuncs checks these exports pass on.
#include <algorithm>
#include <memory>

#include "CoreApiDestinations.h"
#include "CoreApiMain.h"
#include "CoreApiRestPoints.h"
#include "CoreFuncsHostFacts.h"
#include "CoreFuncsHostServices.h"
#include "CoreFuncsSessions.h"
#include "Destinations/DestinationReach.h"
#include "Disks.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "LogLevels.h"
#include "ModuleLog.h"
#include "Registry.h"
#include "Text.h"
#include "VolumePaths.h"
#include "Volumes.h"

namespace {

using coreapi::DriveTypeAndImpersonate;

// A destination that does not exist (the files layer answers 3 when a parent folder is missing too).
bool IsMissing(DWORD rc) {
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND || rc == 1203 || rc == ERROR_BAD_NETPATH;
}

// The last separator of a path: a backslash, or a slash of a host path.
size_t LastSeparator(const std::wstring& path) {
    const size_t pos = path.find_last_of(L"\\/");
    return pos == 0 ? std::wstring::npos : pos;  // the root "/" is no parent to cut at
}

// "\\server" or "\\server\": two backslashes and a server name, nothing after it.
bool IsServerRoot(const std::wstring& path) {
    if (path.size() < 3 || path[0] != L'\\' || path[1] != L'\\') return false;
    const size_t next = path.find(L'\\', 2);
    return next == std::wstring::npos || next == path.size() - 1;
}

// A check whether a destination's setting changed since its last backup: a
// check that cannot be made answers TRUE ("changed"), as does a missing record
// (with ERROR_INVALID_PARAMETER); else the destination is reached as its
// owner and check answers.
template <class Check>
BOOL ChangeCheck(const NET_CONN_INFO* info, const wchar_t* fn, Check check) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TRUE;
    }
    CModuleLog log(L"CoreApi");
    DriveTypeAndImpersonate(log, fn, info);
    return check();
}

DWORD CreateOneFolder(const std::wstring& path) {
    const DWORD rc = plat::Fs().CreateDirectory(path);
    return rc == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : rc;
}

// Creates the missing folders of the record's path, from the deepest one that
// can be reached downwards.
DWORD CreateDestinationFolder(CModuleLog& log, const NET_CONN_INFO& record, DWORD flag, int depth = 0) {
    DriveTypeAndImpersonate(log, L"CreateDestinationFolder", &record);
    DWORD rc = QxCheckDestAccess(&record, flag);
    if (!IsMissing(rc)) return rc;
    const std::wstring path = NetConnField(record.szDestPath);
    const size_t cut = LastSeparator(path);
    if (cut == std::wstring::npos || depth > 256) return rc;
    NET_CONN_INFO parent = record;
    SetNetConnField(parent.szDestPath, path.substr(0, cut));
    if ((rc = CreateDestinationFolder(log, parent, flag, depth + 1)) != 0) return rc;
    if ((rc = CreateOneFolder(path)) != 0) return rc;
    return QxCheckDestAccess(&record, flag);
}

void FillTimes(const plat::FileInfo& info, FILE_LIST_ENTRY& entry) {
    entry.dwFileAttributes = info.attributes;
    entry.nFileSizeHigh = static_cast<uint32_t>(info.size >> 32);
    entry.nFileSizeLow = static_cast<uint32_t>(info.size);
    entry.ftCreationTime = info.creationTime;
    entry.ftLastAccessTime = info.lastAccessTime;
    entry.ftLastWriteTime = info.lastWriteTime;
}

// Whether a new file can be made in the folder: a file of a new unique name is
// created (never an existing one opened, truncated or removed) and removed
// again. 0 when writable, else the creation's error.
DWORD WriteTest(const std::wstring& folder) {
    const std::wstring base =
        (folder.empty() || folder.back() == L'\\' || folder.back() == L'/') ? folder : folder + L"\\";
    DWORD rc = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 4 && rc == ERROR_FILE_EXISTS; ++attempt) {
        GUID guid{};
        NewGuid(guid);
        std::wstring text;
        GuidToWStr(guid, text);
        const std::wstring name = base + L"testaccesswrite" + text + L".txt";
        std::unique_ptr<plat::IFile> file;
        rc = plat::Fs().Open(name, plat::OpenMode::ReadWrite(plat::Disposition::CreateNew), &file);
        if (rc == ERROR_SUCCESS) {
            file.reset();
            (void)plat::Fs().Delete(name);
        }
    }
    return rc == ERROR_SHARING_VIOLATION ? ERROR_SUCCESS : rc;
}

}  // namespace

namespace coreapi {

// The folder write test of the listing and of the destination check.
DWORD FolderWriteTest(const std::wstring& folder) { return WriteTest(folder); }

}  // namespace coreapi

extern "C" DWORD QxCheckPathAccess(const NET_CONN_INFO* info) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, [&]() -> DWORD {
        if (!info) return 0;
        CModuleLog log(L"CoreApi");
        DriveTypeAndImpersonate(log, L"QxCheckPathAccess", info);
        return QxCheckDestAvailable(info) ? 1 : 0;
    });
}

extern "C" DWORD QxInitDestination(const NET_CONN_INFO* info, const NET_CONN_INFO* former, uint32_t backupType,
                                   int copy) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxInitDestination";
        CModuleLog log(L"CoreApi");
        log.Log(kLogInfo, 0, L"Enter %s, Backup Type is %d, bCopy is %d", fn, backupType, copy);
        DWORD result = 0;
        if (!info) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input destination null", fn);
            result = ERROR_INVALID_PARAMETER;
        } else {
            DWORD type = 0;
            (void)QxGetBakDestDriveType(info, &type);
            if (const DWORD rc = QxImpersonate()) log.Log(kLogError, rc, L"%s: Fail to to impersonate", fn);
            const std::wstring path = NetConnField(info->szDestPath);
            const NET_CONN_INFO* chosen = nullptr;
            DWORD copyMark = 0;
            if (copy) {
                log.Log(kLogVerbose, 0, L"%s: Current Destination[%s] is initialized for copy", fn, path.c_str());
                IQorGlintDev* dev = nullptr;
                if (CreateIQorGlintDev(&dev) == 0 && dev) {
                    if (const DWORD rc = dev->TryToAccess(info)) {
                        log.Log(kLogError, rc, L"%s: Cannot access folder[%s]", fn, path.c_str());
                    } else {
                        const BOOL isDest = dev->IsBackupDev(path.c_str());
                        (void)dev->FinishAccess(info);
                        if (isDest) {
                            log.Log(kLogError, kFolderAlreadyBackupDestination,
                                    L"%s: folder[%s] is already a backup destination", fn, path.c_str());
                            result = kFolderAlreadyBackupDestination;
                        }
                    }
                    dev->Release();
                }
                copyMark = 1;
            } else if (backupType == 0) {
                log.Log(
                    kLogVerbose, 0,
                    L"%s: Current Destination[%s] will do full backup, cut this destinaton off the last destination",
                    fn, path.c_str());
            } else if (former) {
                const std::wstring formerPath = NetConnField(former->szDestPath);
                if (QxCheckDestEmpty(former)) {
                    log.Log(kLogVerbose, 0, L"%s: Former destination[%s] doesn't contain any backup, cut it off", fn,
                            formerPath.c_str());
                } else if (!QxCheckPathAccess(former)) {
                    log.Log(kLogVerbose, 0, L"%s: Former destination[%s] cannot be accessed", fn, formerPath.c_str());
                } else {
                    chosen = former;
                }
            }
            if (result == 0) result = QxUpdateBackupDevSig(info, chosen, copyMark);
            if (result == 0) {
                if (WqDesktopFile(path.c_str()) == 0)
                    log.Log(kLogVerbose, 0, L"%s: Create Desktop.ini succeed. [%s]", fn, path.c_str());
                else
                    log.Log(kLogError, 0, L"%s: Create Desktop.ini failed. [%s]", fn, path.c_str());
            }
        }
        log.Log(kLogInfo, result, L"Exit %s", fn);
        return result;
    });
}

extern "C" DWORD QxCheckFolderAccess(const NET_CONN_INFO* info, FILE_LIST_ENTRY* entry) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxCheckFolderAccess";
        CModuleLog log(L"CoreApi");
        if (!info || !entry) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input pDest is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        NET_CONN_INFO copy = *info;
        std::wstring path = NetConnField(copy.szDestPath);
        log.Log(kLogVerbose, 0, L"%s: Begin to check [%s]", fn, path.c_str());
        DriveTypeAndImpersonate(log, fn, &copy);
        DWORD rc = QxCheckDestAccess(&copy, 0);
        if (IsMissing(rc)) {
            const size_t cut = LastSeparator(path);
            NET_CONN_INFO parent = copy;
            if (cut != std::wstring::npos) SetNetConnField(parent.szDestPath, path.substr(0, cut));
            if ((rc = CreateDestinationFolder(log, parent, 0)) == 0 && (rc = CreateOneFolder(path)) == 0)
                rc = QxCheckDestAccess(&copy, 0);
        }
        const auto finish = [&](DWORD code) {
            log.Log(kLogVerbose, code, L"%s: Finish to check[%s]", fn, path.c_str());
            return code;
        };
        if (rc) {
            if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_PATH_NOT_FOUND;
            log.Log(kLogError, rc, L"%s: Cannot access folder[%s]", fn, path.c_str());
            (void)QxFinishAccessDest(info);
            (void)QxRevertToSelf();
            return finish(rc);
        }
        if (IsServerRoot(path)) {
            *entry = FILE_LIST_ENTRY{0x10, 0, 0, {}, {}, {}, path, path};
            return finish(0);
        }
        if (path.size() == 48 && path.rfind(L"\\\\?\\Volume", 0) == 0) path += L'\\';
        plat::FileInfo fileInfo;
        if ((rc = plat::Fs().GetInfo(path, &fileInfo)) != 0) {
            log.Log(kLogError, rc, L"%s: Fail to GetFileAttributesEx[%s]", fn, path.c_str());
            (void)QxFinishAccessDest(info);
            return finish(rc);
        }
        // A file where the destination folder should be is no destination.
        if (!fileInfo.IsDirectory()) {
            log.Log(kLogError, ERROR_DIRECTORY, L"%s: [%s] is not a folder", fn, path.c_str());
            (void)QxFinishAccessDest(info);
            return finish(ERROR_DIRECTORY);
        }
        FillTimes(fileInfo, *entry);
        if (const DWORD write = WriteTest(path)) {
            log.Log(kLogError, write, L"%s: Folder[%s] is not writable", fn, path.c_str());
            entry->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
            (void)QxFinishAccessDest(info);
        } else {
            entry->dwFileAttributes &= ~FILE_ATTRIBUTE_READONLY;
        }
        return finish(0);
    });
}

namespace {

using coreapi::DriveTypeAndImpersonate;

const GUID kLdmMetadata = {0x5808C8AA, 0x7E8F, 0x42E0, {0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3}};
const GUID kMsReserved = {0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
const GUID kLdmData = {0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::wstring NoFinalSeparator(std::wstring s) {
    if (s.size() > 1 && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
    return s;
}

// The volume GUID path of the system partition that the registry names (else
// the platform's), matched against the volumes' device names.
DWORD GetSystemVolume(CModuleLog& log, std::wstring& volume) {
    const wchar_t* fn = L"CFileList::GetSystemVolume";
    volume.clear();
    std::wstring device;
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, L"System\\Setup", KEY_READ) == ERROR_SUCCESS) {
        if (const LSTATUS rc = plat::RegGetString(key.get(), L"SystemPartition", &device); rc != ERROR_SUCCESS) {
            log.Log(kLogError, static_cast<DWORD>(rc), L"%s: RegQueryValueExW[%s] failed", fn, L"SystemPartition");
            return static_cast<DWORD>(rc);
        }
    } else if (const DWORD rc = plat::GetSystemPartitionDeviceName(&device)) {
        log.Log(kLogError, rc, L"%s: RegOpenKeyExW[%s] failed", fn, L"System\\Setup");
        return rc;
    }
    std::vector<std::wstring> volumes;
    if (const DWORD rc = plat::ListVolumeGuidPaths(&volumes)) {
        log.Log(kLogError, rc, L"%s: FindFirstVolume failed", fn);
        return rc;
    }
    DWORD last = 0;
    for (const std::wstring& v : volumes) {
        std::wstring name;
        if (const DWORD rc = plat::QueryVolumeDosDevice(v, &name)) {
            log.Log(kLogError, rc, L"%s: QueryDosDevice[%s] failed", fn, v.c_str());
            last = rc;
            continue;
        }
        if (plat::ToUpper(name) == plat::ToUpper(device)) {
            volume = NoFinalSeparator(v) + L"\\";
            return 0;
        }
    }
    return last;
}

}  // namespace

namespace coreapi {

DWORD GetDestinationVolumeType(CModuleLog& log, const std::wstring& destination, uint32_t* type) {
    const wchar_t* fn = L"CFileList::GetDestinationVolumeType";
    *type = kDestVolumeUnknown;
    if (destination.empty()) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input backup destination path is invalid", fn);
        return ERROR_INVALID_PARAMETER;
    }
    if (::GetFileAttributesW(destination) == INVALID_FILE_ATTRIBUTES) {
        log.Log(kLogError, ERROR_ACCESS_DENIED, L"%s: Cannot access backup destination[%s]", fn, destination.c_str());
        return ERROR_ACCESS_DENIED;
    }
    std::wstring root;
    if (const DWORD rc = plat::GetVolumePathName(destination, &root)) {
        log.Log(kLogError, rc, L"%s: Fail to GetVolumePathNameW[%s]", fn, destination.c_str());
        root = destination;
    }
    if (::GetDriveTypeW(root.c_str()) == DRIVE_REMOTE) {
        log.Log(kLogInfo, 0, L"%s: Backup destination[%s] is on a remote shared folder", fn, destination.c_str());
        *type = kDestVolumeRemote;
        return 0;
    }
    std::wstring withSep = root;
    if (withSep.empty() || (withSep.back() != L'\\' && withSep.back() != L'/')) withSep += L'\\';
    wchar_t volumeName[260] = {};
    if (!::GetVolumeNameForVolumeMountPointW(withSep.c_str(), volumeName, 260)) {
        const DWORD rc = GetLastError();
        log.Log(kLogError, rc, L"%s: Fail to GetVolumeNameForVolumeMountPointW[%s]", fn, withSep.c_str());
        return rc ? rc : ERROR_INVALID_PARAMETER;
    }
    const std::wstring volume = volumeName;
    log.Log(kLogInfo, 0, L"%s: Volume GUID path of backup destination[%s] is [%s]", fn, destination.c_str(),
            volume.c_str());
    std::wstring system;
    const DWORD systemRc = GetSystemVolume(log, system);
    if (systemRc) log.Log(kLogError, systemRc, L"%s: Fail to GetSystemVolume", fn);
    if (!system.empty() && plat::ToUpper(system) == plat::ToUpper(volume)) {
        *type = kDestVolumeSystem;
        return 0;
    }
    wchar_t windows[260] = {};
    std::wstring bootRoot;
    wchar_t bootVolume[260] = {};
    if (::GetWindowsDirectoryW(windows, 260) && plat::GetVolumePathName(windows, &bootRoot) == 0) {
        if (bootRoot.empty() || (bootRoot.back() != L'\\' && bootRoot.back() != L'/')) bootRoot += L'\\';
        if (::GetVolumeNameForVolumeMountPointW(bootRoot.c_str(), bootVolume, 260) &&
            plat::ToUpper(bootVolume) == plat::ToUpper(volume)) {
            *type = kDestVolumeBoot;
            return 0;
        }
    }
    std::vector<plat::VolumeExtent> extents;
    if (const DWORD rc = plat::GetVolumeDiskExtents(NoFinalSeparator(volume), &extents)) {
        log.Log(kLogError, rc, L"%s: Fail to get disk extents for volume[%s]", fn, volume.c_str());
        return rc;
    }
    if (extents.size() > 1) {
        log.Log(kLogInfo, 0, L"%s: destination volume[%s] exists on %d extents", fn, volume.c_str(),
                static_cast<int>(extents.size()));
        *type = kDestVolumeDynamic;
        return 0;
    }
    if (extents.empty()) return ERROR_INVALID_FUNCTION;
    const std::wstring disk = plat::PhysicalDriveName(extents[0].diskNumber);
    log.Log(kLogInfo, 0, L"%s: The destination volume[%s] is on disk[%s]", fn, volume.c_str(), disk.c_str());
    // The layout holds every partition of the disk, however many there are.
    plat::DriveLayout layout;
    if (const DWORD rc = plat::GetDriveLayout(extents[0].diskNumber, &layout)) {
        log.Log(kLogError, rc, L"%s: Fail to GetDriveLayout for disk[%s]", fn, disk.c_str());
        return rc;
    }
    if (layout.style == plat::PartitionStyle::Raw || layout.partitions.empty()) {
        log.Log(kLogInfo, 0, L"%s: the partition type for disk[%s] is raw", fn, disk.c_str());
        return systemRc;
    }
    const plat::PartitionInfo& first = layout.partitions.front();
    if (layout.style == plat::PartitionStyle::Mbr) {
        *type = first.mbrType == 0x42 ? kDestVolumeDynamic : kDestVolumeBasic;
    } else {
        const bool dynamic = SameGuid(first.gptType, kLdmMetadata) || SameGuid(first.gptType, kMsReserved) ||
                             SameGuid(first.gptType, kLdmData);
        *type = dynamic ? kDestVolumeDynamic : kDestVolumeBasic;
    }
    return 0;
}

}  // namespace coreapi

extern "C" DWORD QxGetDestinationVolumeType(const wchar_t* destination, uint32_t* type) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        CModuleLog log;
        if (!destination || !*destination || !type) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input backup destination path is invalid",
                    L"QxGetDestinationVolumeType");
            return ERROR_INVALID_PARAMETER;
        }
        return coreapi::GetDestinationVolumeType(log, destination, type);
    });
}

extern "C" DWORD QxGetNoxNodeInfo(const wchar_t* destination, NOX_NODE_INFO* info) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!destination || !*destination || !info) return ERROR_INVALID_PARAMETER;
        IQorGlintDev* dev = nullptr;
        const DWORD created = CreateIQorGlintDev(&dev);
        if (!dev) return created ? created : ERROR_NOT_ENOUGH_MEMORY;
        const DWORD rc = dev->GetNoxNodeInfo(destination, info);
        dev->Release();
        return rc;
    });
}

extern "C" DWORD QxRetrieveSharedResource(const NET_CONN_INFO* info, std::vector<std::wstring>& shares) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!info) return ERROR_INVALID_PARAMETER;
        CModuleLog log(L"CoreApi");
        DriveTypeAndImpersonate(log, L"QxRetrieveSharedResource", info);
        return QxGetSharedResource(info, shares);
    });
}

extern "C" BOOL QxCheckCompressLevelChanged(const NET_CONN_INFO* info, uint32_t level) {
    return plat::GuardExport<BOOL>(coreapi::kCoreApiExports, TRUE, [&]() -> BOOL {
        return ChangeCheck(info, L"QxCheckCompressLevelChanged", [&] { return IsCompressLevelChanged(info, level); });
    });
}

extern "C" BOOL QxCheckVhdFormatChanged(const NET_CONN_INFO* info, uint32_t format) {
    return plat::GuardExport<BOOL>(coreapi::kCoreApiExports, TRUE, [&]() -> BOOL {
        return ChangeCheck(info, L"QxCheckVhdFormatChanged", [&] { return IsVhdFormatChanged(info, format); });
    });
}

extern "C" BOOL QxEncryptString(const wchar_t* text, wchar_t* output, DWORD* size) {
    return plat::GuardExport(coreapi::kCoreApiExports, FALSE,
                             [&]() -> BOOL { return QxEncryptToString(text, output, size); });
}

extern "C" BOOL QxDecryptString(const wchar_t* text, wchar_t* output, DWORD* size) {
    return plat::GuardExport(coreapi::kCoreApiExports, FALSE,
                             [&]() -> BOOL { return QxDecryptFromString(text, output, size); });
}
