// The error cache: the record's image, both storage generations and their
// look-ups, and the disk-full code.
#include <gtest/gtest.h>

#include <cstring>

#include "CloudTestHome.h"
#include "ErrorCache/CloudErrorManagement.h"
#include "FaultFs.h"
#include "Files.h"

namespace {

using ErrorCacheTest = CloudHomeTest;

TEST(ErrorDataImage, FixedFieldsAndStrings) {
    CErrorData r(0x0102030405060708ll, 1, ErrorKey{L"abc", L"C:\\x"});
    std::vector<uint8_t> image(CErrorData::kImageSize, 0xEE);
    ASSERT_EQ(8204u, r.SerializeToBuffer(image.data()));
    EXPECT_EQ(0, std::memcmp("\x08\x07\x06\x05\x04\x03\x02\x01\x01\x00\x00\x00", image.data(), 12));
    EXPECT_EQ(0, std::memcmp("\x08\x00\x00\x00"
                             "a\0b\0c\0\0\0",
                             image.data() + 12, 12));
    for (size_t i = 24; i < 4108; ++i) ASSERT_EQ(0, image[i]) << i;
    EXPECT_EQ(0, std::memcmp("\x0a\x00\x00\x00"
                             "C\0:\0\\\0x\0\0\0",
                             image.data() + 4108, 14));
    CErrorData back;
    ASSERT_EQ(8204u, back.DeserializeFromBuffer(image.data(), image.size()));
    EXPECT_EQ(r.m_time, back.m_time);
    EXPECT_EQ(L"abc", back.m_key->objectName);
    EXPECT_EQ(L"C:\\x", back.m_key->cacheFilePath);
    // IsMatch: at least one known field compared and all equal.
    CErrorData probe(0, 0, ErrorKey{L"abc", L""});
    EXPECT_TRUE(probe.IsMatch(&back, {2}));
    EXPECT_FALSE(probe.IsMatch(&back, {2, 3}));
    EXPECT_FALSE(probe.IsMatch(&back, {9}));
    EXPECT_EQ(12u + 12 + 14, back.GetSize());
}

TEST_F(ErrorCacheTest, RecordFileKeepsEveryFailureAndFindsNamesExactly) {
    CCloudErrorManagement_V2 cache;
    cache.SetProviderToken(L"tok");
    ASSERT_EQ(0, cache.SetCacheFolder(L"fsA"));
    EXPECT_EQ(0, cache.SetCacheFolder(L"fsB"));  // the first file stays
    EXPECT_TRUE(plat::PathExists(CCloudGlobals::GetInstance()->GetErrorCacheFolder() +
                                 L"\\SyncData\\fsA\\FileToCloudSync.tok.cac"));
    const std::wstring cacheFolder = CCloudGlobals::GetInstance()->GetCacheFolder();
    const std::wstring first = cacheFolder + L"\\one.meta", second = cacheFolder + L"\\two.meta";
    nox_test::WriteHostFile(plat::ToUtf8(plat::FromUtf8(m_home)) + "/VTQ/Cache/one.meta", "1");
    ASSERT_EQ(0, cache.RaiseFileOperationError({L"Obj.meta", first}, kErrorKindFile, 407));
    ASSERT_EQ(0, cache.RaiseFileOperationError({L"Obj.meta", second}, kErrorKindFile, 408));
    EXPECT_EQ(408, cache.GetLastError());
    EXPECT_TRUE(cache.IsFileExist(L"Obj.meta"));
    EXPECT_FALSE(cache.IsFileExist(L"obj.meta"));
    int64_t time = 0;
    std::wstring path;
    ASSERT_TRUE(cache.GetFileCreationTimeAndCacheFilePath(L"Obj.meta", &time, &path));
    EXPECT_EQ(first, path);
    EXPECT_GT(time, 0);
    cache.DeleteFilePathEntry(L"Obj.meta");
    EXPECT_FALSE(plat::PathExists(first));
    ASSERT_TRUE(cache.GetFileCreationTimeAndCacheFilePath(L"Obj.meta", &time, &path));
    EXPECT_EQ(second, path);
    cache.DeleteFilePathEntry(L"Obj.meta");
    EXPECT_FALSE(cache.IsFileExist(L"Obj.meta"));
    // A key that does not fit its field is refused.
    EXPECT_EQ(37, cache.RaiseFileOperationError({std::wstring(2046, L'n'), first}, kErrorKindFile, 1));
    cache.Close();
}

TEST_F(ErrorCacheTest, AFullDiskAnswers36AndOtherFailures37) {
    nox_test::FaultFs fs;
    nox_test::ScopedFs use(fs);
    CCloudErrorManagement_V2 cache;
    cache.SetProviderToken(L"tok");
    ASSERT_EQ(0, cache.SetCacheFolder(L"fs"));
    fs.FailWrites(ERROR_DISK_FULL, L"FileToCloudSync");
    EXPECT_EQ(36, cache.RaiseFileOperationError({L"a", L"b"}, kErrorKindDirectory, 5));
    fs.FailWrites(ERROR_GEN_FAILURE, L"FileToCloudSync");
    EXPECT_EQ(37, cache.RaiseFileOperationError({L"a", L"b"}, kErrorKindDirectory, 5));
    fs.ClearFaults();
    EXPECT_FALSE(cache.IsFileExist(L"a"));
    cache.Close();
    // A folder that cannot be made: the record file cannot open, 37.
    CCloudErrorManagement_V2 broken;
    broken.SetProviderToken(L"tok");
    fs.FailFrom(1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(37, broken.SetCacheFolder(L"other"));
}

TEST_F(ErrorCacheTest, FirstGenerationFileComparesWithoutCaseAndEmptiesItself) {
    CCloudErrorManagement legacy;
    legacy.SetProviderToken(L"tok");
    EXPECT_EQ(nullptr, legacy.GetFirstFileObject());
    const std::wstring cache = CCloudGlobals::GetInstance()->GetCacheFolder();
    for (const wchar_t* name : {L"A.meta", L"b.dir", L"a.META"}) {
        nox_test::WriteHostFile(m_home + "/VTQ/Cache/" + plat::ToUtf8(name) + ".copy", "x");
        EXPECT_EQ(0, legacy.RaiseFileOperationError({name, cache + L"\\" + name + L".copy"}, kErrorKindFile, 3));
    }
    EXPECT_TRUE(legacy.IsFileExist(L"a.meta"));
    auto first = legacy.GetFirstFileObject();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(L"A.meta", first->key.objectName);
    legacy.DeleteFilePathEntry(L"a.meta");  // every entry of the name, any case
    EXPECT_FALSE(legacy.IsFileExist(L"A.meta"));
    EXPECT_TRUE(legacy.IsFileExist(L"B.DIR"));
    EXPECT_FALSE(plat::PathExists(cache + L"\\A.meta.copy"));
    EXPECT_FALSE(plat::PathExists(cache + L"\\a.META.copy"));
    legacy.DeleteFilePathEntry(L"b.dir");
    EXPECT_FALSE(plat::PathExists(legacy.GetLegacyFileName()));
}

}  // namespace
