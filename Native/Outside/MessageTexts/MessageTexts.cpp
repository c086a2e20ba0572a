/*
 * Finds a message text by its number in a fixed table and copies it to the caller's buffer, cut to
 * fit and ended with a zero.
 */
#include "MessageTexts.h"

#include <cwchar>

#include "Errors.h"

namespace {

constexpr DWORD kResourceNameNotFound = 1814;  // ERROR_RESOURCE_NAME_NOT_FOUND

struct Text {
    DWORD id;
    const wchar_t* text;
};

constexpr Text kTexts[] = {
    {5121, L"Another job is already running. Wait until it ends, then start the job again."},
    {5122, L"The backup destination cannot be reached."},
    {5123, L"The backup destination has not enough free space."},
    {5128, L"The session is locked by another job."},
    {5129, L"The session cannot be found on the backup destination."},
    {5130, L"The job script cannot be read."},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD MessageTextsLoadString(DWORD id, wchar_t* buffer,
                                                                                DWORD capacity) {
    if (!buffer || capacity == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (const Text& t : kTexts) {
        if (t.id != id) continue;
        size_t n = std::wcslen(t.text);
        // One place is kept for the ending zero: a capacity of 10 takes nine characters and
        // returns 9. The result does not tell that the text was cut.
        if (n >= capacity) n = capacity - 1;
        std::wmemcpy(buffer, t.text, n);
        buffer[n] = L'\0';
        return static_cast<DWORD>(n);
    }
    // An unknown number leaves an empty string, and the last error explains the result of 0.
    buffer[0] = L'\0';
    SetLastError(kResourceNameNotFound);
    return 0;
}
