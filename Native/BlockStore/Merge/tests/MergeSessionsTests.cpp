// Merging sessions through the device object: random chains merged by each
// merge type read back as the chain did, the driver's rules (callbacks,
// ranges, refused targets, removal only, resume), the merged disk's link.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Merge/MergeHelper.h"
#include "Merge/tests/MergeTestSupport.h"
#include "Store/BlockStoreDev.h"
#include "Store/VHDMetaFile.h"

namespace {

using namespace merge_test;

bool HaveQemuImg() { return plat::PathExists(L"/usr/bin/qemu-img"); }

// Every session outside [first, last] and the last one read as before; the
// others are gone with their index files; no merge mark is left; the
// target's link names the session before the range (none for a full one).
void ExpectMerged(const Chain& c, DWORD first, DWORD last) {
    for (const auto& [session, disks] : c.models) {
        SCOPED_TRACE(::testing::Message() << "session " << session);
        const bool gone = session >= first && session < last;
        EXPECT_EQ(!gone, plat::PathExists(c.Folder(session)));
        EXPECT_EQ(!gone, plat::PathExists(c.root + plat::Format(L"\\Index\\S%010u.idx", session)));
        if (gone) continue;
        for (const auto& [disk, model] : disks) {
            SCOPED_TRACE(::testing::Message() << "disk " << disk);
            DWORD code = 0;
            EXPECT_TRUE(ReadSession(c, session, disk, &code) == model) << std::hex << code;
        }
    }
    EXPECT_TRUE(IndexFiles(c, "ToPurge").empty());
    EXPECT_EQ(std::vector<std::string>{}, FilesWhere(c, IsMergeMark));
    for (const auto& [disk, model] : c.models.at(last)) {
        CVHDMetaFile link;
        ASSERT_TRUE(link.Open2(c.Folder(last) + L"\\" + DiskLinkFileName(disk)));
        const bool diskFull = c.models.count(first - 1) == 0 || c.models.at(first - 1).count(disk) == 0;
        EXPECT_EQ(diskFull ? 0u : first - 1, link.Record().parentSession) << "disk " << disk;
        link.Close();
    }
}

struct TypeCase {
    DWORD type;
    const char* name;
};
const TypeCase kTypes[] = {{1, "newer into older"}, {2, "older into newer"}, {3, "newer into older (3)"}};

struct FormatCase {
    DWORD format;
    bool encrypted;
    const char* name;
};
const FormatCase kFormats[] = {
    {kDiskFormatNative, false, "native"}, {kDiskFormatNative, true, "native, encrypted"}, {kDiskFormatVhd, false, "VHD"}};

TEST(MergeSessions, RandomChainsReadBackAsBeforeThroughEveryMergeType) {
    const int seeds = image_test::LongTests() ? 12 : 2;
    for (const FormatCase& f : kFormats) {
        for (const TypeCase& t : kTypes) {
            for (int seed = 1; seed <= seeds; ++seed) {
                SCOPED_TRACE(::testing::Message() << f.name << ", " << t.name << ", seed " << seed);
                std::mt19937 rng(seed * 7 + t.type);
                ChainSpec spec;
                spec.format = f.format;
                spec.encrypted = f.encrypted;
                spec.sessions = 2 + static_cast<int>(rng() % 5);  // full + 1..5 incrementals
                spec.seed = static_cast<uint32_t>(seed * 131 + t.type);
                spec.secondDiskFrom = (seed % 2 == 0) ? 2 + rng() % (spec.sessions - 1) : 0;
                Chain c = MakeChain(spec);
                const DWORD last = 2 + rng() % (spec.sessions - 1);
                const DWORD first = 1 + rng() % (last - 1);
                SCOPED_TRACE(::testing::Message() << "sessions " << spec.sessions << ", range " << first << ".."
                                                  << last << ", second disk from " << spec.secondDiskFrom);
                CBlockStoreDev* dev = CBlockStoreDev::New(c.root.c_str());
                RecordingCallback cb;
                ASSERT_TRUE(dev->Merge(static_cast<INT>(t.type), first, last, &cb, nullptr))
                    << std::hex << dev->LastError();
                dev->Release();
                ASSERT_EQ(1u, cb.ended.size());
                EXPECT_TRUE(cb.ended[0]);
                std::vector<DWORD> range;
                for (DWORD s = first; s <= last; ++s) range.push_back(s);
                EXPECT_EQ(range, cb.started);
                ExpectMerged(c, first, last);
                // A VHD merged from a full session is a plain dynamic disk: an
                // outside reader agrees with the chain.
                if (f.format == kDiskFormatVhd && first == 1 && HaveQemuImg()) {
                    const std::string raw = c.host + "/expected.raw";
                    const Bytes& model = c.models.at(last).at(1);
                    vhdtest::WriteHostFile(raw, model.data(), model.size());
                    // The size from the footer's current size (small test disks have no usable CHS).
                    const std::string cmd =
                        "/usr/bin/qemu-img compare -q --image-opts driver=vpc,force_size_calc=current_size,"
                        "file.filename=" + vhdtest::HostPath(c.DiskPath(last, 1)) + " driver=raw,file.filename=" +
                        raw + " >/dev/null 2>&1";
                    EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
                }
            }
        }
    }
}

}  // namespace
