#include "Helpers/SessionLayout.h"

#include "Errors.h"
#include "Text.h"

namespace {

// Reads up to ten decimal digits at text[pos]: the "%010u" of a scan. False
// when there is no digit or the value does not fit 32 bits.
bool ScanTenDigits(const std::wstring& text, size_t pos, DWORD* value) {
    unsigned long long v = 0;
    size_t n = 0;
    while (pos + n < text.size() && n < 10 && text[pos + n] >= L'0' && text[pos + n] <= L'9') {
        v = v * 10 + static_cast<unsigned>(text[pos + n] - L'0');
        ++n;
    }
    if (n == 0 || v > 0xFFFFFFFFull) return false;
    *value = static_cast<DWORD>(v);
    return true;
}

}  // namespace

std::wstring SessionName(DWORD session) { return plat::Format(L"S%010u", session); }

std::wstring DiskImageName(DWORD disk, DWORD format) {
    if (format == kDiskFormatNative) return plat::Format(L"disk%010u.Nox", disk);
    if (format == kDiskFormatVhd) return plat::Format(L"disk%010u.VHD", disk);
    return std::wstring();
}

std::wstring DiskLinkFileName(DWORD disk) { return plat::Format(L"disk%010u.nox.mta", disk); }

std::wstring MetaBlockFileName(DWORD block) { return plat::Format(L"block%010u.ctf", block); }

std::wstring WithTrailingBackslash(const std::wstring& folder, bool slashToo) {
    if (!folder.empty() && (folder.back() == L'\\' || (slashToo && folder.back() == L'/'))) return folder;
    return folder + L'\\';
}

int GetSessionNumberByFullPath(const std::wstring& path, DWORD* session) {
    const size_t last = path.rfind(L'\\');
    if (last == std::wstring::npos || last < 2) return 0;
    const size_t before = path.rfind(L'\\', last - 1);
    if (before == std::wstring::npos || before + 1 == last) return 0;
    const std::wstring part = plat::ToUpper(path.substr(before + 1, last - before - 1));
    if (part[0] != L'S') return 0;
    if (part.size() == 1) return -1;
    DWORD value = 0;
    if (!ScanTenDigits(part, 1, &value)) return 0;
    if (session) *session = value;
    return 1;
}

void GetDiskNumberFromPath(const std::wstring& path, DWORD* disk) {
    const size_t sep = path.rfind(L'\\');
    std::wstring name = sep == std::wstring::npos ? path : path.substr(sep + 1);
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos) name.resize(dot);
    name = plat::ToLower(name);
    DWORD value = 0;
    if (name.compare(0, 4, L"disk") == 0 && ScanTenDigits(name, 4, &value) && disk) *disk = value;
}

BOOL GetDiskSideFilePath(const wchar_t* diskPath, std::wstring& out, BOOL native, const wchar_t* suffix) {
    if (!diskPath) return FALSE;
    const std::wstring path(diskPath);
    const size_t sep = path.rfind(L'\\');
    const std::wstring folder = sep == std::wstring::npos ? std::wstring() : path.substr(0, sep + 1);
    DWORD disk = 0;
    GetDiskNumberFromPath(path, &disk);
    if (folder.empty() || disk == 0) return FALSE;
    std::wstring name = plat::Format(L"disk%010u%s%s", disk, native ? L".Nox" : L".idx", suffix ? suffix : L"");
    if (name.size() > 260) name.resize(260);
    out = folder + name;
    return TRUE;
}

BOOL GetCheckPointMarkPath(const std::wstring& root, std::wstring& out) {
    if (root.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    out = WithTrailingBackslash(root, true) + L"ToPurge\\CheckPointMark";
    return TRUE;
}
