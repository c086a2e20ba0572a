/*
 * Writes copies of the service's messages to files, each kind switched on by its own key in the
 * AUTOMATION section of the settings. Requests and responses are named by the numbers in their
 * text, active jobs and alerts by a counter. A dump that cannot be written is skipped silently, so
 * the job goes on.
 */
#include "MessageDumps.h"

#include <atomic>

#include "Files.h"
#include "Ini.h"
#include "PatchSettings.h"
#include "RequestMessages.h"
#include "Text.h"

namespace {

// Counted from 0 in each process, so the first file after a restart is again ActiveJob.xml.1.
std::atomic<int> g_activeJobDumps{0};
std::atomic<int> g_alertDumps{0};

bool DumpOn(const wchar_t* key) {
    wchar_t settings[260] = {};
    if (!GetKROSettingsINIPath(settings)) return false;
    // A missing key reads as 0, so dumps are off unless the value is exactly 1.
    return plat::GetPrivateProfileInt(L"AUTOMATION", key, 0, settings) == 1;
}

void Write(const wchar_t* folder, const std::wstring& name, const std::wstring& text) {
    wchar_t kro[260] = {};
    if (!GetKROPath(kro)) return;
    const std::wstring directory = std::wstring(kro) + folder;
    if (plat::CreateDirectoryTree(directory) != 0) return;
    try {
        (void)plat::WriteFileAtomic(directory + L"\\" + name, plat::ToUtf8(text));
    } catch (...) {
    }
}

void DumpNumbered(const wchar_t* key, const wchar_t* folder, const wchar_t* kind, const std::wstring& text) {
    if (!DumpOn(key)) return;
    // Command 101 with sequence number 7 gives "101_Request.xml.7"; a repeated pair gives the same
    // name.
    const std::wstring name = std::to_wstring(GetCommandNumber(text.c_str())) + L"_" + kind + L".xml." +
                              std::to_wstring(GetSequenceNumberFromXmlRequest(text.c_str()));
    Write(folder, name, text);
}

void DumpCounted(const wchar_t* key, const wchar_t* folder, const wchar_t* file, std::atomic<int>* counter,
                 const std::wstring& text) {
    if (!DumpOn(key)) return;
    // The atomic increment gives each dump its own number, and it happens only when the dump is
    // on.
    Write(folder, std::wstring(file) + L"." + std::to_wstring(++*counter), text);
}

}  // namespace

void DumpRequest(const std::wstring& text) { DumpNumbered(L"DumpRequest", L"Requests", L"Request", text); }
void DumpResponse(const std::wstring& text) { DumpNumbered(L"DumpResponse", L"Responses", L"Response", text); }
void DumpActiveJob(const std::wstring& text) {
    DumpCounted(L"DumpActiveJob", L"ActiveJobs", L"ActiveJob.xml", &g_activeJobDumps, text);
}
void DumpAlert(const std::wstring& text) { DumpCounted(L"DumpAlert", L"Alerts", L"Alert.xml", &g_alertDumps, text); }
