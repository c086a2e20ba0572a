// The record files: the fixed-slot file and the variable record file, their
// bytes on disk, their edge cases and a crash matrix through the
// fault-injecting files layer (every insert, delete, compaction and
// recovery cut after each of its writes, syncs and renames).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "CloudTestHome.h"
#include "DeleteManager/FileDeleteData.h"
#include "ErrorCache/ErrorData.h"
#include "FaultFs.h"
#include "Files.h"
#include "RecordFiles/FixedFileDB.h"
#include "RecordFiles/VariableFileDB.h"

namespace {

using nox_test::FaultFs;
using nox_test::ScopedFs;

// A slot file holds records of one fixed size, and this is the size given to Init throughout. One
// slot on disk takes 16 bytes more.
constexpr int32_t kR = static_cast<int32_t>(CErrorData::kImageSize);

// Everything but the name is fixed and the path follows from the name, so two records made from
// the same name have the same key. The searches below rely on that.
CErrorData Record(const std::wstring& name) {
    ErrorKey key{name, L"C:\\cache\\" + name};
    return CErrorData(1000, kErrorKindFile, key);
}

// One record-file operation cut after each of its mutating steps in turn:
// what reopens is the state before or after it, never anything else.
class RecordFilesTest;
struct CrashCase {
    const char* name;
    // Runs on the ordinary file system before the fault layer is put in, so its own writes are
    // never cut.
    std::function<void(RecordFilesTest*, const std::wstring&)> setUp;
    // Opens the file itself, so the steps of opening and recovery are cut as well as those of the
    // change.
    std::function<void(const std::wstring&)> operation;
    // The names expected without and with the effect of the operation. They are equal where the
    // operation must not change what a reader sees, as in a compaction.
    std::vector<std::wstring> before, after;
};

// A crash case's operation on a slot file: opened, op(db) when it opened, closed.
std::function<void(const std::wstring&)> OnSlotFile(std::function<void(CFixedFileDB&)> op) {
    // The operation is captured by value because the returned function outlives this call.
    return [op](const std::wstring& path) {
        CFixedFileDB db;
        // The opening may fail when the cut falls into it. That is an expected outcome of the
        // matrix, so the operation is skipped and nothing is asserted.
        if (db.Init(CGLLog::Instance(), path, kR) == 0) op(db);
        db.Close();
    };
}

// A crash case's operation on a queue file: opened, op(db), its timer stopped.
std::function<void(const std::wstring&)> OnQueueFile(std::function<void(CVariableFileDB&)> op) {
    return [op](const std::wstring& path) {
        CVariableFileDB db;
        db.Init(CGLLog::Instance(), path, false);
        op(db);
        // The timer is stopped before the caller looks at the result, so that no background
        // compaction is still at work on the file.
        db.StopDeleteTimer();
    };
}

class RecordFilesTest : public CloudHomeTest {
public:
    // The reader is passed in so that one loop serves both file forms.
    void RunCrashMatrix(const std::vector<CrashCase>& cases,
                        const std::function<std::vector<std::wstring>(const std::wstring&)>& read);

protected:
    void SetUp() override {
        CloudHomeTest::SetUp();
        m_folder = plat::FromUtf8(m_home) + L"\\records";
        ASSERT_EQ(ERROR_SUCCESS, plat::Fs().CreateDirectory(m_folder));
        m_path = m_folder + L"\\queue.cac";
    }
    // Reads the file past the record classes, so the tests can check the layout itself and not
    // just what the classes make of it.
    std::string HostBytes(const std::wstring& path) {
        std::string bytes;
        EXPECT_EQ(0u, plat::ReadWholeFile(path, &bytes));
        return bytes;
    }
    // The names of the live records, in slot order.
    std::vector<std::wstring> LiveNames(const std::wstring& path) {
        // Opening a slot file purges it, so this helper can change the file: deleted and damaged
        // slots are gone afterwards. Compare bytes before calling it if they matter.
        CFixedFileDB db;
        EXPECT_EQ(0, db.Init(CGLLog::Instance(), path, kR));
        std::vector<std::wstring> names;
        CErrorData r;
        uint32_t index = 0;
        while (db.GetNextRecord(r, &index) == 0) names.push_back(r.m_key->objectName);
        db.Close();
        return names;
    }
    std::vector<std::wstring> ListNames(const std::wstring& path) {
        CVariableFileDB db;
        db.Init(CGLLog::Instance(), path, false);
        std::vector<std::wstring> names;
        CDeleteFileEntry e;
        // A result other than 0 ends the loop, so a damaged record shortens the list instead of
        // raising an error; the comparison of names then shows it.
        for (int r = db.GetFirstRecord(e); r == 0; r = db.GetNextRecord(e)) names.push_back(e.ObjectName);
        db.StopDeleteTimer();
        return names;
    }

    std::wstring m_folder, m_path;
};

// ---- Fixed-slot file ---------------------------------------------------------------------

TEST_F(RecordFilesTest, FixedFileIsAHeaderAndMarkedSlots) {
    CFixedFileDB db;
    ASSERT_EQ(0, db.Init(CGLLog::Instance(), m_path, kR));
    // Opening a missing file creates it with a header of four bytes and no slots.
    EXPECT_EQ(std::string("\x02\x00\x00\x00", 4), HostBytes(m_path));
    CErrorData r;
    // Starts at a value that the first insert can't return, so the 0 checked below must have been
    // written by the insert.
    uint32_t index = 9;
    EXPECT_EQ(1, db.GetNextRecord(r, &index));
    CErrorData a = Record(L"abc");
    ASSERT_EQ(0, db.InsertRecord(a, &index));
    EXPECT_EQ(0u, index);
    std::string bytes = HostBytes(m_path);
    // The 16 extra bytes of a slot are a start marker, a deleted flag and a size of 4 bytes each
    // before the image, and an end marker of 4 bytes after it.
    ASSERT_EQ(4u + kR + 16, bytes.size());
    const uint8_t* slot = reinterpret_cast<const uint8_t*>(bytes.data()) + 4;
    // The fields are copied out because a slot needn't be aligned for a 32-bit read.
    uint32_t v = 0;
    std::memcpy(&v, slot, 4);
    EXPECT_EQ(0xABCDDBCAu, v);
    std::memcpy(&v, slot + 4, 4);
    EXPECT_EQ(0u, v);
    std::memcpy(&v, slot + 8, 4);
    EXPECT_EQ(static_cast<uint32_t>(kR), v);
    std::memcpy(&v, slot + 12 + kR, 4);
    EXPECT_EQ(0xABCDABCDu, v);
    std::vector<uint8_t> image(kR);
    a.SerializeToBuffer(image.data());
    // The image starts 12 bytes into the slot and must equal what the record writes by itself.
    EXPECT_EQ(0, std::memcmp(image.data(), slot + 12, kR));
    ASSERT_EQ(0, db.DeleteRecord(0));
    // The bytes are read again after the delete, so the slot pointer taken above must not be used
    // from here on.
    bytes = HostBytes(m_path);
    // Offset 8 is the deleted flag of the first slot: 4 bytes of header and 4 of start marker.
    // Deleting sets it to 1 and leaves the slot where it is until a purge.
    std::memcpy(&v, bytes.data() + 8, 4);
    EXPECT_EQ(1u, v);
    db.Close();
}

TEST_F(RecordFilesTest, FixedFileEdgeCases) {
    CFixedFileDB db;
    // A missing folder: errno 2 and its line.
    EXPECT_EQ(2, db.Init(CGLLog::Instance(), m_folder + L"\\missing\\q.cac", kR));
    EXPECT_TRUE(LogHas(L"CFixedFileDB::Init FileException: 2"));

    // The same object can be opened again after a failed Init.
    ASSERT_EQ(0, db.Init(CGLLog::Instance(), m_path, kR));
    uint32_t index = 0;
    for (const wchar_t* n : {L"a", L"b", L"c"}) {
        CErrorData r = Record(n);
        ASSERT_EQ(0, db.InsertRecord(r, &index));
    }
    // An index past the count changes nothing.
    std::string before = HostBytes(m_path);
    // With three slots the valid indexes are 0 to 2, so 3 is the first one past the end. The call
    // still answers 0.
    EXPECT_EQ(0, db.DeleteRecord(3));
    EXPECT_EQ(before, HostBytes(m_path));
    // Scanning: 0, 0, 0, then 1 and again from slot 0.
    CErrorData r;
    std::vector<std::wstring> seen;
    while (db.GetNextRecord(r, &index) == 0) seen.push_back(r.m_key->objectName);
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"b", L"c"}), seen);
    // The 1 that ended the loop also put the cursor back, so this call reads slot 0 again.
    ASSERT_EQ(0, db.GetNextRecord(r, &index));
    EXPECT_EQ(L"a", r.m_key->objectName);
    // FindRecord leaves a scan where it was.
    CErrorData key = Record(L"c"), found;
    bool have = false;
    uint32_t at = 0;
    // The result is 0 whether or not a record matches; the flag tells the two apart, so a caller
    // must test it before using the record or the index.
    ASSERT_EQ(0, db.FindRecord(key, found, {2}, &have, &at));
    EXPECT_TRUE(have);
    EXPECT_EQ(2u, at);
    CErrorData none = Record(L"zz");
    ASSERT_EQ(0, db.FindRecord(none, found, {2}, &have, &at));
    EXPECT_FALSE(have);
    // The scan had returned a before the two searches, so b must come next; a search that moved
    // the cursor would break this.
    ASSERT_EQ(0, db.GetNextRecord(r, &index));
    EXPECT_EQ(L"b", r.m_key->objectName);
    db.ResetCursor();
    // Delete b, purge: survivors renumbered from 0.
    ASSERT_EQ(0, db.DeleteRecord(1));
    // The purge closes the gap, which moves c from slot 2 to slot 1. An index kept from before a
    // purge is therefore no longer valid.
    ASSERT_EQ(0, db.PurgeFile());
    EXPECT_EQ(2u, db.GetSlotCount());
    ASSERT_EQ(0, db.FindRecord(key, found, {2}, &have, &at));
    EXPECT_EQ(1u, at);
    db.Close();
    // The purge works through a copy beside the file, and that copy must not stay behind.
    EXPECT_FALSE(plat::PathExists(m_path + L".tmp"));

    // Five stray bytes after the slots: not counted, overwritten by the next
    // insert, dropped by a purge.
    {
        std::string bytes = HostBytes(m_path);
        bytes += "xxxxx";
        ASSERT_EQ(ERROR_SUCCESS, plat::WriteFileAtomic(m_path, bytes));
    }
    ASSERT_EQ(0, db.Init(CGLLog::Instance(), m_path, kR));
    // Five bytes are less than a slot, so the count stays at the two whole ones.
    EXPECT_EQ(2u, db.GetSlotCount());
    CErrorData d = Record(L"d");
    ASSERT_EQ(0, db.InsertRecord(d, &index));
    EXPECT_EQ(2u, index);
    // The size is exactly three slots, so the new record sits right after the second one and not
    // behind the stray bytes.
    EXPECT_EQ(4u + 3 * (kR + 16), HostBytes(m_path).size());
    db.Close();
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"c", L"d"}), LiveNames(m_path));
}

TEST_F(RecordFilesTest, FixedFileSkipsAWrongSizeAndPurgeDropsADamagedMarker) {
    CFixedFileDB db;
    ASSERT_EQ(0, db.Init(CGLLog::Instance(), m_path, kR));
    uint32_t index = 0;
    for (const wchar_t* n : {L"a", L"b", L"c"}) {
        CErrorData r = Record(n);
        ASSERT_EQ(0, db.InsertRecord(r, &index));
    }
    db.Close();
    std::string bytes = HostBytes(m_path);
    const size_t slot = kR + 16;
    // Header 4, slot 0, then 8 bytes of marker and flag lead to the size field; the low byte
    // becomes 7, which no longer matches the record size.
    bytes[4 + 0 * slot + 8] = 7;        // a: wrong size field
    // The second slot starts at 4 plus one slot length, and its end marker follows 12 bytes of
    // fields and the image. One changed byte is enough to spoil it.
    bytes[4 + 1 * slot + 12 + kR] = 0;  // b: damaged end marker
    ASSERT_EQ(ERROR_SUCCESS, plat::WriteFileAtomic(m_path, bytes));
    // Without the purge of Init: read with a fresh object that skips Init's purge
    // is not possible, so check both halves through what Init keeps.
    EXPECT_EQ((std::vector<std::wstring>{L"c"}), LiveNames(m_path));
    EXPECT_TRUE(LogHas(L"Failed to get the correct record size. Most probably corrupted"));
    // The slot with the wrong size was kept by the purge, the damaged one dropped.
    EXPECT_EQ(4u + 2 * slot, HostBytes(m_path).size());
}

TEST_F(RecordFilesTest, FixedFileInitRecoversAnInterruptedCompaction) {
    CFixedFileDB db;
    ASSERT_EQ(0, db.Init(CGLLog::Instance(), m_path, kR));
    uint32_t index = 0;
    CErrorData a = Record(L"a");
    ASSERT_EQ(0, db.InsertRecord(a, &index));
    db.Close();
    // Both present: the copy may be incomplete and is discarded.
    nox_test::WriteHostFile(plat::ToUtf8(plat::FromUtf8(m_home)) + "/records/queue.cac.tmp", "garbage");
    // The original counts as long as it exists, whatever the copy holds. The helper opens the
    // file, and that opening does the recovery.
    EXPECT_EQ((std::vector<std::wstring>{L"a"}), LiveNames(m_path));
    EXPECT_FALSE(plat::PathExists(m_path + L".tmp"));
    // Only the copy: it becomes the file.
    ASSERT_EQ(ERROR_SUCCESS, plat::Fs().Rename(m_path, m_path + L".tmp", false));
    EXPECT_EQ((std::vector<std::wstring>{L"a"}), LiveNames(m_path));
}

TEST_F(RecordFilesTest, FixedFileInsertFailingOnAFullDiskLeavesNoRecordAndAnswers28) {
    CFixedFileDB db;
    ASSERT_EQ(0, db.Init(CGLLog::Instance(), m_path, kR));
    uint32_t index = 0;
    CErrorData a = Record(L"a"), b = Record(L"b");
    ASSERT_EQ(0, db.InsertRecord(a, &index));
    {
        FaultFs fs;
        ScopedFs use(fs);
        // Both attempts write half the slot and report a full disk.
        nox_test::FaultSpec spec;
        spec.ops = nox_test::kOpWrite;
        // An insert tries its write twice, so both attempts have to fail before the caller sees
        // the error.
        spec.count = 2;
        spec.error = ERROR_DISK_FULL;
        spec.shortWrite = true;
        spec.pathContains = L"queue.cac";  // not the log's writes
        // The file is closed and opened again so that its handle belongs to the fault layer; the
        // handle from before would go past it.
        db.Close();
        ASSERT_EQ(0, db.Init(CGLLog::Instance(), m_path, kR));
        // Armed after Init, so that no write of the opening can use up the two faults.
        fs.InjectFault(spec);
        // The full-disk error of the file layer reaches the caller as errno 28.
        EXPECT_EQ(28, db.InsertRecord(b, &index));
        EXPECT_EQ(1u, db.GetSlotCount());
        EXPECT_TRUE(LogHas(L"Failed to Serialize isInserted. RetVal: 28"));
        db.Close();
    }
    // Exactly one slot is left, so the half slots that the two attempts wrote were cut off again.
    // The size is checked before the file is reopened, because an opening could tidy it up.
    EXPECT_EQ(4u + (kR + 16), HostBytes(m_path).size());
    EXPECT_EQ((std::vector<std::wstring>{L"a"}), LiveNames(m_path));
    // One failed attempt, then success: the retry starts at the slot's own offset.
    {
        FaultFs fs;
        ScopedFs use(fs);
        ASSERT_EQ(0, db.Init(CGLLog::Instance(), m_path, kR));
        // The first write stops halfway. If the retry went on from there, the slot would be
        // shifted and b could not be read back.
        fs.ShortWrite(1, nox_test::FaultSpec::kHalf, ERROR_DISK_FULL, L"queue.cac");
        ASSERT_EQ(0, db.InsertRecord(b, &index));
        EXPECT_EQ(1u, index);
        db.Close();
    }
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}), LiveNames(m_path));
}

// Repeats each operation with the cut one step later every time, until it runs to its end uncut,
// so no number of steps has to be known beforehand. A change that adds a write or a rename is
// covered without touching the cases.
void RecordFilesTest::RunCrashMatrix(const std::vector<CrashCase>& cases,
                                     const std::function<std::vector<std::wstring>(const std::wstring&)>& read) {
    for (const CrashCase& c : cases) {
        for (uint64_t n = 1;; ++n) {
            // Results are ignored because either file may be missing. Both must go, or a copy left
            // by the last cut would be recovered into the new start state.
            plat::Fs().Delete(m_path);
            plat::Fs().Delete(m_path + L".tmp");
            c.setUp(this, m_path);
            bool completed;
            {
                FaultFs fs;
                ScopedFs use(fs);
                // Makes the seeded file count as stored, so the recovery below can't undo the
                // set-up along with the operation.
                fs.SyncEverything();
                fs.CrashAfter(n);
                c.operation(m_path);
                // Asked before the recovery, while the layer still knows whether the cut happened.
                completed = !fs.PowerIsCut();
                ASSERT_EQ(ERROR_SUCCESS, fs.Recover());
            }
            // The fault layer is gone by now, so this reads as a restarted program would,
            // including the recovery done when opening.
            std::vector<std::wstring> live = read(m_path);
            EXPECT_TRUE(live == c.before || live == c.after) << c.name << " cut after step " << n;
            // A run without a cut must show the new state; the old one, which is accepted after a
            // cut, would mean here that the operation did nothing.
            if (completed) {
                EXPECT_EQ(c.after, live) << c.name;
                break;
            }
            // Ends the loop with a failure if an operation never completes.
            ASSERT_LT(n, 200u) << c.name;
        }
    }
}

TEST_F(RecordFilesTest, FixedFileCrashMatrix) {
    auto seed = [](RecordFilesTest*, const std::wstring& path) {
        CFixedFileDB db;
        ASSERT_EQ(0, db.Init(CGLLog::Instance(), path, kR));
        uint32_t index = 0;
        for (const wchar_t* n : {L"a", L"b", L"c"}) {
            CErrorData r = Record(n);
            ASSERT_EQ(0, db.InsertRecord(r, &index));
        }
        // A deleted slot stays in the seed, so the compaction has something to drop and a cut that
        // brought c back would be noticed.
        ASSERT_EQ(0, db.DeleteRecord(2));
        db.Close();
    };
    std::vector<CrashCase> cases = {
        {"insert",
         seed,
         OnSlotFile([](CFixedFileDB& db) {
             uint32_t index = 0;
             CErrorData d = Record(L"d");
             db.InsertRecord(d, &index);
         }),
         {L"a", L"b"},
         {L"a", L"b", L"d"}},
        {"delete", seed, OnSlotFile([](CFixedFileDB& db) { db.DeleteRecord(0); }), {L"a", L"b"}, {L"b"}},
        {"compaction", seed, OnSlotFile([](CFixedFileDB& db) { db.PurgeFile(); }), {L"a", L"b"}, {L"a", L"b"}},
        {"recovery at Init with a stale copy",
         [seed](RecordFilesTest* t, const std::wstring& path) {
             seed(t, path);
             // The stale copy isn't a valid slot file, so choosing it over the original would lose
             // a and b.
             nox_test::WriteHostFile(plat::ToUtf8(path) + ".tmp", std::string(100, 'x'));
         },
         OnSlotFile([](CFixedFileDB&) {}),
         {L"a", L"b"},
         {L"a", L"b"}},
    };
    RunCrashMatrix(cases, [this](const std::wstring& p) { return LiveNames(p); });
}

// ---- Variable record file -------------------------------------------------------------------

TEST_F(RecordFilesTest, VariableFileLayoutAndReading) {
    CVariableFileDB db;
    db.Init(CGLLog::Instance(), m_path, false);
    CDeleteFileEntry e;
    // A missing file reads as empty (the open creates it).
    EXPECT_EQ(1, db.GetFirstRecord(e));
    // After the 1 there is no iteration open, and both asking for the next record and closing
    // answer -2.
    EXPECT_EQ(-2, db.GetNextRecord(e));
    EXPECT_EQ(-2, db.GetCloseRecord());
    CDeleteFileEntry x(L"xy"), y(L"obj1"), z(L"xy");
    ASSERT_EQ(0, db.InsertRecord(x));
    std::string bytes = HostBytes(m_path);
    // A deleted flag of 4 bytes, a size of 4 bytes and the record: 0x0a is 10, made of a 4-byte
    // text length of 6 and the two letters with their end mark in UTF-16. That gives 4 + 4 + 10 =
    // 18 bytes, without a file header.
    EXPECT_EQ(std::string("\x00\x00\x00\x00\x0a\x00\x00\x00\x06\x00\x00\x00x\x00y\x00\x00\x00", 18), bytes);
    ASSERT_EQ(0, db.InsertRecord(y));
    ASSERT_EQ(0, db.InsertRecord(z));
    EXPECT_EQ(0, db.GetFirstRecord(e));
    EXPECT_EQ(0, db.GetCloseRecord());
    EXPECT_EQ(-2, db.GetCloseRecord());
    // Two equal records: only the first goes.
    CDeleteFileEntry scratch;
    // Records x and z are equal. The list below has obj1 before xy, so it was the earlier one that
    // went.
    ASSERT_EQ(0, db.DeleteMatchingRecord(scratch, x));
    db.StopDeleteTimer();
    EXPECT_EQ((std::vector<std::wstring>{L"obj1", L"xy"}), ListNames(m_path));
    CDeleteFileEntry none(L"none");
    std::string before = HostBytes(m_path);
    CVariableFileDB again;
    again.Init(CGLLog::Instance(), m_path, false);
    // Finding no match isn't an error: the answer is 0 and the file stays as it was.
    EXPECT_EQ(0, again.DeleteMatchingRecord(scratch, none));
    EXPECT_EQ(before, HostBytes(m_path));
    // A compaction during an iteration waits for it to end.
    ASSERT_EQ(0, again.GetFirstRecord(e));
    // The answer is 0 although nothing was compacted, so the result alone doesn't tell whether
    // space was freed.
    EXPECT_EQ(0, again.DeleteDeletedRecords());
    EXPECT_EQ(before, HostBytes(m_path));
    again.GetCloseRecord();
    EXPECT_EQ(0, again.DeleteDeletedRecords());
    // The deleted xy record took 18 bytes, and just these disappear.
    EXPECT_EQ(before.size() - 18, HostBytes(m_path).size());
    // All deleted: reads nothing, compacts to 0 bytes.
    for (const CDeleteFileEntry& k : {y, z}) {
        CDeleteFileEntry key = k;
        ASSERT_EQ(0, again.DeleteMatchingRecord(scratch, key));
    }
    EXPECT_EQ(1, again.GetFirstRecord(e));
    EXPECT_EQ(0, again.DeleteDeletedRecords());
    // Unlike the slot file, this form has no header, so an empty queue is an empty file.
    EXPECT_EQ(0u, HostBytes(m_path).size());
    again.StopDeleteTimer();
}

TEST_F(RecordFilesTest, VariableFileMaximumRecordSizeEndsTheIteration) {
    // 2,046 letters and the end mark take 4,094 bytes, and the length field before them another 4.
    CDeleteFileEntry big(std::wstring(2046, L'n'));  // 4,098 bytes: more than 4,096
    CVariableFileDB db;
    db.Init(CGLLog::Instance(), m_path, false, 4096);
    // The bound doesn't apply to writing: the record is accepted here and refused when it is read.
    ASSERT_EQ(0, db.InsertRecord(big));
    CDeleteFileEntry e;
    EXPECT_EQ(1, db.GetFirstRecord(e));
    EXPECT_TRUE(LogHas(L"File is corrupted.."));
    db.StopDeleteTimer();
    CVariableFileDB unlimited;
    // A bound of 0 means no limit, so the same file can be read and the record is shown to be
    // intact.
    unlimited.Init(CGLLog::Instance(), m_path, false, 0);
    CDeleteFileEntry any;
    EXPECT_EQ(0, unlimited.GetFirstRecord(any));
    unlimited.GetCloseRecord();
    unlimited.StopDeleteTimer();
}

TEST_F(RecordFilesTest, VariableFileTimerCompactsAndStopsAtOnce) {
    CVariableFileDB db;
    // Set before Init, since Init starts the thread that uses the period.
    db.SetCompactionPeriodForTests(20);
    db.Init(CGLLog::Instance(), m_path, false);
    CDeleteFileEntry a(L"a"), b(L"b"), scratch;
    ASSERT_EQ(0, db.InsertRecord(a));
    ASSERT_EQ(0, db.InsertRecord(b));
    ASSERT_EQ(0, db.DeleteMatchingRecord(scratch, a));
    // What remains is b: flag 4, size 4, and a record of 8 bytes, namely the text length and one
    // letter with its end mark.
    const size_t compacted = 4 + 4 + 8;
    // Polls for up to about five seconds instead of sleeping for a fixed time, so a fast run ends
    // early and a slow machine still passes.
    for (int i = 0; i < 500 && HostBytes(m_path).size() != compacted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(compacted, HostBytes(m_path).size());
    db.StopDeleteTimer();
    // Stopped right after Init: the thread ends without a compaction.
    CVariableFileDB quick;
    quick.Init(CGLLog::Instance(), m_path, false);
    // The period is the default one here. Stopping has to wake the thread, not wait for the period
    // to pass.
    EXPECT_EQ(0, quick.StopDeleteTimer());
}

// Records of the first-generation queue form (no size bound), so that one
// record can span more than one write.
std::vector<std::wstring> QueueNames(const std::wstring& path) {
    CVariableFileDB db;
    db.Init(CGLLog::Instance(), path, false);
    std::vector<std::wstring> names;
    CFileDeleteData r;
    // Names of more than 8 letters are reduced to their length, so the long record of the crash
    // matrix compares as long:40000. A cut-off name would give another number.
    for (int rc = db.GetFirstRecord(r); rc == 0; rc = db.GetNextRecord(r))
        names.push_back(r.FileName.size() > 8 ? L"long:" + std::to_wstring(r.FileName.size()) : r.FileName);
    db.StopDeleteTimer();
    return names;
}

// All fields but the file name are fixed, so a record built again from the same name matches the
// stored one in a delete.
CFileDeleteData QueueRecord(const std::wstring& file) { return CFileDeleteData(L"acct", file, L"prov", L"C:\\l"); }

TEST_F(RecordFilesTest, VariableFileCrashMatrix) {
    auto seed = [](RecordFilesTest*, const std::wstring& path) {
        CVariableFileDB db;
        db.Init(CGLLog::Instance(), path, false);
        for (const wchar_t* n : {L"a", L"b", L"c"}) {
            CFileDeleteData r = QueueRecord(n);
            ASSERT_EQ(0, db.InsertRecord(r));
        }
        // The third record is deleted but its bytes stay, which gives the compaction case
        // something to remove.
        CFileDeleteData scratch, c = QueueRecord(L"c");
        db.DeleteMatchingRecord(scratch, c);
        db.StopDeleteTimer();
    };
    std::vector<CrashCase> cases = {
        {"insert",
         seed,
         OnQueueFile([](CVariableFileDB& db) {
             // 40,000 letters take 80,000 bytes in UTF-16. A cut between two of the writes leaves
             // a partial record at the end of the file, and the reader must then show just a and
             // b.
             CFileDeleteData d = QueueRecord(std::wstring(40000, L'd'));  // spans more than one write
             db.InsertRecord(d);
         }),
         {L"a", L"b"},
         {L"a", L"b", L"long:40000"}},
        {"delete",
         seed,
         OnQueueFile([](CVariableFileDB& db) {
             CFileDeleteData scratch, a = QueueRecord(L"a");
             db.DeleteMatchingRecord(scratch, a);
         }),
         {L"a", L"b"},
         {L"b"}},
        {"compaction",
         seed,
         OnQueueFile([](CVariableFileDB& db) { db.DeleteDeletedRecords(); }),
         {L"a", L"b"},
         {L"a", L"b"}},
    };
    // The queue has its own reader because its records differ from those of the slot file; the
    // loop and the rule of before or after are the same.
    RunCrashMatrix(cases, [this](const std::wstring& p) { return QueueNames(p); });
}

TEST_F(RecordFilesTest, VariableFileInsertFailureLeavesNoPartialRecord) {
    CVariableFileDB db;
    db.Init(CGLLog::Instance(), m_path, false);
    CDeleteFileEntry a(L"a"), b(L"b");
    ASSERT_EQ(0, db.InsertRecord(a));
    {
        FaultFs fs;
        ScopedFs use(fs);
        nox_test::FaultSpec spec;
        spec.ops = nox_test::kOpWrite;
        spec.count = 2;
        spec.error = ERROR_DISK_FULL;
        spec.shortWrite = true;
        spec.pathContains = L"queue.cac";
        // Unlike the slot-file test, the queue isn't reopened first: the insert itself goes
        // through the layer now in force.
        fs.InjectFault(spec);
        EXPECT_EQ(28, db.InsertRecord(b));
    }
    db.StopDeleteTimer();
    // One record of a single letter is 4 + 4 + 8 = 16 bytes, so nothing of b was left behind. The
    // size is read before the file is opened again.
    EXPECT_EQ(16u, HostBytes(m_path).size());
    EXPECT_EQ((std::vector<std::wstring>{L"a"}), ListNames(m_path));
}

}  // namespace
