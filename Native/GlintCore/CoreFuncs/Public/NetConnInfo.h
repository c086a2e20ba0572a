// NET_CONN_INFO, the connection record of a backup destination: the folder and
// the account that reaches it when it lies on a network share. Passed by
// pointer between CoreFuncs and its callers; it never leaves memory.
#pragma once

#include <cstring>
#include <cwchar>
#include <string>

#include "WinTypes.h"

constexpr size_t kNetConnFieldChars = 260;  // 259 characters and the terminator

// Four zero-terminated fields in this order: domain, user name, password,
// destination path. An empty field means "not given"; the credentials matter
// only for a path on a network share.
struct NET_CONN_INFO {
    wchar_t szDomain[kNetConnFieldChars];
    wchar_t szUserName[kNetConnFieldChars];
    wchar_t szPassword[kNetConnFieldChars];
    wchar_t szDestPath[kNetConnFieldChars];
};
static_assert(sizeof(NET_CONN_INFO) == 4 * kNetConnFieldChars * sizeof(wchar_t));

// Zeroes the whole record (the password too).
inline void ZeroNetConnInfo(NET_CONN_INFO& info) { std::memset(&info, 0, sizeof info); }

// Copies text into a field, cut to 259 characters; false when it had to be cut.
inline bool SetNetConnField(wchar_t (&field)[kNetConnFieldChars], const wchar_t* text) {
    const size_t len = text ? std::wcslen(text) : 0;
    const size_t n = len < kNetConnFieldChars - 1 ? len : kNetConnFieldChars - 1;
    if (n) std::wmemcpy(field, text, n);
    std::wmemset(field + n, L'\0', kNetConnFieldChars - n);
    return n == len;
}
inline bool SetNetConnField(wchar_t (&field)[kNetConnFieldChars], const std::wstring& text) {
    return SetNetConnField(field, text.c_str());
}

// The field's text up to its terminator (never past the field).
inline std::wstring NetConnField(const wchar_t (&field)[kNetConnFieldChars]) {
    size_t n = 0;
    while (n < kNetConnFieldChars && field[n]) ++n;
    return std::wstring(field, n);
}

// Copies the non-empty fields of from into to; the others keep what to holds.
inline void CopyGivenNetConnFields(const NET_CONN_INFO& from, NET_CONN_INFO& to) {
    if (from.szDomain[0]) SetNetConnField(to.szDomain, NetConnField(from.szDomain));
    if (from.szUserName[0]) SetNetConnField(to.szUserName, NetConnField(from.szUserName));
    if (from.szPassword[0]) SetNetConnField(to.szPassword, NetConnField(from.szPassword));
    if (from.szDestPath[0]) SetNetConnField(to.szDestPath, NetConnField(from.szDestPath));
}
