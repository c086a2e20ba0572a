#include "UrlCfg.h"

#include <cwctype>
#include <string>

#include "Ini.h"
#include "SetupLog.h"
#include "Text.h"

namespace {

constexpr const wchar_t* kSection = L"InternetShortcut";
constexpr const wchar_t* kMissing = L"FAILED";
constexpr DWORD kNotDone = 0xFFFFFFFF;
constexpr size_t kMaxValue = 259;

// The value with port in place of the port it names: the digits after its
// last colon are replaced; a value whose last colon starts no digits gets the
// port right after its host ("http://localhost/" -> "http://localhost:9090/").
// Without either, the fresh value.
std::wstring WithPort(const std::wstring& value, unsigned long port, const std::wstring& fresh) {
    const size_t colon = value.rfind(L':');
    if (colon == std::wstring::npos) return fresh;
    size_t end = colon + 1;
    while (end < value.size() && std::iswdigit(value[end])) ++end;
    if (end > colon + 1) return value.substr(0, colon) + L":" + std::to_wstring(port) + value.substr(end);
    const size_t scheme = value.find(L"://");
    if (scheme == std::wstring::npos) return fresh;
    const size_t hostEnd = value.find_first_of(L"/?#", scheme + 3);
    const size_t at = hostEnd == std::wstring::npos ? value.size() : hostEnd;
    return value.substr(0, at) + L":" + std::to_wstring(port) + value.substr(at);
}

}  // namespace

CUrlCfg::CUrlCfg() = default;
CUrlCfg::CUrlCfg(CDRLog* log) : m_log(log) {}
CUrlCfg::~CUrlCfg() = default;
CUrlCfg::CUrlCfg(const CUrlCfg& other) = default;
CUrlCfg& CUrlCfg::operator=(const CUrlCfg& other) = default;

DWORD CUrlCfg::SetConnectPort(const wchar_t* file, unsigned long port) {
    if (!file) return ERROR_INVALID_PARAMETER;
    const std::wstring url = plat::Format(L"http://localhost:%d", static_cast<int>(port));
    const std::wstring icon = plat::Format(L"http://localhost:%d/favicon.ico", static_cast<int>(port));
    const DWORD rc = SetPortByKey(file, L"URL", port, url.c_str());
    if (rc) {
        LogTo(m_log, 0, rc, L"Set the url port failed.");
        return rc;
    }
    if (SetPortByKey(file, L"IconFile", port, icon.c_str())) LogTo(m_log, 1, 0, L"Set the iconfile port failed.");
    return 0;
}

DWORD CUrlCfg::SetIconFile(const wchar_t*, const wchar_t*) { return kNotDone; }
DWORD CUrlCfg::SetUlr(const wchar_t*, const wchar_t*) { return kNotDone; }

DWORD CUrlCfg::SetPortByKey(const wchar_t* file, const wchar_t* key, unsigned long port, const wchar_t* freshValue) {
    std::wstring value = plat::GetPrivateProfileString(kSection, key, kMissing, file);
    if (value.size() > kMaxValue) value.resize(kMaxValue);
    if (value.empty()) {
        LogTo(m_log, 0, 0, L"Read string from file %s failed.", file);
        return kNotDone;
    }
    if (value == kMissing) {
        LogTo(m_log, 0, 0, L"Read key value from file %s failed.", file);
        return kNotDone;
    }
    const std::wstring updated = WithPort(value, port, freshValue);
    const DWORD rc = plat::WritePrivateProfileString(kSection, key, updated, file);
    if (rc) {
        LogTo(m_log, 0, rc, L"Set %s to %s failed.", key, updated.c_str());
        return rc;
    }
    LogTo(m_log, 2, 0, L"Set %s to %s succeed.", key, updated.c_str());
    return 0;
}
