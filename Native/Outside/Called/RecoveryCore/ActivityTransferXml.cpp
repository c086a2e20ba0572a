#include "ActivityTransferXml.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "DataRoot.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Text.h"

#pragma GCC visibility pop

namespace {

constexpr std::string_view kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ActivityLogTransfer>\n";
constexpr std::string_view kTail = "</ActivityLogTransfer>\n";

// An attribute value: markup escaped, characters XML cannot hold replaced.
std::wstring Attribute(const std::u16string& text) {
    // The characters an attribute value writes as entities.
    static const std::pair<char32_t, const wchar_t*> kEntities[] = {
        {U'&', L"&amp;"}, {U'<', L"&lt;"}, {U'>', L"&gt;"}, {U'"', L"&quot;"}};
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        const auto entity =
            std::find_if(std::begin(kEntities), std::end(kEntities), [c](const auto& e) { return e.first == c; });
        if (entity != std::end(kEntities)) {
            out += entity->second;
            continue;
        }
        if ((c < 0x20) || c == 0xFFFE || c == 0xFFFF) c = 0xFFFD;
        out += static_cast<wchar_t>(c);
    }
    return out;
}

// The six fields of the record's line, after checking that it is the line
// the record names.
DWORD LineFields(const ActivitySyncRecord& r, std::vector<std::u16string>* fields) {
    if (r.LineBytes < 4 || r.LineBytes > kMaxActivityLineBytes || r.LineBytes % 2 != 0) return ERROR_INVALID_DATA;
    std::unique_ptr<plat::IFile> log;
    DWORD rc =
        plat::Fs().Open(plat::FromUtf8(plat::DataRootFolder("Logs") + "/Activity.log"), plat::OpenMode::Read(), &log);
    if (rc) return rc;
    std::string bytes(r.LineBytes, '\0');
    size_t done = 0;
    rc = log->ReadAt(r.LineOffset, bytes.data(), bytes.size(), &done);
    if (rc) return rc;
    if (done != bytes.size() || bytes.compare(bytes.size() - 4, 4, std::string("\r\0\n\0", 4)) != 0)
        return ERROR_INVALID_DATA;
    *fields = ActivityLineFields(bytes.data(), bytes.size() - 4);
    auto number = [](const std::u16string& s) { return plat::ToUtf8(std::wstring(s.begin(), s.end())); };
    if (fields->size() != 6 || number((*fields)[1]) != std::to_string(r.Severity) ||
        number((*fields)[2]) != std::to_string(r.JobNumber) || number((*fields)[3]) != std::to_string(r.MessageId))
        return ERROR_INVALID_DATA;
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

DWORD InitActivityLogTransXML(const std::wstring& path) {
    return plat::GuardExport(plat::kSilentExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        std::string text(kHead);
        text += kTail;
        return plat::WriteFileAtomicBytes(path, text.data(), text.size(), 0600);
    });
}

DWORD InsertActiveSyncLog2XML(std::wstring path, const ActivitySyncRecord* record) {
    return plat::GuardExport(plat::kSilentExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!record) return ERROR_INVALID_PARAMETER;
        std::vector<std::u16string> f;
        DWORD rc = LineFields(*record, &f);
        if (rc) return rc;
        std::unique_ptr<plat::IFile> file;
        rc = plat::Fs().Open(path, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &file);
        if (rc) return rc;
        uint64_t size = 0;
        rc = file->GetSize(&size);
        if (rc) return rc;
        if (size < kHead.size() + kTail.size()) return ERROR_INVALID_DATA;
        std::string tail(kTail.size(), '\0');
        size_t done = 0;
        rc = file->ReadAt(size - kTail.size(), tail.data(), tail.size(), &done);
        if (rc) return rc;
        if (done != tail.size() || tail != kTail) return ERROR_INVALID_DATA;
        const std::wstring element = plat::Format(
            L"<Log Sequence=\"%I64u\" Time=\"%ls\" Severity=\"%u\" JobNo=\"%u\" MessageID=\"%u\" Job=\"%ls\" "
            L"Message=\"%ls\"/>\n",
            static_cast<unsigned long long>(record->Sequence), Attribute(f[0]).c_str(), record->Severity,
            record->JobNumber, record->MessageId, Attribute(f[4]).c_str(), Attribute(f[5]).c_str());
        std::string bytes = plat::ToUtf8(element);
        bytes += kTail;
        return plat::WriteAll(*file, size - kTail.size(), bytes.data(), bytes.size());
    });
}

}  // extern "C"
