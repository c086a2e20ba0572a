#include <gtest/gtest.h>

#include "HostServices/DataCipher.h"
#include "KeyStore/PasswordManagement.h"
#include "KeyStore/SessionPassword.h"
#include "KeyStoreTestSupport.h"
#include "RecoveryCore.h"

using namespace plat;
using nox_test::KeyStoreInstall;
using nox_test::TestGuid;

namespace {

// A destination with one session whose information file carries the given hash and GUID.
std::wstring MakeSession(DWORD number, const std::wstring& hash, const std::wstring& guid) {
    const std::wstring dest = FromUtf8(nox_test::MakeTempFolder("dest"));
    const std::wstring folder = dest + Format(L"\\VStore\\S%010u", number);
    EXPECT_EQ(ERROR_SUCCESS, CreateDirectoryTree(folder));
    BackupInfoRecord record;
    record.Version = L"2.1";
    record.BackupDetail.ID = std::to_wstring(number);
    record.BackupDetail.SessGuid = guid;
    record.BackupDetail.EncryptType = L"65537";
    record.BackupDetail.EncryptPasswordHash = hash;
    EXPECT_EQ(0u, WriteBackupInfoXml(&record, (folder + L"\\BackupInfo.XML").c_str()));
    return dest;
}

}  // namespace

TEST(SessionPassword, HashOfThePasswordWithItsTerminator) {
    const std::wstring pw = L"Sess-pw \u00e4";
    std::wstring hash;
    ASSERT_EQ(0u, QxGetHashValueStringForStr(pw.c_str(), hash));  // the UTF-16 text and its zero
    const DWORD withZero = static_cast<DWORD>((pw.size() + 1) * 2);
    EXPECT_TRUE(QxValidateSessPwdByHash(pw.c_str(), withZero, hash.c_str()));
    EXPECT_TRUE(QxValidateSessPwdByHash(pw.c_str(), withZero, ToUpper(hash).c_str()));
    EXPECT_FALSE(QxValidateSessPwdByHash(pw.c_str(), withZero - 2, hash.c_str()));
    EXPECT_FALSE(QxValidateSessPwdByHash(L"Sess-pw \u00c4", withZero, hash.c_str()));
    // A size past the text reads no further than its terminator.
    EXPECT_TRUE(QxValidateSessPwdByHash(pw.c_str(), withZero + 100, hash.c_str()));
    EXPECT_FALSE(QxValidateSessPwdByHash(nullptr, withZero, hash.c_str()));
    EXPECT_FALSE(QxValidateSessPwdByHash(pw.c_str(), 0, hash.c_str()));
    EXPECT_FALSE(QxValidateSessPwdByHash(pw.c_str(), withZero, nullptr));
}

TEST(SessionPassword, CheckedAgainstTheSessionsInformationFile) {
    const std::wstring pw = L"Backup-pw1";
    std::wstring hash;
    ASSERT_EQ(0u, QxGetHashValueStringForStr(pw.c_str(), hash));
    const std::wstring dest = MakeSession(7, ToUpper(hash), CMKeyMgrCommon::GUID2WStr(TestGuid(1)));
    EXPECT_TRUE(QxValidateSessPwdBySessInfo(pw.c_str(), dest.c_str(), 7));
    EXPECT_TRUE(QxValidateSessPwdBySessInfo(pw.c_str(), (dest + L"\\").c_str(), 7));
    EXPECT_FALSE(QxValidateSessPwdBySessInfo(L"Backup-pw2", dest.c_str(), 7));
    SetLastError(0);
    EXPECT_FALSE(QxValidateSessPwdBySessInfo(pw.c_str(), dest.c_str(), 8));
    EXPECT_TRUE(GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(QxValidateSessPwdBySessInfo(nullptr, dest.c_str(), 7));
    EXPECT_FALSE(QxValidateSessPwdBySessInfo(pw.c_str(), nullptr, 7));
    EXPECT_FALSE(QxValidateSessPwdBySessInfo(pw.c_str(), dest.c_str(), 0));
}

TEST(SessionPassword, StoredPasswordBySessionNumber) {
    KeyStoreInstall inst;
    const std::wstring pw = L"Kept-pw";
    ASSERT_EQ(0u, QxAddSessPwdIntoKeyMgmtDB(TestGuid(3), pw.c_str(), static_cast<DWORD>(pw.size())));
    const std::wstring dest = MakeSession(12, L"00", CMKeyMgrCommon::GUID2WStr(TestGuid(3)));
    wchar_t buf[32] = {};
    DWORD size = 32;
    ASSERT_EQ(0u, QxGetSessPwdFromKeyMgmtBySessNum(buf, &size, dest.c_str(), 12));
    EXPECT_EQ(pw, std::wstring(buf));
    EXPECT_EQ(pw.size() + 1, size);
    size = 2;
    EXPECT_EQ(kKmBufferTooSmall, QxGetSessPwdFromKeyMgmtBySessNum(buf, &size, dest.c_str(), 12));
    size = 32;
    const DWORD missing = QxGetSessPwdFromKeyMgmtBySessNum(buf, &size, dest.c_str(), 13);
    EXPECT_TRUE(missing == ERROR_FILE_NOT_FOUND || missing == ERROR_PATH_NOT_FOUND) << missing;
    const std::wstring other = MakeSession(1, L"00", CMKeyMgrCommon::GUID2WStr(TestGuid(4)));
    EXPECT_EQ(kKmNoPassword, QxGetSessPwdFromKeyMgmtBySessNum(buf, &size, other.c_str(), 1));
    EXPECT_EQ(87u, QxGetSessPwdFromKeyMgmtBySessNum(buf, &size, nullptr, 1));
}
