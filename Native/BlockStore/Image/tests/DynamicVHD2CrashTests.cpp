// Power cuts at every file operation of writing and closing a native image.
//
// For a new image: after the cut the image either opens and reads exactly
// what was written (the close completed) or is recognisably incomplete (it
// does not open: its header is still zero). For an image that is appended
// to: it always opens and reads exactly the state of its last close or that
// of the new one, never a mix and never another block's data. Both with the
// strict power-cut model (whatever was not synced is lost) and with the one
// in which written data stays but folder changes are lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "FaultFs.h"
#include "Files.h"
#include "Image/DynamicVHD2.h"
#include "Image/tests/ImageChecker.h"
#include "Image/tests/ImageTestUtil.h"

namespace {

using namespace imgtest;

constexpr uint64_t kDisk = 24 * kBlock;

struct Step {
    uint64_t offset;
    uint32_t length;
    uint32_t seed;
};

// A disk model: block number -> contents.
using Model = std::map<uint64_t, Bytes>;

void Apply(Model& m, const Step& s) {
    const Bytes data = Pattern(s.length, s.offset / 512, s.seed);
    for (uint32_t done = 0; done < s.length;) {
        const uint64_t pos = s.offset + done;
        const uint32_t in = static_cast<uint32_t>(pos % kBlock);
        const uint32_t n = std::min<uint32_t>(kBlock - in, s.length - done);
        Bytes& b = m[pos / kBlock];
        if (b.empty()) b.assign(kBlock, 0);
        std::memcpy(b.data() + in, data.data() + done, n);
        done += n;
    }
}

std::vector<Step> FirstSession() {
    return {{0, 4 * kBlock, 1},  {6 * kBlock + 512, 1024, 2},  {9 * kBlock - 512, 1536, 3}, {12 * kBlock, kBlock, 4},
            {kBlock, kBlock, 5}, {20 * kBlock, 2 * kBlock, 6}, {23 * kBlock + 4096, 512, 7}};
}
std::vector<Step> SecondSession() {
    return {{2 * kBlock, kBlock, 8},
            {6 * kBlock + 2048, 512, 9},
            {15 * kBlock, 2 * kBlock, 10},
            {15 * kBlock + 512, 512, 11},
            {0, 512, 12}};
}

// Runs the steps on an image object; stops at the first failure (the power
// is out from there on). Answers whether every call succeeded.
bool RunSession(CDynamicVHD2& d, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        const Bytes data = Pattern(s.length, s.offset / 512, s.seed);
        DWORD got = 0;
        if (d.Seek(static_cast<LONGLONG>(s.offset), nullptr, 0) != 0) return false;
        if (d.Write(data.data(), s.length, &got) != 0) return false;
    }
    return true;
}

// Reads the whole disk through a fresh image object: 0 and the blocks, or the open's code.
DWORD ReadDisk(const std::wstring& path, std::vector<Bytes>* blocks) {
    CDynamicVHD2 r;
    const VHD2_CREATE_PARAMS none{};
    const DWORD rc = r.Create(path.c_str(), VHD2_MODE_OPEN, &none, nullptr);
    if (rc != 0) {
        r.Close();
        return rc;
    }
    blocks->clear();
    Bytes buf(kBlock);
    EXPECT_EQ(0u, r.Seek(0, nullptr, 0));
    for (uint64_t b = 0; b < kDisk / kBlock; ++b) {
        DWORD got = 0;
        const DWORD read = r.Read(buf.data(), kBlock, &got);
        EXPECT_EQ(0u, read) << "block " << b << " of an image that opened";
        if (read != 0) {
            r.Close();
            return read;
        }
        blocks->push_back(buf);
    }
    EXPECT_EQ(0u, r.Close());
    return 0;
}

bool Matches(const std::vector<Bytes>& disk, const Model& m) {
    const Bytes zeros(kBlock, 0);
    for (uint64_t b = 0; b < disk.size(); ++b) {
        auto it = m.find(b);
        if (disk[b] != (it == m.end() ? zeros : it->second)) return false;
    }
    return true;
}

struct Mode {
    bool keepUnsynced;
    bool buffered;
    const char* name;
};

class CrashTest : public testing::TestWithParam<Mode> {};

// Every operation in the long form; otherwise about 40 (every one of the
// runs these tests make today, which take 20 to 40 operations).
uint64_t CrashStride(uint64_t total) {
    const uint64_t stride = LongTests() ? 1 : std::max<uint64_t>(1, total / 40);
    std::printf("%llu file operations, a power cut after every %llu\n", static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(stride));
    return stride;
}

// The number of mutating operations a run makes (a run without faults).
template <class Fn>
uint64_t CountOperations(Fn run) {
    nox_test::FaultFs faults;
    nox_test::ScopedFs installed(faults);
    faults.ResetOperationCount();
    run();
    return faults.OperationCount();
}

// Runs under a file system whose power is cut after operation k, then brings
// the disk back as the next boot would. The recovery's code.
template <class Fn>
DWORD RunWithPowerCut(uint64_t k, bool keepUnsynced, Fn run) {
    nox_test::FaultFs faults;
    nox_test::ScopedFs installed(faults);
    faults.KeepUnsyncedData(keepUnsynced);
    faults.CrashAfter(k);
    run();
    return faults.Recover();
}

TEST_P(CrashTest, NewImageIsCompleteOrRecognisablyIncomplete) {
    const Mode mode = GetParam();
    ScopedOpenSettings settings(mode.buffered);
    Model full;
    for (const Step& s : FirstSession()) Apply(full, s);
    const VHD2_CREATE_PARAMS params = Params(kDisk, 2);

    auto run = [&](const std::wstring& path) {
        CDynamicVHD2 d;
        d.SetExpectedDataSize(kDisk);
        if (d.Create(path.c_str(), VHD2_MODE_CREATE, &params, nullptr) != 0) {
            d.Close();
            return false;
        }
        const bool wrote = RunSession(d, FirstSession());
        const DWORD closed = d.Close();
        return wrote && closed == 0;
    };
    const uint64_t total = CountOperations([&] { EXPECT_TRUE(run(ImageIn(NewFolder("count")))); });
    ASSERT_GT(total, 10u);
    const uint64_t stride = CrashStride(total);
    int complete = 0, incomplete = 0;
    for (uint64_t k = 1; k <= total; k += stride) {
        const std::wstring path = ImageIn(NewFolder("crash"));
        ASSERT_EQ(0u, RunWithPowerCut(k, mode.keepUnsynced, [&] { run(path); })) << "k=" << k;
        std::vector<Bytes> disk;
        const DWORD rc = ReadDisk(path, &disk);
        if (rc == 0) {
            ++complete;
            EXPECT_TRUE(Matches(disk, full)) << "power cut after operation " << k << " of " << total;
        } else {
            ++incomplete;
            EXPECT_TRUE(rc == VHD2_ERR_MAGIC || rc == VHD2_ERR_OPEN) << "k=" << k << " rc=" << std::hex << rc;
        }
    }
    EXPECT_GT(complete, 0);
    EXPECT_GT(incomplete, 0);
}

TEST_P(CrashTest, AppendedImageReadsTheLastOrTheNewClose) {
    const Mode mode = GetParam();
    ScopedOpenSettings settings(mode.buffered);
    Model before, after;
    for (const Step& s : FirstSession()) Apply(before, s);
    after = before;
    for (const Step& s : SecondSession()) Apply(after, s);
    const VHD2_CREATE_PARAMS params = Params(kDisk, 1);
    const VHD2_CREATE_PARAMS none{};

    // The image as its first close left it, made once and copied for every run.
    const std::wstring baseFolder = NewFolder("base");
    const std::wstring base = ImageIn(baseFolder);
    {
        CDynamicVHD2 d;
        ASSERT_EQ(0u, d.Create(base.c_str(), VHD2_MODE_CREATE, &params, nullptr));
        ASSERT_TRUE(RunSession(d, FirstSession()));
        ASSERT_EQ(0u, d.Close());
    }
    auto copyBase = [&](const std::wstring& path) {
        ASSERT_EQ(0u, plat::CopyWholeFile(base, path, true));
        ASSERT_EQ(0u, plat::CopyWholeFile(base + L".idx", path + L".idx", true));
    };
    auto run = [&](const std::wstring& path) {
        CDynamicVHD2 w;
        if (w.Create(path.c_str(), kOpenWrite, &none, nullptr) != 0) {
            w.Close();
            return false;
        }
        const bool wrote = RunSession(w, SecondSession());
        return w.Close() == 0 && wrote;
    };
    const std::wstring countPath = ImageIn(NewFolder("count"));
    copyBase(countPath);
    const uint64_t total = CountOperations([&] { EXPECT_TRUE(run(countPath)); });
    ASSERT_GT(total, 5u);
    const uint64_t stride = CrashStride(total);
    int old = 0, fresh = 0;
    for (uint64_t k = 1; k <= total; k += stride) {
        const std::wstring path = ImageIn(NewFolder("crash"));
        copyBase(path);
        ASSERT_EQ(0u, RunWithPowerCut(k, mode.keepUnsynced, [&] { run(path); })) << "k=" << k;
        std::vector<Bytes> disk;
        ASSERT_EQ(0u, ReadDisk(path, &disk)) << "an image with a finished close always opens; k=" << k;
        const bool isOld = Matches(disk, before), isNew = Matches(disk, after);
        EXPECT_TRUE(isOld || isNew) << "power cut after operation " << k << " of " << total;
        old += isOld;
        fresh += isNew;
        if (k == 1 || k + stride > total) {
            // An image whose session did not close is longer than its stored
            // table says (the session's mark and records): the one remark
            // the checker may make about it.
            const auto checked = nox_image_test::RunImageChecker(path);
            size_t faults = 0, tail = 0;
            for (size_t at = checked.output.find("FAULT"); at != std::string::npos;
                 at = checked.output.find("FAULT", at + 1)) {
                ++faults;
                if (checked.output.compare(checked.output.find(':', at + 7), 14, ": file length ") == 0) ++tail;
            }
            EXPECT_TRUE(checked.exitCode == 0 || (checked.exitCode == 1 && faults == tail && isOld))
                << "k=" << k << "\n"
                << checked.output;
        }
        // Whatever state it is in, the image takes the session again and closes soundly.
        if (k % 5 == 1) {
            ASSERT_TRUE(run(path)) << "k=" << k;
            ASSERT_EQ(0u, ReadDisk(path, &disk));
            EXPECT_TRUE(Matches(disk, after)) << "rerun after a cut at " << k;
        }
    }
    EXPECT_GT(old, 0);
    EXPECT_GT(fresh, 0);
}

INSTANTIATE_TEST_SUITE_P(PowerCuts, CrashTest,
                         testing::Values(Mode{false, true, "strict_buffered"}, Mode{true, true, "keepdata_buffered"},
                                         Mode{false, false, "strict_cached"}, Mode{true, false, "keepdata_cached"}),
                         [](const testing::TestParamInfo<Mode>& p) { return std::string(p.param.name); });

}  // namespace
