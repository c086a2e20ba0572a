// The language libraries, their texts and the product language.
//
// A language library is our own shared library that exports one lookup
// function ("MessageTextsLoadString" or "UpdateTextsLoadString"); the Windows
// names "MessageTexts.<code>.dll" and "UpdateTexts.<CODE>.dll" become
// "libMessageTexts.<code>.so" and "libUpdateTexts.<CODE>.so", which the files
// layer finds in their folder without regard to case.
#include <cwchar>
#include <type_traits>
#include <vector>

#include "Activity/StoredUpdateText.h"
#include "LanguageIds.h"
#include "MessageFormat.h"
#include "MessageTexts.h"
#include "Module.h"
#include "PatchActivity.h"
#include "PatchCommandsGlobals.h"
#include "PatchLog.h"
#include "PatchSettings.h"
#include "Registry.h"
#include "Settings/UpdateKeys.h"
#include "Text.h"
#include "ThreadLocale.h"
#include "UpdateTexts.h"

namespace patch {

namespace {

constexpr size_t kMaxText = 2048;

// Both language libraries' lookups have one form.
static_assert(std::is_same_v<PFN_MessageTextsLoadString, PFN_UpdateTextsLoadString>);

// The text of a string id from a loaded language library; false without one.
bool LoadModuleString(HMODULE module, DWORD id, size_t capacity, std::wstring* text) {
    if (!module) return false;
    auto load = reinterpret_cast<PFN_MessageTextsLoadString>(plat::GetLibraryProc(module, "MessageTextsLoadString"));
    if (!load)
        load = reinterpret_cast<PFN_UpdateTextsLoadString>(plat::GetLibraryProc(module, "UpdateTextsLoadString"));
    if (!load) return false;
    std::vector<wchar_t> buffer(capacity, L'\0');
    const DWORD n = load(id, buffer.data(), static_cast<DWORD>(capacity));
    if (n == 0) return false;
    text->assign(buffer.data(), n);
    return true;
}

// The formatted text of a string id of a library: 0, or 3 with its error line.
DWORD FormatModuleText(HMODULE module, DWORD id, va_list args, std::wstring* out) {
    std::wstring templ;
    if (!LoadModuleString(module, id, kMaxText, &templ)) {
        WriteDebugMessages(1, L"Resouce string %d is not found", id);
        return 3;
    }
    va_list copy;
    va_copy(copy, args);
    const DWORD rc = plat::FormatMessageText(templ.c_str(), &copy, out);
    va_end(copy);
    if (rc) {
        WriteDebugMessages(1, L"FormatMessage %s is failed", templ.c_str());
        return 3;
    }
    return 0;
}

HMODULE UpdateTextsModule() { return plat::FindLoadedLibrary(gszUpdateTextsdll); }

struct LibraryCodes {
    LANGID id;
    const wchar_t* messageTexts;
    const wchar_t* updateTexts;
};

constexpr LibraryCodes kLibraryCodes[] = {
    {1028, L"cht", L"CHT"}, {1029, L"csy", L"CSY"}, {1030, L"dan", L"DAN"}, {1031, L"grm", L"GRM"},
    {1032, L"ell", L"ELL"}, {1035, L"fin", L"FIN"}, {1036, L"frn", L"FRN"}, {1038, L"hun", L"HUN"},
    {1040, L"ita", L"ITA"}, {1041, L"jpn", L"JPN"}, {1042, L"krn", L"KRN"}, {1043, L"nld", L"NLD"},
    {1044, L"nor", L"NOR"}, {1045, L"plk", L"PLK"}, {1046, L"prb", L"PRB"}, {1049, L"run", L"RUS"},
    {1053, L"sve", L"SVE"}, {1055, L"tur", L"TUR"}, {2052, L"chs", L"CHS"}, {3082, L"spa", L"SPA"},
};

const LibraryCodes& CodesOf(LANGID id) {
    static constexpr LibraryCodes kEnglish{1033, L"enu", L"ENU"};
    for (const LibraryCodes& c : kLibraryCodes)
        if (c.id == id) return c;
    return kEnglish;
}

const wchar_t* ProductCodeOf(int id) {
    switch (id) {
        case 1028:
            return L"CHT";
        case 1031:
            return L"GRM";
        case 1034:
            return L"SPA";
        case 1036:
            return L"FRN";
        case 1040:
            return L"ITA";
        case 1041:
            return L"JPN";
        case 1046:
            return L"PRB";
        case 2052:
            return L"CHS";
        default:
            return L"USA";
    }
}

std::wstring HomeOrEmpty() {
    std::wstring home;
    if (GetVantorHomePath(home) != 0) home.clear();
    return home;
}

}  // namespace

bool StoredUpdateText(DWORD stringId, std::wstring* text) {
    return LoadModuleString(UpdateTextsModule(), stringId, kMaxText, text);
}

}  // namespace patch

DWORD GetVantorMessage(DWORD messageId, va_list args, std::wstring& out) {
    try {
        std::wstring text;
        if (DWORD rc = patch::FormatModuleText(ghMessageTextsdll, messageId, args, &text)) return rc;
        out = std::move(text);
        return 0;
    } catch (...) {
        return 3;
    }
}

int GetVantorMessageFromUpdateTexts(wchar_t* out, DWORD stringId, ...) {
    if (!out) return 0;
    va_list args;
    va_start(args, stringId);
    int answer = 0;
    try {
        std::wstring text;
        if (patch::FormatModuleText(patch::UpdateTextsModule(), stringId, args, &text) == 0) {
            patch::CopyPath(out, text);
            answer = 1;
        }
    } catch (...) {
        answer = 0;
    }
    va_end(args);
    return answer;
}

int GetVantorAppNameFromMap(wchar_t* out) {
    if (!out) return 0;
    try {
        const auto found = gvantorAppsMap.find(gszCurrentProduct);
        if (found == gvantorAppsMap.end()) {
            WriteDebugMessages(1, L"Fail to call GetVantorAppNameFromMap for get vantor application name");
            return 0;
        }
        std::wstring name;
        if (!patch::LoadModuleString(patch::UpdateTextsModule(), found->second, 260, &name) || name.empty()) {
            WriteDebugMessages(1, L"Fail to call GetVantorAppNameFromMap for LoadString id=%d", found->second);
            return 0;
        }
        patch::CopyPath(out, name);
        return 1;
    } catch (...) {
        return 0;
    }
}

int GetResourceModuleName(std::wstring& name) {
    try {
        name = std::wstring(L"libMessageTexts.") + patch::CodesOf(GetSystemDefaultLangID()).messageTexts + L".so";
    } catch (...) {
    }
    return 1;
}

void LoadMessageTextsDll(wchar_t* out) {
    if (!out) return;
    std::wmemset(out, 0, MAX_PATH);
    try {
        std::wstring name;
        GetResourceModuleName(name);
        const std::wstring path = patch::HomeOrEmpty() + L"BIN\\" + name;
        patch::CopyPath(out, path);
        WriteDebugMessages(0, L"resouce dll name is: %s", out);
    } catch (...) {
    }
}

void LoadUpdateTextsDll(wchar_t* out) {
    if (!out) return;
    std::wmemset(out, 0, MAX_PATH);
    try {
        const LANGID id = GetSystemDefaultLangID();
        WriteDebugMessages(0, L"Language id is: %d", id);
        const std::wstring name = std::wstring(L"libUpdateTexts.") + patch::CodesOf(id).updateTexts + L".so";
        const std::wstring path = patch::HomeOrEmpty() + L"Update Manager\\QorApp\\" + name;
        patch::CopyPath(out, path);
        WriteDebugMessages(0, L"resouce dll name is: %s", out);
    } catch (...) {
    }
}

int GetProductLangID() {
    try {
        plat::RegKey key;
        if (key.Open(HKEY_LOCAL_MACHINE, patch::ProductKey(L"\\Update Manager", true), KEY_READ | KEY_WOW64_64KEY) != 0)
            return 0;
        std::wstring value;
        if (plat::RegGetString(key.get(), L"Codepage", &value) != 0) return 0;
        if (value.size() > 24) value.resize(24);
        const long long v = std::wcstoll(value.c_str(), nullptr, 10);
        return v > INT32_MAX || v < INT32_MIN ? 0 : static_cast<int>(v);
    } catch (...) {
        return 0;
    }
}

void GetProductLangFromID(int id, wchar_t* out) {
    if (!out) return;
    std::wcscpy(out, patch::ProductCodeOf(id));
}

void GetLocalOSLangID(std::wstring& out) {
    try {
        int id = GetSystemDefaultLangID();
        // Spanish of the modern sort is Spanish; Chinese of Hong Kong and Macao traditional Chinese.
        if (id == 3082) id = 1034;
        if (id == 3076 || id == 5124) id = 1028;
        out = id == 1033 ? L"USA" : patch::ProductCodeOf(id);
    } catch (...) {
    }
}

void GetProductLanguageWithANSICodePage(std::wstring& out) {
    try {
        const int id = GetProductLangID();
        WriteDebugMessages(4, L"Language code of Updates found as %d", id);
        out = plat::FromUtf8(plat::LocaleNameOfLanguage(static_cast<LANGID>(id)));
    } catch (...) {
    }
}

void GetISOABBRCountryCode(std::wstring& out) {
    try {
        plat::LanguageFacts facts;
        if (plat::GetLanguageFacts(static_cast<LANGID>(GetProductLangID()), &facts) && *facts.iso3166)
            out = facts.iso3166;
    } catch (...) {
    }
}
