#include "Destinations/SessionIndexFile.h"

#include <cstring>
#include <string>

#include "Errors.h"
#include "Files.h"
#include "Text.h"

namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool ParseTenDigits(const std::wstring& text, size_t at, uint32_t* number) {
    if (text.size() < at + 10) return false;
    uint64_t value = 0;
    for (size_t i = at; i < at + 10; ++i) {
        if (text[i] < L'0' || text[i] > L'9') return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - L'0');
    }
    if (value > 0xFFFFFFFFull) return false;
    *number = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

std::wstring SessionIndexFilePath(const std::wstring& folder, uint32_t sessionNumber) {
    return plat::JoinPath(plat::JoinPath(folder, L"Index"), plat::Format(L"S%010u.idx", sessionNumber));
}

bool ParseSessionFolderName(const std::wstring& name, uint32_t* sessionNumber) {
    uint32_t number = 0;
    if (name.size() != 11 || (name[0] != L'S' && name[0] != L's') || !ParseTenDigits(name, 1, &number)) return false;
    if (sessionNumber) *sessionNumber = number;
    return true;
}

bool ParseSessionIndexFileName(const std::wstring& name, uint32_t* sessionNumber) {
    if (name.size() != 15 || !plat::EqualsNoCase(name.substr(11), L".idx")) return false;
    return ParseSessionFolderName(name.substr(0, 11), sessionNumber);
}

bool IsSessionIndexTextContained(const std::wstring& text) {
    size_t start = 0;
    if (!text.empty() && IsSep(text[0])) start = 1;  // "\VStore\S..." is relative to the root too
    const std::wstring rel = text.substr(start);
    return plat::IsContainedRelativePath(rel) && rel.find_first_not_of(L"\\/.") != std::wstring::npos;
}

DWORD ReadSessionIndexText(const std::wstring& indexFile, std::wstring* text, size_t maxBytes) {
    if (!text) return ERROR_INVALID_PARAMETER;
    text->clear();
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::Read();
    mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    DWORD rc = plat::Fs().Open(indexFile, mode, &file);
    if (rc) return rc;
    std::string buffer(maxBytes, '\0');
    size_t done = 0;
    rc = file->ReadAt(0, buffer.data(), buffer.size(), &done);
    if (rc) return rc;
    std::wstring value = plat::FromUtf16LeBytes(buffer.data(), done & ~size_t{1});
    const size_t nul = value.find(L'\0');
    if (nul != std::wstring::npos) value.resize(nul);
    if (!IsSessionIndexTextContained(value)) return ERROR_INVALID_DATA;
    // The text names the folder of the session the file is named after
    // ("Index\S0000000004.idx" -> "...\S0000000004"): an index file copied
    // or planted from another session would hand out that session's data.
    const std::wstring fileName = plat::FileNamePart(indexFile);
    std::wstring last = value;
    while (!last.empty() && IsSep(last.back())) last.pop_back();
    const size_t sep = last.find_last_of(L"\\/");
    if (sep != std::wstring::npos) last.erase(0, sep + 1);
    if (!plat::EqualsNoCase(last, fileName.substr(0, fileName.find(L'.')))) return ERROR_INVALID_DATA;
    *text = std::move(value);
    return ERROR_SUCCESS;
}

std::wstring JoinSessionIndexText(const std::wstring& folder, const std::wstring& text) {
    if (folder.empty() || IsSep(folder.back()) || (!text.empty() && IsSep(text[0]))) return folder + text;
    return folder + L"\\" + text;
}
