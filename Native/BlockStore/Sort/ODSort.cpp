#include "Sort/ODSort.h"

#include <algorithm>
#include <cstring>
#include <queue>

#include "Files.h"
#include "Helpers.h"
#include "Log/LogStream.h"

namespace {

struct Record {
    BYTE bytes[CODSort::kRecordSize];
};
static_assert(sizeof(Record) == 12 && alignof(Record) == 1);

uint64_t KeyOf(const BYTE* record) {
    uint64_t key;
    std::memcpy(&key, record + 4, sizeof(key));
    return key;
}

}  // namespace

CODSort::~CODSort() { Cleanup(); }

std::wstring CODSort::RunFileName(DWORD index) const {
    wchar_t suffix[16];
    FormatStringW(suffix, 16, L".B%04u", index);
    return m_strWorkFolder + m_strStem + suffix;
}

void CODSort::DropRunFiles() {
    for (RunFile& run : m_runs) run.file.Close();
    for (DWORD i = 0; i < m_ulRunCount; ++i) plat::Fs().Delete(RunFileName(i));
    m_runs.clear();
}

void CODSort::Cleanup() {
    DropRunFiles();
    m_runBuffer.Free();
    m_ulRunCount = 0;
    m_ulRecordsPerRun = 0;
}

BOOL CODSort::SortRuns(HQXFILE input, LONGLONG inputStart, DWORD recordCount, HQXFILE output, LONGLONG outputStart,
                       const std::wstring& workFolder) {
    // Run files of an earlier sort go away with their names, not only their handles.
    Cleanup();
    m_hInput = input;
    m_llInputStart = inputStart;
    m_ulRecordSize = kRecordSize;
    m_ulRecordCount = recordCount;
    m_hOutput = output;
    m_llOutputStart = outputStart;
    m_strWorkFolder = workFolder;
    if (m_strWorkFolder.empty() || (m_strWorkFolder.back() != L'\\' && m_strWorkFolder.back() != L'/'))
        m_strWorkFolder += L'\\';
    GUID guid;
    NewGuid(guid);
    const std::wstring braced = GuidToBracedUpper(guid);
    m_strStem = braced.substr(1, braced.size() - 2);

    const DWORD perRun = m_ulRunLimitForTesting ? m_ulRunLimitForTesting : kRecordsPerRun;
    if (!m_runBuffer.Allocate(static_cast<size_t>(perRun) * kRecordSize)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    m_ulRecordsPerRun = perRun;
    const DWORD runs = static_cast<DWORD>((static_cast<uint64_t>(recordCount) + perRun - 1) / perRun);
    m_runs.resize(runs);
    m_ulRunCount = runs;
    for (DWORD i = 0; i < runs; ++i) {
        HQXFILE h = QxOpenFile(RunFileName(i), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
        if (h == QX_INVALID_HANDLE) {
            const DWORD code = GetLastError();
            CLogStream(__FUNCTION__, __LINE__, code, kLogInfo)
                << "Create run file " << RunFileName(i) << " failed, Error code:" << code;
            Cleanup();
            SetLastError(code);
            return 0;
        }
        m_runs[i].file.Reset(h);
    }
    return 1;
}

bool CODSort::Report(IODSortProgress* progress, double fraction) const {
    return !progress || progress->OnProgress(fraction) != 0;
}

bool CODSort::SortOneRun(DWORD index, DWORD records) {
    const DWORD bytes = records * kRecordSize;
    DWORD got = 0;
    if (!QxReadFile(m_hInput, m_runBuffer.Data(), bytes, &got) || got != bytes) {
        CLogStream(__FUNCTION__, __LINE__, GetLastError(), kLogInfo)
            << "Read run " << index << " failed, read " << got << " of " << bytes;
        return false;
    }
    Record* first = reinterpret_cast<Record*>(m_runBuffer.Data());
    std::sort(first, first + records, [](const Record& a, const Record& b) { return KeyOf(a.bytes) < KeyOf(b.bytes); });
    DWORD wrote = 0;
    if (!QxWriteFile(m_runs[index].file.Get(), m_runBuffer.Data(), bytes, &wrote) || wrote != bytes) {
        CLogStream(__FUNCTION__, __LINE__, GetLastError(), kLogInfo)
            << "Write run file " << RunFileName(index) << " failed, wrote " << wrote << " of " << bytes;
        return false;
    }
    return true;
}

DWORD CODSort::ReadRun(RunFile& run, BYTE* out, DWORD length) {
    DWORD delivered = 0;
    while (delivered < length) {
        if (run.cursor >= run.valid) {
            DWORD got = 0;
            if (!QxReadFile(run.file.Get(), run.buffer.data(), kRunReadBuffer, &got) || got == 0) break;
            run.cursor = 0;
            run.valid = got;
        }
        const DWORD n = std::min(length - delivered, run.valid - run.cursor);
        std::memcpy(out + delivered, run.buffer.data() + run.cursor, n);
        run.cursor += n;
        delivered += n;
    }
    run.consumed += delivered;
    return delivered;
}

bool CODSort::NextHead(RunFile& run) {
    if (ReadRun(run, run.head, kRecordSize) == kRecordSize) return true;
    if (run.consumed == run.size) {
        run.finished = true;
        return true;
    }
    return false;
}

BOOL CODSort::MergeRuns(IODSortProgress* progress) {
    if (m_ulRecordCount > 0 && (m_runs.size() != m_ulRunCount || !m_runBuffer.Data())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // 1. Empty every run file.
    for (RunFile& run : m_runs) {
        if (!QxSeekFile(run.file.Get(), 0, nullptr, FILE_BEGIN) || !QxSetEndOfFile(run.file.Get())) return 0;
    }
    // 2. Runs: read, sort and store each.
    const DWORD fullRuns = m_ulRecordsPerRun ? m_ulRecordCount / m_ulRecordsPerRun : 0;
    const DWORD rest = m_ulRecordsPerRun ? m_ulRecordCount % m_ulRecordsPerRun : 0;
    for (DWORD i = 0; i < fullRuns; ++i) {
        if (!SortOneRun(i, m_ulRecordsPerRun)) return 0;
        if (!Report(progress, static_cast<double>(i) / (fullRuns + 1) * 0.3)) return 0;
    }
    if (rest && !SortOneRun(m_ulRunCount - 1, rest)) return 0;
    if (!Report(progress, 0.3)) return 0;

    // 3. The output and its buffer.
    if (!QxSeekFile(m_hOutput, m_llOutputStart, nullptr, FILE_BEGIN)) return 0;
    CAlignedBuffer out;
    if (!out.Allocate(kOutputBuffer)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    DWORD pending = 0;
    const char* const caller = __FUNCTION__;  // in the lambda, __FUNCTION__ names operator()
    auto flushOutput = [&]() -> bool {
        if (pending == 0) return true;
        DWORD wrote = 0;
        const BOOL ok = QxWriteFile(m_hOutput, out.Data(), pending, &wrote);
        if (!ok || wrote != pending) {
            CLogStream(caller, __LINE__, GetLastError(), kLogInfo)
                << "Write sorted output failed, wrote " << wrote << " of " << pending;
            if (ok) SetLastError(ERROR_DISK_FULL);
            return false;
        }
        pending = 0;
        return true;
    };

    // 4. The first record of every run.
    using Head = std::pair<uint64_t, DWORD>;  // key, run index: equal keys leave in run order
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
    for (DWORD i = 0; i < m_ulRunCount; ++i) {
        RunFile& run = m_runs[i];
        LONGLONG size = 0;
        if (!QxSeekFile(run.file.Get(), 0, nullptr, FILE_BEGIN) || !QxGetFileLength(run.file.Get(), &size)) return 0;
        run.size = static_cast<uint64_t>(size);
        run.buffer.assign(kRunReadBuffer, 0);
        run.cursor = run.valid = 0;
        run.consumed = 0;
        run.finished = false;
        if (!NextHead(run)) return 0;
        if (!run.finished) heads.emplace(KeyOf(run.head), i);
    }

    // 5. Merge.
    uint64_t emitted = 0;
    while (!heads.empty()) {
        const DWORD index = heads.top().second;
        heads.pop();
        RunFile& run = m_runs[index];
        if (pending + kRecordSize > kOutputBuffer && !flushOutput()) return 0;
        std::memcpy(out.Data() + pending, run.head, kRecordSize);
        pending += kRecordSize;
        ++emitted;
        if (!NextHead(run)) {
            CLogStream(__FUNCTION__, __LINE__, GetLastError(), kLogInfo)
                << "Read run file " << RunFileName(index) << " failed";
            return 0;
        }
        if (!run.finished) heads.emplace(KeyOf(run.head), index);
        if (!Report(progress, 0.3 + static_cast<double>(emitted) / m_ulRecordCount * 0.7)) {
            flushOutput();
            return 0;
        }
    }
    // 6. The rest of the output.
    if (!flushOutput()) return 0;
    for (RunFile& run : m_runs) run.buffer = std::vector<BYTE>();
    if (emitted != m_ulRecordCount) {
        // The runs held other than what was sorted into them: never hand out a short result.
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Merged " << emitted << " records of " << m_ulRecordCount;
        SetLastError(ERROR_INVALID_DATA);
        return 0;
    }
    Report(progress, 1.0);
    return 1;
}
