// CVariableFileDB: a record file of records of varying length, the form of
// the delete lists (one chunk object name per record) and of the
// first-generation delete queue. No header; records follow each other:
//
//   +0  u32 isInserted: 0 live, 1 deleted, anything else damage
//   +4  i32 record size S (IDBSerializable::GetSize)
//   +8  S bytes written by IDBSerializable::Serialize
//
// Records are appended, read in file order through a read stream of their
// own, deleted by setting the flag in place, and the file is compacted by
// copying the records not deleted into "<file>.tmp", syncing it and renaming
// it over the file. While an object is initialised a timer thread compacts
// every 10 minutes (a compaction waits for a running iteration to end).
//
// Durability: an insert appends the whole record, syncs the file and only
// then returns 0. A failed write is retried once from the record's own
// offset, and what a failed insert wrote is cut off again, so only whole
// records are ever live. A record cut short at the end of the file (a crash
// during a longer append) ends reading and is dropped by compaction.
//
// THREAD SAFETY: every operation but Init and StopDeleteTimer holds the
// object's recursive lock. Nothing coordinates two objects on one file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Helpers/CloudHelpers.h"
#include "RecordFiles/StdFile.h"
#include "Serialize/Serialization.h"

class CGLLog;

class CVariableFileDB {
public:
    // Time between two compactions of the timer thread.
    static constexpr unsigned kCompactionPeriodMs = 10 * 60 * 1000;

    CVariableFileDB();
    // Owners call StopDeleteTimer first and end every iteration.
    virtual ~CVariableFileDB();
    CVariableFileDB(const CVariableFileDB&) = delete;
    CVariableFileDB& operator=(const CVariableFileDB&) = delete;

    // Keeps log and path (and the maximum record size M, 0 = no limit),
    // compacts at once when compactNow, starts the timer thread. 0.
    int Init(CGLLog* log, const std::wstring& path, bool compactNow);
    int Init(CGLLog* log, const std::wstring& path, bool compactNow, int32_t maximumRecordSize);
    // Stops and joins the timer thread (a compaction in progress finishes). 0.
    int StopDeleteTimer();

    // Appends one live record: 0; the errno value of a failed write (after
    // one retry); -5 when the file cannot be opened.
    int InsertRecord(IDBSerializable& record);
    // 0 read; 1 none (end of file, or a damaged record); -1 read error; -5 failure.
    int GetFirstRecord(IDBSerializable& record);
    // As GetFirstRecord, continuing; -2 when no iteration is open.
    int GetNextRecord(IDBSerializable& record);
    // Ends the iteration: 0, or -2 when none is open.
    int GetCloseRecord();
    // Marks deleted the first live record equal to key (read into scratch):
    // 0 done or nothing matched; -1 read error.
    int DeleteMatchingRecord(IDBSerializable& scratch, IDBSerializable& key);
    // Compaction: 0 (also when skipped during an iteration); -1 or a write's
    // status when the copy failed (the file stays as it was).
    int DeleteDeletedRecords();

    const std::wstring& GetFileName() const { return m_fileName; }

    // Test hook: the timer's period (default kCompactionPeriodMs).
    void SetCompactionPeriodForTests(unsigned milliseconds) { m_periodMs = milliseconds; }

private:
    // Steps 2 to 6 of the reading: 0, 1, -1 (the read stream is closed on
    // every result but 0).
    int ReadFromStream(IDBSerializable& record, bool firstRecord);
    void DeleteTimerThread();
    void LogError(const std::wstring& text);
    void LogDetail(const std::wstring& text);
    int AppendAt(CStdFile& file, uint64_t offset, IDBSerializable& record);

    std::wstring m_fileName;
    CGLLog* m_log = nullptr;
    int32_t m_isInserted = 0;
    std::unique_ptr<CStdFile> m_readStream;
    CLockObject m_lock;
    int32_t m_maximumRecordSize = 0;

    std::mutex m_timerLock;
    std::condition_variable m_timerWake;
    bool m_stop = false;
    bool m_timerStarted = false;
    std::thread m_timerThread;
    unsigned m_periodMs = kCompactionPeriodMs;
};
