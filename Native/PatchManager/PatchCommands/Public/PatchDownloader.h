// The downloader of the update commands: the abstract interface, its factory
// and the status record every step fills; the server test the update
// utility binds by name. The only downloader is the HTTP one (type 500).
#pragma once

#include <cstdint>
#include <string>

#include "WinTypes.h"

#pragma GCC visibility push(default)

// The outcome of a downloader's last step. The caller owns it.
struct DownloadRequestStatus {
    DWORD code = 0;                 // HTTP status, WinHTTP or system error, or download result
    std::wstring message;           // text for the user
    DWORD activityLevel = 0;        // 3 information, 5 error
    DWORD logToActivity = 0;        // 1: message goes to the activity log at activityLevel
    std::wstring result;            // "Success" or "Failed"
    std::wstring lastModifiedDate;  // yyyymmdd, only where the description library's check fills it
    std::wstring lastModifiedTime;  // hhmmss
};

class IDownloader {
public:
    IDownloader();
    IDownloader(const IDownloader&);
    IDownloader& operator=(const IDownloader&);
    virtual ~IDownloader();

    virtual DWORD CheckServerAvailability(DownloadRequestStatus* status) = 0;
    virtual DWORD ReservedA() = 0;
    virtual DWORD OpenSession() = 0;
    virtual DWORD Connect() = 0;
    virtual void ReservedB(void* unused) = 0;
    virtual DWORD ReservedC(void* unused) = 0;
    virtual DWORD ReservedD(void* unused) = 0;
    virtual DWORD OpenRequest(std::wstring verb, std::wstring objectName) = 0;
    virtual DWORD ReservedE(void* unused) = 0;
    virtual DWORD ReservedF(void* unused) = 0;
    virtual DWORD Initialise(DownloadRequestStatus* status, std::wstring remotePath) = 0;
    virtual DWORD DownloadFile(std::wstring remotePath, DownloadRequestStatus* status) = 0;
    virtual DWORD CloseAdminAccountToken() = 0;
    // Where the next DownloadFile goes: the local file to write, the command's
    // AvailableUpdateInfo.xml (whose presence decides whether an unchanged
    // description library is fetched) and the most bytes the file may have
    // (UINT64_MAX: none declared). Empty paths: those the remote path and the
    // current product give. Kept for every later transfer until set again.
    // After the 14 operations above, whose order stays; a downloader with no
    // use for it keeps this one, which ignores it.
    virtual void SetDownloadTarget(const std::wstring& localFile, const std::wstring& descriptionInfo,
                                   uint64_t maxBytes);
};

class CDownloadManager {
public:
    CDownloadManager();
    CDownloadManager(const CDownloadManager&);
    CDownloadManager& operator=(const CDownloadManager&);
    virtual ~CDownloadManager();

    // Type 500: a new HTTP downloader (the caller deletes it); any other type,
    // or no memory: null.
    IDownloader* CreateDownloader(int type);
};

extern "C" {
// The availability test with server and proxy from the caller: 21 a server
// answered, 22 none did, 0 the test could not run (no admin account).
int IS_SERVER_AVBL(DownloadRequestStatus* status, const wchar_t* pathOnSource, DWORD serverType,
                   const wchar_t* serverName, const wchar_t* serverPort, const wchar_t* proxyServer,
                   const wchar_t* proxyPort, const wchar_t* proxyUser, const wchar_t* proxyPassword);
// 0 when the server answered for the file (200 or 404), else 2.
int IS_SERVER_AVBL2(const wchar_t* pathOnSource, DWORD serverType, const wchar_t* serverName, const wchar_t* serverPort,
                    const wchar_t* proxyServer, const wchar_t* proxyPort, const wchar_t* proxyUser,
                    const wchar_t* proxyPassword);
}

#pragma GCC visibility pop
