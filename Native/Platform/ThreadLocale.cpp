#include "ThreadLocale.h"

#include <langinfo.h>

#include <vector>

#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

// The locale's own format with the weekday and month names written out.
std::string LongForm(const char* format) {
    std::string out;
    for (size_t i = 0; format[i]; ++i) {
        out += format[i];
        if (format[i] != '%' || !format[i + 1]) continue;
        const char c = format[++i];
        out += c == 'a' ? 'A' : c == 'b' || c == 'h' ? 'B' : c;
    }
    return out;
}

locale_t NewLocale(const std::string& name) { return ::newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(0)); }

}  // namespace

std::string LocaleNameOfLanguage(LANGID id) {
    LanguageFacts facts;
    if (GetLanguageFacts(id, &facts)) {
        const std::string name = std::string(facts.posixName) + ".UTF-8";
        if (locale_t probe = NewLocale(name)) {
            ::freelocale(probe);
            return name;
        }
    }
    return "C.UTF-8";
}

ThreadLocale::ThreadLocale(LANGID id) : name_(LocaleNameOfLanguage(id)) {
    locale_ = NewLocale(name_);
    if (!locale_) {
        name_ = "C";
        locale_ = NewLocale(name_);
    }
    if (locale_) previous_ = ::uselocale(locale_);
}

ThreadLocale::~ThreadLocale() {
    if (!locale_) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
}

std::wstring ThreadLocale::FormatTime(const std::wstring& format, const struct tm& time, size_t maxChars) const {
    std::string narrow = ToUtf8(format);
    std::string expanded;
    for (size_t i = 0; i < narrow.size(); ++i) {
        if (narrow.compare(i, 3, "%#c") == 0 && locale_) {
            expanded += LongForm(::nl_langinfo_l(D_T_FMT, locale_));
            i += 2;
        } else if (narrow.compare(i, 3, "%#x") == 0 && locale_) {
            expanded += LongForm(::nl_langinfo_l(D_FMT, locale_));
            i += 2;
        } else {
            expanded += narrow[i];
        }
    }
    std::vector<char> buffer(4 * maxChars + 64);
    const size_t n = locale_ ? ::strftime_l(buffer.data(), buffer.size(), expanded.c_str(), &time, locale_)
                             : ::strftime(buffer.data(), buffer.size(), expanded.c_str(), &time);
    std::wstring out = FromUtf8(std::string_view(buffer.data(), n));
    if (out.size() > maxChars) out.resize(maxChars);
    return out;
}

}  // namespace plat
