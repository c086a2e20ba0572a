#include "SetupServiceCalls.h"

#include <cstring>
#include <memory>

#include "ExportGuard.h"
#include "Files.h"
#include "Firewall.h"
#include "Registry.h"
#include "Text.h"
#include "WindowsFirewall.h"

namespace {

void Give(const std::wstring& text, wchar_t* out, DWORD capacity) { CopyFirewallText(text, out, capacity); }

std::wstring Text(const wchar_t* s) { return s ? std::wstring(s) : std::wstring(); }

// The operations' texts are at most this long; the caller's capacity cuts further.
struct ErrorText {
    wchar_t buffer[kFirewallErrorTextChars] = {};
    void GiveTo(wchar_t* out, DWORD capacity) const { Give(buffer, out, capacity); }
};

// Whether the exception gives what an add for the profile types would.
BOOL IsAddedFor(const wchar_t* file, const wchar_t* name, LONG profileTypes, wchar_t* errorText, DWORD capacity) {
    ErrorText text;
    const BOOL added = IsFirewallExceptionFor(Text(file), Text(name), profileTypes, text.buffer);
    text.GiveTo(errorText, capacity);
    return added;
}

}  // namespace

extern "C" BOOL IsWindowsFirewallStarted() {
    return plat::GuardExport(plat::kSilentExports, FALSE, [] {
        CWindowsFirewall fw;
        return SUCCEEDED(fw.WindowsFirewallInitialize()) ? TRUE : FALSE;
    });
}

extern "C" BOOL IsWFCOMPermission() {
    return plat::GuardExport(plat::kSilentExports, FALSE, [] {
        if (!IsAdvancedFirewallApi()) return FALSE;
        CWindowsFirewall fw;
        return SUCCEEDED(fw.WFCOMInitialize()) ? TRUE : FALSE;
    });
}

extern "C" BOOL WFCOMGetCurrentProfile(LONG* profileTypes, wchar_t* errorText, DWORD capacity) {
    return plat::GuardExport(plat::kSilentExports, FALSE, [&] {
        Give(L"", errorText, capacity);
        std::unique_ptr<plat::FirewallPolicy> policy;
        const HRESULT hr = plat::FirewallPolicy::Open(&policy);
        if (FAILED(hr)) {
            Give(plat::Format(L"WFCOMGetCurrentProfile: the firewall does not run: 0x%08lx", static_cast<unsigned>(hr)),
                 errorText, capacity);
            return FALSE;
        }
        if (profileTypes) *profileTypes = policy->CurrentProfileTypes();
        return TRUE;
    });
}

extern "C" BOOL GetServiceFileName(const wchar_t* serviceName, wchar_t* path, DWORD capacity) {
    return plat::GuardExport(plat::kSilentExports, FALSE, [&] {
        Give(L"", path, capacity);
        const std::wstring name = Text(serviceName);
        // One key name: a name with separators would reach other keys.
        if (!plat::IsSingleComponent(name)) return FALSE;
        plat::RegKey key;
        if (key.Open(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\" + name) != ERROR_SUCCESS)
            return FALSE;
        std::wstring image;
        if (plat::RegGetString(key.get(), L"ImagePath", &image) != ERROR_SUCCESS || image.empty()) return FALSE;
        Give(image, path, capacity);
        return TRUE;
    });
}

extern "C" BOOL IsWindowsFirewallAdded(const wchar_t* file, const wchar_t* name, wchar_t* errorText, DWORD capacity) {
    return plat::GuardExport(plat::kSilentExports, FALSE,
                             [&] { return IsAddedFor(file, name, 0, errorText, capacity); });
}

extern "C" BOOL IsWindowsFirewallAddedFor(const wchar_t* file, const wchar_t* name, LONG profileTypes,
                                          wchar_t* errorText, DWORD capacity) {
    return plat::GuardExport(plat::kSilentExports, FALSE,
                             [&] { return IsAddedFor(file, name, profileTypes, errorText, capacity); });
}

extern "C" BOOL WindowsFirewallAdd(const wchar_t* file, const wchar_t* name, LONG profileTypes, wchar_t* errorText,
                                   DWORD capacity) {
    return plat::GuardExport(plat::kSilentExports, FALSE, [&] {
        ErrorText text;
        const BOOL added = AddFirewallException(Text(name), Text(file), profileTypes, text.buffer);
        text.GiveTo(errorText, capacity);
        return added;
    });
}

extern "C" BOOL WindowsFirewallRemove(const wchar_t* file, const wchar_t* name, wchar_t* errorText, DWORD capacity) {
    return plat::GuardExport(plat::kSilentExports, FALSE, [&] {
        ErrorText text;
        const BOOL removed = RemoveFirewallException(Text(file), Text(name), text.buffer);
        text.GiveTo(errorText, capacity);
        return removed;
    });
}
