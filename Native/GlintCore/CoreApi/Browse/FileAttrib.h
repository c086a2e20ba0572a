// Attributes and reparse data of a path (the target of a mount point or of a
// symbolic link), and the check whether a mount point shows a volume a second
// time or leads back above itself, so that browsing never runs in a circle.
//
// Here a symbolic link is a reparse point of the symbolic link kind; a folder
// on which a file system is mounted (a host mount point, or a folder the
// volume mount points lead to) is a mount point whose target is the volume.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

namespace coreapi {

constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;

std::wstring AddTrailingBackslash(const std::wstring& text);
std::wstring RemoveTrailingBackslash(const std::wstring& text);
// "\\?\" and the text from "Volume{" on; other text unchanged.
std::wstring MakeVolumeGuidPath(const std::wstring& name);

class CFileAttrib {
public:
    DWORD dwAttributes = 0xFFFFFFFFu;
    std::wstring strFilePath;
    DWORD dwReparseTag = 0;
    std::wstring strSubstituteName;  // "\??\Volume{GUID}\" for a mount point
    std::wstring strPrintName;
    DWORD bRelative = 0;

    // 0, E_INVALIDARG for a null path, or the error of reading the reparse data.
    DWORD Initialize(const wchar_t* path, BOOL readReparse);

    static DWORD GetFileAttribute(const wchar_t* path, DWORD* tag);
    static DWORD GetMountPointForVolume(std::vector<std::wstring>& mountPoints, const wchar_t* volume);
    static void GetAllPath(std::vector<std::wstring>& paths, const wchar_t* path);
    // By the "ChkMntMethod" of ".\CoreApi.ini" [Common]: 0 or empty the
    // shortest mount path, 1 the ancestors, others no check.
    static BOOL IsCircleReparse(const wchar_t* path);
    static BOOL IsCircleReparseBasedOnShortestMnt(const wchar_t* path);
    static BOOL IsCircleReparseBasedOnParentPath(const wchar_t* path);
};

}  // namespace coreapi
