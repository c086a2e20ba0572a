#include "VhdEnvironment.h"

#include <map>
#include <mutex>

#include "BlockIo/DriveType.h"
#include "Config/ReadConfiguration.h"
#include "CoreFuncsDestinations.h"
#include "Errors.h"
#include "Log/LogStream.h"
#include "SectorSize.h"
#include "Text.h"

namespace {

const wchar_t* const kSection = L"Configuration";

// The destination type of a file from the drive type of its folder: 1 USB
// device (removable), 2 remote shared folder, 0 local disk.
DWORD DestTypeOf(const std::wstring& filePath) {
    const size_t sep = filePath.find_last_of(L"\\/");
    const std::wstring folder = sep == std::wstring::npos ? filePath : filePath.substr(0, sep);
    const UINT type = GetDriveTypeOfPath(folder);
    CLogStream(__FUNCTION__, __LINE__, 0, kLogDetail) << L"File: " << filePath << L", Type: " << type;
    if (type == DRIVE_REMOVABLE) return 1;
    if (type == DRIVE_REMOTE) return 2;
    return 0;
}

// Reports each error of a file once in a row: the last path recorded per code.
std::mutex g_reportLock;
std::map<DWORD, std::wstring>& ReportedErrors() {
    static auto* reported = new std::map<DWORD, std::wstring>;
    return *reported;
}
bool IsNewError(DWORD code, const std::wstring& path) {
    const std::wstring lower = plat::ToLower(path);
    std::lock_guard<std::mutex> guard(g_reportLock);
    auto& reported = ReportedErrors();
    auto it = reported.find(code);
    if (it != reported.end() && it->second == lower) return false;
    reported[code] = lower;
    return true;
}

std::mutex g_settingsLock;
bool g_settingsOverridden = false;
VhdOpenSettings g_settingsOverride;

std::mutex g_importLock;
PFN_QX_GET_VHD_PATH g_testLookup = nullptr;

}  // namespace

void SetVhdOpenSettingsForTesting(const VhdOpenSettings* settings) {
    std::lock_guard<std::mutex> guard(g_settingsLock);
    g_settingsOverridden = settings != nullptr;
    if (settings) g_settingsOverride = *settings;
}

VhdOpenSettings GetVhdOpenSettings(const std::wstring& filePath) {
    {
        std::lock_guard<std::mutex> guard(g_settingsLock);
        if (g_settingsOverridden) return g_settingsOverride;
    }
    VhdOpenSettings s;
    s.destType = DestTypeOf(filePath);
    switch (s.destType) {
        case 1:
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "The destination is USB device.";
            s.buffering = ReadConfigurationInt(kSection, L"BufferingForUSB", 0) == 1;
            s.writeThrough = ReadConfigurationInt(kSection, L"WriteThroughFlagUSB", 1) != 0;
            break;
        case 2:
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "The destination is remote shared folder.";
            s.buffering = ReadConfigurationInt(kSection, L"BufferingForRemoteFolder", 1) == 1;
            s.writeThrough = ReadConfigurationInt(kSection, L"WriteThroughFlagRemote", 0) != 0;
            break;
        default:
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "The destination is local disk.";
            s.buffering = ReadConfigurationInt(kSection, L"BufferingForLocalDisk", 1) == 1;
            s.writeThrough = ReadConfigurationInt(kSection, L"WriteThroughFlagLocal", 0) != 0;
            break;
    }
    return s;
}

ULONGLONG GetVhdMinimalFreeSpace() {
    INT mb = ReadConfigurationInt(kSection, L"MinimalFreeSpace", 8);
    if (mb < 4) mb = 4;
    return static_cast<ULONGLONG>(mb) * 1048576ull;
}

DWORD GetVhdPreAllocatePercent() {
    INT percent = ReadConfigurationInt(kSection, L"PreAllocate%", 10);
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    return static_cast<DWORD>(percent);
}

DWORD GetVhdBytesPerSector(const std::wstring& path) {
    DWORD bytes = 0;
    if (plat::GetVolumeSectorSize(path, &bytes) != ERROR_SUCCESS || bytes == 0) return 4096;
    return bytes;
}

void ReportVhdFailure(IEventMessage* message, DWORD code, const std::wstring& path) {
    if (code == 0) return;
    if (!IsNewError(code, path)) return;
    const std::wstring text = GetErrorText(code);
    LogJobActivity(message, 2, 2, path.c_str(), code, text.c_str());
}

DWORD QxGetVhdPathImport(const std::wstring& imagePath, const std::wstring& wantedPath, std::wstring* found) {
    if (!found) return ERROR_INVALID_PARAMETER;
    PFN_QX_GET_VHD_PATH fn;
    {
        std::lock_guard<std::mutex> guard(g_importLock);
        fn = g_testLookup ? g_testLookup : &QxGetVhdPath;
    }
    wchar_t buffer[MAX_PATH] = {};
    const DWORD rc = fn(imagePath.c_str(), wantedPath.c_str(), buffer, MAX_PATH);
    if (rc != 0) return rc;
    buffer[MAX_PATH - 1] = L'\0';
    *found = buffer;
    return 0;
}

PFN_QX_GET_VHD_PATH SetQxGetVhdPathForTesting(PFN_QX_GET_VHD_PATH fn) {
    std::lock_guard<std::mutex> guard(g_importLock);
    const PFN_QX_GET_VHD_PATH previous = g_testLookup;
    g_testLookup = fn;
    return previous;
}
