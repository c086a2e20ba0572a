// Small functions that the volume information of the browse export and the
// writer metadata manager share: the diagnostic switch "SaveBrowseInfo", the
// diagnostic copy of a browse result, a Windows version test, a GUID from its
// text, and three operations on lists of names. Names are compared without
// regard to case. Log lines go to CoreApi's main log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

namespace nsWriterMetadataManager {

// Bits of "SaveBrowseInfo".
constexpr DWORD kBrowseSaveCopy = 0x1;        // keep a copy of every browse result
constexpr DWORD kBrowseLogDetail = 0x2;       // one detail line per volume
constexpr DWORD kBrowseLogTiming = 0x4;       // timings
constexpr DWORD kBrowseLogLightTiming = 0x8;  // timings of a volume also in the light mode

// The DWORD "SaveBrowseInfo" under HKLM "SOFTWARE\ZQ\ZQ Lumeno Nox" (the key
// is created when missing). 0; the error of the open or the read;
// ERROR_INVALID_DATA (13) for a value that is not a REG_DWORD.
DWORD ReadSaveBrowseInfo(DWORD* value);

// Writes count bytes of buffer, as they are, to a new file named after the
// current UTC time ("20240101120000_vol.xml", or "..._vol_<n>.xml" for the
// first n of 0 to 99 that is free; 99 when none is) in the engine's
// diagnostic folder <install>\QxTemp. 0; E_INVALIDARG for a null buffer or a
// count of 0; the error of the folder, the create or the write. The full
// path of the file in *path when given.
DWORD SaveBrowseInfoFile(const void* buffer, DWORD count, std::wstring* path = nullptr);

// True for Windows 5.1, and for 5.2 on a workstation of the x64 architecture.
bool IsWindowsXp();

// The GUID of a braced text ("{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"), the
// zero GUID when it does not parse. The text is emptied.
GUID GuidFromText(std::wstring& text);

// The index of the first entry equal to name, -2 when none is;
// E_INVALIDARG for a null name.
int32_t FindNameIndex(const wchar_t* name, const std::vector<std::wstring>& list);
// True as soon as an entry of a equals one of b, each without one trailing
// backslash; false for an empty a.
bool AnyNameInList(const std::vector<std::wstring>& a, const std::vector<std::wstring>& b);
// Appends each non-empty entry of a not yet in b (as b grows) to b, in a's
// order, then sorts b by its UTF-16 code units (case-sensitive, a shorter
// text first on a common beginning). 0.
DWORD MergeUniqueNames(const std::vector<std::wstring>& a, std::vector<std::wstring>& b);

}  // namespace nsWriterMetadataManager
