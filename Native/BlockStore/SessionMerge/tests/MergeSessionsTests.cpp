// Merging sessions: random chains merged by each merge type read back as the
// chain did, the driver's rules (callbacks,
// ranges, refused targets, removal only, resume), the merged disk's link.
#include <gtest/gtest.h>

#include <cstdlib>

#include "SessionMerge/MergeHelper.h"
#include "SessionMerge/tests/MergeTestSupport.h"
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
    bool uncompressed = false;
};
// An encrypted session of the VHD format stores native images under the
// VHD names, and a native-format session that neither compresses nor
// encrypts VHD images under the native names: the merge goes by what the
// files hold, not by their names.
const FormatCase kFormats[] = {{kDiskFormatNative, false, "native"},
                               {kDiskFormatNative, true, "native, encrypted"},
                               {kDiskFormatNative, false, "native, uncompressed", true},
                               {kDiskFormatVhd, false, "VHD"},
                               {kDiskFormatVhd, true, "VHD format, encrypted"}};

class RandomChains : public ::testing::TestWithParam<FormatCase> {};

TEST_P(RandomChains, ReadBackAsBeforeThroughEveryMergeType) {
    const int seeds = image_test::LongTests() ? 12 : 2;
    {
        const FormatCase& f = GetParam();
        for (const TypeCase& t : kTypes) {
            for (int seed = 1; seed <= seeds; ++seed) {
                SCOPED_TRACE(::testing::Message() << f.name << ", " << t.name << ", seed " << seed);
                std::mt19937 rng(seed * 7 + t.type);
                ChainSpec spec;
                spec.format = f.format;
                spec.encrypted = f.encrypted;
                spec.uncompressed = f.uncompressed;
                spec.sessions = 2 + static_cast<int>(rng() % 5);  // full + 1..5 incrementals
                spec.seed = static_cast<uint32_t>(seed * 131 + t.type);
                spec.secondDiskFrom = (seed % 2 == 0) ? 2 + rng() % (spec.sessions - 1) : 0;
                Chain c = MakeChain(spec);
                DWORD last = 2 + rng() % (spec.sessions - 1);
                const DWORD first = 1 + rng() % (last - 1);
                // Later sessions depend on the target's disks: a range before
                // them starts at the full session (see RangesBeforeDependentSessions).
                if (first > 1) last = spec.sessions;
                SCOPED_TRACE(::testing::Message() << "sessions " << spec.sessions << ", range " << first << ".." << last
                                                  << ", second disk from " << spec.secondDiskFrom);
                RecordingCallback cb;
                ASSERT_EQ(0u, MergeSessions(c.root, first, last, &cb, nullptr, t.type));
                ASSERT_EQ(1u, cb.ended.size());
                EXPECT_TRUE(cb.ended[0]);
                std::vector<DWORD> range;
                for (DWORD s = first; s <= last; ++s) range.push_back(s);
                EXPECT_EQ(range, cb.started);
                ExpectMerged(c, first, last);
                // A VHD merged from a full session is a plain dynamic disk: an
                // outside reader agrees with the chain.
                if ((f.format == kDiskFormatVhd || f.uncompressed) && !f.encrypted && first == 1 && HaveQemuImg()) {
                    const std::string raw = c.host + "/expected.raw";
                    const Bytes& model = c.models.at(last).at(1);
                    vhdtest::WriteHostFile(raw, model.data(), model.size());
                    // The size from the footer's current size (small test disks have no usable CHS).
                    const std::string cmd =
                        "/usr/bin/qemu-img compare -q --image-opts driver=vpc,force_size_calc=current_size,"
                        "file.filename=" +
                        vhdtest::HostPath(c.DiskPath(last, 1)) + " driver=raw,file.filename=" + raw +
                        " >/dev/null 2>&1";
                    EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(MergeSessions, RandomChains, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase>& p) {
                             return std::string(p.param.format == kDiskFormatVhd ? "Vhd" : "Native") +
                                    (p.param.encrypted ? "Encrypted" : "") +
                                    (p.param.uncompressed ? "Uncompressed" : "");
                         });

}  // namespace

namespace {

using namespace merge_test;

Chain SmallChain(int sessions = 4, DWORD format = kDiskFormatNative) {
    ChainSpec spec;
    spec.format = format;
    spec.sessions = sessions;
    spec.diskSize = 1024 * 1024;
    spec.seed = 77;
    return MakeChain(spec);
}

// Every session reads as before and the index files are where they were.
void ExpectUntouched(const Chain& c) {
    for (const auto& [session, disks] : c.models) {
        EXPECT_TRUE(plat::PathExists(c.root + plat::Format(L"\\Index\\S%010u.idx", session))) << session;
        for (const auto& [disk, model] : disks) EXPECT_TRUE(ReadSession(c, session, disk) == model) << session;
    }
    EXPECT_TRUE(IndexFiles(c, "ToPurge").empty());
    EXPECT_EQ(std::vector<std::string>{}, FilesWhere(c, IsMergeMark));
}

TEST(MergeDriver, CallbackAnswersAtStartAndEnd) {
    Chain c = SmallChain();
    {
        SCOPED_TRACE("the start refused: nothing moves, the end hears of it");
        RecordingCallback cb;
        cb.startAnswer = 0x1234;
        EXPECT_EQ(0x1234u, MergeSessions(c.root, 2, 3, &cb, nullptr, 1));
        EXPECT_EQ((std::vector<DWORD>{2, 3}), cb.started);
        EXPECT_EQ(std::vector<BOOL>{FALSE}, cb.ended);
        ExpectUntouched(c);
    }
    {
        SCOPED_TRACE("a failed merge stays failed when the end answers 0");
        RecordingCallback cb;
        cb.endAnswer = 0;
        EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), MergeSessions(c.root, 3, 4, &cb, nullptr, 7));
        EXPECT_EQ(std::vector<BOOL>{FALSE}, cb.ended);
        // The bad type was found after the sessions were hidden: a resume with
        // a good type finishes the merge.
        EXPECT_EQ(0u, MergeSessions(c.root, 0, 0, nullptr, nullptr, 1));
        ExpectMerged(c, 3, 4);
    }
    {
        SCOPED_TRACE("a merge that succeeded fails when the end says so");
        RecordingCallback cb;
        cb.endAnswer = 0x77;
        EXPECT_EQ(0x77u, MergeSessions(c.root, 1, 2, &cb, nullptr, 2));
        EXPECT_EQ(std::vector<BOOL>{TRUE}, cb.ended);
    }
}

TEST(MergeDriver, RangesWithoutWork) {
    Chain c = SmallChain(3);
    RecordingCallback cb;
    // Nothing to resume.
    EXPECT_EQ(0u, MergeSessions(c.root, 0, 0, &cb, nullptr, 1));
    EXPECT_TRUE(cb.ended.empty());
    // A range without sessions: the start hears of none, the end of the failure.
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), MergeSessions(c.root, 10, 12, &cb, nullptr, 1));
    EXPECT_TRUE(cb.started.empty());
    EXPECT_EQ(std::vector<BOOL>{FALSE}, cb.ended);
    // One full session: its chain is a single full disk and is dropped.
    EXPECT_EQ(0u, MergeSessions(c.root, 1, 1, nullptr, nullptr, 1));
    // One incremental session alone cannot be merged.
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), MergeSessions(c.root, 2, 2, nullptr, nullptr, 2));
    ExpectUntouched(c);
}

TEST(MergeDriver, ATargetWithADiskItsBackupDidNotCloseIsRefused) {
    Chain c = SmallChain(3);
    {
        CVHDMetaFile link;
        ASSERT_TRUE(link.Open2(c.Folder(3) + L"\\" + DiskLinkFileName(1)));
        VHD_META_RECORD record = link.Record();
        record.status = 0;
        ASSERT_EQ(0u, link.WriteNode(record));
        link.Close();
    }
    for (DWORD type : {1u, 2u}) {
        RecordingCallback cb;
        EXPECT_EQ(0xF0000002u, MergeSessions(c.root, 1, 3, &cb, nullptr, type));
        EXPECT_EQ(std::vector<BOOL>{FALSE}, cb.ended);
        ExpectUntouched(c);
    }
}

TEST(MergeDriver, RangesBeforeDependentSessionsStartAtAFullSession) {
    Chain c = SmallChain(4);
    // Session 4's disk names its blocks by their place in the chain 4-3-2-1:
    // merging 2 and 3 would change what it reads.
    for (DWORD type : {1u, 2u}) {
        RecordingCallback cb;
        EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), MergeSessions(c.root, 2, 3, &cb, nullptr, type));
        ExpectUntouched(c);
    }
    // From the full session on, session 4 reads through the merged disk's own table.
    EXPECT_EQ(0u, MergeSessions(c.root, 1, 3, nullptr, nullptr, 1));
    ExpectMerged(c, 1, 3);
}

TEST(MergeDriver, RemoveOnlyTakesEverySessionOfTheRange) {
    Chain c = SmallChain(4);
    EXPECT_EQ(0u, MergeSessions(c.root, 3, 4, nullptr, nullptr, 4));
    for (DWORD s : {3u, 4u}) {
        EXPECT_FALSE(plat::PathExists(c.Folder(s)));
        EXPECT_FALSE(plat::PathExists(c.root + plat::Format(L"\\Index\\S%010u.idx", s)));
    }
    for (DWORD s : {1u, 2u}) EXPECT_TRUE(ReadSession(c, s, 1) == c.models.at(s).at(1));
}

TEST(MergeDriver, AStopBeforeTheFirstBlockThenAResume) {
    Chain c = SmallChain(4);
    RecordingCallback cb;
    int polls = 0;
    // The chains are made (one poll each) and pre-processed (one poll per
    // disk); the second pre-processing poll asks to stop.
    cb.isStopped = [&] { return ++polls >= 4 ? TRUE : FALSE; };
    EXPECT_EQ(3u, MergeSessions(c.root, 1, 3, &cb, nullptr, 1));
    EXPECT_EQ(0, cb.blocks);
    EXPECT_EQ(std::vector<BOOL>{FALSE}, cb.ended);
    // The sessions of the range are hidden, each disk reads as before.
    EXPECT_EQ((std::vector<std::string>{"MergeSessionsMark", "S0000000001.idx_step1", "S0000000002.idx_step1"}),
              IndexFiles(c, "ToPurge"));
    for (const auto& [session, disks] : c.models) EXPECT_TRUE(ReadSession(c, session, 1) == disks.at(1)) << session;
    EXPECT_EQ(0u, MergeSessions(c.root, 0, 0, nullptr, nullptr, 1));
    ExpectMerged(c, 1, 3);
}

}  // namespace
