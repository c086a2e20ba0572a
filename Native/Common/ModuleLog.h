// The module log: every engine library writes its trace through CModuleLog,
// which owns two outputs: the module's log file (CFileOutput) and the
// shared-memory log that a monitor tool reads while it runs (CSMOutput).
//
// Line format:
//   [2013/07/04 09:05:01:042   02   1234   0088   0X00000005] text
// (13 spaces stand where "   0X%08x" would when the error code is 0).
// Level kLogError (0) marks failures, kLogWarning to kLogDetail (1 to 4)
// growing detail (LogLevels.h); a line above the module's level (registry
// value "SOFTWARE\ZQ\ZQ Lumeno Nox\Debug\<module>", default kLogInfo) is not
// written to the file.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Files.h"
#include "KernelObjects.h"
#include "LogLevels.h"
#include "WinTypes.h"

// The product's registry key (below HKEY_LOCAL_MACHINE).
inline constexpr const wchar_t* kProductRegKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox";
// Files of this size or more are full; the next line goes to the next numbered file.
constexpr uint64_t kLogRotateSize = 0xA00000;

class ILogOutput {
public:
    virtual ~ILogOutput() = default;
    virtual void LogA(DWORD level, DWORD errorCode, const char* text) = 0;
    virtual void LogW(DWORD level, DWORD errorCode, const wchar_t* text) = 0;
    virtual void SetLogFile(const wchar_t* moduleName, const wchar_t* logFilePath, BOOL unicode) = 0;
};

// Where a file log lives and whose settings it reads: the engine's form (the
// default) or the reduced form of the setup tools (CDRLog).
struct FileLogForm {
    // The level is the DWORD under HKLM <productKey>\Debug named by the module
    // name; the banner names this key.
    const wchar_t* productKey = kProductRegKey;
    // The folder is always the executable's folder's parent plus "\Logs"
    // (the executable's folder + "\..\Logs"): no install path, no
    // pre-installation test, no access entry and no compression.
    bool besideExecutable = false;
    // The file mutex is "Global\" + the upper-cased path, else the path alone.
    bool globalMutex = true;
};

class CFileOutput : public ILogOutput {
public:
    // Nothing is opened until the first line.
    CFileOutput(const wchar_t* moduleName, const wchar_t* logFilePath, BOOL unicode, const FileLogForm& form = {});
    ~CFileOutput() override;
    CFileOutput(const CFileOutput&) = delete;
    CFileOutput& operator=(const CFileOutput&) = delete;

    void LogA(DWORD level, DWORD errorCode, const char* text) override;
    void LogW(DWORD level, DWORD errorCode, const wchar_t* text) override;
    // Only while no file is open.
    void SetLogFile(const wchar_t* moduleName, const wchar_t* logFilePath, BOOL unicode) override;

    // The file currently written (empty before the first line).
    std::wstring CurrentLogFile() const;

    // Opening, rotation and the level; false when the line must be dropped.
    // REQUIRES: lock_ held.
    bool Refresh();
    bool OpenLogFile();
    bool CreateFileMutex();
    void GetLogLevel();
    static LONG ReadDebugLevel(const std::wstring& moduleName, const wchar_t* productKey = kProductRegKey);
    void CheckBom();
    void WriteBanner();

private:
    void WriteLine(DWORD level, DWORD errorCode, const std::wstring& text);
    void CloseFile();
    bool WriteText(const std::wstring& text);

    std::wstring givenPath_;    // empty: derive it
    std::wstring currentPath_;  // the file actually open
    std::wstring moduleName_;
    BOOL unicode_;
    FileLogForm form_;
    LONG level_ = -1;
    bool bomChecked_ = false;  // the open file's encoding is known
    std::unique_ptr<plat::IFile> file_;
    std::unique_ptr<plat::NamedMutex> mutex_;
    std::mutex lock_;  // held from the refresh to the end of the write
};

class CModuleLog {
public:
    // Engine libraries pass their own base name ("BlockStore", "CoreFuncs"),
    // no path and unicode 1. The default form logs for the executable.
    explicit CModuleLog(const wchar_t* moduleName = nullptr, const wchar_t* logFilePath = nullptr, BOOL unicode = TRUE);
    ~CModuleLog();
    CModuleLog(const CModuleLog&) = delete;
    CModuleLog& operator=(const CModuleLog&) = delete;

    // Deletes both outputs; later calls do nothing.
    void Close();
    // printf with the Windows conventions; at most 1023 characters.
    void LogA(DWORD level, DWORD errorCode, const char* format, ...);
    void Log(DWORD level, DWORD errorCode, const wchar_t* format, ...);
    // A ready text (at most 1023 characters), not formatted.
    void LogText(DWORD level, DWORD errorCode, const wchar_t* text);

    ILogOutput* FileOutput() const { return file_.get(); }

private:
    std::unique_ptr<ILogOutput> file_;
    std::unique_ptr<ILogOutput> shared_;
};

// The reduced file log of the setup tools: one CFileOutput, no shared-memory
// output. Its file is "QorAppCftUpdateUtil.log" in the executable's folder +
// "\..\Logs" (created on demand); the level is the default DWORD value of
// HKLM "SOFTWARE\ZQ\ZQ Lumeno Corvane\Debug" (2 when missing); writers of
// one file are serialised by a mutex named after its upper-cased path.
inline constexpr const wchar_t* kCorvaneRegKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane";
inline constexpr const wchar_t* kCDRLogFileName = L"QorAppCftUpdateUtil.log";

class CDRLog {
public:
    CDRLog();
    CDRLog(const CDRLog&) = delete;
    CDRLog& operator=(const CDRLog&) = delete;

    // printf with the Windows conventions; at most 1023 characters. A format
    // that faults writes a notice and then the raw format.
    void Log(DWORD level, DWORD errorCode, const wchar_t* format, ...);
    // The file currently written (empty before the first line).
    std::wstring CurrentLogFile() const { return file_.CurrentLogFile(); }

private:
    CFileOutput file_;
};

// The install path: the environment variable "VantorInstallPath", else the
// string value "Path" of HKLM "SOFTWARE\ZQ\ZQ Lumeno Nox\InstallPath".
// 0, 1168 for an empty value, or the registry's error.
DWORD ReadInstallPath(std::wstring& path);
// The folder of the module's log files; 0 or a Win32 code.
DWORD GetLogFolder(const std::wstring& moduleName, std::wstring& folder);
// The file of the loaded module named moduleName, or of the executable.
std::wstring FindModuleFile(const std::wstring& moduleName);
