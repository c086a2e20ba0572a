/*
 * Builds the parent locators for a differencing disk's header and turns a relative locator back
 * into a full path. GenParentLocator does the writing: it takes both volume roots from
 * GetVhdVolumeRoot and the shared folders from GetCommonPathPrefix, then spells the relative text
 * as one "..\" for each folder to climb. ResolveRelative undoes this by cutting as many folders
 * off the child path. No state is kept between calls, and only the root lookup of a host path asks
 * the file system.
 */
#include "VhdParentPaths.h"

#include <cstring>
#include <vector>

#include "Files.h"
#include "Text.h"
#include "VhdHelpers.h"

namespace {

// A literal in the path's own character width.
template <class S>
S Literal(const char* narrow, const wchar_t* wide) {
    // The branch must be chosen at compile time: returning the wide literal as a std::string would
    // not compile.
    if constexpr (std::is_same_v<S, std::string>)
        return narrow;
    else
        return wide;
}

// Counts the "..\" steps, keeps the text after the last one, and cuts the child's file name plus
// one folder per step. With "..\S1\p.VHD" and child "C:\b\S2\c.VHD", n is 1, the child shrinks to
// "C:\b\S2" and then "C:\b", and the result is "C:\b\S1\p.VHD". On failure *result is left
// untouched.
template <class S>
BOOL ResolveRelative(const S& relative, const S& child, S* result, size_t capacity) {
    using Ch = typename S::value_type;
    const S up = Literal<S>("..\\", L"..\\");
    size_t n = 0;
    size_t lastUp = S::npos;
    for (size_t p = relative.find(up); p != S::npos; p = relative.find(up, p + up.size())) {
        ++n;
        lastUp = p;
    }
    S rest = lastUp == S::npos ? relative : relative.substr(lastUp + up.size());
    if (rest.size() >= 2 && rest.compare(0, 2, Literal<S>(".\\", L".\\")) == 0) rest.erase(0, 2);
    S buffer = child;
    size_t cut = buffer.rfind(static_cast<Ch>('\\'));
    if (cut == S::npos) return 0;
    buffer.resize(cut);
    for (size_t i = 0; i < n; ++i) {
        cut = buffer.rfind(static_cast<Ch>('\\'));
        if (cut == S::npos) return 0;
        buffer.resize(cut);
    }
    buffer += static_cast<Ch>('\\');
    buffer += rest;
    // The format's buffers hold the text and its terminating zero.
    if (buffer.size() + 1 > capacity) return 0;
    *result = buffer;
    return 1;
}

std::wstring RootOfParsed(const plat::ParsedPath& p) {
    switch (p.kind) {
        case plat::ParsedPath::Kind::Drive:
            return std::wstring(1, p.drive) + L":\\";
        case plat::ParsedPath::Kind::Share:
            // Here the backslashes stay part of the root text, which the caller compares without
            // case.
            if (p.server == L"?") return L"\\\\?\\" + p.share + L"\\";
            return L"\\\\" + plat::ToUpper(p.server) + L"\\" + plat::ToUpper(p.share) + L"\\";
        default:
            return std::wstring();
    }
}

std::wstring JoinPosix(const std::vector<std::wstring>& parts, size_t count) {
    std::wstring s = L"/";
    for (size_t i = 0; i < count; ++i) s += parts[i] + L"/";
    return s;
}

}  // namespace

// Each pass compares the whole text up to the next backslash, so a match covers all earlier
// components too. "C:\b\S2\c" and "C:\b\S1\p" match at "C:\" and "C:\b\", giving length 5 and
// count 2; the drive itself counts as a component.
size_t GetCommonPathPrefix(const std::wstring& a, const std::wstring& b, DWORD* count) {
    DWORD n = 0;
    size_t length = 0;
    size_t pa = a.find(L'\\');
    size_t pb = b.find(L'\\');
    while (pa != std::wstring::npos) {
        if (pb == std::wstring::npos || pa != pb) break;
        if (!plat::EqualsNoCase(std::wstring_view(a).substr(0, pa + 1), std::wstring_view(b).substr(0, pb + 1))) break;
        ++n;
        length = pa + 1;
        pa = a.find(L'\\', pa + 1);
        pb = b.find(L'\\', pb + 1);
    }
    if (count) *count = n;
    return length;
}

BOOL GetParentFilename(const std::string& relative, const std::string& childPath, std::string* result) {
    if (!result) return 0;
    return ResolveRelative(relative, childPath, result, VHD_PARENT_NAME_BYTES);
}

BOOL GetParentFilenameW(const std::wstring& relative, const std::wstring& childPath, std::wstring* result) {
    if (!result) return 0;
    return ResolveRelative(relative, childPath, result, VHD_PARENT_NAME_CHARS);
}

DWORD FileTimeToVHDTimeStamp(const FILETIME& fileTime) { return GetVHDTimeStamp(plat::FileTimeToUnixTime(fileTime)); }

bool GetVhdVolumeRoot(const std::wstring& path, std::wstring* root) {
    if (!root) return false;
    plat::ParsedPath p;
    if (plat::ParseWinPath(path, &p) != ERROR_SUCCESS) return false;
    if (p.kind == plat::ParsedPath::Kind::Relative) return false;
    if (p.kind != plat::ParsedPath::Kind::Posix) {
        *root = RootOfParsed(p);
        return true;
    }
    // A host path: the mount point is the highest folder still on the device of
    // the deepest part of the path that exists.
    size_t depth = p.parts.size();
    plat::FileInfo info;
    // The file may not exist yet, so components are dropped from the end until a folder answers;
    // depth 0 stands for "/".
    while (plat::Fs().GetInfo(JoinPosix(p.parts, depth), &info) != ERROR_SUCCESS) {
        if (depth == 0) return false;
        --depth;
    }
    const uint64_t device = info.device;
    // Climbs while the parent folder reports the same device. For a volume mounted at /mnt/v, the
    // step to /mnt/ shows another device and the root is "/mnt/v/".
    while (depth > 0) {
        plat::FileInfo up;
        if (plat::Fs().GetInfo(JoinPosix(p.parts, depth - 1), &up) != ERROR_SUCCESS || up.device != device) break;
        --depth;
    }
    *root = JoinPosix(p.parts, depth);
    return true;
}

bool HasNativeExtension(const std::wstring& path) {
    const size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos) return false;
    const size_t sep = path.find_last_of(L"\\/");
    // A dot before the last separator belongs to a folder name, not to an extension.
    if (sep != std::wstring::npos && sep > dot) return false;
    return plat::EqualsNoCase(std::wstring_view(path).substr(dot), L".Nox");
}

std::wstring ReplaceExtension(const std::wstring& text, const wchar_t* ext) {
    const size_t dot = text.rfind(L'.');
    if (dot == std::wstring::npos) return text;
    return text.substr(0, dot + 1) + ext;
}

std::string ReplaceExtensionA(const std::string& text, const char* ext) {
    const size_t dot = text.rfind('.');
    if (dot == std::string::npos) return text;
    return text.substr(0, dot + 1) + ext;
}

DWORD GenParentLocator(VHD_DYNAMIC_HEADER* header, bool nativeExtension, const std::wstring& childPath,
                       const std::wstring& parentPath, uint64_t locatorBase, BYTE* buffer) {
    if (!header || !buffer) return 0;
    // Cleared before any check, so a return of 0 after this point leaves no stale entries in the
    // header.
    std::memset(header->ParentLocatorEntries, 0, sizeof(header->ParentLocatorEntries));
    std::wstring childRoot, parentRoot;
    if (!GetVhdVolumeRoot(childPath, &childRoot) || !GetVhdVolumeRoot(parentPath, &parentRoot)) return 0;

    DWORD components = 0;
    const size_t common = GetCommonPathPrefix(childPath, parentPath, &components);
    // Equal roots are not enough: host paths written with forward slashes have no backslash
    // components, and so get absolute locators only.
    const bool hasRelative = plat::EqualsNoCase(childRoot, parentRoot) && components >= 1;

    std::wstring absolute = parentPath;
    std::wstring relative;
    if (hasRelative) {
        size_t levels = 0;
        // Backslashes left after the common part are the folders to climb. None means both files
        // share a folder, and the text becomes ".\p.VHD".
        for (size_t i = common; i < childPath.size(); ++i)
            if (childPath[i] == L'\\') ++levels;
        if (levels == 0) relative = L".\\";
        for (size_t i = 0; i < levels; ++i) relative += L"..\\";
        relative += parentPath.substr(common);
    }
    if (nativeExtension) {
        absolute = ReplaceExtension(plat::ToUpper(absolute), L"VHD");
        if (hasRelative) relative = ReplaceExtension(plat::ToUpper(relative), L"VHD");
    }

    struct Text {
        const char* code;
        bool wide;
        std::string bytes;  // without a terminator
    };
    std::vector<Text> texts;
    texts.push_back({"Wi2k", false, plat::ToUtf8(absolute)});
    if (hasRelative) texts.push_back({"Wi2r", false, plat::ToUtf8(relative)});
    texts.push_back({"W2ku", true, plat::ToUtf16LeBytes(absolute)});
    if (hasRelative) texts.push_back({"W2ru", true, plat::ToUtf16LeBytes(relative)});

    // Every slot keeps room for its terminating zero (two bytes for UTF-16).
    for (const Text& t : texts) {
        const size_t terminator = t.wide ? 2 : 1;
        // Checked for all texts before the buffer is touched. The limit is 511 bytes for narrow
        // text and 510 bytes, or 255 UTF-16 units, for wide.
        if (t.bytes.size() + terminator > VHD_LOCATOR_SLOT_SIZE) return 0;
    }
    std::memset(buffer, 0, VHD_LOCATOR_BUFFER_SIZE);
    for (size_t k = 0; k < texts.size(); ++k) {
        // Entries fill downwards from 7 while slots fill upwards, so the order of texts decides
        // both places.
        VHD_PARENT_LOCATOR& e = header->ParentLocatorEntries[7 - k];
        std::memcpy(e.PlatformCode, texts[k].code, 4);
        e.PlatformDataSpace = VHD_LOCATOR_SLOT_SIZE;
        // The length leaves out the terminating zero, which the cleared buffer supplies:
        // "C:\b\p.VHD" counts 10 bytes narrow and 20 wide.
        e.PlatformDataLength = static_cast<DWORD>(texts[k].bytes.size());
        e.Reserved = 0;
        e.PlatformDataOffset = locatorBase + VHD_LOCATOR_SLOT_SIZE * k;
        std::memcpy(buffer + VHD_LOCATOR_SLOT_SIZE * k, texts[k].bytes.data(), texts[k].bytes.size());
    }
    return static_cast<DWORD>(texts.size());
}
