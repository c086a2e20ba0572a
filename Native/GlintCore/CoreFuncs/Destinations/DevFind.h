// Finding destinations on removable disks again after the disk came back under
// another drive letter or mount, and "Bdi.ini", the record of the destination
// of the last backup (drive type, destination GUID, path; never credentials).
//
// Bdi.ini: <install path>\Configuration\Bdi.ini unless a caller names another
// file; section "CurrentBdi", key "Value" = "<drive type>;<guid>;<path>" (the
// path is everything after the second ";").
#pragma once

#include <string>
#include <vector>

#include "CoreFuncsDestinations.h"
#include "ModuleLog.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

struct BDI_INFO {
    DWORD driveType;     // QxGetPathDriveType of the path when it was recorded (2 = removable)
    GUID destGuid;       // destGuid of the destination's BackupDev.sig
    NET_CONN_INFO conn;  // only the destination path is kept
};

// Lists the folders of the removable volumes that hold a "BackupDev.sig".
// Writes log lines only when it was given a log (not owned).
class QxDevFind {
public:
    static constexpr DWORD kNoDepthLimit = 0xFFFFFFFFu;
    QxDevFind(CModuleLog* log, DWORD maxDepth) : m_log(log), m_maxDepth(maxDepth) {}

    // Appends the destination folders (volume-GUID paths ending with "\") of
    // every removable volume, volume by volume. 0 or the enumeration's error.
    DWORD FindRemovableBackupDevs(std::vector<std::wstring>& folders);
    // The fixed and removable volumes that hold a medium ("\\?\Volume{...}\").
    DWORD GetAllVolumes(std::vector<std::wstring>& volumes);
    // The destination folders of one volume, down to the maximum depth.
    DWORD FindBackupDevs(const std::wstring& volumeRoot, std::vector<std::wstring>& folders);

    // Depth of a path as the search counts it (see the .cpp); UNC paths without
    // a share are deeper than any limit.
    static DWORD PathDepth(const std::wstring& path);

private:
    CModuleLog* m_log;
    DWORD m_maxDepth;
};

class QxBdi {
public:
    explicit QxBdi(CModuleLog* log) : m_log(log) {}
    DWORD GetBdi(const std::wstring& file, BDI_INFO* info);
    DWORD SaveBdi(const std::wstring& file, const BDI_INFO& info);

private:
    CModuleLog* m_log;
};

// Reads the recorded destination from bdiFile (null or empty: the default file).
DWORD QxGetBdi(BDI_INFO* info, const wchar_t* bdiFile);
// Records a destination: the drive type of its path, its GUID and its path.
DWORD QxSetBdi(const NET_CONN_INFO* conn, const GUID& destGuid, const wchar_t* bdiFile);
