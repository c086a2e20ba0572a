#include "ActivitySync.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "DataRoot.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Text.h"

#pragma GCC visibility pop

namespace {

std::wstring LogsPath(const char* name) { return plat::FromUtf8(plat::DataRootFolder("Logs") + "/" + name); }

// Where a fetch stands: the byte offset of the next line and its entry number.
struct Place {
    uint64_t offset = 0;
    uint64_t sequence = 1;
};

struct Fetch {
    bool active = false;
    Place start, next;
};

std::mutex g_lock;
Fetch g_incremental, g_full;

// One complete line of the log, parsed.
struct Line {
    uint64_t offset = 0;
    uint32_t bytes = 0;
    uint32_t severity = 0, job = 0, message = 0;
};

bool ParseNumber(const std::u16string& text, uint32_t* value) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + (c - u'0');
    }
    if (v > 0xFFFFFFFFu) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// The fields of a line without its break: time, severity, job number,
// message id, job text, message.
bool ParseLine(const char* bytes, size_t length, Line* line) {
    const std::vector<std::u16string> fields = ActivityLineFields(bytes, length);
    return fields.size() == 6 && ParseNumber(fields[1], &line->severity) && ParseNumber(fields[2], &line->job) &&
           ParseNumber(fields[3], &line->message);
}

class LogReader {
public:
    DWORD Open() {
        DWORD rc = plat::Fs().Open(LogsPath("Activity.log"), plat::OpenMode::Read(), &file_);
        if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;  // no entry yet
        if (rc) return rc;
        rc = file_->GetSize(&size_);
        if (rc) return rc;
        char bom[2] = {};
        size_t done = 0;
        if (size_ >= 2 && file_->ReadAt(0, bom, 2, &done) == 0 && done == 2 && bom[0] == '\xFF' && bom[1] == '\xFE')
            first_ = 2;
        return ERROR_SUCCESS;
    }
    uint64_t First() const { return first_; }
    uint64_t Size() const { return size_; }

    // The complete line at offset: 1 read, 0 none (the end, or a line still
    // being written), -1 a damaged or too long line, or a read failure.
    int Next(uint64_t offset, Line* line) {
        if (!file_ || offset >= size_) return 0;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size_ - offset, kMaxActivityLineBytes));
        buffer_.resize(want);
        size_t done = 0;
        if (file_->ReadAt(offset, buffer_.data(), want, &done) != 0) return -1;
        for (size_t i = 0; i + 3 < done; i += 2) {
            if (buffer_[i] == '\r' && buffer_[i + 1] == 0 && buffer_[i + 2] == '\n' && buffer_[i + 3] == 0) {
                line->offset = offset;
                line->bytes = static_cast<uint32_t>(i + 4);
                return ParseLine(buffer_.data(), i, line) ? 1 : -1;
            }
        }
        return done == kMaxActivityLineBytes ? -1 : 0;
    }

private:
    std::unique_ptr<plat::IFile> file_;
    uint64_t size_ = 0, first_ = 0;
    std::vector<char> buffer_;
};

// The incremental progress; a log that was replaced by a shorter one starts over.
Place ReadProgress(uint64_t first, uint64_t size) {
    Place p{first, 1};
    std::string bytes;
    if (plat::ReadWholeFile(LogsPath("ActivitySync.pos"), &bytes) == 0 && bytes.size() == 16) {
        std::memcpy(&p.offset, bytes.data(), 8);
        std::memcpy(&p.sequence, bytes.data() + 8, 8);
        if (p.offset < first || p.offset > size) p = Place{first, 1};
    }
    return p;
}

DWORD WritePlaces(const wchar_t* name, const Place& a, const Place& b, bool both) {
    char bytes[32];
    std::memcpy(bytes, &a.offset, 8);
    std::memcpy(bytes + 8, &a.sequence, 8);
    std::memcpy(bytes + 16, &b.offset, 8);
    std::memcpy(bytes + 24, &b.sequence, 8);
    return plat::WriteFileAtomicBytes(LogsPath(plat::ToUtf8(name).c_str()), bytes, both ? 32 : 16, 0600);
}

DWORD CopyPath(const char* name, wchar_t* buffer, DWORD capacity) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    try {
        const std::wstring path = LogsPath(name);
        if (path.size() + 1 > capacity) return ERROR_INSUFFICIENT_BUFFER;
        wmemcpy(buffer, path.c_str(), path.size() + 1);
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD Nothing(bool full) {
    try {
        LogReader reader;
        if (reader.Open()) return 0;  // unreadable: let the fetch report it
        const uint64_t from = full ? reader.First() : ReadProgress(reader.First(), reader.Size()).offset;
        Line line;
        return reader.Next(from, &line) == 0 ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int NextBatch(bool full, DWORD maxCount, ActivitySyncRecord** records, DWORD* count) {
    if (records) *records = nullptr;
    if (count) *count = 0;
    std::lock_guard<std::mutex> hold(g_lock);
    Fetch& fetch = full ? g_full : g_incremental;
    if (maxCount == 0) {
        fetch.active = false;
        return 1;
    }
    if (!records || !count) return -1;
    try {
        LogReader reader;
        if (reader.Open()) return -1;
        if (!fetch.active) {
            fetch.start = full ? Place{reader.First(), 1} : ReadProgress(reader.First(), reader.Size());
            fetch.next = fetch.start;
            fetch.active = true;
        }
        std::unique_ptr<ActivitySyncRecord[]> batch(new ActivitySyncRecord[maxCount]());
        DWORD n = 0;
        Line line;
        int got = 0;
        Place next = fetch.next;
        while (n < maxCount && (got = reader.Next(next.offset, &line)) == 1) {
            ActivitySyncRecord& r = batch[n++];
            r.LineOffset = line.offset;
            r.LineBytes = line.bytes;
            r.Severity = line.severity;
            r.JobNumber = line.job;
            r.MessageId = line.message;
            r.Sequence = next.sequence;
            next.offset += line.bytes;
            ++next.sequence;
        }
        if (got < 0) return -1;
        // What was fetched counts as transferred.
        if (!full && WritePlaces(L"ActivitySync.pos", next, next, false) != 0) return -1;
        (void)WritePlaces(full ? L"ActivitySync.full" : L"ActivitySync.inc", fetch.start, next, true);
        fetch.next = next;
        const bool more = reader.Next(next.offset, &line) != 0;
        *records = batch.release();
        *count = n;
        return more ? 0 : 1;
    } catch (...) {
        return -1;
    }
}

}  // namespace

extern "C" {

DWORD GetActivityTransferFile(wchar_t* buffer, DWORD capacity) {
    return plat::GuardCode(plat::kSilentExports,
                           [&]() -> DWORD { return CopyPath("ActivityTransfer.xml", buffer, capacity); });
}
DWORD GetActivityIncrementalNote(wchar_t* buffer, DWORD capacity) {
    return plat::GuardCode(plat::kSilentExports,
                           [&]() -> DWORD { return CopyPath("ActivitySync.inc", buffer, capacity); });
}
DWORD GetActivityFullNote(wchar_t* buffer, DWORD capacity) {
    return plat::GuardCode(plat::kSilentExports,
                           [&]() -> DWORD { return CopyPath("ActivitySync.full", buffer, capacity); });
}
DWORD NothingToSync() {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD { return Nothing(false); });
}
DWORD NothingToSyncFull() {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD { return Nothing(true); });
}
int GetNextSyncLogs(DWORD maxCount, ActivitySyncRecord** records, DWORD* count) {
    return plat::GuardExport(plat::kSilentExports, -1,
                             [&]() -> int { return NextBatch(false, maxCount, records, count); });
}
int GetNextSyncLogsFull(DWORD maxCount, ActivitySyncRecord** records, DWORD* count) {
    return plat::GuardExport(plat::kSilentExports, -1,
                             [&]() -> int { return NextBatch(true, maxCount, records, count); });
}
void FreeSyncLogs(ActivitySyncRecord* records) {
    plat::GuardVoid(plat::kSilentExports, [&] { delete[] records; });
}

}  // extern "C"
