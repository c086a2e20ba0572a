/*
 * Maps source paths to their cloud and local catalog places and back, creates local folders and
 * reports cloud failures. Both directory builders cut the file name and drop colons, because a
 * drive becomes a plain folder there; SourcePathOfCloudPath puts the colon back. The path
 * functions work on text alone, whereas the folder walk touches the file system and the error
 * functions write to the log and activity messages.
 */
#include "Paths/ArchivePaths.h"

#include "Files.h"
#include "Log/Activity.h"
#include "Log/ArchiveLog.h"
#include "SystemInfo.h"
#include "Text.h"

namespace archive {
namespace {

std::wstring WithoutColons(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text)
        if (c != L':') out.push_back(c);
    return out;
}

}  // namespace

// A component is stored when a separator ends it, so the last one needs the push after the loop;
// "\\N\C/d" gives N, C, d.
std::vector<std::wstring> SplitPathComponents(const std::wstring& path) {
    std::vector<std::wstring> parts;
    std::wstring current;
    for (wchar_t c : path) {
        if (c == L'\\' || c == L'/') {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

std::wstring FileNameOf(const std::wstring& path) {
    size_t pos = path.rfind(L'\\');
    return pos == std::wstring::npos ? path : path.substr(pos + 1);
}

// Only '\' counts here, unlike in SplitPathComponents: "C:/d/a" comes back whole.
std::wstring DirectoryOf(const std::wstring& path) {
    size_t pos = path.rfind(L'\\');
    return pos == std::wstring::npos ? path : path.substr(0, pos);
}

std::wstring HostNodeName() {
    std::wstring name = JobInterfaceHostName();
    return name.empty() ? plat::GetComputerName() : name;
}

std::wstring NodeNameOr(const std::wstring& sessionNode) { return sessionNode.empty() ? HostNodeName() : sessionNode; }

// With node N, C:\data\a.txt gives \\N\C\data; the caller appends the separator and file name.
std::wstring CloudDirectoryOf(const std::wstring& node, const std::wstring& sourcePath) {
    return L"\\\\" + node + L"\\" + WithoutColons(DirectoryOf(sourcePath));
}

std::wstring LocalCatalogDirectoryOf(const std::wstring& install, const std::wstring& node, const std::wstring& guid,
                                     const std::wstring& sourcePath) {
    std::wstring out = install + L"\\Catalog\\" + node;
    if (!guid.empty()) out += L"\\" + guid;
    return out + L"\\" + WithoutColons(DirectoryOf(sourcePath));
}

std::wstring CloudNodePath(const std::wstring& name) { return L"\\\\" + HostNodeName() + L"\\" + name; }

int SourcePathOfCloudPath(const std::wstring& cloudPath, std::wstring* source) {
    source->clear();
    size_t first = cloudPath.find(L'\\');
    if (first == std::wstring::npos || first + 2 > cloudPath.size()) return 1;
    // Starting two past the first '\' steps over the leading pair. In \\N\C\d\a.txt.3.NoxF the
    // node ends at index 3 and the drive at 5, giving "C:" and the rest "\d\a.txt.3.NoxF".
    size_t nodeEnd = cloudPath.find(L'\\', first + 2);
    if (nodeEnd == std::wstring::npos) return 1;
    size_t driveEnd = cloudPath.find(L'\\', nodeEnd + 1);
    if (driveEnd == std::wstring::npos) return 1;
    std::wstring out = cloudPath.substr(nodeEnd + 1, driveEnd - nodeEnd - 1) + L":";
    std::wstring rest = cloudPath.substr(driveEnd);
    size_t lastDot = cloudPath.rfind(L'.');
    if (lastDot == std::wstring::npos || lastDot < driveEnd) return 1;
    std::wstring ext = cloudPath.substr(lastDot + 1);
    size_t restDot = rest.rfind(L'.');
    if (plat::EqualsNoCase(ext, L"NoxM")) {
        out += rest.substr(0, restDot);
    } else if (plat::EqualsNoCase(ext, L"NoxF")) {
        // A version's metadata name carries two suffixes, so the cut is at the dot before the
        // last: "\d\a.txt.3.NoxF" becomes "\d\a.txt". The master's name loses just one.
        size_t before = restDot == 0 ? std::wstring::npos : rest.rfind(L'.', restDot - 1);
        if (before == std::wstring::npos) return 1;
        out += rest.substr(0, before);
    } else {
        out += rest;
    }
    *source = out;
    return 0;
}

bool EqualsNoCaseText(const std::wstring& a, const std::wstring& b) { return plat::ToLower(a) == plat::ToLower(b); }

bool CreateLocalDirectoryTree(const std::wstring& localPath) {
    plat::FileInfo info;
    if (plat::Fs().GetInfo(localPath, &info) == ERROR_SUCCESS) return true;
    // The missing levels, deepest first; created from the top down.
    std::vector<std::wstring> missing;
    std::wstring level = localPath;
    // Climbs until a level exists, the text runs out or a parent equals its child, which would
    // otherwise loop forever. The length bound also ends the climb, so an overlong path creates
    // nothing.
    while (!level.empty() && level.size() < 32767) {
        while (!level.empty() && (level.back() == L'\\' || level.back() == L'/')) level.pop_back();
        if (level.empty() || plat::Fs().GetInfo(level, &info) == ERROR_SUCCESS) break;
        missing.push_back(level);
        std::wstring parent = plat::ParentPath(level);
        if (parent == level) break;
        level = parent;
    }
    // With C:\a present and C:\a\b\c wanted, the list holds c then b; reading it backwards creates
    // b first, since a folder needs its parent. True does not prove the folder exists: a caller
    // learns of a failed level only when using it.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        DWORD rc = plat::Fs().CreateDirectory(*it);
        ArchLog(kLogDetail, L"Directory %s Created ,Error[%d]\n", it->c_str(), static_cast<int>(rc));
    }
    return true;
}

bool IsSafeComponent(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    // A wstring can hold a NUL in its middle, where code reading c_str() would stop and see a
    // shorter name.
    for (wchar_t c : name)
        if (c == L'\\' || c == L'/' || c == L':' || c == 0) return false;
    return true;
}

void LogCloudError(int32_t code) {
    switch (code) {
        case 406:
            ArchLog(kLogError, L"HTTP Error RetCode: %d\n", code);
            break;
        case 601:
            ArchLog(kLogError, L"Not enough space in the destination\n");
            break;
        case 605:
            ArchLog(kLogError, L"Network is not available\n");
            break;
        default:
            ArchLog(kLogError, L"VTQError RetCode: %d\n", code);
            break;
    }
}

// The message argument depends on the code: 601 and 605 carry the source path, while 406 and
// unlisted codes carry the number, so the file is not named for those.
void ReportCloudError(int32_t code, const std::wstring& sourcePath) {
    LogCloudError(code);
    switch (code) {
        case 406:
            ReportActivity(kSeverityError, 7755, static_cast<DWORD>(406));
            break;
        case 601:
            ReportActivity(kSeverityError, 7752, sourcePath.c_str());
            break;
        case 605:
            ReportActivity(kSeverityError, 7753, sourcePath.c_str());
            break;
        default:
            ReportActivity(kSeverityError, 7709, static_cast<DWORD>(code));
            break;
    }
}

}  // namespace archive
