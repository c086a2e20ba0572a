// Shared services of the session store: the named objects through which a
// backup and a purge on one destination coordinate across processes, the
// destination's lock name, volume and file facts, size and duration texts,
// system error texts, the report-once filter of file errors, and path pieces
// (the rest are in Helpers/StorePaths.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "KernelObjects.h"
#include "WinTypes.h"

// The event through which a starting backup asks a running purge to stop
// (manual reset, created not signalled).
inline constexpr const wchar_t* kPurgeStopEventName = L"Yk_BLI_PURGE_STOP_CUR_SESS";
// Suffixes of the destination lock name: the backup/restore mutex and the purge mutex.
inline constexpr const wchar_t* kBackupRestoreMutexSuffix = L"__BR";
inline constexpr const wchar_t* kPurgeMutexSuffix = L"__P";

// The purge stop event of the destination with the lock name (the event name
// followed by "_" and the lock name; the bare event name for an empty lock
// name), created or opened; null on failure (thread's last error set).
std::unique_ptr<plat::NamedEvent> CreateAccessableEvent(const std::wstring& lockName = std::wstring());
std::wstring PurgeStopEventName(const std::wstring& lockName);
// The named mutex, created owned by the calling thread; an existing mutex is
// opened and not owned (*owned tells, when given). Null on failure.
std::unique_ptr<plat::NamedMutex> CreateAccessableMutex(const std::wstring& name, bool* owned = nullptr);

// The lock name of a session folder's destination, made from its parent
// folder: "NOXDEST_<device>_<inode>" (hex) of that folder when it can be
// looked at, so that every path text reaching the folder gives one name;
// else the folder's text with '\' and '/' made '_', ':' removed, in upper
// case (D:\B\VStore\S0000000005 -> D_B_VSTORE). FALSE (name unchanged) when
// the path has no '\' left after dropping one trailing '\'.
BOOL GetDestinationLockName(const std::wstring& path, std::wstring& name);

// Bytes per sector of the volume holding path; 4096 when unknown.
DWORD GetBytesPerSector(const std::wstring& path);
// Sets an existing file's length; 0 or a Win32 error.
DWORD SetFileLength(const std::wstring& path, ULONGLONG length);
// "512  B", "1.50 KB", "5.00 GB" (binary units, two decimals).
std::wstring FormatSizeText(ULONGLONG bytes);
// "1 Hr 2 Min 5 Sec", "2 Min 5 Sec", "0 Sec".
std::wstring FormatTimeText(DWORD seconds);
// The system's text of a Win32 code, line break included; text unchanged when there is none.
void GetSystemErrorText(DWORD code, std::wstring& text);
// The part before the last '\' ("" when none).
std::wstring GetParentDirectory(const std::wstring& path);
// Creates every missing folder of path; 0, a Win32 error, or E_INVALIDARG
// (0x80070057) for a null path.
DWORD CreateFolderRecursive(const wchar_t* path);

// The report-once filter of file errors: one object for the library.
class CHelper {
public:
    // TRUE to report code on fileName; FALSE when fileName (no case) was the
    // last file reported with this code. Empty names are always reported.
    BOOL IsNewError(DWORD code, const std::wstring& fileName);
    // The library's instance.
    static CHelper& Instance();
    virtual ~CHelper() = default;

private:
    std::mutex m_lock;
    std::map<DWORD, std::wstring> m_lastFile;
};
