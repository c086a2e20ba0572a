// Merging the newest image of a two-image chain into its parent: the merged
// image reads as the chain did, a stop leaves both images as they were for
// reading and a rerun finishes the merge, damaged and missing children fail
// without losing anything, and an interrupted merge (a power cut at any step,
// or a process killed at a random point) ends, after a rerun, with the same
// content.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>

#include "../../BlockIo/tests/BsLogText.h"
#include "Errors.h"
#include "FaultFs.h"
#include "Helpers/DebugHooks.h"
#include "Image/HoleStackFile.h"
#include "Image/tests/ImageTestSupport.h"
#include "ImageChecker.h"
#include "Registry.h"

namespace {

using namespace image_test;

struct Fixture {
    ChainPaths paths;
    Bytes model;
    ULONGLONG diskSize = 0;
    DWORD childBlocks = 0;  // blocks the child stores
};

struct Plan {
    DWORD blocks = 24;
    DWORD level = 1;
    const ENC_INFO* enc = nullptr;
    uint32_t seed = 0;
};

// Parent: every block but each fifth. Child: every third block whole, and a
// 1 KB piece inside every seventh block.
Fixture BuildChain(const Plan& plan, const std::string& prefix = "merge") {
    Fixture f;
    f.paths = NewChainPaths(prefix);
    f.diskSize = static_cast<ULONGLONG>(plan.blocks) * kBlock;
    f.model.assign(f.diskSize, 0);
    std::vector<Change> parent, child;
    for (DWORD b = 0; b < plan.blocks; ++b)
        if (b % 5 != 4) parent.push_back({static_cast<ULONGLONG>(b) * kBlock, BlockData(b, 1 + plan.seed)});
    for (DWORD b = 0; b < plan.blocks; ++b) {
        if (b % 3 == 0) {
            child.push_back({static_cast<ULONGLONG>(b) * kBlock, BlockData(b, 2 + plan.seed)});
            ++f.childBlocks;
        } else if (b % 7 == 1) {
            child.push_back({static_cast<ULONGLONG>(b) * kBlock + 4096, BlockData(b, 3 + plan.seed, 1024)});
            ++f.childBlocks;
        }
    }
    EXPECT_EQ(0u, WriteImage(f.paths.parent, L"", f.diskSize, plan.level, parent, &f.model, plan.enc));
    EXPECT_EQ(0u, WriteImage(f.paths.child, f.paths.parent, f.diskSize, plan.level, child, &f.model, plan.enc));
    return f;
}

// The chain reads as the model, from its newest image.
void ExpectReads(const std::wstring& image, const Bytes& model, size_t chainLength, const ENC_INFO* enc = nullptr) {
    Bytes got;
    size_t length = 0;
    ASSERT_EQ(0u, ReadDisk(image, &got, &length, enc));
    EXPECT_EQ(chainLength, length);
    ASSERT_EQ(model.size(), got.size());
    EXPECT_TRUE(model == got) << "disk content differs";
}

void ExpectMergedInPlace(const Fixture& f, const ENC_INFO* enc = nullptr) {
    ExpectReads(f.paths.child, f.model, 1, enc);
    EXPECT_FALSE(plat::PathExists(f.paths.parent));
    EXPECT_FALSE(plat::PathExists(f.paths.parent + L".idx.mrg"));
    EXPECT_FALSE(plat::PathExists(f.paths.child + L"_inc_del"));
    EXPECT_TRUE(plat::PathExists(f.paths.child + L".idx"));
    nox_image_test::CheckerOptions o;
    o.noDecrypt = enc != nullptr;
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(f.paths.child, o));
}

// A chain whose parent already has free slots in its hole file: sessions 1
// and 2 merged (session 2's name now holds the merged image), and session 3
// written on top of it. The parent is session 2, the child session 3.
Fixture BuildChainWithHoles(const Plan& plan, const std::string& prefix = "mholes") {
    Fixture f = BuildChain(plan, prefix);
    EXPECT_EQ(0u, RunMerge(f.paths.child, 1, nullptr));
    const std::wstring third = f.paths.root + L"/VStore/S0000000003/disk0000000001.Nox";
    EXPECT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(third)));
    std::vector<Change> writes;
    for (DWORD b = 1; b < plan.blocks; b += 2) writes.push_back({b * ULONGLONG{kBlock}, BlockData(b, 11 + plan.seed)});
    EXPECT_EQ(0u, WriteImage(third, f.paths.child, f.diskSize, plan.level, writes, &f.model));
    f.paths.parent = f.paths.child;
    f.paths.child = third;
    return f;
}

// ---- The merged image ----------------------------------------------------------------

TEST(Merge, MergedImageReadsAsTheChain) {
    static const ENC_INFO kAes = MakeEncInfo(L"merge-pass", 1, 3);
    struct Case {
        const char* name;
        DWORD level;
        DWORD raw;
        const ENC_INFO* enc;
    } cases[] = {
        {"LZ, raw records", 1, 1, nullptr},           {"zlib, raw records", 2, 1, nullptr},
        {"stored as is, raw records", 0, 1, nullptr}, {"LZ, decoded and written again", 1, 0, nullptr},
        {"AES and zlib, raw records", 2, 1, &kAes},   {"AES and LZ, decoded and written again", 1, 0, &kAes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plan plan;
        plan.level = c.level;
        plan.enc = c.enc;
        Fixture f = BuildChain(plan);
        ExpectReads(f.paths.child, f.model, 2, c.enc);
        const VHD2_HEADER childBefore = ReadHeader(f.paths.child);

        Callback cb;
        const size_t mark = BsLogText().size();
        ASSERT_EQ(0u, RunMerge(f.paths.child, c.raw, &cb, c.enc));
        // The child is only read: its table is never stored again.
        EXPECT_EQ(std::wstring::npos,
                  BsLogSince(mark).find(L"Begin to deal with pending index [" + f.paths.child + L".idx]"));
        ExpectMergedInPlace(f, c.enc);

        const VHD2_HEADER merged = ReadHeader(f.paths.child);
        EXPECT_EQ(childBefore.UniqueID(), merged.UniqueID());
        EXPECT_TRUE(merged.ParentPath().empty());
        // Progress: the start, then one report per block of the child's disk.
        ASSERT_EQ(plan.blocks + 1u, cb.reports.size());
        EXPECT_EQ(VHD2_MERGE_STAGE_START, cb.reports[0].dwStage);
        EXPECT_EQ(plan.blocks * 65536ull, cb.reports[0].ullTotalBytes);
        EXPECT_EQ(0u, cb.reports[0].ullDoneBytes);
        for (DWORD i = 1; i <= plan.blocks; ++i) {
            EXPECT_EQ(VHD2_MERGE_STAGE_BLOCK, cb.reports[i].dwStage);
            EXPECT_EQ(i * 65536ull, cb.reports[i].ullDoneBytes);
            EXPECT_EQ(65536u, cb.reports[i].ullStepBytes);
        }
    }
}

TEST(Merge, RawMergeReusesFreedSlotsInALaterMerge) {
    // A first merge leaves holes where the parent's replaced records were; a
    // second merge into the result takes its records into those holes.
    Plan plan;
    plan.blocks = 40;
    Fixture f = BuildChain(plan);
    ASSERT_EQ(0u, RunMerge(f.paths.child, 1, nullptr));
    ASSERT_TRUE(plat::PathExists(f.paths.child + L".holes"));
    CHoleStackFile holes;
    ASSERT_TRUE(holes.Create(f.paths.child + L".holes", HOLE_STACK_COUNT, 0));
    ULONGLONG holeFileSize = 0;
    ASSERT_EQ(0u, holes.GetFileSize(&holeFileSize));
    ASSERT_TRUE(holes.Close());
    EXPECT_GT(holeFileSize, 8192u + 129 * 8) << "the first merge freed no slot";

    // Session 3 on top of the merged image (now session 2's file).
    const std::wstring third = f.paths.root + L"/VStore/S0000000003/disk0000000001.Nox";
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(third)));
    std::vector<Change> writes;
    for (DWORD b = 0; b < plan.blocks; b += 2) writes.push_back({b * ULONGLONG{kBlock}, BlockData(b, 9)});
    ASSERT_EQ(0u, WriteImage(third, f.paths.child, f.diskSize, 1, writes, &f.model));
    ULONGLONG before = 0;
    ASSERT_EQ(0u, plat::GetFileSize64(f.paths.child, &before));
    ASSERT_EQ(0u, RunMerge(third, 1, nullptr));
    ExpectReads(third, f.model, 1);
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(third));
    EXPECT_TRUE(plat::PathExists(third + L".holes"));
    EXPECT_FALSE(plat::PathExists(f.paths.child));
}

TEST(Merge, ChainOfOneImageIsRefused) {
    Plan plan;
    Fixture f = BuildChain(plan);
    CDynamicVHD2 image;
    ASSERT_EQ(0u, OpenImage(image, f.paths.parent));
    EXPECT_EQ(VHD2_ERR_UNIQUE_ID, image.Merge(0, nullptr));
    EXPECT_EQ(1u, image.DiskList().size());  // nothing was closed
    image.Close();
}

TEST(Merge, ChildThatStoresNothingStillTakesTheChildsName) {
    Fixture f;
    f.paths = NewChainPaths();
    f.diskSize = 8ull * kBlock;
    f.model.assign(f.diskSize, 0);
    std::vector<Change> parent = {{0, BlockData(0, 1)}, {3ull * kBlock, BlockData(3, 1)}};
    ASSERT_EQ(0u, WriteImage(f.paths.parent, L"", f.diskSize, 1, parent, &f.model));
    ASSERT_EQ(0u, WriteImage(f.paths.child, f.paths.parent, f.diskSize, 1, {}, &f.model));
    ASSERT_EQ(0u, RunMerge(f.paths.child, 1, nullptr));
    ExpectMergedInPlace(f);
}

TEST(Merge, FormatLevelDecidesTheHoleFile) {
    for (bool withHoleFile : {false, true}) {
        SCOPED_TRACE(withHoleFile);
        Plan plan;
        Fixture f = BuildChain(plan);
        VHD2_HEADER h = ReadHeader(f.paths.parent);
        h.SetFormatLevel(15);
        h.UpdateChecksum();
        WriteHeader(f.paths.parent, h, /*keepChecksum=*/true);
        if (withHoleFile) {
            CHoleStackFile holes;
            ASSERT_TRUE(holes.Create(f.paths.parent + L".holes", HOLE_STACK_COUNT, 1));
            ASSERT_TRUE(holes.Close());
        }
        ASSERT_EQ(0u, RunMerge(f.paths.child, 1, nullptr));
        ExpectReads(f.paths.child, f.model, 1);
        EXPECT_EQ(withHoleFile, plat::PathExists(f.paths.child + L".holes"));
    }
}

// The parent's hole scan progress file: one that holds no value (the scan
// was cut off before its first record, or the file is foreign) lets the merge
// run; a link, FIFO or device in its place fails the merge at once and keeps
// the chain.
TEST(Merge, ParentProgressFileThatHoldsNoValueOrIsNoFile) {
    struct Case {
        const char* name;
        std::string bytes;
        int kind;  // 0: a file of these bytes; 1: a FIFO; 2: a link to a file of these bytes
        DWORD rc;
    } cases[] = {
        {"empty", "", 0, 0},
        {"7 bytes", "1234567", 0, 0},
        {"9 bytes", "123456789", 0, 0},
        {"past the end", std::string("\0\0\0\0\0\0\0\x40", 8), 0, 0},
        {"FIFO", "", 1, ERROR_CANT_ACCESS_FILE},
        {"link", "12345678", 2, ERROR_CANT_ACCESS_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plan plan;
        Fixture f = BuildChain(plan);
        std::string progress;
        ASSERT_EQ(0u, plat::MapPath(f.paths.parent + L".prg", &progress));
        if (c.kind == 0) {
            ASSERT_EQ(0u, plat::WriteFileAtomic(f.paths.parent + L".prg", c.bytes));
        } else if (c.kind == 1) {
            ASSERT_EQ(0, ::mkfifo(progress.c_str(), 0600));
        } else {
            ASSERT_EQ(0u, plat::WriteFileAtomic(f.paths.parent + L".prg.elsewhere", c.bytes));
            ASSERT_EQ(0, ::symlink((progress + ".elsewhere").c_str(), progress.c_str()));
        }
        ASSERT_EQ(c.rc, RunMerge(f.paths.child, 1, nullptr));
        if (c.rc == 0) {
            ExpectMergedInPlace(f);
        } else {
            ExpectReads(f.paths.child, f.model, 2);
            struct stat st;
            ASSERT_EQ(0, ::lstat(progress.c_str(), &st));
            EXPECT_EQ(c.kind == 1, S_ISFIFO(st.st_mode));
            EXPECT_EQ(c.kind == 2, S_ISLNK(st.st_mode));
        }
    }
}

// ---- Stop requests ------------------------------------------------------------------------

TEST(Merge, StopRequestKeepsBothImagesAndARerunFinishes) {
    for (int stopAt : {1, 2, 9, 30}) {
        SCOPED_TRACE(stopAt);
        Plan plan;
        plan.blocks = 20;
        Fixture f = BuildChain(plan);
        const std::string childImage = FileBytes(f.paths.child);
        const std::string childIndex = FileBytes(f.paths.child + L".idx");

        Callback cb;
        cb.stop = [&](int query) { return query >= stopAt; };
        ASSERT_EQ(VHD2_MERGE_STOPPED, RunMerge(f.paths.child, 1, &cb));
        // Both images under their own names, the child untouched, the merge
        // copy in place, and the chain reads as before.
        EXPECT_TRUE(plat::PathExists(f.paths.parent));
        EXPECT_TRUE(childImage == FileBytes(f.paths.child));
        EXPECT_TRUE(childIndex == FileBytes(f.paths.child + L".idx"));
        EXPECT_TRUE(plat::PathExists(f.paths.parent + L".idx.mrg"));
        ExpectReads(f.paths.child, f.model, 2);
        EXPECT_TRUE(nox_image_test::ImagePassesChecker(f.paths.parent));

        ASSERT_EQ(0u, RunMerge(f.paths.child, 1, nullptr));
        ExpectMergedInPlace(f);
    }
}

// ---- Faults -------------------------------------------------------------------------------

TEST(Merge, DamagedChildBlockFailsTheMergeAndKeepsTheChild) {
    Plan plan;
    Fixture f = BuildChain(plan);
    // Block 3 is stored in the child: break its record header.
    const SIBAT_ENTRY e = IndexEntry(f.paths.child + L".idx", 3);
    ASSERT_EQ(0u, e.dwIndex);
    ASSERT_NE(VHD2_UNUSED_SECTOR, e.ullSector);
    {
        std::unique_ptr<plat::IFile> file;
        ASSERT_EQ(0u,
                  plat::Fs().Open(f.paths.child, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &file));
        BYTE b = 0;
        ASSERT_EQ(0u, plat::ReadExact(*file, e.ullSector * 512 + 8, &b, 1));
        b ^= 0x40;
        ASSERT_EQ(0u, plat::WriteAll(*file, e.ullSector * 512 + 8, &b, 1));
    }
    const std::string childImage = FileBytes(f.paths.child);
    const size_t mark = BsLogText().size();
    EXPECT_EQ(VHD2_ERR_CHECKSUM, RunMerge(f.paths.child, 1, nullptr));
    EXPECT_NE(std::wstring::npos, BsLogSince(mark).find(L"Warning! Found corrupted block"));
    EXPECT_TRUE(childImage == FileBytes(f.paths.child));
    EXPECT_TRUE(plat::PathExists(f.paths.child + L".idx"));
    EXPECT_TRUE(plat::PathExists(f.paths.parent));
    plat::RegKey key;
    ASSERT_EQ(0, key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\QxBackupDll"));
    DWORD session = 0;
    ASSERT_EQ(0, plat::RegGetDword(key.get(), L"CorruptedSessNumber", &session));
    EXPECT_EQ(2u, session);
}

TEST(Merge, ChildThatCannotBeOpenedReleasesTheParent) {
    Plan plan;
    Fixture f = BuildChain(plan);
    Bytes parentAlone;
    ASSERT_EQ(0u, ReadDisk(f.paths.parent, &parentAlone));

    CDynamicVHD2 image;
    image.SetRawAccess(1);
    ASSERT_EQ(0u, OpenImage(image, f.paths.child));
    // Damage the child's header after the caller opened the chain.
    VHD2_HEADER h = ReadHeader(f.paths.child);
    h.SetDiskSize(h.DiskSize() + kBlock);
    WriteHeader(f.paths.child, h, /*keepChecksum=*/true);
    EXPECT_EQ(VHD2_ERR_CHECKSUM, image.Merge(0, nullptr));

    // No handle of the parent is left open: it opens without sharing, and it
    // still reads as itself, its stored table written back.
    plat::OpenMode exclusive = plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting);
    exclusive.share = 0;
    std::unique_ptr<plat::IFile> probe;
    EXPECT_EQ(0u, plat::Fs().Open(f.paths.parent, exclusive, &probe));
    probe.reset();
    Bytes again;
    ASSERT_EQ(0u, ReadDisk(f.paths.parent, &again));
    EXPECT_TRUE(parentAlone == again);
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(f.paths.parent));
}

// A stop whose clean-up then fails to close the parent: the result is the
// stop's code, not the codes ORed together.
TEST(Merge, ResultIsOneCode) {
    Plan plan;
    Fixture f = BuildChain(plan);
    nox_test::FaultFs fs;
    nox_test::ScopedFs scoped(fs);
    Callback cb;
    cb.stop = [&](int query) {
        if (query < 5) return false;
        nox_test::FaultSpec spec;
        spec.count = nox_test::FaultSpec::kForever;
        spec.error = ERROR_DISK_FULL;
        spec.ops = nox_test::kOpWrite | nox_test::kOpSetSize | nox_test::kOpSync;
        spec.pathContains = L"S0000000001";
        fs.InjectFault(spec);
        return true;
    };
    const size_t mark = BsLogText().size();
    EXPECT_EQ(VHD2_MERGE_STOPPED, RunMerge(f.paths.child, 1, &cb));
    EXPECT_NE(std::wstring::npos, BsLogSince(mark).find(L"Close parent disk")) << "the close did not fail";
    fs.ClearFaults();
}

TEST(Merge, FailedParentOpenAndMissingChildIndex) {
    Plan plan;
    Fixture f = BuildChain(plan);
    CDynamicVHD2 image;
    ASSERT_EQ(0u, OpenImage(image, f.paths.child));
    // The parent disappears after the caller opened the chain.
    ASSERT_EQ(0u, plat::Fs().Rename(f.paths.parent, f.paths.parent + L".away", false));
    EXPECT_NE(0u, image.Merge(0, nullptr));
    ASSERT_EQ(0u, plat::Fs().Rename(f.paths.parent + L".away", f.paths.parent, false));
    ExpectReads(f.paths.child, f.model, 2);
}

// ---- Crashes -----------------------------------------------------------------------------

// After a crash the caller opens the chain again and merges: the merge
// resumes (or, when the merged image already took the child's name, there
// is nothing left to merge) and the result reads as the chain did.
void RerunAndCheck(const Fixture& f, const char* what, DWORD raw = 1) {
    SCOPED_TRACE(what);
    size_t length = 0;
    Bytes got;
    DWORD rc = ReadDisk(f.paths.child, &got, &length);
    ASSERT_EQ(0u, rc);
    if (length == 2) {
        EXPECT_TRUE(got == f.model) << "the chain changed before the merge finished";
        ASSERT_EQ(0u, RunMerge(f.paths.child, raw, nullptr));
    }
    ExpectReads(f.paths.child, f.model, 1);
}

// A power cut after each mutating file operation of the merge in turn, with
// unsynced data lost and with it kept; then a rerun.
TEST(MergeCrash, PowerCutAtEveryStepThenRerun) {
    Plan plan;
    plan.blocks = 12;
    const Fixture base = BuildChainWithHoles(plan, "mbase");
    ASSERT_TRUE(plat::PathExists(base.paths.parent + L".holes"));
    uint64_t total = 0;
    {
        Fixture f = base;
        f.paths = CopyChain(base.paths);
        nox_test::FaultFs fs;
        nox_test::ScopedFs scoped(fs);
        ASSERT_EQ(0u, RunMerge(f.paths.child, 1, nullptr));
        total = fs.OperationCount();
    }
    ASSERT_GT(total, 20u);
    // Every step in the long form; otherwise about 8 steps per mode, the
    // second mode's half a stride after the first's, so that the two modes
    // together cut the power at about 16 different steps.
    const uint64_t stride = LongTests() ? 1 : std::max<uint64_t>(1, total / 8);
    std::printf("merge of %u blocks: %llu file operations, crash every %llu\n", plan.blocks,
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(stride));
    for (bool keep : {false, true}) {
        for (uint64_t n = 1 + (keep ? stride / 2 : 0); n <= total + 1; n += stride) {
            SCOPED_TRACE(testing::Message()
                         << "keep unsynced " << keep << ", crash after operation " << n << " of " << total);
            Fixture f = base;
            f.paths = CopyChain(base.paths);
            {
                nox_test::FaultFs fs;
                fs.KeepUnsyncedData(keep);
                nox_test::ScopedFs scoped(fs);
                fs.CrashAfter(n);
                RunMerge(f.paths.child, 1, nullptr);
                fs.Recover();
            }
            RerunAndCheck(f, "rerun");
            if (HasFatalFailure() || HasFailure()) return;
        }
    }
}

// The merging process is killed at a random block of the loop; a second
// process reruns the merge (and is sometimes killed again); the result reads
// as the chain did. Every other run copies decoded blocks instead of records.
TEST(MergeCrash, KilledProcessThenRerun) {
    Plan plan;
    plan.blocks = 160;
    const Fixture base = BuildChainWithHoles(plan, "mkill");
    // The short form: a raw merge killed once, a decoding merge killed once,
    // and a raw merge whose rerun is killed too.
    const int runs = LongTests() ? 30 : 3;
    std::mt19937 rng(20240611);
    for (int run = 0; run < runs; ++run) {
        Fixture f = base;
        f.paths = CopyChain(base.paths, "mkrun");
        const int kills = run % 3 == 2 ? 2 : 1;  // sometimes the resumed merge dies too
        const DWORD raw = run % 2 == 0 ? 1 : 0;
        for (int k = 0; k < kills; ++k) {
            const DWORD killAt = 1 + rng() % (plan.blocks - 1);
            SCOPED_TRACE(testing::Message()
                         << "run " << run << ", raw " << raw << ", kill " << k << " at block " << killAt);
            int fds[2];
            ASSERT_EQ(0, ::pipe(fds));
            const pid_t pid = nox_test::RunInChild([&]() {
                ::close(fds[0]);
                Callback cb;
                cb.progress = [&](const VHD2_MERGE_PROGRESS& p) {
                    const uint32_t done = static_cast<uint32_t>(p.ullDoneBytes / 65536);
                    if (::write(fds[1], &done, sizeof(done)) < 0) _exit(90);
                };
                const DWORD rc = RunMerge(f.paths.child, raw, &cb);
                return rc == 0 ? 0 : 1;
            });
            ::close(fds[1]);
            bool killed = false;
            for (;;) {
                pollfd p{fds[0], POLLIN, 0};
                if (::poll(&p, 1, 120000) <= 0) break;
                uint32_t done = 0;
                if (::read(fds[0], &done, sizeof(done)) != static_cast<ssize_t>(sizeof(done))) break;
                if (done >= killAt) {
                    ::kill(pid, SIGKILL);
                    killed = true;
                    break;
                }
            }
            ::close(fds[0]);
            const int status = nox_test::WaitChild(pid);
            if (killed)
                EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << status;
            else
                EXPECT_EQ(0, status);
        }
        RerunAndCheck(f, "after the kills", raw);
        if (HasFailure()) return;
        EXPECT_TRUE(nox_image_test::ImagePassesChecker(f.paths.child));
    }
}

// The debug hook is called at its fixed points.
std::vector<DWORD>* g_hookCalls = nullptr;
void RecordHook(DWORD point) {
    if (g_hookCalls) g_hookCalls->push_back(point);
}

TEST(Merge, DebugHookPoints) {
    Plan plan;
    plan.blocks = 20;
    Fixture f = BuildChain(plan);
    std::vector<DWORD> calls;
    g_hookCalls = &calls;
    PFN_DEBUG_HOOK previous = SetDebugHook(&RecordHook);
    ASSERT_EQ(0u, RunMerge(f.paths.child, 1, nullptr));
    SetDebugHook(previous);
    g_hookCalls = nullptr;
    // Blocks 0, 1, 2, ... of 20 are 0, 5, 10 ... percent: every block.
    std::vector<DWORD> expected(20, 1);
    expected.insert(expected.end(), {2, 3, 4});
    EXPECT_EQ(expected, calls);
}

}  // namespace
