// The Windows Installer calls the patch installer asks of a package: a patch
// package (.msp) opened read-only in patch mode, its summary information, and
// whether a product is installed.
//
// A package is a structured storage file (StructuredStorage.h); a patch
// package is one whose root storage carries the patch class id. Its summary
// information is the property set of the stream "\005SummaryInformation",
// read by a bounded reader: every count, offset and length is checked against
// the stream before it is used.
//
// A product counts as installed when the registry store holds its
// registration (HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<code>
// in either view).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Time.h"
#include "WinTypes.h"

using MSIHANDLE = unsigned long;

// MsiOpenDatabaseW's persist modes (the pointer values the header casts).
constexpr uintptr_t MSIDBOPEN_READONLY = 0;
constexpr uintptr_t MSIDBOPEN_PATCHFILE = 32 / sizeof(wchar_t);

constexpr DWORD ERROR_INSTALL_PACKAGE_INVALID = 1620;
constexpr DWORD ERROR_UNKNOWN_PRODUCT = 1605;
constexpr DWORD ERROR_UNKNOWN_PROPERTY = 1608;
constexpr DWORD ERROR_PATCH_PACKAGE_INVALID = 1636;
constexpr DWORD ERROR_DATATYPE_MISMATCH = 1629;

constexpr int INSTALLSTATE_UNKNOWN = -1;
constexpr int INSTALLSTATE_ABSENT = 2;
constexpr int INSTALLSTATE_DEFAULT = 5;

// Summary property ids and their variant types.
constexpr unsigned PID_CODEPAGE = 1;
constexpr unsigned PID_TITLE = 2;
constexpr unsigned PID_SUBJECT = 3;
constexpr unsigned PID_REVNUMBER = 9;
constexpr unsigned VT_EMPTY = 0;
constexpr unsigned VT_I2 = 2;
constexpr unsigned VT_I4 = 3;
constexpr unsigned VT_LPSTR = 30;
constexpr unsigned VT_FILETIME = 64;

// Opens a package; persist MSIDBOPEN_READONLY or MSIDBOPEN_READONLY +
// MSIDBOPEN_PATCHFILE (any other mode: ERROR_INVALID_PARAMETER, nothing here
// writes packages). ERROR_FILE_NOT_FOUND, ERROR_INSTALL_PACKAGE_INVALID for a
// file that is no package, ERROR_PATCH_PACKAGE_INVALID for a package that is
// no patch in patch mode.
UINT MsiOpenDatabaseW(const wchar_t* path, uintptr_t persist, MSIHANDLE* database);
// The summary information of an open package (path null) or of a file.
UINT MsiGetSummaryInformationW(MSIHANDLE database, const wchar_t* path, UINT updateCount, MSIHANDLE* summary);
// One property: its type, and the value in *intValue, *fileTime or text
// (cchValue in characters, without the NUL on output; ERROR_MORE_DATA and the
// length needed when the buffer is too small, never a cut text). An absent
// property gives VT_EMPTY and 0.
UINT MsiSummaryInfoGetPropertyW(MSIHANDLE summary, UINT property, UINT* dataType, INT* intValue, FILETIME* fileTime,
                                wchar_t* value, DWORD* cchValue);
UINT MsiCloseHandle(MSIHANDLE handle);
// INSTALLSTATE_DEFAULT when the product (a braced GUID) is registered,
// INSTALLSTATE_UNKNOWN otherwise (ERROR_INVALID_PARAMETER's state for a code
// that is no GUID is also INSTALLSTATE_UNKNOWN).
int MsiQueryProductStateW(const wchar_t* productCode);

namespace plat::msi {

// The class ids a package's root storage carries.
extern const uint8_t kPatchClassId[16];     // {000C1086-0000-0000-C000-000000000046}
extern const uint8_t kDatabaseClassId[16];  // {000C1084-0000-0000-C000-000000000046}

// The property set of a summary stream, read by the bounded reader.
// ERROR_INSTALL_PACKAGE_INVALID when the bytes are no property set.
struct SummaryProperty {
    unsigned type = VT_EMPTY;
    int32_t number = 0;
    uint64_t fileTime = 0;
    std::string text;  // VT_LPSTR as stored (the code page's bytes, without the NUL)
};
UINT ParseSummaryStream(const std::string& bytes, unsigned maxProperties,
                        std::vector<std::pair<unsigned, SummaryProperty>>* properties);

}  // namespace plat::msi
