#include "Log/EventMessage.h"

#include <cwchar>
#include <string_view>

void CActiveMsg::SetNumber(DWORD number) { Store(number_, number); }

void CActiveMsg::SetText(const wchar_t* text) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!text || !*text) {
        text_.clear();
        return;
    }
    size_t len = 0;
    while (len < kMaxText && text[len]) ++len;
    text_.assign(text, len);
}

DWORD CActiveMsg::GetNumber() { return Load(number_); }

BOOL CActiveMsg::GetText(wchar_t* buffer, DWORD size) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!buffer || size == 0) return FALSE;
    if (text_.empty() || text_.size() >= size) {
        buffer[0] = L'\0';
        return FALSE;
    }
    wmemcpy(buffer, text_.c_str(), text_.size() + 1);
    return TRUE;
}

void CActiveMsg::SetCallback(PFN_JOB_ACTIVITY callback) { Store(callback_, callback); }

PFN_JOB_ACTIVITY CActiveMsg::GetCallback() { return Load(callback_); }

void CActiveMsg::SetData(ULONGLONG value) { Store(data_, value); }

ULONGLONG CActiveMsg::GetData() { return Load(data_); }
