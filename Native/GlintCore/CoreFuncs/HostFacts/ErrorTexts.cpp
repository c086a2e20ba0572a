// Texts of system and storage error codes for job logs (ShExport.h).
#include <cwchar>
#include <mutex>
#include <string>

#include "ActivityLog/ActivityLogLib.h"
#include "CoreFuncsMain.h"
#include "Errors.h"
#include "HostFacts/ShExport.h"
#include "Text.h"

namespace {

std::mutex g_sourceLock;
PFN_ErrorTextSource g_testSource = nullptr;

// text into buffer when it fits with its terminator, else an empty string.
void Put(wchar_t* buffer, DWORD size, const std::wstring& text) {
    if (!buffer || size == 0) return;
    if (text.size() + 1 > size) {
        buffer[0] = L'\0';
        return;
    }
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
}

void PutNumber(wchar_t* buffer, DWORD size, DWORD code) {
    Put(buffer, size, plat::Format(L"%d", static_cast<int>(code)));
}

// The storage library's text of messageId; the code as a number when the
// library or its entry point is missing. The library is loaded for the call.
void LoadMessage(wchar_t* buffer, DWORD size, DWORD messageId, DWORD code) {
    PFN_ErrorTextSource source;
    {
        std::lock_guard<std::mutex> guard(g_sourceLock);
        source = g_testSource;
    }
    if (source) {
        source(messageId, buffer, size);
        return;
    }
    CActivityLogLib lib;
    if (lib.Load() != 0 || !lib.LoadString(messageId, buffer, size)) PutNumber(buffer, size, code);
}

}  // namespace

PFN_ErrorTextSource SetErrorTextSourceForTesting(PFN_ErrorTextSource source) {
    std::lock_guard<std::mutex> guard(g_sourceLock);
    PFN_ErrorTextSource previous = g_testSource;
    g_testSource = source;
    return previous;
}

extern "C" wchar_t* JobGetSystemErrorText(wchar_t* buffer, DWORD size, DWORD code) {
    return plat::GuardExport(kCoreFuncsExports, buffer, [&] {
        const std::wstring text = GetErrorText(code);
        // The system's text ends with a line break (two characters) that is
        // taken off; room is kept for the blank, the code and its parentheses.
        const size_t n = text.size() + 2;
        if (!text.empty() && size >= n + 14)
            Put(buffer, size, plat::Format(L"%s (%d)", text.c_str(), static_cast<int>(code)));
        else
            PutNumber(buffer, size, code);
        return buffer;
    });
}

extern "C" wchar_t* JobGetBlockStoreErrorText(wchar_t* buffer, DWORD size, DWORD code) {
    return plat::GuardExport(kCoreFuncsExports, buffer, [&] {
        if (code < 0xF0000000u) return JobGetSystemErrorText(buffer, size, code);
        if (code >= 0xF0000001u && code <= 0xF000000Fu)
            LoadMessage(buffer, size, 4096 + (code - 0xF0000001u), code);
        else
            PutNumber(buffer, size, code);
        return buffer;
    });
}

extern "C" wchar_t* JobGetBlockStoreErrorText_CSR(wchar_t* buffer, DWORD size, DWORD code) {
    return plat::GuardExport(kCoreFuncsExports, buffer, [&] {
        const DWORD id = code == 1 ? 4111u : code == 2 ? 4106u : code == 3 ? 4112u : 0xFFFFFFFFu;
        LoadMessage(buffer, size, id, code);
        return buffer;
    });
}
