// The purge journal: its elements and values, the rules for items without
// Id, the previous copy, and kills in the middle of a flush.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "Errors.h"
#include "FaultFs.h"
#include "Files.h"
#include "Purge/MergeMark.h"
#include "TestSupport.h"
#include "Text.h"
#include "XmlReader.h"

namespace {

// Hands back a path whose ToPurge folder exists but whose mark does not, so each test decides
// itself whether the mark starts missing, is made by CMergeMark, or is planted as raw text. It
// returns a value, so it can only use EXPECT: gtest's ASSERT needs a void function.
std::wstring NewMarkPath() {
    const std::wstring folder = plat::FromUtf8(nox_test::MakeTempFolder("mark")) + L"\\ToPurge";
    EXPECT_EQ(0u, plat::CreateDirectoryTree(folder));
    return folder + L"\\CheckPointMark";
}

// A failed read is left for the caller's assertion to show: find() on the empty string gives npos,
// so a check that some text is present fails there.
std::string Get(const std::wstring& path) {
    std::string bytes;
    (void)plat::ReadWholeFile(path, &bytes);  // a missing file reads as empty
    return bytes;
}

// The same phase always gives the same record, which lets a test compare what it read back with a
// second call instead of keeping the first. Sessions 3 and 5 carry OperationType 1, session 8
// carries 0, and disk 1 is copied from session 3 into the folder of session 8.
MergeMarkData SampleData(DWORD phase) {
    MergeMarkData d;
    d.Phase = phase;
    for (DWORD id : {3u, 5u, 8u}) {
        MergeSessionItem s;
        s.Id = id;
        s.OperationType = id == 8 ? 0 : 1;
        // The id is padded to ten digits, so 8 gives VStore\S0000000008, the folder that the
        // disk's paths below spell out.
        s.Delete = {0, plat::Format(L"VStore\\S%010u", id), plat::Format(L"ToPurge\\S%010u", id)};
        d.Sessions.push_back(s);
    }
    MergeVhdItem v;
    v.Id = 1;
    v.Phase = VMP_START;
    v.Type = 1;
    // Wider than 32 bits on purpose of the check: 0x123456789 is 4886718345, and a cut to a DWORD
    // would leave 591751049.
    v.TotalSize = 0x123456789ull;
    v.DeleteNoxFile = {0, L"VStore\\S0000000008\\disk0000000001.Nox", L"ToPurge\\S0000000008\\disk0000000001.Nox"};
    v.DeleteSiBatFile = {0, L"VStore\\S0000000008\\disk0000000001.Nox.idx",
                         L"ToPurge\\S0000000008\\disk0000000001.Nox.idx"};
    v.CopyNoxFile = {0, L"VStore\\S0000000003\\disk0000000001.Nox", L"VStore\\S0000000008\\disk0000000001.Nox_tmp"};
    v.CopySiBatFile = {0, L"VStore\\S0000000003\\disk0000000001.Nox.holes",
                       L"VStore\\S0000000008\\disk0000000001.Nox.holes_tmp"};
    d.Vhds.push_back(v);
    return d;
}

// Compares field by field, so a field added to the records is checked only once it has a line
// here. The size checks are ASSERTs because the loops index b by the size of a; a failed one
// leaves this helper, not the calling test.
void ExpectSame(const MergeMarkData& a, const MergeMarkData& b) {
    EXPECT_EQ(a.Phase, b.Phase);
    ASSERT_EQ(a.Sessions.size(), b.Sessions.size());
    for (size_t i = 0; i < a.Sessions.size(); ++i) {
        EXPECT_EQ(a.Sessions[i].Id, b.Sessions[i].Id);
        EXPECT_EQ(a.Sessions[i].OperationType, b.Sessions[i].OperationType);
        EXPECT_EQ(a.Sessions[i].Delete.From, b.Sessions[i].Delete.From);
        EXPECT_EQ(a.Sessions[i].Delete.To, b.Sessions[i].Delete.To);
        EXPECT_EQ(a.Sessions[i].Delete.Status, b.Sessions[i].Delete.Status);
    }
    ASSERT_EQ(a.Vhds.size(), b.Vhds.size());
    for (size_t i = 0; i < a.Vhds.size(); ++i) {
        EXPECT_EQ(a.Vhds[i].Id, b.Vhds[i].Id);
        EXPECT_EQ(a.Vhds[i].Phase, b.Vhds[i].Phase);
        EXPECT_EQ(a.Vhds[i].TotalSize, b.Vhds[i].TotalSize);
        EXPECT_EQ(a.Vhds[i].CopySiBatFile.To, b.Vhds[i].CopySiBatFile.To);
        EXPECT_EQ(a.Vhds[i].DeleteSiBatFile.From, b.Vhds[i].DeleteSiBatFile.From);
    }
}

// After a failed open the object holds no document, and both Flush and GetMarkData answer
// ERROR_INVALID_PARAMETER. The same object can still be opened afterwards with create set.
TEST(MergeMark, OpenMissingWithAndWithoutCreate) {
    const std::wstring path = NewMarkPath();
    CMergeMark mark;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, mark.OpenMarkFile(path, FALSE));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, mark.Flush());
    MergeMarkData none;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, mark.GetMarkData(none));
    ASSERT_EQ(0u, mark.OpenMarkFile(path, TRUE));
    EXPECT_FALSE(plat::PathExists(path));  // written only at the first flush
    // No Flush call follows: SetVersion writes the file itself, which the next line relies on.
    ASSERT_EQ(0u, mark.SetVersion());
    EXPECT_NE(std::string::npos, Get(path).find("<Version>16.3</Version>"));
    std::string host;
    // xmllint is a program of the host, so it needs the host's form of the path.
    ASSERT_EQ(0u, plat::MapPath(path, &host));
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(host));
}

// The writing object is destroyed before the file is read, so the values compared at the end come
// from the disk and not from a document in memory.
TEST(MergeMark, WholeRecordRoundTripsInElementOrder) {
    const std::wstring path = NewMarkPath();
    {
        CMergeMark mark;
        ASSERT_EQ(0u, mark.OpenMarkFile(path, TRUE));
        ASSERT_EQ(0u, mark.SetVersion());
        ASSERT_EQ(0u, mark.SetMarkData(SampleData(2)));
    }
    const std::string text = Get(path);
    // If the element on the left were missing, find() would give npos, the largest value, and the
    // comparison would fail.
    EXPECT_LT(text.find("<Version>"), text.find("<Merge"));
    EXPECT_LT(text.find("<Sessions"), text.find("<VhdFiles"));
    EXPECT_LT(text.find("<Delete>"), text.find("<Copy>"));
    EXPECT_NE(std::string::npos, text.find("TotalSize=\"4886718345\""));
    CMergeMark mark;
    ASSERT_EQ(0u, mark.OpenMarkFile(path, FALSE));
    DWORD major = 0, minor = 0;
    ASSERT_EQ(0u, mark.GetVersion(&major, &minor));
    EXPECT_EQ(16u, major);
    EXPECT_EQ(3u, minor);
    MergeMarkData back;
    ASSERT_EQ(0u, mark.GetMarkData(back));
    ExpectSame(SampleData(2), back);
}

TEST(MergeMark, SingleValuesAndSafePaths) {
    const std::wstring path = NewMarkPath();
    CMergeMark mark;
    ASSERT_EQ(0u, mark.OpenMarkFile(path, TRUE));
    ASSERT_EQ(0u, mark.SetVersion());
    ASSERT_EQ(0u, mark.SetMarkData(SampleData(1)));
    // Writing a session again keeps one element for it.
    MergeSessionItem again = SampleData(1).Sessions[0];
    // Session 3 is stored with 1, so the 0 read back below shows that the second write replaced
    // the values, while the count of three shows that it added no element.
    again.OperationType = 0;
    ASSERT_EQ(0u, mark.SetSessionItem(again));
    // Moves the Status of session 3's Delete path from 0 to 2, the value that stands for done in
    // the checks below.
    ASSERT_EQ(0u, mark.SetSessionDeleted(3));
    DWORD status = 0;
    ASSERT_EQ(0u, mark.GetSessionDeleteStatus(3, &status));
    EXPECT_EQ(2u, status);
    EXPECT_EQ(kMarkMissing, mark.GetSessionDeleteStatus(4, &status));
    ASSERT_EQ(0u, mark.SetVhdPhase(1, VMP_MOVE_FILE, TRUE));
    ASSERT_EQ(0u, mark.SetVhdTotalSize(1, 65536));
    // The pair 0, 1 picks DeleteSiBatFile of disk 1: the reread finds Status 2 there, while
    // DeleteNoxFile keeps its 0.
    ASSERT_EQ(0u, mark.SetVhdSafePathDone(1, 0, 1));
    SafePathRecord renamed{1, L"VStore\\S0000000008\\disk0000000001.Nox_tmp",
                           L"VStore\\S0000000008\\disk0000000001.Nox"};
    ASSERT_EQ(0u, mark.SetVhdCopyNoxFile(1, renamed));
    EXPECT_EQ(kMarkMissing, mark.SetVhdCopyNoxFile(9, renamed));  // no such disk
    // A second object reads the file while the first is still open, so what it finds has been
    // flushed by the setters themselves.
    CMergeMark reread;
    ASSERT_EQ(0u, reread.OpenMarkFile(path, FALSE));
    MergeMarkData d;
    ASSERT_EQ(0u, reread.GetMarkData(d));
    ASSERT_EQ(3u, d.Sessions.size());
    EXPECT_EQ(0u, d.Sessions[0].OperationType);
    EXPECT_EQ(2u, d.Sessions[0].Delete.Status);
    ASSERT_EQ(1u, d.Vhds.size());
    EXPECT_EQ(VMP_MOVE_FILE, d.Vhds[0].Phase);
    EXPECT_EQ(65536u, d.Vhds[0].TotalSize);
    EXPECT_EQ(2u, d.Vhds[0].DeleteSiBatFile.Status);
    EXPECT_EQ(0u, d.Vhds[0].DeleteNoxFile.Status);
    EXPECT_EQ(1u, d.Vhds[0].CopyNoxFile.Status);
    EXPECT_EQ(renamed.From, d.Vhds[0].CopyNoxFile.From);
}

// One mark written by hand and what GetMarkData makes of it: its result, and how many sessions and
// disks the record then holds.
struct DocCase {
    const char* name;
    const char* xml;
    DWORD getResult;
    size_t sessions;
    size_t vhds;
};

TEST(MergeMark, DocumentsReadAsTheRulesSay) {
    // A missing VhdFiles is an empty list, but a missing Sessions or Phase makes the whole read
    // fail with kMarkMissing. A single bad item is dropped without an error: in the last case no
    // Id, a Type of 4294967295 (all 32 bits set) and a path without To leave 0 sessions and result
    // 0.
    const DocCase cases[] = {
        {"no VhdFiles",
         "<NoxMergeMark><Version>16.3</Version><Merge Phase=\"4\"><Sessions>"
         "<Session Id=\"2\" OperationType=\"1\" Type=\"0\"><Delete><SafePath Status=\"0\"><From>a</From><To>b</To>"
         "</SafePath></Delete></Session></Sessions></Merge></NoxMergeMark>",
         0, 1, 0},
        {"no Sessions", "<NoxMergeMark><Merge Phase=\"4\"/></NoxMergeMark>", kMarkMissing, 0, 0},
        {"no Phase", "<NoxMergeMark><Merge><Sessions/></Merge></NoxMergeMark>", kMarkMissing, 0, 0},
        {"item without Id and item with all-ones Type skipped",
         "<NoxMergeMark><Merge Phase=\"1\"><Sessions>"
         "<Session OperationType=\"1\" Type=\"0\"/>"
         "<Session Id=\"4\" OperationType=\"1\" Type=\"4294967295\"><Delete><SafePath "
         "Status=\"0\"><From>a</From><To>b</To>"
         "</SafePath></Delete></Session>"
         "<Session Id=\"5\" OperationType=\"1\" Type=\"0\"><Delete><SafePath "
         "Status=\"0\"><From>a</From></SafePath></Delete></Session>"
         "</Sessions></Merge></NoxMergeMark>",
         0, 0, 0},
    };
    for (const DocCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = NewMarkPath();
        ASSERT_EQ(0u, plat::WriteFileAtomic(path, c.xml));
        CMergeMark mark;
        ASSERT_EQ(0u, mark.OpenMarkFile(path, FALSE));
        MergeMarkData d;
        EXPECT_EQ(c.getResult, mark.GetMarkData(d));
        // The counts are checked after a failed read too: the record must then still be empty.
        EXPECT_EQ(c.sessions, d.Sessions.size());
        EXPECT_EQ(c.vhds, d.Vhds.size());
    }
}

TEST(MergeMark, ItemWithoutIdIsReused) {
    const std::wstring path = NewMarkPath();
    ASSERT_EQ(0u, plat::WriteFileAtomic(
                      path, "<NoxMergeMark><Merge Phase=\"0\"><Sessions><Session/></Sessions></Merge></NoxMergeMark>"));
    CMergeMark mark;
    ASSERT_EQ(0u, mark.OpenMarkFile(path, FALSE));
    // The item brings Id 3, which the empty Session element takes over.
    ASSERT_EQ(0u, mark.SetSessionItem(SampleData(0).Sessions[0]));
    ASSERT_EQ(0u, mark.Flush());
    const std::string text = Get(path);
    // The space after the name keeps the Sessions element out of the search. First and last match
    // at one place mean a single match.
    EXPECT_EQ(text.find("<Session "), text.rfind("<Session "));  // one element
}

TEST(MergeMark, VersionTextThatDoesNotScanLeavesTheOutputs) {
    const std::wstring path = NewMarkPath();
    ASSERT_EQ(0u, plat::WriteFileAtomic(path, "<NoxMergeMark><Version>x</Version></NoxMergeMark>"));
    CMergeMark mark;
    ASSERT_EQ(0u, mark.OpenMarkFile(path, FALSE));
    // The 7s are markers: GetVersion reports success even for text it can't scan, so a caller that
    // does not preset its outputs can't tell that nothing was stored.
    DWORD major = 7, minor = 7;
    EXPECT_EQ(0u, mark.GetVersion(&major, &minor));
    EXPECT_EQ(7u, major);
    EXPECT_EQ(7u, minor);
}

// Each flush keeps the copy before it; a damaged mark is read from that copy,
// and a mark without any readable copy is refused, not replaced.
TEST(MergeMark, PreviousCopyAndUnreadableMarks) {
    const std::wstring path = NewMarkPath();
    {
        CMergeMark mark;
        ASSERT_EQ(0u, mark.OpenMarkFile(path, TRUE));
        ASSERT_EQ(0u, mark.SetVersion());
        ASSERT_EQ(0u, mark.SetMarkData(SampleData(3)));
        // This flush turns the mark with phase 3 into the .bak copy and writes phase 4 as the new
        // mark.
        ASSERT_EQ(0u, mark.SetMergeAttibute(4, TRUE));
    }
    EXPECT_NE(std::string::npos, Get(path + L".bak").find("Phase=\"3\""));
    // Cut inside a tag, so it can't be parsed. Only the mark is damaged; the .bak with phase 3
    // stays.
    ASSERT_EQ(0u, plat::WriteFileAtomic(path, "<NoxMergeMark><Merge Pha"));
    {
        CMergeMark mark;
        ASSERT_EQ(0u, mark.OpenMarkFile(path, FALSE));
        DWORD phase = 0;
        ASSERT_EQ(0u, mark.GetMergeAttribute(&phase));
        // 3 and not 4: falling back to the copy loses the last flush.
        EXPECT_EQ(3u, phase);
    }
    // The mark gone, its previous copy left (a flush cut between its renames).
    ASSERT_EQ(0u, plat::Fs().Delete(path));
    // The copy alone counts as a mark, so a journal caught between the two renames is not taken
    // for no journal.
    EXPECT_TRUE(MergeMarkExists(path));
    {
        CMergeMark mark;
        EXPECT_EQ(0u, mark.OpenMarkFile(path, FALSE));
    }
    ASSERT_EQ(0u, plat::WriteFileAtomic(path + L".bak", "garbage"));
    ASSERT_EQ(0u, plat::WriteFileAtomic(path, "<NoxMergeMark"));
    // The create flag covers a mark that is absent, not one that is damaged, so both values must
    // give the same refusal.
    for (BOOL create : {FALSE, TRUE}) {
        CMergeMark mark;
        EXPECT_EQ(ERROR_FILE_CORRUPT, mark.OpenMarkFile(path, create));
        // Without a document Flush refuses to write, so the failed object can't overwrite the
        // damaged file.
        EXPECT_FALSE(mark.HasDocument());
    }
    EXPECT_EQ("<NoxMergeMark", Get(path));  // left for repair
}

// A power cut after every operation of a flush leaves a mark that reads as
// the old state or the new one.
TEST(MergeMark, PowerCutDuringFlushLeavesOldOrNew) {
    for (uint64_t cut = 1; cut <= 8; ++cut) {
        SCOPED_TRACE(cut);
        const std::wstring path = NewMarkPath();
        {
            // Phase 1 is written before the faulting layer is put in place, so the old state is
            // complete whatever the cut does.
            CMergeMark mark;
            ASSERT_EQ(0u, mark.OpenMarkFile(path, TRUE));
            ASSERT_EQ(0u, mark.SetVersion());
            ASSERT_EQ(0u, mark.SetMarkData(SampleData(1)));
        }
        nox_test::FaultFs fs;
        // Declared after fs and therefore destroyed before it, so the layer is never left in use
        // after its object has gone.
        nox_test::ScopedFs scoped(fs);
        {
            CMergeMark mark;
            ASSERT_EQ(0u, mark.OpenMarkFile(path, FALSE));
            // Set only after the open, so the count starts with the operations of the change
            // below.
            fs.CrashAfter(cut);
            // The result is not checked, as it depends on where the cut falls; only what can be
            // read after Recover matters.
            mark.SetMergeAttibute(2, TRUE);
        }
        fs.Recover();
        CMergeMark mark;
        ASSERT_EQ(0u, mark.OpenMarkFile(path, FALSE));
        DWORD phase = 0;
        ASSERT_EQ(0u, mark.GetMergeAttribute(&phase));
        EXPECT_TRUE(phase == 1 || phase == 2) << phase;
        MergeMarkData d;
        // The phase alone could survive in a damaged record, so the rest must read as well, with
        // its three sessions.
        EXPECT_EQ(0u, mark.GetMarkData(d));
        EXPECT_EQ(3u, d.Sessions.size());
    }
}

// Only the presence of the variable counts: set to 0 or to nothing, it still selects the 1000
// rounds.
int KillRounds() { return std::getenv("NOX_LONG_TESTS") ? 1000 : 60; }

// A process rewriting the mark as fast as it can is killed at random moments;
// after each kill the mark reads back whole.
TEST(MergeMark, KillsDuringFlushNeverLeaveAnUnreadableMark) {
    const std::wstring path = NewMarkPath();
    {
        CMergeMark mark;
        ASSERT_EQ(0u, mark.OpenMarkFile(path, TRUE));
        ASSERT_EQ(0u, mark.SetVersion());
        ASSERT_EQ(0u, mark.SetMarkData(SampleData(0)));
    }
    // A fixed seed repeats the same waits in every run; the point of the flush that a kill hits
    // still varies with scheduling.
    std::mt19937 rng(17);
    const int rounds = KillRounds();
    for (int round = 0; round < rounds; ++round) {
        nox_test::SignalPipe ready;
        // The child leaves its loop only on an error, with code 2 for the open and 3 for a write;
        // otherwise it runs until it is killed.
        const pid_t child = nox_test::RunInChild([&]() {
            CMergeMark mark;
            if (mark.OpenMarkFile(path, FALSE)) return 2;
            ready.Send();
            for (DWORD phase = 0;; phase = (phase + 1) % 7) {
                MergeMarkData d = SampleData(phase);
                // Changes the length of the record from one write to the next, by 0 to 240
                // characters for phases 0 to 6, so that old and new contents differ in size as
                // well as in phase.
                d.Sessions[0].Delete.From.append(phase * 40, L'x');
                if (mark.SetMarkData(d)) return 3;
            }
        });
        // With the parent's own write end closed, a child that ends before Send gives end of file,
        // and Receive fails instead of waiting forever.
        ready.CloseWriteEnd();
        ASSERT_TRUE(ready.Receive());
        // Waits 0 to 3999 microseconds, to spread the kills over different points of the
        // rewriting.
        usleep(rng() % 4000);
        ::kill(child, SIGKILL);
        // The signal does not wait for the process to end, so the child is reaped first; otherwise
        // it might still be writing while the mark is read.
        nox_test::WaitChild(child);
        // Nothing is reset between rounds: the next child starts from whatever this kill left, so
        // the mark has to stay usable through all of them.
        CMergeMark mark;
        ASSERT_EQ(0u, mark.OpenMarkFile(path, FALSE)) << "round " << round;
        MergeMarkData d;
        ASSERT_EQ(0u, mark.GetMarkData(d)) << "round " << round;
        ASSERT_EQ(3u, d.Sessions.size());
        ASSERT_EQ(1u, d.Vhds.size());
    }
}

}  // namespace
