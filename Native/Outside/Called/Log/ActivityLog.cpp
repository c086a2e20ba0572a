#include "ActivityLog.h"

#include <algorithm>
#include <cwchar>
#include <memory>
#include <string>

#include "DataRoot.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Text.h"
#include "Time.h"
#include "Token.h"

#pragma GCC visibility pop

namespace {

struct MessageText {
    DWORD id;
    const wchar_t* text;  // a wide printf format over the entry's arguments
};

// The texts. Formats follow the Windows conventions (%s a wide string, %u a 32-bit number).
constexpr MessageText kTexts[] = {
    // Storage error codes 0xF0000001 .. 0xF000000F, and the copy results.
    {4096, L"A data block of the disk image is damaged (checksum error)."},
    {4097, L"The disk image file is not complete."},
    {4098, L"The disk image file has a wrong format."},
    {4099, L"The disk image could not be read."},
    {4100, L"The disk image could not be written."},
    {4101, L"The disk image version is not supported."},
    {4102, L"The disk image is locked by another job."},
    {4103, L"The encryption password of the disk image is wrong."},
    {4104, L"There is not enough free space on the destination."},
    {4105, L"The parent disk image could not be found."},
    {4106, L"The parent disk image does not match the child image."},
    {4107, L"The disk type is not supported."},
    {4108, L"The disk image chain is broken."},
    {4109, L"The index of the disk image is damaged."},
    {4110, L"The parent disk image is used by another process."},
    {4111, L"The copy finished successfully."},
    {4112, L"The copy failed."},
    // Job activity entries of the storage library (kinds 1 to 9).
    {4113, L"The file %s is used by another process."},
    {4114, L"Failed to access the file %s. Error %u: %s"},
    {4115, L"A damaged data block was found at logical offset %s, sector %s, in the file %s."},
    {4116, L"The disk image could not be verified."},
    {4117, L"The disk image was repaired."},
    {4118, L"The disk image is being checked."},
    {4119, L"Failed to rename %s to %s. Error %u: %s"},
    {4120, L"Failed to delete the file %s. Error %u: %s"},
    {4121, L"Failed to move %s to %s. Error %u: %s"},
    // Job control: a job program ended while its monitor still showed it running.
    {4352, L"The job ended unexpectedly and is recorded as crashed."},
    // Engine activity messages (one text argument).
    {7171, L"The backup destination %s is already part of a backup chain and cannot take new backups."},
    {7173, L"Failed to log on with the account %s; the current account is used."},
    {7182, L"Failed to update the administrator account %s."},
    {7183, L"The administrator account was updated to %s."},
    {7186, L"The backup destination %s already contains backups; session numbers continue from them."},
    // The archive store's activity messages, each with the arguments its sender passes.
    {7700, L"Archiving to the folder %s."},
    {7703, L"The archive job could not open its destination."},
    {7708, L"This machine's clock differs too much from the cloud service's time."},
    {7709, L"The cloud library failed with error %u."},
    {7720, L"The share refused a second connection under another user name."},
    {7721, L"The user name of the archive destination is not valid."},
    {7722, L"The password of the archive destination is not correct."},
    {7723, L"The network of the archive destination is not available."},
    {7733, L"Archiving to the S3 service %s, bucket %s."},
    {7734, L"Archiving to the Azure service %s, container %s."},
    {7735, L"A write to the cloud failed: the provider or the network failed."},
    {7736, L"A read from the cloud failed: the provider or the network failed."},
    {7737, L"This account may not write to the archive destination."},
    {7738, L"Archiving to the S3-compatible service %s, bucket %s."},
    {7747, L"The archive destination's path is not valid."},
    {7752, L"There is not enough space in the destination for %s."},
    {7753, L"The network is not available for %s."},
    {7754, L"Archiving to the Azure service %s, container %s."},
    {7755, L"The cloud provider or the network failed."},
    {0xFFFFFFFFu, L"Unknown error."},
};

const wchar_t* FindText(DWORD id) {
    for (const MessageText& m : kTexts)
        if (m.id == id) return m.text;
    return nullptr;
}

std::wstring MessageFor(DWORD id, va_list args) {
    const wchar_t* format = FindText(id);
    if (!format) return plat::Format(L"Message %u.", id);
    va_list copy;
    va_copy(copy, args);
    std::wstring text = plat::FormatV(format, copy);
    va_end(copy);
    return text;
}

// True when the only conversion of format is one "%s".
bool TakesOneText(const wchar_t* format) {
    int texts = 0;
    for (const wchar_t* p = format; *p; ++p) {
        if (*p != L'%') continue;
        if (p[1] == L's') {
            ++texts;
            ++p;
        } else {
            return false;
        }
    }
    return texts == 1;
}

// Tabs and line breaks inside a field would break the one-line-per-entry form.
std::wstring Field(std::wstring text) {
    for (wchar_t& c : text)
        if (c == L'\t' || c == L'\r' || c == L'\n') c = L' ';
    return text;
}

// The activity log is the machine's: an entry is written as the process, also
// from a thread that impersonates an account that may not write the log.
DWORD AppendEntry(DWORD severity, DWORD number, DWORD messageId, const wchar_t* jobText, const std::wstring& message) {
    const plat::ProcessIdentityScope asProcess;
    const std::string folder = plat::DataRootFolder("Logs");
    const std::wstring path = plat::FromUtf8(folder + "/Activity.log");
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(path, plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways), &file);
    if (rc) return rc;
    // One writer at a time across processes: lock a byte far past any data.
    constexpr uint64_t kLockOffset = 0x7FFFFFFF00000000ull;
    rc = file->LockRange(kLockOffset, 1, true, true);
    if (rc) return rc;
    SYSTEMTIME st{};
    GetLocalTime(&st);
    const std::wstring line = plat::Format(L"%04u/%02u/%02u %02u:%02u:%02u\t%u\t%u\t%u\t", st.wYear, st.wMonth, st.wDay,
                                           st.wHour, st.wMinute, st.wSecond, severity, number, messageId) +
                              Field(jobText ? jobText : L"") + L"\t" + Field(message) + L"\r\n";
    uint64_t size = 0;
    rc = file->GetSize(&size);
    std::string bytes;
    if (rc == 0 && size == 0) bytes = "\xFF\xFE";
    bytes += plat::ToUtf16LeBytes(line);
    if (rc == 0) rc = plat::WriteAll(*file, size, bytes.data(), bytes.size());
    (void)file->UnlockRange(kLockOffset, 1);  // closing the file releases the lock as well
    return rc;
}

}  // namespace

extern "C" {

DWORD JobLogActivityEx(const wchar_t* text, DWORD severity, DWORD number, DWORD messageId, va_list args) {
    return plat::GuardExport(plat::kSilentExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        return AppendEntry(severity, number, messageId, text, MessageFor(messageId, args));
    });
}

DWORD JobLogActivity(const wchar_t* text, DWORD severity, DWORD number, DWORD messageId, ...) {
    va_list ap;
    va_start(ap, messageId);
    const DWORD rc = plat::GuardExport(plat::kSilentExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        return JobLogActivityEx(text, severity, number, messageId, ap);
    });
    va_end(ap);
    return rc;
}

DWORD LogActivity(DWORD severity, DWORD messageId, const wchar_t* text) {
    return plat::GuardExport(plat::kSilentExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        // The call carries one text: only a message taking exactly that is formatted with it.
        const wchar_t* format = FindText(messageId);
        std::wstring message;
        if (!format)
            message = plat::Format(L"Message %u.", messageId);
        else if (TakesOneText(format))
            message = plat::Format(format, text ? text : L"");
        else
            message = format;
        return AppendEntry(severity, 0, messageId, nullptr, message);
    });
}

DWORD JobLoadString(DWORD messageId, wchar_t* buffer, DWORD capacity) {
    return plat::GuardExport(
        plat::kSilentExports,
        [&](const plat::ExportEscape&) -> DWORD {
            buffer[0] = L'\0';
            return 0;
        },
        [&]() -> DWORD {
            if (!buffer || capacity == 0) return 0;
            const wchar_t* format = FindText(messageId);
            const std::wstring text = format ? std::wstring(format) : plat::Format(L"Message %u.", messageId);
            const size_t n = std::min<size_t>(text.size(), capacity - 1);
            wmemcpy(buffer, text.c_str(), n);
            buffer[n] = L'\0';
            return static_cast<DWORD>(n);
        });
}

}  // extern "C"
