/*
 * Hands a heap copy of a text from one thread to another through wParam, with one owner at a time.
 */
#include "AppMessages.h"

bool PostTextMessage(DWORD threadId, UINT message, const std::wstring& text, LPARAM lParam) {
    auto copy = std::make_unique<std::wstring>(text);
    if (!PostThreadMessageW(threadId, message, reinterpret_cast<WPARAM>(copy.get()), lParam)) return false;
    (void)copy.release();  // the receiver's now
    return true;
}

std::unique_ptr<std::wstring> TakeText(const MSG& msg) {
    // Call it once per message: a second call would create a second owner of the same string.
    return std::unique_ptr<std::wstring>(reinterpret_cast<std::wstring*>(msg.wParam));
}
