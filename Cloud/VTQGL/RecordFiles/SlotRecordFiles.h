// Flagged slot files: local files of equal-sized slots, each led by a flag
// (1 in use, 2 deleted, anything else not in use), addressed by index. No
// header, no markers: slot n starts at n x (F + R).
//
//   CFileRecordManger  1-byte flags; the record file of one directory object
//                      (one slot per entry, the caller chooses the index).
//   CSharedRecordFile  2-byte flags; the pending directory-upload files,
//                      shared by every manager of an account and by other
//                      processes, guarded by the named mutex "VTQ_DIRMGR".
//                      Inserts choose the first free slot: the occupancy of
//                      the file is read when it is opened and checked on disk
//                      again under the mutex, so an insert never overwrites a
//                      slot that an earlier run or another process wrote.
//
// A failed write is retried once, starting again at the slot's own offset.
// Every successful write is flushed before the call returns.
//
// THREAD SAFETY: CFileRecordManger locks itself (two objects on one file are
// not coordinated); CSharedRecordFile serialises on the named mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Helpers/CloudHelpers.h"
#include "KernelObjects.h"
#include "RecordFiles/StdFile.h"
#include "ScopedNamedMutex.h"

class CGLLog;

// A record of fixed image size kept in a flagged slot file.
class IRecord {
public:
    // Writes the image (GetSize bytes); the bytes written.
    virtual uint32_t Serialize(uint8_t* buffer) = 0;
    virtual uint32_t Deserialize(const uint8_t* buffer) = 0;
    virtual uint32_t GetSize() = 0;

protected:
    ~IRecord() = default;
};

class CFileRecordManger {
public:
    static constexpr uint8_t kInUse = 1;
    static constexpr uint8_t kDeleted = 2;

    // Opens (creating) the file for writing; a failed open is logged and
    // leaves the object without a write stream.
    // newName: whether creating the file flushes its folder (CStdFile).
    CFileRecordManger(CGLLog* log, const std::wstring& path, int32_t recordSize,
                      NewFileName newName = NewFileName::Durable);
    ~CFileRecordManger();
    CFileRecordManger(const CFileRecordManger&) = delete;
    CFileRecordManger& operator=(const CFileRecordManger&) = delete;

    // Writes the record with flag 1 into slot index. 0; -2 no stream; -5
    // failure; else the status of the failed retry.
    int32_t InsertRecord(int32_t index, IRecord& record);
    // Writes flag 2 into slot index.
    int32_t DeleteRecord(int32_t index);
    // 0 read; 1 none left; -1 read error or short slot; -2 no iteration
    // (GetNextRecord); -5 failure.
    int32_t GetFirstRecord(IRecord& record);
    int32_t GetNextRecord(IRecord& record);
    int32_t GetCloseRecord();
    bool IsOpen() const { return m_writeStream != nullptr; }
    const std::wstring& GetFileName() const { return m_fileName; }

private:
    int32_t ScanFromCurrent(IRecord& record, bool first);
    int32_t WriteSlot(int32_t index, const std::vector<uint8_t>& slot);

    std::wstring m_fileName;
    CGLLog* m_log = nullptr;
    int32_t m_recordSize = 0;
    std::unique_ptr<CStdFile> m_writeStream;
    std::unique_ptr<CStdFile> m_readStream;
    CLockObject m_lock;
};

class CSharedRecordFile {
public:
    static constexpr uint16_t kInUse = 1;
    static constexpr uint16_t kDeleted = 2;
    static constexpr const wchar_t* kMutexName = L"VTQ_DIRMGR";

    CSharedRecordFile(CGLLog* log, const std::wstring& path, int32_t recordSize);
    ~CSharedRecordFile();
    CSharedRecordFile(const CSharedRecordFile&) = delete;
    CSharedRecordFile& operator=(const CSharedRecordFile&) = delete;

    // 0 and the slot used; -2 no stream; -5 failure; else the failed write's status.
    int32_t InsertRecord(IRecord& record, uint32_t* index);
    // Rewrites slot index with flag 1: the index; -2; -5; else the status.
    int32_t UpdateRecord(uint32_t index, IRecord& record);
    int32_t DeleteRecord(uint32_t index);
    // 0 in use (record filled); -3 not in use (filled all the same); -2 no
    // stream or index past the slot count; -5 failure; else the read's status.
    int32_t GetRecord(uint32_t index, IRecord& record);
    uint32_t GetSlotCount() const { return m_slotCount; }
    bool IsOpen() const { return m_stream != nullptr; }
    const std::wstring& GetFileName() const { return m_fileName; }

private:
    int32_t WriteSlot(uint32_t index, const std::vector<uint8_t>& slot);
    // A slot image with flag 1 and the record; false when the record's image has another size.
    bool BuildSlot(IRecord& record, std::vector<uint8_t>* slot);
    // The flag stored on disk for slot index (0 past the end).
    uint16_t FlagOnDisk(uint32_t index);
    uint64_t SlotSize() const { return 2 + static_cast<uint64_t>(m_recordSize); }
    void LoadOccupancy();

    std::wstring m_fileName;
    CGLLog* m_log = nullptr;
    int32_t m_recordSize = 0;
    std::unique_ptr<CStdFile> m_stream;
    std::unique_ptr<plat::NamedMutex> m_mutex;
    std::vector<bool> m_occupancy;
    uint32_t m_slotCount = 0;
    CLockObject m_lock;  // the object's own state between threads of this process
};
