// The session exports: the chain checks a backup job makes before it writes an
// incremental session (disk format, encryption, the recorded last session),
// and the emptiness checks of a destination and of its chain.
#include <gtest/gtest.h>

#include "Errors.h"
#include "HostServices/DataCipher.h"
#include "HostServices/ProductSettings.h"
#include "SessFixtures.h"
#include "Sessions/QorSession.h"

using namespace sess_fix;

namespace {

constexpr const wchar_t* kMachineKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\QxBackupDll";
constexpr const wchar_t* kVmKeys = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\vSphereVMInstUUID";

class SessionExportsTest : public TwoFolderChain {
protected:
    void SetUp() override {
        TwoFolderChain::SetUp();
        QxSetJobCrashed(0, 0);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kVmKeys);
        DeleteRecordedGuid();
    }
    void TearDown() override {
        QxSetJobCrashed(0, 0);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kVmKeys);
        DeleteRecordedGuid();
    }
    static void DeleteRecordedGuid() {
        plat::RegKey k;
        if (k.Open(HKEY_LOCAL_MACHINE, kMachineKey, KEY_ALL_ACCESS) == 0) RegDeleteValueW(k.get(), kSessGuidValueName);
    }
    std::wstring AddWith(const std::wstring& folder, DWORD number, const std::wstring& compress,
                         const std::wstring& encType = L"0", const std::wstring& hash = L"") {
        BackupInfoRecord r = SessRecord(number);
        r.BackupDetail.CompressType = compress;
        r.BackupDetail.EncryptType = encType;
        r.BackupDetail.EncryptPasswordHash = hash;
        return AddSess(folder, number, &r);
    }
    static ENC_INFO Enc(uint16_t lib, uint8_t alg, const wchar_t* password) {
        ENC_INFO e{};
        std::wcsncpy(e.szPassword, password, 23);
        e.wEncLib = lib;
        e.byEncAlg = alg;
        return e;
    }
    static std::wstring Md5(const wchar_t* text) {
        std::wstring h;
        CalcMD5Hex(text, h);
        return h;
    }
};

TEST_F(SessionExportsTest, DiskFormatChangesOnlyWhenCompressionIsSwitchedOnOrOff) {
    const NET_CONN_INFO conn = Conn(a_);
    // No session yet: nothing changed, and that is an answer.
    SetLastError(99);
    EXPECT_FALSE(IsVhdFormatChanged(&conn, 6));
    EXPECT_EQ(0u, GetLastError());
    struct Case {
        const wchar_t* last;
        DWORD current;
        BOOL changed;
    } cases[] = {{L"6", 9, FALSE}, {L"0", 1, TRUE}, {L"1", 0, TRUE}, {L"0", 0, FALSE}, {L"", 0, FALSE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.last));
        AddWith(b_, 4, c.last);
        SetLastError(99);
        EXPECT_EQ(c.changed, IsVhdFormatChanged(&conn, c.current));
        EXPECT_EQ(0u, GetLastError());
    }
}

TEST_F(SessionExportsTest, TheCrashedSessionIsNeverTheBase) {
    const NET_CONN_INFO conn = Conn(b_);
    AddWith(a_, 1, L"6", L"65537", Md5(L"pw"));
    AddWith(b_, 2, L"0", L"0");  // written by the job that crashed
    ASSERT_EQ(0u, QxSetJobCrashed(1, 2));
    EXPECT_FALSE(IsVhdFormatChanged(&conn, 9));
    const ENC_INFO enc = Enc(1, 1, L"pw");
    EXPECT_EQ(0u, IsEncInfoChanged(&conn, &enc));
    ASSERT_EQ(0u, QxSetJobCrashed(0, 2));  // flag cleared: the session counts again
    EXPECT_TRUE(IsVhdFormatChanged(&conn, 9));
    EXPECT_EQ(2u, IsEncInfoChanged(&conn, &enc));
    // A session without its information file gives way to the older one.
    ASSERT_EQ(0u, plat::Fs().Delete(Join(Join(b_, SessRel(2)), L"BackupInfo.XML")));
    EXPECT_FALSE(IsVhdFormatChanged(&conn, 9));
}

TEST_F(SessionExportsTest, EncryptionChanges) {
    const NET_CONN_INFO conn = Conn(a_);
    AddWith(b_, 3, L"0", L"65537", Md5(L"secret1"));
    struct Case {
        uint16_t lib;
        uint8_t alg;
        const wchar_t* password;
        DWORD answer;
    } cases[] = {
        {1, 1, L"secret1", 0}, {1, 1, L"secret2", 1}, {1, 2, L"secret1", 2}, {2, 1, L"secret2", 2}, {0, 0, L"", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.password));
        const ENC_INFO e = Enc(c.lib, c.alg, c.password);
        SetLastError(99);
        EXPECT_EQ(c.answer, IsEncInfoChanged(&conn, &e));
        EXPECT_EQ(0u, GetLastError());
    }
    // The stored hash is compared without case; type 0 compares the empty text.
    AddWith(b_, 4, L"0", L"65537", plat::ToUpper(Md5(L"secret1")));
    ENC_INFO e = Enc(1, 1, L"secret1");
    EXPECT_EQ(0u, IsEncInfoChanged(&conn, &e));
    AddWith(b_, 5, L"0", L"0", L"");
    e = Enc(0, 0, L"ignored");
    EXPECT_EQ(0u, IsEncInfoChanged(&conn, &e));
}

TEST_F(SessionExportsTest, AFailedCheckIsAnErrorNotUnchanged) {
    const NET_CONN_INFO conn = Conn(a_);
    AddWith(b_, 3, L"6", L"65537", Md5(L"pw"));
    const ENC_INFO same = Enc(1, 1, L"pw");
    ASSERT_EQ(0u, IsEncInfoChanged(&conn, &same));
    ASSERT_FALSE(IsVhdFormatChanged(&conn, 6));

    // Both checks answer "changed" (the encryption check: 2) and leave the code.
    const auto bothFailWith = [&](DWORD code) {
        SetLastError(0);
        EXPECT_TRUE(IsVhdFormatChanged(&conn, 6));
        EXPECT_EQ(code, GetLastError());
        SetLastError(0);
        EXPECT_EQ(2u, IsEncInfoChanged(&conn, &same));
        EXPECT_EQ(code, GetLastError());
    };

    // An information file that cannot be parsed.
    const std::wstring info = Join(Join(b_, SessRel(3)), L"BackupInfo.XML");
    ASSERT_EQ(0u, plat::WriteFileAtomic(info, "<BackupInfo Version=\"2.1\"><BackupDetail"));
    {
        SCOPED_TRACE("unparsable information file");
        bothFailWith(ERROR_INVALID_DATA);
    }

    // A disk error while looking for the information file.
    AddWith(b_, 3, L"6", L"65537", Md5(L"pw"));
    {
        SCOPED_TRACE("read fault");
        ReadFaultFs faults(L"BackupInfo.XML", ERROR_READ_FAULT);
        bothFailWith(ERROR_READ_FAULT);
    }
    // Missing arguments are failures too.
    SetLastError(0);
    EXPECT_TRUE(IsVhdFormatChanged(nullptr, 6));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(2u, IsEncInfoChanged(&conn, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // An unreachable destination.
    const NET_CONN_INFO gone = Conn(L"S:\\Gone");
    EXPECT_EQ(2u, IsEncInfoChanged(&gone, &same));
    EXPECT_NE(0u, GetLastError());
}

TEST_F(SessionExportsTest, IncrementalMayContinueOnlyTheRecordedSession) {
    // No session with its information file: no.
    AddSess(a_, 1, nullptr);
    EXPECT_FALSE(QxCheckIncBackupCanBeDone(a_, nullptr));
    const std::wstring sess2 = AddSess(b_, 2);
    const std::wstring guid2 = SessRecord(2).BackupDetail.SessGuid;
    // Nothing recorded: yes.
    EXPECT_TRUE(QxCheckIncBackupCanBeDone(a_, nullptr));
    std::wstring path = L"unchanged";
    EXPECT_EQ(1u, QxGetLastIncBackupPath(a_, path));
    EXPECT_EQ(L"unchanged", path);

    ASSERT_EQ(0u, QxRecordSessGuid(plat::ToUpper(guid2), nullptr));
    EXPECT_TRUE(QxCheckIncBackupCanBeDone(a_, nullptr));  // equal without case
    ASSERT_EQ(0u, QxGetLastIncBackupPath(a_, path));
    EXPECT_EQ(sess2, path);
    // A newer session the machine did not record: no.
    AddSess(b_, 3);
    EXPECT_FALSE(QxCheckIncBackupCanBeDone(a_, nullptr));
    path = L"unchanged";
    EXPECT_EQ(0u, QxGetLastIncBackupPath(a_, path));
    EXPECT_EQ(L"unchanged", path);

    // A virtual machine has its own record; the machine's stays.
    const wchar_t* vm = L"564d1f2a-0000-0000-0000-000000000001";
    ASSERT_EQ(0u, QxRecordSessGuid(SessRecord(3).BackupDetail.SessGuid, vm));
    EXPECT_TRUE(QxCheckIncBackupCanBeDone(a_, vm));
    EXPECT_FALSE(QxCheckIncBackupCanBeDone(a_, nullptr));
    plat::RegKey k;
    ASSERT_EQ(0, k.Open(HKEY_LOCAL_MACHINE, kMachineKey));
    std::wstring recorded;
    ASSERT_EQ(0, plat::RegGetString(k.get(), kSessGuidValueName, &recorded));
    EXPECT_EQ(plat::ToUpper(guid2), recorded);
    // A UUID is one key name: it never reaches another key.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxRecordSessGuid(guid2, L"..\\..\\QxBackupDll"));
    EXPECT_FALSE(QxCheckIncBackupCanBeDone(a_, L"x\\y"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(SessionExportsTest, EmptyDestinationAndChainChecks) {
    const NET_CONN_INFO connA = Conn(a_);
    const NET_CONN_INFO connB = Conn(b_);
    SetLastError(99);
    EXPECT_TRUE(QxCheckDestEmpty(&connA));
    EXPECT_NE(0u, GetLastError());  // no index files: the listing's code
    EXPECT_FALSE(QxCheckDestChainContainSess(&connB));
    // Index files whose sessions have no information file still count as empty.
    AddSess(a_, 1, nullptr);
    EXPECT_TRUE(QxCheckDestEmpty(&connA));
    EXPECT_EQ(0u, GetLastError());
    EXPECT_FALSE(QxCheckDestChainContainSess(&connB));
    AddSess(a_, 2);
    EXPECT_FALSE(QxCheckDestEmpty(&connA));
    EXPECT_TRUE(QxCheckDestEmpty(&connB));  // only the one folder is looked at
    EXPECT_TRUE(QxCheckDestChainContainSess(&connB));
    EXPECT_FALSE(QxCheckDestEmpty(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    const NET_CONN_INFO gone = Conn(L"S:\\Gone");
    EXPECT_FALSE(QxCheckDestEmpty(&gone));
    EXPECT_NE(0u, GetLastError());
}

TEST_F(SessionExportsTest, OsFactsOfASession) {
    const std::wstring sess = AddSess(a_, 4);
    GRT_OS_INFO info{9, 9, 9, 9};
    // No "AdrConfigure.xml": the reader's open code, the fields zero.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), QxGetGrtOSInfo(b_, 4, &info));
    EXPECT_EQ(0u, info.dwMajorVersion + info.dwMinorVersion + info.dwBuildNumber + info.dwProcessorArchitecture);
    ASSERT_EQ(0u, plat::WriteFileAtomic(Join(sess, L"AdrConfigure.xml"),
                                        "<Adr BackupType=\"1\"><SystemInfo ProcessorArchitecture=\"9\" "
                                        "MajorVersion=\"10\" MinorVersion=\"2\" BuildNumber=\"17763\"/></Adr>"));
    ASSERT_EQ(0u, QxGetGrtOSInfo(b_, 4, &info));
    EXPECT_EQ(10u, info.dwMajorVersion);
    EXPECT_EQ(2u, info.dwMinorVersion);
    EXPECT_EQ(17763u, info.dwBuildNumber);
    EXPECT_EQ(9u, info.dwProcessorArchitecture);
    EXPECT_NE(0u, QxGetGrtOSInfo(b_, 5, &info));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxGetGrtOSInfo(b_, 4, nullptr));
}

}  // namespace
