#include "Commands/CommandSupport.h"

#include <cstdlib>
#include <cwchar>
#include <new>
#include <vector>

#include "Activity/StoredUpdateText.h"
#include "Download/HttpDownloader.h"
#include "Files.h"
#include "Ini.h"
#include "PatchActivity.h"
#include "PatchCommandsGlobals.h"
#include "PatchFiles.h"
#include "PatchLog.h"
#include "PatchPaths.h"
#include "PatchSettings.h"
#include "Paths/StatusPaths.h"
#include "Settings/UpdateKeys.h"
#include "Text.h"
#include "XmlHelpers.h"

namespace patch {

bool StagingServer(const wchar_t* settingsPath) {
    return static_cast<INT>(plat::GetPrivateProfileInt(L"DownloadServer", L"ServerType", -1, settingsPath)) != 0;
}

std::wstring ProductFolder(const wchar_t* pathOnSource) {
    std::wstring folder;
    if (!ProductFolderFirstForm(pathOnSource ? pathOnSource : L"", &folder)) folder.clear();
    return folder;
}

std::wstring RemoteFolder(bool staging, const wchar_t* pathOnSource) {
    if (!staging) return pathOnSource ? pathOnSource : L"";
    std::wstring remote = std::wstring(kUpdatesFolderName) + L"/";
    const std::wstring folder = ProductFolder(pathOnSource);
    if (!folder.empty()) remote += folder + L"/";
    return remote;
}

bool CommandFilePath(const std::wstring& componentWord, const wchar_t* name, wchar_t* out) {
    out[0] = L'\0';
    if (!componentWord.empty() && !plat::IsSingleComponent(componentWord)) return false;
    wchar_t folder[MAX_PATH];
    if (!GetKROPath(folder)) return false;
    std::wstring path = folder;
    if (!componentWord.empty()) path += componentWord + L"\\";
    path += name;
    if (path.size() > 259) return false;
    CopyPath(out, path);
    return true;
}

bool CommandFilePaths(const std::wstring& componentWord, wchar_t* available, wchar_t* downloaded, wchar_t* status) {
    return CommandFilePath(componentWord, L"AvailableUpdateInfo.xml", available) &&
           CommandFilePath(componentWord, L"AlreadyDownloadedUpdateInfo.xml", downloaded) &&
           (!status || CommandFilePath(componentWord, L"Status.xml", status));
}

int DownloaderType(const wchar_t* protocol) {
    return plat::EqualsNoCase(protocol, L"FTP") ? 502 : plat::EqualsNoCase(protocol, L"HTTP") ? 500 : 501;
}

IDownloader* NewDownloader(int type, const wchar_t* warning) {
    CDownloadManager manager;
    IDownloader* downloader = manager.CreateDownloader(type);
    if (!downloader) WriteDebugMessages(2, L"%s", warning);
    return downloader;
}

int ReplaceDownloader(IDownloader** held, int type, const wchar_t* warning) {
    try {
        delete *held;
        *held = nullptr;
        *held = NewDownloader(type, warning);
        return *held ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

bool ReadCommandFolders(wchar_t* pathOnSource, wchar_t* settingsFile, wchar_t* managerFolder) {
    (void)GetPathOnSource(pathOnSource);
    return GetKROSettingsINIPath(settingsFile) && GetKROPath(managerFolder);
}

bool RequireXmlFile(const wchar_t* path, bool quietWhenMissing) {
    if (CFileManager::IsFileAlreadyExists(std::wstring(path)) != FM_EXISTS) {
        WriteDebugMessages(0, L"Failed to locate file: %s", path);
        if (!quietWhenMissing) WriteActivityLog(5, 512, path);
        return false;
    }
    XmlRef<IXMLDOMDocument> doc(XmlLoadFromFile(path));
    if (!doc) {
        WriteDebugMessages(0, L"File %s is corrupted.", path);
        WriteActivityLog(5, 514, path);
        return false;
    }
    return true;
}

bool InProductUpdatesFolder(const std::wstring& path) {
    wchar_t folder[MAX_PATH] = {};
    if (!GetEncryptedLocalAvailableXMLFilePath(folder)) return false;
    const size_t n = std::wcslen(folder);
    if (path.size() <= n || !plat::EqualsNoCase(std::wstring_view(path).substr(0, n), folder)) return false;
    const std::wstring name = path.substr(n);
    return plat::IsSingleComponent(name) && name.find_first_of(L"\\/") == std::wstring::npos;
}

wchar_t* DigestOfFile(CCryptography* cryptography, const wchar_t* path) {
    if (!cryptography || !path || CFileManager::IsFileAlreadyExists(std::wstring(path)) != FM_EXISTS) return nullptr;
    CFileManager file(path);
    wchar_t mode[] = L"rb";
    if (file.OpenFile(mode) != FM_OPENED) return nullptr;
    uint64_t size = 0;
    if (file.IsFileAlreadyExists(&size) != FM_EXISTS) return nullptr;
    if (size > 0xFFFFFFFFull) {
        // The digest takes a 32-bit length: a larger file would be digested in part.
        WriteDebugMessages(2, L"Failed to calculate checksum: In sufficient memory to read file.");
        return nullptr;
    }
    auto* data = static_cast<unsigned char*>(std::calloc(size ? static_cast<size_t>(size) : 1, 1));
    if (!data) {
        WriteDebugMessages(2, L"Failed to calculate checksum: In sufficient memory to read file.");
        return nullptr;
    }
    int64_t read = 0;
    const int answer = size ? file.ReadFile(data, static_cast<int64_t>(size), read) : FM_READ;
    file.Close();
    if (answer != FM_READ) {
        WriteDebugMessages(2, L"Failed to calculate checksum: File read failed with error [%d].", answer);
        std::free(data);
        return nullptr;
    }
    auto* out = static_cast<wchar_t*>(std::calloc(50, sizeof(wchar_t)));
    if (!out || !cryptography->GetFileCheckSum(data, static_cast<DWORD>(size), out)) {
        WriteDebugMessages(2, L"Failed to calculate checksum");
        std::free(out);
        out = nullptr;
    }
    std::free(data);
    return out;
}

void JobText(wchar_t (&out)[256], DWORD id, const wchar_t* argument) {
    if (!argument) {
        // No insert to give: the text as it is stored.
        std::wstring stored;
        CopyRecordText(out, StoredUpdateText(id, &stored) ? stored.c_str() : L"");
        return;
    }
    wchar_t text[MAX_PATH] = {};
    if (!GetVantorMessageFromUpdateTexts(text, id, argument)) text[0] = L'\0';
    CopyRecordText(out, text);
}

void ReportJob(JobInfo& job) {
    if (g_pfnPatchManagerServiceCallBack) (void)g_pfnPatchManagerServiceCallBack(&job);
}

}  // namespace patch
