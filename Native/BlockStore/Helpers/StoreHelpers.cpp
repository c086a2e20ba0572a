// Shared services of the session store.
#include "Helpers/StoreHelpers.h"

#include <cmath>

#include "Errors.h"
#include "Files.h"
#include "Log/LogStream.h"
#include "SectorSize.h"
#include "Text.h"

std::wstring PurgeStopEventName(const std::wstring& lockName) {
    return lockName.empty() ? std::wstring(kPurgeStopEventName) : std::wstring(kPurgeStopEventName) + L"_" + lockName;
}

std::unique_ptr<plat::NamedEvent> CreateAccessableEvent(const std::wstring& lockName) {
    std::unique_ptr<plat::NamedEvent> event;
    const DWORD rc = plat::NamedEvent::Create(PurgeStopEventName(lockName), true, false, &event);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return nullptr;
    }
    return event;
}

std::unique_ptr<plat::NamedMutex> CreateAccessableMutex(const std::wstring& name, bool* owned) {
    std::unique_ptr<plat::NamedMutex> mutex;
    bool existed = false;
    const DWORD rc = plat::NamedMutex::Create(name, true, &mutex, &existed);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return nullptr;
    }
    if (owned) *owned = !existed;
    return mutex;
}

BOOL GetDestinationLockName(const std::wstring& path, std::wstring& name) {
    std::wstring copy = path.substr(0, std::min<size_t>(path.size(), 259));
    if (!copy.empty() && copy.back() == L'\\') copy.pop_back();
    const size_t sep = copy.rfind(L'\\');
    if (sep == std::wstring::npos) return FALSE;
    copy.resize(sep);
    // The folder itself names the destination: every path text that reaches
    // it (another case, a drive letter or a share mapped onto it, a POSIX
    // path) gives the same name. Only a folder that cannot be looked at is
    // named by its text.
    plat::FileInfo info;
    if (plat::Fs().GetInfo(copy, &info) == ERROR_SUCCESS && info.IsDirectory() && (info.device || info.inode)) {
        name = plat::Format(L"NOXDEST_%llX_%llX", static_cast<unsigned long long>(info.device),
                            static_cast<unsigned long long>(info.inode));
        return TRUE;
    }
    std::wstring out;
    for (wchar_t c : copy) {
        if (c == L':') continue;
        out += (c == L'\\' || c == L'/') ? L'_' : c;
    }
    name = plat::ToUpper(out);
    return TRUE;
}

DWORD GetBytesPerSector(const std::wstring& path) {
    DWORD bytes = 0;
    if (plat::GetVolumeSectorSize(path, &bytes) != ERROR_SUCCESS || bytes == 0) return 4096;
    return bytes;
}

DWORD SetFileLength(const std::wstring& path, ULONGLONG length) {
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(path, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &file);
    if (rc == ERROR_SUCCESS) rc = file->SetSize(length);
    return rc;
}

std::wstring FormatSizeText(ULONGLONG bytes) {
    unsigned shift = 0;
    while (shift < 60 && (bytes >> shift) != 0) shift += 10;
    if (shift < 20) return plat::Format(L"%I64d  B", static_cast<long long>(bytes));
    const ULONGLONG x = bytes >> (shift - 20);
    unsigned whole = static_cast<unsigned>(x >> 10);
    double fraction = static_cast<double>(x & 1023) * 100.0 / 1024.0;
    if (100.0 - fraction <= 0.5) {
        ++whole;
        fraction = 0;
    }
    const wchar_t unit = L" KMGTP"[(shift - 10) / 10];
    return plat::Format(L"%d.%02.0f %cB", static_cast<int>(whole), fraction, unit);
}

std::wstring FormatTimeText(DWORD seconds) {
    const unsigned hours = (seconds / 3600) & 0xFFFF;
    const unsigned minutes = (seconds / 60) % 60;
    const unsigned rest = seconds % 60;
    std::wstring text;
    if (hours != 0) text += plat::Format(L"%u%s ", hours, L" Hr");
    if (hours != 0 || minutes != 0) text += plat::Format(L"%u%s ", minutes, L" Min");
    text += plat::Format(L"%u%s ", rest, L" Sec");
    text.pop_back();
    return text;
}

void GetSystemErrorText(DWORD code, std::wstring& text) {
    const std::wstring message = ::GetErrorText(code);
    if (!message.empty()) text = message + L"\r\n";
}

std::wstring GetParentDirectory(const std::wstring& path) {
    const size_t sep = path.rfind(L'\\');
    return sep == std::wstring::npos ? std::wstring() : path.substr(0, sep);
}

DWORD CreateFolderRecursive(const wchar_t* path) {
    if (!path) return static_cast<DWORD>(E_INVALIDARG);
    return plat::CreateDirectoryTree(path);
}

CHelper& CHelper::Instance() {
    static CHelper* helper = new CHelper;  // lives as long as the library
    return *helper;
}

BOOL CHelper::IsNewError(DWORD code, const std::wstring& fileName) {
    const std::wstring lower = plat::ToLower(fileName);
    std::lock_guard<std::mutex> guard(m_lock);
    if (lower.empty()) return TRUE;
    auto it = m_lastFile.find(code);
    if (it != m_lastFile.end() && it->second == lower) return FALSE;
    m_lastFile[code] = lower;
    return TRUE;
}
