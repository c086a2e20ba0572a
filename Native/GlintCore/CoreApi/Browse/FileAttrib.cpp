#include "Browse/FileAttrib.h"

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <system_error>

#include "CoreApiMain.h"
#include "Errors.h"
#include "Files.h"
#include "Ini.h"
#include "LogLevels.h"
#include "Text.h"
#include "Volumes.h"

namespace coreapi {

namespace {

bool EqualNoCase(const std::wstring& a, const std::wstring& b) { return plat::ToUpper(a) == plat::ToUpper(b); }

std::string HostPath(const std::wstring& path) {
    std::string host;
    if (plat::MapPath(path, &host)) return {};
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    return host;
}

// The mount whose mount point is exactly the host path.
bool MountAt(const std::string& host, plat::MountEntry* found) {
    if (host.empty()) return false;
    std::vector<plat::MountEntry> mounts;
    if (plat::ReadMountTable(&mounts)) return false;
    bool any = false;
    for (const auto& m : mounts)
        if (m.mountPoint == host) {
            *found = m;  // the last mounted one is what the folder shows
            any = true;
        }
    return any;
}

std::wstring SubstituteOf(const plat::MountEntry& mount) {
    // "\??\Volume{GUID}\": the volume name behind the prefix of the system's form.
    return L"\\??\\Volume" + plat::VolumeGuidOfMount(mount) + L"\\";
}

}  // namespace

std::wstring AddTrailingBackslash(const std::wstring& text) {
    return text.empty() || text.back() == L'\\' ? text : text + L"\\";
}

std::wstring RemoveTrailingBackslash(const std::wstring& text) {
    return !text.empty() && text.back() == L'\\' ? text.substr(0, text.size() - 1) : text;
}

std::wstring MakeVolumeGuidPath(const std::wstring& name) {
    const size_t at = plat::ToUpper(name).find(L"VOLUME{");
    return at == std::wstring::npos ? name : L"\\\\?\\" + name.substr(at);
}

DWORD CFileAttrib::GetFileAttribute(const wchar_t* path, DWORD* tag) {
    if (tag) *tag = 0;
    if (!path || !*path) {
        ApiLog().Log(kLogError, ERROR_INVALID_PARAMETER,
                     L"CFileAttrib::GetFileAttribute : Unable to get file attribute for %s.", path ? path : L"NULL");
        return 0xFFFFFFFFu;
    }
    const std::wstring p = RemoveTrailingBackslash(path);
    plat::FileInfo info;
    if (const DWORD rc = plat::Fs().GetInfo(p.empty() ? std::wstring(path) : p, &info)) {
        ApiLog().Log(kLogError, rc, L"CFileAttrib::GetFileAttribute : Unable to get file attribute for %s.", path);
        return 0xFFFFFFFFu;
    }
    DWORD attributes = info.attributes;
    DWORD found = 0;
    plat::MountEntry mount;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link to the folder a file system is mounted on is a volume mount point.
        std::error_code ec;
        const auto target = std::filesystem::canonical(HostPath(p), ec);
        found = !ec && info.IsDirectory() && MountAt(target.string(), &mount) ? IO_REPARSE_TAG_MOUNT_POINT
                                                                              : IO_REPARSE_TAG_SYMLINK;
    } else if (info.IsDirectory() && MountAt(HostPath(p), &mount)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        found = IO_REPARSE_TAG_MOUNT_POINT;
    }
    if (tag) *tag = found;
    return attributes;
}

DWORD CFileAttrib::Initialize(const wchar_t* path, BOOL readReparse) {
    if (!path) {
        ApiLog().Log(kLogError, static_cast<DWORD>(E_INVALIDARG),
                     L"CFileAttrib::Initialize : Invalid parameter: pwzFilePath=%p", path);
        return static_cast<DWORD>(E_INVALIDARG);
    }
    strFilePath = path;
    dwAttributes = 0xFFFFFFFFu;
    dwReparseTag = 0;
    bRelative = 0;
    strSubstituteName.clear();
    strPrintName.clear();
    dwAttributes = GetFileAttribute(path, &dwReparseTag);
    if (!readReparse || dwAttributes == 0xFFFFFFFFu || !(dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
    const std::string host = HostPath(RemoveTrailingBackslash(path));
    if (dwReparseTag == IO_REPARSE_TAG_MOUNT_POINT) {
        std::error_code ec;
        const auto target = std::filesystem::canonical(host, ec);
        plat::MountEntry mount;
        if (ec || !MountAt(target.string(), &mount)) {
            ApiLog().Log(kLogError, ERROR_NOT_A_REPARSE_POINT,
                         L"CFileAttrib::Initialize : Failed to get reparse point information for handle %p.", nullptr);
            return ERROR_NOT_A_REPARSE_POINT;
        }
        strSubstituteName = SubstituteOf(mount);
        strPrintName = MakeVolumeGuidPath(strSubstituteName);
    } else if (dwReparseTag == IO_REPARSE_TAG_SYMLINK) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(host, ec);
        if (ec) {
            ApiLog().Log(kLogError, ERROR_NOT_A_REPARSE_POINT,
                         L"CFileAttrib::Initialize : Failed to get reparse point information for handle %p.", nullptr);
            return ERROR_NOT_A_REPARSE_POINT;
        }
        strSubstituteName = strPrintName = plat::FromUtf8(target.string());
        bRelative = target.is_relative() ? 1 : 0;
    }
    return 0;
}

DWORD CFileAttrib::GetMountPointForVolume(std::vector<std::wstring>& mountPoints, const wchar_t* volume) {
    if (!volume) {
        ApiLog().Log(kLogError, static_cast<DWORD>(E_INVALIDARG),
                     L"CFileAttrib::GetMountPointForVolume : Invalid parameter: pwzVolumeName=%p", volume);
        return static_cast<DWORD>(E_INVALIDARG);
    }
    mountPoints.clear();
    std::wstring name = MakeVolumeGuidPath(volume);
    if (const DWORD rc = plat::ListVolumeMountPoints(AddTrailingBackslash(name), &mountPoints)) {
        ApiLog().Log(kLogError, rc, L"CFileAttrib::GetMountPointForVolume : Failed to get mount point for volume %s.",
                     volume);
        mountPoints.clear();
        return rc;
    }
    std::stable_sort(mountPoints.begin(), mountPoints.end(),
                     [](const std::wstring& a, const std::wstring& b) { return a.size() < b.size(); });
    return 0;
}

void CFileAttrib::GetAllPath(std::vector<std::wstring>& paths, const wchar_t* path) {
    if (!path) {
        ApiLog().Log(kLogError, static_cast<DWORD>(E_INVALIDARG),
                     L"CFileAttrib::GetAllPath : Invalid parameter: pwzFilePath=%p.", path);
        return;
    }
    paths.clear();
    const std::wstring p = RemoveTrailingBackslash(path);
    size_t start = 0;
    while (start < p.size() && (p[start] == L'\\' || p[start] == L'?')) ++start;
    for (size_t i = start; i < p.size(); ++i)
        if (p[i] == L'\\' || (p[i] == L'/' && i > 0)) paths.push_back(p.substr(0, i));
    paths.push_back(p);
}

BOOL CFileAttrib::IsCircleReparse(const wchar_t* path) {
    const std::wstring method = plat::GetPrivateProfileString(L"Common", L"ChkMntMethod", L"", L".\\CoreApi.ini");
    size_t digits = 0;
    while (digits < method.size() && std::iswdigit(method[digits])) ++digits;
    const std::wstring number = method.substr(0, digits);
    if (number.empty() || number.find_first_not_of(L'0') == std::wstring::npos)
        return IsCircleReparseBasedOnShortestMnt(path);
    if (number == L"1") return IsCircleReparseBasedOnParentPath(path);
    return FALSE;
}

namespace {

// Reads path's attributes and reparse data for a circle check; false, logged
// under the check's name, without a path.
bool ReadForCircleCheck(const wchar_t* path, const wchar_t* check, CFileAttrib& attrib) {
    if (!path || !*path) {
        ApiLog().Log(kLogError, static_cast<DWORD>(E_INVALIDARG),
                     L"CFileAttrib::%s : Invalid parameter pwzFilePath=%p.", check, path);
        return false;
    }
    attrib.Initialize(path, TRUE);
    return true;
}

bool IsReparsePoint(const CFileAttrib& attrib) {
    return attrib.dwAttributes != 0xFFFFFFFFu && (attrib.dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

BOOL CFileAttrib::IsCircleReparseBasedOnShortestMnt(const wchar_t* path) {
    CFileAttrib attrib;
    if (!ReadForCircleCheck(path, L"IsCircleReparseBasedOnShortestMnt", attrib)) return FALSE;
    if (!IsReparsePoint(attrib)) {
        ApiLog().Log(kLogVerbose, 0,
                     L"CFileAttrib::IsCircleReparseBasedOnShortestMnt : Path %s is not a reparse point.", path);
        return FALSE;
    }
    std::vector<std::wstring> mounts;
    if (GetMountPointForVolume(mounts, attrib.strSubstituteName.c_str()) != 0) {
        ApiLog().Log(kLogError, 0,
                     L"CFileAttrib::IsCircleReparseBasedOnShortestMnt : Failed to get mount point for %s.", path);
        return FALSE;
    }
    if (mounts.empty()) return FALSE;
    // Mount paths of host folders end in "/": both sides are compared without their final separator.
    const auto bare = [](std::wstring s) {
        while (s.size() > 1 && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
        return s;
    };
    if (EqualNoCase(bare(path), bare(mounts.front()))) {
        ApiLog().Log(
            kLogWarning, 0,
            L"CFileAttrib::IsCircleReparseBasedOnShortestMnt : Reparse point %s is shortest mount point %s, not "
            L"consider as circle mount point.",
            path, mounts.front().c_str());
        return FALSE;
    }
    ApiLog().Log(kLogWarning, 0,
                 L"CFileAttrib::IsCircleReparseBasedOnShortestMnt : Reparse point %s is not shortest mount point %s, "
                 L"consider as circle mount point.",
                 path, mounts.front().c_str());
    return TRUE;
}

BOOL CFileAttrib::IsCircleReparseBasedOnParentPath(const wchar_t* path) {
    CFileAttrib attrib;
    if (!ReadForCircleCheck(path, L"IsCircleReparseBasedOnParentPath", attrib) || !IsReparsePoint(attrib)) return FALSE;
    std::vector<std::wstring> ancestors;
    GetAllPath(ancestors, path);
    const std::wstring self = RemoveTrailingBackslash(path);
    for (const std::wstring& a : ancestors) {
        if (EqualNoCase(RemoveTrailingBackslash(a), self)) continue;
        CFileAttrib other;
        other.Initialize(a.c_str(), TRUE);
        if (other.dwAttributes != 0xFFFFFFFFu && (other.dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            EqualNoCase(other.strSubstituteName, attrib.strSubstituteName)) {
            ApiLog().Log(
                kLogWarning, 0,
                L"CFileAttrib::IsCircleReparseBasedOnParentPath : Find circle reparse point %s between %s and %s.",
                attrib.strSubstituteName.c_str(), path, a.c_str());
            return TRUE;
        }
    }
    return FALSE;
}

}  // namespace coreapi
