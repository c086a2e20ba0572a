// The backup facts of a mounted session disk, asked of the browser provider
// and kept for the life of the mount manager that owns the reader.
#pragma once

#include <map>
#include <string>

#include "BackupInfoRecord.h"
#include "CoreApiBrowserProvider.h"
#include "ModuleLog.h"
#include "Support/FuncTimer.h"
#include "WinTypes.h"

namespace CComUtil {

// Makes the browser provider, loaded by absolute path from CoreApi's folder.
class CCreateInterfaceUtil {
public:
    explicit CCreateInterfaceUtil(CModuleLog* log) : log_(log) {}
    // The interface or null; *hr the creation's result.
    BrowseProvLib::IVDBrowserProvider* CreateInterface(HRESULT* hr);

private:
    CModuleLog* log_;
};

// Joins the calling thread to the multithreaded apartment; the holder leaves
// it again only when this call joined. A thread of the other model keeps its
// apartment (logged).
void InitComUtil(CModuleLog* log, coreapi::CComUtil& holder);

// The text of an HRESULT or Win32 code for log lines.
std::wstring ErrorText(DWORD code);

// The browser provider for a thread that has joined COM: null with *hr the
// creation's failure, logged as "<fn>: <failure>, err[<text of *hr>]".
BrowseProvLib::IVDBrowserProvider* BrowserProvider(CModuleLog* log, const wchar_t* fn, const wchar_t* failure,
                                                   HRESULT* hr);

}  // namespace CComUtil

namespace SESSINFO_MGR {

struct VolumeDetail {
    uint64_t dataSize = 0;
    std::wstring name;  // the mount points, or the display name when it has none
};

struct SessDetail {
    GUID sessionGuid{};
    std::wstring date;
    std::wstring time;
    std::map<std::wstring, VolumeDetail> volumes;  // upper-case volume GUID path with one final backslash
};

class CSessInfoMgr {
public:
    explicit CSessInfoMgr(CModuleLog* log) : log_(log) {}

    DWORD GetSessDetail(const std::wstring& destination, DWORD session, const std::wstring& query, SessDetail& detail);
    DWORD ReadSessDetail(const std::wstring& destination, DWORD session, const std::wstring& query, SessDetail& detail);
    DWORD ReadBackupInfoFromStr(const wchar_t* text, BackupInfoRecord& record);

private:
    CModuleLog* log_;
    std::map<std::wstring, std::map<DWORD, SessDetail>> cache_;
};

// The key of a volume path: one final backslash, upper case.
std::wstring VolumeKey(const std::wstring& volume);
void FindVolume(const SessDetail& detail, const std::wstring& volume, VolumeDetail& out);

}  // namespace SESSINFO_MGR
