// Session numbers, their reservation across processes, and the disk lookups.
#include <gtest/gtest.h>

#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "Errors.h"
#include "FaultFs.h"
#include "Store/SessionNumbers.h"
#include "Store/VHDMetaFile.h"
#include "Store/tests/StoreTestSupport.h"

namespace {

using namespace store_test;

std::string Index(const wchar_t* relative) { return plat::ToUtf16LeBytes(relative); }

TEST(SessionNumbers, HighestOfTheChainPlusOne) {
    const std::wstring a = NewFolder(), b = NewFolder(), empty = NewDestination();
    {
        ScopedChain chain({a + L"\\", b + L"\\"});
        EXPECT_EQ(1u, GetNewSessionNumber(a.c_str()));
        Put(a + L"\\Index\\S0000000007.idx", Index(L"VStore\\S0000000007"));
        Put(b + L"\\Index\\S0000000012.idx", Index(L"VStore\\S0000000012"));
        Put(b + L"\\Index\\junk.idx", "");               // counts as 0
        Put(b + L"\\Index\\S0000000099.idx_step1", "");  // not an index file
        Put(b + L"\\Index\\s0000000013.IDX", "");        // case is ignored
        EXPECT_EQ(14u, GetNewSessionNumber(a.c_str()));
    }
    {
        // The walk ends at the first empty folder.
        ScopedChain chain({L"", a + L"\\"});
        EXPECT_EQ(1u, GetNewSessionNumber(a.c_str()));
    }
    EXPECT_EQ(1u, GetNewSessionNumber(empty.c_str()));
    EXPECT_EQ(0xFFFFFFFFu, GetNewSessionNumber(nullptr));
    Put(empty + L"\\Index\\S4294967295.idx", "");
    EXPECT_EQ(0xFFFFFFFFu, GetNewSessionNumber(empty.c_str()));  // used up, never 0
}

TEST(SessionNumbers, ReservationCreatesTheIndexFileWhole) {
    const std::wstring root = MakeDestination(NewFolder() + L"\\dest");  // no Index folder yet
    DWORD first = 0, second = 0;
    ASSERT_EQ(0u, ReserveNewSessionNumber(root, L"", &first));
    ASSERT_EQ(0u, ReserveNewSessionNumber(root, L"Base", &second));
    EXPECT_EQ(1u, first);
    EXPECT_EQ(2u, second);
    std::wstring folder;
    ASSERT_TRUE(BLIHelper::GetSessionFolder(root, 2, folder, FALSE));
    EXPECT_EQ(root + L"\\Base\\S0000000002", folder);
    std::vector<plat::DirEntry> entries;
    ASSERT_EQ(0u, plat::Fs().List(root + L"\\Index", &entries));
    EXPECT_EQ(2u, entries.size());  // no temporary file left

    DWORD untouched = 77;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, ReserveNewSessionNumber(root, L"..\\up", &untouched));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, ReserveNewSessionNumber(L"", L"", &untouched));
    EXPECT_EQ(77u, untouched);
}

TEST(SessionNumbers, SixteenProcessesGetSixteenNumbers) {
    const std::wstring root = NewDestination();
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    std::vector<pid_t> children;
    for (int i = 0; i < 16; ++i) {
        children.push_back(nox_test::RunInChild([&]() {
            ::close(pipeFds[0]);
            DWORD number = 0;
            if (ReserveNewSessionNumber(root, L"VStore", &number) != 0) return 1;
            return ::write(pipeFds[1], &number, sizeof(number)) == sizeof(number) ? 0 : 2;
        }));
    }
    ::close(pipeFds[1]);
    for (pid_t child : children) EXPECT_EQ(0, nox_test::WaitChild(child));
    std::set<DWORD> numbers;
    DWORD number = 0;
    while (::read(pipeFds[0], &number, sizeof(number)) == sizeof(number)) numbers.insert(number);
    ::close(pipeFds[0]);
    EXPECT_EQ(16u, numbers.size());
    EXPECT_EQ(1u, *numbers.begin());
    EXPECT_EQ(16u, *numbers.rbegin());
    EXPECT_EQ(17u, GetNewSessionNumber(root.c_str()));
}

TEST(SessionNumbers, ParentDiskInEitherFormat) {
    const std::wstring root = NewDestination();
    MakeSession(root, 5, {L"disk0000000002.Nox"});
    MakeSession(root, 9, {L"disk0000000002.Nox"});
    MakeSession(root, 11, {L"disk0000000003.VHD"});
    MakeSession(root, 12, {L"disk0000000001.Nox"});
    // A content with two folder levels before the session name is not read.
    Put(root + L"\\Index\\S0000000020.idx", Index(L"A\\B\\S0000000020"));
    Put(root + L"\\A\\B\\S0000000020\\disk0000000002.Nox", "x");
    EXPECT_EQ(9u, FindSessNumOfParentDisk(root.c_str(), 2));
    // VHD sessions chain too: their disks are found under their real name.
    EXPECT_EQ(11u, FindSessNumOfParentDisk(root.c_str(), 3));
    EXPECT_EQ(0u, FindSessNumOfParentDisk(root.c_str(), 4));
    DWORD session = 0;
    std::wstring path;
    ASSERT_EQ(0u, FindParentDisk(root, 3, &session, &path));
    EXPECT_EQ(11u, session);
    EXPECT_EQ(root + L"\\VStore\\S0000000011\\disk0000000003.VHD", path);
    ASSERT_EQ(0u, FindParentDisk(root, 4, &session, &path));
    EXPECT_EQ(0u, session);
    EXPECT_EQ(L"", path);
    // An index file whose content leaves the destination is skipped.
    Put(root + L"\\Index\\S0000000030.idx", Index(L"..\\S0000000030"));
    EXPECT_EQ(9u, FindSessNumOfParentDisk(root.c_str(), 2));
}

TEST(SessionNumbers, VDiskName) {
    const std::wstring root = NewDestination();
    const std::wstring s1 = MakeSession(root, 1, {L"disk0000000001.Nox"});
    const std::wstring s2 = MakeSession(root, 2, {L"disk0000000001.VHD"});
    wchar_t buffer[512];
    ASSERT_EQ(0u, GetVDiskName(root.c_str(), 1, 1, buffer, 512));
    EXPECT_EQ(s1 + L"\\disk0000000001.Nox", buffer);
    ASSERT_EQ(0u, GetVDiskName(root.c_str(), 2, 1, buffer, 512));
    EXPECT_EQ(s2 + L"\\disk0000000001.VHD", buffer);
    ASSERT_EQ(0u, GetVDiskName(root.c_str(), 2, 0, buffer, 512));  // disk 0 is never looked at
    EXPECT_EQ(s2 + L"\\disk0000000000.Nox", buffer);
    ASSERT_EQ(0u, GetVDiskName(root.c_str(), 1, 7, buffer, 512));  // missing: the VHD form
    EXPECT_EQ(s1 + L"\\disk0000000007.VHD", buffer);

    // A session only in its purge form is not found.
    Put(root + L"\\ToPurge\\S0000000003.idx_step1", Index(L"VStore\\S0000000003"));
    EXPECT_EQ(1u, GetVDiskName(root.c_str(), 3, 1, buffer, 512));

    // The caller's buffer is never overrun.
    const std::wstring expected = s1 + L"\\disk0000000001.Nox";
    std::vector<wchar_t> small(expected.size(), L'#');
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER,
              GetVDiskName(root.c_str(), 1, 1, small.data(), static_cast<INT>(small.size())));
    EXPECT_EQ(std::wstring(small.size(), L'#'), std::wstring(small.begin(), small.end()));
    std::vector<wchar_t> fits(expected.size() + 1);
    EXPECT_EQ(0u, GetVDiskName(root.c_str(), 1, 1, fits.data(), static_cast<INT>(fits.size())));
    EXPECT_EQ(expected, fits.data());
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetVDiskName(root.c_str(), 1, 1, buffer, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetVDiskName(root.c_str(), 1, 1, nullptr, 10));
}

void WriteLink(const std::wstring& path, DWORD parentSession) {
    VHD_META_RECORD r{};
    r.parentSession = parentSession;
    r.parentDisk = parentSession ? 1 : 0;
    Put(path, std::string(reinterpret_cast<const char*>(&r), sizeof(r)));
}

TEST(SessionNumbers, FullSessionTest) {
    const std::wstring folder = NewFolder() + L"\\";
    BYTE flag = 0x55;
    EXPECT_EQ(0u, BlockStoreIsFullSess(&flag, folder.c_str()));  // no link files: full
    EXPECT_EQ(TRUE, flag);
    WriteLink(folder + L"disk0000000001.nox.mta", 0);
    WriteLink(folder + L"disk0000000002.nox.mta", 0);
    flag = 0x55;
    EXPECT_EQ(0u, BlockStoreIsFullSess(&flag, folder.c_str()));
    EXPECT_EQ(TRUE, flag);
    WriteLink(folder + L"disk0000000003.nox.mta", 3);
    EXPECT_EQ(0u, BlockStoreIsFullSess(&flag, folder.c_str()));
    EXPECT_EQ(FALSE, flag);
    // The check only reads: the records are unchanged.
    EXPECT_EQ(24u, Get(folder + L"disk0000000003.nox.mta").size());

    Put(folder + L"disk0000000004.nox.mta", "short");
    flag = 0x55;
    const DWORD rc = BlockStoreIsFullSess(&flag, folder.c_str());
    // The short record is met before or after the one naming a parent.
    EXPECT_TRUE(rc == 0xF0000002u || (rc == 0 && flag == FALSE));
    EXPECT_EQ(0x80070057u, BlockStoreIsFullSess(&flag, nullptr));
}

}  // namespace

namespace {

// Power cuts at every step of a reservation and of an index rewrite: an index
// file is whole or absent, a reported number survives, and the next
// reservation never repeats a number that is on the disk.
TEST(SessionNumbers, PowerCutAtEveryStep) {
    for (uint64_t step = 0;; ++step) {
        SCOPED_TRACE(step);
        const std::wstring root = NewDestination("cut");
        DWORD first = 0;
        ASSERT_EQ(0u, ReserveNewSessionNumber(root, L"VStore", &first));
        nox_test::FaultFs fs;
        DWORD reserved = 0;
        DWORD rc = 0;
        BOOL rewritten = FALSE;
        bool cut = false;
        {
            nox_test::ScopedFs scoped(fs);
            fs.CrashAfter(step);
            rc = ReserveNewSessionNumber(root, L"VStore", &reserved);
            if (!fs.PowerIsCut()) rewritten = BLIHelper::SetSessionFolder(root, first, L"Moved\\S0000000001");
            cut = fs.PowerIsCut();
            ASSERT_EQ(0u, fs.Recover());
        }
        // Session 1 reads with its old content or its new one, never torn.
        std::wstring folder;
        ASSERT_TRUE(BLIHelper::GetSessionFolder(root, 1, folder, FALSE));
        EXPECT_TRUE(folder == root + L"\\VStore\\S0000000001" || folder == root + L"\\Moved\\S0000000001") << folder;
        if (rewritten && !cut) {
            EXPECT_EQ(root + L"\\Moved\\S0000000001", folder);
        }
        // Session 2 is whole or absent; when its reservation was reported it is there.
        std::wstring relative;
        const DWORD read = BLIHelper::GetSessionRelativePath(root, 2, relative);
        if (read == 0) {
            EXPECT_EQ(L"VStore\\S0000000002", relative);
        } else {
            EXPECT_NE(0u, rc);
        }
        DWORD next = 0;
        ASSERT_EQ(0u, ReserveNewSessionNumber(root, L"VStore", &next));
        EXPECT_EQ(read == 0 ? 3u : 2u, next);
        if (!cut) break;
        ASSERT_LT(step, 100u);
    }
}

}  // namespace
