#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "BlockStoreExports.h"
#include "Errors.h"
#include "Reclaim/QxReclaim.h"
#include "ReclaimTestSupport.h"
#include "testing/FaultFs.h"
#include "testing/TestSupport.h"

using namespace reclaim_test;

namespace {

// Records every call; can stop or refuse at a chosen point.
class Recorder final : public IReclaimCallback {
public:
    BOOL OnSortRunsDone() override { return TRUE; }
    BOOL OnSortProgress(double) override { return TRUE; }
    BOOL OnScanStart(ULONGLONG sectors) override {
        startSectors = sectors;
        return TRUE;
    }
    BOOL OnProgress(double f) override {
        lastProgress = f;
        return TRUE;
    }
    BOOL OnHole(ULONGLONG first, ULONGLONG sectors) override {
        holes.push_back({first, sectors, static_cast<DWORD>(sectors - 1)});
        return refuseHoleAt == 0 || holes.size() < refuseHoleAt;
    }
    BOOL IsStopRequested() override { return ++records == stopAfterRecords; }
    void OnScanEnd() override { ++ends; }

    std::vector<Hole> holes;
    ULONGLONG startSectors = 0;
    double lastProgress = -1;
    size_t records = 0, stopAfterRecords = 0, refuseHoleAt = 0;
    int ends = 0;
};

// Records of the known-gap image. Gaps after them: 0, 300, 258, 1, 0 (last).
SyntheticImage KnownGapImage() {
    SyntheticImage img;
    img.records = {{32, 10}, {42, 20}, {362, 8}, {628, 1}, {629, 1}, {630, 16}};
    img.records.erase(img.records.begin() + 4);  // 629 stays free: a one-sector hole
    // An ancestor's block at a sector inside a gap and one inside a record of
    // this image: neither is a record of this file.
    img.foreignEntries = {{1, 400}, {2, 50}};
    img.unstoredBlocks = 5;
    return img;
}

class ReclaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = plat::FromUtf8(nox_test::MakeTempFolder("sess"));
        work = plat::FromUtf8(nox_test::MakeTempFolder("work"));
        image = plat::JoinPath(folder, L"disk0000000001.Nox");
    }
    void Write(const SyntheticImage& img, const std::vector<std::string>& names = {"disk0000000001.Nox"}) {
        WriteImage(image, img);
        WriteSessionMap(folder, names);
    }
    IQxReclaim* Make() {
        IQxReclaim* r = nullptr;
        EXPECT_EQ(CreateReclaimObject(folder.c_str(), work.c_str(), &r), 0u);
        return r;
    }
    void ExpectWorkFolderEmpty() {
        std::vector<plat::DirEntry> left;
        ASSERT_EQ(plat::Fs().List(work, &left), 0u);
        EXPECT_TRUE(left.empty()) << plat::ToUtf8(left.front().name);
    }
    std::wstring folder, work, image;
};

}  // namespace

TEST_F(ReclaimTest, KnownGapsGiveTheExpectedHolesOnTheirStacks) {
    const SyntheticImage img = KnownGapImage();
    Write(img);
    IQxReclaim* r = Make();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->IsNeedScan());
    Recorder cb;
    EXPECT_TRUE(r->Reclaim(&cb));

    const std::vector<Hole> expected = {{62, 129, 128},  {191, 129, 128}, {320, 42, 41},
                                        {370, 129, 128}, {499, 129, 128}, {629, 1, 0}};
    ASSERT_EQ(ExpectedHoles(img).size(), expected.size());
    const std::vector<Hole> filed = ReadHoleFile(image + L".holes");
    ASSERT_EQ(filed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(filed[i].first, expected[i].first) << i;
        EXPECT_EQ(filed[i].sectors, expected[i].sectors) << i;
        EXPECT_EQ(cb.holes[i].first, expected[i].first) << i;  // reported in file order
        EXPECT_EQ(cb.holes[i].sectors, expected[i].sectors) << i;
    }
    EXPECT_EQ(cb.startSectors, img.DataEnd() + 1);  // the stored index adds less than a sector
    EXPECT_DOUBLE_EQ(cb.lastProgress, 1.0);
    EXPECT_EQ(cb.ends, 1);
    EXPECT_EQ(ReadProgressValue(image + L".prg"), ~0ull);
    std::string holeFile;
    ASSERT_EQ(plat::ReadWholeFile(image + L".holes", &holeFile), 0u);
    EXPECT_EQ(holeFile[0], 1);  // closed cleanly
    EXPECT_EQ(holeFile.size(), 9224u + 40u * expected.size());
    ExpectWorkFolderEmpty();

    EXPECT_FALSE(r->IsNeedScan());
    EXPECT_TRUE(r->Release());
}

TEST_F(ReclaimTest, StopAndRefusalResumeWithoutFilingAHoleTwice) {
    const SyntheticImage img = KnownGapImage();
    Write(img);
    IQxReclaim* r = Make();
    ASSERT_NE(r, nullptr);
    std::vector<Hole> all;
    Recorder stop;
    stop.stopAfterRecords = 3;  // after the gap that follows 362
    EXPECT_FALSE(r->Reclaim(&stop));
    all.insert(all.end(), stop.holes.begin(), stop.holes.end());
    EXPECT_EQ(ReadProgressValue(image + L".prg"), 42u);
    EXPECT_TRUE(r->IsNeedScan());
    ExpectWorkFolderEmpty();

    Recorder refuse;
    refuse.refuseHoleAt = 1;  // the first hole of the resumed scan is filed, then refused
    EXPECT_FALSE(r->Reclaim(&refuse));
    all.insert(all.end(), refuse.holes.begin(), refuse.holes.end());
    EXPECT_TRUE(r->IsNeedScan());

    Recorder rest;
    EXPECT_TRUE(r->Reclaim(&rest));
    all.insert(all.end(), rest.holes.begin(), rest.holes.end());
    EXPECT_FALSE(r->IsNeedScan());

    // Each hole was reported once, and the file holds exactly those.
    std::sort(all.begin(), all.end());
    const std::vector<Hole> filed = ReadHoleFile(image + L".holes");
    ASSERT_EQ(filed.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(filed[i].first, all[i].first);
    for (size_t i = 1; i < filed.size(); ++i) EXPECT_GE(filed[i].first, filed[i - 1].first + filed[i - 1].sectors);
    r->Release();
}

TEST_F(ReclaimTest, FormatLevelDecidesWhetherAHoleFileIsBuilt) {
    constexpr ULONGLONG kDone = ~0ull;
    struct Case {
        DWORD level;
        bool holeFile;
        int progressBytes;  // 0: no progress file; 8: the value; 1: a short file
        ULONGLONG progress;
        bool needScan;
    } cases[] = {
        {15, false, 0, 0, true},  {15, true, 0, 0, false},  {15, true, 8, kDone, false}, {15, true, 8, 42, true},
        {15, false, 8, 42, true}, {16, false, 0, 0, false}, {16, false, 8, 42, false},   {16, true, 8, 42, true},
        {16, true, 1, 42, false},  // a short progress value reads as finished
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " holes " << c.holeFile << " prg "
                                        << c.progressBytes);
        (void)plat::Fs().Delete(image + L".holes");  // it may be missing
        (void)plat::Fs().Delete(image + L".prg");    // it may be missing
        SyntheticImage img = KnownGapImage();
        img.formatLevel = c.level;
        Write(img);
        if (c.holeFile) {
            TStackFile<_Hole> h;
            ASSERT_TRUE(h.Create(image + L".holes", HOLE_STACK_COUNT, 1));
            ASSERT_TRUE(CloseHoleFileCleanly(h));
        }
        if (c.progressBytes) {
            const std::string value(reinterpret_cast<const char*>(&c.progress), c.progressBytes);
            ASSERT_EQ(plat::WriteFileAtomic(image + L".prg", value), 0u);
        }
        IQxReclaim* r = Make();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->IsNeedScan() != FALSE, c.needScan);
        // Without its hole file a progress value is dropped.
        if (!c.holeFile) {
            EXPECT_FALSE(plat::PathExists(image + L".prg"));
        }
        r->Release();
    }
}

TEST_F(ReclaimTest, EmptyHoleFilesOnlyForOldImagesAndExistingOnesKept) {
    SyntheticImage old = KnownGapImage();
    Write(old, {"disk0000000001.Nox", "disk0000000002.Nox"});
    SyntheticImage current = old;
    current.formatLevel = 16;
    WriteImage(plat::JoinPath(folder, L"disk0000000002.Nox"), current);
    IQxReclaim* r = Make();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->CreateEmptyHoleFile());
    std::string bytes;
    ASSERT_EQ(plat::ReadWholeFile(image + L".holes", &bytes), 0u);
    ASSERT_EQ(bytes.size(), 9224u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes.find_first_not_of('\0', 1), std::string::npos);
    EXPECT_FALSE(plat::PathExists(plat::JoinPath(folder, L"disk0000000002.Nox.holes")));

    // An existing hole file keeps its holes.
    Recorder cb;
    (void)plat::Fs().Delete(image + L".holes");  // it may be missing
    ASSERT_TRUE(r->Reclaim(&cb));
    ASSERT_TRUE(r->CreateEmptyHoleFile());
    EXPECT_EQ(ReadHoleFile(image + L".holes").size(), cb.holes.size());
    r->Release();
}

TEST_F(ReclaimTest, DamagedRecordHeaderEndsTheScanForGoodKeepingEarlierHoles) {
    SyntheticImage img = KnownGapImage();
    Write(img);
    std::string bytes;
    ASSERT_EQ(plat::ReadWholeFile(image, &bytes), 0u);
    bytes[362 * 512 + 12] ^= 0x10;  // the length of the record at 362
    ASSERT_EQ(plat::WriteFileAtomic(image, bytes), 0u);
    IQxReclaim* r = Make();
    ASSERT_NE(r, nullptr);
    Recorder cb;
    EXPECT_FALSE(r->Reclaim(&cb));
    EXPECT_EQ(ReadHoleFile(image + L".holes").size(), 3u);  // the 300 sectors after 42
    EXPECT_EQ(ReadProgressValue(image + L".prg"), ~0ull);
    EXPECT_FALSE(r->IsNeedScan());
    r->Release();
}

TEST_F(ReclaimTest, FactoryFailsForAMissingMapOrImageOrABadName) {
    IQxReclaim* r = reinterpret_cast<IQxReclaim*>(0x1);
    EXPECT_EQ(CreateReclaimObject(folder.c_str(), work.c_str(), &r), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(r, nullptr);
    WriteSessionMap(folder, {"disk0000000001.Nox"});
    EXPECT_EQ(CreateReclaimObject(folder.c_str(), work.c_str(), &r), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    WriteSessionMap(folder, {".."});
    EXPECT_NE(CreateReclaimObject(folder.c_str(), work.c_str(), &r), 0u);
    ASSERT_EQ(plat::WriteFileAtomic(image, std::string(100, 'x')), 0u);  // a header cut short
    WriteSessionMap(folder, {"disk0000000001.Nox"});
    EXPECT_NE(CreateReclaimObject(folder.c_str(), work.c_str(), &r), 0u);
    EXPECT_EQ(r, nullptr);

    // The entry interface hands out the same manager.
    Write(KnownGapImage());
    IUIBlockStore* ui = nullptr;
    ASSERT_EQ(CreateInterface(&IID_IUIBlockStore, reinterpret_cast<void**>(&ui)), S_OK);
    ASSERT_EQ(ui->CreateReclaimObject(folder.c_str(), work.c_str(), &r), 0u);
    EXPECT_TRUE(r->IsNeedScan());
    r->Release();
}

// A scan killed at any file operation and then resumed (possibly killed
// again) never files a hole over a live record or over another hole.
TEST_F(ReclaimTest, KilledScansResumeWithoutHolesOverLiveRecords) {
    SyntheticImage img;
    std::mt19937 rng(11);
    ULONGLONG at = 32;
    for (int i = 0; i < 100; ++i) {
        const DWORD len = 1 + rng() % 129;
        img.records.push_back({at, len});
        at += len + (rng() % 3 == 0 ? 0 : rng() % 400);
    }
    for (int i = 0; i < 40; ++i) img.foreignEntries.push_back({static_cast<DWORD>(1 + rng() % 3), 32 + rng() % at});
    img.unstoredBlocks = 20;
    Write(img);

    // The number of file operations of one whole scan.
    nox_test::FaultFs counter;
    {
        nox_test::ScopedFs scoped(counter);
        IQxReclaim* r = Make();
        Recorder cb;
        counter.ResetOperationCount();
        ASSERT_TRUE(r->Reclaim(&cb));
        r->Release();
    }
    const uint64_t total = counter.OperationCount();
    ASSERT_GT(total, 200u);
    const std::vector<Hole> complete = ExpectedHoles(img);
    EXPECT_EQ(ReadHoleFile(image + L".holes").size(), complete.size());

    const int runs = nox_test::LongTests() ? 200 : 20;
    std::uniform_int_distribution<uint64_t> point(1, total);
    for (int run = 0; run < runs; ++run) {
        (void)plat::Fs().Delete(image + L".holes");  // it may be missing
        (void)plat::Fs().Delete(image + L".prg");    // it may be missing
        // One or two kills, then a scan that runs to the end.
        const int kills = 1 + run % 2;
        for (int k = 0; k < kills; ++k) {
            const uint64_t n = run < 4 && k == 0 ? static_cast<uint64_t>(run) + 1 : point(rng);
            const pid_t pid = nox_test::RunInChild([&] {
                nox_test::FaultFs fs;
                nox_test::ScopedFs scoped(fs);
                // Past the nth operation nothing reaches the files any more,
                // as if the process had died there.
                fs.KeepUnsyncedData(true);
                fs.CrashAfter(n);
                IQxReclaim* r = nullptr;
                if (CreateReclaimObject(folder.c_str(), work.c_str(), &r) == 0) {
                    Recorder cb;
                    r->Reclaim(&cb);
                }
                ::kill(::getpid(), SIGKILL);
                return 0;
            });
            ASSERT_EQ(nox_test::WaitChild(pid), 128 + SIGKILL);
        }
        IQxReclaim* r = Make();
        ASSERT_NE(r, nullptr);
        Recorder cb;
        EXPECT_TRUE(r->Reclaim(&cb)) << "run " << run;
        EXPECT_FALSE(r->IsNeedScan());
        r->Release();

        const std::vector<Hole> filed = ReadHoleFile(image + L".holes");
        // Every hole lies inside the free space, and no two overlap.
        size_t j = 0;
        for (size_t i = 0; i < filed.size(); ++i) {
            if (i > 0) {
                ASSERT_GE(filed[i].first, filed[i - 1].first + filed[i - 1].sectors) << "run " << run;
            }
            while (j < complete.size() && complete[j].first + complete[j].sectors <= filed[i].first) ++j;
            ASSERT_LT(j, complete.size()) << "run " << run;
            // Expected holes of one gap are contiguous: find the gap around this hole.
            ULONGLONG gapStart = complete[j].first, gapEnd = complete[j].first + complete[j].sectors;
            for (size_t k = j; k > 0 && complete[k - 1].first + complete[k - 1].sectors == gapStart; --k)
                gapStart = complete[k - 1].first;
            for (size_t k = j + 1; k < complete.size() && complete[k].first == gapEnd; ++k)
                gapEnd = complete[k].first + complete[k].sectors;
            ASSERT_GE(filed[i].first, gapStart) << "run " << run;
            ASSERT_LE(filed[i].first + filed[i].sectors, gapEnd) << "run " << run;
        }
        for (const Record& rec : img.records)
            for (const Hole& h : filed) {
                ASSERT_TRUE(h.first + h.sectors <= rec.sector || h.first >= rec.sector + rec.sectors)
                    << "run " << run << ": hole " << h.first << "+" << h.sectors << " over record " << rec.sector;
            }
    }
}

// A progress file that holds no value of this image starts the scan over: the
// hole file is made anew (a stale hole in it goes) and every gap is filed.
// A link, FIFO or device is never opened, waited on or written through.
TEST_F(ReclaimTest, ProgressFileWithoutAValueOfTheImageStartsTheScanOver) {
    const SyntheticImage img = KnownGapImage();
    Write(img);
    auto value = [](ULONGLONG v) { return std::string(reinterpret_cast<const char*>(&v), sizeof(v)); };
    std::string host, elsewhere;
    ASSERT_EQ(plat::MapPath(image + L".prg", &host), 0u);
    ASSERT_EQ(plat::MapPath(plat::JoinPath(work, L"elsewhere"), &elsewhere), 0u);
    struct Case {
        const char* name;
        std::string bytes;
        int kind;  // 0: a file of these bytes; 1: a FIFO; 2: a link to a file of these bytes
        bool needScan, scanned;
    } cases[] = {
        {"empty", "", 0, false, true},
        {"7 bytes", value(42).substr(0, 7), 0, false, true},
        {"9 bytes", value(42) + "x", 0, false, true},
        {"at the data end", value(img.DataEnd()), 0, true, true},
        {"past the end", value(1ull << 40), 0, true, true},
        {"FIFO", "", 1, false, false},
        {"link", value(42), 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)plat::Fs().Delete(image + L".prg");  // it may be missing
        {
            TStackFile<_Hole> h;
            ASSERT_TRUE(h.Create(image + L".holes", HOLE_STACK_COUNT, 1));
            _Hole stale{33, 1, 0, 0};  // inside the first record
            SealHoleRecord(&stale);
            ASSERT_TRUE(h.Push(0, stale));
            ASSERT_TRUE(CloseHoleFileCleanly(h));
        }
        if (c.kind == 0) {
            ASSERT_EQ(plat::WriteFileAtomic(image + L".prg", c.bytes), 0u);
        } else if (c.kind == 1) {
            ASSERT_EQ(::mkfifo(host.c_str(), 0600), 0);
        } else {
            ASSERT_EQ(plat::WriteFileAtomic(plat::FromUtf8(elsewhere), c.bytes), 0u);
            ASSERT_EQ(::symlink(elsewhere.c_str(), host.c_str()), 0);
        }
        CQxReclaim r;
        ASSERT_TRUE(r.Open(image, work));
        EXPECT_EQ(r.IsNeedScan() != FALSE, c.needScan);
        Recorder cb;
        EXPECT_EQ(r.Scan(&cb) != FALSE, c.scanned);
        const std::vector<Hole> filed = ReadHoleFile(image + L".holes");
        if (c.scanned) {
            const std::vector<Hole> expected = ExpectedHoles(img);
            ASSERT_EQ(filed.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(filed[i].first, expected[i].first) << i;
                EXPECT_EQ(filed[i].sectors, expected[i].sectors) << i;
            }
            EXPECT_EQ(cb.holes.size(), expected.size());
            EXPECT_EQ(ReadProgressValue(image + L".prg"), ~0ull);
        } else {
            ASSERT_EQ(filed.size(), 1u);  // the hole file is left as it was
            EXPECT_TRUE(cb.holes.empty());
            struct stat st;
            ASSERT_EQ(::lstat(host.c_str(), &st), 0);
            EXPECT_EQ(c.kind == 1, S_ISFIFO(st.st_mode));
            EXPECT_EQ(c.kind == 2, S_ISLNK(st.st_mode));
            if (c.kind == 2) {
                std::string target;
                ASSERT_EQ(plat::ReadWholeFile(plat::FromUtf8(elsewhere), &target), 0u);
                EXPECT_EQ(target, c.bytes);
            }
        }
        ASSERT_EQ(::unlink(host.c_str()), 0);
        (void)plat::Fs().Delete(plat::FromUtf8(elsewhere));  // it may be missing
        ExpectWorkFolderEmpty();
    }
}
