// CFixedFileDB: a record file of equal-sized slots, the form of the delete
// queue (FileDeleteCached_V2.cac, records of 14,336 bytes) and of the error
// cache (records of 8,204 bytes).
//
//   offset 0                 u32 header, 2 (written into a new or compacted file)
//   offset 4 + n * (R + 16)  slot n:
//       +0       u32 begin marker 0xABCDDBCA
//       +4       u32 deleted flag: 0 live, 1 deleted
//       +8       u32 record size R
//       +12      R bytes: the record's image (IDBSerializable::SerializeToBuffer)
//       +12 + R  u32 end marker 0xABCDABCD
//
// Records are appended, deleted by setting the flag in place and read in slot
// order through a cursor. The slot count is (file size - 4) / (R + 16); a
// partial slot at the end is not counted and is overwritten by the next insert.
//
// Durability: every insert and delete reaches the disk (file synced) before
// it returns. An insert whose write fails is retried once from the slot's own
// offset, and a slot that was not written whole is cut off again, so a failed
// insert never leaves a record behind. Compaction (PurgeFile) copies the live
// slots into "<file>.tmp", syncs it and renames it over the file in one step,
// then syncs the folder: a crash leaves the old file, or the old file beside
// an incomplete copy (discarded by the next Init), or the new file.
//
// Slot indexes stay valid until the next compaction, which renumbers the
// remaining slots from 0 in their order.
//
// THREAD SAFETY: every operation holds the object's recursive lock. Nothing
// coordinates two objects or two processes on one file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Helpers/CloudHelpers.h"
#include "RecordFiles/StdFile.h"
#include "Serialize/Serialization.h"

class CGLLog;

class CFixedFileDB {
public:
    static constexpr uint32_t kHeader = 2;
    static constexpr uint32_t kBeginMarker = 0xABCDDBCA;
    static constexpr uint32_t kEndMarker = 0xABCDABCD;

    CFixedFileDB();
    // Does not close the file: owners call Close first.
    virtual ~CFixedFileDB();
    CFixedFileDB(const CFixedFileDB&) = delete;
    CFixedFileDB& operator=(const CFixedFileDB&) = delete;

    // Recovers an interrupted compaction, compacts, opens the file ("r+b"),
    // writes the header into an empty file and counts the slots. 0; the errno
    // value when the file cannot be opened (2 missing folder, 28 disk full);
    // the failed write's status when the header cannot be written; -1 on any
    // other failure.
    int Init(CGLLog* log, const std::wstring& path, int32_t recordSize);
    // Appends one live slot: 0 and its index; the errno value of a failed
    // write (after one retry); -5 on any other failure.
    int InsertRecord(IDBSerializable& record, uint32_t* index);
    // Marks the slot deleted; an index past the slot count changes nothing. 0.
    int DeleteRecord(uint32_t index);
    // The next live slot at or after the cursor: 0 read (record and index
    // set); 1 no further record (the cursor goes back to 0); -1 read error;
    // -5 failure.
    int GetNextRecord(IDBSerializable& record, uint32_t* index);
    // The first live record that key->IsMatch(record, fields) accepts; found
    // false when none. Leaves the cursor where it was. 0, or -5.
    int FindRecord(IDBSerializable& key, IDBSerializable& record, const std::vector<int>& fields, bool* found,
                   uint32_t* index);
    void ResetCursor();
    // Compacts the file (see the top of this file). 0; -1 when the copy
    // cannot be written (the old file stays).
    int PurgeFile();
    void Close();
    // Closes and opens the file again ("r+b") and recounts the slots.
    void Reopen();

    uint32_t GetSlotCount();
    const std::wstring& GetFileName() const { return m_fileName; }

protected:
    int RecoverAndPurge();
    // 0 with valid set; 1 at the end of the file; -1 on a read error. The
    // stream's position is kept.
    int IsValidSlot(CFileStream* stream, bool* valid);
    uint64_t SlotOffset(uint64_t n) const { return 4 + n * static_cast<uint64_t>(m_slotSize); }
    void LogError(const std::wstring& text);
    void LogDetail(const std::wstring& text);

    int32_t m_recordSize = 0;
    int32_t m_slotSize = 0;
    uint32_t m_slotCount = 0;
    std::unique_ptr<CStdFile> m_file;
    std::wstring m_fileName;
    CGLLog* m_log = nullptr;
    CLockObject m_lock;
    uint32_t m_cursor = 0;

private:
    uint32_t CountSlots(uint64_t size) const;
    int WriteSlotAt(uint64_t offset, const std::vector<uint8_t>& slot);
};
