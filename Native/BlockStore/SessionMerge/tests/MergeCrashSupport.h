// What a cut-off merge and a finished one leave on a destination, for the
// crash tests of the merge.
#pragma once

#include "SessionMerge/tests/MergeTestSupport.h"
#include "Store/VHDMetaFile.h"

namespace merge_test {

inline bool InIndex(const Chain& c, DWORD session) {
    return plat::PathExists(c.root + plat::Format(L"\\Index\\S%010u.idx", session));
}

// A cut-off merge of [first, last]: the sessions still in the index read as
// before (the target too: its data did not change); a session the merge hid
// reads as before until the merge committed, then it may not open any more,
// or (the oldest disk, finished in place) read as the target does.
inline void ExpectCutOffState(const Chain& c, DWORD first, DWORD last) {
    for (const auto& [session, disks] : c.models) {
        SCOPED_TRACE(::testing::Message() << "session " << session);
        const bool hidden = session >= first && session < last && !InIndex(c, session);
        for (const auto& [disk, model] : disks) {
            if (hidden && !plat::PathExists(c.DiskPath(session, disk))) continue;
            DWORD code = 0;
            const Bytes got = ReadSession(c, session, disk, &code);
            if (!hidden) {
                EXPECT_TRUE(got == model) << "disk " << disk << " code " << std::hex << code;
            } else {
                EXPECT_TRUE(got.empty() || got == model || got == c.models.at(last).at(disk))
                    << "disk " << disk << " code " << std::hex << code;
            }
        }
    }
}

// The state after the merge of [first, last] (see MergeSessionsTests).
inline void ExpectMergedState(const Chain& c, DWORD first, DWORD last) {
    for (const auto& [session, disks] : c.models) {
        SCOPED_TRACE(::testing::Message() << "session " << session);
        const bool gone = session >= first && session < last;
        EXPECT_EQ(!gone, InIndex(c, session));
        EXPECT_EQ(!gone, plat::PathExists(c.Folder(session)));
        if (gone) continue;
        for (const auto& [disk, model] : disks) EXPECT_TRUE(ReadSession(c, session, disk) == model) << disk;
    }
    EXPECT_TRUE(IndexFiles(c, "ToPurge").empty());
    EXPECT_EQ(std::vector<std::string>{}, FilesWhere(c, IsMergeMark));
    for (const auto& [disk, model] : c.models.at(last)) {
        CVHDMetaFile link;
        ASSERT_TRUE(link.Open2(c.Folder(last) + L"\\" + DiskLinkFileName(disk)));
        EXPECT_EQ(first > 1 ? first - 1 : 0u, link.Record().parentSession);
        link.Close();
    }
}

inline ChainSpec CrashSpec(DWORD format, uint64_t size, int sessions) {
    ChainSpec spec;
    spec.format = format;
    spec.diskSize = size;
    spec.sessions = sessions;
    spec.seed = 4242;
    return spec;
}

}  // namespace merge_test
