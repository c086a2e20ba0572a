// The locale of a language id, made current on the calling thread alone
// (uselocale), so that formatting dates in a product's language never changes
// the locale of the process or of other threads.
//
// The locale is the id's POSIX locale in UTF-8 ("es_ES.UTF-8") where the host
// has it installed, else C.UTF-8.
#pragma once

#include <locale.h>
#include <ctime>
#include <string>

#include "LanguageIds.h"

namespace plat {

// The name of the locale a ThreadLocale of the id takes.
std::string LocaleNameOfLanguage(LANGID id);

class ThreadLocale {
public:
    // Makes the id's locale current on the calling thread until destruction.
    explicit ThreadLocale(LANGID id);
    // Puts the thread's previous locale back. Destroy on the thread that made it.
    ~ThreadLocale();
    ThreadLocale(const ThreadLocale&) = delete;
    ThreadLocale& operator=(const ThreadLocale&) = delete;

    const std::string& Name() const { return name_; }
    // strftime in this locale, at most maxChars characters. Besides strftime's
    // own conversions: "%#c" the long date and time, "%#x" the long date
    // (names of weekday and month written out), as Windows' C runtime has them.
    std::wstring FormatTime(const std::wstring& format, const struct tm& time, size_t maxChars = 79) const;

private:
    std::string name_;
    locale_t locale_ = nullptr;
    locale_t previous_ = nullptr;
};

}  // namespace plat
