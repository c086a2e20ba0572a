/*
 * Turns a language id into its facts and a locale name into an id, both from one constant table,
 * and works out the system default id. For that default a usable registry value wins; otherwise
 * the host's locale name goes through the same name lookup, and an unknown or empty name ends as
 * 1033. Nothing is cached, so each call reads the settings again.
 */
#include "LanguageIds.h"

#include <cstdlib>
#include <cwchar>
#include <fstream>

#include "Registry.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

// Row order matters: a name without an exact match takes the first row of its language, so "zh"
// gives 1028 and "pt" gives 1046. Spanish has two rows with the same locale name; the name lookup
// answers 3082 before it reaches them, while a lookup by id finds either.
constexpr LanguageFacts kLanguages[] = {
    {1025, "ar_SA", L"Arabic", L"Saudi Arabia", L"SA"},
    {1028, "zh_TW", L"Chinese", L"Taiwan", L"TW"},
    {1029, "cs_CZ", L"Czech", L"Czech Republic", L"CZ"},
    {1030, "da_DK", L"Danish", L"Denmark", L"DK"},
    {1031, "de_DE", L"German", L"Germany", L"DE"},
    {1032, "el_GR", L"Greek", L"Greece", L"GR"},
    {1033, "en_US", L"English", L"United States", L"US"},
    {1034, "es_ES", L"Spanish", L"Spain", L"ES"},
    {1035, "fi_FI", L"Finnish", L"Finland", L"FI"},
    {1036, "fr_FR", L"French", L"France", L"FR"},
    {1037, "he_IL", L"Hebrew", L"Israel", L"IL"},
    {1038, "hu_HU", L"Hungarian", L"Hungary", L"HU"},
    {1040, "it_IT", L"Italian", L"Italy", L"IT"},
    {1041, "ja_JP", L"Japanese", L"Japan", L"JP"},
    {1042, "ko_KR", L"Korean", L"Korea", L"KR"},
    {1043, "nl_NL", L"Dutch", L"Netherlands", L"NL"},
    {1044, "nb_NO", L"Norwegian", L"Norway", L"NO"},
    {1045, "pl_PL", L"Polish", L"Poland", L"PL"},
    {1046, "pt_BR", L"Portuguese", L"Brazil", L"BR"},
    {1049, "ru_RU", L"Russian", L"Russia", L"RU"},
    {1053, "sv_SE", L"Swedish", L"Sweden", L"SE"},
    {1055, "tr_TR", L"Turkish", L"Turkey", L"TR"},
    {2052, "zh_CN", L"Chinese", L"People's Republic of China", L"CN"},
    {2057, "en_GB", L"English", L"United Kingdom", L"GB"},
    {2070, "pt_PT", L"Portuguese", L"Portugal", L"PT"},
    {3076, "zh_HK", L"Chinese", L"Hong Kong S.A.R.", L"HK"},
    {3082, "es_ES", L"Spanish", L"Spain", L"ES"},
    {5124, "zh_MO", L"Chinese", L"Macao S.A.R.", L"MO"},
};

// The locale name that the host's settings give, or empty.
std::string HostLocaleName() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        // A variable that is set but empty counts as unset, so the next one is tried.
        if (v && *v) return v;
    }
    std::ifstream file("/etc/default/locale");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("LANG=", 0) != 0) continue;
        std::string v = line.substr(5);
        // Quotes go only as a pair, so LANG="de_DE.UTF-8" yields de_DE.UTF-8.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }
    return std::string();
}

}  // namespace

// On an unknown id *facts keeps what it held.
bool GetLanguageFacts(LANGID id, LanguageFacts* facts) {
    for (const LanguageFacts& f : kLanguages) {
        if (f.id != id) continue;
        *facts = f;
        return true;
    }
    return false;
}

LANGID LanguageIdOfLocaleName(const std::string& name) {
    // Cuts the encoding and modifier: "de_DE.UTF-8@euro" becomes "de_DE", and "C.UTF-8" becomes
    // "C".
    std::string base = name.substr(0, name.find_first_of(".@"));
    if (base == "C" || base == "POSIX") return 1033;
    // Spanish of Spain is the modern sort (3082), as Windows sets it up.
    if (base == "es_ES") return 3082;
    for (const LanguageFacts& f : kLanguages)
        if (base == f.posixName) return f.id;
    // A language alone, or a country the table lacks: the language's first entry.
    const std::string language = base.substr(0, base.find('_'));
    if (language.empty()) return 0;
    if (language == "es") return 3082;
    for (const LanguageFacts& f : kLanguages) {
        const std::string posix = f.posixName;
        // Compares the row's whole language part, so "de_AT" finds de_DE (1031) but "d" matches
        // nothing.
        if (posix.compare(0, posix.find('_'), language) == 0) return f.id;
    }
    return 0;
}

}  // namespace plat

LANGID GetSystemDefaultLangID() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", 0, KEY_READ, &key) ==
        0) {
        std::wstring value;
        const LSTATUS rc = plat::RegGetString(key, L"Default", &value);
        RegCloseKey(key);
        if (rc == 0 && !value.empty()) {
            wchar_t* end = nullptr;
            // The digits are hexadecimal: "0409" gives 1033. Trailing characters, zero or a value
            // above 0xFFFF send the call on to the host's locale.
            const unsigned long id = std::wcstoul(value.c_str(), &end, 16);
            if (end && *end == L'\0' && id > 0 && id <= 0xFFFF) return static_cast<LANGID>(id);
        }
    }
    const LANGID id = plat::LanguageIdOfLocaleName(plat::HostLocaleName());
    return id ? id : 1033;
}
