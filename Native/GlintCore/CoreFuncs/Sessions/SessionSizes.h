// Session sizes and sub-session numbers: the disk space a file, a pattern or
// a folder takes (optionally after moving a live-volume path onto another
// root), and the sub-session of a session that holds a file path.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CoreFuncsSessions.h"
#include "ModuleLog.h"
#include "WinTypes.h"

// One backed-up volume of a session.
struct MNT_VOL_INFO {
    DWORD SubSessNo = 0;
    std::vector<std::wstring> MountPoints;
    std::wstring GUID;
};

class QxGetSize {
public:
    QxGetSize();
    QxGetSize(const QxGetSize&) = delete;
    QxGetSize& operator=(const QxGetSize&) = delete;

    // Bytes the file, the pattern's files or the folder's files (walked whole)
    // take on disk. 0 or a code; 259 when nothing matched.
    DWORD GetSize(const std::wstring& path, uint64_t& size);
    // The files matching pattern (folder\mask), breadth first; subfolders are
    // walked when their names match the mask. 0, 87, 259.
    DWORD GetFileList(const std::wstring& pattern, std::vector<std::wstring>& files);

private:
    CModuleLog m_log;
};

class QxGetSubSessNo {
public:
    QxGetSubSessNo();
    ~QxGetSubSessNo();
    QxGetSubSessNo(const QxGetSubSessNo&) = delete;
    QxGetSubSessNo& operator=(const QxGetSubSessNo&) = delete;

    // The master path becomes the session folder of session number in the
    // destination root dest. A session the session store does not list, or
    // whose index file cannot be read, is a failure (never the root).
    DWORD Init(const std::wstring& dest, DWORD number);
    // The sub-session whose mount point is the longest prefix of file (at a
    // separator, without case); split = that mount point's length without its
    // final backslash. 0, 87, 10, 2 or a code.
    DWORD GetSubSessNo(const std::wstring& file, DWORD& split, DWORD& subSessNo);
    // The volume items of folder's "BackupInfo.XML". 0, 87, 10, 259 or a code.
    DWORD GetMntVolInfoList(const std::wstring& folder, std::vector<MNT_VOL_INFO>& list);
    const std::wstring& MasterPath() const { return m_master; }

private:
    CModuleLog m_log;
    std::wstring m_master;
};
