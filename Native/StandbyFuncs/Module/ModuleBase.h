// The library's module services: its own module handle and folder, the
// module log, file and path tests, and UTF-16 INI files that open with a
// marker section.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "ExportGuard.h"
#include "Module.h"
#include "ModuleLog.h"
#include "Time.h"
#include "WinTypes.h"

// A loaded module, named by an address inside it (what HMODULE stands for here).
using HMODULE = const void*;

// The marker section that opens every INI file this library makes.
inline constexpr const wchar_t* kIniMarker = L"[ZQSIG]";

// The library's own module handle, set when the process loads it.
HMODULE ThisModuleHandle();

// The module log of "StandbyFuncs.dll", made on first use and kept until the process ends.
CModuleLog& GetModuleLog();

// How the library's exports fail: an escaped exception is logged in the
// module log and becomes the export's failure value (plat::GuardCode:
// ERROR_NOT_ENOUGH_MEMORY for a failed allocation, else ERROR_GEN_FAILURE).
void LogStandbyEscape(const plat::ExportEscape& escape);
inline constexpr plat::ExportShell kStandbyExports{&LogStandbyEscape};

// work() between its begin line (begin with args) and its finish line
// (finish, which takes the code) in the module log at information level, as
// the library's exports log their calls. work()'s code.
template <typename Work, typename... Args>
DWORD LoggedCall(Work work, const wchar_t* finish, const wchar_t* begin, const Args&... args) {
    CModuleLog& log = GetModuleLog();
    log.Log(kLogInfo, 0, begin, args...);
    const DWORD rc = work();
    log.Log(kLogInfo, rc, finish, rc);
    return rc;
}

// What work() returns; a failed allocation inside it gives
// ERROR_NOT_ENOUGH_MEMORY and any other exception 0xFFFFFFFF, the codes these
// exports answer with where the work itself fails (the shell's own codes are
// for what escapes around it).
template <typename Work>
DWORD CodeOf(Work work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return 0xFFFFFFFFu;
    }
}

// A pause of the library that a test may replace: Sleep unless a
// replacement is set. Safe across threads.
class PauseHook {
public:
    void Set(std::function<void(DWORD)> pause) {
        std::lock_guard<std::mutex> lock(mu_);
        pause_ = std::move(pause);
    }
    void operator()(DWORD ms) const {
        std::function<void(DWORD)> pause;
        {
            std::lock_guard<std::mutex> lock(mu_);
            pause = pause_;
        }
        if (pause)
            pause(ms);
        else
            Sleep(ms);
    }

private:
    mutable std::mutex mu_;
    std::function<void(DWORD)> pause_;
};

// The folder of a module, without a trailing separator (empty when unknown).
void GetModuleFolderOf(HMODULE module, std::wstring& folder);
void GetThisModuleFolder(std::wstring& folder);

// Loads folder-of-module + "\" + fileName; null when it cannot be loaded.
std::unique_ptr<plat::Library> LoadLibraryBesideModule(const std::wstring& fileName, HMODULE module);
std::unique_ptr<plat::Library> LoadLibraryBesideThisModule(const std::wstring& fileName);

// False for a null or empty path; else whether the file or folder exists.
bool CheckFileExists(const wchar_t* path);
// False for an empty folder; else whether folder\fileName exists.
bool CheckFileInFolder(const std::wstring& fileName, const std::wstring& folder);

// "\" for an empty text; a text ending in a backslash unchanged; else one appended.
std::wstring EnsureTrailingBackslash(const std::wstring& text);
bool IsEqualNoCase(const std::wstring& a, const std::wstring& b);

// Creates (or replaces) a UTF-16 INI file holding the byte-order mark FF FE
// and the marker with its terminating zero, so that the profile functions
// read and write it as UTF-16. 0, 0x80070057 for a null path, or the failing
// file call's code (the file is deleted again after a failed write).
DWORD _CreateIniWithUnicodePrefix(const wchar_t* path);
DWORD CreateIniWithMarker(const wchar_t* path, const wchar_t* marker);

// The HRESULT form of a Win32 code (0x80070000 with its low 16 bits).
inline HRESULT HResultOf(DWORD code) { return HRESULT_FROM_WIN32(code); }
