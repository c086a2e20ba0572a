// The reclaim scan: the decision over a chain's full sessions (with a
// stand-in of BlockStore's reclaim objects), and the start of the scan
// program, which takes the destination password from its input and never
// sees it on its command line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Crypto.h"
#include "ProcessStart.h"
#include "Sessions/QorSession.h"
#include "Sessions/ReclaimScan.h"
#include "Sessions/tests/SessTestSupport.h"
#include "tests/ShareTestSupport.h"
#include "tests/StoreFakes.h"

namespace {

[[maybe_unused]] auto* const g_install = ::testing::AddGlobalTestEnvironment(new share_test::InstallEnvironment);

using dest_test::AddSession;
using dest_test::TestDrive;

// BlockStore's reclaim objects, answering by session number.
class FakeStore : public store_fakes::FakeEntry {
public:
    std::set<DWORD> needScan;
    std::vector<DWORD> holeFiles;  // sessions that got empty hole files, in call order

    DWORD CreateReclaimObject(const wchar_t* sessionPath, const wchar_t*, IQxReclaim** out) override;
};

class FakeReclaim final : public IQxReclaim {
public:
    FakeReclaim(FakeStore* store, DWORD number) : store_(store), number_(number) {}
    IBlockStoreErrorDesc* GetErrorDesc() override { return nullptr; }
    BOOL Release() override {
        delete this;
        return TRUE;
    }
    BOOL Reclaim(IReclaimCallback*) override { return FALSE; }
    BOOL IsNeedScan() override { return store_->needScan.count(number_) ? TRUE : FALSE; }
    BOOL CreateEmptyHoleFile() override {
        store_->holeFiles.push_back(number_);
        return TRUE;
    }

private:
    FakeStore* store_;
    DWORD number_;
};

DWORD FakeStore::CreateReclaimObject(const wchar_t* sessionPath, const wchar_t*, IQxReclaim** out) {
    const DWORD number = SessionNumberOfPath(sessionPath);
    *out = new FakeReclaim(this, number);
    return 0;
}

class ReclaimDecisionTest : public sess_test::SignedDestTest {
protected:
    void SetUp() override {
        SignedDestTest::SetUp();
        previous = SetBlockStoreEntryForTesting(&store);
        record = dest_test::Rec(dest);
    }
    void TearDown() override { SetBlockStoreEntryForTesting(previous); }
    void Sessions(const std::vector<const wchar_t*>& types) {
        DWORD n = 1;
        for (const wchar_t* t : types) AddSession(dest, n++, t);
    }
    static std::vector<DWORD> Numbers(const std::vector<std::wstring>& paths) {
        std::vector<DWORD> out;
        for (const std::wstring& p : paths) out.push_back(SessionNumberOfPath(p));
        return out;
    }

    NET_CONN_INFO record;
    FakeStore store;
    IUIBlockStore* previous = nullptr;
};

TEST_F(ReclaimDecisionTest, SeveralFullSessionsGetHoleFilesAndNoScan) {
    Sessions({L"Full", L"Incremental", L"Full", L"Incremental"});
    store.needScan = {3};
    std::vector<std::wstring> out = {L"stale"};
    EXPECT_FALSE(QxIsSessScanNeedRun(&record, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ((std::vector<DWORD>{1, 3}), store.holeFiles);
}

TEST_F(ReclaimDecisionTest, ASingleFullSessionIsScannedWhenBlockStoreSaysSo) {
    Sessions({L"Full", L"Incremental", L"Incremental"});
    for (bool need : {true, false}) {
        SCOPED_TRACE(need);
        store.needScan.clear();
        if (need) store.needScan.insert(1);
        std::vector<std::wstring> out;
        EXPECT_EQ(need ? TRUE : FALSE, QxIsSessScanNeedRun(&record, &out));
        EXPECT_EQ(need ? std::vector<DWORD>{1} : std::vector<DWORD>{}, Numbers(out));
    }
    EXPECT_TRUE(store.holeFiles.empty());
}

TEST_F(ReclaimDecisionTest, AChainWithoutFullSessionNeedsNoScanAndAMissingChainAssumesOne) {
    Sessions({L"Incremental", L"Resync"});
    std::vector<std::wstring> out;
    EXPECT_FALSE(QxIsSessScanNeedRun(&record, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(kReclaimNoFullSession, QxGetAllFullSessPath(out, &record, false, false));
    EXPECT_TRUE(QxIsSessScanNeedRun(nullptr, nullptr)) << "a listing that fails assumes a scan is needed";
}

TEST_F(ReclaimDecisionTest, FullSessionListingFollowsTheFlags) {
    Sessions({L"Full", L"Full", L"Incremental", L"Full", L"Incremental"});
    const struct {
        bool stopAtFirst, withFollower;
        std::vector<DWORD> expected;
    } cases[] = {
        {false, false, {1, 2, 4}},
        {true, false, {1}},
        // 2 is looked at only as the follower of 1, never as a candidate.
        {false, true, {4}},
        {true, true, {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stopAtFirst << c.withFollower);
        std::vector<std::wstring> out;
        EXPECT_EQ(0u, QxGetAllFullSessPath(out, &record, c.stopAtFirst, c.withFollower));
        EXPECT_EQ(c.expected, Numbers(out));
    }
}

TEST(ReclaimFollower, FullFullIncrementalWithFollowerFlagFindsNothing) {
    TestDrive drive(L'F');
    dest_test::ClearChainList();
    const std::wstring dest = drive.Folder(L"bk");
    ASSERT_EQ(0u, dest_test::Link(dest));
    AddSession(dest, 1, L"Full");
    AddSession(dest, 2, L"Full");
    AddSession(dest, 3, L"Incremental");
    const NET_CONN_INFO record = dest_test::Rec(dest);
    std::vector<std::wstring> out;
    EXPECT_EQ(kReclaimNoFullSession, QxGetAllFullSessPath(out, &record, false, true));
    EXPECT_TRUE(out.empty());
}

TEST(ReclaimBinding, WithoutBlockStoreNothingNeedsAScanAndHoleFilesSucceedQuietly) {
    FakeStore* none = nullptr;
    IUIBlockStore* previous = SetBlockStoreEntryForTesting(none);
    // The real library is not installed in the test's installation folder.
    EXPECT_FALSE(QxIsSessNeedScan(L"E:\\bk\\VStore\\S0000000001"));
    EXPECT_EQ(0u, QxCreateSessHoleFile(L"E:\\bk\\VStore\\S0000000001"));
    EXPECT_EQ(0xA1000057u, QxCreateSessHoleFile(nullptr));
    SetBlockStoreEntryForTesting(previous);
}

// ---- Starting the scan program ----------------------------------------------

std::string Md5Hex(const std::string& bytes) {
    uint8_t d[plat::kMd5Size];
    plat::Md5(bytes.data(), bytes.size(), d);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

class ScanStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string install = share_test::InstallEnvironment::install;
        ::mkdir((install + "/BIN").c_str(), 0755);
        program = install + "/BIN/JobEngine.exe";
        // Linked, not copied: the program finds its libraries beside its real file.
        const std::string built = nox_test::ProgramFolder() + "/ScanProgramProbe";
        ASSERT_EQ(0, ::access(built.c_str(), X_OK)) << "the scan program stand-in is built beside the test";
        ::unlink(program.c_str());
        ASSERT_EQ(0, ::symlink(built.c_str(), program.c_str()));
        work = nox_test::MakeTempFolder("scan");
        release = work + "/release";
        ::setenv("NOX_JOBENGINE_HOLD", release.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("NOX_JOBENGINE_HOLD");
        ::unsetenv("NOX_JOBENGINE_EXPECT_PASSWORD_MD5");
    }
    std::string program, work, release;
};

TEST_F(ScanStartTest, ThePasswordReachesTheProgramThroughItsInputAndNeverItsCommandLine) {
    const std::wstring password = L"p4ss w\u00f6rd \"x\"";
    ::setenv("NOX_JOBENGINE_EXPECT_PASSWORD_MD5", Md5Hex(plat::ToUtf16LeBytes(password)).c_str(), 1);
    const NET_CONN_INFO record = dest_test::Rec(L"/srv/backup dest", L"backup user", password, L"DOM");
    const std::wstring temp = plat::FromUtf8(work + "/tmp folder");

    DWORD pid = 0;
    ASSERT_EQ(0u, QxScanSession4ReclaimHole(&record, temp.c_str(), &pid));
    ASSERT_NE(0u, pid);
    // Until the child has run the program, /proc shows the test's own command line.
    std::string cmdline;
    for (int i = 0; i < 1000; ++i) {
        cmdline = nox_test::ReadHostFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.compare(0, program.size(), program) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    nox_test::WriteHostFile(release, "");
    DWORD exitCode = 99;
    ASSERT_EQ(0u, plat::WaitProcess(pid, &exitCode));
    EXPECT_EQ(0u, exitCode);

    const std::string expected = program + std::string("\0/Dest2Rec\0/srv/backup dest\0/Temp2Rec\0", 38) +
                                 plat::ToUtf8(temp) + std::string("\0/DestUsr\0backup user\0", 22);
    EXPECT_EQ(expected, cmdline) << "each value, spaces and all, is one argument";
    EXPECT_EQ(std::string::npos, cmdline.find("p4ss")) << "the password is not on the command line";

    const std::string report = nox_test::ReadHostFile(work + "/tmp folder/ReclaimScan.report");
    EXPECT_NE(std::string::npos, report.find("Dest2Rec=/srv/backup dest\n")) << report;
    EXPECT_NE(std::string::npos, report.find("DestUsr=backup user\n")) << report;
    EXPECT_NE(std::string::npos, report.find("PasswordChars=" + std::to_string(password.size()) + "\n")) << report;
    EXPECT_NE(std::string::npos, report.find("PasswordMatches=1\n")) << "the program read the password from its input";
    EXPECT_EQ(std::string::npos, report.find("p4ss"));
    share_test::ExpectNotLogged({password, L"p4ss"});
    EXPECT_TRUE(share_test::LogsContain(L"/DestUsr \"backup user\"")) << "the command line is logged without it";
}

TEST_F(ScanStartTest, TheDefaultTemporaryFolderLiesUnderTheInstallation) {
    ::unsetenv("NOX_JOBENGINE_HOLD");
    const NET_CONN_INFO record = dest_test::Rec(L"/srv/b", L"u", L"");
    DWORD pid = 0;
    ASSERT_EQ(0u, QxScanSession4ReclaimHole(&record, nullptr, &pid));
    DWORD exitCode = 99;
    ASSERT_EQ(0u, plat::WaitProcess(pid, &exitCode));
    EXPECT_EQ(0u, exitCode);
    const std::string report =
        nox_test::ReadHostFile(share_test::InstallEnvironment::install + "/BIN/temp/ReclaimScan.report");
    EXPECT_NE(std::string::npos, report.find("PasswordChars=0\n")) << report;
}

TEST_F(ScanStartTest, AFailedStartIsReturnedAndLogsNoPassword) {
    ASSERT_EQ(0, ::unlink(program.c_str()));
    const NET_CONN_INFO record = dest_test::Rec(L"/srv/b", L"u", L"Sh0uld-n0t-leak");
    DWORD pid = 77;
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), QxScanSession4ReclaimHole(&record, nullptr, &pid));
    EXPECT_EQ(77u, pid);
    EXPECT_TRUE(share_test::LogsContain(L"Failed to create session scan process."));
    share_test::ExpectNotLogged({L"Sh0uld-n0t-leak"});
    EXPECT_EQ(0x80070057u, QxScanSession4ReclaimHole(nullptr, nullptr, nullptr));
}

}  // namespace
