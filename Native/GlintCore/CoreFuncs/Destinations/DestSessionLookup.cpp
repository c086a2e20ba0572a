// Finding a session's folder, and a session's disk file, on a destination
// chain: CQorGlintDev::GetSessPath, GetSigRootPath and FindVhdFile, and the
// export QxGetVhdPath through which BlockStore finds a parent disk that is no
// longer where its child recorded it.
#include <cwchar>

#include "CoreFuncsMain.h"
#include "Destinations/DestChain.h"
#include "Destinations/QorGlintDev.h"
#include "Destinations/SessionIndexFile.h"
#include "Errors.h"
#include "Files.h"
#include "Text.h"

namespace {

bool EndsWithSep(const std::wstring& s) { return !s.empty() && (s.back() == L'\\' || s.back() == L'/'); }

// The leading decimal number of a text, as _wtoi reads it (0 without digits).
DWORD LeadingNumber(const std::wstring& text) {
    uint64_t v = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') break;
        v = v * 10 + static_cast<uint64_t>(c - L'0');
        if (v > 0x7FFFFFFF) return 0x7FFFFFFF;
    }
    return static_cast<DWORD>(v);
}

}  // namespace

DWORD CQorGlintDev::GetSessPath(const std::vector<std::wstring>& folders, DWORD sessionNumber, std::wstring& path) {
    const wchar_t* fn = L"CQorGlintDev::GetSessPath";
    path.clear();
    for (const std::wstring& folder : folders) {
        const std::wstring indexFile = SessionIndexFilePath(folder, sessionNumber);
        std::wstring text;
        const DWORD rc = ReadSessionIndexText(indexFile, &text);
        if (rc == ERROR_INVALID_DATA) {
            Log().Log(kLogError, rc, L"%s: [%s] does not name a session folder of its destination", fn,
                      indexFile.c_str());
            continue;
        }
        if (rc) {
            Log().Log(kLogVerbose, rc, L"%s: CreateFileW[%s] failed", fn, indexFile.c_str());
            continue;
        }
        path = JoinSessionIndexText(folder, text);
        Log().Log(kLogInfo, 0, L"%s: Get session path[%s]", fn, path.c_str());
        return ERROR_SUCCESS;
    }
    const std::wstring number = plat::Format(L"S%010u", sessionNumber);
    Log().Log(kLogError, ERROR_NOT_FOUND, L"%s: Fail to get path for sess %s", fn, number.c_str());
    return ERROR_NOT_FOUND;
}

DWORD CQorGlintDev::GetSigRootPath(const std::wstring& path, std::wstring& folder) {
    const wchar_t* fn = L"CQorGlintDev::GetSigRootPath";
    folder.clear();
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    std::wstring candidate = path;
    while (!candidate.empty()) {
        if (IsBackupDev(candidate.c_str())) {
            folder = candidate;
            return ERROR_SUCCESS;
        }
        const size_t sep = candidate.find_last_of(L"\\/");
        if (sep == std::wstring::npos || sep == 0) break;
        candidate.resize(sep);
    }
    Log().Log(kLogError, ERROR_NOT_FOUND, L"%s: Cannot get current root path which contains BackupDev.sig from %s", fn,
              path.c_str());
    return ERROR_NOT_FOUND;
}

DWORD CQorGlintDev::FindVhdFile(const wchar_t* currentFile, const wchar_t* missingFile, std::wstring& found) {
    const wchar_t* fn = L"CQorGlintDev::FindVhdFile";
    found.clear();
    if (!currentFile || !*currentFile || !missingFile || !*missingFile) {
        Log().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input strCur or strFind is null", fn);
        return ERROR_INVALID_PARAMETER;
    }
    Log().Log(kLogInfo, 0, L"%s: Input current vhd[%s] Missing vhd[%s]", fn, currentFile, missingFile);
    const std::wstring missing = missingFile;
    const size_t nameSep = missing.find_last_of(L"\\/");
    const std::wstring fileName = nameSep == std::wstring::npos ? missing : missing.substr(nameSep + 1);
    // The name comes from a disk's header: it must stay a name, never a path.
    if (!plat::IsSingleComponent(fileName)) {
        Log().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: [%s] is not a file name", fn, fileName.c_str());
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring missingFolder = nameSep == std::wstring::npos ? std::wstring() : missing.substr(0, nameSep);
    const size_t folderSep = missingFolder.find_last_of(L"\\/");
    std::wstring sessionName = folderSep == std::wstring::npos ? missingFolder : missingFolder.substr(folderSep + 1);
    if (!sessionName.empty()) sessionName[0] = L'0';
    const DWORD sessionNumber = LeadingNumber(sessionName);

    const std::wstring current = currentFile;
    const size_t curSep = current.find_last_of(L"\\/");
    std::wstring root;
    DWORD rc = GetSigRootPath(curSep == std::wstring::npos ? current : current.substr(0, curSep), root);
    if (rc) return rc;
    std::vector<std::wstring> chain;
    rc = GetAllBackupDestinations(root.c_str(), chain);
    if (rc) Log().Log(kLogError, rc, L"%s: some error occurs in GetAllBackupDestinations", fn);
    Log().Log(kLogInfo, 0, L"%s: session number is %d", fn, sessionNumber);
    std::wstring sessionFolder;
    rc = GetSessPath(chain, sessionNumber, sessionFolder);
    if (rc) return rc;
    const std::wstring candidate = sessionFolder + (EndsWithSep(sessionFolder) ? L"" : L"\\") + fileName;
    if (!CheckFileExist(candidate)) {
        rc = GetLastError();
        Log().Log(kLogError, rc, L"%s: vhd file[%s] doesn't exist", fn, candidate.c_str());
        return rc ? rc : ERROR_FILE_NOT_FOUND;
    }
    Log().Log(kLogInfo, 0, L"%s: Find vhd file[%s]", fn, candidate.c_str());
    found = candidate;
    return ERROR_SUCCESS;
}

DWORD FindSessionFolderOnChain(const std::wstring& destination, DWORD sessionNumber, std::wstring* sessionFolder) {
    if (!sessionFolder) return ERROR_INVALID_PARAMETER;
    sessionFolder->clear();
    CQorGlintDev dev;
    std::vector<std::wstring> chain;
    const DWORD rc = dev.GetAllBackupDestinations(destination.c_str(), chain);
    if (rc)
        dev.Log().Log(kLogWarning, rc, L"%s: Fail to GetAllBackupDestinations[%s]", L"FindSessionFolderOnChain",
                      destination.c_str());
    if (chain.empty()) chain.push_back(destination);
    return dev.GetSessPath(chain, sessionNumber, *sessionFolder);
}

extern "C" DWORD QxGetVhdPath(const wchar_t* imagePath, const wchar_t* wantedPath, wchar_t* result, DWORD resultChars) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetVhdPath";
        if (!imagePath || !*imagePath || !wantedPath || !*wantedPath || !result || resultChars == 0)
            return ERROR_INVALID_PARAMETER;
        CQorGlintDev dev;
        std::wstring found;
        const DWORD rc = dev.FindVhdFile(imagePath, wantedPath, found);
        if (rc) {
            dev.Log().Log(kLogError, rc, L"%s: Fail to FindVhdFile[%s, %s]", fn, imagePath, wantedPath);
            return rc;
        }
        if (found.size() + 1 > resultChars) {
            dev.Log().Log(kLogError, ERROR_INSUFFICIENT_BUFFER, L"%s: [%s] does not fit the buffer", fn, found.c_str());
            return ERROR_INSUFFICIENT_BUFFER;
        }
        std::wmemcpy(result, found.c_str(), found.size() + 1);
        return ERROR_SUCCESS;
    });
}
