// The hole scan's progress file ("<image>.prg") beside a small sound native
// image and its empty hole file: the reclaim scan, resumed or started over
// as the file says, files holes only in the free space between the image's
// records, and the merge's reader gives the stored value of an 8-byte file
// and none for any other.
#include <cstdlib>
#include <string>

#include "Coding.h"
#include "Files.h"
#include "FuzzSupport.h"
#include "Image/HoleStackFile.h"
#include "Image/ScanProgress.h"
#include "Reclaim/QxReclaim.h"
#include "Reclaim/tests/SyntheticImage.h"
#include "Text.h"

namespace {

// Gaps of 8, 2 and 1 sectors; a block an ancestor holds (its sector inside a
// gap of this file) and two unstored blocks are listed in the index too.
reclaim_test::SyntheticImage FixedImage() {
    reclaim_test::SyntheticImage img;
    img.records = {{32, 10}, {42, 20}, {70, 8}, {80, 1}, {82, 16}};
    img.foreignEntries = {{2, 65}};
    img.unstoredBlocks = 2;
    return img;
}

[[noreturn]] void Fail() { std::abort(); }

// The stored bytes of the fixed image.
std::string BuildImage(const std::string& folder) {
    const std::wstring path = plat::FromUtf8(folder + "/fixed.Nox");
    std::string stored;
    if (reclaim_test::WriteSyntheticImage(path, FixedImage()) != 0 || plat::ReadWholeFile(path, &stored) != 0) Fail();
    return stored;
}

// An empty hole file, closed cleanly.
std::string BuildHoleFile(const std::string& folder) {
    const std::wstring path = plat::FromUtf8(folder + "/fixed.Nox.holes");
    TStackFile<_Hole> holes;
    if (!holes.Create(path, HOLE_STACK_COUNT, 1) || !CloseHoleFileCleanly(holes)) Fail();
    std::string stored;
    if (plat::ReadWholeFile(path, &stored) != 0) Fail();
    return stored;
}

// Fails the run for a hole outside the image's free space.
class Checker final : public IReclaimCallback {
public:
    BOOL OnSortRunsDone() override { return TRUE; }
    BOOL OnSortProgress(double) override { return TRUE; }
    BOOL OnScanStart(ULONGLONG) override { return TRUE; }
    BOOL OnProgress(double) override { return TRUE; }
    BOOL OnHole(ULONGLONG first, ULONGLONG sectors) override {
        if (sectors == 0 || first < VHD2_HEADER_SIZE / VHD2_SECTOR || first >= m_image.DataEnd() ||
            sectors > m_image.DataEnd() - first)
            Fail();
        for (const reclaim_test::Record& r : m_image.records)
            if (first < r.sector + r.sectors && r.sector < first + sectors) Fail();
        filed += sectors;
        return TRUE;
    }
    BOOL IsStopRequested() override { return FALSE; }
    void OnScanEnd() override {}

    // The free sectors a scan that resumes after sector resumeAfter files:
    // those after every later record (after all of them, from the start,
    // when the value names no sector before the data end).
    ULONGLONG FreeAfter(ULONGLONG resumeAfter) const {
        if (resumeAfter >= m_image.DataEnd()) resumeAfter = 0;
        ULONGLONG free = 0;
        for (size_t i = 0; i + 1 < m_image.records.size(); ++i)
            if (m_image.records[i].sector > resumeAfter)
                free += m_image.records[i + 1].sector - m_image.records[i].sector - m_image.records[i].sectors;
        return free;
    }

    ULONGLONG filed = 0;

private:
    const reclaim_test::SyntheticImage m_image = FixedImage();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string image = BuildImage(nox_fuzz::WorkFolder());
    static const std::string holeFile = BuildHoleFile(nox_fuzz::WorkFolder());
    nox_fuzz::ClearWorkFolder();
    const std::string relative = "S0000000001/disk0000000001.Nox";
    const std::wstring path =
        plat::FromUtf8(nox_fuzz::PlaceFile(relative, reinterpret_cast<const uint8_t*>(image.data()), image.size()));
    (void)nox_fuzz::PlaceFile(relative + ".holes", reinterpret_cast<const uint8_t*>(holeFile.data()), holeFile.size());
    const std::wstring progress = plat::FromUtf8(nox_fuzz::PlaceFile(relative + ".prg", data, size));
    const std::wstring work = plat::FromUtf8(nox_fuzz::WorkFolder() + "/work");
    if (plat::CreateDirectoryTree(work) != 0) Fail();

    ULONGLONG value = 0;
    if (ReadScanProgressFile(progress, &value) != 0) Fail();
    if (value != (size == 8 ? plat::LoadLe<ULONGLONG>(data) : SCAN_PROGRESS_NONE)) Fail();

    CQxReclaim reclaim;
    if (!reclaim.Open(path, work)) Fail();
    (void)reclaim.IsNeedScan();
    Checker checker;
    if (!reclaim.Scan(&checker)) Fail();
    // Nothing skipped, nothing filed twice; the scan ends finished.
    if (checker.filed != checker.FreeAfter(value)) Fail();
    if (ReadScanProgressFile(progress, &value) != 0 || value != SCAN_PROGRESS_NONE) Fail();
    return 0;
}
