#include "Environment.h"

#include <algorithm>
#include <cstdlib>

#include "ErrorResults.h"
#include "Errors.h"
#include "Process.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

struct SystemName {
    const wchar_t* name;
    const wchar_t* value;
};
constexpr SystemName kSystemNames[] = {
    {L"SystemRoot", L"C:\\Windows"},
    {L"windir", L"C:\\Windows"},
    {L"SystemDrive", L"C:"},
    {L"TEMP", L"C:\\Windows\\Temp"},
    {L"TMP", L"C:\\Windows\\Temp"},
    {L"ProgramFiles", L"C:\\Program Files"},
    {L"ProgramFiles(x86)", L"C:\\Program Files (x86)"},
    {L"ProgramW6432", L"C:\\Program Files"},
    {L"CommonProgramFiles", L"C:\\Program Files\\Common Files"},
    {L"ProgramData", L"C:\\ProgramData"},
    {L"ALLUSERSPROFILE", L"C:\\ProgramData"},
    {L"OS", L"Windows_NT"},
};

bool SystemValue(const std::wstring& name, std::wstring* value) {
    for (const SystemName& s : kSystemNames)
        if (EqualsNoCase(name, s.name)) {
            *value = s.value;
            return true;
        }
    return false;
}

// The host's temporary folder: TMPDIR, else /tmp.
std::wstring HostTempFolder() {
    std::wstring value;
    if (GetEnv(L"TMPDIR", &value) && !value.empty()) return value;
    return L"/tmp";
}

bool UserValue(const std::wstring& name, std::wstring* value) {
    if (EqualsNoCase(name, L"TEMP") || EqualsNoCase(name, L"TMP")) {
        if (GetEnv(ToUpper(name), value) && !value->empty()) return true;
        *value = HostTempFolder();
        return true;
    }
    // The host's environment names are case-sensitive; Windows' are not.
    if (GetEnv(name, value) || GetEnv(ToUpper(name), value)) return true;
    return SystemValue(name, value);
}

}  // namespace

std::wstring UserTempFolder() {
    std::wstring value;
    for (const wchar_t* name : {L"TMP", L"TEMP"})
        if (GetEnv(name, &value) && !value.empty()) return value;
    return HostTempFolder();
}

std::wstring ExpandEnvironment(const std::wstring& text, bool systemOnly) {
    std::wstring out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find(L'%', i);
        if (open == std::wstring::npos) break;
        const size_t close = text.find(L'%', open + 1);
        if (close == std::wstring::npos) break;
        const std::wstring name = text.substr(open + 1, close - open - 1);
        std::wstring value;
        out.append(text, i, open - i);
        if (!name.empty() && (systemOnly ? SystemValue(name, &value) : UserValue(name, &value))) {
            out += value;
            i = close + 1;
        } else {
            // Not a name: the first % stays, the second may open the next one.
            out += L'%';
            i = open + 1;
        }
    }
    out.append(text, i, std::wstring::npos);
    return out;
}

}  // namespace plat

DWORD ExpandEnvironmentStringsW(const wchar_t* source, wchar_t* destination, DWORD size) {
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::wstring out = plat::ExpandEnvironment(source, false);
    const DWORD needed = static_cast<DWORD>(out.size()) + 1;
    if (destination && size >= needed) std::copy(out.c_str(), out.c_str() + needed, destination);
    return needed;
}

BOOL ExpandEnvironmentStringsForUserW(HANDLE token, const wchar_t* source, wchar_t* destination, DWORD size) {
    if (!source || !destination) return plat::FailWith(ERROR_INVALID_PARAMETER);
    const std::wstring out = plat::ExpandEnvironment(source, token == nullptr);
    if (size < out.size() + 1) return plat::FailWith(ERROR_INSUFFICIENT_BUFFER);
    std::copy(out.c_str(), out.c_str() + out.size() + 1, destination);
    return TRUE;
}
