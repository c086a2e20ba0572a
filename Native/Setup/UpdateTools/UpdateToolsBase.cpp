#include "UpdateToolsBase.h"

#include <cstdarg>
#include <ctime>
#include <memory>
#include <mutex>

#include "Errors.h"
#include "Files.h"
#include "Registry.h"
#include "Text.h"

namespace updt {
namespace {

constexpr DWORD kValueBytes = 520;
constexpr size_t kMessageChars = 1023;
constexpr DWORD kToolKeyRights = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

struct ProductRow {
    int bit;
    const wchar_t* keyTail;  // under kSuiteKey; null: no key
    const wchar_t* statusFolder;
    const wchar_t* requestName;
};

constexpr ProductRow kProducts[] = {
    {kProductCommon, L"WebServer", L"Common", L"ZQ Lumeno Vantor Common"},
    {kProductDov, L"DOV", L"DOV", L"ZQ Lumeno Vantor DOV"},
    {kProductPyx, L"PYX", L"PYX", L"ZQ Lumeno Vantor PYX"},
    {kProductVSphere, L"VSphere", L"VSphere", L"ZQ Lumeno Vantor VSphere"},
    {kProductReporting, L"Report", L"Reporting", L"ZQ Lumeno Vantor Reporting"},
    {kProductAgent, nullptr, nullptr, L"ZQ Lumeno Nox"},
};

const ProductRow* FindProduct(int bit) {
    for (const ProductRow& row : kProducts)
        if (row.bit == bit) return &row;
    return nullptr;
}

std::mutex g_logPathLock;
std::wstring g_logPath;

// A string value read into a buffer of maxBytes: REG_SZ or REG_EXPAND_SZ
// (used as stored), of even length, ending with a zero character inside its
// data. ERROR_INVALID_DATA otherwise.
DWORD ReadStringValue(HKEY key, const wchar_t* name, DWORD maxBytes, std::wstring* out) {
    out->clear();
    std::string data(maxBytes, '\0');
    DWORD type = 0;
    DWORD size = maxBytes;
    const LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc != 0) return static_cast<DWORD>(rc);
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    if (size == 0) return 0;
    if (size % 2 != 0) return ERROR_INVALID_DATA;
    const std::wstring text = plat::FromUtf16LeBytes(data.data(), size);
    const size_t zero = text.find(L'\0');
    if (zero == std::wstring::npos) return ERROR_INVALID_DATA;
    out->assign(text, 0, zero);
    return 0;
}

std::wstring LocalTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, "%c", &t);
    return plat::FromUtf8(std::string_view(buf, n));
}

void AppendUtf16Line(const std::wstring& path, const std::wstring& line) {
    // A new file in UTF-16LE text mode starts with its byte-order mark; the
    // files layer's lock keeps the lines of processes that log at once whole.
    (void)plat::AppendLocked(path, plat::ToUtf16LeBytes(line), std::string("\xFF\xFE", 2));
}

}  // namespace

bool GetHomeFolder(std::wstring* home) {
    home->clear();
    plat::RegKey key;
    LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, kSuiteKey, kToolKeyRights);
    if (rc != 0) {
        WriteLog(kLogError, L"fail to open registry key %s, %d", kSuiteKey, static_cast<int>(rc));
        return false;
    }
    rc = static_cast<LSTATUS>(ReadStringValue(key.get(), L"Path", kValueBytes, home));
    if (rc != 0) {
        WriteLog(kLogError, L"fail to get registry key [%s] value, %d", L"Path", static_cast<int>(rc));
        home->clear();
        return false;
    }
    return true;
}

void SetLogPath(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(g_logPathLock);
    g_logPath = path;
}

const std::wstring& LogPath() { return g_logPath; }

void WriteLog(int level, const wchar_t* format, ...) {
    if (!format || !*format) return;
    va_list args;
    va_start(args, format);
    std::wstring message = plat::FormatV(format, args, kMessageChars);
    va_end(args);
    if (message.size() > kMessageChars) message.resize(kMessageChars);
    std::wstring path;
    {
        std::lock_guard<std::mutex> lock(g_logPathLock);
        path = g_logPath;
    }
    if (path.empty()) return;
    // Text mode: the line's "\n" is written as CR LF.
    AppendUtf16Line(path, plat::Format(L"%s  [%d]:  %s\r\n", LocalTimeText().c_str(), level, message.c_str()));
}

bool GetProductKeyPath(int bit, std::wstring* path) {
    path->clear();
    const ProductRow* row = FindProduct(bit);
    if (!row || !row->keyTail) return false;
    *path = std::wstring(kSuiteKey) + L"\\" + row->keyTail;
    return true;
}

std::wstring ProductStatusFolder(int bit) {
    const ProductRow* row = FindProduct(bit);
    return row && row->statusFolder ? row->statusFolder : L"";
}

std::wstring ProductStatusFile(const std::wstring& home, int bit) {
    return home + L"Update Manager\\QorApp\\" + ProductStatusFolder(bit) + L"\\Status.xml";
}

std::wstring ProductRequestName(int bit) {
    const ProductRow* row = FindProduct(bit);
    return row ? row->requestName : L"";
}

bool IsProductInstalled(int bit) {
    std::wstring path;
    if (!GetProductKeyPath(bit, &path)) return false;
    plat::RegKey key;
    return key.Open(HKEY_LOCAL_MACHINE, path, kToolKeyRights) == 0;
}

int ReadProductValue(int bit, const std::wstring& name, std::wstring* value) {
    value->clear();
    std::wstring path;
    if (!GetProductKeyPath(bit, &path)) return -2;
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, path, kToolKeyRights) != 0) return -2;
    if (ReadStringValue(key.get(), name.c_str(), kValueBytes, value) != 0) {
        value->clear();
        return -2;
    }
    return 0;
}

int WriteProductValue(int bit, const std::wstring& name, const std::wstring& value) {
    std::wstring path;
    if (!GetProductKeyPath(bit, &path)) return -2;
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, path, kToolKeyRights) != 0) return -2;
    return plat::RegSetString(key.get(), name, value, REG_SZ) == 0 ? 0 : -2;
}

long LeadingNumber(const std::wstring& text, bool allowSign) {
    size_t i = 0;
    bool negative = false;
    if (allowSign && i < text.size() && text[i] == L'-') {
        negative = true;
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;  // saturates, as the C library does
    }
    return static_cast<long>(negative ? -value : value);
}

int GetInstalledVersion(int bit, unsigned long* version) {
    *version = 0;
    std::wstring text;
    const int rc = ReadProductValue(bit, L"UpdateVersionNumber", &text);
    if (rc != 0) {
        WriteLog(kLogError, L"Fail to read patch version from registry.");
        return rc;
    }
    *version = static_cast<unsigned long>(LeadingNumber(text, false));
    return 0;
}

DWORD SwapRestartFlag(int bit, bool newFlag, bool* previous) {
    *previous = false;
    std::wstring path;
    GetProductKeyPath(bit, &path);
    plat::RegKey key;
    LSTATUS rc =
        path.empty() ? static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) : key.Open(HKEY_LOCAL_MACHINE, path, kToolKeyRights);
    if (rc != 0) {
        WriteLog(kLogError, L"fail to open registry %s", path.c_str());
        return static_cast<DWORD>(rc);
    }
    std::wstring text;
    rc = static_cast<LSTATUS>(ReadStringValue(key.get(), L"RestartServiceAfterUpdate", 512, &text));
    if (rc != 0) {
        WriteLog(kLogError, L"fail to read registry key %s", L"RestartServiceAfterUpdate");
        return static_cast<DWORD>(rc);
    }
    *previous = plat::EqualsNoCase(text, L"True");
    rc = plat::RegSetString(key.get(), L"RestartServiceAfterUpdate", newFlag ? L"True" : L"False", REG_SZ);
    if (rc != 0) {
        WriteLog(kLogError, L"fail to write registry key %s", L"RestartServiceAfterUpdate");
        return static_cast<DWORD>(rc);
    }
    return 0;
}

}  // namespace updt
