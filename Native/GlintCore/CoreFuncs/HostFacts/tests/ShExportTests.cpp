// The scheduled export settings (counts carried over, enable and reset,
// writers of several processes) and the error texts for job logs.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "Files.h"
#include "HostFacts/ShExport.h"
#include "Ini.h"
#include "KernelObjects.h"
#include "tests/ShareTestSupport.h"

namespace {

[[maybe_unused]] auto* const g_install = ::testing::AddGlobalTestEnvironment(new share_test::InstallEnvironment);

std::wstring CfgFile() {
    return plat::FromUtf8(share_test::InstallEnvironment::install) + L"/Configuration/SHExportCfg.ini";
}
std::wstring Value(const wchar_t* key) { return plat::GetPrivateProfileString(L"SHEXPORT", key, L"<none>", CfgFile()); }

struct Mgr {
    Mgr() { EXPECT_EQ(0u, CreateIQxExportMgr(&log, &p)); }
    ~Mgr() {
        if (p) p->Release();
    }
    CModuleLog log{L"CoreFuncs"};
    IQxExportMgr* p = nullptr;
};

class ShExportTest : public ::testing::Test {
protected:
    void SetUp() override { (void)DeleteFileW(CfgFile()); }  // none there is the usual case
};

TEST_F(ShExportTest, AFreshInstallationStartsCountingAtOne) {
    Mgr m;
    ASSERT_NE(nullptr, m.p);
    EXPECT_EQ(0u, m.p->AddSuccedBackupNum());
    EXPECT_EQ(L"1", Value(L"BackupNum"));
    EXPECT_EQ(0u, m.p->AddSuccedBackupNum());
    EXPECT_EQ(L"2", Value(L"BackupNum"));
}

TEST_F(ShExportTest, MeetingTheNumberConsumesItAndSurplusCarriesOver) {
    Mgr m;
    EXPECT_EQ(0u, m.p->CheckBackupNumMeet(3)) << "no count yet";
    ASSERT_EQ(0u, plat::WritePrivateProfileString(L"SHEXPORT", L"BackupNum", L"5", CfgFile()));
    EXPECT_EQ(1u, m.p->CheckBackupNumMeet(3));
    EXPECT_EQ(L"2", Value(L"BackupNum"));
    EXPECT_EQ(0u, m.p->CheckBackupNumMeet(3));
    EXPECT_EQ(0u, GetLastError());
    EXPECT_EQ(L"2", Value(L"BackupNum"));
    EXPECT_EQ(87u, m.p->CheckBackupNumMeet(0));
    ASSERT_EQ(0u, plat::WritePrivateProfileString(L"SHEXPORT", L"BackupNum", L"-4", CfgFile()));
    EXPECT_EQ(0u, m.p->CheckBackupNumMeet(3)) << "a damaged negative count has met nothing";
    EXPECT_EQ(L"-4", Value(L"BackupNum"));
}

TEST_F(ShExportTest, DisablingResetsTheCountAndEnablingKeepsIt) {
    Mgr m;
    ASSERT_EQ(0u, plat::WritePrivateProfileString(L"SHEXPORT", L"BackupNum", L"7", CfgFile()));
    EXPECT_EQ(0u, m.p->EnableShExp(1));
    EXPECT_EQ(L"1", Value(L"IsEnable"));
    EXPECT_EQ(L"7", Value(L"BackupNum"));
    EXPECT_EQ(0u, m.p->EnableShExp(0));
    EXPECT_EQ(L"0", Value(L"IsEnable"));
    EXPECT_EQ(L"0", Value(L"BackupNum"));
}

TEST_F(ShExportTest, CountsOfSeveralProcessesAreNotLost) {
    constexpr int kChildren = 4, kEach = 10;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c)
        children.push_back(nox_test::RunInChild([]() -> int {
            Mgr m;
            for (int i = 0; i < kEach; ++i)
                if (m.p->AddSuccedBackupNum()) return 1;
            return 0;
        }));
    for (pid_t p : children) EXPECT_EQ(0, nox_test::WaitChild(p));
    EXPECT_EQ(std::to_wstring(kChildren * kEach), Value(L"BackupNum"));
}

// A holder that died with the mutex leaves it abandoned; the next user owns it
// and must give it back, or every later user waits out the 30 seconds.
TEST_F(ShExportTest, AnAbandonedLockIsGivenBackAfterUse) {
    pid_t dead = nox_test::RunInChild([]() -> int {
        std::unique_ptr<plat::NamedMutex> m;
        if (plat::NamedMutex::Create(kShExpMutexName, true, &m)) return 1;
        _exit(0);  // dies holding it
    });
    ASSERT_EQ(0, nox_test::WaitChild(dead));
    Mgr m;  // keeps the mutex object alive across the two calls
    EXPECT_EQ(0u, m.p->AddSuccedBackupNum());
    pid_t other = nox_test::RunInChild([]() -> int {
        std::unique_ptr<plat::NamedMutex> mu;
        if (plat::NamedMutex::Create(kShExpMutexName, false, &mu)) return 2;
        const DWORD w = mu->Wait(2000);
        return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED ? 0 : 3;
    });
    EXPECT_EQ(0, nox_test::WaitChild(other));
}

DWORD FakeSource(DWORD id, wchar_t* buffer, DWORD capacity) {
    const std::wstring text = L"msg " + std::to_wstring(id);
    std::wcsncpy(buffer, text.c_str(), capacity);
    buffer[capacity - 1] = L'\0';
    return static_cast<DWORD>(std::wcslen(buffer));
}

TEST(ErrorTexts, SystemTextsCarryTheCodeWhenTheyFit) {
    wchar_t buf[256];
    EXPECT_EQ(std::wstring(L"Access is denied. (5)"), JobGetSystemErrorText(buf, 256, 5));
    // Too small for the text: the number alone; too small for that: nothing.
    EXPECT_EQ(std::wstring(L"5"), JobGetSystemErrorText(buf, 20, 5));
    EXPECT_EQ(std::wstring(L""), JobGetSystemErrorText(buf, 1, 5));
    EXPECT_EQ(std::wstring(L"-1"), JobGetSystemErrorText(buf, 3, 0xFFFFFFFFu));
}

TEST(ErrorTexts, StorageCodesAreAskedOfTheTextSourceByMessageId) {
    PFN_ErrorTextSource previous = SetErrorTextSourceForTesting(&FakeSource);
    wchar_t buf[64];
    EXPECT_EQ(std::wstring(L"msg 4098"), JobGetBlockStoreErrorText(buf, 64, 0xF0000003u));
    EXPECT_EQ(std::wstring(L"msg 4110"), JobGetBlockStoreErrorText(buf, 64, 0xF000000Fu));
    EXPECT_EQ(std::wstring(L"-268435440"), JobGetBlockStoreErrorText(buf, 64, 0xF0000010u));
    EXPECT_EQ(std::wstring(L"Access is denied. (5)"), JobGetBlockStoreErrorText(buf, 64, 5));
    const struct {
        DWORD code;
        const wchar_t* text;
    } csr[] = {{1, L"msg 4111"}, {2, L"msg 4106"}, {3, L"msg 4112"}, {9, L"msg 4294967295"}};
    for (const auto& c : csr) EXPECT_EQ(std::wstring(c.text), JobGetBlockStoreErrorText_CSR(buf, 64, c.code));
    SetErrorTextSourceForTesting(previous);
}

TEST(ErrorTexts, StorageCodesGetTheTextsOfTheInstalledLogLibrary) {
    // The Log library lies beside CoreFuncs, as in an installation.
    wchar_t buf[128];
    EXPECT_EQ(std::wstring(L"The disk image file has a wrong format."),
              JobGetBlockStoreErrorText(buf, 128, 0xF0000003u));
    EXPECT_EQ(std::wstring(L"The parent disk image does not match the child image."),
              JobGetBlockStoreErrorText_CSR(buf, 128, 2));
}

}  // namespace
