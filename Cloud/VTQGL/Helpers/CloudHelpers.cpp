#include "CloudHelpers.h"

#include <sstream>

#include "Files.h"
#include "Module.h"
#include "NameMatch.h"
#include "Process.h"

std::wstring ToWString(const std::wstring& text) {
    std::wostringstream out;
    out << text;
    return out.str();
}
std::wstring IntToWString(int32_t value) { return std::to_wstring(value); }
std::wstring UIntToWString(uint32_t value) { return std::to_wstring(value); }
std::wstring UInt64ToWString(uint64_t value) { return std::to_wstring(value); }
std::wstring Int64ToWString(int64_t value) { return std::to_wstring(value); }
std::wstring WCharsToWString(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

static bool EndsWithSeparator(const std::wstring& path) {
    return !path.empty() && (path.back() == L'\\' || path.back() == L'/');
}

void DiscardCacheFile(const std::wstring& path) { (void)::DeleteFileW(path); }

bool FileExists(const std::wstring& path) {
    if (path.empty() || EndsWithSeparator(path)) return false;
    std::wstring leaf = plat::FileNamePart(path);
    if (!HasWildcards(leaf)) {
        plat::FileInfo info;
        return plat::Fs().GetInfo(path, &info) == ERROR_SUCCESS;
    }
    std::vector<plat::DirEntry> entries;
    if (plat::Fs().List(plat::ParentPath(path), &entries) != ERROR_SUCCESS) return false;
    for (const auto& e : entries)
        if (MatchesSearchPattern(e.name, leaf)) return true;
    return false;
}

template <class List>
static void SplitInto(const std::wstring& text, wchar_t separator, List& pieces) {
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::wstring::npos; at = text.find(separator, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    pieces.push_back(text.substr(start));
}
void SplitString(const std::wstring& text, wchar_t separator, std::list<std::wstring>& pieces) {
    SplitInto(text, separator, pieces);
}
void SplitString(const std::wstring& text, wchar_t separator, std::vector<std::wstring>& pieces) {
    SplitInto(text, separator, pieces);
}

static std::wstring TrimTrailingSeparators(std::wstring path) {
    while (path.size() > 1 && EndsWithSeparator(path)) path.pop_back();
    return path;
}

std::wstring GetModuleFolder() {
    // Found by its own file name, as the library was; a copy under another name
    // falls back to the temporary folder.
    std::wstring module = plat::FindLoadedModule(L"CloudGate");
    if (!module.empty()) return plat::ParentPath(module);
    std::wstring temp;
    if (!plat::GetEnv(L"TMPDIR", &temp) || temp.empty()) temp = L"/tmp";
    return TrimTrailingSeparators(temp);
}
