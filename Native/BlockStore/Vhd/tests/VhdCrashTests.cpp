// What a crash or an I/O error at any step of writing a VHD disk leaves
// behind. The file system layer cuts the power (or fails an operation) after
// each mutating operation in turn; afterwards the disk either does not open
// (no valid trailing footer, or no file), or it opens and reads exactly a
// state that was complete: never a table that names blocks that are not there.
#include "FaultFs.h"
#include "SectorSize.h"
#include "VhdTestUtil.h"

using namespace vhdtest;

namespace {

constexpr uint64_t kSize = 7 * kMiB + 512;  // three whole blocks and a partial one

struct Write {
    uint64_t offset;
    DWORD length;
    uint32_t seed;
};
// Each write stays inside one block, so a failed write changes nothing the model holds.
const Write kFirst[] = {{0, 4096, 1}, {kBlock + 512, 8192, 2}, {3 * kBlock, 512, 3}, {kBlock + 512, 512, 4}};
const Write kSecond[] = {{2 * kBlock, 4096, 5}, {kBlock + 1024, 1024, 6}, {3 * kBlock, 512, 7}};

class VhdCrash : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        MapDrive(L'X', "crash");
        plat::SetSectorSizeOverride(512);
    }
    void TearDown() override { plat::SetSectorSizeOverride(0); }

    std::wstring NewPath(int run) {
        const std::wstring p = L"X:\\dest\\run" + std::to_wstring(run) + L"\\disk0000000001.VHD";
        MakeFolderOf(p);
        return p;
    }
    // Creates (or opens) the disk, writes, closes. Failures end the run early;
    // the model gets only writes that succeeded.
    static void RunWrites(const std::wstring& path, bool create, const Write* writes, size_t count,
                          std::vector<uint8_t>* model) {
        CVHDImage image;
        const IMAGE_CREATE_REQUEST r = Request(kSize);
        if (!image.Create(path.c_str(), create ? &r : nullptr, create ? 1 : 3)) return;
        for (size_t i = 0; i < count; ++i) {
            if (WriteAt(*image.GetDisk(0), writes[i].offset, writes[i].length, writes[i].seed, model) != 0) break;
        }
        image.Close();
    }
    // Run k of a power-cut test: the disk of run k after the first writes
    // (none unless a first set is given), all of it synced; then the
    // second writes, with the power cut after their k-th file operation; the
    // disk recovered and opened again (*got, *code as Reopen gives them).
    void CutRun(uint64_t k, const Write* first, size_t firstCount, const Write* second, size_t secondCount,
                std::vector<uint8_t>* got, DWORD* code) {
        nox_test::FaultFs fs;
        nox_test::ScopedFs scoped(fs);
        fs.KeepUnsyncedData(GetParam());
        const std::wstring path = NewPath(static_cast<int>(k));
        if (first) RunWrites(path, true, first, firstCount, nullptr);
        fs.SyncEverything();
        fs.ResetOperationCount();
        fs.CrashAfter(k);
        RunWrites(path, first == nullptr, second, secondCount, nullptr);
        ASSERT_EQ(ERROR_SUCCESS, fs.Recover());
        *got = Reopen(path, code);
    }
    // Opens the disk as it is now: empty when it does not open.
    static std::vector<uint8_t> Reopen(const std::wstring& path, DWORD* code) {
        CVHDImage image;
        if (!image.Create(path.c_str(), nullptr, 3)) {
            *code = image.GetErrorCode();
            return {};
        }
        *code = 0;
        return ReadImage(image, kSize);
    }
};

std::vector<uint8_t> Apply(std::vector<uint8_t> model, const Write* writes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const auto p = Pattern(writes[i].length, writes[i].offset, writes[i].seed);
        std::memcpy(model.data() + writes[i].offset, p.data(), p.size());
    }
    return model;
}

}  // namespace

TEST_P(VhdCrash, APowerCutWhileCreatingLeavesNoHalfDisk) {
    const std::vector<uint8_t> full = Apply(std::vector<uint8_t>(kSize, 0), kFirst, std::size(kFirst));
    uint64_t total = 0;
    {
        nox_test::FaultFs fs;
        nox_test::ScopedFs scoped(fs);
        const std::wstring path = NewPath(0);
        fs.SyncEverything();
        fs.ResetOperationCount();
        RunWrites(path, true, kFirst, std::size(kFirst), nullptr);
        total = fs.OperationCount();
        DWORD code = 0;
        ASSERT_EQ(full, Reopen(path, &code)) << std::hex << code;
    }
    ASSERT_GT(total, 5u);
    int opened = 0;
    for (uint64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE(k);
        std::vector<uint8_t> got;
        DWORD code = 0;
        ASSERT_NO_FATAL_FAILURE(CutRun(k, nullptr, 0, kFirst, std::size(kFirst), &got, &code));
        if (code == 0) {
            EXPECT_EQ(full, got);
            ++opened;
        } else {
            EXPECT_TRUE(code == VHD_ERR_FOOTER || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                << std::hex << code;
        }
    }
    // Only a cut after the last step leaves the finished disk.
    EXPECT_GE(opened, 1);
}

TEST_P(VhdCrash, APowerCutWhileExtendingLeavesTheOldOrTheNewDisk) {
    const std::vector<uint8_t> before = Apply(std::vector<uint8_t>(kSize, 0), kFirst, std::size(kFirst));
    const std::vector<uint8_t> after = Apply(before, kSecond, std::size(kSecond));
    uint64_t total = 0;
    {
        nox_test::FaultFs fs;
        nox_test::ScopedFs scoped(fs);
        const std::wstring path = NewPath(0);
        RunWrites(path, true, kFirst, std::size(kFirst), nullptr);
        fs.SyncEverything();
        fs.ResetOperationCount();
        RunWrites(path, false, kSecond, std::size(kSecond), nullptr);
        total = fs.OperationCount();
    }
    for (uint64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE(k);
        std::vector<uint8_t> got;
        DWORD code = 0;
        ASSERT_NO_FATAL_FAILURE(CutRun(k, kFirst, std::size(kFirst), kSecond, std::size(kSecond), &got, &code));
        if (code == 0) {
            // In-place rewrites of stored blocks may be half done; new blocks never are.
            std::vector<uint8_t> expectBefore = before, expectAfter = after;
            const uint64_t inPlace = kBlock;  // block 1 is rewritten in place
            std::memcpy(expectBefore.data() + inPlace, got.data() + inPlace, kBlock);
            std::memcpy(expectAfter.data() + inPlace, got.data() + inPlace, kBlock);
            EXPECT_TRUE(got == expectBefore || got == expectAfter);
            EXPECT_TRUE(std::equal(got.begin() + kBlock, got.begin() + 2 * kBlock, before.begin() + kBlock) ||
                        std::equal(got.begin() + kBlock, got.begin() + 2 * kBlock, after.begin() + kBlock));
        } else {
            EXPECT_EQ(VHD_ERR_FOOTER, code);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, VhdCrash, ::testing::Values(false, true), [](const ::testing::TestParamInfo<bool>& i) {
    return i.param ? "KeepUnsynced" : "LoseUnsynced";
});

// An error at any step: the disk reports it, and whatever it closes afterwards
// reads back as the writes that succeeded.
TEST(VhdErrors, AnErrorAtAnyStepLeavesOnlyWhatSucceeded) {
    MapDrive(L'X', "errors");
    plat::SetSectorSizeOverride(512);
    uint64_t total = 0;
    {
        nox_test::FaultFs fs;
        nox_test::ScopedFs scoped(fs);
        const std::wstring path = L"X:\\e\\run0\\disk.VHD";
        MakeFolderOf(path);
        fs.ResetOperationCount();
        CVHDImage image;
        const IMAGE_CREATE_REQUEST r = Request(kSize);
        ASSERT_TRUE(image.Create(path.c_str(), &r, 1));
        for (const Write& w : kFirst) ASSERT_EQ(0u, WriteAt(*image.GetDisk(0), w.offset, w.length, w.seed));
        ASSERT_TRUE(image.Close());
        total = fs.OperationCount();
    }
    for (const DWORD error : {ERROR_GEN_FAILURE, ERROR_DISK_FULL}) {
        for (uint64_t k = 1; k <= total; ++k) {
            SCOPED_TRACE(k);
            nox_test::FaultFs fs;
            nox_test::ScopedFs scoped(fs);
            const std::wstring path =
                L"X:\\e\\run" + std::to_wstring(k) + L"-" + std::to_wstring(error) + L"\\disk.VHD";
            MakeFolderOf(path);
            fs.ResetOperationCount();
            nox_test::FaultSpec spec;
            spec.first = k;
            spec.error = error;
            spec.shortWrite = error == ERROR_DISK_FULL;
            fs.InjectFault(spec);
            std::vector<uint8_t> model(kSize, 0);
            const Write* failed = nullptr;
            bool closed = false;
            {
                CVHDImage image;
                const IMAGE_CREATE_REQUEST r = Request(kSize);
                if (image.Create(path.c_str(), &r, 1)) {
                    for (const Write& w : kFirst) {
                        if (WriteAt(*image.GetDisk(0), w.offset, w.length, w.seed, &model) != 0 && !failed) failed = &w;
                    }
                    closed = image.Close();
                }
            }
            fs.ClearFaults();
            CVHDImage image;
            if (image.Create(path.c_str(), nullptr, 3)) {
                std::vector<uint8_t> got = ReadImage(image, kSize);
                // A failed write into a block the disk already stores may have
                // reached part of its range, as on any disk; a failed new block
                // never shows.
                if (failed && failed == &kFirst[3])
                    std::memcpy(model.data() + failed->offset, got.data() + failed->offset, failed->length);
                EXPECT_EQ(model, got);
            } else {
                EXPECT_FALSE(closed) << "a disk that closed must open";
            }
        }
    }
    plat::SetSectorSizeOverride(0);
}
