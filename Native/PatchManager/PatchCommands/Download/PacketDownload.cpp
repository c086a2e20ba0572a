// The download of one file: attempts of session, connection and request on
// the calling thread, the body read packet by packet by a worker thread that
// appends it to the local file, time-outs, retries and the Range request
// that continues an interrupted file.
//
// The worker is always joined before the local file is closed or deleted and
// before the next attempt starts, so no two threads ever touch the file. A
// worker blocked in a read is stopped by closing the attempt's request
// handle, which ends the read.
#include <cerrno>
#include <chrono>
#include <cwchar>
#include <future>
#include <string>

#include "BlockDevices.h"
#include "Download/DownloadPacing.h"
#include "Download/ErrorReport.h"
#include "Download/HttpDownloader.h"
#include "Files.h"
#include "Ini.h"
#include "PatchActivity.h"
#include "PatchCommandsGlobals.h"
#include "PatchLog.h"
#include "PatchPaths.h"
#include "PatchSettings.h"
#include "Paths/StatusPaths.h"
#include "Process.h"
#include "Settings/UpdateKeys.h"
#include "Text.h"
#include "ThreadMessages.h"

namespace patch {

namespace {

class SignalHandle : public plat::HandleObject {
public:
    SignalHandle(std::shared_ptr<DownloadSignals> s, int which) : signals(std::move(s)), bit(which) {}
    std::shared_ptr<DownloadSignals> signals;
    int bit;
};

}  // namespace

void DownloadSignals::Set(int which) {
    std::lock_guard<std::mutex> lock(lock_);
    set_ |= which;
    changed_.notify_all();
}

void DownloadSignals::Reset(int which) {
    std::lock_guard<std::mutex> lock(lock_);
    set_ &= ~which;
}

int DownloadSignals::Wait(int wanted, DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(lock_);
    const auto ready = [&] { return (set_ & wanted) != 0; };
    if (timeoutMs == INFINITE) {
        changed_.wait(lock, ready);
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return 0;
    }
    for (const int bit : {kDownload, kWriteCompleted, kWorkerEnded})
        if (set_ & wanted & bit) return bit;
    return 0;
}

}  // namespace patch

namespace {

constexpr UINT kStopWorkerMessage = 2033;
constexpr DWORD kRetryPauseMs = 10000;

// The signals of the download in progress (one download at a time per process).
std::shared_ptr<patch::DownloadSignals> g_signals;

void SetSignal(int which) {
    if (auto s = g_signals) s->Set(which);
}

void Pause(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint64_t LocalSize(CFileManager& file) {
    uint64_t size = 0;
    return file.IsFileAlreadyExists(&size) == FM_EXISTS ? size : 0;
}

// The Content-Length of the answer as a 64-bit number; false when absent or
// not a number.
bool ContentLength(HINTERNET request, uint64_t* length) {
    wchar_t text[32] = {};
    DWORD bytes = sizeof text;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, nullptr, text, &bytes, nullptr)) return false;
    wchar_t* end = nullptr;
    errno = 0;
    const unsigned long long n = std::wcstoull(text, &end, 10);
    if (end == text || *end != L'\0' || errno == ERANGE) return false;
    *length = n;
    return true;
}

unsigned long long LogNumber(uint64_t n) { return static_cast<unsigned long long>(n); }

}  // namespace

bool CHTTPDownloader::RunsPastTheBound(uint64_t size) {
    if (size <= m_qwMaxFileSize) return false;
    WriteDebugMessages(2, L"FAILED: The file would run past its declared size of %llu bytes",
                       LogNumber(m_qwMaxFileSize));
    m_bPastTheBound = true;
    return true;
}

bool CHTTPDownloader::IsDescriptionLibrary() const {
    return plat::EqualsNoCase(m_wsLocalFileName, patch::kDescriptionLibrary) ||
           plat::EqualsNoCase(m_wsLocalFileName, patch::kDescriptionLibraryX86);
}

void CHTTPDownloader::StopWorker(bool closeRequest) {
    if (!m_hWorkerThread.joinable()) return;
    if (closeRequest) {
        std::lock_guard<std::mutex> lock(m_requestLock);
        if (m_hRequest) WinHttpCloseHandle(m_hRequest);
        m_hRequest = nullptr;
    }
    m_hWorkerThread.join();
    m_dwWorkerThreadId = 0;
}

DWORD CHTTPDownloader::DownloadFile(std::wstring remotePath, DownloadRequestStatus* status) {
    try {
        WriteDebugMessages(4, L"File to Download: %s", remotePath.c_str());
        m_wsRemotePath = remotePath;
        const DWORD result = RunDownload();
        StopWorker(true);
        CloseHandles();
        for (HANDLE* h : {&g_hDownloadEvent, &g_hWriteFileCompletedEvent}) {
            if (*h) CloseHandle(*h);
            *h = nullptr;
        }
        g_signals.reset();
        if (status) {
            status->code = m_status.code;
            status->result = m_status.result;
            status->message = m_status.message;
            status->lastModifiedDate = m_status.lastModifiedDate;
            status->lastModifiedTime = m_status.lastModifiedTime;
        }
        return result;
    } catch (...) {
        StopWorker(true);
        CloseHandles();
        return 5000;
    }
}

DWORD CHTTPDownloader::RunDownload() {
    // The folder and the file, each part of the remote path one component.
    std::vector<std::wstring> parts;
    for (size_t at = 0; at <= m_wsRemotePath.size();) {
        size_t next = m_wsRemotePath.find(L'/', at);
        if (next == std::wstring::npos) next = m_wsRemotePath.size();
        if (next > at) parts.push_back(m_wsRemotePath.substr(at, next - at));
        at = next + 1;
    }
    wchar_t root[MAX_PATH] = {};
    if (!GetPatchesRootPath(root)) {
        ReportDownloadResult(5006);
        m_nLastResult = 5000;
        return 5000;
    }
    bool single = !parts.empty();
    for (const std::wstring& p : parts)
        single = single && plat::IsSingleComponent(p) && p.find(L'\\') == std::wstring::npos;
    if (!single) {
        WriteDebugMessages(1, L"Failed to create download directory, error code = %d.", ERROR_INVALID_NAME);
        ReportDownloadResult(5002);
        return m_nLastResult = 5002;
    }
    std::wstring folder = std::wstring(root) + patch::kUpdatesFolderName;
    for (size_t i = 0; i + 1 < parts.size(); ++i) folder += L"\\" + parts[i];
    if (!m_wsLocalTarget.empty()) {
        const size_t slash = m_wsLocalTarget.rfind(L'\\');
        if (slash == std::wstring::npos || slash + 1 == m_wsLocalTarget.size()) {
            ReportDownloadResult(5002);
            return m_nLastResult = 5002;
        }
        folder = m_wsLocalTarget.substr(0, slash);
        parts.back() = m_wsLocalTarget.substr(slash + 1);
    }
    const DWORD made = plat::CreateDirectoryTree(folder);
    if (made && made != ERROR_ALREADY_EXISTS) {
        WriteDebugMessages(1, L"Failed to create download directory, error code = %d.", made);
        ReportDownloadResult(5002);
        return m_nLastResult = 5002;
    }
    m_wsLocalFileName = parts.back();
    m_wsLocalFilePath = folder + L"\\" + m_wsLocalFileName;
    WriteDebugMessages(3, L"Create download directory, the file download destination path is: %s",
                       m_wsLocalFilePath.c_str());
    m_bPastTheBound = false;
    if (m_qwMaxFileSize != patch::kNoSizeBound) {
        // The declared size must fit on the disk before anything is asked.
        uint64_t freeBytes = 0;
        if (!GetDiskFreeSpaceExW(folder.c_str(), nullptr, nullptr, &freeBytes) || freeBytes < m_qwMaxFileSize) {
            WriteDebugMessages(1, L"Failed to write file. Required disk space may not be available.");
            ReportDownloadResult(27);
            return m_nLastResult = 27;
        }
    }
    m_pLocalFile = std::make_unique<CFileManager>(m_wsLocalFilePath);
    (void)m_pLocalFile->CreateFileW();

    g_signals = std::make_shared<patch::DownloadSignals>();
    g_hDownloadEvent =
        plat::NewHandle(std::make_shared<patch::SignalHandle>(g_signals, patch::DownloadSignals::kDownload));
    int attempt = 1;
    DWORD packets = static_cast<DWORD>(SettingInt(L"DOWNLOADCONFIG", L"PacketCount", 16));
    if (packets == 0 || packets > 64) {
        WriteDebugMessages(3, L"Invalid Packet count found. Default to 16 Packets");
        packets = 16;
    }
    g_DownloadBufSize = packets * 1024;
    m_pPacketBuffer.assign(g_DownloadBufSize, 0);
    g_hWriteFileCompletedEvent =
        plat::NewHandle(std::make_shared<patch::SignalHandle>(g_signals, patch::DownloadSignals::kWriteCompleted));
    DWORD retryPauseMs = kRetryPauseMs;
    if (NoxDownloadPacing) NoxDownloadPacing(&retryPauseMs, &m_dwTimeOutPerTry);
    using S = patch::DownloadSignals;

    while (m_dwRetryCount > 0) {
        WriteDebugMessages(3, L"Retry count = %d", m_dwRetryCount);
        StopWorker(true);
        CloseHandles();
        g_signals->Reset(S::kDownload | S::kWriteCompleted | S::kWorkerEnded);
        const DWORD r = StartDownloadThread();
        if (r == 31 || m_bPastTheBound) break;
        if (r != 29) {
            --m_dwRetryCount;
            continue;
        }
        const int came = g_signals->Wait(S::kDownload | S::kWorkerEnded, m_dwTimeOutPerTry);
        if (came == S::kDownload) {
            StopWorker(false);
            m_pLocalFile->Close();
            g_signals->Reset(S::kDownload);
            if (m_nLastResult == 5005) {
                WriteDebugMessages(4, L"Download Complete Event triggered with return Status: %d", m_nLastResult);
                WriteDebugMessages(3, L"SUCCESS: Download Completed : Download Complete Event triggered");
                m_pPacketBuffer.clear();
                m_pPacketBuffer.shrink_to_fit();
                return 5005;
            }
            if (m_nLastResult == 27 || m_bPastTheBound) break;
            WriteDebugMessages(4, L"Download Complete Event triggered with return Status: %d", m_nLastResult);
            --m_dwRetryCount;
            ++attempt;
            continue;
        }
        if (came == S::kWorkerEnded) {
            StopWorker(false);
            m_pLocalFile->Close();
            WriteDebugMessages(3, L"Tried for...%d time", attempt);
            WriteDebugMessages(4, L"Download Thread Exited");
            g_signals->Reset(S::kDownload | S::kWriteCompleted);
            --m_dwRetryCount;
            ++attempt;
            WriteDebugMessages(4, L"Sleeping for 10 Sec before retrying,");
            if (m_dwRetryCount > 0) Pause(retryPauseMs);
            continue;
        }
        // Time-out.
        m_bAbort = 1;
        auto stopBlocked = [&] {
            StopWorker(true);
            WriteDebugMessages(4, L"SUCCESS: Download Thread Terminated successfully");
            m_bReading = 0;
        };
        if (m_bReading) {
            WriteDebugMessages(3, L"TimedOut And Blocked.. Retry %d", m_dwRetryCount);
            stopBlocked();
            m_pLocalFile->Close();
            (void)m_pLocalFile->DeleteFileW();
            WriteDebugMessages(3, L"TimeOut for the %d retry", m_dwRetryCount);
            WriteDebugMessages(3, L"Tried for...%d time", attempt);
        } else {
            WriteDebugMessages(3, L"TimedOut And Not Blocked.. Retry %d", m_dwRetryCount);
            if (m_dwWorkerThreadId) (void)PostThreadMessageW(m_dwWorkerThreadId, kStopWorkerMessage, 0, 0);
            if (g_signals->Wait(S::kWriteCompleted, m_dwTimeOutPerTry) == S::kWriteCompleted) {
                g_signals->Reset(S::kWriteCompleted);
                StopWorker(false);
            } else {
                stopBlocked();
            }
        }
        --m_dwRetryCount;
        ++attempt;
        g_signals->Reset(S::kDownload);
        WriteDebugMessages(4, L"Sleeping for 10 Sec before retrying");
        if (m_dwRetryCount > 0) Pause(retryPauseMs);
        m_bReading = 0;
        m_bAbort = 0;
    }

    StopWorker(true);
    CloseHandles();
    if (m_status.logToActivity) WriteActivityLogMSG(m_status.activityLevel, m_status.message.c_str());
    ReportDownloadResult(static_cast<DWORD>(m_nLastResult));
    m_pLocalFile->Close();
    if (m_nLastResult != 5005) (void)m_pLocalFile->DeleteFileW();
    m_pPacketBuffer.clear();
    m_pPacketBuffer.shrink_to_fit();
    return static_cast<DWORD>(m_nLastResult);
}

DWORD CHTTPDownloader::StartDownloadThread() {
    WriteDebugMessages(4, L"in DownloadFileThreadProc....");
    m_nLastResult = static_cast<int>(OpenSession());
    if (m_nLastResult != 4) return static_cast<DWORD>(m_nLastResult);
    m_nLastResult = static_cast<int>(Connect());
    if (m_nLastResult != 6) return static_cast<DWORD>(m_nLastResult);
    m_nLastResult = static_cast<int>(OpenRequest(L"GET", m_wsRemotePath));
    if (m_nLastResult != 8) return static_cast<DWORD>(m_nLastResult);
    m_nLastResult = 5000;
    WriteDebugMessages(3, L"SUCCESS: Resource handle created successfully");
    std::promise<DWORD> started;
    auto id = started.get_future();
    try {
        m_hWorkerThread = std::thread([this, &started] {
            MSG msg{};
            (void)PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the worker's message queue
            started.set_value(GetCurrentThreadId());
            DownloadFileThreadProc();
            SetSignal(patch::DownloadSignals::kWorkerEnded);
        });
    } catch (...) {
        return 5000;
    }
    m_dwWorkerThreadId = id.get();
    return 29;
}

void CHTTPDownloader::DownloadFileThreadProc() {
    WriteDebugMessages(4, L"Downloading file ...");
    DWORD result = 5000;
    WriteDebugMessages(4, L"Packet size = %d", g_DownloadBufSize);
    uint64_t total = LocalSize(*m_pLocalFile);
    WriteDebugMessages(4, L"dwExistingLocalFileSize = %llu", LogNumber(total));
    HINTERNET request = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_requestLock);
        request = m_hRequest;
    }
    if (m_pPacketBuffer.empty()) {
        WriteDebugMessages(1, L"Memory allocation failed");
        WriteActivityLog(4, 520);
        m_nLastResult = 5000;
        SetSignal(patch::DownloadSignals::kWriteCompleted);
        return;
    }
    std::fill(m_pPacketBuffer.begin(), m_pPacketBuffer.end(), 0);
    for (;;) {
        MSG msg{};
        bool stop = false;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == kStopWorkerMessage) stop = true;
        }
        if (stop) break;
        DWORD read = 0;
        m_bReading = 1;
        const BOOL ok = WinHttpReadData(request, m_pPacketBuffer.data(), g_DownloadBufSize, &read);
        const DWORD error = ok ? 0 : GetLastError();
        m_bReading = 0;
        if (m_bAbort) {
            m_bAbort = 0;
            SetSignal(patch::DownloadSignals::kWriteCompleted);
            return;
        }
        if (!ok) {
            result = 5000;
            m_nLastResult = 5000;
            WriteDebugMessages(2, L"FAILED :Download failed with Error code : %d", error);
            SetSignal(patch::DownloadSignals::kDownload);
            break;
        }
        if (read == 0) {
            if (total == m_dwContentLength) {
                result = 5005;
                m_nLastResult = 5005;
                WriteDebugMessages(3, L"SUCCESS: Download file was successful. ");
                WriteDebugMessages(3, L"Total bytes downloaded: %llu", LogNumber(total));
            } else {
                result = 5000;
                m_nLastResult = 5000;
                WriteDebugMessages(2, L"FAILED :Download failed");
            }
            SetSignal(patch::DownloadSignals::kDownload);
            break;
        }
        // No byte past the declared size (or the announced length) is written.
        if (RunsPastTheBound(total + read) || total + read > m_dwContentLength) {
            if (!m_bPastTheBound)
                WriteDebugMessages(2, L"FAILED: The body runs past its announced length of %llu bytes",
                                   LogNumber(m_dwContentLength));
            m_bPastTheBound = true;
            result = 5000;
            m_nLastResult = 5000;
            SetSignal(patch::DownloadSignals::kDownload);
            break;
        }
        const DWORD size = read;
        if (m_pLocalFile->WriteToFile(m_pPacketBuffer.data(), size) != FM_WRITTEN) {
            WriteDebugMessages(1, L"Failed to write file. Required disk space may not be available.");
            WriteDebugMessages(4, L"FAILED: WriteFile failed with Error code : %d", GetLastError());
            m_nLastResult = 27;
            SetSignal(patch::DownloadSignals::kDownload);
            break;
        }
        total += read;
        WriteDebugMessages(5, L"As of now total Bytes downloaded %llu", LogNumber(total));
        m_nLastResult = 5004;
        std::fill(m_pPacketBuffer.begin(), m_pPacketBuffer.begin() + read, 0);
    }
    SetSignal(patch::DownloadSignals::kWriteCompleted);
    (void)result;
}

DWORD CHTTPDownloader::OpenRequest(std::wstring verb, std::wstring objectName) {
    if (!m_hConnect) return 0;
    HINTERNET request = WinHttpOpenRequest(m_hConnect, verb.c_str(), objectName.c_str(), nullptr, nullptr, nullptr,
                                           WINHTTP_FLAG_REFRESH);
    if (!request) {
        const DWORD error = GetLastError();
        WriteDebugMessages(2, L"FAILED: Open Http request failed with code: %d", error);
        return ReportRequestError(error);
    }
    {
        std::lock_guard<std::mutex> lock(m_requestLock);
        m_hRequest = request;
    }
    if (!IsDescriptionLibrary() && m_pLocalFile) {
        const uint64_t size = LocalSize(*m_pLocalFile);
        WriteDebugMessages(4, L"dwExistingLocalFileSize = %llu", LogNumber(size));
        if (size != 0) {
            const std::wstring range = L"Range: bytes=" + std::to_wstring(size) + L"-";
            if (!WinHttpAddRequestHeaders(request, range.c_str(), static_cast<DWORD>(-1),
                                          WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
                const DWORD error = GetLastError();
                WriteDebugMessages(4, L"WinHttpAddRequestHeaders Error: [%d]", error);
                WriteDebugMessages(2, L"FAILED: Adding Range request to the header failed with code: %d", error);
                return ReportRequestError(error);
            }
        }
    }
    if (SettingInt(L"ProxySettings", L"UseProxy", 0) == 0 && SettingInt(L"DownloadServer", L"ServerType", -1) == 0 &&
        m_bProxyVerified == 1) {
        const DWORD r = SetAutoProxyOnRequest(request, m_detectedProxy);
        if (r) {
            WriteDebugMessages(2, L"CreateRequest::FAILED: Open Http request failed with code: %d", r);
            return ReportRequestError(r);
        }
    }
    return ProcessRequest();
}

bool CHTTPDownloader::CheckLastModified(bool* modified) {
    *modified = true;
    SYSTEMTIME st{};
    DWORD size = sizeof st;
    if (!WinHttpQueryHeaders(m_hRequest, WINHTTP_QUERY_LAST_MODIFIED | WINHTTP_QUERY_FLAG_SYSTEMTIME, nullptr, &st,
                             &size, nullptr))
        return false;
    const unsigned d = st.wYear * 10000u + st.wMonth * 100u + st.wDay;
    const unsigned t = st.wHour * 10000u + st.wMinute * 100u + st.wSecond;
    wchar_t text[16];
    (void)std::swprintf(text, 16, L"%08u", d);
    m_status.lastModifiedDate = text;
    WriteDebugMessages(4, L"szDateyyyymmdd: %s", text);
    (void)std::swprintf(text, 16, L"%06u", t);
    m_status.lastModifiedTime = text;
    WriteDebugMessages(4, L"szTimehhmmss: %s", text);
    const unsigned D = static_cast<unsigned>(SettingInt(gszCurrentProduct, L"Date", 0));
    const unsigned T = static_cast<unsigned>(SettingInt(gszCurrentProduct, L"Time", 0));
    *modified = d > D || (d == D && t > T);
    if (d < D) WriteDebugMessages(3, L" File is not modified since last access");
    return true;
}

DWORD CHTTPDownloader::ProcessRequest() {
    DWORD code = 0;
    const DWORD sent = SendAnsweringProxyChallenges(
        m_hRequest, DownloadProxyCredentials(), false, &m_status,
        [this](DWORD error) { return ReportRequestError(error); }, &code);
    if (sent != 0) return sent;
    if (code == 200 && plat::EqualsNoCase(m_wsLocalFileName, patch::kDescriptionLibrary) &&
        SettingInt(L"DownloadServer", L"ServerType", -1) == 0) {
        wchar_t info[MAX_PATH] = {};
        const bool present = m_wsDescriptionInfoPath.empty()
                                 ? GetAvailablePatchesInfoXmlFilePath(info, gszCurrentProduct) &&
                                       CFileManager::IsFileAlreadyExists(std::wstring(info)) == FM_EXISTS
                                 : CFileManager::IsFileAlreadyExists(m_wsDescriptionInfoPath) == FM_EXISTS;
        bool modified = true;
        // The server's modified date of the file (what names it in the lines):
        // false with the query's error in *error.
        auto queryModified = [&](const wchar_t* what, DWORD* error) {
            if (!CheckLastModified(&modified)) {
                *error = GetLastError();
                WriteDebugMessages(2, L"FAILED: Querying %s failed with code: %d", what, *error);
                return false;
            }
            WriteDebugMessages(4, L"SUCCESS: Successfully queried %s", what);
            return true;
        };
        DWORD error = 0;
        if (present) {
            WriteDebugMessages(4, L"Querying last modified date ...");
            WriteDebugMessages(3, L"Checking whether file is modified since last access ...");
            if (!queryModified(L"last modified date", &error)) return ReportRequestError(error);
            if (!modified) {
                WriteDebugMessages(4, L"File is not updated since last access.");
                code = 304;
            } else {
                WriteDebugMessages(4, L"File is updated since last access.");
            }
        } else {
            WriteDebugMessages(3, L"Existing local copy of AvailableUpdateInfo xml file is missing");
            WriteDebugMessages(4, L"Hence ignoring the since last modified check");
            WriteDebugMessages(4, L"Querying modified date to write to ini file ...");
            if (!queryModified(L"modified date", &error)) return ReportRequestError(error);
        }
    }
    switch (code) {
        case 200: {
            if (m_pLocalFile && LocalSize(*m_pLocalFile) != 0) {
                // A 200 answer is the whole file (to a request for its rest
                // too): it replaces what the local file holds instead of
                // following it.
                WriteDebugMessages(3, L"The server answered the whole file; the local file is started anew");
                (void)m_pLocalFile->DeleteFileW();
                (void)m_pLocalFile->CreateFileW();
            }
            m_dwContentLength = 0;
            WriteDebugMessages(3, L"Querying the content Length ...");
            uint64_t length = 0;
            if (ContentLength(m_hRequest, &length)) m_dwContentLength = length;
            WriteDebugMessages(4, L"File content length in bytes: %llu", LogNumber(m_dwContentLength));
            // An answer announcing more than the file may have is not read.
            if (RunsPastTheBound(m_dwContentLength)) return 5000;
            WriteDebugMessages(3, L"SUCCESS: Status code 200. Successfully got response");
            m_status.code = 200;
            m_status.message = patch::UpdateText(7148);
            m_status.logToActivity = 0;
            m_status.result = L"Success";
            return 8;
        }
        case 206: {
            // The part must continue the local file exactly.
            std::wstring range;
            DWORD bytes = 256 * sizeof(wchar_t);
            range.resize(256);
            const uint64_t local = LocalSize(*m_pLocalFile);
            const bool have =
                WinHttpQueryHeaders(m_hRequest, WINHTTP_QUERY_CUSTOM, L"Content-Range", range.data(), &bytes, nullptr);
            range.resize(have ? bytes / sizeof(wchar_t) : 0);
            const std::wstring expected = L"bytes " + std::to_wstring(local) + L"-";
            if (!have || range.compare(0, expected.size(), expected) != 0) {
                WriteDebugMessages(2, L"The server's part does not continue the local file; it is started anew");
                (void)m_pLocalFile->DeleteFileW();
                (void)m_pLocalFile->CreateFileW();
                return ReportRequestError(12152);
            }
            uint64_t rest = 0;
            if (ContentLength(m_hRequest, &rest) && RunsPastTheBound(local + rest)) return 5000;
            WriteDebugMessages(3, L"SUCCESS: Status code 206. Continuing the partial download");
            WriteDebugMessages(3, L"Continuing the partial download");
            return 8;
        }
        case 304: {
            WriteDebugMessages(3,
                               L"Status code <304>: Requested resource file has not been modified since it was "
                               L"retrieved last time");
            WriteDebugMessages(3, L"Hence Available update info file not downloaded");
            WriteDebugMessages(3, L"Local Available update info file is used for further processing");
            wchar_t version[MAX_PATH] = {}, app[MAX_PATH] = {}, text[MAX_PATH] = {};
            GetLatestPatchVerNumFromStatusXml(version);
            GetVantorAppNameFromMap(app);
            GetVantorMessageFromUpdateTexts(text, 7171, version, app);
            m_status.code = 304;
            m_status.message = text;
            m_status.result = L"Success";
            m_status.logToActivity = 0;
            m_status.activityLevel = 3;
            return 31;
        }
        default:
            return ReportRequestError(code);
    }
}

void CHTTPDownloader::ReportDownloadResult(DWORD result) {
    auto failed = [&](std::wstring message, DWORD code) {
        m_status.message = std::move(message);
        WriteDebugMessages(4, L"FAILED: %s", m_status.message.c_str());
        m_status.code = code;
        m_status.logToActivity = 1;
        m_status.activityLevel = 5;
        m_status.result = L"Failed";
        WriteActivityLogMSG(5, m_status.message.c_str());
    };
    switch (result) {
        case 5000:
            failed(patch::UpdateText(111), 5000);
            break;
        case 5002:
            failed(patch::UpdateText(6038), 5002);
            break;
        case 5004:
            failed(patch::UpdateText(112), 5004);
            break;
        case 5005:
            m_status.message = patch::UpdateText(110);
            m_status.code = 5005;
            m_status.logToActivity = 0;
            m_status.result = L"Success";
            break;
        case 5006:
            failed(patch::UpdateText(108) + L" " + patch::UpdateText(109), 5000);
            break;
        case 27:
            failed(patch::UpdateText(103), 27);
            break;
        default:
            if (m_dwRetryCount == 0) {
                WriteDebugMessages(1, L"Download failed. Maximum number of retry attempts reached.");
                m_status.logToActivity = 0;
                m_nLastResult = 5000;
            }
            break;
    }
}
