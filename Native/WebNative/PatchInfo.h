// The version description of an agent update package: XML resource 101 of
// type "XML" of the package (a Windows executable image, read as data through
// the platform's PE reader; nothing of it runs), its bytes without the last
// two, written to a temporary file of the user's temporary folder and parsed
// from there by the safe parser.
#pragma once

#include <string>

#include "WinTypes.h"

namespace webnative {

// The facts of the description, each cut to its field's capacity (characters
// with the terminator); a missing node or attribute leaves its field empty.
struct PatchInfoRecord {
    std::wstring majorVersion;   // 16: "MajorVersion" of the first "Release"
    std::wstring minorVersion;   // 32: "MinorVersion" of that node
    std::wstring packageId;      // 128: "Id" of the first "Release//Package"
    std::wstring publishedDate;  // 160: "PublishedDate" of that node
    std::wstring updateUrl;      // 144: text of "Release//Package//UpdateURL"
    std::wstring updateVersion;  // 16: text of "Release//Package//UpdateVersionNumber"
    std::wstring size;           // 64: text of "Release//Package//Size"

    bool operator==(const PatchInfoRecord&) const = default;
};

// The results of getNoxPatchInfo.
inline constexpr int kPatchTempFolderFailed = -101;
inline constexpr int kPatchTempNameFailed = -102;
inline constexpr int kPatchTempFileFailed = -201;
inline constexpr int kPatchNoResource = -202;
inline constexpr int kPatchNotAnImage = -203;
inline constexpr int kPatchNoDocumentElement = -301;
inline constexpr int kPatchNotLoadable = -302;

// 0 and the record, or one of the codes above with its line printed to the
// standard output. The temporary file is created exclusively (owner-only),
// written and parsed through the one handle, and never stays behind.
int GetPatchInfo(const std::wstring& package, PatchInfoRecord* record);

}  // namespace webnative
