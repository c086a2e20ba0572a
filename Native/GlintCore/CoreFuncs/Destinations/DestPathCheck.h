// Checks of a folder chosen as a backup destination, the virtual machine id
// file "machine.id", the preparation of a copy job's destination and the
// creation of a destination folder on a network share.
//
// "machine.id" (little-endian): u32 N, the number of UTF-16 units of the id;
// then the id, N units, no terminator. Compared exactly (case-sensitive).
#pragma once

#include <string>
#include <vector>

#include "CoreFuncsDestinations.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

class CModuleLog;

inline constexpr const wchar_t* kMachineIdFileName = L"machine.id";
// Input paths longer than this are refused; folders are created only when
// their full path is shorter.
constexpr size_t kMaxBackupPathChars = 171;
// The longest host name the checks use.
constexpr size_t kMaxHostNameChars = 95;
// Candidates "-0" to "-999" are tried for a virtual machine whose folder
// belongs to another virtual machine.
constexpr int kMaxVmFolderSuffix = 999;
// An id longer than this is not a virtual machine's UUID text.
constexpr uint32_t kMaxMachineIdUnits = 1024;

constexpr DWORD QXERR_PATH_INSIDE_DEST = 0xE0000004;    // the folder lies inside a backup destination
constexpr DWORD QXERR_PATH_OTHER_MACHINE = 0xE0000005;  // another machine's backup destination

// The path tests; each logs through the caller's module log.
class QorGlintDevPath {
public:
    // The path's last component (one trailing separator dropped) equals the
    // host name without case. Empty path or name: last error 87 and 87, which
    // callers take as true.
    static BOOL IsPathForMachine(CModuleLog& log, const std::wstring& path, const std::wstring& hostName);
    // TRUE when the folder is missing, is not a folder, has no machine.id that
    // opens, or has one holding exactly this id; FALSE when it holds another id
    // or cannot be read whole. Empty folder: as IsPathForMachine.
    static BOOL IsPathForVM(CModuleLog& log, const std::wstring& folder, const std::wstring& id);
    // Writes folder\machine.id (replaced as a whole). 0 or the error.
    static DWORD CreateIdFileForVM(CModuleLog& log, const std::wstring& folder, const std::wstring& id);
    // The path's ancestors, the shortest first (D:\a\b gives D: and D:\a).
    static std::vector<std::wstring> GetParentFolders(const std::wstring& path);
    // TRUE when an ancestor of the path holds a readable signature.
    static BOOL IsSubfolderOfBackupDest(CModuleLog& log, const std::wstring& path);
};
