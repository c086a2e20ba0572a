// The lookup of the language libraries' stand-ins: texts by string id in a
// table, copied the way LoadString copies a resource string.
#pragma once

#include <cwchar>

#include "Errors.h"
#include "WinTypes.h"

namespace text_table {

constexpr DWORD kResourceNameNotFound = 1814;  // ERROR_RESOURCE_NAME_NOT_FOUND

struct Text {
    DWORD id;
    const wchar_t* text;
};

// Copies the text of id into buffer (capacity characters, always terminated,
// cut when longer): the characters copied; 0 with last error 1814 for an id
// without text, 87 for a null buffer or a capacity of 0.
template <size_t N>
DWORD LoadText(const Text (&table)[N], DWORD id, wchar_t* buffer, DWORD capacity) {
    if (!buffer || capacity == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (const Text& t : table) {
        if (t.id != id) continue;
        size_t n = std::wcslen(t.text);
        if (n >= capacity) n = capacity - 1;
        std::wmemcpy(buffer, t.text, n);
        buffer[n] = L'\0';
        return static_cast<DWORD>(n);
    }
    buffer[0] = L'\0';
    SetLastError(kResourceNameNotFound);
    return 0;
}

}  // namespace text_table
