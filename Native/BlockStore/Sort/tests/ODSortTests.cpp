#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FaultFs.h"
#include "FileIo/QxFile.h"
#include "Files.h"
#include "Sort/ODSort.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

struct Rec {
    uint32_t tag;
    uint64_t key;
};

std::vector<BYTE> Encode(const std::vector<Rec>& recs) {
    std::vector<BYTE> out(recs.size() * 12);
    for (size_t i = 0; i < recs.size(); ++i) {
        std::memcpy(out.data() + i * 12, &recs[i].tag, 4);
        std::memcpy(out.data() + i * 12 + 4, &recs[i].key, 8);
    }
    return out;
}

std::vector<Rec> Decode(const BYTE* data, size_t count) {
    std::vector<Rec> out(count);
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(&out[i].tag, data + i * 12, 4);
        std::memcpy(&out[i].key, data + i * 12 + 4, 8);
    }
    return out;
}

// Records with many equal keys; the tag is the record's index in the input.
std::vector<Rec> MakeRecords(size_t count, uint64_t keyRange, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<Rec> recs(count);
    for (size_t i = 0; i < count; ++i) recs[i] = {static_cast<uint32_t>(i), rng() % keyRange};
    return recs;
}

class StopAt final : public IODSortProgress {
public:
    explicit StopAt(double stop) : stop_(stop) {}
    BOOL OnProgress(double fraction) override {
        EXPECT_GE(fraction, last_);
        last_ = fraction;
        seen.push_back(fraction);
        return fraction >= stop_ ? FALSE : TRUE;
    }
    std::vector<double> seen;

private:
    double stop_;
    double last_ = 0;
};

class ODSortTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = plat::FromUtf8(nox_test::MakeTempFolder("sort"));
        work_ = folder_ + L"\\work";
        ASSERT_EQ(plat::CreateDirectoryTree(work_), 0u);
    }

    // Writes the input file (with a prefix of prefixBytes before the records)
    // and opens input and output the way the scanner does.
    void Prepare(const std::vector<Rec>& recs, size_t prefixBytes = 0) {
        std::vector<BYTE> bytes(prefixBytes, 0xEE);
        const std::vector<BYTE> body = Encode(recs);
        bytes.insert(bytes.end(), body.begin(), body.end());
        ASSERT_EQ(plat::WriteFileAtomicBytes(folder_ + L"\\in.bin", bytes.data(), bytes.size()), 0u);
        in_.Reset(QxOpenFile(folder_ + L"\\in.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
        out_.Reset(QxOpenFile(folder_ + L"\\out.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, 0));
        ASSERT_TRUE(in_.IsValid() && out_.IsValid());
        ASSERT_TRUE(QxSeekFile(in_.Get(), static_cast<LONGLONG>(prefixBytes), nullptr, FILE_BEGIN));
    }

    std::vector<Rec> Output(size_t skip = 0) {
        std::string bytes;
        EXPECT_EQ(plat::ReadWholeFile(folder_ + L"\\out.bin", &bytes), 0u);
        if (bytes.size() < skip) return {};
        return Decode(reinterpret_cast<const BYTE*>(bytes.data()) + skip, (bytes.size() - skip) / 12);
    }

    // The expected result: sorted by key; equal keys in run order, i.e. in the
    // order of the runs their input positions fall into.
    static void ExpectSorted(const std::vector<Rec>& input, const std::vector<Rec>& output, size_t perRun) {
        ASSERT_EQ(output.size(), input.size());
        for (size_t i = 1; i < output.size(); ++i) {
            ASSERT_LE(output[i - 1].key, output[i].key) << i;
            if (output[i - 1].key == output[i].key) {
                ASSERT_LE(output[i - 1].tag / perRun, output[i].tag / perRun) << i;
            }
        }
        // Every input record exactly once, unchanged.
        std::vector<bool> seen(input.size(), false);
        for (const Rec& r : output) {
            ASSERT_LT(r.tag, input.size());
            ASSERT_FALSE(seen[r.tag]) << r.tag;
            seen[r.tag] = true;
            ASSERT_EQ(r.key, input[r.tag].key);
        }
    }

    std::wstring folder_, work_;
    CQxFile in_, out_;
};

}  // namespace

TEST_F(ODSortTest, ManyRunsMergeIntoTheInMemorySortWithEqualKeysInRunOrder) {
    const std::vector<Rec> recs = MakeRecords(10007, 500, 1);
    Prepare(recs, 36);
    CODSort sort;
    sort.SetRecordsPerRunForTesting(1000);
    ASSERT_TRUE(sort.SortRuns(in_.Get(), 36, 10007, out_.Get(), 0, work_));
    EXPECT_EQ(sort.RunCount(), 11u);
    StopAt progress(2.0);
    ASSERT_TRUE(sort.MergeRuns(&progress));
    ExpectSorted(recs, Output(), 1000);
    EXPECT_DOUBLE_EQ(progress.seen.back(), 1.0);

    // The same input sorted in memory gives the same keys in the same order.
    std::vector<Rec> memory = recs;
    std::stable_sort(memory.begin(), memory.end(), [](const Rec& a, const Rec& b) { return a.key < b.key; });
    const std::vector<Rec> out = Output();
    for (size_t i = 0; i < memory.size(); ++i) ASSERT_EQ(out[i].key, memory[i].key);
}

TEST_F(ODSortTest, RunFilesAreNamedByGuidAndIndexAndGoAwayAtCleanup) {
    const std::vector<Rec> recs = MakeRecords(25, 10, 2);
    Prepare(recs);
    CODSort sort;
    sort.SetRecordsPerRunForTesting(10);
    ASSERT_TRUE(sort.SortRuns(in_.Get(), 0, 25, out_.Get(), 0, work_));
    ASSERT_EQ(sort.RunCount(), 3u);
    for (DWORD i = 0; i < 3; ++i) {
        const std::wstring name = sort.RunFileName(i);
        const std::wstring base = plat::FileNamePart(name);
        ASSERT_EQ(base.size(), 36u + 6u) << plat::ToUtf8(base);
        EXPECT_EQ(name.substr(0, work_.size() + 1), work_ + L"\\");
        EXPECT_EQ(base.substr(36), L".B000" + std::to_wstring(i));
        EXPECT_EQ(base[8], L'-');
        EXPECT_EQ(base.find_first_of(L"{}"), std::wstring::npos);
        EXPECT_TRUE(plat::PathExists(name));
    }
    ASSERT_TRUE(sort.MergeRuns(nullptr));
    ExpectSorted(recs, Output(), 10);
    const std::wstring first = sort.RunFileName(0);
    sort.Cleanup();
    EXPECT_FALSE(plat::PathExists(first));
    std::vector<plat::DirEntry> left;
    ASSERT_EQ(plat::Fs().List(work_, &left), 0u);
    EXPECT_TRUE(left.empty());
}

TEST_F(ODSortTest, NoRecordsMakeNoRunsAndAnEmptyOutput) {
    Prepare({});
    CODSort sort;
    ASSERT_TRUE(sort.SortRuns(in_.Get(), 0, 0, out_.Get(), 0, work_));
    EXPECT_EQ(sort.RunCount(), 0u);
    ASSERT_TRUE(sort.MergeRuns(nullptr));
    EXPECT_TRUE(Output().empty());
    std::vector<plat::DirEntry> left;
    ASSERT_EQ(plat::Fs().List(work_, &left), 0u);
    EXPECT_TRUE(left.empty());
}

TEST_F(ODSortTest, AShortInputFails) {
    Prepare(MakeRecords(99, 50, 3));
    CODSort sort;
    sort.SetRecordsPerRunForTesting(40);
    ASSERT_TRUE(sort.SortRuns(in_.Get(), 0, 100, out_.Get(), 0, work_));
    EXPECT_FALSE(sort.MergeRuns(nullptr));
}

TEST_F(ODSortTest, StoppingAtTheEndOfTheRunPhaseWritesNothing) {
    Prepare(MakeRecords(300, 50, 4));
    CODSort sort;
    sort.SetRecordsPerRunForTesting(100);
    ASSERT_TRUE(sort.SortRuns(in_.Get(), 0, 300, out_.Get(), 0, work_));
    StopAt progress(0.3);
    EXPECT_FALSE(sort.MergeRuns(&progress));
    EXPECT_DOUBLE_EQ(progress.seen.back(), 0.3);
    EXPECT_TRUE(Output().empty());
}

TEST_F(ODSortTest, OutputStartsAtItsStartPosition) {
    const std::vector<Rec> recs = MakeRecords(500, 1000, 5);
    Prepare(recs);
    const std::vector<BYTE> head(100, 0x77);
    DWORD n = 0;
    ASSERT_TRUE(QxWriteFile(out_.Get(), head.data(), 100, &n));
    CODSort sort;
    sort.SetRecordsPerRunForTesting(128);
    ASSERT_TRUE(sort.SortRuns(in_.Get(), 0, 500, out_.Get(), 100, work_));
    ASSERT_TRUE(sort.MergeRuns(nullptr));
    std::string bytes;
    ASSERT_EQ(plat::ReadWholeFile(folder_ + L"\\out.bin", &bytes), 0u);
    EXPECT_EQ(bytes.substr(0, 100), std::string(100, '\x77'));
    ExpectSorted(recs, Output(100), 128);
}

TEST_F(ODSortTest, AFullDiskOnARunFileIsAnErrorNotAWrongResult) {
    const std::vector<Rec> recs = MakeRecords(3000, 100, 6);
    nox_test::FaultFs faults;
    nox_test::ScopedFs scoped(faults);
    // Every write to a run file, in turn, fails; so do short writes and writes of the output.
    for (int nth = 1; nth <= 6; ++nth) {
        for (bool shortWrite : {false, true}) {
            Prepare(recs);
            CODSort sort;
            sort.SetRecordsPerRunForTesting(1000);
            ASSERT_TRUE(sort.SortRuns(in_.Get(), 0, 3000, out_.Get(), 0, work_));
            nox_test::FaultSpec spec;
            spec.first = static_cast<uint64_t>(nth);
            spec.error = ERROR_DISK_FULL;
            spec.ops = nox_test::kOpWrite | nox_test::kOpSetSize;
            spec.pathContains = L".B000";
            spec.shortWrite = shortWrite;
            const uint64_t before = faults.FaultsInjected();
            faults.InjectFault(spec);
            const BOOL ok = sort.MergeRuns(nullptr);
            // Three run files: three emptyings, then three run writes, each hit in turn.
            EXPECT_EQ(faults.FaultsInjected() - before, 1u) << nth;
            faults.ClearFaults();
            EXPECT_FALSE(ok) << nth << (shortWrite ? " short" : "");
        }
    }
    Prepare(recs);
    CODSort sort;
    sort.SetRecordsPerRunForTesting(1000);
    ASSERT_TRUE(sort.SortRuns(in_.Get(), 0, 3000, out_.Get(), 0, work_));
    faults.FailWrites(ERROR_DISK_FULL, L"out.bin");
    EXPECT_FALSE(sort.MergeRuns(nullptr));
    faults.ClearFaults();
    sort.Cleanup();
    // A run file that cannot be created fails the preparation and leaves nothing behind.
    faults.InjectFault(
        {.first = 2, .count = 1, .error = ERROR_DISK_FULL, .ops = nox_test::kOpOpenCreate, .pathContains = L".B000"});
    CODSort failing;
    failing.SetRecordsPerRunForTesting(1000);
    EXPECT_FALSE(failing.SortRuns(in_.Get(), 0, 3000, out_.Get(), 0, work_));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    faults.ClearFaults();
    std::vector<plat::DirEntry> left;
    ASSERT_EQ(plat::Fs().List(work_, &left), 0u);
    for (const auto& e : left) ADD_FAILURE() << plat::ToUtf8(e.name);
}

// One record more than a run holds makes a second run of one record. The
// standard run holds 5,592,405 records; its real size is sorted in the long
// form (NOX_LONG_TESTS=1), a run of 65,536 records by default.
TEST_F(ODSortTest, OneRecordMoreThanARunHoldsMakesTwoRuns) {
    EXPECT_EQ(CODSort::kRecordsPerRun, 5592405u);
    const size_t perRun = nox_test::LongTests() ? CODSort::kRecordsPerRun : 65536;
    const size_t count = perRun + 1;
    const std::vector<Rec> recs = MakeRecords(count, 1ull << 40, 7);
    Prepare(recs);
    CODSort sort;
    if (perRun != CODSort::kRecordsPerRun) sort.SetRecordsPerRunForTesting(static_cast<DWORD>(perRun));
    ASSERT_TRUE(sort.SortRuns(in_.Get(), 0, static_cast<DWORD>(count), out_.Get(), 0, work_));
    ASSERT_EQ(sort.RunCount(), 2u);
    ASSERT_TRUE(sort.MergeRuns(nullptr));
    uint64_t size0 = 0, size1 = 0;
    ASSERT_EQ(plat::GetFileSize64(sort.RunFileName(0), &size0), 0u);
    ASSERT_EQ(plat::GetFileSize64(sort.RunFileName(1), &size1), 0u);
    EXPECT_EQ(size0, perRun * 12ull);
    EXPECT_EQ(size1, 12u);
    ExpectSorted(recs, Output(), perRun);
}
