// Moves and deletes that retry, and the corrupted session record.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Errors.h"
#include "FaultFs.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

std::wstring NewFolder() { return plat::FromUtf8(nox_test::MakeTempFolder("bli")); }

void Put(const std::wstring& path, const std::string& bytes) { ASSERT_EQ(0u, plat::WriteFileAtomic(path, bytes)); }

std::string Get(const std::wstring& path) {
    std::string b;
    (void)plat::ReadWholeFile(path, &b);  // a missing file reads as empty
    return b;
}

TEST(BLIHelper, SafeMoveFile) {
    const std::wstring d = NewFolder();
    EXPECT_EQ(ERROR_INVALID_PARAMETER, BLIHelper::SafeMoveFile(L"", d + L"/b", nullptr, 1, 0));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, BLIHelper::SafeMoveFile(d + L"/a", d + L"/b", nullptr, 1, 0));
    Put(d + L"/b", "old");
    EXPECT_EQ(0u, BLIHelper::SafeMoveFile(d + L"/a", d + L"/b", nullptr, 1, 0));  // source gone, target there

    Put(d + L"/a", "new");
    EXPECT_EQ(0u, BLIHelper::SafeMoveFile(d + L"/a", d + L"/b", nullptr, 3, 0));
    EXPECT_EQ("new", Get(d + L"/b"));
    EXPECT_EQ("old", Get(d + L"/b_ToMove"));
    EXPECT_FALSE(plat::PathExists(d + L"/a"));

    Put(d + L"/c", "c");
    EXPECT_EQ(0u, BLIHelper::SafeMoveFile(d + L"/c", d + L"/b", L".aside", 3, 0));
    EXPECT_EQ("new", Get(d + L"/b.aside"));

    // A failure that waiting cannot cure is not retried.
    Put(d + L"/e", "e");
    nox_test::FaultFs fs;
    nox_test::ScopedFs scoped(fs);
    fs.FailFrom(1, ERROR_WRITE_PROTECT);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ERROR_WRITE_PROTECT, BLIHelper::SafeMoveFile(d + L"/e", d + L"/f", nullptr, 5, 10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    fs.ClearFaults();
}

TEST(BLIHelper, SafeMoveFileIsDurable) {
    const std::wstring d = NewFolder();
    Put(d + L"/a", "x");
    nox_test::FaultFs fs;
    {
        nox_test::ScopedFs scoped(fs);
        ASSERT_EQ(0u, BLIHelper::SafeMoveFile(d + L"/a", d + L"/b", nullptr, 1, 0));
        fs.SimulateCrash();
    }
    EXPECT_TRUE(plat::PathExists(d + L"/b"));
    EXPECT_FALSE(plat::PathExists(d + L"/a"));
}

TEST(BLIHelper, SafeDeleteFile) {
    const std::wstring d = NewFolder();
    EXPECT_EQ(ERROR_INVALID_PARAMETER, BLIHelper::SafeDeleteFile(L"", 1, 0));
    EXPECT_EQ(0u, BLIHelper::SafeDeleteFile(d + L"/none", 1, 0));
    Put(d + L"/ro", "x");
    ASSERT_EQ(0u, plat::Fs().SetAttributes(d + L"/ro", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(0u, BLIHelper::SafeDeleteFile(d + L"/ro", 1, 0));
    EXPECT_FALSE(plat::PathExists(d + L"/ro"));
    ASSERT_EQ(0u, plat::Fs().CreateDirectory(d + L"/sub"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, BLIHelper::SafeDeleteFile(d + L"/sub", 1, 0));
}

TEST(BLIHelper, CorruptedSessionNumber) {
    DWORD n = 0;
    EXPECT_TRUE(BLIHelper::SessionNumberOfPath(L"D:\\dest\\VStore\\S0000000042\\disk0000000001.Nox", &n));
    EXPECT_EQ(42u, n);
    EXPECT_FALSE(BLIHelper::SessionNumberOfPath(L"D:\\dest\\disk0000000001.Nox", &n));
    BLIHelper::SetCorruptedSessionNumber(L"/d/VStore/S0000000007/disk0000000001.Nox");
    plat::RegKey key;
    ASSERT_EQ(0, key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\QxBackupDll"));
    DWORD value = 0;
    ASSERT_EQ(0, plat::RegGetDword(key.get(), L"CorruptedSessNumber", &value));
    EXPECT_EQ(7u, value);
}

}  // namespace
