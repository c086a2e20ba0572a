// The update tools' foundation: the installation folder, the tool log, the
// product bits with their registry keys and status folders, and the values
// the tools keep under a product key.
//
// Every path of the tools is the installation folder (the `Path` value)
// followed directly by its tail: the value is expected to end with a
// backslash and none is added.
#pragma once

#include <string>

#include "WinTypes.h"

namespace updt {

inline constexpr const wchar_t* kSuiteKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane";

// The product bits.
enum ProductBit : int {
    kProductCommon = 1,
    kProductDov = 2,
    kProductPyx = 4,
    kProductVSphere = 8,
    kProductReporting = 16,
    kProductAgent = 32,
};

// Log levels.
enum LogLevel : int { kLogError = 1, kLogInfo = 2, kLogWait = 3 };

// The folder as stored, or false (logged) when the key cannot be opened or
// the value is not a zero-terminated string (code 13).
bool GetHomeFolder(std::wstring* home);

// The log file every line goes to; empty: lines are formatted and dropped.
void SetLogPath(const std::wstring& path);
const std::wstring& LogPath();
// One line "<local time %c>  [<level>]:  <message>" appended to the log
// file in UTF-16LE; the message is cut to 1023 characters. A file that
// cannot be opened loses the line.
void WriteLog(int level, const wchar_t* format, ...);

// The key path under HKEY_LOCAL_MACHINE; false and empty for a bit without a key.
bool GetProductKeyPath(int bit, std::wstring* path);
// The status folder's name under <home>Update Manager\QorApp\ (empty: none).
std::wstring ProductStatusFolder(int bit);
// The product's patch status file: <home>Update Manager\QorApp\<status folder>\Status.xml.
std::wstring ProductStatusFile(const std::wstring& home, int bit);
// The product's name in update requests (empty for a bit outside the table).
std::wstring ProductRequestName(int bit);

bool IsProductInstalled(int bit);
// 0 and the text, or -2 and an empty text.
int ReadProductValue(int bit, const std::wstring& name, std::wstring* value);
// 0, or -2 (the key is never created).
int WriteProductValue(int bit, const std::wstring& name, const std::wstring& value);
// The product value with the version of the package the install commander
// started last: its `UpdateExitCode` is that package's result. Empty when
// another starter ran the product's last package.
inline constexpr const wchar_t* kStartedVersionValue = L"UpdateStartedVersion";
// 0 and the decimal number at the start of `UpdateVersionNumber` (0 when it
// starts with no digit), or the failure of ReadProductValue.
int GetInstalledVersion(int bit, unsigned long* version);
// Writes `RestartServiceAfterUpdate` ("True"/"False") when it exists; 0 and
// the previous flag, or a Win32 error code (nothing written).
DWORD SwapRestartFlag(int bit, bool newFlag, bool* previous);

// The decimal number at the start of a text (a leading minus allowed when
// `allowSign`); 0 when there is none.
long LeadingNumber(const std::wstring& text, bool allowSign);

}  // namespace updt
