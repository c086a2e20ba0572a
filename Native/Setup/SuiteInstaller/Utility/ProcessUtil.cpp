#include "Utility/ProcessUtil.h"

#include <cstdio>

#include "Errors.h"
#include "Files.h"
#include "Process.h"
#include "Text.h"
#include "Utility/SetupLog.h"

namespace {

std::vector<std::wstring> Components(const std::wstring& path) {
    std::vector<std::wstring> parts;
    std::wstring cur;
    for (wchar_t c : path) {
        if (c == L'\\' || c == L'/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

}  // namespace

bool ProgramNameMatches(const std::wstring& given, const std::wstring& exeFile) {
    if (plat::EqualsNoCase(given, exeFile)) return true;
    return given.size() > 4 && plat::EqualsNoCase(given.substr(given.size() - 4), L".exe") &&
           plat::EqualsNoCase(given.substr(0, given.size() - 4), exeFile);
}

bool ImageMatchesPath(const std::wstring& dosImagePath, const std::wstring& path) {
    const std::vector<std::wstring> want = Components(path), image = Components(dosImagePath);
    if (want.empty() || want.size() > image.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
        if (i + 1 == want.size() && i + 1 == image.size()) return ProgramNameMatches(want[i], image[i]);
        if (!plat::EqualsNoCase(want[i], image[i])) return false;
    }
    return true;
}

int EnableDebugPrivilege() { return plat::HasDebugPrivilege() ? 1 : 0; }

size_t SnapshotProcesses(std::vector<ProcessEntry>* entries) {
    entries->clear();
    EnableDebugPrivilege();
    std::vector<plat::ProcessSnapshotEntry> snapshot;
    if (plat::SnapshotProcesses(&snapshot) != 0) return 0;
    for (auto& s : snapshot) {
        if (s.exeFile.size() > MAX_PATH) continue;
        ProcessEntry e;
        e.processId = s.pid == 0 ? static_cast<DWORD>(-2) : s.pid;
        e.exeFile = s.exeFile;
        if (s.imagePath.size() <= MAX_PATH) e.imagePath = s.imagePath;
        e.held = std::move(s);
        entries->push_back(std::move(e));
    }
    return entries->size();
}

int TerminateProcessEntry(ProcessEntry& entry) {
    if (!entry.held.watch) {
        LogMessage(kSetupLogWarning, L"Fail to get process handle. LastError=%d", ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (DWORD rc = entry.held.watch->Terminate()) {
        LogMessage(kSetupLogWarning, L"Fail to terminate process. LastError=%d", rc);
        return 0;
    }
    return 1;
}

void DevicePathToDosPath(const std::wstring& devicePath, std::wstring* out) {
    std::wstring result = devicePath;
    wchar_t drives[1024] = {};
    const DWORD n = GetLogicalDriveStringsW(1024, drives);
    for (const wchar_t* d = drives; n && n < 1024 && *d; d += wcslen(d) + 1) {
        std::wstring drive = d;
        while (!drive.empty() && drive.back() == L'\\') drive.pop_back();
        wchar_t device[MAX_PATH + 2] = {};
        if (!QueryDosDeviceW(drive.c_str(), device, MAX_PATH + 2)) continue;
        const std::wstring folder = device;
        if (folder.empty()) continue;
        // The drive's folder as a whole leading component run only.
        if (result.size() >= folder.size() && result.compare(0, folder.size(), folder) == 0 &&
            (result.size() == folder.size() || result[folder.size()] == L'/'))
            result = drive + result.substr(folder.size());
    }
    for (wchar_t& c : result)
        if (c == L'/') c = L'\\';
    *out = result;
}

namespace {

// The running processes a query by program name goes through, after its
// first line (format given the name and the path, "(null)" for none).
std::vector<ProcessEntry> QueryProcesses(const wchar_t* format, const wchar_t* name, const wchar_t* path) {
    LogMessage(kSetupLogInfo, format, name, path ? path : L"(null)");
    std::vector<ProcessEntry> entries;
    SnapshotProcesses(&entries);
    return entries;
}

}  // namespace

int IsProcessRunning(const wchar_t* name, const wchar_t* path) {
    if (!name || !*name) return 0;
    std::vector<ProcessEntry> entries = QueryProcesses(L"IsProcessRunning(): Checking process %s, %s", name, path);
    int count = 0;
    const bool usePath = path && *path;
    for (ProcessEntry& e : entries) {
        if (!ProgramNameMatches(name, e.exeFile)) continue;
        if (usePath && !e.imagePath.empty()) {
            std::wstring dos;
            DevicePathToDosPath(e.imagePath, &dos);
            LogMessage(kSetupLogInfo, L"Process %d exist. image Path: %s", static_cast<int>(e.processId), dos.c_str());
            if (!ImageMatchesPath(dos, path)) continue;
        }
        ++count;
    }
    LogMessage(kSetupLogInfo, L"IsProcessRunning(): returning %d", count);
    return count;
}

int KillProcesses(const wchar_t* name, const wchar_t* path) {
    if (!name || !*name) return 0;
    std::vector<ProcessEntry> entries = QueryProcesses(L"KillProcesses(): process %s, %s", name, path);
    int result = 1;
    const bool usePath = path && *path;
    const DWORD self = GetCurrentProcessId();
    for (ProcessEntry& e : entries) {
        if (!ProgramNameMatches(name, e.exeFile) || e.processId == self) continue;
        if (!usePath || e.imagePath.empty()) {
            const int ok = TerminateProcessEntry(e);
            LogMessage(kSetupLogInfo, L"Killing process %d. %s", static_cast<int>(e.processId),
                       ok ? L"Success" : L"Fail");
            if (!ok) result = 0;
            continue;
        }
        std::wstring dos;
        DevicePathToDosPath(e.imagePath, &dos);
        if (ImageMatchesPath(dos, path)) {
            const int ok = TerminateProcessEntry(e);
            LogMessage(kSetupLogInfo, L"Killing process %d, %s. %s", static_cast<int>(e.processId), dos.c_str(),
                       ok ? L"Success" : L"Fail");
            if (!ok) result = 0;
        } else {
            LogMessage(kSetupLogInfo, L"Skipping process %d, %s.", static_cast<int>(e.processId), dos.c_str());
        }
    }
    LogMessage(kSetupLogInfo, L"KillProcesses(): returning %d", result);
    return result;
}
