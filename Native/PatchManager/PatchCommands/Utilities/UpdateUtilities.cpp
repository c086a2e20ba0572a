// The job-status record, the date texts and the string helpers.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <new>

#include "PatchActivity.h"
#include "PatchCommandsGlobals.h"
#include "PatchUtilities.h"
#include "Text.h"
#include "ThreadLocale.h"

namespace {

constexpr size_t kMaxToken = 259;

std::tm LocalNow() {
    const time_t now = ::time(nullptr);
    std::tm t{};
    ::localtime_r(&now, &t);
    return t;
}

void CopyCut(wchar_t* out, size_t capacity, const std::wstring& text) {
    const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::wmemcpy(out, text.c_str(), n);
    out[n] = L'\0';
}

}  // namespace

int InitializeJobInfo(JobInfo* info) {
    if (!info) return 1;
    const int id = info->JobId;
    std::memset(static_cast<void*>(info), 0, sizeof(*info));
    info->JobId = id;
    info->IsEmailOnFailure = 1;
    info->PatchType = -1;
    return 1;
}

PFN_PatchManagerServiceCallBack SetPatchManagerServiceCallBack(PFN_PatchManagerServiceCallBack callback) {
    g_pfnPatchManagerServiceCallBack = callback;
    return callback;
}

void GetUniqueDateFormat(SYSTEMTIME& time, wchar_t* out) {
    if (!out) return;
    static constexpr const wchar_t* kDays[] = {L"Sun", L"Mon", L"Tue", L"Wed", L"Thu", L"Fri", L"Sat"};
    static constexpr const wchar_t* kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                                 L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
    const wchar_t* day = time.wDayOfWeek < 7 ? kDays[time.wDayOfWeek] : L"---";
    const wchar_t* month = time.wMonth >= 1 && time.wMonth <= 12 ? kMonths[time.wMonth - 1] : L"---";
    (void)std::swprintf(out, 25, L"%ls %ls %02d %02d:%02d:%02d %d", day, month, time.wDay, time.wHour, time.wMinute,
                        time.wSecond, time.wYear);
}

void ConvertPublishedDateToPMLocale(wchar_t* published, wchar_t* out) {
    if (!published || !out || !*published) return;
    try {
        const std::wstring text = published;
        const size_t first = text.find(L'/');
        const std::wstring month = text.substr(0, first).substr(0, 9);
        const std::wstring rest = first == std::wstring::npos ? std::wstring() : text.substr(first + 1);
        const size_t second = rest.find(L'/');
        const std::wstring day = rest.substr(0, second).substr(0, 9);
        const std::wstring year = second == std::wstring::npos ? std::wstring() : rest.substr(second + 1).substr(0, 9);
        std::tm t = LocalNow();
        t.tm_mon = static_cast<int>(std::wcstol(month.c_str(), nullptr, 10)) - 1;
        t.tm_mday = static_cast<int>(std::wcstol(day.c_str(), nullptr, 10));
        t.tm_year = static_cast<int>(std::wcstol(year.c_str(), nullptr, 10)) - 1900;
        // The product's locale on this thread alone: the process's locale never changes.
        plat::ThreadLocale locale(static_cast<LANGID>(GetProductLangID()));
        CopyCut(out, 50, locale.FormatTime(L"%x", t, 49));
    } catch (...) {
    }
}

void GetPMLocaleSpecificCurrentDateTime(wchar_t* out) {
    if (!out) return;
    try {
        const std::tm t = LocalNow();
        plat::ThreadLocale locale(static_cast<LANGID>(GetProductLangID()));
        CopyCut(out, 80, locale.FormatTime(L"%#c", t, 79));
    } catch (...) {
        out[0] = L'\0';
    }
}

int Split(const wchar_t* text, wchar_t** tokens, int maxCount, wchar_t delimiter, int skipBlanks) {
    if (!text || !tokens) return 0;
    int count = 0;
    try {
        std::wstring token;
        for (const wchar_t* p = text;; ++p) {
            if (*p != L'\0' && *p != delimiter) {
                if (!(skipBlanks && *p == L' ') && token.size() < kMaxToken) token += *p;
                continue;
            }
            if (!token.empty()) {
                if (count >= maxCount) return -1;
                auto* copy = static_cast<wchar_t*>(std::malloc((token.size() + 1) * sizeof(wchar_t)));
                if (!copy) return -2;
                std::wmemcpy(copy, token.c_str(), token.size() + 1);
                tokens[count++] = copy;
                token.clear();
            }
            if (*p == L'\0') return count;
        }
    } catch (...) {
        // A failed allocation, as malloc's: the tokens made so far are the caller's.
        return -2;
    }
}

void FreeSplitsOutput(wchar_t** tokens, int count) {
    if (!tokens) return;
    for (int i = 0; i < count; ++i) {
        std::free(tokens[i]);
        tokens[i] = nullptr;
    }
}

char* WCHAR2CHAR(const wchar_t* text) {
    if (!text || !*text) return nullptr;
    try {
        const std::string narrow = plat::ToUtf8(text);
        if (narrow.empty()) return nullptr;
        char* out = new char[narrow.size() + 1]();
        std::memcpy(out, narrow.c_str(), narrow.size());
        return out;
    } catch (...) {
        return nullptr;
    }
}

wchar_t* TCHAR2WCHAR(const char* text, DWORD) {
    if (!text) return nullptr;
    try {
        std::wstring wide;
        if (!plat::FromUtf8Strict(text, &wide)) return nullptr;
        wchar_t* out = new wchar_t[wide.size() + 2]();
        std::wmemcpy(out, wide.c_str(), wide.size());
        return out;
    } catch (...) {
        return nullptr;
    }
}
