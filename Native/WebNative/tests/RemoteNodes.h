// What the probe's tests share: the texts of libCoreFuncs.so's string cipher
// (the agent stores its GUID in that form), and the wait for a host's remote
// registry service to stop after a probe.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Hosts.h"
#include "ServiceControl.h"
#include "TestSupport.h"

namespace webnative_test {

// A String -> String function of libCoreFuncs.so by name ("QxEncryptToString",
// "QxDecryptFromString"); "<no CoreFuncs>" or "<failed>" when it fails.
inline std::wstring CoreFuncsCall(const char* name, const std::wstring& text) {
    using StringFn = BOOL (*)(const wchar_t*, wchar_t*, DWORD*);
    static void* handle = ::dlopen((nox_test::ProgramFolder() + "/libCoreFuncs.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto fn = handle ? reinterpret_cast<StringFn>(::dlsym(handle, name)) : nullptr;
    if (!fn) return L"<no CoreFuncs>";
    DWORD count = 0;
    (void)fn(text.c_str(), nullptr, &count);
    std::vector<wchar_t> out(count + 1);
    if (!fn(text.c_str(), out.data(), &count)) return L"<failed>";
    return out.data();
}

// The state of the host's RemoteRegistry service (SERVICE_RUNNING or
// SERVICE_STOPPED) as the account sees it through a connection of its own;
// 0 when it cannot be read.
inline DWORD RemoteRegistryState(const wchar_t* host, const wchar_t* user, const wchar_t* password) {
    if (webnative::Connect(host, user, password) != ERROR_SUCCESS) return 0;
    webnative::ServiceFlags flags;
    const DWORD rc = webnative::CheckWindowsService(host, L"RemoteRegistry", &flags);
    webnative::Disconnect(host);
    if (rc) return 0;
    return flags.running ? SERVICE_RUNNING : SERVICE_STOPPED;
}

// Waits (for real: the host's service is a process) until the host's remote
// registry has stopped; false after 3 s.
inline bool WaitRemoteRegistryStopped(const wchar_t* host, const wchar_t* user, const wchar_t* password) {
    for (int i = 0; i < 300; ++i) {
        if (RemoteRegistryState(host, user, password) == SERVICE_STOPPED) return true;
        ::usleep(10000);
    }
    return false;
}

}  // namespace webnative_test
