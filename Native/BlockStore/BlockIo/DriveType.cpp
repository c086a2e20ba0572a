/*
 * Classifies the volume behind a path so that the caller learns whether it is remote, removable or
 * fixed. Network paths are settled from their text alone. For the rest the system's answer is
 * used, and a fixed result is refined by finding the volume GUID path and asking for its bus.
 */
#include "DriveType.h"

#include <cwctype>

#include "Errors.h"
#include "Text.h"

namespace {

constexpr size_t kVolumeGuidPathChars = 48;  // \\?\Volume{GUID}
constexpr DWORD kVolumeNameChars = 128;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

UINT GetDriveTypeOfPath(const std::wstring& path) {
    if (path.empty()) return DRIVE_UNKNOWN;
    std::wstring root = path;
    if (root.size() == 1) {
        if (!std::iswalpha(root[0])) return DRIVE_UNKNOWN;
        root += L":\\";
    }
    if (!IsSeparator(root.back())) root += L'\\';
    if (root.size() >= 3 && root[0] == L'\\' && root[1] == L'\\' && root[2] != L'?') return DRIVE_REMOTE;

    // If either lookup below fails, the type stays DRIVE_FIXED: the bus can only turn fixed into
    // removable.
    UINT type = ::GetDriveTypeW(root.c_str());
    if (type == DRIVE_FIXED) {
        std::wstring volume;
        DWORD bus = 0;
        if (GetVolumeGuidPath(root, volume) && GetStorageBusType(volume, bus) == ERROR_SUCCESS &&
            (bus == BusType1394 || bus == BusTypeUsb)) {
            type = DRIVE_REMOVABLE;
        }
    }
    return type;
}

BOOL GetVolumeGuidPath(const std::wstring& path, std::wstring& volumeGuidPath) {
    if (path.size() >= kVolumeGuidPathChars && plat::ToLower(path).find(L"\\\\?\\volume{") != std::wstring::npos) {
        volumeGuidPath = path.substr(0, kVolumeGuidPathChars);
        return TRUE;
    }
    std::wstring work = path.substr(0, MAX_PATH - 1);
    // A host path (/srv/dest) may name its root "/" alone; a Windows one needs "X:\".
    const size_t shortest = !work.empty() && work[0] == L'/' ? 1 : 3;
    if (work.size() < shortest) return FALSE;

    wchar_t name[kVolumeNameChars];
    while (!::GetVolumeNameForVolumeMountPointW(work.c_str(), name, kVolumeNameChars)) {
        // Dropping the last character first lets the search find the separator before it;
        // otherwise a path ending in one would never get shorter. "C:\data\x" is tried, then
        // "C:\data\", then "C:\".
        work.pop_back();
        const size_t sep = work.find_last_of(L"\\/");
        if (sep == std::wstring::npos) return FALSE;
        work.resize(sep + 1);
        if (work.size() < shortest) return FALSE;
    }
    std::wstring volume = name;
    if (!volume.empty()) volume.pop_back();  // the trailing backslash
    volumeGuidPath = volume;
    return TRUE;
}

DWORD GetStorageBusType(const std::wstring& volumePath, DWORD& busType) {
    DWORD bus = 0;
    const DWORD err = plat::GetStorageBusTypeOfVolume(volumePath, &bus);
    // On an error busType keeps the caller's value.
    if (err != ERROR_SUCCESS) return err;
    busType = bus;
    return ERROR_SUCCESS;
}
