/*
 * Moves a shortcut's URL and IconFile to a new port. The new text comes from WithPort, while
 * reading and writing are left to an IShortcutValues, so the same rules serve a file path
 * (PathValues, used by CUrlCfg) and other ways to hold the content. The URL is required and goes
 * first; IconFile is optional.
 */
#include "UrlCfg.h"

#include <cwctype>
#include <string>

#include "Ini.h"
#include "SetupLog.h"
#include "ShortcutPort.h"
#include "Text.h"

namespace {

constexpr const wchar_t* kSection = L"InternetShortcut";
// Passed to Get as the default, so that a missing key differs from an empty one. A stored value of
// exactly FAILED counts as missing too.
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

// A shortcut's values by its path, through the system's INI calls.
class PathValues final : public config_patcher::IShortcutValues {
public:
    explicit PathValues(const wchar_t* file) : file_(file) {}
    std::wstring Get(const wchar_t* key, const wchar_t* defaultValue) override {
        return plat::GetPrivateProfileString(kSection, key, defaultValue, file_);
    }
    DWORD Set(const wchar_t* key, const std::wstring& value) override {
        return plat::WritePrivateProfileString(kSection, key, value, file_);
    }

private:
    std::wstring file_;
};

}  // namespace

namespace config_patcher {

DWORD SetShortcutPort(IShortcutValues& values, const wchar_t* file, unsigned long port, CDRLog* log) {
    const std::wstring url = plat::Format(L"http://localhost:%d", static_cast<int>(port));
    const std::wstring icon = plat::Format(L"http://localhost:%d/favicon.ico", static_cast<int>(port));
    // A failure here returns before IconFile is touched, so a shortcut without a URL keeps its old
    // icon address.
    const DWORD rc = SetShortcutPortByKey(values, file, L"URL", port, url.c_str(), log);
    if (rc) {
        LogTo(log, 0, rc, L"Set the url port failed.");
        return rc;
    }
    if (SetShortcutPortByKey(values, file, L"IconFile", port, icon.c_str(), log))
        LogTo(log, 1, 0, L"Set the iconfile port failed.");
    return 0;
}

DWORD SetShortcutPortByKey(IShortcutValues& values, const wchar_t* file, const wchar_t* key, unsigned long port,
                           const wchar_t* freshValue, CDRLog* log) {
    std::wstring value = values.Get(key, kMissing);
    if (value.size() > kMaxValue) value.resize(kMaxValue);
    // Empty and missing values return the same code and differ only in the log line; neither is
    // filled with freshValue, which WithPort uses just for a value it can't place a port in.
    if (value.empty()) {
        LogTo(log, 0, 0, L"Read string from file %s failed.", file);
        return kNotDone;
    }
    if (value == kMissing) {
        LogTo(log, 0, 0, L"Read key value from file %s failed.", file);
        return kNotDone;
    }
    const std::wstring updated = WithPort(value, port, freshValue);
    const DWORD rc = values.Set(key, updated);
    if (rc) {
        LogTo(log, 0, rc, L"Set %s to %s failed.", key, updated.c_str());
        return rc;
    }
    LogTo(log, 2, 0, L"Set %s to %s succeed.", key, updated.c_str());
    return 0;
}

}  // namespace config_patcher

CUrlCfg::CUrlCfg() = default;
CUrlCfg::CUrlCfg(CDRLog* log) : m_log(log) {}
CUrlCfg::~CUrlCfg() = default;
CUrlCfg::CUrlCfg(const CUrlCfg& other) = default;
CUrlCfg& CUrlCfg::operator=(const CUrlCfg& other) = default;

DWORD CUrlCfg::SetConnectPort(const wchar_t* file, unsigned long port) {
    // Checked before PathValues builds a std::wstring from the pointer, which must not be null.
    if (!file) return ERROR_INVALID_PARAMETER;
    PathValues values(file);
    return config_patcher::SetShortcutPort(values, file, port, m_log);
}

DWORD CUrlCfg::SetIconFile(const wchar_t*, const wchar_t*) { return kNotDone; }
DWORD CUrlCfg::SetUlr(const wchar_t*, const wchar_t*) { return kNotDone; }

DWORD CUrlCfg::SetPortByKey(const wchar_t* file, const wchar_t* key, unsigned long port, const wchar_t* freshValue) {
    PathValues values(file);
    return config_patcher::SetShortcutPortByKey(values, file, key, port, freshValue, m_log);
}
