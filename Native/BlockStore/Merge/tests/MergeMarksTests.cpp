// The readers of a merge's marks beside an image: crash flag, name mark and
// merge checkpoint, with their bounds.
#include <gtest/gtest.h>

#include <string>

#include "Errors.h"
#include "Files.h"
#include "Merge/MergeMarks.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

std::wstring NewFolder() { return plat::FromUtf8(nox_test::MakeTempFolder("marks")); }

void Put(const std::wstring& path, const std::string& bytes) { ASSERT_EQ(0u, plat::WriteFileAtomic(path, bytes)); }

std::string Utf16Z(const std::wstring& text) {
    std::string b = plat::ToUtf16LeBytes(text);
    b.append(2, '\0');
    return b;
}

TEST(MergeMarks, DiskNumberOfImagePath) {
    DWORD n = 0;
    EXPECT_TRUE(DiskNumberOfImagePath(L"D:\\B\\S0000000002\\disk0000000017.Nox", &n));
    EXPECT_EQ(17u, n);
    EXPECT_TRUE(DiskNumberOfImagePath(L"/x/DISK4294967295.vhd", &n));
    EXPECT_EQ(4294967295u, n);
    EXPECT_FALSE(DiskNumberOfImagePath(L"/x/disk4294967296.Nox", &n));
    EXPECT_FALSE(DiskNumberOfImagePath(L"/x/disk00001.Nox", &n));
    EXPECT_FALSE(DiskNumberOfImagePath(L"/x/image.Nox", &n));
}

TEST(MergeMarks, CrashFlag) {
    const std::wstring image = NewFolder() + L"/disk0000000001.Nox";
    EXPECT_FALSE(IsMergeJobCrashFlagExist(image));
    Put(image + L".crh", "");
    EXPECT_TRUE(IsMergeJobCrashFlagExist(image));
    EXPECT_FALSE(IsMergeJobCrashFlagExist(NewFolder() + L"/notanimage"));
}

TEST(MergeMarks, NameMark) {
    const std::wstring folder = NewFolder();
    const std::wstring image = folder + L"/disk0000000003.Nox";
    std::wstring mark, a, b, c;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, CVhdNameMark::GetVhdMarkFileName(image, mark));
    EXPECT_EQ(plat::JoinPath(folder, L"disk0000000003-0-0"), mark);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, CVhdNameMark::GetName(image, a, b, c));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, CVhdNameMark::GetVhdMarkFileName(folder + L"/x.Nox", mark));

    // Another disk's mark is not this one's.
    Put(folder + L"/disk0000000004-1-2", Utf16Z(L"a") + Utf16Z(L"b") + Utf16Z(L"c") + std::string(48, '\0'));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, CVhdNameMark::GetVhdMarkFileName(image, mark));

    const std::wstring markPath = plat::JoinPath(folder, L"disk0000000003-5-7");
    Put(markPath, Utf16Z(L"E:\\T\\disk0000000003.Nox_tmp") + Utf16Z(L"disk0000000003.Nox.moved") +
                      Utf16Z(L"E:\\T\\disk0000000003.Nox.idx"));
    ASSERT_EQ(0u, CVhdNameMark::GetVhdMarkFileName(image, mark));
    EXPECT_EQ(markPath, mark);
    ASSERT_EQ(0u, CVhdNameMark::GetName(image, a, b, c));
    EXPECT_EQ(L"E:\\T\\disk0000000003.Nox_tmp", a);
    EXPECT_EQ(L"disk0000000003.Nox.moved", b);
    EXPECT_EQ(L"E:\\T\\disk0000000003.Nox.idx", c);

    // Too short, or without three names.
    Put(markPath, Utf16Z(L"ab"));
    EXPECT_EQ(ERROR_INVALID_DATA, CVhdNameMark::GetName(image, a, b, c));
    Put(markPath, plat::ToUtf16LeBytes(std::wstring(40, L'x')));
    EXPECT_EQ(ERROR_INVALID_DATA, CVhdNameMark::GetName(image, a, b, c));
    EXPECT_TRUE(a.empty() && b.empty() && c.empty());
}

TEST(MergeMarks, CheckPoint) {
    const std::wstring image = NewFolder() + L"/disk0000000001.Nox";
    ULONGLONG blocks = 0, size = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, CVhdProcessCheckPoint::GetProcess(image, blocks, size));
    Put(image + L".mta", "");
    ASSERT_EQ(0u, CVhdProcessCheckPoint::GetProcess(image, blocks, size));
    EXPECT_EQ(~0ull, blocks);
    EXPECT_EQ(~0ull, size);
    const ULONGLONG values[2] = {5, 123456};
    Put(image + L".mta", std::string(reinterpret_cast<const char*>(values), sizeof(values)));
    ASSERT_EQ(0u, CVhdProcessCheckPoint::GetProcess(image, blocks, size));
    EXPECT_EQ(5u, blocks);
    EXPECT_EQ(123456u, size);
}

}  // namespace
