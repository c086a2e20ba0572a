#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>

#include "FaultFs.h"
#include "Ini.h"
#include "KeyStore/PasswordManagement.h"
#include "KeyStoreTestSupport.h"

using namespace plat;
using nox_test::AddTestPassword;
using nox_test::KeyStoreInstall;
using nox_test::StoredPassword;
using nox_test::TestGuid;
using nox_test::TestPassword;

namespace {

uint32_t U32(const std::string& b, size_t off) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
uint16_t U16(const std::string& b, size_t off) {
    uint16_t v = 0;
    std::memcpy(&v, b.data() + off, 2);
    return v;
}

void SetInstallDate(DWORD value) {
    RegKey k;
    ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"));
    ASSERT_EQ(ERROR_SUCCESS, RegSetDword(k.get(), L"InstallDate", value));
}

}  // namespace

TEST(KeyStore, NewStoreLayoutAndDuplicateAdds) {
    KeyStoreInstall inst;
    EXPECT_FALSE(inst.Exists());
    ASSERT_EQ(0u, AddTestPassword(1));
    std::string b = inst.Bytes();
    ASSERT_EQ(640u, b.size());
    EXPECT_EQ(0x464D4B4Eu, U32(b, 0));
    EXPECT_EQ(1u, U16(b, 4));
    EXPECT_EQ(1u, U32(b, 6));
    EXPECT_EQ(512u, U32(b, 10));
    EXPECT_EQ(640u, U32(b, 14));
    EXPECT_EQ(24u, U32(b, 20));
    EXPECT_GT(U16(b, 18), 0u);
    EXPECT_EQ(128u, U32(b, 512));
    EXPECT_EQ(0u, U16(b, 516));
    const GUID g = TestGuid(1);
    EXPECT_EQ(0, std::memcmp(b.data() + 518, &g, 16));
    EXPECT_LE(U16(b, 534), 104u);
    // Neither the password nor the account's appear in the file.
    EXPECT_EQ(std::string::npos, b.find(ToUtf16LeBytes(TestPassword(1))));
    EXPECT_EQ(std::string::npos, b.find(ToUtf16LeBytes(L"Svc-pw1")));
    struct stat st;
    ASSERT_EQ(0, ::stat(inst.HostPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    ASSERT_EQ(0u, AddTestPassword(1));  // already stored: success, nothing written
    EXPECT_EQ(b, inst.Bytes());
    EXPECT_EQ(TestPassword(1), StoredPassword(TestGuid(1)));
    DWORD rc = 0;
    EXPECT_EQ(L"", StoredPassword(TestGuid(2), &rc));
    EXPECT_EQ(kKmNoPassword, rc);
}

TEST(KeyStore, RemoveMarksAndShrinkRewritesKeepingABackup) {
    KeyStoreInstall inst;
    for (unsigned n = 1; n <= 3; ++n) ASSERT_EQ(0u, AddTestPassword(n));
    ASSERT_EQ(0u, QxRemoveSessPwdInKeyMgmtDB(TestGuid(2)));
    const std::string before = inst.Bytes();
    ASSERT_EQ(512u + 3 * 128, before.size());
    EXPECT_EQ(3u, U32(before, 6));
    EXPECT_EQ(1u, U16(before, 512 + 128 + 4) & 1);
    DWORD rc = 0;
    StoredPassword(TestGuid(2), &rc);
    EXPECT_EQ(kKmNoPassword, rc);
    EXPECT_EQ(kKmRemoveFailed, QxRemoveSessPwdInKeyMgmtDB(TestGuid(2)));  // deleted records are not loaded
    EXPECT_EQ(kKmRemoveFailed, QxRemoveSessPwdInKeyMgmtDB(TestGuid(9)));
    EXPECT_EQ(before, inst.Bytes());

    ASSERT_EQ(0u, QxShrinkKeyMgmtDBFile());
    const std::string after = inst.Bytes();
    EXPECT_EQ(512u + 2 * 128, after.size());
    EXPECT_EQ(2u, U32(after, 6));
    EXPECT_EQ(before, inst.Bytes(".bak"));
    EXPECT_FALSE(inst.Exists(".tmp"));
    EXPECT_EQ(TestPassword(1), StoredPassword(TestGuid(1)));
    EXPECT_EQ(TestPassword(3), StoredPassword(TestGuid(3)));
    // The removed GUID can be stored again after the rewrite.
    ASSERT_EQ(0u, AddTestPassword(2));
    EXPECT_EQ(TestPassword(2), StoredPassword(TestGuid(2)));
}

TEST(KeyStore, DamagedOrShortFilesAreReportedNotReplaced) {
    KeyStoreInstall inst;
    ASSERT_EQ(0u, AddTestPassword(1));
    ASSERT_EQ(0u, AddTestPassword(2));
    const std::string good = inst.Bytes();
    struct Damage {
        const char* what;
        std::string bytes;
    };
    std::vector<Damage> cases;
    cases.push_back({"empty", ""});
    cases.push_back({"short header", good.substr(0, 300)});
    cases.push_back({"header only, counting records", good.substr(0, 512)});
    cases.push_back({"cut record", good.substr(0, 700)});
    std::string m = good;
    m[0] = 'X';
    cases.push_back({"magic", m});
    m = good;
    std::memset(&m[6], 0x7F, 4);
    cases.push_back({"count", m});
    m = good;
    std::memset(&m[18], 0xFF, 2);
    cases.push_back({"master key length", m});
    m = good;
    m[30] ^= 0x55;
    cases.push_back({"master key bytes", m});
    m = good;
    std::memset(&m[512], 0, 4);
    cases.push_back({"record length 0", m});
    m = good;
    m[512 + 128 + 40] ^= 0x01;
    cases.push_back({"record cipher text", m});
    for (const Damage& d : cases) {
        ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(FromUtf8(inst.HostPath()), d.bytes, 0600)) << d.what;
        DWORD rc = 0;
        EXPECT_EQ(L"", StoredPassword(TestGuid(1), &rc)) << d.what;
        EXPECT_EQ(kKmCannotOpen, rc) << d.what;
        EXPECT_EQ(kKmCannotOpen, AddTestPassword(3)) << d.what;
        EXPECT_EQ(d.bytes, inst.Bytes()) << d.what << ": the file must stay as it was";
    }
    ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(FromUtf8(inst.HostPath()), good, 0600));
    EXPECT_EQ(TestPassword(2), StoredPassword(TestGuid(2)));
}

TEST(KeyStore, ForeignMachineStateIsSetAsideOnAdd) {
    KeyStoreInstall inst;
    SetInstallDate(1300000000);
    ASSERT_EQ(0u, AddTestPassword(1));
    const std::string first = inst.Bytes();
    SetInstallDate(1400000000);  // as after a new installation of the OS
    DWORD rc = 0;
    StoredPassword(TestGuid(1), &rc);
    EXPECT_EQ(kKmInactive, rc);
    EXPECT_EQ(kKmInactive, QxRemoveSessPwdInKeyMgmtDB(TestGuid(1)));
    EXPECT_EQ(first, inst.Bytes());
    ASSERT_EQ(0u, AddTestPassword(2));
    EXPECT_EQ(first, inst.Bytes(".0.bak"));
    EXPECT_EQ(TestPassword(2), StoredPassword(TestGuid(2)));
    StoredPassword(TestGuid(1), &rc);
    EXPECT_EQ(kKmNoPassword, rc);
    SetInstallDate(1500000000);
    ASSERT_EQ(0u, AddTestPassword(3));
    EXPECT_TRUE(inst.Exists(".1.bak"));
}

TEST(KeyStore, BuffersGuidTextsAndLimits) {
    KeyStoreInstall inst;
    ASSERT_EQ(0u, AddTestPassword(1));
    const std::wstring pw = TestPassword(1);
    std::vector<wchar_t> buf(pw.size() + 1, L'#');
    DWORD size = static_cast<DWORD>(pw.size());
    EXPECT_EQ(kKmBufferTooSmall, QxGetSessPwdFromKeyMgmtDB(buf.data(), &size, TestGuid(1)));
    EXPECT_EQ(pw.size() + 1, size);
    EXPECT_EQ(L'#', buf[0]);
    ASSERT_EQ(0u, QxGetSessPwdFromKeyMgmtDB(buf.data(), &size, TestGuid(1)));
    EXPECT_EQ(pw, std::wstring(buf.data()));
    EXPECT_EQ(kKmInvalidParameter, QxGetSessPwdFromKeyMgmtDB(buf.data(), nullptr, TestGuid(1)));

    const std::wstring text = CMKeyMgrCommon::GUID2WStr(TestGuid(1));
    EXPECT_EQ(38u, text.size());
    size = static_cast<DWORD>(buf.size());
    ASSERT_EQ(0u, QxGetSessPwdFromKeyMgmtDBEx(buf.data(), &size, text.c_str()));
    std::wstring lower = ToLower(text);
    size = static_cast<DWORD>(buf.size());
    EXPECT_EQ(0u, QxGetSessPwdFromKeyMgmtDBEx(buf.data(), &size, lower.c_str()));
    for (const wchar_t* bad : {L"", L"5e550001-1234-5678-a1a2-a3a4a5a6a7a8", L"{5e550001-1234-5678-a1a2-a3a4a5a6a7a}",
                               L"{5e550001-1234-5678-a1a2-a3a4a5a6a7ag}", L"{5e550001+1234-5678-a1a2-a3a4a5a6a7a8}"}) {
        size = static_cast<DWORD>(buf.size());
        EXPECT_EQ(kKmNoPassword, QxGetSessPwdFromKeyMgmtDBEx(buf.data(), &size, bad));
        EXPECT_EQ(kKmRemoveFailed, QxRemoveSessPwdInKeyMgmtDBEx(bad));
    }
    EXPECT_EQ(87u, QxGetSessPwdFromKeyMgmtDBEx(buf.data(), &size, nullptr));
    EXPECT_EQ(kKmInvalidParameter, QxRemoveSessPwdInKeyMgmtDBEx(nullptr));
    ASSERT_EQ(0u, QxRemoveSessPwdInKeyMgmtDBEx(text.c_str()));

    // 31 characters fit a record; 32 do not.
    const std::wstring longest(31, L'x'), tooLong(32, L'y');
    EXPECT_EQ(0u, QxAddSessPwdIntoKeyMgmtDB(TestGuid(5), longest.c_str(), 31));
    EXPECT_EQ(kKmStoreFailed, QxAddSessPwdIntoKeyMgmtDB(TestGuid(6), tooLong.c_str(), 32));
    EXPECT_EQ(longest, StoredPassword(TestGuid(5)));

    // The list form reads through a buffer of 24 characters.
    const std::wstring p23(23, L'k');
    ASSERT_EQ(0u, QxAddSessPwdIntoKeyMgmtDB(TestGuid(7), p23.c_str(), 23));
    std::vector<SessPwdItem> items(4);
    items[0].sessionGuid = CMKeyMgrCommon::GUID2WStr(TestGuid(7));
    items[1].sessionGuid = CMKeyMgrCommon::GUID2WStr(TestGuid(5));
    items[2].sessionGuid = L"not a guid";
    items[3].sessionGuid = CMKeyMgrCommon::GUID2WStr(TestGuid(8));
    ASSERT_EQ(0u, QxGetMultiSessPwdFromKeyMgmtDB(items));
    EXPECT_TRUE(items[0].found);
    EXPECT_EQ(p23, items[0].password);
    EXPECT_FALSE(items[1].found);  // 31 characters do not fit 24
    EXPECT_FALSE(items[2].found);
    EXPECT_FALSE(items[3].found);

    wchar_t pathBuf[8];
    size = 8;
    EXPECT_EQ(kKmBufferTooSmall, QxGetKeyMgmtDBPath(pathBuf, &size));
    EXPECT_EQ(inst.store.size() + 1, size);
    std::vector<wchar_t> full(size);
    ASSERT_EQ(0u, QxGetKeyMgmtDBPath(full.data(), &size));
    EXPECT_EQ(inst.store, std::wstring(full.data()));
    EXPECT_EQ(kKmInvalidParameter, QxGetKeyMgmtDBPath(full.data(), nullptr));
}

TEST(KeyStore, AccountNameCaseFollowsKeyMgmtIni) {
    KeyStoreInstall inst;
    KeyStoreInstall::SetAccount(L"admin", L"Pw-1");
    ASSERT_EQ(0u, AddTestPassword(1));
    KeyStoreInstall::SetAccount(L"ADMIN", L"Pw-1");
    EXPECT_EQ(TestPassword(1), StoredPassword(TestGuid(1)));
    KeyStoreInstall::SetAccount(L"ADMIN", L"PW-1");  // the password keeps its case
    DWORD rc = 0;
    StoredPassword(TestGuid(1), &rc);
    EXPECT_EQ(kKmCannotOpen, rc);

    const std::wstring ini = FromUtf8(inst.install) + L"\\Configuration\\KeyMgmt.ini";
    ASSERT_EQ(ERROR_SUCCESS, WritePrivateProfileString(L"Common", L"CaseSensitive", L"1", ini));
    KeyStoreInstall::SetAccount(L"admin", L"Pw-1");
    StoredPassword(TestGuid(1), &rc);
    EXPECT_EQ(kKmCannotOpen, rc);  // that store was written with the name upper-cased
    KeyStoreInstall::SetAccount(L"ADMIN", L"Pw-1");
    EXPECT_EQ(TestPassword(1), StoredPassword(TestGuid(1)));

    // A store written while names are compared with case opens only under that case.
    ASSERT_EQ(0, ::unlink(inst.HostPath().c_str()));
    KeyStoreInstall::SetAccount(L"admin", L"Pw-1");
    ASSERT_EQ(0u, AddTestPassword(2));
    KeyStoreInstall::SetAccount(L"ADMIN", L"Pw-1");
    StoredPassword(TestGuid(2), &rc);
    EXPECT_EQ(kKmCannotOpen, rc);
    ASSERT_EQ(ERROR_SUCCESS, WritePrivateProfileString(L"Common", L"CaseSensitive", L"", ini));
    StoredPassword(TestGuid(2), &rc);
    EXPECT_EQ(kKmCannotOpen, rc);
    KeyStoreInstall::SetAccount(L"admin", L"Pw-1");
    StoredPassword(TestGuid(2), &rc);
    EXPECT_EQ(kKmCannotOpen, rc);  // "admin" is upper-cased again now
}

TEST(KeyStore, AddGetAndRemoveAcrossProcesses) {
    KeyStoreInstall inst;
    auto inChild = [](auto fn) { return nox_test::WaitChild(nox_test::RunInChild(fn)); };
    ASSERT_EQ(0, inChild([] { return static_cast<int>(AddTestPassword(1) | AddTestPassword(2)); }));
    EXPECT_EQ(TestPassword(1), StoredPassword(TestGuid(1)));
    EXPECT_EQ(TestPassword(2), StoredPassword(TestGuid(2)));
    ASSERT_EQ(0u, QxRemoveSessPwdInKeyMgmtDB(TestGuid(1)));
    EXPECT_EQ(0, inChild([] {
                  DWORD rc = 0;
                  StoredPassword(TestGuid(1), &rc);
                  return rc == kKmNoPassword && StoredPassword(TestGuid(2)) == TestPassword(2) ? 0 : 1;
              }));

    // While one process holds the store, another cannot open it.
    IPasswordManagement* held = nullptr;
    ASSERT_EQ(0u, CreatePasswordManagementSmart(&held, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, inChild([] {
                  DWORD rc = 0;
                  StoredPassword(TestGuid(2), &rc);
                  return rc == kKmCannotOpen ? 0 : 1;
              }));
    held->Release();
    EXPECT_EQ(0, inChild([] { return StoredPassword(TestGuid(2)) == TestPassword(2) ? 0 : 1; }));
}

TEST(KeyStore, StoreObjectCodes) {
    KeyStoreInstall inst;
    LONG err = 0;
    EXPECT_EQ(nullptr, CreatePasswordManagementEx(nullptr, L"u", L"p", &err, nullptr));
    EXPECT_EQ(kPmCannotCreate, err);
    IPasswordManagement* pm = CreatePasswordManagement(inst.store.c_str(), L"svc", L"Svc-pw1", nullptr);
    ASSERT_NE(nullptr, pm);
    EXPECT_EQ(0, pm->ValidateMasterKey());
    const std::wstring pw = L"secret";
    EXPECT_EQ(0, pm->AddPassword(TestGuid(1), pw.c_str(), 6));
    EXPECT_EQ(kPmGuidExists, pm->AddPassword(TestGuid(1), pw.c_str(), 6));
    wchar_t buf[8];
    DWORD size = 6;
    EXPECT_EQ(kPmBufferTooSmall, pm->GetPassword(TestGuid(1), buf, &size));
    EXPECT_EQ(7u, size);
    EXPECT_EQ(0, pm->GetPassword(TestGuid(1), buf, &size));
    EXPECT_EQ(kPmNotFound, pm->GetPassword(TestGuid(2), buf, &size));
    EXPECT_EQ(kPmNotFound, pm->RemovePassword(TestGuid(2)));
    EXPECT_EQ(0, pm->RemovePassword(TestGuid(1)));
    EXPECT_EQ(kPmGuidExists, pm->AddPassword(TestGuid(1), pw.c_str(), 6));  // blocked until reopened
    EXPECT_EQ(kPmNullCallback, pm->EnumPasswords(nullptr));
    pm->Release();
    // Another account cannot open it.
    EXPECT_EQ(nullptr, CreatePasswordManagementEx(inst.store.c_str(), L"svc", L"other", &err, nullptr));
    EXPECT_EQ(kPmReadFailed, err);
}
