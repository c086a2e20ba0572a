// VHD parents (the published format, big-endian): the footer is the file's
// last 512 bytes with the disk type at 60 (4 = differencing); the dynamic
// disk header at file offset 512 ("cxsparse") holds eight parent locators
// from 576, 24 bytes each {platform code, data space, data length, reserved,
// u64 data offset}; "W2ru" holds the parent's relative UTF-16 path, "W2ku"
// its absolute one. Locator lengths and offsets are checked against the file.
#include "DiskList/DiskChain.h"

#include <cwctype>

#include "Coding.h"
#include "Errors.h"
#include "Files.h"
#include "Module/MountLog.h"
#include "Text.h"

namespace {

constexpr uint32_t kW2ru = 0x57327275u;
constexpr uint32_t kW2ku = 0x57326B75u;

bool EndsWithNoCase(const std::wstring& s, const wchar_t* suffix) {
    const std::wstring_view tail(suffix);
    return s.size() >= tail.size() &&
           plat::CompareNoCase(std::wstring_view(s).substr(s.size() - tail.size()), tail) == 0;
}

bool StartsWithNoCase(const std::wstring& s, const wchar_t* prefix) {
    const std::wstring_view head(prefix);
    return s.size() >= head.size() && plat::CompareNoCase(std::wstring_view(s).substr(0, head.size()), head) == 0;
}

// Reads the parent locator texts of a differencing VHD. 0 (texts may stay
// empty), 87 for a damaged header, or a file error.
DWORD ReadParentLocators(const std::wstring& path, std::wstring* relative, std::wstring* absolute, bool* differencing) {
    *differencing = false;
    std::unique_ptr<plat::IFile> file;
    uint64_t size = 0;
    DWORD rc = plat::Fs().Open(path, plat::OpenMode::Read(), &file);
    if (rc == ERROR_SUCCESS) rc = file->GetSize(&size);
    BYTE footer[512];
    if (rc == ERROR_SUCCESS && size < sizeof footer) rc = ERROR_INVALID_PARAMETER;
    if (rc == ERROR_SUCCESS) rc = plat::ReadExact(*file, size - sizeof footer, footer, sizeof footer);
    if (rc != ERROR_SUCCESS) {
        if (rc == ERROR_HANDLE_EOF) rc = ERROR_INVALID_PARAMETER;
        VdLog().Log(kLogError, rc, L"Fail to read %s as ms vhd file. Errorcode is %d", path.c_str(), rc);
        return rc;
    }
    if (plat::LoadBe<uint32_t>(footer + 60) != 4) return ERROR_SUCCESS;
    *differencing = true;
    BYTE header[1024];
    if (plat::ReadExact(*file, 512, header, sizeof header) != ERROR_SUCCESS || std::memcmp(header, "cxsparse", 8) != 0)
        return ERROR_INVALID_PARAMETER;
    for (int i = 0; i < 8; ++i) {
        const BYTE* loc = header + 576 + 24 * i;
        const uint32_t code = plat::LoadBe<uint32_t>(loc);
        if (code == 0) continue;
        const uint32_t length = plat::LoadBe<uint32_t>(loc + 8);
        const uint64_t offset = plat::LoadBe<uint64_t>(loc + 16);
        if (length > 65536 || offset > size || length > size - offset) return ERROR_INVALID_PARAMETER;
        std::vector<BYTE> data(length);
        if (length && plat::ReadExact(*file, offset, data.data(), length) != ERROR_SUCCESS)
            return ERROR_INVALID_PARAMETER;
        std::u16string units;
        for (size_t k = 0; k + 1 < data.size(); k += 2) {
            const auto u = plat::LoadLe<uint16_t>(data.data() + k);
            if (u == 0) break;
            units.push_back(static_cast<char16_t>(u));
        }
        if (code == kW2ru) *relative = plat::FromU16(units);
        if (code == kW2ku) *absolute = plat::FromU16(units);
    }
    return ERROR_SUCCESS;
}

}  // namespace

DWORD IsMSVHD(const std::wstring& path) {
    VdLog().Log(kLogDetail, 0, L"IsMSVHD begin");
    DWORD answer = 0;
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(path, plat::OpenMode::Read(), &file);
    if (rc != ERROR_SUCCESS) {
        VdLog().Log(kLogError, rc, L"CreateFile failed with %d", rc);
        return 0;
    }
    char magic[9] = {};
    size_t done = 0;
    rc = file->ReadAt(0, magic, 8, &done);
    if (rc != ERROR_SUCCESS) {
        VdLog().Log(kLogError, rc, L"ReadFile failed with %d", rc);
    } else if (done != 8) {
        VdLog().Log(kLogError, 0, L"ReadFile failed. Unknow file format");
    } else {
        answer = strcasecmp(magic, "zq.vdisk") == 0 ? 2 : 1;
    }
    VdLog().Log(kLogDetail, 0, L"IsMSVHD return value is %d", answer);
    VdLog().Log(kLogDetail, 0, L"IsMSVHD end");
    return answer;
}

DWORD GetParentDiskList(const std::wstring& start, std::vector<std::wstring>* list) {
    std::wstring path = start;
    // A chain longer than this is a loop of locators.
    for (int depth = 0; depth < 1024; ++depth) {
        if (path.empty()) return ERROR_INVALID_PARAMETER;
        if (!plat::PathExists(path)) {
            std::wstring other;
            if (EndsWithNoCase(path, L".nox"))
                other = path.substr(0, path.size() - 4) + L".vhd";
            else if (EndsWithNoCase(path, L".vhd"))
                other = path.substr(0, path.size() - 4) + L".nox";
            if (other.empty() || !plat::PathExists(other)) return ERROR_INVALID_PARAMETER;
            path = other;
        }
        list->push_back(path);
        const DWORD kind = IsMSVHD(path);
        if (kind == 2) return ERROR_SUCCESS;
        if (kind == 0) {
            VdLog().Log(kLogError, ERROR_INVALID_PARAMETER, L"Unknow file format %s", path.c_str());
            return ERROR_INVALID_PARAMETER;
        }
        std::wstring relative, absolute;
        bool differencing = false;
        if (DWORD rc = ReadParentLocators(path, &relative, &absolute, &differencing)) return rc;
        if (!differencing) return ERROR_SUCCESS;
        if (!relative.empty()) {
            const size_t cut = path.find_last_of(L"\\/");
            path = (cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1)) + relative;
        } else if (!absolute.empty()) {
            path = absolute;
        } else {
            return ERROR_SUCCESS;
        }
    }
    return ERROR_INVALID_PARAMETER;
}

std::wstring ToNtPath(const std::wstring& path) {
    if (path.empty()) return path;
    if (!StartsWithNoCase(path, L"\\\\")) return L"\\??\\" + path;
    if (!StartsWithNoCase(path, L"\\\\?")) return L"\\??\\UNC" + path.substr(1);
    if (!StartsWithNoCase(path, L"\\\\?\\UNC")) return L"\\??\\" + path.substr(std::min<size_t>(4, path.size()));
    return L"\\??\\UNC" + path.substr(7);
}

DWORD DiskNumberFromFileName(const std::wstring& path) {
    const size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos) {
        VdLog().Log(kLogError, ERROR_INVALID_PARAMETER, L"Vhd name invalid");
        return static_cast<DWORD>(-1);
    }
    uint32_t value = 0;
    for (size_t i = slash + 1; i < path.size() && path[i] != L'.'; ++i)
        if (path[i] >= L'0' && path[i] <= L'9') value = value * 10 + static_cast<uint32_t>(path[i] - L'0');
    return value;
}
