// Session paths: the folder of a destination chain that holds a session, the
// session's data, catalog, index, Exchange binaries and granular catalog
// folders, the parsing of session and granular catalog paths, and the lookup
// of a sub-session (one backed-up volume) from a path on that volume.
//
// Every export returns 0, 0x80070057 (E_INVALIDARG) for a missing argument,
// 0xFFFFFFFE when a sub-session is not found, else the failing step's code;
// "out" is assigned only on success. No state is kept between calls.
#pragma once

#include <string>

#include "Handle.h"
#include "ModuleLog.h"
#include "WinTypes.h"

struct DB_GRT_INFO;  // granular catalog information record (CatalogInfo.h)

constexpr DWORD kSessPathInvalidArg = 0x80070057;
constexpr DWORD kSessPathNotFound = 0xFFFFFFFE;

// The sub-session item that matched a volume path.
struct SUB_SESSION_INFO {
    std::wstring MountPoint;  // the matching mount point, no trailing backslash
    std::wstring Type;
    std::wstring DisplayName;
    std::wstring MountPoints;
    std::wstring GUID;
    std::wstring VolumeDataSizeB;
    std::wstring SubSessNo;
    std::wstring CatalogFile;
    bool IsBootVolume = false;
    bool IsSystemVolume = false;
};

// The join rule of built session paths: root, one backslash unless the root
// already ends with one ("\" alone for an empty root), then rel.
std::wstring SessPathJoin(const std::wstring& root, const std::wstring& rel);

// True when mountPoint (one backslash appended unless it ends with one) is a
// prefix of path, compared without case: a mount point matches only where a
// path component starts, never in the middle of a path ("X:\mnt\C:\f" does not
// lie on "C:\").
bool PathIsUnderMountPoint(const std::wstring& path, const std::wstring& mountPoint);

// Module-log helper of the CoreFuncs classes whose first member is their log:
// formats into 1024 characters and hands the text to log->LogText; nothing
// when log is null. Note the order: the code comes before the level.
void CoreLog(CModuleLog* log, DWORD errorCode, DWORD level, const wchar_t* format, ...);

extern "C" {

DWORD QxGetCurrentBackupDestination(std::wstring& out, const wchar_t* dest, DWORD num);
DWORD QxGetExchBinDirectory(std::wstring& out, const wchar_t* dest, DWORD num);
DWORD QxGetSessionDataFullPath(std::wstring& out, const wchar_t* dest, DWORD num);
DWORD QxGetSessionCatalogFullPath(std::wstring& out, const wchar_t* dest, DWORD num);
DWORD QxGetSessionIndexFullPath(std::wstring& out, const wchar_t* dest, DWORD num);
DWORD QxGetSessionGRTCatalogFullPath(std::wstring& out, const wchar_t* dest, DWORD num, DWORD sub);
// "<dest>\VStore\S%010d..." or "<dest>\Catalog\S%010d..." (markers in exact
// case). dest and num are optional outputs; a number that cannot be read
// leaves *num as it was and still returns 0.
DWORD QxParseSessionPath(const wchar_t* sessPath, std::wstring* dest, DWORD* num);
DWORD QxGetExchBinDirectoryBySessPath(std::wstring& out, const wchar_t* sessPath);
DWORD QxGetCatalogPathFromSessPath(std::wstring& out, const wchar_t* sessPath);
DWORD QxGetSessPathFromCatalogPath(std::wstring& out, const wchar_t* catalogPath);
// "<dest>\Catalog\S%010d\GRT_%u\..."; info (optional) gets the granular
// catalog record of that exact path when one exists.
DWORD QxParseGRTCatalogPath(const wchar_t* grtCatalogPath, std::wstring* dest, DWORD* num, DWORD* sub,
                            DB_GRT_INFO* info);
DWORD QxGetSubSessionInformation(SUB_SESSION_INFO* out, const wchar_t* volumePath, const wchar_t* dest, DWORD num);
DWORD QxGetVolumeGUIDForPath(std::wstring& out, const wchar_t* volumePath, const wchar_t* dest, DWORD num);
DWORD QxSetGlobalUserToken(HANDLE token);
DWORD QxClearGlobalUserToken();

}  // extern "C"
