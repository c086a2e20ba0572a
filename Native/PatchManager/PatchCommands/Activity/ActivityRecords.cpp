// Activity records sent to the local mailslots.
#include <cstring>
#include <vector>

#include "Coding.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Mailslot.h"
#include "Mailslots.h"
#include "PatchActivity.h"
#include "PatchLog.h"
#include "Text.h"
#include "Token.h"

namespace patch {

const wchar_t* const kWebServiceMailslots[4] = {
    L"\\\\.\\mailslot\\D4CD36EA-A58E-41e7-8523-C7A52642DB05",
    L"\\\\.\\mailslot\\20482485-DB6B-47ea-AC75-26E27FBE86CD",
    L"\\\\.\\mailslot\\F37C6563-B5BD-46cb-8CC9-D33B242159FE",
    L"\\\\.\\mailslot\\EA1BA720-1143-4704-BFBF-79A4F4F0A6F4",
};
const wchar_t* const kAgentMailslot = L"\\\\.\\mailslot\\8B660091-7713-4765-910B-62C0C7AA8581";

int SendMailslotRecord(const std::wstring& mailslot, const void* record, DWORD length) {
    // The mailslots are the machine's: reached as the process, whoever the
    // thread impersonates.
    const plat::ProcessIdentityScope asMachine;
    plat::MailslotWriter writer;
    if (DWORD rc = writer.Open(mailslot)) {
        WriteDebugMessages(1, L"Fail to call CreateFile for sending message through mail slot, %d", rc);
        return 2;
    }
    if (DWORD rc = writer.Write(record, length)) {
        WriteDebugMessages(1, L"Fail to call WriteFile for sending message through mail slot, %d", rc);
        return 4;
    }
    return 0;
}

namespace {

constexpr size_t kMaxRecord = 4096;

// The record of a text: level, then the UTF-16LE text and its zero; false
// when longer than a mailslot message may be.
bool BuildRecord(DWORD level, const std::wstring& text, std::vector<unsigned char>* record) {
    const std::string units = plat::ToUtf16LeBytes(text);
    const size_t length = 4 + units.size() + 2;
    if (length > kMaxRecord) return false;
    record->assign(length, 0);
    plat::StoreLe<uint32_t>(record->data(), level);
    std::memcpy(record->data() + 4, units.data(), units.size());
    return true;
}

}  // namespace

}  // namespace patch

DWORD WriteVantorKROActivityLog(DWORD level, const std::wstring& text) {
    try {
        std::vector<unsigned char> record;
        if (!patch::BuildRecord(level, text, &record)) return 2;
        // Each reader on its own: a missing one does not keep the others from theirs.
        for (const wchar_t* slot : patch::kWebServiceMailslots)
            patch::SendMailslotRecord(slot, record.data(), static_cast<DWORD>(record.size()));
        return 0;
    } catch (...) {
        return 0;
    }
}

DWORD WriteNoxKROActivityLog(DWORD level, const std::wstring& text) {
    try {
        std::vector<unsigned char> record;
        if (!patch::BuildRecord(level, text, &record)) return 2;
        return patch::SendMailslotRecord(patch::kAgentMailslot, record.data(), static_cast<DWORD>(record.size())) ? 3
                                                                                                                  : 0;
    } catch (...) {
        return 3;
    }
}

extern "C" void WriteActivityLogMSG(DWORD level, const wchar_t* text) {
    plat::GuardVoid(plat::kSilentExports, [&] { WriteVantorKROActivityLog(level, text ? text : L""); });
}

extern "C" void WriteActivityLog(DWORD level, DWORD messageId, ...) {
    va_list args;
    va_start(args, messageId);
    plat::GuardVoid(plat::kSilentExports, [&] {
        std::wstring text;
        GetVantorMessage(messageId, args, text);
        WriteVantorKROActivityLog(level, text);
    });
    va_end(args);
}
