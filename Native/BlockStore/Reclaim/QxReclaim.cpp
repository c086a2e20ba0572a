#include "Reclaim/QxReclaim.h"

#include <algorithm>
#include <cstring>

#include "Compress/BlockCodec.h"
#include "Errors.h"
#include "Helpers/StorePaths.h"
#include "Log/LogStream.h"
#include "Sort/ODSort.h"

namespace {

constexpr DWORD kReadBufferBytes = 2u << 20;
constexpr ULONGLONG kSector = VHD2_SECTOR;

DWORD LastCode() {
    const DWORD code = GetLastError();
    return code ? code : ERROR_GEN_FAILURE;
}

// The sorted block index read 12 bytes at a time through one buffer. Only the
// image's own records are handed out.
class CSortedEntries {
public:
    CSortedEntries(HQXFILE file, ULONGLONG totalBytes, std::vector<BYTE>& buffer)
        : m_file(file), m_total(totalBytes), m_buffer(buffer) {}

    enum Result { kEntry, kEnd, kError };

    Result Next(SIBAT_ENTRY* entry) {
        for (;;) {
            BYTE raw[SIBAT_ENTRY_SIZE];
            size_t got = 0;
            while (got < sizeof(raw)) {
                if (m_pos == m_valid && !Fill()) return kError;
                if (m_pos == m_valid) break;
                const size_t n = std::min<size_t>(sizeof(raw) - got, m_valid - m_pos);
                std::memcpy(raw + got, m_buffer.data() + m_pos, n);
                m_pos += n;
                got += n;
            }
            m_consumed += got;
            if (got < sizeof(raw)) return m_consumed == m_total ? kEnd : kError;
            *entry = LoadSiBat(raw);
            // Blocks that only an ancestor holds lie in another file.
            if (entry->dwIndex == 0) return kEntry;
        }
    }

private:
    bool Fill() {
        DWORD read = 0;
        if (!QxReadFile(m_file, m_buffer.data(), static_cast<DWORD>(m_buffer.size()), &read)) return false;
        m_pos = 0;
        m_valid = read;
        return true;
    }

    HQXFILE m_file;
    ULONGLONG m_total;
    ULONGLONG m_consumed = 0;
    std::vector<BYTE>& m_buffer;
    size_t m_pos = 0, m_valid = 0;
};

// Passes the sort's merge progress to the reclaim callback.
class CSortProgress final : public IODSortProgress {
public:
    explicit CSortProgress(IReclaimCallback* cb) : m_cb(cb) {}
    BOOL OnProgress(double fraction) override { return m_cb ? m_cb->OnSortProgress(fraction) : TRUE; }

private:
    IReclaimCallback* m_cb;
};

bool WriteProgress(HQXFILE file, ULONGLONG value) {
    DWORD written = 0;
    if (!QxSeekFile(file, 0, nullptr, FILE_BEGIN) || !QxWriteFile(file, &value, sizeof(value), &written) ||
        written != sizeof(value)) {
        CLogStream(__FUNCTION__, __LINE__, GetLastError(), kLogError) << ": Write Progress file error"
                                                                      << ",error code =  " << GetLastError();
        return false;
    }
    return true;
}

}  // namespace

BOOL CloseHoleFileCleanly(TStackFile<_Hole>& holes) {
    if (!holes.IsOpen()) return TRUE;
    const std::wstring path = holes.FileName();
    if (!holes.Close()) return FALSE;
    // The stack file closes with its header untouched; the reclaim's readers
    // tell a cleanly closed file by state 1 at offset 0.
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting);
    mode.share = FILE_SHARE_READ;
    DWORD rc = plat::Fs().Open(path, mode, &file);
    const ULONGLONG state = 1;
    if (rc == ERROR_SUCCESS) rc = plat::WriteAll(*file, 0, &state, sizeof(state));
    if (rc == ERROR_SUCCESS) rc = file->Sync();
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogError)
            << "Write the hole file header to " << path << " failed, Error code:" << rc;
        SetLastError(rc);
        return FALSE;
    }
    return TRUE;
}

CQxReclaim::~CQxReclaim() = default;

BOOL CQxReclaim::Open(const std::wstring& imagePath, const std::wstring& workFolder) {
    m_strImagePath = imagePath;
    m_strWorkFolder = WithBackslash(workFolder);
    m_hImage.Reset(QxOpenFile(imagePath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | QX_FLAG_NO_EMULATION));
    if (!m_hImage.IsValid()) {
        const DWORD rc = LastCode();
        m_hImage.Release();
        CLogStream(__FUNCTION__, __LINE__, rc, kLogError) << "can't open file:" << imagePath;
        SetLastError(rc);
        return FALSE;
    }
    DWORD read = 0;
    if (!QxReadFile(m_hImage.Get(), m_header.bytes, VHD2_HEADER_SIZE, &read) || read != VHD2_HEADER_SIZE) {
        const DWORD rc = read != VHD2_HEADER_SIZE && GetLastError() == 0 ? ERROR_HANDLE_EOF : LastCode();
        m_hImage.Close();
        CLogStream(__FUNCTION__, __LINE__, rc, kLogError) << "Read header of " << imagePath << " failed, read " << read;
        SetLastError(rc);
        return FALSE;
    }
    return TRUE;
}

BOOL CQxReclaim::IsNeedScan() {
    CQxFile holes(QxOpenFile(HoleFilePath(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | QX_FLAG_NO_EMULATION));
    if (!holes.IsValid()) holes.Release();
    // A progress file that cannot be read tells of no scan under way.
    ULONGLONG value = RECLAIM_PROGRESS_DONE;
    const bool interrupted =
        ReadScanProgressFile(ProgressFilePath(), &value) == ERROR_SUCCESS && value != RECLAIM_PROGRESS_DONE;
    if (!holes.IsValid()) {
        // Without its hole file an old progress value names nothing.
        (void)plat::Fs().Delete(ProgressFilePath());  // a progress file that stays is ignored without its hole file
        return FormatLevel() < RECLAIM_WRITER_KEEPS_HOLES_LEVEL ? TRUE : FALSE;
    }
    return interrupted ? TRUE : FALSE;
}

BOOL CQxReclaim::Scan(IReclaimCallback* cb) {
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "CQxReclaim::Scan"
                                                    << "Begin scan file:" << m_strImagePath << "...";
    CODSort sort;
    if (!m_hImage.IsValid()) return FALSE;

    const std::wstring name = plat::FileNamePart(m_strImagePath);
    const std::wstring copyPath = m_strWorkFolder + name + RECLAIM_INDEX_COPY_SUFFIX;
    const std::wstring sortedPath = m_strWorkFolder + name + RECLAIM_SORTED_INDEX_SUFFIX;
    TStackFile<_Hole> holes;
    CQxFile progress;
    CQxFile copy(QxOpenFile(copyPath, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | QX_FLAG_NO_EMULATION));
    if (!copy.IsValid()) {
        copy.Release();
        CLogStream(__FUNCTION__, __LINE__, GetLastError(), kLogError) << "can't create file:" << copyPath;
        return FALSE;
    }
    std::vector<BYTE> buffer;
    try {
        buffer.resize(kReadBufferBytes);
    } catch (const std::bad_alloc&) {
        copy.Close();
        (void)plat::Fs().Delete(copyPath);  // best effort: the failure above is what is reported
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    CQxFile sorted(QxOpenFile(sortedPath, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | QX_FLAG_NO_EMULATION));
    if (!sorted.IsValid()) {
        sorted.Release();
        copy.Close();
        (void)plat::Fs().Delete(copyPath);  // best effort: the failure above is what is reported
        CLogStream(__FUNCTION__, __LINE__, GetLastError(), kLogError) << "can't create file:" << sortedPath;
        return FALSE;
    }

    // Every way out closes the hole file cleanly and removes the temporary files.
    const char* const caller = __FUNCTION__;  // in the lambda, __FUNCTION__ names operator()
    auto finish = [&](BOOL result) {
        copy.Close();
        if (!CloseHoleFileCleanly(holes))
            CLogStream(caller, __LINE__, GetLastError(), kLogError) << "Error when close hole file";
        (void)plat::Fs().Delete(copyPath);  // a work file of the scan: a left one is replaced by the next scan
        sorted.Close();
        (void)plat::Fs().Delete(sortedPath);  // a work file of the scan: a left one is replaced by the next scan
        sort.Cleanup();
        progress.Close();
        return result;
    };

    if (!QxSeekFile(m_hImage.Get(), static_cast<LONGLONG>(m_header.BATOffset()), nullptr, FILE_BEGIN)) {
        CLogStream(__FUNCTION__, __LINE__, GetLastError(), kLogError)
            << "Move file pointer of " << m_strImagePath << " to " << m_header.BATOffset() << " failed";
        return finish(FALSE);
    }
    uint64_t expanded = 0;
    const int unc = CMPR::UncompressTo(m_strImagePath.c_str(), m_hImage.Get(), copy.Get(), &expanded, FALSE);
    if (unc != 0) return finish(FALSE);
    if (!QxFlushFile(copy.Get())) return finish(FALSE);
    LONGLONG copyBytes = 0;
    if (!QxGetFileLength(copy.Get(), &copyBytes) || copyBytes < 0) return finish(FALSE);
    const ULONGLONG count = static_cast<ULONGLONG>(copyBytes) / SIBAT_ENTRY_SIZE;
    if (count > 0xFFFFFFFFull) return finish(FALSE);

    if (!sort.SortRuns(copy.Get(), 0, static_cast<DWORD>(count), sorted.Get(), 0, m_strWorkFolder) ||
        (cb && !cb->OnSortRunsDone()))
        return finish(FALSE);
    CSortProgress sortProgress(cb);
    if (!QxSeekFile(copy.Get(), 0, nullptr, FILE_BEGIN) || !sort.MergeRuns(&sortProgress)) {
        CLogStream(__FUNCTION__, __LINE__, GetLastError(), kLogError) << "Sort BAT failed.";
        return finish(FALSE);
    }
    sort.Cleanup();
    if (!QxFlushFile(sorted.Get())) return finish(FALSE);

    LONGLONG imageBytes = 0;
    if (!QxGetFileLength(m_hImage.Get(), &imageBytes) || imageBytes <= 0) return finish(FALSE);
    if (cb && !cb->OnScanStart(static_cast<ULONGLONG>(imageBytes) / kSector)) return finish(FALSE);
    if (!QxSeekFile(sorted.Get(), 0, nullptr, FILE_BEGIN)) return finish(FALSE);

    progress.Reset(QxOpenFile(ProgressFilePath(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | QX_FLAG_NO_EMULATION));
    if (!progress.IsValid()) {
        progress.Release();
        CLogStream(__FUNCTION__, __LINE__, GetLastError(), kLogError) << "Can't create file:" << ProgressFilePath();
        return finish(FALSE);
    }
    // A progress file that cannot be read, or a value that names no sector
    // before the data end (where no record lies), starts the scan over:
    // skipping to such a value would leave every gap unfiled.
    ULONGLONG stored = RECLAIM_PROGRESS_DONE;
    if (ReadScanProgress(*QxGetFile(progress.Get()), &stored) != ERROR_SUCCESS) stored = RECLAIM_PROGRESS_DONE;
    const ULONGLONG dataEnd = std::min(static_cast<ULONGLONG>(imageBytes), m_header.BATOffset());
    const ULONGLONG resumeAfter = ScanProgressWithin(stored, (dataEnd + kSector - 1) / kSector);

    CSortedEntries entries(sorted.Get(), count * SIBAT_ENTRY_SIZE, buffer);
    SIBAT_ENTRY previous{0, 0};
    bool complete = false;
    if (resumeAfter != RECLAIM_PROGRESS_DONE) {
        // Resume with the first record after the one being handled when the
        // scan stopped: the gap after that one is never filed a second time.
        for (;;) {
            const CSortedEntries::Result r = entries.Next(&previous);
            if (r == CSortedEntries::kError) {
                CLogStream(__FUNCTION__, __LINE__, 0, kLogError) << "BAT Pop error!";
                return finish(FALSE);
            }
            if (r == CSortedEntries::kEnd) {
                complete = true;
                break;
            }
            if (previous.ullSector > resumeAfter) break;
        }
    }

    BOOL result = TRUE;
    if (!complete) {
        // A new scan is marked as started before its hole file exists: a scan
        // cut off before its first record must not read as finished.
        if (resumeAfter == RECLAIM_PROGRESS_DONE && !WriteProgress(progress.Get(), 0)) return finish(FALSE);
        if (!holes.Create(HoleFilePath(), HOLE_STACK_COUNT, resumeAfter == RECLAIM_PROGRESS_DONE ? 1 : 0)) {
            CLogStream(__FUNCTION__, __LINE__, GetLastError(), kLogError) << "Can't create hole file!";
            return finish(FALSE);
        }
        for (;;) {
            SIBAT_ENTRY current{};
            const CSortedEntries::Result r = entries.Next(&current);
            if (r == CSortedEntries::kError) {
                CLogStream(__FUNCTION__, __LINE__, 0, kLogError) << "BAT Pop error!";
                return finish(FALSE);
            }
            if (r == CSortedEntries::kEnd) break;
            // Blocks that are not stored sort last.
            if (previous.ullSector == VHD2_UNUSED_SECTOR || current.ullSector == VHD2_UNUSED_SECTOR) break;

            const ULONGLONG gap = (current.ullSector - previous.ullSector) * kSector;
            ULONGLONG used = gap;  // before the first record: the image header
            if (previous.ullSector != 0) {
                if (!QxSeekFile(m_hImage.Get(), static_cast<LONGLONG>(previous.ullSector * kSector), nullptr,
                                FILE_BEGIN))
                    return finish(FALSE);
                BYTE raw[VHD2_RECORD_HEADER_SIZE];
                DWORD read = 0;
                if (!QxReadFile(m_hImage.Get(), raw, sizeof(raw), &read) || read < sizeof(raw)) {
                    CLogStream(__FUNCTION__, __LINE__, GetLastError(), kLogError)
                        << ": Read File error ,File name = " << m_strImagePath << ",error code =  " << GetLastError();
                    return finish(FALSE);
                }
                const VHD2_RECORD_HEADER rec = LoadRecordHeader(raw);
                if (Vhd2RecordChecksum(rec) != rec.dwChecksum) {
                    CLogStream(__FUNCTION__, __LINE__, 0, kLogError)
                        << ": Compress header check sum error, " << m_strImagePath << ", " << previous.dwIndex << ", "
                        << previous.ullSector;
                    result = FALSE;
                    break;
                }
                // A record ends on a sector boundary; a length that does not
                // is rounded up so that no hole starts inside the record.
                used = (ULONGLONG{rec.dwRecordLength} + kSector - 1) / kSector * kSector;
            }
            if (!WriteProgress(progress.Get(), previous.ullSector)) return finish(FALSE);

            if (gap > used && cb) {
                ULONGLONG first = previous.ullSector + used / kSector;
                ULONGLONG left = (gap - used) / kSector;
                while (left > 0) {
                    const ULONGLONG size = std::min(left, RECLAIM_MAX_HOLE_SECTORS);
                    _Hole hole{first, size, 0, 0};
                    SealHoleRecord(&hole);
                    if (!holes.Push(static_cast<DWORD>(size - 1), hole)) {
                        CLogStream(__FUNCTION__, __LINE__, GetLastError(), kLogError)
                            << "stHole.llSizeInSector = " << size;
                        return finish(FALSE);
                    }
                    if (!cb->OnHole(first, size)) return finish(FALSE);
                    first += size;
                    left -= size;
                }
            }
            if (cb &&
                !cb->OnProgress(static_cast<double>(previous.ullSector * kSector) / static_cast<double>(imageBytes)))
                return finish(FALSE);
            previous = current;
            if (cb && cb->IsStopRequested()) {
                CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Hole scanning is forced to stop.";
                return finish(FALSE);
            }
        }
    }

    // The end of the records (or a damaged record header, which ends the scan
    // of this image for good).
    WriteProgress(progress.Get(), RECLAIM_PROGRESS_DONE);
    if (cb) {
        cb->OnProgress(1.0);
        cb->OnScanEnd();
    }
    return finish(result);
}
