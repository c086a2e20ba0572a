// The BLIHelper members that the index preparation of native images uses:
// moving an index file into an index folder, resuming a merge's index copy,
// the handle dump of a file held elsewhere and the destination chain.
#include <memory>
#include <mutex>
#include <vector>

#include "Errors.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/SafeFileOps.h"
#include "Helpers/StorePaths.h"
#include "Log/LogStream.h"
#include "Registry.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr DWORD kResumePiece = 1 << 20;
const wchar_t* const kDestChainKey = L"SOFTWARE\\ZQ\\Dest";

std::mutex g_destLock;
BLIHelper::PFN_GET_DESTINATIONS g_destOverride = nullptr;

// The chain as CoreFuncs records it for the machine (HKLM "SOFTWARE\ZQ\Dest":
// "number" and "Path0"...), taken only when root is one of its folders;
// otherwise the root is a chain of its own.
DWORD DefaultDestinations(const std::wstring& root, std::vector<std::wstring>& folders) {
    folders.clear();
    plat::RegKey key;
    DWORD count = 0;
    if (key.Open(HKEY_LOCAL_MACHINE, kDestChainKey, KEY_READ) == ERROR_SUCCESS &&
        plat::RegGetDword(key.get(), L"number", &count) == ERROR_SUCCESS && count <= 4096) {
        std::vector<std::wstring> listed;
        bool member = false;
        for (DWORD i = 0; i < count; ++i) {
            std::wstring path;
            if (plat::RegGetString(key.get(), plat::Format(L"Path%d", static_cast<int>(i)), &path) != ERROR_SUCCESS ||
                path.empty())
                continue;
            member |= plat::EqualsNoCase(WithoutSeparator(path), WithoutSeparator(root));
            listed.push_back(WithBackslash(path));
        }
        if (member) {
            folders = std::move(listed);
            return ERROR_SUCCESS;
        }
    }
    folders.push_back(WithBackslash(root));
    return ERROR_SUCCESS;
}

}  // namespace

DWORD BLIHelper::CopyAndDelete(const std::wstring& source, const std::wstring& target) {
    if (source.empty() || target.empty()) return ERROR_INVALID_PARAMETER;
    DWORD rc = plat::CopyWholeFile(source, target, false);
    if (rc == ERROR_SUCCESS) {
        // The copy is flushed; its name must also survive before the source goes.
        rc = plat::Fs().SyncDirectory(plat::ParentPath(target));
    }
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, 2)
            << "Copy file from : " << source << " to " << target << " failed, Error code: " << rc;
        return rc;
    }
    rc = plat::Fs().Delete(source);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
        CLogStream(__FUNCTION__, __LINE__, rc, 2) << "Delete file " << source << " failed, Error code:" << rc;
        return rc;
    }
    return ERROR_SUCCESS;
}

DWORD BLIHelper::ResumeFile(const std::wstring& target, const std::wstring& source, ULONGLONG startOffset) {
    plat::FileInfo sourceInfo, targetInfo;
    if (plat::Fs().GetInfo(source, &sourceInfo) != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_FILE_NOT_FOUND, 2) << source << " doesn't exist.";
        return ERROR_FILE_NOT_FOUND;
    }
    if (plat::Fs().GetInfo(target, &targetInfo) != ERROR_SUCCESS) {
        const DWORD rc = plat::CopyWholeFile(source, target, true);
        if (rc != ERROR_SUCCESS)
            CLogStream(__FUNCTION__, __LINE__, rc, 2)
                << "Copy file from : " << source << "to " << target << " failed, Error code: " << rc;
        return rc;
    }
    if (sourceInfo.size != targetInfo.size) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_FILE_NOT_FOUND, 2)
            << " Unmatch file size [" << source << ":" << sourceInfo.size << ", " << target << ":" << targetInfo.size
            << "]";
        return ERROR_FILE_NOT_FOUND;
    }
    if (startOffset > sourceInfo.size) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_FILE_NOT_FOUND, 2)
            << " The start offset beyond the end [" << startOffset << ", " << sourceInfo.size << "]";
        return ERROR_FILE_NOT_FOUND;
    }
    std::unique_ptr<plat::IFile> in, out;
    DWORD rc = plat::Fs().Open(source, plat::OpenMode::Read(), &in);
    if (rc == ERROR_SUCCESS)
        rc = plat::Fs().Open(target, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &out);
    std::vector<char> piece(kResumePiece);
    for (ULONGLONG offset = startOffset; rc == ERROR_SUCCESS && offset < sourceInfo.size;) {
        const size_t want = static_cast<size_t>(std::min<ULONGLONG>(kResumePiece, sourceInfo.size - offset));
        rc = plat::ReadExact(*in, offset, piece.data(), want);
        if (rc == ERROR_SUCCESS) rc = plat::WriteAll(*out, offset, piece.data(), want);
        offset += want;
    }
    if (rc == ERROR_SUCCESS) rc = out->Sync();
    if (rc != ERROR_SUCCESS)
        CLogStream(__FUNCTION__, __LINE__, rc, 2)
            << "Resume " << target << " from " << source << " failed, Error code:" << rc;
    return rc;
}

void BLIHelper::DumpHandles(const std::wstring& path) {
    DumpFileHandle(path);
    SYSTEMTIME t{};
    GetSystemTime(&t);
    std::wstring root, logs;
    if (GetInstallRoot(root) == ERROR_SUCCESS) {
        logs = root + L"Logs\\";
        plat::CreateDirectoryTree(root + L"Logs");
    }
    const std::wstring name = plat::Format(L"%sHandleDump-%04d%02d%02d-%02d%02d%02d-%03d", logs.c_str(), t.wYear,
                                           t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    const DWORD rc = plat::WriteFileAtomic(name, plat::ToUtf8(FileHandleListing(path)));
    if (rc != ERROR_SUCCESS)
        CLogStream(__FUNCTION__, __LINE__, rc, 2) << "Create file [" << name << "] failed, Error code:" << rc;
    else
        CLogStream(__FUNCTION__, __LINE__, 0, 2) << "dump handles to " << name;
}

DWORD BLIHelper::GetAllBackupDestinations(const std::wstring& root, std::vector<std::wstring>& folders) {
    folders.clear();
    if (root.empty()) return ERROR_INVALID_PARAMETER;
    PFN_GET_DESTINATIONS fn;
    {
        std::lock_guard<std::mutex> guard(g_destLock);
        fn = g_destOverride ? g_destOverride : &DefaultDestinations;
    }
    const DWORD rc = fn(root, folders);
    if (rc == ERROR_SUCCESS)
        for (auto& f : folders) f = WithBackslash(f);
    return rc;
}

BLIHelper::PFN_GET_DESTINATIONS BLIHelper::SetGetAllBackupDestinationsForTesting(PFN_GET_DESTINATIONS fn) {
    std::lock_guard<std::mutex> guard(g_destLock);
    const PFN_GET_DESTINATIONS previous = g_destOverride;
    g_destOverride = fn;
    return previous;
}
