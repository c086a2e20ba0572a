// External sort of 12-byte records (a 32-bit field, then the unsigned 64-bit
// sort key) that may be far larger than memory: runs of up to 64 MiB are
// sorted in memory and kept in run files beside each other in a work folder,
// then merged into the output. Equal keys of different runs come out in run
// order; within a run the order of equal keys is not kept.
#pragma once

#include <string>
#include <vector>

#include "FileIo/AlignedBuffer.h"
#include "FileIo/QxFile.h"

// The caller's progress reporter.
class IODSortProgress {
public:
    virtual ~IODSortProgress() = default;
    // fraction from 0 to 1; answer 0 to stop the sort.
    virtual BOOL OnProgress(double fraction) = 0;
};

class CODSort {
public:
    static constexpr DWORD kRecordSize = 12;
    static constexpr DWORD kRunBufferSize = 67108864;
    static constexpr DWORD kRecordsPerRun = kRunBufferSize / kRecordSize;  // 5,592,405
    static constexpr DWORD kRunReadBuffer = 65536;
    static constexpr DWORD kOutputBuffer = 2097152;

    CODSort() = default;
    // Cleanup: the run files are closed and deleted.
    virtual ~CODSort();
    CODSort(const CODSort&) = delete;
    CODSort& operator=(const CODSort&) = delete;

    // Prepares a sort of recordCount records read from input (which the caller
    // places at inputStart before MergeRuns) into output at outputStart; run
    // files go into workFolder. Creates the empty run files. 1, or 0 when a run
    // file cannot be created (last error set; nothing is left behind).
    BOOL SortRuns(HQXFILE input, LONGLONG inputStart, DWORD recordCount, HQXFILE output, LONGLONG outputStart,
                  const std::wstring& workFolder);
    // Sorts the input (read from its current position) into the output. 1 on
    // success; 0 on a failure (the output is then partly written) or when the
    // reporter asked to stop. progress may be null.
    BOOL MergeRuns(IODSortProgress* progress);
    // Closes and deletes the run files and frees the run buffer.
    void Cleanup();

    DWORD RunCount() const { return m_ulRunCount; }
    // The path of run file index: work folder + stem + ".B%04u".
    std::wstring RunFileName(DWORD index) const;
    // Tests: records per run for the next SortRuns (0: the standard 5,592,405).
    void SetRecordsPerRunForTesting(DWORD records) { m_ulRunLimitForTesting = records; }

private:
    struct RunFile {
        CQxFile file;
        std::vector<BYTE> buffer;
        DWORD cursor = 0;
        DWORD valid = 0;
        uint64_t consumed = 0;
        uint64_t size = 0;
        bool finished = false;
        BYTE head[kRecordSize] = {};
    };

    bool Report(IODSortProgress* progress, double fraction) const;
    bool SortOneRun(DWORD index, DWORD records);
    DWORD ReadRun(RunFile& run, BYTE* out, DWORD length);
    // Reads the next head record; false when the run file is broken.
    bool NextHead(RunFile& run);
    void DropRunFiles();

    HQXFILE m_hInput = nullptr;
    LONGLONG m_llInputStart = 0;
    DWORD m_ulRecordSize = kRecordSize;
    DWORD m_ulRecordCount = 0;
    HQXFILE m_hOutput = nullptr;
    LONGLONG m_llOutputStart = 0;
    std::wstring m_strWorkFolder;
    std::vector<RunFile> m_runs;
    DWORD m_ulRunCount = 0;
    CAlignedBuffer m_runBuffer;
    DWORD m_ulRecordsPerRun = 0;
    std::wstring m_strStem;
    DWORD m_ulRunLimitForTesting = 0;
};
