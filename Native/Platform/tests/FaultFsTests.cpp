/*
 * Exercises a file system wrapper that counts mutating calls, makes chosen ones fail or write
 * short, and simulates power cuts which roll back whatever was not synced. Tests act through
 * FaultFs, directly or installed by ScopedFs, and judge the outcome through HostFs, which goes
 * past the wrapper. File data becomes durable by syncing the file, and names by syncing their
 * folder, so the order of the syncs decides what a crash leaves. The matrices first count the
 * operations of WriteFileAtomic and then repeat it with a crash or an error at each of them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "FaultFs.h"
#include "Files.h"
#include "TestSupport.h"
#include "Text.h"

using namespace plat;
using nox_test::FaultFs;
using nox_test::FaultSpec;
using nox_test::ScopedFs;

namespace {

std::wstring W(const std::string& s) { return FromUtf8(s); }

// The host's view, past the wrapper: what is really on the disk.
std::string HostRead(const std::wstring& path) {
    // Failures come back as marker text instead of failing the test, so a missing file can be
    // compared like any other content. The matrices use "<missing>" as the old state of a file
    // that did not exist.
    std::unique_ptr<IFile> f;
    if (HostFs().Open(path, OpenMode::Read(), &f) != ERROR_SUCCESS) return "<missing>";
    uint64_t size = 0;
    if (f->GetSize(&size) != ERROR_SUCCESS) return "<unreadable>";
    std::string bytes(static_cast<size_t>(size), '\0');
    if (ReadExact(*f, 0, bytes.data(), bytes.size()) != ERROR_SUCCESS) return "<unreadable>";
    return bytes;
}

// Being outside the wrapper, this neither counts as an operation nor gets undone by a crash, which
// makes it the way to prepare the durable starting state. It returns void because the ASSERT
// macros need that; a failure in here ends this helper, not the calling test.
void HostWrite(const std::wstring& path, const std::string& bytes) {
    std::unique_ptr<IFile> f;
    ASSERT_EQ(ERROR_SUCCESS, HostFs().Open(path, OpenMode::ReadWrite(Disposition::CreateAlways), &f));
    ASSERT_EQ(ERROR_SUCCESS, WriteAll(*f, 0, bytes.data(), bytes.size()));
}

// Only the return code matters, so no info structure is passed.
bool HostExists(const std::wstring& path) { return HostFs().GetInfo(path, nullptr) == ERROR_SUCCESS; }

// Every name in a host folder, holding names included, sorted.
std::vector<std::wstring> HostNames(const std::wstring& folder) {
    // Listing through the host also shows entries the wrapper keeps for an undo. A comparison with
    // an exact list thus proves that none were left behind.
    std::vector<DirEntry> entries;
    EXPECT_EQ(ERROR_SUCCESS, HostFs().List(folder, &entries));
    std::vector<std::wstring> names;
    for (const auto& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

// The names a caller of fs sees in a folder, sorted.
std::vector<std::wstring> VisibleNames(IFileSystem& fs, const std::wstring& folder) {
    // Differs from HostNames in asking the wrapper, which must hide the entries it keeps for an
    // undo.
    std::vector<DirEntry> entries;
    EXPECT_EQ(ERROR_SUCCESS, fs.List(folder, &entries));
    std::vector<std::wstring> names;
    for (const auto& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::wstring> Names(std::initializer_list<const wchar_t*> list) {
    // Sorted like the listings, so expected names may be written in any order. An empty list
    // stands for an empty folder.
    std::vector<std::wstring> v(list.begin(), list.end());
    std::sort(v.begin(), v.end());
    return v;
}

std::wstring NewFolder(const char* prefix) { return W(nox_test::MakeTempFolder(prefix)); }

DWORD OpenRw(IFileSystem& fs, const std::wstring& path, Disposition d, std::unique_ptr<IFile>* f) {
    return fs.Open(path, OpenMode::ReadWrite(d), f);
}

// Makes a single WriteAt call and drops the number of bytes done, so one call here is one counted
// operation.
DWORD WriteStr(IFile& f, uint64_t offset, const std::string& s) {
    size_t done = 0;
    return f.WriteAt(offset, s.data(), s.size(), &done);
}

}  // namespace

// ---- Counting and error injection --------------------------------------------------------

// One mutating call of each kind against a prepared folder, with a check that
// tells whether its effect is on the disk. Each step acts on its own entry, so
// that one failing leaves the others unaffected.
struct Step {
    const char* name;
    std::function<DWORD()> run;
    // Answers from the host's view whether the step took effect. Steps whose effect cannot be
    // observed simply return true, so a test must not expect false from those after a failure.
    std::function<bool()> applied;
};

struct StepBench {
    // The wrapper must outlive the bench, since the steps call through this pointer and the open
    // handles belong to it. The tests declare the wrapper first, so it is destroyed last.
    FaultFs* fsp;
    std::wstring dir;
    std::unique_ptr<IFile> a;  // dir\a, opened before the steps (not counted)
    // The steps capture the address of this bench. Copying or moving a bench would leave them
    // pointing at the old one.
    std::vector<Step> steps;
    // Holds the handle made by the CreateNew step for as long as the bench lives.
    std::unique_ptr<IFile> created;

    explicit StepBench(FaultFs& fs) : fsp(&fs) {
        dir = NewFolder("steps");
        HostWrite(JoinPath(dir, L"a"), "abcdef");
        HostWrite(JoinPath(dir, L"b"), "B");
        HostWrite(JoinPath(dir, L"c"), "C");
        HostWrite(JoinPath(dir, L"t"), "T");
        HostWrite(JoinPath(dir, L"u"), "U");
        EXPECT_EQ(ERROR_SUCCESS, HostFs().CreateDirectory(JoinPath(dir, L"empty")));
        // Opened through the wrapper, so that the writes on it are seen and counted, but with
        // OpenExisting, which adds nothing to the count. A test therefore starts at zero.
        EXPECT_EQ(ERROR_SUCCESS, OpenRw(fs, JoinPath(dir, L"a"), Disposition::OpenExisting, &a));
        // A local copy, so that the checks can capture the folder by value and do not need the
        // bench itself.
        const std::wstring d = dir;
        // When the look-up fails an empty FileInfo comes back; its zero size and attributes make
        // the checks answer false rather than stop the test.
        auto info = [d](const wchar_t* name) {
            FileInfo fi;
            return HostFs().GetInfo(JoinPath(d, name), &fi) == ERROR_SUCCESS ? fi : FileInfo{};
        };
        FILETIME when{};
        when.dwLowDateTime = 0x12345678;
        when.dwHighDateTime = 0x01C00000;
        // The position in this list is the number of the operation, because each step makes
        // exactly one: WriteAt is 1 and Sync is 4. The error tests depend on that, so a new step
        // must make one counted call and must not rely on an earlier step having succeeded.
        // WriteAt and SetSize share the file "a" but are checked apart: its first two bytes, and
        // its growth from 6 to 10.
        steps = {
            {"WriteAt", [this] { return WriteStr(*a, 0, "XY"); },
             [d] { return HostRead(JoinPath(d, L"a")).substr(0, 2) == "XY"; }},
            {"SetSize", [this] { return a->SetSize(10); }, [info] { return info(L"a").size == 10; }},
            {"Allocate",
             [this] {
                 // Not every host file system can reserve space, so that answer counts as success.
                 // The error tests inject other codes, which still pass through unchanged.
                 const DWORD rc = a->Allocate(0, 65536);
                 return rc == ERROR_NOT_SUPPORTED ? ERROR_SUCCESS : rc;
             },
             [] { return true; }},  // no visible effect
            {"Sync", [this] { return a->Sync(); }, [] { return true; }},
            {"Open(CreateNew)",
             [this, d] { return OpenRw(*fsp, JoinPath(d, L"new"), Disposition::CreateNew, &created); },
             [d] { return HostExists(JoinPath(d, L"new")); }},
            {"CreateDirectory", [this, d] { return fsp->CreateDirectory(JoinPath(d, L"sub")); },
             [d] { return HostExists(JoinPath(d, L"sub")); }},
            {"Rename", [this, d] { return fsp->Rename(JoinPath(d, L"b"), JoinPath(d, L"b2"), false); },
             [d] { return HostExists(JoinPath(d, L"b2")) && !HostExists(JoinPath(d, L"b")); }},
            {"Delete", [this, d] { return fsp->Delete(JoinPath(d, L"c")); },
             [d] { return !HostExists(JoinPath(d, L"c")); }},
            {"SyncDirectory", [this, d] { return fsp->SyncDirectory(d); }, [] { return true; }},
            {"SetAttributes", [this, d] { return fsp->SetAttributes(JoinPath(d, L"t"), FILE_ATTRIBUTE_READONLY); },
             [info] { return (info(L"t").attributes & FILE_ATTRIBUTE_READONLY) != 0; }},
            {"SetTimes", [this, d, when] { return fsp->SetTimes(JoinPath(d, L"u"), nullptr, &when); },
             [info, when] {
                 // Both halves of the time must match, so a host that kept only whole seconds
                 // would fail this check.
                 const FileInfo fi = info(L"u");
                 return fi.lastWriteTime.dwHighDateTime == when.dwHighDateTime &&
                        fi.lastWriteTime.dwLowDateTime == when.dwLowDateTime;
             }},
            {"SetPermissions", [this, d] { return fsp->SetPermissions(JoinPath(d, L"a"), 0600); }, [] { return true; }},
            {"RemoveDirectory", [this, d] { return fsp->RemoveDirectory(JoinPath(d, L"empty")); },
             [d] { return !HostExists(JoinPath(d, L"empty")); }},
        };
    }
};

TEST(FaultFsCounting, CountsEveryMutatingCallAndNothingElse) {
    FaultFs fs;
    StepBench bench(fs);
    EXPECT_EQ(0u, fs.OperationCount()) << "an OpenExisting open is not counted";
    uint64_t expected = 0;
    for (const auto& s : bench.steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(ERROR_SUCCESS, s.run());
        EXPECT_TRUE(s.applied());
        // Compared after every step, so a call that counted twice or not at all is reported under
        // its own name rather than as a wrong total at the end.
        EXPECT_EQ(++expected, fs.OperationCount());
    }
    // Reads and look-ups are not counted.
    char buf[4];
    size_t done = 0;
    EXPECT_EQ(ERROR_SUCCESS, bench.a->ReadAt(0, buf, sizeof buf, &done));
    uint64_t size = 0;
    EXPECT_EQ(ERROR_SUCCESS, bench.a->GetSize(&size));
    EXPECT_EQ(ERROR_SUCCESS, bench.a->LockRange(0, 1, true, false));
    EXPECT_EQ(ERROR_SUCCESS, bench.a->UnlockRange(0, 1));
    std::vector<DirEntry> entries;
    EXPECT_EQ(ERROR_SUCCESS, fs.List(bench.dir, &entries));
    EXPECT_EQ(ERROR_SUCCESS, fs.GetInfo(JoinPath(bench.dir, L"a"), nullptr));
    uint64_t freeBytes = 0, total = 0;
    EXPECT_EQ(ERROR_SUCCESS, fs.GetDiskSpace(bench.dir, &freeBytes, &total));
    std::unique_ptr<IFile> r;
    // The file "b2" exists because the Rename step made it from "b". Opening it for reading leaves
    // the count as it was.
    EXPECT_EQ(ERROR_SUCCESS, fs.Open(JoinPath(bench.dir, L"b2"), OpenMode::Read(), &r));
    EXPECT_EQ(expected, fs.OperationCount());
    // Every creating or truncating disposition counts, even when nothing is created.
    for (Disposition d : {Disposition::OpenAlways, Disposition::CreateAlways, Disposition::TruncateExisting}) {
        // "b2" is there already, so OpenAlways changes nothing on the disk and is still counted:
        // the disposition decides, not the effect.
        std::unique_ptr<IFile> f;
        EXPECT_EQ(ERROR_SUCCESS, OpenRw(fs, JoinPath(bench.dir, L"b2"), d, &f));
        EXPECT_EQ(++expected, fs.OperationCount());
    }
    fs.ResetOperationCount();
    EXPECT_EQ(0u, fs.OperationCount());
}

TEST(FaultFsErrors, TheNthOperationFailsWithTheChosenCodeAndChangesNothing) {
    const DWORD codes[] = {ERROR_DISK_FULL, ERROR_GEN_FAILURE, ERROR_ACCESS_DENIED};
    size_t stepCount = 0;
    {
        // A throwaway bench, needed only to learn how many steps there are. The count is taken
        // here so that the loop below follows when a step is added.
        FaultFs probe;
        stepCount = StepBench(probe).steps.size();
    }
    for (size_t nth = 1; nth <= stepCount; ++nth) {
        // Rotates through the codes so that no single one can be built in: step 1 gets codes[1],
        // step 2 codes[2] and step 3 codes[0].
        const DWORD code = codes[nth % 3];
        FaultFs fs;
        StepBench bench(fs);
        // Set after the bench is built. Since its set-up makes no counted calls, operation nth is
        // the step at index nth - 1.
        fs.FailOperation(nth, code);
        for (size_t i = 0; i < bench.steps.size(); ++i) {
            const auto& s = bench.steps[i];
            SCOPED_TRACE(std::string("failing step ") + bench.steps[nth - 1].name + ", now " + s.name);
            if (i + 1 == nth) {
                EXPECT_EQ(code, s.run());
                const std::string name = s.name;
                // These four have checks that are true in any case, so there is no effect whose
                // absence could be tested.
                if (name != "Allocate" && name != "Sync" && name != "SyncDirectory" && name != "SetPermissions") {
                    EXPECT_FALSE(s.applied());
                }
            } else {
                EXPECT_EQ(ERROR_SUCCESS, s.run());
                EXPECT_TRUE(s.applied());
            }
        }
        // The failed operation is counted too. If it were not, the numbers of the later operations
        // would shift.
        EXPECT_EQ(stepCount, fs.OperationCount());
        EXPECT_EQ(1u, fs.FaultsInjected());
    }
}

TEST(FaultFsErrors, FailFromFailsEveryOperationFromTheNthOn) {
    FaultFs fs;
    StepBench bench(fs);
    fs.FailFrom(4, ERROR_GEN_FAILURE);
    for (size_t i = 0; i < bench.steps.size(); ++i) {
        SCOPED_TRACE(bench.steps[i].name);
        // Index 3 is the fourth operation, so indexes 0 to 2 succeed and the rest fail. With 13
        // steps that is 13 - 3 = 10 injected faults.
        EXPECT_EQ(i < 3 ? ERROR_SUCCESS : ERROR_GEN_FAILURE, bench.steps[i].run());
    }
    EXPECT_EQ(bench.steps.size() - 3, fs.FaultsInjected());
    fs.ClearFaults();
    // The Delete step was among the failing ones, so "c" is still there and can be deleted once
    // the faults are cleared.
    EXPECT_EQ(ERROR_SUCCESS, fs.Delete(JoinPath(bench.dir, L"c")));
}

TEST(FaultFsErrors, WriteFaultsCanBeLimitedToPaths) {
    const std::wstring dir = NewFolder("paths");
    FaultFs fs;
    fs.FailWrites(ERROR_DISK_FULL, L"IMAGE.VHD");  // compared without case
    std::unique_ptr<IFile> vhd, other;
    ASSERT_EQ(ERROR_SUCCESS, OpenRw(fs, JoinPath(dir, L"image.vhd"), Disposition::CreateNew, &vhd));
    ASSERT_EQ(ERROR_SUCCESS, OpenRw(fs, JoinPath(dir, L"other.dat"), Disposition::CreateNew, &other));
    // Repeated to show that the fault stays in force and does not wear off after one hit; three
    // failed writes give the count of three below.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ERROR_DISK_FULL, WriteStr(*vhd, 0, "data"));
        EXPECT_EQ(ERROR_SUCCESS, WriteStr(*other, 0, "data"));
    }
    EXPECT_EQ(ERROR_SUCCESS, vhd->SetSize(100)) << "only writes fail";
    EXPECT_EQ(ERROR_SUCCESS, vhd->Sync());
    // None of the failed writes left a byte, so the file consists purely of the zeros that SetSize
    // added.
    EXPECT_EQ(std::string(100, '\0'), HostRead(JoinPath(dir, L"image.vhd")));
    EXPECT_EQ(3u, fs.FaultsInjected());

    // The nth among the matching operations only: renames of *.log.
    FaultSpec spec;
    // The number counts matching operations only. The rename of other.dat does not match the path,
    // 1.log is the first match and passes, and 2.log is the second and fails.
    spec.first = 2;
    spec.ops = nox_test::kOpRename;
    spec.pathContains = L".log";
    spec.error = ERROR_WRITE_FAULT;
    fs.InjectFault(spec);
    HostWrite(JoinPath(dir, L"1.log"), "1");
    HostWrite(JoinPath(dir, L"2.log"), "2");
    EXPECT_EQ(ERROR_SUCCESS, fs.Rename(JoinPath(dir, L"other.dat"), JoinPath(dir, L"x.dat"), false));
    EXPECT_EQ(ERROR_SUCCESS, fs.Rename(JoinPath(dir, L"1.log"), JoinPath(dir, L"1.old"), false));
    EXPECT_EQ(ERROR_WRITE_FAULT, fs.Rename(JoinPath(dir, L"2.log"), JoinPath(dir, L"2.old"), false));
    EXPECT_TRUE(HostExists(JoinPath(dir, L"2.log")));
}

TEST(FaultFsErrors, CodesReachCallersOfTheHelpersAndWindowsCalls) {
    const std::wstring dir = NewFolder("helpers");
    const std::wstring target = JoinPath(dir, L"settings.ini");
    HostWrite(target, "old");
    FaultFs fs;
    // Puts the wrapper in place of the global file system, which is how WriteFileAtomic,
    // DeleteFileW and MoveFileExW come to run through it.
    ScopedFs installed(fs);
    fs.FailWrites(ERROR_DISK_FULL);
    EXPECT_EQ(ERROR_DISK_FULL, WriteFileAtomic(target, "new content"));
    EXPECT_EQ("old", HostRead(target));
    EXPECT_EQ(Names({L"settings.ini"}), VisibleNames(fs, dir)) << "the temporary file is removed";

    // Operations have already been made on this wrapper, yet 1 means the next one: the number
    // counts from the moment the fault is set.
    fs.FailOperation(1, ERROR_GEN_FAILURE);
    EXPECT_FALSE(DeleteFileW(target));
    EXPECT_EQ(ERROR_GEN_FAILURE, GetLastError());
    EXPECT_TRUE(HostExists(target));
    fs.FailOperation(1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(MoveFileExW(target, JoinPath(dir, L"moved.ini"), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    // The same call now succeeds, so a fault set with FailOperation is used up once it has fired.
    EXPECT_TRUE(DeleteFileW(target));
    EXPECT_FALSE(HostExists(target));
}

TEST(FaultFsErrors, ShortWritesWritePartOfTheDataThenReportTheDiskFull) {
    struct Case {
        // The number of bytes the cut write may still put on the disk, or kHalf for half of what
        // was asked, rounded down: half of 1 is 0.
        size_t keep;
        size_t len;
        uint64_t offset;
        size_t expectDone;
    };
    const Case cases[] = {
        {FaultSpec::kHalf, 1000, 0, 500},
        {FaultSpec::kHalf, 1, 0, 0},
        {10, 1000, 4096, 10},
        {0, 7, 0, 0},
        {5000, 100, 3, 100},  // more than asked: all of it written, still reported
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep == FaultSpec::kHalf ? std::string("half of ") + std::to_string(c.len)
                                                : std::to_string(c.keep) + " of " + std::to_string(c.len));
        const std::wstring path = JoinPath(NewFolder("short"), L"f");
        FaultFs fs;
        // The number counts writes, not all operations. The open does not use it up, so "first" is
        // write 1 and the long write is write 2.
        fs.ShortWrite(2, c.keep);
        std::unique_ptr<IFile> f;
        ASSERT_EQ(ERROR_SUCCESS, OpenRw(fs, path, Disposition::CreateNew, &f));
        ASSERT_EQ(ERROR_SUCCESS, WriteStr(*f, 0, "first"));
        std::string data(c.len, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
        // An impossible count, so that the check also catches a failing call that leaves the
        // output untouched, above all in the cases where 0 is expected.
        size_t done = 12345;
        EXPECT_EQ(ERROR_DISK_FULL, f->WriteAt(c.offset, data.data(), data.size(), &done));
        EXPECT_EQ(c.expectDone, done);
        std::string expect = "first";
        if (c.expectDone > 0) {
            // For 10 of 1000 bytes at offset 4096 the file grows to 4106 bytes: "first", zeros up
            // to 4096, then the 10 bytes. For 100 bytes at offset 3 it grows to 103, and only
            // "fir" remains of the first write. When nothing was written, the file must not have
            // grown at all.
            expect.resize(std::max<size_t>(expect.size(), c.offset + c.expectDone), '\0');
            expect.replace(c.offset, c.expectDone, data.substr(0, c.expectDone));
        }
        EXPECT_EQ(expect, HostRead(path));
        EXPECT_EQ(ERROR_SUCCESS, WriteAll(*f, 0, "again", 5)) << "only the chosen write is cut";
    }
    // WriteAll passes the code on.
    const std::wstring path = JoinPath(NewFolder("short"), L"g");
    FaultFs fs;
    // Without arguments the first write is cut in half, so 5 of the 10 bytes arrive.
    fs.ShortWrite();
    std::unique_ptr<IFile> f;
    ASSERT_EQ(ERROR_SUCCESS, OpenRw(fs, path, Disposition::CreateNew, &f));
    EXPECT_EQ(ERROR_DISK_FULL, WriteAll(*f, 0, "0123456789", 10));
    EXPECT_EQ("01234", HostRead(path));
}

// ---- Power cuts: file data --------------------------------------------------------------------

TEST(FaultFsCrash, OnlySyncedDataSurvivesRandomWritesAndResizes) {
    // A model of one file: what it holds and what it held at its last Sync.
    for (bool keep : {false, true}) {
        for (unsigned seed = 1; seed <= 40; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed) + (keep ? " keeping unsynced data" : ""));
            // A fixed seed gives the same sequence on each run, so a failure can be repeated from
            // the seed named in the trace.
            std::mt19937 rng(seed);
            const std::wstring path = JoinPath(NewFolder("model"), L"f");
            std::string current(static_cast<size_t>(rng() % 3000), 'i');
            HostWrite(path, current);
            // The content was written past the wrapper, so it counts as durable although no Sync
            // was made.
            std::string synced = current;
            FaultFs fs;
            fs.KeepUnsyncedData(keep);
            std::unique_ptr<IFile> f, g;
            ASSERT_EQ(ERROR_SUCCESS, OpenRw(fs, path, Disposition::OpenExisting, &f));
            ASSERT_EQ(ERROR_SUCCESS, OpenRw(fs, path, Disposition::OpenExisting, &g));
            const int steps = 1 + static_cast<int>(rng() % 25);
            for (int s = 0; s < steps; ++s) {
                // Mixing the handles makes sure that the undo record belongs to the file. A record
                // per handle would lose track of what the other one wrote.
                IFile& h = (rng() % 2) ? *f : *g;  // two handles share one record
                // Of six outcomes three write, two resize and one syncs, so most runs have several
                // changes between two syncs.
                switch (rng() % 6) {
                    case 0:
                    case 1:
                    case 2: {
                        // May lie up to 499 bytes past the end. The gap must then read as zeros,
                        // which the model reproduces by resizing before it replaces.
                        const size_t off = rng() % (current.size() + 500);
                        std::string data(1 + rng() % 700, static_cast<char>('A' + s % 26));
                        ASSERT_EQ(ERROR_SUCCESS, WriteAll(h, off, data.data(), data.size()));
                        if (current.size() < off + data.size()) current.resize(off + data.size(), '\0');
                        current.replace(off, data.size(), data);
                        break;
                    }
                    case 3:
                    case 4: {
                        // Covers both shrinking, down to an empty file, and growing by up to 999
                        // bytes. Bytes cut off by an unsynced shrink have to come back after the
                        // crash.
                        const size_t size = rng() % (current.size() + 1000);
                        ASSERT_EQ(ERROR_SUCCESS, h.SetSize(size));
                        current.resize(size, '\0');
                        break;
                    }
                    case 5:
                        ASSERT_EQ(ERROR_SUCCESS, h.Sync());
                        // A sync through either handle makes the whole file durable, including
                        // what was written through the other.
                        synced = current;
                        break;
                }
            }
            // Checks the model before the crash, so a mistake in plain writing or resizing is not
            // taken for a fault in the rollback.
            ASSERT_EQ(current, HostRead(path));
            ASSERT_EQ(ERROR_SUCCESS, fs.SimulateCrash());
            EXPECT_EQ(keep ? current : synced, HostRead(path));
            char c;
            size_t done;
            EXPECT_EQ(ERROR_NOT_READY, f->ReadAt(0, &c, 1, &done)) << "handles die with the crash";
        }
    }
}

TEST(FaultFsCrash, TruncatingOpensAreUndoneUnlessSynced) {
    struct Case {
        Disposition disposition;
        bool sync;
        const char* expect;
    };
    const Case cases[] = {
        {Disposition::CreateAlways, false, "old content"}, {Disposition::TruncateExisting, false, "old content"},
        {Disposition::CreateAlways, true, "new"},          {Disposition::TruncateExisting, true, "new"},
        {Disposition::OpenAlways, false, "old content"},
    };
    for (const auto& c : cases) {
        // The trace is a number made of the disposition times ten plus one if synced, so its last
        // digit tells whether the case made a sync.
        SCOPED_TRACE(static_cast<int>(c.disposition) * 10 + c.sync);
        const std::wstring path = JoinPath(NewFolder("trunc"), L"f");
        HostWrite(path, "old content");
        FaultFs fs;
        std::unique_ptr<IFile> f;
        // The truncation happens in the open itself, before any write. The wrapper has to save the
        // old content at this point or it could not bring it back.
        ASSERT_EQ(ERROR_SUCCESS, OpenRw(fs, path, c.disposition, &f));
        ASSERT_EQ(ERROR_SUCCESS, WriteStr(*f, 0, "new"));
        // OpenAlways does not truncate: the write gives "new content" until the crash turns it
        // back into "old content".
        if (c.sync) {
            ASSERT_EQ(ERROR_SUCCESS, f->Sync());
        }
        ASSERT_EQ(ERROR_SUCCESS, fs.SimulateCrash());
        EXPECT_EQ(c.expect, HostRead(path));
    }
}

TEST(FaultFsCrash, ThePowerGoesOutRightAfterTheNthOperation) {
    const std::wstring dir = NewFolder("cut");
    const std::wstring path = JoinPath(dir, L"f");
    FaultFs fs;
    std::unique_ptr<IFile> f;
    ASSERT_EQ(ERROR_SUCCESS, OpenRw(fs, path, Disposition::CreateNew, &f));  // 1
    // Makes the new name durable. Without this step the file would be gone after the recovery,
    // however well its data was synced.
    ASSERT_EQ(ERROR_SUCCESS, fs.SyncDirectory(dir));                         // 2
    // Counts from here, so the two operations allowed are the third and fourth of the test. The
    // last of them still completes, and only then does the power go.
    fs.CrashAfter(2);
    EXPECT_EQ(ERROR_SUCCESS, WriteStr(*f, 0, "synced"));  // 3
    EXPECT_EQ(ERROR_SUCCESS, f->Sync());                  // 4: the power goes out after it
    EXPECT_TRUE(fs.PowerIsCut());
    EXPECT_EQ(ERROR_NOT_READY, WriteStr(*f, 0, "lost"));
    EXPECT_EQ(ERROR_NOT_READY, f->Sync());
    uint64_t size;
    EXPECT_EQ(ERROR_NOT_READY, f->GetSize(&size));
    EXPECT_EQ(ERROR_NOT_READY, f->LockRange(0, 1, true, false));
    EXPECT_EQ(ERROR_NOT_READY, fs.GetInfo(path, nullptr));
    std::vector<DirEntry> entries;
    EXPECT_EQ(ERROR_NOT_READY, fs.List(dir, &entries));
    std::unique_ptr<IFile> r;
    EXPECT_EQ(ERROR_NOT_READY, fs.Open(path, OpenMode::Read(), &r));
    EXPECT_EQ(ERROR_NOT_READY, fs.Delete(path));
    EXPECT_EQ(4u, fs.OperationCount()) << "calls after the cut are not counted";
    // The host can still be read while the wrapper refuses everything, which shows that the
    // refused write did not reach the disk.
    EXPECT_EQ("synced", HostRead(path));

    // Until this call the wrapper answers ERROR_NOT_READY. It rolls back to the durable state and
    // lets new opens through, but does not revive old handles.
    ASSERT_EQ(ERROR_SUCCESS, fs.Recover());
    EXPECT_FALSE(fs.PowerIsCut());
    EXPECT_EQ("synced", HostRead(path));
    EXPECT_EQ(ERROR_NOT_READY, WriteStr(*f, 0, "x")) << "a handle from before the crash stays dead";
    // Opened again, the file works and a new crash starts from here.
    ASSERT_EQ(ERROR_SUCCESS, OpenRw(fs, path, Disposition::OpenExisting, &f));
    ASSERT_EQ(ERROR_SUCCESS, WriteStr(*f, 0, "SYNCED!"));
    // The seven bytes written after the recovery were not synced, so the six bytes made durable
    // before the first cut return.
    ASSERT_EQ(ERROR_SUCCESS, fs.SimulateCrash());
    EXPECT_EQ("synced", HostRead(path));
}

TEST(FaultFsCrash, ExclusiveHandlesDieWithTheCrash) {
    const std::wstring path = JoinPath(NewFolder("excl"), L"f");
    HostWrite(path, "v1");
    FaultFs fs;
    OpenMode mode = OpenMode::ReadWrite(Disposition::OpenExisting);
    // No sharing: while the handle is open, a further open of the file is to be refused.
    mode.share = 0;
    std::unique_ptr<IFile> f;
    ASSERT_EQ(ERROR_SUCCESS, fs.Open(path, mode, &f));
    ASSERT_EQ(ERROR_SUCCESS, WriteStr(*f, 0, "v2"));
    // Needs no Recover afterwards; the open below works at once. The old handle object is still
    // alive at that point, so the crash itself has to release its hold on the file.
    ASSERT_EQ(ERROR_SUCCESS, fs.SimulateCrash());  // restores through its own handle
    EXPECT_EQ("v1", HostRead(path));
    std::unique_ptr<IFile> again;
    EXPECT_EQ(ERROR_SUCCESS, fs.Open(path, mode, &again)) << "the dead handle's share lock is gone";
}

// ---- Power cuts: folders --------------------------------------------------------------------------

TEST(FaultFsCrash, CreationsSurviveOnlyWhenTheirFolderWasSynced) {
    const std::wstring dir = NewFolder("create");
    FaultFs fs;
    auto make = [&](const std::wstring& path, const std::string& data) {
        std::unique_ptr<IFile> f;
        ASSERT_EQ(ERROR_SUCCESS, OpenRw(fs, path, Disposition::CreateNew, &f));
        ASSERT_EQ(ERROR_SUCCESS, WriteStr(*f, 0, data));
        ASSERT_EQ(ERROR_SUCCESS, f->Sync());  // a synced file, whose name may still be lost
    };
    make(JoinPath(dir, L"kept"), "kept data");
    ASSERT_EQ(ERROR_SUCCESS, fs.CreateDirectory(JoinPath(dir, L"home")));
    // Makes the names "kept" and "home" durable, and nothing made later. "lost" is created after
    // it, so its synced data does not save it.
    ASSERT_EQ(ERROR_SUCCESS, fs.SyncDirectory(dir));
    make(JoinPath(dir, L"lost"), "lost data");

    // A synced folder name keeps the folder; only its synced entries stay.
    make(JoinPath(dir, L"home\\synced"), "s");
    // Covers the direct entries of the folder at this moment, which is why "unsynced", made next,
    // disappears. The other spelling of the name must find the same record.
    ASSERT_EQ(ERROR_SUCCESS, fs.SyncDirectory(JoinPath(dir, L"HOME")));  // names compare without case
    make(JoinPath(dir, L"Home\\unsynced"), "u");

    // A folder whose own content was synced but whose name was not: all of it goes.
    ASSERT_EQ(ERROR_SUCCESS, fs.CreateDirectory(JoinPath(dir, L"sub")));
    ASSERT_EQ(ERROR_SUCCESS, fs.CreateDirectory(JoinPath(dir, L"sub\\deeper")));
    make(JoinPath(dir, L"sub\\deeper\\f"), "f");
    ASSERT_EQ(ERROR_SUCCESS, fs.SyncDirectory(JoinPath(dir, L"sub\\deeper")));
    // Both inner folders are synced, but not the one that holds the name "sub". An unsynced name
    // higher up takes along everything below it.
    ASSERT_EQ(ERROR_SUCCESS, fs.SyncDirectory(JoinPath(dir, L"sub")));

    ASSERT_EQ(ERROR_SUCCESS, fs.SimulateCrash());
    EXPECT_EQ("kept data", HostRead(JoinPath(dir, L"kept")));
    EXPECT_FALSE(HostExists(JoinPath(dir, L"lost")));
    EXPECT_EQ(Names({L"synced"}), HostNames(JoinPath(dir, L"home")));
    EXPECT_EQ("s", HostRead(JoinPath(dir, L"home\\synced")));
    EXPECT_EQ(Names({L"home", L"kept"}), HostNames(dir)) << "\"sub\" went with everything in it";
}

TEST(FaultFsCrash, RenamesAndDeletesRollBackUnlessTheirFoldersWereSynced) {
    struct Case {
        bool syncMain, syncOther;
    };
    // Runs all four combinations, since a rename between folders touches two of them and each can
    // be synced without the other.
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::string("main ") + (c.syncMain ? "synced" : "not synced") + ", other " +
                     (c.syncOther ? "synced" : "not synced"));
        const std::wstring dir = NewFolder("meta");
        const std::wstring other = NewFolder("other");
        auto p = [&](const wchar_t* name) { return JoinPath(dir, name); };
        // Prepared past the wrapper, so these entries are the durable state that a full rollback
        // has to restore.
        HostWrite(p(L"a"), "A");
        HostWrite(p(L"b"), "B");
        HostWrite(p(L"x"), "X");
        HostWrite(p(L"y"), "Y");
        HostWrite(p(L"z"), "Z");
        HostWrite(p(L"r"), "R");
        ASSERT_EQ(ERROR_SUCCESS, HostFs().CreateDirectory(p(L"e")));
        ASSERT_EQ(ERROR_SUCCESS, HostFs().CreateDirectory(p(L"full")));
        HostWrite(p(L"full\\inner"), "I");
        ASSERT_EQ(ERROR_SUCCESS, HostFs().CreateDirectory(p(L"emptied")));
        HostWrite(p(L"emptied\\inner"), "I");

        // Several kinds of change are made in the same folder before one sync or crash, so their
        // undo steps must be able to run together, in an order that does not let them collide on a
        // name.
        FaultFs fs;
        ASSERT_EQ(ERROR_SUCCESS, fs.Rename(p(L"a"), p(L"c"), false));
        ASSERT_EQ(ERROR_SUCCESS, fs.Delete(p(L"b")));
        ASSERT_EQ(ERROR_SUCCESS, fs.Rename(p(L"x"), p(L"y"), true));  // overwrites y
        ASSERT_EQ(ERROR_SUCCESS, fs.RemoveDirectory(p(L"e")));
        // Takes "z" out of one folder and puts it into another, so both syncs are needed before it
        // is durable.
        ASSERT_EQ(ERROR_SUCCESS, fs.Rename(p(L"z"), JoinPath(other, L"z"), false));
        // A deleted name made again: the new file goes, the old one comes back.
        ASSERT_EQ(ERROR_SUCCESS, fs.Delete(p(L"r")));
        {
            std::unique_ptr<IFile> f;
            ASSERT_EQ(ERROR_SUCCESS, OpenRw(fs, p(L"r"), Disposition::CreateNew, &f));
            ASSERT_EQ(ERROR_SUCCESS, WriteStr(*f, 0, "R2"));
            ASSERT_EQ(ERROR_SUCCESS, f->Sync());
        }
        // A folder emptied by deletes can be removed though it holds, hidden, what
        // was deleted: "full" with an undoable delete, "emptied" with a durable one.
        ASSERT_EQ(ERROR_SUCCESS, fs.Delete(p(L"full\\inner")));
        // The folder still has a visible entry, so it is refused. After the delete the same call
        // succeeds, although the wrapper may still hold entries in it.
        EXPECT_EQ(ERROR_DIR_NOT_EMPTY, fs.RemoveDirectory(p(L"emptied")));
        ASSERT_EQ(ERROR_SUCCESS, fs.Delete(p(L"emptied\\inner")));
        // Makes the delete of "emptied\inner" final, whereas that of "full\inner" stays open.
        // After a rollback "full" must get its file back and "emptied" must not.
        ASSERT_EQ(ERROR_SUCCESS, fs.SyncDirectory(p(L"emptied")));
        ASSERT_EQ(ERROR_SUCCESS, fs.RemoveDirectory(p(L"full")));
        ASSERT_EQ(ERROR_SUCCESS, fs.RemoveDirectory(p(L"emptied")));

        std::vector<DirEntry> seen;
        ASSERT_EQ(ERROR_SUCCESS, fs.List(dir, &seen));
        std::vector<std::wstring> names;
        for (const auto& e : seen) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(Names({L"c", L"r", L"y"}), names) << "callers never see the entries kept for an undo";

        if (c.syncMain) {
            ASSERT_EQ(ERROR_SUCCESS, fs.SyncDirectory(dir));
        }
        if (c.syncOther) {
            ASSERT_EQ(ERROR_SUCCESS, fs.SyncDirectory(other));
        }
        ASSERT_EQ(ERROR_SUCCESS, fs.SimulateCrash());

        // A rename across folders is durable only when both were synced.
        const bool crossKept = c.syncMain && c.syncOther;
        std::vector<std::wstring> expect;
        if (c.syncMain)
            expect = crossKept ? Names({L"c", L"r", L"y"}) : Names({L"c", L"r", L"y", L"z"});
        else
            expect = Names({L"a", L"b", L"e", L"emptied", L"full", L"r", L"x", L"y", L"z"});
        EXPECT_EQ(expect, HostNames(dir)) << "no holding entry is left on the disk";
        EXPECT_EQ(crossKept ? Names({L"z"}) : Names({}), HostNames(other));
        if (c.syncMain) {
            EXPECT_EQ("A", HostRead(p(L"c")));
            EXPECT_EQ("X", HostRead(p(L"y")));
            // The new "r" survives with its content because both its data and its folder were
            // synced. Without the folder's sync the old "R" returns instead.
            EXPECT_EQ("R2", HostRead(p(L"r")));
        } else {
            EXPECT_EQ("A", HostRead(p(L"a")));
            EXPECT_EQ("B", HostRead(p(L"b")));
            EXPECT_EQ("X", HostRead(p(L"x")));
            EXPECT_EQ("Y", HostRead(p(L"y")));
            EXPECT_EQ("R", HostRead(p(L"r")));
            EXPECT_EQ(Names({L"inner"}), HostNames(p(L"full")));
            EXPECT_EQ("I", HostRead(p(L"full\\inner")));
            EXPECT_TRUE(HostNames(p(L"emptied")).empty()) << "its delete was durable";
            EXPECT_TRUE(HostNames(p(L"e")).empty());
        }
        // Checked in all four cases: wherever the crash leaves it, the file is in one of the two
        // folders with its content whole.
        EXPECT_EQ("Z", HostRead(crossKept ? JoinPath(other, L"z") : p(L"z")));
    }
}

TEST(FaultFsCrash, MovedFoldersCarryTheirRecords) {
    // A folder renamed after changes inside it: each change is undone where it now is.
    const std::wstring dir = NewFolder("movedir");
    auto p = [&](const wchar_t* name) { return JoinPath(dir, name); };
    ASSERT_EQ(ERROR_SUCCESS, HostFs().CreateDirectory(p(L"d")));
    HostWrite(p(L"d\\old"), "old");
    FaultFs fs;
    {
        std::unique_ptr<IFile> f;
        ASSERT_EQ(ERROR_SUCCESS, OpenRw(fs, p(L"d\\old"), Disposition::OpenExisting, &f));
        ASSERT_EQ(ERROR_SUCCESS, WriteStr(*f, 0, "NEW"));
        // Only opened, not synced, and its folder is not synced either, so the name has to vanish
        // even though the folder has been renamed in the meantime.
        ASSERT_EQ(ERROR_SUCCESS, OpenRw(fs, p(L"d\\made"), Disposition::CreateNew, &f));
    }
    ASSERT_EQ(ERROR_SUCCESS, fs.Rename(p(L"d\\old"), p(L"d\\renamed"), false));
    // The records of "d\old", "d\made" and "d\renamed" were taken under the old folder name. They
    // have to follow the folder, or the undo would look for paths that no longer exist.
    ASSERT_EQ(ERROR_SUCCESS, fs.Rename(p(L"d"), p(L"moved"), false));
    ASSERT_EQ(ERROR_SUCCESS, fs.SyncDirectory(dir));  // the folder's move is durable, its content is not
    ASSERT_EQ(ERROR_SUCCESS, fs.SimulateCrash());
    EXPECT_EQ(Names({L"moved"}), HostNames(dir));
    // Three undos meet here: the rename back to "old", the removal of "made", and the restored
    // content checked below.
    EXPECT_EQ(Names({L"old"}), HostNames(p(L"moved")));
    EXPECT_EQ("old", HostRead(p(L"moved\\old")));
}

TEST(FaultFsCrash, ARenameChainIsNeverSplit) {
    // a -> other\a is not durable (its source folder was not synced) but
    // other\a -> third\a is: the file stays where the durable rename put it.
    const std::wstring one = NewFolder("one"), two = NewFolder("two"), three = NewFolder("three");
    HostWrite(JoinPath(one, L"a"), "A");
    FaultFs fs;
    ASSERT_EQ(ERROR_SUCCESS, fs.Rename(JoinPath(one, L"a"), JoinPath(two, L"a"), false));
    ASSERT_EQ(ERROR_SUCCESS, fs.Rename(JoinPath(two, L"a"), JoinPath(three, L"a"), false));
    // A rename is durable once both its folders are synced. That holds for the second rename (two
    // and three) but not for the first, as folder one is left out.
    ASSERT_EQ(ERROR_SUCCESS, fs.SyncDirectory(two));
    ASSERT_EQ(ERROR_SUCCESS, fs.SyncDirectory(three));
    ASSERT_EQ(ERROR_SUCCESS, fs.SimulateCrash());
    // Undoing the first rename would need the file in folder two, which it has left for good.
    // Folder one therefore stays empty and there is no second copy.
    EXPECT_TRUE(HostNames(one).empty());
    EXPECT_TRUE(HostNames(two).empty());
    EXPECT_EQ("A", HostRead(JoinPath(three, L"a")));
}

TEST(FaultFsCrash, AVacatedNameStaysWhereItWas) {
    // a moves away, a new a is made and moved on for good: the first rename,
    // undone, puts the old a back under its own name.
    const std::wstring d = NewFolder("vacated"), e = NewFolder("vacated-e"), f = NewFolder("vacated-f");
    HostWrite(JoinPath(d, L"a"), "old a");
    FaultFs fs;
    ASSERT_EQ(ERROR_SUCCESS, fs.Rename(JoinPath(d, L"a"), JoinPath(e, L"b"), false));
    {
        std::unique_ptr<IFile> h;
        ASSERT_EQ(ERROR_SUCCESS, OpenRw(fs, JoinPath(d, L"a"), Disposition::CreateNew, &h));
        ASSERT_EQ(ERROR_SUCCESS, WriteStr(*h, 0, "new a"));
        // Syncs the data of the new file only. Its later place under the name "c" is secured by
        // the syncs of d and f.
        ASSERT_EQ(ERROR_SUCCESS, h->Sync());
    }
    ASSERT_EQ(ERROR_SUCCESS, fs.Rename(JoinPath(d, L"a"), JoinPath(f, L"c"), false));
    ASSERT_EQ(ERROR_SUCCESS, fs.SyncDirectory(d));
    ASSERT_EQ(ERROR_SUCCESS, fs.SyncDirectory(f));  // e is not synced: the first rename is undone
    ASSERT_EQ(ERROR_SUCCESS, fs.SimulateCrash());
    // Both files once bore the name "a" in this folder. The undo must go by the file and not by
    // the name, or it would bring back the wrong content.
    EXPECT_EQ("old a", HostRead(JoinPath(d, L"a")));
    EXPECT_TRUE(HostNames(e).empty());
    EXPECT_EQ("new a", HostRead(JoinPath(f, L"c")));
}

TEST(FaultFsCrash, KeepingUnsyncedDataStillRollsBackTheFolders) {
    const std::wstring dir = NewFolder("keep");
    HostWrite(JoinPath(dir, L"a"), "old");
    FaultFs fs;
    // Applies to file contents alone, as when the system happened to write the data out before the
    // power went. Names still need the sync of their folder.
    fs.KeepUnsyncedData();
    std::unique_ptr<IFile> f;
    ASSERT_EQ(ERROR_SUCCESS, OpenRw(fs, JoinPath(dir, L"a"), Disposition::OpenExisting, &f));
    ASSERT_EQ(ERROR_SUCCESS, WriteStr(*f, 0, "NEW!"));
    ASSERT_EQ(ERROR_SUCCESS, OpenRw(fs, JoinPath(dir, L"b"), Disposition::CreateNew, &f));
    ASSERT_EQ(ERROR_SUCCESS, fs.SimulateCrash());
    EXPECT_EQ("NEW!", HostRead(JoinPath(dir, L"a")));
    // "b" was created without a folder sync, so it goes although the setting is on.
    EXPECT_EQ(Names({L"a"}), HostNames(dir));
}

TEST(FaultFsCrash, SyncEverythingMakesTheSetUpDurable) {
    const std::wstring dir = NewFolder("setup");
    FaultFs fs;
    {
        // Installed only for the set-up, because the two helpers work on the global file system.
        // The wrapper itself keeps its records after the scope ends.
        ScopedFs installed(fs);
        ASSERT_EQ(ERROR_SUCCESS, CreateDirectoryTree(JoinPath(dir, L"x\\y")));
        ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(JoinPath(dir, L"x\\y\\f"), "setup"));
        // The wrapper holds on to a deleted file so that it can undo the delete, which gives
        // SyncEverything something to clear away.
        ASSERT_EQ(ERROR_SUCCESS, fs.Delete(JoinPath(dir, L"x\\y\\f")));
    }
    fs.SyncEverything();
    EXPECT_TRUE(HostNames(JoinPath(dir, L"x\\y")).empty()) << "the deleted file is gone for real";
    ASSERT_EQ(ERROR_SUCCESS, fs.SimulateCrash());
    // Neither folder was synced by name in this test, so their survival comes from SyncEverything
    // and from what the helpers synced themselves.
    EXPECT_TRUE(HostExists(JoinPath(dir, L"x\\y")));
}

// ---- The matrices the engine's own crash tests follow -------------------------------------------

namespace {

struct AtomicCase {
    const char* name;
    bool oldExists;
    // The two contents of a case must differ, since the crash matrix tells old from new by
    // comparing the text alone.
    std::string oldContent, newContent;
};

const AtomicCase kAtomicCases[] = {
    {"replace with longer", true, "old", std::string(5000, 'n')},
    {"replace with shorter", true, std::string(5000, 'o'), "new"},
    {"replace with empty", true, "old", ""},
    {"create", false, "", "brand new"},
};

// The mutating operations plat::WriteFileAtomic makes when nothing fails.
uint64_t CountAtomicWrite(const AtomicCase& c) {
    // Uses a fresh folder and the same starting state as the matrices. The number of steps may
    // depend on the case, so it is counted per case and not assumed.
    const std::wstring dir = NewFolder("count");
    const std::wstring target = JoinPath(dir, L"target.dat");
    if (c.oldExists) HostWrite(target, c.oldContent);
    FaultFs fs;
    ScopedFs installed(fs);
    EXPECT_EQ(ERROR_SUCCESS, WriteFileAtomic(target, c.newContent));
    // Only the call's own operations are in the count, because the old content was written past
    // the wrapper.
    return fs.OperationCount();
}

}  // namespace

TEST(FaultFsMatrix, WriteFileAtomicSurvivesACrashAtEveryStep) {
    // Unsynced data may or may not have reached the disk when the power goes. Running both ways
    // shows that the result does not hang on either outcome.
    for (bool keep : {false, true}) {
        for (const auto& c : kAtomicCases) {
            const uint64_t total = CountAtomicWrite(c);
            ASSERT_GE(total, 4u);
            int sawOld = 0, sawNew = 0;
            // Runs from 0, where the power goes before the first operation, up to total, where
            // every operation completed: total + 1 crash points in all.
            for (uint64_t at = 0; at <= total; ++at) {
                SCOPED_TRACE(std::string(c.name) + ", crash after operation " + std::to_string(at) +
                             (keep ? ", unsynced data kept" : ""));
                const std::wstring dir = NewFolder("matrix");
                const std::wstring target = JoinPath(dir, L"target.dat");
                if (c.oldExists) HostWrite(target, c.oldContent);
                FaultFs fs;
                fs.KeepUnsyncedData(keep);
                {
                    ScopedFs installed(fs);
                    // Set right before the call, so the number refers to operations of
                    // WriteFileAtomic alone.
                    fs.CrashAfter(at);
                    // Cut off at some step: the outcome is what is on disk afterwards.
                    (void)WriteFileAtomic(target, c.newContent);
                }
                // The content must be read after this, since the rollback is what turns the
                // interrupted state into the one found after a restart.
                ASSERT_EQ(ERROR_SUCCESS, fs.Recover());
                const std::string now = HostRead(target);
                const std::string old = c.oldExists ? c.oldContent : std::string("<missing>");
                // Each crash point must give one of two whole states. Anything else, such as a
                // mixture, an empty file or a stray temporary file, fails in one of the branches.
                if (now == old) {
                    ++sawOld;
                    EXPECT_EQ(c.oldExists ? Names({L"target.dat"}) : Names({}), HostNames(dir));
                } else {
                    ++sawNew;
                    EXPECT_EQ(c.newContent, now) << "neither the old nor the new content";
                    EXPECT_EQ(Names({L"target.dat"}), HostNames(dir)) << "nothing but the target is left";
                }
                if (at == total) {
                    EXPECT_EQ(c.newContent, now) << "a completed write is durable";
                }
                if (at == 0) {
                    EXPECT_EQ(old, now);
                }
            }
            // Both outcomes must turn up over the run. If only one did, the simulated crashes
            // would have had no influence, and the matrix would pass without testing anything.
            EXPECT_GT(sawOld, 0);
            EXPECT_GT(sawNew, 0);
        }
    }
}

TEST(FaultFsMatrix, WriteFileAtomicReportsAnErrorAtEveryStep) {
    for (const auto& c : kAtomicCases) {
        const uint64_t total = CountAtomicWrite(c);
        // Starts at 1, as the number names the operation that fails, unlike the crash matrix,
        // where it names the last one that completes.
        for (uint64_t at = 1; at <= total; ++at) {
            SCOPED_TRACE(std::string(c.name) + ", failing operation " + std::to_string(at));
            const std::wstring dir = NewFolder("errors");
            const std::wstring target = JoinPath(dir, L"target.dat");
            if (c.oldExists) HostWrite(target, c.oldContent);
            // On the heap so that it can be destroyed halfway through the iteration, before the
            // last look at the host's folder.
            auto fs = std::make_unique<FaultFs>();
            DWORD rc;
            {
                ScopedFs installed(*fs);
                fs->FailOperation(at, ERROR_GEN_FAILURE);
                rc = WriteFileAtomic(target, c.newContent);
            }
            // One fault, neither zero nor more: the operation was really reached, and the clean-up
            // that follows the failure runs without being disturbed.
            EXPECT_EQ(1u, fs->FaultsInjected());
            // Every failure is reported. The folder's final sync is the only step whose
            // failure leaves the new content (in place, but not known to be durable).
            EXPECT_EQ(ERROR_GEN_FAILURE, rc);
            const bool lastStep = at == total;
            if (lastStep) {
                EXPECT_EQ(c.newContent, HostRead(target));
            } else {
                // Up to the last step the target must be as it was, so a caller who gets an error
                // can go on using the old file.
                EXPECT_EQ(c.oldExists ? c.oldContent : std::string("<missing>"), HostRead(target));
            }
            // The target is present if it existed before or if only the final sync failed. In the
            // "create" case every earlier failure has to leave the folder empty.
            const auto expect = c.oldExists || lastStep ? Names({L"target.dat"}) : Names({});
            EXPECT_EQ(expect, VisibleNames(*fs, dir)) << "no temporary file is left behind";
            // Destroying the wrapper is expected to clear away what it kept for undos, so the
            // host's listing comes after it. The scope that installed the wrapper has ended by
            // now, so the global file system no longer refers to it.
            fs.reset();
            EXPECT_EQ(expect, HostNames(dir)) << "nor any entry kept for an undo";
        }
    }
}

// ---- Installation and threads -----------------------------------------------------------------

TEST(FaultFsInstall, ScopedFsInstallsAndRestores) {
    // Remembered so that the end of the test can prove that the very same object is back, whatever
    // was installed before.
    IFileSystem* before = &Fs();
    {
        FaultFs outer;
        ScopedFs a(outer);
        EXPECT_EQ(&outer, &Fs());
        {
            // Mutating calls pass through the inner wrapper to the outer one, so each is counted
            // in both and the two counts agree. The scope object is declared after its wrapper and
            // hence ends first, which keeps the global pointer from outliving its target.
            FaultFs inner(&outer);  // wrappers stack
            ScopedFs b(inner);
            EXPECT_EQ(&inner, &Fs());
            const std::wstring dir = NewFolder("stack");
            ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(JoinPath(dir, L"f"), "x"));
            EXPECT_EQ(inner.OperationCount(), outer.OperationCount());
            EXPECT_EQ(&outer, &inner.Base());
        }
        EXPECT_EQ(&outer, &Fs());
    }
    EXPECT_EQ(before, &Fs());
}

TEST(FaultFsThreads, ConcurrentCallersAreCountedAndRolledBack) {
    const std::wstring dir = NewFolder("threads");
    FaultFs fs;
    constexpr int kThreads = 4, kWrites = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::unique_ptr<IFile> f;
            const std::wstring path = JoinPath(dir, Format(L"f%d", t));
            // A thread that cannot create its file just ends. The missing operations then show up
            // in the total checked after the join.
            if (OpenRw(fs, path, Disposition::CreateNew, &f) != ERROR_SUCCESS) return;
            for (int i = 0; i < kWrites; ++i) {
                const std::string block(100, static_cast<char>('a' + t));
                EXPECT_EQ(ERROR_SUCCESS, WriteAll(*f, static_cast<uint64_t>(i) * 100, block.data(), block.size()));
                // At i = 25 the blocks 0 to 25 have been written, so 26 blocks are durable and the
                // remaining 24 are not.
                if (i == kWrites / 2) {
                    EXPECT_EQ(ERROR_SUCCESS, f->Sync());
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // Each thread makes 50 writes, one create and one sync, 52 operations, so four threads give
    // 208. A lower number would mean that counts got lost between threads.
    EXPECT_EQ(static_cast<uint64_t>(kThreads * (kWrites + 2)), fs.OperationCount());
    // Made after the join, when all four names exist. Without it the crash would remove the files
    // and there would be no content to compare.
    ASSERT_EQ(ERROR_SUCCESS, fs.SyncDirectory(dir));
    ASSERT_EQ(ERROR_SUCCESS, fs.SimulateCrash());
    // Each file must be cut back to the 26 synced blocks, 2600 bytes of its own letter. A foreign
    // letter or another length would mean that the records of the threads got mixed up.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(std::string((kWrites / 2 + 1) * 100, static_cast<char>('a' + t)),
                  HostRead(JoinPath(dir, Format(L"f%d", t))));
}
