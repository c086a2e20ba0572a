// Windows language ids (LANGID: primary language in the low 10 bits,
// sublanguage above) and the host's locales.
//
// The system default language (GetSystemDefaultLangID) comes from the host's
// locale settings: LC_ALL, LC_MESSAGES, LANG (the first that is set and not
// empty), else /etc/default/locale, else en_US. The registry value "Default"
// of HKLM "SYSTEM\CurrentControlSet\Control\Nls\Language" (four hexadecimal
// digits, as Windows keeps it: "0409"), when present, takes precedence; it
// lives in the data root, so tests set the machine's language there.
#pragma once

#include <string>

#include "WinTypes.h"

using LANGID = WORD;

namespace plat {

// What the host knows of one language id.
struct LanguageFacts {
    LANGID id = 0;
    const char* posixName = "";            // "en_US": the locale of the id
    const wchar_t* englishLanguage = L"";  // LOCALE_SENGLANGUAGE: "English"
    const wchar_t* englishCountry = L"";   // LOCALE_SENGCOUNTRY: "United States"
    const wchar_t* iso3166 = L"";          // LOCALE_SISO3166CTRYNAME: "US"
};

// The facts of a language id; false for an id the table does not hold.
bool GetLanguageFacts(LANGID id, LanguageFacts* facts);
// The language id of a POSIX locale name ("es_ES.UTF-8", "ru_RU", "de"); 0
// when unknown. "C" and "POSIX" are English (United States), 1033.
LANGID LanguageIdOfLocaleName(const std::string& name);

}  // namespace plat

// The system default language id (see above); 1033 when nothing is known.
LANGID GetSystemDefaultLangID();
