#include "Merge/MergeMarks.h"

#include <cwctype>
#include <vector>

#include "Errors.h"
#include "Files.h"
#include "Log/LogStream.h"
#include "Text.h"

namespace {

constexpr size_t kMinNameMarkBytes = 48;
constexpr size_t kMaxNameMarkBytes = 3 * 32768 * 2;
constexpr ULONGLONG kAllOnes = ~0ull;

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
    const std::wstring p(prefix);
    return text.size() >= p.size() && plat::EqualsNoCase(text.substr(0, p.size()), p);
}

}  // namespace

bool DiskNumberOfImagePath(const std::wstring& imagePath, DWORD* diskNumber) {
    const std::wstring name = plat::FileNamePart(imagePath);
    if (name.size() < 14 || !StartsWithNoCase(name, L"disk")) return false;
    unsigned long long value = 0;
    for (size_t i = 4; i < 14; ++i) {
        if (!std::iswdigit(name[i])) return false;
        value = value * 10 + static_cast<unsigned>(name[i] - L'0');
    }
    if (value > 0xFFFFFFFFull) return false;
    *diskNumber = static_cast<DWORD>(value);
    return true;
}

BOOL IsMergeJobCrashFlagExist(const std::wstring& imagePath) {
    DWORD disk = 0;
    if (!DiskNumberOfImagePath(imagePath, &disk)) {
        CLogStream(__FUNCTION__, __LINE__, 0, 2) << "Full VHD Path " << imagePath << " is invalid.";
        return FALSE;
    }
    return plat::PathExists(imagePath + L".crh") ? TRUE : FALSE;
}

DWORD CVhdNameMark::GetVhdMarkFileName(const std::wstring& imagePath, std::wstring& markPath) {
    markPath.clear();
    DWORD disk = 0;
    if (!DiskNumberOfImagePath(imagePath, &disk)) return ERROR_INVALID_PARAMETER;
    const std::wstring folder = plat::ParentPath(imagePath);
    const std::wstring prefix = plat::Format(L"disk%010u-", disk);
    std::vector<plat::DirEntry> entries;
    const DWORD rc = plat::Fs().List(folder, &entries);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) return rc;
    for (const plat::DirEntry& e : entries) {
        // "disk%010u-*-*": the prefix, then text with one more "-" in it.
        if (e.info.IsDirectory() || !StartsWithNoCase(e.name, prefix.c_str())) continue;
        if (e.name.find(L'-', prefix.size()) == std::wstring::npos) continue;
        markPath = plat::JoinPath(folder, e.name);
        return ERROR_SUCCESS;
    }
    markPath = plat::JoinPath(folder, plat::Format(L"disk%010u-0-0", disk));
    return ERROR_FILE_NOT_FOUND;
}

DWORD CVhdNameMark::GetName(const std::wstring& imagePath, std::wstring& tempImagePath, std::wstring& movedImageName,
                            std::wstring& tempIndexPath) {
    tempImagePath.clear();
    movedImageName.clear();
    tempIndexPath.clear();
    std::wstring mark;
    DWORD rc = GetVhdMarkFileName(imagePath, mark);
    if (rc != ERROR_SUCCESS) return rc;
    ULONGLONG size = 0;
    rc = plat::GetFileSize64(mark, &size);
    if (rc != ERROR_SUCCESS) return rc;
    if (size < kMinNameMarkBytes || size > kMaxNameMarkBytes) return ERROR_INVALID_DATA;
    std::string bytes;
    rc = plat::ReadWholeFile(mark, &bytes);
    if (rc != ERROR_SUCCESS) return rc;
    if (bytes.size() < kMinNameMarkBytes || bytes.size() > kMaxNameMarkBytes) return ERROR_INVALID_DATA;
    std::wstring names[3];
    size_t at = 0;
    for (std::wstring& name : names) {
        size_t end = at;
        while (end + 1 < bytes.size() && (bytes[end] != 0 || bytes[end + 1] != 0)) end += 2;
        if (end + 1 >= bytes.size()) return ERROR_INVALID_DATA;
        name = plat::FromUtf16LeBytes(bytes.data() + at, end - at);
        at = end + 2;
    }
    tempImagePath = names[0];
    movedImageName = names[1];
    tempIndexPath = names[2];
    return ERROR_SUCCESS;
}

DWORD CVhdProcessCheckPoint::GetProcess(const std::wstring& imagePath, ULONGLONG& blocksMerged,
                                        ULONGLONG& dataSize) {
    const std::wstring path = imagePath + L".mta";
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(path, plat::OpenMode::Read(), &file);
    if (rc != ERROR_SUCCESS) return rc;
    ULONGLONG size = 0;
    rc = file->GetSize(&size);
    if (rc != ERROR_SUCCESS) return rc;
    if (size < 16) {
        blocksMerged = kAllOnes;
        dataSize = kAllOnes;
        return ERROR_SUCCESS;
    }
    ULONGLONG values[2] = {0, 0};
    rc = plat::ReadExact(*file, 0, values, sizeof(values));
    if (rc != ERROR_SUCCESS) return rc;
    blocksMerged = values[0];
    dataSize = values[1];
    return ERROR_SUCCESS;
}
