// The BLIHelper members that the index preparation of native images uses:
// moving an index file into an index folder, resuming a merge's index copy,
// the handle dump of a file held elsewhere and the destination chain.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/SafeFileOps.h"
#include "Helpers/StorePaths.h"
#include "Log/LogStream.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr DWORD kResumePiece = 1 << 20;
// An empty chain, as the chain lookups report it.
constexpr DWORD kEmptyChain = 0xFFFFFFFF;

std::mutex g_destLock;
BLIHelper::PFN_GET_DESTINATIONS g_destOverride = nullptr;

// The chain as CoreFuncs' QxGetAllBackupDestinations gives it (the folders
// linked through their destination signatures, or the machine's chain list
// when root is one of its folders): a block of zero-terminated folders ended
// by an empty one, from the C run time's heap. The walk stops at the first
// empty folder or where the next one would start at the block's last unit.
DWORD DefaultDestinations(const std::wstring& root, std::vector<std::wstring>& folders) {
    wchar_t* list = nullptr;
    DWORD chars = 0;
    const DWORD rc = QxGetAllBackupDestinations(root.c_str(), &list, &chars);
    std::unique_ptr<wchar_t, decltype(&std::free)> owned(list, &std::free);
    if (rc != ERROR_SUCCESS) return rc;
    if (!list) return kEmptyChain;
    for (DWORD at = 0; at + 1 < chars && list[at] != L'\0';) {
        const wchar_t* const begin = list + at;
        const wchar_t* end = std::find(begin, static_cast<const wchar_t*>(list + chars), L'\0');
        folders.emplace_back(begin, end);
        at = static_cast<DWORD>(end - list) + 1;
    }
    return folders.empty() ? kEmptyChain : ERROR_SUCCESS;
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
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "Copy file from : " << source << " to " << target << " failed, Error code: " << rc;
        return rc;
    }
    rc = plat::Fs().Delete(source);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Delete file " << source << " failed, Error code:" << rc;
        return rc;
    }
    return ERROR_SUCCESS;
}

DWORD BLIHelper::ResumeFile(const std::wstring& target, const std::wstring& source, ULONGLONG startOffset) {
    plat::FileInfo sourceInfo, targetInfo;
    if (plat::Fs().GetInfo(source, &sourceInfo) != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_FILE_NOT_FOUND, kLogInfo) << source << " doesn't exist.";
        return ERROR_FILE_NOT_FOUND;
    }
    if (plat::Fs().GetInfo(target, &targetInfo) != ERROR_SUCCESS) {
        const DWORD rc = plat::CopyWholeFile(source, target, true);
        if (rc != ERROR_SUCCESS)
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Copy file from : " << source << "to " << target << " failed, Error code: " << rc;
        return rc;
    }
    if (sourceInfo.size != targetInfo.size) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_FILE_NOT_FOUND, kLogInfo)
            << " Unmatch file size [" << source << ":" << sourceInfo.size << ", " << target << ":" << targetInfo.size
            << "]";
        return ERROR_FILE_NOT_FOUND;
    }
    if (startOffset > sourceInfo.size) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_FILE_NOT_FOUND, kLogInfo)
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
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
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
        (void)plat::CreateDirectoryTree(root + L"Logs");  // a dump that cannot be written is only missed
    }
    const std::wstring name = plat::Format(L"%sHandleDump-%04d%02d%02d-%02d%02d%02d-%03d", logs.c_str(), t.wYear,
                                           t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    const DWORD rc = plat::WriteFileAtomic(name, plat::ToUtf8(FileHandleListing(path)));
    if (rc != ERROR_SUCCESS)
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Create file [" << name << "] failed, Error code:" << rc;
    else
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "dump handles to " << name;
}

DWORD BLIHelper::GetAllBackupDestinations(const std::wstring& root, std::vector<std::wstring>& folders) {
    if (root.empty()) return ERROR_INVALID_PARAMETER;
    PFN_GET_DESTINATIONS fn;
    {
        std::lock_guard<std::mutex> guard(g_destLock);
        fn = g_destOverride ? g_destOverride : &DefaultDestinations;
    }
    std::vector<std::wstring> chain;
    const DWORD rc = fn(root, chain);
    if (rc == kEmptyChain || (rc == ERROR_SUCCESS && chain.empty())) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Path " << root << "is a invalid destination";
        return kEmptyChain;
    }
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "QxGetAllBackupDestinations[" << root << "] failed, Error code:" << rc;
        return rc;
    }
    for (const std::wstring& folder : chain) folders.push_back(WithBackslash(folder));
    return ERROR_SUCCESS;
}

BLIHelper::PFN_GET_DESTINATIONS BLIHelper::SetGetAllBackupDestinationsForTesting(PFN_GET_DESTINATIONS fn) {
    std::lock_guard<std::mutex> guard(g_destLock);
    const PFN_GET_DESTINATIONS previous = g_destOverride;
    g_destOverride = fn;
    return previous;
}
